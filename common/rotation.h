// Quarter turns of 8-bit planes and NV21 images.
//
// Clockwise by 90: source (row y, column x) lands on destination row x,
// column srcHeight - 1 - y; by 270 on row srcWidth - 1 - x, column y. The
// turned image is srcHeight wide and srcWidth high. Source and destination
// must not overlap.
#ifndef BEXO_COMMON_ROTATION_H
#define BEXO_COMMON_ROTATION_H

#include <stdint.h>

// Returns 0, or -1 (nothing written) for an angle other than 90 or 270, a null
// pointer, or a stride shorter than its row.
int32_t kamoRotateU8(const uint8_t* src, uint32_t srcWidth, uint32_t srcHeight,
                     uint32_t srcStride, uint8_t* dst, uint32_t dstStride, int32_t angle);

// Luma at src; chroma (srcHeight / 2 rows of V,U pairs, stride srcStride) at
// src + srcStride * srcHeight + chromaPadding. The turned chroma plane starts
// right after the turned luma plane, at dst + dstStride * srcWidth. V,U pairs
// move as one unit. Returns -1 (nothing written) when a size or stride is odd,
// for an angle other than 90 or 270, a null pointer or a stride shorter than
// its row.
int32_t kamoRotateNV21(const uint8_t* src, uint32_t srcWidth, uint32_t srcHeight,
                       uint32_t srcStride, uint32_t chromaPadding, uint8_t* dst,
                       uint32_t dstStride, int32_t angle);

// The 90-degree core: turns the first (srcHeight & ~15) rows and
// (srcWidth & ~15) columns, 16 x 16 tiles at a time, into their places of
// the whole turned plane. Does nothing when srcHeight < 16.
void kamoRotateU8Block16(uint32_t srcWidth, uint32_t srcHeight, uint32_t srcStride,
                         const uint8_t* src, uint32_t dstStride, uint8_t* dst);

namespace bexo {

// One tile of each kind: a 16 x 16 byte tile or an 8 x 8 tile of 16-bit
// pairs, read at srcStride from its top-left byte and written at dstStride to
// the top-left byte of its turned place.
typedef void (*RotateTileFn)(const uint8_t* src, uint32_t srcStride, uint8_t* dst,
                             uint32_t dstStride);
struct RotateTileCores {
    RotateTileFn u8Turn90;
    RotateTileFn u8Turn270;
    RotateTileFn u16Turn90;
    RotateTileFn u16Turn270;
};

// The portable tile cores, and the vector ones (null where the target has
// none). The kernels above run the vector cores when they exist, unless
// tests force the portable forms.
const RotateTileCores& rotateTileCoresPortable();
const RotateTileCores* rotateTileCoresVector();

}  // namespace bexo

#endif
