// The blob-descriptor stand-in: positions against drawn blobs, rejection of
// flat areas, faint blobs and edges, spread selection, descriptor form and
// its behaviour under shifts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "platform/blob_descriptor.h"
#include "support/scene_renderer.h"

namespace {

struct Blobs {
    std::vector<BlurDKeypoint> kp;
    std::vector<uint8_t> desc;
};

Blobs detect(const uint8_t* img, int w, int h, int stride, int maxFeatures) {
    Blobs b;
    b.kp.resize(std::max(maxFeatures, 1));
    b.desc.resize(size_t(std::max(maxFeatures, 1)) * 128);
    bexo::BlobDescriptor* d = bexoBlobDescriptorInitC(w, h, stride);
    EXPECT_NE(d, nullptr);
    int32_t n = -1;
    EXPECT_EQ(bexoBlobDescriptorFeaturesC(d, img, maxFeatures, b.kp.data(), b.desc.data(), &n), 0);
    bexoBlobDescriptorReleaseC(d);
    b.kp.resize(std::max(n, 0));
    b.desc.resize(size_t(std::max(n, 0)) * 128);
    return b;
}

float responseOf(const BlurDKeypoint& k) {
    float r;
    std::memcpy(&r, &k.words[1], sizeof r);
    return r;
}

struct DrawnBlob {
    double x, y, sigma, amplitude;
};

std::vector<uint8_t> drawBlobs(int w, int h, const std::vector<DrawnBlob>& blobs) {
    std::vector<uint8_t> img(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double v = 128.0;
            for (const DrawnBlob& b : blobs) {
                const double r2 = (x - b.x) * (x - b.x) + (y - b.y) * (y - b.y);
                v += b.amplitude * std::exp(-r2 / (2 * b.sigma * b.sigma));
            }
            img[size_t(y) * w + x] = uint8_t(std::lround(std::clamp(v, 0.0, 255.0)));
        }
    return img;
}

// Luma of a procedural texture, cut at a fractional origin.
std::vector<uint8_t> texture(int w, int h, double ox, double oy) {
    static const ScenePicture pic = makeProceduralPicture(700, 500, 3);
    FrameLayout layout;
    layout.width = w;
    layout.height = h;
    layout.lumaOnly = true;
    Nv21Image f = renderPlanar(pic, layout, PlanarView{ox, oy, 1.0});
    std::vector<uint8_t> img(size_t(w) * h);
    for (int y = 0; y < h; ++y) std::memcpy(&img[size_t(y) * w], f.y() + size_t(y) * f.strideY, w);
    return img;
}

TEST(BlobDescriptor, FindsDrawnBlobsAtTheirSubPixelCentres) {
    const std::vector<DrawnBlob> truth = {{40.3, 50.7, 3.0, 90},  {120.8, 40.2, 2.5, -80}, {200.5, 100.5, 4.0, 70},
                                          {70.1, 120.9, 2.5, -90}, {150.6, 130.4, 3.5, 85}, {250.25, 60.75, 6.0, -75}};
    const int w = 300, h = 170;
    std::vector<uint8_t> img = drawBlobs(w, h, truth);
    Blobs b = detect(img.data(), w, h, w, 100);
    ASSERT_GE(b.kp.size(), truth.size());
    for (const DrawnBlob& t : truth) {
        double best = 1e9;
        for (const BlurDKeypoint& k : b.kp) best = std::min(best, std::hypot(k.x - t.x, k.y - t.y));
        EXPECT_LT(best, 0.3) << "blob at " << t.x << ", " << t.y;
    }
}

TEST(BlobDescriptor, FlatFaintAndEdgeImagesGiveNoBlob) {
    const int w = 200, h = 150;
    std::vector<uint8_t> flat(size_t(w) * h, 117);
    EXPECT_EQ(detect(flat.data(), w, h, w, 100).kp.size(), 0u);
    // A blob of 1.5 grey levels is below the contrast floor.
    std::vector<uint8_t> faint = drawBlobs(w, h, {{100.0, 75.0, 3.0, 1.5}});
    EXPECT_EQ(detect(faint.data(), w, h, w, 100).kp.size(), 0u);
    // A straight step edge and a straight thin line have no blob.
    std::vector<uint8_t> edge(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) edge[size_t(y) * w + x] = x < 97 ? 60 : (x == 150 ? 230 : 190);
    EXPECT_EQ(detect(edge.data(), w, h, w, 100).kp.size(), 0u);
    // Too small for one octave.
    EXPECT_EQ(detect(flat.data(), 12, 12, w, 100).kp.size(), 0u);
}

TEST(BlobDescriptor, StrongestFirstSpreadAndCapped) {
    const int w = 480, h = 270;
    std::vector<uint8_t> img = texture(w, h, 10, 20);
    Blobs all = detect(img.data(), w, h, w, 100);
    ASSERT_EQ(all.kp.size(), 100u);
    for (size_t i = 1; i < all.kp.size(); ++i) {
        const float a = std::fabs(responseOf(all.kp[i - 1])), b = std::fabs(responseOf(all.kp[i]));
        ASSERT_GE(a, b) << i;
        if (a == b) {
            EXPECT_TRUE(all.kp[i - 1].y < all.kp[i].y ||
                        (all.kp[i - 1].y == all.kp[i].y && all.kp[i - 1].x <= all.kp[i].x));
        }
    }
    // Twenty asked for: spread over the image rather than heaped where the
    // texture is strongest.
    Blobs few = detect(img.data(), w, h, w, 20);
    ASSERT_EQ(few.kp.size(), 20u);
    std::set<int> cells;
    for (const BlurDKeypoint& k : few.kp) cells.insert(int(k.y / 40) * 12 + int(k.x / 40));
    EXPECT_GE(cells.size(), 16u);
    EXPECT_EQ(detect(img.data(), w, h, w, 0).kp.size(), 0u);
}

TEST(BlobDescriptor, DescriptorsAreNormalisedBytes) {
    const int w = 320, h = 240;
    std::vector<uint8_t> img = texture(w, h, 0, 0);
    Blobs b = detect(img.data(), w, h, w, 50);
    ASSERT_GT(b.kp.size(), 20u);
    for (size_t i = 0; i < b.kp.size(); ++i) {
        double sq = 0;
        int nonzero = 0;
        for (int j = 0; j < 128; ++j) {
            sq += double(b.desc[i * 128 + j]) * b.desc[i * 128 + j];
            nonzero += b.desc[i * 128 + j] != 0;
        }
        // Unit length scaled by 512, up to rounding; clipped at 0.2 before
        // the last normalisation, so no byte exceeds what one clipped
        // component can reach.
        EXPECT_NEAR(std::sqrt(sq), 512.0, 12.0) << i;
        EXPECT_GT(nonzero, 16) << i;
    }
}

TEST(BlobDescriptor, StrideIsHonoured) {
    const int w = 320, h = 240, stride = 400;
    std::vector<uint8_t> img = texture(w, h, 5, 5);
    std::vector<uint8_t> padded(size_t(stride) * h, 0xA5);
    for (int y = 0; y < h; ++y) std::memcpy(&padded[size_t(y) * stride], &img[size_t(y) * w], w);
    Blobs a = detect(img.data(), w, h, w, 100);
    Blobs b = detect(padded.data(), w, h, stride, 100);
    ASSERT_EQ(a.kp.size(), b.kp.size());
    EXPECT_EQ(std::memcmp(a.kp.data(), b.kp.data(), a.kp.size() * sizeof(BlurDKeypoint)), 0);
    EXPECT_EQ(a.desc, b.desc);
}

TEST(BlobDescriptor, ShiftedContentKeepsPositionsAndDescriptors) {
    // A whole-pixel shift by a multiple of the coarsest octave step (8) moves
    // interior blobs exactly, with the same descriptor; a fractional shift
    // moves them by that fraction.
    const int w = 320, h = 240;
    struct Shift {
        double dx, dy, tolerance;
    };
    for (const Shift s : {Shift{16, 8, 0.01}, Shift{0.5, 0.0, 0.12}, Shift{0.3, -0.6, 0.12}}) {
        SCOPED_TRACE(testing::Message() << s.dx << ", " << s.dy);
        std::vector<uint8_t> a = texture(w, h, 40, 40);
        std::vector<uint8_t> b = texture(w, h, 40 - s.dx, 40 - s.dy);  // content moves by +(dx, dy)
        Blobs fa = detect(a.data(), w, h, w, 100), fb = detect(b.data(), w, h, w, 100);
        std::vector<double> errX, errY;
        int identical = 0, deepInside = 0, interior = 0;
        for (size_t i = 0; i < fa.kp.size(); ++i) {
            const BlurDKeypoint& k = fa.kp[i];
            if (k.x < 30 || k.y < 30 || k.x > w - 30 || k.y > h - 30) continue;
            ++interior;
            // Far from the borders (the descriptor window and the blur
            // around it) the levels do not see the edge.
            float scale;
            std::memcpy(&scale, &k.words[0], sizeof scale);
            const float m = 10.0f * scale + 8.0f;
            const bool deep = k.x > m && k.y > m && k.x < w - m && k.y < h - m;
            double best = 1e9;
            size_t bj = 0;
            for (size_t j = 0; j < fb.kp.size(); ++j) {
                const double d = std::hypot(fb.kp[j].x - (k.x + s.dx), fb.kp[j].y - (k.y + s.dy));
                if (d < best) best = d, bj = j;
            }
            if (best > 1.0) continue;
            errX.push_back(fb.kp[bj].x - k.x - s.dx);
            errY.push_back(fb.kp[bj].y - k.y - s.dy);
            if (deep) {
                ++deepInside;
                identical += std::memcmp(&fa.desc[i * 128], &fb.desc[bj * 128], 128) == 0;
            }
        }
        ASSERT_GT(interior, 30);
        // Most blobs are found again (the spread selection may pick others
        // where cells fall differently on the content).
        EXPECT_GT(errX.size(), size_t(interior) * 6 / 10);
        std::sort(errX.begin(), errX.end());
        std::sort(errY.begin(), errY.end());
        EXPECT_NEAR(errX[errX.size() / 2], 0.0, s.tolerance);
        EXPECT_NEAR(errY[errY.size() / 2], 0.0, s.tolerance);
        if (s.tolerance < 0.05) {
            EXPECT_EQ(identical, deepInside);
        }
    }
}

TEST(BlobDescriptor, BadArguments) {
    EXPECT_EQ(bexoBlobDescriptorInitC(0, 10, 10), nullptr);
    EXPECT_EQ(bexoBlobDescriptorInitC(10, 0, 10), nullptr);
    EXPECT_EQ(bexoBlobDescriptorInitC(10, 10, 9), nullptr);
    bexo::BlobDescriptor* d = bexoBlobDescriptorInitC(64, 64, 64);
    ASSERT_NE(d, nullptr);
    int32_t n = 7;
    EXPECT_NE(bexoBlobDescriptorFeaturesC(d, nullptr, 10, nullptr, nullptr, &n), 0);
    EXPECT_EQ(n, 0);
    bexoBlobDescriptorReleaseC(d);
    bexoBlobDescriptorReleaseC(nullptr);
}

}  // namespace

namespace {

// Digest of everything the detector reports for a textured image; x86-64 and
// AArch64 builds must record the same value (compared across builds).
TEST(BlobDescriptor, RecordsADigestForCrossTargetComparison) {
    const int w = 480, h = 270;
    std::vector<uint8_t> img = texture(w, h, 17.25, 9.5);
    Blobs b = detect(img.data(), w, h, w, 100);
    ASSERT_GT(b.kp.size(), 50u);
    uint64_t hash = 1469598103934665603ull;
    auto mix = [&hash](const void* p, size_t n) {
        const uint8_t* c = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; ++i) hash = (hash ^ c[i]) * 1099511628211ull;
    };
    mix(b.kp.data(), b.kp.size() * sizeof(BlurDKeypoint));
    mix(b.desc.data(), b.desc.size());
    char text[32];
    snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    RecordProperty("blob_digest", text);
    std::printf("blob digest %s\n", text);
}

}  // namespace

namespace {

// The AVX2 kernels against the portable ones, bit for bit, on sizes that end
// in every lane position, with ties and zero gradients in the data.
class BlobKernelForms : public ::testing::Test {
protected:
    void SetUp() override {
        avx2_ = bexo::blobKernelsAvx2();
        if (!avx2_) GTEST_SKIP() << "no AVX2 form on this processor";
    }
    // Values on a coarse grid, so that equal neighbours are common.
    std::vector<float> plane(size_t n, float step) {
        std::vector<float> v(n);
        for (float& x : v) {
            seed_ = seed_ * 1664525u + 1013904223u;
            x = step * static_cast<float>(static_cast<int32_t>(seed_ >> 27) - 16);
        }
        return v;
    }
    const bexo::BlobKernels* avx2_ = nullptr;
    const bexo::BlobKernels& portable_ = bexo::blobKernelsPortable();
    uint32_t seed_ = 12345u;
};

template <typename T>
bool sameBits(const std::vector<T>& a, const std::vector<T>& b) {
    // Empty vectors may hold no storage at all: memcmp must not see their null data.
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

TEST_F(BlobKernelForms, BlurAndDifference) {
    const float weights[13] = {0.3f,  0.2f,   0.1f,   0.05f,  0.03f,  0.02f, 0.01f,
                               0.007f, 0.005f, 0.003f, 0.002f, 0.001f, 0.0005f};
    for (int32_t w : {1, 2, 3, 7, 8, 9, 15, 16, 17, 33}) {
        for (int32_t h : {1, 2, 5, 13}) {
            for (int32_t r : {1, 2, 3, 4, 5, 6, 9, 12}) {
                SCOPED_TRACE(testing::Message() << w << " x " << h << " radius " << r);
                const size_t area = size_t(w) * h;
                const std::vector<float> src = plane(area, 0.37f);
                std::vector<float> outP(area), outA(area), dogP(area), dogA(area), tmp(area), pad(w + 2 * r);
                portable_.blur(src.data(), outP.data(), w, h, r, weights, tmp.data(), pad.data(),
                               dogP.data());
                avx2_->blur(src.data(), outA.data(), w, h, r, weights, tmp.data(), pad.data(), dogA.data());
                EXPECT_TRUE(sameBits(outP, outA));
                EXPECT_TRUE(sameBits(dogP, dogA));
            }
        }
    }
}

TEST_F(BlobKernelForms, CandidateFlags) {
    const int32_t dogs = 4;
    for (int32_t w : {9, 10, 12, 16, 17, 23, 40}) {
        for (int32_t h : {9, 11, 20}) {
            SCOPED_TRACE(testing::Message() << w << " x " << h);
            const size_t area = size_t(w) * h;
            std::vector<std::vector<float>> planes;
            for (int l = 0; l < dogs; ++l) planes.push_back(plane(area, 0.25f));
            // A maximum at the first searched pixel, tied with its right-hand
            // neighbour where there is one, and a minimum at the last.
            planes[1][size_t(4) * w + 4] = 10.0f;
            if (w > 9) planes[1][size_t(4) * w + 5] = 10.0f;
            planes[2][size_t(h - 5) * w + (w - 5)] = -10.0f;
            const float* dog[dogs] = {planes[0].data(), planes[1].data(), planes[2].data(), planes[3].data()};
            std::vector<float> rows(size_t(8) * dogs * w);
            std::vector<uint8_t> maskP(size_t(dogs - 2) * area, 0xA5), maskA = maskP;
            portable_.flag(dog, dogs, w, h, 0.5f, rows.data(), maskP.data());
            avx2_->flag(dog, dogs, w, h, 0.5f, rows.data(), maskA.data());
            EXPECT_TRUE(sameBits(maskP, maskA));
            EXPECT_EQ(maskP[size_t(4) * w + 4], 1);
            EXPECT_EQ(maskP[area + size_t(h - 5) * w + (w - 5)], 1);
        }
    }
}

TEST_F(BlobKernelForms, GradientRows) {
    const int32_t stride = 100;
    std::vector<float> img = plane(size_t(stride) * 3, 0.5f);
    // A flat stretch gives zero gradients.
    for (int32_t x = 10; x < 30; ++x)
        for (int y = 0; y < 3; ++y) img[size_t(y) * stride + x] = 2.0f;
    const float* line = img.data() + stride + 1;
    for (int32_t step : {1, 2}) {
        for (int32_t n : {0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 33, 41}) {
            if (step * n > stride - 2) continue;
            SCOPED_TRACE(testing::Message() << "step " << step << " n " << n);
            std::vector<float> magP(n), binP(n), magA(n), binA(n);
            portable_.gradients(line, stride, n, step, magP.data(), binP.data());
            avx2_->gradients(line, stride, n, step, magA.data(), binA.data());
            EXPECT_TRUE(sameBits(magP, magA));
            EXPECT_TRUE(sameBits(binP, binA));
        }
    }
}

TEST_F(BlobKernelForms, Exponentials) {
    std::vector<double> args = {-750.0, -700.0, -699.999, -1.0,    -1e-300, 0.0,
                                1e-300, 0.3465, 1.0,      699.999, 700.0,   750.0};
    while (args.size() < 45) {
        seed_ = seed_ * 1664525u + 1013904223u;
        args.push_back((static_cast<double>(seed_) / 4294967296.0 - 0.5) * 1500.0);
    }
    for (int32_t n : {0, 1, 7, 8, 9, 12, 16, 17, 45}) {
        SCOPED_TRACE(testing::Message() << "n " << n);
        std::vector<double> p(n + 1, -1.0), a(n + 1, -1.0);
        portable_.exps(args.data(), p.data(), n);
        avx2_->exps(args.data(), a.data(), n);
        EXPECT_TRUE(sameBits(p, a));
        EXPECT_EQ(a[n], -1.0) << "wrote past n";
        for (int32_t i = 0; i < n; ++i) {
            const double x = args[i];
            const double want = x < -700.0 ? 0.0 : std::exp(std::min(x, 700.0));
            // The reduction by k ln 2 loses about k ulp of ln 2.
            EXPECT_NEAR(a[i], want, 1e-15 * (1.0 + std::fabs(x)) * want) << "e^" << x;
        }
    }
}

}  // namespace

