#include "registration/fast10.h"

#include <cstring>

#include "platform/android_log.h"
#include "platform/ivu.h"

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
inline bool hasArc10(uint32_t mask) {
    const uint32_t m = mask | (mask << 16);
    uint32_t run = m;
    for (int k = 1; k < 10; ++k) run &= m >> k;
    return (run & 0xFFFFu) != 0;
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

inline int32_t clampThreshold(int32_t t) { return t < 0 ? 0 : (t > 255 ? 255 : t); }

void portableDetect(void*, const uint8_t* window, uint32_t width, uint32_t height, uint32_t stride,
                    int32_t threshold, int32_t border, uint32_t* pairs, uint32_t maxCount,
                    uint32_t* count) {
    kamoCornerFast10u8(window, width, height, stride, threshold, border, pairs, maxCount, count);
}
uint32_t portableScore(void*, const uint8_t* pixel, const int32_t offsets[16], int32_t lowerBound) {
    return kamoCornerScoreFast10u8(pixel, offsets, lowerBound);
}
void tarsaDetect(void*, const uint8_t* window, uint32_t width, uint32_t height, uint32_t stride,
                 int32_t threshold, int32_t border, uint32_t* pairs, uint32_t maxCount,
                 uint32_t* count) {
    kamoCornerFast10u8Tarsa(window, width, height, stride, threshold, border, pairs, maxCount,
                            count);
}
uint32_t tarsaScore(void*, const uint8_t* pixel, const int32_t offsets[16], int32_t lowerBound) {
    return kamoCornerScoreFast10u8Tarsa(pixel, offsets, lowerBound);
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

void kamoCornerFast10u8(const uint8_t* window, uint32_t width, uint32_t height, uint32_t stride,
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

uint32_t kamoCornerScoreFast10u8(const uint8_t* pixel, const int32_t offsets[16],
                                 int32_t lowerBound) {
    int32_t lo = lowerBound, hi = 255;
    while (hi - lo > 1) {
        const int32_t mid = (lo + hi) / 2;
        if (kamoFast10SegmentTest(pixel, offsets, mid)) lo = mid;
        else hi = mid;
    }
    return static_cast<uint32_t>(lo);
}

void kamoFast10RejectRowLanes(const uint8_t* row, const int32_t offsets[16], int32_t threshold,
                              uint32_t n, uint8_t* flags) {
    const int32_t t = clampThreshold(threshold);
    for (uint32_t x = 0; x < n; ++x) flags[x] = rejectOne(row + x, offsets, t);
}

uint32_t kamoCornerScoreFast10u8Lanes(const uint8_t* pixel, const int32_t offsets[16]) {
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
    const int32_t c = pixel[0];
    const int32_t bright = bmax - c - 1, dark = c - dmin - 1;
    const int32_t s = bright > dark ? bright : dark;
    // A pixel that is no corner even at threshold 0 has no score to give.
    return s < 0 ? 0u : static_cast<uint32_t>(s);
}

#if defined(__aarch64__)

void kamoFast10RejectRow(const uint8_t* row, const int32_t offsets[16], int32_t threshold,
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
    if (x < n) kamoFast10RejectRowLanes(row + x, offsets, threshold, n - x, flags + x);
}

uint32_t kamoCornerScoreFast10u8Tarsa(const uint8_t* pixel, const int32_t offsets[16],
                                      int32_t) {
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
    const int32_t c = pixel[0];
    const int32_t bright = bmax - c - 1, dark = c - dmin - 1;
    const int32_t s = bright > dark ? bright : dark;
    return s < 0 ? 0u : static_cast<uint32_t>(s);
}

#else

#if defined(__SSE2__)
// The same rule as the NEON form, sixteen columns at a time; unsigned byte
// bounds are tested through min and max, which SSE2 has.
void kamoFast10RejectRow(const uint8_t* row, const int32_t offsets[16], int32_t threshold,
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
    if (x < n) kamoFast10RejectRowLanes(row + x, offsets, threshold, n - x, flags + x);
}
#else
void kamoFast10RejectRow(const uint8_t* row, const int32_t offsets[16], int32_t threshold,
                         uint32_t n, uint8_t* flags) {
    kamoFast10RejectRowLanes(row, offsets, threshold, n, flags);
}
#endif

uint32_t kamoCornerScoreFast10u8Tarsa(const uint8_t* pixel, const int32_t offsets[16], int32_t) {
    return kamoCornerScoreFast10u8Lanes(pixel, offsets);
}

#endif

void kamoCornerFast10u8Tarsa(const uint8_t* window, uint32_t width, uint32_t height,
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
    for (int64_t y = border; y < y1; ++y) {
        const uint8_t* first = window + y * rowStep + border;
        kamoFast10RejectRow(first, offsets, threshold, n, flags);
        for (uint32_t i = 0; i < n; ++i) {
            // Whole groups of four rejected columns go at once.
            if ((i & 3) == 0 && i + 4 <= n) {
                uint32_t group;
                std::memcpy(&group, flags + i, 4);
                if (group == 0xFFFFFFFFu) {
                    i += 3;
                    continue;
                }
            }
            if (flags[i] || !kamoFast10SegmentTest(first + i, offsets, threshold)) continue;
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

kamoFast10Ops kamoFast10PortableOps() { return kamoFast10Ops{nullptr, portableDetect, portableScore}; }
kamoFast10Ops kamoFast10TarsaOps() { return kamoFast10Ops{nullptr, tarsaDetect, tarsaScore}; }
