// Fault injection and live-resource counters of the platform layer. Tests
// arm a failure for the N-th call of one kind (1-based, counted from arming);
// when nothing is armed the check is one relaxed load.
#ifndef BEXO_PLATFORM_TEST_HOOKS_H
#define BEXO_PLATFORM_TEST_HOOKS_H

#include <cstdint>

enum BexoHookKind {
    BEXO_HOOK_ALLOC = 0,       // every heap, object and aligned allocation
    BEXO_HOOK_MUTEX_INIT = 1,  // BEXO::MutexInit and bexoMutexInit
    BEXO_HOOK_COND_INIT = 2,   // BEXO::ConditionInit and bexoCondInit
    BEXO_HOOK_THREAD = 3,      // BEXO::ThreadCreate and bexoThreadStart
    BEXO_HOOK_KINDS = 4
};

// Make the n-th next call of this kind fail (n >= 1); 0 disarms.
void bexoHookFailNth(BexoHookKind kind, int64_t n);
// Make every call of this kind from the n-th on fail.
void bexoHookFailFrom(BexoHookKind kind, int64_t n);
void bexoHookReset();
// Calls of this kind since the last arming or reset.
int64_t bexoHookCalls(BexoHookKind kind);
// True when an armed failure has fired since the last arming or reset.
bool bexoHookFired(BexoHookKind kind);

// Returns true when this call must fail; counts the call.
bool bexoHookShouldFail(BexoHookKind kind);

// Live counts: allocations not yet freed, threads started and not yet joined.
int64_t bexoLiveAllocations();
int64_t bexoLiveThreads();

// Internal: maintained by the platform layer.
void bexoCountAlloc(int delta);
void bexoCountThread(int delta);

#endif
