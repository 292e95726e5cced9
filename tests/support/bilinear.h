// Bilinear sample of an 8-bit plane, the tests' one interpolation: the scene
// renderer draws frames with it and the references read truth through it.
#ifndef BEXO_TESTS_BILINEAR_H
#define BEXO_TESTS_BILINEAR_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// The plane is w x h with rows w apart; (x, y) is clamped to it, so the
// edges are replicated.
inline double bilinearSample(const uint8_t* plane, int w, int h, double x, double y) {
    x = std::min(std::max(x, 0.0), static_cast<double>(w - 1));
    y = std::min(std::max(y, 0.0), static_cast<double>(h - 1));
    int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
    if (x0 > w - 2) x0 = std::max(0, w - 2);
    if (y0 > h - 2) y0 = std::max(0, h - 2);
    const double fx = x - x0, fy = y - y0;
    const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
    const uint8_t* r0 = plane + static_cast<size_t>(y0) * w;
    const uint8_t* r1 = plane + static_cast<size_t>(y1) * w;
    const double top = r0[x0] + (r0[x1] - r0[x0]) * fx;
    const double bottom = r1[x0] + (r1[x1] - r1[x0]) * fx;
    return top + (bottom - top) * fy;
}

inline double bilinearSample(const std::vector<uint8_t>& plane, int w, int h, double x, double y) {
    return bilinearSample(plane.data(), w, h, x, y);
}

#endif
