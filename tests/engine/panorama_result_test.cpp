/*
 * Checks how a finished panorama is handed out: the size query, the copy that uses the result up,
 * the refusals, and the EXIF segment writer. Some tests plant a patterned result straight into the
 * state with giveResult, so no stitching runs; others go through the fixture's feed, whose final
 * argument selects reset (1) or end (2).
 */
#include <gtest/gtest.h>

#include <cstring>

#include "engine/panorama_result.h"
#include "engine_test_util.h"

namespace {

TEST(PanoramaResult, ExifSegmentByteForByte) {
    const uint8_t horizontal[36] = {0xFF, 0xE1, 0x00, 0x22, 'E',  'x',  'i',  'f',  0x00,
                                    0x00, 0x4D, 0x4D, 0x00, 0x2A, 0x00, 0x00, 0x00, 0x08,
                                    0x00, 0x01, 0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00,
                                    0x01, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    uint8_t seg[36];
    bexo::writeExifSegment(seg, 0);
    EXPECT_EQ(std::memcmp(seg, horizontal, 36), 0);
    bexo::writeExifSegment(seg, 270);
    EXPECT_EQ(seg[29], 0x01);
    // Byte 29 is the only one that may differ between rotations 0 and 270, so putting the 0 value
    // back must make the whole segment match again.
    seg[29] = 0x08;
    EXPECT_EQ(std::memcmp(seg, horizontal, 36), 0);
}

void giveResult(PanoStitchingState* s, uint32_t size) {
    s->resultJpeg = static_cast<uint8_t*>(bexo::heapAlloc(size));
    // The value wraps every 256 bytes, so byte 999 is 231, which differs from the 0xEE fill the
    // tests use to spot untouched bytes.
    for (uint32_t i = 0; i < size; ++i) s->resultJpeg[i] = static_cast<uint8_t>(i);
    s->resultSize = size;
    s->resultReady = 1;
}

TEST(PanoramaResult, SizeQueryCopyThenNothing) {
    StitchingStateFixture f;
    giveResult(f.state, 1000);
    uint32_t size = 0;
    EXPECT_EQ(bexoPanoStitchingGetResult(f.state, nullptr, &size), 0);
    EXPECT_EQ(size, 1000u);
    std::vector<uint8_t> dst(2000, 0xEE);
    // size is the capacity going in and the result length coming out: 2000 becomes 1000.
    size = static_cast<uint32_t>(dst.size());
    EXPECT_EQ(bexoPanoStitchingGetResult(f.state, dst.data(), &size), 0);
    EXPECT_EQ(size, 1000u);
    EXPECT_EQ(dst[999], static_cast<uint8_t>(999));
    EXPECT_EQ(dst[1000], 0xEE);
    // size still holds 1000, which is enough room, so this status must come from the copy above
    // having used up the result.
    EXPECT_EQ(bexoPanoStitchingGetResult(f.state, dst.data(), &size), bexo::kStatusNoResult);
    EXPECT_EQ(size, 0u);
}

TEST(PanoramaResult, SmallDestinationKeepsTheResult) {
    StitchingStateFixture f;
    giveResult(f.state, 1000);
    std::vector<uint8_t> dst(999, 0xEE);
    uint32_t size = 999;
    EXPECT_EQ(bexoPanoStitchingGetResult(f.state, dst.data(), &size), bexo::kStatusBufferTooSmall);
    EXPECT_EQ(size, 1000u);
    EXPECT_EQ(dst[0], 0xEE);
    dst.resize(1000);
    // The refused call left 1000 in size, which now serves as the matching capacity.
    EXPECT_EQ(bexoPanoStitchingGetResult(f.state, dst.data(), &size), 0);
}

TEST(PanoramaResult, NullSizeAndNullHandle) {
    StitchingStateFixture f;
    EXPECT_EQ(bexoPanoStitchingGetResult(f.state, nullptr, nullptr), bexo::kStatusNullSize);
    uint32_t size = 5;
    EXPECT_EQ(bexoPanoStitchingGetResult(nullptr, nullptr, &size), bexo::kStatusNullHandle);
}

TEST(PanoramaResult, ResetDropsAReadyResult) {
    StitchingStateFixture f;
    giveResult(f.state, 100);
    EXPECT_EQ(f.feed({}, 0, 0, 0, 1), 0);
    // Starts nonzero so that the 0 expected below must have been written by the call.
    uint32_t size = 1;
    EXPECT_EQ(bexoPanoStitchingGetResult(f.state, nullptr, &size), bexo::kStatusNoResult);
    EXPECT_EQ(size, 0u);
}

TEST(PanoramaResult, EndWithoutKeyFramesMakesNoResult) {
    StitchingStateFixture f;
    EXPECT_EQ(f.feed({}, 0, 0, 0, 2), bexo::kStatusNoResult);
    uint32_t size = 1;
    EXPECT_EQ(bexoPanoStitchingGetResult(f.state, nullptr, &size), bexo::kStatusNoResult);
}

TEST(PanoramaResult, OneKeyFrameIsItsStoredJpeg) {
    StitchingStateFixture f;
    std::vector<uint8_t> j = smoothJpeg(320, 240);
    EXPECT_EQ(f.feed(j, 0, 0, -1, 2), 0);
    uint32_t size = 0;
    ASSERT_EQ(bexoPanoStitchingGetResult(f.state, nullptr, &size), 0);
    std::vector<uint8_t> out(size);
    ASSERT_EQ(bexoPanoStitchingGetResult(f.state, out.data(), &size), 0);
    EXPECT_EQ(out, j);
    EXPECT_EQ(f.state->fedKeyFrameNo, 0);
    EXPECT_EQ(f.state->keyFrameJpeg[0], nullptr);
}

}  // namespace
