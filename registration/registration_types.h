// Records shared by the registration stages and their readers.
#ifndef BEXO_REGISTRATION_REGISTRATION_TYPES_H
#define BEXO_REGISTRATION_REGISTRATION_TYPES_H

#include <stdint.h>

#include "common/pano_limits.h"

namespace bexo {

enum {
    kMaxLevelFeatures = 432,
    kMaxPyramidLevels = 10
};

}  // namespace bexo

// Where the registration of a panorama leaves its results: the per-key-frame
// status and, per consecutive pair, the homography, the kept match count and
// the matched points (level-0 pixels, (x, y), first key frame in panorama
// order at [0]). All arrays have bexo::kMaxKeyframes entries and live in the
// stitching state; BindResults points the object at them.
struct PanoPairRegistration {
    float (*pairHomography)[9];
    uint32_t* pairMatchCount;
    int32_t (*pairMatches)[2][bexo::kMaxPairMatches][2];
};

namespace bexo {

struct RegistrationResults {
    int32_t* registrationStatus;
    PanoPairRegistration pairs;
};

}  // namespace bexo

#endif
