/*
 * Turns the key frames stored so far into one panorama JPEG and hands it out. The making call
 * first ends registration, then puts the key frames in order, lays them out, composes them on the
 * task pool and publishes the file in the state. The copying call takes it from there; resultMutex
 * guards the pointer, size and ready flag the two share. Key frames have to be fed before the
 * making call, which abandons the panorama on its way out whether or not it succeeded.
 */
#include "engine/panorama_result.h"

#include <cstring>

#include "camera/keyframe_bundle.h"
#include "camera/stitching_init.h"
#include "compositing/composition.h"
#include "engine/handle_layer.h"
#include "common/keyframe_store.h"
#include "engine/registration_thread.h"
#include "common/stitching_state.h"
#include "engine/stitching_state_lifetime.h"
#include "common/task_pool.h"
#include "platform/android_log.h"
#include "platform/memory.h"
#include "registration/image_register.h"

#define RESULT_LOG(...) __android_log_print(ANDROID_LOG_DEBUG, "Panorama", __VA_ARGS__)

namespace {

const uint8_t kExifTemplate[bexo::kExifSegmentSize] = {
    0xFF, 0xE1, 0x00, 0x22, 0x45, 0x78, 0x69, 0x66, 0x00, 0x00, 0x4D, 0x4D,
    0x00, 0x2A, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x01, 0x12, 0x00, 0x03,
    0x00, 0x00, 0x00, 0x01, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

void stopPool(PanoStitchingState* state) { bexo::taskPoolStopAll(state->taskPool); }

// Takes ownership of jpeg, which must be a heap block, since the copy frees it with heapFree. The
// old pointer is overwritten and not freed here, so an earlier result has to be released
// beforehand.
void setResult(PanoStitchingState* state, uint8_t* jpeg, uint32_t size) {
    pthread_mutex_lock(&state->resultMutex);
    state->resultJpeg = jpeg;
    state->resultSize = size;
    state->resultReady = jpeg ? 1 : 0;
    pthread_mutex_unlock(&state->resultMutex);
}

}  // namespace

namespace bexo {

// Writes kExifSegmentSize bytes to out, which must have room for them. Only byte 29 depends on the
// panorama: it is 0x01 for a directionAngle of 270 and 0x08 for any other.
void writeExifSegment(uint8_t* out, int32_t directionAngle) {
    std::memcpy(out, kExifTemplate, sizeof kExifTemplate);
    out[29] = directionAngle == 270 ? 0x01 : 0x08;
}

}  // namespace bexo

int32_t BEXO_panorama_stitching_makePanoramaResult(PanoStitchingState* state) {
    RESULT_LOG(" make panorama result now");
    const int32_t stored = state->goodKeyFrameNo;
    // The thread has to be stopped before the pyramids and work buffers go, because it registers
    // into them. Stopping it also settles senseTurned and the pair results read below.
    regThreadPostFinish(state->regThread);
    regThreadStop(state->regThread);
    if (state->imageRegister) state->imageRegister->FreePyramids();
    bexo::stitchingReleaseWorkBuffers(state);
    // A sweep fed without positions that registered the other way round.
    if (state->directionState == 0 && state->imageRegister && state->imageRegister->senseTurned)
        state->directionState = 1;
    // The feed sets directionState to 1 when the second key frame's position grew, such as X going
    // from 0 to 40. Equal positions give 0, which is why registration may still turn the sense
    // just above.
    if (state->directionState == 1) reverseKeyFrameOrder(state, state->numSrcImages);
    state->panoW = state->g_zslImageWidth;
    state->panoH = state->g_zslImageHeight;
    RESULT_LOG("%s,panoW = %d, panoH = %d, g_zslImageW = %d, g_zslImageH = %d, numSrcImages = %d "
               "goodKeyframeNo = %d\n",
               "BEXO_panorama_stitching_makePanoramaResult", state->panoW, state->panoH,
               state->g_zslImageWidth, state->g_zslImageHeight, state->numSrcImages,
               state->goodKeyFrameNo);
    if (state->numSrcImages != state->goodKeyFrameNo) {
        RESULT_LOG("goodKeyframeNo not equal with numSrcImages, use goodKeyframeNo instead!\n");
        state->numSrcImages = state->goodKeyFrameNo;
    }
    // A single key frame has no pair to lay out, so it skips this step and the layout checks
    // below.
    if (state->imageRegister && state->numSrcImages >= 2) {
        int32_t status =
            kamoPanoramaStitchingInit(state, state->imageRegister, &state->numSrcImages,
                                      &state->panoLeft, &state->panoH, &state->warpW, &state->warpH);
        // numSrcImages may have come back lower while goodKeyFrameNo still holds the full count.
        // If 3 of 5 reversed key frames were kept, this call gets 5 and 3.
        if (status == bexo::kStatusOk && state->directionState == 1)
            bexo::keepReversedRun(state, state->goodKeyFrameNo, state->numSrcImages);
        if (status != bexo::kStatusOk) {
            RESULT_LOG("panorama stitching init fail\n");
            // Nothing of this panorama can be used any more.
            bexo::stitchingAbandonPanorama(state);
            return status;
        }
    }
    bexo::stitchingDeleteRegistration(state);
    if (state->numSrcImages >= 1) {
        // From here until the result is set, each return has to stop the pool before the panorama
        // is abandoned.
        taskPoolCreate(state->taskPool, bexo::taskPoolThreadsForMachine());
        bexo::stitchingReleaseResult(state);
        uint32_t size = 0;
        int32_t count = state->numSrcImages;
        if (count >= 2 && !bexo::compositionLayoutValid(count, state->panoImageOffsets, state->warpW,
                                                        state->warpH, state->panoH)) {
            // Longer than the output takes (more than the seam or the
            // encoder can): the leading key frames that fit make the
            // panorama, and the answer says it was cut.
            const int32_t fit = bexo::compositionLayoutPrefix(
                count, state->panoImageOffsets, state->warpW, state->warpH, state->panoH);
            if (fit >= 2) {
                RESULT_LOG("panorama layout longer than the output: cut to %d key frames\n", fit);
                count = fit;
                state->numSrcImages = fit;
            }
        }
        // Reached with the old count when fewer than two key frames fit. With 9 key frames and a
        // fit of 6, the check runs again on 6; with a fit of 1, count stays 9 and the call fails
        // here.
        if (count >= 2 && !bexo::compositionLayoutValid(count, state->panoImageOffsets, state->warpW,
                                                        state->warpH, state->panoH)) {
            // Not a shortage of memory, so it is answered as a failure.
            RESULT_LOG("panorama layout out of range\n");
            stopPool(state);
            bexo::stitchingAbandonPanorama(state);
            return bexo::kStatusFailed;
        }
        uint8_t* jpeg = kamoPanoramaStitchingCompose(
            state, &count, state->g_zslImageWidth, state->g_zslImageHeight,
            state->g_zslImageChannels, state->warpW, state->warpH, state->panoH, &size,
            state->projectionKind);
        // Composition gets count by address and may lower it, so the state takes over the number
        // really used.
        state->numSrcImages = count;
        if (!jpeg) {
            stopPool(state);
            bexo::stitchingAbandonPanorama(state);
            return bexo::kStatusOutOfMemory;
        }
        if (state->numSrcImages >= 2) {
            const uint64_t total = static_cast<uint64_t>(size) + bexo::kExifSegmentSize;
            // A size below 2 would make size - 2 wrap in the copy below. The total is summed in 64
            // bits so that a file too long for the 32-bit size is caught; both cases end like a
            // failed allocation.
            uint8_t* withExif =
                size >= 2 && total <= UINT32_MAX ? static_cast<uint8_t*>(bexo::heapAlloc(total)) : nullptr;
            if (!withExif) {
                bexo::heapFree(jpeg);
                RESULT_LOG("panoStitchingFeed fail to allocate %ld bytes for file reading\n",
                           static_cast<long>(total));
                stopPool(state);
                bexo::stitchingAbandonPanorama(state);
                return bexo::kStatusOutOfMemory;
            }
            // The segment goes straight after the two-byte start marker. For a 1000-byte file, the
            // other 998 bytes move to offset 2 + kExifSegmentSize.
            withExif[0] = jpeg[0];
            withExif[1] = jpeg[1];
            bexo::writeExifSegment(withExif + 2, state->directionAngle);
            std::memcpy(withExif + 2 + bexo::kExifSegmentSize, jpeg + 2, size - 2);
            bexo::heapFree(jpeg);
            jpeg = withExif;
            size = static_cast<uint32_t>(total);
        }
        setResult(state, jpeg, size);
        stopPool(state);
    }
    // Read before the state is abandoned, so that the comparison does not depend on what is left
    // in it.
    const int32_t kept = state->numSrcImages;
    bexo::stitchingAbandonPanorama(state);
    // Key frames answered as stored but left out (registration or composition
    // cut the run): the result is real, and the answer says it is short.
    if (kept < stored) {
        RESULT_LOG("panorama holds %d of %d key frames\n", kept, stored);
        return bexo::kStatusCut;
    }
    return bexo::kStatusOk;
}

// A null pDst only asks for the size. A buffer that is too small gets the needed size and leaves
// the result in place for another try. A successful copy gives the result away, so the next call
// answers kStatusNoResult. pSize is written on every path and must not be null.
int32_t panoStitchingCopyResult(PanoStitchingState* state, uint8_t* pDst, uint32_t* pSize) {
    pthread_mutex_lock(&state->resultMutex);
    if (!state->resultReady) {
        pthread_mutex_unlock(&state->resultMutex);
        *pSize = 0;
        return bexo::kStatusNoResult;
    }
    if (!pDst) {
        *pSize = state->resultSize;
        pthread_mutex_unlock(&state->resultMutex);
        return bexo::kStatusOk;
    }
    if (*pSize < state->resultSize) {
        *pSize = state->resultSize;
        pthread_mutex_unlock(&state->resultMutex);
        return bexo::kStatusBufferTooSmall;
    }
    std::memcpy(pDst, state->resultJpeg, state->resultSize);
    *pSize = state->resultSize;
    // Freed and cleared under the same lock as the copy, so no other caller can find the ready
    // flag set on a freed block.
    bexo::heapFree(state->resultJpeg);
    state->resultJpeg = nullptr;
    state->resultSize = 0;
    state->resultReady = 0;
    pthread_mutex_unlock(&state->resultMutex);
    return bexo::kStatusOk;
}
