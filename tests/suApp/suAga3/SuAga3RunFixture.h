// A selectable-units orifice run in slot 4 of a temporary root, beside the
// stub System app and a Holding Registers app in slot 9 whose register
// 9.0.0 is the run's DP. Passes of the cycle run directly on the test's
// clock; the record queues are written by the file thread's pass.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "../../tubeApp/tubeApp/TubeFixture.h"
#include "commApp/HoldApp.h"
#include "qxBaseApp/AppFactory.h"
#include "suApp/SuAppLibrary.h"
#include "suApp/suAga3/SuAga3App.h"
#include "tubeApp/tubeApp/FlowFileQue.h"

namespace qx::suaga3test {

using qx::tubetest::At;

constexpr uint8_t kHoldSlot = 9;

template <typename T>
T Field(const void* p, size_t offset)
{
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(p) + offset, sizeof v);
    return v;
}

class SuAga3RunTest : public qx::tubetest::TubeTest {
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
        TubeTest::TearDown();
        RegisterAppClass(10, nullptr);
        RegisterAppClass(kSuAga3AppType, nullptr);
    }

    // The run (type 20) with its DP on holding register 9.0.0.
    void StartRun(float dp = 100.0f, float psia = 500.0f, float degF = 60.0f)
    {
        AppManager = new CqxApp(0);
        StartDefaultApps(AppManager);
        ASSERT_TRUE(StartAppInSlot(kSlot, kSuAga3AppType, "", "", true, 1));
        ASSERT_TRUE(StartAppInSlot(kHoldSlot, 10, "", "", true, 1));
        AppManager->StartupComplete();
        m_runStarted = true;
        ASSERT_NE(Run(), nullptr);
        const uint16_t count = 10;
        ASSERT_EQ(AppRegisterSet(kHoldSlot, 255, 0, &count, 2), 2);
        SetDp(dp);
        const Register ref{kHoldSlot, 0, 0};
        ASSERT_EQ(SetReg<Register>(4, 1, ref), 4);
        ASSERT_EQ(SetReg<float>(3, 78, psia), 4);
        ASSERT_EQ(SetReg<float>(3, 4, degF), 4);
    }
    void StopRun()
    {
        if (m_runStarted)
            qx::test::StopTable();
        m_runStarted = false;
    }
    static void SetDp(float dp) { ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 0, dp), 4); }

    CsuAga3App* Run() const { return dynamic_cast<CsuAga3App*>(GetApp(kSlot)); }

    // n seconds of the cycle; the file thread's pass every drainEvery
    // seconds and after the last.
    void Pass(int n = 1, int drainEvery = 600)
    {
        for (int i = 0; i < n; ++i) {
            now += 1;
            mono += 1000;
            qx::tubetest::g_wallSeconds.store(now);
            RunFlowMeasurementPass(now, mono);
            if (CsuAga3App* r = Run(); r != nullptr && ((i + 1) % drainEvery == 0 || i + 1 == n))
                DrainRecordQueues(*r);
        }
    }

    std::string File(const char* ext) const { return AppFile((std::string(kSuAga3ClassName) + "." + ext).c_str()); }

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

    bool m_runStarted = false;
};

}  // namespace qx::suaga3test
