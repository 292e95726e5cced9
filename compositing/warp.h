// Warp stage: projects one key frame onto the panorama's cylinder or sphere.
#ifndef BEXO_COMPOSITING_WARP_H
#define BEXO_COMPOSITING_WARP_H

#include <stdint.h>

#include "common/stitching_state.h"

namespace bexo {

// Bilinear sample with 8-bit weights at a source position (clamped to the
// image; NaN reads as 0). dstChroma, when given, receives the V,U pair.
void warpBilinear(const uint8_t* src, int32_t srcWidth, int32_t srcHeight, float xs, float ys,
                  uint8_t* dstLuma, uint8_t* dstChroma);

// Geometry of one band: M carries a panorama ray to homogeneous source pixel
// coordinates (K * R^T, row-major); uLeft and vTop are the box's edges.
struct WarpGeometry {
    float M[9];
    float scale;
    int32_t uLeft;
    int32_t vTop;
    int32_t projectionKind;  // a bexo::ProjectionKind
};

// The geometry of key frame imageIndex from its camera, the projection scale
// and its bounding box; false when there is no such camera or its matrix is
// not finite.
bool keyFrameWarpGeometry(const PanoStitchingState* state, const PanoBoundingBox* box,
                          int32_t projectionKind, int32_t imageIndex, WarpGeometry* g);

// True when the source and destination exist and have sizes of at least 1.
bool warpSizesValid(const uint8_t* src, int32_t srcWidth, int32_t srcHeight, const uint8_t* dst,
                    int32_t dstWidth, int32_t dstHeight);

// The sines and cosines of the destination columns' angles (dstWidth rounded
// down to a multiple of 4 of each), the same for every band of one key frame.
// Free with heapFree; nullptr when it cannot be allocated.
float* warpColumnTable(const WarpGeometry& g, int32_t dstWidth);

// warpRows with a column table made by warpColumnTable for the same geometry
// and width; allocates nothing.
int32_t warpRowsWithTable(const WarpGeometry& g, const float* table, const uint8_t* src,
                          int32_t srcWidth, int32_t srcHeight, uint8_t* dst, int32_t dstWidth,
                          int32_t dstHeight, int32_t rowStart, int32_t rowEnd, bool vector);

// Writes rows [rowStart, rowEnd) of the tightly packed NV21 warped image.
// `vector` selects the vector form for the bulk of each row: NEON on
// AArch64, eight-column AVX2 with the fused instruction on x86-64 processors
// that have both, the portable form while tests force it; each writes the
// same bytes as the portable four-column form. Returns 0, or -1 when scratch
// cannot be had.
int32_t warpRows(const WarpGeometry& g, const uint8_t* src, int32_t srcWidth,
                 int32_t srcHeight, uint8_t* dst, int32_t dstWidth, int32_t dstHeight,
                 int32_t rowStart, int32_t rowEnd, bool vector);

}  // namespace bexo

// Warps the rows of key frame i's `bands` row bands (1 to TASK_POOL_SLOTS)
// in chunks that the pool's threads and the calling thread take as they
// come free. The column table is made once, on the calling thread, so the
// pool threads allocate nothing. Returns 0 when every band was written, -1
// otherwise (nothing is written when the table cannot be had).
int32_t kamoMultithreadImageWarping(PanoStitchingState* state, int32_t i, int32_t dstWidth,
                                    int32_t dstHeight, int32_t srcWidth, int32_t srcHeight,
                                    const uint8_t* src, int32_t bands, const int32_t* bandStart,
                                    const int32_t* bandEnd, uint8_t* dst,
                                    const PanoBoundingBox* boxes, int32_t projectionKind);

#endif
