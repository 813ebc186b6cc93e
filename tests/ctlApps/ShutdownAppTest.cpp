// The shutdown app on the test clock: points in a Holding Registers app in
// slot 4 (floats 4.0.x as analog inputs, bytes 4.5.x as digital inputs and
// outputs), the app in slot 5, its files in a temporary data tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commApp/CommFixture.h"
#include "ctlApps/CtlThreads.h"
#include "operApp/OperApp.h"
#include "operApp/OperAppLibrary.h"
#include "pidApp/PidApp.h"
#include "pulseApp/PulseApp.h"
#include "qxBaseApp/FileHeaders.h"
#include "qxCommon/ProcessState.h"
#include "shutdownApp/ShutdownApp.h"
#include "valveApp/ValveApp.h"

namespace qx::test {
namespace {

// StartCommTable puts its first entry in slot 4 and the next ones after it, so these numbers hold
// only while the tables below keep the Holding app first and the shutdown app second.
constexpr uint8_t kHold = 4;
constexpr uint8_t kShut = 5;
// 2026-12-27 00:00:00.
constexpr uint32_t kEpoch = 1798329600u;
// The clock function handed to SetClock is a lambda without captures, so the time has to live at
// namespace scope. It is atomic because an app thread may read it while a test runs.
std::atomic<uint32_t> g_now{kEpoch};

// Drives one shutdown app through its registers as a host would and moves time by hand. With the
// app's own thread off, nothing happens between two calls of Step, so a test can count seconds
// exactly. Registers are written array.index, so 1.17 is index 17 of array 1. A setter gives the
// number of bytes taken, and 0 means the write was refused.
class ShutdownTest : public CommTest {
protected:
    void SetUp() override
    {
        CommTest::SetUp();
        // The clock is shared by all tests of this file, so each one has to wind it back to the
        // same start.
        g_now.store(kEpoch);
        CoperApp::SetClock([] { return g_now.load(); });
        // With a thread of its own the app could step between a write and the check that follows
        // it.
        cShutdownApp::SetOwnThread(false);
        RegisterOperAppLibrary();
    }
    void TearDown() override
    {
        // The base goes down first, while the test clock and the app classes are still in place.
        // Only then are the process-wide settings put back.
        CommTest::TearDown();
        CoperApp::SetClock(nullptr);
        cShutdownApp::SetOwnThread(true);
        for (uint8_t t : {kOperAppType, kPidAppType, kPulseAppType, kValveAppType, kShutdownAppType})
            RegisterAppClass(t, nullptr);
    }
    // Points, limits and modes are set afterwards by each test. A failed ASSERT in a helper like
    // this one leaves only the helper, not the test that called it.
    void StartShutdown()
    {
        StartCommTable({{10, "Dir = \\Holding"}, {kShutdownAppType, ""}});
        ASSERT_NE(App(), nullptr);
    }
    // Looked up on every call, because a Restart replaces the app and a pointer kept from before
    // would dangle. The cast gives null when the slot is empty or holds another kind of app.
    static cShutdownApp* App() { return dynamic_cast<cShutdownApp*>(GetApp(kShut)); }
    // The clock a second on and a step at it.
    static void Step()
    {
        // The clock moves before the step, so the time passed in and the time the app reads
        // through its clock are the same second. Log times can therefore be compared with g_now
        // afterwards.
        g_now.fetch_add(1);
        App()->Step(g_now.load());
    }
    static int SetU8(uint8_t array, uint16_t i, uint8_t v)
    {
        return AppRegisterSet(kShut, array, i, &v, 1, RegOrigin::Host);
    }
    static int SetU16(uint8_t array, uint16_t i, uint16_t v)
    {
        return AppRegisterSet(kShut, array, i, &v, 2, RegOrigin::Host);
    }
    static int SetF(uint8_t array, uint16_t i, float v)
    {
        return AppRegisterSet(kShut, array, i, &v, 4, RegOrigin::Host);
    }
    static int SetU32(uint8_t array, uint16_t i, uint32_t v)
    {
        return AppRegisterSet(kShut, array, i, &v, 4, RegOrigin::Host);
    }
    static int SetReg(uint8_t array, uint16_t i, Register r)
    {
        return AppRegisterSet(kShut, array, i, &r, 4, RegOrigin::Host);
    }
    static int U8(uint8_t array, uint16_t i) { return HostU8(kShut, array, i); }
    static long U16(uint8_t array, uint16_t i) { return HostU16(kShut, array, i); }
    // The wider signed result leaves room for -1 as the mark of a refused read, which no 32-bit
    // value can be mistaken for.
    static int64_t U32(uint8_t array, uint16_t i)
    {
        uint32_t v = 0;
        return AppRegisterGet(kShut, array, i, &v, 4, RegOrigin::Host) == 4 ? int64_t{v} : -1;
    }
    static std::string Text(uint8_t array, uint16_t i) { return HostText(kShut, array, i); }
    // The tests meet 1 in manual mode, 2 while running, 3 in the startup period and 4 when shut
    // down.
    static int State() { return U8(1, 17); }
    // Automatic mode without the power-up shutdown: running at once.
    static void Running()
    {
        // With 1.19 left at its default, the first step in automatic mode after a restart shuts
        // down instead, which is what PowerUp relies on.
        ASSERT_EQ(SetU8(1, 19, 1), 1);
        ASSERT_EQ(SetU8(1, 1, 2), 1);
        Step();
        ASSERT_EQ(State(), 2);
    }
    // Steps through a startup period until the app runs.
    static void UntilRunning()
    {
        // The default startup period is 60 s, so 70 steps are enough. The bound turns an app that
        // never gets there into a failed check instead of an endless loop.
        for (int i = 0; i < 70 && State() != 2; ++i)
            Step();
        ASSERT_EQ(State(), 2);
    }
    // Automatic mode with the power-up shutdown stored, then a restart and
    // the first step.
    void PowerUp()
    {
        // The mode must be saved before the restart, since the new app takes it from its files.
        // Everything a test configures before calling this goes the same way.
        ASSERT_EQ(SetU8(1, 1, 2), 1);
        SaveNow(kShut);
        Restart();
        ASSERT_NE(App(), nullptr);
        Step();
    }
    std::string File(const char* name) const { return root.read(std::string("/qxData/Shutdown-1/") + name); }
    bool HasFile(const char* name) const { return root.exists(std::string("/qxData/Shutdown-1/") + name); }
};

// Input 0 goes to 120 against a limit of 100, while input 1 stays at 50 to show that each input
// has its own counter. The delay is left at its default: six steps count 19.0 from 1 to 6 with the
// app still running, and the seventh trips.
TEST_F(ShutdownTest, AnAnalogInputAboveItsLimitTripsAfterItsDelay)
{
    StartShutdown();
    ASSERT_EQ(SetU8(1, 3, 2), 1);
    for (uint16_t i = 0; i < 2; ++i) {
        ASSERT_EQ(SetReg(10, i, Register{kHold, 0, i}), 4);
        ASSERT_EQ(SetU8(29, i, 1), 1);
    }
    ASSERT_EQ(SetF(13, 0, 100), 4);
    ASSERT_EQ(AppRegisterSetFloat(kHold, 0, 0, 50), 4);
    ASSERT_EQ(AppRegisterSetFloat(kHold, 0, 1, 50), 4);
    Running();
    ASSERT_EQ(AppRegisterSetFloat(kHold, 0, 0, 120), 4);
    for (int second = 0; second < 6; ++second) {
        Step();
        EXPECT_EQ(State(), 2) << second;
        EXPECT_EQ(U16(19, 0), second + 1) << second;
        EXPECT_EQ(U16(19, 1), 0) << second;
    }
    Step();
    EXPECT_EQ(State(), 4);
    EXPECT_EQ(U8(3, 0), 1);
    EXPECT_EQ(U8(15, 0), 1);
    EXPECT_EQ(U8(56, 0), 2);
    EXPECT_EQ(U8(6, 0), 5);
    // Entry 0 is the newest of the log: 6.n holds the cause, 7.n its detail, 8.n the text made
    // from them and 9.n the time. The text starts with the input's name, here the default one, and
    // numbers inputs from 1, so index 0 shows as AI[1].
    EXPECT_EQ(Text(8, 0), "AI-1 / SHUT/HI AI[1]");
    EXPECT_EQ(U32(9, 0), g_now.load());
    EXPECT_EQ(U16(19, 1), 0);
}

// A delay of 0 in 27.i trips in the first step that sees the input on. The second case starts from
// the shutdown the first one left, so it also covers the way back to running.
TEST_F(ShutdownTest, ADigitalInputWithoutDelayTripsAtOnceAndNamesItself)
{
    const struct {
        uint16_t input;
        const char* text;
    } cases[] = {{0, "DI-1 / SHUT/DI[1]"}, {1, "DI-2 / SHUT/DI[2]"}};
    StartShutdown();
    ASSERT_EQ(SetU8(1, 4, 2), 1);
    for (uint16_t i = 0; i < 2; ++i) {
        ASSERT_EQ(SetReg(20, i, Register{kHold, 5, i}), 4);
        ASSERT_EQ(SetU16(27, i, 0), 2);
    }
    for (const auto& c : cases) {
        // Both inputs are cleared first, or the one that tripped in the case before would still be
        // on when the app starts again.
        ASSERT_EQ(AppRegisterSetU8(kHold, 5, 0, 0), 1);
        ASSERT_EQ(AppRegisterSetU8(kHold, 5, 1, 0), 1);
        if (c.input == 0) {
            Running();
        } else {
            // Enabled again after the trip: a start, then the startup period.
            ASSERT_EQ(SetU8(1, 1, 0), 1);
            // The app gets a step while disabled before it is enabled again, and that change is
            // what logs START/ENABLE.
            Step();
            ASSERT_EQ(SetU8(1, 1, 2), 1);
            Step();
            EXPECT_EQ(Text(8, 0), "START/ENABLE");
            UntilRunning();
        }
        ASSERT_EQ(AppRegisterSetU8(kHold, 5, c.input, 1), 1);
        Step();
        EXPECT_EQ(State(), 4) << c.text;
        EXPECT_EQ(U8(24, c.input), 1) << c.text;
        EXPECT_EQ(U8(6, 0), 3) << c.text;
        EXPECT_EQ(Text(8, 0), c.text);
    }
}

// Follows the count-down in 5.10 through two starts. It reads 60 in the step that takes the start
// and 57 three steps later. A start at that point is ignored and the count goes on to 56; after
// six more steps it stands at 50, and a start then sets it back to 60.
TEST_F(ShutdownTest, APowerUpInAutomaticShutsDownAndAStartRunsTheStartupPeriod)
{
    StartShutdown();
    PowerUp();
    EXPECT_EQ(State(), 4);
    EXPECT_EQ(U8(3, 0), 1);
    EXPECT_EQ(Text(8, 0), "SHUT/BOOT");
    Step();
    EXPECT_EQ(State(), 4);
    // 3.1 is the remote start command. The step before showed that the app stays shut down without
    // it.
    ASSERT_EQ(SetU8(3, 1, 1), 1);
    Step();
    EXPECT_EQ(State(), 3);
    EXPECT_EQ(U8(3, 6), 1);
    EXPECT_EQ(U32(5, 10), 60);
    EXPECT_EQ(Text(8, 0), "START/REM");
    // The time of the newest log entry serves as a marker: if it is unchanged after the second
    // start, no new entry was logged.
    const int64_t startsBefore = U32(9, 0);
    for (int i = 0; i < 3; ++i)
        Step();
    EXPECT_EQ(U32(5, 10), 57);
    // Within the first 9 s a start continues the count-down.
    ASSERT_EQ(SetU8(3, 1, 1), 1);
    Step();
    EXPECT_EQ(U32(5, 10), 56);
    EXPECT_EQ(U32(9, 0), startsBefore);
    for (int i = 0; i < 6; ++i)
        Step();
    ASSERT_EQ(U32(5, 10), 50);
    ASSERT_EQ(SetU8(3, 1, 1), 1);
    Step();
    EXPECT_EQ(U32(5, 10), 60);
    EXPECT_EQ(Text(8, 0), "START/REM");
    // Sixty steps take the count from 60 to 0, and the app runs in the step that reaches 0.
    for (int i = 0; i < 60; ++i)
        Step();
    EXPECT_EQ(State(), 2);
    EXPECT_EQ(U8(3, 6), 0);
}

// Mode 3 in 53.0 makes the output a pulse, and 54.0 gives its length, 5 s by default. The step
// that shuts down already counts as the first second, so the output reads 1 in five steps and 0
// from the sixth.
TEST_F(ShutdownTest, APulseOutputIsOnForItsLengthAfterAShutdown)
{
    StartShutdown();
    ASSERT_EQ(SetU8(1, 14, 1), 1);
    ASSERT_EQ(SetReg(50, 0, Register{kHold, 5, 2}), 4);
    ASSERT_EQ(SetU8(53, 0, 3), 1);
    EXPECT_EQ(U32(54, 0), 5);
    Running();
    ASSERT_EQ(SetU8(3, 8, 1), 1);
    const int expected[] = {1, 1, 1, 1, 1, 0, 0};
    for (size_t i = 0; i < std::size(expected); ++i) {
        Step();
        EXPECT_EQ(GetRegU8(kHold, 5, 2), expected[i]) << i;
    }
    EXPECT_EQ(Text(8, 0), "SHUT/REM");
}

// The log keeps 30 entries with the newest at index 0. The 31 events are the power-up shutdown
// followed by 30 commands, so the power-up entry is the one to drop out.
TEST_F(ShutdownTest, TheThirtyFirstEntryDropsTheOldest)
{
    StartShutdown();
    PowerUp();  // SHUT/BOOT, then starts and remote shutdowns
    std::vector<uint32_t> times = {g_now.load()};
    while (times.size() < 31) {
        // An odd size sends a start and an even one a shutdown. They have to alternate, because a
        // start repeated early in the startup period logs nothing and the times would no longer
        // match.
        ASSERT_EQ(SetU8(3, times.size() % 2 == 1 ? 1 : 8, 1), 1);
        Step();
        times.push_back(g_now.load());
        ASSERT_EQ(U32(9, 0), times.back()) << times.size();
    }
    // Index 0 is times[30], the last event, and index 29 is times[1], the first start.
    for (uint16_t n = 0; n < 30; ++n)
        EXPECT_EQ(U32(9, n), times[30 - n]) << n;
    // Cause 0 is a start, so the oldest entry left is no longer the power-up shutdown. Index 30 is
    // past the log and its read is refused.
    EXPECT_EQ(U8(6, 29), 0);
    EXPECT_EQ(U32(9, 30), -1);
}

// Every target is a separate byte of the Holding app, 4.5.3 to 4.5.6, so a value written to the
// wrong point shows. In the shutdown the cause goes to the well's point in 38.0; the start clears
// it and writes 1 to the points in 39.0 and 2.2.
TEST_F(ShutdownTest, WellsGetTheCauseWhenShutDownAndTheStartDuringStartup)
{
    StartShutdown();
    ASSERT_EQ(SetU8(1, 5, 1), 1);
    ASSERT_EQ(SetReg(38, 0, Register{kHold, 5, 3}), 4);
    ASSERT_EQ(SetReg(39, 0, Register{kHold, 5, 4}), 4);
    ASSERT_EQ(SetU8(33, 0, 1), 1);
    ASSERT_EQ(SetU8(1, 14, 1), 1);
    ASSERT_EQ(SetReg(50, 0, Register{kHold, 5, 5}), 4);
    ASSERT_EQ(SetU8(53, 0, 2), 1);  // on while shut down
    ASSERT_EQ(SetReg(2, 2, Register{kHold, 5, 6}), 4);
    PowerUp();
    EXPECT_EQ(U8(1, 6), 1);
    EXPECT_EQ(GetRegU8(kHold, 5, 3), kShutBoot);
    EXPECT_EQ(GetRegU8(kHold, 5, 5), 1);
    ASSERT_EQ(SetU8(3, 1, 1), 1);
    Step();
    EXPECT_EQ(GetRegU8(kHold, 5, 3), 0);
    EXPECT_EQ(GetRegU8(kHold, 5, 4), 1);
    EXPECT_EQ(GetRegU8(kHold, 5, 5), 0);
    EXPECT_EQ(GetRegU8(kHold, 5, 6), 1);
}

// The first case puts both limits above the supply, the second both below it. With a supply of 12
// the first gives a low limit of 13 and trips low with detail 0; the second gives a high limit of
// 11 and trips high with detail 1.
TEST_F(ShutdownTest, TheSupplyVoltageTripsWhenItsShutdownIsEnabled)
{
    // Limits around the supply the platform reports.
    const struct {
        float low, high;  // offsets from the supply
        uint8_t lowFlag, highFlag;
        int detail;
    } cases[] = {{1.0f, 10.0f, 1, 0, 0}, {-2.0f, -1.0f, 0, 1, 1}};
    StartShutdown();
    for (const auto& c : cases) {
        // Each case from an app without files.
        Shutdown();
        // The files go after the stop, which writes them, and before the restart, which reads
        // them. Otherwise the second case would begin with 1.16 already enabled.
        RemoveTree(root.host("/qxData/Shutdown-1"));
        Restart();
        ASSERT_NE(App(), nullptr);
        Running();
        const float supply = GetRegFloat(kShut, 4, 0);
        ASSERT_EQ(SetF(4, 1, supply + c.low), 4);
        ASSERT_EQ(SetF(4, 2, supply + c.high), 4);
        Step();
        EXPECT_EQ(State(), 2) << "not enabled";
        ASSERT_EQ(SetU8(1, 16, 1), 1);
        Step();
        EXPECT_EQ(State(), 4) << c.detail;
        EXPECT_EQ(U8(3, 4), c.lowFlag);
        EXPECT_EQ(U8(3, 5), c.highFlag);
        EXPECT_EQ(Text(8, 0), "SHUT/PWR");
        EXPECT_EQ(U8(7, 0), c.detail);
    }
}

// Writing manual mode loads the time left, 5.15, from 5.16 at once, before any step. Two steps
// stay manual; the third returns to automatic, sets the input's 29.0 from 2 back to 1 and runs
// without a startup period.
TEST_F(ShutdownTest, TheManualTimeOutReturnsToAutomatic)
{
    StartShutdown();
    ASSERT_EQ(SetU8(1, 7, 1), 1);
    ASSERT_EQ(SetU32(5, 16, 3), 4);
    ASSERT_EQ(SetU8(29, 0, 2), 1);
    Running();
    ASSERT_EQ(SetU8(1, 1, 1), 1);
    EXPECT_EQ(U32(5, 15), 3);
    for (int i = 0; i < 2; ++i) {
        Step();
        EXPECT_EQ(State(), 1) << i;
    }
    Step();
    EXPECT_EQ(U8(1, 1), 2);
    EXPECT_EQ(Text(8, 0), "START/ENABLE");
    EXPECT_EQ(U8(29, 0), 1);
    EXPECT_EQ(State(), 2);
}

// With the flag in 25.0 set, an active input keeps the app shut down when the start comes. Without
// it the startup period begins and the input trips when the period ends. The flagged case has to
// come first, as it leaves the app in state 4, ready for the second start.
TEST_F(ShutdownTest, AnInputFlaggedForStartupHoldsTheStartOthersTripAtItsEnd)
{
    const struct {
        uint8_t startupFlag;
        int stateAfterStart;
    } cases[] = {{1, 4}, {0, 3}};
    StartShutdown();
    ASSERT_EQ(SetReg(20, 0, Register{kHold, 5, 0}), 4);
    ASSERT_EQ(SetU16(27, 0, 0), 2);
    ASSERT_EQ(SetU32(5, 11, 3), 4);
    PowerUp();
    ASSERT_EQ(AppRegisterSetU8(kHold, 5, 0, 1), 1);
    for (const auto& c : cases) {
        ASSERT_EQ(SetU8(25, 0, c.startupFlag), 1);
        ASSERT_EQ(SetU8(3, 1, 1), 1);
        Step();
        EXPECT_EQ(State(), c.stateAfterStart) << int(c.startupFlag);
    }
    // 5.11 shortened the period to 3 s, so three steps reach its end.
    for (int i = 0; i < 3; ++i)
        Step();
    EXPECT_EQ(State(), 4);
    EXPECT_EQ(Text(8, 0), "DI-1 / SHUT/DI[1]");
}

TEST_F(ShutdownTest, OneThreadStepsEveryShutdownAppUntilTheyStop)
{
    // Turns back on what SetUp turned off. Both this and the thread switch must be set before the
    // table starts the apps.
    cShutdownApp::SetOwnThread(true);
    AppThreadsEnabled.store(1);
    StartCommTable({{10, "Dir = \\Holding"}, {kShutdownAppType, ""}, {kShutdownAppType, ""}});
    // Two shutdown apps share a single thread.
    EXPECT_EQ(RunningThreads("Shutdown"), 1);
    Shutdown();
    AppThreadsEnabled.store(0);
    EXPECT_EQ(RunningThreads("Shutdown"), 0);
}

// A list file is a 3-byte header followed by its records, so two analog inputs of 156 bytes make
// 315. The log is written in full at 30 entries of 8 bytes however few are used, and a list
// without entries, here the wells, has no file.
TEST_F(ShutdownTest, SafetyCfgIs430BytesAndTheListsSurviveARestart)
{
    StartShutdown();
    ASSERT_EQ(SetU8(1, 3, 2), 1);
    ASSERT_EQ(HostSetText(kShut, 11, 1, "Casing"), 65);
    ASSERT_EQ(SetF(13, 1, 250), 4);
    ASSERT_EQ(SetU8(1, 14, 1), 1);
    ASSERT_EQ(SetU8(53, 0, 2), 1);
    ASSERT_EQ(SetU8(3, 8, 1), 1);
    ASSERT_EQ(SetU8(1, 19, 1), 1);
    ASSERT_EQ(SetU8(1, 1, 2), 1);
    Step();
    Step();
    ASSERT_EQ(SetU8(1, 1, 0), 1);
    SaveNow(kShut);
    EXPECT_EQ(File("Safety.cfg").size(), 430u);
    EXPECT_EQ(File("sfAI.cfg").size(), 3u + 2 * 156);
    EXPECT_EQ(File("sfDI.cfg").size(), 3u + 76);
    EXPECT_EQ(File("sfDO.cfg").size(), 3u + 76);
    EXPECT_EQ(File("SfLOG.cfg").size(), 3u + 30 * 8);
    EXPECT_FALSE(HasFile("sfWell.cfg"));
    Restart();
    ASSERT_NE(App(), nullptr);
    EXPECT_EQ(U8(1, 3), 2);
    EXPECT_EQ(Text(11, 1), "Casing");
    EXPECT_EQ(Text(11, 0), "AI-1");
    EXPECT_FLOAT_EQ(GetRegFloat(kShut, 13, 1), 250.0f);
    EXPECT_EQ(U8(53, 0), 2);
    EXPECT_EQ(Text(8, 0), "SHUT/REM");
    // A list emptied loses its file.
    ASSERT_EQ(SetU8(1, 14, 0), 1);
    SaveNow(kShut);
    EXPECT_FALSE(HasFile("sfDO.cfg"));
}

// Builds one tagged block: a 7-byte header of tag, version and length, then the data. The fields
// are copied one by one so that padding inside FileHeader7 cannot get into the file. Sixteen bytes
// of data give a block of 23.
std::string Block(uint8_t tag, const std::string& bytes)
{
    const FileHeader7 h{tag, 0, static_cast<uint32_t>(bytes.size())};
    std::string out(7, '\0');
    out[0] = static_cast<char>(h.type);
    std::memcpy(&out[1], &h.version, 2);
    std::memcpy(&out[3], &h.length, 4);
    return out + bytes;
}

TEST_F(ShutdownTest, AVersionOneFileBringsItsFirstTenLogEntries)
{
    ShutdownBlock1 b1{};
    b1.analogCount = 1;
    b1.digitalCount = 1;
    b1.logCount = 30;
    b1.localShutLevel = b1.localStartLevel = 1;
    // The length is given because the text contains a zero byte, at which a string built from the
    // bare literal would end.
    std::string file("\x3b\x01\x00", 3);
    file += Block(128, std::string(195, '\0'));
    file += Block(129, std::string(reinterpret_cast<const char*>(&b1), sizeof b1));
    file += Block(130, std::string(16, '\0'));
    file += Block(131, std::string(9, '\0'));
    file += Block(132, std::string(12, '\0'));
    uint32_t times[10] = {};
    std::string causes(10, '\0'), details(10, '\0');
    // Entries alternate between cause 6 with detail 0, read as SHUT/REM, and cause 0 with detail
    // 2, read as START/REM. Entry 3 is therefore a start at 300 s before the epoch.
    for (int i = 0; i < 10; ++i) {
        times[i] = kEpoch - 100u * i;
        causes[i] = static_cast<char>(i % 2 == 0 ? 6 : 0);
        details[i] = static_cast<char>(i % 2 == 0 ? 0 : 2);
    }
    file += Block(133, std::string(reinterpret_cast<const char*>(times), sizeof times));
    file += Block(134, causes);
    file += Block(135, details);
    file += std::string(65, '\0');
    root.write("/qxData/Shutdown-1/Safety.cfg", file);
    StartShutdown();
    EXPECT_EQ(U32(9, 3), kEpoch - 300u);
    EXPECT_EQ(Text(8, 2), "SHUT/REM");
    EXPECT_EQ(Text(8, 3), "START/REM");
    // The file holds ten entries though its count says 30. Entry 10 can be read but is empty.
    EXPECT_EQ(U32(9, 10), 0);
    EXPECT_EQ(U32(5, 11), 60);
}

TEST_F(ShutdownTest, ACutOrForeignSafetyFileGivesTheDefaults)
{
    // The first file ends inside a block header and the second announces a block far longer than
    // the file. The other two have the full 430 bytes, so only their type or version can give them
    // away.
    const std::vector<std::string> files = {
        std::string("\x3b\x05\x00", 3) + std::string(5, '\x81'),
        std::string("\x3b\x05\x00\x81\x00\x00\xff\xff\xff\x7f", 10),
        std::string("\x09\x05\x00", 3) + std::string(427, '\0'),
        std::string("\x3b\x06\x00", 3) + std::string(427, '\0'),
    };
    StartShutdown();
    for (const std::string& f : files) {
        // Stopped first: the stop writes the files.
        Shutdown();
        root.write("/qxData/Shutdown-1/Safety.cfg", f);
        Restart();
        ASSERT_NE(App(), nullptr);
        EXPECT_EQ(U8(1, 13), 30);
        EXPECT_EQ(U8(1, 3), 1);
        EXPECT_FLOAT_EQ(GetRegFloat(kShut, 4, 1), 11.5f);
    }
}

// A new app has one analog and one digital input but no outputs or wells, so index 1 is already
// past the first two lists and index 0 past the others. The remaining cases are read-only arrays
// or lie past the end of arrays 1 and 5.
TEST_F(ShutdownTest, WritesPastTheListsAndToReadOnlyArraysAreRefused)
{
    StartShutdown();
    const struct {
        uint8_t array;
        uint16_t index;
    } cases[] = {{10, 1}, {20, 1}, {50, 0}, {30, 0}, {6, 30}, {19, 0}, {28, 0}, {49, 0},
                 {55, 0}, {56, 0}, {8, 0},  {43, 0}, {47, 0}, {1, 20}, {5, 17}, {57 - 1, 0}};
    // As long as the largest register, so a refusal cannot come from too few bytes.
    uint8_t bytes[65] = {};
    for (const auto& c : cases)
        EXPECT_EQ(AppRegisterSet(kShut, c.array, c.index, bytes, sizeof bytes, RegOrigin::Host), 0)
            << int(c.array) << "." << c.index;
    EXPECT_EQ(Text(0, 2), "Disabled");
    ASSERT_EQ(SetU8(1, 5, 1), 1);
    // Accepted now that 1.5 has made a well. Writing the well's slot, 12, also fills its target in
    // 38.0 with 12.1.15.
    ASSERT_EQ(SetU8(30, 0, 12), 1);
    Register d{};
    ASSERT_EQ(AppRegisterGet(kShut, 38, 0, &d, 4, RegOrigin::Host), 4);
    EXPECT_EQ(d.app, 12);
    EXPECT_EQ(d.array, 1);
    EXPECT_EQ(d.index, 15);
    EXPECT_EQ(U8(1, 9), 1);
    EXPECT_EQ(U32(5, 14), 30);
}

// One place holds each stored register: what a host writes reads back,
// for every type of the app's arrays and every list.
TEST_F(ShutdownTest, EveryStoredRegisterReadsBackWhatAHostWrote)
{
    StartShutdown();
    ASSERT_EQ(SetU8(1, 3, 2), 1);   // two analog inputs
    ASSERT_EQ(SetU8(1, 4, 2), 1);   // two digital inputs
    ASSERT_EQ(SetU8(1, 5, 1), 1);   // a well
    ASSERT_EQ(SetU8(1, 14, 1), 1);  // a digital output
    const struct {
        uint8_t array;
        uint16_t index;
        uint32_t size;
    } cases[] = {{0, 0, 65},  {0, 1, 65},  {1, 7, 1},   {1, 9, 1},   {1, 15, 1},  {2, 3, 4},   {3, 8, 1},
                 {4, 2, 4},   {5, 11, 4},  {5, 13, 4},  {6, 0, 1},   {7, 0, 1},   {9, 0, 4},   {10, 1, 4},
                 {11, 1, 65}, {12, 1, 4},  {13, 0, 4},  {14, 1, 4},  {15, 0, 1},  {16, 1, 1},  {17, 0, 1},
                 {18, 1, 2},  {20, 1, 4},  {21, 0, 65}, {22, 1, 1},  {23, 0, 1},  {24, 1, 1},  {25, 0, 1},
                 {26, 1, 1},  {27, 0, 2},  {29, 1, 1},  {31, 0, 1},  {32, 0, 1},  {33, 0, 1},  {34, 0, 1},
                 {35, 0, 4},  {36, 0, 4},  {37, 0, 4},  {38, 0, 4},  {39, 0, 4},  {40, 0, 1},  {41, 0, 4},
                 {42, 0, 1},  {48, 1, 65}, {50, 0, 4},  {51, 0, 65}, {52, 0, 1},  {53, 0, 1},  {54, 0, 4}};
    // Changes with every case so that the bytes of the one before cannot pass as the right answer.
    // A 4-byte register written with n at 6 gets 6, 7, 8, 9.
    uint8_t n = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.array) << "." << c.index);
        uint8_t in[65] = {};
        if (c.size == 65)
            std::snprintf(reinterpret_cast<char*>(in), sizeof in, "text %d", n);
        else
            for (uint32_t i = 0; i < c.size; ++i)
                in[i] = static_cast<uint8_t>(n + i);
        ++n;
        ASSERT_EQ(AppRegisterSet(kShut, c.array, c.index, in, c.size, RegOrigin::Host), static_cast<int>(c.size));
        uint8_t out[65];
        // The filler makes a byte the read did not deliver differ from what was written. The read
        // offers 65 bytes of room and must still return only the register's own size.
        std::memset(out, 0xEE, sizeof out);
        ASSERT_EQ(AppRegisterGet(kShut, c.array, c.index, out, sizeof out, RegOrigin::Host), static_cast<int>(c.size));
        EXPECT_EQ(std::memcmp(in, out, c.size), 0);
    }
    // 0.2 reads the state; a write goes to the second text.
    char text[65] = "second";
    ASSERT_EQ(AppRegisterSet(kShut, 0, 2, text, sizeof text, RegOrigin::Host), 65);
    EXPECT_EQ(Text(0, 2), "Disabled");
    // This is still the text from the second row of the table, so the write to 0.2 has not touched
    // 0.1.
    EXPECT_EQ(Text(0, 1), "text 2");
}

}  // namespace
}  // namespace qx::test
