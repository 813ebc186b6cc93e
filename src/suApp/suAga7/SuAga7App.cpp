/*
 * Runs a pulse-metered gas calculation in selectable units on top of the inherited turbine run.
 * The unit records are turned into conversion factors in m_res; CalcVolumes feeds the inherited
 * calculation through them and converts its results back. Pulse readings and calculation results
 * add up in a log-period and a day block in m_data, which are copied aside when a period closes
 * and supply the log records and yesterday's values. The stored factors follow the unit records
 * only through RefreshUnits, so it has to run after a unit change. Class files keep settings,
 * state and results, and register arrays open them to hosts, with OwnLock guarding the shared
 * blocks.
 */
#include "suApp/suAga7/SuAga7App.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxFile/qxFile.h"
#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "suApp/SuClassRun.h"
#include "suApp/suAga3/SuAga3App.h"
#include "suApp/suAga3/SuAga3Layouts.h"
#include "tubeApp/AppOwnLock.h"
#include "flowcalc/gasProps/GasTypes.h"
#include "tubeApp/tubeApp/TubeRecords.h"
#include "qxCommon/UnitConstants.h"

// These blocks go into the class files byte for byte with their sizeof as the length, so a member
// that changes a size changes the file format as well.
static_assert(sizeof(Aga7Config) == 312);
static_assert(sizeof(Aga7State) == 296);
static_assert(sizeof(Aga7CalcBlock) == 864);

using tubelock::OwnLock;

namespace {

constexpr int kPartNumber = 2101047;
constexpr int kPartRevision = 11;
// Ceiling for one class file in memory: ReadWholeFile takes no more than this many bytes of a
// longer file.
constexpr int64_t kMaxClassFileBytes = 65536;
constexpr uint8_t kOptPressureFactor = 0x01;
constexpr uint8_t kOptTemperatureFactor = 0x02;
constexpr uint16_t kProblem = 0x01;
constexpr uint8_t kGaugeBit = 0x02;  // of the fallback option byte
// The turbine run's totals block (7.48-7.51): f32 atmospheric pressure at
// 0, base and flowing density at 8 and 12.
constexpr size_t kTotAtmospheric = 0, kTotBaseDensity = 8, kTotFlowingDensity = 12;
constexpr uint16_t kEvtKFactorForm = 356;
// Tested in the mods of the pulse unit record; ApplyKFactorForm turns it into the kInvert setting.
constexpr uint16_t kPulseFirstBit = 0x80;

// Register arrays of the class.
constexpr uint8_t kUnitSaveArray = 25;
constexpr uint8_t kByteArray = 35;
constexpr uint8_t kFloatArray = 36;
constexpr uint8_t kUnitLineArray = 14, kUnitLineArray2 = 24;
constexpr uint8_t kVolumeTextArray = 37;
constexpr uint8_t kDescriptorArray = 80, kCurrentValuesArray = 81, kSetupArray = 82, kDownloadArray = 90;
constexpr uint8_t kFirstPastPeriodArray = 210, kLastPastPeriodArray = 214;
constexpr uint8_t kFirstPastDayArray = 230, kLastPastDayArray = 234;
// The class's fields of the log-period and daily records, by array.
constexpr uint8_t kPastPeriodOffsets[5] = {40, 48, 52, 44, 56};
// Entries are picked by array number less the first array of its range, so the order follows the
// register arrays and not the record layout: array 213 is entry 3 and reads offset 44 of a
// log-period record, array 233 reads offset 108 of a daily one.
constexpr uint8_t kPastDayOffsets[5] = {104, 112, 116, 108, 120};

// Both ranges are inclusive and five arrays long, which keeps the index into the offset tables
// within 0 to 4. Arrays 215 to 229 lie between them and are not past-record arrays.
bool IsPastRecordArray(uint8_t array)
{
    return (array >= kFirstPastPeriodArray && array <= kLastPastPeriodArray) ||
           (array >= kFirstPastDayArray && array <= kLastPastDayArray);
}

// Returns false for an empty file, for one whose size cannot be had as a positive number, and when
// nothing could be read. A file of 70000 bytes is cut to its first 65536.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out)
{
    const int64_t size = FileGetSize(path.c_str());
    if (size <= 0)
        return false;
    out.resize(static_cast<size_t>(size < kMaxClassFileBytes ? size : kMaxClassFileBytes));
    const uint32_t n = FileRead(path.c_str(), out.data(), static_cast<uint32_t>(out.size()), 0);
    // Shrinks the buffer to what was really read, so that the parsers' length checks do not count
    // the zeros that resize put behind a short read.
    out.resize(n);
    return n > 0;
}

// Keeps a bad conversion result out of the factors: zero, a negative number, infinity and NaN
// become 1, which leaves a value unscaled and makes the factor fit to divide by.
double Usable(double f)
{
    return std::isfinite(f) && f > 0.0 ? f : 1.0;
}

using suaga3::RecordFloat;

}  // namespace

CqxBaseApp* CreateSuAga7App(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CsuAga7App(slot, rowText65, options65);
}

CsuAga7App::CsuAga7App(uint8_t appNo, char* rowText65, char* options65)
    : Caga7App(appNo, rowText65, options65, kSuAga7AppType, kSuAga7AppVersion, kSuAga7ClassName)
{
}

CsuAga7App::~CsuAga7App() = default;

// ---- Start -------------------------------------------------------------------------------------------

void CsuAga7App::SetRecordSizes()
{
    // The record fillers compare these sizes with the class's own before they write its fields;
    // with a smaller size they leave the record as the base class filled it.
    m_lprSize = m_lprFileSize = kSuAga7LogPeriodSize;
    m_dailySize = m_dailyFileSize = kSuAga7DailySize;
    m_eventSize = kTubeEventRecordSize;
}

// The order matters: default limits and neutral factors come before the base Initialize, so
// nothing it runs meets factors of zero. The unit set is loaded after it, and RefreshUnits comes
// last because it computes the real factors from the loaded unit records.
void CsuAga7App::Initialize()
{
    m_selectableUnits = 1;
    std::memset(m_set, 0, sizeof m_set);
    // Four limits, 4 bytes apart: the static pressure pair 10000 and 0, then the temperature pair
    // 1000 and -400, each with the upper limit first. Registers 36.12 to 36.15 show them in this
    // order.
    Set<float>(m_set, suaga7set::kSpHigh, 10000.0f);
    Set<float>(m_set, suaga7set::kSpHigh + 4, 0.0f);
    Set<float>(m_set, suaga7set::kSpHigh + 8, 1000.0f);
    Set<float>(m_set, suaga7set::kSpHigh + 12, -400.0f);
    // Factors of 1 (offsets 0) until the unit records give theirs.
    using namespace suaga7res;
    // The factors lie back to back, floats up to kTempToFFactor and doubles from there to
    // kFactorsEnd, so the step is 4 and then 8 bytes. A field of another size put between them
    // would throw off the offsets that follow.
    for (uint16_t at = kBaroToStatic; at < kTempToFFactor; at += 4)
        Set<float>(m_res, at, at == kTempToKOffset || at == kTInOffset ? 0.0f : 1.0f);
    for (uint16_t at = kTempToFFactor; at < kFactorsEnd; at += 8)
        Set<double>(m_res, at, at == kTempToFOffset || at == kTempToROffset ? 0.0 : 1.0);
    Caga7App::Initialize();
    SetRecordSizes();
    LoadUnitSet(kDefaultUnitSet, false);
    SettleUnitMode();
    RefreshUnits();
    m_configChanged = 1;
}

void CsuAga7App::PostInitialize()
{
    Caga7App::PostInitialize();
    // Set again after the base call, so that this class's sizes hold whatever the base put there.
    SetRecordSizes();
}

void CsuAga7App::ResetData()
{
    ResetLogsAndData();
}

void CsuAga7App::OnApprovalModeChanged(uint8_t)
{
    // The selectable-units run always takes the K-factor through the table
    // routine and never applies the approval meter-factor curve.
    m_flags.a = 1;
    m_flags.b = 0;
    m_flags.c = 11;
    m_flags.d = 1;
    m_flags.e = 0;
}

// Needs a buffer of 65 bytes. It writes 2101047-011 and returns 11, the length without the
// terminator; a null buffer gives 0.
int CsuAga7App::GetPartNumber(char* out65)
{
    if (out65 == nullptr)
        return 0;
    return std::snprintf(out65, 65, "%07d-%03d", kPartNumber, kPartRevision);
}

// ---- Units -------------------------------------------------------------------------------------------

double CsuAga7App::Ratio(uint16_t from, uint16_t to)
{
    // The factor is found by converting 1 from one record's unit to the other's. That suits units
    // that differ by a factor alone; temperatures also need an offset and are handled by two-point
    // conversions in ApplyUnitSettings. Without a unit table the values pass unscaled.
    if (!HasUnitTable())
        return 1.0;
    return Usable(ConvertUnitToUnit(from, to, 1.0f));
}

// Recomputes the conversion factors kept in m_res from the current unit records. The measurement
// reads these stored numbers and does not convert through the unit table each second, so they are
// stale until this has run after a unit change. Without a unit table the factors already stored
// stay in force.
void CsuAga7App::ApplyUnitSettings()
{
    if (!HasUnitTable())
        return;
    using namespace suaga7res;
    UnitRecord rec[kUnitRecordCount] = {};
    for (uint16_t i = 0; i < kUnitRecordCount; ++i)
        GetUnitRecord(i, &rec[i]);
    // Size of one unit of record r, expressed in the unit with the given code and modifiers.
    const auto from = [this](uint16_t r, uint8_t unit, uint16_t mods) {
        return Usable(ConvertFromUnit(r, unit, mods, 1.0f));
    };
    // Takes the straight line through the conversions of 0 and 100. With the record in deg C and
    // deg F as the target, 0 gives 32 and 100 gives 212, so the factor is (212 - 32) / 100 = 1.8
    // and the offset 32.
    const auto temp = [this](uint16_t r, uint8_t unit, double* factor, double* offset) {
        const double t0 = ConvertFromUnit(r, unit, 0, 0.0f), t100 = ConvertFromUnit(r, unit, 0, 100.0f);
        *factor = (t100 - t0) / 100.0;
        *offset = t0;
    };
    // Records of two groups whose codes run in parallel (uncorrected and
    // corrected volumes): the factor is the second group's.
    const auto parallel = [this, &rec](uint16_t a, uint16_t b) {
        // Record a's unit code is read within record b's group. Converting directly from a's own
        // group would cross two different quantities.
        return Usable(ConvertUnits(rec[b].group, rec[a].unit, rec[a].mods, rec[b].unit, rec[b].mods, 1.0f));
    };
    constexpr uint16_t kPerHour = 0x0022;
    Set<float>(m_res, kBaroToStatic, static_cast<float>(Ratio(4, 2)));
    Set<float>(m_res, kSpInToStatic, static_cast<float>(Ratio(55, 2)));
    Set<float>(m_res, kStaticToBar, static_cast<float>(from(2, 5, 0)));
    double f = 1.0, o = 0.0;
    temp(5, 3, &f, &o);
    Set<float>(m_res, kTempToKFactor, static_cast<float>(f));
    Set<float>(m_res, kTempToKOffset, static_cast<float>(o));
    {
        // The same two-point method, here from record 57 to record 5: the plain input register's
        // temperature unit to the unit of the flowing temperature. The conversion of 0 is the
        // offset itself.
        const double t0 = ConvertUnitToUnit(57, 5, 0.0f), t100 = ConvertUnitToUnit(57, 5, 100.0f);
        const float factor = static_cast<float>((t100 - t0) / 100.0);
        Set<float>(m_res, kTInFactorCopy, factor);
        Set<float>(m_res, kTInFactor, factor);
        Set<float>(m_res, kTInOffset, static_cast<float>(t0));
    }
    Set<float>(m_res, kPulseToUncorrected, static_cast<float>(Ratio(kSu7RecPulse, kSu7RecUncPeriod)));
    Set<float>(m_res, kUncorrectedToCorrected, static_cast<float>(parallel(kSu7RecUncPeriod, kSu7RecVolPeriod)));
    // The period record holds a volume, not a rate. Adding kPerHour to its modifiers makes it an
    // hourly rate, so that the time base of the target rate record enters the factor too.
    Set<float>(m_res, kUncRateToRec24,
               static_cast<float>(Usable(ConvertToRecord(rec[kSu7RecUncPeriod].unit,
                                                         static_cast<uint16_t>(rec[kSu7RecUncPeriod].mods | kPerHour),
                                                         &rec[kSu7RecUncRate], 1.0f))));
    Set<float>(m_res, kRec24To19, static_cast<float>(parallel(kSu7RecUncRate, kSu7RecVolRate)));
    // Two steps: the corrected rate goes to unit 0 per hour and by 3600 to per second, then to the
    // unit of record 62. A rate already in unit 0 per hour gives 1 / 3600, about 0.000278, before
    // the second step.
    Set<float>(m_res, kOutputPerSecond,
               static_cast<float>(from(kSu7RecVolRate, 0, kPerHour) / 3600.0 *
                                  Usable(ConvertToRecord(0, 0, &rec[62], 1.0f))));
    temp(5, 1, &f, &o);
    Set<double>(m_res, kTempToFFactor, f);
    Set<double>(m_res, kTempToFOffset, o);
    temp(5, 2, &f, &o);
    Set<double>(m_res, kTempToRFactor, f);
    Set<double>(m_res, kTempToROffset, o);
    const double toPsia = from(2, 4, 0);
    Set<double>(m_res, kStaticToPsia, toPsia);
    Set<double>(m_res, kStaticToPsia2, toPsia);
    // Has passed through Usable, so the reciprocal stored below does not divide by zero.
    const double densityToKgM3 = from(8, 0, 0);
    Set<double>(m_res, kDensityToKgM3, densityToKgM3);
    Set<double>(m_res, kKgM3ToDensity, 1.0 / densityToKgM3);
    Set<double>(m_res, kVolumeToSm3, from(kSu7RecVolPeriod, 0, 0));
    // The position in this list is the storage position: pair i goes to kRatios + 8 * i.
    // CalcVolumes finds the ratio from record 11 to 13 by its index, so a pair inserted in the
    // middle would shift the ones behind it to wrong places.
    static constexpr uint16_t kRatioPairs[][2] = {
        {16, 17}, {21, 22}, {26, 27}, {11, 12}, {16, 18}, {21, 23}, {17, 18},
        {27, 28}, {12, 13}, {22, 23}, {26, 28}, {11, 13}, {19, 20}, {24, 25},
    };
    for (size_t i = 0; i < std::size(kRatioPairs); ++i)
        Set<double>(m_res, kRatios + 8 * i, Ratio(kRatioPairs[i][0], kRatioPairs[i][1]));
    Set<double>(m_res, kKgToMass, Usable(ConvertToRecord(0, 0, &rec[kSu7RecMassPeriod], 1.0f)));
}

// The one entry point after a change of units. The factors come first, then the base class hears
// of the temperature and static pressure records (5 and 2) with a fresh copy of the whole table,
// and last the K-factor form is matched to the pulse record.
void CsuAga7App::RefreshUnits()
{
    ApplyUnitSettings();
    UnitRecord table[kUnitRecordCount];
    for (uint16_t i = 0; i < kUnitRecordCount; ++i)
        GetUnitRecord(i, &table[i]);
    for (uint16_t rec : {uint16_t{5}, uint16_t{2}})
        UnitRecordChanged(rec, table);
    ApplyKFactorForm();
}

// Derives kInvert from the pulse unit: modifiers with bit 0x80 set give 1, otherwise 0. The event
// and the changed mark come only with a real change, so repeated refreshes add nothing to the
// event log.
void CsuAga7App::ApplyKFactorForm()
{
    UnitRecord pulse{};
    if (!HasUnitTable() || !GetUnitRecord(kSu7RecPulse, &pulse))
        return;
    const uint8_t before = m_aga7.kInvert;
    const uint8_t after = (pulse.mods & kPulseFirstBit) != 0 ? 1 : 0;
    if (before == after)
        return;
    m_aga7.kInvert = after;
    LogRegisterChange(kEvtKFactorForm, &before, &after, 1);
    m_configChanged = 1;
}

// ---- The measurement ---------------------------------------------------------------------------------

void CsuAga7App::ReadSecondInputs(bool liveTemperature, bool livePressure)
{
    // A plain register's values are in the units of records 57 and 55;
    // the fallbacks (temperature first) take the settings block's limits.
    using namespace suaga7res;
    // Record 5's unit also selects the valid temperature range, because the same limits would be
    // different numbers in deg C and deg F.
    UnitRecord t{};
    GetUnitRecord(5, &t);
    const suclassrun::InputUnits u{Factor(kSpInToStatic), Factor(kBaroToStatic),
                                   suaga3::Linear{Factor(kTInFactor), Factor(kTInOffset)},
                                   SuAga3TemperatureRange(t.unit)};
    // Both inputs are read and converted before the fallbacks run, since a fallback judges the
    // value just taken. The limits are handed over lower first, the reverse of their order in the
    // settings block.
    suclassrun::ReadTemperatureInput(*this, liveTemperature, u);
    suclassrun::ReadStaticPressureInput(*this, livePressure, u);
    suclassrun::ApplyTemperatureFallback(*this, At<float>(m_set, suaga7set::kSpHigh + 12),
                                         At<float>(m_set, suaga7set::kSpHigh + 8));
    suclassrun::ApplySpFallback(*this, At<float>(m_set, suaga7set::kSpHigh + 4), At<float>(m_set, suaga7set::kSpHigh));
}

// Input types 0 and 1 are counted by this class's pulse routine; higher types keep the base
// class's handling.
void CsuAga7App::ReadFlowInput()
{
    if (m_pulse.inputTypeInEffect > 1) {
        Caga7App::ReadFlowInput();
        return;
    }
    ReadPulseInput();
}

// Expects one call per second, because each call counts as one second in the averages and in the
// rate period. The register has to deliver the pulses since the last call, not a running counter,
// as its value is added to the sums as it stands.
void CsuAga7App::ReadPulseInput()
{
    Aga7State& s = m_pulse;
    // An unassigned register counts as no pulses, and so does a reading that is not finite. One
    // NaN added to a running sum would stay in it from then on.
    double value = IsRegisterNull(&m_aga7.pulseInput) ? 0.0 : GetRegDouble(&m_aga7.pulseInput);
    if (!std::isfinite(value))
        value = 0.0;
    s.pulses = value;
    float k = m_aga7.kFactor;
    // The configured K-factor is the starting value; GetKFactor receives it by address together
    // with the pulse count and can put another in its place. By the next use it must be volume per
    // pulse, because it multiplies: 50 pulses at 0.1 add 5 before the unit factor.
    GetKFactor(&k, RecordFloat(value));
    // While flow is inhibited the reading still shows in s.pulses, but it enters none of the sums.
    const bool flowing = IsFlowInhibited() == 0;
    if (flowing) {
        s.runningInputSum += value;
        s.runningVolume += value * static_cast<double>(k) * Factor(suaga7res::kPulseToUncorrected);
        m_calcPulses += value;
    }
    // The seconds, their barometric pressure and the seconds with flow of
    // the log period and the day (the averages of the records).
    float baro = 0.0f;
    std::memcpy(&baro, reinterpret_cast<const uint8_t*>(&m_totals) + kTotAtmospheric, sizeof baro);
    // A second counts as flowing only if it brought pulses and flow was not inhibited. The density
    // averages divide by these seconds, so idle time does not dilute them, while the barometric
    // average divides by the count of all seconds.
    const bool withFlow = flowing && value > 0.0;
    // The two blocks share one layout, so the same field offsets serve both from different
    // starting points.
    for (uint16_t block : {suaga7data::kLogPeriod, suaga7data::kDay}) {
        using namespace suaga7data;
        Set<double>(m_data, block + kBaroSum, At<double>(m_data, block + kBaroSum) + (std::isfinite(baro) ? baro : 0.0f));
        Set<uint32_t>(m_data, block + kCount, At<uint32_t>(m_data, block + kCount) + 1);
        if (withFlow)
            Set<double>(m_data, block + kFlowSeconds, At<double>(m_data, block + kFlowSeconds) + 1.0);
    }
    if (withFlow)
        ++m_calcFlowSeconds;
    // Holds at 65535 instead of running over; a wrap to 0 would start the rate period afresh.
    if (s.runningSeconds < 0xFFFF)
        ++s.runningSeconds;
    // Reached on the call that brings the count up to the period: with a period of 10 and a count
    // starting at 0, the tenth call sets it. The flag is not cleared here.
    if (s.runningSeconds >= m_aga7.ratePeriod)
        s.periodComplete = 1;
}

// Lends the inherited calculation converted inputs, then puts the originals back. S is the live
// configuration and not a copy, so a return placed between the swap and the restore would leave
// psia and deg F in the settings, to be converted once more in the next period.
int CsuAga7App::CalcVolumes(Aga7CalcBlock& c, PeriodResult& r, bool allowDensity)
{
    using namespace suaga7res;
    // The turbine calculation runs in psia and degF: the pressures and
    // temperatures of the period and the base conditions (in the units of
    // records 2, 4 and 5) go in converted and come back as they were.
    CalcSettingsBlock& S = m_cfg.calc;
    // Kept for the restore below. Putting back the saved numbers, rather than converting in
    // reverse, avoids a rounding error that would grow from period to period.
    const float p = c.flowingPressure, t = c.flowingTemperature;
    const float pb = S.basePressure, tb = S.baseTemperature, atm = S.atmosphericPressure;
    const double toPsia = At<double>(m_res, kStaticToPsia);
    const auto toF = [this](float v) {
        return RecordFloat(v * At<double>(m_res, kTempToFFactor) + At<double>(m_res, kTempToFOffset));
    };
    c.flowingPressure = RecordFloat(p * toPsia);
    c.flowingTemperature = toF(t);
    S.basePressure = RecordFloat(pb * toPsia);
    S.baseTemperature = toF(tb);
    // Two factors are needed: the atmospheric pressure has its own unit (record 4) and goes
    // through the static pressure unit (record 2) to psia.
    S.atmosphericPressure = RecordFloat(atm * Factor(kBaroToStatic) * toPsia);
    // Fp = P/Pb and Ft = Tb/T: a base pressure or a flowing temperature (deg
    // R) that is not positive gives a factor of 1 and a problem period, not
    // a negative or infinite volume.
    uint8_t& options = S.options477;
    // The bits cleared below are meant for this one calculation; the host's own choice of options
    // returns right after it.
    const uint8_t saved = options;
    bool problem = false;
    // Written as not greater than zero, so that a NaN takes this branch too. The temperature test
    // below is built the same way, on the value in deg R, and turns the factor off at or below
    // absolute zero.
    if ((options & kOptPressureFactor) && !(S.basePressure > 0.0f)) {
        SetCalcError(kCalcErrPressureBaseZero);
        options = static_cast<uint8_t>(options & ~kOptPressureFactor);
        problem = true;
    }
    if ((options & kOptTemperatureFactor) && !(static_cast<double>(c.flowingTemperature) + kRankineOffset > 0.0)) {
        options = static_cast<uint8_t>(options & ~kOptTemperatureFactor);
        problem = true;
    }
    const int rc = Caga7App::CalcVolumes(c, r, allowDensity);
    options = saved;
    c.flowingPressure = p;
    c.flowingTemperature = t;
    // The gauge pressure is a result of the calculation, so there is no saved value to restore and
    // it is converted back by division. With a factor of 14.5038 psi per bar, 145.038 psi becomes
    // 10 bar.
    c.gaugePressure = toPsia > 0.0 ? RecordFloat(c.gaugePressure / toPsia) : c.gaugePressure;
    S.basePressure = pb;
    S.baseTemperature = tb;
    S.atmosphericPressure = atm;
    // Added after the inherited calculation has filled r, and with OR so that the flags it set
    // remain.
    if (problem)
        r.flags |= kProblem;
    // The base volume in the record-16 unit (the pulses came in the
    // record-21 unit); mass = base density (kg/m3) x Vb (Sm3) in the
    // record-11 unit; the densities (lbm/ft3 in the calculation) in the
    // record-8 unit.
    const double toCorrected = Factor(kUncorrectedToCorrected);
    r.corrected *= toCorrected;
    r.energy *= toCorrected;
    float baseDensity = 0.0f, flowingDensity = 0.0f;
    std::memcpy(&baseDensity, reinterpret_cast<const uint8_t*>(&m_totals) + kTotBaseDensity, 4);
    std::memcpy(&flowingDensity, reinterpret_cast<const uint8_t*>(&m_totals) + kTotFlowingDensity, 4);
    // At 16.018 kg/m3 per lbm/ft3, a base density of 0.05 lbm/ft3 becomes about 0.80 kg/m3.
    const double baseKgM3 = RecordFloat(baseDensity) * kKgM3PerLbmFt3;
    // Uses r.corrected after its scaling above, since kVolumeToSm3 starts from the record-16 unit.
    // For example 0.8 kg/m3 times 1000 Sm3 is 800 kg, which kKgToMass then brings into the mass
    // unit.
    r.mass = baseKgM3 * r.corrected * At<double>(m_res, kVolumeToSm3) * At<double>(m_res, kKgToMass);
    const double kgm3ToDensity = At<double>(m_res, kKgM3ToDensity);
    Set<float>(m_res, kBaseDensity, RecordFloat(baseKgM3 * kgm3ToDensity));
    Set<float>(m_res, kFlowingDensity, RecordFloat(RecordFloat(flowingDensity) * kKgM3PerLbmFt3 * kgm3ToDensity));
    Set<float>(m_res, suaga7res::kZb, c.Zb);
    Set<float>(m_res, suaga7res::kZf, c.Zf);
    // Notes the basis set at the time of this calculation. Register 35.1 shows it next to the
    // setting in 35.0, and the two differ from a change of the setting until the next calculation.
    Set<uint8_t>(m_res, suaga7res::kHvBasisUsed, m_set[suaga7set::kHvBasis]);
    Set<double>(m_res, suaga7res::kMass, r.mass);
    Set<double>(m_res, suaga7res::kEnergy, r.energy);
    // The totals in the record-13 unit.
    const double totalMass = r.mass * At<double>(m_res, kRatios + 8 * kRatio11To13);
    Set<double>(m_res, suaga7res::kPeriodMassTotal, At<double>(m_res, suaga7res::kPeriodMassTotal) + totalMass);
    Set<double>(m_res, suaga7res::kTodayMass, At<double>(m_res, suaga7res::kTodayMass) + totalMass);
    // Entries 0 and 1 are two month totals running side by side; entries 2 and 3, 16 bytes further
    // on, hold the previous month's copies.
    for (int i = 0; i < 2; ++i) {
        const size_t at = suaga7data::kMonthMass + 8 * i;
        Set<double>(m_data, at, At<double>(m_data, at) + totalMass);
    }
    // The densities of the period (record-8 unit), weighted by its seconds
    // with flow.
    const float baseShown = At<float>(m_res, suaga7res::kBaseDensity);
    const float flowingShown = At<float>(m_res, suaga7res::kFlowingDensity);
    // Weighting by seconds lets periods of unequal length average correctly: density 0.8 over 60 s
    // and 0.7 over 30 s give 48 + 21 = 69, and 69 / 90 = 0.767. FillRecordAverages does the
    // division.
    const double n = m_calcFlowSeconds;
    for (uint16_t block : {suaga7data::kLogPeriod, suaga7data::kDay}) {
        AddToAccum(block, r.mass, r.uncorrected, m_calcPulses, r.energy);
        using namespace suaga7data;
        Set<double>(m_data, block + kBaseDensitySeconds,
                    At<double>(m_data, block + kBaseDensitySeconds) + baseShown * n);
        Set<double>(m_data, block + kFlowingDensitySeconds,
                    At<double>(m_data, block + kFlowingDensitySeconds) + flowingShown * n);
    }
    // Cleared after the loop, because both blocks need the same pulses and seconds. From here they
    // collect for the next calculation.
    m_calcPulses = 0.0;
    m_calcFlowSeconds = 0;
    return rc;
}

// The block argument is the byte offset of a log-period or day block within m_data. The mass comes
// in the record-11 unit and is stored so; conversion to the record-12 unit waits until a record is
// written.
void CsuAga7App::AddToAccum(uint16_t block, double mass, double uncorrected, double pulses, double energy)
{
    using namespace suaga7data;
    Set<double>(m_data, block + kMass, At<double>(m_data, block + kMass) + mass);
    Set<double>(m_data, block + kUncorrected, At<double>(m_data, block + kUncorrected) + uncorrected);
    Set<double>(m_data, block + kPulses, At<double>(m_data, block + kPulses) + pulses);
    Set<double>(m_data, block + kEnergy, At<double>(m_data, block + kEnergy) + energy);
}

// If the base class does not close the day, nothing here changes. Once it has, yesterday's figures
// come from the kPrevDay copy, which SaveDayStats must have made by then, since the live day block
// may already be counting the new day.
bool CsuAga7App::CloseDay(uint8_t* daily, bool afterInhibit)
{
    if (!Caga7App::CloseDay(daily, afterInhibit))
        return false;
    // Yesterday's mass and energy (36.18, 36.19 in the record units) and
    // the day's mass total (36.8) from the day just closed.
    const uint8_t* d = m_data + suaga7data::kPrevDay;
    Set<double>(m_res, suaga7res::kYesterdayEnergy,
                At<double>(d, suaga7data::kEnergy) * Ratio(kSu7RecEnergyPeriod, kSu7RecEnergyRecord));
    Set<double>(m_res, suaga7res::kYesterdayMassRecord,
                At<double>(d, suaga7data::kMass) * Ratio(kSu7RecMassPeriod, kSu7RecMassRecord));
    // Today's total has to move before the next line zeroes it. It was summed in the record-13
    // unit, whereas kYesterdayMassRecord above comes from the day block in the record-12 unit.
    Set<double>(m_res, suaga7res::kYesterdayMass, At<double>(m_res, suaga7res::kTodayMass));
    Set<double>(m_res, suaga7res::kTodayMass, 0.0);
    return true;
}

void CsuAga7App::ClearMonthTotals()
{
    Caga7App::ClearMonthTotals();
    // A totals reset clears the first month mass total (36.20) and its
    // previous-month copy (36.22); the second pair runs on.
    Set<double>(m_data, suaga7data::kMonthMass, 0.0);
    Set<double>(m_data, suaga7data::kMonthMass + 16, 0.0);
}

void CsuAga7App::RollMonthTotals()
{
    Caga7App::RollMonthTotals();
    // 36.20, 36.21 to their copies 36.22, 36.23; the month starts at 0.
    std::memcpy(m_data + suaga7data::kMonthMass + 16, m_data + suaga7data::kMonthMass, 16);
    // Has to follow the copy; cleared first, the previous month would read 0.
    std::memset(m_data + suaga7data::kMonthMass, 0, 16);
}

// ---- Records -----------------------------------------------------------------------------------------

void CsuAga7App::ResetLogPeriodStats()
{
    Caga7App::ResetLogPeriodStats();
    std::memset(m_data + suaga7data::kLogPeriod, 0, suaga7data::kAccumSize);
}

// Has to run before ResetLogPeriodStats, which zeroes the live block. The copy then stays still
// while the new log period counts, and FillLogPeriodRecord reads from it.
void CsuAga7App::SaveLogPeriodStats()
{
    Caga7App::SaveLogPeriodStats();
    std::memcpy(m_data + suaga7data::kPrevLogPeriod, m_data + suaga7data::kLogPeriod, suaga7data::kAccumSize);
}

void CsuAga7App::ResetDayStats()
{
    Caga7App::ResetDayStats();
    std::memset(m_data + suaga7data::kDay, 0, suaga7data::kAccumSize);
}

// Freezes the finished day for CloseDay and must precede ResetDayStats, or yesterday's mass and
// energy would come out as 0.
void CsuAga7App::SaveDayStats()
{
    Caga7App::SaveDayStats();
    std::memcpy(m_data + suaga7data::kPrevDay, m_data + suaga7data::kDay, suaga7data::kAccumSize);
}

// The base class fills the common fields first, then bytes 40 to 59 are replaced with this class's
// values. The source is the saved copy of the log period, so SaveLogPeriodStats must have run
// before.
void CsuAga7App::FillLogPeriodRecord(uint8_t* lpr)
{
    Caga7App::FillLogPeriodRecord(lpr);
    if (lpr == nullptr || m_lprSize < kSuAga7LogPeriodSize)
        return;
    const uint8_t* p = m_data + suaga7data::kPrevLogPeriod;
    // The records carry the mass in the record-12 unit.
    const float mass = RecordFloat(At<double>(p, suaga7data::kMass) * Ratio(kSu7RecMassPeriod, kSu7RecMassRecord));
    const float unc = RecordFloat(At<double>(p, suaga7data::kUncorrected));
    const float pulses = RecordFloat(At<double>(p, suaga7data::kPulses));
    std::memset(lpr + 40, 0, 20);
    // Called for each record mode, though modes 1 and 2 wipe the averages it puts into bytes 44 to
    // 55: it also corrects the static average elsewhere in the record.
    FillRecordAverages(p, lpr, offsetof(LogPeriodRecord, averageA), 40);
    // The record field has 16 bits, so longer times stop at the top: 70000 seconds are logged as
    // 65535, where a plain cast would give 4464.
    const double flowSeconds = At<double>(p, suaga7data::kFlowSeconds);
    // The seconds may come from a file: no number or a negative one is 0.
    const uint16_t flowTime =
        flowSeconds > 0.0 ? (flowSeconds < 65535.0 ? static_cast<uint16_t>(flowSeconds) : uint16_t{65535}) : uint16_t{0};
    Set<uint16_t>(lpr, offsetof(LogPeriodRecord, flowingCount), flowTime);
    // Modes 1 and 2 log uncorrected volume, pulses and supply voltage and differ in the place of
    // the pulses, offset 48 or 44. Other values log the mass and keep the three averages. The
    // second memset clears those averages, so that unused fields read 0.
    switch (RecordMode()) {
    case 1:
        std::memset(lpr + 40, 0, 20);
        Set<float>(lpr, 40, unc);
        Set<float>(lpr, 48, pulses);
        Set<float>(lpr, 56, GetSupplyVoltage(this));
        break;
    case 2:
        std::memset(lpr + 40, 0, 20);
        Set<float>(lpr, 40, unc);
        Set<float>(lpr, 44, pulses);
        Set<float>(lpr, 56, GetSupplyVoltage(this));
        break;
    default: Set<float>(lpr, 40, mass); break;
    }
    // The fields inside the checked bytes changed: the check byte follows them.
    lpr[offsetof(LogPeriodRecord, check)] = CalcCheckByte(lpr, offsetof(LogPeriodRecord, check));
}

// Unlike the log-period record this reads the live day block, so it has to be filled before
// ResetDayStats clears that block. A placeholder record keeps just what the base class wrote.
void CsuAga7App::FillDailyRecord(uint8_t* daily, bool placeholder)
{
    Caga7App::FillDailyRecord(daily, placeholder);
    if (placeholder || daily == nullptr || m_dailySize < kSuAga7DailySize)
        return;
    const uint8_t* d = m_data + suaga7data::kDay;
    // The records carry the mass in the record-12 unit.
    const float mass = RecordFloat(At<double>(d, suaga7data::kMass) * Ratio(kSu7RecMassPeriod, kSu7RecMassRecord));
    const float unc = RecordFloat(At<double>(d, suaga7data::kUncorrected));
    const float pulses = RecordFloat(At<double>(d, suaga7data::kPulses));
    std::memset(daily + 104, 0, 20);
    FillRecordAverages(d, daily, offsetof(DailyRecord, averageA), 104);
    // The same choice as in the log-period record, 64 bytes further on: pulses at 112 in mode 1
    // and at 108 in mode 2, the supply voltage at 120 in both.
    switch (RecordMode()) {
    case 1:
        std::memset(daily + 104, 0, 20);
        Set<float>(daily, 104, unc);
        Set<float>(daily, 112, pulses);
        Set<float>(daily, 120, GetSupplyVoltage(this));
        break;
    case 2:
        std::memset(daily + 104, 0, 20);
        Set<float>(daily, 104, unc);
        Set<float>(daily, 108, pulses);
        Set<float>(daily, 120, GetSupplyVoltage(this));
        break;
    default: Set<float>(daily, 104, mass); break;
    }
    // Covers the bytes in front of the check field, so it comes last; a field written there
    // afterwards would no longer match it.
    daily[offsetof(DailyRecord, check)] = CalcCheckByte(daily, offsetof(DailyRecord, check));
}

// Writes three floats behind the offset at and leaves the one at that offset, and the one 16 bytes
// on, to the caller. The static average must already stand in the record, because it is read,
// lowered and written back; a second call on the same record would subtract the barometric average
// twice.
void CsuAga7App::FillRecordAverages(const uint8_t* accum, uint8_t* rec, size_t staticAverage, size_t at)
{
    // Averages of a block: the barometric pressure over all its seconds,
    // the densities over its seconds with flow (0 without any).
    using namespace suaga7data;
    const uint32_t seconds = At<uint32_t>(accum, kCount);
    const double n = At<double>(accum, kFlowSeconds);
    // An empty block has a count of 0 and gives 0 instead of a division by zero. A sum of 52920
    // over 3600 seconds gives 14.7; a static average of 114.7 is then logged as 100.
    const float baro = seconds != 0 ? RecordFloat(At<double>(accum, kBaroSum) / seconds) : 0.0f;
    Set<float>(rec, at + 4, baro);
    Set<float>(rec, at + 8, n > 0.0 ? RecordFloat(At<double>(accum, kBaseDensitySeconds) / n) : 0.0f);
    Set<float>(rec, at + 12, n > 0.0 ? RecordFloat(At<double>(accum, kFlowingDensitySeconds) / n) : 0.0f);
    // A gauge transducer logged as gauge pressure: the static average less
    // the barometric average.
    if ((m_cfg.optionBits & kGaugeBit) != 0 && m_cfg.calc.logGauge != 0)
        Set<float>(rec, staticAverage, RecordFloat(At<float>(rec, staticAverage) - baro));
}

// ---- Files -------------------------------------------------------------------------------------------

bool CsuAga7App::WriteClassConfig()
{
    uint8_t buf[sizeof(FileHeader3) + 4 + sizeof(Aga7Config) + sizeof(FileHeader7) + kSuAga7SettingsSize];
    size_t n;
    {
        // Held just while the bytes are put together, so the file shows one consistent state and
        // the slower write does not keep others waiting. Without the lock, or if the blocks could
        // not be built, the existing file is left alone.
        OwnLock lock(this);
        if (!lock)
            return false;
        n = suaga3::BuildClassFileBytes(buf, sizeof buf, m_type, kSuAga7CfgVersion, &m_aga7, sizeof m_aga7,
                                        kSuAga7CfgVersion, m_set, sizeof m_set);
    }
    return n != 0 && FileWriteAtomic(ClassConfigPath().c_str(), buf, static_cast<uint32_t>(n));
}

bool CsuAga7App::ReadClassConfig()
{
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(ClassConfigPath(), bytes))
        return false;
    const suaga3::FileReadResult r =
        suaga3::ReadClassFileBytes(bytes.data(), bytes.size(), m_type, {&m_aga7, sizeof m_aga7, m_set, sizeof m_set});
    // The older layout has no second block header, so the bytes behind the first header go to
    // their own reader.
    if (r == suaga3::FileReadResult::OldLayout)
        return ReadOldConfig(bytes.data() + sizeof(FileHeader3), bytes.size() - sizeof(FileHeader3));
    if (r != suaga3::FileReadResult::Taken)
        return false;
    // The settings block's own version (behind the turbine block, whose
    // length the reader checked).
    uint32_t firstLength = 0;
    std::memcpy(&firstLength, bytes.data() + sizeof(FileHeader3), 4);
    FileHeader7 bh{};
    std::memcpy(&bh, bytes.data() + sizeof(FileHeader3) + 4 + firstLength, sizeof bh);
    // The version judged here is that of the settings block, not of the file as a whole, because
    // it is that block which used to hold the tables.
    if (bh.version <= kSuAga7OldTablesVersion)
        MoveOldKFactorTables();
    return true;
}

// A body that is too short changes nothing. After a successful read, the rest of the turbine block
// and the last 4 settings bytes keep the values they had, which are the defaults when this runs
// after Initialize.
bool CsuAga7App::ReadOldConfig(const uint8_t* body, size_t size)
{
    // Taken only whole: the start of the turbine block, then the settings
    // block without its last 4 bytes.
    if (body == nullptr || size < suaga7old::kConfigStart + suaga7old::kSettings)
        return false;
    std::memcpy(&m_aga7, body, suaga7old::kConfigStart);
    std::memcpy(m_set, body + suaga7old::kConfigStart, suaga7old::kSettings);
    return true;
}

void CsuAga7App::MoveOldKFactorTables()
{
    // Settings blocks of version 4 and older held the K-factor and
    // meter-factor tables; they belong to the turbine block now. A count
    // past a table's points is the table's size.
    using namespace suaga7old;
    // One copy of 4 bytes fills tableEnable and the three bytes behind it, so those members must
    // stay next to each other and in this order.
    std::memcpy(&m_aga7.tableEnable, m_set + kTableModes, 4);
    // Each old table starts with its count, and its points follow 4 bytes later. The limit keeps a
    // count from a file from leading past the end of the table.
    m_aga7.kPoints = std::min<uint8_t>(m_set[kKTable], kKFactorPoints);
    std::memcpy(m_aga7.kTable, m_set + kKTable + 4, sizeof m_aga7.kTable);
    m_aga7.curve.points = std::min<uint8_t>(m_set[kMfTable], kMeterFactorPoints);
    std::memcpy(m_aga7.curve.point, m_set + kMfTable + 4, sizeof m_aga7.curve.point);
    // An enabled table with at least one point also selects mode 2; a disabled or empty one leaves
    // kMode as it was read.
    if (m_aga7.tableEnable != 0 && m_aga7.kPoints != 0)
        m_aga7.kMode = 2;
    // The bytes are reserved in the current block.
    std::memset(m_set + kTableModes, 0, 4);
    // One stretch from the start of the K-factor table to 100 bytes past the start of the
    // meter-factor table, which covers both as well as what lies between them.
    std::memset(m_set + kKTable, 0, kMfTable + 100 - kKTable);
    m_configChanged = 1;
}

// Both files are built under a single hold of the lock, so the state and the results come from the
// same moment. Each write is tried even if the other fails, and the result is true only if both
// succeed.
bool CsuAga7App::WriteClassData()
{
    std::vector<uint8_t> dat(sizeof(FileHeader3) + 4 + sizeof(Aga7State) + sizeof(FileHeader7) + kSuAga7DataSize);
    std::vector<uint8_t> vol(sizeof(FileHeader3) + 4 + sizeof(Aga7CalcBlock) + sizeof(FileHeader7) +
                             kSuAga7ResultSize);
    size_t nd, nv;
    {
        OwnLock lock(this);
        if (!lock)
            return false;
        nd = suaga3::BuildClassFileBytes(dat.data(), dat.size(), m_type, kSuAga7DatVersion, &m_pulse, sizeof m_pulse,
                                         kSuAga7BlockVersion, m_data, sizeof m_data);
        nv = suaga3::BuildClassFileBytes(vol.data(), vol.size(), m_type, kSuAga7VolVersion, &m_calc, sizeof m_calc,
                                         kSuAga7BlockVersion, m_res, sizeof m_res);
    }
    const bool a = nd != 0 && FileWriteAtomic(ClassDataPath().c_str(), dat.data(), static_cast<uint32_t>(nd));
    const bool b = nv != 0 && FileWriteAtomic(ClassVolumePath().c_str(), vol.data(), static_cast<uint32_t>(nv));
    return a && b;
}

bool CsuAga7App::ReadClassData()
{
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(ClassDataPath(), bytes))
        return false;
    const suaga3::FileReadResult dat = suaga3::ReadClassFileBytes(bytes.data(), bytes.size(), m_type,
                                                                  {&m_pulse, sizeof m_pulse, m_data, sizeof m_data});
    // The older data file holds the results too (there was no VOL file).
    if (dat == suaga3::FileReadResult::OldLayout)
        return ReadOldData();
    bool ok = dat == suaga3::FileReadResult::Taken;
    // The earlier result stands last in the chain on purpose: with it in front, a data file that
    // was not taken would stop the volume file from being read at all. The buffer is used again,
    // which is fine because the first file's blocks are already copied out.
    ok = ReadWholeFile(ClassVolumePath(), bytes) &&
         suaga3::ReadClassFileBytes(bytes.data(), bytes.size(), m_type,
                                    {&m_calc, sizeof m_calc, m_res, sizeof m_res}) ==
             suaga3::FileReadResult::Taken &&
         ok;
    return ok;
}

// ---- Registers ---------------------------------------------------------------------------------------

int CsuAga7App::RegisterType(uint8_t array, uint16_t index)
{
    // The class's own arrays come first, then the past records and the unit arrays, and what is
    // left goes to the base class. RegisterSize, RegisterGet and RegisterSet keep the same order;
    // a new array has to be added to them in step.
    switch (array) {
    case kUnitSaveArray: case kByteArray: return RegTypeUCHAR;
    case kFloatArray: return RegTypeFLOAT;
    case kUnitLineArray: case kUnitLineArray2: case kVolumeTextArray: return RegTypeSTRING;
    case kDescriptorArray: case kCurrentValuesArray: case kSetupArray: case kDownloadArray: return RegTypeSTRUCT;
    default:
        if (IsPastRecordArray(array))
            return RegTypeFLOAT;
        if (IsUnitArray(array))
            return UnitRegisterType(array);
        return Caga7App::RegisterType(array, index);
    }
}

int CsuAga7App::RegisterSize(uint8_t array, uint16_t index)
{
    switch (array) {
    case kUnitSaveArray: case kByteArray: return 1;
    case kFloatArray: return 4;
    // Room for 64 characters and the terminator.
    case kUnitLineArray: case kUnitLineArray2: case kVolumeTextArray: return 65;
    case kDescriptorArray: return static_cast<int>(suclassrun::kDescriptorSize);
    case kCurrentValuesArray: return static_cast<int>(kSuAga7CurrentValuesSize);
    case kSetupArray: return static_cast<int>(kSuAga7SetupSize);
    case kDownloadArray: return static_cast<int>(kSuAga7DownloadFull);
    default:
        if (IsPastRecordArray(array))
            return 4;
        if (IsUnitArray(array))
            return UnitRegisterSize(array);
        return Caga7App::RegisterSize(array, index);
    }
}

int CsuAga7App::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (out == nullptr)
        return 0;
    switch (array) {
    case kByteArray: case kFloatArray: {
        OwnLock lock(this);
        return lock ? GetMapRegister(array, index, out) : 0;
    }
    // These arrays take unit lines from a host and are write-only, so a read returns no bytes.
    case kUnitLineArray: case kUnitLineArray2:
        return 0;
    case kVolumeTextArray: case kDescriptorArray: case kCurrentValuesArray: case kSetupArray: {
        OwnLock lock(this);
        return lock ? GetRecordRegister(array, index, out, access) : 0;
    }
    default:
        if (IsPastRecordArray(array)) {
            OwnLock lock(this);
            const bool daily = array >= kFirstPastDayArray;
            // The same call serves both kinds of past record; the array number selects the field
            // and the index selects the record.
            return lock ? suclassrun::ReadPastRecordField(
                              *this, daily, index,
                              daily ? kPastDayOffsets[array - kFirstPastDayArray]
                                    : kPastPeriodOffsets[array - kFirstPastPeriodArray],
                              daily ? kSuAga7DailySize : kSuAga7LogPeriodSize, out, access)
                        : 0;
        }
        if (IsUnitArray(array))
            return UnitRegisterGet(array, index, out, access);
        return Caga7App::RegisterGet(array, index, out, access);
    }
}

int CsuAga7App::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (in == nullptr)
        return 0;
    switch (array) {
    // A write to index 0 acts as a command to save the unit set; the value written is not looked
    // at.
    case kUnitSaveArray:
        if (index != 0)
            return 0;
        SaveUnitSet(true);
        return 1;
    case kUnitLineArray: case kUnitLineArray2: {
        // A host's text: at most 64 characters, terminated here.
        char line[65] = {};
        std::memcpy(line, in, access.size < 64 ? access.size : 64);
        OwnLock lock(this);
        // A line that is not accepted ends here with 0, before any factor is recomputed or the
        // configuration is marked.
        if (!lock || !TakeUnitLine(line))
            return 0;
        RefreshUnits();
        m_configChanged = 1;
        return 7;
    }
    case kDownloadArray: {
        // The own protocol's download hands its buffer by address: only from
        // inside the process.
        QxDownloadRequest d;
        if (!suclassrun::TakeDownloadRequest(in, access, d))
            return 0;
        OwnLock lock(this);
        return lock ? ApplySuSetupDownload(d.bytes, d.length) : 0;
    }
    case kByteArray: case kFloatArray: {
        OwnLock lock(this);
        if (!lock)
            return 0;
        // A refused value returns 0 and leaves the changed mark alone. An accepted one sets it
        // even when it equals the old value.
        const int n = SetMapRegister(array, index, in);
        if (n != 0)
            m_configChanged = 1;
        return n;
    }
    default:
        if (IsUnitArray(array)) {
            const int n = UnitRegisterSet(array, index, in, access);
            // The factors and the K-factor form depend on the unit records, so they are refreshed
            // after each successful write; otherwise the calculation would go on in the former
            // units.
            if (n != 0) {
                OwnLock lock(this);
                if (lock)
                    RefreshUnits();
            }
            return n;
        }
        return Caga7App::RegisterSet(array, index, in, access);
    }
}

// RegisterGet holds the lock around this call, so the builders see a state that does not change
// under them. The three structures share one buffer of the descriptor's size, and each builder is
// told that size.
int CsuAga7App::GetRecordRegister(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    uint8_t rec[suclassrun::kDescriptorSize] = {};
    int n = 0;
    switch (array) {
    case kVolumeTextArray: {
        // The turbine run's volume texts, with their terminator.
        char text[65] = {};
        n = Caga7App::GetUnitText(index, text);
        // The terminator is copied as well, but the value returned is the text length without it.
        // A failed copy gives 0.
        return n > 0 && RegPut(out, access, text, static_cast<uint32_t>(n) + 1) > 0 ? n : 0;
    }
    case kDescriptorArray: n = BuildStructureDescriptor(rec, sizeof rec); break;
    case kCurrentValuesArray: n = BuildSuCurrentValuesRecord(rec, sizeof rec); break;
    case kSetupArray: n = BuildSuSetupRecord(rec, sizeof rec); break;
    default: return 0;
    }
    return n > 0 ? RegPut(out, access, rec, static_cast<uint32_t>(n)) : 0;
}

float CsuAga7App::MassRate()
{
    // The volume flow rate (record 19) times the base density (record 8)
    // in the mass-rate unit (record 15).
    return MulRecord8PerTime2(kSu7RecVolRate, kSu7RecMassRate, m_memory.correctedRate,
                              At<float>(m_res, suaga7res::kBaseDensity));
}

// Copies out 1 byte for array 35 or 4 bytes for array 36 and returns that count; an unknown index
// returns 0 and leaves the output as it was. Totals kept as doubles are narrowed to float only
// here, so the sums lose no precision.
int CsuAga7App::GetMapRegister(uint8_t array, uint16_t index, void* out)
{
    if (array == kByteArray) {
        uint8_t v;
        switch (index) {
        case 0: v = m_set[suaga7set::kHvBasis]; break;
        case 1: v = m_res[suaga7res::kHvBasisUsed]; break;
        case 2: v = m_set[suaga7set::kRecordMode]; break;
        default: return 0;
        }
        std::memcpy(out, &v, 1);
        return 1;
    }
    float v = 0.0f;
    switch (index) {
    case 0: v = RecordFloat(At<double>(m_res, suaga7res::kMass)); break;
    case 1: v = RecordFloat(At<double>(m_res, suaga7res::kEnergy)); break;
    case 2: v = At<float>(m_res, suaga7res::kZb); break;
    case 3: v = At<float>(m_res, suaga7res::kZf); break;
    case 4: v = At<float>(m_res, suaga7res::kBaseDensity); break;
    case 5: v = At<float>(m_res, suaga7res::kFlowingDensity); break;
    case 6: v = RecordFloat(MassRate()); break;
    case 7: v = RecordFloat(At<double>(m_res, suaga7res::kTodayMass)); break;
    case 8: v = RecordFloat(At<double>(m_res, suaga7res::kYesterdayMass)); break;
    case 9: v = RecordFloat(At<double>(m_res, suaga7res::kPeriodMassTotal)); break;
    // Reads the assigned register at the moment of the request and not the value of the last pulse
    // reading; an unassigned register shows 0.
    case 10: v = RecordFloat(IsRegisterNull(&m_aga7.pulseInput) ? 0.0 : GetRegDouble(&m_aga7.pulseInput)); break;
    case 11: {
        // Shows the square root of the interval volume, so 144 reads as 12. Zero and negative
        // values pass unchanged, because the root of a negative number would be NaN.
        const double first = m_state.results.intervalVolume;
        v = RecordFloat(first > 0.0 ? std::sqrt(first) : first);
        break;
    }
    case 12: case 13: case 14: case 15: v = At<float>(m_set, suaga7set::kSpHigh + 4 * (index - 12)); break;
    case 16: v = RecordFloat(m_state.todayTotal); break;
    case 17: v = RecordFloat(m_state.yesterdayTotal); break;
    case 18: v = RecordFloat(At<double>(m_res, suaga7res::kYesterdayEnergy)); break;
    case 19: v = RecordFloat(At<double>(m_res, suaga7res::kYesterdayMassRecord)); break;
    // Index 20 and 21 are the running month totals, 22 and 23 the previous month's copies.
    case 20: case 21: case 22: case 23:
        v = RecordFloat(At<double>(m_data, suaga7data::kMonthMass + 8 * (index - 20)));
        break;
    default:
        if (index > 23)
            return 0;
        break;
    }
    std::memcpy(out, &v, 4);
    return 4;
}

// The writable registers are 35.0, 35.2 and the four limits 36.12 to 36.15; for others the result
// is 0 and nothing is stored. The caller must hold the lock.
int CsuAga7App::SetMapRegister(uint8_t array, uint16_t index, const void* in)
{
    if (array == kByteArray) {
        uint16_t at;
        uint16_t event;
        switch (index) {
        case 0: at = suaga7set::kHvBasis; event = 197; break;
        case 2: at = suaga7set::kRecordMode; event = 808; break;
        default: return 0;
        }
        uint8_t v;
        std::memcpy(&v, in, 1);
        // Logged before the store, since the old value is passed as a pointer into m_set and would
        // already be the new one afterwards.
        if (v != m_set[at])
            LogRegisterChange(event, &m_set[at], &v, 1);
        m_set[at] = v;
        return 1;
    }
    if (index < 12 || index > 15)
        return 0;
    // Runs parallel to index 12 to 15: a write to 36.14 is logged as event 648 and goes to kSpHigh
    // + 8.
    static constexpr uint16_t kEvents[] = {644, 645, 648, 649};
    float v;
    std::memcpy(&v, in, 4);
    // Infinity and NaN are refused: comparisons with a NaN limit fail, so the fallbacks could not
    // judge a reading by it.
    if (!std::isfinite(v))
        return 0;
    const size_t at = suaga7set::kSpHigh + 4 * (index - 12);
    const float old = At<float>(m_set, at);
    if (old != v)
        LogRegisterChange(kEvents[index - 12], &old, &v, 4);
    Set<float>(m_set, at, v);
    return 4;
}
