// Feature points of one pyramid level inside the overlap region: one FAST-10
// corner per grid block (spread over the overlap), or every corner of the
// region when the grid finds too few.
#ifndef BEXO_REGISTRATION_GRID_CORNERS_H
#define BEXO_REGISTRATION_GRID_CORNERS_H

#include <cstdint>

#include "registration/fast10.h"

namespace bexo {

// Both take the level image (first pixel), its stride, buffer height, width
// and height, the inclusive region rowMin..rowMax, colMin..colMax (it may lie
// partly outside the image) and the feature arrays (row, column, score;
// at least 432 entries) with their count, which is set to 0 first.
//
// Grid: returns 0, or -1 when the region holds no cell (logged) or when its
// scratch cannot be had. At most 391 features.
int32_t featExtractCorners(const Fast10Ops& ops, const uint8_t* image, int32_t stride,
                           int32_t bufHeight, int32_t width, int32_t height, int32_t rowMin,
                           int32_t rowMax, int32_t colMin, int32_t colMax, float* rows,
                           float* cols, float* scores, int32_t* count);
// Whole region: returns 0 (an empty region gives no features), or -1 when its
// scratch cannot be had. At most 432 features.
int32_t featExtractCornersAll(const Fast10Ops& ops, const uint8_t* image, int32_t stride,
                              int32_t bufHeight, int32_t width, int32_t height,
                              int32_t rowMin, int32_t rowMax, int32_t colMin, int32_t colMax,
                              float* rows, float* cols, float* scores, int32_t* count);

// Grid geometry along one axis of the inset region: g blocks of b cells of
// `cell` pixels. `extent` below 0 counts as 0.
struct GridAxis {
    int64_t blocks, cellsPerBlock, cell;
};
GridAxis gridAxisLayout(int64_t extent, int64_t step, int64_t blocksWhenTiny);

}  // namespace bexo

#endif
