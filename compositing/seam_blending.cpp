/*
 * Adds to the image pixels right of a seam a correction taken from the differences measured along
 * it. buildSeamPyramid turns those differences and the seam's positions into a pyramid of shorter
 * and shorter arrays; for a row, blendKnots picks columns at growing distances, sampleKnot
 * averages the nearby differences for them, and blendRange adds a linear ramp between the results.
 * The pyramid must be built before rows are blended and is then only read, so threads share it
 * through views with knot values of their own. Pixels are changed in place, so a row must be
 * blended once only.
 */
#include "compositing/seam_blending.h"

#include <cmath>
#include <cstring>

#include "compositing/fma_variants.h"
#include "compositing/row_chunks.h"
#include "common/saturate.h"
#include "common/task_pool.h"
#include "platform/memory.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace {

// Knot number -> pyramid level and window half-width (in samples of that level).
const int32_t kKnotLevel[11] = {0, 0, 0, 1, 2, 3, 4, 5, 6, 6, 6};
// The widths count samples of the knot's own level, so the reach in rows grows much faster than
// the numbers: knot 2 reaches 40 rows to each side, knot 3 reaches 50 samples of 2 rows, or 100
// rows, and knot 10 reaches 100 samples of 64 rows, or 6400.
const int32_t kKnotWindow[11] = {20, 30, 40, 50, 60, 70, 74, 78, 82, 86, 100};

// Knot numbers above 10 share the last entry, which keeps the index inside the tables. A negative
// k has no guard here; sampleKnot turns it away.
inline int32_t knotLevel(int32_t k) { return kKnotLevel[k < 10 ? k : 10]; }
inline int32_t knotWindow(int32_t k) { return kKnotWindow[k < 10 ? k : 10]; }

inline int16_t saturate16(int64_t v) {
    return static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}

// Level-0 sample of row r: differences too large to be a colour mismatch (an
// object cut by the seam) are dropped.
inline void levelZeroSample(int32_t r, const int32_t* optSeam, const int16_t* dY,
                            const int16_t* dV, const int16_t* dU, int32_t imagePos,
                            int16_t* const* diff, int16_t* const* pos) {
    const int32_t ay = dY[r] < 0 ? -dY[r] : dY[r];
    const int32_t av = dV[r] < 0 ? -dV[r] : dV[r];
    const int32_t au = dU[r] < 0 ? -dU[r] : dU[r];
    // A dropped sample becomes zero in the three channels but keeps its position, so it still adds
    // weight to the knot sums and draws the average towards no correction. For example dY = 31
    // drops a sample whatever its chroma, while dY = -30 with dV = 20 and dU = 0 is kept.
    const bool keep = ay <= 30 && (av > au ? av : au) <= 20;
    diff[0][r] = keep ? dY[r] : 0;
    diff[1][r] = keep ? dV[r] : 0;
    diff[2][r] = keep ? dU[r] : 0;
    // Subtracted in 64 bits and then clamped, so a seam far outside the image stops at the int16_t
    // limit instead of wrapping round to a column near the image.
    pos[0][r] = saturate16(static_cast<int64_t>(optSeam[r]) - imagePos);
    pos[1][r] = saturate16(r);
}

void levelZeroPortable(int32_t n, const int32_t* optSeam, const int16_t* dY, const int16_t* dV,
                       const int16_t* dU, int32_t imagePos, int16_t* const* diff,
                       int16_t* const* pos) {
    for (int32_t r = 0; r < n; ++r) levelZeroSample(r, optSeam, dY, dV, dU, imagePos, diff, pos);
}

// Adds trunc(v) to a byte, clamped; the vector forms saturate the same way.
inline void addCorrection(uint8_t* p, float v) {
    // The converted correction can be as large as an int32_t holds, so the sum needs 64 bits
    // before the clamp. Truncation goes towards zero: corrections of 0.9 and -0.9 both leave the
    // byte as it is.
    const int64_t t = static_cast<int64_t>(*p) + bexo::saturateCast<int32_t>(v);
    *p = static_cast<uint8_t>(t < 0 ? 0 : (t > 255 ? 255 : t));
}

// Returns the value one step past the last byte written, which blendRange needs for the image's
// last column. A count of zero returns v unchanged.
float rampLumaScalar(uint8_t* luma, int32_t count, float v, float s) {
    for (int32_t i = 0; i < count; ++i) {
        addCorrection(luma + i, v);
        v = v + s;
    }
    return v;
}

// count is in pairs, not bytes. The values behind vV and vU are left one step past the last pair,
// so the caller can go on from there.
void rampChromaScalar(uint8_t* pairs, int32_t count, float* vV, float sV, float* vU, float sU) {
    float v = *vV, u = *vU;
    for (int32_t i = 0; i < count; ++i) {
        addCorrection(pairs + 2 * i, v);
        addCorrection(pairs + 2 * i + 1, u);
        v = v + sV;
        u = u + sU;
    }
    *vV = v;
    *vU = u;
}

// The blend's lane kernels, one table for this processor and one of the
// portable forms; defined with the vector class.
using KnotSumsFn = void (*)(const int16_t*, const int16_t*, const int16_t*, const int16_t*,
                            const int16_t*, int32_t, int32_t, int32_t, int32_t, bool, float*);
// The tables are filled by position, so the order of the members must agree with the initialisers
// further down. The two sum kernels also differ in their contract: knotSums overwrites the four
// sums, while exactSums adds to what the caller put there.
struct BlendKernels {
    // The pyramid's level 0 over rows [0, n).
    void (*levelZero)(int32_t n, const int32_t* optSeam, const int16_t* dY, const int16_t* dV,
                      const int16_t* dU, int32_t imagePos, int16_t* const* diff,
                      int16_t* const* pos);
    KnotSumsFn knotSums;     // the vector class's
    KnotSumsFn exactSums;    // the portable class's
    float (*lumaSegment)(uint8_t*, int32_t, float, float);
    void (*chromaSegment)(uint8_t*, int32_t, float*, float, float*, float);
};
const BlendKernels& blendKernels();

// Rounds a row to the nearest sample of the level: row 1000 at level 3 gives (1000 + 4) >> 3 =
// 125. Rows past the end use the last sample, and an empty level gives -1, which knotSamples turns
// into an empty range.
inline int32_t centreSample(int32_t row, int32_t level, int32_t len) {
    int32_t c = (row + ((1 << level) / 2)) >> level;
    return c < len - 1 ? c : len - 1;
}

// Adds samples [j, j1) with exact weights to the sums {weight, w dY, w dV, w dU}:
// the portable class's knot sums and the vector class's leftover samples.
template <class Fma>
struct ExactSamples {
    static KAMO_ALWAYS_INLINE void run(const int16_t* dY, const int16_t* dV, const int16_t* dU,
                                       const int16_t* cols, const int16_t* rows, int32_t j,
                                       int32_t j1, int32_t row, int32_t x, bool withChroma,
                                       float* out) {
        for (; j < j1; ++j) {
            const int32_t dr = rows[j] - row, dc = cols[j] - x;
            const int32_t d2 = dr * dr + dc * dc;
            // The weight is one over the distance: a sample 3 rows and 4 columns away has d2 = 25
            // and weighs 0.2. A sample on the point itself would divide by zero, so it weighs 1,
            // like a direct neighbour.
            const float w = d2 == 0 ? 1.0f : 1.0f / std::sqrt(static_cast<float>(d2));
            out[0] = out[0] + w;
            out[1] = Fma::fma(w, static_cast<float>(dY[j]), out[1]);
            if (withChroma) {
                out[2] = Fma::fma(w, static_cast<float>(dV[j]), out[2]);
                out[3] = Fma::fma(w, static_cast<float>(dU[j]), out[3]);
            }
        }
    }
};

}  // namespace

// Halves the five arrays in the same way, positions included, so a reduced sample carries the mean
// position of the samples it stands for. Inner samples are pair means with halves rounded up,
// while the two ends are copied so that the pyramid does not shrink away from the seam's ends. The
// input 1, 3, 4, 7, 9, 10 becomes 1, (4 + 7 + 1) >> 1 = 6, 10.
void kamoSeamPyramidReduce(const void* object, int16_t* outY, int16_t* outV, int16_t* outU,
                           int16_t* outCol, int16_t* outRow, int32_t outLen, const int16_t* inY,
                           const int16_t* inV, const int16_t* inU, const int16_t* inCol,
                           const int16_t* inRow, int32_t inLen) {
    (void)object;
    // A level of length zero has no storage to write to; knotSamples later finds its range empty.
    if (outLen < 1 || inLen < 1) return;
    int16_t* out[5] = {outY, outV, outU, outCol, outRow};
    const int16_t* in[5] = {inY, inV, inU, inCol, inRow};
    for (int a = 0; a < 5; ++a) {
        out[a][0] = in[a][0];
        for (int32_t j = 1; j <= outLen - 2; ++j)
            out[a][j] = static_cast<int16_t>((in[a][2 * j] + in[a][2 * j + 1] + 1) >> 1);
        // With outLen 1 this overwrites the copy of the first sample, so the last input sample is
        // the one that stays.
        out[a][outLen - 1] = in[a][inLen - 1];
    }
}

namespace bexo {

// Puts knots 1, 5, 21, 85, ... columns right of x, the gaps growing fourfold, and returns the
// number K of segments between knots[0] and knots[K]. With x = 100 and end = 103 the loop writes
// 101 and then 103, cut off at end; K is 1 and knots[1] becomes 102. knots[0] is left unwritten
// when end <= x, a case blendRange skips beforehand.
int32_t blendKnots(int32_t x, int32_t end, int32_t* knots) {
    const int64_t room = static_cast<int64_t>(end) - x;
    int32_t K = 1;
    if (room >= 1) {
        int64_t c = 0, step = 1;
        int32_t count = 0;
        while (c < room && count < kBlendMaxKnots - 1) {
            c += step;
            knots[count++] = static_cast<int32_t>(x + c < end ? x + c : end);
            step *= 4;
        }
        K = (count > 2 ? count : 2) - 1;
    }
    // The last knot is moved onto the last column, whether the loop ran past the end or stopped at
    // the knot limit. It can coincide with the knot before it: x = 100 and end = 102 give 101
    // twice, a segment of no length.
    knots[K] = end - 1;
    return K;
}

}  // namespace bexo

// The pointers are cleared first, so the destructor finds defined values whatever happens later.
// With n < 1 the object stays invalid and blend does nothing.
KAMOImageBlendingCR::KAMOImageBlendingCR(int32_t n) : numRows(n), valid_(false), ownsArrays_(true) {
    std::memset(levelDiff, 0, sizeof(levelDiff));
    std::memset(levelPos, 0, sizeof(levelPos));
    std::memset(knotValue, 0, sizeof(knotValue));
    std::memset(levelLen, 0, sizeof(levelLen));
    if (n < 1) return;
    // A row has at most bexo::kBlendMaxKnots knots, however few rows there are.
    const int32_t knots = n > bexo::kBlendMaxKnots ? n : bexo::kBlendMaxKnots;
    bool ok = true;
    // The allocation stands left of the && so that it still runs after an earlier one has failed;
    // valid_ tells at the end whether they all succeeded.
    for (int c = 0; c < 3; ++c) ok = (knotValue[c] = bexo::heapArray<float>(knots)) && ok;
    for (int32_t L = 0; L < bexo::kBlendLevels; ++L) {
        const size_t len = static_cast<size_t>(n >> L);
        for (int c = 0; c < 2; ++c) ok = (levelPos[L][c] = bexo::heapArray<int16_t>(len)) && ok;
        for (int c = 0; c < 3; ++c) ok = (levelDiff[L][c] = bexo::heapArray<int16_t>(len)) && ok;
    }
    valid_ = ok;
}

// A view of a pyramid that has been built: it shares the level arrays and has knot values of its
// own, the one thing blendRange writes besides the image. That lets several threads blend from one
// pyramid without locks. The view frees nothing, so built must outlive it and must not be rebuilt
// meanwhile.
KAMOImageBlendingCR::KAMOImageBlendingCR(const KAMOImageBlendingCR* built)
    : numRows(built->numRows), valid_(built->valid_), ownsArrays_(false) {
    std::memcpy(levelDiff, built->levelDiff, sizeof(levelDiff));
    std::memcpy(levelPos, built->levelPos, sizeof(levelPos));
    std::memcpy(levelLen, built->levelLen, sizeof(levelLen));
    // A row has at most bexo::kBlendMaxKnots knots.
    for (int c = 0; c < 3; ++c) knotValue[c] = viewKnots_[c];
}

KAMOImageBlendingCR::~KAMOImageBlendingCR() {
    if (!ownsArrays_) return;
    for (int c = 0; c < 3; ++c) bexo::heapFree(knotValue[c]);
    for (int32_t L = 0; L < bexo::kBlendLevels; ++L) {
        for (int c = 0; c < 2; ++c) bexo::heapFree(levelPos[L][c]);
        for (int c = 0; c < 3; ++c) bexo::heapFree(levelDiff[L][c]);
    }
}

void KAMOImageBlendingCR::buildSeamPyramid(const int32_t* optSeam, const int16_t* dY,
                                           const int16_t* dV, const int16_t* dU,
                                           int32_t imagePos) {
    levelZeroPortable(numRows, optSeam, dY, dV, dU, imagePos, levelDiff[0], levelPos[0]);
    reducePyramid();
}

// Level 0 must be filled before this, and the loop must go upwards, because a level is made from
// the one before it. Lengths drop the odd sample: 100 rows give 50, 25, 12 and so on, down to zero
// for a short seam.
void KAMOImageBlendingCR::reducePyramid() {
    levelLen[0] = numRows;
    for (int32_t L = 1; L < bexo::kBlendLevels; ++L) {
        levelLen[L] = numRows >> L;
        kamoSeamPyramidReduce(this, levelDiff[L][0], levelDiff[L][1], levelDiff[L][2],
                              levelPos[L][0], levelPos[L][1], levelLen[L], levelDiff[L - 1][0],
                              levelDiff[L - 1][1], levelDiff[L - 1][2], levelPos[L - 1][0],
                              levelPos[L - 1][1], levelLen[L - 1]);
    }
}

// Clears knot k and finds the samples [*j0, *j1) it averages, the window around the row clipped to
// the level. The clearing comes first so that a knot without samples means no correction, not the
// value left by the row before. Row 1000 and knot 5 (level 3, half-width 70) give centre 125 and
// samples [55, 196) on a level of 270.
bool KAMOImageBlendingCR::knotSamples(int32_t k, int32_t window, int32_t len, int32_t row,
                                      int32_t* j0, int32_t* j1) {
    knotValue[0][k] = knotValue[1][k] = knotValue[2][k] = 0.0f;
    const int32_t c = centreSample(row, knotLevel(k), len);
    *j0 = c - window > 0 ? c - window : 0;
    *j1 = c + window + 1 < len ? c + window + 1 : len;
    return *j1 > *j0;  // an empty level corrects nothing
}

// Turns the weighted sums into means. Without a positive total weight, NaN included, the knot
// keeps the zero that knotSamples gave it; on odd rows the chroma knots stay zero as well.
void KAMOImageBlendingCR::storeKnot(int32_t k, bool withChroma, const float* sums) {
    if (!(sums[0] > 0.0f)) return;
    const float inv = 1.0f / sums[0];
    knotValue[0][k] = sums[1] * inv;
    if (withChroma) {
        knotValue[1][k] = sums[2] * inv;
        knotValue[2][k] = sums[3] * inv;
    }
}

void KAMOImageBlendingCR::sampleSeamCorrection(int32_t k, int32_t window, int32_t len,
                                               const int16_t* dY, const int16_t* dV,
                                               const int16_t* dU, const int16_t* cols,
                                               const int16_t* rows, int32_t row, int32_t x) {
    int32_t j0, j1;
    if (!knotSamples(k, window, len, row, &j0, &j1)) return;
    const bool even = (row & 1) == 0;
    // The exact kernel adds to these sums, so they must start at zero.
    float sums[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    blendKernels().exactSums(dY, dV, dU, cols, rows, j0, j1, row, x, even, sums);
    storeKnot(k, even, sums);
}

void KAMOImageBlendingCR::sampleKnot(int32_t k, int32_t row, int32_t x) {
    if (k < 0 || k >= bexo::kBlendMaxKnots) return;
    const int32_t L = knotLevel(k);
    sampleSeamCorrection(k, knotWindow(k), levelLen[L], levelDiff[L][0], levelDiff[L][1],
                         levelDiff[L][2], levelPos[L][0], levelPos[L][1], row, x);
}

// Blends rows [rowStart, rowEnd), clipped to the image, from a pyramid that is already built. Knot
// values are overwritten for each row, so two threads must not run this on the same object.
// imagePos is the image's first column in the seam's coordinates, and stride is both its width and
// its row pitch.
void KAMOImageBlendingCR::blendRange(const int32_t* optSeam, int32_t imagePos, uint8_t* image,
                                     int32_t stride, int32_t rowStart, int32_t rowEnd,
                                     bool vectorSegments) {
    if (rowStart < 0) rowStart = 0;
    if (rowEnd > numRows) rowEnd = numRows;
    const int64_t end = static_cast<int64_t>(imagePos) + stride;
    const int64_t last = end - 1;
    // The chroma plane follows the numRows luma rows directly, so numRows must be the image's real
    // height even when only some rows are blended.
    uint8_t* chroma = image + static_cast<int64_t>(numRows) * stride;
    int32_t knots[bexo::kBlendMaxKnots];
    const BlendKernels& kernels = blendKernels();
    for (int32_t r = rowStart; r < rowEnd; ++r) {
        const int64_t x = optSeam[r];
        // Nothing lies right of a seam on or past the last column, and a seam
        // left of the image has no pixel of it to start from.
        if (x >= last || x < static_cast<int64_t>(imagePos) - 1) continue;
        const int32_t K = bexo::blendKnots(static_cast<int32_t>(x), static_cast<int32_t>(end), knots);
        // Knots are in the seam's coordinates, but the pyramid's columns had imagePos subtracted,
        // so it comes off here too.
        for (int32_t i = 0; i < K; ++i) sampleKnot(i, r, knots[i] - imagePos);
        sampleKnot(K, r, static_cast<int32_t>(last - imagePos));

        uint8_t* luma = image + static_cast<int64_t>(r) * stride;
        const float* kY = knotValue[0];
        float v = kY[0];
        for (int32_t i = 0; i < K; ++i) {
            const int32_t a = knots[i], b = knots[i + 1];
            // Starting again from the knot's own value keeps the rounding errors of the repeated
            // additions from running on into the next segment.
            v = kY[i];
            if (b <= a) continue;
            const float slope = (kY[i + 1] - v) / static_cast<float>(b - a);
            uint8_t* p = luma + (a - imagePos);
            v = vectorSegments ? kernels.lumaSegment(p, b - a, v, slope)
                               : rampLumaScalar(p, b - a, v, slope);
        }
        // Segments leave out their right end, so the last column has not been touched yet. v is
        // then the ramp's value one step past the last segment, or the last knot's left neighbour
        // if that segment had no length.
        addCorrection(luma + (last - imagePos), v);

        // Chroma has half the rows, and the knots hold chroma values on even rows only. This test
        // and the one in sampleSeamCorrection must stay the same.
        if (r & 1) continue;
        uint8_t* crow = chroma + static_cast<int64_t>(r / 2) * stride;
        const float* kV = knotValue[1];
        const float* kU = knotValue[2];
        float vV = kV[0], vU = kU[0];
        for (int32_t i = 0; i < K; ++i) {
            vV = kV[i];
            vU = kU[i];
            // Rounds both ends down to the start of a V,U pair: image columns 1, 5 and 21 become
            // 0, 4 and 20, giving segments of 2 and 8 pairs. Without it an odd knot would swap V
            // and U. Knots that fall into the same pair leave nothing to do.
            const int32_t a = (knots[i] - imagePos) & ~1;
            const int32_t b = (knots[i + 1] - imagePos) & ~1;
            if (b <= a) continue;
            const int32_t m = (b - a) / 2;
            const float q = 1.0f / static_cast<float>(m);
            const float sV = (kV[i + 1] - vV) * q;
            const float sU = (kU[i + 1] - vU) * q;
            if (vectorSegments)
                kernels.chromaSegment(crow + a, m, &vV, sV, &vU, sU);
            else
                rampChromaScalar(crow + a, m, &vV, sV, &vU, sU);
        }
        const int64_t lastPair = (last - imagePos) & ~int64_t(1);
        // With an odd stride the last pair would reach one byte past the row: stride 5 gives
        // lastPair 4, whose second byte is column 5, so the pair is left alone.
        if (lastPair + 1 < stride) {
            addCorrection(crow + lastPair, vV);
            addCorrection(crow + lastPair + 1, vU);
        }
    }
}

void KAMOImageBlendingCR::blend(const int32_t* optSeam, const int16_t* dY, const int16_t* dV,
                                const int16_t* dU, int32_t imagePos, uint8_t* image,
                                int32_t stride) {
    if (!valid_) return;
    buildSeamPyramid(optSeam, dY, dV, dU, imagePos);
    blendRange(optSeam, imagePos, image, stride, 0, numRows, false);
}

// ---- vector class ----------------------------------------------------------

namespace {

#if defined(__x86_64__)
inline __m128i load16(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Groups of eight samples in AVX2, lane for lane the portable form's steps
// with the fused instruction; returns where the portable groups go on (at a
// group whose squared distance needs the estimate's general emulation).
KAMO_AVX2_TARGET int32_t knotLanesAvx2(const int16_t* dY, const int16_t* dV, const int16_t* dU,
                                       const int16_t* cols, const int16_t* rows, int32_t j,
                                       int32_t j1, int32_t row, int32_t x, bool withChroma,
                                       float* accW, float* accY, float* accV, float* accU) {
    __m256 w8 = _mm256_loadu_ps(accW), y8 = _mm256_loadu_ps(accY);
    __m256 v8 = _mm256_loadu_ps(accV), u8 = _mm256_loadu_ps(accU);
    // A break leaves its whole group untouched, and the accumulators stored below hold exactly the
    // samples before the returned j, so the portable loop can go on from there without a gap or a
    // repeat.
    for (; j + 8 <= j1; j += 8) {
        const __m256i dr = _mm256_sub_epi32(_mm256_cvtepi16_epi32(load16(rows + j)), _mm256_set1_epi32(row));
        const __m256i dc = _mm256_sub_epi32(_mm256_cvtepi16_epi32(load16(cols + j)), _mm256_set1_epi32(x));
        const __m256i d2 = _mm256_add_epi32(_mm256_mullo_epi32(dr, dr), _mm256_mullo_epi32(dc, dc));
        // Negative only when the squares wrap: leave that to the emulation.
        if (_mm256_movemask_ps(_mm256_castsi256_ps(d2))) break;
        // A positive integer converts to a normal float: the table case of
        // bexo::rsqrtEstimate.
        const __m256i b = _mm256_castps_si256(_mm256_cvtepi32_ps(d2));
        // The exponent of the estimate. For d2 = 4 the float's exponent field is 129 and (380 -
        // 129) >> 1 = 125, which puts the result in [0.25, 0.5), just under the exact 0.5.
        const __m256i e = _mm256_slli_epi32(_mm256_srli_epi32(_mm256_sub_epi32(_mm256_set1_epi32(380), _mm256_srli_epi32(b, 23)), 1), 23);
        const __m256i frac = _mm256_i32gather_epi32(reinterpret_cast<const int*>(bexo::estimateBits.rsqrt),
                                                    _mm256_and_si256(_mm256_srli_epi32(b, 15), _mm256_set1_epi32(0x1ff)), 4);
        const __m256 est = _mm256_castsi256_ps(_mm256_or_si256(e, frac));
        // A lane with d2 = 0 has looked up a valid but meaningless table entry; the blend replaces
        // its result with the weight 1.
        const __m256 w = _mm256_blendv_ps(est, _mm256_set1_ps(1.0f),
                                          _mm256_castsi256_ps(_mm256_cmpeq_epi32(d2, _mm256_setzero_si256())));
        w8 = _mm256_add_ps(w8, w);
        y8 = _mm256_fmadd_ps(w, _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(load16(dY + j))), y8);
        if (withChroma) {
            v8 = _mm256_fmadd_ps(w, _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(load16(dV + j))), v8);
            u8 = _mm256_fmadd_ps(w, _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(load16(dU + j))), u8);
        }
    }
    _mm256_storeu_ps(accW, w8);
    _mm256_storeu_ps(accY, y8);
    _mm256_storeu_ps(accV, v8);
    _mm256_storeu_ps(accU, u8);
    return j;
}

#endif

// The knot sums from sample j on, the lanes' accumulators holding the
// samples before, for either fused multiply-add (Fma::fma).
template <class Fma>
KAMO_ALWAYS_INLINE void knotSumsFrom(const int16_t* dY, const int16_t* dV, const int16_t* dU,
                                     const int16_t* cols, const int16_t* rows, int32_t j,
                                     int32_t j1, int32_t row, int32_t x, bool withChroma,
                                     float* accW, float* accY, float* accV, float* accU,
                                     float* out) {
    // Eight separate accumulators a sum, as in the vector forms: adding the samples in plain order
    // would round differently. Weights here are the 8-bit estimates, unlike those of ExactSamples.
    for (; j + 8 <= j1; j += 8) {
        for (int l = 0; l < 8; ++l) {
            const int32_t dr = rows[j + l] - row, dc = cols[j + l] - x;
            const int32_t d2 = dr * dr + dc * dc;
            const float w = d2 == 0 ? 1.0f : bexo::rsqrtEstimate(static_cast<float>(d2));
            accW[l] = accW[l] + w;
            accY[l] = Fma::fma(w, static_cast<float>(dY[j + l]), accY[l]);
            if (withChroma) {
                accV[l] = Fma::fma(w, static_cast<float>(dV[j + l]), accV[l]);
                accU[l] = Fma::fma(w, static_cast<float>(dU[j + l]), accU[l]);
            }
        }
    }
    // Float addition depends on its order, so the lanes are folded just as foldLanes does it: lane
    // l with l + 4 first, then neighbouring pairs. The fold overwrites out.
    float* acc[4] = {accW, accY, accV, accU};
    for (int a = 0; a < 4; ++a) {
        float t[4];
        for (int l = 0; l < 4; ++l) t[l] = acc[a][l] + acc[a][l + 4];
        out[a] = (t[0] + t[1]) + (t[2] + t[3]);
    }
    // The last samples, seven at most, are added after the fold and with exact weights.
    ExactSamples<Fma>::run(dY, dV, dU, cols, rows, j, j1, row, x, withChroma, out);
}

template <class Fma>
struct KnotSums {
    static KAMO_ALWAYS_INLINE void run(const int16_t* dY, const int16_t* dV, const int16_t* dU,
                                       const int16_t* cols, const int16_t* rows, int32_t j0,
                                       int32_t j1, int32_t row, int32_t x, bool withChroma,
                                       float* out) {
        float accW[8] = {0}, accY[8] = {0}, accV[8] = {0}, accU[8] = {0};
        knotSumsFrom<Fma>(dY, dV, dU, cols, rows, j0, j1, row, x, withChroma, accW, accY, accV,
                          accU, out);
    }
};

#if defined(__x86_64__)
// AVX2 groups of eight while they last, then the fused variant's steps.
KAMO_FMA_TARGET void knotSumsAvx2(const int16_t* dY, const int16_t* dV, const int16_t* dU,
                                  const int16_t* cols, const int16_t* rows, int32_t j0,
                                  int32_t j1, int32_t row, int32_t x, bool withChroma,
                                  float* out) {
    float accW[8] = {0}, accY[8] = {0}, accV[8] = {0}, accU[8] = {0};
    // Needs AVX2 as well as the fused instruction, so blendKernelsForProcessor picks this function
    // under cpu.avx2Fma alone.
    const int32_t j = knotLanesAvx2(dY, dV, dU, cols, rows, j0, j1, row, x, withChroma, accW,
                                    accY, accV, accU);
    knotSumsFrom<bexo::FusedFma>(dY, dV, dU, cols, rows, j, j1, row, x, withChroma, accW, accY,
                                 accV, accU, out);
}
#endif

}  // namespace

namespace bexo {

void knotSumsPortable(const int16_t* dY, const int16_t* dV, const int16_t* dU,
                      const int16_t* cols, const int16_t* rows, int32_t j0, int32_t j1,
                      int32_t row, int32_t x, bool withChroma, float* out) {
    runWithFma<KnotSums>(dY, dV, dU, cols, rows, j0, j1, row, x, withChroma, out);
}

// Four lanes start at v, v + s, v + 2s and v + 3s and move on by 4s twice for every eight bytes.
// This does not round like repeated addition of s, so the steps and their order must match
// blendLumaSegmentNeon for equal pixels on both. Fewer than eight bytes go to the scalar ramp.
float blendLumaSegmentPortable(uint8_t* luma, int32_t count, float v, float s) {
    int32_t done = 0;
    if (count >= 8) {
        float lane[4];
        lane[0] = v;
        for (int l = 1; l < 4; ++l) lane[l] = lane[l - 1] + s;
        const float s4 = 4.0f * s;
        for (; done + 8 <= count; done += 8) {
            float hi[4];
            for (int l = 0; l < 4; ++l) hi[l] = lane[l] + s4;
            for (int l = 0; l < 4; ++l) addCorrection(luma + done + l, lane[l]);
            for (int l = 0; l < 4; ++l) addCorrection(luma + done + 4 + l, hi[l]);
            for (int l = 0; l < 4; ++l) lane[l] = hi[l] + s4;
        }
        // The ramp's value for the remaining bytes is computed from the start with one rounding
        // instead of being taken from a lane. A count of 21 has done = 16, and the scalar ramp
        // writes the last 5 bytes from v + 16s.
        v = std::fma(static_cast<float>(done), s, v);
    }
    return rampLumaScalar(luma + done, count - done, v, s);
}

// The luma scheme with two ramps, in groups of four pairs, or eight bytes. The values go back
// through vV and vU before the scalar ramp, which reads and advances them there.
void blendChromaSegmentPortable(uint8_t* pairs, int32_t count, float* vV, float sV, float* vU,
                                float sU) {
    int32_t done = 0;
    float v = *vV, u = *vU;
    if (count >= 4) {
        float lv[4], lu[4];
        lv[0] = v;
        lu[0] = u;
        for (int l = 1; l < 4; ++l) {
            lv[l] = lv[l - 1] + sV;
            lu[l] = lu[l - 1] + sU;
        }
        const float sV4 = 4.0f * sV, sU4 = 4.0f * sU;
        for (; done + 4 <= count; done += 4) {
            for (int l = 0; l < 4; ++l) {
                addCorrection(pairs + 2 * (done + l), lv[l]);
                addCorrection(pairs + 2 * (done + l) + 1, lu[l]);
            }
            for (int l = 0; l < 4; ++l) {
                lv[l] = lv[l] + sV4;
                lu[l] = lu[l] + sU4;
            }
        }
        v = std::fma(static_cast<float>(done), sV, v);
        u = std::fma(static_cast<float>(done), sU, u);
    }
    *vV = v;
    *vU = u;
    rampChromaScalar(pairs + 2 * done, count - done, vV, sV, vU, sU);
}

}  // namespace bexo

#if defined(__aarch64__)
namespace {

// The processor's own estimate, which rsqrtEstimate reproduces in the portable form. It is
// infinite for d2 = 0, so the select puts the weight 1 there.
inline float32x4_t laneWeights(int16x4_t r16, int16x4_t c16, int32x4_t row, int32x4_t x) {
    const int32x4_t dr = vsubq_s32(vmovl_s16(r16), row);
    const int32x4_t dc = vsubq_s32(vmovl_s16(c16), x);
    const int32x4_t d2 = vmlaq_s32(vmulq_s32(dr, dr), dc, dc);
    const float32x4_t e = vrsqrteq_f32(vcvtq_f32_s32(d2));
    return vbslq_f32(vceqq_s32(d2, vdupq_n_s32(0)), vdupq_n_f32(1.0f), e);
}

inline float32x4_t toFloat(int16x4_t v) { return vcvtq_f32_s32(vmovl_s16(v)); }

inline float foldLanes(float32x4_t lo, float32x4_t hi) {
    const float32x4_t t = vaddq_f32(lo, hi);
    return (vgetq_lane_f32(t, 0) + vgetq_lane_f32(t, 1)) +
           (vgetq_lane_f32(t, 2) + vgetq_lane_f32(t, 3));
}

// Adds the truncated lanes to 8 bytes, saturating to [0, 255].
inline uint8x8_t addLanes(uint8x8_t bytes, float32x4_t lo, float32x4_t hi) {
    // The sums saturate at 32 bits, then at 16, then at a byte. A value cut off at a wider limit
    // already lies outside [0, 255], so the result equals the single clamp in addCorrection.
    const int16x8_t b = vreinterpretq_s16_u16(vmovl_u8(bytes));
    const int32x4_t s0 = vqaddq_s32(vmovl_s16(vget_low_s16(b)), vcvtq_s32_f32(lo));
    const int32x4_t s1 = vqaddq_s32(vmovl_s16(vget_high_s16(b)), vcvtq_s32_f32(hi));
    return vqmovun_s16(vcombine_s16(vqmovn_s32(s0), vqmovn_s32(s1)));
}

}  // namespace

namespace bexo {

void knotSumsNeon(const int16_t* dY, const int16_t* dV, const int16_t* dU,
                  const int16_t* cols, const int16_t* rows, int32_t j0, int32_t j1,
                  int32_t row, int32_t x, bool withChroma, float* out) {
    const int32x4_t vrow = vdupq_n_s32(row), vx = vdupq_n_s32(x);
    float32x4_t w0 = vdupq_n_f32(0.0f), w1 = w0, y0 = w0, y1 = w0, v0 = w0, v1 = w0, u0 = w0,
                u1 = w0;
    int32_t j = j0;
    for (; j + 8 <= j1; j += 8) {
        const int16x8_t r16 = vld1q_s16(rows + j), c16 = vld1q_s16(cols + j);
        const float32x4_t wa = laneWeights(vget_low_s16(r16), vget_low_s16(c16), vrow, vx);
        const float32x4_t wb = laneWeights(vget_high_s16(r16), vget_high_s16(c16), vrow, vx);
        w0 = vaddq_f32(w0, wa);
        w1 = vaddq_f32(w1, wb);
        const int16x8_t ly = vld1q_s16(dY + j);
        y0 = vfmaq_f32(y0, wa, toFloat(vget_low_s16(ly)));
        y1 = vfmaq_f32(y1, wb, toFloat(vget_high_s16(ly)));
        if (withChroma) {
            const int16x8_t lv = vld1q_s16(dV + j), lu = vld1q_s16(dU + j);
            v0 = vfmaq_f32(v0, wa, toFloat(vget_low_s16(lv)));
            v1 = vfmaq_f32(v1, wb, toFloat(vget_high_s16(lv)));
            u0 = vfmaq_f32(u0, wa, toFloat(vget_low_s16(lu)));
            u1 = vfmaq_f32(u1, wb, toFloat(vget_high_s16(lu)));
        }
    }
    out[0] = foldLanes(w0, w1);
    out[1] = foldLanes(y0, y1);
    out[2] = foldLanes(v0, v1);
    out[3] = foldLanes(u0, u1);
    // Adds the leftovers to the folded sums, so it must come after them. PortableFma rounds once,
    // as the fused instruction does.
    ExactSamples<PortableFma>::run(dY, dV, dU, cols, rows, j, j1, row, x, withChroma, out);
}

// The NEON twin of blendLumaSegmentPortable. A change to the lane start, the step or the final fma
// in one has to be made in the other too.
float blendLumaSegmentNeon(uint8_t* luma, int32_t count, float v, float s) {
    int32_t done = 0;
    if (count >= 8) {
        float start[4];
        start[0] = v;
        for (int l = 1; l < 4; ++l) start[l] = start[l - 1] + s;
        float32x4_t lane = vld1q_f32(start);
        const float32x4_t s4 = vdupq_n_f32(4.0f * s);
        for (; done + 8 <= count; done += 8) {
            const float32x4_t hi = vaddq_f32(lane, s4);
            vst1_u8(luma + done, addLanes(vld1_u8(luma + done), lane, hi));
            lane = vaddq_f32(hi, s4);
        }
        v = std::fma(static_cast<float>(done), s, v);
    }
    return rampLumaScalar(luma + done, count - done, v, s);
}

void blendChromaSegmentNeon(uint8_t* pairs, int32_t count, float* vV, float sV, float* vU,
                            float sU) {
    int32_t done = 0;
    float v = *vV, u = *vU;
    if (count >= 4) {
        float sv[4], su[4];
        sv[0] = v;
        su[0] = u;
        for (int l = 1; l < 4; ++l) {
            sv[l] = sv[l - 1] + sV;
            su[l] = su[l - 1] + sU;
        }
        float32x4_t lv = vld1q_f32(sv), lu = vld1q_f32(su);
        const float32x4_t sV4 = vdupq_n_f32(4.0f * sV), sU4 = vdupq_n_f32(4.0f * sU);
        for (; done + 4 <= count; done += 4) {
            // V,U interleaved as the bytes are: V0 U0 V1 U1 | V2 U2 V3 U3.
            const float32x4_t lo = vzip1q_f32(lv, lu), hi = vzip2q_f32(lv, lu);
            uint8_t* p = pairs + 2 * done;
            vst1_u8(p, addLanes(vld1_u8(p), lo, hi));
            lv = vaddq_f32(lv, sV4);
            lu = vaddq_f32(lu, sU4);
        }
        v = std::fma(static_cast<float>(done), sV, v);
        u = std::fma(static_cast<float>(done), sU, u);
    }
    *vV = v;
    *vU = u;
    rampChromaScalar(pairs + 2 * done, count - done, vV, sV, vU, sU);
}

}  // namespace bexo

#endif

#if defined(__aarch64__)
namespace {

void levelZeroNeon(int32_t n, const int32_t* optSeam, const int16_t* dY, const int16_t* dV,
                   const int16_t* dU, int32_t imagePos, int16_t* const* diff, int16_t* const* pos) {
    int32_t r = 0;
    const int16x8_t lumaLimit = vdupq_n_s16(30), chromaLimit = vdupq_n_s16(20);
    const int32x4_t at = vdupq_n_s32(imagePos);
    const int32_t ramp[4] = {0, 1, 2, 3};
    for (; r + 8 <= n; r += 8) {
        const int16x8_t y = vld1q_s16(dY + r), v = vld1q_s16(dV + r), u = vld1q_s16(dU + r);
        // The absolute value must saturate: a plain one leaves -32768 negative, which would pass
        // the test against 30, while here it becomes 32767 and the sample is dropped as in
        // levelZeroSample.
        const uint16x8_t keep = vandq_u16(
            vcleq_s16(vqabsq_s16(y), lumaLimit),
            vcleq_s16(vmaxq_s16(vqabsq_s16(v), vqabsq_s16(u)), chromaLimit));
        vst1q_s16(diff[0] + r, vreinterpretq_s16_u16(vandq_u16(keep, vreinterpretq_u16_s16(y))));
        vst1q_s16(diff[1] + r, vreinterpretq_s16_u16(vandq_u16(keep, vreinterpretq_u16_s16(v))));
        vst1q_s16(diff[2] + r, vreinterpretq_s16_u16(vandq_u16(keep, vreinterpretq_u16_s16(u))));
        // A difference that saturates at 32 bits is far beyond 16 bits as well, so narrowing it
        // gives the same column as the 64-bit subtraction of the scalar form.
        const int32x4_t c0 = vqsubq_s32(vld1q_s32(optSeam + r), at);
        const int32x4_t c1 = vqsubq_s32(vld1q_s32(optSeam + r + 4), at);
        vst1q_s16(pos[0] + r, vcombine_s16(vqmovn_s32(c0), vqmovn_s32(c1)));
        const int32x4_t r0 = vaddq_s32(vdupq_n_s32(r), vld1q_s32(ramp));
        vst1q_s16(pos[1] + r, vcombine_s16(vqmovn_s32(r0), vqmovn_s32(vaddq_s32(r0, vdupq_n_s32(4)))));
    }
    for (; r < n; ++r) levelZeroSample(r, optSeam, dY, dV, dU, imagePos, diff, pos);
}

}  // namespace
#endif

namespace {

const BlendKernels kPortableBlendKernels = {
    levelZeroPortable, &bexo::runPortableFma<KnotSums>, &bexo::runPortableFma<ExactSamples>,
    bexo::blendLumaSegmentPortable, bexo::blendChromaSegmentPortable};

// Level 0 is integer work: on x86-64 the portable rule is the form that runs.
BlendKernels blendKernelsForProcessor() {
#if defined(__aarch64__)
    return {levelZeroNeon, bexo::knotSumsNeon, &bexo::runPortableFma<ExactSamples>,
            bexo::blendLumaSegmentNeon, bexo::blendChromaSegmentNeon};
#elif defined(__x86_64__)
    const bexo::ProcessorFeatures& cpu = bexo::processorFeatures();
    const KnotSumsFn exact = bexo::fmaVariant<ExactSamples, KnotSumsFn>(cpu.fma);
    // Without AVX2 the same sums run one lane at a time, with the fused multiply-add if the
    // processor has it and the emulated one if not.
    const KnotSumsFn sums =
        cpu.avx2Fma ? knotSumsAvx2 : bexo::fmaVariant<KnotSums, KnotSumsFn>(cpu.fma);
    return {levelZeroPortable, sums, exact, bexo::blendLumaSegmentPortable,
            bexo::blendChromaSegmentPortable};
#else
    return kPortableBlendKernels;
#endif
}

const BlendKernels& blendKernels() {
    return bexo::pickKernels<BlendKernels, blendKernelsForProcessor>(kPortableBlendKernels);
}

}  // namespace

namespace bexo {

void knotSums(const int16_t* dY, const int16_t* dV, const int16_t* dU, const int16_t* cols,
              const int16_t* rows, int32_t j0, int32_t j1, int32_t row, int32_t x,
              bool withChroma, float* out) {
    blendKernels().knotSums(dY, dV, dU, cols, rows, j0, j1, row, x, withChroma, out);
}

}  // namespace bexo

void KAMOImageBlendingV::buildSeamPyramid(const int32_t* optSeam, const int16_t* dY,
                                          const int16_t* dV, const int16_t* dU,
                                          int32_t imagePos) {
    // Only level 0 has a vector form; the reduction is shared with the base class.
    blendKernels().levelZero(numRows, optSeam, dY, dV, dU, imagePos, levelDiff[0], levelPos[0]);
    reducePyramid();
}

void KAMOImageBlendingV::sampleSeamCorrection(int32_t k, int32_t window, int32_t len,
                                              const int16_t* dY, const int16_t* dV,
                                              const int16_t* dU, const int16_t* cols,
                                              const int16_t* rows, int32_t row, int32_t x) {
    int32_t j0, j1;
    if (!knotSamples(k, window, len, row, &j0, &j1)) return;
    const bool even = (row & 1) == 0;
    // May stay unset, because knotSums writes the four sums before anything is added to them.
    float sums[4];
    blendKernels().knotSums(dY, dV, dU, cols, rows, j0, j1, row, x, even, sums);
    storeKnot(k, even, sums);
}

// Builds the pyramid over all rows even for a narrow band, because a knot's window can reach
// thousands of rows beyond the band. optSeam and the differences must therefore cover the whole
// image.
void KAMOImageBlendingV::blendRows(const int32_t* optSeam, const int16_t* dY, const int16_t* dV,
                                   const int16_t* dU, int32_t imagePos, uint8_t* image,
                                   int32_t stride, int32_t rowStart, int32_t rowEnd) {
    if (!valid_) return;
    buildSeamPyramid(optSeam, dY, dV, dU, imagePos);
    if (rowStart >= rowEnd) return;
    blendRange(optSeam, imagePos, image, stride, rowStart, rowEnd, true);
}

// Takes the pyramid as it is: it must have been built with the same optSeam and imagePos, by this
// object or by the one it views.
void KAMOImageBlendingV::blendBuiltRows(const int32_t* optSeam, int32_t imagePos, uint8_t* image,
                                        int32_t stride, int32_t rowStart, int32_t rowEnd) {
    if (!valid_ || rowStart >= rowEnd) return;
    blendRange(optSeam, imagePos, image, stride, rowStart, rowEnd, true);
}

int32_t kamoImageBlendingBandTask(void* record) {
    const PanoBlendBandTask* t = static_cast<const PanoBlendBandTask*>(record);
    // With a pyramid in the record the task blends through a view and needs no differences;
    // without one it builds its own pyramid for t->rows rows.
    if (t->pyramid) {
        KAMOImageBlendingV band(t->pyramid);
        band.blendBuiltRows(t->optSeam, t->imagePos, t->image, t->stride, t->rowStart, t->rowEnd);
        return 0;
    }
    KAMOImageBlendingV blender(t->rows);
    blender.blendRows(t->optSeam, t->diffY, t->diffV, t->diffU, t->imagePos, t->image, t->stride,
                      t->rowStart, t->rowEnd);
    return 0;
}

namespace {

// The rows of one blend over a pyramid built once.
struct BuiltRows {
    // Shared by the threads and not written by them; what it points to must live until
    // runRowChunks returns.
    const KAMOImageBlendingCR* pyramid;
    const int32_t* optSeam;
    int32_t imagePos;
    uint8_t* image;
    int32_t stride;
};

int32_t blendBuiltChunk(void* context, int32_t rowStart, int32_t rowEnd) {
    const BuiltRows* b = static_cast<const BuiltRows*>(context);
    // A view for each chunk gives the thread its own knot values, and costs only the copying of
    // pointers and lengths.
    KAMOImageBlendingV rows(b->pyramid);
    rows.blendBuiltRows(b->optSeam, b->imagePos, b->image, b->stride, rowStart, rowEnd);
    return 0;
}

}  // namespace

// Bands must not overlap, because a row in two of them would be corrected twice. stride must be
// positive, as it divides the chunk size.
void kamoMultithreadImageBlendingV(TaskPool* pool, const int32_t* optSeam, const int16_t* dY,
                                   const int16_t* dV, const int16_t* dU, int32_t imagePos,
                                   uint8_t* image, int32_t rows, int32_t stride, int32_t bands,
                                   const int32_t* bandStarts, const int32_t* bandEnds) {
    if (bands < 1 || bands > TASK_POOL_SLOTS) return;
    // Every band would build the same pyramid: build it once here.
    KAMOImageBlendingV pyramid(rows);
    if (!pyramid.valid()) return;
    // Must finish before the chunks start, since the threads read the levels without locking.
    pyramid.buildSeamPyramid(optSeam, dY, dV, dU, imagePos);
    BuiltRows built = {&pyramid, optSeam, imagePos, image, stride};
    // About 16K pixels of the widest rows a chunk.
    const int32_t chunk = stride < 8192 ? (16384 / stride) & ~1 : 2;
    // A stride of 1920 gives 16384 / 1920 = 8 rows a chunk, 3000 gives 5, rounded down to 4, and
    // 8192 or more gives 2. The call returns after the helpers are done, so pyramid and built can
    // live on this stack.
    bexo::runRowChunks(pool, bands, bandStarts, bandEnds, chunk, blendBuiltChunk, &built);
}
