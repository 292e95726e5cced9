// Bounding boxes of the key frames in panorama coordinates and the overlap
// cut that ends the panorama where key frames stop overlapping.
#ifndef BEXO_CAMERA_BOUNDING_BOXES_H
#define BEXO_CAMERA_BOUNDING_BOXES_H

#include <stdint.h>

#include "common/stitching_state.h"

namespace bexo {

// Half-turn width P = trunc(scale * pi) in double precision.
int32_t halfTurn(float scale);
// Turn width of the strip layout, trunc(scale * 2 pi) in double precision:
// 2P or 2P + 1.
int32_t layoutTurn(float scale);

// Inner box of one key frame from its pixel-to-ray matrix RKinv (row-major),
// sampling the border every fourth pixel. Returns false when a box edge is
// not finite.
bool keyframeBox(const float rkinv[9], int32_t width, int32_t height, float scale,
                 int32_t projectionKind, int32_t box[4]);

// Boxes of `count` key frames (one RKinv each) with the overlap cut.
// `boxes` receives count + 1 entries at most: the kept boxes, then the
// union at index *kept. Returns false when a box is not finite.
bool boundingBoxesWithCut(const float (*rkinv)[9], int32_t count, int32_t width,
                          int32_t height, float scale, int32_t projectionKind,
                          PanoBoundingBox* boxes, int32_t* kept);

}  // namespace bexo

#endif
