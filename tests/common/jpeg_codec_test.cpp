/*
 * Round-trips NV21 images through the JPEG encoder and decoder and compares the pixels with a
 * reference libjpeg path, then feeds both sides damaged or impossible input. The decode helpers
 * fill the output buffer with a known byte first, so a test can tell which bytes the decoder wrote
 * and whether it passed the stated capacity. A refusal is expected to return -1, set the sizes and
 * channel count to zero and leave no allocation behind. Many tests therefore take liveAllocations
 * before the call and compare it afterwards.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "common/jpeg_codec.h"
#include "jpeg_reference.h"
#include "platform/android_log.h"
#include "platform/memory.h"
#include "platform/test_hooks.h"
#include "support/fault_injection.h"
#include "support/log_capture.h"
#include "support/nv21.h"
#include "support/prepared_panorama.h"

namespace {

// Fills output buffers before a decode; a byte that no longer has this value has been written.
constexpr uint8_t kUntouched = 0x5A;

// The starting values differ from what the decoder reports: the tests expect status 0 or -1 and
// zeroed sizes on refusal, so a -2 or a -1 size shows a field that was never set.
struct Decoded {
    int32_t status = -2, width = -1, height = -1, channels = -1;
    std::vector<uint8_t> buffer;  // NV21 bytes, then a guard tail
};

// capacity is what the decoder is told and bufferBytes is what really exists. Keeping them apart
// lets a test leave a guard tail or overstate the space.
Decoded decode(const std::vector<uint8_t>& jpeg, uint64_t capacity, size_t bufferBytes) {
    Decoded d;
    d.buffer.assign(bufferBytes, kUntouched);
    // The decoder gets the address of this pointer, but the tests read d.buffer, so they count on
    // the pixels going into the block passed in.
    uint8_t* dst = d.buffer.data();
    d.status = decodeJpegToNV21(jpeg.data(), uint32_t(jpeg.size()), &d.width, &d.height,
                                &d.channels, &dst, capacity);
    return d;
}

// Decodes with a buffer of exactly the image's NV21 size plus a guard tail.
Decoded decodeFitted(const std::vector<uint8_t>& jpeg, int w, int h) {
    const uint64_t need = bexo::jpegNv21Bytes(w, h);
    return decode(jpeg, need, size_t(need) + 64);
}

// Both strides equal the width and there is no padding, matching the decoder's packed output, so
// one copy moves the image and leaves the guard tail out. Call it after a successful decode, since
// it builds the image from d.width and d.height.
Nv21Image packedView(const Decoded& d) {
    Nv21Image img = makeNv21(d.width, d.height, d.width, d.width, 0);
    std::memcpy(img.data.data(), d.buffer.data(), img.data.size());
    return img;
}

struct RoundTripCase {
    int width, height, strideY, strideUV, padding;
};

class JpegRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(JpegRoundTrip, KeepsTheImageAndMatchesLibjpegDecode) {
    const RoundTripCase c = GetParam();
    const Nv21Image src = makeNaturalNv21(c.width, c.height, 7, c.strideY, c.strideUV, c.padding);
    LogCapture log;
    const std::vector<uint8_t> jpeg = encodeKeyFrameJpeg(src);
    ASSERT_FALSE(jpeg.empty());
    // The message is expected once when the height is not a multiple of 16: 725 leaves 5 and logs
    // it, 720 leaves 0 and does not.
    EXPECT_EQ(log.count("PAD THE ENCODER "), c.height % 16 ? 1 : 0);
    // adh is the height rounded down to a multiple of 16, so 725 and 721 are both logged as 720
    // while 1920 stays 1920.
    EXPECT_TRUE(log.has(ANDROID_LOG_DEBUG, "Panorama",
                        " THE encoder  height " + std::to_string(c.height) + ", adh " +
                            std::to_string(c.height & ~15) + " "));

    RefHeader hdr;
    ASSERT_TRUE(refReadHeader(jpeg, &hdr));
    EXPECT_TRUE(hdr.baseline);
    EXPECT_EQ(hdr.width, c.width);
    EXPECT_EQ(hdr.height, c.height);
    ASSERT_EQ(hdr.components, 3);
    // The two sampling factors are packed into one number: 22 for luma and 11 for each chroma
    // component means one chroma sample per 2x2 pixels, the layout NV21 has.
    EXPECT_EQ(hdr.h[0] * 10 + hdr.v[0], 22);
    EXPECT_EQ(hdr.h[1] * 10 + hdr.v[1], 11);
    EXPECT_EQ(hdr.h[2] * 10 + hdr.v[2], 11);

    int32_t w = 0, h = 0, ch = 0;
    ASSERT_EQ(readJpegHeader(jpeg.data(), uint32_t(jpeg.size()), &w, &h, &ch), 0);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    EXPECT_EQ(ch, 3);

    const Decoded d = decodeFitted(jpeg, c.width, c.height);
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    EXPECT_EQ(d.channels, 3);
    const size_t nv21 = size_t(bexo::jpegNv21Bytes(c.width, c.height));
    // The bytes after the image must be untouched, whichever way the odd sizes are rounded.
    for (size_t i = nv21; i < d.buffer.size(); ++i) ASSERT_EQ(d.buffer[i], kUntouched) << i;

    const Nv21Image out = packedView(d);
    RecordProperty("lumaPsnr", std::to_string(lumaPsnr(src, out)));
    RecordProperty("chromaPsnr", std::to_string(chromaPsnr(src, out)));
    // The two limits of 38 dB apply to encoding and decoding together, so they allow for JPEG
    // loss; the comparison with the reference decoder below allows none.
    EXPECT_GT(lumaPsnr(src, out), 38.0);
    EXPECT_GT(chromaPsnr(src, out), 38.0);

    // The raw decoder gives exactly what libjpeg's own scanline decoder gives.
    Nv21Image ref;
    ASSERT_TRUE(refDecodeToNv21(jpeg, &ref));
    // The whole image is compared as a single row, which makes firstX a byte offset into the NV21
    // data.
    const PlaneDiff diff =
        comparePlanes(out.data.data(), 1, ref.data.data(), 1, int(out.data.size()), 1);
    EXPECT_EQ(diff.count, 0) << "first at byte " << diff.firstX;
}

// The sizes mix heights that are and are not multiples of 16, odd widths and heights, and strides
// wider than the image. For width 1281 the chroma stride is once 1282, the width rounded up to
// whole VU pairs.
INSTANTIATE_TEST_SUITE_P(
    Sizes, JpegRoundTrip,
    ::testing::Values(RoundTripCase{1280, 720, 1280, 1280, 0},
                      RoundTripCase{1280, 725, 1312, 1312, 64},
                      RoundTripCase{1281, 721, 1281, 1282, 0},
                      RoundTripCase{1281, 721, 1300, 1296, 13},
                      RoundTripCase{1080, 1920, 1088, 1088, 4096}),
    [](const ::testing::TestParamInfo<RoundTripCase>& i) {
        // Test names must be unique within a suite. Two cases share 1281x721, so padding and luma
        // stride go into the name as well.
        return std::to_string(i.param.width) + "x" + std::to_string(i.param.height) + "_pad" +
               std::to_string(i.param.padding) + "_stride" + std::to_string(i.param.strideY);
    });

TEST(JpegDecode, OddSizesGivePackedNv21WithZeroTail) {
    const Nv21Image src = makeNaturalNv21(1281, 721);
    const std::vector<uint8_t> jpeg = refEncode(src);
    const Decoded d = decodeFitted(jpeg, 1281, 721);
    ASSERT_EQ(d.status, 0);
    // 360 chroma rows of 640 pairs, stride 1281: each row's last byte is 0,
    // and nothing follows the 360th row.
    const uint8_t* vu = d.buffer.data() + 1281 * 721;
    // Half of 1281 rounds down to 640 pairs, or 1280 bytes, which leaves one byte at index 1280 of
    // each chroma row. It must be zero and not the fill value.
    for (int r = 0; r < 360; ++r) ASSERT_EQ(vu[r * 1281 + 1280], 0) << r;
    Nv21Image ref;
    ASSERT_TRUE(refDecodeToNv21(jpeg, &ref));
    EXPECT_EQ(comparePlanes(d.buffer.data(), 1, ref.data.data(), 1, int(ref.data.size()), 1).count, 0);
}

TEST(JpegDecode, ReadsProgressiveFiles) {
    const Nv21Image src = makeNaturalNv21(96, 80);
    RefEncodeOptions opt;
    opt.progressive = true;
    const std::vector<uint8_t> jpeg = refEncode(src, opt);
    const Decoded d = decodeFitted(jpeg, 96, 80);
    ASSERT_EQ(d.status, 0);
    Nv21Image ref;
    ASSERT_TRUE(refDecodeToNv21(jpeg, &ref));
    // The comparison is exact because both decoders start from the same file, so the loss of
    // encoding does not enter.
    EXPECT_EQ(comparePlanes(d.buffer.data(), 1, ref.data.data(), 1, int(ref.data.size()), 1).count, 0);
}

TEST(JpegDecode, RefusesEveryOtherComponentLayout) {
    const Nv21Image src = makeNaturalNv21(64, 48);
    for (RefLayout layout : {RefLayout::Grey, RefLayout::Yuv444, RefLayout::Yuv422, RefLayout::Rgb,
                             RefLayout::Cmyk}) {
        RefEncodeOptions opt;
        opt.layout = layout;
        const std::vector<uint8_t> jpeg = refEncode(src, opt);
        ASSERT_FALSE(jpeg.empty());
        const int64_t live = bexo::liveAllocations();
        int32_t w = -1, h = -1, ch = -1;
        EXPECT_EQ(readJpegHeader(jpeg.data(), uint32_t(jpeg.size()), &w, &h, &ch), -1);
        // The bitwise or is zero just when the three values are, and they start at -1, so this
        // shows that a refusal clears each of them.
        EXPECT_EQ(w | h | ch, 0);
        // Capacity and buffer are both larger than a 64x48 NV21 image, so the refusal has to come
        // from the component layout and not from lack of space.
        const Decoded d = decode(jpeg, 1 << 20, 64 * 48 * 4);
        EXPECT_EQ(d.status, -1) << int(layout);
        EXPECT_EQ(d.width | d.height | d.channels, 0);
        for (uint8_t b : d.buffer) ASSERT_EQ(b, kUntouched);
        EXPECT_EQ(bexo::liveAllocations(), live);
    }
}

TEST(JpegHeader, ReportsALargeFrameWithoutDecodingIt) {
    // Luma is made of 50-pixel squares that climb by 9 and wrap at 256: the far corner is (79 +
    // 59) x 9 = 1242, stored as 218. Chroma is constant.
    const Nv21Image src = makeNv21(
        4000, 3000, [](int x, int y) { return uint8_t((x / 50 + y / 50) * 9); },
        [](int, int, uint8_t* v, uint8_t* u) { *v = 120, *u = 140; });
    const std::vector<uint8_t> jpeg = encodeKeyFrameJpeg(src, 90);
    ASSERT_FALSE(jpeg.empty());
    int32_t w = 0, h = 0, ch = 0;
    ASSERT_EQ(readJpegHeader(jpeg.data(), uint32_t(jpeg.size()), &w, &h, &ch), 0);
    EXPECT_EQ(w, 4000);
    EXPECT_EQ(h, 3000);
    EXPECT_EQ(ch, 3);
}

// A frame header patched to another size.
std::vector<uint8_t> withDeclaredSize(std::vector<uint8_t> jpeg, int width, int height) {
    // at is the offset of the frame marker. Two marker bytes, two length bytes and one precision
    // byte come first, so the height starts at +5 and the width at +7, each with its high byte
    // first: 40000 is written as 9C 40. The compressed data still describe the old image.
    const int at = findFrameHeader(jpeg);
    jpeg[at + 5] = uint8_t(height >> 8);
    jpeg[at + 6] = uint8_t(height);
    jpeg[at + 7] = uint8_t(width >> 8);
    jpeg[at + 8] = uint8_t(width);
    return jpeg;
}

TEST(JpegHostile, DeclaredSizesBeyondTheLimitsAreRefusedBeforeAllocating) {
    const Nv21Image src = makeNaturalNv21(64, 48);
    RefEncodeOptions progressive;
    progressive.progressive = true;
    // libjpeg accepts sides up to 65500, so the first case passes that test and must fail on total
    // size, while 65535 fails on the side alone. The progressive flag matters because such files
    // need the coefficients of the whole image in memory at once.
    struct Case {
        int width, height;
        bool progressive;
    } cases[] = {{65500, 65500, false},  // over the image byte limit
                 {65535, 16, false},     // over libjpeg's side limit
                 {64, 0, false},         // empty
                 {0, 48, false},
                 {40000, 40000, false},
                 {20000, 20000, true}};  // whole-image coefficients over the memory cap
    for (const Case& c : cases) {
        const std::vector<uint8_t> jpeg =
            withDeclaredSize(c.progressive ? refEncode(src, progressive) : refEncode(src), c.width,
                             c.height);
        const int64_t live = bexo::liveAllocations();
        int32_t w = -1, h = -1, ch = -1;
        EXPECT_EQ(readJpegHeader(jpeg.data(), uint32_t(jpeg.size()), &w, &h, &ch), -1)
            << c.width << "x" << c.height;
        EXPECT_EQ(w | h | ch, 0);
        // The stated capacity of 2^40 bytes cannot be the cause of a refusal, while the real
        // buffer has 4096 bytes. The decoder must therefore refuse from the header, before it
        // writes a row.
        const Decoded d = decode(jpeg, uint64_t(1) << 40, 4096);
        EXPECT_EQ(d.status, -1) << c.width << "x" << c.height;
        for (uint8_t b : d.buffer) ASSERT_EQ(b, kUntouched);
        EXPECT_EQ(bexo::liveAllocations(), live);
    }
}

TEST(JpegHostile, ABufferSmallerThanTheImageIsRefused) {
    const std::vector<uint8_t> jpeg = refEncode(makeNaturalNv21(64, 48));
    // The capacity is one byte short, but the vector really has 6144 bytes, so a stray write would
    // land inside it and be found by the loop below.
    const Decoded d = decode(jpeg, bexo::jpegNv21Bytes(64, 48) - 1, 64 * 48 * 2);
    EXPECT_EQ(d.status, -1);
    EXPECT_EQ(d.width | d.height | d.channels, 0);
    for (uint8_t b : d.buffer) ASSERT_EQ(b, kUntouched);
}

TEST(JpegHostile, TruncatedFilesDecodeAsFarAsTheyGoOrAreRefused) {
    const Nv21Image src = makeNaturalNv21(160, 96);
    const std::vector<uint8_t> jpeg = refEncode(src);
    const Decoded full = decodeFitted(jpeg, 160, 96);
    ASSERT_EQ(full.status, 0);
    // Finds the FF DA marker that opens the scan. The search starts at 2, behind the two bytes of
    // the start-of-image marker.
    const int scanStart = [&] {
        for (size_t i = 2; i + 1 < jpeg.size(); ++i)
            if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) return int(i);
        return -1;
    }();
    ASSERT_GT(scanStart, 0);
    const int64_t live = bexo::liveAllocations();
    for (size_t cut = 1; cut < jpeg.size(); cut += 7) {
        std::vector<uint8_t> part(jpeg.begin(), jpeg.begin() + cut);
        const Decoded d = decodeFitted(part, 160, 96);
        // With three components the scan marker and its header take 14 bytes, so 20 bytes further
        // on the header is complete. For shorter cuts either result is accepted, but a refusal
        // must still clear the sizes.
        if (int(cut) > scanStart + 20) {
            // Past the scan header the data simply end: the image decodes.
            ASSERT_EQ(d.status, 0) << "cut " << cut;
            ASSERT_EQ(d.width, 160);
            ASSERT_EQ(d.height, 96);
        } else if (d.status != 0) {
            ASSERT_EQ(d.width | d.height | d.channels, 0);
        }
    }
    EXPECT_EQ(bexo::liveAllocations(), live);
    // With three quarters of the data the top rows are whole.
    std::vector<uint8_t> part(jpeg.begin(), jpeg.begin() + jpeg.size() * 3 / 4);
    const Decoded d = decodeFitted(part, 160, 96);
    ASSERT_EQ(d.status, 0);
    // Compares the top 16 luma rows of 160 bytes, which is one row of 16x16 blocks at this chroma
    // sampling.
    EXPECT_EQ(comparePlanes(d.buffer.data(), 160, full.buffer.data(), 160, 160, 16).count, 0);
}

TEST(JpegHostile, CorruptBytesNeverCrashOrLeak) {
    const std::vector<uint8_t> jpeg = refEncode(makeNaturalNv21(64, 48));
    // The fixed seed gives the same byte changes on each run, so a failing iteration can be
    // repeated.
    std::mt19937 rng(2024);
    const int64_t live = bexo::liveAllocations();
    int refused = 0;
    for (int iter = 0; iter < 400; ++iter) {
        std::vector<uint8_t> bad = jpeg;
        const int flips = 1 + int(rng() % 8);
        for (int f = 0; f < flips; ++f) {
            // Mostly the headers, where a changed byte matters most.
            const size_t at = rng() % 4 ? rng() % 700 % bad.size() : rng() % bad.size();
            // One change in three writes FF, the byte that starts each JPEG marker, so false
            // markers turn up far more often than random bytes would give.
            bad[at] = rng() % 3 ? uint8_t(rng()) : uint8_t(0xFF);
        }
        int32_t w = 0, h = 0, ch = 0;
        const int32_t hs = readJpegHeader(bad.data(), uint32_t(bad.size()), &w, &h, &ch);
        // When the header is readable the buffer is sized from the damaged dimensions; otherwise
        // 64 bytes are enough, since the decode is expected to fail.
        const uint64_t cap = hs == 0 ? bexo::jpegNv21Bytes(w, h) : 64;
        // A changed size field can declare a huge image. Stopping above 16 MiB keeps the test from
        // allocating a buffer for it.
        ASSERT_LE(cap, uint64_t(16) << 20);
        const Decoded d = decode(bad, cap, size_t(cap) + 16);
        if (d.status == 0) {
            // A decode that succeeds must agree with the header reader, as callers size the buffer
            // from that reader's answer.
            EXPECT_EQ(hs, 0);
            EXPECT_EQ(d.width, w);
            EXPECT_EQ(d.height, h);
        } else {
            ++refused;
            EXPECT_EQ(d.width | d.height | d.channels, 0);
        }
        for (size_t i = size_t(cap); i < d.buffer.size(); ++i) ASSERT_EQ(d.buffer[i], kUntouched);
    }
    // At least one file must be refused, or the changes would not have reached the error paths.
    EXPECT_GT(refused, 0);
    EXPECT_EQ(bexo::liveAllocations(), live);
}

TEST(JpegHostile, NotAJpegAtAll) {
    // The short files are a lone byte, a start marker, an end marker, and both markers with
    // nothing between them.
    const std::vector<std::vector<uint8_t>> files = {
        {0x00}, {0xFF, 0xD8}, {0xFF, 0xD9}, {0xFF, 0xD8, 0xFF, 0xD9}, std::vector<uint8_t>(1000, 0xFF),
        std::vector<uint8_t>(1000, 0x00)};
    for (const auto& f : files) {
        int32_t w = -1, h = -1, ch = -1;
        EXPECT_EQ(readJpegHeader(f.data(), uint32_t(f.size()), &w, &h, &ch), -1);
        EXPECT_EQ(w | h | ch, 0);
        EXPECT_EQ(decode(f, 1 << 20, 64).status, -1);
    }
    int32_t w = -1, h = -1, ch = -1;
    EXPECT_EQ(readJpegHeader(nullptr, 10, &w, &h, &ch), -1);
    EXPECT_EQ(w | h | ch, 0);
    const uint8_t one = 0xFF;
    // The pointer is valid here, so the refusal has to come from the zero length.
    EXPECT_EQ(readJpegHeader(&one, 0, &w, &h, &ch), -1);
}

TEST(JpegHostile, EndOfImageFillerIsSharedSafelyAcrossThreads) {
    const std::vector<uint8_t> jpeg = refEncode(makeNaturalNv21(128, 64));
    const std::vector<uint8_t> part(jpeg.begin(), jpeg.begin() + jpeg.size() / 2);
    // Decoded once before the threads start, as the result that each of the 80 decodes must
    // reproduce. The file is cut in half, so each decode runs out of data and has to go on without
    // it.
    const Decoded expected = decodeFitted(part, 128, 64);
    ASSERT_EQ(expected.status, 0);
    std::vector<std::thread> threads;
    // One int per thread keeps the writes apart without a lock; the packed bits of a vector<bool>
    // would share memory between threads.
    std::vector<int> same(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const Decoded d = decodeFitted(part, 128, 64);
                // The buffers are compared whole, so the guard tail has to match too.
                same[t] += d.status == 0 && d.buffer == expected.buffer;
            }
        });
    for (auto& th : threads) th.join();
    for (int s : same) EXPECT_EQ(s, 20);
}

// EXPECT_DEATH runs the call in a child process, so the abort does not end the test run. The
// expected text includes the position of the assertion, so moving either check inside
// jpeg_mem_source breaks this test.
TEST(JpegMemSource, NullOrEmptyBufferIsABrokenPrecondition) {
    auto withSource = [](const uint8_t* p, size_t n) {
        jpeg_decompress_struct cinfo;
        jpeg_error_mgr err;
        // The error manager has to be in place before jpeg_create_decompress, which reports its
        // own errors through it.
        cinfo.err = jpeg_std_error(&err);
        jpeg_create_decompress(&cinfo);
        jpeg_mem_source(&cinfo, p, n);
        jpeg_destroy_decompress(&cinfo);
    };
    const uint8_t byte = 0;
    EXPECT_DEATH(withSource(nullptr, 4), "BEXO: ASSERT FAILED at jpeg_mem_source:104");
    EXPECT_DEATH(withSource(&byte, 0), "BEXO: ASSERT FAILED at jpeg_mem_source:105");
}

TEST(JpegEncode, OutputLargerThanTheScratchStillEncodes) {
    // Noise at quality 100, and sizes whose file is larger than width x height.
    for (auto [w, h] : {std::pair<int, int>{256, 64}, {1, 1}, {2, 2}, {7, 3}, {17, 1}, {1, 33}}) {
        const Nv21Image src = makeRandomNv21(w, h, w * 31 + h);
        const int64_t live = bexo::liveAllocations();
        const std::vector<uint8_t> jpeg = encodeKeyFrameJpeg(src, 100);
        ASSERT_FALSE(jpeg.empty()) << w << "x" << h;
        // Confirms that the case is the intended one: the file must be larger than width x height.
        // At 1x1 the headers alone exceed that single byte.
        EXPECT_GT(jpeg.size(), size_t(w) * h);
        EXPECT_EQ(bexo::liveAllocations(), live);
        Nv21Image ref;
        ASSERT_TRUE(refDecodeToNv21(jpeg, &ref));
        EXPECT_EQ(ref.width, w);
        EXPECT_EQ(ref.height, h);
        const Decoded d = decodeFitted(jpeg, w, h);
        ASSERT_EQ(d.status, 0);
        EXPECT_EQ(comparePlanes(d.buffer.data(), 1, ref.data.data(), 1, int(ref.data.size()), 1).count, 0);
        EXPECT_GT(lumaPsnr(src, ref), 28.0) << w << "x" << h;
    }
}

TEST(JpegEncode, RefusesBadArguments) {
    const Nv21Image src = makeNaturalNv21(64, 48);
    std::vector<uint8_t> scratch(64 * 48);
    uint64_t size = 77;
    // Each row breaks one rule: no width, no height, a luma stride below the width, a chroma
    // stride of 62 for 64 bytes of pairs, negative padding, a side over libjpeg's 65500, and 60000
    // x 60000, whose sides are allowed but which has 3.6 billion pixels. src is just 64x48, so the
    // refusal must come before pixels are read.
    struct Case {
        int w, h, sy, suv, pad;
    } cases[] = {{0, 48, 64, 64, 0},  {64, 0, 64, 64, 0},     {64, 48, 63, 64, 0},
                 {64, 48, 64, 62, 0}, {64, 48, 64, 64, -1},   {70000, 2, 70000, 70000, 0},
                 {60000, 60000, 60000, 60000, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(encodeNV21ToJpeg(c.w, c.h, c.sy, c.suv, src.y(), scratch.data(), c.pad, 90, &size),
                  nullptr);
        // size keeps the 77 or the zero of the last case unless the encoder writes it, so the
        // first case is the one that proves it is cleared.
        EXPECT_EQ(size, 0u);
    }
    EXPECT_EQ(encodeNV21ToJpeg(64, 48, 64, 64, nullptr, scratch.data(), 0, 90, &size), nullptr);
    EXPECT_EQ(encodeNV21ToJpeg(64, 48, 64, 64, src.y(), nullptr, 0, 90, &size), nullptr);
}

TEST(JpegFaults, EveryFailedAllocationIsCleanAndLeakFree) {
    const Nv21Image src = makeNaturalNv21(100, 37, 3, 104, 104, 8);
    const std::vector<uint8_t> good = encodeKeyFrameJpeg(src);
    ASSERT_FALSE(good.empty());
    // The encoder or the decoder may make fewer than n allocations. hookFired tells whether the
    // fault struck, and with it which result to expect.
    for (int n = 1; n <= 4; ++n) {
        const int64_t live = bexo::liveAllocations();
        std::vector<uint8_t> jpeg, scratch(100 * 37);
        uint64_t size = 0;
        bool fired = false;
        {
            ScopedFault f(bexo::hookAlloc, n);
            uint8_t* p = encodeNV21ToJpeg(100, 37, 104, 104, src.y(), scratch.data(), 8, 90, &size);
            fired = bexo::hookFired(bexo::hookAlloc);
            // The encoder returns a heap block that the caller owns, so the bytes are copied out
            // before heapFree.
            if (p) jpeg.assign(p, p + size);
            bexo::heapFree(p);
        }
        if (fired) {
            EXPECT_TRUE(jpeg.empty());
            EXPECT_EQ(size, 0u);
        } else {
            // When the fault did not strike, the same input must give the same file byte for byte.
            EXPECT_EQ(jpeg, good);
        }
        // Declared outside the block so that the result outlives the fault and can be checked once
        // it is over.
        Decoded d;
        {
            ScopedFault f(bexo::hookAlloc, n);
            d = decodeFitted(good, 100, 37);
            fired = bexo::hookFired(bexo::hookAlloc);
        }
        if (fired) {
            EXPECT_EQ(d.status, -1);
            EXPECT_EQ(d.width | d.height | d.channels, 0);
        } else {
            EXPECT_EQ(d.status, 0);
        }
        EXPECT_EQ(bexo::liveAllocations(), live);
    }
}

}  // namespace
