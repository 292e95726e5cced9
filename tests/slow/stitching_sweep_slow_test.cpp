/*
 * Runs one long sweep through the shared harness and checks the resulting panorama's orientation,
 * its likeness to the true view and its largest seam step. An empty JPEG ends the test early,
 * before the figures are read.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "support/sweep_harness.h"

namespace {

// Thirty key frames over about 200 degrees, exposures alternating by 5%.
TEST(StitchingSweepSlow, ThirtyKeyFramesMatchTheTrueView) {
    SweepSpec plan;
    plan.count = 30;
    plan.stepFraction = 0.1;
    plan.startAngle = -1.7;
    plan.exposureSpread = 0.05;
    SweepResult r = runSweep(plan);
    ASSERT_FALSE(r.jpeg.empty());
    std::printf("30 key frames: %dx%d psnr %.2f dB seam step %.2f at row %d; %s\n", r.luma.width,
                r.luma.height, r.psnr, r.maxSeamStep, r.maxSeamStepRow, r.placement.c_str());
    EXPECT_EQ(r.orientation, 0x08);
    EXPECT_FALSE(r.foundVertical);
    EXPECT_EQ(r.rowSense, 1);
    EXPECT_EQ(r.pixelSense, -1);
    EXPECT_GE(r.psnr, 30.0);
    EXPECT_LE(r.maxSeamStep, 2.0);
}

}  // namespace
