// Double-precision reference of the camera adjustment: the least-squares
// optimum of the focal-scaled differences of the unit rays of every pair
// match, over one shared focal and a rotation per camera (camera 0 fixed),
// found by Gauss-Newton on central differences in double.
#ifndef BEXO_TESTS_RAY_BUNDLE_REFERENCE_H
#define BEXO_TESTS_RAY_BUNDLE_REFERENCE_H

#include <vector>

#include "support/synthetic_cameras.h"

struct RayBundleSolution {
    double focal = 0;
    std::vector<Mat3d> R;  // camera 0 as given
    double rms = 0;        // over the matches
};

// Starts from the true cameras of the panorama; the optimum is near them.
RayBundleSolution solveRayBundleReference(const SyntheticPano& p);

#endif
