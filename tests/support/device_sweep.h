// Sweeps of the phone's own geometry for the camera estimation: a 4:3 sensor
// whose long side spans 65 degrees, key frames spaced along the panning axis
// with the tracker's jitter, and the pair data in the form the registration
// leaves it (noisy whole-pixel matches with a few outliers, a homography fitted
// to the inliers in top-left pixel coordinates).
#ifndef BEXO_TESTS_DEVICE_SWEEP_H
#define BEXO_TESTS_DEVICE_SWEEP_H

#include <cstdint>

#include "support/device_camera.h"
#include "support/synthetic_cameras.h"

struct DeviceSweepPlan {
    int width = 1920;
    int height = 1080;
    int cameras = 5;
    double spacing = 0.5;     // of the key frame's side along the panning axis
    bool vertical = false;    // panning up instead of to the right
    double jitter = 0.1;      // tracker error, as a fraction of the spacing
    double noisePx = 0.5;     // sigma of the match positions
    double outliers = 0.03;   // fraction of matches put far off
    int matchesPerPair = 160;
    uint32_t seed = 1;
};

// The true rotations are in R, the true focal in focal.
SyntheticPano makeDeviceSweep(const DeviceSweepPlan& plan);

#endif
