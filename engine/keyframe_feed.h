// The key-frame feed: checks the order of key frames, brings each to an
// upright JPEG of at most 2000 x 2000 pixels, stores it and posts it to the
// registration thread.
#ifndef BEXO_ENGINE_KEYFRAME_FEED_H
#define BEXO_ENGINE_KEYFRAME_FEED_H

#include <stdint.h>

struct PanoStitchingState;

// Why a key frame was not stored; FEED_ACCEPTED when it was.
enum {
    FEED_ACCEPTED = 0,
    FEED_AGAINST_PANNING = 3,      // moved back against the panning sense
    FEED_NOT_SUPPORTED = 5,        // size, layout, direction or count that cannot be used
    FEED_BAD_DATA = 8,             // a file that cannot be decoded, or damaged image data
    FEED_OUT_OF_MEMORY = 16,       // a buffer could not be made
    FEED_OUT_OF_ORDER = 256
};

int32_t panoStitchingFeedRaw(PanoStitchingState* state, const uint8_t* pData, int32_t imgNo,
                             int32_t srcWidth, int32_t srcHeight, int32_t srcStrideY,
                             int32_t srcStrideUV, int32_t chromaPadding, int32_t X, int32_t Y,
                             int32_t rotation, int32_t direction);
int32_t panoStitchingFeedKeyframe(PanoStitchingState* state, const uint8_t* jpeg, int32_t imgNo,
                                  uint64_t size, int32_t X, int32_t Y, int32_t rotation,
                                  int32_t direction);

#endif
