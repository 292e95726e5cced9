// NV21 through libjpeg's own scanline paths (support/test_jpeg.h), as the
// independent side of the JPEG tests.
#ifndef BEXO_TESTS_ENGINE_JPEG_REFERENCE_H
#define BEXO_TESTS_ENGINE_JPEG_REFERENCE_H

#include <cstdint>
#include <string>
#include <vector>

#include "support/nv21.h"

enum class RefLayout { Yuv420, Yuv444, Yuv422, Grey, Rgb, Cmyk };

struct RefEncodeOptions {
    RefLayout layout = RefLayout::Yuv420;
    int quality = 90;
    bool progressive = false;
};

// Encodes the NV21 image through jpeg_write_scanlines (chroma of each pair
// spread over its 2x2 block, downsampled back by the library).
std::vector<uint8_t> refEncode(const Nv21Image& img, const RefEncodeOptions& opt = {});

// Decodes through jpeg_read_scanlines into YCbCr with plain box upsampling
// and returns packed NV21 as the raw decoder lays it out (chroma of pair
// (cx, crow) taken at pixel (2cx, 2crow); an odd width's last chroma byte 0).
// False when libjpeg refuses the file.
bool refDecodeToNv21(const std::vector<uint8_t>& jpeg, Nv21Image* out);

// Sampling factors and size read from the frame header.
struct RefHeader {
    int width = 0, height = 0, components = 0;
    int h[4] = {}, v[4] = {};
    bool baseline = false;
};
bool refReadHeader(const std::vector<uint8_t>& jpeg, RefHeader* out);

// Offset of the first SOFn marker (FF C0..C2), -1 when none.
int findFrameHeader(const std::vector<uint8_t>& jpeg);

#endif
