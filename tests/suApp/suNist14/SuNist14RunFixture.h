// A NIST-14 run in slot 4 of a temporary root, beside the stub System app
// and a Holding Registers app in slot 9 whose registers 9.0.0 to 9.0.2 are
// the run's DP, SP and T. The "Flow Measurement" pass queues the second;
// the "NIST Measurement" pass runs it; both run directly on the test's clock.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "../suAga3/SuAga3RunFixture.h"
#include "suApp/suNist14/NistMeasurement.h"
#include "suApp/suNist14/SuNist14App.h"
#include "osal/osal_time.h"
#include "qxCommon/ProcessState.h"
#include "tubeApp/tubeApp/FlowMeasurement.h"

namespace qx::sunist14test {

using qx::suaga3test::Field;
using qx::suaga3test::kHoldSlot;
using qx::tubetest::At;

// The test's seconds; a tick of the thread is a short pause.
class TestClock : public FlowMeasurementClock {
public:
    uint32_t LocalSeconds() override { return static_cast<uint32_t>(seconds->load()); }
    uint64_t MonotonicMs() override { return ms->load(); }
    bool WaitTick() override
    {
        OSAL_sleep(5);
        return true;
    }
    std::atomic<int64_t>* seconds = &qx::tubetest::g_wallSeconds;
    std::atomic<uint64_t>* ms = nullptr;
};

class SuNist14RunTest : public qx::suaga3test::SuAga3RunTest {
protected:
    void SetUp() override
    {
        SuAga3RunTest::SetUp();
        m_clock.ms = &m_mono;
        SetFlowMeasurementClock(&m_clock);
    }
    void TearDown() override
    {
        StopRun();
        SetFlowMeasurementClock(nullptr);
        SuAga3RunTest::TearDown();
        RegisterAppClass(kSuNist14GasType, nullptr);
        RegisterAppClass(kSuNist14LiqType, nullptr);
    }

    // Methane by default; DP, SP, T in the run's units on 9.0.0-2.
    // threads: the run starts the "NIST Measurement" thread.
    void StartRun(uint8_t type = kSuNist14GasType, float dp = 50.0f, float sp = 500.0f, float t = 60.0f,
                  bool threads = false)
    {
        StopRun();
        AppManager = new CqxApp(0);
        if (threads)
            AppThreadsEnabled.store(1);
        StartDefaultApps(AppManager);
        ASSERT_TRUE(StartAppInSlot(kSlot, type, "", "", true, 1));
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
            ASSERT_EQ(SetReg<Register>(4, i == 0 ? 1 : (i == 1 ? 0 : 2), ref), 4) << i;
        }
        SetComposition(100.0f, 0.0f);
    }
    static void SetInput(uint16_t index, float v) { ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, index, v), 4); }
    void SetComposition(float ch4, float c3h8, float other = 0.0f, int otherItem = kGasC2H6)
    {
        for (int i = 0; i < kGasItemCount; ++i) {
            const float v = i == kGasCH4 ? ch4 : i == kGasC3H8 ? c3h8 : i == otherItem ? other : 0.0f;
            ASSERT_EQ(SetReg<float>(3, static_cast<uint16_t>(21 + i), v), 4) << i;
        }
    }

    CsuNist14App* Run() const { return dynamic_cast<CsuNist14App*>(GetApp(kSlot)); }

    // n seconds: each queued by the flow pass and run by one NIST pass.
    void Pass(int n = 1, int drainEvery = 600)
    {
        for (int i = 0; i < n; ++i) {
            Tick();
            RunNistMeasurementPass();
            if (CsuNist14App* r = Run(); r != nullptr && ((i + 1) % drainEvery == 0 || i + 1 == n))
                DrainRecordQueues(*r);
        }
    }
    // One second of the "Flow Measurement" thread: the second is queued.
    void Tick()
    {
        now += 1;
        mono += 1000;
        qx::tubetest::g_wallSeconds.store(now);
        m_mono.store(mono);
        RunFlowMeasurementPass(now, mono);
    }

    std::string File(const char* ext) const { return AppFile((Run()->ClassName() + "." + ext).c_str()); }

    std::atomic<uint64_t> m_mono{0};
    TestClock m_clock;
};

}  // namespace qx::sunist14test
