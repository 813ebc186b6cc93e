// Many threads on one app lock and on the thread registry at once; meant to
// run clean under ThreadSanitizer (./scripts/test --sanitize thread).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "osal/osal_thread.h"
#include "osal/osal_time.h"
#include "qxBaseApp/qxApp.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ThreadCreate.h"
#include "support/TempRoot.h"

namespace {

class ConcurrencyTest : public qx::test::TempRootTest {};

TEST_F(ConcurrencyTest, AppLockKeepsCountsAndDataConsistent)
{
    CqxApp app(9, "", "");
    // Drops the hold of the constructor; otherwise the workers would wait out their 5 seconds and
    // be refused.
    AccessUnlock(&app, app.GetLock(), false);
    constexpr int kThreads = 8;
    constexpr int kLoops = 2000;
    // Deliberately not atomic: if the lock let two threads in at once, increments could get lost
    // and ThreadSanitizer could report the race.
    long guarded = 0;  // written only under the app lock
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLoops; ++i) {
                // The offset by t makes neighbouring threads start on different branches, so
                // recursive, tried and entered takes meet each other.
                switch ((i + t) % 3) {
                case 0:
                    if (AccessLockOwn(&app, true, 5000)) {
                        AccessLockOwn(&app, true, 5000);  // recursive
                        ++guarded;
                        AccessUnlockOwn(&app, true);
                        AccessUnlockOwn(&app, true);
                    } else {
                        ++refused;
                    }
                    break;
                case 1:
                    // A successful try is a counted hold and is released with true; the fallback
                    // takes an uncounted one and must be released with false.
                    if (TryAccessLock(&app, app.GetLock(), true)) {
                        ++guarded;
                        AccessUnlockOwn(&app, true);
                    } else if (AccessLockOwn(&app, false, 5000)) {
                        ++guarded;
                        AccessUnlockOwn(&app, false);
                    } else {
                        ++refused;
                    }
                    break;
                default:
                    // AccessEnter does not keep the mutex, so the data is changed only under the
                    // separate lock that follows. A refused enter does not raise refused but shows
                    // up as a missing increment in the total.
                    if (AccessEnter(&app)) {
                        AccessLeave(&app);
                        if (AccessLockOwn(&app, true, 5000)) {
                            ++guarded;
                            AccessUnlockOwn(&app, true);
                        } else {
                            ++refused;
                        }
                    }
                    break;
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(refused.load(), 0);
    // Each pass adds exactly one when nothing is refused: 8 threads times 2000 loops make 16000.
    EXPECT_EQ(guarded, static_cast<long>(kThreads) * kLoops);
    EXPECT_EQ(app.LockCount().load(), 0);
    EXPECT_EQ(OSAL_mutex_owner(app.GetLock()), 0);
}

uint32_t ShortLived(void* arg)
{
    static_cast<std::atomic<int>*>(arg)->fetch_add(1);
    return 0;
}

// WaitTOS returns 0 when the thread is asked to stop, which ends the loop.
uint32_t LoopsUntilStopped(void*)
{
    while (WaitTOS(0)) {
    }
    return 0;
}

TEST_F(ConcurrencyTest, RegistryUnderConcurrentCreateDeleteAndQueries)
{
    // Records that already exist are allowed for, so the last check only asks that nothing is left
    // over.
    const uint32_t baseline = ThreadCount();
    std::atomic<int> ran{0};
    std::atomic<bool> stop{false};
    constexpr int kCreators = 4;
    constexpr int kLoops = 40;
    std::vector<std::thread> creators;
    for (int c = 0; c < kCreators; ++c) {
        creators.emplace_back([&, c] {
            for (int i = 0; i < kLoops; ++i) {
                OSAL_THREAD h = ThreadCreate(c % 2 ? "short one" : "short two", 0, 0, ShortLived, &ran, 0, nullptr,
                                             static_cast<uint32_t>(i % 2));
                ASSERT_NE(h, nullptr);
                // Waits up to 5 seconds for the thread to end. Since ran must reach 160, the
                // delete may not stop a thread before its function has run.
                ThreadDelete(&h, 5000);
            }
            // One that waits on its top-of-second event and is stopped.
            OSAL_THREAD w = ThreadCreate("waiter", 0, 0, LoopsUntilStopped, nullptr, 0, nullptr);
            ASSERT_NE(w, nullptr);
            // Gives the thread time to reach its wait, so the delete has to wake it.
            OSAL_sleep(20);
            ThreadDelete(&w, 5000);
        });
    }
    std::thread reader([&] {
        char name[65];
        while (!stop.load()) {
            // Held over the whole pass: without it a creator could add or remove records, and
            // index i would mean another thread from one query to the next.
            ThreadLock(true);
            uint32_t n = 0;
            ThreadQuery(0, &n);
            for (uint32_t i = 0; i < n; ++i) {
                int32_t tid = 0;
                ThreadQuery(3, i, &tid);
                ThreadQuery(2, i, name);
                uint32_t kind = 0;
                ThreadQuery(10, i, &kind);
            }
            ThreadLock(false);
            // These two calls run without the outer lock, so they compete with the creators on
            // their own.
            ThreadGetNameByTid(OSAL_getCurrentTid(), name);
            ThreadCount();
        }
    });
    for (auto& th : creators)
        th.join();
    // Set only after the creators are done, so the reader keeps querying during all their changes.
    stop = true;
    reader.join();
    EXPECT_EQ(ran.load(), kCreators * kLoops);
    EXPECT_EQ(ThreadCount(), baseline);
}

}  // namespace
