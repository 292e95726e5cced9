// Every resource failure of a whole panorama and a whole tracking sweep ends
// cleanly. The e2e suite takes a spread of failure points; the full sweep of
// every point is in the slow suite.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/registration_thread.h"
#include "support/fault_sweep.h"

namespace {

class FaultInjection : public ::testing::TestWithParam<bexo::HookKind> {
protected:
    void SetUp() override { bexo::regThreadSetExitDelayForTesting(0); }
    void TearDown() override {
        bexo::hookReset();
        bexo::regThreadSetExitDelayForTesting(1000000);
    }
    // About 12 failure points spread over the run, always the first one
    // (the sanitizer and emulated builds run this too).
    static int64_t strideFor(int64_t total) { return std::max<int64_t>(1, total / 12); }
};

TEST_P(FaultInjection, PanoramaEndsCleanlyAndTheNextOneWorks) {
    faultSweepPanorama(GetParam(), strideFor(panoramaHookCalls(GetParam())), 2);
}

TEST_P(FaultInjection, TrackingSweepEndsCleanlyAndTheNextOneWorks) {
    faultSweepTracking(GetParam(), strideFor(trackingHookCalls(GetParam())), 2);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FaultInjection,
                         ::testing::Values(bexo::hookAlloc, bexo::hookThread, bexo::hookMutexInit,
                                           bexo::hookCondInit),
                         faultHookCaseName);

}  // namespace
