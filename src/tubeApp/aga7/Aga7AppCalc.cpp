// Caga7App: the measurement of a turbine meter run. Every second the flow
// input (pulses, a flow rate or a running volume count) becomes an
// uncorrected volume in the running integration period; a closed
// integration period goes into the minute and calc-period blocks; at the
// end of a calc period its volume is corrected to base conditions
//   Vb = V x Fp x Ft x s x flow multiplier,
//   Fp = Pf / Pb, Ft = (Tb + 459.67) / (Tf + 459.67), s = Zb / Zf = Fpv^2,
// each factor 1.0 when its option bit of 6.0 is clear, and booked into the
// totals and the log-period block.
//
// Every step runs on the "Flow Measurement" thread inside the meter run's
// cycle, under its own lock; the inputs are read with the lock released
// (GetInputSample). The per-second path allocates nothing.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "tubeApp/aga7/Aga7Bytes.h"
#include "tubeApp/aga7/aga7App.h"
#include "flowcalc/TubeZMethods.h"
#include "tubeApp/gasFactors/GasFactors.h"
#include "flowcalc/gasProps/Nx19.h"
#include "tubeApp/tubeApp/TubeRegHelpers.h"
#include "qxCommon/UnitConstants.h"

using namespace tubereg;
using namespace aga7bytes;

namespace {

// Option bits of register 6.0 (the calc settings' option byte).
constexpr uint8_t kOpt60Pressure = 0x01;
constexpr uint8_t kOpt60Temperature = 0x02;
constexpr uint8_t kOpt60Supercompressibility = 0x04;
constexpr uint8_t kOpt60FlowMultiplier = 0x08;
// Bits of register 6.1 (the analysis options).
constexpr uint8_t kOpt61LiveTemperature = 0x02;
constexpr uint8_t kOpt61LivePressure = 0x10;
constexpr uint8_t kOpt61LiveAnalysis = 0x20;

// Integration flags of Aga7State.status.
constexpr uint16_t kIntLow = 0x01;
constexpr uint16_t kIntHigh = 0x02;
constexpr uint16_t kIntNoFlow = 0x08;

// Results flags.
constexpr uint16_t kResProblem = 0x01;
constexpr uint16_t kResNx19Fallback = 0x02;
constexpr uint16_t kResBase = 0x100;

// The results block's f32 of the combined correction factor (7.19) and the
// f64 input sum of the last calc period (46.15), as the register map has them.
constexpr size_t kResCorrectionFactor = 596;
// Like the offset above, this is a byte distance from the start of m_state, not of its results
// member: both are added to &m_state. A change in the layout of that state moves the fields
// without a compile error here.
constexpr size_t kResCalcPeriodInputSum = 584;

// TubeTotals as this class uses it: f32 atmospheric pressure, average of
// input 4.9, base density, flowing density (7.48-7.51).
constexpr size_t kTotAtmospheric = 0;
constexpr size_t kTotInput49 = 4;
constexpr size_t kTotBaseDensity = 8;
constexpr size_t kTotFlowingDensity = 12;

constexpr float kDefaultBasePressure = kGasBasePressurePsiaF;

// Events of the flow input.
constexpr uint16_t kEvtAccumulatorBack = 898;
constexpr uint16_t kEvtRateBad = 900;
constexpr uint16_t kEvtRateGood = 901;
constexpr uint16_t kEvtAccumulatorBad = 902;
constexpr uint16_t kEvtAccumulatorGood = 903;
constexpr uint16_t kEvtUncorrectedLimit = 905;

// The base's roll-over value of the uncorrected total in thousands.
constexpr int kUncorrectedRollOver = 1;

// An extreme of a block without any integration period shows as 0.
float Shown(float v) { return std::fabs(v) == FLT_MAX ? 0.0f : v; }

// Zero is a good value, so a meter standing still is not taken for a failed input. The NaN test
// has to stand by itself because every ordering comparison with NaN is false.
bool Bad(double v) { return std::isnan(v) || v < 0.0; }

// Adds with saturation: 65530 + 10 gives 65535, not 4. A counter that wrapped would make a long
// period look like a short one to the averages and rates that divide by it.
uint16_t AddU16(uint16_t a, uint32_t b)
{
    const uint32_t s = a + b;
    return static_cast<uint16_t>(s > 0xFFFF ? 0xFFFF : s);
}

// Widens a range by another range; a single reading is passed as both ends. fmin and fmax return
// the other operand when one is NaN, so a NaN reading leaves known extremes as they are.
void MinMax(float& lo, float& hi, float vLo, float vHi)
{
    lo = std::fmin(lo, vLo);
    hi = std::fmax(hi, vHi);
}

}  // namespace

// ---- Per cycle -------------------------------------------------------------------------------------

void Caga7App::CalcStep(uint16_t, uint16_t)
{
    // The step returns true only in the second that closes an integration period, and that is what
    // gives EndMinute something to save.
    if (m_cfg.calc.calcMethod == kAga7CalcMethod && PulseSecondStep())
        m_minutePending = true;
    // Runs in every cycle, also when no period closed. It works from the last closed interval, so
    // the rates stand still between two closings instead of dropping to zero.
    AfterCalcStep();
}

bool Caga7App::PulseSecondStep()
{
    const uint8_t o61 = m_cfg.analysisOptions;
    ReadSecondInputs((o61 & kOpt61LiveTemperature) != 0, (o61 & kOpt61LivePressure) != 0);
    // The flow input and the pressure and temperature sample of this second must both be booked
    // before the period may close. The volume and the interval block then cover the same seconds;
    // closing in between would shift one second of P and T into the next period.
    ReadFlowInput();
    UpdateInputHoldState(false);
    AccumulateSecondSample();
    if (m_pulse.periodComplete == 0)
        return false;
    RunCalcPeriod();
    return true;
}

void Caga7App::ReadSecondInputs(bool liveTemperature, bool livePressure)
{
    ReadTemperatureInput(liveTemperature);
    ReadPressureInput(livePressure);
}

void Caga7App::RunCalcPeriod()
{
    // Closing comes first because it leaves the volume, input sum and status in the "Used" fields,
    // which IntegrateCalcPeriod books. In the other order each period would book its predecessor's
    // volume against its own pressures and temperatures.
    CloseIntegrationPeriod();
    IntegrateCalcPeriod();
}

// State machine for a flow input; the returned code is stored by the caller and passed back the
// next second. 0 is good, 1 bad but tolerated, 2 the second in which the bad state is declared, 3
// still bad, 4 the first good reading after 2 or 3, and -1 an accumulator that went backwards.
// Codes 2 and 4 last one second, so their events are logged once per outage.
int8_t Caga7App::ClassifyInputSample(uint32_t limit, uint32_t count, int8_t code, double previous, double next,
                                     bool accumulator)
{
    if (Bad(next)) {
        // The count is tested before the caller raises it. With limit 3, the first four bad
        // seconds return 1 and bring the count to 4; the fifth finds 4 > 3 and returns 2.
        if (code == 1)
            return count > limit ? 2 : 1;
        if (code < 1)
            return 1;
        if (code == 2 || code == 3)
            return 3;
        return 1;
    }
    // Recovery is tested before the backward test, so an accumulator that returns with a lower
    // count reports 4 and not -1. The caller must therefore still reject a negative difference
    // itself.
    if (code == 2 || code == 3)
        return 4;
    if (accumulator && next < previous)
        return -1;
    return 0;
}

// Adds one second of flow to the running period. The type in effect is used, not the configured
// one, because FillLogPeriodRecords switches it at a log-period end. While the inhibit input is
// on, nothing is added to the sums but the second still counts, so the period keeps its length.
void Caga7App::ReadFlowInput()
{
    Aga7State& s = m_pulse;
    const bool inhibited = GetInhibitInputState() != 0;
    const auto read = [this](const Register& ref) {
        InputSample v{};
        if (IsRegisterNull(&ref) || !GetInputSample(&v, ref))
            return 0.0;
        return static_cast<double>(v.value);
    };
    switch (s.inputTypeInEffect) {
    case 0:
    case 1: {
        double p = read(m_aga7.pulseInput);
        s.pulses = p;
        // The volume is pulses times k. A configured factor given as pulses per volume is inverted
        // first: 10 pulses per unit makes k 0.1, and 25 pulses become 2.5 units. A factor of 0 is
        // left at 0 and yields no volume rather than a division by zero. A factor from GetKFactor
        // is used as delivered, without the inversion.
        float k = m_aga7.kFactor;
        if (m_flags.d != 0)
            GetKFactor(&k, static_cast<float>(p));
        else if (KFactorPerVolume() && k != 0.0f)
            k = 1.0f / k;
        if (inhibited)
            p = 0.0;
        s.runningInputSum += p;
        s.runningVolume += static_cast<double>(k) * p;
        break;
    }
    case 2: {
        double x = read(m_aga7.rateInput);
        const int8_t code = ClassifyInputSample(m_aga7.rateBadLimit, s.rateBadCount, s.rateCode, s.rateLastGood, x,
                                                false);
        // Copied before the switch, because declaring the input bad sets the last good rate to 0
        // and the event has to show the rate that was held until then.
        const float last = static_cast<float>(s.rateLastGood), now = static_cast<float>(x);
        switch (code) {
        case 1: ++s.rateBadCount; break;
        case 2:
            LogEvent(kEvtRateBad, &last, &last, 4);
            // From here on the substitute rate is 0. During the tolerated seconds before, the last
            // good rate goes on being integrated, so a short dropout does not interrupt the flow.
            s.rateLastGood = 0.0;
            break;
        case 3: break;
        case 4:
            LogEvent(kEvtRateGood, &last, &now, 4);
            s.rateBadCount = 0;
            break;
        default: s.rateBadCount = 0; break;
        }
        s.rateCode = code;
        if (Bad(x))
            x = s.rateLastGood;
        else
            s.rateLastGood = x;
        s.rateInput = x;
        double amount = 0.0;
        if (!inhibited) {
            // The input is a rate, so one second's share is booked: 7200 per hour adds 2, and
            // 86400 per day adds 1. Any time base other than 0 and 1 is taken as per second.
            amount = ScaleFromUnitD(m_aga7.rateUnit, x);
            if (m_aga7.rateTimeBase == 0)
                amount /= 3600.0;
            else if (m_aga7.rateTimeBase == 1)
                amount /= 86400.0;
        }
        s.runningInputSum += amount;
        s.runningVolume += amount;
        break;
    }
    case 3: {
        const Register ref = m_aga7.accumulatorInput;
        const double reading = read(ref);
        // The first reading of an input (cold start, another input, the type
        // just in force) is the base to count from, not a volume: its whole
        // count would otherwise be booked as one second's flow.
        const bool primed = s.accumulatorPrimed != 0 && std::memcmp(&s.accumulatorRef, &ref, sizeof ref) == 0;
        // Without a valid base the reading is compared with itself, which makes the difference 0
        // and cannot look like a backward step.
        const double previous = primed ? s.accumulatorReading : reading;
        s.accumulatorPrevious = previous;
        s.accumulatorReading = reading;
        double diff = reading - previous;
        const int8_t code = ClassifyInputSample(m_aga7.accumulatorBadLimit, s.accumulatorBadCount, s.accumulatorCode,
                                                previous, reading, true);
        const float before = static_cast<float>(previous), now = static_cast<float>(reading);
        switch (code) {
        case -1:
            LogEvent(kEvtAccumulatorBack, &before, &now, 4);
            diff = 0.0;
            break;
        case 0: s.accumulatorBadCount = 0; break;
        case 1: ++s.accumulatorBadCount; break;
        case 2: LogEvent(kEvtAccumulatorBad, &before, &now, 4); break;
        case 3: break;
        case 4:
            LogEvent(kEvtAccumulatorGood, &before, &now, 4);
            s.accumulatorBadCount = 0;
            break;
        default: break;
        }
        s.accumulatorCode = code;
        if (Bad(reading)) {
            // Puts the last good count back as the base for the next second. With 1000 before an
            // outage and 1030 after it, the first good second books the 30 that passed meanwhile,
            // so no volume is lost.
            s.accumulatorReading = s.accumulatorLastGood;
            diff = 0.0;
        } else {
            // A reading that went backwards also gets here and becomes the new base: after a step
            // from 5000 to 5 nothing is booked, and counting goes on from 5.
            s.accumulatorLastGood = reading;
            s.accumulatorPrimed = 1;
            s.accumulatorRef = ref;
        }
        s.accumulatorDifference = diff;
        // Written as !(diff > 0.0) so that a negative difference and NaN both give 0. The base was
        // moved on above even when inhibited, so volume that passes during an inhibit is not
        // booked once it ends.
        const double amount = inhibited || !(diff > 0.0) ? 0.0 : ScaleFromUnitD(m_aga7.accumulatorUnit, diff);
        s.runningInputSum += amount;
        s.runningVolume += amount;
        break;
    }
    default: break;
    }
    // The second is counted whatever the input type and whether or not the reading was usable. A
    // rate period of 0 or 1 closes a period every second.
    s.runningSeconds = AddU16(s.runningSeconds, 1);
    if (s.runningSeconds >= m_aga7.ratePeriod)
        s.periodComplete = 1;
}

void Caga7App::AccumulateSecondSample()
{
    // 1. The second's status word (9.1).
    uint32_t st = 0;
    if (SystemValue710() != 0)
        st |= 0x08;
    if (SystemValue70() != 0)
        st |= 0x10;
    const uint32_t prev = m_state.prevInterval.c.status;
    // These four bits are decided when an integration period closes. In the seconds between, the
    // status word shows those of the last closed period; IntegrateCalcPeriod clears and sets them
    // anew, so a carried bit cannot stay on by itself.
    st |= prev & (0x20u | 0x800u | 0x1000u | 0x2000u);
    if (m_state.output[0].level != 0 || m_state.output[1].level != 0)
        st |= 0x100;
    if (GetInhibitInputState() != 0)
        st |= 0x200;
    const uint32_t ps = m_state.pressureReportedStatus, ts = m_state.temperatureStatus, rs = m_state.word368;
    const struct {
        uint32_t word, bit, status;
    } map[] = {
        {ps, 0x04, 0x40},    {ps, 0x01, 0x4000},   {ps, 0x02, 0x8000},  {ts, 0x04, 0x80},
        {ts, 0x01, 0x10000}, {ts, 0x02, 0x20000},  {rs, 0x08, 0x800},   {rs, 0x01, 0x40000},
        {rs, 0x02, 0x80000},
    };
    for (const auto& m : map)
        if (m.word & m.bit)
            st |= m.status;
    m_state.results.statusWord = st;

    // 2. The interval block: every second at 0 and 16, of the values as
    // reported (on hold the values before the hold).
    Aga7ShortStats b = View<Aga7ShortStats>(m_state.interval);
    // View gives a copy of the block, so the changes below count only once Keep has written it
    // back.
    const float P = m_state.pressureReported, T = m_state.temperatureReported;
    b.status |= st;
    b.seconds = AddU16(b.seconds, 1);
    if (st & 0x8000)
        b.pHighCount = AddU16(b.pHighCount, 1);
    if (st & 0x4000)
        b.pLowCount = AddU16(b.pLowCount, 1);
    if (st & 0x20000)
        b.tHighCount = AddU16(b.tHighCount, 1);
    if (st & 0x10000)
        b.tLowCount = AddU16(b.tLowCount, 1);
    b.sumPFlowing += P;
    b.sumTFlowing += T;
    MinMax(b.minP, b.maxP, P, P);
    MinMax(b.minT, b.maxT, T, T);
    Keep(m_state.interval, b);

    // 3. The input named by 4.9 and the atmospheric pressure, per second.
    double aux = 0.0;
    const Register auxRef = Load<Register>(m_cfg.later + (kCfgInput49 - offsetof(TubeConfig, later)));
    if (!IsRegisterNull(&auxRef)) {
        InputSample v{};
        if (GetInputSample(&v, auxRef))
            aux = v.value;
    }
    m_state.intervalExt.word[0] += aux;
    m_state.intervalExt.word[1] += m_cfg.calc.atmosphericPressure;
}

// Turns the running sums into a closed period. They are copied and cleared first, so the next
// second starts a new period whatever the tests below decide. Both callers get here with at least
// one running second. volumeView keeps the volume as measured, before the cut-off can set it to
// zero.
void Caga7App::CloseIntegrationPeriod()
{
    Aga7State& s = m_pulse;
    const uint16_t n = s.runningSeconds;
    double v = s.runningVolume, p = s.runningInputSum;
    s.runningSeconds = 0;
    s.runningVolume = 0.0;
    s.runningInputSum = 0.0;
    s.periodComplete = 0;
    s.volumeView = v;

    // 1. Flow test (strictly above the cut-off).
    bool flow = true;
    // The comparison is strict: with a cut-off of 5 pulses, 5 pulses are no flow and 6 are. Only
    // approval mode acts on the outcome; otherwise an input sum of exactly zero decides.
    switch (s.inputTypeInEffect) {
    case 0: case 1: flow = p > m_aga7.pulseCutoff; break;
    case 2: flow = v > ScaleFromUnitD(m_aga7.rateUnit, m_aga7.rateCutoff); break;
    case 3: flow = v > ScaleFromUnitD(m_aga7.accumulatorUnit, m_aga7.accumulatorCutoff); break;
    default: break;
    }
    uint16_t st = s.status;
    if (ApprovalMode() != 0) {
        // 2. The limit bits come from the rate test of AfterCalcStep.
        if (!flow) {
            // Volume and input sum go together, so flow below the cut-off enters neither the
            // totals nor the records.
            v = 0.0;
            p = 0.0;
            st |= kIntNoFlow;
        } else {
            st &= static_cast<uint16_t>(~kIntNoFlow);
        }
    } else {
        // 3. The volume limits are per rate period.
        const double share = static_cast<double>(n) / (m_aga7.ratePeriod != 0 ? m_aga7.ratePeriod : 1);
        // A period cut short by the end of a calc period is held against its share of the limits.
        // With a rate period of 5 s, a high limit of 100 and only 2 s run, the limit is 40.
        // Unscaled, short periods would regularly raise the low flag. The three bits are rebuilt
        // for each period.
        st &= static_cast<uint16_t>(~(kIntNoFlow | kIntHigh | kIntLow));
        if (p == 0.0)
            st |= kIntNoFlow;
        if (v > share * m_aga7.highVolumeLimit)
            st |= kIntHigh;
        if (v < share * m_aga7.lowVolumeLimit)
            st |= kIntLow;
    }
    // 4.
    s.seconds = n;
    s.volume = v;
    s.inputSum = p;
    s.status = st;
    // IntegrateCalcPeriod books the "Used" fields. They follow the measurement while there is no
    // hold and stay frozen during one, although the measured period above is still recorded.
    if (m_state.hold == 0) {
        s.secondsUsed = n;
        s.volumeUsed = v;
        s.inputSumUsed = p;
        s.statusUsed = st;
    } else if (n != s.secondsUsed) {
        // On hold the frozen period stands for a period of this length.
        const double f = static_cast<double>(n) / (s.secondsUsed != 0 ? s.secondsUsed : 1);
        // Keeps the frozen flow rate when the length differs. A frozen period of 10 units in 5 s
        // becomes 4 units for 2 s; as secondsUsed is set to 2, a following 5 s period scales by
        // 2.5 and is back at 10.
        s.volumeUsed *= f;
        s.inputSumUsed *= f;
        s.secondsUsed = n;
    }
}

// Books the closed interval into the calc-period and minute blocks in two ways: the "Flowing"
// sums, seconds and volume only with flow, the plain sums, extremes and status in any case.
// Average flowing conditions are therefore not diluted by idle time, while a period without flow
// can still show its average pressure.
void Caga7App::IntegrateCalcPeriod()
{
    // 1.
    SaveIntervalStats();
    ResetIntervalStats();
    Aga7ShortStats P = View<Aga7ShortStats>(m_state.prevInterval);
    const uint16_t c = P.seconds;
    const Aga7State& s = m_pulse;
    // 2.
    const uint16_t used = s.statusUsed;
    // Drops what the seconds carried over from the period before. From here on the four bits come
    // only from the closed period's status, and bit 0x800 decides below whether its seconds and
    // volume count.
    P.status &= ~(0x1000u | 0x2000u | 0x20u | 0x800u);
    if (used & 0x1)
        P.status |= 0x1000;
    if (used & 0x2)
        P.status |= 0x2000;
    if (used & 0x4)
        P.status |= 0x20;
    if (used & 0x8)
        P.status |= 0x800;
    P.uncorrectedVolume = s.volumeUsed;
    P.inputSum = s.inputSumUsed;
    Keep(m_state.prevInterval, P);

    Aga7ShortStats cp = View<Aga7ShortStats>(m_state.calcPeriod);
    Aga7ShortStats mn = View<Aga7ShortStats>(m_state.minute);
    const float input = static_cast<float>(P.inputSum);
    // 4. Flowing.
    if ((P.status & 0x800) == 0) {
        // With 40 of 60 seconds flowing, the calc-period block ends with seconds = 40, and
        // CalcPeriodVolumes divides the flowing sums by 40. m_flowSeconds counts the same seconds
        // for the flow minutes of the log period.
        m_flowSeconds += c;
        for (Aga7ShortStats* b : {&cp, &mn}) {
            b->sumPFlowing += P.sumPFlowing;
            b->sumTFlowing += P.sumTFlowing;
            b->seconds = AddU16(b->seconds, c);
            b->uncorrectedVolume += P.uncorrectedVolume;
            b->inputSum += P.inputSum;
        }
    }
    // 6. Every closed interval.
    for (Aga7ShortStats* b : {&cp, &mn}) {
        MinMax(b->minP, b->maxP, P.minP, P.maxP);
        MinMax(b->minT, b->maxT, P.minT, P.maxT);
        MinMax(b->minInput, b->maxInput, input, input);
        b->sumP += P.sumPFlowing;
        b->sumT += P.sumTFlowing;
        b->status |= P.status;
    }
    cp.pHighCount = AddU16(cp.pHighCount, P.pHighCount);
    cp.pLowCount = AddU16(cp.pLowCount, P.pLowCount);
    cp.tHighCount = AddU16(cp.tHighCount, P.tHighCount);
    cp.tLowCount = AddU16(cp.tLowCount, P.tLowCount);
    // Charges the whole interval to the limit time, since the limit test is made once per period
    // and not per second. These seconds end up as the daily record's percentages.
    if (P.status & 0x2000)
        cp.highLimitSeconds = AddU16(cp.highLimitSeconds, c);
    if (P.status & 0x1000)
        cp.lowLimitSeconds = AddU16(cp.lowLimitSeconds, c);
    Keep(m_state.calcPeriod, cp);
    Keep(m_state.minute, mn);
    for (int i = 0; i < 2; ++i) {
        m_state.calcPeriodExt.word[i] += m_state.prevIntervalExt.word[i];
        m_state.minuteExt.word[i] += m_state.prevIntervalExt.word[i];
    }
}

float Caga7App::CorrectionFactor() const
{
    return Load<float>(reinterpret_cast<const uint8_t*>(&m_state) + kResCorrectionFactor);
}

void Caga7App::AfterCalcStep()
{
    const Aga7ShortStats P = View<Aga7ShortStats>(m_state.prevInterval);
    const uint16_t c = P.seconds;
    float u = 0.0f, s = 0.0f;
    // Before the first closed interval c is 0, and the rates stay 0 instead of dividing by it.
    // Otherwise 2 units in 5 s give 3600 / 5 x 2 = 1440 per hour.
    if (c != 0) {
        double ud = 3600.0 / c * P.uncorrectedVolume;
        if (ApprovalMode() != 0)
            ud *= m_calc.meterFactor;
        u = static_cast<float>(ud);
        s = static_cast<float>(ud * CorrectionFactor());
    }
    m_memory.uncorrectedRate = u;
    m_memory.correctedRate = s;
    // The corrected rate drives the volume pulses of the digital outputs;
    // the base's rate field (3.73) is the energy rate.
    SetOutputRate(s);
    m_state.rate = static_cast<float>(static_cast<double>(s) * m_calc.heatingValue * 0.001);
    // Hourly rate x 24 / 1000, so 1440 per hour shows as 34.56 thousand per day.
    m_memory.ratePerDay = s * 0.024f;
    // Mass follows from the corrected volume and the density at base conditions, so the flowing
    // density is not needed.
    m_memory.massRate = Load<float>(reinterpret_cast<const uint8_t*>(&m_totals) + kTotBaseDensity) * s;
    if (ApprovalMode() != 0) {
        // Only the two limit bits are replaced; the no-flow bit set when the period closed must
        // survive.
        uint16_t st = m_pulse.status & static_cast<uint16_t>(~(kIntHigh | kIntLow));
        if (u > m_memory.approvalHigh)
            st |= kIntHigh;
        if (u < m_memory.approvalLow)
            st |= kIntLow;
        m_pulse.status = st;
    }
    // Other bits of this word are left alone, because AccumulateSecondSample also reads bit 0x08
    // from it.
    uint16_t w = m_state.word368 & static_cast<uint16_t>(~0x3u);
    if (s > m_cfg.limit128)
        w |= 0x2;
    if (s < m_cfg.limit124)
        w |= 0x1;
    m_state.word368 = w;
}

// ---- Minute and calc period -----------------------------------------------------------------------------

void Caga7App::EndMinute()
{
    // Without an integration period closed since the last minute, the previous minute's block
    // stays as it is instead of being replaced by an empty one.
    if (!m_minutePending)
        return;
    SaveMinuteStats();
    ResetMinuteStats();
    Aga7ShortStats m = View<Aga7ShortStats>(m_state.prevMinute);
    // Uses the factor that CalcVolumes stored last, as the minute has no pressure and temperature
    // correction of its own. The running total is in thousands.
    m.correctedVolume = static_cast<double>(CorrectionFactor()) * m.uncorrectedVolume;
    Keep(m_state.prevMinute, m);
    m_state.runningTotal += m.correctedVolume * 0.001;
    m_minutePending = false;
}

void Caga7App::EndCalcPeriod()
{
    CloseCalcPeriodCounters();
    // Integration periods never span calc periods.
    if (m_pulse.runningSeconds != 0) {
        // Closes the running period early, even if it is shorter than the rate period, so its
        // volume is corrected with the pressure and temperature of the calc period in which it
        // flowed.
        RunCalcPeriod();
        m_minutePending = true;
    }
    if (m_cfg.calc.calcMethod == kAga7CalcMethod) {
        CloseCalcPeriodStats();
        // Handed over here because CalcPeriodVolumes runs later, in FinishCalcPeriod, when
        // m_flowSeconds may already be counting the next calc period.
        m_lastFlowSeconds = m_flowSeconds;
        m_flowSeconds = 0;
    }
}

void Caga7App::FinishCalcPeriod()
{
    CtubeApp::FinishCalcPeriod();
    if (m_cfg.calc.calcMethod != kAga7CalcMethod)
        return;
    CalcPeriodVolumes();
    // The statistics take the period weighted by its corrected volume.
    if (TubeStatistics* st = Statistics()) {
        // Must follow CalcPeriodVolumes, which stores the corrected volume and the calc block read
        // here. A period without a flowing second is fed too, marked as not flowing.
        const double increment = ResultValue(kAga7ResCorrected);
        const bool flowing = View<Aga7ShortStats>(m_state.prevCalcPeriod).seconds != 0;
        st->Feed(m_calc.analysis, m_calc.approvalCopy, &increment, flowing);
    }
    if (ApprovalMode() != 0) {
        RollOverTotals();
        const double limit = RollOverLimit(kUncorrectedRollOver);
        const double t = ResultValue(kAga7ResUncorrectedThousands);
        if (limit > 0.0 && t >= limit) {
            // Subtracts the limit instead of clearing, so the excess is kept: with a limit of
            // 1000, a total of 1002.5 goes on from 2.5. A limit of 0 turns the roll-over off.
            SetResultValue(kAga7ResUncorrectedThousands, t - limit);
            const float old = static_cast<float>(limit), zero = 0.0f;
            LogEvent(kEvtUncorrectedLimit, &old, &zero, 4);
        }
    }
    m_state.byte41 = 1;  // the period-done byte (0.58)
}

namespace {

constexpr uint16_t kApprovalLogPeriodCode = 4001;
constexpr uint16_t kApprovalDailyCode = 5001;
constexpr uint32_t kLogPeriodTail = 38;     // after the base log-period record
constexpr uint32_t kDailyTail = 101;        // after the base daily record
constexpr uint32_t kLogPeriodInputSum = 54; // extended: input sum per second
constexpr uint32_t kDailyInputSum = 117;

// Averages over all seconds of the period, not only the flowing ones: a sum of 1800 over 3600 s
// gives 0.5 even if flow lasted 900 s. The flowing count serves only to return 0 when there was no
// flow.
float InputSumPerSecond(double inputSum, uint32_t flowing, uint32_t seconds)
{
    if (flowing == 0 || seconds == 0)
        return 0.0f;
    return static_cast<float>(inputSum / static_cast<double>(static_cast<int32_t>(seconds)));
}

}  // namespace

void Caga7App::FillExtendedLogFields(uint8_t* lpr, uint8_t* daily)
{
    CtubeApp::FillExtendedLogFields(lpr, daily);
    if (lpr == nullptr)
        return;
    if (m_cfg.extendedRecords != 0) {
        // The size test keeps the four bytes within the caller's record buffer. The flowing time
        // is taken from the record itself at offset 30, so that field must be filled before this
        // runs. A period that ends an inhibit gets no value.
        if (m_state.inhibitEnded == 0 && m_lprSize >= kLogPeriodInputSum + 4) {
            const Aga7LongStats l = View<Aga7LongStats>(m_state.prevLogPeriod);
            const float v = InputSumPerSecond(l.inputSum, Load<uint16_t>(lpr + 30), m_state.lastLogPeriodCycles);
            Put(lpr + kLogPeriodInputSum, v);
        }
    } else if (ApprovalMode() != 0 && m_lprSize >= kLogPeriodTail + kApprovalRecordSize) {
        BuildApprovalRecord(lpr + kLogPeriodTail, kApprovalLogPeriodCode, false, 0.0f);
    }
}

void Caga7App::FillExtendedDailyFields(uint8_t* lpr, uint8_t* daily)
{
    CtubeApp::FillExtendedDailyFields(lpr, daily);
    if (daily == nullptr)
        return;
    if (m_cfg.extendedRecords != 0) {
        // The daily counterpart, with the flowing time read as 32 bits at offset 25 of the record.
        // Extended fields and the approval record exclude each other, as in the log-period record.
        if (m_dailySize >= kDailyInputSum + 4) {
            const Aga7LongStats d = View<Aga7LongStats>(m_state.prevDay);
            const float v = InputSumPerSecond(d.inputSum, Load<uint32_t>(daily + 25), m_state.lastDayCycles);
            Put(daily + kDailyInputSum, v);
        }
    } else if (ApprovalMode() != 0 && m_dailySize >= kDailyTail + kApprovalRecordSize) {
        BuildApprovalRecord(daily + kDailyTail, kApprovalDailyCode, true, 0.0f);
    }
}

void Caga7App::BuildCalcSnapshot(Aga7CalcBlock& c)
{
    // Starting from the last stored block keeps what is not refreshed below, such as Z factors and
    // the gas data while no recalculation is due. Whatever CalcPeriodVolumes leaves in m_calc thus
    // becomes the input of the next period.
    c = m_calc;
    c.flowingPressure = m_cfg.fixedPressure;
    c.flowingTemperature = m_cfg.fixedTemperature;
    // Changed gas settings take effect only with a recalculation request or live analysis.
    // Otherwise the relative density stays the one the last calculation derived.
    if (m_state.recalcRequest != 0 || (m_cfg.analysisOptions & kOpt61LiveAnalysis) != 0) {
        c.relDensity = m_cfg.relativeDensity;
        c.nx19Ft = m_cfg.factor[0];
        c.nx19Fp = m_cfg.factor[1];
        c.heatingValue = m_cfg.heatingValue;
        GasQualityBlock g{};
        GetGasQuality(&g);
        static_assert(sizeof g == sizeof c.analysis);
        std::memcpy(c.analysis, &g, sizeof c.analysis);
        static_assert(kCfgValue3124 + sizeof c.approvalCopy <= sizeof(TubeConfig));
        // kCfgValue3124 is an offset into the whole TubeConfig, while "later" is a member inside
        // it, hence the subtraction. The assertion above keeps the copy from running past the end
        // of the configuration.
        std::memcpy(c.approvalCopy, m_cfg.later + (kCfgValue3124 - offsetof(TubeConfig, later)), sizeof c.approvalCopy);
    }
    c.componentCount = kGasItemCount;
}

void Caga7App::ApplyGasFactors(Aga7CalcBlock& c)
{
    // The tables' relative density and heating value, when they gave one.
    auto* g = dynamic_cast<CGasFactors*>(GasFactors());
    // The cast also yields null when the object is of another type; the block's own relative
    // density and heating value then stay in force.
    if (g == nullptr)
        return;
    GasAnalysis a{};
    static_assert(sizeof a.item <= sizeof c.analysis);
    std::memcpy(a.item, c.analysis, sizeof a.item);
    g->ApplyToRun(a, m_cfg.calc.basePressure, m_cfg.calc.baseTemperature, m_cfg.calc.zBase, &c.relDensity,
                  &c.heatingValue);
}

// Works on the last stored calc block, so the result belongs to the last finished calc period and
// not to the seconds running now.
double Caga7App::CalcGasFactorValue()
{
    GasAnalysis a{};
    std::memcpy(a.item, m_calc.analysis, sizeof a.item);
    return GasFactorSpeedOfSound(a, m_calc.flowingTemperature, m_calc.flowingPressure);
}

namespace {

// The calc block's detail record and analysis as the Z methods take them.
struct ZWork {
    // The Z methods need typed structures while the block holds plain storage, so the data is
    // copied in and, by StoreInto, back again. memcpy avoids reading the storage through a pointer
    // of the wrong type. A result that should last into the next period has to be stored back.
    explicit ZWork(Aga7CalcBlock& c)
    {
        std::memcpy(&detail, c.detail, sizeof detail);
        std::memcpy(&analysis, c.analysis, sizeof analysis);
    }
    void StoreInto(Aga7CalcBlock& c) const
    {
        std::memcpy(c.detail, &detail, sizeof detail);
        std::memcpy(c.analysis, &analysis, sizeof analysis);
    }
    Aga8DetailProps detail{};
    GasAnalysis analysis{};
    float fpv = 1.0f;
};
static_assert(sizeof(Aga8DetailProps) == sizeof(Aga7CalcBlock::detail));

}  // namespace

void Caga7App::CalcBaseProperties(Aga7CalcBlock& c, PeriodResult& r)
{
    r.flags &= static_cast<uint16_t>(~(kResNx19Fallback | kResBase));
    // The multiplier is taken over only with a recalculation, so a changed option bit or value
    // does not act on periods before one is requested. Clearing the request here is why
    // CalcVolumes takes its copy of it first.
    const uint8_t o60 = m_cfg.calc.options477;
    c.flowMultiplier = (o60 & kOpt60FlowMultiplier) ? m_cfg.calc.value504 : 1.0f;
    m_state.recalcRequest = 0;
}

// Packs settings and calc block for the shared gas calculation and spreads its results over the
// block, the totals and the flags. The base pressure comes as an argument because the caller has
// already replaced a configured 0. The densities put into m_totals are also used by AfterCalcStep
// for the mass rate.
flowcalc::GasConditions Caga7App::CalcGasConditions(Aga7CalcBlock& c, PeriodResult& r, bool newBase, float basePress)
{
    const CalcSettingsBlock& S = m_cfg.calc;
    flowcalc::GasInputs in;
    in.zMethod = S.zMethod;
    in.compressibility = (S.options477 & kOpt60Supercompressibility) != 0;
    in.liveAnalysis = (m_cfg.analysisOptions & kOpt61LiveAnalysis) != 0;
    in.newBase = newBase;
    in.unitCode = S.unitSystem;
    in.baseTemp = S.baseTemperature;
    in.basePress = basePress;
    in.flowTemp = c.flowingTemperature;
    in.flowPress = c.flowingPressure;
    in.relDensity = c.relDensity;
    in.heatingValue = static_cast<float>(c.heatingValue);
    in.zAir = S.zBase;
    in.flowRule = flowcalc::FlowDensityRule::OnlyWithZ;
    ZWork w(c);
    TubeZValues v{c.Zb, c.Zf, w.fpv, c.nx19Ft, c.nx19Fp, w.detail, w.analysis};
    const flowcalc::GasConditions gas = flowcalc::CalcGasConditions(*this, m_z, in, v);
    w.StoreInto(c);
    c.relDensity = gas.relDensity;
    if (gas.zStatus & kZStatusNx19Fallback)
        r.flags |= kResNx19Fallback;
    if (gas.zStatus & kZStatusBaseFailed)
        r.flags |= kResBase;
    if (gas.relDensityFlags > 0)
        r.flags |= kResProblem;
    Put(reinterpret_cast<uint8_t*>(&m_totals) + kTotBaseDensity, gas.baseDensity);
    Put(reinterpret_cast<uint8_t*>(&m_totals) + kTotFlowingDensity, gas.flowingDensity);
    if (gas.baseDensityFlags != 0) {
        r.flags |= static_cast<uint16_t>(kResBase | gas.baseDensityFlags);
        SetCalcError(kCalcErrPrecalc);
    }
    m_gasSpeedOfSound = gas.speedOfSound;
    return gas;
}

int Caga7App::CalcVolumes(Aga7CalcBlock& c, PeriodResult& r, bool)
{
    const CalcSettingsBlock& S = m_cfg.calc;
    const uint8_t o60 = S.options477;
    // 1., 2.
    ApplyGasFactors(c);
    // Read before CalcBaseProperties clears the request; otherwise the gas calculation would never
    // be told to work out new base values.
    const bool newBase = m_state.recalcRequest != 0;
    if (newBase)
        CalcBaseProperties(c, r);
    // 6. A base pressure of 0 is calculated as 14.73.
    float Pb = S.basePressure;
    // Besides setting the error, the substitute keeps Fp = Pf / Pb from dividing by zero. The
    // period is still calculated but carries the problem flag.
    if (Pb == 0.0f) {
        SetCalcError(kCalcErrPressureBaseZero);
        r.flags |= kResProblem;
        Pb = kDefaultBasePressure;
    }
    // 2., 3., 5., 11. The gas conditions: Zb, Zf, the relative density the
    // Z method derives, the base and flowing densities.
    const flowcalc::GasConditions gas = CalcGasConditions(c, r, newBase, Pb);
    // 4.
    c.gaugePressure = c.flowingPressure - S.atmosphericPressure;
    // The flowing pressure is absolute, so it cannot lie below atmospheric on a gauge reading:
    // 14.0 against 14.4 gives -0.4 and sets the error. The volume is calculated all the same.
    if (c.gaugePressure < 0.0f) {
        SetCalcError(143);
        r.flags |= kResProblem;
    }
    // 5. A Z that cannot be calculated is s = 1.0.
    if (o60 & kOpt60Supercompressibility) {
        if (gas.flowingValid) {
            c.s = gas.fpv * gas.fpv;
        } else {
            c.s = 1.0f;
            r.flags |= kResProblem;
        }
    } else {
        c.s = 1.0f;
    }
    // 7. Temperatures in degrees F.
    c.Fp = (o60 & kOpt60Pressure) ? c.flowingPressure / Pb : 1.0f;
    // Example: Pf 147.3 and Pb 14.73 give Fp = 10; Tb 60 and Tf 100 give Ft = 519.67 / 559.67 =
    // 0.9285. With Fpv 1.02, s is 1.0404 and the factor about 9.66 at a multiplier of 1, so 1000
    // units become about 9660.
    c.Ft = (o60 & kOpt60Temperature)
               ? static_cast<float>((static_cast<double>(S.baseTemperature) + kRankineOffset) /
                                    (static_cast<double>(c.flowingTemperature) + kRankineOffset))
               : 1.0f;
    // 8.
    float factor = c.Fp * c.flowMultiplier * c.Ft;
    if (o60 & kOpt60Supercompressibility)
        factor *= c.s;
    // Stored in the state so that AfterCalcStep and EndMinute can go on using it until the next
    // calc period with flow replaces it.
    Put(reinterpret_cast<uint8_t*>(&m_state) + kResCorrectionFactor, factor);
    // 9. The meter factor (approval mode) at the period's rate.
    double V = c.uncorrectedVolume;
    if (ApprovalMode() != 0 && m_flags.b != 0) {
        const uint32_t period = m_cfg.calcPeriod != 0 ? m_cfg.calcPeriod : 1;
        // The average rate over the configured calc period picks the meter factor: 10 units in 60
        // s are 600 per hour. The factor is multiplied into the uncorrected volume itself, so the
        // uncorrected totals and the corrected volume below both contain it.
        double rate = ScaleToUnitD(m_aga7.curve.rateUnit, V) / period;
        if (m_aga7.curve.rateTimeBase == 0)
            rate *= 3600.0;
        else if (m_aga7.curve.rateTimeBase == 1)
            rate *= 86400.0;
        V *= GetMeterFactor(static_cast<float>(rate));
        c.uncorrectedVolume = V;
    }
    // 10.
    r.uncorrected = V;
    r.corrected = static_cast<double>(factor) * V;
    // 11.
    if (gas.flowDensityFailed || IsCalcErrorSet(kCalcErrFlowDensity))
        r.flags |= kResProblem;
    // 12.
    r.energy = r.corrected * c.heatingValue * 0.001;
    r.mass = static_cast<double>(gas.baseDensity) * r.corrected;
    // Folds the more specific flags into the general one, so a caller testing only kResProblem
    // also sees a fallback or a failed base calculation.
    if (r.flags & (kResNx19Fallback | kResBase))
        r.flags |= kResProblem;
    return 0;
}

// Books a calc period with flow; CalcPeriodVolumes does not call it for one without. Corrected
// volume and energy must have been limited to zero or more before. The block is read afresh here,
// so earlier changes to the log-period block must already be kept.
void Caga7App::AddPeriodToRecordTotals(const Aga7ShortStats& a, const PeriodResult& r, const Aga7CalcBlock& c)
{
    Aga7LongStats l = View<Aga7LongStats>(m_state.logPeriod);
    l.sumPFlowing += a.sumPFlowing;
    l.sumTFlowing += a.sumTFlowing;
    l.volume += r.corrected;
    l.energy += r.corrected * c.heatingValue * 0.001;
    l.flowingSeconds += a.seconds;
    l.uncorrectedVolume += c.uncorrectedVolume;
    l.inputSum += a.inputSum;
    Keep(m_state.logPeriod, l);
    const double hv = c.heatingValue;
    SetResultValue(kAga7ResCorrectedThousands, ResultValue(kAga7ResCorrectedThousands) + r.corrected * 0.001);
    SetResultValue(kAga7ResUncorrectedThousands, ResultValue(kAga7ResUncorrectedThousands) + r.uncorrected * 0.001);
    SetResultValue(kAga7ResCorrectedTotal, ResultValue(kAga7ResCorrectedTotal) + r.corrected);
    SetResultValue(kAga7ResMonthUncorrected, ResultValue(kAga7ResMonthUncorrected) + r.uncorrected);
    SetResultValue(kAga7ResEnergyMillions, ResultValue(kAga7ResEnergyMillions) + r.corrected * hv * 1e-6);
    SetResultValue(kAga7ResEnergyThousands, ResultValue(kAga7ResEnergyThousands) + r.corrected * hv * 0.001);
    Put(reinterpret_cast<uint8_t*>(&m_state) + kResCalcPeriodInputSum, a.inputSum);
}

void Caga7App::AddPeriodTotals(const PeriodResult& r, const Aga7CalcBlock& c)
{
    // 3.74 and 3.75 (the month's volumes) took the period in AccumulateTotals.
    const double e = r.corrected * c.heatingValue * 0.001;
    // Called for every calc period; without flow the result is zero and nothing changes. The
    // energy is worked out again from the corrected volume, so a volume set to 0 also gives 0
    // here.
    m_state.monthEnergy[0] += e;
    m_state.monthEnergy[1] += e;
}

// Calculates the calc period just closed and books it. The order matters: the block's plain sums
// go into the log period, a working copy C is prepared and calculated, the volumes are booked, and
// m_calc is replaced last, because the preparation and the period without cycles still need the
// previous values.
void Caga7App::CalcPeriodVolumes()
{
    // 1.
    Aga7ShortStats A = View<Aga7ShortStats>(m_state.prevCalcPeriod);
    const uint32_t N = m_state.lastCalcPeriodCycles;
    // 2. Every second of the period into the log period.
    m_state.logPeriodCycles += N;
    Aga7LongStats l = View<Aga7LongStats>(m_state.logPeriod);
    l.sumP += A.sumP;
    l.sumT += A.sumT;
    l.pHighCount += A.pHighCount;
    l.pLowCount += A.pLowCount;
    l.tHighCount += A.tHighCount;
    l.tLowCount += A.tLowCount;
    l.highLimitSeconds += A.highLimitSeconds;
    l.lowLimitSeconds += A.lowLimitSeconds;
    MinMax(l.minP, l.maxP, A.minP, A.maxP);
    MinMax(l.minT, l.maxT, A.minT, A.maxT);
    MinMax(l.minInput, l.maxInput, A.minInput, A.maxInput);
    // Must be written before AddPeriodToRecordTotals, which reads the same block again; a later
    // write of this copy would wipe out the volumes booked there.
    Keep(m_state.logPeriod, l);

    // 3.
    Aga7CalcBlock C;
    BuildCalcSnapshot(C);
    uint8_t* totals = reinterpret_cast<uint8_t*>(&m_totals);
    Put(totals + kTotAtmospheric, m_cfg.calc.atmosphericPressure);

    // 4. Live analysis.
    if (m_cfg.analysisOptions & kOpt61LiveAnalysis) {
        if (m_state.analysisStatus & 0x80)
            A.status |= 0x4;
        GasQualityBlock g{};
        std::memcpy(&g, C.analysis, sizeof g);
        // The live analysis is taken over only when the call returns more than 0; otherwise the
        // one in the snapshot stands. The items copied below then replace the separately
        // configured relative density, heating value and NX-19 factors.
        if (TakeLiveGasQuality(&g, (A.status & 0x4) != 0) > 0)
            std::memcpy(C.analysis, &g, sizeof g);
        C.relDensity = C.analysis[24];
        C.analysis[25] = C.analysis[24] > 0.0f ? std::sqrt(C.analysis[24]) : 0.0f;
        C.nx19Ft = C.analysis[29];
        C.nx19Fp = C.analysis[30];
        C.heatingValue = C.analysis[23];
        // A live composition can differ each period, so the base values must be recalculated each
        // time. In a period without flow CalcVolumes is not run and the request stays pending.
        m_state.recalcRequest = 1;
    }

    // 5.
    const float item11 = C.analysis[11];
    // The addition is meant for this calculation only, and the old value is put back before C is
    // stored. As the next snapshot starts from m_calc, 0.5 with an addition of 0.1 would otherwise
    // grow to 0.6, 0.7 and so on.
    C.analysis[11] += C.approvalCopy[0];
    AddIntervalToTotal();

    // 6.
    PeriodResult r{};
    const uint8_t o61 = m_cfg.analysisOptions;
    // Without a flowing second there is nothing to correct: r stays zero, CalcVolumes is skipped,
    // and the correction factor of the last period with flow stays in the state.
    if (A.seconds == 0) {
        C.uncorrectedVolume = 0.0;
        // A period without a cycle keeps the values shown before.
        if (N != 0) {
            C.flowingPressure = A.sumP / static_cast<float>(N);
            if (o61 & kOpt61LiveTemperature)
                C.flowingTemperature = A.sumT / static_cast<float>(N);
        } else {
            C.flowingPressure = m_calc.flowingPressure;
            C.flowingTemperature = m_calc.flowingTemperature;
        }
        Put(reinterpret_cast<uint8_t*>(&m_state) + kResCalcPeriodInputSum, 0.0);
    } else {
        const float g = 1.0f / static_cast<float>(A.seconds);
        C.avgTemperature = A.sumTFlowing * g;
        // With the option clear, the fixed temperature from the snapshot stays in use; the average
        // is still recorded. The pressure below is handled the same way.
        if (o61 & kOpt61LiveTemperature)
            C.flowingTemperature = C.avgTemperature;
        C.uncorrectedVolume = A.uncorrectedVolume;
        C.avgPressure = A.sumPFlowing * g;
        if (o61 & kOpt61LivePressure)
            C.flowingPressure = C.avgPressure;
        Put(totals + kTotInput49, static_cast<float>(m_state.prevCalcPeriodExt.word[0] * g));
        CalcVolumes(C, r, true);
        // As CalcVolumes also raises the problem flag for a fallback, a fallback sets both this
        // bit and bit 1.
        if (r.flags & kResNx19Fallback)
            A.status |= 2;
        if (r.flags & (kResProblem | kResBase))
            A.status |= 1;
        // Totals must not run backwards, so a negative result is set to zero, with energy and
        // mass, before anything is booked.
        if (r.corrected < 0.0) {
            r.corrected = 0.0;
            r.energy = 0.0;
            r.mass = 0.0;
            A.status |= 1;
        }
        AddPeriodToRecordTotals(A, r, C);
        // The month's and the log period's volume, energy and mass.
        uint8_t acc[kAccumulatorBlockSize] = {};
        Put(acc + 8, r.corrected * 0.001);
        double rates[5] = {};
        if (N != 0) {
            // Averages per second over the whole calc period, idle seconds included.
            rates[3] = r.energy / N;
            rates[4] = r.mass / N;
        }
        AccumulateTotals(acc, rates);
        // Takes the flow time handed over by EndCalcPeriod: 45 flowing seconds add 0.75 minutes.
        m_pulse.flowMinutes += static_cast<float>(m_lastFlowSeconds) / 60.0f;
    }
    // 7.
    AddPeriodTotals(r, C);
    // 8.
    m_state.logPeriod.c.status |= A.status;
    // A is a copy, so the bits raised during the calculation must be written back explicitly, to
    // both the log period and the closed calc period.
    m_state.prevCalcPeriod.c.status |= A.status;

    // 9.
    C.analysis[11] = item11;
    TubeCalcResult result{};
    result.status = m_state.results.statusWord;
    result.volume = r.corrected;
    result.uncorrectedVolume = r.uncorrected;
    result.energy = ResultValue(kAga7ResEnergyMillions);
    result.extra[0] = ResultValue(kAga7ResEnergyThousands);
    result.extra[1] = m_state.results.value576;
    StoreCalcResults(result);
    // From here on the rates, the statistics and the next snapshot see this period's gas data and
    // factors.
    m_calc = C;
}

// ---- The log period's class fields --------------------------------------------------------------------

void Caga7App::EndLogPeriod()
{
    // The buffers are zeroed, so a field that is not filled reads as 0. If a record size is 0 the
    // pointer may be null; FillLogPeriodRecords therefore checks both pointer and size before
    // writing.
    std::vector<uint8_t> lpr(LogPeriodRecordSize(), 0);
    std::vector<uint8_t> daily(DailyRecordSize(), 0);
    FinishLogPeriod(lpr.data(), daily.data());
}

int Caga7App::FinishLogPeriod(uint8_t* lpr, uint8_t* daily)
{
    // The records and the day block are filled from the log period before it is closed. The scale
    // 0.001 gives volumes in thousands.
    FillLogPeriodRecords(lpr, daily, 0.001);
    return CloseLogPeriod(lpr, daily);
}

int Caga7App::FillLogPeriodRecords(uint8_t* lpr, uint8_t* daily, double scale)
{
    // 1. A period that ends an inhibit is discarded: nothing of it counts.
    if (m_state.inhibitEnded != 0) {
        // Leaving here keeps the volumes out of the day block and the records. It also leaves a
        // changed flow input type waiting for the next log period's end.
        ResetIntervalStats();
        m_pulse.flowMinutes = 0.0f;
        m_flowSeconds = 0;
        return 1;
    }
    const Aga7LongStats l = View<Aga7LongStats>(m_state.logPeriod);
    Aga7LongStats d = View<Aga7LongStats>(m_state.day);
    // 2.
    d.highLimitSeconds += l.highLimitSeconds;
    d.lowLimitSeconds += l.lowLimitSeconds;
    d.minInput = std::fmin(d.minInput, l.minInput);
    d.maxInput = std::fmax(d.maxInput, l.maxInput);
    // 3. With the volume carry the whole minutes count, the fraction starts
    // the next period.
    if (m_cfg.volumeCarry != 0) {
        const float running = m_pulse.flowMinutes;
        const float whole = std::trunc(running);
        // With 12.75 minutes running, 12 are counted for this period and 0.75 is carried into the
        // next, so no time is lost by truncation.
        m_pulse.flowMinutes = running - whole;
        m_pulse.lastFlowMinutes = whole > 0.0f ? whole : 0.0f;
    } else {
        m_pulse.lastFlowMinutes = m_pulse.flowMinutes;
        m_pulse.flowMinutes = 0.0f;
    }
    // 4. Inputs in cubic feet are scaled like the volumes; pulses are not.
    const bool volumeInput = m_pulse.inputTypeInEffect == 2 || m_pulse.inputTypeInEffect == 3;
    const bool lprRoom = lpr != nullptr && LogPeriodRecordSize() >= sizeof(LogPeriodRecord);
    const bool dailyRoom = daily != nullptr && DailyRecordSize() >= sizeof(DailyRecord);
    if (l.flowingSeconds != 0) {
        d.uncorrectedVolume += l.uncorrectedVolume;
        d.inputSum += l.inputSum;
        if (lprRoom) {
            Put(lpr + 18, static_cast<float>(l.uncorrectedVolume * scale));
            Put(lpr + 6, static_cast<float>(volumeInput ? l.inputSum * scale : l.inputSum));
        }
        m_pulse.dayFlowMinutes += m_pulse.lastFlowMinutes;
    }
    Keep(m_state.day, d);
    // 5.
    m_state.logPeriodValue = l.uncorrectedVolume * scale;
    // Must come before the percentages below, which divide by the day's seconds including this log
    // period.
    m_state.dayCycles += m_state.logPeriodCycles;
    if (dailyRoom) {
        Put(daily + 60, static_cast<float>(volumeInput ? d.inputSum * scale : d.inputSum));
        Put(daily + 13, static_cast<float>(d.uncorrectedVolume * scale));
        Put(daily + 64, Shown(d.minInput));
        Put(daily + 68, Shown(d.maxInput));
        // No second of the day yet: no percentage (0, not a division by 0).
        const uint32_t seconds = m_state.dayCycles;
        // Relates the limit time to all seconds of the day so far, not only the flowing ones: 4320
        // s at the low limit out of 86400 s make 5 percent.
        const float per = seconds != 0 ? static_cast<float>(100.0 / seconds) : 0.0f;
        Put(daily + 72, static_cast<float>(d.lowLimitSeconds) * per);
        Put(daily + 76, static_cast<float>(d.highLimitSeconds) * per);
    }
    // 6. A new flow input type comes in force with the new log period; an
    // accumulator taking effect starts from its next reading.
    if (m_pulse.inputTypeInEffect != m_aga7.flowInputType && m_aga7.flowInputType == 3)
        m_pulse.accumulatorPrimed = 0;
    // Switching only here keeps one log period's input sum in a single kind of unit. ReadFlowInput
    // and the cut-off test follow from the next second on.
    m_pulse.inputTypeInEffect = m_aga7.flowInputType;
    return 1;
}
