/*
 * Turns viewfinder frames into a running offset, a pan direction, a speed and key-frame marks for
 * a panorama capture. The entry points share one state object: init picks the tracking size and
 * allocates, start clears the progress and derives the thresholds, and only then does update track
 * frames, until stop or release. Each tracked frame is scaled down, turned upright and passed to
 * the BlurD tracker. The tracker's offset, in tracking-image pixels, drives the direction lock,
 * the key rule and the speed, and is scaled back to viewfinder pixels for the caller.
 */
#include "tracking/viewfinder_tracker.h"

#include <cmath>
#include <cstring>

#include "common/rotation.h"
#include "common/saturate.h"
#include "platform/android_log.h"
#include "platform/ivu.h"

// The values are positional: a field added to or moved within PanoramaCaptureState shifts them
// unless this list changes with it.
PanoramaCaptureState state = {
    nullptr, nullptr, nullptr, {1920, 1080}, 0, {0, 0}, 0, {1.0f, 1.0f}, {0, 0}, {0, 0},
    -1,      0,       0,       0,            0, {0, 0}, {0, 0}, {0, 0}};

namespace {

const char* const kTag = "Panorama";
constexpr int32_t kLastHalvingWidth = 962;  // halving stops once the width was below this
constexpr int32_t kMaxHalvings = 9;
// tan(30 degrees) in single precision, compared in double.
constexpr double kTan30 = 0.5773502588272095;

// num / den below tan(30); 0 / 0 counts as below, x / 0 with x > 0 does not.
bool ratioBelowTan30(double num, double den) {
    if (den == 0.0) return num == 0.0;
    return num / den < kTan30;
}

// Without a track or buffers (allocation failed) or with a tracking image of
// no pixels (a side below 2 viewfinder pixels) there is nothing to track:
// such frames never move, never lock and are never key frames.
bool canTrack() {
    return state.track && state.trackImage && state.rotateScratch && state.alignedTrackBufSz.x > 0 &&
           state.alignedTrackBufSz.y > 0;
}

// The sensor frame's rows: the upright width, or its height for a frame on
// its side. An unknown rotation reads nothing.
int32_t storedRowLength(int32_t rotation) {
    if (rotation == 0 || rotation == 180) return state.previewImgSz.x;
    if (rotation == 90 || rotation == 270) return state.previewImgSz.y;
    return 0;
}

void makeTrackingImage(const uint8_t* src, int32_t rotation) {
    const int32_t W = state.previewImgSz.x, H = state.previewImgSz.y;
    const int32_t tW = state.alignedTrackBufSz.x, tH = state.alignedTrackBufSz.y;
    switch (rotation) {
    case 0:
        ivuScaleDownu8_v2(src, W, H, state.strideY, state.trackImage, tW, tH, tW);
        break;
    case 180:
        ivuScaleDownu8_v2(src, W, H, state.strideY, state.trackImage, tW, tH, tW);
        ivuFlipu8(state.trackImage, tW, tH, tW, state.trackImage, tW, 3);
        break;
    case 90:
    case 270:
        // The sensor frame lies on its side: read it with the sizes exchanged.
        ivuScaleDownu8_v2(src, H, W, state.strideY, state.rotateScratch, tH, tW, tH);
        // The scratch image is tH wide and tW high, the same byte count as the upright one, so one
        // allocation size serves both buffers.
        kamoRotateU8(state.rotateScratch, static_cast<uint32_t>(tH), static_cast<uint32_t>(tW),
                     static_cast<uint32_t>(tH), state.trackImage, static_cast<uint32_t>(tW), rotation);
        break;
    default:
        break;  // track the previous content again
    }
}

// Locks the direction when the move shows it, then applies the key rule.
bool directionAndKey(int32_t x, int32_t y) {
    // Once locked, the direction stays until the next start. Sides are normalised by the image
    // size first: on a 480 by 270 image an offset of (64, 20) gives 0.133 and 0.074, ratio 0.556,
    // so it counts as horizontal and, with 64 >= 60, locks 1. An offset of (60, 20) gives 0.593
    // and locks nothing yet.
    if (state.trackDirection == -1) {
        const double ax = std::fabs(static_cast<double>(x)) / state.alignedTrackBufSz.x;
        const double ay = std::fabs(static_cast<double>(y)) / state.alignedTrackBufSz.y;
        if (ax >= 1.0 || ay >= 1.0) return false;
        const bool horizontal = ratioBelowTan30(ay, ax);
        const bool vertical = ratioBelowTan30(ax, ay);
        if (horizontal && x >= state.dirThreshold.x) state.trackDirection = 1;
        else if (horizontal && x <= -state.dirThreshold.x) state.trackDirection = 0;
        else if (vertical && y >= state.dirThreshold.y) state.trackDirection = 3;
        else if (vertical && y <= -state.dirThreshold.y) state.trackDirection = 2;
        else return false;
    }
    // Directions 0 and 1 run along x, 2 and 3 along y; the other axis has no say in the key rule.
    const bool alongX = state.trackDirection <= 1;
    const int64_t v = alongX ? x : y;
    const int64_t last = alongX ? state.lastKeyOffset.x : state.lastKeyOffset.y;
    const int64_t prev = alongX ? state.prevKeyOffset.x : state.prevKeyOffset.y;
    const int64_t half = alongX ? state.keyThreshold.x : state.keyThreshold.y;
    // The order of the last two keys tells which way the capture travels, and only half an image
    // further that way makes a new key. With half = 240 and keys at 0 and 250, the next comes at
    // 490, while moving back to 0 gives none. While last is 0, either side counts.
    return (last == 0 && (v < 0 ? -v : v) >= half) || (last <= prev && last - v >= half) ||
           (last > prev && v - last >= half);
}

// The result is in tracking-image pixels per frame and is not scaled for the caller. A move of (3,
// 4) gives 3 when locked along x, 4 along y and 5 before a lock. The differences are taken in 64
// bits because two saturated offsets can lie further apart than int32_t holds.
int32_t speedOf(int32_t x, int32_t y) {
    const int64_t dx = static_cast<int64_t>(x) - state.prevOffset.x;
    const int64_t dy = static_cast<int64_t>(y) - state.prevOffset.y;
    switch (state.trackDirection) {
    case 0:
    case 1:
        return bexo::saturateCast<int32_t>(static_cast<double>(dx < 0 ? -dx : dx));
    case 2:
    case 3:
        return bexo::saturateCast<int32_t>(static_cast<double>(dy < 0 ? -dy : dy));
    default:
        return bexo::saturateCast<int32_t>(
            std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy));
    }
}

}  // namespace

int32_t BEXO_panorama_capture_init(int32_t srcWidth, int32_t srcHeight, int32_t srcStrideY,
                                   int32_t srcStrideUV, int32_t unused) {
    (void)srcStrideUV;
    (void)unused;
    state.active = 0;
    state.needsReference = 0;
    state.previewImgSz = {srcWidth, srcHeight};
    state.strideY = srcStrideY;
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "state.previewImgSz.x = %d, state.previewImgSz.y = %d\n",
                        srcWidth, srcHeight);
    // The tracking size is chosen once and kept until release, so that buffers from an earlier
    // init still fit; a repeated init changes only the preview size and stride.
    if (!state.initialised) {
        int32_t w = srcWidth, h = srcHeight, halvings = 0, before;
        // The test uses the width from before the halving, so 1920 by 1080 goes to 960 by 540 and
        // then, as 1920 >= 962, to 480 by 270, where 960 ends the loop. At least one halving takes
        // place.
        do {
            before = w;
            w /= 2;
            h /= 2;
            ++halvings;
        } while (before >= kLastHalvingWidth && halvings < kMaxHalvings);
        state.alignedTrackBufSz = {w, h};
        state.trackImageSize = w * h;
        __android_log_print(ANDROID_LOG_DEBUG, kTag,
                            "state.alignedTrackBufSz.x = %d, state.alignedTrackBufSz.y = %d\n", w, h);
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "USE BLURD TRACKER...\n");
        state.track = BlurDTracker_CreateTrack(0);
        state.initialised = 1;
    }
    const uint32_t bytes = static_cast<uint32_t>(state.trackImageSize);
    // Cleared, so a frame of an unknown rotation never tracks undefined bytes.
    if (!state.trackImage) {
        state.trackImage = static_cast<uint8_t*>(ivuMemAlloc(bytes, 16));
        if (state.trackImage) std::memset(state.trackImage, 0, bytes);
    }
    if (!state.rotateScratch) {
        state.rotateScratch = static_cast<uint8_t*>(ivuMemAlloc(bytes, 16));
        if (state.rotateScratch) std::memset(state.rotateScratch, 0, bytes);
    }
    // A tracker without its buffers could never track: tell the caller.
    return state.track && state.trackImage && state.rotateScratch ? 0 : -1;
}

void BEXO_panorama_capture_start() {
    const int32_t tW = state.alignedTrackBufSz.x, tH = state.alignedTrackBufSz.y;
    state.needsReference = 1;
    state.active = 1;
    state.speedStarted = 0;
    state.prevOffset = {0, 0};
    state.lastKeyOffset = {0, 0};
    state.prevKeyOffset = {0, 0};
    // For a 480 by 270 tracking image this gives key steps of 240 and 135 and lock distances of 60
    // and 33.
    state.keyThreshold = {tW / 2, tH / 2};
    state.dirThreshold = {tW / 8, tH / 8};
    // An empty tracking image never tracks; its scale stays finite.
    state.scale.x = tW > 0 ? static_cast<float>(state.previewImgSz.x) / static_cast<float>(tW) : 1.0f;
    state.scale.y = tH > 0 ? static_cast<float>(state.previewImgSz.y) / static_cast<float>(tH) : 1.0f;
    state.trackDirection = -1;
}

// The track and buffers are kept, so a new start can follow without another init.
void BEXO_panorama_capture_stop() {
    state.needsReference = 0;
    state.active = 0;
}

int32_t BEXO_panorama_capture_update(const uint8_t* src, int32_t firstFrame, void* reserved,
                                     int32_t rotation, int32_t* done, int32_t* isKeyFrame,
                                     int32_t* pX, int32_t* pY, int32_t* pSpeed,
                                     int32_t* pDirection) {
    (void)reserved;
    if (!state.initialised) return 0;
    const int32_t rowLength = storedRowLength(rotation);
    // The scaler steps through rows by strideY, so a row longer than that would run into the next
    // one and past the end of the last. This return leaves the offset, speed and direction outputs
    // unwritten.
    if (rowLength > state.strideY) {
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "Viewfinder frame turned by %d degrees: rows of %d bytes, stride %d\n",
                            rotation, rowLength, state.strideY);
        if (isKeyFrame) *isKeyFrame = 0;
        if (done) *done = 0;
        return -1;
    }
    int32_t key = 0, x = 0, y = 0;
    if (state.active && src && canTrack()) {
        const int32_t tW = state.alignedTrackBufSz.x, tH = state.alignedTrackBufSz.y;
        makeTrackingImage(src, rotation);
        if (state.needsReference) {
            // The status may be ignored: after a failure the track has no reference, and
            // BlurDTracker_TrackFrame then makes the next frame the reference.
            BlurDTracker_SetReference(state.trackImage, tW, tH, tW, state.track);
            state.needsReference = 0;
            // BlurDTracker_SetReference clears the offsets only on success; without this, a failed
            // call would carry the previous capture's offset into this one.
            state.track->offsetX = 0.0f;
            state.track->offsetY = 0.0f;
            state.lastKeyOffset = {0, 0};
            state.prevKeyOffset = {0, 0};
            key = 1;
        } else {
            // On failure the offset stays as it was, so the frame repeats the last position. A
            // median move of up to 2 pixels on both axes also leaves it, but the reference is kept
            // too, so slow motion adds up until it is counted.
            BlurDTracker_TrackFrame(state.trackImage, tW, tH, tW, state.track);
            x = bexo::saturateCast<int32_t>(state.track->offsetX);
            y = bexo::saturateCast<int32_t>(state.track->offsetY);
            __android_log_print(ANDROID_LOG_DEBUG, kTag,
                                "the frame offset x = %d, the frame offset y = %d\n", x, y);
            // A forced key skips directionAndKey, so such a frame cannot lock the direction. The
            // call has to precede speedOf, which uses a lock made in this same frame.
            key = firstFrame ? 1 : directionAndKey(x, y);
            int32_t speed = 0;
            if (!state.speedStarted) state.speedStarted = 1;
            else speed = speedOf(x, y);
            // Written for tracked frames only. For others the caller's own value remains and is
            // printed by the log call below, so it must be set beforehand.
            if (pSpeed) *pSpeed = speed;
            state.prevOffset = {x, y};
            if (key) {
                // The old last key has to be saved before it is overwritten, since directionAndKey
                // reads the travel direction from the pair.
                state.prevKeyOffset = state.lastKeyOffset;
                state.lastKeyOffset = {x, y};
            }
        }
    }
    if (isKeyFrame) *isKeyFrame = key;
    // With a scale of 4, a tracked x of 60 is reported as 240. Frames that were not tracked report
    // 0, not the last offset.
    if (pX) *pX = bexo::saturateCast<int32_t>(state.scale.x * static_cast<float>(x));
    if (pY) *pY = bexo::saturateCast<int32_t>(state.scale.y * static_cast<float>(y));
    // The caller learns only the axis, 0 for x and 1 for y, or -1 before a lock.
    if (pDirection) *pDirection = state.trackDirection < 0 ? -1 : (state.trackDirection <= 1 ? 0 : 1);
    if (done) *done = 0;
    __android_log_print(ANDROID_LOG_DEBUG, kTag,
                        "pIsKeyFrame= %d pX = %d pY = %d, pSpeed = %d pDirection =%d \n", key,
                        pX ? *pX : 0, pY ? *pY : 0, pSpeed ? *pSpeed : 0,
                        pDirection ? *pDirection : 0);
    return 0;
}

void BEXO_panorama_capture_release() {
    ivuMemFree(state.trackImage);
    ivuMemFree(state.rotateScratch);
    state.trackImage = nullptr;
    state.rotateScratch = nullptr;
    BlurDTracker_DestroyTrack(&state.track);
    state.track = nullptr;
    state.active = 0;
    // Lets the next init choose a tracking size afresh and create a new track.
    state.initialised = 0;
}
