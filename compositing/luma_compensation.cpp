/*
 * Fits a linear map from the current image's overlap band to the previous image's and applies it
 * to the whole current image in place. Integer sums over each band become a mean and a variance,
 * and these become one LumaMap. The map then runs along the rows, in fixed point up to the last
 * multiple of 8 columns and in float for the rest. The sums must be complete before the first
 * pixel is written, because the current image is both measured and overwritten. The serial and
 * pooled entries share these steps and differ in how the rows are handed out.
 */
#include "compositing/luma_compensation.h"

#include <atomic>
#include <cmath>

#include "common/saturate.h"
#include "common/task_pool.h"
#include "compositing/row_chunks.h"
#include "platform/kernel_forms.h"

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace {

struct RegionSums {
    // A square reaches 65025, so a 32-bit q would overflow after 66051 white pixels.
    uint64_t s = 0, q = 0;
};

// Sum and sum of squares of a width x rows rectangle of bytes.
void addRegionSums(const uint8_t* base, uint32_t stride, uint32_t width, uint32_t rows, RegionSums* sums) {
    uint64_t s = 0, q = 0;
    for (uint32_t r = 0; r < rows; ++r) {
        const uint8_t* row = base + static_cast<uint64_t>(r) * stride;
        for (uint32_t x = 0; x < width; ++x) {
            s += row[x];
            q += static_cast<uint32_t>(row[x]) * row[x];
        }
    }
    sums->s += s;
    sums->q += q;
}

// The variance is (q - m s) / (n - 1): bytes 10 and 20 give s = 30, q = 500, m = 15 and so 50 / 1
// = 50. With n = 1 it is 0 / 0, a NaN that lumaMapFromStats turns into gain 1.
void meanVariance(const RegionSums& sums, uint32_t n, float* mean, float* variance) {
    const float m = static_cast<float>(sums.s) / static_cast<float>(n);
    *mean = m;
    *variance = std::fma(-m, static_cast<float>(sums.s), static_cast<float>(sums.q)) /
                static_cast<float>(n - 1u);
}

}  // namespace

void kamoRegionMeanVariance(const uint8_t* plane, uint32_t stride, int32_t x0, uint32_t y0,
                            uint32_t width, uint32_t rows, float* mean, float* variance) {
    RegionSums sums;
    addRegionSums(plane + static_cast<uint32_t>(y0 * stride) + x0, stride, width, rows, &sums);
    meanVariance(sums, width * rows, mean, variance);
}

namespace bexo {

LumaMap lumaMapFromStats(float muP, float varP, float muC, float varC) {
    LumaMap map;
    float g = std::sqrt(varP) / std::sqrt(varC);
    // A zero varC gives infinity or NaN, and a variance rounded below zero gives NaN. Both must be
    // replaced before G is derived from g.
    if (!std::isfinite(g)) g = 1.0f;
    map.muP = muP;
    map.muC = muC;
    map.gain = g;
    int32_t G = saturateCast<int32_t>(std::fma(1024.0f, g, 0.5f));
    // The cap, a gain just under 32, lets G fit the signed 16-bit lanes of the NEON form and keeps
    // a * G within int32 in the portable one.
    map.G = G < 32767 ? G : 32767;
    map.P = saturateCast<int32_t>(std::fma(4.0f, muP, 0.5f));
    map.M = saturateCast<int32_t>(std::fma(128.0f, muC, 0.5f));
    return map;
}

void lumaMapFixedPortable(const LumaMap& map, uint8_t* pixels, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        // a has 7 fraction bits and G has 10, so the shift by 15 leaves quarter levels, the scale
        // of P. With M = 12800, G = 1536 and P = 480, pixel 110 gives a = 1280, b = 60 and c = 540
        // >> 2 = 135.
        const int32_t a = 128 * pixels[i] - map.M;
        const int32_t b = (a * map.G + 16384) >> 15;
        const int32_t c = (b + map.P) >> 2;
        pixels[i] = static_cast<uint8_t>(c < 0 ? 0 : (c > 255 ? 255 : c));
    }
}

#if defined(__aarch64__)

// The rounding doubling multiply-high gives (a G + 2^14) >> 15; the
// saturating add and narrowing shift clamp exactly as the wide sum would.
void lumaMapFixedNeon(const LumaMap& map, uint8_t* pixels, int32_t count) {
    const int16x8_t vM = vdupq_n_s16(static_cast<int16_t>(map.M));
    const int16x8_t vG = vdupq_n_s16(static_cast<int16_t>(map.G));
    const int16x8_t vP = vdupq_n_s16(static_cast<int16_t>(map.P));
    int32_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const uint8x16_t y = vld1q_u8(pixels + i);
        // The largest value, 255 * 128 = 32640, still fits a signed lane, so the reinterpretation
        // keeps it.
        int16x8_t lo = vreinterpretq_s16_u16(vshll_n_u8(vget_low_u8(y), 7));
        int16x8_t hi = vreinterpretq_s16_u16(vshll_n_u8(vget_high_u8(y), 7));
        lo = vqaddq_s16(vqrdmulhq_s16(vsubq_s16(lo, vM), vG), vP);
        hi = vqaddq_s16(vqrdmulhq_s16(vsubq_s16(hi, vM), vG), vP);
        vst1q_u8(pixels + i, vcombine_u8(vqshrun_n_s16(lo, 2), vqshrun_n_s16(hi, 2)));
    }
    for (; i + 8 <= count; i += 8) {
        int16x8_t v = vreinterpretq_s16_u16(vshll_n_u8(vld1_u8(pixels + i), 7));
        v = vqaddq_s16(vqrdmulhq_s16(vsubq_s16(v, vM), vG), vP);
        vst1_u8(pixels + i, vqshrun_n_s16(v, 2));
    }
    // Handles the last pixels, at most 7; mapLumaRows passes multiples of 8, which leave none.
    lumaMapFixedPortable(map, pixels + i, count - i);
}

#endif

void lumaMapFloat(const LumaMap& map, uint8_t* pixels, int32_t count) {
    const float bias = map.muP + 0.5f;
    for (int32_t i = 0; i < count; ++i) {
        const float t = std::fma(static_cast<float>(pixels[i]) - map.muC, map.gain, bias);
        pixels[i] = t < 0.0f ? 0 : saturateCast<uint8_t>(t < 255.0f ? t : 255.0f);
    }
}

}  // namespace bexo

namespace {

// The fixed-point form of the map over a row's pixels.
struct LumaKernels {
    void (*mapFixed)(const bexo::LumaMap&, uint8_t*, int32_t);
};

const LumaKernels kPortableLumaKernels = {bexo::lumaMapFixedPortable};

LumaKernels lumaKernelsForProcessor() {
#if defined(__aarch64__)
    return {bexo::lumaMapFixedNeon};
#else
    return kPortableLumaKernels;
#endif
}

// Rows [r0, r1) of cur's W-wide luma through the map.
void mapLumaRows(const bexo::LumaMap& map, uint8_t* cur, int32_t W, int32_t r0, int32_t r1) {
    // The split depends on W alone, so chunking cannot change the bytes. It matters because the
    // forms round differently: 135.75 becomes 135 in fixed point and 136 in float.
    const int32_t fixedCount = W - W % 8;
    const LumaKernels& k =
        bexo::pickKernels<LumaKernels, lumaKernelsForProcessor>(kPortableLumaKernels);
    for (int32_t r = r0; r < r1; ++r) {
        uint8_t* row = cur + static_cast<int64_t>(r) * W;
        k.mapFixed(map, row, fixedCount);
        bexo::lumaMapFloat(map, row + fixedCount, W - fixedCount);
    }
}

bool lumaArgumentsValid(int32_t W, int32_t H, int32_t off) { return W > 0 && H >= 1 && off >= 0 && off < W; }

// The rows of both images on the pool: first the sums of both overlap
// bands, then, once all of them make the map, the mapping.
struct LumaRows {
    const uint8_t* prev;
    uint8_t* cur;
    int32_t W, off;
    // Chunks on several threads add to these totals, hence the atomics; map is plain because it is
    // written between the two passes.
    std::atomic<uint64_t> prevS{0}, prevQ{0}, curS{0}, curQ{0};
    bexo::LumaMap map;
};

int32_t lumaSumsChunk(void* context, int32_t r0, int32_t r1) {
    LumaRows* t = static_cast<LumaRows*>(context);
    const uint32_t width = static_cast<uint32_t>(t->W - t->off), rows = static_cast<uint32_t>(r1 - r0);
    const int64_t first = static_cast<int64_t>(r0) * t->W;
    RegionSums p, c;
    // With W = 1000 and off = 600, columns 600 to 999 of prev are measured against columns 0 to
    // 399 of cur.
    addRegionSums(t->prev + first + t->off, static_cast<uint32_t>(t->W), width, rows, &p);
    addRegionSums(t->cur + first, static_cast<uint32_t>(t->W), width, rows, &c);
    // Whole sums are exact in any order.
    t->prevS += p.s;
    t->prevQ += p.q;
    t->curS += c.s;
    t->curQ += c.q;
    return 0;
}

int32_t lumaMapChunk(void* context, int32_t r0, int32_t r1) {
    LumaRows* t = static_cast<LumaRows*>(context);
    mapLumaRows(t->map, t->cur, t->W, r0, r1);
    return 0;
}

}  // namespace

void kamoLumaCompensation(int32_t W, int32_t H, const uint8_t* prev, uint8_t* cur, int32_t off) {
    if (!lumaArgumentsValid(W, H, off)) return;
    float muP, varP, muC, varC;
    kamoRegionMeanVariance(prev, W, off, 0, W - off, H, &muP, &varP);
    kamoRegionMeanVariance(cur, W, 0, 0, W - off, H, &muC, &varC);
    // The mapping covers all W columns, not just the overlap, so no brightness step arises at the
    // band's edge.
    mapLumaRows(bexo::lumaMapFromStats(muP, varP, muC, varC), cur, W, 0, H);
}

void kamoMultithreadLumaCompensation(TaskPool* pool, int32_t W, int32_t H, const uint8_t* prev,
                                     uint8_t* cur, int32_t off, int32_t bands, const int32_t* bandStarts,
                                     const int32_t* bandEnds) {
    if (!lumaArgumentsValid(W, H, off)) return;
    if (bands < 1 || bands > TASK_POOL_SLOTS) {
        kamoLumaCompensation(W, H, prev, cur, off);
        return;
    }
    LumaRows rows;
    rows.prev = prev;
    rows.cur = cur;
    rows.W = W;
    rows.off = off;
    // About 32768 pixels per chunk, in an even number of rows: W = 1500 gives 21, then 20. From
    // 16384 columns on, the fixed 2 keeps the count from reaching 0.
    const int32_t chunk = W < 16384 ? (32768 / W) & ~1 : 2;
    bexo::runRowChunks(pool, bands, bandStarts, bandEnds, chunk, lumaSumsChunk, &rows);
    RegionSums prevSums, curSums;
    prevSums.s = rows.prevS.load();
    prevSums.q = rows.prevQ.load();
    curSums.s = rows.curS.load();
    curSums.q = rows.curQ.load();
    // Same pixel count and integer totals as the serial path, so the floats and the map come out
    // identical.
    const uint32_t n = static_cast<uint32_t>(W - off) * static_cast<uint32_t>(H);
    float muP, varP, muC, varC;
    meanVariance(prevSums, n, &muP, &varP);
    meanVariance(curSums, n, &muC, &varC);
    rows.map = bexo::lumaMapFromStats(muP, varP, muC, varC);
    bexo::runRowChunks(pool, bands, bandStarts, bandEnds, chunk, lumaMapChunk, &rows);
}
