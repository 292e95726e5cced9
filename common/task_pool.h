// Task pool of the composition: a fixed set of slots, each with a thread of
// its own, and batch counters so the composing thread can wait until every
// task of a batch has finished.
#ifndef BEXO_COMMON_TASK_POOL_H
#define BEXO_COMMON_TASK_POOL_H

#include <pthread.h>
#include <stdint.h>

enum { TASK_POOL_SLOTS = 10 };

namespace bexo {
using TaskPoolFunc = int32_t (*)(void* arg);
}  // namespace bexo

struct TaskSlot {
    uint32_t index;         // slot number
    uint32_t stop;          // 1 once the slot was asked to stop (guarded by mutex)
    bexo::TaskPoolFunc fn;  // task to run next, null when none (guarded by mutex)
    void* arg;              // its argument (guarded by mutex)
    pthread_mutex_t mutex;  // held by the slot's thread except while it waits
    pthread_cond_t cond;    // signalled when a task or a stop request is set
    uint32_t running;       // 1 while a thread was started and not yet joined
    pthread_t thread;
};

struct TaskPool {
    TaskSlot slots[TASK_POOL_SLOTS];
    int32_t posted;             // tasks in the current batch (guarded by poolMutex)
    int32_t done;               // finished tasks of the batch (guarded by poolMutex)
    pthread_mutex_t poolMutex;
    pthread_cond_t poolCond;    // signalled after every finished task
};

namespace bexo {
// What a slot thread is started with; freed by the thread.
struct TaskSlotStart {
    TaskPool* pool;
    int32_t slot;
};
}  // namespace bexo

// Starts threads for slots 0 .. n-1 of a zero-filled or fully stopped pool.
// 0 (also when some threads could not be started: those slots stay not
// running); -1 when n exceeds the slot count, nothing touched; -2 when a lock
// or condition cannot be initialised (slots started before keep their
// threads, so the pool must still be stopped).
int32_t taskPoolCreate(TaskPool* pool, int32_t n);

namespace bexo {
// Threads for a pool on this many usable processors: at least one, at most
// the slot count.
int32_t taskPoolThreadsFor(long processors);

// Threads for the composition's pool: one per processor the calling thread
// may run on (its affinity; the processors online when that is unknown).
int32_t taskPoolThreadsForMachine(void);
}  // namespace bexo

// Opens a batch of n tasks.
int32_t taskPoolBeginBatch(TaskPool* pool, int32_t n);

// Hands one task of the batch to a slot; waits while the slot still runs its
// previous task. A slot without a thread refuses with -1 and a log line; the
// refused task is then run on the calling thread and counted as finished, so
// the batch still completes with all of its work done.
int32_t taskPoolSetCustFunc(TaskPool* pool, bexo::TaskPoolFunc fn, void* arg, int32_t slot);

// Writes the numbers of the slots that have a thread, in rising order, to
// slots (room for TASK_POOL_SLOTS) and returns how many there are. For the
// thread that creates and stops the pool.
namespace bexo {
int32_t taskPoolRunningSlots(const TaskPool* pool, int32_t* slots);
}  // namespace bexo

// Returns once every task of the current batch has finished.
void taskPoolWaitAll(TaskPool* pool);

// Asks the slot's thread to leave and joins it; nothing for a slot out of
// range or without a thread, so stopping twice is harmless.
void taskPoolStopSlot(TaskPool* pool, int32_t slot);

namespace bexo {
// Stops every slot of the pool; afterwards no pool thread is left and the
// pool can be created again or freed.
void taskPoolStopAll(TaskPool* pool);
}  // namespace bexo

// The empty task that carries a stop request.
int32_t taskPoolNoop(void* arg);

// Body of a slot thread; the argument is a TaskSlotStart.
void* mainThreadFunc(void* start);

#endif
