// The bounded queue of file-write buffers: bounds, ownership, the lock
// time-out, WaitEmpty, and producers racing one writer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "osal/osal_sync.h"
#include "qxCommon/ProcessState.h"
#include "qxFile/FileQue.h"

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point t)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

TEST(FileBuffer, CopiesZeroFillsAndRefusesOversizedData)
{
    const uint8_t src[3] = {7, 8, 9};
    CFileBuffer copy(src, 3);
    ASSERT_NE(copy.GetData(), nullptr);
    EXPECT_EQ(copy.GetSize(), 3u);
    EXPECT_EQ(std::memcmp(copy.GetData(), src, 3), 0);

    CFileBuffer zeros(nullptr, 5);
    ASSERT_NE(zeros.GetData(), nullptr);
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(zeros.GetData()[i], 0);

    CFileBuffer largest(nullptr, 65535);
    EXPECT_NE(largest.GetData(), nullptr);
    CFileBuffer oversized(nullptr, 65536);
    EXPECT_EQ(oversized.GetData(), nullptr);
    EXPECT_EQ(oversized.GetSize(), 65536u);
}

TEST(FileQue, HoldsAtMostItsCapacity)
{
    CFileQue q;
    EXPECT_EQ(q.GetCapacity(), 100);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(q.PushData(&i, sizeof i), 1) << i;
    auto* extra = new CFileBuffer(nullptr, 4);
    EXPECT_EQ(q.Push(extra), 0);  // still the caller's
    delete extra;
    EXPECT_EQ(q.PushData("x", 1), 0);
    EXPECT_EQ(q.GetCount(), 100);
    EXPECT_EQ(q.Push(nullptr), 0);

    // A lower capacity refuses until the writer has caught up.
    q.SetCapacity(99);
    EXPECT_EQ(q.PushData("x", 1), 0);
    delete q.Pop();
    delete q.Pop();
    EXPECT_EQ(q.PushData("x", 1), 1);
    EXPECT_EQ(q.PushData("x", 1), 0);
    q.SetCapacity(-5);
    EXPECT_EQ(q.GetCapacity(), 0);
}

TEST(FileQue, PopsOldestFirstAndFrontLeavesItQueued)
{
    CFileQue q;
    EXPECT_EQ(q.Pop(), nullptr);
    EXPECT_EQ(q.Front(), nullptr);
    EXPECT_TRUE(q.IsEmpty());
    for (uint32_t i = 1; i <= 3; ++i)
        ASSERT_EQ(q.PushData(&i, sizeof i), 1);
    CFileBuffer* f = q.Front();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(q.Front(), f);
    EXPECT_EQ(q.GetCount(), 3);
    for (uint32_t i = 1; i <= 3; ++i) {
        CFileBuffer* b = q.Pop();
        ASSERT_NE(b, nullptr);
        uint32_t v = 0;
        std::memcpy(&v, b->GetData(), sizeof v);
        EXPECT_EQ(v, i);
        delete b;
    }
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_EQ(q.Pop(), nullptr);
}

TEST(FileQue, OversizedRecordIsQueuedWithoutData)
{
    CFileQue q;
    std::vector<uint8_t> big(65536, 0xAB);
    ASSERT_EQ(q.PushData(big.data(), 65536), 1);
    CFileBuffer* b = q.Pop();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->GetData(), nullptr);
    EXPECT_EQ(b->GetSize(), 65536u);
    delete b;
}

TEST(FileQue, ClearDeletesEverythingAndWakesWaiters)
{
    CFileQue q;
    q.SetWaitTiming(5000, 10000);
    for (int i = 0; i < 10; ++i)
        q.PushData(nullptr, 100);
    const auto start = Clock::now();
    std::thread clearer([&q] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        q.Clear();
    });
    q.WaitEmpty();
    clearer.join();
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_LT(MsSince(start), 4000);
}

// A held queue lock makes every operation give up after 2 s, not hang.
TEST(FileQue, LockTimeOutRefusesAfterTwoSeconds)
{
    CFileQue q;
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        ASSERT_EQ(q.Lock(), 1);
        held = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        q.Unlock();
    });
    while (!held)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = Clock::now();
    EXPECT_EQ(q.PushData("x", 1), 0);
    const long waited = MsSince(start);
    EXPECT_GE(waited, 1900);
    EXPECT_LT(waited, 4000);
    EXPECT_EQ(q.Pop(), nullptr);
    release = true;
    holder.join();
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_EQ(q.PushData("x", 1), 1);
}

// Nobody drains: WaitEmpty gives up at its limit (real timing: steps of
// 2 s up to 60 s; shortened here through the test seam).
TEST(FileQue, WaitEmptyGivesUpAtItsLimit)
{
    CFileQue q;
    q.SetWaitTiming(20, 600);
    q.PushData("x", 1);
    const auto start = Clock::now();
    q.WaitEmpty();
    const long waited = MsSince(start);
    EXPECT_GE(waited, 590);
    EXPECT_LT(waited, 3000);
    EXPECT_FALSE(q.IsEmpty());
}

TEST(FileQue, WaitEmptyReturnsAtOnceDuringShutdown)
{
    CFileQue q;
    q.PushData("x", 1);
    AppExiting.store(1);
    const auto start = Clock::now();
    q.WaitEmpty();
    AppExiting.store(0);
    EXPECT_LT(MsSince(start), 100);
}

TEST(FileQue, WaitEmptyEndsWhenShutdownBeginsDuringTheWait)
{
    CFileQue q;
    q.SetWaitTiming(50, 20000);
    q.PushData("x", 1);
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        AppExiting.store(1);
    });
    const auto start = Clock::now();
    q.WaitEmpty();
    stopper.join();
    AppExiting.store(0);
    EXPECT_LT(MsSince(start), 2000);
}

// Producers pulse the same event after every push; that must not end a
// wait for the queue to empty. Only the writer's last pop does.
TEST(FileQue, WaitEmptyIgnoresProducerSignalsUntilTheQueueIsEmpty)
{
    CFileQue q;
    q.SetWaitTiming(2000, 20000);
    q.PushData("first", 5);
    // Set before the writer's pops: the wait may end as soon as the last
    // one has emptied the queue.
    std::atomic<bool> popping{false};
    std::thread other([&] {
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            q.PushData("more", 4);
            q.Signal();
        }
        popping = true;
        while (CFileBuffer* b = q.Pop())
            delete b;
        q.Signal();
    });
    q.WaitEmpty();
    EXPECT_TRUE(popping.load());
    EXPECT_TRUE(q.IsEmpty());
    other.join();
}

// Several producers, one writer: every record arrives once, each
// producer's in order, none lost while producers retry refused pushes.
TEST(FileQue, ProducersAndOneWriter)
{
    constexpr int kProducers = 4;
    constexpr uint32_t kEach = 3000;
    CFileQue q;
    q.SetCapacity(50);
    std::atomic<int> running{kProducers};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&q, &running, p] {
            for (uint32_t i = 0; i < kEach; ++i) {
                const uint32_t rec[2] = {static_cast<uint32_t>(p), i};
                while (q.PushData(rec, sizeof rec) == 0)
                    std::this_thread::yield();
                q.Signal();
            }
            --running;
        });
    }
    // A reader waiting for the records to be written, as the record
    // readers do.
    q.SetWaitTiming(5, 50);
    std::thread waiter([&q, &running] {
        while (running.load() > 0)
            q.WaitEmpty();
    });
    std::vector<uint32_t> next(kProducers, 0);
    uint32_t total = 0;
    bool ordered = true;
    while (running.load() > 0 || !q.IsEmpty()) {
        CFileBuffer* b = q.Pop();
        if (b == nullptr) {
            OSAL_waitOne(q.GetEvent(), 10);
            continue;
        }
        uint32_t rec[2];
        std::memcpy(rec, b->GetData(), sizeof rec);
        if (rec[0] >= kProducers || rec[1] != next[rec[0]])
            ordered = false;
        else
            ++next[rec[0]];
        ++total;
        delete b;
    }
    for (auto& t : producers)
        t.join();
    waiter.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(total, kProducers * kEach);
    EXPECT_TRUE(q.IsEmpty());
}

}  // namespace
