// Stand-in for the vision-primitives library: aligned image memory, plane
// scaling and flipping, a 3x3 Gaussian and homography fitting.
#ifndef BEXO_PLATFORM_IVU_H
#define BEXO_PLATFORM_IVU_H

#include <stdint.h>

int ivuSetOperationMode(int mode);
int ivuMemInit();
int ivuMemDeInit();
int ivuCleanUp();

namespace bexo {

// Observers for tests.
int operationMode();
int memInitCount();

}  // namespace bexo

// Aligned blocks; ivuMemFree accepts null.
void* ivuMemAlloc(uint32_t size, uint32_t alignment);
void ivuMemFree(void* p);

// Box reduction of a plane by 2^k in each direction (the destination size
// times 2^k must not exceed the source size).
int ivuScaleDownu8_v2(const uint8_t* src, int32_t srcWidth, int32_t srcHeight, int32_t srcStride,
                      uint8_t* dst, int32_t dstWidth, int32_t dstHeight, int32_t dstStride);
namespace bexo {
// The reduction by 4 that ivuScaleDownu8_v2 uses: the lanes of the target
// (SSE2 or NEON) where it has them, and the portable form it must match.
void scaleDownBy4(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstWidth,
                  int32_t dstHeight, int32_t dstStride);
void scaleDownBy4Portable(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstWidth,
                          int32_t dstHeight, int32_t dstStride);
}  // namespace bexo
// Halving of a plane (2x2 box).
int ivuScaleDownMNu8(const uint8_t* src, int32_t srcWidth, int32_t srcHeight, int32_t srcStride,
                     uint8_t* dst, int32_t dstWidth, int32_t dstHeight, int32_t dstStride);
// Halving of an interleaved two-channel plane; widths count pairs.
int ivuScaleDownMNInterleaveu8(const uint8_t* src, int32_t srcWidth, int32_t srcHeight,
                               int32_t srcStride, uint8_t* dst, int32_t dstWidth,
                               int32_t dstHeight, int32_t dstStride);
// direction 1 mirrors left-right, 2 upside down, 3 both (a half turn).
// src may equal dst (same stride) for an in-place flip.
int ivuFlipu8(const uint8_t* src, int32_t width, int32_t height, int32_t srcStride, uint8_t* dst,
              int32_t dstStride, int32_t direction);
// As ivuFlipu8 on 16-bit units (width in units, strides in bytes).
int ivuFlipu16(const uint8_t* src, int32_t width, int32_t height, int32_t srcStride, uint8_t* dst,
               int32_t dstStride, int32_t direction);
// [1 2 1] x [1 2 1] / 16 with rounding; border 1 replicates the edge pixels.
int ivuFilterGaussian3x3u8_v2(const uint8_t* src, int32_t width, int32_t height,
                              int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t border);

#endif
