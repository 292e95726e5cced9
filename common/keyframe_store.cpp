/*
 * Keeps compressed keyframes as heap copies in numbered slots of the stitching state and decodes
 * them on demand, turned by one rotation that all slots share. initKeyFrameStore has to run before
 * the first store, because storing frees whatever pointer the slot holds. A turned frame is
 * decoded into a second buffer and rotated from there into the destination. loadKeyFrame uses the
 * state's source image buffer for that, so it overwrites what was there; loadKeyFrameWith lets the
 * caller bring another.
 */
#include "common/keyframe_store.h"

#include <cstdlib>
#include <cstring>

#include "common/aligned_memory.h"
#include "common/jpeg_codec.h"
#include "common/rotation.h"
#include "common/stitching_state.h"
#include "platform/android_log.h"
#include "platform/ivu.h"
#include "platform/memory.h"

#define STORE_LOG(...) __android_log_print(ANDROID_LOG_DEBUG, "Panorama", __VA_ARGS__)

int32_t allocSourceImageBuffer(PanoStitchingState* state, int32_t width, int32_t height,
                               int32_t channels, int32_t rotation) {
    state->srcImageWidth = width;
    state->srcImageHeight = height;
    state->srcImageRotation = rotation;
    freeAligned(state->srcImageBuf);
    state->srcImageBuf = nullptr;
    // The 64-bit cast matters: 40000 x 40000 x 3 is 4.8 billion, past 32 bits, though the halved
    // size still passes the limit below.
    const int64_t bytes = static_cast<int64_t>(width) * height * 3 / 2;
    uint8_t* buf = nullptr;
    if (width > 0 && height > 0 && bytes <= UINT32_MAX)
        buf = allocAlignedZeroed(static_cast<size_t>(bytes), 128);
    else
        STORE_LOG("Failed to allocate memory space.\n");
    // On failure the buffer is null but the new width, height and rotation stay recorded.
    if (!buf) {
        STORE_LOG("Can not allocate memory space for source image data\n");
        return -1;
    }
    state->srcImageBuf = buf;
    (void)channels;
    return 0;
}

void setKeyFrameRotation(PanoStitchingState* state, int32_t rotation) {
    state->keyFrameRotation = rotation;
}

// Overwrites the pointers without freeing them, so it suits only a state that owns no frames yet.
void initKeyFrameStore(PanoStitchingState* state) {
    for (int i = 0; i < bexo::kMaxKeyframes; ++i) {
        state->keyFrameJpeg[i] = nullptr;
        state->keyFrameJpegSize[i] = 0;
    }
}

void bexo::freeStoredKeyFrames(PanoStitchingState* state) {
    for (int i = 0; i < bexo::kMaxKeyframes; ++i) {
        bexo::heapFree(state->keyFrameJpeg[i]);
        // Cleared so that a later load fails and a second call does not free the block again.
        state->keyFrameJpeg[i] = nullptr;
        state->keyFrameJpegSize[i] = 0;
    }
    freeAligned(state->srcImageBuf);
    state->srcImageBuf = nullptr;
}

int32_t loadKeyFrame(PanoStitchingState* state, int32_t i, uint8_t* dst) {
    return bexo::loadKeyFrameWith(state, i, dst, state->srcImageBuf);
}

// Least size of the turnBuffer given to loadKeyFrameWith; a 1920 x 1080 source needs 3,110,400
// bytes.
uint64_t bexo::keyFrameTurnBytes(const PanoStitchingState* state) {
    return bexo::jpegNv21Bytes(state->srcImageWidth, state->srcImageHeight);
}

int32_t bexo::loadKeyFrameWith(PanoStitchingState* state, int32_t i, uint8_t* dst, uint8_t* turnBuffer) {
    if (i < 0 || i >= bexo::kMaxKeyframes || !dst) return -1;
    const uint8_t* jpeg = state->keyFrameJpeg[i];
    const uint32_t size = state->keyFrameJpegSize[i];
    const int32_t rotation = state->keyFrameRotation;
    const bool turned = rotation == 90 || rotation == 180 || rotation == 270;
    const bool quarter = rotation == 90 || rotation == 270;
    // Every slot of a panorama decodes to the upright size the feed fixed.
    const int64_t uprightW = state->uprightWidth, uprightH = state->uprightHeight;
    const size_t frameBytes =
        uprightW > 0 && uprightH > 0 ? static_cast<size_t>(uprightW * uprightH * 3 / 2) : 0;
    // A decode that fails halfway may leave part of an image, so the whole frame is zeroed. With
    // no upright size known, dst is left untouched.
    auto fail = [&]() {
        if (frameBytes) std::memset(dst, 0, frameBytes);
        return -1;
    };
    if (!jpeg || size == 0 || frameBytes == 0) return fail();
    int32_t w = 0, h = 0, c = 0;
    if (readJpegHeader(jpeg, size, &w, &h, &c) != 0) return fail();
    // Decoding writes w x h x 3 / 2 bytes: never more than the buffers hold.
    const bool sameSize = quarter ? (w == uprightH && h == uprightW) : (w == uprightW && h == uprightH);
    if (!sameSize || c != 3) return fail();
    if (!turned) {
        uint8_t* out = dst;
        return decodeJpegToNV21(jpeg, size, &w, &h, &c, &out, frameBytes) == 0 ? 0 : fail();
    }
    if (!turnBuffer) return fail();
    uint8_t* src = turnBuffer;
    const uint64_t srcBytes = bexo::keyFrameTurnBytes(state);
    if (decodeJpegToNV21(jpeg, size, &w, &h, &c, &src, srcBytes) != 0) return fail();
    // A half turn reverses the samples along both axes. Chroma moves in 16-bit units so that V
    // stays ahead of U in each pair.
    if (rotation == 180) {
        ivuFlipu8(src, w, h, w, dst, w, 3);
        ivuFlipu16(src + static_cast<size_t>(w) * h, w / 2, h / 2, w,
                   dst + static_cast<size_t>(w) * h, w, 3);
        return 0;
    }
    // The turned image is h wide, hence h as the destination stride.
    if (kamoRotateNV21(src, w, h, w, 0, dst, h, rotation) != 0) return fail();
    return 0;
}

bool storeKeyFrameforStitching(PanoStitchingState* state, int32_t i, const uint8_t* jpeg,
                               uint32_t size, int32_t posX, int32_t posY) {
    STORE_LOG("storeKeyFrameforStitching imgNo = %d\n", i);
    if (i < 0 || i >= bexo::kMaxKeyframes) return false;
    uint8_t* copy = static_cast<uint8_t*>(bexo::heapAlloc(size));
    // Without memory the slot is emptied rather than left with its old frame, which would pass for
    // the new one.
    if (!copy) {
        STORE_LOG("Can not allocate memory for storing key frames\n");
        bexo::heapFree(state->keyFrameJpeg[i]);
        state->keyFrameJpeg[i] = nullptr;
        state->keyFrameJpegSize[i] = 0;
        state->keyFramePosX[i] = 0;
        state->keyFramePosY[i] = 0;
        return false;
    }
    std::memcpy(copy, jpeg, size);
    // A slot left over from an abandoned panorama is given back here.
    bexo::heapFree(state->keyFrameJpeg[i]);
    state->keyFrameJpeg[i] = copy;
    state->keyFrameJpegSize[i] = size;
    // Positions are kept as magnitudes, so -350 becomes 350. INT32_MIN has no positive counterpart
    // and is capped, which also keeps the negation in updateKeyFrameforStitching within range.
    state->keyFramePosX[i] = posX == INT32_MIN ? INT32_MAX : std::abs(posX);
    state->keyFramePosY[i] = posY == INT32_MIN ? INT32_MAX : std::abs(posY);
    return true;
}

// Turns the stored position by a quarter, (x, y) to (-y, x): (300, 20) becomes (-20, 300). The
// result can be negative, unlike a freshly stored one.
void updateKeyFrameforStitching(PanoStitchingState* state, int32_t i) {
    STORE_LOG("updateKeyFrameforStitching imgNo = %d\n", i);
    if (i < 0 || i >= bexo::kMaxKeyframes) return;
    const int32_t x = state->keyFramePosX[i];
    state->keyFramePosX[i] = -state->keyFramePosY[i];
    state->keyFramePosY[i] = x;
}

// Exchanges ownership of the two blocks without copying them; positions stay with their slot
// numbers. The indices are not checked, so both must be below kMaxKeyframes and not negative.
void bexo::swapStoredKeyFrames(PanoStitchingState* state, int32_t i, int32_t j) {
    uint8_t* p = state->keyFrameJpeg[i];
    state->keyFrameJpeg[i] = state->keyFrameJpeg[j];
    state->keyFrameJpeg[j] = p;
    const uint32_t s = state->keyFrameJpegSize[i];
    state->keyFrameJpegSize[i] = state->keyFrameJpegSize[j];
    state->keyFrameJpegSize[j] = s;
}

void reverseKeyFrameOrder(PanoStitchingState* state, int32_t n) {
    if (n < 2) return;
    if (n > bexo::kMaxKeyframes) n = bexo::kMaxKeyframes;
    // With n = 5 this swaps 0 with 4 and 1 with 3, and slot 2 stays.
    for (int32_t i = 0; i < n / 2; ++i) bexo::swapStoredKeyFrames(state, i, n - 1 - i);
}
