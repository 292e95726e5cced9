// Stand-in for the vision primitives' homography fit and evaluation.
#ifndef BEXO_PLATFORM_IVU_GEOM_H
#define BEXO_PLATFORM_IVU_GEOM_H

#include <stddef.h>
#include <stdint.h>

// A set of point correspondences: point i of `from` corresponds to point i of
// `to`; only the points listed in `indices` take part.
struct PanoCorrespondences {
    const float* from;    // x then y per point
    const float* to;
    uint32_t fromStride;  // floats from one point to the next
    uint32_t toStride;
    uint32_t count;
    const uint16_t* indices;
    uint32_t indexCount;
};
static_assert(sizeof(void*) != 8 || sizeof(PanoCorrespondences) == 48,
              "the record layout is shared with the platform library");
static_assert(sizeof(void*) != 8 || offsetof(PanoCorrespondences, indices) == 32,
              "the record layout is shared with the platform library");

// Fits the homography mapping `from` onto `to` (row-major, acting on column
// vectors (x, y, 1), H[8] = 1): exact for four points, least squares for more.
// A degenerate set (fewer than four distinct points, three collinear points
// in a minimal sample, a singular solution) gives H = 0 and -1, so that no
// correspondence evaluates within any bound. `flags` is reserved (0).
int ivuGeomHomographyFitf32_v2(const PanoCorrespondences* set, float H[9], int32_t flags);

// Lists, in record order, the correspondences whose squared transfer distance
// |H(from) - to|^2 is at most `bound`; a point mapped to infinity or any
// non-finite value never qualifies. `indices` must hold indexCount entries.
int ivuGeomHomographyEvaluatef32(const PanoCorrespondences* set, const float H[9],
                                 uint16_t* indices, int32_t* count, float bound);

namespace bexo {

// Observer for tests: fits since the process started.
int64_t geomFitCalls();

}  // namespace bexo

#endif
