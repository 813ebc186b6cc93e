/*
 * Turns a meter run's conditions into the compressibility factors Zb, Zf and Fpv with one of
 * several published gas equations, chosen by the method code. The base call solves the gas at base
 * conditions and keeps the outcome, partly in the object (gross, SGERG-88 and GERG-2008 state) and
 * partly in the caller's TubeZValues (NX-19 factors, detail record). The flowing call builds on
 * that outcome, so it needs the same object and the same TubeZValues as the base call before it.
 * m_baseMethod links the two: it names the method whose base state stands, and a method that
 * depends on such a state is refused without it.
 */
#include "flowcalc/TubeZMethods.h"

#include <cmath>
#include <cstring>

#include "flowcalc/gasProps/Nx19.h"
#include "qxCommon/UnitConstants.h"

namespace {

// Equal to none of the method codes, so SameBase matches it with none of them.
constexpr uint8_t kNoBase = 0xFF;

bool IsNx19(uint8_t m) { return m <= kZNx19Last; }
bool IsDetail(uint8_t m) { return m == kZAga8Detail || m == kZAga8Detail2; }

// Methods whose flowing call stands on the state of their base call.
bool NeedsBase(uint8_t m) { return m == kZAga8Gross || IsDetail(m) || m == kZSgerg88 || m == kZGerg2008; }

// The detail codes 12 and 14 share one base state: a base call under 12 also serves a flowing call
// under 14.
bool SameBase(uint8_t base, uint8_t m) { return base == m || (IsDetail(base) && IsDetail(m)); }

// The GERG-2008 outcome bits (codes 112-114 of the second error word) into the sink.
void SetGergWordErrors(TubeCalcErrorSink& sink, uint64_t word)
{
    // The word holds codes from 64 upwards, so code 112 is tested at bit 48.
    for (int code : {kCalcErrGergNoConvergenceLp1, kCalcErrGergNoConvergenceLp2, kCalcErrGergPressureZero})
        if (word & (uint64_t{1} << (code - 64)))
            sink.SetCalcError(code);
}

// One GERG-2008 state at tempF, psia; true with a usable Z.
bool RunGerg(TubeCalcErrorSink& sink, Gerg2008State& s, const GergCompositionVector& x, float tempF, float psia)
{
    s.T = FahrenheitToKelvin(tempF);
    s.P = static_cast<double>(psia) * kKPaPerPsi;
    s.D = 0.0;   // start from the ideal-gas density
    uint64_t word = 0;
    const int outcome = CalcGerg2008(s, x, &word);
    SetGergWordErrors(sink, word);
    // A solved outcome alone is not enough: Z is later a divisor under a square root, so zero,
    // negative and non-finite values count as failure.
    return outcome == kGergSolved && s.Z > 0.0 && std::isfinite(s.Z);
}

float Item(const GasAnalysis& a, int i) { return a.item[i]; }

// Every component a number: a component that is none would drop out of the
// composition (it is not above zero) and leave a Z of another gas.
bool AllFinite(const GasAnalysis& a)
{
    for (float x : a.item)
        if (!std::isfinite(x))
            return false;
    return true;
}

// The analysis as mole fractions that sum to 1: the equation of state takes
// the fractions as given, and an analysis off 100 % would shift Z with it.
void LoadNormalisedComposition(const GasAnalysis& a, GergCompositionVector& x)
{
    LoadGergComposition(a, x);
    double sum = 0.0;
    // Components start at index 1. Fractions adding up to 0.98 are each divided by 0.98, so 0.49
    // becomes 0.5; with no positive component the division is skipped, as it would be by zero.
    for (size_t i = 1; i < x.size(); ++i)
        if (x[i] > 0.0)
            sum += x[i];
    if (sum > 0.0)
        for (size_t i = 1; i < x.size(); ++i)
            x[i] /= sum;
}

} // namespace

float ConvertTemperatureToF(uint8_t unitCode, float value)
{
    switch (unitCode) {
    case 0:
    case 1: return value;
    case 2: return value * 1.8f + 32.0f;
    case 3: return value * kRankinePerKelvinF - kRankineOffsetF;
    default: return 60.0f;
    }
}

float RunPressureToPsia(int unitCode, float p) { return p * TubeUnitRowFor(unitCode).col[kUnitPressureToPsia]; }
float DegFToKelvin(float tempF) { return FahrenheitToKelvinF(tempF); }
float DegFToCelsius(float tempF) { return static_cast<float>((static_cast<double>(tempF) - 32.0) / 1.8); }
float PsiaToKPa(float psia) { return static_cast<float>(static_cast<double>(psia) * kKPaPerPsi); }
float PsiaToBar(float psia) { return static_cast<float>(static_cast<double>(psia) * kBarPerPsi); }

float HeatingValueToMJm3(int unitCode, float hv)
{
    // BTU to kJ over cubic feet to litres, and kJ per litre equals MJ per cubic metre: 1000
    // BTU/ft3 gives about 37.26.
    if (unitCode == 0 || unitCode == 1)
        return static_cast<float>(static_cast<double>(hv) * 1.055056 / 28.316847);
    return hv;
}

CTubeZMethods::CTubeZMethods()
{
    GergSetup();
}

// Compares method codes only. A changed analysis or base condition goes unnoticed here until
// CalcBase runs again.
bool CTubeZMethods::HasBase(uint8_t zMethod) const
{
    return SameBase(m_baseMethod, zMethod);
}

void CTubeZMethods::LoadSgergTable(const double* table117)
{
    // Copies the whole table, so the source must hold all 117 doubles but need not outlive the
    // call.
    std::memcpy(m_sgerg.table, table117, sizeof m_sgerg.table);
}

// The cases only set failed; the code after the switch resets Zb and records the method. A case
// that returned early would leave m_baseMethod naming an older state.
uint32_t CTubeZMethods::CalcBase(TubeCalcErrorSink& sink, const TubeZConditions& c, TubeZValues& v)
{
    const float tbF = ConvertTemperatureToF(c.unitCode, c.baseTemp);
    const float pbPsia = RunPressureToPsia(c.unitCode, c.basePress);
    const GasAnalysis& a = v.analysis;
    uint32_t status = 0;
    bool failed = false;
    switch (c.zMethod) {
    case 0:
    case 1:
    case 2:
    case 3: {
        // code 0 keeps the entered factors unless the analysis is live
        if (c.zMethod == 0 && !c.liveAnalysis)
            break;
        const int method = c.zMethod == 0 ? 1 : c.zMethod;
        int st = 0;
        const int used = CalcNx19AdjustFactors(method, v.fp, v.ft, st, Item(a, kGasCO2), Item(a, kGasN2),
                                               c.relDensity, Item(a, kGasCH4));
        // Method 1 answering 3 means the methane method supplied the factors. That is a warning,
        // not a failure, so the base call still succeeds.
        if (method == 1 && used == 3) {
            status |= kZStatusNx19Fallback;
            sink.SetCalcError(kCalcErrNx19Warning);
        }
        SetNx19FactorErrors(sink, st, true);
        break;
    }
    case kZAga8Gross: {
        int st = m_gross.InitGrossComposition(&v.zb, c.relDensity, Item(a, kGasCO2), Item(a, kGasN2), tbF, pbPsia);
        if (st != 0) {
            failed = true;
            SetGrossBaseErrors(sink, st);
        }
        break;
    }
    case kZAga8Detail:
    case kZAga8Detail2: {
        int st = CAGA8::CalcBase(v.analysis, v.detail, tbF, pbPsia);
        if (st != 0) {
            failed = true;
            SetDetailBaseErrors(sink, st);
        } else {
            v.zb = v.detail.Zb;
        }
        break;
    }
    case kZSgerg88: {
        const float tbC = DegFToCelsius(tbF), pbBar = PsiaToBar(pbPsia);
        float density = 0.0f, n2 = 0.0f, z = 1.0f;
        int st = 0;
        // Base conditions go in as both the flowing and the base pair. The three locals only
        // receive outputs that are not used; Zb is read from the object.
        m_sgerg.Calc(sink, density, n2, z, st, true, tbC, pbBar, Item(a, kGasCO2), Item(a, kGasH2),
                     HeatingValueToMJm3(c.unitCode, c.heatingValue), c.relDensity, tbC, pbBar);
        if (st != 0) {
            failed = true;
            sink.SetCalcError(kCalcErrPrecalc);
        } else {
            v.zb = m_sgerg.Zb;
        }
        break;
    }
    case kZGerg2008: {
        const bool usable = AllFinite(v.analysis);
        if (usable)
            LoadNormalisedComposition(v.analysis, m_gergX);
        // m_gergX is filled only here, so a new analysis reaches the GERG-2008 flowing call only
        // through another base call.
        if (usable && RunGerg(sink, m_gergBase, m_gergX, tbF, pbPsia)) {
            v.zb = v.detail.Zb = static_cast<float>(m_gergBase.Z);
            // Molar density times molar mass is kg/m3: 0.04 mol/l at 18 g/mol is 0.72 kg/m3,
            // stored as about 0.045 lbm/ft3.
            v.detail.densityBase = static_cast<float>(m_gergBase.D * m_gergBase.Mm / kKgM3PerLbmFt3);
        } else {
            failed = true;
            sink.SetCalcError(kCalcErrGergNoConvergenceBase);
            sink.SetCalcError(kCalcErrCompressibility);
            sink.SetCalcError(kCalcErrPrecalc);
        }
        break;
    }
    default:
        failed = true;
        sink.SetCalcError(kCalcErrInvalidZMethod);
        sink.SetCalcError(kCalcErrPrecalc);
        break;
    }
    if (failed) {
        status |= kZStatusBaseFailed;
        v.zb = 1.0f;
        // Clears the previous gas's density, so that no relative density can be derived from it.
        if (IsDetail(c.zMethod) || c.zMethod == kZGerg2008) {
            v.detail.Zb = 1.0f;
            v.detail.densityBase = 0.0f;
        }
        m_baseMethod = kNoBase;
    } else {
        m_baseMethod = c.zMethod;
    }
    return status;
}

uint32_t CTubeZMethods::CalcFlowing(TubeCalcErrorSink& sink, const TubeZConditions& c, TubeZValues& v)
{
    const float tF = ConvertTemperatureToF(c.unitCode, c.flowTemp);
    const float pPsia = RunPressureToPsia(c.unitCode, c.flowPress);
    const GasAnalysis& a = v.analysis;
    bool failed = false;
    float fpv = 1.0f;
    // Checked before any method runs, because the stored state may belong to another method or to
    // a failed base call.
    if (NeedsBase(c.zMethod) && !SameBase(m_baseMethod, c.zMethod)) {
        // no valid base state for this method: no Z is guessed from it
        failed = true;
        sink.SetCalcError(kCalcErrCompressibility);
    } else if (IsNx19(c.zMethod)) {
        int st = 0;
        float zf = v.zf;
        fpv = CalcNx19Fpv(&zf, st, v.fp, v.ft, pPsia, tF);
        // NX-19 gets its Zb here, not in CalcBase. It is written even when st reports an error,
        // hence the check on Zb in the failure branch.
        v.zb = CalcNx19BaseFactor(v.ft, tF);
        if (st != 0)
            failed = true;
        else
            v.zf = zf;
        SetNx19FlowingErrors(sink, st);
    } else if (c.zMethod == kZAga8Gross) {
        int st = 0;
        float zf = v.zf;
        fpv = m_gross.CalcGrossFpv(&zf, st, tF, pPsia);
        if (st != 0)
            failed = true;
        else
            v.zf = zf;
        SetGrossFlowingErrors(sink, st);
    } else if (IsDetail(c.zMethod)) {
        int st = 0;
        fpv = CAGA8::CalcFlowing(v.detail, st, v.analysis, tF, pPsia);
        if (st != 0)
            failed = true;
        else
            v.zf = v.detail.Zf;
        SetDetailFlowingErrors(sink, st);
    } else if (c.zMethod == kZSgerg88) {
        // SGERG-88 takes the base conditions again with each flowing call.
        const float tbF = ConvertTemperatureToF(c.unitCode, c.baseTemp);
        const float pbPsia = RunPressureToPsia(c.unitCode, c.basePress);
        float density = 0.0f, n2 = 0.0f, z = 1.0f;
        int st = 0;
        fpv = m_sgerg.Calc(sink, density, n2, z, st, false, DegFToCelsius(tF), PsiaToBar(pPsia), Item(a, kGasCO2),
                           Item(a, kGasH2), HeatingValueToMJm3(c.unitCode, c.heatingValue), c.relDensity,
                           DegFToCelsius(tbF), PsiaToBar(pbPsia));
        if (st != 0)
            failed = true;
        else
            v.zf = m_sgerg.Zf;
    } else if (c.zMethod == kZGerg2008) {
        if (RunGerg(sink, m_gergFlowing, m_gergX, tF, pPsia)) {
            v.zf = v.detail.Zf = static_cast<float>(m_gergFlowing.Z);
            // With Zb 0.998 and Zf 0.92 the ratio is 1.0848 and Fpv about 1.0415.
            fpv = static_cast<float>(std::sqrt(static_cast<double>(v.zb) / v.zf));
            v.detail.densityFlowing = static_cast<float>(m_gergFlowing.D * m_gergFlowing.Mm / kKgM3PerLbmFt3);
        } else {
            failed = true;
            sink.SetCalcError(kCalcErrCompressibility);
            sink.SetCalcError(kCalcErrGergNoConvergenceFlowing);
        }
    } else {
        failed = true;
        sink.SetCalcError(kCalcErrInvalidZMethod);
    }
    // Written as a negation so that NaN, which fails every comparison, is caught too. Zf may
    // already be stored by now; the failure branch overwrites it.
    if (!failed && !(fpv > 0.0f && std::isfinite(fpv))) {
        failed = true;
        sink.SetCalcError(kCalcErrCompressibility);
    }
    if (failed) {
        // a factor that cannot be computed is 1.0: the flowing gas is taken
        // as compressible as at base conditions; a Zb that is no number
        // itself (NX-19 of unusable inputs) is 1.0
        if (!(std::isfinite(v.zb) && v.zb > 0.0f))
            v.zb = 1.0f;
        // Must follow the repair of Zb, or an unusable Zb would be copied into Zf.
        v.zf = v.zb;
        v.fpv = 1.0f;
        if (c.zMethod == kZGerg2008) {
            v.detail.Zf = v.zb;
            v.detail.densityFlowing = 0.0f;
        }
        return kZStatusFlowingFailed;
    }
    v.fpv = fpv;
    return 0;
}
