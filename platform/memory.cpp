/*
 * Wraps malloc, calloc and free so that allocations first ask the fault hook and the live count
 * follows only real blocks.
 */
#include "platform/memory.h"

#include <cstdlib>

#include "platform/test_hooks.h"

namespace bexo {

void* heapAlloc(size_t size) {
    if (hookShouldFail(hookAlloc)) return nullptr;
    // One byte for size zero, so null means failure.
    void* p = std::malloc(size ? size : 1);
    if (p) countAlloc(1);
    return p;
}

void* heapAllocZeroed(size_t count, size_t size) {
    if (hookShouldFail(hookAlloc)) return nullptr;
    void* p = std::calloc(count ? count : 1, size ? size : 1);
    if (p) countAlloc(1);
    return p;
}

void heapFree(void* p) {
    if (!p) return;
    countAlloc(-1);
    std::free(p);
}

}  // namespace bexo
