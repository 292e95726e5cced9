// CPU implementation of the stitching object: requests are checked on the
// caller's thread and carried out one after the other by one worker thread.
#ifndef BEXO_INTERFACE_PANORAMA_STITCHING_IMPL_H
#define BEXO_INTERFACE_PANORAMA_STITCHING_IMPL_H

#include "BEXOPanorama.h"
#include "interface/handle_layer_table.h"
#include "interface/task_channel.h"
#include "interface/task_queue.h"

namespace BEXO {

struct StitchingTask : _PRC_TargetTask {
    // Copies of the caller's key-frame records, taken when the request is queued.
    enum Form : uint32 { kNone = 0, kRaw = 1, kJpeg = 2 };
    Form form;
    Image raw;
    KeyFrameJPEG jpeg;
    int32 rotation;
    ImageDimension rawDim;  // a raw key frame's size with its strides filled in
    int32 X;
    int32 Y;
    uint32 flags;
    int32 direction;
};

class PanoramaStitchingImplCpu : public PanoramaStitching {
public:
    // *ok is set only when the object is ready to serve requests.
    PanoramaStitchingImplCpu(const StitchingConfiguration& config, StitchingCallback cbFunc,
                             void* pUserData, bool* ok);
    ~PanoramaStitchingImplCpu() override;

    int Run_Sync(StitchingInput input) override;
    int Run_Async(StitchingInput input, void* pRequestUserData) override;
    int GetPanoramaResult(void* pDst, uint32* pSize) override;

    int Run(const StitchingInput& input, uint32 sync, void* pRequestUserData);
    static int WorkerThread(void* self);

    // Public status of the latest answered request (guarded by syncMutex).
    int32 LastStatus();
    // True inside this object's callback.
    bool OnWorker() const { return channel.OnWorker(); }
    // From the other object's callback: false when deleting would wait for a
    // callback that waits for the caller's.
    bool MayWaitForWorker() { return channel.EnterWait(); }

private:
    int Serve(StitchingTask* t);

    const HandleLayerTable* hl;
    PanoStitchingState* llHandle = nullptr;
    float fCameraFocalLength = 0.0f;
    float fCameraPixelSize = 0.0f;
    uint32 projectionKind = 0;
    StitchingCallback cbFunc = nullptr;
    ImageDimension sDim{};
    void* pUserData = nullptr;
    int32 lastStatus = 0;
    bool ownsInstance = false;  // this object holds the instance count
    uint32 lastFedRaw = 0;  // worker only
    TaskChannel<StitchingTask> channel;
};

}  // namespace BEXO

#endif
