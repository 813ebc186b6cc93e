// CVConeApp: construction, cold defaults, the class files (with the older
// layouts), the cycle hooks, the flow equation on the orifice run's period
// integration and the minute.
#include "tubeApp/vcone/VConeApp.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "qxCommon/CalRecord.h"
#include "qxFile/qxFile.h"
#include "tubeApp/AppOwnLock.h"
#include "flowcalc/aga3/Aga3Method1985.h"
#include "tubeApp/tubeApp/TubeOldLayouts.h"
#include "tubeApp/tubeApp/TubeRegHelpers.h"

using namespace tubereg;

namespace {

// The maker's part number of the cone meter run (the revision is the method).
constexpr int kVConePartNumber = 2102303;
// Files of version 1 are the older layouts (no length words).
constexpr uint16_t kVConeOldestVersion = 2;

static_assert(sizeof(VConeCalcBlock) == sizeof(Aga3CalcBlock));
static_assert(sizeof(Aga3DpState) == 128);
static_assert(offsetof(Aga3Config, dpLowRange) + 4 == kVConeDpConfigBytes);
static_assert(offsetof(VConeConfig, dpLow) == offsetof(Aga3Config, dpLow) &&
              offsetof(VConeConfig, dpLowRange) == offsetof(Aga3Config, dpLowRange));

// Methods with the per-second step and the period integration: 2, and 10
// as 2 (the orifice rule).
bool Integrates(uint8_t method) { return method == 2 || method == 10; }

}  // namespace

CqxBaseApp* CreateVConeApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CVConeApp(slot, rowText65, options65);
}

CVConeApp::CVConeApp(uint8_t appNo, char* rowText65, char* options65)
    : Caga3App(appNo, rowText65, options65, kVConeAppType, kVConeAppVersion, kVConeClassName)
{
    std::memset(&m_vcone, 0, sizeof m_vcone);
}

CVConeApp::~CVConeApp() = default;

// ---- Start ----------------------------------------------------------------------------------------

void CVConeApp::InitVConeConfig()
{
    CalcSettingsBlock& c = m_cfg.calc;
    c.calcMethod = 2;
    c.zMethod = kZAga8Gross;
    c.unitSystem = 0;
    c.optionByte = 4;               // 0.121
    m_cfg.volumeUnitOption = 1;     // rates per day
    c.options478 |= 0x80;           // 0.6
    c.options477 |= 0x20;
    m_cfg.analysisOptions |= 0x03;  // 6.1: pressure and temperature from their inputs
    c.bits480 |= 0x28;              // 6.0: table mode, static pressure upstream
    c.bits481 |= 0x12;              // 6.8: reported, compressibility
    c.value492 = 210.23f;           // 3.11
    c.relativeDensity = 0.8f;       // 3.12 fixed flow coefficient
    c.diameter[0] = 1.0f;
    c.diameter[1] = 2.067f;
    m_aga3.dpHigh = 2047.0f;
    m_aga3.dpLowRange = -3.0f;
    m_vcone.waferCone = 0;
    m_vcone.count = 1;
    for (VConePoint& p : m_vcone.point)
        p = {1.0f, 0.8f};
    m_calc.Fpv = 1.0f;
    m_calc.Fw = 1.0f;
    m_calc.nx19Ft = 1.0f;
    m_calc.nx19Fp = 1.0f;
    m_calc.Zb = m_calc.Zf = 1.0f;
    m_calc.componentCount = kGasItemCount;
    m_calc.referenceTemp = TubeUnitRowFor(c.unitSystem).col[kUnitReferenceTemp];
    m_configChanged = 1;
}

void CVConeApp::Initialize()
{
    SetEnable(1);
    InitTubeDefaults();
    InitVConeConfig();
    LoadTubeFiles();
    CtubeApp::Initialize();
    // Cold or warm: what the class allows and a first calculation.
    m_state.allowedOptions = 1;
    m_state.methodMask[0] = 6;  // methods 1 and 2
    m_state.methodMask[1] = 1;
    m_state.methodMask[2] = 1;
    m_state.word294 = 0x180F;
    m_state.recalcRequest = 1;
    m_calc.recalc[0] = m_calc.recalc[1] = 1;
    m_calc.referenceTemp = TubeUnitRowFor(m_cfg.calc.unitSystem).col[kUnitReferenceTemp];
    if (IsColdStart())
        InitTodaysTotals();
    m_z.LoadSgergTable(FpvTable());
    m_configChanged = 1;
}

void CVConeApp::InitTodaysTotals()
{
    // 7.6 is the day's volume (3.134) and 42.26 its energy at the heating
    // value in force; both go on from there with the next period.
    const double day = m_state.results.dayVolume;
    m_calc.totals[0] = day;
    m_state.results.value576 = static_cast<double>(m_cfg.heatingValue) * day * 0.001;
}

int CVConeApp::GetPartNumber(char* out65)
{
    if (out65 == nullptr)
        return 0;
    const uint8_t m = m_cfg.calc.calcMethod;
    if (m != 1 && m != 2 && m != 10) {
        out65[0] = 0;
        return 0;
    }
    return std::snprintf(out65, 65, "%07d-%03d", kVConePartNumber, m);
}

// ---- The class configuration block ----------------------------------------------------------------

VConeConfig CVConeApp::ComposeConfig() const
{
    VConeConfig c = m_vcone;
    std::memcpy(&c, &m_aga3, kVConeDpConfigBytes);
    return c;
}

void CVConeApp::TakeConfig(const VConeConfig& c)
{
    std::memcpy(&m_aga3, &c, kVConeDpConfigBytes);
    m_vcone = c;
}

// ---- Files ------------------------------------------------------------------------------------------

bool CVConeApp::WriteClassConfig()
{
    VConeConfig copy;
    {
        OwnLock lock(this);
        if (!lock)
            return false;
        copy = ComposeConfig();
    }
    return WriteHeaderedFile(ClassConfigPath(), kVConeFileVersion, &copy, sizeof copy);
}

bool CVConeApp::ReadOldVConeConfig(OSAL_FILE f)
{
    VConeConfig c;
    if (FileRead(f, &c, sizeof c) != sizeof c)
        return false;  // a cut file leaves the defaults
    TakeConfig(c);
    return true;
}

bool CVConeApp::ReadClassConfig()
{
    FileHeader3 h{};
    OSAL_FILE f = OpenHeader3(ClassConfigPath().c_str(), &h);
    if (!FileHandleValid(f))
        return false;
    bool ok;
    if (h.version < kVConeOldestVersion) {
        ok = ReadOldVConeConfig(f);
    } else {
        VConeConfig c = ComposeConfig();
        ok = ReadLengthAndBlock(f, &c, sizeof c, OverlongBlock::Truncate);
        if (ok)
            TakeConfig(c);
    }
    FileClose(f);
    // a stored count beyond the table is the table; below 0 it is none
    if (m_vcone.count > 16)
        m_vcone.count = 16;
    else if (m_vcone.count < 0)
        m_vcone.count = 0;
    return ok;
}

bool CVConeApp::WriteClassData()
{
    return WriteClassBlocks(&m_dp, sizeof m_dp, kVConeFileVersion, &m_calc, sizeof m_calc, kVConeFileVersion);
}

void CVConeApp::ImportOldVConeResults(const uint8_t record[504])
{
    tubeold::ImportOldResults(record, reinterpret_cast<uint8_t*>(&m_calc), Integrates(m_cfg.calc.calcMethod));
}

bool CVConeApp::ReadClassData()
{
    FileHeader3 h{};
    OSAL_FILE f = OpenHeader3(ClassDataPath().c_str(), &h);
    if (!FileHandleValid(f))
        return false;
    if (h.version < kVConeOldestVersion) {
        uint8_t second[sizeof m_dp];
        uint8_t record[tubeold::kOldResultsRecord];
        const bool ok = FileRead(f, second, sizeof second) == sizeof second &&
                        FileRead(f, record, sizeof record) == sizeof record;
        FileClose(f);
        if (!ok)
            return false;
        SetSecondConfigBlock(second);
        ImportOldVConeResults(record);
        return true;
    }
    const bool dpOk = ReadLengthAndBlock(f, &m_dp, sizeof m_dp, OverlongBlock::Truncate);
    FileClose(f);
    if (!dpOk)
        return false;
    return ReadClassFile(ClassVolumePath(), kVConeOldestVersion, &m_calc, sizeof m_calc, OverlongBlock::Truncate);
}

// ---- Cycle ------------------------------------------------------------------------------------------

void CVConeApp::CalcStep(uint16_t, uint16_t)
{
    if (Integrates(m_cfg.calc.calcMethod))
        SecondStep();
}

void CVConeApp::FinishCalcPeriod()
{
    CtubeApp::FinishCalcPeriod();
    if (!Integrates(m_cfg.calc.calcMethod))
        return;
    IntegrateCalcPeriod();
    FeedStatistics();
    m_memory.periodDone = 1;
}

bool CVConeApp::CloseDay(uint8_t* daily, bool afterInhibit)
{
    if (!Caga3App::CloseDay(daily, afterInhibit))
        return false;
    // A day closed on a period discarded after an inhibit has no share of
    // cycles outside the DP limits.
    if (afterInhibit)
        m_dp.day751 = m_dp.day752 = 0.0f;
    return true;
}

void CVConeApp::EndMinute()
{
    Aga3ShortStats mn;
    std::memcpy(&mn, &m_state.minute, sizeof mn);
    // the minute's own count of flowing cycles (those that add to the
    // extension sum), taken before the block is cleared
    const uint16_t cycles = static_cast<uint16_t>(mn.flowingCount > 0xFFFF ? 0xFFFF : mn.flowingCount);
    m_memory.minuteCycles = cycles;
    SaveMinuteStats();
    ResetMinuteStats();
    const float minuteVolume = m_calc.flowCoefficient * mn.extensionSum * 0.00027777778f;
    m_mem.working[0] = minuteVolume;
    m_memory.minuteVolume = minuteVolume;
    m_state.runningTotal += static_cast<double>(minuteVolume) * 0.001;
    // a minute without cycles has no rate (rather than a division by 0)
    m_memory.minuteRate = cycles != 0 ? static_cast<float>((3600.0f / cycles) * minuteVolume) : 0.0f;
}

void CVConeApp::OnCalcSettingChanged()
{
    // 3.11 follows the bores while the basic-factor request and the lock
    // (6.9) are both set; the cone equation does not use it.
    uint8_t* request = reinterpret_cast<uint8_t*>(&m_state) + 30;
    if (*request == 0 || m_cfg.calc.lockByte == 0)
        return;
    const float fb = aga3::CalcFb1985((m_cfg.calc.options478 & aga3::kOpt06PipeTaps) != 0, m_cfg.calc.diameter[1],
                                      m_cfg.calc.diameter[0]);
    const float before = m_cfg.calc.value492;
    if (std::memcmp(&before, &fb, sizeof fb) != 0) {
        m_cfg.calc.value492 = fb;
        LogEvent(60, &before, &fb, 4);
    }
    *request = 0;
}

int CVConeApp::LogInputChanges(const void* data)
{
    if (data == nullptr)
        return 12;
    TubeCalRef ref;
    std::memcpy(&ref, data, sizeof ref);
    if (ref.before == nullptr || ref.after == nullptr || IsRegisterNull(&ref.reg) || !(ref.reg == m_aga3.dpInput))
        return CtubeApp::LogInputChanges(data);
    // The DP input's calibration, its points in the order of their flag
    // bits; the cone run has no event for flag bit 8.
    static constexpr CalEvents kDpCal{673, {73, 155, 74, 156, 75}, 50, -1.0f, 708, 0};
    MpCalRecord before, after;
    std::memcpy(&before, ref.before, sizeof before);
    std::memcpy(&after, ref.after, sizeof after);
    after.state = static_cast<uint16_t>(after.state & ~0x100u);
    LogCalibrationEvents(before, after, kDpCal, nullptr);
    return 12;
}

bool CVConeApp::GetOptionFlag(uint8_t, uint16_t)
{
    return (m_cfg.calc.bits481 & kVConeOpt68Fpv) != 0;
}

// ---- Flow equation ----------------------------------------------------------------------------------

vcone::VConeFlowSettings CVConeApp::VConeSettings(const VConeConfig& cfg) const
{
    const CalcSettingsBlock& c = m_cfg.calc;
    vcone::VConeFlowSettings s{};
    s.coneDiameter = c.diameter[0];
    s.pipeDiameter = c.diameter[1];
    s.coneExpansion = c.value524;
    s.pipeExpansion = c.value528;
    s.baseTemp = c.baseTemperature;
    s.basePress = c.basePressure;
    s.flowMultiplier = c.value504;
    s.fixedCf = c.relativeDensity;
    s.zAir = c.zBase;
    s.config = &cfg;
    return s;
}

uint32_t CVConeApp::CalcFlowRate(Aga3CalcBlock& block)
{
    ApplyGasFactors(block);
    VConeCalcBlock b;
    std::memcpy(&b, &block, sizeof b);
    b.status &= static_cast<uint32_t>(kVConeStatusNx19Fallback | kVConeStatusBaseZ);
    const VConeConfig cfg = ComposeConfig();
    const vcone::VConeFlowSettings s = VConeSettings(cfg);
    aga3::Aga3CalcContext ctx = CalcContext();
    flowcalc::GasConditions gas;
    const uint32_t status = vcone::CalcFlowRate(b, s, ctx, &gas);
    m_gasSpeedOfSound = gas.speedOfSound;
    std::memcpy(&block, &b, sizeof b);
    return status;
}

aga3::Aga3PeriodQuantities CVConeApp::CalcPeriodAverages(Aga3CalcBlock& block, uint32_t seconds)
{
    VConeCalcBlock b;
    std::memcpy(&b, &block, sizeof b);
    vcone::CalcPeriodAverages(b, m_cfg.calc.value504, seconds);
    std::memcpy(&block, &b, sizeof b);
    aga3::Aga3PeriodQuantities q{};
    q.volume = b.periodVolume;
    q.energy = b.periodEnergy;
    q.mass = static_cast<double>(seconds) * b.qm / 3600.0;
    return q;
}

void CVConeApp::AddPeriodTotals(Aga3CalcBlock& block, double volume, double energy)
{
    Caga3App::AddPeriodTotals(block, volume, energy);
    // 7.7 is the cone run's running volume: it goes on from the last
    // period's block, not from the base's energy total.
    block.totals[2] = m_calc.totals[2] + volume;
}
