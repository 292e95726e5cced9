/*
 * Renders five overlapping views of a photograph, feeds them as JPEG key frames straight to the
 * engine's handle functions and fetches the stitched file. The handle carries the state from one
 * feed to the next, so the views go in sweep order and the result is asked for after the last.
 * Only a few header bytes are checked, not the picture.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/handle_layer.h"
#include "common/jpeg_codec.h"
#include "engine/registration_thread.h"
#include "common/stitching_state.h"
#include "platform/memory.h"
#include "platform/test_hooks.h"
#include "support/log_capture.h"
#include "support/nv21.h"
#include "support/prepared_panorama.h"
#include "support/scene_renderer.h"

namespace {

std::vector<uint8_t> encode(const Nv21Image& img) { return encodeKeyFrameJpeg(img); }

TEST(PipelineSmoke, FiveKeyFramesMakeAPanorama) {
    bexo::regThreadSetExitDelayForTesting(0);
    const ScenePicture& photo = testPhoto("picos_de_europa.jpg");
    RotatingScene scene;
    scene.surface = SceneSurface::FlatPlane;
    scene.surfaceFocal = 1400.0;
    FrameLayout layout;
    layout.width = 960;
    layout.height = 540;
    PinholeCamera cam;
    cam.focal = 800.0;
    PanoStitchingState* s = bexoPanoStitchingInit(1920, 1080, 1, 0.0f, 0.0f);
    ASSERT_NE(s, nullptr);
    LogCapture log;
    const int n = 5;
    for (int i = 0; i < n; ++i) {
        CameraPose pose;
        pose.yaw = -0.5 + 0.25 * i;
        Nv21Image kf = renderRotating(photo, scene, layout, cam, pose);
        std::vector<uint8_t> jpeg = encode(kf);
        // Position relative to the first view, doubled because the handle is set up for 1920
        // across and the frames are 960: i = 1 gives tan(0.25) * 1600 = 408.5, so X is -408.
        const int32_t X = -static_cast<int32_t>(std::tan(0.25 * i) * 800.0 * 2.0);
        const uint32_t flags = i == n - 1 ? 2 : 0;
        EXPECT_EQ(bexoPanoStitchingFeedKeyframeJPEG(s, jpeg.data(), static_cast<uint32_t>(jpeg.size()),
                                                    0, flags, X, 0, i == 0 ? -1 : 0),
                  0);
    }
    uint32_t size = 0;
    // A null buffer asks for the size alone; the second call fills a buffer of that size.
    int r = bexoPanoStitchingGetResult(s, nullptr, &size);
    if (true) {
        std::string d = log.dump();
        // Printed ahead of the assertion, so a failed result still shows the log's last 6000
        // characters.
        std::fprintf(stderr, "%s\n", d.substr(d.size() > 6000 ? d.size() - 6000 : 0).c_str());
    }
    ASSERT_EQ(r, 0);
    std::vector<uint8_t> out(size);
    ASSERT_EQ(bexoPanoStitchingGetResult(s, out.data(), &size), 0);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[3], 0xE1);
    EXPECT_EQ(out[29 + 2], 0x08);
    FILE* f = std::fopen("/tmp/pano_smoke.jpg", "wb");
    if (f) {
        std::fwrite(out.data(), 1, out.size(), f);
        std::fclose(f);
    }
    bexoPanoStitchingRelease(s);
    bexo::regThreadSetExitDelayForTesting(1000000);
}

}  // namespace
