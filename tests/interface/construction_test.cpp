#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "BEXOPanorama.h"
#include "object_fixture.h"
#include "support/fault_injection.h"

using namespace BEXO;

namespace {

struct ObjectKind {
    const char* name;  // "Tracking" or "Stitching"
    const char* noContextLine;
    const char* initFn;
    const char* releaseFn;
    std::function<void*(Context*)> make;
    std::function<void(void*)> destroy;
};

const ObjectKind kKinds[] = {
    {"Tracking", "BEXO::PanoramaTracking::newInstance - Invalid parameter 'pBexoContext'",
     "bexoPanoTrackingInit", "bexoPanoTrackingRelease",
     [](Context* ctx) -> void* {
         TrackingConfiguration c{};
         c.sDim.width = 640;
         c.sDim.height = 480;
         c.colorFormat = 1;
         return PanoramaTracking::newInstance(ctx, c, CallbackLog::tracking, nullptr);
     },
     [](void* p) { PanoramaTracking::deleteInstance(static_cast<PanoramaTracking*>(p)); }},
    {"Stitching", "BEXO::Panorama::newInstance - Invalid parameter 'pBexoContext'",
     "bexoPanoStitchingInit", "bexoPanoStitchingRelease",
     [](Context* ctx) -> void* {
         StitchingConfiguration c{};
         c.sDim.width = 640;
         c.sDim.height = 480;
         return PanoramaStitching::newInstance(ctx, c, CallbackLog::stitching, nullptr);
     },
     [](void* p) { PanoramaStitching::deleteInstance(static_cast<PanoramaStitching*>(p)); }},
};

class Construction : public ObjectFixture,
                           public ::testing::WithParamInterface<ObjectKind> {
protected:
    std::string ctorLine(const char* what) const {
        const std::string cls = std::string("BEXO::Panorama") + GetParam().name + "ImplCpu";
        return cls + "::" + cls.substr(6) + " - " + what;
    }
    std::string failedLine() const {
        return std::string("BEXO::Panorama") + GetParam().name +
               "::newInstance - Unable to initialize Panorama (B)";
    }

    // Fails the n-th call of `kind` for n = 1, 2, ... until a construction
    // passes without reaching the armed failure. Each failed construction
    // must yield null and leave no allocation and no thread behind. Returns
    // the error lines of each failed construction.
    std::vector<std::vector<std::string>> failEach(bexo::HookKind kind) {
        std::vector<std::vector<std::string>> lines;
        for (int n = 1; n < 200; ++n) {
            const int64_t allocs = bexo::liveAllocations();
            log.clear();
            void* obj;
            bool fired;
            {
                ScopedFault fault(kind, n);
                obj = GetParam().make(ctx);
                fired = bexo::hookFired(kind);
            }
            if (!fired) {
                EXPECT_NE(obj, nullptr) << "failure point " << n;
                GetParam().destroy(obj);
                EXPECT_EQ(bexo::liveAllocations(), allocs);
                return lines;
            }
            EXPECT_EQ(obj, nullptr) << "failure point " << n;
            if (obj) GetParam().destroy(obj);
            EXPECT_EQ(bexo::liveAllocations(), allocs) << "failure point " << n;
            EXPECT_EQ(bexo::liveThreads(), 0) << "failure point " << n;
            lines.push_back(errors());
        }
        ADD_FAILURE() << "construction never passed";
        return lines;
    }
};

}  // namespace

TEST_P(Construction, NullContextIsRefused) {
    EXPECT_EQ(GetParam().make(nullptr), nullptr);
    EXPECT_EQ(errors(), std::vector<std::string>{GetParam().noContextLine});
    EXPECT_TRUE(fake.calls().empty());
}

TEST_P(Construction, MissingHandleFailsTheConstruction) {
    fake.initFails = true;
    EXPECT_EQ(GetParam().make(ctx), nullptr);
    EXPECT_EQ(errors(), (std::vector<std::string>{ctorLine("create handle fail"), failedLine()}));
    EXPECT_EQ(fake.count(GetParam().releaseFn), 0);
    EXPECT_EQ(bexo::liveThreads(), 0);
    fake.initFails = false;
    void* obj = GetParam().make(ctx);  // the refusal lowered the instance count again
    EXPECT_NE(obj, nullptr);
    GetParam().destroy(obj);
}

TEST_P(Construction, OneAtATime) {
    void* first = GetParam().make(ctx);
    ASSERT_NE(first, nullptr);
    log.clear();
    EXPECT_EQ(GetParam().make(ctx), nullptr);
    EXPECT_EQ(errors(), (std::vector<std::string>{ctorLine("Instance number bigger than 1"),
                                                  failedLine()}));
    EXPECT_EQ(fake.count(GetParam().initFn), 1);
    EXPECT_EQ(fake.count(GetParam().releaseFn), 0);  // the live object is untouched
    EXPECT_EQ(bexo::liveThreads(), 1);
    GetParam().destroy(first);
    EXPECT_EQ(fake.count(GetParam().releaseFn), 1);
    void* again = GetParam().make(ctx);
    EXPECT_NE(again, nullptr);
    GetParam().destroy(again);
}

TEST_P(Construction, EveryAllocation) {
    std::vector<std::vector<std::string>> lines = failEach(bexo::hookAlloc);
    // The object, the handle, two queues with their locks, five records, the
    // instance condition and mutex, the thread: at least fifteen points.
    EXPECT_GE(lines.size(), 15u);
    for (const auto& l : lines) {
        ASSERT_FALSE(l.empty());
        EXPECT_EQ(l.back(), failedLine());
    }
    EXPECT_EQ(lines[0], std::vector<std::string>{failedLine()});  // the object itself
}

TEST_P(Construction, LockAndConditionInitialisation) {
    const std::string queues = ctorLine("Out of memory (queues)");
    EXPECT_EQ(failEach(bexo::hookMutexInit),
              (std::vector<std::vector<std::string>>{
                  {queues, failedLine()},  // the free list's lock
                  {queues, failedLine()},  // the work queue's lock
                  {ctorLine("Mutex initializations failed"), failedLine()}}));
    EXPECT_EQ(failEach(bexo::hookCondInit),
              (std::vector<std::vector<std::string>>{
                  {queues, failedLine()},  // the work queue waits for room
                  {queues, failedLine()},  // and for records
                  {ctorLine("Condition initializations failed"), failedLine()}}));
}

TEST_P(Construction, ThreadCreation) {
    EXPECT_EQ(failEach(bexo::hookThread),
              (std::vector<std::vector<std::string>>{{failedLine()}}));
}

INSTANTIATE_TEST_SUITE_P(BothObjects, Construction, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<ObjectKind>& info) {
                             return std::string(info.param.name);
                         });
