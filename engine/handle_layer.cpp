/*
 * Exposes two sets of handle calls: one follows viewfinder frames and tells which are key frames,
 * the other stores key frames and builds the panorama. The tracking handle holds just whether a
 * sweep is running and its key frame count, because the tracker calls take no handle. On the
 * stitching side both feed entries wrap their source in a lambda and pass it to feedCommon, which
 * sorts out reset, end and plain frames, and feedOne, which numbers and stores a frame. Intake
 * runs from a reset or an end to the next one, and the counters in the state carry it between
 * calls.
 */
#include "engine/handle_layer.h"

#include <cmath>

#include "engine/keyframe_feed.h"
#include "engine/panorama_result.h"
#include "engine/registration_thread.h"
#include "common/stitching_state.h"
#include "engine/stitching_state_lifetime.h"
#include "platform/android_log.h"
#include "platform/memory.h"
#include "tracking/viewfinder_tracker.h"

#define HL_INFO(...) __android_log_print(ANDROID_LOG_INFO, "BEXO", __VA_ARGS__)
#define HL_ERROR(...) __android_log_print(ANDROID_LOG_ERROR, "BEXO", __VA_ARGS__)

namespace {
const int32_t kMaxSide = 10240;

// Clears just the intake counters and the closed mark; the stored frames and the result are left
// to the caller. Whoever still needs goodKeyFrameNo must read it first.
void restartIntake(PanoStitchingState* state) {
    state->fedKeyFrameNo = 0;
    state->goodKeyFrameNo = 0;
    state->intakeClosed = 0;
}

bool sideOk(int32_t v) { return v >= 1 && v <= kMaxSide; }

// The application's thread may be fetching the result meanwhile.
bool resultStillThere(PanoStitchingState* state) {
    pthread_mutex_lock(&state->resultMutex);
    const bool ready = state->resultReady != 0;
    pthread_mutex_unlock(&state->resultMutex);
    return ready;
}
}  // namespace

// Returns nullptr on a bad size, format or failed setup, so a handle always comes with an
// initialised tracker. The unsigned compare also turns away negative strides, since -1 becomes
// 4294967295. For a 1920 x 1080 view a stride of 1080 passes, being below just one side, while
// 1000 is refused.
PanoTrackingHandle* bexoPanoTrackingInit(int32_t srcWidth, int32_t srcHeight, int32_t srcStrideY,
                                         int32_t srcStrideUV, int32_t clrFormat, float cameraFOV) {
    HL_INFO("bexoPanoTrackingInit ++ srcWidth=%d srcHeight=%d srcStrideY=%d srcStrideUV=%d "
            "clrFormat=%d cameraFOV=%.2f\n",
            srcWidth, srcHeight, srcStrideY, srcStrideUV, clrFormat, cameraFOV);
    // The size is the upright view's: a sensor frame on its side (turned by
    // 90 or 270 degrees) has rows as long as the view is high, so only a
    // luma stride below both sides overlaps rows whatever the rotation.
    if (static_cast<uint32_t>(srcStrideY) > static_cast<uint32_t>(kMaxSide) || !sideOk(srcWidth) ||
        !sideOk(srcHeight) || (srcStrideY < srcWidth && srcStrideY < srcHeight))
        return nullptr;
    if (clrFormat != 1) {
        HL_ERROR("only support BEXO_COLORFORMAT_YUV_NV21\n");
        return nullptr;
    }
    PanoTrackingHandle* handle = bexo::heapNew<PanoTrackingHandle>();
    if (!handle) return nullptr;
    if (BEXO_panorama_capture_init(srcWidth, srcHeight, srcStrideY, srcStrideUV, 1) != 0) {
        // The tracker could not make its buffers: no handle that would fail later.
        BEXO_panorama_capture_release();
        bexo::heapDelete(handle);
        return nullptr;
    }
    // Zero makes the first frame with data start the tracker.
    handle->started = 0;
    handle->keyFrameCount = 0;
    HL_INFO("bexoPanoTrackingInit --\n");
    return handle;
}

// Runs the frame through the tracker first and looks at the flags afterwards, so a frame sent with
// reset or end is still tracked. The output pointers are read and written here without a check and
// must all be valid.
int bexoPanoTracking(PanoTrackingHandle* handle, const uint8_t* src, int32_t rotation,
                     uint32_t flags, int32_t* isKeyFrame, int32_t* pX, int32_t* pY,
                     int32_t* pSpeed, int32_t* pDirection) {
    HL_INFO("bexoPanoTracking ++ handle=%p, src=%p, rotation=%d flags=%d isKeyFrame=%p pX=%p pY=%p "
            "pSpeed=%p pDirection=%p\n",
            static_cast<void*>(handle), static_cast<const void*>(src), rotation, flags,
            static_cast<void*>(isKeyFrame), static_cast<void*>(pX), static_cast<void*>(pY),
            static_cast<void*>(pSpeed), static_cast<void*>(pDirection));
    if (!handle) return bexo::kStatusNullHandle;
    int32_t status = bexo::kStatusOk;
    int32_t done = 0;
    if (!src) {
        HL_INFO("Viewfinder frame is empty (NULL)\n");
    } else if (handle->started == 1) {
        HL_INFO("BEXO_panorama_capture_update ++ src=%p\n", static_cast<const void*>(src));
        status = BEXO_panorama_capture_update(src, 0, nullptr, rotation, &done, isKeyFrame, pX, pY,
                                              pSpeed, pDirection);
        HL_INFO("BEXO_panorama_capture_update -- errCode=%d, isKeyFrame =%d, pX = %d, pY = %d, "
                "pSpeed = %d, pDirection =%d\n",
                status, *isKeyFrame, *pX, *pY, *pSpeed, *pDirection);
    } else {
        // The first frame of a sweep needs the start call before its update, and passes 1 as the
        // second argument where later frames pass 0.
        BEXO_panorama_capture_start();
        status = BEXO_panorama_capture_update(src, 1, nullptr, rotation, &done, isKeyFrame, pX, pY,
                                              pSpeed, pDirection);
        handle->started = 1;
    }
    int32_t k = 0;
    // Unlike the stitching feed, a value of 3 is not refused here: it matches neither test below
    // and the frame counts as a plain one.
    flags &= 3u;  // the bits above reset and end mean nothing
    // A reset answers kStatusOk whatever the update returned, and the next frame with data starts
    // a new sweep.
    if (flags == 1) {
        BEXO_panorama_capture_stop();
        handle->started = 0;
        handle->keyFrameCount = 0;
        *isKeyFrame = *pX = *pY = 0;
        return bexo::kStatusOk;
    }
    // The sweep ends on the caller's request or when the tracker sets done. The key frame mark is
    // cleared in both cases, so the last frame is never reported as one. kStatusSweepEnded is
    // given just when the caller did not ask for the end; otherwise the update's status stands.
    if (flags == 2 || done) {
        BEXO_panorama_capture_stop();
        handle->started = 0;
        handle->keyFrameCount = 0;
        *isKeyFrame = *pX = *pY = 0;
        if (done && flags != 2) status = bexo::kStatusSweepEnded;
    } else if (*isKeyFrame != 0) {
        handle->keyFrameCount += 1;
        k = *isKeyFrame;
    }
    if (k != 0 || flags != 0 || done != 0)
        HL_INFO("bexoPanoramaStitchingM: k/i=%d src=%p f=%d f=%d k=%d x=%d y=%d\n",
                handle->keyFrameCount, static_cast<const void*>(src), flags, done, k, *pX, *pY);
    return status;
}

void bexoPanoTrackingRelease(PanoTrackingHandle* handle) {
    HL_INFO("bexoPanoTrackingRelease ++\n");
    if (!handle) return;
    BEXO_panorama_capture_release();
    bexo::heapDelete(handle);
    HL_INFO("bexoPanoTrackingRelease --\n");
}

PanoStitchingState* bexoPanoStitchingInit(int32_t viewFinderWidth, int32_t viewFinderHeight,
                                          int32_t projectionKind, float fCameraFocalLength,
                                          float fCameraPixelSize) {
    HL_INFO("bexoPanoStitchingInit ++ viewFinderWidth=%d viewFinderHeight=%d fCameraFocalLength=%f "
            "fCameraPixelSize=%f\n",
            viewFinderWidth, viewFinderHeight, static_cast<double>(fCameraFocalLength),
            static_cast<double>(fCameraPixelSize));
    if (!sideOk(viewFinderWidth) || !sideOk(viewFinderHeight)) return nullptr;
    // Written as a negated >= so that NaN is refused along with negative values; zero passes.
    if (!(fCameraFocalLength >= 0.0f) || !(fCameraPixelSize >= 0.0f)) return nullptr;
    PanoStitchingState* state = bexo::heapNew<PanoStitchingState>();
    if (!state) return nullptr;
    // Allocation can succeed while construction did not, so this mark is tested before the state
    // is used.
    if (!state->constructed) {
        bexo::heapDelete(state);
        return nullptr;
    }
    restartIntake(state);
    panoStitchingInitState(state, viewFinderWidth, viewFinderHeight, projectionKind,
                           fCameraFocalLength, fCameraPixelSize);
    HL_INFO("bexoPanoStitchingInit -- handle=%p\n", static_cast<void*>(state));
    return state;
}

namespace {

// The handle-layer status of a key frame the feed did not store.
int refusalStatus(int32_t r) {
    switch (r) {
        case FEED_AGAINST_PANNING: return bexo::kStatusAgainstPanning;
        case FEED_NOT_SUPPORTED: return bexo::kStatusNotSupported;
        case FEED_OUT_OF_MEMORY: return bexo::kStatusOutOfMemory;
        default: return bexo::kStatusFailed;
    }
}

// Hands one key frame to the feed as the next of the panorama and answers
// whether it was stored.
template <typename Feed>
int feedOne(PanoStitchingState* state, Feed feed) {
    // Once closed, frames are refused without being counted or handed to the feed, until a reset
    // or an end calls restartIntake.
    if (state->intakeClosed) {
        HL_ERROR("key frame refused: the panorama ended at an earlier refused key frame\n");
        return bexo::kStatusClosed;
    }
    state->fedKeyFrameNo += 1;
    // The feed itself has to raise goodKeyFrameNo when it stores a frame, as nothing here does.
    // With two stored it is offered number 3, and after a refusal that leaves intake open the next
    // frame is offered 3 again.
    const int32_t r = feed(state->goodKeyFrameNo + 1);
    if (r == FEED_ACCEPTED) return bexo::kStatusOk;
    HL_ERROR("key frame refused (%d)\n", r);
    if (state->goodKeyFrameNo == 0) {
        // Nothing stored yet: the next key frame starts the panorama afresh.
        regThreadReset(state->regThread);
        bexo::stitchingAbandonPanorama(state);
    } else if (r != FEED_AGAINST_PANNING) {
        // A frame against the panning direction leaves intake open, so the sweep can go on. Other
        // refusals close it, but the frames already stored remain for the end request to build
        // from.
        state->intakeClosed = 1;
    }
    return refusalStatus(r);
}

// The steps the two feed entries share once the frame is known.
template <typename Feed>
int feedCommon(PanoStitchingState* state, bool present, uint32_t requestFlags,
               const char* exitLog, Feed feed) {
    // The two low bits say reset or end; both at once is neither, and the
    // bits above them mean nothing.
    const uint32_t flags = requestFlags & 3u;
    // Request flags of 7 give 3 and are refused, while 6 gives 2 and is an end.
    if (flags == 3) {
        HL_ERROR("flags %u: both reset and end\n", requestFlags);
        return bexo::kStatusNotSupported;
    }
    // A frame that comes with a reset is dropped, not fed.
    if (flags == 1) {
        restartIntake(state);
        panoStitchingReset(state);
        return bexo::kStatusOk;
    }
    if (flags == 2) {
        // The last frame must be fed before the result is made, or it would be missing from the
        // panorama. Its refusal does not stop the result: with three frames stored, the panorama
        // is still made from them though the answer reports the refusal.
        const int fed = present ? feedOne(state, feed) : bexo::kStatusOk;
        // Taken before restartIntake zeroes the counter; the branches below depend on it.
        const int32_t stored = state->goodKeyFrameNo;
        int32_t r = stored > 0 ? BEXO_panorama_stitching_makePanoramaResult(state)
                               : bexo::kStatusNoResult;
        restartIntake(state);
        // Abandoning must leave resultReady as it is, because resultStillThere reads it further
        // down to answer a repeated end.
        if (stored == 0) {
            regThreadReset(state->regThread);
            bexo::stitchingAbandonPanorama(state);
            HL_ERROR("no key frame stored: no panorama\n");
        }
        HL_INFO("bexoPanoStitchingFeedKeyframe --\n");
        // A key frame that came with the end and was not stored says so first.
        int answer = fed;
        // Codes outside these four become kStatusFailed, so callers never see the stitcher's other
        // values.
        if (fed == bexo::kStatusOk)
            answer = r == bexo::kStatusOk || r == bexo::kStatusOutOfMemory ||
                             r == bexo::kStatusNoResult || r == bexo::kStatusCut
                         ? r
                         : bexo::kStatusFailed;
        // An end with nothing new while the last end's result is still there
        // answers as that end did.
        if (stored > 0)
            state->lastEndStatus = answer;
        else if (fed == bexo::kStatusOk && resultStillThere(state))
            answer = state->lastEndStatus;
        // If an end with stored frames gave kStatusCut, a second end without a frame gives
        // kStatusCut again while the result is ready, and kStatusNoResult after that.
        return answer;
    }
    if (!present) {
        // A request without flags is a key frame: one with no data is not stored.
        HL_INFO("Key frame data is empty\n");
        HL_INFO("%s", exitLog);
        return bexo::kStatusFailed;
    }
    const int st = feedOne(state, feed);
    HL_INFO("%s", exitLog);
    return st;
}

}  // namespace

int bexoPanoStitchingFeedKeyframeJPEG(PanoStitchingState* handle, const uint8_t* pData,
                                      uint32_t size, int32_t rotation, uint32_t flags, int32_t X,
                                      int32_t Y, int32_t direction) {
    HL_INFO("bexoPanoStitchingFeedKeyframeJPEG ++ handle=%p pData=%p size=%d flags=%d X=%d Y=%d "
            "rotation=%d direction=%d\n",
            static_cast<void*>(handle), static_cast<const void*>(pData), size, flags, X, Y,
            rotation, direction);
    if (!handle) return bexo::kStatusNullHandle;
    const bool present = pData && size != 0;
    // A null pointer or a zero size makes the frame absent, which is fine for reset and end but
    // fails as a plain key frame. The lambda captures by reference, so it must not outlive this
    // call.
    return feedCommon(handle, present, flags, "bexoPanoStitchingFeedKeyframe --\n",
                      [&](int32_t no) {
                          return panoStitchingFeedKeyframe(handle, pData, no, size, X, Y, rotation,
                                                           direction);
                      });
}

int bexoPanoStitchingFeedKeyframeRaw(PanoStitchingState* handle, const uint8_t* pData,
                                     int32_t srcWidth, int32_t srcHeight, int32_t srcStrideY,
                                     int32_t srcStrideUV, int32_t chromaPadding,
                                     int32_t clrFormat, int32_t rotation, uint32_t flags,
                                     int32_t X, int32_t Y, int32_t direction) {
    HL_INFO("bexoPanoStitchingFeedKeyframeRaw ++ handle=%p pData=%p srcWidth=%d srcHeight=%d "
            "srcStrideY=%d srcStrideUV=%d clrFormat=%d rotation=%d flags=%d X=%d Y=%d "
            "direction=%d\n",
            static_cast<void*>(handle), static_cast<const void*>(pData), srcWidth, srcHeight,
            srcStrideY, srcStrideUV, clrFormat, rotation, flags, X, Y, direction);
    if (!handle) return bexo::kStatusNullHandle;
    // The format is checked inside the lambda, so a reset, or an end without data, works with any
    // clrFormat. A wrong format is treated as a refused frame: it abandons a panorama with nothing
    // stored, and closes intake when frames are stored.
    return feedCommon(handle, pData != nullptr, flags, "bexoPanoStitchingFeedKeyframeRaw --\n",
                      [&](int32_t no) {
                          // Read as NV21 only: another layout would swap or misread chroma.
                          if (clrFormat != 1) return static_cast<int32_t>(FEED_NOT_SUPPORTED);
                          return panoStitchingFeedRaw(handle, pData, no, srcWidth, srcHeight,
                                                      srcStrideY, srcStrideUV, chromaPadding, X, Y,
                                                      rotation, direction);
                      });
}

int bexoPanoStitchingGetResult(PanoStitchingState* handle, void* pDst, uint32_t* pSize) {
    HL_INFO("bexoPanoStitchingGetResult ++ handle=%p pDst=%p pSize=%p\n",
            static_cast<void*>(handle), pDst, static_cast<void*>(pSize));
    if (!handle) return bexo::kStatusNullHandle;
    // The size pointer is required, while a null pDst is passed on for panoStitchingCopyResult to
    // deal with.
    if (!pSize) return bexo::kStatusNullSize;
    HL_INFO("bexoPanoStitchingGetResult --\n");
    return panoStitchingCopyResult(handle, static_cast<uint8_t*>(pDst), pSize);
}

void bexoPanoStitchingRelease(PanoStitchingState* handle) {
    HL_INFO("bexoPanoStitchingRelease ++ h=%p\n", static_cast<void*>(handle));
    if (!handle) return;
    // Deinit works on the state's contents, so it has to come before the delete.
    panoStitchingDeinit(handle);
    bexo::heapDelete(handle);
    HL_INFO("bexoPanoStitchingRelease --\n");
}
