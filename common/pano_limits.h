// Limits shared by every stage of one panorama.
#ifndef BEXO_COMMON_PANO_LIMITS_H
#define BEXO_COMMON_PANO_LIMITS_H

enum {
    PANO_MAX_KEYFRAMES = 100,     // key frames of one panorama
    PANO_MAX_PAIR_MATCHES = 160   // kept matches of one key-frame pair
};

#endif
