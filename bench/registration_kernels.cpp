// The registration's image kernels on a 1920 x 1080 luma plane: pyramid
// build, FAST-10 over level 0, grid corners over level 0 and the coarse
// shift search at the top level, and the check of a pair's overlap.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "registration/coarse_shift.h"
#include "registration/fast10.h"
#include "registration/grid_corners.h"
#include "registration/level_image.h"
#include "registration/luma_pyramid.h"
#include "registration/overlap_check.h"
#include "registration/test_pyramid.h"

namespace {

constexpr int kW = 1920, kH = 1080;

// A key frame's worth of texture: smooth noise over flat blocks.
std::vector<uint8_t> makeLuma(uint32_t seed) {
    LevelImage smooth(kW, kH), blocks(kW, kH);
    fillSmooth(smooth, seed, 3);
    fillBlocks(blocks, seed + 1, 23, 0);
    std::vector<uint8_t> luma(static_cast<size_t>(kW) * kH);
    for (int r = 0; r < kH; ++r)
        for (int c = 0; c < kW; ++c) {
            int v = 3 * (smooth.at(r, c) - 128) + blocks.at(r, c);
            luma[static_cast<size_t>(r) * kW + c] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
    return luma;
}

// The 5 levels of a 1920 x 1080 key frame.
struct Pyramid : TestPyramid {
    Pyramid() : TestPyramid(kW, kH, 41, 0) {}
    int32_t build(const uint8_t* luma) { return TestPyramid::build(luma, kW, numLevels); }
};

void BM_BuildPyramids(benchmark::State& state) {
    const auto luma = makeLuma(1);
    Pyramid p;
    for (auto _ : state) benchmark::DoNotOptimize(p.build(luma.data()));
    state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_BuildPyramids)->Unit(benchmark::kMillisecond);

template <bool kTarsa>
void BM_Fast10Detect(benchmark::State& state) {
    const auto luma = makeLuma(2);
    Pyramid p;
    p.build(luma.data());
    std::vector<uint32_t> pairs(2 * static_cast<size_t>(kW) * kH);
    uint32_t count = 0;
    for (auto _ : state) {
        (kTarsa ? bexo::cornerFast10u8Tarsa : bexo::cornerFast10u8)(p.levels[0], kW, kH, p.stride[0], 3, 3,
                                                                    pairs.data(), kW * kH, &count);
        benchmark::DoNotOptimize(count);
    }
    state.counters["corners"] = count;
    state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK_TEMPLATE(BM_Fast10Detect, false)->Name("BM_Fast10Detect/portable")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Fast10Detect, true)->Name("BM_Fast10Detect/tarsa")->Unit(benchmark::kMillisecond);

template <bool kTarsa>
void BM_GridCorners(benchmark::State& state) {
    const auto luma = makeLuma(3);
    Pyramid p;
    p.build(luma.data());
    const bexo::Fast10Ops ops = kTarsa ? bexo::fast10TarsaOps() : bexo::fast10PortableOps();
    float rows[432], cols[432], scores[432];
    int32_t count = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(bexo::featExtractCorners(ops, p.levels[0], p.stride[0], p.bufHeight[0], kW, kH, 0,
                                                          kH - 1, 0, kW - 1, rows, cols, scores, &count));
    state.counters["features"] = count;
}
BENCHMARK_TEMPLATE(BM_GridCorners, false)->Name("BM_GridCorners/portable")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_GridCorners, true)->Name("BM_GridCorners/tarsa")->Unit(benchmark::kMillisecond);

void BM_CoarseShift(benchmark::State& state) {
    // Two key frames 40 columns apart; the search runs at level 4 (120 x 67).
    const auto a = makeLuma(4);
    std::vector<uint8_t> b(a.size());
    for (int r = 0; r < kH; ++r)
        for (int c = 0; c < kW; ++c) b[static_cast<size_t>(r) * kW + c] = a[static_cast<size_t>(r) * kW + (c >= 40 ? c - 40 : c)];
    Pyramid pa, pb;
    pa.build(a.data());
    pb.build(b.data());
    const int l = 4;
    const float s = 1.708137f * kW;
    float toNorm[9] = {2.0f / s * 16, 0, 0, 0, 2.0f / s * 16, 0, -kH / s, -kW / s, 1};
    float toLevel[9] = {1 / toNorm[0], 0, 0, 0, 1 / toNorm[4], 0, -toNorm[6] / toNorm[0], -toNorm[7] / toNorm[4], 1};
    float H[9];
    for (auto _ : state) {
        const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        std::memcpy(H, identity, sizeof H);
        bexo::coarseShiftSearch(H, 30, toNorm, toLevel, pa.levels[l], pa.stride[l], 1, pa.width[l], pa.height[l],
                                pb.levels[l], pb.width[l], pb.height[l]);
        benchmark::DoNotOptimize(H);
    }
    state.counters["dx"] = H[7] / toNorm[4];
}
BENCHMARK(BM_CoarseShift)->Unit(benchmark::kMillisecond);

// The acceptance check of a pair at level l, the second frame `shift` level
// pixels to the right: at level 2 (480 x 270) as every pair is checked, and
// at level 3 (240 x 135) through the blur, as a pair whose checked level
// refused it is checked again.
void BM_OverlapAgreement(benchmark::State& state, int l, float shift, bool smoothed) {
    const auto a = makeLuma(5);
    Pyramid pa;
    pa.build(a.data());
    const float M[9] = {1, 0, 0, 0, 1, 0, 0, -shift, 1};
    bexo::OverlapAgreement m{};
    for (auto _ : state) {
        bexo::measureOverlapAgreement(pa.levels[l], pa.levels[l], pa.stride[l], pa.width[l],
                                      pa.height[l], M, &m, smoothed);
        benchmark::DoNotOptimize(m);
    }
    state.counters["tiles"] = m.tiles;
}
BENCHMARK_CAPTURE(BM_OverlapAgreement, level2, 2, 40.0f, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OverlapAgreement, level3Smoothed, 3, 20.0f, true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
