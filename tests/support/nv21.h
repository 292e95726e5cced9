// NV21 images for tests: a luma plane, optional chroma padding, then
// height / 2 rows of V,U pairs. Bytes outside the picture (stride tails and
// padding) hold kNv21Fill so that stray reads and writes show.
#ifndef BEXO_TESTS_NV21_H
#define BEXO_TESTS_NV21_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

constexpr uint8_t kNv21Fill = 0xA5;

struct Nv21Image {
    int width = 0;
    int height = 0;
    int strideY = 0;
    int strideUV = 0;
    int chromaPadding = 0;
    std::vector<uint8_t> data;

    size_t chromaOffset() const { return size_t(strideY) * height + chromaPadding; }
    uint8_t* y() { return data.data(); }
    const uint8_t* y() const { return data.data(); }
    uint8_t* vu() { return data.data() + chromaOffset(); }
    const uint8_t* vu() const { return data.data() + chromaOffset(); }
    uint8_t& lumaAt(int x, int row) { return data[size_t(row) * strideY + x]; }
    uint8_t lumaAt(int x, int row) const { return data[size_t(row) * strideY + x]; }
    // Pair (cx, crow): V at offset 0, U at offset 1.
    uint8_t vAt(int cx, int crow) const { return vu()[size_t(crow) * strideUV + 2 * cx]; }
    uint8_t uAt(int cx, int crow) const { return vu()[size_t(crow) * strideUV + 2 * cx + 1]; }
};

// Zero strides mean packed (strideY = width, strideUV = width rounded up to even).
Nv21Image makeNv21(int width, int height, int strideY = 0, int strideUV = 0,
                   int chromaPadding = 0);

// Luma from luma(x, row); V and U of pair (cx, crow) from chroma(cx, crow, &v, &u).
Nv21Image makeNv21(int width, int height, const std::function<uint8_t(int, int)>& luma,
                   const std::function<void(int, int, uint8_t*, uint8_t*)>& chroma,
                   int strideY = 0, int strideUV = 0, int chromaPadding = 0);

// Uniform random bytes inside the picture.
Nv21Image makeRandomNv21(int width, int height, uint32_t seed, int strideY = 0,
                         int strideUV = 0, int chromaPadding = 0);

// Smooth, natural-looking content: fractal value noise with detail from 256
// down to 2 pixels, finer detail weaker, and regions with soft-cornered
// edges between them, as in photographs; a fair subject
// for lossy round trips. The seed picks the scene.
Nv21Image makeNaturalNv21(int width, int height, uint32_t seed = 1, int strideY = 0,
                          int strideUV = 0, int chromaPadding = 0);

// PSNR in dB of two planes of `widthBytes` x `rows` (infinite when equal).
double planePsnr(const uint8_t* a, size_t strideA, const uint8_t* b, size_t strideB,
                 int widthBytes, int rows);
double lumaPsnr(const Nv21Image& a, const Nv21Image& b);
// Over the width / 2 pairs of the height / 2 chroma rows.
double chromaPsnr(const Nv21Image& a, const Nv21Image& b);

struct PlaneDiff {
    int64_t count = 0;  // differing bytes
    int firstX = -1;    // first difference in row order, -1 when none
    int firstRow = -1;
    int maxAbs = 0;
};
PlaneDiff comparePlanes(const uint8_t* a, size_t strideA, const uint8_t* b, size_t strideB,
                        int widthBytes, int rows);

#endif
