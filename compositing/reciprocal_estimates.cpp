#include "compositing/reciprocal_estimates.h"

#include <cmath>

namespace {

using bexo::detail::bitsOf;
using bexo::detail::floatOf;

// Biased exponent and 23-bit fraction of a positive finite nonzero float;
// a subnormal is normalised, its exponent going to 0 or below.
inline void unpack(uint32_t bits, int32_t* exp, uint32_t* frac) {
    *exp = static_cast<int32_t>((bits >> 23) & 0xff);
    *frac = bits & 0x7fffff;
    if (*exp != 0) return;
    while (!(*frac & 0x400000)) {
        *frac <<= 1;
        --*exp;
    }
    *frac = (*frac << 1) & 0x7fffff;
}

// FRECPE's 9-bit estimates of 1/(a/512) for a in [256, 512), low 8 bits.
struct RecipTable {
    uint8_t r[256];
    constexpr RecipTable() : r() {
        for (int32_t a = 0; a < 256; ++a) {
            const int32_t b = (1 << 19) / ((256 + a) * 2 + 1);
            r[a] = static_cast<uint8_t>(((b + 1) / 2) & 0xff);
        }
    }
};
constexpr RecipTable kRecipTable;

// FRSQRTE's 9-bit estimates of 1/sqrt(a/512) for a in [128, 512), low 8 bits.
struct RsqrtTable {
    uint8_t r[512];
    constexpr RsqrtTable() : r() {
        for (int32_t a0 = 128; a0 < 512; ++a0) {
            const int64_t a = a0 < 256 ? a0 * 2 + 1 : ((a0 >> 1) << 1) * 2 + 2;
            int64_t b = 512;
            while (a * (b + 1) * (b + 1) < (int64_t(1) << 28)) ++b;
            r[a0] = static_cast<uint8_t>(((b + 1) / 2) & 0xff);
        }
    }
};
constexpr RsqrtTable kRsqrtTable;

// Bit 8 of the square root's index is the exponent's low bit: an even
// exponent keeps 8 fraction bits, an odd one 7.
constexpr bexo::EstimateBits makeEstimateBits() {
    bexo::EstimateBits t{};
    for (int32_t i = 0; i < 256; ++i) t.recip[i] = static_cast<uint32_t>(kRecipTable.r[i]) << 15;
    for (int32_t i = 0; i < 512; ++i) {
        const int32_t scaled = i < 256 ? 256 + i : 128 + ((i & 0xff) >> 1);
        t.rsqrt[i] = static_cast<uint32_t>(kRsqrtTable.r[scaled]) << 15;
    }
    return t;
}

}  // namespace

namespace bexo {

constexpr EstimateBits estimateBits = makeEstimateBits();

float recipEstimateGeneral(float x) {
    if (x != x) return x;
    if (std::isinf(x)) return std::copysign(0.0f, x);
    if (std::fabs(x) < 0x1p-128f) return std::copysign(INFINITY, x);  // 1/x overflows
    const uint32_t bits = bitsOf(x);
    int32_t exp;
    uint32_t frac;
    unpack(bits & 0x7fffffffu, &exp, &frac);
    int32_t resultExp = 253 - exp;
    uint32_t outFrac = static_cast<uint32_t>(kRecipTable.r[frac >> 15]) << 15;
    if (resultExp == 0) {  // the estimate is subnormal
        outFrac = (outFrac >> 1) | 0x400000u;
    } else if (resultExp == -1) {
        outFrac = (outFrac >> 2) | 0x200000u;
        resultExp = 0;
    }
    return floatOf((bits & 0x80000000u) | (static_cast<uint32_t>(resultExp) << 23) | outFrac);
}

float rsqrtEstimateGeneral(float x) {
    if (x != x || x < 0.0f) return std::nanf("");
    if (x == 0.0f) return std::copysign(INFINITY, x);
    if (std::isinf(x)) return 0.0f;
    int32_t exp;
    uint32_t frac;
    unpack(bitsOf(x), &exp, &frac);
    // The scaled input keeps 8 fraction bits for an even exponent, 7 for an odd.
    const int32_t scaled = (exp & 1) == 0 ? 256 + static_cast<int32_t>(frac >> 15)
                                          : 128 + static_cast<int32_t>(frac >> 16);
    const int32_t resultExp = (380 - exp) / 2;
    return floatOf((static_cast<uint32_t>(resultExp) << 23) |
                   (static_cast<uint32_t>(kRsqrtTable.r[scaled]) << 15));
}

}  // namespace bexo
