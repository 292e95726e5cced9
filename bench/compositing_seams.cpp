// Seam search and seam-guided blending of one strip overlap of 1920 x 1080
// warped images (a third of the width is the step to the next key frame).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "compositing/seam_blending.h"
#include "compositing/seam_search.h"

namespace {

// Times the search for a seam between two overlapping images, and the blending along a seam, on
// textured 4:2:0 images made from fixed seeds, so repeated runs work on the same pixels. The
// blending benchmarks don't use the search's result: they take a generated seam with generated
// colour differences per row. Three variants share that input: four bands with the pyramid build
// timed, one band with the pyramid built beforehand, and a separate class that takes the seam in
// one call.
const int kW = 1920, kH = 1080, kOff = 640, kOverlap = kW - kOff, kPos = 5000;

std::vector<uint8_t> texturedImage(unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> img(size_t(kW) * kH * 3 / 2);
    // The sum stays between 60 and 196 (128 plus or minus 60 from the waves, -8 to +8 from the
    // noise), so the cast never wraps.
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            img[size_t(y) * kW + x] = uint8_t(128 + 60 * std::sin(0.02 * x) * std::cos(0.015 * y) +
                                              int(rng() % 17) - 8);
    for (size_t i = size_t(kW) * kH; i < img.size(); ++i) img[i] = uint8_t(120 + rng() % 16);
    return img;
}

void BM_SeamSearch(benchmark::State& state) {
    const std::vector<uint8_t> prev = texturedImage(1), cur = texturedImage(2);
    std::vector<int32_t> seam(kH);
    for (auto _ : state) {
        kamoSeamFinding(prev.data(), cur.data(), kOverlap, kH, seam.data(), 0, kOff, kW);
        benchmark::DoNotOptimize(seam.data());
    }
    // Counts the overlap's pixels, 1280 x 1080 = 1,382,400 per iteration, not those of the whole
    // images.
    state.SetItemsProcessed(state.iterations() * int64_t(kOverlap) * kH);
}
BENCHMARK(BM_SeamSearch)->Unit(benchmark::kMillisecond);

struct BlendInput {
    std::vector<int32_t> seam;
    std::vector<int16_t> dY, dV, dU;
    std::vector<uint8_t> image;
    BlendInput() : seam(kH), dY(kH), dV(kH), dU(kH), image(texturedImage(3)) {
        std::mt19937 rng(4);
        int s = kOverlap / 2;
        for (int r = 0; r < kH; ++r) {
            // The seam moves by at most one column per row, so it stays connected. It starts
            // around column 640 of the overlap, stored as about 5640 once kPos is added.
            s += int(rng() % 3) - 1;
            seam[r] = kPos + s;
            dY[r] = int16_t(int(rng() % 41) - 20);
            dV[r] = int16_t(int(rng() % 21) - 10);
            dU[r] = int16_t(int(rng() % 21) - 10);
        }
    }
};

// The four band tasks one after another, reading one pyramid built first:
// what the pool's threads do together.
void BM_BlendFourBands(benchmark::State& state) {
    BlendInput in;
    // Bands of 270 rows: each end is the next band's start, so rows 0 to 1079 are covered exactly
    // once.
    const int starts[4] = {0, kH / 4, kH / 2, 3 * kH / 4};
    const int ends[4] = {kH / 4, kH / 2, 3 * kH / 4, kH};
    for (auto _ : state) {
        // Blending works in place, so each iteration needs a fresh copy; the copying is part of
        // the measured time.
        std::vector<uint8_t> image = in.image;
        KAMOImageBlendingV pyramid(kH);
        pyramid.buildSeamPyramid(in.seam.data(), in.dY.data(), in.dV.data(), in.dU.data(), kPos);
        for (int k = 0; k < 4; ++k) {
            PanoBlendBandTask t = {in.seam.data(), in.dY.data(), in.dV.data(), in.dU.data(),
                                   kPos, image.data(), kW, kH, starts[k], ends[k], k, &pyramid};
            kamoImageBlendingBandTask(&t);
        }
        benchmark::DoNotOptimize(image.data());
    }
}
BENCHMARK(BM_BlendFourBands)->Unit(benchmark::kMillisecond);

// One band: the time of one pool task, the pyramid built beforehand.
void BM_BlendOneBand(benchmark::State& state) {
    BlendInput in;
    KAMOImageBlendingV pyramid(kH);
    pyramid.buildSeamPyramid(in.seam.data(), in.dY.data(), in.dV.data(), in.dU.data(), kPos);
    for (auto _ : state) {
        std::vector<uint8_t> image = in.image;
        PanoBlendBandTask t = {in.seam.data(), in.dY.data(), in.dV.data(), in.dU.data(),
                               kPos, image.data(), kW, kH, 0, kH / 4, 0, &pyramid};
        kamoImageBlendingBandTask(&t);
        benchmark::DoNotOptimize(image.data());
    }
}
BENCHMARK(BM_BlendOneBand)->Unit(benchmark::kMillisecond);

void BM_BlendPortableAllRows(benchmark::State& state) {
    BlendInput in;
    for (auto _ : state) {
        std::vector<uint8_t> image = in.image;
        // Constructed inside the loop, so its set-up is timed too.
        KAMOImageBlendingCR b(kH);
        b.blend(in.seam.data(), in.dY.data(), in.dV.data(), in.dU.data(), kPos, image.data(), kW);
        benchmark::DoNotOptimize(image.data());
    }
}
BENCHMARK(BM_BlendPortableAllRows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
