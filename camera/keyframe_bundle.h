// Cameras of the longest run of joined key frames: focal lengths and
// chained rotations from the pair homographies, bundle adjustment, wave
// correction, then the bounding boxes with the overlap cut.
#ifndef BEXO_CAMERA_KEYFRAME_BUNDLE_H
#define BEXO_CAMERA_KEYFRAME_BUNDLE_H

#include <stdint.h>

#include "common/stitching_state.h"

class kamoImageRegister;
struct PanoCameraParams;

namespace bexo {

// Key frames first .. first + count - 1, in the order they were fed.
struct JoinedRun {
    int32_t first;
    int32_t count;
};

// The longest run of the `accepted` key frames in which each is joined to the
// one before it (registrationStatus[k] nonzero: key frames k - 1 and k
// joined); of runs of equal length the earliest; a single key frame when no
// pair joined.
JoinedRun longestJoinedRun(const int32_t* registrationStatus, int32_t accepted);

// Moves what is indexed by key frame or by pair so that the rest of the
// panorama sees the run [first, first + count) of the `stored` key frames as
// key frames 0 .. count - 1 fed one after the other: the stored JPEGs (in
// reverse panning already turned round over `stored`, as result making does
// before the cameras are estimated), the pair records, the overlap colour
// statistics and the registration status (1 within the run, 0 after it).
void keepRun(PanoStitchingState* state, int32_t stored, int32_t first, int32_t count,
             bool reversed);

// True when the adjusted cameras can be stitched: the adjusted focal stays
// near the pairs' own estimate, and their matches' RMS is at most 4 pixels,
// or, while no pair stands out from the others, 0.75 % of longSide (the
// frame's longer side).
bool adjustedCamerasTrusted(float adjustedFocal, float pairsFocal, float rmsPixels, int32_t longSide,
                            bool onePairStandsOut);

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
