// Replays the fuzz seeds and every kept fuzz finding through the fuzz bodies,
// so the ordinary and sanitizer builds check them too.
#include <gtest/gtest.h>

#include <string>

#include "engine/registration_thread.h"
#include "platform/android_log.h"
#include "support/fuzz_targets.h"

namespace {

const std::string kFuzzDir = std::string(BEXO_TEST_DATA_DIR) + "/../fuzz";

struct Target {
    const char* name;
    int (*body)(const uint8_t*, size_t);
};

class FuzzReplay : public ::testing::TestWithParam<Target> {
protected:
    void SetUp() override { fuzzSetUp(); }
    void TearDown() override {
        bexo::logSetSink(nullptr, nullptr);
        bexo::regThreadSetExitDelayForTesting(1000000);
    }
    // Runs every file of corpus/<target> or regressions/<target>; returns
    // how many reached the end (a panorama fetched, a frame tracked).
    int replay(const std::string& kind, int* files) {
        int reached = 0;
        *files = 0;
        for (const std::string& path : fuzzListFiles(kFuzzDir + "/" + kind + "/" + GetParam().name)) {
            SCOPED_TRACE(path);
            const std::vector<uint8_t> input = fuzzReadFile(path);
            GetParam().body(input.data(), input.size());
            reached += fuzzLastRunReachedTheEnd() ? 1 : 0;
            ++*files;
        }
        return reached;
    }
};

// The seeds are real key frames and sweeps: each one makes it to the end.
TEST_P(FuzzReplay, SeedsReachTheEnd) {
    int files = 0;
    const int reached = replay("corpus", &files);
    EXPECT_GT(files, 0);
    EXPECT_EQ(reached, files);
}

// A kept finding aborts the process if it crashes, leaks or leaves a thread.
// Every target keeps at least one, so each replay reads a file.
TEST_P(FuzzReplay, KeptFindingsEndCleanly) {
    int files = 0;
    replay("regressions", &files);
    EXPECT_GT(files, 0);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay,
                         ::testing::Values(Target{"stitch_jpeg", fuzzStitchJpeg},
                                           Target{"stitch_raw", fuzzStitchRaw},
                                           Target{"tracking", fuzzTracking},
                                           Target{"requests", fuzzRequests}),
                         [](const testing::TestParamInfo<Target>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
