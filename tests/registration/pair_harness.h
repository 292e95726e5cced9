// What the registration tests share: the stitching state's result arrays, a
// registration object set up as the feed sets it up, one pair registered in
// either panning order, and the transfer error of an estimate against the
// homography a pair was rendered with.
#ifndef BEXO_TESTS_REGISTRATION_PAIR_HARNESS_H
#define BEXO_TESTS_REGISTRATION_PAIR_HARNESS_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/memory.h"
#include "register_ptr.h"
#include "registration/image_register.h"
#include "support/warped_pair.h"

struct ResultArrays {
    int32_t status[bexo::kMaxKeyframes];
    float pairH[bexo::kMaxKeyframes][9];
    uint32_t matchCount[bexo::kMaxKeyframes];
    int32_t matches[bexo::kMaxKeyframes][2][bexo::kMaxPairMatches][2];
    ResultArrays() { std::memset(this, 0, sizeof(*this)); }
    bexo::RegistrationResults bind() {
        bexo::RegistrationResults r;
        r.registrationStatus = status;
        r.pairs.pairHomography = pairH;
        r.pairs.pairMatchCount = matchCount;
        r.pairs.pairMatches = matches;
        return r;
    }
};

// Sets the object up as the feed does at the first key frame.
inline RegisterPtr makeRegister(int width, int height, ResultArrays* out,
                                float focalLength = 0.0f) {
    RegisterPtr reg(
        bexo::heapNew<kamoImageRegisterTarsa>(nullptr, height, width, 1, 0, focalLength, 0.0f));
    reg->FreePyramids();
    reg->AllocPyramids();
    reg->ClearPyramids();
    reg->BindResults(out->bind());
    return reg;
}

struct PairOutcome {
    int32_t firstResult, localResult;
    int32_t status0, status1;
    int j;
};

// Registers `left` and `right` (left first in panorama order) as key frames
// 0 and 1. In reverse panning the right frame arrives first; either way the
// record maps the left frame onto the right one.
inline PairOutcome registerFrames(kamoImageRegister* reg, const uint8_t* left, const uint8_t* right,
                                  bool reverse, ResultArrays* out, float expectedShift = 0.0f) {
    PairOutcome o;
    o.firstResult = reg->ovkRegistFirstImageCR(reverse ? right : left, reverse ? 1 : 0);
    o.localResult =
        reg->ovkLocalRegistrationCR(1, reverse ? left : right, reverse ? 1 : 0, expectedShift);
    o.status0 = out->status[0];
    o.status1 = out->status[1];
    o.j = reverse ? 99 : 0;
    return o;
}

inline PairOutcome registerPair(kamoImageRegister* reg, const WarpedPair& p, bool reverse,
                                ResultArrays* out, float expectedShift = 0.0f) {
    return registerFrames(reg, p.first.data(), p.second.data(), reverse, out, expectedShift);
}

struct Accuracy {
    double rms = 0, max = 0;
    int samples = 0;
};

// Transfer error of the estimate G against the truth H (both first-frame
// pixels to second-frame pixels) over the first frame's pixels that the
// second frame sees.
inline Accuracy transferError(const float* G, const double* H, int width, int height) {
    double g[9];
    for (int i = 0; i < 9; ++i) g[i] = G[i];
    Accuracy a;
    double sum = 0;
    const int step = std::max(6, std::max(width, height) / 160);
    for (int y = 0; y < height; y += step)
        for (int x = 0; x < width; x += step) {
            double tu, tv, eu, ev;
            applyHomography(H, x, y, &tu, &tv);
            if (tu < 0 || tv < 0 || tu > width - 1 || tv > height - 1) continue;
            applyHomography(g, x, y, &eu, &ev);
            const double e = std::hypot(eu - tu, ev - tv);
            sum += std::isfinite(e) ? e * e : 1e18;
            a.max = std::isfinite(e) ? std::max(a.max, e) : 1e9;
            ++a.samples;
        }
    a.rms = a.samples ? std::sqrt(sum / a.samples) : 1e9;
    return a;
}

inline Accuracy transferError(const float* G, const WarpedPair& p) {
    return transferError(G, p.H, p.width, p.height);
}

#endif
