// First guess of the cameras from the pair homographies: one shared focal
// length and rotations chained from camera 0.
#ifndef BEXO_CAMERA_FOCAL_ESTIMATE_H
#define BEXO_CAMERA_FOCAL_ESTIMATE_H

#include <cstdint>

#include "camera/camera_params.h"

// Two focal estimates of one pair: f0 from the first two rows of H, f1 from
// its first two columns. H is row-major, column-vector form, h8 = 1.
void kamoFocalsFromHomography(const float H[9], float* f0, float* f1);

namespace bexo {

// H of pixels with the origin at the top-left corner, taken about the point
// (cx, cy) instead: T^-1 H T with T the shift by (cx, cy), scaled to h8 = 1.
void homographyAbout(const float H[9], double cx, double cy, float out[9]);

}  // namespace bexo

// n cameras, n - 1 pair homographies in top-left pixel coordinates (n >= 2),
// the principal point (ppx, ppy) of the key frames: every focals[i] (n
// entries) becomes the median of the finite pair estimates. The estimates
// hold for homographies about the principal point only, so each is taken
// there first. Returns 0, or -1 (focals untouched) when no pair gives a finite
// estimate.
int32_t kamoEstimateFocal(int32_t n, const float pairHomographies[][9], float ppx, float ppy,
                          float* focals);

// to.R = from.R K_from^-1 H^-1 K_to. Returns 0, or -1 (to unchanged) when the
// new rotation's storage cannot be had.
int32_t kamoRotationFromHomography(const PanoCameraParams& from, const float H[9],
                                   PanoCameraParams& to);

#endif
