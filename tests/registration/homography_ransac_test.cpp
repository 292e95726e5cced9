// The multiply-with-carry generator and the robust estimation over
// correspondences drawn from known homographies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "platform/ivu_geom.h"
#include "platform/test_hooks.h"
#include "registration/cmwc_random.h"
#include "registration/image_register.h"
#include "support/fault_injection.h"

// Seeding must overwrite the whole state: the same st is seeded three times here, twice after
// draws have moved it on, and the expected values hold only if nothing of the earlier sequence
// remains.
TEST(CmwcRandom, FirstValuesOfKnownSeeds) {
    // Computed independently from the generator's definition.
    CmwcRandState st;
    cmwcRandSeed(&st, 0);
    EXPECT_EQ(st.carry, 362436u);
    EXPECT_EQ(st.index, 4095u);
    const uint32_t seed0[] = {0xfffa783au, 0xac9b29b5u, 0x59362644u, 0xffff138cu, 0x59352f28u};
    for (uint32_t v : seed0) EXPECT_EQ(cmwcRandNext(&st), v);
    cmwcRandSeed(&st, 12345);
    const uint32_t seed12345[] = {0xf2370371u, 0x9ed7b4ecu, 0x4b72b17bu};
    for (uint32_t v : seed12345) EXPECT_EQ(cmwcRandNext(&st), v);
    // Past one turn of the lag table.
    cmwcRandSeed(&st, 0);
    // The 4096th draw uses the last seeded entry of the table, and the 4097th is the first to
    // build on an entry the generator wrote itself, so a mistake in storing values back shows up
    // only here.
    uint32_t v = 0;
    for (int i = 0; i < 4096; ++i) v = cmwcRandNext(&st);
    EXPECT_EQ(v, 0xfcbcfa6bu);
    EXPECT_EQ(cmwcRandNext(&st), 0x94157a24u);
}

// Traces the limit by hand: the first draw for seed 0 is 0xfffa783a, its low 16 bits are 0x783a =
// 30778, and 30778 / 65535 * 1000 = 469.6, which truncates to 469. The mask 0x3ff leaves it
// unchanged because it is below 1024.
TEST(CmwcRandom, IterationLimitAfterTheFirstImprovementIs469) {
    CmwcRandState st;
    cmwcRandSeed(&st, 0);
    const uint32_t v = cmwcRandNext(&st) & 0xffffu;
    EXPECT_EQ(v, 30778u);
    EXPECT_EQ(static_cast<uint32_t>(static_cast<float>(v) * (randUnitScale * 1000.0f)) & 0x3ffu,
              469u);
    EXPECT_EQ(randUnitScale, static_cast<float>(1.0 / 65535.0));
}

namespace {

// Row-major and applied to a column vector (x, y, 1), so the translation sits in elements 2 and 5.
// For positions within 0.55 of the origin the divisor stays between about 0.97 and 1.03, so
// addTrue never divides by a value near zero.
const double kTruth[9] = {0.995, -0.03, 0.25, 0.028, 0.998, -0.012, 0.04, -0.015, 1.0};

struct Matches {
    std::vector<float> from, to, ncc;
    std::vector<uint16_t> idx;
    std::vector<bool> good;
    void add(double x, double y, double u, double v, float score, bool isGood) {
        // The index is taken before the score is appended, so it equals the position of the match
        // being added.
        idx.push_back(static_cast<uint16_t>(ncc.size()));
        from.push_back(float(x));
        from.push_back(float(y));
        to.push_back(float(u));
        to.push_back(float(v));
        ncc.push_back(score);
        good.push_back(isGood);
    }
    // The noise is added to one coordinate and subtracted from the other, so a noisy match moves
    // along a diagonal by about 1.4 times the given value.
    void addTrue(double x, double y, double noise, float score) {
        const double w = kTruth[6] * x + kTruth[7] * y + kTruth[8];
        add(x, y, (kTruth[0] * x + kTruth[1] * y + kTruth[2]) / w + noise,
            (kTruth[3] * x + kTruth[4] * y + kTruth[5]) / w - noise, score, true);
    }
    // The record borrows the vectors' storage: a later add may reallocate them and leave its
    // pointers dangling. The stride is 2 because x and y are interleaved.
    PanoCorrespondences rec() const {
        PanoCorrespondences r{};
        r.from = from.data();
        r.to = to.data();
        r.fromStride = r.toStride = 2;
        r.count = r.indexCount = static_cast<uint32_t>(ncc.size());
        r.indices = idx.data();
        return r;
    }
};

struct Estimate {
    float H[9];
    std::vector<uint16_t> inliers;
    int64_t fits;
    int32_t result;
};

// The number of fits is the difference of a running counter, so earlier tests do not disturb it.
// The estimator has to set count on failure too, as the inlier range is copied whatever the
// result. The 432-entry arrays exceed the largest set used here, 150 matches.
Estimate estimate(kamoImageRegister& reg, const Matches& m) {
    Estimate e;
    mat3SetIdentity(e.H);
    uint16_t inl[432], a[432], b[432];
    int32_t count = -1;
    const PanoCorrespondences rec = m.rec();
    const int64_t before = bexo::geomFitCalls();
    e.result = reg._kamoEstimateHomography(e.H, inl, &count, &rec, m.ncc.data(),
                                           static_cast<int32_t>(m.ncc.size()), a, b);
    e.fits = bexo::geomFitCalls() - before;
    e.inliers.assign(inl, inl + count);
    return e;
}

class RobustHomography : public ::testing::Test {
protected:
    kamoImageRegisterTarsa reg{nullptr, 1080, 1920, 3, 0, 1.0f, 1.0f};
};

}  // namespace

// The total of 470 depends on the limit derived in the generator test above, so a change of seed
// or of the limit's formula changes it as well.
TEST_F(RobustHomography, ConsistentMatchesStopAfter469Samples) {
    Matches m;
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> pos(-0.5, 0.5);
    for (int i = 0; i < 20; ++i) m.addTrue(pos(rng), pos(rng), 0.0, 0.9f - 0.01f * i);
    const Estimate e = estimate(reg, m);
    EXPECT_EQ(e.result, 0);
    ASSERT_EQ(e.inliers.size(), 20u);
    // 469 samples, then one refit that finds no more.
    EXPECT_EQ(e.fits, 470);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(e.H[i], kTruth[i], 1e-5) << i;
}

TEST_F(RobustHomography, NoInlierEverRunsAllThousandSamples) {
    // Every point on one line: each sample is degenerate.
    Matches m;
    for (int i = 0; i < 30; ++i) {
        const double t = -0.5 + i / 30.0;
        m.add(t, 0.3 * t, t, 0.3 * t + 0.01, 0.8f, false);
    }
    const Estimate e = estimate(reg, m);
    // Finding no inliers is not an error: the result stays 0. Without an improvement the limit is
    // never lowered and no refit follows, hence exactly 1000 fits.
    EXPECT_EQ(e.result, 0);
    EXPECT_EQ(e.inliers.size(), 0u);
    EXPECT_EQ(e.fits, 1000);
    for (float v : e.H) EXPECT_TRUE(std::isfinite(v));
}

TEST_F(RobustHomography, FindsTheInliersAmongOutliersReproducibly) {
    Matches m;
    std::mt19937 rng(21);
    std::uniform_real_distribution<double> pos(-0.55, 0.55);
    std::uniform_real_distribution<double> score(0.6, 0.99);
    std::normal_distribution<double> noise(0.0, 3e-4);
    for (int i = 0; i < 150; ++i) {
        // Every third match is an outlier, giving 50 against 100 true ones. Their score of 0.995
        // lies above the 0.99 bound of the true scores.
        if (i % 3 == 0) {
            // Outliers with the best scores, so the first samples are bad.
            m.add(pos(rng), pos(rng), pos(rng), pos(rng), 0.995f, false);
        } else {
            m.addTrue(pos(rng), pos(rng), noise(rng), float(score(rng)));
        }
    }
    const Estimate e = estimate(reg, m);
    const Estimate again = estimate(reg, m);
    // The drawn positions depend on the standard library's distributions, so this is a bound, not
    // an exact count; it leaves room for a few true matches lost to noise.
    ASSERT_GE(e.inliers.size(), 95u);
    // Indices are positions in the caller's record, and every one is a true match.
    for (uint16_t i : e.inliers) {
        ASSERT_LT(i, m.good.size());
        EXPECT_TRUE(m.good[i]) << i;
    }
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(e.H[i], kTruth[i], 2e-3) << i;
    // A bitwise comparison: the second call on the same object must not be affected by anything
    // the first one left behind, such as an advanced random state.
    EXPECT_EQ(std::memcmp(e.H, again.H, sizeof(e.H)), 0);
    EXPECT_EQ(e.inliers, again.inliers);
}

// Fewer than four matches: the samples repeat them and no fit exists; the
// sample block must still hold four points.
TEST_F(RobustHomography, FewerThanFourMatchesGiveNoInliers) {
    for (int n = 1; n <= 3; ++n) {
        Matches m;
        for (int i = 0; i < n; ++i) m.addTrue(0.1 * i, -0.2 * i, 0.0, 0.9f);
        const Estimate e = estimate(reg, m);
        EXPECT_EQ(e.result, 0);
        EXPECT_EQ(e.inliers.size(), 0u) << n;
        EXPECT_EQ(e.fits, 1000) << n;
    }
}

TEST_F(RobustHomography, FailedWorkingMemoryReportsNoInliers) {
    Matches m;
    // The i % 7 term keeps the points off a single line, so the empty result comes from the failed
    // allocation and not from degenerate samples.
    for (int i = 0; i < 20; ++i) m.addTrue(0.05 * i - 0.5, 0.04 * (i % 7) - 0.2, 0.0, 0.9f);
    const int64_t live = bexo::liveAllocations();
    Estimate e;
    {
        ScopedFault f(bexo::hookAlloc, 1);
        e = estimate(reg, m);
    }
    // The result -1 sets a memory failure apart from a search that merely found no inliers, which
    // returns 0.
    EXPECT_EQ(e.result, -1);
    EXPECT_EQ(e.inliers.size(), 0u);
    EXPECT_EQ(bexo::liveAllocations(), live);
}
