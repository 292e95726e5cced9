// The panorama of a fixed set of rendered key frames, for comparing
// platforms: set BEXO_PANORAMA_DUMP to a file name to write it, and
// BEXO_PANORAMA_COMPARE to another platform's file to compare with it
// (identical bytes, or decoded images within half a level on average).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sweep.h"

namespace {

TEST(PanoramaDump, FixedKeyFrames) {
    bexo_example::Picture photo;
    std::string error;
    ASSERT_TRUE(bexo_example::loadJpegPicture(std::string(BEXO_EXAMPLE_PHOTO_DIR) + "/aitzgorri.jpg", &photo,
                                              &error))
        << error;
    bexo_example::Scene scene;
    scene.picture = &photo;
    scene.pixelsPerRadian = 1000.0;
    // Key frames 40 percent of their width apart, inside the registration's reach.
    const double focal = 1250.0, step = 0.4 * 2000.0 / focal;
    const std::vector<double> yaws = {-step, 0.0, step};
    std::vector<uint8_t> pano;
    ASSERT_TRUE(bexo_example::stitchRenderedKeyFrames(scene, bexo_example::Projection::Cylindrical, yaws, focal,
                                                      true, &pano, &error))
        << error;
    int w = 0, h = 0, orientation = 0;
    ASSERT_TRUE(bexo_example::panoramaInfo(pano, &w, &h, &orientation));
    EXPECT_EQ(orientation, 8);
    // Turned by 90 degrees: the length is the height. Two steps plus one
    // key frame's field, at the key frames' focal, less the ragged ends.
    const double length = focal * (2 * step + 2 * std::atan(1000.0 / focal));
    EXPECT_NEAR(h / length, 1.0, 0.05) << w << " x " << h;
    EXPECT_LE(w, 1500);
    if (const char* path = std::getenv("BEXO_PANORAMA_DUMP")) {
        FILE* f = std::fopen(path, "wb");
        ASSERT_NE(f, nullptr) << path;
        ASSERT_EQ(std::fwrite(pano.data(), 1, pano.size(), f), pano.size());
        std::fclose(f);
    }
    if (const char* path = std::getenv("BEXO_PANORAMA_COMPARE")) {
        std::vector<uint8_t> ref;
        ASSERT_TRUE(bexo_example::loadJpegFile(path, &ref, &error)) << error;
        if (ref == pano) {
            std::printf("panorama: identical bytes (%zu)\n", pano.size());
            return;
        }
        bexo_example::Picture a, b;
        ASSERT_TRUE(bexo_example::decodeJpeg(ref.data(), ref.size(), &a, &error)) << error;
        ASSERT_TRUE(bexo_example::decodeJpeg(pano.data(), pano.size(), &b, &error)) << error;
        ASSERT_EQ(a.width, b.width);
        ASSERT_EQ(a.height, b.height);
        double sum = 0;
        for (size_t i = 0; i < a.y.size(); ++i)
            sum += std::abs(a.y[i] - b.y[i]) + std::abs(a.u[i] - b.u[i]) + std::abs(a.v[i] - b.v[i]);
        const double mad = sum / (3.0 * a.y.size());
        std::printf("panorama: bytes differ, mean absolute difference %.4f levels\n", mad);
        EXPECT_LT(mad, 0.5);
    }
}

}  // namespace
