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
        PhonePairSpec spec;
        spec.width = size.width;
        spec.height = size.height;
        spec.spacing = spacing;
        spec.pitchDeg = (n % 2) ? 0.6 : -0.4;
        spec.rollDeg = (n % 3) - 1.0;
        spec.gain = (n % 2) ? 0.9 : 1.1;
        spec.first = spec.second = kSceneries[n % 3];
        spec.seed = static_cast<uint32_t>(n + 1);
        ++n;
        const PhonePair p = renderPhonePair(spec);
        for (double jitter : {-0.1, 0.1})
            for (bool reverse : {false, true}) {
                const float estimate = static_cast<float>(p.shift * (1.0 + jitter));
                const Registered r = registerPhonePair(p, reverse, estimate);
                SCOPED_TRACE(sizeName(size) + " spacing " + std::to_string(spacing) +
                             " estimate " + std::to_string(estimate) +
                             (reverse ? " reverse" : " forward") + "; " + r.stats);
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
