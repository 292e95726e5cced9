// A sweep that goes round more than twice: the strip goes on through every
// turn, and each key frame adds the same length as in a short sweep.
// Key frames are rendered with the device's geometry (4:3 held portrait, the
// long side spanning 65 degrees, 37.5 % of their width apart) with the
// tracker positions that go with them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "BEXOPanorama.h"
#include "support/device_camera.h"
#include "support/panorama_run.h"
#include "support/prepared_panorama.h"
#include "support/scene_renderer.h"

namespace {

const int kW = 360, kH = 480;
const double kSpacing = kW * 0.375;  // tracker pixels between key frames

// The first `count` key frames of the set, the last with the end; the
// panorama's length along the panning axis (it is stored turned), -1 without one.
int lengthOf(const KeyFrameSet& all, size_t count, PanoramaOutcome* outcome) {
    KeyFrameSet part = all;
    part.jpegs.resize(count);
    part.X.resize(count);
    *outcome = runPanorama(part);
    DecodedLuma luma;
    if (outcome->jpeg.empty() || !decodeLuma(outcome->jpeg.data(), outcome->jpeg.size(), &luma))
        return -1;
    return std::max(luma.width, luma.height);
}

TEST(MultiTurnSweep, StripGoesOnThroughEveryTurn) {
    auto [scene, layout, cam] = deviceCamera(kW, kH);
    const double step = std::atan(kSpacing / cam.focal);
    const int perTurn = int(2.0 * M_PI / step);
    const int n = 2 * perTurn + 5;  // into the third turn
    KeyFrameSet set;
    set.width = kW;
    set.height = kH;
    for (int k = 0; k < n; ++k) {
        CameraPose pose;
        pose.yaw = -1.0 + step * k;
        set.jpegs.push_back(
            encodeKeyFrameJpeg(renderRotating(testPhoto("picos_de_europa.jpg"), scene, layout, cam, pose)));
        set.X.push_back(int32_t(std::lround(-kSpacing * k)));
    }
    // Each key frame's share of the length, from short sweeps of the same frames.
    PanoramaOutcome o;
    const int two = lengthOf(set, 2, &o), four = lengthOf(set, 4, &o);
    ASSERT_GT(two, 0);
    ASSERT_GT(four, two);
    const double perKeyFrame = (four - two) / 2.0;

    const int length = lengthOf(set, size_t(n), &o);
    for (int k = 0; k < n; ++k) EXPECT_EQ(o.feedStatus[size_t(k)], 0) << k;
    const double expected = two + (n - 2) * perKeyFrame;
    EXPECT_NEAR(length, expected, 0.02 * expected);
}

}  // namespace
