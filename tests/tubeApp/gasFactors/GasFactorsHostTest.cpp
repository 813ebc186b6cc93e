// A host reads and writes an orifice run's gas factor registers over the
// own protocol on loopback TCP.
#include <cstring>

#include "../tubeApp/TubeHostFixture.h"
#include "tubeApp/aga3/aga3App.h"
#include "tubeApp/gasFactors/GasFactors.h"

namespace qx::test {
namespace {

class GasFactorsHostTest : public qx::tubetest::TubeHostTest {
protected:
    void BeforeStart() override
    {
        TubeHostTest::BeforeStart();
        RegisterAppClass(kAga3AppType, CreateAga3App);
    }
};

TEST_F(GasFactorsHostTest, AHostReadsAndWritesTheTables)
{
    ASSERT_NE(dynamic_cast<Caga3App*>(GetApp(kMeterSlot)), nullptr);
    auto w = Connect(kWriteCode);
    ASSERT_NE(w, nullptr);
    auto base = w->ReadRegisters(kMeterSlot, 78, 0, 2);
    ASSERT_TRUE(base.has_value());
    ASSERT_EQ(base->size(), 8u);
    float v[2];
    std::memcpy(v, base->data(), 8);
    EXPECT_EQ(v[0], 14.73f);
    EXPECT_EQ(v[1], 60.0f);
    EXPECT_EQ(w->WriteRegisters(kMeterSlot, 77, 3, 1, std::string(1, '\2')), 0);
    auto basis = w->ReadRegisters(kMeterSlot, 77, 3, 1);
    ASSERT_TRUE(basis.has_value());
    EXPECT_EQ(*basis, std::string(1, '\2'));
    auto name = w->ReadRegisters(kMeterSlot, 79, 1, 1);
    ASSERT_TRUE(name.has_value());
    EXPECT_STREQ(name->c_str(), gasfactors::kDefaultConfiguration);
    // A path as a name is refused and the name stays.
    std::string hostile(65, '\0');
    std::memcpy(hostile.data(), "..\\Tube", 7);
    EXPECT_NE(w->WriteRegisters(kMeterSlot, 79, 1, 1, hostile), 0);
    name = w->ReadRegisters(kMeterSlot, 79, 1, 1);
    ASSERT_TRUE(name.has_value());
    EXPECT_STREQ(name->c_str(), gasfactors::kDefaultConfiguration);
}

}  // namespace
}  // namespace qx::test
