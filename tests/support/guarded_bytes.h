// Bytes between two pages that cannot be read: a read before the start of a
// buffer whose size is a multiple of the page size, or past the end of any
// buffer, faults in any build.
#ifndef BEXO_TESTS_GUARDED_BYTES_H
#define BEXO_TESTS_GUARDED_BYTES_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

class GuardedBytes {
public:
    explicit GuardedBytes(size_t n) : size_(n), page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
        span_ = (n + page_ - 1) / page_ * page_ + 2 * page_;
        base_ = static_cast<uint8_t*>(
            mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base_, page_, PROT_NONE);
        mprotect(base_ + span_ - page_, page_, PROT_NONE);
    }
    ~GuardedBytes() { munmap(base_, span_); }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    // Ends exactly where the second guard page begins.
    uint8_t* data() { return base_ + span_ - page_ - size_; }
    static size_t pageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

private:
    size_t size_, page_, span_;
    uint8_t* base_;
};

#endif
