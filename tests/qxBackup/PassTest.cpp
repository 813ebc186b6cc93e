// Passes of the backup thread with the real script and rsync: the mirror
// equals the data tree afterwards, writers wait while a pass runs, the last
// pass at stop, spacing, timed passes, statistics and the log.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "BackupTestSupport.h"
#include "qxLog/SystemLog.h"

namespace {

using qx::test::BackupTest;
using qx::test::FakeSeconds;

class BackupPass : public BackupTest {};

TEST_F(BackupPass, APassMakesTheMirrorEqualTheDataTree)
{
    root.write("/qxData/Comm-1/Comm.cfg", "comm settings");
    root.write("/qxData/a/b/c/deep.dat", std::string("bin\0ary\xff", 8));
    root.write("/qxData/.hidden", "h");
    ASSERT_TRUE(FileWriteAtomic("\\App\\App.cfg", "app", 3));
    root.write("/mmcData/qxData/stale.cfg", "gone from the data tree");

    StartAndSettle(60);
    EXPECT_EQ(TreeDifferences(), "");
    EXPECT_FALSE(root.exists("/mmcData/qxData/stale.cfg"));
    EXPECT_EQ(root.read("/mmcData/qxData/qxbackup/qxbackup.sh"), BackupScriptText());
    EXPECT_NE(root.read("/tmp/qxBackup.log").find("Number of files"), std::string::npos) << "rsync --stats";
    EXPECT_FALSE(root.exists("/mmcData/Logs/qxBackup.old.log"));

    // Changes, deletions and new files reach the mirror with the next pass.
    ASSERT_TRUE(FileDelete("\\Comm-1\\Comm.cfg"));
    root.write("/qxData/a/b/c/deep.dat", "changed");
    ASSERT_TRUE(FileWriteAtomic("\\New\\n.cfg", "n", 1));
    ASSERT_TRUE(BackupRequestPass(10000));
    EXPECT_EQ(TreeDifferences(), "");
    EXPECT_FALSE(root.exists("/mmcData/qxData/Comm-1/Comm.cfg"));
}

TEST_F(BackupPass, TheScriptWorksOnTheTreesOfItsOwnRoot)
{
    const std::string text = BackupScriptText();
    for (const char* p : {"/qxData'", "/mmcData/qxData'", "/tmp/qxBackup.log'", "/mmcData/Logs/qxBackup.old.log'"})
        EXPECT_NE(text.find("'" + root.path() + p), std::string::npos) << p;
    EXPECT_EQ(text.find("'/qxData'"), std::string::npos);
    EXPECT_EQ(text.rfind("#! /bin/sh \n#Rescript 4.0", 0), 0u);
}

TEST_F(BackupPass, StopRunsALastPassAndStartKeepsOrSetsThePeriod)
{
    StartAndSettle(60);
    root.write("/qxData/late.cfg", "written after the last timed pass");
    const uint32_t ended = BackupPassesEnded();
    BackupStop();
    EXPECT_FALSE(BackupRunning());
    EXPECT_EQ(BackupPassesEnded(), ended + 1);
    EXPECT_EQ(TreeDifferences(), "");

    BackupStart(0);  // restarts with the current period
    EXPECT_TRUE(BackupRunning());
    EXPECT_EQ(BackupGetPeriod(), 60u);
    BackupStart(20);  // running: nothing; out of range: kept
    EXPECT_EQ(BackupGetPeriod(), 60u);
    BackupStop();
    BackupStart(120);
    EXPECT_EQ(BackupGetPeriod(), 120u);
    BackupStart(3601);
    EXPECT_EQ(BackupGetPeriod(), 120u);
}

// The mirror folder is made when the flash storage is there; without the
// flash there is no thread, and the reason is said once however often the
// backup is started.
TEST_F(BackupPass, AMissingMirrorIsMadeAndMissingFlashIsReportedOnce)
{
    qx::test::RemoveTree(root.host("/mmcData/qxData"));
    BackupStart(60);
    EXPECT_TRUE(BackupRunning());
    EXPECT_TRUE(root.exists("/mmcData/qxData"));
    BackupStop();

    SystemLogEntry e;
    while (PopSystemLogEntry(&e)) {
    }
    qx::test::RemoveTree(root.host("/mmcData"));
    BackupStart(60);
    BackupStart(120);
    EXPECT_FALSE(BackupRunning());
    EXPECT_FALSE(root.exists("/mmcData")) << "the mirror is never made in place of the flash";
    int said = 0;
    while (PopSystemLogEntry(&e))
        said += e.text.find("Backup not running: no flash storage") != std::string::npos ? 1 : 0;
    EXPECT_EQ(said, 1);
    // The file layer still works, and writes do not wait.
    EXPECT_TRUE(FileWriteAtomic("\\x.cfg", "x", 1));
}

// Holds a pass until released; it must outlive the pass it holds.
struct Gate {
    std::atomic<bool> inPass{false};
    std::atomic<bool> release{false};
};

void HoldPass(void* ctx)
{
    auto* g = static_cast<Gate*>(ctx);
    g->inPass.store(true);
    for (int i = 0; i < 500 && !g->release.load(); ++i)
        OSAL_sleep(10);
}

TEST_F(BackupPass, AWriteIssuedDuringAPassWaitsForItsEnd)
{
    ASSERT_TRUE(FileWriteAtomic("\\w.cfg", "old", 3));
    StartAndSettle(60);
    Gate gate;
    BackupSetPassHook(HoldPass, &gate);
    const uint32_t ended = BackupPassesEnded();
    BackupRequestPass(0);
    ASSERT_TRUE(WaitFor([&] { return gate.inPass.load(); }, 5000));

    std::atomic<bool> done{false};
    std::atomic<uint32_t> endedAtWrite{0};
    std::thread writer([&] {
        EXPECT_EQ(FileWrite("\\w.cfg", "new", 3, 0), 3u);
        endedAtWrite.store(BackupPassesEnded());
        done.store(true);
    });
    OSAL_sleep(300);
    EXPECT_FALSE(done.load()) << "the write did not wait for the pass";
    EXPECT_EQ(root.read("/qxData/w.cfg"), "old");
    gate.release.store(true);
    writer.join();
    EXPECT_EQ(endedAtWrite.load(), ended + 1) << "the write went on before the pass ended";
    EXPECT_EQ(root.read("/qxData/w.cfg"), "new");
    EXPECT_EQ(root.read("/mmcData/qxData/w.cfg"), "old");  // the pass copied what was there before
    BackupSetPassHook(nullptr, nullptr);
}

TEST_F(BackupPass, AStopDuringAPassGetsAPassOfItsOwn)
{
    StartAndSettle(60);
    Gate gate;
    BackupSetPassHook(HoldPass, &gate);
    const uint32_t ended = BackupPassesEnded();
    BackupRequestPass(0);
    ASSERT_TRUE(WaitFor([&] { return gate.inPass.load(); }, 5000));
    root.write("/qxData/during.cfg", "written while the pass ran");
    std::thread stopper([] { BackupStop(); });
    OSAL_sleep(100);
    gate.release.store(true);
    stopper.join();
    BackupSetPassHook(nullptr, nullptr);
    EXPECT_FALSE(BackupRunning());
    EXPECT_EQ(BackupPassesEnded(), ended + 2);
    EXPECT_EQ(TreeDifferences(), "") << "what changed during the running pass was not backed up at stop";
}

TEST_F(BackupPass, RequestsWithinTheSpacingWaitForTheTimedWakeUp)
{
    // Spacing long enough that a loaded machine does not reach it before the request.
    BackupSetPassSpacingMs(4000);
    StartAndSettle(60);
    const uint32_t started = BackupPassesStarted();
    const uint32_t startTick = OSAL_get_time_ms();
    EXPECT_FALSE(BackupRequestPass(600)) << "a second pass too soon after the first";
    EXPECT_EQ(BackupPassesStarted(), started);

    ASSERT_TRUE(FileWriteAtomic("\\pending.cfg", "p", 1));  // a change no request carried
    const uint32_t deferred = Stats()[6];
    WaitFor([&] { return OSAL_DeltaTime(startTick) > 4100; }, 6000);
    Advance(2 * 60 + 2);  // past last + 1 + 2 periods
    ASSERT_TRUE(WaitFor([&] { return BackupPassesEnded() > started; }, 5000));
    EXPECT_GE(Stats()[6], deferred + 1);
    EXPECT_EQ(root.read("/mmcData/qxData/pending.cfg"), "p");
}

TEST_F(BackupPass, AWakeUpWithoutChangesRealignsAndRunsNoPass)
{
    StartAndSettle(60);
    const uint32_t started = BackupPassesStarted();
    Advance(3 * 60);
    const uint32_t expected = static_cast<uint32_t>(FakeSeconds().load()) / 60 * 60 + 4;
    ASSERT_TRUE(WaitFor([&] { return BackupLastTime() == expected; }, 3000));
    OSAL_sleep(200);
    EXPECT_EQ(BackupPassesStarted(), started);
}

TEST_F(BackupPass, StatisticsCountPassesAndAreCleared)
{
    StartAndSettle(60);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(BackupRequestPass(10000));
    const std::vector<uint32_t> s = Stats();
    EXPECT_EQ(s[1], 4u);
    EXPECT_EQ(s[0], BackupLastTime());
    EXPECT_GT(s[2], 0u);
    EXPECT_GE(s[4], s[2]);  // the fourth pass counts for the longest
    EXPECT_GT(s[3], 0u);    // and starts the smoothed duration
    EXPECT_EQ(s[7], 0u);
    BackupGetStats(nullptr);
    const std::vector<uint32_t> c = Stats();
    for (uint32_t i = 0; i < 7; ++i)
        EXPECT_EQ(c[i], 0u) << i;
}

TEST_F(BackupPass, TheFirstPassOfANewHourStartsANewLog)
{
    StartAndSettle(60);
    const std::string first = root.read("/tmp/qxBackup.log");
    ASSERT_FALSE(first.empty());
    EXPECT_FALSE(root.exists("/mmcData/Logs/qxBackup.old.log"));
    Advance(3600);
    const uint32_t hour = static_cast<uint32_t>(FakeSeconds().load()) / 3600;
    ASSERT_TRUE(WaitFor([&] { return BackupLastTime() / 3600 == hour; }, 3000));
    ASSERT_TRUE(BackupRequestPass(10000));
    EXPECT_EQ(root.read("/mmcData/Logs/qxBackup.old.log").substr(0, first.size()), first);
    EXPECT_NE(root.read("/tmp/qxBackup.log").find("Number of files"), std::string::npos);
    // Within the hour the log goes on.
    ASSERT_TRUE(BackupRequestPass(10000));
    EXPECT_EQ(root.read("/mmcData/Logs/qxBackup.old.log").substr(0, first.size()), first);
}

TEST_F(BackupPass, ASuspendedBackupIgnoresRequestsUntilItStops)
{
    StartAndSettle(60);
    BackupSuspend();
    const uint32_t ended = BackupPassesEnded();
    EXPECT_FALSE(BackupRequestPass(500));
    root.write("/qxData/last.cfg", "l");
    BackupStop();  // clears the suspension and takes the last pass
    EXPECT_EQ(BackupPassesEnded(), ended + 1);
    EXPECT_EQ(TreeDifferences(), "");
}

}  // namespace
