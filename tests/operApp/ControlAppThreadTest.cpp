// The thread a control app type shares: started by the first app when the
// process lets apps start threads and the type has not turned it off, kept
// while any app of the type is left, stopped by the last one.
#include <gtest/gtest.h>

#include <cstring>

#include "commApp/CommFixture.h"
#include "ctlApps/CtlThreads.h"
#include "operApp/ControlAppThread.h"
#include "qxCommon/ProcessState.h"

namespace qx::test {
namespace {

constexpr uint8_t kHoldSlot = 4;
constexpr uint8_t kNoSuchType = 250;

uint32_t OnePass() { return 1; }

class ControlAppThreadTest : public CommTest {
protected:
    void SetUp() override
    {
        CommTest::SetUp();
        StartCommTable({{10, "Dir = \\Holding"}});
        ASSERT_NE(GetApp(kHoldSlot), nullptr);
    }
    void TearDown() override
    {
        AppThreadsEnabled.store(0);
        CommTest::TearDown();
    }
};

TEST_F(ControlAppThreadTest, TheLastAppOfTheTypeStopsTheThreadTheFirstStarted)
{
    const struct {
        const char* name;
        const char* listed;
        bool own;
        uint8_t enabled;
        int apps;
        int running;
    } cases[] = {
        {"Control One", "Control_One", true, 1, 2, 1},
        {"Control Two", "Control_Two", false, 1, 2, 0},
        {"Control Three", "Control_Three", true, 0, 1, 0},
    };
    for (const auto& c : cases) {
        // Never destroyed, as in the apps: its thread may outlive a test.
        auto* thread = new ControlAppThread(c.name, kNoSuchType, 22, OnePass);
        thread->SetOwnThread(c.own);
        AppThreadsEnabled.store(c.enabled);
        for (int i = 0; i < c.apps; ++i)
            thread->Attach();
        EXPECT_EQ(RunningThreads(c.listed), c.running) << c.name;
        for (int i = c.apps; i > 1; --i)
            thread->Detach(GetApp(kHoldSlot));
        EXPECT_EQ(RunningThreads(c.listed), c.running) << c.name;
        thread->Detach(GetApp(kHoldSlot));
        EXPECT_EQ(RunningThreads(c.listed), 0) << c.name;
    }
}

TEST_F(ControlAppThreadTest, FirstSlotAndTypeCountTheSecondType)
{
    const ControlAppThread plain("Control Plain", kNoSuchType, 22, OnePass);
    const ControlAppThread both("Control Both", kNoSuchType, 22, OnePass, 10, true);
    EXPECT_EQ(plain.FirstSlot(), GetAppCount());
    EXPECT_EQ(both.FirstSlot(), kHoldSlot);
    EXPECT_TRUE(both.IsType(kNoSuchType));
    EXPECT_TRUE(both.IsType(10));
    EXPECT_FALSE(plain.IsType(10));
}

TEST_F(ControlAppThreadTest, APartNumberNeedsADescriptorOfTheType)
{
    char out[65];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(ControlAppPartNumber(kNoSuchType, 3, out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(ControlAppPartNumber(kNoSuchType, 3, nullptr), 0);
}

}  // namespace
}  // namespace qx::test
