// The AArch64 float operations that the portable forms of vector kernels
// emulate bit for bit, so that they compute what the vector forms compute:
// the reciprocal and reciprocal-square-root estimates (FRECPE and FRSQRTE,
// about 8 bits) and the fused multiply-add (one rounding).
#ifndef BEXO_COMPOSITING_RECIPROCAL_ESTIMATES_H
#define BEXO_COMPOSITING_RECIPROCAL_ESTIMATES_H

#include <stdint.h>
#include <string.h>

namespace bexo {

// The whole emulation, for every input: zeros, subnormals, infinities, NaN.
float recipEstimateGeneral(float x);
float rsqrtEstimateGeneral(float x);

// The fraction bits of the estimate of a normal input, in place, indexed by
// the input's top 8 fraction bits (reciprocal) or by its exponent's low bit
// and top 8 fraction bits (square root).
struct EstimateBits {
    uint32_t recip[256];
    uint32_t rsqrt[512];
};
extern const EstimateBits estimateBits;

namespace detail {
inline uint32_t bitsOf(float x) {
    uint32_t b;
    memcpy(&b, &x, 4);
    return b;
}
inline float floatOf(uint32_t b) {
    float x;
    memcpy(&x, &b, 4);
    return x;
}
}  // namespace detail

// The kernels' forms: a normal input whose estimate is normal too costs one
// table look-up; everything else takes the general emulation.
inline float recipEstimate(float x) {
    const uint32_t b = detail::bitsOf(x);
    const uint32_t e = (b >> 23) & 0xff;
    if (e - 1u < 252u)
        return detail::floatOf((b & 0x80000000u) | ((253u - e) << 23) |
                               estimateBits.recip[(b >> 15) & 0xff]);
    return recipEstimateGeneral(x);
}

inline float rsqrtEstimate(float x) {
    const uint32_t b = detail::bitsOf(x);
    if (b - 0x00800000u < 0x7f000000u)  // positive and normal
        return detail::floatOf((((380u - (b >> 23)) >> 1) << 23) |
                               estimateBits.rsqrt[(b >> 15) & 0x1ff]);
    return rsqrtEstimateGeneral(x);
}

// a * b + c with one rounding (to nearest even) in plain double arithmetic,
// the same on every machine: the product of two floats is exact in double;
// the sum is rounded to odd (its error found by the two-sum), and a double
// rounded to odd carries enough bits for its rounding to float to be the
// correctly rounded result.
inline float fmaPortable(float a, float b, float c) {
    const double p = static_cast<double>(a) * static_cast<double>(b);
    const double cd = c;
    double s = p + cd;
    if (!(s - s == 0.0)) return static_cast<float>(s);  // infinite or NaN
    const double bv = s - p;
    const double err = (p - (s - bv)) + (cd - bv);
    if (err != 0.0) {
        uint64_t bits;
        memcpy(&bits, &s, 8);
        if ((bits & 1) == 0) {
            // The neighbour toward the exact sum has the odd last bit.
            bits += ((err > 0.0) == (s > 0.0)) ? 1 : static_cast<uint64_t>(-1);
            memcpy(&s, &bits, 8);
        }
    }
    return static_cast<float>(s);
}

}  // namespace bexo

#endif
