/*
 * Checks stitching requests on the caller's thread, queues them as copied tasks and feeds them to
 * the engine on a worker thread. Run_Sync and Run_Async both go through Run, which posts a
 * StitchingTask to `channel`; WorkerThread passes it to Serve, records the status and hands
 * asynchronous answers to the callback. The engine handle `llHandle` is created before the worker
 * starts and released after the channel has shut down. GetPanoramaResult bypasses the queue and
 * asks the engine on the calling thread, so it does not wait for requests still queued.
 */
#include "interface/panorama_stitching_impl.h"

#include <atomic>

#include "common/projection_kind.h"
#include "interface/default_strides.h"
#include "interface/status_translation.h"
#include "platform/android_log.h"
#include "platform/memory.h"

namespace BEXO {

namespace {

const char kCtor[] = "BEXO::PanoramaStitchingImplCpu::PanoramaStitchingImplCpu";
const char kRun[] = "BEXO::PanoramaStitchingImplCpu::Run";
const char kRunSync[] = "BEXO::PanoramaStitchingImplCpu::Run_Sync";
const char kRunAsync[] = "BEXO::PanoramaStitchingImplCpu::Run_Async";

// Shared by all objects of the class: the constructor claims it, and only the object whose claim
// succeeded gives it back.
std::atomic<int32> stitchingInstanceCount{0};

int refuse(const char* who, const char* what, uint32 code) {
    __android_log_print(ANDROID_LOG_ERROR, "BEXO", "%s - %s", who, what);
    return static_cast<int>(code);
}

// Checked whatever the flags: the engine reads both even for a flagged request.
int checkRotationAndDirection(const StitchingInput& input, const char* who) {
    // A null pImage passes here, since a reset or end request may come without a key frame; Run
    // refuses it for ordinary requests.
    if (input.pImage) {
        const int32 r = input.pImage->rotation;
        if (r != 0 && r != 90 && r != 180 && r != 270)
            return refuse(who, "Invalid parameter 'rotation'", BEXO_STATUS_NOT_SUPPORTED);
    }
    if (input.direction < -1 || input.direction > 1)
        return refuse(who, "Invalid parameter 'direction'", BEXO_STATUS_NOT_SUPPORTED);
    return 0;
}

// The order matters: `type` says which union member is valid, so it is checked before either
// pointer is read, and each record pointer before the data pointer inside it. An unknown type is
// answered with the null-pointer code, like a missing record.
int checkKeyFrame(const KeyFrame* kf) {
    if (!kf) return refuse(kRun, "Invalid parameter 'pImage'", BEXO_STATUS_NULL_POINTER);
    if (kf->type >= 2)
        return refuse(kRun, "Invalid parameter 'pImage->type'", BEXO_STATUS_NULL_POINTER);
    if (kf->type == 0 && !kf->u.pKeyFrameRaw)
        return refuse(kRun, "Invalid parameter 'pImage->u.pKeyFrameRaw'", BEXO_STATUS_NULL_POINTER);
    if (kf->type == 1 && !kf->u.pKeyFrameJPEG)
        return refuse(kRun, "Invalid parameter 'pImage->u.pKeyFrameJPEG'", BEXO_STATUS_NULL_POINTER);
    if (kf->type == 0 && !kf->u.pKeyFrameRaw->pPtr)
        return refuse(kRun, "Invalid parameter 'pImage->u.pKeyFrameRaw->pPtr'",
                      BEXO_STATUS_NULL_POINTER);
    if (kf->type == 1 && !kf->u.pKeyFrameJPEG->pData)
        return refuse(kRun, "Invalid parameter 'pImage->u.pKeyFrameJPEG->pData'",
                      BEXO_STATUS_NULL_POINTER);
    return 0;
}

}  // namespace

// `*ok` turns true only after the last step. An object that failed halfway can still be destroyed,
// because ownsInstance and llHandle tell the destructor how far construction got.
PanoramaStitchingImplCpu::PanoramaStitchingImplCpu(const StitchingConfiguration& config,
                                                   StitchingCallback cb, void* userData,
                                                   bool* ok)
    : hl(currentHandleLayer()) {
    *ok = false;
    if (!claimSingleInstance(stitchingInstanceCount, kCtor)) return;
    ownsInstance = true;
    sDim = config.sDim;
    cbFunc = cb;
    pUserData = userData;
    fCameraFocalLength = config.fCameraFocalLength;
    fCameraPixelSize = config.fCameraPixelSize;
    projectionKind = config.projectionKind == 1 ? bexo::kProjectionCylindrical
                                                : bexo::kProjectionSpherical;
    llHandle = hl->stitchingInit(static_cast<int32>(sDim.width), static_cast<int32>(sDim.height),
                                 static_cast<int32>(projectionKind), fCameraFocalLength,
                                 fCameraPixelSize);
    if (!llHandle) {
        __android_log_print(ANDROID_LOG_ERROR, "BEXO", "%s - create handle fail", kCtor);
        return;
    }
    // Opened last: the worker reads llHandle, cbFunc and pUserData without further checks, so they
    // must be set before it can run.
    if (!channel.Open(kCtor, &PanoramaStitchingImplCpu::WorkerThread, this)) return;
    *ok = true;
}

PanoramaStitchingImplCpu::~PanoramaStitchingImplCpu() {
    if (!ownsInstance) return;  // refused at construction: the live object is untouched
    // The worker has to be finished before the handle goes, as Serve passes llHandle to the
    // engine. The instance claim is given back last, so a successor cannot be constructed while
    // this engine handle still exists.
    channel.Shutdown();
    if (llHandle) hl->stitchingRelease(llHandle);
    llHandle = nullptr;
    releaseSingleInstance(stitchingInstanceCount);
}

int PanoramaStitchingImplCpu::Run_Sync(StitchingInput input) {
    const int st = checkRotationAndDirection(input, kRunSync);
    if (st != 0) return st;
    return Run(input, 1, nullptr);
}

int PanoramaStitchingImplCpu::Run_Async(StitchingInput input, void* pRequestUserData) {
    // The answer to an asynchronous request travels only through cbFunc, which the worker calls
    // without testing it for null.
    if (!cbFunc)
        return refuse(kRunAsync,
                      "Async function cannot be called without 'cbFunc' being registered",
                      BEXO_STATUS_NO_CALLBACK);
    const int st = checkRotationAndDirection(input, kRunAsync);
    if (st != 0) return st;
    return Run(input, 0, pRequestUserData);
}

int PanoramaStitchingImplCpu::Run(const StitchingInput& input, uint32 sync,
                                  void* pRequestUserData) {
    KeyFrame* kf = input.pImage;
    // Only the two low bits waive the frame check: flags 1, 2 and 3 skip it, while flags 4 is
    // still checked.
    if ((input.flags & 3u) == 0) {
        const int st = checkKeyFrame(kf);
        if (st != 0) return st;
    }
    // A flagged request still hands its raw frame to the engine, so the
    // frame needs its strides as much as an ordinary one. They are worked out
    // on a copy: the caller's record may be reused for frames of another size.
    // The request takes copies of the caller's records: only the pixels and
    // the JPEG bytes must stay valid until it is answered.
    StitchingTask copy{};
    // A flagged request may lack the frame or its record. Neither branch then applies, `form`
    // keeps its initial value and Serve sends on flags and position alone.
    if (kf && kf->type == 0 && kf->u.pKeyFrameRaw) {
        copy.form = StitchingTask::kRaw;
        copy.raw = *kf->u.pKeyFrameRaw;
        copy.rawDim = copy.raw.sDim;
        // Only rawDim gets the worked-out strides; raw.sDim keeps what the caller gave. An NV21
        // frame of width 1920 with all strides 0 gets 1920 for both luma and chroma rows.
        setDefaultStrides(&copy.rawDim, copy.raw.colorFormat);
    } else if (kf && kf->type == 1 && kf->u.pKeyFrameJPEG) {
        copy.form = StitchingTask::kJpeg;
        copy.jpeg = *kf->u.pKeyFrameJPEG;
    }
    copy.rotation = kf ? kf->rotation : 0;
    // The filling function captures `copy` and `input` by reference, so it may be used only while
    // this call is running. It leaves pRequestUserData alone, which Post receives as an argument
    // of its own.
    return channel.Post(
        kRun, sync, pRequestUserData,
        [&](StitchingTask* t) {
            t->form = copy.form;
            t->raw = copy.raw;
            t->jpeg = copy.jpeg;
            t->rotation = copy.rotation;
            t->rawDim = copy.rawDim;
            t->X = input.X;
            t->Y = input.Y;
            t->flags = input.flags;
            t->direction = input.direction;
        },
        nullptr);
}

// Runs on the worker thread. lastFedRaw remembers which feed function took the latest frame, so
// that a request without one follows it: after JPEG key frames, an end request with no image goes
// to stitchingFeedJPEG with null data and size 0. It is set before the feed, so a frame the engine
// turns down also switches the route.
int PanoramaStitchingImplCpu::Serve(StitchingTask* t) {
    int status;
    if (t->form == StitchingTask::kJpeg) {
        lastFedRaw = 0;
        const KeyFrameJPEG* jpeg = &t->jpeg;
        status = hl->stitchingFeedJPEG(llHandle, jpeg->pData, jpeg->size, t->rotation, t->flags,
                                       t->X, t->Y, t->direction);
    } else if (t->form == StitchingTask::kRaw) {
        lastFedRaw = 1;
        const Image* img = &t->raw;
        const ImageDimension& d = t->rawDim;
        status = hl->stitchingFeedRaw(
            llHandle, img->pPtr, static_cast<int32>(d.width), static_cast<int32>(d.height),
            static_cast<int32>(d.planeStride[0]), static_cast<int32>(d.planeStride[1]),
            static_cast<int32>(d.chromaPadding), static_cast<int32>(img->colorFormat),
            t->rotation, t->flags, t->X, t->Y, t->direction);
    } else if (lastFedRaw) {
        // Only flags and position: the request goes where the last frame went.
        status = hl->stitchingFeedRaw(llHandle, nullptr, 0, 0, 0, 0, 0, BEXO_COLORFORMAT_YUV_NV21,
                                      0, t->flags, t->X, t->Y, t->direction);
    } else {
        status = hl->stitchingFeedJPEG(llHandle, nullptr, 0, 0, t->flags, t->X, t->Y,
                                       t->direction);
    }
    // Engine codes stop here; lastStatus and the callback see the public codes.
    return stitchingStatusFromHandleLayer(status);
}

int PanoramaStitchingImplCpu::WorkerThread(void* p) {
    PanoramaStitchingImplCpu* self = static_cast<PanoramaStitchingImplCpu*>(p);
    // Work gets three steps: serve the task, record its status, and deliver the answer with both
    // the object's and the request's user data.
    return self->channel.Work(
        kRun, self->llHandle, [self](StitchingTask* t) { return self->Serve(t); },
        [self](StitchingTask*, int status) { self->lastStatus = status; },
        [self](StitchingTask* t, int status) {
            self->cbFunc(status, StitchingOutput(), self->pUserData, t->pRequestUserData);
        });
}

int32 PanoramaStitchingImplCpu::LastStatus() {
    // The worker writes lastStatus on its own thread, hence the lock around the read.
    channel.Lock();
    const int32 s = lastStatus;
    channel.Unlock();
    return s;
}

int PanoramaStitchingImplCpu::GetPanoramaResult(void* pDst, uint32* pSize) {
    if (channel.OnWorker())
        return channel.RefuseFromWorker("BEXO::PanoramaStitchingImplCpu::GetPanoramaResult");
    if (!pSize)
        return refuse("BEXO::PanoramaStitchingImplCpu::GetPanoramaResult",
                      "Invalid parameter 'pSize'", BEXO_STATUS_NULL_POINTER);
    const int res = hl->stitchingGetResult(llHandle, pDst, pSize);
    if (res == bexo::kStatusOk) return 0;
    // Asking for the size before a result exists is how callers learn that
    // there is none: an answer, not an error.
    const bool sizeQueryWithoutResult = !pDst && res == bexo::kStatusNoResult;
    __android_log_print(sizeQueryWithoutResult ? ANDROID_LOG_DEBUG : ANDROID_LOG_ERROR, "BEXO",
                        "BEXO::PanoramaStitchingImplCpu::GetPanoramaResult - failed res=%d", res);
    // Callers can tell only a missing result apart; every other engine failure becomes the general
    // one.
    return static_cast<int>(res == bexo::kStatusNoResult ? BEXO_STATUS_NO_RESULT
                                                         : BEXO_STATUS_GENERAL_FAILURE);
}

PanoramaStitching* PanoramaStitching::newInstance(Context* pBexoContext, StitchingConfiguration config,
                                                 StitchingCallback cbFunc, void* pUserData) {
    return createInstance<PanoramaStitchingImplCpu>(
        pBexoContext, config, cbFunc, pUserData,
        "BEXO::Panorama::newInstance - Invalid parameter 'pBexoContext'",
        "BEXO::PanoramaStitching::newInstance - Unable to initialize Panorama (B)");
}

int PanoramaStitching::deleteInstance(PanoramaStitching* pStitching) {
    // A null pointer skips both refusals below and is answered 0.
    PanoramaStitchingImplCpu* impl = static_cast<PanoramaStitchingImplCpu*>(pStitching);
    // From its own callback the worker would have to join itself.
    if (impl && impl->OnWorker())
        return TaskChannel<StitchingTask>::RefuseFromWorker(
            "BEXO::PanoramaStitching::deleteInstance");
    // Must come before the delete, because the destructor's Shutdown waits for the worker, which
    // may itself be waiting on the calling thread's object.
    if (impl && !impl->MayWaitForWorker())
        return TaskChannel<StitchingTask>::RefuseCrossedWait("BEXO::PanoramaStitching::deleteInstance");
    bexo::heapDelete(impl);
    return 0;
}

}  // namespace BEXO
