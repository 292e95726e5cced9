// Requests from several application threads on one stitching object, over
// the real engine: each is answered exactly once, with its own status.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "BEXOPanorama.h"
#include "engine/registration_thread.h"
#include "interface/handle_layer_table.h"
#include "platform/test_hooks.h"
#include "support/panorama_run.h"

namespace {

// The engine answers every key frame here with 0; the wrapper turns that
// into a status chosen by the request's Y, so a mixed-up answer shows.
int statusForY(int32_t y) {
    // The unsigned cast keeps the index in 0..3 for a negative y too: 5 gives index 1 and code 1,
    // while -1 becomes 4294967295, index 3, code 6.
    static const int codes[4] = {0, 1, 2, 6};
    return codes[static_cast<uint32_t>(y) % 4];
}
uint32_t publicStatusForY(int32_t y) {
    // Entry by entry the public form of the codes in statusForY, so the two tables must keep the
    // same order.
    static const uint32_t codes[4] = {0, BEXO::BEXO_STATUS_ENGINE_1, BEXO::BEXO_STATUS_ENGINE_2,
                                      BEXO::BEXO_STATUS_ENGINE_6};
    return codes[static_cast<uint32_t>(y) % 4];
}

// Real engine failures, counted apart from the invented codes; SetUp clears the count and TearDown
// expects it to be still 0.
std::atomic<int> engineRefusals{0};

int feedJpegWithCode(PanoStitchingState* h, const uint8_t* d, uint32_t size, int32_t rotation,
                     uint32_t flags, int32_t X, int32_t Y, int32_t direction) {
    // The real engine runs first, so requests take real time and a real failure is passed on
    // unchanged.
    const int s = bexoPanoStitchingFeedKeyframeJPEG(h, d, size, rotation, flags, X, Y, direction);
    if (s != 0) {
        engineRefusals.fetch_add(1);
        return s;
    }
    // Only plain key frames get an invented code; a request with flags set reports the engine's
    // own 0.
    return flags == 0 ? statusForY(Y) : 0;
}

// A full queue refuses a request at once; the caller retries a little later.
int runSyncWhenQueued(BEXO::PanoramaStitching* st, const BEXO::StitchingInput& in) {
    int r;
    // Only the queue-full status repeats the call; any other status, errors included, ends the
    // loop. There is no limit on the tries.
    while ((r = st->Run_Sync(in)) == static_cast<int>(BEXO::BEXO_STATUS_QUEUE_FULL))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return r;
}

// One slot per asynchronous request, its address passed as the request pointer. The atomics make
// it neither copyable nor movable, so a vector of these must get its full size at construction.
struct Answer {
    int32_t y = 0;
    std::atomic<int> answers{0};
    std::atomic<int> status{0};
};

int onAnswer(int status, BEXO::StitchingOutput, void*, void* request) {
    Answer* a = static_cast<Answer*>(request);
    // The status is stored before the count goes up, so whoever sees the count also sees the
    // status. Counting instead of setting a flag makes a second answer show as 2.
    a->status.store(status);
    a->answers.fetch_add(1);
    return 0;
}

class Concurrency : public ::testing::Test {
protected:
    void SetUp() override {
        bexo::regThreadSetExitDelayForTesting(0);
        // A copy of the current table with one entry replaced, so every other call still reaches
        // the layer that was there before.
        table = *BEXO::currentHandleLayer();
        table.stitchingFeedJPEG = feedJpegWithCode;
        BEXO::setHandleLayer(&table);
        engineRefusals = 0;
        frames = renderKeyFrames(3, 320, 240);
        // Taken after the frames are rendered and before the context exists, so the frames' own
        // buffers don't upset the comparison in TearDown.
        liveBefore = bexo::liveAllocations();
        ctx = BEXO::Context::newInstance(BEXO::OPERATION_MODE_DEFAULT);
        BEXO::StitchingConfiguration config{};
        config.sDim.width = 320;
        config.sDim.height = 240;
        config.projectionKind = 1;
        st = BEXO::PanoramaStitching::newInstance(ctx, config, onAnswer, nullptr);
        ASSERT_NE(st, nullptr);
        // Points into the buffers of frames, and kf points at this member: changing jpeg changes
        // what every later request() sends.
        jpeg = {frames.jpegs[0].data(), static_cast<BEXO::uint32>(frames.jpegs[0].size())};
        kf.type = 1;
        kf.u.pKeyFrameJPEG = &jpeg;
    }
    void TearDown() override {
        // Requests still queued are answered during this deletion, through the replaced table, so
        // the table is put back only afterwards. The leak and thread checks need both objects
        // gone.
        BEXO::PanoramaStitching::deleteInstance(st);
        BEXO::Context::deleteInstance(ctx);
        BEXO::setHandleLayer(nullptr);
        EXPECT_EQ(bexo::liveAllocations(), liveBefore);
        EXPECT_EQ(bexo::liveThreads(), 0);
        EXPECT_EQ(engineRefusals.load(), 0);
        bexo::regThreadSetExitDelayForTesting(1000000);
    }
    BEXO::StitchingInput request(int32_t y) {
        BEXO::StitchingInput in{};
        in.pImage = &kf;
        in.Y = y;
        in.direction = 0;
        return in;
    }

    BEXO::HandleLayerTable table{};
    KeyFrameSet frames;
    int64_t liveBefore = 0;
    BEXO::Context* ctx = nullptr;
    BEXO::PanoramaStitching* st = nullptr;
    BEXO::KeyFrameJPEG jpeg{};
    BEXO::KeyFrame kf{};
};

TEST_F(Concurrency, AsyncFromFourThreadsAndSyncFromTwoAreEachAnsweredOnce) {
    const int kAsync = 4, kSync = 2, kPerThread = 6;
    // Small key frames: the engine work is not the point here.
    const KeyFrameSet small = renderKeyFrames(1, 96, 64);
    // Changed before any thread starts, because all requests share it through kf. The bytes of
    // small must last until the last queued request is served.
    jpeg = {small.jpegs[0].data(), static_cast<BEXO::uint32>(small.jpegs[0].size())};
    std::vector<Answer> answers(kAsync * kPerThread);
    // Not vector<bool>: the threads write neighbouring elements at once, and packed bits would
    // share memory.
    std::vector<int> accepted(answers.size(), 0);
    std::atomic<int> syncMismatch{0}, syncAnswered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kAsync; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Each thread has its own range of slots, thread 3 for instance 18 to 23, so y and
                // accepted need no lock.
                const int k = t * kPerThread + i;
                answers[k].y = k;
                // A full queue refuses the request at once; retry a little later.
                int r;
                while ((r = st->Run_Async(request(k), &answers[k])) ==
                       static_cast<int>(BEXO::BEXO_STATUS_QUEUE_FULL))
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                accepted[k] = r == 0;
            }
        });
    for (int t = 0; t < kSync; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Runs from 1000 to 1011 over both threads; as 1000 is divisible by 4, each thread
                // goes through all four codes.
                const int32_t y = 1000 + t * kPerThread + i;
                const int r = runSyncWhenQueued(st, request(y));
                syncAnswered.fetch_add(1);
                if (static_cast<uint32_t>(r) != publicStatusForY(y)) syncMismatch.fetch_add(1);
            }
        });
    for (std::thread& th : threads) th.join();
    // A synchronous request is served after every queued asynchronous one; the
    // last asynchronous ones may still fill the queue when the threads end.
    BEXO::StitchingInput reset{};
    reset.flags = 1;
    // Once this returns, the earlier asynchronous requests have been answered and the counts below
    // are final.
    EXPECT_EQ(runSyncWhenQueued(st, reset), 0);
    EXPECT_EQ(syncAnswered.load(), kSync * kPerThread);
    EXPECT_EQ(syncMismatch.load(), 0);
    for (size_t k = 0; k < answers.size(); ++k) {
        ASSERT_EQ(accepted[k], 1) << k;
        EXPECT_EQ(answers[k].answers.load(), 1) << k;
        EXPECT_EQ(static_cast<uint32_t>(answers[k].status.load()), publicStatusForY(answers[k].y))
            << k;
    }
}

TEST_F(Concurrency, ResultQueriedWhileItIsBeingMade) {
    Answer fed[3], last;
    // One descriptor per request, since several can be queued at once and each must stay valid
    // until it is served.
    BEXO::KeyFrameJPEG jpegs[3] = {};
    BEXO::KeyFrame kfs[3] = {};
    for (int i = 0; i < 3; ++i) {
        jpegs[i] = {frames.jpegs[i].data(), static_cast<BEXO::uint32>(frames.jpegs[i].size())};
        kfs[i].type = 1;
        kfs[i].u.pKeyFrameJPEG = &jpegs[i];
        BEXO::StitchingInput in = request(0);
        in.pImage = &kfs[i];
        in.X = frames.X[i];
        in.direction = i == 0 ? -1 : 0;
        ASSERT_EQ(st->Run_Async(in, &fed[i]), 0);
    }
    BEXO::StitchingInput end{};
    end.flags = 2;
    end.direction = 0;
    ASSERT_EQ(st->Run_Async(end, &last), 0);
    // Until the end request is answered there is either no result or the whole one.
    bool sawResult = false;
    for (;;) {
        // Read before the query on purpose. Read after it, the result could arrive between a
        // failed query and this check, and the loop would end without having seen it.
        const bool answered = last.answers.load() == 1;
        BEXO::uint32 size = 0;
        // With no buffer the call only reports the size; the second call fetches the bytes.
        const int r = st->GetPanoramaResult(nullptr, &size);
        if (r == 0) {
            EXPECT_GT(size, 0u);
            std::vector<uint8_t> out(size);
            ASSERT_EQ(st->GetPanoramaResult(out.data(), &size), 0);
            EXPECT_TRUE(looksLikeJpeg(out));
            sawResult = true;
            break;
        }
        EXPECT_EQ(static_cast<uint32_t>(r), BEXO::BEXO_STATUS_NO_RESULT);
        if (answered) break;
        std::this_thread::yield();
    }
    EXPECT_TRUE(sawResult);
    // The result can be there before the callback that announces it has run.
    for (int i = 0; i < 20000 && last.answers.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    for (const Answer& a : fed) EXPECT_EQ(a.answers.load(), 1);
    // The wait above gives up after 20000 sleeps of 100 microseconds, at least 2 seconds, so a
    // lost callback fails here instead of hanging the test.
    EXPECT_EQ(last.answers.load(), 1);
}

TEST_F(Concurrency, DeleteWithRequestsStillQueuedAnswersEachOnce) {
    std::vector<Answer> answers(5);
    std::vector<int> accepted(answers.size(), 0);
    for (size_t k = 0; k < answers.size(); ++k) {
        answers[k].y = static_cast<int32_t>(k);
        // No retry here: a refused request simply stays at 0 in accepted.
        accepted[k] = st->Run_Async(request(static_cast<int32_t>(k)), &answers[k]) == 0;
    }
    BEXO::PanoramaStitching::deleteInstance(st);
    // Keeps TearDown from deleting the same object again.
    st = nullptr;
    for (size_t k = 0; k < answers.size(); ++k) {
        // Accepted is 0 or 1, so this one comparison also demands that a refused request gets no
        // callback.
        EXPECT_EQ(answers[k].answers.load(), accepted[k]) << k;
        if (accepted[k]) {
            EXPECT_EQ(static_cast<uint32_t>(answers[k].status.load()), publicStatusForY(answers[k].y));
        }
    }
    // Four values of at most 1 reach 4 only if all of the first four were accepted; the fifth may
    // be refused.
    EXPECT_GE(accepted[0] + accepted[1] + accepted[2] + accepted[3], 4);
}

}  // namespace
