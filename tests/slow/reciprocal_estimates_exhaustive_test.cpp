// The kernels' inlined reciprocal estimates against the general emulation on
// every one of the 2^32 float inputs (several seconds even on many threads).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "compositing/reciprocal_estimates.h"

using bexo::detail::bitsOf;
using bexo::detail::floatOf;

TEST(ReciprocalEstimatesSlow, InlinedFormsEqualTheEmulationOnEveryInput) {
    // hardware_concurrency() may report 0 when the count is unknown; the inner max keeps the
    // divisor below at one or more.
    const int kThreads = int(std::min(8u, std::max(1u, std::thread::hardware_concurrency())));
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so no lock is needed. The all-ones mark cannot be an
    // input, as those stay below 2^32.
    std::vector<uint64_t> firstBad(kThreads, ~uint64_t(0));
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, kThreads, &firstBad] {
            const uint64_t all = uint64_t(1) << 32;
            const uint64_t begin = all / kThreads * t;
            // The last slice runs to the end to take the division's remainder: 3 threads get
            // 1431655765 inputs each, which leaves one over.
            const uint64_t end = t + 1 == kThreads ? all : all / kThreads * (t + 1);
            for (uint64_t i = begin; i < end; ++i) {
                const float x = floatOf(uint32_t(i));
                // Bits are compared since a NaN never equals itself as a float and +0 equals -0.
                if (bitsOf(bexo::recipEstimate(x)) != bitsOf(bexo::recipEstimateGeneral(x)) ||
                    bitsOf(bexo::rsqrtEstimate(x)) != bitsOf(bexo::rsqrtEstimateGeneral(x))) {
                    firstBad[t] = i;
                    return;
                }
            }
        });
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(firstBad[t], ~uint64_t(0)) << std::hex << firstBad[t];
}
