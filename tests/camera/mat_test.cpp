/*
 * Checks the matrix record and the camera code built on it against small hand-worked values and
 * double-precision references. Matrices either own their elements or borrow a vector's storage,
 * and much of the checking is about which of the two a call returns and who frees it. Unwritten
 * outputs and reads outside the declared ranges are exposed by filling buffers with marker values
 * or NAN first. Allocation failures are injected by number, and the live allocation count taken at
 * the start must be met again at the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "camera/camera_params.h"
#include "camera/mat.h"
#include "platform/android_log.h"
#include "platform/test_hooks.h"
#include "support/fault_injection.h"
#include "support/log_capture.h"

namespace {

// The view borrows v's storage, so v must outlive it, must not grow meanwhile, and must hold at
// least rows * cols floats.
bexoMat viewOf(std::vector<float>& v, int rows, int cols) { return bexo::matView(rows, cols, v.data()); }

TEST(MatNorm, SumsWithoutSquareRoots) {
    std::vector<float> a = {3, 4}, b1 = {1, 1}, b0 = {1, 0};
    bexoMat va = viewOf(a, 2, 1);
    // 9 + 16 = 25; a result of 5 would mean a root had been taken.
    EXPECT_EQ(25.0f, bexoNorm(&va, nullptr, BEXO_NORM_L2SQR));
    EXPECT_EQ(7.0f, bexoNorm(&va, nullptr, BEXO_NORM_L1));
    bexoMat vb1 = viewOf(b1, 2, 1), vb0 = viewOf(b0, 2, 1);
    // (0 + 1) / (1 + 0)
    EXPECT_EQ(1.0f, bexoNorm(&vb1, &vb0, BEXO_NORM_RELATIVE_L2SQR));
    EXPECT_EQ(20.0f, bexoNorm(&va, &vb0, BEXO_NORM_L2SQR));  // 2^2 + 4^2
    EXPECT_EQ(6.0f, bexoNorm(&va, &vb0, BEXO_NORM_RELATIVE_L1));  // (2 + 4) / 1
}

TEST(MatNorm, WrongTypesLogAndGiveZero) {
    std::vector<float> a = {3, 4};
    bexoMat va = viewOf(a, 2, 1);
    // The relative types fail here because there is no second matrix to divide by; 5 and -1 fail
    // even with one.
    const struct { int type; bool withB; } cases[] = {
        {BEXO_NORM_RELATIVE_L1, false}, {BEXO_NORM_RELATIVE_L2SQR, false}, {5, true}, {-1, true}};
    for (const auto& c : cases) {
        // A fresh capture for each case keeps the line count below at exactly one per call.
        LogCapture log;
        EXPECT_EQ(0.0f, bexoNorm(&va, c.withB ? &va : nullptr, c.type));
        const std::string line = "bexoNorm wrong bexoNormType " + std::to_string(c.type) + "\n";
        EXPECT_TRUE(log.has(ANDROID_LOG_DEBUG, "Panorama", line)) << log.dump();
        EXPECT_EQ(1u, log.lines().size());
    }
    LogCapture log;
    // An empty matrix also gives zero but logs nothing, which tells it apart from a wrong type.
    bexoMat empty = bexo::matEmpty();
    EXPECT_EQ(0.0f, bexoNorm(&empty, nullptr, BEXO_NORM_L2SQR));
    EXPECT_TRUE(log.lines().empty());
}

// Double-precision reference of A A^T over the declared ranges.
std::vector<double> referenceNormal(const std::vector<float>& A, int n, int m, const std::vector<int32_t>& r) {
    std::vector<double> out(n * n, 0.0);
    // Rows i and j overlap from the larger start to the smaller end: [0, 24) and [10, 40) give k =
    // 10 to 23. Ranges that don't overlap skip the loop and leave 0.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            for (int k = std::max(r[2 * i], r[2 * j]); k < std::min(r[2 * i + 1], r[2 * j + 1]); ++k)
                out[i * n + j] += double(A[i * m + k]) * A[j * m + k];
    return out;
}

TEST(MatRangedProducts, NothingOutsideTheRangesIsRead) {
    const int n = 7, m = 40;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> val(-2, 2);
    // Ranges as the adjuster makes them, with an empty one and two that touch.
    const std::vector<int32_t> ranges = {0, 10, 0, 24, 10, 24, 10, 40, 24, 40, 5, 5, 0, 40};
    // NAN outside the ranges spreads through any sum that touches it, so a stray read shows up as
    // a non-finite result.
    std::vector<float> A(n * m, NAN), B(2 * m);
    for (int i = 0; i < n; ++i)
        for (int k = ranges[2 * i]; k < ranges[2 * i + 1]; ++k) A[i * m + k] = val(rng);
    for (float& b : B) b = val(rng);

    // The -7 marks entries the product failed to write; even pairs without overlap must be set to
    // 0.
    std::vector<float> normal(n * n, -7.0f);
    bexoMulSelfTransposedRanged(A.data(), n, m, normal.data(), ranges.data());
    const std::vector<double> ref = referenceNormal(A, n, m, ranges);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            ASSERT_TRUE(std::isfinite(normal[i * n + j]));
            EXPECT_NEAR(ref[i * n + j], normal[i * n + j], 1e-4) << i << "," << j;
            // Mirrored, not recomputed.
            EXPECT_EQ(normal[j * n + i], normal[i * n + j]);
        }
    EXPECT_EQ(0.0f, normal[0 * n + 2]);  // [0, 10) and [10, 24) only touch
    // Row 5 has the empty range [5, 5), so its whole row must be zero.
    for (int j = 0; j < n; ++j) EXPECT_EQ(0.0f, normal[5 * n + j]);

    std::vector<float> out(n * 2, -7.0f);
    // B holds its two vectors one after the other, m floats each, while out is stored by row:
    // entry (i, c) is at i * 2 + c.
    bexoMulTransposedRanged(A.data(), n, m, B.data(), 2, out.data(), ranges.data());
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < 2; ++c) {
            double sum = 0;
            for (int k = ranges[2 * i]; k < ranges[2 * i + 1]; ++k) sum += double(A[i * m + k]) * B[c * m + k];
            EXPECT_NEAR(sum, out[i * 2 + c], 1e-4);
        }
    EXPECT_EQ(0.0f, out[5 * 2]);
    EXPECT_EQ(0.0f, out[5 * 2 + 1]);
}

TEST(MatRecord, ReshapeAssignAndOwnership) {
    bexoMat m = bexo::matCreate(2, 3);
    ASSERT_NE(nullptr, m.data);
    // This mark shows whether a reshape kept the elements or cleared them.
    m.data[4] = 5.0f;
    float* kept = m.data;
    ASSERT_TRUE(bexoMatReshape(m, 2, 3));
    EXPECT_EQ(kept, m.data);
    EXPECT_EQ(5.0f, m.data[4]);
    // The element count stays 6, yet the changed shape must still clear the contents.
    ASSERT_TRUE(bexoMatReshape(m, 3, 2));
    EXPECT_EQ(0.0f, m.data[4]);

    std::vector<float> borrowed(6, 9.0f);
    bexoMat view = bexo::matView(3, 2, borrowed.data());
    // Even with an unchanged shape, a borrowed view gets zeroed storage of its own, and the vector
    // behind it stays untouched.
    ASSERT_TRUE(bexoMatReshape(view, 3, 2));
    EXPECT_NE(borrowed.data(), view.data);
    EXPECT_EQ(0, view.external);
    EXPECT_EQ(0.0f, view.data[0]);
    EXPECT_EQ(9.0f, borrowed[0]);

    bexoMat copy = bexo::matEmpty();
    m.data[1] = 2.0f;
    // An owning source is copied element by element, whereas the borrowed source below only has
    // its pointer shared.
    ASSERT_TRUE(bexoMatAssign(copy, m));
    copy.data[1] = 3.0f;
    EXPECT_EQ(2.0f, m.data[1]);
    bexoMat sameView = bexo::matEmpty();
    bexoMat src = bexo::matView(3, 2, borrowed.data());
    ASSERT_TRUE(bexoMatAssign(sameView, src));
    EXPECT_EQ(borrowed.data(), sameView.data);
    bexo::matFreeData(sameView);  // borrowed: not freed
    EXPECT_EQ(9.0f, borrowed[0]);

    bexoMat t = bexoMatTranspose(m);
    EXPECT_EQ(2, t.rows);
    EXPECT_EQ(3, t.cols);
    // Element (1, 0) of the 3x2 matrix is at index 2 and lands at (0, 1) of the 2x3 one, index 1.
    EXPECT_EQ(m.data[1 * 2 + 0], t.data[0 * 3 + 1]);
    bexoMat p = bexoMatMul(m, t);  // 3x3
    EXPECT_EQ(3, p.rows);
    EXPECT_EQ(3, p.cols);
    EXPECT_EQ(m.data[2] * m.data[2] + m.data[3] * m.data[3], p.data[4]);
    // view is freed here because the reshape made it an owner; src still borrows and needs no
    // freeing.
    for (bexoMat* r : {&m, &view, &copy, &t, &p}) bexo::matFreeData(*r);
}

TEST(MatRecord, FailedAllocationsLeaveEmptyRecords) {
    const int64_t live = bexo::liveAllocations();
    {
        ScopedFault fault(bexo::hookAlloc, 1);
        bexoMat m = bexo::matCreate(3, 3);
        EXPECT_EQ(nullptr, m.data);
        EXPECT_EQ(0, m.rows);
    }
    {
        ScopedFault fault(bexo::hookAlloc, 2);  // the record after its elements
        EXPECT_EQ(nullptr, bexo::matNew(4, 1));
    }
    // When the record's allocation fails, the elements already obtained must be given back, or
    // this count would be one higher.
    EXPECT_EQ(live, bexo::liveAllocations());
}

TEST(CameraParams, IntrinsicsProjectorAndInverse) {
    PanoCameraParams def;
    bexoMat K0 = def.intrinsicMatrix();
    // Indices 0, 4 and 8 are the diagonal, so the default intrinsics are the identity.
    for (int e = 0; e < 9; ++e) EXPECT_EQ((e % 4 == 0) ? 1.0f : 0.0f, K0.data[e]);
    bexo::matFreeData(K0);

    PanoCameraParams cam;
    cam.focal = 1000.0f;
    cam.ppx = 320.0f;
    cam.ppy = 240.0f;
    bexoMat K = cam.intrinsicMatrix();
    const float expectedK[9] = {1000, 0, 320, 0, 1000, 240, 0, 0, 1};
    for (int e = 0; e < 9; ++e) EXPECT_EQ(expectedK[e], K.data[e]);
    bexoProjector* proj = new bexoProjector();
    // Set before setCamera to prove that the call leaves the scale alone.
    proj->scale = 3.0f;
    proj->setCamera(K, cam.R);
    EXPECT_EQ(3.0f, proj->scale);
    // With an unrotated camera this is the plain inverse of K: 1 / 1000 = 0.001, -320 / 1000 =
    // -0.32 and -240 / 1000 = -0.24.
    const double expectedInv[9] = {0.001, 0, -0.32, 0, 0.001, -0.24, 0, 0, 1};
    for (int e = 0; e < 9; ++e) {
        EXPECT_NEAR(expectedInv[e], proj->RKinv[e], 1e-7);
        EXPECT_EQ(expectedK[e], proj->KRinv[e]);
    }
    // (320, 240) is the ray (0, 0, 1) and back.
    const float* M = proj->RKinv;
    EXPECT_NEAR(0.0, M[0] * 320 + M[1] * 240 + M[2], 1e-6);
    EXPECT_NEAR(0.0, M[3] * 320 + M[4] * 240 + M[5], 1e-6);
    EXPECT_NEAR(1.0, M[6] * 320 + M[7] * 240 + M[8], 1e-6);
    const float* B = proj->KRinv;
    // Applying the matrix to the ray (0, 0, 1) picks its third column, and dividing by the last
    // entry gives the pixel.
    EXPECT_EQ(320.0f, B[2] / B[8]);
    EXPECT_EQ(240.0f, B[5] / B[8]);
    delete proj;

    std::vector<float> two = {1, 2, 3, 4};
    bexoMat small = bexo::matView(2, 2, two.data());
    bexoMat none = bexoMatInvert3x3(small);
    EXPECT_EQ(nullptr, none.data);
    EXPECT_EQ(0, none.rows);
    EXPECT_EQ(0, none.cols);
    EXPECT_EQ(0, none.dims);

    // Three rows but only three elements: nothing may be read past them.
    std::vector<float> column = {1, 2, 3};
    bexoMat tall = bexo::matView(3, 1, column.data());
    bexoMat refused = bexoMatInvert3x3(tall);
    EXPECT_EQ(nullptr, refused.data);
    EXPECT_EQ(0, refused.rows);

    bexoMat inv = bexoMatInvert3x3(K);
    EXPECT_EQ(2, inv.dims);
    for (int e = 0; e < 9; ++e) EXPECT_NEAR(expectedInv[e], inv.data[e], 1e-7);
    bexo::matFreeData(inv);
    bexo::matFreeData(K);
}

TEST(CameraParams, AssignmentOwnsItsRotation) {
    // Declared before src, so the storage is still alive when src's destructor runs.
    std::vector<float> borrowed = {0, -1, 0, 1, 0, 0, 0, 0, 1};
    PanoCameraParams src;
    // The default rotation is released first, as overwriting the record would lose its pointer.
    bexo::matFreeData(src.R);
    src.R = bexo::matView(3, 3, borrowed.data());
    src.focal = 700.0f;
    PanoCameraParams dst;
    // Unlike bexoMatAssign, this copies the elements of a borrowed rotation too, so the later
    // write to borrowed must not reach dst.
    dst = src;
    EXPECT_EQ(0, dst.R.external);
    EXPECT_NE(borrowed.data(), dst.R.data);
    borrowed[1] = 5.0f;
    EXPECT_EQ(-1.0f, dst.R.data[1]);
    EXPECT_EQ(700.0f, dst.focal);
    PanoCameraParams copy(dst);
    PanoCameraParams& self = copy;
    // Assigning an object to itself must not release the rotation before reading it.
    copy = self;
    EXPECT_EQ(-1.0f, copy.R.data[1]);
    EXPECT_EQ(1.0f, copy.R.data[3]);
    bexo::matFreeData(src.R);  // borrowed: the destructor must not free it either
}

TEST(CameraParams, CameraArrays) {
    const int64_t live = bexo::liveAllocations();
    PanoCameraParams* cams = bexo::cameraArrayNew(4);
    ASSERT_NE(nullptr, cams);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(1.0f, cams[i].focal);
        ASSERT_TRUE(cams[i].valid());
        EXPECT_EQ(1.0f, cams[i].R.data[8]);
    }
    // The count passed here matches the one given to cameraArrayNew.
    bexo::cameraArrayDelete(cams, 4);
    // Failing any of the first five allocations must give null, and whatever was obtained before
    // the failure must be released for the final count to match.
    for (int64_t nth = 1; nth <= 5; ++nth) {
        ScopedFault fault(bexo::hookAlloc, nth);
        EXPECT_EQ(nullptr, bexo::cameraArrayNew(4)) << nth;
    }
    EXPECT_EQ(live, bexo::liveAllocations());
}

}  // namespace
