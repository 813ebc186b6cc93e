// When closing files asks for a pass: a period after the last one, forced
// after two periods of files that stay open, the schedule on the minute,
// and a clock that goes back.
#include <gtest/gtest.h>

#include "BackupTestSupport.h"

namespace {

using qx::test::BackupTest;
using qx::test::FakeSeconds;

class BackupSchedule : public BackupTest {
protected:
    // Opens and closes a file of the data tree.
    void Touch(const char* path)
    {
        OSAL_FILE f = FileOpen(path);
        ASSERT_TRUE(FileHandleValid(f));
        FileClose(f);
    }
};

TEST_F(BackupSchedule, ClosingTheLastFileAPeriodLateAsksForAPass)
{
    root.write("/qxData/a.cfg", "a");
    StartAndSettle(60);
    const uint32_t last = BackupLastTime();
    EXPECT_EQ(last, static_cast<uint32_t>(qx::test::kBackupTestStart) / 60 * 60 + 4);
    const uint32_t ended = BackupPassesEnded();

    Advance(30);
    Touch("\\a.cfg");  // not due yet
    EXPECT_EQ(BackupLastTime(), last);
    OSAL_sleep(200);
    EXPECT_EQ(BackupPassesEnded(), ended);

    OSAL_FILE f = FileOpen("\\a.cfg");
    Advance(25);  // 61 s after the last backup time
    FileClose(f);
    EXPECT_EQ(BackupLastTime(), last + 60);
    EXPECT_TRUE(WaitFor([&] { return BackupPassesEnded() > ended; }, 5000));
}

TEST_F(BackupSchedule, FilesThatStayOpenForTwoPeriodsForceAPass)
{
    root.write("/qxData/held.dat", "h");
    root.write("/qxData/b.cfg", "b");
    StartAndSettle(60);
    const uint32_t ended = BackupPassesEnded();
    OSAL_FILE held = FileOpen("\\held.dat");
    ASSERT_TRUE(FileHandleValid(held));
    Advance(90);
    Touch("\\b.cfg");  // files open, but not for two periods
    OSAL_sleep(100);
    EXPECT_EQ(BackupPassesEnded(), ended);
    Advance(24);  // 120 s after the last backup time
    Touch("\\b.cfg");
    EXPECT_EQ(BackupLastTime(), static_cast<uint32_t>(FakeSeconds().load()));
    EXPECT_TRUE(WaitFor([&] { return BackupPassesEnded() > ended; }, 5000));
    const std::vector<uint32_t> s = Stats();
    EXPECT_EQ(s[5], 1u);
    EXPECT_EQ(s[7], 1u);  // the held file
    FileClose(held);
    EXPECT_EQ(Stats()[7], 0u);
}

TEST_F(BackupSchedule, AClockSetBackRealignsTheLastBackupTime)
{
    root.write("/qxData/c.cfg", "c");
    StartAndSettle(60);
    const uint32_t last = BackupLastTime();
    Advance(-50);  // within a minute: kept
    Touch("\\c.cfg");
    EXPECT_EQ(BackupLastTime(), last);
    Advance(-150);
    Touch("\\c.cfg");
    const uint32_t now = static_cast<uint32_t>(FakeSeconds().load());
    EXPECT_EQ(BackupLastTime(), 60 * (now / 60 - 1) + 4);
}

TEST_F(BackupSchedule, TheOverdueTriggerKeepsTheMinuteAndAsksWhenLate)
{
    StartAndSettle(600);
    const uint32_t last = BackupLastTime();
    const uint32_t ended = BackupPassesEnded();
    BackupTriggerIfOverdue();  // on the boundary: nothing to do
    EXPECT_EQ(BackupLastTime(), last);
    Advance(500);  // 480 s after the last backup time: not one and a half periods
    BackupTriggerIfOverdue();
    const uint32_t minute = static_cast<uint32_t>(FakeSeconds().load()) / 60 * 60 + 4;
    EXPECT_EQ(BackupLastTime(), minute);
    OSAL_sleep(200);
    EXPECT_EQ(BackupPassesEnded(), ended);
    Advance(1000);  // now more than 900 s after the last backup time
    BackupTriggerIfOverdue();
    EXPECT_EQ(BackupLastTime(), static_cast<uint32_t>(FakeSeconds().load()) / 60 * 60 + 4);
    EXPECT_TRUE(WaitFor([&] { return BackupPassesEnded() > ended; }, 5000));
}

}  // namespace
