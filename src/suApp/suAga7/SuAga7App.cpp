#include "suApp/suAga7/SuAga7App.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxFile/qxFile.h"
#include "suApp/suAga3/SuAga3Layouts.h"
#include "tubeApp/AppOwnLock.h"
#include "tubeApp/gasProps/GasTypes.h"

static_assert(sizeof(Aga7Config) == 312);
static_assert(sizeof(Aga7State) == 296);
static_assert(sizeof(Aga7CalcBlock) == 864);

using tubelock::OwnLock;

namespace {

constexpr int kPartNumber = 2101047;
constexpr int kPartRevision = 11;
constexpr int64_t kMaxClassFileBytes = 65536;
constexpr uint8_t kOptPressureFactor = 0x01;
constexpr uint8_t kOptTemperatureFactor = 0x02;
constexpr uint16_t kProblem = 0x01;

// Register arrays of the class.
constexpr uint8_t kUnitSaveArray = 25;
constexpr uint8_t kByteArray = 35;
constexpr uint8_t kFloatArray = 36;

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out)
{
    const int64_t size = FileGetSize(path.c_str());
    if (size <= 0)
        return false;
    out.resize(static_cast<size_t>(size < kMaxClassFileBytes ? size : kMaxClassFileBytes));
    const uint32_t n = FileRead(path.c_str(), out.data(), static_cast<uint32_t>(out.size()), 0);
    out.resize(n);
    return n > 0;
}

double Usable(double f)
{
    return std::isfinite(f) && f > 0.0 ? f : 1.0;
}

float RecordFloat(double v)
{
    return std::isfinite(v) ? static_cast<float>(v) : 0.0f;
}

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
    m_lprSize = m_lprFileSize = kSuAga7LogPeriodSize;
    m_dailySize = m_dailyFileSize = kSuAga7DailySize;
    m_eventSize = kTubeEventRecordSize;
}

void CsuAga7App::Initialize()
{
    m_selectableUnits = 1;
    std::memset(m_set, 0, sizeof m_set);
    Set<float>(m_set, suaga7set::kSpHigh, 10000.0f);
    Set<float>(m_set, suaga7set::kSpHigh + 4, 0.0f);
    Set<float>(m_set, suaga7set::kSpHigh + 8, 1000.0f);
    Set<float>(m_set, suaga7set::kSpHigh + 12, -400.0f);
    Set<float>(m_res, suaga7res::kPulseToUncorrected, 1.0f);
    Set<float>(m_res, suaga7res::kUncorrectedToCorrected, 1.0f);
    Caga7App::Initialize();
    SetRecordSizes();
    LoadUnitSet(kDefaultUnitSet, false);
    RefreshUnits();
    m_configChanged = 1;
}

void CsuAga7App::PostInitialize()
{
    Caga7App::PostInitialize();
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

int CsuAga7App::GetPartNumber(char* out65)
{
    if (out65 == nullptr)
        return 0;
    return std::snprintf(out65, 65, "%07d-%03d", kPartNumber, kPartRevision);
}

// ---- Units -------------------------------------------------------------------------------------------

double CsuAga7App::Ratio(uint16_t from, uint16_t to)
{
    if (!HasUnitTable())
        return 1.0;
    return Usable(ConvertUnitToUnit(from, to, 1.0f));
}

void CsuAga7App::ApplyUnitSettings()
{
    double pulseToUnc = 1.0, uncToCorr = 1.0;
    if (HasUnitTable()) {
        pulseToUnc = Ratio(kSu7RecPulse, kSu7RecUncPeriod);
        // The uncorrected (group 23) and corrected (group 10) volume codes
        // run in parallel: the factor is the corrected group's.
        UnitRecord unc{}, corr{};
        if (GetUnitRecord(kSu7RecUncPeriod, &unc) && GetUnitRecord(kSu7RecVolPeriod, &corr))
            uncToCorr = Usable(ConvertUnits(corr.group, unc.unit, unc.mods, corr.unit, corr.mods, 1.0f));
    }
    Set<float>(m_res, suaga7res::kPulseToUncorrected, static_cast<float>(pulseToUnc));
    Set<float>(m_res, suaga7res::kUncorrectedToCorrected, static_cast<float>(uncToCorr));
}

void CsuAga7App::RefreshUnits()
{
    ApplyUnitSettings();
    UnitRecord table[kUnitRecordCount];
    for (uint16_t i = 0; i < kUnitRecordCount; ++i)
        GetUnitRecord(i, &table[i]);
    for (uint16_t rec : {uint16_t{5}, uint16_t{2}})
        UnitRecordChanged(rec, table);
}

// ---- The measurement ---------------------------------------------------------------------------------

void CsuAga7App::ReadFlowInput()
{
    if (m_pulse.inputTypeInEffect > 1) {
        Caga7App::ReadFlowInput();
        return;
    }
    ReadPulseInput();
}

void CsuAga7App::ReadPulseInput()
{
    Aga7State& s = m_pulse;
    double value = IsRegisterNull(&m_aga7.pulseInput) ? 0.0 : GetRegDouble(&m_aga7.pulseInput);
    if (!std::isfinite(value))
        value = 0.0;
    s.pulses = value;
    float k = m_aga7.kFactor;
    GetKFactor(&k, static_cast<float>(value));
    if (IsFlowInhibited() == 0) {
        s.runningInputSum += value;
        s.runningVolume += value * static_cast<double>(k) * Factor(suaga7res::kPulseToUncorrected);
        m_calcPulses += value;
    }
    if (s.runningSeconds < 0xFFFF)
        ++s.runningSeconds;
    if (s.runningSeconds >= m_aga7.ratePeriod)
        s.periodComplete = 1;
}

int CsuAga7App::CalcVolumes(Aga7CalcBlock& c, PeriodResult& r, bool allowDensity)
{
    // Fp = P/Pb and Ft = Tb/T: a base pressure or a flowing temperature (deg
    // R) that is not positive gives a factor of 1 and a problem period, not
    // a negative or infinite volume.
    uint8_t& options = m_cfg.calc.options477;
    const uint8_t saved = options;
    bool problem = false;
    if ((options & kOptPressureFactor) && !(m_cfg.calc.basePressure > 0.0f)) {
        SetCalcError(kCalcErrPressureBaseZero);
        options = static_cast<uint8_t>(options & ~kOptPressureFactor);
        problem = true;
    }
    if ((options & kOptTemperatureFactor) && !(static_cast<double>(c.flowingTemperature) + 459.67 > 0.0)) {
        options = static_cast<uint8_t>(options & ~kOptTemperatureFactor);
        problem = true;
    }
    const int rc = Caga7App::CalcVolumes(c, r, allowDensity);
    options = saved;
    if (problem)
        r.flags |= kProblem;
    const double toCorrected = Factor(suaga7res::kUncorrectedToCorrected);
    r.corrected *= toCorrected;
    r.energy *= toCorrected;
    r.mass *= toCorrected;
    Set<float>(m_res, suaga7res::kZb, c.Zb);
    Set<float>(m_res, suaga7res::kZf, c.Zf);
    Set<uint8_t>(m_res, suaga7res::kHvBasisUsed, m_set[suaga7set::kHvBasis]);
    Set<double>(m_res, suaga7res::kMass, r.mass);
    Set<double>(m_res, suaga7res::kEnergy, r.energy);
    Set<double>(m_res, suaga7res::kPeriodMassTotal, At<double>(m_res, suaga7res::kPeriodMassTotal) + r.mass);
    Set<double>(m_res, suaga7res::kTodayMass, At<double>(m_res, suaga7res::kTodayMass) + r.mass);
    for (int i = 0; i < 2; ++i) {
        const size_t at = suaga7data::kMonthMass + 8 * i;
        Set<double>(m_data, at, At<double>(m_data, at) + r.mass);
    }
    AddToAccum(suaga7data::kLogPeriod, r.mass, r.uncorrected, m_calcPulses);
    AddToAccum(suaga7data::kDay, r.mass, r.uncorrected, m_calcPulses);
    m_calcPulses = 0.0;
    return rc;
}

void CsuAga7App::AddToAccum(uint16_t block, double mass, double uncorrected, double pulses)
{
    using namespace suaga7data;
    Set<double>(m_data, block + kMass, At<double>(m_data, block + kMass) + mass);
    Set<double>(m_data, block + kUncorrected, At<double>(m_data, block + kUncorrected) + uncorrected);
    Set<double>(m_data, block + kPulses, At<double>(m_data, block + kPulses) + pulses);
    Set<uint32_t>(m_data, block + kCount, At<uint32_t>(m_data, block + kCount) + 1);
}

// ---- Records -----------------------------------------------------------------------------------------

void CsuAga7App::ResetLogPeriodStats()
{
    Caga7App::ResetLogPeriodStats();
    std::memset(m_data + suaga7data::kLogPeriod, 0, suaga7data::kAccumSize);
}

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

void CsuAga7App::SaveDayStats()
{
    Caga7App::SaveDayStats();
    std::memcpy(m_data + suaga7data::kPrevDay, m_data + suaga7data::kDay, suaga7data::kAccumSize);
}

void CsuAga7App::FillLogPeriodRecord(uint8_t* lpr)
{
    Caga7App::FillLogPeriodRecord(lpr);
    if (lpr == nullptr || m_lprSize < kSuAga7LogPeriodSize)
        return;
    const uint8_t* p = m_data + suaga7data::kPrevLogPeriod;
    const float mass = RecordFloat(At<double>(p, suaga7data::kMass));
    const float unc = RecordFloat(At<double>(p, suaga7data::kUncorrected));
    const float pulses = RecordFloat(At<double>(p, suaga7data::kPulses));
    std::memset(lpr + 40, 0, 20);
    switch (RecordMode()) {
    case 1:
        Set<float>(lpr, 40, unc);
        Set<float>(lpr, 48, pulses);
        Set<float>(lpr, 56, GetSupplyVoltage(this));
        break;
    case 2:
        Set<float>(lpr, 40, unc);
        Set<float>(lpr, 44, pulses);
        Set<float>(lpr, 56, GetSupplyVoltage(this));
        break;
    default: Set<float>(lpr, 40, mass); break;
    }
}

void CsuAga7App::FillDailyRecord(uint8_t* daily, bool placeholder)
{
    Caga7App::FillDailyRecord(daily, placeholder);
    if (placeholder || daily == nullptr || m_dailySize < kSuAga7DailySize)
        return;
    const uint8_t* d = m_data + suaga7data::kDay;
    const float mass = RecordFloat(At<double>(d, suaga7data::kMass));
    const float unc = RecordFloat(At<double>(d, suaga7data::kUncorrected));
    const float pulses = RecordFloat(At<double>(d, suaga7data::kPulses));
    std::memset(daily + 104, 0, 20);
    switch (RecordMode()) {
    case 1:
        Set<float>(daily, 104, unc);
        Set<float>(daily, 112, pulses);
        Set<float>(daily, 120, GetSupplyVoltage(this));
        break;
    case 2:
        Set<float>(daily, 104, unc);
        Set<float>(daily, 108, pulses);
        Set<float>(daily, 120, GetSupplyVoltage(this));
        break;
    default: Set<float>(daily, 104, mass); break;
    }
}

// ---- Files -------------------------------------------------------------------------------------------

bool CsuAga7App::WriteClassConfig()
{
    uint8_t buf[sizeof(FileHeader3) + 4 + sizeof(Aga7Config) + sizeof(FileHeader7) + kSuAga7SettingsSize];
    size_t n;
    {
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
    return suaga3::ReadClassFileBytes(bytes.data(), bytes.size(), m_type,
                                      {&m_aga7, sizeof m_aga7, m_set, sizeof m_set}) == suaga3::FileReadResult::Taken;
}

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
    bool ok = ReadWholeFile(ClassDataPath(), bytes) &&
              suaga3::ReadClassFileBytes(bytes.data(), bytes.size(), m_type,
                                         {&m_pulse, sizeof m_pulse, m_data, sizeof m_data}) ==
                  suaga3::FileReadResult::Taken;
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
    switch (array) {
    case kUnitSaveArray: case kByteArray: return RegTypeUCHAR;
    case kFloatArray: return RegTypeFLOAT;
    default:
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
    default:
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
    default:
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
    case kUnitSaveArray:
        if (index != 0)
            return 0;
        SaveUnitSet(true);
        return 1;
    case kByteArray: case kFloatArray: {
        OwnLock lock(this);
        if (!lock)
            return 0;
        const int n = SetMapRegister(array, index, in);
        if (n != 0)
            m_configChanged = 1;
        return n;
    }
    default:
        if (IsUnitArray(array)) {
            const int n = UnitRegisterSet(array, index, in, access);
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
    case 7: v = RecordFloat(At<double>(m_res, suaga7res::kTodayMass)); break;
    case 8: v = RecordFloat(At<double>(m_res, suaga7res::kYesterdayMass)); break;
    case 9: v = RecordFloat(At<double>(m_res, suaga7res::kPeriodMassTotal)); break;
    case 10: v = RecordFloat(IsRegisterNull(&m_aga7.pulseInput) ? 0.0 : GetRegDouble(&m_aga7.pulseInput)); break;
    case 12: case 13: case 14: case 15: v = At<float>(m_set, suaga7set::kSpHigh + 4 * (index - 12)); break;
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
        if (v != m_set[at])
            LogRegisterChange(event, &m_set[at], &v, 1);
        m_set[at] = v;
        return 1;
    }
    if (index < 12 || index > 15)
        return 0;
    static constexpr uint16_t kEvents[] = {644, 645, 648, 649};
    float v;
    std::memcpy(&v, in, 4);
    if (!std::isfinite(v))
        return 0;
    const size_t at = suaga7set::kSpHigh + 4 * (index - 12);
    const float old = At<float>(m_set, at);
    if (old != v)
        LogRegisterChange(kEvents[index - 12], &old, &v, 4);
    Set<float>(m_set, at, v);
    return 4;
}
