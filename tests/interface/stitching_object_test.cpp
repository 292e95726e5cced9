/*
 * Drives a stitching object through its public calls while a fake handle layer records the feeds
 * and a callback log records the asynchronous answers. An accepted request takes one of five
 * records, waits in a queue and is fed on the worker thread; then a synchronous caller gets its
 * status back, or the callback runs on the worker. Closing the fake's gate holds the worker inside
 * a feed, so a test can fill the queue or begin a deletion in a known state. The X position often
 * doubles as a request number or as the status the fake shall return, and is found again in the
 * recorded arguments.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "BEXOPanorama.h"
#include "interface/panorama_stitching_impl.h"
#include "object_fixture.h"
#include "platform/test_hooks.h"

using namespace BEXO;

namespace {

const char kJpegFn[] = "bexoPanoStitchingFeedKeyframeJPEG";
const char kRawFn[] = "bexoPanoStitchingFeedKeyframeRaw";
// Kept as int because the tests hold the results of Run_Sync and Run_Async in int; the same bits
// as an unsigned constant would make the comparisons mix signs.
const int kQueueFull = static_cast<int>(0xF0010002u);

// Builds a request from a zeroed record, so a field without a parameter here stays 0. The defaults
// describe a plain feed: no flags, position 0, 0 and direction 0.
StitchingInput input(KeyFrame* kf, uint32 flags = 0, int32 X = 0, int32 Y = 0,
                     int32 direction = 0) {
    StitchingInput in{};
    in.pImage = kf;
    in.X = X;
    in.Y = Y;
    in.flags = flags;
    in.direction = direction;
    return in;
}

// Holds one object under test plus a ready JPEG frame and a ready raw frame. The frames point into
// the fixture's own members, so they stay valid for the worker until the test is torn down.
class StitchingObject : public ObjectFixture {
protected:
    // The object goes before the context it was created with. A test that deletes the object
    // itself must set obj to null afterwards, or it would be deleted a second time here; deleting
    // null is accepted and returns 0.
    void TearDown() override {
        PanoramaStitching::deleteInstance(obj);
        ObjectFixture::TearDown();
    }
    // Passing a null callback gives an object that takes synchronous requests only. The address of
    // userTag is the per-object value that comes back in each callback answer.
    PanoramaStitching* make(StitchingCallback cb = CallbackLog::stitching) {
        return PanoramaStitching::newInstance(ctx, stitchingConfig(), cb, &userTag);
    }

    PanoramaStitching* obj = nullptr;
    // Starts with the JPEG start-of-image marker and is otherwise zero. The tests look only at the
    // pointer and the length of 16 that reach the feed.
    uint8 jpegBytes[16] = {0xFF, 0xD8};
    KeyFrameJPEG jpeg{jpegBytes, sizeof(jpegBytes)};
    // Type 1 selects the JPEG member of the union and type 0 the raw one. The pointers start as
    // null and are filled in SetUp; the rotation of 90 differs from the default so that it can be
    // recognised in the feed's arguments.
    KeyFrame jpegFrame{{nullptr}, 1, 90};
    uint8 pixels[64] = {};
    Image raw{};
    KeyFrame rawFrame{{nullptr}, 0, 0};

    void SetUp() override {
        ObjectFixture::SetUp();
        jpegFrame.u.pKeyFrameJPEG = &jpeg;
        raw.pPtr = pixels;
        raw.sDim.width = 1920;
        raw.sDim.height = 1080;
        raw.sDim.stride = 1920;
        // Non-zero so that its arrival in the feed can be seen. The plane strides are left at 0,
        // which leaves them to be derived for each request.
        raw.sDim.chromaPadding = 64;
        raw.colorFormat = 1;
        rawFrame.u.pKeyFrameRaw = &raw;
    }
};

}  // namespace

// Follows one object from creation to deletion without any request in between.
TEST_F(StitchingObject, CreatedWithTheConfigurationAndDeleted) {
    obj = make();
    ASSERT_NE(obj, nullptr);
    std::vector<HlCall> init = fake.calls("bexoPanoStitchingInit");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].args, (std::vector<int64_t>{1920, 1080, 1}));
    EXPECT_EQ(init[0].f[0], 4.25f);
    EXPECT_EQ(init[0].f[1], 0.0014f);
    // The initialisation runs on the creating thread, unlike the feeds, which run on the worker.
    EXPECT_EQ(init[0].thread, std::this_thread::get_id());
    EXPECT_EQ(bexo::liveThreads(), 1);
    EXPECT_TRUE(errors().empty());

    EXPECT_EQ(PanoramaStitching::deleteInstance(obj), 0);
    // Keeps TearDown from deleting the object again.
    obj = nullptr;
    std::vector<HlCall> rel = fake.calls("bexoPanoStitchingRelease");
    ASSERT_EQ(rel.size(), 1u);
    EXPECT_NE(rel[0].handle, nullptr);
    EXPECT_EQ(rel[0].liveThreads, 0);  // the worker was joined first
    EXPECT_EQ(bexo::liveThreads(), 0);
    EXPECT_EQ(PanoramaStitching::deleteInstance(nullptr), 0);
}

// Projection kind 7 arrives at the handle layer as 0, while the configured 1 arrives as 1 in the
// creation test. The object is also created without a callback, which is no error in itself.
TEST_F(StitchingObject, AnyProjectionOtherThanOneIsSpherical) {
    StitchingConfiguration c = stitchingConfig();
    c.projectionKind = 7;
    obj = PanoramaStitching::newInstance(ctx, c, nullptr, nullptr);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(fake.calls("bexoPanoStitchingInit")[0].args[2], 0);
}

// Pins down which check answers when several rules are broken. Rotation comes first, then
// direction, and these two are checked whatever the flags; the case with rotation 45 and direction
// 5 therefore reports the rotation. The frame pointer, its type and its union pointer follow, and
// only for requests without flag 1 or 2. Flag 4 does not excuse a missing frame.
TEST_F(StitchingObject, RequestChecksInOrder) {
    obj = make();
    ASSERT_NE(obj, nullptr);
    KeyFrame badRotation = jpegFrame;
    badRotation.rotation = 45;
    KeyFrame badType = jpegFrame;
    badType.type = 2;
    KeyFrame nullRaw{{nullptr}, 0, 0};
    KeyFrame nullJpeg{{nullptr}, 1, 0};
    struct Case {
        bool async;
        StitchingInput in;
        uint32 code;
        const char* line;
    };
    const Case cases[] = {
        {false, input(&badRotation, 2), 0xF0000004u,
         "BEXO::PanoramaStitchingImplCpu::Run_Sync - Invalid parameter 'rotation'"},
        {true, input(&badRotation, 1), 0xF0000004u,
         "BEXO::PanoramaStitchingImplCpu::Run_Async - Invalid parameter 'rotation'"},
        {false, input(&badRotation, 0, 0, 0, 5), 0xF0000004u,
         "BEXO::PanoramaStitchingImplCpu::Run_Sync - Invalid parameter 'rotation'"},
        {false, input(nullptr, 1, 0, 0, 2), 0xF0000004u,
         "BEXO::PanoramaStitchingImplCpu::Run_Sync - Invalid parameter 'direction'"},
        {true, input(nullptr, 0, 0, 0, -2), 0xF0000004u,
         "BEXO::PanoramaStitchingImplCpu::Run_Async - Invalid parameter 'direction'"},
        {false, input(nullptr, 0), 0xF0000003u,
         "BEXO::PanoramaStitchingImplCpu::Run - Invalid parameter 'pImage'"},
        {true, input(nullptr, 4), 0xF0000003u,
         "BEXO::PanoramaStitchingImplCpu::Run - Invalid parameter 'pImage'"},
        {false, input(&badType, 0), 0xF0000003u,
         "BEXO::PanoramaStitchingImplCpu::Run - Invalid parameter 'pImage->type'"},
        {true, input(&nullRaw, 0), 0xF0000003u,
         "BEXO::PanoramaStitchingImplCpu::Run - Invalid parameter 'pImage->u.pKeyFrameRaw'"},
        {false, input(&nullJpeg, 0), 0xF0000003u,
         "BEXO::PanoramaStitchingImplCpu::Run - Invalid parameter 'pImage->u.pKeyFrameJPEG'"},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so the comparison below proves that exactly one error line was
        // written and that checking stopped at the first broken rule.
        log.clear();
        int st = c.async ? obj->Run_Async(c.in, nullptr) : obj->Run_Sync(c.in);
        EXPECT_EQ(static_cast<uint32>(st), c.code) << c.line;
        EXPECT_EQ(errors(), std::vector<std::string>{c.line});
    }
    // A refused request must reach neither the handle layer nor the callback.
    EXPECT_EQ(fake.requestCalls(), 0);
    EXPECT_TRUE(callbacks.answers().empty());
}

// Rotation 45 and direction 9 are both invalid as well, yet only the missing callback is reported,
// so that check precedes the parameter checks.
TEST_F(StitchingObject, AsyncWithoutCallbackIsRefusedFirst) {
    obj = make(nullptr);
    ASSERT_NE(obj, nullptr);
    KeyFrame bad = jpegFrame;
    bad.rotation = 45;
    EXPECT_EQ(static_cast<uint32>(obj->Run_Async(input(&bad, 0, 0, 0, 9), nullptr)), 0xF0000005u);
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            "BEXO::PanoramaStitchingImplCpu::Run_Async - Async function cannot be "
                            "called without 'cbFunc' being registered"}));
    EXPECT_EQ(fake.requestCalls(), 0);
    EXPECT_EQ(obj->Run_Sync(input(&jpegFrame)), 0);  // synchronous calls need no callback
}

// With flag 1 or 2 set the frame may be null or of an unknown type: type 5 would be refused with
// flags 0. No raw frame has been fed to this object, so both requests go to the JPEG feed.
TEST_F(StitchingObject, FlaggedRequestsSkipTheKeyFrameChecks) {
    obj = make();
    ASSERT_NE(obj, nullptr);
    KeyFrame oddType{{nullptr}, 5, 0};
    EXPECT_EQ(obj->Run_Sync(input(nullptr, 1, 3, 4, -1)), 0);
    EXPECT_EQ(obj->Run_Sync(input(&oddType, 3)), 0);
    EXPECT_TRUE(errors().empty());
    std::vector<HlCall> j = fake.calls(kJpegFn);
    ASSERT_EQ(j.size(), 2u);
    // Without a frame: null data, size and rotation 0, the request's flags and position.
    EXPECT_EQ(j[0].data, nullptr);
    // The order of the JPEG feed's arguments is size, rotation, flags, X, Y, direction. X is
    // therefore at index 3 and Y at index 4, which other tests rely on.
    EXPECT_EQ(j[0].args, (std::vector<int64_t>{0, 0, 1, 3, 4, -1}));
    EXPECT_EQ(j[1].args, (std::vector<int64_t>{0, 0, 3, 0, 0, 0}));
}

// A request without a frame goes to the feed of the kind used last. The third request follows a
// raw frame and lands in the raw feed; the fifth follows a JPEG frame and lands in the JPEG feed.
// The worker must carry this choice from one request to the next.
TEST_F(StitchingObject, FramesReachTheFeedOfTheirKind) {
    obj = make();
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->Run_Sync(input(&jpegFrame, 0, 11, -12, 0)), 0);
    EXPECT_EQ(obj->Run_Sync(input(&rawFrame, 0, 21, 22, 1)), 0);
    EXPECT_EQ(obj->Run_Sync(input(nullptr, 1, 5, 6, -1)), 0);     // after a raw frame
    EXPECT_EQ(obj->Run_Sync(input(&jpegFrame, 0, 31, 32, 1)), 0);
    EXPECT_EQ(obj->Run_Sync(input(nullptr, 2, 7, 8, 0)), 0);      // after a JPEG frame

    std::vector<HlCall> all = fake.calls();
    std::vector<std::string> order;
    for (const HlCall& c : all)
        if (c.fn != "bexoPanoStitchingInit") order.push_back(c.fn);
    EXPECT_EQ(order, (std::vector<std::string>{kJpegFn, kRawFn, kRawFn, kJpegFn, kJpegFn}));

    std::vector<HlCall> j = fake.calls(kJpegFn);
    EXPECT_EQ(j[0].data, jpegBytes);
    EXPECT_EQ(j[0].args, (std::vector<int64_t>{16, 90, 0, 11, -12, 0}));
    // Index 2 is the fifth request: the JPEG feed saw requests one, four and five.
    EXPECT_EQ(j[2].data, nullptr);
    EXPECT_EQ(j[2].args, (std::vector<int64_t>{0, 0, 2, 7, 8, 0}));

    std::vector<HlCall> r = fake.calls(kRawFn);
    EXPECT_EQ(r[0].data, pixels);
    // Plane strides filled from the generic stride; the caller's record is only read.
    EXPECT_EQ(r[0].args, (std::vector<int64_t>{1920, 1080, 1920, 1920, 64, 1, 0, 0, 21, 22, 1}));
    EXPECT_EQ(raw.sDim.planeStride[0], 0u);
    EXPECT_EQ(raw.sDim.planeStride[1], 0u);
    EXPECT_EQ(r[1].data, nullptr);
    // A raw feed without a frame has no data, sizes, strides or padding, but still carries colour
    // format 1. The flags are at index 7, followed by X, Y and direction.
    EXPECT_EQ(r[1].args, (std::vector<int64_t>{0, 0, 0, 0, 0, 1, 0, 1, 5, 6, -1}));
    for (const HlCall& c : all) {
        // The initialisation is left out because it runs on the creating thread; the feeds must
        // not run on the calling one.
        if (c.fn != "bexoPanoStitchingInit") {
            EXPECT_NE(c.thread, std::this_thread::get_id());
        }
    }
}

// The last key frame (flags 2) and a frame with flags 3 are fed like any
// other raw frame, so they need their strides just the same.
TEST_F(StitchingObject, FlaggedRawFramesGetDefaultStrides) {
    obj = make();
    ASSERT_NE(obj, nullptr);
    for (uint32 flags : {2u, 3u}) {
        // Differs from the width of 1920, so a stride taken from the width instead of the generic
        // stride would show up below.
        raw.sDim.stride = 1280;
        raw.sDim.planeStride[0] = raw.sDim.planeStride[1] = 0;
        EXPECT_EQ(obj->Run_Sync(input(&rawFrame, flags)), 0);
        // The last recorded call belongs to this request, because Run_Sync returns only after its
        // feed has run.
        HlCall c = fake.calls(kRawFn).back();
        EXPECT_EQ(c.args[2], 1280) << flags;
        EXPECT_EQ(c.args[3], 1280) << flags;
        EXPECT_EQ(c.args[7], flags);
        // The derived strides must go into the request's own copy. Written into the caller's
        // record, they would count as given strides at its next use.
        EXPECT_EQ(raw.sDim.planeStride[1], 0u);
    }
}

// A record reused for frames of another size, strides left at 0: each
// request's strides come from its own width.
TEST_F(StitchingObject, ReusedRecordTakesEachFramesOwnWidth) {
    obj = make();
    ASSERT_NE(obj, nullptr);
    // With the generic stride and the plane strides all 0, the width is the only source left.
    raw.sDim.stride = 0;
    raw.sDim.planeStride[0] = raw.sDim.planeStride[1] = raw.sDim.planeStride[2] = 0;
    // The second size is where a leftover would show: if the 1920 derived for the first frame
    // stayed in the record, the 1280 wide frame would be fed with a stride of 1920.
    const std::pair<uint32, uint32> sizes[] = {{1920, 1080}, {1280, 720}, {1080, 1920}};
    for (const auto& [w, h] : sizes) {
        raw.sDim.width = w;
        raw.sDim.height = h;
        EXPECT_EQ(obj->Run_Sync(input(&rawFrame, 0)), 0);
        const HlCall c = fake.calls(kRawFn).back();
        EXPECT_EQ((std::vector<int64_t>{c.args[0], c.args[1], c.args[2], c.args[3]}),
                  (std::vector<int64_t>{w, h, w, w}))
            << w;
        EXPECT_EQ(raw.sDim.planeStride[0], 0u);
    }
}

// The fake returns the request's X as its result, so each row chooses the handle layer status
// through its position. The stored status must match the answer after each request, and the final
// row shows that a success replaces an earlier failure.
TEST_F(StitchingObject, WorkerTranslatesAndStoresStatuses) {
    fake.feedStatus = [](const HlCall& c) { return static_cast<int>(c.args[3]); };  // X
    obj = make();
    ASSERT_NE(obj, nullptr);
    // The cast has no run-time check, so it holds only while newInstance creates an object of this
    // class.
    PanoramaStitchingImplCpu* impl = static_cast<PanoramaStitchingImplCpu*>(obj);
    const struct {
        int hl;
        uint32 code;
    } rows[] = {{5, 0xF0000004u}, {-1, 0xF0000001u}, {3, 0xF0010005u}, {16, 0xF0000002u},
                {0, 0u}};
    for (const auto& r : rows) {
        EXPECT_EQ(static_cast<uint32>(obj->Run_Sync(input(&jpegFrame, 0, r.hl))), r.code) << r.hl;
        EXPECT_EQ(static_cast<uint32>(impl->LastStatus()), r.code);
    }
    // The asynchronous path must translate as well: result 6 reaches the callback as 0xF0010007.
    ASSERT_EQ(obj->Run_Async(input(&jpegFrame, 0, 6), nullptr), 0);
    ASSERT_TRUE(callbacks.waitFor(1));
    EXPECT_EQ(static_cast<uint32>(callbacks.answers()[0].status), 0xF0010007u);
}

// Sends twelve requests through five records, so records have to be reused along the way. Only
// request 2 fails, with result 3, which must turn up as 0xF0010005 in the third answer and in no
// other.
TEST_F(StitchingObject, AsyncAnswersComeInOrderOnTheWorker) {
    fake.feedStatus = [](const HlCall& c) { return c.args[3] == 2 ? 3 : 0; };
    obj = make();
    ASSERT_NE(obj, nullptr);
    int req[12];
    for (int i = 0; i < 12; ++i) {
        int st;
        // A full free list answers at once; try again until the worker freed a record.
        while ((st = obj->Run_Async(input(&jpegFrame, 0, i), &req[i])) == kQueueFull)
            std::this_thread::yield();
        ASSERT_EQ(st, 0);
    }
    ASSERT_TRUE(callbacks.waitFor(12));
    // Gives a surplus callback time to arrive, so that the count below also catches a request
    // answered twice.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<CallbackAnswer> a = callbacks.answers();
    ASSERT_EQ(a.size(), 12u);  // once each
    std::vector<HlCall> feeds = fake.calls(kJpegFn);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(a[i].pRequestUserData, &req[i]);
        EXPECT_EQ(a[i].pUserData, &userTag);
        EXPECT_EQ(static_cast<uint32>(a[i].status), i == 2 ? 0xF0010005u : 0u);
        // The callback runs on the same thread that fed the request, not on the caller's.
        EXPECT_EQ(a[i].thread, feeds[i].thread);
        EXPECT_NE(a[i].thread, std::this_thread::get_id());
        EXPECT_EQ(feeds[i].args[3], i);
    }
}

// Fixes the limit at five requests: one held by the worker and four waiting. A sixth is refused at
// once, whether it is asynchronous or synchronous, instead of making the caller wait.
TEST_F(StitchingObject, FiveRecordsFourQueued) {
    obj = make();
    ASSERT_NE(obj, nullptr);
    // The gate has to be closed before the first request. Otherwise the worker could finish
    // requests while the others are being sent, and the sixth might find a free record.
    fake.closeGate();
    int req[6];
    ASSERT_EQ(obj->Run_Async(input(&jpegFrame, 0, 0), &req[0]), 0);
    ASSERT_TRUE(fake.waitHeld(1));  // the worker holds one record
    for (int i = 1; i < 5; ++i) ASSERT_EQ(obj->Run_Async(input(&jpegFrame, 0, i), &req[i]), 0);
    log.clear();
    EXPECT_EQ(obj->Run_Async(input(&jpegFrame, 0, 5), &req[5]), kQueueFull);
    EXPECT_EQ(obj->Run_Sync(input(&jpegFrame, 0, 6)), kQueueFull);
    const std::string full =
        "BEXO::PanoramaStitchingImplCpu::Run - Too many concurrent requests. Panorama queue is "
        "full.";
    EXPECT_EQ(errors(), (std::vector<std::string>{full, full}));
    // Only the held request has reached the handle layer; the four others still wait.
    EXPECT_EQ(fake.requestCalls(), 1);
    fake.openGate();
    ASSERT_TRUE(callbacks.waitFor(5));
    EXPECT_EQ(obj->Run_Sync(input(&jpegFrame, 0, 7)), 0);  // records came back
    std::vector<HlCall> feeds = fake.calls(kJpegFn);
    // Five accepted requests plus the one sent after the gate opened; the two refused ones, with X
    // 5 and 6, are absent.
    ASSERT_EQ(feeds.size(), 6u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(feeds[i].args[3], i);
    EXPECT_EQ(feeds[5].args[3], 7);  // the refused requests reached nothing
    std::vector<CallbackAnswer> a = callbacks.answers();
    ASSERT_EQ(a.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(a[i].pRequestUserData, &req[i]);
}

// Several threads wait on synchronous requests at once; each must get the
// answer of its own request, and only after that request ran.
TEST_F(StitchingObject, ConcurrentSyncCallersGetTheirOwnAnswers) {
    fake.feedStatus = [](const HlCall& c) { return static_cast<int>(c.args[3]); };  // X
    obj = make();
    ASSERT_NE(obj, nullptr);
    const int kThreads = 3, kRounds = 150;
    // Thread t sends X = t + 1, which the fake returns as results 1, 2 and 3. The three codes
    // differ, so an answer handed to the wrong caller is noticed.
    const uint32 expected[kThreads] = {0xF0010003u, 0xF0010004u, 0xF0010005u};
    std::atomic<int> wrong{0}, early{0};
    std::atomic<bool> stopAsync{false};
    int asyncTag = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                int st;
                // A full queue is expected under this load and is no failure, so the same request
                // is sent again until it is accepted.
                while ((st = obj->Run_Sync(input(&jpegFrame, 0, t + 1, round))) == kQueueFull)
                    std::this_thread::yield();
                if (static_cast<uint32>(st) != expected[t]) ++wrong;
                bool ran = false;
                // Looks for the caller's own feed, which thread number and round together make
                // unique. If it is not recorded by the time Run_Sync has returned, the caller was
                // released too early.
                for (const HlCall& c : fake.calls(kJpegFn))
                    if (c.args[3] == t + 1 && c.args[4] == round) ran = true;
                if (!ran) ++early;
            }
        });
    // Asynchronous answers in between must not disturb the synchronous ones.
    std::thread async([&] {
        // Sends up to 200 requests with X 6, whose code 0xF0010007 no synchronous caller expects.
        // Refused ones are not counted and are simply tried again after the pause.
        for (int sent = 0; sent < 200 && !stopAsync;) {
            if (obj->Run_Async(input(&jpegFrame, 0, 6), &asyncTag) == 0) ++sent;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (std::thread& t : threads) t.join();
    // Set only after the synchronous callers are done, so that asynchronous traffic can accompany
    // them; the sender may still finish its 200 earlier.
    stopAsync = true;
    async.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(early.load(), 0);
    // Deletion answers what is still queued and joins the worker, so the callback log is complete
    // when it is read below.
    PanoramaStitching::deleteInstance(obj);
    obj = nullptr;
    for (const CallbackAnswer& a : callbacks.answers())
        EXPECT_EQ(static_cast<uint32>(a.status), 0xF0010007u);
}

// The shared helper holds request 0 in the JPEG feed, queues four more and deletes the object
// meanwhile. Nothing else has to happen once all are queued, hence the empty function. The helper
// also sets obj to null.
TEST_F(StitchingObject, DeletingAnswersEveryQueuedRequestFirst) {
    obj = make();
    ASSERT_NE(obj, nullptr);
    deleteWhileFiveQueued(
        obj, [&](int i, int* tag) { return obj->Run_Async(input(&jpegFrame, 0, i), tag); }, [] {},
        kJpegFn, "bexoPanoStitchingRelease");
}

// Once the deletion has begun, new requests are turned away with the same code and error line as
// on a full queue. Only one request is outstanding here, so the refusal comes from the stop and
// not from a lack of records.
TEST_F(StitchingObject, RequestsWhileStoppingAreRefused) {
    obj = make();
    ASSERT_NE(obj, nullptr);
    fake.closeGate();
    int first = 0;
    ASSERT_EQ(obj->Run_Async(input(&jpegFrame, 0, 1), &first), 0);
    ASSERT_TRUE(fake.waitHeld(1));
    std::thread deleter([&] { PanoramaStitching::deleteInstance(obj); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the stop record is queued
    log.clear();
    // This call is valid only because the closed gate keeps the worker busy and the deletion
    // waiting. The gate must not open before the call has returned, or the object could be gone.
    EXPECT_EQ(obj->Run_Async(input(&jpegFrame, 0, 2), nullptr), kQueueFull);
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            "BEXO::PanoramaStitchingImplCpu::Run - Too many concurrent requests. "
                            "Panorama queue is full."}));
    fake.openGate();
    deleter.join();
    obj = nullptr;
    // The request accepted before the stop is fed and answered once; the refused one leaves no
    // trace in either log.
    EXPECT_EQ(fake.count(kJpegFn), 1);
    ASSERT_EQ(callbacks.answers().size(), 1u);
}

// The size argument works both ways: it brings in the capacity of the destination and takes back
// the size of the result. It is therefore required even when the destination is null, which asks
// for the size alone.
TEST_F(StitchingObject, PanoramaResultAnswers) {
    obj = make();
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(static_cast<uint32>(obj->GetPanoramaResult(nullptr, nullptr)), 0xF0000003u);
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            "BEXO::PanoramaStitchingImplCpu::GetPanoramaResult - Invalid "
                            "parameter 'pSize'"}));
    EXPECT_EQ(fake.count("bexoPanoStitchingGetResult"), 0);

    // Asking for the size when there is no result is an ordinary answer:
    // debug, not error. Copying a result that is not there is an error.
    uint32 size = 77;
    log.clear();
    fake.getResultStatus = 19;
    EXPECT_EQ(static_cast<uint32>(obj->GetPanoramaResult(nullptr, &size)), 0xF0010006u);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(errors().empty());
    EXPECT_TRUE(log.has(ANDROID_LOG_DEBUG, "BEXO",
                        "BEXO::PanoramaStitchingImplCpu::GetPanoramaResult - failed res=19"));
    std::vector<uint8> none(16);
    size = 16;
    log.clear();
    // The same status 19 as before, but with a destination, so the line is now logged as an error.
    EXPECT_EQ(static_cast<uint32>(obj->GetPanoramaResult(none.data(), &size)), 0xF0010006u);
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            "BEXO::PanoramaStitchingImplCpu::GetPanoramaResult - failed res=19"}));

    log.clear();
    fake.getResultStatus = 0;
    fake.resultSize = 5000;
    EXPECT_EQ(obj->GetPanoramaResult(nullptr, &size), 0);
    EXPECT_EQ(size, 5000u);
    EXPECT_TRUE(errors().empty());

    // A destination too small for the result: the needed size comes back
    // with a general failure; the capacity reached the handle layer.
    std::vector<uint8> dst(100);
    size = 100;
    fake.getResultStatus = bexo::kStatusBufferTooSmall;
    // Status 21 has no code of its own and becomes the general failure. A caller recognises the
    // case by the size, which went in as 100 and came back as 5000.
    EXPECT_EQ(static_cast<uint32>(obj->GetPanoramaResult(dst.data(), &size)), 0xF0000001u);
    EXPECT_EQ(size, 5000u);
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            "BEXO::PanoramaStitchingImplCpu::GetPanoramaResult - failed res=21"}));
    HlCall c = fake.calls("bexoPanoStitchingGetResult").back();
    EXPECT_EQ(c.data, dst.data());
    EXPECT_EQ(c.args[0], 100);
}

// Synchronous callers whose requests were queued before the deletion get
// their answers, and the deletion waits until they have taken them.
TEST_F(StitchingObject, DeletingAnswersWaitingSyncCallers) {
    fake.feedStatus = [](const HlCall& c) { return static_cast<int>(c.args[3]); };  // X
    obj = make();
    ASSERT_NE(obj, nullptr);
    fake.closeGate();
    // -1 stands for no answer yet and matches neither expected code.
    std::atomic<int> first{-1}, second{-1};
    std::thread a([&] { first = obj->Run_Sync(input(&jpegFrame, 0, 1)); });
    // Waiting here makes a's request the held one and fixes the order before b sends its own.
    ASSERT_TRUE(fake.waitHeld(1));
    std::thread b([&] { second = obj->Run_Sync(input(&jpegFrame, 0, 2)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // b is queued
    std::thread deleter([&] { PanoramaStitching::deleteInstance(obj); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Must come before the joins: with the gate closed, none of the three threads could finish.
    fake.openGate();
    a.join();
    b.join();
    deleter.join();
    obj = nullptr;
    EXPECT_EQ(static_cast<uint32>(first.load()), 0xF0010003u);
    EXPECT_EQ(static_cast<uint32>(second.load()), 0xF0010004u);
    EXPECT_EQ(fake.count(kJpegFn), 2);
    EXPECT_EQ(bexo::liveThreads(), 0);
}
