#include "platform/runtime.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/memory.h"
#include "platform/test_hooks.h"

namespace BEXO {

namespace {

struct ThreadRecord {
    pthread_t thread;
    int (*fn)(void*);
    void* argument;
    int result;
    bool joined;
};

void* threadTrampoline(void* p) {
    ThreadRecord* rec = static_cast<ThreadRecord*>(p);
    rec->result = rec->fn(rec->argument);
    return nullptr;
}

}  // namespace

int MutexInit(void** handle) {
    if (!handle) return -1;
    *handle = nullptr;
    if (bexoHookShouldFail(BEXO_HOOK_MUTEX_INIT)) return -1;
    pthread_mutex_t* m = static_cast<pthread_mutex_t*>(bexoMalloc(sizeof(pthread_mutex_t)));
    if (!m) return -1;
    if (pthread_mutex_init(m, nullptr) != 0) {
        bexoFree(m);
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
    bexoFree(mutex);
    return 0;
}

int ConditionInit(void** handle) {
    if (!handle) return -1;
    *handle = nullptr;
    if (bexoHookShouldFail(BEXO_HOOK_COND_INIT)) return -1;
    pthread_cond_t* c = static_cast<pthread_cond_t*>(bexoMalloc(sizeof(pthread_cond_t)));
    if (!c) return -1;
    if (pthread_cond_init(c, nullptr) != 0) {
        bexoFree(c);
        return -1;
    }
    *handle = c;
    return 0;
}

int ConditionWait(void* condition, void* mutex, uint32_t timeoutMs) {
    if (!condition || !mutex) return -1;
    pthread_cond_t* c = static_cast<pthread_cond_t*>(condition);
    pthread_mutex_t* m = static_cast<pthread_mutex_t*>(mutex);
    if (timeoutMs == 0) return pthread_cond_wait(c, m);
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += timeoutMs / 1000;
    ts.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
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
    bexoFree(condition);
    return 0;
}

int ThreadCreate(int (*fn)(void*), void* argument, void** handle) {
    if (!fn || !handle) return -1;
    *handle = nullptr;
    if (bexoHookShouldFail(BEXO_HOOK_THREAD)) return -1;
    ThreadRecord* rec = bexoNew<ThreadRecord>();
    if (!rec) return -1;
    rec->fn = fn;
    rec->argument = argument;
    rec->result = 0;
    rec->joined = false;
    if (pthread_create(&rec->thread, nullptr, threadTrampoline, rec) != 0) {
        bexoDelete(rec);
        return -1;
    }
    bexoCountThread(1);
    *handle = rec;
    return 0;
}

int ThreadJoin(void* thread, int* result) {
    ThreadRecord* rec = static_cast<ThreadRecord*>(thread);
    if (!rec) return -1;
    if (!rec->joined) {
        pthread_join(rec->thread, nullptr);
        rec->joined = true;
        bexoCountThread(-1);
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
        bexoCountThread(-1);
    }
    bexoDelete(rec);
    return 0;
}

void* MemAlloc(uint32_t size, uint32_t alignment, _MemOption, bool zero) {
    if (bexoHookShouldFail(BEXO_HOOK_ALLOC)) return nullptr;
    size_t align = alignment < sizeof(void*) ? sizeof(void*) : alignment;
    if ((align & (align - 1)) != 0) return nullptr;
    void* p = nullptr;
    if (posix_memalign(&p, align, size ? size : 1) != 0) return nullptr;
    if (zero) std::memset(p, 0, size);
    bexoCountAlloc(1);
    return p;
}

void MemFree(void* p, bool) {
    if (!p) return;
    bexoCountAlloc(-1);
    std::free(p);
}

}  // namespace BEXO

int bexoMutexInit(pthread_mutex_t* m) {
    if (bexoHookShouldFail(BEXO_HOOK_MUTEX_INIT)) return -1;
    return pthread_mutex_init(m, nullptr);
}

int bexoCondInit(pthread_cond_t* c) {
    if (bexoHookShouldFail(BEXO_HOOK_COND_INIT)) return -1;
    return pthread_cond_init(c, nullptr);
}

int bexoThreadStart(pthread_t* thread, void* (*fn)(void*), void* arg) {
    if (bexoHookShouldFail(BEXO_HOOK_THREAD)) return -1;
    int rc = pthread_create(thread, nullptr, fn, arg);
    if (rc == 0) bexoCountThread(1);
    return rc;
}

int bexoThreadJoin(pthread_t thread) {
    int rc = pthread_join(thread, nullptr);
    if (rc == 0) bexoCountThread(-1);
    return rc;
}
