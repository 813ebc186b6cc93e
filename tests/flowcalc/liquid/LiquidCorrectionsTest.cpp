// Liquid correction factors by API MPMS 11.1 and the water method: rounding
// helpers, K-constant groups, limit alarms with their one-time events, the
// observed-density iteration, alternate bases and the dispatch pass.
#include <limits>

#include "LiquidRunFixture.h"

namespace qx::liquidtest {
namespace {

// Checks the correction library from its rounding helpers up to the dispatch pass. A test fills
// the configuration and flowing conditions of a RecordingRun, calls the library and compares the
// state, errors and events left behind. FromBase below drives the forward calculation directly,
// while the dispatch tests call ComputeCorrectionFactors, which takes the density from the
// configuration or the live input. Round trips feed the flowing density of one direction into the
// other. Event latches live in the configuration, so they outlast ClearRecords and tie successive
// passes on one run together.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct RoundCase {
    int n;
    double x;
    double expected;
};

TEST(LiquidRounding, HalvesGoAwayFromZeroOnTheFirstTwoExtraDigits)
{
    // The value is first brought to two digits more than asked, then halves go away from zero.
    // 0.12349999 to three places reads 0.12350 and gives 0.124, while 0.1234949 reads 0.12349 and
    // gives 0.123. Asking for 12 places gives the same ten as asking for 10.
    const RoundCase cases[] = {
        {3, 0.12349999, 0.124},
        {3, 0.1234949, 0.123},
        {3, -0.12350, -0.124},
        {12, 1.234567890123456, 1.2345678901},
        {10, 1.234567890123456, 1.2345678901},
        {0, 2.5, 3.0},
        {6, 1.0000004999, 1.000001},  // the first two extra digits read 50
    };
    for (const RoundCase& c : cases) {
        // Starts false, so the check proves that success is written and not just left alone.
        bool ok = false;
        EXPECT_EQ(RoundDigits(c.n, c.x, &ok), c.expected) << c.n << " " << c.x;
        EXPECT_TRUE(ok);
    }
}

TEST(LiquidRounding, SignificantDigitsFollowTheMagnitude)
{
    // The first field is unused here, since RoundSignificant works out the number of decimals from
    // the value itself.
    const RoundCase cases[] = {
        {0, 999.016, 999.016},
        {0, 999.01604, 999.016},
        {0, 0.00023, 0.00023},
        {0, 0.000230000004, 0.00023},
        {0, 0.0, 0.0},
        {0, 123456789.0126, 123456789.0},
        {0, 1234567890.0126, 1234567890.0126},  // a negative count means ten decimals
    };
    for (const RoundCase& c : cases)
        EXPECT_EQ(RoundSignificant(c.x), c.expected) << c.x;
}

TEST(LiquidRounding, UnprintableValuesPassUnroundedWithAnError)
{
    // Finite values can fail too: 1.0e15 and -3.0e300 are too large for the rounding and come back
    // unchanged, like the infinities.
    const double values[] = {kNaN, kInf, -kInf, 1.0e15, -3.0e300};
    for (double x : values) {
        bool ok = true;
        const double r = RoundDigits(10, x, &ok);
        EXPECT_FALSE(ok) << x;
        // NaN compares unequal even to itself, so it needs its own check.
        if (std::isnan(x))
            EXPECT_TRUE(std::isnan(r));
        else
            EXPECT_EQ(r, x);
        // RoundDigits has left the flag false; without this reset the next check would pass even
        // if RoundSignificant never touched it.
        ok = true;
        RoundSignificant(x, &ok);
        EXPECT_FALSE(ok) << x;
    }
}

TEST(LiquidHelpers, SignedPowerAndIpts68)
{
    struct PowerCase {
        // Whole exponents follow ordinary arithmetic, so -2 squared is 4. A fractional exponent on
        // a negative base takes the power of the magnitude and puts the sign back: -4 to the 0.5
        // gives -2, where std::pow would give NaN.
        double x, y, expected;
    } powers[] = {
        {2.0, 0.0, 1.0}, {-3.0, 1.0, -3.0}, {2.0, -2.0, 0.25}, {-2.0, 2.0, 4.0},
        {-2.0, 3.0, -8.0}, {-4.0, 0.5, -2.0}, {9.0, 0.5, 3.0},
    };
    for (const PowerCase& c : powers)
        EXPECT_DOUBLE_EQ(SignedPower(c.x, c.y), c.expected) << c.x << "^" << c.y;
    // The scale correction depends on the temperature and moves these points away from zero: 60
    // rises by about 0.0069 and -58, which is -50 degC, falls by about 0.0174.
    EXPECT_NEAR(ToIpts68(60.0), 60.0068748977356, 1e-12);
    EXPECT_NEAR(ToIpts68(-50.8), -50.816307301169886, 1e-12);
    EXPECT_NEAR(ToIpts68(-58.0), -58.01735963958123, 1e-12);
}

TEST(LiquidHelpers, DensityUnitsByUnitCode)
{
    RecordingRun run;
    struct UnitCase {
        // Code 11 is relative density, multiplied by 999.016. Code 10 is API gravity, 141360.764 /
        // (API + 131.5), so 10 gives 999.016. At -131.5 the divisor is 0 and the result is defined
        // as 0; the reverse conversion below maps 0 back to -131.5.
        uint8_t code;
        double value;
        double kgM3;
    } cases[] = {
        {0, 850.0, 850.0},
        {11, 0.85, 0.85 * 999.016},
        {10, 10.0, 141360.764 / 141.5},
        {10, -131.5, 0.0},
        {3, 0.85, 850.0},  // through the units engine
    };
    for (const UnitCase& c : cases) {
        run.inputUnit = c.code;
        EXPECT_NEAR(DensityToKgM3(run, kLiquidDensityInputRecord, c.value), c.kgM3, 1e-9) << int(c.code);
    }
    run.inputUnit = 10;
    EXPECT_EQ(DensityFromKgM3(run, kLiquidDensityInputRecord, 0.0), -131.5);
    EXPECT_NEAR(DensityFromKgM3(run, kLiquidDensityInputRecord, 141360.764 / 141.5), 10.0, 1e-9);
    run.inputUnit = 11;
    EXPECT_NEAR(DensityFromKgM3(run, kLiquidDensityInputRecord, 999.016), 1.0, 1e-12);
}

// One base-density pass of the library on the run's records.
int FromBase(RecordingRun& run, double rho60, double tF, double pPsig)
{
    // Sets both temperature scales and the static pressure along with the gauge pressure, so no
    // condition of an earlier pass on the same run survives.
    run.Flowing(tF, pPsig);
    run.state.BaseDensity = rho60;
    return ComputeApi11FromBase(run, run.config, run.state, 1);
}

TEST(LiquidApi11, RefinedProductGroupFollowsTheBaseDensity)
{
    struct GroupCase {
        // The density overrides the configured product: code 4 at 820 uses the jet-fuel constants.
        // A group boundary belongs to the denser side, as 838.3127 shows.
        uint8_t code;
        double rho60;
        double k0, k1, k2;
    } cases[] = {
        {4, 820.0, 330.301, 0, 0},           // jet fuels although gasolines are preferred
        {4, 1200.0, 192.4571, 0.2438, 0},    // beyond the range: the code's own group
        {4, 838.3127, 103.872, 0.2701, 0},   // the boundary is a fuel oil
        {1, 780.0, 1489.067, 0, -0.0018684}, // transition zone
        {2, 700.0, 192.4571, 0.2438, 0},
        {0, 700.0, 341.0957, 0, 0},
        {5, 900.0, 0, 0.34878, 0},
    };
    for (const GroupCase& c : cases) {
        RecordingRun run;
        run.config.Commodity = c.code;
        ASSERT_EQ(FromBase(run, c.rho60, 100.0, 0.0), 0);
        EXPECT_EQ(run.state.K0, c.k0) << c.rho60;
        EXPECT_EQ(run.state.K1, c.k1) << c.rho60;
        EXPECT_EQ(run.state.K2, c.k2) << c.rho60;
        // Alpha is K0/rho^2 + K1/rho + K2. For the transition zone at 780 that is 1489.067 /
        // 608400 - 0.0018684, about 0.000579, so the negative K2 still leaves a positive alpha.
        const double expectedAlpha = (c.k0 / run.state.BaseDensity + c.k1) / run.state.BaseDensity + c.k2;
        EXPECT_GT(run.state.Alpha60, 0.0);
        // alpha is taken at rho*, a little above rho60: slightly below the value at rho60.
        EXPECT_LT(run.state.Alpha60, expectedAlpha);
    }
}

TEST(LiquidApi11, CrudeAtSixtyDegreesAndNoPressureIsExactlyOne)
{
    RecordingRun run;
    ASSERT_EQ(FromBase(run, 850.0, 60.0, 0.0), 0);
    // Compared exactly, not within a tolerance: a residue in CTL or CPL would carry over into CTPL
    // and shift the flowing density away from 850.
    EXPECT_EQ(run.state.Ctl, 1.0);
    EXPECT_EQ(run.state.Cpl, 1.0);
    EXPECT_EQ(run.state.Ctpl, 1.0);
    EXPECT_EQ(run.state.FlowingDensity, 850.0);
    EXPECT_TRUE(run.errors.empty());
}

TEST(LiquidApi11, TemperatureClampAndOneTimeEvents)
{
    struct Case {
        uint8_t extended;
        std::set<uint16_t> errors;
        double t;
        // The value the event logs as new. When the temperature is clamped to 302 it is the input,
        // 310; when the extended range lets 310 through it is the limit, 302.
        float logged;
    } cases[] = {
        {0, {186, 187}, 302.0, 310.0f},
        {1, {186}, 310.0, 302.0f},
    };
    for (const Case& c : cases) {
        RecordingRun run;
        run.config.ExtendedRange = c.extended;
        FromBase(run, 850.0, 310.0, 0.0);
        EXPECT_EQ(run.errors, c.errors);
        EXPECT_EQ(run.state.FlowingTemperature, c.t);
        ASSERT_EQ(run.events.size(), 1u);
        EXPECT_EQ(run.events[0].code, 769);
        EXPECT_EQ(run.events[0].oldValue, 302.0f);
        EXPECT_EQ(run.events[0].newValue, c.logged);
        EXPECT_FALSE(run.events[0].always);
        EXPECT_EQ(LiquidLatch(run.config, 563), 1);

        // Clears only the fixture's errors and events. Latch 563 stays set in the configuration,
        // which is why the next pass at 320 degF is silent.
        run.ClearRecords();
        FromBase(run, 850.0, 320.0, 0.0);
        EXPECT_TRUE(run.events.empty()) << "a second pass out of range logs nothing";

        // Coming back into range logs the return event once, with the value logged at the
        // excursion as its old value, and releases the latch so that a later excursion can be
        // logged again.
        FromBase(run, 850.0, 100.0, 0.0);
        ASSERT_EQ(run.events.size(), 1u);
        EXPECT_EQ(run.events[0].code, 780);
        EXPECT_EQ(run.events[0].oldValue, c.logged);
        EXPECT_EQ(run.events[0].newValue, 100.0f);
        EXPECT_EQ(LiquidLatch(run.config, 563), 0);
    }
}

TEST(LiquidApi11, LimitsOfTheOtherInputs)
{
    struct Case {
        const char* what;
        uint8_t commodity;
        double rho60, t, p;
        uint8_t extended;
        // The sets are compared whole, so an extra error fails the case. With the extended range
        // on, only the first error of a pair is raised; the second goes with the clamp.
        std::set<uint16_t> errors;
        uint16_t event;
        // Each limit has a latch of its own, with low and high sides kept apart for temperature
        // (562, 563) and density (573, 574), so one alarm does not silence another.
        uint16_t latch;
    } cases[] = {
        {"cold", 0, 850.0, -60.0, 0.0, 0, {184, 185}, 769, 562},
        {"pressure", 0, 850.0, 60.0, 1600.0, 0, {188, 189}, 776, 576},
        {"pressure extended", 0, 850.0, 60.0, 1600.0, 1, {188}, 776, 576},
        {"light crude", 0, 600.0, 60.0, 0.0, 0, {192, 193}, 775, 573},
        {"light lube", 5, 700.0, 60.0, 0.0, 1, {202}, 775, 573},
        {"heavy", 3, 1170.0, 60.0, 0.0, 0, {190, 191}, 775, 574},
    };
    for (const Case& c : cases) {
        RecordingRun run;
        run.config.Commodity = c.commodity;
        run.config.ExtendedRange = c.extended;
        FromBase(run, c.rho60, c.t, c.p);
        EXPECT_EQ(run.errors, c.errors) << c.what;
        EXPECT_EQ(run.EventCodes(), std::vector<uint16_t>{c.event}) << c.what;
        EXPECT_EQ(LiquidLatch(run.config, c.latch), 1) << c.what;
        EXPECT_TRUE(AllFinite(run.state)) << c.what;
    }
}

TEST(LiquidApi11, SpecialApplicationAlphaIsClampedInTheSavedConfiguration)
{
    RecordingRun run;
    run.config.Commodity = 6;
    run.config.AlphaFromCommodity = 0;
    run.config.ExtendedRange = 0;
    // The library works per degF and the configuration holds per degC. The entered 0.00018 becomes
    // 0.0001 per degF, below the limit of 0.00023, and the clamped value is converted back before
    // it is saved: 0.00023 * 1.8 = 0.000414.
    run.alphaFactor = 1.0 / 1.8;  // configured in 1/degC
    run.config.Alpha60 = static_cast<float>(0.0001 * 1.8);
    run.Flowing(100.0, 0.0);
    ComputeCorrectionFactors(run);
    EXPECT_TRUE(run.HasError(180));
    EXPECT_TRUE(run.HasError(181));
    EXPECT_NEAR(run.config.Alpha60, 0.00023 * 1.8, 1e-9);
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.events[0].code, 770);
    EXPECT_TRUE(run.events[0].always) << "logged in approval mode too";
    // The state keeps alpha per degF whatever unit the configuration uses.
    EXPECT_NEAR(run.state.Alpha60, 0.00023, 1e-12);
}

TEST(LiquidApi11, InvalidCommodityAlphaGivesUnitFactors)
{
    struct Case {
        uint8_t commodity;
        // Commodity 6 takes its alpha from the configuration, but the fixture's default asks for
        // it from the commodity. That ends in unit factors without the not-converged error, unlike
        // the unknown codes.
        bool error;
    } cases[] = {{6, false}, {9, true}, {200, true}, {255, true}};
    for (const Case& c : cases) {
        RecordingRun run;
        // AlphaFromCommodity stays at its default of 1, which is what leaves commodity 6 without
        // an alpha.
        run.config.Commodity = c.commodity;
        run.config.DensityValue = 850.0f;
        run.Flowing(100.0, 200.0);
        ComputeCorrectionFactors(run);
        EXPECT_EQ(run.state.CalcStatus, 2) << int(c.commodity);
        EXPECT_EQ(run.state.Ctl, 1.0);
        EXPECT_EQ(run.state.Cpl, 1.0);
        EXPECT_EQ(run.state.Ctpl, 1.0);
        EXPECT_EQ(run.state.BaseDensity, 0.0);
        EXPECT_EQ(run.HasError(kLiquidErrorNotConverged), c.error) << int(c.commodity);
    }
}

TEST(LiquidApi11, EnteredAlphaWithZeroBaseDensityStaysFinite)
{
    const uint8_t commodities[] = {0, 6};
    for (uint8_t code : commodities) {
        RecordingRun run;
        run.config.Commodity = code;
        run.config.AlphaFromCommodity = 0;
        // An entered alpha avoids the K constants, which would be divided by the base density, so
        // this reaches the later steps with a density of 0.
        run.config.Alpha60 = 0.0005f;
        ASSERT_EQ(FromBase(run, 0.0, 100.0, 500.0), 0);
        EXPECT_TRUE(AllFinite(run.state));
        EXPECT_EQ(run.state.Cpl, 1.0);
        // The density limit still reports the zero, under a code that depends on the commodity.
        EXPECT_TRUE(run.HasError(code == 0 ? 192 : 204));
    }
}

TEST(LiquidWater, FactorsAtTwentyDegrees)
{
    RecordingRun run;
    run.config.Commodity = 7;
    ASSERT_EQ(FromBase(run, 999.0, 68.0, 100.0), 0);
    // Degrees Fahrenheit above the freezing point: 68 - 32. At 100 psig the polynomial below gives
    // 1 + 3.1636e-6 * 100, rounded to 1.000316.
    const double u = 36.0;
    EXPECT_EQ(run.state.Ctl, WaterDensity(20.0) / 999.016);
    EXPECT_EQ(run.state.Cpl, RoundDigits(6, 1 + (3.4984e-6 - 1.2487e-8 * u + 8.85253e-11 * u * u) * 100.0));
    // Rounding a second time changes nothing, so the density already comes out with three decimals
    // and the CTL above is a ratio of that rounded value.
    EXPECT_EQ(WaterDensity(20.0), RoundDigits(3, WaterDensity(20.0)));
    EXPECT_EQ(run.state.Alpha60, 0.0);
    EXPECT_DOUBLE_EQ(run.state.FlowingDensity, 999.0 * run.state.Ctpl);
}

// Base -> observed -> base over each commodity's range.
TEST(LiquidApi11, ObservedDensityRoundTripReturnsTheBaseDensity)
{
    struct Range {
        uint8_t code;
        // Code 6 is the only row with 0: it has no constants of its own and uses the entered
        // 0.0005.
        uint8_t alphaFromCommodity;
        double low, high;
    } ranges[] = {
        {0, 1, 611.0, 1163.0}, {1, 1, 611.0, 1163.0}, {2, 1, 611.0, 1163.0}, {3, 1, 611.0, 1163.0},
        {4, 1, 611.0, 1163.0}, {5, 1, 801.0, 1163.0}, {6, 0, 611.0, 1163.0}, {7, 1, 990.0, 1000.0},
    };
    const double temps[] = {-58.0, 0.0, 59.0, 140.0, 302.0};
    const double pressures[] = {0.0, 300.0, 1500.0};
    for (const Range& r : ranges) {
        // Nine densities including both ends; for 611 to 1163 the step is 69, which takes the
        // refined products through several constant groups.
        for (int i = 0; i <= 8; ++i) {
            const double rho60 = r.low + (r.high - r.low) * i / 8.0;
            for (double t : temps) {
                for (double p : pressures) {
                    RecordingRun run;
                    run.config.Commodity = r.code;
                    run.config.AlphaFromCommodity = r.alphaFromCommodity;
                    run.config.Alpha60 = 0.0005f;
                    ASSERT_EQ(FromBase(run, rho60, t, p), 0);
                    const double observed = run.state.FlowingDensity;
                    // Wiped so that the search cannot succeed by finding the answer still in the
                    // record.
                    run.state.BaseDensity = 0.0;
                    ComputeApi11FromObserved(run, run.config, run.state);
                    EXPECT_NEAR(run.state.BaseDensity, rho60, rho60 * 1e-6)
                        << int(r.code) << " rho60 " << rho60 << " t " << t << " p " << p;
                    EXPECT_EQ(run.state.NotConverged, 0);
                    // Exact: the observed density is an input here, and the search must hand it
                    // back untouched although it tries other densities on the way.
                    EXPECT_EQ(run.state.FlowingDensity, observed);
                }
            }
        }
    }
}

TEST(LiquidApi11, ObservedDensityBeyondEveryGuessEndsAfterFifteenPasses)
{
    RecordingRun run;
    run.Flowing(60.0, 0.0);
    // At 60 degF and 0 psig the flowing density equals the base density, so nothing within the
    // limits checked below can reach 2000.
    run.state.FlowingDensity = 2000.0;
    EXPECT_NE(ComputeApi11FromObserved(run, run.config, run.state), 0);
    EXPECT_TRUE(run.HasError(208));
    // The second error of the pair belongs to the clamp, and the fixture has the extended range
    // on.
    EXPECT_FALSE(run.HasError(209));
    EXPECT_TRUE(run.HasError(kLiquidErrorNotConverged));
    EXPECT_EQ(run.state.NotConverged, 1);
    EXPECT_EQ(run.state.FlowingDensity, 2000.0);
    // Even a failed search leaves a base density inside the limits and not a runaway guess.
    EXPECT_GE(run.state.BaseDensity, 610.6);
    EXPECT_LE(run.state.BaseDensity, 1163.5);
}

TEST(LiquidApi11, AlternateBasesRoundTrip)
{
    const uint8_t selects[] = {1, 2};
    const uint8_t commodities[] = {0, 2, 5};
    for (uint8_t select : selects) {
        for (uint8_t code : commodities) {
            RecordingRun run;
            run.config.Commodity = code;
            run.config.BaseTemperatureSelect = select;
            // The alternate base temperatures are 15 and 20 degC, given in degF.
            const double tb = select == 1 ? 59.0 : 68.0;
            run.Flowing(120.0, 400.0);
            run.state.FlowingDensity = 850.0;
            ComputeApi11AltBaseFromObserved(run, run.config, run.state);
            const double rhoB = run.state.BaseDensity;
            const double ctl = run.state.Ctl;
            EXPECT_EQ(run.state.FlowingDensity, 850.0);

            // The density at Tb read back as a base density gives the same factors.
            run.state.BaseDensity = rhoB;
            ComputeApi11AltBaseFromBase(run, run.config, run.state);
            EXPECT_NEAR(run.state.FlowingDensity, 850.0, 850.0 * 1e-6) << int(select) << " " << int(code);
            EXPECT_NEAR(run.state.Ctl, ctl, 1e-8);
            EXPECT_EQ(run.state.BaseDensity, rhoB);

            // And the density at Tb is the 60 degF density carried to Tb.
            RecordingRun at60;
            at60.config.Commodity = code;
            at60.Flowing(120.0, 400.0);
            at60.state.FlowingDensity = 850.0;
            ComputeApi11FromObserved(at60, at60.config, at60.state);
            // Read before FromBase runs on the same record and replaces its flowing conditions.
            const double rho60 = at60.state.BaseDensity;
            // At 0 psig CPL is 1, so this pass applies the temperature correction alone and its
            // flowing density is the density at Tb.
            FromBase(at60, rho60, tb, 0.0);
            EXPECT_NEAR(rhoB, at60.state.FlowingDensity, 1e-6 * rhoB);
        }
    }
}

TEST(LiquidApi11, FixedFactorsTakePrecedence)
{
    struct Case {
        // Enabled outranks computed: with enabled at 0 the factor is 1 even though computed is 1.
        // Enabled but not computed takes the fixed value, and both set takes the factor passed in.
        uint8_t ctlEnabled, ctlComputed, cplEnabled, cplComputed;
        double ctl, cpl;
    } cases[] = {
        {0, 1, 0, 1, 1.0, 1.0},
        {1, 0, 1, 0, 0.9876543, 1.0012345},
        {1, 1, 1, 1, 0.95, 1.01},
    };
    for (const Case& c : cases) {
        RecordingRun run;
        run.config.CtlEnabled = c.ctlEnabled;
        run.config.CtlComputed = c.ctlComputed;
        run.config.CplEnabled = c.cplEnabled;
        run.config.CplComputed = c.cplComputed;
        // Fixed factors are rounded to seven decimals, 0.98765432 to 0.9876543, which also removes
        // the float's excess digits and allows the exact comparison below.
        run.config.FixedCtl = 0.98765432f;
        run.config.FixedCpl = 1.00123451f;
        ApplyFixedFactors(run, run.config, run.state, 0.95, 1.01);
        EXPECT_EQ(run.state.Ctl, c.ctl);
        EXPECT_EQ(run.state.Cpl, c.cpl);
        EXPECT_EQ(run.state.Ctpl, c.ctl * c.cpl);
    }
}

TEST(LiquidDispatch, DensityInputsAndBaseConditions)
{
    struct Case {
        const char* what;
        uint8_t entered, observed;
        // The base pressure matters only for an entered base density. 14.696 psia and 101.325 kPa,
        // about 14.69595 psia, both count as the standard base; 14.73 psia makes the pass skip.
        float basePressure;
        bool runs;
    } cases[] = {
        {"live density", 0, 0, 14.73f, true},
        {"entered observed", 1, 1, 14.73f, true},
        {"entered base at 14.696 psia", 1, 0, 14.696f, true},
        {"entered base at 101.325 kPa", 1, 0, static_cast<float>(101.325 * 0.1450377377), true},
        {"entered base at 14.73 psia", 1, 0, 14.73f, false},
    };
    for (const Case& c : cases) {
        RecordingRun run;
        run.config.DensityEntered = c.entered;
        run.config.DensityIsObserved = c.observed;
        run.config.DensityValue = 850.0f;
        run.config.DensityFactor = 1.0f;
        run.liveDensity = 850.0f;
        run.state.BasePressurePsia = c.basePressure;
        // A marker: a skipped pass must leave the previous factors in place, while one that runs
        // overwrites it.
        run.state.Ctl = 0.5;  // the previous pass
        run.Flowing(100.0, 200.0);
        ComputeCorrectionFactors(run);
        EXPECT_EQ(run.state.PassStatus, c.runs ? 0 : kLiquidPassSkipped) << c.what;
        EXPECT_EQ(run.state.Ctl == 0.5, !c.runs) << c.what;
        // Unaligned in the packed record: compared by value.
        const float display = run.config.DensityForDisplay;
        EXPECT_EQ(display, 850.0f) << c.what;
        if (c.runs) {
            EXPECT_EQ(run.state.DensityInput, 850.0) << c.what;
        }
        // An entered density leaves the raw live reading at 0, although the fixture offers 850.
        EXPECT_EQ(run.state.LiveDensityRaw, c.entered ? 0.0f : 850.0f) << c.what;
    }
}

TEST(LiquidDispatch, AnUnprintableDensityGivesUnitFactorsAndAnError)
{
    const uint8_t commodities[] = {0, 4, 6, 7, 8};
    const double densities[] = {kNaN, kInf};
    for (uint8_t code : commodities) {
        for (uint8_t observed = 0; observed <= 1; ++observed) {
            for (double d : densities) {
                RecordingRun run;
                run.config.Commodity = code;
                // Commodity 6 needs the entered alpha; otherwise it would fail for want of an
                // alpha before the density mattered.
                run.config.AlphaFromCommodity = code != 6;
                run.config.Alpha60 = 0.0005f;
                run.config.DensityIsObserved = observed;
                run.config.DensityValue = static_cast<float>(d);
                run.Flowing(80.0, 100.0);
                ComputeCorrectionFactors(run);
                EXPECT_TRUE(run.HasError(kLiquidErrorNotConverged)) << int(code) << " " << d;
                // The bad density is reported but does not spread: CTPL falls back to 1 and the
                // base density to 0.
                EXPECT_EQ(run.state.Ctpl, 1.0) << int(code) << " " << d;
                EXPECT_EQ(run.state.BaseDensity, 0.0) << int(code) << " " << d;
            }
        }
    }
}

TEST(LiquidDispatch, NoCommodityOrInputLetsANaNOut)
{
    const double densities[] = {0.0, 1.0, 850.0, 5000.0, kNaN, kInf};
    const double temps[] = {-100.0, 60.0, 500.0, kNaN};
    // An int, because a uint8_t wraps from 255 to 0 and the loop would not end.
    for (int code = 0; code <= 255; ++code) {
        for (uint8_t alpha = 0; alpha <= 1; ++alpha) {
            for (uint8_t observed = 0; observed <= 1; ++observed) {
                for (double d : densities) {
                    for (double t : temps) {
                        RecordingRun run;
                        run.config.Commodity = static_cast<uint8_t>(code);
                        run.config.AlphaFromCommodity = alpha;
                        run.config.Alpha60 = 0.0005f;
                        run.config.DensityIsObserved = observed;
                        run.config.DensityValue = static_cast<float>(d);
                        // A NaN temperature goes straight into the state. AllFinite does not look
                        // at the temperatures, so the check covers what the library makes of it.
                        run.Flowing(t, 500.0);
                        ComputeCorrectionFactors(run);
                        // ASSERT stops at the first failing combination, which the message
                        // identifies, instead of reporting thousands of them.
                        ASSERT_TRUE(AllFinite(run.state))
                            << code << " alpha " << int(alpha) << " observed " << int(observed) << " d " << d
                            << " t " << t;
                        // The library can write a clamped alpha back into the configuration, so a
                        // NaN could also escape there and persist into later passes.
                        ASSERT_TRUE(std::isfinite(run.config.Alpha60));
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace qx::liquidtest
