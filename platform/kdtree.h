// Stand-in for the k-d tree search library over 128-byte descriptors: exact
// nearest neighbours by squared L2 distance over the bytes.
#ifndef BEXO_PLATFORM_KDTREE_H
#define BEXO_PLATFORM_KDTREE_H

#include <stdint.h>

struct hkdKDTree128u8f32;
typedef hkdKDTree128u8f32* hkdKDTreeHandle;

// Builds a tree over n descriptors of 128 bytes (the data is copied).
// invLengths may be null; it is kept for the caller's convention only.
// Returns 0 and the tree in *out, non-zero on bad arguments or memory.
int32_t hkdKDTreeCreate128u8f32(int32_t mode, const uint8_t* descriptors, const float* invLengths,
                                int32_t n, hkdKDTreeHandle* out);

// Up to k (1 to 8) nearest descriptors of the query, nearest first; equal
// distances go to the lower index. *found = min(k, n). distances (may be
// null) receive the squared distances. The search is exact whatever bound.
int32_t hkdKDTreeQuery128u8f32(hkdKDTreeHandle tree, const uint8_t* query, float invLength,
                               int32_t k, int32_t bound, const void* reserved, int32_t* found,
                               int32_t* indices, float* distances, float param);

// Accepts null.
void hkdKDTreeDestroy128u8f32(hkdKDTreeHandle tree);

namespace bexo {
// A query as the distance lanes read it: its bytes, the same widened to 16
// bits, and its squared length.
struct DescriptorQuery {
    alignas(16) int16_t wide[128];
    const uint8_t* bytes;
    int32_t norm;
};
void prepareDescriptorQuery(const uint8_t* bytes, DescriptorQuery* q);
int32_t descriptorSquaredLength(const uint8_t* p);
// Squared distance from the query to a point of the given squared length:
// the lanes of the target (SSE2 or NEON) where it has them (unless tests
// force the portable forms), and the portable form whose integers they must
// give.
int32_t queryDistance(const DescriptorQuery& q, const uint8_t* p, int32_t pointNorm);
int32_t queryDistancePortable(const DescriptorQuery& q, const uint8_t* p);
// Squared distances from the query to n points (128 bytes each) of the given
// squared lengths, in one form; every form gives the same integers.
using QueryDistances = void (*)(const DescriptorQuery& q, const uint8_t* points,
                                const int32_t* norms, int32_t n, int32_t* out);
void queryDistancesPortable(const DescriptorQuery& q, const uint8_t* points, const int32_t* norms,
                            int32_t n, int32_t* out);
// The AVX2 form where the processor has it, else null. Small trees run it,
// unless tests force the portable forms.
QueryDistances queryDistancesAvx2();
}  // namespace bexo

#endif
