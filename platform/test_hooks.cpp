/*
 * Keeps one set of atomic counters per hook kind, plus live totals for allocations and threads.
 * Arming restarts a kind's call count, and each hookShouldFail call then advances it and compares
 * it with the armed position.
 */
#include "platform/test_hooks.h"

#include <atomic>

namespace {

struct HookState {
    std::atomic<bool> armed{false};
    std::atomic<int64_t> calls{0};
    std::atomic<int64_t> failAt{0};   // 0: none
    std::atomic<bool> failAfter{false};
    std::atomic<bool> fired{false};
};

HookState gHooks[bexo::hookKinds];
std::atomic<int64_t> gLiveAllocs{0};
std::atomic<int64_t> gLiveThreads{0};

void arm(bexo::HookKind kind, int64_t n, bool from) {
    HookState& h = gHooks[kind];
    // Disarmed first and armed again last, so the fields in between change while the hook is off.
    h.armed.store(false);
    h.calls.store(0);
    h.fired.store(false);
    h.failAt.store(n > 0 ? n : 0);
    h.failAfter.store(from);
    h.armed.store(n > 0);
}

}  // namespace

namespace bexo {

void hookFailNth(HookKind kind, int64_t n) { arm(kind, n, false); }
void hookFailFrom(HookKind kind, int64_t n) { arm(kind, n, true); }

void hookReset() {
    for (int k = 0; k < hookKinds; ++k) arm(static_cast<HookKind>(k), 0, false);
}

int64_t hookCalls(HookKind kind) { return gHooks[kind].calls.load(); }
bool hookFired(HookKind kind) { return gHooks[kind].fired.load(); }

bool hookShouldFail(HookKind kind) {
    HookState& h = gHooks[kind];
    // Counted before the armed test, so hookCalls also works with nothing armed. fetch_add gives
    // the old value, hence the + 1.
    int64_t call = h.calls.fetch_add(1, std::memory_order_relaxed) + 1;
    if (!h.armed.load(std::memory_order_relaxed)) return false;
    int64_t at = h.failAt.load();
    // With n = 3, hookFailNth fails call 3 alone, while hookFailFrom fails calls 3, 4 and so on.
    bool fail = h.failAfter.load() ? call >= at : call == at;
    if (fail) h.fired.store(true);
    return fail;
}

int64_t liveAllocations() { return gLiveAllocs.load(); }
int64_t liveThreads() { return gLiveThreads.load(); }
void countAlloc(int delta) { gLiveAllocs.fetch_add(delta, std::memory_order_relaxed); }
void countThread(int delta) { gLiveThreads.fetch_add(delta, std::memory_order_relaxed); }

}  // namespace bexo
