/*
 * Builds the gamma table and measures each key frame pair's colours through it, so initColorTables
 * must run before the first update.
 */
#include "compositing/overlap_color_stats.h"

#include "common/stitching_state.h"
#include "compositing/color_matching.h"

void initColorTables(PanoStitchingState* state) { kamoBuildGammaTable(state->gammaTable); }

void updateOverlapColorStats(PanoStitchingState* state, int32_t k, const uint8_t* previous,
                             int32_t width, int32_t height, const uint8_t* current,
                             int32_t reverse, const float* homography) {
    if (k <= 0 || k >= bexo::kMaxKeyframes) return;
    // With reverse set, the newer frame comes first, matching the direction in which homography
    // maps the pair.
    const uint8_t* a = reverse ? current : previous;
    const uint8_t* b = reverse ? previous : current;
    kamoOverlapLogMeanColor(k, a, b, width, height, homography, &state->overlapLogMeanFwd[0][0][0],
                            &state->overlapLogMeanBwd[0][0][0], state->gammaTable);
    state->colorStatsReversed = reverse;
}
