#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "compositing/seam_blending.h"
#include "compositing/seam_search.h"
#include "common/task_pool.h"
#include "platform/test_hooks.h"

namespace {

// A pool with its threads for the duration of a test.
struct PoolFixture {
    std::unique_ptr<TaskPool> pool{new TaskPool};
    explicit PoolFixture(int threads) {
        std::memset(pool.get(), 0, sizeof(TaskPool));
        EXPECT_EQ(taskPoolCreate(pool.get(), threads), 0);
    }
    ~PoolFixture() { bexo::taskPoolStopAll(pool.get()); }
};

std::vector<uint8_t> noise(int W, int H, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> img(size_t(W) * H * 3 / 2);
    for (auto& v : img) v = uint8_t(rng());
    return img;
}

}  // namespace

// The launchers hand the work to the pool and return only when it is done;
// with fewer threads than tasks the refused tasks still run.
TEST(StageLaunchers, SeamAndBlendingOnThePoolEqualDirectCalls) {
    const int W = 96, H = 64, off = 30;
    for (int threads : {4, 1}) {
        PoolFixture pf(threads);
        std::vector<uint8_t> prev = noise(W, H, 1), cur = noise(W, H, 2);

        // Seam of pair (1, 2): image table, per-pair tables, offsets.
        std::vector<int32_t> seamPool(H, -1), seamDirect(H, -2);
        uint8_t* images[3] = {nullptr, prev.data(), cur.data()};
        const int32_t widths[2] = {0, W - off}, rows[2] = {0, H};
        int32_t* outs[2] = {nullptr, seamPool.data()};
        const int32_t offsets[3] = {0, 200, 200 + off};
        kamoMultithreadSeamFinding(pf.pool.get(), 2, images, widths, rows, outs, offsets, W);
        kamoSeamFinding(prev.data(), cur.data(), W - off, H, seamDirect.data(), 200, 200 + off, W);
        EXPECT_EQ(seamPool, seamDirect);

        // Blending of the current image along that seam, in four bands.
        std::vector<int32_t> optSeam(H);
        std::vector<int16_t> dY(H), dV(H), dU(H);
        for (int r = 0; r < H; ++r) {
            optSeam[r] = 200 + off + seamDirect[r];
            dY[r] = int16_t(r % 41 - 20);
            dV[r] = int16_t(r % 11 - 5);
            dU[r] = int16_t(5 - r % 11);
        }
        // The bands share one pyramid: four bands allocate what one does.
        std::vector<uint8_t> pooled = cur, whole = cur, direct = cur;
        const int32_t starts[4] = {0, H / 4, H / 2, 3 * H / 4};
        const int32_t ends[4] = {H / 4, H / 2, 3 * H / 4, H};
        const int32_t all[1] = {H};
        int64_t made[2];
        for (int b = 0; b < 2; ++b) {
            bexo::hookFailNth(bexo::hookAlloc, 0);
            kamoMultithreadImageBlendingV(pf.pool.get(), optSeam.data(), dY.data(), dV.data(),
                                          dU.data(), 200 + off, b ? pooled.data() : whole.data(),
                                          H, W, b ? 4 : 1, starts, b ? ends : all);
            made[b] = bexo::hookCalls(bexo::hookAlloc);
            bexo::hookReset();
        }
        EXPECT_EQ(made[0], made[1]);
        KAMOImageBlendingV b(H);
        b.blendRows(optSeam.data(), dY.data(), dV.data(), dU.data(), 200 + off, direct.data(), W,
                    0, H);
        EXPECT_EQ(pooled, direct) << threads << " threads";
        EXPECT_EQ(whole, direct) << threads << " threads";
        EXPECT_NE(pooled, cur);
    }
    EXPECT_EQ(bexo::liveThreads(), 0);
}
