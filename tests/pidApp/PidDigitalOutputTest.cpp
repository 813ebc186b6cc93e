// The pulse driver of a digital-output PID app on the valve-module
// stand-in, stepped on the test's ms tick.
#include <gtest/gtest.h>

#include <vector>

#include "pidApp/PidFixture.h"

namespace qx::test {
namespace {

class PidDoTest : public PidTest {
protected:
    void SetUp() override
    {
        PidTest::SetUp();
        ASSERT_EQ(SetReg(0, Hold(0)), 4);
        ASSERT_EQ(SetU8(6, 1), 1);  // Digital
        ASSERT_EQ(SetF(16, -100), 4);
        ASSERT_EQ(SetF(17, 100), 4);
        SetHold(0, 40);
        Pid()->PidStart();
        Cycle();  // Manual; the driver is started
        ASSERT_TRUE(Pid()->DigitalOutputRunning());
        ASSERT_EQ(PassAt(1000), 1000);  // takes module 0 into use
        Io()->ClearWrites();
    }
    // A manual increment: the applied output and one cycle.
    static void Request(float increment)
    {
        ASSERT_EQ(SetF(23, increment * 100), 4);  // written times the gain
        Cycle();
    }
    static std::vector<uint32_t> Values(uint16_t index, std::vector<uint32_t>* at = nullptr)
    {
        std::vector<uint32_t> v;
        for (const auto& w : Io()->WritesOf(0, index)) {
            v.push_back(w.value);
            if (at)
                at->push_back(w.ms);
        }
        return v;
    }
};

TEST_F(PidTest, TheModuleIsTakenIntoUseAtTheFirstRequest)
{
    ASSERT_EQ(SetU8(6, 1), 1);
    Pid()->PidStart();
    Cycle();
    PassAt(500);
    const struct {
        uint16_t index;
        uint32_t value;
    } setup[] = {{41, 7}, {44, 7}, {42, 6}, {43, 6}, {25, 1}, {26, 1}, {27, 1}, {28, 1}};
    for (const auto& s : setup)
        EXPECT_EQ(Io()->Value(0, s.index), s.value) << s.index;
}

TEST_F(PidDoTest, ANegativeIncrementPulsesTheNegativePairThenRests)
{
    Request(-0.5f);
    EXPECT_EQ(GetI32(3), -50);
    EXPECT_EQ(PassAt(2000), 50);
    std::vector<uint32_t> at;
    EXPECT_EQ(Values(51, &at), (std::vector<uint32_t>{50}));
    EXPECT_EQ(Values(50), (std::vector<uint32_t>{50}));
    EXPECT_EQ(Values(49), (std::vector<uint32_t>{}));
    EXPECT_EQ(Io()->Value(0, 51), 50u);
    EXPECT_EQ(PassAt(2050), 1000);  // the pulse ends, the rest begins
    EXPECT_EQ(Values(51, &at), (std::vector<uint32_t>{50, 0}));
    EXPECT_EQ(Values(50), (std::vector<uint32_t>{50, 0}));
    EXPECT_EQ(Values(35), (std::vector<uint32_t>{0}));
    EXPECT_EQ(Values(34), (std::vector<uint32_t>{0}));
    EXPECT_EQ(GetI32(3), 0);
    // A request during the rest starts when the rest is over.
    Request(-0.3f);
    EXPECT_EQ(PassAt(2100), 950);
    EXPECT_EQ(Values(51).size(), 2u);
    EXPECT_EQ(PassAt(3050), 30);
    EXPECT_EQ(Values(51), (std::vector<uint32_t>{50, 0, 30}));
}

TEST_F(PidDoTest, ARestTimeAboveSixteenBitsSaturates)
{
    ASSERT_EQ(SetU32(1, 100000), 4);
    Request(-0.1f);
    PassAt(2000);
    PassAt(2010);  // pulse over: the rest begins
    Request(-0.2f);
    PassAt(2020);
    PassAt(2010 + 34464);  // where a cut 16-bit rest would end
    EXPECT_EQ(Values(51), (std::vector<uint32_t>{10, 0}));
    PassAt(2010 + 65535);
    EXPECT_EQ(Values(51), (std::vector<uint32_t>{10, 0, 20}));
}

TEST_F(PidDoTest, AStepOffTimeAboveSixteenBitsSaturates)
{
    ASSERT_EQ(SetU32(2, 100000), 4);
    Io()->SetInput(0, 2, 1);
    Request(0.1f);
    EXPECT_EQ(PassAt(2000), 1000);
    EXPECT_EQ(Values(49), (std::vector<uint32_t>{65535}));
}

TEST_F(PidDoTest, EndInputsGiveTheStepOffPulseOrDropTheRequest)
{
    Io()->SetInput(0, 2, 1);  // at the negative end
    Request(0.1f);
    PassAt(2000);
    EXPECT_EQ(Values(49), (std::vector<uint32_t>{2000}));
    EXPECT_EQ(Values(52), (std::vector<uint32_t>{2000}));
    PassAt(4000);
    PassAt(5000);  // rest over
    Io()->SetInput(0, 2, 0);
    Io()->SetInput(0, 1, 1);  // at the positive end
    Io()->ClearWrites();
    Request(0.2f);
    EXPECT_EQ(GetI32(3), 20);
    PassAt(6000);
    EXPECT_TRUE(Io()->Writes().empty());
    EXPECT_EQ(GetI32(3), 0);
    EXPECT_EQ(GetF(23), 0.0f);
}

TEST_F(PidDoTest, AManualJogCountsDownAndIsLimited)
{
    ASSERT_EQ(SetU32(3, 3000), 4);
    EXPECT_EQ(PassAt(2000), 1000);
    EXPECT_EQ(Values(49), (std::vector<uint32_t>{3000}));
    EXPECT_EQ(PassAt(3000), 1000);
    EXPECT_EQ(GetI32(3), 2000);
    EXPECT_FLOAT_EQ(GetF(23), 2000.0f);  // applied x gain
    EXPECT_EQ(PassAt(4000), 1000);
    EXPECT_EQ(GetI32(3), 1000);
    PassAt(5000);
    EXPECT_EQ(GetI32(3), 0);
    EXPECT_EQ(Values(49), (std::vector<uint32_t>{3000, 0}));
    // The driver takes 16 bits: a jog is held at 65535 ms either way.
    for (const int32_t jog : {100000, -100000, 65536}) {
        SCOPED_TRACE(jog);
        ASSERT_EQ(SetU32(3, static_cast<uint32_t>(jog)), 4);
        EXPECT_EQ(GetI32(3), jog < 0 ? -65535 : 65535);
    }
}

TEST_F(PidDoTest, SwitchingToAnalogMidPulseStopsTheTimersAndTheDriver)
{
    Request(0.5f);
    PassAt(2000);
    EXPECT_EQ(Values(49), (std::vector<uint32_t>{50}));
    ASSERT_EQ(SetU8(6, 0), 1);
    EXPECT_EQ(PassAt(2010), -1);
    for (uint16_t i : {51, 50, 49, 52})
        EXPECT_EQ(Io()->Value(0, i), 0u) << i;
    EXPECT_FALSE(Pid()->DigitalOutputRunning());
    // Not running: a jog has no effect.
    const int32_t before = GetI32(3);
    ASSERT_EQ(SetU32(3, 500), 4);
    EXPECT_EQ(GetI32(3), before);
}

}  // namespace
}  // namespace qx::test

namespace qx::test {
namespace {

std::vector<std::string> LiveThreads()
{
    std::vector<std::string> names;
    ThreadLock(true);
    uint32_t n = 0;
    ThreadQuery(0, &n);
    for (uint32_t i = 0; i < n; ++i) {
        char name[65] = {};
        OSAL_THREAD h = nullptr;
        ThreadQuery(2, i, name);
        ThreadQuery(1, i, &h);
        uint32_t code = 0;
        if (h != nullptr && OSAL_thread_getExitCode(h, &code) == 0 && code == OSAL_THREAD_STILL_ACTIVE)
            names.push_back(name);
    }
    ThreadLock(false);
    return names;
}

bool HasThread(const std::string& prefix)
{
    for (const std::string& n : LiveThreads())
        if (n.rfind(prefix, 0) == 0)
            return true;
    return false;
}

using PidThreadTest = PidTest;

TEST_F(PidThreadTest, TheAppRunsItsPidThreadAndADigitalOutputThreadWhenItPulses)
{
    // PidTest's clocks turned the threads off for the apps it builds: this
    // table is built again with them on.
    CpidApp::SetOwnThreads(true);
    SaveNow();
    Restart();
    ASSERT_NE(Pid(), nullptr);
    EXPECT_TRUE(HasThread("6:"));
    EXPECT_FALSE(HasThread("Digital_Output"));
    ASSERT_EQ(SetU8(6, 1), 1);
    ASSERT_EQ(SetF(16, -100), 4);
    ASSERT_EQ(SetF(23, 10), 4);
    Pid()->PidCycle(g_pidNow.load() + 1);
    EXPECT_TRUE(Pid()->DigitalOutputRunning());
    EXPECT_TRUE(HasThread("Digital_Output") || HasThread("Digital Output"));
    // Shutting down joins both.
    Shutdown();
}

}  // namespace
}  // namespace qx::test
