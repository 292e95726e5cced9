// Runs a whole panorama or tracking sweep once per armed failure: the N-th
// call of one hook kind fails, for N = 1, 1 + stride, ... up to the calls a
// clean run makes. Each run must end with public statuses, leave no library
// memory or thread behind, and the next clean run must give the reference
// result again.
#ifndef BEXO_TESTS_FAULT_SWEEP_H
#define BEXO_TESTS_FAULT_SWEEP_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/test_hooks.h"

// Case name of a sweep parameterised by the failing hook kind.
inline std::string faultHookCaseName(const ::testing::TestParamInfo<BexoHookKind>& info) {
    switch (info.param) {
        case BEXO_HOOK_ALLOC: return "Alloc";
        case BEXO_HOOK_THREAD: return "Thread";
        case BEXO_HOOK_MUTEX_INIT: return "MutexInit";
        default: return "CondInit";
    }
}

// Calls of `kind` made by one clean run.
int64_t panoramaHookCalls(BexoHookKind kind);
int64_t trackingHookCalls(BexoHookKind kind);

// Non-fatal GoogleTest failures name N and the kind. `checkEvery` runs the
// clean follow-up after every k-th armed run (1: after each).
void faultSweepPanorama(BexoHookKind kind, int64_t stride, int64_t checkEvery = 1);
void faultSweepTracking(BexoHookKind kind, int64_t stride, int64_t checkEvery = 1);

#endif
