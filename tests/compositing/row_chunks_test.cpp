#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "compositing/row_chunks.h"
#include "common/task_pool.h"
#include "platform/test_hooks.h"

namespace {

// Counts how often each row is visited and fails the chunk that holds
// failRow.
struct Visits {
    std::vector<std::atomic<int>> rows;
    std::atomic<int> chunks{0};
    std::atomic<int> widest{0};
    int failRow = -1;
    explicit Visits(int n) : rows(n) {}
};

int32_t visit(void* context, int32_t r0, int32_t r1) {
    Visits* v = static_cast<Visits*>(context);
    for (int32_t r = r0; r < r1; ++r) v->rows[r]++;
    ++v->chunks;
    int w = v->widest.load();
    while (r1 - r0 > w && !v->widest.compare_exchange_weak(w, r1 - r0)) {
    }
    return v->failRow >= r0 && v->failRow < r1 ? 5 : 0;
}

}  // namespace

// Every row of every band is visited once, in chunks of at most chunkRows,
// whatever the pool, and rows outside the bands are left alone.
TEST(RowChunks, VisitEveryBandRowOnce) {
    struct Case {
        int threads;  // 0: no pool
        std::vector<int> starts, ends;
        int chunkRows, chunks;
    };
    const Case cases[] = {
        {4, {0, 10, 20}, {10, 20, 30}, 4, 9},   // 3 + 3 + 3 chunks, the last of each short
        {2, {0, 6}, {6, 40}, 8, 6},             // bands of unequal size
        {3, {2, 12}, {8, 12}, 2, 3},            // an empty band, rows outside the bands
        {0, {0, 16}, {16, 33}, 16, 3},          // no pool: the caller does all
        {5, {0}, {3}, 8, 1},                    // one chunk: no helper needed
    };
    for (const Case& c : cases) {
        const int rows = 40;
        Visits v(rows);
        TaskPool pool{};
        if (c.threads) {
            ASSERT_EQ(taskPoolCreate(&pool, c.threads), 0);
        }
        const int bands = static_cast<int>(c.starts.size());
        EXPECT_EQ(bexo::runRowChunks(c.threads ? &pool : nullptr, bands, c.starts.data(), c.ends.data(),
                                     c.chunkRows, visit, &v),
                  0);
        if (c.threads) bexo::taskPoolStopAll(&pool);
        std::vector<int> want(rows, 0);
        for (int b = 0; b < bands; ++b)
            for (int r = c.starts[b]; r < c.ends[b]; ++r) want[r] = 1;
        for (int r = 0; r < rows; ++r) EXPECT_EQ(v.rows[r].load(), want[r]) << "row " << r;
        EXPECT_EQ(v.chunks.load(), c.chunks);
        EXPECT_LE(v.widest.load(), c.chunkRows);
    }
    EXPECT_EQ(bexo::liveThreads(), 0);
}

// A failing chunk fails the call, and the other chunks still run.
TEST(RowChunks, AFailedChunkFailsTheCallAfterAllRun) {
    Visits v(32);
    v.failRow = 13;
    TaskPool pool{};
    ASSERT_EQ(taskPoolCreate(&pool, 3), 0);
    const int32_t starts[] = {0, 16}, ends[] = {16, 32};
    EXPECT_EQ(bexo::runRowChunks(&pool, 2, starts, ends, 4, visit, &v), 5);
    bexo::taskPoolStopAll(&pool);
    for (int r = 0; r < 32; ++r) EXPECT_EQ(v.rows[r].load(), 1) << "row " << r;
    EXPECT_EQ(bexo::runRowChunks(nullptr, 0, starts, ends, 4, visit, &v), -1);
}
