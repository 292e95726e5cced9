// BlurD feature tracker: keeps the blob features of a reference tracking
// image and accumulates the median displacement of a few good matches.
#ifndef BEXO_TRACKING_BLURD_TRACKER_H
#define BEXO_TRACKING_BLURD_TRACKER_H

#include <stdint.h>

#include "platform/blob_descriptor.h"
#include "platform/kdtree.h"

enum {
    BLURD_OK = 0,
    BLURD_ERR_MEMORY = 1,     // allocation or tree failure
    BLURD_ERR_DESCRIPTOR = 2, // the descriptor library failed to set up
    BLURD_ERR_NO_FEATURE = 3,
    BLURD_ERR_NO_MATCH = 4
};

struct BlurDFeature {
    float x;
    float y;
    int32_t trackId;  // -1 for none, else the point's identity across references
    float descriptor[128];
};

struct BlurDTrack {
    uint32_t mode;
    hkdKDTreeHandle tree;
    float offsetX;  // content offset since the reference was last set
    float offsetY;
    int32_t refCount;  // 0: no reference
    int32_t nextTrackId;
    BlurDFeature* reference;
    float* refInvLength;
    uint8_t* refBytes;
};

namespace bexo {
// The blob-descriptor calls the tracker goes through; tests put scripted
// features in their place.
struct BlurDFeatureSource {
    bexo::BlobDescriptor* (*init)(int32_t width, int32_t height, int32_t stride);
    int32_t (*features)(bexo::BlobDescriptor* handle, const uint8_t* image, int32_t maxFeatures,
                        BlurDKeypoint* keypoints, uint8_t* descriptors, int32_t* count);
    void (*release)(bexo::BlobDescriptor* handle);
};
// Null restores the blob-descriptor library.
void BlurDTracker_SetFeatureSource(const BlurDFeatureSource* source);
}  // namespace bexo

BlurDTrack* BlurDTracker_CreateTrack(uint32_t mode);
int32_t BlurDTracker_SetReference(const uint8_t* image, int32_t width, int32_t height,
                                  int32_t stride, BlurDTrack* track);
int32_t BlurDTracker_TrackFrame(const uint8_t* image, int32_t width, int32_t height,
                                int32_t stride, BlurDTrack* track);
// Accepts a null *pTrack and leaves *pTrack null.
void BlurDTracker_DestroyTrack(BlurDTrack** pTrack);
int32_t BlurDTracker_ExtractFeatures(const uint8_t* image, int32_t width, int32_t height,
                                     int32_t stride, BlurDFeature** out, int32_t* count,
                                     uint32_t mode, int32_t maxFeatures);

#endif
