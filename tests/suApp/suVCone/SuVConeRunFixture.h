// A selectable-units cone run in slot 4 of a temporary root, beside the
// stub System app and a Holding Registers app in slot 9 whose registers
// 9.0.0 to 9.0.2 are the run's DP, SP and T. Passes of the cycle run
// directly on the test's clock; the record queues are written by the file
// thread's pass.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "../SuClassRunFixture.h"
#include "suApp/suVCone/SuVConeApp.h"

namespace qx::suvconetest {

using qx::suaga3test::Field;
using qx::suaga3test::kHoldSlot;
using qx::tubetest::At;

class SuVConeRunTest : public qx::suclassruntest::SuClassRunTest {
protected:
    void TearDown() override
    {
        SuClassRunTest::TearDown();
        RegisterAppClass(kSuVConeAppType, nullptr);
    }

    // The run with DP, SP and T on holding registers 9.0.0-2 (in the run's
    // units: the unit records 55-57 follow 2, 3 and 5 by default).
    void StartRun(float dp = 50.0f, float sp = 500.0f, float t = 60.0f)
    {
        ASSERT_NO_FATAL_FAILURE(StartClassRun(kSuVConeAppType, dp, sp, t));
        ASSERT_NE(Run(), nullptr);
    }
    static void SetInput(uint16_t index, float v) { ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, index, v), 4); }

    CsuVConeApp* Run() const { return dynamic_cast<CsuVConeApp*>(GetApp(kSlot)); }

    std::string File(const char* ext) const
    {
        return AppFile((std::string(kSuVConeClassName) + "." + ext).c_str());
    }
};

}  // namespace qx::suvconetest
