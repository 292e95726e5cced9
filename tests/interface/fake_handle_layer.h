// A stand-in for the handle layer that records every call, answers with
// scripted statuses and can hold the worker inside a call.
#ifndef BEXO_TESTS_INTERFACE_FAKE_HANDLE_LAYER_H
#define BEXO_TESTS_INTERFACE_FAKE_HANDLE_LAYER_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BEXOPanorama.h"
#include "engine/handle_layer.h"

struct HlCall {
    std::string fn;
    std::thread::id thread;
    const void* handle = nullptr;
    const void* data = nullptr;  // pData or src
    std::vector<int64_t> args;   // the remaining arguments in order (floats truncated)
    float f[2] = {0, 0};         // float arguments of the init functions
    int64_t liveThreads = 0;     // runtime threads alive during the call
};

class FakeHandleLayer {
public:
    FakeHandleLayer();   // installs itself
    ~FakeHandleLayer();  // restores the engine's functions

    // Scripted answers; set before the object is created or while it is idle.
    bool initFails = false;
    std::function<int(const HlCall&)> feedStatus = [](const HlCall&) { return 0; };
    std::function<int(const HlCall&)> trackingStatus = [](const HlCall&) { return 0; };
    int getResultStatus = 0;
    uint32_t resultSize = 0;

    // While closed, feed and tracking calls wait inside the call.
    void closeGate();
    void openGate();
    // Waits until n calls are held at the gate (false after 5 s).
    bool waitHeld(int n);

    std::vector<HlCall> calls() const;
    std::vector<HlCall> calls(const std::string& fn) const;
    int count(const std::string& fn) const;
    int requestCalls() const;  // feed and tracking calls

    // Handle layer entry points.
    static PanoTrackingHandle* trackingInit(int32_t, int32_t, int32_t, int32_t, int32_t, float);
    static int tracking(PanoTrackingHandle*, const uint8_t*, int32_t, uint32_t, int32_t*, int32_t*,
                        int32_t*, int32_t*, int32_t*);
    static void trackingRelease(PanoTrackingHandle*);
    static PanoStitchingState* stitchingInit(int32_t, int32_t, int32_t, float, float);
    static int feedJPEG(PanoStitchingState*, const uint8_t*, uint32_t, int32_t, uint32_t, int32_t,
                        int32_t, int32_t);
    static int feedRaw(PanoStitchingState*, const uint8_t*, int32_t, int32_t, int32_t, int32_t,
                       int32_t, int32_t, int32_t, uint32_t, int32_t, int32_t, int32_t);
    static int getResult(PanoStitchingState*, void*, uint32_t*);
    static void stitchingRelease(PanoStitchingState*);

private:
    void record(HlCall c);
    void gate();

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<HlCall> calls_;
    bool gateClosed_ = false;
    int held_ = 0;
    int trackedFrames_ = 0;
};

// The fake tracker's answer to its n-th frame (n from 1): what a frame writes.
BEXO::TrackingOutput fakeTrackerAnswer(int n);

// Collects callback answers from the worker.
struct CallbackAnswer {
    int status;
    BEXO::TrackingOutput output;
    void* pUserData;
    void* pRequestUserData;
    std::thread::id thread;
};

class CallbackLog {
public:
    CallbackLog();
    ~CallbackLog();
    static int tracking(int status, BEXO::TrackingOutput output, void* pUserData,
                        void* pRequestUserData);
    static int stitching(int status, BEXO::StitchingOutput output, void* pUserData,
                         void* pRequestUserData);
    bool waitFor(size_t n);  // false after 5 s
    std::vector<CallbackAnswer> answers() const;

private:
    void add(CallbackAnswer a);
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<CallbackAnswer> answers_;
};

#endif
