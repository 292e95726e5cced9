#include <gtest/gtest.h>

#include <vector>

#include "compositing/composition.h"
#include "common/stitching_state.h"
#include "platform/memory.h"
#include "platform/test_hooks.h"
#include "support/fault_injection.h"
#include "support/prepared_panorama.h"

namespace {

PreparedLayout sixKeyFrames() {
    PreparedLayout l = preparedLayout(640, 480, 800, 600, 600, {0, 250, 510, 760, 1001, 1250});
    l.exposure = {1.0, 1.05, 0.97, 1.0, 1.08, 1.0};
    return l;
}

// Loading and strip writing beside the composition give the very bytes of
// a run that waits for each helper as soon as it has started.
TEST(CompositionThreads, OverlappedHelpersGiveTheSequentialResult) {
    PreparedPanorama p(sixKeyFrames());
    ASSERT_NE(p.state, nullptr);
    bexo::compositionSetSequentialForTesting(true);
    const std::vector<uint8_t> sequential = p.compose();
    bexo::compositionSetSequentialForTesting(false);
    ASSERT_FALSE(sequential.empty());
    for (int run = 0; run < 3; ++run) {
        p.store();
        const int64_t threads = bexo::liveThreads();
        EXPECT_EQ(p.compose(), sequential) << "run " << run;
        EXPECT_EQ(bexo::liveThreads(), threads);
    }
}

// A helper thread that cannot be started ends the composition without a
// result and with every started thread joined; the next one works.
TEST(CompositionThreads, HelperStartFailureIsClean) {
    PreparedPanorama p(preparedLayout(320, 240, 400, 300, 300, {0, 150, 300, 450}));
    ASSERT_NE(p.state, nullptr);
    const std::vector<uint8_t> reference = p.compose();
    ASSERT_FALSE(reference.empty());
    int failures = 0;
    // The four pool threads come first, then loaders and writers alternate.
    for (int64_t n = 5; n <= 12; ++n) {
        const int64_t threads = bexo::liveThreads(), allocs = bexo::liveAllocations();
        p.store();
        uint8_t* out = nullptr;
        bool fired = false;
        {
            ScopedFault fault(bexo::hookThread, n);
            uint32_t size = 0;
            out = p.composeRaw(&size);
            fired = bexo::hookFired(bexo::hookThread);
        }
        if (fired) {
            EXPECT_EQ(out, nullptr) << n;
            ++failures;
        }
        bexo::heapFree(out);
        EXPECT_EQ(bexo::liveThreads(), threads) << n;
        EXPECT_EQ(bexo::liveAllocations(), allocs) << n;
    }
    EXPECT_GE(failures, 6);
    p.store();
    EXPECT_EQ(p.compose(), reference);
}

}  // namespace
