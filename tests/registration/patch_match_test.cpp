// Overlap prediction, NCC patch matching and the pruning of weak matches,
// on level images with a known displacement.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include "platform/android_log.h"
#include "platform/memory.h"
#include "registration/image_register.h"
#include "registration/patch_match.h"
#include "support/log_capture.h"

namespace {

// Smooth, corner-rich luma: a few sines plus a hash grain.
uint8_t texture(int r, int c) {
    const double v = 128 + 50 * std::sin(r * 0.21 + 0.3 * std::sin(c * 0.05)) *
                               std::cos(c * 0.17 - r * 0.03) +
                     30 * std::sin((r + 2 * c) * 0.11);
    unsigned h = static_cast<unsigned>(r) * 73856093u ^ static_cast<unsigned>(c) * 19349663u;
    h = (h ^ (h >> 13)) * 0x5bd1e995u;
    const double grain = ((h >> 24) & 31) - 15.5;
    const double x = v + grain;
    return static_cast<uint8_t>(x < 0 ? 0 : (x > 255 ? 255 : x));
}

class LevelPair : public ::testing::Test {
protected:
    // A power-of-two width keeps the pixel <-> normalised round trip exact, so
    // whole-pixel predictions stay whole.
    static const int kH = 192, kW = 256;
    kamoImageRegisterTarsa reg{nullptr, kH, kW, 3, 0, 1.0f, 1.0f};

    void SetUp() override { ASSERT_EQ(reg.AllocPyramids(), 0); }
    void TearDown() override { reg.FreePyramids(); }

    // Set B holds the texture, set A the texture displaced by (dy, dx).
    void fill(int dy, int dx, bool flatB = false, bool flatA = false) {
        const int s = reg.levelStride[0];
        for (int r = 0; r < kH; ++r)
            for (int c = 0; c < kW; ++c) {
                reg.pyramidSetB[0][r * s + c] = flatB ? 90 : texture(r, c);
                reg.pyramidSetA[0][r * s + c] = flatA ? 60 : texture(r - dy, c - dx);
            }
    }
    // Row-vector homography translating level-0 pixels by (dy, dx).
    void translation(float dy, float dx, float H[9]) {
        mat3SetIdentity(H);
        H[6] = dy * reg.levelToNormMatrices[0][0];
        H[7] = dx * reg.levelToNormMatrices[0][4];
    }
    struct Arrays {
        std::vector<float> nr, nc, mr, mc, ncc, fr, fc;
        explicit Arrays(int n) : nr(n), nc(n), mr(n, -99), mc(n, -99), ncc(n, -99), fr(n), fc(n) {}
    };
    void match(Arrays& a, int32_t* n, const float H[9], int radius) {
        reg._kamoMatchFeaturesNcc(a.nr.data(), a.nc.data(), a.mr.data(), a.mc.data(), a.ncc.data(),
                                  a.fr.data(), a.fc.data(), n, H, radius, 0, reg.pyramidSetA[0],
                                  reg.levelStride[0], kW, kH, reg.pyramidSetB[0]);
    }
    Arrays grid(int32_t* n) {
        Arrays a(432);
        int i = 0;
        // 35 features: few enough that none is pruned.
        for (int r = 30; r < kH - 30; r += 28)
            for (int c = 30; c < kW - 30; c += 28, ++i) {
                a.fr[i] = float(r);
                a.fc[i] = float(c);
            }
        *n = i;
        return a;
    }
};

}  // namespace

TEST_F(LevelPair, IdentityOverlapIsTheWholeLevel) {
    float H[9];
    mat3SetIdentity(H);
    int32_t r0, r1, c0, c1;
    reg._kamoOverlapRegion(&r0, &r1, &c0, &c1, kH, kW, 0, H);
    EXPECT_EQ(r0, 0);
    EXPECT_EQ(r1, kH - 1);
    EXPECT_EQ(c0, 0);
    EXPECT_EQ(c1, kW - 1);
}

TEST_F(LevelPair, OverlapOfAShiftedFrame) {
    // A shows B moved 100 columns left and 10 rows down: B's columns from 100
    // on and rows up to kH - 11 lie in A.
    float H[9];
    translation(10, -100, H);
    int32_t r0, r1, c0, c1;
    reg._kamoOverlapRegion(&r0, &r1, &c0, &c1, kH, kW, 0, H);
    EXPECT_NEAR(c0, 100, 1);
    EXPECT_EQ(c1, kW - 1);
    EXPECT_EQ(r0, 0);
    EXPECT_NEAR(r1, kH - 10, 1);
    // At level 1 the same shift is half as many pixels.
    reg._kamoOverlapRegion(&r0, &r1, &c0, &c1, kH / 2, kW / 2, 1, H);
    EXPECT_NEAR(c0, 50, 1);
    EXPECT_EQ(c1, kW / 2 - 1);
}

TEST_F(LevelPair, MatchesFindTheDisplacement) {
    fill(5, -7);
    int32_t n;
    Arrays a = grid(&n);
    const int32_t n0 = n;
    float H[9];
    mat3SetIdentity(H);  // prediction off by (5, -7); the window finds it
    match(a, &n, H, 8);
    ASSERT_EQ(n0, 35);
    ASSERT_EQ(n, n0);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(a.mr[i], a.fr[i] + 5) << i;
        EXPECT_EQ(a.mc[i], a.fc[i] - 7) << i;
        EXPECT_GT(a.ncc[i], 0.999f) << i;
    }
}

// Small windows are read from a float copy, large ones from the bytes; both
// must find the same true displacement, also where the window is clamped at
// the level's edges.
TEST_F(LevelPair, EveryWindowSizeFindsTheDisplacement) {
    fill(12, -15);
    float H[9];
    mat3SetIdentity(H);
    for (int radius : {15, 20, 21, 40, 120}) {
        int32_t n;
        Arrays a = grid(&n);
        match(a, &n, H, radius);
        ASSERT_EQ(n, 35) << radius;
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(a.mr[i], a.fr[i] + 12) << radius << " " << i;
            EXPECT_EQ(a.mc[i], a.fc[i] - 15) << radius << " " << i;
            EXPECT_GT(a.ncc[i], 0.999f) << radius << " " << i;
        }
    }
}

// With an estimate 0.4 px off, the template must still be the feature's own
// neighbourhood: the match is where the feature really went, not a pixel
// beside it.
TEST_F(LevelPair, ImpreciseEstimateStillMatchesTheFeatureItself) {
    fill(5, -7);
    int32_t n;
    Arrays a = grid(&n);
    float H[9];
    translation(5.4f, -6.6f, H);
    match(a, &n, H, 4);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(a.mr[i], a.fr[i] + 5) << i;
        EXPECT_EQ(a.mc[i], a.fc[i] - 7) << i;
        EXPECT_GT(a.ncc[i], 0.999f) << i;
    }
}

TEST_F(LevelPair, FlatTemplateGivesTheNoCandidateResult) {
    fill(0, 0, /*flatB=*/true);
    int32_t n;
    Arrays a = grid(&n);
    float H[9];
    translation(2.5f, -3.5f, H);
    match(a, &n, H, 4);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(a.ncc[i], 0.0f);
        EXPECT_EQ(a.mr[i], std::trunc(a.fr[i] + 2.5f)) << i;
        EXPECT_EQ(a.mc[i], std::trunc(a.fc[i] - 3.5f)) << i;
    }
}

// Predictions from a wild estimate (infinite, NaN, enormous) must become
// no-match results with finite positions, and no read may leave the buffers.
TEST_F(LevelPair, WildEstimatesGiveNoMatchWithFinitePositions) {
    fill(0, 0);
    const float inf = INFINITY, nan = std::nanf("");
    const float wild[][9] = {
        {1, 0, 0, 0, 1, 0, 0, 0, 0},          // every point at infinity
        {1, 0, 0, 0, 1, 0, nan, 0, 1},        // NaN translation
        {1, 0, 0, 0, 1, 0, inf, -inf, 1},     // infinite translation
        {1e30f, 0, 0, 0, 1e30f, 0, 0, 0, 1},  // enormous scale
        {1, 0, 1e-30f, 0, 1, 0, 0, 0, 1e-30f},
    };
    for (int k = 0; k < 5; ++k) {
        int32_t n;
        Arrays a = grid(&n);
        match(a, &n, wild[k], 16);
        for (int i = 0; i < n; ++i) {
            EXPECT_TRUE(std::isfinite(a.mr[i]) && std::isfinite(a.mc[i])) << i;
            EXPECT_LE(std::fabs(a.mr[i]), 1048576.0f);
            EXPECT_LE(std::fabs(a.mc[i]), 1048576.0f);
            EXPECT_TRUE(std::isfinite(a.ncc[i])) << i;
            EXPECT_GE(a.ncc[i], 0.0f);
            // The first three predict no finite position at all: no match.
            if (k < 3) {
                EXPECT_EQ(a.ncc[i], 0.0f) << k << " " << i;
            }
        }
    }
}

TEST_F(LevelPair, FarPredictionsSqueezeTheWindowAgainstTheEdge) {
    float H[9];
    translation(-400, 0, H);  // feature row 100 is predicted at row -300
    for (bool flatA : {false, true}) {
        fill(0, 0, false, flatA);
        int32_t n = 1;
        Arrays a(432);
        a.fr[0] = 100;
        a.fc[0] = 100;
        match(a, &n, H, 4);
        if (flatA) {
            // No candidate scores: the truncated prediction, score 0.
            EXPECT_EQ(a.mr[0], -300.0f);
            EXPECT_EQ(a.mc[0], 100.0f);
            EXPECT_EQ(a.ncc[0], 0.0f);
        } else {
            // The window collapses onto row 3, the first whose patch fits.
            EXPECT_EQ(a.mr[0], 3.0f);
            EXPECT_GE(a.mc[0], 96.0f);
            EXPECT_LE(a.mc[0], 104.0f);
            EXPECT_GT(a.ncc[0], 0.0f);
        }
    }
}

namespace {

struct PruneCase {
    std::vector<float> ncc, margin;
};

int32_t prune(PruneCase& c, std::vector<float>* keptOrder) {
    const int n = static_cast<int>(c.ncc.size());
    std::vector<float> ids(n);
    std::iota(ids.begin(), ids.end(), 0.0f);
    std::vector<float> a = ids, b = ids, d = ids, e = ids, f = ids, g = ids;
    bexo::MatchView v{a.data(), b.data(), d.data(), e.data(), f.data(), g.data(), c.ncc.data()};
    const int32_t kept = bexo::pruneWeakMatches(v, c.margin.data(), n);
    keptOrder->assign(a.begin(), a.begin() + kept);
    // All seven arrays move together.
    for (int i = 0; i < kept; ++i) {
        EXPECT_EQ(b[i], a[i]);
        EXPECT_EQ(g[i], a[i]);
    }
    return kept;
}

std::vector<float> range(int from, int to) {
    std::vector<float> v;
    for (int i = from; i < to; ++i) v.push_back(float(i));
    return v;
}

}  // namespace

TEST(PruneWeakMatches, EightyOrFewerAreAllKept) {
    LogCapture cap;
    PruneCase c{std::vector<float>(80, 0.1f), std::vector<float>(80, 0.0f)};
    std::vector<float> order;
    EXPECT_EQ(prune(c, &order), 80);
    EXPECT_TRUE(cap.has(ANDROID_LOG_DEBUG, "Panorama", "numPnts do not drop weak ones this time.\n"));
    cap.clear();
    PruneCase c81{std::vector<float>(81, 0.9f), std::vector<float>(81, 0.2f)};
    c81.ncc[40] = 0.1f;
    EXPECT_EQ(prune(c81, &order), 80);
    EXPECT_EQ(cap.count("numPnts do not drop weak ones this time.\n"), 0);
}

TEST(PruneWeakMatches, ScoreThresholdIsClampedIntoItsRange) {
    std::vector<float> order;
    // 85th largest score 0.99: the threshold drops to 0.95 and the ten 0.9s go.
    PruneCase high{std::vector<float>(100, 0.99f), std::vector<float>(100, 0.5f)};
    for (int i = 0; i < 10; ++i) high.ncc[90 + i] = 0.9f;
    EXPECT_EQ(prune(high, &order), 90);
    EXPECT_EQ(order, range(0, 90));
    // 85th largest 0.3: the threshold rises to 0.55; fewer than 75 pass the
    // margin so only the score counts.
    PruneCase low{std::vector<float>(100, 0.3f), std::vector<float>(100, 0.1f)};
    for (int i = 0; i < 50; ++i) low.ncc[2 * i] = 0.6f;
    EXPECT_EQ(prune(low, &order), 50);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], float(2 * i));
    // Nothing reaches 0.55: all stay.
    PruneCase none{std::vector<float>(100, 0.3f), std::vector<float>(100, 0.1f)};
    EXPECT_EQ(prune(none, &order), 100);
}

TEST(PruneWeakMatches, MarginThresholdIsRelaxedWhenTooFewPass) {
    std::vector<float> order;
    // 88 good scores (ids 0..87) and 12 poor ones with the largest margins.
    PruneCase c{std::vector<float>(100, 0.9f), std::vector<float>(100, 0.0f)};
    for (int i = 88; i < 100; ++i) {
        c.ncc[i] = 0.5f;
        c.margin[i] = 1.0f;
    }
    // Good margins: 72 at 0.5, 2 at 0.3, 1 at 0.2, 1 at 0.1, 12 at 0.05.
    for (int i = 0; i < 88; ++i)
        c.margin[i] = i < 72 ? 0.5f : i < 74 ? 0.3f : i < 75 ? 0.2f : i < 76 ? 0.1f : 0.05f;
    // The 85th margin (0.3) passes 74 < 75; index (100 + 74) / 2 - 1 = 86
    // gives 0.2, which passes 75.
    EXPECT_EQ(prune(c, &order), 75);
    EXPECT_EQ(order, range(0, 75));

    // When even the relaxed margin passes too few, the margin is dropped.
    PruneCase d{std::vector<float>(100, 0.5f), std::vector<float>(100, 1.0f)};
    for (int i = 0; i < 85; ++i) {
        d.ncc[i] = 0.9f;
        d.margin[i] = 0.001f * i;
    }
    EXPECT_EQ(prune(d, &order), 85);
    EXPECT_EQ(order, range(0, 85));
}
