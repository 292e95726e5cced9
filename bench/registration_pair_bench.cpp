// Registration of one 1920 x 1080 key-frame pair.
#include <benchmark/benchmark.h>

#include <cstring>

#include "platform/memory.h"
#include "registration/image_register.h"
#include "support/warped_pair.h"

namespace {

struct Fixture {
    WarpedPair pair;
    int32_t status[bexo::kMaxKeyframes] = {};
    float pairH[bexo::kMaxKeyframes][9] = {};
    uint32_t matchCount[bexo::kMaxKeyframes] = {};
    int32_t matches[bexo::kMaxKeyframes][2][bexo::kMaxPairMatches][2] = {};
    kamoImageRegister* reg = nullptr;

    Fixture() {
        PairScene s;
        s.width = 1920;
        s.height = 1080;
        s.focal = 1500;
        s.yawDeg = 14;  // a shift of about a fifth of the width
        s.rollDeg = 1;
        s.gain = 1.1;
        s.noiseSigma = 2;
        pair = renderWarpedPair(s);
        reg = bexo::heapNew<kamoImageRegisterTarsa>(nullptr, 1080, 1920, 1, 0, 0.0f, 0.0f);
        reg->FreePyramids();
        reg->AllocPyramids();
        reg->ClearPyramids();
        bexo::RegistrationResults r;
        r.registrationStatus = status;
        r.pairs.pairHomography = pairH;
        r.pairs.pairMatchCount = matchCount;
        r.pairs.pairMatches = matches;
        reg->BindResults(r);
    }
    ~Fixture() {
        reg->FreePyramids();
        bexo::heapDelete(reg);
    }
};

Fixture& fixture() {
    static Fixture* f = new Fixture();
    return *f;
}

// Both key frames: two pyramid builds and the pyramid registration.
void BM_RegisterPair1920x1080(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        // Every pair starts from identity, as each key frame's entry does.
        f.reg->SetImageSize(1080, 1920, 1);
        f.reg->ovkRegistFirstImageCR(f.pair.first.data(), 0);
        f.reg->ovkLocalRegistrationCR(1, f.pair.second.data(), 0);
        benchmark::DoNotOptimize(f.pairH[0][0]);
    }
    state.counters["status"] = f.status[1];
    state.counters["matches"] = f.matchCount[0];
}
BENCHMARK(BM_RegisterPair1920x1080)->Unit(benchmark::kMillisecond);

// What the registration thread spends per new key frame: one pyramid build
// and the pyramid registration against the previous key frame.
void BM_RegisterNextKeyFrame1920x1080(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        f.reg->SetImageSize(1080, 1920, 1);
        f.reg->ovkRegistFirstImageCR(f.pair.first.data(), 0);
        state.ResumeTiming();
        f.reg->ovkLocalRegistrationCR(1, f.pair.second.data(), 0);
        benchmark::DoNotOptimize(f.pairH[0][0]);
    }
    state.counters["status"] = f.status[1];
    state.counters["matches"] = f.matchCount[0];
}
BENCHMARK(BM_RegisterNextKeyFrame1920x1080)->Unit(benchmark::kMillisecond);

// A pair half a width apart, beyond the search from identity: the search
// starts from the tracker's displacement (a tenth short).
void BM_RegisterNextKeyFrameFromEstimate1920x1080(benchmark::State& state) {
    static const WarpedPair far = [] {
        PairScene s;
        s.width = 1920;
        s.height = 1080;
        s.focal = 1500;
        s.yawDeg = 32.6;  // a shift of about half the width
        s.rollDeg = 1;
        s.gain = 1.1;
        s.noiseSigma = 2;
        return renderWarpedPair(s);
    }();
    Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        f.reg->SetImageSize(1080, 1920, 1);
        f.reg->ovkRegistFirstImageCR(far.first.data(), 0);
        state.ResumeTiming();
        f.reg->ovkLocalRegistrationCR(1, far.second.data(), 0, 0.9f * 960.0f);
        benchmark::DoNotOptimize(f.pairH[0][0]);
    }
    state.counters["status"] = f.status[1];
    state.counters["matches"] = f.matchCount[0];
}
BENCHMARK(BM_RegisterNextKeyFrameFromEstimate1920x1080)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
