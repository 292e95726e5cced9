/*
 * Pure arithmetic without state: the growth in position magnitude, rescaled by the ratio of longer
 * sides, passes only if positive and at most four frame sides.
 */
#include "registration/pair_shift.h"

#include <cmath>
#include <cstdlib>

namespace bexo {

float expectedPairShift(int32_t prevPosX, int32_t posX, float posScale, int32_t viewFinderWidth,
                        int32_t viewFinderHeight, int32_t frameWidth, int32_t frameHeight) {
    const int32_t vfSide = viewFinderWidth > viewFinderHeight ? viewFinderWidth : viewFinderHeight;
    const int32_t frameSide = frameWidth > frameHeight ? frameWidth : frameHeight;
    // The negated comparison also turns away a NaN scale.
    if (vfSide <= 0 || frameSide <= 0 || !(posScale > 0.0f) || !std::isfinite(posScale))
        return 0.0f;
    // Widening before fabs keeps INT32_MIN from overflowing.
    const double moved =
        std::fabs(static_cast<double>(posX)) - std::fabs(static_cast<double>(prevPosX));
    // Positions 300 and 500, scale 2, sides 1920 and 960: 200 / 2 * 1920 / 960 = 200.
    const double shift = moved / static_cast<double>(posScale) * frameSide / vfSide;
    // Farther than a few frames is no estimate of a neighbour.
    if (!(shift > 0.0) || shift > 4.0 * frameSide) return 0.0f;
    return static_cast<float>(shift);
}

}  // namespace bexo
