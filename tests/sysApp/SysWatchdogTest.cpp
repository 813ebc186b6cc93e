// The watchdogs and the CPU monitor of a running device. The hardware
// watchdog's serves are read from its state file; the steps of the two
// threads are driven by the test (seam) where seconds would otherwise pass.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <cstring>
#include <string>

#include "SysAppFixture.h"
#include "osal/osal_sync.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ThreadCreate.h"
#include "sysApp/sysOSAL.h"

namespace {

using qx::test::SysAppTest;
using qx::test::WaitFor;

// The serve count of ROOT/dev/watchdog/state ("serves=N"); -1 without it.
long Serves(const qx::test::TempRoot& root)
{
    const std::string s = root.read("/dev/watchdog/state");
    const size_t at = s.find("serves=");
    // The 7 skips "serves=", and the conversion stops at the first character that is no digit, so
    // text after the number does no harm.
    return at == std::string::npos ? -1 : std::stol(s.substr(at + 7));
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A CPU whose busy share the test sets: one second per read.
std::atomic<uint32_t> g_load{0};
// Both counters only grow, so a load is the difference between two reads and the first read merely
// sets the base.
std::atomic<uint32_t> g_total{0};
std::atomic<uint32_t> g_idle{0};
uint32_t FakeIdleTime(uint32_t* total)
{
    *total = g_total.fetch_add(1000) + 1000;
    // Adding returns the old value, hence the second term. At a load of 95 each read adds 1000 to
    // the total and 50 to the idle time, which makes 95 % busy.
    return g_idle.fetch_add(10 * (100 - g_load.load())) + 10 * (100 - g_load.load());
}

// A registered thread that takes an app's lock and keeps it until told.
class LockHolder {
public:
    // Returns only once the lock is held (or the wait has failed the test), so a watchdog pass
    // cannot get to the lock first.
    explicit LockHolder(CqxBaseApp* app) : app_(app)
    {
        thread_ = ThreadCreate("Lock Holder", 0, 0, &LockHolder::Run, this, 0, nullptr, 1);
        EXPECT_NE(thread_, nullptr);
        EXPECT_TRUE(WaitFor([&] { return held_.load(); }, 5000));
    }
    ~LockHolder()
    {
        // The release has to come first, because the thread leaves its loop on that flag alone.
        // Releasing twice is harmless.
        Release();
        ThreadDelete(&thread_, 5000);
    }
    void Release() { release_.store(true); }
    bool Released() const { return done_.load(); }
    int32_t Tid() const { return tid_.load(); }

private:
    static uint32_t Run(void* self)
    {
        auto* h = static_cast<LockHolder*>(self);
        // The thread id is stored before the held flag, so it is valid as soon as the constructor
        // returns.
        h->tid_.store(OSAL_getCurrentTid());
        AccessLock(h->app_, h->app_->GetLock(), false, kLockWaitForever);
        h->held_.store(true);
        while (!h->release_.load())
            OSAL_sleep(5);
        AccessUnlock(h->app_, h->app_->GetLock(), false);
        h->done_.store(true);
        return 0;
    }

    CqxBaseApp* app_;
    OSAL_THREAD thread_ = nullptr;
    std::atomic<int32_t> tid_{0};
    std::atomic<bool> held_{false};
    std::atomic<bool> release_{false};
    std::atomic<bool> done_{false};
};

class SysWatchdogTest : public SysAppTest {
protected:
    void SetUp() override
    {
        // The test makes the steps itself, and short waits stand in for seconds. The seam is
        // handed over by address before the device is set up, so the tests can still change its
        // fields later.
        seam.stepsByCaller = true;
        seam.firstLockMs = 20;
        seam.secondLockMs = 200;
        seam.missingLimit = 3;
        seam.idleTime = &FakeIdleTime;
        CsysOSAL::SetWatchdogSeam(&seam);
        SysAppTest::SetUp();
    }
    void TearDown() override
    {
        // The device goes first, since the seam it was given is a member of this fixture.
        SysAppTest::TearDown();
        CsysOSAL::SetWatchdogSeam(nullptr);
    }
    CsysOSAL* Osal() { return dynamic_cast<CsysOSAL*>(sys); }

    CsysOSAL::WatchdogSeam seam;
};

// The threads of a device left to themselves.
class SysWatchdogThreadsTest : public SysAppTest {};

TEST_F(SysWatchdogThreadsTest, TheArmedWatchdogIsServedEachSecondAndDisarmedByRegister)
{
    EXPECT_EQ(SetValue<uint8_t>(7, 9, 1), 1);
    EXPECT_NE(root.read("/dev/watchdog/watchdog.log").find("start"), std::string::npos);
    const long first = Serves(root);
    ASSERT_GE(first, 0);
    // Nothing in this test makes a step, so two more serves can only come from the device's own
    // threads.
    ASSERT_TRUE(WaitFor([&] { return Serves(root) >= first + 2; }, 10000)) << root.read("/dev/watchdog/state");
    EXPECT_EQ(SetValue<uint8_t>(7, 9, 0), 1);
    EXPECT_EQ(Value<uint8_t>(7, 9), 0);
    EXPECT_NE(root.read("/dev/watchdog/watchdog.log").find("disarm"), std::string::npos);
    EXPECT_NE(root.read("/dev/watchdog/state").find("running=0"), std::string::npos);
}

TEST_F(SysWatchdogTest, ALockHeldPastBothWaitsIsNamedEachSecondAndStopsTheServing)
{
    const struct {
        const char* name;
        bool releaseInSecondWait;
        int failures;
    } cases[] = {
        {"held 4 s", false, 1},
        {"held 2 s", true, 0},
    };
    EXPECT_EQ(SetValue<uint8_t>(7, 9, 1), 1);
    CqxBaseApp* app = GetApp(1);
    ASSERT_NE(app, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Long enough that a release in it is seen there, short for a hold.
        seam.secondLockMs = c.releaseInSecondWait ? 10000 : 200;
        LockHolder holder(app);
        // Taken when the lock is already held, so the count covers just the two passes below.
        const long before = Serves(root);
        for (int second = 0; second < 2; ++second) {
            std::thread releaser;
            if (c.releaseInSecondWait && second == 0)
                releaser = std::thread([&] {
                    // 100 ms falls after the first wait of 20 ms and well inside the second of
                    // 10000 ms, so the lock comes free during the second wait.
                    OSAL_sleep(100);
                    holder.Release();
                });
            EXPECT_EQ(Osal()->LowWatchdogPass(), second == 0 || !c.releaseInSecondWait ? c.failures : 0);
            // The releaser refers to the holder, so it must have ended before the holder goes out
            // of scope.
            if (releaser.joinable())
                releaser.join();
        }
        // With one failure per pass this is before + 2 - 2, no serve at all; without failures both
        // passes serve.
        EXPECT_EQ(Serves(root), before + 2 - 2 * c.failures) << "served only in the seconds without a failure";
        if (c.failures != 0) {
            char line[120];
            // The thread was created as "Lock Holder" and is logged with an underscore. Two passes
            // give two such lines.
            std::snprintf(line, sizeof line, "Watchdog: App 1 '%s' Access Fail! owner(%d-Lock_Holder)",
                          AppTableGetNameString(1).Narrow().c_str(), static_cast<int>(holder.Tid()));
            ASSERT_TRUE(WaitFor([&] { return Count(SystemLog(), line) == 2; }, 5000)) << line << "\n" << SystemLog();
        }
    }
}

TEST_F(SysWatchdogTest, AnAliveFlagMissingForTheLimitAbortsTheProcess)
{
    // One second short of the limit, then the alive flag: the count starts
    // again each time.
    for (int round = 0; round < 2; ++round) {
        // A pass sets the alive flag and the first of three steps takes it, so two go without, one
        // below the limit of 3. If the count did not start again, the second round would already
        // abort.
        ASSERT_EQ(Osal()->LowWatchdogPass(), 0);
        for (int i = 0; i < 3; ++i)
            Osal()->HighWatchdogStep();
    }
    ASSERT_EQ(Osal()->LowWatchdogPass(), 0);
    // This style runs the test afresh in a new process instead of forking one whose threads are
    // running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first step takes the flag the pass set; three missing follow.
    EXPECT_EXIT(
        {
            for (int i = 0; i < 4; ++i)
                Osal()->HighWatchdogStep();
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

TEST_F(SysWatchdogTest, TheCpuMonitorNamesTheBusyThreadOnTheEleventhSecondAndSaysWhenItRecovered)
{
    // The steps below come without any low pass to set the alive flag, so the usual limit of 3
    // would abort the process.
    seam.missingLimit = 1000;
    EXPECT_EQ(SetValue<uint8_t>(7, 31, 1), 1);
    std::atomic<bool> spin{true};
    // The load figure is invented, but the thread to be named is found by the CPU time it really
    // uses, so one has to spin. The volatile counter keeps the loop from being optimised away.
    OSAL_THREAD spinner = ThreadCreate(
        "Busy Loop", 0, 0,
        [](void* flag) -> uint32_t {
            volatile uint64_t n = 0;
            while (static_cast<std::atomic<bool>*>(flag)->load())
                n = n + 1;
            return 0;
        },
        &spin, 0, nullptr, 1);
    ASSERT_NE(spinner, nullptr);
    g_load.store(95);
    // This sample only sets the base; the first usable difference comes with the next one.
    Osal()->SampleCpuIdle();
    for (int second = 1; second <= 12; ++second) {
        Osal()->SampleCpuIdle();
        float usage = 0.0f;
        ASSERT_EQ(Get(10, 0, &usage, sizeof usage), 4);
        EXPECT_NEAR(usage, 95.0f, 0.01f);
        Osal()->HighWatchdogStep();
        if (second == 10) {
            OSAL_sleep(200);  // CPU time for the spinner to show
            EXPECT_EQ(Count(DebugLog(), "CPU over 90% for more than 10 seconds!"), 0u) << "not before the 11th";
        }
    }
    ASSERT_TRUE(WaitFor([&] { return SystemLog().find("Thread: Busy_Loop, Priority = ") != std::string::npos; }, 5000))
        << SystemLog();
    // Seconds 11 and 12 are both above the limit, but only one report is made.
    EXPECT_EQ(Count(SystemLog(), "CPU over 90% for more than 10 seconds!"), 1u);
    EXPECT_NE(root.read("/dev/system/spinner.log").find("spinner thread Busy_Loop"), std::string::npos);
    EXPECT_EQ(DebugLog().find("CPU recovered"), std::string::npos);
    g_load.store(50);
    Osal()->SampleCpuIdle();
    // The first sample below the limit ends the episode: it is logged with its 12 seconds, and the
    // counter returns to 0.
    Osal()->HighWatchdogStep();
    EXPECT_NE(DebugLog().find("CPU recovered: at 50.000000 % after 12 seconds!"), std::string::npos) << DebugLog();
    EXPECT_EQ(Osal()->CpuHighSeconds(), 0u);
    float average = 0.0f;
    ASSERT_EQ(Get(10, 1, &average, sizeof average), 4);
    // Twelve seconds at 95 and one at 50 make 1190 / 13, about 91.5; the base sample is not part
    // of the average.
    EXPECT_NEAR(average, (95.0f * 12 + 50.0f) / 13, 0.01f);
    spin.store(false);
    // The spinner reads a flag on this function's stack, so it has to be gone before the function
    // returns.
    ThreadDelete(&spinner, 5000);
}

}  // namespace
