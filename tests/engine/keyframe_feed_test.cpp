#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/keyframe_feed.h"
#include "engine_test_util.h"
#include "platform/test_hooks.h"
#include "support/log_capture.h"
#include "support/param_names.h"

namespace {

const char kOutOfOrder[] = "Something wrong with feeded keyframe data! Would ignore current keyframe!\n";

TEST(KeyFrameFeed, FirstKeyFrameMustBeNumberOne) {
    StitchingStateFixture f;
    std::vector<uint8_t> j = smoothJpeg(320, 240);
    LogCapture log;
    EXPECT_EQ(panoStitchingFeedKeyframe(f.state, j.data(), 2, j.size(), 0, 0, 0, 0), FEED_OUT_OF_ORDER);
    EXPECT_EQ(log.count(kOutOfOrder), 1);
    EXPECT_EQ(f.state->goodKeyFrameNo, 0);
    EXPECT_EQ(f.state->keyFrameJpeg[0], nullptr);
    EXPECT_EQ(panoStitchingFeedKeyframe(f.state, j.data(), 1, j.size(), 0, 0, 0, 0), FEED_ACCEPTED);
    EXPECT_EQ(f.state->goodKeyFrameNo, 1);
}

TEST(KeyFrameFeed, RefusalAfterAStoredKeyFrameEndsTheIntakeUntilReset) {
    StitchingStateFixture f;
    std::vector<uint8_t> good = smoothJpeg(320, 240);
    std::vector<uint8_t> corrupt = good;
    for (size_t i = 200; i < corrupt.size(); ++i) corrupt[i] = static_cast<uint8_t>(i * 31);
    // Damaged first key frame: nothing stored, the next one starts the panorama.
    EXPECT_EQ(f.feed(corrupt, 0, 0, -1), bexo::kStatusFailed);
    EXPECT_EQ(f.state->goodKeyFrameNo, 0);
    EXPECT_EQ(f.feed(good, 0, 0, -1), 0);
    EXPECT_EQ(f.state->goodKeyFrameNo, 1);
    // Damaged later key frame: refused, and so is every one after it.
    EXPECT_EQ(f.feed(corrupt, 40, 0, 0), bexo::kStatusFailed);
    EXPECT_EQ(f.feed(good, 80, 0, 0), bexo::kStatusClosed);
    EXPECT_EQ(f.state->goodKeyFrameNo, 1);
    EXPECT_EQ(f.state->keyFrameJpeg[1], nullptr);
    EXPECT_EQ(f.feed({}, 0, 0, 0, 1), 0);  // reset
    EXPECT_EQ(f.state->fedKeyFrameNo, 0);
    EXPECT_EQ(f.feed(good, 0, 0, -1), 0);
    EXPECT_EQ(f.feed(good, 80, 0, 0), 0);
    EXPECT_EQ(f.state->goodKeyFrameNo, 2);
}

struct HalvingCase {
    int w, h, storedW, storedH;
};

class KeyFrameHalving : public ::testing::TestWithParam<HalvingCase> {};

TEST_P(KeyFrameHalving, OnlyAbove2000AndOnce) {
    const HalvingCase& c = GetParam();
    StitchingStateFixture f;
    std::vector<uint8_t> j = smoothJpeg(c.w, c.h);
    ASSERT_EQ(f.feed(j, 0, 0, -1), 0);
    ASSERT_NE(f.state->keyFrameJpeg[0], nullptr);
    std::vector<uint8_t> stored(f.state->keyFrameJpeg[0],
                                f.state->keyFrameJpeg[0] + f.state->keyFrameJpegSize[0]);
    int w = 0, h = 0;
    jpegSize(stored, &w, &h);
    EXPECT_EQ(w, c.storedW);
    EXPECT_EQ(h, c.storedH);
    if (c.w == c.storedW) {
        EXPECT_EQ(stored, j);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, KeyFrameHalving,
                         ::testing::Values(HalvingCase{2400, 1800, 1200, 900},
                                           HalvingCase{2000, 2000, 2000, 2000},
                                           HalvingCase{2000, 2001, 1000, 1000},
                                           HalvingCase{1281, 721, 1281, 721}),
                         [](const ::testing::TestParamInfo<HalvingCase>& info) {
                             const HalvingCase& c = info.param;
                             return paramSize(c.w, c.h) + "_stored_" + paramSize(c.storedW, c.storedH);
                         });

// Each allocation of the halving fails in turn, up to the first run that
// gets past it: the key frame is refused, nothing of it stays behind, and the
// same file is taken afterwards.
TEST(KeyFrameFeed, FailedHalvingLeavesNothingBehind) {
    const char* const kBufferFailures[] = {"Failed to allocate memory for source image buffer.\n",
                                           "Failed to allocate memory for downscale image buffer.\n",
                                           "Failed to encode image buffer.\n"};
    const std::string kHalved =
        "imgNo = 1, g_zslImageWidth = 1200, g_zslImageHeight = 900, g_zslImageChannels = 3, "
        "rotateAngle = 0, direction = -1\n";
    std::vector<uint8_t> j = smoothJpeg(2400, 1800);
    bool seen[3] = {false, false, false};
    for (int64_t n = 1;; ++n) {
        SCOPED_TRACE(testing::Message() << "allocation " << n << " fails");
        ASSERT_LT(n, 10000);
        StitchingStateFixture f;
        const int64_t before = bexo::liveAllocations();
        LogCapture log;
        bexo::hookFailNth(bexo::hookAlloc, n);
        const int32_t status = panoStitchingFeedKeyframe(f.state, j.data(), 1, j.size(), 0, 0, 0, -1);
        bexo::hookReset();
        if (log.count(kHalved) == 1) break;  // the halving went through
        bool bufferFailed = false;
        for (int k = 0; k < 3; ++k)
            if (log.count(kBufferFailures[k]) == 1) seen[k] = bufferFailed = true;
        if (bufferFailed) {
            EXPECT_EQ(status, FEED_OUT_OF_MEMORY);
        } else {
            EXPECT_EQ(status, FEED_BAD_DATA);  // the decoder could not get its memory
        }
        EXPECT_EQ(f.state->goodKeyFrameNo, 0);
        EXPECT_EQ(f.state->keyFrameJpeg[0], nullptr);
        EXPECT_EQ(bexo::liveAllocations(), before);
        ASSERT_EQ(panoStitchingFeedKeyframe(f.state, j.data(), 1, j.size(), 0, 0, 0, -1), FEED_ACCEPTED);
        ASSERT_NE(f.state->keyFrameJpeg[0], nullptr);
        std::vector<uint8_t> stored(f.state->keyFrameJpeg[0],
                                    f.state->keyFrameJpeg[0] + f.state->keyFrameJpegSize[0]);
        int w = 0, h = 0;
        jpegSize(stored, &w, &h);
        EXPECT_EQ(w, 1200);
        EXPECT_EQ(h, 900);
        if (testing::Test::HasFailure()) return;
    }
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(seen[k]) << kBufferFailures[k];
}

TEST(KeyFrameFeed, PanningSenseIsFixedBySecondKeyFrame) {
    StitchingStateFixture f;
    std::vector<uint8_t> j = smoothJpeg(320, 240);
    EXPECT_EQ(f.feed(j, 0, 0, -1), 0);
    EXPECT_EQ(f.feed(j, 100, 0, 0), 0);
    EXPECT_EQ(f.state->directionState, 1);
    EXPECT_EQ(f.feed(j, 50, 0, 0), bexo::kStatusAgainstPanning);
    EXPECT_EQ(f.state->goodKeyFrameNo, 2);
    // Moving back is jitter: the next key frame is judged on its own.
    EXPECT_EQ(f.feed(j, 300, 0, 0), 0);
    EXPECT_EQ(f.state->savedKeyFrame, 3);
    EXPECT_EQ(f.state->goodKeyFrameNo, 3);
    EXPECT_EQ(f.state->keyFramePosX[2], 300 * 320 / 1920);
}

// Only a move back is against the sense: a key frame at the last one's
// position is taken whichever way the panorama runs, as positions of 0 are.
TEST(KeyFrameFeed, KeyFrameAtTheLastPositionIsTakenInBothSenses) {
    struct Case {
        const char* name;
        int32_t x[4];
        int answer[4];
    };
    const Case cases[] = {
        {"growing", {0, 100, 100, 100}, {0, 0, 0, 0}},
        {"shrinking", {0, -100, -100, -100}, {0, 0, 0, 0}},
        {"growing, then back", {0, 100, 100, 99}, {0, 0, 0, bexo::kStatusAgainstPanning}},
        {"shrinking, then back", {0, -100, -100, -99}, {0, 0, 0, bexo::kStatusAgainstPanning}},
        {"all at 0", {0, 0, 0, 0}, {0, 0, 0, 0}},
    };
    std::vector<uint8_t> j = smoothJpeg(320, 240);
    for (const Case& c : cases) {
        StitchingStateFixture f;
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(f.feed(j, c.x[i], 0, i == 0 ? -1 : 0), c.answer[i]) << c.name << " " << i;
    }
}

TEST(KeyFrameFeed, ReversePanningRefusesForwardKeyFrames) {
    StitchingStateFixture f;
    std::vector<uint8_t> j = smoothJpeg(320, 240);
    EXPECT_EQ(f.feed(j, 0, 0, -1), 0);
    EXPECT_EQ(f.feed(j, -100, 0, 0), 0);
    EXPECT_EQ(f.state->directionState, 0);
    EXPECT_EQ(f.feed(j, -50, 0, 0), bexo::kStatusAgainstPanning);
}

TEST(KeyFrameFeed, VerticalPanningTurnsPositionsAndSize) {
    StitchingStateFixture f;
    std::vector<uint8_t> j = smoothJpeg(960, 540);  // posScale 0.5
    EXPECT_EQ(f.feed(j, 10, 20, -1), 0);
    EXPECT_EQ(f.state->keyFramePosX[0], 5);
    EXPECT_EQ(f.state->keyFramePosY[0], 10);
    EXPECT_EQ(f.feed(j, 30, 100, 1), 0);
    EXPECT_EQ(f.state->directionAngle, 270);
    EXPECT_EQ(f.state->keyFrameRotation, 270);
    EXPECT_EQ(f.state->keyFramePosX[1], 50);
    EXPECT_EQ(f.state->keyFramePosY[1], 15);
    EXPECT_EQ(f.state->keyFramePosX[0], -10);
    EXPECT_EQ(f.state->keyFramePosY[0], 5);
    EXPECT_EQ(f.state->g_zslImageWidth, 540);
    EXPECT_EQ(f.state->g_zslImageHeight, 960);
    // The upright size holds for every later key frame.
    EXPECT_EQ(f.feed(j, 35, 200, 1), 0);
    EXPECT_EQ(f.state->g_zslImageWidth, 540);
    EXPECT_EQ(f.state->g_zslImageHeight, 960);
    EXPECT_EQ(f.state->srcImageWidth, 540);
    EXPECT_EQ(f.state->srcImageHeight, 960);
}

TEST(KeyFrameFeed, PositionsTruncateTowardZeroAndKeepAbsoluteValues) {
    StitchingStateFixture f;
    std::vector<uint8_t> j = smoothJpeg(960, 540);
    EXPECT_EQ(f.feed(j, -3, -37 * 2, -1), 0);
    EXPECT_EQ(f.state->keyFramePosX[0], 1);
    EXPECT_EQ(f.state->keyFramePosY[0], 37);
}

TEST(KeyFrameFeed, EmptyJpegFeedsNothing) {
    StitchingStateFixture f;
    LogCapture log;
    EXPECT_EQ(f.feed({}, 0, 0, -1), bexo::kStatusFailed);
    EXPECT_EQ(log.count("Key frame data is empty\n"), 1);
    EXPECT_EQ(f.state->fedKeyFrameNo, 0);
}

TEST(KeyFrameFeed, KeyFramesThatDoNotFitThePanoramaAreRefused) {
    struct Case {
        const char* name;
        int w, h;
        int32_t direction;
    };
    const Case cases[] = {{"undecided direction", 320, 240, -1}, {"other size", 336, 240, 0}};
    for (const Case& c : cases) {
        StitchingStateFixture f;
        std::vector<uint8_t> first = smoothJpeg(320, 240);
        EXPECT_EQ(f.feed(first, 0, 0, -1), 0);
        EXPECT_EQ(f.feed(smoothJpeg(c.w, c.h), 50, 0, c.direction), bexo::kStatusNotSupported)
            << c.name;
        EXPECT_EQ(f.state->goodKeyFrameNo, 1) << c.name;
        EXPECT_EQ(f.state->keyFrameJpeg[1], nullptr) << c.name;
    }
}

TEST(KeyFrameFeed, HostileJpegsAreRefusedCleanly) {
    std::vector<uint8_t> good = smoothJpeg(320, 240);
    std::vector<std::vector<uint8_t>> bad;
    bad.push_back(std::vector<uint8_t>(good.begin(), good.begin() + 100));  // truncated header
    bad.push_back(std::vector<uint8_t>(500, 0x5A));                          // not a JPEG
    // Cut inside its image data: libjpeg would fill in the rest.
    bad.push_back(std::vector<uint8_t>(good.begin(), good.begin() + good.size() * 2 / 3));
    std::vector<uint8_t> huge = good;  // 65000 x 65000 declared in the frame header
    for (size_t i = 0; i + 8 < huge.size(); ++i)
        if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
            huge[i + 5] = 0xFD;
            huge[i + 6] = 0xE8;
            huge[i + 7] = 0xFD;
            huge[i + 8] = 0xE8;
            break;
        }
    bad.push_back(huge);
    for (const auto& b : bad) {
        StitchingStateFixture f;
        const int64_t before = bexo::liveAllocations();
        EXPECT_EQ(f.feed(b, 0, 0, -1), bexo::kStatusFailed);
        EXPECT_EQ(f.state->goodKeyFrameNo, 0);
        EXPECT_EQ(bexo::liveAllocations(), before);
    }
}

TEST(KeyFrameFeed, ResetGivesBackWhatThePanoramaHeld) {
    StitchingStateFixture f;
    const int64_t before = bexo::liveAllocations();
    std::vector<uint8_t> j = smoothJpeg(320, 240);
    EXPECT_EQ(f.feed(j, 0, 0, -1), 0);
    EXPECT_EQ(f.feed(j, 60, 0, 0), 0);
    EXPECT_EQ(f.feed(j, 120, 0, 0), 0);
    EXPECT_GT(bexo::liveAllocations(), before);
    EXPECT_EQ(f.feed({}, 0, 0, 0, 1), 0);
    EXPECT_EQ(bexo::liveAllocations(), before);
    EXPECT_EQ(bexo::liveThreads(), 0);
}

TEST(KeyFrameFeed, AtMostOneHundredKeyFrames) {
    StitchingStateFixture f;
    std::vector<uint8_t> j = smoothJpeg(64, 48);
    for (int i = 0; i < 103; ++i)
        EXPECT_EQ(f.feed(j, i * 10, 0, i == 0 ? -1 : 0),
                  i < 100 ? 0 : i == 100 ? bexo::kStatusNotSupported : bexo::kStatusClosed)
            << i;
    EXPECT_EQ(f.state->savedKeyFrame, 100);
    EXPECT_EQ(f.state->goodKeyFrameNo, 100);
    EXPECT_EQ(f.feed({}, 0, 0, 0, 1), 0);  // the stop still reaches the thread
    EXPECT_EQ(bexo::liveThreads(), 0);
}

struct RawCase {
    const char* name;
    int w, h, strideY, strideUV, pad, rotation;
    bool fed;
    int jpegW, jpegH;
    int status;
};

class RawKeyFrames : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawKeyFrames, BroughtUprightOrRefused) {
    const RawCase& c = GetParam();
    StitchingStateFixture f;
    // The picture is laid out at legal strides; the feed is told the case's.
    Nv21Image img = makeNaturalNv21(c.w, c.h, 1, std::max(c.strideY, c.w),
                                    std::max(c.strideUV, c.w), c.pad);
    const int strideY = c.strideY ? c.strideY : img.strideY;
    const int strideUV = c.strideUV ? c.strideUV : img.strideUV;
    EXPECT_EQ(bexoPanoStitchingFeedKeyframeRaw(f.state, img.y(), c.w, c.h, strideY, strideUV,
                                               c.pad, 1, c.rotation, 0, 0, 0, -1),
              c.status);
    if (!c.fed) {
        EXPECT_EQ(f.state->goodKeyFrameNo, 0) << c.name;
        return;
    }
    ASSERT_EQ(f.state->goodKeyFrameNo, 1) << c.name;
    std::vector<uint8_t> stored(f.state->keyFrameJpeg[0],
                                f.state->keyFrameJpeg[0] + f.state->keyFrameJpegSize[0]);
    int w = 0, h = 0;
    jpegSize(stored, &w, &h);
    EXPECT_EQ(w, c.jpegW) << c.name;
    EXPECT_EQ(h, c.jpegH) << c.name;
    EXPECT_EQ(f.state->keyFrameRotation, 0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, RawKeyFrames,
    ::testing::Values(RawCase{"upright", 640, 360, 0, 0, 0, 0, true, 640, 360, 0},
                      RawCase{"quarter_turn", 640, 360, 0, 0, 0, 90, true, 360, 640, 0},
                      RawCase{"half_turn_padded", 640, 360, 704, 704, 128, 180, true, 640, 360, 0},
                      RawCase{"odd_height_turned", 640, 361, 0, 0, 0, 90, false, 0, 0, bexo::kStatusNotSupported},
                      RawCase{"strides_differ", 640, 360, 640, 704, 0, 0, false, 0, 0, bexo::kStatusNotSupported},
                      RawCase{"stride_below_width", 640, 360, 600, 600, 0, 0, false, 0, 0, bexo::kStatusNotSupported}),
    [](const ::testing::TestParamInfo<RawCase>& info) { return info.param.name; });

TEST(RawKeyFrames, LaterKeyFramesMustMatchTheFirstLayout) {
    StitchingStateFixture f;
    Nv21Image a = makeNaturalNv21(640, 360);
    Nv21Image b = makeNaturalNv21(640, 360, 1, 704, 704);
    EXPECT_EQ(bexoPanoStitchingFeedKeyframeRaw(f.state, a.y(), 640, 360, 640, 640, 0, 1, 0, 0, 0, 0, -1), 0);
    EXPECT_EQ(bexoPanoStitchingFeedKeyframeRaw(f.state, b.y(), 640, 360, 704, 704, 0, 1, 0, 0, 50, 0, 0),
              bexo::kStatusNotSupported);
    EXPECT_EQ(f.state->goodKeyFrameNo, 1);
    // NV12 or any other layout than NV21 would be read with its chroma swapped.
    StitchingStateFixture g;
    EXPECT_EQ(bexoPanoStitchingFeedKeyframeRaw(g.state, a.y(), 640, 360, 640, 640, 0, 2, 0, 0, 0, 0, -1),
              bexo::kStatusNotSupported);
    EXPECT_EQ(g.state->goodKeyFrameNo, 0);
}

}  // namespace
