// CPU implementation of the tracking object: viewfinder frames are checked on
// the caller's thread and tracked one after the other by one worker thread.
#ifndef BEXO_INTERFACE_PANORAMA_TRACKING_IMPL_H
#define BEXO_INTERFACE_PANORAMA_TRACKING_IMPL_H

#include "BEXOPanorama.h"
#include "interface/handle_layer_table.h"
#include "interface/task_channel.h"
#include "interface/task_queue.h"

namespace BEXO {

struct TrackingTask : _PRC_TargetTask {
    const uint8* pPixels;  // the caller's frame pixels; null when the frame is not to be read
    int32 rotation;
    uint32 flags;
    TrackingOutput output;  // written by the handle layer
};

class PanoramaTrackingImplCpu : public PanoramaTracking {
public:
    // *ok is set only when the object is ready to serve requests.
    PanoramaTrackingImplCpu(const TrackingConfiguration& config, TrackingCallback cbFunc,
                            void* pUserData, bool* ok);
    ~PanoramaTrackingImplCpu() override;

    int Run_Sync(Image* pImage, TrackingInput input, TrackingOutput* pOutput) override;
    int Run_Async(Image* pImage, TrackingInput input, void* pRequestUserData) override;

    int Run(Image* pImage, TrackingInput input, TrackingOutput* pOutput, uint32 sync,
            void* pRequestUserData);
    static int WorkerThread(void* self);

    // Status and output of the latest answered request (guarded by syncMutex).
    // True inside this object's callback.
    bool OnWorker() const { return channel.OnWorker(); }
    // From the other object's callback: false when deleting would wait for a
    // callback that waits for the caller's.
    bool MayWaitForWorker() { return channel.EnterWait(); }
    int32 LastStatus();
    TrackingOutput LastOutput();

private:
    int CheckFrame(const Image* pImage, int32 rotation, bool log) const;
    int Serve(TrackingTask* t);

    const HandleLayerTable* hl;
    PanoTrackingHandle* llHandle = nullptr;
    TrackingCallback cbFunc = nullptr;
    ImageDimension sDim{};
    uint32 colorFormat = 0;
    float cameraFOV = 0.0f;
    void* pUserData = nullptr;
    int32 lastStatus = 0;
    bool ownsInstance = false;  // this object holds the instance count
    // Direction undecided until the tracker answers one.
    TrackingOutput lastOutput{0, 0, 0, 0, -1};
    TaskChannel<TrackingTask> channel;
};

}  // namespace BEXO

#endif
