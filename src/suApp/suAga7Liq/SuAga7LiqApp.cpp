// CsuAga7LiqApp: construction, start, units, the per-second flow input, the
// period's volumes and totals, the rolls and the liquid fields of the records.
#include "suApp/suAga7Liq/SuAga7LiqApp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "qxBaseApp/RegConvert.h"
#include "qxCommon/AppLock.h"
#include "trendApp/TrendTypes.h"
#include "tubeApp/aga7/Aga7Bytes.h"
#include "tubeApp/tubeApp/TubeInputServices.h"
#include "tubeApp/tubeApp/TubeRecords.h"
#include "tubeApp/tubeApp/TubeRegHelpers.h"
#include "qxCommon/UnitConstants.h"

using namespace aga7bytes;

namespace {

using OwnLock = AppLockHold;

// Maker part numbers (revision 22), the second in approval mode.
constexpr int kPartNumber = 2100461;
constexpr int kPartNumberApproval = 2100462;
constexpr int kPartRevision = 22;

// The fallback limit for both running totals when the configured limit is not positive, and the
// point at which the accumulated totals wrap in approval mode.
constexpr double kRollover = 1000000.0;

// A volume per rate period of r seconds as a rate per hour.
constexpr double kPerHourOf(double r) { return 3600.0 / r; }

// Events.
constexpr uint16_t kEvtVolumeInputBad = 900;
constexpr uint16_t kEvtVolumeInputGood = 901;
constexpr uint16_t kEvtMassInputBad = 928;
constexpr uint16_t kEvtMassInputGood = 929;
constexpr uint16_t kEvtTotal1Rollover = 793;
constexpr uint16_t kEvtTotal2Rollover = 794;

// Calculation errors.
constexpr int kErrSwLow = 235, kErrSwHigh = 236, kErrNoDensity = 237, kErrInputType = 238, kErrBelowAtm = 239;
constexpr int kErrNanMass = 242, kErrNanIv = 243, kErrNanIsv = 244, kErrNanGsv = 245, kErrNanNsv = 246,
              kErrNanSw = 247, kErrNanNet2 = 252;

// Option bits of register 6.1 (the analysis options) that make the inputs live.
constexpr uint8_t kOpt61LiveTemperature = 0x02;
constexpr uint8_t kOpt61LivePressure = 0x10;

// Unit records.
constexpr uint16_t kRecMassPeriod = 11, kRecMassRecord = 12, kRecMassTotal = 13;
// Volumes, mass and IV each come in three units: as computed for a calc period, as written to log
// records and as kept in totals. AddPeriodToTotals goes from the first to the other two through
// Ratio.
constexpr uint16_t kRecVolPeriod = 16, kRecVolRecord = 17, kRecVolTotal = 18;
constexpr uint16_t kRecIvPeriod = 21, kRecIvRecord = 22, kRecIvTotal = 23;

bool Finite(double v) { return std::isfinite(v); }

// Record fields are floats, and a NaN or infinity is stored as 0 so that it cannot reach a log.
float F(double v) { return std::isfinite(v) ? static_cast<float>(v) : 0.0f; }

// The default unit table: the run's records, then the built-in 100-127.
struct LiquidUnitTable {
    UnitRecord records[kUnitRecordCount];
    LiquidUnitTable()
    {
        // The copy takes its length from the array, so the built-in table must supply at least
        // kUnitRecordCount records.
        std::memcpy(records, BuiltInUnitTable(), sizeof records);
    }
};

}  // namespace

// ---- Free helpers -------------------------------------------------------------------------------------

LiqDensityRange CommodityDensityRange(uint8_t commodity)
{
    // Codes 1 to 4 share one range. A code outside 0 to 8 falls back to the same wide range as
    // code 6, so every byte value yields a usable pair.
    switch (commodity) {
    case 0: return {470.5f, 1201.8f};
    case 1: case 2: case 3: case 4: return {470.4f, 1209.5f};
    case 5: return {714.3f, 1208.3f};
    case 6: return {200.0f, 1220.0f};
    case 7: return {500.0f, 1500.0f};
    case 8: return {209.7f, 739.2f};
    default: return {200.0f, 1220.0f};
    }
}

// daySum holds one percent per closed log period: 24 periods at 12.5 add up to 300, and 300 / 24
// gives 12.5 again. A day without a closed period gives 0 instead of a division by zero.
float DayAveragePercent(float daySum, uint32_t logPeriods)
{
    return logPeriods != 0 ? daySum / static_cast<float>(logPeriods) : 0.0f;
}

// Settings up to 11 map to themselves except 1, which becomes 5; three high settings reach codes
// 1, 11 and 10. So 7 gives 7, 99 gives 1, and 12 gives -1, the mark for an unknown setting.
int DensityUnitCodeOf(uint32_t setting)
{
    switch (setting) {
    case 0: return 0;
    case 1: return 5;
    case 99: return 1;
    case 100: return 11;
    case 101: return 10;
    default: return setting <= 11 ? static_cast<int>(setting) : -1;
    }
}

// ---- The correction library's view of the run -----------------------------------------------------------

void SuLiquidRun::SetCalcError(uint16_t code) { m_app.SetCalcError(code); }

// Approval mode suppresses these events unless the caller passes always. Both values go out as
// 4-byte floats.
void SuLiquidRun::LogLimitEvent(uint16_t code, float oldValue, float newValue, bool always)
{
    if (always || m_app.ApprovalMode() == 0)
        m_app.LogEvent(code, &oldValue, &newValue, 4);
}

uint8_t SuLiquidRun::DensityUnitCode(uint16_t record)
{
    UnitRecord r{};
    return m_app.GetUnitRecord(record, &r) ? r.unit : 0;
}

// Unit 0 without modifiers serves as the kg/m3 side of the conversion, and the record supplies the
// other side. Without the record the value comes back unchanged. The conversion runs in float, so
// about seven digits survive.
double SuLiquidRun::ConvertDensity(uint16_t record, double value, bool toKgM3)
{
    UnitRecord r{};
    if (!m_app.GetUnitRecord(record, &r))
        return value;
    const float v = static_cast<float>(value);
    return toKgM3 ? m_app.ConvertUnits(r.group, r.unit, r.mods, 0, 0, v) : m_app.ConvertUnits(r.group, 0, 0, r.unit, r.mods, v);
}

// The result of the read is not checked. The sample starts zeroed, so a read that fills nothing
// gives a density of 0.
float SuLiquidRun::ReadLiveDensity(const Register& reg)
{
    InputSample s{};
    m_app.GetInputSample(&s, reg);
    return s.value;
}

double SuLiquidRun::StaticPressurePsia() { return m_app.PressurePsia(); }
double SuLiquidRun::AtmosphericPressurePsia() { return m_app.StateAtmosphericPsia(); }
// Config and State hand out references, so the correction pass reads and writes the app's blocks
// directly and ComputeVolumes finds its results there afterwards.
LiquidConfig& SuLiquidRun::Config() { return m_app.Liquid(); }
LiquidCalcState& SuLiquidRun::State() { return m_app.LiquidState(); }

// ---- Construction and start ------------------------------------------------------------------------------

CqxBaseApp* CreateSuAga7LiqApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CsuAga7LiqApp(slot, rowText65, options65);
}

CsuAga7LiqApp::CsuAga7LiqApp(uint8_t appNo, char* rowText65, char* options65)
    : Caga7App(appNo, rowText65, options65, kSuAga7LiqAppType, kSuAga7LiqAppVersion, kSuAga7LiqClassName)
{
    SetRecordSizes();
}

CsuAga7LiqApp::~CsuAga7LiqApp() = default;

// The sizes follow the approval mode in force at the moment of the call, hence the calls from the
// constructor, from Initialize and after the base's PostInitialize. Record size and file size are
// set as equals here; existing files are converted in ResetMeasurement.
void CsuAga7LiqApp::SetRecordSizes()
{
    const bool approval = ApprovalMode() != 0;
    m_lprSize = m_lprFileSize = approval ? kLiqApprovalLogPeriodSize : kLiqLogPeriodSize;
    m_dailySize = m_dailyFileSize = approval ? kLiqApprovalDailySize : kLiqDailySize;
    m_eventSize = kTubeEventRecordSize;
}

// Initialize calls this before the base start and again when no stored configuration was found.
// The fields set here are the ones whose start value is not simply zero; the two rollover limits
// get theirs in Initialize.
void CsuAga7LiqApp::ApplyLiquidDefaults()
{
    LiquidConfig& c = m_liq;
    c.Commodity = 0;
    c.DensityEntered = 1;
    c.DensityValue = 946.9212f;
    c.AlphaFromCommodity = 1;
    c.CtlEnabled = c.CtlComputed = c.CplEnabled = c.CplComputed = 1;
    // Factors of 1 are neutral: a volume multiplied by them stays as it is.
    c.FixedCtl = c.FixedCpl = 1.0f;
    c.ExtendedRange = 1;
    c.SwFixed = 1;
    c.DensityFactor = 1.0f;
    // UpdateRates compares this limit with the GSV rate per hour.
    c.HighFlowLimit = 24000.0f;
    c.MassHighFlowLimit = 2047.0f;
    c.OldMeterFactor = 1.0f;
    LiqStore(CfgBytes(), liqcfg::kSetting305, 8.0f);
    m_aga7.curve.point[0].factor = 1.0f;
    m_calc.meterFactor = 1.0f;
}

const UnitRecord* CsuAga7LiqApp::GetDefaultUnitTable()
{
    // The table is built on the first call and lives until the program ends, so the returned
    // pointer stays valid and all instances share it.
    static const LiquidUnitTable table;
    return table.records;
}

// The defaults go in before the base start so that a stored configuration can replace them.
// Repairs of zero or missing values follow, then the fixed liquid settings, then the units. The
// unit step depends on the input type, so it has to come after the configuration is settled.
void CsuAga7LiqApp::Initialize()
{
    m_selectableUnits = 1;
    // Cleared before the base start so that its value afterwards tells whether that start read a
    // configuration.
    m_configRead = false;
    ApplyLiquidDefaults();
    Caga7App::Initialize();
    // On a cold start, or with no configuration read, the defaults are applied anew and totals,
    // running counters and averages start from zero, so nothing half-initialized is carried on.
    if (m_coldStart || !m_configRead) {
        ApplyLiquidDefaults();
        m_ldata = LiquidData{};
        m_running[0] = m_running[1] = LiquidAccumulator{};
        m_avg[0] = m_avg[1] = LiqAverageBlock{};
        ResetData();
    }
    // A meter factor of 0 would turn every gross volume into 0, so the neutral 1 replaces it.
    if (m_calc.meterFactor == 0.0f)
        m_calc.meterFactor = 1.0f;
    if (m_liq.DensityFactor == 0.0f)
        m_liq.DensityFactor = 1.0f;
    // The negated comparison catches zero, negative values and NaN alike; each ends up as 1000000.
    if (!(m_liq.Total1Rollover > 0.0f))
        m_liq.Total1Rollover = static_cast<float>(kRollover);
    if (!(m_liq.Total2Rollover > 0.0f))
        m_liq.Total2Rollover = static_cast<float>(kRollover);
    // This value selects the liquid path. CalcStep, EndCalcPeriod, FinishCalcPeriod and
    // EndLogPeriod hand over to Caga7App when they find another method here.
    m_cfg.calc.calcMethod = kSuAga7LiqCalcMethod;
    // Option 8 of 0.121 is the one the additional input works with.
    m_state.allowedOptions = static_cast<uint16_t>(m_state.allowedOptions | (1u << 8));
    m_cfg.calc.baseTemperature = 60.0f;
    m_cfg.calc.basePressure = kStandardAtmospherePsiaF;
    // The base's gas corrections stay off: its period volume is the IV.
    m_cfg.calc.options477 &= static_cast<uint8_t>(~0x0Fu);
    // The base's own input type is held at 0; the source of the flow is chosen by the input type
    // in m_liq.
    m_aga7.flowInputType = 0;
    m_pulse.inputTypeInEffect = 0;
    m_lstate.BaseTemperatureF = 60.0f;
    m_lstate.BasePressurePsia = kStandardAtmospherePsiaF;
    // The unit set must be loaded before OnUnitOptionChange can adjust its records. It is written
    // back only if a record really changed, and the refresh comes last so that it works with the
    // final units.
    LoadUnitSet(kDefaultUnitSet, false);
    SettleUnitMode();
    if (OnUnitOptionChange())
        SaveUnitSet(false);
    RefreshUnits();
    SetRecordSizes();
    OnApprovalModeChanged(ApprovalMode());
    m_configChanged = 1;
}

void CsuAga7LiqApp::PostInitialize()
{
    CtubeApp::PostInitialize();
    SetRecordSizes();
}

// Besides the base's data, the latch bytes are cleared, the last one included.
void CsuAga7LiqApp::ResetData()
{
    CtubeApp::ResetData();
    for (uint16_t o = liqcfg::kLatchFirst; o <= liqcfg::kLatchLast; ++o)
        CfgByte(o) = 0;
}

void CsuAga7LiqApp::RefreshUnits()
{
    ApplyUnitSettings();
}

// The buffer must hold 65 bytes. Outside approval mode the text is "2100461-022", and the result
// is its length; a null buffer gives 0.
int CsuAga7LiqApp::GetPartNumber(char* out65)
{
    if (out65 == nullptr)
        return 0;
    return std::snprintf(out65, 65, "%07d-%03d", ApprovalMode() ? kPartNumberApproval : kPartNumber, kPartRevision);
}

// Converting the value 1 gives the multiplier between two unit records. Without a unit table, or
// when the result is zero, negative or not finite, the factor is 1, so a missing unit leaves
// quantities unconverted rather than wiping them out.
double CsuAga7LiqApp::Ratio(uint16_t from, uint16_t to)
{
    if (!HasUnitTable())
        return 1.0;
    const double r = ConvertUnitToUnit(from, to, 1.0f);
    return r > 0.0 && std::isfinite(r) ? r : 1.0;
}

double CsuAga7LiqApp::PressurePsia() const
{
    return m_state.pressureUsed;
}

// ---- Every second -----------------------------------------------------------------------------------------

double CsuAga7LiqApp::ReadRegisterDouble(const Register& ref, bool* ok)
{
    // Callers must look at ok, because a null register and a failed read can both come back as 0.
    double v = 0.0;
    *ok = false;
    if (IsRegisterNull(&ref))
        return 0.0;
    // All holds on the access lock are given up for the read and the same number is taken again
    // afterwards. Another thread may change the app's state in between, so values fetched before
    // this call can be out of date after it.
    const int holds = AccessUnlockAll(this, nullptr);
    *ok = GetRegDouble(&ref, &v) > 0;
    AccessRelock(this, holds, nullptr);
    return v;
}

// Adds one second of flow to the running sums. Types 0 and 1 turn pulses into a quantity with the
// K-factor; types 2 and 3 read the second's quantity straight from a register. Odd types are mass,
// so runningVolume then holds mass. A type above 3 adds no flow, but its second is still counted.
void CsuAga7LiqApp::AccumulateFlowInput()
{
    Aga7State& s = m_pulse;
    const bool inhibited = GetInhibitInputState() != 0;
    const uint8_t type = m_liq.InputType;
    if (type <= 1) {
        InputSample sample{};
        double p = 0.0;
        if (!IsRegisterNull(&m_aga7.pulseInput) && GetInputSample(&sample, m_aga7.pulseInput))
            p = sample.value;
        // Written as a negation so that NaN becomes 0 as well as negative counts.
        if (!(p > 0.0))
            p = 0.0;
        s.pulses = p;
        float k = m_aga7.kFactor;
        // GetKFactor may replace k according to the pulse count. On the other path a K-factor in
        // pulses per volume is inverted: 100 pulses per unit become 0.01, and 250 pulses then add
        // 2.5 units. The zero test avoids a division by zero.
        if (m_flags.d != 0)
            GetKFactor(&k, static_cast<float>(p));
        else if (KFactorPerVolume() && k != 0.0f)
            k = 1.0f / k;
        // The inhibit takes effect after s.pulses is stored, so the live reading stays visible
        // while nothing is accumulated.
        if (inhibited)
            p = 0.0;
        s.runningInputSum += p;
        s.runningVolume += static_cast<double>(k) * p;
    } else if (type <= 3) {
        const Register ref = type == 2 ? m_liq.VolumeRegister : m_liq.MassRegister;
        bool ok = false;
        double x = ReadRegisterDouble(ref, &ok);
        const uint16_t bad = type == 2 ? kEvtVolumeInputBad : kEvtMassInputBad;
        const uint16_t good = type == 2 ? kEvtVolumeInputGood : kEvtMassInputGood;
        // A failed read, a NaN or a negative value counts as bad. The last good value bridges up
        // to rateBadLimit bad seconds in a row. With a limit of 3, seconds one to three reuse it,
        // the fourth logs the event once, and from then on the flow is 0.
        if (!ok || std::isnan(x) || x < 0.0) {
            ++m_badCount;
            x = m_lastGood;
            if (!m_inputFailed && m_badCount > m_aga7.rateBadLimit) {
                const float last = static_cast<float>(m_lastGood);
                LogEvent(bad, &last, &last, 4);
                m_inputFailed = true;
            }
            if (m_inputFailed) {
                // Once the input counts as failed, the last good value is dropped too, so the
                // recovery event below reports 0 as its old value.
                x = 0.0;
                m_lastGood = 0.0;
            }
        } else {
            if (m_inputFailed) {
                const float old = static_cast<float>(m_lastGood), now = static_cast<float>(x);
                LogEvent(good, &old, &now, 4);
                m_inputFailed = false;
            }
            // One good reading ends the run of bad ones, so the limit applies to consecutive bad
            // seconds and not to their total.
            m_badCount = 0;
            m_lastGood = x;
        }
        s.pulses = x;
        if (inhibited)
            x = 0.0;
        s.runningInputSum += x;
        s.runningVolume += x;
    }
    // The counter stops at 65535 instead of wrapping to 0, which would make a long period look
    // short. CalcStep acts on periodComplete later in the same second.
    s.runningSeconds = static_cast<uint16_t>(std::min<uint32_t>(s.runningSeconds + 1u, 0xFFFF));
    if (s.runningSeconds >= m_aga7.ratePeriod)
        s.periodComplete = 1;
}

// The order matters: temperature and pressure are read and limited first, then the second's flow
// is added, then the sample is accumulated. Only after that may a completed integration period be
// computed, so that it includes this second. The rates come last because they use factors from the
// latest correction pass.
void CsuAga7LiqApp::CalcStep(uint16_t calcPeriodCycles, uint16_t cycles)
{
    if (m_cfg.calc.calcMethod != kSuAga7LiqCalcMethod) {
        Caga7App::CalcStep(calcPeriodCycles, cycles);
        return;
    }
    const uint8_t o61 = m_cfg.analysisOptions;
    ReadTemperatureInput((o61 & kOpt61LiveTemperature) != 0);
    SuHook109();
    ReadPressureInput((o61 & kOpt61LivePressure) != 0);
    LimitToTransmitterRange(ApprovalMode() != 0);
    SuHook110();
    m_atmosphericPsia = RoundSignificant(m_cfg.calc.atmosphericPressure);
    AccumulateFlowInput();
    UpdateInputHoldState(false);
    AccumulateSecondSample();
    if (m_pulse.periodComplete != 0) {
        RunCalcPeriod();
        m_minutePending = true;
    }
    UpdateRates();
}

// Rates per second are derived from the running flow and the factors of the last computed period,
// without a new correction pass. Status bit 0x800 forces all of them to 0.
void CsuAga7LiqApp::UpdateRates()
{
    LiquidData& d = m_ldata;
    if (m_state.results.statusWord & 0x800) {
        d.rateIv = d.rateIsv = d.rateGsv = d.rateNsv = d.rateSw = d.rateGv = d.rateNet2 = 0.0;
        return;
    }
    const Aga7State& s = m_pulse;
    double iv = s.runningVolume;
    if (m_liq.InputType == 1 || m_liq.InputType == 3)
        iv = m_lstate.LastIv;
    // For a volume input, 12 units gathered in 4 seconds give 3 per second. Below 2 seconds the
    // division changes nothing or would be by zero, so it is skipped.
    if (s.runningSeconds >= 2)
        iv /= s.runningSeconds;
    // Until a period has produced positive factors, 1 is used, so the display shows uncorrected
    // flow instead of 0.
    const double mf = m_lstate.MeterFactor > 0.0f ? m_lstate.MeterFactor : 1.0;
    const double ctpl = m_lstate.Ctpl > 0.0 ? m_lstate.Ctpl : 1.0;
    const double csw = d.lastCsw > 0.0 || d.lastCsw < 0.0 ? d.lastCsw : 1.0;
    d.rateIv = iv;
    d.rateGv = iv * mf;
    d.rateIsv = iv * ctpl;
    d.rateGsv = d.rateIsv * mf;
    d.rateNsv = d.rateGsv * csw;
    d.rateSw = d.rateGsv - d.rateNsv;
    // The second S&W factor comes from the state bytes where ComputeVolumes left it. It is 0 while
    // that feature is off, and this rate is then 0 too.
    d.rateNet2 = d.rateNsv * LiqLoad<double>(StateBytes(), liqstate::kCsw2);
    // The two limit bits are rebuilt each time and the other bits kept. A GSV rate of 7 per second
    // is 25200 per hour, which exceeds the default high limit of 24000 and sets 0x2; 5 per second
    // is 18000 and does not.
    uint16_t w = m_state.word368 & static_cast<uint16_t>(~0x3u);
    const double perHour = d.rateGsv * 3600.0;
    if (perHour > m_liq.HighFlowLimit)
        w |= 0x2;
    if (perHour < m_liq.LowFlowLimit)
        w |= 0x1;
    m_state.word368 = w;
}

// ---- Fallbacks and the transmitter range -----------------------------------------------------------------

namespace {

constexpr uint8_t kSpFallbackBit = 0x20, kTFallbackBit = 0x40;
// These flags go into inputFaults, while the bits above belong to optionBits. The value 0x40
// occurs in both with different meanings: the temperature option there, the pressure fault here.
constexpr uint8_t kSpFallbackFlag = 0x40, kTFallbackFlag = 0x80;
constexpr uint8_t kGaugeOption = 0x02;
constexpr int kErrRangeLimited = 240;
constexpr double kRangeMargin = 1.15;

// Both bounds belong to the allowed range. NaN fails every comparison and therefore counts as
// outside.
bool Outside(float v, float low, float high) { return !(v >= low && v <= high); }

}  // namespace

// With the option on, a failed input, a hold or a live value outside its window brings in the
// fixed temperature. Live and used values are replaced together so they cannot disagree. The fault
// flag is set here but not cleared.
void CsuAga7LiqApp::ApplyTemperatureFallback()
{
    if ((m_cfg.optionBits & kTFallbackBit) == 0)
        return;
    if ((m_state.temperatureStatus & kInputFailed) != 0 || m_state.hold != 0 ||
        Outside(m_state.temperatureLive, m_liq.TempFallbackLow, m_liq.TempFallbackHigh)) {
        m_state.temperatureLive = m_state.temperatureUsed = m_cfg.fixedTemperature;
        m_state.inputFaults |= kTFallbackFlag;
    }
}

void CsuAga7LiqApp::ApplySpFallback()
{
    if ((m_cfg.optionBits & kSpFallbackBit) == 0)
        return;
    if ((m_state.pressureStatus & kInputFailed) != 0 || m_state.hold != 0 ||
        Outside(m_state.pressureLive, m_liq.PressFallbackLow, m_liq.PressFallbackHigh)) {
        // The fixed value is of the input's kind: gauge with a gauge input.
        m_state.pressureLive = m_cfg.fixedPressure;
        // The used pressure is absolute. A fixed gauge value of 50 with 14.7 atmospheric gives
        // 64.7; an absolute input takes the fixed value as it is.
        m_state.pressureUsed = m_cfg.fixedPressure +
                               ((m_cfg.optionBits & kGaugeOption) ? m_cfg.calc.atmosphericPressure : 0.0f);
        m_state.inputFaults |= kSpFallbackFlag;
    }
}

// Acts in approval mode alone and returns true only when the pressure was cut back. The
// transmitter's own range, if it reports a positive one, takes precedence over the configured
// range; without a positive range there is no limit.
bool CsuAga7LiqApp::LimitToTransmitterRange(bool approval)
{
    if (!approval)
        return false;
    float range = tubereg::Later<float>(m_cfg, kCfgPressureRange);
    const Register ref = m_cfg.pressureInput;
    if (!IsRegisterNull(&ref) && HasChannelAttributes(ref)) {
        float high = 0.0f;
        const int holds = AccessUnlockAll(this, nullptr);
        const bool got = ReadChannelAttribute(ref, 5, &high);
        AccessRelock(this, holds, nullptr);
        if (got && high > 0.0f)
            range = high;
    }
    m_state.rangeInUse = range;
    if (!(range > 0.0f))
        return false;
    // A range of 100 allows readings up to 115. A gauge reading of 120 is then cut to 115, and
    // with 14.7 atmospheric the used pressure becomes 129.7.
    const float limit = static_cast<float>(kRangeMargin * range);
    if (!(std::fabs(m_state.pressureLive) > limit))
        return false;
    m_state.pressureLive = limit;
    m_state.pressureUsed = limit + ((m_cfg.optionBits & kGaugeOption) ? m_cfg.calc.atmosphericPressure : 0.0f);
    // During a hold the reported pressure is left alone, so the held value stays on show.
    if (m_state.hold == 0)
        m_state.pressureReported = m_state.pressureUsed;
    SetCalcError(kErrRangeLimited);
    return true;
}

// ---- Units of the flow input ---------------------------------------------------------------------------

bool CsuAga7LiqApp::OnUnitOptionChange()
{
    if (m_unitTable == nullptr)
        return false;
    const uint8_t type = m_liq.InputType;
    const bool mass = type == 1 || type == 3;
    bool changed = false;
    for (uint16_t rec : {uint16_t{51}, uint16_t{52}, uint16_t{58}}) {
        // A shorter unit table may lack some of these records, and those are passed over.
        if (rec >= m_unitRecordCount)
            continue;
        UnitRecord& r = m_unitTable[rec];
        // The wanted record starts as a copy, so fields and modifier bits not handled here keep
        // their values and the comparison sees just the intended changes.
        UnitRecord want = r;
        want.group = mass ? 9 : 23;
        want.unit = mass ? 0 : 5;
        want.mods = static_cast<uint16_t>(want.mods & ~(64u | 128u));
        if (type < 2)
            want.mods |= 64u;
        if (KFactorPerVolume())
            want.mods |= 128u;
        if (std::memcmp(&want, &r, sizeof r) != 0) {
            r = want;
            changed = true;
        }
    }
    return changed;
}

// ---- Approval mode, the calc option, the components --------------------------------------------------------

void CsuAga7LiqApp::OnApprovalModeChanged(uint8_t value)
{
    m_flags.a = 1;
    m_flags.b = 1;
    m_flags.c = value != 0 ? 12 : 11;
    // With this set, AccumulateFlowInput gets its factor from GetKFactor in both modes.
    m_flags.d = 1;
    m_flags.e = 1;
    // A configured K-factor table is kept.
    if (m_aga7.tableEnable == 0)
        ResetPulseState();
}

// Switches the app to approval conditions: option, pulse state, rollover limits, alarm limits,
// then record sizes and files. The base's reset runs last, when the logs already have their new
// layout.
void CsuAga7LiqApp::ResetMeasurement()
{
    // Entering approval mode.
    const uint8_t option = 10;
    RegisterSet(0, 121, &option, RegAccess(1));
    if (m_aga7.tableEnable == 0)
        ResetPulseState();
    SetRollOverLimits(kRollover);
    // The approval alarm limits of the other input types mean nothing.
    float nan;
    SetFloatNaN(&nan);
    // Sixteen floats are set to NaN first, then only the pair for the present pulse input type is
    // filled in. With a register input all of them stay NaN.
    for (uint16_t o = 844; o <= 904; o += 4)
        LiqStore(CfgBytes(), o, nan);
    // A rate period of 0 counts as 1 second. A volume limit of 10 per 5-second period becomes 10 *
    // 3600 / 5 = 7200 per hour.
    const double r = m_aga7.ratePeriod != 0 ? m_aga7.ratePeriod : 1;
    if (m_liq.InputType == 0) {
        LiqStore(CfgBytes(), 860, static_cast<float>(m_aga7.lowVolumeLimit * kPerHourOf(r)));
        LiqStore(CfgBytes(), 864, static_cast<float>(m_aga7.highVolumeLimit * kPerHourOf(r)));
    } else if (m_liq.InputType == 1) {
        const double f = Ratio(kRecMassPeriod, 15);
        LiqStore(CfgBytes(), 876, static_cast<float>(m_liq.MassLowFlowLimit * f));
        LiqStore(CfgBytes(), 880, static_cast<float>(m_liq.MassHighFlowLimit * f));
    }
    // The approval record sizes, the logs re-laid for them.
    const uint16_t lprBefore = m_lprSize, dailyBefore = m_dailySize;
    m_lprSize = kLiqApprovalLogPeriodSize;
    m_dailySize = kLiqApprovalDailySize;
    if (m_lprSize != lprBefore)
        ConvertRecordFile(LogPeriodPath(), m_lprSize, m_cfg.logPeriodCapacity);
    if (m_dailySize != dailyBefore)
        ConvertRecordFile(DailyPath(), m_dailySize, m_cfg.dailyCapacity);
    m_lprFileSize = m_lprSize;
    m_dailyFileSize = m_dailySize;
    CtubeApp::ResetMeasurement();
}

// Both arguments are ignored: any change of the option switches the additional input off, in
// register 35.78 and in the enable byte.
void CsuAga7LiqApp::OnCalcOptionChanged(uint8_t, uint16_t)
{
    // The additional input needs option 8.
    const uint8_t off = 0;
    RegisterSet(35, 78, &off, RegAccess(1));
    CfgByte(liqcfg::kAuxInputEnabled) = 0;
}

// Edits wait until both the changed and the apply flag are set. EndLogPeriod calls this after its
// records are closed, so a closed period is reported with the percents that were in use while it
// ran.
void CsuAga7LiqApp::ApplyComponentChanges()
{
    using namespace liqstate;
    uint8_t* s = StateBytes();
    if (s[kComponentChanged] == 0 || s[kComponentApply] == 0)
        return;
    float sum = 0.0f;
    for (int i = 0; i < kLiqComponents; ++i)
        sum += LiqLoad<float>(CfgBytes(), liqcfg::kComponentPercent + 4 * i);
    LiqStore(s, kComponentPercentSum, sum);
    for (int i = 0; i < kLiqComponents; ++i) {
        uint8_t& flag = CfgByte(static_cast<uint16_t>(liqcfg::kComponentSelected + i));
        const uint8_t copy = s[kComponentSelectCopy + i];
        if (flag != copy) {
            const uint8_t old = flag;
            flag = copy;
            // The event number carries the component index: component 3 logs 813 for its selection
            // and 838 for its percent. Unchanged values log nothing.
            LogEvent(static_cast<uint16_t>(810 + i), &old, &copy, 1);
        }
        const float want = LiqLoad<float>(CfgBytes(), liqcfg::kComponentPercent + 4 * i);
        float& have = m_calc.analysis[i];
        if (have != want) {
            const float old = have;
            have = want;
            // The base's analysis has room for kGasItemCount items only; later components exist
            // just in m_calc.
            if (i < kGasItemCount)
                m_cfg.analysis.item[i] = want;
            LogEvent(static_cast<uint16_t>(835 + i), &old, &want, 4);
        }
    }
    m_configChanged = 1;
    // The flags are cleared last, which makes each set of edits take effect once.
    s[kComponentChanged] = 0;
    s[kComponentApply] = 0;
}

void CsuAga7LiqApp::GetDefaultTrendChart(uint8_t* chart)
{
    // The base builds the whole chart first; below, the labels and sources of its first four items
    // are overwritten.
    CtubeApp::GetDefaultTrendChart(chart);
    // IV and GSV of the last period, the temperature (CTL) and pressure
    // (CPL) factors.
    const struct {
        const char* label;
        uint8_t array;
        uint16_t index;
    } series[4] = {{"IV", 36, 26}, {"GSV", 36, 28}, {"TF", 36, 33}, {"PF", 36, 34}};
    auto* items = reinterpret_cast<TrendDefinitionFileItem*>(chart + kTrendDefinitionItemsOffset);
    for (int i = 0; i < 4; ++i) {
        TrendDefinitionFileItem& it = items[i];
        std::memset(it.label, 0, sizeof it.label);
        std::snprintf(it.label, sizeof it.label, "%s", series[i].label);
        TrendItem item{};
        // The item is edited in a local copy because the file's bytes need not be aligned for it.
        // Fields other than the source keep what the base chose.
        std::memcpy(&item, it.data, kTrendItemDataSize);
        item.source.data[0] = m_appNo;
        item.source.data[1] = series[i].array;
        std::memcpy(&item.source.data[2], &series[i].index, 2);
        std::memcpy(it.data, &item, kTrendItemDataSize);
    }
}

// ---- The calc period -----------------------------------------------------------------------------------

double CsuAga7LiqApp::SwPercent()
{
    double sw = LiqLoad<float>(CfgBytes(), liqcfg::kSwPercent);
    // The configured percent applies unless a register is selected. A failed or non-finite read
    // counts as 0 without an error, whereas a value outside 0 to 100 is clamped and reported.
    if (m_liq.SwFixed == 0) {
        bool ok = false;
        sw = ReadRegisterDouble(m_liq.SwRegister, &ok);
        if (!ok || !Finite(sw))
            sw = 0.0;
    }
    if (sw < 0.0) {
        sw = 0.0;
        SetCalcError(kErrSwLow);
    } else if (sw > 100.0) {
        sw = 100.0;
        SetCalcError(kErrSwHigh);
    }
    return sw;
}

// Turns a period's sums into volumes. The state block must hold the flowing conditions before the
// correction pass, and the density, meter factor and S&W steps use what the pass leaves there.
// False means a period without seconds, with out all zero.
bool CsuAga7LiqApp::ComputeVolumes(const Period& in, Volumes& out)
{
    out = Volumes{};
    if (in.seconds == 0)
        return false;
    LiquidCalcState& st = m_lstate;
    // 1. Flowing conditions: degF, psig (never below 0).
    const double avgT = in.sumT / in.seconds, avgP = in.sumP / in.seconds;
    const double t = RoundSignificant(avgT);
    const double t68 = ToIpts68(RoundDigits(2, t));
    // The larger atmospheric pressure is subtracted to get gauge pressure: 64.7 less 14.7 gives
    // 50. An average of 14.5 would give -0.2, which sets the flag byte and is then computed as 0.
    const double atm = std::max(RoundSignificant(m_liq.AtmosphericPressure), m_atmosphericPsia);
    double pg = avgP - atm;
    CfgByte(liqcfg::kNegativePressure) = pg < 0.0 ? 1 : 0;
    if (pg < 0.0)
        pg = 0.0;
    const double p = RoundSignificant(pg);
    st.BaseTemperatureF = m_cfg.calc.baseTemperature;
    st.BasePressurePsia = m_cfg.calc.basePressure;
    st.FlowingTemperature = t;
    st.FlowingTemperature68 = t68;
    st.FlowingPressure = p;
    st.Setting305 = LiqLoad<float>(CfgBytes(), liqcfg::kSetting305);
    // 3.-5. The correction pass.
    st.CalcStatus = 0;
    st.PassStatus = 0;
    // The atmospheric value is a starting point for the pass. The real vapor pressure needs the
    // base density the pass finds, so it is computed afterwards from that density relative to
    // water.
    st.VaporPressure = m_liq.AtmosphericPressure;
    ComputeCorrectionFactors(m_run);
    st.VaporPressure = static_cast<float>(VaporPressureAtLeastAtmospheric(m_run, t, st.BaseDensity / kWaterDensity60));
    // 6. The meter factor at the period's rate (per hour).
    const double rate = in.periodSeconds != 0 ? in.quantity / in.periodSeconds * 3600.0 : 0.0;
    // A quantity of 2 in a 60-second period is a rate of 120 per hour. For mass inputs this is a
    // mass rate, and the meter factor is looked up with it as such.
    out.rate = rate;
    out.mf = GetMeterFactor(static_cast<float>(rate));
    // A factor that is zero, negative or NaN is replaced by the neutral 1.
    if (!(out.mf > 0.0))
        out.mf = 1.0;
    // 7. S&W.
    const double sw = SwPercent();
    st.SwPercent = static_cast<float>(sw);
    // An S&W of 2.5 percent leaves a factor of 0.975.
    out.csw = 1.0 - sw / 100.0;
    // 8. Densities for display.
    m_ldata.baseDensityOut = F(DensityFromKgM3(m_run, kLiquidDensityOutputRecord, st.BaseDensity));
    m_ldata.flowingDensityOut = F(DensityFromKgM3(m_run, kLiquidDensityOutputRecord, st.FlowingDensity));
    // These are display copies in the output unit. The volume steps below use the unconverted
    // densities in st.
    LiqStore(StateBytes(), liqstate::kBaseDensityOut, static_cast<double>(m_ldata.baseDensityOut));
    LiqStore(StateBytes(), liqstate::kFlowingDensityOut, static_cast<double>(m_ldata.flowingDensityOut));
    // 9. The second S&W.
    double csw2 = 0.0;
    if (CfgByte(liqcfg::kSw2Enabled) != 0) {
        const uint8_t source = CfgByte(liqcfg::kSw2Source);
        double pc = 100.0;
        bool ok = true;
        if (source == 0)
            pc = LiqLoad<float>(CfgBytes(), liqcfg::kSw2Percent);
        else if (source == 1)
            pc = ReadRegisterDouble(LiqLoad<Register>(CfgBytes(), liqcfg::kSw2Register), &ok);
        // A percent of 4 gives 0.96. Percents below 0 or above 100 end at factors of 1 and 0. A
        // source other than 0 or 1 keeps the preset 100 percent and so gives 0.
        csw2 = (100.0 - pc) / 100.0;
        if (source <= 1 && pc < 0.0)
            csw2 = 1.0;
        if (source <= 1 && pc > 100.0)
            csw2 = 0.0;
    }
    out.csw2 = csw2;
    LiqStore(StateBytes(), liqstate::kCsw2, csw2);
    // 10. The volumes.
    const double ctpl = st.Ctpl;
    switch (m_liq.InputType) {
    case 0:
    case 2: out.iv = in.quantity; break;
    case 1:
    case 3:
        // Mass over flowing density gives the indicated volume: 1700 at a density of 850 is 2.
        // Without a positive density there is no division; the volume is 0 and an error is set.
        if (st.FlowingDensity > 0.0) {
            out.iv = in.quantity / st.FlowingDensity;
        } else {
            out.iv = 0.0;
            SetCalcError(kErrNoDensity);
        }
        break;
    default:
        SetCalcError(kErrInputType);
        out.gsv = m_ldata.lastGsv;
        return true;
    }
    // With iv 100, meter factor 1.01, Ctpl 0.98 and csw 0.99, gv is 101, isv 98, gsv 98.98, nsv
    // 97.9902 and sw 0.9898. The S&W volume is the difference, so nsv and sw add up to gsv. The
    // second factor applies on top of the first.
    out.gv = out.iv * out.mf;
    out.isv = out.iv * ctpl;
    out.gsv = out.isv * out.mf;
    out.nsv = out.gsv * out.csw;
    out.sw = out.gsv - out.nsv;
    out.mass = out.gsv * st.BaseDensity;
    out.net2 = out.nsv * csw2;
    // Kept for UpdateRates, which works between periods.
    st.LastIv = out.iv;
    st.MeterFactor = static_cast<float>(out.mf);
    // 11. P as the pass left it, else from the absolute pressure.
    double pShown = st.FlowingPressure;
    // Equality means the pass left the pressure untouched. The shown value is then taken against
    // the measured atmospheric pressure instead of the larger of the two used above, and one below
    // zero becomes 0 with an error.
    if (pShown == p) {
        pShown = avgP - m_atmosphericPsia;
        if (pShown < 0.0) {
            pShown = 0.0;
            SetCalcError(kErrBelowAtm);
        }
        st.FlowingPressure = pShown;
    }
    out.t = t;
    out.p = st.FlowingPressure;
    return true;
}

void CsuAga7LiqApp::AverageInto(LiqAverageBlock& b, const Volumes& v, double weight)
{
    const LiquidCalcState& st = m_lstate;
    // The order must match the item indexes, because AverageOf and the record writers pick items
    // by position.
    const double values[kLiqAverageItems] = {
        m_atmosphericPsia, v.p, v.t, m_ldata.baseDensityOut, m_ldata.flowingDensityOut, v.rate,
        st.Ctl, st.Cpl, v.csw, st.DensityInput, st.DensityInputPressure, st.DensityInputTemperature,
        v.mf, v.csw2, LiqLoad<float>(&m_lstate, liqstate::kAuxValue), LiqLoad<float>(&m_lstate, liqstate::kAuxValue),
    };
    for (int i = 0; i < kLiqAverageItems; ++i) {
        if ((i == kAvgCsw2 || i >= kAvgAux) && CfgByte(liqcfg::kSw2Enabled) == 0 && CfgByte(liqcfg::kAuxInputEnabled) == 0)
            continue;
        // Two items weigh every period equally; the rest are weighted by flow, so periods without
        // flow do not pull their averages.
        const double w = (i == kAvgItem5 || i == kAvgAuxTime) ? 1.0 : weight;
        // A non-finite value is left out together with its weight, so one bad period cannot spoil
        // the average.
        if (!Finite(values[i]))
            continue;
        b.item[i].weightedSum += values[i] * w;
        b.item[i].weight += w;
    }
}

// Two blocks are joined by adding their sums and weights, not by averaging two averages: 10 with
// weight 3 and 20 with weight 1 give 50 / 4 = 12.5. Without any weight the result is 0.
double CsuAga7LiqApp::AverageOf(const LiqAverageBlock& a, const LiqAverageBlock* b, int item) const
{
    double sum = a.item[item].weightedSum, weight = a.item[item].weight;
    if (b != nullptr) {
        sum += b->item[item].weightedSum;
        weight += b->item[item].weight;
    }
    return weight > 0.0 ? sum / weight : 0.0;
}

// Changes its argument: non-finite volumes become 0 in v itself, so FinishCalcPeriod uses the
// cleaned GSV when it corrects the log period.
void CsuAga7LiqApp::AddPeriodToTotals(Volumes& v)
{
    // 1. Nothing that is not a number goes into a total.
    struct {
        double* value;
        int error;
    } const checks[] = {{&v.mass, kErrNanMass}, {&v.iv, kErrNanIv},   {&v.isv, kErrNanIsv},   {&v.gsv, kErrNanGsv},
                        {&v.nsv, kErrNanNsv},   {&v.sw, kErrNanSw},   {&v.net2, kErrNanNet2}, {&v.gv, 0}};
    for (const auto& c : checks) {
        // Each bad value marks the calc period's status. GV has no error code, so for it the
        // status bit is the only trace.
        if (!Finite(*c.value)) {
            *c.value = 0.0;
            m_state.prevCalcPeriod.c.status |= 1;
            if (c.error != 0)
                SetCalcError(c.error);
        }
    }
    LiquidData& d = m_ldata;
    // 2. The last period.
    d.lastMass = v.mass;
    d.lastIv = v.iv;
    d.lastIsv = v.isv;
    d.lastGsv = v.gsv;
    d.lastNsv = v.nsv;
    d.lastSw = v.sw;
    d.lastCsw = v.csw;
    d.lastNet2 = v.net2;
    d.lastGv = d.lastGvCopy = v.gv;
    d.lastIndicated = d.lastIndicatedShown = v.iv;
    d.lastPeriodVolume = v.gsv;
    d.result = LiqSix{v.mass, v.iv, v.isv, v.gsv, v.nsv, v.sw};
    // 3. Into the total units and the log-record units.
    const double vT = Ratio(kRecVolPeriod, kRecVolTotal), vR = Ratio(kRecVolPeriod, kRecVolRecord);
    const double iT = Ratio(kRecIvPeriod, kRecIvTotal), iR = Ratio(kRecIvPeriod, kRecIvRecord);
    const double mT = Ratio(kRecMassPeriod, kRecMassTotal), mR = Ratio(kRecMassPeriod, kRecMassRecord);
    // Each quantity uses its own unit pair. IV and GV share the IV units; the corrected volumes
    // use the volume units.
    const LiqSix total{v.mass * mT, v.iv * iT, v.isv * vT, v.gsv * vT, v.nsv * vT, v.sw * vT};
    for (LiqSix* s : {&d.accumulated, &d.day}) {
        s->mass += total.mass;
        s->iv += total.iv;
        s->isv += total.isv;
        s->gsv += total.gsv;
        s->nsv += total.nsv;
        s->sw += total.sw;
    }
    d.net2Accumulated += v.net2 * vT;
    d.net2Day += v.net2 * vT;
    d.gvAccumulated += v.gv * iT;
    d.gvDay += v.gv * iT;
    // The first eight month slots in fixed order, with slot 6 kept at 0. Slots 8 and 9 hold
    // averages and are overwritten below rather than added to.
    const double month[] = {total.iv, v.gv * iT, total.isv, total.gsv, total.nsv, total.sw, 0.0, v.net2 * vT};
    for (int i = 0; i < 8; ++i)
        d.month[i] += month[i];
    using namespace liqstate;
    // The positions are the sum indexes that the record writers read back. Slot 5 adds up plain
    // factors, not volumes.
    const double record[8] = {v.iv * iR, v.isv * vR, v.gsv * vR, v.nsv * vR, v.sw * vR, v.csw, v.net2 * vR, v.gv * iR};
    for (int i = 0; i < 8; ++i)
        SetSumAt(kSumsLog, i, SumAt(kSumsLog, i) + record[i]);
    SetStatsMass(kStatsLogIdx, StatsMass(kStatsLogIdx) + v.mass * mR);
    // 4. The month's averages.
    ++d.monthPeriods;
    d.monthSumT += v.t;
    d.monthSumP += v.p;
    // Each calc period counts the same here, with or without flow.
    d.month[8] = d.monthSumT / d.monthPeriods;
    d.month[9] = d.monthSumP / d.monthPeriods;
    // 5. The running totals.
    const double add[2] = {total.iv, total.mass};
    const float limits[2] = {m_liq.Total1Rollover, m_liq.Total2Rollover};
    const uint16_t events[2] = {kEvtTotal1Rollover, kEvtTotal2Rollover};
    // The first running total counts IV, the second mass. The limit is subtracted rather than the
    // total cleared, so the excess is kept: 999998 plus 5 passes 1000000 and continues at 3.
    for (int i = 0; i < 2; ++i) {
        double& cur = m_running[i].value[0];
        cur += add[i];
        const double limit = limits[i] > 0.0f ? limits[i] : kRollover;
        if (cur >= limit) {
            cur -= limit;
            const float a = static_cast<float>(limit), b = static_cast<float>(cur);
            LogEvent(events[i], &a, &b, 4);
        }
    }
    // 6. The log period's averages, by IV (volume inputs) or mass.
    const bool massInput = m_liq.InputType == 1 || m_liq.InputType == 3;
    AverageInto(m_avg[0], v, massInput ? total.mass : total.iv);
    m_flowedInLog = true;
}

// An unfinished integration is computed before the statistics are closed, so its flow counts in
// the period in which it was measured.
void CsuAga7LiqApp::EndCalcPeriod()
{
    if (m_cfg.calc.calcMethod != kSuAga7LiqCalcMethod) {
        Caga7App::EndCalcPeriod();
        return;
    }
    CloseCalcPeriodCounters();
    // Integration periods never span calc periods.
    if (m_pulse.runningSeconds != 0) {
        RunCalcPeriod();
        m_minutePending = true;
    }
    CloseCalcPeriodStats();
    m_lastFlowSeconds = m_flowSeconds;
    m_flowSeconds = 0;
}

// The base's volume step runs first with its gas corrections off, leaving the uncorrected quantity
// in the books. The liquid volumes are then computed from the same period statistics, added to the
// totals, and put in place of that quantity in the log-period block.
void CsuAga7LiqApp::FinishCalcPeriod()
{
    if (m_cfg.calc.calcMethod != kSuAga7LiqCalcMethod) {
        Caga7App::FinishCalcPeriod();
        return;
    }
    CtubeApp::FinishCalcPeriod();
    // Cleared again for each period, since the option byte belongs to the configuration and may
    // have been set since the start.
    m_cfg.calc.options477 &= static_cast<uint8_t>(~0x0Fu);
    const Aga7ShortStats A = View<Aga7ShortStats>(m_state.prevCalcPeriod);
    // The base's period machinery (log-period block, month, results) with
    // its gas corrections off: its corrected volume is the IV.
    CalcPeriodVolumes();
    Period in;
    in.seconds = A.seconds;
    in.sumP = A.sumPFlowing;
    in.sumT = A.sumTFlowing;
    in.quantity = A.uncorrectedVolume;
    in.periodSeconds = m_cfg.calcPeriod != 0 ? m_cfg.calcPeriod : 1;
    Volumes v;
    if (ComputeVolumes(in, v)) {
        AddPeriodToTotals(v);
        // The base's log-period volume is the GSV.
        Aga7LongStats l = View<Aga7LongStats>(m_state.logPeriod);
        // The base has already added the uncorrected volume, so only the difference is applied:
        // with 100 booked and a GSV of 98, the correction is -2.
        l.volume += v.gsv - A.uncorrectedVolume;
        Keep(m_state.logPeriod, l);
    } else {
        // A period without seconds clears just the last result; the totals stay as they are.
        m_ldata.result = LiqSix{};
    }
    if (ApprovalMode() != 0) {
        const struct {
            double* total;
            uint16_t event;
        } rolls[] = {{&m_ldata.accumulated.iv, 908}, {&m_ldata.accumulated.isv, 909}, {&m_ldata.gvAccumulated, 926},
                     {&m_ldata.accumulated.gsv, 910}, {&m_ldata.accumulated.nsv, 911}, {&m_ldata.accumulated.sw, 912},
                     {&m_ldata.net2Accumulated, 919}};
        // In approval mode seven accumulated totals wrap at 1000000 and keep the excess. Each has
        // its own event number, and the event reports the limit and 0.
        for (const auto& r : rolls) {
            if (*r.total >= kRollover) {
                *r.total -= kRollover;
                const float a = static_cast<float>(kRollover), zero = 0.0f;
                LogEvent(r.event, &a, &zero, 4);
            }
        }
    }
    m_state.byte41 = 1;
}

// ---- Log period and day --------------------------------------------------------------------------------

void CsuAga7LiqApp::EndLogPeriod()
{
    if (m_cfg.calc.calcMethod != kSuAga7LiqCalcMethod) {
        Caga7App::EndLogPeriod();
        return;
    }
    std::vector<uint8_t> lpr(LogPeriodRecordSize(), 0);
    std::vector<uint8_t> daily(DailyRecordSize(), 0);
    FillLogPeriodRecords(lpr.data(), daily.data(), 1.0);
    CloseLogPeriod(lpr.data(), daily.data());
    // Component changes made meanwhile take effect from the next period.
    ApplyComponentChanges();
    // The log-period averages go into the day's.
    for (int i = 0; i < kLiqAverageItems; ++i) {
        m_avg[1].item[i].weightedSum += m_avg[0].item[i].weightedSum;
        m_avg[1].item[i].weight += m_avg[0].item[i].weight;
    }
    // Cleared once it has been merged into the day. The daily record adds both blocks, so leaving
    // it filled would count the period twice.
    m_avg[0] = LiqAverageBlock{};
    for (LiquidAccumulator& r : m_running)
        r.value[1] = r.value[0];
    m_flowedInLog = false;
}

void CsuAga7LiqApp::SaveLogPeriodStats()
{
    CtubeApp::SaveLogPeriodStats();
    using namespace liqstate;
    uint8_t* s = StateBytes();
    // The statistics blocks lie in the order log period, previous log period, day, previous day;
    // hence the offsets of 1, 2 and 3 blocks in these methods.
    std::memcpy(s + kStatsLog + kStatsBlock, s + kStatsLog, kStatsBlock);
    std::memcpy(s + kSums + kSumsPrevLog * kSumsBlock, s + kSums + kSumsLog * kSumsBlock, kSumsBlock);
    // The closed log period into the day and the closed-log-period totals.
    for (int i = 0; i < 8; ++i)
        SetSumAt(kSumsDay, i, SumAt(kSumsDay, i) + SumAt(kSumsPrevLog, i));
    SetStatsMass(kStatsDayIdx, StatsMass(kStatsDayIdx) + StatsMass(kStatsPrevLogIdx));
    // The sums are in record units, while the closed totals are kept in total units.
    const double vr = Ratio(kRecVolRecord, kRecVolTotal), ir = Ratio(kRecIvRecord, kRecIvTotal),
                 mr = Ratio(kRecMassRecord, kRecMassTotal);
    LiqSix& c = m_ldata.closedLog;
    c.mass += StatsMass(kStatsPrevLogIdx) * mr;
    c.iv += SumAt(kSumsPrevLog, kSumIv) * ir;
    c.isv += SumAt(kSumsPrevLog, kSumIsv) * vr;
    c.gsv += SumAt(kSumsPrevLog, kSumGsv) * vr;
    c.nsv += SumAt(kSumsPrevLog, kSumNsv) * vr;
    c.sw += SumAt(kSumsPrevLog, kSumSw) * vr;
    m_ldata.net2Closed += SumAt(kSumsPrevLog, kSumNet2) * vr;
    m_ldata.gvClosed += SumAt(kSumsPrevLog, kSumGv) * ir;
    // Counts the day's closed log periods, the divisor for the daily average percents.
    LiqStore(s, kDayLogPeriods, LiqLoad<uint32_t>(s, kDayLogPeriods) + 1u);
}

// Only the running blocks are cleared. The previous-log copies stay, because the records are
// filled from them.
void CsuAga7LiqApp::ResetLogPeriodStats()
{
    CtubeApp::ResetLogPeriodStats();
    using namespace liqstate;
    std::memset(StateBytes() + kStatsLog, 0, kStatsBlock);
    std::memset(StateBytes() + kSums + kSumsLog * kSumsBlock, 0, kSumsBlock);
}

void CsuAga7LiqApp::SaveDayStats()
{
    CtubeApp::SaveDayStats();
    using namespace liqstate;
    uint8_t* s = StateBytes();
    std::memcpy(s + kStatsLog + 3 * kStatsBlock, s + kStatsLog + 2 * kStatsBlock, kStatsBlock);
    std::memcpy(s + kSums + kSumsPrevDay * kSumsBlock, s + kSums + kSumsDay * kSumsBlock, kSumsBlock);
}

void CsuAga7LiqApp::ResetDayStats()
{
    CtubeApp::ResetDayStats();
    using namespace liqstate;
    std::memset(StateBytes() + kStatsLog + 2 * kStatsBlock, 0, kStatsBlock);
    std::memset(StateBytes() + kSums + kSumsDay * kSumsBlock, 0, kSumsBlock);
}

void CsuAga7LiqApp::RollDayTotal()
{
    Caga7App::RollDayTotal();
    LiquidData& d = m_ldata;
    d.prevDay = d.day;
    d.day = LiqSix{};
    d.net2PrevDay = d.net2Day;
    d.net2Day = 0.0;
    d.gvPrevDay = d.gvDay;
    d.gvDay = 0.0;
    // Taken from the running day block, which ResetDayStats zeroes, so the roll has to come before
    // that reset to keep the day's mass.
    d.prevDayMassSum = StatsMass(liqstate::kStatsDayIdx);
    m_avg[1] = LiqAverageBlock{};
    for (LiquidAccumulator& r : m_running)
        r.value[2] = r.value[0];
    using namespace liqstate;
    uint8_t* s = StateBytes();
    std::memcpy(s + kComponentPrevDayVolume, s + kComponentDayVolume, kLiqComponents * 4);
    std::memset(s + kComponentDayVolume, 0, kLiqComponents * 4);
    std::memset(s + kComponentDaySelected, 0, kLiqComponents);
    std::memset(s + kComponentDayPercentSum, 0, kLiqComponents * 4);
    // The count and the percent sums are cleared together, as one is divided by the other.
    LiqStore(s, kDayLogPeriods, uint32_t{0});
}

void CsuAga7LiqApp::RollMonthTotals()
{
    Caga7App::RollMonthTotals();
    // The copy includes the two averages. Period count and sums restart with the new month so that
    // its averages do not include the old one.
    std::memcpy(m_ldata.prevMonth, m_ldata.month, sizeof m_ldata.month);
    std::memset(m_ldata.month, 0, sizeof m_ldata.month);
    m_ldata.monthPeriods = 0;
    m_ldata.monthSumT = m_ldata.monthSumP = 0.0;
}

void CsuAga7LiqApp::ClearMonthTotals()
{
    Caga7App::ClearMonthTotals();
    std::memset(m_ldata.month, 0, sizeof m_ldata.month);
    std::memset(m_ldata.prevMonth, 0, sizeof m_ldata.prevMonth);
    m_ldata.monthPeriods = 0;
    m_ldata.monthSumT = m_ldata.monthSumP = 0.0;
}

void CsuAga7LiqApp::ClearPeriodTotal(uint8_t* pair16)
{
    Caga7App::ClearPeriodTotal(pair16);
    // In approval mode the liquid totals survive a clear; only the base's part has run by then.
    if (ApprovalMode() != 0)
        return;
    m_avg[1] = LiqAverageBlock{};
    m_ldata.closedLog = m_ldata.accumulated = LiqSix{};
    m_ldata.net2Closed = m_ldata.net2Accumulated = 0.0;
    m_ldata.gvClosed = m_ldata.gvAccumulated = 0.0;
    m_ldata.dayAverage464 = m_ldata.dayBaseDensity = m_ldata.dayFlowingDensity = m_ldata.dayAverage488 = 0.0;
}

void CsuAga7LiqApp::ClearCalcBlocks()
{
    CtubeApp::ClearCalcBlocks();
    // The base conditions are set at start and not by the correction pass, so they are carried
    // across the reset. Clearing m_ldata also drops the accumulated, day and month totals; the
    // running totals are untouched.
    const double bt = m_lstate.BaseTemperatureF, bp = m_lstate.BasePressurePsia;
    m_lstate = LiquidCalcState{};
    m_lstate.BaseTemperatureF = static_cast<float>(bt);
    m_lstate.BasePressurePsia = static_cast<float>(bp);
    m_ldata = LiquidData{};
    m_avg[0] = m_avg[1] = LiqAverageBlock{};
}

// ---- Records ---------------------------------------------------------------------------------------------

void CsuAga7LiqApp::FillComponents(uint8_t* r, bool daily)
{
    using namespace liqstate;
    // Log-period and daily records share one layout at different offsets. The log-period branch
    // also adds to the day's component sums, so it must run once per log period. The daily branch
    // only reads those sums.
    uint8_t* s = StateBytes();
    const uint8_t source = CfgByte(liqcfg::kComponentVolumeSource);
    const bool pct = CfgByte(liqcfg::kComponentPercentsRecorded) != 0;
    const bool vol = CfgByte(liqcfg::kComponentVolumesRecorded) != 0;
    const size_t base = daily ? 185 : 122;
    r[base] = source;
    // 0 means no percents recorded, 1 percents alone, 2 percents and volumes.
    r[base + 1] = source == 0 ? 0 : (!pct ? 0 : (vol ? 2 : 1));
    // Names the unit record of the component quantities: 17 for volumes, 12 for mass, the same
    // records the log sums use.
    r[base + 2] = source == 1 ? 17 : (source == 2 ? 12 : 0);
    uint32_t mask = 0;
    // In both layouts 100 bytes, room for 25 floats, separate the percents from the volumes, and
    // another 100 bytes lie between the volumes and the approval tail.
    const size_t pctAt = daily ? 193 : 130, volAt = daily ? 293 : 230;
    if (!daily) {
        const bool flowed = SumAt(kSumsPrevLog, kSumGsv) != 0.0 || StatsMass(kStatsPrevLogIdx) != 0.0;
        const double quantity = source == 2 ? StatsMass(kStatsPrevLogIdx) : SumAt(kSumsPrevLog, kSumGsv);
        for (int i = 0; i < kLiqComponents; ++i) {
            if (CfgByte(static_cast<uint16_t>(liqcfg::kComponentSelected + i)) == 0)
                continue;
            mask |= 1u << i;
            const float inUse = m_calc.analysis[i];
            LiqStore(s, kComponentInUse + 4 * i, inUse);
            LiqStore(s, kComponentDayPercentSum + 4 * i, LiqLoad<float>(s, kComponentDayPercentSum + 4 * i) + inUse);
            s[kComponentDaySelected + i] = 1;
            float volume = 0.0f;
            if (source != 0 && vol && flowed) {
                // A component at 12.5 percent of a quantity of 800 gets 100. The fraction is
                // rounded to 7 digits before the multiplication.
                volume = static_cast<float>(RoundDigits(7, inUse / 100.0) * quantity);
                LiqStore(s, kComponentDayVolume + 4 * i, LiqLoad<float>(s, kComponentDayVolume + 4 * i) + volume);
            }
            LiqStore(s, kComponentLogVolume + 4 * i, volume);
            if (pct)
                LiqStore(r, pctAt + 4 * i, inUse);
            LiqStore(r, volAt + 4 * i, volume);
        }
    } else {
        double sum = 0.0;
        for (int i = 0; i < kLiqComponents; ++i)
            if (s[kComponentDaySelected + i] != 0)
                sum += LiqLoad<float>(s, kComponentDayVolume + 4 * i);
        const uint32_t periods = LiqLoad<uint32_t>(s, kDayLogPeriods);
        for (int i = 0; i < kLiqComponents; ++i) {
            if (s[kComponentDaySelected + i] == 0)
                continue;
            mask |= 1u << i;
            const float dayVolume = LiqLoad<float>(s, kComponentDayVolume + 4 * i);
            // With recorded volumes the daily percent is the share of the day's volume: 30 and 10
            // give 75 and 25 percent. With practically no volume, the average of the log-period
            // percents is used instead.
            if (sum >= 1e-6) {
                LiqStore(r, pctAt + 4 * i, static_cast<float>(dayVolume / sum * 100.0));
                LiqStore(r, volAt + 4 * i, dayVolume);
            } else {
                LiqStore(r, pctAt + 4 * i, DayAveragePercent(LiqLoad<float>(s, kComponentDayPercentSum + 4 * i), periods));
                LiqStore(r, volAt + 4 * i, 0.0f);
            }
        }
    }
    LiqStore(r, base + 3, mask);
    r[daily ? 192 : 129] = m_liq.InputType;
}

void CsuAga7LiqApp::FillLogPeriodRecord(uint8_t* lpr)
{
    CtubeApp::FillLogPeriodRecord(lpr);
    // Smaller records have no room for the liquid fields and keep just what the base wrote.
    if (lpr == nullptr || m_lprSize < kLiqLogPeriodSize)
        return;
    using namespace liqstate;
    const LiqAverageBlock& a = m_avg[0];
    // The base's averages become the liquid's P (psig) and t.
    LiqStore(lpr, 10, F(AverageOf(a, nullptr, kAvgPressure)));
    LiqStore(lpr, 14, F(AverageOf(a, nullptr, kAvgTemperature)));
    // The sums come from the previous-log block, so SaveLogPeriodStats must have copied the
    // closing period there first.
    LiqStore(lpr, 38, F(StatsMass(kStatsPrevLogIdx)));
    LiqStore(lpr, 42, F(AverageOf(a, nullptr, kAvgAtmospheric)));
    LiqStore(lpr, 46, F(AverageOf(a, nullptr, kAvgBaseDensity)));
    LiqStore(lpr, 50, F(AverageOf(a, nullptr, kAvgFlowingDensity)));
    LiqStore(lpr, 54, F(AverageOf(a, nullptr, kAvgItem5)));
    LiqStore(lpr, 58, F(SumAt(kSumsPrevLog, kSumIv)));
    LiqStore(lpr, 62, F(SumAt(kSumsPrevLog, kSumIsv)));
    LiqStore(lpr, 66, F(SumAt(kSumsPrevLog, kSumGsv)));
    LiqStore(lpr, 70, F(SumAt(kSumsPrevLog, kSumNsv)));
    LiqStore(lpr, 74, F(AverageOf(a, nullptr, kAvgCsw)));
    LiqStore(lpr, 78, F(SumAt(kSumsPrevLog, kSumSw)));
    // Start reading first, then the present one; EndLogPeriod moves the start on afterwards.
    LiqStore(lpr, 86, F(m_running[0].value[1]));
    LiqStore(lpr, 90, F(m_running[0].value[0]));
    LiqStore(lpr, 94, F(AverageOf(a, nullptr, kAvgCtl)));
    LiqStore(lpr, 98, F(AverageOf(a, nullptr, kAvgCpl)));
    LiqStore(lpr, 102, LiqLoad<uint32_t>(CfgBytes(), liqcfg::kSetting280));
    LiqStore(lpr, 106, F(AverageOf(a, nullptr, kAvgDensityInput)));
    LiqStore(lpr, 110, F(AverageOf(a, nullptr, kAvgDensityInputPressure)));
    LiqStore(lpr, 114, F(AverageOf(a, nullptr, kAvgDensityInputTemperature)));
    LiqStore(lpr, 118, F(AverageOf(a, nullptr, kAvgMeterFactor)));
    FillComponents(lpr, false);
    if (m_lprSize >= kLiqApprovalLogPeriodSize)
        FillApprovalTail(lpr + 330, a, nullptr, kSumsPrevLog);
    // Fields inside the checked bytes changed: the check byte follows them.
    lpr[offsetof(LogPeriodRecord, check)] = CalcCheckByte(lpr, offsetof(LogPeriodRecord, check));
}

// The 17 bytes approval mode adds behind a log-period or daily record: the
// second S&W and auxiliary input flags, their averages, the percent and GV.
void CsuAga7LiqApp::FillApprovalTail(uint8_t* tail, const LiqAverageBlock& a, const LiqAverageBlock* lp, int sums)
{
    using namespace liqstate;
    // Bit 0 stands for the second S&W, bit 1 for the additional input.
    tail[0] = static_cast<uint8_t>((CfgByte(liqcfg::kSw2Enabled) ? 1 : 0) | (CfgByte(liqcfg::kAuxInputEnabled) ? 2 : 0));
    LiqStore(tail, 1, F(AverageOf(a, lp, kAvgCsw2)));
    LiqStore(tail, 5, LiqLoad<float>(CfgBytes(), liqcfg::kSw2Percent));
    // Configuration chooses between the equally weighted and the flow-weighted average.
    LiqStore(tail, 9, F(AverageOf(a, lp, CfgByte(liqcfg::kAuxAverageTime) ? kAvgAuxTime : kAvgAux)));
    LiqStore(tail, 13, F(SumAt(sums, kSumGv)));
}

void CsuAga7LiqApp::FillDailyRecord(uint8_t* daily, bool placeholder)
{
    CtubeApp::FillDailyRecord(daily, placeholder);
    if (placeholder || daily == nullptr || m_dailySize < kLiqDailySize)
        return;
    using namespace liqstate;
    // The day's block lacks the log period now closing, because EndLogPeriod merges it after the
    // records are written. Every average here therefore joins both blocks.
    const LiqAverageBlock& a = m_avg[1];
    const LiqAverageBlock* lp = &m_avg[0];
    const float atm = F(AverageOf(a, lp, kAvgAtmospheric));
    LiqStore(daily, 40, F(AverageOf(a, lp, kAvgPressure)));
    LiqStore(daily, 80, F(AverageOf(a, lp, kAvgTemperature)));
    // The base's pressure extremes are absolute: shown as gauge.
    for (size_t at : {size_t{44}, size_t{48}})
        LiqStore(daily, at, LiqLoad<float>(daily, at) - atm);
    LiqStore(daily, 101, F(StatsMass(kStatsDayIdx)));
    LiqStore(daily, 105, atm);
    LiqStore(daily, 109, F(AverageOf(a, lp, kAvgBaseDensity)));
    LiqStore(daily, 113, F(AverageOf(a, lp, kAvgFlowingDensity)));
    LiqStore(daily, 117, F(AverageOf(a, lp, kAvgItem5)));
    LiqStore(daily, 121, F(SumAt(kSumsDay, kSumIv)));
    LiqStore(daily, 125, F(SumAt(kSumsDay, kSumIsv)));
    LiqStore(daily, 129, F(SumAt(kSumsDay, kSumGsv)));
    LiqStore(daily, 133, F(SumAt(kSumsDay, kSumNsv)));
    LiqStore(daily, 137, F(AverageOf(a, lp, kAvgCsw)));
    LiqStore(daily, 141, F(SumAt(kSumsDay, kSumSw)));
    LiqStore(daily, 149, F(m_running[0].value[2]));
    LiqStore(daily, 153, F(m_running[0].value[0]));
    LiqStore(daily, 157, F(AverageOf(a, lp, kAvgCtl)));
    LiqStore(daily, 161, F(AverageOf(a, lp, kAvgCpl)));
    LiqStore(daily, 165, LiqLoad<uint32_t>(CfgBytes(), liqcfg::kSetting280));
    LiqStore(daily, 169, F(AverageOf(a, lp, kAvgDensityInput)));
    LiqStore(daily, 173, F(AverageOf(a, lp, kAvgDensityInputPressure)));
    LiqStore(daily, 177, F(AverageOf(a, lp, kAvgDensityInputTemperature)));
    LiqStore(daily, 181, F(AverageOf(a, lp, kAvgMeterFactor)));
    FillComponents(daily, true);
    if (m_dailySize >= kLiqApprovalDailySize)
        FillApprovalTail(daily + 393, a, lp, kSumsDay);
    daily[offsetof(DailyRecord, check)] = CalcCheckByte(daily, offsetof(DailyRecord, check));
}
