// The library's heap. Every allocation of the library goes through here so
// that tests can fail the N-th one and count what is still live.
#ifndef BEXO_PLATFORM_MEMORY_H
#define BEXO_PLATFORM_MEMORY_H

#include <cstddef>
#include <new>
#include <utility>

// General heap: plain arrays. Returns null on failure; bexoFree accepts null.
void* bexoMalloc(size_t size);
void* bexoCalloc(size_t count, size_t size);
void bexoFree(void* p);

// Typed arrays from the general heap (value-initialised).
template <typename T>
T* bexoAllocArray(size_t count) {
    if (count > static_cast<size_t>(-1) / sizeof(T)) return nullptr;
    return static_cast<T*>(bexoCalloc(count ? count : 1, sizeof(T)));
}

// Object heap: records and objects. Returns null on failure.
template <typename T, typename... Args>
T* bexoNew(Args&&... args) {
    void* p = bexoMalloc(sizeof(T));
    if (!p) return nullptr;
    return new (p) T(std::forward<Args>(args)...);
}

template <typename T>
void bexoDelete(T* p) {
    if (!p) return;
    p->~T();
    bexoFree(const_cast<void*>(static_cast<const volatile void*>(p)));
}

#endif
