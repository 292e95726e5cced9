/*
 * Builds camera rotations with a known common tilt, lets bexoWaveCorrection rewrite them in place
 * and checks that the tilt is gone. The later tests take the symmetric 3x3 eigen solver by itself,
 * since the correction gets its up direction from an eigenvector. Rotations are made in double
 * precision as Mat3d and copied by ownedRotations into heap matrices, which each test hands to
 * freeAll when done. Matrices are row-major, so elements 0, 3 and 6 are a camera's x axis and 1, 4
 * and 7 its y axis.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <random>
#include <vector>

#include "camera/wave_correction.h"
#include "platform/android_log.h"
#include "platform/test_hooks.h"
#include "support/fault_injection.h"
#include "support/log_capture.h"
#include "support/synthetic_cameras.h"

namespace {

// The returned headers own their blocks and the vector does not free them, so each list needs a
// freeAll. Values are rounded to float here, which is why later exact comparisons cast the
// originals to float too.
std::vector<bexoMat> ownedRotations(const std::vector<Mat3d>& Rs) {
    std::vector<bexoMat> out;
    for (const Mat3d& R : Rs) {
        bexoMat m = bexo::matCreate(3, 3);
        for (int e = 0; e < 9; ++e) m.data[e] = static_cast<float>(R[e]);
        out.push_back(m);
    }
    return out;
}

void freeAll(std::vector<bexoMat>& ms) {
    for (bexoMat& m : ms) bexo::matFreeData(m);
}

// The headings run from 0 to 1.25 radians in steps of 0.25, and the tilt of 0.1 stands on the
// left, so it is shared by the six cameras.
std::vector<Mat3d> sixTiltedCameras() {
    std::vector<Mat3d> Rs;
    for (int i = 0; i < 6; ++i) Rs.push_back(mul3(rotX(0.1), rotY(0.25 * i)));
    return Rs;
}

TEST(WaveCorrection, SixTiltedCamerasBecomeLevel) {
    std::vector<bexoMat> Rs = ownedRotations(sixTiltedCameras());
    ASSERT_EQ(0, bexoWaveCorrection(Rs.data(), 6, BEXO_WAVE_CORRECT_HORIZONTAL));
    for (int i = 0; i < 6; ++i) {
        // The mean of the headings 0 to 1.25 is 0.625. After the correction the tilt is gone and
        // the headings are centred: camera 0 ends at -0.625 and camera 5 at 0.625.
        const Mat3d expected = rotY(0.25 * i - 0.625);
        for (int e = 0; e < 9; ++e) EXPECT_NEAR(expected[e], Rs[i].data[e], 2e-6) << i;
    }
    freeAll(Rs);
}

TEST(WaveCorrection, PitchedCamerasEndWithLevelXAxes) {
    // A common tilt over cameras that differ in heading and in pitch about
    // their own x axes: the x axes stay in one plane, which becomes level.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int trial = 0; trial < 20; ++trial) {
        const Mat3d T = mul3(rotZ(0.3 * u(rng)), mul3(rotX(0.4 * u(rng)), rotY(3 * u(rng))));
        // Over the 20 trials n runs through 2 to 10, starting with the smallest pair that can span
        // a plane.
        const int n = 2 + trial % 9;
        std::vector<Mat3d> truth;
        // The camera's own pitch stands on the right, and a turn about x leaves the x axis where
        // it was, so the x axes still lie in the plane that T tilts.
        for (int i = 0; i < n; ++i) truth.push_back(mul3(T, mul3(rotY(0.3 * i + 0.05 * u(rng)), rotX(0.2 * u(rng)))));
        std::vector<bexoMat> Rs = ownedRotations(truth);
        ASSERT_EQ(0, bexoWaveCorrection(Rs.data(), n, BEXO_WAVE_CORRECT_HORIZONTAL));
        // Element 3 is the y component of the x axis; zero means that axis is level. The y axes
        // are not tested, as each camera keeps its own pitch.
        for (int i = 0; i < n; ++i) EXPECT_NEAR(0.0, Rs[i].data[3], 1e-5) << trial << " " << i;
        freeAll(Rs);
    }
}

TEST(WaveCorrection, CoplanarXAxesGiveTheUpColumn) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int trial = 0; trial < 20; ++trial) {
        const Mat3d T = mul3(rotZ(0.3 * u(rng)), rotX(0.4 * u(rng)));
        const int n = 2 + trial % 9;
        std::vector<Mat3d> truth;
        for (int i = 0; i < n; ++i) truth.push_back(mul3(T, rotY(0.3 * i + 0.05 * u(rng))));
        std::vector<bexoMat> Rs = ownedRotations(truth);
        ASSERT_EQ(0, bexoWaveCorrection(Rs.data(), n, BEXO_WAVE_CORRECT_HORIZONTAL));
        for (int i = 0; i < n; ++i) {
            // Without a pitch of their own the cameras share one y axis, so the whole column must
            // become (0, 1, 0).
            EXPECT_NEAR(0.0, Rs[i].data[1], 1e-5) << trial << " " << i;
            EXPECT_NEAR(1.0, Rs[i].data[4], 1e-5) << trial << " " << i;
            EXPECT_NEAR(0.0, Rs[i].data[7], 1e-5) << trial << " " << i;
        }
        freeAll(Rs);
    }
}

TEST(WaveCorrection, OtherKindsAndEmptyLists) {
    {
        std::vector<bexoMat> Rs = ownedRotations(sixTiltedCameras());
        LogCapture log;
        // An unsupported kind is logged but still counts as success, and the matrices must stay
        // the same to the last bit.
        ASSERT_EQ(0, bexoWaveCorrection(Rs.data(), 6, 2));
        EXPECT_TRUE(log.has(ANDROID_LOG_DEBUG, "Panorama", "unsupported kind of wave correction"));
        const std::vector<Mat3d> orig = sixTiltedCameras();
        for (int i = 0; i < 6; ++i)
            for (int e = 0; e < 9; ++e) EXPECT_EQ(static_cast<float>(orig[i][e]), Rs[i].data[e]);
        freeAll(Rs);
    }
    {
        // Vertical: up comes from the largest eigenvalue; the frame stays a rotation.
        std::vector<bexoMat> Rs = ownedRotations(sixTiltedCameras());
        ASSERT_EQ(0, bexoWaveCorrection(Rs.data(), 6, BEXO_WAVE_CORRECT_VERTICAL));
        for (const bexoMat& R : Rs) {
            Eigen::Matrix3d m;
            for (int e = 0; e < 9; ++e) m(e / 3, e % 3) = R.data[e];
            // The determinant must be +1 because a mirrored frame would also pass the
            // orthogonality test below, with determinant -1.
            EXPECT_NEAR(1.0, m.determinant(), 1e-5);
            EXPECT_LT((m * m.transpose() - Eigen::Matrix3d::Identity()).norm(), 1e-5);
        }
        freeAll(Rs);
    }
    LogCapture log;
    // With a count of zero the list pointer may be null, and nothing is logged.
    EXPECT_EQ(0, bexoWaveCorrection(nullptr, 0, BEXO_WAVE_CORRECT_HORIZONTAL));
    EXPECT_TRUE(log.lines().empty());
}

TEST(WaveCorrection, FailedAllocationChangesNothing) {
    const std::vector<Mat3d> orig = sixTiltedCameras();
    for (int64_t nth = 1; nth <= 7; ++nth) {
        std::vector<bexoMat> Rs = ownedRotations(orig);
        // Counted after the rotations are allocated, so a difference can come just from blocks the
        // call itself leaves behind.
        const int64_t live = bexo::liveAllocations();
        {
            // The rotations exist before the fault is armed, so nth counts allocations inside the
            // call. The block ends the fault before the checks and before the next list is built.
            ScopedFault fault(bexo::hookAlloc, nth);
            EXPECT_EQ(-1, bexoWaveCorrection(Rs.data(), 6, BEXO_WAVE_CORRECT_HORIZONTAL)) << nth;
        }
        EXPECT_EQ(live, bexo::liveAllocations());
        // The input matrices must be intact after each of the seven failures, so the call may not
        // write to them before its last allocation has succeeded.
        for (int i = 0; i < 6; ++i)
            for (int e = 0; e < 9; ++e) EXPECT_EQ(static_cast<float>(orig[i][e]), Rs[i].data[e]);
        freeAll(Rs);
    }
}

// One symmetric matrix by rows, the exact return value expected for it, and its eigenvalues from
// largest to smallest.
struct EigenCase {
    std::vector<float> a;
    int32_t count;
    std::vector<float> values;
};

TEST(EigenSymmetric, WorkedExamples) {
    // (0.6, 0.8, 0) has length 1, as 0.36 + 0.64 = 1. Its outer product with itself therefore has
    // the eigenvalues 1, 0 and 0.
    const float c0 = 0.6f, c1 = 0.8f;
    const EigenCase cases[] = {
        {{3, 0, 0, 0, 2, 0, 0, 0, 1}, 1000, {3, 2, 1}},
        {{1, 0, 0, 0, 2, 0, 0, 0, 3}, 1000, {3, 2, 1}},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, {0, 0, 0}},
        {{1, 0, 0, 0, 0, 0, 0, 0, 0}, 0, {1, 0, 0}},
        {{c0 * c0, c0 * c1, 0, c0 * c1, c1 * c1, 0, 0, 0, 0}, 1, {1, 0, 0}},
        {{1, 0, 0, 0, 1, 0, 0, 0, 1}, 1000, {1, 1, 1}},
    };
    for (const EigenCase& c : cases) {
        std::vector<float> a = c.a;
        bexoMat A = bexo::matView(3, 3, a.data());
        bexoMat values = bexo::matEmpty(), vectors = bexo::matEmpty();
        EXPECT_EQ(c.count, bexoEigenSymmetric3x3(nullptr, A, values, vectors));
        ASSERT_EQ(3, values.rows);
        ASSERT_EQ(3, vectors.rows);
        Eigen::Matrix3d V, M;
        for (int e = 0; e < 9; ++e) {
            V(e / 3, e % 3) = vectors.data[e];
            // a is read back after the solve, so the residual check below also relies on the
            // solver leaving its input alone.
            M(e / 3, e % 3) = a[e];
        }
        // The eigenvectors are the rows of V, and +1 means they form a right-handed frame.
        EXPECT_NEAR(1.0, V.determinant(), 1e-6);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(c.values[i], values.data[i], 1e-6);
            const Eigen::Vector3d v = V.row(i).transpose();
            // Repeated eigenvalues, as in the zero and identity cases, leave the vectors free to
            // turn, so the test asks for M v = value x v and not for fixed vectors.
            EXPECT_LT((M * v - c.values[i] * v).norm(), 1e-5);
        }
        bexo::matFreeData(values);
        bexo::matFreeData(vectors);
    }
    // diag(3, 2, 1): the axes themselves, up to sign, and storage of the
    // right shape is kept.
    std::vector<float> d = {3, 0, 0, 0, 2, 0, 0, 0, 1};
    bexoMat A = bexo::matView(3, 3, d.data());
    bexoMat values = bexo::matCreate(3, 1), vectors = bexo::matCreate(3, 3);
    float* keptValues = values.data;
    bexoEigenSymmetric3x3(nullptr, A, values, vectors);
    EXPECT_EQ(keptValues, values.data);
    for (int e = 0; e < 9; ++e) EXPECT_EQ((e % 4 == 0) ? 1.0f : 0.0f, std::fabs(vectors.data[e])) << e;
    bexo::matFreeData(values);
    bexo::matFreeData(vectors);
}

TEST(EigenSymmetric, AgreesWithADoublePrecisionSolver) {
    std::mt19937 rng(13);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int trial = 0; trial < 50; ++trial) {
        // Sums of outer products of unit columns, as the wave correction makes.
        float a[9] = {0};
        // Between 2 and 7 columns are summed. With two, the matrix has rank 2 at most and its
        // smallest eigenvalue is zero.
        for (int k = 0; k < 2 + trial % 6; ++k) {
            float c[3] = {u(rng), u(rng), u(rng)};
            const float len = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
            for (float& e : c) e /= len;
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) a[i * 3 + j] += c[i] * c[j];
        }
        float values[3], vectors[9];
        bexo::eigenSymmetric3x3Raw(a, values, vectors);
        Eigen::Matrix3d M;
        for (int e = 0; e < 9; ++e) M(e / 3, e % 3) = a[e];
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> ref(M);
        // Eigen lists eigenvalues in ascending order and the solver in descending order, hence the
        // index 2 - i.
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(ref.eigenvalues()(2 - i), values[i], 1e-5) << trial;
        // The smallest eigenvalue's vector is the one the wave correction uses.
        const Eigen::Vector3d v(vectors[6], vectors[7], vectors[8]);
        // When the two smallest eigenvalues nearly coincide, their vectors can turn within a
        // plane, so directions are compared just for a clear gap. The absolute value accepts
        // either sign.
        if (ref.eigenvalues()(1) - ref.eigenvalues()(0) > 1e-2) {
            EXPECT_GT(std::fabs(v.dot(ref.eigenvectors().col(0))), 1 - 1e-5) << trial;
        }
    }
}

}  // namespace
