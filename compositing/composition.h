// The composition driver: turns the stored key frames and their cameras into
// the panorama JPEG, strip by strip, turned by 90 degrees.
#ifndef BEXO_COMPOSITING_COMPOSITION_H
#define BEXO_COMPOSITING_COMPOSITION_H

#include <stdint.h>

#include "common/stitching_state.h"

// Returns the JPEG (general heap, owned by the caller) and stores its length,
// or null when the panorama cannot be made.
uint8_t* kamoPanoramaStitchingCompose(PanoStitchingState* state, int32_t* imageCount, int32_t W,
                                      int32_t H, int32_t ch, int32_t warpW, int32_t warpH,
                                      int32_t panoH, uint32_t* outSize, int32_t projectionKind);

namespace bexo {

// True when the layout can be composed: sizes within the encoder's and the
// seam's limits and every step strictly inside the warped width.
bool compositionLayoutValid(int32_t imageCount, const int32_t* offsets, int32_t warpW,
                            int32_t warpH, int32_t panoH);

// The most leading key frames (at least 2) whose layout can be composed,
// or 0 when not even the first two can.
int32_t compositionLayoutPrefix(int32_t imageCount, const int32_t* offsets, int32_t warpW,
                                int32_t warpH, int32_t panoH);

// Test switch, off by default: when on, the driver waits for the image-loading
// and strip-writer threads right after starting each, so their work runs one
// step at a time instead of beside the composition. The result is the same.
void compositionSetSequentialForTesting(bool sequential);

}  // namespace bexo

#endif
