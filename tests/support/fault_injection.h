// Scoped arming of the platform's fault hooks.
#ifndef BEXO_TESTS_FAULT_INJECTION_H
#define BEXO_TESTS_FAULT_INJECTION_H

#include "platform/test_hooks.h"

// Non-copyable so that one arming is matched by one reset, which also runs on early returns and
// failed assertions.
class ScopedFault {
public:
    ScopedFault(bexo::HookKind kind, int64_t nth) { bexo::hookFailNth(kind, nth); }
    ~ScopedFault() { bexo::hookReset(); }
    ScopedFault(const ScopedFault&) = delete;
    ScopedFault& operator=(const ScopedFault&) = delete;
};

#endif
