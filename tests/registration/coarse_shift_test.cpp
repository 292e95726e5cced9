#include "registration/coarse_shift.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "level_image.h"
#include "support/guarded_bytes.h"
#include "test_pyramid.h"

namespace {

// The level transforms of a key frame of keyW x keyH at level l, worked out
// in double from the normalisation s = pixel size x focal x max(W, H).
struct LevelTransforms {
    float toNorm[9], toLevel[9];
    double scale;  // normalised units per level pixel
    LevelTransforms(int keyW, int keyH, int level) {
        const double s = 1.708137 * std::max(keyW, keyH);
        scale = (2.0 / s) * (1 << level);
        const double offR = -keyH / s, offC = -keyW / s;
        const double m[9] = {scale, 0, 0, 0, scale, 0, offR, offC, 1};
        const double n[9] = {1 / scale, 0, 0, 0, 1 / scale, 0, -offR / scale, -offC / scale, 1};
        for (int i = 0; i < 9; ++i) {
            toNorm[i] = static_cast<float>(m[i]);
            toLevel[i] = static_cast<float>(n[i]);
        }
    }
};

struct Search {
    LevelImage a, b;
    LevelTransforms t;
    Search(int w, int h) : a(w, h), b(w, h), t(w * 16, h * 16, 4) {}
    // Runs the search from a pure translation of (ty, tx) level pixels and
    // returns the translation it leaves, in level pixels.
    std::pair<double, double> run(double ty = 0, double tx = 0, int radius = 30, float* out = nullptr) {
        float H[9] = {1, 0, 0, 0, 1, 0, static_cast<float>(ty * t.scale), static_cast<float>(tx * t.scale), 1};
        bexo::coarseShiftSearch(H, radius, t.toNorm, t.toLevel, a.data(), a.stride, 1, a.width, a.height,
                                b.data(), b.width, b.height);
        if (out) std::copy(H, H + 9, out);
        // The linear part stays the identity.
        for (int i : {0, 4, 8}) EXPECT_NEAR(H[i], 1.0, 1e-5) << i;
        for (int i : {1, 2, 3, 5}) EXPECT_NEAR(H[i], 0.0, 1e-5) << i;
        return {H[6] / t.scale, H[7] / t.scale};
    }
    // b[r][c] = a[r + dy][c + dx] where that lies inside a, noise elsewhere.
    void shiftB(int dy, int dx, uint32_t seed, int noise = 0) {
        std::mt19937 rng(seed);
        for (int r = 0; r < b.height; ++r)
            for (int c = 0; c < b.width; ++c) {
                const int rr = r + dy, cc = c + dx;
                int v = (rr >= 0 && rr < a.height && cc >= 0 && cc < a.width) ? a.at(rr, cc)
                                                                              : static_cast<int>(rng() & 255);
                if (noise) v += static_cast<int>(rng() % (2 * noise + 1)) - noise;
                b.at(r, c) = static_cast<uint8_t>(std::clamp(v, 0, 255));
            }
    }
};

// Double-precision NCC over an exact integer overlap.
double refNcc(const LevelImage& a, const LevelImage& b, int dy, int dx) {
    const int r0a = std::max(dy, 0), r0b = std::max(-dy, 0), c0a = std::max(dx, 0), c0b = std::max(-dx, 0);
    const int rows = a.height - std::abs(dy), cols = a.width - std::abs(dx);
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const double x = a.at(r0a + r, c0a + c), y = b.at(r0b + r, c0b + c);
            sa += x, sb += y, saa += x * x, sbb += y * y, sab += x * y;
        }
    const double n = static_cast<double>(rows) * cols;
    const double va = saa / n - (sa / n) * (sa / n), vb = sbb / n - (sb / n) * (sb / n);
    return (sab / n - (sa / n) * (sb / n)) / std::sqrt(va * vb);
}

TEST(CoarseShift, FindsTheShiftOfTheGivenExample) {
    // B equal to A moved right by 5 level pixels: B[r][c] = A[r][c - 5].
    Search s(120, 67);
    fillSmooth(s.a, 3, 2);
    s.shiftB(0, -5, 4);
    float H[9];
    const auto [ty, tx] = s.run(0, 0, 30, H);
    EXPECT_NEAR(ty, 0.0, 1e-3);
    EXPECT_NEAR(tx, -5.0, 1e-3);
    // The normalised equivalent of (0, -5) level pixels.
    EXPECT_NEAR(H[7], -5.0 * s.t.scale, 1e-6);
    EXPECT_NEAR(H[6], 0.0, 1e-6);
}

TEST(CoarseShift, AgreesWithADoublePrecisionSearch) {
    // Textured pairs with noise: the winner is the reference's argmax over
    // the same window (row shifts both ways, column shifts of 0 or less).
    struct Case {
        int w, h, dy, dx;
    };
    const Case cases[] = {{120, 67, 3, -7}, {120, 67, -9, -22}, {67, 120, 12, 0}, {90, 40, -4, -13}};
    uint32_t seed = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.dy) + "," + std::to_string(c.dx));
        Search s(c.w, c.h);
        fillSmooth(s.a, ++seed, 2);
        s.shiftB(c.dy, c.dx, ++seed, 6);
        const int ry = std::min(c.h / 2, 30), rx = std::min(c.w / 2, 30);
        double best = 0;
        int bestDy = 0, bestDx = 0;
        for (int dy = -ry; dy <= ry; ++dy)
            for (int dx = -rx; dx <= 0; ++dx) {
                const double v = refNcc(s.a, s.b, dy, dx);
                if (v > best) best = v, bestDy = dy, bestDx = dx;
            }
        ASSERT_EQ(bestDy, c.dy);
        ASSERT_EQ(bestDx, c.dx);
        const auto [ty, tx] = s.run();
        EXPECT_NEAR(ty, bestDy, 1e-3);
        EXPECT_NEAR(tx, bestDx, 1e-3);
    }
}

TEST(CoarseShift, ScanRules) {
    Search s(120, 67);
    fillSmooth(s.a, 21, 2);
    // Identical images: no shift.
    s.shiftB(0, 0, 1);
    auto r = s.run();
    EXPECT_NEAR(r.first, 0, 1e-3);
    EXPECT_NEAR(r.second, 0, 1e-3);
    // A positive column shift is never tried.
    s.shiftB(2, 6, 2, 3);
    r = s.run();
    EXPECT_LE(r.second, 1e-3);
    // Starting from a translation, the window is centred on it.
    s.shiftB(-3, -9, 3, 3);
    r = s.run(-1, -4);
    EXPECT_NEAR(r.first, -3, 1e-3);
    EXPECT_NEAR(r.second, -9, 1e-3);
}

TEST(CoarseShift, RowWindowIsHalfTheLevelHeight) {
    // 20 rows allow row shifts of at most 10; the true 12 is out of reach.
    Search s(60, 20);
    fillSmooth(s.a, 5, 1);
    s.shiftB(12, 0, 6);
    const auto r = s.run();
    EXPECT_LE(std::abs(r.first), 10 + 1e-3);
    EXPECT_GT(std::abs(r.first - 12), 0.5);
    s.shiftB(10, 0, 6);
    EXPECT_NEAR(s.run().first, 10, 1e-3);
}

TEST(CoarseShift, OverlapsUnderAQuarterAreNotScored) {
    // From a start of 8 rows, shift 10 reaches 18 rows: 2 of 20 rows overlap,
    // under a quarter of the level, and that perfect match is skipped.
    Search s(60, 20);
    fillSmooth(s.a, 8, 1);
    s.shiftB(18, 0, 9);
    const auto r = s.run(8, 0);
    EXPECT_GT(std::abs(r.first - 18), 0.5);
    // 5 of 20 rows at full width is exactly a quarter: scored and found.
    s.shiftB(15, 0, 9);
    EXPECT_NEAR(s.run(8, 0).first, 15, 1e-3);
}

TEST(CoarseShift, EqualScoresKeepTheFirstInScanOrder) {
    // Rows repeating every 4: row shifts -8, -4, 0, 4, 8 all match exactly
    // (scores of exactly 1); the smallest row shift wins.
    Search rowsPeriodic(40, 16);
    fillSmooth(rowsPeriodic.a, 12, 1);
    for (int r = 4; r < 16; ++r)
        for (int c = 0; c < 40; ++c) rowsPeriodic.a.at(r, c) = rowsPeriodic.a.at(r % 4, c);
    rowsPeriodic.shiftB(0, 0, 1);
    auto r = rowsPeriodic.run();
    EXPECT_NEAR(r.first, -8, 1e-3);
    EXPECT_NEAR(r.second, 0, 1e-3);
    // Columns repeating every 4: for equal row shift the most negative column shift wins.
    Search colsPeriodic(16, 40);
    fillSmooth(colsPeriodic.a, 13, 1);
    for (int rr = 0; rr < 40; ++rr)
        for (int c = 4; c < 16; ++c) colsPeriodic.a.at(rr, c) = colsPeriodic.a.at(rr, c % 4);
    colsPeriodic.shiftB(0, 0, 1);
    r = colsPeriodic.run();
    EXPECT_NEAR(r.first, 0, 1e-3);
    EXPECT_NEAR(r.second, -8, 1e-3);
}

TEST(CoarseShift, FlatImagesKeepTheStartingTranslation) {
    // A flat level has no variance at any shift: nothing is scored and H
    // keeps its translation, whatever rounding single-precision sums of
    // ~10^9 would leave. A flat side against a textured one scores nothing either.
    struct Case {
        bool flatA, flatB;
    };
    for (const Case c : {Case{true, true}, Case{true, false}, Case{false, true}}) {
        Search s(240, 135);
        fillSmooth(s.a, 30, 2);
        fillSmooth(s.b, 31, 2);
        for (LevelImage* img : {c.flatA ? &s.a : nullptr, c.flatB ? &s.b : nullptr})
            if (img)
                for (auto& v : img->buffer) v = 173;
        const auto r = s.run(2.5, -1.25);
        EXPECT_NEAR(r.first, 2.5, 1e-3) << c.flatA << c.flatB;
        EXPECT_NEAR(r.second, -1.25, 1e-3) << c.flatA << c.flatB;
    }
}

TEST(CoarseShift, NonFiniteStartReadsNothingOutside) {
    // Garbage in the homography must not turn into out-of-range rows or
    // columns. Both level images fill whole pages between pages that cannot
    // be read, so a read outside them faults. No shift near such a start
    // overlaps the images: nothing is scored and the start stays, non-finite
    // or as far off as it was.
    const int w = 64, h = static_cast<int>(GuardedBytes::pageSize() / w);
    Search s(w, h);
    fillSmooth(s.a, 40, 1);
    s.shiftB(0, 0, 1);
    GuardedBytes a(static_cast<size_t>(w) * h), b(static_cast<size_t>(w) * h);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            a.data()[r * w + c] = s.a.at(r, c);
            b.data()[r * w + c] = s.b.at(r, c);
        }
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    for (float v : {nan, inf, -inf, 3e9f, -3e9f}) {
        float H[9] = {1, 0, 0, 0, 1, 0, v, v, 1};
        bexo::coarseShiftSearch(H, 30, s.t.toNorm, s.t.toLevel, a.data(), w, 1, w, h, b.data(), w, h);
        for (int i : {6, 7}) {
            if (std::isfinite(v))
                EXPECT_NEAR(H[i], v, 1e-6 * std::fabs(v)) << v << " " << i;
            else
                EXPECT_FALSE(std::isfinite(H[i])) << v << " " << i;
        }
    }
    // The same images from a start inside them are searched.
    float H[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    bexo::coarseShiftSearch(H, 30, s.t.toNorm, s.t.toLevel, a.data(), w, 1, w, h, b.data(), w, h);
    EXPECT_NEAR(H[6] / s.t.scale, 0.0, 1e-3);
    EXPECT_NEAR(H[7] / s.t.scale, 0.0, 1e-3);
}

TEST(CoarseShift, FindsTheShiftOfTwoKeyFramesAtTheTopLevel) {
    // Two 1920 x 1080 crops of one texture, 32 rows and 48 columns apart,
    // through the pyramid builder: level 4 (120 x 67) sees a shift of (2, -3).
    const int W = 1920, H = 1080, dr = 32, dc = 48;
    LevelImage texture(W + dc, H + dr);
    fillSmooth(texture, 70, 3);
    std::vector<uint8_t> lumaA(static_cast<size_t>(W) * H), lumaB(lumaA.size());
    for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c) {
            lumaA[static_cast<size_t>(r) * W + c] = texture.at(r, c + dc);
            lumaB[static_cast<size_t>(r) * W + c] = texture.at(r + dr, c);
        }
    TestPyramid a(W, H, 41, 0), b(W, H, 41, 0);
    ASSERT_EQ(a.numLevels, 5);
    ASSERT_EQ(a.build(lumaA.data(), W, 5), 0);
    ASSERT_EQ(b.build(lumaB.data(), W, 5), 0);
    const LevelTransforms t(W, H, 4);
    float Hm[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    bexo::coarseShiftSearch(Hm, 30, t.toNorm, t.toLevel, a.levels[4], a.stride[4], 1, a.width[4], a.height[4],
                            b.levels[4], b.width[4], b.height[4]);
    EXPECT_NEAR(Hm[6] / t.scale, 2.0, 1e-3);
    EXPECT_NEAR(Hm[7] / t.scale, -3.0, 1e-3);
}

TEST(CoarseShiftNcc, MatchesDoublePrecisionOnTexture) {
    LevelImage a(150, 90), b(150, 90);
    fillSmooth(a, 50, 2);
    fillNoise(b, 51);
    for (int r = 0; r < 90; ++r)
        for (int c = 0; c < 150; ++c) b.at(r, c) = static_cast<uint8_t>((a.at(r, c) + b.at(r, c)) / 2);
    for (int dy : {-20, 0, 7})
        for (int dx : {-30, -3, 0}) {
            float got;
            const int rows = 90 - std::abs(dy), cols = 150 - std::abs(dx);
            const uint8_t* pa = a.data() + std::max(dy, 0) * a.stride + std::max(dx, 0);
            const uint8_t* pb = b.data() + std::max(-dy, 0) * b.stride + std::max(-dx, 0);
            ASSERT_TRUE(bexo::coarseShiftNcc(pa, pb, a.stride, rows, cols, &got));
            EXPECT_NEAR(got, refNcc(a, b, dy, dx), 2e-7) << dy << "," << dx;
        }
    // One pixel off a flat plane is variance enough.
    LevelImage flat(100, 100), texture(100, 100);
    for (auto& v : flat.buffer) v = 40;
    fillNoise(texture, 52);
    float got = 0;
    EXPECT_FALSE(bexo::coarseShiftNcc(flat.data(), texture.data(), flat.stride, 100, 100, &got));
    EXPECT_FALSE(bexo::coarseShiftNcc(texture.data(), flat.data(), flat.stride, 100, 100, &got));
    flat.at(50, 50) = 41;
    EXPECT_TRUE(bexo::coarseShiftNcc(flat.data(), flat.data(), flat.stride, 100, 100, &got));
    EXPECT_FLOAT_EQ(got, 1.0f);
}

TEST(CoarseShiftNcc, VectorMomentsEqualTheirEmulation) {
    LevelImage a(1200, 4), b(1200, 4);
    fillNoise(a, 60);
    fillNoise(b, 61);
    for (auto& v : a.buffer) v = static_cast<uint8_t>(v | 0x80);  // large values stress the lane sums
    for (int64_t n : {0, 1, 15, 16, 17, 100, 1199, 1200}) {
        bexo::PairMoments vec{1, 2, 3, 4, 5}, lanes{1, 2, 3, 4, 5};
        bexo::pairMomentsRow(a.data(), b.data(), n, &vec);
        bexo::pairMomentsRowLanes(a.data(), b.data(), n, &lanes);
        uint64_t sa = 1, sab = 5;
        for (int64_t i = 0; i < n; ++i) sa += a.data()[i], sab += static_cast<uint64_t>(a.data()[i]) * b.data()[i];
        EXPECT_EQ(vec.sumA, lanes.sumA);
        EXPECT_EQ(vec.sumB, lanes.sumB);
        EXPECT_EQ(vec.sumAA, lanes.sumAA);
        EXPECT_EQ(vec.sumBB, lanes.sumBB);
        EXPECT_EQ(vec.sumAB, lanes.sumAB);
        EXPECT_EQ(lanes.sumA, sa);
        EXPECT_EQ(lanes.sumAB, sab);
    }
    // A run longer than one 32-bit chunk of 255 x 255 products.
    std::vector<uint8_t> big(200000, 255);
    bexo::PairMoments vec{0, 0, 0, 0, 0}, lanes{0, 0, 0, 0, 0};
    bexo::pairMomentsRow(big.data(), big.data(), 200000, &vec);
    bexo::pairMomentsRowLanes(big.data(), big.data(), 200000, &lanes);
    EXPECT_EQ(vec.sumAB, 200000ull * 65025);
    EXPECT_EQ(lanes.sumAB, 200000ull * 65025);
    EXPECT_EQ(vec.sumA, lanes.sumA);
}

}  // namespace

// The search along the whole panning axis: its best start is the argmax of a
// double-precision search over every column shift that keeps the overlap,
// and a shift far beyond the window of the search from identity is found.
TEST(CoarseShiftCandidates, BestStartIsTheDoublePrecisionArgmaxAlongTheAxis) {
    struct Case {
        int w, h, dy, dx;
    };
    const Case cases[] = {{120, 67, 2, -70}, {120, 67, -5, -95}, {80, 60, 0, -8}, {67, 120, 6, -50}};
    uint32_t seed = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.dy) + "," + std::to_string(c.dx));
        Search s(c.w, c.h);
        fillSmooth(s.a, ++seed, 2);
        s.shiftB(c.dy, c.dx, ++seed, 6);
        const int minColumns = c.w / 8;
        const int ry = std::min(c.h / 2, 30);
        double best = -2;
        int bestDy = 0, bestDx = 0;
        for (int dx = -(c.w - minColumns); dx <= 2; ++dx)
            for (int dy = -ry; dy <= ry; ++dy) {
                // Overlaps under minColumns x half the height are not scored.
                if (static_cast<long>(c.h - std::abs(dy)) * (c.w - std::abs(dx)) <
                    static_cast<long>(minColumns) * (c.h / 2))
                    continue;
                const double v = refNcc(s.a, s.b, dy, dx);
                if (v > best) best = v, bestDy = dy, bestDx = dx;
            }
        ASSERT_EQ(bestDy, c.dy);
        ASSERT_EQ(bestDx, c.dx);
        const float H[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        float out[3][9];
        const int n = bexo::coarseShiftCandidates(H, 30, minColumns, s.t.toNorm, s.t.toLevel, s.a.data(),
                                                  s.a.stride, s.a.width, s.a.height, s.b.data(), s.b.width,
                                                  s.b.height, out, 3);
        ASSERT_GE(n, 1);
        EXPECT_NEAR(out[0][6] / s.t.scale, bestDy, 1e-3);
        EXPECT_NEAR(out[0][7] / s.t.scale, bestDx, 1e-3);
        for (int i : {0, 4, 8}) EXPECT_NEAR(out[0][i], 1.0, 1e-5);
    }
}

TEST(CoarseShiftCandidates, FlatOrDegenerateInputsGiveNoStart) {
    Search s(96, 64);
    float out[3][9];
    const float H[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Flat images: nothing scores.
    EXPECT_EQ(bexo::coarseShiftCandidates(H, 30, 12, s.t.toNorm, s.t.toLevel, s.a.data(), s.a.stride,
                                          s.a.width, s.a.height, s.b.data(), s.b.width, s.b.height, out, 3),
              0);
    fillSmooth(s.a, 7, 2);
    s.shiftB(0, -30, 8, 3);
    // A non-finite start, no room for an output, an overlap wider than the frame.
    const float bad[9] = {1, 0, 0, 0, 1, 0, 0, std::numeric_limits<float>::quiet_NaN(), 1};
    EXPECT_EQ(bexo::coarseShiftCandidates(bad, 30, 12, s.t.toNorm, s.t.toLevel, s.a.data(), s.a.stride,
                                          s.a.width, s.a.height, s.b.data(), s.b.width, s.b.height, out, 3),
              0);
    EXPECT_EQ(bexo::coarseShiftCandidates(H, 30, 12, s.t.toNorm, s.t.toLevel, s.a.data(), s.a.stride,
                                          s.a.width, s.a.height, s.b.data(), s.b.width, s.b.height, out, 0),
              0);
    EXPECT_EQ(bexo::coarseShiftCandidates(H, 30, 200, s.t.toNorm, s.t.toLevel, s.a.data(), s.a.stride,
                                          s.a.width, s.a.height, s.b.data(), s.b.width, s.b.height, out, 3),
              0);
}
