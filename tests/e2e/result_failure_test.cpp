#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "camera/keyframe_bundle.h"
#include "common/stitching_state.h"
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
    // The failure endings that logged why.
    bool initFailed = false;
    bool exifFailed = false;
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
        else if (lines[k].text == "panorama stitching init fail\n") e.initFailed = true;
        else if (lines[k].text.compare(0, 34, "panoStitchingFeed fail to allocate") == 0) e.exifFailed = true;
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
    bexo::regThreadSetExitDelayForTesting(0);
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
    bexo::regThreadSetExitDelayForTesting(1000000);
}

// What is left of a panorama in the stitching state.
struct Leftovers {
    int storedKeyFrames = 0;
    bool buffers = false;  // decode, registration and raw-frame buffers
    bool registration = false;
    int cameras = 0;
    int32_t directionState = 0, numSrcImages = 0, savedKeyFrame = 0;
    int32_t fed = 0, good = 0, intakeClosed = 0;
    bool operator==(const Leftovers& o) const {
        return storedKeyFrames == o.storedKeyFrames && buffers == o.buffers &&
               registration == o.registration && cameras == o.cameras &&
               directionState == o.directionState && numSrcImages == o.numSrcImages &&
               savedKeyFrame == o.savedKeyFrame && fed == o.fed && good == o.good &&
               intakeClosed == o.intakeClosed;
    }
};

std::ostream& operator<<(std::ostream& os, const Leftovers& l) {
    return os << "stored " << l.storedKeyFrames << " buffers " << l.buffers << " registration "
              << l.registration << " cameras " << l.cameras << " direction " << l.directionState
              << " numSrcImages " << l.numSrcImages << " saved " << l.savedKeyFrame << " fed "
              << l.fed << " good " << l.good << " closed " << l.intakeClosed;
}

Leftovers leftovers(const PanoStitchingState* s) {
    Leftovers l;
    for (const uint8_t* j : s->keyFrameJpeg) l.storedKeyFrames += j != nullptr;
    l.buffers = s->srcImageBuf || s->regFrameBufA || s->regFrameBufB || s->rawFrameBuf ||
                s->rawScratchBuf;
    l.registration = s->imageRegister != nullptr;
    l.cameras = s->cameras.data ? s->cameras.size : 0;
    l.directionState = s->directionState;
    l.numSrcImages = s->numSrcImages;
    l.savedKeyFrame = s->savedKeyFrame;
    l.fed = s->fedKeyFrameNo;
    l.good = s->goodKeyFrameNo;
    l.intakeClosed = s->intakeClosed;
    return l;
}

// Every way result making fails (the stitching set-up, the composition, the
// orientation segment) leaves the state as a reset of the same key frames
// does, with no result.
TEST(ResultMaking, EveryFailureLeavesTheStateAsAResetDoes) {
    bexo::regThreadSetExitDelayForTesting(0);
    const std::vector<std::vector<uint8_t>> frames = sweepFrames();
    PanoStitchingState* s = bexoPanoStitchingInit(640, 480, 1, 0.0f, 0.0f);
    ASSERT_NE(s, nullptr);
    int32_t X = 0;
    for (size_t k = 0; k < frames.size(); ++k, X -= 123)
        ASSERT_EQ(bexoPanoStitchingFeedKeyframeJPEG(s, frames[k].data(), uint32_t(frames[k].size()),
                                                    0, 0, X, 0, k == 0 ? -1 : 0),
                  0);
    ASSERT_EQ(leftovers(s).storedKeyFrames, 3);
    ASSERT_EQ(bexoPanoStitchingFeedKeyframeJPEG(s, nullptr, 0, 0, 1, X, 0, 0), 0);
    const Leftovers reset = leftovers(s);
    EXPECT_EQ(reset.storedKeyFrames, 0);
    EXPECT_EQ(reset.directionState, -1);

    const EndOfPanorama clean = endPanorama(s, frames, 0);
    ASSERT_EQ(clean.status, 0);
    ASSERT_EQ(clean.warpsAt.size(), frames.size());
    EXPECT_EQ(leftovers(s), reset);
    // The set-up's allocations come first, the composition's column table
    // after the last warp's line, the orientation segment last of all.
    std::vector<int64_t> failAt{clean.warpsAt.back() + 1, clean.allocations};
    for (int64_t n = 1; n <= 24; ++n) failAt.push_back(n);
    bool init = false, compose = false, exif = false;
    for (int64_t n : failAt) {
        const EndOfPanorama e = endPanorama(s, frames, n);
        if (e.status == 0) continue;
        init = init || e.initFailed;
        exif = exif || e.exifFailed;
        compose = compose || (!e.initFailed && !e.exifFailed);
        EXPECT_EQ(e.getStatus, bexo::kStatusNoResult) << n;
        EXPECT_EQ(leftovers(s), reset) << n;
    }
    EXPECT_TRUE(init);
    EXPECT_TRUE(compose);
    EXPECT_TRUE(exif);
    const EndOfPanorama again = endPanorama(s, frames, 0);
    EXPECT_EQ(again.result, clean.result);
    bexoPanoStitchingRelease(s);
    bexo::regThreadSetExitDelayForTesting(1000000);
}

}  // namespace
