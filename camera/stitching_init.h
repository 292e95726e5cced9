// From registered key frames to the panorama's geometry: cameras, boxes,
// the overlap cut and the strip layout of the warped key frames.
#ifndef BEXO_CAMERA_STITCHING_INIT_H
#define BEXO_CAMERA_STITCHING_INIT_H

#include <stdint.h>

#include "common/stitching_state.h"

class kamoImageRegister;

int kamoPanoramaStitchingInit(PanoStitchingState* state, kamoImageRegister* reg, int* imageCount,
                              int* panoLeft, int* panoH, int* warpW, int* warpH);

namespace bexo {

// The panorama's column origin (key frame 0's left edge) and its height: the
// union's band (box imageCount), rounded down to a multiple of 16.
void originAndHeight(const PanoBoundingBox* boxes, int imageCount, int* panoLeft, int* panoH);

}  // namespace bexo

int computePanoramaStripLayout(PanoStitchingState* state, int* warpW, int* warpH, int imageCount,
                               int* offsets, int panoLeft, const PanoBoundingBox* boxes);

#endif
