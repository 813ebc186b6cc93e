// The selectable-units gas runs built on the orifice run (orifice, cone,
// nozzle, wedge) as the device runs them: DP, static pressure and
// temperature from holding registers, 3.20 left at its cold default, a Z
// method on the full analysis. Each bills on the gas it calculates: the base
// density, the mass rate and Qb (the nozzle's at flowing conditions, its
// default) against its meter equation written here on
// the double-precision equations of state; the flowing density (32.19) is
// P M / (Zf R T); 78.19 with GERG-2008 is GERG-2008's speed of sound.
#include <gtest/gtest.h>

#include <cmath>

#include "../flowcalc/GasReference.h"
#include "SuClassRunFixture.h"
#include "qxCommon/AppLock.h"
#include "suApp/suNozzle/SuNozzleApp.h"
#include "suApp/suVCone/SuVConeApp.h"
#include "suApp/suWedge/SuWedgeApp.h"

namespace qx::sugastest {
namespace {

using qx::suaga3test::kHoldSlot;

constexpr double kKgM3PerLbmFt3 = 16.01846;
constexpr double kPi = 3.14159265358979323846;

const GasAnalysis kGas{{2.0f, 6.0f, 0.25f, 0.01f, 0.7f, 77.824f, 8.0f, 3.0f, 0.3f, 0.15f, 0.165f, 0.05f, 0.215f,
                        0.088f, 0.024f, 0.015f, 0.009f, 0.5f, 0.2f, 0.4f, 0.1f}};

double Rel(double a, double b) { return std::fabs(a - b) / std::fabs(b); }

class SuGasConditionsTest : public qx::suclassruntest::SuClassRunTest {
protected:
    void TearDown() override
    {
        SuClassRunTest::TearDown();
        for (uint8_t t : {kSuVConeAppType, kSuNozzleAppType, kSuWedgeAppType})
            RegisterAppClass(t, nullptr);
    }
    CsuAga3App* Run() const { return dynamic_cast<CsuAga3App*>(GetApp(kSlot)); }

    // At 500 psia and 68 degF (the bores' reference temperature), 50 inH2O:
    // a fixed coefficient, no expansion factor, the static pressure at the
    // upstream tap, compressibility on; base 60 degF and 14.73 psia.
    void Setup(uint8_t zMethod)
    {
        ASSERT_EQ(SetReg<float>(7, 10, 14.73f), 4);
        ASSERT_EQ(SetReg<float>(7, 11, 60.0f), 4);
        ASSERT_EQ(SetReg<float>(3, 13, 0.99959f), 4);
        ASSERT_EQ(SetReg<float>(3, 12, 0.6f), 4);
        ASSERT_EQ(SetReg<uint8_t>(77, 20, 1), 1);
        for (uint16_t i = 0; i < 21; ++i)
            ASSERT_EQ(SetReg<float>(3, static_cast<uint16_t>(21 + i), kGas.item[i]), 4);
        ASSERT_EQ(SetReg<uint8_t>(0, 12, zMethod), 1);
        AppLockHold lock(Run());
        TubeConfig& c = Run()->Config();
        c.calc.bits480 = static_cast<uint8_t>((c.calc.bits480 & ~kAga3Opt07CdIteration) | kAga3Opt07UpstreamTap);
        c.calc.bits481 = static_cast<uint8_t>((c.calc.bits481 & ~kAga3Opt08Expansion) | kAga3Opt08Fpv);
        Run()->State().recalcRequest = 1;
    }
    // The period's results, in the internal units (kg/h, m3/h, kg/m3).
    struct Results {
        double qm, Qb, baseDensity, flowingDensity, relDensity, speedOfSound, extension;
    };
    Results Periods()
    {
        Pass(3 * Reg<uint16_t>(1, 6) + 2);
        AppLockHold lock(Run());
        const Aga3CalcBlock& b = Run()->CalcBlock();
        const double toKgM3 = Run()->CalcUnits().densityToKgM3;
        float rhoF = 0.0f, sound = 0.0f;
        EXPECT_EQ(AppRegisterGet(kSlot, 32, 19, &rhoF, 4), 4);
        EXPECT_EQ(AppRegisterGet(kSlot, 78, 19, &sound, 4), 4);
        return Results{b.qm, b.Qb, b.baseDensity * toKgM3, rhoF * toKgM3, b.relDensity, sound, b.extension};
    }
    bool NoCalcError(int code)
    {
        AppLockHold lock(Run());
        return !Run()->IsCalcErrorSet(code);
    }
};

// qm of a run's meter equation (kg/h) at the reference gas's flowing density.
using MeterEquation = double (*)(const CsuAga3App& run, double rhoFKgM3);

double OrificeQm(const CsuAga3App& run, double rhoF)
{
    // 2 in in 4.026 in, C 0.6; mm, mbar, kg/m3 to kg/h.
    const suaga3::SuAga3CalcUnits& u = run.CalcUnits();
    const double d = 2.0 * u.dimensionToMm, D = 4.026 * u.dimensionToMm, beta = d / D;
    const double Ev = 1.0 / std::sqrt(1.0 - std::pow(beta, 4));
    return 0.036 * kPi / 4.0 * Ev * d * d * 0.6 * std::sqrt(2.0 * rhoF * 50.0 * u.dpToMbar);
}

double NozzleQm(const CsuAga3App& run, double rhoF) { return OrificeQm(run, rhoF); }

double ConeQm(const CsuAga3App& run, double rhoF)
{
    // 3 in cone in a 4 in pipe, Cf 0.6; lbm/h from inches, inH2O and lbm/ft3.
    const auto& cone = dynamic_cast<const CsuVConeApp&>(run);
    const suvcone::SuVConeCalcUnits& u = cone.ConeUnits();
    const double Din = 4.0 * u.dimensionToInch, b2 = 1.0 - 9.0 / 16.0, b4 = b2 * b2;
    const double hw = 50.0 * u.dpToInH2O, psia = 500.0 * u.si.staticToPsia;
    const double Y = 1.0 - (0.649 + 0.696 * b4) * hw * 0.036092 / (1.3 * psia);
    const double S = std::sqrt(2.0 * rhoF / kKgM3PerLbmFt3 * hw);
    return b2 * 253.9036 / std::sqrt(1.0 - b4) * Din * Din * Y * S * 0.6 * u.lbToKg;
}

double WedgeQm(const CsuAga3App& run, double rhoF)
{
    // the fixed coefficient 3.56 at the element's reference temperature
    return 3.56 * 253.90363 * std::sqrt(2.0 * rhoF * 50.0 * run.CalcUnits().dpToMbar);
}

TEST_F(SuGasConditionsTest, EachRunBillsOnTheGasItsZMethodCalculates)
{
    RegisterAppClass(kSuVConeAppType, CreateSuVConeApp);
    RegisterAppClass(kSuNozzleAppType, CreateSuNozzleApp);
    RegisterAppClass(kSuWedgeAppType, CreateSuWedgeGasApp);
    struct Case {
        const char* what;
        uint8_t type;
        float bore;  // 7.8, in; the wedge follows its H/D
        MeterEquation qm;
    };
    const Case runs[] = {
        {"orifice", kSuAga3AppType, 2.0f, OrificeQm},
        {"cone", kSuVConeAppType, 3.0f, ConeQm},
        {"nozzle", kSuNozzleAppType, 2.0f, NozzleQm},
        {"wedge", kSuWedgeAppType, 0.0f, WedgeQm},
    };
    for (const Case& r : runs)
        for (uint8_t zMethod : {uint8_t{12}, uint8_t{17}}) {
            SCOPED_TRACE(testing::Message() << r.what << ", Z method " << int{zMethod});
            ASSERT_NO_FATAL_FAILURE(StartClassRun(r.type, 50.0f, 500.0f, 68.0f));
            ASSERT_NE(Run(), nullptr);
            EXPECT_FLOAT_EQ(Reg<float>(3, 20), 0.6f) << "the cold default";
            ASSERT_GT(SetReg<float>(7, 9, r.type == kSuVConeAppType ? 4.0f : 4.026f), 0);
            if (r.bore > 0.0f) {
                ASSERT_EQ(SetReg<float>(7, 8, r.bore), 4);
            }
            if (r.type == kSuVConeAppType) {
                ASSERT_EQ(SetReg<float>(7, 13, 1.3f), 4);
            }
            ASSERT_NO_FATAL_FAILURE(Setup(zMethod));
            const Results got = Periods();

            const qx::gasref::RefGasState ref = qx::gasref::Reference(zMethod, kGas, 60.0, 14.73, 68.0, 500.0);
            const double rhoB = ref.rhoB * kKgM3PerLbmFt3;
            const double rhoF = qx::gasref::FlowingDensity(500.0, 68.0, ref.molarMass, ref.Zf) * kKgM3PerLbmFt3;
            const double qm = r.qm(*Run(), rhoF);
            // the relative density in the run's SI row (kPa, K)
            const double G = rhoB * 0.99959 * 8314.51 * (519.67 / 1.8) / (14.73 * 6894.757 * 28.9625);
            EXPECT_LT(Rel(got.relDensity, G), 5e-6) << "G";
            EXPECT_LT(Rel(got.baseDensity, rhoB), 5e-6) << "base density";
            EXPECT_LT(Rel(got.flowingDensity, rhoF), 5e-6) << "flowing density";
            EXPECT_LT(Rel(got.qm, qm), 5e-6) << "mass rate";
            // the nozzle's volume is at flowing conditions unless 31.4 asks for base
            const double rhoV = r.type == kSuNozzleAppType ? rhoF : rhoB;
            EXPECT_LT(Rel(got.Qb, qm / rhoV), 5e-6) << "Qb";
            if (zMethod == 17) {
                EXPECT_LT(Rel(got.speedOfSound, ref.speedOfSound), 1e-5) << "speed of sound, m/s";
            }
            if (r.type == kSuWedgeAppType) {
                // the wedge's extension is sqrt(psia x inH2O / degR)
                EXPECT_LT(Rel(got.extension, std::sqrt(500.0 * 50.0 / 527.67)), 2e-6) << "extension";
            }
            EXPECT_TRUE(NoCalcError(kCalcErrInvalidZMethod));
            StopRun();
        }
}

}  // namespace
}  // namespace qx::sugastest
