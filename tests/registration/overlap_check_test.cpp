// The rule that decides whether a registered pair joins, on measurements
// that sound pairs, parallax pairs and wrong pairs give.
#include "registration/overlap_check.h"

#include <gtest/gtest.h>

TEST(OverlapAgrees, TableOfMeasurements) {
    using bexo::JoinStart;
    struct Case {
        const char* what;
        bexo::OverlapAgreement m;
        int32_t matches;
        bool joins;
        JoinStart start = JoinStart::kSearch;
        bool coarse = false;        // smoothed, a level coarser than the frame's own
    };
    const Case cases[] = {
        {"rendered pair, every tile agrees", {332, 165, 165}, 248, true},
        {"half of the textured tiles", {100, 40, 20}, 30, true},
        {"just under half, few matches", {100, 41, 20}, 47, false},
        {"parallax: 41 of 97, many matches", {114, 97, 41}, 106, true},
        {"parallax: a fifth, many matches", {120, 95, 19}, 48, true},
        {"a fifth, 47 matches", {120, 95, 19}, 47, false},
        {"under a fifth, many matches", {120, 96, 19}, 200, false},
        {"a fifth but fewer than 8 tiles", {40, 35, 7}, 200, false},
        {"wrong pair: no tile agrees", {514, 18, 0}, 134, false},
        {"no level matched: half needed", {60, 40, 15}, 0, false},
        {"small frame: a quarter of its tiles", {8, 4, 2}, 30, true},
        {"fewer than 8 tiles: one agreeing tile is a quarter", {7, 2, 1}, 0, true},
        {"half agree, but fewer than 4 tiles", {400, 6, 3}, 200, false},
        {"half agree, 4 tiles", {400, 8, 4}, 0, true},
        {"a fifth, exactly 8 tiles and 48 matches", {100, 40, 8}, 48, true},
        {"nothing textured, nothing agrees", {200, 0, 0}, 200, false},
        // A card across most of the overlap (rendered strong parallax), on
        // the background's true homography within a pixel.
        {"card over the overlap: 37 of 194", {230, 194, 37}, 48, false},
        {"card over the overlap: 37 of 194, from features", {230, 194, 37}, 48, true, JoinStart::kFeatures},
        {"card over the overlap: 19 of 118, from features", {150, 118, 19}, 67, true, JoinStart::kFeatures},
        {"from features, 47 matches", {230, 194, 37}, 47, false, JoinStart::kFeatures},
        {"from features, under a tenth", {180, 141, 13}, 200, false, JoinStart::kFeatures},
        {"from features, a tenth but 15 tiles", {180, 150, 15}, 200, false, JoinStart::kFeatures},
        {"from features, wrong pair: no tile agrees", {514, 18, 0}, 134, false, JoinStart::kFeatures},
        {"from features, nothing textured", {200, 0, 0}, 200, false, JoinStart::kFeatures},
        // The layer behind an accepted join on a near card (rendered strong
        // parallax: the background visible in a strip, 9 of 162 tiles on its
        // true homography; wrong starts of the same pairs agree in 0-3).
        {"farther layer: 9 of 162 behind a card", {200, 162, 9}, 117, true, JoinStart::kFartherLayer},
        {"farther layer: 7 tiles", {200, 162, 7}, 117, false, JoinStart::kFartherLayer},
        {"farther layer: 47 matches", {200, 162, 9}, 47, false, JoinStart::kFartherLayer},
        {"farther layer, a wrong start: 3 of 147", {180, 147, 3}, 60, false, JoinStart::kFartherLayer},
        {"farther layer: a fifth joins as any start", {120, 95, 19}, 48, true, JoinStart::kFartherLayer},
        {"the same 9 of 162 from features", {200, 162, 9}, 117, false, JoinStart::kFeatures},
        // A coarser level: 4 tiles and three fifths of the textured must
        // agree, whatever the matches. Joins of dark rendered and real night
        // pairs measured 15 of 23 and 4 of 5; a wrong join of a real
        // riverbank pair (trunks lined up) 10 of 20 with 104 matches.
        {"coarse: one agreeing tile of 7", {7, 2, 1}, 200, false, JoinStart::kSearch, true},
        {"coarse: 3 of 5 on a frame of 12 tiles", {12, 5, 3}, 200, false, JoinStart::kSearch, true},
        {"coarse: 4 of 6", {26, 6, 4}, 36, true, JoinStart::kSearch, true},
        {"coarse: 4 of 5, night video", {5, 5, 4}, 47, true, JoinStart::kSearch, true},
        {"coarse: 15 of 23, dark rendered pair", {51, 23, 15}, 45, true, JoinStart::kSearch, true},
        {"coarse: half of the tiles, trunks lined up", {20, 20, 10}, 104, false, JoinStart::kFeatures, true},
        {"coarse: no parallax clause", {120, 95, 19}, 48, false, JoinStart::kSearch, true},
        {"coarse: no parallax clause from features", {230, 194, 37}, 200, false, JoinStart::kFeatures, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bexo::overlapAgrees(c.m, c.matches, c.start, c.coarse), c.joins) << c.what;
}
