#include "engine/registration_thread.h"

#include <time.h>

#include <atomic>
#include <cstring>

#include "common/keyframe_store.h"
#include "compositing/overlap_color_stats.h"
#include "common/stitching_state.h"
#include "platform/android_log.h"
#include "platform/runtime.h"
#include "registration/image_register.h"
#include "registration/pair_shift.h"

#define REG_LOG(...) __android_log_print(ANDROID_LOG_DEBUG, "Panorama", __VA_ARGS__)

namespace {

// One set for the library: one stitching object lives at a time. Written by
// the feed only while the registration thread is idle.
uint8_t* regFrameA = nullptr;
uint8_t* regFrameB = nullptr;
int32_t regFrameWidth = 0;
int32_t regFrameHeight = 0;

std::atomic<uint32_t> gExitDelayMicros{1000000};

// Guard every context's exitNow; the exit wait ends on the condition.
pthread_mutex_t gExitMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gExitCond = PTHREAD_COND_INITIALIZER;

// The leaving thread's exit sleep, ended early by the joining side.
void exitWait(RegThreadContext* ctx, uint32_t micros) {
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    const uint64_t ns = static_cast<uint64_t>(until.tv_nsec) + uint64_t(micros) * 1000u;
    until.tv_sec += static_cast<time_t>(ns / 1000000000u);
    until.tv_nsec = static_cast<long>(ns % 1000000000u);
    pthread_mutex_lock(&gExitMutex);
    while (!ctx->exitNow && pthread_cond_timedwait(&gExitCond, &gExitMutex, &until) == 0) {
    }
    pthread_mutex_unlock(&gExitMutex);
}

void destroyRing(RegThreadContext* ctx) {
    pthread_cond_destroy(&ctx->ringCond);
    pthread_mutex_destroy(&ctx->ringMutex);
}

bool ringFull(const RegThreadContext* ctx) {
    return (ctx->writeIndex + 1) % REG_RING_SIZE == ctx->readIndex;
}

// Joins a thread whose stop has already returned: after this the thread
// touches the context no more.
void settle(RegThreadContext* ctx) {
    if (!ctx || !ctx->joinPending) return;
    pthread_mutex_lock(&gExitMutex);
    ctx->exitNow = true;
    pthread_cond_broadcast(&gExitCond);
    pthread_mutex_unlock(&gExitMutex);
    bexo::threadJoin(ctx->thread);
    ctx->joinPending = false;
}

// Writes one message; a full ring drops it unless `wait` is set, in which
// case the caller waits for the thread to make room (a stop is never lost).
bool post(RegThreadContext* ctx, const RegMessage& msg, bool wait) {
    settle(ctx);
    if (!ctx || !ctx->initialised) return false;
    pthread_mutex_lock(&ctx->ringMutex);
    // The thread reads on until it meets a stop, and only this side posts
    // one: a started thread always makes room.
    while (ringFull(ctx) && wait && ctx->threadStarted)
        pthread_cond_wait(&ctx->ringCond, &ctx->ringMutex);
    const bool room = !ringFull(ctx);
    if (room) {
        ctx->ring[ctx->writeIndex] = msg;
        ctx->writeIndex = (ctx->writeIndex + 1) % REG_RING_SIZE;
        pthread_cond_broadcast(&ctx->ringCond);
    }
    pthread_mutex_unlock(&ctx->ringMutex);
    return room;
}

void uninstall(RegThreadContext* ctx) {
    destroyRing(ctx);
    ctx->threadStarted = false;
    ctx->initialised = 0;
    ctx->writeIndex = ctx->readIndex = 0;
    ctx->imageRegister = nullptr;
}

// Posts the stop and waits until the thread has left its loop; with `join`
// also until it has ended, otherwise the join is left to the next call. A
// context without a thread is returned to the not-installed state here.
bool stop(RegThreadContext* ctx, bool join) {
    settle(ctx);
    if (!ctx || !ctx->initialised) return false;
    const bool started = ctx->threadStarted;
    post(ctx, RegMessage{REG_MSG_STOP, 0, 0, 0}, true);
    if (!started) {
        uninstall(ctx);
        return true;
    }
    // The thread's clean-up destroys the ring mutex and clears the context:
    // from here on only the flag and the join are ours.
    pthread_mutex_lock(&gExitMutex);
    while (!__atomic_load_n(&ctx->leaving, __ATOMIC_ACQUIRE))
        pthread_cond_wait(&gExitCond, &gExitMutex);
    pthread_mutex_unlock(&gExitMutex);
    ctx->joinPending = true;
    if (join) settle(ctx);
    return true;
}

void logPair(int32_t reverse) {
    REG_LOG(reverse ? "%s, r2l, srcH = %d, srcW = %d\n" : "%s, l2r, srcH = %d, srcW = %d\n",
            "handleMsg", regFrameHeight, regFrameWidth);
}

void swapFrames() {
    uint8_t* t = regFrameA;
    regFrameA = regFrameB;
    regFrameB = t;
}

}  // namespace

void bexo::regThreadSetExitDelayForTesting(uint32_t micros) { gExitDelayMicros.store(micros); }

int32_t regThreadInstall(RegThreadContext* ctx, kamoImageRegister* object,
                         bexo::RegFrameLoader loader, uint8_t* bufA, uint8_t* bufB, int32_t width,
                         int32_t height) {
    settle(ctx);  // the previous panorama's thread may still be in its exit sleep
    regFrameA = bufA;
    regFrameB = bufB;
    regFrameWidth = width;
    regFrameHeight = height;
    if (ctx->initialised) {
        REG_LOG("THE thread already in initialize state \n");
        return 0;
    }
    if (!object) REG_LOG(" installed a null registration instance\n");
    std::memset(ctx->ring, 0, sizeof ctx->ring);
    ctx->writeIndex = ctx->readIndex = 0;
    if (bexo::mutexInit(&ctx->ringMutex) != 0) {
        REG_LOG("THE MUTEX INITIALIZE FAILED \n");
        return 0;
    }
    if (bexo::condInit(&ctx->ringCond) != 0) {
        pthread_mutex_destroy(&ctx->ringMutex);
        REG_LOG("THE MUTEX INITIALIZE FAILED \n");
        return 0;
    }
    ctx->threadStarted = false;
    ctx->leaving = 0;
    ctx->imageRegister = object;
    ctx->loader = loader;
    ctx->initialised = 1;
    return 1;
}

void regThreadSetFrameSize(int32_t width, int32_t height) {
    regFrameWidth = width;
    regFrameHeight = height;
}

int32_t startThreadCR(RegThreadContext* ctx) {
    settle(ctx);
    if (ctx->threadStarted) {
        REG_LOG("thread already running !!!");
        return 0;
    }
    if (!ctx->initialised) return 0;
    REG_LOG("call start threa !!!");
    ctx->leaving = 0;
    ctx->exitNow = false;  // no thread runs: nobody else reads it now
    if (bexo::threadStart(&ctx->thread, regThreadLoop, ctx) != 0) {
        REG_LOG("Error in pthread_create of startThreadCR\n");
        return 0;
    }
    ctx->threadStarted = true;
    return 1;
}

int32_t regThreadPostRegister(RegThreadContext* ctx, uint32_t type, int32_t index, int32_t reverse,
                              int32_t count) {
    return post(ctx, RegMessage{type, index, reverse, count}, false) ? 1 : 0;
}

void regThreadPostFinish(RegThreadContext* ctx) {
    post(ctx, RegMessage{REG_MSG_FINISH, 0, 0, 0}, false);
}

int32_t regThreadStop(RegThreadContext* ctx) { return stop(ctx, false) ? 1 : 0; }

void regThreadReset(RegThreadContext* ctx) { stop(ctx, true); }

void* regThreadLoop(void* arg) {
    RegThreadContext* ctx = static_cast<RegThreadContext*>(arg);
    // Started only on an installed context, which stays installed until the
    // thread itself clears it below.
    for (;;) {
        pthread_mutex_lock(&ctx->ringMutex);
        while (ctx->readIndex == ctx->writeIndex)
            pthread_cond_wait(&ctx->ringCond, &ctx->ringMutex);
        const RegMessage msg = ctx->ring[ctx->readIndex];
        ctx->readIndex = (ctx->readIndex + 1) % REG_RING_SIZE;
        pthread_cond_broadcast(&ctx->ringCond);  // room for a poster on a full ring
        pthread_mutex_unlock(&ctx->ringMutex);
        if (msg.type == REG_MSG_STOP) break;
        if (msg.type == REG_MSG_REGISTER) handleMsg(ctx, msg.index, msg.reverse, msg.count);
        else if (msg.type == REG_MSG_FINISH) REG_LOG(" stop the panorama \n");
        else REG_LOG("unknow msg %d\n", msg.type);
    }
    // Whoever stopped the thread may read the registration results now.
    pthread_mutex_lock(&gExitMutex);
    __atomic_store_n(&ctx->leaving, 1, __ATOMIC_RELEASE);
    pthread_cond_broadcast(&gExitCond);
    pthread_mutex_unlock(&gExitMutex);
    const uint32_t delay = gExitDelayMicros.load();
    if (delay) exitWait(ctx, delay);
    // The joining side holds the thread's identity; the context is cleaned
    // here so that the next panorama installs afresh.
    destroyRing(ctx);
    ctx->initialised = 0;
    ctx->writeIndex = ctx->readIndex = 0;
    ctx->imageRegister = nullptr;
    ctx->threadStarted = false;
    return nullptr;
}

void handleMsg(RegThreadContext* ctx, int32_t k, int32_t reverse, int32_t count) {
    if (k <= 0 || k >= count || k >= 100) return;
    kamoImageRegister* reg = ctx->imageRegister;
    PanoStitchingState* state = ctx->state;
    if (!reg || !ctx->loader || !regFrameA || !regFrameB) return;
    if (k == 1) {
        // A key frame that cannot be loaded is registered as a blank frame,
        // which fails its registration instead of reusing stale pixels.
        ctx->loader(state, 0, regFrameA);
        reg->ovkRegistFirstImageCR(regFrameA, reverse);
        swapFrames();
    }
    ctx->loader(state, k, regFrameA);
    // The tracker's displacement between the two key frames starts the
    // search where the frames are expected to meet.
    const float shift =
        state ? bexo::expectedPairShift(state->keyFramePosX[k - 1], state->keyFramePosX[k],
                                        state->posScale, state->viewFinderWidth,
                                        state->viewFinderHeight, regFrameWidth, regFrameHeight)
              : 0.0f;
    reg->ovkLocalRegistrationCR(k, regFrameA, reverse, shift);
    // The registration may have found the sweep running the other way.
    reverse = reg->workingDirection(reverse);
    logPair(reverse);
    // The pair's record is at k - 1, or counted down from the top in reverse.
    const bexo::RegistrationResults& res = reg->results;
    const int32_t pair = reverse ? bexo::kMaxKeyframes - k : k - 1;
    const bool registered = res.registrationStatus && res.registrationStatus[k] != 0;
    updateOverlapColorStats(state, k, regFrameB, regFrameWidth, regFrameHeight, regFrameA,
                            reverse != 0,
                            registered && res.pairs.pairHomography ? res.pairs.pairHomography[pair]
                                                                   : nullptr);
    swapFrames();
}
