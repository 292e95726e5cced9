#include "engine/keyframe_feed.h"

#include <cstring>

#include "compositing/color_matching.h"
#include "common/aligned_memory.h"
#include "common/jpeg_codec.h"
#include "common/keyframe_store.h"
#include "engine/registration_thread.h"
#include "common/rotation.h"
#include "common/saturate.h"
#include "common/stitching_state.h"
#include "engine/stitching_state_lifetime.h"
#include "platform/android_log.h"
#include "platform/ivu.h"
#include "platform/memory.h"
#include "registration/image_register.h"

#define FEED_LOG(...) __android_log_print(ANDROID_LOG_DEBUG, "Panorama", __VA_ARGS__)

namespace {

const int32_t kMaxSide = 2000;        // larger key frames are halved once
const int32_t kMaxInputSide = 10240;  // largest key frame accepted at all
const int32_t kQuality = 90;

int32_t scaledPos(float scale, int32_t v) {
    return bexo::saturateCast<int32_t>(scale * static_cast<float>(v));
}

bool rawLayoutMatchesFirst(const PanoStitchingState* s, int32_t w, int32_t h, int32_t strideY,
                           int32_t strideUV, int32_t pad, int32_t rotation) {
    return s->firstRawWidth == w && s->firstRawHeight == h && s->firstRawStrideY == strideY &&
           s->firstRawStrideUV == strideUV && s->firstRawChromaPadding == pad &&
           s->firstRawRotation == rotation;
}

// The halving buffers of one call; released on every return.
struct HalvingBuffers {
    uint8_t* full = nullptr;
    uint8_t* half = nullptr;
    uint8_t* jpeg = nullptr;
    ~HalvingBuffers() {
        if (full) ivuMemFree(full);
        if (half) ivuMemFree(half);
        bexo::heapFree(jpeg);
    }
};

int32_t postStored(PanoStitchingState* s) {
    s->numSrcImages += 1;
    regThreadPostRegister(s->regThread, REG_MSG_REGISTER, s->savedKeyFrame, s->directionState,
                          s->numSrcImages);
    s->savedKeyFrame += 1;
    return 0;
}

// The key frame as it is stored: the file fed, or its halved copy.
struct KeyFrame {
    const uint8_t* jpeg;
    uint32_t size;
    int32_t width, height, channels;
};

// Order, count, direction, size, and for a key frame kept at its size the
// image data (unless the file is the library's own encoding), before
// anything is changed.
int32_t checkKeyFrame(const PanoStitchingState* state, int32_t imgNo, uint64_t size,
                      int32_t direction, bool checkData, KeyFrame& kf) {
    if (imgNo != state->goodKeyFrameNo + 1) {
        FEED_LOG("Something wrong with feeded keyframe data! Would ignore current keyframe!\n");
        return FEED_OUT_OF_ORDER;
    }
    if (imgNo > bexo::kMaxKeyframes) return FEED_NOT_SUPPORTED;
    if (!kf.jpeg || size == 0 || size > UINT32_MAX) return FEED_BAD_DATA;
    // From the second key frame on the panning direction must be known.
    if (imgNo >= 2 && direction != 0 && direction != 1) return FEED_NOT_SUPPORTED;
    kf.size = static_cast<uint32_t>(size);
    int32_t& w = kf.width;
    int32_t& h = kf.height;
    int32_t& c = kf.channels;
    if (readJpegHeader(kf.jpeg, kf.size, &w, &h, &c) != 0) return FEED_BAD_DATA;
    if (w <= 0 || h <= 0 || c != 3 || w > kMaxInputSide || h > kMaxInputSide)
        return FEED_NOT_SUPPORTED;
    // Every later reader decodes the stored file again; damage found then
    // would cost the panorama, so it is looked for now.
    const bool halve = w > kMaxSide || h > kMaxSide;
    if (checkData && !halve && bexo::checkJpegImageData(kf.jpeg, kf.size) != 0) {
        FEED_LOG("Damaged image data in key frame no %d\n", imgNo);
        return FEED_BAD_DATA;
    }
    return FEED_ACCEPTED;
}

// Replaces `kf` by a copy of half its size, held by `halving`.
int32_t halveKeyFrame(HalvingBuffers& halving, int32_t imgNo, KeyFrame& kf) {
    const int32_t w = kf.width, h = kf.height;
    FEED_LOG("Vantor: Downscale key frame no %d", imgNo);
    const uint64_t fullBytes = bexo::jpegNv21Bytes(w, h);
    halving.full = static_cast<uint8_t*>(ivuMemAlloc(static_cast<uint32_t>(fullBytes), 16));
    if (!halving.full) {
        FEED_LOG("Failed to allocate memory for source image buffer.\n");
        return FEED_OUT_OF_MEMORY;
    }
    int32_t dw = 0, dh = 0, dc = 0;
    if (bexo::decodeUndamagedJpegToNV21(kf.jpeg, kf.size, &dw, &dh, &dc, &halving.full,
                                        fullBytes) != 0 ||
        dw != w || dh != h)
        return FEED_BAD_DATA;
    const int32_t w2 = w / 2, h2 = h / 2;
    const uint64_t halfBytes = static_cast<uint64_t>(w2) * h2 * 3 / 2 + w2;
    halving.half = static_cast<uint8_t*>(ivuMemAlloc(static_cast<uint32_t>(halfBytes), 16));
    if (!halving.half) {
        FEED_LOG("Failed to allocate memory for downscale image buffer.\n");
        return FEED_OUT_OF_MEMORY;
    }
    std::memset(halving.half, 0, halfBytes);
    const int64_t wh = static_cast<int64_t>(w) * h, wh2 = static_cast<int64_t>(w2) * h2;
    ivuScaleDownMNu8(halving.full, w, h, w, halving.half, w2, h2, w2);
    ivuScaleDownMNInterleaveu8(halving.full + wh, w / 2, h / 2, w, halving.half + wh2, w / 4, h / 4,
                               w2);
    // An odd half (3000x1986 gives 1500x993) loses its last row or column:
    // quarter turns of vertical sweeps take even sides only.
    const int32_t ew = w2 & ~1, eh = h2 & ~1;
    uint64_t outSize = 0;
    halving.jpeg = encodeNV21ToJpeg(ew, eh, w2, w2, halving.half, halving.full, (h2 - eh) * w2,
                                    kQuality, &outSize);
    if (!halving.jpeg) {
        FEED_LOG("Failed to encode image buffer.\n");
        return FEED_OUT_OF_MEMORY;
    }
    kf.jpeg = halving.jpeg;
    kf.size = static_cast<uint32_t>(outSize);
    kf.width = ew;
    kf.height = eh;
    return FEED_ACCEPTED;
}

// The two frames the registration thread decodes into.
bool allocRegistrationFrames(PanoStitchingState* state, int32_t w, int32_t h) {
    const size_t n = static_cast<size_t>(static_cast<int64_t>(w) * h * 3 / 2);
    freeAligned(state->regFrameBufA);
    state->regFrameBufA = allocAlignedZeroed(n, 128);
    if (!state->regFrameBufA) {
        FEED_LOG("Failed to allocate memory for current source images.\n");
        return false;
    }
    freeAligned(state->regFrameBufB);
    state->regFrameBufB = allocAlignedZeroed(n, 128);
    if (!state->regFrameBufB) {
        FEED_LOG("Failed to allocate memory for current source images.\n");
        return false;
    }
    return true;
}

// A new registration object on the running registration thread; nothing
// measured for an earlier panorama survives it.
bool startRegistration(PanoStitchingState* state, int32_t w, int32_t h, int32_t c) {
    bexo::stitchingDeleteRegistration(state);
    bexo::clearOverlapColorStats(&state->overlapLogMeanFwd[0][0][0], &state->overlapLogMeanBwd[0][0][0]);
    std::memset(state->registrationStatus, 0, sizeof state->registrationStatus);
    state->colorStatsReversed = 0;
    kamoImageRegister* reg = bexo::heapNew<kamoImageRegisterTarsa>(
        state, h, w, c, state->projectionKind, state->fCameraFocalLength, state->fCameraPixelSize);
    if (!reg) return false;
    reg->BindResults(bexo::RegistrationResults{
        state->registrationStatus,
        PanoPairRegistration{state->pairHomography, state->pairMatchCount, state->pairMatches}});
    regThreadInstall(state->regThread, reg, loadKeyFrame, state->regFrameBufA, state->regFrameBufB,
                     w, h);
    reg->FreePyramids();
    reg->AllocPyramids();
    reg->ClearPyramids();
    state->imageRegister = reg;
    startThreadCR(state->regThread);
    return true;
}

int32_t startPanorama(PanoStitchingState* state, KeyFrame& kf, int32_t X, int32_t Y,
                      int32_t rotation, int32_t dA) {
    int32_t w = 0, h = 0, c = 0;
    if (readJpegHeader(kf.jpeg, kf.size, &w, &h, &c) != 0 || c != 3) return FEED_BAD_DATA;
    state->firstJpegWidth = w;
    state->firstJpegHeight = h;
    state->firstKeyFrameRotation = rotation;
    state->directionAngle = 0;
    if (rotation == 90 || rotation == 270) {
        const int32_t t = w;
        w = h;
        h = t;
    }
    state->g_zslImageWidth = w;
    state->g_zslImageHeight = h;
    state->g_zslImageChannels = c;
    state->uprightWidth = w;
    state->uprightHeight = h;
    FEED_LOG("imgNo = %d, g_zslImageWidth = %d, g_zslImageHeight = %d, g_zslImageChannels = %d, "
             "rotateAngle = %d, direction = %d\n",
             1, w, h, c, rotation, dA);
    state->posScale = static_cast<float>(w) / static_cast<float>(state->viewFinderWidth);
    allocSourceImageBuffer(state, w, h, c, rotation);
    setKeyFrameRotation(state, rotation);
    if ((rotation == 90 || rotation == 180 || rotation == 270) && !state->srcImageBuf)
        return FEED_OUT_OF_MEMORY;  // nothing to decode a turned key frame into
    if (!allocRegistrationFrames(state, w, h) || !startRegistration(state, w, h, c))
        return FEED_OUT_OF_MEMORY;
    state->lastPosX = X;
    state->lastPosY = Y;
    state->directionState = -1;
    FEED_LOG("COMPLETED INITIALIZATION\n");
    state->numSrcImages = 0;
    state->savedKeyFrame = 0;
    FEED_LOG("imgNo = %d, complete initialization for horizontal panorama\n", 1);
    if (!storeKeyFrameforStitching(state, 0, kf.jpeg, kf.size, scaledPos(state->posScale, X),
                                   scaledPos(state->posScale, Y)))
        return FEED_OUT_OF_MEMORY;
    postStored(state);
    return FEED_ACCEPTED;
}

// The second key frame fixes the panning direction and the upright size.
void setPanningDirection(PanoStitchingState* state, int32_t w, int32_t h, int32_t c, int32_t X,
                         int32_t Y, int32_t rotation, int32_t dA) {
    const bool vertical = dA == 270;
    int32_t r = (dA + rotation) % 360;
    state->directionAngle = dA;
    int32_t uw = w, uh = h;
    if (r == 90 || r == 270) {
        uw = h;
        uh = w;
    }
    state->g_zslImageWidth = uw;
    state->g_zslImageHeight = uh;
    state->g_zslImageChannels = c;
    setKeyFrameRotation(state, r);
    FEED_LOG("imgNo = %d, g_zslImageWidth = %d, g_zslImageHeight = %d, g_zslImageChannels = "
             "%d, rotateAngle = %d, directionAngle = %d finalAngle = %d\n",
             2, uw, uh, c, rotation, dA, r);
    const bool sizeChanged = uw != state->uprightWidth || uh != state->uprightHeight;
    // The upright size holds from here to the end of the panorama.
    state->uprightWidth = uw;
    state->uprightHeight = uh;
    state->srcImageWidth = uw;
    state->srcImageHeight = uh;
    kamoImageRegister* reg = state->imageRegister;
    if (vertical || sizeChanged) {
        if (vertical)
            FEED_LOG("imgNo = %d, update Registration initialization for vertical panorama", 2);
        if (reg) {
            reg->SetImageSize(uh, uw, c);
            regThreadSetFrameSize(uw, uh);
            reg->FreePyramids();
            reg->AllocPyramids();
            reg->ClearPyramids();
        }
        if (vertical)
            FEED_LOG("imgNo = %d, complete Registration initialization update for vertical "
                     "panorama",
                     2);
    }
    const bool grown = vertical ? state->lastPosY < Y : state->lastPosX < X;
    state->lastPosX = X;
    state->lastPosY = Y;
    state->directionState = grown ? 1 : 0;
}

// From the third key frame on each must move on in the panning sense.
int32_t followPanning(PanoStitchingState* state, int32_t c, bool vertical, int32_t X, int32_t Y) {
    // Only a move back is against the sense: a key frame at the last one's
    // position is taken in either sense (positions of 0 say nothing).
    const int32_t pos = vertical ? Y : X, last = vertical ? state->lastPosY : state->lastPosX;
    if ((state->directionState == 0 && pos > last) || (state->directionState == 1 && pos < last))
        return FEED_AGAINST_PANNING;
    state->lastPosX = X;
    state->lastPosY = Y;
    state->g_zslImageWidth = state->uprightWidth;
    state->g_zslImageHeight = state->uprightHeight;
    state->g_zslImageChannels = c;
    return FEED_ACCEPTED;
}

int32_t addLaterKeyFrame(PanoStitchingState* state, const KeyFrame& kf, int32_t imgNo, int32_t X,
                         int32_t Y, int32_t rotation, int32_t dA) {
    // Every key frame of a panorama has the size of the first.
    if (kf.width != state->firstJpegWidth || kf.height != state->firstJpegHeight)
        return FEED_NOT_SUPPORTED;
    // Every stored key frame is turned upright by one rotation, the first's.
    if (rotation != state->firstKeyFrameRotation) return FEED_NOT_SUPPORTED;
    const bool vertical = dA == 270;
    if (imgNo == 2) {
        setPanningDirection(state, kf.width, kf.height, kf.channels, X, Y, rotation, dA);
    } else {
        const int32_t status = followPanning(state, kf.channels, vertical, X, Y);
        if (status != FEED_ACCEPTED) return status;
    }
    const int32_t slot = imgNo - 1;
    const int32_t px = vertical ? scaledPos(state->posScale, Y == INT32_MIN ? INT32_MAX : -Y)
                                : scaledPos(state->posScale, X);
    const int32_t py = vertical ? scaledPos(state->posScale, X) : scaledPos(state->posScale, Y);
    if (!storeKeyFrameforStitching(state, slot, kf.jpeg, kf.size, px, py)) return FEED_OUT_OF_MEMORY;
    if (imgNo == 2 && vertical) updateKeyFrameforStitching(state, 0);
    postStored(state);
    if (imgNo >= 3) FEED_LOG("savedKeyFrame number = %d\n", state->savedKeyFrame);
    return FEED_ACCEPTED;
}

int32_t feedKeyframe(PanoStitchingState* state, const uint8_t* jpeg, int32_t imgNo, uint64_t size,
                     int32_t X, int32_t Y, int32_t rotation, int32_t direction, bool checkData) {
    FEED_LOG("Vantor: FEED key frame no %d, goodKeyFrameNo %d\n", imgNo, state->goodKeyFrameNo);
    KeyFrame kf{jpeg, 0, 0, 0, 0};
    int32_t status = checkKeyFrame(state, imgNo, size, direction, checkData, kf);
    if (status != FEED_ACCEPTED) return status;
    const int32_t dA = direction == 1 ? 270 : direction;
    HalvingBuffers halving;
    if (kf.width > kMaxSide || kf.height > kMaxSide) {
        status = halveKeyFrame(halving, imgNo, kf);
        if (status != FEED_ACCEPTED) return status;
    }
    if (imgNo == 1)
        status = startPanorama(state, kf, X, Y, rotation, dA);
    else
        status = addLaterKeyFrame(state, kf, imgNo, X, Y, rotation, dA);
    if (status != FEED_ACCEPTED) return status;
    state->goodKeyFrameNo += 1;
    FEED_LOG("goodKeyFrameNo = %d\n", state->goodKeyFrameNo);
    if (halving.jpeg) FEED_LOG("Vantor: Release downscale buffers for key frame no %d", imgNo);
    return FEED_ACCEPTED;
}

}  // namespace

int32_t panoStitchingFeedRaw(PanoStitchingState* state, const uint8_t* pData, int32_t imgNo,
                             int32_t srcWidth, int32_t srcHeight, int32_t srcStrideY,
                             int32_t srcStrideUV, int32_t chromaPadding, int32_t X, int32_t Y,
                             int32_t rotation, int32_t direction) {
    FEED_LOG(" FEED raw buf  %d ", imgNo);
    // Both planes are read at the luma stride; sizes come from the caller.
    if (!pData || srcWidth < 2 || srcHeight < 2 || srcWidth > kMaxInputSide ||
        srcHeight > kMaxInputSide || srcStrideY < srcWidth || srcStrideY > kMaxInputSide ||
        srcStrideUV != srcStrideY || chromaPadding < 0 || chromaPadding > kMaxInputSide * 16)
        return FEED_NOT_SUPPORTED;
    const int64_t frameBytes =
        (static_cast<int64_t>(srcStrideY) * srcHeight + chromaPadding) * 3 / 2 + srcStrideY;
    // The first raw key frame of the panorama sizes the buffers, whether or
    // not JPEG key frames came before it.
    if (imgNo == 1 || state->firstRawWidth == 0) {
        freeAligned(state->rawFrameBuf);
        freeAligned(state->rawScratchBuf);
        state->rawFrameBuf = allocAlignedZeroed(static_cast<size_t>(frameBytes), 16);
        state->rawScratchBuf =
            allocAlignedZeroed(static_cast<size_t>(srcWidth) * static_cast<size_t>(srcHeight), 16);
        state->firstRawWidth = srcWidth;
        state->firstRawHeight = srcHeight;
        state->firstRawStrideY = srcStrideY;
        state->firstRawStrideUV = srcStrideUV;
        state->firstRawChromaPadding = chromaPadding;
        state->firstRawRotation = rotation;
    } else if (!rawLayoutMatchesFirst(state, srcWidth, srcHeight, srcStrideY, srcStrideUV,
                                      chromaPadding, rotation)) {
        // The buffers were sized for the first key frame.
        return FEED_NOT_SUPPORTED;
    }
    if (!state->rawFrameBuf || !state->rawScratchBuf) return FEED_OUT_OF_MEMORY;

    uint8_t* up = state->rawFrameBuf;
    const uint8_t* srcChroma = pData + static_cast<int64_t>(srcStrideY) * srcHeight + chromaPadding;
    int32_t upW = srcWidth, upH = srcHeight, upStride = srcStrideY, upPad = chromaPadding;
    if (rotation == 90 || rotation == 270) {
        if (kamoRotateNV21(pData, srcWidth, srcHeight, srcStrideY, chromaPadding, up, srcHeight,
                           rotation) != 0)
            return FEED_NOT_SUPPORTED;
        upW = srcHeight;
        upH = srcWidth;
        upStride = srcHeight;
        upPad = 0;
    } else if (rotation == 180) {
        uint8_t* upChroma = up + static_cast<int64_t>(srcStrideY) * srcHeight + chromaPadding;
        ivuFlipu8(pData, srcWidth, srcHeight, srcStrideY, up, srcStrideY, 3);
        ivuFlipu16(srcChroma, srcWidth / 2, srcHeight / 2, srcStrideY, upChroma, srcStrideY, 3);
    } else {
        const int64_t lumaAndPad = static_cast<int64_t>(srcStrideY) * srcHeight + chromaPadding;
        std::memcpy(up, pData, static_cast<size_t>(lumaAndPad));
        // The last chroma row ends at the width: the caller's buffer may end there.
        const int64_t chromaBytes = static_cast<int64_t>(srcStrideY) * (srcHeight / 2 - 1) + srcWidth;
        std::memcpy(up + lumaAndPad, srcChroma, static_cast<size_t>(chromaBytes));
    }
    uint64_t jpegSize = 0;
    uint8_t* jpeg = encodeNV21ToJpeg(upW, upH, upStride, upStride, up, state->rawScratchBuf, upPad,
                                     kQuality, &jpegSize);
    if (!jpeg) return FEED_OUT_OF_MEMORY;
    // The file was just made here: decoding it again to look for damage
    // would only repeat the encoder's work.
    int32_t r = feedKeyframe(state, jpeg, imgNo, jpegSize, X, Y, 0, direction, false);
    bexo::heapFree(jpeg);
    return r;
}

int32_t panoStitchingFeedKeyframe(PanoStitchingState* state, const uint8_t* jpeg, int32_t imgNo,
                                  uint64_t size, int32_t X, int32_t Y, int32_t rotation,
                                  int32_t direction) {
    if (imgNo == 1) state->firstRawWidth = 0;  // no raw layout in this panorama yet
    return feedKeyframe(state, jpeg, imgNo, size, X, Y, rotation, direction, true);
}
