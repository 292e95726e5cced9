#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "compositing/warp.h"
#include "common/stitching_state.h"
#include "common/task_pool.h"
#include "platform/test_hooks.h"
#include "support/fault_injection.h"
#include "support/prepared_panorama.h"

namespace {

// Every destination pixel of a band sampled at one source position near the
// right and bottom edges: the chroma neighbours stay inside an exact-size
// source (the sanitizer build turns any read past it into a failure).
TEST(WarpBand, ChromaClampsAtTheRightAndBottomEdges) {
    const int sw = 38, sh = 22, dw = 16, dh = 8;
    const struct {
        float x, y;
    } spots[] = {{sw - 1.3f, sh - 1.3f}, {sw - 0.2f, 3.0f}, {5.0f, sh - 0.4f}, {sw + 9.0f, sh + 9.0f},
                 {sw - 2.5f, sh - 2.5f}};
    for (const auto& spot : spots) {
        // Heap blocks of the exact sizes.
        std::unique_ptr<uint8_t[]> src(new uint8_t[sw * sh * 3 / 2]);
        for (int i = 0; i < sw * sh * 3 / 2; ++i) src[i] = uint8_t(i * 13 + 7);
        std::unique_ptr<uint8_t[]> dst(new uint8_t[dw * dh * 3 / 2]);
        // x = X cos u, y = Y cos u, z = cos u: every pixel lands on (X, Y).
        bexo::WarpGeometry g{{0, 0, spot.x, 0, 0, spot.y, 0, 0, 1}, 1000.0f, 0, 0, 1};
        for (bool vector : {true, false}) {
            std::memset(dst.get(), 0, dw * dh * 3 / 2);
            ASSERT_EQ(bexo::warpRows(g, src.get(), sw, sh, dst.get(), dw, dh, 0, dh, vector), 0);
            // The clamped position's pair: the last pair of the last chroma
            // row at most, within the rounding of the 8-bit weights.
            const float xs = std::min(spot.x, float(sw - 1)), ys = std::min(spot.y, float(sh - 1));
            const int cx = std::min(int(xs) & ~1, sw - 2), cy = std::min(int(ys) / 2, sh / 2 - 1);
            int lo = 255, hi = 0;
            for (int dy = 0; dy <= 1; ++dy)
                for (int dx = 0; dx <= 2; dx += 2) {
                    const int yy = std::min(cy + dy, sh / 2 - 1), xx = std::min(cx + dx, sw - 2);
                    const int v = src[sw * sh + yy * sw + xx];
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
            const int got = dst[dw * dh + 4];  // V of pair 2, chroma row 0
            EXPECT_GE(got, lo - 3);
            EXPECT_LE(got, hi);
        }
    }
}

// A band whose scratch cannot be had fails the stage and leaves its rows.
TEST(WarpBand, FailedScratchFailsTheStage) {
    PreparedPanorama p(preparedLayout(160, 64, 200, 160, 150, {0, 80}));
    ASSERT_NE(p.state, nullptr);
    std::vector<uint8_t> src(200 * 160 * 3 / 2, 90);
    std::vector<uint8_t> dst(160 * 64 * 3 / 2, 77);
    const int32_t starts[4] = {0, 16, 32, 48}, ends[4] = {16, 32, 48, 64};
    ASSERT_EQ(taskPoolCreate(p.state->taskPool, 4), 0);
    {
        bexo::hookFailFrom(bexo::hookAlloc, 1);
        EXPECT_EQ(kamoMultithreadImageWarping(p.state, 0, 160, 64, 200, 160, src.data(), 4, starts, ends,
                                              dst.data(), p.state->boundingBoxes, 1),
                  -1);
        bexo::hookReset();
    }
    for (uint8_t b : dst) ASSERT_EQ(b, 77);
    for (uint32_t k = 0; k < src.size(); ++k) src[k] = uint8_t(k * 7 + k / 200);
    // The bands share one geometry and column table made before they start:
    // the stage allocates as much in four bands as in one, and with every
    // allocation after those failing it still writes what the row kernel,
    // which makes its own table, writes band by band.
    const int32_t whole[1] = {64};
    int64_t made[2] = {0, 0};
    for (int b = 0; b < 2; ++b) {
        bexo::hookFailNth(bexo::hookAlloc, 0);
        ASSERT_EQ(kamoMultithreadImageWarping(p.state, 0, 160, 64, 200, 160, src.data(), b ? 4 : 1,
                                              starts, b ? ends : whole, dst.data(),
                                              p.state->boundingBoxes, 1),
                  0);
        made[b] = bexo::hookCalls(bexo::hookAlloc);
        bexo::hookReset();
    }
    EXPECT_EQ(made[0], made[1]);
    std::fill(dst.begin(), dst.end(), 77);
    {
        bexo::hookFailFrom(bexo::hookAlloc, made[1] + 1);
        EXPECT_EQ(kamoMultithreadImageWarping(p.state, 0, 160, 64, 200, 160, src.data(), 4, starts,
                                              ends, dst.data(), p.state->boundingBoxes, 1),
                  0);
        bexo::hookReset();
    }
    std::vector<uint8_t> byBand(dst.size(), 77);
    bexo::WarpGeometry g;
    ASSERT_TRUE(bexo::keyFrameWarpGeometry(p.state, p.state->boundingBoxes, 1, 0, &g));
    for (int k = 0; k < 4; ++k)
        ASSERT_EQ(bexo::warpRows(g, src.data(), 200, 160, byBand.data(), 160, 64, starts[k], ends[k], true),
                  0);
    EXPECT_EQ(dst, byBand);
    EXPECT_NE(dst[0], 77);
    bexo::taskPoolStopAll(p.state->taskPool);
}

}  // namespace
