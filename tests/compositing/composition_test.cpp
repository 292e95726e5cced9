#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "compositing/composition.h"
#include "common/stitching_state.h"
#include "common/task_pool.h"
#include "platform/memory.h"
#include "platform/test_hooks.h"
#include "support/fault_injection.h"
#include "support/log_capture.h"
#include "support/prepared_panorama.h"

namespace {

struct GeometryCase {
    const char* name;
    std::vector<int> offsets;
    int expectedLines;
    std::vector<int> stripLines;
};

class CompositionGeometry : public ::testing::TestWithParam<GeometryCase> {};

// The strips written add up to the output height, the output is the panorama
// turned clockwise, and it shows the true cylinder view of the scene.
TEST_P(CompositionGeometry, OutputIsTheTurnedPanorama) {
    const GeometryCase& c = GetParam();
    PreparedLayout l;
    l.offsets = c.offsets;
    PreparedPanorama p(l);
    ASSERT_NE(p.state, nullptr);
    LogCapture log;
    std::vector<uint8_t> jpeg = p.compose();
    ASSERT_FALSE(jpeg.empty());
    DecodedLuma out;
    ASSERT_TRUE(decodeLuma(jpeg.data(), jpeg.size(), &out));
    EXPECT_EQ(out.width, 480);
    EXPECT_EQ(out.height, c.expectedLines);
    // Strip by strip: each holds the true view of its panorama columns.
    int first = 0;
    for (size_t k = 0; k < c.stripLines.size(); ++k) {
        const int last = first + c.stripLines[k];
        EXPECT_GE(outputPsnr(p, out, first + 1, last - 1), 30.0) << "strip " << k;
        first = last;
    }
    EXPECT_EQ(first, c.expectedLines);
    // The key frames were handed back.
    for (int k = 0; k < bexo::kMaxKeyframes; ++k) EXPECT_EQ(p.state->keyFrameJpeg[k], nullptr);
    EXPECT_EQ(log.count("\nCompleted panorama stitching with TarSa implementation: \n"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, CompositionGeometry,
    ::testing::Values(
        // span 610, 610 + 640 = 1250 -> 1248 lines: 300 + 310 + 638.
        GeometryCase{"Example", {0, 300, 610}, 1248, {300, 310, 638}},
        // An odd strip width is turned one column wider; only d rows count.
        GeometryCase{"OddStrip", {0, 301, 602}, 1232, {301, 301, 630}},
        // span + warpW a multiple of 16: the last strip is the whole width.
        GeometryCase{"Aligned", {0, 320}, 960, {320, 640}}),
    [](const ::testing::TestParamInfo<GeometryCase>& i) { return std::string(i.param.name); });

// Orientation on its own: a bright mark at a known panorama pixel shows up at
// the output pixel (row t = column, pixel warpH - 1 - row).
TEST(CompositionOrientation, TurnedClockwise) {
    PreparedLayout l;
    PreparedPanorama p(l);
    ASSERT_NE(p.state, nullptr);
    std::vector<uint8_t> jpeg = p.compose();
    DecodedLuma out;
    ASSERT_TRUE(decodeLuma(jpeg.data(), jpeg.size(), &out));
    // The truth pixel row 100 of panorama column 700 differs from its mirror
    // images; compare a patch of both orientations.
    double direct = 0, flipped = 0;
    for (int t = 690; t < 710; ++t)
        for (int r = 90; r < 110; ++r) {
            const double v = out.y[size_t(t) * out.width + (479 - r)];
            direct += std::fabs(v - p.truthLuma(t, r));
            flipped += std::fabs(v - p.truthLuma(t, 479 - r));
        }
    EXPECT_LT(direct * 3, flipped);
}

// Every pixel left of the seam comes from the previous composite: the output
// is continuous across the strip boundaries.
TEST(CompositionContinuity, NoStepAtStripBoundaries) {
    PreparedLayout l;
    l.exposure = {1.0, 1.1, 0.95};
    PreparedPanorama p(l);
    ASSERT_NE(p.state, nullptr);
    std::vector<uint8_t> jpeg = p.compose();
    DecodedLuma out;
    ASSERT_TRUE(decodeLuma(jpeg.data(), jpeg.size(), &out));
    for (int boundary : {300, 610}) {
        double step = 0, inside = 0;
        for (int j = 0; j < out.width; ++j) {
            step += out.y[size_t(boundary) * out.width + j] - out.y[size_t(boundary - 1) * out.width + j];
            inside += out.y[size_t(boundary - 1) * out.width + j] - out.y[size_t(boundary - 2) * out.width + j];
        }
        EXPECT_LE(std::fabs(step - inside) / out.width, 2.0) << boundary;
    }
}

// One key frame: its stored file, byte for byte, and nothing composed.
TEST(CompositionOneImage, ResultIsTheStoredFile) {
    PreparedLayout l;
    l.offsets = {0};
    PreparedPanorama p(l);
    ASSERT_NE(p.state, nullptr);
    LogCapture log;
    const int64_t threads = bexo::liveThreads();
    EXPECT_EQ(p.compose(), p.jpegs[0]);
    EXPECT_EQ(log.count("global color matching \n"), 0);
    EXPECT_EQ(log.count("\nCompleted panorama stitching with TarSa implementation: \n"), 0);
    EXPECT_EQ(p.state->keyFrameJpeg[0], nullptr);
    EXPECT_EQ(p.state->keyFrameJpegSize[0], 0u);
    EXPECT_EQ(bexo::liveThreads(), threads);
}

struct LayoutCase {
    const char* name;
    int warpW, warpH, panoH;
    std::vector<int> offsets;
};

class CompositionLayoutLimits : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(CompositionLayoutLimits, Refused) {
    const LayoutCase& c = GetParam();
    EXPECT_FALSE(bexo::compositionLayoutValid(int(c.offsets.size()), c.offsets.data(), c.warpW,
                                              c.warpH, c.panoH));
}

std::vector<int> evenSteps(int n, int d) {
    std::vector<int> v(n);
    for (int k = 0; k < n; ++k) v[k] = k * d;
    return v;
}

// 99 steps of 651 on 1024-wide warped images, then one more up to `span`.
std::vector<int> longSweep(int span) {
    std::vector<int> v = evenSteps(99, 651);
    v.push_back(span);
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Limits, CompositionLayoutLimits,
    ::testing::Values(LayoutCase{"HeightBelow64", 640, 48, 48, {0, 300}},
                      LayoutCase{"HeightAbove8192", 640, 8208, 8208, {0, 300}},
                      LayoutCase{"WidthBelow64", 48, 480, 480, {0, 20}},
                      LayoutCase{"PanoHeightDiffers", 640, 480, 496, {0, 300}},
                      LayoutCase{"ZeroStep", 640, 480, 480, {0, 300, 300}},
                      LayoutCase{"BackStep", 640, 480, 480, {0, 300, 200}},
                      LayoutCase{"StepOfWarpWMinus4", 640, 480, 480, {0, 636}},
                      LayoutCase{"FirstOffsetNotZero", 640, 480, 480, {4, 300}},
                      // 64516 + 1024 columns: the last one is 65539.
                      LayoutCase{"LastColumnPast65535", 1024, 480, 480, longSweep(64516)},
                      // 64496 + 1024 = 65520 lines, the last column 65519.
                      LayoutCase{"OutputPast65500", 1024, 480, 480, longSweep(64496)}),
    [](const ::testing::TestParamInfo<LayoutCase>& i) { return std::string(i.param.name); });

TEST(CompositionLayoutLimits, InsideTheLimitsAccepted) {
    const std::vector<int> ex{0, 300, 610};
    EXPECT_TRUE(bexo::compositionLayoutValid(3, ex.data(), 640, 480, 480));
    const std::vector<int> edge{0, 635};
    EXPECT_TRUE(bexo::compositionLayoutValid(2, edge.data(), 640, 64, 64));
    // 64476 + 1024 = 65500 columns: 65488 lines.
    const std::vector<int> longest = longSweep(64476);
    EXPECT_TRUE(bexo::compositionLayoutValid(100, longest.data(), 1024, 480, 480));
}

// A strip longer than the output keeps the leading key frames that fit; a
// layout that fails at its first step keeps none.
TEST(CompositionLayoutLimits, LongestPrefixThatFits) {
    struct Case {
        const char* what;
        std::vector<int> offsets;
        int warpW, warpH, panoH, fits;
    };
    const Case cases[] = {
        {"all fit", longSweep(64476), 1024, 480, 480, 100},
        {"the last step past 65500", longSweep(64496), 1024, 480, 480, 99},
        {"seven steps past it", evenSteps(100, 700), 1024, 480, 480, 93},
        {"no step fits", {0, 1020}, 1024, 480, 480, 0},
        {"a band too low", {0, 300, 600}, 1024, 48, 48, 0},
    };
    for (const Case& c : cases) {
        const int fit = bexo::compositionLayoutPrefix(int(c.offsets.size()), c.offsets.data(), c.warpW, c.warpH,
                                                      c.panoH);
        EXPECT_EQ(fit, c.fits) << c.what;
        // Brute force: the largest count whose layout is valid.
        int brute = 0;
        for (int m = 2; m <= int(c.offsets.size()); ++m)
            if (bexo::compositionLayoutValid(m, c.offsets.data(), c.warpW, c.warpH, c.panoH)) brute = m;
        EXPECT_EQ(fit, brute) << c.what;
    }
}

// A layout the driver cannot compose ends without a result, holding nothing.
TEST(CompositionFailures, BadLayoutGivesNoResult) {
    PreparedLayout l;
    PreparedPanorama p(l);
    ASSERT_NE(p.state, nullptr);
    p.state->panoImageOffsets[2] = p.state->panoImageOffsets[1];
    const int64_t allocs = bexo::liveAllocations(), threads = bexo::liveThreads();
    uint32_t size = 12345;
    uint8_t* out = p.composeRaw(&size);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 12345u);
    EXPECT_EQ(bexo::liveThreads(), threads);
    EXPECT_LE(bexo::liveAllocations(), allocs);
}

// A key frame that cannot be decoded fails the composition, whichever it is.
TEST(CompositionFailures, UndecodableKeyFrameFailsIt) {
    PreparedLayout l;
    PreparedPanorama p(l);
    ASSERT_NE(p.state, nullptr);
    for (int bad = 0; bad < 3; ++bad) {
        p.store();
        // A truncated file: the header reads, the data runs out.
        p.state->keyFrameJpegSize[bad] = 600;
        const int64_t threads = bexo::liveThreads();
        uint32_t size = 0;
        uint8_t* out = p.composeRaw(&size);
        EXPECT_EQ(out, nullptr) << bad;
        bexo::heapFree(out);
        EXPECT_EQ(bexo::liveThreads(), threads);
    }
    p.store();
    EXPECT_FALSE(p.compose().empty());
}

// Failing the N-th allocation of one composition, for every N: no result,
// every thread joined, nothing leaked, and the next composition works.
TEST(CompositionFailures, EveryAllocationFailureIsClean) {
    PreparedPanorama p(preparedLayout(320, 240, 400, 300, 300, {0, 150, 300}));
    ASSERT_NE(p.state, nullptr);
    const std::vector<uint8_t> reference = p.compose();
    ASSERT_FALSE(reference.empty());
    // The pool runs through the whole loop: its own failures are its tests'.
    taskPoolCreate(p.state->taskPool, 4);
    int64_t calls = 0;
    {
        p.store();
        ScopedFault count(bexo::hookAlloc, 0);
        bexo::hookFailNth(bexo::hookAlloc, 0);
        uint32_t size = 0;
        bexo::heapFree(p.composeOnPool(&size));
        calls = bexo::hookCalls(bexo::hookAlloc);
    }
    ASSERT_GT(calls, 10);
    int failed = 0, degraded = 0;
    int64_t firstDegraded = 0;
    for (int64_t n = 1; n <= calls; ++n) {
        const int64_t allocs = bexo::liveAllocations(), threads = bexo::liveThreads();
        p.store();
        uint8_t* out = nullptr;
        bool fired = false;
        uint32_t size = 0;
        {
            ScopedFault fault(bexo::hookAlloc, n);
            out = p.composeOnPool(&size);
            fired = bexo::hookFired(bexo::hookAlloc);
        }
        EXPECT_TRUE(fired) << "allocation " << n;
        // The buffers of the driver itself are fatal; scratch of the stages
        // inside (colour matching, seam search, blending) only degrades the
        // picture, and the panorama must still be whole.
        if (out && firstDegraded == 0) firstDegraded = n;
        if (out) {
            DecodedLuma d;
            EXPECT_TRUE(decodeLuma(out, size, &d)) << "allocation " << n;
            EXPECT_EQ(d.width, 240);
            EXPECT_EQ(d.height, 608);
            ++degraded;
        } else {
            ++failed;
        }
        bexo::heapFree(out);
        EXPECT_EQ(bexo::liveThreads(), threads) << "allocation " << n;
        // The composition hands the stored key frames back whatever happens.
        EXPECT_EQ(bexo::liveAllocations(), allocs) << "allocation " << n;
    }
    bexo::taskPoolStopAll(p.state->taskPool);
    EXPECT_GT(failed, 10);
    // Everything the driver allocates before the colour matching is fatal:
    // the three seam buffers, the encoder's four blocks, the four working
    // images and the turned strip at least.
    EXPECT_GT(firstDegraded, 12);
    p.store();
    EXPECT_EQ(p.compose(), reference);
}

// The warp and the blending run in one row band per pool thread: the
// panorama's bytes do not depend on how many threads the pool has, nor on
// a pool that could start none.
TEST(CompositionBands, SameBytesOnEveryPoolSize) {
    for (int kind : {1, 0}) {
        PreparedLayout layout;
        layout.projectionKind = kind;
        PreparedPanorama p(layout);
        ASSERT_NE(p.state, nullptr);
        const std::vector<uint8_t> reference = p.compose();  // 4 threads
        ASSERT_FALSE(reference.empty());
        for (int threads : {1, 3, 6, 10, 0}) {
            p.store();
            ASSERT_EQ(taskPoolCreate(p.state->taskPool, threads), 0);
            uint32_t size = 0;
            uint8_t* out = p.composeOnPool(&size);
            bexo::taskPoolStopAll(p.state->taskPool);
            ASSERT_NE(out, nullptr) << threads;
            EXPECT_EQ(std::vector<uint8_t>(out, out + size), reference)
                << threads << " threads, projection " << kind;
            bexo::heapFree(out);
        }
    }
    EXPECT_EQ(bexo::liveThreads(), 0);
}

}  // namespace
