// The colour statistics of each registered overlap, gathered while key frames
// arrive, and the gamma table they are measured through.
#ifndef BEXO_COMPOSITING_OVERLAP_COLOR_STATS_H
#define BEXO_COMPOSITING_OVERLAP_COLOR_STATS_H

#include <stdint.h>

struct PanoStitchingState;

void initColorTables(PanoStitchingState* state);
// Colour statistics of the pair (k-1, k) over its registered overlap.
// homography is the pair's registered homography (from the pair's first key
// frame in panorama order onto the second), null when the pair did not
// register: its statistics are then neutral.
void updateOverlapColorStats(PanoStitchingState* state, int32_t k, const uint8_t* previous,
                             int32_t width, int32_t height, const uint8_t* current,
                             int32_t reverse, const float* homography);

#endif
