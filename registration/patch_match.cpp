/*
 * Matches features of image B to positions in image A under a 3 x 3 homography, and bounds the
 * area where two images of a level overlap. For each feature the matcher predicts a position in A,
 * resamples a 7 x 7 template from B and scores it against candidates around the prediction. The
 * best score and its lead over the runner-up then drive pruneWeakMatches, which compacts the
 * caller's parallel arrays in place. Entry i of every array describes the same feature, so the
 * arrays must move together. The per-level matrices have to be filled in before either image
 * method runs.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "common/saturate.h"
#include "platform/android_log.h"
#include "registration/image_register.h"
#include "registration/patch_match.h"

namespace {

const int32_t kPatchSide = 7;
const int32_t kPatchSize = kPatchSide * kPatchSide;
const int32_t kHalf = 3;
// Template reads from B may go this far outside the image, so B needs that many readable pixels
// beyond each edge.
const int32_t kBorder = 16;
const float kFlatEnergy = 1e-15f;
// Predictions are kept within this many pixels of the level before they
// become integers, so window arithmetic cannot overflow.
const float kPredictionLimit = 1048576.0f;
const char kTag[] = "Panorama";

struct Point {
    float r, c;
};

// Multiplies the row vector (r, c, 1) by T, so in a product of matrices the leftmost applies
// first. A zero z gives an infinity or NaN, which callers must absorb.
Point mapRow(const float T[9], float r, float c) {
    const float x = r * T[0] + c * T[3] + T[6];
    const float y = r * T[1] + c * T[4] + T[7];
    const float z = r * T[2] + c * T[5] + T[8];
    return Point{x / z, y / z};
}

// Moves `p` along the edge p-q to the given column.
void slideToColumn(Point* p, const Point& q, float column) {
    // Callers check that the two columns differ, or this would divide by zero. With p at row 0,
    // column -10 and q at row 20, column 90, sliding to column 0 gives t = 0.1 and row 2.
    const float t = (column - p->c) / (q.c - p->c);
    p->r = p->r + t * (q.r - p->r);
    p->c = column;
}

int32_t clampInt(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Both comparisons are false for a NaN, so it passes through; the caller tests finiteness on the
// raw values.
float clampPrediction(float v) {
    return v < -kPredictionLimit ? -kPredictionLimit : (v > kPredictionLimit ? kPredictionLimit : v);
}

// A copy of n values sorted from the largest down (the values are finite).
void sortDescending(const float* values, int32_t n, float* out) {
    std::memcpy(out, values, static_cast<size_t>(n) * sizeof(float));
    std::sort(out, out + n, std::greater<float>());
}

// Search windows up to this side are turned to floats once per feature;
// larger ones are read from the bytes candidate by candidate.
const int32_t kWindowSide = 48;
// Candidates of a row handled together.
const int32_t kRun = 18;

// The 7 x 7 candidate whose top-left pixel is `src`, as floats.
template <typename T>
void fillCandidate(const T* src, int64_t stride, float* cand) {
    for (int32_t dr = 0; dr < kPatchSide; ++dr) {
        const T* row = src + dr * stride;
        for (int32_t dc = 0; dc < kPatchSide; ++dc) cand[dr * kPatchSide + dc] = row[dc];
    }
}

// Both limits are inclusive, so the element a threshold was taken from passes too. The test must
// stay the same as the one in the compaction loop of pruneWeakMatches.
int32_t countPassing(const float* ncc, const float* margin, int32_t n, float thS, float thM) {
    int32_t pass = 0;
    for (int32_t i = 0; i < n; ++i)
        if (ncc[i] >= thS && margin[i] >= thM) ++pass;
    return pass;
}

}  // namespace

// Maps the level's corners through the inverse of H and clips the resulting quadrilateral to the
// image. Rows take the outer extent of the top and bottom edges, columns the inner extent of the
// left and right ones. Without overlap a minimum can exceed its maximum, so callers must treat
// that as empty.
void kamoImageRegister::_kamoOverlapRegion(int32_t* rowMin, int32_t* rowMax, int32_t* colMin,
                                           int32_t* colMax, int32_t height, int32_t width,
                                           int32_t level, const float H[9]) {
    float hi[9];
    std::memcpy(hi, H, sizeof(hi));
    mat3InvertInPlace(hi);
    float lh[9], T[9];
    // T takes level pixels to normalised coordinates, through the inverse of H, and back to level
    // pixels.
    bexo::mat3Multiply(levelToNormMatrices[level], hi, lh);
    bexo::mat3Multiply(lh, normToLevelMatrices[level], T);

    const float h = static_cast<float>(height), w = static_cast<float>(width);
    Point tl = mapRow(T, 0.0f, 0.0f);
    Point tr = mapRow(T, 0.0f, w);
    Point bl = mapRow(T, h, 0.0f);
    Point br = mapRow(T, h, w);

    // Corners beyond the left or right side move along their own top or bottom edge, so the row
    // limits come from the part inside the image. The negated comparison also catches a NaN
    // column, which becomes 0.
    if (!(tl.c >= 0.0f) && tl.c != tr.c) slideToColumn(&tl, tr, 0.0f);
    if (!(bl.c >= 0.0f) && bl.c != br.c) slideToColumn(&bl, br, 0.0f);
    const float lastCol = w - 1.0f;
    if (br.c > lastCol && br.c != bl.c) slideToColumn(&br, bl, lastCol);
    if (tr.c > lastCol && tr.c != tl.c) slideToColumn(&tr, tl, lastCol);

    // fmin and fmax pass over a NaN; the saturating cast makes a lone NaN 0.
    *rowMin = std::max(bexo::saturateCast<int32_t>(std::fmin(tl.r, tr.r)), 0);
    *rowMax = std::min(bexo::saturateCast<int32_t>(std::fmax(bl.r, br.r)), height - 1);
    *colMin = std::max(bexo::saturateCast<int32_t>(std::fmax(tl.c, bl.c)), 0);
    *colMax = std::min(bexo::saturateCast<int32_t>(std::fmin(tr.c, br.c)), width - 1);
}

void kamoImageRegister::_kamoMatchFeaturesNcc(float* normRow, float* normCol, float* matchRow,
                                              float* matchCol, float* ncc, float* featRow,
                                              float* featCol, int32_t* count, const float H[9],
                                              int32_t radius, int32_t level,
                                              const uint8_t* imageA, int32_t stride,
                                              int32_t width, int32_t height,
                                              const uint8_t* imageB) {
    const float* L = levelToNormMatrices[level];
    const float* N = normToLevelMatrices[level];
    float hi[9];
    std::memcpy(hi, H, sizeof(hi));
    mat3InvertInPlace(hi);

    float margin[bexo::kMaxLevelFeatures];
    std::memset(margin, 0, sizeof(margin));
    int32_t n = *count;
    // The margin array here and the sort buffer in pruneWeakMatches hold kMaxLevelFeatures
    // entries; features past that are dropped from the count.
    if (n > bexo::kMaxLevelFeatures) n = bexo::kMaxLevelFeatures;

    float templ[kPatchSize];
    float cand[kPatchSize];
    float energies[kWindowSide];
    float scores[kWindowSide];
    float window[kWindowSide * kWindowSide];
    for (int32_t i = 0; i < n; ++i) {
        // Only the scale and offset entries of L and N are used here, so these matrices must have
        // no rotation, shear or perspective part.
        const float nr = L[6] + L[0] * std::trunc(featRow[i]);
        const float nc = L[7] + L[4] * std::trunc(featCol[i]);
        const float w = 1.0f / (H[2] * nr + H[5] * nc + H[8]);
        const float predRowRaw = N[6] + N[0] * (H[0] * nr + H[3] * nc + H[6]) * w;
        const float predColRaw = N[7] + N[4] * (H[1] * nr + H[4] * nc + H[7]) * w;
        const bool finite = std::isfinite(predRowRaw) && std::isfinite(predColRaw);
        const float predRow = clampPrediction(predRowRaw);
        const float predCol = clampPrediction(predColRaw);
        const int32_t pr = bexo::saturateCast<int32_t>(predRow);
        const int32_t pc = bexo::saturateCast<int32_t>(predCol);

        // Until a candidate scores, the feature holds the no-match result.
        matchRow[i] = static_cast<float>(pr);
        matchCol[i] = static_cast<float>(pc);
        ncc[i] = 0.0f;
        margin[i] = 0.0f;
        // A feature leaving here or at the flat template test keeps a score and margin of 0, but
        // still takes part in pruning.
        if (!finite) continue;

        // The template is the feature's neighbourhood in B resampled at the
        // A positions around the exact prediction, each taken from the
        // nearest B pixel. Truncating either position would centre it up to
        // two pixels off the feature and bias every match.
        for (int32_t dr = -kHalf; dr <= kHalf; ++dr) {
            const float ar = L[6] + L[0] * (predRow + static_cast<float>(dr));
            for (int32_t dc = -kHalf; dc <= kHalf; ++dc) {
                const float ac = L[7] + L[4] * (predCol + static_cast<float>(dc));
                const Point b = mapRow(hi, ar, ac);
                // The inverse mapping can land far outside B, so the rounded position is clamped
                // to the image plus its border before it becomes an offset.
                const int32_t br = clampInt(bexo::saturateRound<int32_t>(N[6] + N[0] * b.r),
                                            -kBorder, height + kBorder - 1);
                const int32_t bc = clampInt(bexo::saturateRound<int32_t>(N[7] + N[4] * b.c),
                                            -kBorder, width + kBorder - 1);
                templ[(dr + kHalf) * kPatchSide + dc + kHalf] =
                    imageB[static_cast<int64_t>(br) * stride + bc];
            }
        }
        const float eT = _kamoPatchZeroMean(templ, kPatchSize);
        if (eT < kFlatEnergy) continue;

        // Centres stay kHalf pixels from the edges so that whole patches fit in A. A prediction
        // off the image collapses the range to the nearest valid row: with height 100, radius 5
        // and pr = 200, both r0 and r1 are 96.
        const int32_t r0 = std::min(std::max(kHalf, pr - radius), height - kHalf - 1);
        const int32_t r1 = std::min(std::max(kHalf, pr + radius), height - kHalf - 1);
        const int32_t c0 = std::min(std::max(kHalf, pc - radius), width - kHalf - 1);
        const int32_t c1 = std::min(std::max(kHalf, pc + radius), width - kHalf - 1);
        // Neighbouring candidates share most pixels: a small window is
        // converted once (bytes become floats exactly) and copied from.
        const int32_t winRows = r1 - r0 + kPatchSide, winCols = c1 - c0 + kPatchSide;
        const bool converted = winRows <= kWindowSide && winCols <= kWindowSide;
        const uint8_t* corner = imageA + static_cast<int64_t>(r0 - kHalf) * stride + (c0 - kHalf);
        if (converted)
            for (int32_t wr = 0; wr < winRows; ++wr)
                for (int32_t wc = 0; wc < winCols; ++wc)
                    window[wr * kWindowSide + wc] = corner[static_cast<int64_t>(wr) * stride + wc];
        // Starting at 0 means only positive scores count; if there are none, the prediction stays
        // as the match.
        float best = 0.0f, second = 0.0f;
        int32_t bestR = pr, bestC = pc;
        // A run of neighbouring candidates is scored at once (a whole row of
        // the converted window by the row kernel); scores are taken in
        // raster order.
        for (int32_t r = r0; r <= r1; ++r) {
            // A converted window has at most 42 candidates in a row, so one run covers it. Neither
            // run length may exceed kWindowSide, the size of energies and scores.
            const int32_t runLength = converted ? kWindowSide : kRun;
            for (int32_t run = c0; run <= c1; run += runLength) {
                const int32_t len = std::min(runLength, c1 - run + 1);
                if (converted) {
                    _kamoPatchNccRun(window + (r - r0) * kWindowSide + (run - c0), kWindowSide,
                                     kPatchSide, len, templ, eT, energies, scores);
                } else {
                    for (int32_t j = 0; j < len; ++j) {
                        fillCandidate(corner + static_cast<int64_t>(r - r0) * stride + (run + j - c0),
                                      stride, cand);
                        energies[j] = _kamoPatchZeroMean(cand, kPatchSize);
                        // A flat candidate leaves its score unset, so the loop below must skip it
                        // by the same energy test.
                        if (!(energies[j] < kFlatEnergy))
                            scores[j] = _kamoPatchNcc(templ, cand, kPatchSize, eT, energies[j]);
                    }
                }
                for (int32_t j = 0; j < len; ++j) {
                    if (energies[j] < kFlatEnergy) continue;
                    const float s = scores[j];
                    // Scores 0.6, 0.9, 0.8 leave best 0.9 and second 0.8, a margin of 0.1. On a
                    // tie the earlier candidate wins and the margin becomes 0.
                    if (s > best) {
                        second = best;
                        best = s;
                        bestR = r;
                        bestC = run + j;
                    } else if (s > second) {
                        second = s;
                    }
                }
            }
        }
        matchRow[i] = static_cast<float>(bestR);
        matchCol[i] = static_cast<float>(bestC);
        ncc[i] = best;
        margin[i] = best - second;
    }

    bexo::MatchView view{normRow, normCol, featRow, featCol, matchRow, matchCol, ncc};
    *count = bexo::pruneWeakMatches(view, margin, n);
}

namespace bexo {

// Keeps matches that reach both a score and a margin threshold drawn from the set itself, and
// returns the new count. Sets of 80 or fewer are left whole, including zero-score entries.
int32_t pruneWeakMatches(const MatchView& m, const float* margin, int32_t n) {
    if (n <= 80) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "numPnts do not drop weak ones this time.\n");
        return n;
    }
    float* ncc = m.ncc;
    float sorted[kMaxLevelFeatures];
    const int32_t q = saturateCast<int32_t>(static_cast<float>(n) * 0.85f);
    sortDescending(ncc, n, sorted);
    // For n = 100 this is the 85th largest score. The cap keeps a very good set from rejecting
    // scores of 0.95 and above; the floor rejects those under 0.55 however poor the set.
    float thS = sorted[q - 1];
    if (thS > 0.95f) thS = 0.95f;
    if (thS < 0.55f) thS = 0.55f;
    sortDescending(margin, n, sorted);
    float thM = sorted[q - 1];
    const int32_t need = saturateCast<int32_t>(static_cast<float>(n) * 0.75f);
    int32_t pass = countPassing(ncc, margin, n, thS, thM);
    if (pass < need) {
        // With n = 100 and 72 passing, the limit moves from the 85th to the 86th largest margin.
        thM = sorted[(n + pass) / 2 - 1];
        pass = countPassing(ncc, margin, n, thS, thM);
        // Margins are never negative, so a limit of 0 leaves the decision to the score alone.
        if (pass < need) thM = 0.0f;
    }
    // Since kept never runs ahead of i, no unread entry is overwritten and the order is preserved.
    // The margin array is not compacted, so its indices no longer match afterwards.
    int32_t kept = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (!(ncc[i] >= thS && margin[i] >= thM)) continue;
        m.normRow[kept] = m.normRow[i];
        m.normCol[kept] = m.normCol[i];
        m.featRow[kept] = m.featRow[i];
        m.featCol[kept] = m.featCol[i];
        m.matchRow[kept] = m.matchRow[i];
        m.matchCol[kept] = m.matchCol[i];
        ncc[kept] = ncc[i];
        ++kept;
    }
    // If nothing passed, nothing was moved, so returning n hands back the full original set.
    return kept > 0 ? kept : n;
}

}  // namespace bexo
