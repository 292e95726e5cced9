/*
 * Checks the platform layer's logging, allocation, mutex and thread calls, its image kernels and
 * the saturating conversions. The image tests that look at pixels recompute each one with plain
 * integer loops and demand exact equality, so rounding and edge handling are part of what they
 * fix. The failure tests arm a fault inside a scope and then look at outputs and live counters,
 * which is why what they acquire has to be released before the final count.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/saturate.h"
#include "platform/android_log.h"
#include "platform/ivu.h"
#include "platform/memory.h"
#include "platform/runtime.h"
#include "support/fault_injection.h"
#include "support/log_capture.h"
#include "support/portable_kernels.h"

TEST(PlatformLog, SinkReceivesFormattedLines) {
    LogCapture cap;
    __android_log_print(ANDROID_LOG_INFO, "BEXO", "bexoPanoStitchingRelease ++ h=%p\n", nullptr);
    __android_log_print(ANDROID_LOG_DEBUG, "Panorama", "%.2f millisecs", 1.5);
    // The expected text relies on a null %p printing as (nil), the glibc spelling, and on the
    // message's own newline being kept.
    EXPECT_TRUE(cap.has(ANDROID_LOG_INFO, "BEXO", "bexoPanoStitchingRelease ++ h=(nil)\n"));
    EXPECT_TRUE(cap.has(ANDROID_LOG_DEBUG, "Panorama", "1.50 millisecs"));
}

// One counter spans the three allocators: heapAlloc is first, MemAlloc second, ivuMemAlloc third
// and refused. The fourth call succeeds, so the fault strikes once and does not stay on.
TEST(PlatformHooks, FailsExactlyTheNthAllocation) {
    int64_t before = bexo::liveAllocations();
    {
        ScopedFault f(bexo::hookAlloc, 3);
        void* a = bexo::heapAlloc(8);
        void* b = BEXO::MemAlloc(8, 32, BEXO::MEM_OPTION_DEVICE, true);
        void* c = ivuMemAlloc(8, 128);
        void* d = bexo::heapAlloc(8);
        EXPECT_NE(a, nullptr);
        EXPECT_NE(b, nullptr);
        EXPECT_EQ(c, nullptr);
        EXPECT_NE(d, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 32, 0u);
        EXPECT_TRUE(bexo::hookFired(bexo::hookAlloc));
        // Only a, b and d are live; the refused c adds nothing and needs no release.
        EXPECT_EQ(bexo::liveAllocations(), before + 3);
        bexo::heapFree(a);
        BEXO::MemFree(b, true);
        bexo::heapFree(d);
    }
    EXPECT_EQ(bexo::liveAllocations(), before);
}

TEST(PlatformHooks, ThreadAndLockFailures) {
    {
        ScopedFault f(bexo::hookMutexInit, 1);
        // Starting from a non-null value shows that the failed call itself writes null.
        void* m = reinterpret_cast<void*>(1);
        EXPECT_NE(BEXO::MutexInit(&m), 0);
        EXPECT_EQ(m, nullptr);
    }
    {
        ScopedFault f(bexo::hookThread, 1);
        void* t = nullptr;
        EXPECT_NE(BEXO::ThreadCreate([](void*) { return 0; }, nullptr, &t), 0);
        EXPECT_EQ(t, nullptr);
    }
    void* t = nullptr;
    int input = 41;
    ASSERT_EQ(BEXO::ThreadCreate([](void* p) { return *static_cast<int*>(p) + 1; }, &input, &t),
              0);
    // The thread may already have finished its body here, so this holds only if the count follows
    // the unreleased handle and not the running code.
    EXPECT_GE(bexo::liveThreads(), 1);
    int result = 0;
    // The join must come before the function returns, because the thread reads input from this
    // stack frame. It also delivers the body's return value, 41 + 1.
    BEXO::ThreadJoin(t, &result);
    EXPECT_EQ(result, 42);
    BEXO::ThreadRelease(t);
    EXPECT_EQ(bexo::liveThreads(), 0);
}

// Going from 16x8 to 4x2 averages 4x4 blocks. Adding 8 before dividing by 16 rounds halves up: a
// sum of 24, mean 1.5, gives 32 / 16 = 2.
TEST(PlatformIvu, ScaleDownAveragesBlocks) {
    const int w = 16, h = 8;
    std::vector<uint8_t> src(w * h);
    for (int i = 0; i < w * h; ++i) src[i] = static_cast<uint8_t>(i * 7 % 251);
    std::vector<uint8_t> dst(4 * 2);
    ASSERT_EQ(ivuScaleDownu8_v2(src.data(), w, h, w, dst.data(), 4, 2, 4), 0);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            int s = 0;
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i) s += src[(y * 4 + j) * w + x * 4 + i];
            EXPECT_EQ(dst[y * 4 + x], (s + 8) / 16);
        }
}

TEST(PlatformIvu, ReductionsRefuseRowsShorterThanTheyRead) {
    // Each output pixel of a reduction by f reads f source columns (f pairs of
    // an interleaved plane): source rows closer together than dstWidth * f
    // bytes would be read past the buffer's end. The buffer below is exactly
    // as large as the declared rows, so a kernel that read on would show
    // under AddressSanitizer even where the status were wrong.
    using Reduce = int (*)(const uint8_t*, int32_t, int32_t, int32_t, uint8_t*, int32_t, int32_t,
                           int32_t);
    // Accepted and refused rows differ by as little as one byte. By 4 with dstWidth 16 needs 16 *
    // 4 = 64, so stride 63 is refused; pairs with dstWidth 8 need 8 * 2 * 2 = 32, so 31 is
    // refused.
    const struct {
        const char* name;
        Reduce reduce;
        int sw, sh, stride, dw, dh, dstStride, status;
    } cases[] = {
        {"by 4, stride dstWidth * 4", ivuScaleDownu8_v2, 64, 32, 64, 16, 8, 16, 0},
        {"by 4, stride below dstWidth * 4", ivuScaleDownu8_v2, 64, 32, 63, 16, 8, 16, -1},
        {"by 4, stride dstWidth", ivuScaleDownu8_v2, 64, 32, 16, 16, 8, 16, -1},
        {"by 8, stride below dstWidth * 8", ivuScaleDownu8_v2, 64, 64, 40, 8, 8, 8, -1},
        {"by 2, destination stride below its width", ivuScaleDownu8_v2, 32, 32, 32, 16, 16, 15, -1},
        {"by 4, no destination rows", ivuScaleDownu8_v2, 64, 32, 64, 16, 0, 16, -1},
        {"halving, stride 2 * dstWidth", ivuScaleDownMNu8, 32, 8, 32, 16, 4, 16, 0},
        {"halving, stride below 2 * dstWidth", ivuScaleDownMNu8, 32, 8, 31, 16, 4, 16, -1},
        {"pairs, stride 4 * dstWidth", ivuScaleDownMNInterleaveu8, 16, 8, 32, 8, 4, 16, 0},
        {"pairs, stride below 4 * dstWidth", ivuScaleDownMNInterleaveu8, 16, 8, 31, 8, 4, 16, -1},
        {"pairs, destination stride below 2 * dstWidth", ivuScaleDownMNInterleaveu8, 16, 8, 32, 8,
         4, 15, -1},
    };
    for (const auto& c : cases) {
        const size_t srcBytes = static_cast<size_t>(c.stride) * c.sh;
        std::vector<uint8_t> src(srcBytes, 100);
        // Sixteen rows cover the tallest destination in the table, also where the declared height
        // is 0. The source is 100 throughout, so its averages would differ from the fill value 7
        // and any written pixel would show.
        std::vector<uint8_t> dst(static_cast<size_t>(c.dstStride > 0 ? c.dstStride : 1) * 16, 7);
        EXPECT_EQ(c.reduce(src.data(), c.sw, c.sh, c.stride, dst.data(), c.dw, c.dh, c.dstStride),
                  c.status)
            << c.name;
        // Accepted cases are judged by status alone; the untouched-destination check applies to
        // refusals.
        if (c.status == 0) continue;
        for (uint8_t v : dst) ASSERT_EQ(v, 7) << c.name << ": refused but written";
    }
}

TEST(PlatformIvu, HalfTurnFlipInPlaceAndCopy) {
    for (int unit : {1, 2}) {
        const int w = 5, h = 3, stride = 16;
        std::vector<uint8_t> img(stride * h), out(stride * h, 0);
        for (int i = 0; i < stride * h; ++i) img[i] = static_cast<uint8_t>(i);
        std::vector<uint8_t> orig = img;
        // Width counts elements while stride counts bytes: five 16-bit elements take 10 of the 16
        // bytes in a row.
        auto flip = unit == 1 ? ivuFlipu8 : ivuFlipu16;
        ASSERT_EQ(flip(img.data(), w, h, stride, out.data(), stride, 3), 0);
        // The in-place call has to come second, since it overwrites the image that the copying
        // call reads.
        ASSERT_EQ(flip(img.data(), w, h, stride, img.data(), stride, 3), 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w * unit; ++x) {
                // The element order is reversed but the bytes inside an element keep theirs. With
                // unit 2 and x = 3, element 1 comes from element 3, so sx = 3 * 2 + 1 = 7. With
                // three rows, the middle one is its own partner and must be reversed within itself
                // in place.
                int sx = (w - 1 - x / unit) * unit + x % unit, sy = h - 1 - y;
                EXPECT_EQ(out[y * stride + x], orig[sy * stride + sx]);
                EXPECT_EQ(img[y * stride + x], orig[sy * stride + sx]);
            }
    }
}

TEST(PlatformIvu, GaussianMatchesDirectFormula) {
    // Edges repeated: one and two columns or rows, and rows long enough for
    // vector code.
    const int sizes[][2] = {{7, 5}, {1, 4}, {2, 3}, {3, 1}, {77, 6}};
    for (const auto& size : sizes) {
        const int w = size[0], h = size[1];
        std::vector<uint8_t> src(w * h), dst(w * h);
        for (int i = 0; i < w * h; ++i) src[i] = static_cast<uint8_t>((i * 37 + i * i) % 256);
        ASSERT_EQ(ivuFilterGaussian3x3u8_v2(src.data(), w, h, w, dst.data(), w, 1), 0);
        // Coordinates outside the image take the nearest edge pixel. In a one-column image all
        // three taps read column 0, so a flat area keeps its value.
        auto at = [&](int x, int y) {
            x = x < 0 ? 0 : (x >= w ? w - 1 : x);
            y = y < 0 ? 0 : (y >= h ? h - 1 : y);
            return src[y * w + x];
        };
        const int k[3] = {1, 2, 1};
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int s = 0;
                for (int j = -1; j <= 1; ++j)
                    for (int i = -1; i <= 1; ++i) s += k[i + 1] * k[j + 1] * at(x + i, y + j);
                // The weights sum to 4 * 4 = 16, so adding 8 before the shift rounds to nearest
                // with halves up.
                EXPECT_EQ(dst[y * w + x], (s + 8) >> 4) << w << "x" << h << " at " << x << "," << y;
            }
    }
}

TEST(Saturate, NanAndRangeFollowTheArmRule) {
    struct Case { double in; int32_t out; };
    // NaN becomes 0, values out of range stop at the nearer limit, and fractions are cut toward
    // zero: -2.9 gives -2, not -3.
    const Case cases[] = {{0.0 / 0.0, 0}, {1e20, INT32_MAX}, {-1e20, INT32_MIN},
                          {2.9, 2}, {-2.9, -2}, {2147483647.0, INT32_MAX}};
    for (const Case& c : cases) EXPECT_EQ(bexo::saturateCast<int32_t>(c.in), c.out) << c.in;
    EXPECT_EQ(bexo::saturateCast<uint8_t>(-3.0f), 0);
    EXPECT_EQ(bexo::saturateCast<uint8_t>(300.0f), 255);
    EXPECT_EQ(bexo::saturateCast<int16_t>(1.0f / 0.0f), INT16_MAX);
    // A half separates the rounding rules: rounding to even would give 2 here.
    EXPECT_EQ(bexo::saturateRound<int32_t>(2.5f), 3);
}

TEST(PlatformIvu, ScaleDownByTwoAndFourMatchesTheBoxAverage) {
    // Wide rows are reduced in chunks of columns: rows past one chunk too.
    const struct { int f, dw; } cases[] = {{2, 37}, {4, 37}, {8, 37}, {4, 1100}, {2, 2100}};
    for (const auto& c : cases) {
        // The source has three columns and one row more than the blocks cover, plus five bytes of
        // padding. For f = 2 and dw = 37 that is 77x11 with stride 82, and the surplus must not
        // reach any average.
        const int f = c.f, dw = c.dw, dh = 5, sw = dw * f + 3, sh = dh * f + 1, stride = sw + 5;
        std::vector<uint8_t> src(stride * sh);
        for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>((i * 2654435761u) >> 23);
        // The lanes of this processor, then the portable form.
        for (bool portable : {false, true}) {
            PortableKernels forms(portable);
            std::vector<uint8_t> dst(dw * dh);
            ASSERT_EQ(ivuScaleDownu8_v2(src.data(), sw, sh, stride, dst.data(), dw, dh, dw), 0);
            for (int y = 0; y < dh; ++y)
                for (int x = 0; x < dw; ++x) {
                    int s = 0;
                    for (int j = 0; j < f; ++j)
                        for (int i = 0; i < f; ++i) s += src[(y * f + j) * stride + x * f + i];
                    // Half the block's area is added before dividing, so for f = 2 a sum of 6
                    // gives (6 + 2) / 4 = 2. Both forms must meet this exactly, including in
                    // columns past a chunk boundary.
                    ASSERT_EQ(dst[y * dw + x], (s + f * f / 2) / (f * f))
                        << f << " " << x << "," << y << " portable " << portable;
                }
        }
    }
}
