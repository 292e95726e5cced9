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

HookState gHooks[BEXO_HOOK_KINDS];
std::atomic<int64_t> gLiveAllocs{0};
std::atomic<int64_t> gLiveThreads{0};

void arm(BexoHookKind kind, int64_t n, bool from) {
    HookState& h = gHooks[kind];
    h.armed.store(false);
    h.calls.store(0);
    h.fired.store(false);
    h.failAt.store(n > 0 ? n : 0);
    h.failAfter.store(from);
    h.armed.store(n > 0);
}

}  // namespace

void bexoHookFailNth(BexoHookKind kind, int64_t n) { arm(kind, n, false); }
void bexoHookFailFrom(BexoHookKind kind, int64_t n) { arm(kind, n, true); }

void bexoHookReset() {
    for (int k = 0; k < BEXO_HOOK_KINDS; ++k) arm(static_cast<BexoHookKind>(k), 0, false);
}

int64_t bexoHookCalls(BexoHookKind kind) { return gHooks[kind].calls.load(); }
bool bexoHookFired(BexoHookKind kind) { return gHooks[kind].fired.load(); }

bool bexoHookShouldFail(BexoHookKind kind) {
    HookState& h = gHooks[kind];
    int64_t call = h.calls.fetch_add(1, std::memory_order_relaxed) + 1;
    if (!h.armed.load(std::memory_order_relaxed)) return false;
    int64_t at = h.failAt.load();
    bool fail = h.failAfter.load() ? call >= at : call == at;
    if (fail) h.fired.store(true);
    return fail;
}

int64_t bexoLiveAllocations() { return gLiveAllocs.load(); }
int64_t bexoLiveThreads() { return gLiveThreads.load(); }
void bexoCountAlloc(int delta) { gLiveAllocs.fetch_add(delta, std::memory_order_relaxed); }
void bexoCountThread(int delta) { gLiveThreads.fetch_add(delta, std::memory_order_relaxed); }
