/*
 * Plays the caller of a least-squares solver that works by handing control back: a step lends out
 * buffers, the test fills them, and the next step consumes them. Which pointers are non-null says
 * what is wanted: Jacobian and residuals at a new linearisation point, residuals alone for a
 * trial, neither at the end. Start parameters go in before the first step. One test fits a real
 * curve and one checks a step against Eigen; the scripted ones dictate the error to force
 * acceptance, retry, stopping and failure.
 */
#include <gtest/gtest.h>

#include <eigen3/Eigen/Dense>

#include <cmath>
#include <vector>

#include "camera/lm_solver.h"
#include "platform/test_hooks.h"
#include "support/fault_injection.h"

namespace {

struct Request {
    bool more;
    bexoMat* params;
    bexoMat* jacobian;
    bexoMat* residuals;
    int32_t iterations;
    int32_t* ranges;
};

Request step(PanoLMSolver& s) {
    // Zeroed first, so an output that advance leaves unset reads as null or 0 rather than garbage.
    Request r{};
    r.more = s.advance(&r.params, &r.jacobian, &r.residuals, &r.iterations, &r.ranges);
    return r;
}

// y = a exp(b t) sampled from a = 2, b = 0.5: the optimum is known and exact.
struct ExpFit {
    static const int m = 12;
    double t(int i) const { return i / 11.0; }
    double y(int i) const { return 2.0 * std::exp(0.5 * t(i)); }
    void residuals(const bexoMat* p, bexoMat* e) const {
        for (int i = 0; i < m; ++i)
            e->data[i] = static_cast<float>(p->data[0] * std::exp(p->data[1] * t(i)) - y(i));
    }
    // One row per parameter, each m long: row 0 is the derivative by a, exp(b t), and row 1,
    // starting at data[m], the derivative by b, a t exp(b t). ranges holds a begin and an end
    // (exclusive) per row; both rows are full here, so 0 and 12.
    void jacobian(const bexoMat* p, bexoMat* J, int32_t* ranges) const {
        for (int i = 0; i < m; ++i) {
            const double ex = std::exp(p->data[1] * t(i));
            J->data[i] = static_cast<float>(ex);
            J->data[m + i] = static_cast<float>(p->data[0] * t(i) * ex);
        }
        ranges[0] = ranges[2] = 0;
        ranges[1] = ranges[3] = m;
    }
};

TEST(LMSolver, ConvergesOnAProblemWithKnownOptimum) {
    ExpFit fit;
    PanoLMSolver s(2, ExpFit::m, 100, 1e-14f);
    s.params->data[0] = 1.0f;
    s.params->data[1] = 0.0f;
    int calls = 0;
    Request r;
    for (;;) {
        r = step(s);
        ++calls;
        // The finishing step still returns more as true but with null residuals, so both must be
        // tested before anything is written.
        if (!r.more || !r.residuals) break;
        if (r.jacobian) fit.jacobian(r.params, r.jacobian, r.ranges);
        fit.residuals(r.params, r.residuals);
        ASSERT_LT(calls, 1000);
    }
    EXPECT_FALSE(s.failed());
    EXPECT_EQ(PANO_LM_DONE, s.lmState);
    EXPECT_NEAR(2.0, r.params->data[0], 1e-4);
    EXPECT_NEAR(0.5, r.params->data[1], 1e-4);
    EXPECT_GT(s.iterations, 1);
}

// The first trial is prevParams minus the solution of the damped normal
// equations, against a double-precision solve of the same float Jacobian;
// held parameters keep their values and the others solve the system without
// them.
TEST(LMSolver, FirstTrialSolvesTheDampedNormalEquations) {
    const int n = 7, m = 40;
    // Held ranges may overrun the 7 parameters: {5, 9} holds just 5 and 6, and {9, 3} holds none.
    const struct { int heldFirst, heldCount; } cases[] = {{0, 0}, {0, 3}, {2, 2}, {5, 9}, {9, 3}};
    for (const auto& c : cases) {
        PanoLMSolver s(n, m, 100, 1e-16f);
        uint32_t state = 12345;
        auto next = [&state] {
            // The top 24 bits over 2^24 give a float in [0, 1) without rounding; the shift makes
            // it [-0.5, 0.5).
            state = state * 1664525u + 1013904223u;
            return static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
        };
        s.heldFirst = c.heldFirst;
        s.heldCount = c.heldCount;
        for (int i = 0; i < n; ++i) s.params->data[i] = 1.0f + next();
        // Copied because the solver writes the trial into params in place.
        const std::vector<float> start(s.params->data, s.params->data + n);
        Request r = step(s);
        for (int i = 0; i < n; ++i) {
            r.ranges[2 * i] = 0;
            r.ranges[2 * i + 1] = m;
            // Rows grow with i, so the diagonal entries differ in size and damping by a factor can
            // be told from adding a constant.
            for (int k = 0; k < m; ++k) r.jacobian->data[i * m + k] = next() * (1.0f + i);
        }
        for (int k = 0; k < m; ++k) r.residuals->data[k] = next();
        // The system is copied before the next step: that one hands back a null Jacobian and
        // cleared residuals.
        Eigen::MatrixXd J(n, m);
        Eigen::VectorXd e(m);
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < m; ++k) J(i, k) = r.jacobian->data[i * m + k];
        for (int k = 0; k < m; ++k) e(k) = r.residuals->data[k];
        r = step(s);
        ASSERT_FALSE(s.failed());
        std::vector<int> free;
        for (int i = 0; i < n; ++i)
            if (i < c.heldFirst || i >= c.heldFirst + c.heldCount) free.push_back(i);
        const int k = static_cast<int>(free.size());
        Eigen::MatrixXd A(k, k);
        Eigen::VectorXd g(k);
        for (int a = 0; a < k; ++a) {
            g(a) = J.row(free[a]).dot(e);
            for (int b = 0; b < k; ++b) A(a, b) = J.row(free[a]).dot(J.row(free[b]));
            // Damping multiplies the diagonal by 1 + 10^-3, the exponent the solver starts with.
            A(a, a) *= 1.001;
        }
        const Eigen::VectorXd x = A.ldlt().solve(g);
        std::vector<double> expected(start.begin(), start.end());
        for (int a = 0; a < k; ++a) expected[free[a]] -= x(a);
        for (int i = 0; i < n; ++i) {
            if (i >= c.heldFirst && i < c.heldFirst + c.heldCount) {
                EXPECT_EQ(start[i], r.params->data[i]) << i;
            } else {
                EXPECT_NEAR(expected[i], r.params->data[i], 1e-5 * (1.0 + x.cwiseAbs().maxCoeff())) << i;
            }
        }
    }
}

// One parameter, one residual: every error is chosen by the test.
class ScriptedSolver : public ::testing::Test {
protected:
    // Leaves the solver waiting for the error of its first trial. ASSERT macros need a void
    // function, so the trial is passed on through the member.
    void start(PanoLMSolver& s, float param, float residual) {
        s.params->data[0] = param;
        // Non-zero marks: the zeros expected below prove that the buffers are cleared before they
        // are lent out.
        s.jacobian->data[0] = 7.0f;
        s.residuals->data[0] = 7.0f;
        Request r = step(s);
        ASSERT_TRUE(r.more);
        ASSERT_NE(nullptr, r.jacobian);
        ASSERT_NE(nullptr, r.residuals);
        EXPECT_EQ(0, r.iterations);
        EXPECT_EQ(s.jacobianRowRanges, r.ranges);
        EXPECT_EQ(0.0f, r.jacobian->data[0]);
        EXPECT_EQ(0.0f, r.residuals->data[0]);
        r.jacobian->data[0] = 1.0f;
        r.ranges[0] = 0;
        r.ranges[1] = 1;
        r.residuals->data[0] = residual;
        trial = step(s);
        ASSERT_TRUE(trial.more);
        ASSERT_EQ(nullptr, trial.jacobian);
        ASSERT_NE(nullptr, trial.residuals);
        EXPECT_EQ(0.0f, trial.residuals->data[0]);
        EXPECT_EQ(PANO_LM_NEED_RESIDUALS, s.lmState);
    }
    // The solver compares squared errors, so the sign of the residual has no say in whether a
    // trial is accepted.
    Request feed(PanoLMSolver& s, float residual) {
        s.residuals->data[0] = residual;
        return step(s);
    }
    Request trial;
};

TEST_F(ScriptedSolver, EqualErrorIsAcceptedLargerIsRetried) {
    PanoLMSolver s(1, 1, 100, 1e-16f);
    start(s, 1.0f, 1.0f);
    // Damped step 1 / 1.001 from 1.
    EXPECT_NEAR(1.0 - 1.0 / 1.001, s.params->data[0], 1e-6);
    // Error 4 against 1: the trial is rejected, the exponent rises from -3 to -2, and the step is
    // solved again from 1 as 1 / 1.01. Rejected trials do not count as iterations.
    Request r = feed(s, 2.0f);
    EXPECT_EQ(nullptr, r.jacobian);
    ASSERT_NE(nullptr, r.residuals);
    EXPECT_EQ(0.0f, r.residuals->data[0]);
    EXPECT_EQ(-2, s.lambdaLg10);
    EXPECT_EQ(0, s.iterations);
    EXPECT_NEAR(1.0 - 1.0 / 1.01, s.params->data[0], 1e-6);
    r = feed(s, -1.0f);  // same squared error: accepted
    ASSERT_NE(nullptr, r.jacobian);
    ASSERT_NE(nullptr, r.residuals);
    EXPECT_EQ(-1.0f, r.residuals->data[0]);  // the accepted trial's residuals
    EXPECT_EQ(-3, s.lambdaLg10);
    EXPECT_EQ(1, r.iterations);
    EXPECT_EQ(PANO_LM_NEED_JACOBIAN, s.lmState);
}

TEST_F(ScriptedSolver, TwentiethRisingTrialIsForced) {
    PanoLMSolver s(1, 1, 100, 1e-16f);
    start(s, 1.0f, 1.0f);
    // Nineteen rejections lift the exponent from -3 to 16.
    for (int k = 1; k <= 19; ++k) {
        Request r = feed(s, 2.0f);
        ASSERT_EQ(nullptr, r.jacobian) << k;
        ASSERT_NE(nullptr, r.residuals) << k;
        EXPECT_EQ(-3 + k, s.lambdaLg10);
    }
    feed(s, 2.0f);
    // Taken, not retried (the damped step is then too small to go on with).
    EXPECT_NE(PANO_LM_NEED_RESIDUALS, s.lmState);
    EXPECT_EQ(16, s.lambdaLg10);
    EXPECT_EQ(1, s.iterations);
    EXPECT_FALSE(s.failed());
}

TEST_F(ScriptedSolver, DampingFallsToItsFloor) {
    PanoLMSolver s(1, 1, 100, 0.0f);
    start(s, 1.0f, 1.0f);
    // The exponent reaches -16 at k = 13 and must stay there for the remaining rounds. With
    // epsilon 0 no change is small enough to stop the run.
    for (int k = 1; k <= 20; ++k) {
        // Each round takes two steps: this one gets the trial accepted on an equal error, the one
        // at the end of the loop supplies the new linearisation.
        Request r = feed(s, 1.0f);
        ASSERT_NE(nullptr, r.jacobian) << k;
        EXPECT_EQ(std::max(-3 - k, -16), s.lambdaLg10);
        r.jacobian->data[0] = 1.0f;
        r.ranges[0] = 0;
        r.ranges[1] = 1;
        r.residuals->data[0] = 1.0f;
        r = step(s);
        ASSERT_NE(nullptr, r.residuals);
    }
}

TEST_F(ScriptedSolver, ChangeAtEpsilonContinuesBelowItStops) {
    for (int below = 0; below < 2; ++below) {
        PanoLMSolver s(1, 1, 100, 1e-16f);
        start(s, 1.0f, 1.0f);
        const float prev = 1.0f, next = s.params->data[0];
        const float d = next - prev;
        // Squared step over squared previous parameter, about 0.998 here. It has to match the
        // solver's own float exactly, since the two cases differ by one representable value.
        const float change = (0.0f + d * d) / (0.0f + prev * prev);
        // Set only now because the change is known once the trial exists; the solver reads it when
        // the trial is accepted.
        s.epsilon = below ? std::nextafter(change, 1.0f) : change;
        Request r = feed(s, 1.0f);
        EXPECT_TRUE(r.more);
        if (below) {
            EXPECT_EQ(nullptr, r.jacobian);
            EXPECT_EQ(nullptr, r.residuals);
            EXPECT_EQ(PANO_LM_DONE, s.lmState);
            // Stepping a finished solver is allowed: it reports no more work and still gives the
            // parameters.
            Request after = step(s);
            EXPECT_FALSE(after.more);
            EXPECT_EQ(s.params, after.params);
            EXPECT_EQ(nullptr, after.jacobian);
            EXPECT_EQ(nullptr, after.residuals);
        } else {
            EXPECT_NE(nullptr, r.jacobian);
            EXPECT_EQ(PANO_LM_NEED_JACOBIAN, s.lmState);
        }
    }
}

TEST_F(ScriptedSolver, OneIterationLimit) {
    PanoLMSolver s(1, 1, 1, 1e-16f);
    start(s, 1.0f, 1.0f);
    Request r = feed(s, 0.5f);
    EXPECT_TRUE(r.more);
    EXPECT_EQ(nullptr, r.residuals);
    EXPECT_EQ(1, r.iterations);
    EXPECT_EQ(PANO_LM_DONE, s.lmState);
    EXPECT_FALSE(s.failed());
}

TEST_F(ScriptedSolver, NonFiniteErrorEndsAsFailureWithTheAcceptedParameters) {
    for (float bad : {NAN, INFINITY}) {
        PanoLMSolver s(1, 1, 100, 1e-16f);
        start(s, 1.0f, 1.0f);
        // Not retried with more damping, unlike a merely larger error; the parameters return from
        // the trial to the accepted 1.
        Request r = feed(s, bad);
        EXPECT_TRUE(s.failed());
        EXPECT_EQ(nullptr, r.residuals);
        EXPECT_EQ(PANO_LM_DONE, s.lmState);
        EXPECT_EQ(1.0f, r.params->data[0]);
        EXPECT_FALSE(step(s).more);
    }
    // A non-finite error at the start parameters.
    PanoLMSolver s(1, 1, 100, 1e-16f);
    s.params->data[0] = 1.0f;
    Request r = step(s);
    r.jacobian->data[0] = 1.0f;
    r.ranges[0] = 0;
    r.ranges[1] = 1;
    r.residuals->data[0] = NAN;
    // Fails before any trial is offered, as there is no finite error to compare one with.
    r = step(s);
    EXPECT_TRUE(s.failed());
    EXPECT_EQ(nullptr, r.residuals);
}

TEST(LMSolverFailure, SingularStepAndMissingResidualsFail) {
    // Parameter 1 has an empty Jacobian row: the damped matrix is singular.
    PanoLMSolver s(2, 3, 100, 1e-16f);
    s.params->data[0] = 1.0f;
    s.params->data[1] = 2.0f;
    Request r = step(s);
    for (int k = 0; k < 3; ++k) r.jacobian->data[k] = 1.0f + k;
    r.ranges[0] = 0;
    r.ranges[1] = 3;
    // An empty range makes this diagonal entry of the normal matrix 0, and damping by a factor
    // leaves it 0.
    r.ranges[2] = 0;
    r.ranges[3] = 0;
    for (int k = 0; k < 3; ++k) r.residuals->data[k] = 0.5f;
    r = step(s);
    EXPECT_TRUE(s.failed());
    // The numbers failed, not the memory: the caller blames the data.
    EXPECT_FALSE(s.outOfMemory());
    EXPECT_EQ(nullptr, r.residuals);
    EXPECT_EQ(1.0f, r.params->data[0]);
    EXPECT_EQ(2.0f, r.params->data[1]);

    // With no residuals the solver has failed on construction, so even the first step offers no
    // work.
    PanoLMSolver none(2, 0, 100, 1e-16f);
    EXPECT_TRUE(none.failed());
    EXPECT_FALSE(none.outOfMemory());
    Request n = step(none);
    EXPECT_FALSE(n.more);
    EXPECT_EQ(nullptr, n.residuals);
}

TEST(LMSolverFailure, AllocationFailuresAreReportedAndLeakNothing) {
    const int64_t live = bexo::liveAllocations();
    // Passes beyond the last allocation of the constructor fire no fault, hence the check of
    // hookFired. The solver is destroyed before the fault is lifted, so cleaning up half-built
    // storage is covered too.
    for (int64_t nth = 1; nth <= 24; ++nth) {
        ScopedFault fault(bexo::hookAlloc, nth);
        PanoLMSolver s(3, 5, 100, 1e-16f);
        if (bexo::hookFired(bexo::hookAlloc)) {
            EXPECT_TRUE(s.failed()) << nth;
            EXPECT_TRUE(s.outOfMemory()) << nth;
        }
    }
    EXPECT_EQ(live, bexo::liveAllocations());
}

}  // namespace
