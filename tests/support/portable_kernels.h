// Forces the kernels' portable forms while it lives (the switch is
// process-wide; tests that use it run their cases one after the other).
#ifndef BEXO_TESTS_PORTABLE_KERNELS_H
#define BEXO_TESTS_PORTABLE_KERNELS_H

#include "platform/kernel_forms.h"

class PortableKernels {
public:
    explicit PortableKernels(bool forced = true) { bexo::setPortableKernelsForTesting(forced); }
    ~PortableKernels() { bexo::setPortableKernelsForTesting(false); }
    PortableKernels(const PortableKernels&) = delete;
    PortableKernels& operator=(const PortableKernels&) = delete;
};

#endif
