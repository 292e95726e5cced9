// The objects over the engine's own handle layer.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "BEXOPanorama.h"
#include "object_fixture.h"
#include "platform/android_log.h"
#include "platform/test_hooks.h"
#include "support/fault_injection.h"
#include "support/log_capture.h"
#include "support/panorama_run.h"

using namespace BEXO;

namespace {

// Runs the objects on the real handle layer, since no fake is installed here. A test stores its
// object in a member, so TearDown still deletes it when an assertion ends the test early.
class WithEngine : public ::testing::Test {
protected:
    void SetUp() override { ctx = Context::newInstance(OPERATION_MODE_DEFAULT); }
    void TearDown() override {
        // The objects go before the context they were made with. Members that a test left unset,
        // or cleared after its own deletion, arrive here as null.
        PanoramaStitching::deleteInstance(stitching);
        PanoramaTracking::deleteInstance(tracking);
        Context::deleteInstance(ctx);
    }
    bool hasError(const std::string& text) const { return log.has(ANDROID_LOG_ERROR, "BEXO", text); }
    bool hasInfo(const std::string& text) const { return log.has(ANDROID_LOG_INFO, "BEXO", text); }
    // Takes errors and anything more severe under any tag, where hasError looks for one text under
    // the BEXO tag.
    std::vector<std::string> errorLines() const {
        std::vector<std::string> out;
        for (const LogLine& l : log.lines())
            if (l.prio >= ANDROID_LOG_ERROR) out.push_back(l.tag + ": " + l.text);
        return out;
    }

    // Being a member, the capture is in place before SetUp runs and lasts until TearDown has
    // finished.
    LogCapture log;
    Context* ctx = nullptr;
    PanoramaStitching* stitching = nullptr;
    PanoramaTracking* tracking = nullptr;
};

// Fails each call of each kind in turn until a construction passes. Nothing
// may be left behind; with `mustFail` every armed failure must also fail the
// construction.
template <typename Make, typename Destroy>
void failEachPoint(Make make, Destroy destroy, bool mustFail) {
    // Each kind starts again at n = 1, and the first construction that never reaches its armed
    // call ends that kind. A kind with three calls is thus tried four times, the last one being
    // the passing run.
    for (bexo::HookKind kind : {bexo::hookAlloc, bexo::hookMutexInit, bexo::hookCondInit,
                              bexo::hookThread}) {
        for (int n = 1; n < 500; ++n) {
            const int64_t allocs = bexo::liveAllocations();
            void* obj;
            bool fired;
            {
                ScopedFault fault(kind, n);
                obj = make();
                fired = bexo::hookFired(kind);
            }
            // Called for null as well, because a failed construction normally returns null. It
            // must come before the counts, which would otherwise include a surviving object.
            destroy(obj);
            EXPECT_EQ(bexo::liveAllocations(), allocs) << "kind " << kind << " point " << n;
            EXPECT_EQ(bexo::liveThreads(), 0);
            if (!fired) {
                EXPECT_NE(obj, nullptr);
                break;
            }
            // Without mustFail an object may survive an armed failure; it has been destroyed
            // above, so the leak checks still hold for it.
            if (mustFail) {
                EXPECT_EQ(obj, nullptr) << "kind " << kind << " point " << n;
            }
        }
    }
}

}  // namespace

TEST_F(WithEngine, StitchingRequestsReachTheEngine) {
    // Null callbacks are accepted, and the requests in this test are synchronous.
    stitching = PanoramaStitching::newInstance(ctx, stitchingConfig(), nullptr, nullptr);
    ASSERT_NE(stitching, nullptr) << log.dump();
    EXPECT_TRUE(hasInfo("bexoPanoStitchingInit ++ viewFinderWidth=1920 viewFinderHeight=1080 "
                        "fCameraFocalLength=4.250000 fCameraPixelSize=0.001400\n"));

    // Starts at a value other than zero, so the check below proves that the call wrote it.
    uint32 size = 5;
    // Statuses are signed, and the cast allows a comparison with the unsigned hex constant. Asking
    // before there is a result gives this status and a debug line, not an error.
    EXPECT_EQ(static_cast<uint32>(stitching->GetPanoramaResult(nullptr, &size)), 0xF0010006u);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(errorLines().empty());
    EXPECT_TRUE(log.has(ANDROID_LOG_DEBUG, "BEXO",
                        "BEXO::PanoramaStitchingImplCpu::GetPanoramaResult - failed res=19"));

    StitchingInput reset{};
    reset.flags = 1;
    EXPECT_EQ(stitching->Run_Sync(reset), 0);

    // An empty JPEG key frame feeds nothing, and the answer says it was not stored.
    const uint8_t byte = 0xFF;
    // The pointer is valid and only the size is zero, so it is the length that makes the frame
    // count as empty.
    KeyFrameJPEG empty{&byte, 0};
    KeyFrame kf{{nullptr}, 1, 0};
    kf.u.pKeyFrameJPEG = &empty;
    StitchingInput in{};
    in.pImage = &kf;
    EXPECT_EQ(static_cast<uint32>(stitching->Run_Sync(in)), 0xF0000001u);
    EXPECT_TRUE(hasInfo("Key frame data is empty\n"));

    // Deleted here and not in TearDown, so that the release line and the thread count can be
    // checked. The member is then cleared to avoid a second deletion.
    PanoramaStitching::deleteInstance(stitching);
    stitching = nullptr;
    EXPECT_TRUE(hasInfo("bexoPanoStitchingRelease --\n"));
    EXPECT_EQ(bexo::liveThreads(), 0);
}

// A camera app asks for the size, fetches, and may ask again once the result
// is gone: none of that is an error.
TEST_F(WithEngine, OrdinaryResultQueriesLogNoError) {
    const KeyFrameSet set = renderKeyFrames(3, 320, 240);
    StitchingConfiguration config{};
    config.sDim.width = 320;
    config.sDim.height = 240;
    config.projectionKind = 1;
    stitching = PanoramaStitching::newInstance(ctx, config, nullptr, nullptr);
    ASSERT_NE(stitching, nullptr);
    uint32 size = 0;
    // First of three kinds of query: nothing has been fed yet.
    EXPECT_EQ(static_cast<uint32>(stitching->GetPanoramaResult(nullptr, &size)), 0xF0010006u);
    for (size_t i = 0; i < set.jpegs.size(); ++i) {
        KeyFrameJPEG jpeg{set.jpegs[i].data(), static_cast<uint32>(set.jpegs[i].size())};
        KeyFrame kf{};
        kf.type = 1;
        kf.u.pKeyFrameJPEG = &jpeg;
        StitchingInput in{};
        in.pImage = &kf;
        in.X = set.X[i];
        // The last frame carries flag 2, which makes the result available to the queries below.
        // For three frames the flags are 0, 0, 2 and the directions -1, 0, 0.
        in.flags = i + 1 == set.jpegs.size() ? 2 : 0;
        in.direction = i == 0 ? -1 : 0;
        ASSERT_EQ(stitching->Run_Sync(in), 0) << log.dump();
    }
    // A null buffer asks for the size alone and leaves the result in place for the fetch that
    // follows.
    ASSERT_EQ(stitching->GetPanoramaResult(nullptr, &size), 0);
    ASSERT_GT(size, 0u);
    std::vector<uint8> jpeg(size);
    EXPECT_EQ(stitching->GetPanoramaResult(jpeg.data(), &size), 0);
    // The fetch has used up the result, so the same query now answers as it did before the first
    // frame, with the size back at zero.
    EXPECT_EQ(static_cast<uint32>(stitching->GetPanoramaResult(nullptr, &size)), 0xF0010006u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(errorLines(), std::vector<std::string>());
}

TEST_F(WithEngine, HandleLayerRefusalsFailTheConstruction) {
    // Each entry spoils one field of a working configuration, so a refusal can be traced to that
    // field.
    StitchingConfiguration bad[3] = {stitchingConfig(), stitchingConfig(), stitchingConfig()};
    bad[0].sDim.width = 0;
    bad[1].fCameraFocalLength = -0.5f;
    // Ordered comparisons with NaN are false, so a plain "less than zero" test that catches -0.5
    // would let this value pass.
    bad[2].fCameraPixelSize = std::nanf("");
    for (const StitchingConfiguration& c : bad) {
        // Without this, the lines of the previous round would satisfy the checks of the next one.
        log.clear();
        EXPECT_EQ(PanoramaStitching::newInstance(ctx, c, nullptr, nullptr), nullptr);
        EXPECT_TRUE(hasError(
            "BEXO::PanoramaStitchingImplCpu::PanoramaStitchingImplCpu - create handle fail"));
        EXPECT_TRUE(
            hasError("BEXO::PanoramaStitching::newInstance - Unable to initialize Panorama (B)"));
    }

    TrackingConfiguration t{};
    t.sDim.width = 640;
    t.sDim.height = 480;
    // The other tracking tests use format 1; this value alone is what the handle layer turns down.
    t.colorFormat = 2;
    log.clear();
    EXPECT_EQ(PanoramaTracking::newInstance(ctx, t, nullptr, nullptr), nullptr);
    EXPECT_TRUE(hasError("only support BEXO_COLORFORMAT_YUV_NV21\n"));
    EXPECT_TRUE(
        hasError("BEXO::PanoramaTrackingImplCpu::PanoramaTrackingImplCpu - create handle fail"));
    // The failed constructions have left no worker behind.
    EXPECT_EQ(bexo::liveThreads(), 0);
}

TEST_F(WithEngine, StitchingConstructionFailuresLeaveNothing) {
    // Passing true means that stitching has no optional step: each allocation, lock, condition or
    // thread that fails must give null.
    failEachPoint(
        [&]() -> void* {
            return PanoramaStitching::newInstance(ctx, stitchingConfig(), nullptr, nullptr);
        },
        [](void* p) { PanoramaStitching::deleteInstance(static_cast<PanoramaStitching*>(p)); },
        true);
}

TEST_F(WithEngine, TrackingObjectDrivesTheTracker) {
    // The creating thread has ended before the first request, so the object must not depend on the
    // thread that made it.
    std::thread creator([&] { tracking = PanoramaTracking::newInstance(ctx, trackingConfig(640, 480),
                                                                       nullptr, nullptr); });
    creator.join();
    ASSERT_NE(tracking, nullptr) << log.dump();
    EXPECT_TRUE(hasInfo("bexoPanoTrackingInit ++ srcWidth=640 srcHeight=480 srcStrideY=640 "
                        "srcStrideUV=640 clrFormat=1 cameraFOV=65.50\n"));

    // A textured NV21 frame; the first frame of a sweep is a key frame at the origin.
    std::vector<uint8> nv21(640 * 480 * 3 / 2, 128);
    // Fills the 640 * 480 luma bytes; the 153600 chroma bytes after them stay at 128, which is
    // neutral grey. For x = 10, y = 5 the value is 70 + 65 + 50 % 31 = 154, stored at index 3210.
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            nv21[y * 640 + x] = static_cast<uint8>((x * 7 + y * 13 + (x * y) % 31) & 0xFF);
    Image frame{};
    frame.pPtr = nv21.data();
    frame.sDim.width = 640;
    frame.sDim.height = 480;
    frame.colorFormat = 1;
    // The nines are markers: a field the tracker failed to write would still read 9 and not the
    // expected value.
    TrackingOutput out{9, 9, 9, 9, 9};
    EXPECT_EQ(tracking->Run_Sync(&frame, {0, 0}, &out), 0);
    EXPECT_EQ(out.isKeyFrame, 1);
    EXPECT_EQ(out.X, 0);
    EXPECT_EQ(out.Y, 0);

    // Marked again, since X and Y are already zero from the first frame and a reset that wrote
    // nothing would go unnoticed.
    out = {9, 9, 9, 9, 9};
    EXPECT_EQ(tracking->Run_Sync(nullptr, {0, 1}, &out), 0);  // reset
    EXPECT_EQ(out.isKeyFrame, 0);
    EXPECT_EQ(out.X, 0);
    EXPECT_EQ(out.Y, 0);
    // A missing frame is logged as information, not as an error, because a reset has no frame to
    // give.
    EXPECT_TRUE(hasInfo("Viewfinder frame is empty (NULL)\n"));

    PanoramaTracking::deleteInstance(tracking);
    tracking = nullptr;
    EXPECT_TRUE(hasInfo("bexoPanoTrackingRelease --\n"));
    EXPECT_EQ(bexo::liveThreads(), 0);
}

// The tracker's own buffers are optional to it: their failure may leave a
// working object, so only what is left behind is checked.
TEST_F(WithEngine, TrackingConstructionFailuresLeaveNothing) {
    // Unlike the stitching test this passes false, so a construction that survives an injected
    // failure is accepted as long as deleting the object gives everything back.
    failEachPoint(
        [&]() -> void* {
            return PanoramaTracking::newInstance(ctx, trackingConfig(640, 480), nullptr, nullptr);
        },
        [](void* p) { PanoramaTracking::deleteInstance(static_cast<PanoramaTracking*>(p)); },
        false);
}
