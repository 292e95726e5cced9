// A callback runs on its object's worker thread: a call of that object's own
// methods from there is refused at once, changes nothing, and leaves the
// object working. The other object's methods still work from there, and two
// callbacks that call each other's object never wait for each other.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "BEXOPanorama.h"
#include "engine/registration_thread.h"
#include "platform/test_hooks.h"
#include "support/panorama_run.h"

namespace {

using BEXO::uint32;

// The methods' signed results are cast to uint32 before they are stored, so both sides of each
// comparison with this constant are unsigned.
const uint32 kRefused = 0xF0000001u;

// Counts finished callbacks rather than keeping a flag, so a test can block until the first one
// and later check that no second one came.
struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    int answered = 0;
    // The notify comes under the lock, so a waiting thread cannot go on with the new count before
    // notify_all has been called.
    void done() {
        std::lock_guard<std::mutex> l(m);
        ++answered;
        cv.notify_all();
    }
    int count() {
        std::lock_guard<std::mutex> l(m);
        return answered;
    }
    // The predicate is checked before sleeping, so a callback that finished earlier is not missed,
    // and a spurious wakeup goes back to waiting.
    void waitFor(int n) {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return answered >= n; });
    }
};

// Which method the callback calls of its own object.
enum class Call { RunSync, RunAsync, GetResult, Delete };

// Handed to the object as its user pointer, so it must outlive the object's last callback. The
// test fills in call, self and keyFrame before the first request; the worker writes answer before
// done(), and the waiter's mutex makes it visible to the test after waitFor.
struct StitchingProbe {
    BEXO::PanoramaStitching* self = nullptr;
    Call call = Call::RunSync;
    BEXO::KeyFrame* keyFrame = nullptr;
    uint32 answer = 0;
    Waiter waiter;
};

// Makes the one call chosen by the probe while the worker is still inside the callback, which is
// the condition under test.
int stitchingCallback(int, BEXO::StitchingOutput, void* user, void*) {
    StitchingProbe* p = static_cast<StitchingProbe*>(user);
    BEXO::StitchingInput in{};
    in.pImage = p->keyFrame;
    in.direction = 0;
    uint32 size = 0;
    switch (p->call) {
        case Call::RunSync: p->answer = uint32(p->self->Run_Sync(in)); break;
        case Call::RunAsync: p->answer = uint32(p->self->Run_Async(in, nullptr)); break;
        case Call::GetResult: p->answer = uint32(p->self->GetPanoramaResult(nullptr, &size)); break;
        // The pointer is left in place: a refused delete must leave the object alive, and the test
        // goes on calling it through self.
        case Call::Delete: p->answer = uint32(BEXO::PanoramaStitching::deleteInstance(p->self)); break;
    }
    // Must follow the switch: once the count rises, the test thread reads answer.
    p->waiter.done();
    return 0;
}

// One asynchronous request triggers the callback and its nested call. The test then finishes a
// panorama from its own thread, which shows that the refusal left the object usable.
TEST(CallbackReentry, StitchingRefusesItsOwnMethodsFromItsCallback) {
    bexo::regThreadSetExitDelayForTesting(0);
    const KeyFrameSet set = renderKeyFrames(3, 320, 240);
    for (Call call : {Call::RunSync, Call::RunAsync, Call::GetResult, Call::Delete}) {
        // Taken before the context exists and compared after it is deleted, so anything the
        // refused call left allocated shows up as a difference.
        const int64_t live = bexo::liveAllocations();
        BEXO::Context* ctx = BEXO::Context::newInstance(BEXO::OPERATION_MODE_DEFAULT);
        BEXO::StitchingConfiguration config{};
        config.sDim.width = 320;
        config.sDim.height = 240;
        config.projectionKind = 1;
        StitchingProbe probe;
        probe.call = call;
        probe.self = BEXO::PanoramaStitching::newInstance(ctx, config, stitchingCallback, &probe);
        ASSERT_NE(probe.self, nullptr);
        std::vector<BEXO::KeyFrameJPEG> jpegs;
        for (const auto& j : set.jpegs) jpegs.push_back({j.data(), uint32(j.size())});
        std::vector<BEXO::KeyFrame> kfs(3);
        // Addresses of the jpegs elements are taken only now that the vector is full; an earlier
        // push_back could have reallocated it and left them dangling.
        for (int i = 0; i < 3; ++i) {
            kfs[i].type = 1;
            kfs[i].u.pKeyFrameJPEG = &jpegs[i];
        }
        // The callback's own request would be the second key frame: refused, not stored.
        probe.keyFrame = &kfs[1];
        BEXO::StitchingInput first{};
        first.pImage = &kfs[0];
        first.direction = -1;
        ASSERT_EQ(probe.self->Run_Async(first, nullptr), 0);
        probe.waiter.waitFor(1);
        EXPECT_EQ(probe.answer, kRefused) << int(call);
        // Still working, and nothing was added: the panorama takes key frames 2 and 3.
        for (int i = 1; i < 3; ++i) {
            // X comes from the rendered set, and the flag 2 that ends the panorama goes only with
            // the last key frame: i = 1 sends 0, i = 2 sends 2.
            BEXO::StitchingInput in{};
            in.pImage = &kfs[i];
            in.X = set.X[i];
            in.flags = i == 2 ? 2u : 0u;
            EXPECT_EQ(probe.self->Run_Sync(in), 0) << int(call) << " key frame " << i;
        }
        // The first call, with a null buffer, fetches the byte count; the second fills a buffer of
        // that size.
        uint32 size = 0;
        EXPECT_EQ(probe.self->GetPanoramaResult(nullptr, &size), 0);
        std::vector<uint8_t> pano(size);
        EXPECT_EQ(probe.self->GetPanoramaResult(pano.data(), &size), 0);
        EXPECT_TRUE(looksLikeJpeg(pano));
        // Still 1 after two Run_Sync calls, so these did not go through the callback, and the
        // refused Run_Async left nothing queued that was answered later.
        EXPECT_EQ(probe.waiter.count(), 1) << "no other request was answered";
        EXPECT_EQ(BEXO::PanoramaStitching::deleteInstance(probe.self), 0);
        BEXO::Context::deleteInstance(ctx);
        EXPECT_EQ(bexo::liveAllocations(), live) << int(call);
    }
    bexo::regThreadSetExitDelayForTesting(1000000);
}

// Same contract as the stitching probe: set up before the first request, answer read only after
// the waiter has counted the callback.
struct TrackingProbe {
    BEXO::PanoramaTracking* self = nullptr;
    Call call = Call::RunSync;
    BEXO::Image* frame = nullptr;
    uint32 answer = 0;
    Waiter waiter;
};

int trackingCallback(int, BEXO::TrackingOutput, void* user, void*) {
    TrackingProbe* p = static_cast<TrackingProbe*>(user);
    BEXO::TrackingInput in{};
    BEXO::TrackingOutput out{};
    switch (p->call) {
        case Call::RunSync: p->answer = uint32(p->self->Run_Sync(p->frame, in, &out)); break;
        case Call::RunAsync: p->answer = uint32(p->self->Run_Async(p->frame, in, nullptr)); break;
        // Keeps the switch complete for the shared enum; the tracking test leaves this value out
        // of its loop.
        case Call::GetResult: p->answer = kRefused; break;  // no such method
        case Call::Delete: p->answer = uint32(BEXO::PanoramaTracking::deleteInstance(p->self)); break;
    }
    p->waiter.done();
    return 0;
}

TEST(CallbackReentry, TrackingRefusesItsOwnMethodsFromItsCallback) {
    const std::vector<Nv21Image> frames = renderSweep(4, 320, 240);
    for (Call call : {Call::RunSync, Call::RunAsync, Call::Delete}) {
        const int64_t live = bexo::liveAllocations();
        BEXO::Context* ctx = BEXO::Context::newInstance(BEXO::OPERATION_MODE_DEFAULT);
        BEXO::TrackingConfiguration config{};
        config.sDim.width = 320;
        config.sDim.height = 240;
        config.colorFormat = BEXO::BEXO_COLORFORMAT_YUV_NV21;
        config.cameraFOV = 65.0f;
        TrackingProbe probe;
        probe.call = call;
        probe.self = BEXO::PanoramaTracking::newInstance(ctx, config, trackingCallback, &probe);
        ASSERT_NE(probe.self, nullptr);
        std::vector<BEXO::Image> images(frames.size());
        // The images only point into frames, which is declared outside the loop and so outlives
        // each round's tracking object.
        for (size_t i = 0; i < frames.size(); ++i) {
            images[i].pPtr = const_cast<uint8_t*>(frames[i].y());
            images[i].sDim.width = 320;
            images[i].sDim.height = 240;
            images[i].colorFormat = BEXO::BEXO_COLORFORMAT_YUV_NV21;
        }
        probe.frame = &images[1];
        ASSERT_EQ(probe.self->Run_Async(&images[0], BEXO::TrackingInput{}, nullptr), 0);
        probe.waiter.waitFor(1);
        EXPECT_EQ(probe.answer, kRefused) << int(call);
        // Starts at 1 because frame 0 went in asynchronously. Frame 1 is the one the callback was
        // refused, now accepted from the test's thread; with four frames, i = 3 carries the end
        // flag.
        for (size_t i = 1; i < images.size(); ++i) {
            BEXO::TrackingOutput out{};
            BEXO::TrackingInput in{};
            in.flags = i + 1 == images.size() ? 2u : 0u;
            EXPECT_EQ(probe.self->Run_Sync(&images[i], in, &out), 0) << int(call);
        }
        EXPECT_EQ(probe.waiter.count(), 1);
        EXPECT_EQ(BEXO::PanoramaTracking::deleteInstance(probe.self), 0);
        BEXO::Context::deleteInstance(ctx);
        EXPECT_EQ(bexo::liveAllocations(), live) << int(call);
    }
}

// Each object's callback calls the other object while the other's callback
// runs; both callbacks meet first, so the calls cross.
struct Crossing {
    BEXO::PanoramaTracking* tracking = nullptr;
    BEXO::PanoramaStitching* stitching = nullptr;
    // Changes only what the tracking callback does: it resets or deletes the stitching object. The
    // stitching callback sends a reset in both rounds.
    Call call = Call::RunSync;
    std::mutex m;
    std::condition_variable cv;
    // Both counters are guarded by m and only grow, so a Crossing serves one meeting; a new one is
    // made for each round.
    int inside = 0, done = 0;
    uint32 trackingAnswer = 0, stitchingAnswer = 0;
    // The first callback to arrive sleeps until the second raises inside to 2. The time limit lets
    // it go on alone if the other never arrives.
    void meet() {
        std::unique_lock<std::mutex> l(m);
        ++inside;
        cv.notify_all();
        cv.wait_for(l, std::chrono::seconds(5), [this] { return inside >= 2; });
    }
    void finish() {
        std::lock_guard<std::mutex> l(m);
        ++done;
        cv.notify_all();
    }
};

// The mutex is free again when meet() returns, so the call into the other object runs without it
// and cannot block the other callback's finish().
int crossingTracking(int, BEXO::TrackingOutput, void* user, void*) {
    Crossing* c = static_cast<Crossing*>(user);
    c->meet();
    BEXO::StitchingInput reset{};
    reset.flags = 1;
    c->trackingAnswer = c->call == Call::Delete
                            ? uint32(BEXO::PanoramaStitching::deleteInstance(c->stitching))
                            : uint32(c->stitching->Run_Sync(reset));
    c->finish();
    return 0;
}

int crossingStitching(int, BEXO::StitchingOutput, void* user, void*) {
    Crossing* c = static_cast<Crossing*>(user);
    c->meet();
    BEXO::TrackingInput reset{};
    reset.flags = 1;
    BEXO::TrackingOutput out{};
    // Stored before finish(), whose lock publishes the answer to the test thread.
    c->stitchingAnswer = uint32(c->tracking->Run_Sync(nullptr, reset, &out));
    c->finish();
    return 0;
}

TEST(CallbackReentry, CallbacksCallingEachOthersObjectDoNotWaitForEachOther) {
    for (Call call : {Call::RunSync, Call::Delete}) {
        const int64_t live = bexo::liveAllocations();
        BEXO::Context* ctx = BEXO::Context::newInstance(BEXO::OPERATION_MODE_DEFAULT);
        Crossing c;
        c.call = call;
        BEXO::TrackingConfiguration tc{};
        tc.sDim.width = 320;
        tc.sDim.height = 240;
        tc.colorFormat = BEXO::BEXO_COLORFORMAT_YUV_NV21;
        c.tracking = BEXO::PanoramaTracking::newInstance(ctx, tc, crossingTracking, &c);
        BEXO::StitchingConfiguration sc{};
        sc.sDim.width = 320;
        sc.sDim.height = 240;
        c.stitching = BEXO::PanoramaStitching::newInstance(ctx, sc, crossingStitching, &c);
        ASSERT_NE(c.tracking, nullptr);
        ASSERT_NE(c.stitching, nullptr);
        BEXO::TrackingInput tReset{};
        tReset.flags = 1;
        BEXO::StitchingInput sReset{};
        sReset.flags = 1;
        // Both objects exist by now, since either callback may use the other's pointer. Both
        // requests are asynchronous, so this thread can start the second while the first callback
        // waits in meet().
        ASSERT_EQ(c.tracking->Run_Async(nullptr, tReset, nullptr), 0);
        ASSERT_EQ(c.stitching->Run_Async(sReset, nullptr), 0);
        {
            std::unique_lock<std::mutex> l(c.m);
            // Longer than the 5 seconds meet() may take, so a late meeting still leaves about 15
            // seconds for the crossing calls.
            if (!c.cv.wait_for(l, std::chrono::seconds(20), [&] { return c.done >= 2; })) {
                // The workers wait for each other: nothing more can end.
                std::fprintf(stderr, "the two callbacks wait for each other\n");
                // Ends the process instead of failing an assertion: returning would destroy c
                // while the two callbacks still use it.
                std::abort();
            }
        }
        // One of the crossing calls is refused at once, the other goes through.
        const uint32 tracked = c.trackingAnswer, stitched = c.stitchingAnswer;
        // Exactly one refusal is accepted, on either side, because timing decides which call comes
        // first. Two zeros or two refusals fail.
        EXPECT_TRUE((tracked == 0 && stitched == kRefused) || (tracked == kRefused && stitched == 0))
            << std::hex << tracked << " " << stitched;
        // A zero here means the tracking callback has deleted the stitching object, so the pointer
        // is cleared and the steps below skip it. After a refusal the object still lives, and the
        // test uses and deletes it itself.
        if (call == Call::Delete && tracked == 0) c.stitching = nullptr;
        // Both objects keep working.
        BEXO::TrackingOutput out{};
        EXPECT_EQ(c.tracking->Run_Sync(nullptr, tReset, &out), 0);
        if (c.stitching) {
            EXPECT_EQ(c.stitching->Run_Sync(sReset), 0);
        }
        EXPECT_EQ(BEXO::PanoramaTracking::deleteInstance(c.tracking), 0);
        if (c.stitching) {
            EXPECT_EQ(BEXO::PanoramaStitching::deleteInstance(c.stitching), 0);
        }
        BEXO::Context::deleteInstance(ctx);
        EXPECT_EQ(bexo::liveAllocations(), live);
        // Compared with zero rather than a baseline: once both objects and the context are gone,
        // no counted thread may remain.
        EXPECT_EQ(bexo::liveThreads(), 0);
    }
}

}  // namespace
