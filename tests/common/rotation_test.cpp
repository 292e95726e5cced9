/*
 * Checks quarter turns of byte planes and NV21 images against a plain index formula. Sources are
 * random bytes, and destinations are filled with a marker value beforehand, so each test can show
 * both that the turned pixels arrived and that row gaps and tails were left alone. Refused calls
 * are held to the same standard and must leave the whole destination unchanged. The tile routines
 * underneath are also tested directly, the vector ones against the portable ones.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "common/rotation.h"
#include "support/nv21.h"

namespace {

// Source bytes can have this value too, so it serves only to find writes where none belong; the
// turned pixels are compared with the source instead.
constexpr uint8_t kUntouched = 0x5A;

// The same seed gives the same bytes on each run, so a failing size can be repeated.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng() >> 24);
    return v;
}

// Destination (row, column) of source (y, x) for a w x h source.
void mapped(int angle, int w, int h, int y, int x, int* row, int* col) {
    // For a 3 x 2 source, (0, 0) goes to row 0, column 1 at 90 and to row 2, column 0 at 270. Any
    // angle other than 90 is treated as 270, so callers pass just these two.
    if (angle == 90) {
        *row = x;
        *col = h - 1 - y;
    } else {
        *row = w - 1 - x;
        *col = y;
    }
}

// Checks every element of a turned plane of E-byte elements and that nothing
// outside it was written.
::testing::AssertionResult turnedAsMapped(const uint8_t* src, int w, int h, size_t srcStride,
                                          const std::vector<uint8_t>& dst, size_t dstOffset,
                                          size_t dstStride, int angle, int e) {
    // Elements move as a whole: byte b of a source element must be byte b of the destination
    // element. With e = 2, w and h count pairs while both strides still count bytes.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int r, c;
            mapped(angle, w, h, y, x, &r, &c);
            for (int b = 0; b < e; ++b) {
                const size_t at = dstOffset + r * dstStride + size_t(c) * e + b;
                if (dst[at] != src[y * srcStride + size_t(x) * e + b])
                    return ::testing::AssertionFailure()
                           << "angle " << angle << " size " << w << "x" << h << ": source (" << y
                           << "," << x << ") byte " << b << " not at (" << r << "," << c << ")";
            }
        }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult onlyInside(const std::vector<uint8_t>& dst, size_t offset, int rows,
                                      int rowBytes, size_t stride, size_t end) {
    // The test i >= offset has to come first, as the unsigned i - offset would wrap for smaller i.
    // With rows = 0 no byte counts as inside, which is how the refusal tests demand an untouched
    // buffer.
    for (size_t i = 0; i < dst.size(); ++i) {
        const bool inside = i >= offset && i < end && (i - offset) / stride < size_t(rows) &&
                            (i - offset) % stride < size_t(rowBytes);
        if (!inside && dst[i] != kUntouched)
            return ::testing::AssertionFailure() << "byte " << i << " outside the turned plane written";
    }
    return ::testing::AssertionSuccess();
}

TEST(RotateU8, SmallPlaneExamples) {
    const uint8_t src[6] = {'a', 'b', 'c', 'd', 'e', 'f'};  // rows (a b c), (d e f)
    uint8_t dst[6];
    // The destination stride is 2 because a turned row is as long as the source is high. At 90 the
    // first row is the left column read upwards, "da"; at 270 it is the right column read
    // downwards, "cf".
    ASSERT_EQ(kamoRotateU8(src, 3, 2, 3, dst, 2, 90), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dst), 6), "daebfc");
    ASSERT_EQ(kamoRotateU8(src, 3, 2, 3, dst, 2, 270), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dst), 6), "cfbead");
}

TEST(RotateU8, EverySizeUpTo40MatchesTheMapping) {
    // Sides up to 40 cover sizes below one 16-pixel block, exact multiples of it, and one or two
    // blocks with a remainder.
    for (int angle : {90, 270})
        for (int h = 1; h <= 40; ++h)
            for (int w = 1; w <= 40; ++w) {
                // The gaps change with the size, 3 to 7 bytes in the source and 1 to 7 in the
                // destination, so the strides are rarely equal or round numbers.
                const size_t srcStride = w + 3 + (h % 5), dstStride = h + 1 + (w % 7);
                const std::vector<uint8_t> src = randomBytes(srcStride * h, w * 41 + h);
                // Nine bytes beyond the last row catch a write that runs over the end.
                std::vector<uint8_t> dst(dstStride * w + 9, kUntouched);
                ASSERT_EQ(kamoRotateU8(src.data(), w, h, srcStride, dst.data(), dstStride, angle), 0);
                ASSERT_TRUE(turnedAsMapped(src.data(), w, h, srcStride, dst, 0, dstStride, angle, 1));
                ASSERT_TRUE(onlyInside(dst, 0, w, h, dstStride, dst.size()));
            }
}

TEST(RotateU8, FullHdFrameMatchesTheMapping) {
    // 1080 is 67 x 16 + 8, so a real frame size also has a remainder on one side. Both planes are
    // packed here, unlike in the small sizes.
    const int w = 1920, h = 1080;
    const std::vector<uint8_t> src = randomBytes(size_t(w) * h, 7);
    for (int angle : {90, 270}) {
        std::vector<uint8_t> dst(size_t(w) * h, kUntouched);
        ASSERT_EQ(kamoRotateU8(src.data(), w, h, w, dst.data(), h, angle), 0);
        EXPECT_TRUE(turnedAsMapped(src.data(), w, h, w, dst, 0, h, angle, 1));
    }
}

TEST(RotateU8, RefusesOtherAnglesAndBadLayouts) {
    const std::vector<uint8_t> src = randomBytes(64 * 64, 3);
    // Angles are not reduced: 450 is not taken as 90, nor -90 as 270. In the last two cases a row
    // is longer than its stride: 17 source bytes in 16, and a turned row of h = 17 bytes in 16.
    struct Case {
        uint32_t w, h, srcStride, dstStride;
        int angle;
    } cases[] = {{16, 16, 16, 16, 0},  {16, 16, 16, 16, 180}, {16, 16, 16, 16, -90},
                 {16, 16, 16, 16, 45}, {16, 16, 16, 16, 450}, {17, 16, 16, 16, 90},
                 {16, 17, 16, 16, 270}};
    for (const Case& c : cases) {
        std::vector<uint8_t> dst(64 * 64, kUntouched);
        EXPECT_EQ(kamoRotateU8(src.data(), c.w, c.h, c.srcStride, dst.data(), c.dstStride, c.angle),
                  -1)
            << c.w << "x" << c.h << " angle " << c.angle;
        EXPECT_TRUE(onlyInside(dst, 0, 0, 0, 1, 0));
    }
    uint8_t dst[4];
    EXPECT_EQ(kamoRotateU8(nullptr, 2, 2, 2, dst, 2, 90), -1);
    EXPECT_EQ(kamoRotateU8(src.data(), 2, 2, 2, nullptr, 2, 90), -1);
}

TEST(RotateU8Block16, TurnsOnlyTheWholeTiles) {
    for (auto [w, h] : {std::pair<int, int>{32, 16}, {37, 19}, {16, 40}, {15, 33}, {40, 15}}) {
        const size_t srcStride = w + 5, dstStride = h + 2;
        const std::vector<uint8_t> src = randomBytes(srcStride * h, w + h);
        std::vector<uint8_t> dst(dstStride * w, kUntouched);
        kamoRotateU8Block16(w, h, srcStride, src.data(), dstStride, dst.data());
        // Rounds down to whole tiles: 37 x 19 leaves 32 x 16 to turn. For 15 x 33 and 40 x 15 one
        // side becomes 0, so nothing at all may be written.
        const int w0 = w & ~15, h0 = h & ~15;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // This is the 90 degree mapping, which puts the leftover bottom rows first: with h
                // = 19, source rows 16 to 18 belong to columns 2 to 0, so the turned tile starts
                // at column 3.
                const uint8_t got = dst[x * dstStride + (h - 1 - y)];
                if (y < h0 && x < w0)
                    ASSERT_EQ(got, src[y * srcStride + x]) << w << "x" << h << " at " << y << "," << x;
                else
                    ASSERT_EQ(got, kUntouched) << w << "x" << h << " at " << y << "," << x;
            }
    }
}

TEST(RotateNV21, ChromaPairsMoveWhole) {
    // 4 x 2: one chroma row of two pairs (V0 U0) (V1 U1).
    uint8_t src[8 + 4] = {1, 2, 3, 4, 5, 6, 7, 8, 'V', 'u', 'W', 'x'};
    uint8_t dst[8 + 4];
    ASSERT_EQ(kamoRotateNV21(src, 4, 2, 4, 0, dst, 2, 90), 0);
    // The source rows are 1 2 3 4 and 5 6 7 8, so the left column read upwards gives 5 1 as the
    // first row.
    const uint8_t luma[8] = {5, 1, 6, 2, 7, 3, 8, 4};
    EXPECT_EQ(std::memcmp(dst, luma, 8), 0);
    // The two pairs side by side become two rows of one pair each, starting right after the 8 luma
    // bytes. At 270 the pairs change places, but V still precedes U within each.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dst + 8), 4), "VuWx");
    ASSERT_EQ(kamoRotateNV21(src, 4, 2, 4, 0, dst, 2, 270), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dst + 8), 4), "WxVu");
}

TEST(RotateNV21, EveryEvenSizeUpTo40MatchesTheMapping) {
    for (int angle : {90, 270})
        for (int h = 2; h <= 40; h += 2)
            for (int w = 2; w <= 40; w += 2) {
                // Twice a whole number is added to an even width, so the stride stays even as the
                // turn requires. The padding runs from 0 to 36 and is given to both the image and
                // the turn, which must agree on where chroma begins.
                const int stride = w + 2 * (1 + h % 3), padding = (w * 3 + h) % 37;
                Nv21Image src = makeRandomNv21(w, h, w * 97 + h, stride, stride, padding);
                const size_t dstStride = h + 4;
                // The turned luma has w rows, and chroma follows directly after them with the same
                // stride; the source padding is not carried over.
                const size_t dstVu = dstStride * w;
                std::vector<uint8_t> dst(dstVu + dstStride * (w / 2) + 11, kUntouched);
                ASSERT_EQ(kamoRotateNV21(src.y(), w, h, stride, padding, dst.data(), dstStride, angle), 0);
                ASSERT_TRUE(turnedAsMapped(src.y(), w, h, stride, dst, 0, dstStride, angle, 1));
                ASSERT_TRUE(turnedAsMapped(src.vu(), w / 2, h / 2, stride, dst, dstVu, dstStride,
                                           angle, 2));
                // Outside both turned planes nothing changes.
                for (size_t i = 0; i < dst.size(); ++i) {
                    // The turned chroma has w / 2 rows of h / 2 pairs, so its rows are h bytes
                    // long like those of luma.
                    const bool inLuma = i < dstVu && i % dstStride < size_t(h);
                    const bool inVu = i >= dstVu && (i - dstVu) / dstStride < size_t(w / 2) &&
                                      (i - dstVu) % dstStride < size_t(h);
                    if (!inLuma && !inVu) {
                        ASSERT_EQ(dst[i], kUntouched) << "byte " << i;
                    }
                }
            }
}

TEST(RotateNV21, RefusesOddLayoutsAndOtherAnglesWithoutWriting) {
    const Nv21Image src = makeRandomNv21(40, 40, 5, 48, 48, 0);
    // The first four cases have one odd value each: height, width, source stride, destination
    // stride. 47 and 41 are wide enough for a row of 40, so it is being odd that gets them
    // refused. -270 and 360 are not reduced to other angles either.
    struct Case {
        uint32_t w, h, srcStride, dstStride;
        int angle;
    } cases[] = {{40, 39, 48, 40, 90}, {39, 40, 48, 40, 90},  {40, 40, 47, 40, 270},
                 {40, 40, 48, 41, 90}, {40, 40, 48, 40, 0},   {40, 40, 48, 40, 180},
                 {40, 40, 48, 40, -270}, {40, 40, 48, 40, 360}, {40, 40, 48, 40, 91}};
    for (const Case& c : cases) {
        std::vector<uint8_t> dst(64 * 64 * 2, kUntouched);
        EXPECT_EQ(kamoRotateNV21(src.y(), c.w, c.h, c.srcStride, 0, dst.data(), c.dstStride, c.angle),
                  -1)
            << c.w << "x" << c.h << " strides " << c.srcStride << "/" << c.dstStride << " angle "
            << c.angle;
        EXPECT_TRUE(onlyInside(dst, 0, 0, 0, 1, 0));
    }
}

// The vector tile cores, where the target has them, agree with the portable ones.
TEST(RotateTileCores, VectorFormMatchesPortableForm) {
    const bexo::RotateTileCores* vec = bexo::rotateTileCoresVector();
    // A null table means the target has no vector form, so the test is skipped instead of failing.
    if (!vec) GTEST_SKIP() << "no vector form on this target";
    const bexo::RotateTileCores& port = bexo::rotateTileCoresPortable();
    // The portable routine comes first in each pair and serves as the expected result.
    const bexo::RotateTileFn pairs[4][2] = {{port.u8Turn90, vec->u8Turn90},
                                          {port.u8Turn270, vec->u8Turn270},
                                          {port.u16Turn90, vec->u16Turn90},
                                          {port.u16Turn270, vec->u16Turn270}};
    for (int seed = 0; seed < 20; ++seed) {
        const std::vector<uint8_t> src = randomBytes(24 * 16, seed);
        for (const auto& p : pairs) {
            // Both outputs start with the same fill and are compared in full, so a gap byte
            // written by just one form is found as well. The different strides, 24 and 20, would
            // expose a mix-up of the two.
            std::vector<uint8_t> a(20 * 16, kUntouched), b(20 * 16, kUntouched);
            p[0](src.data(), 24, a.data(), 20);
            p[1](src.data(), 24, b.data(), 20);
            ASSERT_EQ(a, b);
        }
    }
}

}  // namespace
