#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <array>
#include <memory>
#include <random>
#include <vector>

#include "compositing/color_matching.h"
#include "compositing/overlap_color_stats.h"
#include "common/stitching_state.h"
#include "platform/android_log.h"
#include "platform/memory.h"
#include "support/device_camera.h"
#include "support/log_capture.h"
#include "support/portable_kernels.h"
#include "support/scene_renderer.h"

namespace {

// The statistics are large: keep them off the stack.
struct Stats {
    std::unique_ptr<PanoOverlapColorStats> s{new PanoOverlapColorStats};
    Stats() { bexo::clearOverlapColorStats(fwd(), bwd()); }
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

// Weight of a measured pair against keeping a correction near none.
const double kPairWeight = 1.0e4;

// Independent reference: the least-squares problem in double precision over
// the log corrections t (pair k: t_k - t_k+1 should be b_k - a_k, each key
// frame of a pair pulled toward t = 0), normal equations solved by Gaussian
// elimination with partial pivoting; gains exp(t / 2.2) on byte values.
std::vector<double> referenceGains(const std::vector<double>& a, const std::vector<double>& b) {
    const int n = static_cast<int>(a.size()) + 1;
    std::vector<std::vector<double>> m(n, std::vector<double>(n + 1, 0.0));
    for (int k = 0; k + 1 < n; ++k) {
        m[k][k] += 1;
        m[k + 1][k + 1] += 1;
        if (a[k] == 0 && b[k] == 0) continue;
        // d/dt of w (t_k - t_k+1 - (b_k - a_k))^2
        const double d = b[k] - a[k];
        m[k][k] += kPairWeight;
        m[k + 1][k + 1] += kPairWeight;
        m[k][k + 1] -= kPairWeight;
        m[k + 1][k] -= kPairWeight;
        m[k][n] += kPairWeight * d;
        m[k + 1][n] -= kPairWeight * d;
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
    for (double& v : x) v = std::exp(v / 2.2);
    return x;
}

// A translation by dx columns, from A's pixels onto B's.
std::array<float, 9> shiftHomography(double dx, double dy = 0) {
    return {1, 0, static_cast<float>(dx), 0, 1, static_cast<float>(dy), 0, 0, 1};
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

// Key frame 1 is 21 % brighter than key frame 0 in gamma-expanded terms of
// byte values (its log means are 2.2 ln 1.21 higher): the gains meet half
// way, 1.1 and 1 / 1.1, up to the weak pull toward 1 (w / (2w + 1)).
TEST(GlobalColorMatching, TwoImageExample) {
    Stats st;
    const double d = 2.2 * std::log(1.21);
    for (int c = 0; c < 3; ++c) st.setPair(0, c, 9.0f, static_cast<float>(9.0 + d));
    std::vector<float> g = solve(st, 2);
    const double e = kPairWeight / (2 * kPairWeight + 1);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(g[0 * 3 + c], std::pow(1.21, 0.5 * 2 * e), 1e-4);
        EXPECT_NEAR(g[1 * 3 + c], std::pow(1.21, -0.5 * 2 * e), 1e-4);
        EXPECT_NEAR(g[0 * 3 + c], 1.1, 1e-3);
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

TEST(OverlapLogMeanColor, UniformOverlapStoresLogOfGammaValue) {
    const int W = 32, H = 16;
    int32_t gamma[256];
    kamoBuildGammaTable(gamma);
    std::vector<uint8_t> a(W * H * 3 / 2, 128), b(W * H * 3 / 2, 90);
    Stats st;
    const std::array<float, 9> G = shiftHomography(0);
    kamoOverlapLogMeanColor(3, a.data(), b.data(), W, H, G.data(), st.fwd(), st.bwd(), gamma);
    for (int c = 0; c < 3; ++c) {
        EXPECT_FLOAT_EQ(st.s->overlapLogMeanFwd[2][3][c], std::log(float(gamma[128])));
        EXPECT_FLOAT_EQ(st.s->overlapLogMeanBwd[3][2][c], std::log(float(gamma[90])));
    }
}

// The overlap is where the homography puts it, not anywhere else: A shows
// 40 in front of the overlap and a scene s(x) from column d on, B the same
// scene from its column 0 and 240 after it. Both means are those of the
// scene over the overlap, whatever the shift, the vertical offset or the
// side the overlap is on.
TEST(OverlapLogMeanColor, MeasuresExactlyTheRegisteredOverlap) {
    const int W = 96, H = 40;
    int32_t gamma[256];
    kamoBuildGammaTable(gamma);
    auto scene = [](int c, int x, int y) { return 60 + 30 * c + (7 * x + 3 * y) % 50; };
    struct Case {
        int d, dy;
    };
    for (const Case cs : {Case{30, 0}, Case{48, 0}, Case{62, 4}, Case{20, -6}}) {
        std::vector<uint8_t> a(W * H * 3 / 2), b(W * H * 3 / 2);
        // Scene point (x, y) is A's pixel (x + d, y) and B's (x, y + dy).
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                a[y * W + x] = static_cast<uint8_t>(x < cs.d ? 40 : scene(0, x - cs.d, y));
                const int ys = y - cs.dy;
                b[y * W + x] = static_cast<uint8_t>(
                    x < W - cs.d && ys >= 0 && ys < H ? scene(0, x, ys) : 240);
            }
        for (int y = 0; y < H / 2; ++y)
            for (int p = 0; p < W / 2; ++p)
                for (int c = 1; c <= 2; ++c) {
                    const int x = 2 * p, ys = 2 * y - cs.dy;
                    a[W * H + y * W + x + c - 1] =
                        static_cast<uint8_t>(x < cs.d ? 40 : scene(c, x - cs.d, 2 * y));
                    b[W * H + y * W + x + c - 1] = static_cast<uint8_t>(
                        x < W - cs.d && ys >= 0 && ys < H ? scene(c, x, ys) : 240);
                }
        // Brute force: the scene over the part seen by both.
        double sum[3] = {0, 0, 0}, n[3] = {0, 0, 0};
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W - cs.d; ++x) {
                if (y + cs.dy < 0 || y + cs.dy >= H) continue;
                sum[0] += gamma[scene(0, x, y)];
                n[0] += 1;
                if (x % 2 == 0 && y % 2 == 0)
                    for (int c = 1; c <= 2; ++c) {
                        sum[c] += gamma[scene(c, x, y)];
                        n[c] += 1;
                    }
            }
        Stats st;
        const std::array<float, 9> G = shiftHomography(-cs.d, cs.dy);
        kamoOverlapLogMeanColor(1, a.data(), b.data(), W, H, G.data(), st.fwd(), st.bwd(), gamma);
        for (int c = 0; c < 3; ++c) {
            const double expected = std::log(sum[c] / n[c]);
            EXPECT_NEAR(st.s->overlapLogMeanFwd[0][1][c], expected, 1e-5) << cs.d << " " << c;
            EXPECT_NEAR(st.s->overlapLogMeanBwd[1][0][c], expected, 1e-5) << cs.d << " " << c;
        }
    }
}

// Homographies that carry blocks out of B on every side, behind the camera
// (w <= 0) and to non-numbers: the accepted blocks and their sums are those
// of the block-by-block rule, evaluated here in plain float.
TEST(OverlapLogMeanColor, BlockRuleOnEveryKindOfHomography) {
    const int W = 150, H = 62;  // 75 blocks across: not a multiple of 4 or 8
    int32_t gamma[256];
    kamoBuildGammaTable(gamma);
    std::mt19937 rng(5);
    std::vector<uint8_t> a(W * H * 3 / 2), b(a.size());
    for (auto& v : a) v = static_cast<uint8_t>(1 + rng() % 255);
    for (auto& v : b) v = static_cast<uint8_t>(1 + rng() % 255);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int trial = 0; trial < 40; ++trial) {
        std::array<float, 9> G = {1.0f + 0.3f * u(rng), 0.2f * u(rng), 60.0f * u(rng),
                                  0.2f * u(rng), 1.0f + 0.3f * u(rng), 30.0f * u(rng),
                                  0.01f * u(rng), 0.02f * u(rng), 1.0f + 0.5f * u(rng)};
        if (trial % 10 == 1) G[8] = -0.2f;  // the far side behind
        if (trial % 10 == 3)                // all behind, numerators too
            for (float& g : G) g = -g;
        if (trial % 10 == 5) G[2] = INFINITY;         // no finite column
        if (trial % 10 == 7) G[6] = G[7] = G[8] = 0;  // w = 0 everywhere
        if (trial % 10 == 9)  // odd shifts: centres exactly on block edges
            G = {1, 0, static_cast<float>(4 * (trial / 10) + 1), 0, 1, static_cast<float>(2 * (trial / 10) - 3), 0, 0, 1};
        int64_t sum[2][3] = {{0, 0, 0}, {0, 0, 0}}, blocks = 0;
        for (int by = 0; by < H / 2; ++by)
            for (int bx = 0; bx < W / 2; ++bx) {
                const float x = 2.0f * static_cast<float>(bx) + 0.5f;
                const float y = 2.0f * static_cast<float>(by) + 0.5f;
                const float w = G[6] * x + G[7] * y + G[8];
                if (!(w > 0.0f)) continue;
                const float xb = (G[0] * x + G[1] * y + G[2]) / w;
                const float yb = (G[3] * x + G[4] * y + G[5]) / w;
                const float hx = 0.5f * (xb + 0.5f), hy = 0.5f * (yb + 0.5f);
                if (!(hx >= 0.0f && hx < W / 2 && hy >= 0.0f && hy < H / 2)) continue;
                const int at[2][2] = {{bx, by}, {static_cast<int>(hx), static_cast<int>(hy)}};
                for (int side = 0; side < 2; ++side) {
                    const uint8_t* img = side == 0 ? a.data() : b.data();
                    const int qx = at[side][0], qy = at[side][1];
                    for (int k = 0; k < 4; ++k) sum[side][0] += gamma[img[(2 * qy + k / 2) * W + 2 * qx + k % 2]];
                    sum[side][1] += gamma[img[W * H + qy * W + 2 * qx]];
                    sum[side][2] += gamma[img[W * H + qy * W + 2 * qx + 1]];
                }
                ++blocks;
            }
        // The block lanes of this processor, then the portable form.
        for (bool portable : {false, true}) {
            PortableKernels forms(portable);
            Stats st;
            kamoOverlapLogMeanColor(1, a.data(), b.data(), W, H, G.data(), st.fwd(), st.bwd(), gamma);
            for (int c = 0; c < 3; ++c) {
                float expected[2] = {0.0f, 0.0f};
                if (blocks >= 64)
                    for (int side = 0; side < 2; ++side)
                        expected[side] = std::log(static_cast<float>(sum[side][c]) /
                                                  ((c == 0 ? 4.0f : 1.0f) * static_cast<float>(blocks)));
                EXPECT_EQ(st.s->overlapLogMeanFwd[0][1][c], expected[0]) << trial << " " << c << " " << portable;
                EXPECT_EQ(st.s->overlapLogMeanBwd[1][0][c], expected[1]) << trial << " " << c << " " << portable;
            }
        }
    }
}

// Statistics left from an earlier panorama, a failed registration, an
// overlap too thin to measure, or a black channel must not reach the gains.
TEST(OverlapLogMeanColor, UnmeasurablePairsAreNeutral) {
    const int W = 64, H = 32;
    int32_t gamma[256];
    kamoBuildGammaTable(gamma);
    std::vector<uint8_t> a(W * H * 3 / 2, 200), b(W * H * 3 / 2, 60);
    Stats st;
    auto stale = [&]() {
        for (int c = 0; c < 3; ++c) st.setPair(0, c, 9.0f, 4.0f);  // an earlier panorama's pair
    };
    struct Case {
        const char* name;
        bool registered;
        double dx;
    };
    for (const Case cs : {Case{"not registered", false, 0}, Case{"beyond the frame", true, -W},
                          Case{"one column", true, -(W - 1)}, Case{"behind", true, W}}) {
        stale();
        LogCapture cap;
        const std::array<float, 9> G = shiftHomography(cs.dx);
        kamoOverlapLogMeanColor(1, a.data(), b.data(), W, H, cs.registered ? G.data() : nullptr,
                                st.fwd(), st.bwd(), gamma);
        EXPECT_TRUE(cap.has(ANDROID_LOG_DEBUG, "Panorama", "Failed to calculate mean color.\n"))
            << cs.name;
        for (float v : solve(st, 2)) EXPECT_EQ(v, 1.0f) << cs.name;
    }

    // Black V plane in A: V is left out, Y and U are measured.
    stale();
    std::vector<uint8_t> dark = a;
    for (int i = W * H; i < W * H * 3 / 2; i += 2) dark[i] = 0;
    const std::array<float, 9> G = shiftHomography(-8);
    kamoOverlapLogMeanColor(1, dark.data(), b.data(), W, H, G.data(), st.fwd(), st.bwd(), gamma);
    std::vector<float> g = solve(st, 2);
    EXPECT_EQ(g[1], 1.0f);
    EXPECT_EQ(g[4], 1.0f);
    // A is brighter: its gain lowers it, B's raises it, to meet at sqrt(200 * 60).
    EXPECT_NEAR(g[0] * 200.0, g[3] * 60.0, 0.5);
    EXPECT_NEAR(g[0] * 200.0, std::sqrt(200.0 * 60.0), 0.5);

    // Clearing for a new panorama removes everything.
    bexo::clearOverlapColorStats(st.fwd(), st.bwd());
    for (float v : solve(st, 5)) EXPECT_EQ(v, 1.0f);
}

TEST(GlobalColorMatching, NonFiniteStatisticsGiveUnitGains) {
    Stats st;
    st.setPair(0, 0, NAN, NAN);
    st.setPair(0, 1, -INFINITY, 5.0f);
    st.setPair(0, 2, 2.0f, 1.0f);
    std::vector<float> g = solve(st, 2);
    EXPECT_EQ(g[0], 1.0f);
    EXPECT_EQ(g[3], 1.0f);
    EXPECT_EQ(g[1], 1.0f);
    EXPECT_EQ(g[4], 1.0f);
    const std::vector<double> ref = referenceGains({2.0}, {1.0});
    EXPECT_NEAR(g[2], ref[0], 5e-5);
    EXPECT_NEAR(g[5], ref[1], 5e-5);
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
        bexo::reverseOverlapColorStats(cs.count, st.fwd(), st.bwd());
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
    bexo::reverseOverlapColorStats(5, st.fwd(), st.bwd());
    std::vector<float> g = solve(st, 3);
    std::vector<double> ref = referenceGains({a[3], a[2]}, {b[3], b[2]});
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(g[k * 3], ref[k], 1e-5);
}

namespace {

// Pixel-to-pixel homography from a camera posed a to one posed b (world ->
// camera rotations of the renderer), focal f, principal point at the frame
// centre: K Rb Ra^T K^-1, row-major with h8 = 1.
std::array<float, 9> trueHomography(const CameraPose& pa, const CameraPose& pb, double f, int W,
                                    int H) {
    double Ra[9], Rb[9];
    poseMatrix(pa, Ra);
    poseMatrix(pb, Rb);
    const double cx = (W - 1) * 0.5, cy = (H - 1) * 0.5;
    const double K[9] = {f, 0, cx, 0, f, cy, 0, 0, 1};
    const double Kinv[9] = {1 / f, 0, -cx / f, 0, 1 / f, -cy / f, 0, 0, 1};
    double RbRaT[9], t[9], h[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            RbRaT[i * 3 + j] = 0;
            for (int k = 0; k < 3; ++k) RbRaT[i * 3 + j] += Rb[i * 3 + k] * Ra[j * 3 + k];
        }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            t[i * 3 + j] = 0;
            for (int k = 0; k < 3; ++k) t[i * 3 + j] += RbRaT[i * 3 + k] * Kinv[k * 3 + j];
        }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            h[i * 3 + j] = 0;
            for (int k = 0; k < 3; ++k) h[i * 3 + j] += K[i * 3 + k] * t[k * 3 + j];
        }
    std::array<float, 9> out;
    for (int i = 0; i < 9; ++i) out[i] = static_cast<float>(h[i] / h[8]);
    return out;
}

struct StateBox {
    PanoStitchingState* s = bexo::heapNew<PanoStitchingState>();
    ~StateBox() { bexo::heapDelete(s); }
};

}  // namespace

// Key frames of the phone (2000 x 1500, the 65-degree long side; the
// viewfinder is 1920 x 1080 of the same field) rendered half a side apart
// with known exposure factors, a slight pitch and roll, and sensor noise,
// over both photographs and a procedural texture. The tracker's positions
// (viewfinder units, off by 12 px + 2 %) are in the store; the statistics
// are taken where the true homography puts each overlap, as the
// registration does. The gains must undo the exposure: gain x factor is the
// same for every key frame within 1 %, and chroma (not exposed) keeps one
// gain throughout.
TEST(OverlapColorStats, GainsUndoRenderedExposureAtTheDeviceGeometry) {
    const int W = 2000, H = 1500, N = 5;
    const double f = deviceFocal(W, H);
    const double factor[N] = {1.0, 0.86, 0.95, 0.8, 0.92};
    const double step = std::atan(0.5 * W / f);
    const std::vector<ScenePicture> scenes = {testPhoto("aitzgorri.jpg"),
                                              testPhoto("picos_de_europa.jpg"),
                                              makeProceduralPicture(2048, 1024, 5)};
    auto [scene, layout, cam] = deviceCamera(W, H);
    for (size_t si = 0; si < scenes.size(); ++si) {
        // Panorama image i, in panning order.
        std::vector<Nv21Image> images;
        std::vector<CameraPose> poses;
        for (int i = 0; i < N; ++i) {
            CameraPose p;
            p.yaw = 0.3 + step * i;
            p.pitch = 0.01 * std::sin(1.7 * i);
            p.roll = 0.008 * std::cos(2.3 * i);
            poses.push_back(p);
            FrameEffects fx;
            fx.exposureGain = factor[i];
            fx.noiseSigma = 1.0;
            fx.seed = static_cast<uint32_t>(i + 1);
            images.push_back(renderRotating(scenes[si], scene, layout, cam, p, fx));
        }
        // Forward, key frame k is image k; in reverse (against the panning
        // direction) it is image N - 1 - k.
        for (int reverse = 0; reverse < 2; ++reverse) {
            auto image = [&](int k) { return reverse ? N - 1 - k : k; };
            StateBox st;
            ASSERT_NE(st.s, nullptr);
            initColorTables(st.s);
            float* fwd = &st.s->overlapLogMeanFwd[0][0][0];
            float* bwd = &st.s->overlapLogMeanBwd[0][0][0];
            bexo::clearOverlapColorStats(fwd, bwd);
            for (int k = 0; k < N; ++k) {
                // The tracker's X: viewfinder pixels, 12 px + 2 % off.
                const double vf = 0.5 * 1920 * k;
                st.s->keyFramePosX[k] = static_cast<int32_t>(vf + 12 + 0.02 * vf);
            }
            for (int k = 1; k < N; ++k) {
                // The pair's homography maps its first image in panning
                // order onto the second.
                const int first = std::min(image(k - 1), image(k));
                const std::array<float, 9> G =
                    trueHomography(poses[first], poses[first + 1], f, W, H);
                updateOverlapColorStats(st.s, k, images[image(k - 1)].y(), W, H,
                                        images[image(k)].y(), reverse, G.data());
            }
            if (reverse) bexo::reverseOverlapColorStats(N, fwd, bwd);
            float gains[N][3];
            kamoGlobalColorMatching(N, fwd, bwd, &gains[0][0]);
            double mean = 0;
            for (int i = 0; i < N; ++i) mean += gains[i][0] * factor[i] / N;
            for (int i = 0; i < N; ++i) {
                EXPECT_NEAR(gains[i][0] * factor[i] / mean, 1.0, 0.01)
                    << "scene " << si << " reverse " << reverse << " image " << i;
                for (int c = 1; c < 3; ++c)
                    EXPECT_NEAR(gains[i][c] / gains[0][c], 1.0, 0.01)
                        << "scene " << si << " reverse " << reverse << " image " << i << " c " << c;
            }
            // The level stays between the exposures.
            EXPECT_GT(mean, 0.8);
            EXPECT_LT(mean, 1.0);
        }
    }
}
