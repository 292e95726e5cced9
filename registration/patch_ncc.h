// Zero-mean and normalised cross-correlation of small float patches. The
// sequential forms serve the portable registration class; the four-lane
// forms serve the vector class (NEON on AArch64, SSE on x86-64, the same lanes
// and order of additions elsewhere and while tests force the portable forms).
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

// Scores a row of `len` candidate patches of side x side floats against a
// zero-mean template of energy energyT: candidate j has its top-left value
// at window[j], its rows `stride` floats apart, and every value is a whole
// number of at most 255 (bytes turned to floats). energies[j] is what the
// zero-mean of candidate j returns; scores[j] its correlation with the
// template, set only where that energy is not flat. Each candidate gets the
// bits the per-patch forms give: the lane form takes four neighbouring
// candidates at a time, one to a lane, in the same order of additions.
void patchNccRunSequential(const float* window, int32_t stride, int32_t side, int32_t len,
                           const float* templ, float energyT, float* energies, float* scores);
void patchNccRunLanes(const float* window, int32_t stride, int32_t side, int32_t len,
                      const float* templ, float energyT, float* energies, float* scores);

}  // namespace bexo

#endif
