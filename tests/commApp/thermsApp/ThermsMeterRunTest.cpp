// A meter run with live analysis takes its gas from the real gas-analyser
// master: an analysis accepted by the master's poll cycle reaches the run's
// live items on the run's next analyser poll, a dropped one does not.
#include "commApp/thermsApp/ThermsCycle.h"
#include "tubeApp/analysis/AnalysisFixture.h"

namespace {

using namespace qx::tubetest;
using qx::test::FakeAnalyser;
using qx::test::RunCycle;

class ThermsMeterRunTest : public AnalysisTest {
protected:
    void SetUp() override
    {
        AnalysisTest::SetUp();
        RegisterAppClass(kThermsType, CreateThermsApp);
    }
    void TearDown() override
    {
        AnalysisTest::TearDown();
        RegisterAppClass(kThermsType, nullptr);
    }
    // The master in its slot without a line, stream 2 counted.
    CthermsApp* StartMaster()
    {
        EXPECT_TRUE(StartAppInSlot(kAnalyserSlot, kThermsType, "", "", false, 1));
        auto* m = dynamic_cast<CthermsApp*>(GetApp(kAnalyserSlot));
        const uint8_t none = ProtocolNone;
        EXPECT_EQ(AppRegisterSet(kAnalyserSlot, 0, 6, &none, 1), 1);
        const uint16_t mask = 2;
        EXPECT_EQ(AppRegisterSet(kAnalyserSlot, 107, 0, &mask, 2), 2);
        return m;
    }
    std::vector<float> MasterAnalysis()
    {
        std::vector<float> v;
        for (uint16_t i = 0; i < kQualityItemCount + kQualityExtraCount; ++i)
            v.push_back(ReadValue<float>(kAnalyserSlot, 110, i));
        return v;
    }
};

TEST_F(ThermsMeterRunTest, LiveAnalysisComesFromTheMastersAcceptedAnalysis)
{
    Start();
    ASSERT_NE(StartMaster(), nullptr);
    Link(kAnalyserSlot, 2);
    TestTube* t = Tube();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->GetAnalyserAppType(kAnalyserSlot), kThermsType);

    FakeAnalyser analyser;
    analyser.NewAnalysis(2, 85.0f);
    RunCycle(kAnalyserSlot, analyser.Fn());
    ASSERT_FLOAT_EQ(ReadValue<float>(kAnalyserSlot, 110, kElC1), 85.0f);
    t->PollGasAnalyser();
    EXPECT_EQ(Live(), MasterAnalysis());
    EXPECT_FLOAT_EQ(Live()[kElC1], 85.0f);
    EXPECT_EQ(static_cast<uint32_t>(t->State().analysisUpdateCount), 1u);

    // An analysis the master drops leaves the run's gas as it was.
    SetClock(now + 20);
    analyser.NewAnalysis(2, 101.5f);
    RunCycle(kAnalyserSlot, analyser.Fn());
    t->PollGasAnalyser();
    EXPECT_FLOAT_EQ(Live()[kElC1], 85.0f);
    EXPECT_EQ(static_cast<uint32_t>(t->State().analysisUpdateCount), 1u);

    // The next good one is taken.
    SetClock(now + 20);
    analyser.NewAnalysis(2, 86.0f);
    RunCycle(kAnalyserSlot, analyser.Fn());
    t->PollGasAnalyser();
    EXPECT_FLOAT_EQ(Live()[kElC1], 86.0f);
    EXPECT_EQ(static_cast<uint32_t>(t->State().analysisUpdateCount), 2u);
}

}  // namespace
