// The test camera itself: cuts, strides, colour conversion and the pinhole
// model, so the sweeps that rely on it measure against a sound truth.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "support/scene_renderer.h"
#include "tracking/viewfinder_tracker.h"

namespace {

TEST(SceneRenderer, RgbYuvRoundTrip) {
    int worst = 0;
    for (int r = 0; r < 256; r += 17)
        for (int g = 0; g < 256; g += 15)
            for (int b = 0; b < 256; b += 51) {
                uint8_t y, u, v, r2, g2, b2;
                rgbToYuv(uint8_t(r), uint8_t(g), uint8_t(b), &y, &u, &v);
                yuvToRgb(y, u, v, &r2, &g2, &b2);
                worst = std::max({worst, std::abs(r - r2), std::abs(g - g2), std::abs(b - b2)});
            }
    EXPECT_LE(worst, 2);
    uint8_t y, u, v;
    rgbToYuv(255, 255, 255, &y, &u, &v);
    EXPECT_EQ(y, 255);
    EXPECT_EQ(u, 128);
    EXPECT_EQ(v, 128);
}

TEST(SceneRenderer, PlanarCutCopiesPixelsAtWholeOrigins) {
    const ScenePicture pic = makeProceduralPicture(300, 200, 9);
    FrameLayout layout;
    layout.width = 64;
    layout.height = 48;
    layout.strideY = 80;
    layout.strideUV = 96;
    layout.chromaPadding = 32;
    Nv21Image f = renderPlanar(pic, layout, PlanarView{37, 21, 1.0});
    ASSERT_EQ(f.strideY, 80);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) ASSERT_EQ(f.lumaAt(x, y), pic.y[size_t(21 + y) * 300 + 37 + x]);
    // Chroma of each pair samples the middle of its 2 x 2 block.
    const double u = (pic.u[size_t(21 + 4) * 300 + 37 + 6] + pic.u[size_t(21 + 4) * 300 + 37 + 7] +
                      pic.u[size_t(21 + 5) * 300 + 37 + 6] + pic.u[size_t(21 + 5) * 300 + 37 + 7]) / 4.0;
    EXPECT_NEAR(f.uAt(3, 2), u, 1.0);
    // Half a pixel to the right is the mean of neighbours.
    Nv21Image h = renderPlanar(pic, layout, PlanarView{37.5, 21, 1.0});
    EXPECT_NEAR(h.lumaAt(10, 10), (pic.y[size_t(31) * 300 + 47] + pic.y[size_t(31) * 300 + 48]) / 2.0, 0.51);
    // Noise of sigma 2 has about that spread and keeps the mean.
    FrameEffects fx;
    fx.noiseSigma = 2.0;
    Nv21Image n = renderPlanar(makeFlatPicture(64, 48, 100), layout, PlanarView{}, fx);
    double sum = 0, sq = 0;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) sum += n.lumaAt(x, y), sq += double(n.lumaAt(x, y)) * n.lumaAt(x, y);
    const double mean = sum / (64 * 48), sd = std::sqrt(sq / (64 * 48) - mean * mean);
    EXPECT_NEAR(mean, 100.0, 0.2);
    EXPECT_NEAR(sd, 2.0, 0.25);
}

TEST(SceneRenderer, PinholeFollowsThePose) {
    FrameLayout layout;
    layout.width = 640;
    layout.height = 480;
    PinholeCamera cam;
    cam.focal = 500;
    const double ahead[3] = {0, 0, 1};
    double x, y;
    // Turning right moves what was ahead to the left by f tan(yaw); tilting
    // down moves it up; rolling turns it about the centre.
    ASSERT_TRUE(projectDirection(cam, layout, CameraPose{0.1, 0, 0}, ahead, &x, &y));
    EXPECT_NEAR(x, 319.5 - 500 * std::tan(0.1), 1e-9);
    EXPECT_NEAR(y, 239.5, 1e-9);
    ASSERT_TRUE(projectDirection(cam, layout, CameraPose{0, 0.1, 0}, ahead, &x, &y));
    EXPECT_NEAR(y, 239.5 - 500 * std::tan(0.1), 1e-9);
    const double right[3] = {0.2, 0, 1};
    ASSERT_TRUE(projectDirection(cam, layout, CameraPose{0, 0, 0.3}, right, &x, &y));
    EXPECT_NEAR(x, 319.5 + 100 * std::cos(0.3), 1e-9);
    EXPECT_NEAR(y, 239.5 + 100 * std::sin(0.3), 1e-9);  // clockwise on screen
    const double behind[3] = {0, 0, -1};
    EXPECT_FALSE(projectDirection(cam, layout, CameraPose{}, behind, &x, &y));

    // A flat picture seen straight on with the picture's own focal length is
    // the picture itself; an equirectangular one maps straight ahead to its
    // centre.
    const ScenePicture pic = makeProceduralPicture(640, 480, 4);
    RotatingScene flat;
    flat.surfaceFocal = 500;
    Nv21Image f = renderRotating(pic, flat, layout, cam, CameraPose{});
    int off = 0;
    for (int yy = 0; yy < 480; yy += 7)
        for (int xx = 0; xx < 640; xx += 7) off += std::abs(int(f.lumaAt(xx, yy)) - pic.y[size_t(yy) * 640 + xx]) > 1;
    EXPECT_EQ(off, 0);
    RotatingScene sphere;
    sphere.surface = SceneSurface::Equirectangular;
    Nv21Image e = renderRotating(pic, sphere, layout, cam, CameraPose{});
    EXPECT_NEAR(e.lumaAt(320, 240), pic.y[size_t(240) * 640 + 320], 3);
}

// Lens distortion and rolling shutter: a small dark disc on a flat picture
// lands where the ideal pinhole puts it, moved by the radial model and seen
// at the pose of the sensor row that reads it.
struct SensorCase {
    const char* name;
    int width, height;
    double k1, k2;
    CameraPose turn;  // over the readout
};

// Centroid of the darkness around (x, y): the disc's centre to a few
// hundredths of a pixel.
bool darkCentroid(const Nv21Image& f, double x, double y, double* cx, double* cy) {
    double s = 0, sx = 0, sy = 0;
    for (int yy = int(y) - 24; yy <= int(y) + 24; ++yy)
        for (int xx = int(x) - 24; xx <= int(x) + 24; ++xx) {
            if (xx < 0 || yy < 0 || xx >= f.width || yy >= f.height) return false;
            const double w = 255.0 - f.lumaAt(xx, yy);
            s += w, sx += w * xx, sy += w * yy;
        }
    if (s <= 0) return false;
    *cx = sx / s;
    *cy = sy / s;
    return true;
}

TEST(SceneRenderer, LensAndRollingShutterMoveThePointsTheyShould) {
    const SensorCase cases[] = {
        {"barrel", 640, 360, -0.04, 0.0, {}},
        {"pincushion_k2", 640, 360, 0.03, 0.01, {}},
        {"rows_yaw", 640, 360, 0, 0, {0.03, 0, 0}},
        {"rows_pitch_roll", 640, 360, 0, 0, {0, 0.02, 0.02}},
        // Held portrait: the sensor's rows are the frame's columns, read from the right.
        {"columns_yaw", 360, 640, 0, 0, {0.03, 0, 0}},
        {"columns_all", 360, 640, -0.03, 0.0, {0.02, 0.01, 0.01}},
    };
    const double focal = 500;
    for (const SensorCase& c : cases) {
        SCOPED_TRACE(c.name);
        FrameLayout layout;
        layout.width = c.width;
        layout.height = c.height;
        layout.lumaOnly = true;
        PinholeCamera ideal;
        ideal.focal = focal;
        PinholeCamera lens = ideal;
        lens.k1 = c.k1;
        lens.k2 = c.k2;
        FrameEffects fx;
        fx.readoutTurn = c.turn;
        const CameraPose pose{0.01, -0.02, 0.005};
        const double cx0 = (c.width - 1) * 0.5, cy0 = (c.height - 1) * 0.5;
        const double halfDiagonal = 0.5 * std::hypot(double(c.width), double(c.height));
        // Nine discs of radius 4, each straight ahead of a frame position.
        const int pw = 2 * c.width, ph = 2 * c.height;
        ScenePicture pic = makeFlatPicture(pw, ph, 255);
        std::vector<std::array<double, 3>> dirs;
        for (double gx : {-0.75, 0.0, 0.75})
            for (double gy : {-0.7, 0.0, 0.7}) {
                const double dirX = gx * c.width * 0.5 / focal, dirY = gy * c.height * 0.5 / focal;
                dirs.push_back({dirX, dirY, 1.0});
                const double px = (pw - 1) * 0.5 + focal * dirX, py = (ph - 1) * 0.5 + focal * dirY;
                for (int y = int(py) - 6; y <= int(py) + 6; ++y)
                    for (int x = int(px) - 6; x <= int(px) + 6; ++x)
                        if (std::hypot(x - px, y - py) <= 4.0) pic.y[size_t(y) * pw + x] = 0;
            }
        RotatingScene flat;
        flat.surfaceFocal = focal;
        const Nv21Image f = renderRotating(pic, flat, layout, lens, pose, fx);
        for (const auto& dir : dirs) {
            // Where the ideal camera sees it, at the pose of the row that
            // reads it (a few rounds: the row depends on the position).
            double ex = 0, ey = 0;
            ASSERT_TRUE(projectDirection(ideal, layout, pose, dir.data(), &ex, &ey));
            for (int round = 0; round < 4; ++round) {
                const double s = c.height > c.width ? (c.width - 1 - ex) / c.width - 0.5 : ey / c.height - 0.5;
                const CameraPose at{pose.yaw + s * c.turn.yaw, pose.pitch + s * c.turn.pitch,
                                    pose.roll + s * c.turn.roll};
                ASSERT_TRUE(projectDirection(ideal, layout, at, dir.data(), &ex, &ey));
            }
            const double r2 = (std::pow(ex - cx0, 2) + std::pow(ey - cy0, 2)) / (halfDiagonal * halfDiagonal);
            const double g = 1.0 + c.k1 * r2 + c.k2 * r2 * r2;
            ex = cx0 + (ex - cx0) * g;
            ey = cy0 + (ey - cy0) * g;
            double mx, my;
            ASSERT_TRUE(darkCentroid(f, ex, ey, &mx, &my)) << dir[0] << " " << dir[1];
            EXPECT_NEAR(mx, ex, 0.1) << dir[0] << " " << dir[1];
            EXPECT_NEAR(my, ey, 0.1) << dir[0] << " " << dir[1];
        }
    }
}

// A camera turning about its centre over a flat photograph: the tracker's
// offset follows where the frame's first centre ray lands.
TEST(SceneRenderer, RotatingCameraYawIsTracked) {
    const ScenePicture& pic = testPhoto("aitzgorri.jpg");
    ASSERT_GT(pic.width, 0);
    FrameLayout layout;
    layout.width = 960;
    layout.height = 540;
    layout.lumaOnly = true;
    PinholeCamera cam;
    cam.focal = 1100;
    RotatingScene scene;
    scene.surfaceFocal = 1600;  // the picture seen larger than the frame
    BEXO_panorama_capture_init(960, 540, 960, 960, 1);  // a 480 x 270 tracking image
    BEXO_panorama_capture_start();
    const double ahead[3] = {0, 0, 1};
    double yaw = -0.25, travelled = 0;
    double x0 = 0, y0 = 0;
    for (int i = 0; i < 40; ++i) {
        const CameraPose pose{yaw, 0.02 * std::sin(i * 0.3), 0.0};
        FrameEffects fx;
        fx.noiseSigma = 2.0;
        fx.seed = i + 1;
        Nv21Image f = renderRotating(pic, scene, layout, cam, pose, fx);
        int32_t done, key, x, y, speed, dir;
        BEXO_panorama_capture_update(f.y(), i == 0, nullptr, 0, &done, &key, &x, &y, &speed, &dir);
        double px, py;
        ASSERT_TRUE(projectDirection(cam, layout, pose, ahead, &px, &py));
        if (i == 0) x0 = px, y0 = py;
        const double tol = 8 + 0.03 * travelled;
        EXPECT_NEAR(x, px - x0, tol) << i;
        EXPECT_NEAR(y, py - y0, tol) << i;
        yaw += 0.006;  // about 6.6 viewfinder pixels a frame at the centre
        travelled += 6.6;
    }
    BEXO_panorama_capture_release();
}

}  // namespace
