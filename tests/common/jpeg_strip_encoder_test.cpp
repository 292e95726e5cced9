/*
 * Drives the strip encoder row by row and checks its files, its refusals and its memory balance.
 * Pixels are judged by decoding the strip file and a one-shot encode of the same image through the
 * reference decoder and comparing them byte for byte. The error tests feed wrong rows, too few
 * rows, incompressible noise or failing allocations and expect an error result. Nearly all tests
 * take the live allocation count first and expect it back at the end, so an encoder that has begun
 * must also be finished, even after a failure.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/jpeg_codec.h"
#include "common/jpeg_strip_encoder.h"
#include "jpeg_reference.h"
#include "platform/android_log.h"
#include "platform/memory.h"
#include "platform/test_hooks.h"
#include "support/fault_injection.h"
#include "support/log_capture.h"
#include "support/nv21.h"
#include "support/prepared_panorama.h"

namespace {

// Keeps the pointers Begin hands out together for one encode. After a successful begin(), finish()
// has to be called once, also when rows failed, because it ends the encoder and frees the output
// buffer.
struct StripEncoder {
    jpeg_compress_struct* cinfo = nullptr;
    jpeg_error_mgr* err = nullptr;
    uint8_t* work = nullptr;
    uint8_t* buffer = nullptr;

    bool begin(int w, int h, int quality = 80) {
        buffer = jpegStripEncoderBegin(w, h, 3, quality, &cinfo, &err, &work);
        return buffer != nullptr;
    }
    // Returns the file, empty when Finish fails.
    std::vector<uint8_t> finish(int32_t* length = nullptr) {
        // Finish is not given the output buffer, so that stays with the caller: the bytes are
        // copied out first, then the buffer is freed whether or not n is positive.
        const int32_t n = jpegStripEncoderFinish(cinfo, err, work);
        if (length) *length = n;
        std::vector<uint8_t> file;
        if (n > 0) file.assign(buffer, buffer + n);
        bexo::heapFree(buffer);
        buffer = nullptr;
        return file;
    }
};

// Feeds the image in pieces of the given heights, as a strip writer does,
// picking each row's chroma by the encoder's output row.
std::vector<uint8_t> encodeInStrips(const Nv21Image& img, const std::vector<int>& strips,
                                    int quality = 80) {
    StripEncoder enc;
    if (!enc.begin(img.width, img.height, quality)) return {};
    int row = 0;
    for (int strip : strips)
        for (int r = 0; r < strip; ++r, ++row) {
            // Whether a row brings chroma depends on its place in the whole image, not in its
            // strip. With strips {1, 2, ...} the second strip starts at row 1 and passes null,
            // then row 2 passes chroma row 1.
            const uint32_t out = bexo::jpegStripEncoderNextRow(enc.work);
            EXPECT_EQ(out, uint32_t(row));
            const uint8_t* vu = out % 2 == 0 ? img.vu() + size_t(out / 2) * img.strideUV : nullptr;
            EXPECT_EQ(jpegStripEncoderAddRow(img.width, img.y() + size_t(row) * img.strideY, vu,
                                             enc.cinfo, enc.work),
                      0);
        }
    return enc.finish();
}

struct StripCase {
    int width, height;
    std::vector<int> strips;
};

TEST(JpegStripEncoder, DecodesToTheSamePixelsAsAOneShotEncode) {
    // The strips of each case add up to its height, for example 300 + 310 + 638 = 1248, and each
    // height is a multiple of 16, since leftover rows make Finish fail.
    const StripCase cases[] = {
        {4096, 32, {32}},                 // two writes of 16 rows
        {480, 1248, {300, 310, 638}},     // strips of a three-frame panorama
        {333, 64, {1, 2, 3, 5, 7, 46}},   // odd width, strips starting on odd rows
        {1082, 160, {37, 123}},
        {8192, 16, {16}},                 // the widest row
    };
    for (const StripCase& c : cases) {
        // Strides six bytes wider than the image make any mix-up of width and stride show in the
        // pixels.
        const Nv21Image img = makeNaturalNv21(c.width, c.height, 11, c.width + 6, c.width + 6, 0);
        const int64_t live = bexo::liveAllocations();
        LogCapture log;
        const std::vector<uint8_t> strip = encodeInStrips(img, c.strips);
        ASSERT_FALSE(strip.empty()) << c.width << "x" << c.height;
        EXPECT_EQ(bexo::liveAllocations(), live);
        EXPECT_EQ(log.find("ERRor in jpeg lines, not the multip of 16 , 0"), -1);
        EXPECT_TRUE(log.has(ANDROID_LOG_DEBUG, "Panorama",
                            " the stream file length " + std::to_string(strip.size()) + " "));

        Nv21Image fromStrips, fromOneShot;
        ASSERT_TRUE(refDecodeToNv21(strip, &fromStrips));
        ASSERT_TRUE(refDecodeToNv21(encodeKeyFrameJpeg(img, 80), &fromOneShot));
        ASSERT_EQ(fromStrips.width, c.width);
        ASSERT_EQ(fromStrips.height, c.height);
        // Both decodes are packed without gaps, so luma and chroma can be compared as one long
        // row, and firstX is then a plain byte offset.
        const PlaneDiff d = comparePlanes(fromStrips.data.data(), 1, fromOneShot.data.data(), 1,
                                          int(fromOneShot.data.size()), 1);
        EXPECT_EQ(d.count, 0) << c.width << "x" << c.height << " first at byte " << d.firstX;
        // Equal decodes would also result if both encoders spoilt the image in the same way, so
        // the strips are measured against the source as well.
        EXPECT_GT(lumaPsnr(img, fromStrips), 36.0);
        EXPECT_GT(chromaPsnr(img, fromStrips), 36.0);
    }
}

TEST(JpegStripEncoder, OddRowsDoNotReadChroma) {
    const Nv21Image img = makeNaturalNv21(64, 32, 5);
    const Nv21Image other = makeRandomNv21(64, 32, 9);
    const std::vector<uint8_t> expected = encodeInStrips(img, {32});
    StripEncoder enc;
    ASSERT_TRUE(enc.begin(64, 32));
    // Rows 1, 5, 9 and so on get the foreign chroma and rows 3, 7, 11 and so on get null. Only if
    // both are ignored can the file match the one encoded with null on all odd rows.
    for (int r = 0; r < 32; ++r) {
        // Odd rows get another image's chroma row (or none): it must not count.
        const uint8_t* vu = r % 2 == 0 ? img.vu() + (r / 2) * img.strideUV
                                       : (r % 4 == 1 ? other.vu() + (r / 2) * other.strideUV : nullptr);
        ASSERT_EQ(jpegStripEncoderAddRow(64, img.y() + r * img.strideY, vu, enc.cinfo, enc.work), 0);
    }
    EXPECT_EQ(enc.finish(), expected);
}

TEST(JpegStripEncoder, RefusesSizesOutsideItsLimits) {
    const int64_t live = bexo::liveAllocations();
    // Each entry breaks one argument. 8193 is one more than the widest row encoded above, 70000
    // does not fit the 16-bit height of a JPEG frame header, and component counts other than 3 are
    // refused.
    struct Case {
        int w, h, comps;
    } cases[] = {{8193, 16, 3}, {100000, 16, 3}, {0, 16, 3}, {16, 0, 3},
                 {16, 70000, 3}, {16, 16, 1}, {16, 16, 4}, {-5, 16, 3}};
    for (const Case& c : cases) {
        // The pointers start out non-null, so finding null afterwards shows that a refused Begin
        // clears them itself.
        jpeg_compress_struct* cinfo = reinterpret_cast<jpeg_compress_struct*>(1);
        jpeg_error_mgr* err = reinterpret_cast<jpeg_error_mgr*>(1);
        uint8_t* work = reinterpret_cast<uint8_t*>(1);
        EXPECT_EQ(jpegStripEncoderBegin(c.w, c.h, c.comps, 80, &cinfo, &err, &work), nullptr)
            << c.w << "x" << c.h << "x" << c.comps;
        EXPECT_EQ(cinfo, nullptr);
        EXPECT_EQ(err, nullptr);
        EXPECT_EQ(work, nullptr);
    }
    EXPECT_EQ(bexo::liveAllocations(), live);
}

TEST(JpegStripEncoder, BadRowsAreRefusedAndAnUnfinishedEncoderIsReleased) {
    const Nv21Image img = makeNaturalNv21(48, 20, 2);
    const int64_t live = bexo::liveAllocations();
    {
        // Height 20: four rows stay pending and the file cannot be finished.
        LogCapture log;
        StripEncoder enc;
        ASSERT_TRUE(enc.begin(48, 20));
        // A row of the wrong width and an even row without chroma are both refused without being
        // counted, which is why the next row is still 0.
        EXPECT_EQ(jpegStripEncoderAddRow(47, img.y(), img.vu(), enc.cinfo, enc.work), -1);
        EXPECT_EQ(jpegStripEncoderAddRow(48, img.y(), nullptr, enc.cinfo, enc.work), -1);
        EXPECT_EQ(bexo::jpegStripEncoderNextRow(enc.work), 0u);
        for (int r = 0; r < 20; ++r)
            ASSERT_EQ(jpegStripEncoderAddRow(48, img.y() + r * 48, img.vu() + (r / 2) * 48,
                                             enc.cinfo, enc.work),
                      0);
        // All 20 rows are in, so one more is refused even though its width and chroma are right.
        EXPECT_EQ(jpegStripEncoderAddRow(48, img.y(), img.vu(), enc.cinfo, enc.work), -1);
        int32_t length = 0;
        // Finish reports -1 but still has to release the encoder; the allocation count at the end
        // of the test depends on it.
        EXPECT_TRUE(enc.finish(&length).empty());
        EXPECT_EQ(length, -1);
        EXPECT_TRUE(log.has(ANDROID_LOG_DEBUG, "Panorama", "ERRor in jpeg lines, not the multip of 16 , 4"));
    }
    // For a 32-row image, 0, 5 and 16 rows are all too few. The 16-row case matters because no
    // partial group is pending there, yet half of the image is missing.
    for (int rows : {0, 5, 16}) {
        StripEncoder enc;
        ASSERT_TRUE(enc.begin(48, 32));
        for (int r = 0; r < rows; ++r)
            ASSERT_EQ(jpegStripEncoderAddRow(48, img.y(), img.vu(), enc.cinfo, enc.work), 0);
        int32_t length = 0;
        EXPECT_TRUE(enc.finish(&length).empty());
        EXPECT_EQ(length, -1);
    }
    EXPECT_EQ(bexo::liveAllocations(), live);
}

TEST(JpegStripEncoder, AFullOutputBufferFailsWithoutWritingPastIt) {
    // Noise at quality 100 needs more than width x height bytes.
    const Nv21Image img = makeRandomNv21(256, 64, 77);
    const int64_t live = bexo::liveAllocations();
    StripEncoder enc;
    ASSERT_TRUE(enc.begin(256, 64, 100));
    int failures = 0;
    // The loop goes on after the first failure, so rows are also offered to an encoder that has
    // already run out of room. Failures are counted because the row where the buffer fills up
    // depends on the compressed size.
    for (int r = 0; r < 64; ++r)
        failures += jpegStripEncoderAddRow(256, img.y() + r * 256, img.vu() + (r / 2) * 256,
                                           enc.cinfo, enc.work) != 0;
    EXPECT_GT(failures, 0);
    int32_t length = 0;
    EXPECT_TRUE(enc.finish(&length).empty());
    EXPECT_EQ(length, -1);
    EXPECT_EQ(bexo::liveAllocations(), live);
}

TEST(JpegStripEncoder, FailedAllocationsLeaveNothing) {
    const int64_t live = bexo::liveAllocations();
    // Fails the first, second, third and fourth allocation in turn. No finish() follows, so Begin
    // itself must give back whatever it had obtained before the failure.
    for (int n = 1; n <= 4; ++n) {
        LogCapture log;
        ScopedFault f(bexo::hookAlloc, n);
        StripEncoder enc;
        EXPECT_FALSE(enc.begin(640, 480)) << n;
        EXPECT_TRUE(log.has(ANDROID_LOG_DEBUG, "Panorama",
                            "Can not allocate memory space for panorama jpeg encoding.\n"));
        EXPECT_EQ(enc.cinfo, nullptr);
    }
    EXPECT_EQ(bexo::liveAllocations(), live);
}

}  // namespace
