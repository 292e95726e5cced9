#include "interface/panorama_tracking_impl.h"

#include <atomic>

#include "interface/default_strides.h"
#include "interface/status_translation.h"
#include "platform/android_log.h"
#include "platform/memory.h"

namespace BEXO {

namespace {

const char kCtor[] = "BEXO::PanoramaTrackingImplCpu::PanoramaTrackingImplCpu";
const char kRun[] = "BEXO::PanoramaTrackingImplCpu::Run";

std::atomic<int32> trackingInstanceCount{0};

}  // namespace

PanoramaTrackingImplCpu::PanoramaTrackingImplCpu(const TrackingConfiguration& config,
                                                 TrackingCallback cb, void* userData, bool* ok)
    : hl(currentHandleLayer()) {
    *ok = false;
    ImageDimension dim = config.sDim;
    setDefaultStrides(&dim, config.colorFormat);
    if (!claimSingleInstance(trackingInstanceCount, kCtor)) return;
    ownsInstance = true;
    sDim = dim;
    colorFormat = config.colorFormat;
    cameraFOV = config.cameraFOV;
    cbFunc = cb;
    pUserData = userData;
    // Initialises the tracker on the creating thread.
    llHandle = hl->trackingInit(static_cast<int32>(sDim.width), static_cast<int32>(sDim.height),
                                static_cast<int32>(sDim.planeStride[0]),
                                static_cast<int32>(sDim.planeStride[1]),
                                static_cast<int32>(colorFormat), cameraFOV);
    if (!llHandle) {
        __android_log_print(ANDROID_LOG_ERROR, "BEXO", "%s - create handle fail", kCtor);
        return;
    }
    if (!channel.Open(kCtor, &PanoramaTrackingImplCpu::WorkerThread, this)) return;
    *ok = true;
}

PanoramaTrackingImplCpu::~PanoramaTrackingImplCpu() {
    if (!ownsInstance) return;  // refused at construction: the live object is untouched
    channel.Shutdown();
    // The worker has been joined: the tracker is released on this thread.
    if (llHandle) hl->trackingRelease(llHandle);
    llHandle = nullptr;
    releaseSingleInstance(trackingInstanceCount);
}

int PanoramaTrackingImplCpu::Run_Sync(Image* pImage, TrackingInput input,
                                      TrackingOutput* pOutput) {
    return Run(pImage, input, pOutput, 1, nullptr);
}

int PanoramaTrackingImplCpu::Run_Async(Image* pImage, TrackingInput input,
                                       void* pRequestUserData) {
    if (!cbFunc) {
        __android_log_print(ANDROID_LOG_ERROR, "BEXO",
                            "BEXO::PanoramaTrackingImplCpu::Run_Async - Async function cannot be "
                            "called without 'cbFunc' being registered");
        return static_cast<int>(BEXO_STATUS_NO_CALLBACK);
    }
    return Run(pImage, input, nullptr, 0, pRequestUserData);
}

// The tracker reads every frame with the configured size and first plane
// stride, so a frame is acceptable only when it matches the configuration.
int PanoramaTrackingImplCpu::CheckFrame(const Image* pImage, int32 rotation, bool log) const {
    const char* what = nullptr;
    uint32 code = BEXO_STATUS_NOT_SUPPORTED;
    if (!pImage) {
        what = "Invalid parameter 'pImage'";
        code = BEXO_STATUS_NULL_POINTER;
    } else if (!pImage->pPtr) {
        what = "Invalid parameter 'pImage->pPtr'";
        code = BEXO_STATUS_NULL_POINTER;
    } else if (pImage->colorFormat != colorFormat) {
        what = "Unsupported Color Format";
    } else if (rotation == 0 || rotation == 180) {
        if (pImage->sDim.width != sDim.width || pImage->sDim.height != sDim.height)
            what = "Invalid parameter 'pImage->sDim' and rotation";
    } else if (rotation == 90 || rotation == 270) {
        if (pImage->sDim.width != sDim.height || pImage->sDim.height != sDim.width)
            what = "Invalid parameter 'pImage->sDim' and rotation";
    } else {
        what = "Invalid parameter 'rotation'";
    }
    if (!what) {
        // Every row is read at the configured stride: a frame whose own rows
        // are closer together would be read past its end, one whose rows are
        // further apart would be read askew. The configured stride may hold
        // only the rows of a frame on its side (turned by 90 or 270).
        const ImageDimension& d = pImage->sDim;
        const uint32 own = d.planeStride[0] ? d.planeStride[0] : (d.stride ? d.stride : d.width);
        if (own != sDim.planeStride[0] || own < d.width)
            what = "Invalid parameter 'pImage->sDim' and rotation";
    }
    if (!what) return 0;
    if (log) __android_log_print(ANDROID_LOG_ERROR, "BEXO", "%s - %s", kRun, what);
    return static_cast<int>(code);
}

int PanoramaTrackingImplCpu::Run(Image* pImage, TrackingInput input, TrackingOutput* pOutput,
                                 uint32 sync, void* pRequestUserData) {
    Image* frame = pImage;
    if ((input.flags & 3u) == 0) {
        const int st = CheckFrame(pImage, input.rotation, true);
        if (st != 0) return st;
    } else if (pImage && CheckFrame(pImage, input.rotation, false) != 0) {
        // A flagged request is not refused, but a frame that does not match
        // the configuration must not be read: only the reset or end happens.
        frame = nullptr;
    }
    TrackingTask answer{};
    const int status = channel.Post(
        kRun, sync, pRequestUserData,
        [&](TrackingTask* t) {
            t->pPixels = frame ? frame->pPtr : nullptr;  // the record need not outlive the call
            t->rotation = input.rotation;
            t->flags = input.flags;
        },
        &answer);
    if (sync && pOutput && answer.done) *pOutput = answer.output;
    return status;
}

int PanoramaTrackingImplCpu::Serve(TrackingTask* t) {
    // Outputs the handle layer leaves unwritten (no frame, reset, end) must not
    // carry a former request's values: start from zero and the direction as
    // last answered.
    t->output = TrackingOutput{0, 0, 0, 0, lastOutput.direction};
    TrackingOutput& o = t->output;
    const int status = hl->tracking(llHandle, t->pPixels, t->rotation,
                                    t->flags, &o.isKeyFrame, &o.X, &o.Y, &o.speed, &o.direction);
    return trackingStatusFromHandleLayer(status);
}

int PanoramaTrackingImplCpu::WorkerThread(void* p) {
    PanoramaTrackingImplCpu* self = static_cast<PanoramaTrackingImplCpu*>(p);
    return self->channel.Work(
        kRun, self->llHandle, [self](TrackingTask* t) { return self->Serve(t); },
        [self](TrackingTask* t, int status) {
            self->lastStatus = status;
            self->lastOutput = t->output;
        },
        [self](TrackingTask* t, int status) {
            self->cbFunc(status, t->output, self->pUserData, t->pRequestUserData);
        });
}

int32 PanoramaTrackingImplCpu::LastStatus() {
    channel.Lock();
    const int32 s = lastStatus;
    channel.Unlock();
    return s;
}

TrackingOutput PanoramaTrackingImplCpu::LastOutput() {
    channel.Lock();
    const TrackingOutput o = lastOutput;
    channel.Unlock();
    return o;
}

PanoramaTracking* PanoramaTracking::newInstance(Context* pBexoContext, TrackingConfiguration config,
                                               TrackingCallback cbFunc, void* pUserData) {
    return createInstance<PanoramaTrackingImplCpu>(
        pBexoContext, config, cbFunc, pUserData,
        "BEXO::PanoramaTracking::newInstance - Invalid parameter 'pBexoContext'",
        "BEXO::PanoramaTracking::newInstance - Unable to initialize Panorama (B)");
}

int PanoramaTracking::deleteInstance(PanoramaTracking* pTracking) {
    PanoramaTrackingImplCpu* impl = static_cast<PanoramaTrackingImplCpu*>(pTracking);
    // From its own callback the worker would have to join itself.
    if (impl && impl->OnWorker())
        return TaskChannel<TrackingTask>::RefuseFromWorker("BEXO::PanoramaTracking::deleteInstance");
    if (impl && !impl->MayWaitForWorker())
        return TaskChannel<TrackingTask>::RefuseCrossedWait("BEXO::PanoramaTracking::deleteInstance");
    bexo::heapDelete(impl);
    return 0;
}

}  // namespace BEXO
