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

// The lane kernels of the scale space in one form; every form gives the
// same bits.
struct BlobKernels {
    // Separable blur of a w x h plane with the symmetric weights wt[0..r]
    // (wt[j] for the offsets +j and -j), borders replicated; tmp holds w x h
    // floats, pad w + 2r. With dog, also writes dst - src there.
    void (*blur)(const float* src, float* dst, int32_t w, int32_t h, int32_t r, const float* wt,
                 float* tmp, float* pad, float* dog);
    // Candidate flags of the DoG levels 1 to dogs - 2 (w x h planes each, w
    // and h above 8), 4 pixels in from the borders, into one w x h plane of
    // mask per level; rows is scratch of 8 dogs rows of w.
    void (*flag)(const float* const* dog, int32_t dogs, int32_t w, int32_t h, float floor,
                 float* rows, uint8_t* mask);
    // Gradient length and orientation bin (eighths of a turn) of n samples
    // every step (1 or 2) pixels along a row.
    void (*gradients)(const float* line, int32_t stride, int32_t n, int32_t step, float* mag,
                      float* bin);
    // e^x of n arguments from basic operations only (0 below -700, e^700
    // above 700).
    void (*exps)(const double* x, double* out, int32_t n);
};

const BlobKernels& blobKernelsPortable();
// The AVX2 form where the processor has it, else null. The detector runs it
// when there is one, unless tests force the portable forms.
const BlobKernels* blobKernelsAvx2();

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
