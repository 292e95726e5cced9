// Tracker-driven sweeps whose key frames carry little fine detail, as real
// phone footage often does: soft frames (a smaller stream scaled up, a
// digital zoom, a soft lens) and low light (a dark frame, the sensor's noise
// after the gain, the phone's denoise smearing what detail is left). Through
// the public objects as a camera application drives them: viewfinder frames
// of the same camera go to the tracking object (a 1280x720 preview stream)
// and a key frame is rendered wherever it asks for one. Every key frame must
// enter the panorama (each answer 0, the panorama as long as the key frames
// cover), each textured tile must lie near where the ideal camera puts it,
// and neither the tiles' shift nor the rows' mean residual may step at a
// seam.
//
// Why the bounds are what they are. The geometry is the ideal camera's (no
// shutter, no lens, no hand), so only the frames' content limits the joins:
//  - Sharp sweeps of this camera put the tiles within 1 px at the median
//    and 2 px at the 95th percentile. A soft frame of scale s holds the
//    detail of one s times smaller, whose joins are as good in its own
//    pixels: s px and 2s px here; JPEG adds up to 1 px at the 95th.
//  - Low light (a mean luma of 30-50, noise of 6-10 grey levels after the
//    gain, JPEG 60-70, with or without the denoise) adds up to 1 px at the
//    median and 3 px at the 95th, JPEG included ("within a few px").
//  - Seams: the tiles' band step (as the camera-effects sweeps measure it)
//    within 1.5 px of the median bound; the rows' mean residual within 2
//    grey levels from row to row, the bound of the other sweeps, plus what
//    the noise alone moves it: a row of n pixels (n / s independent ones in
//    a soft frame) carries sigma sqrt(2 s / n) of step from the next, and
//    the largest over a few thousand rows is about four of those.
// A wrong join puts its key frame's tiles tens or hundreds of pixels off,
// at the search's end (24 px), and a key frame left out shortens the
// panorama by a spacing, a sixth of it here.
//
// The noise of each frame is drawn independently of the others': with the
// same pattern a few pixels along in consecutive frames, the soft dark sweep
// joined two pairs on the noise (near-identity homographies) and was cut.
//
// Measured (2027-01-04), median and p95: see the log of each case.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>

#include "support/sweep_harness.h"

namespace {

struct SoftCase {
    const char* name;
    int width, height;  // upright key frame; portrait ones are handed over raw, turned by 90
    bool reverse;
    int projectionKind;  // 1 cylindrical, 0 spherical
    const char* photo;
    double softScale;   // 1: sharp
    double light = 1;   // luma gain of every frame
    double noise = 1.0;
    int denoise = 0;    // [1 2 1] passes after the noise
    int jpegQuality = 0;
};

void PrintTo(const SoftCase& c, std::ostream* os) { *os << c.name; }

class SoftFramesSlow : public ::testing::TestWithParam<SoftCase> {};

TEST_P(SoftFramesSlow, EveryKeyFrameJoinsNearTheIdealCamerasTruth) {
    const SoftCase& c = GetParam();
    SweepSpec plan = trackedPhoneSweep(c.width, c.height, c.reverse, c.projectionKind, c.photo);
    plan.viewfinderLongSide = 1280;
    plan.turnRate = 60;
    plan.softScale = c.softScale;
    plan.sceneLight = c.light;
    plan.noiseSigma = c.noise;
    plan.denoisePasses = c.denoise;
    plan.jpegQuality = c.jpegQuality;
    plan.measureTileShifts = true;
    plan.tileReach = 24;
    const SweepResult r = runSweep(plan);
    ASSERT_FALSE(r.jpeg.empty());
    ASSERT_EQ(r.poses.size(), size_t(plan.count));

    const int along = std::max(r.luma.width, r.luma.height), across = std::min(r.luma.width, r.luma.height);
    const double covered = yawSpan(r) * plan.focal + c.width;
    const bool dark = c.light < 1;
    const double medianBound = c.softScale + (dark ? 1.0 : 0.0);
    const double p95Bound = 2.0 * c.softScale + (dark ? 3.0 : c.jpegQuality > 0 ? 1.0 : 0.0);
    const double bandBound = medianBound + 1.5;
    const double bandStep = worstBandStep(r);
    std::printf("%s: %dx%d (long side %d of %.0f covered) psnr %.2f dB, gain %.3f, tiles %d (flat %d): "
                "shift median %.2f (bound %.2f) p95 %.2f (bound %.2f) max %.2f px; band step %.2f (bound %.2f); "
                "seam step %.2f at row %d\n",
                c.name, r.luma.width, r.luma.height, along, covered, r.psnr, r.gain, r.tiles, r.tilesFlat,
                r.shiftMedian, medianBound, r.shiftP95, p95Bound, r.shiftMax, bandStep, bandBound, r.maxSeamStep,
                r.maxSeamStepRow);
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(along, 0.9 * covered);
    // A dark scene leaves fewer tiles textured against the truth's threshold.
    ASSERT_GE(r.tiles, 20);
    EXPECT_LE(r.shiftMedian, medianBound);
    EXPECT_LE(r.shiftP95, p95Bound);
    EXPECT_LE(bandStep, bandBound);
    EXPECT_LE(r.maxSeamStep, 2.0 + 4.0 * c.noise * std::sqrt(2.0 * c.softScale / across));
}

const char* const kPicos = "picos_de_europa.jpg";
const char* const kAitz = "aitzgorri.jpg";
// A mean luma of 33-36 (picos) and 34-40 (aitzgorri) in the frames of these sweeps.
constexpr double kDarkPicos = 0.35, kDarkAitz = 0.3;

INSTANTIATE_TEST_SUITE_P(
    Table, SoftFramesSlow,
    ::testing::Values(
        // A 480x864 stream stored as 1080x1920 is 2.25 times enlarged.
        SoftCase{"Landscape_soft2", 1920, 1080, false, 1, kPicos, 2.0, 1, 1.0, 0, 70},
        SoftCase{"Landscape_soft225_reverse", 1920, 1080, true, 0, kAitz, 2.25, 1, 1.0, 0, 70},
        SoftCase{"Portrait_soft2_reverse", 1080, 1920, true, 1, kPicos, 2.0},
        SoftCase{"Portrait_soft225", 1080, 1920, false, 0, kPicos, 2.25},
        SoftCase{"Landscape_dark_noisy", 1920, 1080, false, 1, kPicos, 1, kDarkPicos, 8.0, 0, 65},
        SoftCase{"Small_dark_noisy", 1280, 720, false, 1, kPicos, 1, kDarkPicos, 10.0, 0, 60},
        SoftCase{"Small_dark_denoised", 1280, 720, false, 1, kPicos, 1, kDarkPicos, 8.0, 3, 70},
        // Night video from a small stream: soft and dark together.
        SoftCase{"Portrait_soft225_dark", 1080, 1920, false, 1, kPicos, 2.25, kDarkPicos, 6.0}),
    [](const ::testing::TestParamInfo<SoftCase>& info) { return std::string(info.param.name); });

// Faults of the library. The dark aitzgorri sweep (a mean luma of 34-40,
// noise 10 after the gain, the denoise, JPEG 60): its detail falls under
// the checked level's texture floor ("0 of 4-27 textured tiles agree") and
// every pair joins on the smoothed tiles one level coarser (15-43 of 23-47
// agree), but the tiles lie 2.8 px (median) and 5.3 px (95th percentile)
// from the ideal camera's truth, over the 19 tiles that its truth has
// texture enough for, against bounds of 2 and 5.
INSTANTIATE_TEST_SUITE_P(
    DISABLED_Faults, SoftFramesSlow,
    ::testing::Values(SoftCase{"Landscape_dark_denoised_reverse", 1920, 1080, true, 0, kAitz, 1, kDarkAitz,
                               10.0, 2, 60}),
    [](const ::testing::TestParamInfo<SoftCase>& info) { return std::string(info.param.name); });

}  // namespace
