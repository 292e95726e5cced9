// Start of a pair's registration from distinctive features, for pairs that
// the shift searches do not bring together: near objects that cover much of
// the frame move against the background, and a search for one translation
// settles on them. Blobs with descriptors are matched between the frames and
// the largest set of matches that one homography explains is found, then
// the smaller sets among the matches it leaves; of those the one that
// moves the frame least gives the start (the background: near content moves
// further in a turn about the wrist).
#ifndef BEXO_REGISTRATION_FEATURE_START_H
#define BEXO_REGISTRATION_FEATURE_START_H

#include <cstdint>

namespace bexo {

// One point match: (x, y) in the first image and in the second.
struct PointMatch {
    double fromX, fromY, toX, toY;
};

// Up to maxOut homographies (column form, h[8] = 1, from-points to
// to-points), each with at least minSupport matches within `bound` of it
// and disjoint from the sets before it: the first the largest, each later
// one the tightest fit of the matches left (squared distances capped at
// bound squared); support[i] is the size of set i. The search is seeded,
// so the same matches always give the same result. A set whose homography
// turns the image over, or scales it by more than two either way at the
// from-points' centre, is not a camera turn and ends the search.
int32_t consensusHomographies(const PointMatch* matches, int32_t n, double bound,
                              int32_t minSupport, double (*out)[9], int32_t* support,
                              int32_t maxOut);

// How far h (column form, pixels of a width x height frame) is from a
// camera turn K R K^-1 about the frame's centre, at the focal (a quarter to
// four times the longer side) that brings it closest: the largest departure
// of R's columns from equal length and from being orthogonal, as a share of
// their mean squared length. 0 for a turn; chance sets of matches and
// repeated structure give a few hundredths and more.
double turnResidual(const double h[9], int32_t width, int32_t height);

// Feature start for two equally sized level images at one stride (first
// image B, second A): the homography of level pixels (x = column, y = row)
// of B to A of the set that moves B's centre least among those whose
// turnResidual is at most 0.03, when the largest set has at least 24
// matches and B's content moves towards A's lower columns (the second
// frame lies on the panning side). Returns 1 with it in out[0],
// else 0 (also when memory cannot be had).
int32_t featureStarts(const uint8_t* imageB, const uint8_t* imageA, int32_t stride,
                      int32_t width, int32_t height, double (*out)[9], int32_t maxOut);

}  // namespace bexo

#endif
