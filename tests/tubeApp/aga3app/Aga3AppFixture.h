// An orifice meter run in slot 4 of a temporary root, beside the stub
// System app and a Holding Registers app in slot 9 whose register 9.0.0 is
// the run's DP source. Passes of the cycle and of the file thread are run
// directly on the test's clock (no threads).
#pragma once

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "../tubeApp/TubeFixture.h"
#include "commApp/HoldApp.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/qxRegister.h"
#include "tubeApp/aga3/aga3App.h"
#include "tubeApp/tubeApp/FlowFileQue.h"
#include "tubeApp/tubeApp/TubeRecords.h"
#include "tubeApp/tubeApp/TubeRegHelpers.h"
#include "commApp/Protocol/qxProtocol/QxSettings.h"

namespace qx::aga3test {

using qx::tubetest::At;

constexpr uint8_t kHoldSlot = 9;

template <typename T>
T Field(const void* p, size_t offset)
{
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(p) + offset, sizeof v);
    return v;
}

inline float Rel(double a, double b)
{
    return static_cast<float>(std::fabs(a - b) / std::fmax(std::fabs(b), 1e-30));
}

class Aga3Test : public qx::tubetest::TubeTest {
protected:
    void SetUp() override
    {
        TubeTest::SetUp();
        RegisterAppClass(kAga3AppType, CreateAga3App);
        RegisterAppClass(10, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new CholdApp(slot, row, options);
        });
    }
    void TearDown() override
    {
        TubeTest::TearDown();
        RegisterAppClass(10, nullptr);
    }
    void BeforeStartupComplete() override
    {
        ASSERT_TRUE(StartAppInSlot(kHoldSlot, 10, "", "", true, 1));
    }

    // The run with its DP input on holding register 5.0.0 at dp, and the
    // static pressure and temperature at fixed values.
    void StartRun(float dp = 50.0f, float psia = 500.0f, float degF = 60.0f)
    {
        Start();
        const uint16_t count = 10;
        ASSERT_EQ(AppRegisterSet(kHoldSlot, 255, 0, &count, 2), 2);
        SetDp(dp);
        const Register ref{kHoldSlot, 0, 0};
        ASSERT_EQ(SetReg<Register>(4, 1, ref), 4);
        ASSERT_EQ(SetReg<float>(3, 78, psia), 4);
        ASSERT_EQ(SetReg<float>(3, 4, degF), 4);
    }
    static void SetDp(float dp) { ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 0, dp), 4); }

    Caga3App* Run(uint8_t slot = kSlot) const { return dynamic_cast<Caga3App*>(GetApp(slot)); }

    // n cycles one second apart; the file thread's pass after each when
    // drain is set (else the record queues are emptied).
    void Pass(int n = 1, bool drain = false)
    {
        for (int i = 0; i < n; ++i) {
            now += 1;
            mono += 1000;
            qx::tubetest::g_wallSeconds.store(now);
            RunFlowMeasurementPass(now, mono);
            if (Caga3App* r = Run()) {
                if (drain) {
                    DrainRecordQueues(*r);
                } else {
                    r->LogPeriodQueue().Clear();
                    r->DailyQueue().Clear();
                }
            }
        }
    }
    void PassTo(uint32_t t, bool drain = false)
    {
        while (now < t)
            Pass(1, drain);
    }

    std::vector<uint8_t> Record(uint8_t array, uint16_t index, uint8_t slot = kSlot)
    {
        std::vector<uint8_t> buf(1024, 0);
        const int n = AppRegisterGet(slot, array, index, buf.data(), static_cast<uint32_t>(buf.size()));
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }

};

}  // namespace qx::aga3test
