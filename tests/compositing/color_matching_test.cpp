#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "compositing/color_matching.h"
#include "platform/android_log.h"
#include "support/log_capture.h"

namespace {

// The statistics are large: keep them off the stack.
struct Stats {
    std::unique_ptr<PanoOverlapColorStats> s{new PanoOverlapColorStats};
    Stats() { kamoClearOverlapColorStats(fwd(), bwd()); }
    float* fwd() { return &s->overlapLogMeanFwd[0][0][0]; }
    float* bwd() { return &s->overlapLogMeanBwd[0][0][0]; }
    void setPair(int k, int c, float a, float b) {
        s->overlapLogMeanFwd[k][k + 1][c] = a;
        s->overlapLogMeanBwd[k + 1][k][c] = b;
    }
};

std::vector<float> solve(Stats& st, int n) {
    std::vector<float> g(3 * (n + 1), -7.0f);
    kamoGlobalColorMatching(n, st.fwd(), st.bwd(), g.data());
    for (int i = 3 * n; i < 3 * (n + 1); ++i) EXPECT_EQ(g[i], -7.0f);  // nothing past key frame n-1
    g.resize(3 * n);
    return g;
}

// Independent reference: the least-squares problem in double precision,
// normal equations solved by Gaussian elimination with partial pivoting.
std::vector<double> referenceGains(const std::vector<double>& a, const std::vector<double>& b) {
    const int n = static_cast<int>(a.size()) + 1;
    std::vector<std::vector<double>> m(n, std::vector<double>(n + 1, 0.0));
    for (int k = 0; k + 1 < n; ++k) {
        // d/dg of (a g_k - b g_k+1)^2 + (g_k - 1)^2 + (g_k+1 - 1)^2
        m[k][k] += a[k] * a[k] + 1;
        m[k + 1][k + 1] += b[k] * b[k] + 1;
        m[k][k + 1] -= a[k] * b[k];
        m[k + 1][k] -= a[k] * b[k];
        m[k][n] += 1;
        m[k + 1][n] += 1;
    }
    for (int c = 0; c < n; ++c) {
        int p = c;
        for (int r = c + 1; r < n; ++r)
            if (std::fabs(m[r][c]) > std::fabs(m[p][c])) p = r;
        std::swap(m[c], m[p]);
        for (int r = c + 1; r < n; ++r) {
            double f = m[r][c] / m[c][c];
            for (int j = c; j <= n; ++j) m[r][j] -= f * m[c][j];
        }
    }
    std::vector<double> x(n);
    for (int r = n - 1; r >= 0; --r) {
        double s = m[r][n];
        for (int j = r + 1; j < n; ++j) s -= m[r][j] * x[j];
        x[r] = s / m[r][r];
    }
    return x;
}

}  // namespace

TEST(GammaTable, HoldsRoundedPowersOfTwoPointTwo) {
    int32_t t[256];
    kamoBuildGammaTable(t);
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[1], 1);
    EXPECT_EQ(t[2], 5);
    EXPECT_EQ(t[16], 446);
    for (int i = 0; i < 256; ++i)
        EXPECT_NEAR(t[i], std::pow(double(i), 2.2), 0.5 + 1e-4 * std::pow(double(i), 2.2)) << i;
    EXPECT_EQ(t[255], static_cast<int32_t>(std::pow(255.0, double(2.2f)) + 0.5));
}

TEST(GlobalColorMatching, TwoImageExample) {
    Stats st;
    for (int c = 0; c < 3; ++c) st.setPair(0, c, 2.0f, 1.0f);
    std::vector<float> g = solve(st, 2);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(g[0 * 3 + c], 2.0 / 3.0, 1e-6);
        EXPECT_NEAR(g[1 * 3 + c], 7.0 / 6.0, 1e-6);
    }
}

TEST(GlobalColorMatching, EqualLogMeansGiveUnitGains) {
    Stats st;
    for (int k = 0; k < 9; ++k)
        for (int c = 0; c < 3; ++c) st.setPair(k, c, 3.0f + k + c, 3.0f + k + c);
    std::vector<float> g = solve(st, 10);
    for (float v : g) EXPECT_NEAR(v, 1.0f, 1e-5f);
}

TEST(GlobalColorMatching, OneImageReadsNoStatistics) {
    Stats st;
    st.setPair(0, 0, NAN, NAN);
    std::vector<float> g = solve(st, 1);
    EXPECT_EQ(g[0], 1.0f);
    EXPECT_EQ(g[1], 1.0f);
    EXPECT_EQ(g[2], 1.0f);
}

TEST(GlobalColorMatching, RandomChainsMatchDoublePrecisionSolver) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> logMean(2.0f, 11.0f);
    std::uniform_real_distribution<float> jitter(-0.4f, 0.4f);
    for (int n : {2, 3, 5, 17, 60, 100}) {
        Stats st;
        std::vector<std::vector<double>> a(3), b(3);
        for (int k = 0; k + 1 < n; ++k)
            for (int c = 0; c < 3; ++c) {
                float av = logMean(rng), bv = av + jitter(rng);
                st.setPair(k, c, av, bv);
                a[c].push_back(av);
                b[c].push_back(bv);
            }
        std::vector<float> g = solve(st, n);
        for (int c = 0; c < 3; ++c) {
            std::vector<double> ref = referenceGains(a[c], b[c]);
            for (int k = 0; k < n; ++k)
                EXPECT_NEAR(g[k * 3 + c], ref[k], 2e-4 * std::fabs(ref[k]) + 1e-5)
                    << "n=" << n << " c=" << c << " k=" << k;
        }
    }
}

// A scene seen by key frames whose byte values are the scene's raised to a
// known exposure exponent f_k: the gains must undo it, so g_k f_k is nearly
// the same for every key frame.
TEST(GlobalColorMatching, UndoesRenderedExposureFactors) {
    const int W = 96, H = 64, N = 7, step = 40;
    const double f[N] = {1.0, 1.08, 0.93, 1.05, 0.9, 1.1, 0.97};
    int32_t gamma[256];
    kamoBuildGammaTable(gamma);
    auto scene = [](int c, int x, int y) {
        const double base[3] = {70.0, 118.0, 132.0};
        return base[c] + 8.0 * std::sin(0.07 * x + 0.05 * y + c) + 4.0 * std::cos(0.13 * y);
    };
    std::vector<std::vector<uint8_t>> frames(N, std::vector<uint8_t>(W * H * 3 / 2));
    for (int k = 0; k < N; ++k) {
        uint8_t* img = frames[k].data();
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                img[y * W + x] = static_cast<uint8_t>(
                    std::lround(std::pow(scene(0, x + k * step, y), f[k])));
        for (int y = 0; y < H / 2; ++y)
            for (int p = 0; p < W / 2; ++p)
                for (int c = 1; c <= 2; ++c)
                    img[W * H + y * W + 2 * p + c - 1] = static_cast<uint8_t>(
                        std::lround(std::pow(scene(c, 2 * p + k * step, 2 * y), f[k])));
    }
    Stats st;
    for (int k = 1; k < N; ++k)
        kamoOverlapLogMeanColor(k, frames[k - 1].data(), W, H, frames[k].data(), W, H,
                                (k - 1) * step, k * step, st.fwd(), st.bwd(), gamma);
    std::vector<float> g = solve(st, N);
    for (int c = 0; c < 3; ++c) {
        double mean = 0;
        for (int k = 0; k < N; ++k) mean += g[k * 3 + c] * f[k] / N;
        for (int k = 0; k < N; ++k)
            EXPECT_NEAR(g[k * 3 + c] * f[k] / mean, 1.0, 0.01) << "c=" << c << " k=" << k;
    }
}

TEST(OverlapMeanColor, AveragesGammaExpandedValuesOverTheRange) {
    const int W = 12, H = 8;
    int32_t gamma[256];
    kamoBuildGammaTable(gamma);
    std::mt19937 rng(3);
    std::vector<uint8_t> img(W * H * 3 / 2);
    for (auto& v : img) v = static_cast<uint8_t>(rng() & 255);
    float mY = -1, mV = -1, mU = -1;
    ASSERT_EQ(kamoOverlapMeanColor(3, 8, 6, img.data(), W, H, &mY, &mV, &mU, gamma), 0);
    double sy = 0, sv = 0, su = 0;
    for (int y = 0; y < 6; ++y)
        for (int x = 3; x < 8; ++x) sy += gamma[img[y * W + x]];
    // Pairs 2 and 3 (columns 4..7) of chroma rows 0..2: six pairs.
    for (int y = 0; y < 3; ++y)
        for (int p = 2; p <= 3; ++p) {
            sv += gamma[img[W * H + y * W + 2 * p]];
            su += gamma[img[W * H + y * W + 2 * p + 1]];
        }
    EXPECT_NEAR(mY, sy / 30.0, 1e-3 * sy / 30.0);
    EXPECT_NEAR(mV, sv / 6.0, 1e-3 * sv / 6.0);
    EXPECT_NEAR(mU, su / 6.0, 1e-3 * su / 6.0);
}

TEST(OverlapMeanColor, EmptyAreaFailsAndOneColumnHasNoChroma) {
    const int W = 8, H = 4;
    int32_t gamma[256];
    kamoBuildGammaTable(gamma);
    std::vector<uint8_t> img(W * H * 3 / 2, 128);
    float mY = -1, mV = -1, mU = -1;
    {
        LogCapture cap;
        EXPECT_EQ(kamoOverlapMeanColor(5, 5, H, img.data(), W, H, &mY, &mV, &mU, gamma), -1);
        EXPECT_TRUE(cap.has(ANDROID_LOG_DEBUG, "Panorama",
                            "no overlapping area or no any valid pixel.\n"));
        EXPECT_EQ(mY, -1.0f);
    }
    for (int x0 : {2, 3}) {
        mV = mU = -1;
        ASSERT_EQ(kamoOverlapMeanColor(x0, x0 + 1, H, img.data(), W, H, &mY, &mV, &mU, gamma), 0);
        EXPECT_FLOAT_EQ(mY, float(gamma[128]));
        EXPECT_EQ(mV, -1.0f);
        EXPECT_EQ(mU, -1.0f);
    }
}

TEST(OverlapLogMeanColor, UniformOverlapStoresLogOfGammaValue) {
    const int W = 16, H = 8;
    int32_t gamma[256];
    kamoBuildGammaTable(gamma);
    std::vector<uint8_t> a(W * H * 3 / 2, 128), b(W * H * 3 / 2, 90);
    Stats st;
    kamoOverlapLogMeanColor(3, a.data(), W, H, b.data(), W, H, 100, 106, st.fwd(), st.bwd(),
                            gamma);
    for (int c = 0; c < 3; ++c) {
        EXPECT_FLOAT_EQ(st.s->overlapLogMeanFwd[2][3][c], std::log(float(gamma[128])));
        EXPECT_FLOAT_EQ(st.s->overlapLogMeanBwd[3][2][c], std::log(float(gamma[90])));
    }
}

// Statistics left from an earlier panorama, a failed measurement, a black
// channel or an overlap without chroma pairs must not reach the gains.
TEST(OverlapLogMeanColor, UnmeasurablePairsAreNeutral) {
    const int W = 16, H = 8;
    int32_t gamma[256];
    kamoBuildGammaTable(gamma);
    std::vector<uint8_t> a(W * H * 3 / 2, 200), b(W * H * 3 / 2, 60);
    Stats st;
    for (int c = 0; c < 3; ++c) st.setPair(0, c, 9.0f, 4.0f);  // an earlier panorama's pair

    LogCapture cap;
    // Shift of the whole width: no overlap.
    kamoOverlapLogMeanColor(1, a.data(), W, H, b.data(), W, H, 0, W, st.fwd(), st.bwd(), gamma);
    EXPECT_TRUE(cap.has(ANDROID_LOG_DEBUG, "Panorama", "Failed to calculate mean color.\n"));
    std::vector<float> g = solve(st, 2);
    for (float v : g) EXPECT_EQ(v, 1.0f);

    // A negative shift would read before the rows.
    for (int c = 0; c < 3; ++c) st.setPair(0, c, 9.0f, 4.0f);
    kamoOverlapLogMeanColor(1, a.data(), W, H, b.data(), W, H, 10, 5, st.fwd(), st.bwd(), gamma);
    for (float v : solve(st, 2)) EXPECT_EQ(v, 1.0f);

    // Black V plane in A: V is left out, Y and U are measured.
    std::vector<uint8_t> dark = a;
    for (int i = W * H; i < W * H * 3 / 2; i += 2) dark[i] = 0;
    kamoOverlapLogMeanColor(1, dark.data(), W, H, b.data(), W, H, 0, 4, st.fwd(), st.bwd(), gamma);
    g = solve(st, 2);
    EXPECT_EQ(g[1], 1.0f);
    EXPECT_EQ(g[4], 1.0f);
    EXPECT_TRUE(std::isfinite(g[0]) && g[0] != 1.0f);
    EXPECT_TRUE(std::isfinite(g[2]) && g[2] != 1.0f);

    // One overlapping column holds no whole chroma pair.
    for (int c = 0; c < 3; ++c) st.setPair(0, c, 9.0f, 4.0f);
    kamoOverlapLogMeanColor(1, a.data(), W, H, b.data(), W, H, 0, W - 1, st.fwd(), st.bwd(),
                            gamma);
    EXPECT_FLOAT_EQ(st.s->overlapLogMeanFwd[0][1][0], std::log(float(gamma[200])));
    EXPECT_EQ(st.s->overlapLogMeanFwd[0][1][1], 0.0f);
    EXPECT_EQ(st.s->overlapLogMeanBwd[1][0][2], 0.0f);

    // Clearing for a new panorama removes everything.
    kamoClearOverlapColorStats(st.fwd(), st.bwd());
    for (float v : solve(st, 5)) EXPECT_EQ(v, 1.0f);
}

TEST(GlobalColorMatching, NonFiniteStatisticsGiveUnitGains) {
    LogCapture cap;
    Stats st;
    // NaN everywhere in Y: no row has a usable element.
    st.setPair(0, 0, NAN, NAN);
    // Infinite V statistics: the solution is not finite.
    st.setPair(0, 1, -INFINITY, 5.0f);
    st.setPair(0, 2, 2.0f, 1.0f);
    std::vector<float> g = solve(st, 2);
    EXPECT_TRUE(cap.has(ANDROID_LOG_DEBUG, "Panorama", "Singular matrix in routine LUDCMP.\n"));
    EXPECT_EQ(g[0], 1.0f);
    EXPECT_EQ(g[3], 1.0f);
    EXPECT_EQ(g[1], 1.0f);
    EXPECT_EQ(g[4], 1.0f);
    EXPECT_NEAR(g[2], 2.0 / 3.0, 1e-6);
    EXPECT_NEAR(g[5], 7.0 / 6.0, 1e-6);
}

TEST(ReverseOverlapColorStats, SwapsPairsOverTheAcceptedCount) {
    struct Case {
        int count;
        std::vector<int> expectedSource;  // panorama pair p holds sweep pair expectedSource[p]
    };
    const Case cases[] = {{2, {0}}, {5, {3, 2, 1, 0}}, {6, {4, 3, 2, 1, 0}}};
    for (const Case& cs : cases) {
        Stats st;
        for (int k = 0; k + 1 < cs.count; ++k)
            for (int c = 0; c < 3; ++c) st.setPair(k, c, 10.0f * k + c, 10.0f * k + c + 0.5f);
        kamoReverseOverlapColorStats(cs.count, st.fwd(), st.bwd());
        for (int p = 0; p + 1 < cs.count; ++p)
            for (int c = 0; c < 3; ++c) {
                const int src = cs.expectedSource[p];
                EXPECT_EQ(st.s->overlapLogMeanFwd[p][p + 1][c], 10.0f * src + c);
                EXPECT_EQ(st.s->overlapLogMeanBwd[p + 1][p][c], 10.0f * src + c + 0.5f);
            }
    }
}

// A reverse sweep of 5 accepted key frames of which only 3 stay registered:
// the panorama's two pairs are the last two pairs of the sweep.
TEST(ReverseOverlapColorStats, KeptRunUsesItsOwnPairs) {
    Stats st;
    const float a[4] = {3.0f, 4.0f, 5.0f, 6.0f}, b[4] = {3.2f, 3.7f, 5.5f, 5.8f};
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 3; ++c) st.setPair(k, c, a[k], b[k]);
    kamoReverseOverlapColorStats(5, st.fwd(), st.bwd());
    std::vector<float> g = solve(st, 3);
    std::vector<double> ref = referenceGains({a[3], a[2]}, {b[3], b[2]});
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(g[k * 3], ref[k], 1e-5);
}
