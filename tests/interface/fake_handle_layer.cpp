/*
 * Replaces the handle layer's function table with static functions that log each call and answer
 * from settings on the current FakeHandleLayer. A request is recorded first, then may wait at the
 * gate, and then gets its scripted status, so a test can see a call that has not returned yet.
 * CallbackLog gathers the answers that come back through the callbacks. Both classes are reached
 * through a global pointer, so one instance of each can be active at a time, and it must outlive
 * the calls made to it.
 */
#include "fake_handle_layer.h"

#include <chrono>

#include "interface/handle_layer_table.h"
#include "platform/memory.h"
#include "platform/test_hooks.h"

namespace {

// The table entries are plain functions without a user pointer, so this is their way to the
// instance.
FakeHandleLayer* gFake = nullptr;
CallbackLog* gCallbacks = nullptr;

// Filled by position, so the order must match the members of HandleLayerTable.
const BEXO::HandleLayerTable kFakeTable = {
    FakeHandleLayer::trackingInit,  FakeHandleLayer::tracking,  FakeHandleLayer::trackingRelease,
    FakeHandleLayer::stitchingInit, FakeHandleLayer::feedJPEG,  FakeHandleLayer::feedRaw,
    FakeHandleLayer::getResult,     FakeHandleLayer::stitchingRelease,
};

HlCall makeCall(const char* fn, const void* handle, const void* data,
                std::vector<int64_t> args) {
    HlCall c;
    c.fn = fn;
    // Thread id and thread count are taken here, on the calling thread, so they describe the
    // moment of the call and not that of the later check.
    c.thread = std::this_thread::get_id();
    c.handle = handle;
    c.data = data;
    c.args = std::move(args);
    c.liveThreads = bexo::liveThreads();
    return c;
}

}  // namespace

// Each frame gets its own values, so a test can tell which frame an answer belongs to: n = 1 gives
// {1, 10, -3, 101, 1} and n = 2 gives {1, 20, -6, 102, 1}.
BEXO::TrackingOutput fakeTrackerAnswer(int n) { return {1, 10 * n, -3 * n, 100 + n, 1}; }

FakeHandleLayer::FakeHandleLayer() {
    // Set before the table is installed, and cleared after it is removed in the destructor, so no
    // call through the table finds a null instance.
    gFake = this;
    BEXO::setHandleLayer(&kFakeTable);
}

FakeHandleLayer::~FakeHandleLayer() {
    BEXO::setHandleLayer(nullptr);
    gFake = nullptr;
}

void FakeHandleLayer::record(HlCall c) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(c));
    cv_.notify_all();
}

// Holds the caller while the gate is closed. The wait gives up the mutex, so the test can still
// read the calls and open the gate. An open gate is passed without being counted.
void FakeHandleLayer::gate() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!gateClosed_) return;
    ++held_;
    // Wakes waitHeld. The same condition variable serves both sides, which is why waits use
    // predicates and wake-ups go to all.
    cv_.notify_all();
    cv_.wait(lock, [this] { return !gateClosed_; });
    --held_;
}

void FakeHandleLayer::closeGate() {
    std::lock_guard<std::mutex> lock(mutex_);
    // No wake-up is needed, because closing the gate cannot fulfil a condition that a thread is
    // waiting for.
    gateClosed_ = true;
}

void FakeHandleLayer::openGate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gateClosed_ = false;
    cv_.notify_all();
}

bool FakeHandleLayer::waitHeld(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return held_ >= n; });
}

// Returns a copy made under the lock, so a test can walk through it while the worker adds more
// calls.
std::vector<HlCall> FakeHandleLayer::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<HlCall> FakeHandleLayer::calls(const std::string& fn) const {
    std::vector<HlCall> out;
    // Locks through calls() alone. Taking the mutex here too would deadlock, since std::mutex is
    // not recursive.
    for (const HlCall& c : calls())
        if (c.fn == fn) out.push_back(c);
    return out;
}

int FakeHandleLayer::count(const std::string& fn) const {
    return static_cast<int>(calls(fn).size());
}

int FakeHandleLayer::requestCalls() const {
    return count("bexoPanoTracking") + count("bexoPanoStitchingFeedKeyframeJPEG") +
           count("bexoPanoStitchingFeedKeyframeRaw");
}

PanoTrackingHandle* FakeHandleLayer::trackingInit(int32_t w, int32_t h, int32_t sy, int32_t suv,
                                                  int32_t fmt, float fov) {
    HlCall c = makeCall("bexoPanoTrackingInit", nullptr, nullptr, {w, h, sy, suv, fmt});
    c.f[0] = fov;
    // Recorded before the scripted refusal, so a failed init still counts as a call.
    gFake->record(c);
    if (gFake->initFails) return nullptr;
    // Taken from the bexo heap to match heapFree in trackingRelease.
    return static_cast<PanoTrackingHandle*>(bexo::heapAllocZeroed(1, sizeof(PanoTrackingHandle)));
}

int FakeHandleLayer::tracking(PanoTrackingHandle* h, const uint8_t* src, int32_t rotation,
                              uint32_t flags, int32_t* isKeyFrame, int32_t* pX, int32_t* pY,
                              int32_t* pSpeed, int32_t* pDirection) {
    HlCall c = makeCall("bexoPanoTracking", h, src, {rotation, flags});
    // Passes a copy, as `c` is needed again for the status. Recording before the gate makes a held
    // call visible to the test.
    gFake->record(c);
    gFake->gate();
    // Frames are numbered by calls that carry an image, so a reset without one does not use up a
    // number.
    if (src) {
        int n;
        {
            std::lock_guard<std::mutex> lock(gFake->mutex_);
            n = ++gFake->trackedFrames_;
        }
        const BEXO::TrackingOutput o = fakeTrackerAnswer(n);
        *isKeyFrame = o.isKeyFrame;
        *pX = o.X;
        *pY = o.Y;
        *pSpeed = o.speed;
        *pDirection = o.direction;
    }
    // Clears three of the five outputs, even after a frame was answered. A third frame with flag 2
    // ends as 0, 0, 0 with speed 103 and direction 1.
    if (flags == 1 || flags == 2) {
        *isKeyFrame = 0;
        *pX = 0;
        *pY = 0;
    }
    // Runs without the lock held, so the scripted function may itself ask the fake for its calls.
    return gFake->trackingStatus(c);
}

void FakeHandleLayer::trackingRelease(PanoTrackingHandle* h) {
    gFake->record(makeCall("bexoPanoTrackingRelease", h, nullptr, {}));
    bexo::heapFree(h);
}

PanoStitchingState* FakeHandleLayer::stitchingInit(int32_t w, int32_t h, int32_t kind, float focal,
                                                   float pixel) {
    HlCall c = makeCall("bexoPanoStitchingInit", nullptr, nullptr, {w, h, kind});
    c.f[0] = focal;
    c.f[1] = pixel;
    gFake->record(c);
    if (gFake->initFails) return nullptr;
    // A zeroed block that stands for the state; the fake passes its address around and never looks
    // inside.
    return static_cast<PanoStitchingState*>(bexo::heapAllocZeroed(1, 64));
}

int FakeHandleLayer::feedJPEG(PanoStitchingState* h, const uint8_t* pData, uint32_t size,
                              int32_t rotation, uint32_t flags, int32_t X, int32_t Y,
                              int32_t direction) {
    HlCall c = makeCall("bexoPanoStitchingFeedKeyframeJPEG", h, pData,
                        {size, rotation, flags, X, Y, direction});
    gFake->record(c);
    gFake->gate();
    return gFake->feedStatus(c);
}

int FakeHandleLayer::feedRaw(PanoStitchingState* h, const uint8_t* pData, int32_t w, int32_t hgt,
                             int32_t sy, int32_t suv, int32_t pad, int32_t fmt, int32_t rotation,
                             uint32_t flags, int32_t X, int32_t Y, int32_t direction) {
    HlCall c = makeCall("bexoPanoStitchingFeedKeyframeRaw", h, pData,
                        {w, hgt, sy, suv, pad, fmt, rotation, flags, X, Y, direction});
    gFake->record(c);
    gFake->gate();
    return gFake->feedStatus(c);
}

int FakeHandleLayer::getResult(PanoStitchingState* h, void* pDst, uint32_t* pSize) {
    gFake->record(makeCall("bexoPanoStitchingGetResult", h, pDst, {pSize ? *pSize : -1}));
    // The size depends on the scripted status: 19 clears it, success and "buffer too small" report
    // resultSize, and other statuses leave the caller's value alone. Nothing is written to pDst.
    if (gFake->getResultStatus == 19) *pSize = 0;
    if (gFake->getResultStatus == 0 || gFake->getResultStatus == bexo::kStatusBufferTooSmall) *pSize = gFake->resultSize;
    return gFake->getResultStatus;
}

void FakeHandleLayer::stitchingRelease(PanoStitchingState* h) {
    gFake->record(makeCall("bexoPanoStitchingRelease", h, nullptr, {}));
    bexo::heapFree(h);
}

CallbackLog::CallbackLog() { gCallbacks = this; }
CallbackLog::~CallbackLog() { gCallbacks = nullptr; }

void CallbackLog::add(CallbackAnswer a) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back(a);
    cv_.notify_all();
}

int CallbackLog::tracking(int status, BEXO::TrackingOutput output, void* pUserData,
                          void* pRequestUserData) {
    // The thread id is read inside the callback, so it names the thread that delivered the answer.
    gCallbacks->add({status, output, pUserData, pRequestUserData, std::this_thread::get_id()});
    return 0;
}

int CallbackLog::stitching(int status, BEXO::StitchingOutput, void* pUserData,
                           void* pRequestUserData) {
    // The stitching output is dropped and an empty tracking output takes its place, so both kinds
    // share one record type.
    gCallbacks->add({status, {}, pUserData, pRequestUserData, std::this_thread::get_id()});
    return 0;
}

bool CallbackLog::waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts all answers since the log was created, so a second wait must ask for the running
    // total and not for the number of new ones.
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return answers_.size() >= n; });
}

std::vector<CallbackAnswer> CallbackLog::answers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
}
