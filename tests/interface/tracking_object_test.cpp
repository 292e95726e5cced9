/*
 * Drives a PanoramaTracking object against a fake tracker that records its calls, and checks
 * return codes, log lines, threads, and which frames, rotations and flags get through. The fixture
 * prepares one landscape and one portrait frame over the same pixel buffer; a test creates the
 * object, sends requests through Run_Sync or Run_Async, then compares what the fake, the log and
 * the callback log collected. Sync answers come back through the return value and an optional
 * output, async ones through the callback. The recorded lists grow over a test, so counts and
 * answer numbers depend on the requests sent before them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "BEXOPanorama.h"
#include "interface/panorama_tracking_impl.h"
#include "object_fixture.h"
#include "platform/test_hooks.h"

using namespace BEXO;

namespace {

const char kTrackFn[] = "bexoPanoTracking";

// Compares all five fields exactly, with no tolerance, because an answer should arrive as the
// tracker gave it.
bool sameOutput(const TrackingOutput& a, const TrackingOutput& b) {
    return a.isKeyFrame == b.isKeyFrame && a.X == b.X && a.Y == b.Y && a.speed == b.speed &&
           a.direction == b.direction;
}

class TrackingObject : public ObjectFixture {
protected:
    void SetUp() override {
        ObjectFixture::SetUp();
        landscape.pPtr = pixels;
        landscape.sDim.width = 1920;
        landscape.sDim.height = 1080;
        landscape.colorFormat = 1;
        // The copy takes over the pixel pointer and colour format, so it has to follow the lines
        // that set them; only the size and stride differ afterwards.
        portrait = landscape;
        portrait.sDim.width = 1080;
        portrait.sDim.height = 1920;
        // Turned frames are read at the configured stride, so their rows must
        // lie that far apart.
        portrait.sDim.planeStride[0] = 1920;
    }
    // Runs before the base TearDown, while the context the object was created with is still in
    // place. obj is null here when a test has already deleted its object.
    void TearDown() override {
        PanoramaTracking::deleteInstance(obj);
        ObjectFixture::TearDown();
    }
    // Passing nullptr for cb gives an object that answers sync requests only. The address of
    // userTag should come back as pUserData in each callback.
    PanoramaTracking* make(TrackingCallback cb = CallbackLog::tracking) {
        return PanoramaTracking::newInstance(ctx, trackingConfig(1920, 1080), cb, &userTag);
    }

    PanoramaTracking* obj = nullptr;
    // Only the address counts: tests compare it with the pointer the tracker received. Frames
    // declare 1920 x 1080 pixels over these 32 bytes, so a tracker that really read them would run
    // past the end.
    uint8 pixels[32] = {};
    Image landscape{};
    Image portrait{};
};

}  // namespace

// Created from a thread of its own: the tracker is initialised there, tracked
// on the worker and released on the deleting thread once the worker is gone.
TEST_F(TrackingObject, EachPhaseOnItsThread) {
    std::thread::id creator;
    std::thread t([&] {
        creator = std::this_thread::get_id();
        obj = make();
    });
    // The join orders the writes to creator and obj before the reads below.
    t.join();
    ASSERT_NE(obj, nullptr);
    std::vector<HlCall> init = fake.calls("bexoPanoTrackingInit");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].thread, creator);
    // The generic stride fills both plane strides before the tracker sees them.
    EXPECT_EQ(init[0].args, (std::vector<int64_t>{1920, 1080, 1920, 1920, 1}));
    EXPECT_EQ(init[0].f[0], 65.5f);

    TrackingOutput out{};
    EXPECT_EQ(obj->Run_Sync(&landscape, {0, 0}, &out), 0);
    std::vector<HlCall> track = fake.calls(kTrackFn);
    ASSERT_EQ(track.size(), 1u);
    // Tracking belongs to neither the creating thread nor the calling one, even though Run_Sync
    // blocks the caller until the answer is there.
    EXPECT_NE(track[0].thread, creator);
    EXPECT_NE(track[0].thread, std::this_thread::get_id());

    EXPECT_EQ(PanoramaTracking::deleteInstance(obj), 0);
    // TearDown deletes whatever obj still points to, so without this line the object would be
    // deleted twice.
    obj = nullptr;
    std::vector<HlCall> rel = fake.calls("bexoPanoTrackingRelease");
    ASSERT_EQ(rel.size(), 1u);
    EXPECT_EQ(rel[0].thread, std::this_thread::get_id());
    EXPECT_EQ(rel[0].liveThreads, 0);
    EXPECT_EQ(fake.calls().back().fn, "bexoPanoTrackingRelease");
}

// Several cases break more than one rule at once; the single expected log line shows which check
// came first. A landscape frame at 45 degrees, for example, must be reported for its rotation, not
// its size.
TEST_F(TrackingObject, FrameChecksInOrder) {
    obj = make();
    ASSERT_NE(obj, nullptr);
    Image noPixels = landscape;
    noPixels.pPtr = nullptr;
    noPixels.colorFormat = 2;  // the pointer is checked before the format
    Image otherFormat = portrait;
    otherFormat.colorFormat = 2;  // the format is checked before the size
    const char* kSize = "BEXO::PanoramaTrackingImplCpu::Run - Invalid parameter 'pImage->sDim' and rotation";
    struct Case {
        Image* img;
        int32 rotation;
        // Flags 1 and 2 make a request skip these checks. The value 4 sets neither bit, so the
        // frame without pixels is still refused.
        uint32 flags;
        uint32 code;
        const char* line;
    };
    // Rotations 0 and 180 need the configured 1920 x 1080, while 90 and 270 need the sides
    // swapped. -90 is not taken as 270 but refused as a rotation.
    const Case cases[] = {
        {nullptr, 0, 0, 0xF0000003u, "BEXO::PanoramaTrackingImplCpu::Run - Invalid parameter 'pImage'"},
        {&noPixels, 0, 4, 0xF0000003u,
         "BEXO::PanoramaTrackingImplCpu::Run - Invalid parameter 'pImage->pPtr'"},
        {&otherFormat, 0, 0, 0xF0000004u,
         "BEXO::PanoramaTrackingImplCpu::Run - Unsupported Color Format"},
        {&portrait, 0, 0, 0xF0000004u, kSize},
        {&portrait, 180, 0, 0xF0000004u, kSize},
        {&landscape, 90, 0, 0xF0000004u, kSize},
        {&landscape, 270, 0, 0xF0000004u, kSize},
        {&landscape, 45, 0, 0xF0000004u,
         "BEXO::PanoramaTrackingImplCpu::Run - Invalid parameter 'rotation'"},
        {&portrait, -90, 0, 0xF0000004u,
         "BEXO::PanoramaTrackingImplCpu::Run - Invalid parameter 'rotation'"},
    };
    for (const Case& c : cases) {
        for (bool async : {false, true}) {
            log.clear();
            // The sevens would show any write to the output of a refused sync request.
            TrackingOutput out{7, 7, 7, 7, 7};
            // Both entry points must give the same code and the same "Run" log line, so the frame
            // checks have to behave alike for sync and async requests.
            int st = async ? obj->Run_Async(c.img, {c.rotation, c.flags}, nullptr)
                           : obj->Run_Sync(c.img, {c.rotation, c.flags}, &out);
            EXPECT_EQ(static_cast<uint32>(st), c.code) << c.line << " rotation " << c.rotation;
            EXPECT_EQ(errors(), std::vector<std::string>{c.line});
            EXPECT_TRUE(sameOutput(out, {7, 7, 7, 7, 7}));
        }
    }
    EXPECT_EQ(fake.requestCalls(), 0);
    // A refused async request is answered by its return code alone; the callback must not fire as
    // well.
    EXPECT_TRUE(callbacks.answers().empty());

    // A frame whose rows are closer than the configured stride would be read
    // past its end; one whose rows are further apart would be read askew.
    Image packedPortrait = portrait, widePortrait = portrait, wideLandscape = landscape,
          wideGeneric = landscape;
    // With no stride given the rows lie one width apart, here 1080 bytes against the configured
    // 1920.
    packedPortrait.sDim.planeStride[0] = 0;
    widePortrait.sDim.planeStride[0] = 2048;
    wideLandscape.sDim.planeStride[0] = 12345;
    // The plane stride is zero in this frame, so the generic stride decides, and one byte too many
    // is enough for a refusal.
    wideGeneric.sDim.stride = 1921;
    const struct {
        Image* img;
        int32 rotation;
    } refused[] = {{&packedPortrait, 90}, {&packedPortrait, 270}, {&widePortrait, 90},
                   {&wideLandscape, 0},   {&wideLandscape, 180},  {&wideGeneric, 0}};
    for (const auto& r : refused) {
        log.clear();
        EXPECT_EQ(static_cast<uint32>(obj->Run_Sync(r.img, {r.rotation, 0}, nullptr)),
                  0xF0000004u);
        EXPECT_EQ(errors(), std::vector<std::string>{kSize});
    }
    EXPECT_EQ(fake.requestCalls(), 0);

    // The frames the checks accept.
    log.clear();
    // Spelled out, the stride equals the frame width; the other tests leave it at zero and pass as
    // well.
    landscape.sDim.planeStride[0] = 1920;
    const struct {
        Image* img;
        int32 rotation;
    } accepted[] = {{&landscape, 0}, {&landscape, 180}, {&portrait, 90}, {&portrait, 270}};
    for (const auto& a : accepted) EXPECT_EQ(obj->Run_Sync(a.img, {a.rotation, 0}, nullptr), 0);
    std::vector<HlCall> track = fake.calls(kTrackFn);
    ASSERT_EQ(track.size(), 4u);
    // Each Run_Sync returns only after its answer, so call i belongs to accepted[i].
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(track[i].data, pixels);
        EXPECT_EQ(track[i].args, (std::vector<int64_t>{accepted[i].rotation, 0}));
    }
    EXPECT_TRUE(errors().empty());
}

// A landscape view of a sensor that stores portrait frames: the configured
// stride holds the stored rows of a frame turned by 90 or 270 degrees only.
TEST_F(TrackingObject, AStrideForTurnedFramesOnly) {
    TrackingConfiguration c = trackingConfig(1920, 1080);
    // Smaller than the configured width of 1920, yet creation must succeed, because a turned frame
    // has rows of only 1080 pixels.
    c.sDim.stride = 1080;
    obj = PanoramaTracking::newInstance(ctx, c, CallbackLog::tracking, &userTag);
    ASSERT_NE(obj, nullptr);
    Image stored = portrait, unturned = landscape;
    stored.sDim.planeStride[0] = 1080;
    // This stride agrees with the configuration, so the refusal below comes from the rows
    // themselves: 1920 pixels do not fit into 1080.
    unturned.sDim.planeStride[0] = 1080;
    EXPECT_EQ(obj->Run_Sync(&stored, {90, 0}, nullptr), 0);
    EXPECT_EQ(obj->Run_Sync(&stored, {270, 0}, nullptr), 0);
    EXPECT_TRUE(errors().empty());
    for (int32 rotation : {0, 180}) {
        log.clear();
        EXPECT_EQ(static_cast<uint32>(obj->Run_Sync(&unturned, {rotation, 0}, nullptr)), 0xF0000004u);
        EXPECT_EQ(errors(), std::vector<std::string>{
                                "BEXO::PanoramaTrackingImplCpu::Run - Invalid parameter 'pImage->sDim' and rotation"});
    }
    EXPECT_EQ(fake.calls(kTrackFn).size(), 2u);
}

TEST_F(TrackingObject, AsyncWithoutCallbackIsRefused) {
    obj = make(nullptr);
    ASSERT_NE(obj, nullptr);
    // The null frame and the rotation of 45 would be refused too, but the missing callback is
    // checked first and is the only fault logged.
    EXPECT_EQ(static_cast<uint32>(obj->Run_Async(nullptr, {45, 0}, nullptr)), 0xF0000005u);
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            "BEXO::PanoramaTrackingImplCpu::Run_Async - Async function cannot be "
                            "called without 'cbFunc' being registered"}));
    EXPECT_EQ(fake.requestCalls(), 0);
}

TEST_F(TrackingObject, SyncAnswersCopyTheOutputOnlyWhenAsked) {
    obj = make();
    ASSERT_NE(obj, nullptr);
    TrackingOutput out{};
    EXPECT_EQ(obj->Run_Sync(&landscape, {0, 0}, &out), 0);
    // fakeTrackerAnswer(n) is the output expected for the n-th tracked frame, counted from 1.
    EXPECT_TRUE(sameOutput(out, fakeTrackerAnswer(1)));
    EXPECT_EQ(obj->Run_Sync(&landscape, {180, 0}, nullptr), 0);  // tracked, nothing written
    EXPECT_EQ(fake.count(kTrackFn), 2);
    PanoramaTrackingImplCpu* impl = static_cast<PanoramaTrackingImplCpu*>(obj);
    // The second answer is kept in the object even though the caller passed no output for it.
    EXPECT_TRUE(sameOutput(impl->LastOutput(), fakeTrackerAnswer(2)));

    // A tracker status is translated before it reaches the caller: 5 becomes 0xF0000001 and 6
    // becomes 0xF0010007. A failing status does not hold back the output, so out still receives
    // the third answer.
    fake.trackingStatus = [](const HlCall&) { return 5; };
    EXPECT_EQ(static_cast<uint32>(obj->Run_Sync(&landscape, {0, 0}, &out)), 0xF0000001u);
    EXPECT_EQ(static_cast<uint32>(impl->LastStatus()), 0xF0000001u);
    EXPECT_TRUE(sameOutput(out, fakeTrackerAnswer(3)));
    fake.trackingStatus = [](const HlCall&) { return 6; };
    EXPECT_EQ(static_cast<uint32>(obj->Run_Sync(&landscape, {0, 0}, &out)), 0xF0010007u);
}

TEST_F(TrackingObject, AsyncAnswersCarryTheOutputAndBothPointers) {
    obj = make();
    ASSERT_NE(obj, nullptr);
    int req[8];
    for (int i = 0; i < 8; ++i) {
        int st;
        // Eight requests compete for five records, so a full queue is expected and retried. A
        // refused attempt never reaches the tracker and leaves the answer numbers undisturbed.
        while ((st = obj->Run_Async(&landscape, {0, 0}, &req[i])) ==
               static_cast<int>(0xF0010002u))
            std::this_thread::yield();
        ASSERT_EQ(st, 0);
    }
    ASSERT_TRUE(callbacks.waitFor(8));
    std::vector<CallbackAnswer> a = callbacks.answers();
    std::vector<HlCall> track = fake.calls(kTrackFn);
    ASSERT_EQ(a.size(), 8u);
    // Answers must come in the order of submission, each with its own request pointer, and on the
    // thread that ran the tracker for it.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(a[i].status, 0);
        EXPECT_TRUE(sameOutput(a[i].output, fakeTrackerAnswer(i + 1))) << i;
        EXPECT_EQ(a[i].pUserData, &userTag);
        EXPECT_EQ(a[i].pRequestUserData, &req[i]);
        EXPECT_EQ(a[i].thread, track[i].thread);
    }
}

// Reset and end skip the checks, but a frame they carry is read only when it
// fits the configuration; the request itself always reaches the tracker.
TEST_F(TrackingObject, FlaggedRequestsHandOnOnlyFramesThatFit) {
    obj = make();
    ASSERT_NE(obj, nullptr);
    Image noPixels = landscape;
    noPixels.pPtr = nullptr;
    Image otherFormat = landscape;
    otherFormat.colorFormat = 2;
    const struct {
        Image* img;
        int32 rotation;
        uint32 flags;
        // Whether the tracker should receive the pixel pointer; otherwise it must get null.
        bool read;
    } cases[] = {
        {&landscape, 0, 1, true},    {&landscape, 180, 2, true},  {&portrait, 90, 3, true},
        {&portrait, 0, 1, false},    {&landscape, 90, 2, false},  {&landscape, 45, 3, false},
        {&otherFormat, 0, 1, false}, {&noPixels, 0, 2, false},    {nullptr, 0, 1, false},
    };
    for (const auto& c : cases) {
        TrackingOutput out{};
        EXPECT_EQ(obj->Run_Sync(c.img, {c.rotation, c.flags}, &out), 0);
        HlCall call = fake.calls(kTrackFn).back();
        EXPECT_EQ(call.data, c.read ? static_cast<const void*>(pixels) : nullptr)
            << "flags " << c.flags << " rotation " << c.rotation;
        // Rotation and flags are passed on unchanged, even a rotation of 45 that an unflagged
        // request would be refused for.
        EXPECT_EQ(call.args, (std::vector<int64_t>{c.rotation, c.flags}));
        // With both flags set, only what was handed to the tracker is checked, not the outputs.
        if (c.flags != 3) {
            EXPECT_EQ(out.isKeyFrame, 0);  // the reset or end happened
            EXPECT_EQ(out.X, 0);
            EXPECT_EQ(out.Y, 0);
        }
    }
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(fake.count(kTrackFn), 9);
}

// A request whose outputs the tracker leaves alone answers zeros and the
// direction last answered, not what an earlier request left in its record.
TEST_F(TrackingObject, UnwrittenOutputsStartFromDefinedValues) {
    obj = make();
    ASSERT_NE(obj, nullptr);
    // The nines must all be overwritten, which tells a written zero from an output left alone.
    TrackingOutput out{9, 9, 9, 9, 9};
    EXPECT_EQ(obj->Run_Sync(nullptr, {0, 1}, &out), 0);
    EXPECT_TRUE(sameOutput(out, {0, 0, 0, 0, -1}));  // no direction decided yet
    // Cycle every record through a frame with non-zero outputs.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(obj->Run_Sync(&landscape, {0, 0}, &out), 0);
    // The reset above also reached the tracker, yet the fifth frame gets answer 5, so the
    // numbering does not include the reset.
    EXPECT_TRUE(sameOutput(out, fakeTrackerAnswer(5)));
    int req[5];
    // Five requests fit the five records, so no retry for a full queue is needed.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(obj->Run_Async(nullptr, {0, 1}, &req[i]), 0);
    ASSERT_TRUE(callbacks.waitFor(5));
    for (const CallbackAnswer& a : callbacks.answers())
        EXPECT_TRUE(sameOutput(a.output, {0, 0, 0, 0, fakeTrackerAnswer(5).direction}));
    // An end request keeps the last direction just as the resets did.
    EXPECT_EQ(obj->Run_Sync(nullptr, {0, 2}, &out), 0);
    EXPECT_TRUE(sameOutput(out, {0, 0, 0, 0, fakeTrackerAnswer(5).direction}));
}

TEST_F(TrackingObject, FreeListOfFiveAndDeletionAnswersTheQueue) {
    obj = make();
    ASSERT_NE(obj, nullptr);
    deleteWhileFiveQueued(
        obj, [&](int, int* tag) { return obj->Run_Async(&landscape, {0, 0}, tag); },
        [&] {
            // A sixth request finds no free record.
            log.clear();
            TrackingOutput out{3, 3, 3, 3, 3};
            // A sync caller is refused at once instead of waiting for a record, and its output
            // stays untouched.
            EXPECT_EQ(static_cast<uint32>(obj->Run_Sync(&landscape, {0, 0}, &out)), 0xF0010002u);
            EXPECT_TRUE(sameOutput(out, {3, 3, 3, 3, 3}));
            EXPECT_EQ(errors(), (std::vector<std::string>{
                                    "BEXO::PanoramaTrackingImplCpu::Run - Too many concurrent "
                                    "requests. Panorama queue is full."}));
        },
        kTrackFn, "bexoPanoTrackingRelease");
}

TEST_F(TrackingObject, ConcurrentSyncCallersGetTheirOwnOutputs) {
    // Derives the status from the rotation, so each caller can recognise its own answer: rotation
    // 180 gives 180 / 90 = 2, which arrives as 0xF0010004.
    fake.trackingStatus = [](const HlCall& c) { return static_cast<int>(c.args[0]) / 90; };
    obj = make();
    ASSERT_NE(obj, nullptr);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            // Rotation 0, 90, 180 answer handle-layer status 0, 1, 2.
            const uint32 expected[3] = {0u, 0xF0010003u, 0xF0010004u};
            Image* img = t == 1 ? &portrait : &landscape;
            for (int round = 0; round < 150; ++round) {
                TrackingOutput out{};
                int st;
                while ((st = obj->Run_Sync(img, {90 * t, 0}, &out)) ==
                       static_cast<int>(0xF0010002u))
                    std::this_thread::yield();
                // A status belonging to another thread's request counts as wrong, and so does an
                // output left at zero. The key frame flag must be set even when the status is a
                // failure.
                if (static_cast<uint32>(st) != expected[t] || out.isKeyFrame != 1) ++wrong;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // Three threads with 150 rounds each make 450 calls; attempts refused for a full queue are not
    // among them.
    EXPECT_EQ(fake.count(kTrackFn), 450);
}
