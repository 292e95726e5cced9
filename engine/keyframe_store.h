// The key-frame store: heap copies of the accepted key frames' JPEG files
// with their positions, handed back as upright NV21 when a stage needs them.
#ifndef BEXO_ENGINE_KEYFRAME_STORE_H
#define BEXO_ENGINE_KEYFRAME_STORE_H

#include <stddef.h>
#include <stdint.h>

struct PanoStitchingState;

int32_t allocSourceImageBuffer(PanoStitchingState* state, int32_t width, int32_t height,
                               int32_t channels, int32_t rotation);
uint8_t* allocAlignedZeroed(size_t size, uint32_t alignment);
void setKeyFrameRotation(PanoStitchingState* state, int32_t rotation);
void freeAligned(uint8_t* p);
void initKeyFrameStore(PanoStitchingState* state);
// Decodes slot index upright into dst (its upright size x 3 / 2 bytes).
// Returns 0, or -1 when the slot could not be decoded or turned (dst is then
// cleared over the size of the panorama's key frames).
int32_t loadKeyFrame(PanoStitchingState* state, int32_t index, uint8_t* destination);
bool storeKeyFrameforStitching(PanoStitchingState* state, int32_t index, const uint8_t* jpeg,
                               uint32_t size, int32_t posX, int32_t posY);
void updateKeyFrameforStitching(PanoStitchingState* state, int32_t index);
void initColorTables(PanoStitchingState* state);
// Colour statistics of the pair (k-1, k) over its registered overlap.
// homography is the pair's registered homography (from the pair's first key
// frame in panorama order onto the second), null when the pair did not
// register: its statistics are then neutral.
void updateOverlapColorStats(PanoStitchingState* state, int32_t k, const uint8_t* previous,
                             int32_t width, int32_t height, const uint8_t* current,
                             int32_t reverse, const float* homography);
void reverseKeyFrameOrder(PanoStitchingState* state, int32_t count);

#endif
