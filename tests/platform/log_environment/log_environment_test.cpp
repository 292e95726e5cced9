// The default sink honours ANDROID_LOG_TAGS from the environment. The
// variable is read once per process, so this runs as a program of its own
// that ctest starts with the variable set (tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/android_log.h"

namespace {

// What the default sink writes to stderr while `body` runs.
template <typename Body>
std::string stderrOf(Body body) {
    std::fflush(stderr);
    FILE* file = std::tmpfile();
    if (!file) return "(no temporary file)";
    const int saved = dup(2);
    dup2(fileno(file), 2);
    body();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out;
    std::rewind(file);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) out.append(buf, n);
    std::fclose(file);
    return out;
}

TEST(LogEnvironment, DefaultSinkPrintsWhatTheVariableLetsThrough) {
    const char* tags = std::getenv("ANDROID_LOG_TAGS");
    ASSERT_NE(tags, nullptr) << "run through ctest, which sets ANDROID_LOG_TAGS";
    ASSERT_STREQ(tags, "Panorama:d BEXO:w");
    const std::string out = stderrOf([] {
        __android_log_print(ANDROID_LOG_VERBOSE, "Panorama", "verbose %d\n", 1);
        __android_log_print(ANDROID_LOG_DEBUG, "Panorama", "iter %d, RMS error %.6f\n", 3, 0.5);
        __android_log_print(ANDROID_LOG_INFO, "BEXO", "bexoPanoStitchingRelease --\n");
        __android_log_print(ANDROID_LOG_WARN, "BEXO", "a warning");
        __android_log_print(ANDROID_LOG_DEBUG, "Other", "not shown\n");
        __android_log_print(ANDROID_LOG_ERROR, "Other", "shown as every error is\n");
    });
    EXPECT_EQ(out, "D/Panorama: iter 3, RMS error 0.500000\n"
                   "W/BEXO: a warning\n"
                   "E/Other: shown as every error is\n");
}

}  // namespace
