// Every failure point of a whole panorama and tracking sweep, one by one.
#include <gtest/gtest.h>

#include "engine/registration_thread.h"
#include "support/fault_sweep.h"

namespace {

class FaultInjectionSlow : public ::testing::TestWithParam<bexo::HookKind> {
protected:
    void SetUp() override { bexo::regThreadSetExitDelayForTesting(0); }
    void TearDown() override {
        bexo::hookReset();
        bexo::regThreadSetExitDelayForTesting(1000000);
    }
};

// The clean follow-up runs after every 16th failure point (after each for
// the few thread and lock points).
TEST_P(FaultInjectionSlow, EveryFailurePointOfAPanorama) {
    faultSweepPanorama(GetParam(), 1, GetParam() == bexo::hookAlloc ? 16 : 1);
}

TEST_P(FaultInjectionSlow, EveryFailurePointOfATrackingSweep) {
    faultSweepTracking(GetParam(), 1, GetParam() == bexo::hookAlloc ? 16 : 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FaultInjectionSlow,
                         ::testing::Values(bexo::hookAlloc, bexo::hookThread, bexo::hookMutexInit,
                                           bexo::hookCondInit),
                         faultHookCaseName);

}  // namespace
