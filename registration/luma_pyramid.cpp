#include "registration/luma_pyramid.h"

#include "platform/ivu.h"
#include "platform/memory.h"

namespace {

// One level from the level above. The row above the first and the column
// left of the first count as the first (weights 3 and 1); the bottom and
// right edges need no rule since the level is half the size, truncated.
void reduceLevel(const uint8_t* src, int32_t srcWidth, int32_t srcStride, uint8_t* dst,
                 int32_t dstWidth, int32_t dstHeight, int32_t dstStride, uint16_t* t) {
    for (int32_t y = 0; y < dstHeight; ++y) {
        const uint8_t* mid = src + static_cast<int64_t>(2 * y) * srcStride;
        const uint8_t* below = mid + srcStride;
        if (y == 0) {
            for (int32_t x = 0; x < srcWidth; ++x)
                t[x] = static_cast<uint16_t>(3 * mid[x] + below[x]);
        } else {
            const uint8_t* above = mid - srcStride;
            for (int32_t x = 0; x < srcWidth; ++x)
                t[x] = static_cast<uint16_t>(above[x] + 2 * mid[x] + below[x]);
        }
        uint8_t* out = dst + static_cast<int64_t>(y) * dstStride;
        out[0] = static_cast<uint8_t>((3 * t[0] + t[1] + 15) >> 4);
        for (int32_t x = 1; x < dstWidth; ++x)
            out[x] = static_cast<uint8_t>((t[2 * x - 1] + 2 * t[2 * x] + t[2 * x + 1] + 15) >> 4);
    }
}

}  // namespace

namespace bexo {

int32_t buildPyramids(int32_t, int32_t srcW, int32_t, const uint8_t* luma, int32_t numLevels,
                      uint8_t* levels[10], const int32_t* levelStride, const int32_t*,
                      const int32_t*, const int32_t* levelWidth, const int32_t* levelHeight) {
    // A frame too small for one level has no buffer to write into.
    if (numLevels < 1 || !levels[0] || !luma) return -1;
    if (numLevels > 10) numLevels = 10;
    for (int32_t l = 1; l < numLevels; ++l)
        if (!levels[l]) return -1;
    uint16_t* work = heapArray<uint16_t>(static_cast<size_t>(levelWidth[0] > 0 ? levelWidth[0] : 1));
    if (!work) return -1;
    if (ivuFilterGaussian3x3u8_v2(luma, levelWidth[0], levelHeight[0], srcW, levels[0],
                                  levelStride[0], 1) != 0) {
        heapFree(work);
        return -1;
    }
    for (int32_t l = 1; l < numLevels; ++l)
        reduceLevel(levels[l - 1], levelWidth[l - 1], levelStride[l - 1], levels[l], levelWidth[l],
                    levelHeight[l], levelStride[l], work);
    heapFree(work);
    return 0;
}

}  // namespace bexo
