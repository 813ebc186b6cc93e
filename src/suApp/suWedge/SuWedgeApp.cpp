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
#include "tubeApp/aga3/Aga3Equations.h"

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
constexpr uint16_t kHeightIndex = 8, kPipeIndex = 9;
constexpr uint16_t kByteCount = 6;
constexpr uint16_t kFirstTableFloat = 24, kFixedCdFloat = 56, kHeightRatioFloat = 57, kResultFloat = 58;
constexpr uint16_t kFloatCount = 59;
constexpr uint16_t kEventPipe = 62, kEventCount = 501, kEventFirstReynolds = 518, kEventFirstCd = 502;
constexpr uint16_t kEventHeightRatio = 595, kEventSetting5 = 597, kEventMode = 598, kEventFixedCd = 599;
constexpr uint16_t kMethodsWedge = 1u << kSuWedgeMethod;
constexpr double kMmPerInch = 25.4;

// Offsets of the setup download (the wedge section 61 bytes before the
// setup record's).
constexpr uint32_t kDlHeatingBasis = 257, kDlSpHigh = 268, kDlPlateRef = 232, kDlPipeRef = 236;
constexpr uint32_t kDlMode = 344, kDlFixedCd = 345, kDlHeightRatio = 349, kDlSetting5 = 353, kDlCount = 354;
constexpr uint32_t kDlTable = 355;

float GetF(const uint8_t* p, uint32_t at)
{
    float v;
    std::memcpy(&v, p + at, sizeof v);
    return v;
}

bool ReadWedgeFile(const std::string& path, size_t capacity, suaga3::ClassFileBlocks blocks)
{
    return suclassrun::ReadClassFile(path, kSuWedgeAppType, capacity, blocks);
}

bool WriteWedgeFile(const std::string& path, uint16_t version, const void* first, uint32_t firstSize,
                    const void* second, uint32_t secondSize)
{
    return suclassrun::WriteClassFile(path, kSuWedgeAppType, version, kSuWedgeBlockVersion, first, firstSize,
                                      second, secondSize);
}

bool NonNegative(float v) { return std::isfinite(v) && v >= 0.0f; }

}  // namespace

namespace suwedge {

using suaga3::Narrow;

bool ReadClassFileBytes(const uint8_t* data, size_t size, suaga3::ClassFileBlocks blocks)
{
    // No older layout of this run to convert.
    return suaga3::ReadClassFileBytes(data, size, kSuWedgeAppType, blocks) == suaga3::FileReadResult::Taken;
}

uint32_t CalcWedgeFlow(Aga3CalcBlock& b, const WedgeCalcSettings& s, const suaga3::SuAga3CalcUnits& u,
                       aga3::Aga3CalcContext& ctx, SuWedgeResults& res)
{
    const suaga3::SuAga3CalcSettings& c = s.base;
    b.unitCode = suaga3::kSiUnitCode;
    if (b.recalc[0] || b.recalc[1])
        suaga3::CalcBaseConditions(b, c, u, ctx, suaga3::InKgM3(c.density, u.densityToKgM3));
    suaga3::CalcSupercompressibility(b, c, u, ctx);

    // Geometry in inches and degF
    uint32_t status = 0;
    const double toIn = u.dimensionToMm / kMmPerInch;
    const auto toF = [](double degC) { return degC * 1.8 + 32.0; };
    const float perF = Narrow(u.expansionToPerC / 1.8);
    const WedgeGeometry g =
        GeometryAtTemp(Narrow(c.orificeDiameter * toIn), Narrow(c.pipeDiameter * toIn), c.plateExpansion * perF,
                       Narrow(toF(u.plateRefToC(c.plateRefTemp))), c.pipeExpansion * perF,
                       Narrow(toF(u.pipeRefToC(c.pipeRefTemp))), Narrow(u.tempToF(b.Tf)));
    if (g.replaced)
        status |= kAga3StatusGeometry;
    b.Fa = g.Fa;  // the block's bore slot carries Fa for this element
    b.D = g.D;
    b.beta = Narrow(EquivalentBeta(g.h));
    b.beta2 = b.beta * b.beta;
    b.beta4 = b.beta2 * b.beta2;

    // Expansion factor of the 1992 form
    b.Y = 1.0f;
    if (b.options08 & kAga3Opt08Expansion) {
        if (b.k > 0.0f) {
            b.yCoefficient = Narrow((0.41 + 0.35 * b.beta4) / b.k);
            b.Y = suaga3::CalcExpansionFactor1992(b.P, Narrow(b.dP * u.dpToStatic), b.yCoefficient, status, ctx.sink);
        } else {
            status |= kAga3StatusExpansion;
        }
    }

    b.FIp = aga3::CalcFip(TubeUnitRowFor(suaga3::kSiUnitCode), status, b.extension, b.sqrtRelDensity, c.zAir,
                          (b.options08 & kAga3Opt08Fpv) ? b.Fpv : 1.0f, ctx.sink);

    // Flow coefficient
    const double muCp = b.viscosity * u.viscosityToCp;
    const double kRe = g.D * muCp > 0.0 ? kReynoldsConstant / (g.D * muCp) : 0.0;
    const double q0 = static_cast<double>(b.Y) * kIterationConstant * b.FIp * g.Fa;
    const float start = res.Cd > 0.0f ? res.Cd : s.fixedCd;
    uint32_t passes = 0;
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
        if (!(psia > 0.0f))
            psia = 14.73f;
        if (!(basePsia > 0.0f))
            basePsia = 14.73f;
        const float W = b.waterEntered ? b.gas.waterContent : aga3::CalcWaterContent(psia, Narrow(u.tempToF(b.Tf)));
        b.Fw = aga3::CalcFw(W, basePsia, Narrow(b.gas.waterReference * u.waterToLbmMMscf));
        F *= b.Fw;
    }
    const double rhoB = b.baseDensity * u.densityToKgM3;
    const double V = VolumeFactor(F, rhoB, status);
    b.qm = Narrow(F);
    b.Qb = Narrow(V);
    b.flowFactor = Narrow(F);
    b.status |= status;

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

CsuWedgeGasApp::CsuWedgeGasApp(uint8_t appNo, char* rowText65, char* options65)
    : CsuAga3App(appNo, rowText65, options65, kSuWedgeAppType, kSuWedgeAppVersion, kSuWedgeClassName)
{
}

CsuWedgeGasApp::~CsuWedgeGasApp() = default;

void CsuWedgeGasApp::Initialize()
{
    m_w = SuWedgeConfig{};
    m_w.fixedCd = 3.56f;
    m_w.heightRatio = 0.5f;
    m_w.setting5 = 1;
    CsuAga3App::Initialize();
    if (m_cfg.calc.calcMethod == 2 || m_coldStart)
        m_cfg.calc.calcMethod = kSuWedgeMethod;
    m_state.methodMask[0] = kMethodsWedge;
    if (m_coldStart) {
        m_su.tapType = 1;
        m_w = SuWedgeConfig{};
        m_w.fixedCd = 3.56f;
        m_w.heightRatio = 0.5f;
        m_w.setting5 = 1;
        FollowHeightRatio();
    }
    m_calc.recalc[0] = m_calc.recalc[1] = 1;
    m_configChanged = 1;
}

int CsuWedgeGasApp::GetPartNumber(char* out65)
{
    return suclassrun::FormatPartNumber(out65, kPartNumber, kPartRevision);
}

void CsuWedgeGasApp::FollowHeightRatio()
{
    m_cfg.calc.diameter[0] = m_cfg.calc.diameter[1] * m_w.heightRatio;
    m_calc.recalc[1] = 1;
    m_state.recalcRequest = 1;
    OnCalcSettingChanged();
}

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
    const bool own = (array == kByteArray && index >= 3) || (array == kFloatArray && index >= kFirstTableFloat);
    if (own) {
        OwnLock lock(this);
        return lock ? GetWedgeRegister(array, index, out, access) : 0;
    }
    switch (array) {
    case kDescriptorArray: {
        // The orifice run's descriptor, as for its method 2.
        OwnLock lock(this);
        if (!lock)
            return 0;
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
    if (array == kByteArray) {
        const uint8_t v[kByteCount] = {0, 0, 0, m_w.count, m_w.mode, m_w.setting5};
        return index < kByteCount ? RegPut(out, access, &v[index], 1) : 0;
    }
    float v = 0.0f;
    if (index < kFixedCdFloat) {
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

int CsuWedgeGasApp::SetWedgeRegister(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (array == kByteArray) {
        if (index >= kByteCount || access.size < 1)
            return 0;
        uint8_t after = *static_cast<const uint8_t*>(in);
        uint8_t* field = index == 3 ? &m_w.count : (index == 4 ? &m_w.mode : &m_w.setting5);
        if (index == 3)
            after = suwedge::ClampPointCount(after);
        const uint8_t before = *field;
        *field = after;
        if (before != after)
            LogRegisterChange(index == 3 ? kEventCount : (index == 4 ? kEventMode : kEventSetting5), &before,
                              &after, 1);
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
        FollowHeightRatio();
        return 1;
    }
    // Fields of the packed block sit at odd offsets: copied, never dereferenced.
    void* field = nullptr;
    uint16_t event = 0;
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
        if (!suwedge::ValidHeightRatio(v) && v != 0.0f)
            return 0;
        field = &m_w.heightRatio;
        event = kEventHeightRatio;
    } else {
        return 0;
    }
    if (!NonNegative(v))
        return 0;
    float before;
    std::memcpy(&before, field, sizeof before);
    std::memcpy(field, &v, sizeof v);
    if (before != v)
        LogRegisterChange(event, &before, &v, sizeof v);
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
    m_orificeSizes = true;
    const int n = BuildSuCurrentValuesRecord(su, sizeof su);
    m_orificeSizes = false;
    m_cfg.calc.calcMethod = method;
    if (n <= 0)
        return 0;
    std::memset(out, 0, kSuWedgeCurrentValuesSize);
    std::memcpy(out, su, 206);
    out[1] = 1;
    out[2] = 0;
    const Aga3CalcBlock& b = m_calc;
    const float factors[7] = {b.FIp, b.Y, b.Fa, b.D, b.baseDensity, b.qm, b.Cd};
    std::memcpy(out + 178, factors, sizeof factors);
    const SuWedgeResults& r = m_wres;
    const float tail[12] = {r.Cd, r.beta, r.h, r.Fa, r.H, r.D, r.flowFactor, r.volumeFactor, r.reynoldsTerm,
                            m_w.heightRatio, m_w.fixedCd, static_cast<float>(r.passes)};
    std::memcpy(out + 206, tail, sizeof tail);
    FillMethodInfo(out + 254, kSuWedgeMethod);
    return static_cast<int>(kSuWedgeCurrentValuesSize);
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
    out[1] = 2;
    out[2] = 0;
    out[10] = 2;  // the record's method while the run's is 12
    std::memcpy(out + 293, &m_su.plateRefTemp, 4);
    std::memcpy(out + 297, &m_su.pipeRefTemp, 4);
    std::memcpy(out + 305, &m_cfg.calc.value524, 4);
    std::memcpy(out + 309, &m_cfg.calc.value528, 4);
    out[318] = m_su.heatingBasis;
    const float limits[4] = {m_su.spHigh, m_su.spLow, m_su.tHigh, m_su.tLow};
    std::memcpy(out + 329, limits, sizeof limits);
    std::memcpy(out + 350, &m_su.dpHigh, 4);
    std::memcpy(out + 354, &m_su.dpLow, 4);
    const SuWedgeConfig c = ComposeConfig();
    std::memcpy(out + 405, reinterpret_cast<const uint8_t*>(&c) + 60, 140);
    return static_cast<int>(kSuWedgeSetupSize);
}

int CsuWedgeGasApp::ApplyWedgeSetupDownload(const uint8_t* in, uint32_t length)
{
    if (!suwedge::DownloadLengthOk(in, length))
        return 0;
    const RegAccess f(4), b(1);
    if (in[kDlHeatingBasis] < 2)
        CsuAga3App::RegisterSet(kByteArray, 0, in + kDlHeatingBasis, b);
    for (uint16_t i = 0; i < 4; ++i)
        CsuAga3App::RegisterSet(kFloatArray, static_cast<uint16_t>(12 + i), in + kDlSpHigh + 4 * i, f);
    CsuAga3App::RegisterSet(kFloatArray, 3, in + kDlPlateRef, f);
    CsuAga3App::RegisterSet(kFloatArray, 4, in + kDlPipeRef, f);
    SetWedgeRegister(kByteArray, 3, in + kDlCount, b);
    SetWedgeRegister(kByteArray, 4, in + kDlMode, b);
    SetWedgeRegister(kFloatArray, kFixedCdFloat, in + kDlFixedCd, f);
    SetWedgeRegister(kByteArray, 5, in + kDlSetting5, b);
    SetWedgeRegister(kFloatArray, kHeightRatioFloat, in + kDlHeightRatio, f);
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
    SuWedgeConfig c = m_w;
    c.su = m_su;
    return c;
}

void CsuWedgeGasApp::TakeConfig(const SuWedgeConfig& c)
{
    m_w = c;
    m_w.count = suwedge::ClampPointCount(c.count);
    m_su = c.su;
}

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
        OwnLock lock(this);
        if (!lock)
            return false;
        base = m_aga3;
        c = ComposeConfig();
    }
    return WriteWedgeFile(ClassConfigPath(), kSuWedgeCfgVersion, &base, sizeof base, &c, sizeof c);
}

bool CsuWedgeGasApp::ReadClassConfig()
{
    Aga3Config base{};
    SuWedgeConfig c{};
    if (!ReadWedgeFile(ClassConfigPath(), kSuWedgeConfigFileSize, {&base, sizeof base, &c, sizeof c}))
        return false;
    m_aga3 = base;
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
        res.su = m_suRes;
    }
    const bool a = WriteWedgeFile(ClassDataPath(), kSuWedgeDataVersion, &dp, sizeof dp, &data, sizeof data);
    const bool b = WriteWedgeFile(ClassVolumePath(), kSuWedgeDataVersion, calc.data(),
                                  static_cast<uint32_t>(calc.size()), &res, sizeof res);
    return a && b;
}

bool CsuWedgeGasApp::ReadClassData()
{
    Aga3DpState dp{};
    SuAga3Data data{};
    std::vector<uint8_t> calc(sizeof(Aga3CalcBlock));
    SuWedgeResults res{};
    if (!ReadWedgeFile(ClassDataPath(), kSuWedgeDataFileSize, {&dp, sizeof dp, &data, sizeof data}) ||
        !ReadWedgeFile(ClassVolumePath(), kSuWedgeVolumeFileSize,
                       {calc.data(), static_cast<uint32_t>(calc.size()), &res, sizeof res}))
        return false;
    m_dp = dp;
    m_suData = data;
    std::memcpy(&m_calc, calc.data(), sizeof m_calc);
    m_wres = res;
    m_suRes = res.su;
    return true;
}

// ---- The period ----------------------------------------------------------------------------------------

void CsuWedgeGasApp::CalcStep(uint16_t calcPeriodCycles, uint16_t cycles)
{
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
    CloseCalcPeriodCounters();
    CloseCalcPeriodStats();
}

void CsuWedgeGasApp::FinishCalcPeriod()
{
    if (m_cfg.calc.calcMethod != kSuWedgeMethod) {
        CsuAga3App::FinishCalcPeriod();
        return;
    }
    CtubeApp::FinishCalcPeriod();
    IntegrateCalcPeriod();
    FeedStatistics();
    m_memory.periodDone = 1;
}

void CsuWedgeGasApp::EndMinute()
{
    // The base gives a minute without cycles a rate of 0; say so.
    m_wres.minuteStatus = m_memory.minuteCycles == 0 ? 1 : 0;
    CsuAga3App::EndMinute();
}

uint32_t CsuWedgeGasApp::CalcFlowRate(Aga3CalcBlock& b)
{
    ApplyGasFactors(b);
    suwedge::WedgeCalcSettings s;
    s.base = CalcSettings(b);
    s.mode = m_w.mode;
    s.fixedCd = m_w.fixedCd;
    s.table = Table();
    aga3::Aga3CalcContext ctx = CalcContext();
    const uint32_t status = suwedge::CalcWedgeFlow(b, s, m_units, ctx, m_wres);
    if (status & kAga3StatusGeometry) {
        // The stored geometry becomes the fallback element too.
        const double inToDim = m_units.mmToDimension * kMmPerInch;
        m_cfg.calc.diameter[0] = Narrow(suwedge::kFallbackHeightIn * inToDim);
        m_cfg.calc.diameter[1] = Narrow(suwedge::kFallbackPipeIn * inToDim);
    }
    suclassrun::StoreReferences(m_suRes, m_su.heatingBasis, s.base);
    return status;
}
