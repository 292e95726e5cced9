// Intrusive FIFO queues of task records between the application's threads and
// an object's worker. A queue touches nothing of a record but its first field,
// `next`, so one instantiation serves the tracking and the stitching records.
#ifndef BEXO_INTERFACE_TASK_QUEUE_H
#define BEXO_INTERFACE_TASK_QUEUE_H

#include "BEXOPanorama.h"
#include "platform/runtime.h"

// Header of every task record. `next` must stay the first field.
struct _PRC_TargetTask {
    _PRC_TargetTask* next;  // queue link; a record is linkable only while null
    BEXO::uint32 kind;      // 1 request, 2 stop
    BEXO::uint32 sync;      // 1 when a caller waits for the answer
    void* pRequestUserData;
    // Answer of a synchronous request, guarded by the owner's syncMutex.
    BEXO::uint32 done;
    BEXO::int32 status;
};

namespace BEXO {

enum { TASK_KIND_REQUEST = 1, TASK_KIND_STOP = 2 };

template <typename T>
class Queue {
public:
    virtual uint32 PushBack(T* item, uint32 last) = 0;
    virtual uint32 PushFront(T* item, uint32 last) = 0;
    virtual T* PopFront() = 0;
    virtual uint32 Remove(T* item) = 0;
    virtual uint32 Contains(T* item, uint32 alreadyLocked) = 0;
    virtual void Close() = 0;
    virtual ~Queue() {}
    virtual void Clear(uint32 alreadyLocked) = 0;
    virtual uint32 GetCount() = 0;
    virtual T* GetHead() = 0;
    virtual T* GetTail() = 0;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual void* GetMutex() = 0;
    virtual uint32 WaitNotFull() = 0;
    virtual uint32 WaitNotEmpty() = 0;
    virtual void SignalNotEmpty() = 0;
    virtual void SignalNotFull() = 0;
};

// Never blocks: an empty queue pops null.
template <typename T>
class QueueThreadsafe : public Queue<T> {
public:
    QueueThreadsafe() { MutexInit(&mutex); }
    ~QueueThreadsafe() override {
        if (mutex) MutexDeInit(mutex);
    }
    QueueThreadsafe(const QueueThreadsafe&) = delete;
    QueueThreadsafe& operator=(const QueueThreadsafe&) = delete;

    // False when a lock or condition could not be made; such a queue must not be used.
    bool Ready() const { return mutex != nullptr; }

    uint32 PushBack(T* item, uint32 last) override { return Push(item, last, false); }
    uint32 PushFront(T* item, uint32 last) override { return Push(item, last, true); }

    T* PopFront() override {
        T* item = nullptr;
        this->Lock();
        if (this->WaitNotEmpty() == 0) {
            item = head;
            if (item) {
                head = item->next;
                item->next = nullptr;
                if (count == 1) {
                    head = nullptr;
                    tail = nullptr;
                }
                --count;
            }
            this->SignalNotFull();
        }
        this->Unlock();
        return item;
    }

    uint32 Remove(T* item) override {
        uint32 result = 0;
        this->Lock();
        if (this->WaitNotEmpty() == 0) {
            result = 1;
            T* prev = nullptr;
            for (T* cur = head; cur; prev = cur, cur = cur->next) {
                if (cur != item) continue;
                if (prev)
                    prev->next = cur->next;
                else
                    head = cur->next;
                if (tail == cur) tail = prev;
                --count;
                result = 0;
                break;
            }
            this->SignalNotFull();
        }
        this->Unlock();
        return result;
    }

    uint32 Contains(T* item, uint32 alreadyLocked) override {
        if (!alreadyLocked) this->Lock();
        uint32 result = 1;
        for (T* cur = head; cur; cur = cur->next)
            if (cur == item) {
                result = 0;
                break;
            }
        if (!alreadyLocked) this->Unlock();
        return result;
    }

    // Pushers waiting for room are woken so that they see the queue closed.
    void Close() override {
        this->Lock();
        closed = 1;
        this->SignalNotFull();
        this->Unlock();
    }

    void Clear(uint32 alreadyLocked) override {
        if (!alreadyLocked) this->Lock();
        head = nullptr;
        tail = nullptr;
        count = 0;
        this->SignalNotFull();
        if (!alreadyLocked) this->Unlock();
    }

    uint32 GetCount() override { return count; }
    T* GetHead() override { return head; }
    T* GetTail() override { return tail; }
    void Lock() override { MutexLock(mutex); }
    void Unlock() override { MutexUnlock(mutex); }
    void* GetMutex() override { return mutex; }
    uint32 WaitNotFull() override { return 0; }
    uint32 WaitNotEmpty() override { return 0; }
    void SignalNotEmpty() override {}
    void SignalNotFull() override {}

protected:
    T* head = nullptr;
    T* tail = nullptr;
    uint32 count = 0;
    // Read and written under `mutex` only: a push that waited for room must
    // see a close that happened meanwhile, or it would link behind the stop record.
    uint32 closed = 0;
    void* mutex = nullptr;  // guards head, tail, count and closed

private:
    uint32 Push(T* item, uint32 last, bool front) {
        this->Lock();
        uint32 result = 1;
        if (!closed && this->WaitNotFull() == 0 && !closed) {
            if (item && !item->next) {
                if (front) {
                    item->next = head;
                    head = item;
                    if (!tail) tail = item;
                } else {
                    if (tail)
                        tail->next = item;
                    else
                        head = item;
                    tail = item;
                }
                ++count;
                if (last) closed = 1;
                result = 0;
            } else if (front) {
                result = 0;  // the front push ignores an unlinkable item silently
            }
            this->SignalNotEmpty();
            if (closed) this->SignalNotFull();
        }
        this->Unlock();
        return result;
    }
};

// Bounded and blocking: a push waits while `capacity` records are queued, a pop
// waits until one is.
template <typename T>
class QueueThreadsafeCntInBlkOutBlk : public QueueThreadsafe<T> {
public:
    QueueThreadsafeCntInBlkOutBlk() {
        ConditionInit(&notFullCond);
        ConditionInit(&notEmptyCond);
    }
    ~QueueThreadsafeCntInBlkOutBlk() override {
        if (notFullCond) ConditionDeInit(notFullCond);
        if (notEmptyCond) ConditionDeInit(notEmptyCond);
    }

    bool Ready() const { return QueueThreadsafe<T>::Ready() && notFullCond && notEmptyCond; }

    // A closed queue stops the wait: no record may follow the last one.
    uint32 WaitNotFull() override {
        while (this->count >= capacity && !this->closed)
            ConditionWait(notFullCond, this->mutex, 0);
        return 0;
    }
    uint32 WaitNotEmpty() override {
        while (this->count == 0) ConditionWait(notEmptyCond, this->mutex, 0);
        return 0;
    }
    void SignalNotEmpty() override { ConditionBroadcast(notEmptyCond); }
    void SignalNotFull() override { ConditionBroadcast(notFullCond); }

    void* notFullCond = nullptr;
    void* notEmptyCond = nullptr;
    uint32 capacity = 0;
};

extern template class Queue<_PRC_TargetTask>;
extern template class QueueThreadsafe<_PRC_TargetTask>;
extern template class QueueThreadsafeCntInBlkOutBlk<_PRC_TargetTask>;

}  // namespace BEXO

#endif
