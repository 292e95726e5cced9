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
    img.strideUV = strideUV ? strideUV : (width + 1) & ~1;
    img.chromaPadding = chromaPadding;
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
        for (int cx = 0; cx < width / 2; ++cx) chroma(cx, cr, &row[2 * cx], &row[2 * cx + 1]);
    }
    return img;
}

Nv21Image makeRandomNv21(int width, int height, uint32_t seed, int strideY, int strideUV,
                         int chromaPadding) {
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
uint8_t toByte(double v) { return uint8_t(std::lround(std::fmin(255.0, std::fmax(0.0, v)))); }
}  // namespace

Nv21Image makeSmoothNv21(int width, int height, int strideY, int strideUV, int chromaPadding) {
    // Scales follow the picture size, so every size shows the same scene.
    const double s = 2.0 * M_PI / std::fmax(width, height);
    auto field = [s](double x, double y, double phase) {
        return std::sin(1.3 * s * x + phase) * std::cos(0.9 * s * y - phase) +
               0.5 * std::sin(3.1 * s * (x + 0.6 * y) + 2.0 * phase) +
               0.25 * std::cos(7.3 * s * (0.8 * x - y) + phase);
    };
    return makeNv21(
        width, height, [&](int x, int r) { return toByte(128.0 + 60.0 * field(x, r, 0.0)); },
        [&](int cx, int cr, uint8_t* v, uint8_t* u) {
            const double x = 2.0 * cx + 0.5, y = 2.0 * cr + 0.5;
            *v = toByte(128.0 + 30.0 * field(x, y, 1.7));
            *u = toByte(128.0 + 30.0 * field(x, y, -2.3));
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
    if (sum == 0.0 || widthBytes <= 0 || rows <= 0) return std::numeric_limits<double>::infinity();
    const double mse = sum / (double(widthBytes) * rows);
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

double lumaPsnr(const Nv21Image& a, const Nv21Image& b) {
    return planePsnr(a.y(), a.strideY, b.y(), b.strideY, a.width, a.height);
}

double chromaPsnr(const Nv21Image& a, const Nv21Image& b) {
    return planePsnr(a.vu(), a.strideUV, b.vu(), b.strideUV, 2 * (a.width / 2), a.height / 2);
}

PlaneDiff comparePlanes(const uint8_t* a, size_t strideA, const uint8_t* b, size_t strideB,
                        int widthBytes, int rows) {
    PlaneDiff d;
    for (int r = 0; r < rows; ++r)
        for (int x = 0; x < widthBytes; ++x) {
            const int diff = std::abs(int(a[r * strideA + x]) - int(b[r * strideB + x]));
            if (!diff) continue;
            if (d.count++ == 0) {
                d.firstX = x;
                d.firstRow = r;
            }
            if (diff > d.maxAbs) d.maxAbs = diff;
        }
    return d;
}
