/*
 * Prepares the geometry of one key frame's warp and runs its row bands through the task pool. One
 * WarpGeometry and one column table are built on the calling thread, then every chunk reads them
 * through a shared PanoWarpRows. The chunks differ just in the rows they write. The pointers in
 * that struct refer to the caller's stack and heap, so they are good only until runRowChunks
 * returns.
 */
#include "compositing/warp.h"

#include "camera/camera_params.h"
#include "camera/keyframe_bundle.h"
#include "common/task_pool.h"
#include "compositing/row_chunks.h"
#include "platform/memory.h"

namespace bexo {

bool keyFrameWarpGeometry(const PanoStitchingState* state, const PanoBoundingBox* box,
                          int32_t projectionKind, int32_t imageIndex, WarpGeometry* g) {
    if (!state || !box || imageIndex < 0 || imageIndex >= state->cameras.size) return false;
    // On failure the fields below stay unset, so g may be used only after true.
    if (!cameraWarpMatrix(state->cameras.data[imageIndex], g->M)) return false;
    g->scale = state->projectionScale;
    g->uLeft = static_cast<int32_t>(box->uLeft);
    g->vTop = static_cast<int32_t>(box->vTop);
    g->projectionKind = projectionKind;
    return true;
}

}  // namespace bexo

namespace {
// The rows of a key frame; the geometry and column table are the key frame's,
// shared by its chunks.
struct PanoWarpRows {
    const bexo::WarpGeometry* geometry;
    const float* columns;
    const uint8_t* srcImage;
    int32_t srcWidth;
    int32_t srcHeight;
    uint8_t* dstImage;
    int32_t dstWidth;
    int32_t dstHeight;
};

int32_t warpChunk(void* context, int32_t rowStart, int32_t rowEnd) {
    const PanoWarpRows* t = static_cast<const PanoWarpRows*>(context);
    return bexo::warpRowsWithTable(*t->geometry, t->columns, t->srcImage, t->srcWidth, t->srcHeight,
                                   t->dstImage, t->dstWidth, t->dstHeight, rowStart, rowEnd, true);
}

// About 32K output pixels a chunk: a few tens of microseconds of work, many
// chunks a thread.
int32_t warpChunkRows(int32_t dstWidth) {
    // Clearing the low bit keeps the row count even, as an NV21 chroma row serves two luma rows. A
    // width of 3000 gives 32768 / 3000 = 10 rows; 20000 gives 1, which becomes 0 and is raised to
    // 2.
    const int32_t rows = (32768 / (dstWidth > 0 ? dstWidth : 1)) & ~1;
    return rows > 2 ? rows : 2;
}
}  // namespace

int32_t kamoMultithreadImageWarping(PanoStitchingState* state, int32_t i, int32_t dstWidth,
                                    int32_t dstHeight, int32_t srcWidth, int32_t srcHeight,
                                    const uint8_t* src, int32_t bands, const int32_t* bandStart,
                                    const int32_t* bandEnd, uint8_t* dst,
                                    const PanoBoundingBox* boxes, int32_t projectionKind) {
    if (bands < 1 || bands > TASK_POOL_SLOTS || !boxes) return -1;
    bexo::WarpGeometry g;
    if (!bexo::keyFrameWarpGeometry(state, boxes + i, projectionKind, i, &g) ||
        !bexo::warpSizesValid(src, srcWidth, srcHeight, dst, dstWidth, dstHeight))
        return -1;
    float* columns = bexo::warpColumnTable(g, dstWidth);
    if (!columns) return -1;
    PanoWarpRows rows = {&g, columns, src, srcWidth, srcHeight, dst, dstWidth, dstHeight};
    const int32_t result = bexo::runRowChunks(state->taskPool, bands, bandStart, bandEnd,
                                              warpChunkRows(dstWidth), warpChunk, &rows);
    // No chunk may still run here, since each one reads this table.
    bexo::heapFree(columns);
    return result == 0 ? 0 : -1;
}
