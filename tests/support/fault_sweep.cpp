/*
 * Measures how many hook calls one clean run makes, then repeats the run with a different call
 * failing each time. The public entry points first build a cached reference outcome and assert
 * that it is usable, then hand sweep two callables: the run to break and a clean run to compare
 * with the reference. Input frames and references live in function-local statics, so they are made
 * once and must exist before a fault is armed.
 */
#include "support/fault_sweep.h"

#include <gtest/gtest.h>

#include "support/panorama_run.h"

namespace {

const char* kindName(bexo::HookKind kind) {
    switch (kind) {
        case bexo::hookAlloc: return "allocation";
        case bexo::hookMutexInit: return "mutex init";
        case bexo::hookCondInit: return "condition init";
        case bexo::hookThread: return "thread creation";
        default: return "?";
    }
}

const KeyFrameSet& keyFrames() {
    static const KeyFrameSet set = renderKeyFrames(3, 320, 240);
    return set;
}

const std::vector<Nv21Image>& sweepFrames() {
    static const std::vector<Nv21Image> frames = renderSweep(12, 320, 240, 0.03);
    return frames;
}

const PanoramaOutcome& panoramaReference() {
    static const PanoramaOutcome ref = runPanorama(keyFrames());
    return ref;
}

// Compares values exactly, and the sizes first so that b.output[i] stays in range.
bool sameOutputs(const TrackingOutcome& a, const TrackingOutcome& b) {
    if (a.status != b.status || a.output.size() != b.output.size()) return false;
    for (size_t i = 0; i < a.output.size(); ++i) {
        const BEXO::TrackingOutput &x = a.output[i], &y = b.output[i];
        if (x.isKeyFrame != y.isKeyFrame || x.X != y.X || x.Y != y.Y || x.speed != y.speed ||
            x.direction != y.direction)
            return false;
    }
    return true;
}

const TrackingOutcome& trackingReference() {
    static const TrackingOutcome ref = runTrackingSweep(sweepFrames());
    return ref;
}

template <typename Run, typename Check>
void sweep(bexo::HookKind kind, int64_t total, int64_t stride, int64_t checkEvery, Run run,
           Check cleanRunMatches) {
    // A count of zero would skip the loop and pass without testing anything.
    ASSERT_GT(total, 0) << kindName(kind);
    int64_t index = 0;
    for (int64_t n = 1; n <= total; n += stride, ++index) {
        SCOPED_TRACE(testing::Message() << kindName(kind) << " " << n << " of " << total << " fails");
        // Taken before arming, so the balance covers everything the failing run does.
        const int64_t before = bexo::liveAllocations();
        bexo::hookFailNth(kind, n);
        run();
        // Disarm before checking: an N that the run never reached could otherwise fail a call in
        // the clean run below.
        bexo::hookReset();
        EXPECT_EQ(bexo::liveAllocations(), before);
        EXPECT_EQ(bexo::liveThreads(), 0);
        // Counts runs, not N: stride 5 and checkEvery 2 check after N = 1, 11, 21.
        if (index % checkEvery == 0) {
            EXPECT_TRUE(cleanRunMatches());
        }
        if (testing::Test::HasFailure()) return;  // one N is enough to look at
    }
}

}  // namespace

int64_t panoramaHookCalls(bexo::HookKind kind) {
    // Builds the cached frames first, so that rendering them on first use cannot add to the count.
    keyFrames();
    bexo::hookReset();
    runPanorama(keyFrames());
    const int64_t n = bexo::hookCalls(kind);
    bexo::hookReset();
    return n;
}

int64_t trackingHookCalls(bexo::HookKind kind) {
    sweepFrames();
    bexo::hookReset();
    runTrackingSweep(sweepFrames());
    const int64_t n = bexo::hookCalls(kind);
    bexo::hookReset();
    return n;
}

void faultSweepPanorama(bexo::HookKind kind, int64_t stride, int64_t checkEvery) {
    const PanoramaOutcome& ref = panoramaReference();
    ASSERT_TRUE(ref.created);
    ASSERT_TRUE(looksLikeJpeg(ref.jpeg));
    sweep(
        kind, panoramaHookCalls(kind), stride, checkEvery,
        [] {
            const PanoramaOutcome o = runPanorama(keyFrames());
            // Failing to create the object is an accepted outcome; sweep still checks for leaks
            // afterwards.
            if (!o.created) return;
            for (int s : o.feedStatus) EXPECT_TRUE(isPublicStatus(s)) << std::hex << s;
            EXPECT_TRUE(isPublicStatus(o.resultStatus)) << std::hex << o.resultStatus;
            // A result reported as made is a whole file.
            if (o.resultStatus == 0) {
                EXPECT_TRUE(looksLikeJpeg(o.jpeg));
            }
        },
        [&] { return runPanorama(keyFrames()).jpeg == ref.jpeg; });
}

void faultSweepTracking(bexo::HookKind kind, int64_t stride, int64_t checkEvery) {
    const TrackingOutcome& ref = trackingReference();
    ASSERT_TRUE(ref.created);
    sweep(
        kind, trackingHookCalls(kind), stride, checkEvery,
        [] {
            const TrackingOutcome o = runTrackingSweep(sweepFrames());
            if (!o.created) return;
            for (int s : o.status) EXPECT_TRUE(isPublicStatus(s)) << std::hex << s;
        },
        [&] { return sameOutputs(runTrackingSweep(sweepFrames()), ref); });
}
