// Luma pyramid of one key frame: level 0 is the luma plane under the 3x3
// Gaussian, every further level the level above under [1 2 1] x [1 2 1] / 16
// (rounded up) sampled at even rows and columns.
#ifndef BEXO_REGISTRATION_LUMA_PYRAMID_H
#define BEXO_REGISTRATION_LUMA_PYRAMID_H

#include <cstdint>

namespace bexo {

// Fills levels[0 .. numLevels - 1] (first pixels of buffers laid out by the
// level tables); srcW is the luma row stride. srcH, channels, levelBufHeight
// and levelUnit are not read. Returns 0, or -1 when there is no level to
// build or no memory for the work row or the filter.
int32_t buildPyramids(int32_t srcH, int32_t srcW, int32_t channels, const uint8_t* luma,
                      int32_t numLevels, uint8_t* levels[10], const int32_t* levelStride,
                      const int32_t* levelBufHeight, const int32_t* levelUnit,
                      const int32_t* levelWidth, const int32_t* levelHeight);

}  // namespace bexo

#endif
