/*
 * Scores whole-pixel shifts between two grey images by normalised cross-correlation and writes the
 * winning translation back into a homography. Each entry point first carries H into level pixels,
 * where element 6 is the row translation and element 7 the column translation of B within A. For
 * each trial shift, overlap() turns the two translations into start offsets and counts,
 * coarseShiftNcc() sums moments over that rectangle through the selected row kernel, and the score
 * decides whether the shift is kept. The result is then carried back to normalised coordinates.
 * Two searches keep the single best shift, while the candidate search keeps several local peaks.
 */
#include "registration/coarse_shift.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/saturate.h"
#include "platform/kernel_forms.h"

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace {

// Products of a row never exceed 255^2; 65536 of them still fit 32 bits.
constexpr int64_t kChunk = 65536;

// Row-major product a * b. The output is written while the inputs are still being read, so out
// must not overlap a or b; callers chain products through separate temporaries for this reason.
void mat3Mul(const float a[9], const float b[9], float out[9]) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            out[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
}

// Matching run along one axis: count pixels from startA in image A pair with count pixels from
// startB in image B. At least one of the starts is 0.
struct Span {
    int64_t startA, startB, count;
};

// Overlap along one axis for translation t as if the level homography were
// a pure translation: image A from round(t) when t >= 0, image B from
// round(-t) when t < 0. The count is kept inside both images so that a
// wild (or non-finite) translation reads nothing outside them.
Span overlap(float t, int32_t extentA, int32_t extentB) {
    const float h = static_cast<float>(extentA);
    Span s{0, 0, 0};
    int64_t last;
    if (t >= 0.0f) {
        // The half is added in double because in float 0.49999997 + 0.5 already rounds up to 1.
        s.startA = bexo::saturateCast<int32_t>(static_cast<double>(t) + 0.5);
        // For t >= 0 the sum comes to extentA - 1, the last pixel of A. With both extents 100 and
        // t = 3, startA is 3, last is 99 and the count is 97. With t = 120 the count would be
        // negative and becomes 0.
        last = bexo::saturateCast<int32_t>((t - 1.0f) + std::min(h - t, h));
    } else {
        s.startB = bexo::saturateCast<int32_t>(0.5 - static_cast<double>(t));
        // NaN takes this branch too; std::min keeps the NaN and the cast makes it 0.
        last = bexo::saturateCast<int32_t>(std::min(t + h, h) - 1.0f);
    }
    s.count = std::max<int64_t>(0, last + 1 - s.startA);
    // The count so far knows only A's extent, so this also stops at the end of B: with extentA
    // 100, extentB 50 and t = 3, 97 drops to 50. A start beyond either image gives 0.
    s.count = std::min(s.count, std::max<int64_t>(0, std::min<int64_t>(extentA - s.startA, extentB - s.startB)));
    return s;
}

// Sums in 32 bits and widens only when adding to m, so n must not exceed kChunk. The worst case,
// 65536 * 65025 = 4261478400, is just below 2^32.
void addChunkScalar(const uint8_t* a, const uint8_t* b, int64_t n, bexo::PairMoments* m) {
    uint32_t sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (int64_t i = 0; i < n; ++i) {
        const uint32_t x = a[i], y = b[i];
        sa += x;
        sb += y;
        saa += x * x;
        sbb += y * y;
        sab += x * y;
    }
    m->sumA += sa;
    m->sumB += sb;
    m->sumAA += saa;
    m->sumBB += sbb;
    m->sumAB += sab;
}

}  // namespace

namespace bexo {

void pairMomentsRowLanes(const uint8_t* a, const uint8_t* b, int64_t n, PairMoments* m) {
    for (int64_t i = 0; i < n; i += kChunk) addChunkScalar(a + i, b + i, std::min(kChunk, n - i), m);
}

}  // namespace bexo

namespace {

#if defined(__aarch64__)
// Gives the same integers as the scalar form. Byte products reach at most 65025 and fit 16 bits,
// then vpadalq_u16 adds neighbouring pairs into 32-bit lanes. Even the four lanes added together
// stay within 32 bits, because a chunk is no longer than kChunk.
void pairMomentsRowNeon(const uint8_t* a, const uint8_t* b, int64_t n, bexo::PairMoments* m) {
    for (int64_t start = 0; start < n; start += kChunk) {
        const int64_t len = std::min(kChunk, n - start);
        const uint8_t* pa = a + start;
        const uint8_t* pb = b + start;
        uint32x4_t sa = vdupq_n_u32(0), sb = sa, saa = sa, sbb = sa, sab = sa;
        int64_t i = 0;
        for (; i + 16 <= len; i += 16) {
            const uint8x16_t va = vld1q_u8(pa + i), vb = vld1q_u8(pb + i);
            sa = vpadalq_u16(sa, vpaddlq_u8(va));
            sb = vpadalq_u16(sb, vpaddlq_u8(vb));
            saa = vpadalq_u16(saa, vmull_u8(vget_low_u8(va), vget_low_u8(va)));
            saa = vpadalq_u16(saa, vmull_high_u8(va, va));
            sbb = vpadalq_u16(sbb, vmull_u8(vget_low_u8(vb), vget_low_u8(vb)));
            sbb = vpadalq_u16(sbb, vmull_high_u8(vb, vb));
            sab = vpadalq_u16(sab, vmull_u8(vget_low_u8(va), vget_low_u8(vb)));
            sab = vpadalq_u16(sab, vmull_high_u8(va, vb));
        }
        m->sumA += vaddvq_u32(sa);
        m->sumB += vaddvq_u32(sb);
        m->sumAA += vaddvq_u32(saa);
        m->sumBB += vaddvq_u32(sbb);
        m->sumAB += vaddvq_u32(sab);
        // Fewer than 16 pixels remain here, and only in the last chunk since kChunk is a multiple
        // of 16. They go one at a time so that no load runs past the row.
        if (i < len) addChunkScalar(pa + i, pb + i, len - i, m);
    }
}
#endif

using MomentsRowFn = void (*)(const uint8_t*, const uint8_t*, int64_t, bexo::PairMoments*);

// The moments of `rows` rows of `cols` pixels, `stride` apart, added to m.
template <MomentsRowFn row>
void momentsOfRows(const uint8_t* a, const uint8_t* b, int32_t stride, int64_t rows, int64_t cols,
                   bexo::PairMoments* m) {
    // The row function is a template argument, so the block entry costs one indirect call for the
    // whole overlap instead of one per row.
    for (int64_t r = 0; r < rows; ++r) row(a + r * stride, b + r * stride, cols, m);
}

// One row, and a block of rows (one call for the whole overlap).
struct MomentKernels {
    MomentsRowFn row;
    void (*rows)(const uint8_t*, const uint8_t*, int32_t, int64_t, int64_t, bexo::PairMoments*);
};

// Both entries of a table must be built on the same row function, so that single rows and whole
// blocks are summed by the same kernel.
const MomentKernels kPortableMomentKernels = {bexo::pairMomentsRowLanes,
                                              momentsOfRows<bexo::pairMomentsRowLanes>};

MomentKernels momentKernelsForProcessor() {
#if defined(__aarch64__)
    return {pairMomentsRowNeon, momentsOfRows<pairMomentsRowNeon>};
#else
    return kPortableMomentKernels;
#endif
}

const MomentKernels& momentKernels() {
    return bexo::pickKernels<MomentKernels, momentKernelsForProcessor>(kPortableMomentKernels);
}

}  // namespace

namespace bexo {

void pairMomentsRow(const uint8_t* a, const uint8_t* b, int64_t n, PairMoments* m) {
    momentKernels().row(a, b, n, m);
}

// Leaves *score untouched when it returns false, so callers must test the result before reading
// it. Worked case: a = {0, 2} and b = {0, 4} give vA = 2*4 - 2*2 = 4, vB = 2*16 - 4*4 = 16 and cov
// = 2*8 - 2*4 = 8, so the score is 8 / sqrt(64) = 1.
bool coarseShiftNcc(const uint8_t* a, const uint8_t* b, int32_t stride, int64_t rows,
                    int64_t cols, float* score) {
    const int64_t n = rows * cols;
    if (rows <= 0 || cols <= 0) return false;
    PairMoments m{0, 0, 0, 0, 0};
    momentKernels().rows(a, b, stride, rows, cols, &m);
    // n^2 times the variances and the covariance, exact in 128 bits: a flat
    // side has exactly zero variance.
    typedef __int128 Wide;
    // The signed wide type matters twice: squared sums of a large image can pass 64 bits, and the
    // covariance can be negative although the moments are unsigned.
    const Wide wn = n;
    const Wide vA = wn * static_cast<Wide>(m.sumAA) - static_cast<Wide>(m.sumA) * static_cast<Wide>(m.sumA);
    const Wide vB = wn * static_cast<Wide>(m.sumBB) - static_cast<Wide>(m.sumB) * static_cast<Wide>(m.sumB);
    const Wide cov = wn * static_cast<Wide>(m.sumAB) - static_cast<Wide>(m.sumA) * static_cast<Wide>(m.sumB);
    const double n2 = static_cast<double>(n) * static_cast<double>(n);
    if (static_cast<double>(vA) / n2 < 1e-15) return false;
    if (static_cast<double>(vB) / n2 < 1e-15) return false;
    *score = static_cast<float>(static_cast<double>(cov) /
                                std::sqrt(static_cast<double>(vB) * static_cast<double>(vA)));
    return true;
}

}  // namespace bexo

namespace {

struct SearchWindow {
    bool bothWays;       // column shifts above 0 too
    int32_t areaShift;   // overlaps below (widthB x heightB) >> areaShift are not scored
};

void searchShifts(float H[9], int32_t radius, int32_t columnRadius, const float levelToNorm[9],
                  const float normToLevel[9], const uint8_t* imageA, int32_t stride,
                  int32_t widthA, int32_t heightA, const uint8_t* imageB, int32_t widthB,
                  int32_t heightB, SearchWindow window) {
    float ml[9], level[9];
    // With row vectors the leftmost factor acts first: level pixels of B go to normalised
    // coordinates, through H, then to level pixels of A.
    mat3Mul(levelToNorm, H, ml);
    mat3Mul(ml, normToLevel, level);

    const int32_t ry = std::min(heightA / 2, radius);
    const int32_t rx = std::min(widthA / 2, columnRadius);
    // For a 64 x 48 image B, a shift of 2 asks for 768 of its 3072 pixels and a shift of 3 for
    // 384. Small overlaps are left out because a few pixels can correlate well by chance.
    const int64_t minArea = (static_cast<int64_t>(widthB) * heightB) >> window.areaShift;
    const int32_t dxLast = window.bothWays ? rx : 0;
    // Starting at 0 with a strict comparison means only positive correlation can win. If nothing
    // does, the starting translation stays. Among equal scores the first one visited wins, that is
    // the lowest dy, then the lowest dx.
    float best = 0.0f;
    float bestTy = level[6], bestTx = level[7];
    for (int32_t dy = -ry; dy <= ry; ++dy) {
        const float ty = static_cast<float>(dy) + level[6];
        const Span rows = overlap(ty, heightA, heightB);
        if (rows.count == 0) continue;
        for (int32_t dx = -rx; dx <= dxLast; ++dx) {
            const float tx = static_cast<float>(dx) + level[7];
            const Span cols = overlap(tx, widthA, widthB);
            // On a tiny level minArea can be 0 and let an empty column overlap through;
            // coarseShiftNcc() then rejects it.
            if (rows.count * cols.count < minArea) continue;
            float score;
            if (!bexo::coarseShiftNcc(imageA + rows.startA * stride + cols.startA,
                                      imageB + rows.startB * stride + cols.startB, stride, rows.count,
                                      cols.count, &score))
                continue;
            if (score > best) {
                best = score;
                bestTy = ty;
                bestTx = tx;
            }
        }
    }
    level[6] = bestTy;
    level[7] = bestTx;
    float nl[9];
    mat3Mul(normToLevel, level, nl);
    mat3Mul(nl, levelToNorm, H);
}

// Best score over the row shifts for one column translation tx; false when
// no row shift leaves a scorable overlap of minArea pixels.
bool bestOverRows(const float level[9], float tx, int32_t ry, int64_t minArea,
                  const uint8_t* imageA, int32_t stride, int32_t widthA, int32_t heightA,
                  const uint8_t* imageB, int32_t widthB, int32_t heightB, float* score,
                  float* bestTy) {
    bool any = false;
    const Span cols = overlap(tx, widthA, widthB);
    for (int32_t dy = -ry; dy <= ry; ++dy) {
        const float ty = static_cast<float>(dy) + level[6];
        const Span rows = overlap(ty, heightA, heightB);
        if (rows.count == 0 || rows.count * cols.count < minArea) continue;
        float s;
        if (!bexo::coarseShiftNcc(imageA + rows.startA * stride + cols.startA,
                                  imageB + rows.startB * stride + cols.startB, stride, rows.count,
                                  cols.count, &s))
            continue;
        // Unlike searchShifts(), the first scorable row shift is taken even if its score is
        // negative; the caller drops scores that are not positive.
        if (!any || s > *score) {
            *score = s;
            *bestTy = ty;
            any = true;
        }
    }
    return any;
}

}  // namespace

namespace bexo {

int32_t coarseShiftCandidates(const float H[9], int32_t radius, int32_t minColumns,
                              const float levelToNorm[9], const float normToLevel[9],
                              const uint8_t* imageA, int32_t stride, int32_t widthA,
                              int32_t heightA, const uint8_t* imageB, int32_t widthB,
                              int32_t heightB, float (*out)[9], int32_t maxOut) {
    if (maxOut <= 0 || widthA < 2 || heightA < 2 || widthB < 2 || heightB < 2) return 0;
    float ml[9], level[9];
    mat3Mul(levelToNorm, H, ml);
    mat3Mul(ml, normToLevel, level);
    // Every trial translation is built on these two elements, so a non-finite one leaves nothing
    // to search.
    if (!std::isfinite(level[6]) || !std::isfinite(level[7])) return 0;
    const int32_t ry = std::min(heightA / 2, radius);
    if (minColumns < 1) minColumns = 1;
    // The second frame lies on the panning side of the first: its content
    // moves towards lower columns. A few columns the other way keep a start
    // near identity.
    const int32_t dxFirst = -(std::min(widthA, widthB) - minColumns);
    // With both widths 64 and minColumns 16, dxFirst is -48 and count is 51. At a zero starting
    // translation the farthest shift still overlaps by exactly 16 columns.
    const int32_t dxLast = 2;
    if (dxFirst > dxLast) return 0;
    const int32_t count = dxLast - dxFirst + 1;
    // The limit is an area, so an overlap of fewer than half of B's rows can still pass if it has
    // more columns to make up for it.
    const int64_t minArea = static_cast<int64_t>(minColumns) * std::max(1, heightB / 2);
    const int32_t kMaxColumns = 1024;
    // Bounds the stack arrays below. A wider range is refused outright instead of being cut short.
    if (count > kMaxColumns) return 0;
    float scores[kMaxColumns], rowsAt[kMaxColumns];
    bool scored[kMaxColumns];
    for (int32_t i = 0; i < count; ++i) {
        const float tx = static_cast<float>(dxFirst + i) + level[7];
        scored[i] = bestOverRows(level, tx, ry, minArea, imageA, stride, widthA, heightA, imageB,
                                 widthB, heightB, &scores[i], &rowsAt[i]);
    }
    // Local peaks along the axis, best first; two columns either side.
    int32_t found = 0;
    int32_t order[8];
    if (maxOut > 8) maxOut = 8;
    for (int32_t i = 0; i < count; ++i) {
        if (!scored[i] || !(scores[i] > 0.0f)) continue;
        bool peak = true;
        for (int32_t d = -2; d <= 2 && peak; ++d) {
            const int32_t j = i + d;
            if (d == 0 || j < 0 || j >= count || !scored[j]) continue;
            // On equal scores the lower column wins, so a plateau yields one start: for 0.2, 0.5,
            // 0.5, 0.3 only the first 0.5 is a peak.
            if (scores[j] > scores[i] || (scores[j] == scores[i] && j < i)) peak = false;
        }
        if (!peak) continue;
        // Insertion into a list kept in descending score. While there is room the new peak takes a
        // fresh slot; once full it must beat the last entry, which it replaces. With two slots
        // holding 0.8 and 0.5, a peak of 0.6 leaves 0.8 and 0.6.
        int32_t at = found < maxOut ? found++ : maxOut;
        if (at == maxOut) {
            if (!(scores[i] > scores[order[maxOut - 1]])) continue;
            at = maxOut - 1;
        }
        while (at > 0 && scores[i] > scores[order[at - 1]]) {
            order[at] = order[at - 1];
            --at;
        }
        order[at] = i;
    }
    for (int32_t c = 0; c < found; ++c) {
        float lv[9];
        std::memcpy(lv, level, sizeof lv);
        // rowsAt already includes the starting row translation, whereas the column is stored as an
        // index and needs dxFirst and level[7] added again.
        lv[6] = rowsAt[order[c]];
        lv[7] = static_cast<float>(dxFirst + order[c]) + level[7];
        float nl[9];
        mat3Mul(normToLevel, lv, nl);
        mat3Mul(nl, levelToNorm, out[c]);
    }
    return found;
}

void coarseShiftSearch(float H[9], int32_t radius, const float levelToNorm[9],
                       const float normToLevel[9], const uint8_t* imageA, int32_t stride,
                       int32_t, int32_t widthA, int32_t heightA, const uint8_t* imageB,
                       int32_t widthB, int32_t heightB) {
    // Columns move only from -radius to 0 here, and an overlap must cover a quarter of image B.
    searchShifts(H, radius, radius, levelToNorm, normToLevel, imageA, stride, widthA, heightA,
                 imageB, widthB, heightB, SearchWindow{false, 2});
}

void coarseShiftSearchAround(float H[9], int32_t radius, int32_t columnRadius,
                             const float levelToNorm[9],
                             const float normToLevel[9], const uint8_t* imageA,
                             int32_t stride, int32_t widthA, int32_t heightA,
                             const uint8_t* imageB, int32_t widthB, int32_t heightB) {
    searchShifts(H, radius, columnRadius, levelToNorm, normToLevel, imageA, stride, widthA,
                 heightA, imageB, widthB, heightB, SearchWindow{true, 3});
}

}  // namespace bexo
