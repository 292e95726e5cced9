#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "engine/handle_layer.h"
#include "engine/registration_thread.h"
#include "platform/android_log.h"
#include "support/log_capture.h"

namespace {

std::string hex(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

struct TrackingInitCase {
    int32_t w, h, strideY, fmt;
    bool made;
    bool formatLog;
};

TEST(HandleLayerTracking, InitRefusesOutOfRangeConfigurations) {
    const TrackingInitCase cases[] = {
        {1920, 1080, 10241, 1, false, false}, {0, 1080, 1920, 1, false, false},
        {10241, 10, 10240, 1, false, false},  {1920, 1080, 1000, 1, false, false},
        {1920, 1080, 1920, 2, false, true},   {10240, 1, 10240, 1, true, false},
        // A landscape view of a sensor frame stored as portrait, turned by
        // 90 or 270 degrees: its rows are 1080 long.
        {1920, 1080, 1080, 1, true, false}};
    for (const TrackingInitCase& c : cases) {
        LogCapture log;
        PanoTrackingHandle* h = bexoPanoTrackingInit(c.w, c.h, c.strideY, c.strideY, c.fmt, 62.5f);
        EXPECT_EQ(h != nullptr, c.made) << c.w << "x" << c.h;
        char entry[200];
        std::snprintf(entry, sizeof entry,
                      "bexoPanoTrackingInit ++ srcWidth=%d srcHeight=%d srcStrideY=%d "
                      "srcStrideUV=%d clrFormat=%d cameraFOV=62.50\n",
                      c.w, c.h, c.strideY, c.strideY, c.fmt);
        EXPECT_TRUE(log.has(ANDROID_LOG_INFO, "BEXO", entry)) << log.dump();
        EXPECT_EQ(log.has(ANDROID_LOG_ERROR, "BEXO", "only support BEXO_COLORFORMAT_YUV_NV21\n"),
                  c.formatLog);
        EXPECT_EQ(log.count("bexoPanoTrackingInit --\n"), c.made ? 1 : 0);
        bexoPanoTrackingRelease(h);
    }
}

TEST(HandleLayerTracking, FramelessRequestsTrackNothing) {
    PanoTrackingHandle* h = bexoPanoTrackingInit(640, 480, 640, 640, 1, 60.0f);
    ASSERT_NE(h, nullptr);
    int32_t k = 7, x = 7, y = 7, speed = 7, dir = 7;
    LogCapture log;
    EXPECT_EQ(bexoPanoTracking(h, nullptr, 0, 0, &k, &x, &y, &speed, &dir), 0);
    EXPECT_EQ(log.count("Viewfinder frame is empty (NULL)\n"), 1);
    EXPECT_EQ(k + x + y + speed + dir, 35);  // nothing written
    EXPECT_EQ(bexoPanoTracking(h, nullptr, 0, 1, &k, &x, &y, &speed, &dir), 0);
    EXPECT_EQ(k, 0);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    EXPECT_EQ(speed + dir, 14);
    EXPECT_EQ(bexoPanoTracking(nullptr, nullptr, 0, 0, &k, &x, &y, &speed, &dir), bexo::kStatusNullHandle);
    bexoPanoTrackingRelease(h);
}

TEST(HandleLayerTracking, FirstFrameOfASweepIsAKeyFrameAtTheOrigin) {
    PanoTrackingHandle* h = bexoPanoTrackingInit(640, 480, 640, 640, 1, 60.0f);
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> frame(640 * 480 * 3 / 2);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
    for (uint32_t endFlags : {1u, 2u}) {
        int32_t k = -1, x = -1, y = -1, speed = 0, dir = 0;
        EXPECT_EQ(bexoPanoTracking(h, frame.data(), 0, 0, &k, &x, &y, &speed, &dir), 0);
        EXPECT_EQ(k, 1);
        EXPECT_EQ(x, 0);
        EXPECT_EQ(y, 0);
        EXPECT_EQ(h->started, 1u);
        EXPECT_EQ(bexoPanoTracking(h, frame.data(), 0, endFlags, &k, &x, &y, &speed, &dir), 0);
        EXPECT_EQ(h->started, 0u);
    }
    bexoPanoTrackingRelease(h);
}

TEST(HandleLayerStitching, InitRefusesSizesAndNegativeOrNanOptics) {
    struct Case {
        int32_t w, h;
        float focal, pixel;
        bool made;
    };
    const Case cases[] = {{1920, 1080, 0.0f, 0.0f, true},  {1920, 1080, -0.5f, 1.0f, false},
                          {1920, 1080, 4.0f, NAN, false},  {0, 1080, 4.0f, 1.0f, false},
                          {10241, 1080, 4.0f, 1.0f, false}, {10240, 1, 4.0f, 1.0f, true}};
    bexo::regThreadSetExitDelayForTesting(0);
    for (const Case& c : cases) {
        LogCapture log;
        PanoStitchingState* s = bexoPanoStitchingInit(c.w, c.h, 1, c.focal, c.pixel);
        EXPECT_EQ(s != nullptr, c.made) << c.w << " " << c.focal;
        char entry[200];
        std::snprintf(entry, sizeof entry,
                      "bexoPanoStitchingInit ++ viewFinderWidth=%d viewFinderHeight=%d "
                      "fCameraFocalLength=%f fCameraPixelSize=%f\n",
                      c.w, c.h, static_cast<double>(c.focal), static_cast<double>(c.pixel));
        EXPECT_TRUE(log.has(ANDROID_LOG_INFO, "BEXO", entry)) << log.dump();
        EXPECT_EQ(log.count("bexoPanoStitchingInit -- handle=" + hex(s) + "\n"), c.made ? 1 : 0);
        if (s) {
            log.clear();
            bexoPanoStitchingRelease(s);
            EXPECT_EQ(log.count("bexoPanoStitchingRelease ++ h=" + hex(s) + "\n"), 1);
            EXPECT_EQ(log.count("bexoPanoStitchingRelease --\n"), 1);
        }
    }
    bexo::regThreadSetExitDelayForTesting(1000000);
}

TEST(HandleLayerStitching, NullSizeIsRefusedBeforeTheExitLine) {
    bexo::regThreadSetExitDelayForTesting(0);
    PanoStitchingState* s = bexoPanoStitchingInit(1920, 1080, 0, 0.0f, 0.0f);
    LogCapture log;
    EXPECT_EQ(bexoPanoStitchingGetResult(s, nullptr, nullptr), bexo::kStatusNullSize);
    EXPECT_EQ(log.count("bexoPanoStitchingGetResult --\n"), 0);
    EXPECT_EQ(bexoPanoStitchingFeedKeyframeJPEG(nullptr, nullptr, 0, 0, 0, 0, 0, 0), bexo::kStatusNullHandle);
    EXPECT_EQ(bexoPanoStitchingFeedKeyframeRaw(nullptr, nullptr, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0),
              bexo::kStatusNullHandle);
    bexoPanoStitchingRelease(s);
    bexoPanoStitchingRelease(nullptr);
    bexo::regThreadSetExitDelayForTesting(1000000);
}

}  // namespace
