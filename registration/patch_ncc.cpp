/*
 * Makes small float patches zero-mean and correlates them, one patch at a time or for a whole row
 * of overlapping candidates cut from a window. A zero-mean step yields the energy that the
 * correlation later needs, so it comes first, and a flat patch is marked by an energy of -1 and
 * gets no score. The sequential functions add values one by one; the lane functions add in four
 * interleaved sums, either in plain loops or in vector registers, through a table of three
 * function pointers. The class methods at the end forward to one family or the other.
 */
#include "registration/patch_ncc.h"

#include <cmath>
#include <utility>

#include "platform/kernel_forms.h"
#include "registration/image_register.h"

#if defined(__aarch64__)
#include <arm_neon.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace bexo {
namespace {

const float kFlatEnergy = 1e-15f;

// A NaN energy fails the comparison and so also becomes -1. As -1 is below kFlatEnergy, the
// callers' single test "energy < kFlatEnergy" catches flat and NaN patches alike.
float energyResult(float energy) { return std::fabs(energy) >= kFlatEnergy ? energy : -1.0f; }

// The correlation's square root and division run in double precision.
float nccFromDot(float dot, float energyA, float energyB) {
    // The product is rounded to float before it is widened, and lanesNcc is handed a float product
    // for the same reason: multiplying in double could change the last bits. Two energies at the
    // 1e-15 limit give about 1e-30, still a normal float. A flat patch's -1 would make the product
    // negative and the root NaN, so flat patches have to be skipped beforehand.
    const float product = energyB * energyA;
    return static_cast<float>(static_cast<double>(dot) / std::sqrt(static_cast<double>(product)));
}

// Four lanes over whole groups of four, then a sequential tail; the lanes
// are combined as (l0 + l1) + (l2 + l3) before the tail is added.
float combine(const float lane[4], float tail) { return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + tail; }

// Candidates of the row kernels are at most this wide.
const int32_t kMaxRunSide = 8;

using ZeroMeanForm = float (*)(float*, int32_t);
using NccForm = float (*)(const float*, const float*, int32_t, float, float);

// One candidate after the other: copied out, made zero-mean, correlated.
void runPerPatch(ZeroMeanForm zeroMean, NccForm ncc, const float* window, int32_t stride,
                 int32_t side, int32_t from, int32_t len, const float* templ, float energyT,
                 float* energies, float* scores) {
    // Holds 64 floats, so side must already be known to be at most kMaxRunSide; nothing here
    // checks it. The copy is needed because the zero-mean step overwrites its input, while
    // neighbouring candidates share the values of the window.
    float cand[kMaxRunSide * kMaxRunSide];
    const int32_t n = side * side;
    for (int32_t j = from; j < len; ++j) {
        for (int32_t dr = 0; dr < side; ++dr)
            for (int32_t dc = 0; dc < side; ++dc)
                cand[dr * side + dc] = window[j + static_cast<int64_t>(dr) * stride + dc];
        energies[j] = zeroMean(cand, n);
        // For a flat candidate scores[j] keeps whatever the caller had there, so a reader must
        // look at energies[j] first.
        if (!(energies[j] < kFlatEnergy)) scores[j] = ncc(templ, cand, n, energyT, energies[j]);
    }
}

}  // namespace

void patchNccRunSequential(const float* window, int32_t stride, int32_t side, int32_t len,
                           const float* templ, float energyT, float* energies, float* scores) {
    // With a side out of range neither energies nor scores is written.
    if (side < 1 || side > kMaxRunSide) return;
    runPerPatch(patchZeroMeanSequential, patchNccSequential, window, stride, side, 0, len, templ,
                energyT, energies, scores);
}

// Works in two passes, since the mean must be complete before the first value is changed. For {1,
// 2, 3, 4} the mean is 2.5, the patch becomes {-1.5, -0.5, 0.5, 1.5} and the energy is 5. A
// constant patch is overwritten with its near-zero remainders even though -1 is returned; with n
// below 1 nothing is touched.
float patchZeroMeanSequential(float* p, int32_t n) {
    if (n < 1) return -1.0f;
    float sum = 0.0f;
    for (int32_t i = 0; i < n; ++i) sum += p[i];
    const float mean = sum / static_cast<float>(n);
    float energy = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
        p[i] = p[i] - mean;
        energy += p[i] * p[i];
    }
    return energyResult(energy);
}

// Both patches must already be zero-mean and the energies must be theirs, as neither is
// recomputed. With a and b both {-1.5, -0.5, 0.5, 1.5} the dot product is 5, the energies are 5
// and 5, and the result is 5 / sqrt(25) = 1.
float patchNccSequential(const float* a, const float* b, int32_t n, float energyA, float energyB) {
    float dot = 0.0f;
    for (int32_t i = 0; i < n; ++i) dot += a[i] * b[i];
    return nccFromDot(dot, energyA, energyB);
}

// Float addition depends on its order, so the grouping here is part of the result: value i goes to
// sum i % 4, and values past the last whole group go to the tail. patchZeroMeanVector follows the
// same order, and a change to one has to be made in the other.
float patchZeroMeanLanesPortable(float* p, int32_t n) {
    if (n < 1) return -1.0f;
    // Rounds down to a multiple of four: 25 values give a body of 24 and a tail of one.
    const int32_t body = n & ~3;
    float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int32_t i = 0; i < body; i += 4)
        for (int k = 0; k < 4; ++k) lane[k] = lane[k] + p[i + k];
    float tail = 0.0f;
    for (int32_t i = body; i < n; ++i) tail += p[i];
    const float mean = combine(lane, tail) / static_cast<float>(n);
    float sq[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int32_t i = 0; i < body; i += 4)
        for (int k = 0; k < 4; ++k) {
            const float d = p[i + k] - mean;
            p[i + k] = d;
            sq[k] = sq[k] + d * d;
        }
    float sqTail = 0.0f;
    for (int32_t i = body; i < n; ++i) {
        p[i] = p[i] - mean;
        sqTail += p[i] * p[i];
    }
    return energyResult(combine(sq, sqTail));
}

float patchNccLanesPortable(const float* a, const float* b, int32_t n, float energyA,
                            float energyB) {
    // The test for n > 0 matters for the tail loop: n = -1 would give -1 & ~3 = -4, and the loop
    // would start reading at a[-4]. With n of 0 or less the dot product stays 0.
    const int32_t body = n > 0 ? (n & ~3) : 0;
    float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int32_t i = 0; i < body; i += 4)
        for (int k = 0; k < 4; ++k) lane[k] = lane[k] + a[i + k] * b[i + k];
    float tail = 0.0f;
    for (int32_t i = body; i < n; ++i) tail += a[i] * b[i];
    return nccFromDot(combine(lane, tail), energyA, energyB);
}

#if defined(__aarch64__) || defined(__SSE2__)

namespace {
// Four float lanes; each operation rounds once, as the portable lanes do.
#if defined(__aarch64__)
using Lanes4 = float32x4_t;
inline Lanes4 lanesZero() { return vdupq_n_f32(0.0f); }
inline Lanes4 lanesSplat(float v) { return vdupq_n_f32(v); }
inline Lanes4 lanesLoad(const float* p) { return vld1q_f32(p); }
inline void lanesStore(float* p, Lanes4 v) { vst1q_f32(p, v); }
inline Lanes4 lanesAdd(Lanes4 a, Lanes4 b) { return vaddq_f32(a, b); }
inline Lanes4 lanesSub(Lanes4 a, Lanes4 b) { return vsubq_f32(a, b); }
inline Lanes4 lanesMul(Lanes4 a, Lanes4 b) { return vmulq_f32(a, b); }
inline Lanes4 lanesDiv(Lanes4 a, Lanes4 b) { return vdivq_f32(a, b); }
// out = float(double(dot) / sqrt(double(product))), lane by lane.
inline void lanesNcc(float* out, Lanes4 dot, Lanes4 product) {
    // The low two lanes are widened, divided and narrowed first; vcvt_high_f32_f64 then appends
    // the narrowed high two, which keeps the lanes in order.
    const float32x2_t lo = vcvt_f32_f64(vdivq_f64(vcvt_f64_f32(vget_low_f32(dot)),
                                                  vsqrtq_f64(vcvt_f64_f32(vget_low_f32(product)))));
    vst1q_f32(out, vcvt_high_f32_f64(lo, vdivq_f64(vcvt_high_f64_f32(dot),
                                                   vsqrtq_f64(vcvt_high_f64_f32(product)))));
}
#else
using Lanes4 = __m128;
inline Lanes4 lanesZero() { return _mm_setzero_ps(); }
inline Lanes4 lanesSplat(float v) { return _mm_set1_ps(v); }
// The unaligned load is required: runFourLanes loads from successive float positions, which cannot
// all lie on 16-byte boundaries.
inline Lanes4 lanesLoad(const float* p) { return _mm_loadu_ps(p); }
inline void lanesStore(float* p, Lanes4 v) { _mm_storeu_ps(p, v); }
inline Lanes4 lanesAdd(Lanes4 a, Lanes4 b) { return _mm_add_ps(a, b); }
inline Lanes4 lanesSub(Lanes4 a, Lanes4 b) { return _mm_sub_ps(a, b); }
inline Lanes4 lanesMul(Lanes4 a, Lanes4 b) { return _mm_mul_ps(a, b); }
inline Lanes4 lanesDiv(Lanes4 a, Lanes4 b) { return _mm_div_ps(a, b); }
// out = float(double(dot) / sqrt(double(product))), lane by lane.
inline void lanesNcc(float* out, Lanes4 dot, Lanes4 product) {
    const __m128 lo = _mm_cvtpd_ps(_mm_div_pd(_mm_cvtps_pd(dot), _mm_sqrt_pd(_mm_cvtps_pd(product))));
    // _mm_cvtps_pd converts only the low two floats, so _mm_movehl_ps first brings the upper two
    // down. _mm_movelh_ps below puts the two halves together again in lane order.
    const __m128 hi = _mm_cvtpd_ps(_mm_div_pd(_mm_cvtps_pd(_mm_movehl_ps(dot, dot)),
                                              _mm_sqrt_pd(_mm_cvtps_pd(_mm_movehl_ps(product, product)))));
    _mm_storeu_ps(out, _mm_movelh_ps(lo, hi));
}
#endif
// Here the four register lanes are the four interleaved sums of one patch. They are stored to an
// array so that combine adds them in the same scalar order as in the portable form.
float patchZeroMeanVector(float* p, int32_t n) {
    if (n < 1) return -1.0f;
    const int32_t body = n & ~3;
    Lanes4 acc = lanesZero();
    for (int32_t i = 0; i < body; i += 4) acc = lanesAdd(acc, lanesLoad(p + i));
    float tail = 0.0f;
    for (int32_t i = body; i < n; ++i) tail += p[i];
    float lane[4];
    lanesStore(lane, acc);
    const float mean = combine(lane, tail) / static_cast<float>(n);
    const Lanes4 vmean = lanesSplat(mean);
    Lanes4 sq = lanesZero();
    for (int32_t i = 0; i < body; i += 4) {
        const Lanes4 d = lanesSub(lanesLoad(p + i), vmean);
        lanesStore(p + i, d);
        sq = lanesAdd(sq, lanesMul(d, d));
    }
    float sqTail = 0.0f;
    for (int32_t i = body; i < n; ++i) {
        p[i] = p[i] - mean;
        sqTail += p[i] * p[i];
    }
    lanesStore(lane, sq);
    return energyResult(combine(lane, sqTail));
}

// Follows patchNccLanesPortable step by step, including the guard that keeps the tail loop from
// starting at a negative index.
float patchNccVector(const float* a, const float* b, int32_t n, float energyA, float energyB) {
    const int32_t body = n > 0 ? (n & ~3) : 0;
    Lanes4 acc = lanesZero();
    for (int32_t i = 0; i < body; i += 4)
        acc = lanesAdd(acc, lanesMul(lanesLoad(a + i), lanesLoad(b + i)));
    float tail = 0.0f;
    for (int32_t i = body; i < n; ++i) tail += a[i] * b[i];
    float lane[4];
    lanesStore(lane, acc);
    return nccFromDot(combine(lane, tail), energyA, energyB);
}

// The lane sums of four candidates: squares and products with the template.
struct LaneSums {
    // The roles are turned round compared with the one-patch forms: the array index k is the
    // interleaved sum, and the register lane is the candidate. Lane c of sq[k] is thus what sq[k]
    // would hold in patchZeroMeanLanesPortable for candidate j + c.
    Lanes4 sq[4];
    Lanes4 dot[4];
};

// Values i .. i + 3 of four candidates.
template <int32_t side, int32_t i>
inline void addGroup(LaneSums& s, const float* w, int32_t stride, Lanes4 mean, const float* templ) {
    // Position i of a patch lies at row i / side, column i % side. With side 5 and i = 4 the four
    // loads start at (0, 4), (1, 0), (1, 1) and (1, 2). Each load takes four adjacent floats,
    // which are that one position in four neighbouring candidates.
    const Lanes4 d[4] = {
        lanesSub(lanesLoad(w + static_cast<int64_t>(i / side) * stride + i % side), mean),
        lanesSub(lanesLoad(w + static_cast<int64_t>((i + 1) / side) * stride + (i + 1) % side), mean),
        lanesSub(lanesLoad(w + static_cast<int64_t>((i + 2) / side) * stride + (i + 2) % side), mean),
        lanesSub(lanesLoad(w + static_cast<int64_t>((i + 3) / side) * stride + (i + 3) % side), mean)};
    for (int k = 0; k < 4; ++k) {
        s.sq[k] = lanesAdd(s.sq[k], lanesMul(d[k], d[k]));
        s.dot[k] = lanesAdd(s.dot[k], lanesMul(lanesSplat(templ[i + k]), d[k]));
    }
}

// The comma fold runs the groups from left to right, which keeps the order of additions. For side
// 1 there is no whole group, the pack is empty and the parameters go unused, hence the attributes.
template <int32_t side, int32_t... group>
inline void addGroups([[maybe_unused]] LaneSums& s, [[maybe_unused]] const float* w,
                      [[maybe_unused]] int32_t stride, [[maybe_unused]] Lanes4 mean,
                      [[maybe_unused]] const float* templ, std::integer_sequence<int32_t, group...>) {
    (addGroup<side, 4 * group>(s, w, stride, mean, templ), ...);
}

// Candidates j .. j + 3 of a row, one to a lane. The side is fixed at
// compile time so that the sums stay in registers.
template <int32_t side>
void runFourLanes(const float* window, int32_t stride, int32_t j, const float* templ,
                  float energyT, float* energies, float* scores) {
    constexpr int32_t n = side * side;
    constexpr int32_t body = n & ~3;
    // Each row is read up to w[side + 2], the last column of candidate j + 3, so the caller must
    // ensure that j + 4 does not exceed the row's length.
    const float* w = window + j;
    // Whole numbers add up exactly in any order: the sum, and so the mean,
    // is the one the per-patch form finds.
    Lanes4 sum = lanesZero();
    // The largest sum is 64 * 255 = 16320, far below 2^24, up to which floats hold whole numbers
    // exactly. Fractional values in the window would break the agreement with the per-patch forms.
    for (int32_t dr = 0; dr < side; ++dr)
        for (int32_t dc = 0; dc < side; ++dc)
            sum = lanesAdd(sum, lanesLoad(w + static_cast<int64_t>(dr) * stride + dc));
    const Lanes4 mean = lanesDiv(sum, lanesSplat(static_cast<float>(n)));
    // Value i of every candidate goes to the sums of lane i % 4 (or the
    // tail), in the order of the per-patch form; the positions are constants.
    LaneSums sums{{lanesZero(), lanesZero(), lanesZero(), lanesZero()},
                  {lanesZero(), lanesZero(), lanesZero(), lanesZero()}};
    addGroups<side>(sums, w, stride, mean, templ, std::make_integer_sequence<int32_t, body / 4>{});
    Lanes4 sqTail = lanesZero(), dotTail = lanesZero();
    // Runs once for an odd side, whose square leaves a remainder of 1 (9, 25, 49), and not at all
    // for an even one.
    for (int32_t i = body; i < n; ++i) {
        const Lanes4 d = lanesSub(lanesLoad(w + static_cast<int64_t>(i / side) * stride + i % side), mean);
        sqTail = lanesAdd(sqTail, lanesMul(d, d));
        dotTail = lanesAdd(dotTail, lanesMul(lanesSplat(templ[i]), d));
    }
    // The brackets repeat those of combine; regrouping them could change the last bits.
    const Lanes4 energy =
        lanesAdd(lanesAdd(lanesAdd(sums.sq[0], sums.sq[1]), lanesAdd(sums.sq[2], sums.sq[3])), sqTail);
    const Lanes4 dot = lanesAdd(
        lanesAdd(lanesAdd(sums.dot[0], sums.dot[1]), lanesAdd(sums.dot[2], sums.dot[3])), dotTail);
    float e[4];
    lanesStore(e, energy);
    // Must come before the correlation, which reads the energies back from this array. A flat
    // lane's -1 then yields a score that the loop at the end discards.
    for (int k = 0; k < 4; ++k) energies[j + k] = energyResult(e[k]);
    // The correlation as nccFromDot takes it, two lanes at a time in double
    // precision; a flat lane's is not kept.
    float s[4];
    lanesNcc(s, dot, lanesMul(lanesLoad(energies + j), lanesSplat(energyT)));
    for (int k = 0; k < 4; ++k)
        if (!(energies[j + k] < kFlatEnergy)) scores[j + k] = s[k];
}

template <int32_t side>
void runRowLanes(const float* window, int32_t stride, int32_t len, const float* templ,
                 float energyT, float* energies, float* scores) {
    // With len 10, blocks start at 0 and 4, and the last one at 6 computes candidates 6 and 7
    // again along with 8 and 9. With len 3 no block fits, and the per-patch form takes the whole
    // row. With len 8 the per-patch call starts at 8 and does nothing.
    int32_t j = 0;
    for (; j + 4 <= len; j += 4)
        runFourLanes<side>(window, stride, j, templ, energyT, energies, scores);
    // A rest of one to three goes with the last four again (the same bits).
    if (j < len && len >= 4)
        runFourLanes<side>(window, stride, len - 4, templ, energyT, energies, scores);
    else
        runPerPatch(patchZeroMeanVector, patchNccVector, window, stride, side, j, len, templ,
                    energyT, energies, scores);
}

void patchNccRunVector(const float* window, int32_t stride, int32_t side, int32_t len,
                       const float* templ, float energyT, float* energies, float* scores) {
    using Row = void (*)(const float*, int32_t, int32_t, const float*, float, float*, float*);
    // Indexed directly by side. Entry 0 is null and there is none above 8, so patchNccRunLanes
    // checks the range before it calls through the kernel table.
    static const Row kRows[kMaxRunSide + 1] = {nullptr,        runRowLanes<1>, runRowLanes<2>,
                                               runRowLanes<3>, runRowLanes<4>, runRowLanes<5>,
                                               runRowLanes<6>, runRowLanes<7>, runRowLanes<8>};
    kRows[side](window, stride, len, templ, energyT, energies, scores);
}

}  // namespace

#endif

namespace {

void patchNccRunPortable(const float* window, int32_t stride, int32_t side, int32_t len,
                         const float* templ, float energyT, float* energies, float* scores) {
    runPerPatch(patchZeroMeanLanesPortable, patchNccLanesPortable, window, stride, side, 0, len,
                templ, energyT, energies, scores);
}

// The lane forms: zero mean and correlation of one patch, and a row of
// candidates of one side (1 to kMaxRunSide).
struct PatchNccKernels {
    // The three pointers have to come from the same family, so that a row and a single patch agree
    // bit for bit.
    ZeroMeanForm zeroMean;
    NccForm ncc;
    void (*run)(const float*, int32_t, int32_t, int32_t, const float*, float, float*, float*);
};

const PatchNccKernels kPortablePatchNccKernels = {patchZeroMeanLanesPortable,
                                                  patchNccLanesPortable, patchNccRunPortable};

// The choice is made by the preprocessor, without asking the processor at run time: a build that
// defines either macro already targets those instructions.
PatchNccKernels patchNccKernelsForProcessor() {
#if defined(__aarch64__) || defined(__SSE2__)
    return {patchZeroMeanVector, patchNccVector, patchNccRunVector};
#else
    return kPortablePatchNccKernels;
#endif
}

// Hands pickKernels both the portable table and the function that supplies the build's own one.
const PatchNccKernels& patchNccKernels() {
    return pickKernels<PatchNccKernels, patchNccKernelsForProcessor>(kPortablePatchNccKernels);
}

}  // namespace

float patchZeroMeanLanes(float* p, int32_t n) { return patchNccKernels().zeroMean(p, n); }

float patchNccLanes(const float* a, const float* b, int32_t n, float energyA, float energyB) {
    return patchNccKernels().ncc(a, b, n, energyA, energyB);
}

void patchNccRunLanes(const float* window, int32_t stride, int32_t side, int32_t len,
                      const float* templ, float energyT, float* energies, float* scores) {
    // This is the range check that both run forms rely on, one for its table index and the other
    // for its 64-float buffer. As in the sequential form, the outputs stay unwritten when it
    // fails.
    if (side < 1 || side > kMaxRunSide) return;
    patchNccKernels().run(window, stride, side, len, templ, energyT, energies, scores);
}

}  // namespace bexo

// This class adds sequentially and kamoImageRegisterTarsa in lanes, so the two can differ in the
// last bits for the same patch. An energy and the correlation that uses it should come from the
// same class.
float kamoImageRegister::_kamoPatchNcc(const float* a, const float* b, int32_t n, float energyA,
                                       float energyB) {
    return bexo::patchNccSequential(a, b, n, energyA, energyB);
}

float kamoImageRegister::_kamoPatchZeroMean(float* patch, int32_t n) {
    return bexo::patchZeroMeanSequential(patch, n);
}

float kamoImageRegisterTarsa::_kamoPatchNcc(const float* a, const float* b, int32_t n,
                                            float energyA, float energyB) {
    return bexo::patchNccLanes(a, b, n, energyA, energyB);
}

float kamoImageRegisterTarsa::_kamoPatchZeroMean(float* patch, int32_t n) {
    return bexo::patchZeroMeanLanes(patch, n);
}

void kamoImageRegister::_kamoPatchNccRun(const float* window, int32_t stride, int32_t side,
                                         int32_t len, const float* templ, float energyT,
                                         float* energies, float* scores) {
    bexo::patchNccRunSequential(window, stride, side, len, templ, energyT, energies, scores);
}

// energies and scores need room for len entries each, and the template must already be zero-mean,
// as only the candidates are centred here.
void kamoImageRegisterTarsa::_kamoPatchNccRun(const float* window, int32_t stride, int32_t side,
                                              int32_t len, const float* templ, float energyT,
                                              float* energies, float* scores) {
    bexo::patchNccRunLanes(window, stride, side, len, templ, energyT, energies, scores);
}
