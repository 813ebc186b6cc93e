// The control logic of a pump, its inputs in holding registers (floats
// 4.0.0 intake pressure, 4.0.1 second pressure, 4.0.2 run detect). A type 4
// pump sends no requests, so each read of 254 is one control turn.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "pumpApp/PumpFixture.h"
#include "qxCommon/TimeUtils.h"

namespace {

using namespace qx::test;

class PumpControlTest : public PumpTest {
protected:
    void SetUp() override
    {
        PumpTest::SetUp();
        Start();
        Shape(0, 4, 2);
        ASSERT_EQ(Put<Register>(105, 0, HoldReg(0, 0)), 4);
        ASSERT_EQ(Put<Register>(105, 1, HoldReg(0, 1)), 4);
        ASSERT_EQ(Put<Register>(105, 4, HoldReg(0, 2)), 4);
    }
    void Step(uint32_t n = 1)
    {
        for (uint32_t i = 0; i < n; ++i)
            EXPECT_FALSE(Turn());
    }
};

TEST_F(PumpControlTest, TheLevelComesFromThePressures)
{
    HoldFloat(0, 60.0f);
    HoldFloat(1, 20.0f);
    Step();
    EXPECT_NEAR(Get<float>(104, 102), 92.3568f, 1e-4);
    EXPECT_EQ(Get<uint8_t>(100, 102), 0);  // no alarm bits
    HoldFloat(0, 10.0f);  // below the second pressure
    Step();
    EXPECT_EQ(Get<uint8_t>(100, 102), 4);
    EXPECT_FLOAT_EQ(Get<float>(104, 102), 0.0f);
}

TEST_F(PumpControlTest, TheLevelFlagHasItsBand)
{
    ASSERT_EQ(Put<float>(104, 18, 1.0f), 4);
    HoldFloat(1, 20.0f);
    const struct {
        float level;
        uint8_t flag;
    } rows[] = {{100, 0}, {151, 1}, {100, 1}, {150, 1}, {19, 0}, {100, 0}};
    for (const auto& r : rows) {
        HoldFloat(0, r.level + 20.0f);
        Step();
        EXPECT_EQ(Get<uint8_t>(100, 111), r.flag) << r.level;
    }
}

TEST_F(PumpControlTest, WithoutEnablesAutoNeverChangesTheRequest)
{
    const float inputs[][3] = {{60, 20, 0}, {400, 1, 2}, {0, 0, 0}, {-5, 30, 1}, {171, 20, 0}};
    for (const auto& in : inputs) {
        HoldFloat(0, in[0]);
        HoldFloat(1, in[1]);
        HoldFloat(2, in[2]);
        Step(3);
        EXPECT_EQ(Get<uint8_t>(100, 101), 0);
    }
    EXPECT_EQ(Get<uint8_t>(111, 0), 0);
}

TEST_F(PumpControlTest, AConditionTwoStopLogsOnce)
{
    ASSERT_EQ(Put<uint8_t>(100, 12, 1), 1);
    ASSERT_EQ(Put<float>(104, 6, 10.0f), 4);
    HoldFloat(0, 60.0f);
    HoldFloat(1, 30.0f);
    ASSERT_EQ(Put<uint8_t>(100, 101, 1), 1);
    Step();
    EXPECT_EQ(Get<uint8_t>(100, 101), 0);
    EXPECT_EQ(Get<uint8_t>(111, 0), 2);
    EXPECT_EQ(Get<uint16_t>(102, 101), 1);  // count of code 2
    Step(5);
    EXPECT_EQ(Get<uint8_t>(111, 1), 0);
    EXPECT_EQ(Get<uint16_t>(102, 101), 1);
}

TEST_F(PumpControlTest, StoppingInFaultLogsAndCountsAFault)
{
    HoldFloat(2, 2.0f);
    Step();
    EXPECT_EQ(Get<uint8_t>(100, 104), 1);
    EXPECT_EQ(Get<uint16_t>(102, 5), 1);  // starts today
    ASSERT_EQ(Put<uint8_t>(100, 107, 1), 1);
    HoldFloat(2, 0.0f);
    Step();
    EXPECT_EQ(Get<uint8_t>(100, 104), 0);
    EXPECT_EQ(Get<uint8_t>(111, 0), 15);
    EXPECT_EQ(Get<uint16_t>(102, 13), 1);
    EXPECT_EQ(Get<uint16_t>(102, 6), 1);  // stops today
}

TEST_F(PumpControlTest, TheContractHourRolloverHappensOnce)
{
    const uint8_t hour = static_cast<uint8_t>(GetLocalSeconds() % 86400 / 3600);
    ASSERT_EQ(Put<uint16_t>(102, 5, 3), 2);
    ASSERT_EQ(Put<uint8_t>(100, 4, static_cast<uint8_t>((hour + 1) % 24)), 1);
    Step();
    EXPECT_EQ(Get<uint16_t>(102, 7), 0);
    ASSERT_EQ(Put<uint8_t>(100, 4, hour), 1);
    Step();
    EXPECT_EQ(Get<uint16_t>(102, 7), 3);
    EXPECT_EQ(Get<uint16_t>(102, 5), 0);
    ASSERT_EQ(Put<uint16_t>(102, 5, 4), 2);
    Step(3);
    EXPECT_EQ(Get<uint16_t>(102, 7), 3);
    EXPECT_EQ(Get<uint16_t>(102, 5), 4);
}

// The control pass reads the holding registers while another thread, holding
// the holding app's lock, writes into the pump app: neither may wait for the
// other. The pump clock marks the moment the pass is inside the pump app.
std::atomic<bool> g_passArmed{false};
std::atomic<bool> g_passInside{false};
uint32_t MarkingClock()
{
    if (g_passArmed.exchange(false))
        g_passInside.store(true);
    return GetLocalSeconds();
}

TEST_F(PumpControlTest, AWriterHoldingTheInputAppDoesNotBlockThePass)
{
    HoldFloat(0, 60.0f);
    HoldFloat(1, 20.0f);
    g_passInside.store(false);
    CpumpApp::SetClock(MarkingClock);
    std::promise<void> held;
    int written = 0;
    std::thread writer([&] {
        AppLockHold lock(GetApp(kPumpHold));
        held.set_value();
        while (!g_passInside.load())
            std::this_thread::yield();
        written = Put<float>(104, 6, 10.0f);
    });
    held.get_future().wait();
    g_passArmed.store(true);
    auto pass = std::async(std::launch::async, [this] { return Turn(); });
    // A hang guard only: a deadlock would never end the pass.
    if (pass.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        std::fprintf(stderr, "the control pass and the writer wait for each other\n");
        std::abort();
    }
    writer.join();
    CpumpApp::SetClock(nullptr);
    EXPECT_FALSE(pass.get());
    EXPECT_EQ(written, 4);
    EXPECT_FLOAT_EQ(Get<float>(104, 6), 10.0f);
    EXPECT_NEAR(Get<float>(104, 102), 92.3568f, 1e-4);  // the inputs were read
    EXPECT_EQ(Get<uint8_t>(100, 102), 0);
}

}  // namespace
