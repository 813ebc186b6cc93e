// Operations app fixtures: an Operations app in slot 7 whose blocks see a
// clock the test sets, and a Holding Registers app in slot 4 with the
// floats 0.5 .. 9.5 in array 0 as inputs and outputs.
//   OperTest: the small device of the communication tests (a stub System
//     app, no protocol objects) for the app alone;
//   OperHostTest: the device with the real System app and the own
//     protocol over TCP, for a host.
#pragma once

#include <atomic>
#include <cstring>
#include <string>

#include "commApp/CommFixture.h"
#include "commApp/qxTcpProtocol/QxDeviceFixture.h"
#include "operApp/OperApp.h"
#include "operApp/OperAppLibrary.h"

namespace qx::test {

inline constexpr uint8_t kOperSlot = 7;
// OperTest's second Operations app ("\Oper-2").
inline constexpr uint8_t kOper2Slot = 8;
// 2026-12-27 00:00:00, a whole minute.
inline constexpr uint32_t kOperEpoch = 1798329600u;
inline std::atomic<uint32_t> g_operNow{kOperEpoch};

// The helpers of both fixtures.
class OperAccess {
protected:
    static CoperApp* Oper() { return dynamic_cast<CoperApp*>(GetApp(kOperSlot)); }
    // Play block 0 on file with the given columns, started, repeating.
    static void StartRepeatingPlay(const char* file, uint8_t columns)
    {
        ASSERT_EQ(SetU16(255, 28, 1), 2);
        ASSERT_EQ(SetText(81, 0, file), 65);
        ASSERT_EQ(SetU8(83, 0, columns), 1);
        ASSERT_EQ(SetU32(82, 0, 1), 4);
        ASSERT_EQ(SetU8(86, 0, 1), 1);
    }
    // The test clock a second on, and one cycle of the app at it.
    static void NextSecondCycle()
    {
        g_operNow.fetch_add(1);
        Oper()->RunCycle(g_operNow.load());
    }
    static int SetReg(uint8_t array, uint16_t index, Register r)
    {
        return AppRegisterSet(kOperSlot, array, index, &r, sizeof r, RegOrigin::Host);
    }
    static int SetU8(uint8_t array, uint16_t index, uint8_t v)
    {
        return AppRegisterSet(kOperSlot, array, index, &v, 1, RegOrigin::Host);
    }
    static int SetU16(uint8_t array, uint16_t index, uint16_t v)
    {
        return AppRegisterSet(kOperSlot, array, index, &v, 2, RegOrigin::Host);
    }
    static int SetU32(uint8_t array, uint16_t index, uint32_t v)
    {
        return AppRegisterSet(kOperSlot, array, index, &v, 4, RegOrigin::Host);
    }
    static int SetF(uint8_t array, uint16_t index, float v)
    {
        return AppRegisterSet(kOperSlot, array, index, &v, 4, RegOrigin::Host);
    }
    static int SetText(uint8_t array, uint16_t index, const char* text)
    {
        char area[65] = {};
        std::strncpy(area, text, 64);
        return AppRegisterSet(kOperSlot, array, index, area, sizeof area, RegOrigin::Host);
    }
    static float GetF(uint8_t array, uint16_t index)
    {
        float v = -999;
        return AppRegisterGet(kOperSlot, array, index, &v, sizeof v, RegOrigin::Host) == 4 ? v : -999.0f;
    }
    static std::string GetText(uint8_t array, uint16_t index)
    {
        char area[65] = {};
        const int n = AppRegisterGet(kOperSlot, array, index, area, sizeof area, RegOrigin::Host);
        return n > 0 ? std::string(area) : std::string("<none>");
    }
    static int GetU8(uint8_t array, uint16_t index)
    {
        uint8_t v = 0;
        return AppRegisterGet(kOperSlot, array, index, &v, 1, RegOrigin::Host) == 1 ? v : -1;
    }
    static int GetU16(uint8_t array, uint16_t index)
    {
        uint16_t v = 0;
        return AppRegisterGet(kOperSlot, array, index, &v, 2, RegOrigin::Host) == 2 ? v : -1;
    }
    static Register Hold(uint16_t i) { return Register{kHoldSlot, 0, i}; }
    static Register OperValue(uint8_t array, uint16_t i) { return Register{kOperSlot, array, i}; }
    static float HoldValue(uint16_t i) { return GetRegFloat(kHoldSlot, 0, i); }
    static void UseTestClock()
    {
        g_operNow.store(kOperEpoch);
        CoperApp::SetClock([] { return g_operNow.load(); });
        RegisterOperAppLibrary();
    }
    static void DropTestClock()
    {
        CoperApp::SetClock(nullptr);
        RegisterAppClass(kOperAppType, nullptr);
    }
};

class OperTest : public CommTest, public OperAccess {
protected:
    void SetUp() override
    {
        CommTest::SetUp();
        UseTestClock();
        StartCommTable({{10, "Dir = \\Holding"},
                        {10, "Dir = \\Hold-5"},
                        {10, "Dir = \\Hold-6"},
                        {kOperAppType, ""},
                        {kOperAppType, ""}});
        ASSERT_NE(Oper(), nullptr);
        for (uint16_t i = 0; i < 10; ++i)
            ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, i, 0.5f + i), 4);
    }
    void TearDown() override
    {
        CommTest::TearDown();
        DropTestClock();
    }
    std::string File(const char* name) const { return root.read(std::string("/qxData/Operations/") + name); }
    static void SaveNow() { CommTest::SaveNow(kOperSlot); }
};

class OperHostTest : public QxDeviceTest, public OperAccess {
protected:
    void BeforeStart() override { UseTestClock(); }
    void TearDown() override
    {
        QxDeviceTest::TearDown();
        DropTestClock();
    }
    std::vector<TableRow> TableRows() override
    {
        auto rows = QxDeviceTest::TableRows();
        rows.push_back({kOperAppType, ""});
        return rows;
    }
    std::string File(const char* name) const { return root.read(std::string("/qxData/Operations/") + name); }
    static void SaveNow() { OperSave(); }
    static void OperSave()
    {
        CqxBaseApp* app = GetApp(kOperSlot);
        ASSERT_NE(app, nullptr);
        ASSERT_TRUE(ScheduleWriteCfg(app, 0));
        ASSERT_TRUE(WaitFor([app] { return app->WritePending().load() == 0; }, 5000));
        ASSERT_EQ(OSAL_waitOne(app->GetWriteConfigEvent(), 5000), OSAL_WAIT_OBJECT_0);
    }
};

}  // namespace qx::test
