// The NIST-14 runs of the program, seen by a host over the own protocol on
// TCP: a gas run (slot 4) on the Gulf Coast gas (ISO 12213-2 gas 1) at 800
// psia and 80 degF and a liquid run (slot 5) on a natural-gas liquid, their
// inputs in a Holding Registers app (slot 6). The gas run's flowing density
// (32.19, kg/m3 by default) lies within 0.15 % of GERG-2008 and both runs
// measure a volume rate (32.11).
#include <cstring>
#include <optional>
#include <string>

#include "DeviceProcess.h"
#include "support/Loopback.h"
#include "support/QxHostClient.h"
#include "flowcalc/gasProps/Gerg2008.h"
#include "../flowcalc/gasProps/GasTestGases.h"

namespace qx::proctest {
namespace {

using qx::test::QxHostClient;

constexpr uint8_t kGasSlot = 4, kLiquidSlot = 5, kHoldSlot = 6;

std::string F32(float f)
{
    std::string s(4, '\0');
    std::memcpy(s.data(), &f, 4);
    return s;
}
float AsF32(const std::string& b, size_t at = 0)
{
    float f = 0;
    std::memcpy(&f, b.data() + at, 4);
    return f;
}
uint32_t AsU32(const std::string& b)
{
    uint32_t v = 0;
    std::memcpy(&v, b.data(), 4);
    return v;
}
std::string Ref(uint8_t app, uint8_t array, uint16_t index)
{
    return std::string{static_cast<char>(app), static_cast<char>(array)} + Bytes16(index);
}

class Nist14RunProcessTest : public qx::test::TempRootTest {
protected:
    std::unique_ptr<QxHostClient> Connect(uint16_t port)
    {
        QxHostClient::Options o;
        o.station = "QUORRALIX ";
        o.code = "9517";
        o.timeoutMs = 5000;
        const auto until = Clock::now() + 90s;
        while (Clock::now() < until) {
            if (auto c = QxHostClient::ConnectTcp(port, o); c && c->ok() && c->Poll() == 'T')
                return c;
            std::this_thread::sleep_for(50ms);
        }
        return nullptr;
    }
    std::optional<float> Float(QxHostClient& c, uint8_t app, uint8_t array, uint16_t index)
    {
        const auto r = c.ReadRegisters(app, array, index, 1);
        if (!r || r->size() != 4)
            return std::nullopt;
        return AsF32(*r);
    }
    // Inputs on the holding registers (DP, SP, T in the runs' plain-register
    // units: inH2O, psia, degF), a composition and 10 s periods.
    void SetUpRun(QxHostClient& c, uint8_t slot, uint16_t firstHold, const GasAnalysis& gas, float sp, float t)
    {
        ASSERT_EQ(c.WriteRegisters(kHoldSlot, 0, firstHold, 3, F32(50.0f) + F32(sp) + F32(t)), 0);
        // 4.0 static pressure, 4.1 differential pressure, 4.2 temperature
        ASSERT_EQ(c.WriteRegisters(slot, 4, 0, 3,
                                   Ref(kHoldSlot, 0, firstHold + 1) + Ref(kHoldSlot, 0, firstHold) +
                                       Ref(kHoldSlot, 0, firstHold + 2)),
                  0);
        std::string comp;
        for (int i = 0; i < kGasItemCount; ++i)
            comp += F32(gas.item[i]);
        ASSERT_EQ(c.WriteRegisters(slot, 3, 21, kGasItemCount, comp), 0);
        ASSERT_EQ(c.WriteRegisters(slot, 1, 6, 1, Bytes16(10)), 0);
    }
    // Waits until the run's volume rate is positive (its first periods done).
    float WaitForRate(QxHostClient& c, uint8_t slot)
    {
        const auto until = Clock::now() + 120s;
        float rate = 0;
        while (Clock::now() < until) {
            if (const auto r = Float(c, slot, 32, 11); r && *r > 0) {
                rate = *r;
                // one more period on the same inputs
                std::this_thread::sleep_for(11s);
                return Float(c, slot, 32, 11).value_or(0);
            }
            std::this_thread::sleep_for(500ms);
        }
        return rate;
    }
};

TEST_F(Nist14RunProcessTest, GasAndLiquidRunsMeasureFromNist14)
{
    qx::test::PortReservation port;
    ASSERT_NE(port.port(), 0);
    WriteTableAfterFixedApps(root, {{69, "Dir = \\SUN14G-1"}, {70, "Dir = \\SUN14L-1"}, {10, "Dir = \\Holding"}});
    WriteTcpCommApp(root, port.port());
    port.release();
    DeviceProcess dev(root);
    ASSERT_TRUE(dev.ok());
    auto c = Connect(port.port());
    ASSERT_NE(c, nullptr) << dev.Log();
    ASSERT_EQ(c->WriteRegisters(kHoldSlot, 255, 0, 1, Bytes16(10)), 0);

    const GasAnalysis gulf = qx::test::Gas1();
    GasAnalysis ngl{};
    ngl.item[kGasC2H6] = 5.0f;
    ngl.item[kGasC3H8] = 45.0f;
    ngl.item[kGasIC4] = 15.0f;
    ngl.item[kGasNC4] = 25.0f;
    ngl.item[kGasIC5] = 5.0f;
    ngl.item[kGasNC5] = 5.0f;
    ASSERT_NO_FATAL_FAILURE(SetUpRun(*c, kGasSlot, 0, gulf, 800.0f, 80.0f));
    ASSERT_NO_FATAL_FAILURE(SetUpRun(*c, kLiquidSlot, 3, ngl, 500.0f, 60.0f));

    EXPECT_GT(WaitForRate(*c, kGasSlot), 0.0f) << dev.Log();
    EXPECT_GT(WaitForRate(*c, kLiquidSlot), 0.0f) << dev.Log();

    // The gas run's flowing density beside GERG-2008 at 800 psia, 80 degF.
    GergCompositionVector x{};
    LoadGergComposition(gulf, x);
    Gerg2008State g{};
    g.T = (80.0 - 32.0) / 1.8 + 273.15;
    g.P = 800.0 * 6.894757;
    ASSERT_EQ(kGergSolved, CalcGerg2008(g, x, nullptr));
    const std::optional<float> rhoF = Float(*c, kGasSlot, 32, 19);
    ASSERT_TRUE(rhoF.has_value());
    EXPECT_NEAR(*rhoF / (g.D * g.Mm), 1.0, 1.5e-3) << *rhoF << " " << g.D * g.Mm;
    // vapour at flowing conditions, no refusal
    EXPECT_FLOAT_EQ(Float(*c, kGasSlot, 32, 24 + 2).value_or(0), 1.0f);
    for (uint8_t slot : {kGasSlot, kLiquidSlot})
        for (uint16_t i : {uint16_t{0}, uint16_t{1}}) {
            const auto w = c->ReadRegisters(slot, 34, i, 1);
            ASSERT_TRUE(w.has_value());
            EXPECT_EQ(AsU32(*w) & 0x203u, 0u) << int(slot) << " 34." << i;
        }
    // The liquid run measures a liquid: liquid fraction 1 at flowing
    // conditions, a liquid's density.
    EXPECT_FLOAT_EQ(Float(*c, kLiquidSlot, 32, 24 + 1).value_or(0), 1.0f);
    EXPECT_GT(Float(*c, kLiquidSlot, 32, 19).value_or(0), 450.0f);

    dev.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(dev.Exit(60s), 0)) << dev.Log();
}

}  // namespace
}  // namespace qx::proctest
