#include "interface/default_strides.h"

namespace BEXO {

namespace {

// Bytes per pixel of the single-plane formats 0 and 3 to 5.
uint32 packedBytesPerPixel(uint32 colorFormat) {
    switch (colorFormat) {
        case 3: return 2;
        case 4: return 3;
        case 5: return 4;
        default: return 1;
    }
}

}  // namespace

void setDefaultStrides(ImageDimension* sDim, uint32 colorFormat) {
    if (!sDim) return;
    uint32* ps = sDim->planeStride;
    if (ps[0] != 0) {
        // Given luma rows, a chroma stride left at 0 follows them: the
        // semi-planar chroma row is as long as a luma row, a planar one half.
        if ((colorFormat == 1 || colorFormat == 2) && ps[1] == 0) ps[1] = ps[0];
        if (colorFormat == 6 || colorFormat == 7) {
            const uint32 half = ps[0] / 2 + (ps[0] & 1u);
            if (ps[1] == 0) ps[1] = half;
            if (ps[2] == 0) ps[2] = half;
        }
        return;
    }
    const uint32 s = sDim->stride;
    const uint32 w = sDim->width;
    if (colorFormat >= 8) {
        ps[0] = ps[1] = ps[2] = 0;
        return;
    }
    if (colorFormat == 1 || colorFormat == 2) {
        // Semi-planar: the interleaved chroma row is as long as a luma row.
        ps[0] = s ? s : w;
        if (s) ps[1] = s;
        else if (ps[1] == 0) ps[1] = w;
        ps[2] = 0;
        return;
    }
    if (colorFormat == 6 || colorFormat == 7) {
        // Planar: each chroma plane has half the columns, rounded up.
        const uint32 base = s ? s : w;
        const uint32 half = base / 2 + (base & 1u);
        ps[0] = base;
        if (s || ps[1] == 0) ps[1] = half;
        if (s || ps[2] == 0) ps[2] = half;
        return;
    }
    ps[0] = s ? s : w * packedBytesPerPixel(colorFormat);
    ps[1] = 0;
    ps[2] = 0;
}

void setImageDefaultStrides(Image* image) {
    if (!image) return;
    setDefaultStrides(&image->sDim, image->colorFormat);
}

}  // namespace BEXO
