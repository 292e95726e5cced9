/*
 * Builds, resets and tears down the stitching state and frees what it owns. The constructor zeroes
 * the record, creates the thread context, task pool and locks, and keeps the outcome in flags that
 * the teardown consults. Releasing comes in layers: abandoning a panorama and the destructor share
 * stitchingReleasePanorama, while the finished result is freed separately under its own mutex. The
 * release helpers do not stop the registration thread themselves, so reset and the destructor join
 * it through regThreadReset before calling them.
 */
#include "engine/stitching_state_lifetime.h"

#include <cstring>

#include "camera/keyframe_bundle.h"
#include "common/aligned_memory.h"
#include "common/keyframe_store.h"
#include "common/stitching_state.h"
#include "common/task_pool.h"
#include "compositing/color_matching.h"
#include "compositing/overlap_color_stats.h"
#include "engine/registration_thread.h"
#include "platform/ivu.h"
#include "platform/memory.h"
#include "platform/runtime.h"
#include "registration/image_register.h"

namespace {

// Must equal the number of steps in makeLocks: the constructor takes this count as complete
// success.
const int kLocks = 5;

// How many of the state's locks and conditions were made, in this order; a
// failure stops at the first that could not be.
int makeLocks(PanoStitchingState* s) {
    if (bexo::mutexInit(&s->nextImageMutex) != 0) return 0;
    if (bexo::mutexInit(&s->jpegWriterMutex) != 0) return 1;
    if (bexo::mutexInit(&s->resultMutex) != 0) return 2;
    if (bexo::condInit(&s->nextImageDone) != 0) return 3;
    if (bexo::condInit(&s->jpegWriterDone) != 0) return 4;
    return kLocks;
}

// Takes the count makeLocks returned and destroys just that many. If resultMutex could not be made
// the count is 2, so the first two mutexes go and the rest stay untouched, because destroying a
// lock that was never initialised is undefined. A new lock needs a step here at the same position
// as in makeLocks.
void releaseLocks(PanoStitchingState* s, int made) {
    if (made > 0) pthread_mutex_destroy(&s->nextImageMutex);
    if (made > 1) pthread_mutex_destroy(&s->jpegWriterMutex);
    if (made > 2) pthread_mutex_destroy(&s->resultMutex);
    if (made > 3) pthread_cond_destroy(&s->nextImageDone);
    if (made > 4) pthread_cond_destroy(&s->jpegWriterDone);
}

}  // namespace

PanoStitchingState::PanoStitchingState() {
    // The record is large and flat; start from zero bytes so nothing is ever
    // read uninitialised, then set what has another starting value.
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    directionState = -1;
    panoW = 1920;
    panoH = 1080;
    regThread = bexo::heapNew<RegThreadContext>();
    if (regThread) {
        std::memset(static_cast<void*>(regThread), 0, sizeof(*regThread));
        // The registration thread reaches the state through this pointer: handleMsg passes it to
        // the frame loader and reads the key frame positions from it.
        regThread->state = this;
    }
    taskPool = bexo::heapNew<TaskPool>();
    if (taskPool) std::memset(static_cast<void*>(taskPool), 0, sizeof(*taskPool));
    const int made = makeLocks(this);
    const bool mutexes = made == kLocks;
    // A partial set is undone at once, so mutexesMade means either all five or none, and the
    // destructor never destroys a lock twice.
    if (!mutexes) releaseLocks(this, made);
    mutexesMade = mutexes;
    // A constructor cannot return an error, so this flag carries it. The destructor copes with
    // each partial outcome.
    constructed = regThread && taskPool && mutexes;
}

PanoStitchingState::~PanoStitchingState() {
    if (taskPool) bexo::taskPoolStopAll(taskPool);
    // A result's registration thread may still be in its exit sleep.
    if (regThread) regThreadReset(regThread);
    // Has to follow the join above, since the registration thread works with the registration
    // object freed here.
    bexo::stitchingReleasePanorama(this);
    bexo::stitchingReleaseResult(this);
    bexo::heapDelete(regThread);
    bexo::heapDelete(taskPool);
    // Comes last because stitchingReleaseResult above still locks resultMutex.
    if (mutexesMade) releaseLocks(this, kLocks);
}

int32_t panoStitchingInitState(PanoStitchingState* state, int32_t viewFinderWidth,
                               int32_t viewFinderHeight, int32_t projectionKind,
                               float fCameraFocalLength, float fCameraPixelSize) {
    state->viewFinderWidth = viewFinderWidth;
    state->viewFinderHeight = viewFinderHeight;
    state->fCameraFocalLength = fCameraFocalLength;
    state->fCameraPixelSize = fCameraPixelSize;
    state->rawScratchBuf = nullptr;
    state->resultReady = 0;
    state->rawFrameBuf = nullptr;
    state->projectionKind = projectionKind;
    initKeyFrameStore(state);
    initColorTables(state);
    bexo::clearOverlapColorStats(&state->overlapLogMeanFwd[0][0][0], &state->overlapLogMeanBwd[0][0][0]);
    state->savedKeyFrame = 0;
    state->numSrcImages = 0;
    state->directionState = -1;
    state->resultReady = 0;
    regThreadReset(state->regThread);
    return 0;
}

void panoStitchingReset(PanoStitchingState* state) {
    // Joins the thread rather than just stopping it, which the release in the next step relies on.
    // A null context is accepted and ignored.
    regThreadReset(state->regThread);
    // A ready result is no longer reported after a reset, so it goes too.
    bexo::stitchingAbandonPanorama(state);
    bexo::stitchingReleaseResult(state);
}

int32_t panoStitchingDeinit(PanoStitchingState* state) {
    // Ends the thread and nothing more; the buffers and an unfetched result stay until a reset or
    // the destructor.
    regThreadReset(state->regThread);
    return 0;
}

namespace bexo {

void stitchingReleaseWorkBuffers(PanoStitchingState* state) {
    freeAligned(state->regFrameBufA);
    freeAligned(state->regFrameBufB);
    freeAligned(state->rawFrameBuf);
    freeAligned(state->rawScratchBuf);
    state->regFrameBufA = state->regFrameBufB = nullptr;
    state->rawFrameBuf = state->rawScratchBuf = nullptr;
}

void stitchingReleasePanorama(PanoStitchingState* state) {
    // Only between panoramas: the registration thread must not be running.
    bexo::freeStoredKeyFrames(state);
    stitchingReleaseWorkBuffers(state);
    stitchingDeleteRegistration(state);
    cameraVectorRelease(&state->cameras);
}

void stitchingAbandonPanorama(PanoStitchingState* state) {
    stitchingReleasePanorama(state);
    state->savedKeyFrame = 0;
    state->numSrcImages = 0;
    state->directionState = -1;
}

void stitchingReleaseResult(PanoStitchingState* state) {
    // The destructor also gets here after a failed construction, when the mutex does not exist.
    if (state->mutexesMade) pthread_mutex_lock(&state->resultMutex);
    heapFree(state->resultJpeg);
    state->resultJpeg = nullptr;
    state->resultSize = 0;
    // Pointer, size and flag change under one lock, so a reader holding it cannot find the flag
    // set on a freed buffer.
    state->resultReady = 0;
    if (state->mutexesMade) pthread_mutex_unlock(&state->resultMutex);
}

void stitchingDeleteRegistration(PanoStitchingState* state) {
    // With the pointer cleared at the end, a second call returns here instead of deleting twice.
    if (!state->imageRegister) return;
    // The object keeps its pyramids until they are freed explicitly.
    state->imageRegister->FreePyramids();
    heapDelete(state->imageRegister);
    state->imageRegister = nullptr;
}

}  // namespace bexo
