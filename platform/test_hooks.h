// Fault injection and live-resource counters of the platform layer. Tests
// arm a failure for the N-th call of one kind (1-based, counted from arming);
// when nothing is armed the check is one relaxed load.
#ifndef BEXO_PLATFORM_TEST_HOOKS_H
#define BEXO_PLATFORM_TEST_HOOKS_H

#include <cstdint>

namespace bexo {

enum HookKind {
    hookAlloc = 0,       // every heap, object and aligned allocation
    hookMutexInit = 1,  // BEXO::MutexInit and mutexInit
    hookCondInit = 2,   // BEXO::ConditionInit and condInit
    hookThread = 3,      // BEXO::ThreadCreate and threadStart
    hookKinds = 4
};

// Make the n-th next call of this kind fail (n >= 1); 0 disarms.
void hookFailNth(HookKind kind, int64_t n);
// Make every call of this kind from the n-th on fail.
void hookFailFrom(HookKind kind, int64_t n);
void hookReset();
// Calls of this kind since the last arming or reset.
int64_t hookCalls(HookKind kind);
// True when an armed failure has fired since the last arming or reset.
bool hookFired(HookKind kind);

// Returns true when this call must fail; counts the call.
bool hookShouldFail(HookKind kind);

// Live counts: allocations not yet freed, threads started and not yet joined.
int64_t liveAllocations();
int64_t liveThreads();

// Internal: maintained by the platform layer.
void countAlloc(int delta);
void countThread(int delta);

}  // namespace bexo

#endif
