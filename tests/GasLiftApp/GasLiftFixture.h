// Gas lift fixtures: three gas lift apps in slots 5, 6 and 7 stepped on the
// test clock (RunGasLiftPass) and a Holding Registers app in slot 4 for
// their inputs (floats 4.0.x, Int32 4.3.x). Apps from slot 8 on come from
// ExtraRows.
#pragma once

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "GasLiftApp/GasLiftApp.h"
#include "commApp/CommFixture.h"
#include "operApp/OperApp.h"
#include "operApp/OperAppLibrary.h"
#include "plungerApp/PlungerApp.h"

namespace qx::test {

inline constexpr uint8_t kGlHoldSlot = 4;
inline constexpr uint8_t kGlA = 5;
inline constexpr uint8_t kGlB = 6;
inline constexpr uint8_t kGlC = 7;
// 2026-12-27 00:00:00.
inline constexpr uint32_t kGlEpoch = 1798329600u;
inline std::atomic<uint32_t> g_glNow{kGlEpoch};

inline bool IsNotSetBits(float v)
{
    uint32_t bits = 0;
    std::memcpy(&bits, &v, 4);
    return bits == 0x7F800001u;
}

class GasLiftTest : public CommTest {
protected:
    void SetUp() override
    {
        CommTest::SetUp();
        g_glNow.store(kGlEpoch);
        CoperApp::SetClock([] { return g_glNow.load(); });
        cGas_Lift_App::SetOwnThread(false);
        CplungerApp::SetOwnThread(false);
        RegisterOperAppLibrary();
        std::vector<Row> rows = {{10, "Dir = \\Holding"}, {kGasLiftAppType, ""}, {kGasLiftAppType, ""},
                                 {kGasLiftAppType, ""}};
        for (const Row& r : ExtraRows())
            rows.push_back(r);
        StartCommTable(rows);
        ASSERT_NE(App(kGlA), nullptr);
    }
    void TearDown() override
    {
        CommTest::TearDown();
        CoperApp::SetClock(nullptr);
        cGas_Lift_App::SetOwnThread(true);
        CplungerApp::SetOwnThread(true);
        RegisterAppClass(kGasLiftAppType, nullptr);
        RegisterAppClass(kPlungerAppType, nullptr);
    }
    virtual std::vector<Row> ExtraRows() const { return {}; }

    static cGas_Lift_App* App(uint8_t slot) { return dynamic_cast<cGas_Lift_App*>(GetApp(slot)); }
    // The clock a second on and one pass of the "GasLift" thread (the
    // plunger's pass first when there is one).
    static void Pass()
    {
        g_glNow.fetch_add(1);
        RunPlungerPass();
        RunGasLiftPass();
    }
    static void Passes(uint32_t n)
    {
        for (uint32_t i = 0; i < n; ++i)
            Pass();
    }

    static int SetU(uint8_t app, uint16_t i, uint32_t v) { return AppRegisterSet(app, 1, i, &v, 4, RegOrigin::Host); }
    static int SetF(uint8_t app, uint16_t i, float v) { return AppRegisterSet(app, 3, i, &v, 4, RegOrigin::Host); }
    static int SetR(uint8_t app, uint16_t i, Register r) { return AppRegisterSet(app, 2, i, &r, 4, RegOrigin::Host); }
    static int64_t U(uint8_t app, uint16_t i, uint8_t array = 1)
    {
        uint32_t v = 0;
        return AppRegisterGet(app, array, i, &v, 4, RegOrigin::Host) == 4 ? static_cast<int64_t>(v) : -1;
    }
    static float F(uint8_t app, uint16_t i, uint8_t array = 3)
    {
        float v = -999.0f;
        return AppRegisterGet(app, array, i, &v, 4, RegOrigin::Host) == 4 ? v : -999.0f;
    }
    static std::string Text(uint8_t app, uint16_t i) { return HostText(app, 0, i); }
    // Change record k: label (old) and text (new) of the value.
    static std::string Old(uint8_t app, uint16_t k) { return Text(app, static_cast<uint16_t>(1000 + k)); }
    static std::string New(uint8_t app, uint16_t k) { return Text(app, static_cast<uint16_t>(2000 + k)); }
    // True when one of the newest n change records has this old and new text.
    static bool HasChange(uint8_t app, const std::string& oldText, const std::string& newText, uint16_t n = 4)
    {
        for (uint16_t k = 0; k < n; ++k)
            if (Old(app, k) == oldText && New(app, k) == newText)
                return true;
        return false;
    }

    static Register Hold(uint8_t array, uint16_t i) { return Register{kGlHoldSlot, array, i}; }
    static void HoldF(uint16_t i, float v) { ASSERT_EQ(AppRegisterSetFloat(kGlHoldSlot, 0, i, v), 4); }
    static void HoldI32(uint16_t i, int32_t v)
    {
        ASSERT_EQ(AppRegisterSetU32(kGlHoldSlot, 3, i, static_cast<uint32_t>(v)), 4);
    }

    // Enabled, in a mode, with the inputs the tests do not name cleared.
    static void Enable(uint8_t app, uint32_t mode)
    {
        ASSERT_EQ(SetU(app, 0, mode), 4);
        ASSERT_EQ(SetU(app, 30, 1), 4);
    }
    std::string File(uint8_t slot, const char* name) const
    {
        return root.read("/qxData/GasLift-" + std::to_string(slot - kGlA + 1) + "/" + name);
    }
    bool FileThere(uint8_t slot, const char* name) const
    {
        return root.exists("/qxData/GasLift-" + std::to_string(slot - kGlA + 1) + "/" + name);
    }
};

}  // namespace qx::test
