/*
 * Turns a live or entered density into base density, flowing density and the CTL and CPL factors.
 * ComputeCorrectionFactors copies the state and configuration, converts the density to kg/m3,
 * sends commodity 8 to the Tp27 methods and the rest to the Api11 ones, then checks the numbers
 * and writes both copies back. The base-to-flowing method holds the formulas, and the observed
 * direction iterates over it. For an alternate base both directions run, and the ratio of their
 * CTLs gives the final factor.
 */
#include "flowcalc/liquid/LiquidCorrections.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flowcalc/liquid/LiquidLimits.h"
#include "qxCommon/UnitConstants.h"

namespace {

// Beyond this the printed text has no decimals left to round, and the text
// would outgrow the buffer.
constexpr double kRoundLimit = 1.0e15;

constexpr double kApiGravity = 141360.764;  // 141.5 x the density of water at 60 degF

// Indexed by the group from Api11Group; the three arrays together give alpha = (K0 / rho + K1) /
// rho + K2.
constexpr double kK0[6] = {341.0957, 103.872, 330.301, 1489.067, 192.4571, 0};
constexpr double kK1[6] = {0, 0.2701, 0, 0, 0.2438, 0.34878};
constexpr double kK2[6] = {0, 0, 0, -0.0018684, 0, 0};

constexpr double kTempLow = -58.0;
constexpr double kTempHigh = 302.0;
// -58 degF on the IPTS-68 scale; it has to change together with kTempLow.
constexpr double kTempLow68 = -58.01735963958123;
constexpr double kPressHigh = 1500.0;
constexpr double kAlphaLow = 0.00023;
constexpr double kAlphaHigh = 0.00093;
constexpr double kBaseDensityHigh = 1163.5;
constexpr double kUnbounded = 999999999.9;

// Code 6 relies on the entered alpha and codes above 8 have no constants, so neither can derive
// alpha from the commodity. Without that option any code passes.
bool AlphaCommodityValid(const LiquidConfig& cfg)
{
    return !cfg.AlphaFromCommodity || (cfg.Commodity != 6 && cfg.Commodity <= 8);
}

double BaseDensityLow(uint8_t commodity)
{
    return commodity <= 4 ? 610.6 : commodity == 5 ? 800.9 : 0.0;
}

// Steps by two because the caller uses this code and the next one as a pair: commodity 0 has 192
// and 193, commodity 5 has 202 and 203.
uint16_t BaseDensityLowError(uint8_t commodity)
{
    return commodity <= 5 ? static_cast<uint16_t>(192 + 2 * commodity) : 204;
}

// Group 0-5 of the K constants for a commodity code 0-5.
int Api11Group(uint8_t commodity, double rho60)
{
    // For codes 1 to 4 the density alone decides the group: 800 gives group 2 whichever of the
    // four is configured. Lower bounds are inclusive, and a density outside all four ranges falls
    // back to the code itself.
    if (commodity >= 1 && commodity <= 4) {
        if (rho60 >= 838.3127 && rho60 <= 1163.5)
            return 1;
        if (rho60 >= 787.5195 && rho60 < 838.3127)
            return 2;
        if (rho60 >= 770.352 && rho60 < 787.5195)
            return 3;
        if (rho60 >= 610.6 && rho60 < 770.352)
            return 4;
    }
    return commodity;
}

// D of the Newton step: minus the logarithmic slope of alpha over the base
// density, B = (2 K0 + K1 rho) / (K0 + K1 rho + K2 rho^2), from the constants
// in use. It is 2 for crude oils and jet fuels and 1 for lubricating oils; a
// fixed 1.0 for the gasolines (whose B is near 1.5) left the iteration short
// of 15 passes at the hot, high-pressure end of their range.
double CorrectionDenominatorD(const LiquidCalcState& state, uint8_t commodity, double rho60, double previous)
{
    // A D of 0 removes the temperature term from the Newton denominator.
    if (commodity > 5)
        return 0.0;
    const double den = state.K0 + (state.K1 + state.K2 * rho60) * rho60;
    if (den == 0.0 || !std::isfinite(den))
        return previous;
    return (2.0 * state.K0 + state.K1 * rho60) / den;
}

void SetInvalidResult(LiquidCalcState& state)
{
    state.BaseDensity = 0.0;
    state.FlowingDensity = 0.0;
    state.Alpha60 = 0.0;
    state.Ctl = 1.0;
    state.Cpl = 1.0;
    state.Ctpl = 1.0;
    state.CompressibilityF = 1.0;
}

// Covers inputs as well as results, because the caller resets whichever of them is not finite.
bool ResultsFinite(const LiquidCalcState& s)
{
    const double values[] = {s.Ctl, s.Cpl, s.Ctpl, s.CompressibilityF, s.Alpha60, s.BaseDensity, s.FlowingDensity,
                             s.K0, s.K1, s.K2, s.FlowingTemperature, s.FlowingTemperature68, s.FlowingPressure,
                             s.DensityInput, s.VaporPressure};
    for (double v : values)
        if (!std::isfinite(v))
            return false;
    return true;
}

}  // namespace

// Rounds the printed decimal text, so halves are judged in decimal and not on the binary value. On
// failure x comes back unchanged and ok, if given, is false.
double RoundDigits(int n, double x, bool* ok)
{
    if (ok)
        *ok = true;
    if (!std::isfinite(x) || std::fabs(x) >= kRoundLimit) {
        if (ok)
            *ok = false;
        return x;
    }
    // At most 12 decimals are printed, so with x under the limit the text fits the buffer.
    n = n < 0 ? 0 : n > 10 ? 10 : n;
    char text[48];
    int len = std::snprintf(text, sizeof text, "%.*f", n + 2, x);
    if (len < 3 || len >= static_cast<int>(sizeof text)) {
        if (ok)
            *ok = false;
        return x;
    }
    // Halves away from zero, judged on the first two extra digits.
    if ((text[len - 2] - '0') * 10 + (text[len - 1] - '0') >= 50) {
        // Raising the two extra digits to 60 puts the value clearly above the half, so the second
        // print rounds away from zero. With n = 2, 1.005 prints as 1.0050, becomes 1.0060 and ends
        // as 1.01.
        text[len - 2] = '6';
        text[len - 1] = '0';
        x = std::strtod(text, nullptr);
    }
    len = std::snprintf(text, sizeof text, "%.*f", n, x);
    if (len <= 0 || len >= static_cast<int>(sizeof text)) {
        if (ok)
            *ok = false;
        return x;
    }
    return std::strtod(text, nullptr);
}

// Keeps about seven significant digits by choosing the number of decimals from the magnitude:
// 850.123456 gets int(7.5 - 2.93) = 4 and becomes 850.1235. Seven decimals is the ceiling, so
// small values keep fewer digits: 0.0000123456 becomes 0.0000123.
double RoundSignificant(double x, bool* ok)
{
    if (!std::isfinite(x)) {
        if (ok)
            *ok = false;
        return x;
    }
    int n = 7;
    if (x != 0.0) {
        n = static_cast<int>(std::trunc(7.5 - std::log10(std::fabs(x))));
        if (n > 7)
            n = 7;
        // From about 3.2e8 upward the count turns negative; ten decimals then leave the value
        // practically as it is.
        if (n < 0)
            n = 10;
    }
    return RoundDigits(n, x, ok);
}

// A power that stays real for a negative base. Exponents below 1 or with an odd whole part keep
// the sign, as -0.25 to 0.5 gives -0.5 and -2 to 3 gives -8. An even whole part drops it, so -2 to
// 2 gives 4.
double SignedPower(double x, double y)
{
    if (y == 0.0)
        return 1.0;
    if (y == 1.0)
        return x;
    if (y < 0.0)
        return 1.0 / SignedPower(x, -y);
    if (x >= 0.0)
        return std::pow(x, y);
    if (y < 1.0 || std::fmod(std::trunc(y), 2.0) != 0.0)
        return -std::pow(-x, y);
    return std::pow(-x, y);
}

// Converts to the IPTS-68 scale that the density formulas use. The correction is a polynomial in
// degC / 630, summed from the highest coefficient down, and it vanishes at 32 degF.
double ToIpts68(double tF)
{
    static constexpr double a[8] = {-0.148759, -0.267408, 1.08076,   1.269056,
                                    -4.089591, -1.871251, 7.438081, -3.536296};
    const double tC = (tF - 32.0) / 1.8;
    const double tau = tC / 630.0;
    double sum = a[7];
    for (int i = 6; i >= 0; --i)
        sum = a[i] + tau * sum;
    const double delta = tau * sum;
    return 32.0 + 1.8 * (tC - delta);
}

double DensityToKgM3(LiquidRun& app, uint16_t unitRecord, double value)
{
    value = RoundSignificant(value);
    switch (app.DensityUnitCode(unitRecord)) {
    case 10:
        // API gravity: 35 gives 141360.764 / 166.5, about 849.01 kg/m3. The value -131.5 would
        // divide by zero and gives 0, which DensityFromKgM3 maps back to -131.5.
        return value + 131.5 == 0.0 ? 0.0 : kApiGravity / (value + 131.5);
    case 11:
        return value * kWaterDensity60;
    case 0:
        return value;
    default:
        return RoundSignificant(app.ConvertDensity(unitRecord, value, true));
    }
}

double DensityFromKgM3(LiquidRun& app, uint16_t unitRecord, double value)
{
    switch (app.DensityUnitCode(unitRecord)) {
    case 10:
        return value == 0.0 ? -131.5 : kApiGravity / value - 131.5;
    case 11:
        // The reciprocal of the water density used in DensityToKgM3; the two must stay in step.
        return value * 0.0010009849692097024;
    case 0:
        return value;
    default:
        return RoundSignificant(app.ConvertDensity(unitRecord, value, false));
    }
}

double WaterDensity(double tC)
{
    double rho;
    // The first polynomial is centred near 4 degC and serves above 0 up to 40 degC. The second
    // takes the rest, including 0 itself.
    if (tC > 0.0 && tC <= 40.0) {
        const double d = tC - 3.9818;
        rho = 999.97358 *
              (1.0 - d * (7.0134e-8 + d * (7.926504e-6 + d * (-7.575677e-8 + d * (7.314894e-10 + d * -3.596458e-12)))));
    } else {
        rho = 999.8395639 +
              tC * (0.06798299989 +
                    tC * (-0.00910602556 + tC * (0.0001005272999 + tC * (-1.126713526e-6 + tC * 6.591795606e-9))));
    }
    return RoundDigits(3, rho);
}

void ComputeWaterFactors(LiquidRun&, LiquidConfig& cfg, LiquidCalcState& state)
{
    // Water uses none of these quantities; clearing them keeps values of an earlier commodity out
    // of the results.
    state.FlowingTemperature68 = 0.0;
    state.CompressibilityF = 0.0;
    state.Alpha60 = 0.0;
    state.K0 = state.K1 = state.K2 = 0.0;
    const double t = state.FlowingTemperature;
    if (!cfg.CtlEnabled)
        state.Ctl = 1.0;
    else if (!cfg.CtlComputed)
        state.Ctl = cfg.FixedCtl;
    else
        state.Ctl = WaterDensity((t - 32.0) / 1.8) / kWaterDensity60;
    if (!cfg.CplEnabled) {
        state.Cpl = 1.0;
    } else if (!cfg.CplComputed) {
        state.Cpl = cfg.FixedCpl;
    } else {
        const double u = t - 32.0;
        // The compressibility is a quadratic in degF above 32. At 32 degF and 1000 psi the factor
        // is 1 + 0.0034984, rounded to 1.003498.
        state.Cpl = RoundDigits(6, 1.0 + (3.4984e-6 - 1.2487e-8 * u + 8.85253e-11 * u * u) * state.FlowingPressure);
    }
    state.Ctpl = state.Ctl * state.Cpl;
}

void ComputeWaterFactorsObserved(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& state)
{
    ComputeWaterFactors(app, cfg, state);
    // One division is enough because neither water factor depends on the density.
    state.BaseDensity = state.Ctpl != 0.0 ? state.FlowingDensity / state.Ctpl : 0.0;
}

// Returns 2, with the outputs already reset, when the commodity cannot be calculated. A value that
// was only clamped still returns 0, and the clamped value replaces the input in the state or
// configuration.
int CheckApi11Limits(LiquidRun& app, LiquidCalcState& state, LiquidConfig& cfg)
{
    if (!AlphaCommodityValid(cfg)) {
        state.CalcStatus = 2;
        SetInvalidResult(state);
        // Codes above 8 have no constants: K0 = K1 = K2 = 0 would give 0/0.
        if (cfg.Commodity != 6)
            app.SetCalcError(kLiquidErrorNotConverged);
        return 2;
    }
    double clamp = 0.0;
    if (cfg.Commodity == 6) {
        const double alpha = cfg.Alpha60;
        const LiquidLimitRule rule{LiquidLimit::Alpha60, 770, 781, LiquidLogged::ValueOrLimit, false};
        const LiquidLimitSide low{alpha < kAlphaLow, kAlphaLow, 180, 181, 564, true};
        const LiquidLimitSide high{alpha > kAlphaHigh, kAlphaHigh, 182, 183, 565, true};
        // Clamped in the configuration, which ComputeCorrectionFactors writes back, so the limited
        // alpha also holds for later passes.
        if (CheckLiquidLimit(app, cfg, rule, alpha, low, high, &clamp))
            cfg.Alpha60 = static_cast<float>(clamp);
    }
    const double t = state.FlowingTemperature;
    const LiquidLimitRule tRule{LiquidLimit::Temperature, 769, 780, LiquidLogged::ValueOrLimit, false};
    const LiquidLimitSide tLow{t < kTempLow, kTempLow, 184, 185, 562};
    const LiquidLimitSide tHigh{t > kTempHigh, kTempHigh, 186, 187, 563};
    if (CheckLiquidLimit(app, cfg, tRule, t, tLow, tHigh, &clamp)) {
        // Both temperature fields change together, because CTL and the compressibility read the
        // IPTS-68 one.
        state.FlowingTemperature = clamp;
        state.FlowingTemperature68 = clamp == kTempLow ? kTempLow68 : ToIpts68(kTempHigh);
    }
    const double p = state.FlowingPressure;
    const LiquidLimitRule pRule{LiquidLimit::Pressure, 776, 787, LiquidLogged::ValueOrLimit, false};
    const LiquidLimitSide pHigh{p > kPressHigh, kPressHigh, 188, 189, 576};
    // The empty low side means that only high pressure is limited.
    if (CheckLiquidLimit(app, cfg, pRule, p, LiquidLimitSide{}, pHigh, &clamp))
        state.FlowingPressure = clamp;
    return 0;
}

int ComputeApi11FromBase(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& state, int checkBaseDensity)
{
    if (cfg.Commodity == 7) {
        ComputeWaterFactors(app, cfg, state);
        state.FlowingDensity = state.BaseDensity * state.Ctpl;
        return 0;
    }
    if (int rc = CheckApi11Limits(app, state, cfg))
        return rc;
    const uint8_t code = cfg.Commodity;
    // Callers with a base density to verify pass 1. The observed iteration passes 0 because it
    // keeps its trial values within the range itself, and a trial value should not raise a limit
    // error.
    if (cfg.AlphaFromCommodity && checkBaseDensity == 1) {
        const double rho = state.BaseDensity;
        const uint16_t lowError = BaseDensityLowError(code);
        const LiquidLimitRule rule{LiquidLimit::BaseDensity, 775, 786, LiquidLogged::ValueOrLimit, false};
        const LiquidLimitSide low{rho < BaseDensityLow(code), BaseDensityLow(code), lowError,
                                  static_cast<uint16_t>(lowError + 1), 573};
        const LiquidLimitSide high{rho > kBaseDensityHigh, kBaseDensityHigh, 190, 191, 574};
        double clamp = 0.0;
        if (CheckLiquidLimit(app, cfg, rule, rho, low, high, &clamp))
            state.BaseDensity = clamp;
    }
    const double rho60 = state.BaseDensity;
    // A zero base density leaves alpha (from the constants) and Fp undefined.
    const bool rhoValid = rho60 > 0.0 && std::isfinite(rho60);
    if (!rhoValid)
        app.SetCalcError(BaseDensityLowError(code));
    double alpha = 0.0;
    double rhoStar = 0.0;
    if (!cfg.AlphaFromCommodity) {
        // Nine decimals instead of RoundSignificant, which stops at seven and would turn
        // 0.000456789 into 0.0004568.
        alpha = RoundDigits(9, cfg.Alpha60);
        rhoStar = rho60 * std::exp(alpha * kDelta60 / 2.0 * (1.0 + 0.4 * alpha * kDelta60));
    } else {
        const int group = Api11Group(code, rho60);
        const double k0 = group <= 5 ? kK0[group] : 0.0;
        const double k1 = group <= 5 ? kK1[group] : 0.0;
        const double k2 = group <= 5 ? kK2[group] : 0.0;
        state.K0 = k0;
        state.K1 = k1;
        state.K2 = k2;
        // Without a usable density alpha and rhoStar stay 0, so the computed CTL and CPL below
        // both come out as 1.
        if (rhoValid) {
            const double a = (kDelta60 / 2.0) * ((k0 / rho60 + k1) / rho60 + k2);
            const double b = (2.0 * k0 + k1 * rho60) / (k0 + (k1 + k2 * rho60) * rho60);
            rhoStar = rho60 * (1.0 + (std::exp(a * (1.0 + 0.8 * a)) - 1.0) / (1.0 + a * (1.0 + 1.6 * a) * b));
            // Alpha belongs to the shifted density rhoStar, not to rho60, so rhoStar has to be
            // found first.
            alpha = (k0 / rhoStar + k1) / rhoStar + k2;
        }
    }
    state.Alpha60 = alpha;
    const double tStar = state.FlowingTemperature68;
    if (!cfg.CtlEnabled) {
        state.Ctl = 1.0;
    } else if (!cfg.CtlComputed) {
        state.Ctl = RoundSignificant(cfg.FixedCtl);
    } else {
        const double dt = tStar - kIpts68Of60F;
        // The temperature difference is taken on the IPTS-68 scale, so at 60 degF dt is 0 and CTL
        // is 1.
        state.Ctl = std::exp(-alpha * dt * (1.0 + 0.8 * alpha * (dt + kDelta60)));
    }
    state.CompressibilityF =
        rhoStar > 0.0 ? std::exp(-1.9947 + 0.00013427 * tStar + (793920.0 + 2326.0 * tStar) / (rhoStar * rhoStar))
                      : 0.0;
    if (!cfg.CplEnabled)
        state.Cpl = 1.0;
    else if (!cfg.CplComputed)
        state.Cpl = RoundSignificant(cfg.FixedCpl);
    else
        state.Cpl = 1.0 / (1.0 - 1.0e-5 * state.CompressibilityF * state.FlowingPressure);
    state.Ctpl = state.Ctl * state.Cpl;
    state.FlowingDensity = rho60 * state.Ctpl;
    return 0;
}

int ComputeApi11FromObserved(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& state)
{
    if (cfg.Commodity == 7) {
        ComputeWaterFactorsObserved(app, cfg, state);
        return 0;
    }
    if (int rc = CheckApi11Limits(app, state, cfg))
        return rc;
    const uint8_t code = cfg.Commodity;
    double low = 0.0;
    double high = kUnbounded;
    if (cfg.AlphaFromCommodity) {
        static constexpr double kObsLow[6] = {470.5, 470.4, 470.4, 470.4, 470.4, 714.3};
        static constexpr double kObsHigh[6] = {1201.8, 1209.5, 1209.5, 1209.5, 1209.5, 1208.3};
        const double rho = state.FlowingDensity;
        const bool known = code <= 5;
        const double obsLow = known ? kObsLow[code] : 0.0;
        const double obsHigh = known ? kObsHigh[code] : kUnbounded;
        // Four codes per commodity, two for each side: commodity 0 has 206 to 209, commodity 5 has
        // 226 to 229, and other codes share 230 to 233.
        const uint16_t lowError = known ? static_cast<uint16_t>(206 + 4 * code) : 230;
        const uint16_t highError = known ? static_cast<uint16_t>(208 + 4 * code) : 232;
        const LiquidLimitRule rule{LiquidLimit::ObservedDensity, 774, 785, LiquidLogged::LimitOrValue, false};
        const LiquidLimitSide lowSide{known ? rho < obsLow : rho <= 0.0, obsLow, lowError,
                                      static_cast<uint16_t>(lowError + 1), 571};
        const LiquidLimitSide highSide{rho > obsHigh, obsHigh, highError, static_cast<uint16_t>(highError + 1), 572};
        double clamp = 0.0;
        if (CheckLiquidLimit(app, cfg, rule, rho, lowSide, highSide, &clamp))
            state.FlowingDensity = clamp;
        if (code <= 4)
            low = 610.6;
        else if (code == 5)
            low = 800.9;
        high = code <= 5 ? kBaseDensityHigh : kUnbounded;
    }
    // Read after the limit check, so the iteration aims at the clamped density.
    const double rhoObs = state.FlowingDensity;
    double rho60 = rhoObs;
    double d = 0.0;
    bool converged = false;
    // Newton iteration on the base density, starting from the observed one. Each pass runs the
    // base calculation and compares the flowing density it predicts with rhoObs.
    for (int pass = 0; pass < 15; ++pass) {
        if (cfg.AlphaFromCommodity)
            rho60 = rho60 < low ? low : rho60 > high ? high : rho60;
        state.BaseDensity = rho60;
        if (ComputeApi11FromBase(app, cfg, state, 0) != 0)
            break;
        // The difference in double, then narrowed: a float subtraction of two
        // densities near 1000 could only meet 1e-6 by being exactly equal.
        if (static_cast<float>(std::fabs(rhoObs - rho60 * state.Ctpl)) < 1.0e-6f) {
            converged = true;
            break;
        }
        d = cfg.AlphaFromCommodity ? CorrectionDenominatorD(state, code, rho60, d) : 0.0;
        const double alpha = state.Alpha60;
        const double t = state.FlowingTemperature;
        const double dt = t - 60.0;
        // The relative slope of the flowing density over rho60, with a temperature part through
        // alpha and a pressure part through the compressibility. 7.9392 and 0.02326 are the 793920
        // and 2326 of the compressibility formula times 1e-5.
        const double denominator = 1.0 + d * alpha * dt * (1.0 + 1.6 * alpha * dt) -
                                   2.0 * state.Cpl * state.FlowingPressure * state.CompressibilityF *
                                       (7.9392 + 0.02326 * t) / (rho60 * rho60);
        const double ctpl = state.Ctl * state.Cpl;
        if (denominator == 0.0 || ctpl == 0.0 || !std::isfinite(denominator))
            break;
        // With a denominator of 1 this is plain division by the factors: 800 observed at a CTPL of
        // 0.98 gives 816.33.
        const double next = rho60 + (rhoObs / ctpl - rho60) / denominator;
        if (!std::isfinite(next))
            break;
        // The last pass does not step, so the base density returned is the one the factors in the
        // state were computed for.
        if (pass < 14)
            rho60 = next;
    }
    if (!converged) {
        state.NotConverged = 1;
        app.SetCalcError(kLiquidErrorNotConverged);
    }
    state.BaseDensity = rho60;
    // The base calculation overwrote this with its own prediction.
    state.FlowingDensity = rhoObs;
    return converged ? 0 : 1;
}

// Gives each factor its final source: 1 when switched off, the entered value when fixed, otherwise
// the value passed in. The alternate-base methods need it because a ratio of two fixed CTLs would
// be 1 and not the entered factor.
void ApplyFixedFactors(LiquidRun&, LiquidConfig& cfg, LiquidCalcState& state, double ctl, double cpl)
{
    state.Ctl = cfg.CtlEnabled ? (cfg.CtlComputed ? ctl : RoundSignificant(cfg.FixedCtl)) : 1.0;
    state.Cpl = cfg.CplEnabled ? (cfg.CplComputed ? cpl : RoundSignificant(cfg.FixedCpl)) : 1.0;
    state.Ctpl = state.Ctl * state.Cpl;
}

namespace {

double Ratio(double a, double b)
{
    return b != 0.0 ? a / b : 1.0;
}

}  // namespace

void ComputeApi11AltBaseFromBase(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& state)
{
    const double rhoBase = state.BaseDensity;
    state.FlowingDensity = rhoBase;
    // Reads the base density as one observed at the alternate base, which leaves the density at 60
    // degF in the state for the next call.
    AtAlternateBase(cfg, state, [&] { ComputeApi11FromObserved(app, cfg, state); });
    const double ctlBase = state.Ctl;
    ComputeApi11FromBase(app, cfg, state, 1);
    ApplyFixedFactors(app, cfg, state, Ratio(state.Ctl, ctlBase), state.Cpl);
    // The calculation left the 60 degF density here; callers expect the one at their own base.
    state.BaseDensity = rhoBase;
    state.FlowingDensity = rhoBase * state.Ctpl;
}

void ComputeApi11AltBaseFromObserved(LiquidRun& app, LiquidConfig& cfg, LiquidCalcState& state)
{
    const double rhoObs = state.FlowingDensity;
    ComputeApi11FromObserved(app, cfg, state);
    // Taken before the run at the alternate base replaces the factors.
    const double ctl = state.Ctl;
    const double cpl = state.Cpl;
    const double rho60 = state.BaseDensity;
    AtAlternateBase(cfg, state, [&] { ComputeApi11FromBase(app, cfg, state, 1); });
    const double ctlBase = state.Ctl;
    const double cplBase = state.Cpl;
    state.FlowingDensity = rhoObs;
    // Moves the density from 60 degF to the alternate base: 850 with a CTL of 0.995 and a CPL of 1
    // becomes 845.75.
    state.BaseDensity = ctlBase * cplBase * rho60;
    ApplyFixedFactors(app, cfg, state, Ratio(ctl, ctlBase), cpl);
}

void ComputeCorrectionFactors(LiquidRun& app)
{
    // Works on copies, so app.State() keeps the previous results until both are written back at
    // the end.
    LiquidCalcState state = app.State();
    LiquidConfig cfg = app.Config();
    state.PassStatus = 0;
    const double t = state.FlowingTemperature;
    const double p = state.FlowingPressure;
    bool observed = true;
    bool run = true;
    if (!cfg.DensityEntered) {
        const float raw = app.ReadLiveDensity(cfg.DensityRegister);
        state.LiveDensityRaw = raw;
        // Reading and factor are each rounded to seven digits before they are multiplied, and
        // DensityToKgM3 rounds the product again.
        const double d = RoundSignificant(raw) * RoundSignificant(cfg.DensityFactor);
        state.FlowingDensity = state.DensityInput = DensityToKgM3(app, kLiquidDensityInputRecord, d);
        state.DensityInputTemperature = t;
        state.DensityInputPressure = p;
        state.BaseDensity = 0.0;
    } else if (cfg.DensityIsObserved) {
        state.LiveDensityRaw = 0.0f;
        state.FlowingDensity = state.DensityInput = DensityToKgM3(app, kLiquidDensityInputRecord, cfg.DensityValue);
        state.DensityInputTemperature = t;
        state.DensityInputPressure = p;
    } else {
        observed = false;
        // 101.325 kPa is 14.69595 psia: the tolerance takes the SI atmosphere.
        run = std::fabs(state.BaseTemperatureF - 60.0) < 1.0e-5 && std::fabs(state.BasePressurePsia - kStandardAtmospherePsia) < 1.0e-4;
        if (run) {
            state.LiveDensityRaw = 0.0f;
            state.BaseDensity = state.DensityInput = DensityToKgM3(app, kLiquidDensityInputRecord, cfg.DensityValue);
            state.DensityInputTemperature = state.BaseTemperatureF;
            state.DensityInputPressure = 0.0;
        }
    }
    // A skipped pass keeps the flags along with the earlier results they describe.
    if (run) {
        state.NotConverged = 0;
        state.CalcStatus = 0;
    }
    cfg.DensityForDisplay = static_cast<float>(DensityToKgM3(app, kLiquidDensityInputRecord, cfg.DensityValue));
    double alphaFactor = app.AlphaToPerDegF();
    // The factor is also the divisor when alpha is converted back below, so it must be finite and
    // not 0.
    if (!std::isfinite(alphaFactor) || alphaFactor == 0.0)
        alphaFactor = 1.0;
    cfg.Alpha60 = static_cast<float>(cfg.Alpha60 * alphaFactor);
    if (!run) {
        state.PassStatus = kLiquidPassSkipped;
    } else {
        const bool alternate = cfg.BaseTemperatureSelect != 0;
        if (cfg.Commodity == 8) {
            if (observed)
                alternate ? ComputeTp27AltBaseFromObserved(app, cfg, state)
                          : ComputeTp27FromObservedWithPressure(app, cfg, state);
            else
                alternate ? ComputeTp27AltBaseFromBase(app, cfg, state) : ComputeTp27FromBase(app, cfg, state);
        } else if (observed) {
            // The casts give both arms of the conditional the type void; a failed iteration is
            // reported through the state and the error code.
            alternate ? ComputeApi11AltBaseFromObserved(app, cfg, state) : (void)ComputeApi11FromObserved(app, cfg, state);
        } else {
            alternate ? ComputeApi11AltBaseFromBase(app, cfg, state) : (void)ComputeApi11FromBase(app, cfg, state, 1);
        }
        // Whatever the inputs, no undefined number reaches the volumes.
        if (!ResultsFinite(state)) {
            SetInvalidResult(state);
            state.K0 = state.K1 = state.K2 = 0.0;
            // One bad temperature resets both, so the two scales do not contradict each other.
            if (!std::isfinite(state.FlowingTemperature) || !std::isfinite(state.FlowingTemperature68))
                state.FlowingTemperature = state.FlowingTemperature68 = 0.0;
            if (!std::isfinite(state.FlowingPressure))
                state.FlowingPressure = 0.0;
            if (!std::isfinite(state.DensityInput))
                state.DensityInput = 0.0;
            if (!std::isfinite(state.VaporPressure))
                state.VaporPressure = 0.0f;
            state.NotConverged = 1;
            app.SetCalcError(kLiquidErrorNotConverged);
        }
    }
    // Returns alpha to the unit it was entered in. Without this the stored value would be scaled
    // again on each pass.
    cfg.Alpha60 = static_cast<float>(cfg.Alpha60 / alphaFactor);
    app.State() = state;
    // The configuration goes back too, because the pass may have clamped alpha and has updated the
    // display density.
    app.Config() = cfg;
}
