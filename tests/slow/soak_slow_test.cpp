// Many panoramas and sweeps in one process: nothing accumulates and equal
// inputs give equal results.
#include <gtest/gtest.h>

#include "engine/registration_thread.h"
#include "platform/test_hooks.h"
#include "support/panorama_run.h"

namespace {

class SoakSlow : public ::testing::Test {
protected:
    void SetUp() override { bexo::regThreadSetExitDelayForTesting(0); }
    void TearDown() override { bexo::regThreadSetExitDelayForTesting(1000000); }
};

TEST_F(SoakSlow, FiftyPanoramasInARow) {
    const KeyFrameSet set = renderKeyFrames(3, 320, 240);
    // Read once before the loop, so even a single allocation kept per panorama shows in the first
    // round and grows from there.
    const int64_t start = bexo::liveAllocations();
    std::vector<uint8_t> first;
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        const PanoramaOutcome o = runPanorama(set);
        ASSERT_TRUE(o.created);
        ASSERT_EQ(o.resultStatus, 0);
        ASSERT_TRUE(looksLikeJpeg(o.jpeg));
        // Round 0 is compared with its own copy and passes; later rounds must match it byte for
        // byte.
        if (i == 0) first = o.jpeg;
        EXPECT_TRUE(o.jpeg == first) << "panorama " << i << " differs from the first";
        // Both o and first still hold their JPEG bytes here, so the count can equal start only if
        // it leaves the test's own vectors out.
        EXPECT_EQ(bexo::liveAllocations(), start);
        EXPECT_EQ(bexo::liveThreads(), 0);
    }
}

TEST_F(SoakSlow, TwentyTrackingSweepsInARow) {
    const std::vector<Nv21Image> frames = renderSweep(30, 320, 240, 0.03);
    const int64_t start = bexo::liveAllocations();
    TrackingOutcome first;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const TrackingOutcome o = runTrackingSweep(frames);
        ASSERT_TRUE(o.created);
        if (i == 0) first = o;
        ASSERT_EQ(o.status, first.status);
        // Has to stop the test on a mismatch, since the loop below indexes both outputs by k.
        ASSERT_EQ(o.output.size(), first.output.size());
        for (size_t k = 0; k < o.output.size(); ++k) {
            EXPECT_EQ(o.output[k].isKeyFrame, first.output[k].isKeyFrame) << k;
            // Compared with no tolerance: the same frames have to give the same numbers, not
            // merely close ones.
            EXPECT_EQ(o.output[k].X, first.output[k].X) << k;
            EXPECT_EQ(o.output[k].Y, first.output[k].Y) << k;
            EXPECT_EQ(o.output[k].speed, first.output[k].speed) << k;
            EXPECT_EQ(o.output[k].direction, first.output[k].direction) << k;
        }
        EXPECT_EQ(bexo::liveAllocations(), start);
        EXPECT_EQ(bexo::liveThreads(), 0);
    }
}

}  // namespace
