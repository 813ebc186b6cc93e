// PID control app fixtures: a PID app in slot 6 whose cycles and pulse
// driver the test steps on its own clocks (local seconds and a ms tick),
// a Holding Registers app in slot 4 (floats 4.0.x as process values and
// outputs, Int32 array 3 as a shutdown input) and a valve-module stand-in
// as the I/O Interface app in slot 5.
#pragma once

#include <atomic>
#include <cstring>
#include <string>

#include "commApp/CommFixture.h"
#include "operApp/OperAppLibrary.h"
#include "pidApp/PidApp.h"
#include "support/ValveModuleStandIn.h"

namespace qx::test {

// PidTest::SetUp passes its rows to StartCommTable in the order of these three slots. Pid(), Io()
// and the register helpers address the apps by number, so a change of the row order has to be made
// here too.
inline constexpr uint8_t kPidHoldSlot = 4;
inline constexpr uint8_t kPidIoSlot = 5;
inline constexpr uint8_t kPidSlot = 6;
// 2026-12-27 00:00:00.
inline constexpr uint32_t kPidEpoch = 1798329600u;
// Both clocks are globals because the clock hooks are lambdas without captures. They are atomic so
// that a read from another thread stays well defined.
inline std::atomic<uint32_t> g_pidNow{kPidEpoch};
inline std::atomic<uint32_t> g_pidMs{100000};

class PidAccess {
protected:
    // Gives null when the slot holds an app of another class. PidTest::SetUp asserts on that once,
    // and Cycle() and PassAt() then use the pointer unchecked.
    static CpidApp* Pid() { return dynamic_cast<CpidApp*>(GetApp(kPidSlot)); }
    static ValveModuleStandIn* Io() { return dynamic_cast<ValveModuleStandIn*>(GetApp(kPidIoSlot)); }
    // Has to run before the app table starts, so that the PID app comes up on the test clocks and
    // without threads of its own. Both clocks go back to their start values, which keeps one
    // test's steps out of the next.
    static void UseTestClocks()
    {
        g_pidNow.store(kPidEpoch);
        g_pidMs.store(100000);
        CoperApp::SetClock([] { return g_pidNow.load(); });
        CpidApp::SetMsClock([] { return g_pidMs.load(); });
        ValveModuleStandIn::SetClock([] { return g_pidMs.load(); });
        CpidApp::SetOwnThreads(false);
        RegisterOperAppLibrary();
    }
    // Undoes UseTestClocks. PidTest::TearDown calls it last, after the base class has taken the
    // apps down.
    static void DropTestClocks()
    {
        CoperApp::SetClock(nullptr);
        CpidApp::SetMsClock(nullptr);
        ValveModuleStandIn::SetClock(nullptr);
        CpidApp::SetOwnThreads(true);
        RegisterAppClass(kOperAppType, nullptr);
        RegisterAppClass(kPidAppType, nullptr);
    }
    // The clock a second on and one cycle at it.
    static void Cycle()
    {
        // The clock moves first, so the cycle's argument and the time read through the clock hook
        // are the same second.
        g_pidNow.fetch_add(1);
        Pid()->PidCycle(g_pidNow.load());
    }
    // One pass of the pulse driver at tick ms.
    static int32_t PassAt(uint32_t ms)
    {
        g_pidMs.store(ms);
        return Pid()->DigitalOutputPass(ms);
    }
    // The setters answer the number of bytes taken: 1 here, 4 or 65 in the others, and 0 for a
    // refused write.
    static int SetU8(uint16_t index, uint8_t v) { return AppRegisterSet(kPidSlot, 250, index, &v, 1, RegOrigin::Host); }
    static int SetU32(uint16_t index, uint32_t v)
    {
        return AppRegisterSet(kPidSlot, 251, index, &v, 4, RegOrigin::Host);
    }
    static int SetF(uint16_t index, float v) { return AppRegisterSet(kPidSlot, 252, index, &v, 4, RegOrigin::Host); }
    static int SetReg(uint16_t index, Register r)
    {
        return AppRegisterSet(kPidSlot, 254, index, &r, 4, RegOrigin::Host);
    }
    static int SetTextBytes(uint16_t index, const char* bytes65)
    {
        return AppRegisterSet(kPidSlot, 253, index, bytes65, 65, RegOrigin::Host);
    }
    static int GetU8(uint16_t index)
    {
        uint8_t v = 0;
        return AppRegisterGet(kPidSlot, 250, index, &v, 1, RegOrigin::Host) == 1 ? v : -1;
    }
    // The wider return type keeps -1 for a failed read apart from a stored 4294967295.
    static int64_t GetU32(uint16_t index)
    {
        uint32_t v = 0;
        if (AppRegisterGet(kPidSlot, 251, index, &v, 4, RegOrigin::Host) != 4)
            return -1;
        return v;
    }
    // A failed read also comes out as -1 here and cannot be told from a stored -1.
    static int32_t GetI32(uint16_t index) { return static_cast<int32_t>(GetU32(index)); }
    static float GetF(uint16_t index)
    {
        float v = -999;
        return AppRegisterGet(kPidSlot, 252, index, &v, 4, RegOrigin::Host) == 4 ? v : -999.0f;
    }
    static std::string GetText(uint16_t index)
    {
        // One byte more than is read, so the text ends in a zero even when all 65 bytes are
        // filled.
        char area[66] = {};
        const int n = AppRegisterGet(kPidSlot, 253, index, area, 65, RegOrigin::Host);
        return n > 0 ? std::string(area) : std::string("<none>");
    }
    static Register Hold(uint16_t i) { return Register{kPidHoldSlot, 0, i}; }
    // A failed ASSERT leaves only this helper; the calling test goes on.
    static void SetHold(uint16_t i, float v) { ASSERT_EQ(AppRegisterSetFloat(kPidHoldSlot, 0, i, v), 4); }
    static float HoldValue(uint16_t i) { return GetRegFloat(kPidHoldSlot, 0, i); }
    static float NotSet()
    {
        float f;
        SetFloatNaN(&f);
        return f;
    }
};

class PidTest : public CommTest, public PidAccess {
protected:
    void SetUp() override
    {
        CommTest::SetUp();
        UseTestClocks();
        ValveModuleStandIn::Install(true);
        StartCommTable({{10, "Dir = \\Holding"}, {1, ""}, {kPidAppType, ""}});
        ASSERT_NE(Pid(), nullptr);
        ASSERT_NE(Io(), nullptr);
    }
    void TearDown() override
    {
        CommTest::TearDown();
        ValveModuleStandIn::Install(false);
        DropTestClocks();
    }
    std::string File(const char* name) const { return root.read(std::string("/qxData/PID-1/") + name); }
    static void SaveNow() { CommTest::SaveNow(kPidSlot); }
    // Primary only, analog output to 4.0.1, PV from 4.0.0.
    static void SetUpAnalogLoop(float scale, float proportional, float integral)
    {
        // Controller type and output type are not written, so a test that changed 250.1 or 250.6
        // has to put them back before it calls this.
        ASSERT_EQ(SetReg(0, Hold(0)), 4);
        ASSERT_EQ(SetReg(2, Hold(1)), 4);
        ASSERT_EQ(SetF(30, scale), 4);
        ASSERT_EQ(SetF(2, proportional), 4);
        ASSERT_EQ(SetF(3, integral), 4);
    }
};

}  // namespace qx::test
