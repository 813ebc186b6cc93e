// Pad control fixtures: a pad control app in slot 5 stepped on the test
// clock (RunPadCtlPass) and a Holding Registers app in slot 4 standing in
// for the wells' plunger apps and the group inputs: bytes 4.5.x carry the
// open and waiting inputs, release registers and close commands of wells
// 1 and 2 and a digital input, floats 4.0.x the analog inputs.
#pragma once

#include <array>
#include <atomic>
#include <cstring>
#include <string>

#include "commApp/CommFixture.h"
#include "operApp/OperApp.h"
#include "operApp/OperAppLibrary.h"
#include "padApp/PadCtlApp.h"

namespace qx::test {

inline constexpr uint8_t kPadHoldSlot = 4;
inline constexpr uint8_t kPadSlot = 5;
// 2026-12-27 00:00:00.
inline constexpr uint32_t kPadEpoch = 1798329600u;
inline std::atomic<uint32_t> g_padNow{kPadEpoch};

// Holding bytes of well w (1 or 2).
inline uint16_t OpenByte(int w) { return static_cast<uint16_t>(4 * (w - 1)); }
inline uint16_t WaitingByte(int w) { return static_cast<uint16_t>(4 * (w - 1) + 1); }
inline uint16_t ReleaseByte(int w) { return static_cast<uint16_t>(4 * (w - 1) + 2); }
inline uint16_t CloseByte(int w) { return static_cast<uint16_t>(4 * (w - 1) + 3); }
inline constexpr uint16_t kDiByte = 8;

inline uint16_t Idx(int n, int f) { return static_cast<uint16_t>(n * 100 + f); }

class PadTest : public CommTest {
protected:
    void SetUp() override
    {
        CommTest::SetUp();
        g_padNow.store(kPadEpoch);
        CoperApp::SetClock([] { return g_padNow.load(); });
        CpadctlApp::SetOwnThread(false);
        RegisterOperAppLibrary();
        std::vector<Row> rows = {{10, "Dir = \\Holding"}, {kPadAppType, ""}};
        for (const Row& r : ExtraRows())
            rows.push_back(r);
        StartCommTable(rows);
        ASSERT_NE(App(), nullptr);
    }
    void TearDown() override
    {
        CommTest::TearDown();
        CpadctlApp::SetStepHook(nullptr);
        CoperApp::SetClock(nullptr);
        CpadctlApp::SetOwnThread(true);
        RegisterAppClass(kPadAppType, nullptr);
    }

    // Apps from slot 6 on.
    virtual std::vector<Row> ExtraRows() const { return {}; }

    static CpadctlApp* App() { return dynamic_cast<CpadctlApp*>(GetApp(kPadSlot)); }
    static void Pass()
    {
        g_padNow.fetch_add(1);
        RunPadCtlPass();
    }
    static void Passes(uint32_t n)
    {
        for (uint32_t i = 0; i < n; ++i)
            Pass();
    }

    static int SetU8(uint16_t i, uint8_t v) { return AppRegisterSet(kPadSlot, 1, i, &v, 1, RegOrigin::Host); }
    static int SetReg(uint16_t i, Register r) { return AppRegisterSet(kPadSlot, 2, i, &r, 4, RegOrigin::Host); }
    static int SetF(uint16_t i, float v) { return AppRegisterSet(kPadSlot, 3, i, &v, 4, RegOrigin::Host); }
    static int SetU32(uint16_t i, uint32_t v) { return AppRegisterSet(kPadSlot, 4, i, &v, 4, RegOrigin::Host); }
    static int U8(uint16_t i)
    {
        uint8_t v = 0;
        return AppRegisterGet(kPadSlot, 1, i, &v, 1, RegOrigin::Host) == 1 ? v : -1;
    }
    static int64_t U32(uint16_t i)
    {
        uint32_t v = 0;
        return AppRegisterGet(kPadSlot, 4, i, &v, 4, RegOrigin::Host) == 4 ? v : -1;
    }
    static Register Reg(uint16_t i)
    {
        uint8_t raw[4] = {};
        AppRegisterGet(kPadSlot, 2, i, raw, 4, RegOrigin::Host);
        return ValueAt<Register>(raw);
    }

    static Register HoldByteReg(uint16_t i) { return Register{kPadHoldSlot, 5, i}; }
    static void HoldU8(uint16_t i, uint8_t v) { ASSERT_EQ(AppRegisterSetU8(kPadHoldSlot, 5, i, v), 1); }
    static uint8_t HoldByte(uint16_t i) { return GetRegU8(kPadHoldSlot, 5, i); }
    static void HoldF(uint16_t i, float v) { ASSERT_EQ(AppRegisterSetFloat(kPadHoldSlot, 0, i, v), 4); }

    // Wells 1 and 2 enabled in group 1 on the holding bytes, both closed;
    // the release registers hold 9 until the app writes them.
    static void TwoWells()
    {
        for (int w = 1; w <= 2; ++w) {
            ASSERT_EQ(SetU8(Idx(w, 10), 1), 1);
            ASSERT_EQ(SetReg(Idx(w, 0), HoldByteReg(OpenByte(w))), 4);
            ASSERT_EQ(SetReg(Idx(w, 1), HoldByteReg(WaitingByte(w))), 4);
            ASSERT_EQ(SetReg(Idx(w, 4), HoldByteReg(ReleaseByte(w))), 4);
            ASSERT_EQ(SetReg(Idx(w, 3), HoldByteReg(CloseByte(w))), 4);
            HoldU8(OpenByte(w), 0);
            HoldU8(WaitingByte(w), 0);
            HoldU8(ReleaseByte(w), 9);
            HoldU8(CloseByte(w), 0);
        }
        ASSERT_EQ(SetU8(0, 1), 1);
    }
    static void Waiting(int w, bool on) { HoldU8(WaitingByte(w), on ? 1 : 0); }
    static void Open(int w, bool on)
    {
        HoldU8(OpenByte(w), on ? 1 : 0);
        if (on)
            Waiting(w, false);
    }
    // Log record n: {code, first, second}.
    static std::array<int, 3> Log(int n) { return {U8(Idx(n, 40)), U8(Idx(n, 41)), U8(Idx(n, 42))}; }

    std::string File(const char* name) const { return root.read(std::string("/qxData/PadCtl-1/") + name); }
    bool HasFile(const char* name) const { return root.exists(std::string("/qxData/PadCtl-1/") + name); }
    static void SaveNow() { CommTest::SaveNow(kPadSlot); }
};

}  // namespace qx::test
