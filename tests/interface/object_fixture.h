// Shared set-up of the tracking and stitching object suites: a context, the
// fake handle layer, the callback log and the log capture.
#ifndef BEXO_TESTS_INTERFACE_OBJECT_FIXTURE_H
#define BEXO_TESTS_INTERFACE_OBJECT_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "BEXOPanorama.h"
#include "fake_handle_layer.h"
#include "platform/android_log.h"
#include "platform/test_hooks.h"
#include "support/log_capture.h"

// 1920 x 1080 viewfinder, cylindrical projection.
inline BEXO::StitchingConfiguration stitchingConfig() {
    BEXO::StitchingConfiguration c{};
    c.sDim.width = 1920;
    c.sDim.height = 1080;
    c.fCameraFocalLength = 4.25f;
    c.fCameraPixelSize = 0.0014f;
    c.projectionKind = 1;
    return c;
}

// NV21 with a generic stride equal to the width and no plane strides.
inline BEXO::TrackingConfiguration trackingConfig(BEXO::uint32 width, BEXO::uint32 height) {
    BEXO::TrackingConfiguration c{};
    c.sDim.width = width;
    c.sDim.height = height;
    c.sDim.stride = width;
    c.colorFormat = 1;
    c.cameraFOV = 65.5f;
    return c;
}

class ObjectFixture : public ::testing::Test {
protected:
    void SetUp() override { ctx = BEXO::Context::newInstance(BEXO::OPERATION_MODE_DEFAULT); }
    void TearDown() override { BEXO::Context::deleteInstance(ctx); }

    // The error lines logged with the tag "BEXO", in order.
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const LogLine& l : log.lines())
            if (l.prio == ANDROID_LOG_ERROR && l.tag == "BEXO") out.push_back(l.text);
        return out;
    }

    // Deleting an object while five asynchronous requests wait: the first is
    // held in the fake handle layer's function fn, four more are queued
    // (send(i, &tag) queues request i), then queuedAll runs. The deletion
    // waits until the gate opens, answers the five in order, and releases
    // the handle (releaseFn) after the worker is gone; obj is then null.
    template <typename Object, typename Send, typename Then>
    void deleteWhileFiveQueued(Object*& obj, Send send, Then queuedAll, const char* fn,
                               const char* releaseFn) {
        fake.closeGate();
        int req[5];
        ASSERT_EQ(send(0, &req[0]), 0);
        ASSERT_TRUE(fake.waitHeld(1));
        for (int i = 1; i < 5; ++i) ASSERT_EQ(send(i, &req[i]), 0);
        queuedAll();
        // All five records are in use: the stop record must still get behind them.
        std::atomic<bool> deleted{false};
        std::thread deleter([&] {
            EXPECT_EQ(Object::deleteInstance(obj), 0);
            deleted = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(deleted.load());
        EXPECT_TRUE(callbacks.answers().empty());
        fake.openGate();
        deleter.join();
        obj = nullptr;
        std::vector<CallbackAnswer> a = callbacks.answers();
        ASSERT_EQ(a.size(), 5u);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(a[i].pRequestUserData, &req[i]);
        EXPECT_EQ(fake.count(fn), 5);
        std::vector<HlCall> all = fake.calls();
        EXPECT_EQ(all.back().fn, releaseFn);
        EXPECT_EQ(all.back().liveThreads, 0);
        EXPECT_EQ(bexo::liveThreads(), 0);
    }

    FakeHandleLayer fake;
    CallbackLog callbacks;
    LogCapture log;
    BEXO::Context* ctx = nullptr;
    int userTag = 0;
};

#endif
