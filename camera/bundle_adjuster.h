// Refines the cameras of one panorama: one rotation vector per camera plus one
// shared focal scale, residuals from the rays of every pair match.
#ifndef BEXO_CAMERA_BUNDLE_ADJUSTER_H
#define BEXO_CAMERA_BUNDLE_ADJUSTER_H

#include <cstdint>

#include "camera/camera_params.h"
#include "camera/mat.h"

#include "common/pano_limits.h"

namespace bexo {

// The registration results of consecutive key-frame pairs, borrowed from
// their owner. Pair k joins key frames k and k + 1.
struct PairMatchInput {
    // Matches of each pair (at most kMaxPairMatches are read).
    const uint32_t* pairMatchCount;
    // Per pair 2 x 160 x 2 int32: the (x, y) points in key frame k, then the
    // same matches in key frame k + 1.
    const int32_t* pairMatches;
    int32_t srcImageWidth;
    int32_t srcImageHeight;
};

}  // namespace bexo

class PanoBundleAdjuster {
public:
    explicit PanoBundleAdjuster(const bexo::PairMatchInput* pairs);
    ~PanoBundleAdjuster();
    PanoBundleAdjuster(const PanoBundleAdjuster&) = delete;
    PanoBundleAdjuster& operator=(const PanoBundleAdjuster&) = delete;

    // Adjusts focal and R of the n cameras in place. Returns 1, or 0 (cameras
    // unchanged) when a pair holds fewer than two matches, the solve diverged
    // to non-finite values or memory ran out.
    int run(PanoCameraParams* cameras, int32_t n);

    bool packParams(const PanoCameraParams* cameras);
    void unpackParams(PanoCameraParams* cameras) const;
    bool jacobian(bexoMat& J, int32_t* jacobianRowRanges);
    void residuals(bexoMat& err, int32_t paramIndex) const;

    bexoMat params;
    bexoMat residualsMinus;
    bexoMat residualsPlus;
    int32_t cameraCount;
    int32_t totalMatches;
    int32_t paramsPerCamera;
    int32_t residualsPerMatch;
    float initialFocal;
    const bexo::PairMatchInput* pairs;
    // Of the last successful run: the RMS of the matches' ray differences in
    // pixels at the adjusted cameras, and the solver's iterations.
    float finalRms;
    int32_t iterations;
    // Set when run() failed on the pairs themselves (a pair with fewer than
    // two matches, a solve that diverged or slid to a vanishing focal), not
    // for want of memory.
    bool dataFault = false;

    // After a successful run: the pair whose matches sit farthest from the
    // adjusted cameras (largest RMS), -1 when there is none.
    int32_t worstFittingPair() const;
    // After run(): whether the pair that fits worst has an RMS above `ratio`
    // times the median RMS of the other pairs; never for two cameras (one
    // pair), always when the residuals are not those of a run.
    bool onePairStandsOut(double ratio) const;
    // When run() failed: the pair that fits the given (unadjusted) cameras
    // worst, a pair with fewer than two matches first; -1 when none can be
    // named.
    int32_t worstPairAt(const PanoCameraParams* cameras, int32_t n);

private:
    int32_t matchesBefore(int32_t pair) const;
    // The first of the n cameras' pairs with fewer than two matches, -1 for
    // none.
    int32_t pairWithoutRotation(int32_t n) const;
};

// Appends the 3 x count residuals of pair k at element 3 x *offset of err
// and advances *offset by count.
void kamoPairRayResiduals(const bexo::PairMatchInput& pairs, bexoMat& err, const bexoMat& Mk,
                          const bexoMat& Mk1, int32_t k, int32_t count, int32_t* offset,
                          float scale);

#endif
