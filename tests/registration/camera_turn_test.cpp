// How far a pair's homography is from a turn of the camera: pure turns,
// stretches about the centre and near surfaces passed by the lens, against
// a brute-force reference (every focal on a fine grid, the singular values
// from the characteristic cubic). The turn fitted to matches, against the
// turn that made them.
#include "registration/camera_turn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "support/synthetic_cameras.h"

namespace {

Mat3d rotation(double yaw, double pitch, double roll) {
    return mul3(mul3(rotY(yaw), rotX(pitch)), rotZ(roll));
}

Mat3d camera(double f, double cx, double cy) { return {f, 0, cx, 0, f, cy, 0, 0, 1}; }
Mat3d cameraInverse(double f, double cx, double cy) {
    return {1 / f, 0, -cx / f, 0, 1 / f, -cy / f, 0, 0, 1};
}

// K A K^-1 as the float pixel homography the registration hands over.
void pixelHomography(const Mat3d& A, double f, double cx, double cy, float G[9]) {
    const Mat3d H = mul3(mul3(camera(f, cx, cy), A), cameraInverse(f, cx, cy));
    for (int i = 0; i < 9; ++i) G[i] = static_cast<float>(H[i] / H[8]);
}

// Ratio of the extreme singular values from the eigenvalues of M^T M, the
// roots of its characteristic cubic (trigonometric form).
double conditionByCubic(const Mat3d& M) {
    const Mat3d S = mul3(transpose3(M), M);
    const double q = (S[0] + S[4] + S[8]) / 3;
    const double p1 = S[1] * S[1] + S[2] * S[2] + S[5] * S[5];
    const double p2 =
        (S[0] - q) * (S[0] - q) + (S[4] - q) * (S[4] - q) + (S[8] - q) * (S[8] - q) + 2 * p1;
    const double p = std::sqrt(p2 / 6);
    if (p == 0) return 1;
    Mat3d B{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) B[i * 3 + j] = (S[i * 3 + j] - (i == j ? q : 0)) / p;
    const double det = B[0] * (B[4] * B[8] - B[5] * B[7]) - B[1] * (B[3] * B[8] - B[5] * B[6]) +
                       B[2] * (B[3] * B[7] - B[4] * B[6]);
    const double r = std::fmax(-1.0, std::fmin(1.0, det / 2));
    const double phi = std::acos(r) / 3;
    const double hi = q + 2 * p * std::cos(phi);
    const double lo = q + 2 * p * std::cos(phi + 2 * M_PI / 3);
    return std::sqrt(hi / lo);
}

double bruteForce(const float G[9], double cx, double cy, double width) {
    Mat3d H{};
    for (int i = 0; i < 9; ++i) H[i] = G[i];
    double best = HUGE_VAL;
    for (int i = 0; i <= 4000; ++i) {
        const double f = width / 5 * std::pow(25.0, i / 4000.0);
        best = std::fmin(
            best, conditionByCubic(mul3(mul3(cameraInverse(f, cx, cy), H), camera(f, cx, cy))));
    }
    return best;
}

TEST(CameraTurn, AnisotropyOfTurnsStretchesAndNearSurfaces) {
    const double w = 1280, h = 960, cx = w / 2, cy = h / 2;
    struct Case {
        const char* what;
        Mat3d A;        // what the camera does, between the camera matrices
        double f;       // the true focal
        double lo, hi;  // bounds the answer must lie in, besides the reference
    };
    const double rad = M_PI / 180;
    const Mat3d stretch{1.15, 0, 0, 0, 1, 0, 0, 0, 1};
    const Mat3d squeeze{1, 0, 0, 0, 0.8, 0, 0, 0, 1};
    // A wall 1 m away, turned 50 degrees from the view, the lens moved 10 cm
    // sideways and 3 cm forward while the phone turned 20 degrees:
    // R + t n^T / d.
    Mat3d near = rotation(20 * rad, 0, 0);
    const double t[3] = {0.10, 0, 0.03}, n[3] = {std::sin(50 * rad), 0, std::cos(50 * rad)};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) near[i * 3 + j] += t[i] * n[j];
    const Case cases[] = {
        {"a 40 degree turn", rotation(40 * rad, 0, 0), 990, 1, 1.001},
        {"a 10 degree turn at a long focal", rotation(10 * rad, 0, 0), 2500, 1, 1.001},
        {"a turn with pitch and roll at a wide focal", rotation(25 * rad, 6 * rad, 3 * rad), 600, 1,
         1.001},
        {"a tilt", rotation(0, 35 * rad, 0), 1000, 1, 1.001},
        {"a stretch of 15 % about the centre", stretch, 1000, 1.149, 1.151},
        {"a turn after a squeeze of 20 %", mul3(rotation(20 * rad, 0, 0), squeeze), 1000, 1.1,
         1.26},
        {"a wall the lens moved past", near, 1000, 1.05, 1.11},
    };
    for (const Case& c : cases) {
        float G[9];
        pixelHomography(c.A, c.f, cx, cy, G);
        const double got = bexo::turnAnisotropy(G, cx, cy, w);
        // The grid's best is at or above the least value, close to it.
        const double reference = bruteForce(G, cx, cy, w);
        EXPECT_LE(got, reference + 1e-6) << c.what;
        EXPECT_GE(got, reference - 5e-4) << c.what;
        EXPECT_GE(got, c.lo) << c.what;
        EXPECT_LE(got, c.hi) << c.what;
    }
}

TEST(CameraTurn, UnusableHomographiesAreNoTurn) {
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_NEAR(bexo::turnAnisotropy(identity, 640, 480, 1280), 1.0, 1e-9);
    const float singular[9] = {1, 0, 0, 1, 0, 0, 0, 0, 1};
    EXPECT_EQ(bexo::turnAnisotropy(singular, 640, 480, 1280), HUGE_VAL);
    float notFinite[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    notFinite[4] = NAN;
    EXPECT_EQ(bexo::turnAnisotropy(notFinite, 640, 480, 1280), HUGE_VAL);
    notFinite[4] = INFINITY;
    EXPECT_EQ(bexo::turnAnisotropy(notFinite, 640, 480, 1280), HUGE_VAL);
    EXPECT_EQ(bexo::turnAnisotropy(identity, 640, 480, 0), HUGE_VAL);
}

// Where G sends (x, y).
void apply(const float G[9], double x, double y, double* u, double* v) {
    const double w = G[6] * x + G[7] * y + G[8];
    *u = (G[0] * x + G[1] * y + G[2]) / w;
    *v = (G[3] * x + G[4] * y + G[5]) / w;
}

// Over a grid of the whole frame, of the points the truth keeps in the other
// frame: the largest distance between where the two homographies send them.
double largestOffset(const float truth[9], const float got[9], double w, double h) {
    double most = 0;
    for (int i = 0; i <= 16; ++i)
        for (int j = 0; j <= 16; ++j) {
            const double x = w * i / 16, y = h * j / 16;
            double u, v, a, b;
            apply(truth, x, y, &u, &v);
            if (u < 0 || u > w || v < 0 || v > h) continue;
            apply(got, x, y, &a, &b);
            most = std::fmax(most, std::hypot(a - u, b - v));
        }
    return most;
}

TEST(CameraTurn, FitToMatchesFollowsTheTurnAcrossTheFrame) {
    // A portrait frame panned along its width; matches only where the frame
    // has detail (a band of furniture between a bare floor and wall, or all
    // over), with noise of half a pixel and one in twenty 40 px off.
    const double w = 1080, h = 1920, cx = w / 2, cy = h / 2, rad = M_PI / 180;
    struct Case {
        const char* what;
        Mat3d R;
        double f;
        double rowLo, rowHi;  // the rows the matches lie on
        double most;          // px, anywhere in the overlap
    };
    const Case cases[] = {
        {"a band across the middle", rotation(30 * rad, 1 * rad, 0.5 * rad), 1460, 880, 1040, 1},
        {"all over, a wide lens", rotation(-35 * rad, -2 * rad, 1 * rad), 900, 0, 1920, 1},
        // Its noise carried 1800 rows down from an 80-row band.
        {"a thin band at the top, a long lens", rotation(15 * rad, 0, -1 * rad), 2600, 100, 180, 2},
    };
    for (const Case& c : cases) {
        float truth[9];
        pixelHomography(c.R, c.f, cx, cy, truth);
        std::vector<float> from, to;
        uint32_t seed = 12345;
        auto uniform = [&seed]() {
            seed = seed * 1664525u + 1013904223u;
            return (seed >> 8) / 16777216.0;
        };
        while (from.size() < 2 * 120) {
            const double x = uniform() * w, y = c.rowLo + uniform() * (c.rowHi - c.rowLo);
            double u, v;
            apply(truth, x, y, &u, &v);
            if (u < 0 || u > w || v < 0 || v > h) continue;
            const bool off = from.size() % 20 == 0;
            from.push_back(static_cast<float>(x));
            from.push_back(static_cast<float>(y));
            to.push_back(static_cast<float>(u + (uniform() - 0.5) + (off ? 40 : 0)));
            to.push_back(static_cast<float>(v + (uniform() - 0.5)));
        }
        const int32_t n = static_cast<int32_t>(from.size() / 2);
        float turn[9];
        ASSERT_TRUE(bexo::fitCameraTurn(from.data(), to.data(), n, cx, cy, w, 24, turn))
            << c.what;
        EXPECT_LT(largestOffset(truth, turn, w, h), c.most) << c.what;
        EXPECT_NEAR(bexo::turnAnisotropy(turn, cx, cy, w), 1.0, 1e-4) << c.what;
        EXPECT_EQ(turn[8], 1.0f) << c.what;
    }
}

TEST(CameraTurn, FitRefusesTooFewOrUnusablePoints) {
    const float from[8] = {0, 0, 100, 0, 0, 100, 100, 100};
    const float to[8] = {10, 0, 110, 0, 10, 100, 110, 100};
    float turn[9];
    EXPECT_TRUE(bexo::fitCameraTurn(from, to, 4, 50, 50, 100, 10, turn));
    EXPECT_FALSE(bexo::fitCameraTurn(from, to, 3, 50, 50, 100, 10, turn));
    // Every point on one spot: no rotation is told.
    const float spot[8] = {50, 50, 50, 50, 50, 50, 50, 50};
    EXPECT_FALSE(bexo::fitCameraTurn(spot, spot, 4, 50, 50, 100, 10, turn));
    float notFinite[8] = {0, 0, 100, 0, 0, 100, 100, 100};
    notFinite[3] = NAN;
    EXPECT_FALSE(bexo::fitCameraTurn(notFinite, to, 4, 50, 50, 100, 10, turn));
    EXPECT_FALSE(bexo::fitCameraTurn(from, to, 4, 50, 50, 0, 10, turn));
    EXPECT_FALSE(bexo::fitCameraTurn(from, to, 4, 50, 50, 100, 0, turn));
}

}  // namespace
