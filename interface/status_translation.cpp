#include "interface/status_translation.h"

#include "BEXOPanorama.h"

namespace BEXO {

namespace {

int translate(int status, bool stitching) {
    switch (status) {
        case 0: return 0;
        case 1: return static_cast<int>(BEXO_STATUS_ENGINE_1);
        case 2: return static_cast<int>(BEXO_STATUS_ENGINE_2);
        case 3: return static_cast<int>(BEXO_STATUS_AGAINST_PANNING);
        case 5:
            return static_cast<int>(stitching ? BEXO_STATUS_NOT_SUPPORTED
                                              : BEXO_STATUS_GENERAL_FAILURE);
        case 6: return static_cast<int>(BEXO_STATUS_ENGINE_6);
        case 16:
        case 17:
        case 18: return static_cast<int>(BEXO_STATUS_OUT_OF_MEMORY);
        case 19:
            return static_cast<int>(stitching ? BEXO_STATUS_NO_RESULT
                                              : BEXO_STATUS_GENERAL_FAILURE);
        case 32: return static_cast<int>(BEXO_STATUS_ENGINE_32);
        default: return static_cast<int>(BEXO_STATUS_GENERAL_FAILURE);
    }
}

}  // namespace

int trackingStatusFromHandleLayer(int status) { return translate(status, false); }
int stitchingStatusFromHandleLayer(int status) { return translate(status, true); }

}  // namespace BEXO
