// Cameras of the leading run of registered key frames: focal lengths and
// chained rotations from the pair homographies, bundle adjustment, wave
// correction, then the bounding boxes with the overlap cut.
#ifndef BEXO_CAMERA_KEYFRAME_BUNDLE_H
#define BEXO_CAMERA_KEYFRAME_BUNDLE_H

#include <stdint.h>

#include "engine/stitching_state.h"

class kamoImageRegister;
struct PanoCameraParams;

// Number of leading key frames of the panorama whose pairs are registered
// (at least 1). In reverse panning the panorama starts at the last key frame
// fed, so the run is counted from that end.
int32_t panoRegisteredRun(const int32_t* registrationStatus, int32_t accepted, bool reverse);

// `accepted` key frames were fed; *imageCount (at least 2) of them are kept.
int kamoKeyframeBundleAdjustment(kamoImageRegister* reg, float* boundingBoxes, int* imageCount,
                                 int32_t accepted);

// Median focal length of n >= 1 cameras (the mean of the middle two for an
// even n); scratch holds n floats.
float panoMedianFocal(const PanoCameraParams* cameras, int32_t n, float* scratch);

// The camera vector of the state.
bool panoCameraVectorResize(PanoCameraVector* cameras, int32_t n);
void panoCameraVectorRelease(PanoCameraVector* cameras);

// K * R^T of a camera: carries a panorama ray to its homogeneous pixel.
// False when the camera is not usable (missing or non-finite elements).
bool panoCameraWarpMatrix(const PanoCameraParams& camera, float M[9]);

#endif
