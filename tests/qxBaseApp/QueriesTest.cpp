// Queries over the app table: finders and counters by kind, start gates,
// app directories, names and part numbers of slots, remote option 0, and
// the annunciator handed to the display.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ThreadCreate.h"
#include "TableFixture.h"

namespace {

// Fixture for the queries. After the set-up, slot 0 holds the System app and slots 1 to 3 the
// communication apps, which the expected counts below include.
class QueriesTest : public qx::test::TableTest {
protected:
    void SetUp() override
    {
        TableTest::SetUp();
        StartDefaultApps(AppManager);
    }
    // Gives the started app, or null when the start was refused, so a test can check both with one
    // assertion.
    CqxBaseApp* Start(uint8_t slot, uint8_t type, const char* row = "")
    {
        return StartAppInSlot(slot, type, row, "", true, 1) ? GetApp(slot) : nullptr;
    }
};

// The finders take a position among the apps of their kind and answer a slot. Measurement apps sit
// in slots 5, 7 and 9, so position 1 gives slot 7.
TEST_F(QueriesTest, FindersAndCountersBySet)
{
    ASSERT_NE(Start(5, 4), nullptr);
    ASSERT_NE(Start(7, 23), nullptr);
    ASSERT_NE(Start(9, 4), nullptr);
    ASSERT_NE(Start(11, 8), nullptr);
    ASSERT_NE(Start(12, 15), nullptr);
    EXPECT_EQ(FindMeasurementAppSlot(0), 5);
    EXPECT_EQ(FindMeasurementAppSlot(1), 7);
    EXPECT_EQ(FindMeasurementAppSlot(2), 9);
    // Nothing found is answered with the number of slots, which is no valid slot number.
    EXPECT_EQ(FindMeasurementAppSlot(3), GetAppCount());
    EXPECT_EQ(CountMeasurementApps(), 3);
    // Measurement types count as trend types too, so the three meter runs already make three.
    EXPECT_EQ(CountTrendApps(), 3);
    EXPECT_EQ(FindAlarmAppSlot(0), 11);
    EXPECT_EQ(FindAlarmSystemAppSlot(0), 11);
    EXPECT_EQ(CountAlarmApps(), 1);
    // Communication apps: the three default ones and the tank gauge.
    EXPECT_EQ(CountCommApps(), 4);
    // Positions count from 0 in slot order: the default apps in slots 1 to 3 come first and the
    // tank gauge in slot 12 is the fourth.
    EXPECT_EQ(FindCommAppSlot(3), 12);
    EXPECT_EQ(FindTankGaugeAppSlot(0), 12);
    EXPECT_EQ(CountTankGaugeApps(), 1);
    EXPECT_EQ(FindPidAppSlot(0), GetAppCount());
    EXPECT_EQ(CountUnitsConversionApps(), 0);
    // By live apps: a configured record alone does not count.
    ASSERT_EQ(AppTableSetTypeByte(31, 4), 1);
    EXPECT_EQ(CountMeasurementApps(), 3);

    struct {
        uint8_t type;
        bool measurement, trend, comm;
    } sets[] = {{4, true, true, false}, {107, true, true, false}, {7, false, true, false}, {41, false, true, false},
                {3, false, false, true}, {115, false, false, true}, {0, false, false, false}, {255, false, false, false}};
    for (const auto& s : sets) {
        EXPECT_EQ(IsMeasurementAppType(s.type), s.measurement) << int(s.type);
        EXPECT_EQ(IsTrendFileAppType(s.type), s.trend) << int(s.type);
        EXPECT_EQ(IsCommAppType(s.type), s.comm) << int(s.type);
    }
}

// A wait value with a point means type and position, so 4.1 is the second app of type 4, in slot
// 8. Without a point it is a slot number, and 0 means no target.
TEST_F(QueriesTest, StartGateOptions)
{
    ASSERT_NE(Start(6, 4), nullptr);
    ASSERT_NE(Start(8, 4), nullptr);
    struct {
        const char* options;
        uint32_t delay;
        bool hasTarget;
        uint32_t target;
        bool missing;
    } cases[] = {
        {"delay = 45, wait = 4.0", 30, true, 6, false},
        {"wait=4.1", 3, true, 8, false},
        {"wait=4.2", 3, false, 0, true},
        {"wait=7", 3, true, 7, false},
        {"wait=0", 3, false, 0, false},
        {"", 3, false, 0, false},
        {"delay=x", 0, false, 0, false},
        {"delay=5;wait=3", 5, true, 3, false},
        {"wait=1,2", 3, true, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const StartGateOptions g = ParseStartGate(c.options);
        EXPECT_EQ(g.delay, c.delay);
        EXPECT_EQ(g.hasTarget, c.hasTarget);
        // The target has a meaning only when one was found, so it is not compared otherwise.
        if (c.hasTarget) {
            EXPECT_EQ(g.target, c.target);
        }
        EXPECT_EQ(g.targetMissing, c.missing);
    }
}

// Shared by the test and its gate thread. The object must outlive the thread, and done is atomic
// because one thread sets it while the other polls it.
struct GateRun {
    CqxBaseApp* app;
    const char* options;
    std::atomic<bool> done{false};
};

// Sets done only after the wait has returned, so a false value means the app is still held at the
// gate.
uint32_t RunGate(void* arg)
{
    auto* run = static_cast<GateRun*>(arg);
    run->app->WaitStartupOptions(NVX_String(run->options));
    run->done = true;
    return 0;
}

// The gate has two conditions, completed start-up and a running target, and the test releases them
// one after the other.
TEST_F(QueriesTest, StartGateWaitsForStartupAndTheTarget)
{
    CqxBaseApp* target = Start(5, 63);
    CqxBaseApp* waiter = Start(6, 63);
    ASSERT_NE(target, nullptr);
    ASSERT_NE(waiter, nullptr);
    GateRun run{waiter, "wait=5,delay=0"};
    OSAL_THREAD t = ThreadCreate("Gate", 0, 0, RunGate, &run, 0, nullptr);
    ASSERT_NE(t, nullptr);
    OSAL_sleep(1500);
    EXPECT_FALSE(run.done.load());  // start-up not complete
    StartupDone.store(1);
    OSAL_sleep(1500);
    EXPECT_FALSE(run.done.load());  // the target does not run yet
    target->SetRunning(true);
    // Polls for up to 3 seconds, 300 times 10 ms, and goes on as soon as the gate opens.
    for (int i = 0; i < 300 && !run.done.load(); ++i)
        OSAL_sleep(10);
    EXPECT_TRUE(run.done.load());
    EXPECT_TRUE(waiter->IsRunning());
    ThreadDelete(&t, 2000);

    // An empty target slot is reported and not waited for.
    waiter->SetRunning(false);
    // The running flag is cleared first, so the same app can go through the gate again.
    GateRun empty{waiter, "wait=200,delay=0"};
    t = ThreadCreate("Gate", 0, 0, RunGate, &empty, 0, nullptr);
    for (int i = 0; i < 300 && !empty.done.load(); ++i)
        OSAL_sleep(10);
    EXPECT_TRUE(empty.done.load());
    EXPECT_NE(DebugLog().find("App Slot 200 empty!"), std::string::npos);
    ThreadDelete(&t, 2000);

    // A stop request ends the gate (so the app can be deleted).
    StartupDone.store(0);
    GateRun stopped{waiter, ""};
    t = ThreadCreate("Gate", 0, 0, RunGate, &stopped, 0, nullptr);
    OSAL_sleep(100);
    OSAL_thread_requestStop(t);
    EXPECT_EQ(OSAL_thread_join(t, 3000), 0);
    ThreadDelete(&t, 100);
}

// An id has exactly 10 characters and a terminator: "abc" is put in capitals and filled with
// blanks, "Station-12345" is cut to "STATION-12".
TEST_F(QueriesTest, FormatIdAndDirectories)
{
    struct {
        const char* in;
        const char* out;
    } ids[] = {{"abc", "ABC       "}, {"Station-12345", "STATION-12"}, {"", "          "}, {"exactly10!", "EXACTLY10!"}};
    for (const auto& c : ids) {
        char out[11];
        // Filling with x makes a missing blank or terminator visible.
        std::memset(out, 'x', sizeof out);
        CqxBaseApp::FormatId(out, c.in);
        EXPECT_STREQ(out, c.out) << c.in;
    }
    // The comparison ignores case, so the default app's directory blocks this spelling as well.
    EXPECT_FALSE(IsAppDirFree("\\comm-1"));
    EXPECT_TRUE(IsAppDirFree("\\Comm-4"));
    CqxBaseApp* app = Start(10, 63);
    ASSERT_NE(app, nullptr);
    char row[65] = "";
    // "\Comm-1" belongs to another app: the next free one.
    CqxApp probe(11, "", "");
    // The directories 1 to 3 are taken, so the search ends at 4, and the row text is filled to
    // match.
    EXPECT_STREQ(probe.MakeAppDir("Comm", 0, row), "\\Comm-4");
    EXPECT_STREQ(row, "Dir = \\Comm-4");
}

TEST_F(QueriesTest, NamesAndPartNumbersOfSlots)
{
    // Configured slots without an app are waited for (about 600 steps).
    SetAppSlotWaitStepMs(1);
    char out[65];
    EXPECT_GT(AppTableGetName(0, out, true), 0);
    EXPECT_STREQ(out, "254");
    // The answer is the length of the name, 14 characters here, and 0 stands for no name.
    EXPECT_EQ(AppTableGetName(2, out, true), 14);
    EXPECT_STREQ(out, "Communications");
    EXPECT_GT(AppTableGetName(3, out, true), 0);
    EXPECT_STREQ(out, "Communications-1");
    EXPECT_EQ(AppTableGetName(20, out, true), 0);  // empty record
    // Configured but not live: the catalog name, "-1" with two such records.
    ASSERT_EQ(AppTableSetTypeByte(30, 63), 1);
    // A single record of the type gets the bare catalog name. Once slot 31 has the same type, the
    // name of slot 30 gains a number.
    EXPECT_GT(AppTableGetName(30, out, true), 0);
    EXPECT_STREQ(out, "PID Control");
    ASSERT_EQ(AppTableSetTypeByte(31, 63), 1);
    EXPECT_GT(AppTableGetName(30, out, true), 0);
    EXPECT_STREQ(out, "PID Control-1");
    EXPECT_EQ(AppTableGetNameString(2), NVX_String(L"Communications"));
    EXPECT_TRUE(AppTableGetNameString(100).IsEmpty());

    EXPECT_GT(AppTableGetPartNumber(1, out), 0);
    EXPECT_STREQ(out, "2102000-001");
    EXPECT_GT(AppTableGetPartNumber(30, out), 0);
    EXPECT_STREQ(out, "2102063-001");
    EXPECT_EQ(AppTableGetPartNumber(40, out), 0);
    uint8_t type = 0;
    EXPECT_EQ(AppTableGetType(0, &type), 1);
    EXPECT_EQ(type, 254);
    // An empty record still answers 1 and gives type 255, so the answer alone does not tell
    // whether the slot is in use.
    EXPECT_EQ(AppTableGetType(40, &type), 1);
    EXPECT_EQ(type, 255);
    EXPECT_EQ(AppTableSetName(40, "x"), 0);
    // Puts the step back, because the setting is shared and would slow later tests.
    SetAppSlotWaitStepMs(0);
}

TEST_F(QueriesTest, RemoteOptionZero)
{
    ASSERT_NE(Start(5, 1), nullptr);
    ASSERT_NE(Start(6, 63), nullptr);
    // The rows run in order on the same records. Slot 6 is first set to 1, so the 255 after the
    // second row shows that the value 0 really changed it.
    struct {
        uint8_t index;
        uint8_t value;
        int answer;
        uint8_t byte1;
    } cases[] = {{6, 1, 0, 1}, {6, 0, 1, 255}, {7, 1, 1, 255}, {7, 0, 1, 255}, {1, 1, 0, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(AppTableSetRemoteOption0(c.index, c.value), c.answer) << int(c.index) << " " << int(c.value);
        AppRemoteOptions r{};
        ASSERT_EQ(AppTableGetRemoteOptions(c.index, &r), 4);
        EXPECT_EQ(r.bytes[0], 0);
        EXPECT_EQ(r.bytes[1], c.byte1);
    }
    EXPECT_EQ(AppTableSetRemoteOption0(255, 1), 0);
}

// A display that shows annunciators while its port is open.
class TestDisplay : public CqxApp, public AnnunciatorDisplay {
public:
    // The factory creates the object, so the state that the test reads and changes is static.
    TestDisplay(uint8_t slot, char* row, char* opts) : CqxApp(slot, row, opts) { m_type = 2; }
    bool AnnunciatorsReady() override { return ready; }
    void ShowAnnunciator(uint8_t appNo, uint8_t code) override
    {
        lastApp = appNo;
        lastCode = code;
    }
    static bool ready;
    static int lastApp, lastCode;
};
bool TestDisplay::ready = false;
int TestDisplay::lastApp = -1;
int TestDisplay::lastCode = -1;

// Counts the notices over all its objects together, which is why the counter is static.
class CountingApp : public CqxApp {
public:
    CountingApp(uint8_t slot, char* row, char* opts) : CqxApp(slot, row, opts) { m_type = 63; }
    void SettingsChanged() override { ++changes; }
    static int changes;
};
int CountingApp::changes = 0;

TEST_F(QueriesTest, AnnunciatorAndIdentityChanges)
{
    Register(2, [](uint8_t, uint8_t slot, char* row, char* opts) -> CqxBaseApp* {
        return new TestDisplay(slot, row, opts);
    });
    Register(63, [](uint8_t, uint8_t slot, char* row, char* opts) -> CqxBaseApp* {
        return new CountingApp(slot, row, opts);
    });
    CqxBaseApp* meter = Start(5, 63);
    ASSERT_NE(meter, nullptr);
    // The app keeps its code even when there is no display to pass it to.
    meter->SetAnnunciator(4);  // no display yet
    EXPECT_EQ(meter->GetAnnunciator(), 4);
    ASSERT_NE(Start(8, 2), nullptr);
    TestDisplay::ready = false;
    meter->SetAnnunciator(3);
    // The display exists but is not ready, so the code 3 must not reach it.
    EXPECT_EQ(TestDisplay::lastApp, -1);
    TestDisplay::ready = true;
    meter->SetAnnunciator(255);
    EXPECT_EQ(TestDisplay::lastApp, 5);
    EXPECT_EQ(TestDisplay::lastCode, 255);

    ASSERT_NE(Start(6, 63), nullptr);
    // Starts from 0 so that only the notice below is counted. The apps in slots 5 and 6 receive
    // it, which makes 2.
    CountingApp::changes = 0;
    NotifyAppsIdentityChanged();
    EXPECT_EQ(CountingApp::changes, 2);
}

}  // namespace
