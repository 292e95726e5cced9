// The two variants of kernels with fused multiply-adds: with the instruction
// (x86-64 processors that have it, compiled for that target) and with the
// portable form, which rounds once as the instruction does.
#ifndef BEXO_COMPOSITING_FMA_VARIANTS_H
#define BEXO_COMPOSITING_FMA_VARIANTS_H

#include "compositing/reciprocal_estimates.h"
#include "platform/kernel_forms.h"

// For a kernel body (and what it calls) that a variant wrapper compiles for
// its own target.
#define KAMO_ALWAYS_INLINE __attribute__((always_inline)) inline

namespace bexo {

// The fused multiply-add of the kernels' portable forms. On AArch64 this is
// the instruction itself.
struct PortableFma {
    static inline float fma(float a, float b, float c) {
#if defined(__aarch64__)
        return __builtin_fmaf(a, b, c);
#else
        return fmaPortable(a, b, c);
#endif
    }
};

#if defined(__x86_64__)
struct FusedFma {
    KAMO_FMA_TARGET static inline float fma(float a, float b, float c) {
        return __builtin_fmaf(a, b, c);
    }
};
#endif

// Kernel<Fma>::run (an always-inlined kernel body) as a plain function of
// each variant, for the kernel tables.
template <template <class> class Kernel, class... Args>
void runPortableFma(Args... args) {
    Kernel<PortableFma>::run(args...);
}

#if defined(__x86_64__)
template <template <class> class Kernel, class... Args>
KAMO_FMA_TARGET void runFused(Args... args) {
    Kernel<FusedFma>::run(args...);
}
#endif

// A table entry of type Fn: Kernel in the variant with the instruction when
// `fused`, else in the portable one.
template <template <class> class Kernel, class Fn>
Fn fmaVariant(bool fused) {
#if defined(__x86_64__)
    if (fused) return &runFused<Kernel>;
#else
    (void)fused;
#endif
    return &runPortableFma<Kernel>;
}

// Runs Kernel in the variant that useFusedInstruction picks now: for the
// entries that tests call to compare the variants.
template <template <class> class Kernel, class... Args>
inline void runWithFma(Args... args) {
#if defined(__x86_64__)
    if (useFusedInstruction()) {
        runFused<Kernel>(args...);
        return;
    }
#endif
    Kernel<PortableFma>::run(args...);
}

}  // namespace bexo

#endif
