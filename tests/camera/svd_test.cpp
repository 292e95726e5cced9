/*
 * Checks bexoSvd, kamoJacobiSvd and bexoRodrigues by multiplying their results back together or by
 * comparing them with double-precision Eigen values. Inputs are matView headers over std::vector
 * storage, which the vectors own, while the outputs of bexoSvd start as matEmpty, receive storage
 * in the call and are released here with matFreeData. toMatrix and toVector run bexoRodrigues in
 * its two directions, so the rotation tests can chain them into a round trip. Random inputs come
 * from fixed seeds.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <random>
#include <vector>

#include "camera/svd.h"
#include "platform/test_hooks.h"
#include "support/fault_injection.h"

namespace {

struct Shape {
    int rows, cols;
};

TEST(Svd, ReconstructsRandomMatricesAndMatchesDoublePrecision) {
    // Each shape has at least as many rows as columns, so w has cols entries and v is cols x cols,
    // while u is the full rows x rows matrix.
    const Shape shapes[] = {{3, 3}, {4, 4}, {6, 3}, {10, 10}, {13, 7}, {31, 31}};
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> val(-1, 1);
    for (const Shape& s : shapes) {
        for (int trial = 0; trial < 3; ++trial) {
            std::vector<float> a(s.rows * s.cols);
            for (float& e : a) e = val(rng);
            bexoMat A = bexo::matView(s.rows, s.cols, a.data());
            bexoMat w = bexo::matEmpty(), u = bexo::matEmpty(), v = bexo::matEmpty();
            ASSERT_TRUE(bexoSvd(A, w, &u, &v));
            const int k = s.cols, M = s.rows;
            ASSERT_EQ(k, w.rows);
            ASSERT_EQ(M, u.rows);
            ASSERT_EQ(M, u.cols);
            ASSERT_EQ(k, v.rows);
            // Descending order is what lets the values be compared index by index with Eigen,
            // which also sorts them from largest to smallest.
            for (int i = 0; i + 1 < k; ++i) EXPECT_GE(w.data[i], w.data[i + 1]);
            for (int r = 0; r < M; ++r)
                for (int c = 0; c < k; ++c) {
                    double sum = 0;
                    // u is stored M wide although just its first k columns take part: for 6x3 the
                    // stride is 6 and columns 0 to 2 are read. v holds the right singular vectors
                    // as rows, so t picks the row and no transpose is needed.
                    for (int t = 0; t < k; ++t) sum += double(u.data[r * M + t]) * w.data[t] * v.data[t * k + c];
                    EXPECT_NEAR(a[r * k + c], sum, 1e-5) << s.rows << "x" << s.cols << " at " << r << "," << c;
                }
            Eigen::MatrixXd ref(s.rows, s.cols);
            for (int r = 0; r < M; ++r)
                for (int c = 0; c < k; ++c) ref(r, c) = a[r * k + c];
            const Eigen::VectorXd sv = Eigen::JacobiSVD<Eigen::MatrixXd>(ref).singularValues();
            // The tolerance grows with the largest singular value, since float rounding errors
            // scale with the size of the whole matrix.
            for (int i = 0; i < k; ++i) EXPECT_NEAR(sv(i), w.data[i], 1e-5 * sv(0)) << i;
            for (bexoMat* m : {&w, &u, &v}) bexo::matFreeData(*m);
        }
    }
}

TEST(Svd, JacobiReturnsRotationsThatRebuildTheInput) {
    // input = V^T diag(w) A_out, for a block of n rows of m elements.
    const int n = 4, m = 6;
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> val(-3, 3);
    std::vector<float> a(n * m), orig, w(n), V(n * n);
    for (float& e : a) e = val(rng);
    // The view A shares storage with a, and kamoJacobiSvd overwrites it with A_out, so the input
    // has to be copied first.
    orig = a;
    bexoMat A = bexo::matView(n, m, a.data()), W = bexo::matView(n, 1, w.data()), Vm = bexo::matView(n, n, V.data());
    kamoJacobiSvd(A, W, Vm, m, n);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < m; ++c) {
            double sum = 0;
            // V[t * n + r] reads column r of V, which is row r of its transpose. w[t] multiplies
            // here, so the rows left in a are already scaled to unit size.
            for (int t = 0; t < n; ++t) sum += double(V[t * n + r]) * w[t] * a[t * m + c];
            EXPECT_NEAR(orig[r * m + c], sum, 2e-5);
        }
}

TEST(Svd, DiagonalAndIdentityNeedNoRotation) {
    std::vector<float> d = {1, 0, 0, 0, 3, 0, 0, 0, 2};
    bexoMat A = bexo::matView(3, 3, d.data());
    bexoMat w = bexo::matEmpty(), u = bexo::matEmpty(), v = bexo::matEmpty();
    ASSERT_TRUE(bexoSvd(A, w, &u, &v));
    // The diagonal 1, 3, 2 is sorted to 3, 2, 1. The value 3 came from index 1, so column 0 of u
    // and row 0 of v are both (0, 1, 0).
    const float ew[3] = {3, 2, 1};
    const float eu[9] = {0, 0, 1, 1, 0, 0, 0, 1, 0};
    const float ev[9] = {0, 1, 0, 0, 0, 1, 1, 0, 0};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ew[i], w.data[i]);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(eu[i], u.data[i]);
        EXPECT_EQ(ev[i], v.data[i]);
    }
    std::vector<float> id = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    bexoMat I = bexo::matView(3, 3, id.data());
    // w and u still hold the storage of the first call and are filled again. A null v means the
    // right vectors are not wanted, so v keeps its earlier block until the loop at the end frees
    // it.
    ASSERT_TRUE(bexoSvd(I, w, &u, nullptr));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(1.0f, w.data[i]);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(id[i], u.data[i]);
    for (bexoMat* m : {&w, &u, &v}) bexo::matFreeData(*m);
}

TEST(Svd, FailedWorkingBlockIsReported) {
    std::vector<float> d = {1, 2, 3, 4, 5, 6, 7, 8, 10};
    bexoMat A = bexo::matView(3, 3, d.data());
    bexoMat w = bexo::matEmpty(), u = bexo::matEmpty(), v = bexo::matEmpty();
    const int64_t live = bexo::liveAllocations();
    // A failure is expected for each nth from 1 to 4, so the call must make at least four hooked
    // allocations on this 3x3 input.
    for (int64_t nth = 1; nth <= 4; ++nth) {
        ScopedFault fault(bexo::hookAlloc, nth);
        EXPECT_FALSE(bexoSvd(A, w, &u, &v)) << nth;
        // A later allocation can fail after an output already has storage, and the same three
        // headers go into the next pass, so they are released each time.
        for (bexoMat* m : {&w, &u, &v}) bexo::matFreeData(*m);
    }
    EXPECT_EQ(live, bexo::liveAllocations());
}

// The shapes choose the direction: a 3x1 source and a 3x3 destination turn a rotation vector into
// a matrix.
std::vector<float> toMatrix(const std::vector<float>& r) {
    std::vector<float> m(9, 0.0f);
    std::vector<float> rv = r;
    bexoMat src = bexo::matView(3, 1, rv.data()), dst = bexo::matView(3, 3, m.data());
    bexoRodrigues(src, dst);
    return m;
}

std::vector<float> toVector(const std::vector<float>& m) {
    std::vector<float> r(3, 0.0f);
    std::vector<float> mm = m;
    bexoMat src = bexo::matView(3, 3, mm.data()), dst = bexo::matView(3, 1, r.data());
    bexoRodrigues(src, dst);
    return r;
}

TEST(Rodrigues, WorkedExamples) {
    const float halfPi = 1.5707964f;
    const std::vector<float> m = toMatrix({0, 0, halfPi});
    // In float this cosine is about -4.4e-8 and not zero, so the expected matrix carries c itself;
    // EXPECT_FLOAT_EQ allows just 4 float steps.
    const float c = std::cos(halfPi);
    const float expected[9] = {c, -1, 0, 1, c, 0, 0, 0, 0.99999994f};
    for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(expected[i], m[i]) << i;
    const std::vector<float> back = toVector(m);
    EXPECT_NEAR(0.0f, back[0], 1e-7);
    EXPECT_NEAR(0.0f, back[1], 1e-7);
    EXPECT_FLOAT_EQ(halfPi, back[2]);

    // The second vector has length 7.1e-8, short enough that the result must be the exact
    // identity.
    for (const std::vector<float>& tiny : {std::vector<float>{0, 0, 0}, std::vector<float>{5e-8f, 0, 5e-8f}}) {
        const std::vector<float> I = toMatrix(tiny);
        for (int i = 0; i < 9; ++i) EXPECT_EQ((i % 4 == 0) ? 1.0f : 0.0f, I[i]);
    }
    const std::vector<float> zero = toVector({1, 0, 0, 0, 1, 0, 0, 0, 1});
    for (float e : zero) EXPECT_EQ(0.0f, e);

    const float pi = 3.14159265f;
    // Half a turn about x has sine zero, so the differences of mirrored elements vanish and give
    // no axis; the result must still be (pi, 0, 0).
    const std::vector<float> x = toVector({1, 0, 0, 0, -1, 0, 0, 0, -1});
    EXPECT_FLOAT_EQ(pi, x[0]);
    EXPECT_EQ(0.0f, x[1]);
    EXPECT_EQ(0.0f, x[2]);
    // Swapping x and y while negating z is a half turn about (1, 1, 0) / sqrt 2, hence pi x 0.7071
    // = 2.22 in the first two elements.
    const std::vector<float> xy = toVector({0, 1, 0, 1, 0, 0, 0, 0, -1});
    EXPECT_NEAR(pi * 0.7071068f, xy[0], 2e-6);
    EXPECT_NEAR(pi * 0.7071068f, xy[1], 2e-6);
    EXPECT_NEAR(0.0f, xy[2], 1e-6);
}

TEST(Rodrigues, NonFiniteAndOddShapes) {
    const std::vector<float> nan = toVector({1, 0, 0, 0, NAN, 0, 0, 0, 1});
    for (float e : nan) EXPECT_EQ(0.0f, e);
    const std::vector<float> inf = toVector({1, 0, 0, 0, INFINITY, 0, 0, 0, 1});
    for (float e : inf) EXPECT_EQ(0.0f, e);
    // A 2x2 source is neither a vector nor a rotation matrix, so the destination must keep its
    // sevens.
    std::vector<float> two = {1, 0, 0, 1}, out = {7, 7, 7};
    bexoMat src = bexo::matView(2, 2, two.data()), dst = bexo::matView(3, 1, out.data());
    bexoRodrigues(src, dst);
    for (float e : out) EXPECT_EQ(7.0f, e);
}

// Rotation vectors of small and nearly half-turn angles about random axes:
// the matrix matches a double-precision angle-axis, and the matrix converts
// back to the same rotation.
TEST(Rodrigues, RoundTripsNearZeroAndNearHalfTurn) {
    const double pi = 3.14159265358979;
    const struct { double angle; double vectorTol; double matrixTol; } cases[] = {
        {1e-4, 1e-9, 1e-7}, {1e-3, 1e-9, 1e-7}, {0.05, 1e-7, 1e-7},
        {1.0, 1e-6, 1e-6}, {pi - 0.05, 1e-5, 5e-6},
        // Close to a half turn the axis comes from a sine near zero and
        // keeps only ~eps / sin(angle) of accuracy.
        {pi - 1e-3, 5e-4, 3e-4}};
    std::mt19937 rng(5);
    std::normal_distribution<double> g;
    for (const auto& c : cases) {
        for (int trial = 0; trial < 8; ++trial) {
            // Three normally distributed components, once normalized, give a direction with no
            // preferred axis.
            Eigen::Vector3d axis(g(rng), g(rng), g(rng));
            axis.normalize();
            const Eigen::Vector3d rv = axis * c.angle;
            const std::vector<float> r = {float(rv(0)), float(rv(1)), float(rv(2))};
            const std::vector<float> m = toMatrix(r);
            const Eigen::Matrix3d ref = Eigen::AngleAxisd(c.angle, axis).toRotationMatrix();
            // One tolerance serves each angle here, because the step from vector to matrix does
            // not lose accuracy near a half turn as the way back does.
            for (int i = 0; i < 9; ++i) EXPECT_NEAR(ref(i / 3, i % 3), m[i], 5e-7) << c.angle;
            const std::vector<float> back = toVector(m);
            Eigen::Vector3d b(back[0], back[1], back[2]);
            // At a half turn r and -r are the same rotation.
            if (c.angle > 3 && b.dot(rv) < 0) b = -b;
            EXPECT_LT((b - rv).norm(), c.vectorTol) << c.angle;
            // Converting back to a matrix compares the rotations themselves, so the sign chosen
            // for the vector at a half turn does not matter.
            const std::vector<float> again = toMatrix(back);
            for (int i = 0; i < 9; ++i) EXPECT_NEAR(ref(i / 3, i % 3), again[i], c.matrixTol) << c.angle;
        }
    }
}

}  // namespace
