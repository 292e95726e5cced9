#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "camera/focal_estimate.h"
#include "platform/test_hooks.h"
#include "support/device_sweep.h"
#include "support/fault_injection.h"
#include "support/synthetic_cameras.h"

namespace {

// Double-precision form of the two-candidate focal formula.
double pickRef(double a, double da, double b, double db) {
    double big = a, dBig = da, small = b, dSmall = db;
    if (b > a) {
        big = b;
        dBig = db;
        small = a;
        dSmall = da;
    }
    if (big > 0 && small > 0) return std::fabs(dBig) > std::fabs(dSmall) ? big : small;
    if (big > 0) return big;
    return std::fabs(dBig) > std::fabs(dSmall) ? std::fabs(big) : std::fabs(small);
}

void focalsRef(const std::array<float, 9>& H, double* f0, double* f1) {
    const double h0 = H[0], h1 = H[1], h2 = H[2], h3 = H[3], h4 = H[4], h5 = H[5], h6 = H[6], h7 = H[7];
    const double d1a = h6 * h7, d1b = (h7 - h6) * (h7 + h6);
    *f1 = std::sqrt(pickRef(-(h0 * h1 + h3 * h4) / d1a, d1a, (h0 * h0 + h3 * h3 - h1 * h1 - h4 * h4) / d1b, d1b));
    const double d0a = h0 * h3 + h1 * h4, d0b = h0 * h0 + h1 * h1 - h3 * h3 - h4 * h4;
    *f0 = std::sqrt(pickRef(-h2 * h5 / d0a, d0a, (h5 * h5 - h2 * h2) / d0b, d0b));
}

struct RotationCase {
    double yaw, pitch, roll, focal;
};

const RotationCase kRotations[] = {
    {0.3, 0.0, 0.0, 500}, {0.25, 0.04, 0.0, 800}, {0.35, -0.03, 0.02, 1500}, {-0.3, 0.05, -0.04, 1000}};

TEST(FocalFromHomography, ExactAboutThePrincipalPoint) {
    for (const RotationCase& c : kRotations) {
        const Mat3d Rb = mul3(rotY(c.yaw), mul3(rotX(c.pitch), rotZ(c.roll)));
        const std::array<float, 9> H = rotationHomography(rotY(0), Rb, c.focal, 0, 0);
        float f0 = 0, f1 = 0;
        kamoFocalsFromHomography(H.data(), &f0, &f1);
        EXPECT_NEAR(c.focal, f0, 2e-3 * c.focal) << c.yaw << " " << c.pitch;
        EXPECT_NEAR(c.focal, f1, 2e-3 * c.focal) << c.yaw << " " << c.pitch;
    }
}

TEST(FocalFromHomography, TopLeftOriginGivesTheFormulaValueNotTheTruth) {
    for (const RotationCase& c : kRotations) {
        const Mat3d Rb = mul3(rotY(c.yaw), mul3(rotX(c.pitch), rotZ(c.roll)));
        const std::array<float, 9> H = rotationHomography(rotY(0), Rb, c.focal, 320, 240);
        double r0, r1;
        focalsRef(H, &r0, &r1);
        float f0 = 0, f1 = 0;
        kamoFocalsFromHomography(H.data(), &f0, &f1);
        EXPECT_NEAR(r0, f0, 1e-3 * r0);
        EXPECT_NEAR(r1, f1, 1e-3 * r1);
        // The product shows the formula does not recover the true focal here.
        EXPECT_GT(std::fabs(std::sqrt(r0 * r1) - c.focal), 0.01 * c.focal);
    }
}

TEST(FocalFromHomography, CandidateChoice) {
    // f1: both candidates positive (250000 over 2e-6, 166667 over 3e-6): the
    // larger denominator wins although its value is smaller.
    const float both[9] = {1, -0.5f, 0, 0, 0.5f, 0, 0.001f, 0.002f, 1};
    float f0, f1;
    kamoFocalsFromHomography(both, &f0, &f1);
    EXPECT_NEAR(std::sqrt(0.5 / 3e-6), f1, 0.05);
    // f0: candidates -2 (denominator 0.5) and 0 (denominator -0.25): neither is
    // positive, the magnitude of the one with the larger denominator is taken.
    const float neither[9] = {1, 0, 1, 0.5f, 1, 1, 0, 0, 1};
    kamoFocalsFromHomography(neither, &f0, &f1);
    EXPECT_FLOAT_EQ(std::sqrt(2.0f), f0);
}

std::vector<std::array<float, 9>> homographiesOfFocals(const std::vector<double>& focals) {
    std::vector<std::array<float, 9>> hs;
    for (double f : focals) hs.push_back(rotationHomography(rotY(0), mul3(rotY(0.3), rotX(0.03)), f, 0, 0));
    return hs;
}

TEST(EstimateFocal, MedianOfThePairEstimates) {
    const struct { std::vector<double> pairs; double median; } cases[] = {
        {{640}, 640}, {{700, 900, 800}, 800}, {{700, 900, 800, 1000}, 850}};
    for (const auto& c : cases) {
        const auto hs = homographiesOfFocals(c.pairs);
        const int n = static_cast<int>(c.pairs.size()) + 1;
        std::vector<float> focals(n, -1.0f);
        ASSERT_EQ(0, kamoEstimateFocal(n, reinterpret_cast<const float(*)[9]>(hs.data()), 0.0f, 0.0f, focals.data()));
        for (float f : focals) EXPECT_NEAR(c.median, f, 1e-3 * c.median);
    }
}

TEST(HomographyAbout, HandComputedShift) {
    // T^-1 H T for T the shift by (100, 50), worked by hand and scaled by 1.1.
    const float H[9] = {1, 0, 0, 0, 1, 0, 0.001f, 0, 1};
    const double expected[9] = {0.9 / 1.1, 0, -10 / 1.1, -0.05 / 1.1, 1 / 1.1, -5 / 1.1, 0.001 / 1.1, 0, 1};
    float out[9];
    bexo::homographyAbout(H, 100.0, 50.0, out);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(expected[i], out[i], 1e-6) << i;
}

// Homographies in top-left pixel coordinates, as the registration stores
// them, from key frames of every size of the device: taken about the centre
// the estimate is the true focal; about the corner it is far off.
TEST(EstimateFocal, TopLeftHomographiesAboutTheCentreGiveTheTrueFocal) {
    const struct { int w, h; } sizes[] = {{1920, 1080}, {1080, 1920}, {2000, 1500}, {1500, 2000},
                                          {1280, 720},  {720, 1280},  {1632, 1224}};
    double worstCorner = 0;
    for (const auto& sz : sizes)
        for (double spacing : {0.15, 0.35, 0.55})
            for (bool vertical : {false, true}) {
                DeviceSweepPlan plan;
                plan.width = sz.w;
                plan.height = sz.h;
                plan.cameras = 4;
                plan.spacing = spacing;
                plan.vertical = vertical;
                const SyntheticPano p = makeDeviceSweep(plan);
                std::vector<std::array<float, 9>> hs;
                for (int k = 0; k < 3; ++k)
                    hs.push_back(rotationHomography(p.R[k], p.R[k + 1], p.focal, sz.w * 0.5, sz.h * 0.5));
                const auto* H = reinterpret_cast<const float(*)[9]>(hs.data());
                std::vector<float> focals(4, -1.0f);
                ASSERT_EQ(0, kamoEstimateFocal(4, H, sz.w * 0.5f, sz.h * 0.5f, focals.data()));
                for (float f : focals) EXPECT_NEAR(p.focal, f, 2e-3 * p.focal) << sz.w << "x" << sz.h;
                ASSERT_EQ(0, kamoEstimateFocal(4, H, 0.0f, 0.0f, focals.data()));
                worstCorner = std::max(worstCorner, std::fabs(focals[0] / p.focal - 1.0));
            }
    EXPECT_GT(worstCorner, 0.2);
}

TEST(EstimateFocal, NonFiniteEstimatesAreLeftOut) {
    // A pure translation in pixels has no focal: its estimate is not a number.
    const std::array<float, 9> shift = {1, 0, 5, 0, 1, 3, 0, 0, 1};
    auto hs = homographiesOfFocals({700, 900});
    hs.insert(hs.begin() + 1, shift);
    hs.insert(hs.begin(), shift);
    std::vector<float> focals(5, -1.0f);
    ASSERT_EQ(0, kamoEstimateFocal(5, reinterpret_cast<const float(*)[9]>(hs.data()), 0.0f, 0.0f, focals.data()));
    for (float f : focals) EXPECT_NEAR(800.0f, f, 1.0f);

    const std::vector<std::array<float, 9>> none = {shift, shift};
    std::vector<float> untouched(3, -1.0f);
    EXPECT_EQ(-1, kamoEstimateFocal(3, reinterpret_cast<const float(*)[9]>(none.data()), 0.0f, 0.0f, untouched.data()));
    for (float f : untouched) EXPECT_EQ(-1.0f, f);
}

TEST(RotationFromHomography, ChainsTheTrueRotations) {
    // Identity homography and equal intrinsics: the rotation carries over.
    PanoCameraParams a, b;
    a.focal = b.focal = 900.0f;
    const float Ra[9] = {0.8f, 0, 0.6f, 0, 1, 0, -0.6f, 0, 0.8f};
    for (int e = 0; e < 9; ++e) a.R.data[e] = Ra[e];
    const float I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    ASSERT_EQ(0, kamoRotationFromHomography(a, I, b));
    for (int e = 0; e < 9; ++e) EXPECT_NEAR(Ra[e], b.R.data[e], 1e-6);

    // Homographies about the principal point with the right focal give the
    // cameras back, relative to camera 0.
    const SyntheticPano pano = makeSyntheticPano(640, 480, 700.0, 5, 0.3, 0, 1);
    std::vector<PanoCameraParams> cams(5);
    for (auto& c : cams) c.focal = 700.0f;
    for (int k = 0; k < 4; ++k) {
        const std::array<float, 9> H = rotationHomography(pano.R[k], pano.R[k + 1], 700.0, 0, 0);
        ASSERT_EQ(0, kamoRotationFromHomography(cams[k], H.data(), cams[k + 1]));
    }
    // The homographies are normalised to h8 = 1, so each link carries a
    // scale: the chain gives the rotations up to a positive factor.
    for (int k = 0; k < 5; ++k) {
        const Mat3d expected = mul3(transpose3(pano.R[0]), pano.R[k]);
        const float* m = cams[k].R.data;
        const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                           m[2] * (m[3] * m[7] - m[4] * m[6]);
        ASSERT_GT(det, 0.0);
        const double scale = std::cbrt(det);
        for (int e = 0; e < 9; ++e) EXPECT_NEAR(expected[e], m[e] / scale, 2e-5) << k;
    }
}

TEST(RotationFromHomography, FailedAllocationLeavesTheTargetUnchanged) {
    PanoCameraParams a, b;
    b.R.data[1] = 0.25f;
    const float H[9] = {1, 0, 3, 0, 1, 0, 0, 0, 1};
    const int64_t live = bexo::liveAllocations();
    {
        ScopedFault fault(bexo::hookAlloc, 1);
        EXPECT_EQ(-1, kamoRotationFromHomography(a, H, b));
    }
    EXPECT_EQ(live, bexo::liveAllocations());
    EXPECT_EQ(0.25f, b.R.data[1]);
}

}  // namespace
