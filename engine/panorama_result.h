// Ends a panorama: stops the registration, estimates the cameras, composes
// the panorama JPEG with its EXIF orientation, and hands it out.
#ifndef BEXO_ENGINE_PANORAMA_RESULT_H
#define BEXO_ENGINE_PANORAMA_RESULT_H

#include <stdint.h>

struct PanoStitchingState;

namespace bexo {

enum { kExifSegmentSize = 36 };

// Writes the 36-byte orientation segment (orientation 1 after vertical
// panning, 8 otherwise).
void writeExifSegment(uint8_t* out, int32_t directionAngle);

}  // namespace bexo

int32_t BEXO_panorama_stitching_makePanoramaResult(PanoStitchingState* state);
// With pDst null stores the result's size. Otherwise *pSize on entry is the
// capacity of pDst: the result is copied and released only when it fits.
int32_t panoStitchingCopyResult(PanoStitchingState* state, uint8_t* pDst, uint32_t* pSize);

#endif
