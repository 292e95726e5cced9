// The projection a panorama is drawn in, as the library stores it. The public
// configuration says 1 for cylindrical and anything else for spherical; the
// stitching object turns that into one of these once.
#ifndef BEXO_COMMON_PROJECTION_KIND_H
#define BEXO_COMMON_PROJECTION_KIND_H

#include <stdint.h>

namespace bexo {

enum ProjectionKind : int32_t { kProjectionSpherical = 0, kProjectionCylindrical = 1 };

}  // namespace bexo

#endif
