// The tracking image's 4 x 4 reduction: its lane form and its portable form
// against a plain box sum, on sizes that leave partial lane groups.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/ivu.h"

namespace {

struct ReductionCase {
    const char* name;
    int32_t dstWidth, dstHeight;
    int32_t padding;  // source stride beyond the 4 * dstWidth bytes read
    int fill;         // 0 random bytes, 1 all 255 (the largest sums)
};

// Source exactly as large as the rows read, so a read past the last row's
// end shows under AddressSanitizer.
std::vector<uint8_t> makeSource(const ReductionCase& c, int32_t stride) {
    const size_t size = static_cast<size_t>(4 * c.dstHeight - 1) * stride + 4 * c.dstWidth;
    std::vector<uint8_t> src(size);
    uint32_t s = 12345u + static_cast<uint32_t>(c.dstWidth * 31 + c.padding);
    for (uint8_t& v : src) {
        s = s * 1664525u + 1013904223u;
        v = c.fill == 1 ? 255 : static_cast<uint8_t>(s >> 24);
    }
    return src;
}

std::vector<uint8_t> boxReference(const std::vector<uint8_t>& src, int32_t stride, int32_t w,
                                  int32_t h) {
    std::vector<uint8_t> out(static_cast<size_t>(w) * h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            int sum = 0;
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i) sum += src[static_cast<size_t>(4 * y + j) * stride + 4 * x + i];
            out[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>((sum + 8) / 16);
        }
    return out;
}

}  // namespace

TEST(TrackingImageLanes, ReductionByFourMatchesTheBoxSum) {
    const ReductionCase cases[] = {
        {"one output", 1, 1, 0, 0},
        {"one short of a lane group", 15, 3, 0, 0},
        {"one lane group", 16, 2, 0, 0},
        {"one past a lane group", 17, 3, 1, 0},
        {"odd width, odd stride", 33, 5, 13, 0},
        {"tracking width, padded rows", 480, 4, 64, 0},
        {"largest sums", 47, 3, 3, 1},
    };
    for (const ReductionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t stride = 4 * c.dstWidth + c.padding;
        const std::vector<uint8_t> src = makeSource(c, stride);
        const std::vector<uint8_t> expected = boxReference(src, stride, c.dstWidth, c.dstHeight);
        // A destination stride past the width: the bytes between rows stay.
        const int32_t dstStride = c.dstWidth + 3;
        std::vector<uint8_t> lanes(static_cast<size_t>(dstStride) * c.dstHeight, 0xA5);
        std::vector<uint8_t> portable(lanes);
        bexo::scaleDownBy4(src.data(), stride, lanes.data(), c.dstWidth, c.dstHeight, dstStride);
        bexo::scaleDownBy4Portable(src.data(), stride, portable.data(), c.dstWidth, c.dstHeight,
                                   dstStride);
        EXPECT_EQ(lanes, portable);
        for (int32_t y = 0; y < c.dstHeight; ++y)
            for (int32_t x = 0; x < dstStride; ++x) {
                const uint8_t want = x < c.dstWidth ? expected[static_cast<size_t>(y) * c.dstWidth + x] : 0xA5;
                ASSERT_EQ(lanes[static_cast<size_t>(y) * dstStride + x], want) << "x " << x << " y " << y;
            }
    }
}
