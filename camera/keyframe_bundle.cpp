#include "camera/keyframe_bundle.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

#include "camera/bounding_boxes.h"
#include "camera/bundle_adjuster.h"
#include "camera/camera_params.h"
#include "camera/focal_estimate.h"
#include "camera/mat.h"
#include "camera/wave_correction.h"
#include "common/keyframe_store.h"
#include "platform/android_log.h"
#include "platform/memory.h"
#include "registration/image_register.h"

#define BA_LOG(...) __android_log_print(ANDROID_LOG_DEBUG, "Panorama", __VA_ARGS__)

namespace {

// A pair whose matches sit this many times farther from the cameras than
// the other pairs' (RMS against their median) is one wrong pair, not the
// parallax that every pair of a handheld sweep shows.
const double kMisfitRatio = 3.0;

bool finite9(const float* m) {
    for (int i = 0; i < 9; ++i)
        if (!std::isfinite(m[i])) return false;
    return true;
}

// R * K^-1 of one camera through the projector.
bool pixelToRay(const PanoCameraParams& camera, bexoProjector& projector, float out[9], bool ray) {
    if (!camera.valid()) return false;
    bexoMat K = camera.intrinsicMatrix();
    bexoMat R = bexo::matEmpty();
    // A K whose storage could not be had is an empty record, which counts as
    // valid: ask for the nine elements themselves.
    const bool ok = K.data && K.rows == 3 && K.cols == 3 && bexoMatAssign(R, camera.R) &&
                    R.data && R.rows == 3 && R.cols == 3;
    if (ok) {
        projector.setCamera(K, R);
        std::memcpy(out, ray ? projector.RKinv : projector.KRinv, sizeof(float) * 9);
    }
    bexo::matFreeData(K);
    bexo::matFreeData(R);
    return ok && finite9(out);
}

void copyPair(PanoStitchingState* state, int32_t to, int32_t from) {
    if (to == from) return;
    state->pairMatchCount[to] = state->pairMatchCount[from];
    std::memcpy(state->pairMatches[to], state->pairMatches[from], sizeof state->pairMatches[0]);
    std::memcpy(state->pairHomography[to], state->pairHomography[from],
                sizeof state->pairHomography[0]);
}

// Reverse panning stored the pairs from the top index down; bring the run's
// pairs to the front in panorama order.
void gatherReversedPairs(PanoStitchingState* state, int32_t n) {
    static_assert(sizeof(state->pairMatches[0]) == 2 * bexo::kMaxPairMatches * 2 * 4, "pair block");
    for (int32_t j = 0; j + 1 < n; ++j) {
        const int32_t from = 101 - n + j;
        if (from < 0 || from >= bexo::kMaxKeyframes) continue;
        copyPair(state, j, from);
    }
}

// Undoes gatherReversedPairs for the same n: the run's pairs go back to the
// indices the registration wrote, so that a shorter run can be taken again.
void scatterReversedPairs(PanoStitchingState* state, int32_t n) {
    for (int32_t j = n - 2; j >= 0; --j) {
        const int32_t to = 101 - n + j;
        if (to < 0 || to >= bexo::kMaxKeyframes) continue;
        copyPair(state, to, j);
    }
}

void copyStats(float (*stats)[bexo::kMaxKeyframes][3], int32_t toA, int32_t toB, int32_t fromA,
               int32_t fromB) {
    for (int c = 0; c < 3; ++c) stats[toA][toB][c] = stats[fromA][fromB][c];
}

// Working arrays of one adjustment; all three are asked for even when one
// fails, and released on every return.
struct AdjustmentBuffers {
    explicit AdjustmentBuffers(int32_t count)
        : n(count),
          focals(bexo::heapArray<float>(static_cast<size_t>(count))),
          rays(reinterpret_cast<float (*)[9]>(bexo::heapArray<float>(static_cast<size_t>(count) * 9))),
          copies(bexo::heapArray<bexoMat>(static_cast<size_t>(count))) {}
    ~AdjustmentBuffers() {
        if (copies)
            for (int32_t i = 0; i < n; ++i) bexo::matFreeData(copies[i]);
        bexo::heapFree(copies);
        bexo::heapFree(rays);
        bexo::heapFree(focals);
    }
    AdjustmentBuffers(const AdjustmentBuffers&) = delete;
    AdjustmentBuffers& operator=(const AdjustmentBuffers&) = delete;

    int32_t n;
    float* focals;
    float (*rays)[9];
    bexoMat* copies;
};

// Focals and chained rotations from the pairs' homographies, principal
// points at the image centre.
bool initialCameras(PanoStitchingState* state, PanoCameraParams* cameras, int32_t n, int32_t W,
                    int32_t H, float* focals) {
    if (kamoEstimateFocal(n, state->pairHomography, static_cast<float>(W * 0.5),
                          static_cast<float>(H * 0.5), focals) != 0)
        return false;
    for (int32_t i = 0; i < n; ++i) cameras[i].focal = focals[i];
    for (int32_t k = 0; k + 1 < n; ++k) {
        float centred[9];
        bexo::homographyAbout(state->pairHomography[k], W * 0.5, H * 0.5, centred);
        if (kamoRotationFromHomography(cameras[k], centred, cameras[k + 1]) != 0) return false;
    }
    for (int32_t i = 0; i < n; ++i) {
        cameras[i].ppx = static_cast<float>(static_cast<double>(cameras[i].ppx) + W * 0.5);
        cameras[i].ppy = static_cast<float>(static_cast<double>(cameras[i].ppy) + H * 0.5);
    }
    return true;
}

// *misfit (when asked for) receives the pair that fits the adjusted cameras
// worst when the result is not trusted.
bool adjustCameras(bexo::PairMatchInput& pairs, PanoCameraParams* cameras, int32_t n,
                   const float* focals, int32_t* misfit) {
    const clock_t t0 = clock();
    {
        PanoBundleAdjuster adjuster(&pairs);
        if (!adjuster.run(cameras, n)) {
            BA_LOG("bundle adjustment failed\n");
            // A solve that fails outright says nothing of the other pairs:
            // cut the one that fits the unadjusted cameras worst.
            if (misfit && adjuster.dataFault) {
                *misfit = adjuster.worstPairAt(cameras, n);
                if (*misfit >= 0) BA_LOG("bundle adjustment failed: pair %d fits worst, cut here\n", *misfit);
            }
            return false;
        }
        BA_LOG("bundle adjustment: focal %.1f from the pairs' %.1f, RMS %.3f px after %d iterations\n",
               static_cast<double>(cameras[0].focal), static_cast<double>(focals[0]),
               static_cast<double>(adjuster.finalRms), adjuster.iterations);
        if (!bexo::adjustedCamerasTrusted(cameras[0].focal, focals[0], adjuster.finalRms,
                                          std::max(pairs.srcImageWidth, pairs.srcImageHeight),
                                          adjuster.onePairStandsOut(kMisfitRatio))) {
            if (misfit) {
                *misfit = adjuster.worstFittingPair();
                BA_LOG("bundle adjustment result not trusted: pair %d fits worst, cut here\n",
                       *misfit);
            } else {
                BA_LOG("bundle adjustment result not trusted, no panorama made\n");
            }
            return false;
        }
    }
    BA_LOG("bundle adjustment, keyframe no %d time: %.2f millisecs\n", n,
           static_cast<double>(static_cast<float>(clock() - t0) * 0.001f));
    return true;
}

// Wave correction works on copies of the rotations.
bool straightenCameras(PanoCameraParams* cameras, bexoMat* copies, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        copies[i] = bexo::matEmpty();
        if (!bexoMatAssign(copies[i], cameras[i].R)) return false;
    }
    if (bexoWaveCorrection(copies, n, 0) != 0) return false;
    for (int32_t i = 0; i < n; ++i)
        if (!bexoMatAssign(cameras[i].R, copies[i])) return false;
    return true;
}

// The cameras' rays, then the bounding boxes and how many key frames fit.
bool cutBoundingBoxes(const PanoCameraParams* cameras, float (*rays)[9], int32_t n, int32_t W,
                      int32_t H, float scale, int32_t projectionKind, float* boundingBoxes,
                      int* imageCount) {
    const clock_t t1 = clock();
    bexoProjector* projector = bexo::heapNew<bexoProjector>();
    if (!projector) return false;
    projector->scale = scale;
    bool usable = true;
    for (int32_t i = 0; i < n && usable; ++i) usable = pixelToRay(cameras[i], *projector, rays[i], true);
    bexo::heapDelete(projector);
    if (!usable) return false;
    int32_t kept = n;
    if (!bexo::boundingBoxesWithCut(rays, n, W, H, scale, projectionKind,
                                    reinterpret_cast<PanoBoundingBox*>(boundingBoxes), &kept))
        return false;
    *imageCount = kept;
    BA_LOG("boundingBoxes calculation, time: %.2f millisecs\n",
           static_cast<double>(static_cast<float>(clock() - t1) * 0.001f));
    return true;
}

}  // namespace

namespace bexo {

float medianFocal(const PanoCameraParams* cameras, int32_t n, float* scratch) {
    for (int32_t i = 0; i < n; ++i) scratch[i] = cameras[i].focal;
    std::sort(scratch, scratch + n);
    return (n & 1) ? scratch[n / 2] : (scratch[n / 2 - 1] + scratch[n / 2]) * 0.5f;
}

bool cameraVectorResize(CameraVector* cameras, int32_t n) {
    cameraVectorRelease(cameras);
    if (n <= 0) return true;
    cameras->data = cameraArrayNew(n);
    if (!cameras->data) return false;
    cameras->size = n;
    return true;
}

void cameraVectorRelease(CameraVector* cameras) {
    if (cameras->data) cameraArrayDelete(cameras->data, cameras->size);
    cameras->data = nullptr;
    cameras->size = 0;
}

bool cameraWarpMatrix(const PanoCameraParams& camera, float M[9]) {
    bexoProjector projector;
    return pixelToRay(camera, projector, M, false);
}

bool adjustedCamerasTrusted(float adjustedFocal, float pairsFocal, float rmsPixels, int32_t longSide,
                            bool onePairStandsOut) {
    // Matches of a sound sweep from a tripod sit within a pixel of the
    // adjusted cameras; a few pixels mean cameras that bend the panorama.
    // A handheld phone turns about the wrist, so near objects leave every
    // pair's matches off by a few tenths of a per cent of the frame: that
    // much is taken while no pair stands out from the others, which is what
    // one wrong pair does.
    static const float kMostRmsPixels = 4.0f;
    static const float kMostRmsShare = 0.0075f;
    const float most = onePairStandsOut
                           ? kMostRmsPixels
                           : std::max(kMostRmsPixels, kMostRmsShare * static_cast<float>(longSide));
    // The pairs' homographies about the centre give the focal within a few
    // per cent; a solve that ends far from all of them found another optimum.
    static const float kMostFocalRatio = 1.25f;
    if (!(rmsPixels <= most)) return false;
    if (!(adjustedFocal > 0.0f) || !(pairsFocal > 0.0f)) return false;
    const float ratio = adjustedFocal > pairsFocal ? adjustedFocal / pairsFocal : pairsFocal / adjustedFocal;
    return ratio <= kMostFocalRatio;
}

JoinedRun longestJoinedRun(const int32_t* status, int32_t accepted) {
    if (accepted > kMaxKeyframes) accepted = kMaxKeyframes;
    JoinedRun best{0, 1};
    int32_t first = 0;
    for (int32_t k = 1; k <= accepted; ++k) {
        if (k < accepted && status[k] != 0) continue;
        if (k - first > best.count) best = {first, k - first};
        first = k;
    }
    return best;
}

void keepRun(PanoStitchingState* state, int32_t stored, int32_t first, int32_t count,
             bool reversed) {
    if (stored > kMaxKeyframes) stored = kMaxKeyframes;
    if (first < 0 || count < 1 || first + count > stored) return;
    // Key frame slots; in reverse panning the store was turned round over
    // the `stored` key frames, fed key frame f sitting in slot stored - 1 - f.
    // Swaps keep every stored JPEG owned by some slot.
    if (first > 0) {
        for (int32_t i = 0; i < count; ++i) {
            const int32_t to = reversed ? stored - 1 - i : i;
            const int32_t from = reversed ? to - first : to + first;
            bexo::swapStoredKeyFrames(state, to, from);
        }
    }
    // Pair (k - 1, k) in feed order: its record at k - 1, or at 100 - k in
    // reverse panning; its colour statistics at [k - 1][k] and [k][k - 1].
    // Each destination lies on the near side of its source, so copying in
    // the order of k reads nothing already overwritten.
    for (int32_t k = 1; first > 0 && k < count; ++k) {
        const int32_t from = first + k;
        if (reversed) copyPair(state, kMaxKeyframes - k, kMaxKeyframes - from);
        else copyPair(state, k - 1, from - 1);
        copyStats(state->overlapLogMeanFwd, k - 1, k, from - 1, from);
        copyStats(state->overlapLogMeanBwd, k, k - 1, from, from - 1);
        state->registrationStatus[k] = state->registrationStatus[from];
    }
    state->registrationStatus[0] = 1;
    for (int32_t k = count; k < stored; ++k) state->registrationStatus[k] = 0;
}

void keepReversedRun(PanoStitchingState* state, int32_t accepted, int32_t kept) {
    if (accepted > kMaxKeyframes) accepted = kMaxKeyframes;
    if (kept < 1 || kept >= accepted) return;
    // Slot s holds the key frame fed as number accepted - 1 - s; the run's
    // key frames sit in the last `kept` slots, already in panorama order.
    const int32_t shift = accepted - kept;
    for (int32_t j = 0; j < kept; ++j) {
        bexo::swapStoredKeyFrames(state, j, j + shift);
    }
}

}  // namespace bexo

namespace {

// The cameras of the run held as key frames 0 .. *imageCount - 1. -1 when
// the adjustment failed; *cut is then the pair in panorama order that did
// not fit, or -1 when none can be named. A layout that keeps fewer key
// frames names its cut pair too, with a result of 0.
int adjustRun(kamoImageRegister* reg, float* boundingBoxes, int* imageCount, int32_t* cut) {
    PanoStitchingState* state = reg->stitchState;
    const int32_t n = *imageCount;
    const int32_t W = reg->srcW, H = reg->srcH;
    if (n < 2 || n > bexo::kMaxKeyframes || W < 2 || H < 2) return -1;
    if (!bexo::cameraVectorResize(&state->cameras, n)) return -1;
    PanoCameraParams* cameras = state->cameras.data;
    if (reg->mDirection == 1) gatherReversedPairs(state, n);

    AdjustmentBuffers buf(n);
    if (!buf.focals || !buf.rays || !buf.copies) return -1;
    if (!initialCameras(state, cameras, n, W, H, buf.focals)) return -1;
    bexo::PairMatchInput pairs{state->pairMatchCount, &state->pairMatches[0][0][0][0], W, H};
    if (!adjustCameras(pairs, cameras, n, buf.focals, cut)) return -1;
    const float scale = bexo::medianFocal(cameras, n, buf.focals);
    if (!std::isfinite(scale) || scale <= 0.0f) return -1;
    reg->projectionScale = scale;
    state->projectionScale = scale;
    if (!straightenCameras(cameras, buf.copies, n)) return -1;
    if (!cutBoundingBoxes(cameras, buf.rays, n, W, H, state->projectionScale, reg->projectionKind,
                          boundingBoxes, imageCount))
        return -1;
    if (cut && *imageCount < n) *cut = *imageCount - 1;
    return 0;
}

}  // namespace

int kamoImageRegister::ovkRegistrationBundleAdjustment(int* imageCount, float* boundingBoxes) {
    BA_LOG("kamoImageRegister::ovkRegistrationBundleAdjustment\n");
    PanoStitchingState* state = stitchState;
    const int32_t accepted = *imageCount > bexo::kMaxKeyframes ? bexo::kMaxKeyframes : *imageCount;
    const bool reversed = mDirection == 1;
    int32_t* status = state->registrationStatus;
    bexo::JoinedRun run = bexo::longestJoinedRun(status, accepted);
    BA_LOG("%s:%d image number is recalculated from %d to %d according registration status\n",
           "ovkRegistrationBundleAdjustment", 402, *imageCount, run.count);
    // Each pass keeps the run as key frames 0 .. count - 1; a pair that the
    // solve or the layout cannot take is cut and the longest run left is
    // solved again, down to one key frame.
    for (;;) {
        bexo::keepRun(state, accepted, run.first, run.count, reversed);
        *imageCount = run.count;
        if (run.count == 1) return 0;
        int32_t cut = -1;
        const int r = adjustRun(this, boundingBoxes, imageCount, &cut);
        if (r == 0 && *imageCount == run.count) return 0;
        if (cut < 0 || cut + 1 >= run.count) {
            BA_LOG("Failed in bundle adjustment in registration.\n");
            FreePyramids();
            return r != 0 ? r : -1;
        }
        if (reversed) scatterReversedPairs(state, run.count);
        // Panorama pair j joins panorama key frames j and j + 1; in reverse
        // panning those were fed as count - 1 - j and count - 2 - j.
        status[reversed ? run.count - 1 - cut : cut + 1] = 0;
        run = bexo::longestJoinedRun(status, run.count);
        BA_LOG("the panorama keeps key frames %d to %d\n", run.first, run.first + run.count - 1);
    }
}

int kamoKeyframeBundleAdjustment(kamoImageRegister* reg, float* boundingBoxes, int* imageCount) {
    return adjustRun(reg, boundingBoxes, imageCount, nullptr);
}
