/*
 * Minimises a sum of squared residuals that the caller evaluates: it puts start values into
 * params, then calls advance() until that returns false, filling whichever of the Jacobian and
 * residuals came back non-null. From these the solver builds the normal matrix and gradient, and
 * solveStep() forms a trial measured from prevParams. A trial with a larger error is retried with
 * heavier damping, up to a limit; a kept one leads to a new Jacobian or to the end. lmState
 * carries the loop between calls.
 */
#include "camera/lm_solver.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "platform/memory.h"

static void zeroElements(bexoMat* m) {
    if (m && m->data)
        std::memset(m->data, 0, static_cast<size_t>(m->rows) * m->cols * sizeof(float));
}

static bool allFinite(const bexoMat* m) {
    const size_t count = static_cast<size_t>(m->rows) * m->cols;
    for (size_t k = 0; k < count; ++k)
        if (!std::isfinite(m->data[k])) return false;
    return true;
}

PanoLMSolver::PanoLMSolver(int32_t paramCount_, int32_t residualCount_, int32_t maxIterations_,
                           float epsilon_)
    : prevParams(nullptr), params(nullptr), residuals(nullptr), jacobian(nullptr),
      jacobianRowRanges(nullptr), residualsRow(nullptr), normalMatrix(nullptr),
      dampedMatrix(nullptr), gradient(nullptr), heldFirst(0),
      heldCount(0), failed_(false) {
    reset(paramCount_, residualCount_, maxIterations_, epsilon_);
}

PanoLMSolver::~PanoLMSolver() { release(); }

// Nulls each pointer after freeing it, so repeated calls do no harm. residualsRow only borrows the
// elements of residuals, so its release frees no elements.
void PanoLMSolver::release() {
    bexoMat** mats[] = {&prevParams, &params, &residuals, &jacobian};
    for (bexoMat** m : mats) {
        bexoMatRelease(*m);
        *m = nullptr;
    }
    bexo::heapFree(jacobianRowRanges);
    jacobianRowRanges = nullptr;
    bexoMat** rest[] = {&residualsRow, &normalMatrix, &dampedMatrix, &gradient};
    for (bexoMat** m : rest) {
        bexoMatRelease(*m);
        *m = nullptr;
    }
}

void PanoLMSolver::fail() {
    failed_ = true;
    lmState = PANO_LM_DONE;
}

// For use once params may hold a rejected or non-finite trial: the accepted values return to the
// same buffer that *outParams points to.
void PanoLMSolver::failKeepingAccepted() {
    if (params->rows == prevParams->rows && params->data && prevParams->data)
        std::memcpy(params->data, prevParams->data, static_cast<size_t>(params->rows) * sizeof(float));
    fail();
}

// Frees the earlier matrices, so pointers handed out before are dead; heldFirst and heldCount stay
// as they were. Also false for no parameters or no residuals, which outOfMemory() tells apart from
// a failed allocation.
bool PanoLMSolver::reset(int32_t paramCount_, int32_t residualCount_, int32_t maxIterations_,
                         float epsilon_) {
    paramCount = paramCount_;
    residualCount = residualCount_;
    release();
    const int32_t n = paramCount, m = residualCount;
    bool ok = (params = bexo::matNew(n, 1)) && (prevParams = bexo::matNew(n, 1)) &&
              (normalMatrix = bexo::matNew(n, n)) && (dampedMatrix = bexo::matNew(n, n)) &&
              (gradient = bexo::matNew(n, 1));
    if (ok && m >= 1) {
        // Each parameter has two range entries: its first residual index and one past its last.
        // residualsRow is a view, so the gradient product reads what the caller writes into
        // residuals.
        ok = (residuals = bexo::matNew(m, 1)) && (jacobian = bexo::matNew(n, m)) &&
             (jacobianRowRanges = bexo::heapArray<int32_t>(2 * static_cast<size_t>(n > 0 ? n : 0))) &&
             (residualsRow = bexo::heapNew<bexoMat>(bexo::matView(1, m, residuals->data)));
    }
    prevErrNorm = FLT_MAX;
    errNorm = FLT_MAX;
    lambdaLg10 = -3;
    maxIterations = maxIterations_;
    epsilon = epsilon_;
    lmState = PANO_LM_START;
    iterations = 0;
    failed_ = false;
    noMemory_ = !ok;
    // Without residuals there is nothing to minimise.
    if (!ok || m < 1 || n < 1) {
        release();
        fail();
        return false;
    }
    return true;
}

// While residuals are awaited, params hold a trial not yet judged. Null after a failed reset().
const bexoMat* PanoLMSolver::acceptedParams() const {
    return lmState == PANO_LM_NEED_RESIDUALS ? prevParams : params;
}

bool PanoLMSolver::solveStep() {
    const int32_t n = params->rows;
    // Damping goes into a copy, so a retry with another lambdaLg10 starts from the undamped matrix
    // and needs no new Jacobian.
    std::memcpy(dampedMatrix->data, normalMatrix->data,
                static_cast<size_t>(normalMatrix->rows) * normalMatrix->cols * sizeof(float));
    if (n >= 1) {
        // The diagonal is scaled by 1 + 10^lambdaLg10, which is 1.001 at -3 and 11 at 1.
        const double factor = std::exp(lambdaLg10 * 2.302585092994046) + 1.0;
        for (int32_t i = 0; i < n; ++i) {
            float& d = dampedMatrix->data[i * n + i];
            d = static_cast<float>(static_cast<double>(d) * factor);
        }
    }
    // The damped normal matrix is symmetric and, with every free parameter
    // seen by some residual, positive definite: a Cholesky factorisation in
    // double precision solves it exactly where an SVD costs tens of times more.
    const int32_t lo = heldFirst < 0 ? 0 : (heldFirst > n ? n : heldFirst);
    // Comparing with n - lo keeps lo + heldCount from overflowing. With n = 12, heldFirst = 3 and
    // heldCount = 3, k is 9 and free index 3 maps to parameter 6.
    const int32_t hi = heldCount > n - lo ? n : lo + (heldCount > 0 ? heldCount : 0);
    const int32_t held = hi > lo ? hi - lo : 0;
    const int32_t k = n - held;
    auto freeIndex = [lo, held](int32_t i) { return i < lo ? i : i + held; };
    double* L = bexo::heapArray<double>(static_cast<size_t>(k) * k + k);
    if (!L) {
        noMemory_ = true;
        return false;
    }
    double* x = L + static_cast<size_t>(k) * k;
    for (int32_t i = 0; i < k; ++i)
        for (int32_t j = 0; j <= i; ++j)
            L[static_cast<size_t>(i) * k + j] =
                dampedMatrix->data[static_cast<size_t>(freeIndex(i)) * n + freeIndex(j)];
    bool ok = true;
    for (int32_t j = 0; j < k && ok; ++j) {
        double* Lj = L + static_cast<size_t>(j) * k;
        double d = Lj[j];
        for (int32_t c = 0; c < j; ++c) d -= Lj[c] * Lj[c];
        // A parameter that no residual sees leaves the system singular.
        if (!(d > 0.0)) {
            ok = false;
            break;
        }
        d = std::sqrt(d);
        Lj[j] = d;
        for (int32_t i = j + 1; i < k; ++i) {
            double* Li = L + static_cast<size_t>(i) * k;
            double v = Li[j];
            for (int32_t c = 0; c < j; ++c) v -= Li[c] * Lj[c];
            Li[j] = v / d;
        }
    }
    if (ok) {
        // Forward substitution solves L y = gradient into x; the backward pass then solves L^T x =
        // y in place.
        for (int32_t i = 0; i < k; ++i) {
            const double* Li = L + static_cast<size_t>(i) * k;
            double v = gradient->data[freeIndex(i)];
            for (int32_t c = 0; c < i; ++c) v -= Li[c] * x[c];
            x[i] = v / Li[i];
        }
        for (int32_t i = k - 1; i >= 0; --i) {
            double v = x[i];
            for (int32_t r = i + 1; r < k; ++r) v -= L[static_cast<size_t>(r) * k + i] * x[r];
            x[i] = v / L[static_cast<size_t>(i) * k + i];
        }
        // Rejects NaN too, and values too large for the cast to float below.
        for (int32_t i = 0; i < k && ok; ++i) ok = std::fabs(x[i]) <= FLT_MAX;
    }
    if (ok) {
        // Starting from prevParams keeps rejected steps from adding up and held parameters at
        // their values. A failed solve writes nothing.
        for (int32_t i = 0; i < n; ++i) params->data[i] = prevParams->data[i];
        for (int32_t i = 0; i < k; ++i) {
            const int32_t p = freeIndex(i);
            params->data[p] = prevParams->data[p] - static_cast<float>(x[i]);
        }
    }
    bexo::heapFree(L);
    return ok;
}

bool PanoLMSolver::advance(bexoMat** outParams, bexoMat** outJacobian, bexoMat** outResiduals,
                           int32_t* outIterations, int32_t** outRowRanges) {
    *outJacobian = nullptr;
    *outResiduals = nullptr;
    *outIterations = iterations;
    *outRowRanges = jacobianRowRanges;
    *outParams = params;

    switch (lmState) {
    case PANO_LM_START:
        zeroElements(jacobian);
        zeroElements(residuals);
        *outJacobian = jacobian;
        *outResiduals = residuals;
        lmState = PANO_LM_NEED_JACOBIAN;
        return true;

    case PANO_LM_NEED_JACOBIAN: {
        const int32_t n = paramCount, m = residualCount;
        // Later rounds take prevErrNorm from the trial just kept, so only the start values need
        // this.
        if (iterations == 0) {
            prevErrNorm = bexoNorm(residuals, nullptr, BEXO_NORM_L2SQR);
            if (!std::isfinite(prevErrNorm)) {
                fail();
                return true;
            }
        }
        bexoMulSelfTransposedRanged(jacobian->data, n, m, normalMatrix->data, jacobianRowRanges);
        bexoMulTransposedRanged(jacobian->data, n, m, residualsRow->data, 1, gradient->data,
                                jacobianRowRanges);
        // On failure params still hold the evaluated start values.
        if (!bexoMatAssign(*prevParams, *params)) {
            noMemory_ = true;
            fail();
            return true;
        }
        // A failed solve leaves params at the accepted values, so fail() is enough; a non-finite
        // trial has overwritten them and needs the copy back.
        if (!solveStep()) {
            fail();
            return true;
        }
        if (!allFinite(params)) {
            failKeepingAccepted();
            return true;
        }
        *outParams = params;
        zeroElements(residuals);
        *outResiduals = residuals;
        lmState = PANO_LM_NEED_RESIDUALS;
        return true;
    }

    case PANO_LM_NEED_RESIDUALS: {
        errNorm = bexoNorm(residuals, nullptr, BEXO_NORM_L2SQR);
        // A non-finite error or step would pass on non-finite cameras.
        if (!std::isfinite(errNorm)) {
            failKeepingAccepted();
            return true;
        }
        // If the error goes from 100 to 120, lambdaLg10 rises from -3 to -2 and a new trial is
        // formed from the same prevParams. Past 16 the retries end and control goes on to the
        // stopping test.
        if (errNorm > prevErrNorm) {
            ++lambdaLg10;
            if (lambdaLg10 <= 16) {
                if (!solveStep() || !allFinite(params)) {
                    failKeepingAccepted();
                    return true;
                }
                zeroElements(residuals);
                *outParams = params;
                *outResiduals = residuals;
                return true;
            }
        }
        // Eases the damping towards a plain Gauss-Newton step; at the floor of -16 the factor
        // rounds to 1 in double.
        lambdaLg10 = lambdaLg10 - 1 > -16 ? lambdaLg10 - 1 : -16;
        const float change = bexoNorm(params, prevParams, BEXO_NORM_RELATIVE_L2SQR);
        ++iterations;
        *outIterations = iterations;
        // The change is a ratio of squares, so an epsilon of 1e-6 means a relative step of 1e-3.
        // The negated test also stops on NaN, and rejected trials do not count as iterations.
        if (iterations >= maxIterations || !(change >= epsilon)) {
            lmState = PANO_LM_DONE;
            return true;
        }
        prevErrNorm = errNorm;
        zeroElements(jacobian);
        *outJacobian = jacobian;
        *outResiduals = residuals;
        lmState = PANO_LM_NEED_JACOBIAN;
        return true;
    }

    default:
        return false;
    }
}
