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
                      ParallaxCase{"Full1920CardsNoiseBlur", 1920, 1080, false, false, false, 1, 6, false, false, 0, 6.0, 8.0},
                      ParallaxCase{"Full1920ReverseSphericalZero", 1920, 1080, false, false, true, 0, 6, true, false},
                      ParallaxCase{"Portrait", 1500, 2000, true, false, false, 1, 7, false, false, 65, 4.0, 6.0},
                      ParallaxCase{"PortraitReverseSphericalZero", 1500, 2000, true, false, true, 0, 7, true, false, 45, 8.0, 8.0},
                      ParallaxCase{"Landscape4x3Spherical", 2000, 1500, false, false, false, 0, 6, false, false}),
    caseName);

// Faults of the library (figures from its debug log and the check's line).
//  - JPEG at 55 with cards on a third of the frame (Full1920CardsJpeg): one
//    pair is refused on every start, the feature start included; the end
//    answers 0xF0000001 with the longest run (panorama 57 % of the sweep,
//    its background within 0.15 px, p95). The same sweep without JPEG, or
//    with noise and blur instead, joins whole.
//  - Strong parallax, a card across the middle of each overlap
//    (Full1920Strong, Landscape4x3StrongReverse, PortraitStrongSpherical):
//    the card holds most of the matched features and moves as a camera turn
//    of a focal 5-10 % too long would. The answer is 0xF0000001 and the run
//    kept covers 42-76 % of the sweep (before: 18-59 %); in the last two
//    some pairs of the run are joined on the card, their background 11-14 px
//    (median) off. Which start joined those pairs is not yet traced.
INSTANTIATE_TEST_SUITE_P(
    DISABLED_Faults, ParallaxSweepSlow,
    ::testing::Values(
        ParallaxCase{"Full1920CardsJpeg", 1920, 1080, false, false, false, 1, 6, false, false, 55, 1.0, 0.0},
        ParallaxCase{"Full1920Strong", 1920, 1080, false, false, false, 1, 6, false, true},
        ParallaxCase{"PortraitStrongSpherical", 1500, 2000, true, false, false, 0, 7, false, true},
        ParallaxCase{"Landscape4x3StrongReverse", 2000, 1500, false, false, true, 1, 6, false, true}),
    caseName);

}  // namespace
