// Caga3App: the per-second sampling of the DP and the extension, the
// accumulation blocks, the calc-period integration of methods 2, 9, 10 and
// of the 1985 method, the snapshot of the calc block the equations work on,
// the period quantities into the totals, the minute and the class fields of
// the log-period and daily records.
//
// Every step runs on the "Flow Measurement" thread inside the meter run's
// cycle, under its own lock; the DP input is read with the lock released
// (GetInputSample), like the base's inputs.
#include <cmath>
#include <cstring>
#include <vector>

#include "qxBaseApp/RegConvert.h"
#include "tubeApp/aga3/aga3App.h"
#include "tubeApp/tubeApp/TubeRegHelpers.h"

using namespace aga3;
using namespace tubereg;

namespace {

// Writes as many bytes as the argument's type has, so callers cast to float where the record holds
// a float. The copy also permits unaligned targets such as daily + 13.
template <typename T>
void Store(void* p, const T& v)
{
    std::memcpy(p, &v, sizeof v);
}

// Mean by roots: the average of the signed roots, squared with its sign kept. Values 4 and 16 have
// the roots 2 and 4, which gives 9 where the plain mean is 10. n must not be 0.
float SignedMean(float sqrtSum, uint32_t n) { return SignedSquare(sqrtSum / static_cast<float>(n)); }

// Hands the averaging both the flowing-second and the every-second sums of P and T, so that a
// period without flow still has something to average. Extension and DP are summed over flowing
// seconds alone and have no such second set.
Aga3PeriodSums SumsOf(const Aga3ShortStats& b)
{
    Aga3PeriodSums s{};
    s.pFlow = b.sumPFlowing;
    s.pAll = b.sumP;
    s.sqrtPFlow = b.sqrtSumPFlowing;
    s.sqrtPAll = b.sqrtSumP;
    s.tFlow = b.sumTFlowing;
    s.tAll = b.sumT;
    s.sqrtTFlow = b.sqrtSumTFlowing;
    s.sqrtTAll = b.sqrtSumT;
    s.extension = b.extensionSum;
    s.dp = b.dpSum;
    s.sqrtDp = b.sqrtDpSum;
    s.flowCount = b.flowingCount;
    s.cycleCount = b.count;
    return s;
}

}  // namespace

// ---- Context of the equations ----------------------------------------------------------------------

Aga3FlowSettings Caga3App::FlowSettings(const Aga3CalcBlock&)
{
    // The block argument is not used: the settings are those of the configuration at the moment of
    // the call, not of the snapshot.
    const CalcSettingsBlock& c = m_cfg.calc;
    Aga3FlowSettings s{};
    s.orificeDiameter = c.diameter[0];
    s.pipeDiameter = c.diameter[1];
    s.plateExpansion = c.value524;
    s.pipeExpansion = c.value528;
    s.baseTemp = c.baseTemperature;
    s.basePress = c.basePressure;
    s.flowMultiplier = c.value504;
    // The calc settings' relativeDensity goes in as fixedCd. The relative density of the gas is
    // another field, m_cfg.relativeDensity, which BuildCalcSnapshot copies into the block.
    s.fixedCd = c.relativeDensity;
    s.zAir = c.zBase;
    // No density source is configured on this class: FIp from the extension.
    return s;
}

Aga3CalcContext Caga3App::CalcContext()
{
    // The callback captures this app, so a context must not outlive it. Its users here keep it as
    // a local for one calculation.
    return Aga3CalcContext{*this, m_z, [this](float d, float D) { return CheckBetaRatio(d, D); }};
}

Aga3Settings1985 Caga3App::Settings1985()
{
    const CalcSettingsBlock& c = m_cfg.calc;
    Aga3Settings1985 s{};
    s.options60 = c.options477;
    // BuildCalcSnapshot1985 sets bit 0x80 of options478 before it calls this, so options06 carries
    // that bit there.
    s.options06 = c.options478;
    s.monelPlate = (m_cfg.analysisOptions & kAga3Opt61Monel) != 0;
    s.fbRequest = c.byte479 != 0;
    s.fb = c.value492;
    s.baseTemp = c.baseTemperature;
    s.basePress = c.basePressure;
    s.flowMultiplier = c.value504;
    s.orificeDiameter = c.diameter[0];
    s.pipeDiameter = c.diameter[1];
    s.zAir = c.zBase;
    return s;
}

// ---- Per cycle ---------------------------------------------------------------------------------------

void Caga3App::CalcStep(uint16_t, uint16_t)
{
    // Methods not listed here sample and accumulate nothing. EndCalcPeriod and FinishCalcPeriod
    // select by the same method numbers, so a new method has to be added in all three places.
    switch (m_cfg.calc.calcMethod) {
    case 1: SecondStep1985(); break;
    case 2: case 9: case 10: SecondStep(); break;
    default: break;  // no calculation of its own
    }
}

void Caga3App::SampleDifferentialPressure()
{
    // The status starts as good and is rebuilt for each sample, so no limit or no-flow bit of the
    // second before survives.
    m_dp.status = kDpInputGood;
    const bool approval = ApprovalMode() != 0;
    if (approval) {
        float range = 0.0f;
        // When the calibration point cannot be read, the range of an earlier second stays in use.
        if (ReadCalibrationPoint(m_aga3.dpInput, 5, &range))
            m_dp.dpRange = range;
    }
    float dp = 0.0f;
    // With no DP input configured the DP is 0 and the status stays good, so the hold logic gets no
    // input fault from it.
    if (!IsRegisterNull(&m_aga3.dpInput)) {
        InputSample s{};
        GetInputSample(&s, m_aga3.dpInput);
        dp = s.value;
        if ((s.status & 1) == 0)
            m_dp.status = 0;
        // Bit 0x04 of the input's status goes two ways: into the sample's status, from which
        // AccumulateSecondSample makes 0x20, and into the fault bits, where a later sample without
        // it clears it again.
        if (s.status & 4) {
            m_dp.status |= kDpInputStatus2;
            m_state.inputFaults |= 0x20;
        } else {
            m_state.inputFaults &= static_cast<uint8_t>(~0x20);
        }
    }
    // The range limit applies to the raw reading, before LimitSample compares it with the
    // configured limits and the cut-off.
    if (approval)
        dp = LimitDpToRange(dp, m_dp.dpRange, *this);
    m_dp.dp = dp;
}

namespace {

// The DP limits and cut-off on the sample just taken.
void LimitSample(Aga3DpState& dp, const Aga3Config& cfg, bool held)
{
    // dpUsed goes in with the value of the second before, so the limit step has it at hand while
    // the inputs are held. Status, DP and dpUsed all come back changed or unchanged.
    Aga3DpSample s{dp.status, dp.dp, dp.dpUsed};
    ApplyDpLimits(s, Aga3DpLimits{cfg.dpHigh, cfg.dpLow, cfg.dpCutoff, cfg.dpLowRange}, held);
    dp.status = s.status;
    dp.dp = s.dp;
    dp.dpUsed = s.dpUsed;
}

}  // namespace

void Caga3App::SampleSecondInputs()
{
    // One copy of the options serves both reads, so they agree even if the configuration changes
    // while the lock is released for an input.
    const uint8_t o61 = m_cfg.analysisOptions;
    ReadPressureInput((o61 & 0x01) != 0);
    ReadTemperatureInput((o61 & 0x02) != 0);
    SampleDifferentialPressure();
    // Must follow the DP sample, whose status it extends. Both second steps call
    // UpdateInputHoldState after this, so the hold flag used here does not yet reflect this
    // second's DP status.
    LimitSample(m_dp, m_aga3, m_state.hold != 0);
}

// Needs the DP status after the limits, since kDpNoFlow is not part of the fresh sample's status.
// Call it after SampleSecondInputs.
bool Caga3App::FlowsThisSecond()
{
    const bool inhibited = IsFlowInhibited() != 0 || m_state.inhibitAllValue != 0;
    return !inhibited && (m_dp.status & kDpNoFlow) == 0;
}

// Common end of both second steps. The rate is this second's extension times the flow coefficient
// of the last calculated period, because the full equations run once per calc period. The
// accumulation comes last, as it reads the rate status and the extension stored here.
void Caga3App::EndSecondStep(bool flows, float extension)
{
    const float rate = flows ? extension * m_calc.flowCoefficient : 0.0f;
    // Bit 0x08 marks a second without flow. AccumulateSecondSample turns it into 0x800, which
    // keeps the second out of the flowing sums.
    const uint16_t rateStatus = flows ? 0 : 8;
    m_state.word368 = static_cast<uint16_t>(rateStatus | RateLimitBits(rate, m_cfg.limit128, m_cfg.limit124));
    m_state.rate = rate;
    SetOutputRate(rate);
    m_memory.extension = extension;
    // The rate is per hour: times 24 hours and divided by 1000 makes the factor 0.024, so 50,000
    // per hour become 1,200 thousand per day.
    m_memory.ratePerDay = rate * 0.024f;
    m_memory.energyRate = rate * m_calc.heatingValue * 0.001f;
    m_memory.massRate = rate * m_cfg.calcConstant[3];
    AccumulateSecondSample(false);
}

void Caga3App::SecondStep()
{
    SampleSecondInputs();
    const TubeUnitRow& row = TubeUnitRowFor(m_cfg.calc.unitSystem);
    // Needs the limited DP, so it comes after the sampling. The result feeds both the extension
    // and the pressure that is accumulated.
    m_memory.upstreamPressure = UpstreamPressure(m_state.pressureUsed, m_dp.dpUsed, row,
                                                 (m_cfg.calc.bits480 & kAga3Opt07UpstreamTap) != 0);
    // A DP sample without its good bit is reported as a fault. The hold flag this leaves decides
    // whether AccumulateSecondSample takes this second's values or keeps the held ones.
    UpdateInputHoldState((m_dp.status & kDpInputGood) == 0);
    const bool flows = FlowsThisSecond();
    float extension = 0.0f;
    if (flows)
        extension = CalcExtension(m_dp.dpUsed, m_state.temperatureUsed, m_memory.upstreamPressure, row);
    EndSecondStep(flows, extension);
}

void Caga3App::SecondStep1985()
{
    SampleSecondInputs();
    // Pf as measured: the 1985 factors take the tap position into Y.
    m_memory.upstreamPressure = m_state.pressureUsed;
    UpdateInputHoldState((m_dp.status & kDpInputGood) == 0);
    const bool flows = FlowsThisSecond();
    float extension = 0.0f;
    if (flows) {
        // The extension is the root of pressure times DP: 100 and 49 give 70. A zero or negative
        // product gives 0, where the root of a negative one would be NaN and spoil the sums of the
        // whole period.
        const double v = static_cast<double>(m_state.pressureUsed) * m_dp.dpUsed;
        extension = v > 0.0 ? static_cast<float>(std::sqrt(v)) : 0.0f;
    }
    EndSecondStep(flows, extension);
}

// Adds one second to the calc-period and the minute block. With measured set, the pressure as read
// is summed instead of the upstream pressure; EndSecondStep passes false, and for the 1985 method
// the two are equal.
void Caga3App::AccumulateSecondSample(bool measured)
{
    // 1. The sample's status word.
    uint32_t st = 0;
    if (SystemValue70() != 0)
        st |= 0x10;
    if (SystemValue710() != 0)
        st |= 0x08;
    if (GetInhibitInputState() != 0)
        st |= 0x200;
    const uint16_t ts = m_state.temperatureStatus, rs = m_state.word368, ps = m_state.pressureStatus;
    const uint32_t ds = m_dp.status;
    // Translates the bits of the four status words into the one word of the sample. A rate status
    // of 0x08 with a DP status of 0x01, for example, gives 0x1800.
    const struct {
        uint32_t word;
        uint32_t bit;
        uint32_t status;
    } map[] = {
        {ts, 0x04, 0x80},   {ts, 0x01, 0x10000}, {ts, 0x02, 0x20000}, {rs, 0x08, 0x800},   {rs, 0x01, 0x40000},
        {rs, 0x02, 0x80000}, {ds, 0x01, 0x1000}, {ds, 0x02, 0x2000},  {ds, 0x04, 0x20},    {ds, 0x10, 0x400},
        {ps, 0x01, 0x4000},  {ps, 0x02, 0x8000}, {ps, 0x04, 0x40},
    };
    for (const auto& m : map)
        if (m.word & m.bit)
            st |= m.status;
    // Replaced each second, not merged. Bits that BookPeriod adds here last until the next sample,
    // while the copy it puts into the closed block goes on to the log period.
    m_state.results.statusWord = st;

    // 2. What a held second keeps.
    if (m_state.hold == 0) {
        m_memory.heldP = measured ? m_state.pressureUsed : m_memory.upstreamPressure;
        m_memory.heldT = m_state.temperatureUsed;
        m_memory.heldDp = m_dp.dpUsed;
        m_memory.heldExtension = m_memory.extension;
    }
    const float P = m_memory.heldP, T = m_memory.heldT, dp = m_memory.heldDp, ext = m_memory.heldExtension;
    // 3.
    const float sqrtP = SignedSqrt(P), sqrtT = SignedSqrt(T);
    const double sqrtDp = SignedSqrt(static_cast<double>(dp));

    // Works on typed copies that are written back below. Anything that changed the two state
    // blocks in between would be overwritten, so no call that may release the lock belongs there.
    Aga3ShortStats cp, mn;
    std::memcpy(&cp, &m_state.calcPeriod, sizeof cp);
    std::memcpy(&mn, &m_state.minute, sizeof mn);
    for (Aga3ShortStats* b : {&cp, &mn}) {
        // 4. Flowing seconds.
        if ((st & 0x800) == 0) {
            b->sumPFlowing += P;
            b->sqrtSumPFlowing += sqrtP;
            b->sumTFlowing += T;
            b->sqrtSumTFlowing += sqrtT;
            b->extensionSum += ext;
            b->dpSum += dp;
            b->sqrtDpSum += sqrtDp;
            ++b->flowingCount;
        }
        // 5. Every second.
        b->sumP += P;
        b->sqrtSumP += sqrtP;
        b->sumT += T;
        b->sqrtSumT += sqrtT;
        // The extremes also cover seconds without flow. fmin and fmax return the other operand
        // when one is NaN, so a NaN sample cannot replace an extreme.
        b->minP = std::fmin(b->minP, P);
        b->maxP = std::fmax(b->maxP, P);
        b->minT = std::fmin(b->minT, T);
        b->maxT = std::fmax(b->maxT, T);
        b->minDp = std::fmin(b->minDp, dp);
        b->maxDp = std::fmax(b->maxDp, dp);
        b->status |= st;
        ++b->count;
    }
    // The counters of seconds beyond a limit are kept for the calc period, not for the minute.
    // They reach the log period and the day's percentages from there.
    if (st & 0x400)
        ++cp.dpLowRangeCount;
    if (st & 0x8000)
        ++cp.pHighCount;
    if (st & 0x4000)
        ++cp.pLowCount;
    if (st & 0x20000)
        ++cp.tHighCount;
    if (st & 0x10000)
        ++cp.tLowCount;
    if (st & 0x2000)
        ++cp.dpHighCount;
    if (st & 0x1000)
        ++cp.dpLowCount;
    std::memcpy(&m_state.calcPeriod, &cp, sizeof cp);
    std::memcpy(&m_state.minute, &mn, sizeof mn);

    // The auxiliary input (4.9) and the atmospheric pressure, per second.
    double aux = 0.0;
    // The later member is a raw byte area, and the kCfg constants are offsets from the start of
    // TubeConfig, so the offset of the area has to be taken off first.
    const Register auxRef = ValueAt<Register>(m_cfg.later + (kCfgInput49 - offsetof(TubeConfig, later)));
    if (!IsRegisterNull(&auxRef)) {
        // GetInputSample releases the lock, which is why both blocks are already stored at this
        // point. A failed read adds 0 for this second.
        InputSample s{};
        if (GetInputSample(&s, auxRef))
            aux = s.value;
    }
    const double atmospheric = m_cfg.calc.atmosphericPressure;
    m_state.calcPeriodExt.word[0] += aux;
    m_state.minuteExt.word[0] += aux;
    m_state.calcPeriodExt.word[1] += atmospheric;
    m_state.minuteExt.word[1] += atmospheric;
}

// ---- Calc period --------------------------------------------------------------------------------------

void Caga3App::EndCalcPeriod()
{
    // The counters are closed for every method, the statistics block just for the methods whose
    // second step fills it.
    CloseCalcPeriodCounters();
    const uint8_t m = m_cfg.calc.calcMethod;
    if (m == 1 || m == 2 || m == 9 || m == 10)
        CloseCalcPeriodStats();
}

void Caga3App::FinishCalcPeriod()
{
    // The base's part runs before the integration. For methods without an integration here the
    // function returns early: no statistics are fed and periodDone is left alone.
    CtubeApp::FinishCalcPeriod();
    switch (m_cfg.calc.calcMethod) {
    case 1: Integrate1985CalcPeriod(); break;
    case 2: case 9: case 10: IntegrateCalcPeriod(); break;
    default: return;
    }
    // Has to follow the integration, which stores the period's volume in m_calc as the weight of
    // the statistics.
    FeedStatistics();
    m_memory.periodDone = 1;
}

void Caga3App::FeedStatistics()
{
    TubeStatistics* st = Statistics();
    if (st == nullptr)
        return;
    // The period's gas quality and approval settings, weighted by its volume.
    static_assert(sizeof m_calc.gas == 36 * sizeof(float) && sizeof m_calc.runBlock == 44 * sizeof(float));
    // The blocks are copied as flat float arrays. The assertion above stops the build when either
    // of them no longer has exactly that many floats.
    float V[36], W[44];
    std::memcpy(V, &m_calc.gas, sizeof V);
    std::memcpy(W, m_calc.runBlock, sizeof W);
    Aga3ShortStats prev;
    std::memcpy(&prev, &m_state.prevCalcPeriod, sizeof prev);
    const double increment = m_calc.periodVolume;
    // The last argument tells whether the period had any flowing second. Without one the increment
    // is 0 too, as both integrations set the period volume to 0.
    st->Feed(V, W, &increment, prev.flowingCount != 0);
}

// Merges a closed calc period: sums and counters add up, extremes widen, status bits collect.
// Volume and energy are not part of the short block; BookPeriod adds them separately.
void Caga3App::AddCalcPeriodToLogPeriod(const Aga3ShortStats& p)
{
    Aga3LongStats l;
    std::memcpy(&l, &m_state.logPeriod, sizeof l);
    l.sumPFlowing += p.sumPFlowing;
    l.sumP += p.sumP;
    l.sqrtSumPFlowing += p.sqrtSumPFlowing;
    l.sqrtSumP += p.sqrtSumP;
    l.sumTFlowing += p.sumTFlowing;
    l.sumT += p.sumT;
    l.sqrtSumTFlowing += p.sqrtSumTFlowing;
    l.sqrtSumT += p.sqrtSumT;
    l.minP = std::fmin(l.minP, p.minP);
    l.maxP = std::fmax(l.maxP, p.maxP);
    l.minT = std::fmin(l.minT, p.minT);
    l.maxT = std::fmax(l.maxT, p.maxT);
    l.minDp = std::fmin(l.minDp, p.minDp);
    l.maxDp = std::fmax(l.maxDp, p.maxDp);
    l.status |= p.status;
    l.flowingCount += p.flowingCount;
    l.count += p.count;
    l.pLowCount += p.pLowCount;
    l.pHighCount += p.pHighCount;
    l.tLowCount += p.tLowCount;
    l.tHighCount += p.tHighCount;
    l.dpLowCount += p.dpLowCount;
    l.dpHighCount += p.dpHighCount;
    l.dpSum += p.dpSum;
    l.sqrtDpSum += p.sqrtDpSum;
    l.extensionSum += p.extensionSum;
    std::memcpy(&m_state.logPeriod, &l, sizeof l);
}

void Caga3App::BuildCalcSnapshot(Aga3CalcBlock& b)
{
    const CalcSettingsBlock& c = m_cfg.calc;
    // Starts from the last period's result, so gas data, factors and the flow coefficient carry
    // over unless they are reloaded or calculated anew.
    b = m_calc;
    b.method = c.calcMethod;
    b.unitCode = c.unitSystem;
    b.zMethod = c.zMethod;
    b.options07 = c.bits480;
    b.options08 = c.bits481;
    b.options61 = m_cfg.analysisOptions;
    b.waterEntered = c.byte483;
    // The fixed temperature is the default. The averaging replaces it when the live temperature is
    // enabled.
    b.Tf = m_cfg.fixedTemperature;
    if (m_state.recalcRequest != 0)
        b.recalc[0] = b.recalc[1] = 1;
    // Gas data are reloaded on a pending recalculation or with live quality on. Otherwise an
    // edited value in the configuration has no effect on the calculation until recalcRequest is
    // set.
    if (b.recalc[0] != 0 || b.recalc[1] != 0 || (m_cfg.analysisOptions & kAga3Opt61LiveQuality) != 0) {
        b.k = m_cfg.calcConstant[1];
        b.viscosity = m_cfg.calcConstant[2];
        b.relDensity = m_cfg.relativeDensity;
        b.nx19Ft = m_cfg.factor[0];
        b.nx19Fp = m_cfg.factor[1];
        b.heatingValue = m_cfg.heatingValue;
        // A density of 0 or below gives a root of 0 instead of NaN.
        b.sqrtRelDensity = b.relDensity > 0.0f ? static_cast<float>(std::sqrt(static_cast<double>(b.relDensity))) : 0.0f;
        GasQualityBlock g{};
        GetGasQuality(&g);
        std::memcpy(&b.gas, &g, sizeof g);
        // The approval analysis settings from register 3.124 on (10.25 and
        // 10.27 read the first and the ninth of them).
        static_assert(kCfgValue3124 + sizeof b.runBlock <= sizeof(TubeConfig));
        std::memcpy(b.runBlock, m_cfg.later + (kCfgValue3124 - offsetof(TubeConfig, later)), sizeof b.runBlock);
        // Cleared here, in the branch the request itself forces, so it cannot be dropped before
        // the new data are in the block.
        m_state.recalcRequest = 0;
    }
    // Taken before BookPeriod raises the results. AddPeriodTotals then adds the period to these
    // copies once; a snapshot taken after the booking would count its energy twice.
    b.totals[0] = m_state.results.dayVolume;
    b.totals[1] = m_state.results.energy;
    b.totals[2] = m_state.results.value584;
    b.totals[3] = m_state.results.value576;
    b.pipeRefTemp = m_aga3.pipeRefTemp;
    b.plateRefTemp = m_aga3.plateRefTemp;
    b.referenceTemp = TubeUnitRowFor(c.unitSystem).col[kUnitReferenceTemp];
    b.componentCount = kGasItemCount;
}

void Caga3App::RestoreCalcSnapshot(const Aga3CalcBlock& b)
{
    // The block is the last period's result; its flow coefficient gives the
    // per-second rate until the next period.
    m_calc = b;
    // EndMinute makes the minute's volume from this hourly rate, so a period without flow must
    // arrive here with Qb at 0.
    m_memory.periodRate = b.Qb;
}

uint32_t Caga3App::CalcFlowRate(Aga3CalcBlock& b)
{
    // The gas factors are brought up to date in the block before the flow equation reads it.
    ApplyGasFactors(b);
    const Aga3FlowSettings s = FlowSettings(b);
    Aga3CalcContext ctx = CalcContext();
    Aga3FlowOutputs out{};
    // The qualifier is needed: inside the class the plain name finds this method and hides the
    // free function that holds the equation.
    const uint32_t status = aga3::CalcFlowRate(b, s, ctx, &out);
    m_flowingDensity = out.flowingDensity;
    m_gasSpeedOfSound = out.speedOfSound;
    return status;
}

// Books one period into the log period, the results and the totals. The fourth parameter is
// unnamed because the rates below are formed from the counted cycles, not from the seconds the
// callers pass.
void Caga3App::BookPeriod(double volume, double energy, double mass, double, uint32_t sampleBits)
{
    // The period's status bits go with the period just closed.
    m_state.prevCalcPeriod.c.status |= sampleBits;
    m_state.results.statusWord |= sampleBits;
    Aga3ShortStats prev;
    std::memcpy(&prev, &m_state.prevCalcPeriod, sizeof prev);
    // Must come after the status bits were merged above, since it carries the block's status into
    // the log period.
    AddCalcPeriodToLogPeriod(prev);

    Aga3LongStats l;
    // Read again after the merge above, which has just written the block. A copy taken earlier
    // would wipe out the sums it added.
    std::memcpy(&l, &m_state.logPeriod, sizeof l);
    l.volume += volume;
    l.energy += energy;
    std::memcpy(&m_state.logPeriod, &l, sizeof l);
    m_state.results.volume += volume * 0.001;
    m_state.results.energy += energy * 0.001;

    uint8_t totals24[24], acc[kAccumulatorBlockSize];
    GetTotals(nullptr, totals24, acc);
    // The results and totals count in thousands, the log-period block in single units: a volume of
    // 1,500 is booked as 1.5 here and as 1,500 there.
    const double mcf = volume * 0.001;
    // Offset 8 takes the volume of this period alone, offset 16 the running sum.
    Store(acc + 8, mcf);
    Store(acc + 16, ValueAt<double>(acc + 16) + mcf);
    // Per cycle of the period: the totals take the rates times the
    // period's cycles, so they book the period's energy and mass whole
    // (per flowing or counted second they would double a period that flowed
    // for half of it, or drop its missed seconds).
    double rates[5] = {};
    const double cycles = m_state.lastCalcPeriodCycles;
    // An energy of 1,800 over 3,600 cycles becomes 0.5 per cycle. A period without cycles leaves
    // the rates at 0 instead of dividing by zero.
    if (cycles > 0.0) {
        rates[3] = energy / cycles;
        rates[4] = mass / cycles;
    }
    AccumulateTotals(acc, rates);
    SetTotals(totals24, acc);
}

Aga3PeriodQuantities Caga3App::CalcPeriodAverages(Aga3CalcBlock& b, uint32_t seconds)
{
    return aga3::CalcPeriodAverages(b, m_cfg.calc.value504, seconds);
}

// Adds the period to the totals of the block and of the state. The first two totals of the block
// count in thousands, the last two in single units, so a volume of 1,500 adds 1.5 to totals[0] and
// 1,500 to totals[2].
void Caga3App::AddPeriodTotals(Aga3CalcBlock& b, double volume, double energy)
{
    b.totals[0] += volume * 0.001;
    b.totals[1] += energy * 0.001;
    b.totals[2] += volume;
    b.totals[3] += energy;
    m_state.todayTotal += volume * 0.001;
    m_state.monthEnergy[0] += energy * 0.001;
    m_state.monthEnergy[1] += energy * 0.001;
    m_state.results.value584 += energy * 0.001;
}

// Turns the closed calc period into volume, energy and mass for methods 2, 9 and 10. The snapshot
// collects the inputs and results, and it replaces m_calc as the last step, so the rates of the
// next seconds use the new coefficient.
void Caga3App::IntegrateCalcPeriod()
{
    // 1. The closed calc-period block.
    Aga3ShortStats prev;
    std::memcpy(&prev, &m_state.prevCalcPeriod, sizeof prev);
    m_state.logPeriodCycles += m_state.lastCalcPeriodCycles;

    // 2.
    Aga3CalcBlock b{};
    BuildCalcSnapshot(b);

    // 3. Live gas quality: the items the update-enable bytes let through.
    if (m_cfg.analysisOptions & kAga3Opt61LiveQuality) {
        GasQualityBlock g{};
        std::memcpy(&g, &b.gas, sizeof g);
        // The block changes only when at least one item was taken. The density's root has to
        // follow the density, and the recalculation flag asks for factors that match the new gas.
        if (TakeLiveGasQuality(&g, (prev.status & 0x04) != 0) > 0) {
            std::memcpy(&b.gas, &g, sizeof g);
            b.heatingValue = g.item[kQualityHeatingValue];
            b.relDensity = g.item[kQualityRelDensity];
            b.sqrtRelDensity =
                b.relDensity > 0.0f ? static_cast<float>(std::sqrt(static_cast<double>(b.relDensity))) : 0.0f;
            b.recalc[0] = 1;
        }
    }

    // 4.
    AddIntervalToTotal();

    // 5., 6. Averages of the period.
    Aga3PeriodInputs in{b.P, b.dP, b.Tf, b.extension};
    const Aga3PeriodKind kind = AveragePeriodInputs(in, SumsOf(prev), (m_cfg.optionBits & 0x01) != 0,
                                                    (m_cfg.analysisOptions & 0x02) != 0);
    b.P = in.P;
    b.dP = in.dP;
    b.Tf = in.Tf;
    b.extension = in.extension;

    double volume = 0.0, energy = 0.0, mass = 0.0;
    uint32_t sampleBits = 0;
    // Seconds the cycle missed count as flowing: 3,590 flowing and 10 missed seconds are
    // integrated as 3,600.
    const double seconds = static_cast<double>(prev.flowingCount) + m_state.lastPeriodMissed;
    if (kind == Aga3PeriodKind::Flowing) {
        // 7.
        const uint32_t status = CalcFlowRate(b);
        // A negative flow rate is set to 0 before the quantities are formed from it, so the period
        // can never book a negative volume through it. The period is marked with 0x02.
        if (b.Qb < 0.0f) {
            b.Qb = 0.0f;
            sampleBits |= 0x02;
        }
        // The NX-19 fallback is a warning and has its own bit, 0x04. Any other status bit counts
        // as a calculation error, 0x02; both together give 0x06.
        if (status & kAga3StatusNx19Fallback) {
            sampleBits |= 0x04;
            SetCalcError(kCalcErrNx19Warning);
        }
        if (status & ~static_cast<uint32_t>(kAga3StatusNx19Fallback))
            sampleBits |= 0x02;
        // 8.
        const Aga3PeriodQuantities q = CalcPeriodAverages(b, static_cast<uint32_t>(seconds));
        volume = q.volume;
        energy = q.energy;
        mass = q.mass;
    } else {
        // Without flow the rate and quantities are cleared, but the flow coefficient stays from
        // the last calculation, so there is a rate again as soon as a second flows.
        b.Qb = 0.0f;
        b.qm = 0.0f;
        b.periodVolume = 0.0;
        b.periodEnergy = 0.0;
    }
    // 9.
    BookPeriod(volume, energy, mass, seconds, sampleBits);
    AddPeriodTotals(b, volume, energy);
    RestoreCalcSnapshot(b);
}

// ---- The 1985 method --------------------------------------------------------------------------------

void Caga3App::BuildCalcSnapshot1985(Aga3CalcBlock& b, Aga3Settings1985& s)
{
    // Set in the configuration itself and before the copies are made, so options08 and the
    // settings both carry it.
    m_cfg.calc.options478 |= 0x80;
    BuildCalcSnapshot(b);
    // The 1985 factors read the option bytes of 6.0 and 0.6.
    b.options07 = m_cfg.calc.options477;
    // BuildCalcSnapshot has filled these two fields from bits480 and bits481, so both assignments
    // have to come after it.
    b.options08 = m_cfg.calc.options478;
    s = Settings1985();
}

// The counterpart of IntegrateCalcPeriod for method 1. It averages the flowing seconds itself,
// calculates the gas constants and then the flow, and also stores the results through
// StoreCalcResults.
void Caga3App::Integrate1985CalcPeriod()
{
    Aga3ShortStats prev;
    std::memcpy(&prev, &m_state.prevCalcPeriod, sizeof prev);
    m_state.logPeriodCycles += m_state.lastCalcPeriodCycles;

    Aga3CalcBlock b{};
    Aga3Settings1985 s{};
    BuildCalcSnapshot1985(b, s);
    AddIntervalToTotal();

    const bool roots = (m_cfg.optionBits & 0x01) != 0;
    const bool liveT = (m_cfg.analysisOptions & 0x02) != 0;
    double volume = 0.0, energy = 0.0, mass = 0.0;
    uint32_t sampleBits = 0;
    const uint32_t m = prev.flowingCount;
    // This check also protects the divisions by m in the other branch.
    if (m == 0) {
        // Only the averages of Pf and Tf; nothing is calculated.
        Aga3PeriodInputs in{b.P, b.dP, b.Tf, b.extension};
        AveragePeriodInputs(in, SumsOf(prev), roots, liveT);
        b.P = in.P;
        b.Tf = in.Tf;
        b.dP = 0.0f;
        b.extension = 0.0f;
        b.periodVolume = 0.0;
        b.periodEnergy = 0.0;
    } else {
        b.P = roots ? SignedMean(prev.sqrtSumPFlowing, m) : prev.sumPFlowing / static_cast<float>(m);
        b.dP = static_cast<float>(roots ? SignedSquare(prev.sqrtDpSum / m) : prev.dpSum / m);
        if (liveT)
            b.Tf = roots ? SignedMean(prev.sqrtSumTFlowing, m) : prev.sumTFlowing / static_cast<float>(m);
        // A short period is extended over its missed seconds.
        const double extSum = ExtendExtensionSum(prev.extensionSum, m_state.lastCalcPeriodCycles, m_state.lastPeriodMissed);
        // A sum over seconds divided by 3600 gives extension-hours: a steady 70 makes 70 in a full
        // hour and 35 in half an hour.
        b.extension = static_cast<float>(extSum / 3600.0);
        Aga3CalcContext ctx = CalcContext();
        flowcalc::GasConditions gas;
        // Fills the gas conditions that Calc1985Flow takes, so it has to run first.
        const uint32_t constants = Calc1985Constants(b, s, ctx, true, gas);
        m_baseDensity1985 = gas.baseDensity;
        m_gasSpeedOfSound = gas.speedOfSound;
        Aga3Results1985 r{};
        const uint32_t flow = Calc1985Flow(b, s, ctx, true, gas, r);
        const uint32_t status = constants | flow;
        if (status & kAga3StatusNx19Fallback)
            sampleBits |= 0x04;
        // Unlike in IntegrateCalcPeriod, just the geometry and base-Z bits count as errors here,
        // not every bit besides the NX-19 one.
        if (status & (kAga3StatusGeometry | kAga3StatusBaseZ))
            sampleBits |= 0x02;
        // Despite its name the value is the volume of the whole period, because the extension went
        // in as extension-hours. It must not be multiplied by the seconds again.
        volume = r.volumeRate;
        // Corrected before energy and mass are derived from it, so neither of them can turn
        // negative through the volume.
        if (volume < 0.0) {
            volume = 0.0;
            sampleBits |= 0x02;
        }
        b.Fw = r.Fw;
        energy = static_cast<double>(b.heatingValue) * volume * 0.001;
        // The period's mass: its base volume times the base density.
        mass = static_cast<double>(m_baseDensity1985) * volume;
        m_flowingDensity = r.flowingDensity;
        // This becomes the coefficient that EndSecondStep multiplies with the extension of each
        // second of the next period.
        b.flowCoefficient = r.Cprime;
        b.periodVolume = volume;
        b.periodEnergy = energy;
    }
    const double seconds = static_cast<double>(m_state.lastCalcPeriodCycles) + m_state.lastPeriodMissed;
    BookPeriod(volume, energy, mass, seconds, sampleBits);
    AddPeriodTotals(b, volume, energy);
    // Filled after the booking, so the status, volume and energy include the period just closed.
    TubeCalcResult result{};
    result.status = m_state.results.statusWord;
    result.volume = m_state.results.volume;
    result.uncorrectedVolume = m_state.results.uncorrectedVolume;
    result.energy = m_state.results.energy;
    result.extra[0] = m_state.results.energy2;
    result.extra[1] = m_state.results.value576;
    StoreCalcResults(result);
    m_calc = b;
    // Not RestoreCalcSnapshot, which would take the rate from Qb: here the rate comes from the
    // volume. A volume of 50 in 60 seconds gives 3,000 per hour.
    m_memory.periodRate = seconds > 0.0 ? static_cast<float>(volume * 3600.0 / seconds) : 0.0f;
}

// ---- Minute -------------------------------------------------------------------------------------------

void Caga3App::EndMinute()
{
    Aga3ShortStats mn;
    std::memcpy(&mn, &m_state.minute, sizeof mn);
    // Limited before the narrowing; otherwise 65,536 cycles would wrap to 0.
    const uint16_t cycles = static_cast<uint16_t>(mn.count > 0xFFFF ? 0xFFFF : mn.count);
    m_memory.minuteCycles = cycles;
    // Saved before the reset clears the block. The cycle count used below comes from the copy
    // taken above.
    SaveMinuteStats();
    ResetMinuteStats();
    // An hourly rate of 3,000 over 60 cycles, one per second, gives a volume of 50. The running
    // total grows by 0.05, as it counts in thousands.
    const double minuteVolume = static_cast<double>(m_memory.periodRate) * cycles / 3600.0;
    m_mem.working[0] = minuteVolume;
    m_memory.minuteVolume = static_cast<float>(minuteVolume);
    m_state.runningTotal += minuteVolume * 0.001;
    // A minute without cycles has no rate (rather than a division by 0).
    m_memory.minuteRate = cycles != 0 ? static_cast<float>(minuteVolume * 3600.0 / cycles) : 0.0f;
}

// ---- Log period and day -----------------------------------------------------------------------------

void Caga3App::EndLogPeriod()
{
    // The buffers start at zero, so fields that are skipped for want of flow read as 0. They end
    // with this call; what lasts is the change to the state and what the closing does with them.
    std::vector<uint8_t> lpr(LogPeriodRecordSize(), 0);
    std::vector<uint8_t> daily(DailyRecordSize(), 0);
    FillLogPeriodRecords(lpr.data(), daily.data());
}

int Caga3App::FillLogPeriodRecords(uint8_t* lpr, uint8_t* daily)
{
    // A period discarded after an inhibit has nothing of its own.
    if (m_state.inhibitEnded != 0 || lpr == nullptr || daily == nullptr)
        return CloseLogPeriod(lpr, daily);
    const bool roots = (m_cfg.optionBits & 0x01) != 0;
    Aga3LongStats l, d;
    std::memcpy(&l, &m_state.logPeriod, sizeof l);
    std::memcpy(&d, &m_state.day, sizeof d);
    // 1.
    d.minDp = std::fmin(d.minDp, l.minDp);
    d.maxDp = std::fmax(d.maxDp, l.maxDp);
    d.dpLowCount += l.dpLowCount;
    d.dpHighCount += l.dpHighCount;
    // Raised before the percentages below are formed, so that they include this period.
    m_state.dayCycles += m_state.logPeriodCycles;
    // 2. The base adds the flowing count into the day when it closes the
    // period; the day's average here counts this period already.
    const uint32_t n = l.flowingCount;
    // The count must not be 0; both places that use it check that first.
    const auto mean = [roots](double sum, double sqrtSum, uint32_t count) {
        return static_cast<float>(roots ? SignedSquare(sqrtSum / count) : sum / count);
    };
    if (n != 0) {
        d.dpSum += l.dpSum;
        d.sqrtDpSum += l.sqrtDpSum;
        d.extensionSum += l.extensionSum;
        Store(lpr + 6, mean(l.dpSum, l.sqrtDpSum, n));
        Store(lpr + 18, static_cast<float>(l.extensionSum / 3600.0));
    }
    // 3.
    m_state.logPeriodValue = static_cast<double>(l.extensionSum) / 3600.0;
    // 4.
    const uint32_t dayFlowing = d.flowingCount + n;
    if (dayFlowing != 0) {
        Store(daily + 60, mean(d.dpSum, d.sqrtDpSum, dayFlowing));
        Store(daily + 13, static_cast<float>(d.extensionSum / 3600.0));
    }
    // 5.
    const uint32_t cycles = m_state.dayCycles;
    Store(daily + 64, d.minDp);
    Store(daily + 68, d.maxDp);
    // The share of the day's cycles below the low limit: 36 of 3,600 give 1 percent. The factor
    // 100.0 makes it a floating-point division, and a day without cycles gives 0.
    Store(daily + 72, cycles != 0 ? static_cast<float>(d.dpLowCount * 100.0 / cycles) : 0.0f);
    Store(daily + 76, cycles != 0 ? static_cast<float>(d.dpHighCount * 100.0 / cycles) : 0.0f);
    // Must be stored before the base closes the period. Written afterwards, this copy would wipe
    // out the flowing count the base adds to the day.
    std::memcpy(&m_state.day, &d, sizeof d);
    return CloseLogPeriod(lpr, daily);
}

bool Caga3App::CloseDay(uint8_t* daily, bool afterInhibit)
{
    // The base has to close the day first, because the figures below come from the previous-day
    // block and cycle count. When it returns false, yesterday's values stay untouched.
    if (!CtubeApp::CloseDay(daily, afterInhibit))
        return false;
    Aga3LongStats d;
    std::memcpy(&d, &m_state.prevDay, sizeof d);
    const uint32_t cycles = m_state.lastDayCycles;
    // Percentages of the closed day's cycles: day752 is the time at the low DP limit, day751 at
    // the high one.
    m_dp.day752 = cycles != 0 ? static_cast<float>(d.dpLowCount * 100.0 / cycles) : 0.0f;
    m_dp.day751 = cycles != 0 ? static_cast<float>(d.dpHighCount * 100.0 / cycles) : 0.0f;
    m_state.dayValue = static_cast<double>(d.extensionSum) / 3600.0;
    return true;
}

// ---- Approval-mode record fields ------------------------------------------------------------------------

namespace {
constexpr uint16_t kAga3ApprovalLogPeriodCode = 4000;
constexpr uint16_t kAga3ApprovalDailyCode = 5000;
// Both tails are byte offsets at which the approval record starts, and they count in the size
// checks below.
constexpr uint32_t kAga3LogPeriodTail = 38;  // after the base log-period record
constexpr uint32_t kAga3DailyTail = 101;     // after the base daily record
}  // namespace

void Caga3App::FillExtendedLogFields(uint8_t* lpr, uint8_t* daily)
{
    // Outside approval mode the base fills these fields, and nothing of this class is added.
    if (ApprovalMode() == 0) {
        CtubeApp::FillExtendedLogFields(lpr, daily);
        return;
    }
    // The approval change record behind the base record; its averages are
    // the statistics block's.
    if (lpr != nullptr && m_lprSize >= kAga3LogPeriodTail + kApprovalRecordSize)
        BuildApprovalRecord(lpr + kAga3LogPeriodTail, kAga3ApprovalLogPeriodCode, false, 0.0f);
}

void Caga3App::FillExtendedDailyFields(uint8_t* lpr, uint8_t* daily)
{
    if (ApprovalMode() == 0) {
        CtubeApp::FillExtendedDailyFields(lpr, daily);
        return;
    }
    // The same room check for the daily record, whose approval part starts at offset 101.
    if (daily != nullptr && m_dailySize >= kAga3DailyTail + kApprovalRecordSize)
        BuildApprovalRecord(daily + kAga3DailyTail, kAga3ApprovalDailyCode, true, 0.0f);
}
