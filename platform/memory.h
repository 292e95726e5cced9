// The library's heap. Every allocation of the library goes through here so
// that tests can fail the N-th one and count what is still live.
#ifndef BEXO_PLATFORM_MEMORY_H
#define BEXO_PLATFORM_MEMORY_H

#include <cstddef>
#include <new>
#include <utility>

namespace bexo {

// General heap: plain arrays. Returns null on failure; heapFree accepts null.
void* heapAlloc(size_t size);
void* heapAllocZeroed(size_t count, size_t size);
void heapFree(void* p);

// Typed arrays from the general heap (value-initialised).
template <typename T>
T* heapArray(size_t count) {
    if (count > static_cast<size_t>(-1) / sizeof(T)) return nullptr;
    return static_cast<T*>(heapAllocZeroed(count ? count : 1, sizeof(T)));
}

// Object heap: records and objects. Returns null on failure.
template <typename T, typename... Args>
T* heapNew(Args&&... args) {
    void* p = heapAlloc(sizeof(T));
    if (!p) return nullptr;
    return new (p) T(std::forward<Args>(args)...);
}

template <typename T>
void heapDelete(T* p) {
    if (!p) return;
    p->~T();
    heapFree(const_cast<void*>(static_cast<const volatile void*>(p)));
}

}  // namespace bexo

#endif
