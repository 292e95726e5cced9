// What a JPEG key frame costs the feed before it is stored: reading its
// header only, and decoding its whole image data to find damage, for the
// device's key-frame sizes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "common/jpeg_codec.h"
#include "platform/memory.h"
#include "support/nv21.h"

namespace {

std::vector<uint8_t> keyFrameJpeg(int w, int h) {
    const Nv21Image img = makeNaturalNv21(w, h, 3);
    std::vector<uint8_t> scratch(size_t(w) * h);
    uint64_t size = 0;
    uint8_t* jpeg = encodeNV21ToJpeg(w, h, w, w, img.y(), scratch.data(), 0, 90, &size);
    std::vector<uint8_t> v(jpeg, jpeg + size);
    bexo::heapFree(jpeg);
    return v;
}

void BM_KeyFrameHeaderOnly(benchmark::State& state) {
    const std::vector<uint8_t> j = keyFrameJpeg(int(state.range(0)), int(state.range(1)));
    for (auto _ : state) {
        int32_t w, h, c;
        benchmark::DoNotOptimize(readJpegHeader(j.data(), uint32_t(j.size()), &w, &h, &c));
    }
}

void BM_KeyFrameWholeCheck(benchmark::State& state) {
    const std::vector<uint8_t> j = keyFrameJpeg(int(state.range(0)), int(state.range(1)));
    for (auto _ : state) {
        int32_t w, h, c;
        benchmark::DoNotOptimize(readJpegHeader(j.data(), uint32_t(j.size()), &w, &h, &c));
        benchmark::DoNotOptimize(bexo::checkJpegImageData(j.data(), uint32_t(j.size())));
    }
}

}  // namespace

BENCHMARK(BM_KeyFrameHeaderOnly)->Args({1500, 2000})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyFrameWholeCheck)->Args({1500, 2000})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
