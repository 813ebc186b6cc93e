// Inputs from a pulse meter run (type 5) in slot 8: its default addresses,
// its flow rate and its failure code.
#include <gtest/gtest.h>

#include "GasLiftApp/GasLiftFixture.h"

namespace qx::test {
namespace {

constexpr uint8_t kMeterSlot = 8;

class PulseMeterStandIn : public CqxApp {
public:
    PulseMeterStandIn(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options)
    {
        m_type = 5;
        MakeAppDir("Meter", 0, row);
    }
    static inline std::atomic<uint8_t> failure{0};
    int RegisterType(uint8_t array, uint16_t index) override
    {
        return array == 0 ? RegTypeUCHAR : array == 7 ? RegTypeFLOAT : CqxApp::RegisterType(array, index);
    }
    int RegisterSize(uint8_t array, uint16_t index) override
    {
        return array == 0 ? 1 : array == 7 ? 4 : CqxApp::RegisterSize(array, index);
    }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        if (array == 0 && index == 3)
            return RegPutValue(out, access, failure.load());
        // The value encodes the index, so a wrong address shows up as a wrong rate: index 23 gives
        // 230.
        if (array == 7 && index < 40)
            return RegPutValue(out, access, static_cast<float>(index) * 10.0f);
        return CqxApp::RegisterGet(array, index, out, access);
    }
    void WriteConfig() override {}
};

class GasLiftMeterTest : public GasLiftTest {
protected:
    void SetUp() override
    {
        PulseMeterStandIn::failure.store(0);
        RegisterAppClass(5, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new PulseMeterStandIn(slot, row, options);
        });
        GasLiftTest::SetUp();
    }
    void TearDown() override
    {
        GasLiftTest::TearDown();
        RegisterAppClass(5, nullptr);
    }
    std::vector<Row> ExtraRows() const override { return {{5, ""}}; }
    static Register Reg(uint16_t i)
    {
        // Zeroed first, so a failed read does not leave stack bytes in the result.
        Register r{};
        AppRegisterGet(kGlA, 2, i, &r, 4);
        return r;
    }
};

TEST_F(GasLiftMeterTest, APulseMeterLeavesDpUnsetAndGivesItsFlowRate)
{
    ASSERT_EQ(SetU(kGlA, 12, kMeterSlot), 4);
    const Register dp = Reg(1), rate = Reg(2);
    EXPECT_TRUE(IsRegisterNull(&dp));
    EXPECT_EQ(rate.app, kMeterSlot);
    EXPECT_EQ(rate.array, 7);
    EXPECT_EQ(rate.index, 23);
    Enable(kGlA, 1);
    Pass();
    // 230 times 24 over 1000 is 5.52, which shows that the value came from index 23 of the meter's
    // array 7.
    EXPECT_FLOAT_EQ(F(kGlA, 3), 230.0f * 24.0f / 1000.0f);
    EXPECT_EQ(U(kGlA, 111), 0);
    // A failing meter is not read: the value stays and the code is kept.
    PulseMeterStandIn::failure.store(4);
    Pass();
    EXPECT_EQ(U(kGlA, 111), 4);
    EXPECT_EQ(U(kGlA, 2), 4);
    EXPECT_FLOAT_EQ(F(kGlA, 3), 230.0f * 24.0f / 1000.0f);
    // Slot 0 clears the addresses.
    ASSERT_EQ(SetU(kGlA, 12, 0), 4);
    const Register cleared = Reg(2);
    EXPECT_TRUE(IsRegisterNull(&cleared));
}

}  // namespace
}  // namespace qx::test
