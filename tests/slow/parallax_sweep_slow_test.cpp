#include <gtest/gtest.h>

#include <string>

#include "support/parallax_sweep.h"

namespace {

class ParallaxSweepSlow : public ::testing::TestWithParam<ParallaxCase> {};

// The key frames of phones (1920x1080, 2000x1500 and 1500x2000 held
// portrait) at the tracker's spacing over a scene with near cards, with
// JPEG at 45-65, noise, motion blur and exposure steps.
TEST_P(ParallaxSweepSlow, JoinsEveryKeyFrameOnTheBackground) { checkParallaxSweep(GetParam()); }

std::string caseName(const ::testing::TestParamInfo<ParallaxCase>& i) { return i.param.name; }

// name, upright size, held portrait, vertical, reverse, projection, key
// frames, X = Y = 0, strong parallax, then JPEG quality, noise, blur, cards.
INSTANTIATE_TEST_SUITE_P(
    Table, ParallaxSweepSlow,
    ::testing::Values(ParallaxCase{"Full1920BackgroundOnly", 1920, 1080, false, false, false, 1, 6, false, false, 55,
                                   6.0, 8.0, false},
                      ParallaxCase{"Vertical4x3", 2000, 1500, false, true, false, 1, 5, false, false},
                      ParallaxCase{"Full1920ZeroClean", 1920, 1080, false, false, false, 1, 6, true, false, 0, 1.0, 0.0,
                                   false},
                      ParallaxCase{"Full1920ZeroEffects", 1920, 1080, false, false, false, 1, 6, true, false, 55, 6.0,
                                   8.0, false},
                      // Reverse sweeps without positions: the first pair
                      // turns the panorama's sense.
                      ParallaxCase{"Full1920ZeroBackgroundOnly", 1920, 1080, false, false, true, 0, 6, true, false, 55,
                                   6.0, 8.0, false},
                      ParallaxCase{"Full1920ReverseZeroClean", 1920, 1080, false, false, true, 1, 6, true, false, 0, 1.0,
                                   0.0, false},
                      ParallaxCase{"Landscape4x3ReverseZero", 2000, 1500, false, false, true, 1, 6, true, false, 45, 8.0,
                                   8.0},
                      ParallaxCase{"Vertical4x3ReverseSphericalZero", 2000, 1500, false, true, true, 0, 5, true,
                                   false},
                      // Cards on a quarter to a third of the frame, with
                      // positions and without: the pairs that the shift
                      // searches lose join from the background's features.
                      ParallaxCase{"Full1920", 1920, 1080, false, false, false, 1, 6, false, false},
                      ParallaxCase{"Full1920CardsClean", 1920, 1080, false, false, false, 1, 6, false, false, 0, 1.0, 0.0},
                      ParallaxCase{"Full1920CardsJpeg", 1920, 1080, false, false, false, 1, 6, false, false, 55, 1.0, 0.0},
                      ParallaxCase{"Full1920CardsNoiseBlur", 1920, 1080, false, false, false, 1, 6, false, false, 0, 6.0, 8.0},
                      ParallaxCase{"Full1920ReverseSphericalZero", 1920, 1080, false, false, true, 0, 6, true, false},
                      ParallaxCase{"Portrait", 1500, 2000, true, false, false, 1, 7, false, false, 65, 4.0, 6.0},
                      ParallaxCase{"PortraitReverseSphericalZero", 1500, 2000, true, false, true, 0, 7, true, false, 45, 8.0, 8.0},
                      ParallaxCase{"Landscape4x3Spherical", 2000, 1500, false, false, false, 0, 6, false, false}),
    caseName);

// Faults of the library (figures from its debug log and the check's line).
// Strong parallax, a card across the middle of each overlap, 63-66 % of the
// frame: the answer is 0xF0000001 with the longest run (before: the first
// key frame alone, or a run of 2-3). The shift searches lose every pair to
// the card; the start from features lies on the background, and the pairs
// it joins lie within 0.6-1.1 px (median) of the background's true
// homography, but the background's tiles are too few of the overlap's
// textured ones for the acceptance: "48 matches on the homography, 37 of
// 194 textured tiles agree", 42 of 265, 23 of 160, 19 of 118, 7 of 141.
//  - Full1920Strong: only pair 2 joins; the run is 2 key frames.
//  - PortraitStrongSpherical: pair 2 is refused; the run is key frames 2-6.
//  - Landscape4x3StrongReverse: pairs 1, 3 and 4 join on the background,
//    pair 2 is refused, and pair 5 joins on the card in the first search
//    (122 px off the background's homography): the run kept holds that
//    wrong pair, its background 12 px (median) off.
INSTANTIATE_TEST_SUITE_P(
    DISABLED_Faults, ParallaxSweepSlow,
    ::testing::Values(
        ParallaxCase{"Full1920Strong", 1920, 1080, false, false, false, 1, 6, false, true},
        ParallaxCase{"PortraitStrongSpherical", 1500, 2000, true, false, false, 0, 7, false, true},
        ParallaxCase{"Landscape4x3StrongReverse", 2000, 1500, false, false, true, 1, 6, false, true}),
    caseName);

}  // namespace
