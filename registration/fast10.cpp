#include "registration/fast10.h"

#include <cstring>

#include "platform/android_log.h"
#include "platform/ivu.h"
#include "platform/kernel_forms.h"

#if defined(__aarch64__)
#include <arm_neon.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Circle positions as (row, column), in the order the offsets and the arcs use.
const int8_t kCircle[16][2] = {{3, 0},   {3, 1},   {2, 2},   {1, 3},  {0, 3},   {-1, 3},
                               {-2, 2},  {-3, 1},  {-3, 0},  {-3, -1}, {-2, -2}, {-1, -3},
                               {0, -3},  {1, -3},  {2, -2},  {3, -1}};

// True when the 16-bit cyclic mask holds a run of 10 set positions.
// Runs are built by doubling: 2, 4, 8, then 8 + 2 positions.
inline bool hasArc10(uint32_t mask) {
    const uint32_t m = mask | (mask << 16);
    const uint32_t run2 = m & (m >> 1);
    const uint32_t run4 = run2 & (run2 >> 2);
    const uint32_t run8 = run4 & (run4 >> 4);
    return (run8 & (run2 >> 8) & 0xFFFFu) != 0;
}

// Reject rule of one pixel: some opposite pair lies wholly within
// [centre - t, centre + t], both ends saturated to bytes as the lanes do.
inline uint8_t rejectOne(const uint8_t* p, const int32_t offsets[16], int32_t t) {
    const int32_t c = p[0];
    const int32_t hi = c + t > 255 ? 255 : c + t;
    const int32_t lo = c - t < 0 ? 0 : c - t;
    for (int k = 0; k < 8; ++k) {
        const int32_t a = p[offsets[k]], b = p[offsets[k + 8]];
        if (a >= lo && a <= hi && b >= lo && b <= hi) return 0xFF;
    }
    return 0;
}

// Score from the largest arc minimum and the least arc maximum. A pixel that
// is no corner even at threshold 0 has no score to give.
inline uint32_t scoreFromExtremes(int32_t c, int32_t bmax, int32_t dmin) {
    const int32_t bright = bmax - c - 1, dark = c - dmin - 1;
    const int32_t s = bright > dark ? bright : dark;
    return s < 0 ? 0u : static_cast<uint32_t>(s);
}

inline int32_t clampThreshold(int32_t t) { return t < 0 ? 0 : (t > 255 ? 255 : t); }

// Blocks of 16 pixels along a row of n >= 16, the last moved back to end at
// n: every read stays within the circle of a tested pixel.
template <typename Block>
inline void forEachBlockOf16(uint32_t n, Block block) {
    for (uint32_t x = 0;; x += 16) {
        if (x + 16 > n) x = n - 16;
        block(x);
        if (x + 16 == n) break;
    }
}

void portableDetect(void*, const uint8_t* window, uint32_t width, uint32_t height, uint32_t stride,
                    int32_t threshold, int32_t border, uint32_t* pairs, uint32_t maxCount,
                    uint32_t* count) {
    bexo::cornerFast10u8(window, width, height, stride, threshold, border, pairs, maxCount, count);
}
uint32_t portableScore(void*, const uint8_t* pixel, const int32_t offsets[16], int32_t lowerBound) {
    return bexo::cornerScoreFast10u8(pixel, offsets, lowerBound);
}
void tarsaDetect(void*, const uint8_t* window, uint32_t width, uint32_t height, uint32_t stride,
                 int32_t threshold, int32_t border, uint32_t* pairs, uint32_t maxCount,
                 uint32_t* count) {
    bexo::cornerFast10u8Tarsa(window, width, height, stride, threshold, border, pairs, maxCount,
                              count);
}
uint32_t tarsaScore(void*, const uint8_t* pixel, const int32_t offsets[16], int32_t lowerBound) {
    return bexo::cornerScoreFast10u8Tarsa(pixel, offsets, lowerBound);
}
void portableScoreRow(void*, const uint8_t* row, const int32_t offsets[16], int32_t threshold,
                      uint32_t n, uint8_t* flags, uint8_t* scores) {
    bexo::fast10ScoreRow(row, offsets, threshold, n, flags, scores);
}
void tarsaScoreRow(void*, const uint8_t* row, const int32_t offsets[16], int32_t threshold,
                   uint32_t n, uint8_t* flags, uint8_t* scores) {
    bexo::fast10ScoreRowTarsa(row, offsets, threshold, n, flags, scores);
}

// The rows [border, height - border) and columns [border, width - border),
// empty when the window is too small; computed wide so nothing wraps.
inline bool testedRange(uint32_t width, uint32_t height, int32_t border, int64_t* x1,
                        int64_t* y1) {
    *x1 = static_cast<int64_t>(width) - border;
    *y1 = static_cast<int64_t>(height) - border;
    return *x1 > border && *y1 > border;
}

}  // namespace

void kamoFast10CircleOffsets(int32_t offsets[16], int32_t stride) {
    for (int k = 0; k < 16; ++k) offsets[k] = kCircle[k][0] * stride + kCircle[k][1];
}

int32_t kamoFast10SegmentTest(const uint8_t* pixel, const int32_t offsets[16], int32_t threshold) {
    const int32_t c = pixel[0];
    const int32_t hi = c + threshold, lo = c - threshold;
    // Every arc of 10 holds one pixel of each opposite pair: a pair of
    // similar pixels on the compass points settles most pixels early.
    for (int k = 0; k < 8; k += 4) {
        const int32_t a = pixel[offsets[k]], b = pixel[offsets[k + 8]];
        if (a >= lo && a <= hi && b >= lo && b <= hi) return 0;
    }
    uint32_t brighter = 0, darker = 0;
    for (int k = 0; k < 16; ++k) {
        const int32_t v = pixel[offsets[k]];
        brighter |= static_cast<uint32_t>(v > hi) << k;
        darker |= static_cast<uint32_t>(v < lo) << k;
    }
    return (hasArc10(brighter) || hasArc10(darker)) ? 1 : 0;
}

namespace bexo {

void cornerFast10u8(const uint8_t* window, uint32_t width, uint32_t height, uint32_t stride,
                    int32_t threshold, int32_t border, uint32_t* pairs, uint32_t maxCount,
                    uint32_t* count) {
    *count = 0;
    int64_t x1, y1;
    if (!testedRange(width, height, border, &x1, &y1) || maxCount == 0) return;
    // A zero stride means tightly packed rows.
    const int64_t rowStep = stride ? stride : width;
    int32_t offsets[16];
    kamoFast10CircleOffsets(offsets, static_cast<int32_t>(rowStep));
    uint32_t n = 0;
    for (int64_t y = border; y < y1; ++y) {
        const uint8_t* row = window + y * rowStep;
        for (int64_t x = border; x < x1; ++x) {
            if (!kamoFast10SegmentTest(row + x, offsets, threshold)) continue;
            pairs[2 * n] = static_cast<uint32_t>(x);
            pairs[2 * n + 1] = static_cast<uint32_t>(y);
            if (++n == maxCount) {
                *count = n;
                return;
            }
        }
    }
    *count = n;
}

uint32_t cornerScoreFast10u8(const uint8_t* pixel, const int32_t offsets[16],
                             int32_t lowerBound) {
    int32_t lo = lowerBound, hi = 255;
    while (hi - lo > 1) {
        const int32_t mid = (lo + hi) / 2;
        if (kamoFast10SegmentTest(pixel, offsets, mid)) lo = mid;
        else hi = mid;
    }
    return static_cast<uint32_t>(lo);
}

void fast10RejectRowLanes(const uint8_t* row, const int32_t offsets[16], int32_t threshold,
                          uint32_t n, uint8_t* flags) {
    const int32_t t = clampThreshold(threshold);
    for (uint32_t x = 0; x < n; ++x) flags[x] = rejectOne(row + x, offsets, t);
}

void fast10CornerRowLanes(const uint8_t* row, const int32_t offsets[16], int32_t threshold,
                          uint32_t n, uint8_t* flags) {
    for (uint32_t x = 0; x < n; ++x)
        flags[x] = kamoFast10SegmentTest(row + x, offsets, threshold) ? 0xFF : 0;
}

uint32_t cornerScoreFast10u8Lanes(const uint8_t* pixel, const int32_t offsets[16]) {
    uint8_t v[16], lo[16], hi[16], t0[16], t1[16];
    for (int k = 0; k < 16; ++k) v[k] = pixel[offsets[k]];
    // Arc extremes by doubling: runs of 2, 4, 8, then 8 + 2 = 10 positions;
    // lane i covers positions i, i + 1, ... cyclically.
    for (int i = 0; i < 16; ++i) {
        const uint8_t a = v[i], b = v[(i + 1) & 15];
        t0[i] = a < b ? a : b;
        t1[i] = a > b ? a : b;
    }
    uint8_t lo4[16], hi4[16];
    for (int i = 0; i < 16; ++i) {
        const uint8_t a = t0[i], b = t0[(i + 2) & 15], c = t1[i], d = t1[(i + 2) & 15];
        lo4[i] = a < b ? a : b;
        hi4[i] = c > d ? c : d;
    }
    for (int i = 0; i < 16; ++i) {
        const uint8_t a = lo4[i], b = lo4[(i + 4) & 15], c = hi4[i], d = hi4[(i + 4) & 15];
        const uint8_t l8 = a < b ? a : b, h8 = c > d ? c : d;
        const uint8_t e = t0[(i + 8) & 15], f = t1[(i + 8) & 15];
        lo[i] = l8 < e ? l8 : e;
        hi[i] = h8 > f ? h8 : f;
    }
    int32_t bmax = 0, dmin = 255;
    for (int i = 0; i < 16; ++i) {
        if (lo[i] > bmax) bmax = lo[i];
        if (hi[i] < dmin) dmin = hi[i];
    }
    return scoreFromExtremes(pixel[0], bmax, dmin);
}

void fast10ScoreRow(const uint8_t* row, const int32_t offsets[16], int32_t threshold, uint32_t n,
                    uint8_t* flags, uint8_t* scores) {
    for (uint32_t x = 0; x < n; ++x) {
        flags[x] = kamoFast10SegmentTest(row + x, offsets, threshold) ? 0xFF : 0;
        scores[x] = flags[x] ? static_cast<uint8_t>(cornerScoreFast10u8(row + x, offsets, threshold)) : 0;
    }
}

void fast10ScoreRowLanes(const uint8_t* row, const int32_t offsets[16], int32_t threshold,
                         uint32_t n, uint8_t* flags, uint8_t* scores) {
    fast10CornerRowLanes(row, offsets, threshold, n, flags);
    for (uint32_t x = 0; x < n; ++x)
        scores[x] = flags[x] ? static_cast<uint8_t>(cornerScoreFast10u8Lanes(row + x, offsets)) : 0;
}

}  // namespace bexo

#if defined(__aarch64__)

namespace bexo {

void fast10RejectRow(const uint8_t* row, const int32_t offsets[16], int32_t threshold,
                     uint32_t n, uint8_t* flags) {
    const uint8x16_t t = vdupq_n_u8(static_cast<uint8_t>(clampThreshold(threshold)));
    uint32_t x = 0;
    for (; x + 16 <= n; x += 16) {
        const uint8_t* p = row + x;
        const uint8x16_t c = vld1q_u8(p);
        const uint8x16_t hi = vqaddq_u8(c, t), lo = vqsubq_u8(c, t);
        uint8x16_t reject = vdupq_n_u8(0);
        for (int k = 0; k < 8; ++k) {
            const uint8x16_t a = vld1q_u8(p + offsets[k]);
            const uint8x16_t b = vld1q_u8(p + offsets[k + 8]);
            const uint8x16_t inA = vandq_u8(vcgeq_u8(a, lo), vcleq_u8(a, hi));
            const uint8x16_t inB = vandq_u8(vcgeq_u8(b, lo), vcleq_u8(b, hi));
            reject = vorrq_u8(reject, vandq_u8(inA, inB));
        }
        vst1q_u8(flags + x, reject);
    }
    // The last columns one at a time, so no read leaves the circle of a tested pixel.
    if (x < n) fast10RejectRowLanes(row + x, offsets, threshold, n - x, flags + x);
}

uint32_t cornerScoreFast10u8Vector(const uint8_t* pixel, const int32_t offsets[16]) {
    uint8_t gathered[16];
    for (int k = 0; k < 16; ++k) gathered[k] = pixel[offsets[k]];
    const uint8x16_t v = vld1q_u8(gathered);
    const uint8x16_t v1 = vextq_u8(v, v, 1);
    const uint8x16_t lo2 = vminq_u8(v, v1), hi2 = vmaxq_u8(v, v1);
    const uint8x16_t lo4 = vminq_u8(lo2, vextq_u8(lo2, lo2, 2));
    const uint8x16_t hi4 = vmaxq_u8(hi2, vextq_u8(hi2, hi2, 2));
    const uint8x16_t lo8 = vminq_u8(lo4, vextq_u8(lo4, lo4, 4));
    const uint8x16_t hi8 = vmaxq_u8(hi4, vextq_u8(hi4, hi4, 4));
    const uint8x16_t lo10 = vminq_u8(lo8, vextq_u8(lo2, lo2, 8));
    const uint8x16_t hi10 = vmaxq_u8(hi8, vextq_u8(hi2, hi2, 8));
    const int32_t bmax = vmaxvq_u8(lo10), dmin = vminvq_u8(hi10);
    return scoreFromExtremes(pixel[0], bmax, dmin);
}

void fast10CornerRow(const uint8_t* row, const int32_t offsets[16], int32_t threshold,
                     uint32_t n, uint8_t* flags) {
    fast10CornerRowLanes(row, offsets, threshold, n, flags);
}

namespace {

// 16 or (low half, the rest zero) 8 consecutive pixels.
template <int kLanes>
inline uint8x16_t loadPixels(const uint8_t* p) {
    if (kLanes == 16) return vld1q_u8(p);
    return vcombine_u8(vld1_u8(p), vdup_n_u8(0));
}

template <int kLanes>
inline void storePixels(uint8_t* p, uint8x16_t v) {
    if (kLanes == 16) vst1q_u8(p, v);
    else vst1_u8(p, vget_low_u8(v));
}

// Flags and scores of kLanes pixels from p: the arc extremes by doubling, as
// in the score, with one pixel to a lane; saturated bounds give the strict
// rule.
template <int kLanes>
inline void scoreBlock(const uint8_t* p, const int32_t offsets[16], uint8_t threshold,
                       uint8_t* flags, uint8_t* scores) {
    const uint8x16_t t = vdupq_n_u8(threshold);
    uint8x16_t v[16], lo2[16], hi2[16], lo4[16], hi4[16];
    for (int k = 0; k < 16; ++k) v[k] = loadPixels<kLanes>(p + offsets[k]);
    for (int k = 0; k < 16; ++k) {
        lo2[k] = vminq_u8(v[k], v[(k + 1) & 15]);
        hi2[k] = vmaxq_u8(v[k], v[(k + 1) & 15]);
    }
    for (int k = 0; k < 16; ++k) {
        lo4[k] = vminq_u8(lo2[k], lo2[(k + 2) & 15]);
        hi4[k] = vmaxq_u8(hi2[k], hi2[(k + 2) & 15]);
    }
    uint8x16_t bmax = vdupq_n_u8(0), dmin = vdupq_n_u8(255);
    for (int k = 0; k < 16; ++k) {
        const uint8x16_t lo8 = vminq_u8(lo4[k], lo4[(k + 4) & 15]);
        const uint8x16_t hi8 = vmaxq_u8(hi4[k], hi4[(k + 4) & 15]);
        bmax = vmaxq_u8(bmax, vminq_u8(lo8, lo2[(k + 8) & 15]));
        dmin = vminq_u8(dmin, vmaxq_u8(hi8, hi2[(k + 8) & 15]));
    }
    const uint8x16_t c = loadPixels<kLanes>(p);
    const uint8x16_t corner = vorrq_u8(vcgtq_u8(bmax, vqaddq_u8(c, t)), vcltq_u8(dmin, vqsubq_u8(c, t)));
    const uint8x16_t score =
        vqsubq_u8(vmaxq_u8(vqsubq_u8(bmax, c), vqsubq_u8(c, dmin)), vdupq_n_u8(1));
    storePixels<kLanes>(flags, corner);
    storePixels<kLanes>(scores, score);
}

}  // namespace

}  // namespace bexo

#else

#if defined(__SSE2__)
namespace {

// Lane i of the result is lane (i + k) mod 16 of v.
template <int k>
inline __m128i rotateLanes(__m128i v) {
    return _mm_or_si128(_mm_srli_si128(v, k), _mm_slli_si128(v, 16 - k));
}

inline uint32_t largestLane(__m128i v) {
    v = _mm_max_epu8(v, _mm_srli_si128(v, 8));
    v = _mm_max_epu8(v, _mm_srli_si128(v, 4));
    v = _mm_max_epu8(v, _mm_srli_si128(v, 2));
    v = _mm_max_epu8(v, _mm_srli_si128(v, 1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v)) & 0xFFu;
}

// Loads of 16 or (low half) 8 consecutive pixels.
template <int kLanes>
inline __m128i loadPixels(const uint8_t* p) {
    if (kLanes == 16) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

// Corner flags of the kLanes pixels from p (the upper lanes of an 8-pixel block are junk). A bright arc of 10 exists when the
// largest of the arcs' minima exceeds centre + t, a dark one when the least
// of their maxima is below centre - t; the arc extremes come by doubling as
// in the score. Saturated bounds give the strict rule for 0 <= t <= 255.
template <int kLanes>
inline __m128i cornerBlock(const uint8_t* p, const int32_t offsets[16], __m128i t,
                           __m128i* score = nullptr) {
    __m128i lo2[16], hi2[16], lo4[16], hi4[16];
    __m128i v[16];
    for (int k = 0; k < 16; ++k) v[k] = loadPixels<kLanes>(p + offsets[k]);
    for (int k = 0; k < 16; ++k) {
        lo2[k] = _mm_min_epu8(v[k], v[(k + 1) & 15]);
        hi2[k] = _mm_max_epu8(v[k], v[(k + 1) & 15]);
    }
    for (int k = 0; k < 16; ++k) {
        lo4[k] = _mm_min_epu8(lo2[k], lo2[(k + 2) & 15]);
        hi4[k] = _mm_max_epu8(hi2[k], hi2[(k + 2) & 15]);
    }
    __m128i bmax = _mm_setzero_si128(), dmin = _mm_set1_epi8(-1);
    for (int k = 0; k < 16; ++k) {
        const __m128i lo8 = _mm_min_epu8(lo4[k], lo4[(k + 4) & 15]);
        const __m128i hi8 = _mm_max_epu8(hi4[k], hi4[(k + 4) & 15]);
        bmax = _mm_max_epu8(bmax, _mm_min_epu8(lo8, lo2[(k + 8) & 15]));
        dmin = _mm_min_epu8(dmin, _mm_max_epu8(hi8, hi2[(k + 8) & 15]));
    }
    const __m128i c = loadPixels<kLanes>(p);
    const __m128i hi = _mm_adds_epu8(c, t), lo = _mm_subs_epu8(c, t);
    const __m128i zero = _mm_setzero_si128();
    const __m128i notBright = _mm_cmpeq_epi8(_mm_subs_epu8(bmax, hi), zero);
    const __m128i notDark = _mm_cmpeq_epi8(_mm_subs_epu8(lo, dmin), zero);
    // The score of the extremes: the larger of bmax - c and c - dmin, less
    // one, never below 0.
    if (score)
        *score = _mm_subs_epu8(_mm_max_epu8(_mm_subs_epu8(bmax, c), _mm_subs_epu8(c, dmin)),
                               _mm_set1_epi8(1));
    return _mm_xor_si128(_mm_and_si128(notBright, notDark), _mm_set1_epi8(-1));
}

// Flags and scores of kLanes (16 or 8) pixels from p.
template <int kLanes>
inline void scoreBlock(const uint8_t* p, const int32_t offsets[16], uint8_t threshold,
                       uint8_t* flags, uint8_t* scores) {
    __m128i score;
    const __m128i corner =
        cornerBlock<kLanes>(p, offsets, _mm_set1_epi8(static_cast<char>(threshold)), &score);
    if (kLanes == 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(flags), corner);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(scores), score);
    } else {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(flags), corner);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(scores), score);
    }
}

}  // namespace

namespace bexo {

void fast10CornerRow(const uint8_t* row, const int32_t offsets[16], int32_t threshold,
                     uint32_t n, uint8_t* flags) {
    if (threshold < 0 || n < 8) {
        fast10CornerRowLanes(row, offsets, threshold, n, flags);
        return;
    }
    const __m128i t = _mm_set1_epi8(static_cast<char>(clampThreshold(threshold)));
    // Narrow rows take two blocks of 8 that may overlap.
    if (n < 16) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(flags), cornerBlock<8>(row, offsets, t));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(flags + n - 8),
                         cornerBlock<8>(row + n - 8, offsets, t));
        return;
    }
    // No column goes to the scalar test.
    forEachBlockOf16(n, [&](uint32_t x) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(flags + x), cornerBlock<16>(row + x, offsets, t));
    });
}

// The same rule as the NEON form, sixteen columns at a time; unsigned byte
// bounds are tested through min and max, which SSE2 has.
void fast10RejectRow(const uint8_t* row, const int32_t offsets[16], int32_t threshold,
                     uint32_t n, uint8_t* flags) {
    const __m128i t = _mm_set1_epi8(static_cast<char>(clampThreshold(threshold)));
    uint32_t x = 0;
    for (; x + 16 <= n; x += 16) {
        const uint8_t* p = row + x;
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hi = _mm_adds_epu8(c, t), lo = _mm_subs_epu8(c, t);
        __m128i reject = _mm_setzero_si128();
        for (int k = 0; k < 8; ++k) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + offsets[k]));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + offsets[k + 8]));
            const __m128i inA = _mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(a, lo), a),
                                              _mm_cmpeq_epi8(_mm_min_epu8(a, hi), a));
            const __m128i inB = _mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(b, lo), b),
                                              _mm_cmpeq_epi8(_mm_min_epu8(b, hi), b));
            reject = _mm_or_si128(reject, _mm_and_si128(inA, inB));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(flags + x), reject);
    }
    // The last columns one at a time, so no read leaves the circle of a tested pixel.
    if (x < n) fast10RejectRowLanes(row + x, offsets, threshold, n - x, flags + x);
}

uint32_t cornerScoreFast10u8Vector(const uint8_t* pixel, const int32_t offsets[16]) {
    alignas(16) uint8_t gathered[16];
    for (int k = 0; k < 16; ++k) gathered[k] = pixel[offsets[k]];
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(gathered));
    const __m128i v1 = rotateLanes<1>(v);
    const __m128i lo2 = _mm_min_epu8(v, v1), hi2 = _mm_max_epu8(v, v1);
    const __m128i lo4 = _mm_min_epu8(lo2, rotateLanes<2>(lo2));
    const __m128i hi4 = _mm_max_epu8(hi2, rotateLanes<2>(hi2));
    const __m128i lo8 = _mm_min_epu8(lo4, rotateLanes<4>(lo4));
    const __m128i hi8 = _mm_max_epu8(hi4, rotateLanes<4>(hi4));
    const __m128i lo10 = _mm_min_epu8(lo8, rotateLanes<8>(lo2));
    const __m128i hi10 = _mm_max_epu8(hi8, rotateLanes<8>(hi2));
    // The least maximum is 255 less the largest complement.
    const int32_t bmax = static_cast<int32_t>(largestLane(lo10));
    const int32_t dmin = 255 - static_cast<int32_t>(largestLane(_mm_xor_si128(hi10, _mm_set1_epi8(-1))));
    return scoreFromExtremes(pixel[0], bmax, dmin);
}

}  // namespace bexo

#else

namespace bexo {

void fast10RejectRow(const uint8_t* row, const int32_t offsets[16], int32_t threshold,
                     uint32_t n, uint8_t* flags) {
    fast10RejectRowLanes(row, offsets, threshold, n, flags);
}

void fast10CornerRow(const uint8_t* row, const int32_t offsets[16], int32_t threshold,
                     uint32_t n, uint8_t* flags) {
    fast10CornerRowLanes(row, offsets, threshold, n, flags);
}

uint32_t cornerScoreFast10u8Vector(const uint8_t* pixel, const int32_t offsets[16]) {
    return cornerScoreFast10u8Lanes(pixel, offsets);
}

}  // namespace bexo

#endif

#endif

namespace bexo {

void fast10ScoreRowVector(const uint8_t* row, const int32_t offsets[16], int32_t threshold,
                          uint32_t n, uint8_t* flags, uint8_t* scores) {
#if defined(__aarch64__) || defined(__SSE2__)
    const uint8_t t = static_cast<uint8_t>(clampThreshold(threshold));
    if (threshold >= 0 && n >= 16) {
        forEachBlockOf16(n, [&](uint32_t x) {
            scoreBlock<16>(row + x, offsets, t, flags + x, scores + x);
        });
        return;
    }
    // Narrow rows take two blocks of 8 that may overlap.
    if (threshold >= 0 && n >= 8) {
        scoreBlock<8>(row, offsets, t, flags, scores);
        scoreBlock<8>(row + n - 8, offsets, t, flags + n - 8, scores + n - 8);
        return;
    }
#endif
    fast10ScoreRowLanes(row, offsets, threshold, n, flags, scores);
}

}  // namespace bexo

namespace {

uint32_t scoreLanes(const uint8_t* pixel, const int32_t offsets[16]) {
    return bexo::cornerScoreFast10u8Lanes(pixel, offsets);
}

// The detector's row pass gives corner flags (0xFF) where `exactRows`, else
// reject flags (0xFF) and the other columns take the segment test.
struct Fast10Kernels {
    void (*rowPass)(const uint8_t*, const int32_t*, int32_t, uint32_t, uint8_t*);
    bool exactRows;
    void (*scoreRow)(const uint8_t*, const int32_t*, int32_t, uint32_t, uint8_t*, uint8_t*);
    uint32_t (*score)(const uint8_t*, const int32_t*);
};

const Fast10Kernels kPortableFast10Kernels = {bexo::fast10RejectRowLanes, false,
                                              bexo::fast10ScoreRowLanes, scoreLanes};

// SSE2 tests the segment itself; the NEON row pass only rejects.
Fast10Kernels fast10KernelsForProcessor() {
#if defined(__SSE2__) && !defined(__aarch64__)
    return {bexo::fast10CornerRow, true, bexo::fast10ScoreRowVector,
            bexo::cornerScoreFast10u8Vector};
#elif defined(__aarch64__)
    return {bexo::fast10RejectRow, false, bexo::fast10ScoreRowVector,
            bexo::cornerScoreFast10u8Vector};
#else
    return kPortableFast10Kernels;
#endif
}

const Fast10Kernels& fast10Kernels() {
    return bexo::pickKernels<Fast10Kernels, fast10KernelsForProcessor>(kPortableFast10Kernels);
}

}  // namespace

namespace bexo {

uint32_t cornerScoreFast10u8Tarsa(const uint8_t* pixel, const int32_t offsets[16], int32_t) {
    return fast10Kernels().score(pixel, offsets);
}

void fast10ScoreRowTarsa(const uint8_t* row, const int32_t offsets[16], int32_t threshold,
                         uint32_t n, uint8_t* flags, uint8_t* scores) {
    fast10Kernels().scoreRow(row, offsets, threshold, n, flags, scores);
}

void cornerFast10u8Tarsa(const uint8_t* window, uint32_t width, uint32_t height,
                         uint32_t stride, int32_t threshold, int32_t border, uint32_t* pairs,
                         uint32_t maxCount, uint32_t* count) {
    *count = 0;
    const uint64_t scratchSize = static_cast<uint64_t>(width) + 16;
    uint8_t* flags = scratchSize <= UINT32_MAX
                         ? static_cast<uint8_t*>(ivuMemAlloc(static_cast<uint32_t>(scratchSize), 16))
                         : nullptr;
    if (!flags) {
        __android_log_print(ANDROID_LOG_DEBUG, "Panorama",
                            "Error - can not allocate scratch buffer for %s", "_kamoCornerFast10u8");
        return;
    }
    int64_t x1, y1;
    if (!testedRange(width, height, border, &x1, &y1) || maxCount == 0) {
        ivuMemFree(flags);
        return;
    }
    // A zero stride means tightly packed rows.
    const int64_t rowStep = stride ? stride : width;
    int32_t offsets[16];
    kamoFast10CircleOffsets(offsets, static_cast<int32_t>(rowStep));
    const uint32_t n = static_cast<uint32_t>(x1 - border);
    uint32_t found = 0;
    const Fast10Kernels& kernels = fast10Kernels();
    const bool exactRows = kernels.exactRows;
    // A group of four columns that needs no segment test.
    const uint32_t skipGroup = exactRows ? 0 : 0xFFFFFFFFu;
    for (int64_t y = border; y < y1; ++y) {
        const uint8_t* first = window + y * rowStep + border;
        kernels.rowPass(first, offsets, threshold, n, flags);
        for (uint32_t i = 0; i < n; ++i) {
            // Whole groups of four settled columns go at once.
            if ((i & 3) == 0 && i + 4 <= n) {
                uint32_t group;
                std::memcpy(&group, flags + i, 4);
                if (group == skipGroup) {
                    i += 3;
                    continue;
                }
            }
            if (exactRows ? !flags[i]
                          : (flags[i] || !kamoFast10SegmentTest(first + i, offsets, threshold)))
                continue;
            pairs[2 * found] = static_cast<uint32_t>(border) + i;
            pairs[2 * found + 1] = static_cast<uint32_t>(y);
            if (++found == maxCount) {
                *count = found;
                ivuMemFree(flags);
                return;
            }
        }
    }
    *count = found;
    ivuMemFree(flags);
}

Fast10Ops fast10PortableOps() {
    return Fast10Ops{nullptr, portableDetect, portableScore, portableScoreRow};
}
Fast10Ops fast10TarsaOps() { return Fast10Ops{nullptr, tarsaDetect, tarsaScore, tarsaScoreRow}; }

}  // namespace bexo
