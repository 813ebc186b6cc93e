// The process's shutdown path in this process: a termination signal with
// configuration writes pending writes them all before the apps are gone.
#include <gtest/gtest.h>

#include <csignal>
#include <initializer_list>

#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxStartup.h"
#include "qxCommon/ProcessState.h"
#include "support/TempRoot.h"
#include "sysApp/FileThread.h"
#include "sysApp/SysAppLibrary.h"
#include "CountingApp.h"

namespace {

using qx::test::WaitFor;

std::atomic<int> g_writes[256];

class SlotApp : public CqxApp {
public:
    SlotApp(uint8_t type, uint8_t slot, const char* row) : CqxApp(slot, row, "") { m_type = type; }
    void WriteConfig() override { g_writes[m_appNo].fetch_add(1); }
};

class Manager : public CqxApp {
public:
    Manager() : CqxApp(1) {}
    CqxBaseApp* CreateApp(uint8_t type, uint8_t slot, char* row, char* options) override
    {
        (void)options;
        return new SlotApp(type, slot, row);
    }
};

// A table of the default apps and three valve apps (slots 10-12) on the
// real file thread.
class ProcessShutdown : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (auto& w : g_writes)
            w.store(0);
        RegisterSysAppLibrary();
        ft = GetProcessFileThread();
        ASSERT_NE(ft, nullptr);
        AppManager = new Manager;
        ASSERT_TRUE(StartWriteCfgService());
        ASSERT_TRUE(ft->ThreadRunning());
        StartDefaultApps(AppManager);
        for (uint8_t s : {10, 11, 12}) {
            char row[65];
            std::snprintf(row, sizeof row, "Dir = \\Valve-%d", s);
            ASSERT_TRUE(StartAppInSlot(s, 9, row, "", true, 1));
        }
        AppManager->StartupComplete();
    }
    void TearDown() override
    {
        delete AppManager;
        AppManager = nullptr;
        StopRequested.store(0);
        AppExiting.store(0);
        StartupDone.store(0);
    }
    void Schedule(std::initializer_list<uint8_t> slots)
    {
        for (uint8_t s : slots)
            ASSERT_TRUE(ScheduleWriteCfg(GetApp(s), 60000)) << int(s);
        ASSERT_TRUE(WaitFor([&] { return ft->PendingCount() == slots.size(); }, 2000));
    }

    qx::test::TempRoot root;
    CFileThread* ft = nullptr;
};

TEST_F(ProcessShutdown, ATerminationSignalWithWritesPendingWritesThemAllBeforeTheEnd)
{
    const uint8_t slots[] = {1, 2, 10, 11, 12};
    Schedule({1, 2, 10, 11, 12});
    InstallSignalHandler(SIGTERM, false, 0);
    std::raise(SIGTERM);
    ASSERT_TRUE(WaitFor([] { return StopRequested.load() != 0; }, 1000));
    const uint64_t t0 = OSAL_get_time_ms64();
    SystemShutdown(AppManager);
    EXPECT_LT(OSAL_get_time_ms64() - t0, 15000u);
    for (uint8_t s : slots)
        EXPECT_EQ(g_writes[s].load(), 1) << "slot " << int(s);
    EXPECT_FALSE(ft->ThreadRunning());
    EXPECT_EQ(ft->PendingCount(), 0u);
}

// A deletion waits only for a write that is queued, and has it made at
// once: an app whose pending flag nothing will ever clear (a write taken by
// another object of its number) costs the stop nothing, and a write queued
// for a minute later is made now.
TEST_F(ProcessShutdown, AStopWaitsOnlyForWritesActuallyQueued)
{
    Schedule({10, 11, 12});
    // Slot 11: another object of its number took its entry (what a second
    // link registered as a table app did): its write is pending as far as
    // the app knows and will never be made for it.
    qx::test::CountingApp intruder(11);
    intruder.ReleaseCreationHold();
    ASSERT_EQ(ft->RegisteredApp(11), &intruder);

    uint64_t t0 = OSAL_get_time_ms64();
    DeleteApp(10, false, 0);
    EXPECT_LT(OSAL_get_time_ms64() - t0, 3000u);
    EXPECT_EQ(g_writes[10].load(), 1) << "the queued write is made at once";
    t0 = OSAL_get_time_ms64();
    DeleteApp(11, false, 0);
    EXPECT_LT(OSAL_get_time_ms64() - t0, 1000u) << "nothing was queued for slot 11";
    EXPECT_EQ(g_writes[11].load(), 0);

    t0 = OSAL_get_time_ms64();
    SystemShutdown(AppManager);
    EXPECT_LT(OSAL_get_time_ms64() - t0, 10000u);
    EXPECT_EQ(g_writes[12].load(), 1);
    EXPECT_EQ(ft->PendingCount(), 0u);
}

}  // namespace
