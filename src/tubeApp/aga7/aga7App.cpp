// Caga7App: construction, start-up defaults, the class files with their
// older layouts, the day close, approval mode and the small virtual
// operations. The registers and units are in Aga7AppRegisters.cpp.
#include "tubeApp/aga7/aga7App.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qxFile/qxFile.h"
#include "tubeApp/tubeApp/TubeRegHelpers.h"
#include "qxCommon/ByteHelpers.h"

using namespace tubereg;

namespace {

// Part numbers of the firmware function; approval mode has its own. The
// revision is that of the turbine run's register and file layout.
constexpr int kPartNumber = 2100705;
constexpr int kPartNumberApproval = 2100715;
constexpr int kPartRevision = 9;

// Log-period block offsets of the class's sums (StatsBlockLong).
constexpr size_t kLongUncorrectedVolume = 112;  // f64
constexpr size_t kLongHighLimitSeconds = 104;   // u32
constexpr size_t kLongLowLimitSeconds = 108;    // u32

// Versions of AGA7.CFG below this hold only the first 24 bytes of the block.
constexpr uint16_t kCfgLengthVersion = 3;
constexpr uint32_t kCfgOldBytes = 24;

template <typename T>
T At(const void* block, size_t offset)
{
    return LoadLe<T>(block, offset);
}

}  // namespace

CqxBaseApp* CreateAga7App(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new Caga7App(slot, rowText65, options65);
}

Caga7App::Caga7App(uint8_t appNo, char* rowText65, char* options65)
    : Caga7App(appNo, rowText65, options65, kAga7AppType, kAga7AppVersion, kAga7ClassName)
{
}

Caga7App::Caga7App(uint8_t appNo, char* rowText65, char* options65, uint8_t type, uint16_t version,
                   const char* className)
    : CtubeApp(appNo, rowText65, options65, type, version, className)
{
    std::memset(&m_aga7, 0, sizeof m_aga7);
    std::memset(&m_pulse, 0, sizeof m_pulse);
    std::memset(&m_calc, 0, sizeof m_calc);
}

Caga7App::~Caga7App() = default;

// ---- Start ----------------------------------------------------------------------------------------

void Caga7App::InitConfig()
{
    // 1. What a successful read replaces.
    m_aga7.curve.rateScale = 1.0f;
    m_aga7.curve.secondValue = 1.0f;
    m_aga7.curve.mode = 0;
    m_aga7.curve.points = 1;
    m_aga7.curve.point[0].factor = 1.0f;
    m_aga7.curve.rateUnit = 0;
    m_aga7.curve.rateTimeBase = 0;
    m_calc.meterFactor = 1.0f;
    m_aga7.rateBadLimit = 5;
    m_aga7.accumulatorBadLimit = 5;

    // 2. The files; without a whole configuration the cold defaults. The
    // logs are kept: only missing files make a cold start of the base
    // (their counters and records stay valid without the configuration).
    if (!ReadTubeConfig()) {
        m_aga7.highVolumeLimit = 2047.0f;
        m_aga7.kFactor = 1.0f;
        m_aga7.kMode = 0;
        m_aga7.ratePeriod = m_cfg.calcPeriod;
        m_cfg.limit204 = 1000.0f * m_cfg.dayVolumeLimit;
        CalcSettingsBlock& c = m_cfg.calc;
        c.calcMethod = kAga7CalcMethod;
        c.optionByte = 1;
        c.zMethod = 1;
        m_cfg.analysisOptions = 19;  // 6.1: temperature and static pressure from their inputs
        m_calc.s = m_calc.Fp = m_calc.Ft = m_calc.item12 = 1.0f;
        m_calc.nx19Ft = m_calc.nx19Fp = 1.0f;
        m_calc.componentCount = kGasItemCount;
        ResetIntervalStats();
        ResetCalcPeriodStats();
        ResetLogPeriodStats();
        ResetDayStats();
        m_configChanged = 1;
    }
    // The state and totals also without a whole configuration: the logs
    // stay, and so must the counters that name their records.
    ReadTubeData();
    // A rate period of 0 would divide the volume limits and rates by 0
    // (and stop every integration period): it becomes the calc period.
    if (m_aga7.ratePeriod == 0) {
        m_aga7.ratePeriod = m_cfg.calcPeriod != 0 ? m_cfg.calcPeriod : 1;
        m_configChanged = 1;
    }
    // 3.
    ReadFpvTable();
    CtubeApp::Initialize();
    // 4.
    if (ApprovalMode() != 0)
        SetRollOverLimits(kRollOverDefault);
    // 5. An accumulator that comes in force now starts from its next
    // reading; one that was in force keeps counting from its last.
    if (m_pulse.inputTypeInEffect != m_aga7.flowInputType)
        m_pulse.accumulatorPrimed = 0;
    m_pulse.inputTypeInEffect = m_aga7.flowInputType;
    m_z.LoadSgergTable(FpvTable());
    m_state.word294 = 0x180F;
    m_state.methodMask[1] = 1;
    m_state.methodMask[2] = 1;
    m_state.methodMask[0] = 16;
    m_state.allowedOptions = 0x682;
    m_state.recalcRequest = 1;
    m_configChanged = 1;
}

void Caga7App::Initialize()
{
    SetEnable(1);
    InitTubeDefaults();
    InitConfig();
    m_configChanged = 1;
    OnApprovalModeChanged(ApprovalMode());
}

void Caga7App::OnApprovalModeChanged(uint8_t value)
{
    const uint8_t on = value != 0 ? 1 : 0;
    m_flags.a = on;
    m_flags.b = on;
    m_flags.c = kKFactorPoints;
    m_flags.d = on;
    m_flags.e = on;
}

void Caga7App::ResetPulseState()
{
    m_aga7.tableEnable = 1;
    m_aga7.kMode = 0;
    m_aga7.kPoints = 1;
    std::memset(m_aga7.kTable, 0, sizeof m_aga7.kTable);
    m_aga7.kTable[0].kFactor = m_aga7.kFactor;
    m_pulse.workingPoints = 1;
    std::memset(m_pulse.working, 0, sizeof m_pulse.working);
    m_pulse.working[0].kFactor = m_aga7.kFactor;
}

void Caga7App::ResetMeasurement()
{
    // Entering approval mode: 1. the approval record sizes and the logs
    // re-laid for them.
    const uint16_t lprBefore = m_lprSize, dailyBefore = m_dailySize;
    ApplyRecordSizes();
    if (m_lprSize != lprBefore)
        ConvertRecordFile(LogPeriodPath(), m_lprSize, m_cfg.logPeriodCapacity);
    if (m_dailySize != dailyBefore)
        ConvertRecordFile(DailyPath(), m_dailySize, m_cfg.dailyCapacity);
    m_lprFileSize = m_lprSize;
    m_dailyFileSize = m_dailySize;
    // 2.
    ResetPulseState();
    // 3. The inversion follows 6.6; the calc period the rate period.
    m_aga7.kInvert = KFactorPerVolume() ? 1 : 0;
    ResetCalcPeriod();
    // 4.
    SetRollOverLimits(kRollOverDefault);
    // 5. The approval rate limits, per hour.
    const double r = m_aga7.ratePeriod != 0 ? m_aga7.ratePeriod : 1;
    m_memory.approvalHigh = static_cast<float>(m_aga7.highVolumeLimit * 3600.0 / r);
    m_memory.approvalLow = static_cast<float>(m_aga7.lowVolumeLimit * 3600.0 / r);
    // 6.
    CtubeApp::ResetMeasurement();
}

// ---- Files -------------------------------------------------------------------------------------

bool Caga7App::WriteClassConfig()
{
    Aga7Config copy;
    {
        OwnLock lock(this);
        if (!lock)
            return false;
        copy = m_aga7;
    }
    return WriteHeaderedFile(ClassConfigPath(), kAga7CfgVersion, &copy, sizeof copy);
}

bool Caga7App::ReadClassConfig()
{
    FileHeader3 h{};
    OSAL_FILE f = OpenHeader3(ClassConfigPath().c_str(), &h);
    if (!FileHandleValid(f))
        return false;
    bool ok = false;
    if (h.version < kCfgLengthVersion) {
        // The first 24 bytes of the block, all of them.
        uint8_t head[kCfgOldBytes];
        ok = FileRead(f, head, sizeof head) == sizeof head;
        if (ok) {
            std::memcpy(&m_aga7, head, sizeof head);
            m_configChanged = 1;
        }
    } else {
        ok = ReadLengthAndBlock(f, &m_aga7, sizeof m_aga7, OverlongBlock::Refuse);
    }
    FileClose(f);
    return ok;
}

bool Caga7App::ReadConfigBlock(OSAL_FILE f, uint16_t version)
{
    if (version > 3)
        return ReadLengthAndBlock(f, &m_pulse, sizeof m_pulse, OverlongBlock::Refuse);
    // The older block: after a length word of at most its size (version 3),
    // or alone (0-2); converted word by word.
    Aga7StateV3 old{};
    bool ok = false;
    if (version == 3)
        ok = ReadLengthAndBlock(f, &old, sizeof old, OverlongBlock::Refuse);
    else
        ok = FileRead(f, &old, sizeof old) == sizeof old;
    if (!ok)
        return false;
    Aga7State s{};
    s.status = old.status;
    s.statusUsed = old.statusUsed;
    s.inputSum = old.inputSum;
    s.inputSumUsed = old.inputSumUsed;
    s.seconds = old.seconds;
    s.secondsUsed = old.secondsUsed;
    s.volume = old.volume;
    s.volumeUsed = old.volumeUsed;
    s.flowMinutes = old.flowMinutes;
    s.runningInputSum = old.runningInputSum;
    s.runningVolume = old.runningVolume;
    s.periodComplete = old.periodComplete;
    s.runningSeconds = old.runningSeconds;
    s.yesterdayFlowMinutes = old.yesterdayFlowMinutes;
    s.dayLowCounter = old.dayLowCounter;
    s.dayHighCounter = old.dayHighCounter;
    m_pulse = s;
    // Saved in the current layout.
    m_configChanged = 1;
    return true;
}

bool Caga7App::ReadDataBlock(OSAL_FILE f, uint16_t datVersion)
{
    if (datVersion > 2) {
        FileHeader3 h{};
        OSAL_FILE v = OpenHeader3(ClassVolumePath().c_str(), &h);
        if (!FileHandleValid(v))
            return false;
        const bool ok = ReadLengthAndBlock(v, &m_calc, sizeof m_calc, OverlongBlock::Refuse);
        FileClose(v);
        return ok;
    }
    // Versions 0-2 carry the older calc block right after the state block.
    Aga7CalcBlockV2 old;
    if (FileRead(f, &old, sizeof old) != sizeof old)
        return false;
    Aga7CalcBlock c{};
    std::memcpy(&c, old.head, sizeof old.head);
    c.heatingValue = old.heatingValue;
    c.flowingPressure = old.flowingPressure;
    c.flowingTemperature = old.flowingTemperature;
    c.uncorrectedVolume = old.uncorrectedVolume;
    c.avgPressure = old.avg[0];
    c.avgTemperature = old.avg[1];
    c.gaugePressure = old.avg[2];
    std::memcpy(c.detail, old.detail, sizeof old.detail);
    std::memcpy(c.analysis, old.analysis, sizeof old.analysis);
    c.componentCount = old.componentCount;
    c.word360 = old.word360;
    // What the older layouts did not keep starts as at a cold start.
    c.meterFactor = m_calc.meterFactor;
    m_calc = c;
    m_configChanged = 1;
    return true;
}

bool Caga7App::ReadClassData()
{
    FileHeader3 h{};
    OSAL_FILE f = OpenHeader3(ClassDataPath().c_str(), &h);
    if (!FileHandleValid(f))
        return false;
    // The calc block only after the whole state block was read.
    bool ok = ReadConfigBlock(f, h.version);
    if (ok && h.version <= 2)
        ok = ReadDataBlock(f, h.version);
    FileClose(f);
    if (ok && h.version > 2)
        ok = ReadDataBlock(OSAL_INVALID_FILE, h.version);
    return ok;
}

bool Caga7App::WriteClassData()
{
    return WriteClassBlocks(&m_pulse, sizeof m_pulse, kAga7DatVersion, &m_calc, sizeof m_calc, kAga7VolVersion);
}

void Caga7App::WriteConfig()
{
    WriteTubeConfig();
}

int Caga7App::GetPartNumber(char* out65)
{
    if (out65 == nullptr)
        return 0;
    return std::snprintf(out65, 65, "%07d-%03d", ApprovalMode() ? kPartNumberApproval : kPartNumber, kPartRevision);
}

// ---- The day (the measurement is in Aga7AppCalc.cpp) -------------------------------------------------

bool Caga7App::CloseDay(uint8_t* daily, bool afterInhibit)
{
    // 1. The running uncorrected total takes the closed log period.
    double running = ResultValue(kAga7ResRunningTotal);
    if (!afterInhibit) {
        running += At<double>(&m_state.prevLogPeriod, kLongUncorrectedVolume);
        SetResultValue(kAga7ResRunningTotal, running);
    }
    // 2. It never grows past the total limit outside approval mode.
    if (ApprovalMode() == 0 && running - static_cast<double>(m_cfg.limit204) >= 0.0) {
        const float before = static_cast<float>(running), zero = 0.0f;
        LogEvent(57, &before, &zero, 4);
        LogEvent(59, &before, &zero, 4);
        SetResultValue(kAga7ResUncorrectedThousands, 0.0);
        SetResultValue(kAga7ResRunningTotal, 0.0);
    }
    // 3.
    if (!CtubeApp::CloseDay(daily, afterInhibit))
        return false;
    // 4. (the month roll is RollMonthTotals)
    const double yesterday = At<double>(&m_state.prevDay, kLongUncorrectedVolume);
    SetResultValue(kAga7ResYesterdayUncorrected, yesterday);
    m_pulse.yesterdayFlowMinutes = m_pulse.dayFlowMinutes;
    m_pulse.dayFlowMinutes = 0.0f;
    const uint32_t cycles = m_state.lastDayCycles;
    const float factor = !afterInhibit && cycles != 0 ? 100.0f / static_cast<float>(cycles) : 0.0f;
    m_pulse.dayLowCounter = static_cast<float>(At<uint32_t>(&m_state.prevDay, kLongLowLimitSeconds)) * factor;
    m_pulse.dayHighCounter = static_cast<float>(At<uint32_t>(&m_state.prevDay, kLongHighLimitSeconds)) * factor;
    // 6.
    m_state.dayValue = yesterday * 0.001;
    return true;
}

void Caga7App::RollMonthTotals()
{
    CtubeApp::RollMonthTotals();
    SetResultValue(kAga7ResLastMonthUncorrected, ResultValue(kAga7ResMonthUncorrected));
    SetResultValue(kAga7ResMonthUncorrected, 0.0);
}

void Caga7App::ClearPeriodTotal(uint8_t* pair16)
{
    CtubeApp::ClearPeriodTotal(pair16);
    SetResultValue(kAga7ResUncorrectedThousands, 0.0);
    SetResultValue(kAga7ResRunningTotal, 0.0);
}

// ---- Small operations -----------------------------------------------------------------------------

double Caga7App::ResultValue(uint16_t offset) const
{
    double v = 0.0;
    if (offset >= offsetof(TubeState, results) && offset + sizeof v <= offsetof(TubeState, results) + sizeof(CalcResultsBlock))
        std::memcpy(&v, reinterpret_cast<const uint8_t*>(&m_state) + offset, sizeof v);
    return v;
}

void Caga7App::SetResultValue(uint16_t offset, double v)
{
    if (offset >= offsetof(TubeState, results) && offset + sizeof v <= offsetof(TubeState, results) + sizeof(CalcResultsBlock))
        std::memcpy(reinterpret_cast<uint8_t*>(&m_state) + offset, &v, sizeof v);
}

bool Caga7App::KFactorPerVolume() const
{
    return (m_cfg.optionBits & 0x08) != 0;
}

double Caga7App::ScaleVolume(double v) { return ScaleToUnitD(CorrectedUnit(), v); }
double Caga7App::ScaleEnergy(double v) { return ScaleToUnitD(CorrectedUnit(), v); }
double Caga7App::ScaleUncorrectedVolume(double v) { return ScaleToUnitD(static_cast<uint8_t>(CorrectedUnit() + 8), v); }

uint8_t Caga7App::GetModeCode()
{
    switch (m_pulse.inputTypeInEffect) {
    case 0:
    case 1: {
        const bool perVolume = m_flags.d != 0 ? m_aga7.kInvert != 0 : KFactorPerVolume();
        return perVolume ? 253 : 254;
    }
    case 2: return 252;
    case 3: return 251;
    default: return 255;
    }
}

double Caga7App::GetPrevCalcPeriodValue()
{
    return ResultValue(kAga7ResUncorrected);
}

bool Caga7App::GetOptionFlag(uint8_t, uint16_t)
{
    return (m_cfg.calc.options477 & 0x04) != 0;
}

uint32_t Caga7App::GetAlarmFlags()
{
    return m_state.results.statusWord | m_state.calcPeriod.c.status | (m_state.prevCalcPeriod.c.status & 7u);
}

int Caga7App::GetClassStatusRegister(const TubeRegEntry&, void* out, const RegAccess& a)
{
    return RegPutValue(out, a, m_pulse.status);
}

void Caga7App::ResetCalcPeriod()
{
    const uint16_t before = m_cfg.calcPeriod, after = m_aga7.ratePeriod;
    if (after == 0 || before == after)
        return;
    m_cfg.calcPeriod = after;
    LogEvent(117, &before, &after, 2);
}

int Caga7App::GetRecordInfo(uint16_t array, uint8_t* out8)
{
    if (out8 == nullptr)
        return 0;
    LogRecordInfo info{};
    info.tag = 8;
    info.array = static_cast<uint8_t>(array);
    info.calcMethod = m_cfg.calc.calcMethod;
    switch (array) {
    case 81: case 96:
        info.layout = 0;
        info.recordSize = static_cast<uint16_t>(RegisterSize(81, 0));
        break;
    case 82: case 97:
        info.layout = 1;
        info.recordSize = static_cast<uint16_t>(RegisterSize(82, 0));
        break;
    default: return GetLogRecordInfo(array, out8);
    }
    info.zero[0] = 1;
    std::memcpy(out8, &info, sizeof info);
    return sizeof info;
}
