// The composition from a prepared state (cameras, boxes and offsets known,
// key frames stored as JPEG) on the pool of 4 threads: whole panoramas with
// their peak resident memory, and the stages that run on the pool (warp,
// seam search, blending) for one pair of key frames.
//
// Key frames follow the device: 2000 x 1500 landscape, the long side spans
// 65 degrees (focal 1000 / tan 32.5 deg), one key frame every half width
// while panning, so cylinder steps of f atan(1000 / f) = 890 columns, with
// up to 10 percent jitter. Times are wall-clock (the work runs on the pool's
// threads); the process CPU time is beside them.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "compositing/composition.h"
#include "compositing/luma_compensation.h"
#include "compositing/seam_blending.h"
#include "compositing/seam_search.h"
#include "compositing/warp.h"
#include "common/keyframe_store.h"
#include "common/stitching_state.h"
#include "common/task_pool.h"
#include "platform/memory.h"
#include "support/prepared_panorama.h"

namespace {

const double kPi = 3.14159265358979323846;
const int kFrameW = 2000, kFrameH = 1500;
const int kWarpW = 1680, kWarpH = 1264;  // inside every warped key frame
const double kFocal = 1000.0 / std::tan(32.5 * kPi / 180.0);

double peakResidentMiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024.0;  // kilobytes on Linux
}

std::vector<int> sweepOffsets(int n) {
    const int step = int(std::lround(kFocal * std::atan(1000.0 / kFocal)));
    std::vector<int> offsets{0};
    for (int k = 1; k < n; ++k) offsets.push_back(offsets.back() + step - 89 + (k * 37) % 179);
    return offsets;
}

void runCompositions(benchmark::State& state, PreparedPanorama& p) {
    const double before = peakResidentMiB();
    taskPoolCreate(p.state->taskPool, 4);
    uint32_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        p.store();
        state.ResumeTiming();
        uint32_t size = 0;
        uint8_t* out = p.composeOnPool(&size);
        if (!out) {
            state.SkipWithError("composition failed");
            break;
        }
        bytes = size;
        bexo::heapFree(out);
    }
    bexo::taskPoolStopAll(p.state->taskPool);
    state.counters["jpeg_bytes"] = bytes;
    state.counters["peak_rss_MiB_before"] = before;
    state.counters["peak_rss_MiB"] = peakResidentMiB();
    state.counters["peak_rss_rise_MiB"] = peakResidentMiB() - before;
}

// Whole compositions of the device's key frames; run one count per process
// (--benchmark_filter) for the memory figures.
void BM_ComposeKeyFrames(benchmark::State& state) {
    PreparedPanorama p(preparedLayout(kWarpW, kWarpH, kFrameW, kFrameH, kFocal,
                                      sweepOffsets(int(state.range(0)))));
    runCompositions(state, p);
}
BENCHMARK(BM_ComposeKeyFrames)
    ->Arg(10)
    ->Arg(30)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

void BM_ComposeTenFullHdKeyFrames(benchmark::State& state) {
    std::vector<int> offsets;
    for (int k = 0; k < 10; ++k) offsets.push_back(530 * k);
    PreparedPanorama p(preparedLayout(1600, 896, 1920, 1080, 1500.0, offsets));
    runCompositions(state, p);
}
BENCHMARK(BM_ComposeTenFullHdKeyFrames)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// One pair of the sweep, loaded, warped and luma-compensated as the
// composition does it, on a running pool of 4 threads.
struct StagePair {
    PreparedPanorama p{preparedLayout(kWarpW, kWarpH, kFrameW, kFrameH, kFocal, sweepOffsets(2))};
    size_t srcBytes = size_t(kFrameW) * kFrameH * 3 / 2;
    size_t warpBytes = size_t(kWarpW) * kWarpH * 3 / 2;
    std::vector<uint8_t> src0, src1, prev, cur;
    int32_t bandStart[4], bandEnd[4];
    int32_t off;

    StagePair() : src0(srcBytes), src1(srcBytes), prev(warpBytes), cur(warpBytes) {
        taskPoolCreate(p.state->taskPool, 4);
        for (int k = 0; k < 4; ++k) {
            bandStart[k] = k * kWarpH / 4;
            bandEnd[k] = (k + 1) * kWarpH / 4;
        }
        off = p.state->panoImageOffsets[1] - p.state->panoImageOffsets[0];
        loadKeyFrame(p.state, 0, src0.data());
        loadKeyFrame(p.state, 1, src1.data());
        warp(0, src0.data(), prev.data());
        warp(1, src1.data(), cur.data());
        kamoLumaCompensation(kWarpW, kWarpH, prev.data(), cur.data(), off);
    }
    ~StagePair() { bexo::taskPoolStopAll(p.state->taskPool); }
    int32_t warp(int i, const uint8_t* src, uint8_t* dst) {
        return kamoMultithreadImageWarping(p.state, i, kWarpW, kWarpH, kFrameW, kFrameH, src, 4,
                                           bandStart, bandEnd, dst, p.state->boundingBoxes,
                                           p.layout.projectionKind);
    }
    void seam(int32_t* out) {
        uint8_t* images[2] = {prev.data(), cur.data()};
        const int32_t widths[1] = {kWarpW - off}, rows[1] = {kWarpH};
        int32_t* outs[1] = {out};
        kamoMultithreadSeamFinding(p.state->taskPool, 1, images, widths, rows, outs,
                                   p.state->panoImageOffsets, kWarpW);
    }
};

StagePair& stagePair() {
    static std::unique_ptr<StagePair> pair(new StagePair);
    return *pair;
}

void BM_WarpKeyFrame(benchmark::State& state) {
    StagePair& s = stagePair();
    std::vector<uint8_t> dst(s.warpBytes);
    for (auto _ : state) {
        if (s.warp(1, s.src1.data(), dst.data()) != 0) state.SkipWithError("warp failed");
        benchmark::DoNotOptimize(dst.data());
    }
}
BENCHMARK(BM_WarpKeyFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_SeamSearchPair(benchmark::State& state) {
    StagePair& s = stagePair();
    std::vector<int32_t> seam(kWarpH);
    for (auto _ : state) {
        s.seam(seam.data());
        benchmark::DoNotOptimize(seam.data());
    }
    state.counters["overlap_columns"] = kWarpW - s.off;
}
BENCHMARK(BM_SeamSearchPair)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_BlendPair(benchmark::State& state) {
    StagePair& s = stagePair();
    std::vector<int32_t> seam(kWarpH), optSeam(kWarpH);
    std::vector<int16_t> dY(kWarpH), dV(kWarpH), dU(kWarpH);
    s.seam(seam.data());
    const int32_t pos = s.p.state->panoImageOffsets[1];
    const size_t luma = size_t(kWarpW) * kWarpH;
    for (int r = 0; r < kWarpH; ++r) {
        const int32_t sr = seam[r];
        optSeam[r] = pos + sr;
        dY[r] = int16_t(s.prev[size_t(r) * kWarpW + sr + s.off] - s.cur[size_t(r) * kWarpW + sr]);
        const size_t c = luma + size_t(r / 2) * kWarpW;
        const int32_t pc = (sr + s.off) & ~1, cc = sr & ~1;
        dV[r] = int16_t(s.prev[c + pc] - s.cur[c + cc]);
        dU[r] = int16_t(s.prev[c + pc + 1] - s.cur[c + cc + 1]);
    }
    std::vector<uint8_t> image(s.warpBytes);
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(image.data(), s.cur.data(), s.warpBytes);
        state.ResumeTiming();
        kamoMultithreadImageBlendingV(s.p.state->taskPool, optSeam.data(), dY.data(), dV.data(),
                                      dU.data(), pos, image.data(), kWarpH, kWarpW, 4, s.bandStart,
                                      s.bandEnd);
        benchmark::DoNotOptimize(image.data());
    }
}
BENCHMARK(BM_BlendPair)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
