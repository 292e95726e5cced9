/*
 * Fits a 3x3 homography to indexed point pairs and lists the pairs that a given homography carries
 * close enough to their targets. The fit gathers the listed points as doubles, normalises both
 * sides, solves the least-squares equations for eight unknowns and maps the result back to the
 * callers' units. A failed fit with a non-null H leaves it all zero, which the evaluation turns
 * into an empty list because every denominator is then zero. Evaluation runs through a kernel
 * table whose SSE2 and plain forms differ only in how they divide. The one piece of shared state
 * is an atomic count of fit calls.
 */
#include "platform/ivu_geom.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/kernel_forms.h"
#include "platform/memory.h"

#if defined(__SSE2__) && !defined(__aarch64__)
#include <emmintrin.h>
#endif

namespace {

// a / w and b / w, each rounded once; SSE2 divides both in one instruction.
struct DividePlain {
    static inline void run(double a, double b, double w, double* qa, double* qb) {
        *qa = a / w;
        *qb = b / w;
    }
};

#if defined(__SSE2__) && !defined(__aarch64__)
struct DivideSse2 {
    static inline void run(double a, double b, double w, double* qa, double* qb) {
        // _mm_set_pd takes the high lane first, so a lands in the low lane and b in the high one.
        const __m128d q = _mm_div_pd(_mm_set_pd(b, a), _mm_set1_pd(w));
        *qa = _mm_cvtsd_f64(q);
        *qb = _mm_cvtsd_f64(_mm_unpackhi_pd(q, q));
    }
};
#endif

// The correspondences that h carries within sqrt(bound) of their targets.
template <class Divide>
int32_t inliersWith(const PanoCorrespondences* set, const double* h, uint16_t* indices,
                    float bound) {
    int32_t found = 0;
    for (uint32_t i = 0; i < set->indexCount; ++i) {
        const uint32_t idx = set->indices[i];
        // An index past the points is skipped here, whereas the fit fails on it.
        if (idx >= set->count) continue;
        const float* f = set->from + static_cast<size_t>(idx) * set->fromStride;
        const float* t = set->to + static_cast<size_t>(idx) * set->toStride;
        const double x = f[0], y = f[1];
        const double w = h[6] * x + h[7] * y + h[8];
        // Written as a negated comparison so that a NaN denominator is skipped along with a zero
        // one.
        if (!(std::fabs(w) > 1e-300)) continue;
        double px, py;
        Divide::run(h[0] * x + h[1] * y + h[2], h[3] * x + h[4] * y + h[5], w, &px, &py);
        const double dx = px - t[0], dy = py - t[1];
        const double d2 = dx * dx + dy * dy;
        // The bound is a squared distance: with the identity, (10, 20) against (12, 21) gives 4 +
        // 1 = 5, which a bound of 5 takes and 4 does not. A NaN distance compares false and drops
        // out. The cast loses nothing, as idx was read from a 16-bit entry.
        if (d2 <= static_cast<double>(bound)) indices[found++] = static_cast<uint16_t>(idx);
    }
    return found;
}

struct InlierKernels {
    int32_t (*inliers)(const PanoCorrespondences*, const double*, uint16_t*, float);
};

const InlierKernels kPortableInlierKernels = {inliersWith<DividePlain>};

// The choice is made at compile time from the target's macros; nothing is probed at run time.
InlierKernels inlierKernelsForProcessor() {
#if defined(__SSE2__) && !defined(__aarch64__)
    return {inliersWith<DivideSse2>};
#else
    return kPortableInlierKernels;
#endif
}

const InlierKernels& inlierKernels() {
    return bexo::pickKernels<InlierKernels, inlierKernelsForProcessor>(kPortableInlierKernels);
}

// Relaxed order is enough: the count stands alone and publishes no other data.
std::atomic<int64_t> gFitCalls{0};

struct Similarity {
    double scale, cx, cy;  // p' = scale * (p - c)
};

// Moves the centroid to the origin and the mean distance to sqrt(2), which
// keeps the normal equations well conditioned whatever the coordinate units.
bool normaliser(const double* pts, int n, Similarity* t) {
    double cx = 0.0, cy = 0.0;
    for (int i = 0; i < n; ++i) {
        cx += pts[2 * i];
        cy += pts[2 * i + 1];
    }
    cx /= n;
    cy /= n;
    double mean = 0.0;
    // sqrt, not hypot: it is correctly rounded everywhere, so every platform
    // fits the same homography.
    for (int i = 0; i < n; ++i) {
        const double dx = pts[2 * i] - cx, dy = pts[2 * i + 1] - cy;
        mean += std::sqrt(dx * dx + dy * dy);
    }
    mean /= n;
    // Coinciding points have a mean distance of zero and no usable scale. The negated test also
    // rejects NaN.
    if (!(mean > 1e-12) || !std::isfinite(mean)) return false;
    // For the square (0,0), (2,0), (2,2), (0,2) the centre is (1,1) and the mean distance sqrt(2),
    // so the scale is 1 and the corners become (±1, ±1).
    t->scale = std::sqrt(2.0) / mean;
    t->cx = cx;
    t->cy = cy;
    return true;
}

// True when three of the four points lie on one line (relative to their spread).
bool hasCollinearTriple(const double* p) {
    static const int kTriples[4][3] = {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}};
    for (const auto& t : kTriples) {
        const double* a = p + 2 * t[0];
        const double* b = p + 2 * t[1];
        const double* c = p + 2 * t[2];
        // Twice the signed area of the triangle, so a repeated point gives zero too. The fixed
        // threshold means the same for all inputs only because the points were normalised first.
        const double cross = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
        if (std::fabs(cross) < 1e-6) return true;
    }
    return false;
}

// Solves the 8x8 system in place by elimination with partial pivoting.
bool solve8(double a[8][8], double b[8]) {
    double scale = 0.0;
    // The matrix is a sum of outer products, so no entry exceeds the largest diagonal one in
    // magnitude; that one sets the scale for the pivot test.
    for (int i = 0; i < 8; ++i) scale = std::fmax(scale, std::fabs(a[i][i]));
    if (!(scale > 0.0)) return false;
    for (int col = 0; col < 8; ++col) {
        int piv = col;
        for (int r = col + 1; r < 8; ++r)
            if (std::fabs(a[r][col]) > std::fabs(a[piv][col])) piv = r;
        if (!(std::fabs(a[piv][col]) > 1e-12 * scale)) return false;
        if (piv != col) {
            for (int c = 0; c < 8; ++c) std::swap(a[piv][c], a[col][c]);
            std::swap(b[piv], b[col]);
        }
        for (int r = col + 1; r < 8; ++r) {
            const double f = a[r][col] / a[col][col];
            for (int c = col; c < 8; ++c) a[r][c] -= f * a[col][c];
            b[r] -= f * b[col];
        }
    }
    // Back substitution from the last row up: b[c] for c > r already holds the solution, and b
    // ends as the eight unknowns.
    for (int r = 7; r >= 0; --r) {
        double s = b[r];
        for (int c = r + 1; c < 8; ++c) s -= a[r][c] * b[c];
        b[r] = s / a[r][r];
    }
    return true;
}

// out must not overlap a or b, since it is written while both are still being read.
void matMul3(const double* a, const double* b, double* out) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out[r * 3 + c] = a[r * 3] * b[c] + a[r * 3 + 1] * b[3 + c] + a[r * 3 + 2] * b[6 + c];
}

// Fits in normalised coordinates; the points are already gathered.
bool fitGathered(double* from, double* to, int n, double H[9]) {
    Similarity tf, tt;
    if (!normaliser(from, n, &tf) || !normaliser(to, n, &tt)) return false;
    for (int i = 0; i < n; ++i) {
        from[2 * i] = (from[2 * i] - tf.cx) * tf.scale;
        from[2 * i + 1] = (from[2 * i + 1] - tf.cy) * tf.scale;
        to[2 * i] = (to[2 * i] - tt.cx) * tt.scale;
        to[2 * i + 1] = (to[2 * i + 1] - tt.cy) * tt.scale;
    }
    // Four points need every triple in general position. Larger sets may well contain collinear
    // triples and still fix a homography, so they rely on the pivot and determinant tests.
    if (n == 4 && (hasCollinearTriple(from) || hasCollinearTriple(to))) return false;

    // Normal equations of the linear system with h8 = 1.
    double ata[8][8] = {};
    double atb[8] = {};
    for (int i = 0; i < n; ++i) {
        const double x = from[2 * i], y = from[2 * i + 1];
        const double u = to[2 * i], v = to[2 * i + 1];
        // Two equations per pair, from multiplying u and v by the denominator h6 x + h7 y + 1. The
        // pair (1,2) to (3,4) gives {1, 2, 1, 0, 0, 0, -3, -6} with right side 3, and {0, 0, 0, 1,
        // 2, 1, -4, -8} with right side 4.
        const double r0[8] = {x, y, 1.0, 0.0, 0.0, 0.0, -u * x, -u * y};
        const double r1[8] = {0.0, 0.0, 0.0, x, y, 1.0, -v * x, -v * y};
        for (int a = 0; a < 8; ++a) {
            for (int b = 0; b < 8; ++b) ata[a][b] += r0[a] * r0[b] + r1[a] * r1[b];
            atb[a] += r0[a] * u + r1[a] * v;
        }
    }
    if (!solve8(ata, atb)) return false;
    double hn[9];
    for (int i = 0; i < 8; ++i) hn[i] = atb[i];
    hn[8] = 1.0;

    // A singular map sends the whole plane onto a line: not a homography.
    double frob = 0.0;
    for (double v : hn) frob += v * v;
    const double det = hn[0] * (hn[4] * hn[8] - hn[5] * hn[7]) -
                       hn[1] * (hn[3] * hn[8] - hn[5] * hn[6]) +
                       hn[2] * (hn[3] * hn[7] - hn[4] * hn[6]);
    // The determinant grows with the cube of the entries, as does frob * sqrt(frob), so the test
    // does not depend on the overall size of hn.
    if (!std::isfinite(det) || std::fabs(det) < 1e-9 * frob * std::sqrt(frob)) return false;

    // Back to the callers' units: H = Tto^-1 * Hn * Tfrom.
    const double tFrom[9] = {tf.scale, 0.0, -tf.scale * tf.cx, 0.0, tf.scale,
                             -tf.scale * tf.cy, 0.0, 0.0, 1.0};
    const double toInv[9] = {1.0 / tt.scale, 0.0, tt.cx, 0.0, 1.0 / tt.scale, tt.cy,
                             0.0, 0.0, 1.0};
    double tmp[9];
    matMul3(hn, tFrom, tmp);
    matMul3(toInv, tmp, H);
    // H[8] is the denominator at the source origin; a map that sends the origin to infinity cannot
    // be scaled to H[8] = 1.
    if (!(std::fabs(H[8]) > 1e-300)) return false;
    const double inv = 1.0 / H[8];
    for (int i = 0; i < 9; ++i) {
        H[i] *= inv;
        if (!std::isfinite(H[i])) return false;
    }
    H[8] = 1.0;
    return true;
}

}  // namespace

int ivuGeomHomographyFitf32_v2(const PanoCorrespondences* set, float H[9], int32_t flags) {
    (void)flags;
    gFitCalls.fetch_add(1, std::memory_order_relaxed);
    if (!H) return -1;
    // Cleared before the other checks, so that every later failure leaves zeros.
    std::memset(H, 0, 9 * sizeof(float));
    if (!set || !set->from || !set->to || !set->indices) return -1;
    const uint32_t n = set->indexCount;
    if (n < 4 || n > 65536) return -1;

    // Gathered copies in double: on the stack for the usual sizes.
    double stackPts[4 * 512];
    double* pts = stackPts;
    if (n > 512) {
        pts = bexo::heapArray<double>(4 * static_cast<size_t>(n));
        if (!pts) return -1;
    }
    double* from = pts;
    double* to = pts + 2 * static_cast<size_t>(n);
    bool ok = true;
    for (uint32_t i = 0; i < n && ok; ++i) {
        const uint32_t idx = set->indices[i];
        if (idx >= set->count) {
            ok = false;
            break;
        }
        const float* f = set->from + static_cast<size_t>(idx) * set->fromStride;
        const float* t = set->to + static_cast<size_t>(idx) * set->toStride;
        from[2 * i] = f[0];
        from[2 * i + 1] = f[1];
        to[2 * i] = t[0];
        to[2 * i + 1] = t[1];
        ok = std::isfinite(from[2 * i]) && std::isfinite(from[2 * i + 1]) &&
             std::isfinite(to[2 * i]) && std::isfinite(to[2 * i + 1]);
    }
    double h[9];
    ok = ok && fitGathered(from, to, static_cast<int>(n), h);
    // Freed before the result is looked at, so failure and success both release the block.
    if (pts != stackPts) bexo::heapFree(pts);
    if (!ok) return -1;
    float out[9];
    for (int i = 0; i < 9; ++i) {
        out[i] = static_cast<float>(h[i]);
        // A finite double can overflow float; checking in a local array keeps H all zero in that
        // case.
        if (!std::isfinite(out[i])) return -1;
    }
    std::memcpy(H, out, sizeof(out));
    return 0;
}

int ivuGeomHomographyEvaluatef32(const PanoCorrespondences* set, const float H[9],
                                 uint16_t* indices, int32_t* count, float bound) {
    if (count) *count = 0;
    if (!set || !H || !indices || !count || !set->from || !set->to || !set->indices) return -1;
    double h[9];
    for (int i = 0; i < 9; ++i) {
        h[i] = H[i];
        // A non-finite homography counts as a valid call with no matches, unlike the missing
        // pointers above.
        if (!std::isfinite(h[i])) return 0;
    }
    *count = inlierKernels().inliers(set, h, indices, bound);
    return 0;
}

namespace bexo {

int64_t geomFitCalls() { return gFitCalls.load(std::memory_order_relaxed); }

}  // namespace bexo
