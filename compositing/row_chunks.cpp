/*
 * Numbers the chunks of a set of row bands in one sequence and lets threads draw those numbers
 * from a shared atomic counter until they run out. runRowChunks fills a record on its own stack,
 * hands it to the pool's helpers, draws chunks itself, and reads the result after the helpers are
 * done.
 */
#include "compositing/row_chunks.h"

#include <atomic>

#include "common/task_pool.h"

namespace {

struct SharedChunks {
    std::atomic<int32_t> next{0};
    std::atomic<int32_t> result{0};
    int32_t bands;
    const int32_t* starts;
    const int32_t* ends;
    int32_t firstChunk[TASK_POOL_SLOTS + 1];  // chunk number of each band's first row
    int32_t chunkRows;
    bexo::RowChunkFunc fn;
    void* context;
};

void takeChunks(SharedChunks* c) {
    const int32_t total = c->firstChunk[c->bands];
    // The numbers one thread draws only grow, so band moves forward and steps over empty bands.
    int32_t band = 0;
    for (int32_t k = c->next.fetch_add(1); k < total; k = c->next.fetch_add(1)) {
        while (k >= c->firstChunk[band + 1]) ++band;
        // With chunkRows 4 and bands [0, 10) and [10, 14), firstChunk is 0, 3, 4: number 2 gives
        // the short rest [8, 10) and number 3 gives [10, 14).
        const int32_t r0 = c->starts[band] + (k - c->firstChunk[band]) * c->chunkRows;
        const int32_t r1 = r0 + c->chunkRows < c->ends[band] ? r0 + c->chunkRows : c->ends[band];
        const int32_t r = c->fn(c->context, r0, r1);
        if (r != 0) c->result.store(r);
    }
}

int32_t chunkTask(void* record) {
    takeChunks(static_cast<SharedChunks*>(record));
    return 0;
}

}  // namespace

namespace bexo {

int32_t runRowChunks(TaskPool* pool, int32_t bands, const int32_t* starts, const int32_t* ends,
                     int32_t chunkRows, RowChunkFunc fn, void* context) {
    if (bands < 1 || bands > TASK_POOL_SLOTS || chunkRows < 1) return -1;
    SharedChunks c;
    c.bands = bands;
    c.starts = starts;
    c.ends = ends;
    c.chunkRows = chunkRows;
    c.fn = fn;
    c.context = context;
    c.firstChunk[0] = 0;
    for (int32_t b = 0; b < bands; ++b) {
        const int32_t rows = ends[b] > starts[b] ? ends[b] - starts[b] : 0;
        c.firstChunk[b + 1] = c.firstChunk[b] + (rows + chunkRows - 1) / chunkRows;
    }
    int32_t slots[TASK_POOL_SLOTS];
    int32_t helpers = pool ? taskPoolRunningSlots(pool, slots) : 0;
    // This thread takes chunks too: one chunk needs no helper.
    if (helpers > c.firstChunk[bands] - 1) helpers = c.firstChunk[bands] - 1;
    if (helpers > 0) {
        taskPoolBeginBatch(pool, helpers);
        for (int32_t k = 0; k < helpers; ++k) taskPoolSetCustFunc(pool, chunkTask, &c, slots[k]);
    }
    takeChunks(&c);
    // The helpers hold a pointer to c, so this function must not return before they finish.
    if (helpers > 0) taskPoolWaitAll(pool);
    return c.result.load();
}

}  // namespace bexo
