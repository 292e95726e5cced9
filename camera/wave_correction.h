// Levels the panorama: removes the tilt that all adjusted rotations share.
#ifndef BEXO_CAMERA_WAVE_CORRECTION_H
#define BEXO_CAMERA_WAVE_CORRECTION_H

#include <cstdint>

#include "camera/mat.h"

enum bexoWaveCorrectionKind {
    BEXO_WAVE_CORRECT_HORIZONTAL = 0,
    BEXO_WAVE_CORRECT_VERTICAL = 1
};

// Multiplies every 3x3 rotation on the left by one levelling frame. Returns 0,
// or -1 (rotations unchanged) when new element storage cannot be had.
int32_t bexoWaveCorrection(bexoMat* rotations, int32_t count, int32_t kind);

// Eigen-decomposition of a symmetric 3x3 matrix (upper triangle read):
// eigenvalues descending into values (3x1), unit eigenvectors as rows of
// vectors (3x3, determinant +1). Returns the rotation count, or -1 when the
// outputs cannot be allocated.
int32_t bexoEigenSymmetric3x3(const void* unused, const bexoMat& A, bexoMat& values,
                              bexoMat& vectors);

namespace bexo {

// The same on plain arrays: a[9] in, values[3] and vectors[9] out.
int32_t eigenSymmetric3x3Raw(const float* a, float* values, float* vectors);

}  // namespace bexo

#endif
