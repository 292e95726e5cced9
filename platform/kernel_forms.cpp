/*
 * Looks up the processor once, on first use, and answers which kernel forms may run. The features
 * stay fixed afterwards, while the forced flag is read anew at each query, so tests can switch it
 * during a run.
 */
#include "platform/kernel_forms.h"

#include <atomic>

namespace {

std::atomic<bool> portableForced{false};

bexo::ProcessorFeatures lookUpProcessor() {
    // These stay false on targets other than x86-64.
    bexo::ProcessorFeatures f{false, false, false};
#if defined(__x86_64__)
    __builtin_cpu_init();
    f.fma = __builtin_cpu_supports("fma");
    f.avx2 = __builtin_cpu_supports("avx2");
    f.avx2Fma = f.fma && f.avx2;
#endif
    return f;
}

}  // namespace

namespace bexo {

const ProcessorFeatures& processorFeatures() {
    static const ProcessorFeatures features = lookUpProcessor();
    return features;
}

void setPortableKernelsForTesting(bool portable) {
    portableForced.store(portable, std::memory_order_relaxed);
}

bool portableKernelsForced() { return portableForced.load(std::memory_order_relaxed); }

bool useFusedInstruction() { return processorFeatures().fma && !portableKernelsForced(); }

}  // namespace bexo
