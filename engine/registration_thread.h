// The registration thread: registers each new key frame against the previous
// one while the user keeps panning. Messages travel through a fixed ring.
#ifndef BEXO_ENGINE_REGISTRATION_THREAD_H
#define BEXO_ENGINE_REGISTRATION_THREAD_H

#include <pthread.h>
#include <stdint.h>

struct PanoStitchingState;
class kamoImageRegister;

enum { REG_RING_SIZE = 110 };

enum {
    REG_MSG_STOP = 0,
    REG_MSG_REGISTER = 1,
    REG_MSG_FINISH = 2
};

struct RegMessage {
    uint32_t type;
    int32_t index;
    int32_t reverse;
    int32_t count;
};

// Loads key frame `index` upright into the destination; 0, or -1 when it
// could not be decoded.
namespace bexo {
using RegFrameLoader = int32_t (*)(PanoStitchingState* state, int32_t index, uint8_t* destination);
}  // namespace bexo

struct RegThreadContext {
    RegMessage ring[REG_RING_SIZE];  // guarded by ringMutex
    int32_t writeIndex;              // guarded by ringMutex
    int32_t readIndex;               // guarded by ringMutex
    pthread_mutex_t ringMutex;
    // Signalled when a message is written or read: the idle thread and a
    // poster waiting on a full ring wake at once.
    pthread_cond_t ringCond;
    uint8_t initialised;
    pthread_t thread;
    bool threadStarted;  // pthread_t has no null value
    // Set by the thread (atomically, and under the exit lock of
    // registration_thread.cpp, which signals it) once it has left its loop:
    // every message before the stop is handled, only its exit sleep and
    // clean-up remain.
    uint8_t leaving;
    // The stop returned before the join: the next install, start, post, stop
    // or reset joins the thread first. Touched by the controlling side only.
    bool joinPending;
    // Set (under the exit lock of registration_thread.cpp) by whoever joins
    // the thread: its exit sleep ends at once.
    bool exitNow;
    kamoImageRegister* imageRegister;
    PanoStitchingState* state;
    bexo::RegFrameLoader loader;
};

int32_t regThreadInstall(RegThreadContext* ctx, kamoImageRegister* object,
                         bexo::RegFrameLoader loader, uint8_t* bufA, uint8_t* bufB, int32_t width,
                         int32_t height);
void regThreadSetFrameSize(int32_t width, int32_t height);
int32_t startThreadCR(RegThreadContext* ctx);
int32_t regThreadPostRegister(RegThreadContext* ctx, uint32_t type, int32_t index, int32_t reverse,
                              int32_t count);
void regThreadPostFinish(RegThreadContext* ctx);
// Posts the stop and returns once the thread has handled every message
// before it; the thread's exit sleep runs on, and the thread is joined by the
// next call on this context (regThreadReset joins it at once).
int32_t regThreadStop(RegThreadContext* ctx);
// Stops the thread and joins it, whatever state it is in.
void regThreadReset(RegThreadContext* ctx);
void* regThreadLoop(void* ctx);
void handleMsg(RegThreadContext* ctx, int32_t index, int32_t reverse, int32_t count);

namespace bexo {
// How long the thread waits as it leaves, in microseconds, unless a join
// (a new panorama, a reset, the release) ends the wait first.
void regThreadSetExitDelayForTesting(uint32_t micros);
}  // namespace bexo

#endif
