/*
 * Stores float matrices row by row and provides the products, norms and 3x3 helpers that run on
 * them. A bexoMat either owns its heap elements or, with external set, borrows a buffer; freeing,
 * reshaping and assigning branch on that flag. matCreate() reports a failed allocation as an empty
 * 0 x 0 matrix, so its callers check the size or the data pointer. The ranged products work on raw
 * arrays and skip columns outside the given ranges.
 */
#include "camera/mat.h"

#include <cmath>
#include <cstring>

#include "platform/android_log.h"
#include "platform/memory.h"

static const char* kLogTag = "Panorama";

namespace bexo {

bexoMat matEmpty() {
    bexoMat m;
    m.dims = 0;
    m.rows = 0;
    m.cols = 0;
    m.external = 0;
    m.data = nullptr;
    return m;
}

}  // namespace bexo

// Widens before multiplying, so 50000 x 50000 does not overflow int32_t; a zero or negative side
// means no elements.
static size_t elementCount(int32_t rows, int32_t cols) {
    if (rows < 1 || cols < 1) return 0;
    return static_cast<size_t>(rows) * static_cast<size_t>(cols);
}

namespace bexo {

// A request with no elements succeeds with null data and keeps its rows and cols; a failed
// allocation returns 0 x 0.
bexoMat matCreate(int32_t rows, int32_t cols) {
    bexoMat m = matEmpty();
    const size_t count = elementCount(rows, cols);
    if (count) {
        m.data = heapArray<float>(count);
        if (!m.data) return m;
    }
    m.dims = 2;
    m.rows = rows;
    m.cols = cols;
    return m;
}

// The buffer stays the caller's and must outlive the view.
bexoMat matView(int32_t rows, int32_t cols, float* data) {
    bexoMat m = matEmpty();
    m.dims = 2;
    m.rows = rows;
    m.cols = cols;
    m.external = 1;
    m.data = data;
    return m;
}

bool matValid(const bexoMat& m) {
    return m.data != nullptr || elementCount(m.rows, m.cols) == 0;
}

// The size check catches a failed matCreate(). The heap header takes over the elements, so they
// are freed here only when it cannot be allocated.
bexoMat* matNew(int32_t rows, int32_t cols) {
    bexoMat elements = matCreate(rows, cols);
    if (elements.rows != rows || elements.cols != cols) return nullptr;
    bexoMat* m = heapNew<bexoMat>(elements);
    if (!m) matFreeData(elements);
    return m;
}

// Resetting to empty drops the pointer, so a second call does not free it again.
void matFreeData(bexoMat& m) {
    if (!m.external) heapFree(m.data);
    m = matEmpty();
}

}  // namespace bexo

void bexoMatRelease(bexoMat* m) {
    if (!m) return;
    bexo::matFreeData(*m);
    bexo::heapDelete(m);
}

// Elements survive only when an owned matrix already has this size. A view is replaced by owned
// storage even at the same size, so later writes no longer reach the borrowed buffer. On false m
// is empty.
bool bexoMatReshape(bexoMat& m, int32_t rows, int32_t cols) {
    const bool borrows = m.external && m.data;
    if (m.rows == rows && m.cols == cols && !borrows && bexo::matValid(m)) return true;
    bexo::matFreeData(m);
    m = bexo::matCreate(rows, cols);
    return m.rows == rows && m.cols == cols;
}

// Owned elements are copied, while a view is shared by pointer. dst is freed first, so src must
// not view dst's elements, and a failed copy leaves dst empty.
bool bexoMatAssign(bexoMat& dst, const bexoMat& src) {
    if (&dst == &src) return true;
    bexo::matFreeData(dst);
    if (src.external) {
        dst = src;
        return true;
    }
    const size_t count = elementCount(src.rows, src.cols);
    float* copy = nullptr;
    if (count && src.data) {
        copy = bexo::heapArray<float>(count);
        if (!copy) return false;
        std::memcpy(copy, src.data, count * sizeof(float));
    }
    dst = src;
    dst.data = copy;
    return true;
}

// Needs a.cols == b.rows, which is not tested. The caller owns the result; null data means no
// elements or no memory.
bexoMat bexoMatMul(const bexoMat& a, const bexoMat& b) {
    bexoMat p = bexo::matCreate(a.rows, b.cols);
    if (!p.data) return p;
    for (int32_t i = 0; i < a.rows; ++i) {
        for (int32_t j = 0; j < b.cols; ++j) {
            float sum = 0.0f;
            for (int32_t k = 0; k < a.cols; ++k) sum += a.data[i * a.cols + k] * b.data[k * b.cols + j];
            p.data[i * p.cols + j] = sum;
        }
    }
    return p;
}

bexoMat bexoMatTranspose(const bexoMat& a) {
    bexoMat t = bexo::matCreate(a.cols, a.rows);
    if (!t.data) return t;
    for (int32_t i = 0; i < a.rows; ++i)
        for (int32_t j = 0; j < a.cols; ++j) t.data[j * t.cols + i] = a.data[i * a.cols + j];
    return t;
}

namespace bexo {

// The local result lets out be the same array as a or b.
void mul3x3(const float* a, const float* b, float* out) {
    float p[9];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            float sum = 0.0f;
            for (int k = 0; k < 3; ++k) sum += a[i * 3 + k] * b[k * 3 + j];
            p[i * 3 + j] = sum;
        }
    }
    std::memcpy(out, p, sizeof(p));
}

void transpose3x3(const float* a, float* out) {
    float t[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) t[j * 3 + i] = a[i * 3 + j];
    std::memcpy(out, t, sizeof(t));
}

// Adjugate over determinant, with c0 .. c2 the cofactors of the first row. For diag(2, 4, 1), c0
// is 4, det is 8 and the result is diag(0.5, 0.25, 1). A det of 0 is not tested and gives
// non-finite elements.
void invert3x3(const float* a, float* out) {
    const float c0 = a[4] * a[8] - a[5] * a[7];
    const float c1 = a[5] * a[6] - a[3] * a[8];
    const float c2 = a[3] * a[7] - a[4] * a[6];
    const float det = a[0] * c0 + a[1] * c1 + a[2] * c2;
    const float d = 1.0f / det;
    float r[9];
    r[0] = c0 * d;
    r[1] = (a[2] * a[7] - a[1] * a[8]) * d;
    r[2] = (a[1] * a[5] - a[2] * a[4]) * d;
    r[3] = c1 * d;
    r[4] = (a[0] * a[8] - a[2] * a[6]) * d;
    r[5] = (a[2] * a[3] - a[0] * a[5]) * d;
    r[6] = c2 * d;
    r[7] = (a[1] * a[6] - a[0] * a[7]) * d;
    r[8] = (a[0] * a[4] - a[1] * a[3]) * d;
    std::memcpy(out, r, sizeof(r));
}

float det3x3(const float* m) {
    return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
           m[2] * (m[3] * m[7] - m[4] * m[6]);
}

}  // namespace bexo

// BEXO_NORM_L2SQR is a sum of squares without a root. Relative types need b and divide by its
// norm: a = (3, 4) and b = (0, 5) give (9 + 1) / 25 = 0.4 for the squared one. b must be at least
// as large as a.
float bexoNorm(const bexoMat* a, const bexoMat* b, int type) {
    float sum = 0.0f;
    if (!b) {
        if (a->rows < 1 || a->cols < 1) return 0.0f;
        if (type != BEXO_NORM_L1 && type != BEXO_NORM_L2SQR) {
            __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "bexoNorm wrong bexoNormType %d\n", type);
            return 0.0f;
        }
        for (int32_t i = 0; i < a->rows; ++i) {
            const float* row = a->data + i * a->cols;
            for (int32_t j = 0; j < a->cols; ++j)
                sum += type == BEXO_NORM_L1 ? std::fabs(row[j]) : row[j] * row[j];
        }
        return sum;
    }
    if (a->rows >= 1 && a->cols >= 1) {
        if (type < BEXO_NORM_L1 || type > BEXO_NORM_RELATIVE_L2SQR) {
            __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "bexoNorm wrong bexoNormType %d\n", type);
            return 0.0f;
        }
        const bool absolute = type == BEXO_NORM_L1 || type == BEXO_NORM_RELATIVE_L1;
        for (int32_t i = 0; i < a->rows; ++i) {
            for (int32_t j = 0; j < a->cols; ++j) {
                const float d = a->data[i * a->cols + j] - b->data[i * b->cols + j];
                sum += absolute ? std::fabs(d) : d * d;
            }
        }
    }
    if (type == BEXO_NORM_RELATIVE_L1 || type == BEXO_NORM_RELATIVE_L2SQR) {
        float ref = 0.0f;
        const size_t count = elementCount(b->rows, b->cols);
        for (size_t k = 0; k < count; ++k)
            ref += type == BEXO_NORM_RELATIVE_L1 ? std::fabs(b->data[k]) : b->data[k] * b->data[k];
        // An all-zero b gives infinity, or NaN when the difference is zero too.
        sum = sum / ref;
    }
    return sum;
}

// Writes A * A^T to out, n x n. A column counts only when both rows' ranges hold it: [0, 4) and
// [2, 8) leave columns 2 and 3, and disjoint ranges give 0. The ranges must cover all nonzero
// elements.
void bexoMulSelfTransposedRanged(const float* A, int32_t n, int32_t m, float* out,
                                 const int32_t* ranges) {
    for (int32_t i = 0; i < n; ++i) {
        const float* ai = A + static_cast<size_t>(i) * m;
        for (int32_t j = i; j < n; ++j) {
            const float* aj = A + static_cast<size_t>(j) * m;
            const int32_t lo = ranges[2 * i] > ranges[2 * j] ? ranges[2 * i] : ranges[2 * j];
            const int32_t hi = ranges[2 * i + 1] < ranges[2 * j + 1] ? ranges[2 * i + 1] : ranges[2 * j + 1];
            float sum = 0.0f;
            for (int32_t k = lo; k < hi; ++k) sum += ai[k] * aj[k];
            out[static_cast<size_t>(i) * n + j] = sum;
        }
    }
    // The product is symmetric, so the lower triangle is copied from the upper one.
    for (int32_t r = 1; r < n; ++r)
        for (int32_t c = 0; c < r; ++c)
            out[static_cast<size_t>(r) * n + c] = out[static_cast<size_t>(c) * n + r];
}

// B holds p rows of m values and out is n x p. The solver passes its residuals as the single row,
// which yields the gradient.
void bexoMulTransposedRanged(const float* A, int32_t n, int32_t m, const float* B, int32_t p,
                             float* out, const int32_t* ranges) {
    for (int32_t i = 0; i < n; ++i) {
        const float* ai = A + static_cast<size_t>(i) * m;
        for (int32_t c = 0; c < p; ++c) {
            const float* bc = B + static_cast<size_t>(c) * m;
            float sum = 0.0f;
            for (int32_t k = ranges[2 * i]; k < ranges[2 * i + 1]; ++k) sum += ai[k] * bc[k];
            out[static_cast<size_t>(i) * p + c] = sum;
        }
    }
}
