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
#include "camera/stitching_init.h"
#include "common/stitching_state.h"
#include "platform/memory.h"
#include "registration/image_register.h"
#include "support/device_sweep.h"
#include "support/log_capture.h"
#include "support/ray_bundle_reference.h"

namespace {

struct Estimate {
    int result = -1;
    int iterations = 0;  // the last logged iteration
    bool refused = false;  // adjusted, but the cameras were not trusted
    std::vector<float> focal;
    std::vector<Mat3d> R;
};

// Runs the camera estimation on the pair data of the sweep as the
// registration thread leaves it.
Estimate estimate(const SyntheticPano& p, int kind) {
    PanoStitchingState* state = bexo::heapNew<PanoStitchingState>();
    kamoImageRegister* reg = bexo::heapNew<kamoImageRegister>(state, p.height, p.width, 1, kind, 0.0f, 0.0f);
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
            if (l.text == "bundle adjustment result not trusted, no panorama made\n") e.refused = true;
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
    bexo::cameraVectorRelease(&state->cameras);
    bexo::heapDelete(reg);
    bexo::heapDelete(state);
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

void setHomography(SyntheticPano* p, int k, const Mat3d& G) {
    for (int e = 0; e < 9; ++e) p->homography[k][e] = static_cast<float>(G[e] / G[8]);
}

// Pair k's second points 6 % zoomed about the centre (or sheared by 0.06);
// its homography follows them, so the pair is self-consistent but fits no
// rotation.
void distortPair(SyntheticPano* p, int k, bool shear) {
    const double cx = 0.5 * p->width, cy = 0.5 * p->height;
    int32_t* second = &p->matches[static_cast<size_t>(k) * 640 + 320];
    for (uint32_t j = 0; j < p->matchCount[k]; ++j) {
        const double x = second[2 * j] - cx, y = second[2 * j + 1] - cy;
        const double nx = shear ? x + 0.06 * y : 1.06 * x, ny = shear ? y : 1.06 * y;
        second[2 * j] = static_cast<int32_t>(std::lround(nx + cx));
        second[2 * j + 1] = static_cast<int32_t>(std::lround(ny + cy));
    }
    const double z = shear ? 1.0 : 1.06, sh = shear ? 0.06 : 0.0;
    const Mat3d A = {z, sh, 0, 0, z, 0, 0, 0, 1};
    Mat3d H;
    for (int e = 0; e < 9; ++e) H[e] = p->homography[k][e];
    // Top-left pixels: T A T^-1 H, with T the shift to the centre.
    const Mat3d T = {1, 0, cx, 0, 1, cy, 0, 0, 1}, Ti = {1, 0, -cx, 0, 1, -cy, 0, 0, 1};
    setHomography(p, k, mul3(mul3(mul3(T, A), Ti), H));
}

// Homographies of the same turns seen at 1.6 times the focal, about the
// top-left origin: K M K^-1; the matches stay true.
void otherFocalHomographies(SyntheticPano* p) {
    const double cx = 0.5 * p->width, cy = 0.5 * p->height;
    const double f = 1.6 * p->focal;
    const Mat3d K = {f, 0, cx, 0, f, cy, 0, 0, 1}, Ki = {1 / f, 0, -cx / f, 0, 1 / f, -cy / f, 0, 0, 1};
    for (int k = 0; k + 1 < p->cameras; ++k)
        setHomography(p, k, mul3(mul3(K, mul3(transpose3(p->R[k + 1]), p->R[k])), Ki));
}

// Pair data no set of cameras can explain: one pair's matches (and the
// homography fitted to them) carry a zoom or a shear, which no rotation
// makes, or the pairs' homographies say another focal than their matches.
// The adjusted cameras would bend the panorama: no cameras are handed on.
// The same sweeps untouched are kept.
TEST(DeviceSweepBundle, CamerasThatFitNoRotationAreRefused) {
    enum Fault { None, Zoom, Shear, OtherFocal };
    struct Case {
        const char* name;
        Fault fault;
        int w, h, cameras;
        double spacing;
    };
    const Case cases[] = {
        {"good 1920x1080", None, 1920, 1080, 5, 0.5},       {"good 1500x2000", None, 1500, 2000, 7, 0.375},
        {"zoom 1920x1080", Zoom, 1920, 1080, 5, 0.5},       {"zoom 720x1280", Zoom, 720, 1280, 7, 0.5},
        {"shear 2000x1500", Shear, 2000, 1500, 4, 0.5},     {"shear 1632x1224", Shear, 1632, 1224, 6, 0.35},
        {"other focal 1280x720", OtherFocal, 1280, 720, 6, 0.5},
        {"other focal 1500x2000", OtherFocal, 1500, 2000, 5, 0.375},
    };
    uint32_t seed = 11;
    for (const Case& c : cases) {
        DeviceSweepPlan plan;
        plan.width = c.w;
        plan.height = c.h;
        plan.cameras = c.cameras;
        plan.spacing = c.spacing;
        plan.seed = seed++;
        SyntheticPano p = makeDeviceSweep(plan);
        if (c.fault == Zoom || c.fault == Shear) distortPair(&p, (c.cameras - 1) / 2, c.fault == Shear);
        else if (c.fault == OtherFocal) otherFocalHomographies(&p);
        const Estimate e = estimate(p, 1);
        if (c.fault == None) {
            EXPECT_EQ(0, e.result) << c.name;
            EXPECT_FALSE(e.refused) << c.name;
            ASSERT_EQ(static_cast<size_t>(c.cameras), e.focal.size()) << c.name;
            EXPECT_NEAR(e.focal[0], p.focal, 0.01 * p.focal) << c.name;
        } else {
            EXPECT_NE(0, e.result) << c.name;
            EXPECT_TRUE(e.refused) << c.name;
        }
    }
}

// The same faults through the whole camera estimation as result making runs
// it, both panning senses: the pair that fits no rotation is cut and the
// longest run left is solved again and kept, with the true cameras and the
// run's own key frames; where no pair can be trusted one key frame is left,
// never no panorama.
TEST(DeviceSweepBundle, PairThatFitsNoRotationIsCutAndTheLongestRunKept) {
    // OneMatch: a pair the solve cannot take at all.
    enum Fault { Zoom, Shear, OneMatch, OtherFocal };
    struct Case {
        const char* name;
        int w, h, cameras;
        int badPair;  // in panorama order; -1: every pair
        Fault fault;
        int keptFirst, keptCount;  // in panorama order (-1: any one key frame)
    };
    const Case cases[] = {
        {"zoom middle of 5", 1920, 1080, 5, 2, Zoom, 0, 3},
        {"zoom second of 5", 1920, 1080, 5, 1, Zoom, 2, 3},
        {"shear first of 4", 2000, 1500, 4, 0, Shear, 1, 3},
        {"zoom last of 6", 1500, 2000, 6, 4, Zoom, 0, 5},
        {"zoom the only pair", 1280, 720, 2, 0, Zoom, 0, 1},
        {"one match in the middle of 5", 1920, 1080, 5, 2, OneMatch, 0, 3},
        {"one match in the only pair", 848, 480, 2, 0, OneMatch, 0, 1},
        // Each pair alone is refused too: some one key frame is left.
        {"other focal everywhere", 1920, 1080, 4, -1, OtherFocal, -1, 1},
    };
    uint32_t seed = 40;
    for (const Case& c : cases) {
        for (int reverse = 0; reverse < 2; ++reverse) {
            SCOPED_TRACE(testing::Message() << c.name << (reverse ? " reverse" : " forward"));
            DeviceSweepPlan plan;
            plan.width = c.w;
            plan.height = c.h;
            plan.cameras = c.cameras;
            plan.seed = seed++;
            SyntheticPano p = makeDeviceSweep(plan);
            if (c.fault == Zoom || c.fault == Shear) distortPair(&p, c.badPair, c.fault == Shear);
            else if (c.fault == OneMatch) p.matchCount[c.badPair] = 1;
            else otherFocalHomographies(&p);

            PanoStitchingState* state = bexo::heapNew<PanoStitchingState>();
            kamoImageRegister* reg =
                bexo::heapNew<kamoImageRegister>(state, p.height, p.width, 1, 1, 0.0f, 0.0f);
            const int n = c.cameras;
            reg->mDirection = reverse;
            std::vector<uint8_t> tag(n);
            for (int i = 0; i < n; ++i) {
                tag[i] = static_cast<uint8_t>(i);
                // Slot i holds panorama key frame i: in reverse panning the
                // store was turned round before the cameras are estimated.
                state->keyFrameJpeg[i] = &tag[i];
                state->keyFrameJpegSize[i] = 1;
                state->registrationStatus[i] = 1;
            }
            for (int j = 0; j + 1 < n; ++j) {
                const int at = reverse ? 101 - n + j : j;
                state->pairMatchCount[at] = p.matchCount[j];
                std::memcpy(state->pairMatches[at], &p.matches[static_cast<size_t>(j) * 640],
                            sizeof state->pairMatches[0]);
                std::memcpy(state->pairHomography[at], p.homography[j].data(), sizeof(float) * 9);
            }
            int count = n;
            LogCapture log;
            const int r = kamoPanoramaStitchingInit(state, reg, &count, &state->panoLeft,
                                                    &state->panoH, &state->warpW, &state->warpH);
            EXPECT_EQ(r, 0) << log.dump();
            EXPECT_EQ(count, c.keptCount) << log.dump();
            if (reverse) bexo::keepReversedRun(state, n, count);
            // Of two key frames that do not join, the first one fed is kept:
            // in reverse panning the last in panorama order.
            const int first = c.keptFirst >= 0 && c.keptCount == 1 && reverse ? n - 1 : c.keptFirst;
            for (int i = 0; i < count && r == 0 && first >= 0; ++i)
                EXPECT_EQ(state->keyFrameJpeg[i], &tag[first + i]) << i;
            ASSERT_NE(state->keyFrameJpeg[0], nullptr);
            if (r == 0 && count >= 2 && count == c.keptCount) {
                ASSERT_EQ(state->cameras.size, count);
                Estimate e;
                std::vector<Mat3d> truth;
                for (int i = 0; i < count; ++i) {
                    Mat3d m{};
                    for (int k = 0; k < 9; ++k) m[k] = state->cameras.data[i].R.data[k];
                    e.R.push_back(m);
                    truth.push_back(p.R[c.keptFirst + i]);
                    EXPECT_NEAR(state->cameras.data[i].focal, p.focal, 0.01 * p.focal) << i;
                }
                EXPECT_LT(worstRelativeRotation(truth, e), 3e-3);
            }
            for (int i = 0; i < n; ++i) state->keyFrameJpeg[i] = nullptr;
            bexo::cameraVectorRelease(&state->cameras);
            bexo::heapDelete(reg);
            bexo::heapDelete(state);
        }
    }
}

}  // namespace
