// Shutdown and deletion of apps whose threads use them to the end: every
// app is stopped, its threads joined and only then freed, in slot order from
// the last down to the System app. Run under AddressSanitizer this also
// shows that no thread touches a freed app.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ThreadCreate.h"
#include "TableFixture.h"

namespace {

std::mutex g_orderLock;
std::vector<int> g_freed;  // slots in the order their apps were freed

// An app with a thread that enters the app every cycle until told to stop;
// with "stubborn" in its options the thread ignores stop requests until
// released.
class WorkerApp : public CqxApp {
public:
    WorkerApp(uint8_t type, uint8_t slot, char* row, char* options) : CqxApp(slot, row, options)
    {
        m_type = type;
        AssignInstance();
        m_stubborn = std::strstr(options, "stubborn") != nullptr;
        CreateAppThread("Worker", &WorkerApp::Run, this);
    }
    ~WorkerApp() override
    {
        // The thread ended before the object goes: it set the flag last.
        EXPECT_TRUE(m_threadEnded.load()) << "app " << int(m_appNo) << " freed under its thread";
        std::lock_guard<std::mutex> g(g_orderLock);
        g_freed.push_back(m_appNo);
    }
    static uint32_t Run(void* arg)
    {
        auto* self = static_cast<WorkerApp*>(arg);
        WaitAppUnlocked(self);
        for (;;) {
            if (!WaitTOS(0) && !(self->m_stubborn && !release.load()))
                break;
            if (self->m_stubborn && !release.load()) {
                OSAL_sleep(20);
                continue;
            }
            if (AccessLockOwn(self, true, 1000)) {
                ++self->m_cycles;
                AccessUnlockOwn(self, true);
            }
        }
        ++self->m_cycles;  // touches the object after the loop
        self->m_threadEnded.store(true);
        return 0;
    }
    static std::atomic<bool> release;
    std::atomic<uint32_t> m_cycles{0};
    std::atomic<bool> m_threadEnded{false};
    bool m_stubborn = false;
};
std::atomic<bool> WorkerApp::release{false};

class ShutdownTest : public qx::test::TableTest {
protected:
    void SetUp() override
    {
        TableTest::SetUp();
        g_freed.clear();
        WorkerApp::release = false;
        for (uint8_t t : {0, 3, 63})
            RegisterAppClass(t, [](uint8_t type, uint8_t slot, char* row, char* opts) -> CqxBaseApp* {
                return new WorkerApp(type, slot, row, opts);
            });
    }
    void TearDown() override
    {
        for (uint8_t t : {0, 3, 63})
            RegisterAppClass(t, nullptr);
        TableTest::TearDown();
    }
};

TEST_F(ShutdownTest, EveryAppStoppedJoinedAndFreedInOrder)
{
    StartDefaultApps(AppManager);
    for (uint8_t s : {5, 9, 20})
        ASSERT_TRUE(StartAppInSlot(s, 63, "", "", true, 1));
    AppManager->StartupComplete();
    auto* worker = dynamic_cast<WorkerApp*>(GetApp(9));
    ASSERT_NE(worker, nullptr);
    for (int i = 0; i < 300 && worker->m_cycles.load() < 1; ++i)
        OSAL_sleep(10);
    EXPECT_GE(worker->m_cycles.load(), 1u);

    SystemShutdown(AppManager);
    EXPECT_EQ(AppExiting.load(), 1);
    const std::vector<int> order = {20, 9, 5, 3, 2, 1, 0};
    EXPECT_EQ(g_freed, order);
    for (uint8_t s = 0; s < GetAppCount(); ++s)
        EXPECT_EQ(GetApp(s), nullptr);
    const std::string log = DebugLog();
    size_t at = 0;
    for (const char* phase : {"stop RTC driver", "shutdown all threads", "delete all Apps", "delete System App",
                              "delete qxBackup", "stop remaining thread"}) {
        const std::string prefix = "SystemShutdown-It took ";
        at = log.find(prefix, at);
        ASSERT_NE(at, std::string::npos) << phase << "\n" << log;
        const size_t end = log.find('\n', at);
        EXPECT_NE(log.substr(at, end - at).find(std::string(" to ") + phase), std::string::npos) << log.substr(at, end - at);
        EXPECT_NE(log.substr(at, end - at).find(" msec (CPU:"), std::string::npos);
        at = end;
    }
    EXPECT_EQ(ThreadCount(static_cast<int>(kThreadKindTos)), 0u);
}

TEST_F(ShutdownTest, AppWhoseThreadDoesNotEndIsNotFreed)
{
    StartDefaultApps(AppManager);
    ASSERT_TRUE(StartAppInSlot(7, 63, "", "stubborn", true, 1));
    AppManager->StartupComplete();
    auto* app = dynamic_cast<WorkerApp*>(GetApp(7));
    ASSERT_NE(app, nullptr);

    DeleteApp(7, false, 0);  // joins for 5 s, then gives up
    EXPECT_EQ(GetApp(7), nullptr);
    EXPECT_TRUE(g_freed.empty());
    EXPECT_NE(DebugLog().find("App 7 (PID Control) not freed: its threads did not end"), std::string::npos)
        << DebugLog();
    // The object is still whole: once its thread ends it can go.
    WorkerApp::release = true;
    EXPECT_TRUE(app->JoinAppThreads(5000));
    EXPECT_TRUE(app->m_threadEnded.load());
    delete app;
    EXPECT_EQ(g_freed, std::vector<int>{7});
}

TEST_F(ShutdownTest, ReplacingAnAppAtRunTimeJoinsTheOldOnesThread)
{
    StartDefaultApps(AppManager);
    AppManager->StartupComplete();
    ASSERT_EQ(AppTableSetType(6, 63, 1), 1);  // slot 5, started outside start-up
    auto* first = dynamic_cast<WorkerApp*>(GetApp(5));
    ASSERT_NE(first, nullptr);
    for (int i = 0; i < 300 && first->m_cycles.load() < 1; ++i)
        OSAL_sleep(10);
    ASSERT_EQ(AppTableSetType(6, 10, 1), 1);  // replaced by a holding-register app
    EXPECT_EQ(g_freed, std::vector<int>{5});
    EXPECT_EQ(GetAppType(5), 10);
}

}  // namespace
