// Caga3App: construction, cold defaults, the class files, the method
// changes and the small virtual operations. The registers and records are
// in Aga3AppRegisters.cpp, the cycle and the calc period in Aga3AppCalc.cpp.
#include "tubeApp/aga3/aga3App.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "qxBaseApp/AppQueries.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/CalRecord.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/qxFile.h"
#include "flowcalc/TubeZMethods.h"
#include "tubeApp/gasFactors/GasFactors.h"
#include "tubeApp/tubeApp/TubeRegHelpers.h"

using namespace tubereg;

namespace {

// Part numbers of the firmware function by method: the revision is the
// method; approval mode has a part number of its own.
constexpr int kPartNumber = 2100403;
constexpr int kPartNumberApproval = 2100413;

// Versions below 3 are the older layouts of the converters (no length word).
constexpr uint16_t kAga3OldestVersion = 3;

// Both bounds are excluded and a NaN gives false. The narrow windows below exist because the
// stored coefficients are floats: 7.95f is not exactly 7.95, so it is matched as lying between
// 7.94 and 7.96.
bool InRange(double v, double lo, double hi) { return v > lo && v < hi; }

}  // namespace

CqxBaseApp* CreateAga3App(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new Caga3App(slot, rowText65, options65);
}

Caga3App::Caga3App(uint8_t appNo, char* rowText65, char* options65)
    : Caga3App(appNo, rowText65, options65, kAga3AppType, kAga3AppVersion, kAga3ClassName)
{
}

Caga3App::Caga3App(uint8_t appNo, char* rowText65, char* options65, uint8_t type, uint16_t version,
                   const char* className)
    : CtubeApp(appNo, rowText65, options65, type, version, className)
{
    // The three blocks go to their files as raw bytes, so memset clears padding along with the
    // fields.
    std::memset(&m_aga3, 0, sizeof m_aga3);
    std::memset(&m_dp, 0, sizeof m_dp);
    std::memset(&m_calc, 0, sizeof m_calc);
}

Caga3App::~Caga3App() = default;

// ---- Start ----------------------------------------------------------------------------------------

void Caga3App::InitConfig()
{
    // InitTubeDefaults has already filled the base's settings when this runs. The option bytes are
    // therefore extended with |=, which keeps its bits, while the plain assignments replace its
    // values.
    CalcSettingsBlock& c = m_cfg.calc;
    c.calcMethod = 2;
    c.zMethod = kZAga8Gross;
    c.unitSystem = 0;
    c.optionByte = 0;
    m_cfg.volumeUnitOption = 1;  // rates per day
    c.options478 |= 0x80;        // 0.6
    c.bits480 |= 0x28;           // 0.7: Cd iteration, static pressure at the upstream tap
    c.bits481 |= 0x12;           // 0.8: expansion factor, compressibility
    c.options477 |= 0x20;        // 6.0
    m_cfg.analysisOptions |= 0x03;  // 6.1: static pressure and temperature from their inputs
    c.value492 = 210.23f;           // 3.11
    // Index 0 is the plate bore and index 1 the pipe diameter. OnCalcSettingChanged relies on that
    // order and on the bore being the smaller of the two.
    c.diameter[0] = 1.0f;
    c.diameter[1] = 2.067f;
    m_aga3.dpHigh = 2047.0f;
    m_aga3.dpLowRange = -3.0f;
    // The unit system must be set before this line, because it selects the row the reference
    // temperature comes from.
    const float ref = TubeUnitRowFor(c.unitSystem).col[kUnitReferenceTemp];
    m_aga3.plateRefTemp = ref;
    m_aga3.pipeRefTemp = ref;
    // Factors of 1 are neutral in a product, so nothing is scaled by zero before the first
    // calculation has filled them.
    m_calc.Fpv = 1.0f;
    m_calc.Fw = 1.0f;
    m_calc.nx19Ft = 1.0f;
    m_calc.nx19Fp = 1.0f;
    m_calc.Zb = m_calc.Zf = 1.0f;
    m_calc.componentCount = kGasItemCount;
    m_configChanged = 1;
}

void Caga3App::Initialize()
{
    // The order matters: base defaults first, then the class defaults over them, then the files
    // over both. A setting whose file is absent or cut keeps its default. Loading before
    // InitConfig would overwrite saved settings.
    SetEnable(1);
    InitTubeDefaults();
    InitConfig();
    LoadTubeFiles();
    CtubeApp::Initialize();
    // Cold or warm: what the class allows and a first calculation from the
    // settings in force.
    m_state.allowedOptions = 1;
    // Bit n stands for method n: 0x002 + 0x004 + 0x200 = 0x206.
    m_state.methodMask[0] = 0x206;  // methods 1, 2 and 9
    m_state.methodMask[1] = 1;
    m_state.methodMask[2] = 1;
    m_state.word294 = 0x180F;
    m_state.recalcRequest = 1;
    m_calc.recalc[0] = m_calc.recalc[1] = 1;
    m_z.LoadSgergTable(FpvTable());
    if (ApprovalMode() != 0)
        SetRollOverLimits(kRollOverDefault);
    m_configChanged = 1;
}

void Caga3App::ResetMeasurement()
{
    // Entering approval mode: the approval record sizes, the logs re-laid
    // for them, one-second calc periods and the base's reset.
    const uint16_t lprBefore = m_lprSize, dailyBefore = m_dailySize;
    // The old sizes have to be taken before this call, since it changes the members they are
    // compared with. A log is converted just when its record size really differs.
    ApplyRecordSizes();
    if (m_lprSize != lprBefore)
        ConvertRecordFile(LogPeriodPath(), m_lprSize, m_cfg.logPeriodCapacity);
    if (m_dailySize != dailyBefore)
        ConvertRecordFile(DailyPath(), m_dailySize, m_cfg.dailyCapacity);
    m_lprFileSize = m_lprSize;
    m_dailyFileSize = m_dailySize;
    ResetCalcPeriod();
    SetRollOverLimits(kRollOverDefault);
    float nan;
    SetFloatNaN(&nan);
    m_dp.dpRange = nan;
    CtubeApp::ResetMeasurement();
    // Set after the base's reset, so method 9 stands whatever that reset leaves. The assignment
    // bypasses ChangeCalcMethod: no expansion coefficient is adapted and no extension sum is
    // converted here.
    m_cfg.calc.calcMethod = 9;
}

// ---- Files -------------------------------------------------------------------------------------

bool Caga3App::WriteClassConfig()
{
    // The block is copied under the lock and written after this lock has been released, so the
    // slow file access works on a consistent snapshot. If the lock is not obtained, the file stays
    // untouched.
    Aga3Config copy;
    {
        OwnLock lock(this);
        if (!lock)
            return false;
        copy = m_aga3;
    }
    return WriteHeaderedFile(ClassConfigPath(), kAga3CfgVersion, &copy, sizeof copy);
}

bool Caga3App::ReadClassConfig()
{
    FileHeader3 h{};
    OSAL_FILE f = OpenHeader3(ClassConfigPath().c_str(), &h);
    if (!FileHandleValid(f))
        return false;
    // The header version decides how the rest is read: below 3 the 24 bytes of the old block
    // follow directly, from 3 on a length word comes first. Both branches come back here, so the
    // handle is closed on failure too.
    const bool ok = h.version < kAga3OldestVersion ? ReadOldConfigBlock(f)
                                                   : ReadLengthAndBlock(f, &m_aga3, sizeof m_aga3, OverlongBlock::Truncate);
    FileClose(f);
    return ok;
}

bool Caga3App::WriteClassData()
{
    return WriteClassBlocks(&m_dp, sizeof m_dp, kAga3DatVersion, &m_calc, sizeof m_calc, kAga3VolVersion);
}

bool Caga3App::ReadClassData()
{
    FileHeader3 h{};
    OSAL_FILE f = OpenHeader3(ClassDataPath().c_str(), &h);
    if (!FileHandleValid(f))
        return false;
    if (h.version < kAga3OldestVersion) {
        // The old data file carries the results record itself (no volume
        // file); a cut file converts nothing.
        uint8_t second[sizeof m_dp];
        // Both parts are read into local buffers first; m_dp and m_calc change once the two reads
        // have been complete.
        uint8_t record[504];
        const bool ok = FileRead(f, second, sizeof second) == sizeof second &&
                        FileRead(f, record, sizeof record) == sizeof record;
        FileClose(f);
        if (!ok)
            return false;
        SetSecondConfigBlock(second);
        // The import looks at m_cfg.calc.calcMethod to decide on the 1992 fields, so the base
        // configuration must already be loaded when class data is read.
        ImportOldResultsRecord(record);
        return true;
    }
    // The calc block only after the whole DP state was read.
    const bool dpOk = ReadLengthAndBlock(f, &m_dp, sizeof m_dp, OverlongBlock::Truncate);
    FileClose(f);
    if (!dpOk)
        return false;
    // If this second file fails, the result is false although m_dp already holds the values from
    // the first file.
    return ReadClassFile(ClassVolumePath(), kAga3OldestVersion, &m_calc, sizeof m_calc, OverlongBlock::Truncate);
}

void Caga3App::WriteConfig()
{
    WriteTubeConfig();
}

int Caga3App::GetPartNumber(char* out65)
{
    if (out65 == nullptr)
        return 0;
    // Methods 1, 2, 9 and 10 get a number; any other gives an empty string and 0. Method 9 outside
    // approval mode yields "2100403-009" and the return value 11, the length of the text.
    const uint8_t m = m_cfg.calc.calcMethod;
    if (m == 0 || m > 10 || (m >= 3 && m <= 8)) {
        out65[0] = 0;
        return 0;
    }
    return std::snprintf(out65, 65, "%07d-%03d", ApprovalMode() ? kPartNumberApproval : kPartNumber, m);
}

// ---- Method changes ------------------------------------------------------------------------------

void Caga3App::PrepareMethodChange(uint8_t oldMethod, uint8_t newMethod)
{
    // Adapts the plate and pipe expansion coefficients to the new method and logs each real change
    // under 136 or 137. A pair of methods without a branch below leaves all settings as they were.
    CalcSettingsBlock& c = m_cfg.calc;
    const bool monel = (m_cfg.analysisOptions & kAga3Opt61Monel) != 0;
    // An equal value returns early, so no event is logged for a coefficient that already fits.
    const auto setCoefficient = [this](float& field, float value, uint16_t code) {
        if (field == value)
            return;
        const float before = field;
        field = value;
        LogRegisterChange(code, &before, &value, 4);
    };
    const auto setMonel = [this](bool on) {
        const uint8_t before = m_cfg.analysisOptions;
        const uint8_t after = on ? static_cast<uint8_t>(before | kAga3Opt61Monel)
                                 : static_cast<uint8_t>(before & ~kAga3Opt61Monel);
        if (after == before)
            return;
        m_cfg.analysisOptions = after;
        LogRegisterChange(1043, &before, &after, 1);
    };
    // The branches work on these copies; the configuration receives them at the end of the
    // function, after the events have been logged.
    float plate = c.value524, pipe = c.value528;
    if (oldMethod == 1 && newMethod == 2) {
        setCoefficient(plate, monel ? 7.95f : 9.25f, 136);
        setCoefficient(pipe, 6.2f, 137);
    } else if (oldMethod == 1 && newMethod == 9) {
        if (m_cfg.edition2013 != 0) {
            setCoefficient(plate, monel ? 7.72f : 9.25f, 136);
            setCoefficient(pipe, 6.2f, 137);
        }
    } else if (oldMethod == 2 && newMethod == 9) {
        if (m_cfg.edition2013 != 0) {
            // Just the standard value 7.95 is translated to 7.72. A coefficient entered by hand,
            // say 8.5, passes through unchanged.
            if (InRange(plate, 7.94, 7.96))
                setCoefficient(plate, 7.72f, 136);
            if (InRange(pipe, 7.94, 7.96))
                setCoefficient(pipe, 7.72f, 137);
        }
    } else if (oldMethod == 9 && newMethod == 2) {
        // The way back from method 9: 8.89 and 9.61 become 9.25, and 7.72 becomes 7.95. Other
        // values, such as a pipe at 6.2, stay. A plate moved from 7.95 to 7.72 by the change to
        // method 9 thus regains 7.95.
        const auto back = [&](float& field, uint16_t code) {
            if (InRange(field, 8.88, 8.9) || InRange(field, 9.6, 9.62))
                setCoefficient(field, 9.25f, code);
            else if (InRange(field, 7.71, 7.73))
                setCoefficient(field, 7.95f, code);
        };
        back(plate, 136);
        back(pipe, 137);
    } else if (oldMethod == 2 && newMethod == 1) {
        // Method 1 holds the plate material as an option bit, so it is derived from the
        // coefficient: 7.95 under method 2, or 7.72 under method 9, sets the bit and any other
        // value clears it.
        setMonel(InRange(plate, 7.94, 7.96));
    } else if (oldMethod == 9 && newMethod == 1) {
        setMonel(InRange(plate, 7.71, 7.73));
    }
    c.value524 = plate;
    c.value528 = pipe;
}

void Caga3App::ConvertExtensionSums(bool toOrifice)
{
    // The 1985 method sums sqrt(hw P); the orifice equations sum
    // sqrt(dP P / (T + T0)) with P at the upstream tap.
    const TubeUnitRow& row = TubeUnitRowFor(m_cfg.calc.unitSystem);
    // The tap setting is read from the byte of the method being left. ChangeCalcMethod copies that
    // bit to the other byte before calling here, and leaves the source byte alone.
    const bool upstream = toOrifice ? (m_cfg.calc.options477 & aga3::kOpt60UpstreamTap) != 0
                                    : (m_cfg.calc.bits480 & kAga3Opt07UpstreamTap) != 0;
    const bool liveT = (m_cfg.analysisOptions & 0x02) != 0;
    // Both running sums, the calc period's and the minute's, are converted, so the new method can
    // continue them in its own units without losing the seconds already counted.
    for (StatsBlockShort* raw : {&m_state.calcPeriod, &m_state.minute}) {
        Aga3ShortStats b;
        std::memcpy(&b, raw, sizeof b);
        // Without flowing samples there is no mean temperature and the division would be by zero;
        // the block stays as it is.
        if (b.flowingCount == 0)
            continue;
        const double T = liveT ? b.sumTFlowing / b.flowingCount : m_cfg.fixedTemperature;
        const double tAbs = T + row.col[kUnitTempOffset];
        // Written as a negated comparison so that a NaN temperature is skipped as well, before it
        // reaches the square roots.
        if (!(tAbs > 0.0))
            continue;
        double ext = b.extensionSum;
        if (!upstream) {
            // The pressure shift between the taps is proportional to DP, so the DP sum times the
            // factor is the sum of the shifts of the single samples, and the pressure sum can be
            // moved in one step.
            const double shift = b.dpSum * row.col[kUnitDpToPressure];
            if (toOrifice) {
                b.sumPFlowing = static_cast<float>(b.sumPFlowing + shift);
                ext += std::sqrt(std::fabs(shift * b.dpSum)) / b.flowingCount;
            } else {
                b.sumPFlowing = static_cast<float>(b.sumPFlowing - shift);
                ext -= std::sqrt(std::fabs(shift * b.dpSum)) / b.flowingCount;
            }
        }
        // One mean temperature stands for all samples of the block. At 520 absolute, a sum of 100
        // becomes 100 / 22.80 = 4.385 on the way to the orifice equations, and multiplying by
        // 22.80 restores it.
        ext = toOrifice ? ext * std::sqrt(1.0 / tAbs) : ext * std::sqrt(tAbs);
        b.extensionSum = static_cast<float>(ext);
        std::memcpy(raw, &b, sizeof b);
    }
}

int Caga3App::ChangeCalcMethod(uint8_t oldMethod, uint8_t newMethod)
{
    CalcSettingsBlock& c = m_cfg.calc;
    const auto supported = [](uint8_t m) { return m == 1 || m == 2 || m == 9 || m == 10; };
    // Setting the method already in force succeeds without touching anything, method 10 included.
    // A real change to or from 10 matches no branch below and ends in 0.
    if (oldMethod == newMethod)
        return supported(newMethod) ? 1 : 0;
    // Methods 2 and 9 sum the same extension, so their two branches convert no sums. In both
    // directions the coefficient changes are logged while calcMethod is 2.
    if (oldMethod == 2 && newMethod == 9) {
        PrepareMethodChange(2, 9);
        c.calcMethod = 9;
        return 1;
    }
    if (oldMethod == 9 && newMethod == 2) {
        c.calcMethod = 2;
        PrepareMethodChange(9, 2);
        return 1;
    }
    PrepareMethodChange(oldMethod, newMethod);
    if (oldMethod == 1 && (newMethod == 2 || newMethod == 9)) {
        c.calcMethod = newMethod;
        // The orifice methods keep a gross or detail AGA8 choice; any other compressibility method
        // is replaced by gross and the change logged.
        if (c.zMethod != kZAga8Gross && c.zMethod != kZAga8Detail) {
            const uint8_t before = c.zMethod, after = kZAga8Gross;
            c.zMethod = after;
            LogEvent(108, &before, &after, 1);
        }
        const uint8_t before = c.bits480;
        // The tap choice moves from 6.0 to 0.7 by masking alone, which relies on both masks naming
        // the same bit. This must precede ConvertExtensionSums.
        const uint8_t after = static_cast<uint8_t>((before & ~kAga3Opt07UpstreamTap) |
                                                   (c.options477 & aga3::kOpt60UpstreamTap));
        if (after != before) {
            c.bits480 = after;
            LogRegisterChange(1101, &before, &after, 1);
        }
        ConvertExtensionSums(true);
        return 1;
    }
    if ((oldMethod == 2 || oldMethod == 9) && newMethod == 1) {
        c.calcMethod = 1;
        if (c.zMethod != 1) {
            const uint8_t before = c.zMethod, after = 1;
            c.zMethod = after;
            LogEvent(108, &before, &after, 1);
        }
        const uint8_t before = c.options477;
        const uint8_t after = static_cast<uint8_t>((before & ~aga3::kOpt60UpstreamTap) |
                                                   (c.bits480 & kAga3Opt07UpstreamTap));
        if (after != before) {
            c.options477 = after;
            LogRegisterChange(1041, &before, &after, 1);
        }
        ConvertExtensionSums(false);
        // Method 1 does not keep an analysis source of 1: each such byte is set to 0 and logged
        // under its own code. Other values are left alone.
        const uint8_t off = 0;
        for (const auto& [offset, code] : {std::pair<uint32_t, uint16_t>{kCfgAnalysisSource1, 723},
                                          std::pair<uint32_t, uint16_t>{kCfgAnalysisSource2, 724}}) {
            const uint8_t v = Later<uint8_t>(m_cfg, offset);
            if (v == 1) {
                SetLater<uint8_t>(m_cfg, offset, off);
                LogEvent(code, &v, &off, 1);
            }
        }
        return 1;
    }
    return 0;
}

void Caga3App::OnCalcSettingChanged()
{
    // The 1985 method's basic orifice factor follows the bores when asked
    // for (register 6.4); the orifice equations compute their geometry
    // every period.
    if (m_cfg.calc.calcMethod != 1 || m_state.recalcRequest == 0 || m_cfg.calc.byte479 == 0)
        return;
    // Fb needs a bore above zero and below the pipe diameter. Otherwise, for instance with 5 in a
    // 4 inch pipe or with a NaN, 1.0 and 4.026 are used for the calculation; the configured
    // diameters are not changed.
    float d = m_cfg.calc.diameter[0], D = m_cfg.calc.diameter[1];
    if (!(d > 0.0f && d < D)) {
        d = 1.0f;
        D = 4.026f;
    }
    const float fb = aga3::CalcFb1985((m_cfg.calc.options478 & aga3::kOpt06PipeTaps) != 0, D, d);
    const float before = m_cfg.calc.value492;
    // Compared by bytes, so a NaN equals an identical NaN and does not log a new event on every
    // call.
    if (std::memcmp(&before, &fb, sizeof fb) != 0) {
        m_cfg.calc.value492 = fb;
        LogEvent(60, &before, &fb, 4);
    }
}

// ---- Small operations -----------------------------------------------------------------------------

double Caga3App::ScaleVolume(double v) { return VolumesInThousands() ? v * 0.001 : v; }
double Caga3App::ScaleUncorrectedVolume(double v) { return VolumesInThousands() ? v * 0.001 : v; }
// Energy is divided by 1000 in either case, and once more when volumes are in thousands: 5,000,000
// becomes 5000, or 5.
double Caga3App::ScaleEnergy(double v) { return (VolumesInThousands() ? v * 0.001 : v) * 0.001; }
uint8_t Caga3App::GetModeCode() { return 0; }
void* Caga3App::GetInputRefBlock() { return &m_aga3; }
double Caga3App::CalcGasFactorValue()
{
    return GasFactorSpeedOfSound(m_calc.gas.analysis, m_calc.Tf, m_calc.P);
}

double Caga3App::GetPrevCalcPeriodValue()
{
    Aga3ShortStats prev;
    std::memcpy(&prev, &m_state.prevCalcPeriod, sizeof prev);
    // The sum holds one extension per second, so dividing by 3600 gives extension-hours: 3600
    // seconds at 10 give 10.
    return static_cast<double>(prev.extensionSum) / 3600.0;
}

bool Caga3App::GetOptionFlag(uint8_t, uint16_t)
{
    // Both arguments are ignored. Method 1 keeps this option in another byte than the orifice
    // equations, at the same bit.
    const uint8_t bits = m_cfg.calc.calcMethod == 1 ? m_cfg.calc.options478 : m_cfg.calc.bits481;
    return (bits & kAga3Opt08Fpv) != 0;
}

uint32_t Caga3App::GetAlarmFlags()
{
    // The previous period contributes just its lowest three status bits: 0x0D there adds 0x05.
    return m_state.results.statusWord | m_state.calcPeriod.c.status | (m_state.prevCalcPeriod.c.status & 7u);
}

void Caga3App::ResetCalcPeriod()
{
    const uint16_t before = m_cfg.calcPeriod, after = 1;
    if (before == after)
        return;
    m_cfg.calcPeriod = after;
    LogEvent(117, &before, &after, 2);
}

int Caga3App::SetCalcPeriodRegister(const TubeRegEntry& e, const void* in, const RegAccess& a)
{
    // Whatever was written is replaced by 1 in this case, the same one-second period
    // ResetCalcPeriod sets. The base still handles the write.
    if (ApprovalMode() != 0 && Later<uint8_t>(m_cfg, kCfgByte0155) == 0) {
        const uint16_t one = 1;
        return CtubeApp::SetCalcPeriodRegister(e, &one, a);
    }
    return CtubeApp::SetCalcPeriodRegister(e, in, a);
}

void Caga3App::ApplyGasFactors(Aga3CalcBlock& b)
{
    // The tables' relative density and heating value, when they gave one.
    auto* g = dynamic_cast<CGasFactors*>(GasFactors());
    // The tables work on a double while the block stores a float, so the heating value travels
    // through this local and is stored back after success.
    double hv = b.heatingValue;
    if (g == nullptr || !g->ApplyToRun(b.gas.analysis, m_cfg.calc.basePressure, m_cfg.calc.baseTemperature,
                                       m_cfg.calc.zBase, &b.relDensity, &hv))
        return;
    b.heatingValue = static_cast<float>(hv);
    // The root is kept in step with the density just supplied. Zero, negative or NaN gives 0
    // instead of an invalid root.
    b.sqrtRelDensity = b.relDensity > 0.0f ? static_cast<float>(std::sqrt(static_cast<double>(b.relDensity))) : 0.0f;
}

uint32_t Caga3App::GetExtraFlags()
{
    return 0;
}

// ---- Events -------------------------------------------------------------------------------------------

int Caga3App::LogSharedInputEvent(const TubeRegEntry& e, const void* in, const RegAccess& a)
{
    if (e.code != 87)
        return CtubeApp::LogSharedInputEvent(e, in, a);
    // The written DP is logged, not stored: in every orifice run on the
    // same transmitter.
    uint8_t data[8] = {};
    // The source must hold 8 bytes when the entry has no field block, otherwise 4; the unused rest
    // stays zero.
    std::memcpy(data, in, e.block == kFieldNone ? 8 : 4);
    const uint8_t block = e.block;
    const uint16_t offset = e.offset;
    const Register ref = m_aga3.dpInput;
    // Without a DP reference there is no shared transmitter to match, so just this run logs the
    // value.
    if (IsRegisterNull(&ref)) {
        LogFloatChange(block == kFieldNone ? nullptr : FieldPtr(block, offset), 87, data);
        return 4;
    }
    // The type is compared as well as the class, because a derived class with its own app type
    // would pass the dynamic_cast too.
    const uint8_t type = m_type;
    ForEachMeterRun([&](CtubeApp& run) {
        if (run.GetType() != type)
            return;
        auto* other = dynamic_cast<Caga3App*>(&run);
        // Each matching run resolves the field in its own blocks, so its event shows its own
        // earlier value.
        if (other != nullptr && other->m_aga3.dpInput == ref)
            other->LogFloatChange(block == kFieldNone ? nullptr : other->FieldPtr(block, offset), 87, data);
    });
    return 4;
}

int Caga3App::LogInputChanges(const void* data)
{
    // 12 is returned even for null data. A calibration of any input other than this run's DP goes
    // to the base.
    if (data == nullptr)
        return 12;
    TubeCalRef ref;
    std::memcpy(&ref, data, sizeof ref);
    if (ref.before == nullptr || ref.after == nullptr || IsRegisterNull(&ref.reg) || !(ref.reg == m_aga3.dpInput))
        return CtubeApp::LogInputChanges(data);
    // The DP input's calibration: its points in the order of their flag bits.
    static constexpr CalEvents kDpCal{673, {73, 155, 74, 156, 75}, 50, -1.0f, 708, 728};
    MpCalRecord before, after;
    std::memcpy(&before, ref.before, sizeof before);
    std::memcpy(&after, ref.after, sizeof after);
    LogCalibrationEvents(before, after, kDpCal, nullptr);
    return 12;
}
