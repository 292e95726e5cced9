// The example's renderer against itself: its fast path for level poses must
// show the scene every other path shows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "support/device_camera.h"
#include "sweep.h"

namespace {

// A key frame facing the back, rendered level (the per-yaw table) and with a
// pitch too small to matter (each ray on its own), shows the same picture.
TEST(SweepRenderer, KeyFramesFacingTheBackSeeTheSceneTheTruthSees) {
    bexo_example::Picture pic;
    std::string error;
    ASSERT_TRUE(bexo_example::loadJpegPicture(std::string(BEXO_EXAMPLE_PHOTO_DIR) + "/picos_de_europa.jpg",
                                              &pic, &error))
        << error;
    bexo_example::Scene scene;
    scene.picture = &pic;
    scene.mirrorRepeat = true;
    scene.pixelsPerRadian = 0.37 * pic.width;  // a period that does not divide the turn
    const double focal = deviceFocal(2000, 1500);
    for (double yaw : {3.0, -3.0, 3.3, -3.3}) {
        const bexo_example::Nv21 a =
            bexo_example::renderFrame(scene, 2000, 1500, 0, focal, {yaw, 0.0}, true, 0, 0);
        const bexo_example::Nv21 b =
            bexo_example::renderFrame(scene, 2000, 1500, 0, focal, {yaw, 1e-9}, true, 0, 0);
        double diff = 0;
        for (size_t i = 0; i < size_t(2000) * 1500; ++i) diff += std::abs(int(a.data[i]) - int(b.data[i]));
        EXPECT_LT(diff / (2000.0 * 1500.0), 0.5) << "yaw " << yaw;
    }
}

}  // namespace
