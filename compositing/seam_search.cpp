#include "compositing/seam_search.h"


#include <cmath>
#include <cstring>

#include "compositing/fma_variants.h"
#include "common/saturate.h"
#include "common/task_pool.h"
#include "platform/android_log.h"
#include "platform/memory.h"

#if defined(__aarch64__)
#include <arm_neon.h>
#elif defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// A path that stays on a border column pays this for every row there.
const uint64_t kBorderCost = 196607;

enum { kMoveStraight = 0, kMoveLeft = 1, kMoveRight = 2 };

inline uint32_t scaledCost(float s) { return bexo::saturateCast<uint32_t>(64.0f * s); }

// The refined reciprocal e (2 - den e) of the lanes' cubed divisor
// den = (1 + (d^2 >> 2))^3 depends on |d| alone: one table serves them.
struct LaneFactors {
    float r[256];
    LaneFactors() {
        for (int32_t d = 0; d < 256; ++d) {
            const float t = static_cast<float>(1 + ((d * d) >> 2));
            const float den = (t * t) * t;
            const float e = bexo::recipEstimate(den);
            r[d] = e * bexo::fmaPortable(-den, e, 2.0f);
        }
    }
};
const LaneFactors kLaneFactors;

// One term in lane form: s^2 and the refined reciprocal of the cubed divisor.
inline float laneCurvature(int32_t am, int32_t a, int32_t ap, float* dividend) {
    const int32_t d = ap - am, s = am + ap - 2 * a;
    *dividend = static_cast<float>(s * s);
    return kLaneFactors.r[d < 0 ? -d : d];
}

// The portable lane form of chroma pair p: unfused multiply and add.
inline uint32_t chromaLaneCost(const uint8_t* pRow, const uint8_t* cRow, int32_t stride, int32_t p) {
    float s8 = 0.0f;
    int32_t diff2 = 0;
    for (int ch = 0; ch < 2; ++ch) {
        const int32_t b = 2 * p + ch;
        const uint8_t* rowsOf[2] = {pRow, cRow};
        for (const uint8_t* row : rowsOf) {
            float dividend;
            float r = laneCurvature(row[b - 2], row[b], row[b + 2], &dividend);
            s8 = s8 + dividend * r;
            r = laneCurvature(row[b - stride], row[b], row[b + stride], &dividend);
            s8 = s8 + dividend * r;
        }
        const int32_t d = static_cast<int32_t>(pRow[b]) - cRow[b];
        diff2 += d * d;
    }
    return (static_cast<uint32_t>(diff2) + scaledCost(s8)) >> 2;
}

// Exact luma cost of column x (rows above and below exist when vertical).
inline uint32_t exactLumaCost(const uint8_t* pRow, const uint8_t* cRow, int32_t stride, int32_t x,
                              bool vertical, const uint32_t* q, int32_t qShift) {
    const float horiz = bexo::seamCurvature(pRow[x - 1], pRow[x], pRow[x + 1]) +
                        bexo::seamCurvature(cRow[x - 1], cRow[x], cRow[x + 1]);
    float s4 = horiz;
    if (vertical)
        s4 = (bexo::seamCurvature(pRow[x - stride], pRow[x], pRow[x + stride]) +
              bexo::seamCurvature(cRow[x - stride], cRow[x], cRow[x + stride])) +
             horiz;
    const int32_t d = static_cast<int32_t>(pRow[x]) - cRow[x];
    return static_cast<uint32_t>(d * d) + scaledCost(s4) + q[(x + qShift) >> 1];
}

inline uint32_t exactChromaCost(const uint8_t* pRow, const uint8_t* cRow, int32_t stride,
                                int32_t p) {
    float s8 = 0.0f;
    int32_t diff2 = 0;
    for (int ch = 0; ch < 2; ++ch) {
        const int32_t bp = 2 * p + ch;
        s8 += bexo::seamCurvature(pRow[bp - 2], pRow[bp], pRow[bp + 2]);
        s8 += bexo::seamCurvature(pRow[bp - stride], pRow[bp], pRow[bp + stride]);
        s8 += bexo::seamCurvature(cRow[bp - 2], cRow[bp], cRow[bp + 2]);
        s8 += bexo::seamCurvature(cRow[bp - stride], cRow[bp], cRow[bp + stride]);
        const int32_t d = static_cast<int32_t>(pRow[bp]) - cRow[bp];
        diff2 += d * d;
    }
    return (static_cast<uint32_t>(diff2) + scaledCost(s8)) >> 2;
}

// Lanes cover luma columns 4 .. 3 + 8 n and chroma pairs 1 .. 4 m.
inline int32_t lumaLaneGroups(int32_t w) { return w >= 5 ? (w - 5) / 8 : 0; }
inline int32_t chromaLaneGroups(int32_t np) { return np >= 2 ? (np - 2) / 4 : 0; }

// The exact columns around the lanes; lanes write [4, 4 + 8 n).
void exactLumaEnds(const uint8_t* pRow, const uint8_t* cRow, int32_t stride, int32_t w,
                   bool vertical, const uint32_t* q, uint32_t* cost) {
    const int32_t qShift = w % 2;
    const int32_t laneEnd = 4 + 8 * lumaLaneGroups(w);
    for (int32_t x = 1; x <= w - 2; ++x) {
        if (x == 4) x = laneEnd;
        if (x > w - 2) break;
        cost[x] = exactLumaCost(pRow, cRow, stride, x, vertical, q, qShift);
    }
}

void exactChromaEnds(const uint8_t* pRow, const uint8_t* cRow, int32_t stride, int32_t np,
                     uint32_t* q) {
    for (int32_t p = 1 + 4 * chromaLaneGroups(np); p <= np - 2; ++p)
        q[p] = exactChromaCost(pRow, cRow, stride, p);
    q[0] = q[1];
    q[np - 1] = q[np - 2];
}

}  // namespace

namespace {

// The lane columns of the portable form, for either fused multiply-add
// (Fma::fma).
template <class Fma>
struct LumaLaneColumns {
    static KAMO_ALWAYS_INLINE void run(const uint8_t* pRow, const uint8_t* cRow, int32_t stride,
                                       int32_t w, bool vertical, const uint32_t* q, uint32_t* cost) {
        const int32_t qShift = w % 2;
        const int32_t laneEnd = 4 + 8 * lumaLaneGroups(w);
        for (int32_t x = 4; x < laneEnd; ++x) {
            float s = 0.0f, dividend;
            float r = laneCurvature(pRow[x - 1], pRow[x], pRow[x + 1], &dividend);
            s = Fma::fma(dividend, r, s);
            r = laneCurvature(cRow[x - 1], cRow[x], cRow[x + 1], &dividend);
            s = Fma::fma(dividend, r, s);
            if (vertical) {
                r = laneCurvature(pRow[x - stride], pRow[x], pRow[x + stride], &dividend);
                s = Fma::fma(dividend, r, s);
                r = laneCurvature(cRow[x - stride], cRow[x], cRow[x + stride], &dividend);
                s = Fma::fma(dividend, r, s);
            }
            const int32_t d = static_cast<int32_t>(pRow[x]) - cRow[x];
            cost[x] = static_cast<uint32_t>(d * d) + scaledCost(s) + q[(x + qShift) >> 1];
        }
    }
};

// A luma cost row in the portable form.
template <class Fma>
struct LumaCosts {
    static KAMO_ALWAYS_INLINE void run(const uint8_t* pRow, const uint8_t* cRow, int32_t stride,
                                       int32_t w, bool vertical, const uint32_t* q, uint32_t* cost) {
        exactLumaEnds(pRow, cRow, stride, w, vertical, q, cost);
        LumaLaneColumns<Fma>::run(pRow, cRow, stride, w, vertical, q, cost);
    }
};

}  // namespace

namespace bexo {

void seamLumaCostsPortable(const uint8_t* pRow, const uint8_t* cRow, int32_t stride,
                           int32_t w, bool vertical, const uint32_t* q, uint32_t* cost) {
    runWithFma<LumaCosts>(pRow, cRow, stride, w, vertical, q, cost);
}

}  // namespace bexo

#if defined(__x86_64__)
namespace {

KAMO_AVX2_TARGET inline __m256i bytes8(const uint8_t* p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// s = fma(s^2, r(|d|), s) for the profiles (p[-step], p[0], p[step]) of
// eight columns, as laneCurvature and the portable form's fused step.
KAMO_AVX2_TARGET inline __m256 addCurvature8(const uint8_t* p, int32_t step, __m256i a, __m256 s) {
    const __m256i am = bytes8(p - step), ap = bytes8(p + step);
    const __m256i d = _mm256_abs_epi32(_mm256_sub_epi32(ap, am));
    // |s| <= 510 fills the low 16 bits only: the pair multiply is s^2.
    const __m256i sa = _mm256_abs_epi32(_mm256_sub_epi32(_mm256_add_epi32(am, ap), _mm256_slli_epi32(a, 1)));
    const __m256 dividend = _mm256_cvtepi32_ps(_mm256_madd_epi16(sa, sa));
    const __m256 r = _mm256_i32gather_ps(kLaneFactors.r, d, 4);
    return _mm256_fmadd_ps(dividend, r, s);
}

KAMO_AVX2_TARGET void lumaLaneColumnsAvx2(const uint8_t* pRow, const uint8_t* cRow, int32_t stride,
                                          int32_t w, bool vertical, const uint32_t* q, uint32_t* cost) {
    const int32_t qShift = w % 2;
    const int32_t laneEnd = 4 + 8 * lumaLaneGroups(w);
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (int32_t x = 4; x < laneEnd; x += 8) {
        const __m256i pa = bytes8(pRow + x), ca = bytes8(cRow + x);
        __m256 s = _mm256_setzero_ps();
        s = addCurvature8(pRow + x, 1, pa, s);
        s = addCurvature8(cRow + x, 1, ca, s);
        if (vertical) {
            s = addCurvature8(pRow + x, stride, pa, s);
            s = addCurvature8(cRow + x, stride, ca, s);
        }
        // 64 s stays far below 2^31 (four terms of at most 510^2 times about
        // 1): the truncating conversion is the saturating one.
        const __m256i scaled = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_set1_ps(64.0f), s));
        const __m256i d = _mm256_sub_epi32(pa, ca);
        const __m256i qi = _mm256_srli_epi32(_mm256_add_epi32(_mm256_set1_epi32(x + qShift), lane), 1);
        const __m256i qv = _mm256_i32gather_epi32(reinterpret_cast<const int*>(q), qi, 4);
        const __m256i c = _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(d, d), scaled), qv);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(cost + x), c);
    }
}

// (s^2, r(|d|)) of eight profiles whose values are the even bytes of three
// 16-byte loads.
KAMO_AVX2_TARGET inline __m256i evenBytes8(const uint8_t* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm256_cvtepu16_epi32(_mm_and_si128(v, _mm_set1_epi16(0xff)));
}

// s + s^2 r(|d|), unfused, for the profiles (p[-step], p[0], p[step]) of
// eight pairs' same channel.
KAMO_AVX2_TARGET inline __m256 addPairCurvature8(const uint8_t* p, int32_t step, __m256i a, __m256 s) {
    const __m256i am = evenBytes8(p - step), ap = evenBytes8(p + step);
    const __m256i d = _mm256_abs_epi32(_mm256_sub_epi32(ap, am));
    const __m256i sa = _mm256_abs_epi32(_mm256_sub_epi32(_mm256_add_epi32(am, ap), _mm256_slli_epi32(a, 1)));
    const __m256 dividend = _mm256_cvtepi32_ps(_mm256_madd_epi16(sa, sa));
    return _mm256_add_ps(s, _mm256_mul_ps(dividend, _mm256_i32gather_ps(kLaneFactors.r, d, 4)));
}

// Chroma lanes [1, laneEnd) in groups of eight pairs while the loads stay
// inside the row; returns where the portable lanes take over.
KAMO_AVX2_TARGET int32_t chromaLanesAvx2(const uint8_t* pRow, const uint8_t* cRow, int32_t stride,
                                         int32_t laneEnd, uint32_t* q) {
    int32_t p = 1;
    // The last load of a group ends at byte 2 p + 18 (the U channel's right
    // neighbours); p + 8 <= laneEnd - 1 <= np - 2 keeps it below 2 np.
    for (; p + 9 <= laneEnd; p += 8) {
        __m256 s = _mm256_setzero_ps();
        __m256i diff2 = _mm256_setzero_si256();
        for (int ch = 0; ch < 2; ++ch) {
            const int32_t b = 2 * p + ch;
            const __m256i pa = evenBytes8(pRow + b), ca = evenBytes8(cRow + b);
            s = addPairCurvature8(pRow + b, 2, pa, s);
            s = addPairCurvature8(pRow + b, stride, pa, s);
            s = addPairCurvature8(cRow + b, 2, ca, s);
            s = addPairCurvature8(cRow + b, stride, ca, s);
            const __m256i d = _mm256_sub_epi32(pa, ca);
            diff2 = _mm256_add_epi32(diff2, _mm256_mullo_epi32(d, d));
        }
        // 64 s stays far below 2^31 (eight terms of at most 510^2 times
        // about 1): the truncating conversion is the saturating one.
        const __m256i scaled = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_set1_ps(64.0f), s));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + p),
                            _mm256_srli_epi32(_mm256_add_epi32(diff2, scaled), 2));
    }
    return p;
}

}  // namespace

namespace bexo {

void seamLumaCostsAvx2(const uint8_t* pRow, const uint8_t* cRow, int32_t stride, int32_t w,
                       bool vertical, const uint32_t* q, uint32_t* cost) {
    exactLumaEnds(pRow, cRow, stride, w, vertical, q, cost);
    lumaLaneColumnsAvx2(pRow, cRow, stride, w, vertical, q, cost);
}

void seamChromaCostsAvx2(const uint8_t* pRow, const uint8_t* cRow, int32_t stride, int32_t np,
                         uint32_t* q) {
    const int32_t laneEnd = 1 + 4 * chromaLaneGroups(np);
    for (int32_t p = chromaLanesAvx2(pRow, cRow, stride, laneEnd, q); p < laneEnd; ++p)
        q[p] = chromaLaneCost(pRow, cRow, stride, p);
    exactChromaEnds(pRow, cRow, stride, np, q);
}

}  // namespace bexo

#endif

namespace bexo {

void seamChromaCostsPortable(const uint8_t* pRow, const uint8_t* cRow, int32_t stride,
                             int32_t np, uint32_t* q) {
    const int32_t laneEnd = 1 + 4 * chromaLaneGroups(np);
    for (int32_t p = 1; p < laneEnd; ++p) q[p] = chromaLaneCost(pRow, cRow, stride, p);
    exactChromaEnds(pRow, cRow, stride, np, q);
}

}  // namespace bexo

#if defined(__aarch64__)
namespace {

inline int32x4_t widenLow(uint8x8_t v) {
    return vreinterpretq_s32_u32(vmovl_u16(vget_low_u16(vmovl_u8(v))));
}
inline int32x4_t widenHigh(uint8x8_t v) {
    return vreinterpretq_s32_u32(vmovl_u16(vget_high_u16(vmovl_u8(v))));
}

// s^2 and the refined reciprocal of (1 + (d^2 >> 2))^3, four lanes.
inline float32x4_t curvatureLanes(int32x4_t am, int32x4_t a, int32x4_t ap, float32x4_t* dividend) {
    const int32x4_t d = vsubq_s32(ap, am);
    const int32x4_t s = vsubq_s32(vaddq_s32(am, ap), vshlq_n_s32(a, 1));
    const float32x4_t t =
        vcvtq_f32_s32(vaddq_s32(vshrq_n_s32(vmulq_s32(d, d), 2), vdupq_n_s32(1)));
    const float32x4_t den = vmulq_f32(vmulq_f32(t, t), t);
    const float32x4_t e = vrecpeq_f32(den);
    *dividend = vcvtq_f32_s32(vmulq_s32(s, s));
    return vmulq_f32(e, vrecpsq_f32(den, e));
}

// Four luma columns starting at x (prev already offset).
inline float32x4_t lumaLanes(const uint8_t* pRow, const uint8_t* cRow, int32_t stride, int32_t x,
                             bool vertical, bool high) {
    auto lanes = [high](const uint8_t* p) {
        const uint8x8_t v = vld1_u8(p);
        return high ? widenHigh(v) : widenLow(v);
    };
    float32x4_t s = vdupq_n_f32(0.0f), dividend;
    const int32_t base = high ? x - 4 : x;
    float32x4_t r = curvatureLanes(lanes(pRow + base - 1), lanes(pRow + base), lanes(pRow + base + 1), &dividend);
    s = vfmaq_f32(s, dividend, r);
    r = curvatureLanes(lanes(cRow + base - 1), lanes(cRow + base), lanes(cRow + base + 1), &dividend);
    s = vfmaq_f32(s, dividend, r);
    if (vertical) {
        r = curvatureLanes(lanes(pRow + base - stride), lanes(pRow + base), lanes(pRow + base + stride), &dividend);
        s = vfmaq_f32(s, dividend, r);
        r = curvatureLanes(lanes(cRow + base - stride), lanes(cRow + base), lanes(cRow + base + stride), &dividend);
        s = vfmaq_f32(s, dividend, r);
    }
    return s;
}

// One channel of four V,U pairs starting at byte b: bytes b, b+2, b+4, b+6.
inline int32x4_t pairLanes(const uint8_t* p) {
    const uint16x8_t v = vmovl_u8(vld1_u8(p));
    return vreinterpretq_s32_u32(vmovl_u16(vget_low_u16(vuzp1q_u16(v, v))));
}

}  // namespace

namespace bexo {

void seamLumaCostsNeon(const uint8_t* pRow, const uint8_t* cRow, int32_t stride, int32_t w,
                       bool vertical, const uint32_t* q, uint32_t* cost) {
    exactLumaEnds(pRow, cRow, stride, w, vertical, q, cost);
    const int32_t qShift = w % 2;
    const int32_t laneEnd = 4 + 8 * lumaLaneGroups(w);
    const float32x4_t scale = vdupq_n_f32(64.0f);
    for (int32_t x = 4; x < laneEnd; x += 8) {
        const float32x4_t s0 = lumaLanes(pRow, cRow, stride, x, vertical, false);
        const float32x4_t s1 = lumaLanes(pRow, cRow, stride, x + 4, vertical, true);
        uint32_t terms[8];
        vst1q_u32(terms, vcvtq_u32_f32(vmulq_f32(s0, scale)));
        vst1q_u32(terms + 4, vcvtq_u32_f32(vmulq_f32(s1, scale)));
        const int16x8_t d = vreinterpretq_s16_u16(vsubl_u8(vld1_u8(pRow + x), vld1_u8(cRow + x)));
        int32_t d2[8];
        vst1q_s32(d2, vmull_s16(vget_low_s16(d), vget_low_s16(d)));
        vst1q_s32(d2 + 4, vmull_s16(vget_high_s16(d), vget_high_s16(d)));
        for (int l = 0; l < 8; ++l)
            cost[x + l] = static_cast<uint32_t>(d2[l]) + terms[l] + q[(x + l + qShift) >> 1];
    }
}

void seamChromaCostsNeon(const uint8_t* pRow, const uint8_t* cRow, int32_t stride, int32_t np,
                         uint32_t* q) {
    const int32_t laneEnd = 1 + 4 * chromaLaneGroups(np);
    for (int32_t p = 1; p < laneEnd; p += 4) {
        float32x4_t s8 = vdupq_n_f32(0.0f);
        int32x4_t diff2 = vdupq_n_s32(0);
        for (int ch = 0; ch < 2; ++ch) {
            const int32_t b = 2 * p + ch;
            const uint8_t* rowsOf[2] = {pRow, cRow};
            for (const uint8_t* row : rowsOf) {
                float32x4_t dividend;
                float32x4_t r = curvatureLanes(pairLanes(row + b - 2), pairLanes(row + b),
                                               pairLanes(row + b + 2), &dividend);
                s8 = vaddq_f32(s8, vmulq_f32(dividend, r));
                r = curvatureLanes(pairLanes(row + b - stride), pairLanes(row + b),
                                   pairLanes(row + b + stride), &dividend);
                s8 = vaddq_f32(s8, vmulq_f32(dividend, r));
            }
            const int32x4_t d = vsubq_s32(pairLanes(pRow + b), pairLanes(cRow + b));
            diff2 = vmlaq_s32(diff2, d, d);
        }
        const uint32x4_t total =
            vaddq_u32(vreinterpretq_u32_s32(diff2), vcvtq_u32_f32(vmulq_f32(s8, vdupq_n_f32(64.0f))));
        vst1q_u32(q + p, vshrq_n_u32(total, 2));
    }
    exactChromaEnds(pRow, cRow, stride, np, q);
}

}  // namespace bexo

#endif

namespace bexo {

float seamCurvature(int32_t am, int32_t a, int32_t ap) {
    const int32_t d = ap - am;
    const int32_t s = am + ap - 2 * a;
    const float t = static_cast<float>(1 + ((d * d) >> 2));
    return static_cast<float>(s * s) / (t * t * t);
}

}  // namespace bexo

namespace {

// The search's row kernels. A path row gives path costs `now` from the row
// before and the row's pixel costs, and the row's move codes, each byte
// written once (codes start zeroed).
struct SeamKernels {
    void (*lumaCosts)(const uint8_t*, const uint8_t*, int32_t, int32_t, bool, const uint32_t*,
                      uint32_t*);
    void (*chromaCosts)(const uint8_t*, const uint8_t*, int32_t, int32_t, uint32_t*);
    void (*pathRow)(const uint64_t*, const uint32_t*, int32_t, uint64_t*, uint8_t*);
};

const SeamKernels kPortableSeamKernels = {&bexo::runPortableFma<LumaCosts>,
                                          bexo::seamChromaCostsPortable,
                                          bexo::seamPathRowPortable};

SeamKernels seamKernelsForProcessor() {
#if defined(__aarch64__)
    return {bexo::seamLumaCostsNeon, bexo::seamChromaCostsNeon, bexo::seamPathRowNeon};
#elif defined(__x86_64__)
    const bexo::ProcessorFeatures& cpu = bexo::processorFeatures();
    if (cpu.avx2Fma)
        return {bexo::seamLumaCostsAvx2, bexo::seamChromaCostsAvx2, bexo::seamPathRowAvx2};
    return {bexo::fmaVariant<LumaCosts, decltype(SeamKernels::lumaCosts)>(cpu.fma),
            bexo::seamChromaCostsPortable, bexo::seamPathRowPortable};
#else
    return kPortableSeamKernels;
#endif
}

const SeamKernels& seamKernels() {
    return bexo::pickKernels<SeamKernels, seamKernelsForProcessor>(kPortableSeamKernels);
}

// What the cost rows of one search read.
struct SeamOverlap {
    const uint8_t* prev;
    const uint8_t* cur;
    int32_t w, h, stride, np;
    int64_t off, off2;
};

// Pixel costs of the dynamic programme's rows [rBegin, rEnd), w entries
// apart. rBegin is even, so the chroma row that an odd row shares with the
// row before is computed in the same band; q is scratch of np entries.
void seamCostRows(const SeamOverlap& o, int32_t rBegin, int32_t rEnd, uint32_t* out,
                  uint32_t* q) {
    const uint8_t* chromaP = o.prev + static_cast<int64_t>(o.h) * o.stride;
    const uint8_t* chromaC = o.cur + static_cast<int64_t>(o.h) * o.stride;
    const int32_t chromaRows = o.h / 2;
    const SeamKernels& k = seamKernels();
    for (int32_t r = rBegin; r < rEnd; ++r) {
        const int32_t y = o.h - 1 - r;
        if ((r & 1) == 0) {
            const int32_t c = y >> 1;
            if (r < 2 || r >= o.h - 2 || c + 1 >= chromaRows)
                std::memset(q, 0, sizeof(uint32_t) * o.np);
            else
                k.chromaCosts(chromaP + static_cast<int64_t>(c) * o.stride + 2 * o.off2,
                              chromaC + static_cast<int64_t>(c) * o.stride, o.stride, o.np, q);
        }
        k.lumaCosts(o.prev + static_cast<int64_t>(y) * o.stride + o.off,
                    o.cur + static_cast<int64_t>(y) * o.stride, o.stride, o.w,
                    r > 0 && r < o.h - 1, q, out + static_cast<int64_t>(r - rBegin) * o.w);
    }
}

// One band of cost rows as a pool task.
struct SeamCostBand {
    const SeamOverlap* overlap;
    int32_t rBegin;
    int32_t rEnd;
    uint32_t* out;
    uint32_t* q;
};

int32_t seamCostBandTask(void* record) {
    const SeamCostBand* b = static_cast<const SeamCostBand*>(record);
    seamCostRows(*b->overlap, b->rBegin, b->rEnd, b->out, b->q);
    return 0;
}

}  // namespace

namespace {

// Columns [x0, x1) of a path row, scalar; `byte` gathers the move codes of
// the current group of four and is written when the group is full.
inline void pathColumns(const uint64_t* before, const uint32_t* cost, int32_t x0, int32_t x1,
                        uint64_t* now, uint8_t* code, uint32_t* byte) {
    for (int32_t x = x0; x < x1; ++x) {
        const uint64_t left = before[x - 1], mid = before[x], right = before[x + 1];
        // Ties: straight down first, then left; right only when strictly cheaper.
        const bool takeLeft = left < mid;
        const uint64_t leftOrMid = takeLeft ? left : mid;
        const bool takeRight = right < leftOrMid;
        now[x] = cost[x] + (takeRight ? right : leftOrMid);
        const uint32_t move = takeRight ? kMoveRight : (takeLeft ? kMoveLeft : kMoveStraight);
        *byte |= move << (2 * (x & 3));
        if ((x & 3) == 3) {
            code[x >> 2] = static_cast<uint8_t>(*byte);
            *byte = 0;
        }
    }
}

// The border columns 0 and w - 1 around the inner ones.
inline void pathRowBegin(const uint64_t* before, uint64_t* now, uint32_t* byte) {
    now[0] = before[0] + kBorderCost;
    *byte = kMoveRight;
}

inline void pathRowEnd(const uint64_t* before, int32_t w, uint64_t* now, uint8_t* code, uint32_t byte) {
    now[w - 1] = before[w - 1] + kBorderCost;
    byte |= static_cast<uint32_t>(kMoveLeft) << (2 * ((w - 1) & 3));
    code[(w - 1) >> 2] = static_cast<uint8_t>(byte);
}

// Whole groups of four inner columns: [4, 4 + 4 n) with 4 n + 3 <= w - 2.
inline int32_t pathGroupEnd(int32_t w) { return w >= 9 ? 4 + 4 * ((w - 5) / 4) : 4; }

// The 2-bit codes of four columns from their left and right masks (bit l
// for column l): left where left and not right, right where right.
struct MoveBytes {
    uint8_t b[16][16];
    MoveBytes() {
        for (uint32_t l = 0; l < 16; ++l)
            for (uint32_t r = 0; r < 16; ++r) {
                uint32_t byte = 0;
                for (uint32_t k = 0; k < 4; ++k) {
                    const uint32_t move = (r >> k) & 1 ? kMoveRight : ((l >> k) & 1 ? kMoveLeft : kMoveStraight);
                    byte |= move << (2 * k);
                }
                b[l][r] = static_cast<uint8_t>(byte);
            }
    }
};
const MoveBytes kMoveBytes;

}  // namespace

namespace bexo {

void seamPathRowPortable(const uint64_t* before, const uint32_t* cost, int32_t w, uint64_t* now,
                         uint8_t* code) {
    uint32_t byte;
    pathRowBegin(before, now, &byte);
    pathColumns(before, cost, 1, w - 1, now, code, &byte);
    pathRowEnd(before, w, now, code, byte);
}

}  // namespace bexo

#if defined(__x86_64__)
namespace {

// Path costs stay far below 2^63 (at most 8192 rows of 32-bit costs), so the
// signed compare orders them as the unsigned one.
KAMO_AVX2_TARGET void pathGroupsAvx2(const uint64_t* before, const uint32_t* cost, int32_t end,
                                            uint64_t* now, uint8_t* code) {
    for (int32_t x = 4; x < end; x += 4) {
        const __m256i left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(before + x - 1));
        const __m256i mid = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(before + x));
        const __m256i right = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(before + x + 1));
        const __m256i takeLeft = _mm256_cmpgt_epi64(mid, left);
        const __m256i leftOrMid = _mm256_blendv_epi8(mid, left, takeLeft);
        const __m256i takeRight = _mm256_cmpgt_epi64(leftOrMid, right);
        const __m256i best = _mm256_blendv_epi8(leftOrMid, right, takeRight);
        const __m256i c = _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cost + x)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(now + x), _mm256_add_epi64(c, best));
        code[x >> 2] = kMoveBytes.b[_mm256_movemask_pd(_mm256_castsi256_pd(takeLeft))]
                                   [_mm256_movemask_pd(_mm256_castsi256_pd(takeRight))];
    }
}

}  // namespace

namespace bexo {

void seamPathRowAvx2(const uint64_t* before, const uint32_t* cost, int32_t w, uint64_t* now,
                     uint8_t* code) {
    uint32_t byte;
    const int32_t end = pathGroupEnd(w);
    pathRowBegin(before, now, &byte);
    pathColumns(before, cost, 1, w - 1 < 4 ? w - 1 : 4, now, code, &byte);
    pathGroupsAvx2(before, cost, end, now, code);
    pathColumns(before, cost, end, w - 1, now, code, &byte);
    pathRowEnd(before, w, now, code, byte);
}

}  // namespace bexo
#endif

#if defined(__aarch64__)
namespace bexo {

void seamPathRowNeon(const uint64_t* before, const uint32_t* cost, int32_t w, uint64_t* now,
                     uint8_t* code) {
    uint32_t byte;
    const int32_t end = pathGroupEnd(w);
    pathRowBegin(before, now, &byte);
    pathColumns(before, cost, 1, w - 1 < 4 ? w - 1 : 4, now, code, &byte);
    for (int32_t x = 4; x < end; x += 4) {
        uint32_t masks[2] = {0, 0};
        for (int32_t h = 0; h < 4; h += 2) {
            const uint64x2_t left = vld1q_u64(before + x + h - 1), mid = vld1q_u64(before + x + h);
            const uint64x2_t right = vld1q_u64(before + x + h + 1);
            const uint64x2_t takeLeft = vcltq_u64(left, mid);
            const uint64x2_t leftOrMid = vbslq_u64(takeLeft, left, mid);
            const uint64x2_t takeRight = vcltq_u64(right, leftOrMid);
            const uint64x2_t best = vbslq_u64(takeRight, right, leftOrMid);
            vst1q_u64(now + x + h, vaddq_u64(vmovl_u32(vld1_u32(cost + x + h)), best));
            masks[0] |= static_cast<uint32_t>((vgetq_lane_u64(takeLeft, 0) & 1) | (vgetq_lane_u64(takeLeft, 1) & 2)) << h;
            masks[1] |= static_cast<uint32_t>((vgetq_lane_u64(takeRight, 0) & 1) | (vgetq_lane_u64(takeRight, 1) & 2)) << h;
        }
        code[x >> 2] = kMoveBytes.b[masks[0]][masks[1]];
    }
    pathColumns(before, cost, end, w - 1, now, code, &byte);
    pathRowEnd(before, w, now, code, byte);
}

}  // namespace bexo
#endif

namespace {

// Rows per band: an even count of about 16K pixel costs (64 KB), so that a
// chunk of bands costs one hand-over to the pool per few hundred microseconds
// of work and the two chunk buffers stay small beside the images.
int32_t seamBandRows(int32_t w) {
    const int32_t rows = (16384 / w) & ~1;
    return rows > 2 ? rows : 2;
}

// The search. With a pool the cost rows are computed in bands on its
// threads, a chunk of rows at a time, while this thread runs the dynamic
// programme over the chunk before; without one this thread does both.
int32_t seamSearch(TaskPool* pool, const uint8_t* prev, const uint8_t* cur, int32_t w, int32_t h,
                   int32_t* seam, int32_t prevPos, int32_t curPos, int32_t stride) {
    const int64_t off = static_cast<int64_t>(curPos) - prevPos;
    const int32_t np = (w + 1) >> 1;
    const int64_t off2 = off >> 1;
    bool fits = h >= 1 && w >= 5 && off >= 0 && off + w <= stride &&
                2 * (np - 1 + off2) + 1 < stride && 2 * (np - 1) + 1 < stride;
    int32_t slots[TASK_POOL_SLOTS];
    const int32_t threads = pool ? bexo::taskPoolRunningSlots(pool, slots) : 0;
    const int32_t bands = threads > 0 ? threads : 1;
    const int32_t bandRows = seamBandRows(w);
    const int32_t chunkRows = bands * bandRows;
    const size_t chunkCosts = static_cast<size_t>(chunkRows) * static_cast<size_t>(w);
    uint64_t* rowA = nullptr;
    uint64_t* rowB = nullptr;
    uint32_t* q = nullptr;
    uint32_t* costs = nullptr;
    uint8_t* codes = nullptr;
    const int32_t codeStride = (w + 3) / 4;
    if (fits) {
        rowA = bexo::heapArray<uint64_t>(w);
        rowB = bexo::heapArray<uint64_t>(w);
        q = bexo::heapArray<uint32_t>(static_cast<size_t>(bands) * np);
        costs = bexo::heapArray<uint32_t>(2 * chunkCosts);
        codes = bexo::heapArray<uint8_t>(static_cast<size_t>(codeStride) * h);
    }
    if (!fits || !rowA || !rowB || !q || !costs || !codes) {
        __android_log_print(ANDROID_LOG_DEBUG, "Panorama", "seam finding skipped\n");
        for (int32_t y = 0; seam && y < h; ++y) seam[y] = 0;
        bexo::heapFree(rowA);
        bexo::heapFree(rowB);
        bexo::heapFree(q);
        bexo::heapFree(costs);
        bexo::heapFree(codes);
        return -1;
    }

    const SeamOverlap overlap = {prev, cur, w, h, stride, np, off, off2};
    SeamCostBand tasks[TASK_POOL_SLOTS];
    // Starts the cost rows of the chunk at row `start` into buffer `out`.
    auto postChunk = [&](int32_t start, uint32_t* out) {
        int32_t n = 0;
        for (int32_t b = 0; b < bands; ++b) {
            const int32_t r0 = start + b * bandRows;
            if (r0 >= h) break;
            tasks[n++] = {&overlap, r0, r0 + bandRows < h ? r0 + bandRows : h,
                          out + static_cast<size_t>(b) * bandRows * w, q + static_cast<size_t>(b) * np};
        }
        if (threads == 0) {
            seamCostBandTask(&tasks[0]);
            return;
        }
        taskPoolBeginBatch(pool, n);
        for (int32_t b = 0; b < n; ++b) taskPoolSetCustFunc(pool, seamCostBandTask, &tasks[b], slots[b]);
    };
    auto waitChunk = [&]() {
        if (threads > 0) taskPoolWaitAll(pool);
    };

    uint32_t* ready = costs;
    uint32_t* spare = costs + chunkCosts;
    uint64_t* before = rowA;  // zeros for the first row
    uint64_t* now = rowB;
    const SeamKernels& k = seamKernels();
    postChunk(0, ready);
    waitChunk();
    for (int32_t start = 0; start < h; start += chunkRows) {
        const bool more = start + chunkRows < h;
        if (more) postChunk(start + chunkRows, spare);
        const int32_t end = start + chunkRows < h ? start + chunkRows : h;
        for (int32_t r = start; r < end; ++r) {
            const int32_t y = h - 1 - r;
            k.pathRow(before, ready + static_cast<size_t>(r - start) * w, w, now,
                      codes + static_cast<int64_t>(y) * codeStride);
            uint64_t* t = before;
            before = now;
            now = t;
        }
        if (more) waitChunk();
        uint32_t* t = ready;
        ready = spare;
        spare = t;
    }

    int32_t startColumn = 0;
    for (int32_t x = 1; x < w; ++x)
        if (before[x] < before[startColumn]) startColumn = x;
    seam[0] = startColumn;
    for (int32_t y = 1; y < h; ++y) {
        const int32_t x = seam[y - 1];
        const int move = (codes[static_cast<int64_t>(y - 1) * codeStride + (x >> 2)] >> (2 * (x & 3))) & 3;
        seam[y] = x + (move == kMoveLeft ? -1 : (move == kMoveRight ? 1 : 0));
    }
    bexo::heapFree(rowA);
    bexo::heapFree(rowB);
    bexo::heapFree(q);
    bexo::heapFree(costs);
    bexo::heapFree(codes);
    return 0;
}

}  // namespace

int32_t kamoSeamFinding(const uint8_t* prev, const uint8_t* cur, int32_t w, int32_t h,
                        int32_t* seam, int32_t prevPos, int32_t curPos, int32_t stride) {
    return seamSearch(nullptr, prev, cur, w, h, seam, prevPos, curPos, stride);
}

int32_t kamoSeamFindingTask(void* record) {
    const PanoSeamTask* t = static_cast<const PanoSeamTask*>(record);
    kamoSeamFinding(t->prevImage, t->curImage, t->overlapWidth, t->rows, t->seam, t->prevPos,
                    t->curPos, t->stride);
    return 0;
}

void kamoMultithreadSeamFinding(TaskPool* pool, int32_t i, uint8_t* const* images,
                                const int32_t* overlapWidths, const int32_t* rowCounts,
                                int32_t* const* seamOut, const int32_t* offsets, int32_t stride) {
    seamSearch(pool, images[i - 1], images[i], overlapWidths[i - 1], rowCounts[i - 1],
               seamOut[i - 1], offsets[i - 1], offsets[i], stride);
}
