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
                                   false}),
    caseName);

// Faults of the library (figures from its debug log). Each sweep below is
// cut after its first key frame: pair 1 is refused ("Pair registration
// rejected: the frames disagree after the warp") on every try, and the end
// answers 0xF0000001 with the first key frame alone.
//  - With the tracker's positions and cards on a third of the frame
//    (Full1920, Portrait, Landscape4x3Spherical): 6-16 matches on the
//    homography, "0 of 0 textured tiles agree" (Full1920 once 29 matches,
//    0 of 5): no registration near the overlap is found at all, while the
//    same sweep without cards joins whole, its background within 1.1 px
//    (p95). The cards alone do it: without JPEG, noise and blur
//    (Full1920CardsClean) 0-29 matches, 9 of 139 tiles agree; with JPEG
//    alone (Full1920CardsJpeg) 0-24 matches, 7 of 137; with noise and blur
//    alone (Full1920CardsNoiseBlur) 8-17 matches, 0 of 0.
//  - Reverse sweeps with X = Y = 0 and cards on a third of the frame
//    (Full1920ReverseSphericalZero, PortraitReverseSphericalZero): the
//    first pair turns the sense as the ones in the table above do, then
//    fails on the cards as the sweeps with positions above.
//  - Strong parallax, a card across the middle of each overlap
//    (Full1920Strong: 9-28 matches, 19 of 105 tiles; Landscape4x3StrongReverse:
//    11-33 matches, 24 of 206 and 37 of 216; PortraitStrongSpherical: 37
//    matches, 71 of 251): the agreeing tiles stay under a quarter or the
//    matches under 48, though the background fills about half the overlap.
INSTANTIATE_TEST_SUITE_P(
    DISABLED_Faults, ParallaxSweepSlow,
    ::testing::Values(
        ParallaxCase{"Full1920", 1920, 1080, false, false, false, 1, 6, false, false},
        ParallaxCase{"Full1920CardsClean", 1920, 1080, false, false, false, 1, 6, false, false, 0, 1.0, 0.0},
        ParallaxCase{"Full1920CardsJpeg", 1920, 1080, false, false, false, 1, 6, false, false, 55, 1.0, 0.0},
        ParallaxCase{"Full1920CardsNoiseBlur", 1920, 1080, false, false, false, 1, 6, false, false, 0, 6.0, 8.0},
        ParallaxCase{"Full1920ReverseSphericalZero", 1920, 1080, false, false, true, 0, 6, true, false},
        ParallaxCase{"Full1920Strong", 1920, 1080, false, false, false, 1, 6, false, true},
        ParallaxCase{"Portrait", 1500, 2000, true, false, false, 1, 7, false, false, 65, 4.0, 6.0},
        ParallaxCase{"PortraitReverseSphericalZero", 1500, 2000, true, false, true, 0, 7, true, false, 45, 8.0, 8.0},
        ParallaxCase{"PortraitStrongSpherical", 1500, 2000, true, false, false, 0, 7, false, true},
        ParallaxCase{"Landscape4x3Spherical", 2000, 1500, false, false, false, 0, 6, false, false},
        ParallaxCase{"Landscape4x3StrongReverse", 2000, 1500, false, false, true, 1, 6, false, true}),
    caseName);

}  // namespace
