// Sweeps rendered from a real photograph through the viewfinder tracker:
// full-HD NV21 frames cut at fractional, uneven steps with sensor noise,
// occasional motion blur and exposure changes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/scene_renderer.h"
#include "tracking/viewfinder_tracker.h"

namespace {

constexpr int kW = 1920, kH = 1080;

struct Answer {
    int32_t done = -7, key = -7, x = -7, y = -7, speed = -7, direction = -7;
};

struct SweepPlan {
    const char* name;
    int rotation;
    double ux, uy;           // direction of the camera's move over the picture, sensor axes
    double travel;           // viewfinder pixels
    double startX, startY;   // first origin in the picture
    int expectDirection;     // -1: never locks
};

// Upright content displacement from the sensor's, as the tracker turns the
// frame clockwise by the rotation.
void upright(int rotation, double sx, double sy, double* x, double* y) {
    switch (rotation) {
    case 90: *x = -sy, *y = sx; break;
    case 180: *x = -sx, *y = -sy; break;
    case 270: *x = sy, *y = -sx; break;
    default: *x = sx, *y = sy; break;
    }
}

// Deterministic steps of 3 to 15 viewfinder pixels.
double stepLength(uint32_t i) {
    uint32_t h = i * 2654435761u ^ 0x5bd1e995u;
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    return 3.0 + 12.0 * (h % 1000) / 999.0;
}

class TrackingSweep : public ::testing::TestWithParam<SweepPlan> {
protected:
    void TearDown() override { BEXO_panorama_capture_release(); }
};

TEST_P(TrackingSweep, FollowsTheRenderedCamera) {
    const SweepPlan& s = GetParam();
    const ScenePicture& pic = testPhoto("picos_de_europa.jpg");
    ASSERT_GT(pic.width, 0);
    const bool side = s.rotation == 90 || s.rotation == 270;
    FrameLayout layout;
    layout.width = side ? kH : kW;
    layout.height = side ? kW : kH;
    layout.strideY = kW;  // frames are read at the configured stride whatever their rotation
    layout.lumaOnly = true;
    const double scale = 0.5;  // picture pixels per frame pixel
    BEXO_panorama_capture_init(kW, kH, kW, kW, 1);
    BEXO_panorama_capture_start();

    double ox = s.startX, oy = s.startY, travelled = 0;
    int locked = -1, lastKeyAlong = 0, keys = 0;
    double maxErr = 0;
    uint64_t digest = 1469598103934665603ull;  // of every answer, compared across targets
    for (uint32_t i = 0; travelled <= s.travel; ++i) {
        FrameEffects fx;
        fx.noiseSigma = 2.0;
        fx.seed = 100 + i;
        const double step = stepLength(i);
        if (i % 6 == 5) {  // the camera moves during this exposure
            fx.motionX = s.ux * step * 0.5;
            fx.motionY = s.uy * step * 0.5;
        }
        if (i % 10 == 7) fx.exposureGain = (i % 20 == 7) ? 1.03 : 0.97;
        Nv21Image frame = renderPlanar(pic, layout, PlanarView{ox, oy, scale}, fx);
        Answer a;
        BEXO_panorama_capture_update(frame.y(), i == 0, nullptr, s.rotation, &a.done, &a.key, &a.x, &a.y, &a.speed,
                                     &a.direction);
        for (int32_t v : {a.key, a.x, a.y, a.speed, a.direction})
            digest = (digest ^ static_cast<uint32_t>(v)) * 1099511628211ull;
        double tx, ty;
        upright(s.rotation, -(ox - s.startX) / scale, -(oy - s.startY) / scale, &tx, &ty);
        const double tolerance = 12.0 + 0.02 * travelled;
        SCOPED_TRACE(testing::Message() << "frame " << i << " truth " << tx << ", " << ty << " got " << a.x << ", "
                                        << a.y);
        ASSERT_LE(std::fabs(a.x - tx), tolerance);
        ASSERT_LE(std::fabs(a.y - ty), tolerance);
        maxErr = std::max(maxErr, std::max(std::fabs(a.x - tx), std::fabs(a.y - ty)));
        if (i == 0) {
            EXPECT_EQ(a.key, 1);
            EXPECT_EQ(a.x, 0);
            EXPECT_EQ(a.y, 0);
            EXPECT_EQ(a.direction, -1);
        } else {
            // Direction: undecided until the lock, then held.
            if (locked < 0 && a.direction >= 0) locked = a.direction;
            EXPECT_EQ(a.direction, locked);
            if (locked < 0) {
                // Undecided while the move is clearly below 60 tracking pixels.
                EXPECT_FALSE(std::fabs(tx) > 240 + tolerance && s.expectDirection == 0);
                EXPECT_FALSE(std::fabs(ty) > 132 + tolerance && s.expectDirection == 1);
                EXPECT_EQ(a.key, 0);
            } else {
                // Key each time the offset along the sweep passes half the
                // tracking image (240 x 4 or 135 x 4 viewfinder pixels).
                const int along = locked == 0 ? a.x : a.y;
                const int half = locked == 0 ? 960 : 540;
                const bool due = std::abs(along - lastKeyAlong) >= half &&
                                 (lastKeyAlong == 0 || (along - lastKeyAlong > 0) == (lastKeyAlong > 0));
                EXPECT_EQ(a.key, due ? 1 : 0) << "along " << along << " last key " << lastKeyAlong;
                if (a.key) lastKeyAlong = along, ++keys;
            }
        }
        ox += s.ux * step * scale;
        oy += s.uy * step * scale;
        // A slight sideways wobble of the hand.
        const double wobble = 0.3 * std::sin(i * 0.7);
        ox += -s.uy * wobble * scale;
        oy += s.ux * wobble * scale;
        travelled += step;
    }
    EXPECT_EQ(locked, s.expectDirection);
    if (s.expectDirection == 0) {
        EXPECT_GE(keys, static_cast<int>(s.travel / 960.0 - 0.2));
    } else if (s.expectDirection == 1) {
        EXPECT_GE(keys, static_cast<int>(s.travel / 540.0 - 0.2));
    } else {
        EXPECT_EQ(keys, 0);
    }
    RecordProperty("max_error_px", std::to_string(maxErr));
    char text[32];
    snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(digest));
    RecordProperty("answers_digest", text);
}

INSTANTIATE_TEST_SUITE_P(
    Photo, TrackingSweep,
    ::testing::Values(
        // Panning right passes the key threshold twice; the others once.
        SweepPlan{"panRight", 0, 1, 0, 2100, 100, 700, 0},
        SweepPlan{"panLeft", 0, -1, 0, 1150, 1900, 700, 0},
        SweepPlan{"tiltDown", 0, 0, 1, 1150, 1000, 200, 1},
        // 45 degrees in tracking-image proportions never locks.
        SweepPlan{"diagonal", 0, 0.8716, 0.4903, 1150, 300, 300, -1},
        // Sensor moves that come out horizontal once the frame is upright.
        SweepPlan{"rotation90", 90, 0, -1, 1150, 1300, 1400, 0},
        SweepPlan{"rotation180", 180, -1, 0, 1150, 1400, 700, 0},
        SweepPlan{"rotation270", 270, 0, 1, 1150, 1300, 300, 0},
        // ... and vertical.
        SweepPlan{"rotation90Vertical", 90, 1, 0, 650, 200, 600, 1}),
    [](const ::testing::TestParamInfo<SweepPlan>& info) { return std::string(info.param.name); });

TEST(TrackingStill, NoisyStaticSceneStaysAtTheOrigin) {
    const ScenePicture& pic = testPhoto("aitzgorri.jpg");
    FrameLayout layout;
    layout.width = kW;
    layout.height = kH;
    layout.lumaOnly = true;
    BEXO_panorama_capture_init(kW, kH, kW, kW, 1);
    BEXO_panorama_capture_start();
    for (uint32_t i = 0; i < 30; ++i) {
        FrameEffects fx;
        fx.noiseSigma = 2.0;
        fx.seed = 7 + i;
        if (i % 10 == 9) fx.exposureGain = 1.02;
        Nv21Image f = renderPlanar(testPhoto("aitzgorri.jpg"), layout, PlanarView{600.3, 500.6, 0.75}, fx);
        Answer a;
        BEXO_panorama_capture_update(f.y(), i == 0, nullptr, 0, &a.done, &a.key, &a.x, &a.y, &a.speed, &a.direction);
        EXPECT_EQ(a.x, 0) << i;
        EXPECT_EQ(a.y, 0) << i;
        EXPECT_EQ(a.key, i == 0 ? 1 : 0) << i;
        EXPECT_EQ(a.direction, -1) << i;
    }
    (void)pic;
    BEXO_panorama_capture_release();
}

TEST(TrackingStill, FlatGreySceneNeitherCrashesNorMoves) {
    const ScenePicture grey = makeFlatPicture(64, 64, 120);
    FrameLayout layout;
    layout.width = kW;
    layout.height = kH;
    layout.strideY = 2048;
    layout.lumaOnly = true;
    BEXO_panorama_capture_init(kW, kH, 2048, 2048, 1);
    BEXO_panorama_capture_start();
    for (uint32_t i = 0; i < 12; ++i) {
        FrameEffects fx;
        fx.noiseSigma = i % 2 ? 2.0 : 0.0;
        fx.seed = i;
        Nv21Image f = renderPlanar(grey, layout, PlanarView{3.0 * i, 0, 1.0}, fx);
        Answer a;
        BEXO_panorama_capture_update(f.y(), i == 0, nullptr, 0, &a.done, &a.key, &a.x, &a.y, &a.speed, &a.direction);
        EXPECT_EQ(a.x, 0);
        EXPECT_EQ(a.y, 0);
        EXPECT_EQ(a.key, i == 0 ? 1 : 0);
        EXPECT_EQ(a.direction, -1);
    }
    BEXO_panorama_capture_release();
}

}  // namespace
