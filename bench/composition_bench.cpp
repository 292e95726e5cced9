// The whole composition of 10 key frames of 1920 x 1080 from a prepared
// state (cameras, boxes and offsets known, key frames stored as JPEG), on
// the pool of 4 threads, and the peak resident memory it reaches.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <vector>

#include "compositing/composition.h"
#include "engine/stitching_state.h"
#include "engine/task_pool.h"
#include "platform/memory.h"
#include "support/prepared_panorama.h"

namespace {

double peakResidentMiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024.0;  // kilobytes on Linux
}

void BM_ComposeTenFullHdKeyFrames(benchmark::State& state) {
    std::vector<int> offsets;
    for (int k = 0; k < 10; ++k) offsets.push_back(530 * k);
    PreparedPanorama p(preparedLayout(1600, 896, 1920, 1080, 1500.0, offsets));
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
        bexoFree(out);
    }
    taskPoolStopAll(p.state->taskPool);
    state.counters["jpeg_bytes"] = bytes;
    state.counters["peak_rss_MiB_before"] = before;
    state.counters["peak_rss_MiB"] = peakResidentMiB();
}
BENCHMARK(BM_ComposeTenFullHdKeyFrames)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
