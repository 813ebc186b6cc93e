// CsuNozzleApp: construction, defaults, the fluid settings, the class files,
// the inputs of a second and the period's flow equation.
#include "suApp/suNozzle/SuNozzleApp.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "qxBaseApp/FileHeaders.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxFile/qxFile.h"
#include "suApp/SuClassRun.h"
#include "flowcalc/aga3/Aga3Equations.h"

namespace {

using OwnLock = AppLockHold;

// The part number and revision are only formatted into text by GetPartNumber; the file layout
// versions are separate constants in kFiles.
constexpr int kPartNumber = 2101106;
constexpr int kPartRevision = 5;

constexpr uint8_t kByteArray = 31;
constexpr uint8_t kFloatArray = 32;
constexpr uint8_t kCurrentValuesArray = 81;
constexpr uint8_t kSetupArray = 82;
constexpr uint8_t kDownloadArray = 90;
constexpr uint8_t kPackedLogPeriodArray = 246, kPackedDailyArray = 247;
constexpr uint8_t kLogPeriodArray = 250, kDailyArray = 251;
constexpr uint16_t kByteCount = 8;
constexpr uint16_t kFloatCount = 24;
// Registers 31.0 to 31.2 stay with the base class; 31.3 up to kByteCount - 1 = 31.7 are the fluid
// settings handled here.
constexpr uint16_t kFirstFluidByte = 3;
// Change events of 31.3-31.7.
constexpr uint16_t kFluidEvents[] = {675, 676, 677, 678, 679};
// One bit per method number: 1 << 2 is 0x0004 and 1 << 10 is 0x0400, together 0x0404.
constexpr uint16_t kMethodsNozzleAndIso = 0x0404;  // methods 2 and 10

// The config and data writers and readers below all pass this one table, so a changed layout needs
// its version and size changed here and in the static_asserts further down.
constexpr suclassrun::ClassFiles kFiles{kSuNozzleAppType,      kSuNozzleCfgVersion,    kSuNozzleDataVersion,
                                       kSuNozzleBlockVersion,  kSuNozzleConfigFileSize, kSuNozzleDataFileSize,
                                       kSuNozzleVolumeFileSize};

}  // namespace

namespace sunozzle {

bool ReadClassFileBytes(const uint8_t* data, size_t size, suaga3::ClassFileBlocks blocks)
{
    // No older layout of this run to convert.
    return suaga3::ReadClassFileBytes(data, size, kSuNozzleAppType, blocks) == suaga3::FileReadResult::Taken;
}

}  // namespace sunozzle

// The type argument is ignored: the constructor passes kSuNozzleAppType itself.
CqxBaseApp* CreateSuNozzleApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CsuNozzleApp(slot, rowText65, options65);
}

CsuNozzleApp::CsuNozzleApp(uint8_t appNo, char* rowText65, char* options65)
    : CsuAga3App(appNo, rowText65, options65, kSuNozzleAppType, kSuNozzleAppVersion, kSuNozzleClassName)
{
}

CsuNozzleApp::~CsuNozzleApp() = default;

// The base sets its own sizes first and the two shorter records then replace them. In the other
// order the orifice run's sizes would stand.
void CsuNozzleApp::SetRecordSizes()
{
    CsuAga3App::SetRecordSizes();
    m_lprSize = m_lprFileSize = kSuNozzleLogPeriodSize;
    m_dailySize = m_dailyFileSize = kSuNozzleDailySize;
}

void CsuNozzleApp::Initialize()
{
    // The defaults go in before the base's start-up, so settings that TakeConfig brings in during
    // that call are kept. Resetting m_fluid afterwards would wipe them.
    m_fluid = sunozzle::SuNozzleCalcSettings{};
    CsuAga3App::Initialize();
    // Assigned after the base's Initialize so that this run's method mask is the one that stands.
    m_state.methodMask[0] = kMethodsNozzleAndIso;
    // Set on every start, whatever the file held.
    m_fluid.fixedLiquidDensity = sunozzle::kDefaultLiquidDensity;
    m_calc.recalc[0] = m_calc.recalc[1] = 1;
    m_configChanged = 1;
}

int CsuNozzleApp::GetPartNumber(char* out65)
{
    return suclassrun::FormatPartNumber(out65, kPartNumber, kPartRevision);
}

// ---- Registers -----------------------------------------------------------------------------------------

int CsuNozzleApp::RegisterSize(uint8_t array, uint16_t index)
{
    // Only method 2 has the nozzle layouts; any other method number gets the ISO sizes for setup
    // and download.
    const bool nozzle = m_cfg.calc.calcMethod == 2;
    if (m_orificeSizes)
        return CsuAga3App::RegisterSize(array, index);
    switch (array) {
    case kCurrentValuesArray: return static_cast<int>(kSuNozzleCurrentValuesSize);
    case kSetupArray: return static_cast<int>(nozzle ? kSuNozzleSetupSize : kSuNozzleSetupSizeIso);
    // For ISO the register is 319 bytes, while ApplyNozzleSetupDownload already accepts 317 and
    // passes on just those 317.
    case kDownloadArray: return static_cast<int>(nozzle ? kSuNozzleDownload : kSuNozzleDownloadSizeIso);
    case kPackedLogPeriodArray: return kSuNozzlePackedLogPeriodSize;
    case kPackedDailyArray: return kSuNozzlePackedDailySize;
    default:
        return CsuAga3App::RegisterSize(array, index);
    }
}

// Returns the bytes delivered, or 0 for a null buffer, an index outside this run's registers or a
// lock that was not obtained. The cases built from this class's own members take the lock here,
// since the Build and GetByteRegister helpers expect it to be held; GetPackedRecord takes it
// itself.
int CsuNozzleApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (out == nullptr)
        return 0;
    switch (array) {
    case kByteArray: {
        if (index < kFirstFluidByte)
            return CsuAga3App::RegisterGet(array, index, out, access);
        OwnLock lock(this);
        return lock ? GetByteRegister(index, out, access) : 0;
    }
    case kFloatArray:
        // Indices from 24 up answer 0 here and do not reach the base class.
        return index < kFloatCount ? CsuAga3App::RegisterGet(array, index, out, access) : 0;
    case kCurrentValuesArray: {
        OwnLock lock(this);
        return lock ? BuildNozzleCurrentValues(static_cast<uint8_t*>(out), access.size) : 0;
    }
    case kSetupArray: {
        OwnLock lock(this);
        return lock ? BuildNozzleSetupRecord(static_cast<uint8_t*>(out), access.size) : 0;
    }
    case kPackedLogPeriodArray:
    case kPackedDailyArray:
        return GetPackedRecord(array, index, out, access);
    default:
        return CsuAga3App::RegisterGet(array, index, out, access);
    }
}

int CsuNozzleApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (in == nullptr)
        return 0;
    switch (array) {
    case kByteArray: {
        if (index < kFirstFluidByte)
            return CsuAga3App::RegisterSet(array, index, in, access);
        OwnLock lock(this);
        if (!lock)
            return 0;
        m_configChanged = 1;
        return SetByteRegister(index, in, access);
    }
    case kFloatArray:
        return index < kFloatCount ? CsuAga3App::RegisterSet(array, index, in, access) : 0;
    case kDownloadArray: {
        QxDownloadRequest d;
        // The request is unpacked before the lock is taken, so a malformed one returns without
        // marking the configuration as changed.
        if (!suclassrun::TakeDownloadRequest(in, access, d))
            return 0;
        OwnLock lock(this);
        if (!lock)
            return 0;
        m_configChanged = 1;
        return ApplyNozzleSetupDownload(d.bytes, d.length);
    }
    default:
        return CsuAga3App::RegisterSet(array, index, in, access);
    }
}

int CsuNozzleApp::GetByteRegister(uint16_t index, void* out, const RegAccess& access)
{
    // The three leading zeros only keep position equal to register index: 31.4 reads v[4], the
    // fluid. RegisterGet sends indices 0 to 2 to the base, so the zeros are not served.
    const uint8_t v[kByteCount] = {0, 0, 0, m_fluid.volumeAtBase, m_fluid.fluid, m_fluid.useFixedDensity,
                                   m_fluid.fixedOnTableFailure, m_fluid.waterViscosity};
    return index < kByteCount ? RegPut(out, access, &v[index], 1) : 0;
}

int CsuNozzleApp::SetByteRegister(uint16_t index, const void* in, const RegAccess& access)
{
    if (index < kFirstFluidByte || index >= kByteCount || access.size < 1)
        return 0;
    // The order must match kFluidEvents, the offsets in ApplyNozzleSetupDownload and the array in
    // GetByteRegister. Index 5, for example, gives position 2: useFixedDensity with event 677.
    uint8_t* fields[] = {&m_fluid.volumeAtBase, &m_fluid.fluid, &m_fluid.useFixedDensity,
                         &m_fluid.fixedOnTableFailure, &m_fluid.waterViscosity};
    uint8_t& field = *fields[index - kFirstFluidByte];
    const uint8_t before = field, after = *static_cast<const uint8_t*>(in);
    field = after;
    // Writing the value already held logs no event, but the recalculation below is still
    // requested.
    if (before != after)
        LogRegisterChange(kFluidEvents[index - kFirstFluidByte], &before, &after, 1);
    // A fluid change moves the base density too.
    m_calc.recalc[1] = 1;
    m_state.recalcRequest = 1;
    OnCalcSettingChanged();
    return 1;
}

// ---- Records -------------------------------------------------------------------------------------------

int CsuNozzleApp::PackLogPeriodRecord(uint8_t* record)
{
    // The 16 bytes at 40-55 move to 38-53, then 54-57 are zeroed, giving 58. The ranges overlap,
    // hence memmove, and the move must come first because zeroing would destroy source bytes 54
    // and 55. The buffer must hold 58 bytes although the log's record has 56.
    std::memmove(record + 38, record + 40, kSuNozzleLogPeriodSize - 40u);
    std::memset(record + kSuNozzlePackedLogPeriodSize - 4, 0, 4);
    return kSuNozzlePackedLogPeriodSize;
}

int CsuNozzleApp::PackDailyRecord(uint8_t* record)
{
    // Same scheme: 16 bytes at 104-119 move to 101-116, then 117-120 are zeroed, giving 121.
    // Source bytes 117-119 lie in the zeroed range, so the order matters here too.
    std::memmove(record + 101, record + 104, kSuNozzleDailySize - 104u);
    std::memset(record + kSuNozzlePackedDailySize - 4, 0, 4);
    return kSuNozzlePackedDailySize;
}

int CsuNozzleApp::GetPackedRecord(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    const bool daily = array == kPackedDailyArray;
    const uint32_t size = daily ? kSuNozzleDailySize : kSuNozzleLogPeriodSize;
    // Sized for the largest of the four forms: 120 bytes raw or 121 packed for a day, 56 or 58 for
    // a log period.
    uint8_t rec[kSuNozzlePackedDailySize] = {};
    OwnLock lock(this);
    // The whole record as the log keeps it (the base counts the places
    // back), then packed in a buffer that holds the packed form.
    if (!lock || CsuAga3App::RegisterGet(daily ? kDailyArray : kLogPeriodArray, index, rec, RegAccess(size)) !=
                     static_cast<int>(size))
        return 0;
    const int n = daily ? PackDailyRecord(rec) : PackLogPeriodRecord(rec);
    return RegPut(out, access, rec, static_cast<uint32_t>(n));
}

int CsuNozzleApp::BuildNozzleCurrentValues(uint8_t* out, uint32_t capacity)
{
    if (out == nullptr || capacity < kSuNozzleCurrentValuesSize)
        return 0;
    // The orifice run's record up to its method information, with the
    // nozzle's factors of the stored block in place of the orifice's.
    uint8_t su[kSuAga3CurrentValuesSize] = {};
    // RegisterSize is virtual and would give the shorter nozzle sizes to the base's builder; the
    // flag makes it answer with the orifice run's. It is cleared before the result is checked, so
    // a failed build cannot leave it set.
    m_orificeSizes = true;
    const int n = BuildSuCurrentValuesRecord(su, sizeof su);
    m_orificeSizes = false;
    if (n <= 0)
        return 0;
    std::memcpy(out, su, kSuNozzleCurrentValuesSize);
    const Aga3CalcBlock& b = m_calc;
    // Seven floats fill bytes 178-205, so the order of this list is the record's layout.
    const float factors[7] = {b.FIp, b.Ev, b.d, b.D, b.baseDensity, b.qm, b.Cd};
    std::memcpy(out + 178, factors, sizeof factors);
    return static_cast<int>(kSuNozzleCurrentValuesSize);
}

int CsuNozzleApp::BuildNozzleSetupRecord(uint8_t* out, uint32_t capacity)
{
    const bool nozzle = m_cfg.calc.calcMethod == 2;
    const uint32_t size = nozzle ? kSuNozzleSetupSize : kSuNozzleSetupSizeIso;
    if (out == nullptr || capacity < size)
        return 0;
    // The orifice run's record up to the end of its substitution section
    // (S + 40; it has the ISO tap section for method 10 only).
    const uint8_t method = m_cfg.calc.calcMethod;
    // Any method other than 2 is presented to the base's builder as 10, to get the layout with the
    // ISO tap section. The live setting is changed for the length of that call, which is why the
    // caller must hold the lock, and it is restored before the result is checked.
    if (!nozzle)
        m_cfg.calc.calcMethod = 10;
    uint8_t su[kSuAga3SetupSizeIso] = {};
    m_orificeSizes = true;
    const int n = BuildSuSetupRecord(su, sizeof su);
    m_orificeSizes = false;
    m_cfg.calc.calcMethod = method;
    if (n <= 0)
        return 0;
    // With method 2 the copied part ends at 318 + 40 = 358 and the fluid bytes fill out the record
    // to 365, with 360 and 361 left zero. With ISO it ends at 373, and the last 7 of the 380 bytes
    // stay zero: the fluid settings are not reported there.
    const uint32_t sec = nozzle ? 318 : 333;
    std::memset(out, 0, size);
    std::memcpy(out, su, sec + 40);
    if (nozzle) {
        out[sec + 40] = m_fluid.volumeAtBase;
        out[sec + 41] = m_fluid.fluid;
        out[sec + 44] = m_fluid.useFixedDensity;
        out[sec + 45] = m_fluid.fixedOnTableFailure;
        out[sec + 46] = m_fluid.waterViscosity;
    }
    return static_cast<int>(size);
}

int CsuNozzleApp::ApplyNozzleSetupDownload(const uint8_t* in, uint32_t length)
{
    // The length test comes first because the layout number is read from byte 3.
    if (in == nullptr || length < 4)
        return 0;
    const uint8_t layout = in[3];
    if ((layout != 2 && layout != 10) || length < (layout == 2 ? kSuNozzleDownload : kSuNozzleDownloadIso))
        return 0;
    if (layout == 2) {
        // The fluid section starts at 257, and these are its bytes 40, 41, 44, 45 and 46, the same
        // spacing as in the setup record. The last one, 303, is just inside the 304-byte minimum.
        // Going through SetByteRegister logs each changed setting like a single register write. An
        // ISO download leaves the fluid settings as they are.
        const uint32_t at[] = {297, 298, 301, 302, 303};
        for (uint16_t i = 0; i < 5; ++i)
            SetByteRegister(static_cast<uint16_t>(kFirstFluidByte + i), in + at[i], RegAccess(1));
    }
    // The rest is the orifice run's download of the same layout, without
    // the calibration tail it takes from longer records.
    const uint32_t part = layout == 2 ? kSuNozzleDownload : kSuNozzleDownloadIso;
    return CsuAga3App::ApplySuSetupDownload(in, part) > 0 ? 1 : 0;
}

// ---- Files -------------------------------------------------------------------------------------------

SuNozzleConfig CsuNozzleApp::ComposeConfig() const
{
    // Zero-initialised so that the reserved bytes go to the file as zeros.
    SuNozzleConfig c{};
    // Only the first 44 bytes of SuAga3Settings are stored; anything beyond them in m_su is not
    // kept by this file.
    std::memcpy(c.orifice, &m_su, sizeof c.orifice);
    c.volumeAtBase = m_fluid.volumeAtBase;
    c.fluid = m_fluid.fluid;
    c.useFixedDensity = m_fluid.useFixedDensity;
    c.fixedOnFailure = m_fluid.fixedOnTableFailure;
    c.waterViscosity = m_fluid.waterViscosity;
    c.fixedLiquidDensity = m_fluid.fixedLiquidDensity;
    return c;
}

// The inverse of ComposeConfig; a field added to one must be added to the other. Members of m_su
// past byte 44 and the other members of m_fluid keep their values.
void CsuNozzleApp::TakeConfig(const SuNozzleConfig& c)
{
    std::memcpy(&m_su, c.orifice, sizeof c.orifice);
    m_fluid.volumeAtBase = c.volumeAtBase;
    m_fluid.fluid = c.fluid;
    m_fluid.useFixedDensity = c.useFixedDensity;
    m_fluid.fixedOnTableFailure = c.fixedOnFailure;
    m_fluid.waterViscosity = c.waterViscosity;
    m_fluid.fixedLiquidDensity = c.fixedLiquidDensity;
}

bool CsuNozzleApp::WriteClassConfig()
{
    Aga3Config base;
    SuNozzleConfig c;
    {
        // Both blocks are copied under one hold of the lock, so they belong together, and the file
        // is written after it is released.
        OwnLock lock(this);
        if (!lock)
            return false;
        base = m_aga3;
        c = ComposeConfig();
    }
    return suclassrun::WriteConfigFile(ClassConfigPath(), kFiles, base, &c, sizeof c);
}

bool CsuNozzleApp::ReadClassConfig()
{
    // Read into a local first: m_su and m_fluid change only when the whole read succeeded. No lock
    // is taken here.
    SuNozzleConfig c{};
    if (!suclassrun::ReadConfigFile(ClassConfigPath(), kFiles, m_aga3, &c, sizeof c))
        return false;
    TakeConfig(c);
    return true;
}

// The config file adds up as 3 + 4 + 32 + 7 + 56 = 102 bytes.
static_assert(sizeof(FileHeader3) + 4 + sizeof(Aga3Config) + sizeof(FileHeader7) + sizeof(SuNozzleConfig) ==
              kSuNozzleConfigFileSize);
// 3 + 4 + 128 + 7 + 600 = 742 bytes.
static_assert(sizeof(FileHeader3) + 4 + sizeof(Aga3DpState) + sizeof(FileHeader7) + sizeof(SuAga3Data) ==
              kSuNozzleDataFileSize);
// 3 + 4 + 888 + 7 + 464 = 1366 bytes.
static_assert(sizeof(FileHeader3) + 4 + sizeof(Aga3CalcBlock) + sizeof(FileHeader7) + sizeof(SuAga3Results) ==
              kSuNozzleVolumeFileSize);

bool CsuNozzleApp::WriteClassData()
{
    Aga3DpState dp;
    SuAga3Data data;
    std::vector<uint8_t> calc(sizeof(Aga3CalcBlock));
    SuAga3Results res;
    {
        // One hold of the lock covers all four blocks, so the data and volume files describe the
        // same moment; the writing itself runs without the lock.
        OwnLock lock(this);
        if (!lock)
            return false;
        dp = m_dp;
        data = m_suData;
        std::memcpy(calc.data(), &m_calc, sizeof m_calc);
        res = m_suRes;
    }
    return suclassrun::WriteDataFiles(ClassDataPath(), ClassVolumePath(), kFiles, {&dp, &data, calc.data()}, &res,
                                      sizeof res);
}

bool CsuNozzleApp::ReadClassData()
{
    // Reads straight into the live members and takes no lock, unlike the writer.
    return suclassrun::ReadDataFiles(ClassDataPath(), ClassVolumePath(), kFiles, {&m_dp, &m_suData, &m_calc},
                                     &m_suRes, sizeof m_suRes);
}

// ---- The period ----------------------------------------------------------------------------------------

float CsuNozzleApp::SecondExtension(double pBar, double dpMbar, double tempK)
{
    if (m_fluid.fluid != sunozzle::kFluidLiquid)
        return CsuAga3App::SecondExtension(pBar, dpMbar, tempK);
    // A DP of 100 mbar gives 10. Zero, negative and NaN fail the comparison and infinity fails
    // isfinite, so each of them adds 0 to the period. Pressure and temperature are not used for a
    // liquid.
    return dpMbar > 0.0 && std::isfinite(dpMbar) ? suaga3::Narrow(std::sqrt(dpMbar)) : 0.0f;
}

uint32_t CsuNozzleApp::CalcFlowRate(Aga3CalcBlock& b)
{
    // Runs before CalcSettings reads the same block two lines down.
    ApplyGasFactors(b);
    // Works on a copy: the base part is filled in for this period only and m_fluid is left alone.
    sunozzle::SuNozzleCalcSettings s = m_fluid;
    s.base = CalcSettings(b);
    aga3::Aga3CalcContext ctx = CalcContext();
    sunozzle::SuNozzleCalcOutputs out{};
    // The namespace is needed to reach the free function; the bare name would find this method.
    const uint32_t status = sunozzle::CalcFlowRate(b, s, m_units, ctx, &out);
    // The outputs are stored whatever the status says, so readers of LastOutputs see the latest
    // calculation, starting from zeros and not from the previous period's values.
    m_lastOut = out;
    m_flowingDensity = out.flowingDensity;
    m_gasSpeedOfSound = out.speedOfSound;
    m_suRes.flowingDensity = out.flowingDensity;
    m_suRes.reynolds = out.pipeReynolds;
    suclassrun::StoreReferences(m_suRes, m_su.heatingBasis, s.base);
    return status;
}
