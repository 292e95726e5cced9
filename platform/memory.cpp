#include "platform/memory.h"

#include <cstdlib>

#include "platform/test_hooks.h"

void* bexoMalloc(size_t size) {
    if (bexoHookShouldFail(BEXO_HOOK_ALLOC)) return nullptr;
    void* p = std::malloc(size ? size : 1);
    if (p) bexoCountAlloc(1);
    return p;
}

void* bexoCalloc(size_t count, size_t size) {
    if (bexoHookShouldFail(BEXO_HOOK_ALLOC)) return nullptr;
    void* p = std::calloc(count ? count : 1, size ? size : 1);
    if (p) bexoCountAlloc(1);
    return p;
}

void bexoFree(void* p) {
    if (!p) return;
    bexoCountAlloc(-1);
    std::free(p);
}
