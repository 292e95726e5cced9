// The platform homography fit and evaluation against exact and noisy
// correspondences from known homographies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "platform/ivu_geom.h"
#include "support/portable_kernels.h"

namespace {

struct PointSet {
    std::vector<float> from, to;
    std::vector<uint16_t> idx;
    PanoCorrespondences rec() const {
        PanoCorrespondences r{};
        r.from = from.data();
        r.to = to.data();
        r.fromStride = 2;
        r.toStride = 2;
        r.count = static_cast<uint32_t>(from.size() / 2);
        r.indices = idx.data();
        r.indexCount = static_cast<uint32_t>(idx.size());
        return r;
    }
    void add(double x, double y, double u, double v) {
        idx.push_back(static_cast<uint16_t>(from.size() / 2));
        from.push_back(static_cast<float>(x));
        from.push_back(static_cast<float>(y));
        to.push_back(static_cast<float>(u));
        to.push_back(static_cast<float>(v));
    }
};

void apply(const double* H, double x, double y, double* u, double* v) {
    const double w = H[6] * x + H[7] * y + H[8];
    *u = (H[0] * x + H[1] * y + H[2]) / w;
    *v = (H[3] * x + H[4] * y + H[5]) / w;
}

// A rotation, slight perspective and a shift in normalised units.
const double kTruth[9] = {0.98, -0.035, 0.21, 0.03, 1.01, -0.04, 0.05, -0.02, 1.0};

// Squared distance from point i's image under H to its partner.
double squaredTransfer(const double* H, const PointSet& s, size_t i) {
    double u, v;
    apply(H, s.from[2 * i], s.from[2 * i + 1], &u, &v);
    const double dx = u - s.to[2 * i], dy = v - s.to[2 * i + 1];
    return dx * dx + dy * dy;
}

double transferRms(const float* Hf, const PointSet& s) {
    double H[9];
    for (int i = 0; i < 9; ++i) H[i] = Hf[i];
    double sum = 0.0;
    const size_t n = s.from.size() / 2;
    for (size_t i = 0; i < n; ++i) sum += squaredTransfer(H, s, i);
    return std::sqrt(sum / n);
}

}  // namespace

TEST(HomographyFit, FourPointsGiveTheExactMap) {
    PointSet s;
    const double pts[4][2] = {{-0.5, -0.3}, {0.45, -0.32}, {0.5, 0.31}, {-0.42, 0.28}};
    for (const auto& p : pts) {
        double u, v;
        apply(kTruth, p[0], p[1], &u, &v);
        s.add(p[0], p[1], u, v);
    }
    const PanoCorrespondences rec = s.rec();
    float H[9];
    ASSERT_EQ(ivuGeomHomographyFitf32_v2(&rec, H, 0), 0);
    EXPECT_EQ(H[8], 1.0f);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(H[i], kTruth[i], 2e-6) << i;
    // The four points map onto their partners to float precision.
    EXPECT_LT(transferRms(H, s), 1e-6);
}

TEST(HomographyFit, LeastSquaresOverManyNoisyPointsBeatsTheTruthOnThem) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> pos(-0.6, 0.6);
    std::normal_distribution<double> noise(0.0, 1e-3);
    PointSet s;
    for (int i = 0; i < 200; ++i) {
        const double x = pos(rng), y = pos(rng);
        double u, v;
        apply(kTruth, x, y, &u, &v);
        s.add(x, y, u + noise(rng), v + noise(rng));
    }
    const PanoCorrespondences rec = s.rec();
    float H[9];
    ASSERT_EQ(ivuGeomHomographyFitf32_v2(&rec, H, 0), 0);
    float truth[9];
    for (int i = 0; i < 9; ++i) truth[i] = static_cast<float>(kTruth[i]);
    // A least-squares fit explains its own points at least as well as the
    // homography they came from, and lands close to it.
    const double fitRms = transferRms(H, s), truthRms = transferRms(truth, s);
    EXPECT_LE(fitRms, truthRms * 1.0001);
    EXPECT_GT(fitRms, 0.8e-3);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(H[i], kTruth[i], 2e-3) << i;
}

TEST(HomographyFit, UsesOnlyTheListedPoints) {
    PointSet s;
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> pos(-0.6, 0.6);
    for (int i = 0; i < 30; ++i) {
        const double x = pos(rng), y = pos(rng);
        double u, v;
        apply(kTruth, x, y, &u, &v);
        // Every third point is wild; the index list leaves those out.
        if (i % 3 == 2) u += 0.3;
        s.add(x, y, u, v);
    }
    std::vector<uint16_t> good;
    for (uint16_t i = 0; i < 30; ++i)
        if (i % 3 != 2) good.push_back(i);
    PanoCorrespondences rec = s.rec();
    rec.indices = good.data();
    rec.indexCount = static_cast<uint32_t>(good.size());
    float H[9];
    ASSERT_EQ(ivuGeomHomographyFitf32_v2(&rec, H, 0), 0);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(H[i], kTruth[i], 1e-5) << i;
}

// Degenerate sets: a failed fit leaves H = 0, which the evaluation never
// counts an inlier for, instead of NaN that could slip through comparisons.
TEST(HomographyFit, DegenerateSamplesGiveNoInliers) {
    struct Case {
        const char* name;
        double pts[4][2];
    };
    const Case cases[] = {
        {"three collinear", {{-0.5, -0.5}, {0.0, 0.0}, {0.5, 0.5}, {0.4, -0.3}}},
        {"all collinear", {{-0.5, 0.1}, {-0.1, 0.1}, {0.2, 0.1}, {0.5, 0.1}}},
        {"repeated point", {{-0.5, -0.3}, {-0.5, -0.3}, {0.5, 0.31}, {-0.42, 0.28}}},
        {"one point four times", {{0.1, 0.2}, {0.1, 0.2}, {0.1, 0.2}, {0.1, 0.2}}},
    };
    for (const Case& c : cases) {
        PointSet s;
        for (const auto& p : c.pts) {
            double u, v;
            apply(kTruth, p[0], p[1], &u, &v);
            s.add(p[0], p[1], u, v);
        }
        const PanoCorrespondences rec = s.rec();
        float H[9];
        EXPECT_EQ(ivuGeomHomographyFitf32_v2(&rec, H, 0), -1) << c.name;
        for (int i = 0; i < 9; ++i) {
            EXPECT_TRUE(std::isfinite(H[i])) << c.name;
            EXPECT_EQ(H[i], 0.0f) << c.name;
        }
        std::vector<uint16_t> out(4, 0xffff);
        int32_t count = -1;
        ivuGeomHomographyEvaluatef32(&rec, H, out.data(), &count, 1e9f);
        EXPECT_EQ(count, 0) << c.name;
    }
    // Fewer than four correspondences.
    PointSet three;
    three.add(0.1, 0.1, 0.1, 0.1);
    three.add(0.3, 0.1, 0.3, 0.1);
    three.add(0.1, 0.4, 0.1, 0.4);
    const PanoCorrespondences rec = three.rec();
    float H[9];
    EXPECT_EQ(ivuGeomHomographyFitf32_v2(&rec, H, 0), -1);
}

// The evaluation compares the squared transfer distance with the bound.
TEST(HomographyEvaluate, SquaredTransferDistanceWithinTheBound) {
    const float H[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    PointSet s;
    // Squared distances 0, 2.5e-5, 4.8e-5 | 5.2e-5, 1e-4 along x; then 4.1e-5
    // and 6.1e-5 along a diagonal. A plain distance would accept only the first.
    const double offsets[] = {0.0, 0.005, 0.0069, 0.0072, 0.01};
    for (double d : offsets) s.add(0.1, -0.2, 0.1 + d, -0.2);
    s.add(0.1, -0.2, 0.1 + 0.004, -0.2 + 0.005);
    s.add(0.1, -0.2, 0.1 + 0.006, -0.2 + 0.005);
    const PanoCorrespondences rec = s.rec();
    std::vector<uint16_t> out(rec.indexCount);
    int32_t count = 0;
    ASSERT_EQ(ivuGeomHomographyEvaluatef32(&rec, H, out.data(), &count, 5e-5f), 0);
    ASSERT_EQ(count, 4);
    const uint16_t expect[] = {0, 1, 2, 5};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], expect[i]);
}

TEST(HomographyEvaluate, NonFiniteMapsAndPointsAtInfinityNeverQualify) {
    PointSet s;
    s.add(0.5, 0.0, 0.5, 0.0);
    s.add(1.0, 0.0, 1.0, 0.0);
    const PanoCorrespondences rec = s.rec();
    std::vector<uint16_t> out(2);
    int32_t count = 0;
    // w = 1 - x: x = 1 goes to infinity, x = 0.5 maps to (1, 0).
    const float toInfinity[9] = {1, 0, 0, 0, 1, 0, -1, 0, 1};
    ivuGeomHomographyEvaluatef32(&rec, toInfinity, out.data(), &count, 1e30f);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(out[0], 0);
    const float withNan[9] = {1, 0, 0, 0, 1, 0, 0, 0, std::nanf("")};
    ivuGeomHomographyEvaluatef32(&rec, withNan, out.data(), &count, 1e30f);
    EXPECT_EQ(count, 0);
    const float withInf[9] = {1, 0, INFINITY, 0, 1, 0, 0, 0, 1};
    ivuGeomHomographyEvaluatef32(&rec, withInf, out.data(), &count, 1e30f);
    EXPECT_EQ(count, 0);
}

// Random maps and points: each point qualifies exactly when its squared
// transfer distance, worked out in double precision on its own, is within
// the bound; bounds sit on the points' own distances, so a change in the
// rounding of either coordinate shows.
TEST(HomographyEvaluate, SelectionEqualsADoublePrecisionReference) {
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> coord(-1.0f, 1.0f), tilt(-0.3f, 0.3f), noise(-0.02f, 0.02f);
    for (int trial = 0; trial < 20; ++trial) {
        float H[9] = {1 + tilt(rng), tilt(rng), tilt(rng), tilt(rng), 1 + tilt(rng),
                      tilt(rng),     tilt(rng), tilt(rng), 1};
        double h[9];
        for (int i = 0; i < 9; ++i) h[i] = H[i];
        PointSet s;
        for (int i = 0; i < 100; ++i) {
            const float x = coord(rng), y = coord(rng);
            double u, v;
            apply(h, x, y, &u, &v);
            s.add(x, y, u + noise(rng), v + noise(rng));
        }
        std::vector<double> d2(100);
        for (int i = 0; i < 100; ++i) d2[i] = squaredTransfer(h, s, static_cast<size_t>(i));
        const PanoCorrespondences rec = s.rec();
        for (int k = 0; k < 100; k += 7) {
            const float bound = static_cast<float>(d2[k]);
            std::vector<uint16_t> expect;
            for (int i = 0; i < 100; ++i)
                if (d2[i] <= static_cast<double>(bound)) expect.push_back(static_cast<uint16_t>(i));
            // The division of this processor, then the portable one.
            for (bool portable : {false, true}) {
                PortableKernels forms(portable);
                std::vector<uint16_t> out(100);
                int32_t count = -1;
                ASSERT_EQ(ivuGeomHomographyEvaluatef32(&rec, H, out.data(), &count, bound), 0);
                out.resize(static_cast<size_t>(count));
                EXPECT_EQ(out, expect) << trial << " " << k << " portable " << portable;
            }
        }
    }
}
