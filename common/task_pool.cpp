#include "common/task_pool.h"

#include <sched.h>
#include <string.h>
#include <unistd.h>

#include "platform/android_log.h"
#include "platform/memory.h"
#include "platform/runtime.h"

namespace {

const char* const kTag = "Panorama";

// Only for a slot whose thread has been joined or never started.
void releaseSlot(TaskSlot* s) {
    pthread_mutex_destroy(&s->mutex);
    pthread_cond_destroy(&s->cond);
    s->running = 0;
}

void countFinished(TaskPool* pool) {
    pthread_mutex_lock(&pool->poolMutex);
    pool->done += 1;
    pthread_cond_signal(&pool->poolCond);
    pthread_mutex_unlock(&pool->poolMutex);
}

}  // namespace

int32_t taskPoolNoop(void*) { return 0; }

void* mainThreadFunc(void* p) {
    if (!p) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "mainThreadFunc invalid parameter!\n");
        return nullptr;
    }
    bexo::TaskSlotStart* start = static_cast<bexo::TaskSlotStart*>(p);
    TaskPool* pool = start->pool;
    TaskSlot* s = &pool->slots[start->slot];
    bexo::heapFree(start);

    pthread_mutex_lock(&s->mutex);
    // A stop that came before this thread got here is handled like any
    // other: it always leaves a task behind, so a task handed over earlier
    // still runs first.
    for (;;) {
        // Testing fn under the mutex before waiting: a task set before this
        // thread first waits is not missed.
        while (!s->fn) pthread_cond_wait(&s->cond, &s->mutex);
        s->fn(s->arg);
        s->fn = nullptr;
        s->arg = nullptr;
        // Slot mutex then pool mutex; nobody takes them the other way.
        countFinished(pool);
        if (s->stop) break;
    }
    // The stopping side releases the slot's lock and condition after the join.
    pthread_mutex_unlock(&s->mutex);
    return nullptr;
}

int32_t taskPoolCreate(TaskPool* pool, int32_t n) {
    if (n > TASK_POOL_SLOTS) return -1;
    memset(pool->slots, 0, sizeof(pool->slots));
    pool->posted = 0;
    pool->done = 0;
    if (bexo::mutexInit(&pool->poolMutex) != 0 || bexo::condInit(&pool->poolCond) != 0) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "THE MUTEX/cond INITIALIZE global FAILED \n");
        return -2;
    }
    for (int32_t i = 0; i < n; ++i) {
        TaskSlot* s = &pool->slots[i];
        if (bexo::mutexInit(&s->mutex) != 0) {
            __android_log_print(ANDROID_LOG_DEBUG, kTag, "THE MUTEX INITIALIZE i FAILED \n");
            return -2;
        }
        if (bexo::condInit(&s->cond) != 0) {
            pthread_mutex_destroy(&s->mutex);
            __android_log_print(ANDROID_LOG_DEBUG, kTag, "THE MUTEX INITIALIZE i FAILED \n");
            return -2;
        }
        s->index = static_cast<uint32_t>(i);
        s->running = 1;
        auto* start =
            static_cast<bexo::TaskSlotStart*>(bexo::heapAlloc(sizeof(bexo::TaskSlotStart)));
        if (!start) {
            __android_log_print(ANDROID_LOG_DEBUG, kTag, "malloc for thread id %d failed \n", i);
            releaseSlot(s);
            continue;
        }
        start->pool = pool;
        start->slot = i;
        if (bexo::threadStart(&s->thread, mainThreadFunc, start) != 0) {
            __android_log_print(ANDROID_LOG_DEBUG, kTag, "Create thread id %d failed \n", i);
            bexo::heapFree(start);
            releaseSlot(s);
        }
    }
    return 0;
}

int32_t bexo::taskPoolThreadsFor(long processors) {
    if (processors < 1) return 1;
    return processors > TASK_POOL_SLOTS ? TASK_POOL_SLOTS : static_cast<int32_t>(processors);
}

int32_t bexo::taskPoolThreadsForMachine(void) {
    // More threads than processors the process may use only queue up behind
    // each other (taskset, cgroup cpusets, a phone's big cores).
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return taskPoolThreadsFor(CPU_COUNT(&set));
    return taskPoolThreadsFor(sysconf(_SC_NPROCESSORS_ONLN));
}

int32_t taskPoolBeginBatch(TaskPool* pool, int32_t n) {
    pthread_mutex_lock(&pool->poolMutex);
    pool->posted = n;
    pool->done = 0;
    pthread_mutex_unlock(&pool->poolMutex);
    return 0;
}

int32_t taskPoolSetCustFunc(TaskPool* pool, bexo::TaskPoolFunc fn, void* arg, int32_t slot) {
    if (slot >= 0 && slot < TASK_POOL_SLOTS && pool->slots[slot].running) {
        TaskSlot* s = &pool->slots[slot];
        pthread_mutex_lock(&s->mutex);
        s->fn = fn;
        s->arg = arg;
        pthread_cond_signal(&s->cond);
        pthread_mutex_unlock(&s->mutex);
        return 0;
    }
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "set cust func data error, task not running %d ",
                        slot);
    // Nobody else would ever run the task, and the batch would never
    // complete: the caller does the work itself.
    if (fn) fn(arg);
    countFinished(pool);
    return -1;
}

int32_t bexo::taskPoolRunningSlots(const TaskPool* pool, int32_t* slots) {
    int32_t n = 0;
    for (int32_t i = 0; i < TASK_POOL_SLOTS; ++i)
        if (pool->slots[i].running == 1) slots[n++] = i;
    return n;
}

void taskPoolWaitAll(TaskPool* pool) {
    pthread_mutex_lock(&pool->poolMutex);
    while (pool->posted > pool->done) pthread_cond_wait(&pool->poolCond, &pool->poolMutex);
    pthread_mutex_unlock(&pool->poolMutex);
}

void taskPoolStopSlot(TaskPool* pool, int32_t slot) {
    if (slot < 0 || slot >= TASK_POOL_SLOTS) return;
    TaskSlot* s = &pool->slots[slot];
    if (s->running != 1) return;
    pthread_mutex_lock(&s->mutex);
    s->stop = 1;
    // A task handed over but not yet picked up still runs before the thread
    // leaves; the empty task is only needed to wake an idle thread.
    if (!s->fn) {
        s->fn = taskPoolNoop;
        s->arg = nullptr;
    }
    pthread_cond_signal(&s->cond);
    pthread_mutex_unlock(&s->mutex);
    bexo::threadJoin(s->thread);
    releaseSlot(s);
}

void bexo::taskPoolStopAll(TaskPool* pool) {
    for (int32_t i = 0; i < TASK_POOL_SLOTS; ++i) taskPoolStopSlot(pool, i);
}
