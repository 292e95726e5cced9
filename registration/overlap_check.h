// Whether a pair's final homography brings its two key frames into
// agreement: tile by tile over the overlap, the detail (a 4-neighbour
// Laplacian) of the first frame is correlated with that of the second frame
// warped onto it. Smooth areas (sky, a flat wall) carry no detail and are
// left out, so a shifted gradient cannot pass for a match.
#ifndef BEXO_REGISTRATION_OVERLAP_CHECK_H
#define BEXO_REGISTRATION_OVERLAP_CHECK_H

#include <cstdint>

namespace bexo {

struct OverlapAgreement {
    int32_t tiles;     // tiles wholly inside both frames
    int32_t textured;  // of those, with detail on both sides
    int32_t agreeing;  // of those, whose detail correlates
};

// imageB and imageA are level images of equal size at one stride (reads
// stay inside them); M maps B's level pixels (row vector (row, column, 1))
// to A's. False when the working rows cannot be allocated. `smoothed`
// blurs both frames ([1 4 6 4 1] / 16 each way) before the Laplacian, so the
// detail is that of a band half an octave coarser, where pixel noise has
// little share, and counts tiles as textured from a far lower variance.
bool measureOverlapAgreement(const uint8_t* imageB, const uint8_t* imageA, int32_t stride,
                             int32_t width, int32_t height, const float M[9],
                             OverlapAgreement* out, bool smoothed = false);

// Where the start of a registration came from, as far as the rule cares.
enum class JoinStart {
    kSearch,        // a shift search
    kFeatures,      // the frames' matched features
    kFartherLayer,  // the features' layer behind a join already accepted
};

// The acceptance rule applied to a measurement: half of the textured tiles
// agree, or a fifth (and at least 8) when at least 48 level-0 matches sit on
// the final homography (agreeingMatches; 0 when no level was matched). A
// registration refined from a start that the frames' features gave needs,
// with those 48 matches, a tenth and at least 16. The farther layer behind
// a join needs, with those 48 matches, 8 tiles whatever their share (the
// caller asks it to be a turn of the camera). At least 4 tiles agree, or a
// quarter of the tiles for frames of under 16 tiles. A `coarse` measurement
// (smoothed, a level coarser than the frame's size calls for) needs three
// fifths of the textured tiles and at least 4, whatever the matches.
bool overlapAgrees(const OverlapAgreement& m, int32_t agreeingMatches,
                   JoinStart start = JoinStart::kSearch, bool coarse = false);

}  // namespace bexo

#endif
