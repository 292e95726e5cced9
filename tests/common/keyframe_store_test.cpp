/*
 * Checks how compressed key frames and their positions are kept in the stitching state, loaded
 * upright and released. Each test works on a fresh state from the fixture, stores frames into
 * numbered slots and then reads the state's arrays directly. The loading tests also need the
 * source buffer and the upright size set before loadKeyFrame is called, as that size gives the
 * layout of the output.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/keyframe_store.h"
#include "platform/test_hooks.h"
#include "engine/engine_test_util.h"

namespace {

TEST(KeyFrameStore, ReversalSwapsDataNotPositions) {
    StitchingStateFixture f;
    uint8_t bytes[5];
    for (int i = 0; i < 5; ++i) {
        bytes[i] = static_cast<uint8_t>(i);
        // Each slot holds one byte equal to its index, which makes the order easy to read back.
        // The y values are negative, so the later check for i also shows that their sign was
        // dropped.
        ASSERT_TRUE(storeKeyFrameforStitching(f.state, i, &bytes[i], 1, 10 * i, -i));
    }
    // Reversing a single frame must change nothing.
    reverseKeyFrameOrder(f.state, 1);
    EXPECT_EQ(f.state->keyFrameJpeg[0][0], 0);
    reverseKeyFrameOrder(f.state, 5);
    // With five frames slot i trades data with slot 4 - i and slot 2 stays, while the positions
    // remain in slot order.
    const int expect[5] = {4, 3, 2, 1, 0};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(f.state->keyFrameJpeg[i][0], expect[i]);
        EXPECT_EQ(f.state->keyFramePosX[i], 10 * i);
        EXPECT_EQ(f.state->keyFramePosY[i], i);
    }
}

TEST(KeyFrameStore, PositionsAreAbsoluteUntilTurned) {
    StitchingStateFixture f;
    uint8_t b = 0;
    ASSERT_TRUE(storeKeyFrameforStitching(f.state, 0, &b, 1, -37, 12));
    EXPECT_EQ(f.state->keyFramePosX[0], 37);
    ASSERT_TRUE(storeKeyFrameforStitching(f.state, 1, &b, 1, 5, 7));
    // The turn swaps the two coordinates and negates the new x: (5, 7) becomes (-7, 5), so from
    // here on a stored position can be negative.
    updateKeyFrameforStitching(f.state, 1);
    EXPECT_EQ(f.state->keyFramePosX[1], -7);
    EXPECT_EQ(f.state->keyFramePosY[1], 5);
}

TEST(KeyFrameStore, FailedCopyEmptiesTheSlot) {
    StitchingStateFixture f;
    uint8_t b = 1;
    ASSERT_TRUE(storeKeyFrameforStitching(f.state, 3, &b, 1, 4, 4));
    // Makes the next allocation fail, which is the one for the new copy. The frame stored before
    // is not kept as a fallback: the slot ends up empty with its position at 0.
    bexo::hookFailNth(bexo::hookAlloc, 1);
    EXPECT_FALSE(storeKeyFrameforStitching(f.state, 3, &b, 1, 9, 9));
    bexo::hookReset();
    EXPECT_EQ(f.state->keyFrameJpeg[3], nullptr);
    EXPECT_EQ(f.state->keyFrameJpegSize[3], 0u);
    EXPECT_EQ(f.state->keyFramePosX[3], 0);
}

// A 1280 x 720 key frame loaded with each final rotation, against the index
// mapping of a clockwise turn applied to the decoded image.
TEST(KeyFrameStore, LoadTurnsUpright) {
    Nv21Image img = makeRandomNv21(128, 72, 5);
    std::vector<uint8_t> jpeg = jpegOf(img, 95);
    std::vector<uint8_t> plain(128 * 72 * 3 / 2);
    int32_t w = 0, h = 0, c = 0;
    uint8_t* p = plain.data();
    ASSERT_EQ(decodeJpegToNV21(jpeg.data(), static_cast<uint32_t>(jpeg.size()), &w, &h, &c, &p,
                               plain.size()), 0);
    // -1 and 89 are no quarter or half turns and must load like 0: no branch below matches them,
    // so dx = x and dy = y.
    for (int rotation : {0, 90, 180, 270, -1, 89}) {
        StitchingStateFixture f;
        ASSERT_EQ(allocSourceImageBuffer(f.state, 128, 72, 3, 0), 0);
        ASSERT_TRUE(storeKeyFrameforStitching(f.state, 0, jpeg.data(), static_cast<uint32_t>(jpeg.size()), 0, 0));
        setKeyFrameRotation(f.state, rotation);
        const bool quarter = rotation == 90 || rotation == 270;
        f.state->uprightWidth = quarter ? 72 : 128;
        f.state->uprightHeight = quarter ? 128 : 72;
        // The fill value makes pixels that the load leaves out stand out against the decoded
        // image.
        std::vector<uint8_t> out(plain.size(), 0xEE);
        ASSERT_EQ(loadKeyFrame(f.state, 0, out.data()), 0) << rotation;
        const int ow = f.state->uprightWidth;
        for (int y = 0; y < 72; ++y)
            for (int x = 0; x < 128; ++x) {
                int dx = x, dy = y;
                // For 90 the top left source pixel (0, 0) goes to dx = 71, dy = 0, the top right
                // corner of a 72-wide result; (127, 71) ends at dx = 0, dy = 127. Only luma is
                // compared.
                if (rotation == 90) { dx = 71 - y; dy = x; }
                if (rotation == 270) { dx = y; dy = 127 - x; }
                if (rotation == 180) { dx = 127 - x; dy = 71 - y; }
                ASSERT_EQ(out[dy * ow + dx], plain[y * 128 + x]) << rotation << " " << x << "," << y;
            }
    }
}

TEST(KeyFrameStore, LoadRefusesASlotOfAnotherSize) {
    StitchingStateFixture f;
    std::vector<uint8_t> jpeg = smoothJpeg(160, 96);
    ASSERT_EQ(allocSourceImageBuffer(f.state, 128, 72, 3, 0), 0);
    f.state->uprightWidth = 128;
    f.state->uprightHeight = 72;
    ASSERT_TRUE(storeKeyFrameforStitching(f.state, 0, jpeg.data(), static_cast<uint32_t>(jpeg.size()), 0, 0));
    std::vector<uint8_t> out(128 * 72 * 3 / 2, 0xEE);
    // The stored JPEG is 160 x 96 and the state expects 128 x 72, so loading fails. The first
    // output byte changes from 0xEE to 0, so a refused load does not leave the output as it was.
    EXPECT_EQ(loadKeyFrame(f.state, 0, out.data()), -1);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(loadKeyFrame(f.state, 7, out.data()), -1);  // empty slot
}

// The one release of the stored key frames: every slot and the buffer turned
// frames are decoded into go, and a second call finds nothing to free.
TEST(KeyFrameStore, FreeingGivesBackEverySlotAndTheDecodeBuffer) {
    StitchingStateFixture f;
    // Counted after the fixture is built, so its own allocations stay out of the sums.
    const int64_t before = bexo::liveAllocations();
    uint8_t b = 7;
    ASSERT_EQ(allocSourceImageBuffer(f.state, 64, 48, 3, 90), 0);
    // First, middle and last slot, with gaps between them: the release has to pass over empty
    // slots and reach the end of the array.
    for (int i : {0, 3, bexo::kMaxKeyframes - 1})
        ASSERT_TRUE(storeKeyFrameforStitching(f.state, i, &b, 1, i, i));
    // Three copied key frames and the decode buffer make four.
    EXPECT_EQ(bexo::liveAllocations(), before + 4);
    bexo::freeStoredKeyFrames(f.state);
    EXPECT_EQ(bexo::liveAllocations(), before);
    EXPECT_EQ(f.state->srcImageBuf, nullptr);
    for (int i = 0; i < bexo::kMaxKeyframes; ++i) {
        EXPECT_EQ(f.state->keyFrameJpeg[i], nullptr) << i;
        EXPECT_EQ(f.state->keyFrameJpegSize[i], 0u) << i;
    }
    bexo::freeStoredKeyFrames(f.state);
    EXPECT_EQ(bexo::liveAllocations(), before);
}

}  // namespace
