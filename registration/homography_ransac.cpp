/*
 * Estimates the homography that explains the most point matches, by repeated fits to four matches
 * at a time followed by refits on the inliers found. The matches are first tried in the order of
 * their ncc scores, then in a shuffled order. Two caller-supplied lists take turns as the current
 * and the best inlier set, swapped by pointer rather than copied. The random generator is seeded
 * with a constant before each use, so equal input gives equal output.
 */
#include <cstring>

#include "common/saturate.h"
#include "platform/ivu.h"
#include "platform/ivu_geom.h"
#include "registration/cmwc_random.h"
#include "registration/exchange_sort.h"
#include "registration/image_register.h"

const float randUnitScale = 1.0f / 65535.0f;

void cmwcRandSeed(CmwcRandState* state, uint32_t seed) {
    state->Q[0] = seed;
    state->Q[1] = seed + 0x9e3779b9u;
    state->Q[2] = seed + 0x3c6ef372u;
    for (uint32_t i = 3; i < 4096; ++i)
        state->Q[i] = state->Q[i - 3] ^ state->Q[i - 2] ^ 0x9e3779b9u ^ i;
    // Starting at 4095 makes the first draw wrap round to Q[0].
    state->carry = 362436u;
    state->index = 4095u;
}

uint32_t cmwcRandNext(CmwcRandState* state) {
    state->index = (state->index + 1u) & 4095u;
    // The 64-bit product keeps its upper half as the carry for the next draw. With seed 0 the
    // first t is 362436, the carry becomes 0 and the low 16 bits of the draw are 30778.
    const uint64_t t = 18705ull * state->Q[state->index] + state->carry;
    state->carry = static_cast<uint32_t>(t >> 32);
    state->Q[state->index] = 0xfffffffeu - static_cast<uint32_t>(t & 0xffffffffu);
    return state->Q[state->index];
}

namespace {

// Only this many matches enter the sort arrays and can be sampled; inliers are still counted over
// the whole of `all`.
const int32_t kMaxCorrespondences = 432;
const int32_t kFirstLimit = 1000;
const float kInlierBound = 5e-5f;

struct SampleRecord {
    PanoCorrespondences rec;
    float* from;
    float* to;
    uint16_t* indices;
};

// Copies the listed correspondences of `all` into the sample record.
void fillSample(SampleRecord* s, const PanoCorrespondences* all, const uint16_t* list,
                const int32_t* order, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        // Exactly one of list and order is used. Points are packed at stride 2 and renumbered from
        // 0, so the indices of the sample do not refer to `all`; bestList keeps the original ones.
        const uint32_t idx = list ? list[i] : static_cast<uint32_t>(order[i]);
        const float* f = all->from + static_cast<size_t>(idx) * all->fromStride;
        const float* t = all->to + static_cast<size_t>(idx) * all->toStride;
        s->from[2 * i] = f[0];
        s->from[2 * i + 1] = f[1];
        s->to[2 * i] = t[0];
        s->to[2 * i + 1] = t[1];
        s->indices[i] = static_cast<uint16_t>(i);
    }
    s->rec.count = static_cast<uint32_t>(count);
    s->rec.indexCount = static_cast<uint32_t>(count);
}

}  // namespace

int32_t kamoImageRegister::_kamoEstimateHomography(float H[9], uint16_t* inliers,
                                                   int32_t* inlierCount,
                                                   const PanoCorrespondences* all,
                                                   const float* ncc, int32_t n,
                                                   uint16_t* scratchA, uint16_t* scratchB) {
    *inlierCount = 0;
    if (n < 1) return 0;
    const int32_t m = n < kMaxCorrespondences ? n : kMaxCorrespondences;
    for (int32_t i = 0; i < m; ++i) {
        sortScratchKeys[i] = ncc[i];
        sortScratchOrder[i] = i;
    }
    bexo::registrationExchangeSort(sortScratchKeys, sortScratchOrder, m, true);

    // Every sample holds four points, so the block holds at least four even
    // when fewer correspondences exist (the samples then repeat them).
    const int64_t slots = n < 4 ? 4 : n;
    // 18 bytes a slot: 8 for the from-point, 8 for the to-point, 2 for the index. The refit copies
    // its inliers here, so there must be no more of them than slots.
    const int64_t bytes = 18 * slots;
    uint8_t* block = static_cast<uint8_t*>(ivuMemAlloc(static_cast<uint32_t>(bytes), 16));
    if (!block) return -1;
    SampleRecord s;
    s.from = reinterpret_cast<float*>(block);
    s.to = reinterpret_cast<float*>(block + 8 * slots);
    s.indices = reinterpret_cast<uint16_t*>(block + 16 * slots);
    s.rec.from = s.from;
    s.rec.to = s.to;
    s.rec.fromStride = 2;
    s.rec.toStride = 2;
    s.rec.indices = s.indices;
    s.rec.count = 4;
    s.rec.indexCount = 4;

    CmwcRandState rng;
    uint16_t* current = scratchA;
    uint16_t* bestList = scratchB;
    int32_t p = 0, it = 0, limit = kFirstLimit, best = 0;
    float bestSampleH[9];
    mat3SetIdentity(bestSampleH);
    do {
        // The ncc order has been used from every starting position. Order and seed are both reset
        // before the sort, so the shuffle is repeatable.
        if (p >= n) {
            cmwcRandSeed(&rng, 0);
            for (int32_t i = 0; i < m; ++i) {
                sortScratchOrder[i] = i;
                const uint32_t v = cmwcRandNext(&rng) & 0xffffu;
                const float scaled = (randUnitScale * 1e8f) * static_cast<float>(v);
                sortScratchKeys[i] = static_cast<float>(bexo::saturateCast<uint32_t>(scaled));
            }
            bexo::registrationExchangeSort(sortScratchKeys, sortScratchOrder, m, false);
            p = 0;
        }
        int32_t window[4];
        // Four neighbours in the current order, wrapping at the end: with m = 10 and p = 8 these
        // are 8, 9, 0, 1. With m = 2 they repeat as 0, 1, 0, 1.
        window[0] = p % m;
        for (int k = 1; k < 4; ++k) window[k] = (window[k - 1] + 1) % m;
        int32_t picked[4];
        for (int k = 0; k < 4; ++k) picked[k] = sortScratchOrder[window[k]];
        fillSample(&s, all, nullptr, picked, 4);

        int32_t c = 0;
        ivuGeomHomographyFitf32_v2(&s.rec, H, 0);
        ivuGeomHomographyEvaluatef32(all, H, current, &c, kInlierBound);
        // Strictly more inliers are needed, so the earliest sample wins a tie.
        if (c > best) {
            cmwcRandSeed(&rng, 0);
            const uint32_t v = cmwcRandNext(&rng) & 0xffffu;
            // The draw after seed 0 is 30778, and 30778 x 1000 / 65535 is about 469.6, so the
            // first sample with an inlier cuts the limit from 1000 to about 470. The limit counts
            // all iterations, including those already done.
            limit = static_cast<int32_t>(
                bexo::saturateCast<uint32_t>(static_cast<float>(v) * (randUnitScale * 1000.0f)) &
                0x3ffu);
            uint16_t* t = current;
            current = bestList;
            bestList = t;
            best = c;
            std::memcpy(bestSampleH, H, sizeof(bestSampleH));
        }
        ++p;
        ++it;
    } while (it < limit);

    // No sample had an inlier: H holds just the last sample's fit and the inlier list is not
    // written, so callers must look at the count, not the return value.
    if (best == 0) {
        ivuMemFree(block);
        return 0;
    }

    // Refit on the inliers for as long as that gains inliers.
    float S[9];
    int32_t c = 0;
    fillSample(&s, all, bestList, nullptr, best);
    if (ivuGeomHomographyFitf32_v2(&s.rec, H, 0) != 0) {
        // A refit that fails leaves the sample's fit that found these inliers.
        std::memcpy(H, bestSampleH, sizeof(bestSampleH));
    }
    std::memcpy(S, H, sizeof(S));
    ivuGeomHomographyEvaluatef32(all, H, current, &c, kInlierBound);
    // The count must grow in each round and cannot exceed the number of matches, so the loop ends.
    while (c > best) {
        best = c;
        uint16_t* t = current;
        current = bestList;
        bestList = t;
        // S keeps the last accepted matrix, because the next fit overwrites H and may fail or gain
        // nothing.
        std::memcpy(S, H, sizeof(S));
        fillSample(&s, all, bestList, nullptr, best);
        if (ivuGeomHomographyFitf32_v2(&s.rec, H, 0) != 0) break;
        ivuGeomHomographyEvaluatef32(all, H, current, &c, kInlierBound);
    }
    std::memcpy(H, S, sizeof(S));
    *inlierCount = best;
    // Copied with memcpy, so inliers must not overlap either scratch list.
    std::memcpy(inliers, bestList, static_cast<size_t>(best) * sizeof(uint16_t));
    ivuMemFree(block);
    return 0;
}
