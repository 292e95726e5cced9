// Sweeps of every key-frame size the phone takes, made as a camera
// application makes them: upright viewfinder frames go to the tracking
// object, a key frame is taken wherever it asks for one and fed at the
// still's size with its X, Y and direction, and the stitcher is told the
// viewfinder's size. The panorama must put every textured 96-pixel tile
// where the true rendering has it.
//
// A hand's roll tilts the panorama's horizon: the levelling takes the up
// that keeps the cameras' x axes level on the whole, and a roll that drifts
// along the sweep leaves no up that does, so the tiles measured against the
// level truth are off by 1 to 5 px (OpenCV's stitcher on the same key frames
// is off as much). With the truth's horizon turned to fit, they are within
// 0.1 px median and 0.3 px p95 again: the rest of the geometry holds.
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
    bool raw;            // held portrait: raw sensor frames turned by 90
    double hand = 0;     // the hand's pitch and roll drift up to this much either way (radians)
    double aim = 0;      // the whole sweep's pitch (radians, downwards)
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
    plan.tracked = true;
    plan.reverse = c.reverse;
    plan.projectionKind = c.projectionKind;
    plan.photo = c.photo;
    plan.raw = c.raw;
    plan.rotation = c.raw ? 90 : 0;
    plan.startAngle = c.reverse ? 1.5 : -1.5;
    plan.wobble = c.hand;
    plan.aim = c.aim;
    plan.measureTileShifts = true;
    const SweepResult r = runSweep(plan);
    ASSERT_FALSE(r.jpeg.empty());
    ASSERT_EQ(r.poses.size(), 7u);
    std::printf("%s: %dx%d psnr %.2f dB, tiles %d (flat %d): shift median %.2f p95 %.2f max %.2f px; "
                "horizon free: median %.2f p95 %.2f px, turned %.4f rad\n",
                c.name, r.luma.width, r.luma.height, r.psnr, r.tiles, r.tilesFlat, r.shiftMedian, r.shiftP95,
                r.shiftMax, r.tiltedShiftMedian, r.tiltedShiftP95, r.horizonTilt);
    ASSERT_GE(r.tiles, 100);
    EXPECT_LE(r.tiltedShiftMedian, 1.0);
    EXPECT_LE(r.tiltedShiftP95, 2.0);
    if (c.hand == 0) {
        EXPECT_LE(r.shiftMedian, 1.0);
        EXPECT_LE(r.shiftP95, 2.0);
    } else {
        // The horizon turns by no more than the hand rolls.
        EXPECT_LE(r.horizonTilt, c.hand);
    }
}

const char* const kPicos = "picos_de_europa.jpg";
const char* const kAitz = "aitzgorri.jpg";
constexpr double kHand = 0.02;

INSTANTIATE_TEST_SUITE_P(
    Sizes, KeyFrameSizeSweepSlow,
    ::testing::Values(SizeCase{"k720x1280", 720, 1280, false, 1, kPicos, false},
                      SizeCase{"k720x1280_reverse_spherical_hand", 720, 1280, true, 0, kAitz, true, kHand},
                      SizeCase{"k1920x1080", 1920, 1080, false, 1, kAitz, false},
                      SizeCase{"k1920x1080_reverse_spherical", 1920, 1080, true, 0, kPicos, false},
                      SizeCase{"k1920x1080_hand", 1920, 1080, false, 1, kPicos, false, kHand},
                      SizeCase{"k1500x2000_reverse", 1500, 2000, true, 1, kPicos, true},
                      SizeCase{"k1500x2000_spherical", 1500, 2000, false, 0, kAitz, true},
                      SizeCase{"k1500x2000_reverse_hand", 1500, 2000, true, 1, kAitz, true, kHand},
                      SizeCase{"k2000x1500_spherical", 2000, 1500, false, 0, kPicos, false},
                      SizeCase{"k2000x1500_reverse", 2000, 1500, true, 1, kAitz, false},
                      SizeCase{"k2000x1500_spherical_hand", 2000, 1500, false, 0, kPicos, false, kHand},
                      // Aimed above or below the horizon all along.
                      SizeCase{"k1920x1080_aimed_up", 1920, 1080, false, 1, kPicos, false, 0, -0.12},
                      SizeCase{"k1500x2000_reverse_spherical_aimed_down", 1500, 2000, true, 0, kPicos, true, 0,
                               0.15}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

}  // namespace
