// The viewfinder tracker's sizing, direction lock, key-frame rule, speed,
// scaling and rotations, driven through scripted features so the tracked
// offset follows a known path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/android_log.h"
#include "platform/test_hooks.h"
#include "support/fault_injection.h"
#include "support/log_capture.h"
#include "support/param_names.h"
#include "tracking/scripted_features.h"
#include "tracking/viewfinder_tracker.h"

namespace {

constexpr int32_t kUnset = -7;

struct Answer {
    int32_t done = kUnset, key = kUnset, x = kUnset, y = kUnset, speed = kUnset, direction = kUnset;
};

class ViewfinderTest : public ::testing::Test {
protected:
    void SetUp() override { live_ = bexo::liveAllocations(); }
    void TearDown() override {
        BEXO_panorama_capture_release();
        EXPECT_EQ(bexo::liveAllocations(), live_) << "leak";
    }
    void init(int32_t w, int32_t h, int32_t stride = 0) {
        if (!stride) stride = w;
        BEXO_panorama_capture_init(w, h, stride, stride, 1);
        frame_.assign(size_t(stride) * std::max(w, h) * 2, 0);
    }
    // One frame whose 12 features have moved by (x, y) tracking pixels since
    // the sweep's first frame.
    Answer frameAt(float x, float y, bool first = false, int rotation = 0) {
        src_.clear();
        src_.push(grid(x, y));
        return update(first, rotation);
    }
    Answer update(bool first, int rotation = 0) {
        Answer a;
        BEXO_panorama_capture_update(frame_.data(), first ? 1 : 0, nullptr, rotation, &a.done, &a.key, &a.x, &a.y,
                                     &a.speed, &a.direction);
        return a;
    }
    // As the handle layer begins a sweep.
    Answer startAt(float x = 0, float y = 0) {
        BEXO_panorama_capture_start();
        return frameAt(x, y, true);
    }
    ScriptedFrame grid(float dx, float dy) {
        ScriptedFrame f;
        const int variant = 1 + (variant_++ % 20);  // never the reference's own descriptor
        for (int k = 0; k < 12; ++k)
            f.push_back(feature(40.0f + 30.0f * k + dx, 100.0f + 10.0f * (k % 3) + dy, k, {variant, 0, 0, 0}));
        return f;
    }

    ScriptedSource src_;
    std::vector<uint8_t> frame_;
    int variant_ = 0;
    int64_t live_ = 0;
};

struct SizeCase {
    int32_t w, h, tw, th;
};

class ViewfinderSizeTest : public ViewfinderTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ViewfinderSizeTest, HalvesUntilTheWidthWasBelow962) {
    const SizeCase& c = GetParam();
    LogCapture log;
    BEXO_panorama_capture_init(c.w, c.h, c.w, c.w, 1);
    EXPECT_EQ(state.alignedTrackBufSz.x, c.tw);
    EXPECT_EQ(state.alignedTrackBufSz.y, c.th);
    EXPECT_EQ(state.trackImageSize, c.tw * c.th);
    char line[128];
    snprintf(line, sizeof line, "state.alignedTrackBufSz.x = %d, state.alignedTrackBufSz.y = %d\n", c.tw, c.th);
    EXPECT_TRUE(log.has(ANDROID_LOG_DEBUG, "Panorama", line)) << log.dump();
    snprintf(line, sizeof line, "state.previewImgSz.x = %d, state.previewImgSz.y = %d\n", c.w, c.h);
    EXPECT_TRUE(log.has(ANDROID_LOG_DEBUG, "Panorama", line));
    EXPECT_TRUE(log.has(ANDROID_LOG_DEBUG, "Panorama", "USE BLURD TRACKER...\n"));
    BEXO_panorama_capture_start();
    EXPECT_EQ(state.keyThreshold.x, c.tw / 2);
    EXPECT_EQ(state.keyThreshold.y, c.th / 2);
    EXPECT_EQ(state.dirThreshold.x, c.tw / 8);
    EXPECT_EQ(state.dirThreshold.y, c.th / 8);
    EXPECT_TRUE(std::isfinite(state.scale.x) && std::isfinite(state.scale.y));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ViewfinderSizeTest,
                         ::testing::Values(SizeCase{1920, 1080, 480, 270}, SizeCase{1280, 720, 320, 180},
                                           SizeCase{1080, 1920, 270, 480}, SizeCase{961, 540, 480, 270},
                                           SizeCase{962, 540, 240, 135}, SizeCase{640, 480, 320, 240},
                                           SizeCase{3000, 1000, 375, 125}, SizeCase{10240, 10240, 320, 320},
                                           SizeCase{10240, 1, 320, 0}, SizeCase{1, 1, 0, 0}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                             const SizeCase& c = info.param;
                             return paramSize(c.w, c.h) + "_tracks_" + paramSize(c.tw, c.th);
                         });

TEST_F(ViewfinderTest, FullHdScalesByFourAndInitOnlySizesOnce) {
    init(1920, 1080);
    BEXO_panorama_capture_start();
    EXPECT_FLOAT_EQ(state.scale.x, 4.0f);
    EXPECT_FLOAT_EQ(state.scale.y, 4.0f);
    // A second init keeps the tracking image until a release.
    BEXO_panorama_capture_init(640, 480, 640, 640, 1);
    EXPECT_EQ(state.alignedTrackBufSz.x, 480);
    EXPECT_EQ(state.previewImgSz.x, 640);
    EXPECT_EQ(state.active, 0);
    BEXO_panorama_capture_release();
    EXPECT_EQ(state.initialised, 0);
    EXPECT_EQ(state.trackImage, nullptr);
    EXPECT_EQ(state.track, nullptr);
    BEXO_panorama_capture_init(640, 480, 640, 640, 1);
    EXPECT_EQ(state.alignedTrackBufSz.x, 320);
}

TEST_F(ViewfinderTest, FirstFrameIsKeyAtOriginAndLeavesSpeed) {
    init(1920, 1080);
    Answer a = startAt(13, 5);  // whatever the content, the first frame is the reference
    EXPECT_EQ(a.key, 1);
    EXPECT_EQ(a.x, 0);
    EXPECT_EQ(a.y, 0);
    EXPECT_EQ(a.direction, -1);
    EXPECT_EQ(a.speed, kUnset);
    EXPECT_EQ(a.done, 0);
    a = frameAt(16, 9);  // +3, +4 from the reference
    EXPECT_EQ(a.key, 0);
    EXPECT_EQ(a.speed, 0);
    EXPECT_EQ(a.x, 12);
    EXPECT_EQ(a.y, 16);
    a = frameAt(20, 12);  // +4, +3 more: undecided, so the distance
    EXPECT_EQ(a.speed, 5);
    a = frameAt(25, 13);  // +5, +1: sqrt(26) -> 5
    EXPECT_EQ(a.speed, 5);
    EXPECT_EQ(a.direction, -1);
}

struct PathCase {
    const char* name;
    std::vector<std::pair<float, float>> path;  // offsets after the first frame
    int32_t direction;                         // answered after the last one
    int32_t lastKey;
};

class ViewfinderLockTest : public ViewfinderTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(ViewfinderLockTest, DirectionAfterPath) {
    const PathCase& c = GetParam();
    init(1920, 1080);  // 480 x 270: direction thresholds 60 and 33
    startAt();
    Answer a;
    for (size_t i = 0; i < c.path.size(); ++i) {
        a = frameAt(c.path[i].first, c.path[i].second);
        if (i + 1 < c.path.size()) {
            EXPECT_EQ(a.direction, -1) << "step " << i;
        }
    }
    EXPECT_EQ(a.direction, c.direction);
    EXPECT_EQ(a.key, c.lastKey);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ViewfinderLockTest,
    ::testing::Values(
        PathCase{"right59", {{30, 0}, {59, 0}}, -1, 0}, PathCase{"right60", {{30, 0}, {60, 0}}, 0, 0},
        PathCase{"left60", {{-30, 0}, {-60, 0}}, 0, 0}, PathCase{"down32", {{0, 20}, {0, 32}}, -1, 0},
        PathCase{"down33", {{0, 20}, {0, 33}}, 1, 0}, PathCase{"up33", {{0, -20}, {0, -33}}, 1, 0},
        // |y| / tH against 0.57735 |x| / tW: 32 / 270 is below, 33 / 270 is not.
        PathCase{"slope32", {{50, 16}, {100, 32}}, 0, 0}, PathCase{"slope33", {{50, 16}, {100, 33}}, -1, 0},
        // 45 degrees in tracking-image proportions never decides.
        PathCase{"diagonal", {{48, 27}, {96, 54}, {144, 81}, {192, 108}, {240, 135}}, -1, 0},
        // Below the threshold along x even though the slope is horizontal.
        PathCase{"shallow", {{20, 1}, {40, 2}, {59, 3}}, -1, 0},
        // A whole tracking-image width before deciding keeps it undecided.
        PathCase{"wholeWidth", {{48, 27}, {96, 54}, {144, 81}, {192, 108}, {240, 135}, {300, 135}, {360, 135}, {500, 135}},
                 -1, 0},
        PathCase{"almostWholeWidth",
                 {{48, 27}, {96, 54}, {144, 81}, {192, 108}, {240, 135}, {300, 135}, {360, 135}, {470, 135}}, 0, 1},
        // Decided on the frame that also passes the key threshold.
        PathCase{"lockAndKey", {{60, 34}, {120, 68}, {120, 140}}, 1, 1}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

TEST_F(ViewfinderTest, DirectionHoldsUntilTheNextStart) {
    init(1920, 1080);
    startAt();
    EXPECT_EQ(frameAt(70, 0).direction, 0);
    // Locked horizontally, the speed counts x alone.
    Answer b = frameAt(70, 100);
    EXPECT_EQ(b.direction, 0);
    EXPECT_EQ(b.speed, 0);
    b = frameAt(75, 200);
    EXPECT_EQ(b.direction, 0);
    EXPECT_EQ(b.speed, 5);
    BEXO_panorama_capture_stop();
    Answer a = frameAt(75, 200);
    EXPECT_EQ(a.direction, 0);  // as it was left
    EXPECT_EQ(a.key, 0);
    EXPECT_EQ(a.x, 0);
    EXPECT_EQ(a.y, 0);
    EXPECT_EQ(a.speed, kUnset);
    a = startAt();
    EXPECT_EQ(a.direction, -1);
    EXPECT_EQ(a.key, 1);
}

struct SweepCase {
    const char* name;
    float dx, dy;               // per frame, tracking pixels
    std::vector<int> keysAt;    // offsets (along the sweep) of the key frames after the first
};

class ViewfinderKeyTest : public ViewfinderTest, public ::testing::WithParamInterface<SweepCase> {};

TEST_P(ViewfinderKeyTest, KeyEachTimeTheOffsetPassesHalfTheImage) {
    const SweepCase& c = GetParam();
    init(1920, 1080);
    startAt();
    std::vector<int> keys;
    const bool alongX = c.dx != 0;
    for (int i = 1; i <= 30; ++i) {
        const Answer a = frameAt(c.dx * i, c.dy * i);
        EXPECT_EQ(a.x, int(4 * c.dx * i));
        EXPECT_EQ(a.y, int(4 * c.dy * i));
        EXPECT_EQ(a.speed, i == 1 ? 0 : int(std::fabs(alongX ? c.dx : c.dy)));
        if (a.key) keys.push_back(int(alongX ? c.dx * i : c.dy * i));
    }
    EXPECT_EQ(keys, c.keysAt);
}

INSTANTIATE_TEST_SUITE_P(Sweeps, ViewfinderKeyTest,
                         ::testing::Values(SweepCase{"right", 30, 0, {240, 480, 720}},
                                           SweepCase{"left", -30, 0, {-240, -480, -720}},
                                           SweepCase{"rightUneven", 26, 0, {260, 520, 780}},
                                           SweepCase{"down", 0, 10, {140, 280}},
                                           SweepCase{"up", 0, -12, {-144, -288}}),
                         [](const ::testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

TEST_F(ViewfinderTest, KeyRuleCountsOnlyAlongTheSweepSense) {
    init(1920, 1080);
    startAt();
    // Right to 250 (a key); coming back gives none, however far; the next
    // key needs 240 beyond the last one in the sense of the sweep.
    const std::vector<std::pair<float, int>> path = {{70, 0},  {140, 0}, {210, 0}, {250, 1}, {150, 0},
                                                     {50, 0},  {-10, 0}, {-70, 0}, {30, 0},  {130, 0},
                                                     {230, 0}, {330, 0}, {430, 0}, {487, 0}, {490, 1}};
    for (const auto& p : path) {
        const Answer a = frameAt(p.first, 0);
        ASSERT_EQ(a.x, int(4 * p.first));
        EXPECT_EQ(a.key, p.second) << p.first;
    }
}

TEST_F(ViewfinderTest, OffsetsScaleToViewfinderPixelsTowardZero) {
    init(1921, 1081);  // 480 x 270: scale 4.00208, 4.0037
    startAt();
    Answer a = frameAt(-100, 37);
    EXPECT_EQ(a.x, -400);  // -400.208 truncated toward zero
    EXPECT_EQ(a.y, 148);   // 148.137
    a = frameAt(-100.75f, -36.5f);  // the track's float offset is truncated first
    EXPECT_EQ(a.x, -400);
    EXPECT_EQ(a.y, -144);
}

TEST_F(ViewfinderTest, NothingWrittenBeforeInitOrAfterRelease) {
    Answer a = update(false);
    EXPECT_EQ(a.key, kUnset);
    EXPECT_EQ(a.x, kUnset);
    EXPECT_EQ(a.done, kUnset);
    init(640, 480);
    startAt();
    BEXO_panorama_capture_release();
    a = frameAt(10, 0);
    EXPECT_EQ(a.key, kUnset);
    EXPECT_EQ(a.direction, kUnset);
}

TEST_F(ViewfinderTest, EmptyTrackingImageNeverMoves) {
    // 10240 x 1 is accepted upstream; its tracking image is 20 x 0.
    init(10240, 1);
    for (int sweep = 0; sweep < 2; ++sweep) {
        Answer a = startAt();
        EXPECT_EQ(a.key, 0);
        for (int i = 1; i < 5; ++i) {
            a = frameAt(100.0f * i, 0);
            EXPECT_EQ(a.key, 0);
            EXPECT_EQ(a.x, 0);
            EXPECT_EQ(a.y, 0);
            EXPECT_EQ(a.direction, -1);
            EXPECT_EQ(a.done, 0);
        }
    }
    EXPECT_EQ(src_.extractions, 0);
}

TEST_F(ViewfinderTest, FailedInitAllocationsDoNotCrashUpdates) {
    for (int64_t nth = 1; nth <= 3; ++nth) {
        SCOPED_TRACE(nth);
        LogCapture log;
        {
            ScopedFault fault(bexo::hookAlloc, nth);
            init(1920, 1080);
        }
        if (nth == 1) {
            EXPECT_TRUE(log.has(ANDROID_LOG_ERROR, "BEXO", "BlurDTracker_CreateTrack Memory allocation failed"));
        }
        Answer a = startAt();
        EXPECT_EQ(a.key, 0);
        a = frameAt(100, 0);
        EXPECT_EQ(a.key, 0);
        EXPECT_EQ(a.x, 0);
        BEXO_panorama_capture_release();
    }
}

// Sensor frames made of 4 x 4 blocks, so the reduction by 4 is exact;
// block (bx, by) has a value no other nearby block shares.
uint8_t blockValue(int bx, int by) { return uint8_t((bx * 7 + by * 131 + 3) & 255); }

struct RotationCase {
    int rotation;
};

class ViewfinderRotationTest : public ViewfinderTest, public ::testing::WithParamInterface<int> {};

TEST_P(ViewfinderRotationTest, TrackingImageIsTheUprightFrame) {
    const int rotation = GetParam();
    const int W = 1920, H = 1080, stride = 2048;
    init(W, H, stride);
    const bool side = rotation == 90 || rotation == 270;
    const int sw = side ? H : W, sh = side ? W : H;  // the sensor frame as stored
    std::fill(frame_.begin(), frame_.end(), uint8_t(0xA5));
    for (int y = 0; y < sh; ++y)
        for (int x = 0; x < sw; ++x) frame_[size_t(y) * stride + x] = blockValue(x / 4, y / 4);
    startAt();
    BEXO_panorama_capture_update(frame_.data(), 1, nullptr, rotation, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr);
    const int tW = 480, tH = 270;
    ASSERT_EQ(state.alignedTrackBufSz.x, tW);
    int wrong = 0;
    for (int r = 0; r < tH; ++r)
        for (int c = 0; c < tW; ++c) {
            int bx, by;  // the sensor block shown at upright (c, r)
            switch (rotation) {
            case 0: bx = c, by = r; break;
            case 180: bx = tW - 1 - c, by = tH - 1 - r; break;
            case 90: bx = r, by = tW - 1 - c; break;  // turned clockwise
            default: bx = tH - 1 - r, by = c; break;
            }
            wrong += state.trackImage[size_t(r) * tW + c] != blockValue(bx, by);
        }
    EXPECT_EQ(wrong, 0);
    // An unknown rotation tracks the previous content again.
    std::vector<uint8_t> before(state.trackImage, state.trackImage + tW * tH);
    std::fill(frame_.begin(), frame_.end(), uint8_t(9));
    BEXO_panorama_capture_update(frame_.data(), 0, nullptr, 45, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), state.trackImage));
}

// A landscape view from a sensor frame stored upright as portrait: its rows
// are as long as the view is high, which the stride holds; read unturned,
// they would be longer than the stride, and such a frame is refused.
TEST_F(ViewfinderTest, RowsLongerThanTheStrideAreRefused) {
    const int W = 1920, H = 1080, stride = 1080;
    init(W, H, stride);
    for (int y = 0; y < W; ++y)
        for (int x = 0; x < H; ++x) frame_[size_t(y) * stride + x] = blockValue(x / 4, y / 4);
    BEXO_panorama_capture_start();
    const int tW = 480, tH = 270;
    for (int rotation : {0, 180, 90, 270}) {
        const bool fits = rotation == 90 || rotation == 270;
        std::vector<uint8_t> before(state.trackImage, state.trackImage + tW * tH);
        LogCapture log;
        Answer a = update(true, rotation);
        EXPECT_EQ(a.key, fits ? 1 : 0) << rotation;
        EXPECT_EQ(a.done, 0);
        char line[120];
        std::snprintf(line, sizeof line, "Viewfinder frame turned by %d degrees: rows of 1920 bytes, stride 1080\n",
                      rotation);
        EXPECT_EQ(log.has(ANDROID_LOG_ERROR, "Panorama", line), !fits) << log.dump();
        EXPECT_EQ(std::equal(before.begin(), before.end(), state.trackImage), !fits) << rotation;
    }
    // A refused frame returns a failure; a readable one does not.
    int32_t key = 0, done = 0;
    EXPECT_NE(BEXO_panorama_capture_update(frame_.data(), 0, nullptr, 0, &done, &key, nullptr, nullptr, nullptr,
                                           nullptr),
              0);
    EXPECT_EQ(BEXO_panorama_capture_update(frame_.data(), 0, nullptr, 90, &done, &key, nullptr, nullptr, nullptr,
                                           nullptr),
              0);
}

INSTANTIATE_TEST_SUITE_P(Rotations, ViewfinderRotationTest, ::testing::Values(0, 90, 180, 270),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "rotation" + std::to_string(info.param);
                         });

}  // namespace
