// The registration object's geometry: camera parameter clamps, level
// transforms, pyramid buffers and the 3x3 helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "platform/memory.h"
#include "platform/test_hooks.h"
#include "registration/image_register.h"
#include "register_ptr.h"
#include "support/fault_injection.h"

namespace {


// Height comes before width here, while the case tables below list width first.
RegisterPtr makeRegister(int h, int w, float focal = 1.0f, float pixel = 1.0f) {
    return RegisterPtr(bexo::heapNew<kamoImageRegisterTarsa>(nullptr, h, w, 3, 0, focal, pixel));
}

// Multiplies the row vector (r, c, 1) by M, so the translation is in elements 6 and 7. A matrix
// laid out for column vectors would have to be transposed first. Working in double keeps the
// helper's own rounding out of the comparisons.
void mapRow(const float* M, double r, double c, double* outR, double* outC) {
    const double x = r * M[0] + c * M[3] + M[6];
    const double y = r * M[1] + c * M[4] + M[7];
    const double z = r * M[2] + c * M[5] + M[8];
    *outR = x / z;
    *outC = y / z;
}

}  // namespace

TEST(ImageRegister, CameraParametersAreClamped) {
    struct Case {
        float focal, pixel, wantFocal, wantPixel;
    };
    // Focal length has two outcomes for small input: 0.05 gives the default 1.708137, while 0.5 is
    // raised to the lower limit 1. NaN fails every ordered comparison and must still end at the
    // default, whereas infinity is cut to the upper limit like any large number.
    const Case cases[] = {
        {0.05f, 0.05f, 1.708137f, 1.0f}, {0.5f, 0.5f, 1.0f, 1.0f}, {7.0f, 3.0f, 5.0f, 2.0f},
        {2.5f, 1.5f, 2.5f, 1.5f},        {NAN, NAN, 1.708137f, 1.0f}, {INFINITY, INFINITY, 5.0f, 2.0f},
    };
    for (const Case& c : cases) {
        kamoImageRegisterTarsa reg(nullptr, 1080, 1920, 3, 1, c.focal, c.pixel);
        EXPECT_EQ(reg.focalLengthParam, c.wantFocal) << c.focal;
        EXPECT_EQ(reg.pixelSizeParam, c.wantPixel) << c.pixel;
        EXPECT_EQ(reg.projectionKind, 1);
        EXPECT_EQ(reg.projectionScale, 0.0f);
        EXPECT_EQ(reg.stitchState, nullptr);
        // All ten slots start out null, whatever number of levels the image size will give later.
        for (int l = 0; l < 10; ++l) {
            EXPECT_EQ(reg.pyramidSetA[l], nullptr);
            EXPECT_EQ(reg.pyramidSetB[l], nullptr);
        }
    }
}

TEST(ImageRegister, PyramidLevelsFollowTheSmallerSide) {
    struct Case {
        int w, h, levels;
        int lastW, lastH;
    };
    // A level needs a smaller side above 40: 41 gives one level, 40 gives none and is still a
    // success. For 1080 the sides run 1080, 540, 270, 135, 67, and 33 is dropped. The 5300 case
    // shows the cap of seven, since its next side, 41, would otherwise qualify.
    const Case cases[] = {
        {1920, 1080, 5, 120, 67}, {2000, 1500, 6, 62, 46}, {80, 60, 1, 80, 60},
        {60, 80, 1, 60, 80},      {40, 300, 0, 0, 0},      {41, 41, 1, 41, 41},
        {82, 82, 2, 41, 41},      {5300, 5300, 7, 82, 82},
    };
    for (const Case& c : cases) {
        RegisterPtr reg = makeRegister(c.h, c.w);
        ASSERT_EQ(reg->AllocPyramids(), 0);
        ASSERT_EQ(reg->numLevels, c.levels) << c.w << "x" << c.h;
        int w = c.w, h = c.h;
        for (int l = 0; l < c.levels; ++l) {
            EXPECT_EQ(reg->levelWidth[l], w);
            EXPECT_EQ(reg->levelHeight[l], h);
            EXPECT_EQ(reg->levelStride[l], w + 32);
            EXPECT_EQ(reg->levelBufHeight[l], h + 32);
            EXPECT_EQ(reg->levelUnit[l], 1);
            // The set pointers address the first image pixel, not the start of the buffer. At
            // width 1920 the stride is 1952 and the offset 16 * 1952 + 16 = 31248 bytes.
            EXPECT_EQ(reg->levelBorderOffset[l], 16 * (w + 32) + 16);
            ASSERT_NE(reg->pyramidSetA[l], nullptr);
            ASSERT_NE(reg->pyramidSetB[l], nullptr);
            // Zeroed with a 16-pixel border all round.
            const uint8_t* base = reg->pyramidSetA[l] - reg->levelBorderOffset[l];
            const size_t bytes = static_cast<size_t>(w + 32) * (h + 32);
            size_t nonzero = 0;
            for (size_t i = 0; i < bytes; ++i) nonzero += base[i] != 0;
            EXPECT_EQ(nonzero, 0u);
            // These two writes touch the extreme bytes of the buffer, so a memory checker can
            // catch an allocation that is too short. For 80 x 60 the last index is 75 * 112 + 95 =
            // 8495; adding the offset 1808 gives 10303, the last of 10304 bytes.
            reg->pyramidSetA[l][-16 * (w + 32) - 16] = 1;  // first border byte
            reg->pyramidSetB[l][(h + 15) * (w + 32) + w + 15] = 1;  // last border byte
            if (l + 1 < c.levels) {
                // Integer halving drops the odd pixel, as in 135 to 67, so sizes must be derived
                // level by level.
                w /= 2;
                h /= 2;
            }
        }
        if (c.levels > 0) {
            EXPECT_EQ(reg->levelWidth[c.levels - 1], c.lastW);
            EXPECT_EQ(reg->levelHeight[c.levels - 1], c.lastH);
        }
        for (int l = c.levels; l < 10; ++l) {
            EXPECT_EQ(reg->pyramidSetA[l], nullptr);
            EXPECT_EQ(reg->pyramidSetB[l], nullptr);
        }
    }
}

TEST(ImageRegister, LevelTransformsMapLevelPixelsToNormalisedCoordinates) {
    RegisterPtr reg = makeRegister(1080, 1920, 1.708137f, 1.0f);
    // Both axes are divided by the same length, focal times width, about 3279.6, which keeps
    // pixels square. The image centre maps to (0, 0) and row 0 to about -0.329.
    const double s = 1.708137 * 1920.0;
    // Level 0 normalisation ((2r - H) / s, (2c - W) / s).
    EXPECT_NEAR(reg->normMatrix[0], 2.0 / s, 1e-9);
    EXPECT_NEAR(reg->normMatrix[4], 2.0 / s, 1e-9);
    EXPECT_NEAR(reg->normMatrix[6], -1080.0 / s, 1e-7);
    EXPECT_NEAR(reg->normMatrix[7], -1920.0 / s, 1e-7);
    EXPECT_EQ(reg->normMatrix[8], 1.0f);
    for (int l = 0; l < 10; ++l) {  // all ten levels, whatever numLevels is
        const double scale = std::ldexp(1.0, l);
        const double r = 13.0, c = 517.0;
        double nr, nc, br, bc;
        mapRow(reg->levelToNormMatrices[l], r, c, &nr, &nc);
        // A pixel of level l stands for the level 0 position multiplied by 2^l: row 13 at level 3
        // is row 104. The inverse matrix must then bring the point back.
        EXPECT_NEAR(nr, (2.0 * r * scale - 1080.0) / s, 2e-6) << l;
        EXPECT_NEAR(nc, (2.0 * c * scale - 1920.0) / s, 2e-6) << l;
        mapRow(reg->normToLevelMatrices[l], nr, nc, &br, &bc);
        EXPECT_NEAR(br, r, 1e-3) << l;
        EXPECT_NEAR(bc, c, 1e-3) << l;
    }
}

TEST(ImageRegister, SetImageSizeResetsTheFirstHundredMatrices) {
    RegisterPtr reg = makeRegister(600, 800);
    for (int k = 0; k <= 100; ++k)
        for (int i = 0; i < 9; ++i) reg->keyframeMatrices[k][i] = 3.0f;
    EXPECT_EQ(reg->SetImageSize(800, 600, 3), 0);
    EXPECT_EQ(reg->srcH, 800);
    EXPECT_EQ(reg->srcW, 600);
    const float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int k = 0; k < 100; ++k) EXPECT_EQ(std::memcmp(reg->keyframeMatrices[k], id, 36), 0);
    // The array has an entry beyond the hundred that are reset; its fill value of 3 must survive,
    // which catches a loop running one too far.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(reg->keyframeMatrices[100][i], 3.0f);
}

TEST(ImageRegister, ClearAndFreePyramids) {
    RegisterPtr reg = makeRegister(100, 120);
    ASSERT_EQ(reg->AllocPyramids(), 0);
    ASSERT_EQ(reg->numLevels, 2);
    // Index -3 lies in the left border, so clearing has to cover the border as well as the image.
    reg->pyramidSetA[1][-3] = 9;
    reg->pyramidSetB[0][5] = 9;
    reg->keyframeMatrices[4][6] = 0.5f;
    reg->ClearPyramids();
    EXPECT_EQ(reg->pyramidSetA[1][-3], 0);
    EXPECT_EQ(reg->pyramidSetB[0][5], 0);
    EXPECT_EQ(reg->keyframeMatrices[4][6], 0.0f);
    const int64_t live = bexo::liveAllocations();
    EXPECT_EQ(reg->FreePyramids(), 0);
    // Two levels in two sets make four buffers.
    EXPECT_EQ(bexo::liveAllocations(), live - 4);
    for (int l = 0; l < 10; ++l) EXPECT_EQ(reg->pyramidSetA[l], nullptr);
    EXPECT_EQ(reg->FreePyramids(), 0);  // a second release finds nothing
}

TEST(ImageRegister, FailedPyramidAllocationLeavesNoLevels) {
    // A 1080 x 1920 image needs five levels in two sets, ten buffers, so each allocation fails
    // once. With nth = 10, the nine buffers already obtained must be given back.
    for (int nth = 1; nth <= 10; ++nth) {
        RegisterPtr reg = makeRegister(1080, 1920);
        const int64_t live = bexo::liveAllocations();
        int32_t r;
        {
            ScopedFault f(bexo::hookAlloc, nth);
            r = reg->AllocPyramids();
        }
        EXPECT_EQ(r, -1) << nth;
        EXPECT_EQ(reg->numLevels, 0) << nth;
        EXPECT_EQ(bexo::liveAllocations(), live) << nth;
        for (int l = 0; l < 10; ++l) EXPECT_EQ(reg->pyramidSetA[l], nullptr);
    }
}

TEST(Mat3, IdentityAndInverse) {
    float m[9];
    mat3SetIdentity(m);
    const float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(m, id, sizeof(m)), 0);

    float zero[9] = {};
    mat3InvertInPlace(zero);
    for (float v : zero) EXPECT_EQ(v, 0.0f);

    float d[9] = {2, 0, 0, 0, 2, 0, 0, 0, 1};
    mat3InvertInPlace(d);
    const float dInv[9] = {0.5f, 0, 0, 0, 0.5f, 0, 0, 0, 1};
    for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(d[i], dInv[i]);

    // Singular (rank 2): the adjugate stays.
    float s[9] = {1, 2, 3, 2, 4, 6, 1, 0, 1};
    // The second row is twice the first, so the determinant is 4 + 8 - 12 = 0 and the division by
    // it is skipped. The first adjugate element is 4 * 1 - 6 * 0 = 4.
    mat3InvertInPlace(s);
    const float adj[9] = {4, -2, 0, 4, -2, 0, -4, 2, 0};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(s[i], adj[i]) << i;

    // A general matrix times its inverse, in double.
    const float g[9] = {0.9f, -0.1f, 0.002f, 0.12f, 1.05f, -0.003f, 0.3f, -0.2f, 1.0f};
    float gi[9];
    std::memcpy(gi, g, sizeof(g));
    mat3InvertInPlace(gi);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            double v = 0;
            // The product is summed in double, so the tolerance measures the error of the inverse
            // and not that of this check.
            for (int k = 0; k < 3; ++k) v += double(g[r * 3 + k]) * gi[k * 3 + c];
            EXPECT_NEAR(v, r == c ? 1.0 : 0.0, 1e-6);
        }
}
