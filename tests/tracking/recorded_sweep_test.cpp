// Camera sweeps through the viewfinder tracker whose every answer (key-frame
// flag, X, Y, direction) was recorded from the straightforward tracker; a
// faster tracker must answer the same, frame for frame. The frames come from
// a camera turning in front of three scenes with the device's geometry: a
// 1920 x 1080 viewfinder whose long side spans 65 degrees.
//
// Run with BEXO_PRINT_SWEEP_ANSWERS=1 to print the answers as a table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/device_camera.h"
#include "support/scene_renderer.h"
#include "tracking/recorded_sweep_answers.h"
#include "tracking/viewfinder_tracker.h"

namespace {

constexpr int kW = 1920, kH = 1080;

struct RecordedSweep {
    const char* name;
    int scene;        // 0, 1: the photographs; 2: procedural texture
    int rotation;     // as the viewfinder reports it; 90 and 270: held portrait
    double yawStep;   // radians per frame
    int frames;
    const RecordedAnswer* answers;
};

const ScenePicture& scene(int which) {
    static const ScenePicture procedural = makeProceduralPicture(4096, 2048, 7);
    if (which == 0) return testPhoto("aitzgorri.jpg");
    if (which == 1) return testPhoto("picos_de_europa.jpg");
    return procedural;
}

// Jitter of the hand: up to 10 % of the step along and a little across.
double jitter(uint32_t i, uint32_t salt) {
    uint32_t h = (i + 1) * 2654435761u ^ salt;
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    return (h % 2001) / 1000.0 - 1.0;
}

std::vector<RecordedAnswer> run(const RecordedSweep& s) {
    const ScenePicture& pic = scene(s.scene);
    // Held portrait, the frame is upright and tall, read at the sensor's stride.
    const bool portrait = s.rotation == 90 || s.rotation == 270;
    FrameLayout layout;
    layout.width = portrait ? kH : kW;
    layout.height = portrait ? kW : kH;
    layout.strideY = kW;
    layout.lumaOnly = true;
    PinholeCamera camera;
    camera.focal = deviceFocal(kW, kH);
    RotatingScene world;
    world.surface = SceneSurface::Equirectangular;
    BEXO_panorama_capture_init(kW, kH, kW, kW, 1);
    BEXO_panorama_capture_start();
    std::vector<RecordedAnswer> out;
    CameraPose pose;
    pose.yaw = 0.3 + 0.1 * s.scene;
    pose.pitch = 0.05;
    for (int i = 0; i < s.frames; ++i) {
        FrameEffects fx;
        fx.noiseSigma = 2.0;
        fx.seed = 300 + i;
        if (i % 7 == 3) fx.exposureGain = 0.97;
        Nv21Image frame = renderRotating(pic, world, layout, camera, pose, fx);
        int32_t done = 0, speed = 0;
        RecordedAnswer a{};
        BEXO_panorama_capture_update(frame.y(), i == 0, nullptr, s.rotation, &done, &a.key, &a.x, &a.y,
                                     &speed, &a.direction);
        out.push_back(a);
        pose.yaw += s.yawStep * (1.0 + 0.1 * jitter(i, 0x5bd1e995u));
        pose.pitch += 0.1 * s.yawStep * jitter(i, 9u);
    }
    BEXO_panorama_capture_release();
    return out;
}

class RecordedSweepTest : public ::testing::TestWithParam<RecordedSweep> {};

// About 1.6 degrees (42 viewfinder pixels) a frame: the sweeps pass the key
// threshold once or twice.
TEST_P(RecordedSweepTest, AnswersAsRecorded) {
    const RecordedSweep& s = GetParam();
    const std::vector<RecordedAnswer> got = run(s);
    if (std::getenv("BEXO_PRINT_SWEEP_ANSWERS")) {
        std::printf("// %s\n{", s.name);
        for (const RecordedAnswer& a : got) std::printf("{%d, %d, %d, %d}, ", a.key, a.x, a.y, a.direction);
        std::printf("}\n");
        return;
    }
    {
        int keys = 0;
        for (int i = 0; i < s.frames; ++i) {
            const RecordedAnswer& want = s.answers[i];
            const RecordedAnswer& a = got[static_cast<size_t>(i)];
            keys += a.key;
            ASSERT_TRUE(a.key == want.key && a.x == want.x && a.y == want.y && a.direction == want.direction)
                << "frame " << i << ": key " << a.key << " x " << a.x << " y " << a.y << " direction "
                << a.direction << ", recorded " << want.key << " " << want.x << " " << want.y << " "
                << want.direction;
        }
        // The recording itself is a sweep that locks its direction.
        EXPECT_GE(keys, 2);
        EXPECT_GE(got.back().direction, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, RecordedSweepTest,
    ::testing::Values(RecordedSweep{"aitzgorriLandscape", 0, 0, 0.028, 50, kAitzgorriLandscape},
                      RecordedSweep{"picosLandscapeLeft", 1, 0, -0.028, 50, kPicosLandscapeLeft},
                      RecordedSweep{"proceduralLandscape", 2, 0, 0.028, 50, kProceduralLandscape},
                      RecordedSweep{"aitzgorriPortrait", 0, 90, 0.028, 36, kAitzgorriPortrait},
                      RecordedSweep{"proceduralPortrait", 2, 270, -0.028, 36, kProceduralPortrait}),
    [](const ::testing::TestParamInfo<RecordedSweep>& info) { return std::string(info.param.name); });

}  // namespace
