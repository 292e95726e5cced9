// The tracker's lane forms against plain references: the tracking image's
// 4 x 4 reduction on sizes that leave partial lane groups, and the
// descriptor distances of the reference matching.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/ivu.h"
#include "platform/kdtree.h"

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

TEST(TrackerLanes, ReductionByFourMatchesTheBoxSum) {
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

// The reference matching's distances: the lanes against the byte-by-byte
// squared differences, on descriptors at the ends of the byte range too.
TEST(TrackerLanes, DescriptorDistanceMatchesTheByteDifferences) {
    uint8_t points[5][128];
    uint32_t s = 777u;
    for (int j = 0; j < 128; ++j) {
        points[0][j] = 0;
        points[1][j] = 255;
        points[2][j] = static_cast<uint8_t>(j % 2 ? 255 : 0);
        s = s * 1664525u + 1013904223u;
        points[3][j] = static_cast<uint8_t>(s >> 24);
        s = s * 1664525u + 1013904223u;
        points[4][j] = static_cast<uint8_t>(s >> 28);  // small values, as most descriptor bytes
    }
    for (const auto& q : points)
        for (const auto& p : points) {
            int64_t want = 0;
            for (int j = 0; j < 128; ++j) want += (int64_t{q[j]} - p[j]) * (int64_t{q[j]} - p[j]);
            bexo::DescriptorQuery prepared;
            bexo::prepareDescriptorQuery(q, &prepared);
            EXPECT_EQ(bexo::queryDistance(prepared, p, bexo::descriptorSquaredLength(p)), want);
            EXPECT_EQ(bexo::queryDistancePortable(prepared, p), want);
        }
}
