#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "compositing/luma_compensation.h"
#include "common/task_pool.h"

namespace {

struct Moments {
    double mean, sd;
};

Moments bandMoments(const std::vector<uint8_t>& img, int W, int H, int x0, int x1) {
    double s = 0, q = 0;
    const double n = double(x1 - x0) * H;
    for (int y = 0; y < H; ++y)
        for (int x = x0; x < x1; ++x) {
            s += img[y * W + x];
            q += double(img[y * W + x]) * img[y * W + x];
        }
    const double m = s / n;
    return {m, std::sqrt((q - m * s) / (n - 1))};
}

std::vector<uint8_t> texture(int W, int H, int lo, int hi, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<uint8_t> img(W * H * 3 / 2);
    for (int i = 0; i < W * H; ++i) img[i] = static_cast<uint8_t>(d(rng));
    for (int i = W * H; i < W * H * 3 / 2; ++i) img[i] = static_cast<uint8_t>(i * 7);
    return img;
}

}  // namespace

TEST(RegionMeanVariance, MatchesDoublePrecisionOnASubRectangle) {
    const int W = 50, H = 20;
    std::vector<uint8_t> img = texture(W, H, 0, 255, 5);
    float mean, var;
    kamoRegionMeanVariance(img.data(), W, 7, 3, 30, 12, &mean, &var);
    double s = 0, q = 0;
    for (int y = 3; y < 15; ++y)
        for (int x = 7; x < 37; ++x) {
            s += img[y * W + x];
            q += double(img[y * W + x]) * img[y * W + x];
        }
    const double m = s / 360;
    EXPECT_NEAR(mean, m, 1e-4);
    EXPECT_NEAR(var, (q - m * s) / 359, 1e-2);
}

// A current image that is a linear map of the previous one over the overlap
// must get back the previous band's mean and deviation, with the fixed-point
// run (widths that are multiples of 8) and the float tail (the rest) alike.
TEST(LumaCompensation, UndoesALinearMapOfThePreviousBand) {
    struct Case {
        double a, b;
        int W, off;
    };
    const Case cases[] = {{0.5, 60, 64, 24}, {1.6, -50, 61, 21}, {1.0, 17, 45, 0},
                          {0.8, 30, 5, 1},   {1.25, -20, 160, 100}};
    for (const Case& c : cases) {
        const int H = 24;
        std::vector<uint8_t> prev = texture(c.W, H, 50, 180, 1);
        std::vector<uint8_t> cur = texture(c.W, H, 0, 255, 2);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < c.W - c.off; ++x)
                cur[y * c.W + x] = static_cast<uint8_t>(
                    std::lround(c.a * prev[y * c.W + x + c.off] + c.b));
        const std::vector<uint8_t> prevCopy = prev;
        const std::vector<uint8_t> chroma(cur.begin() + c.W * H, cur.end());
        kamoLumaCompensation(c.W, H, prev.data(), cur.data(), c.off);
        const Moments p = bandMoments(prev, c.W, H, c.off, c.W);
        const Moments q = bandMoments(cur, c.W, H, 0, c.W - c.off);
        // The fixed-point run rounds down at quarter-level precision (about
        // 3/8 of a level low on average) and quantises the previous mean to a
        // quarter level, so its mean can land up to 1/8 beyond half a level.
        EXPECT_NEAR(q.mean, p.mean, 0.5 + 0.125) << "W=" << c.W << " a=" << c.a;
        EXPECT_NEAR(q.sd, p.sd, 0.5) << "W=" << c.W << " a=" << c.a;
        EXPECT_EQ(prev, prevCopy);
        EXPECT_TRUE(std::equal(chroma.begin(), chroma.end(), cur.begin() + c.W * H));
    }
}

TEST(LumaCompensation, EqualStatisticsLeaveValuesUnchangedInBothForms) {
    bexo::LumaMap m = bexo::lumaMapFromStats(100.3f, 25.0f, 100.3f, 25.0f);
    EXPECT_EQ(m.G, 1024);
    for (int y : {0, 1, 100, 254, 255}) {
        uint8_t a = static_cast<uint8_t>(y), b = a;
        bexo::lumaMapFixedPortable(m, &a, 1);
        bexo::lumaMapFloat(m, &b, 1);
        EXPECT_EQ(a, y);
        EXPECT_EQ(b, y);
    }
}

// Each pixel against the real-valued map (Y - muC) g + muP: the tail rounds to
// the nearest level, the fixed-point run lies within a level below it.
TEST(LumaCompensation, FixedRunRoundsDownAndFloatTailRoundsToNearest) {
    const int W = 8 * 3 + 5, H = 4, off = 9;
    std::vector<uint8_t> prev = texture(W, H, 40, 220, 8);
    std::vector<uint8_t> cur = texture(W, H, 60, 140, 9);
    const std::vector<uint8_t> orig = cur;
    float muP, varP, muC, varC;
    kamoRegionMeanVariance(prev.data(), W, off, 0, W - off, H, &muP, &varP);
    kamoRegionMeanVariance(cur.data(), W, 0, 0, W - off, H, &muC, &varC);
    const double g = std::sqrt(double(varP)) / std::sqrt(double(varC));
    kamoLumaCompensation(W, H, prev.data(), cur.data(), off);
    int differs = 0, runCount = 0;
    double below = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const double t = std::min(255.0, std::max(0.0, (orig[y * W + x] - muC) * g + muP));
            const int got = cur[y * W + x];
            if (x >= W - 5) {
                EXPECT_NEAR(got, t, 0.5 + 1e-3) << x;
            } else {
                // Quarter-level rounding of the constants and of the product
                // moves the value by at most about a third of a level.
                EXPECT_LE(got, t + 0.35) << x;
                EXPECT_GE(got, t - 1.35) << x;
                below += t - got;
                ++runCount;
                differs += got != static_cast<int>(std::lround(t));
            }
        }
    EXPECT_GT(differs, 0);  // the run really is the rounding-down form
    EXPECT_NEAR(below / runCount, 0.375, 0.2);
}

TEST(LumaCompensation, ClampsAtBothEndsInBothForms) {
    bexo::LumaMap m = bexo::lumaMapFromStats(240.0f, 1.0e6f, 100.0f, 1.0f);
    EXPECT_EQ(m.G, 32767);
    uint8_t lo[2] = {0, 0}, hi[2] = {255, 255};
    bexo::lumaMapFixedPortable(m, &lo[0], 1);
    bexo::lumaMapFloat(m, &lo[1], 1);
    bexo::lumaMapFixedPortable(m, &hi[0], 1);
    bexo::lumaMapFloat(m, &hi[1], 1);
    EXPECT_EQ(lo[0], 0);
    EXPECT_EQ(lo[1], 0);
    EXPECT_EQ(hi[0], 255);
    EXPECT_EQ(hi[1], 255);
}

TEST(LumaCompensation, NoRowsWritesNothing) {
    std::vector<uint8_t> prev(64, 10), cur(64, 200);
    kamoLumaCompensation(16, 0, prev.data(), cur.data(), 4);
    EXPECT_EQ(cur, std::vector<uint8_t>(64, 200));
}

// A flat current band has no finite gain: the band is moved to the previous
// mean and keeps its (absent) contrast instead of saturating.
TEST(LumaCompensation, FlatCurrentBandOnlyMovesTheMean) {
    const int W = 21, H = 6, off = 5;
    std::vector<uint8_t> prev = texture(W, H, 100, 200, 4);
    std::vector<uint8_t> cur(W * H * 3 / 2, 90);
    kamoLumaCompensation(W, H, prev.data(), cur.data(), off);
    const Moments p = bandMoments(prev, W, H, off, W);
    for (int i = 0; i < W * H; ++i) EXPECT_NEAR(cur[i], p.mean, 1.0) << i;
}

#if defined(__aarch64__)
TEST(LumaCompensation, NeonFixedFormEqualsPortable) {
    std::mt19937 rng(21);
    for (int trial = 0; trial < 200; ++trial) {
        const float muP = float(rng() % 25600) / 100, muC = float(rng() % 25600) / 100;
        const float varP = float(rng() % 100000) / 10, varC = float(rng() % 100000 + 1) / 10;
        bexo::LumaMap m = bexo::lumaMapFromStats(muP, varP, muC, varC);
        std::vector<uint8_t> a(61);
        for (auto& v : a) v = static_cast<uint8_t>(rng());
        if (trial == 0)
            for (int i = 0; i < 61; ++i) a[i] = static_cast<uint8_t>(i * 4);
        std::vector<uint8_t> b = a;
        bexo::lumaMapFixedPortable(m, a.data(), 61);
        bexo::lumaMapFixedNeon(m, b.data(), 61);
        ASSERT_EQ(a, b) << trial;
    }
}
#endif

// Bands on the pool give the whole image's map: the same bytes as one
// thread, for uneven bands, a band of one row pair and more bands than threads
// (the extra ones run on the calling thread).
TEST(LumaCompensation, PoolBandsGiveTheBytesOfOneThread) {
    struct Case {
        int W, H, off, threads;
        std::vector<int> cuts;  // band boundaries, 0 and H included
    };
    const Case cases[] = {{64, 40, 24, 3, {0, 14, 28, 40}},
                          {61, 36, 21, 2, {0, 2, 36}},
                          {160, 48, 100, 2, {0, 10, 20, 30, 48}},
                          {45, 30, 0, 1, {0, 30}}};
    for (const Case& c : cases) {
        std::vector<uint8_t> prev = texture(c.W, c.H, 40, 200, 3);
        std::vector<uint8_t> cur = texture(c.W, c.H, 0, 255, 4);
        std::vector<uint8_t> one = cur;
        kamoLumaCompensation(c.W, c.H, prev.data(), one.data(), c.off);
        TaskPool pool{};
        ASSERT_EQ(taskPoolCreate(&pool, c.threads), 0);
        const int bands = static_cast<int>(c.cuts.size()) - 1;
        std::vector<int32_t> starts(c.cuts.begin(), c.cuts.end() - 1), ends(c.cuts.begin() + 1, c.cuts.end());
        kamoMultithreadLumaCompensation(&pool, c.W, c.H, prev.data(), cur.data(), c.off, bands, starts.data(),
                                        ends.data());
        bexo::taskPoolStopAll(&pool);
        EXPECT_EQ(cur, one) << "W=" << c.W << " bands=" << bands;
        EXPECT_NE(cur, texture(c.W, c.H, 0, 255, 4)) << "the map changed nothing";
    }
}
