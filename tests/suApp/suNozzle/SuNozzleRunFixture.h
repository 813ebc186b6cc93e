// A selectable-units nozzle run in slot 4 of a temporary root, its DP, SP
// and T on holding registers 9.0.0-2 (in the run's default units: inH2O,
// psia, degF). The rest is the orifice run's fixture.
#pragma once

#include <string>

#include "../SuClassRunFixture.h"
#include "suApp/suNozzle/SuNozzleApp.h"

namespace qx::sunozzletest {

using qx::suaga3test::Field;
using qx::suaga3test::kHoldSlot;
using qx::tubetest::At;

class SuNozzleRunTest : public qx::suclassruntest::SuClassRunTest {
protected:
    void TearDown() override
    {
        SuClassRunTest::TearDown();
        RegisterAppClass(kSuNozzleAppType, nullptr);
    }

    void StartNozzle(float inH2O = 50.0f, float psia = 500.0f, float degF = 60.0f)
    {
        ASSERT_NO_FATAL_FAILURE(StartClassRun(kSuNozzleAppType, inH2O, psia, degF));
        ASSERT_NE(Nozzle(), nullptr);
    }

    CsuNozzleApp* Nozzle() const { return dynamic_cast<CsuNozzleApp*>(GetApp(kSlot)); }

    std::string NozzleFile(const char* ext) const
    {
        return AppFile((std::string(kSuNozzleClassName) + "." + ext).c_str());
    }
};

}  // namespace qx::sunozzletest
