// Levenberg-Marquardt minimiser driven by its caller through a request loop:
// each advance() is one transition and says what the caller must evaluate.
#ifndef BEXO_CAMERA_LM_SOLVER_H
#define BEXO_CAMERA_LM_SOLVER_H

#include <cstdint>

#include "camera/mat.h"

enum {
    PANO_LM_DONE = 0,
    PANO_LM_START = 1,
    PANO_LM_NEED_JACOBIAN = 2,
    PANO_LM_NEED_RESIDUALS = 3
};

class PanoLMSolver {
public:
    PanoLMSolver(int32_t paramCount, int32_t residualCount, int32_t maxIterations, float epsilon);
    ~PanoLMSolver();
    PanoLMSolver(const PanoLMSolver&) = delete;
    PanoLMSolver& operator=(const PanoLMSolver&) = delete;

    // False when a matrix cannot be allocated; the solver then is failed.
    bool reset(int32_t paramCount, int32_t residualCount, int32_t maxIterations, float epsilon);
    void release();

    // One transition. The Jacobian is one row per parameter; its row ranges
    // go to *outRowRanges. False only when called once done.
    bool advance(bexoMat** outParams, bexoMat** outJacobian, bexoMat** outResiduals,
                 int32_t* outIterations, int32_t** outRowRanges);
    // A new trial in params from prevParams; false when it cannot be formed.
    bool solveStep();

    // True when the solve ended without a usable result: a non-finite error
    // or parameter, no residuals, or an allocation failure.
    bool failed() const { return failed_; }
    // True when it failed for want of memory (else the numbers gave out).
    bool outOfMemory() const { return noMemory_; }
    // The last parameters whose error was evaluated and accepted (the start
    // values before the first step).
    const bexoMat* acceptedParams() const;

    bexoMat* prevParams;
    bexoMat* params;
    bexoMat* residuals;
    bexoMat* jacobian;
    int32_t* jacobianRowRanges;
    bexoMat* residualsRow;
    bexoMat* normalMatrix;
    bexoMat* dampedMatrix;
    bexoMat* gradient;
    float prevErrNorm;
    float errNorm;
    int32_t lambdaLg10;
    int32_t maxIterations;
    float epsilon;
    int32_t lmState;
    int32_t iterations;
    int32_t paramCount;
    int32_t residualCount;
    // Parameters heldFirst .. heldFirst + heldCount - 1 keep their start
    // values: the caller fixes a gauge freedom the residuals do not see.
    int32_t heldFirst;
    int32_t heldCount;

private:
    void fail();
    void failKeepingAccepted();
    bool failed_;
    bool noMemory_ = false;
};

#endif
