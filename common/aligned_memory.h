// Zeroed buffers on the alignment the image kernels load at.
#ifndef BEXO_COMMON_ALIGNED_MEMORY_H
#define BEXO_COMMON_ALIGNED_MEMORY_H

#include <stddef.h>
#include <stdint.h>

uint8_t* allocAlignedZeroed(size_t size, uint32_t alignment);
void freeAligned(uint8_t* p);

#endif
