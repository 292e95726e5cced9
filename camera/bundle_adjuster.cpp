#include "camera/bundle_adjuster.h"

#include <algorithm>

#include <cmath>
#include <cstring>

#include "camera/lm_solver.h"
#include "camera/svd.h"
#include "platform/android_log.h"
#include "platform/memory.h"

static const char* kLogTag = "Panorama";
static const float kJacobianStep = 0.001f;
static const float kJacobianScale = 499.99997f;
static const int32_t kMaxIterations = 100;
// Bound on the squared relative change of the parameters below which the solve
// has converged: a relative step of 1e-5, well above single-precision
// resolution, and far below the accuracy the cameras need (1e-5 rad is a
// hundredth of a pixel at the device's focal lengths).
static const float kConvergedChange = 1e-10f;
static const float kLeastFocalScale = 1e-3f;

static int32_t pairCount(const bexo::PairMatchInput& pairs, int32_t k) {
    const uint32_t c = pairs.pairMatchCount[k];
    return c > bexo::kMaxPairMatches ? bexo::kMaxPairMatches : static_cast<int32_t>(c);
}

PanoBundleAdjuster::PanoBundleAdjuster(const bexo::PairMatchInput* pairs_)
    : params(bexo::matEmpty()), residualsMinus(bexo::matEmpty()), residualsPlus(bexo::matEmpty()),
      cameraCount(0), totalMatches(0), paramsPerCamera(3), residualsPerMatch(3),
      initialFocal(1.0f), pairs(pairs_), finalRms(0.0f), iterations(0) {}

PanoBundleAdjuster::~PanoBundleAdjuster() {
    bexo::matFreeData(params);
    bexo::matFreeData(residualsMinus);
    bexo::matFreeData(residualsPlus);
}

int32_t PanoBundleAdjuster::matchesBefore(int32_t pair) const {
    int32_t s = 0;
    for (int32_t k = 0; k < pair; ++k) s += pairCount(*pairs, k);
    return s;
}

bool PanoBundleAdjuster::onePairStandsOut(double ratio) const {
    // A pair alone has no others to stand out from.
    if (cameraCount == 2) return false;
    if (cameraCount < 3 || residualsPlus.rows != 3 * totalMatches || !residualsPlus.data) return true;
    double means[bexo::kMaxKeyframes];
    int32_t count = 0, offset = 0;
    for (int32_t k = 0; k + 1 < cameraCount && k < bexo::kMaxKeyframes; ++k) {
        const int32_t c = pairCount(*pairs, k);
        double sum = 0.0;
        for (int32_t e = 3 * offset; e < 3 * (offset + c); ++e)
            sum += static_cast<double>(residualsPlus.data[e]) * residualsPlus.data[e];
        offset += c;
        means[count++] = c > 0 ? sum / c : 0.0;
    }
    std::sort(means, means + count);
    // The worst pair against the middle of the others.
    const double worst = means[count - 1];
    const int32_t others = count - 1;
    const double middle =
        (others & 1) ? means[others / 2] : 0.5 * (means[others / 2 - 1] + means[others / 2]);
    return !(worst <= ratio * ratio * middle);
}

int32_t PanoBundleAdjuster::worstFittingPair() const {
    if (cameraCount < 2 || residualsPlus.rows != 3 * totalMatches || !residualsPlus.data) return -1;
    int32_t worst = -1, offset = 0;
    double worstMean = -1.0;
    for (int32_t k = 0; k + 1 < cameraCount; ++k) {
        const int32_t c = pairCount(*pairs, k);
        double sum = 0.0;
        for (int32_t e = 3 * offset; e < 3 * (offset + c); ++e)
            sum += static_cast<double>(residualsPlus.data[e]) * residualsPlus.data[e];
        offset += c;
        const double mean = c > 0 ? sum / c : 0.0;
        if (mean > worstMean) {
            worstMean = mean;
            worst = k;
        }
    }
    return worst;
}

int32_t PanoBundleAdjuster::pairWithoutRotation(int32_t n) const {
    // Two matches are the least that fix the rotation between two cameras; a
    // pair with fewer leaves the chain in pieces that turn freely.
    for (int32_t k = 0; k + 1 < n; ++k)
        if (pairCount(*pairs, k) < 2) return k;
    return -1;
}

int32_t PanoBundleAdjuster::worstPairAt(const PanoCameraParams* cameras, int32_t n) {
    if (!cameras || n < 2) return -1;
    const int32_t loose = pairWithoutRotation(n);
    if (loose >= 0) return loose;
    for (int32_t i = 0; i < n; ++i)
        if (!cameras[i].valid()) return -1;
    cameraCount = n;
    initialFocal = cameras[0].focal;
    if (!(initialFocal > 0.0f) || !packParams(cameras)) return -1;
    totalMatches = matchesBefore(n - 1);
    if (!bexoMatReshape(residualsPlus, 3 * totalMatches, 1)) return -1;
    residuals(residualsPlus, -1);
    return worstFittingPair();
}

bool PanoBundleAdjuster::packParams(const PanoCameraParams* cameras) {
    const int32_t n = cameraCount;
    if (!bexoMatReshape(params, 3 * n + 1, 1)) return false;
    params.data[3 * n] = cameras[0].focal / initialFocal;
    for (int32_t i = 0; i < n; ++i) {
        float P[9];
        bexo::nearestOrthogonal3x3(cameras[i].R.data, P);
        // A reflection is no rotation: take its negation.
        if (bexo::det3x3(P) < 0.0f)
            for (float& e : P) e = -e;
        bexo::rodriguesToVector(P, params.data + 3 * i);
    }
    return true;
}

void PanoBundleAdjuster::unpackParams(PanoCameraParams* cameras) const {
    const int32_t n = cameraCount;
    for (int32_t i = 0; i < n; ++i) {
        cameras[i].focal = initialFocal * params.data[3 * n];
        bexo::rodriguesToMatrix(params.data + 3 * i, cameras[i].R.data);
    }
}

void kamoPairRayResiduals(const bexo::PairMatchInput& pairs, bexoMat& err, const bexoMat& Mk,
                          const bexoMat& Mk1, int32_t k, int32_t count, int32_t* offset,
                          float scale) {
    const int32_t* first = pairs.pairMatches + static_cast<size_t>(k) * 2 * bexo::kMaxPairMatches * 2;
    const int32_t* second = first + bexo::kMaxPairMatches * 2;
    const float* a = Mk.data;
    const float* b = Mk1.data;
    const int32_t stride = err.cols;
    for (int32_t j = 0; j < count; ++j) {
        const float x = static_cast<float>(first[2 * j]);
        const float y = static_cast<float>(first[2 * j + 1]);
        const float x2 = static_cast<float>(second[2 * j]);
        const float y2 = static_cast<float>(second[2 * j + 1]);
        const float ax = a[0] * x + a[1] * y + a[2];
        const float ay = a[3] * x + a[4] * y + a[5];
        const float az = a[6] * x + a[7] * y + a[8];
        const float bx = b[0] * x2 + b[1] * y2 + b[2];
        const float by = b[3] * x2 + b[4] * y2 + b[5];
        const float bz = b[6] * x2 + b[7] * y2 + b[8];
        const float la = std::sqrt(ax * ax + ay * ay + az * az);
        const float lb = std::sqrt(bx * bx + by * by + bz * bz);
        // All three components: without the third, a rotation common to all
        // cameras changes the error and the true cameras are no minimum.
        const size_t e = 3 * static_cast<size_t>(*offset);
        err.data[e * stride] = scale * (ax / la - bx / lb);
        err.data[(e + 1) * stride] = scale * (ay / la - by / lb);
        err.data[(e + 2) * stride] = scale * (az / la - bz / lb);
        *offset += 1;
    }
}

void PanoBundleAdjuster::residuals(bexoMat& err, int32_t p) const {
    const int32_t n = cameraCount;
    int32_t first = 0, last = n - 1;
    if (p >= 0 && p < 3 * n) {
        const int32_t c = p / 3;
        first = c - 1 > 0 ? c - 1 : 0;
        last = c + 1 < n - 1 ? c + 1 : n - 1;
    }
    if (first >= last) return;
    int32_t offset = matchesBefore(first);
    const float f = params.data[3 * n] * initialFocal;
    float K[9] = {f, 0.0f, static_cast<float>(pairs->srcImageWidth * 0.5),
                  0.0f, f, static_cast<float>(pairs->srcImageHeight * 0.5),
                  0.0f, 0.0f, 1.0f};
    float Kinv[9];
    bexo::invert3x3(K, Kinv);
    for (int32_t k = first; k < last; ++k) {
        float Rk[9], Rk1[9], Mk[9], Mk1[9];
        bexo::rodriguesToMatrix(params.data + 3 * k, Rk);
        bexo::rodriguesToMatrix(params.data + 3 * (k + 1), Rk1);
        bexo::mul3x3(Rk, Kinv, Mk);
        bexo::mul3x3(Rk1, Kinv, Mk1);
        const bexoMat mk = bexo::matView(3, 3, Mk);
        const bexoMat mk1 = bexo::matView(3, 3, Mk1);
        kamoPairRayResiduals(*pairs, err, mk, mk1, k, pairCount(*pairs, k), &offset, std::fabs(f));
    }
}

bool PanoBundleAdjuster::jacobian(bexoMat& J, int32_t* ranges) {
    const int32_t n = cameraCount;
    const int32_t m = 3 * totalMatches;
    if (!bexoMatReshape(J, 3 * n + 1, m)) return false;
    std::memset(J.data, 0, static_cast<size_t>(J.rows) * J.cols * sizeof(float));
    ranges[2 * (3 * n)] = 0;
    ranges[2 * (3 * n) + 1] = m;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t lo = 3 * matchesBefore(i - 1 > 0 ? i - 1 : 0);
        const int32_t hi = 3 * matchesBefore(i + 1 < n - 1 ? i + 1 : n - 1);
        for (int32_t r = 3 * i; r < 3 * i + 3; ++r) {
            ranges[2 * r] = lo;
            ranges[2 * r + 1] = hi;
        }
    }
    if (!bexoMatReshape(residualsMinus, m, 1) || !bexoMatReshape(residualsPlus, m, 1)) return false;
    for (int32_t q = 0; q <= 3 * n; ++q) {
        const int32_t p = q == 0 ? 3 * n : q - 1;  // the focal scale first
        const float v = params.data[p];
        params.data[p] = v - kJacobianStep;
        residuals(residualsMinus, p);
        params.data[p] = v + kJacobianStep;
        residuals(residualsPlus, p);
        float* row = J.data + static_cast<size_t>(p) * m;
        for (int32_t k = ranges[2 * p]; k < ranges[2 * p + 1]; ++k)
            row[k] = (residualsPlus.data[k] - residualsMinus.data[k]) * kJacobianScale;
        params.data[p] = v;
    }
    return true;
}

int PanoBundleAdjuster::run(PanoCameraParams* cameras, int32_t n) {
    if (!cameras || n < 2) return 0;
    for (int32_t i = 0; i < n; ++i)
        if (!cameras[i].valid()) return 0;
    cameraCount = n;
    initialFocal = cameras[0].focal;
    if (!packParams(cameras)) return 0;
    totalMatches = matchesBefore(n - 1);
    if (pairWithoutRotation(n) >= 0) {
        dataFault = true;
        return 0;
    }

    // The solve ends on its own rules alone, so the cameras do not depend on
    // the time the process or its other threads spend.
    PanoLMSolver solver(3 * n + 1, 3 * totalMatches, kMaxIterations, kConvergedChange);
    if (solver.failed() || !bexoMatReshape(*solver.params, params.rows, params.cols)) return 0;
    // The residuals do not see a rotation common to all cameras: camera 0
    // keeps its rotation and the others are found relative to it.
    solver.heldFirst = 0;
    solver.heldCount = 3;
    std::memcpy(solver.params->data, params.data, static_cast<size_t>(params.rows) * sizeof(float));

    int32_t loggedIteration = 0;
    bool ok = true;
    for (;;) {
        bexoMat* outParams = nullptr;
        bexoMat* outJacobian = nullptr;
        bexoMat* outResiduals = nullptr;
        int32_t outIterations = 0;
        int32_t* outRanges = nullptr;
        const bool more = solver.advance(&outParams, &outJacobian, &outResiduals, &outIterations,
                                         &outRanges);
        std::memcpy(params.data, outParams->data, static_cast<size_t>(params.rows) * sizeof(float));
        if (!more || !outResiduals) break;
        if (outJacobian && !jacobian(*outJacobian, outRanges)) {
            ok = false;
            break;
        }
        residuals(*outResiduals, -1);
        if (outIterations != loggedIteration) {
            const float sum = bexoNorm(outResiduals, nullptr, BEXO_NORM_L2SQR);
            const float rms = std::sqrt(sum / static_cast<float>(totalMatches));
            __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "iter %d, RMS error %.6f\n",
                                outIterations, rms);
            loggedIteration = outIterations;
        }
    }
    if (!ok) return 0;
    if (solver.failed()) {
        // Not for want of memory: the numbers gave out (a focal sliding to
        // zero leaves the system singular), which the data did.
        if (!solver.outOfMemory()) dataFault = true;
        return 0;
    }
    for (int32_t i = 0; i < params.rows; ++i)
        if (!std::isfinite(params.data[i])) {
            dataFault = true;
            return 0;
        }
    if (!bexoMatReshape(residualsPlus, 3 * totalMatches, 1)) return 0;
    residuals(residualsPlus, -1);
    finalRms = std::sqrt(bexoNorm(&residualsPlus, nullptr, BEXO_NORM_L2SQR) /
                         static_cast<float>(totalMatches));
    iterations = loggedIteration;
    // The error vanishes with the focal length: a focal slid towards zero is
    // that degenerate optimum, not a camera.
    if (!(params.data[3 * n] >= kLeastFocalScale)) {
        dataFault = true;
        return 0;
    }

    // New rotation storage first, so a failure leaves every camera as it was.
    float** adjusted = bexo::heapArray<float*>(static_cast<size_t>(n));
    if (!adjusted) return 0;
    for (int32_t i = 0; i < n; ++i) {
        adjusted[i] = bexo::heapArray<float>(9);
        if (!adjusted[i]) {
            for (int32_t j = 0; j < i; ++j) bexo::heapFree(adjusted[j]);
            bexo::heapFree(adjusted);
            return 0;
        }
    }
    unpackParams(cameras);
    // Express every rotation relative to the middle camera.
    const int32_t ref = (n + 1) / 2;
    float Rinv[9];
    bexo::invert3x3(cameras[ref].R.data, Rinv);
    for (int32_t i = 0; i < n; ++i) {
        bexo::mul3x3(Rinv, cameras[i].R.data, adjusted[i]);
        bexo::matFreeData(cameras[i].R);
        cameras[i].R = bexo::matView(3, 3, adjusted[i]);
        cameras[i].R.external = 0;  // owned from here on
    }
    bexo::heapFree(adjusted);
    return 1;
}
