// Overlap colour statistics of one key-frame pair, measured on the
// registration thread after each registration: 2000 x 1500 key frames half
// a side apart, the pair's registered homography a slight rotation.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "compositing/color_matching.h"

namespace {

const int kW = 2000, kH = 1500;

std::vector<uint8_t> noiseImage(unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> img(size_t(kW) * kH * 3 / 2);
    for (auto& v : img) v = uint8_t(16 + rng() % 224);
    return img;
}

void BM_OverlapLogMeanColor(benchmark::State& state) {
    const std::vector<uint8_t> a = noiseImage(1), b = noiseImage(2);
    std::unique_ptr<PanoOverlapColorStats> stats(new PanoOverlapColorStats);
    int32_t gamma[256];
    kamoBuildGammaTable(gamma);
    // Half a side of yaw at the device's focal length, seen as a homography.
    const std::array<float, 9> G = {0.62f, 0.0f, -420.0f, 0.004f, 1.0f, -3.0f, 0.00024f, 0.0f, 1.0f};
    for (auto _ : state) {
        kamoOverlapLogMeanColor(1, a.data(), b.data(), kW, kH, G.data(),
                                &stats->overlapLogMeanFwd[0][0][0],
                                &stats->overlapLogMeanBwd[0][0][0], gamma);
        benchmark::DoNotOptimize(stats->overlapLogMeanFwd[0][1][0]);
    }
}
BENCHMARK(BM_OverlapLogMeanColor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
