#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "engine/handle_layer.h"
#include "engine/registration_thread.h"
#include "platform/memory.h"
#include "platform/test_hooks.h"
#include "support/fault_injection.h"
#include "support/log_capture.h"
#include "support/prepared_panorama.h"

namespace {

const char kRegistered[] = "\novkLocalRegistrationCR, pyramid registration, time:";

// Three key frames of a yaw sweep, as JPEG.
std::vector<std::vector<uint8_t>> sweepFrames() {
    const ScenePicture& photo = testPhoto("picos_de_europa.jpg");
    RotatingScene scene;
    scene.surface = SceneSurface::Equirectangular;
    FrameLayout frame;
    frame.width = 640;
    frame.height = 480;
    PinholeCamera cam;
    cam.focal = 560;
    std::vector<std::vector<uint8_t>> v;
    for (int k = 0; k < 3; ++k) {
        CameraPose pose;
        pose.yaw = 0.22 * k;
        v.push_back(encodeKeyFrameJpeg(renderRotating(photo, scene, frame, cam, pose)));
    }
    return v;
}

int registrationsLogged(const LogCapture& log) {
    int n = 0;
    for (const LogLine& l : log.lines())
        if (l.text.compare(0, sizeof kRegistered - 1, kRegistered) == 0) ++n;
    return n;
}

// Feeds the key frames, waits for the registration thread to be idle, then
// ends the panorama with a request without a frame while the N-th
// allocation fails (0: none). Returns the status of the last request.
struct EndOfPanorama {
    int status = -1;
    int64_t allocations = 0;  // made by the last request
    bool fired = false;
    std::vector<uint8_t> result;
    int getStatus = -1;
    // Allocations the request had made when each key frame's warp began.
    std::vector<int64_t> warpsAt;
};

const char kWarping[] = "Image warping with TARSA implementaion\n";

EndOfPanorama endPanorama(PanoStitchingState* s, const std::vector<std::vector<uint8_t>>& frames,
                          int64_t failAt) {
    LogCapture log;
    const int n = int(frames.size());
    int32_t X = 0;
    for (int k = 0; k < n; ++k) {
        EXPECT_EQ(bexoPanoStitchingFeedKeyframeJPEG(s, frames[k].data(), uint32_t(frames[k].size()), 0,
                                                    0, X, 0, k == 0 ? -1 : 0),
                  0);
        X -= 123;
    }
    for (int wait = 0; wait < 2000 && registrationsLogged(log) < n - 1; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EndOfPanorama e;
    const size_t linesBefore = log.lines().size();
    {
        ScopedFault fault(bexo::hookAlloc, failAt);
        e.status = bexoPanoStitchingFeedKeyframeJPEG(s, nullptr, 0, 0, 2, X, 0, 0);
        e.allocations = bexo::hookCalls(bexo::hookAlloc);
        e.fired = bexo::hookFired(bexo::hookAlloc);
    }
    const std::vector<LogLine> lines = log.lines();
    for (size_t k = linesBefore; k < lines.size(); ++k)
        if (lines[k].text == kWarping) e.warpsAt.push_back(lines[k].allocCalls);
    uint32_t size = 0;
    e.getStatus = bexoPanoStitchingGetResult(s, nullptr, &size);
    if (e.getStatus == 0) {
        e.result.resize(size);
        EXPECT_EQ(bexoPanoStitchingGetResult(s, e.result.data(), &size), 0);
    }
    return e;
}

// A composition that runs out of memory at its late steps (per-image stages,
// the last strip, the orientation segment) ends the panorama with status 16
// and no result; every thread is joined (the registration thread of the
// panorama just ended by the next panorama or the release), nothing is kept,
// and the next panorama is made.
TEST(ResultMaking, CompositionOutOfMemoryIsStatus16) {
    regThreadSetExitDelayForTesting(0);
    const std::vector<std::vector<uint8_t>> frames = sweepFrames();
    const int64_t allocs = bexo::liveAllocations();
    PanoStitchingState* s = bexoPanoStitchingInit(640, 480, 1, 0.0f, 0.0f);
    ASSERT_NE(s, nullptr);
    const int64_t threads = bexo::liveThreads();
    const EndOfPanorama clean = endPanorama(s, frames, 0);
    ASSERT_EQ(clean.status, 0);
    ASSERT_EQ(clean.getStatus, 0);
    ASSERT_FALSE(clean.result.empty());
    EXPECT_LE(bexo::liveThreads(), threads + 1);
    const int64_t afterClean = bexo::liveAllocations();
    // The last key frame's warp starts once its loader has been joined, so
    // the allocation after its log line is its column table, whatever the
    // pool's size: failing it fails the composition. Around it and after it
    // come the last image's loading, seam and blending scratch, each either
    // failing the composition cleanly or only degrading the picture, and,
    // last of all, the orientation segment.
    ASSERT_EQ(clean.warpsAt.size(), frames.size());
    const int64_t lastWarp = clean.warpsAt.back() + 1;
    std::vector<int64_t> failAt{lastWarp, clean.allocations, clean.allocations - 1,
                                clean.allocations - 2, clean.allocations - 40};
    for (int64_t n = lastWarp - 5; n < lastWarp + 40; n += 2) failAt.push_back(n);
    for (int64_t n : failAt) {
        const EndOfPanorama e = endPanorama(s, frames, n);
        if (n == lastWarp || n == clean.allocations) {
            EXPECT_EQ(e.status, 16) << n;
        }
        if (e.status == 16) {
            EXPECT_EQ(e.getStatus, 19) << n;
        } else {
            EXPECT_EQ(e.status, 0) << n;
            if (e.getStatus == 0) {
                DecodedLuma d;
                EXPECT_TRUE(decodeLuma(e.result.data(), e.result.size(), &d)) << n;
            }
        }
        EXPECT_LE(bexo::liveThreads(), threads + 1) << n;
        EXPECT_EQ(bexo::liveAllocations(), afterClean) << n;
    }
    const EndOfPanorama again = endPanorama(s, frames, 0);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.result, clean.result);
    bexoPanoStitchingRelease(s);
    EXPECT_EQ(bexo::liveThreads(), threads);
    EXPECT_EQ(bexo::liveAllocations(), allocs);
    regThreadSetExitDelayForTesting(1000000);
}

}  // namespace
