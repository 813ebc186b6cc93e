// Light hydrocarbons: reference-fluid selection, CTL at the base
// temperature, the choice of the compressibility method, the vapour
// pressure, the observed-density search and its failure, and the limits.
#include <limits>

#include "LiquidRunFixture.h"

namespace qx::liquidtest {
namespace {

// Exercises the light-hydrocarbon calculation (commodity 8) on a simulated meter run by calling
// the library and reading back the state, errors and events it leaves. Tests that start from a
// base density go through FromBase, which takes a relative density, degF and an absolute pressure
// and runs the forward calculation; the inverse tests put an observed density in the state
// themselves. The round trips chain both directions on one run. Calculation cases get a run of
// their own because errors, events and one-time latches accumulate in it.
class LightRun : public RecordingRun {
public:
    LightRun() { config.Commodity = 8; }
    void FromBase(double rd60, double tF, double staticPsia)
    {
        // Flowing takes gauge pressure and derives the static pressure from it, so the absolute
        // value is stored again afterwards, free of rounding from the subtraction and addition.
        // The parameter hides the member, hence this->.
        Flowing(tF, staticPsia - atmosphericPsia);
        this->staticPsia = staticPsia;
        state.BaseDensity = rd60 * 999.016;
        ComputeTp27FromBase(*this, config, state);
    }
};

TEST(LightHydrocarbons, ReferenceRowsBracketTheBaseRelativeDensity)
{
    struct Case {
        double rd60;
        // The pair is closed below and open above: 0.507025 sits on a row and becomes the low
        // side, not the high one. Past the last row, as with 0.70, the last pair is kept.
        double lowRd, highRd;
    } cases[] = {
        {0.34, 0.325022, 0.355994}, {0.5, 0.470381, 0.507025}, {0.507025, 0.507025, 0.562827},
        {0.688, 0.664064, 0.688039}, {0.70, 0.664064, 0.688039},
    };
    for (const Case& c : cases) {
        LightRun run;
        run.state.BaseRelDensity = c.rd60;
        SelectReferenceFluids(run, run.config, run.state);
        EXPECT_EQ(run.state.ReferenceRd60[0], c.lowRd) << c.rd60;
        EXPECT_EQ(run.state.ReferenceRd60[1], c.highRd) << c.rd60;
    }
}

TEST(LightHydrocarbons, AtSixtyDegreesCtlIsOne)
{
    LightRun run;
    run.FromBase(0.5, 60.0, 14.696);
    EXPECT_NEAR(run.state.Ctl, 1.0, 1e-12);
    // At 60 degF and 0.5 the vapour pressure is about 132.869 psia, far above the 14.696 psia
    // given here, so CPL must be exactly 1 and not merely close.
    EXPECT_EQ(run.state.Cpl, 1.0) << "no pressure above the vapour pressure";
    EXPECT_EQ(run.state.Alpha60, 0.0);
    EXPECT_TRUE(run.errors.empty());
}

TEST(LightHydrocarbons, CtlFallsWithTemperature)
{
    // Starts above any CTL expected here, so the coldest case passes the first comparison and sets
    // the mark for the next one.
    double previous = 2.0;
    for (double t : {-40.0, 0.0, 60.0, 100.0, 130.0}) {
        LightRun run;
        run.FromBase(0.507025, t, 14.696);
        EXPECT_LT(run.state.Ctl, previous) << t;
        previous = run.state.Ctl;
        EXPECT_TRUE(run.errors.empty()) << t;
    }
}

TEST(LightHydrocarbons, CompressibilityMethodByRelativeDensity)
{
    struct Case {
        double rd60;
        // The switch is inclusive at 0.637. A nonzero CompressA shows which method ran, and 500
        // psia is high enough that both methods must give a CPL above 1.
        bool api1122;
    } cases[] = {{0.5, true}, {0.637, true}, {0.6370001, false}, {0.68, false}};
    for (const Case& c : cases) {
        LightRun run;
        run.FromBase(c.rd60, 80.0, 500.0);
        EXPECT_EQ(run.state.CompressA != 0.0, c.api1122) << c.rd60;
        EXPECT_GT(run.state.Cpl, 1.0) << c.rd60;
        EXPECT_GT(run.state.VaporPressure, 0.0f);
    }
}

TEST(LightHydrocarbons, VaporPressure)
{
    LightRun run;
    double pe = -1.0;
    Tp15VaporPressure(run, 60.0, 0.5, &pe);
    EXPECT_NEAR(pe, 132.869, 5e-4);
    // Outside the table the function must write 0 itself: pe still holds a positive pressure from
    // the call above, so a result left unwritten would show. 0.6760000001 is just past the upper
    // end.
    const double outside[] = {0.3, 0.6760000001, 0.8};
    for (double rd : outside) {
        Tp15VaporPressure(run, 60.0, rd, &pe);
        EXPECT_EQ(pe, 0.0) << rd;
    }
    // 0.68 is off the table and has a vapour pressure of 0, so the floor decides. 14.7 differs
    // from the fixture's default 14.696, which proves the run's own value is read.
    run.atmosphericPsia = 14.7;
    EXPECT_EQ(VaporPressureAtLeastAtmospheric(run, 60.0, 0.68), 14.7);
}

TEST(LightHydrocarbons, StaticPressureBelowVapourPressureGivesUnitCpl)
{
    // One density on each side of the 0.637 switch, so both compressibility methods are held to
    // the same rule.
    const double rds[] = {0.5, 0.65};
    for (double rd : rds) {
        LightRun run;
        run.FromBase(rd, 60.0, 10.0);
        EXPECT_EQ(run.state.Cpl, 1.0) << rd;
    }
}

TEST(LightHydrocarbons, Limits)
{
    struct Case {
        const char* what;
        double rd60, t;
        uint8_t extended;
        std::set<uint16_t> errors;
        uint16_t event;
        // With the extended range off, the density event logs the input (0.3); with it on, it logs
        // the limit that was passed (0.325022 or 0.688039). A 0 here means the value is not
        // compared.
        float logged;
    } cases[] = {
        {"light", 0.3, 60.0, 0, {144, 145}, 773, 0.3f},
        {"light extended", 0.3, 60.0, 1, {144, 172}, 773, 0.325022f},
        {"heavy extended", 0.70, 60.0, 1, {146}, 773, 0.688039f},
        {"hot", 0.6, 210.0, 1, {150, 178}, 767, 0.0f},
        {"above the mixture's critical temperature", 0.36, 100.0, 1, {152, 153}, 772, 1.0f},
    };
    for (const Case& c : cases) {
        LightRun run;
        run.config.ExtendedRange = c.extended;
        run.FromBase(c.rd60, c.t, 100.0);
        // Only the presence of the listed errors is checked, so a case may raise others as well.
        for (uint16_t e : c.errors)
            EXPECT_TRUE(run.HasError(e)) << c.what << " " << e;
        ASSERT_FALSE(run.events.empty()) << c.what;
        EXPECT_EQ(run.events[0].code, c.event) << c.what;
        if (c.logged != 0.0f) {
            EXPECT_EQ(run.events[0].newValue, c.logged) << c.what;
        }
        EXPECT_TRUE(AllFinite(run.state)) << c.what;
    }
    // Without the extended range the density is moved to the limit and written back: 0.35 *
    // 999.016 = 349.6556.
    LightRun clamped;
    clamped.config.ExtendedRange = 0;
    clamped.FromBase(0.3, 60.0, 100.0);
    EXPECT_NEAR(clamped.state.BaseDensity, 349.6556, 1e-9);

    LightRun hot;
    hot.config.ExtendedRange = 0;
    hot.FromBase(0.6, 210.0, 100.0);
    EXPECT_TRUE(hot.HasError(150));
    EXPECT_TRUE(hot.HasError(151));
    // 199.4 degF is 93 degC, or 366.15 K, the limit the event carries below. The IPTS-68
    // temperature must be clamped along with it, or the two fields would describe different
    // conditions.
    EXPECT_EQ(hot.state.FlowingTemperature, 199.4);
    EXPECT_EQ(hot.state.FlowingTemperature68, 199.44320555128417);
    EXPECT_NEAR(hot.events[0].newValue, (210.0 + 459.67) / 1.8, 1e-3) << "the event carries T itself";
    EXPECT_EQ(hot.events[0].oldValue, 366.15f) << "the limit stands in for the unset last value";
}

TEST(LightHydrocarbons, ObservedRelativeDensityLimits)
{
    const uint8_t extended[] = {0, 1};
    for (uint8_t e : extended) {
        LightRun run;
        run.config.ExtendedRange = e;
        run.Flowing(60.0, 100.0);
        run.state.FlowingDensity = 0.80 * 999.016;
        ComputeTp27FromObserved(run, run.config, run.state);
        EXPECT_TRUE(run.HasError(162));
        EXPECT_EQ(run.HasError(163), e == 0);
        ASSERT_FALSE(run.events.empty());
        EXPECT_EQ(run.events[0].code, 768);
        EXPECT_TRUE(run.events[0].always);
        // The clamp is 0.74 * 999.016 = 739.27184, applied only with the extended range off;
        // otherwise error 162 alone reports the excess.
        if (e == 0) {
            EXPECT_EQ(run.state.FlowingDensity, 739.27184);
        }
    }
}

TEST(LightHydrocarbons, ObservedDensityRoundTripReturnsTheBaseDensity)
{
    // Each fluid up to a temperature where it is still a liquid; none on a row
    // boundary of the vapour-pressure table, where Pe jumps.
    struct Fluid {
        double rd60, hottest;
    } fluids[] = {{0.36, 60.0}, {0.42, 100.0}, {0.5, 130.0}, {0.55, 130.0},
                  {0.6, 130.0}, {0.636, 130.0}, {0.66, 130.0}, {0.685, 130.0}};
    const double temps[] = {-40.0, 20.0, 60.0, 100.0, 130.0};
    const double pressures[] = {10.0, 200.0, 800.0};
    for (const Fluid& f : fluids) {
        for (double t : temps) {
            if (t > f.hottest)
                continue;
            for (double p : pressures) {
                LightRun run;
                run.FromBase(f.rd60, t, p);
                // The forward pass must be free of errors: a clamped input would no longer
                // correspond to f.rd60, and the comparison below would mean nothing.
                ASSERT_TRUE(run.errors.empty()) << f.rd60 << " " << t;
                const double observed = run.state.FlowingDensity;
                const double ctpl = run.state.Ctpl;
                // Cleared so that the base density found can only come from the search.
                run.state.BaseDensity = 0.0;
                ComputeTp27FromObservedWithPressure(run, run.config, run.state);
                const double rho60 = f.rd60 * 999.016;
                EXPECT_NEAR(run.state.BaseDensity, rho60, rho60 * 1e-6) << f.rd60 << " t " << t << " p " << p;
                EXPECT_NEAR(run.state.Ctpl, ctpl, 1e-6);
                EXPECT_EQ(run.state.NotConverged, 0);
                EXPECT_EQ(run.state.FlowingDensity, observed);
                // The first pass of the pressure loop sees the density before
                // its CPL; only the bracket and solved-value checks of the
                // heaviest fluids may have noticed that.
                run.errors.erase(165);
                run.errors.erase(167);
                EXPECT_TRUE(run.errors.empty()) << f.rd60 << " t " << t << " p " << p;
            }
        }
    }
}

TEST(LightHydrocarbons, FailedSearchOrPressureLoopRaisesTheNotConvergedError)
{
    struct Case {
        const char* what;
        double density;
        float fixedCtl;  // with CTL not computed
        // CalcStatus does not reveal every failure: the two fixed-CTL cases end with 0 there, and
        // only NotConverged and its error report them.
        uint8_t calcStatus;
    } cases[] = {
        {"a density no arithmetic can bracket", std::numeric_limits<double>::quiet_NaN(), 1.0f, 1},
        {"a fixed CTL of 0 no base density satisfies", 500.0, 0.0f, 0},
        // The low end moved to 0.35 reads 0 as the guesses do: the quadratic
        // step would divide by zero.
        {"guesses that read the same as the low end", 300.0, 0.0f, 0},
    };
    for (const Case& c : cases) {
        LightRun run;
        run.config.CtlComputed = 0;
        run.config.FixedCtl = c.fixedCtl;
        run.Flowing(60.0, 100.0);
        run.state.FlowingDensity = c.density;
        ComputeTp27FromObservedWithPressure(run, run.config, run.state);
        EXPECT_EQ(run.state.CalcStatus, c.calcStatus) << c.what;
        EXPECT_EQ(run.state.NotConverged, 1) << c.what;
        EXPECT_TRUE(run.HasError(kLiquidErrorNotConverged)) << c.what;
        // The input itself is handed back as the flowing density.
        if (!std::isnan(c.density)) {
            EXPECT_TRUE(AllFinite(run.state)) << c.what;
            // The search's working values are outside AllFinite, so they are checked separately
            // for a division by zero in the quadratic step.
            EXPECT_TRUE(std::isfinite(run.state.NextRd60)) << c.what;
            EXPECT_TRUE(std::isfinite(run.state.GuessRd60)) << c.what;
        }
    }
}

TEST(LightHydrocarbons, AlternateBasesRoundTrip)
{
    const uint8_t selects[] = {1, 2};
    for (uint8_t select : selects) {
        // Below the vapour pressure: CPL is 1 at Tb and at t alike.
        LightRun run;
        run.config.BaseTemperatureSelect = select;
        run.Flowing(90.0, 0.0);
        // Must follow Flowing, which has just set the static pressure to 14.696 psia.
        run.staticPsia = 10.0;
        run.state.FlowingDensity = 520.0;
        ComputeTp27AltBaseFromObserved(run, run.config, run.state);
        const double rhoB = run.state.BaseDensity;
        const double ctl = run.state.Ctl;
        EXPECT_EQ(run.state.FlowingDensity, 520.0);
        EXPECT_EQ(run.state.Cpl, 1.0);
        run.state.BaseDensity = rhoB;
        ComputeTp27AltBaseFromBase(run, run.config, run.state);
        EXPECT_NEAR(run.state.Ctl, ctl, 1e-7) << int(select);
        EXPECT_NEAR(run.state.FlowingDensity, 520.0, 520.0 * 1e-7) << int(select);
        // The base density stays at Tb in the record; any value at 60 degF used on the way must
        // not replace it.
        EXPECT_EQ(run.state.BaseDensity, rhoB);
        EXPECT_EQ(run.state.NotConverged, 0);
    }
}

}  // namespace
}  // namespace qx::liquidtest
