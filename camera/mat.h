// Dense single-precision matrix record of the camera estimation, with the few
// operations the solver, the adjuster and the cameras perform on it.
#ifndef BEXO_CAMERA_MAT_H
#define BEXO_CAMERA_MAT_H

#include <cstdint>

// Elements are row-major with row stride `cols`. A record owns `data` exactly
// when `external` is zero.
struct bexoMat {
    int32_t dims;
    int32_t rows;
    int32_t cols;
    uint8_t external;
    float* data;
};

enum bexoNormType {
    BEXO_NORM_L1 = 0,
    BEXO_NORM_L2SQR = 1,
    BEXO_NORM_RELATIVE_L1 = 2,
    BEXO_NORM_RELATIVE_L2SQR = 3
};

namespace bexo {

// All-zero record: no shape, no storage.
bexoMat matEmpty();
// Owning rows x cols record, zero-filled; no storage when a size is below 1.
// On allocation failure the record comes back empty.
bexoMat matCreate(int32_t rows, int32_t cols);
// Borrowing rows x cols view over `data`.
bexoMat matView(int32_t rows, int32_t cols, float* data);
// True when the record holds storage for its shape (or needs none).
bool matValid(const bexoMat& m);

// Heap record, as the solver keeps them; null on failure.
bexoMat* matNew(int32_t rows, int32_t cols);

}  // namespace bexo

// Keeps m when it already has the shape and borrows nothing; otherwise gives it
// owned zero-filled storage. False (m left empty) on allocation failure.
bool bexoMatReshape(bexoMat& m, int32_t rows, int32_t cols);
// Deep copy of an owning src; a borrowing src yields a borrowing dst. False
// (dst left empty) on allocation failure.
bool bexoMatAssign(bexoMat& dst, const bexoMat& src);

namespace bexo {

// Frees owned elements and leaves the record empty.
void matFreeData(bexoMat& m);

}  // namespace bexo

// Frees owned elements and the heap record itself; null is accepted.
void bexoMatRelease(bexoMat* m);

// Products and transposes return new owning records (empty on allocation failure).
bexoMat bexoMatMul(const bexoMat& a, const bexoMat& b);
bexoMat bexoMatTranspose(const bexoMat& a);

namespace bexo {

// Raw 3x3 forms (row-major nine floats) with the same arithmetic as the
// record operations, for hot loops that must not allocate.
void mul3x3(const float* a, const float* b, float* out);
void transpose3x3(const float* a, float* out);
void invert3x3(const float* a, float* out);
float det3x3(const float* m);

}  // namespace bexo

float bexoNorm(const bexoMat* a, const bexoMat* b, int type);

// out (n x n) = A * A^T where row i of A (n x m) may be nonzero only in
// [ranges[2i], ranges[2i+1]); nothing outside the ranges is read.
void bexoMulSelfTransposedRanged(const float* A, int32_t n, int32_t m, float* out,
                                 const int32_t* ranges);
// out (n x p) = A * B^T over A's row ranges; B is p x m.
void bexoMulTransposedRanged(const float* A, int32_t n, int32_t m, const float* B, int32_t p,
                             float* out, const int32_t* ranges);

#endif
