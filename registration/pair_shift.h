// The displacement the tracker saw between two key frames, turned into the
// pixels of the registration's upright key frames.
#ifndef BEXO_REGISTRATION_PAIR_SHIFT_H
#define BEXO_REGISTRATION_PAIR_SHIFT_H

#include <cstdint>

namespace bexo {

// prevPosX and posX are the stored positions of two consecutive key frames
// along the panning axis (the tracker's X, or -Y when panning vertically,
// times posScale, kept as magnitudes). The tracker counts viewfinder pixels
// and the viewfinder is a crop of the sensor at the key frames' angle per
// pixel, so one viewfinder pixel is max(frame sides) / max(viewfinder sides)
// key-frame pixels. Returns how far the later key frame lies from the
// earlier one, or 0 when the positions say nothing usable.
float expectedPairShift(int32_t prevPosX, int32_t posX, float posScale, int32_t viewFinderWidth,
                        int32_t viewFinderHeight, int32_t frameWidth, int32_t frameHeight);

}  // namespace bexo

#endif
