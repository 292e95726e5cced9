/*
 * Hands out zero-filled blocks from ivuMemAlloc; they have to go back through freeAligned, which
 * accepts null.
 */
#include "common/aligned_memory.h"

#include <cstring>

#include "platform/android_log.h"
#include "platform/ivu.h"

#define ALIGNED_LOG(...) __android_log_print(ANDROID_LOG_DEBUG, "Panorama", __VA_ARGS__)

uint8_t* allocAlignedZeroed(size_t size, uint32_t alignment) {
    // ivuMemAlloc is given a 32-bit size, so a larger request is refused instead of being cut to a
    // smaller block.
    if (size > UINT32_MAX) {
        ALIGNED_LOG("Failed to allocate memory space.\n");
        return nullptr;
    }
    uint8_t* p = static_cast<uint8_t*>(ivuMemAlloc(static_cast<uint32_t>(size), alignment));
    if (!p) {
        ALIGNED_LOG("Failed to allocate memory space.\n");
        return nullptr;
    }
    std::memset(p, 0, size);
    return p;
}

void freeAligned(uint8_t* p) {
    if (p) ivuMemFree(p);
}
