#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "compositing/reciprocal_estimates.h"

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

TEST(ReciprocalEstimates, ReciprocalValuesAndPrecision) {
    // Values of the AArch64 estimate.
    EXPECT_EQ(kamoRecipEstimate(1.0f), 0.998046875f);
    EXPECT_EQ(kamoRecipEstimate(2.0f), 0.4990234375f);
    EXPECT_EQ(kamoRecipEstimate(-4.0f), -0.24951171875f);
    EXPECT_TRUE(std::isinf(kamoRecipEstimate(0.0f)));
    EXPECT_EQ(kamoRecipEstimate(INFINITY), 0.0f);
    // About 8 bits, and about 16 after one Newton-Raphson step, over the
    // divisors the search forms (1 to 4.3 x 10^12).
    for (double den = 1.0; den < 4.4e12; den *= 1.013) {
        const float d = float(den);
        const float e = kamoRecipEstimate(d);
        const double exact = 1.0 / double(d);
        EXPECT_NEAR(e, exact, exact / 256.0) << den;
        EXPECT_NEAR(e * std::fma(-d, e, 2.0f), exact, exact / 32768.0) << den;
    }
}

TEST(ReciprocalEstimates, ReciprocalSquareRootValuesAndPrecision) {
    // Values of the AArch64 estimate.
    EXPECT_EQ(kamoRsqrtEstimate(1.0f), 0.998046875f);
    EXPECT_EQ(kamoRsqrtEstimate(2.0f), 0.705078125f);
    EXPECT_EQ(kamoRsqrtEstimate(4.0f), 0.4990234375f);
    EXPECT_TRUE(std::isinf(kamoRsqrtEstimate(0.0f)));
    EXPECT_EQ(kamoRsqrtEstimate(INFINITY), 0.0f);
    // About 8 significant bits everywhere.
    for (int32_t d2 = 1; d2 < 2000000; d2 = d2 * 1.07 + 1) {
        const double exact = 1.0 / std::sqrt(double(d2));
        EXPECT_NEAR(kamoRsqrtEstimate(float(d2)), exact, exact / 256.0) << d2;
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
        const float mine = kamoRecipEstimate(x);
        ASSERT_EQ(std::memcmp(&got, &mine, 4), 0) << x << " bits " << bits;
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
        const float mine = kamoRsqrtEstimate(x);
        ASSERT_EQ(std::memcmp(&got, &mine, 4), 0) << x;
    }
    for (int32_t d2 = 1; d2 < 5000000; ++d2) {
        const float x = float(d2);
        const float got = vgetq_lane_f32(vrsqrteq_f32(vdupq_n_f32(x)), 0);
        ASSERT_EQ(got, kamoRsqrtEstimate(x)) << d2;
    }
}
#endif

