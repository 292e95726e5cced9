// Records shared by the registration stages and their readers.
#ifndef BEXO_REGISTRATION_REGISTRATION_TYPES_H
#define BEXO_REGISTRATION_REGISTRATION_TYPES_H

#include <stdint.h>

#include "common/pano_limits.h"

enum {
    PANO_MAX_LEVEL_FEATURES = 432,
    PANO_MAX_PYRAMID_LEVELS = 10
};

// Where the registration of a panorama leaves its results: the per-key-frame
// status and, per consecutive pair, the homography, the kept match count and
// the matched points (level-0 pixels, (x, y), first key frame in panorama
// order at [0]). All arrays have PANO_MAX_KEYFRAMES entries and live in the
// stitching state; BindResults points the object at them.
struct PanoPairRegistration {
    float (*pairHomography)[9];
    uint32_t* pairMatchCount;
    int32_t (*pairMatches)[2][PANO_MAX_PAIR_MATCHES][2];
};

struct PanoRegistrationResults {
    int32_t* registrationStatus;
    PanoPairRegistration pairs;
};

#endif
