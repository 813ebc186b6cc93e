// A host and a NIST-14 gas run over the own protocol on loopback TCP: the
// property tables (32.24-32.99) and the queue statistics (34).
#include "../../tubeApp/tubeApp/TubeHostFixture.h"
#include "suApp/suNist14/NistMeasurement.h"
#include "suApp/suNist14/SuNist14App.h"

namespace qx::test {
namespace {

using qx::tubetest::Get;

class SuNist14HostTest : public qx::tubetest::TubeHostTest {
protected:
    void BeforeStart() override
    {
        TubeHostTest::BeforeStart();
        RegisterAppClass(kSuNist14GasType, CreateSuNist14GasApp);
    }
    void TearDown() override
    {
        TubeHostTest::TearDown();
        RegisterAppClass(kSuNist14GasType, nullptr);
    }
    std::vector<TableRow> TableRows() override
    {
        auto rows = TubeHostTest::TableRows();
        rows[kMeterSlot] = {kSuNist14GasType, "Dir = \\SUN14G-1"};
        return rows;
    }
    CsuNist14App* Run() const { return dynamic_cast<CsuNist14App*>(GetApp(kMeterSlot)); }
};

TEST_F(SuNist14HostTest, AHostReadsTablesAndStatistics)
{
    CsuNist14App* run = Run();
    ASSERT_NE(run, nullptr);
    {
        AppLockHold lock(run);
        for (int i = 0; i < 3; ++i)
            run->QueueSecond(1000u + static_cast<uint32_t>(i), 1000000u + 1000u * static_cast<uint64_t>(i));
    }
    auto c = Connect(kReadCode);
    ASSERT_NE(c, nullptr);
    const auto words = c->ReadRegisters(kMeterSlot, 34, 0, 6);
    ASSERT_TRUE(words.has_value());
    ASSERT_EQ(words->size(), 24u);
    EXPECT_EQ(Get<uint32_t>(*words, 8), 3u);   // 34.2 queued
    EXPECT_EQ(Get<uint32_t>(*words, 12), 3u);  // 34.3 largest

    // Two chunks of the property tables and month masses: each register a
    // number (never a NaN from a cleared table).
    for (uint16_t first : {uint16_t{24}, uint16_t{62}}) {
        const auto floats = c->ReadRegisters(kMeterSlot, 32, first, 38);
        ASSERT_TRUE(floats.has_value()) << first;
        ASSERT_EQ(floats->size(), 4u * 38u);
        for (size_t i = 0; i < 38; ++i)
            EXPECT_TRUE(std::isfinite(Get<float>(*floats, 4 * i))) << first + i;
    }
}

}  // namespace
}  // namespace qx::test
