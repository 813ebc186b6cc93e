// Plunger lift fixtures: a plunger app in slot 6 stepped on the test clock
// (RunPlungerPass), a Holding Registers app in slot 4 for its inputs and
// outputs (floats 4.0.x, Int16 4.1.x standing in for the valve app's
// command words, Int32 4.3.x, bytes 4.5.x) and a meter-run stand-in of
// type 4 in slot 5 with a failure code 5.0.3, a flow-rate unit byte 5.0.42
// and values 5.7.x.
#pragma once

#include <atomic>
#include <cstring>
#include <string>

#include "commApp/CommFixture.h"
#include "operApp/OperApp.h"
#include "operApp/OperAppLibrary.h"
#include "plungerApp/PlungerApp.h"

namespace qx::test {

inline constexpr uint8_t kPlHoldSlot = 4;
inline constexpr uint8_t kPlMeterSlot = 5;
inline constexpr uint8_t kPlSlot = 6;
// 2026-12-27 00:00:00.
inline constexpr uint32_t kPlEpoch = 1798329600u;
inline std::atomic<uint32_t> g_plNow{kPlEpoch};

// A meter run as the plunger app sees it.
class MeterStandIn : public CqxApp {
public:
    MeterStandIn(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options)
    {
        m_type = 4;
        MakeAppDir("Meter", 0, row);
    }
    static inline std::atomic<uint8_t> failure{0};
    static inline std::atomic<uint8_t> unit{1};
    static inline float values[40] = {};
    int RegisterType(uint8_t array, uint16_t index) override
    {
        if (array == 0)
            return RegTypeUCHAR;
        if (array == 7)
            return RegTypeFLOAT;
        return CqxApp::RegisterType(array, index);
    }
    int RegisterSize(uint8_t array, uint16_t index) override
    {
        if (array == 0)
            return 1;
        if (array == 7)
            return 4;
        return CqxApp::RegisterSize(array, index);
    }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        if (array == 0 && index == 3)
            return RegPutValue(out, access, failure.load());
        if (array == 0 && index == 42)
            return RegPutValue(out, access, unit.load());
        if (array == 7 && index < 40)
            return RegPutValue(out, access, values[index]);
        return CqxApp::RegisterGet(array, index, out, access);
    }
    void WriteConfig() override {}
};

class PlungerTest : public CommTest {
protected:
    void SetUp() override
    {
        CommTest::SetUp();
        g_plNow.store(kPlEpoch);
        MeterStandIn::failure.store(0);
        MeterStandIn::unit.store(1);
        std::memset(MeterStandIn::values, 0, sizeof MeterStandIn::values);
        CoperApp::SetClock([] { return g_plNow.load(); });
        CplungerApp::SetOwnThread(false);
        RegisterOperAppLibrary();
        RegisterAppClass(4, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new MeterStandIn(slot, row, options);
        });
        BeforeStart();
        std::vector<Row> rows = {{10, "Dir = \\Holding"}, {4, ""}, {kPlungerAppType, ""}};
        for (const Row& r : ExtraRows())
            rows.push_back(r);
        StartCommTable(rows);
        ASSERT_NE(App(), nullptr);
    }
    void TearDown() override
    {
        CommTest::TearDown();
        CoperApp::SetClock(nullptr);
        CplungerApp::SetOwnThread(true);
        RegisterAppClass(4, nullptr);
        RegisterAppClass(kPlungerAppType, nullptr);
    }
    virtual void BeforeStart() {}
    // Apps from slot 7 on.
    virtual std::vector<Row> ExtraRows() const { return {}; }

    static CplungerApp* App() { return dynamic_cast<CplungerApp*>(GetApp(kPlSlot)); }
    // The clock a second on and one pass of the "Plunger" thread.
    static void Pass()
    {
        g_plNow.fetch_add(1);
        RunPlungerPass();
    }
    static void Passes(uint32_t n)
    {
        for (uint32_t i = 0; i < n; ++i)
            Pass();
    }
    // Passes until the state is s; the passes made (max + 1 when never).
    static uint32_t PassUntilState(uint8_t s, uint32_t max)
    {
        for (uint32_t i = 1; i <= max; ++i) {
            Pass();
            if (U8(18) == s)
                return i;
        }
        return max + 1;
    }

    static int Set(uint8_t array, uint16_t index, const void* v, uint32_t n)
    {
        return AppRegisterSet(kPlSlot, array, index, v, n, RegOrigin::Host);
    }
    static int SetU8(uint16_t i, uint8_t v) { return Set(1, i, &v, 1); }
    static int SetU16(uint16_t i, uint16_t v) { return Set(2, i, &v, 2); }
    static int SetReg(uint16_t i, Register r) { return Set(3, i, &r, 4); }
    static int SetU32(uint16_t i, uint32_t v) { return Set(4, i, &v, 4); }
    static int SetF(uint16_t i, float v) { return Set(5, i, &v, 4); }
    static int64_t Get(uint8_t array, uint16_t index, uint32_t width)
    {
        uint8_t raw[8] = {};
        const int n = AppRegisterGet(kPlSlot, array, index, raw, width, RegOrigin::Host);
        if (n != static_cast<int>(width))
            return -1;
        if (width == 1)
            return raw[0];
        if (width == 2)
            return ValueAt<uint16_t>(raw);
        return ValueAt<uint32_t>(raw);
    }
    static int U8(uint16_t i) { return static_cast<int>(Get(1, i, 1)); }
    static int64_t U16(uint16_t i) { return Get(2, i, 2); }
    static int64_t U32(uint16_t i) { return Get(4, i, 4); }
    static float GetFloat(uint8_t array, uint16_t i)
    {
        float v = -999.0f;
        return AppRegisterGet(kPlSlot, array, i, &v, 4, RegOrigin::Host) == 4 ? v : -999.0f;
    }
    static float F(uint16_t i) { return GetFloat(5, i); }
    static int16_t I16(uint8_t array, uint16_t i)
    {
        int16_t v = -999;
        return AppRegisterGet(kPlSlot, array, i, &v, 2, RegOrigin::Host) == 2 ? v : -999;
    }
    static int64_t Log32(uint8_t array, uint16_t i) { return Get(array, i, 4); }

    static Register Hold(uint8_t array, uint16_t i) { return Register{kPlHoldSlot, array, i}; }
    static void HoldF(uint16_t i, float v) { ASSERT_EQ(AppRegisterSetFloat(kPlHoldSlot, 0, i, v), 4); }
    static void HoldI32(uint16_t i, int32_t v)
    {
        ASSERT_EQ(AppRegisterSetU32(kPlHoldSlot, 3, i, static_cast<uint32_t>(v)), 4);
    }
    static void HoldI16(uint16_t i, uint16_t v) { ASSERT_EQ(AppRegisterSetU16(kPlHoldSlot, 1, i, v), 2); }
    static uint16_t HoldWord(uint16_t i) { return static_cast<uint16_t>(GetRegU16(kPlHoldSlot, 1, i)); }
    static void HoldU8(uint16_t i, uint8_t v) { ASSERT_EQ(AppRegisterSetU8(kPlHoldSlot, 5, i, v), 1); }
    static uint8_t HoldByte(uint16_t i) { return GetRegU8(kPlHoldSlot, 5, i); }

    // Every input of the app taken off the meter (the holding registers
    // set them where a test wants).
    static void ClearInputs()
    {
        for (uint16_t i = 0; i < kPlRegs; ++i)
            ASSERT_EQ(SetReg(i, Register{}), 4);
    }
    // The arrival sensor on 4.3.0.
    static void UseArrivalInput()
    {
        ASSERT_EQ(SetReg(0, Hold(3, 0)), 4);
        HoldI32(0, 0);
    }
    static void Arrival(bool on) { HoldI32(0, on ? 1 : 0); }
    // Mode 2 from 0 with start action 0: the cycle starts closing.
    static void StartAutomatic()
    {
        ASSERT_EQ(SetU8(0, 2), 1);
        ASSERT_EQ(U8(18), kPlClosing);
    }
    // From Closing with the defaults (closing 30 s, close 60 s): the open.
    static void RunToOpen()
    {
        ASSERT_LE(PassUntilState(kPlArriving, 200), 200u);
    }
    std::string File(const char* name) const { return root.read(std::string("/qxData/Plunger-1/") + name); }
    static void SaveNow() { CommTest::SaveNow(kPlSlot); }
};

}  // namespace qx::test
