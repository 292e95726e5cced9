/*
 * Exercises two intrusive queues: one whose pop returns null when empty, and a bounded one whose
 * push waits while full and whose pop and removal wait while empty. Records are linked through
 * their own next field, so the queue owns nothing and a record must stay alive while it is linked.
 * PushBack returns 0 when it linked the record and 1 when it refused it. Close, or a push marked
 * as last, ends the intake, but records already linked can still be popped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "interface/task_queue.h"

using BEXO::QueueThreadsafe;
using BEXO::QueueThreadsafeCntInBlkOutBlk;

namespace {

using Rec = _PRC_TargetTask;

// Pops exactly n records. On the blocking queue, asking for more than will be pushed would wait
// for ever.
std::vector<Rec*> drain(BEXO::Queue<Rec>& q, size_t n) {
    std::vector<Rec*> out;
    for (size_t i = 0; i < n; ++i) out.push_back(q.PopFront());
    return out;
}

// Pairs a queue of capacity 4 with eight records, so a fifth push has to wait. Clearing the
// records leaves next null, without which a push would refuse them.
class BlockingQueue : public ::testing::Test {
protected:
    void SetUp() override {
        q.capacity = 4;
        for (Rec& r : recs) r = Rec{};
    }
    QueueThreadsafeCntInBlkOutBlk<Rec> q;
    Rec recs[8];
};

}  // namespace

TEST(FreeList, FifoOrderAndEmptyPopIsNull) {
    QueueThreadsafe<Rec> q;
    Rec a{}, b{}, c{};
    EXPECT_EQ(q.PopFront(), nullptr);
    EXPECT_EQ(q.PushBack(&a, 0), 0u);
    EXPECT_EQ(q.PushBack(&b, 0), 0u);
    // The front push puts c before a and b, so the order to pop is c, a, b.
    EXPECT_EQ(q.PushFront(&c, 0), 0u);
    EXPECT_EQ(q.GetCount(), 3u);
    EXPECT_EQ(q.GetHead(), &c);
    EXPECT_EQ(q.GetTail(), &b);
    EXPECT_EQ(q.PopFront(), &c);
    EXPECT_EQ(c.next, nullptr);  // handed out unlinked
    EXPECT_EQ(q.PopFront(), &a);
    EXPECT_EQ(q.PopFront(), &b);
    EXPECT_EQ(q.GetHead(), nullptr);
    EXPECT_EQ(q.GetTail(), nullptr);
    EXPECT_EQ(q.PopFront(), nullptr);
}

TEST(FreeList, UnlinkableItemsAreRefusedAndDoNotClose) {
    QueueThreadsafe<Rec> q;
    Rec a{}, linked{}, other{};
    // A non-null next marks a record as already being part of a chain. Linking it again would cut
    // that chain.
    linked.next = &other;
    EXPECT_EQ(q.PushBack(nullptr, 1), 1u);
    EXPECT_EQ(q.PushBack(&linked, 1), 1u);
    // The front push ignores an unlinkable item but reports the queue open.
    EXPECT_EQ(q.PushFront(&linked, 1), 0u);
    EXPECT_EQ(q.GetCount(), 0u);
    EXPECT_EQ(linked.next, &other);
    // None of the last flags took effect.
    EXPECT_EQ(q.PushBack(&a, 0), 0u);
    EXPECT_EQ(q.GetCount(), 1u);
}

// The push marked last is itself accepted and closes the queue behind it, so c is refused at both
// ends. The queue stays closed after it has been emptied.
TEST(FreeList, PushMarkedLastClosesButStillHandsOut) {
    QueueThreadsafe<Rec> q;
    Rec a{}, b{}, c{};
    EXPECT_EQ(q.PushBack(&a, 0), 0u);
    EXPECT_EQ(q.PushBack(&b, 1), 0u);
    EXPECT_EQ(q.PushBack(&c, 0), 1u);
    EXPECT_EQ(q.PushFront(&c, 0), 1u);
    EXPECT_EQ(c.next, nullptr);
    EXPECT_EQ(q.PopFront(), &a);
    EXPECT_EQ(q.PopFront(), &b);
    EXPECT_EQ(q.PopFront(), nullptr);
    EXPECT_EQ(q.PushBack(&a, 0), 1u);
}

TEST(FreeList, CloseRefusesLaterPushes) {
    QueueThreadsafe<Rec> q;
    Rec a{};
    q.Close();
    EXPECT_EQ(q.PushBack(&a, 0), 1u);
    EXPECT_EQ(q.PushFront(&a, 0), 1u);
    EXPECT_EQ(q.GetCount(), 0u);
}

// Removal has to repair the head, the tail and the count for each position. Remove and Contains
// both return 0 for a record that was found and 1 for one that was not.
TEST(FreeList, RemoveRelinksNeighboursAndTail) {
    QueueThreadsafe<Rec> q;
    Rec a{}, b{}, c{}, stranger{};
    for (Rec* r : {&a, &b, &c}) q.PushBack(r, 0);
    EXPECT_EQ(q.Remove(&stranger), 1u);
    EXPECT_EQ(q.Remove(&c), 0u);  // the last one: tail moves back
    EXPECT_EQ(q.GetTail(), &b);
    EXPECT_EQ(q.GetCount(), 2u);
    EXPECT_EQ(q.Contains(&c, 0), 1u);
    EXPECT_EQ(q.Remove(&a), 0u);  // the first one: head moves on
    EXPECT_EQ(q.GetHead(), &b);
    EXPECT_EQ(q.Contains(&b, 0), 0u);
    EXPECT_EQ(q.Remove(&b), 0u);  // the only one: queue empty
    EXPECT_EQ(q.GetHead(), nullptr);
    EXPECT_EQ(q.GetTail(), nullptr);
    EXPECT_EQ(q.GetCount(), 0u);
    EXPECT_EQ(q.Remove(&b), 1u);
}

TEST(FreeList, ClearForgetsRecordsAndContainsHonoursHeldLock) {
    QueueThreadsafe<Rec> q;
    Rec a{}, b{};
    q.PushBack(&a, 0);
    q.PushBack(&b, 0);
    q.Lock();
    // The second argument 1 says that the caller already holds the lock, as it does between Lock
    // and Unlock here; with 0 the queue is called without it.
    EXPECT_EQ(q.Contains(&b, 1), 0u);
    Rec* head = q.GetHead();
    q.Clear(1);
    q.Unlock();
    EXPECT_EQ(head, &a);
    EXPECT_EQ(a.next, &b);  // the chain is left to its owner
    EXPECT_EQ(q.GetCount(), 0u);
    EXPECT_EQ(q.PopFront(), nullptr);
}

TEST_F(BlockingQueue, PopWaitsForAPush) {
    std::atomic<Rec*> got{nullptr};
    std::thread popper([&] { got = q.PopFront(); });
    // Gives the popper time to reach its wait; a pop that returned at once would have ended by
    // then with a null it cannot be told from.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(got.load(), nullptr);
    q.PushBack(&recs[0], 0);
    popper.join();
    EXPECT_EQ(got.load(), &recs[0]);
}

TEST_F(BlockingQueue, FifthPushWaitsUntilAPop) {
    for (int i = 0; i < 4; ++i) ASSERT_EQ(q.PushBack(&recs[i], 0), 0u);
    std::atomic<bool> pushed{false};
    std::thread pusher([&] {
        EXPECT_EQ(q.PushBack(&recs[4], 0), 0u);
        pushed = true;
    });
    // Long enough for the pusher to arrive at the full queue; the count must stay at the capacity
    // of 4 meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(pushed.load());
    EXPECT_EQ(q.GetCount(), 4u);
    EXPECT_EQ(q.PopFront(), &recs[0]);
    pusher.join();
    EXPECT_TRUE(pushed.load());
    std::vector<Rec*> rest = drain(q, 4);
    EXPECT_EQ(rest, (std::vector<Rec*>{&recs[1], &recs[2], &recs[3], &recs[4]}));
}

// A push waiting for room must not link its record once the queue was closed
// meanwhile, and must not go on waiting.
TEST_F(BlockingQueue, WaitingPushIsRefusedWhenTheQueueCloses) {
    for (int i = 0; i < 4; ++i) q.PushBack(&recs[i], 0);
    std::atomic<int> result{-1};
    std::thread pusher([&] { result = static_cast<int>(q.PushBack(&recs[4], 0)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    q.Close();
    // Polls for up to about a second, 100 times 10 ms, instead of joining directly: a pusher that
    // Close did not wake would block the join for ever.
    for (int i = 0; i < 100 && result.load() < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool wokenByClose = result.load() >= 0;
    std::vector<Rec*> popped;
    if (!wokenByClose) popped.push_back(q.PopFront());  // make room so the test can end
    pusher.join();
    EXPECT_TRUE(wokenByClose);
    EXPECT_EQ(result.load(), 1);
    // 1 means not found, so the refused record was never linked.
    EXPECT_EQ(q.Contains(&recs[4], 0), 1u);
    while (q.GetCount() > 0) popped.push_back(q.PopFront());
    EXPECT_EQ(popped, (std::vector<Rec*>{&recs[0], &recs[1], &recs[2], &recs[3]}));
}

// Ordinary pushes and a push marked last all wait on a full queue; whichever
// order they are let in, nothing follows the last record.
TEST_F(BlockingQueue, NothingIsLinkedBehindTheLastRecord) {
    // Which waiting push gets in first is up to the scheduler, so many rounds are run to meet
    // different orders.
    for (int round = 0; round < 50; ++round) {
        QueueThreadsafeCntInBlkOutBlk<Rec> bq;
        bq.capacity = 4;
        Rec r[8] = {};
        for (int i = 0; i < 4; ++i) bq.PushBack(&r[i], 0);
        std::vector<std::thread> pushers;
        std::atomic<int> refused{0};
        for (int i = 4; i < 7; ++i)
            pushers.emplace_back([&, i] { refused += static_cast<int>(bq.PushBack(&r[i], 0)); });
        // No other push closes the queue, so the one marked last must be accepted in every round.
        pushers.emplace_back([&] { EXPECT_EQ(bq.PushBack(&r[7], 1), 0u); });
        std::vector<Rec*> popped;
        while (popped.empty() || popped.back() != &r[7]) popped.push_back(bq.PopFront());
        for (std::thread& t : pushers) t.join();
        EXPECT_EQ(bq.GetCount(), 0u) << "round " << round;
        // Each of the eight records is either popped or refused. If one ordinary push gets in
        // before the last record, 4 + 1 + 1 = 6 are popped and the other 2 are refused.
        EXPECT_EQ(popped.size() + refused.load(), 8u);
    }
}

// On the blocking queue, removing from an empty queue waits for a record instead of reporting that
// none was found. The push wakes the remover, which then finds its record and returns 0.
TEST_F(BlockingQueue, RemoveWaitsWhileEmpty) {
    std::atomic<int> result{-1};
    std::thread remover([&] { result = static_cast<int>(q.Remove(&recs[0])); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(result.load(), -1);
    q.PushBack(&recs[0], 0);
    remover.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(q.GetCount(), 0u);
}
