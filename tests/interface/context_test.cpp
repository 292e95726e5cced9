/*
 * Tests the parts of the interface that need no panorama object: the version string, the context
 * and device memory. The version cases run from a table of buffer lengths, while the other tests
 * compare process-wide counters before and after a call. Those counters are shared, so each test
 * gives back what it took.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "BEXOPanorama.h"
#include "platform/android_log.h"
#include "platform/ivu.h"
#include "platform/test_hooks.h"
#include "support/log_capture.h"

namespace {

// One call of GetVersion. A null log means that the call must log nothing at all.
struct VersionCase {
    const char* name;
    bool nullBuffer;
    uint32_t length;
    const char* log;       // expected error line, or null
    const char* expected;  // buffer afterwards
};

class GetVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(GetVersion, LengthClasses) {
    const VersionCase& c = GetParam();
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    // Leaves fifteen x characters and a terminator, so an untouched buffer still compares as a
    // string, equal to kUntouched.
    buf[15] = '\0';
    LogCapture log;
    BEXO::Utils::GetVersion(c.nullBuffer ? nullptr : buf, c.length);
    if (c.log) {
        EXPECT_TRUE(log.has(ANDROID_LOG_ERROR, "BEXO", c.log)) << log.dump();
    } else {
        EXPECT_TRUE(log.lines().empty()) << log.dump();
    }
    EXPECT_STREQ(buf, c.expected);
}

const char kUntouched[] = "xxxxxxxxxxxxxxx";

// The edge lies between 4, which is refused, and 5. The terminator counts towards the length: 5
// leaves room for four characters, "1.4.", and 6 holds all of "1.4.0".
INSTANTIATE_TEST_SUITE_P(
    Lengths, GetVersion,
    ::testing::Values(
        VersionCase{"null", true, 8, "BEXO::Utils::GetVersion - Invalid Parameter", kUntouched},
        VersionCase{"zero", false, 0, "BEXO::Utils::GetVersion - Invalid Parameter", kUntouched},
        VersionCase{"one", false, 1, "BEXO::Utils::GetVersion - Insufficient Buffer Length", kUntouched},
        VersionCase{"four", false, 4, "BEXO::Utils::GetVersion - Insufficient Buffer Length", kUntouched},
        VersionCase{"five", false, 5, nullptr, "1.4."},
        VersionCase{"six", false, 6, nullptr, "1.4.0"},
        VersionCase{"fifteen", false, 15, nullptr, "1.4.0"}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return info.param.name; });

TEST(Context, AnyModeSetsUpTheVisionPrimitives) {
    // The requested mode has no effect on the result: each value, even -3, ends up as operation
    // mode 3.
    for (int mode : {0, 1, 7, -3}) {
        const int before = bexo::memInitCount();
        BEXO::Context* ctx = BEXO::Context::newInstance(static_cast<BEXO::OperationMode>(mode));
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(bexo::operationMode(), 3);
        EXPECT_EQ(bexo::memInitCount(), before + 1);
        EXPECT_EQ(BEXO::Context::deleteInstance(ctx), 0);
        EXPECT_EQ(bexo::memInitCount(), before);
    }
}

TEST(Context, DeletingNullTouchesNothing) {
    BEXO::Context* ctx = BEXO::Context::newInstance(BEXO::OPERATION_MODE_DEFAULT);
    // Counted with the context alive, so a null deletion that lowered the count would show up.
    const int count = bexo::memInitCount();
    EXPECT_EQ(BEXO::Context::deleteInstance(nullptr), 0);
    EXPECT_EQ(bexo::memInitCount(), count);
    EXPECT_EQ(bexo::operationMode(), 3);
    BEXO::Context::deleteInstance(ctx);
}

TEST(Utils, DeviceMemoryIsAlignedAndReturned) {
    const int64_t before = bexo::liveAllocations();
    void* p = BEXO::Utils::AllocateDeviceMemory(1000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 32, 0u);
    BEXO::Utils::FreeDeviceMemory(p);
    // Freeing null is allowed and must not change the allocation count checked next.
    BEXO::Utils::FreeDeviceMemory(nullptr);
    EXPECT_EQ(bexo::liveAllocations(), before);
    bexo::hookFailNth(bexo::hookAlloc, 1);
    EXPECT_EQ(BEXO::Utils::AllocateDeviceMemory(16), nullptr);
    // Disarms the failure so that it cannot reach later tests.
    bexo::hookReset();
}

}  // namespace
