// Light hydrocarbons: CTL from two bracketing reference fluids, CPL by API
// 11.2.2 or 11.2.1 above the equilibrium vapour pressure.
#include <cmath>

#include "flowcalc/liquid/LiquidCorrections.h"
#include "flowcalc/liquid/LiquidLimits.h"
#include "qxCommon/UnitConstants.h"

namespace {

// One reference fluid: relative density at 60 degF, critical temperature in kelvin, the zc and
// rhoC that scale its density, and the four coefficients of the Saturation curve.
struct ReferenceFluid {
    double rd60, tc, zc, rhoC, k1, k2, k3, k4;
};

// Rows ascend in both rd60 and tc. The searches below take two neighbouring rows as a bracket, and
// the interpolation divides by the difference of their rd60 and tc, so a new row must keep the
// order and must not repeat a value.
constexpr ReferenceFluid kFluids[12] = {
    {0.325022, 298.11, 0.27998, 6.25, 2.546168553, -0.05824417775, 0.8033980908, -0.7457203141},
    {0.355994, 305.33, 0.2822, 6.87, 1.891130426, -0.3703057823, -0.5448672887, 0.337876635},
    {0.429277, 333.67, 0.2806, 5.615, 2.209700785, -0.2942537082, -0.4057544201, 0.3194434334},
    {0.470381, 352.46, 0.2793, 5.11, 2.253419813, -0.266542138, -0.3727567117, 0.3847341857},
    {0.507025, 369.78, 0.27626, 5, 1.965683669, -0.3276624355, -0.4179797025, 0.3032716028},
    {0.562827, 407.85, 0.28326, 3.86, 2.047480344, -0.2897343634, -0.3303450364, 0.2917571031},
    {0.584127, 425.16, 0.27536, 3.92, 2.037347431, -0.2990591457, -0.4188830957, 0.3803677387},
    {0.624285, 460.44, 0.27026, 3.247, 2.065416407, -0.2383662088, -0.1614404922, 0.2586815686},
    {0.631054, 469.65, 0.27235, 3.2, 2.112634745, -0.2612694136, -0.2919234451, 0.30834429},
    {0.657167, 498.05, 0.26706, 2.727, 2.023821979, -0.4235500901, -1.152810983, 0.9501390017},
    {0.664064, 507.35, 0.26762, 2.704, 2.171345478, -0.2329973134, -0.267019794, 0.3786295241},
    {0.688039, 540.15, 0.26312, 2.315, 2.197735334, -0.2750567641, -0.447144095, 0.4937709958},
};

// Coefficients for relative densities from low up to, but not including, high. a and b are
// quadratics in rd60 that feed exp(b / (tF + 443) + a).
struct VaporRow {
    double low, high, a0, a1, a2, b0, b1, b2;
};

// The rows join without gaps, and a shared bound belongs to the upper row: 0.45 uses the second
// one. The last bound lies a hair above 0.676 so that 0.676 itself is still covered.
constexpr VaporRow kVaporRows[7] = {
    {0.35, 0.45, 17.5297, -24.604, 24.373, -6567.6, 19322, -24693.3},
    {0.45, 0.49, 7.9907, 7.562, 0, 1895.5, -10596.9, 0},
    {0.49, 0.51, -6.4747, 37.083, 0, 12038, -31296.5, 0},
    {0.51, 0.56, 11.5454, 1.749, 0, 1378.8, -10396.1, 0},
    {0.56, 0.585, 6.4827, 10.79, 0, 3721.5, -14579.5, 0},
    {0.585, 0.625, 6.5412, 10.69, 0, 6514.5, -19353.9, 0},
    {0.625, 0.6760000001, 20.8537, -12.21, 0, -6765.6, 1894.3, 0},
};

constexpr double kKelvinLow = 227.15;
constexpr double kKelvinHigh = 366.15;
constexpr double kKelvinHighClamp = 366.1499938964844;  // 366.15 in single precision
constexpr double kRd60Low = 0.35;
constexpr double kRd60High = 0.688;
constexpr double kSearchTolerance = 1.0e-8;
constexpr int kSearchSteps = 10;
constexpr int kPressurePasses = 15;

double KelvinOf(double tF)
{
    return FahrenheitToKelvin(tF);
}

// Saturation density at tau = 1 - T/Tc. At tau 0 all the power terms vanish and the result is
// rhoC. SignedPower keeps a slightly negative tau from turning into NaN under the fractional
// exponents.
double Saturation(const ReferenceFluid& f, double tau)
{
    return f.rhoC * (1.0 + (f.k1 * SignedPower(tau, 0.35) + f.k3 * SignedPower(tau, 2.0) +
                            f.k4 * SignedPower(tau, 3.0)) /
                               (1.0 + f.k2 * SignedPower(tau, 0.65)));
}

// Reads the pair back from the state, so StoreRows must have run before anything that interpolates
// between the two rows.
ReferenceFluid SelectedRow(const LiquidCalcState& s, int i)
{
    return {s.ReferenceRd60[i], s.ReferenceTc[i],   s.ReferenceZc[i],   s.ReferenceRhoC[i],
            s.ReferenceK[i][0], s.ReferenceK[i][1], s.ReferenceK[i][2], s.ReferenceK[i][3]};
}

// Copies rows low and low + 1, hence low must be 0 to 10.
void StoreRows(LiquidCalcState& s, int low)
{
    for (int i = 0; i < 2; ++i) {
        const ReferenceFluid& f = kFluids[low + i];
        s.ReferenceRd60[i] = f.rd60;
        s.ReferenceTc[i] = f.tc;
        s.ReferenceZc[i] = f.zc;
        s.ReferenceRhoC[i] = f.rhoC;
        s.ReferenceK[i][0] = f.k1;
        s.ReferenceK[i][1] = f.k2;
        s.ReferenceK[i][2] = f.k3;
        s.ReferenceK[i][3] = f.k4;
    }
}

// The kelvin temperature check of both entry points.
void CheckKelvin(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& s, bool observed)
{
    const double tk = KelvinOf(s.FlowingTemperature);
    s.FlowingTemperatureK = tk;
    // The low side takes codes base and base + 1, the high side base + 2 and base + 3: 148 to 151
    // from a base density, 156 to 159 from an observed one.
    const uint16_t base = observed ? 156 : 148;
    const LiquidLimitRule rule{observed ? LiquidLimit::KelvinObserved : LiquidLimit::KelvinBase, 767, 778,
                               LiquidLogged::Value, false};
    const LiquidLimitSide low{tk < kKelvinLow, kKelvinLow, base, static_cast<uint16_t>(base + 1), 560, true};
    const LiquidLimitSide high{tk > kKelvinHigh, kKelvinHighClamp, static_cast<uint16_t>(base + 2),
                               static_cast<uint16_t>(base + 3), 561};
    double clamp = 0.0;
    if (!CheckLiquidLimit(app, cfg, rule, tk, low, high, &clamp))
        return;
    // All three temperature fields have to move together, since CTL reads the kelvin value while
    // the CPL methods read the Fahrenheit ones. 227.15 K is -46 degC or -50.8 degF, and 366.15 K
    // is 93 degC or 199.4 degF.
    const bool isLow = clamp == kKelvinLow;
    s.FlowingTemperatureK = clamp;
    s.FlowingTemperature = isLow ? -50.8 : 199.4;
    s.FlowingTemperature68 = isLow ? -50.816307301169886 : 199.44320555128417;
}

// Steps 2 to 6 of the base path for rd60 on the selected rows.
double Tp27CtlOnRows(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& s, double rd60, uint16_t trError,
                     LiquidLimit slot)
{
    const ReferenceFluid lo = SelectedRow(s, 0);
    const ReferenceFluid hi = SelectedRow(s, 1);
    // Position of rd60 between the two fluids, 0 at the lighter and 1 at the heavier. For 0.5
    // between 0.470381 and 0.507025 it is about 0.808, which puts the mixture's critical
    // temperature near 352.46 + 17.32 x 0.808 = 366.46 K.
    const double delta = (rd60 - lo.rd60) / (hi.rd60 - lo.rd60);
    const double tcx = lo.tc + (hi.tc - lo.tc) * delta;
    double tr = s.FlowingTemperatureK / tcx;
    const LiquidLimitRule rule{slot, 772, 783, LiquidLogged::Limit, true};
    const LiquidLimitSide low{tr < 0.0, 0.0, static_cast<uint16_t>(trError + 2), static_cast<uint16_t>(trError + 3),
                              568};
    const LiquidLimitSide high{tr > 1.0, 1.0, trError, static_cast<uint16_t>(trError + 1), 568};
    double clamp = 0.0;
    // Above a reduced temperature of 1 there is no saturated liquid. A clamp to 1 makes tau 0,
    // where each fluid sits at its rhoC.
    if (CheckLiquidLimit(app, cfg, rule, tr, low, high, &clamp))
        tr = clamp;
    const double tau60 = 1.0 - kRankine60F / (1.8 * tcx);
    const double tau = 1.0 - tr;
    // Scales the heavier fluid's density to the lighter one's. In the mixture below, delta 0 then
    // gives rl and delta 1 gives phi * rh; the common scale cancels because CTL is a ratio of two
    // mixture values.
    const double phi = (lo.zc * lo.rhoC) / (hi.zc * hi.rhoC);
    auto mixture = [&](double tt) {
        const double rl = Saturation(lo, tt);
        const double rh = Saturation(hi, tt);
        return rl / (1.0 + delta * (rl / (phi * rh) - 1.0));
    };
    // This choice also steers the observed-density search, which calls this method for each trial
    // value. With CTL switched off a trial density equals its own observed density, and with a
    // fixed CTL the two are proportional.
    if (!cfg.CtlEnabled)
        s.Ctl = 1.0;
    else if (!cfg.CtlComputed)
        s.Ctl = cfg.FixedCtl;
    else
        s.Ctl = mixture(tau) / mixture(tau60);
    return s.Ctl;
}

void Tp27Cpl(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& s, double rd60)
{
    if (!cfg.CplEnabled) {
        s.Cpl = 1.0;
        s.CompressibilityF = 1.0;
    } else if (!cfg.CplComputed) {
        s.Cpl = cfg.FixedCpl;
        s.CompressibilityF = 1.0;
    } else if (rd60 <= 0.637) {
        ComputeApi1122Cpl(app, cfg, s);
    } else {
        ComputeApi1121Cpl(app, cfg, s);
    }
}

// Pe and the pressure above it, psia.
double PressureAboveVapor(LiquidRun& app, LiquidCalcState& s, double tF, double rd60)
{
    const double pe = VaporPressureAtLeastAtmospheric(app, tF, rd60);
    // The vapour pressure is stored for the caller's results as well as used here. Below it the
    // difference is held at 0, so the CPL becomes 1 instead of dropping under 1.
    s.VaporPressure = static_cast<float>(pe);
    const double dp = static_cast<float>(app.StaticPressurePsia()) - pe;
    return dp > 0.0 ? dp : 0.0;
}

// Catches the 1 / (1 - F dp) of both CPL methods when F dp reaches 1, which gives an infinity, or
// passes it, which gives a negative factor. Either way the factor falls back to 1.
double FiniteCpl(double cpl)
{
    return std::isfinite(cpl) && cpl > 0.0 ? cpl : 1.0;
}

// The x at which the straight line through two points reaches y. For (0.50, 0.48) and (0.52, 0.50)
// with y = 0.49 it is 0.51. Equal y values have no such line and give x0.
double Secant(double x0, double y0, double x1, double y1, double y)
{
    return y1 != y0 ? x0 + (x1 - x0) * (y - y0) / (y1 - y0) : x0;
}

// The base relative density whose observed value at T is rdObs, or a
// negative number when the search does not settle.
double SearchBaseRd(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& s, double rdObs)
{
    // Each trial runs on the row pair that BracketObserved stored and overwrites s.Ctl, so after
    // the search s.Ctl belongs to the last trial and not necessarily to the value returned.
    auto observedOf = [&](double rd) {
        return rd * Tp27CtlOnRows(app, cfg, s, rd, 168, LiquidLimit::ReducedTempCtl);
    };
    // A step evaluates CTL twice, for a linear guess inside the bracket and for a refined value
    // from a curve through three points, and then narrows the bracket with both.
    for (int step = 0; step < kSearchSteps; ++step) {
        const double xl = s.BracketLowRd60, xh = s.BracketHighRd60;
        const double yl = s.BracketLowRdObs, yh = s.BracketHighRdObs;
        double f = yh != yl ? (rdObs - yl) / (yh - yl) : 0.5;
        // Keeps the guess strictly inside the bracket so that it adds a third point. Without this,
        // an observed value equal to yl would put the guess on xl and leave nothing to fit.
        f = f < 0.001 ? 0.001 : f > 0.999 ? 0.999 : f;
        const double xg = xl + (xh - xl) * f;
        s.GuessRd60 = xg;
        const double yg = observedOf(xg);
        s.GuessRdObs = yg;
        // The root lies in a slice of the bracket too thin to matter. On the first step this
        // search has not written NextRd60 yet, so the guess is returned instead.
        if ((xg - xl < kSearchTolerance && yl <= rdObs && rdObs <= yg) ||
            (xh - xg < kSearchTolerance && yg <= rdObs && rdObs <= yh))
            return step == 0 ? xg : s.NextRd60;
        // rd60 = a + b y + c y^2 through the three points; a zero divisor
        // falls back to the straight line.
        double next;
        // Subtracting r times the guess equation from the high-end equation, both taken relative
        // to the low point, eliminates b and leaves c alone. b and a follow by substitution.
        const double r = yg != yl ? (yh - yl) / (yg - yl) : 0.0;
        const double cDen = (yh * yh - yl * yl) - (yg * yg - yl * yl) * r;
        if (yg != yl && cDen != 0.0 && yh != yl) {
            const double c = ((xh - xl) - (xg - xl) * r) / cDen;
            const double b = ((xh - xl) - (yh * yh - yl * yl) * c) / (yh - yl);
            const double a = xl - b * yl - c * yl * yl;
            next = a + b * rdObs + c * rdObs * rdObs;
        } else {
            next = yg != yl ? Secant(xl, yl, xg, yg, rdObs) : Secant(xg, yg, xh, yh, rdObs);
        }
        // A curve can leave the bracket even though the root is inside. The straight line over the
        // part of the bracket next to the end it crossed replaces it.
        if (next < xl)
            next = Secant(xl, yl, xg, yg, rdObs);
        if (next > xh)
            next = Secant(xg, yg, xh, yh, rdObs);
        s.NextRd60 = next;
        const double yn = observedOf(next);
        s.NextRdObs = yn;
        // The test is on the observed density, compared in single precision, and not on how far
        // the base density moved.
        if (static_cast<float>(std::fabs(yn - rdObs)) < static_cast<float>(kSearchTolerance))
            return next;
        // The refined value becomes the end on its own side of the target. The guess becomes the
        // opposite end only if it lies on the other side; otherwise the old end stays, so the
        // target remains enclosed. A NaN moves neither end, and the steps run out.
        if (rdObs < yn) {
            s.BracketHighRdObs = yn;
            s.BracketHighRd60 = next;
            if (yg < rdObs) {
                s.BracketLowRdObs = yg;
                s.BracketLowRd60 = xg;
            }
        } else if (yn < rdObs) {
            s.BracketLowRdObs = yn;
            s.BracketLowRd60 = next;
            if (rdObs < yg) {
                s.BracketHighRdObs = yg;
                s.BracketHighRd60 = xg;
            }
        }
    }
    // No relative density is negative, so the caller can tell failure by the sign.
    return -1.0;
}

// The bracket of the observed relative density among the reference fluids at T.
void BracketObserved(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& s, double& rdObs)
{
    const double tk = s.FlowingTemperatureK;
    for (int i = 0; i < 12; ++i) {
        const ReferenceFluid& f = kFluids[i];
        const double tr = tk / f.tc;
        s.ReferenceReducedTemp[i] = tr;
        const double tau = 1.0 - tr;
        const double tau60 = 1.0 - kRankine60F / (1.8 * f.tc);
        // A fluid above its critical temperature, at T or at 60 degF, has no liquid density here.
        // The negative marker makes the selection below pass over it for a positive rdObs: at 310
        // K the first two rows hold -0.325022 and -0.355994.
        s.ReferenceObservedRd[i] =
            tau < 0.0 || tau60 < 0.0 ? -f.rd60 : f.rd60 * Saturation(f, tau) / Saturation(f, tau60);
    }
    // Starts at the last pair, which stays selected when rdObs lies above all the observed values.
    int low = 10;
    if (rdObs <= s.ReferenceObservedRd[1]) {
        low = 0;
    } else {
        for (int i = 1; i <= 10; ++i)
            if (rdObs <= s.ReferenceObservedRd[i + 1]) {
                low = i;
                break;
            }
    }
    // Must come before observedOf is used, because the CTL calculation reads its two fluids from
    // the state.
    StoreRows(s, low);
    s.BracketLowRd60 = kFluids[low].rd60;
    s.BracketHighRd60 = kFluids[low + 1].rd60;
    s.BracketLowRdObs = s.ReferenceObservedRd[low];
    s.BracketHighRdObs = s.ReferenceObservedRd[low + 1];
    auto observedOf = [&](double rd) {
        return rd * Tp27CtlOnRows(app, cfg, s, rd, 168, LiquidLimit::ReducedTempCtl);
    };
    const ReferenceFluid& lo = kFluids[low];
    const ReferenceFluid& hi = kFluids[low + 1];
    // At 310 K between tc 305.33 and 333.67 the fraction is 4.67 / 28.34 = 0.165, which moves the
    // low end from 0.355994 to about 0.368.
    if (tk / lo.tc > 1.0) {
        // Supercritical low fluid: start where the mixture's Tc equals T.
        const double rd = lo.rd60 + ((tk - lo.tc) / (hi.tc - lo.tc)) * (hi.rd60 - lo.rd60);
        s.BracketLowRd60 = rd;
        s.BracketLowRdObs = observedOf(rd);
    }
    // Whenever the low end moves, its observed density is computed again, since the search needs
    // matching pairs. This follows the critical-temperature step because that step can also leave
    // the low end under 0.35.
    if (s.BracketLowRd60 < kRd60Low) {
        s.BracketLowRd60 = kRd60Low;
        s.BracketLowRdObs = observedOf(kRd60Low);
    }
    // The latches are references, so the assignments below change the stored flags. The error is
    // set on each pass outside the bracket, but the event is logged once on leaving it and once on
    // return.
    uint8_t& latchLow = LiquidLatch(cfg, 577);
    uint8_t& latchHigh = LiquidLatch(cfg, 578);
    if (rdObs < s.BracketLowRdObs) {
        app.SetCalcError(164);
        if (!latchLow) {
            latchLow = 1;
            app.LogLimitEvent(788, static_cast<float>(rdObs), static_cast<float>(s.BracketLowRdObs), false);
        }
        // rdObs is passed by reference: the caller goes on with the clamped value, which lies on
        // the bracket's end and so can be found by the search.
        rdObs = s.BracketLowRdObs;
    } else if (rdObs > s.BracketHighRdObs) {
        app.SetCalcError(165);
        if (!latchHigh) {
            latchHigh = 1;
            const float v = static_cast<float>(s.BracketHighRdObs);
            app.LogLimitEvent(788, v, v, false);
        }
        rdObs = s.BracketHighRdObs;
    } else if (latchLow || latchHigh) {
        latchLow = latchHigh = 0;
        app.LogLimitEvent(789, static_cast<float>(rdObs), static_cast<float>(s.BracketLowRdObs), false);
    }
}

void SearchFailed(LiquidRun& app, LiquidCalcState& s)
{
    s.CalcStatus = 1;
    s.BaseDensity = 0.0;
    s.FlowingDensity = 0.0;
    s.Alpha60 = 0.0;
    s.Ctl = s.Cpl = s.Ctpl = s.CompressibilityF = 1.0;
    app.SetCalcError(kLiquidErrorNotConverged);
}

}  // namespace

// Picks the two fluids around the base relative density and stores them for the CTL calculation.
// The normal range is 0.35 to 0.688, the extended one 0.325022 to 0.688039. A clamped value is
// written back to both base density fields so that they stay consistent.
void SelectReferenceFluids(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& state)
{
    const bool extended = cfg.ExtendedRange != 0;
    const double lowLimit = extended ? kFluids[0].rd60 : kRd60Low;
    const double highLimit = extended ? kFluids[11].rd60 : kRd60High;
    double rd60 = state.BaseRelDensity;
    const LiquidLimitRule rule{LiquidLimit::SelectRd60, 773, 784, LiquidLogged::ValueOrLimit, false};
    const LiquidLimitSide low{rd60 < lowLimit, lowLimit, 144, 145, 569};
    const LiquidLimitSide high{rd60 > highLimit, highLimit, 146, 147, 570};
    double clamp = 0.0;
    if (CheckLiquidLimit(app, cfg, rule, rd60, low, high, &clamp)) {
        rd60 = clamp;
        state.BaseRelDensity = rd60;
        state.BaseDensity = rd60 * kWaterDensity60;
    }
    // Row 10 is the default for the top of the range. The strict comparison makes a density equal
    // to a fluid's own the low end of its pair, and 0.5 selects row 3, between 0.470381 and
    // 0.507025.
    int row = 10;
    if (rd60 < kFluids[1].rd60) {
        row = 0;
    } else {
        for (int i = 1; i <= 10; ++i)
            if (rd60 < kFluids[i + 1].rd60) {
                row = i;
                break;
            }
    }
    StoreRows(state, row);
}

// Needs the row pair and FlowingTemperatureK already in the state; it selects nothing itself.
double Tp27Ctl(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& state, double rd60)
{
    return Tp27CtlOnRows(app, cfg, state, rd60, 168, LiquidLimit::ReducedTempCtl);
}

void ComputeTp27FromBase(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& state)
{
    state.BaseRelDensity = state.BaseDensity / kWaterDensity60;
    // The order matters: the kelvin check supplies the temperature for CTL, and the row selection
    // may clamp BaseRelDensity, which is why rd60 is read only afterwards.
    CheckKelvin(app, cfg, state, false);
    SelectReferenceFluids(app, cfg, state);
    const double rd60 = state.BaseRelDensity;
    Tp27CtlOnRows(app, cfg, state, rd60, 152, LiquidLimit::ReducedTempBase);
    Tp27Cpl(app, cfg, state, rd60);
    state.Ctpl = state.Ctl * state.Cpl;
    state.FlowingDensity = state.BaseDensity * state.Ctpl;
    state.Alpha60 = 0.0;
}

// Solves for the base density with CTL alone: the observed density is taken as if it stood at the
// vapour pressure. CPL is computed at the end but not applied to the density;
// ComputeTp27FromObservedWithPressure wraps this method to do that.
void ComputeTp27FromObserved(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& state)
{
    CheckKelvin(app, cfg, state, true);
    double rdObs = state.FlowingDensity / kWaterDensity60;
    {
        const LiquidLimitRule rule{LiquidLimit::ObservedRd, 768, 779, LiquidLogged::ValueOrLimit, false};
        const LiquidLimitSide low{rdObs < 0.21, 0.21, 160, 161, 558};
        const LiquidLimitSide high{rdObs > 0.74, 0.74, 162, 163, 559, true};
        double clamp = 0.0;
        if (CheckLiquidLimit(app, cfg, rule, rdObs, low, high, &clamp)) {
            rdObs = clamp;
            state.FlowingDensity = clamp * kWaterDensity60;
        }
    }
    BracketObserved(app, cfg, state, rdObs);
    state.ObservedRelDensity = rdObs;
    double rd60 = SearchBaseRd(app, cfg, state, rdObs);
    // The search found no root, so the outputs become zero densities and unit factors, and nothing
    // below may run on the negative value.
    if (rd60 < 0.0) {
        SearchFailed(app, state);
        return;
    }
    state.Alpha60 = 0.0;
    const LiquidLimitRule rule{LiquidLimit::SolvedRd60, 790, 791, LiquidLogged::Limit, true};
    const LiquidLimitSide low{rd60 < kRd60Low, kRd60Low, 166, 0, 579, false, true};
    const LiquidLimitSide high{rd60 > kRd60High, kRd60High, 167, 0, 580, false, true};
    double clamp = 0.0;
    if (CheckLiquidLimit(app, cfg, rule, rd60, low, high, &clamp))
        rd60 = clamp;
    state.SolvedRd60 = rd60;
    state.BaseRelDensity = rd60;
    // Stored before the CPL call, which reads BaseDensity.
    state.BaseDensity = rd60 * kWaterDensity60;
    // The CTL of the solved value, not of the search's last probe.
    Tp27Ctl(app, cfg, state, rd60);
    Tp27Cpl(app, cfg, state, rd60);
    state.Ctpl = state.Ctl * state.Cpl;
}

void ComputeTp27FromObservedWithPressure(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& state)
{
    const double rhoObs = state.FlowingDensity;
    // Settled when the factors carry the base density back to the observed
    // one. (Comparing the base density with the observed one instead would
    // skip the pressure correction wherever CTL is 1, as at 60 degF.)
    auto settled = [&] {
        return static_cast<float>(std::fabs(rhoObs - state.Ctl * state.BaseDensity * state.Cpl) / kWaterDensity60) <=
               static_cast<float>(kSearchTolerance);
    };
    ComputeTp27FromObserved(app, cfg, state);
    if (!settled()) {
        bool done = false;
        for (int pass = 0; pass < kPressurePasses && !done; ++pass) {
            // Removes the last CPL from the observed density and solves again: 500 with a CPL of
            // 1.002 becomes 499.0. The start is rhoObs on each pass, so corrections replace each
            // other and do not pile up. A fixed CPL of 0 leaves the density undivided.
            state.FlowingDensity = state.Cpl != 0.0 ? rhoObs / state.Cpl : rhoObs;
            ComputeTp27FromObserved(app, cfg, state);
            done = settled();
        }
        if (!done) {
            state.NotConverged = 1;
            app.SetCalcError(kLiquidErrorNotConverged);
        }
    }
    // The passes overwrote FlowingDensity with pressure-free values; the caller gets its own
    // observed density back.
    state.FlowingDensity = rhoObs;
}

void ComputeTp27AltBaseFromBase(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& state)
{
    const double rhoBase = state.BaseDensity;
    state.FlowingDensity = rhoBase;
    // Treats the base density as one observed at the alternate base, which yields the density at
    // 60 degF. ComputeTp27FromBase then carries that density on to flowing conditions.
    AtAlternateBase(cfg, state, [&] { ComputeTp27FromObservedWithPressure(app, cfg, state); });
    const double ctlBase = state.Ctl;
    ComputeTp27FromBase(app, cfg, state);
    // Both CTLs refer to 60 degF, so their ratio leads from the alternate base to flowing: 0.97 /
    // 0.99 is about 0.9798. The CPL is used as it stands.
    ApplyFixedFactors(app, cfg, state, ctlBase != 0.0 ? state.Ctl / ctlBase : 1.0, state.Cpl);
    state.BaseDensity = rhoBase;
    state.FlowingDensity = rhoBase * state.Ctpl;
}

void ComputeTp27AltBaseFromObserved(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& state)
{
    const double rhoObs = state.FlowingDensity;
    ComputeTp27FromObservedWithPressure(app, cfg, state);
    // Saved here because the run at the alternate base overwrites the factors in the state.
    const double ctl = state.Ctl;
    const double cpl = state.Cpl;
    const double rd60 = state.BaseDensity / kWaterDensity60;
    AtAlternateBase(cfg, state, [&] { ComputeTp27FromBase(app, cfg, state); });
    const double ctlBase = state.Ctl;
    state.FlowingDensity = rhoObs;
    state.BaseDensity = rd60 * ctlBase * kWaterDensity60;
    ApplyFixedFactors(app, cfg, state, ctlBase != 0.0 ? ctl / ctlBase : 1.0, cpl);
}

// Compressibility from the A and B correlations, with F = 1 / (A + dp B) and dp the pressure above
// the vapour pressure. Density and temperature are clamped in locals only, so the state keeps its
// own values.
void ComputeApi1122Cpl(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& state)
{
    double rd60 = state.BaseDensity / kWaterDensity60;
    double clamp = 0.0;
    {
        const LiquidLimitRule rule{LiquidLimit::Rd60Api1122, 771, 782, LiquidLogged::ValueOrLimit, false};
        // Detected above 0.637, clamped and reported as 0.64.
        const LiquidLimitSide low{rd60 < 0.35, 0.35, 172, 173, 566};
        const LiquidLimitSide high{rd60 > 0.637, 0.64, 174, 175, 567};
        if (CheckLiquidLimit(app, cfg, rule, rd60, low, high, &clamp))
            rd60 = clamp;
    }
    double t = state.FlowingTemperature;
    double tr = t + 459.7;
    {
        const LiquidLimitRule rule{LiquidLimit::TempApi1122, 796, 795, LiquidLogged::ValueOrLimit, false};
        const LiquidLimitSide low{t < -50.0, -50.0, 176, 177, 581};
        const LiquidLimitSide high{t > 140.0, 140.0, 178, 179, 582};
        if (CheckLiquidLimit(app, cfg, rule, t, low, high, &clamp)) {
            t = clamp;
            // The limits on the Rankine scale of the line above: -50 + 459.7 and 140 + 459.7.
            tr = clamp < 0.0 ? 409.7 : 599.7;
        }
    }
    const double r2 = rd60 * rd60;
    const double r4 = r2 * r2;
    const double r6 = r4 * r2;
    const double trMax = 621.418 - 822.686 * rd60 + 1737.86 * r2;
    // A density-dependent cap on the temperature in the correlation. At 0.35 it is about 546.4, or
    // 86.7 degF, and takes effect; at 0.5 it is about 644.5, beyond the 599.7 limit. The vapour
    // pressure below still uses the uncapped t.
    if (tr > trMax)
        tr = trMax;
    const double tr2 = tr * tr;
    const double tr3 = tr2 * tr;
    const double a = 1.0e5 * (-2.1465891e-6 * tr2 + 1.577439e-5 * tr2 * r2 - 1.0502139e-5 * tr2 * r4 +
                              2.8324481e-7 * tr3 * r6 - 0.95495939 + 7.2900662e-8 * tr3 * r2 -
                              2.7769343e-7 * tr3 * r4 + 0.03645838 * tr * r2 - 0.05110158 * tr * rd60 +
                              0.00795529 * tr + 9.1311491 * rd60);
    const double b = 1.0e5 * (-6.0357667e-10 * tr2 + 2.2112678e-6 * tr * r2 + 0.00088384 * rd60 - 0.00204016 * r2);
    state.CompressA = a;
    state.CompressB = b;
    const double dp = PressureAboveVapor(app, state, t, rd60);
    const double den = a + dp * b;
    const double f = den != 0.0 ? 1.0 / den : 0.0;
    state.CompressibilityF = std::isfinite(f) ? f : 0.0;
    // No 1e-5 here, unlike the 11.2.1 method: A and B already carry the factor 1e5.
    state.Cpl = FiniteCpl(1.0 / (1.0 - state.CompressibilityF * dp));
}

void ComputeApi1121Cpl(LiquidRun& app, LiquidConfig&, LiquidCalcState& state)
{
    const double rd60 = state.BaseDensity / kWaterDensity60;
    const double rho = rd60 * kWaterDensity60;
    const double t68 = state.FlowingTemperature68;
    // Compressibility in units of 1e-5 per psi from the density in kg/m3 and the IPTS-68
    // temperature. With F = 2 and 100 psi above the vapour pressure the CPL below is 1 / (1 -
    // 0.002) = 1.002004.
    const double f = rho != 0.0 ? std::exp(-1.9947 + 0.00013427 * t68 + (793920.0 + 2326.0 * t68) / (rho * rho)) : 0.0;
    state.CompressibilityF = std::isfinite(f) ? f : 0.0;
    const double dp = PressureAboveVapor(app, state, state.FlowingTemperature, rd60);
    state.Cpl = FiniteCpl(1.0 / (1.0 - 1.0e-5 * state.CompressibilityF * dp));
}

// Leaves 0 when rd60 lies outside the rows or the formula cannot be evaluated. At 0.5 and 60 degF,
// a is 12.0668 and b is -3610.25, so the result is exp(12.0668 - 3610.25 / 503), about 133 psia.
void Tp15VaporPressure(LiquidRun&, double tF, double rd60, double* outPsia)
{
    *outPsia = 0.0;
    for (const VaporRow& row : kVaporRows) {
        if (rd60 < row.low || rd60 >= row.high)
            continue;
        const double a = row.a0 + row.a1 * rd60 + row.a2 * rd60 * rd60;
        const double b = row.b0 + row.b1 * rd60 + row.b2 * rd60 * rd60;
        if (a == 0.0 || b == 0.0 || tF + 443.0 == 0.0)
            return;
        const float pe = static_cast<float>(std::exp(b / (tF + 443.0) + a));
        *outPsia = std::isfinite(pe) ? pe : 0.0;
        return;
    }
}

// The floor also covers the 0 that Tp15VaporPressure leaves for a density without a row, so the
// equilibrium pressure is then atmospheric.
double VaporPressureAtLeastAtmospheric(LiquidRun& app, double tF, double rd60)
{
    double pe = 0.0;
    Tp15VaporPressure(app, tF, rd60, &pe);
    const double atm = app.AtmosphericPressurePsia();
    return pe > atm ? pe : atm;
}
