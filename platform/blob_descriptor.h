// Stand-in for the blob-descriptor library: scale-space blobs (difference of
// Gaussians over up to three octaves, from half the image size, so blobs of
// a Gaussian radius of about 2.5 pixels and up) with sub-pixel positions and
// a 128-byte gradient-histogram descriptor each.
#ifndef BEXO_PLATFORM_BLOB_DESCRIPTOR_H
#define BEXO_PLATFORM_BLOB_DESCRIPTOR_H

#include <stdint.h>

// One blob as the library reports it. The words after the position hold the
// blob's scale (float, image pixels), its signed response (float), its octave
// and its level within the octave.
struct BlurDKeypoint {
    float x;
    float y;
    uint32_t words[4];
};

namespace bexo {

struct BlobDescriptor;

}  // namespace bexo

// A detector for images of this size read at this stride; null on bad sizes
// or memory.
bexo::BlobDescriptor* bexoBlobDescriptorInitC(int32_t width, int32_t height, int32_t stride);

// Finds at most maxFeatures blobs spread over the image, strongest first
// (equal responses by row, then column), and writes their keypoints and,
// for keypoint i, 128 descriptor bytes at descriptors + 128 i. Returns 0, or
// -1 on bad arguments (*count is then 0).
int32_t bexoBlobDescriptorFeaturesC(bexo::BlobDescriptor* handle, const uint8_t* image,
                                    int32_t maxFeatures, BlurDKeypoint* keypoints,
                                    uint8_t* descriptors, int32_t* count);

// Accepts null.
void bexoBlobDescriptorReleaseC(bexo::BlobDescriptor* handle);

#endif
