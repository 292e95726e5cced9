// The pairwise registration's calls into its kernels, seen through a
// subclass that records them and scripts the corner counts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/android_log.h"
#include "registration/image_register.h"
#include "support/log_capture.h"

namespace {

struct Call {
    const uint8_t* image;
    int32_t width, rowMin, rowMax, colMin, colMax;
};

class ScriptedRegister : public kamoImageRegisterTarsa {
public:
    using kamoImageRegisterTarsa::kamoImageRegisterTarsa;
    // Corners each extraction returns, by level width; missing means 0.
    std::vector<std::pair<int32_t, int32_t>> gridCount, allCount;
    std::vector<Call> gridCalls, allCalls;
    std::vector<uint8_t**> builtInto;
    int coarseCalls = 0;
    int32_t coarseRadius = -1, coarseLevel = -1;
    const uint8_t *coarseA = nullptr, *coarseB = nullptr;

    int32_t _kamoBuildPyramids(int32_t h, int32_t w, int32_t ch, const uint8_t* luma, int32_t levels,
                               uint8_t** set, const int32_t* stride, const int32_t* bufHeight,
                               const int32_t* unit, const int32_t* width,
                               const int32_t* height) override {
        builtInto.push_back(set);
        return kamoImageRegisterTarsa::_kamoBuildPyramids(h, w, ch, luma, levels, set, stride,
                                                           bufHeight, unit, width, height);
    }
    void _kamoCoarseShiftSearch(float*, int32_t radius, int32_t level, const uint8_t* a, int32_t,
                                int32_t, int32_t, int32_t, const uint8_t* b, int32_t,
                                int32_t) override {
        ++coarseCalls;
        coarseRadius = radius;
        coarseLevel = level;
        coarseA = a;
        coarseB = b;
    }
    int32_t _kamoFeatExtractCorners(const uint8_t* image, int32_t, int32_t, int32_t width,
                                    int32_t height, int32_t r0, int32_t r1, int32_t c0, int32_t c1,
                                    float* rows, float* cols, float* scores,
                                    int32_t* count) override {
        gridCalls.push_back({image, width, r0, r1, c0, c1});
        return script(gridCount, width, height, rows, cols, scores, count);
    }
    int32_t _kamoFeatExtractCornersAll(const uint8_t* image, int32_t, int32_t, int32_t width,
                                       int32_t height, int32_t r0, int32_t r1, int32_t c0,
                                       int32_t c1, float* rows, float* cols, float* scores,
                                       int32_t* count) override {
        allCalls.push_back({image, width, r0, r1, c0, c1});
        return script(allCount, width, height, rows, cols, scores, count);
    }

private:
    static int32_t script(const std::vector<std::pair<int32_t, int32_t>>& table, int32_t width,
                          int32_t height, float* rows, float* cols, float* scores,
                          int32_t* count) {
        *count = 0;
        for (const auto& e : table)
            if (e.first == width) *count = e.second;
        for (int32_t i = 0; i < *count; ++i) {
            rows[i] = static_cast<float>(10 + (i * 13) % (height - 20));
            cols[i] = static_cast<float>(10 + (i * 29) % (width - 20));
            scores[i] = 10.0f;
        }
        return 0;
    }
};

struct Fixture {
    int32_t status[bexo::kMaxKeyframes] = {};
    float pairH[bexo::kMaxKeyframes][9] = {};
    uint32_t matchCount[bexo::kMaxKeyframes] = {};
    int32_t matches[bexo::kMaxKeyframes][2][bexo::kMaxPairMatches][2] = {};
    ScriptedRegister reg{nullptr, 480, 640, 1, 0, 0.0f, 0.0f};  // 4 levels: 640 320 160 80
    std::vector<uint8_t> luma = std::vector<uint8_t>(640 * 480, 100);

    Fixture() {
        reg.AllocPyramids();
        reg.ClearPyramids();
        bexo::RegistrationResults r;
        r.registrationStatus = status;
        r.pairs.pairHomography = pairH;
        r.pairs.pairMatchCount = matchCount;
        r.pairs.pairMatches = matches;
        reg.BindResults(r);
    }
    ~Fixture() { reg.FreePyramids(); }
};

}  // namespace

TEST(RegistrationFlow, KeyFramesGoIntoTheSetsOfTheirDirection) {
    for (int dir : {0, 1}) {
        Fixture f;
        ASSERT_EQ(f.reg.numLevels, 4);
        f.reg.gridCount = {{80, 0}, {160, 30}, {320, 30}, {640, 30}};
        ASSERT_EQ(f.reg.ovkRegistFirstImageCR(f.luma.data(), dir), 0);
        uint8_t* const a2 = f.reg.pyramidSetA[2];
        uint8_t* const a3 = f.reg.pyramidSetA[3];
        uint8_t* const b2 = f.reg.pyramidSetB[2];
        uint8_t* const b3 = f.reg.pyramidSetB[3];
        f.reg.ovkLocalRegistrationCR(1, f.luma.data(), dir);
        ASSERT_EQ(f.reg.builtInto.size(), 2u);
        EXPECT_EQ(f.reg.builtInto[0], dir ? f.reg.pyramidSetA : f.reg.pyramidSetB);
        EXPECT_EQ(f.reg.builtInto[1], dir ? f.reg.pyramidSetB : f.reg.pyramidSetA);
        // Coarse search once, radius 30, at the top level, A against B. A
        // pair fed forward without positions that fails is tried once more
        // the other way round, with the sets exchanged.
        EXPECT_EQ(f.reg.coarseCalls, dir == 0 ? 2 : 1);
        EXPECT_EQ(f.reg.coarseRadius, 30);
        EXPECT_EQ(f.reg.coarseLevel, 3);
        EXPECT_EQ(f.reg.coarseA, dir == 0 ? b3 : a3);
        EXPECT_EQ(f.reg.coarseB, dir == 0 ? a3 : b3);
        // Features come from set B, levels 2, 1, 0 in that order; with too
        // few matches on the fit of level 0, levels 2 and 1 once more.
        ASSERT_EQ(f.reg.gridCalls.size(), dir == 0 ? 10u : 5u);
        EXPECT_EQ(f.reg.gridCalls[0].image, b2);
        const int widths[5] = {160, 320, 640, 160, 320};
        for (int i = 0; i < 5; ++i) EXPECT_EQ(f.reg.gridCalls[i].width, widths[i]);
        EXPECT_EQ(f.reg.gridCalls[3].image, b2);
        // A flat pair matches nothing: the key frame is not registered, and
        // the sets exchange all the same, the next key frame being
        // registered against this one.
        EXPECT_EQ(f.status[1], 0);
        EXPECT_EQ(f.reg.pyramidSetA[2], b2);
        EXPECT_EQ(f.reg.pyramidSetB[2], a2);
        EXPECT_EQ(f.pairH[0][8], 0.0f);
    }
}

TEST(RegistrationFlow, FewCornersAtLevelZeroFailWithoutTheFallback) {
    Fixture f;
    f.reg.gridCount = {{160, 40}, {320, 40}, {640, 15}};
    f.reg.allCount = {{640, 400}};
    ASSERT_EQ(f.reg.ovkRegistFirstImageCR(f.luma.data(), 0), 0);
    LogCapture cap;
    EXPECT_EQ(f.reg.ovkLocalRegistrationCR(1, f.luma.data(), 0), -1);
    EXPECT_EQ(f.status[1], 0);
    EXPECT_TRUE(f.reg.allCalls.empty());
    EXPECT_TRUE(cap.has(ANDROID_LOG_DEBUG, "Panorama", "No minimum features found!\n"));
    EXPECT_TRUE(cap.has(ANDROID_LOG_DEBUG, "Panorama", "\nFailed to estimate trasform in registration.\n"));
    // The pair record is not written; the key frame's matrix is the coarse one.
    EXPECT_EQ(f.pairH[0][8], 0.0f);
    EXPECT_EQ(f.matchCount[0], 0u);
}

TEST(RegistrationFlow, FewCornersAboveLevelZeroTryTheWholeRegionWithTheSameArguments) {
    Fixture f;
    f.reg.gridCount = {{160, 15}, {320, 3}, {640, 40}};
    f.reg.allCount = {{160, 10}, {320, 50}};
    ASSERT_EQ(f.reg.ovkRegistFirstImageCR(f.luma.data(), 0), 0);
    // The scripted corners on a flat pair prove nothing: the pair fails.
    EXPECT_EQ(f.reg.ovkLocalRegistrationCR(1, f.luma.data(), 0), -1);
    // Forward, then the other way round (fed without positions); each down
    // to level 0 and again down to level 1.
    ASSERT_EQ(f.reg.allCalls.size(), 8u);
    std::vector<Call> above;
    for (const Call& g : f.reg.gridCalls)
        if (g.width != 640) above.push_back(g);
    ASSERT_EQ(f.reg.gridCalls.size(), 10u);
    ASSERT_EQ(above.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        const Call& g = above[i];
        const Call& a = f.reg.allCalls[i];
        EXPECT_EQ(a.image, g.image);
        EXPECT_EQ(a.width, g.width);
        EXPECT_EQ(a.rowMin, g.rowMin);
        EXPECT_EQ(a.rowMax, g.rowMax);
        EXPECT_EQ(a.colMin, g.colMin);
        EXPECT_EQ(a.colMax, g.colMax);
    }
    EXPECT_EQ(f.status[1], 0);
    EXPECT_EQ(f.pairH[0][8], 0.0f);
}

// After a pair that does not join, each later key frame is built and
// registered against the one before it: key frame 2 against key frame 1,
// whose pyramid the failed pair left in the set features come from.
TEST(RegistrationFlow, AFailedPairLeavesTheLaterKeyFramesToRegister) {
    for (int dir : {0, 1}) {
        Fixture f;
        f.reg.gridCount = {{640, 3}};
        ASSERT_EQ(f.reg.ovkRegistFirstImageCR(f.luma.data(), dir), 0);
        // Key frame 1 goes into set A (B in reverse) and is then the previous one.
        uint8_t* const built1 = dir ? f.reg.pyramidSetB[0] : f.reg.pyramidSetA[0];
        EXPECT_EQ(f.reg.ovkLocalRegistrationCR(1, f.luma.data(), dir), -1);
        EXPECT_EQ(f.status[1], 0);
        EXPECT_EQ(f.reg.pyramidSetB[0] == built1, dir == 0);
        EXPECT_EQ(f.reg.pyramidSetA[0] == built1, dir != 0);
        const size_t builds = f.reg.builtInto.size();
        LogCapture cap;
        f.reg.gridCalls.clear();
        f.reg.gridCount = {{80, 30}, {160, 30}, {320, 30}, {640, 30}};
        f.reg.ovkLocalRegistrationCR(2, f.luma.data(), dir);
        EXPECT_EQ(f.reg.builtInto.size(), builds + 1);  // built and matched
        ASSERT_FALSE(f.reg.gridCalls.empty());
        // In forward panning features come from key frame 1 (set B); in
        // reverse from key frame 2, the first of the pair in panorama order.
        if (dir == 0) {
            for (const Call& g : f.reg.gridCalls) {
                if (g.width == 640) {
                    EXPECT_EQ(g.image, built1);
                }
            }
        }
        EXPECT_FALSE(cap.has(ANDROID_LOG_DEBUG, "Panorama",
                             "Image registration fail for previous image, skip the coming one [2]!\n"));
        // A new panorama clears every status.
        f.status[50] = 1;
        f.reg.ovkRegistFirstImageCR(f.luma.data(), dir);
        EXPECT_EQ(f.status[0], 1);
        EXPECT_EQ(f.status[50], 0);
    }
}

// Only a key frame whose pyramid could not be built leaves its successor
// nothing to register against.
TEST(RegistrationFlow, AKeyFrameWithoutPyramidSkipsTheNextOne) {
    Fixture f;
    ASSERT_EQ(f.reg.ovkRegistFirstImageCR(f.luma.data(), 0), 0);
    f.status[0] = 0;  // as a failed build of key frame 0 leaves it
    LogCapture cap;
    const size_t builds = f.reg.builtInto.size();
    EXPECT_EQ(f.reg.ovkLocalRegistrationCR(1, f.luma.data(), 0), -1);
    EXPECT_EQ(f.reg.ovkLocalRegistrationCR(2, f.luma.data(), 0), -1);
    EXPECT_EQ(f.reg.builtInto.size(), builds);  // not even built
    EXPECT_EQ(f.status[1], 0);
    EXPECT_EQ(f.status[2], 0);
    EXPECT_TRUE(cap.has(ANDROID_LOG_DEBUG, "Panorama",
                        "Image registration fail for previous image, skip the coming one [2]!\n"));
}
