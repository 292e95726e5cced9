/*
 * Builds NV21 test pictures and measures how far two pictures differ. Both generators supply luma
 * and chroma callbacks to the callback form of makeNv21, which takes its buffer from the plain
 * form and writes only picture bytes, so stride tails and padding keep the fill value. The same
 * seed and size give the same picture whatever the strides. The comparison functions walk two
 * planes with separate strides, so a packed picture can be compared with a padded one.
 */
#include "support/nv21.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

Nv21Image makeNv21(int width, int height, int strideY, int strideUV, int chromaPadding) {
    Nv21Image img;
    img.width = width;
    img.height = height;
    img.strideY = strideY ? strideY : width;
    // Rounds an odd width up to even so that V,U pairs stay whole: width 5 gives a stride of 6.
    img.strideUV = strideUV ? strideUV : (width + 1) & ~1;
    img.chromaPadding = chromaPadding;
    // The whole buffer starts as fill. An odd height rounds down for chroma: height 5 gives 2
    // chroma rows.
    img.data.assign(img.chromaOffset() + size_t(img.strideUV) * (height / 2), kNv21Fill);
    return img;
}

Nv21Image makeNv21(int width, int height, const std::function<uint8_t(int, int)>& luma,
                   const std::function<void(int, int, uint8_t*, uint8_t*)>& chroma, int strideY,
                   int strideUV, int chromaPadding) {
    Nv21Image img = makeNv21(width, height, strideY, strideUV, chromaPadding);
    for (int r = 0; r < height; ++r)
        for (int x = 0; x < width; ++x) img.lumaAt(x, r) = luma(x, r);
    for (int cr = 0; cr < height / 2; ++cr) {
        uint8_t* row = img.vu() + size_t(cr) * img.strideUV;
        // Writes width / 2 pairs, so with width 5 and the default stride of 6, bytes 4 and 5 of
        // each chroma row keep the fill value.
        for (int cx = 0; cx < width / 2; ++cx) chroma(cx, cr, &row[2 * cx], &row[2 * cx + 1]);
    }
    return img;
}

Nv21Image makeRandomNv21(int width, int height, uint32_t seed, int strideY, int strideUV,
                         int chromaPadding) {
    // One generator feeds both planes: luma first in row order, then V before U for each pair.
    // Changing this order changes the picture that a seed gives.
    std::mt19937 rng(seed);
    auto byte = [&rng]() { return uint8_t(rng() >> 24); };
    return makeNv21(
        width, height, [&](int, int) { return byte(); },
        [&](int, int, uint8_t* v, uint8_t* u) {
            *v = byte();
            *u = byte();
        },
        strideY, strideUV, chromaPadding);
}

namespace {
// Clamps before rounding, so the cast cannot wrap: 278.0 becomes 255 and -22.0 becomes 0.
uint8_t toByte(double v) { return uint8_t(std::lround(std::fmin(255.0, std::fmax(0.0, v)))); }
}  // namespace

namespace {

// Lattice value noise in [0, 1) with smooth interpolation.
double latticeValue(int64_t ix, int64_t iy, uint32_t seed) {
    // Unsigned arithmetic makes overflow and negative lattice coordinates well defined, so a point
    // hashes to the same value each time.
    uint64_t h = uint64_t(ix) * 0x9E3779B97F4A7C15ull ^ uint64_t(iy) * 0xC2B2AE3D27D4EB4Full ^
                 uint64_t(seed) * 0x165667B19E3779F9ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    // Keeps the top 53 bits, which a double holds exactly, so the quotient stays below 1.
    return double(h >> 11) / double(1ull << 53);
}

double valueNoise(double x, double y, uint32_t seed) {
    // floor, unlike a cast, rounds down for negative coordinates too, which keeps the offsets
    // within the cell in [0, 1).
    const double fx = std::floor(x), fy = std::floor(y);
    const int64_t ix = int64_t(fx), iy = int64_t(fy);
    // The curve has zero slope at 0 and 1, so neighbouring cells join without a visible crease.
    auto smooth = [](double t) { return t * t * (3.0 - 2.0 * t); };
    const double tx = smooth(x - fx), ty = smooth(y - fy);
    const double a = latticeValue(ix, iy, seed), b = latticeValue(ix + 1, iy, seed);
    const double c = latticeValue(ix, iy + 1, seed), d = latticeValue(ix + 1, iy + 1, seed);
    return (a + (b - a) * tx) * (1.0 - ty) + (c + (d - c) * tx) * ty;
}

// Octaves from 256 down to 2 pixels, finer ones weaker, as in photographs.
double fractal(double x, double y, uint32_t seed) {
    static const double kAmp[8] = {1.0, 0.70710678, 0.5, 0.35355339,
                                   0.25, 0.17677670, 0.125, 0.08838835};  // (cell / 256)^0.5
    double sum = 0.0, norm = 0.0, cell = 256.0;
    for (int o = 0; o < 8; ++o, cell /= 2.0) {
        // Subtracting 0.5 centres each octave on zero; dividing by the summed weights at the end
        // keeps the total within half a unit either way.
        sum += kAmp[o] * (valueNoise(x / cell, y / cell, seed) - 0.5);
        norm += kAmp[o];
        // Gives each octave its own lattice values; otherwise the same pattern would repeat at
        // every scale.
        seed = seed * 747796405u + 2891336453u;
    }
    return sum / norm;  // about -0.5 .. 0.5
}

}  // namespace

Nv21Image makeNaturalNv21(int width, int height, uint32_t seed, int strideY, int strideUV,
                          int chromaPadding) {
    return makeNv21(
        width, height,
        [&](int x, int r) {
            // Regions of different brightness give the picture object edges.
            const double region = fractal(x * 0.5, r * 0.5, seed + 3) > 0.0 ? 30.0 : -30.0;
            // The sum can span 128 - 30 - 120 = -22 to 128 + 30 + 120 = 278, so toByte has to
            // clamp it.
            return toByte(128.0 + region + 240.0 * fractal(x + 0.5, r + 0.5, seed));
        },
        [&](int cx, int cr, uint8_t* v, uint8_t* u) {
            // Samples the centre of the 2x2 luma block that the pair covers: for cx = 3, luma
            // columns 6 and 7 are sampled at 6.5 and 7.5, and the pair at 7.
            const double x = 2.0 * cx + 1.0, y = 2.0 * cr + 1.0;
            *v = toByte(128.0 + 120.0 * fractal(x, y, seed + 1));
            *u = toByte(128.0 + 120.0 * fractal(x, y, seed + 2));
        },
        strideY, strideUV, chromaPadding);
}

double planePsnr(const uint8_t* a, size_t strideA, const uint8_t* b, size_t strideB,
                 int widthBytes, int rows) {
    double sum = 0.0;
    for (int r = 0; r < rows; ++r)
        for (int x = 0; x < widthBytes; ++x) {
            const double d = double(a[r * strideA + x]) - double(b[r * strideB + x]);
            sum += d * d;
        }
    // Equal or empty planes leave before the divisions below, which would otherwise divide by
    // zero.
    if (sum == 0.0 || widthBytes <= 0 || rows <= 0) return std::numeric_limits<double>::infinity();
    const double mse = sum / (double(widthBytes) * rows);
    // A difference of 1 in every byte gives an mse of 1 and about 48.1 dB.
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

double lumaPsnr(const Nv21Image& a, const Nv21Image& b) {
    return planePsnr(a.y(), a.strideY, b.y(), b.strideY, a.width, a.height);
}

double chromaPsnr(const Nv21Image& a, const Nv21Image& b) {
    // Size comes from the first image, so the second must be at least as large. The byte count is
    // 2 * (width / 2), which leaves out the fill after an odd width.
    return planePsnr(a.vu(), a.strideUV, b.vu(), b.strideUV, 2 * (a.width / 2), a.height / 2);
}

PlaneDiff comparePlanes(const uint8_t* a, size_t strideA, const uint8_t* b, size_t strideB,
                        int widthBytes, int rows) {
    PlaneDiff d;
    for (int r = 0; r < rows; ++r)
        for (int x = 0; x < widthBytes; ++x) {
            const int diff = std::abs(int(a[r * strideA + x]) - int(b[r * strideB + x]));
            if (!diff) continue;
            // The count is tested before it is raised, so only the first difference in row order
            // sets the position.
            if (d.count++ == 0) {
                d.firstX = x;
                d.firstRow = r;
            }
            if (diff > d.maxAbs) d.maxAbs = diff;
        }
    return d;
}
