// CsuAga3App: construction, start, units, the class files, the cycle and
// the period quantities, the class fields of the records.
#include "suApp/suAga3/SuAga3App.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qxCommon/AppLock.h"
#include "qxBaseApp/qxRegister.h"
#include "qxFile/qxFile.h"
#include "suApp/SuClassRun.h"
#include "suApp/SuClassRunInputs.h"
#include "flowcalc/iso5167/Iso5167Orifice.h"
#include "suApp/suAga3/SuAga3OldLayouts.h"
#include "tubeApp/tubeApp/TubeOldLayouts.h"
#include "tubeApp/gasFactors/GasFactors.h"
#include "tubeApp/tubeApp/TubeInputServices.h"
#include "qxCommon/ByteHelpers.h"

namespace {

using OwnLock = AppLockHold;

// Maker part numbers of the run by method (revision 9).
constexpr int kPartNumber1992 = 2100420;
constexpr int kPartNumber2013 = 2100429;
constexpr int kPartNumberIso = 2100430;
constexpr int kPartRevision = 9;

// Largest class file read back.
constexpr int64_t kMaxClassFileBytes = 65536;

constexpr uint8_t kGaugeBit = 0x02;  // of the fallback option byte (optionBits)

// Record fields are addressed by byte offset and need not be aligned, so they go through the byte
// helpers instead of a cast pointer.
template <typename T>
void Put(uint8_t* p, size_t offset, T v)
{
    StoreLe(p, offset, v);
}
template <typename T>
T Get(const uint8_t* p, size_t offset)
{
    return LoadLe<T>(p, offset);
}

// Both ends are excluded. It serves as a tolerance window around a stored float: 7.95f is not
// exactly 7.95 as a double, but it lies between 7.94 and 7.96.
bool InRange(double v, double lo, double hi) { return v > lo && v < hi; }

// One temperature-range table; the kelvin pair is the degF pair (-300 and
// 1100 degF) in kelvin.
constexpr float kTempRanges[4][2] = {
    {-184.44f, 593.33f}, {-300.0f, 1100.0f}, {159.67f, 1559.67f}, {88.70556f, 866.48f}};

// Fills out with at most kMaxClassFileBytes and shrinks it to the bytes actually read, so the
// parsers see the true length after a short read. An empty or unreadable file gives false; a
// longer file is cut at the limit.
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

}  // namespace

// Rows follow the temperature unit codes 0 degC, 1 degF, 2 degR and 3 K; a code above 3 falls back
// to the degF row. The pointer is to a static table and stays valid.
const float* SuAga3TemperatureRange(uint8_t unit)
{
    return kTempRanges[unit < 4 ? unit : 1];
}

// The first argument is ignored. The object is created with new and nothing here keeps it, so the
// caller has to take charge of it.
CqxBaseApp* CreateSuAga3App(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CsuAga3App(slot, rowText65, options65);
}

CsuAga3App::CsuAga3App(uint8_t appNo, char* rowText65, char* options65)
    : Caga3App(appNo, rowText65, options65, kSuAga3AppType, kSuAga3AppVersion, kSuAga3ClassName)
{
}

// For runs built on this one: they pass their own type, version and name, which go through to
// Caga3App unchanged.
CsuAga3App::CsuAga3App(uint8_t appNo, char* rowText65, char* options65, uint8_t type, uint16_t version,
                       const char* name)
    : Caga3App(appNo, rowText65, options65, type, version, name)
{
}

CsuAga3App::~CsuAga3App() = default;

// ---- Start -------------------------------------------------------------------------------------------

void CsuAga3App::SetRecordSizes()
{
    // Size in memory and size in the file are kept equal. The record fillers below compare these
    // sizes with the end of their own fields before they write.
    m_lprSize = m_lprFileSize = kSuAga3LogPeriodSize;
    m_dailySize = m_dailyFileSize = kSuAga3DailySize;
    m_eventSize = kTubeEventRecordSize;
}

// The order matters here. Defaults are set before LoadTubeFiles so that stored settings can
// replace them, and the unit set is loaded before the factors are worked out, because the
// cold-start coefficients depend on the unit chosen for the expansion record.
void CsuAga3App::Initialize()
{
    m_selectableUnits = 1;
    SetEnable(1);
    InitTubeDefaults();
    m_su = SuAga3Settings{};
    m_su.plateRefTemp = m_su.pipeRefTemp = 68.0f;
    m_su.tapType = iso5167::kTapFlange;
    InitConfig();
    m_cfg.calc.unitSystem = suaga3::kSiUnitCode;
    SetRecordSizes();
    LoadTubeFiles();
    // Set again after the load, so that this run's record sizes hold whatever the load left in
    // them.
    SetRecordSizes();
    CtubeApp::Initialize();
    m_state.allowedOptions = 1;
    // Bit n allows choice n: 0x0604 is 0x0004 + 0x0200 + 0x0400, and 0x1A00 below is 0x0200 +
    // 0x0800 + 0x1000. A method added to ChangeCalcMethod needs its bit here as well.
    m_state.methodMask[0] = 0x0604;  // methods 2, 9 and 10
    m_state.methodMask[1] = 0x1A00;  // Z methods 9, 11 and 12
    m_state.methodMask[2] = 0x0004;  // unit system 2 only
    m_state.recalcRequest = 1;
    m_calc.recalc[0] = m_calc.recalc[1] = 1;
    m_z.LoadSgergTable(FpvTable());
    LoadUnitSet(kDefaultUnitSet, false);
    SettleUnitMode();
    RefreshUnits();
    // Forced a second time because the loaded files and the unit set may have brought another code
    // since the first assignment.
    m_cfg.calc.unitSystem = suaga3::kSiUnitCode;
    // Only a cold start gets default expansion coefficients; otherwise the loaded ones stay. The
    // values per degC are 1.8 times those per degF: 9.25 becomes 16.65, 9.61 becomes 17.298 and
    // 6.2 becomes 11.16.
    if (m_coldStart) {
        UnitRecord r{};
        GetUnitRecord(kSuRecExpansion, &r);
        const bool perF = r.unit == 1 || r.unit == 2;
        const bool m9 = m_cfg.calc.calcMethod == 9;
        m_cfg.calc.value524 = m9 ? (perF ? 9.61f : 17.298f) : (perF ? 9.25f : 16.65f);
        m_cfg.calc.value528 = perF ? 6.2f : 11.16f;
    }
    // The cast gives null when the gas factors are of another class or absent, and the copy is
    // then skipped.
    if (auto* g = dynamic_cast<CGasFactors*>(GasFactors()))
        g->CopyUnitCodesToApp();
    m_configChanged = 1;
}

void CsuAga3App::PostInitialize()
{
    CtubeApp::PostInitialize();
    SetRecordSizes();
}

void CsuAga3App::ResetData()
{
    ResetLogsAndData();
}

// Works out the factors first, then announces the temperature, DP and static records as changed,
// so that whatever reacts to the announcement finds the new factors in place. The table is filled
// afresh from the current records for each of the three.
void CsuAga3App::RefreshUnits()
{
    ApplyUnitSettings();
    for (uint16_t rec : {kSuRecTemp, kSuRecDp, kSuRecStatic}) {
        UnitRecord table[kUnitRecordCount];
        for (uint16_t i = 0; i < kUnitRecordCount; ++i)
            GetUnitRecord(i, &table[i]);
        UnitRecordChanged(rec, table);
    }
}

// Method 10 gives "2100430-009" and returns 11. A method without a part number leaves an empty
// string and returns 0, so out65 is terminated whenever it is not null. The buffer must hold 65
// bytes.
int CsuAga3App::GetPartNumber(char* out65)
{
    if (out65 == nullptr)
        return 0;
    int part = 0;
    switch (m_cfg.calc.calcMethod) {
    case 2: part = kPartNumber1992; break;
    case 9: part = kPartNumber2013; break;
    case 10: part = kPartNumberIso; break;
    default: out65[0] = 0; return 0;
    }
    return std::snprintf(out65, 65, "%07d-%03d", part, kPartRevision);
}

// ---- Units -------------------------------------------------------------------------------------------

double CsuAga3App::Ratio(uint16_t from, uint16_t to)
{
    // Converting 1.0 gives a usable factor only for units that share their zero point.
    // Temperatures need the two-point form used in TempLinear.
    return ConvertUnitToUnit(from, to, 1.0f);
}

// Converts v from a given unit code and modifiers into the unit of record rec, the opposite
// direction to ConvertFromUnit as used below. An unknown record returns v unchanged, which acts as
// a factor of 1 for the callers that pass 1.0.
double CsuAga3App::FromInternal(uint16_t rec, uint8_t unit, uint16_t mods, double v)
{
    UnitRecord r{};
    if (!GetUnitRecord(rec, &r))
        return v;
    return ConvertToRecord(unit, mods, &r, suaga3::Narrow(v));
}

suaga3::Linear CsuAga3App::TempLinear(uint16_t rec, uint8_t toUnit)
{
    const double t0 = ConvertFromUnit(rec, toUnit, 0, 0.0f);
    const double t100 = ConvertFromUnit(rec, toUnit, 0, 100.0f);
    return suaga3::Linear{(t100 - t0) / 100.0, t0};
}

// Works out each conversion factor once by converting sample values through the unit records, so
// that the cycle only has to multiply. It has to run again after any change of a unit record, or
// the inputs and the period totals would still be scaled to the old units. Without a unit table
// the previous factors stay.
void CsuAga3App::ApplyUnitSettings()
{
    if (!HasUnitTable())
        return;
    suaga3::SuAga3CalcUnits& u = m_units;
    m_dpInToDp = Ratio(kSuRecDpInput, kSuRecDp);
    // ConvertFromUnit takes a value in the record's unit to the unit code given, here 2 for mbar.
    // The calculation works in such fixed units whatever the user has selected.
    u.dpToMbar = ConvertFromUnit(kSuRecDp, 2, 0, 1.0f);
    m_spInToSp = Ratio(kSuRecSpInput, kSuRecStatic);
    m_staticToBar = ConvertFromUnit(kSuRecStatic, 5, 0, 1.0f);
    m_baroToStatic = Ratio(kSuRecBaro, kSuRecStatic);
    u.dpToStatic = Ratio(kSuRecDp, kSuRecStatic);
    // The same ratio through the records' groups (kept beside it in the block).
    UnitRecord dpRec{}, spRec{};
    GetUnitRecord(kSuRecDp, &dpRec);
    GetUnitRecord(kSuRecStatic, &spRec);
    const double dpToStaticRecords = ConvertToRecord(dpRec.unit, dpRec.mods, &spRec, 1.0f);
    {
        // An input in degC and a run in degF give 32 and 212, hence a factor of 1.8 and an offset
        // of 32.
        const double t0 = ConvertUnitToUnit(kSuRecTempInput, kSuRecTemp, 0.0f);
        const double t100 = ConvertUnitToUnit(kSuRecTempInput, kSuRecTemp, 100.0f);
        m_tInToT = suaga3::Linear{(t100 - t0) / 100.0, t0};
    }
    m_tempToK = TempLinear(kSuRecTemp, 3);
    u.tempToC = TempLinear(kSuRecTemp, 0);
    u.tempToF = TempLinear(kSuRecTemp, 1);
    u.plateRefToC = TempLinear(kSuRecPlateRef, 0);
    u.pipeRefToC = TempLinear(kSuRecPipeRef, 0);
    // 1.0 of the record-19 rate as volume per second in the record-62 unit.
    const double outputPerSecond =
        ConvertFromUnit(kSuRecVolRate, 0, 0x0022, 1.0f) / 3600.0 * FromInternal(kSuRecVolPulse, 0, 0, 1.0);
    u.dimensionToMm = ConvertFromUnit(kSuRecDimension, 0, 0, 1.0f);
    // A conversion that yields 0 would make the reciprocal infinite, so 1.0 stands in. With
    // inches, 25.4 gives 0.03937.
    u.mmToDimension = u.dimensionToMm != 0.0 ? 1.0 / u.dimensionToMm : 1.0;
    u.expansionToPerC = ConvertFromUnit(kSuRecExpansion, 0, 0, 1.0f);
    u.viscosityToCp = ConvertFromUnit(kSuRecViscosity, 0, 0, 1.0f);
    m_vol16To17 = Ratio(kSuRecVolPeriod, kSuRecVolRecord);
    m_energy26To27 = Ratio(kSuRecEnergyPeriod, kSuRecEnergyRecord);
    m_mass11To12 = Ratio(kSuRecMassPeriod, kSuRecMassRecord);
    // The three factors from m3 and kg are what CalcPeriodAverages uses to bring the inherited
    // results into the run's units.
    m_m3hToRate19 = FromInternal(kSuRecVolRate, 0, 0x0022, 1.0);  // Sm3/hr
    m_m3ToVolPeriod = FromInternal(kSuRecVolPeriod, 0, 0, 1.0);
    m_kgToMass11 = FromInternal(kSuRecMassPeriod, 0, 0, 1.0);
    u.staticToPsia = ConvertFromUnit(kSuRecStatic, 4, 0, 1.0f);
    // Used by the calculation only.
    u.staticToKPa = ConvertFromUnit(kSuRecStatic, 0, 0, 1.0f);
    u.densityToKgM3 = ConvertFromUnit(kSuRecDensity, 0, 0, 1.0f);
    m_kgm3ToDensity = u.densityToKgM3 != 0.0 ? 1.0 / u.densityToKgM3 : 1.0;
    u.waterToLbmMMscf = ConvertFromUnit(kSuRecWater, 8, 0, 1.0f);
    u.heatingValueToBtuScf = ConvertFromUnit(kSuRecHvVolume, 1, 0, 1.0f);
    // bar x mbar / K to psia x inH2O / degR; both ratios in the DP record's
    // group (a differential: no gauge offset).
    {
        constexpr uint8_t kInH2O = 1, kMbar = 2, kPsia = 4, kBar = 5;  // pressure group
        constexpr uint8_t kRankine = 2, kKelvin = 3;                   // temperature group
        UnitRecord t{};
        GetUnitRecord(kSuRecTemp, &t);
        const double psiaPerBar = ConvertUnits(dpRec.group, kBar, 0, kPsia, 0, 1.0f);
        const double inPerMbar = ConvertUnits(dpRec.group, kMbar, 0, kInH2O, 0, 1.0f);
        // The difference of two conversions cancels any offset: 100 K gives 180 degR and 0 K gives
        // 0, so a step of 100 K is 180 and rPerK / 100 is 1.8.
        const double rPerK = ConvertUnits(t.group, kKelvin, 0, kRankine, 0, 100.0f) -
                             ConvertUnits(t.group, kKelvin, 0, kRankine, 0, 0.0f);
        // The extension is a square root of pressure times DP over temperature, so its unit factor
        // is the root of the three ratios, about 1.8 here. A temperature ratio that is not
        // positive gives 1.0 instead of an invalid root.
        u.extensionToUs = rPerK > 0.0 ? std::sqrt(psiaPerBar * inPerMbar / (rPerK / 100.0)) : 1.0;
    }

    // Filled aligned, then stored into the packed block.
    double f[kSuAga3FactorCount] = {};
    // The kFac indices fix the place of each factor in the stored block. The array starts zeroed,
    // so an index left unassigned is stored as 0.
    f[kFacDpInToDp] = m_dpInToDp;
    f[kFacDpToMbar] = u.dpToMbar;
    f[kFacSpInToSp] = m_spInToSp;
    f[kFacSpToBar] = m_staticToBar;
    f[kFacBaroToSp] = m_baroToStatic;
    f[kFacDpToSp] = u.dpToStatic;
    f[kFacDpToSpRecords] = dpToStaticRecords;
    f[kFacTInFactor] = f[kFacTInFactor2] = m_tInToT.factor;
    f[kFacTInOffset] = m_tInToT.offset;
    f[kFacTToKFactor] = m_tempToK.factor;
    f[kFacTToKOffset] = m_tempToK.offset;
    f[kFacTToCFactor] = u.tempToC.factor;
    f[kFacTToCOffset] = u.tempToC.offset;
    f[kFacTToFFactor] = u.tempToF.factor;
    f[kFacTToFOffset] = u.tempToF.offset;
    f[kFacPlateRefFactor] = u.plateRefToC.factor;
    f[kFacPlateRefOffset] = u.plateRefToC.offset;
    f[kFacPipeRefFactor] = u.pipeRefToC.factor;
    f[kFacPipeRefOffset] = u.pipeRefToC.offset;
    f[kFacOutputPerSecond] = outputPerSecond;
    f[kFacDimToMm] = u.dimensionToMm;
    f[kFacMmToDim] = u.mmToDimension;
    f[kFacExpansion] = u.expansionToPerC;
    f[kFacViscosity] = u.viscosityToCp;
    f[kFacVol16To17] = m_vol16To17;
    f[kFacVol16To18] = Ratio(kSuRecVolPeriod, kSuRecVolTotal);
    f[kFacVol16To59] = Ratio(kSuRecVolPeriod, kSuRecVolMonth);
    f[kFacEnergy26To27] = m_energy26To27;
    f[kFacEnergy26To28] = Ratio(kSuRecEnergyPeriod, kSuRecEnergyTotal);
    f[kFacEnergy26To61] = Ratio(kSuRecEnergyPeriod, kSuRecEnergyMonth);
    f[kFacMass11To12] = m_mass11To12;
    f[kFacMass11To13] = Ratio(kSuRecMassPeriod, kSuRecMassTotal);
    f[kFacMass11To60] = Ratio(kSuRecMassPeriod, kSuRecMassMonth);
    f[kFacSm3hToRate] = m_m3hToRate19;
    f[kFacSm3ToVol] = m_m3ToVolPeriod;
    f[kFacKgToMass] = m_kgToMass11;
    f[kFacKghToMassRate] = FromInternal(kSuRecMassRate, 0, 0x0022, 1.0);  // kg/hr
    f[kFacSpToPsia] = u.staticToPsia;
    // The copy below writes sizeof f bytes, so the build has to fail if the number of factors and
    // the stored array ever differ.
    static_assert(sizeof f == sizeof m_suRes.factors);
    std::memcpy(m_suRes.factors, f, sizeof f);
}

// ---- Files -------------------------------------------------------------------------------------------

bool CsuAga3App::WriteClassConfig()
{
    // The size is the sum of the parts of the file image: a header, 4 more bytes and the first
    // block, then a second header and this run's settings. It has to grow with any part that is
    // added.
    uint8_t buf[sizeof(FileHeader3) + 4 + sizeof(Aga3Config) + sizeof(FileHeader7) + sizeof(SuAga3Settings)];
    size_t n;
    {
        // The lock covers only the copy into the buffer, which gives a consistent image without
        // holding up the run during the file write. Failing to get the lock writes nothing.
        OwnLock lock(this);
        if (!lock)
            return false;
        n = suaga3::BuildClassFileBytes(buf, sizeof buf, m_type, kSuAga3CfgVersion, &m_aga3, sizeof m_aga3,
                                        kSuAga3CfgVersion, &m_su, sizeof m_su);
    }
    return n != 0 && FileWriteAtomic(ClassConfigPath().c_str(), buf, static_cast<uint32_t>(n));
}

bool CsuAga3App::ReadClassConfig()
{
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(ClassConfigPath(), bytes))
        return false;
    // The reader fills the two live blocks directly when the layout is current. An older layout is
    // reported instead and read by ReadOldConfig from the bytes behind the first header; any other
    // result counts as failure.
    const suaga3::FileReadResult r =
        suaga3::ReadClassFileBytes(bytes.data(), bytes.size(), m_type, {&m_aga3, sizeof m_aga3, &m_su, sizeof m_su});
    if (r == suaga3::FileReadResult::OldLayout)
        return ReadOldConfig(bytes.data() + sizeof(FileHeader3), bytes.size() - sizeof(FileHeader3));
    return r == suaga3::FileReadResult::Taken;
}

bool CsuAga3App::WriteClassData()
{
    uint8_t dat[sizeof(FileHeader3) + 4 + sizeof(Aga3DpState) + sizeof(FileHeader7) + sizeof(SuAga3Data)];
    std::vector<uint8_t> vol(sizeof(FileHeader3) + 4 + sizeof(Aga3CalcBlock) + sizeof(FileHeader7) +
                             sizeof(SuAga3Results));
    size_t nd, nv;
    {
        // Both images are built under one lock so that the data file and the volume file describe
        // the same moment.
        OwnLock lock(this);
        if (!lock)
            return false;
        nd = suaga3::BuildClassFileBytes(dat, sizeof dat, m_type, kSuAga3DataVersion, &m_dp, sizeof m_dp,
                                         kSuAga3BlockVersion, &m_suData, sizeof m_suData);
        nv = suaga3::BuildClassFileBytes(vol.data(), vol.size(), m_type, kSuAga3DataVersion, &m_calc, sizeof m_calc,
                                         kSuAga3BlockVersion, &m_suRes, sizeof m_suRes);
    }
    // Both writes are tried even if the first fails, and success needs both. Each file is replaced
    // on its own, not as a pair.
    const bool a = nd != 0 && FileWriteAtomic(ClassDataPath().c_str(), dat, static_cast<uint32_t>(nd));
    const bool b = nv != 0 && FileWriteAtomic(ClassVolumePath().c_str(), vol.data(), static_cast<uint32_t>(nv));
    return a && b;
}

bool CsuAga3App::ReadClassData()
{
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(ClassDataPath(), bytes))
        return false;
    const suaga3::FileReadResult r = suaga3::ReadClassFileBytes(bytes.data(), bytes.size(), m_type,
                                                                {&m_dp, sizeof m_dp, &m_suData, sizeof m_suData});
    // The older layout keeps every record in the data file.
    if (r == suaga3::FileReadResult::OldLayout)
        return ReadOldData(bytes.data() + sizeof(FileHeader3), bytes.size() - sizeof(FileHeader3));
    if (r != suaga3::FileReadResult::Taken)
        return false;
    // The current layout is split over two files, so the volume file is read only after the data
    // file was accepted. The byte buffer is used again because the first file's blocks have
    // already been copied out.
    if (!ReadWholeFile(ClassVolumePath(), bytes))
        return false;
    return suaga3::ReadClassFileBytes(bytes.data(), bytes.size(), m_type,
                                      {&m_calc, sizeof m_calc, &m_suRes, sizeof m_suRes}) ==
           suaga3::FileReadResult::Taken;
}

bool CsuAga3App::ReadOldConfig(const uint8_t* body, size_t size)
{
    if (body == nullptr || size < suold::kOldConfigStart)
        return false;
    // Takes only the leading part that the old layout holds; any bytes of m_aga3 beyond
    // kOldConfigStart keep their present values.
    std::memcpy(&m_aga3, body, suold::kOldConfigStart);
    // The size check above keeps this unsigned subtraction from wrapping.
    if (size - suold::kOldConfigStart < sizeof m_su)
        return false;
    std::memcpy(&m_su, body + suold::kOldConfigStart, sizeof m_su);
    return true;
}

// The old body is four records back to back without markers: DP state, results, this run's data
// and its second data. Each position follows from the sizes before it, so the steps cannot be
// reordered. Each record is applied as soon as it is found, and a body that ends early returns
// false.
bool CsuAga3App::ReadOldData(const uint8_t* body, size_t size)
{
    if (body == nullptr)
        return false;
    size_t at = 0;
    // Hands out the next n bytes and moves on, or gives null without moving when fewer remain.
    // Since at never passes size, the subtraction cannot wrap.
    const auto next = [&](size_t n) -> const uint8_t* {
        if (size - at < n)
            return nullptr;
        const uint8_t* p = body + at;
        at += n;
        return p;
    };
    const uint8_t* p = next(sizeof(Aga3DpState));
    if (p == nullptr)
        return false;
    SetSecondConfigBlock(p);
    if ((p = next(tubeold::kOldResultsRecord)) == nullptr)
        return false;
    ImportOldResultsRecord(p);
    if ((p = next(suold::kOldDataRecord)) == nullptr)
        return false;
    suold::ConvertOldData(reinterpret_cast<uint8_t*>(&m_suData), p);
    if ((p = next(suold::kOldResultsRecord)) == nullptr)
        return false;
    suold::ConvertOldSecondData(reinterpret_cast<uint8_t*>(&m_suRes), p);
    return true;
}

// ---- Method changes ------------------------------------------------------------------------------------

void CsuAga3App::PrepareMethodChange(uint8_t oldMethod, uint8_t newMethod)
{
    UnitRecord r{};
    GetUnitRecord(kSuRecExpansion, &r);
    // Unit codes 1 and 2 are taken as per degF and all others as per degC, the same split as in
    // the cold start.
    const bool perF = r.unit == 1 || r.unit == 2;
    // Assigns and logs only a real difference, so a repeated method change adds no entries to the
    // log. The old value is saved first because the log takes both.
    const auto change = [this](float& field, float value, uint16_t code) {
        if (field == value)
            return;
        const float before = field;
        field = value;
        LogRegisterChange(code, &before, &value, 4);
    };
    // Replaces a coefficient only when it matches a known standard value; one the user entered
    // stays. Per degF, going from method 2 to 9 turns 7.95 into 7.72, and going back turns 7.72
    // into 7.95. A change between methods 2 and 10 matches neither branch and alters nothing.
    const auto convert = [&](float& field, uint16_t code) {
        const double v = field;
        if (newMethod == 9 && (oldMethod == 2 || oldMethod == 10)) {
            // The replacement towards method 9 depends on the edition setting; while that is 0 the
            // old coefficients are kept.
            if (m_cfg.edition2013 == 0)
                return;
            if (perF ? InRange(v, 7.94, 7.96) : InRange(v, 14.3, 14.32))
                change(field, perF ? 7.72f : 13.896f, code);
        } else if (oldMethod == 9 && (newMethod == 2 || newMethod == 10)) {
            // Two values lead to the same result here: 9.61 and 8.89 per degF both become 9.25, as
            // 17.298 and 16.002 per degC both become 16.65.
            if (perF ? (InRange(v, 9.6, 9.62) || InRange(v, 8.88, 8.9))
                     : (InRange(v, 17.297, 17.299) || InRange(v, 16.001, 16.003)))
                change(field, perF ? 9.25f : 16.65f, code);
            else if (perF ? InRange(v, 7.71, 7.73) : InRange(v, 13.895, 13.897))
                change(field, perF ? 7.95f : 14.31f, code);
        }
    };
    // Copies: the configuration fields are packed.
    float plate = m_cfg.calc.value524, pipe = m_cfg.calc.value528;
    // The local copies are needed because convert takes a float reference, which must not bind to
    // a packed field. They are written back below.
    convert(plate, 136);
    convert(pipe, 137);
    m_cfg.calc.value524 = plate;
    m_cfg.calc.value528 = pipe;
}

// Returns 0 and changes nothing for a method other than 2, 9 or 10. Otherwise the coefficients are
// adapted before the method is stored, and choosing the present method again leaves them alone.
int CsuAga3App::ChangeCalcMethod(uint8_t oldMethod, uint8_t newMethod)
{
    if (newMethod != 2 && newMethod != 9 && newMethod != 10)
        return 0;
    if (oldMethod != newMethod)
        PrepareMethodChange(oldMethod, newMethod);
    m_cfg.calc.calcMethod = newMethod;
    return 1;
}

// ---- The cycle -------------------------------------------------------------------------------------------

namespace {

constexpr uint8_t kDpFallbackBit = 0x10;
constexpr uint8_t kDpFlag = 0x20;

// A NaN fails both comparisons and therefore counts as outside, which makes the fallback take
// over.
bool Outside(float v, float low, float high) { return !(v >= low && v <= high); }

}  // namespace

// Has to follow ReadDifferentialPressureInput, since it judges the status and value that leaves
// behind. It overwrites both dp and dpUsed, so the fixed value is used as it stands, without the
// limits and cut-off applied there.
void CsuAga3App::ApplyDpFallback()
{
    if ((m_cfg.optionBits & kDpFallbackBit) == 0)
        return;
    if ((m_dp.status & aga3::kDpInputStatus2) != 0 || m_state.hold != 0 || Outside(m_dp.dp, m_su.dpLow, m_su.dpHigh)) {
        m_dp.dp = m_dp.dpUsed = m_aga3.value755;
        m_state.inputFaults |= kDpFlag;
    }
}

void CsuAga3App::ApplySpFallback()
{
    suclassrun::ApplySpFallback(*this, m_su.spLow, m_su.spHigh);
}

void CsuAga3App::ApplyTemperatureFallback()
{
    suclassrun::ApplyTemperatureFallback(*this, m_su.tLow, m_su.tHigh);
}

void CsuAga3App::ReadDifferentialPressureInput()
{
    SampleDifferentialPressure();
    // Only a good sample from a plain register is scaled. This comes before ApplyDpLimits because
    // the limits are compared with the value in the run's own DP unit.
    if ((m_dp.status & aga3::kDpInputGood) != 0 && suclassrun::IsPlainRegister(m_aga3.dpInput))
        m_dp.dp = suaga3::Narrow(m_dp.dp * m_dpInToDp);
    // The limits work on a small copy holding status, dp and dpUsed, and the three are copied back
    // afterwards.
    aga3::Aga3DpSample s{m_dp.status, m_dp.dp, m_dp.dpUsed};
    aga3::ApplyDpLimits(s, aga3::Aga3DpLimits{m_aga3.dpHigh, m_aga3.dpLow, m_aga3.dpCutoff, m_aga3.dpLowRange},
                        m_state.hold != 0);
    m_dp.status = s.status;
    m_dp.dp = s.dp;
    m_dp.dpUsed = s.dpUsed;
}

// Bundles the current factors with the range that fits the unit of the temperature record, so it
// is built anew for each input instead of being kept.
suclassrun::InputUnits CsuAga3App::SecondInputUnits()
{
    UnitRecord t{};
    GetUnitRecord(kSuRecTemp, &t);
    return {m_spInToSp, m_baroToStatic, m_tInToT, SuAga3TemperatureRange(t.unit)};
}

void CsuAga3App::ReadStaticPressureInput(bool useLive)
{
    suclassrun::ReadStaticPressureInput(*this, useLive, SecondInputUnits());
}

void CsuAga3App::ReadTemperatureInput(bool useLive)
{
    suclassrun::ReadTemperatureInput(*this, useLive, SecondInputUnits());
}

// All inputs are read first, then the fallbacks replace what failed, and only then is the upstream
// pressure formed, so it contains the substituted values. With 10 bar used, 100 mbar DP and a
// factor of 0.001, P1 is 10.1 bar.
void CsuAga3App::SecondStep()
{
    const uint8_t inputOptions = m_cfg.analysisOptions;
    ReadTemperatureInput((inputOptions & 0x02) != 0);
    ReadDifferentialPressureInput();
    ReadStaticPressureInput((inputOptions & 0x01) != 0);
    ApplyDpFallback();
    ApplySpFallback();
    ApplyTemperatureFallback();
    const bool upstreamTap = (m_cfg.calc.bits480 & kAga3Opt07UpstreamTap) != 0;
    const float P1 = upstreamTap ? m_state.pressureUsed
                                 : suaga3::Narrow(m_state.pressureUsed + m_dp.dpUsed * m_units.dpToStatic);
    FinishSecond(P1, false);
}

// Common end of both kinds of second. P1 is the upstream pressure in the unit of the static
// record; it is stored, then the hold state is updated before the flow decision. Only the second
// step with its own inputs asks for a positive pressure.
void CsuAga3App::FinishSecond(float P1, bool needsPositivePressure)
{
    m_memory.upstreamPressure = P1;
    UpdateInputHoldState((m_dp.status & aga3::kDpInputGood) == 0);
    const bool flows =
        FlowsThisSecond() && (!needsPositivePressure || (m_state.pressureStatus & kInputNotPositive) == 0);
    // A second without flow still reaches EndSecondStep, with an extension of 0. Otherwise the
    // extension is formed from bar, mbar and kelvin, whatever units the run shows.
    float extension = 0.0f;
    if (flows)
        extension = SecondExtension(P1 * m_staticToBar, m_dp.dpUsed * m_units.dpToMbar,
                                    m_tempToK(m_state.temperatureUsed));
    EndSecondStep(flows, extension);
    AddBarometricSecond();
}

// Temperature and static pressure bring their substitution with them, so only the DP needs a
// separate fallback call. The DP must be final before UpstreamPressure adds it.
void CsuAga3App::OwnInputsSecondStep()
{
    const suclassrun::SubstitutionRanges ranges{m_su.spLow, m_su.spHigh, m_su.tLow, m_su.tHigh};
    suclassrun::SampleTemperature(*this, SecondInputUnits(), ranges);
    // The orifice run's DP: its limits, cut-off and substitution (32.16,
    // 32.17, fallback 7.55).
    ReadDifferentialPressureInput();
    ApplyDpFallback();
    suclassrun::SampleStaticPressure(*this, SecondInputUnits(), suclassrun::IsPlainRegister(m_cfg.pressureInput),
                                     ranges);
    FinishSecond(suclassrun::UpstreamPressure(*this, m_dp.dpUsed, m_units.dpToStatic), true);
}

void CsuAga3App::AddBarometricSecond()
{
    // The barometric pressure of every second.
    const double baro = m_cfg.calc.atmosphericPressure;
    // The counts go up together with the sums because they are the divisors of the averages later,
    // and they include seconds without flow. The log period is handled apart because it is a
    // different type.
    for (SuAga3Triple* t : {&m_suData.minute, &m_suData.calcPeriod}) {
        t->baroSum += baro;
        ++t->count;
    }
    m_suData.logPeriod.baroSum += baro;
    ++m_suData.logPeriod.count;
}

void CsuAga3App::BuildCalcSnapshot(Aga3CalcBlock& b)
{
    // The inherited snapshot comes first, as the three assignments below set fields for this run
    // on top of it.
    Caga3App::BuildCalcSnapshot(b);
    b.unitCode = suaga3::kSiUnitCode;
    b.pipeRefTemp = m_su.pipeRefTemp;
    b.plateRefTemp = m_su.plateRefTemp;
}

// Gathers what the calculation needs from the shared configuration and this run's own settings.
// Several shared fields have general names, so the assignments tell their use: relativeDensity
// supplies the fixed Cd, zBase the Z of air and value504 the flow multiplier. The block passed in
// is not used.
suaga3::SuAga3CalcSettings CsuAga3App::CalcSettings(const Aga3CalcBlock&) const
{
    const CalcSettingsBlock& c = m_cfg.calc;
    suaga3::SuAga3CalcSettings s{};
    s.orificeDiameter = c.diameter[0];
    s.pipeDiameter = c.diameter[1];
    s.plateExpansion = c.value524;
    s.pipeExpansion = c.value528;
    s.plateRefTemp = m_su.plateRefTemp;
    s.pipeRefTemp = m_su.pipeRefTemp;
    s.baseTemp = c.baseTemperature;
    s.basePress = c.basePressure;
    s.zAir = c.zBase;
    s.fixedCd = c.relativeDensity;
    s.flowMultiplier = c.value504;
    s.fixedReynolds = m_su.fixedReynolds;
    s.tapType = m_su.tapType;
    return s;
}

uint32_t CsuAga3App::CalcFlowRate(Aga3CalcBlock& b)
{
    // The gas factors go into the block first because the flow calculation reads them from there.
    ApplyGasFactors(b);
    const suaga3::SuAga3CalcSettings s = CalcSettings(b);
    aga3::Aga3CalcContext ctx = CalcContext();
    suaga3::SuAga3CalcOutputs out{};
    const uint32_t status = suaga3::CalcFlowRate(b, s, m_units, ctx, &out);
    // Kept as a member because CalcPeriodAverages weights it with the flowing seconds. The outputs
    // start zeroed and are stored whatever the status is.
    m_flowingDensity = out.flowingDensity;
    m_gasSpeedOfSound = out.speedOfSound;
    m_suRes.flowingDensity = out.flowingDensity;
    m_suRes.reynolds = out.reynolds;
    // The reference conditions are stored with the results, so that they show the settings this
    // calculation used even after the configuration changes.
    m_suRes.heatingBasis = m_su.heatingBasis;
    m_suRes.pipeRefTemp = s.pipeRefTemp;
    m_suRes.plateRefTemp = s.plateRefTemp;
    m_suRes.baseTemp = s.baseTemp;
    m_suRes.basePress = s.basePress;
    return status;
}

aga3::Aga3PeriodQuantities CsuAga3App::CalcPeriodAverages(Aga3CalcBlock& b, uint32_t seconds)
{
    // The orifice run's period in the internal units: m3, kg.
    const aga3::Aga3PeriodQuantities q = Caga3App::CalcPeriodAverages(b, seconds);
    // Scales the block's own field in place, so it must happen just once for each period.
    b.flowCoefficient = suaga3::RecordFloat(b.flowCoefficient * m_m3hToRate19);
    const double volume = q.volume * m_m3ToVolPeriod;
    const double mass = q.mass * m_kgToMass11;
    const double energy = static_cast<double>(b.heatingValue) * volume;
    b.periodVolume = volume;
    b.periodEnergy = energy;
    m_suRes.periodMass = mass;

    const double recordMass = mass * m_mass11To12;
    Aga3ShortStats prev;
    // Copied out to a properly aligned object before its flowing count is read.
    std::memcpy(&prev, &m_state.prevCalcPeriod, sizeof prev);
    const double n = prev.flowingCount;
    SuAga3Accum& lp = m_suData.logPeriod;
    lp.mass += recordMass;
    // Densities are summed times flowing seconds and divided by the seconds when a record is
    // written. Periods of 10 s at 0.8 and 30 s at 0.9 give 35 / 40 = 0.875, not the plain mean of
    // 0.85.
    lp.baseDensitySeconds += static_cast<double>(b.baseDensity) * n;
    lp.flowingDensitySeconds += static_cast<double>(m_flowingDensity) * n;
    lp.flowSeconds += n;
    const double totalMass = mass * Ratio(kSuRecMassPeriod, kSuRecMassTotal);
    // The running totals are kept in the unit of the mass total record and the month sums in that
    // of the month record, while the log period above uses the mass record's unit.
    m_suData.todayMass += totalMass;
    m_suData.periodTotal[0] += totalMass;
    m_suData.periodTotal[1] += totalMass;
    const double monthMass = mass * Ratio(kSuRecMassPeriod, kSuRecMassMonth);
    m_suData.monthMass[0] += monthMass;
    m_suData.monthMass[1] += monthMass;
    // The caller gets volume, energy and mass in the units of the records, whereas the block keeps
    // volume and energy in the units of the period.
    return aga3::Aga3PeriodQuantities{volume * m_vol16To17, energy * m_energy26To27, recordMass};
}

void CsuAga3App::EndMinute()
{
    Caga3App::EndMinute();
    // A minute without cycles has no rate (rather than a division by 0).
    const uint16_t count = m_memory.minuteCycles;
    // The rate is per hour and count is taken as seconds: 360 with 60 cycles gives a volume of 6,
    // and 3600 / 60 * 6 brings back 360.
    const double volume = static_cast<double>(m_state.rate) * count / 3600.0;
    m_minuteRate = count != 0 ? suaga3::RecordFloat(3600.0 / count * volume) : 0.0f;
    m_memory.minuteRate = m_minuteRate;
    // The finished minute is kept before the current one is cleared.
    m_suData.prevMinute = m_suData.minute;
    m_suData.minute = SuAga3Triple{};
}

// ---- Statistics of the class ---------------------------------------------------------------------------

void CsuAga3App::ResetLogPeriodStats()
{
    Caga3App::ResetLogPeriodStats();
    m_suData.logPeriod = SuAga3Accum{};
}

// Keeps the closed log period for FillLogPeriodRecord and adds it to the day. It has to run once
// per period and before ResetLogPeriodStats: a second call would count the period twice in the
// day, and a later one would add zeros.
void CsuAga3App::SaveLogPeriodStats()
{
    Caga3App::SaveLogPeriodStats();
    const SuAga3Accum& lp = m_suData.logPeriod;
    m_suData.prevLogPeriod = lp;
    SuAga3Accum& d = m_suData.day;
    d.mass += lp.mass;
    d.baroSum += lp.baroSum;
    d.baseDensitySeconds += lp.baseDensitySeconds;
    d.flowingDensitySeconds += lp.flowingDensitySeconds;
    d.count += lp.count;
    d.flowSeconds += lp.flowSeconds;
}

void CsuAga3App::ResetDayStats()
{
    Caga3App::ResetDayStats();
    m_suData.day = SuAga3Accum{};
}

void CsuAga3App::SaveDayStats()
{
    Caga3App::SaveDayStats();
    m_suData.prevDay = m_suData.day;
}

// When the inherited close declines, the mass figures stay untouched. Otherwise yesterday's mass
// comes from the day SaveDayStats last stored, in the mass record's unit, while yesterdayMassTotal
// takes today's sum in the unit of the total, which then starts again at 0.
bool CsuAga3App::CloseDay(uint8_t* daily, bool afterInhibit)
{
    if (!Caga3App::CloseDay(daily, afterInhibit))
        return false;
    m_suData.yesterdayMass = m_suData.prevDay.mass;
    m_suData.yesterdayMassTotal = m_suData.todayMass;
    m_suData.todayMass = 0.0;
    return true;
}

// ---- Records ---------------------------------------------------------------------------------------------

void CsuAga3App::FillLogPeriodRecord(uint8_t* lpr)
{
    CtubeApp::FillLogPeriodRecord(lpr);
    // A record too short for the added fields keeps just what the base wrote, so nothing is
    // written past its end.
    if (lpr == nullptr || m_lprSize < kSuAga3LogPeriodFieldsEnd)
        return;
    const SuAga3Accum& p = m_suData.prevLogPeriod;
    const uint32_t seconds = p.count;
    const double n = p.flowSeconds;
    // Periods without seconds or without flow have no averages (0, not a
    // division by 0).
    const float baro = seconds != 0 ? suaga3::RecordFloat(p.baroSum / seconds) : 0.0f;
    // The field has 16 bits, so longer flow times stop at 65535 instead of wrapping; fractions are
    // dropped.
    const uint16_t flowTime = n > 0.0 ? (n < 65535.0 ? static_cast<uint16_t>(n) : uint16_t{65535}) : uint16_t{0};
    Put<uint16_t>(lpr, offsetof(LogPeriodRecord, flowingCount), flowTime);
    Put<float>(lpr, 40, suaga3::RecordFloat(p.mass));
    Put<float>(lpr, 44, baro);
    Put<float>(lpr, 48, n > 0.0 ? suaga3::RecordFloat(p.baseDensitySeconds / n) : 0.0f);
    Put<float>(lpr, 52, n > 0.0 ? suaga3::RecordFloat(p.flowingDensitySeconds / n) : 0.0f);
    // The average was built from absolute pressure, so logging as gauge takes the mean barometric
    // pressure off again: 6.01325 bar less 1013.25 mbar times 0.001 gives 5 bar.
    if ((m_cfg.optionBits & kGaugeBit) != 0 && m_cfg.calc.logGauge != 0) {
        const size_t at = offsetof(LogPeriodRecord, averageA);
        Put<float>(lpr, at, suaga3::RecordFloat(Get<float>(lpr, at) - baro * m_baroToStatic));
    }
    // The fields inside the checked bytes changed: the check byte follows them.
    lpr[offsetof(LogPeriodRecord, check)] = CalcCheckByte(lpr, offsetof(LogPeriodRecord, check));
}

void CsuAga3App::FillDailyRecord(uint8_t* daily, bool placeholder)
{
    CtubeApp::FillDailyRecord(daily, placeholder);
    if (placeholder || daily == nullptr || m_dailySize < kSuAga3DailyFieldsEnd)
        return;
    // Reads the day still being summed, not prevDay, so the record has to be filled before
    // ResetDayStats clears it.
    const SuAga3Accum& d = m_suData.day;
    const uint32_t seconds = d.count;
    const double n = d.flowSeconds;
    const float baro = seconds != 0 ? suaga3::RecordFloat(d.baroSum / seconds) : 0.0f;
    Put<float>(daily, 104, suaga3::RecordFloat(d.mass));
    Put<float>(daily, 108, baro);
    Put<float>(daily, 112, n > 0.0 ? suaga3::RecordFloat(d.baseDensitySeconds / n) : 0.0f);
    Put<float>(daily, 116, n > 0.0 ? suaga3::RecordFloat(d.flowingDensitySeconds / n) : 0.0f);
    if ((m_cfg.optionBits & kGaugeBit) != 0 && m_cfg.calc.logGauge != 0) {
        const size_t at = offsetof(DailyRecord, averageA);
        Put<float>(daily, at, suaga3::RecordFloat(Get<float>(daily, at) - baro * m_baroToStatic));
    }
    // Computed last, because a change to any byte in front of the check byte would leave an
    // earlier value stale.
    daily[offsetof(DailyRecord, check)] = CalcCheckByte(daily, offsetof(DailyRecord, check));
}
