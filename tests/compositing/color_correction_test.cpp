/*
 * Checks gain-based colour correction in two layers: the 256-entry lookup tables built from one
 * key frame's gains, then the in-place pass over a whole NV21 image. The table tests go through
 * one helper that places a gain triple at a chosen index, while the image tests pass their gains
 * directly and compare bytes with results worked out independently of the tables.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "compositing/color_correction.h"

namespace {

struct Tables {
    // V stands before U, matching both the gain triple and the byte order of NV21 chroma pairs.
    uint8_t y[256], v[256], u[256];
};

Tables build(float gy, float gv, float gu, int index = 1) {
    // Triples before the chosen index stay at 1, so reading the wrong triple would give identity
    // tables and fail the tests.
    std::vector<float> gains(3 * (index + 1), 1.0f);
    gains[3 * index] = gy;
    gains[3 * index + 1] = gv;
    gains[3 * index + 2] = gu;
    Tables t;
    kamoBuildColorCorrectionTables(index, t.y, t.v, t.u, gains.data());
    return t;
}

}  // namespace

TEST(ColorCorrectionTables, ExamplesOfGainTwoAndOneHalf) {
    Tables t = build(2.0f, 0.5f, 1.0f);
    struct Case {
        const uint8_t* lut;
        int x, expected;
    };
    // Halves round up and the top clamps: 255 * 0.5 = 127.5 gives 128, 1 * 0.5 gives 1, and 128 *
    // 2 = 256 gives 255.
    const Case cases[] = {{t.y, 255, 255}, {t.y, 1, 2},   {t.y, 127, 254}, {t.y, 128, 255},
                          {t.y, 15, 30},   {t.v, 100, 50}, {t.v, 0, 0},    {t.v, 255, 128},
                          {t.v, 1, 1},     {t.u, 77, 77}};
    for (const Case& c : cases) EXPECT_EQ(c.lut[c.x], c.expected) << c.x;
    for (int x = 0; x < 256; ++x) EXPECT_EQ(t.u[x], x);
}

// A gain near 1 moves every value by about that fraction: bright values are
// not darkened more than dark ones (snow of 249 stays within a level or two).
TEST(ColorCorrectionTables, GainsNearOneMoveValuesByThatFraction) {
    for (float g : {0.98f, 0.995f, 1.0f, 1.005f, 1.02f}) {
        Tables t = build(g, g, g);
        for (int x = 0; x < 256; ++x) {
            const double expected = std::min(255.0, x * static_cast<double>(g));
            // Rounding to the nearest level is off by at most one half; the tiny extra absorbs
            // floating-point error.
            EXPECT_NEAR(t.y[x], expected, 0.5 + 1e-9) << g << " " << x;
        }
    }
    EXPECT_EQ(build(0.98f, 1, 1).y[249], 244);
}

TEST(ColorCorrectionTables, EdgeGains) {
    Tables t = build(NAN, 0.0f, -1.0f);
    // A gain that is not a number saturates.
    for (int x : {0, 2, 128, 255}) EXPECT_EQ(t.y[x], 255) << x;
    for (int x : {0, 1, 200, 255}) EXPECT_EQ(t.v[x], 0) << x;
    for (int x : {0, 1, 200, 255}) EXPECT_EQ(t.u[x], 0) << x;
}

TEST(ColorCorrectNV21, MapsEachPlaneThroughItsChannel) {
    const int W = 38, H = 6;
    std::mt19937 rng(11);
    std::vector<uint8_t> img(W * H * 3 / 2);
    for (auto& v : img) v = static_cast<uint8_t>(rng() & 255);
    const std::vector<uint8_t> orig = img;
    const float gains[6] = {1.0f, 1.0f, 1.0f, 1.1f, 0.9f, 0.8f};
    kamoColorCorrectNV21(1, img.data(), W, H, gains);
    // Callers widen the float gain instead of writing a double literal, because ties depend on it:
    // 5 * 0.9f falls just below 4.5 and gives 4, while 5 * 0.9 would give 5.
    auto expect = [](int x, double g) {
        return static_cast<int>(std::min(std::floor(x * g + 0.5), 255.0));
    };
    for (int i = 0; i < W * H; ++i) ASSERT_EQ(img[i], expect(orig[i], double(1.1f))) << i;
    for (int i = W * H; i < W * H * 3 / 2; ++i) {
        const double g = ((i - W * H) % 2 == 0) ? double(0.9f) : double(0.8f);
        ASSERT_EQ(img[i], expect(orig[i], g)) << i;
    }
    // Index 0 selects the unit triple, so every byte must come back unchanged.
    std::vector<uint8_t> same = orig;
    kamoColorCorrectNV21(0, same.data(), W, H, gains);
    EXPECT_EQ(same, orig);
}

TEST(ColorCorrectNV21, TinyFramesTouchOnlyWhatTheyHave) {
    const float gains[3] = {2.0f, 2.0f, 2.0f};
    // Height 1: one luma row, no chroma row; the byte after it is not touched.
    std::vector<uint8_t> row = {15, 200, 1, 9};
    // A touched trailing 9 would become 18.
    kamoColorCorrectNV21(0, row.data(), 3, 1, gains);
    EXPECT_EQ(row, (std::vector<uint8_t>{30, 255, 2, 9}));
    // Width 1: two luma bytes, a chroma row without a pair.
    std::vector<uint8_t> col = {15, 15, 9};
    kamoColorCorrectNV21(0, col.data(), 1, 2, gains);
    EXPECT_EQ(col, (std::vector<uint8_t>{30, 30, 9}));
}
