#include "compositing/color_matching.h"

#include <cmath>
#include <cstring>

#include "platform/android_log.h"
#include "platform/memory.h"

namespace {

const char kTag[] = "Panorama";

inline float* pairEntry(float* m, int32_t i, int32_t j) {
    return m + (static_cast<int64_t>(i) * PANO_MAX_KEYFRAMES + j) * 3;
}
inline const float* pairEntry(const float* m, int32_t i, int32_t j) {
    return m + (static_cast<int64_t>(i) * PANO_MAX_KEYFRAMES + j) * 3;
}

void swapEntries(float* a, float* b) {
    for (int c = 0; c < 3; ++c) {
        float t = a[c];
        a[c] = b[c];
        b[c] = t;
    }
}

// Crout LU with implicit scaling and partial pivoting (in place). Returns
// false when a row holds no nonzero element.
bool decomposeLU(float (*a)[PANO_MAX_KEYFRAMES], int32_t n, int32_t* indx, float* vv) {
    for (int32_t i = 0; i < n; ++i) {
        float big = 0.0f;
        for (int32_t j = 0; j < n; ++j) {
            float t = std::fabs(a[i][j]);
            if (t > big) big = t;  // a NaN never wins
        }
        if (big == 0.0f) return false;
        vv[i] = 1.0f / big;
    }
    for (int32_t j = 0; j < n; ++j) {
        for (int32_t i = 0; i < j; ++i) {
            float sum = a[i][j];
            for (int32_t k = 0; k < i; ++k) sum -= a[i][k] * a[k][j];
            a[i][j] = sum;
        }
        float big = 0.0f;
        int32_t imax = j;
        for (int32_t i = j; i < n; ++i) {
            float sum = a[i][j];
            for (int32_t k = 0; k < j; ++k) sum -= a[i][k] * a[k][j];
            a[i][j] = sum;
            float dum = vv[i] * std::fabs(sum);
            if (dum >= big) {
                big = dum;
                imax = i;
            }
        }
        if (j != imax) {
            for (int32_t k = 0; k < n; ++k) {
                float t = a[imax][k];
                a[imax][k] = a[j][k];
                a[j][k] = t;
            }
            vv[imax] = vv[j];
        }
        indx[j] = imax;
        if (a[j][j] == 0.0f) a[j][j] = 1e-40f;
        if (j != n - 1) {
            float dum = 1.0f / a[j][j];
            for (int32_t i = j + 1; i < n; ++i) a[i][j] *= dum;
        }
    }
    return true;
}

void solveLU(float (*a)[PANO_MAX_KEYFRAMES], int32_t n, const int32_t* indx, float* b) {
    int32_t ii = -1;
    for (int32_t i = 0; i < n; ++i) {
        int32_t ip = indx[i];
        float sum = b[ip];
        b[ip] = b[i];
        if (ii >= 0) {
            for (int32_t j = ii; j < i; ++j) sum -= a[i][j] * b[j];
        } else if (sum != 0.0f) {
            ii = i;
        }
        b[i] = sum;
    }
    for (int32_t i = n - 1; i >= 0; --i) {
        float sum = b[i];
        for (int32_t j = i + 1; j < n; ++j) sum -= a[i][j] * b[j];
        b[i] = sum / a[i][i];
    }
}

}  // namespace

void kamoBuildGammaTable(int32_t* table) {
    const double g = static_cast<double>(2.2f);
    for (int i = 0; i < 256; ++i) table[i] = static_cast<int32_t>(std::pow(double(i), g) + 0.5);
}

int32_t kamoOverlapMeanColor(int32_t x0, int32_t x1, int32_t rows, const uint8_t* image,
                             int32_t stride, int32_t height, float* meanY, float* meanV,
                             float* meanU, const int32_t* gammaTable) {
    const int64_t area = (static_cast<int64_t>(x1) - x0) * rows;
    if (x1 <= x0 || rows <= 0 || area <= 0) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "no overlapping area or no any valid pixel.\n");
        return -1;
    }
    int64_t sumY = 0;
    for (int32_t r = 0; r < rows; ++r) {
        const uint8_t* row = image + static_cast<int64_t>(r) * stride;
        for (int32_t x = x0; x < x1; ++x) sumY += gammaTable[row[x]];
    }
    *meanY = static_cast<float>(sumY) / static_cast<float>(area);

    const int32_t p0 = (x0 + 1) >> 1;
    const int32_t p1 = x1 >> 1;
    const int64_t count = static_cast<int64_t>(p1 - p0) * (rows >> 1);
    if (count <= 0) return 0;
    const uint8_t* chroma = image + static_cast<int64_t>(height) * stride;
    int64_t sumV = 0, sumU = 0;
    for (int32_t r = 0; r < (rows >> 1); ++r) {
        const uint8_t* row = chroma + static_cast<int64_t>(r) * stride;
        for (int32_t p = p0; p < p1; ++p) {
            sumV += gammaTable[row[2 * p]];
            sumU += gammaTable[row[2 * p + 1]];
        }
    }
    const float f = 1.0f / static_cast<float>(count);
    *meanV = static_cast<float>(sumV) * f;
    *meanU = static_cast<float>(sumU) * f;
    return 0;
}

void kamoOverlapLogMeanColor(int32_t k, const uint8_t* imageA, int32_t widthA, int32_t heightA,
                             const uint8_t* imageB, int32_t widthB, int32_t heightB, int32_t posA,
                             int32_t posB, float* fwd, float* bwd, const int32_t* gammaTable) {
    if (k < 1 || k >= PANO_MAX_KEYFRAMES) return;
    float* outA = pairEntry(fwd, k - 1, k);
    float* outB = pairEntry(bwd, k, k - 1);
    for (int c = 0; c < 3; ++c) outA[c] = outB[c] = 0.0f;

    // Means never measured stay negative and mark the channel as missing.
    float meanA[3] = {-1.0f, -1.0f, -1.0f};
    float meanB[3] = {-1.0f, -1.0f, -1.0f};
    const int64_t d = static_cast<int64_t>(posB) - posA;
    // A shift outside A, or an overlap wider than B, would address pixels
    // outside the key frames: no overlap.
    bool ok = d >= 0 && d < widthA && widthA - d <= widthB;
    if (ok)
        ok = kamoOverlapMeanColor(static_cast<int32_t>(d), widthA, heightA, imageA, widthA, heightA,
                                  &meanA[0], &meanA[1], &meanA[2], gammaTable) == 0;
    if (ok)
        ok = kamoOverlapMeanColor(0, static_cast<int32_t>(widthA - d), heightB, imageB, widthB,
                                  heightB, &meanB[0], &meanB[1], &meanB[2], gammaTable) == 0;
    if (!ok) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "Failed to calculate mean color.\n");
        return;
    }
    for (int c = 0; c < 3; ++c) {
        // A black channel has no finite log mean: leave that pair out.
        if (!(meanA[c] > 0.0f) || !(meanB[c] > 0.0f)) continue;
        float la = std::log(meanA[c]);
        float lb = std::log(meanB[c]);
        if (!std::isfinite(la) || !std::isfinite(lb)) continue;
        outA[c] = la;
        outB[c] = lb;
    }
}

void kamoClearOverlapColorStats(float* fwd, float* bwd) {
    const size_t bytes = sizeof(float) * PANO_MAX_KEYFRAMES * PANO_MAX_KEYFRAMES * 3;
    std::memset(fwd, 0, bytes);
    std::memset(bwd, 0, bytes);
}

void kamoReverseOverlapColorStats(int32_t count, float* fwd, float* bwd) {
    if (count < 2 || count > PANO_MAX_KEYFRAMES) return;
    for (int32_t k = 0; k < count / 2; ++k) {
        swapEntries(pairEntry(fwd, k, k + 1), pairEntry(fwd, count - 2 - k, count - 1 - k));
        swapEntries(pairEntry(bwd, k + 1, k), pairEntry(bwd, count - 1 - k, count - 2 - k));
    }
}

void kamoGlobalColorMatching(int32_t n, const float* fwd, const float* bwd, float* gains) {
    if (n < 1 || n > PANO_MAX_KEYFRAMES) return;
    for (int32_t k = 0; k < n * 3; ++k) gains[k] = 1.0f;
    if (n == 1) return;

    float* rhs = bexoAllocArray<float>(n);
    float* x = bexoAllocArray<float>(n);
    float* vv = bexoAllocArray<float>(n);
    int32_t* indx = bexoAllocArray<int32_t>(n);
    if (rhs && x && vv && indx) {
        float a[PANO_MAX_KEYFRAMES][PANO_MAX_KEYFRAMES];
        for (int c = 0; c < 3; ++c) {
            for (int32_t i = 0; i < n; ++i)
                for (int32_t j = 0; j < n; ++j) a[i][j] = 0.0f;
            for (int32_t k = 0; k + 1 < n; ++k) {
                const float ak = pairEntry(fwd, k, k + 1)[c];
                const float bk = pairEntry(bwd, k + 1, k)[c];
                a[k][k + 1] = a[k + 1][k] = -(ak * bk);
            }
            for (int32_t k = 0; k < n; ++k) {
                if (k == 0) {
                    const float a0 = pairEntry(fwd, 0, 1)[c];
                    a[0][0] = std::fma(a0, a0, 1.0f);
                } else if (k == n - 1) {
                    const float bl = pairEntry(bwd, n - 1, n - 2)[c];
                    a[k][k] = std::fma(bl, bl, 1.0f);
                } else {
                    const float ak = pairEntry(fwd, k, k + 1)[c];
                    const float bp = pairEntry(bwd, k, k - 1)[c];
                    a[k][k] = std::fma(ak, ak, std::fma(bp, bp, 2.0f));
                }
                rhs[k] = (k == 0 || k == n - 1) ? 1.0f : 2.0f;
            }
            if (!decomposeLU(a, n, indx, vv)) {
                __android_log_print(ANDROID_LOG_DEBUG, kTag, "Singular matrix in routine LUDCMP.\n");
                continue;
            }
            for (int32_t k = 0; k < n; ++k) x[k] = rhs[k];
            solveLU(a, n, indx, x);
            bool finite = true;
            for (int32_t k = 0; k < n; ++k) finite = finite && std::isfinite(x[k]);
            // Statistics that are not numbers give gains that are not either;
            // the correction tables would turn them into saturated frames.
            if (!finite) continue;
            for (int32_t k = 0; k < n; ++k) gains[k * 3 + c] = x[k];
        }
    }
    bexoFree(rhs);
    bexoFree(x);
    bexoFree(vv);
    bexoFree(indx);
}
