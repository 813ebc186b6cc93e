// A selectable-units run of a class built on the orifice run (nozzle,
// wedge, cone) in slot 4 of a temporary root, its DP, SP and T on holding
// registers 9.0.0-2 in the run's default units. The rest is the orifice
// run's fixture.
#pragma once

#include "suAga3/SuAga3RunFixture.h"

namespace qx::suclassruntest {

using qx::suaga3test::kHoldSlot;

class SuClassRunTest : public qx::suaga3test::SuAga3RunTest {
protected:
    void TearDown() override
    {
        // The table this fixture started (TubeTest stops only its own).
        StopRun();
        SuAga3RunTest::TearDown();
    }

    // The run of type in slot 4 with its inputs on the holding registers.
    void StartClassRun(uint8_t type, float dp, float sp, float t)
    {
        StopRun();
        AppManager = new CqxApp(0);
        StartDefaultApps(AppManager);
        ASSERT_TRUE(StartAppInSlot(kSlot, type, "", "", true, 1));
        ASSERT_TRUE(StartAppInSlot(kHoldSlot, 10, "", "", true, 1));
        AppManager->StartupComplete();
        m_runStarted = true;
        ASSERT_NE(GetApp(kSlot), nullptr);
        const uint16_t count = 10;
        ASSERT_EQ(AppRegisterSet(kHoldSlot, 255, 0, &count, 2), 2);
        SetInputs(dp, sp, t);
        for (uint16_t i = 0; i < 3; ++i) {
            const Register ref{kHoldSlot, 0, i};
            // DP 4.1, SP 4.0, T 4.2
            ASSERT_EQ(SetReg<Register>(4, i == 0 ? 1 : (i == 1 ? 0 : 2), ref), 4) << i;
        }
    }
    static void SetInputs(float dp, float sp, float t)
    {
        ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 0, dp), 4);
        ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 1, sp), 4);
        ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 2, t), 4);
    }
};

}  // namespace qx::suclassruntest
