// Matching rules of the BlurD tracker, on scripted features.
#include <gtest/gtest.h>

#include "platform/android_log.h"
#include "platform/test_hooks.h"
#include "support/fault_injection.h"
#include "support/log_capture.h"
#include "support/param_names.h"
#include "tracking/blurd_tracker.h"
#include "tracking/scripted_features.h"

namespace {

constexpr int32_t kW = 480, kH = 270;

// Points 0..n-1 on a grid, moved by (dx, dy), descriptor variant `variant`.
ScriptedFrame grid(int n, float dx, float dy, std::array<int, 4> variant = {0, 0, 0, 0}) {
    ScriptedFrame f;
    for (int k = 0; k < n; ++k)
        f.push_back(feature(40.0f + 30.0f * (k % 12) + dx, 40.0f + 30.0f * (k / 12) + dy, k, variant));
    return f;
}

class BlurDTrackerTest : public ::testing::Test {
protected:
    void SetUp() override {
        live_ = bexo::liveAllocations();
        track_ = BlurDTracker_CreateTrack(0);
        ASSERT_NE(track_, nullptr);
    }
    void TearDown() override {
        BlurDTracker_DestroyTrack(&track_);
        EXPECT_EQ(bexo::liveAllocations(), live_) << "leak";
    }
    int32_t setReference(const ScriptedFrame& f) {
        src_.clear();
        src_.push(f);
        return BlurDTracker_SetReference(image_, kW, kH, kW, track_);
    }
    int32_t track(const ScriptedFrame& f) {
        src_.clear();
        src_.push(f);
        return BlurDTracker_TrackFrame(image_, kW, kH, kW, track_);
    }
    void expectNoReference() {
        EXPECT_EQ(track_->refCount, 0);
        EXPECT_EQ(track_->tree, nullptr);
        EXPECT_EQ(track_->reference, nullptr);
        EXPECT_EQ(track_->refInvLength, nullptr);
        EXPECT_EQ(track_->refBytes, nullptr);
    }

    ScriptedSource src_;
    BlurDTrack* track_ = nullptr;
    uint8_t image_[16] = {};
    int64_t live_ = 0;
};

// A reference point P and a second variant Q of the same point, ten units
// away in dimension 0; the query's variant sets d1 (to P) and d2 (to Q).
struct RatioCase {
    std::array<int, 4> query;
    int32_t status;
    float offsetX;
};

class BlurDRatioTest : public BlurDTrackerTest, public ::testing::WithParamInterface<RatioCase> {};

TEST_P(BlurDRatioTest, CandidateOnlyBelowSixTenths) {
    const RatioCase& c = GetParam();
    ASSERT_EQ(setReference({feature(100, 100, 0), feature(300, 200, 0, {-10, 0, 0, 0})}), 0);
    EXPECT_EQ(track({feature(105, 100, 0, c.query)}), c.status);
    EXPECT_FLOAT_EQ(track_->offsetX, c.offsetX);
    EXPECT_FLOAT_EQ(track_->offsetY, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Distances, BlurDRatioTest,
    ::testing::Values(RatioCase{{3, 0, 0, 0}, 0, 5.0f},         // d1 9, d2 169
                      RatioCase{{-4, -3, -2, 0}, 0, 5.0f},      // d1 29 < 0.6 x 49
                      RatioCase{{-4, -3, -2, -1}, 4, 0.0f},     // d1 30 = 0.6 x 50 (in double)
                      RatioCase{{-4, -3, -2, -2}, 4, 0.0f}),    // d1 33 > 0.6 x 53
    [](const ::testing::TestParamInfo<RatioCase>& info) {
        // The query's offsets, e.g. m4_m3_m2_0, and whether it is taken.
        std::string name;
        for (int q : info.param.query) name += paramNumber(q) + "_";
        return name + (info.param.status == 0 ? "taken" : "refused");
    });

TEST_F(BlurDTrackerTest, IdentifiedPointsSkipTheRatioTest) {
    // Fresh reference: the query lies halfway between two variants.
    ASSERT_EQ(setReference({feature(105, 100, 0, {1, 0, 0, 0}), feature(305, 200, 0, {-9, 0, 0, 0})}), 0);
    EXPECT_EQ(track({feature(110, 100, 0, {-4, 0, 0, 0})}), 4);
    EXPECT_FLOAT_EQ(track_->offsetX, 0.0f);

    // The same reference reached by tracking carries identities.
    ASSERT_EQ(setReference({feature(100, 100, 0), feature(300, 200, 0, {-10, 0, 0, 0})}), 0);
    ASSERT_EQ(track({feature(105, 100, 0, {1, 0, 0, 0}), feature(305, 200, 0, {-9, 0, 0, 0})}), 0);
    ASSERT_FLOAT_EQ(track_->offsetX, 5.0f);
    EXPECT_EQ(track_->reference[0].trackId, 0);
    EXPECT_EQ(track_->reference[1].trackId, 1);
    EXPECT_EQ(track_->nextTrackId, 2);
    EXPECT_EQ(track({feature(110, 100, 0, {-4, 0, 0, 0})}), 0);
    EXPECT_FLOAT_EQ(track_->offsetX, 10.0f);
    EXPECT_EQ(track_->reference[0].trackId, 0);  // the identity flows on
    EXPECT_EQ(track_->nextTrackId, 2);
}

TEST_F(BlurDTrackerTest, SingleNeighbourNeedsAnIdentity) {
    ASSERT_EQ(setReference({feature(100, 100, 0)}), 0);
    EXPECT_EQ(track({feature(105, 100, 0, {1, 0, 0, 0})}), 4);

    ASSERT_EQ(setReference({feature(100, 100, 0), feature(300, 100, 1)}), 0);
    ASSERT_EQ(track({feature(105, 100, 0, {1, 0, 0, 0})}), 0);  // reference now holds one point
    ASSERT_FLOAT_EQ(track_->offsetX, 5.0f);
    EXPECT_EQ(track({feature(110, 100, 0, {2, 0, 0, 0})}), 0);
    EXPECT_FLOAT_EQ(track_->offsetX, 10.0f);
}

TEST_F(BlurDTrackerTest, IdentifiedPointMetTwiceLeavesTheMedian) {
    for (bool twice : {false, true}) {
        SCOPED_TRACE(twice ? "met twice" : "met once");
        ASSERT_EQ(setReference(grid(3, 0, 0)), 0);
        ASSERT_EQ(track(grid(3, 5, 0, {1, 0, 0, 0})), 0);  // identities 0, 1, 2
        ASSERT_FLOAT_EQ(track_->offsetX, 5.0f);
        ScriptedFrame f = {feature(65, 40, 0, {2, 0, 0, 0})};              // +20 from point 0
        if (twice) f.push_back(feature(65, 50, 0, {3, 0, 0, 0}));          // point 0 again
        f.push_back(feature(80, 40, 1, {2, 0, 0, 0}));                     // +5 from point 1
        ASSERT_EQ(track(f), 0);
        // Met once: median of {5, 20} at index 1 is 20; met twice: point 0
        // is left out on both features and only point 1's 5 remains.
        EXPECT_FLOAT_EQ(track_->offsetX, twice ? 10.0f : 25.0f);
    }
}

// Features i = 0.. of points i, moved by 3 + i in x, at squared distance
// distance[i] from their reference.
struct TakeCase {
    const char* name;
    std::vector<int> variant;  // dimension-0 offset per feature: distance = offset^2
    float median;
};

class BlurDTakeTest : public BlurDTrackerTest, public ::testing::WithParamInterface<TakeCase> {};

TEST_P(BlurDTakeTest, ThresholdAndCountInFeatureOrder) {
    const TakeCase& c = GetParam();
    const int n = static_cast<int>(c.variant.size());
    ASSERT_EQ(setReference(grid(n, 0, 0)), 0);
    ScriptedFrame f;
    for (int i = 0; i < n; ++i)
        f.push_back(feature(40.0f + 30.0f * (i % 12) + 3 + i, 40.0f + 30.0f * (i / 12), i, {c.variant[i], 0, 0, 0}));
    ASSERT_EQ(track(f), 0);
    EXPECT_FLOAT_EQ(track_->offsetX, c.median);
}

INSTANTIATE_TEST_SUITE_P(
    Matches, BlurDTakeTest,
    ::testing::Values(
        // Two taken: index 1 of {3, 4}.
        TakeCase{"two", {1, 1}, 4.0f},
        // Four taken: index 2 of {3, 4, 5, 6}.
        TakeCase{"four", {1, 2, 3, 4}, 5.0f},
        // Ten recorded: no threshold, all taken, even the farthest: index 5 of 3..12.
        TakeCase{"ten", {9, 1, 2, 3, 4, 5, 6, 7, 8, 1}, 8.0f},
        // Twelve recorded: the farthest (feature 0, distance 144) lies above
        // the 11th smallest (121): features 1..11 give index 5 of 4..14.
        TakeCase{"twelve", {12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 9.0f},
        // Twelve at the threshold: only the first 11 in feature order, 3..13.
        TakeCase{"ties", {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}, 8.0f}),
    [](const ::testing::TestParamInfo<TakeCase>& info) { return std::string(info.param.name); });

struct ShiftCase {
    float dx, dy;
    bool moves;
};

class BlurDShiftTest : public BlurDTrackerTest, public ::testing::WithParamInterface<ShiftCase> {};

TEST_P(BlurDShiftTest, MoreThanTwoPixelsMovesTheReference) {
    const ShiftCase& c = GetParam();
    ASSERT_EQ(setReference(grid(12, 0, 0)), 0);
    const BlurDFeature* before = track_->reference;
    ASSERT_EQ(track(grid(12, c.dx, c.dy, {1, 0, 0, 0})), 0);
    EXPECT_FLOAT_EQ(track_->offsetX, c.moves ? c.dx : 0.0f);
    EXPECT_FLOAT_EQ(track_->offsetY, c.moves ? c.dy : 0.0f);
    EXPECT_EQ(track_->reference != before, c.moves);
    EXPECT_FLOAT_EQ(track_->reference[0].x, 40.0f + (c.moves ? c.dx : 0.0f));
    EXPECT_EQ(track_->refCount, 12);
    // A kept reference still measures from the first frame.
    ASSERT_EQ(track(grid(12, 2 * c.dx, 2 * c.dy, {1, 1, 0, 0})), 0);
    EXPECT_FLOAT_EQ(track_->offsetX, 2 * c.dx);
    EXPECT_FLOAT_EQ(track_->offsetY, 2 * c.dy);
}

INSTANTIATE_TEST_SUITE_P(Shifts, BlurDShiftTest,
                         ::testing::Values(ShiftCase{2, 0, false}, ShiftCase{-2, 0, false}, ShiftCase{0, 2, false},
                                           ShiftCase{3, 0, true}, ShiftCase{-3, 0, true}, ShiftCase{0, -3, true},
                                           ShiftCase{2.5f, 0, true}, ShiftCase{2, -2, false}),
                         [](const ::testing::TestParamInfo<ShiftCase>& info) {
                             // Tenths of a pixel, e.g. dx25_dy0_moves.
                             const ShiftCase& c = info.param;
                             return "dx" + paramNumber(c.dx, 10) + "_dy" + paramNumber(c.dy, 10) +
                                    (c.moves ? "_moves" : "_stays");
                         });

TEST_F(BlurDTrackerTest, ReplacedReferenceKeepsTheFirstReferencesCount) {
    // A reference of 4 points is replaced by a frame of 12: the count stays
    // 4, so only the new reference's first 4 features can be matched.
    ScriptedFrame points8to11;
    for (int k = 8; k < 12; ++k)
        points8to11.push_back(feature(40.0f + 30.0f * k + 15, 40.0f, k, {2, 0, 0, 0}));
    ASSERT_EQ(setReference(grid(4, 0, 0)), 0);
    ASSERT_EQ(track(grid(12, 5, 0, {1, 0, 0, 0})), 0);
    ASSERT_FLOAT_EQ(track_->reference[8].x, 40.0f + 30.0f * 8 + 5);
    EXPECT_EQ(track_->refCount, 4);
    EXPECT_EQ(track(points8to11), 4);
    EXPECT_FLOAT_EQ(track_->offsetX, 5.0f);
    // Points 0 to 3 of the same frame are matched.
    EXPECT_EQ(track(grid(4, 15, 0, {2, 0, 0, 0})), 0);
    EXPECT_FLOAT_EQ(track_->offsetX, 15.0f);
}

TEST_F(BlurDTrackerTest, SameContentKeepsReferenceAndOffset) {
    ASSERT_EQ(setReference(grid(12, 0, 0)), 0);
    const BlurDFeature* before = track_->reference;
    ASSERT_EQ(track(grid(12, 0, 0, {1, 0, 0, 0})), 0);
    EXPECT_EQ(track_->reference, before);
    EXPECT_FLOAT_EQ(track_->offsetX, 0.0f);
}

TEST_F(BlurDTrackerTest, ZeroDistanceIsNeverTaken) {
    // Identical descriptors are recorded with distance 0 and never taken:
    // nothing is taken, so the frame becomes the reference, offset unchanged.
    ASSERT_EQ(setReference(grid(12, 0, 0)), 0);
    ASSERT_EQ(track(grid(12, 6, 0)), 0);
    EXPECT_FLOAT_EQ(track_->offsetX, 0.0f);
    EXPECT_FLOAT_EQ(track_->reference[0].x, 46.0f);
    EXPECT_EQ(track_->nextTrackId, 0);
}

TEST_F(BlurDTrackerTest, PositionGateAtHalfTheImage) {
    for (float dx : {240.0f, 240.5f}) {
        ASSERT_EQ(setReference({feature(100, 100, 0), feature(100, 200, 1)}), 0);
        EXPECT_EQ(track({feature(100 + dx, 100, 0, {1, 0, 0, 0})}), dx <= 240.0f ? 0 : 4) << dx;
    }
    for (float dy : {135.0f, 135.5f}) {
        ASSERT_EQ(setReference({feature(100, 10, 0), feature(300, 10, 1)}), 0);
        EXPECT_EQ(track({feature(100, 10 + dy, 0, {1, 0, 0, 0})}), dy <= 135.0f ? 0 : 4) << dy;
    }
}

TEST_F(BlurDTrackerTest, ZeroDescriptorIsNotMatched) {
    ASSERT_EQ(setReference(grid(4, 0, 0)), 0);
    ScriptedFeature zero;
    zero.x = 45;
    zero.y = 40;
    EXPECT_EQ(track({zero}), 4);
    EXPECT_FLOAT_EQ(track_->offsetX, 0.0f);
}

TEST_F(BlurDTrackerTest, FrameWithoutFeaturesChangesNothing) {
    ASSERT_EQ(setReference(grid(12, 0, 0)), 0);
    ASSERT_EQ(track(grid(12, 5, 0, {1, 0, 0, 0})), 0);
    const BlurDFeature* ref = track_->reference;
    EXPECT_EQ(track({}), 3);
    EXPECT_EQ(track_->reference, ref);
    EXPECT_FLOAT_EQ(track_->offsetX, 5.0f);
    EXPECT_EQ(track(grid(12, 10, 0, {2, 0, 0, 0})), 0);
    EXPECT_FLOAT_EQ(track_->offsetX, 10.0f);
}

TEST_F(BlurDTrackerTest, ReferenceWithoutFeaturesWaitsForTheNextFrame) {
    ASSERT_EQ(setReference(grid(12, 0, 0)), 0);
    // A second reference without features releases the first completely.
    EXPECT_EQ(setReference({}), 3);
    expectNoReference();
    // The next frame becomes the reference; the one after is tracked.
    EXPECT_EQ(track(grid(12, 7, 0)), 0);
    EXPECT_EQ(track_->refCount, 12);
    EXPECT_FLOAT_EQ(track_->offsetX, 0.0f);
    EXPECT_EQ(track(grid(12, 11, 0, {1, 0, 0, 0})), 0);
    EXPECT_FLOAT_EQ(track_->offsetX, 4.0f);
    // Destroying after all this frees everything once (checked by the
    // fixture's leak count and the sanitizers), and twice is harmless.
    BlurDTracker_DestroyTrack(&track_);
    EXPECT_EQ(track_, nullptr);
    BlurDTracker_DestroyTrack(&track_);
}

TEST_F(BlurDTrackerTest, DescriptorSetUpFailureLeavesNoReference) {
    src_.failInit = true;
    EXPECT_EQ(setReference(grid(12, 0, 0)), 2);
    expectNoReference();
    src_.failInit = false;
    ASSERT_EQ(setReference(grid(12, 0, 0)), 0);
    src_.failInit = true;
    EXPECT_EQ(track(grid(12, 5, 0)), 2);
    EXPECT_EQ(track_->refCount, 12);
}

TEST_F(BlurDTrackerTest, AllocationFailureWhileSettingTheReference) {
    for (int64_t nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        int32_t status;
        bool fired;
        {
            ScopedFault fault(bexo::hookAlloc, nth);
            status = setReference(grid(12, 0, 0));
            fired = bexo::hookFired(bexo::hookAlloc);
        }
        if (!fired) {
            ASSERT_EQ(status, 0);
            break;
        }
        EXPECT_EQ(status, 1);
        // No count without a complete reference: the next frame must not
        // query a tree that was never built.
        expectNoReference();
        EXPECT_EQ(track(grid(12, 5, 0, {1, 0, 0, 0})), 0);
        EXPECT_EQ(track_->refCount, 12);
        EXPECT_FLOAT_EQ(track_->offsetX, 0.0f);
        ASSERT_LT(nth, 50);
    }
}

TEST_F(BlurDTrackerTest, AllocationFailureWhileTrackingKeepsReferenceAndOffset) {
    for (int64_t nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        ASSERT_EQ(setReference(grid(12, 0, 0)), 0);
        ASSERT_EQ(track(grid(12, 4, 0, {1, 0, 0, 0})), 0);
        ASSERT_FLOAT_EQ(track_->offsetX, 4.0f);
        const BlurDFeature* ref = track_->reference;
        const hkdKDTreeHandle tree = track_->tree;
        const int32_t nextId = track_->nextTrackId;
        int32_t status;
        bool fired;
        {
            ScopedFault fault(bexo::hookAlloc, nth);
            status = track(grid(12, 9, 0, {2, 0, 0, 0}));
            fired = bexo::hookFired(bexo::hookAlloc);
        }
        if (!fired) {
            ASSERT_EQ(status, 0);
            EXPECT_FLOAT_EQ(track_->offsetX, 9.0f);
            break;
        }
        EXPECT_EQ(status, 1);
        EXPECT_EQ(track_->reference, ref);
        EXPECT_EQ(track_->tree, tree);
        EXPECT_EQ(track_->nextTrackId, nextId);
        EXPECT_FLOAT_EQ(track_->offsetX, 4.0f);
        // The old reference and its tree still work.
        EXPECT_EQ(track(grid(12, 9, 0, {2, 0, 0, 0})), 0);
        EXPECT_FLOAT_EQ(track_->offsetX, 9.0f);
        ASSERT_LT(nth, 50);
    }
}

TEST(BlurDTrackerLog, CreateTrackFailureIsLogged) {
    LogCapture log;
    {
        ScopedFault fault(bexo::hookAlloc, 1);
        EXPECT_EQ(BlurDTracker_CreateTrack(0), nullptr);
    }
    EXPECT_TRUE(log.has(ANDROID_LOG_ERROR, "BEXO", "BlurDTracker_CreateTrack Memory allocation failed"))
        << log.dump();
    BlurDTrack* none = nullptr;
    BlurDTracker_DestroyTrack(&none);  // accepted
}

TEST(BlurDTrackerLog, ModeTwoFallsBackWithAnError) {
    ScriptedSource src;
    src.push(grid(3, 0, 0));
    LogCapture log;
    BlurDTrack* t = BlurDTracker_CreateTrack(2);
    ASSERT_NE(t, nullptr);
    uint8_t img[4] = {};
    EXPECT_EQ(BlurDTracker_SetReference(img, kW, kH, kW, t), 0);
    EXPECT_TRUE(log.has(ANDROID_LOG_ERROR, "BEXO", "BlurD DSP Handle acquisition failed. Falling back to NEON version"));
    BlurDTracker_DestroyTrack(&t);
}

}  // namespace
