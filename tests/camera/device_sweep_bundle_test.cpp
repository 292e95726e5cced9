// The camera estimation on sweeps of the phone's geometry, from the pair data
// the registration leaves to the adjusted cameras, against the true cameras.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "camera/camera_params.h"
#include "camera/keyframe_bundle.h"
#include "engine/stitching_state.h"
#include "platform/memory.h"
#include "registration/image_register.h"
#include "support/device_sweep.h"
#include "support/log_capture.h"
#include "support/ray_bundle_reference.h"

namespace {

struct Estimate {
    int result = -1;
    int iterations = 0;  // the last logged iteration
    std::vector<float> focal;
    std::vector<Mat3d> R;
};

// Runs the camera estimation on the pair data of the sweep as the
// registration thread leaves it.
Estimate estimate(const SyntheticPano& p, int kind) {
    PanoStitchingState* state = bexoNew<PanoStitchingState>();
    kamoImageRegister* reg = bexoNew<kamoImageRegister>(state, p.height, p.width, 1, kind, 0.0f, 0.0f);
    for (int j = 0; j + 1 < p.cameras; ++j) {
        state->pairMatchCount[j] = p.matchCount[j];
        std::memcpy(state->pairMatches[j], &p.matches[static_cast<size_t>(j) * 640],
                    sizeof state->pairMatches[0]);
        std::memcpy(state->pairHomography[j], p.homography[j].data(), sizeof(float) * 9);
        state->registrationStatus[j] = 1;
    }
    Estimate e;
    std::vector<float> boxes(4 * 101);
    int count = p.cameras;
    {
        LogCapture log;
        e.result = kamoKeyframeBundleAdjustment(reg, boxes.data(), &count);
        for (const LogLine& l : log.lines()) {
            int it = 0;
            if (std::sscanf(l.text.c_str(), "iter %d,", &it) == 1) e.iterations = it;
        }
    }
    if (state->cameras.size == p.cameras) {
        for (int i = 0; i < p.cameras; ++i) {
            const PanoCameraParams& c = state->cameras.data[i];
            e.focal.push_back(c.focal);
            Mat3d m{};
            for (int k = 0; k < 9; ++k) m[k] = c.R.data[k];
            e.R.push_back(m);
        }
    }
    panoCameraVectorRelease(&state->cameras);
    bexoDelete(reg);
    bexoDelete(state);
    return e;
}

// Worst error of the relative rotations of neighbours, in radians.
double worstRelativeRotation(const std::vector<Mat3d>& R, const Estimate& e) {
    double worst = 0;
    for (size_t i = 0; i + 1 < R.size(); ++i) {
        const Mat3d truth = mul3(transpose3(R[i]), R[i + 1]);
        const Mat3d got = mul3(transpose3(e.R[i]), e.R[i + 1]);
        worst = std::max(worst, rotationAngleBetween(truth, got));
    }
    return worst;
}

struct Size {
    int w, h;
};

// Every key-frame size of the device, 2 to 13 key frames, spacings from 15 to
// 55 % of the side along the panning axis, both panning axes and projections.
TEST(DeviceSweepBundle, NeverCollapsesAndFindsTheTrueCameras) {
    const Size sizes[] = {{1920, 1080}, {1080, 1920}, {2000, 1500}, {1500, 2000},
                          {1280, 720},  {720, 1280},  {1632, 1224}};
    const double spacings[] = {0.15, 0.25, 0.35, 0.45, 0.55};
    const int counts[] = {2, 3, 5, 8, 13};
    int solves = 0, quick = 0, failures = 0;
    int worstIterations = 0;
    uint32_t seed = 1;
    for (const Size& s : sizes)
        for (double spacing : spacings)
            for (int n : counts) {
                DeviceSweepPlan plan;
                plan.width = s.w;
                plan.height = s.h;
                plan.cameras = n;
                plan.spacing = spacing;
                plan.vertical = (seed % 2) == 0;
                const int kind = static_cast<int>((seed / 2) % 2);
                plan.seed = seed++;
                const SyntheticPano p = makeDeviceSweep(plan);
                const Estimate e = estimate(p, kind);
                const std::string what = std::to_string(s.w) + "x" + std::to_string(s.h) + " n " +
                                         std::to_string(n) + " spacing " + std::to_string(spacing) +
                                         (plan.vertical ? " vertical" : " horizontal");
                ++solves;
                if (e.result != 0 || e.focal.size() != static_cast<size_t>(n)) {
                    ++failures;
                    ADD_FAILURE() << what << ": no cameras";
                    continue;
                }
                EXPECT_NEAR(e.focal[0], p.focal, 0.01 * p.focal) << what;
                EXPECT_LT(worstRelativeRotation(p.R, e), 3e-3) << what;
                // And the optimum itself, up to single-precision rounding
                // (a tenth of a pixel).
                const RayBundleSolution ref = solveRayBundleReference(p);
                EXPECT_NEAR(e.focal[0], ref.focal, 5e-4 * ref.focal) << what;
                EXPECT_LT(worstRelativeRotation(ref.R, e), 1.5e-4) << what;
                if (e.iterations <= 25) ++quick;
                worstIterations = std::max(worstIterations, e.iterations);
            }
    std::printf("%d solves, %d failed, %d within 25 iterations, worst %d\n", solves, failures, quick,
                worstIterations);
    EXPECT_EQ(0, failures);
    // Convergence well inside the limit of 100 in most solves.
    EXPECT_GE(quick, solves * 9 / 10);
}

// A long sweep: 100 key frames of 2000x1500, 7.5 % apart. The cameras must be
// right, and the same bits whatever other threads of the process do meanwhile.
TEST(DeviceSweepBundle, LongSweepIsRightAndTheSameBesideBusyThreads) {
    DeviceSweepPlan plan;
    plan.width = 2000;
    plan.height = 1500;
    plan.cameras = 100;
    plan.spacing = 0.075;
    plan.seed = 77;
    const SyntheticPano p = makeDeviceSweep(plan);
    const Estimate quiet = estimate(p, 1);
    ASSERT_EQ(0, quiet.result);
    ASSERT_EQ(100u, quiet.focal.size());
    EXPECT_NEAR(quiet.focal[0], p.focal, 0.01 * p.focal);
    EXPECT_LT(worstRelativeRotation(p.R, quiet), 3e-3);

    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < 3; ++t)
        busy.emplace_back([&stop] {
            volatile double x = 1.0;
            while (!stop.load(std::memory_order_relaxed)) x = x * 1.0000001 + 1e-9;
        });
    const Estimate loaded = estimate(p, 1);
    stop = true;
    for (std::thread& t : busy) t.join();
    ASSERT_EQ(0, loaded.result);
    EXPECT_EQ(quiet.iterations, loaded.iterations);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(quiet.focal[i], loaded.focal[i]) << i;
        for (int e = 0; e < 9; ++e) EXPECT_EQ(quiet.R[i][e], loaded.R[i][e]) << i;
    }
}

}  // namespace
