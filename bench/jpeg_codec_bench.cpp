// Raw-data NV21 encode and decode of a full-HD key frame, and the strip
// encoder fed the same frame row by row.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "common/jpeg_codec.h"
#include "common/jpeg_strip_encoder.h"
#include "platform/memory.h"
#include "support/nv21.h"

namespace {

// Times three codec paths on one generated frame that they all share: whole-frame encode, decode
// of a JPEG encoded once before the loop, and row-by-row encode between a begin and a finish call.
// The buffers the encoders return are freed inside their loops, so that cost is included.
constexpr int kW = 1920, kH = 1080;

const Nv21Image& frame() {
    static const Nv21Image img = makeNaturalNv21(kW, kH, 3);
    return img;
}

void BM_EncodeNV21(benchmark::State& state) {
    const Nv21Image& img = frame();
    std::vector<uint8_t> scratch(size_t(kW) * kH);
    for (auto _ : state) {
        uint64_t size = 0;
        uint8_t* jpeg = encodeNV21ToJpeg(kW, kH, kW, kW, img.y(), scratch.data(), 0, 90, &size);
        benchmark::DoNotOptimize(jpeg);
        bexo::heapFree(jpeg);
    }
}

void BM_DecodeToNV21(benchmark::State& state) {
    const Nv21Image& img = frame();
    std::vector<uint8_t> scratch(size_t(kW) * kH);
    uint64_t size = 0;
    uint8_t* jpeg = encodeNV21ToJpeg(kW, kH, kW, kW, img.y(), scratch.data(), 0, 90, &size);
    std::vector<uint8_t> out(size_t(bexo::jpegNv21Bytes(kW, kH)));
    for (auto _ : state) {
        int32_t w, h, c;
        // The decoder takes the address of this pointer, so it is set to the preallocated buffer
        // again on each pass.
        uint8_t* dst = out.data();
        decodeJpegToNV21(jpeg, uint32_t(size), &w, &h, &c, &dst, out.size());
        benchmark::DoNotOptimize(dst);
    }
    bexo::heapFree(jpeg);
}

void BM_StripEncoder(benchmark::State& state) {
    const Nv21Image& img = frame();
    // 1080 & ~15 = 1072, so the last 8 rows of the frame are not encoded.
    const int rows = kH & ~15;  // the strip encoder takes whole 16-row groups
    for (auto _ : state) {
        jpeg_compress_struct* cinfo;
        jpeg_error_mgr* err;
        uint8_t* work;
        uint8_t* buf = jpegStripEncoderBegin(kW, rows, 3, 80, &cinfo, &err, &work);
        // Chroma has half as many rows as luma: rows 0 and 1 both pass chroma row 0, rows 2 and 3
        // pass chroma row 1.
        for (int r = 0; r < rows; ++r)
            jpegStripEncoderAddRow(kW, img.y() + size_t(r) * kW, img.vu() + size_t(r / 2) * kW,
                                   cinfo, work);
        if (jpegStripEncoderFinish(cinfo, err, work) <= 0) state.SkipWithError("encoding failed");
        bexo::heapFree(buf);
    }
}

}  // namespace

BENCHMARK(BM_EncodeNV21)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeToNV21)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StripEncoder)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
