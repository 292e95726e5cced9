#include "compositing/color_matching.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/android_log.h"
#include "platform/kernel_forms.h"
#include "platform/memory.h"

namespace {

const char kTag[] = "Panorama";
const float kGamma = 2.2f;
// Weight of a pair's agreement against that of keeping a key frame's
// correction near none: log means of large overlaps are good to well under
// 1 %, so the measured ratios win and the weak pull only fixes the overall
// level (the gains' geometric mean near 1).
const double kPairWeight = 1.0e4;

inline float* pairEntry(float* m, int32_t i, int32_t j) {
    return m + (static_cast<int64_t>(i) * bexo::kMaxKeyframes + j) * 3;
}
inline const float* pairEntry(const float* m, int32_t i, int32_t j) {
    return m + (static_cast<int64_t>(i) * bexo::kMaxKeyframes + j) * 3;
}

void swapEntries(float* a, float* b) {
    for (int c = 0; c < 3; ++c) {
        float t = a[c];
        a[c] = b[c];
        b[c] = t;
    }
}

// Crout LU with implicit scaling and partial pivoting (in place) of the
// n x n row-major matrix a. Returns false when a row holds no nonzero
// element.
bool decomposeLU(double* a, int32_t n, int32_t* indx, double* vv) {
    auto at = [a, n](int32_t i, int32_t j) -> double& { return a[static_cast<int64_t>(i) * n + j]; };
    for (int32_t i = 0; i < n; ++i) {
        double big = 0.0;
        for (int32_t j = 0; j < n; ++j) {
            double t = std::fabs(at(i, j));
            if (t > big) big = t;  // a NaN never wins
        }
        if (big == 0.0) return false;
        vv[i] = 1.0 / big;
    }
    for (int32_t j = 0; j < n; ++j) {
        for (int32_t i = 0; i < j; ++i) {
            double sum = at(i, j);
            for (int32_t k = 0; k < i; ++k) sum -= at(i, k) * at(k, j);
            at(i, j) = sum;
        }
        double big = 0.0;
        int32_t imax = j;
        for (int32_t i = j; i < n; ++i) {
            double sum = at(i, j);
            for (int32_t k = 0; k < j; ++k) sum -= at(i, k) * at(k, j);
            at(i, j) = sum;
            double dum = vv[i] * std::fabs(sum);
            if (dum >= big) {
                big = dum;
                imax = i;
            }
        }
        if (j != imax) {
            for (int32_t k = 0; k < n; ++k) {
                double t = at(imax, k);
                at(imax, k) = at(j, k);
                at(j, k) = t;
            }
            vv[imax] = vv[j];
        }
        indx[j] = imax;
        if (at(j, j) == 0.0) at(j, j) = 1e-300;
        if (j != n - 1) {
            double dum = 1.0 / at(j, j);
            for (int32_t i = j + 1; i < n; ++i) at(i, j) *= dum;
        }
    }
    return true;
}

void solveLU(const double* a, int32_t n, const int32_t* indx, double* b) {
    auto at = [a, n](int32_t i, int32_t j) { return a[static_cast<int64_t>(i) * n + j]; };
    int32_t ii = -1;
    for (int32_t i = 0; i < n; ++i) {
        int32_t ip = indx[i];
        double sum = b[ip];
        b[ip] = b[i];
        if (ii >= 0) {
            for (int32_t j = ii; j < i; ++j) sum -= at(i, j) * b[j];
        } else if (sum != 0.0) {
            ii = i;
        }
        b[i] = sum;
    }
    for (int32_t i = n - 1; i >= 0; --i) {
        double sum = b[i];
        for (int32_t j = i + 1; j < n; ++j) sum -= at(i, j) * b[j];
        b[i] = sum / at(i, i);
    }
}

}  // namespace

void kamoBuildGammaTable(int32_t* table) {
    const double g = static_cast<double>(kGamma);
    for (int i = 0; i < 256; ++i) table[i] = static_cast<int32_t>(std::pow(double(i), g) + 0.5);
}

namespace {

// Sums of the gamma-expanded Y, V, U of one side of an overlap, and the
// number of 2 x 2 blocks (four luma values and one V,U pair each) summed.
struct OverlapSums {
    int64_t y = 0, v = 0, u = 0;
    int64_t blocks = 0;
    void add(const uint8_t* image, int32_t width, int32_t height, int32_t bx, int32_t by,
             const int32_t* gamma) {
        const uint8_t* row0 = image + static_cast<int64_t>(2 * by) * width + 2 * bx;
        const uint8_t* row1 = row0 + width;
        y += gamma[row0[0]] + gamma[row0[1]] + gamma[row1[0]] + gamma[row1[1]];
        const uint8_t* pair = image + static_cast<int64_t>(height) * width +
                              static_cast<int64_t>(by) * width + 2 * bx;
        v += gamma[pair[0]];
        u += gamma[pair[1]];
        ++blocks;
    }
    void means(float* out) const {
        const float n = static_cast<float>(blocks);
        out[0] = static_cast<float>(y) / (4.0f * n);
        out[1] = static_cast<float>(v) / n;
        out[2] = static_cast<float>(u) / n;
    }
};

// The 2 x 2 blocks of A and the registration G that carries their centres
// into B.
struct BlockGrid {
    const float* G;
    int32_t blocksX, blocksY;
    const uint8_t* imageA;
    const uint8_t* imageB;
    int32_t width, height;
    const int32_t* gamma;
};

// Blocks [bx, blocksX) of row by, one at a time.
inline void blocksFrom(const BlockGrid& g, int32_t by, int32_t bx, OverlapSums& sa,
                       OverlapSums& sb) {
    const float y = 2.0f * static_cast<float>(by) + 0.5f;
    for (; bx < g.blocksX; ++bx) {
        const float x = 2.0f * static_cast<float>(bx) + 0.5f;
        const float w = g.G[6] * x + g.G[7] * y + g.G[8];
        if (!(w > 0.0f)) continue;
        const float xb = (g.G[0] * x + g.G[1] * y + g.G[2]) / w;
        const float yb = (g.G[3] * x + g.G[4] * y + g.G[5]) / w;
        // The block of B that holds the carried centre (block q covers pixel
        // coordinates 2q - 0.5 to 2q + 1.5); the range check also turns away
        // what is not a number, so the truncations below are floors of values
        // inside the frame.
        const float hx = 0.5f * (xb + 0.5f), hy = 0.5f * (yb + 0.5f);
        if (!(hx >= 0.0f && hx < static_cast<float>(g.blocksX) && hy >= 0.0f &&
              hy < static_cast<float>(g.blocksY)))
            continue;
        sa.add(g.imageA, g.width, g.height, bx, by, g.gamma);
        sb.add(g.imageB, g.width, g.height, static_cast<int32_t>(hx), static_cast<int32_t>(hy),
               g.gamma);
    }
}

// The sums of every block (the whole grid in one call, so that they stay in
// registers).
struct ColorKernels {
    void (*blockSums)(const BlockGrid&, OverlapSums*, OverlapSums*);
};

void blockSumsPortable(const BlockGrid& g, OverlapSums* sa, OverlapSums* sb) {
    OverlapSums a, b;
    for (int32_t by = 0; by < g.blocksY; ++by) blocksFrom(g, by, 0, a, b);
    *sa = a;
    *sb = b;
}

#if defined(__SSE2__)
void blockSumsSse2(const BlockGrid& grid, OverlapSums* sa, OverlapSums* sb) {
    const BlockGrid g = grid;
    OverlapSums a, b;
    for (int32_t by = 0; by < g.blocksY; ++by) {
        const float y = 2.0f * static_cast<float>(by) + 0.5f;
        int32_t bx = 0;
        // Four blocks at a time, the same float operations lane for lane
        // (nothing fuses here); the sums take the blocks that pass.
        const __m128 g1y = _mm_set1_ps(g.G[1] * y), g4y = _mm_set1_ps(g.G[4] * y), g7y = _mm_set1_ps(g.G[7] * y);
        const __m128 limX = _mm_set1_ps(static_cast<float>(g.blocksX));
        const __m128 limY = _mm_set1_ps(static_cast<float>(g.blocksY));
        const __m128 half = _mm_set1_ps(0.5f), zero = _mm_setzero_ps();
        for (; bx + 4 <= g.blocksX; bx += 4) {
            const __m128 x = _mm_add_ps(
                _mm_mul_ps(_mm_set1_ps(2.0f), _mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(bx), _mm_setr_epi32(0, 1, 2, 3)))),
                half);
            const __m128 w = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(g.G[6]), x), g7y), _mm_set1_ps(g.G[8]));
            const __m128 xb = _mm_div_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(g.G[0]), x), g1y), _mm_set1_ps(g.G[2])), w);
            const __m128 yb = _mm_div_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(g.G[3]), x), g4y), _mm_set1_ps(g.G[5])), w);
            const __m128 hx = _mm_mul_ps(half, _mm_add_ps(xb, half));
            const __m128 hy = _mm_mul_ps(half, _mm_add_ps(yb, half));
            // Ordered compares: NaN fails each, as in the scalar tests.
            const __m128 ok = _mm_and_ps(
                _mm_and_ps(_mm_cmpgt_ps(w, zero), _mm_and_ps(_mm_cmpge_ps(hx, zero), _mm_cmplt_ps(hx, limX))),
                _mm_and_ps(_mm_cmpge_ps(hy, zero), _mm_cmplt_ps(hy, limY)));
            int mask = _mm_movemask_ps(ok);
            if (!mask) continue;
            float hxs[4], hys[4];
            _mm_storeu_ps(hxs, hx);
            _mm_storeu_ps(hys, hy);
            for (int l = 0; l < 4; ++l) {
                if (!(mask >> l & 1)) continue;
                a.add(g.imageA, g.width, g.height, bx + l, by, g.gamma);
                b.add(g.imageB, g.width, g.height, static_cast<int32_t>(hxs[l]),
                      static_cast<int32_t>(hys[l]), g.gamma);
            }
        }
        blocksFrom(g, by, bx, a, b);
    }
    *sa = a;
    *sb = b;
}
#endif

const ColorKernels kPortableColorKernels = {blockSumsPortable};

ColorKernels colorKernelsForProcessor() {
#if defined(__SSE2__)
    return {blockSumsSse2};
#else
    return kPortableColorKernels;
#endif
}

// Fewer blocks than this in common measure noise rather than exposure.
const int64_t kMinOverlapBlocks = 64;

}  // namespace

void kamoOverlapLogMeanColor(int32_t k, const uint8_t* imageA, const uint8_t* imageB,
                             int32_t width, int32_t height, const float* G, float* fwd, float* bwd,
                             const int32_t* gammaTable) {
    if (k < 1 || k >= bexo::kMaxKeyframes) return;
    float* outA = pairEntry(fwd, k - 1, k);
    float* outB = pairEntry(bwd, k, k - 1);
    for (int c = 0; c < 3; ++c) outA[c] = outB[c] = 0.0f;

    // Every 2 x 2 block of A whose centre the registration carries into B is
    // compared with the block of B that holds the carried centre, so both
    // means cover the same part of the scene.
    const int32_t blocksX = width / 2, blocksY = height / 2;
    OverlapSums sa, sb;
    const ColorKernels& kernels =
        bexo::pickKernels<ColorKernels, colorKernelsForProcessor>(kPortableColorKernels);
    if (G && imageA && imageB) {
        const BlockGrid grid = {G, blocksX, blocksY, imageA, imageB, width, height, gammaTable};
        kernels.blockSums(grid, &sa, &sb);
    }
    if (sa.blocks < kMinOverlapBlocks) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "no overlapping area or no any valid pixel.\n");
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "Failed to calculate mean color.\n");
        return;
    }
    float meanA[3], meanB[3];
    sa.means(meanA);
    sb.means(meanB);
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

namespace bexo {

void clearOverlapColorStats(float* fwd, float* bwd) {
    const size_t bytes = sizeof(float) * kMaxKeyframes * kMaxKeyframes * 3;
    std::memset(fwd, 0, bytes);
    std::memset(bwd, 0, bytes);
}

void reverseOverlapColorStats(int32_t count, float* fwd, float* bwd) {
    if (count < 2 || count > kMaxKeyframes) return;
    for (int32_t k = 0; k < count / 2; ++k) {
        swapEntries(pairEntry(fwd, k, k + 1), pairEntry(fwd, count - 2 - k, count - 1 - k));
        swapEntries(pairEntry(bwd, k + 1, k), pairEntry(bwd, count - 1 - k, count - 2 - k));
    }
}

}  // namespace bexo

void kamoGlobalColorMatching(int32_t n, const float* fwd, const float* bwd, float* gains) {
    if (n < 1 || n > bexo::kMaxKeyframes) return;
    for (int32_t k = 0; k < n * 3; ++k) gains[k] = 1.0f;
    if (n == 1) return;

    // Double precision: the strong pair weight makes the system stiff.
    double* a = bexo::heapArray<double>(static_cast<size_t>(n) * n);
    double* x = bexo::heapArray<double>(n);
    double* vv = bexo::heapArray<double>(n);
    int32_t* indx = bexo::heapArray<int32_t>(n);
    if (a && x && vv && indx) {
        auto at = [a, n](int32_t i, int32_t j) -> double& {
            return a[static_cast<int64_t>(i) * n + j];
        };
        for (int c = 0; c < 3; ++c) {
            for (int32_t i = 0; i < n; ++i) {
                for (int32_t j = 0; j < n; ++j) at(i, j) = 0.0;
                x[i] = 0.0;
            }
            for (int32_t k = 0; k + 1 < n; ++k) {
                const float ak = pairEntry(fwd, k, k + 1)[c];
                const float bk = pairEntry(bwd, k + 1, k)[c];
                // Each key frame of a pair is held near no correction...
                at(k, k) += 1.0;
                at(k + 1, k + 1) += 1.0;
                // ...and, when the pair was measured, the pair's corrected
                // log means are made to agree: t_k - t_k+1 = bk - ak.
                if (ak == 0.0f && bk == 0.0f) continue;
                const double d = static_cast<double>(bk) - static_cast<double>(ak);
                at(k, k) += kPairWeight;
                at(k + 1, k + 1) += kPairWeight;
                at(k, k + 1) -= kPairWeight;
                at(k + 1, k) -= kPairWeight;
                x[k] += kPairWeight * d;
                x[k + 1] -= kPairWeight * d;
            }
            if (!decomposeLU(a, n, indx, vv)) {
                __android_log_print(ANDROID_LOG_DEBUG, kTag, "Singular matrix in routine LUDCMP.\n");
                continue;
            }
            solveLU(a, n, indx, x);
            // x is the correction of the log of gamma-expanded values; the
            // gain on byte values is exp(x / gamma).
            bool finite = true;
            for (int32_t k = 0; k < n; ++k) {
                x[k] = std::exp(x[k] / static_cast<double>(kGamma));
                finite = finite && std::isfinite(static_cast<float>(x[k]));
            }
            // Statistics that are not numbers give gains that are not either;
            // the correction tables would turn them into saturated frames.
            if (!finite) continue;
            for (int32_t k = 0; k < n; ++k) gains[k * 3 + c] = static_cast<float>(x[k]);
        }
    }
    bexo::heapFree(a);
    bexo::heapFree(x);
    bexo::heapFree(vv);
    bexo::heapFree(indx);
}
