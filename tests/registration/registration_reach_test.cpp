// Reach and acceptance of the pairwise registration on phone-camera pairs:
// the tracker's displacement starts the search where the frames meet, so
// every spacing of 10 to 75 % of the frame registers; a pair whose final
// homography does not bring the frames together is refused, and good pairs
// (exposure, noise, blur, roll, pitch) are not.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "pair_harness.h"
#include "phone_pair.h"

namespace {

struct Size {
    int width, height;
};

const Size kSizes[] = {{1920, 1080}, {1080, 1920}, {2000, 1500}, {1500, 2000},
                       {1280, 720},  {720, 1280},  {1632, 1224}};

const PairScenery kSceneries[] = {PairScenery::Aitzgorri, PairScenery::Picos,
                                  PairScenery::Procedural};

std::string sizeName(const Size& s) {
    return std::to_string(s.width) + "x" + std::to_string(s.height);
}

std::string measured(const kamoImageRegister& reg) {
    std::ostringstream o;
    o << "agreeing matches " << reg.lastAgreeingMatches << ", tiles "
      << reg.lastOverlapAgreement.tiles << " textured " << reg.lastOverlapAgreement.textured
      << " agreeing " << reg.lastOverlapAgreement.agreeing;
    return o.str();
}

struct Registered {
    PairOutcome o;
    Accuracy a;
    uint32_t matches = 0;
    std::string stats;
};

Registered registerPhonePair(const PhonePair& p, bool reverse, float estimate,
                             float focalLength = 0.0f) {
    ResultArrays out;
    RegisterPtr reg = makeRegister(p.width, p.height, &out, focalLength);
    Registered r;
    r.o = registerFrames(reg.get(), p.left.data(), p.right.data(), reverse, &out, estimate);
    r.a = transferError(out.pairH[r.o.j], p.H, p.width, p.height);
    r.matches = out.matchCount[r.o.j];
    r.stats = measured(*reg);
    return r;
}

}  // namespace

// Every spacing from 10 to 75 % of the width, the tracker's estimate a tenth
// short or long, both panning orders, the scenes in turn.
class Reach : public ::testing::TestWithParam<Size> {};

TEST_P(Reach, EverySpacingRegistersFromTheTrackersEstimate) {
    const Size size = GetParam();
    int n = 0;
    for (double spacing : {0.10, 0.25, 0.40, 0.50, 0.60, 0.75}) {
        PhonePairPlan plan;
        plan.width = size.width;
        plan.height = size.height;
        plan.spacing = spacing;
        plan.pitchDeg = (n % 2) ? 0.6 : -0.4;
        plan.rollDeg = (n % 3) - 1.0;
        plan.gain = (n % 2) ? 0.9 : 1.1;
        plan.first = plan.second = kSceneries[n % 3];
        plan.seed = static_cast<uint32_t>(n + 1);
        ++n;
        const PhonePair p = renderPhonePair(plan);
        for (double jitter : {-0.1, 0.1})
            for (bool reverse : {false, true}) {
                const float estimate = static_cast<float>(p.shift * (1.0 + jitter));
                const Registered r = registerPhonePair(p, reverse, estimate);
                SCOPED_TRACE(sizeName(size) + " spacing " + std::to_string(spacing) + " estimate " +
                             std::to_string(estimate) + (reverse ? " reverse" : " forward") + "; " +
                             r.stats);
                EXPECT_EQ(r.o.status1, 1);
                EXPECT_LE(r.a.rms, 1.0);
                EXPECT_LE(r.a.max, 2.5);
                EXPECT_GE(r.matches, 50u);
            }
    }
}

INSTANTIATE_TEST_SUITE_P(PhoneFrames, Reach, ::testing::ValuesIn(kSizes),
                         [](const ::testing::TestParamInfo<Size>& info) {
                             return "Frame" + sizeName(info.param);
                         });

namespace {

struct BadPair {
    const char* name;
    PhonePairPlan plan;
    float estimateFraction;  // of the width; 0: none
};

PhonePairPlan badPlan(Size s, double spacing, PairScenery first, PairScenery second,
                      uint32_t seed) {
    PhonePairPlan p;
    p.width = s.width;
    p.height = s.height;
    p.spacing = spacing;
    p.first = first;
    p.second = second;
    p.seed = seed;
    return p;
}

// The default focal parameter, and a configured focal length whose unit of
// normalised coordinates is 2.5 times as large.
const float kFocalLengths[] = {0.0f, 4.25f};

const BadPair kBadPairs[] = {
    {"textured then flat", badPlan({1920, 1080}, 0.3, PairScenery::Aitzgorri, PairScenery::Flat, 1),
     0.3f},
    {"flat then textured", badPlan({1080, 1920}, 0.3, PairScenery::Flat, PairScenery::Picos, 2),
     0.0f},
    {"flat then textured, far",
     badPlan({2000, 1500}, 0.6, PairScenery::Flat, PairScenery::Procedural, 3), 0.6f},
    {"unrelated photographs",
     badPlan({1920, 1080}, 0.3, PairScenery::Aitzgorri, PairScenery::Picos, 4), 0.0f},
    {"unrelated photographs, far",
     badPlan({1500, 2000}, 0.5, PairScenery::Picos, PairScenery::Aitzgorri, 5), 0.5f},
    {"photograph and texture",
     badPlan({1280, 720}, 0.2, PairScenery::Procedural, PairScenery::Aitzgorri, 6), 0.2f},
    {"noise", badPlan({1632, 1224}, 0.3, PairScenery::Noise, PairScenery::Noise, 7), 0.3f},
    {"noise then photograph", badPlan({720, 1280}, 0.3, PairScenery::Noise, PairScenery::Picos, 8),
     0.0f},
    {"no overlap, no estimate",
     badPlan({1920, 1080}, 2.0, PairScenery::Aitzgorri, PairScenery::Aitzgorri, 9), 0.0f},
    {"no overlap, no estimate, texture",
     badPlan({1632, 1224}, 2.2, PairScenery::Procedural, PairScenery::Procedural, 10), 0.0f},
    {"no overlap, estimate, portrait",
     badPlan({1080, 1920}, 1.1, PairScenery::Picos, PairScenery::Picos, 11), 1.1f},
};

}  // namespace

// Pairs that share no scene, or do not overlap, fail in both panning orders.
TEST(PairAcceptance, BadPairsAreRefused) {
    for (const BadPair& b : kBadPairs) {
        const PhonePair p = renderPhonePair(b.plan);
        for (float focal : kFocalLengths)
            for (bool reverse : {false, true}) {
                const Registered r = registerPhonePair(
                    p, reverse, b.estimateFraction * static_cast<float>(p.width), focal);
                SCOPED_TRACE(std::string(b.name) + (reverse ? ", reverse" : ", forward") +
                             ", focal " + std::to_string(focal) + "; " + r.stats + "; rms " +
                             std::to_string(r.a.rms));
                EXPECT_EQ(r.o.status1, 0);
                EXPECT_NE(r.o.localResult, 0);
            }
    }
}

namespace {

// One scene, but the overlap lies beyond what the estimate (or its absence)
// points at: the search along the whole panning axis finds it.
const BadPair kFarPairs[] = {
    {"60 %, no estimate", badPlan({1920, 1080}, 0.6, PairScenery::Aitzgorri, PairScenery::Aitzgorri, 9),
     0.0f},
    {"70 %, no estimate, texture",
     badPlan({1632, 1224}, 0.7, PairScenery::Procedural, PairScenery::Procedural, 10), 0.0f},
    {"70 %, no estimate, portrait", badPlan({1080, 1920}, 0.7, PairScenery::Picos, PairScenery::Picos, 11),
     0.0f},
    {"85 %, no estimate", badPlan({1920, 1080}, 0.85, PairScenery::Picos, PairScenery::Picos, 14), 0.0f},
    {"70 %, estimate far too short",
     badPlan({1920, 1080}, 0.7, PairScenery::Picos, PairScenery::Picos, 12), 0.2f},
    {"70 %, estimate far too long",
     badPlan({2000, 1500}, 0.7, PairScenery::Procedural, PairScenery::Procedural, 13), 1.3f},
    {"50 %, estimate of the wrong sense",
     badPlan({1500, 2000}, 0.5, PairScenery::Aitzgorri, PairScenery::Aitzgorri, 15), -0.5f},
};

}  // namespace

// Without positions, or with positions far off, a pair of one scene still
// registers onto the true homography.
TEST(PairAcceptance, PairsBeyondTheEstimateRegisterOntoTheTruth) {
    for (const BadPair& b : kFarPairs) {
        const PhonePair p = renderPhonePair(b.plan);
        for (bool reverse : {false, true}) {
            const Registered r =
                registerPhonePair(p, reverse, b.estimateFraction * static_cast<float>(p.width));
            SCOPED_TRACE(std::string(b.name) + (reverse ? ", reverse; " : ", forward; ") + r.stats);
            EXPECT_EQ(r.o.status1, 1);
            EXPECT_LE(r.a.rms, 1.0);
            EXPECT_LE(r.a.max, 2.5);
        }
    }
}

// A sweep the other way fed without positions: the second key frame lies on
// the other side of the first. The pair joins the other way round and the
// panorama turns to the reverse sense, its record where a reverse sweep
// keeps it; with positions that give the sense, nothing is turned.
TEST(PairAcceptance, AnUnpositionedPairTheOtherWayTurnsTheSense) {
    const Size sizes[] = {{1920, 1080}, {1500, 2000}, {1280, 720}};
    uint32_t seed = 70;
    for (const Size& size : sizes)
        for (double spacing : {0.3, 0.5}) {
            const PhonePair p =
                renderPhonePair(badPlan(size, spacing, kSceneries[seed % 3], kSceneries[seed % 3], seed));
            ++seed;
            ResultArrays out;
            RegisterPtr reg = makeRegister(p.width, p.height, &out, 0.0f);
            // Fed right frame first, in the forward sense, without an estimate.
            reg->ovkRegistFirstImageCR(p.right.data(), 0);
            reg->ovkLocalRegistrationCR(1, p.left.data(), 0, 0.0f);
            SCOPED_TRACE(sizeName(size) + " spacing " + std::to_string(spacing) + "; " + measured(*reg));
            EXPECT_EQ(out.status[1], 1);
            EXPECT_TRUE(reg->senseTurned);
            EXPECT_EQ(reg->workingDirection(0), 1);
            const Accuracy a = transferError(out.pairH[99], p.H, p.width, p.height);
            EXPECT_LE(a.rms, 1.0);
            // The tracker's estimate fixes the sense: the same frames fail.
            ResultArrays out2;
            RegisterPtr fixed = makeRegister(p.width, p.height, &out2, 0.0f);
            fixed->ovkRegistFirstImageCR(p.right.data(), 0);
            fixed->ovkLocalRegistrationCR(1, p.left.data(), 0, static_cast<float>(p.shift));
            EXPECT_FALSE(fixed->senseTurned);
            EXPECT_EQ(out2.status[1], 0);
        }
}

namespace {

struct GoodPair {
    const char* name;
    PhonePairPlan plan;
};

PhonePairPlan goodPlan(Size s, double spacing, PairScenery scene, double gain, double noise,
                       int blur, double roll, double pitch, uint32_t seed) {
    PhonePairPlan p = badPlan(s, spacing, scene, scene, seed);
    p.gain = gain;
    p.noiseSigma = noise;
    p.blurPasses = blur;
    p.rollDeg = roll;
    p.pitchDeg = pitch;
    return p;
}

const GoodPair kGoodPairs[] = {
    {"darker", goodPlan({1920, 1080}, 0.5, PairScenery::Aitzgorri, 0.8, 1.5, 0, 0.5, 0.3, 1)},
    {"brighter", goodPlan({1080, 1920}, 0.375, PairScenery::Picos, 1.25, 1.5, 0, -0.5, 0.5, 2)},
    {"noisy", goodPlan({2000, 1500}, 0.5, PairScenery::Procedural, 1.0, 3.0, 0, 1.0, -0.5, 3)},
    {"blurred", goodPlan({1500, 2000}, 0.375, PairScenery::Aitzgorri, 1.0, 1.5, 2, 0.0, 0.4, 4)},
    {"rolled +2", goodPlan({1280, 720}, 0.5, PairScenery::Picos, 1.1, 2.0, 0, 2.0, 0.0, 5)},
    {"rolled -2", goodPlan({720, 1280}, 0.5, PairScenery::Procedural, 0.9, 2.0, 1, -2.0, 0.8, 6)},
    {"pitched", goodPlan({1632, 1224}, 0.5, PairScenery::Aitzgorri, 1.0, 2.0, 0, 1.0, 2.0, 7)},
    {"dark, blurred, rolled",
     goodPlan({1920, 1080}, 0.3, PairScenery::Picos, 0.8, 3.0, 2, -2.0, -1.0, 8)},
    {"close, bright, noisy",
     goodPlan({2000, 1500}, 0.15, PairScenery::Aitzgorri, 1.25, 4.0, 1, 1.5, 1.0, 9)},
    {"far, dark", goodPlan({1632, 1224}, 0.7, PairScenery::Procedural, 0.8, 2.0, 0, -1.0, 0.5, 10)},
};

}  // namespace

// Exposure, noise, blur, roll and pitch do not get a good pair refused.
TEST(PairAcceptance, GoodPairsAreAccepted) {
    for (const GoodPair& g : kGoodPairs) {
        const PhonePair p = renderPhonePair(g.plan);
        for (float focal : kFocalLengths)
            for (bool reverse : {false, true}) {
                const Registered r =
                    registerPhonePair(p, reverse, static_cast<float>(p.shift * 0.92), focal);
                SCOPED_TRACE(std::string(g.name) + (reverse ? ", reverse" : ", forward") +
                             ", focal " + std::to_string(focal) + "; " + r.stats);
                EXPECT_EQ(r.o.status1, 1);
                EXPECT_LE(r.a.rms, 1.0);
            }
    }
}

namespace {

struct SoftPair {
    const char* name;
    PhonePairPlan plan;
    double rmsBound;  // px: a level coarser than the frame's own shares its error
};

PhonePairPlan softPlan(Size s, double spacing, PairScenery scene, double softScale, double gain,
                       double noise, int blur, uint32_t seed) {
    PhonePairPlan p = goodPlan(s, spacing, scene, gain, noise, blur, 0.5, 0.3, seed);
    p.softScale = softScale;
    p.firstGain = gain;
    return p;
}

// Frames whose finest level holds little: scaled up by a phone's scaler
// (noise and blur scaled with them), blurred, dark and noisy.
const SoftPair kSoftPairs[] = {
    {"scaled up 2x", softPlan({1920, 1080}, 0.4, PairScenery::Aitzgorri, 2.0, 1.0, 1.5, 0, 21), 1.2},
    {"scaled up 2.4x, portrait",
     softPlan({1080, 1920}, 0.3, PairScenery::Picos, 2.4, 1.0, 1.5, 0, 22), 1.4},
    {"scaled up 3x", softPlan({1920, 1080}, 0.4, PairScenery::Aitzgorri, 3.0, 1.0, 1.5, 0, 27), 1.8},
    {"scaled up 4x", softPlan({1920, 1080}, 0.4, PairScenery::Picos, 4.0, 1.0, 1.5, 0, 28), 2.4},
    {"scaled up 2.5x, noisy",
     softPlan({1280, 720}, 0.4, PairScenery::Aitzgorri, 2.5, 1.0, 6.0, 0, 31), 1.5},
    {"blurred 12 passes", softPlan({1280, 720}, 0.4, PairScenery::Picos, 1.0, 1.0, 1.5, 12, 30), 1.5},
    // Noise swamps the checked level's detail: the level above judges, and
    // the matches of such frames put the homography a couple of pixels off.
    {"dark, noisy", softPlan({1920, 1080}, 0.4, PairScenery::Aitzgorri, 1.0, 0.5, 12.0, 0, 33), 2.5},
    {"darker, noisy, denoised",
     softPlan({1280, 720}, 0.4, PairScenery::Procedural, 1.0, 0.4, 10.0, 1, 34), 2.5},
    {"very noisy", softPlan({1280, 720}, 0.3, PairScenery::Procedural, 1.0, 1.0, 30.0, 0, 43), 3.0},
    // Dim as well: most of the detail falls under the checked level's
    // texture floor, and what passes it is noise; the level above, smoothed,
    // keeps the scene's detail.
    {"dim, noisy", softPlan({1920, 1080}, 0.3, PairScenery::Aitzgorri, 1.0, 0.3, 10.0, 0, 44), 2.5},
    {"dim, noisy, denoised", softPlan({1920, 1080}, 0.3, PairScenery::Aitzgorri, 1.0, 0.3, 10.0, 2, 45), 2.5},
    {"dim, noisy, portrait", softPlan({1080, 1920}, 0.3, PairScenery::Picos, 1.0, 0.3, 10.0, 1, 46), 2.5},
};

}  // namespace

// Soft frames join on the homography the renderer used; soft frames of two
// scenes are still refused.
TEST(PairAcceptance, SoftPairsJoinAndUnrelatedSoftPairsDoNot) {
    for (const SoftPair& g : kSoftPairs) {
        const PhonePair p = renderPhonePair(g.plan);
        for (bool reverse : {false, true}) {
            const Registered r = registerPhonePair(p, reverse, static_cast<float>(p.shift * 0.92));
            SCOPED_TRACE(std::string(g.name) + (reverse ? ", reverse; " : ", forward; ") + r.stats);
            EXPECT_EQ(r.o.status1, 1);
            EXPECT_LE(r.a.rms, g.rmsBound);
        }
    }
    PhonePairPlan unrelated = softPlan({1920, 1080}, 0.3, PairScenery::Aitzgorri, 2.5, 1.0, 1.5, 0, 35);
    unrelated.second = PairScenery::Picos;
    PhonePairPlan dark = softPlan({1280, 720}, 0.3, PairScenery::Picos, 2.0, 0.4, 6.0, 1, 36);
    dark.second = PairScenery::Procedural;
    for (const PhonePairPlan& plan : {unrelated, dark}) {
        const PhonePair p = renderPhonePair(plan);
        for (float estimate : {0.0f, static_cast<float>(p.shift)}) {
            const Registered r = registerPhonePair(p, false, estimate);
            SCOPED_TRACE(std::string("unrelated, estimate ") + std::to_string(estimate) + "; " + r.stats);
            EXPECT_EQ(r.o.status1, 0);
        }
    }
}

// An estimate far off does not lose a pair that the search from identity
// reaches: when the frames do not agree from the estimate, the search from
// identity follows.
TEST(PairAcceptance, AWrongEstimateFallsBackToTheSearchFromIdentity) {
    const struct {
        Size size;
        double spacing;
        double estimateFraction;
    } cases[] = {{{1920, 1080}, 0.2, 0.8}, {{2000, 1500}, 0.3, 1.2}, {{720, 1280}, 0.4, 0.9}};
    uint32_t seed = 60;
    for (const auto& c : cases) {
        const PhonePair p = renderPhonePair(
            badPlan(c.size, c.spacing, kSceneries[seed % 3], kSceneries[seed % 3], seed));
        ++seed;
        for (bool reverse : {false, true}) {
            const Registered r =
                registerPhonePair(p, reverse, static_cast<float>(c.estimateFraction * p.width));
            SCOPED_TRACE(sizeName(c.size) + (reverse ? " reverse; " : " forward; ") + r.stats);
            EXPECT_EQ(r.o.status1, 1);
            EXPECT_LE(r.a.rms, 1.0);
        }
    }
}

namespace {

const Size kSmallSizes[] = {{640, 480}, {800, 600}, {960, 540}, {1024, 768}, {480, 640},
                            {320, 240}};

}  // namespace

// Key frames far below the device sizes (a still scaled down, an odd sensor
// mode): good pairs of every spacing the tracker asks for, with exposure,
// noise and blur, register; the bad pairs are refused at those sizes too.
class SmallFrames : public ::testing::TestWithParam<Size> {};

TEST_P(SmallFrames, GoodPairsAreAccepted) {
    const Size size = GetParam();
    struct Scene {
        PairScenery scenery;
        bool wholeSphere;
        double headingDeg;
    };
    const Scene scenes[] = {{PairScenery::Aitzgorri, false, 0.0}, {PairScenery::Picos, false, 0.0},
                            {PairScenery::Procedural, false, 0.0},
                            {PairScenery::Aitzgorri, true, 76.0},  {PairScenery::Picos, true, 76.0},
                            {PairScenery::Picos, true, 200.0}};
    uint32_t n = 0;
    for (double spacing : {0.25, 0.375, 0.5, 0.556, 0.6})
        for (const Scene& scene : scenes) {
            ++n;
            const double gain = (n % 3 == 0) ? 0.8 : (n % 3 == 1) ? 1.25 : 1.0;
            PhonePairPlan plan = goodPlan(size, spacing, scene.scenery, gain, 1.5 + (n % 2),
                                          static_cast<int>(n % 3), (n % 2) ? 1.0 : -1.0,
                                          scene.wholeSphere ? 0.0 : 0.4, n);
            plan.wholeSphere = scene.wholeSphere;
            plan.headingDeg = scene.headingDeg;
            const PhonePair p = renderPhonePair(plan);
            for (bool reverse : {false, true}) {
                // The tracker's displacement a tenth short or long.
                const float estimate = static_cast<float>(p.shift * ((n % 2) ? 0.9 : 1.1));
                const Registered r = registerPhonePair(p, reverse, estimate);
                SCOPED_TRACE(sizeName(size) + " spacing " + std::to_string(spacing) + " scene " +
                             std::to_string(static_cast<int>(scene.scenery)) +
                             (scene.wholeSphere ? " on the sphere, heading " +
                                                      std::to_string(plan.headingDeg)
                                                : std::string(" on a plane")) +
                             (reverse ? " reverse; " : " forward; ") + r.stats);
                EXPECT_EQ(r.o.status1, 1);
                EXPECT_LE(r.a.rms, 1.0);
            }
        }
}

// Frames that share no scene are refused. Frames of one scene that the
// device-size table places beyond reach may come within reach on a smaller
// frame (the search covers more of it): then they are either refused or
// registered onto the true homography, never accepted wrong.
TEST_P(SmallFrames, BadPairsAreRefused) {
    const Size size = GetParam();
    for (const BadPair& b : kBadPairs) {
        PhonePairPlan plan = b.plan;
        // Turned like the device frame the case was written for.
        const bool portrait = plan.height > plan.width;
        plan.width = portrait == (size.height > size.width) ? size.width : size.height;
        plan.height = portrait == (size.height > size.width) ? size.height : size.width;
        const bool oneScene = plan.first == plan.second && plan.first != PairScenery::Noise &&
                              plan.first != PairScenery::Flat;
        const PhonePair p = renderPhonePair(plan);
        for (bool reverse : {false, true}) {
            const Registered r = registerPhonePair(
                p, reverse, b.estimateFraction * static_cast<float>(p.width));
            SCOPED_TRACE(std::string(b.name) + " at " + std::to_string(plan.width) + "x" +
                         std::to_string(plan.height) + (reverse ? ", reverse; " : ", forward; ") +
                         r.stats + "; rms " + std::to_string(r.a.rms));
            if (oneScene && r.o.status1 == 1) {
                EXPECT_LE(r.a.rms, 1.0);
                EXPECT_LE(r.a.max, 2.5);
                continue;
            }
            EXPECT_EQ(r.o.status1, 0);
            EXPECT_NE(r.o.localResult, 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ScaledFrames, SmallFrames, ::testing::ValuesIn(kSmallSizes),
                         [](const ::testing::TestParamInfo<Size>& info) {
                             return "Frame" + sizeName(info.param);
                         });
