// Pairs that the search from identity reaches keep the registration they
// had before the tracker's displacement was used: with no estimate, with an
// estimate a tenth short or long, the key frame's matrix, the pair's
// homography and its matches are the same bytes. The digests were recorded
// from the registration as it was before the estimate existed, on pairs
// rendered with exactly rounded arithmetic (the same on every platform).
//
// Run with BEXO_PRINT_REGISTRATION_DIGESTS=1 to print the rows of kCases as
// the registration gives them now:
//   BEXO_PRINT_REGISTRATION_DIGESTS=1 build/tests/tests_registration
//       --gtest_filter=UnchangedWithinReach.ResultsAreTheRecordedBytes
// Paste them only for a change meant to alter the registration's bytes, and
// say so in its commit: the digests then pin the new output.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pair_harness.h"
#include "phone_pair.h"

namespace {

uint64_t fnv(uint64_t h, const void* data, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// Everything the registration of key frame 1 leaves behind.
uint64_t resultDigest(const kamoImageRegister& reg, const ResultArrays& out, int j) {
    uint64_t h = 1469598103934665603ull;
    h = fnv(h, out.status, 2 * sizeof(int32_t));
    h = fnv(h, reg.keyframeMatrices[1], sizeof(reg.keyframeMatrices[1]));
    h = fnv(h, out.pairH[j], sizeof(out.pairH[j]));
    h = fnv(h, &out.matchCount[j], sizeof(out.matchCount[j]));
    for (uint32_t s = 0; s < out.matchCount[j]; ++s) {
        h = fnv(h, out.matches[j][0][s], 2 * sizeof(int32_t));
        h = fnv(h, out.matches[j][1][s], 2 * sizeof(int32_t));
    }
    return h;
}

uint64_t registerAndDigest(const WarpedPair& p, bool reverse, float estimate,
                           float focalLength = 0.0f) {
    ResultArrays out;
    RegisterPtr reg = makeRegister(p.width, p.height, &out, focalLength);
    const PairOutcome o = registerPair(reg.get(), p, reverse, &out, estimate);
    EXPECT_EQ(o.status1, 1);
    return resultDigest(*reg, out, o.j);
}

struct UnchangedCase {
    int width, height;
    double shift;  // of the content, pixels (H moves it left by this much)
    // Either panning order, with the default focal parameter and with a
    // configured focal length of 4.25.
    uint64_t defaultFocal, focal425;
};

// Shifts of 15 to 35 % of the width, inside the search from identity.
const UnchangedCase kCases[] = {
    {1920, 1080, 300, 0x9d4190c05260fb49ull, 0x99665688fdf0b4f5ull},
    {1080, 1920, 324, 0x2f4a229327cba360ull, 0x788f72e087ad7dc8ull},
    {2000, 1500, 700, 0x365b696fe83cc481ull, 0x80c9ab1325a7b33cull},
    {1500, 2000, 525, 0x1fa673388aa75579ull, 0x838f403378a0699bull},
    {1280, 720, 320, 0xd6bd892560ed8ac4ull, 0x9b1ea07cfa13d529ull},
    {720, 1280, 252, 0x134d2c0ec2cb1cd5ull, 0xb8d0b6dac752be3full},
    {1632, 1224, 326, 0xcc3e19e3914d97afull, 0x794a273dcd47acb5ull},
};

WarpedPair directPair(const UnchangedCase& c, uint32_t seed) {
    PairScene s;
    s.width = c.width;
    s.height = c.height;
    s.seed = seed;
    s.useDirectH = true;
    const double H[9] = {0.994, -0.012, -c.shift, 0.011, 0.996, 4.5, -1.1e-5, 1.3e-6, 1.0};
    std::memcpy(s.directH, H, sizeof(H));
    return renderWarpedPair(s);
}

}  // namespace

TEST(UnchangedWithinReach, ResultsAreTheRecordedBytes) {
    if (std::getenv("BEXO_PRINT_REGISTRATION_DIGESTS")) {
        uint32_t seed = 21;
        for (const UnchangedCase& c : kCases) {
            const WarpedPair p = directPair(c, seed++);
            uint64_t digest[2][2];  // [focal 4.25][reverse]
            for (int f = 0; f < 2; ++f)
                for (int r = 0; r < 2; ++r)
                    digest[f][r] = registerAndDigest(p, r != 0, 0.0f, f ? 4.25f : 0.0f);
            std::printf("    {%d, %d, %g, 0x%016llxull, 0x%016llxull},%s\n", c.width, c.height,
                        c.shift, static_cast<unsigned long long>(digest[0][0]),
                        static_cast<unsigned long long>(digest[1][0]),
                        digest[0][0] != digest[0][1] || digest[1][0] != digest[1][1]
                            ? "  // the panning orders differ"
                            : "");
        }
        return;
    }
    uint32_t seed = 21;
    for (const UnchangedCase& c : kCases) {
        const WarpedPair p = directPair(c, seed++);
        for (float focal : {0.0f, 4.25f})
            for (bool reverse : {false, true}) {
                SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) +
                             (reverse ? " reverse" : " forward") + ", focal " +
                             std::to_string(focal));
                const uint64_t recorded = focal > 0.0f ? c.focal425 : c.defaultFocal;
                const uint64_t none = registerAndDigest(p, reverse, 0.0f, focal);
                EXPECT_EQ(none, recorded);
                for (double f : {0.9, 1.1})
                    EXPECT_EQ(registerAndDigest(p, reverse, static_cast<float>(c.shift * f), focal),
                              recorded)
                        << "estimate x" << f;
            }
    }
}

// Rendered phone pairs of both photographs and a texture, within the search
// from identity: the estimate changes no byte of the results.
TEST(UnchangedWithinReach, PhonePairsIgnoreAnEstimateInsideTheSearch) {
    const PairScenery scenes[] = {PairScenery::Aitzgorri, PairScenery::Picos,
                                  PairScenery::Procedural};
    const struct {
        int width, height;
        double spacing;
    } pairs[] = {{1920, 1080, 0.12}, {1080, 1920, 0.30}, {2000, 1500, 0.30}, {720, 1280, 0.25}};
    int n = 0;
    for (const auto& c : pairs) {
        PhonePairPlan plan;
        plan.width = c.width;
        plan.height = c.height;
        plan.spacing = c.spacing;
        plan.rollDeg = 1.0;
        plan.gain = 1.1;
        plan.first = plan.second = scenes[n % 3];
        plan.seed = static_cast<uint32_t>(40 + n++);
        const PhonePair ph = renderPhonePair(plan);
        WarpedPair p;
        p.width = ph.width;
        p.height = ph.height;
        p.first = ph.left;
        p.second = ph.right;
        for (bool reverse : {false, true}) {
            SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) +
                         (reverse ? " reverse" : " forward"));
            const uint64_t none = registerAndDigest(p, reverse, 0.0f);
            for (double f : {0.9, 1.1})
                EXPECT_EQ(registerAndDigest(p, reverse, static_cast<float>(ph.shift * f)), none)
                    << "estimate x" << f;
        }
    }
}
