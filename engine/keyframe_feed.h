// The key-frame feed: checks the order of key frames, brings each to an
// upright JPEG of at most 2000 x 2000 pixels, stores it and posts it to the
// registration thread.
#ifndef BEXO_ENGINE_KEYFRAME_FEED_H
#define BEXO_ENGINE_KEYFRAME_FEED_H

#include <stdint.h>

struct PanoStitchingState;

enum {
    FEED_ACCEPTED = 0,
    FEED_AGAINST_PANNING = 3,
    FEED_OUT_OF_ORDER = 256,
    FEED_FAILED = -1
};

int32_t panoStitchingFeedRaw(PanoStitchingState* state, const uint8_t* pData, int32_t imgNo,
                             int32_t srcWidth, int32_t srcHeight, int32_t srcStrideY,
                             int32_t srcStrideUV, int32_t chromaPadding, int32_t X, int32_t Y,
                             int32_t rotation, int32_t direction);
int32_t panoStitchingFeedKeyframe(PanoStitchingState* state, const uint8_t* jpeg, int32_t imgNo,
                                  uint64_t size, int32_t X, int32_t Y, int32_t rotation,
                                  int32_t direction);

#endif
