// The panorama's brightness against the truth, through the stitching
// object: key frames of the phone (the long side spans 65 degrees, as does
// the 1920 x 1080 viewfinder's) taken where the tracker asks, with the
// tracker's positions in viewfinder pixels and its error. Neither the colour
// matching nor the correction may shift the luma. Key frames of 720 x 1280
// are held portrait: the viewfinder's pixels are 1.5 times smaller than
// theirs, so positions taken for key-frame pixels miss the overlap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "support/device_camera.h"
#include "support/log_capture.h"
#include "support/sweep_harness.h"

namespace {

struct BrightnessCase {
    const char* name;
    const char* photo;
    int width, height;  // upright key frame
    bool vertical;
    bool reverse;
    int projectionKind;
};

class PanoramaBrightness : public ::testing::TestWithParam<BrightnessCase> {};

TEST_P(PanoramaBrightness, MatchesTheTruthsLuma) {
    const BrightnessCase& c = GetParam();
    SweepSpec plan;
    plan.frameW = c.width;
    plan.frameH = c.height;
    plan.focal = deviceFocal(c.width, c.height);
    plan.count = 5;
    plan.photo = c.photo;
    plan.vertical = c.vertical;
    plan.reverse = c.reverse;
    plan.projectionKind = c.projectionKind;
    plan.viewfinderLongSide = 1920;
    // Half the viewfinder's side along the sweep: its short side (9/16 of the
    // long side's field) across 4:3 key frames' short side (3/4 of it) for
    // landscape key frames swept vertically; half a side otherwise.
    plan.stepFraction = c.vertical ? 0.5 * (9.0 / 16.0) / (3.0 / 4.0) : 0.5;
    LogCapture log;
    const SweepResult r = runSweep(plan);
    ASSERT_FALSE(r.jpeg.empty()) << log.dump();
    std::printf("%s: %dx%d psnr %.2f dB, luma error %.2f (bright %.2f); %s\n", c.name,
                r.luma.width, r.luma.height, r.psnr, r.meanLumaError, r.brightLumaError,
                r.placement.c_str());
    EXPECT_GE(r.psnr, 30.0);
    EXPECT_LT(std::fabs(r.meanLumaError), 2.0);
    EXPECT_LT(std::fabs(r.brightLumaError), 4.0);
}

INSTANTIATE_TEST_SUITE_P(
    Sweeps, PanoramaBrightness,
    ::testing::Values(
        BrightnessCase{"Picos", "picos_de_europa.jpg", 2000, 1500, false, false, 1},
        BrightnessCase{"PicosPortrait", "picos_de_europa.jpg", 720, 1280, false, false, 1},
        BrightnessCase{"PicosPortraitReverseSpherical", "picos_de_europa.jpg", 720, 1280, false,
                       true, 0},
        BrightnessCase{"AitzgorriPortrait", "aitzgorri.jpg", 720, 1280, false, false, 1},
        BrightnessCase{"AitzgorriVertical", "aitzgorri.jpg", 2000, 1500, true, false, 1}),
    [](const ::testing::TestParamInfo<BrightnessCase>& info) { return info.param.name; });

}  // namespace
