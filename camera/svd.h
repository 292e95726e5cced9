// One-sided Jacobi SVD for the small matrices of the camera estimation, and
// conversions between rotation vectors and rotation matrices.
#ifndef BEXO_CAMERA_SVD_H
#define BEXO_CAMERA_SVD_H

#include "camera/mat.h"

// A holds n rows of m elements. On return w holds the n singular values in
// descending order, the rows of A are orthonormal and V (n x n) is the
// accumulated rotation: input = V^T diag(w) A.
void kamoJacobiSvd(bexoMat& A, bexoMat& w, bexoMat& V, int m, int n);

// w gets the k = min(rows, cols) singular values. For rows >= cols, u becomes
// M x M (M = rows) with the left singular vectors in its first k columns and v
// k x k with the right singular vectors as rows: A = u diag(w) v. Null outputs
// are skipped. False when the working block cannot be had.
bool bexoSvd(const bexoMat& A, bexoMat& w, bexoMat* u, bexoMat* v);

namespace bexo {

// u v of the decomposition of a 3x3 matrix (the orthogonal matrix nearest to
// it), computed on the stack with the same arithmetic as bexoSvd.
void nearestOrthogonal3x3(const float* src, float* out);

}  // namespace bexo

// A 3x1 or 1x3 src (at least three elements) gives a rotation matrix in the
// first nine elements of dst; a 3x3 src gives a rotation vector in the first
// three. Any other shape leaves dst untouched.
void bexoRodrigues(const bexoMat& src, bexoMat& dst);

namespace bexo {

// The two directions on plain arrays.
void rodriguesToMatrix(const float* r, float* R);
void rodriguesToVector(const float* R, float* r);

}  // namespace bexo

#endif
