// The request path shared by the tracking and stitching objects: a free list of
// task records, a bounded work queue, one worker thread and the answer of
// synchronous requests.
#ifndef BEXO_INTERFACE_TASK_CHANNEL_H
#define BEXO_INTERFACE_TASK_CHANNEL_H

#include <atomic>

#include "BEXOPanorama.h"
#include "interface/task_queue.h"
#include "platform/android_log.h"
#include "platform/memory.h"
#include "platform/runtime.h"

namespace BEXO {

enum { TASK_RECORD_COUNT = 5, WORK_QUEUE_CAPACITY = 4 };

// The engines keep process-wide state (the tracker, the registration
// frames), so one object of a kind lives at a time. The object that claims
// the count holds that state until its release has ended and only then gives
// the count back; a refused object never touches the count again.
inline bool claimSingleInstance(std::atomic<int32>& count, const char* who) {
    int32 none = 0;
    if (count.compare_exchange_strong(none, 1, std::memory_order_acquire)) return true;
    __android_log_print(ANDROID_LOG_ERROR, "BEXO", "%s - Instance number bigger than 1", who);
    return false;
}

// Called by the claiming object once everything it made is released.
inline void releaseSingleInstance(std::atomic<int32>& count) {
    count.store(0, std::memory_order_release);
}

// The common body of the objects' newInstance: a half-made object is
// destroyed again, which releases what it made.
template <typename Impl, typename Config, typename Callback>
Impl* createInstance(Context* pBexoContext, const Config& config, Callback cbFunc,
                     void* pUserData, const char* noContextLine, const char* failedLine) {
    if (!pBexoContext) {
        __android_log_print(ANDROID_LOG_ERROR, "BEXO", "%s", noContextLine);
        return nullptr;
    }
    bool ok = false;
    Impl* impl = bexo::heapNew<Impl>(config, cbFunc, pUserData, &ok);
    if (impl && ok) return impl;
    __android_log_print(ANDROID_LOG_ERROR, "BEXO", "%s", failedLine);
    bexo::heapDelete(impl);
    return nullptr;
}

// What every channel shares whatever its records: which channel its worker
// waits for from inside a callback (a synchronous request or a deletion of
// the other object), so that two callbacks never wait for each other.
struct ChannelLink {
    const ChannelLink* waitsFor = nullptr;  // guarded by callbackWaitMutex()
};

inline pthread_mutex_t& callbackWaitMutex() {
    static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    return mutex;
}

// The channel whose worker runs on this thread, if any: a callback runs
// there, and a request it made of its own object would wait for itself.
inline ChannelLink*& channelOfThisWorker() {
    static thread_local ChannelLink* channel = nullptr;
    return channel;
}

// Task is a record type derived from _PRC_TargetTask.
template <typename Task>
class TaskChannel : public ChannelLink {
public:
    TaskChannel() = default;
    ~TaskChannel() { Shutdown(); }
    TaskChannel(const TaskChannel&) = delete;
    TaskChannel& operator=(const TaskChannel&) = delete;

    // Makes the queues, the records, the answer condition and mutex, then starts
    // `body`(owner). A failure is logged under `who` and leaves the part made
    // so far for Shutdown.
    bool Open(const char* who, int (*body)(void*), void* owner) {
        freeQueue = bexo::heapNew<QueueThreadsafe<_PRC_TargetTask>>();
        workQueue = bexo::heapNew<QueueThreadsafeCntInBlkOutBlk<_PRC_TargetTask>>();
        if (!freeQueue || !workQueue || !freeQueue->Ready() || !workQueue->Ready())
            return Fail(who, "Out of memory (queues)");
        workQueue->capacity = WORK_QUEUE_CAPACITY;
        for (Task*& record : records) {
            record = bexo::heapNew<Task>();
            if (!record) return Fail(who, "Out of memory (queues)");
            freeQueue->PushBack(record, 0);
        }
        if (ConditionInit(&syncCondition) != 0)
            return Fail(who, "Condition initializations failed");
        if (MutexInit(&syncMutex) != 0) return Fail(who, "Mutex initializations failed");
        // Without its worker the object could queue requests that nobody serves.
        if (ThreadCreate(body, owner, &workerThread) != 0) return false;
        started = 1;
        return true;
    }

    // True on this channel's own worker thread (inside a callback).
    bool OnWorker() const { return channelOfThisWorker() == this; }

    // Before this thread waits for this channel's worker: from another
    // channel's callback that wait is noted, and refused when this channel's
    // worker already waits (in its own callback) for the caller's. False
    // means refused; nothing is noted then.
    bool EnterWait() {
        ChannelLink* mine = channelOfThisWorker();
        if (!mine) return true;  // an application thread blocks no worker
        pthread_mutex_lock(&callbackWaitMutex());
        bool cycle = false;
        for (const ChannelLink* c = this; c && !cycle; c = c->waitsFor) cycle = c == mine;
        if (!cycle) mine->waitsFor = this;
        pthread_mutex_unlock(&callbackWaitMutex());
        return !cycle;
    }

    // The wait noted by EnterWait has ended.
    void LeaveWait() {
        ChannelLink* mine = channelOfThisWorker();
        if (!mine) return;
        pthread_mutex_lock(&callbackWaitMutex());
        if (mine->waitsFor == this) mine->waitsFor = nullptr;
        pthread_mutex_unlock(&callbackWaitMutex());
    }

    // The answer when the other object's callback waits for this thread's.
    static int RefuseCrossedWait(const char* who) {
        __android_log_print(ANDROID_LOG_ERROR, "BEXO",
                            "%s - Not allowed while the other object's callback waits for this one",
                            who);
        return static_cast<int>(BEXO_STATUS_GENERAL_FAILURE);
    }

    // The answer of a public method called from the object's own callback:
    // refused at once, nothing changed.
    static int RefuseFromWorker(const char* who) {
        __android_log_print(ANDROID_LOG_ERROR, "BEXO",
                            "%s - Not allowed from the object's own callback", who);
        return static_cast<int>(BEXO_STATUS_GENERAL_FAILURE);
    }

    // Queues the stop record behind every pending request, joins the worker and
    // releases what Open made. The stop record is the channel's own, so it is
    // there even when all five records are in use.
    void Shutdown() {
        if (started) {
            stopTask.next = nullptr;
            stopTask.kind = TASK_KIND_STOP;
            workQueue->PushBack(&stopTask, 1);
            ThreadJoin(workerThread, nullptr);
            started = 0;
            // A synchronous caller answered before the stop may not have taken
            // its answer yet; the lock, the condition and its record must
            // outlive that.
            MutexLock(syncMutex);
            while (syncCallers > 0) ConditionWait(syncCondition, syncMutex, 0);
            MutexUnlock(syncMutex);
        }
        LeaveWait();  // a deletion from the other object's callback
        if (workerThread) ThreadRelease(workerThread);
        workerThread = nullptr;
        Discard(workQueue);
        Discard(freeQueue);
        for (Task*& record : records) {
            bexo::heapDelete(record);
            record = nullptr;
        }
        if (syncMutex) MutexDeInit(syncMutex);
        syncMutex = nullptr;
        if (syncCondition) ConditionDeInit(syncCondition);
        syncCondition = nullptr;
    }

    // Caller side: queues one request that `fill` describes. An asynchronous
    // request answers 0 once queued; a synchronous one waits for its own answer,
    // copies the answered record into *answer (when not null) and returns its status.
    template <typename Fill>
    int Post(const char* runWho, uint32 sync, void* pRequestUserData, Fill fill, Task* answer) {
        if (OnWorker()) return RefuseFromWorker(runWho);
        if (sync && !EnterWait()) return RefuseCrossedWait(runWho);
        Task* t = static_cast<Task*>(freeQueue->PopFront());
        if (!t) {
            if (sync) LeaveWait();
            return QueueFull(runWho);
        }
        t->next = nullptr;
        t->kind = TASK_KIND_REQUEST;
        t->sync = sync;
        t->pRequestUserData = sync ? nullptr : pRequestUserData;
        t->done = 0;
        t->status = 0;
        fill(t);
        if (sync) AddSyncCaller(1);
        if (workQueue->PushBack(t, 0) != 0) {
            Recycle(t);
            if (sync) {
                AddSyncCaller(-1);
                LeaveWait();
            }
            return QueueFull(runWho);
        }
        if (!sync) return 0;
        MutexLock(syncMutex);
        while (!t->done) ConditionWait(syncCondition, syncMutex, 0);
        const int status = t->status;
        if (answer) *answer = *t;
        Recycle(t);
        LeaveWait();  // before the deleter may go on and free this channel
        LeaveSyncCaller();
        MutexUnlock(syncMutex);
        return status;
    }

    // Worker side: serves requests in queue order until the stop record.
    // serve(t) drives the handle layer and gives the public status; store(t,
    // status) records the last answer under syncMutex; reply(t, status) answers
    // an asynchronous request.
    template <typename Serve, typename Store, typename Reply>
    int Work(const char* runWho, const void* llHandle, Serve serve, Store store, Reply reply) {
        channelOfThisWorker() = this;
        for (;;) {
            _PRC_TargetTask* r = workQueue->PopFront();
            if (!r) continue;
            if (r->kind == TASK_KIND_STOP) {
                r->next = nullptr;
                channelOfThisWorker() = nullptr;
                return 0;
            }
            if (r->kind != TASK_KIND_REQUEST) continue;
            if (!llHandle) {
                __android_log_print(ANDROID_LOG_ERROR, "BEXO", "%s - LL handle not ready", runWho);
                channelOfThisWorker() = nullptr;
                return static_cast<int>(BEXO_STATUS_NO_HANDLE);
            }
            Task* t = static_cast<Task*>(r);
            const int status = serve(t);
            const bool sync = t->sync != 0;
            MutexLock(syncMutex);
            store(t, status);
            if (sync) {
                // Each synchronous caller waits for its own record; wake them all.
                t->status = status;
                t->done = 1;
                ConditionBroadcast(syncCondition);
            }
            MutexUnlock(syncMutex);
            if (!sync) {
                reply(t, status);
                Recycle(t);
            }
        }
    }

    void Lock() { MutexLock(syncMutex); }
    void Unlock() { MutexUnlock(syncMutex); }

    QueueThreadsafe<_PRC_TargetTask>* freeQueue = nullptr;
    void* workerThread = nullptr;
    QueueThreadsafeCntInBlkOutBlk<_PRC_TargetTask>* workQueue = nullptr;
    void* syncMutex = nullptr;      // guards the records' answers and the owner's last answer
    void* syncCondition = nullptr;  // broadcast when a synchronous request is answered
    uint32 started = 0;

private:
    static bool Fail(const char* who, const char* what) {
        __android_log_print(ANDROID_LOG_ERROR, "BEXO", "%s - %s", who, what);
        return false;
    }

    static int QueueFull(const char* runWho) {
        __android_log_print(ANDROID_LOG_ERROR, "BEXO",
                            "%s - Too many concurrent requests. Panorama queue is full.", runWho);
        return static_cast<int>(BEXO_STATUS_QUEUE_FULL);
    }

    void AddSyncCaller(int delta) {
        MutexLock(syncMutex);
        if (delta > 0)
            ++syncCallers;
        else
            LeaveSyncCaller();
        MutexUnlock(syncMutex);
    }

    // With syncMutex held; wakes a destructor waiting for the callers to leave.
    void LeaveSyncCaller() {
        --syncCallers;
        ConditionBroadcast(syncCondition);
    }

    void Recycle(Task* t) {
        t->next = nullptr;
        freeQueue->PushBack(t, 0);
    }

    // The records are deleted from `records`, not from the chain: a record
    // still held by a caller is in neither queue.
    template <typename Q>
    static void Discard(Q*& queue) {
        if (!queue) return;
        queue->Lock();
        queue->GetHead();
        queue->Clear(1);
        queue->Unlock();
        bexo::heapDelete(queue);
        queue = nullptr;
    }

    Task* records[TASK_RECORD_COUNT] = {};
    Task stopTask{};
    uint32 syncCallers = 0;  // synchronous callers inside Post (guarded by syncMutex)
};

}  // namespace BEXO

#endif
