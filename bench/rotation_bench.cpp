// Quarter turn of a full-HD luma plane: the tiled kernel against a plain
// per-pixel loop.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "common/rotation.h"

namespace {

// Times a quarter turn of one pseudo-random luma plane by a plain loop and by kamoRotateU8, and
// the turn of a whole NV21 frame. Throughput is reported in source bytes per second, so the
// variants can be compared although the NV21 frame is half as large again.
constexpr uint32_t kW = 1920, kH = 1080;

std::vector<uint8_t> plane() {
    std::mt19937 rng(1);
    std::vector<uint8_t> v(size_t(kW) * kH);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

void naiveTurn90(const uint8_t* src, uint32_t w, uint32_t h, uint8_t* dst) {
    // Source pixel (x, y) lands in row x, column h - 1 - y: a clockwise turn into a plane h pixels
    // wide. With h = 1080 the top-left pixel goes to index 1079 and the bottom-left one to index
    // 0.
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) dst[size_t(x) * h + (h - 1 - y)] = src[size_t(y) * w + x];
}

void BM_NaivePerPixel90(benchmark::State& state) {
    const std::vector<uint8_t> src = plane();
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        naiveTurn90(src.data(), kW, kH, dst.data());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * src.size());
}

void BM_Tiled(benchmark::State& state) {
    const int angle = int(state.range(0));
    const std::vector<uint8_t> src = plane();
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        // The destination stride is kH because the turned rows are 1080 pixels long.
        kamoRotateU8(src.data(), kW, kH, kW, dst.data(), kH, angle);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * src.size());
}

void BM_TiledNV21(benchmark::State& state) {
    std::vector<uint8_t> src(size_t(kW) * kH * 3 / 2, 7), dst(src.size());
    for (auto _ : state) {
        kamoRotateNV21(src.data(), kW, kH, kW, 0, dst.data(), kH, 90);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * src.size());
}

}  // namespace

BENCHMARK(BM_NaivePerPixel90)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Tiled)->Arg(90)->Arg(270)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TiledNV21)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
