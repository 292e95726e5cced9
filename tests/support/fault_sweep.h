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
inline std::string faultHookCaseName(const ::testing::TestParamInfo<bexo::HookKind>& info) {
    switch (info.param) {
        case bexo::hookAlloc: return "Alloc";
        case bexo::hookThread: return "Thread";
        case bexo::hookMutexInit: return "MutexInit";
        default: return "CondInit";
    }
}

// Calls of `kind` made by one clean run.
int64_t panoramaHookCalls(bexo::HookKind kind);
int64_t trackingHookCalls(bexo::HookKind kind);

// Non-fatal GoogleTest failures name N and the kind. `checkEvery` runs the
// clean follow-up after every k-th armed run (1: after each).
void faultSweepPanorama(bexo::HookKind kind, int64_t stride, int64_t checkEvery = 1);
void faultSweepTracking(bexo::HookKind kind, int64_t stride, int64_t checkEvery = 1);

#endif
