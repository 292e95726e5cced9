// Setting up and releasing the stitching state: what it owns from the
// registration, camera and compositing code is freed through their own calls.
#ifndef BEXO_ENGINE_STITCHING_STATE_LIFETIME_H
#define BEXO_ENGINE_STITCHING_STATE_LIFETIME_H

#include <stdint.h>

struct PanoStitchingState;

int32_t panoStitchingInitState(PanoStitchingState* state, int32_t viewFinderWidth,
                               int32_t viewFinderHeight, int32_t projectionKind,
                               float fCameraFocalLength, float fCameraPixelSize);
void panoStitchingReset(PanoStitchingState* state);
int32_t panoStitchingDeinit(PanoStitchingState* state);

namespace bexo {

// Frees what one panorama holds (stored key frames, working buffers, the
// registration object, the cameras). The result is left alone.
void stitchingReleasePanorama(PanoStitchingState* state);
// Abandons the panorama under way: frees what it holds and forgets its
// stored count and panning sense, so that the next key frame starts a new
// panorama as after a reset. The registration thread must not be running;
// the result and the request counters are left alone.
void stitchingAbandonPanorama(PanoStitchingState* state);
// Frees an unfetched result.
void stitchingReleaseResult(PanoStitchingState* state);
// Frees the feed's working buffers (registration frames, raw-frame buffers).
void stitchingReleaseWorkBuffers(PanoStitchingState* state);
// Deletes the registration object of the panorama, if any.
void stitchingDeleteRegistration(PanoStitchingState* state);

}  // namespace bexo

#endif
