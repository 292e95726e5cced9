// Rows of a stage shared out in chunks: the pool's threads and the calling
// thread each take the next chunk when they are free, so a thread that the
// system holds back delays the stage by its chunk at most, not by a band.
#ifndef BEXO_COMPOSITING_ROW_CHUNKS_H
#define BEXO_COMPOSITING_ROW_CHUNKS_H

#include <stdint.h>

struct TaskPool;

namespace bexo {

// Work on rows [rowBegin, rowEnd); nonzero is a failure.
using RowChunkFunc = int32_t (*)(void* context, int32_t rowBegin, int32_t rowEnd);

// Runs fn over the rows of every band [starts[k], ends[k]), k < bands, in
// chunks of chunkRows (even, so that chunks of even bands hold whole chroma
// rows). Every chunk runs; returns 0, or a nonzero result of one of them.
// Without a pool (or with no thread running) the calling thread runs them all.
int32_t runRowChunks(TaskPool* pool, int32_t bands, const int32_t* starts, const int32_t* ends,
                     int32_t chunkRows, RowChunkFunc fn, void* context);

}  // namespace bexo

#endif
