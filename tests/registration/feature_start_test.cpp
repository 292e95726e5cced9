#include "registration/feature_start.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "support/parallax_scene.h"

namespace {

const int kW = 960, kH = 720;

void apply(const double h[9], double x, double y, double* u, double* v) {
    const double w = h[6] * x + h[7] * y + h[8];
    *u = (h[0] * x + h[1] * y + h[2]) / w;
    *v = (h[3] * x + h[4] * y + h[5]) / w;
}

// Largest transfer error of `got` against `truth` over the frame's points
// (from column fromX on) that `truth` keeps inside the frame.
double transferMax(const double got[9], const double truth[9], int fromX = 0) {
    double worst = 0;
    for (int y = 0; y < kH; y += 40)
        for (int x = fromX; x < kW; x += 40) {
            double u, v, p, q;
            apply(truth, x, y, &u, &v);
            if (u < 0 || v < 0 || u >= kW || v >= kH) continue;
            apply(got, x, y, &p, &q);
            worst = std::max(worst, std::hypot(p - u, q - v));
        }
    return worst;
}

// The background of a camera turn (about 30 degrees, a slight tilt), a
// near layer that moves further, and a mirror image.
const double kBackground[9] = {1.62, 0.004, -620.0, 0.42, 1.47, -228.0, 0.00088, 0.00001, 1.0};
const double kNear[9] = {1.55, 0.0, -700.0, 0.40, 1.45, -220.0, 0.00085, 0.0, 1.0};
const double kMirror[9] = {-1.0, 0.0, 900.0, 0.0, 1.0, 10.0, 0.0, 0.0, 1.0};

struct Layers {
    const char* name;
    const double* first;
    int firstCount;
    const double* second;
    int secondCount;
    int outliers;
    int expectedSets;
};

// Matches of each layer at points its homography keeps inside the frame,
// off by up to half a pixel; outliers point anywhere.
std::vector<bexo::PointMatch> matchesOf(const Layers& c, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> ux(0, kW), uy(0, kH), jitter(-0.5, 0.5);
    std::vector<bexo::PointMatch> m;
    auto layer = [&](const double* h, int count) {
        while (count > 0) {
            const double x = ux(rng), y = uy(rng);
            double u, v;
            apply(h, x, y, &u, &v);
            if (u < 0 || v < 0 || u >= kW || v >= kH) continue;
            m.push_back({x, y, u + jitter(rng), v + jitter(rng)});
            --count;
        }
    };
    if (c.first) layer(c.first, c.firstCount);
    if (c.second) layer(c.second, c.secondCount);
    for (int i = 0; i < c.outliers; ++i) m.push_back({ux(rng), uy(rng), ux(rng), uy(rng)});
    std::shuffle(m.begin(), m.end(), rng);
    return m;
}

// Each layer of matches comes back as one set, the largest first, on the
// homography it was made with; chance matches and a mirror image give none.
TEST(ConsensusHomographies, LayersComeBackLargestFirst) {
    const Layers cases[] = {
        {"background larger than the near layer", kBackground, 120, kNear, 60, 60, 2},
        {"near layer larger", kNear, 140, kBackground, 50, 40, 2},
        {"background among many outliers", kBackground, 40, nullptr, 0, 120, 1},
        {"background under the least support", kBackground, 20, nullptr, 0, 100, 0},
        {"chance matches only", nullptr, 0, nullptr, 0, 400, 0},
        {"mirror image", kMirror, 150, nullptr, 0, 20, 0},
    };
    for (const Layers& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<bexo::PointMatch> m = matchesOf(c, 11);
        double h[3][9];
        int32_t support[3];
        const int32_t n = bexo::consensusHomographies(m.data(), int32_t(m.size()), 3.0, 24, h, support, 3);
        ASSERT_EQ(n, c.expectedSets);
        if (n >= 1) {
            EXPECT_LT(transferMax(h[0], c.first), 1.0);
            EXPECT_GE(support[0], c.firstCount * 95 / 100);
            EXPECT_LE(support[0], c.firstCount + c.outliers / 20);
        }
        if (n >= 2) {
            EXPECT_LT(transferMax(h[1], c.second), 1.0);
            EXPECT_GE(support[1], c.secondCount * 95 / 100);
        }
    }
}

// A later set comes from the matches the larger ones leave, among them
// stragglers of the larger layer that miss its homography by a few pixels.
// The smaller layer, on the right half of the frame, and stragglers on the
// left, 6 px off it, are met within the bound by one homography that
// bends between them and takes more matches than the layer alone: the set
// must still be the layer's.
TEST(ConsensusHomographies, ALaterSetKeepsToOneLayer) {
    const double kSide[9] = {1.0, 0.0, -300.0, 0.0, 1.0, -6.0, 0.0, 0.0, 1.0};
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> ux(0, kW), uy(0, kH), jitter(-0.5, 0.5);
    std::vector<bexo::PointMatch> m;
    const Layers nearOnly = {"near", kNear, 150, nullptr, 0, 0, 1};
    m = matchesOf(nearOnly, 3);
    // count matches of kSide from columns [from, from + span), off by dx.
    auto add = [&](int count, double from, double span, double dx) {
        for (int i = 0; i < count; ++i) {
            const double x = from + ux(rng) * span / kW, y = uy(rng);
            double u, v;
            apply(kSide, x, y, &u, &v);
            m.push_back({x, y, u + dx + jitter(rng), v + jitter(rng)});
        }
    };
    add(60, 0.5 * kW, 0.5 * kW, 0.0);
    add(10, 300.0, 0.15 * kW, 6.0);
    std::shuffle(m.begin(), m.end(), rng);
    double h[3][9];
    int32_t support[3];
    ASSERT_GE(bexo::consensusHomographies(m.data(), int32_t(m.size()), 3.0, 12, h, support, 3), 2);
    EXPECT_LT(transferMax(h[0], kNear), 1.0);
    EXPECT_LT(transferMax(h[1], kSide, kW / 2), 1.0);  // over the layer's half of the frame
    EXPECT_GE(support[1], 57);
    EXPECT_LE(support[1], 60);
}

// K R K^-1 of a turn (yaw, pitch, roll in radians) about the centre of a
// kW x kH frame, column form, h[8] = 1.
void turnHomography(double focal, double yaw, double pitch, double roll, double h[9]) {
    auto mul = [](const double* a, const double* b, double* out) {
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                out[i * 3 + j] = 0;
                for (int k = 0; k < 3; ++k) out[i * 3 + j] += a[i * 3 + k] * b[k * 3 + j];
            }
    };
    const double cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch);
    const double cr = std::cos(roll), sr = std::sin(roll);
    const double Ry[9] = {cy, 0, -sy, 0, 1, 0, sy, 0, cy};
    const double Rx[9] = {1, 0, 0, 0, cp, -sp, 0, sp, cp};
    const double Rz[9] = {cr, -sr, 0, sr, cr, 0, 0, 0, 1};
    const double c = kW * 0.5, r = kH * 0.5;
    const double K[9] = {focal, 0, c, 0, focal, r, 0, 0, 1};
    const double Ki[9] = {1 / focal, 0, -c / focal, 0, 1 / focal, -r / focal, 0, 0, 1};
    double a[9], b[9], t[9], u[9];
    mul(Ry, Rx, a);
    mul(a, Rz, b);
    mul(b, Ki, t);
    mul(K, t, u);
    for (int i = 0; i < 9; ++i) h[i] = u[i] / u[8];
}

// Camera turns of any focal in the searched range are turns; a plane's
// homography with a large sideways step, an affine stretch and the chance
// sets seen between real frames (a few hundredths and more) are not.
TEST(TurnResidual, TurnsAgainstOtherHomographies) {
    struct Turn {
        double focal, yaw, pitch, roll;
    };
    const Turn turns[] = {{753.4, 0.57, 0.0, 0.0}, {1507.0, -0.4, 0.02, 0.01}, {300.0, 0.9, 0.1, -0.05},
                          {3000.0, 0.15, -0.03, 0.0}};
    for (const Turn& t : turns) {
        double h[9];
        turnHomography(t.focal, t.yaw, t.pitch, t.roll, h);
        EXPECT_LT(bexo::turnResidual(h, kW, kH), 2e-3) << "focal " << t.focal << " yaw " << t.yaw;
    }
    const double others[][9] = {
        // Affine: a stretch and a shear with a shift.
        {1.3, 0.2, -400.0, 0.0, 0.9, 20.0, 0.0, 0.0, 1.0},
        // Sets of matches that no camera turn explains, from rendered pairs.
        {0.881332965, -0.0289529837, -785.693741, 0.0575640567, 0.936066578, -32.6896469, 5.40782347e-05,
         -5.53611845e-05, 1.0},
        {1.17175085, -0.000292615042, -1135.21761, 0.00127759759, 1.14105857, -7.5213261, 9.09752326e-05,
         2.56811987e-06, 1.0},
    };
    for (const auto& h : others) EXPECT_GT(bexo::turnResidual(h, 1920, 1080), 0.03) << h[0];
}

// A pair of a handheld sweep with near cards on about a third of the frame:
// the first start lies on the background's true homography. Flat or
// unrelated frames give no start.
TEST(FeatureStarts, NearCardsLeaveTheStartOnTheBackground) {
    const double focal = 753.449;
    const double yaw0 = -0.27, yaw1 = 0.27;
    const ParallaxScene scene(parallaxCards({yaw0, yaw1}, false, 3, 9.0, false, 965));
    FrameLayout l;
    l.width = kW;
    l.height = kH;
    PinholeCamera cam;
    cam.focal = focal;
    CameraPose p0, p1;
    p0.yaw = yaw0;
    p1.yaw = yaw1;
    FrameEffects fx;
    fx.noiseSigma = 3.0;
    const Nv21Image first = scene.render(l, cam, p0, fx);
    fx.seed = 2;
    const Nv21Image second = scene.render(l, cam, p1, fx);
    ASSERT_EQ(first.strideY, second.strideY);
    EXPECT_GT(scene.nearShare(l, cam, p1), 0.2);

    // The background moves by the camera's turn: K R1^T R0 K^-1 (a yaw).
    const double c = (kW - 1) * 0.5, r = (kH - 1) * 0.5, d = yaw1 - yaw0;
    const double cs = std::cos(d), sn = std::sin(d);
    // Rotation about y taking first-camera rays to second-camera rays.
    const double R[9] = {cs, 0, -sn, 0, 1, 0, sn, 0, cs};
    const double K[9] = {focal, 0, c, 0, focal, r, 0, 0, 1};
    const double Ki[9] = {1 / focal, 0, -c / focal, 0, 1 / focal, -r / focal, 0, 0, 1};
    auto mul = [](const double* a, const double* b, double* out) {
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                out[i * 3 + j] = 0;
                for (int k = 0; k < 3; ++k) out[i * 3 + j] += a[i * 3 + k] * b[k * 3 + j];
            }
    };
    double t[9], truth[9];
    mul(R, Ki, t);
    mul(K, t, truth);
    for (int i = 0; i < 9; ++i) truth[i] /= truth[8];

    double h[2][9];
    const int32_t n = bexo::featureStarts(first.y(), second.y(), first.strideY, kW, kH, h, 2);
    ASSERT_GE(n, 1);
    EXPECT_LT(transferMax(h[0], truth), 3.0);

    // The frames the other way round lie against the panning sense.
    EXPECT_EQ(bexo::featureStarts(second.y(), first.y(), first.strideY, kW, kH, h, 2), 0);

    std::vector<uint8_t> flat(first.data.size(), 128);
    EXPECT_EQ(bexo::featureStarts(first.y(), flat.data(), first.strideY, kW, kH, h, 2), 0);
    EXPECT_EQ(bexo::featureStarts(flat.data(), second.y(), first.strideY, kW, kH, h, 2), 0);
    std::mt19937 rng(5);
    std::vector<uint8_t> noise(first.data.size());
    for (uint8_t& v : noise) v = uint8_t(rng() & 0xFF);
    EXPECT_EQ(bexo::featureStarts(first.y(), noise.data(), first.strideY, kW, kH, h, 2), 0);
}

}  // namespace
