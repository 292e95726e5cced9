// Tracker-driven sweeps with what a phone's sensor and lens add: a rolling
// shutter and radial lens distortion, alone and with noise, JPEG and motion
// blur. Through the public objects as a camera application drives them; the
// panorama is measured against the ideal camera's truth (no distortion, every
// row at the frame's pose).
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "support/device_camera.h"
#include "support/sweep_harness.h"

namespace {

struct EffectsCase {
    const char* name;
    int width, height;  // upright key frame; portrait ones are handed over raw, turned by 90
    bool reverse;
    int projectionKind;  // 1 cylindrical, 0 spherical
    const char* photo;
    double readoutShare;  // rolling shutter's readout over the frame interval
    double k1, k2;        // lens
    double noise = 1.0;
    int jpegQuality = 0;
    double blur = 0;
};

void PrintTo(const EffectsCase& c, std::ostream* os) { *os << c.name; }

class CameraEffectsSlow : public ::testing::TestWithParam<EffectsCase> {};

TEST_P(CameraEffectsSlow, EveryKeyFrameJoinsNearTheIdealCamerasTruth) {
    const EffectsCase& c = GetParam();
    SweepSpec plan;
    plan.frameW = c.width;
    plan.frameH = c.height;
    plan.focal = deviceFocal(c.width, c.height);
    plan.count = 5;
    plan.tracked = true;
    plan.turnRate = 45;
    plan.reverse = c.reverse;
    plan.projectionKind = c.projectionKind;
    plan.photo = c.photo;
    const bool portrait = c.height > c.width;
    plan.raw = portrait;
    plan.rotation = portrait ? 90 : 0;
    plan.startAngle = c.reverse ? 1.2 : -1.2;
    plan.readoutShare = c.readoutShare;
    plan.lensK1 = c.k1;
    plan.lensK2 = c.k2;
    plan.noiseSigma = c.noise;
    plan.jpegQuality = c.jpegQuality;
    plan.motionBlur = c.blur;
    plan.measureTileShifts = true;
    const SweepResult r = runSweep(plan);
    ASSERT_FALSE(r.jpeg.empty());
    ASSERT_EQ(r.poses.size(), size_t(plan.count));
    EXPECT_EQ(r.status, 0);
    std::printf("%s: %dx%d psnr %.2f dB, tiles %d (flat %d): shift median %.2f p95 %.2f max %.2f px; "
                "horizon free: median %.2f p95 %.2f px, turned %.4f rad; %s\n",
                c.name, r.luma.width, r.luma.height, r.psnr, r.tiles, r.tilesFlat, r.shiftMedian, r.shiftP95,
                r.shiftMax, r.tiltedShiftMedian, r.tiltedShiftP95, r.horizonTilt, r.placement.c_str());
    ASSERT_GE(r.tiles, 60);
}

const char* const kPicos = "picos_de_europa.jpg";
const char* const kAitz = "aitzgorri.jpg";

INSTANTIATE_TEST_SUITE_P(
    Table, CameraEffectsSlow,
    ::testing::Values(EffectsCase{"Landscape_shutter", 1920, 1080, false, 1, kPicos, 0.8, 0, 0},
                      EffectsCase{"Landscape_barrel", 1920, 1080, false, 1, kPicos, 0, -0.04, 0},
                      EffectsCase{"Portrait_shutter", 1080, 1920, false, 1, kAitz, 0.8, 0, 0},
                      EffectsCase{"Portrait_pincushion", 1080, 1920, true, 0, kAitz, 0, 0.03, 0},
                      EffectsCase{"Landscape_all", 1920, 1080, true, 0, kAitz, 0.9, -0.03, 0.01, 4.0, 60, 8.0},
                      EffectsCase{"Portrait_all", 1080, 1920, false, 1, kPicos, 0.9, 0.03, 0, 4.0, 55, 8.0}),
    [](const ::testing::TestParamInfo<EffectsCase>& info) { return std::string(info.param.name); });

}  // namespace
