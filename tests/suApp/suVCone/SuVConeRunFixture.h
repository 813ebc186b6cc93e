// A selectable-units cone run in slot 4 of a temporary root, beside the
// stub System app and a Holding Registers app in slot 9 whose registers
// 9.0.0 to 9.0.2 are the run's DP, SP and T. Passes of the cycle run
// directly on the test's clock; the record queues are written by the file
// thread's pass.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "../suAga3/SuAga3RunFixture.h"
#include "suApp/suVCone/SuVConeApp.h"

namespace qx::suvconetest {

using qx::suaga3test::Field;
using qx::suaga3test::kHoldSlot;
using qx::tubetest::At;

class SuVConeRunTest : public qx::tubetest::TubeTest {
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
        // The table this fixture started (TubeTest stops only its own).
        StopRun();
        TubeTest::TearDown();
        RegisterAppClass(10, nullptr);
        RegisterAppClass(kSuAga3AppType, nullptr);
        RegisterAppClass(kSuVConeAppType, nullptr);
    }

    // The run with DP, SP and T on holding registers 9.0.0-2 (in the run's
    // units: the unit records 55-57 follow 2, 3 and 5 by default).
    void StartRun(float dp = 50.0f, float sp = 500.0f, float t = 60.0f)
    {
        StopRun();
        AppManager = new CqxApp(0);
        StartDefaultApps(AppManager);
        ASSERT_TRUE(StartAppInSlot(kSlot, kSuVConeAppType, "", "", true, 1));
        ASSERT_TRUE(StartAppInSlot(kHoldSlot, 10, "", "", true, 1));
        AppManager->StartupComplete();
        m_runStarted = true;
        ASSERT_NE(Run(), nullptr);
        const uint16_t count = 10;
        ASSERT_EQ(AppRegisterSet(kHoldSlot, 255, 0, &count, 2), 2);
        SetInput(0, dp);
        SetInput(1, sp);
        SetInput(2, t);
        for (uint16_t i = 0; i < 3; ++i) {
            const Register ref{kHoldSlot, 0, i};
            // DP 4.1, SP 4.0, T 4.2
            ASSERT_EQ(SetReg<Register>(4, i == 0 ? 1 : (i == 1 ? 0 : 2), ref), 4) << i;
        }
    }
    void StopRun()
    {
        if (m_runStarted)
            qx::test::StopTable();
        m_runStarted = false;
    }
    static void SetInput(uint16_t index, float v) { ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, index, v), 4); }

    CsuVConeApp* Run() const { return dynamic_cast<CsuVConeApp*>(GetApp(kSlot)); }

    void Pass(int n = 1, int drainEvery = 600)
    {
        for (int i = 0; i < n; ++i) {
            now += 1;
            mono += 1000;
            qx::tubetest::g_wallSeconds.store(now);
            RunFlowMeasurementPass(now, mono);
            if (CsuVConeApp* r = Run(); r != nullptr && ((i + 1) % drainEvery == 0 || i + 1 == n))
                DrainRecordQueues(*r);
        }
    }

    std::string File(const char* ext) const
    {
        return AppFile((std::string(kSuVConeClassName) + "." + ext).c_str());
    }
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

    bool m_runStarted = false;
};

}  // namespace qx::suvconetest
