// What the public stitching object answers to requests whose records or
// layouts are unusual but allowed by the header, over the real engine.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "BEXOPanorama.h"
#include "engine/registration_thread.h"
#include "support/guarded_bytes.h"
#include "support/nv21.h"
#include "support/panorama_run.h"

namespace {

using BEXO::uint32;

const uint32 kNullPointer = 0xF0000003u, kNotSupported = 0xF0000004u,
             kNoResult = 0xF0010006u;
const int kW = 160, kH = 120;

struct Answers {
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> status;
    bool holdFirst = false;  // the first callback waits until released
    bool released = false;
    static int callback(int st, BEXO::StitchingOutput, void* user, void*) {
        Answers* a = static_cast<Answers*>(user);
        std::unique_lock<std::mutex> l(a->m);
        a->status.push_back(st);
        a->cv.notify_all();
        if (a->status.size() == 1 && a->holdFirst) a->cv.wait(l, [a] { return a->released; });
        return 0;
    }
    void release() {
        std::lock_guard<std::mutex> l(m);
        released = true;
        cv.notify_all();
    }
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(20), [&] { return status.size() >= n; });
    }
};

// An NV21 record of kW x kH over `pixels`, strides left to the library.
BEXO::Image rawRecord(uint8_t* pixels) {
    BEXO::Image img{};
    img.pPtr = pixels;
    img.sDim.width = kW;
    img.sDim.height = kH;
    img.colorFormat = BEXO::BEXO_COLORFORMAT_YUV_NV21;
    return img;
}

class RequestInputs : public ::testing::Test {
protected:
    void SetUp() override {
        bexo::regThreadSetExitDelayForTesting(0);
        frames = renderKeyFrames(3, kW, kH);
        ctx = BEXO::Context::newInstance(BEXO::OPERATION_MODE_DEFAULT);
        BEXO::StitchingConfiguration config{};
        config.sDim.width = kW;
        config.sDim.height = kH;
        config.projectionKind = 1;
        st = BEXO::PanoramaStitching::newInstance(ctx, config, Answers::callback, &answers);
        ASSERT_NE(st, nullptr);
        for (int i = 0; i < 3; ++i) {
            jpegs[i] = {frames.jpegs[i].data(), uint32(frames.jpegs[i].size())};
            kfs[i].type = 1;
            kfs[i].u.pKeyFrameJPEG = &jpegs[i];
        }
    }
    void TearDown() override {
        BEXO::PanoramaStitching::deleteInstance(st);
        BEXO::Context::deleteInstance(ctx);
        bexo::regThreadSetExitDelayForTesting(1000000);
    }
    uint32 send(BEXO::KeyFrame* kf, int i, uint32 flags = 0) {
        BEXO::StitchingInput in{};
        in.pImage = kf;
        in.X = frames.X[static_cast<size_t>(i)];
        in.direction = i == 0 ? -1 : 0;
        in.flags = flags;
        return uint32(st->Run_Sync(in));
    }
    uint32 end() { return send(nullptr, 1, 2); }
    uint32 resultSize(uint32* size) { return uint32(st->GetPanoramaResult(nullptr, size)); }

    KeyFrameSet frames;
    BEXO::KeyFrameJPEG jpegs[3] = {};
    BEXO::KeyFrame kfs[3] = {};
    Answers answers;
    BEXO::Context* ctx = nullptr;
    BEXO::PanoramaStitching* st = nullptr;
};

// A raw key frame laid out as the header says, padded rows, its buffer
// ending with the last chroma row's width.
TEST_F(RequestInputs, RawKeyFrameBufferEndingAtTheLastChromaRow) {
    const Nv21Image src = makeNaturalNv21(kW, kH, 3, 192, 192);
    const size_t bytes = src.chromaOffset() + size_t(src.strideUV) * (kH / 2 - 1) + kW;
    for (int rotation : {0, 90, 180, 270}) {
        GuardedBytes buffer(bytes);
        std::memcpy(buffer.data(), src.data.data(), bytes);
        BEXO::Image img = rawRecord(buffer.data());
        img.sDim.planeStride[0] = img.sDim.planeStride[1] = 192;
        BEXO::KeyFrame kf{};
        kf.u.pKeyFrameRaw = &img;
        kf.type = 0;
        kf.rotation = rotation;
        EXPECT_EQ(send(&kf, 0), 0u) << rotation;
        EXPECT_EQ(send(nullptr, 0, 1), 0u);  // reset
    }
}

// Strides of 0 are worked out one by one: a chroma stride left at 0 follows
// the luma stride given.
TEST_F(RequestInputs, ChromaStrideLeftAtZeroFollowsTheLumaStride) {
    Nv21Image src = makeNaturalNv21(kW, kH, 4);
    BEXO::Image img = rawRecord(src.y());
    img.sDim.planeStride[0] = kW;
    BEXO::KeyFrame kf{};
    kf.u.pKeyFrameRaw = &img;
    EXPECT_EQ(send(&kf, 0), 0u);
}

TEST_F(RequestInputs, NullPixelPointersAreNullPointers) {
    BEXO::Image img = rawRecord(nullptr);
    BEXO::KeyFrame raw{};
    raw.u.pKeyFrameRaw = &img;
    EXPECT_EQ(send(&raw, 0), kNullPointer);
    BEXO::KeyFrameJPEG j{nullptr, 100};
    BEXO::KeyFrame jpeg{};
    jpeg.type = 1;
    jpeg.u.pKeyFrameJPEG = &j;
    EXPECT_EQ(send(&jpeg, 0), kNullPointer);
}

// A raw key frame after a JPEG one, in the object's second panorama after a
// raw one: stored like any other.
TEST_F(RequestInputs, RawKeyFrameAfterAJpegOneFollowingARawPanorama) {
    Nv21Image src = makeNaturalNv21(kW, kH, 5);
    BEXO::Image img = rawRecord(src.y());
    BEXO::KeyFrame raw{};
    raw.u.pKeyFrameRaw = &img;
    ASSERT_EQ(send(&raw, 0), 0u);
    ASSERT_EQ(end(), 0u);
    uint32 size = 0;
    ASSERT_EQ(resultSize(&size), 0u);
    std::vector<uint8_t> out(size);
    ASSERT_EQ(uint32(st->GetPanoramaResult(out.data(), &size)), 0u);
    EXPECT_EQ(send(&kfs[0], 0), 0u);
    EXPECT_EQ(send(&raw, 1), 0u);
}

// Flags with the end bit and another bit end the panorama.
TEST_F(RequestInputs, EndBitWithAnotherBitEnds) {
    ASSERT_EQ(send(&kfs[0], 0), 0u);
    EXPECT_EQ(send(&kfs[1], 1, 6), 0u);
    uint32 size = 0;
    EXPECT_EQ(resultSize(&size), 0u);
    EXPECT_GT(size, 0u);
}

// A second end while the first one's result is there answers as the first.
TEST_F(RequestInputs, SecondEndAnswersAsTheFirstWhileItsResultIsThere) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(send(&kfs[i], i), 0u);
    const uint32 first = end();
    uint32 size = 0;
    ASSERT_EQ(resultSize(&size), 0u);
    EXPECT_EQ(end(), first);
    EXPECT_EQ(resultSize(&size), 0u);
    std::vector<uint8_t> out(size);
    ASSERT_EQ(uint32(st->GetPanoramaResult(out.data(), &size)), 0u);
    EXPECT_EQ(end(), kNoResult);  // fetched: nothing left to answer for
}

// Every key frame is stored turned by the first one's rotation: a later one
// with its own is refused, not stored and then lost.
TEST_F(RequestInputs, LaterJpegKeyFrameWithAnotherRotationIsRefused) {
    ASSERT_EQ(send(&kfs[0], 0), 0u);
    ASSERT_EQ(send(&kfs[1], 1), 0u);
    kfs[2].rotation = 180;
    EXPECT_EQ(send(&kfs[2], 2), kNotSupported);
    EXPECT_EQ(end(), 0u);  // the panorama holds every stored key frame
}

// The records of an asynchronous request may go as soon as it is queued;
// only the bytes they point to must stay.
TEST_F(RequestInputs, AsyncRequestRecordsMayGoOnceQueued) {
    answers.holdFirst = true;
    BEXO::StitchingInput in{};
    in.pImage = &kfs[0];
    in.X = frames.X[0];
    in.direction = -1;
    ASSERT_EQ(st->Run_Async(in, nullptr), 0);
    ASSERT_TRUE(answers.waitFor(1));  // the worker is held in the first callback
    BEXO::KeyFrameJPEG* j = new BEXO::KeyFrameJPEG{jpegs[1]};
    BEXO::KeyFrame* kf = new BEXO::KeyFrame{};
    kf->type = 1;
    kf->u.pKeyFrameJPEG = j;
    in.pImage = kf;
    in.X = frames.X[1];
    in.direction = 0;
    ASSERT_EQ(st->Run_Async(in, nullptr), 0);
    *j = BEXO::KeyFrameJPEG{nullptr, 0};
    kf->type = 7;
    delete j;
    delete kf;
    answers.release();
    ASSERT_TRUE(answers.waitFor(2));
    EXPECT_EQ(answers.status[0], 0);
    EXPECT_EQ(answers.status[1], 0);
}

}  // namespace
