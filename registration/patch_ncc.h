// Zero-mean and normalised cross-correlation of small float patches. The
// sequential forms serve the portable registration class; the four-lane
// forms serve the vector class (NEON on AArch64, SSE on x86-64, the same lanes
// and order of additions elsewhere).
#ifndef BEXO_REGISTRATION_PATCH_NCC_H
#define BEXO_REGISTRATION_PATCH_NCC_H

#include <stdint.h>

namespace bexo {

// Subtracts the mean in place; returns the energy, or -1 when it is below 1e-15.
float patchZeroMeanSequential(float* p, int32_t n);
float patchZeroMeanLanes(float* p, int32_t n);
float patchZeroMeanLanesPortable(float* p, int32_t n);

float patchNccSequential(const float* a, const float* b, int32_t n, float energyA, float energyB);
float patchNccLanes(const float* a, const float* b, int32_t n, float energyA, float energyB);
float patchNccLanesPortable(const float* a, const float* b, int32_t n, float energyA,
                            float energyB);

}  // namespace bexo

#endif
