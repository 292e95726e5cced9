#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/task_pool.h"
#include "platform/test_hooks.h"
#include "support/fault_injection.h"
#include "support/log_capture.h"

namespace {

using std::chrono::milliseconds;

const milliseconds kPatience(5000);

// Runs taskPoolWaitAll on a helper thread. When it has not returned in time
// the batch is forced complete so the test fails instead of hanging.
bool waitAllWithin(TaskPool* pool, milliseconds limit) {
    std::promise<void> returned;
    std::future<void> f = returned.get_future();
    std::thread waiter([&] {
        taskPoolWaitAll(pool);
        returned.set_value();
    });
    bool ok = f.wait_for(limit) == std::future_status::ready;
    if (!ok) {
        pthread_mutex_lock(&pool->poolMutex);
        pool->done = pool->posted;
        pthread_cond_broadcast(&pool->poolCond);
        pthread_mutex_unlock(&pool->poolMutex);
    }
    waiter.join();
    return ok;
}

// What one task saw; written by the task, read after the batch completed.
struct Probe {
    int runs = 0;
    std::thread::id ranOn;
};

int32_t probeTask(void* p) {
    Probe* probe = static_cast<Probe*>(p);
    probe->runs += 1;
    probe->ranOn = std::this_thread::get_id();
    return 0;
}

// A task that blocks until the test opens it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool entered = false;
    bool finished = false;

    void openNow() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
    bool waitEntered(milliseconds limit) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, limit, [&] { return entered; });
    }
    bool isFinished() {
        std::lock_guard<std::mutex> lock(m);
        return finished;
    }
};

int32_t gatedTask(void* p) {
    Gate* g = static_cast<Gate*>(p);
    std::unique_lock<std::mutex> lock(g->m);
    g->entered = true;
    g->cv.notify_all();
    g->cv.wait_for(lock, kPatience, [&] { return g->open; });
    g->finished = true;
    return 0;
}

int runningSlots(const TaskPool* pool) {
    int n = 0;
    for (const TaskSlot& s : pool->slots) n += s.running == 1;
    return n;
}

std::string refusal(int slot) {
    return "set cust func data error, task not running " + std::to_string(slot) + " ";
}

// A zero-filled pool, as the stitching state holds it. Every test must leave
// no pool thread and no allocation behind.
class TaskPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool = static_cast<TaskPool*>(std::calloc(1, sizeof(TaskPool)));
        allocs0 = bexo::liveAllocations();
        threads0 = bexo::liveThreads();
    }
    void TearDown() override {
        EXPECT_EQ(bexo::liveThreads(), threads0) << "a pool thread outlived the pool's stop";
        bexo::taskPoolStopAll(pool);
        EXPECT_EQ(bexo::liveAllocations(), allocs0);
        std::free(pool);
    }
    int64_t liveThreads() const { return bexo::liveThreads() - threads0; }

    // The composition's batch: one task per slot 0 .. n-1, then the wait.
    bool runBatch(std::vector<Probe>& probes) {
        taskPoolBeginBatch(pool, static_cast<int32_t>(probes.size()));
        for (size_t k = 0; k < probes.size(); ++k)
            taskPoolSetCustFunc(pool, probeTask, &probes[k], static_cast<int32_t>(k));
        return waitAllWithin(pool, kPatience);
    }

    TaskPool* pool = nullptr;
    int64_t allocs0 = 0;
    int64_t threads0 = 0;
};

TEST_F(TaskPoolTest, CreationLimits) {
    struct Case {
        int32_t n;
        int32_t status;
        int threads;
    } cases[] = {{11, -1, 0}, {100, -1, 0}, {10, 0, 10}, {4, 0, 4},
                 {1, 0, 1},   {0, 0, 0},    {-3, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("n = " + std::to_string(c.n));
        pool->posted = 7;  // must survive a refused creation
        EXPECT_EQ(taskPoolCreate(pool, c.n), c.status);
        EXPECT_EQ(liveThreads(), c.threads);
        EXPECT_EQ(runningSlots(pool), c.threads);
        for (int i = 0; i < c.threads; ++i) {
            EXPECT_EQ(pool->slots[i].running, 1u);
            EXPECT_EQ(pool->slots[i].index, static_cast<uint32_t>(i));
        }
        if (c.status == -1) {
            EXPECT_EQ(pool->posted, 7);
            continue;
        }
        // The pool lock works also without threads: an empty batch is done.
        taskPoolBeginBatch(pool, 0);
        EXPECT_TRUE(waitAllWithin(pool, kPatience));
        bexo::taskPoolStopAll(pool);
        EXPECT_EQ(liveThreads(), 0);
        EXPECT_EQ(runningSlots(pool), 0);
    }
}

TEST_F(TaskPoolTest, BatchOfFourRunsAtOnceOnFourSlotThreads) {
    ASSERT_EQ(taskPoolCreate(pool, 4), 0);

    // Each task waits until all four have arrived: they only all see four if
    // they run at the same time.
    struct Meet {
        std::mutex m;
        std::condition_variable cv;
        int arrived = 0;
        bool allMet[4] = {false, false, false, false};
        std::thread::id who[4];
    } meet;
    struct Arg {
        Meet* meet;
        int k;
    } args[4];
    auto task = [](void* p) -> int32_t {
        Arg* a = static_cast<Arg*>(p);
        Meet* m = a->meet;
        std::unique_lock<std::mutex> lock(m->m);
        m->who[a->k] = std::this_thread::get_id();
        m->arrived += 1;
        m->cv.notify_all();
        m->allMet[a->k] = m->cv.wait_for(lock, kPatience, [&] { return m->arrived == 4; });
        return 0;
    };

    taskPoolBeginBatch(pool, 4);
    for (int k = 0; k < 4; ++k) {
        args[k] = {&meet, k};
        EXPECT_EQ(taskPoolSetCustFunc(pool, task, &args[k], k), 0);
    }
    ASSERT_TRUE(waitAllWithin(pool, kPatience * 2));

    std::set<std::thread::id> threads;
    for (int k = 0; k < 4; ++k) {
        EXPECT_TRUE(meet.allMet[k]) << "task " << k << " did not run beside the others";
        EXPECT_NE(meet.who[k], std::this_thread::get_id());
        threads.insert(meet.who[k]);
    }
    EXPECT_EQ(threads.size(), 4u);
    bexo::taskPoolStopAll(pool);
}

// The wait must not return while any task of the batch is unfinished.
TEST_F(TaskPoolTest, WaitAllReturnsOnlyAfterTheLastTaskOfTheBatch) {
    struct Case {
        int batch;
        int gatedSlot;
    } cases[] = {{4, 3}, {4, 0}, {1, 0}};
    ASSERT_EQ(taskPoolCreate(pool, 4), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE("batch " + std::to_string(c.batch) + ", slot " + std::to_string(c.gatedSlot));
        Gate gate;
        std::vector<Probe> probes(c.batch);
        taskPoolBeginBatch(pool, c.batch);
        for (int k = 0; k < c.batch; ++k) {
            if (k == c.gatedSlot)
                taskPoolSetCustFunc(pool, gatedTask, &gate, k);
            else
                taskPoolSetCustFunc(pool, probeTask, &probes[k], k);
        }
        ASSERT_TRUE(gate.waitEntered(kPatience));

        std::atomic<bool> returned{false};
        std::thread waiter([&] {
            taskPoolWaitAll(pool);
            returned = true;
        });
        std::this_thread::sleep_for(milliseconds(100));
        EXPECT_FALSE(returned.load()) << "returned while a task was still running";
        gate.openNow();
        waiter.join();
        EXPECT_TRUE(gate.isFinished());
        for (int k = 0; k < c.batch; ++k)
            if (k != c.gatedSlot) {
                EXPECT_EQ(probes[k].runs, 1);
            }
    }
    bexo::taskPoolStopAll(pool);
}

// The composition's rhythm: per key frame a batch of 4, one of 1, one of 4.
// Every batch must come back complete, with the tasks' writes visible.
TEST_F(TaskPoolTest, ManyBatchesInARowLoseNoTask) {
    ASSERT_EQ(taskPoolCreate(pool, 4), 0);
    for (int round = 0; round < 150; ++round) {
        for (int size : {4, 1, 4}) {
            std::vector<Probe> probes(size);
            ASSERT_TRUE(runBatch(probes)) << "round " << round;
            for (int k = 0; k < size; ++k) {
                EXPECT_EQ(probes[k].runs, 1);
                EXPECT_NE(probes[k].ranOn, std::this_thread::get_id());
            }
        }
    }
    bexo::taskPoolStopAll(pool);
}

// A slot without a thread refuses its task. Waiting for it would never end,
// so the caller runs it and the batch completes.
TEST_F(TaskPoolTest, TaskOnASlotWithoutThreadRunsOnTheCaller) {
    struct Case {
        const char* what;
        int32_t threads;
        bool stopFirst;
        int32_t slot;
    } cases[] = {{"slot beyond the started ones", 4, false, 5},
                 {"slot past the end", 4, false, 10},
                 {"negative slot", 4, false, -1},
                 {"pool without threads", 0, false, 0},
                 {"pool already stopped", 4, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture cap;
        ASSERT_EQ(taskPoolCreate(pool, c.threads), 0);
        if (c.stopFirst) bexo::taskPoolStopAll(pool);
        Probe probe;
        taskPoolBeginBatch(pool, 1);
        EXPECT_EQ(taskPoolSetCustFunc(pool, probeTask, &probe, c.slot), -1);
        EXPECT_TRUE(waitAllWithin(pool, kPatience));
        EXPECT_EQ(probe.runs, 1);
        EXPECT_EQ(probe.ranOn, std::this_thread::get_id());
        EXPECT_EQ(cap.count(refusal(c.slot)), 1) << cap.dump();
        bexo::taskPoolStopAll(pool);
        EXPECT_EQ(liveThreads(), 0);
    }
}

// Creation failures: the status and log line, which slots got a thread, a
// composition batch over slots 0..3 still completes with every task run, and
// the stop leaves no thread and no allocation behind.
TEST_F(TaskPoolTest, CreationFailuresLeaveAUsablePoolAndNothingBehind) {
    struct Case {
        const char* what;
        bexo::HookKind kind;
        int64_t nth;
        bool fromNth;
        int32_t status;
        std::vector<std::string> logs;
        std::vector<int> running;
    } cases[] = {
        {"pool mutex", bexo::hookMutexInit, 1, false, -2,
         {"THE MUTEX/cond INITIALIZE global FAILED \n"}, {}},
        {"pool condition", bexo::hookCondInit, 1, false, -2,
         {"THE MUTEX/cond INITIALIZE global FAILED \n"}, {}},
        {"mutex of slot 1", bexo::hookMutexInit, 3, false, -2,
         {"THE MUTEX INITIALIZE i FAILED \n"}, {0}},
        {"condition of slot 2", bexo::hookCondInit, 4, false, -2,
         {"THE MUTEX INITIALIZE i FAILED \n"}, {0, 1}},
        {"thread of slot 1", bexo::hookThread, 2, false, 0,
         {"Create thread id 1 failed \n"}, {0, 2, 3}},
        {"start record of slot 2", bexo::hookAlloc, 3, false, 0,
         {"malloc for thread id 2 failed \n"}, {0, 1, 3}},
        {"every thread", bexo::hookThread, 1, true, 0,
         {"Create thread id 0 failed \n", "Create thread id 1 failed \n",
          "Create thread id 2 failed \n", "Create thread id 3 failed \n"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture cap;
        {
            ScopedFault fault(c.kind, c.nth);
            if (c.fromNth) bexo::hookFailFrom(c.kind, c.nth);
            EXPECT_EQ(taskPoolCreate(pool, 4), c.status);
            EXPECT_TRUE(bexo::hookFired(c.kind));
        }
        for (const std::string& line : c.logs) EXPECT_EQ(cap.count(line), 1) << cap.dump();
        EXPECT_EQ(liveThreads(), static_cast<int64_t>(c.running.size()));
        EXPECT_EQ(runningSlots(pool), static_cast<int>(c.running.size()));
        for (int k : c.running) EXPECT_EQ(pool->slots[k].running, 1u) << "slot " << k;

        std::vector<Probe> probes(4);
        ASSERT_TRUE(runBatch(probes));
        for (int k = 0; k < 4; ++k) {
            bool threaded = pool->slots[k].running == 1;
            EXPECT_EQ(probes[k].runs, 1) << "slot " << k;
            EXPECT_EQ(probes[k].ranOn == std::this_thread::get_id(), !threaded) << "slot " << k;
            if (!threaded) {
                EXPECT_EQ(cap.count(refusal(k)), 1) << "slot " << k;
            }
        }

        bexo::taskPoolStopAll(pool);
        EXPECT_EQ(liveThreads(), 0);
        EXPECT_EQ(bexo::liveAllocations(), allocs0);
    }
}

TEST_F(TaskPoolTest, StopOnlyTouchesSlotsWithAThread) {
    ASSERT_EQ(taskPoolCreate(pool, 4), 0);
    for (int32_t slot : {10, 11, -1, 5, 9}) taskPoolStopSlot(pool, slot);
    EXPECT_EQ(liveThreads(), 4);
    EXPECT_EQ(runningSlots(pool), 4);

    taskPoolStopSlot(pool, 2);
    EXPECT_EQ(liveThreads(), 3);
    EXPECT_EQ(pool->slots[2].running, 0u);
    EXPECT_EQ(pool->slots[2].stop, 1u);
    taskPoolStopSlot(pool, 2);  // a second stop does nothing
    EXPECT_EQ(liveThreads(), 3);

    // The remaining slots still serve a batch; slot 2 now refuses.
    LogCapture cap;
    std::vector<Probe> probes(4);
    ASSERT_TRUE(runBatch(probes));
    for (int k = 0; k < 4; ++k) EXPECT_EQ(probes[k].runs, 1);
    EXPECT_EQ(probes[2].ranOn, std::this_thread::get_id());
    EXPECT_EQ(cap.count(refusal(2)), 1);

    bexo::taskPoolStopAll(pool);
    EXPECT_EQ(liveThreads(), 0);
}

// A composition that gives up between handing out tasks and waiting for them
// still stops the pool: the stop lets every handed-out task finish first.
TEST_F(TaskPoolTest, StopRightAfterHandingOutTasksRunsThemAndJoins) {
    for (int round = 0; round < 50; ++round) {
        ASSERT_EQ(taskPoolCreate(pool, 4), 0);
        std::vector<Probe> probes(4);
        taskPoolBeginBatch(pool, 4);
        for (int k = 0; k < 4; ++k) taskPoolSetCustFunc(pool, probeTask, &probes[k], k);
        bexo::taskPoolStopAll(pool);
        ASSERT_EQ(liveThreads(), 0) << "round " << round;
        for (int k = 0; k < 4; ++k) EXPECT_EQ(probes[k].runs, 1) << "round " << round;
    }
}

TEST_F(TaskPoolTest, StopWaitsForARunningTask) {
    ASSERT_EQ(taskPoolCreate(pool, 4), 0);
    Gate gate;
    taskPoolBeginBatch(pool, 1);
    taskPoolSetCustFunc(pool, gatedTask, &gate, 0);
    ASSERT_TRUE(gate.waitEntered(kPatience));
    std::thread opener([&] {
        std::this_thread::sleep_for(milliseconds(50));
        gate.openNow();
    });
    bexo::taskPoolStopAll(pool);
    EXPECT_TRUE(gate.isFinished());
    EXPECT_EQ(liveThreads(), 0);
    opener.join();
}

// Result making creates and stops the pool once per panorama.
TEST_F(TaskPoolTest, CreateBatchStopCyclesRepeat) {
    for (int cycle = 0; cycle < 30; ++cycle) {
        ASSERT_EQ(taskPoolCreate(pool, 4), 0);
        EXPECT_EQ(liveThreads(), 4);
        std::vector<Probe> probes(4);
        ASSERT_TRUE(runBatch(probes));
        for (const Probe& p : probes) EXPECT_EQ(p.runs, 1);
        bexo::taskPoolStopAll(pool);
        ASSERT_EQ(liveThreads(), 0) << "cycle " << cycle;
    }
}

TEST_F(TaskPoolTest, SlotThreadRefusesANullStartRecord) {
    LogCapture cap;
    EXPECT_EQ(mainThreadFunc(nullptr), nullptr);
    EXPECT_EQ(cap.count("mainThreadFunc invalid parameter!\n"), 1);
}

// The pool's size follows the processors it may use: never none, never more
// than the slots.
TEST(TaskPoolSizing, ThreadsForAProcessorCount) {
    const struct {
        long processors;
        int32_t threads;
    } cases[] = {{-1, 1}, {0, 1}, {1, 1}, {2, 2}, {4, 4}, {9, 9}, {10, 10}, {11, 10}, {256, 10}};
    for (const auto& c : cases)
        EXPECT_EQ(bexo::taskPoolThreadsFor(c.processors), c.threads) << c.processors << " processors";
}

// Restores the calling thread's processor set when the test ends.
class AffinityRestore {
public:
    AffinityRestore() { ok_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0; }
    ~AffinityRestore() {
        if (ok_) sched_setaffinity(0, sizeof saved_, &saved_);
    }
    bool ok() const { return ok_; }
    const cpu_set_t& saved() const { return saved_; }

private:
    cpu_set_t saved_;
    bool ok_ = false;
};

// Under taskset (or a cpuset) the pool starts no more threads than the
// processors the process was given; the slot threads inherit that set.
TEST_F(TaskPoolTest, MachinePoolFollowsTheAffinity) {
    AffinityRestore restore;
    ASSERT_TRUE(restore.ok());
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &restore.saved())) cpus.push_back(c);
    if (cpus.size() < 2) GTEST_SKIP() << "needs two processors";
    for (size_t allowed : {size_t(1), size_t(2)}) {
        SCOPED_TRACE(std::to_string(allowed) + " processors allowed");
        cpu_set_t set;
        CPU_ZERO(&set);
        for (size_t k = 0; k < allowed; ++k) CPU_SET(cpus[k], &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        const int32_t n = bexo::taskPoolThreadsForMachine();
        EXPECT_EQ(n, static_cast<int32_t>(allowed));
        ASSERT_EQ(taskPoolCreate(pool, n), 0);
        EXPECT_EQ(liveThreads(), static_cast<int64_t>(allowed));
        EXPECT_EQ(runningSlots(pool), static_cast<int>(allowed));
        std::vector<Probe> probes(allowed);
        EXPECT_TRUE(runBatch(probes));
        bexo::taskPoolStopAll(pool);
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof restore.saved(), &restore.saved()), 0);
    const int32_t all = bexo::taskPoolThreadsForMachine();
    EXPECT_GE(all, 2);
    EXPECT_LE(all, TASK_POOL_SLOTS);
}

}  // namespace
