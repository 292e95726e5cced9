/*
 * Checks how a tracking or stitching object comes into being and goes away, running the same tests
 * on both kinds through a table of function pointers. The tests sit on the fake handle layer, so
 * init and release calls can be counted and a worker can be held inside a request. Injected
 * failures walk through the allocation, lock, condition and thread steps of a construction, and
 * two tests overlap a deletion with a construction on a second thread. Most tests end by making
 * one more object, which proves that the process-wide instance state was given back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BEXOPanorama.h"
#include "object_fixture.h"
#include "support/fault_injection.h"

using namespace BEXO;

namespace {

// Type-erased view of one object class. Objects travel as void pointers, so destroy and queueReset
// must receive a pointer that came from make of the same entry.
struct ObjectKind {
    const char* name;  // "Tracking" or "Stitching"
    // Spelled out in full because the two classes differ here: the stitching line says
    // "BEXO::Panorama::newInstance", while the line built by failedLine says
    // "BEXO::PanoramaStitching::newInstance".
    const char* noContextLine;
    const char* initFn;
    const char* releaseFn;
    std::function<void*(Context*)> make;
    std::function<void(void*)> destroy;
    std::function<int(void*)> queueReset;  // one asynchronous reset request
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
     [](void* p) { PanoramaTracking::deleteInstance(static_cast<PanoramaTracking*>(p)); },
     [](void* p) {
         TrackingInput in{};
         // With no image the request carries nothing but the flag, yet it still reaches the handle
         // layer, which lets a test park the worker there.
         in.flags = 1;
         return static_cast<PanoramaTracking*>(p)->Run_Async(nullptr, in, nullptr);
     }},
    {"Stitching", "BEXO::Panorama::newInstance - Invalid parameter 'pBexoContext'",
     "bexoPanoStitchingInit", "bexoPanoStitchingRelease",
     [](Context* ctx) -> void* {
         StitchingConfiguration c{};
         c.sDim.width = 640;
         c.sDim.height = 480;
         return PanoramaStitching::newInstance(ctx, c, CallbackLog::stitching, nullptr);
     },
     [](void* p) { PanoramaStitching::deleteInstance(static_cast<PanoramaStitching*>(p)); },
     [](void* p) {
         StitchingInput in{};
         in.flags = 1;
         return static_cast<PanoramaStitching*>(p)->Run_Async(in, nullptr);
     }},
};

class Construction : public ObjectFixture,
                           public ::testing::WithParamInterface<ObjectKind> {
protected:
    // Builds the line logged from inside a constructor. substr(6) drops the six characters of
    // "BEXO::", so "create handle fail" for Tracking gives
    // "BEXO::PanoramaTrackingImplCpu::PanoramaTrackingImplCpu - create handle fail".
    std::string ctorLine(const char* what) const {
        const std::string cls = std::string("BEXO::Panorama") + GetParam().name + "ImplCpu";
        return cls + "::" + cls.substr(6) + " - " + what;
    }
    // The line newInstance adds after a failed construction. It follows the constructor's own line
    // when there is one, so it comes last in the expected lists.
    std::string failedLine() const {
        return std::string("BEXO::Panorama") + GetParam().name +
               "::newInstance - Unable to initialize Panorama (B)";
    }

    // Fails the n-th call of `kind` for n = 1, 2, ... until a construction
    // passes without reaching the armed failure. Each failed construction
    // must yield null and leave no allocation and no thread behind. Returns
    // the error lines of each failed construction.
    std::vector<std::vector<std::string>> failEach(bexo::HookKind kind) {
        // One entry per failed construction, so the size is the number of failure points reached:
        // three entries mean n = 1, 2 and 3 failed and n = 4 passed.
        std::vector<std::vector<std::string>> lines;
        for (int n = 1; n < 200; ++n) {
            // Taken anew in each round, before the object exists, so a leak is charged to the
            // failure point that caused it.
            const int64_t allocs = bexo::liveAllocations();
            log.clear();
            void* obj;
            bool fired;
            {
                ScopedFault fault(kind, n);
                obj = GetParam().make(ctx);
                // Read while the fault is still in scope. Clean-up and the counts below run after
                // the scope has closed.
                fired = bexo::hookFired(kind);
            }
            // The construction made fewer than n calls of this kind, so all its failure points
            // have been visited and the object must be usable.
            if (!fired) {
                EXPECT_NE(obj, nullptr) << "failure point " << n;
                GetParam().destroy(obj);
                EXPECT_EQ(bexo::liveAllocations(), allocs);
                return lines;
            }
            EXPECT_EQ(obj, nullptr) << "failure point " << n;
            // Reached with an object only if the expectation above has failed; destroying it keeps
            // the next rounds from being refused as a second instance.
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
    // The refusal comes before the handle layer is touched, so not even an init call is recorded.
    EXPECT_TRUE(fake.calls().empty());
}

TEST_P(Construction, MissingHandleFailsTheConstruction) {
    fake.initFails = true;
    EXPECT_EQ(GetParam().make(ctx), nullptr);
    EXPECT_EQ(errors(), (std::vector<std::string>{ctorLine("create handle fail"), failedLine()}));
    // No handle was returned, so there is none to release.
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
    // Drops the lines of the first construction, so the comparison below sees the refusal alone.
    log.clear();
    EXPECT_EQ(GetParam().make(ctx), nullptr);
    EXPECT_EQ(errors(), (std::vector<std::string>{ctorLine("Instance number bigger than 1"),
                                                  failedLine()}));
    // Still one: the second object is turned away before it asks for a handle.
    EXPECT_EQ(fake.count(GetParam().initFn), 1);
    EXPECT_EQ(fake.count(GetParam().releaseFn), 0);  // the live object is untouched
    // The one thread belongs to the first object; the refused one has left none running.
    EXPECT_EQ(bexo::liveThreads(), 1);
    GetParam().destroy(first);
    EXPECT_EQ(fake.count(GetParam().releaseFn), 1);
    void* again = GetParam().make(ctx);
    EXPECT_NE(again, nullptr);
    GetParam().destroy(again);
}

// Deleting on one thread while another makes an object: the process-wide
// state stays the deleted object's until its release has ended.
TEST_P(Construction, NoNewObjectWhileTheLastOneIsBeingReleased) {
    void* first = GetParam().make(ctx);
    ASSERT_NE(first, nullptr);
    // The gate must be closed before the reset is queued, or the worker could pass through it and
    // the deletion would have nothing to wait for.
    fake.closeGate();
    ASSERT_EQ(GetParam().queueReset(first), 0);
    // Makes sure the worker is inside the handle layer call before the deletion starts.
    ASSERT_TRUE(fake.waitHeld(1));
    std::thread deleter([&] { GetParam().destroy(first); });
    // Nothing signals that destroy has been entered, so the deleter is given time. If it were
    // late, the first object would still be live and the construction below would be refused all
    // the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // inside the deletion
    void* during = GetParam().make(ctx);
    EXPECT_EQ(during, nullptr);
    // The release has to wait for the held request, since the worker is still using the handle.
    EXPECT_EQ(fake.count(GetParam().releaseFn), 0);
    fake.openGate();
    deleter.join();
    if (during) GetParam().destroy(during);
    // An object made by mistake adds a release of its own, so the count allows for it and only the
    // check on `during` reports that mistake.
    EXPECT_EQ(fake.count(GetParam().releaseFn), during ? 2 : 1);
    void* after = GetParam().make(ctx);
    EXPECT_NE(after, nullptr);
    GetParam().destroy(after);
    EXPECT_EQ(bexo::liveThreads(), 0);
}

namespace {

// Holds the thread that logs `line` until released.
struct LineBlocker {
    std::string line;
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, released = false;
    static void sink(int, const char*, const char* text, void* user) {
        LineBlocker* b = static_cast<LineBlocker*>(user);
        if (std::string(text).find(b->line) == std::string::npos) return;
        std::unique_lock<std::mutex> l(b->m);
        b->entered = true;
        b->cv.notify_all();
        // Waiting gives up the mutex, so the test can take it to read `entered` and to set
        // `released`. The predicate also covers a release that came before the wait.
        b->cv.wait(l, [b] { return b->released; });
    }
};

}  // namespace

// A refused construction in flight while the live object is deleted: the
// live object is still released in full.
TEST_P(Construction, RefusedObjectInFlightDoesNotSkipTheRelease) {
    void* first = GetParam().make(ctx);
    ASSERT_NE(first, nullptr);
    LineBlocker blocker;
    // Set before the sink is installed, because the sink reads it without the lock.
    blocker.line = "Instance number bigger than 1";
    bexo::logSetSink(LineBlocker::sink, &blocker);
    void* second = nullptr;
    std::thread maker([&] { second = GetParam().make(ctx); });
    {
        std::unique_lock<std::mutex> l(blocker.m);
        // From here on the second construction stands still in the middle of its refusal.
        ASSERT_TRUE(blocker.cv.wait_for(l, std::chrono::seconds(5), [&] { return blocker.entered; }));
    }
    GetParam().destroy(first);
    // Both values are taken while the maker is still parked, so they show what destroy alone
    // achieved. They are checked after the join, when the thread has ended.
    const int released = fake.count(GetParam().releaseFn);
    const int64_t threads = bexo::liveThreads();
    {
        std::lock_guard<std::mutex> l(blocker.m);
        blocker.released = true;
        blocker.cv.notify_all();
    }
    maker.join();
    // The sink holds a pointer to the local blocker, so it is removed before the blocker goes out
    // of scope, and after the join so that no thread is still in it.
    bexo::logSetSink(nullptr, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(threads, 0);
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
        // Guards the call to back(), which is undefined on an empty vector.
        ASSERT_FALSE(l.empty());
        EXPECT_EQ(l.back(), failedLine());
    }
    // Here no constructor has run yet, so newInstance is the only one to log.
    EXPECT_EQ(lines[0], std::vector<std::string>{failedLine()});  // the object itself
}

TEST_P(Construction, LockAndConditionInitialisation) {
    const std::string queues = ctorLine("Out of memory (queues)");
    // The whole list is compared, which pins the number and order of the initialisations: a fourth
    // mutex or a swapped pair breaks the test.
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
    // A single thread is created, and its failure adds no constructor line, unlike the lock
    // failures.
    EXPECT_EQ(failEach(bexo::hookThread),
              (std::vector<std::vector<std::string>>{{failedLine()}}));
}

// The name function makes the kind part of the test name, as in
// BothObjects/Construction.OneAtATime/Tracking.
INSTANTIATE_TEST_SUITE_P(BothObjects, Construction, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<ObjectKind>& info) {
                             return std::string(info.param.name);
                         });
