// Stand-in for the common runtime: locks, conditions, threads and device
// memory behind opaque handles, on POSIX threads.
#ifndef BEXO_PLATFORM_RUNTIME_H
#define BEXO_PLATFORM_RUNTIME_H

#include <pthread.h>
#include <stdint.h>

namespace BEXO {

enum _MemOption { MEM_OPTION_DEFAULT = 0, MEM_OPTION_DEVICE = 1 };

int MutexInit(void** handle);
int MutexLock(void* mutex);
int MutexUnlock(void* mutex);
int MutexDeInit(void* mutex);

int ConditionInit(void** handle);
// Releases the mutex while waiting; holds it again on return. The third
// argument is a timeout in milliseconds, 0 meaning none.
int ConditionWait(void* condition, void* mutex, uint32_t timeoutMs);
int ConditionSet(void* condition);
int ConditionBroadcast(void* condition);
int ConditionDeInit(void* condition);

int ThreadCreate(int (*fn)(void*), void* argument, void** handle);
int ThreadJoin(void* thread, int* result);
int ThreadRelease(void* thread);

void* MemAlloc(uint32_t size, uint32_t alignment, _MemOption option, bool zero);
void MemFree(void* p, bool device);

}  // namespace BEXO

namespace bexo {

// Plain POSIX forms for the engine's own threads and locks, with the same
// fault hooks and thread counting.
int mutexInit(pthread_mutex_t* m);
int condInit(pthread_cond_t* c);
int threadStart(pthread_t* thread, void* (*fn)(void*), void* arg);
int threadJoin(pthread_t thread);

}  // namespace bexo

#endif
