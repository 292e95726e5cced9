// Cameras of the leading run of registered key frames: focal lengths and
// chained rotations from the pair homographies, bundle adjustment, wave
// correction, then the bounding boxes with the overlap cut.
#ifndef BEXO_CAMERA_KEYFRAME_BUNDLE_H
#define BEXO_CAMERA_KEYFRAME_BUNDLE_H

#include <stdint.h>

#include "common/stitching_state.h"

class kamoImageRegister;
struct PanoCameraParams;

namespace bexo {

// Number of leading key frames, in the order they were fed, registered to
// their predecessor (at least 1). A failed registration also fails every later
// key frame, so only this run can enter the panorama, whichever way it was
// panned.
int32_t registeredRun(const int32_t* registrationStatus, int32_t accepted);

// True when the adjusted cameras can be stitched: their matches' RMS in
// pixels is small and the adjusted focal stays near the pairs' own estimate.
bool adjustedCamerasTrusted(float adjustedFocal, float pairsFocal, float rmsPixels);

}  // namespace bexo

// *imageCount (at least 2) key frames of the run are kept.
int kamoKeyframeBundleAdjustment(kamoImageRegister* reg, float* boundingBoxes, int* imageCount);

namespace bexo {

// In reverse panning result making turns the whole store round; when only the
// first `kept` of the `accepted` key frames fed form the panorama, this brings
// them to slots 0 .. kept - 1 in panorama order, so each camera meets its own
// key frame.
void keepReversedRun(PanoStitchingState* state, int32_t accepted, int32_t kept);

// Median focal length of n >= 1 cameras (the mean of the middle two for an
// even n); scratch holds n floats.
float medianFocal(const PanoCameraParams* cameras, int32_t n, float* scratch);

// The camera vector of the state.
bool cameraVectorResize(CameraVector* cameras, int32_t n);
void cameraVectorRelease(CameraVector* cameras);

// K * R^T of a camera: carries a panorama ray to its homogeneous pixel.
// False when the camera is not usable (missing or non-finite elements).
bool cameraWarpMatrix(const PanoCameraParams& camera, float M[9]);

}  // namespace bexo

#endif
