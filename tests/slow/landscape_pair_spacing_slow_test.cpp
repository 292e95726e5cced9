// Pairs of 2000x1500 landscape stills around the tracker's spacing, fed as a
// camera app feeds them: the stitcher configured with the 1920x1080
// viewfinder, X in viewfinder pixels off as the tracker's are (12 px + 2 %,
// either sign). Every pair that overlaps by 38 % or more must join: both key
// frames answered 0, the end answered 0, and the join is the rendered one:
// the pair's homography carries the overlap where the renderer's cameras do,
// and the strip step is the true turn at the true focal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "BEXOPanorama.h"
#include "common/stitching_state.h"
#include "engine/handle_layer.h"
#include "engine/registration_thread.h"
#include "interface/handle_layer_table.h"
#include "support/device_camera.h"
#include "support/sample_median.h"
#include "support/log_capture.h"
#include "support/panorama_run.h"
#include "support/prepared_panorama.h"
#include "support/scene_renderer.h"

namespace {

using BEXO::uint32;

const int kViewW = 1920, kViewH = 1080;
const int kKeyW = 2000, kKeyH = 1500;
const double kKeyFocal = deviceFocal(kKeyW, kKeyH);

// What the engine kept of the pair once the end request made the panorama.
struct JoinedGeometry {
    bool seen = false;
    float homography[9] = {};  // key frame 0's pixels to key frame 1's
    int32_t step = 0;          // strip offset of key frame 1 less that of key frame 0
    float scale = 0;           // the adjusted focal
};

// Written on the stitching worker inside the end request, read after
// Run_Sync has returned its answer. Making the panorama releases its key
// frames and cameras but leaves the pair records and the strip offsets in
// the state.
JoinedGeometry gJoined;

int feedKeepingTheJoin(PanoStitchingState* state, const uint8_t* data, uint32_t size, int32_t rotation,
                       uint32_t flags, int32_t X, int32_t Y, int32_t direction) {
    const int r = bexoPanoStitchingFeedKeyframeJPEG(state, data, size, rotation, flags, X, Y, direction);
    if ((flags & 3u) == 2 && state) {
        std::copy(state->pairHomography[0], state->pairHomography[0] + 9, gJoined.homography);
        gJoined.step = state->panoImageOffsets[1] - state->panoImageOffsets[0];
        gJoined.scale = state->projectionScale;
        gJoined.seen = true;
    }
    return r;
}

struct PairRun {
    uint32 answers[2] = {1, 1};
    uint32 endAnswer = 1;
    std::string log;  // the lines that say why a pair was cut
    std::vector<uint8_t> panorama;
    CameraPose poses[2];
    JoinedGeometry joined;
};

const char* const kCutLines[] = {
    "Pair registration rejected: the frames disagree after the warp\n",
    "No minimum features found!\n",
    "\nFailed to estimate trasform in registration.\n",
    "bundle adjustment result not trusted, no panorama made\n",
};

bool explainsCut(const std::string& text) {
    for (const char* l : kCutLines)
        if (text == l) return true;
    return text.find("cut here") != std::string::npos;
}

// The two key frames and the end through a stitching object made for the
// viewfinder.
void runThroughTheObject(const ScenePicture& photo, const RotatingScene& scene, const FrameLayout& still,
                         const PinholeCamera& cam, double X, double Y, PairRun* out) {
    PairRun& r = *out;
    const CameraPose* poses = r.poses;
    StitchingSession session(kViewW, kViewH);
    BEXO::PanoramaStitching* st = session.stitching;
    EXPECT_NE(st, nullptr);
    if (!st) return;
    for (int k = 0; k < 2; ++k) {
        FrameEffects fx;
        fx.seed = uint32_t(k + 1);
        fx.noiseSigma = 1.0;
        std::vector<uint8_t> jpeg = encodeKeyFrameJpeg(renderRotating(photo, scene, still, cam, poses[k], fx));
        BEXO::KeyFrameJPEG j{jpeg.data(), uint32(jpeg.size())};
        BEXO::KeyFrame kf{};
        kf.type = 1;
        kf.u.pKeyFrameJPEG = &j;
        BEXO::StitchingInput in{};
        in.pImage = &kf;
        in.X = k == 0 ? 0 : int32_t(std::lround(X));
        in.Y = k == 0 ? 0 : int32_t(std::lround(Y));
        in.direction = k == 0 ? -1 : 0;
        r.answers[k] = uint32(st->Run_Sync(in));
    }
    BEXO::StitchingInput end{};
    end.flags = 2;
    end.direction = 0;
    r.endAnswer = uint32(st->Run_Sync(end));
    session.fetchResult(&r.panorama);
}

// Key frames `spacing` of the width apart in yaw at the image centre; the
// tracker's X is the content displacement of the first frame's centre in
// viewfinder pixels, off by `sign` * (12 px + 2 %).
PairRun runPair(const ScenePicture& photo, double spacing, int sign, double yaw0 = 0.3) {
    PairRun r;
    auto [scene, still, cam] = deviceCamera(kKeyW, kKeyH);
    CameraPose* poses = r.poses;
    poses[0].yaw = yaw0;
    poses[1].yaw = yaw0 + std::atan(spacing * kKeyW / kKeyFocal);

    double R[9];
    poseMatrix(poses[0], R);
    const double centre[3] = {R[6], R[7], R[8]};
    double x = 0, y = 0;
    projectDirection(cam, still, poses[1], centre, &x, &y);
    const double dx = x - (kKeyW - 1) * 0.5, dy = y - (kKeyH - 1) * 0.5;
    const double s = double(kViewW) / kKeyW;
    const double X = dx * s * (1.0 + 0.02 * sign) + (dx < 0 ? -12.0 : 12.0) * sign;
    const double Y = dy * s;

    LogCapture capture;
    BEXO::HandleLayerTable table = *BEXO::currentHandleLayer();
    table.stitchingFeedJPEG = feedKeepingTheJoin;
    BEXO::setHandleLayer(&table);
    gJoined = JoinedGeometry();
    runThroughTheObject(photo, scene, still, cam, X, Y, &r);
    BEXO::setHandleLayer(nullptr);
    r.joined = gJoined;
    for (const LogLine& l : capture.lines())
        if (explainsCut(l.text)) r.log += l.text;
    return r;
}

// A joined pair against the renderer's cameras: the homography's transfer of
// an 8 x 8 grid of key frame 0's positions that key frame 1 shows, and the
// strip step against the true turn at the true focal (the panorama's columns
// between the two key frames; each offset is truncated to a whole pixel).
// A wrong join is off by tens of pixels. Measured over both tests: transfer
// median at most 0.64 px over the photographs and 1.17 px over the
// procedural texture, at most 2.6 and 6.0 px; the step within 1.2 px, while
// the two-frame focal alone strays by up to 1.1 % over the procedural
// texture (the step then follows the true pixels, not that focal).
void expectTheRenderedJoin(const PairRun& r, const std::string& what) {
    ASSERT_TRUE(r.joined.seen) << what;
    const DeviceCamera d = deviceCamera(kKeyW, kKeyH);
    const float* H = r.joined.homography;
    std::vector<double> transfer;
    for (int gy = 0; gy < 8; ++gy)
        for (int gx = 0; gx < 8; ++gx) {
            const double x = (gx + 0.5) * kKeyW / 8, y = (gy + 0.5) * kKeyH / 8;
            double tx = 0, ty = 0;
            if (!deviceTransfer(d, r.poses[0], r.poses[1], x, y, &tx, &ty)) continue;
            if (tx < 0 || tx > kKeyW - 1 || ty < 0 || ty > kKeyH - 1) continue;  // outside the overlap
            const double z = H[6] * x + H[7] * y + H[8];
            transfer.push_back(std::hypot((H[0] * x + H[1] * y + H[2]) / z - tx,
                                          (H[3] * x + H[4] * y + H[5]) / z - ty));
        }
    ASSERT_FALSE(transfer.empty()) << what;
    const double worst = *std::max_element(transfer.begin(), transfer.end());
    const double step = kKeyFocal * (r.poses[1].yaw - r.poses[0].yaw);
    std::printf("%s: homography median %.2f max %.2f px, step %d for %.1f, focal %+.4f\n", what.c_str(),
                sampleMedian(transfer), worst, r.joined.step, step, r.joined.scale / kKeyFocal - 1);
    EXPECT_LE(sampleMedian(transfer), 1.5) << what;
    EXPECT_LE(worst, 8.0) << what;
    EXPECT_NEAR(r.joined.step, step, 2.0) << what;
}

struct Scenery {
    const char* name;
    const ScenePicture* photo;
};

// Both photographs and a procedural texture.
std::vector<Scenery> sceneries() {
    static const ScenePicture procedural = makeProceduralPicture(4096, 2048, 7);
    return {{"aitzgorri", &testPhoto("aitzgorri.jpg")},
            {"picos", &testPhoto("picos_de_europa.jpg")},
            {"procedural", &procedural}};
}

}  // namespace

// A search around the estimate that reached over most of the top level found
// chance peaks in small overlaps: over picos_de_europa.jpg pairs 40 %, 41 %
// and 62 % apart were cut.
TEST(LandscapePairSpacing, PairsAroundTheTrackersSpacingJoin) {
    bexo::regThreadSetExitDelayForTesting(0);
    const std::vector<Scenery> scenes = sceneries();
    for (const auto& scene : scenes)
        for (int percent = 40; percent <= 62; ++percent)
            for (int sign : {1, -1}) {
                const PairRun r = runPair(*scene.photo, percent / 100.0, sign);
                const std::string what = std::string(scene.name) + " " + std::to_string(percent) +
                                         " % apart, tracker error sign " + std::to_string(sign);
                std::printf("%s: %08x %08x end %08x %s\n", what.c_str(), r.answers[0], r.answers[1],
                            r.endAnswer, r.log.c_str());
                EXPECT_EQ(r.answers[0], 0u) << what << "\n" << r.log;
                EXPECT_EQ(r.answers[1], 0u) << what << "\n" << r.log;
                EXPECT_EQ(r.endAnswer, 0u) << what << "\n" << r.log;
                if (r.endAnswer == 0) expectTheRenderedJoin(r, what);
            }
    bexo::regThreadSetExitDelayForTesting(1000000);
}

// Pairs far apart, up to 85 % of the side: both key frames enter the
// panorama, whose length is the true turn between them at the focal plus one
// warped key frame (the width a key frame spans on the cylinder, rounded down
// to 16 columns).
TEST(LandscapePairSpacing, PairsFarApartJoinEndToEnd) {
    bexo::regThreadSetExitDelayForTesting(0);
    const std::vector<Scenery> scenes = sceneries();
    const double frame = 2.0 * kKeyFocal * std::atan((kKeyW - 1) * 0.5 / kKeyFocal);
    const double warped = std::floor((frame + 1.0) / 16.0) * 16.0;
    for (const auto& scene : scenes)
        for (int percent : {70, 75, 80, 85})
            for (int sign : {1, -1}) {
                const double spacing = percent / 100.0;
                const PairRun r = runPair(*scene.photo, spacing, sign);
                const std::string what = std::string(scene.name) + " " + std::to_string(percent) +
                                         " % apart, tracker error sign " + std::to_string(sign);
                EXPECT_EQ(r.answers[0], 0u) << what << "\n" << r.log;
                EXPECT_EQ(r.answers[1], 0u) << what << "\n" << r.log;
                EXPECT_EQ(r.endAnswer, 0u) << what << "\n" << r.log;
                if (r.endAnswer == 0) expectTheRenderedJoin(r, what);
                DecodedLuma luma;
                ASSERT_TRUE(!r.panorama.empty() &&
                            decodeLuma(r.panorama.data(), r.panorama.size(), &luma))
                    << what;
                const double truth = kKeyFocal * std::atan(spacing * kKeyW / kKeyFocal) + warped;
                EXPECT_NEAR(std::max(luma.width, luma.height), truth, 0.01 * truth) << what;
            }
    bexo::regThreadSetExitDelayForTesting(1000000);
}
