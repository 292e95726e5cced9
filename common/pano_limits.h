// Limits shared by every stage of one panorama.
#ifndef BEXO_COMMON_PANO_LIMITS_H
#define BEXO_COMMON_PANO_LIMITS_H

namespace bexo {

enum {
    kMaxKeyframes = 100,          // key frames of one panorama
    kMaxPairMatches = 160         // kept matches of one key-frame pair
};

}  // namespace bexo

#endif
