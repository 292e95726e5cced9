#include "compositing/warp.h"

#include "camera/camera_params.h"
#include "camera/keyframe_bundle.h"
#include "common/task_pool.h"
#include "platform/memory.h"

namespace bexo {

bool keyFrameWarpGeometry(const PanoStitchingState* state, const PanoBoundingBox* box,
                          int32_t projectionKind, int32_t imageIndex, WarpGeometry* g) {
    if (!state || !box || imageIndex < 0 || imageIndex >= state->cameras.size) return false;
    if (!cameraWarpMatrix(state->cameras.data[imageIndex], g->M)) return false;
    g->scale = state->projectionScale;
    g->uLeft = static_cast<int32_t>(box->uLeft);
    g->vTop = static_cast<int32_t>(box->vTop);
    g->projectionKind = projectionKind;
    return true;
}

}  // namespace bexo

namespace {
// One band of a key frame; the geometry and column table are the key frame's,
// shared by its bands.
struct PanoWarpBandTask {
    const bexo::WarpGeometry* geometry;
    const float* columns;
    const uint8_t* srcImage;
    int32_t srcWidth;
    int32_t srcHeight;
    uint8_t* dstImage;
    int32_t dstWidth;
    int32_t dstHeight;
    int32_t rowStart;
    int32_t rowEnd;
    int32_t result;
};
}  // namespace

int32_t kamoImageWarpingTask(void* record) {
    PanoWarpBandTask* t = static_cast<PanoWarpBandTask*>(record);
    t->result = bexo::warpRowsWithTable(*t->geometry, t->columns, t->srcImage, t->srcWidth,
                                        t->srcHeight, t->dstImage, t->dstWidth, t->dstHeight,
                                        t->rowStart, t->rowEnd, true);
    return 0;
}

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
    PanoWarpBandTask tasks[TASK_POOL_SLOTS];
    int32_t slots[TASK_POOL_SLOTS];
    const int32_t threads = bexo::taskPoolRunningSlots(state->taskPool, slots);
    for (int32_t k = 0; k < bands; ++k)
        tasks[k] = {&g, columns, src, srcWidth, srcHeight, dst, dstWidth, dstHeight,
                    bandStart[k], bandEnd[k], -1};
    // A slot without a thread runs its task on this thread, so the batch
    // always completes.
    taskPoolBeginBatch(state->taskPool, bands);
    for (int32_t k = 0; k < bands; ++k)
        taskPoolSetCustFunc(state->taskPool, kamoImageWarpingTask, &tasks[k],
                            k < threads ? slots[k] : k);
    taskPoolWaitAll(state->taskPool);
    bexo::heapFree(columns);
    for (int32_t k = 0; k < bands; ++k)
        if (tasks[k].result != 0) return -1;
    return 0;
}
