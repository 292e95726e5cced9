// Registers one fixed pair and writes the registration's results with exact
// (hexadecimal) floats, so that the outputs of two platforms can be compared
// byte for byte. The pair is rendered with exactly rounded arithmetic only.
// Set BEXO_REGISTRATION_DUMP to a file name to write the dump.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "registration/image_register.h"
#include "register_ptr.h"
#include "support/warped_pair.h"

namespace {

// Output arrays that the registration fills through the pointers given to BindResults, so an
// instance must outlive its binding. Status is indexed by key frame, the pair fields by pair: key
// frames 0 and 1 share pair slot 0.
struct Results {
    int32_t status[bexo::kMaxKeyframes] = {};
    float pairH[bexo::kMaxKeyframes][9] = {};
    uint32_t matchCount[bexo::kMaxKeyframes] = {};
    // Indexed by pair, side of the pair, match, then coordinate.
    int32_t matches[bexo::kMaxKeyframes][2][bexo::kMaxPairMatches][2] = {};
};

// Takes the key-frame matrix from reg and the rest from r, so it must run before reg registers
// another pair.
std::string dumpText(const kamoImageRegister& reg, const Results& r) {
    std::string out;
    char line[256];
    auto floats = [&](const char* name, const float* v) {
        out += name;
        for (int i = 0; i < 9; ++i) {
            // %a prints the value without decimal rounding, and widening float to double is exact,
            // so a difference in the last bit shows in the text.
            std::snprintf(line, sizeof line, " %a", static_cast<double>(v[i]));
            out += line;
        }
        out += "\n";
    };
    std::snprintf(line, sizeof line, "status %d %d\n", r.status[0], r.status[1]);
    out += line;
    floats("keyframeMatrices[1]", reg.keyframeMatrices[1]);
    floats("pairHomography[0]", r.pairH[0]);
    std::snprintf(line, sizeof line, "pairMatchCount[0] %u\n", r.matchCount[0]);
    out += line;
    for (uint32_t s = 0; s < r.matchCount[0]; ++s) {
        std::snprintf(line, sizeof line, "pairMatches[0][%u] %d %d -> %d %d\n", s,
                      r.matches[0][0][s][0], r.matches[0][0][s][1], r.matches[0][1][s][0],
                      r.matches[0][1][s][1]);
        out += line;
    }
    return out;
}

}  // namespace

TEST(RegistrationDump, FixedPair) {
    PairScene s;
    s.width = 720;
    s.height = 960;
    s.seed = 17;
    s.useDirectH = true;
    // Row-major: (600, 480) goes to about (347, 499), a shift of roughly a third of the 720-pixel
    // width.
    const double H[9] = {0.985, -0.021, -238.0, 0.017, 0.992, 6.5, -2.2e-5, 1.3e-6, 1.0};
    std::memcpy(s.directH, H, sizeof(H));
    const WarpedPair p = renderWarpedPair(s);

    // Static storage keeps these large arrays off the stack and lets them outlive reg.
    static Results r;
    // Height comes before width here. heapNew pairs with the heapDelete in RegisterDeleter.
    RegisterPtr reg(bexo::heapNew<kamoImageRegisterTarsa>(nullptr, p.height, p.width, 1, 0, 0.0f, 0.0f));
    reg->FreePyramids();
    reg->AllocPyramids();
    reg->ClearPyramids();
    bexo::RegistrationResults bind;
    bind.registrationStatus = r.status;
    bind.pairs.pairHomography = r.pairH;
    bind.pairs.pairMatchCount = r.matchCount;
    bind.pairs.pairMatches = r.matches;
    reg->BindResults(bind);
    ASSERT_EQ(reg->ovkRegistFirstImageCR(p.first.data(), 0), 0);
    ASSERT_EQ(reg->ovkLocalRegistrationCR(1, p.second.data(), 0), 0);
    // A fatal check: without a registered pair, the homography and matches read below would mean
    // nothing.
    ASSERT_EQ(r.status[1], 1);
    ASSERT_GE(r.matchCount[0], 80u);
    // The estimate agrees with the homography the pair was made with.
    double g[9];
    for (int i = 0; i < 9; ++i) g[i] = r.pairH[0][i];
    // x = 600 lies in the overlap of both this pair and the far one, so the error is measured
    // where the frames meet.
    for (double y : {100.0, 480.0, 860.0}) {
        double tu, tv, eu, ev;
        applyHomography(p.H, 600, y, &tu, &tv);
        applyHomography(g, 600, y, &eu, &ev);
        EXPECT_LT(std::hypot(eu - tu, ev - tv), 1.0) << y;
    }

    // Taken now because the far pair replaces the matrix held in reg.
    std::string text = dumpText(*reg, r);

    // A pair 60 % of its width apart, found from an estimate a tenth long,
    // and what the acceptance measured on it.
    PairScene farScene = s;
    farScene.seed = 23;
    const double farH[9] = {0.99, 0.015, -432.0, -0.012, 0.995, -7.5, 1.6e-5, -2.1e-6, 1.0};
    std::memcpy(farScene.directH, farH, sizeof(farH));
    const WarpedPair far = renderWarpedPair(farScene);
    static Results rf;
    // The copy keeps the remaining fields of bind; the four replaced pointers leave r untouched by
    // the second registration.
    bexo::RegistrationResults farBind = bind;
    farBind.registrationStatus = rf.status;
    farBind.pairs.pairHomography = rf.pairH;
    farBind.pairs.pairMatchCount = rf.matchCount;
    farBind.pairs.pairMatches = rf.matches;
    reg->BindResults(farBind);
    reg->ClearPyramids();
    ASSERT_EQ(reg->ovkRegistFirstImageCR(far.first.data(), 0), 0);
    // The shift is 432 of 720 pixels, and 432 x 1.1 is about 475. The estimate is positive
    // although the homography's translation is negative.
    ASSERT_EQ(reg->ovkLocalRegistrationCR(1, far.second.data(), 0, 475.0f), 0);
    ASSERT_EQ(rf.status[1], 1);
    for (int i = 0; i < 9; ++i) g[i] = rf.pairH[0][i];
    for (double y : {100.0, 480.0, 860.0}) {
        double tu, tv, eu, ev;
        applyHomography(far.H, 600, y, &tu, &tv);
        applyHomography(g, 600, y, &eu, &ev);
        EXPECT_LT(std::hypot(eu - tu, ev - tv), 1.0) << y;
    }
    // The heading separates two blocks that use the same labels.
    text += "far pair\n" + dumpText(*reg, rf);
    char line[128];
    std::snprintf(line, sizeof line, "agreement %d %d %d %d\n", reg->lastAgreeingMatches,
                  reg->lastOverlapAgreement.tiles, reg->lastOverlapAgreement.textured,
                  reg->lastOverlapAgreement.agreeing);
    text += line;
    uint64_t digest = 1469598103934665603ull;  // FNV-1a
    for (unsigned char ch : text) digest = (digest ^ ch) * 1099511628211ull;
    std::printf("registration dump: %zu bytes, digest %016llx\n", text.size(),
                static_cast<unsigned long long>(digest));
    // A failed EXPECT above still lets the dump be written, which helps when comparing platforms;
    // a failed ASSERT ends the test before this point.
    if (const char* path = std::getenv("BEXO_REGISTRATION_DUMP")) {
        FILE* f = std::fopen(path, "w");
        ASSERT_NE(f, nullptr) << path;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}
