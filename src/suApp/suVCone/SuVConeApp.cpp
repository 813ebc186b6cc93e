// CsuVConeApp: construction, defaults, units, the class files and the
// period's flow equation.
#include "suApp/suVCone/SuVConeApp.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qxBaseApp/FileHeaders.h"
#include "qxCommon/AppLock.h"
#include "qxFile/qxFile.h"
#include "suApp/SuClassRun.h"
#include "suApp/suVCone/SuVConeOldLayouts.h"
#include "flowcalc/TubeZMethods.h"

namespace {

using OwnLock = AppLockHold;

// Maker part number of the cone equation (method 2).
constexpr int kPartNumber = 2100453;
constexpr int kPartRevision = 7;

constexpr uint8_t kUnitCodeInH2O = 1;   // pressure group
constexpr uint8_t kUnitCodeRankine = 2;  // temperature group
constexpr uint8_t kUnitCodeInch = 1;     // length group
constexpr uint8_t kUnitCodeLbm = 2;      // mass group
constexpr uint8_t kUnitCodeLbFt3 = 1;    // density group

// The SI per-second extension is sqrt(bar x mbar / K); these are the unit
// codes of bar and mbar in the pressure group.

bool WriteConeFile(const std::string& path, uint8_t type, const void* block, uint32_t size)
{
    // Room for the header, the 4-byte length and the block, which is exactly what
    // BuildConeFileBytes asks for.
    std::vector<uint8_t> buf(sizeof(FileHeader3) + 4 + size);
    const size_t n = suvcone::BuildConeFileBytes(buf.data(), buf.size(), type, block, size);
    return n != 0 && FileWriteAtomic(path.c_str(), buf.data(), static_cast<uint32_t>(n));
}

bool ReadConeFile(const std::string& path, uint8_t type, void* block, uint32_t size)
{
    // One byte more than a whole file: a longer file is not ours.
    std::vector<uint8_t> buf(sizeof(FileHeader3) + 4 + size + 1);
    // The count read is passed on as the file's size, so a short file fails the length test, and a
    // longer one fails it through the extra byte: 217 bytes after the length field do not match a
    // 216-byte block.
    const uint32_t n = FileRead(path.c_str(), buf.data(), static_cast<uint32_t>(buf.size()), 0);
    return suvcone::ReadConeFileBytes(buf.data(), n, type, block, size);
}

}  // namespace

namespace suvcone {

bool ReadConeFileBytes(const uint8_t* data, size_t size, uint8_t type, void* block, uint32_t blockSize)
{
    FileHeader3 h{};
    uint32_t length = 0;
    // This minimum size also protects the unsigned subtraction below, which would wrap round for a
    // file shorter than its header and length.
    if (data == nullptr || block == nullptr || size < sizeof h + sizeof length)
        return false;
    std::memcpy(&h, data, sizeof h);
    std::memcpy(&length, data + sizeof h, sizeof length);
    // The length must agree twice, as stored in the file and as counted from the bytes present.
    // Nothing is copied to block before all tests have passed.
    if (h.type != type || h.version < kSuVConeFileVersion || length != blockSize ||
        size - sizeof h - sizeof length != blockSize)
        return false;
    std::memcpy(block, data + sizeof h + sizeof length, blockSize);
    return true;
}

// Field by field copy into a zeroed block, so reserved bytes are written to the file as zeros.
// TakeData is its mirror: a field added to one needs its line in the other, or it is lost over a
// restart.
SuVConeDataFile ComposeData(const Aga3DpState& dp, const SuAga3Data& d, const float lastDaily[5])
{
    SuVConeDataFile f{};
    // The size comes from the struct member, because lastDaily as a parameter is a pointer and its
    // sizeof would not give the 20 bytes of the five floats.
    std::memcpy(f.lastDaily, lastDaily, sizeof f.lastDaily);
    // The file has 16 bits for the status: 0x10005 is stored as 0x0005, and the higher bits come
    // back as zero in TakeData.
    f.dpStatus = static_cast<uint16_t>(dp.status & 0xFFFF);
    f.dp = dp.dp;
    f.dpHeld = dp.dpUsed;
    f.day752 = dp.day752;
    f.day751 = dp.day751;
    f.value784 = dp.value784;
    f.value785 = dp.value785;
    f.value786 = dp.value786;
    f.dpRange = dp.dpRange;
    std::memcpy(f.inputFlags, d.inputFlags, sizeof f.inputFlags);
    f.carried8 = d.carried8;
    f.yesterdayEnergy = d.yesterdayEnergy;
    f.yesterdayMass = d.yesterdayMass;
    std::memcpy(f.periodTotal, d.periodTotal, sizeof f.periodTotal);
    f.todayMass = d.todayMass;
    f.yesterdayMassTotal = d.yesterdayMassTotal;
    std::memcpy(f.carried64, d.carried64, sizeof f.carried64);
    f.interval = d.interval;
    f.prevInterval = d.prevInterval;
    f.minute = d.minute;
    f.prevMinute = d.prevMinute;
    f.calcPeriod = d.calcPeriod;
    f.prevCalcPeriod = d.prevCalcPeriod;
    f.logPeriod = d.logPeriod;
    f.prevLogPeriod = d.prevLogPeriod;
    f.day = d.day;
    f.prevDay = d.prevDay;
    std::memcpy(f.monthMass, d.monthMass, sizeof f.monthMass);
    std::memcpy(f.prevMonthMass, d.prevMonthMass, sizeof f.prevMonthMass);
    return f;
}

// Overwrites the listed fields and leaves the rest of dp and d alone. The array copies take their
// length from the destination, so the arrays in SuAga3Data and in the file block must stay the
// same size.
void TakeData(const SuVConeDataFile& f, Aga3DpState& dp, SuAga3Data& d, float lastDaily[5])
{
    std::memcpy(lastDaily, f.lastDaily, sizeof f.lastDaily);
    dp.status = f.dpStatus;
    dp.dp = f.dp;
    dp.dpUsed = f.dpHeld;
    dp.day752 = f.day752;
    dp.day751 = f.day751;
    dp.value784 = f.value784;
    dp.value785 = f.value785;
    dp.value786 = f.value786;
    dp.dpRange = f.dpRange;
    std::memcpy(d.inputFlags, f.inputFlags, sizeof d.inputFlags);
    d.carried8 = f.carried8;
    d.yesterdayEnergy = f.yesterdayEnergy;
    d.yesterdayMass = f.yesterdayMass;
    std::memcpy(d.periodTotal, f.periodTotal, sizeof d.periodTotal);
    d.todayMass = f.todayMass;
    d.yesterdayMassTotal = f.yesterdayMassTotal;
    std::memcpy(d.carried64, f.carried64, sizeof d.carried64);
    d.interval = f.interval;
    d.prevInterval = f.prevInterval;
    d.minute = f.minute;
    d.prevMinute = f.prevMinute;
    d.calcPeriod = f.calcPeriod;
    d.prevCalcPeriod = f.prevCalcPeriod;
    d.logPeriod = f.logPeriod;
    d.prevLogPeriod = f.prevLogPeriod;
    d.day = f.day;
    d.prevDay = f.prevDay;
    std::memcpy(d.monthMass, f.monthMass, sizeof d.monthMass);
    std::memcpy(d.prevMonthMass, f.prevMonthMass, sizeof d.prevMonthMass);
}

size_t BuildConeFileBytes(uint8_t* out, size_t capacity, uint8_t type, const void* block, uint32_t blockSize)
{
    const size_t total = sizeof(FileHeader3) + 4 + blockSize;
    if (out == nullptr || block == nullptr || capacity < total)
        return 0;
    // Files are written with the current version, the lowest that ReadConeFileBytes accepts;
    // raising the constant therefore sends existing files to the older-layout readers.
    const FileHeader3 h{type, kSuVConeFileVersion};
    std::memcpy(out, &h, sizeof h);
    std::memcpy(out + sizeof h, &blockSize, 4);
    std::memcpy(out + sizeof h + 4, block, blockSize);
    return total;
}

}  // namespace suvcone

CqxBaseApp* CreateSuVConeApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CsuVConeApp(slot, rowText65, options65);
}

CsuVConeApp::CsuVConeApp(uint8_t appNo, char* rowText65, char* options65)
    : CsuAga3App(appNo, rowText65, options65, kSuVConeAppType, kSuVConeAppVersion, kSuVConeClassName)
{
}

CsuVConeApp::~CsuVConeApp() = default;

// Sets the cone's starting values in the settings, DP and table members. Initialize may run it
// twice in one start, so it has to be repeatable; it is, as it assigns fixed values and sets bits.
void CsuVConeApp::InitConeDefaults()
{
    CalcSettingsBlock& c = m_cfg.calc;
    // Method 2 is one of the two that CalcFlowRate accepts, and the one for which GetPartNumber
    // reports a number.
    c.calcMethod = 2;
    c.zMethod = kZAga8Gross;
    c.relativeDensity = 0.8f;  // fixed flow coefficient
    c.diameter[0] = 1.0f;
    c.diameter[1] = 2.067f;
    c.value492 = 210.23f;  // AGA-3 (1985) Fb, 7.76
    // These bits are added to what is already set; the other option bits keep their state.
    c.bits480 |= kAga3Opt07CdIteration | kAga3Opt07UpstreamTap;
    c.bits481 |= kAga3Opt08Expansion | kAga3Opt08Fpv;
    m_aga3.dpHigh = 2047.0f;
    m_aga3.dpLowRange = -3.0f;
    m_su.plateRefTemp = m_su.pipeRefTemp = 68.0f;
    m_su.tapType = iso5167::kTapFlange;
    m_table = VConeConfig{};
    // One point is in use, but all 16 get the same pair, so raising the count later meets a usable
    // coefficient of 0.8 and not zeros.
    m_table.count = 1;
    for (VConePoint& p : m_table.point)
        p = VConePoint{1.0f, 0.8f};
    m_configChanged = 1;
}

void CsuVConeApp::Initialize()
{
    // The orifice run's start reads the class files through this class;
    // a cold start (no meter-run files) then takes the cone's defaults.
    InitConeDefaults();
    // On a start that is not cold, what this call loaded from the files stays, since the defaults
    // are not applied again after it.
    CsuAga3App::Initialize();
    if (IsColdStart())
        InitConeDefaults();
    // Set on both kinds of start, after the settings have their final values, so that the flags
    // survive whatever the base start did with them.
    m_calc.recalc[0] = m_calc.recalc[1] = 1;
    m_configChanged = 1;
}

// The number belongs to the cone equation of method 2. With another method the text is made empty
// and 0 is returned, so a caller's buffer does not keep an old text.
int CsuVConeApp::GetPartNumber(char* out65)
{
    if (out65 == nullptr)
        return 0;
    if (m_cfg.calc.calcMethod != 2) {
        out65[0] = 0;
        return 0;
    }
    return suclassrun::FormatPartNumber(out65, kPartNumber, kPartRevision);
}

// ---- Units -------------------------------------------------------------------------------------------

void CsuVConeApp::ApplyUnitSettings()
{
    CsuAga3App::ApplyUnitSettings();
    // Without a unit table there are no records to derive factors from, and m_coneUnits keeps its
    // previous contents.
    if (!HasUnitTable())
        return;
    suvcone::SuVConeCalcUnits& u = m_coneUnits;
    u.si = CalcUnits();
    // Converting 1.0 gives the factor itself, which works because these scales share their zero: a
    // dimension record in mm gives about 0.03937. Temperature scales can differ in zero as well,
    // so TempLinear is used for them.
    u.dpToInH2O = ConvertFromUnit(kSuRecDp, kUnitCodeInH2O, 0, 1.0f);
    u.dimensionToInch = ConvertFromUnit(kSuRecDimension, kUnitCodeInch, 0, 1.0f);
    u.tempToR = TempLinear(kSuRecTemp, kUnitCodeRankine);
    UnitRecord mass{}, density{};
    GetUnitRecord(kSuRecMassPeriod, &mass);
    GetUnitRecord(kSuRecDensity, &density);
    // The factor is a ratio of two conversions into the same record, so the record's own unit
    // cancels out. With a record in tonnes, 1 kg is 0.001 and 1 lb about 0.00045359, which gives
    // 0.45359. A zero divisor leaves the factor at 1.
    const double kgInRecord = ConvertToRecord(0, 0, &mass, 1.0f);
    u.lbToKg = kgInRecord != 0.0 ? ConvertToRecord(kUnitCodeLbm, 0, &mass, 1.0f) / kgInRecord : 1.0;
    const double kgM3InRecord = ConvertToRecord(0, 0, &density, 1.0f);
    const double lbFt3InRecord = ConvertToRecord(kUnitCodeLbFt3, 0, &density, 1.0f);
    // The ratio is the other way round here, from metric to lb/ft3: with a record in kg/m3 it is 1
    // / 16.018, about 0.0624.
    u.kgM3ToLbFt3 = lbFt3InRecord != 0.0 ? kgM3InRecord / lbFt3InRecord : 1.0;
}

// ---- Files -------------------------------------------------------------------------------------------

SuVConeConfigFile CsuVConeApp::ComposeConfig() const
{
    // Zeroed first, so the reserved bytes go into the file as zeros. The values come from three
    // members, m_su, m_aga3 and m_table, so the caller should hold the app lock for a consistent
    // set, as WriteClassConfig does.
    SuVConeConfigFile c{};
    c.fixedReynolds = m_su.fixedReynolds;
    c.spRange[0] = m_su.spLow;
    c.spRange[1] = m_su.spHigh;
    c.tRange[0] = m_su.tLow;
    c.tRange[1] = m_su.tHigh;
    c.dpRange[0] = m_su.dpLow;
    c.dpRange[1] = m_su.dpHigh;
    c.energyBasis = m_su.heatingBasis;
    c.tapType = m_su.tapType;
    c.pipeRefTemp = m_su.pipeRefTemp;
    c.coneRefTemp = m_su.plateRefTemp;
    c.descriptorByte = m_su.descriptorByte;
    c.descriptorWord = m_su.descriptorWord;
    c.dpInput = m_aga3.dpInput;
    c.dpFallback = m_aga3.value755;
    c.dpLow = m_aga3.dpLow;
    c.dpHigh = m_aga3.dpHigh;
    c.dpCutoff = m_aga3.dpCutoff;
    c.dpNegative = m_aga3.dpLowRange;
    c.coneType = m_table.waferCone;
    c.pointCount = m_table.count;
    std::memcpy(c.point, m_table.point, sizeof c.point);
    return c;
}

// Counterpart of ComposeConfig; both must name the same fields. Apart from the point count, values
// are taken over without a range check.
void CsuVConeApp::TakeConfig(const SuVConeConfigFile& c)
{
    m_su.fixedReynolds = c.fixedReynolds;
    m_su.spLow = c.spRange[0];
    m_su.spHigh = c.spRange[1];
    m_su.tLow = c.tRange[0];
    m_su.tHigh = c.tRange[1];
    m_su.dpLow = c.dpRange[0];
    m_su.dpHigh = c.dpRange[1];
    m_su.heatingBasis = c.energyBasis;
    m_su.tapType = c.tapType;
    m_su.pipeRefTemp = c.pipeRefTemp;
    m_su.plateRefTemp = c.coneRefTemp;
    m_su.descriptorByte = c.descriptorByte;
    m_su.descriptorWord = c.descriptorWord;
    m_aga3.dpInput = c.dpInput;
    m_aga3.value755 = c.dpFallback;
    m_aga3.dpLow = c.dpLow;
    m_aga3.dpHigh = c.dpHigh;
    m_aga3.dpCutoff = c.dpCutoff;
    m_aga3.dpLowRange = c.dpNegative;
    m_table.waferCone = c.coneType;
    // A count from the file past the table is the whole table.
    m_table.count = c.pointCount > 16 ? int16_t{16} : (c.pointCount < 0 ? int16_t{0} : c.pointCount);
    // All 16 points are copied whatever the count says, so points beyond it survive a save and
    // reload. With the limits above, a count of 20 becomes 16 and -1 becomes 0.
    std::memcpy(m_table.point, c.point, sizeof m_table.point);
}

// The settings are copied under the lock and written after it is released, so file access does not
// hold up other users of the app. If the lock is not obtained, the file is left as it is.
bool CsuVConeApp::WriteClassConfig()
{
    SuVConeConfigFile c;
    {
        OwnLock lock(this);
        if (!lock)
            return false;
        c = ComposeConfig();
    }
    return WriteConeFile(ClassConfigPath(), m_type, &c, sizeof c);
}

// Tries the current layout first. That reader refuses header versions below 2, which then go to
// the older reader. If both refuse, false is returned and the settings in memory are unchanged.
bool CsuVConeApp::ReadClassConfig()
{
    SuVConeConfigFile c{};
    if (ReadConeFile(ClassConfigPath(), m_type, &c, sizeof c)) {
        TakeConfig(c);
        return true;
    }
    return ReadOldClassConfig();
}

bool CsuVConeApp::ReadOldClassConfig()
{
    // The converter writes its result straight over the bytes of a SuVConeConfigFile, so the two
    // sizes have to match.
    static_assert(kSuVConeOldConfigSize == sizeof(SuVConeConfigFile));
    std::vector<uint8_t> old(sizeof(FileHeader3) + kSuVConeOldConfigSize);
    const uint32_t n = FileRead(ClassConfigPath().c_str(), old.data(), static_cast<uint32_t>(old.size()), 0);
    SuVConeConfigFile c{};
    if (!SuVConeReadOldConfig(old.data(), n, m_type, reinterpret_cast<uint8_t*>(&c)))
        return false;
    TakeConfig(c);
    return true;
}

namespace {

// The volume block is these two structs back to back, 888 bytes of calc block and 464 of results.
// A change in either size changes the file layout and stops the build here.
static_assert(sizeof(Aga3CalcBlock) + sizeof(SuAga3Results) == kSuVConeVolumeSize);

}  // namespace

// State, totals and last results are copied under a single lock, so the two files describe the
// same moment although they are written one after the other.
bool CsuVConeApp::WriteClassData()
{
    SuVConeDataFile dat;
    std::vector<uint8_t> vol(kSuVConeVolumeSize, 0);
    {
        OwnLock lock(this);
        if (!lock)
            return false;
        dat = suvcone::ComposeData(m_dp, m_suData, m_lastDaily);
        std::memcpy(vol.data(), &m_calc, sizeof m_calc);
        std::memcpy(vol.data() + sizeof m_calc, &m_suRes, sizeof m_suRes);
    }
    // Both writes are carried out even if the first fails; the result is true only when both
    // succeeded.
    const bool a = WriteConeFile(ClassDataPath(), m_type, &dat, kSuVConeDataSize);
    const bool b = WriteConeFile(ClassVolumePath(), m_type, vol.data(), kSuVConeVolumeSize);
    return a && b;
}

// Both files are read into locals before any member changes, so a good data file with a bad volume
// file is not half applied. That case goes on to ReadOldClassData, which refuses the current
// version, and the result is false.
bool CsuVConeApp::ReadClassData()
{
    SuVConeDataFile dat{};
    std::vector<uint8_t> vol(kSuVConeVolumeSize);
    if (!ReadConeFile(ClassDataPath(), m_type, &dat, kSuVConeDataSize) ||
        !ReadConeFile(ClassVolumePath(), m_type, vol.data(), kSuVConeVolumeSize))
        return ReadOldClassData();
    suvcone::TakeData(dat, m_dp, m_suData, m_lastDaily);
    std::memcpy(&m_calc, vol.data(), sizeof m_calc);
    std::memcpy(&m_suRes, vol.data() + sizeof m_calc, sizeof m_suRes);
    return true;
}

bool CsuVConeApp::ReadOldClassData()
{
    // The older data file holds both records and there is no VOL file.
    std::vector<uint8_t> old(sizeof(FileHeader3) + kSuVConeOldStateSize + kSuVConeOldResultsSize);
    const uint32_t n = FileRead(ClassDataPath().c_str(), old.data(), static_cast<uint32_t>(old.size()), 0);
    FileHeader3 h{};
    if (n < sizeof h)
        return false;
    std::memcpy(&h, old.data(), sizeof h);
    // Accepts just this app type with a version below the current one, so a damaged file of the
    // current layout is not taken for an older one.
    if (h.type != m_type || h.version >= kSuVConeFileVersion)
        return false;
    // Bytes no older field names keep what the blocks hold.
    SuVConeDataFile dat = suvcone::ComposeData(m_dp, m_suData, m_lastDaily);
    // The results buffer starts from the present members too, so what the converter does not write
    // is copied back unchanged.
    std::vector<uint8_t> vol(kSuVConeVolumeSize, 0);
    std::memcpy(vol.data(), &m_calc, sizeof m_calc);
    std::memcpy(vol.data() + sizeof m_calc, &m_suRes, sizeof m_suRes);
    // The converter is told the calculation method, so the configuration has to be in place before
    // the class data is read.
    const bool ok = SuVConeReadOldData(old.data() + sizeof h, n - sizeof h, m_cfg.calc.calcMethod,
                                       reinterpret_cast<uint8_t*>(&dat), vol.data());
    suvcone::TakeData(dat, m_dp, m_suData, m_lastDaily);
    if (ok) {
        std::memcpy(&m_calc, vol.data(), sizeof m_calc);
        std::memcpy(&m_suRes, vol.data() + sizeof m_calc, sizeof m_suRes);
    }
    return ok;
}

// ---- The period ----------------------------------------------------------------------------------------

uint32_t CsuVConeApp::CalcFlowRate(Aga3CalcBlock& b)
{
    // Methods 2 and 10 have a cone equation. For others the two rates are zeroed, the status is
    // returned as it came in, and the outputs kept from the last calculation are not touched.
    if (b.method != 2 && b.method != 10) {
        // Registers and records stay; no flow without a cone equation.
        b.qm = b.Qb = 0.0f;
        return b.status;
    }
    // Runs before CalcSettings, which also takes b, so the settings are built from the block after
    // the gas factors have been applied.
    ApplyGasFactors(b);
    suvcone::SuVConeCalcSettings s{};
    s.base = CalcSettings(b);
    // The table is passed by address and not copied, so m_table must not change while the equation
    // runs.
    s.table = &m_table;
    aga3::Aga3CalcContext ctx = CalcContext();
    suvcone::SuVConeCalcOutputs out{};
    // The namespace is needed: this is the free function with the cone equation, not a call of
    // this method to itself.
    const uint32_t status = suvcone::CalcFlowRate(b, s, m_coneUnits, ctx, &out);
    // The complete outputs stay available through LastOutputs. The density and Reynolds number
    // also go into m_suRes, which WriteClassData saves, so those survive a restart.
    m_lastOut = out;
    m_flowingDensity = out.flowingDensity;
    m_gasSpeedOfSound = out.speedOfSound;
    m_suRes.flowingDensity = out.flowingDensity;
    m_suRes.reynolds = out.pipeReynolds;
    // Uses the settings that were just calculated with, so the stored references match the stored
    // results.
    suclassrun::StoreReferences(m_suRes, m_su.heatingBasis, s.base);
    return status;
}
