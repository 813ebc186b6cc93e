// Two real plunger lift apps as the wells of one group: each closes and
// waits for its release, the pad lets one open at a time.
#include <gtest/gtest.h>

#include <functional>

#include "padApp/PadFixture.h"
#include "plungerApp/PlungerApp.h"

namespace qx::test {
namespace {

constexpr uint8_t kPlungerA = 6;
constexpr uint8_t kPlungerB = 7;

class PadPlungerTest : public PadTest {
protected:
    void SetUp() override
    {
        CplungerApp::SetOwnThread(false);
        PadTest::SetUp();
    }
    void TearDown() override
    {
        PadTest::TearDown();
        CplungerApp::SetOwnThread(true);
        RegisterAppClass(kPlungerAppType, nullptr);
    }
    std::vector<Row> ExtraRows() const override { return {{kPlungerAppType, ""}, {kPlungerAppType, ""}}; }

    static int PlU8(uint8_t slot, uint16_t i) { return GetRegU8(slot, 1, i); }
    static void PlSetU8(uint8_t slot, uint16_t i, uint8_t v) { ASSERT_EQ(AppRegisterSetU8(slot, 1, i, v), 1); }
    static void PlSetU32(uint8_t slot, uint16_t i, uint32_t v) { ASSERT_EQ(AppRegisterSetU32(slot, 4, i, v), 4); }
    // A second of the device: the plunger apps, then the pad.
    static void Second()
    {
        g_padNow.fetch_add(1);
        RunPlungerPass();
        RunPadCtlPass();
    }
    static uint32_t SecondsUntil(const std::function<bool()>& done, uint32_t max)
    {
        for (uint32_t i = 1; i <= max; ++i) {
            Second();
            if (done())
                return i;
        }
        return max + 1;
    }
};

TEST_F(PadPlungerTest, TwoPlungerWellsOpenOneAtATime)
{
    for (uint8_t p : {kPlungerA, kPlungerB}) {
        // Closing 1 s, closed 1 s, no arrival sensor, after flow 5 s; each
        // close waits for a release from the pad.
        PlSetU32(p, 3, 1);
        PlSetU32(p, 8, 1);
        PlSetU32(p, 29, 5);
        PlSetU8(p, 4, 1);
        PlSetU8(p, 79, 1);
        PlSetU8(p, 80, 1);
        PlSetU8(p, 0, 2);
    }
    for (int w = 1; w <= 2; ++w) {
        ASSERT_EQ(SetU8(Idx(w, 10), 1), 1);
        ASSERT_EQ(SetU8(Idx(w, 12), w == 1 ? kPlungerA : kPlungerB), 1);
    }
    ASSERT_EQ(SetU32(Idx(1, 2), 3), 4);
    ASSERT_EQ(SetU8(0, 1), 1);

    // Both wells come to wait; the first is released and opens.
    ASSERT_LE(SecondsUntil([] { return PlU8(kPlungerA, 25) == 1; }, 30), 30u);
    EXPECT_EQ(Log(1), (std::array<int, 3>{kPadLogReleased, 1, 1}));
    EXPECT_EQ(PlU8(kPlungerB, 25), 0);
    // While it flows the second waits, closed, though the interval is over.
    for (int i = 0; i < 3; ++i)
        Second();
    EXPECT_EQ(U8(Idx(1, 18)), kPadWellOpen);
    EXPECT_EQ(U8(Idx(2, 18)), kPadWellWaiting);
    EXPECT_EQ(PlU8(kPlungerB, 18), kPlClosed);
    EXPECT_NE(PlU8(kPlungerB, 17), 0);
    EXPECT_EQ(PlU8(kPlungerB, 25), 0);
    // The first closes after its flow: the second is released and opens.
    ASSERT_LE(SecondsUntil([] { return PlU8(kPlungerB, 25) == 1; }, 30), 30u);
    EXPECT_EQ(PlU8(kPlungerA, 25), 0);
    EXPECT_EQ(Log(1), (std::array<int, 3>{kPadLogReleased, 2, 1}));
    EXPECT_EQ(Log(2), (std::array<int, 3>{kPadLogReleased, 1, 1}));
}

}  // namespace
}  // namespace qx::test
