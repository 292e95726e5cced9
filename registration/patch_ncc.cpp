#include "registration/patch_ncc.h"

#include <cmath>

#include "registration/image_register.h"

#if defined(__aarch64__)
#include <arm_neon.h>
#elif defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace bexo {
namespace {

const float kFlatEnergy = 1e-15f;

float energyResult(float energy) { return std::fabs(energy) >= kFlatEnergy ? energy : -1.0f; }

// The correlation's square root and division run in double precision.
float nccFromDot(float dot, float energyA, float energyB) {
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
    float cand[kMaxRunSide * kMaxRunSide];
    const int32_t n = side * side;
    for (int32_t j = from; j < len; ++j) {
        for (int32_t dr = 0; dr < side; ++dr)
            for (int32_t dc = 0; dc < side; ++dc)
                cand[dr * side + dc] = window[j + static_cast<int64_t>(dr) * stride + dc];
        energies[j] = zeroMean(cand, n);
        if (!(energies[j] < kFlatEnergy)) scores[j] = ncc(templ, cand, n, energyT, energies[j]);
    }
}

}  // namespace

void patchNccRunSequential(const float* window, int32_t stride, int32_t side, int32_t len,
                           const float* templ, float energyT, float* energies, float* scores) {
    if (side < 1 || side > kMaxRunSide) return;
    runPerPatch(patchZeroMeanSequential, patchNccSequential, window, stride, side, 0, len, templ,
                energyT, energies, scores);
}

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

float patchNccSequential(const float* a, const float* b, int32_t n, float energyA, float energyB) {
    float dot = 0.0f;
    for (int32_t i = 0; i < n; ++i) dot += a[i] * b[i];
    return nccFromDot(dot, energyA, energyB);
}

float patchZeroMeanLanesPortable(float* p, int32_t n) {
    if (n < 1) return -1.0f;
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
#else
using Lanes4 = __m128;
inline Lanes4 lanesZero() { return _mm_setzero_ps(); }
inline Lanes4 lanesSplat(float v) { return _mm_set1_ps(v); }
inline Lanes4 lanesLoad(const float* p) { return _mm_loadu_ps(p); }
inline void lanesStore(float* p, Lanes4 v) { _mm_storeu_ps(p, v); }
inline Lanes4 lanesAdd(Lanes4 a, Lanes4 b) { return _mm_add_ps(a, b); }
inline Lanes4 lanesSub(Lanes4 a, Lanes4 b) { return _mm_sub_ps(a, b); }
inline Lanes4 lanesMul(Lanes4 a, Lanes4 b) { return _mm_mul_ps(a, b); }
inline Lanes4 lanesDiv(Lanes4 a, Lanes4 b) { return _mm_div_ps(a, b); }
#endif
}  // namespace

float patchZeroMeanLanes(float* p, int32_t n) {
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

float patchNccLanes(const float* a, const float* b, int32_t n, float energyA, float energyB) {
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

namespace {

// Candidates j .. j + 3 of a row, one to a lane.
void runFourLanes(const float* window, int32_t stride, int32_t side, int32_t j,
                  const float* templ, float energyT, float* energies, float* scores) {
    const int32_t n = side * side;
    const int32_t body = n & ~3;
    const float* w = window + j;
    // Whole numbers add up exactly in any order: the sum, and so the mean,
    // is the one the per-patch form finds.
    Lanes4 sum = lanesZero();
    for (int32_t dr = 0; dr < side; ++dr)
        for (int32_t dc = 0; dc < side; ++dc)
            sum = lanesAdd(sum, lanesLoad(w + static_cast<int64_t>(dr) * stride + dc));
    const Lanes4 mean = lanesDiv(sum, lanesSplat(static_cast<float>(n)));
    // Value i of every candidate goes to the sums of lane i % 4 (or the
    // tail), in the order of the per-patch form.
    Lanes4 sq[4] = {lanesZero(), lanesZero(), lanesZero(), lanesZero()};
    Lanes4 dot[4] = {lanesZero(), lanesZero(), lanesZero(), lanesZero()};
    Lanes4 sqTail = lanesZero(), dotTail = lanesZero();
    int32_t i = 0;
    for (int32_t dr = 0; dr < side; ++dr)
        for (int32_t dc = 0; dc < side; ++dc, ++i) {
            const Lanes4 d = lanesSub(lanesLoad(w + static_cast<int64_t>(dr) * stride + dc), mean);
            const Lanes4 t = lanesSplat(templ[i]);
            if (i < body) {
                sq[i & 3] = lanesAdd(sq[i & 3], lanesMul(d, d));
                dot[i & 3] = lanesAdd(dot[i & 3], lanesMul(t, d));
            } else {
                sqTail = lanesAdd(sqTail, lanesMul(d, d));
                dotTail = lanesAdd(dotTail, lanesMul(t, d));
            }
        }
    const Lanes4 energy = lanesAdd(lanesAdd(lanesAdd(sq[0], sq[1]), lanesAdd(sq[2], sq[3])), sqTail);
    const Lanes4 product =
        lanesAdd(lanesAdd(lanesAdd(dot[0], dot[1]), lanesAdd(dot[2], dot[3])), dotTail);
    float e[4], p[4];
    lanesStore(e, energy);
    lanesStore(p, product);
    for (int k = 0; k < 4; ++k) {
        energies[j + k] = energyResult(e[k]);
        if (!(energies[j + k] < kFlatEnergy))
            scores[j + k] = nccFromDot(p[k], energyT, energies[j + k]);
    }
}

}  // namespace

void patchNccRunLanes(const float* window, int32_t stride, int32_t side, int32_t len,
                      const float* templ, float energyT, float* energies, float* scores) {
    if (side < 1 || side > kMaxRunSide) return;
    int32_t j = 0;
    for (; j + 4 <= len; j += 4) runFourLanes(window, stride, side, j, templ, energyT, energies, scores);
    // A rest of one to three goes with the last four again (the same bits).
    if (j < len && len >= 4)
        runFourLanes(window, stride, side, len - 4, templ, energyT, energies, scores);
    else
        runPerPatch(patchZeroMeanLanes, patchNccLanes, window, stride, side, j, len, templ,
                    energyT, energies, scores);
}

#else

float patchZeroMeanLanes(float* p, int32_t n) { return patchZeroMeanLanesPortable(p, n); }

void patchNccRunLanes(const float* window, int32_t stride, int32_t side, int32_t len,
                      const float* templ, float energyT, float* energies, float* scores) {
    if (side < 1 || side > kMaxRunSide) return;
    runPerPatch(patchZeroMeanLanesPortable, patchNccLanesPortable, window, stride, side, 0, len,
                templ, energyT, energies, scores);
}

float patchNccLanes(const float* a, const float* b, int32_t n, float energyA, float energyB) {
    return patchNccLanesPortable(a, b, n, energyA, energyB);
}

#endif

}  // namespace bexo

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

void kamoImageRegisterTarsa::_kamoPatchNccRun(const float* window, int32_t stride, int32_t side,
                                              int32_t len, const float* templ, float energyT,
                                              float* energies, float* scores) {
    bexo::patchNccRunLanes(window, stride, side, len, templ, energyT, energies, scores);
}
