/*
 * Checks the app lock, a mutex that its owner can take several times, kept together with a
 * separate count of counted holds. The fixture releases the hold left by the constructor, so its
 * tests start with a free mutex and a count of 0. Holds by other threads come from CountedHolder
 * or threads started in the test, since a second take by the owner would simply succeed. The
 * checks read both numbers, because a hold may raise the depth without the count, or the count
 * without keeping the mutex.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "osal/osal_sync.h"
#include "osal/osal_thread.h"
#include "osal/osal_time.h"
#include "qxBaseApp/qxApp.h"
#include "qxCommon/AppLock.h"
#include "support/TempRoot.h"

namespace {

using Clock = std::chrono::steady_clock;

// An app whose creation hold is released, as after start-up.
class AppLockTest : public qx::test::TempRootTest {
protected:
    void SetUp() override
    {
        app = new CqxApp(7, "", "");
        // The constructor leaves the lock held by this thread without a count, hence the false.
        // Without this release, takes on other threads would block and each depth would be one too
        // high.
        AccessUnlock(app, app->GetLock(), false);
    }
    void TearDown() override { delete app; }

    // Nested takes of the mutex, counted or not, so this can be larger than LockCount().
    int Depth() const { return static_cast<int>(OSAL_mutex_depth(app->GetLock())); }
    // Thread id of the holder, 0 while the mutex is free.
    int32_t Owner() const { return OSAL_mutex_owner(app->GetLock()); }

    // Runs f on another thread and waits for it.
    static void OnOtherThread(const std::function<void()>& f)
    {
        std::thread t(f);
        t.join();
    }

    CqxApp* app = nullptr;
};

// Another thread that takes the app's counted hold and keeps it until
// Release() (or the end of the scope).
class CountedHolder {
public:
    explicit CountedHolder(CqxApp* app)
    {
        // Started in the constructor body, when the flags the thread reads are already
        // initialized.
        thread_ = std::thread([this, app] {
            AccessLockOwn(app, true, kLockWaitForever);
            held_ = true;
            while (!release_)
                OSAL_sleep(2);
            AccessUnlockOwn(app, true);
        });
        // The constructor returns only once the hold is taken, so a test can rely on the lock
        // being busy right after the declaration.
        while (!held_)
            OSAL_sleep(1);
    }
    ~CountedHolder() { Release(); }
    void Release()
    {
        // May run twice, by hand and from the destructor: after the first join the thread is no
        // longer joinable and the second call does nothing.
        release_ = true;
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::atomic<bool> held_{false}, release_{false};
    std::thread thread_;
};

TEST_F(AppLockTest, CreationHoldBelongsToTheConstructingThread)
{
    CqxApp fresh(8, "", "");
    EXPECT_EQ(OSAL_mutex_owner(fresh.GetLock()), OSAL_getCurrentTid());
    // Starts as true so that the check below fails if the other thread never stored a result.
    bool taken = true;
    OnOtherThread([&] { taken = TryAccessLock(&fresh, fresh.GetLock(), true); });
    EXPECT_FALSE(taken);
    // WaitAppUnlocked returns once the creator lets go.
    std::atomic<bool> through{false};
    std::thread waiter([&] {
        WaitAppUnlocked(&fresh);
        through = true;
    });
    // Long enough for the waiter to get past a lock that did not block it.
    OSAL_sleep(100);
    EXPECT_FALSE(through.load());
    AccessUnlock(&fresh, fresh.GetLock(), false);
    waiter.join();
    EXPECT_TRUE(through.load());
    // The creation hold was never counted and the waiter leaves no count behind.
    EXPECT_EQ(fresh.LockCount().load(), 0);
}

TEST_F(AppLockTest, CountedHoldsAreRecursive)
{
    EXPECT_TRUE(AccessLockOwn(app, true, 100));
    EXPECT_TRUE(AccessLockOwn(app, true, 100));
    EXPECT_TRUE(AccessLockOwn(app, false, 100));
    // Two of the three takes were counted, so the count is 2 while the mutex depth is 3. Each
    // release has to pass the same flag as its take to bring both back to 0.
    EXPECT_EQ(app->LockCount().load(), 2);
    EXPECT_EQ(Depth(), 3);
    AccessUnlockOwn(app, false);
    AccessUnlockOwn(app, true);
    AccessUnlockOwn(app, true);
    EXPECT_EQ(app->LockCount().load(), 0);
    EXPECT_EQ(Owner(), 0);
}

// AccessEnter leaves a count but not the mutex: two enters and one leave give a count of 1 with no
// owner, and another thread can still take the lock.
TEST_F(AppLockTest, EnterTwiceLeaveOnceKeepsOneCountAndFreesTheMutex)
{
    EXPECT_TRUE(AccessEnter(app));
    EXPECT_TRUE(AccessEnter(app));
    AccessLeave(app);
    EXPECT_EQ(app->LockCount().load(), 1);
    EXPECT_EQ(Owner(), 0);
    bool taken = false;
    OnOtherThread([&] {
        taken = TryAccessLock(app, app->GetLock(), false);
        if (taken)
            AccessUnlock(app, app->GetLock(), false);
    });
    EXPECT_TRUE(taken);
    AccessLeave(app);
    EXPECT_EQ(app->LockCount().load(), 0);
}

TEST_F(AppLockTest, TimeoutsAndTryLock)
{
    CountedHolder holder(app);
    auto start = Clock::now();
    EXPECT_FALSE(TryAccessLock(app, app->GetLock(), true));
    // A try on a busy lock must not wait; 50 ms only leaves room for scheduling.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(50));
    start = Clock::now();
    EXPECT_FALSE(AccessLockOwn(app, true, 200));
    const auto waited = Clock::now() - start;
    // Slightly under the 200 ms asked for, so that timer rounding does not fail the test.
    EXPECT_GE(waited, std::chrono::milliseconds(190));
    EXPECT_LT(waited, std::chrono::milliseconds(1000));
    EXPECT_EQ(app->LockCount().load(), 1);  // the failed tries counted nothing
    holder.Release();
    EXPECT_EQ(app->LockCount().load(), 0);
}

// A count of -1 marks the app as being deleted. Counted and uncounted takes are both refused at
// once, even with an endless wait, and the mutex stays free.
TEST_F(AppLockTest, DeletionMarkerRefusesAtOnceEvenWithoutLimit)
{
    app->LockCount().store(-1);
    const auto start = Clock::now();
    EXPECT_FALSE(AccessLockOwn(app, true, kLockWaitForever));
    EXPECT_FALSE(AccessLockOwn(app, false, kLockWaitForever));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(Owner(), 0);
    // Direct takes still work: the deleting thread and the watchdog use them.
    EXPECT_TRUE(IsAppLockFree(app, 10));
    // Takes the marker away again before the fixture deletes the app.
    app->LockCount().store(0);
}

// Covers a waiter that was already blocked when the marker was set. The count has to be looked at
// again after the mutex is obtained, or the waiter would enter an app under deletion.
TEST_F(AppLockTest, WaiterLetInAfterDeletionMarkedIsTurnedAway)
{
    std::atomic<bool> held{false}, markNow{false};
    std::thread deleter([&] {
        OSAL_mutex_lock(app->GetLock(), OSAL_INFINITE);
        held = true;
        while (!markNow)
            OSAL_sleep(2);
        // Set while the mutex is still held, so the waiter cannot get in before the marker is
        // visible.
        app->LockCount().store(-1);
        OSAL_mutex_release(app->GetLock());
    });
    while (!held)
        OSAL_sleep(1);
    // Neither 0 nor 1, so a waiter that never finished its call is told apart from a refusal.
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = AccessLockOwn(app, true, kLockWaitForever) ? 1 : 0; });
    // Gives the waiter time to block on the mutex. If it came later, the marker would refuse it on
    // entry and the second look would go untested.
    OSAL_sleep(50);
    markNow = true;
    deleter.join();
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    // The refused waiter left the marker as it was and gave the mutex back.
    EXPECT_EQ(app->LockCount().load(), -1);
    EXPECT_EQ(Owner(), 0);
    app->LockCount().store(0);
}

TEST_F(AppLockTest, CountedUnlockWithoutCountedHoldIsReportedAndReleasesOwnHold)
{
    ASSERT_TRUE(AccessLockOwn(app, false, 100));
    testing::internal::CaptureStderr();
    AccessUnlockOwn(app, true);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Invalid AccessUnlock by tid(" + std::to_string(OSAL_getCurrentTid())), std::string::npos)
        << err;
    EXPECT_NE(err.find("for App(7-"), std::string::npos) << err;
    // The figures match a count of 0 and a mutex depth of 1.
    EXPECT_NE(err.find("LockCount(0:1)"), std::string::npos) << err;
    // The wrong release must not lower the count: 0 would become -1, which is the deletion marker.
    EXPECT_EQ(app->LockCount().load(), 0);
    EXPECT_EQ(Owner(), 0);
}

TEST_F(AppLockTest, CountedUnlockNeverReleasesAnotherThreadsHold)
{
    CountedHolder holder(app);
    const int32_t holderTid = Owner();
    testing::internal::CaptureStderr();
    AccessUnlockOwn(app, true);  // this thread holds nothing
    const std::string err = testing::internal::GetCapturedStderr();
    // The tid in the message is that of the holder, not of the caller.
    EXPECT_NE(err.find("Invalid AccessUnlock by tid(" + std::to_string(holderTid)), std::string::npos) << err;
    EXPECT_EQ(Owner(), holderTid);
    EXPECT_EQ(Depth(), 1);
    EXPECT_EQ(app->LockCount().load(), 1);
    holder.Release();
    EXPECT_EQ(app->LockCount().load(), 0);
}

TEST_F(AppLockTest, CountedUnlockOfAFreeLockIsReported)
{
    testing::internal::CaptureStderr();
    AccessUnlockOwn(app, true);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Invalid AccessUnlock - lock NOT locked for App(7-"), std::string::npos) << err;
    EXPECT_NE(err.find("LockCount(0:0)"), std::string::npos) << err;
}

TEST_F(AppLockTest, UnlockAllAndRelock)
{
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(AccessLockOwn(app, false, 100));
    // Returns the number of levels given up, which AccessRelock takes to restore the same depth; a
    // free lock gives 0.
    EXPECT_EQ(AccessUnlockAll(app, nullptr), 3);
    EXPECT_EQ(Owner(), 0);
    EXPECT_EQ(AccessUnlockAll(app, nullptr), 0);
    AccessRelock(app, 3, nullptr);
    EXPECT_EQ(Depth(), 3);
    EXPECT_EQ(AccessUnlockAll(app, nullptr), 3);
}

// The counted flag matters only for the app's own mutex. With any other mutex it is ignored, so
// the count stays at 0.
TEST_F(AppLockTest, OtherMutexesAreNeverCounted)
{
    OSAL_MUTEX m = OSAL_mutex_create("queue", false);
    EXPECT_TRUE(AccessLock(app, m, true, 100));
    EXPECT_EQ(app->LockCount().load(), 0);
    AccessUnlock(app, m, true);
    EXPECT_EQ(OSAL_mutex_owner(m), 0);
    OSAL_mutex_delete(m);
}

TEST_F(AppLockTest, CountingRecursiveLock)
{
    CountingRecursiveLock lock(app, "remote", 4);
    testing::internal::CaptureStderr();
    // Before Init the lock cannot be taken: Lock returns 1 and logs the app number, where success
    // returns 0.
    EXPECT_EQ(lock.Lock(__func__, __FILE__, __LINE__), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("App-7: uninitialized CountingRecursiveLock"), std::string::npos) << err;

    ASSERT_TRUE(lock.Init(false));
    testing::internal::CaptureStderr();
    EXPECT_EQ(lock.Lock(__func__, __FILE__, __LINE__), 0);
    EXPECT_EQ(lock.Lock(__func__, __FILE__, __LINE__), 0);
    EXPECT_EQ(lock.HoldCount(), 2u);
    lock.Unlock(__FILE__, __LINE__);
    lock.Unlock(__FILE__, __LINE__);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    EXPECT_EQ(lock.HoldCount(), 0u);

    testing::internal::CaptureStderr();
    // One surplus unlock gives two messages, one with the caller's file and line and one from the
    // app lock functions below it.
    lock.Unlock("caller.cpp", 12);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("invalid with count=0, caller.cpp: 12"), std::string::npos) << err;
    EXPECT_NE(err.find("Invalid AccessUnlock - lock NOT locked for App(7-"), std::string::npos) << err;
}

TEST_F(AppLockTest, CountingRecursiveLockReportsTooDeepRecursion)
{
    // With 1 as the last argument two nested locks are reported, while the 4 used in the test
    // above lets two pass silently.
    CountingRecursiveLock lock(app, "deep", 1);
    ASSERT_TRUE(lock.Init(false));
    testing::internal::CaptureStderr();
    lock.Lock(__func__, __FILE__, __LINE__);
    lock.Lock(__func__, __FILE__, __LINE__);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Invalid Lock recursion count"), std::string::npos) << err;
    lock.Unlock(__FILE__, __LINE__);
    lock.Unlock(__FILE__, __LINE__);
}

}  // namespace
