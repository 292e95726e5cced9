// The handle-layer functions as the public objects reach them. An object takes
// the table current at its construction, so a test can put its own functions
// in place of the engine's.
#ifndef BEXO_INTERFACE_HANDLE_LAYER_TABLE_H
#define BEXO_INTERFACE_HANDLE_LAYER_TABLE_H

#include "engine/handle_layer.h"

namespace BEXO {

struct HandleLayerTable {
    decltype(&bexoPanoTrackingInit) trackingInit;
    decltype(&bexoPanoTracking) tracking;
    decltype(&bexoPanoTrackingRelease) trackingRelease;
    decltype(&bexoPanoStitchingInit) stitchingInit;
    decltype(&bexoPanoStitchingFeedKeyframeJPEG) stitchingFeedJPEG;
    decltype(&bexoPanoStitchingFeedKeyframeRaw) stitchingFeedRaw;
    decltype(&bexoPanoStitchingGetResult) stitchingGetResult;
    decltype(&bexoPanoStitchingRelease) stitchingRelease;
};

const HandleLayerTable* currentHandleLayer();
// Null restores the engine's functions. Call it while no object lives.
void setHandleLayer(const HandleLayerTable* table);

}  // namespace BEXO

#endif
