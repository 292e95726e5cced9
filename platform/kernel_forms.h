// Which form each family of vector kernels runs in. The processor is looked
// up once here; each family keeps a table of function pointers (one call a
// row or a block), filled once for this processor, and a second table of its
// portable forms (plain C++, the same bytes) that tests can force.
#ifndef BEXO_PLATFORM_KERNEL_FORMS_H
#define BEXO_PLATFORM_KERNEL_FORMS_H

namespace bexo {

// What the kernels can use beyond the target's baseline (SSE2 on x86-64,
// NEON on AArch64, both always there). Looked up once.
struct ProcessorFeatures {
    bool fma;      // x86-64: the fused multiply-add instruction
    bool avx2;     // x86-64: AVX2
    bool avx2Fma;  // x86-64: AVX2 and the fused multiply-add
};
const ProcessorFeatures& processorFeatures();

// While set, every family runs its portable forms (for tests; any thread).
void setPortableKernelsForTesting(bool portable);
bool portableKernelsForced();

// True when kernels with fused multiply-adds run their variant with the
// instruction: x86-64 processors that have it, unless the portable forms are
// forced. (On AArch64 the portable variant is the instruction itself.)
bool useFusedInstruction();

// A family's table: the one that forProcessor fills at first use (once,
// whichever thread comes first), or the portable one while it is forced.
template <class Table, Table (*forProcessor)()>
inline const Table& pickKernels(const Table& portable) {
    static const Table filled = forProcessor();
    return portableKernelsForced() ? portable : filled;
}

}  // namespace bexo

#if defined(__x86_64__)
// Kernel forms compiled for more than the baseline, run only where
// processorFeatures() has them.
#define KAMO_FMA_TARGET __attribute__((target("fma")))
#define KAMO_AVX2_TARGET __attribute__((target("avx2,fma")))
#endif

#endif
