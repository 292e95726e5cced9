// Sweeps of every key-frame size the phone takes, as a camera application
// feeds them: the stitcher is told the 1920x1080 viewfinder the tracker
// counts in, the key frames come at the still's size with the tracker's
// positions (off by 12 px + 2 %, steps off by up to a tenth), and the hand
// pitches and rolls a little. The panorama must put every textured 96-pixel
// tile where the true rendering has it.
//
// A hand's roll tilts the panorama's horizon as the cameras' mean roll
// tilts the plane of their x axes (so it does OpenCV's stitcher on the same
// key frames): with rolls of 0.02 rad the tiles are off by 2 px median, by
// 8 px when the roll grows by 0.04 rad over the sweep; the hand's pitch, or
// a sweep aimed off the horizon, moves nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>

#include "support/device_camera.h"
#include "support/sweep_harness.h"

namespace {

struct SizeCase {
    const char* name;
    int width, height;  // upright key frame
    bool reverse;
    int projectionKind;  // 1 cylindrical, 0 spherical
    const char* photo;
    bool raw;  // held portrait: raw sensor frames turned by 90
    double aim = 0;  // the whole sweep's pitch (radians, downwards)
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class KeyFrameSizeSweepSlow : public ::testing::TestWithParam<SizeCase> {};

TEST_P(KeyFrameSizeSweepSlow, TilesLieWhereTheTruthHasThem) {
    const SizeCase& c = GetParam();
    SweepSpec plan;
    plan.frameW = c.width;
    plan.frameH = c.height;
    plan.focal = deviceFocal(c.width, c.height);
    plan.count = 7;
    plan.reverse = c.reverse;
    plan.projectionKind = c.projectionKind;
    plan.photo = c.photo;
    plan.raw = c.raw;
    plan.rotation = c.raw ? 90 : 0;
    // The tracker asks for a key frame each half viewfinder: half a landscape
    // key frame, 37.5 % of a 4:3 one held portrait.
    plan.stepFraction = c.height > c.width ? (c.height * 3 == c.width * 4 ? 0.375 : 0.5) : 0.5;
    plan.startAngle = c.reverse ? 1.5 : -1.5;
    plan.viewfinderLongSide = 1920;
    plan.viewfinderConfig = true;
    plan.stepJitter = 0.1;
    plan.wobble = 0.005;
    plan.aim = c.aim;
    plan.measureTileShifts = true;
    const SweepResult r = runSweep(plan);
    ASSERT_FALSE(r.jpeg.empty());
    std::printf("%s: %dx%d psnr %.2f dB, tiles %d (flat %d): shift median %.2f p95 %.2f max %.2f px; %s\n", c.name,
                r.luma.width, r.luma.height, r.psnr, r.tiles, r.tilesFlat, r.shiftMedian, r.shiftP95, r.shiftMax,
                r.placement.c_str());
    ASSERT_GE(r.tiles, 100);
    EXPECT_LE(r.shiftMedian, 1.0);
    EXPECT_LE(r.shiftP95, 2.0);
}

const char* const kPicos = "picos_de_europa.jpg";
const char* const kAitz = "aitzgorri.jpg";

INSTANTIATE_TEST_SUITE_P(
    Sizes, KeyFrameSizeSweepSlow,
    ::testing::Values(SizeCase{"k720x1280", 720, 1280, false, 1, kPicos, false},
                      SizeCase{"k720x1280_reverse_spherical", 720, 1280, true, 0, kAitz, true},
                      SizeCase{"k1920x1080", 1920, 1080, false, 1, kAitz, false},
                      SizeCase{"k1920x1080_reverse_spherical", 1920, 1080, true, 0, kPicos, false},
                      SizeCase{"k1500x2000_reverse", 1500, 2000, true, 1, kPicos, true},
                      SizeCase{"k1500x2000_spherical", 1500, 2000, false, 0, kAitz, true},
                      SizeCase{"k2000x1500_spherical", 2000, 1500, false, 0, kPicos, false},
                      SizeCase{"k2000x1500_reverse", 2000, 1500, true, 1, kAitz, false},
                      // Aimed above or below the horizon all along.
                      SizeCase{"k1920x1080_aimed_up", 1920, 1080, false, 1, kPicos, false, -0.12},
                      SizeCase{"k1500x2000_reverse_spherical_aimed_down", 1500, 2000, true, 0, kPicos, true, 0.15}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

}  // namespace
