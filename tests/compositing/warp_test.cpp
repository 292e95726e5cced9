#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "camera/bounding_boxes.h"
#include "compositing/reciprocal_estimates.h"
#include "platform/kernel_forms.h"
#include "compositing/warp.h"
#include "support/bilinear.h"
#include "support/param_names.h"

namespace {

struct Camera {
    double f, cx, cy;
    double R[9];
};

Camera makeCamera(double f, double cx, double cy, double yaw, double tilt) {
    const double Ry[9] = {std::cos(yaw), 0, std::sin(yaw), 0, 1, 0, -std::sin(yaw), 0, std::cos(yaw)};
    const double Rx[9] = {1, 0, 0, 0, std::cos(tilt), -std::sin(tilt), 0, std::sin(tilt), std::cos(tilt)};
    Camera c{f, cx, cy, {}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            c.R[i * 3 + j] = 0;
            for (int k = 0; k < 3; ++k) c.R[i * 3 + j] += Ry[i * 3 + k] * Rx[k * 3 + j];
        }
    return c;
}

// K * R^T and R * K^-1.
void matrices(const Camera& c, double kr[9], float krF[9], float rkF[9]) {
    const double K[9] = {c.f, 0, c.cx, 0, c.f, c.cy, 0, 0, 1};
    const double Kinv[9] = {1 / c.f, 0, -c.cx / c.f, 0, 1 / c.f, -c.cy / c.f, 0, 0, 1};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double a = 0, b = 0;
            for (int k = 0; k < 3; ++k) {
                a += K[i * 3 + k] * c.R[j * 3 + k];
                b += c.R[i * 3 + k] * Kinv[k * 3 + j];
            }
            kr[i * 3 + j] = a;
            krF[i * 3 + j] = static_cast<float>(a);
            rkF[i * 3 + j] = static_cast<float>(b);
        }
}

// A smooth texture with detail at several scales.
std::vector<uint8_t> texture(int w, int h) {
    std::vector<uint8_t> img(static_cast<size_t>(w) * h * 3 / 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img[y * w + x] = static_cast<uint8_t>(
                128 + 60 * std::sin(x * 0.07) * std::cos(y * 0.05) + 30 * std::sin((x + y) * 0.021));
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            img[w * h + y * w + 2 * x] = static_cast<uint8_t>(128 + 40 * std::sin(x * 0.11));
            img[w * h + y * w + 2 * x + 1] = static_cast<uint8_t>(128 + 40 * std::cos(y * 0.13));
        }
    return img;
}

struct WarpCase {
    int kind;
    double yaw, tilt;
};

class WarpAgainstForwardProjection : public ::testing::TestWithParam<WarpCase> {};

TEST_P(WarpAgainstForwardProjection, LumaWithinTwoLevels) {
    const WarpCase& wc = GetParam();
    const int W = 320, H = 240;
    const double f = 300, scale = 300;
    Camera cam = makeCamera(f, W / 2.0, H / 2.0, wc.yaw, wc.tilt);
    double kr[9];
    float krF[9], rkF[9];
    matrices(cam, kr, krF, rkF);
    int32_t box[4];
    ASSERT_TRUE(bexo::keyframeBox(rkF, W, H, static_cast<float>(scale), wc.kind, box));
    // The inner box reaches the source's edges: its pixels sample right up
    // to the last column and row. Exact-size buffers let ASan see overreads.
    const int dw = box[3] - box[2] + 1, dh = box[1] - box[0] + 1;
    std::vector<uint8_t> src = texture(W, H);
    std::vector<uint8_t> dst(static_cast<size_t>(dw) * dh * 3 / 2, 0);
    bexo::WarpGeometry g;
    std::memcpy(g.M, krF, sizeof g.M);
    g.scale = static_cast<float>(scale);
    g.uLeft = box[2];
    g.vTop = box[0];
    g.projectionKind = wc.kind;
    ASSERT_EQ(bexo::warpRows(g, src.data(), W, H, dst.data(), dw, dh, 0, dh, true), 0);
    // The kernel's 8-bit weights add up to at most 255/256 and each of the
    // four products is rounded on its own: bright pixels lose up to about 4
    // levels at worst, about one on average.
    int worst = 0, withinTwo = 0;
    double sumErr = 0;
    for (int r = 0; r < dh; ++r)
        for (int j = 0; j < dw; ++j) {
            const double u = (box[2] + j) / scale, v = (box[0] + r) / scale;
            double d[3];
            if (wc.kind == 1) {
                d[0] = std::sin(u); d[1] = v; d[2] = std::cos(u);
            } else {
                const double a = M_PI - v;
                d[0] = std::sin(a) * std::sin(u); d[1] = std::cos(a); d[2] = std::sin(a) * std::cos(u);
            }
            double p[3];
            for (int i = 0; i < 3; ++i) p[i] = kr[i * 3] * d[0] + kr[i * 3 + 1] * d[1] + kr[i * 3 + 2] * d[2];
            const double ref = bilinearSample(src, W, H, p[0] / p[2], p[1] / p[2]);
            const int err = std::abs(dst[r * dw + j] - static_cast<int>(std::lround(ref)));
            worst = std::max(worst, err);
            withinTwo += err <= 2;
            sumErr += err;
        }
    EXPECT_LE(worst, 4);
    EXPECT_GE(withinTwo, 0.97 * dw * dh);
    EXPECT_LT(sumErr / (dw * dh), 1.2);
}

INSTANTIATE_TEST_SUITE_P(Projections, WarpAgainstForwardProjection,
                         ::testing::Values(WarpCase{1, 0.0, 0.0}, WarpCase{1, 0.4, 0.05},
                                           WarpCase{0, 0.0, 0.0}, WarpCase{0, -0.3, 0.1}),
                         [](const ::testing::TestParamInfo<WarpCase>& info) {
                             // e.g. cylindrical_yawm300_tilt100 (milliradians)
                             const WarpCase& c = info.param;
                             return std::string(c.kind == 1 ? "cylindrical" : "spherical") +
                                    "_yaw" + paramNumber(c.yaw, 1000) + "_tilt" +
                                    paramNumber(c.tilt, 1000);
                         });

TEST(WarpBilinear, EightBitWeightsOfTheExamples) {
    // A sample exactly on a pixel keeps 254/256 of it.
    const int w = 4, h = 4;
    std::vector<uint8_t> img(w * h * 3 / 2, 255);
    uint8_t y = 0, c[2] = {0, 0};
    bexo::warpBilinear(img.data(), w, h, 1.0f, 1.0f, &y, c);
    EXPECT_EQ(y, 253);
    std::fill(img.begin(), img.end(), 100);
    bexo::warpBilinear(img.data(), w, h, 2.0f, 2.0f, &y, c);
    EXPECT_EQ(y, 99);
    // Halfway in both directions: weights 63, 64, 64, 64.
    std::fill(img.begin(), img.end(), 255);
    bexo::warpBilinear(img.data(), w, h, 1.5f, 1.5f, &y, c);
    EXPECT_EQ(y, 255);
    // Outside and not-a-number positions are clamped into the image.
    bexo::warpBilinear(img.data(), w, h, std::nanf(""), 1e30f, &y, c);
    EXPECT_EQ(y, 253);
}

TEST(WarpBilinear, ChromaAtTheLastPairStaysInTheImage) {
    const int w = 6, h = 4;
    std::vector<uint8_t> img(w * h * 3 / 2);
    for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i * 7);
    uint8_t y = 0, c[2] = {0, 0};
    bexo::warpBilinear(img.data(), w, h, w - 1.5f, h - 1.5f, &y, c);
    // The nearest pair of the last chroma row, last pair: V at w*h + w + 4.
    const int v = img[w * h + w + 4], u = img[w * h + w + 5];
    // The 8-bit weights add up to at most 255 and round term by term.
    EXPECT_NEAR(c[0], v, 2);
    EXPECT_NEAR(c[1], u, 2);
}

TEST(WarpReciprocal, EstimateMatchesTheTable) {
    EXPECT_EQ(bexo::recipEstimate(1.0f), 0.998046875f);
    EXPECT_EQ(bexo::recipEstimate(1.5f), 0.666015625f);
    EXPECT_EQ(bexo::recipEstimate(-2.0f), -0.4990234375f);
    EXPECT_TRUE(std::isinf(bexo::recipEstimate(0.0f)));
    EXPECT_EQ(bexo::recipEstimate(INFINITY), 0.0f);
    EXPECT_TRUE(std::isnan(bexo::recipEstimate(std::nanf(""))));
    // About 8 bits everywhere.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-20.0f, 20.0f);
    for (int i = 0; i < 10000; ++i) {
        const float x = std::ldexp(1.0f + std::fabs(dist(rng)) / 20.0f, static_cast<int>(dist(rng)));
        EXPECT_NEAR(bexo::recipEstimate(x) * x, 1.0f, 1.0f / 256.0f) << x;
    }
}

#if defined(__aarch64__)
}  // namespace
#include <arm_neon.h>
namespace {
TEST(WarpReciprocal, EstimateIsTheHardwareOne) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<uint32_t> bits;
    for (int i = 0; i < 200000; ++i) {
        uint32_t b = bits(rng);
        float x;
        std::memcpy(&x, &b, sizeof x);
        float hw = vgetq_lane_f32(vrecpeq_f32(vdupq_n_f32(x)), 0);
        float sw = bexo::recipEstimate(x);
        if (std::isnan(hw)) {
            EXPECT_TRUE(std::isnan(sw));
            continue;
        }
        uint32_t hb, sb;
        std::memcpy(&hb, &hw, 4);
        std::memcpy(&sb, &sw, 4);
        ASSERT_EQ(hb, sb) << std::hex << b;
    }
}
#endif

TEST(WarpForms, VectorAndPortableFormsAgreeBitForBit) {
    const int W = 320, H = 240;
    Camera cam = makeCamera(280, W / 2.0, H / 2.0, 0.25, -0.04);
    double kr[9];
    float krF[9], rkF[9];
    matrices(cam, kr, krF, rkF);
    for (int kind : {0, 1}) {
        int32_t box[4];
        ASSERT_TRUE(bexo::keyframeBox(rkF, W, H, 280.0f, kind, box));
        const int dw = ((box[3] - box[2] + 1) & ~15), dh = ((box[1] - box[0] + 1) & ~15);
        std::vector<uint8_t> src = texture(W, H);
        std::vector<uint8_t> a(static_cast<size_t>(dw) * dh * 3 / 2), b(a.size());
        bexo::WarpGeometry g;
        std::memcpy(g.M, krF, sizeof g.M);
        g.scale = 280.0f;
        g.uLeft = box[2];
        g.vTop = box[0];
        g.projectionKind = kind;
        ASSERT_EQ(bexo::warpRows(g, src.data(), W, H, a.data(), dw, dh, 0, dh, true), 0);
        ASSERT_EQ(bexo::warpRows(g, src.data(), W, H, b.data(), dw, dh, 0, dh, false), 0);
        EXPECT_EQ(a, b) << kind;
    }
}

// The x86-64 vector rows (eight columns, gathers) and the portable rows, with
// and without the fused instruction, on sources and boxes that put lanes on
// every path: inside, on the last columns and rows, clamped from outside,
// behind the camera, and depths whose estimate needs the general emulation.
struct FormCase {
    const char* name;
    int W, H;             // source
    int dw, dh;           // warped image
    double f, yaw, tilt;  // camera
    int uLeft, vTop;      // box corner, in panorama pixels
    int kind;
    float depthScale;     // > 0: depth row replaced by a scaled one through 0
};

class WarpFormsOnEdges : public ::testing::TestWithParam<FormCase> {};

TEST_P(WarpFormsOnEdges, VectorAndPortableRowsAgreeBitForBit) {
    const FormCase& fc = GetParam();
    Camera cam = makeCamera(fc.f, fc.W / 2.0, fc.H / 2.0, fc.yaw, fc.tilt);
    double kr[9];
    float krF[9], rkF[9];
    matrices(cam, kr, krF, rkF);
    std::mt19937 rng(static_cast<uint32_t>(fc.W * 131 + fc.dw));
    std::vector<uint8_t> src(static_cast<size_t>(fc.W) * fc.H * 3 / 2);
    for (auto& b : src) b = static_cast<uint8_t>(rng());
    bexo::WarpGeometry g;
    std::memcpy(g.M, krF, sizeof g.M);
    if (fc.depthScale > 0) {
        // Depth s sin(u - u0) (times sin a on the sphere), zero at the
        // middle column: zero, subnormal, beyond the table's exponents.
        const float u0 = (fc.uLeft + fc.dw / 2) / static_cast<float>(fc.f);
        g.M[6] = fc.depthScale * std::cos(u0);
        g.M[7] = 0.0f;
        g.M[8] = -fc.depthScale * std::sin(u0);
    }
    g.scale = static_cast<float>(fc.f);
    g.uLeft = fc.uLeft;
    g.vTop = fc.vTop;
    g.projectionKind = fc.kind;
    const size_t bytes = static_cast<size_t>(fc.dw) * fc.dh + static_cast<size_t>(fc.dw) * (fc.dh / 2);
    // An odd width leaves each chroma row's last byte as it was.
    std::vector<uint8_t> vec(bytes, 7), fused(bytes, 7), portable(bytes, 7);
    ASSERT_EQ(bexo::warpRows(g, src.data(), fc.W, fc.H, vec.data(), fc.dw, fc.dh, 0, fc.dh, true), 0);
    ASSERT_EQ(bexo::warpRows(g, src.data(), fc.W, fc.H, fused.data(), fc.dw, fc.dh, 0, fc.dh, false), 0);
    bexo::setPortableKernelsForTesting(true);
    const int32_t rc = bexo::warpRows(g, src.data(), fc.W, fc.H, portable.data(), fc.dw, fc.dh, 0, fc.dh, true);
    bexo::setPortableKernelsForTesting(false);
    ASSERT_EQ(rc, 0);
    for (size_t i = 0; i < bytes; ++i) {
        ASSERT_EQ(vec[i], fused[i]) << "byte " << i;
        ASSERT_EQ(vec[i], portable[i]) << "byte " << i;
    }
    // A band of rows writes what the whole image has there.
    std::vector<uint8_t> band(bytes, 7);
    const int r0 = fc.dh / 3, r1 = fc.dh - 1;
    ASSERT_EQ(bexo::warpRows(g, src.data(), fc.W, fc.H, band.data(), fc.dw, fc.dh, r0, r1, true), 0);
    for (int r = r0; r < r1; ++r)
        ASSERT_EQ(0, std::memcmp(band.data() + static_cast<size_t>(r) * fc.dw,
                                 vec.data() + static_cast<size_t>(r) * fc.dw, fc.dw)) << r;
}

// Depths whose fraction sweeps a whole binade (sin u for u from 0.53 to
// 1.56: every estimate table entry, several columns each) and positions near
// 1500, where a refined reciprocal one table step off moves the 8-bit
// bilinear fraction.
TEST(WarpForms, EveryReciprocalEstimateEntryGivesTheSameBytes) {
    const int W = 1600, H = 12, dw = 2064, dh = 2;
    std::mt19937 rng(3);
    std::vector<uint8_t> src(static_cast<size_t>(W) * H * 3 / 2);
    for (auto& v : src) v = static_cast<uint8_t>(rng());
    // x = 1500 sin u + 0.37 cos u, y = 5 sin u, z = sin u.
    bexo::WarpGeometry g = {{1500.0f, 0.0f, 0.37f, 5.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f}, 2000.0f, 1060, 0, 1};
    const size_t bytes = static_cast<size_t>(dw) * dh * 3 / 2;
    std::vector<uint8_t> vec(bytes, 7), portable(bytes, 7);
    ASSERT_EQ(bexo::warpRows(g, src.data(), W, H, vec.data(), dw, dh, 0, dh, true), 0);
    ASSERT_EQ(bexo::warpRows(g, src.data(), W, H, portable.data(), dw, dh, 0, dh, false), 0);
    EXPECT_EQ(vec, portable);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, WarpFormsOnEdges,
    ::testing::Values(
        // Box wider and taller than the frame: lanes clamped to every edge.
        FormCase{"overhangCylindrical", 160, 120, 203, 157, 150, 0.1, 0.05, -110, -85, 1, 0},
        FormCase{"overhangSpherical", 160, 120, 203, 157, 150, -0.2, 0.1, -110, 380, 0, 0},
        // Odd sizes: no chroma for the last row and column.
        FormCase{"oddSource", 161, 121, 117, 91, 140, 0.05, -0.02, -60, -45, 1, 0},
        FormCase{"oddSourceSpherical", 97, 75, 61, 47, 90, 0.0, 0.0, -31, 260, 0, 0},
        // Tiny sources: nothing is interior, or one chroma pair.
        FormCase{"twoByTwo", 2, 2, 24, 9, 2, 0.0, 0.0, -12, -4, 1, 0},
        FormCase{"threeByThree", 3, 3, 16, 6, 3, 0.1, 0.0, -8, -3, 1, 0},
        FormCase{"oneColumn", 1, 4, 16, 4, 2, 0.0, 0.0, -8, -2, 1, 0},
        FormCase{"sixByFive", 6, 5, 27, 11, 5, 0.2, 0.1, -13, -5, 1, 0},
        // Depths through zero: infinite, NaN and clamped positions.
        FormCase{"depthTiny", 160, 120, 96, 40, 150, 0.0, 0.0, -48, -20, 1, 1e-36f},
        FormCase{"depthHuge", 160, 120, 96, 40, 150, 0.0, 0.0, -48, -20, 1, 2e38f},
        FormCase{"depthTinySpherical", 160, 120, 96, 40, 150, 0.0, 0.0, -48, 451, 0, 1e-36f},
        // Behind the camera: every position negative.
        FormCase{"behind", 160, 120, 64, 32, 150, 3.14159, 0.0, -32, -16, 1, 0}),
    [](const ::testing::TestParamInfo<FormCase>& info) { return std::string(info.param.name); });

}  // namespace
