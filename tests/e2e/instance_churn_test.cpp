// Objects of both kinds made and deleted from many threads at once, over the
// real engines, with requests still queued and callbacks running: at most one
// object of a kind lives, every accepted request is answered once, and
// nothing is left behind. The registration thread keeps its usual exit
// sleep: deleting ends it instead of waiting it out.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "BEXOPanorama.h"
#include "platform/test_hooks.h"
#include "support/panorama_run.h"

namespace {

using BEXO::uint32;

struct Request {
    std::atomic<int> answers{0};
};

int onStitched(int, BEXO::StitchingOutput, void*, void* request) {
    static_cast<Request*>(request)->answers.fetch_add(1);
    return 0;
}

int onTracked(int, BEXO::TrackingOutput, void*, void* request) {
    static_cast<Request*>(request)->answers.fetch_add(1);
    return 0;
}

// Two sizes, so that one object's frames never fit another's buffers.
struct Material {
    KeyFrameSet keyFrames;
    std::vector<Nv21Image> viewfinder;
};

class InstanceChurn : public ::testing::Test {
protected:
    void SetUp() override {
        material[0] = {renderKeyFrames(3, 96, 64), renderSweep(4, 240, 180, 0.05)};
        material[1] = {renderKeyFrames(3, 160, 120), renderSweep(4, 160, 120, 0.05)};
        liveBefore = bexo::liveAllocations();
        ctx = BEXO::Context::newInstance(BEXO::OPERATION_MODE_DEFAULT);
    }
    void TearDown() override {
        BEXO::Context::deleteInstance(ctx);
        EXPECT_EQ(bexo::liveAllocations(), liveBefore);
        EXPECT_EQ(bexo::liveThreads(), 0);
    }

    // Queues the key frames asynchronously (the last with the end) and deletes
    // the object while they are still being served.
    void stitchOnce(const Material& m) {
        BEXO::StitchingConfiguration config{};
        config.sDim.width = static_cast<uint32>(m.keyFrames.width);
        config.sDim.height = static_cast<uint32>(m.keyFrames.height);
        config.projectionKind = 1;
        BEXO::PanoramaStitching* st =
            BEXO::PanoramaStitching::newInstance(ctx, config, onStitched, nullptr);
        if (!st) return;
        if (stitchingLive.fetch_add(1) != 0) overlaps.fetch_add(1);
        const size_t n = m.keyFrames.jpegs.size();
        std::vector<BEXO::KeyFrameJPEG> jpegs(n);
        std::vector<BEXO::KeyFrame> kfs(n);
        std::vector<Request> requests(n);
        std::vector<int> accepted(n, 0);
        for (size_t i = 0; i < n; ++i) {
            jpegs[i] = {m.keyFrames.jpegs[i].data(), uint32(m.keyFrames.jpegs[i].size())};
            kfs[i].type = 1;
            kfs[i].u.pKeyFrameJPEG = &jpegs[i];
            BEXO::StitchingInput in{};
            in.pImage = &kfs[i];
            in.X = m.keyFrames.X[i];
            in.direction = i == 0 ? -1 : 0;
            in.flags = i + 1 == n ? 2u : 0u;
            accepted[i] = st->Run_Async(in, &requests[i]) == 0;
        }
        stitchingLive.fetch_sub(1);
        BEXO::PanoramaStitching::deleteInstance(st);
        for (size_t i = 0; i < n; ++i)
            if (requests[i].answers.load() != accepted[i]) wrongAnswers.fetch_add(1);
        made.fetch_add(1);
    }

    // Tracks the sweep synchronously (the tracker must be alive: X moves),
    // then queues it again and deletes the object meanwhile.
    void trackOnce(const Material& m) {
        const Nv21Image& f0 = m.viewfinder[0];
        BEXO::TrackingConfiguration config{};
        config.sDim.width = static_cast<uint32>(f0.width);
        config.sDim.height = static_cast<uint32>(f0.height);
        config.colorFormat = BEXO::BEXO_COLORFORMAT_YUV_NV21;
        config.cameraFOV = 65.0f;
        BEXO::PanoramaTracking* tr =
            BEXO::PanoramaTracking::newInstance(ctx, config, onTracked, nullptr);
        if (!tr) return;
        if (trackingLive.fetch_add(1) != 0) overlaps.fetch_add(1);
        const size_t n = m.viewfinder.size();
        std::vector<BEXO::Image> images(n);
        for (size_t i = 0; i < n; ++i) {
            images[i].pPtr = const_cast<uint8_t*>(m.viewfinder[i].y());
            images[i].sDim.width = config.sDim.width;
            images[i].sDim.height = config.sDim.height;
            images[i].colorFormat = BEXO::BEXO_COLORFORMAT_YUV_NV21;
        }
        bool moved = false;
        for (size_t i = 0; i < n; ++i) {
            BEXO::TrackingOutput out{};
            if (tr->Run_Sync(&images[i], BEXO::TrackingInput{}, &out) == 0 && out.X != 0)
                moved = true;
        }
        if (!moved) deadTrackers.fetch_add(1);
        std::vector<Request> requests(n);
        std::vector<int> accepted(n, 0);
        for (size_t i = 0; i < n; ++i)
            accepted[i] = tr->Run_Async(&images[i], BEXO::TrackingInput{}, &requests[i]) == 0;
        trackingLive.fetch_sub(1);
        BEXO::PanoramaTracking::deleteInstance(tr);
        for (size_t i = 0; i < n; ++i)
            if (requests[i].answers.load() != accepted[i]) wrongAnswers.fetch_add(1);
        made.fetch_add(1);
    }

    Material material[2];
    int64_t liveBefore = 0;
    BEXO::Context* ctx = nullptr;
    std::atomic<int> stitchingLive{0}, trackingLive{0}, overlaps{0};
    std::atomic<int> wrongAnswers{0}, deadTrackers{0}, made{0};
};

TEST_F(InstanceChurn, SixteenThreadsMakeAndDeleteBothKinds) {
    const int kThreads = 16, kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] {
            const Material& m = material[t % 2];
            for (int r = 0; r < kRounds; ++r) {
                if ((t + r) % 2 == 0)
                    stitchOnce(m);
                else
                    trackOnce(m);
            }
        });
    for (std::thread& th : threads) th.join();
    EXPECT_GT(made.load(), 0);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(wrongAnswers.load(), 0);
    EXPECT_EQ(deadTrackers.load(), 0);
}

}  // namespace
