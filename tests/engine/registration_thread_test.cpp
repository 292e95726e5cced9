#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "engine/registration_thread.h"
#include "engine_test_util.h"
#include "platform/test_hooks.h"
#include "registration/image_register.h"
#include "support/log_capture.h"

namespace {

struct LoadLog {
    std::vector<int> loads;
};
LoadLog* gLoads = nullptr;

int32_t recordingLoader(PanoStitchingState*, int32_t index, uint8_t* dst) {
    if (gLoads) gLoads->loads.push_back(index);
    std::memset(dst, 128, 64 * 48 * 3 / 2);
    return 0;
}

class RegThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        gLoads = &loads;
        regThreadSetExitDelayForTesting(0);
        reg = bexoNew<kamoImageRegisterTarsa>(f.state, 48, 64, 3, 1, 0.0f, 0.0f);
        ASSERT_NE(reg, nullptr);
        bufA.assign(64 * 48 * 3 / 2, 0);
        bufB.assign(64 * 48 * 3 / 2, 0);
    }
    void TearDown() override {
        regThreadReset(f.state->regThread);
        bexoDelete(reg);
        gLoads = nullptr;
        EXPECT_EQ(bexoLiveThreads(), 0);
    }
    StitchingStateFixture f;
    LoadLog loads;
    kamoImageRegister* reg = nullptr;
    std::vector<uint8_t> bufA, bufB;
};

TEST_F(RegThreadTest, MessagesAreHandledInOrderAndStopComesLast) {
    RegThreadContext* ctx = f.state->regThread;
    ASSERT_EQ(regThreadInstall(ctx, reg, recordingLoader, bufA.data(), bufB.data(), 64, 48), 1);
    LogCapture log;
    // Queued before the thread starts, so the order is the ring's alone.
    for (int k = 0; k < 4; ++k) ASSERT_EQ(regThreadPostRegister(ctx, 1, k, 0, 4), 1);
    regThreadPostRegister(ctx, 7, 0, 0, 0);
    regThreadPostFinish(ctx);
    ASSERT_EQ(startThreadCR(ctx), 1);
    EXPECT_EQ(regThreadStop(ctx), 1);
    // Index 0 does nothing; index 1 loads 0 and 1; each later one loads itself.
    EXPECT_EQ(loads.loads, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(log.count("unknow msg 7\n"), 1);
    EXPECT_EQ(log.count(" stop the panorama \n"), 1);
    EXPECT_EQ(log.count("handleMsg, l2r, srcH = 48, srcW = 64\n"), 3);
    EXPECT_EQ(ctx->initialised, 0);
    EXPECT_EQ(regThreadStop(ctx), 0);
}

TEST_F(RegThreadTest, IndexAtOrAboveCountDoesNothing) {
    RegThreadContext* ctx = f.state->regThread;
    ASSERT_EQ(regThreadInstall(ctx, reg, recordingLoader, bufA.data(), bufB.data(), 64, 48), 1);
    regThreadPostRegister(ctx, 1, 2, 0, 2);
    regThreadPostRegister(ctx, 1, 5, 0, 3);
    ASSERT_EQ(startThreadCR(ctx), 1);
    regThreadReset(ctx);
    EXPECT_TRUE(loads.loads.empty());
}

TEST_F(RegThreadTest, SecondInstallKeepsTheFirst) {
    RegThreadContext* ctx = f.state->regThread;
    ASSERT_EQ(regThreadInstall(ctx, reg, recordingLoader, bufA.data(), bufB.data(), 64, 48), 1);
    LogCapture log;
    EXPECT_EQ(regThreadInstall(ctx, nullptr, nullptr, bufA.data(), bufB.data(), 64, 48), 0);
    EXPECT_EQ(log.count("THE thread already in initialize state \n"), 1);
    EXPECT_EQ(ctx->imageRegister, reg);
}

TEST_F(RegThreadTest, ContextWithoutThreadIsStoppedInPlace) {
    RegThreadContext* ctx = f.state->regThread;
    ASSERT_EQ(regThreadInstall(ctx, reg, recordingLoader, bufA.data(), bufB.data(), 64, 48), 1);
    bexoHookFailNth(BEXO_HOOK_THREAD, 1);
    LogCapture log;
    EXPECT_EQ(startThreadCR(ctx), 0);
    bexoHookReset();
    EXPECT_EQ(log.count("Error in pthread_create of startThreadCR\n"), 1);
    EXPECT_EQ(regThreadStop(ctx), 1);
    EXPECT_EQ(ctx->initialised, 0);
    // The next panorama installs afresh.
    EXPECT_EQ(regThreadInstall(ctx, reg, recordingLoader, bufA.data(), bufB.data(), 64, 48), 1);
}

TEST_F(RegThreadTest, FailedMutexLeavesItNotInstalled) {
    RegThreadContext* ctx = f.state->regThread;
    bexoHookFailNth(BEXO_HOOK_MUTEX_INIT, 1);
    LogCapture log;
    EXPECT_EQ(regThreadInstall(ctx, reg, recordingLoader, bufA.data(), bufB.data(), 64, 48), 0);
    bexoHookReset();
    EXPECT_EQ(log.count("THE MUTEX INITIALIZE FAILED \n"), 1);
    EXPECT_EQ(regThreadPostRegister(ctx, 1, 1, 0, 2), 0);
    EXPECT_EQ(startThreadCR(ctx), 0);
}

}  // namespace
