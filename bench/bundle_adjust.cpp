// Bundle adjustment of a ten-camera 1920x1080 sweep with ~100 matches per pair,
// from the start the stitching initialisation gives it.
#include <benchmark/benchmark.h>

#include <vector>

#include "camera/bundle_adjuster.h"
#include "camera/focal_estimate.h"
#include "support/synthetic_cameras.h"

static void BM_BundleAdjustTenCameras(benchmark::State& state) {
    const int n = 10;
    const SyntheticPano pano = makeSyntheticPano(1920, 1080, 1500.0, n, 0.3, 100, 42);
    PanoPairMatchInput in;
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

BENCHMARK_MAIN();
