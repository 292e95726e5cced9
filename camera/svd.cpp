/*
 * Decomposes small matrices by rotating pairs of rows until they are orthogonal, and builds
 * rotation conversions on top of that. bexoSvd and nearestOrthogonal3x3 both lay their input out
 * as rows, wrap the buffers in borrowing views and hand them to kamoJacobiSvd, which overwrites
 * them in place. rodriguesToVector first pulls its input to the nearest orthogonal matrix, while
 * rodriguesToMatrix works straight from the vector. bexoRodrigues picks the direction by shape.
 */
#include "camera/svd.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "platform/memory.h"

static const float kSvdEps = 1.1920929e-7f;

// While the sweeps run, wv holds squared row lengths; they turn into singular values only after
// the last sweep. w and V must already have storage, because nothing is allocated here.
void kamoJacobiSvd(bexoMat& A, bexoMat& w, bexoMat& V, int m, int n) {
    const int strideA = A.cols;
    const int strideV = V.cols;
    float* a = A.data;
    float* wv = w.data;
    float* v = V.data;

    for (int i = 0; i < n; ++i) {
        float sum = 0.0f;
        for (int t = 0; t < m; ++t) sum += a[i * strideA + t] * a[i * strideA + t];
        wv[i] = sum;
    }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) v[i * strideV + j] = i == j ? 1.0f : 0.0f;

    const int maxSweeps = m > 30 ? m : 30;
    for (int sweep = 0; sweep < maxSweeps; ++sweep) {
        bool changed = false;
        for (int i = 0; i < n - 1; ++i) {
            for (int j = i + 1; j < n; ++j) {
                float* ai = a + i * strideA;
                float* aj = a + j * strideA;
                float p = 0.0f;
                for (int t = 0; t < m; ++t) p += ai[t] * aj[t];
                // The pair counts as orthogonal when its dot product is tiny relative to both
                // lengths. A zero row gives 0 <= 0 and is skipped too, so g below is not zero when
                // it divides.
                if (std::fabs(p) <= std::sqrt(wv[j] * wv[i]) * kSvdEps) continue;

                const float x = p * 2.0f;
                const float y = wv[i] - wv[j];
                const float g = static_cast<float>(std::hypot(static_cast<double>(x),
                                                              static_cast<double>(y)));
                float c, s;
                // Each branch takes the square root of a sum of two non-negative terms, which
                // avoids cancellation, and derives the other factor from it. Equal lengths with p
                // = 1 give x = 2, y = 0, g = 2 and c = s = 0.707. The longer row ends up at i.
                if (y >= 0.0f) {
                    c = std::sqrt((g + y) * (0.5f / g));
                    s = x * (0.5f / (c * g));
                } else {
                    s = std::sqrt(((g - y) * 0.5f) / g);
                    c = x * (0.5f / (s * g));
                }
                float si = 0.0f, sj = 0.0f;
                for (int t = 0; t < m; ++t) {
                    const float oi = ai[t];
                    const float oj = aj[t];
                    const float ni = c * oi + s * oj;
                    const float nj = c * oj - s * oi;
                    ai[t] = ni;
                    aj[t] = nj;
                    si += ni * ni;
                    sj += nj * nj;
                }
                // Lengths are taken from the rotated elements, so rounding does not build up in wv
                // over the sweeps.
                wv[i] = si;
                wv[j] = sj;
                // The same rotation goes into V, which keeps V^T times the current rows equal to
                // the input.
                float* vi = v + i * strideV;
                float* vj = v + j * strideV;
                for (int t = 0; t < n; ++t) {
                    const float oi = vi[t];
                    const float oj = vj[t];
                    vi[t] = c * oi + s * oj;
                    vj[t] = c * oj - s * oi;
                }
                changed = true;
            }
        }
        if (!changed) break;
    }

    for (int i = 0; i < n; ++i) {
        float sum = 0.0f;
        for (int t = 0; t < m; ++t) sum += a[i * strideA + t] * a[i * strideA + t];
        wv[i] = std::sqrt(sum);
    }

    for (int i = 0; i < n - 1; ++i) {
        int best = i;
        for (int j = i + 1; j < n; ++j)
            if (wv[j] > wv[best]) best = j;
        if (best == i) continue;
        const float tw = wv[i];
        wv[i] = wv[best];
        wv[best] = tw;
        for (int t = 0; t < m; ++t) {
            const float ta = a[i * strideA + t];
            a[i * strideA + t] = a[best * strideA + t];
            a[best * strideA + t] = ta;
        }
        for (int t = 0; t < n; ++t) {
            const float tv = v[i * strideV + t];
            v[i * strideV + t] = v[best * strideV + t];
            v[best * strideV + t] = tv;
        }
    }

    for (int i = 0; i < n; ++i) {
        const float inv = 1.0f / wv[i];
        for (int t = 0; t < m; ++t) {
            if (m == 1)
                a[i * strideA + t] /= wv[i];
            else
                a[i * strideA + t] *= inv;
        }
    }
}

bool bexoSvd(const bexoMat& A, bexoMat& w, bexoMat* u, bexoMat* v) {
    const bool tall = A.rows >= A.cols;
    const int k = tall ? A.cols : A.rows;
    const int M = tall ? A.rows : A.cols;
    if (k < 1) {
        if (!bexoMatReshape(w, k, 1)) return false;
        return true;
    }
    // The work area has M rows although only the first k are decomposed, because a tall input
    // copies M of them into u.
    const size_t mm = static_cast<size_t>(M) * M;
    const size_t kk = static_cast<size_t>(k) * k;
    float* block = bexo::heapArray<float>(mm + k + kk);
    if (!block) return false;
    float* work = block;
    float* values = block + mm;
    float* rot = values + k;
    for (int r = 0; r < A.rows; ++r) {
        for (int c = 0; c < A.cols; ++c) {
            const float e = A.data[r * A.cols + c];
            if (tall)
                work[c * M + r] = e;
            else
                work[r * M + c] = e;
        }
    }
    bexoMat workView = bexo::matView(k, M, work);
    bexoMat valuesView = bexo::matView(k, 1, values);
    bexoMat rotView = bexo::matView(k, k, rot);
    kamoJacobiSvd(workView, valuesView, rotView, M, k);

    // From here on A is no longer read. ok links the steps: after one failed reshape the later
    // outputs are left alone, and the block is still freed.
    bool ok = bexoMatReshape(w, k, 1);
    if (ok) std::memcpy(w.data, values, k * sizeof(float));
    if (tall) {
        if (ok && u && (ok = bexoMatReshape(*u, M, M)))
            for (int r = 0; r < M; ++r)
                for (int c = 0; c < M; ++c) u->data[r * M + c] = work[c * M + r];
        if (ok && v && (ok = bexoMatReshape(*v, k, k))) std::memcpy(v->data, rot, kk * sizeof(float));
    } else {
        // u = the transposed rotations (k x k), v = the orthonormal rows (k x M).
        if (ok && u && (ok = bexoMatReshape(*u, k, k)))
            for (int r = 0; r < k; ++r)
                for (int c = 0; c < k; ++c) u->data[r * k + c] = rot[c * k + r];
        if (ok && v && (ok = bexoMatReshape(*v, k, M)))
            std::memcpy(v->data, work, static_cast<size_t>(k) * M * sizeof(float));
    }
    bexo::heapFree(block);
    return ok;
}

namespace bexo {

void nearestOrthogonal3x3(const float* src, float* out) {
    float work[9], values[3], rot[9], u[9];
    std::memset(work, 0, sizeof(work));
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) work[c * 3 + r] = src[r * 3 + c];
    bexoMat workView = matView(3, 3, work);
    bexoMat valuesView = matView(3, 1, values);
    bexoMat rotView = matView(3, 3, rot);
    kamoJacobiSvd(workView, valuesView, rotView, 3, 3);
    // The rows of work are the left singular vectors, so they are transposed before the product;
    // leaving out the singular values is what makes the result orthogonal.
    transpose3x3(work, u);
    mul3x3(u, rot, out);
}

void rodriguesToMatrix(const float* r, float* R) {
    const float theta = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    // A zero vector has no axis to divide out, so tiny angles give the identity. Above the limit,
    // (0, 0, pi/2) gives c = 0, s = 1 and the first two rows (0, -1, 0) and (1, 0, 0).
    if (theta < kSvdEps) {
        for (int i = 0; i < 9; ++i) R[i] = (i % 4 == 0) ? 1.0f : 0.0f;
        return;
    }
    const float c = std::cos(theta);
    const float s = std::sin(theta);
    const float x = r[0] / theta;
    const float y = r[1] / theta;
    const float z = r[2] / theta;
    const float d = 1.0f - c;
    R[0] = c + d * x * x;
    R[1] = d * x * y - s * z;
    R[2] = d * x * z + s * y;
    R[3] = d * x * y + s * z;
    R[4] = c + d * y * y;
    R[5] = d * y * z - s * x;
    R[6] = d * x * z - s * y;
    R[7] = d * y * z + s * x;
    R[8] = c + d * z * z;
}

}  // namespace bexo

// At a half turn a diagonal element is 2 * a * a - 1 for axis component a, so this returns |a|.
// Values rounded below zero, and NaN, become 0.
static float rootHalfPlusHalf(float e) {
    float h = (e + 1.0f) * 0.5f;
    if (!(h > 0.0f)) h = 0.0f;
    return static_cast<float>(std::sqrt(static_cast<double>(h)));
}

namespace bexo {

void rodriguesToVector(const float* src, float* out) {
    for (int i = 0; i < 9; ++i) {
        // The negated range test also catches NaN, which fails both comparisons.
        if (!(src[i] >= -FLT_MAX && src[i] <= FLT_MAX)) {
            out[0] = out[1] = out[2] = 0.0f;
            return;
        }
    }
    float R[9];
    nearestOrthogonal3x3(src, R);
    // The antisymmetric part equals 2 sin(theta) times the axis, so s is the sine and 0.5 / s
    // later scales the part to the unit axis.
    const float a0 = R[7] - R[5];
    const float a1 = R[2] - R[6];
    const float a2 = R[3] - R[1];
    const float sq = a0 * a0 + a1 * a1 + a2 * a2;
    const float s = static_cast<float>(std::sqrt(static_cast<double>(sq) * 0.25));
    float c = ((R[0] - 1.0f) + (R[4] + R[8])) * 0.5f;
    if (c > 1.0f) c = 1.0f;
    if (c < -1.0f) c = -1.0f;
    // acos of a cosine near 1 loses small angles entirely in single precision
    // (below ~2.4e-4 rad it gives 0); the sine keeps them.
    const float theta = std::atan2(s, c);
    float res[3];
    if (static_cast<double>(s) >= 1e-5) {
        const float f = 0.5f / s;
        res[0] = a0 * f * theta;
        res[1] = a1 * f * theta;
        res[2] = a2 * f * theta;
    } else if (c > 0.0f) {
        res[0] = res[1] = res[2] = 0.0f;
    } else {
        // Near a half turn the antisymmetric part vanishes, so the axis comes from the diagonal
        // and its signs from R[1] and R[2], relative to a non-negative x. When x is the smallest
        // those two are weak, and R[5], which carries y * z, settles the sign of z. A matrix with
        // diagonal (-1, 1, -1) gives (0, pi, 0).
        float rx = rootHalfPlusHalf(R[0]);
        float ry = rootHalfPlusHalf(R[4]);
        float rz = rootHalfPlusHalf(R[8]);
        if (R[1] < 0.0f) ry = -ry;
        if (R[2] < 0.0f) rz = -rz;
        if (std::fabs(rx) < std::fabs(ry) && std::fabs(rx) < std::fabs(rz) &&
            (R[5] > 0.0f) != (ry * rz > 0.0f))
            rz = -rz;
        const float scale = theta / std::sqrt(rx * rx + ry * ry + rz * rz);
        res[0] = rx * scale;
        res[1] = ry * scale;
        res[2] = rz * scale;
    }
    out[0] = res[0];
    out[1] = res[1];
    out[2] = res[2];
}

}  // namespace bexo

void bexoRodrigues(const bexoMat& src, bexoMat& dst) {
    // The vector form is read as consecutive floats. dst needs its storage beforehand, since
    // nothing here reshapes it.
    if (src.rows == 3 && src.cols == 3) {
        bexo::rodriguesToVector(src.data, dst.data);
    } else if ((src.rows == 1 || src.cols == 1) && src.rows * src.cols >= 3) {
        bexo::rodriguesToMatrix(src.data, dst.data);
    }
}
