#include "registration/patch_ncc.h"

#include <cmath>

#include "registration/image_register.h"

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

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

}  // namespace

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

#if defined(__aarch64__)

namespace {
void storeLanes(float32x4_t v, float lane[4]) { vst1q_f32(lane, v); }
}  // namespace

float patchZeroMeanLanes(float* p, int32_t n) {
    if (n < 1) return -1.0f;
    const int32_t body = n & ~3;
    float32x4_t acc = vdupq_n_f32(0.0f);
    for (int32_t i = 0; i < body; i += 4) acc = vaddq_f32(acc, vld1q_f32(p + i));
    float tail = 0.0f;
    for (int32_t i = body; i < n; ++i) tail += p[i];
    float lane[4];
    storeLanes(acc, lane);
    const float mean = combine(lane, tail) / static_cast<float>(n);
    const float32x4_t vmean = vdupq_n_f32(mean);
    float32x4_t sq = vdupq_n_f32(0.0f);
    for (int32_t i = 0; i < body; i += 4) {
        const float32x4_t d = vsubq_f32(vld1q_f32(p + i), vmean);
        vst1q_f32(p + i, d);
        sq = vaddq_f32(sq, vmulq_f32(d, d));
    }
    float sqTail = 0.0f;
    for (int32_t i = body; i < n; ++i) {
        p[i] = p[i] - mean;
        sqTail += p[i] * p[i];
    }
    storeLanes(sq, lane);
    return energyResult(combine(lane, sqTail));
}

float patchNccLanes(const float* a, const float* b, int32_t n, float energyA, float energyB) {
    const int32_t body = n > 0 ? (n & ~3) : 0;
    float32x4_t acc = vdupq_n_f32(0.0f);
    for (int32_t i = 0; i < body; i += 4)
        acc = vaddq_f32(acc, vmulq_f32(vld1q_f32(a + i), vld1q_f32(b + i)));
    float tail = 0.0f;
    for (int32_t i = body; i < n; ++i) tail += a[i] * b[i];
    float lane[4];
    storeLanes(acc, lane);
    return nccFromDot(combine(lane, tail), energyA, energyB);
}

#else

float patchZeroMeanLanes(float* p, int32_t n) { return patchZeroMeanLanesPortable(p, n); }

float patchNccLanes(const float* a, const float* b, int32_t n, float energyA, float energyB) {
    return patchNccLanesPortable(a, b, n, energyA, energyB);
}

#endif

float kamoImageRegister::_kamoPatchNcc(const float* a, const float* b, int32_t n, float energyA,
                                       float energyB) {
    return patchNccSequential(a, b, n, energyA, energyB);
}

float kamoImageRegister::_kamoPatchZeroMean(float* patch, int32_t n) {
    return patchZeroMeanSequential(patch, n);
}

float kamoImageRegisterTarsa::_kamoPatchNcc(const float* a, const float* b, int32_t n,
                                            float energyA, float energyB) {
    return patchNccLanes(a, b, n, energyA, energyB);
}

float kamoImageRegisterTarsa::_kamoPatchZeroMean(float* patch, int32_t n) {
    return patchZeroMeanLanes(patch, n);
}
