#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "compositing/fma_variants.h"
#include "compositing/seam_blending.h"
#include "compositing/seam_search.h"
#include "compositing/warp.h"
#include "common/keyframe_store.h"
#include "common/stitching_state.h"
#include "support/prepared_panorama.h"

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

TEST(ReciprocalEstimates, ReciprocalValuesAndPrecision) {
    // Values of the AArch64 estimate.
    EXPECT_EQ(bexo::recipEstimate(1.0f), 0.998046875f);
    EXPECT_EQ(bexo::recipEstimate(2.0f), 0.4990234375f);
    EXPECT_EQ(bexo::recipEstimate(-4.0f), -0.24951171875f);
    EXPECT_TRUE(std::isinf(bexo::recipEstimate(0.0f)));
    EXPECT_EQ(bexo::recipEstimate(INFINITY), 0.0f);
    // About 8 bits, and about 16 after one Newton-Raphson step, over the
    // divisors the search forms (1 to 4.3 x 10^12).
    for (double den = 1.0; den < 4.4e12; den *= 1.013) {
        const float d = float(den);
        const float e = bexo::recipEstimate(d);
        const double exact = 1.0 / double(d);
        EXPECT_NEAR(e, exact, exact / 256.0) << den;
        EXPECT_NEAR(e * std::fma(-d, e, 2.0f), exact, exact / 32768.0) << den;
    }
}

TEST(ReciprocalEstimates, ReciprocalSquareRootValuesAndPrecision) {
    // Values of the AArch64 estimate.
    EXPECT_EQ(bexo::rsqrtEstimate(1.0f), 0.998046875f);
    EXPECT_EQ(bexo::rsqrtEstimate(2.0f), 0.705078125f);
    EXPECT_EQ(bexo::rsqrtEstimate(4.0f), 0.4990234375f);
    EXPECT_TRUE(std::isinf(bexo::rsqrtEstimate(0.0f)));
    EXPECT_EQ(bexo::rsqrtEstimate(INFINITY), 0.0f);
    // About 8 significant bits everywhere.
    for (int32_t d2 = 1; d2 < 2000000; d2 = d2 * 1.07 + 1) {
        const double exact = 1.0 / std::sqrt(double(d2));
        EXPECT_NEAR(bexo::rsqrtEstimate(float(d2)), exact, exact / 256.0) << d2;
    }
}

#if defined(__aarch64__)
TEST(ReciprocalEstimates, ReciprocalEqualsTheInstruction) {
    std::mt19937 rng(3);
    for (int i = 0; i < 300000; ++i) {
        uint32_t bits = rng();
        float x;
        std::memcpy(&x, &bits, 4);
        if (x != x) continue;
        const float got = vgetq_lane_f32(vrecpeq_f32(vdupq_n_f32(x)), 0);
        const float mine = bexo::recipEstimate(x);
        ASSERT_EQ(std::memcmp(&got, &mine, 4), 0) << x << " bits " << bits;
    }
}

// Every sign, exponent and table index (the estimates depend on no other
// bits of a normal input), with low bits clear, set and mixed, and a stride
// through the subnormals.
TEST(ReciprocalEstimates, InlinedFormsEqualTheInstructionsOnEveryTableEntry) {
    std::vector<uint32_t> inputs;
    for (uint32_t high = 0; high < (1u << 17); ++high)  // sign, exponent, top 8 fraction bits
        for (uint32_t low : {0u, 1u, 0x4000u, 0x7fffu, 0x2a5au})
            inputs.push_back((high << 15) | low);
    for (uint32_t b = 1; b < 0x800000u; b += 97) {
        inputs.push_back(b);
        inputs.push_back(b | 0x80000000u);
    }
    for (uint32_t bits : inputs) {
        float x;
        std::memcpy(&x, &bits, 4);
        if (x != x) continue;
        const float r = vgetq_lane_f32(vrecpeq_f32(vdupq_n_f32(x)), 0);
        const float mine = bexo::recipEstimate(x);
        ASSERT_EQ(std::memcmp(&r, &mine, 4), 0) << std::hex << bits;
        if (x < 0.0f) continue;
        const float s = vgetq_lane_f32(vrsqrteq_f32(vdupq_n_f32(x)), 0);
        const float mineS = bexo::rsqrtEstimate(x);
        ASSERT_EQ(std::memcmp(&s, &mineS, 4), 0) << std::hex << bits;
    }
}

TEST(ReciprocalEstimates, ReciprocalSquareRootEqualsTheInstruction) {
    std::mt19937 rng(6);
    for (int i = 0; i < 200000; ++i) {
        uint32_t bits = rng() & 0x7fffffff;
        float x;
        std::memcpy(&x, &bits, 4);
        if (!std::isfinite(x)) continue;
        const float got = vgetq_lane_f32(vrsqrteq_f32(vdupq_n_f32(x)), 0);
        const float mine = bexo::rsqrtEstimate(x);
        ASSERT_EQ(std::memcmp(&got, &mine, 4), 0) << x;
    }
    for (int32_t d2 = 1; d2 < 5000000; ++d2) {
        const float x = float(d2);
        const float got = vgetq_lane_f32(vrsqrteq_f32(vdupq_n_f32(x)), 0);
        ASSERT_EQ(got, bexo::rsqrtEstimate(x)) << d2;
    }
}
#endif


namespace {

using bexo::detail::floatOf;
using bexo::detail::bitsOf;

// Both NaN, or the same bits.
bool sameFloat(float a, float b) { return (a != a && b != b) || bitsOf(a) == bitsOf(b); }

}  // namespace

// The portable fused multiply-add rounds once, to nearest even.
TEST(FusedMultiplyAdd, PortableFormRoundsOnce) {
    // Hand-computed: (1 + 2^-23)(1 - 2^-23) = 1 - 2^-46, so c + a b lies just
    // below the midpoint between c and the next float up (ulp(c) = 2^-23 for
    // c in [1, 2), a b scaled by 2^-24): the result is c. Rounding the sum to
    // double first would land on the midpoint, and the tie would go to the
    // even neighbour, c + ulp for an odd c.
    const float a = 1.0f + 0x1p-23f, b = (1.0f - 0x1p-23f) * 0x1p-24f;
    for (float c : {1.0f, 1.0f + 0x1p-23f, 1.5f + 0x1p-23f, 1.75f}) {
        EXPECT_EQ(bexo::fmaPortable(a, b, c), c) << c;
        EXPECT_EQ(bexo::fmaPortable(-a, b, -c), -c) << c;
        // Just above the midpoint: the next float up.
        EXPECT_EQ(bexo::fmaPortable(a, (1.0f + 0x1p-23f) * 0x1p-24f, c), c + 0x1p-23f) << c;
    }
    // A product that cancels the addend exactly, one that underflows to a
    // subnormal, and the special values.
    EXPECT_EQ(bexo::fmaPortable(3.0f, 1.0f / 3.0f, -1.0f), std::fma(3.0f, 1.0f / 3.0f, -1.0f));
    EXPECT_EQ(bexo::fmaPortable(0x1p-100f, 0x1p-40f, 0x1p-149f), 0x1p-140f + 0x1p-149f);
    EXPECT_TRUE(std::isnan(bexo::fmaPortable(INFINITY, 0.0f, 1.0f)));
    EXPECT_TRUE(std::isnan(bexo::fmaPortable(INFINITY, 1.0f, -INFINITY)));
    EXPECT_EQ(bexo::fmaPortable(0x1p127f, 4.0f, -1.0f), INFINITY);
    EXPECT_EQ(bitsOf(bexo::fmaPortable(-0.0f, 1.0f, 0.0f)), bitsOf(0.0f));
    EXPECT_EQ(bitsOf(bexo::fmaPortable(-0.0f, 1.0f, -0.0f)), bitsOf(-0.0f));

    // Against the C library's fmaf (correctly rounded) on random bit
    // patterns, and on products close to the addend's scale, where
    // cancellation and midpoints are frequent.
    std::mt19937 rng(17);
    for (int i = 0; i < 2000000; ++i) {
        float x = floatOf(rng()), y = floatOf(rng()), z = floatOf(rng());
        if (i & 1) {
            x = std::ldexp(1.0f + float(rng() >> 9) * 0x1p-23f, int(rng() % 40) - 20);
            y = std::ldexp(1.0f + float(rng() >> 9) * 0x1p-23f, int(rng() % 40) - 20);
            z = -std::ldexp(1.0f + float(rng() >> 9) * 0x1p-23f, int(rng() % 80) - 40);
        }
        ASSERT_TRUE(sameFloat(bexo::fmaPortable(x, y, z), std::fma(x, y, z)))
            << x << " " << y << " " << z;
    }
}

#if defined(__x86_64__)
// The kernels' two variants compute the same bytes; where the processor has
// the fused instruction they run both.
TEST(FusedMultiplyAdd, InstructionEqualsThePortableForm) {
    if (!bexo::useFusedInstruction()) GTEST_SKIP() << "no fused multiply-add on this processor";
    std::mt19937 rng(23);
    for (int i = 0; i < 1000000; ++i) {
        const float x = floatOf(rng()), y = floatOf(rng()), z = floatOf(rng());
        ASSERT_TRUE(sameFloat(bexo::FusedFma::fma(x, y, z), bexo::fmaPortable(x, y, z)));
    }
}
#endif

// The kernels that use fused multiply-adds give the same bytes with the
// instruction and with the portable form: the warp of rendered key frames
// (both projections), the seam costs of their overlap and the blending's
// knot sums.
TEST(FusedMultiplyAdd, KernelVariantsGiveTheSameBytes) {
    for (int kind : {1, 0}) {
        PreparedLayout layout = preparedLayout(640, 464, 800, 600, 600.0, {0, 300});
        layout.projectionKind = kind;
        PreparedPanorama p(layout);
        ASSERT_NE(p.state, nullptr);
        const size_t srcBytes = 800 * 600 * 3 / 2, warpBytes = 640 * 464 * 3 / 2;
        std::vector<uint8_t> src(srcBytes);
        std::vector<uint8_t> warped[2][2];  // [variant][key frame]
        for (int portable = 0; portable < 2; ++portable) {
            bexo::setPortableKernelsForTesting(portable == 1);
            for (int i = 0; i < 2; ++i) {
                ASSERT_EQ(loadKeyFrame(p.state, i, src.data()), 0);
                warped[portable][i].assign(warpBytes, 0);
                bexo::WarpGeometry g;
                ASSERT_TRUE(bexo::keyFrameWarpGeometry(p.state, &p.state->boundingBoxes[i], kind, i, &g));
                ASSERT_EQ(bexo::warpRows(g, src.data(), 800, 600, warped[portable][i].data(), 640, 464, 0, 464, true),
                          0);
            }
        }
        bexo::setPortableKernelsForTesting(false);
        EXPECT_EQ(warped[0][0], warped[1][0]) << kind;
        EXPECT_EQ(warped[0][1], warped[1][1]) << kind;
        const uint8_t* prev = warped[0][0].data();
        const uint8_t* cur = warped[0][1].data();
        const int off = 300, w = 640 - off, stride = 640;
        std::vector<uint32_t> q(w), cost[2] = {std::vector<uint32_t>(w), std::vector<uint32_t>(w)};
        for (int y = 1; y < 463; y += 7) {
            bexo::seamChromaCostsPortable(prev + 640 * 464 + (y / 2) * stride + off, cur + 640 * 464 + (y / 2) * stride,
                                          stride, (w + 1) / 2, q.data());
            for (int portable = 0; portable < 2; ++portable) {
                bexo::setPortableKernelsForTesting(portable == 1);
                bexo::seamLumaCostsPortable(prev + y * stride + off, cur + y * stride, stride, w, true,
                                            q.data(), cost[portable].data());
            }
            bexo::setPortableKernelsForTesting(false);
            ASSERT_EQ(std::vector<uint32_t>(cost[0].begin() + 1, cost[0].end() - 1),
                      std::vector<uint32_t>(cost[1].begin() + 1, cost[1].end() - 1))
                << "row " << y;
        }
    }
    std::mt19937 rng(5);
    std::vector<int16_t> dY(400), dV(400), dU(400), cols(400), rows(400);
    for (int j = 0; j < 400; ++j) {
        dY[j] = int16_t(int(rng() % 61) - 30);
        dV[j] = int16_t(int(rng() % 41) - 20);
        dU[j] = int16_t(int(rng() % 41) - 20);
        cols[j] = int16_t(1000 + int(rng() % 200));
        rows[j] = int16_t(j);
    }
    for (int k = 0; k < 200; ++k) {
        const int j0 = int(rng() % 200), j1 = j0 + int(rng() % 200), row = int(rng() % 400);
        const int x = 1100 + int(rng() % 300);
        float a[4], b[4];
        bexo::knotSums(dY.data(), dV.data(), dU.data(), cols.data(), rows.data(), j0, j1, row, x,
                       true, a);
        bexo::setPortableKernelsForTesting(true);
        bexo::knotSumsPortable(dY.data(), dV.data(), dU.data(), cols.data(), rows.data(), j0, j1,
                               row, x, true, b);
        bexo::setPortableKernelsForTesting(false);
        EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << j0 << " " << j1;
    }
}
