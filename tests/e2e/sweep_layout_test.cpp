// Rendered sweeps with known yaw steps through the handle layer: the cameras,
// boxes and strip layout against the renderer's truth, forward and reverse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "camera/camera_params.h"
#include "camera/keyframe_bundle.h"
#include "camera/stitching_init.h"
#include "engine/handle_layer.h"
#include "common/jpeg_codec.h"
#include "common/keyframe_store.h"
#include "engine/panorama_result.h"
#include "engine/registration_thread.h"
#include "common/stitching_state.h"
#include "platform/memory.h"
#include "support/log_capture.h"
#include "support/nv21.h"
#include "support/prepared_panorama.h"
#include "support/scene_renderer.h"
#include "support/synthetic_cameras.h"

namespace {

const double kCameraFocal = 800.0;

std::vector<uint8_t> encode(const Nv21Image& img) { return encodeKeyFrameJpeg(img); }

struct KeyFrame {
    std::vector<uint8_t> jpeg;
    double yaw;  // NaN: shows nothing of the scene
};

FrameLayout layout960() {
    FrameLayout l;
    l.width = 960;
    l.height = 540;
    return l;
}

KeyFrame sceneFrame(double yaw) {
    RotatingScene scene;
    scene.surface = SceneSurface::FlatPlane;
    scene.surfaceFocal = 1000.0;
    PinholeCamera cam;
    cam.focal = kCameraFocal;
    CameraPose pose;
    pose.yaw = yaw;
    FrameEffects fx;
    fx.noiseSigma = 1.0;
    fx.seed = static_cast<uint32_t>(1000 + yaw * 1000);
    return {encode(renderRotating(testPhoto("picos_de_europa.jpg"), scene, layout960(), cam, pose, fx)),
            yaw};
}

KeyFrame blankFrame() {
    const ScenePicture flat = makeFlatPicture(64, 64, 120);
    PlanarView view;
    return {encode(renderPlanar(flat, layout960(), view)), std::numeric_limits<double>::quiet_NaN()};
}

// Steps of 0.10 to 0.18 radians (80 to 144 key-frame columns), all different.
const std::vector<double> kYaws = {-0.40, -0.30, -0.16, 0.02, 0.14, 0.30};

std::vector<KeyFrame> sceneSweep() {
    std::vector<KeyFrame> v;
    for (double a : kYaws) v.push_back(sceneFrame(a));
    return v;
}

class Sweep {
public:
    explicit Sweep(int projectionKind) {
        bexo::regThreadSetExitDelayForTesting(0);
        state = bexoPanoStitchingInit(1920, 1080, projectionKind, 0.0f, 0.0f);
    }
    ~Sweep() {
        bexoPanoStitchingRelease(state);
        bexo::regThreadSetExitDelayForTesting(1000000);
    }
    // Feeds the key frames in the given order. Panning to the right lowers
    // the tracker's X, panning to the left raises it. The last one carries
    // flag 2 when `finish` is set.
    void feed(const std::vector<KeyFrame>& frames, bool reverse, bool finish) {
        fed = frames;
        for (size_t i = 0; i < frames.size(); ++i) {
            const int32_t step = static_cast<int32_t>(i) * 240;
            const int32_t X = reverse ? step : -step;
            const uint32_t flags = finish && i + 1 == frames.size() ? 2 : 0;
            ASSERT_EQ(bexoPanoStitchingFeedKeyframeJPEG(state, frames[i].jpeg.data(),
                                                        static_cast<uint32_t>(frames[i].jpeg.size()),
                                                        0, flags, X, 0, i == 0 ? -1 : 0),
                      0);
        }
    }
    // What result making does up to the composition.
    int initialise() {
        regThreadPostFinish(state->regThread);
        regThreadStop(state->regThread);
        if (state->directionState == 1) reverseKeyFrameOrder(state, state->numSrcImages);
        state->numSrcImages = state->goodKeyFrameNo;
        const int r = kamoPanoramaStitchingInit(state, state->imageRegister, &state->numSrcImages,
                                                &state->panoLeft, &state->panoH, &state->warpW,
                                                &state->warpH);
        if (r == 0 && state->directionState == 1)
            bexo::keepReversedRun(state, state->goodKeyFrameNo, state->numSrcImages);
        return r;
    }
    // The fed key frame whose JPEG is stored at panorama index j.
    const KeyFrame* stored(int j) const {
        for (const KeyFrame& k : fed)
            if (state->keyFrameJpeg[j] && k.jpeg.size() == state->keyFrameJpegSize[j] &&
                std::memcmp(k.jpeg.data(), state->keyFrameJpeg[j], k.jpeg.size()) == 0)
                return &k;
        return nullptr;
    }
    PanoStitchingState* state;
    std::vector<KeyFrame> fed;
};

Mat3d rotationOf(const PanoCameraParams& c) {
    Mat3d m{};
    for (int i = 0; i < 9; ++i) m[i] = c.R.data[i];
    return m;
}

// Every kept camera belongs to the key frame stored at its index: its
// rotation from camera 0 and its strip offset are those of the yaw steps.
void expectCamerasMatchTheirKeyFrames(const Sweep& s, const char* what) {
    const PanoStitchingState* st = s.state;
    const int n = st->numSrcImages;
    ASSERT_GE(n, 1) << what;
    const KeyFrame* first = s.stored(0);
    ASSERT_NE(first, nullptr) << what;
    ASSERT_FALSE(std::isnan(first->yaw)) << what;
    if (n == 1) return;
    ASSERT_GE(st->cameras.size, n) << what;
    const double scale = st->projectionScale;
    EXPECT_NEAR(scale, kCameraFocal, 0.03 * kCameraFocal) << what;
    EXPECT_EQ(st->panoImageOffsets[0], 0) << what;
    for (int j = 1; j < n; ++j) {
        const KeyFrame* k = s.stored(j);
        ASSERT_NE(k, nullptr) << what << " key frame " << j;
        if (std::isnan(k->yaw)) continue;  // no truth for a blank key frame
        const double step = k->yaw - first->yaw;
        EXPECT_NEAR(st->panoImageOffsets[j], scale * step, 0.02 * scale * step)
            << what << " key frame " << j;
        EXPECT_NEAR(rotationAngleBetween(rotationOf(st->cameras.data[0]),
                                         rotationOf(st->cameras.data[j])),
                    step, 0.02 * step)
            << what << " key frame " << j;
    }
    // One band, one width: the layout rests on box 0 and the union.
    const PanoBoundingBox* b = st->boundingBoxes;
    for (int j = 0; j < n; ++j) {
        EXPECT_EQ(b[j].vTop, b[n].vTop) << what;
        EXPECT_EQ(b[j].vBottom, b[n].vBottom) << what;
        EXPECT_EQ(b[j].uRight - b[j].uLeft, b[0].uRight - b[0].uLeft) << what;
    }
    EXPECT_EQ(st->panoH, st->warpH) << what;
    EXPECT_EQ(st->panoH % 16, 0) << what;
    EXPECT_EQ(st->warpW % 16, 0) << what;
    EXPECT_GT(st->warpW, st->panoImageOffsets[n - 1] - st->panoImageOffsets[n - 2]) << what;
}

class SweepLayout : public ::testing::TestWithParam<int> {};

TEST_P(SweepLayout, ForwardAndReversePanningGiveTheSameLayout) {
    const int kind = GetParam();
    const std::vector<KeyFrame> frames = sceneSweep();
    std::vector<KeyFrame> backwards(frames.rbegin(), frames.rend());
    std::vector<int> offsets[2];
    int warp[2][2];
    for (int reverse = 0; reverse < 2; ++reverse) {
        Sweep s(kind);
        ASSERT_NE(s.state, nullptr);
        s.feed(reverse ? backwards : frames, reverse != 0, false);
        ASSERT_EQ(s.initialise(), 0);
        ASSERT_EQ(s.state->numSrcImages, 6) << reverse;
        // Panning order: the leftmost key frame first either way.
        for (int j = 0; j < 6; ++j) {
            ASSERT_NE(s.stored(j), nullptr);
            EXPECT_EQ(s.stored(j)->yaw, kYaws[j]) << reverse;
        }
        expectCamerasMatchTheirKeyFrames(s, reverse ? "reverse" : "forward");
        offsets[reverse].assign(s.state->panoImageOffsets, s.state->panoImageOffsets + 6);
        warp[reverse][0] = s.state->warpW;
        warp[reverse][1] = s.state->warpH;
    }
    for (int j = 1; j < 6; ++j)
        EXPECT_NEAR(offsets[1][j], offsets[0][j], 0.01 * offsets[0][j] + 1) << j;
    EXPECT_NEAR(warp[1][0], warp[0][0], 16);
    EXPECT_NEAR(warp[1][1], warp[0][1], 16);
}

INSTANTIATE_TEST_SUITE_P(Projection, SweepLayout, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? "spherical" : "cylindrical";
                         });

// A blank key frame in the middle of the sweep: its registration, or that of
// the key frame after it, fails, which ends the registered run. Either way
// the panorama keeps the key frames fed before the failure, in panorama order,
// and no camera of another pair is given to a key frame (turning the whole
// store round in reverse would give the run's cameras to the key frames fed
// last, which were never registered).
TEST(SweepLayoutFailure, FailedRegistrationKeepsEachCameraWithItsKeyFrame) {
    std::vector<KeyFrame> frames = sceneSweep();
    frames[2] = blankFrame();
    for (int reverse = 0; reverse < 2; ++reverse) {
        Sweep s(1);
        ASSERT_NE(s.state, nullptr);
        std::vector<KeyFrame> order = frames;
        if (reverse) order.assign(frames.rbegin(), frames.rend());
        s.feed(order, reverse != 0, false);
        ASSERT_EQ(s.initialise(), 0);
        const char* what = reverse ? "reverse" : "forward";
        expectCamerasMatchTheirKeyFrames(s, what);
        // The blank key frame joins neither neighbour: of the runs 0-1 and
        // 3-5 the longer one is kept, whichever end was fed first.
        EXPECT_EQ(s.state->numSrcImages, 3) << what;
        ASSERT_NE(s.stored(0), nullptr);
        EXPECT_EQ(s.stored(0)->yaw, kYaws[3]) << what;
        ASSERT_NE(s.stored(2), nullptr);
        EXPECT_EQ(s.stored(2)->yaw, kYaws[5]) << what;
    }
}

// Whole panoramas both ways: the same size, the horizontal orientation.
TEST(SweepLayoutPanorama, ForwardAndReverseMakeTheSamePanorama) {
    const std::vector<KeyFrame> frames = sceneSweep();
    std::vector<KeyFrame> backwards(frames.rbegin(), frames.rend());
    int32_t size[2][2];
    for (int reverse = 0; reverse < 2; ++reverse) {
        Sweep s(1);
        ASSERT_NE(s.state, nullptr);
        s.feed(reverse ? backwards : frames, reverse != 0, true);
        uint32_t bytes = 0;
        ASSERT_EQ(bexoPanoStitchingGetResult(s.state, nullptr, &bytes), 0) << reverse;
        std::vector<uint8_t> out(bytes);
        ASSERT_EQ(bexoPanoStitchingGetResult(s.state, out.data(), &bytes), 0);
        EXPECT_EQ(out[31], 0x08);
        int32_t c = 0;
        ASSERT_EQ(readJpegHeader(out.data(), bytes, &size[reverse][0], &size[reverse][1], &c), 0);
    }
    // Turned by 90 degrees: width = panorama height, height = its length.
    EXPECT_EQ(size[1][0], size[0][0]);
    EXPECT_NEAR(size[1][1], size[0][1], 16);
    EXPECT_GT(size[0][1], static_cast<int>(kCameraFocal * (kYaws.back() - kYaws.front())) + 800);
}

// Registration results that are not numbers: the initialisation fails,
// result making says so and leaves no result.
TEST(SweepLayoutFailure, NonFiniteRegistrationMakesNoPanorama) {
    const std::vector<KeyFrame> frames = sceneSweep();
    Sweep s(1);
    ASSERT_NE(s.state, nullptr);
    s.feed(std::vector<KeyFrame>(frames.begin(), frames.begin() + 3), false, false);
    regThreadPostFinish(s.state->regThread);
    regThreadStop(s.state->regThread);
    ASSERT_EQ(s.state->goodKeyFrameNo, 3);
    for (auto& h : s.state->pairHomography)
        for (float& e : h) e = std::numeric_limits<float>::quiet_NaN();
    LogCapture log;
    EXPECT_NE(BEXO_panorama_stitching_makePanoramaResult(s.state), 0);
    EXPECT_EQ(log.count("panorama stitching init fail\n"), 1) << log.dump();
    uint32_t bytes = 0;
    EXPECT_NE(bexoPanoStitchingGetResult(s.state, nullptr, &bytes), 0);
}

}  // namespace
