/*
 * Maps handle-layer statuses to public codes through one shared switch, which two thin wrappers
 * enter with a flag for tracking or stitching.
 */
#include "interface/status_translation.h"

#include "BEXOPanorama.h"
#include "engine/handle_layer.h"

namespace BEXO {

namespace {

// The flag matters for two statuses only: kStatusNotSupported and kStatusNoResult keep codes of
// their own for stitching, while tracking gets the general failure for both.
int translate(int status, bool stitching) {
    switch (status) {
        case bexo::kStatusOk: return 0;
        case bexo::kStatusSweepEnded: return static_cast<int>(BEXO_STATUS_ENGINE_1);
        case bexo::kStatusEngine2: return static_cast<int>(BEXO_STATUS_ENGINE_2);
        case bexo::kStatusAgainstPanning: return static_cast<int>(BEXO_STATUS_AGAINST_PANNING);
        case bexo::kStatusNotSupported:
            return static_cast<int>(stitching ? BEXO_STATUS_NOT_SUPPORTED
                                              : BEXO_STATUS_GENERAL_FAILURE);
        case bexo::kStatusEngine6: return static_cast<int>(BEXO_STATUS_ENGINE_6);
        // Three separate statuses share one public code, so a caller cannot tell which one
        // occurred.
        case bexo::kStatusOutOfMemory:
        case bexo::kStatusOutOfMemory17:
        case bexo::kStatusOutOfMemory18: return static_cast<int>(BEXO_STATUS_OUT_OF_MEMORY);
        case bexo::kStatusNoResult:
            return static_cast<int>(stitching ? BEXO_STATUS_NO_RESULT
                                              : BEXO_STATUS_GENERAL_FAILURE);
        case bexo::kStatusEngine32: return static_cast<int>(BEXO_STATUS_ENGINE_32);
        // An unlisted status never passes through raw; a new one reads as a general failure until
        // it gets a case.
        default: return static_cast<int>(BEXO_STATUS_GENERAL_FAILURE);
    }
}

}  // namespace

int trackingStatusFromHandleLayer(int status) { return translate(status, false); }
int stitchingStatusFromHandleLayer(int status) { return translate(status, true); }

}  // namespace BEXO
