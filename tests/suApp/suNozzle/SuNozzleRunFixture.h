// A selectable-units nozzle run in slot 4 of a temporary root, its DP, SP
// and T on holding registers 9.0.0-2 (in the run's default units: inH2O,
// psia, degF). The rest is the orifice run's fixture.
#pragma once

#include <string>
#include <vector>

#include "../suAga3/SuAga3RunFixture.h"
#include "suApp/suNozzle/SuNozzleApp.h"

namespace qx::sunozzletest {

using qx::suaga3test::Field;
using qx::suaga3test::kHoldSlot;
using qx::tubetest::At;

class SuNozzleRunTest : public qx::suaga3test::SuAga3RunTest {
protected:
    void TearDown() override
    {
        StopRun();
        SuAga3RunTest::TearDown();
        RegisterAppClass(kSuNozzleAppType, nullptr);
    }

    void StartNozzle(float inH2O = 50.0f, float psia = 500.0f, float degF = 60.0f)
    {
        StopRun();
        AppManager = new CqxApp(0);
        StartDefaultApps(AppManager);
        ASSERT_TRUE(StartAppInSlot(kSlot, kSuNozzleAppType, "", "", true, 1));
        ASSERT_TRUE(StartAppInSlot(kHoldSlot, 10, "", "", true, 1));
        AppManager->StartupComplete();
        m_runStarted = true;
        ASSERT_NE(Nozzle(), nullptr);
        const uint16_t count = 10;
        ASSERT_EQ(AppRegisterSet(kHoldSlot, 255, 0, &count, 2), 2);
        SetInputs(inH2O, psia, degF);
        for (uint16_t i = 0; i < 3; ++i) {
            const Register ref{kHoldSlot, 0, i};
            // DP 4.1, SP 4.0, T 4.2
            ASSERT_EQ(SetReg<Register>(4, i == 0 ? 1 : (i == 1 ? 0 : 2), ref), 4) << i;
        }
    }
    static void SetInputs(float inH2O, float psia, float degF)
    {
        ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 0, inH2O), 4);
        ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 1, psia), 4);
        ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 2, degF), 4);
    }

    CsuNozzleApp* Nozzle() const { return dynamic_cast<CsuNozzleApp*>(GetApp(kSlot)); }

    std::string NozzleFile(const char* ext) const
    {
        return AppFile((std::string(kSuNozzleClassName) + "." + ext).c_str());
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
};

}  // namespace qx::sunozzletest
