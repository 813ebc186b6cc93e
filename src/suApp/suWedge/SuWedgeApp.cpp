// CsuWedgeGasApp: construction, defaults, the wedge's registers, records
// and class files, and the period's wedge equation.
#include "suApp/suWedge/SuWedgeApp.h"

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
#include "qxCommon/UnitConstants.h"
#include "qxCommon/ByteHelpers.h"

namespace {

using OwnLock = AppLockHold;
using suaga3::Narrow;

constexpr int kPartNumber = 2101072;
constexpr int kPartRevision = 4;

constexpr uint8_t kDimensionArray = 7;
constexpr uint8_t kByteArray = 31;
constexpr uint8_t kFloatArray = 32;
constexpr uint8_t kDescriptorArray = 80;
constexpr uint8_t kCurrentValuesArray = 81;
constexpr uint8_t kSetupArray = 82;
constexpr uint8_t kDownloadArray = 90;
constexpr uint16_t kHeightIndex = 8, kPipeIndex = 9, kEnergyRateIndex = 67;
constexpr uint16_t kByteCount = 6;
// Floats 24-55 hold 16 table points as pairs, the even index the Reynolds number and the odd one
// its coefficient. 58 is the calculated coefficient and can only be read.
constexpr uint16_t kFirstTableFloat = 24, kFixedCdFloat = 56, kHeightRatioFloat = 57, kResultFloat = 58;
constexpr uint16_t kFloatCount = 59;
// The 16 coefficients log as events 502-517 and the 16 Reynolds numbers as 518-533, so neither
// range can grow without running into the next one in use.
constexpr uint16_t kEventPipe = 62, kEventCount = 501, kEventFirstReynolds = 518, kEventFirstCd = 502;
constexpr uint16_t kEventHeightRatio = 595, kEventSetting5 = 597, kEventMode = 598, kEventFixedCd = 599;
// The wedge, and the orifice run's method 2 it runs on too.
constexpr uint16_t kMethodsWedge = (1u << kSuWedgeMethod) | (1u << 2);
constexpr uint16_t kEventPlateExpansion = 136, kEventPipeExpansion = 137;

// Expansion coefficients (x 1e-6, per degF and per degC) a method change
// maps: a value within a row's range becomes its value.
struct ExpansionMapRow {
    float low, high, value;
};
// The second row of three is the first times 1.8, the per degF values taken to per degC: 7.72 x
// 1.8 = 13.896. A stored 7.95 becomes 7.72. A mapped value either lies in its own row's range or
// in none, so mapping twice changes nothing more.
constexpr ExpansionMapRow kExpansionMap[] = {
    {7.94f, 7.96f, 7.72f},   {6.19f, 6.21f, 6.2f},     {9.24f, 9.26f, 9.61f},
    {14.30f, 14.32f, 13.896f}, {11.15f, 11.17f, 11.16f}, {16.64f, 16.66f, 17.298f},
};
constexpr double kMmPerInch = 25.4;

// Offsets of the setup download (the wedge section 61 bytes before the
// setup record's; the orifice run's sections before it).
constexpr uint32_t kDlMode = 344, kDlFixedCd = 345, kDlHeightRatio = 349, kDlSetting5 = 353, kDlCount = 354;
// A point takes 8 bytes, the Reynolds number and then the coefficient, so point 3 starts at 355 +
// 24 = 379.
constexpr uint32_t kDlTable = 355;
// The orifice run's part of a download (up to its hook section), which it
// reads as its method 2.
constexpr uint32_t kDlOrificePart = kAga3DownloadEnds1992.hook;

// Sections of the setup record behind the orifice run's 318 bytes.
constexpr uint32_t kSetupCalibration = 358, kSetupCalibrationSize = 47;
constexpr uint32_t kSetupWedge = 405, kConfigWedgePart = 60, kSetupWedgeSize = 140;
constexpr uint32_t kSetupAnalysis = 545;
// The sections must abut: 358 + 47 = 405 and 405 + 140 = 545. The last 140 bytes of SuWedgeConfig
// are copied as one piece, so a change to that struct moves the record and has to fail here.
static_assert(kSetupCalibrationSize == sizeof(Aga3InputCalibration) && kSetupWedge + kSetupWedgeSize == kSetupAnalysis &&
              kSetupAnalysis + kAga3SetupAnalysisBytes == kSuWedgeSetupSize &&
              kConfigWedgePart + kSetupWedgeSize == sizeof(SuWedgeConfig));

// Reads from a byte pointer, as register input and download fields have no promised alignment.
float GetF(const uint8_t* p, uint32_t at)
{
    return LoadLe<float>(p, at);
}

constexpr suclassrun::ClassFiles kFiles{kSuWedgeAppType,       kSuWedgeCfgVersion,    kSuWedgeDataVersion,
                                       kSuWedgeBlockVersion,  kSuWedgeConfigFileSize, kSuWedgeDataFileSize,
                                       kSuWedgeVolumeFileSize};

// Also refuses NaN and infinity, which would otherwise reach the flow equation through the stored
// settings.
bool NonNegative(float v) { return std::isfinite(v) && v >= 0.0f; }

}  // namespace

namespace suwedge {

using suaga3::Narrow;

bool ReadClassFileBytes(const uint8_t* data, size_t size, suaga3::ClassFileBlocks blocks)
{
    // No older layout of this run to convert.
    return suaga3::ReadClassFileBytes(data, size, kSuWedgeAppType, blocks) == suaga3::FileReadResult::Taken;
}

// Works one period in US units from settings in the run's own units: gas conditions, geometry at
// flowing temperature, expansion factor, Fip, flow coefficient, then the mass and volume factors.
// Results go to the calculation block for the integration and to res for registers and files. res
// is also an input, since its last coefficient starts the next iteration. The return value is the
// block's accumulated status, so bits already set in the block come back as well.
uint32_t CalcWedgeFlow(Aga3CalcBlock& b, const WedgeCalcSettings& s, const suaga3::SuAga3CalcUnits& u,
                       aga3::Aga3CalcContext& ctx, SuWedgeResults& res, flowcalc::GasConditions* gasOut)
{
    const suaga3::SuAga3CalcSettings& c = s.base;
    b.unitCode = suaga3::kSiUnitCode;
    const flowcalc::GasConditions gas = suaga3::CalcGasConditions(b, c, u, ctx);
    if (gasOut != nullptr)
        *gasOut = gas;

    // Geometry in inches and degF
    uint32_t status = 0;
    const double toIn = u.dimensionToMm / kMmPerInch;
    const auto toF = [](double degC) { return degC * 1.8 + 32.0; };
    // A coefficient per degC is 1.8 times the one per degF: 11.16 per degC gives 6.2 per degF, to
    // match the temperatures passed in degF.
    const float perF = Narrow(u.expansionToPerC / 1.8);
    const WedgeGeometry g =
        GeometryAtTemp(Narrow(c.orificeDiameter * toIn), Narrow(c.pipeDiameter * toIn), c.plateExpansion * perF,
                       Narrow(toF(u.plateRefToC(c.plateRefTemp))), c.pipeExpansion * perF,
                       Narrow(toF(u.pipeRefToC(c.pipeRefTemp))), Narrow(u.tempToF(b.Tf)));
    // The geometry in use is then not the configured one; CalcFlowRate acts on this bit and
    // overwrites the stored diameters.
    if (g.replaced)
        status |= kAga3StatusGeometry;
    b.Fa = g.Fa;  // the block's bore slot carries Fa for this element
    b.D = g.D;
    // The expansion factor below is written for an orifice's diameter ratio, so the wedge's height
    // ratio is first turned into an equivalent beta.
    b.beta = Narrow(EquivalentBeta(g.h));
    b.beta2 = b.beta * b.beta;
    b.beta4 = b.beta2 * b.beta2;

    // Expansion factor of the 1992 form
    b.Y = 1.0f;
    if (b.options08 & kAga3Opt08Expansion) {
        // Guards the division by k. Without a positive k the factor stays 1 and the status tells
        // of it. With beta4 = 0.25 and k = 1.3 the coefficient is (0.41 + 0.0875) / 1.3 = 0.383.
        if (b.k > 0.0f) {
            b.yCoefficient = Narrow((0.41 + 0.35 * b.beta4) / b.k);
            b.Y = suaga3::CalcExpansionFactor1992(b.P, Narrow(b.dP * u.dpToStatic), b.yCoefficient, status, ctx.sink);
        } else {
            status |= kAga3StatusExpansion;
        }
    }

    // The period's extension is sqrt(psia x inH2O / degR); Fip takes it in
    // the internal units.
    const float extensionSi = u.extensionToUs > 0.0 ? Narrow(b.extension / u.extensionToUs) : b.extension;
    b.FIp = aga3::CalcFip(TubeUnitRowFor(suaga3::kSiUnitCode), status, extensionSi, b.sqrtRelDensity, c.zAir,
                          (b.options08 & kAga3Opt08Fpv) ? b.Fpv : 1.0f, ctx.sink);

    // Flow coefficient
    const double muCp = b.viscosity * u.viscosityToCp;
    // Links flow to Reynolds number; 0 stands for a diameter or viscosity that would make the
    // division meaningless.
    const double kRe = g.D * muCp > 0.0 ? kReynoldsConstant / (g.D * muCp) : 0.0;
    // All of the flow except the coefficient. The coefficient depends on the Reynolds number,
    // which depends on the flow and so on the coefficient again, hence the iteration.
    const double q0 = static_cast<double>(b.Y) * kIterationConstant * b.FIp * g.Fa;
    // The last period's coefficient is normally close to the new one; the fixed coefficient serves
    // until there is a positive result.
    const float start = res.Cd > 0.0f ? res.Cd : s.fixedCd;
    uint32_t passes = 0;
    // Interpolation needs two points. With fewer, table mode goes to FlowCoefficient like the
    // other modes, and the pass count stays 0.
    if (s.mode == kModeTable && ClampPointCount(s.table.count) >= 2) {
        const ReynoldsIteration r = IterateTable(s.table, q0, kRe, start);
        b.Cd = r.Cd;
        passes = r.passes;
        if (r.overrun)
            status |= kAga3StatusCdOverrun;
    } else {
        b.Cd = FlowCoefficient(s.mode, s.table, s.fixedCd, q0, kRe, start, status);
    }
    b.cdPasses = passes;

    // Flow and volume factors
    double F = FlowFactor(b.Cd, b.Y, b.FIp, g.Fa);
    if (b.options07 & kAga3Opt07FlowMultiplier)
        F *= c.flowMultiplier;
    b.Fw = 1.0f;
    if (b.options08 & kAga3Opt08WaterVapour) {
        float psia = Narrow(b.P * u.staticToPsia);
        float basePsia = Narrow(c.basePress * u.staticToPsia);
        // The negated test catches NaN as well as zero and negative pressures, for the flowing
        // pressure here and the base pressure below.
        if (!(psia > 0.0f))
            psia = kGasBasePressurePsiaF;
        if (!(basePsia > 0.0f))
            basePsia = kGasBasePressurePsiaF;
        // An entered water content takes precedence; otherwise it is worked out from flowing
        // pressure and temperature.
        const float W = b.waterEntered ? b.gas.waterContent : aga3::CalcWaterContent(psia, Narrow(u.tempToF(b.Tf)));
        b.Fw = aga3::CalcFw(W, basePsia, Narrow(b.gas.waterReference * u.waterToLbmMMscf));
        F *= b.Fw;
    }
    const double V = VolumeFactor(F, gas.baseDensity, status);
    b.qm = Narrow(F);
    b.Qb = Narrow(V);
    b.flowFactor = Narrow(F);
    // Has to follow VolumeFactor, which is handed the status too and may add to it.
    b.status |= status;

    // This copy is what register 32.58 shows and what the next period starts from.
    res.Cd = b.Cd;
    res.beta = b.beta;
    res.h = g.h;
    res.Fa = g.Fa;
    res.H = g.H;
    res.D = g.D;
    res.flowFactor = Narrow(F);
    res.volumeFactor = Narrow(V);
    res.reynoldsTerm = Narrow(kRe * F / 3600.0);
    res.passes = passes;
    return b.status;
}

}  // namespace suwedge

CqxBaseApp* CreateSuWedgeGasApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CsuWedgeGasApp(slot, rowText65, options65);
}

// The base gets the wedge's type, version and class name, so that it runs under this identity and
// not as an orifice run.
CsuWedgeGasApp::CsuWedgeGasApp(uint8_t appNo, char* rowText65, char* options65)
    : CsuAga3App(appNo, rowText65, options65, kSuWedgeAppType, kSuWedgeAppVersion, kSuWedgeClassName)
{
}

CsuWedgeGasApp::~CsuWedgeGasApp() = default;

float CsuWedgeGasApp::SecondExtension(double pBar, double dpMbar, double tempK)
{
    // The wedge's extension is sqrt(psia x inH2O / degR).
    const float si = CsuAga3App::SecondExtension(pBar, dpMbar, tempK);
    // CalcWedgeFlow divides by the same extensionToUs before Fip, so the two must change together.
    // Under method 2 the orifice equations take the value as the base gives it.
    return m_cfg.calc.calcMethod == kSuWedgeMethod ? Narrow(si * m_units.extensionToUs) : si;
}

void CsuWedgeGasApp::Initialize()
{
    // Defaults go in ahead of the base's Initialize, so that a configuration taken during it
    // replaces them. The cold-start branch sets them again, as they must then win over whatever
    // was taken.
    m_w = SuWedgeConfig{};
    m_w.fixedCd = 3.56f;
    m_w.heightRatio = 0.5f;
    m_w.setting5 = 1;
    CsuAga3App::Initialize();
    // A run left in method 2 therefore comes back as a wedge after each Initialize.
    if (m_cfg.calc.calcMethod == 2 || m_coldStart)
        m_cfg.calc.calcMethod = kSuWedgeMethod;
    // Bits 12 and 2, the two methods ChangeCalcMethod accepts.
    m_state.methodMask[0] = kMethodsWedge;
    if (m_coldStart) {
        m_su.tapType = 1;
        m_w = SuWedgeConfig{};
        m_w.fixedCd = 3.56f;
        m_w.heightRatio = 0.5f;
        m_w.setting5 = 1;
        // Needs the base's pipe diameter and the ratio just set, so it comes last.
        FollowHeightRatio();
    }
    m_calc.recalc[0] = m_calc.recalc[1] = 1;
    m_configChanged = 1;
}

int CsuWedgeGasApp::GetPartNumber(char* out65)
{
    return suclassrun::FormatPartNumber(out65, kPartNumber, kPartRevision);
}

// The height is derived and never set on its own: a pipe of 8 at a ratio of 0.5 gives 4. Call it
// after a change to either value, or the calculation goes on with the old height. It also requests
// the recalculation.
void CsuWedgeGasApp::FollowHeightRatio()
{
    m_cfg.calc.diameter[0] = m_cfg.calc.diameter[1] * m_w.heightRatio;
    m_calc.recalc[1] = 1;
    m_state.recalcRequest = 1;
    OnCalcSettingChanged();
}

// Gives the calculation its own copy of the table, with a count that cannot run past the points.
// The points are copied whole; the count says how many are in use.
suwedge::WedgeTable CsuWedgeGasApp::Table() const
{
    suwedge::WedgeTable t;
    t.count = suwedge::ClampPointCount(m_w.count);
    std::memcpy(t.point, m_w.point, sizeof t.point);
    return t;
}

// ---- Registers -----------------------------------------------------------------------------------------

int CsuWedgeGasApp::RegisterSize(uint8_t array, uint16_t index)
{
    // The base asks this virtual method for sizes while it builds its own records. The record
    // builders raise the flag around that call so that it gets the orifice run's sizes and not the
    // larger wedge ones.
    if (m_orificeSizes)
        return CsuAga3App::RegisterSize(array, index);
    switch (array) {
    case kCurrentValuesArray: return static_cast<int>(kSuWedgeCurrentValuesSize);
    case kSetupArray: return static_cast<int>(kSuWedgeSetupSize);
    case kDownloadArray: return static_cast<int>(kSuWedgeDownloadSize);
    default: return CsuAga3App::RegisterSize(array, index);
    }
}

int CsuWedgeGasApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (out == nullptr)
        return 0;
    // Bytes 31.0-2 and floats 32.0-23 stay with the base. GetWedgeRegister takes no lock itself
    // and relies on the one held here.
    const bool own = (array == kByteArray && index >= 3) || (array == kFloatArray && index >= kFirstTableFloat);
    if (own) {
        OwnLock lock(this);
        return lock ? GetWedgeRegister(array, index, out, access) : 0;
    }
    switch (array) {
    case kDimensionArray: {
        if (index != kEnergyRateIndex)
            return CsuAga3App::RegisterGet(array, index, out, access);
        OwnLock lock(this);
        if (!lock)
            return 0;
        const float v = suclassrun::EnergyRate(*this, m_su.heatingBasis, m_state.rate, m_calc.baseDensity,
                                               m_calc.heatingValue);
        return RegPutValue(out, access, v);
    }
    case kDescriptorArray: {
        // The orifice run's descriptor, as for its method 2.
        OwnLock lock(this);
        if (!lock)
            return 0;
        // calcMethod is live configuration that the period code branches on, so it is swapped and
        // restored under one hold of the lock.
        const uint8_t method = m_cfg.calc.calcMethod;
        m_cfg.calc.calcMethod = 2;
        const int n = BuildStructureDescriptor(static_cast<uint8_t*>(out), access.size);
        m_cfg.calc.calcMethod = method;
        return n;
    }
    case kCurrentValuesArray: {
        OwnLock lock(this);
        return lock ? BuildWedgeCurrentValues(static_cast<uint8_t*>(out), access.size) : 0;
    }
    case kSetupArray: {
        OwnLock lock(this);
        return lock ? BuildWedgeSetupRecord(static_cast<uint8_t*>(out), access.size) : 0;
    }
    default:
        return CsuAga3App::RegisterGet(array, index, out, access);
    }
}

int CsuWedgeGasApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (in == nullptr)
        return 0;
    // Unlike for reading, the height and pipe diameter are caught here too, because the base would
    // store them without keeping the height tied to the ratio.
    const bool own = (array == kByteArray && index >= 3) || (array == kFloatArray && index >= kFirstTableFloat) ||
                     (array == kDimensionArray && (index == kHeightIndex || index == kPipeIndex));
    if (own) {
        OwnLock lock(this);
        if (!lock)
            return 0;
        m_configChanged = 1;
        return SetWedgeRegister(array, index, in, access);
    }
    if (array == kDownloadArray) {
        QxDownloadRequest d;
        if (!suclassrun::TakeDownloadRequest(in, access, d))
            return 0;
        OwnLock lock(this);
        if (!lock)
            return 0;
        m_configChanged = 1;
        return ApplyWedgeSetupDownload(d.bytes, d.length);
    }
    return CsuAga3App::RegisterSet(array, index, in, access);
}

int CsuWedgeGasApp::GetWedgeRegister(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    // The three leading zeros only fill the places of indexes that RegisterGet passes to the base,
    // so that the index can be used directly.
    if (array == kByteArray) {
        const uint8_t v[kByteCount] = {0, 0, 0, m_w.count, m_w.mode, m_w.setting5};
        return index < kByteCount ? RegPut(out, access, &v[index], 1) : 0;
    }
    if (index >= kFloatCount)
        return 0;
    float v = 0.0f;
    if (index < kFixedCdFloat) {
        // Index 29 is 5 past the first: 5 / 2 = point 2, and the odd remainder picks its
        // coefficient.
        const suwedge::WedgePoint& p = m_w.point[(index - kFirstTableFloat) / 2];
        v = (index - kFirstTableFloat) % 2 == 0 ? p.reynolds : p.coefficient;
    } else if (index == kFixedCdFloat) {
        v = m_w.fixedCd;
    } else if (index == kHeightRatioFloat) {
        v = m_w.heightRatio;
    } else if (index == kResultFloat) {
        v = m_wres.Cd;
    } else {
        return 0;
    }
    return RegPut(out, access, &v, sizeof v);
}

// Shared by single register writes and the setup download; the caller holds the lock. Returns 1
// for an accepted value even when it changes nothing, and 0 for a refused one, which leaves the
// field as it was. Changes alone are logged.
int CsuWedgeGasApp::SetWedgeRegister(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (array == kByteArray) {
        if (index >= kByteCount || access.size < 1)
            return 0;
        uint8_t after = *static_cast<const uint8_t*>(in);
        // The last case takes whatever is left, which is 5: callers send no index below 3 and the
        // check above stops at 5.
        uint8_t* field = index == 3 ? &m_w.count : (index == 4 ? &m_w.mode : &m_w.setting5);
        // Clamped before the comparison, so that the log shows the count really stored.
        if (index == 3)
            after = suwedge::ClampPointCount(after);
        const uint8_t before = *field;
        *field = after;
        if (before != after)
            LogRegisterChange(index == 3 ? kEventCount : (index == 4 ? kEventMode : kEventSetting5), &before,
                              &after, 1);
        // A new count asks for no recalculation; CalcFlowRate picks it up when it next copies the
        // table.
        if (index != 3) {
            m_state.recalcRequest = 1;
            OnCalcSettingChanged();
        }
        return 1;
    }
    if (access.size < sizeof(float))
        return 0;
    const float v = GetF(static_cast<const uint8_t*>(in), 0);
    if (array == kDimensionArray) {
        // The wedge height follows from H/D.
        if (index == kHeightIndex || !NonNegative(v))
            return 0;
        const float before = m_cfg.calc.diameter[1];
        m_cfg.calc.diameter[1] = v;
        if (before != v)
            LogRegisterChange(kEventPipe, &before, &v, sizeof v);
        // Runs after the new pipe diameter is stored, as the height is worked out from it.
        FollowHeightRatio();
        return 1;
    }
    // Fields of the packed block sit at odd offsets: copied, never dereferenced.
    void* field = nullptr;
    uint16_t event = 0;
    // Index 28 is the Reynolds number of point 2 and logs as 518 + 2 = 520; index 29 is its
    // coefficient and logs as 502 + 2 = 504.
    if (index < kFixedCdFloat) {
        suwedge::WedgePoint& p = m_w.point[(index - kFirstTableFloat) / 2];
        const bool re = (index - kFirstTableFloat) % 2 == 0;
        const uint16_t i = static_cast<uint16_t>((index - kFirstTableFloat) / 2);
        field = re ? &p.reynolds : &p.coefficient;
        event = static_cast<uint16_t>(re ? kEventFirstReynolds + i : kEventFirstCd + i);
    } else if (index == kFixedCdFloat) {
        field = &m_w.fixedCd;
        event = kEventFixedCd;
    } else if (index == kHeightRatioFloat) {
        // Zero is accepted besides the valid ratios, and gives a height of 0.
        if (!suwedge::ValidHeightRatio(v) && v != 0.0f)
            return 0;
        field = &m_w.heightRatio;
        event = kEventHeightRatio;
    } else {
        return 0;
    }
    // Checked before anything is stored, so a refused value leaves neither a change nor a log
    // entry.
    if (!NonNegative(v))
        return 0;
    float before;
    std::memcpy(&before, field, sizeof before);
    std::memcpy(field, &v, sizeof v);
    if (before != v)
        LogRegisterChange(event, &before, &v, sizeof v);
    // The height has to follow even when the same ratio is written again, since the stored
    // diameters may have been replaced by the fallback geometry.
    if (index == kHeightRatioFloat)
        FollowHeightRatio();
    return 1;
}

// ---- Records -------------------------------------------------------------------------------------------

int CsuWedgeGasApp::BuildWedgeCurrentValues(uint8_t* out, uint32_t capacity)
{
    if (out == nullptr || capacity < kSuWedgeCurrentValuesSize)
        return 0;
    // The orifice run's record as for its method 2, then the wedge's values.
    uint8_t su[kSuAga3CurrentValuesSize] = {};
    const uint8_t method = m_cfg.calc.calcMethod;
    m_cfg.calc.calcMethod = 2;
    // Method and size flag go up and come down as a pair, and are restored before the result is
    // checked, so a failed build cannot leave the run in method 2.
    m_orificeSizes = true;
    const int n = BuildSuCurrentValuesRecord(su, sizeof su);
    m_orificeSizes = false;
    m_cfg.calc.calcMethod = method;
    if (n <= 0)
        return 0;
    std::memset(out, 0, kSuWedgeCurrentValuesSize);
    // The orifice run's record up to its method bytes: its 162/166 rates,
    // its seven factors at 178 and the eleven values of its state at
    // 206-249.
    std::memcpy(out, su, kSnapshotTail + 4 * (kSnapshotTailValues - 1));
    // Written after the copy, which brings the orifice record's own bytes 1 and 2 with it.
    out[1] = 1;
    out[2] = 0;
    FillSnapshotTail(out + kSnapshotTail, su + kSnapshotTail);
    // The tail has twelve 4-byte values, 48 bytes from 206, so the method bytes start at 254.
    FillMethodInfo(out + kSnapshotTail + 4 * kSnapshotTailValues, kSuWedgeMethod);
    return static_cast<int>(kSuWedgeCurrentValuesSize);
}

void CsuWedgeGasApp::FillSnapshotTail(uint8_t* out48, const uint8_t* orifice44)
{
    std::memcpy(out48, orifice44, 4 * (kSnapshotTailValues - 1));
    // 32.0: the mass flow rate of the second, per day.
    float massRate = 0.0f;
    // Named with its class so that the base's register is read directly; the rate stays 0 if the
    // call puts nothing there.
    CsuAga3App::GetMapRegister(kFloatArray, 0, &massRate, RegAccess(sizeof massRate));
    std::memcpy(out48 + 4 * (kSnapshotTailValues - 1), &massRate, sizeof massRate);
}

int CsuWedgeGasApp::BuildWedgeSetupRecord(uint8_t* out, uint32_t capacity)
{
    if (out == nullptr || capacity < kSuWedgeSetupSize)
        return 0;
    uint8_t su[kSuAga3SetupSize] = {};
    const uint8_t method = m_cfg.calc.calcMethod;
    m_cfg.calc.calcMethod = 2;
    m_orificeSizes = true;
    const int n = BuildSuSetupRecord(su, sizeof su);
    m_orificeSizes = false;
    m_cfg.calc.calcMethod = method;
    if (n <= 0)
        return 0;
    std::memset(out, 0, kSuWedgeSetupSize);
    std::memcpy(out, su, 318);
    // From here on the copied orifice bytes are overlaid in place, so these writes must stay
    // behind the 318-byte copy.
    out[1] = 2;
    out[2] = 0;
    out[10] = 2;  // the record's method while the run's is 12
    std::memcpy(out + 293, &m_su.plateRefTemp, 4);
    std::memcpy(out + 297, &m_su.pipeRefTemp, 4);
    // value524 and value528 are the plate's and the pipe's expansion coefficients, the pair
    // PrepareMethodChange maps.
    std::memcpy(out + 305, &m_cfg.calc.value524, 4);
    std::memcpy(out + 309, &m_cfg.calc.value528, 4);
    out[318] = m_su.heatingBasis;
    // High before low in each pair. The DP limits that follow end at 354 + 4 = 358, where the
    // calibration block begins.
    const float limits[4] = {m_su.spHigh, m_su.spLow, m_su.tHigh, m_su.tLow};
    std::memcpy(out + 329, limits, sizeof limits);
    std::memcpy(out + 350, &m_su.dpHigh, 4);
    std::memcpy(out + 354, &m_su.dpLow, 4);
    // The orifice run's input calibration block (with the DP input's range)
    // stays where it has it; its analysis set-up moves behind the wedge's
    // settings.
    std::memcpy(out + kSetupCalibration, su + kSetupCalibration, kSetupCalibrationSize);
    const SuWedgeConfig c = ComposeConfig();
    // Skips the first 60 bytes of the composed configuration and copies the remaining 140.
    std::memcpy(out + kSetupWedge, reinterpret_cast<const uint8_t*>(&c) + kConfigWedgePart, kSetupWedgeSize);
    // In the orifice record the analysis part follows the calibration at 358 + 47 = 405; here the
    // wedge's settings hold that place and it goes to 545.
    std::memcpy(out + kSetupAnalysis, su + kSetupCalibration + kSetupCalibrationSize, kAga3SetupAnalysisBytes);
    return static_cast<int>(kSuWedgeSetupSize);
}

int CsuWedgeGasApp::ApplyWedgeSetupDownload(const uint8_t* in, uint32_t length)
{
    // Comes first because the fixed offsets below are read without further length checks.
    if (!suwedge::DownloadLengthOk(in, length))
        return 0;
    const RegAccess f(4), b(1);
    // The orifice run's sections as for its method 2: the energy basis, the
    // substitution enables, fallbacks and limits (its DP limits into 32.16
    // and 32.17), the reference temperatures, the main section and the rate
    // limits. The run keeps its own method (the record shows 2 for it).
    uint8_t part[kDlOrificePart];
    std::memcpy(part, in, sizeof part);
    // Byte 3 is the method in the download. It is set in the copy, so the caller's buffer stays
    // unchanged.
    part[3] = 2;
    const uint8_t method = m_cfg.calc.calcMethod;
    m_cfg.calc.calcMethod = 2;
    const int taken = CsuAga3App::ApplySuSetupDownload(part, sizeof part);
    m_cfg.calc.calcMethod = method;
    // If the base refuses its part, none of the wedge's settings are applied.
    if (taken <= 0)
        return 0;
    // The count goes first because its clamped value bounds the table loop below. Each setting
    // passes its register's own check: a refused one keeps its old value, and the download still
    // counts as taken.
    SetWedgeRegister(kByteArray, 3, in + kDlCount, b);
    SetWedgeRegister(kByteArray, 4, in + kDlMode, b);
    SetWedgeRegister(kFloatArray, kFixedCdFloat, in + kDlFixedCd, f);
    SetWedgeRegister(kByteArray, 5, in + kDlSetting5, b);
    // The base has stored the downloaded main section by now, so the height comes from the new
    // pipe diameter.
    SetWedgeRegister(kFloatArray, kHeightRatioFloat, in + kDlHeightRatio, f);
    // Point 3 reads its Reynolds number at 379 into float 30 and its coefficient at 383 into float
    // 31. Points beyond the count keep what they held.
    for (uint16_t i = 0; i < m_w.count; ++i) {
        SetWedgeRegister(kFloatArray, static_cast<uint16_t>(kFirstTableFloat + 2 * i), in + kDlTable + 8 * i, f);
        SetWedgeRegister(kFloatArray, static_cast<uint16_t>(kFirstTableFloat + 2 * i + 1), in + kDlTable + 8 * i + 4,
                         f);
    }
    return 1;
}

// ---- Files -------------------------------------------------------------------------------------------

SuWedgeConfig CsuWedgeGasApp::ComposeConfig() const
{
    // m_su is the working copy of the shared settings; the su part inside m_w may be stale, so it
    // is replaced in what goes to files and records.
    SuWedgeConfig c = m_w;
    c.su = m_su;
    return c;
}

void CsuWedgeGasApp::TakeConfig(const SuWedgeConfig& c)
{
    m_w = c;
    // The count comes from a file here, so it is clamped before it can serve as a loop bound.
    m_w.count = suwedge::ClampPointCount(c.count);
    m_su = c.su;
}

// Files are the raw structs behind their headers. A struct that changes size stops the build here,
// before it can produce files of another layout under the same version.
static_assert(sizeof(FileHeader3) + 4 + sizeof(Aga3Config) + sizeof(FileHeader7) + sizeof(SuWedgeConfig) ==
              kSuWedgeConfigFileSize);
static_assert(sizeof(FileHeader3) + 4 + sizeof(Aga3DpState) + sizeof(FileHeader7) + sizeof(SuAga3Data) ==
              kSuWedgeDataFileSize);
static_assert(sizeof(FileHeader3) + 4 + sizeof(Aga3CalcBlock) + sizeof(FileHeader7) + sizeof(SuWedgeResults) ==
              kSuWedgeVolumeFileSize);

bool CsuWedgeGasApp::WriteClassConfig()
{
    Aga3Config base;
    SuWedgeConfig c;
    {
        // Holds the lock just for the copy, so that the slow file write does not keep others out
        // and still sees one consistent state.
        OwnLock lock(this);
        if (!lock)
            return false;
        base = m_aga3;
        c = ComposeConfig();
    }
    return suclassrun::WriteConfigFile(ClassConfigPath(), kFiles, base, &c, sizeof c);
}

bool CsuWedgeGasApp::ReadClassConfig()
{
    // The wedge part is read into a local, so m_w and m_su stay as they are when the read fails.
    SuWedgeConfig c{};
    if (!suclassrun::ReadConfigFile(ClassConfigPath(), kFiles, m_aga3, &c, sizeof c))
        return false;
    TakeConfig(c);
    return true;
}

bool CsuWedgeGasApp::WriteClassData()
{
    Aga3DpState dp;
    SuAga3Data data;
    std::vector<uint8_t> calc(sizeof(Aga3CalcBlock));
    SuWedgeResults res;
    {
        OwnLock lock(this);
        if (!lock)
            return false;
        dp = m_dp;
        data = m_suData;
        std::memcpy(calc.data(), &m_calc, sizeof m_calc);
        res = m_wres;
        // As with the configuration, the working copy of the shared results is m_suRes and is put
        // in just before saving.
        res.su = m_suRes;
    }
    return suclassrun::WriteDataFiles(ClassDataPath(), ClassVolumePath(), kFiles, {&dp, &data, calc.data()}, &res,
                                      sizeof res);
}

bool CsuWedgeGasApp::ReadClassData()
{
    SuWedgeResults res{};
    if (!suclassrun::ReadDataFiles(ClassDataPath(), ClassVolumePath(), kFiles, {&m_dp, &m_suData, &m_calc}, &res,
                                   sizeof res))
        return false;
    // Brings back the last coefficient too, so the iteration resumes from it after a restart.
    m_wres = res;
    m_suRes = res.su;
    return true;
}

// ---- The period ----------------------------------------------------------------------------------------

void CsuWedgeGasApp::CalcStep(uint16_t calcPeriodCycles, uint16_t cycles)
{
    // The wedge method works by the second and needs neither cycle count; method 2 is left to the
    // base, as in the other period methods below.
    if (m_cfg.calc.calcMethod == kSuWedgeMethod)
        SecondStep();
    else
        CsuAga3App::CalcStep(calcPeriodCycles, cycles);
}

void CsuWedgeGasApp::EndCalcPeriod()
{
    if (m_cfg.calc.calcMethod != kSuWedgeMethod) {
        CsuAga3App::EndCalcPeriod();
        return;
    }
    // Only closes the counters and statistics; the integration waits for FinishCalcPeriod.
    CloseCalcPeriodCounters();
    CloseCalcPeriodStats();
}

void CsuWedgeGasApp::FinishCalcPeriod()
{
    if (m_cfg.calc.calcMethod != kSuWedgeMethod) {
        CsuAga3App::FinishCalcPeriod();
        return;
    }
    // Goes to CtubeApp directly, passing over the orifice run's version. The flag is set last,
    // once integration and statistics are done.
    CtubeApp::FinishCalcPeriod();
    IntegrateCalcPeriod();
    FeedStatistics();
    m_memory.periodDone = 1;
}

void CsuWedgeGasApp::EndMinute()
{
    // The base gives a minute without cycles a rate of 0; say so (its
    // count is the closed minute's once the base has closed it).
    CsuAga3App::EndMinute();
    m_wres.minuteStatus = m_memory.minuteCycles == 0 ? 1 : 0;
}

void CsuWedgeGasApp::PrepareMethodChange(uint8_t, uint8_t)
{
    // The first row whose range holds the value decides and ends the search; a value outside the
    // ranges, such as one entered by hand, is kept. An event is logged when the value really
    // changes.
    const auto map = [this](float& field, uint16_t event) {
        for (const ExpansionMapRow& r : kExpansionMap) {
            if (!(field >= r.low && field <= r.high))
                continue;
            if (field != r.value) {
                const float before = field, after = r.value;
                field = after;
                LogRegisterChange(event, &before, &after, sizeof after);
            }
            return;
        }
    };
    // Copies: the configuration fields are packed.
    float plate = m_cfg.calc.value524, pipe = m_cfg.calc.value528;
    map(plate, kEventPlateExpansion);
    map(pipe, kEventPipeExpansion);
    m_cfg.calc.value524 = plate;
    m_cfg.calc.value528 = pipe;
}

int CsuWedgeGasApp::ChangeCalcMethod(uint8_t oldMethod, uint8_t newMethod)
{
    if (newMethod != kSuWedgeMethod && newMethod != 2)
        return 0;
    // The coefficients are mapped only on a real change of method; asking for the current method
    // again still returns 1.
    if (oldMethod != newMethod)
        PrepareMethodChange(oldMethod, newMethod);
    m_cfg.calc.calcMethod = newMethod;
    return 1;
}

// The wedge's calculation for a period. Gas factors are applied to the block first, because
// CalcSettings is then built from that block. m_wres is passed in with the last results and comes
// back with the new ones.
uint32_t CsuWedgeGasApp::CalcFlowRate(Aga3CalcBlock& b)
{
    ApplyGasFactors(b);
    suwedge::WedgeCalcSettings s;
    s.base = CalcSettings(b);
    s.mode = m_w.mode;
    s.fixedCd = m_w.fixedCd;
    s.table = Table();
    aga3::Aga3CalcContext ctx = CalcContext();
    flowcalc::GasConditions gas;
    const uint32_t status = suwedge::CalcWedgeFlow(b, s, m_units, ctx, m_wres, &gas);
    m_gasSpeedOfSound = gas.speedOfSound;
    // The flowing density of the records and of 32.19, in the density unit.
    m_flowingDensity = m_units.densityToKgM3 != 0.0 ? Narrow(gas.flowingDensity / m_units.densityToKgM3) : 0.0f;
    // Kept in the shared results as well, which is how the density gets into the data files.
    m_suRes.flowingDensity = m_flowingDensity;
    if (status & kAga3StatusGeometry) {
        // The stored geometry becomes the fallback element too.
        const double inToDim = m_units.mmToDimension * kMmPerInch;
        m_cfg.calc.diameter[0] = Narrow(suwedge::kFallbackHeightIn * inToDim);
        m_cfg.calc.diameter[1] = Narrow(suwedge::kFallbackPipeIn * inToDim);
    }
    suclassrun::StoreReferences(m_suRes, m_su.heatingBasis, s.base);
    return status;
}
