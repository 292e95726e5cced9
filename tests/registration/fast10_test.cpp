/*
 * Holds the fast forms of the FAST-10 detector, score and row functions to the slow reference, on
 * generated planes and on rings set by hand. Whole-window tests go through kForms and the detect
 * helper, which returns corners in the same window coordinates and order as refDetect, so the two
 * lists compare directly. Tests that work on a pixel pointer first fill sixteen circle offsets
 * from the stride of the image they read, and those offsets are good only for that stride. Output
 * buffers start with a marker value, so a write past the promised end shows up as a changed
 * marker.
 */
#include "registration/fast10.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <utility>
#include <vector>

#include "fast10_reference.h"
#include "level_image.h"
#include "platform/android_log.h"
#include "support/fault_injection.h"
#include "support/log_capture.h"

namespace {

// Corners of the window at (r0, c0) in raster order, as (column, row) in the window.
std::vector<std::pair<uint32_t, uint32_t>> refDetect(const LevelImage& img, int r0, int c0, int w,
                                                     int h, int t, int border) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    // The bounds are signed, so a window smaller than twice the border gives an empty loop instead
    // of wrapping: w = 2 with border 3 runs x from 3 while x < -1.
    for (int y = border; y < h - border; ++y)
        for (int x = border; x < w - border; ++x)
            if (refCorner(img, r0 + y, c0 + x, t)) out.emplace_back(x, y);
    return out;
}

using DetectFn = void (*)(const uint8_t*, uint32_t, uint32_t, uint32_t, int32_t, int32_t,
                          uint32_t*, uint32_t, uint32_t*);
using ScoreFn = uint32_t (*)(const uint8_t*, const int32_t*, int32_t);

struct Form {
    const char* name;
    DetectFn detect;
    ScoreFn score;
};
// The order matters: some tests name the entries by index, with kForms[0] as the portable form and
// kForms[1] as the tarsa one.
const Form kForms[] = {{"portable", bexo::cornerFast10u8, bexo::cornerScoreFast10u8},
                       {"tarsa", bexo::cornerFast10u8Tarsa, bexo::cornerScoreFast10u8Tarsa}};

// Runs one detector on a window of the plane and returns its corners as refDetect does. The origin
// is applied through the pointer alone and the stride stays that of the whole plane, so the
// coordinates that come back count from the window's corner.
std::vector<std::pair<uint32_t, uint32_t>> detect(const Form& f, const LevelImage& img, int r0,
                                                  int c0, int w, int h, int t, int border,
                                                  uint32_t maxCount) {
    // There is room for one pair beyond maxCount, so the marker after the last corner exists even
    // when the cap is reached: maxCount 200 gives 402 words, and 200 corners leave pairs[400] to
    // check. With maxCount 0 it is pairs[0].
    std::vector<uint32_t> pairs(2 * static_cast<size_t>(maxCount) + 2, 0xDEADBEEF);
    // Starts at a value no test expects, so a detector that returns without setting the count is
    // noticed.
    uint32_t count = 12345;
    f.detect(img.data() + r0 * img.stride + c0, static_cast<uint32_t>(w),
             static_cast<uint32_t>(h), static_cast<uint32_t>(img.stride), t, border,
             pairs.data(), maxCount, &count);
    EXPECT_LE(count, maxCount);
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (uint32_t i = 0; i < count && i <= maxCount; ++i) out.emplace_back(pairs[2 * i], pairs[2 * i + 1]);
    EXPECT_EQ(pairs[2 * static_cast<size_t>(count)], 0xDEADBEEFu) << "wrote past the count";
    return out;
}

struct Scene {
    const char* name;
    // A plain function pointer is enough because the lambdas in the tables capture nothing.
    void (*fill)(LevelImage&);
};
// The score row test takes the first two entries by index, so new scenes belong at the end.
const Scene kScenes[] = {
    {"noise", [](LevelImage& i) { fillNoise(i, 7); }},
    {"blocks", [](LevelImage& i) { fillBlocks(i, 11, 5, 2); }},
    {"bigBlocks", [](LevelImage& i) { fillBlocks(i, 13, 9, 0); }},
    {"smooth", [](LevelImage& i) { fillSmooth(i, 17, 1); }},
};

TEST(Fast10Detect, MatchesBruteForceOnRandomImages) {
    for (const Scene& scene : kScenes) {
        LevelImage img(97, 61);
        scene.fill(img);
        for (int t : {0, 3, 20, 60}) {
            // The window covers rows 2 to 56 and columns 5 to 87 of a 97 x 61 plane, so it starts
            // off the plane's origin and its rows are shorter than the stride. The cap of 100000
            // is above its 4565 pixels and cannot cut the list.
            const auto expected = refDetect(img, 2, 5, 83, 55, t, 3);
            for (const Form& f : kForms) {
                SCOPED_TRACE(std::string(scene.name) + " " + f.name + " t=" + std::to_string(t));
                EXPECT_EQ(detect(f, img, 2, 5, 83, 55, t, 3, 100000), expected);
            }
        }
    }
}

TEST(Fast10Detect, BlocksGiveCornersAndBothFormsAgreeEverywhere) {
    // A larger plane at the extractors' threshold: many corners, every
    // window offset and width remainder modulo the 16 lanes.
    LevelImage img(260, 90);
    fillBlocks(img, 23, 6, 3);
    const auto expected = refDetect(img, 0, 0, 260, 90, 3, 3);
    // Guards the comparison below: two empty lists would also be equal.
    ASSERT_GT(expected.size(), 200u);
    for (const Form& f : kForms) EXPECT_EQ(detect(f, img, 0, 0, 260, 90, 3, 3, 100000), expected) << f.name;
    // Widths 7, 10, ... 58 are 18 values. As 3 and 16 share no factor, the first 16 of them
    // already hit each remainder modulo 16 once.
    for (int w = 7; w < 60; w += 3)
        for (int c0 : {0, 1, 9}) {
            // The portable form serves as the reference here; the line above has just compared it
            // with refDetect over the whole plane.
            const auto p = detect(kForms[0], img, 4, c0, w, 30, 3, 3, 100000);
            EXPECT_EQ(detect(kForms[1], img, 4, c0, w, 30, 3, 3, 100000), p) << w << " " << c0;
        }
}

TEST(Fast10Detect, StopsAtMaxCountInRasterOrder) {
    LevelImage img(120, 80);
    fillNoise(img, 31);
    const auto all = refDetect(img, 0, 0, 120, 80, 3, 3);
    // Also needed for the copy below, which reads 200 entries from the list.
    ASSERT_GT(all.size(), 200u);
    const std::vector<std::pair<uint32_t, uint32_t>> first200(all.begin(), all.begin() + 200);
    for (const Form& f : kForms) {
        EXPECT_EQ(detect(f, img, 0, 0, 120, 80, 3, 3, 200), first200) << f.name;
        EXPECT_EQ(detect(f, img, 0, 0, 120, 80, 3, 3, 1).size(), 1u) << f.name;
        EXPECT_TRUE(detect(f, img, 0, 0, 120, 80, 3, 3, 0).empty()) << f.name;
    }
}

TEST(Fast10Detect, SmallOrFlatWindowsGiveNoCorner) {
    LevelImage noisy(40, 40);
    fillNoise(noisy, 3);
    LevelImage flat(40, 40, 90);
    for (auto& v : flat.buffer) v = 90;
    struct Case {
        int w, h, border;
    };
    // Sizes at or under twice the border, including ones where an unsigned
    // size minus the border would wrap.
    const Case cases[] = {{6, 40, 3}, {40, 6, 3}, {2, 40, 3}, {40, 1, 3}, {0, 0, 3}, {7, 7, 4}};
    // For {7, 7, 4} the loop would run from 4 while below 3, so the window is empty although it is
    // as wide as the circle. The noisy plane at threshold 0 makes a wrongly visited pixel likely
    // to be reported.
    for (const Form& f : kForms) {
        for (const Case& c : cases)
            EXPECT_TRUE(detect(f, noisy, 8, 8, c.w, c.h, 0, c.border, 1000).empty())
                << f.name << " " << c.w << "x" << c.h;
        // The comparison is strict, so equal pixels fail even at t = 0: 90 > 90 and 90 < 90 are
        // both false.
        for (int t : {0, 3, 100, 255})
            EXPECT_TRUE(detect(f, flat, 0, 0, 40, 40, t, 3, 1000).empty()) << f.name << " t=" << t;
    }
    // A 7 x 7 window tests its single centre pixel.
    for (int r = 3; r < 30; ++r) {
        // With border 3 the only pixel tested is (3, 3) of the window, which is (r + 3, 3) in the
        // plane.
        const bool expected = refCorner(noisy, r + 3, 3, 0);
        EXPECT_EQ(detect(kForms[1], noisy, r, 0, 7, 7, 0, 3, 10).size(), expected ? 1u : 0u);
    }
}

TEST(Fast10Detect, ZeroStrideMeansTightRows) {
    // A packed 20 x 12 window: stride 0 takes the width as the stride.
    LevelImage img(20, 12);
    fillBlocks(img, 5, 3, 0);
    // Copied pixel by pixel so that the rows touch whatever stride the image itself has. The
    // detect helper can't be used below because it passes the image's own stride.
    std::vector<uint8_t> packed(20 * 12);
    for (int r = 0; r < 12; ++r)
        for (int c = 0; c < 20; ++c) packed[r * 20 + c] = img.at(r, c);
    const auto expected = refDetect(img, 0, 0, 20, 12, 3, 3);
    ASSERT_FALSE(expected.empty());
    for (const Form& f : kForms) {
        std::vector<uint32_t> pairs(2000);
        uint32_t count = 0;
        f.detect(packed.data(), 20, 12, 0, 3, 3, pairs.data(), 1000, &count);
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (uint32_t i = 0; i < count; ++i) got.emplace_back(pairs[2 * i], pairs[2 * i + 1]);
        EXPECT_EQ(got, expected) << f.name;
    }
}

TEST(Fast10Detect, TarsaScratchFailureLogsAndFindsNothing) {
    LevelImage img(64, 32);
    fillNoise(img, 1);
    LogCapture log;
    uint32_t pairs[64];
    // Nonzero beforehand, so the zero expected below must have been written by the failing call.
    uint32_t count = 99;
    {
        // The fault lasts for this one call only; the capture has to exist before it to receive
        // the message.
        ScopedFault fault(bexo::hookAlloc, 1);
        bexo::cornerFast10u8Tarsa(img.data(), 64, 32, img.stride, 3, 3, pairs, 32, &count);
    }
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(log.has(ANDROID_LOG_DEBUG, "Panorama",
                        "Error - can not allocate scratch buffer for _kamoCornerFast10u8"))
        << log.dump();
}

// A 9 x 9 patch around a centre with the circle positions set by hand.
struct RingPatch {
    // Nine pixels a side leave one spare pixel around the circle of radius 3 when the centre sits
    // at (4, 4).
    LevelImage img{9, 9};
    RingPatch(int centre, int background) {
        for (auto& v : img.buffer) v = static_cast<uint8_t>(background);
        img.at(4, 4) = static_cast<uint8_t>(centre);
    }
    // Position 4 is {0, 3} in kRing, so it lands at row 4, column 7.
    void set(int pos, int v) { img.at(4 + kRing[pos][0], 4 + kRing[pos][1]) = static_cast<uint8_t>(v); }
    const uint8_t* centre() const { return img.data() + 4 * img.stride + 4; }
};

// Each ring starts with the background equal to the centre, so only the listed positions can
// count. The expected score is the gap between the centre and the arc's closest value, less one,
// because the test is strict: 180 > 100 + 79 holds and 180 > 100 + 80 does not, which gives 79.
// Near the ends of the range, 255 against 250 gives 4 and 0 against 2 gives 1.
TEST(Fast10SegmentTest, HandBuiltRings) {
    struct Case {
        const char* name;
        int centre, background;
        std::vector<int> positions;
        int value, threshold;
        bool corner;
        int score;  // -1: not checked
    };
    const std::vector<Case> cases = {
        {"ten brighter by 4", 100, 100, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 104, 3, true, 3},
        {"ten at centre+t is not brighter", 100, 100, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 103, 3, false, -1},
        {"nine brighter", 100, 100, {0, 1, 2, 3, 4, 5, 6, 7, 8}, 200, 3, false, -1},
        {"wrapping arc", 100, 100, {12, 13, 14, 15, 0, 1, 2, 3, 4, 5}, 104, 3, true, 3},
        {"brighter arc minimum 180", 100, 100, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 180, 3, true, 79},
        {"darker arc maximum 20", 100, 100, {6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 20, 3, true, 79},
        {"darker by 4", 100, 100, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 96, 3, true, 3},
        {"bright over 255 cap", 250, 250, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 255, 3, true, 4},
        {"dark centre near 0", 2, 2, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 0, true, 1},
    };
    int32_t offsets[16];
    for (const Case& c : cases) {
        RingPatch p(c.centre, c.background);
        for (int pos : c.positions) p.set(pos, c.value);
        kamoFast10CircleOffsets(offsets, p.img.stride);
        EXPECT_EQ(kamoFast10SegmentTest(p.centre(), offsets, c.threshold), c.corner ? 1 : 0) << c.name;
        if (c.score >= 0) {
            // Scored from threshold 0, not from the case's own, so a function that merely hands
            // back the threshold it was given cannot match the expected 3, 79, 4 or 1.
            EXPECT_EQ(bexo::cornerScoreFast10u8(p.centre(), offsets, 0), static_cast<uint32_t>(c.score)) << c.name;
            EXPECT_EQ(bexo::cornerScoreFast10u8Tarsa(p.centre(), offsets, 0), static_cast<uint32_t>(c.score))
                << c.name;
        }
    }
    // The minimum of the arc counts, not its other members.
    RingPatch mixed(100, 100);
    // Position 4 is the weakest of the ten, so the score is 180 - 100 - 1 = 79 although the others
    // would allow 139.
    for (int pos = 0; pos < 10; ++pos) mixed.set(pos, pos == 4 ? 180 : 240);
    kamoFast10CircleOffsets(offsets, mixed.img.stride);
    EXPECT_EQ(bexo::cornerScoreFast10u8Tarsa(mixed.centre(), offsets, 3), 79u);
    EXPECT_EQ(bexo::cornerScoreFast10u8(mixed.centre(), offsets, 3), 79u);
}

TEST(Fast10Score, EqualsLargestPassingThresholdForEveryCorner) {
    int checked = 0;
    for (const Scene& scene : kScenes) {
        LevelImage img(70, 50);
        scene.fill(img);
        int32_t offsets[16];
        kamoFast10CircleOffsets(offsets, img.stride);
        // Keeps three pixels clear on each side of the 70 x 50 plane, as the circle reaches that
        // far from the centre.
        for (int r = 3; r < 47; ++r)
            for (int c = 3; c < 67; ++c) {
                const int s = refScore(img, r, c);
                const uint8_t* p = &img.at(r, c);
                // A pixel that passes at some threshold passes at every lower one, so passing at 3
                // is the same as having a largest threshold of at least 3.
                EXPECT_EQ(kamoFast10SegmentTest(p, offsets, 3), s >= 3 ? 1 : 0);
                // The portable score is meaningful only for a pixel that passes at the threshold
                // handed in; see NonCornerHasNoWrappedScore.
                if (s < 3) continue;
                ++checked;
                EXPECT_EQ(bexo::cornerScoreFast10u8(p, offsets, 3), static_cast<uint32_t>(s))
                    << scene.name << " " << r << "," << c;
                EXPECT_EQ(bexo::cornerScoreFast10u8Tarsa(p, offsets, 3), static_cast<uint32_t>(s))
                    << scene.name << " " << r << "," << c;
            }
    }
    EXPECT_GT(checked, 500);
}

TEST(Fast10Score, NonCornerHasNoWrappedScore) {
    // A flat patch passes at no threshold; the score must not wrap to a huge value.
    RingPatch flat(100, 100);
    int32_t offsets[16];
    kamoFast10CircleOffsets(offsets, flat.img.stride);
    // The two forms differ for a pixel that is no corner: tarsa answers 0, while the portable one
    // returns the threshold it was given. A caller can't tell a non-corner from the portable score
    // alone.
    EXPECT_EQ(bexo::cornerScoreFast10u8Tarsa(flat.centre(), offsets, 3), 0u);
    EXPECT_EQ(bexo::cornerScoreFast10u8(flat.centre(), offsets, 3), 3u);
}

// A reject flag is a one-way promise: a set flag means the pixel is no corner, while a clear one
// says nothing, so only set flags are checked against refCorner. The vector form and its lane
// emulation must still agree byte for byte, at negative thresholds too.
TEST(Fast10Lanes, RejectFlagsAreSoundAndMatchTheirEmulation) {
    for (const Scene& scene : kScenes) {
        LevelImage img(100, 20);
        scene.fill(img);
        int32_t offsets[16];
        kamoFast10CircleOffsets(offsets, img.stride);
        for (int t : {-5, 0, 3, 40, 255, 300}) {
            for (uint32_t n : {1u, 15u, 16u, 17u, 33u, 94u}) {
                // Both buffers carry 16 marker bytes past n, so comparing them whole also compares
                // what lies beyond the row. The longest row, 94 pixels from column 3, ends at
                // column 96 and its circles reach column 99, the last one.
                std::vector<uint8_t> vec(n + 16, 0x55), lanes(n + 16, 0x55);
                bexo::fast10RejectRow(&img.at(5, 3), offsets, t, n, vec.data());
                bexo::fast10RejectRowLanes(&img.at(5, 3), offsets, t, n, lanes.data());
                EXPECT_EQ(vec, lanes) << scene.name << " t=" << t << " n=" << n;
                for (uint32_t x = 0; x < n && t >= 0; ++x) {
                    if (vec[x]) {
                        EXPECT_FALSE(refCorner(img, 5, 3 + static_cast<int>(x), t));
                    }
                }
                EXPECT_EQ(vec[n], 0x55) << "wrote past n";
            }
        }
        for (int r = 3; r < 17; ++r)
            for (int c = 3; c < 97; ++c)
                EXPECT_EQ(bexo::cornerScoreFast10u8Tarsa(&img.at(r, c), offsets, 3),
                          bexo::cornerScoreFast10u8Lanes(&img.at(r, c), offsets));
    }
}

// Pixels near black and white, where the bounds centre +- t saturate.
void fillExtremes(LevelImage& img, uint32_t seed) {
    // With centre 253 and t = 3 the upper bound is 256, which no byte exceeds; with centre 2 the
    // lower bound is -1. A bound wrapped to eight bits would instead flag pixels wrongly.
    static const uint8_t kLevels[] = {0, 1, 2, 3, 4, 127, 128, 251, 252, 253, 254, 255};
    std::mt19937 rng(seed);
    for (auto& v : img.buffer) v = kLevels[rng() % sizeof kLevels];
}

// Unlike the reject flags these are exact: 0xFF for a corner and 0 for anything else. The
// thresholds run past both ends of the byte range. At t = -1 equal pixels count as brighter, so
// the black plane is all corners (0 > -1), while at t = 0 it has none, and from 255 up no pixel
// can pass.
TEST(Fast10Lanes, CornerFlagsAreTheSegmentTest) {
    struct Case {
        const char* name;
        void (*fill)(LevelImage&);
    };
    const Case cases[] = {{"noise", [](LevelImage& i) { fillNoise(i, 7); }},
                          {"blocks", [](LevelImage& i) { fillBlocks(i, 11, 5, 2); }},
                          {"extremes", [](LevelImage& i) { fillExtremes(i, 29); }},
                          {"black", [](LevelImage& i) { std::fill(i.buffer.begin(), i.buffer.end(), 0); }}};
    for (const Case& cs : cases) {
        LevelImage img(100, 20);
        cs.fill(img);
        int32_t offsets[16];
        kamoFast10CircleOffsets(offsets, img.stride);
        for (int t : {-300, -5, -1, 0, 1, 2, 3, 40, 252, 253, 254, 255, 256, 300}) {
            for (uint32_t n : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 41u, 94u}) {
                std::vector<uint8_t> vec(n + 16, 0x55), lanes(n + 16, 0x55);
                bexo::fast10CornerRow(&img.at(5, 3), offsets, t, n, vec.data());
                bexo::fast10CornerRowLanes(&img.at(5, 3), offsets, t, n, lanes.data());
                for (uint32_t x = 0; x < n; ++x)
                    ASSERT_EQ(vec[x], refCorner(img, 5, 3 + static_cast<int>(x), t) ? 0xFF : 0)
                        << cs.name << " t=" << t << " n=" << n << " x=" << x;
                EXPECT_EQ(vec, lanes) << cs.name << " t=" << t << " n=" << n;
                EXPECT_EQ(vec[n], 0x55) << "wrote past n";
            }
        }
        for (int r = 3; r < 17; ++r)
            for (int c = 3; c < 97; ++c) {
                const int s = refScore(img, r, c);
                // The threshold of 3 must not affect the tarsa result: a pixel whose largest
                // passing threshold is 1 has to score 1, and one that passes nowhere 0, where
                // refScore says -1.
                EXPECT_EQ(bexo::cornerScoreFast10u8Tarsa(&img.at(r, c), offsets, 3),
                          static_cast<uint32_t>(s < 0 ? 0 : s))
                    << cs.name << " " << r << "," << c;
            }
    }
}

// The detector and score together along a row: every form flags exactly the
// pixels that pass the segment test and gives each the score of its own
// per-pixel form, at any row length (whole blocks, a moved-back last block,
// rows shorter than a block) and threshold; nothing is written past n.
TEST(Fast10Lanes, ScoreRowsAreTheDetectorAndTheScore) {
    using RowFn = void (*)(const uint8_t*, const int32_t*, int32_t, uint32_t, uint8_t*, uint8_t*);
    struct RowForm {
        const char* name;
        RowFn row;
        ScoreFn score;
    };
    // The lanes score takes no threshold, so a lambda drops that argument to fit the common
    // signature.
    const RowForm forms[] = {
        {"portable", bexo::fast10ScoreRow, bexo::cornerScoreFast10u8},
        {"tarsa", bexo::fast10ScoreRowTarsa, bexo::cornerScoreFast10u8Tarsa},
        {"lanes", bexo::fast10ScoreRowLanes,
         [](const uint8_t* p, const int32_t* o, int32_t) { return bexo::cornerScoreFast10u8Lanes(p, o); }},
    };
    const Scene scenes[] = {kScenes[0], kScenes[1], {"extremes", [](LevelImage& i) { fillExtremes(i, 29); }}};
    for (const Scene& sc : scenes) {
        LevelImage img(100, 20);
        sc.fill(img);
        int32_t offsets[16];
        kamoFast10CircleOffsets(offsets, img.stride);
        for (int t : {-1, 0, 3, 40, 254, 255}) {
            for (uint32_t n : {1u, 8u, 15u, 16u, 17u, 31u, 33u, 94u}) {
                for (const RowForm& f : forms) {
                    // Scores under a clear flag are not compared, so callers should read scores[x]
                    // only where flags[x] is set.
                    std::vector<uint8_t> flags(n + 16, 0x55), scores(n + 16, 0x55);
                    f.row(&img.at(5, 3), offsets, t, n, flags.data(), scores.data());
                    for (uint32_t x = 0; x < n; ++x) {
                        const uint8_t* p = &img.at(5, 3 + static_cast<int>(x));
                        ASSERT_EQ(flags[x], refCorner(img, 5, 3 + static_cast<int>(x), t) ? 0xFF : 0)
                            << f.name << " " << sc.name << " t=" << t << " n=" << n << " x=" << x;
                        // At t = -1 a flat patch is flagged as well, yet refScore gives it -1,
                        // which has no byte value to compare.
                        if (flags[x] && t >= 0) {  // a score is a byte from threshold 0 on
                            ASSERT_EQ(scores[x], f.score(p, offsets, t))
                                << f.name << " " << sc.name << " t=" << t << " n=" << n << " x=" << x;
                        }
                    }
                    EXPECT_EQ(flags[n], 0x55) << f.name << " wrote past n";
                    EXPECT_EQ(scores[n], 0x55) << f.name << " wrote past n";
                }
            }
        }
    }
}

// Calls both functions through the tables, passing each table's own self as the first argument, to
// show that the entries are wired to working forms.
TEST(Fast10Ops, TablesReachTheirForms) {
    LevelImage img(64, 40);
    fillBlocks(img, 41, 4, 1);
    for (bexo::Fast10Ops ops : {bexo::fast10PortableOps(), bexo::fast10TarsaOps()}) {
        std::vector<uint32_t> pairs(2000);
        uint32_t count = 0;
        ops.detect(ops.self, img.data(), 64, 40, img.stride, 3, 3, pairs.data(), 1000, &count);
        const auto expected = refDetect(img, 0, 0, 64, 40, 3, 3);
        // Must stop the test on a mismatch, as the loop relies on the count. The cap is 1000
        // pairs, so a scene with more corners than that would fail here.
        ASSERT_EQ(count, expected.size());
        int32_t offsets[16];
        kamoFast10CircleOffsets(offsets, img.stride);
        for (uint32_t i = 0; i < count; ++i) {
            // Pairs are stored as (column, row) while at() takes the row first. The window starts
            // at the plane's origin, so the coordinates index the image directly.
            const int x = static_cast<int>(pairs[2 * i]), y = static_cast<int>(pairs[2 * i + 1]);
            EXPECT_EQ(ops.score(ops.self, &img.at(y, x), offsets, 3), static_cast<uint32_t>(refScore(img, y, x)));
        }
    }
}

}  // namespace
