// The valve control app on the test clock against the valve-module
// stand-in: a Holding Registers app in slot 4 gives the process values
// (floats 4.0.x), the stand-in in slot 5 is the I/O Interface app and the
// valve app sits in slot 6. The test steps the cycles.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "commApp/CommFixture.h"
#include "operApp/OperApp.h"
#include "operApp/OperAppLibrary.h"
#include "pidApp/PidApp.h"
#include "pulseApp/PulseApp.h"
#include "qxCommon/ProcessState.h"
#include "ctlApps/CtlThreads.h"
#include "support/ValveModuleStandIn.h"
#include "valveApp/ValveApp.h"
#include "valveApp/ValveControl.h"

namespace qx::test {
namespace {

// Slots follow the order of the table in StartValve, starting at 4. Tests with another table have
// to use their own numbers.
constexpr uint8_t kHold = 4;
constexpr uint8_t kIo = 5;
constexpr uint8_t kValve = 6;
// 2026-12-27 00:00:00.
constexpr uint32_t kEpoch = 1798329600u;
std::atomic<uint32_t> g_now{kEpoch};
std::atomic<uint32_t> g_ms{100000};

class ValveTest : public CommTest {
protected:
    void SetUp() override
    {
        CommTest::SetUp();
        g_now.store(kEpoch);
        CoperApp::SetClock([] { return g_now.load(); });
        ValveModuleStandIn::SetClock([] { return g_ms.load(); });
        // With a thread of its own the app could run a cycle between ClearWrites and the check of
        // the writes.
        CvalveApp::SetOwnThread(false);
        ValveModuleStandIn::Install(true);
        RegisterOperAppLibrary();
    }
    void TearDown() override
    {
        CommTest::TearDown();
        ValveModuleStandIn::Install(false);
        ValveModuleStandIn::SetClock(nullptr);
        CoperApp::SetClock(nullptr);
        CvalveApp::SetOwnThread(true);
        for (uint8_t t : {kOperAppType, kPidAppType, kPulseAppType, kValveAppType})
            RegisterAppClass(t, nullptr);
    }
    void StartValve()
    {
        StartCommTable({{10, "Dir = \\Holding"}, {1, ""}, {kValveAppType, ""}});
        ASSERT_NE(Valve(), nullptr);
        ASSERT_NE(Io(), nullptr);
    }
    static CvalveApp* Valve() { return dynamic_cast<CvalveApp*>(GetApp(kValve)); }
    static ValveModuleStandIn* Io() { return dynamic_cast<ValveModuleStandIn*>(GetApp(kIo)); }
    // One control cycle a second later; the result tells whether it issued a pulse. Tests that
    // count minutes add 59 s first, which makes 60 with the second added here.
    static bool Cycle()
    {
        g_now.fetch_add(1);
        return Valve()->ValveCycle(g_now.load());
    }
    static int SetU8(uint16_t i, uint8_t v) { return AppRegisterSet(kValve, 0, i, &v, 1, RegOrigin::Host); }
    static int SetU16(uint16_t i, uint16_t v) { return AppRegisterSet(kValve, 1, i, &v, 2, RegOrigin::Host); }
    static int SetF(uint16_t i, float v) { return AppRegisterSet(kValve, 2, i, &v, 4, RegOrigin::Host); }
    static int SetReg(uint16_t i, Register r) { return AppRegisterSet(kValve, 5, i, &r, 4, RegOrigin::Host); }
    static int GetU8(uint16_t i)
    {
        uint8_t v = 0;
        return AppRegisterGet(kValve, 0, i, &v, 1, RegOrigin::Host) == 1 ? v : -1;
    }
    static long GetU16(uint16_t i)
    {
        uint16_t v = 0;
        return AppRegisterGet(kValve, 1, i, &v, 2, RegOrigin::Host) == 2 ? v : -1;
    }
    // No test uses -999 as a value, so it marks a refused read.
    static float GetF(uint16_t i)
    {
        float v = -999;
        return AppRegisterGet(kValve, 2, i, &v, 4, RegOrigin::Host) == 4 ? v : -999.0f;
    }
    static void SetHold(uint16_t i, float v) { ASSERT_EQ(AppRegisterSetFloat(kHold, 0, i, v), 4); }
    // Flow control on 4.0.0: set point 100, span 0..200, gain 2000 ms, deadband 1.
    static void FlowControl()
    {
        // A pulse is the error over the span times the gain: a flow of 120 gives 20 / 200 * 2000 =
        // 200 ms of close. The mode in 0.7 is written last, when everything it works with is set.
        ASSERT_EQ(SetReg(2, Register{kHold, 0, 0}), 4);
        ASSERT_EQ(SetF(10, 100), 4);
        ASSERT_EQ(SetF(8, 200), 4);
        ASSERT_EQ(SetF(9, 0), 4);
        ASSERT_EQ(SetF(11, 1), 4);
        ASSERT_EQ(SetU16(7, 2000), 2);
        ASSERT_EQ(SetU8(7, 5), 1);
    }
    std::string File(const char* name) const { return root.read(std::string("/qxData/Valve-1/") + name); }
};

// The bytes of array 0 are found in one place for the read and the write:
// a plain byte reads back as written, the mode index as its index, and the
// read-only ones refuse a write and keep their value.
TEST_F(ValveTest, TheBytesReadBackAsWrittenAndTheReadOnlyOnesRefuse)
{
    StartValve();
    const struct {
        uint16_t index;
        uint8_t value;
    } writable[] = {{0, 1}, {1, 3}, {2, 2}, {3, 9}, {4, 1}, {5, 1}, {6, 0}, {7, 4},
                    {9, 2}, {11, 1}, {12, 2}, {13, 3}, {14, 3}, {15, 2}};
    for (const auto& c : writable) {
        SCOPED_TRACE(c.index);
        ASSERT_EQ(SetU8(c.index, c.value), 1);
        EXPECT_EQ(GetU8(c.index), c.value);
    }
    // These give their value to a read but take none. The value is compared before and after, as a
    // refusal alone would not show that nothing changed.
    for (uint16_t index : {10, 16, 17, 18, 19, 20}) {
        SCOPED_TRACE(index);
        const int before = GetU8(index);
        EXPECT_EQ(SetU8(index, 77), 0);
        EXPECT_EQ(GetU8(index), before);
    }
    // Mode indexes end at 12 and channels at 7. A refused write leaves the value from the table
    // above.
    EXPECT_EQ(SetU8(7, 13), 0);  // past the mode indexes
    EXPECT_EQ(GetU8(7), 4);
    EXPECT_EQ(SetU8(9, 8), 0);  // past the channels
    EXPECT_EQ(GetU8(9), 2);
}

// A flow of 90 is 10 below the set point and gives 100 ms of open. At 105 the sum gives 50 ms,
// which is raised to the shortest pulse of 80. At 100.5 the error of 0.5 lies inside the deadband
// of 1 and nothing is written.
TEST_F(ValveTest, FlowControlPulsesTheModuleByTheErrorOverTheSpan)
{
    StartValve();
    FlowControl();
    const struct {
        const char* name;
        float flow;
        bool issued;
        uint16_t run[2];
        uint32_t length;
    } cases[] = {
        {"close", 120.0f, true, {51, 50}, 200},
        {"inside the deadband", 100.5f, false, {0, 0}, 0},
        {"a 50 ms close is 80 ms", 105.0f, true, {51, 50}, 80},
        {"open", 90.0f, true, {49, 52}, 100},
    };
    for (const auto& c : cases) {
        SetHold(0, c.flow);
        Io()->ClearWrites();
        EXPECT_EQ(Cycle(), c.issued) << c.name;
        if (!c.issued) {
            EXPECT_TRUE(Io()->Writes().empty()) << c.name;
            continue;
        }
        for (uint16_t index : c.run) {
            const auto writes = Io()->WritesOf(0, index);
            ASSERT_EQ(writes.size(), 1u) << c.name << " " << index;
            EXPECT_EQ(writes[0].value, c.length) << c.name;
        }
    }
    EXPECT_EQ(GetU8(7), 5);
}

// Both ends of the span are 0 here, so the error would be divided by zero. The cycle must issue
// nothing although the flow is 20 off.
TEST_F(ValveTest, AFlowSpanOfZeroGivesNoPulse)
{
    StartValve();
    FlowControl();
    ASSERT_EQ(SetF(8, 0), 4);
    SetHold(0, 120.0f);
    Io()->ClearWrites();
    EXPECT_FALSE(Cycle());
    EXPECT_TRUE(Io()->WritesOf(0, 51).empty());
    EXPECT_TRUE(Io()->WritesOf(0, 50).empty());
}

// Mode 3 is used up by one cycle: it writes the full stroke to both open registers and sets the
// mode to 0. The second cycle shows that the stroke is not repeated.
TEST_F(ValveTest, FullOpenGivesOneFullStrokeThenTheModeFallsBackToOff)
{
    StartValve();
    ASSERT_EQ(SetU8(7, 3), 1);
    Io()->ClearWrites();
    EXPECT_TRUE(Cycle());
    for (uint16_t index : {49, 52}) {
        const auto writes = Io()->WritesOf(0, index);
        ASSERT_EQ(writes.size(), 1u) << index;
        EXPECT_EQ(writes[0].value, kValveFullStroke);
    }
    EXPECT_EQ(GetU8(7), 0);
    EXPECT_EQ(GetU16(2) & 0x1F, 16);
    Io()->ClearWrites();
    EXPECT_FALSE(Cycle());
    EXPECT_TRUE(Io()->WritesOf(0, 49).empty());
}

// The position in 1.18 runs from 0 to 10000, which 2.34 shows as 100 percent. Starting at 9950
// with 100 in 1.10, the open would pass the end, so it stops at 10000, sets the end flag and sends
// the position to the point in 5.17.
TEST_F(ValveTest, APositionerStopsAtTheOpenEndAndFlagsIt)
{
    StartValve();
    ASSERT_EQ(SetU8(14, 3), 1);
    ASSERT_EQ(SetU8(4, 1), 1);
    ASSERT_EQ(SetReg(17, Register{kHold, 0, 5}), 4);
    ASSERT_EQ(SetU16(18, 9950), 2);
    ASSERT_EQ(SetU16(10, 100), 2);
    ASSERT_EQ(SetU8(7, 1), 1);
    EXPECT_TRUE(Cycle());
    EXPECT_EQ(GetU16(18), 10000);
    EXPECT_FLOAT_EQ(GetF(34), 100.0f);
    EXPECT_NE(GetU16(5) & kValveOpenEnd, 0);
    EXPECT_FLOAT_EQ(GetRegFloat(kHold, 0, 5), 10000.0f);
    // At the open end a further open issues nothing.
    ASSERT_EQ(SetU8(7, 1), 1);
    EXPECT_FALSE(Cycle());
}

// Twelve of the 24 hours have gone with nothing delivered, so 240 is left for 12 hours. That is 20
// an hour, and 2.14 gives it as a daily rate of 480.
TEST_F(ValveTest, ANominationSpreadsTheRemainingVolumeOverTheHoursLeft)
{
    StartValve();
    ASSERT_EQ(SetF(12, 1000), 4);
    ASSERT_EQ(SetU8(7, 8), 1);
    ValveHostNomination n{};
    n.pending = 1;
    SecondsToPackedDate(&n.start, kEpoch);
    SecondsToPackedDate(&n.end, kEpoch + 24 * 3600);
    n.volume = 240;
    ASSERT_EQ(AppRegisterSet(kValve, 4, 0, &n, sizeof n, RegOrigin::Host), 35);
    // One second short, because Cycle adds it. The rate depends on the time left, so the cycle
    // should fall exactly on the half.
    g_now.store(kEpoch + 12 * 3600 - 1);
    Cycle();
    EXPECT_EQ(GetU8(6), 1);
    EXPECT_FLOAT_EQ(GetF(14), 480.0f);
    uint32_t start = 0;
    ASSERT_EQ(AppRegisterGet(kValve, 7, 0, &start, 4, RegOrigin::Host), 4);
    EXPECT_EQ(start, kEpoch);
}

// The point in 5.8 counts the delivered volume. When it reaches the 240 of the nomination the
// valve closes with a full stroke, the nomination ends in 0.6 and the counter goes back to 0.
// Nothing else happens until the next one starts an hour later.
TEST_F(ValveTest, ANominationEndsWhenItsVolumeIsMadeAndTheNextOneFollows)
{
    StartValve();
    ASSERT_EQ(SetReg(8, Register{kHold, 0, 4}), 4);
    SetHold(4, 0.0f);
    ASSERT_EQ(SetF(12, 1000), 4);
    ASSERT_EQ(SetU8(7, 8), 1);
    ValveHostNomination n{};
    n.pending = 1;
    SecondsToPackedDate(&n.start, kEpoch);
    SecondsToPackedDate(&n.end, kEpoch + 24 * 3600);
    n.volume = 240;
    SecondsToPackedDate(&n.nextStart, kEpoch + 3 * 3600);
    SecondsToPackedDate(&n.nextEnd, kEpoch + 27 * 3600);
    n.nextVolume = 100;
    ASSERT_EQ(AppRegisterSet(kValve, 4, 0, &n, sizeof n, RegOrigin::Host), 35);
    Cycle();
    EXPECT_EQ(GetU8(6), 1);
    // Delivered after two hours: the volume is made.
    SetHold(4, 240.0f);
    g_now.store(kEpoch + 2 * 3600);
    Io()->ClearWrites();
    EXPECT_TRUE(Cycle());
    const auto full = Io()->WritesOf(0, 51);
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].value, kValveFullStroke);
    EXPECT_EQ(GetU8(6), 0);
    // The next volume waits here until its start comes.
    EXPECT_FLOAT_EQ(GetF(24), 100.0f);
    EXPECT_FLOAT_EQ(GetRegFloat(kHold, 0, 4), 0.0f);
    // The next nomination becomes the present one at its start.
    g_now.store(kEpoch + 3 * 3600);
    Cycle();
    EXPECT_FLOAT_EQ(GetF(28), 100.0f);
    EXPECT_FLOAT_EQ(GetF(30), 240.0f);
    EXPECT_FLOAT_EQ(GetF(31), 100.0f);
    EXPECT_EQ(GetU8(6), 1);
    // The cycle runs one second into the new nomination, so 100 is spread over 86399 s. That gives
    // a daily rate of about 100.001, hence the tolerance.
    EXPECT_NEAR(GetF(14), 100.0f, 0.01f);  // 100 over 24 h less a second
}

// The upstream pressure in 2.20 is the measured one plus the drop in 2.5: 500 + 6.445 = 506.445.
// Without flow there is no drop and both pressures are equal. No control mode is set, so the
// calculation does not depend on one.
TEST_F(ValveTest, TheLineEquationGivesTheUpstreamPressure)
{
    StartValve();
    ASSERT_EQ(SetReg(1, Register{kHold, 0, 1}), 4);
    ASSERT_EQ(SetReg(4, Register{kHold, 0, 2}), 4);
    const struct {
        float d, L, q, p2, p1, drop;
    } cases[] = {
        {2, 5280, 0, 100, 100, 0},
        {4, 10560, 2000, 500, 506.445f, 6.445f},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(SetF(17, c.d), 4);
        ASSERT_EQ(SetF(16, c.L), 4);
        SetHold(1, c.p2);
        // The flow point gets q / 0.024, about 83333 for the second case, so that the equation
        // works with the q of the table.
        SetHold(2, c.q / 0.024f);
        Cycle();
        EXPECT_NEAR(GetF(20), c.p1, 2e-3) << c.d;
        EXPECT_NEAR(GetF(5), c.drop, 2e-3) << c.d;
    }
}

TEST_F(ValveTest, WithoutAnIoInterfaceAppNothingIsWritten)
{
    // Slot 7 holds an Operations app: it is not taken as the module app.
    StartCommTable({{10, "Dir = \\Holding"}, {10, "Dir = \\Holding2"}, {10, "Dir = \\Holding3"},
                    {kOperAppType, ""}, {kValveAppType, ""}});
    auto* valve = dynamic_cast<CvalveApp*>(GetApp(8));
    ASSERT_NE(valve, nullptr);
    uint8_t io = 0;
    ASSERT_EQ(AppRegisterGet(8, 0, 10, &io, 1, RegOrigin::Host), 1);
    EXPECT_EQ(io, kValveNoModuleApp);
    // Register 49 is where an open pulse would go. It is read before and after to show that the
    // app in slot 7 was left alone.
    const float before = GetRegFloat(7, 193, 49);
    uint8_t full = 3;
    ASSERT_EQ(AppRegisterSet(8, 0, 7, &full, 1, RegOrigin::Host), 1);
    EXPECT_FALSE(valve->ValveCycle(kEpoch + 1));
    const float after = GetRegFloat(7, 193, 49);
    // A read can give NaN here, and NaN is not equal even to itself, so two of them have to be
    // accepted separately.
    EXPECT_TRUE(before == after || (std::isnan(before) && std::isnan(after)));
}

// What stops or limits automatic control, each from flow control with a
// flow of 120 (a 200 ms close without them).
TEST_F(ValveTest, ConditionsStopOrLimitTheControl)
{
    // Every case expects the close pulse of two cycles, as some conditions act once and others
    // last. Low supply and the safety input close with one full stroke and then hold. The local
    // input stops control from the first cycle.
    const struct {
        const char* name;
        std::function<void()> setup;
        uint32_t first, second;  // close pulses of two cycles (0: none)
        uint16_t status;
        bool inputDrops = false;  // the module inputs clear after the first cycle
    } cases[] = {
        {"none", [] {}, 200, 200, 0},
        {"low supply", [] { ASSERT_EQ(SetF(0, 13.0f), 4); }, kValveFullStroke, 0, kValveShutIn | kValveLowSupply},
        {"low supply without closing",
         [] {
             ASSERT_EQ(SetF(0, 13.0f), 4);
             ASSERT_EQ(SetU16(3, 1), 2);
         },
         0, 0, kValveShutIn | kValveLowSupply},
        {"safety input latches", [] { Io()->SetInput(0, 1, 128); }, kValveFullStroke, 0, kValveShutIn, true},
        {"local input", [] { Io()->SetInput(0, 1, 16); }, 0, 0, kValveLocal},
        // The first cycle learns the end.
        {"at the closed end", [] { Io()->SetInput(0, 1, 64); }, 200, 0, kValveClosedEnd},
        {"pressure override",
         [] {
             // The override asks for (600 - 500) / 1000 * 1000 = 100 ms, less than the 200 of flow
             // control. The larger pulse wins, so the length stays at 200, but the status still
             // shows the override.
             ASSERT_EQ(SetReg(0, Register{kHold, 0, 1}), 4);
             SetHold(1, 600.0f);
             ASSERT_EQ(SetF(6, 500), 4);
             ASSERT_EQ(SetF(1, 1000), 4);
             ASSERT_EQ(SetF(2, 0), 4);
             ASSERT_EQ(SetU16(8, 1000), 2);
             ASSERT_EQ(SetU16(2, static_cast<uint16_t>(0x80 | 4)), 2);
         },
         200, 200, kValveOverride},
        {"pressure override, larger than control",
         [] {
             // Now the override asks for 400 / 1000 * 1000 = 400 ms, more than the 200 of flow
             // control, and takes over.
             ASSERT_EQ(SetReg(0, Register{kHold, 0, 1}), 4);
             SetHold(1, 900.0f);
             ASSERT_EQ(SetF(6, 500), 4);
             ASSERT_EQ(SetF(1, 1000), 4);
             ASSERT_EQ(SetU16(8, 1000), 2);
             ASSERT_EQ(SetU16(2, static_cast<uint16_t>(0x80 | 4)), 2);
         },
         400, 400, kValveOverride},
    };
    StartValve();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case from a valve without files.
        Shutdown();
        // Settings and latched states would otherwise come back from the files of the case before.
        RemoveTree(root.host("/qxData/Valve-1"));
        Restart();
        ASSERT_NE(Valve(), nullptr);
        FlowControl();
        SetHold(0, 120.0f);
        // Comes after FlowControl so that a case can change what it set.
        c.setup();
        for (uint32_t expected : {c.first, c.second}) {
            Io()->ClearWrites();
            const bool issued = Cycle();
            EXPECT_EQ(issued, expected != 0);
            const auto writes = Io()->WritesOf(0, 51);
            if (expected == 0) {
                EXPECT_TRUE(writes.empty());
            } else {
                ASSERT_EQ(writes.size(), 1u);
                EXPECT_EQ(writes[0].value, expected);
            }
            // Only the safety case uses this: with the input gone, the shut-in seen at the end
            // must have been latched.
            if (c.inputDrops)
                Io()->SetInput(0, 1, 0);
        }
        Io()->SetInput(0, 1, 0);
        // No cycle has run since the inputs were cleared, so these are still the flags of the
        // second cycle. Only the expected ones are looked at.
        EXPECT_EQ(GetU16(5) & c.status, c.status);
    }
}

// The flow of 10 is under the minimum of 50 with the valve already fully open. After the two
// minutes in 1.12 the next minute shuts in with a full close and loads 0.2 with the 2 from 0.1.
// Each further minute takes one off, and at 0 the shut-in is released.
TEST_F(ValveTest, AtTheFlowMinimumRetriesShutInAndTheRetriesRelease)
{
    StartValve();
    FlowControl();
    ASSERT_EQ(SetF(9, 50), 4);
    ASSERT_EQ(SetU16(12, 2), 2);
    ASSERT_EQ(SetU8(1, 2), 1);
    ASSERT_EQ(SetU8(7, 9), 1);  // flow control with retries
    SetHold(0, 10.0f);
    Io()->SetInput(0, 1, 32);   // at the open end
    Cycle();                    // which the first cycle learns
    for (int minute = 0; minute < 2; ++minute) {
        // With the second added by Cycle, each pass is exactly one minute. The limit is flagged in
        // both, but nothing closes yet.
        g_now.fetch_add(59);
        Io()->ClearWrites();
        EXPECT_FALSE(Cycle()) << minute;
        EXPECT_NE(GetU16(5) & kValveFlowLimit, 0);
    }
    g_now.fetch_add(59);
    EXPECT_TRUE(Cycle());
    const auto full = Io()->WritesOf(0, 51);
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].value, kValveFullStroke);
    EXPECT_EQ(GetU16(5) & (kValveFlowLimit | kValveShutIn | kValveFullClose),
              kValveFlowLimit | kValveShutIn | kValveFullClose);
    EXPECT_EQ(GetU8(2), 2);
    Io()->SetInput(0, 1, 64);  // closed now
    g_now.fetch_add(59);
    EXPECT_FALSE(Cycle());
    EXPECT_EQ(GetU8(2), 1);
    EXPECT_NE(GetU16(5) & kValveShutIn, 0);
    g_now.fetch_add(59);
    Cycle();
    EXPECT_EQ(GetU8(2), 0);
    EXPECT_EQ(GetU16(5) & kValveShutIn, 0);
}

// 1.14 gives the open minutes and 1.13 the closed ones, while 1.16 counts down what is left: 2,
// then 1, then the valve closes. The flow sits on the set point meanwhile, so the full stroke can
// only come from the timer.
TEST_F(ValveTest, TheTimedCycleClosesForItsClosedMinutes)
{
    StartValve();
    FlowControl();
    SetHold(0, 100.0f);
    ASSERT_EQ(SetU16(3, 0x1000), 2);
    ASSERT_EQ(SetU16(14, 2), 2);
    ASSERT_EQ(SetU16(13, 1), 2);
    EXPECT_FALSE(Cycle());
    EXPECT_EQ(GetU16(16), 2);
    g_now.fetch_add(59);
    EXPECT_FALSE(Cycle());
    EXPECT_EQ(GetU16(16), 1);
    g_now.fetch_add(59);
    Io()->ClearWrites();
    EXPECT_TRUE(Cycle());
    ASSERT_EQ(Io()->WritesOf(0, 51).size(), 1u);
    EXPECT_NE(GetU16(5) & kValveFullClose, 0);
    // A flow of 90 would call for an open pulse of 100 ms. None comes while the timer holds the
    // valve closed, and the first cycle after the closed minute gives it.
    SetHold(0, 90.0f);
    EXPECT_FALSE(Cycle());  // closed: no control
    g_now.fetch_add(59);
    Io()->ClearWrites();
    EXPECT_TRUE(Cycle());  // released: control opens again
    EXPECT_EQ(Io()->WritesOf(0, 49).size(), 1u);
    EXPECT_EQ(GetU16(5) & kValveFullClose, 0);
}

TEST_F(ValveTest, RegisterOutputsTakeThePulseAndReverseSwapsThem)
{
    const struct {
        int16_t reverse;
        float open, close;
    } cases[] = {{0, 0, 200}, {1, 200, 0}};
    StartValve();
    FlowControl();
    ASSERT_EQ(SetU8(14, 3), 1);
    ASSERT_EQ(SetReg(15, Register{kHold, 0, 2}), 4);
    ASSERT_EQ(SetReg(16, Register{kHold, 0, 3}), 4);
    SetHold(0, 120.0f);
    for (const auto& c : cases) {
        ASSERT_EQ(SetU16(19, static_cast<uint16_t>(c.reverse)), 2);
        // Both points start at -1, so a 0 found later was written by the cycle and is not left
        // over.
        SetHold(2, -1);
        SetHold(3, -1);
        Io()->ClearWrites();
        EXPECT_TRUE(Cycle());
        EXPECT_FLOAT_EQ(GetRegFloat(kHold, 0, 2), c.open) << c.reverse;
        EXPECT_FLOAT_EQ(GetRegFloat(kHold, 0, 3), c.close) << c.reverse;
        EXPECT_TRUE(Io()->WritesOf(0, 51).empty());
    }
}

// Two valve apps have two threads, one each. All are gone once Shutdown returns, before the switch
// is cleared.
TEST_F(ValveTest, EachValveAppRunsItsOwnThreadUntilItStops)
{
    CvalveApp::SetOwnThread(true);
    AppThreadsEnabled.store(1);
    StartCommTable({{10, "Dir = \\Holding"}, {1, ""}, {kValveAppType, ""}, {kValveAppType, ""}});
    EXPECT_EQ(RunningThreads("Valve_Control"), 2);
    Shutdown();
    AppThreadsEnabled.store(0);
    EXPECT_EQ(RunningThreads("Valve_Control"), 0);
}

// The mode is stored with the settings, so the first cycle after the restart goes on controlling
// and closes for the flow of 120 without a new command.
TEST_F(ValveTest, BothFilesHaveTheirSizesAndSurviveARestart)
{
    StartValve();
    FlowControl();
    SaveNow(kValve);
    EXPECT_EQ(File("Valve.cfg").size(), 468u);
    EXPECT_EQ(File("Valve.dat").size(), 216u);
    Restart();
    ASSERT_NE(Valve(), nullptr);
    EXPECT_FLOAT_EQ(GetF(10), 100.0f);
    EXPECT_EQ(GetU16(0), 0x29B3);
    EXPECT_EQ(GetU16(17), 3000);
    // The automatic mode resumes after the restart.
    SetHold(0, 120.0f);
    Io()->ClearWrites();
    EXPECT_TRUE(Cycle());
    EXPECT_EQ(GetU8(7), 5);
}

TEST_F(ValveTest, RegistersOutsideTheirArraysAreRefused)
{
    StartValve();
    const struct {
        uint8_t array;
        uint16_t index;
    } cases[] = {{0, 10}, {0, 20}, {1, 20}, {2, 24}, {2, 35}, {5, 10}, {5, 18}, {7, 6}, {4, 1}, {8, 1}, {3, 0}};
    // Longer than the 35 bytes of a nomination, the largest write in these tests, so too little
    // data cannot be the reason for a refusal.
    uint8_t bytes[70] = {};
    for (const auto& c : cases)
        EXPECT_EQ(AppRegisterSet(kValve, c.array, c.index, bytes, sizeof bytes, RegOrigin::Host), 0)
            << int(c.array) << "." << c.index;
    EXPECT_EQ(SetU8(7, 13), 0);
    EXPECT_EQ(SetU8(9, 8), 0);
}

}  // namespace
}  // namespace qx::test
