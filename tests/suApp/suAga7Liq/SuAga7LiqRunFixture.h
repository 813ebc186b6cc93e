// A liquid meter run in slot 4 of a temporary root, beside the stub System
// app and a Holding Registers app in slot 9: 9.0.0 the pulses of a second,
// 9.0.1 the temperature (degF), 9.0.2 the pressure (psig), 9.0.3 the S&W
// percentage. Passes of the cycle run on the test's clock; the record
// queues are written by the file thread's pass.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "../../tubeApp/tubeApp/TubeFixture.h"
#include "commApp/HoldApp.h"
#include "qxBaseApp/AppFactory.h"
#include "qxCommon/AppLock.h"
#include "suApp/SuAppLibrary.h"
#include "suApp/suAga7Liq/SuAga7LiqApp.h"
#include "tubeApp/tubeApp/FlowFileQue.h"

namespace qx::suliqtest {

using qx::tubetest::At;

constexpr uint8_t kHoldSlot = 9;

template <typename T>
T Field(const void* p, size_t offset)
{
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(p) + offset, sizeof v);
    return v;
}

class SuLiquidRunTest : public qx::tubetest::TubeTest {
protected:
    void SetUp() override
    {
        TubeTest::SetUp();
        RegisterSuAppLibrary();
        RegisterAppClass(10, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new CholdApp(slot, row, options);
        });
    }
    void TearDown() override
    {
        StopRun();
        TubeTest::TearDown();
        RegisterAppClass(10, nullptr);
        RegisterAppClass(kSuAga7LiqAppType, nullptr);
    }

    // Crude oil of 850 kg/m3 entered; 100 pulses a second at 100 pulses
    // per unit volume; 60 degF and 100 psig live; S&W from 9.0.3.
    void StartRun(float pulses = 100.0f, float degF = 60.0f, float psig = 100.0f, float sw = 2.0f)
    {
        AppManager = new CqxApp(0);
        StartDefaultApps(AppManager);
        ASSERT_TRUE(StartAppInSlot(kSlot, kSuAga7LiqAppType, "", "", true, 1));
        ASSERT_TRUE(StartAppInSlot(kHoldSlot, 10, "", "", true, 1));
        AppManager->StartupComplete();
        m_started = true;
        ASSERT_NE(Run(), nullptr);
        const uint16_t count = 10;
        ASSERT_EQ(AppRegisterSet(kHoldSlot, 255, 0, &count, 2), 2);
        for (const auto& [index, v] : {std::pair{0, pulses}, {1, degF}, {2, psig}, {3, sw}})
            ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, static_cast<uint16_t>(index), v), 4);
        ASSERT_EQ(SetReg<Register>(4, 3, Register{kHoldSlot, 0, 0}), 4);  // pulses
        ASSERT_EQ(SetReg<Register>(4, 2, Register{kHoldSlot, 0, 1}), 4);  // temperature
        ASSERT_EQ(SetReg<Register>(4, 0, Register{kHoldSlot, 0, 2}), 4);  // pressure
        ASSERT_EQ(SetReg<uint8_t>(0, 55, 1), 1);                           // gauge
        ASSERT_EQ(SetReg<uint8_t>(6, 6, 1), 1);                            // K in pulses per unit
        ASSERT_EQ(SetReg<uint8_t>(30, 0, 1), 1);  // and so its table (the run keeps the table's layout)
        ASSERT_EQ(SetReg<float>(7, 3, 100.0f), 4);
        ASSERT_EQ(SetReg<uint8_t>(35, 2, 0), 1);  // crude oils
        ASSERT_EQ(SetReg<float>(36, 42, 850.0f), 4);
        ASSERT_EQ(SetReg<uint8_t>(35, 19, 0), 1);  // S&W from its register
        ASSERT_EQ(SetReg<Register>(39, 3, Register{kHoldSlot, 0, 3}), 4);
    }
    void StopRun()
    {
        if (m_started)
            qx::test::StopTable();
        m_started = false;
    }

    CsuAga7LiqApp* Run() const { return dynamic_cast<CsuAga7LiqApp*>(GetApp(kSlot)); }

    // n seconds of the cycle; the file thread's pass every drainEvery
    // seconds and after the last.
    void Pass(int n = 1, int drainEvery = 600)
    {
        for (int i = 0; i < n; ++i) {
            now += 1;
            mono += 1000;
            qx::tubetest::g_wallSeconds.store(now);
            RunFlowMeasurementPass(now, mono);
            if (CsuAga7LiqApp* r = Run(); r != nullptr && ((i + 1) % drainEvery == 0 || i + 1 == n))
                DrainRecordQueues(*r);
        }
    }
    std::vector<uint16_t> EventCodes() { return Codes(Events()); }

    std::string File(const char* ext) const { return AppFile((std::string(kSuAga7LiqClassName) + "." + ext).c_str()); }

    // The stored records of a log file of fixed-size records (those with a
    // start time).
    static std::vector<std::vector<uint8_t>> Records(const std::string& file, size_t size)
    {
        std::vector<std::vector<uint8_t>> out;
        for (size_t at = 0; at + size <= file.size(); at += size) {
            std::vector<uint8_t> r(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + size));
            if (Field<uint32_t>(r.data(), 0) != 0)
                out.push_back(r);
        }
        return out;
    }
    template <typename F>
    void WithRun(F f)
    {
        AppLockHold lock(Run());
        f(*Run());
    }

    bool m_started = false;
};

}  // namespace qx::suliqtest
