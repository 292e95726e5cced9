// Pairwise registration of rendered key-frame pairs against the homography
// they were rendered with, in both panning orders; clean failures for frames
// that cannot be registered.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/android_log.h"
#include "platform/memory.h"
#include "platform/test_hooks.h"
#include "registration/image_register.h"
#include "pair_harness.h"
#include "support/log_capture.h"
#include "support/warped_pair.h"

namespace {

struct SceneCase {
    const char* name;
    PairScene scene;
};

PairScene scene(int w, int h, double f, double yaw, double pitch, double roll, double gain,
                double noise, uint32_t seed) {
    PairScene s;
    s.width = w;
    s.height = h;
    s.focal = f;
    s.yawDeg = yaw;
    s.pitchDeg = pitch;
    s.rollDeg = roll;
    s.gain = gain;
    s.noiseSigma = noise;
    s.seed = seed;
    return s;
}

// The coarse search reaches at most 30 top-level pixels or half the top
// level's width: portrait key frames of 720 x 960 (5 levels, a top level 45
// wide) about half their width, landscape ones (960 x 540) a quarter.
const SceneCase kScenes[] = {
    {"portrait overlap 70%", scene(720, 960, 600, 20, 0.5, 1.0, 1.0, 2.0, 1)},
    {"portrait overlap 62%, roll -2", scene(720, 960, 600, 25, -0.8, -2.0, 0.85, 2.0, 2)},
    {"portrait overlap 55%, brighter", scene(720, 960, 600, 28, 1.0, 2.0, 1.15, 2.5, 3)},
    {"portrait overlap 52%", scene(720, 960, 600, 29.5, 0.3, 0.5, 0.9, 1.5, 4)},
    {"portrait overlap 46%", scene(720, 960, 600, 33, -0.4, 1.2, 1.05, 2.0, 6)},
    {"landscape overlap 80%", scene(960, 540, 800, 14, -0.5, 1.5, 1.1, 2.0, 5)},
};

}  // namespace

class RenderedPair : public ::testing::TestWithParam<SceneCase> {};

TEST_P(RenderedPair, RegistersInBothPanningOrders) {
    const SceneCase& sc = GetParam();
    const WarpedPair p = renderWarpedPair(sc.scene);
    for (bool reverse : {false, true}) {
        SCOPED_TRACE(std::string(sc.name) + (reverse ? ", reverse" : ", forward"));
        ResultArrays out;
        RegisterPtr reg = makeRegister(p.width, p.height, &out);
        const PairOutcome o = registerPair(reg.get(), p, reverse, &out);
        ASSERT_EQ(o.firstResult, 0);
        ASSERT_EQ(o.localResult, 0);
        EXPECT_EQ(o.status0, 1);
        EXPECT_EQ(o.status1, 1);
        EXPECT_EQ(reg->mDirection, reverse ? 1 : 0);
        // Only the pair's own record is written.
        const int other = reverse ? 0 : 99;
        EXPECT_EQ(out.matchCount[other], 0u);
        EXPECT_EQ(out.pairH[other][8], 0.0f);

        const float* G = out.pairH[o.j];
        EXPECT_EQ(G[8], 1.0f);
        const Accuracy a = transferError(G, p);
        EXPECT_GT(a.samples, 1000);
        EXPECT_LE(a.rms, 1.0);
        EXPECT_LE(a.max, 2.0);

        const uint32_t n = out.matchCount[o.j];
        EXPECT_GE(n, 80u);
        EXPECT_LE(n, 160u);
        for (uint32_t s = 0; s < n; ++s) {
            const int32_t* b = out.matches[o.j][0][s];
            const int32_t* t = out.matches[o.j][1][s];
            double u, v;
            applyHomography(p.H, b[0], b[1], &u, &v);
            EXPECT_LE(std::hypot(u - t[0], v - t[1]), 1.5) << "match " << s;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(PairwiseRegistration, RenderedPair, ::testing::ValuesIn(kScenes),
                         [](const ::testing::TestParamInfo<SceneCase>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

// Key frames of a sweep fill consecutive records: from 0 up when panning
// forward, from 99 down in reverse, each mapping the left frame to the right.
TEST(PairwiseRegistration, ASweepFillsConsecutiveRecords) {
    const WarpedSweep sw = renderWarpedSweep(scene(720, 960, 600, 22, 0.6, 1.0, 0.9, 1.5, 8), 3);
    for (bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "reverse" : "forward");
        ResultArrays out;
        RegisterPtr reg = makeRegister(sw.width, sw.height, &out);
        const int dir = reverse ? 1 : 0;
        auto frame = [&](int k) { return sw.frames[reverse ? 2 - k : k].data(); };
        ASSERT_EQ(reg->ovkRegistFirstImageCR(frame(0), dir), 0);
        ASSERT_EQ(reg->ovkLocalRegistrationCR(1, frame(1), dir), 0);
        ASSERT_EQ(reg->ovkLocalRegistrationCR(2, frame(2), dir), 0);
        for (int k = 1; k <= 2; ++k) {
            EXPECT_EQ(out.status[k], 1);
            const int j = reverse ? 100 - k : k - 1;
            // Pair k joins arrivals k - 1 and k; in reverse those are sweep
            // frames 3 - k and 2 - k, the left one being 2 - k.
            const int left = reverse ? 2 - k : k - 1;
            WarpedPair p;
            p.width = sw.width;
            p.height = sw.height;
            std::memcpy(p.H, sw.H[left].data(), sizeof(p.H));
            const Accuracy a = transferError(out.pairH[j], p);
            EXPECT_LE(a.rms, 1.0) << "record " << j;
            EXPECT_LE(a.max, 2.0) << "record " << j;
            EXPECT_GE(out.matchCount[j], 80u) << "record " << j;
        }
    }
}

// The portable object and its vector subclass register alike (their patch
// kernels differ only in the order of float additions).
TEST(PairwiseRegistration, PortableAndVectorObjectsAgree) {
    const WarpedPair p = renderWarpedPair(scene(720, 960, 600, 24, 0.4, -1.0, 1.1, 2.0, 9));
    ResultArrays outVec, outBase;
    RegisterPtr vec = makeRegister(p.width, p.height, &outVec);
    RegisterPtr base(bexo::heapNew<kamoImageRegister>(nullptr, p.height, p.width, 1, 0, 0.0f, 0.0f));
    base->AllocPyramids();
    base->ClearPyramids();
    base->BindResults(outBase.bind());
    registerPair(vec.get(), p, false, &outVec);
    registerPair(base.get(), p, false, &outBase);
    ASSERT_EQ(outVec.status[1], 1);
    ASSERT_EQ(outBase.status[1], 1);
    double g[9];
    for (int i = 0; i < 9; ++i) g[i] = outBase.pairH[0][i];
    for (double y : {0.0, 480.0, 959.0})
        for (double x : {400.0, 719.0}) {
            double u0, v0, u1, v1;
            applyHomography(g, x, y, &u0, &v0);
            double h[9];
            for (int i = 0; i < 9; ++i) h[i] = outVec.pairH[0][i];
            applyHomography(h, x, y, &u1, &v1);
            EXPECT_LT(std::hypot(u1 - u0, v1 - v0), 0.2) << x << "," << y;
        }
}

TEST(PairwiseRegistration, FlatFramesFailCleanly) {
    PairScene s = scene(720, 960, 600, 20, 0, 0, 1.0, 0.0, 1);
    s.flat = true;
    const WarpedPair p = renderWarpedPair(s);
    ResultArrays out;
    RegisterPtr reg = makeRegister(p.width, p.height, &out);
    LogCapture cap;
    const PairOutcome o = registerPair(reg.get(), p, false, &out);
    EXPECT_EQ(o.status0, 1);
    EXPECT_EQ(o.status1, 0);
    EXPECT_EQ(o.localResult, -1);
    EXPECT_EQ(out.matchCount[0], 0u);
    EXPECT_TRUE(cap.has(ANDROID_LOG_DEBUG, "Panorama", "No minimum features found!\n"));
    EXPECT_TRUE(cap.has(ANDROID_LOG_DEBUG, "Panorama", "\nFailed to estimate trasform in registration.\n"));
    // The next key frame is still registered, against the flat one: it
    // fails on its own features, not skipped.
    cap.clear();
    EXPECT_EQ(reg->ovkLocalRegistrationCR(2, p.first.data(), 0), -1);
    EXPECT_EQ(out.status[2], 0);
    EXPECT_FALSE(cap.has(ANDROID_LOG_DEBUG, "Panorama",
                         "Image registration fail for previous image, skip the coming one [2]!\n"));
    EXPECT_TRUE(cap.has(ANDROID_LOG_DEBUG, "Panorama", "No minimum features found!\n"));
}

// Frames too small for one pyramid level have nothing to build into: their
// registrations fail instead of writing through missing levels.
TEST(PairwiseRegistration, FramesWithoutPyramidLevelsFail) {
    for (int side : {40, 20, 1}) {
        std::vector<uint8_t> luma(static_cast<size_t>(side) * 300, 77);
        ResultArrays out;
        RegisterPtr reg = makeRegister(side, 300, &out);
        ASSERT_EQ(reg->numLevels, 0);
        LogCapture cap;
        EXPECT_NE(reg->ovkRegistFirstImageCR(luma.data(), 0), 0);
        EXPECT_EQ(out.status[0], 0);
        EXPECT_TRUE(cap.has(ANDROID_LOG_DEBUG, "Panorama",
                            "\nFailed to build pyramids in registration for first image.\n"));
        // Even with its predecessor marked registered.
        out.status[0] = 1;
        EXPECT_NE(reg->ovkLocalRegistrationCR(1, luma.data(), 0), 0);
        EXPECT_EQ(out.status[1], 0);
        EXPECT_TRUE(cap.has(ANDROID_LOG_DEBUG, "Panorama", "\nFailed to build pyramids in registration.\n"));
        EXPECT_NE(reg->_kamoPyramidRegistration(1, reg->numLevels), 0);
    }
}

// One level (80 x 60): only the coarse search runs; the pair is registered
// with no matches.
TEST(PairwiseRegistration, SingleLevelFramesRegisterWithoutMatches) {
    const WarpedPair p = renderWarpedPair(scene(80, 60, 70, 8, 0, 0, 1.0, 0.0, 3));
    ResultArrays out;
    RegisterPtr reg = makeRegister(p.width, p.height, &out);
    ASSERT_EQ(reg->numLevels, 1);
    const PairOutcome o = registerPair(reg.get(), p, false, &out);
    EXPECT_EQ(o.localResult, 0);
    EXPECT_EQ(o.status1, 1);
    EXPECT_EQ(out.matchCount[0], 0u);
    EXPECT_EQ(out.pairH[0][8], 1.0f);
    // The coarse shift alone: within a few pixels.
    double u, v;
    applyHomography(p.H, 40, 30, &u, &v);
    double g[9];
    for (int i = 0; i < 9; ++i) g[i] = out.pairH[0][i];
    double eu, ev;
    applyHomography(g, 40, 30, &eu, &ev);
    EXPECT_NEAR(eu, u, 3.0);
    EXPECT_NEAR(ev, v, 3.0);
}

TEST(PairwiseRegistration, UnboundResultsAndKeyFramesOutOfRangeAreRefused) {
    const WarpedPair p = renderWarpedPair(scene(200, 200, 180, 10, 0, 0, 1.0, 0.0, 2));
    RegisterPtr reg(bexo::heapNew<kamoImageRegisterTarsa>(nullptr, 200, 200, 1, 0, 0.0f, 0.0f));
    reg->AllocPyramids();
    EXPECT_EQ(reg->ovkRegistFirstImageCR(p.first.data(), 0), -1);
    ResultArrays out;
    reg->BindResults(out.bind());
    ASSERT_EQ(reg->ovkRegistFirstImageCR(p.first.data(), 0), 0);
    out.status[99] = 1;
    EXPECT_EQ(reg->ovkLocalRegistrationCR(100, p.second.data(), 0), -1);
    EXPECT_EQ(reg->ovkLocalRegistrationCR(0, p.second.data(), 0), -1);
}

// Fails single allocations of one registration (the first ones, the last
// ones and a spread between): each leaves the key frame either registered or
// unregistered, with its status saying which, and nothing leaked.
TEST(PairwiseRegistration, FailedAllocationsFailTheKeyFrameWithoutLeaks) {
    const WarpedPair p = renderWarpedPair(scene(360, 480, 300, 20, 0, 1, 1.0, 1.0, 6));
    int64_t total = 0;
    {
        ResultArrays out;
        RegisterPtr reg = makeRegister(p.width, p.height, &out);
        ASSERT_EQ(reg->ovkRegistFirstImageCR(p.first.data(), 0), 0);
        bexo::hookReset();
        ASSERT_EQ(reg->ovkLocalRegistrationCR(1, p.second.data(), 0), 0);
        total = bexo::hookCalls(bexo::hookAlloc);
    }
    ASSERT_GT(total, 10);
    std::vector<int64_t> picks;
    for (int64_t n = 1; n <= 10; ++n) picks.push_back(n);
    for (int64_t n = 11; n < total - 5; n += (total - 16) / 12 + 1) picks.push_back(n);
    for (int64_t n = total - 5; n <= total; ++n) picks.push_back(n);
    int failedRegistrations = 0;
    for (int64_t nth : picks) {
        ResultArrays out;
        RegisterPtr reg = makeRegister(p.width, p.height, &out);
        ASSERT_EQ(reg->ovkRegistFirstImageCR(p.first.data(), 0), 0);
        const int64_t live = bexo::liveAllocations();
        bexo::hookFailNth(bexo::hookAlloc, nth);
        const int32_t r = reg->ovkLocalRegistrationCR(1, p.second.data(), 0);
        EXPECT_TRUE(bexo::hookFired(bexo::hookAlloc)) << nth;
        bexo::hookReset();
        EXPECT_EQ(bexo::liveAllocations(), live) << nth;
        EXPECT_EQ(out.status[1], r == 0 ? 1 : 0) << nth;
        failedRegistrations += r != 0;
    }
    // Some allocations (the pyramid's work row, a level's correspondence
    // record) cannot be done without: those fail the key frame.
    EXPECT_GT(failedRegistrations, 0);
}
