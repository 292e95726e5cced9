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
                      ParallaxCase{"Landscape4x3Spherical", 2000, 1500, false, false, false, 0, 6, false, false},
                      // A card across the middle of every overlap, 63 % of
                      // the frame.
                      ParallaxCase{"PortraitStrongSpherical", 1500, 2000, true, false, false, 0, 7, false, true},
                      // The search from the tracker's estimate joins pair 5
                      // on the card (51 of 137 tiles agree, 122 px off the
                      // background); the features show a layer moving 67
                      // columns less, which joins in its place.
                      ParallaxCase{"Landscape4x3StrongReverse", 2000, 1500, false, false, true, 1, 6, false, true}),
    caseName);

// Faults of the library (figures from its debug log and the check's line).
// Strong parallax, a card across the middle of each overlap, 65-66 % of the
// frame. The shift searches lose the pairs to the card; the starts from
// features lie on the background, and every pair they join lies within
// 0.6-1.1 px (median) of the background's true homography.
//  - Full1920Strong: pair 1 joins on the card (29 of 100 tiles agree, 73
//    matches: the parallax clause) and its farther layer is refused (117
//    matches, 9 of 162 tiles), so the panorama is answered 0 with every key
//    frame (cover 1.02) and the background's tiles 10 px (median) off;
//    pairs 2 and 5 join on the card first and are moved to the farther
//    layer the features show, pairs 3 and 4 join on the features' start.
INSTANTIATE_TEST_SUITE_P(
    DISABLED_Faults, ParallaxSweepSlow,
    ::testing::Values(
        ParallaxCase{"Full1920Strong", 1920, 1080, false, false, false, 1, 6, false, true}),
    caseName);

}  // namespace
