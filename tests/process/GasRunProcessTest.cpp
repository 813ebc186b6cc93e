// The device program with an orifice and a turbine run on GERG-2008 and
// the relative density 3.20 left at its cold default, set up and fed as a
// host does it over the own protocol on TCP: the gas analysis, the Z
// method, the static pressures and temperatures, the orifice's DP and the
// turbine's pulses from a Holding Registers app. What the host reads back
// is what an independent calculation on the double-precision GERG-2008
// gives: base density, mass rate and Qb within 5 ppm, the turbine's
// flowing density P M / (Zf R T), and GERG-2008's speed of sound in the
// gas-factor register 78.19 within 1e-5.
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "../flowcalc/aga3/Aga3Reference.h"
#include "DeviceProcess.h"
#include "support/Loopback.h"
#include "support/QxHostClient.h"

namespace qx::proctest {
namespace {

using qx::test::QxHostClient;

constexpr uint8_t kHold = 4, kOrifice = 5, kTurbine = 6;

const GasAnalysis kGas{{2.0f, 6.0f, 0.25f, 0.01f, 0.7f, 77.824f, 8.0f, 3.0f, 0.3f, 0.15f, 0.165f, 0.05f, 0.215f,
                        0.088f, 0.024f, 0.015f, 0.009f, 0.5f, 0.2f, 0.4f, 0.1f}};

std::string F32(float f) { return std::string(reinterpret_cast<const char*>(&f), 4); }
std::string U8(uint8_t v) { return std::string(1, static_cast<char>(v)); }
std::string Ref(uint8_t app, uint8_t array, uint16_t index)
{
    std::string r{static_cast<char>(app), static_cast<char>(array)};
    r.append(reinterpret_cast<const char*>(&index), 2);
    return r;
}
double Rel(double a, double b) { return std::fabs(a - b) / std::fabs(b); }

class GasRunProcessTest : public qx::test::TempRootTest {
protected:
    std::unique_ptr<QxHostClient> Connect(uint16_t port, std::chrono::seconds limit)
    {
        QxHostClient::Options o;
        o.station = "QUORRALIX ";
        o.code = "9517";
        o.timeoutMs = 5000;
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            if (auto c = QxHostClient::ConnectTcp(port, o); c && c->ok() && c->Poll() == 'T')
                return c;
            std::this_thread::sleep_for(50ms);
        }
        return nullptr;
    }
};

TEST_F(GasRunProcessTest, AHostReadsTheGasOfGerg2008WithTheDefaultRelativeDensity)
{
    qx::test::PortReservation port;
    ASSERT_NE(port.port(), 0);
    WriteTableAfterFixedApps(root, {{10, "Dir = \\Holding"}, {4, "Dir = \\AGA3-1"}, {5, "Dir = \\AGA7-1"}});
    WriteTcpCommApp(root, port.port());
    DeviceProcess dev(root);
    auto host = Connect(port.port(), qx::test::Emulated() ? 120s : 30s);
    ASSERT_TRUE(host) << dev.Log();

    const auto write = [&](uint8_t app, uint8_t array, uint16_t index, uint16_t count, const std::string& v) {
        EXPECT_EQ(host->WriteRegisters(app, array, index, count, v), 0)
            << int{app} << "." << int{array} << "." << index;
    };
    const auto f32 = [&](uint8_t app, uint8_t array, uint16_t index) {
        const auto b = host->ReadRegisters(app, array, index, 1);
        float v = -1.0f;
        if (b && b->size() == 4u)
            std::memcpy(&v, b->data(), 4);
        return static_cast<double>(v);
    };
    // The holding registers: the orifice's DP (4.0.0, inH2O) and the
    // turbine's pulses of a second (4.0.1).
    const uint16_t holding = 10;
    write(kHold, 255, 0, 1, std::string(reinterpret_cast<const char*>(&holding), 2));
    write(kHold, 0, 0, 1, F32(50.0f));
    write(kHold, 0, 1, 1, F32(100.0f));
    std::string analysis;
    for (float v : kGas.item)
        analysis += F32(v);
    for (uint8_t run : {kOrifice, kTurbine}) {
        EXPECT_EQ(f32(run, 3, 20), 0.6f) << "the cold default";
        write(run, 3, 21, 21, analysis);
        write(run, 0, 12, 1, U8(17));
        write(run, 77, 20, 1, U8(1));  // the speed of sound of 78.19
    }
    // The orifice at 500 psia and 60 degF.
    write(kOrifice, 3, 78, 1, F32(500.0f));
    write(kOrifice, 3, 4, 1, F32(60.0f));
    write(kOrifice, 4, 1, 1, Ref(kHold, 0, 0));
    // The turbine: 10 pulses per cubic foot, 514.73 psia and 40 degF fixed,
    // base 14.73 psia and 60 degF, Fp, Ft and the supercompressibility.
    write(kTurbine, 4, 3, 1, Ref(kHold, 0, 1));
    write(kTurbine, 7, 3, 1, F32(10.0f));
    write(kTurbine, 6, 6, 1, U8(1));
    write(kTurbine, 7, 5, 1, F32(514.73f));
    write(kTurbine, 3, 4, 1, F32(40.0f));
    write(kTurbine, 7, 15, 1, F32(14.73f));
    write(kTurbine, 7, 16, 1, F32(60.0f));
    write(kTurbine, 6, 0, 1, U8(7));
    write(kTurbine, 6, 1, 1, U8(0));

    const qx::gasref::RefGasState orifice = qx::gasref::GergReference(kGas, 60.0, 14.73, 60.0, 500.0);
    const qx::gasref::RefGasState turbine = qx::gasref::GergReference(kGas, 60.0, 14.73, 40.0, 514.73);
    const qx::aga3ref::RefCase c{1.0, 2.067, 500.0, 50.0, 60.0, qx::gasref::RelDensityOf(orifice.rhoB, 0.99959),
                                 1.3, 0.010268, 2};
    const qx::aga3ref::RefResult want = qx::aga3ref::Reference(c, orifice.Zb, orifice.Zf, 0.99959);
    const double qb7 = 36000.0 * (514.73 / 14.73) * (519.67 / 499.67) * turbine.Zb / turbine.Zf;

    // Calc periods of a second: the runs take the settings within a few.
    const auto settled = [&] {
        return Rel(f32(kOrifice, 7, 33), want.Qb) < 5e-6 && Rel(f32(kTurbine, 7, 6), qb7) < 5e-6;
    };
    const auto until = Clock::now() + (qx::test::Emulated() ? 180s : 60s);
    while (!settled() && Clock::now() < until)
        std::this_thread::sleep_for(250ms);

    EXPECT_LT(Rel(f32(kOrifice, 7, 33), want.Qb), 5e-6) << "orifice Qb";
    EXPECT_LT(Rel(f32(kOrifice, 7, 45), orifice.rhoB), 5e-6) << "orifice base density";
    EXPECT_LT(Rel(f32(kOrifice, 7, 41), want.qm), 5e-6) << "orifice mass rate";
    EXPECT_LT(Rel(f32(kOrifice, 78, 19), orifice.speedOfSound * 3.28084), 1e-5) << "orifice speed of sound, ft/s";
    EXPECT_LT(Rel(f32(kTurbine, 7, 6), qb7), 5e-6) << "turbine Qb";
    EXPECT_LT(Rel(f32(kTurbine, 7, 50), turbine.rhoB), 5e-6) << "turbine base density";
    EXPECT_LT(Rel(f32(kTurbine, 7, 52), qb7 * turbine.rhoB), 5e-6) << "turbine mass rate";
    EXPECT_LT(Rel(f32(kTurbine, 7, 51), qx::gasref::FlowingDensity(514.73, 40.0, turbine.molarMass, turbine.Zf)),
              5e-6)
        << "turbine flowing density";
    EXPECT_LT(Rel(f32(kTurbine, 78, 19), turbine.speedOfSound * 3.28084), 1e-5) << "turbine speed of sound, ft/s";
    for (uint8_t run : {kOrifice, kTurbine})
        EXPECT_EQ(f32(run, 3, 20), 0.6f) << "3.20 stays as entered";

    dev.Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(dev.Exit(), 0)) << dev.Log();
}

}  // namespace
}  // namespace qx::proctest
