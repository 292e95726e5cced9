/*
 * Checks two table-driven translations: filling an image's plane strides from its colour format,
 * width and generic stride, and mapping handle layer results to the status codes of the tracking
 * and stitching sides. Rows hold hand-made inputs with their expected outputs, and a row's name or
 * input value is streamed into the failure message to identify it.
 */
#include <gtest/gtest.h>

#include <array>

#include "BEXOPanorama.h"
#include "interface/default_strides.h"
#include "interface/status_translation.h"

using BEXO::ImageDimension;

namespace {

// One call of the stride rule. A non-zero first plane stride in before takes precedence over the
// generic stride, and a generic stride of 0 makes the width the source. With format 6, stride 0
// and width 641, the first plane gets 641 and both chroma planes get 321, half rounded up.
struct StrideCase {
    const char* name;
    BEXO::uint32 format;
    BEXO::uint32 width;
    BEXO::uint32 stride;
    std::array<BEXO::uint32, 3> before;
    // The row with stride 0xFFFFFFFF expects 0x80000000 for chroma. Rounding up as (s + 1) / 2 in
    // 32 bits would wrap to 0 there, so the halving must not add before it divides.
    std::array<BEXO::uint32, 3> after;
};

// Expected strides worked out by hand from the rule's table.
const StrideCase kStrideCases[] = {
    {"first plane set keeps the others", 1, 1920, 4096, {2000, 2048, 7}, {2000, 2048, 7}},
    {"first plane set: chroma follows it", 1, 1920, 4096, {2000, 0, 7}, {2000, 2000, 7}},
    {"first plane set: planar halves it", 6, 1920, 0, {641, 0, 0}, {641, 321, 321}},
    {"first plane set: packed keeps all", 3, 100, 0, {640, 0, 7}, {640, 0, 7}},
    {"gray generic", 0, 640, 704, {0, 5, 5}, {704, 0, 0}},
    {"gray width", 0, 640, 0, {0, 5, 5}, {640, 0, 0}},
    {"nv21 generic", 1, 1920, 1920, {0, 0, 0}, {1920, 1920, 0}},
    {"nv21 generic overwrites chroma", 1, 1920, 2048, {0, 100, 9}, {2048, 2048, 0}},
    {"nv21 width keeps chroma", 1, 1920, 0, {0, 2048, 0}, {1920, 2048, 0}},
    {"nv12 width fills chroma", 2, 1280, 0, {0, 0, 3}, {1280, 1280, 0}},
    {"2 bytes per pixel", 3, 100, 0, {0, 4, 4}, {200, 0, 0}},
    {"3 bytes per pixel", 4, 100, 0, {0, 0, 0}, {300, 0, 0}},
    {"4 bytes per pixel", 5, 100, 0, {0, 0, 0}, {400, 0, 0}},
    {"packed generic", 5, 100, 512, {0, 4, 4}, {512, 0, 0}},
    {"planar odd width", 6, 641, 0, {0, 0, 0}, {641, 321, 321}},
    {"planar keeps given chroma", 7, 641, 0, {0, 400, 0}, {641, 400, 321}},
    {"planar generic odd", 7, 100, 101, {0, 400, 400}, {101, 51, 51}},
    {"planar generic largest", 6, 1, 0xFFFFFFFFu, {0, 0, 0}, {0xFFFFFFFFu, 0x80000000u, 0x80000000u}},
    {"unknown generic clears", 8, 640, 640, {0, 3, 3}, {0, 0, 0}},
    {"unknown width clears", 9, 640, 0, {0, 3, 3}, {0, 0, 0}},
};

}  // namespace

TEST(DefaultStrides, FollowTheFormatTable) {
    for (const StrideCase& c : kStrideCases) {
        ImageDimension d{};
        d.width = c.width;
        d.height = 10;
        d.stride = c.stride;
        for (int i = 0; i < 3; ++i) d.planeStride[i] = c.before[i];
        BEXO::setDefaultStrides(&d, c.format);
        EXPECT_EQ((std::array<BEXO::uint32, 3>{d.planeStride[0], d.planeStride[1],
                                              d.planeStride[2]}),
                  c.after)
            << c.name;
        // Width and generic stride are inputs to the rule and must come back unchanged, including
        // a generic stride of 0.
        EXPECT_EQ(d.width, c.width) << c.name;
        EXPECT_EQ(d.stride, c.stride) << c.name;
    }
}

TEST(DefaultStrides, ImageFormUsesItsOwnColourFormat) {
    BEXO::Image img{};
    img.sDim.width = 1920;
    img.sDim.stride = 1920;
    img.colorFormat = BEXO::BEXO_COLORFORMAT_YUV_NV21;
    BEXO::setImageDefaultStrides(&img);
    EXPECT_EQ(img.sDim.planeStride[0], 1920u);
    EXPECT_EQ(img.sDim.planeStride[1], 1920u);
    EXPECT_EQ(img.sDim.planeStride[2], 0u);
}

// The two mappings differ for 5 and 19 only; in the other rows both sides agree. The values around
// the known ones, such as 15, 22 and 33, fall to the general failure. So do -1 and 256, and 256
// would pass as 0, success, if the value were cut to 8 bits.
TEST(StatusTranslation, BothWorkersMapTheWholeRange) {
    struct Row {
        int hl;
        BEXO::uint32 tracking;
        BEXO::uint32 stitching;
    };
    const Row rows[] = {
        {0, 0, 0},
        {1, 0xF0010003u, 0xF0010003u},
        {2, 0xF0010004u, 0xF0010004u},
        {3, 0xF0010005u, 0xF0010005u},
        {4, 0xF0000001u, 0xF0000001u},
        {5, 0xF0000001u, 0xF0000004u},
        {6, 0xF0010007u, 0xF0010007u},
        {7, 0xF0000001u, 0xF0000001u},
        {8, 0xF0000001u, 0xF0000001u},
        {15, 0xF0000001u, 0xF0000001u},
        {16, 0xF0000002u, 0xF0000002u},
        {17, 0xF0000002u, 0xF0000002u},
        {18, 0xF0000002u, 0xF0000002u},
        {19, 0xF0000001u, 0xF0010006u},
        {22, 0xF0000001u, 0xF0000001u},
        {31, 0xF0000001u, 0xF0000001u},
        {32, 0xF0000006u, 0xF0000006u},
        {33, 0xF0000001u, 0xF0000001u},
        {-1, 0xF0000001u, 0xF0000001u},
        {256, 0xF0000001u, 0xF0000001u},
    };
    for (const Row& r : rows) {
        // The failure codes have their top bit set, so the cast to unsigned lets them compare
        // equal to the literals in the table.
        EXPECT_EQ(static_cast<BEXO::uint32>(BEXO::trackingStatusFromHandleLayer(r.hl)), r.tracking)
            << r.hl;
        EXPECT_EQ(static_cast<BEXO::uint32>(BEXO::stitchingStatusFromHandleLayer(r.hl)),
                  r.stitching)
            << r.hl;
    }
}
