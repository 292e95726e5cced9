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
    bexoHookReset();
    ASSERT_TRUE(panoCameraWarpMatrix(camera, M));
    for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(M[i], K[i]) << i;
    const int64_t calls = bexoHookCalls(BEXO_HOOK_ALLOC);
    ASSERT_GE(calls, 1);
    for (int64_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE(n);
        const int64_t before = bexoLiveAllocations();
        ScopedFault fault(BEXO_HOOK_ALLOC, n);
        EXPECT_FALSE(panoCameraWarpMatrix(camera, M));
        EXPECT_EQ(bexoLiveAllocations(), before);
    }
    bexoHookReset();
    EXPECT_TRUE(panoCameraWarpMatrix(camera, M));
}

}  // namespace
