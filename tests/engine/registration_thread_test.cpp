#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/registration_thread.h"
#include "engine_test_util.h"
#include "platform/test_hooks.h"
#include "registration/image_register.h"
#include "support/device_camera.h"
#include "support/log_capture.h"

namespace {

struct LoadLog {
    std::vector<int> loads;
};
LoadLog* gLoads = nullptr;

int32_t recordingLoader(PanoStitchingState*, int32_t index, uint8_t* dst) {
    if (gLoads) gLoads->loads.push_back(index);
    std::memset(dst, 128, 64 * 48 * 3 / 2);
    return 0;
}

class RegThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        gLoads = &loads;
        bexo::regThreadSetExitDelayForTesting(0);
        reg = bexo::heapNew<kamoImageRegisterTarsa>(f.state, 48, 64, 3, 1, 0.0f, 0.0f);
        ASSERT_NE(reg, nullptr);
        bufA.assign(64 * 48 * 3 / 2, 0);
        bufB.assign(64 * 48 * 3 / 2, 0);
    }
    void TearDown() override {
        regThreadReset(f.state->regThread);
        bexo::heapDelete(reg);
        gLoads = nullptr;
        EXPECT_EQ(bexo::liveThreads(), 0);
    }
    StitchingStateFixture f;
    LoadLog loads;
    kamoImageRegister* reg = nullptr;
    std::vector<uint8_t> bufA, bufB;
};

TEST_F(RegThreadTest, MessagesAreHandledInOrderAndStopComesLast) {
    RegThreadContext* ctx = f.state->regThread;
    ASSERT_EQ(regThreadInstall(ctx, reg, recordingLoader, bufA.data(), bufB.data(), 64, 48), 1);
    LogCapture log;
    // Queued before the thread starts, so the order is the ring's alone.
    for (int k = 0; k < 4; ++k) ASSERT_EQ(regThreadPostRegister(ctx, 1, k, 0, 4), 1);
    regThreadPostRegister(ctx, 7, 0, 0, 0);
    regThreadPostFinish(ctx);
    ASSERT_EQ(startThreadCR(ctx), 1);
    EXPECT_EQ(regThreadStop(ctx), 1);
    // Index 0 does nothing; index 1 loads 0 and 1; each later one loads itself.
    EXPECT_EQ(loads.loads, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(log.count("unknow msg 7\n"), 1);
    EXPECT_EQ(log.count(" stop the panorama \n"), 1);
    EXPECT_EQ(log.count("handleMsg, l2r, srcH = 48, srcW = 64\n"), 3);
    // The second stop joins the thread, which left the context not installed.
    EXPECT_EQ(regThreadStop(ctx), 0);
    EXPECT_EQ(ctx->initialised, 0);
}

TEST_F(RegThreadTest, IndexAtOrAboveCountDoesNothing) {
    RegThreadContext* ctx = f.state->regThread;
    ASSERT_EQ(regThreadInstall(ctx, reg, recordingLoader, bufA.data(), bufB.data(), 64, 48), 1);
    regThreadPostRegister(ctx, 1, 2, 0, 2);
    regThreadPostRegister(ctx, 1, 5, 0, 3);
    ASSERT_EQ(startThreadCR(ctx), 1);
    regThreadReset(ctx);
    EXPECT_TRUE(loads.loads.empty());
}

TEST_F(RegThreadTest, SecondInstallKeepsTheFirst) {
    RegThreadContext* ctx = f.state->regThread;
    ASSERT_EQ(regThreadInstall(ctx, reg, recordingLoader, bufA.data(), bufB.data(), 64, 48), 1);
    LogCapture log;
    EXPECT_EQ(regThreadInstall(ctx, nullptr, nullptr, bufA.data(), bufB.data(), 64, 48), 0);
    EXPECT_EQ(log.count("THE thread already in initialize state \n"), 1);
    EXPECT_EQ(ctx->imageRegister, reg);
}

TEST_F(RegThreadTest, ContextWithoutThreadIsStoppedInPlace) {
    RegThreadContext* ctx = f.state->regThread;
    ASSERT_EQ(regThreadInstall(ctx, reg, recordingLoader, bufA.data(), bufB.data(), 64, 48), 1);
    bexo::hookFailNth(bexo::hookThread, 1);
    LogCapture log;
    EXPECT_EQ(startThreadCR(ctx), 0);
    bexo::hookReset();
    EXPECT_EQ(log.count("Error in pthread_create of startThreadCR\n"), 1);
    EXPECT_EQ(regThreadStop(ctx), 1);
    EXPECT_EQ(ctx->initialised, 0);
    // The next panorama installs afresh.
    EXPECT_EQ(regThreadInstall(ctx, reg, recordingLoader, bufA.data(), bufB.data(), 64, 48), 1);
}

// The ring's lock or its condition failing leaves nothing made; the next
// install works.
TEST_F(RegThreadTest, FailedRingLockLeavesItNotInstalled) {
    RegThreadContext* ctx = f.state->regThread;
    for (bexo::HookKind kind : {bexo::hookMutexInit, bexo::hookCondInit}) {
        SCOPED_TRACE(kind == bexo::hookMutexInit ? "mutex" : "condition");
        bexo::hookFailNth(kind, 1);
        LogCapture log;
        EXPECT_EQ(regThreadInstall(ctx, reg, recordingLoader, bufA.data(), bufB.data(), 64, 48), 0);
        bexo::hookReset();
        EXPECT_EQ(log.count("THE MUTEX INITIALIZE FAILED \n"), 1);
        EXPECT_EQ(regThreadPostRegister(ctx, 1, 1, 0, 2), 0);
        EXPECT_EQ(startThreadCR(ctx), 0);
    }
    ASSERT_EQ(regThreadInstall(ctx, reg, recordingLoader, bufA.data(), bufB.data(), 64, 48), 1);
    ASSERT_EQ(regThreadPostRegister(ctx, 1, 1, 0, 2), 1);
    ASSERT_EQ(startThreadCR(ctx), 1);
    regThreadReset(ctx);
    EXPECT_EQ(loads.loads, (std::vector<int>{0, 1}));
}

// The first load of a pair blocks until the test opens it.
struct LoadGate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
};
LoadGate* gGate = nullptr;

int32_t gatedLoader(PanoStitchingState* state, int32_t index, uint8_t* dst) {
    {
        std::unique_lock<std::mutex> lock(gGate->m);
        gGate->entered = true;
        gGate->cv.notify_all();
        gGate->cv.wait(lock, [] { return gGate->open; });
    }
    return recordingLoader(state, index, dst);
}

// Messages posted while the thread already waits are handled; a stop that
// finds the ring full waits for the thread to make room instead of being
// lost, and every message before it is handled.
TEST_F(RegThreadTest, IdleThreadTakesLaterMessagesAndAFullRingTakesTheStop) {
    RegThreadContext* ctx = f.state->regThread;
    ASSERT_EQ(regThreadInstall(ctx, reg, recordingLoader, bufA.data(), bufB.data(), 64, 48), 1);
    ASSERT_EQ(startThreadCR(ctx), 1);
    for (int k = 1; k < 4; ++k) ASSERT_EQ(regThreadPostRegister(ctx, 1, k, 0, 4), 1);
    EXPECT_EQ(regThreadStop(ctx), 1);
    EXPECT_EQ(loads.loads, (std::vector<int>{0, 1, 2, 3}));
    regThreadReset(ctx);

    LoadGate gate;
    gGate = &gate;
    loads.loads.clear();
    ASSERT_EQ(regThreadInstall(ctx, reg, gatedLoader, bufA.data(), bufB.data(), 64, 48), 1);
    ASSERT_EQ(regThreadPostRegister(ctx, 1, 1, 0, 3), 1);
    ASSERT_EQ(startThreadCR(ctx), 1);
    {
        std::unique_lock<std::mutex> lock(gate.m);
        ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate.entered; }));
    }
    // The thread took the first message: the ring holds one less than its size.
    int posted = 0;
    while (regThreadPostRegister(ctx, REG_MSG_FINISH, 0, 0, 0) == 1) ++posted;
    EXPECT_EQ(posted, REG_RING_SIZE - 1);
    ASSERT_EQ(regThreadPostRegister(ctx, 1, 2, 0, 3), 0);  // full: dropped
    LogCapture log;
    std::thread opener([&] {
        std::lock_guard<std::mutex> lock(gate.m);
        gate.open = true;
        gate.cv.notify_all();
    });
    EXPECT_EQ(regThreadStop(ctx), 1);
    opener.join();
    EXPECT_EQ(log.count(" stop the panorama \n"), posted);
    EXPECT_EQ(loads.loads, (std::vector<int>{0, 1}));
    regThreadReset(ctx);
    gGate = nullptr;
    EXPECT_EQ(ctx->initialised, 0);
}

}  // namespace

namespace {

double secondsSince(const std::chrono::steady_clock::time_point& t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The stop returns as soon as the last message is handled, while the thread
// still sleeps on its way out; whatever touches the context next ends that
// sleep at once and joins the thread.
TEST_F(RegThreadTest, StopReturnsBeforeTheExitSleepAndTheNextCallJoins) {
    constexpr double kDelay = 1.5;
    enum Next { kInstall, kReset, kStopAgain, kPost };
    for (Next next : {kInstall, kReset, kStopAgain, kPost}) {
        SCOPED_TRACE(next);
        loads.loads.clear();
        RegThreadContext* ctx = f.state->regThread;
        ASSERT_EQ(regThreadInstall(ctx, reg, recordingLoader, bufA.data(), bufB.data(), 64, 48), 1);
        ASSERT_EQ(startThreadCR(ctx), 1);
        for (int k = 0; k < 3; ++k) ASSERT_EQ(regThreadPostRegister(ctx, 1, k, 0, 3), 1);
        regThreadPostFinish(ctx);
        bexo::regThreadSetExitDelayForTesting(static_cast<uint32_t>(kDelay * 1e6));
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(regThreadStop(ctx), 1);
        EXPECT_LT(secondsSince(t0), kDelay / 3);
        // Every message before the stop was handled.
        EXPECT_EQ(loads.loads, (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(bexo::liveThreads(), 1);
        switch (next) {
        case kInstall:
            // A fresh install, not "already installed": the thread had left.
            EXPECT_EQ(regThreadInstall(ctx, reg, recordingLoader, bufA.data(), bufB.data(), 64, 48), 1);
            EXPECT_EQ(ctx->initialised, 1);
            break;
        case kReset:
            regThreadReset(ctx);
            EXPECT_EQ(ctx->initialised, 0);
            break;
        case kStopAgain:
            EXPECT_EQ(regThreadStop(ctx), 0);
            break;
        case kPost:
            EXPECT_EQ(regThreadPostRegister(ctx, 1, 1, 0, 2), 0);
            break;
        }
        EXPECT_LT(secondsSince(t0), kDelay / 3);
        EXPECT_EQ(bexo::liveThreads(), 0);
        regThreadReset(ctx);
    }
    bexo::regThreadSetExitDelayForTesting(0);
}

}  // namespace

namespace {

// Key frames of 640 x 480 (a 65 degree horizontal field) half their width
// apart, and the positions the tracker would report for them (viewfinder
// pixels, 1920 across the same field).
struct KeyFrames {
    std::vector<std::vector<uint8_t>> jpegs;
    std::vector<int32_t> x;
};

KeyFrames sweep(const char* photo) {
    auto [scene, layout, cam] = deviceCamera(640, 480);
    KeyFrames k;
    const double step = std::atan(160.0 / cam.focal) * 2.0;  // half the width at the centre
    for (int i = 0; i < 3; ++i) {
        CameraPose pose;
        pose.yaw = 0.4 + step * i;
        k.jpegs.push_back(encodeKeyFrameJpeg(renderRotating(testPhoto(photo), scene, layout, cam, pose)));
        k.x.push_back(-960 * i);
    }
    return k;
}

// Feeds the key frames; the last request carries the result flag. Returns
// the seconds that request took.
double feedPanorama(PanoStitchingState* s, const KeyFrames& k) {
    const size_t n = k.jpegs.size();
    for (size_t i = 0; i + 1 < n; ++i)
        EXPECT_EQ(bexoPanoStitchingFeedKeyframeJPEG(s, k.jpegs[i].data(), uint32_t(k.jpegs[i].size()), 0, 0,
                                                    k.x[i], 0, i == 0 ? -1 : 0),
                  0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(bexoPanoStitchingFeedKeyframeJPEG(s, k.jpegs[n - 1].data(), uint32_t(k.jpegs[n - 1].size()), 0,
                                                2, k.x[n - 1], 0, 0),
              0);
    return secondsSince(t0);
}

std::vector<uint8_t> takeResult(PanoStitchingState* s) {
    uint32_t size = 0;
    if (bexoPanoStitchingGetResult(s, nullptr, &size) != 0) return {};
    std::vector<uint8_t> out(size);
    if (bexoPanoStitchingGetResult(s, out.data(), &size) != 0) return {};
    return out;
}

// The result is made while the registration thread still sleeps on its way
// out, and is the same panorama as without the sleep; the release or the
// next panorama ends that sleep instead of waiting it out.
TEST(RegThreadExit, ResultIsMadeDuringTheExitSleep) {
    for (const char* photo : {"aitzgorri.jpg", "picos_de_europa.jpg"}) {
        SCOPED_TRACE(photo);
        const KeyFrames k = sweep(photo);
        bexo::regThreadSetExitDelayForTesting(0);
        PanoStitchingState* s = bexoPanoStitchingInit(1920, 1080, 1, 0.0f, 0.0f);
        ASSERT_NE(s, nullptr);
        const double plain = feedPanorama(s, k);
        const std::vector<uint8_t> reference = takeResult(s);
        ASSERT_FALSE(reference.empty());
        bexoPanoStitchingRelease(s);
        // Far longer than the result takes, however slow the machine (under
        // an emulator a panorama's time varies by half or more).
        const double delay = 3.0 + 4.0 * plain;

        for (bool nextPanorama : {false, true}) {
            SCOPED_TRACE(nextPanorama ? "then the next panorama" : "then the release");
            bexo::regThreadSetExitDelayForTesting(static_cast<uint32_t>(delay * 1e6));
            s = bexoPanoStitchingInit(1920, 1080, 1, 0.0f, 0.0f);
            ASSERT_NE(s, nullptr);
            const auto t0 = std::chrono::steady_clock::now();
            const double withSleep = feedPanorama(s, k);
            EXPECT_LT(withSleep, plain + delay / 2);
            // The thread still sleeps: the result did not wait for it.
            EXPECT_GE(bexo::liveThreads(), 1);
            EXPECT_EQ(takeResult(s), reference);
            if (nextPanorama) {
                // Its own work only: waiting out the sleep would add most of
                // the delay.
                const auto t1 = std::chrono::steady_clock::now();
                feedPanorama(s, k);
                EXPECT_LT(secondsSince(t1), delay * 0.6);
                EXPECT_EQ(takeResult(s), reference);
            }
            const auto t2 = std::chrono::steady_clock::now();
            bexoPanoStitchingRelease(s);
            EXPECT_LT(secondsSince(t2), delay * 0.3);
            EXPECT_LT(secondsSince(t0), delay * 0.9);
            EXPECT_EQ(bexo::liveThreads(), 0);
        }
    }
    bexo::regThreadSetExitDelayForTesting(1000000);
}

}  // namespace
