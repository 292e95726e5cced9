#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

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
                      ParallaxCase{"Landscape4x3StrongReverse", 2000, 1500, false, false, true, 1, 6, false, true},
                      // Pair 1 joins on the card with 29 of 100 tiles; the
                      // layer behind it shows the background in a strip, 9
                      // of 162 tiles on its homography, and replaces it.
                      ParallaxCase{"Full1920Strong", 1920, 1080, false, false, false, 1, 6, false, true},
                      // Video frames, the phone held upright and sideways.
                      ParallaxCase{"Video720x1280", 720, 1280, false, false, false, 1, 7, false, false},
                      ParallaxCase{"Video720x1280ReverseSphericalZero", 720, 1280, false, false, true, 0, 7, true,
                                   false},
                      ParallaxCase{"Video1280x720", 1280, 720, false, false, false, 1, 6, false, false},
                      ParallaxCase{"Video1280x720ReverseSphericalZero", 1280, 720, false, false, true, 0, 6, true,
                                   false},
                      // The card over half of pair 1's overlap: exactly half
                      // of the tiles agree on it, and the background's layer
                      // replaces it.
                      ParallaxCase{"Video1080x1920Strong", 1080, 1920, false, false, false, 1, 7, false, true},
                      // Pair 1's features hold the card, the background and
                      // stragglers of the card that one bent homography
                      // takes in with the background; the background's own
                      // set is the tighter fit.
                      ParallaxCase{"Video720x1280Strong", 720, 1280, false, false, false, 1, 7, false, true}),
    caseName);

// A cluttered foreground: narrow cards and poles 1.6-5 m away, several per
// key-frame step.
INSTANTIATE_TEST_SUITE_P(
    Clutter, ParallaxSweepSlow,
    ::testing::Values(ParallaxCase{"Full1920Clutter3", 1920, 1080, false, false, false, 1, 6, false, false, 55, 6.0, 5.0,
                                   true, 3},
                      ParallaxCase{"Full1920Clutter4", 1920, 1080, false, false, false, 1, 6, false, false, 55, 6.0, 5.0,
                                   true, 4},
                      ParallaxCase{"PortraitClutter3", 1500, 2000, true, false, false, 1, 7, false, false, 65, 4.0, 6.0,
                                   true, 3},
                      ParallaxCase{"Video1280x720Clutter3", 1280, 720, false, false, false, 1, 6, false, false, 55, 6.0,
                                   5.0, true, 3},
                      ParallaxCase{"Video1280x720ReverseSphericalZeroClutter3", 1280, 720, false, false, true, 0, 6,
                                   true, false, 55, 6.0, 5.0, true, 3}),
    caseName);

// Where near clutter covers nearly half of the frame or more, the
// background's features are too few for the sweep to join whole (these cut
// at one pair or more); it must then be answered as cut, never off the
// background.
class ClutteredSweepSlow : public ::testing::TestWithParam<ParallaxCase> {};

TEST_P(ClutteredSweepSlow, JoinsOnTheBackgroundOrIsCut) { checkParallaxSweep(GetParam(), true); }

INSTANTIATE_TEST_SUITE_P(
    Dense, ClutteredSweepSlow,
    ::testing::Values(ParallaxCase{"Video720x1280Clutter3", 720, 1280, false, false, false, 1, 7, false, false, 55, 6.0,
                                   5.0, true, 3},
                      ParallaxCase{"Video720x1280ReverseSphericalZeroClutter4", 720, 1280, false, false, true, 0, 7,
                                   true, false, 55, 6.0, 5.0, true, 4},
                      ParallaxCase{"Video1080x1920Clutter4", 1080, 1920, false, false, false, 1, 7, false, false, 55,
                                   6.0, 5.0, true, 4},
                      ParallaxCase{"Video1280x720Clutter4", 1280, 720, false, false, false, 1, 6, false, false, 55, 6.0,
                                   5.0, true, 4},
                      ParallaxCase{"Full1920Clutter6", 1920, 1080, false, false, false, 1, 6, false, false, 55, 6.0, 5.0,
                                   true, 6},
                      ParallaxCase{"Video1280x720Clutter6", 1280, 720, false, false, false, 1, 6, false, false, 55, 6.0,
                                   5.0, true, 6}),
    caseName);

// Faults of the library (figures from its debug log and the check's line;
// the pairs' errors are the median distance, over the overlap, from the
// homography that the same sweep without cards joins on).
//  - Video480x864: pair 3 is cut, so the panorama keeps 4 of 7 key frames:
//    every start of it lies 14-360 px from the background's homography (the
//    features' one 14 px, 70 matches, 13 of 217 tiles), so the refusals are
//    right and the reach is short.
//  - Video1280x720Strong: answered 0 with the background 12.9 px (median)
//    off: pairs 1 and 5 join on the card, 125-138 px off, on the coarser
//    level's tiles (57-63 of 72-78 agree, 0-1 of 118-129 on the checked
//    level, as the tiles of a dark noisy pair do, and the checked level's
//    detail is as faint); the features hold only the card.
//    The other pairs join on the background.
INSTANTIATE_TEST_SUITE_P(
    DISABLED_Faults, ParallaxSweepSlow,
    ::testing::Values(ParallaxCase{"Video480x864", 480, 864, false, false, false, 1, 7, false, false},
                      ParallaxCase{"Video1280x720Strong", 1280, 720, false, false, false, 1, 6, false, true}),
    caseName);

// Measurements over draws of a scene: six key-frame sizes (720x1280,
// 1280x720, 1080x1920, 1920x1080, 960x720, 1440x1080), 5 to 8 key frames,
// forward and reverse (spherical, without positions), each its own draw of
// the near objects; run on demand, 48 sweeps a table.
enum class Near { kCards, kClutter, kStrongCard };

std::vector<ParallaxCase> drawnSweeps(Near near) {
    static std::deque<std::string> names;  // the cases keep pointers to them
    const char* kind = near == Near::kCards ? "Cards" : near == Near::kClutter ? "Clutter" : "Strong";
    std::vector<ParallaxCase> cases;
    const int sizes[][2] = {{720, 1280}, {1280, 720}, {1080, 1920}, {1920, 1080}, {960, 720}, {1440, 1080}};
    for (const auto& s : sizes)
        for (int count = 5; count <= 8; ++count)
            for (bool reverse : {false, true}) {
                names.push_back(kind + std::to_string(s[0]) + "x" + std::to_string(s[1]) + "Keys" +
                                std::to_string(count) + (reverse ? "ReverseSphericalZero" : ""));
                ParallaxCase c{names.back().c_str(), s[0], s[1], false, false, reverse, reverse ? 0 : 1,
                               count, reverse, near == Near::kStrongCard};
                if (near == Near::kClutter) c.clutter = 3;
                cases.push_back(c);
            }
    return cases;
}

// Two cards 6 degrees wide per key-frame step: every sweep joins with the
// background within 1.5 px (median), 43 of 48 pass whole. Three (upright
// sizes, reverse) have a twentieth or more of their 20-98 measured tiles
// 11-16 px off (p95) while their pairs lie 0.5-1.6 px (median over the
// overlap) from the same sweep's without cards; two have a seam step of
// 3.04 and 3.39 levels.
INSTANTIATE_TEST_SUITE_P(DISABLED_CardDraws, ClutteredSweepSlow, ::testing::ValuesIn(drawnSweeps(Near::kCards)),
                         caseName);

// Three narrow cards and poles per step: 29 join with the background, 18
// come back cut (14 of them the upright sizes, where the clutter covers
// about half of the frame), one has a twentieth of its tiles off
// (1080x1920 with 7: p95 11.7 px).
INSTANTIATE_TEST_SUITE_P(DISABLED_ClutterDraws, ClutteredSweepSlow,
                         ::testing::ValuesIn(drawnSweeps(Near::kClutter)), caseName);

// A card across the middle of every overlap (18 by 45 degrees, 1.6-5 m
// away: 60-70 % of the frame near). Faults of the library: 10 join on the
// background, 1 comes back cut and 8 more have the background right
// (median) but a twentieth of their tiles or more over 4 px off; 29 are
// answered 0 with the background 2-15 px (median) off, their pairs joined
// on the card (100-200 px from the background) by its features or its
// coarser tiles where the background's features are too few for a set.
// OpenCV's stitcher refuses the three of them tried.
INSTANTIATE_TEST_SUITE_P(DISABLED_StrongCards, ClutteredSweepSlow,
                         ::testing::ValuesIn(drawnSweeps(Near::kStrongCard)), caseName);

}  // namespace
