/*
 * Puts locks, conditions, threads and aligned memory on POSIX threads, in two layers. The handle
 * layer keeps each object in a heap block that its create call allocates and its DeInit or Release
 * call frees; the plain layer works on storage the caller owns. Creation in both asks the fault
 * hooks before touching the system, and successful starts and joins keep the live thread count.
 * Apart from the codes passed on from pthread calls, failures come back as -1 or null.
 */
#include "platform/runtime.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/memory.h"
#include "platform/test_hooks.h"

namespace BEXO {

namespace {

// The block behind a thread handle. It has to outlive the thread, which writes its result here, so
// only ThreadRelease frees it once a thread has started.
struct ThreadRecord {
    pthread_t thread;
    int (*fn)(void*);
    void* argument;
    int result;
    bool joined;
};

void* threadTrampoline(void* p) {
    ThreadRecord* rec = static_cast<ThreadRecord*>(p);
    // No lock is needed for the result: readers look at it after pthread_join, which orders this
    // write before their read.
    rec->result = rec->fn(rec->argument);
    return nullptr;
}

}  // namespace

int MutexInit(void** handle) {
    if (!handle) return -1;
    *handle = nullptr;
    // Asked after the argument check, so a null handle is not counted as a call. The heap block
    // below asks the allocation hook as well, so either kind can make this fail.
    if (bexo::hookShouldFail(bexo::hookMutexInit)) return -1;
    pthread_mutex_t* m = static_cast<pthread_mutex_t*>(bexo::heapAlloc(sizeof(pthread_mutex_t)));
    if (!m) return -1;
    if (pthread_mutex_init(m, nullptr) != 0) {
        bexo::heapFree(m);
        return -1;
    }
    *handle = m;
    return 0;
}

int MutexLock(void* mutex) {
    return mutex ? pthread_mutex_lock(static_cast<pthread_mutex_t*>(mutex)) : -1;
}

int MutexUnlock(void* mutex) {
    return mutex ? pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex)) : -1;
}

int MutexDeInit(void* mutex) {
    if (!mutex) return -1;
    pthread_mutex_destroy(static_cast<pthread_mutex_t*>(mutex));
    bexo::heapFree(mutex);
    return 0;
}

int ConditionInit(void** handle) {
    if (!handle) return -1;
    *handle = nullptr;
    if (bexo::hookShouldFail(bexo::hookCondInit)) return -1;
    pthread_cond_t* c = static_cast<pthread_cond_t*>(bexo::heapAlloc(sizeof(pthread_cond_t)));
    if (!c) return -1;
    if (pthread_cond_init(c, nullptr) != 0) {
        bexo::heapFree(c);
        return -1;
    }
    *handle = c;
    return 0;
}

int ConditionWait(void* condition, void* mutex, uint32_t timeoutMs) {
    // As with any POSIX condition, a wait can end without a signal, so callers test their
    // predicate again in a loop.
    if (!condition || !mutex) return -1;
    pthread_cond_t* c = static_cast<pthread_cond_t*>(condition);
    pthread_mutex_t* m = static_cast<pthread_mutex_t*>(mutex);
    if (timeoutMs == 0) return pthread_cond_wait(c, m);
    timespec ts;
    // pthread_cond_timedwait takes an absolute time, and a condition made with default attributes
    // measures it on the realtime clock.
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += timeoutMs / 1000;
    ts.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    // The nanoseconds must stay below one second or the wait is rejected. With 1500 ms from 10 s +
    // 700000000 ns, the sum is 11 s + 1200000000 ns, carried to 12 s + 200000000 ns.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return pthread_cond_timedwait(c, m, &ts);
}

int ConditionSet(void* condition) {
    return condition ? pthread_cond_signal(static_cast<pthread_cond_t*>(condition)) : -1;
}

int ConditionBroadcast(void* condition) {
    return condition ? pthread_cond_broadcast(static_cast<pthread_cond_t*>(condition)) : -1;
}

int ConditionDeInit(void* condition) {
    if (!condition) return -1;
    pthread_cond_destroy(static_cast<pthread_cond_t*>(condition));
    bexo::heapFree(condition);
    return 0;
}

int ThreadCreate(int (*fn)(void*), void* argument, void** handle) {
    if (!fn || !handle) return -1;
    *handle = nullptr;
    if (bexo::hookShouldFail(bexo::hookThread)) return -1;
    ThreadRecord* rec = bexo::heapNew<ThreadRecord>();
    if (!rec) return -1;
    // Filled in before the start, since the new thread may read the record before pthread_create
    // returns.
    rec->fn = fn;
    rec->argument = argument;
    rec->result = 0;
    rec->joined = false;
    if (pthread_create(&rec->thread, nullptr, threadTrampoline, rec) != 0) {
        bexo::heapDelete(rec);
        return -1;
    }
    bexo::countThread(1);
    *handle = rec;
    return 0;
}

int ThreadJoin(void* thread, int* result) {
    ThreadRecord* rec = static_cast<ThreadRecord*>(thread);
    if (!rec) return -1;
    // A pthread may be joined only once. The flag lets a later call skip the join and hand out the
    // stored result again.
    if (!rec->joined) {
        pthread_join(rec->thread, nullptr);
        rec->joined = true;
        bexo::countThread(-1);
    }
    if (result) *result = rec->result;
    return 0;
}

int ThreadRelease(void* thread) {
    ThreadRecord* rec = static_cast<ThreadRecord*>(thread);
    if (!rec) return -1;
    if (!rec->joined) {
        // Never leave a thread running behind a released handle.
        pthread_join(rec->thread, nullptr);
        bexo::countThread(-1);
    }
    // The stored result goes with the record, so a caller that wants it calls ThreadJoin first.
    bexo::heapDelete(rec);
    return 0;
}

void* MemAlloc(uint32_t size, uint32_t alignment, _MemOption, bool zero) {
    if (bexo::hookShouldFail(bexo::hookAlloc)) return nullptr;
    // posix_memalign wants a power of two that is a multiple of the pointer size. With 8-byte
    // pointers, 0 or 4 becomes 8, while 24 fails the next test (24 & 23 = 16).
    size_t align = alignment < sizeof(void*) ? sizeof(void*) : alignment;
    if ((align & (align - 1)) != 0) return nullptr;
    void* p = nullptr;
    if (posix_memalign(&p, align, size ? size : 1) != 0) return nullptr;
    if (zero) std::memset(p, 0, size);
    bexo::countAlloc(1);
    return p;
}

void MemFree(void* p, bool) {
    if (!p) return;
    bexo::countAlloc(-1);
    std::free(p);
}

}  // namespace BEXO

namespace bexo {

int mutexInit(pthread_mutex_t* m) {
    if (hookShouldFail(hookMutexInit)) return -1;
    return pthread_mutex_init(m, nullptr);
}

int condInit(pthread_cond_t* c) {
    if (hookShouldFail(hookCondInit)) return -1;
    return pthread_cond_init(c, nullptr);
}

int threadStart(pthread_t* thread, void* (*fn)(void*), void* arg) {
    if (hookShouldFail(hookThread)) return -1;
    int rc = pthread_create(thread, nullptr, fn, arg);
    // Counted only on success, and taken back only by a successful threadJoin, so the live count
    // stays balanced.
    if (rc == 0) countThread(1);
    return rc;
}

int threadJoin(pthread_t thread) {
    int rc = pthread_join(thread, nullptr);
    if (rc == 0) countThread(-1);
    return rc;
}

}  // namespace bexo
