/*
 * Checks the luma pyramid builder against a slow reference computed straight from the formula.
 * Synthetic luma goes through TestPyramid::build, and the outcome is compared pixel by pixel with
 * refLevel0 for the base and with refReduce for the levels above it. Bytes the builder must leave
 * alone (the 16-pixel border, levels not asked for, a level whose build is refused) are compared
 * with kSentinel. Refused builds and failed allocations must return -1, and a failed allocation
 * must also leave the live allocation count unchanged.
 */
#include "registration/luma_pyramid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "platform/test_hooks.h"
#include "test_pyramid.h"
#include "support/fault_injection.h"

namespace {

// [1 2 1] x [1 2 1] weighted sum around (r, c); pixel() resolves the edges.
template <typename Pixel>
int binomial3x3(Pixel pixel, int r, int c) {
    // The nine products of these weights add up to 16, so the sum is 16 times the weighted mean.
    // Callers add their own rounding term and then shift right by 4.
    static const int k[3] = {1, 2, 1};
    int sum = 0;
    for (int i = -1; i <= 1; ++i)
        for (int j = -1; j <= 1; ++j) sum += k[i + 1] * k[j + 1] * pixel(r + i, c + j);
    return sum;
}

// Level 0: the 3x3 binomial with replicated edges, rounded to nearest.
std::vector<int> refLevel0(const std::vector<uint8_t>& luma, int w, int h) {
    std::vector<int> out(static_cast<size_t>(w) * h);
    auto pixel = [&](int rr, int cc) {
        // At (0, 0) the neighbours above and to the left all resolve to pixel (0, 0), which then
        // carries 1 + 2 + 2 + 4 = 9 of the 16 parts.
        return luma[static_cast<size_t>(std::clamp(rr, 0, h - 1)) * w + std::clamp(cc, 0, w - 1)];
    };
    // Adding 8, half the divisor, makes a sum of 23 give 1 and a sum of 24 give 2.
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) out[static_cast<size_t>(r) * w + c] = (binomial3x3(pixel, r, c) + 8) >> 4;
    return out;
}

// Level l from level l - 1 by the 2-D formula: weights centred on (2y, 2x),
// the row and column before the first taken as the first, the weighted sum
// rounded up by (sum + 15) >> 4.
std::vector<int> refReduce(const std::vector<int>& src, int sw, int dw, int dh) {
    std::vector<int> out(static_cast<size_t>(dw) * dh);
    // Only the low side needs clamping: the highest column read is 2 * dw - 1, inside the source
    // as long as dw is at most sw / 2. The same holds for rows.
    auto pixel = [&](int rr, int cc) { return src[static_cast<size_t>(std::max(rr, 0)) * sw + std::max(cc, 0)]; };
    // Unlike level 0, any remainder rounds up: a sum of 16 gives 1, but 17 gives (17 + 15) >> 4 =
    // 2.
    for (int y = 0; y < dh; ++y)
        for (int x = 0; x < dw; ++x)
            out[static_cast<size_t>(y) * dw + x] = (binomial3x3(pixel, 2 * y, 2 * x) + 15) >> 4;
    return out;
}

std::vector<uint8_t> texture(int w, int h, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> luma(static_cast<size_t>(w) * h);
    // Noise over a ramp and a few hard edges: every rounding case turns up.
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            // The value can fall to -32 at the left and pass 255 at the right, so it must be
            // clamped before the cast or dark pixels would wrap to bright ones.
            int v = (c * 255) / w + static_cast<int>(rng() % 64) - 32 + (((r / 7) + (c / 11)) % 2) * 60;
            luma[static_cast<size_t>(r) * w + c] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
    return luma;
}

// Returns at the first changed byte, so an overrun gives one failure per level instead of one for
// each byte.
void expectBorderUntouched(const TestPyramid& p, int l) {
    const auto& buf = p.buffers[static_cast<size_t>(l)];
    for (int r = 0; r < p.bufHeight[l]; ++r)
        for (int c = 0; c < p.stride[l]; ++c) {
            const bool inside = r >= 16 && r < 16 + p.height[l] && c >= 16 && c < 16 + p.width[l];
            if (!inside && buf[static_cast<size_t>(r) * p.stride[l] + c] != kSentinel) {
                ADD_FAILURE() << "level " << l << " border written at " << r << "," << c;
                return;
            }
        }
}

TEST(LumaPyramid, LevelsMatchTheDirectFormulaBitForBit) {
    struct Size {
        int w, h, levels;
    };
    // 1920 x 1080 gives 5 levels, 2000 x 1500 gives 6; odd sizes truncate.
    const Size sizes[] = {{1920, 1080, 5}, {2000, 1500, 6}, {161, 97, 2}, {81, 330, 1}, {333, 87, 2}};
    for (const Size& s : sizes) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
        TestPyramid p(s.w, s.h);
        ASSERT_EQ(p.numLevels, s.levels);
        const auto luma = texture(s.w, s.h, static_cast<uint32_t>(s.w * 7 + s.h));
        ASSERT_EQ(p.build(luma.data(), s.w, p.numLevels), 0);
        std::vector<int> ref = refLevel0(luma, s.w, s.h);
        for (int l = 0; l < p.numLevels; ++l) {
            // The reference is reduced from the previous reference, never from the built level, so
            // an error in the builder cannot carry over into the expected values.
            if (l > 0) ref = refReduce(ref, p.width[l - 1], p.width[l], p.height[l]);
            // The counter advances only on a mismatch, which limits the messages to five per
            // level.
            int mismatches = 0;
            for (int r = 0; r < p.height[l]; ++r)
                for (int c = 0; c < p.width[l]; ++c)
                    if (p.at(l, r, c) != ref[static_cast<size_t>(r) * p.width[l] + c] && mismatches++ < 5)
                        ADD_FAILURE() << "level " << l << " at " << r << "," << c << ": "
                                      << int(p.at(l, r, c)) << " != " << ref[static_cast<size_t>(r) * p.width[l] + c];
            expectBorderUntouched(p, l);
        }
    }
}

// Both roundings must return a flat value exactly: for 255 the sum is 4080, and 4080 + 8 and 4080
// + 15 both shift down to 255.
TEST(LumaPyramid, ConstantPlaneStaysConstant) {
    for (int v : {0, 1, 128, 254, 255}) {
        TestPyramid p(170, 200);
        ASSERT_EQ(p.numLevels, 3);
        const std::vector<uint8_t> luma(170 * 200, static_cast<uint8_t>(v));
        ASSERT_EQ(p.build(luma.data(), 170, p.numLevels), 0);
        for (int l = 0; l < p.numLevels; ++l)
            for (int r = 0; r < p.height[l]; ++r)
                for (int c = 0; c < p.width[l]; ++c)
                    ASSERT_EQ(p.at(l, r, c), v) << "level " << l;
    }
}

TEST(LumaPyramid, OddWidthIgnoresTheLastColumn) {
    // Width 81: level 1 is 40 wide and its last pixel reads columns 77 to 79
    // of level 0; whatever level 0 holds in column 80 does not matter.
    TestPyramid p(81, 90, 40);
    ASSERT_EQ(p.numLevels, 2);
    auto luma = texture(81, 90, 5);
    ASSERT_EQ(p.build(luma.data(), 81, 2), 0);
    // Starts from the built level 0, not refLevel0, so only the reduction is under test. Column 80
    // is zeroed in this copy alone; a builder that used it would differ from the reference.
    std::vector<int> level0(81 * 90);
    for (int r = 0; r < 90; ++r)
        for (int c = 0; c < 81; ++c) level0[static_cast<size_t>(r) * 81 + c] = c == 80 ? 0 : p.at(0, r, c);
    const auto ref = refReduce(level0, 81, 40, 45);
    for (int r = 0; r < 45; ++r)
        for (int c = 0; c < 40; ++c) ASSERT_EQ(p.at(1, r, c), ref[static_cast<size_t>(r) * 40 + c]);
}

TEST(LumaPyramid, BuildsOnlyTheLevelsAskedFor) {
    TestPyramid p(200, 180);
    ASSERT_EQ(p.numLevels, 3);
    const auto luma = texture(200, 180, 9);
    ASSERT_EQ(p.build(luma.data(), 200, 1), 0);
    for (int l = 1; l < 3; ++l)
        EXPECT_TRUE(std::all_of(p.buffers[static_cast<size_t>(l)].begin(), p.buffers[static_cast<size_t>(l)].end(),
                                [](uint8_t b) { return b == kSentinel; }))
            << "level " << l;
    // Entries past numLevels must stay null.
    for (int l = 3; l < 10; ++l) EXPECT_EQ(p.levels[l], nullptr);
}

TEST(LumaPyramid, NoLevelIsAFailureAndWritesNothing) {
    // A frame whose smaller side is 40 has no level: nothing to build into.
    TestPyramid p(80, 40);
    ASSERT_EQ(p.numLevels, 0);
    const std::vector<uint8_t> luma(80 * 40, 7);
    EXPECT_EQ(p.build(luma.data(), 80, 0), -1);
    TestPyramid q(80, 60);
    ASSERT_EQ(q.numLevels, 1);
    uint8_t* saved = q.levels[0];
    // Only the pointer is cleared. The buffer behind it still exists, so the check below can show
    // that the refused build wrote nothing there.
    q.levels[0] = nullptr;
    EXPECT_EQ(q.build(luma.data(), 80, 1), -1);
    q.levels[0] = saved;
    EXPECT_TRUE(std::all_of(q.buffers[0].begin(), q.buffers[0].end(), [](uint8_t b) { return b == kSentinel; }));
}

TEST(LumaPyramid, AllocationFailuresAreReportedAndLeakNothing) {
    TestPyramid p(120, 100);
    const auto luma = texture(120, 100, 3);
    for (int nth = 1; nth <= 2; ++nth) {
        // Counted after the pyramid and luma exist, so any difference comes from build itself.
        const int64_t live = bexo::liveAllocations();
        int32_t r;
        {
            ScopedFault fault(bexo::hookAlloc, nth);
            r = p.build(luma.data(), 120, p.numLevels);
            // Proves that build really reached its nth allocation; otherwise the -1 expected below
            // would not be tied to the injected fault.
            ASSERT_TRUE(bexo::hookFired(bexo::hookAlloc)) << nth;
        }
        EXPECT_EQ(r, -1) << nth;
        EXPECT_EQ(bexo::liveAllocations(), live) << nth;
    }
    // The same pyramid must still build after two failed attempts, and a successful build must
    // also release its working memory.
    const int64_t live = bexo::liveAllocations();
    EXPECT_EQ(p.build(luma.data(), 120, p.numLevels), 0);
    EXPECT_EQ(bexo::liveAllocations(), live);
}

}  // namespace
