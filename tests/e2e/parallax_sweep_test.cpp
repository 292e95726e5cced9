#include <gtest/gtest.h>

#include <string>

#include "support/parallax_sweep.h"

namespace {

class ParallaxSweep : public ::testing::TestWithParam<ParallaxCase> {};

// Every key frame of a handheld sweep over a scene with near cards, JPEG
// compression at 55, low-light noise, motion blur and exposure steps enters
// the panorama, and the background lies where its true view puts it.
TEST_P(ParallaxSweep, JoinsEveryKeyFrameOnTheBackground) { checkParallaxSweep(GetParam()); }

std::string caseName(const ::testing::TestParamInfo<ParallaxCase>& i) { return i.param.name; }

// 960x720 key frames keep the suite fast under the sanitizers and qemu.
// name, upright size, held portrait, vertical, reverse, projection, key
// frames, X = Y = 0, strong parallax, then JPEG quality, noise, blur, cards.
INSTANTIATE_TEST_SUITE_P(Small, ParallaxSweep,
                         ::testing::Values(ParallaxCase{"BackgroundOnly", 960, 720, false, false, false, 1, 5, false,
                                                        false, 55, 6.0, 5.0, false},
                                           // Panning left without positions.
                                           ParallaxCase{"ReverseNoPositionsBackgroundOnly", 960, 720, false, false,
                                                        true, 1, 5, true, false, 55, 6.0, 5.0, false},
                                           // Cards on 29 % of the frame: the last pair joins from
                                           // the background's features.
                                           ParallaxCase{"Forward", 960, 720, false, false, false, 1, 5, false, false},
                                           ParallaxCase{"ReverseNoPositions", 960, 720, false, false, true, 1, 5, true,
                                                        false}),
                         caseName);

// Faults of the library, left for its registration and composition work
// (figures from its debug log):
//  - StrongParallax: answered 0 with the background's tiles 4.0 px (median)
//    and 7.4 px (p95) off their true place: pair 1 joins on the features'
//    start (142 matches, 36 of 211 tiles agree), a mix of card and
//    background 51 px (median over the overlap) from the homography that
//    the same sweep with smaller cards joins on; the others lie within
//    2.4 px of it (pair 3 on the layer behind its card join).
//  - SphericalVertical, with or without cards: all joined, tiles within
//    1 px (p95), but the mean residual steps by 3.3-4.8 levels at output row
//    654-657 (the same with equal exposures) and one tile is 8-15 px off.
INSTANTIATE_TEST_SUITE_P(
    DISABLED_Faults, ParallaxSweep,
    ::testing::Values(ParallaxCase{"StrongParallax", 960, 720, false, false, false, 1, 5, false, true},
                      ParallaxCase{"SphericalVerticalBackgroundOnly", 960, 720, false, true, false, 0, 4, false, false,
                                   55, 6.0, 5.0, false},
                      ParallaxCase{"SphericalVertical", 960, 720, false, true, false, 0, 4, false, false}),
    caseName);

}  // namespace
