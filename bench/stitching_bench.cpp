// The public objects end to end: one viewfinder frame through the tracker;
// 3, 10 and 30 key frames (raw NV21 or JPEG) of a phone's 2000x1500 stills,
// and 100 raw ones of a slow sweep (0.3 of the spacing below),
// held portrait as the demo holds them, at the tracker's spacing (37.5
// percent of the upright key frame's width: held landscape, 30 key frames
// half a key frame apart would go round three times), from the last
// key frame's request to the fetched panorama, with the time of each stage
// (from the engine's debug log), the CPU time of the whole panorama (every
// feed, the registration, the result) and the peak resident memory; and the
// codec floor:
// libjpeg alone decoding the key frames and encoding a JPEG of the
// panorama's size. The ratio stitching / floor shows what the engine adds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include "BEXOPanorama.h"
#include "platform/android_log.h"
#include "panorama_session.h"
#include "sweep.h"

namespace {

using bexo_example::Nv21;
using Clock = std::chrono::steady_clock;

// The sensor's long side spans 65 degrees; the viewfinder is its 1920x1080
// crop, upright 1080 wide when held portrait, and the tracker asks for a key
// frame every half of that width.
constexpr double kHalfFieldTan = 0.63707026080749189;  // tan(32.5 degrees)
constexpr double kKeyFocal = 1000.0 / kHalfFieldTan;
constexpr double kViewfinderFocal = 960.0 / kHalfFieldTan;
constexpr double kStep = 540.0 / kViewfinderFocal;  // radians between key frames
constexpr int kRotation = 90;                       // held portrait

const bexo_example::Picture& photo() {
    static bexo_example::Picture p = [] {
        bexo_example::Picture q;
        std::string e;
        if (!bexo_example::loadJpegPicture(std::string(BEXO_EXAMPLE_PHOTO_DIR) + "/picos_de_europa.jpg", &q, &e))
            std::fprintf(stderr, "%s\n", e.c_str());
        return q;
    }();
    return p;
}

bexo_example::Scene scene() {
    bexo_example::Scene s;
    s.picture = &photo();
    s.pixelsPerRadian = 2000.0;
    s.mirrorRepeat = true;
    return s;
}

// Seconds of the raw-key-frame stitching, by key-frame count.
std::map<int, double>& stitchSeconds() {
    static std::map<int, double> m;
    return m;
}

std::map<int, std::pair<int, int>>& panoramaSize() {
    static std::map<int, std::pair<int, int>> m;
    return m;
}

struct KeySet {
    std::vector<Nv21> frames;
    std::vector<std::vector<uint8_t>> jpegs;
    std::vector<int> X;
};

// n key frames `stepPercent` of the tracker's spacing apart; by default the
// full spacing, and 0.3 of it for the slow sweep of 100 (at the full
// spacing 100 keys would go round six times).
const KeySet& keys(int n, int stepPercent = 0) {
    if (stepPercent <= 0) stepPercent = n >= 100 ? 30 : 100;
    static std::map<std::pair<int, int>, KeySet> all;
    KeySet& k = all[{n, stepPercent}];
    const double step = kStep * stepPercent / 100.0;
    if (k.frames.empty()) {
        for (int i = 0; i < n; ++i) {
            bexo_example::Pose pose;
            pose.yaw = (i - 0.5 * (n - 1)) * step;
            k.frames.push_back(
                bexo_example::renderFrame(scene(), 2000, 1500, kRotation, kKeyFocal, pose, false, 0, 0));
            k.jpegs.push_back(bexo_example::encodeNv21Jpeg(k.frames.back(), 95));
            // The tracker's X: content displacement in viewfinder pixels.
            k.X.push_back(static_cast<int>(-i * step * kViewfinderFocal));
        }
    }
    return k;
}

// Wall-clock time of the engine's debug lines that mark where a stage ends.
struct StageClock {
    std::mutex m;
    Clock::time_point start;
    std::vector<std::pair<std::string, double>> marks;
};

// Each stage lasts from the previous mark (or the last request) to its own.
const char* const kMarks[][2] = {
    {" stop the panorama", "1_registration"},
    {"BEXO_panorama_stitching_makePanoramaResult,", "2_thread_exit"},  // the registration thread's 1 s exit sleep
    {"boundingBoxes calculation", "3_cameras"},
    {"Completed panorama stitching", "4_compose"},
};

void stageSink(int prio, const char* tag, const char* text, void* user) {
    StageClock* c = static_cast<StageClock*>(user);
    // The clock starts with the request that carries the last key frame.
    if (std::strncmp(text, "bexoPanoStitchingFeedKeyframe", 29) == 0 && std::strstr(text, " ++ ") &&
        std::strstr(text, "flags=2")) {
        std::lock_guard<std::mutex> lock(c->m);
        c->start = Clock::now();
        c->marks.clear();
    }
    if (std::getenv("BEXO_BENCH_LOG"))
        std::fprintf(stderr, "%9.2f %s", std::chrono::duration<double, std::milli>(Clock::now() - c->start).count(),
                     text);
    for (const auto& mark : kMarks)
        if (std::strstr(text, mark[0])) {
            std::lock_guard<std::mutex> lock(c->m);
            c->marks.emplace_back(mark[1],
                                  std::chrono::duration<double, std::milli>(Clock::now() - c->start).count());
        }
}

long residentKb(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long v = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0) v = std::atol(line + n + 1);
    std::fclose(f);
    return v;
}

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + 1e-9 * t.tv_nsec;
}

void resetPeakResident() {
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

void BM_TrackOneFrame1080p(benchmark::State& st) {
    BEXO::Context* ctx = BEXO::Context::newInstance(BEXO::OPERATION_MODE_DEFAULT);
    BEXO::TrackingConfiguration tc{};
    tc.sDim.width = 1920;
    tc.sDim.height = 1080;
    tc.colorFormat = BEXO::BEXO_COLORFORMAT_YUV_NV21;
    tc.cameraFOV = 65.0f;
    BEXO::PanoramaTracking* t = BEXO::PanoramaTracking::newInstance(ctx, tc, nullptr, nullptr);
    std::vector<Nv21> frames;
    for (int i = 0; i < 8; ++i) {
        bexo_example::Pose pose;
        pose.yaw = 0.006 * i;
        frames.push_back(bexo_example::renderFrame(scene(), 1920, 1080, 0, kViewfinderFocal, pose, true, 1 + i, 0));
    }
    size_t i = 0;
    for (auto _ : st) {
        BEXO::Image img{};
        img.pPtr = frames[i].data.data();
        img.sDim.width = 1920;
        img.sDim.height = 1080;
        img.sDim.planeStride[0] = img.sDim.planeStride[1] = 1920;
        img.colorFormat = BEXO::BEXO_COLORFORMAT_YUV_NV21;
        BEXO::TrackingOutput out{};
        if (t->Run_Sync(&img, BEXO::TrackingInput{0, 0}, &out) != 0) st.SkipWithError("tracking failed");
        i = (i + 1) % frames.size();
    }
    BEXO::PanoramaTracking::deleteInstance(t);
    BEXO::Context::deleteInstance(ctx);
}
BENCHMARK(BM_TrackOneFrame1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Stitch(benchmark::State& st) {
    const int n = static_cast<int>(st.range(0));
    const bool jpeg = st.range(1) != 0;
    const KeySet& k = keys(n);
    StageClock clock;
    std::map<std::string, double> stage;
    long peak = 0, base = 0, firstRise = 0, width = 0, height = 0;
    double total = 0, cpu = 0, wall = 0;
    int runs = 0;
    for (auto _ : st) {
        clock.marks.clear();
        resetPeakResident();
        const long before = residentKb("VmRSS:");
        bexo::logSetSink(stageSink, &clock);
        std::vector<uint8_t> pano;
        std::string error;
        double seconds = 0;
        const double cpu0 = processCpuSeconds();
        const Clock::time_point wall0 = Clock::now();
        const bool ok = bexo_example::stitchKeyFrames(k.frames, jpeg ? &k.jpegs : nullptr, k.X,
                                                      bexo_example::Projection::Cylindrical, &pano, &seconds, &error,
                                                      0.3, kRotation);
        // The whole panorama: the pauses between key frames sleep, so the
        // CPU time is the library's (every thread of the process).
        cpu += processCpuSeconds() - cpu0;
        wall += std::chrono::duration<double>(Clock::now() - wall0).count();
        bexo::logSetSink(nullptr, nullptr);
        if (!ok) {
            st.SkipWithError(error.c_str());
            break;
        }
        st.SetIterationTime(seconds);
        peak = std::max(peak, residentKb("VmHWM:"));
        base = std::max(base, before);
        // Only the first run of a process starts with nothing of the engine's
        // memory retained by the allocator: run one configuration per process
        // (--benchmark_filter) for this figure.
        if (runs == 0) firstRise = residentKb("VmHWM:") - before;
        int w = 0, h = 0, o = 0;
        bexo_example::panoramaInfo(pano, &w, &h, &o);
        width = w, height = h;
        panoramaSize()[n] = {w, h};
        double prev = 0;
        for (auto& m : clock.marks) {
            stage[m.first] += m.second - prev;
            prev = m.second;
        }
        stage["5_fetch"] += 1000.0 * seconds - prev;
        total += seconds;
        ++runs;
    }
    if (runs == 0) return;
    if (!jpeg) stitchSeconds()[n] = total / runs;
    // The process's peak, and its resident size before the run (the
    // benchmark's own key frames included in both).
    st.counters["peak_rss_MB"] = peak / 1024.0;
    st.counters["base_rss_MB"] = base / 1024.0;
    st.counters["rise_rss_MB"] = firstRise / 1024.0;
    st.counters["pano_w"] = static_cast<double>(width);
    st.counters["pano_h"] = static_cast<double>(height);
    st.counters["whole_cpu_ms"] = 1000.0 * cpu / runs;
    st.counters["whole_wall_ms"] = 1000.0 * wall / runs;
    for (auto& s : stage) st.counters["t_" + s.first + "_ms"] = s.second / runs;
}
BENCHMARK(BM_Stitch)
    ->ArgsProduct({{3, 10, 30}, {0, 1}})
    ->Args({100, 0})
    ->ArgNames({"keys", "jpeg"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

// Key frames arriving at a fixed spacing (the feed's own time included), raw
// 2000x1500 held portrait: how many pairs still wait for the registration
// thread when the last key frame arrives, how long after it the last pair
// is registered, and the registration thread's CPU per pair. The spacing of
// a fast sweep (0.15 s) and of the tracker's usual one (0.3 s).
struct KeepUpClock {
    std::mutex m;
    Clock::time_point start;
    std::vector<double> handled;   // ms after the start, one per pair
    double lastArrival = -1;       // ms, when the last key frame was handed over
    double regDone = -1;           // ms, when the thread took the finishing message
    double regCpu = 0;             // seconds of the registration thread up to it
};

void keepUpSink(int, const char*, const char* text, void* user) {
    KeepUpClock* c = static_cast<KeepUpClock*>(user);
    const bool pair = std::strncmp(text, "handleMsg, ", 11) == 0;
    const bool done = std::strstr(text, " stop the panorama") != nullptr;
    if (!pair && !done) return;
    const double t = std::chrono::duration<double, std::milli>(Clock::now() - c->start).count();
    std::lock_guard<std::mutex> lock(c->m);
    if (pair) c->handled.push_back(t);
    if (done) {
        // The sink runs on the thread that logs: here the registration thread.
        timespec cpu{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        c->regDone = t;
        c->regCpu = cpu.tv_sec + 1e-9 * cpu.tv_nsec;
    }
}

void BM_RegistrationKeepsUp(benchmark::State& st) {
    const int n = static_cast<int>(st.range(0));
    const double spacing = 1e-3 * static_cast<double>(st.range(1));
    const KeySet& k = keys(n, static_cast<int>(st.range(2)));
    double queued = 0, lag = 0, cpuPerPair = 0, worstQueued = 0;
    int runs = 0;
    for (auto _ : st) {
        KeepUpClock c;
        c.start = Clock::now();
        bexo::logSetSink(keepUpSink, &c);
        bexo_example::PanoramaSession s;
        std::string error;
        bool ok = s.open(1080, 1920, 1920, 1, &error);
        for (int i = 0; ok && i < n; ++i) {
            std::this_thread::sleep_until(c.start + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(i * spacing)));
            Nv21 frame = k.frames[static_cast<size_t>(i)];
            if (i + 1 == n) {
                std::lock_guard<std::mutex> lock(c.m);
                c.lastArrival = std::chrono::duration<double, std::milli>(Clock::now() - c.start).count();
            }
            ok = s.addRawKeyFrame(frame.data.data(), frame.width, frame.height, frame.stride, kRotation, k.X[i], 0,
                                  i == 0 ? -1 : 0, i + 1 == n, &error);
        }
        std::vector<uint8_t> pano;
        if (ok) ok = s.fetch(&pano, &error);
        bexo::logSetSink(nullptr, nullptr);
        if (!ok) {
            st.SkipWithError(error.c_str());
            break;
        }
        s.release(&error);
        // Pairs 1 .. n-2 were posted before the last key frame arrived.
        int doneBefore = 0;
        for (double t : c.handled)
            if (t <= c.lastArrival) ++doneBefore;
        const double q = (n - 2) - doneBefore;
        queued += q;
        worstQueued = std::max(worstQueued, q);
        lag += c.regDone - c.lastArrival;
        cpuPerPair += 1000.0 * c.regCpu / (n - 1);
        st.SetIterationTime(1e-3 * (c.regDone - c.lastArrival));
        ++runs;
    }
    if (runs == 0) return;
    st.counters["queued_at_last"] = queued / runs;
    st.counters["queued_worst"] = worstQueued;
    st.counters["lag_after_last_ms"] = lag / runs;
    st.counters["reg_cpu_per_pair_ms"] = cpuPerPair / runs;
}
BENCHMARK(BM_RegistrationKeepsUp)
    ->Args({30, 40, 100})
    ->Args({30, 150, 100})
    ->Args({30, 300, 100})
    ->Args({100, 150, 30})
    ->Args({100, 300, 30})
    ->ArgNames({"keys", "spacing_ms", "step_pct"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

// libjpeg alone: decode the n key frames, encode one JPEG of the panorama's
// size (quality 80, 4:2:0), as the engine must at the least.
void BM_CodecFloor(benchmark::State& st) {
    const int n = static_cast<int>(st.range(0));
    const KeySet& k = keys(n);
    if (!panoramaSize().count(n)) {
        std::vector<uint8_t> pano;
        std::string error;
        if (!bexo_example::stitchKeyFrames(k.frames, &k.jpegs, k.X, bexo_example::Projection::Cylindrical, &pano,
                                           nullptr, &error, 0.3, kRotation)) {
            st.SkipWithError(error.c_str());
            return;
        }
        int w = 0, h = 0, o = 0;
        bexo_example::panoramaInfo(pano, &w, &h, &o);
        panoramaSize()[n] = {w, h};
    }
    const std::pair<int, int> size = panoramaSize()[n];
    Nv21 canvas;
    canvas.width = size.first;
    canvas.height = size.second;
    canvas.stride = canvas.width;
    canvas.data.resize(size_t(canvas.width) * canvas.height * 3 / 2);
    for (size_t i = 0; i < canvas.data.size(); ++i) canvas.data[i] = k.frames[0].data[i % k.frames[0].data.size()];
    std::vector<uint8_t> row(2000 * 3);
    double spent = 0;
    int runs = 0;
    for (auto _ : st) {
        const Clock::time_point t0 = Clock::now();
        for (const std::vector<uint8_t>& j : k.jpegs) {
            jpeg_decompress_struct cinfo;
            jpeg_error_mgr jerr;
            cinfo.err = jpeg_std_error(&jerr);
            jpeg_create_decompress(&cinfo);
            jpeg_mem_src(&cinfo, j.data(), static_cast<unsigned long>(j.size()));
            jpeg_read_header(&cinfo, TRUE);
            cinfo.out_color_space = JCS_YCbCr;
            cinfo.dct_method = JDCT_IFAST;
            jpeg_start_decompress(&cinfo);
            while (cinfo.output_scanline < cinfo.output_height) {
                JSAMPROW r = row.data();
                jpeg_read_scanlines(&cinfo, &r, 1);
            }
            jpeg_finish_decompress(&cinfo);
            jpeg_destroy_decompress(&cinfo);
        }
        std::vector<uint8_t> out = bexo_example::encodeNv21Jpeg(canvas, 80);
        benchmark::DoNotOptimize(out.data());
        spent += std::chrono::duration<double>(Clock::now() - t0).count();
        ++runs;
    }
    st.counters["pano_w"] = size.first;
    st.counters["pano_h"] = size.second;
    // What the engine costs over the codecs alone (raw key frames).
    if (stitchSeconds().count(n) && runs > 0) st.counters["stitch_over_floor"] = stitchSeconds()[n] / (spent / runs);
}
BENCHMARK(BM_CodecFloor)->Arg(3)->Arg(10)->Arg(30)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
