// A camera's warp matrix when the storage of its intrinsic matrix or of the
// rotation copy cannot be had: a refusal, never a read of missing elements.
#include <gtest/gtest.h>

#include "camera/camera_params.h"
#include "camera/keyframe_bundle.h"
#include "support/fault_injection.h"

namespace {

TEST(CameraWarpMatrixFaults, EachFailedAllocationIsRefused) {
    PanoCameraParams camera;
    ASSERT_TRUE(camera.valid());
    camera.focal = 300.0f;
    camera.aspect = 1.0f;
    camera.ppx = 160.0f;
    camera.ppy = 120.0f;
    float M[9];
    // With the identity rotation the matrix is K itself.
    const float K[9] = {300, 0, 160, 0, 300, 120, 0, 0, 1};
    // The clean call, then each of its allocations failing in turn.
    bexo::hookReset();
    ASSERT_TRUE(bexo::cameraWarpMatrix(camera, M));
    for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(M[i], K[i]) << i;
    const int64_t calls = bexo::hookCalls(bexo::hookAlloc);
    ASSERT_GE(calls, 1);
    for (int64_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE(n);
        const int64_t before = bexo::liveAllocations();
        ScopedFault fault(bexo::hookAlloc, n);
        EXPECT_FALSE(bexo::cameraWarpMatrix(camera, M));
        EXPECT_EQ(bexo::liveAllocations(), before);
    }
    bexo::hookReset();
    EXPECT_TRUE(bexo::cameraWarpMatrix(camera, M));
}

}  // namespace
