#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/log_capture.h"
#include "support/panorama_dump.h"
#include "support/sweep_harness.h"

namespace {

struct SweepCase {
    const char* name;
    SweepSpec plan;
};

SweepSpec sweep(bool vertical, bool reverse, bool raw, int rotation, int kind, double exposure,
                int count = 3) {
    SweepSpec s;
    s.vertical = vertical;
    s.reverse = reverse;
    s.raw = raw;
    s.rotation = rotation;
    s.projectionKind = kind;
    s.exposureSpread = exposure;
    s.count = count;
    return s;
}

// Stills of 3000x1986, halved by the feed to an odd height: the vertical
// sweep turns them, which needs even sides.
SweepSpec oddHalfVertical() {
    SweepSpec s = sweep(true, false, false, 0, 1, 0);
    s.frameW = 3000;
    s.frameH = 1986;
    s.focal = 1500.0 / 0.637;
    s.stepFraction = 0.35;
    return s;
}

class StitchingSweep : public ::testing::TestWithParam<SweepCase> {};

// The panorama is the photograph's true cylinder (sphere) view, its seams
// show no step, and its orientation tag follows the panning.
TEST_P(StitchingSweep, MatchesTheTrueView) {
    const SweepSpec& plan = GetParam().plan;
    LogCapture log;
    SweepResult r = runSweep(plan);
    if (r.jpeg.empty()) {
        const std::string d = log.dump();
        std::printf("%s\n", d.substr(d.size() > 5000 ? d.size() - 5000 : 0).c_str());
    }
    ASSERT_FALSE(r.jpeg.empty());
    std::printf("%s: %dx%d psnr %.2f dB gain %.3f offset %.1f seam step %.2f at row %d; %s\n",
                GetParam().name, r.luma.width, r.luma.height, r.psnr, r.gain, r.offset,
                r.maxSeamStep, r.maxSeamStepRow, r.placement.c_str());
    EXPECT_TRUE(dumpPanorama("BEXO_SWEEP_DUMP", GetParam().name, r.jpeg));
    EXPECT_EQ(r.orientation, plan.vertical ? 0x01 : 0x08);
    // Rows follow the sweep; across a horizontal panorama pixels run upward
    // (the file is turned and tagged), across a vertical one to the right.
    EXPECT_EQ(r.foundVertical, plan.vertical);
    EXPECT_EQ(r.rowSense, 1);
    EXPECT_EQ(r.pixelSense, plan.vertical ? 1 : -1);
    EXPECT_GE(r.psnr, 30.0);
    EXPECT_LE(r.maxSeamStep, 2.0);
}

INSTANTIATE_TEST_SUITE_P(
    Sweeps, StitchingSweep,
    ::testing::Values(SweepCase{"HorizontalJpeg", sweep(false, false, false, 0, 1, 0)},
                      SweepCase{"HorizontalReverse", sweep(false, true, false, 0, 1, 0)},
                      SweepCase{"VerticalJpeg", sweep(true, false, false, 0, 1, 0)},
                      SweepCase{"VerticalReverse", sweep(true, true, false, 0, 1, 0)},
                      SweepCase{"RawRotation0", sweep(false, false, true, 0, 1, 0)},
                      SweepCase{"RawRotation90", sweep(false, false, true, 90, 1, 0)},
                      SweepCase{"Spherical", sweep(false, false, false, 0, 0, 0)},
                      SweepCase{"SphericalVertical", sweep(true, false, false, 0, 0, 0)},
                      SweepCase{"ExposureVaries", sweep(false, false, false, 0, 1, 0.1)},
                      SweepCase{"TenKeyFrames", sweep(false, false, false, 0, 1, 0.05, 10)},
                      SweepCase{"VerticalOddHalf", oddHalfVertical()}),
    [](const ::testing::TestParamInfo<SweepCase>& i) { return std::string(i.param.name); });

}  // namespace
