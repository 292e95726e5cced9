// Shared set-up of the tracking and stitching object suites: a context, the
// fake handle layer, the callback log and the log capture.
#ifndef BEXO_TESTS_INTERFACE_OBJECT_FIXTURE_H
#define BEXO_TESTS_INTERFACE_OBJECT_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BEXOPanorama.h"
#include "fake_handle_layer.h"
#include "platform/android_log.h"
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

    FakeHandleLayer fake;
    CallbackLog callbacks;
    LogCapture log;
    BEXO::Context* ctx = nullptr;
    int userTag = 0;
};

#endif
