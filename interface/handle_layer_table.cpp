/*
 * Keeps the atomic pointer to the function table through which the engine is called, starting at
 * the engine's own.
 */
#include "interface/handle_layer_table.h"

#include <atomic>

namespace BEXO {

namespace {

const HandleLayerTable kEngine = {
    bexoPanoTrackingInit,           bexoPanoTracking,
    bexoPanoTrackingRelease,        bexoPanoStitchingInit,
    bexoPanoStitchingFeedKeyframeJPEG, bexoPanoStitchingFeedKeyframeRaw,
    bexoPanoStitchingGetResult,     bexoPanoStitchingRelease,
};

std::atomic<const HandleLayerTable*> gCurrent{&kEngine};

}  // namespace

const HandleLayerTable* currentHandleLayer() { return gCurrent.load(std::memory_order_acquire); }

void setHandleLayer(const HandleLayerTable* table) {
    // Release pairs with the acquire load above, so a reader sees the new table's entries filled
    // in.
    gCurrent.store(table ? table : &kEngine, std::memory_order_release);
}

}  // namespace BEXO
