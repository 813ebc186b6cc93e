// What a host bills on: an orifice run set up and fed over the own protocol
// on loopback TCP (Z method, analysis, static pressure and the DP of a
// Holding Registers app written by the host), its Qb, base density and mass
// rate read back by the host and compared with an independent
// double-precision AGA-3 calculation on the double-precision equations of
// state. The entered relative density must not matter to a Z method that
// works on the full analysis; with GERG-2008 the gas-factor register 78.19
// is GERG-2008's speed of sound.
#include "../../flowcalc/aga3/Aga3Reference.h"
#include "../tubeApp/TubeHostFixture.h"
#include "tubeApp/aga3/aga3App.h"

namespace qx::test {
namespace {

using namespace qx::aga3ref;
using qx::tubetest::At;

// A gas with 6 % CO2 and 2 % N2, mole percent in the meter-run order.
const GasAnalysis kGas{{2.0f, 6.0f, 0.25f, 0.01f, 0.7f, 77.824f, 8.0f, 3.0f, 0.3f, 0.15f, 0.165f, 0.05f, 0.215f,
                        0.088f, 0.024f, 0.015f, 0.009f, 0.5f, 0.2f, 0.4f, 0.1f}};

class Aga3BillingTest : public qx::tubetest::TubeHostTest {
protected:
    void BeforeStart() override
    {
        TubeHostTest::BeforeStart();
        RegisterAppClass(kAga3AppType, CreateAga3App);
    }
    Caga3App* Run() const { return dynamic_cast<Caga3App*>(GetApp(kMeterSlot)); }
    void PassFor(uint32_t seconds)
    {
        for (uint32_t i = 0; i < seconds; ++i) {
            flowClock.now.fetch_add(1);
            mono += 1000;
            RunFlowMeasurementPass(flowClock.now.load(), mono);
            if (Caga3App* r = Run())
                DrainRecordQueues(*r);
        }
    }
};

TEST_F(Aga3BillingTest, QbOfTheFullAnalysisMethodsIsThatOfAnIndependentCalculation)
{
    ASSERT_NE(Run(), nullptr);
    flowClock.now.store(At(6, 1, 24, 10, 0, 0));
    auto host = Connect(kWriteCode);
    ASSERT_NE(host, nullptr);

    struct Case { uint8_t zMethod; float psia, dp; float relDensity; };
    const Case cases[] = {
        {12, 500.0f, 50.0f, 0.0f},   {12, 1000.0f, 150.0f, 0.0f}, {12, 1000.0f, 150.0f, 0.75f},
        {17, 500.0f, 50.0f, 0.0f},   {17, 1000.0f, 150.0f, 0.0f}, {17, 1000.0f, 150.0f, 0.75f},
    };
    std::string analysis;
    for (float v : kGas.item)
        analysis += F32(v);
    ASSERT_EQ(host->WriteRegisters(kMeterSlot, 3, 21, 21, analysis), 0);
    // the speed of sound of the gas-factor register
    ASSERT_EQ(host->WriteRegisters(kMeterSlot, 77, 20, 1, std::string(1, '\1')), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "Z method " << int{c.zMethod} << " at " << c.psia << " psia, "
                                        << c.dp << " inH2O, relative density "
                                        << (c.relDensity > 0.0f ? c.relDensity : 0.6f));
        if (c.relDensity > 0.0f) {
            ASSERT_EQ(host->WriteRegisters(kMeterSlot, 3, 20, 1, F32(c.relDensity)), 0);
        }
        const auto current = host->ReadRegisters(kMeterSlot, 0, 12, 1);
        ASSERT_TRUE(current && current->size() == 1u);
        if (static_cast<uint8_t>((*current)[0]) != c.zMethod) {
            ASSERT_EQ(host->WriteRegisters(kMeterSlot, 0, 12, 1, std::string(1, static_cast<char>(c.zMethod))), 0);
        }
        ASSERT_EQ(host->WriteRegisters(kMeterSlot, 3, 78, 1, F32(c.psia)), 0);
        ASSERT_EQ(host->WriteRegisters(kHoldSlot, 0, 0, 1, F32(c.dp)), 0);
        const Register dpSource{kHoldSlot, 0, 0};
        ASSERT_EQ(host->WriteRegisters(kMeterSlot, 4, 1, 1,
                                       std::string(reinterpret_cast<const char*>(&dpSource), sizeof dpSource)),
                  0);
        // two calculation periods on the new settings
        uint16_t calcPeriod = 0;
        ASSERT_EQ(AppRegisterGet(kMeterSlot, 1, 6, &calcPeriod, 2), 2);
        PassFor(3u * calcPeriod + 2u);

        const auto f32 = [&](uint8_t array, uint16_t index) {
            const auto b = host->ReadRegisters(kMeterSlot, array, index, 1);
            float v = -1.0f;
            EXPECT_TRUE(b && b->size() == 4u) << int{array} << "." << index;
            if (b && b->size() == 4u)
                std::memcpy(&v, b->data(), 4);
            return v;
        };
        const float got = f32(7, 33);

        const RefGasState gas = c.zMethod == 12 ? DetailReference(kGas, 60.0, 14.73, 60.0, c.psia)
                                                : GergReference(kGas, 60.0, 14.73, 60.0, c.psia);
        const RefCase ref{1.0, 2.067, c.psia, c.dp, 60.0, RelDensityOf(gas.rhoB, 0.99959), 1.3, 0.010268, 2};
        const RefResult want = Reference(ref, gas.Zb, gas.Zf, 0.99959);
        EXPECT_EQ(Run()->CalcBlock().zMethod, c.zMethod);
        EXPECT_NEAR(got, want.Qb, 5e-6 * want.Qb);
        EXPECT_NEAR(f32(7, 45), gas.rhoB, 5e-6 * gas.rhoB) << "base density";
        EXPECT_NEAR(f32(7, 41), want.qm, 5e-6 * want.qm) << "mass rate";
        EXPECT_NEAR(f32(7, 35), ref.G, 5e-6 * ref.G) << "relative density used";
        if (c.zMethod == 17) {
            const double sound = gas.speedOfSound * 3.28084;
            EXPECT_NEAR(f32(78, 19), sound, 1e-5 * sound) << "GERG-2008's speed of sound in ft/s";
        }
    }
}

}  // namespace
}  // namespace qx::test
