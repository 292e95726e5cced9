// Cost of one 1920 x 1080 viewfinder frame through the tracker, and of its
// stages: the reduction to the tracking image, the blob features, and the
// whole update (reduction, features, matching) on one core, called directly
// and through the public tracking object's synchronous run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "BEXOPanorama.h"
#include "platform/blob_descriptor.h"
#include "platform/ivu.h"
#include "support/scene_renderer.h"
#include "tracking/viewfinder_tracker.h"

namespace {

constexpr int kW = 1920, kH = 1080, kTW = 480, kTH = 270;

// Frames of a slow pan over the photograph, rendered once.
const std::vector<Nv21Image>& frames() {
    static std::vector<Nv21Image> all = [] {
        std::vector<Nv21Image> v;
        FrameLayout layout;
        layout.width = kW;
        layout.height = kH;
        layout.lumaOnly = true;
        for (int i = 0; i < 8; ++i) {
            FrameEffects fx;
            fx.noiseSigma = 2.0;
            fx.seed = 10 + i;
            v.push_back(renderPlanar(testPhoto("picos_de_europa.jpg"), layout,
                                     PlanarView{200.0 + 3.3 * i, 800.0, 0.5}, fx));
        }
        return v;
    }();
    return all;
}

void BM_ReduceToTrackingImage(benchmark::State& st) {
    const Nv21Image& f = frames()[0];
    std::vector<uint8_t> small(kTW * kTH);
    for (auto _ : st) {
        ivuScaleDownu8_v2(f.y(), kW, kH, f.strideY, small.data(), kTW, kTH, kTW);
        benchmark::DoNotOptimize(small.data());
    }
}
BENCHMARK(BM_ReduceToTrackingImage)->Unit(benchmark::kMillisecond);

// The same 4 x 4 box reduction written for this one factor (column sums of
// four rows, then sums of four columns): how much of the update above is the
// general reduction rather than the work itself.
void BM_ReduceByFourRowSums(benchmark::State& st) {
    const Nv21Image& f = frames()[0];
    std::vector<uint8_t> small(kTW * kTH);
    std::vector<uint16_t> cols(kW);
    for (auto _ : st) {
        for (int y = 0; y < kTH; ++y) {
            const uint8_t* r = f.y() + size_t(4 * y) * f.strideY;
            for (int x = 0; x < kW; ++x)
                cols[x] = uint16_t(r[x] + r[x + f.strideY] + r[x + 2 * f.strideY] + r[x + 3 * f.strideY]);
            uint8_t* out = small.data() + size_t(y) * kTW;
            for (int x = 0; x < kTW; ++x)
                out[x] = uint8_t((cols[4 * x] + cols[4 * x + 1] + cols[4 * x + 2] + cols[4 * x + 3] + 8) >> 4);
        }
        benchmark::DoNotOptimize(small.data());
    }
}
BENCHMARK(BM_ReduceByFourRowSums)->Unit(benchmark::kMillisecond);

void BM_BlobFeatures(benchmark::State& st) {
    const Nv21Image& f = frames()[0];
    std::vector<uint8_t> small(kTW * kTH);
    ivuScaleDownu8_v2(f.y(), kW, kH, f.strideY, small.data(), kTW, kTH, kTW);
    std::vector<BlurDKeypoint> kp(100);
    std::vector<uint8_t> desc(100 * 128);
    int32_t n = 0;
    for (auto _ : st) {
        bexo::BlobDescriptor* h = bexoBlobDescriptorInitC(kTW, kTH, kTW);
        bexoBlobDescriptorFeaturesC(h, small.data(), 100, kp.data(), desc.data(), &n);
        bexoBlobDescriptorReleaseC(h);
    }
    st.counters["features"] = n;
}
BENCHMARK(BM_BlobFeatures)->Unit(benchmark::kMillisecond);

void BM_TrackerUpdate1080p(benchmark::State& st) {
    const std::vector<Nv21Image>& fs = frames();
    BEXO_panorama_capture_init(kW, kH, kW, kW, 1);
    BEXO_panorama_capture_start();
    int32_t done, key, x, y, speed, dir;
    BEXO_panorama_capture_update(fs[0].y(), 1, nullptr, 0, &done, &key, &x, &y, &speed, &dir);
    size_t i = 1;
    for (auto _ : st) {
        BEXO_panorama_capture_update(fs[i].y(), 0, nullptr, 0, &done, &key, &x, &y, &speed, &dir);
        i = i + 1 == fs.size() ? 0 : i + 1;
    }
    BEXO_panorama_capture_release();
}
BENCHMARK(BM_TrackerUpdate1080p)->Unit(benchmark::kMillisecond);

// The same frames as an application sends them: the request goes to the
// object's worker thread and the call waits for its answer.
void BM_TrackingRunSync1080p(benchmark::State& st) {
    const std::vector<Nv21Image>& fs = frames();
    BEXO::Context* ctx = BEXO::Context::newInstance(BEXO::OPERATION_MODE_DEFAULT);
    BEXO::TrackingConfiguration cfg{};
    cfg.sDim.width = kW;
    cfg.sDim.height = kH;
    cfg.colorFormat = BEXO::BEXO_COLORFORMAT_YUV_NV21;
    cfg.cameraFOV = 65.5f;
    BEXO::PanoramaTracking* tr = BEXO::PanoramaTracking::newInstance(ctx, cfg, nullptr, nullptr);
    if (!tr) {
        st.SkipWithError("no tracking object");
        BEXO::Context::deleteInstance(ctx);
        return;
    }
    BEXO::Image img{};
    img.sDim.width = kW;
    img.sDim.height = kH;
    img.sDim.planeStride[0] = static_cast<BEXO::uint32>(fs[0].strideY);
    img.colorFormat = BEXO::BEXO_COLORFORMAT_YUV_NV21;
    BEXO::TrackingOutput out{};
    img.pPtr = const_cast<uint8_t*>(fs[0].y());
    tr->Run_Sync(&img, {0, 0}, &out);
    size_t i = 1;
    for (auto _ : st) {
        img.pPtr = const_cast<uint8_t*>(fs[i].y());
        if (tr->Run_Sync(&img, {0, 0}, &out) != 0) {
            st.SkipWithError("tracking failed");
            break;
        }
        i = i + 1 == fs.size() ? 0 : i + 1;
    }
    BEXO::PanoramaTracking::deleteInstance(tr);
    BEXO::Context::deleteInstance(ctx);
}
BENCHMARK(BM_TrackingRunSync1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
