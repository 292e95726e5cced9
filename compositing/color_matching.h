// Overlap colour statistics of consecutive key frames and the global gains
// that make the corrected key frames agree over their overlaps.
#ifndef BEXO_COMPOSITING_COLOR_MATCHING_H
#define BEXO_COMPOSITING_COLOR_MATCHING_H

#include <stdint.h>

#include "common/pano_limits.h"

// Log mean colours per key-frame pair: fwd[k][k+1][c] belongs to the key frame
// that holds the overlap at its right side, bwd[k+1][k][c] to the other one;
// c is 0 Y, 1 V, 2 U.
struct PanoOverlapColorStats {
    float overlapLogMeanFwd[bexo::kMaxKeyframes][bexo::kMaxKeyframes][3];
    float overlapLogMeanBwd[bexo::kMaxKeyframes][bexo::kMaxKeyframes][3];
};

// One gain (a factor on the byte value) per key frame and channel Y, V, U.
struct PanoColorGains {
    float gain[bexo::kMaxKeyframes][3];
};

// table[i] = i^2.2 rounded.
void kamoBuildGammaTable(int32_t* table);

// Measures the pair (k-1, k) where the registration put it. A is the key
// frame that holds the overlap at its right side, B the other one; both are
// tightly packed NV21 of width x height. G is the pair's registered
// homography (row-major, h8 = 1) carrying A's pixels (x the column, y the
// row) onto B's; fwd and bwd point at [100][100][3] floats and receive the
// logs of the mean gamma-expanded Y, V, U over the part of A that G carries
// into B and over its image in B. A pair without a homography (null), or
// without enough overlap, and a black channel are stored neutral: 0 on both
// sides, which removes the pair from that channel's matching.
void kamoOverlapLogMeanColor(int32_t k, const uint8_t* imageA, const uint8_t* imageB,
                             int32_t width, int32_t height, const float* G, float* fwd, float* bwd,
                             const int32_t* gammaTable);

namespace bexo {

// Makes every pair neutral; called when a panorama starts so that nothing
// of an earlier panorama is read.
void clearOverlapColorStats(float* fwd, float* bwd);

// Puts the pairs of a reverse sweep into panning order. count is the number of
// key frames whose pairs were measured (the accepted count), not the number
// that enters the panorama: the stored key frames are reversed over that
// count, so pair j of the sweep becomes pair count - 2 - j. When the panorama
// keeps only a leading run of those key frames, its pairs are the first ones
// of the reversed order, as for the key frames.
void reverseOverlapColorStats(int32_t count, float* fwd, float* bwd);

}  // namespace bexo

// Gains for key frames 0 .. n-1 (1 <= n <= 100) into gains[n][3]: the
// factors that make the measured pairs agree, with their geometric mean held
// near 1 (a channel with no measured pair keeps gain 1). A channel whose
// system is singular or whose solution is not finite gets gain 1.
void kamoGlobalColorMatching(int32_t n, const float* fwd, const float* bwd, float* gains);

#endif
