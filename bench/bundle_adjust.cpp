// Bundle adjustment of a ten-camera 1920x1080 sweep with ~100 matches per pair,
// from the start the stitching initialisation gives it; and the whole camera
// estimation of sweeps of the device's geometry (2000x1500 key frames, 160
// noisy matches a pair) from the pair data the registration leaves.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "camera/bundle_adjuster.h"
#include "camera/focal_estimate.h"
#include "camera/keyframe_bundle.h"
#include "common/stitching_state.h"
#include "platform/memory.h"
#include "registration/image_register.h"
#include "support/device_sweep.h"
#include "support/synthetic_cameras.h"

static void BM_BundleAdjustTenCameras(benchmark::State& state) {
    const int n = 10;
    const SyntheticPano pano = makeSyntheticPano(1920, 1080, 1500.0, n, 0.3, 100, 42);
    bexo::PairMatchInput in;
    in.pairMatchCount = pano.matchCount.data();
    in.pairMatches = pano.matches.data();
    in.srcImageWidth = pano.width;
    in.srcImageHeight = pano.height;
    std::vector<PanoCameraParams> start(n);
    for (auto& c : start) c.focal = 1800.0f;
    for (int k = 0; k + 1 < n; ++k) kamoRotationFromHomography(start[k], pano.homography[k].data(), start[k + 1]);
    for (auto& c : start) {
        c.ppx = pano.width * 0.5f;
        c.ppy = pano.height * 0.5f;
    }
    int ok = 1;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<PanoCameraParams> cams = start;
        state.ResumeTiming();
        PanoBundleAdjuster ba(&in);
        ok &= ba.run(cams.data(), n);
        benchmark::DoNotOptimize(cams.data());
    }
    if (!ok) state.SkipWithError("bundle adjustment failed");
    state.counters["matches"] = static_cast<double>(pano.matchCount[0]);
}
BENCHMARK(BM_BundleAdjustTenCameras)->Unit(benchmark::kMillisecond);

// Argument: the number of key frames; 30 sit 16.5 % of their width apart
// (about one turn), 100 sit 7.5 % apart.
static void BM_CameraEstimationDeviceSweep(benchmark::State& state) {
    DeviceSweepPlan plan;
    plan.width = 2000;
    plan.height = 1500;
    plan.cameras = static_cast<int>(state.range(0));
    plan.spacing = plan.cameras > 50 ? 0.075 : 0.165;
    plan.seed = 7;
    const SyntheticPano p = makeDeviceSweep(plan);
    PanoStitchingState* st = bexo::heapNew<PanoStitchingState>();
    kamoImageRegister* reg = bexo::heapNew<kamoImageRegister>(st, p.height, p.width, 1, 1, 0.0f, 0.0f);
    std::vector<float> boxes(4 * 101);
    int ok = 1;
    for (auto _ : state) {
        state.PauseTiming();
        for (int j = 0; j + 1 < p.cameras; ++j) {
            st->pairMatchCount[j] = p.matchCount[j];
            std::memcpy(st->pairMatches[j], &p.matches[static_cast<size_t>(j) * 640], sizeof st->pairMatches[0]);
            std::memcpy(st->pairHomography[j], p.homography[j].data(), sizeof(float) * 9);
        }
        int count = p.cameras;
        state.ResumeTiming();
        ok &= kamoKeyframeBundleAdjustment(reg, boxes.data(), &count) == 0;
    }
    bexo::cameraVectorRelease(&st->cameras);
    bexo::heapDelete(reg);
    bexo::heapDelete(st);
    if (!ok) state.SkipWithError("camera estimation failed");
}
BENCHMARK(BM_CameraEstimationDeviceSweep)->Arg(30)->Arg(100)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
