#include "compositing/warp.h"

#include <cmath>
#include <cstring>

#if defined(__aarch64__)
#include <arm_neon.h>
#elif defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/projection_kind.h"
#include "compositing/fma_variants.h"
#include "platform/android_log.h"
#include "platform/memory.h"

#define WARP_LOG(...) __android_log_print(ANDROID_LOG_DEBUG, "Panorama", __VA_ARGS__)

namespace {

const float kPiF = 3.14159274f;

// 2 - a * b with one rounding; infinity times zero gives 2 (FRECPS).
template <class Fma>
KAMO_ALWAYS_INLINE float reciprocalStep(float a, float b) {
    if ((std::isinf(a) && b == 0.0f) || (a == 0.0f && std::isinf(b))) return 2.0f;
    return Fma::fma(-a, b, 2.0f);
}

struct SamplePos {
    float xs, ys;
};

inline float clampPos(float v, float hi) {
    // NaN compares false and becomes 0, as the vector max-number does.
    if (!(v >= 0.0f)) v = 0.0f;
    if (v > hi) v = hi;
    return v;
}

}  // namespace

namespace {

// Bilinear sample of luma (and chroma on even rows and columns) at one
// source position with 8-bit weights; inlined into the row loops.
inline void sampleBilinear(const uint8_t* src, int32_t sw, int32_t sh, float xs, float ys,
                           uint8_t* dstLuma, uint8_t* dstChroma) {
    xs = clampPos(xs, static_cast<float>(sw - 1));
    ys = clampPos(ys, static_cast<float>(sh - 1));
    const int32_t ix = static_cast<int32_t>(xs), iy = static_cast<int32_t>(ys);
    const int32_t fx8 = static_cast<int32_t>((xs - static_cast<float>(ix)) * 256.0f);
    const int32_t fy8 = static_cast<int32_t>((ys - static_cast<float>(iy)) * 256.0f);
    const int32_t w00 = ((255 - fx8) * (255 - fy8) + 128) >> 8;
    const int32_t w01 = (fx8 * (255 - fy8) + 128) >> 8;
    const int32_t w10 = ((255 - fx8) * fy8 + 128) >> 8;
    const int32_t w11 = (fx8 * fy8 + 128) >> 8;
    // Neighbours outside the image carry weight 0; read an in-bounds byte.
    const int32_t ix1 = ix + 1 < sw ? ix + 1 : ix;
    const int32_t iy1 = iy + 1 < sh ? iy + 1 : iy;
    const uint8_t* r0 = src + static_cast<int64_t>(iy) * sw;
    const uint8_t* r1 = src + static_cast<int64_t>(iy1) * sw;
    *dstLuma = static_cast<uint8_t>(((w00 * r0[ix] + 128) >> 8) + ((w01 * r0[ix1] + 128) >> 8) +
                                    ((w10 * r1[ix] + 128) >> 8) + ((w11 * r1[ix1] + 128) >> 8));
    if (!dstChroma) return;
    // Chroma pairs: the right and lower neighbours stay inside the plane.
    const int32_t chromaRows = sh / 2;
    const int32_t pairs = sw / 2;
    if (chromaRows < 1 || pairs < 1) {
        dstChroma[0] = dstChroma[1] = 128;
        return;
    }
    int32_t crow = iy >> 1;
    if (crow >= chromaRows) crow = chromaRows - 1;
    const int32_t crow1 = crow + 1 < chromaRows ? crow + 1 : crow;
    int32_t cx = ix & ~1;
    if (cx > 2 * (pairs - 1)) cx = 2 * (pairs - 1);
    const int32_t cx1 = cx + 2 <= 2 * (pairs - 1) ? cx + 2 : cx;
    const uint8_t* c0 = src + static_cast<int64_t>(sw) * sh + static_cast<int64_t>(crow) * sw;
    const uint8_t* c1 = src + static_cast<int64_t>(sw) * sh + static_cast<int64_t>(crow1) * sw;
    for (int k = 0; k < 2; ++k)
        dstChroma[k] = static_cast<uint8_t>(
            ((w00 * c0[cx + k] + 128) >> 8) + ((w01 * c0[cx1 + k] + 128) >> 8) +
            ((w10 * c1[cx + k] + 128) >> 8) + ((w11 * c1[cx1 + k] + 128) >> 8));
}

}  // namespace

namespace bexo {

void warpBilinear(const uint8_t* src, int32_t sw, int32_t sh, float xs, float ys,
                  uint8_t* dstLuma, uint8_t* dstChroma) {
    sampleBilinear(src, sw, sh, xs, ys, dstLuma, dstChroma);
}

}  // namespace bexo

namespace {

struct RowRay {
    bool cylindrical;
    float v, sa, ca;
};

inline void rayOf(const RowRay& row, float su, float cu, float d[3]) {
    if (row.cylindrical) {
        d[0] = su;
        d[1] = row.v;
        d[2] = cu;
    } else {
        d[0] = row.sa * su;
        d[1] = row.ca;
        d[2] = row.sa * cu;
    }
}

template <class Fma>
KAMO_ALWAYS_INLINE void project(const float m[9], const float d[3], float* x, float* y, float* z) {
    *x = Fma::fma(m[2], d[2], Fma::fma(m[1], d[1], m[0] * d[0]));
    *y = Fma::fma(m[5], d[2], Fma::fma(m[4], d[1], m[3] * d[0]));
    *z = Fma::fma(m[8], d[2], Fma::fma(m[7], d[1], m[6] * d[0]));
}

// Four columns: positions through the refined reciprocal estimate.
template <class Fma>
KAMO_ALWAYS_INLINE void positions4Portable(const float m[9], const RowRay& row, const float* su, const float* cu,
                        SamplePos out[4]) {
    for (int l = 0; l < 4; ++l) {
        float d[3], x, y, z;
        rayOf(row, su[l], cu[l], d);
        project<Fma>(m, d, &x, &y, &z);
        const float e = bexo::recipEstimate(z);
        const float inv = e * reciprocalStep<Fma>(z, e);
        out[l].xs = x * inv;
        out[l].ys = y * inv;
    }
}

#if defined(__aarch64__)
void positions4Neon(const float m[9], const RowRay& row, const float* su, const float* cu,
                    SamplePos out[4]) {
    float32x4_t s = vld1q_f32(su), c = vld1q_f32(cu);
    float32x4_t d0, d1, d2;
    if (row.cylindrical) {
        d0 = s;
        d1 = vdupq_n_f32(row.v);
        d2 = c;
    } else {
        d0 = vmulq_n_f32(s, row.sa);
        d1 = vdupq_n_f32(row.ca);
        d2 = vmulq_n_f32(c, row.sa);
    }
    float32x4_t x = vfmaq_n_f32(vfmaq_n_f32(vmulq_n_f32(d0, m[0]), d1, m[1]), d2, m[2]);
    float32x4_t y = vfmaq_n_f32(vfmaq_n_f32(vmulq_n_f32(d0, m[3]), d1, m[4]), d2, m[5]);
    float32x4_t z = vfmaq_n_f32(vfmaq_n_f32(vmulq_n_f32(d0, m[6]), d1, m[7]), d2, m[8]);
    float32x4_t e = vrecpeq_f32(z);
    e = vmulq_f32(e, vrecpsq_f32(z, e));
    float xs[4], ys[4];
    vst1q_f32(xs, vmulq_f32(x, e));
    vst1q_f32(ys, vmulq_f32(y, e));
    for (int l = 0; l < 4; ++l) out[l] = {xs[l], ys[l]};
}
#endif

}  // namespace

namespace {

// What every row shares: its ray parameters and, on even rows that have
// one, its chroma row.
inline RowRay rowRayOf(const bexo::WarpGeometry& g, int32_t r, float inv) {
    RowRay row;
    row.cylindrical = g.projectionKind == bexo::kProjectionCylindrical;
    row.v = static_cast<float>(g.vTop + r) * inv;
    row.sa = row.ca = 0.0f;
    if (!row.cylindrical) {
        const float a = kPiF - row.v;
        row.sa = sinf(a);
        row.ca = cosf(a);
    }
    return row;
}

inline uint8_t* chromaRowOf(uint8_t* dst, int32_t dw, int32_t dh, int32_t r) {
    // An odd height has no chroma row for its last luma row.
    return (r & 1) == 0 && r / 2 < dh / 2 ? dst + static_cast<int64_t>(dw) * dh + static_cast<int64_t>(r / 2) * dw
                                          : nullptr;
}

inline void samplePositions(const uint8_t* src, int32_t sw, int32_t sh, const SamplePos* pos,
                            int32_t count, int32_t col0, int32_t dw, uint8_t* lumaRow,
                            uint8_t* chromaRow) {
    for (int32_t l = 0; l < count; ++l) {
        const int32_t col = col0 + l;
        uint8_t* c = chromaRow && (col & 1) == 0 && col + 1 < dw ? chromaRow + col : nullptr;
        sampleBilinear(src, sw, sh, pos[l].xs, pos[l].ys, lumaRow + col, c);
    }
}

// Four columns of positions in the portable form, or in NEON.
template <class Fma>
struct PortablePositions {
    static KAMO_ALWAYS_INLINE void run(const float m[9], const RowRay& row, const float* su,
                                       const float* cu, SamplePos out[4]) {
        positions4Portable<Fma>(m, row, su, cu, out);
    }
};

#if defined(__aarch64__)
struct NeonPositions {
    static inline void run(const float m[9], const RowRay& row, const float* su, const float* cu,
                           SamplePos out[4]) {
        positions4Neon(m, row, su, cu, out);
    }
};
#endif

// Columns [j, dw) of one row: four at a time through the table, then the
// columns past its multiple of four, which divide directly.
template <class Fma, class Positions>
KAMO_ALWAYS_INLINE void warpRowFrom(const bexo::WarpGeometry& g, const RowRay& row, const uint8_t* src,
                                    int32_t sw, int32_t sh, int32_t j, int32_t n, int32_t dw,
                                    float inv, const float* sinU, const float* cosU,
                                    uint8_t* lumaRow, uint8_t* chromaRow) {
    for (; j < n; j += 4) {
        SamplePos pos[4];
        Positions::run(g.M, row, sinU + j, cosU + j, pos);
        samplePositions(src, sw, sh, pos, 4, j, dw, lumaRow, chromaRow);
    }
    for (; j < dw; ++j) {
        const float u = static_cast<float>(g.uLeft + j) * inv;
        float d[3], x, y, z;
        rayOf(row, sinf(u), cosf(u), d);
        project<Fma>(g.M, d, &x, &y, &z);
        uint8_t* c = chromaRow && (j & 1) == 0 && j + 1 < dw ? chromaRow + j : nullptr;
        sampleBilinear(src, sw, sh, x / z, y / z, lumaRow + j, c);
    }
}

// Rows [rowStart, rowEnd) from the column table, for either fused
// multiply-add (Fma::fma) and either form of the positions.
template <class Fma, class Positions>
KAMO_ALWAYS_INLINE void warpRowsFrom(const bexo::WarpGeometry* gp, const uint8_t* src, int32_t sw,
                                     int32_t sh, uint8_t* dst, int32_t dw, int32_t dh,
                                     int32_t rowStart, int32_t rowEnd, const float* sinU,
                                     const float* cosU, int32_t n, float inv) {
    const bexo::WarpGeometry& g = *gp;
    for (int32_t r = rowStart; r < rowEnd; ++r)
        warpRowFrom<Fma, Positions>(g, rowRayOf(g, r, inv), src, sw, sh, 0, n, dw, inv, sinU, cosU,
                                    dst + static_cast<int64_t>(r) * dw, chromaRowOf(dst, dw, dh, r));
}

template <class Fma>
struct WarpRows {
    static KAMO_ALWAYS_INLINE void run(const bexo::WarpGeometry* g, const uint8_t* src, int32_t sw,
                                       int32_t sh, uint8_t* dst, int32_t dw, int32_t dh,
                                       int32_t rowStart, int32_t rowEnd, const float* sinU,
                                       const float* cosU, int32_t n, float inv) {
        warpRowsFrom<Fma, PortablePositions<Fma>>(g, src, sw, sh, dst, dw, dh, rowStart, rowEnd,
                                                  sinU, cosU, n, inv);
    }
};

using WarpRowsFn = void (*)(const bexo::WarpGeometry*, const uint8_t*, int32_t, int32_t, uint8_t*,
                            int32_t, int32_t, int32_t, int32_t, const float*, const float*, int32_t,
                            float);

#if defined(__aarch64__)
void warpRowsNeon(const bexo::WarpGeometry* g, const uint8_t* src, int32_t sw, int32_t sh,
                  uint8_t* dst, int32_t dw, int32_t dh, int32_t rowStart, int32_t rowEnd,
                  const float* sinU, const float* cosU, int32_t n, float inv) {
    warpRowsFrom<bexo::PortableFma, NeonPositions>(g, src, sw, sh, dst, dw, dh, rowStart, rowEnd,
                                                   sinU, cosU, n, inv);
}
#endif

#if defined(__x86_64__)
// m[2] d2 + (m[1] d1 + m[0] d0), as project does.
KAMO_AVX2_TARGET inline __m256 project8(const float m[3], __m256 d0, __m256 d1, __m256 d2) {
    return _mm256_fmadd_ps(_mm256_set1_ps(m[2]), d2,
                           _mm256_fmadd_ps(_mm256_set1_ps(m[1]), d1, _mm256_mul_ps(_mm256_set1_ps(m[0]), d0)));
}

// Eight columns of positions, lane for lane what positions4Portable computes
// with the fused instruction; false (nothing written) when a lane's depth
// needs the estimate's general emulation.
KAMO_AVX2_TARGET inline bool positions8Avx2(const float m[9], const RowRay& row, const float* su,
                                            const float* cu, __m256* xsOut, __m256* ysOut) {
    const __m256 s = _mm256_loadu_ps(su), c = _mm256_loadu_ps(cu);
    __m256 d0, d1, d2;
    if (row.cylindrical) {
        d0 = s;
        d1 = _mm256_set1_ps(row.v);
        d2 = c;
    } else {
        const __m256 sa = _mm256_set1_ps(row.sa);
        d0 = _mm256_mul_ps(sa, s);
        d1 = _mm256_set1_ps(row.ca);
        d2 = _mm256_mul_ps(sa, c);
    }
    const __m256 x = project8(m, d0, d1, d2), y = project8(m + 3, d0, d1, d2), z = project8(m + 6, d0, d1, d2);
    // The table's case of bexo::recipEstimate: biased exponent in [1, 252].
    const __m256i b = _mm256_castps_si256(z);
    const __m256i e = _mm256_and_si256(_mm256_srli_epi32(b, 23), _mm256_set1_epi32(0xff));
    const __m256i inRange = _mm256_and_si256(_mm256_cmpgt_epi32(e, _mm256_setzero_si256()),
                                             _mm256_cmpgt_epi32(_mm256_set1_epi32(253), e));
    if (_mm256_movemask_epi8(inRange) != -1) return false;
    const __m256i frac = _mm256_i32gather_epi32(
        reinterpret_cast<const int*>(bexo::estimateBits.recip),
        _mm256_and_si256(_mm256_srli_epi32(b, 15), _mm256_set1_epi32(0xff)), 4);
    const __m256i est = _mm256_or_si256(
        _mm256_or_si256(_mm256_and_si256(b, _mm256_set1_epi32(static_cast<int>(0x80000000u))),
                        _mm256_slli_epi32(_mm256_sub_epi32(_mm256_set1_epi32(253), e), 23)),
        frac);
    const __m256 es = _mm256_castsi256_ps(est);
    // Finite nonzero depth and estimate: the step is a plain fused 2 - z e.
    const __m256 inv = _mm256_mul_ps(es, _mm256_fnmadd_ps(z, es, _mm256_set1_ps(2.0f)));
    *xsOut = _mm256_mul_ps(x, inv);
    *ysOut = _mm256_mul_ps(y, inv);
    return true;
}

// The source box whose pixels, with their right and lower neighbours in
// luma and in chroma, need none of sampleBilinear's clamps.
struct InteriorBox {
    int32_t maxX, maxY;
};

inline InteriorBox interiorBoxOf(int32_t sw, int32_t sh) {
    const int32_t pairs = sw / 2, chromaRows = sh / 2;
    InteriorBox b;
    b.maxX = sw - 2 < 2 * pairs - 3 ? sw - 2 : 2 * pairs - 3;
    b.maxY = sh - 2 < 2 * chromaRows - 3 ? sh - 2 : 2 * chromaRows - 3;
    return b;
}

// (a * b + 128) >> 8 in each 32-bit lane; a and b below 256, so the
// 16-bit multiply is exact and leaves the upper half 0.
KAMO_AVX2_TARGET inline __m256i weight32(__m256i a, __m256i b) {
    return _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi16(a, b), _mm256_set1_epi32(128)), 8);
}

// (w * p + 128) >> 8 in each 16-bit half; w and p below 256.
KAMO_AVX2_TARGET inline __m256i weighted16(__m256i w, __m256i p) {
    return _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(w, p), _mm256_set1_epi16(128)), 8);
}

// The sum of a 32-bit lane's two 16-bit halves.
KAMO_AVX2_TARGET inline __m256i sumHalves(__m256i v) {
    return _mm256_add_epi32(_mm256_and_si256(v, _mm256_set1_epi32(0xffff)), _mm256_srli_epi32(v, 16));
}

// One chroma component from its 16-bit pairs (at cx, cx + 2) of both rows,
// truncated to a byte as the portable form's store does.
KAMO_AVX2_TARGET inline __m256i chromaComponent(__m256i w0, __m256i w1, __m256i p0, __m256i p1) {
    return _mm256_and_si256(sumHalves(_mm256_add_epi16(weighted16(w0, p0), weighted16(w1, p1))),
                            _mm256_set1_epi32(0xff));
}

// Writes four bytes from each 128-bit half, picked by the shuffle.
KAMO_AVX2_TARGET inline void storePicked(__m256i v, __m256i pick, uint8_t* out) {
    const __m256i p = _mm256_shuffle_epi8(v, pick);
    const int32_t lo = _mm_cvtsi128_si32(_mm256_castsi256_si128(p));
    const int32_t hi = _mm_cvtsi128_si32(_mm256_extracti128_si256(p, 1));
    memcpy(out, &lo, 4);
    memcpy(out + 4, &hi, 4);
}

// sampleBilinear for eight positions of one row; false (nothing written)
// when a lane falls outside the interior box.
KAMO_AVX2_TARGET inline bool sample8Avx2(const uint8_t* src, int32_t sw, int32_t sh,
                                         const InteriorBox& box, __m256 xs, __m256 ys,
                                         uint8_t* lumaOut, uint8_t* chromaOut) {
    // The max returns its second operand for NaN: 0, as clampPos does.
    xs = _mm256_min_ps(_mm256_max_ps(xs, _mm256_setzero_ps()), _mm256_set1_ps(static_cast<float>(sw - 1)));
    ys = _mm256_min_ps(_mm256_max_ps(ys, _mm256_setzero_ps()), _mm256_set1_ps(static_cast<float>(sh - 1)));
    const __m256i ix = _mm256_cvttps_epi32(xs), iy = _mm256_cvttps_epi32(ys);
    const __m256i outside = _mm256_or_si256(_mm256_cmpgt_epi32(ix, _mm256_set1_epi32(box.maxX)),
                                            _mm256_cmpgt_epi32(iy, _mm256_set1_epi32(box.maxY)));
    if (!_mm256_testz_si256(outside, outside)) return false;
    const __m256 k256 = _mm256_set1_ps(256.0f);
    const __m256i fx = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_sub_ps(xs, _mm256_cvtepi32_ps(ix)), k256));
    const __m256i fy = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_sub_ps(ys, _mm256_cvtepi32_ps(iy)), k256));
    const __m256i k255 = _mm256_set1_epi32(255);
    const __m256i gx = _mm256_sub_epi32(k255, fx), gy = _mm256_sub_epi32(k255, fy);
    // Row weights as 16-bit pairs: left neighbour low, right high.
    const __m256i w0 = _mm256_or_si256(weight32(gx, gy), _mm256_slli_epi32(weight32(fx, gy), 16));
    const __m256i w1 = _mm256_or_si256(weight32(gx, fy), _mm256_slli_epi32(weight32(fx, fy), 16));
    const int* base = reinterpret_cast<const int*>(src);
    const __m256i off = _mm256_add_epi32(_mm256_mullo_epi32(iy, _mm256_set1_epi32(sw)), ix);
    const __m256i l0 = _mm256_i32gather_epi32(base, off, 1);
    const __m256i l1 = _mm256_i32gather_epi32(reinterpret_cast<const int*>(src + sw), off, 1);
    // Bytes 0 and 1 of each lane to its two 16-bit halves.
    const __m256i spread = _mm256_setr_epi8(0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1,
                                            0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1);
    const __m256i luma = sumHalves(_mm256_add_epi16(weighted16(w0, _mm256_shuffle_epi8(l0, spread)),
                                                    weighted16(w1, _mm256_shuffle_epi8(l1, spread))));
    const __m256i lowBytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                              0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    storePicked(luma, lowBytes, lumaOut);
    if (!chromaOut) return true;
    // Pairs (V, U) at cx and cx + 2 of chroma rows iy / 2 and the next one.
    const __m256i coff = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_srli_epi32(iy, 1), _mm256_set1_epi32(sw)),
                                          _mm256_andnot_si256(_mm256_set1_epi32(1), ix));
    const uint8_t* chroma = src + static_cast<int64_t>(sw) * sh;
    const __m256i c0 = _mm256_i32gather_epi32(reinterpret_cast<const int*>(chroma), coff, 1);
    const __m256i c1 = _mm256_i32gather_epi32(reinterpret_cast<const int*>(chroma + sw), coff, 1);
    const __m256i evenBytes = _mm256_set1_epi32(0x00ff00ff);
    const __m256i v = chromaComponent(w0, w1, _mm256_and_si256(c0, evenBytes), _mm256_and_si256(c1, evenBytes));
    const __m256i u = chromaComponent(w0, w1, _mm256_and_si256(_mm256_srli_epi32(c0, 8), evenBytes),
                                      _mm256_and_si256(_mm256_srli_epi32(c1, 8), evenBytes));
    // The even lanes' (V, U) pairs, in column order.
    const __m256i evenPairs = _mm256_setr_epi8(0, 1, 8, 9, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                               0, 1, 8, 9, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    storePicked(_mm256_or_si256(v, _mm256_slli_epi32(u, 8)), evenPairs, chromaOut);
    return true;
}

// Rows in eight-column groups (from column 0, so chroma starts on an even
// column); groups that need the general estimate or a clamp, and the rest
// of each row, take the portable form's steps.
KAMO_AVX2_TARGET void warpRowsAvx2(const bexo::WarpGeometry& g, const uint8_t* src, int32_t sw,
                                   int32_t sh, uint8_t* dst, int32_t dw, int32_t dh,
                                   int32_t rowStart, int32_t rowEnd, const float* sinU,
                                   const float* cosU, int32_t n, float inv) {
    using Positions = PortablePositions<bexo::FusedFma>;
    const InteriorBox box = interiorBoxOf(sw, sh);
    const int32_t n8 = n & ~7;
    for (int32_t r = rowStart; r < rowEnd; ++r) {
        const RowRay row = rowRayOf(g, r, inv);
        uint8_t* lumaRow = dst + static_cast<int64_t>(r) * dw;
        uint8_t* chromaRow = chromaRowOf(dst, dw, dh, r);
        int32_t j = 0;
        for (; j < n8; j += 8) {
            SamplePos pos[8];
            __m256 xs, ys;
            if (positions8Avx2(g.M, row, sinU + j, cosU + j, &xs, &ys)) {
                if (sample8Avx2(src, sw, sh, box, xs, ys, lumaRow + j, chromaRow ? chromaRow + j : nullptr))
                    continue;
                float xa[8], ya[8];
                _mm256_storeu_ps(xa, xs);
                _mm256_storeu_ps(ya, ys);
                for (int l = 0; l < 8; ++l) pos[l] = {xa[l], ya[l]};
            } else {
                Positions::run(g.M, row, sinU + j, cosU + j, pos);
                Positions::run(g.M, row, sinU + j + 4, cosU + j + 4, pos + 4);
            }
            samplePositions(src, sw, sh, pos, 8, j, dw, lumaRow, chromaRow);
        }
        warpRowFrom<bexo::FusedFma, Positions>(g, row, src, sw, sh, j, n, dw, inv, sinU, cosU,
                                               lumaRow, chromaRow);
    }
}

// Gather offsets are 32-bit: larger sources take the four-column rows.
void warpRowsWide(const bexo::WarpGeometry* g, const uint8_t* src, int32_t sw, int32_t sh,
                  uint8_t* dst, int32_t dw, int32_t dh, int32_t rowStart, int32_t rowEnd,
                  const float* sinU, const float* cosU, int32_t n, float inv) {
    if (static_cast<int64_t>(sw) * sh * 3 / 2 < (int64_t(1) << 31))
        warpRowsAvx2(*g, src, sw, sh, dst, dw, dh, rowStart, rowEnd, sinU, cosU, n, inv);
    else
        bexo::runFused<WarpRows>(g, src, sw, sh, dst, dw, dh, rowStart, rowEnd, sinU, cosU, n, inv);
}
#endif

// The rows with the vector form for the bulk of each row (warpRows'
// `vector`) and without it.
struct WarpKernels {
    WarpRowsFn vectorRows;
    WarpRowsFn rows;
};

const WarpKernels kPortableWarpKernels = {&bexo::runPortableFma<WarpRows>,
                                          &bexo::runPortableFma<WarpRows>};

WarpKernels warpKernelsForProcessor() {
#if defined(__aarch64__)
    return {warpRowsNeon, &bexo::runPortableFma<WarpRows>};
#elif defined(__x86_64__)
    const bexo::ProcessorFeatures& cpu = bexo::processorFeatures();
    const WarpRowsFn rows = bexo::fmaVariant<WarpRows, WarpRowsFn>(cpu.fma);
    return {cpu.avx2Fma ? warpRowsWide : rows, rows};
#else
    return kPortableWarpKernels;
#endif
}

const WarpKernels& warpKernels() {
    return bexo::pickKernels<WarpKernels, warpKernelsForProcessor>(kPortableWarpKernels);
}

}  // namespace

namespace bexo {

bool warpSizesValid(const uint8_t* src, int32_t sw, int32_t sh, const uint8_t* dst, int32_t dw,
                    int32_t dh) {
    return src && dst && sw >= 1 && sh >= 1 && dw >= 1 && dh >= 1;
}

float* warpColumnTable(const WarpGeometry& g, int32_t dw) {
    const int32_t n = dw > 0 ? dw & ~3 : 0;
    float* table = heapArray<float>(static_cast<size_t>(n) * 2 + 4);
    if (!table) {
        WARP_LOG("fail to allocate tmpPtr!\n");
        return nullptr;
    }
    float* sinU = table;
    float* cosU = table + n;
    const float inv = 1.0f / g.scale;
    for (int32_t j = 0; j < n; ++j) {
        const float u = static_cast<float>(g.uLeft + j) * inv;
        sinU[j] = sinf(u);
        cosU[j] = cosf(u);
    }
    return table;
}

int32_t warpRowsWithTable(const WarpGeometry& g, const float* table, const uint8_t* src,
                          int32_t sw, int32_t sh, uint8_t* dst, int32_t dw, int32_t dh,
                          int32_t rowStart, int32_t rowEnd, bool vector) {
    if (!table || !warpSizesValid(src, sw, sh, dst, dw, dh)) return -1;
    if (rowStart < 0) rowStart = 0;
    if (rowEnd > dh) rowEnd = dh;
    const int32_t n = dw & ~3;
    const float* sinU = table;
    const float* cosU = table + n;
    const float inv = 1.0f / g.scale;
    const WarpKernels& k = warpKernels();
    (vector ? k.vectorRows : k.rows)(&g, src, sw, sh, dst, dw, dh, rowStart, rowEnd, sinU, cosU,
                                     n, inv);
    return 0;
}

int32_t warpRows(const WarpGeometry& g, const uint8_t* src, int32_t sw, int32_t sh,
                 uint8_t* dst, int32_t dw, int32_t dh, int32_t rowStart, int32_t rowEnd,
                 bool vector) {
    if (!warpSizesValid(src, sw, sh, dst, dw, dh)) return -1;
    float* table = warpColumnTable(g, dw);
    if (!table) return -1;
    const int32_t r =
        warpRowsWithTable(g, table, src, sw, sh, dst, dw, dh, rowStart, rowEnd, vector);
    heapFree(table);
    return r;
}

}  // namespace bexo

