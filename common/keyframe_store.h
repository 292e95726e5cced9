// The key-frame store: heap copies of the accepted key frames' JPEG files
// with their positions, handed back as upright NV21 when a stage needs them.
#ifndef BEXO_COMMON_KEYFRAME_STORE_H
#define BEXO_COMMON_KEYFRAME_STORE_H

#include <stdint.h>

struct PanoStitchingState;

int32_t allocSourceImageBuffer(PanoStitchingState* state, int32_t width, int32_t height,
                               int32_t channels, int32_t rotation);
void setKeyFrameRotation(PanoStitchingState* state, int32_t rotation);
void initKeyFrameStore(PanoStitchingState* state);
namespace bexo {
// Frees every stored key frame and the buffer turned ones are decoded into.
void freeStoredKeyFrames(PanoStitchingState* state);
}  // namespace bexo
// Decodes slot index upright into dst (its upright size x 3 / 2 bytes).
// Returns 0, or -1 when the slot could not be decoded or turned (dst is then
// cleared over the size of the panorama's key frames).
int32_t loadKeyFrame(PanoStitchingState* state, int32_t index, uint8_t* destination);
namespace bexo {
// loadKeyFrame decoding turned key frames into turnBuffer (keyFrameTurnBytes
// of them) instead of the state's one buffer, so that several key frames can
// be decoded at once.
int32_t loadKeyFrameWith(PanoStitchingState* state, int32_t index, uint8_t* destination,
                         uint8_t* turnBuffer);
uint64_t keyFrameTurnBytes(const PanoStitchingState* state);
}  // namespace bexo
bool storeKeyFrameforStitching(PanoStitchingState* state, int32_t index, const uint8_t* jpeg,
                               uint32_t size, int32_t posX, int32_t posY);
void updateKeyFrameforStitching(PanoStitchingState* state, int32_t index);
namespace bexo {
// Exchanges the stored key frames of slots i and j (JPEG and size).
void swapStoredKeyFrames(PanoStitchingState* state, int32_t i, int32_t j);
}  // namespace bexo

void reverseKeyFrameOrder(PanoStitchingState* state, int32_t count);

#endif
