// Pyramid level buffers for the registration kernel tests and benchmarks,
// laid out by the registration object's rule.
#ifndef BEXO_TESTS_REGISTRATION_TEST_PYRAMID_H
#define BEXO_TESTS_REGISTRATION_TEST_PYRAMID_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "registration/luma_pyramid.h"

// Fill of fresh buffers, so tests see what the builder leaves untouched.
constexpr uint8_t kSentinel = 0xA5;

// Level buffers made by the registration object's rule: halve while the
// smaller side stays at 41 or more, at most 7 levels, 16-pixel borders.
struct TestPyramid {
    std::vector<std::vector<uint8_t>> buffers;
    uint8_t* levels[10] = {};
    int32_t stride[10] = {}, bufHeight[10] = {}, unit[10] = {}, width[10] = {}, height[10] = {};
    int32_t numLevels = 0;

    // minSide 41 is the registration object's rule; a smaller one allows
    // level shapes that rule never makes.
    TestPyramid(int32_t w, int32_t h, int32_t minSide = 41, uint8_t fill = kSentinel) {
        int32_t m = std::min(w, h);
        if (m < minSide) return;
        for (;;) {
            const int l = numLevels;
            stride[l] = w + 32;
            bufHeight[l] = h + 32;
            unit[l] = 1;
            width[l] = w;
            height[l] = h;
            buffers.emplace_back(static_cast<size_t>(stride[l]) * bufHeight[l], fill);
            levels[l] = buffers.back().data() + 16 * stride[l] + 16;
            ++numLevels;
            if (numLevels == 7 || m / 2 < minSide) break;
            w /= 2;
            h /= 2;
            m /= 2;
        }
    }
    int32_t build(const uint8_t* luma, int32_t srcW, int32_t levelsToBuild) {
        return bexo::buildPyramids(height[0], srcW, 1, luma, levelsToBuild, levels, stride,
                                   bufHeight, unit, width, height);
    }
    uint8_t at(int l, int r, int c) const { return levels[l][r * stride[l] + c]; }
};

#endif
