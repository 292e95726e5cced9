// A sweep driven by the tracking object, held portrait: upright 1080x1920
// viewfinder frames and 1500x2000 key frames (long side 65 degrees, both
// upright) taken where the tracker asks, with its X, Y and direction. One key frame in the middle is damaged: the answers
// say which key frames were used, and the panorama is exactly the one of the
// key frames before it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "BEXOPanorama.h"
#include "engine/registration_thread.h"
#include "support/device_camera.h"
#include "support/panorama_run.h"
#include "support/prepared_panorama.h"
#include "support/scene_renderer.h"

namespace {

using BEXO::uint32;

const int kSensorW = 1920, kSensorH = 1080;
const int kKeyW = 1500, kKeyH = 2000;  // upright
const double kViewFocal = deviceFocal(kSensorW, kSensorH);
const double kKeyFocal = deviceFocal(kKeyW, kKeyH);

struct TrackedKeyFrame {
    std::vector<uint8_t> jpeg;
    BEXO::TrackingOutput out;
};

std::vector<TrackedKeyFrame> trackSweep(const ScenePicture& photo, int keyFrames) {
    std::vector<TrackedKeyFrame> keys;
    RotatingScene scene;
    scene.surface = SceneSurface::Equirectangular;
    FrameLayout view;
    view.width = kSensorH;
    view.height = kSensorW;
    view.lumaOnly = true;
    FrameLayout still;
    still.width = kKeyW;
    still.height = kKeyH;
    PinholeCamera viewCam, keyCam;
    viewCam.focal = kViewFocal;
    keyCam.focal = kKeyFocal;

    BEXO::Context* ctx = BEXO::Context::newInstance(BEXO::OPERATION_MODE_DEFAULT);
    BEXO::TrackingConfiguration config{};
    config.sDim.width = kSensorH;  // upright
    config.sDim.height = kSensorW;
    config.colorFormat = BEXO::BEXO_COLORFORMAT_YUV_NV21;
    config.cameraFOV = 65.0f;
    BEXO::PanoramaTracking* tr = BEXO::PanoramaTracking::newInstance(ctx, config, nullptr, nullptr);
    EXPECT_NE(tr, nullptr);
    double yaw = -0.9;
    for (int i = 0; tr && i < 600 && int(keys.size()) < keyFrames; ++i) {
        CameraPose pose;
        pose.yaw = yaw;
        FrameEffects fx;
        fx.seed = uint32_t(100 + i);
        fx.noiseSigma = 1.0;
        Nv21Image frame = renderRotating(photo, scene, view, viewCam, pose, fx);
        BEXO::Image img{};
        img.pPtr = frame.y();
        img.sDim.width = kSensorH;
        img.sDim.height = kSensorW;
        img.colorFormat = BEXO::BEXO_COLORFORMAT_YUV_NV21;
        BEXO::TrackingInput in{};
        BEXO::TrackingOutput out{};
        EXPECT_EQ(tr->Run_Sync(&img, in, &out), 0) << "frame " << i;
        if (out.isKeyFrame)
            keys.push_back({encodeKeyFrameJpeg(renderRotating(photo, scene, still, keyCam, pose, fx)),
                            out});
        yaw += (12.0 + 6.0 * ((i * 7) % 3)) / kViewFocal;  // 12 to 24 viewfinder pixels a frame
    }
    BEXO::PanoramaTracking::deleteInstance(tr);
    BEXO::Context::deleteInstance(ctx);
    return keys;
}

struct Stitched {
    std::vector<uint32> answers;
    uint32 endAnswer = 0;
    std::vector<uint8_t> panorama;
};

// Feeds key frames [0, count), the one at `damagedAt` damaged, then the end.
Stitched stitch(const std::vector<TrackedKeyFrame>& keys, size_t count, size_t damagedAt) {
    Stitched r;
    BEXO::Context* ctx = BEXO::Context::newInstance(BEXO::OPERATION_MODE_DEFAULT);
    BEXO::StitchingConfiguration config{};
    config.sDim.width = kSensorH;  // the upright viewfinder
    config.sDim.height = kSensorW;
    config.projectionKind = 1;
    BEXO::PanoramaStitching* st = BEXO::PanoramaStitching::newInstance(ctx, config, nullptr, nullptr);
    EXPECT_NE(st, nullptr);
    if (!st) return r;
    for (size_t k = 0; k < count; ++k) {
        std::vector<uint8_t> bytes = keys[k].jpeg;
        if (k == damagedAt) {
            // 200 bytes changed a third of the way in, from a stray marker on.
            for (size_t i = bytes.size() / 3; i < bytes.size() / 3 + 200; ++i)
                bytes[i] = uint8_t(i * 37 + 11);
            bytes[bytes.size() / 3] = 0xFF;
            bytes[bytes.size() / 3 + 1] = 0xE5;
        }
        BEXO::KeyFrameJPEG j{bytes.data(), uint32(bytes.size())};
        BEXO::KeyFrame kf{};
        kf.type = 1;
        kf.u.pKeyFrameJPEG = &j;
        BEXO::StitchingInput in{};
        in.pImage = &kf;
        in.X = keys[k].out.X;
        in.Y = keys[k].out.Y;
        in.direction = keys[k].out.direction;
        r.answers.push_back(uint32(st->Run_Sync(in)));
    }
    BEXO::StitchingInput end{};
    end.flags = 2;
    end.direction = keys[count - 1].out.direction;
    r.endAnswer = uint32(st->Run_Sync(end));
    uint32 size = 0;
    if (st->GetPanoramaResult(nullptr, &size) == 0) {
        r.panorama.resize(size);
        EXPECT_EQ(st->GetPanoramaResult(r.panorama.data(), &size), 0);
    }
    BEXO::PanoramaStitching::deleteInstance(st);
    BEXO::Context::deleteInstance(ctx);
    return r;
}

TEST(TrackedSweep, DamagedKeyFrameInTheMiddleKeepsTheOnesBeforeIt) {
    bexo::regThreadSetExitDelayForTesting(0);
    // One scene here: the table of refusals runs three.
    const ScenePicture* scenes[] = {&testPhoto("aitzgorri.jpg")};
    for (const ScenePicture* photo : scenes) {
        const std::vector<TrackedKeyFrame> keys = trackSweep(*photo, 4);
        ASSERT_EQ(keys.size(), 4u);
        const size_t none = keys.size();
        const Stitched clean = stitch(keys, 4, none);
        EXPECT_EQ(clean.answers, (std::vector<uint32>{0, 0, 0, 0}));
        EXPECT_EQ(clean.endAnswer, 0u);
        const Stitched before = stitch(keys, 2, none);  // the truth: the first two alone
        EXPECT_EQ(before.endAnswer, 0u);
        ASSERT_TRUE(looksLikeJpeg(before.panorama));

        const Stitched cut = stitch(keys, 4, 2);
        EXPECT_EQ(cut.answers, (std::vector<uint32>{0, 0, 0xF0000001u, 0xF0000001u}));
        EXPECT_EQ(cut.endAnswer, 0u);
        ASSERT_TRUE(looksLikeJpeg(cut.panorama));
        EXPECT_EQ(cut.panorama, before.panorama);
        for (const TrackedKeyFrame& k : keys) EXPECT_NE(cut.panorama, k.jpeg);
        DecodedLuma a, b;
        ASSERT_TRUE(decodeLuma(cut.panorama.data(), cut.panorama.size(), &a));
        ASSERT_TRUE(decodeLuma(clean.panorama.data(), clean.panorama.size(), &b));
        // Two key frames 37.5 % apart are longer than one, and shorter than four.
        EXPECT_GT(std::max(a.width, a.height), kKeyW * 5 / 4);
        EXPECT_LT(std::max(a.width, a.height), std::max(b.width, b.height));
    }
    bexo::regThreadSetExitDelayForTesting(1000000);
}

}  // namespace
