#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "camera/camera_params.h"
#include "camera/keyframe_bundle.h"
#include "camera/stitching_init.h"
#include "compositing/color_matching.h"
#include "common/stitching_state.h"
#include "platform/memory.h"
#include "platform/test_hooks.h"
#include "registration/image_register.h"
#include "support/log_capture.h"
#include "support/synthetic_cameras.h"

namespace {

const int kW = 640, kH = 480;
const double kFocal = 500.0;

// A stitching state and a registration object holding the pair data of a
// synthetic sweep, as the registration thread leaves them.
struct RegFixture {
    explicit RegFixture(int kind = 1) {
        state = bexo::heapNew<PanoStitchingState>();
        reg = bexo::heapNew<kamoImageRegister>(state, kH, kW, 1, kind, 0.0f, 0.0f);
    }
    ~RegFixture() {
        bexo::cameraVectorRelease(&state->cameras);
        bexo::heapDelete(reg);
        bexo::heapDelete(state);
    }
    // Pair j of the panorama goes to index j, or in reverse panning to the
    // index the registration of fed key frame accepted - 1 - j writes.
    void load(const SyntheticPano& p, int accepted, bool reverse) {
        reg->mDirection = reverse ? 1 : 0;
        for (int j = 0; j + 1 < p.cameras; ++j) {
            const int at = reverse ? 101 - accepted + j : j;
            state->pairMatchCount[at] = p.matchCount[j];
            std::memcpy(state->pairMatches[at], &p.matches[static_cast<size_t>(j) * 2 * 160 * 2],
                        sizeof state->pairMatches[0]);
            std::memcpy(state->pairHomography[at], p.homography[j].data(), sizeof(float) * 9);
        }
        for (int k = 0; k < accepted; ++k) state->registrationStatus[k] = 1;
    }
    int init(int* count) {
        return kamoPanoramaStitchingInit(state, reg, count, &state->panoLeft, &state->panoH,
                                         &state->warpW, &state->warpH);
    }
    PanoStitchingState* state;
    kamoImageRegister* reg;
};

SyntheticPano yawSweep(const std::vector<double>& yaw, uint32_t seed = 3) {
    std::vector<Mat3d> R;
    for (double a : yaw) R.push_back(rotY(a));
    return makePanoFromRotations(kW, kH, kFocal, R, 100, seed);
}

struct RunCase {
    const char* name;
    std::vector<int32_t> status;
    int32_t first, count;
};

class LongestRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(LongestRun, FindsTheLongestJoinedRunEarliestFirst) {
    const RunCase& c = GetParam();
    int32_t status[bexo::kMaxKeyframes] = {};
    for (size_t i = 0; i < c.status.size(); ++i) status[i] = c.status[i];
    const bexo::JoinedRun r = bexo::longestJoinedRun(status, static_cast<int32_t>(c.status.size()));
    EXPECT_EQ(r.first, c.first);
    EXPECT_EQ(r.count, c.count);
}

// Entry k says whether key frames k - 1 and k joined.
INSTANTIATE_TEST_SUITE_P(
    Status, LongestRun,
    ::testing::Values(RunCase{"all", {1, 1, 1, 1}, 0, 4},
                      RunCase{"second_refused", {1, 0, 1, 1}, 1, 3},
                      RunCase{"tie_takes_the_earliest", {1, 1, 0, 1}, 0, 2},
                      RunCase{"none_joined", {1, 0, 0}, 0, 1},
                      RunCase{"first_pyramid_missing", {0, 0}, 0, 1},
                      RunCase{"longer_run_after_the_gap", {1, 1, 0, 1, 1, 1, 0, 1}, 2, 4},
                      RunCase{"run_at_the_end", {1, 0, 0, 1, 1}, 2, 3},
                      RunCase{"status_beyond_accepted_ignored", {1, 1, 0, 1, 1, 1, 1}, 2, 5}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// Every status pattern of six key frames, both panning senses: after the run
// is kept, slots, pair records, colour statistics and status describe the
// run as key frames 0 .. count - 1, as the brute-force choice of the run
// says; the later steps (the reverse store's run to the front, the colour
// statistics turned round) then meet the run's own key frames and pairs.
TEST(KeepRun, MovesSlotsPairsAndStatisticsOfTheRunBothWays) {
    const int N = 6;
    uint8_t tag[N];
    for (int f = 0; f < N; ++f) tag[f] = static_cast<uint8_t>(f);
    for (int reverse = 0; reverse < 2; ++reverse) {
        for (int pattern = 0; pattern < (1 << (N - 1)); ++pattern) {
            SCOPED_TRACE(testing::Message() << "reverse " << reverse << " pattern " << pattern);
            PanoStitchingState* s = bexo::heapNew<PanoStitchingState>();
            int32_t status[N];
            status[0] = 1;
            for (int k = 1; k < N; ++k) status[k] = (pattern >> (k - 1)) & 1;
            // Brute force: the longest interval whose inner pairs all joined.
            int wantFirst = 0, wantCount = 1;
            for (int a = 0; a < N; ++a)
                for (int b = a; b < N; ++b) {
                    bool joined = true;
                    for (int k = a + 1; k <= b; ++k) joined = joined && status[k];
                    if (joined && b - a + 1 > wantCount) {
                        wantFirst = a;
                        wantCount = b - a + 1;
                    }
                }
            for (int k = 0; k < N; ++k) s->registrationStatus[k] = status[k];
            for (int f = 0; f < N; ++f) {
                const int slot = reverse ? N - 1 - f : f;  // result making turned the store round
                s->keyFrameJpeg[slot] = &tag[f];
                s->keyFrameJpegSize[slot] = 100 + f;
            }
            for (int k = 1; k < N; ++k) {
                const int j = reverse ? 100 - k : k - 1;
                s->pairMatchCount[j] = 1000 + k;
                s->pairHomography[j][0] = static_cast<float>(k);
                s->pairMatches[j][1][159][1] = k;
                for (int c = 0; c < 3; ++c) {
                    s->overlapLogMeanFwd[k - 1][k][c] = static_cast<float>(10 * k + c);
                    s->overlapLogMeanBwd[k][k - 1][c] = static_cast<float>(-10 * k - c);
                }
            }
            const bexo::JoinedRun run = bexo::longestJoinedRun(s->registrationStatus, N);
            ASSERT_EQ(run.first, wantFirst);
            ASSERT_EQ(run.count, wantCount);
            bexo::keepRun(s, N, run.first, run.count, reverse != 0);

            for (int i = 0; i < run.count; ++i) {
                const int slot = reverse ? N - 1 - i : i;
                ASSERT_EQ(s->keyFrameJpeg[slot], &tag[wantFirst + i]);
                EXPECT_EQ(s->keyFrameJpegSize[slot], 100u + wantFirst + i);
            }
            std::vector<int> owners(N, 0);  // every JPEG still held by one slot
            for (int slot = 0; slot < N; ++slot) ++owners[*s->keyFrameJpeg[slot]];
            for (int f = 0; f < N; ++f) EXPECT_EQ(owners[f], 1) << f;
            for (int k = 1; k < run.count; ++k) {
                const int j = reverse ? 100 - k : k - 1;
                const int fed = wantFirst + k;
                EXPECT_EQ(s->pairMatchCount[j], 1000u + fed);
                EXPECT_EQ(s->pairHomography[j][0], static_cast<float>(fed));
                EXPECT_EQ(s->pairMatches[j][1][159][1], fed);
                EXPECT_EQ(s->overlapLogMeanFwd[k - 1][k][2], static_cast<float>(10 * fed + 2));
                EXPECT_EQ(s->overlapLogMeanBwd[k][k - 1][1], static_cast<float>(-10 * fed - 1));
            }
            for (int k = 0; k < N; ++k) EXPECT_EQ(s->registrationStatus[k], k < run.count ? 1 : 0) << k;
            if (reverse) {
                // What result making and the composition do next.
                bexo::keepReversedRun(s, N, run.count);
                bexo::reverseOverlapColorStats(run.count, &s->overlapLogMeanFwd[0][0][0],
                                               &s->overlapLogMeanBwd[0][0][0]);
                for (int i = 0; i < run.count; ++i)
                    EXPECT_EQ(s->keyFrameJpeg[i], &tag[wantFirst + run.count - 1 - i]) << i;
                // Panorama pair i joins fed key frames first + count - 1 - i
                // and the one before it.
                for (int i = 0; i + 1 < run.count; ++i)
                    EXPECT_EQ(s->overlapLogMeanFwd[i][i + 1][0],
                              static_cast<float>(10 * (wantFirst + run.count - 1 - i)))
                        << i;
            }
            for (int f = 0; f < N; ++f) s->keyFrameJpeg[f] = nullptr;
            bexo::heapDelete(s);
            if (testing::Test::HasFailure()) return;
        }
    }
}

// In reverse panning the store is turned round over every key frame fed; a
// shorter run must come to the front in panorama order.
TEST(ReversedRun, KeptKeyFramesComeToTheFront) {
    PanoStitchingState* s = bexo::heapNew<PanoStitchingState>();
    uint8_t bytes[5];
    for (int i = 0; i < 5; ++i) {
        bytes[i] = static_cast<uint8_t>(10 + i);
        s->keyFrameJpeg[i] = &bytes[4 - i];  // slot i holds the key frame fed as 4 - i
        s->keyFrameJpegSize[i] = 1;
    }
    bexo::keepReversedRun(s, 5, 2);  // fed 0 and 1 form the panorama: 1 first
    EXPECT_EQ(*s->keyFrameJpeg[0], 11);
    EXPECT_EQ(*s->keyFrameJpeg[1], 10);
    bexo::keepReversedRun(s, 5, 5);  // a whole run: nothing moves
    EXPECT_EQ(*s->keyFrameJpeg[0], 11);
    for (int i = 0; i < 5; ++i) s->keyFrameJpeg[i] = nullptr;
    bexo::heapDelete(s);
}

TEST(MedianFocal, OddTakesTheMiddleEvenTheMeanOfTheMiddleTwo) {
    struct {
        std::vector<float> f;
        float median;
    } cases[] = {{{700}, 700}, {{900, 500, 700}, 700}, {{800, 500, 900, 600}, 700},
                 {{500, 510}, 505}, {{3, 1, 4, 1, 5}, 3}};
    for (const auto& c : cases) {
        const int n = static_cast<int>(c.f.size());
        PanoCameraParams* cams = bexo::cameraArrayNew(n);
        ASSERT_NE(cams, nullptr);
        for (int i = 0; i < n; ++i) cams[i].focal = c.f[i];
        std::vector<float> scratch(n);
        EXPECT_EQ(bexo::medianFocal(cams, n, scratch.data()), c.median) << n;
        bexo::cameraArrayDelete(cams, n);
    }
}

// Cameras turning by known, uneven yaw steps: the offsets of the warped key
// frames are the panorama columns of the steps, s x yaw, whichever way the
// sweep was panned.
TEST(RegistrationBundle, OffsetsFollowTheYawStepsBothWays) {
    const std::vector<double> yaw = {-0.6, -0.3, -0.1, 0.3};
    const SyntheticPano pano = yawSweep(yaw);
    for (int kind : {0, 1}) {
        std::vector<int> got[2];
        for (int reverse = 0; reverse < 2; ++reverse) {
            RegFixture f(kind);
            // Other pairs in the unused slots: a wrong pick shows.
            const SyntheticPano decoy = yawSweep({0.0, 0.05, 0.1, 0.15, 0.2}, 9);
            for (int j = 0; j < 100; ++j) {
                std::memcpy(f.state->pairHomography[j], decoy.homography[j % 4].data(),
                            sizeof(float) * 9);
                f.state->pairMatchCount[j] = decoy.matchCount[j % 4];
            }
            f.load(pano, 4, reverse != 0);
            int count = 4;
            ASSERT_EQ(f.init(&count), 0);
            ASSERT_EQ(count, 4);
            ASSERT_EQ(f.state->cameras.size, 4);
            const float s = f.state->projectionScale;
            EXPECT_NEAR(s, kFocal, 0.01 * kFocal);
            EXPECT_EQ(f.reg->projectionScale, s);
            EXPECT_EQ(f.state->panoImageOffsets[0], 0);
            for (int i = 1; i < 4; ++i) {
                const double truth = s * (yaw[i] - yaw[0]);
                EXPECT_NEAR(f.state->panoImageOffsets[i], truth, 2.0)
                    << "kind " << kind << " reverse " << reverse << " key frame " << i;
                got[reverse].push_back(f.state->panoImageOffsets[i]);
            }
            // Each kept box shares the band and the width; the layout reads box 0.
            const PanoBoundingBox* b = f.state->boundingBoxes;
            EXPECT_EQ(f.state->panoLeft, static_cast<int>(std::ceil(b[0].uLeft)));
            EXPECT_EQ(f.state->panoH, f.state->warpH);
            EXPECT_EQ(f.state->warpW, (static_cast<int>(b[0].uRight - b[0].uLeft) + 1) & ~15);
            EXPECT_EQ(f.state->panoH % 16, 0);
            EXPECT_GT(f.state->panoH, 300);
        }
        EXPECT_EQ(got[0], got[1]) << "kind " << kind;
    }
}

// Registration status 1, 1, 0, 1: the runs 0-1 and 2-3 are as long, and the
// first one fed enters the panorama.
TEST(RegistrationBundle, OfTwoRunsAsLongTheEarlierIsKept) {
    const SyntheticPano pano = yawSweep({0.0, 0.3, 0.6, 0.9});
    RegFixture f;
    f.load(pano, 4, false);
    f.state->registrationStatus[2] = 0;
    LogCapture log;
    int count = 4;
    ASSERT_EQ(f.init(&count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(log.count("ovkRegistrationBundleAdjustment:402 image number is recalculated from 4 "
                        "to 2 according registration status\n"),
              1)
        << log.dump();
    EXPECT_EQ(f.state->cameras.size, 2);
    EXPECT_NEAR(f.state->panoImageOffsets[1], f.state->projectionScale * 0.3, 2.0);
}

// Key frame 1 not registered: one key frame, nothing computed, and the sizes
// are the key frame's own rather than an earlier panorama's.
TEST(RegistrationBundle, SingleKeyFrameComputesNothing) {
    RegFixture f;
    const SyntheticPano pano = yawSweep({0.0, 0.3, 0.6});
    f.load(pano, 3, false);
    f.state->registrationStatus[1] = 0;
    f.state->registrationStatus[2] = 0;
    for (auto& b : f.state->boundingBoxes) b = {1234, 5678, -999, 999};
    f.state->projectionScale = 777.0f;
    f.state->warpW = 1600;  // left by an earlier panorama
    f.state->warpH = 1200;
    f.state->panoH = 1200;
    f.state->panoLeft = -3000;
    f.state->panoImageOffsets[0] = 55;
    LogCapture log;
    int count = 3;
    ASSERT_EQ(f.init(&count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(log.count("ovkRegistrationBundleAdjustment:402 image number is recalculated from 3 "
                        "to 1 according registration status\n"),
              1);
    EXPECT_EQ(log.count("bundle adjustment"), 0);
    EXPECT_EQ(f.state->cameras.size, 0);
    EXPECT_EQ(f.state->projectionScale, 777.0f);
    for (const auto& b : f.state->boundingBoxes) {
        EXPECT_EQ(b.vTop, 1234);
        EXPECT_EQ(b.uRight, 999);
    }
    EXPECT_EQ(f.state->panoLeft, 0);
    EXPECT_EQ(f.state->panoImageOffsets[0], 0);
    EXPECT_EQ(f.state->warpW, kW);
    EXPECT_EQ(f.state->warpH, kH);
    EXPECT_EQ(f.state->panoH, kH);
}

// Pair homographies that are not numbers give no focal length: the
// initialisation fails and leaves the layout as it was.
TEST(RegistrationBundle, NonFinitePairFailsTheInitialisation) {
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        const SyntheticPano pano = yawSweep({0.0, 0.3, 0.6});
        RegFixture f;
        f.load(pano, 3, false);
        for (int j = 0; j < 2; ++j)
            for (int e = 0; e < 9; ++e) f.state->pairHomography[j][e] = bad;
        f.state->panoLeft = 11;
        f.state->warpW = 22;
        f.state->panoImageOffsets[1] = 33;
        LogCapture log;
        int count = 3;
        EXPECT_NE(f.init(&count), 0);
        EXPECT_EQ(log.count("Error in bundle adjustment of image registration.\n"), 1) << log.dump();
        EXPECT_EQ(log.count("Failed in bundle adjustment in registration.\n"), 1);
        EXPECT_EQ(f.state->panoLeft, 11);
        EXPECT_EQ(f.state->warpW, 22);
        EXPECT_EQ(f.state->panoImageOffsets[1], 33);
    }
}

// Each allocation of the adjustment fails in turn until one run gets through:
// the adjustment fails and keeps nothing but the camera array it sized, and
// a clean run afterwards gives the layout of a clean run on fresh data.
TEST(RegistrationBundle, EachFailedAllocationFailsTheAdjustmentAndLeaksNothing) {
    const SyntheticPano pano = yawSweep({0.0, 0.3, 0.6, 0.9});
    const size_t boxBytes = sizeof(PanoBoundingBox) * 4;
    std::vector<uint8_t> refBoxes(boxBytes);
    float refScale = 0.0f;
    {
        RegFixture f;
        f.load(pano, 4, false);
        int count = 4;
        ASSERT_EQ(kamoKeyframeBundleAdjustment(f.reg, &f.state->boundingBoxes[0].vTop, &count), 0);
        ASSERT_EQ(count, 4);
        refScale = f.state->projectionScale;
        std::memcpy(refBoxes.data(), f.state->boundingBoxes, boxBytes);
    }
    int64_t n = 1;
    for (;; ++n) {
        SCOPED_TRACE(testing::Message() << "allocation " << n << " fails");
        ASSERT_LT(n, 100000);
        RegFixture f;
        f.load(pano, 4, false);
        const int64_t before = bexo::liveAllocations();
        int count = 4;
        bexo::hookFailNth(bexo::hookAlloc, n);
        const int r = kamoKeyframeBundleAdjustment(f.reg, &f.state->boundingBoxes[0].vTop, &count);
        const bool fired = bexo::hookFired(bexo::hookAlloc);
        bexo::hookReset();
        if (!fired) {
            EXPECT_EQ(r, 0);
            break;
        }
        EXPECT_EQ(r, -1);
        EXPECT_EQ(count, 4);
        bexo::cameraVectorRelease(&f.state->cameras);
        EXPECT_EQ(bexo::liveAllocations(), before);
        count = 4;
        ASSERT_EQ(kamoKeyframeBundleAdjustment(f.reg, &f.state->boundingBoxes[0].vTop, &count), 0);
        EXPECT_EQ(f.state->projectionScale, refScale);
        EXPECT_EQ(std::memcmp(f.state->boundingBoxes, refBoxes.data(), boxBytes), 0);
        if (testing::Test::HasFailure()) return;
    }
    EXPECT_GT(n, 3);  // at least the adjustment's own three arrays were failed
}

}  // namespace

// A solve that the data leaves singular (every match of pair 2 on one
// point: nothing fixes the turn of its camera about that point's ray) is a
// fault of that pair, not a reason to drop the panorama: a pair is cut and
// the run left is solved.
TEST(RegistrationBundle, ASingularSolveCutsAPairInsteadOfDroppingThePanorama) {
    SyntheticPano pano = yawSweep({0.0, 0.3, 0.6, 0.9});
    RegFixture f;
    f.load(pano, 4, false);
    for (int m = 1; m < static_cast<int>(f.state->pairMatchCount[2]); ++m)
        for (int s = 0; s < 2; ++s)
            for (int c = 0; c < 2; ++c) f.state->pairMatches[2][s][m][c] = f.state->pairMatches[2][s][0][c];
    LogCapture log;
    int count = 4;
    ASSERT_EQ(f.init(&count), 0) << log.dump();
    EXPECT_EQ(count, 3) << log.dump();
    EXPECT_EQ(log.count("bundle adjustment failed: pair 2 fits worst, cut here\n"), 1) << log.dump();
    EXPECT_EQ(log.count("Failed in bundle adjustment in registration.\n"), 0);
    EXPECT_NEAR(f.state->panoImageOffsets[2] - f.state->panoImageOffsets[1], f.state->projectionScale * 0.3, 2.0);
}
