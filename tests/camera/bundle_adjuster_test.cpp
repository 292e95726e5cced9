#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "camera/bundle_adjuster.h"
#include "camera/focal_estimate.h"
#include "platform/test_hooks.h"
#include "support/fault_injection.h"
#include "support/log_capture.h"
#include "support/synthetic_cameras.h"

namespace {

PanoPairMatchInput inputOf(const SyntheticPano& p) {
    PanoPairMatchInput in;
    in.pairMatchCount = p.matchCount.data();
    in.pairMatches = p.matches.data();
    in.srcImageWidth = p.width;
    in.srcImageHeight = p.height;
    return in;
}

// The start the stitching initialisation gives the adjuster: one focal guess,
// rotations chained through the pair homographies with the principal points
// still at the origin, then the principal points moved to the centres.
std::vector<PanoCameraParams> startCameras(const SyntheticPano& p, float focalGuess) {
    std::vector<PanoCameraParams> cams(p.cameras);
    for (auto& c : cams) c.focal = focalGuess;
    for (int k = 0; k + 1 < p.cameras; ++k)
        EXPECT_EQ(0, kamoRotationFromHomography(cams[k], p.homography[k].data(), cams[k + 1]));
    for (auto& c : cams) {
        c.ppx = static_cast<float>(c.ppx + p.width * 0.5);
        c.ppy = static_cast<float>(c.ppy + p.height * 0.5);
    }
    return cams;
}

Mat3d toMat3d(const bexoMat& R) {
    Mat3d m{};
    for (int i = 0; i < 9; ++i) m[i] = R.data[i];
    return m;
}

struct ConvergenceCase {
    int width, height;
    double focal;
    int cameras;
    double yawStep;
    double guessFactor;
};

class BundleAdjusterConvergence : public ::testing::TestWithParam<ConvergenceCase> {};

TEST_P(BundleAdjusterConvergence, RecoversKnownCameras) {
    const ConvergenceCase& c = GetParam();
    const SyntheticPano pano =
        makeSyntheticPano(c.width, c.height, c.focal, c.cameras, c.yawStep, 100, 17 + c.cameras);
    std::vector<PanoCameraParams> cams =
        startCameras(pano, static_cast<float>(c.focal * c.guessFactor));
    const PanoPairMatchInput in = inputOf(pano);
    PanoBundleAdjuster ba(&in);
    ASSERT_EQ(1, ba.run(cams.data(), c.cameras));
    for (int i = 0; i < c.cameras; ++i) {
        ASSERT_TRUE(std::isfinite(cams[i].focal));
        for (int e = 0; e < 9; ++e) ASSERT_TRUE(std::isfinite(cams[i].R.data[e]));
        EXPECT_NEAR(cams[i].focal, c.focal, 0.01 * c.focal) << "camera " << i;
        EXPECT_EQ(cams[i].focal, cams[0].focal);
    }
    for (int i = 0; i + 1 < c.cameras; ++i) {
        const double truth = rotationAngleBetween(pano.R[i], pano.R[i + 1]);
        const Mat3d a = toMat3d(cams[i].R), b = toMat3d(cams[i + 1].R);
        // The relative rotation, not just its angle, must match.
        const Mat3d relTrue = mul3(transpose3(pano.R[i]), pano.R[i + 1]);
        const Mat3d relGot = mul3(transpose3(a), b);
        EXPECT_LT(rotationAngleBetween(relTrue, relGot), 3e-3) << "pair " << i << " angle " << truth;
    }
}

std::vector<ConvergenceCase> convergenceCases() {
    std::vector<ConvergenceCase> cases;
    const double guesses[] = {0.8, 1.2, 1.5, 2.0, 2.5};
    int g = 0;
    for (int n = 2; n <= 13; ++n) {
        const double step = 0.25 + 0.1 * ((n - 2) % 3) / 2.0;
        cases.push_back({640, 480, 500.0, n, step, guesses[g++ % 5]});
        cases.push_back({1920, 1080, 1500.0, n, 0.35 - (step - 0.25), guesses[g++ % 5]});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Synthetic, BundleAdjusterConvergence, ::testing::ValuesIn(convergenceCases()),
                         [](const ::testing::TestParamInfo<ConvergenceCase>& info) {
                             const ConvergenceCase& c = info.param;
                             char name[96];
                             std::snprintf(name, sizeof(name), "w%d_n%d_yaw%03d_guess%03d", c.width,
                                           c.cameras, static_cast<int>(c.yawStep * 100 + 0.5),
                                           static_cast<int>(c.guessFactor * 100 + 0.5));
                             return std::string(name);
                         });

}  // namespace
