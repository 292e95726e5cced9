// Pruning of weak patch matches, shared by the matcher and its tests.
#ifndef BEXO_REGISTRATION_PATCH_MATCH_H
#define BEXO_REGISTRATION_PATCH_MATCH_H

#include <stdint.h>

namespace bexo {

// The per-feature arrays of one level's matches.
struct MatchView {
    float* normRow;
    float* normCol;
    float* featRow;
    float* featCol;
    float* matchRow;
    float* matchCol;
    float* ncc;
};

// With more than 80 matches keeps, in order, those whose score and margin
// reach the thresholds taken from the 85th percentile (the margin threshold
// relaxed while fewer than 75 percent pass) and returns the number kept; with
// 80 or fewer, or when none would pass, keeps all. n is at most 432.
int32_t pruneWeakMatches(const MatchView& m, const float* margin, int32_t n);

}  // namespace bexo

#endif
