// The liquid meter run's structured registers: the structure descriptor
// (80), the current values (81), the setup structure (82), the setup
// download (a write of 90) and the fields of past records (210-214,
// 230-234). The turbine run builds the first part of 81 and 82 and takes
// the first 231 bytes of a download; the liquid parts follow at the
// offsets of docs/su-liquid.md, each structure zeroed before it is filled.
#include <cmath>
#include <cstring>
#include <vector>

#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "qxBaseApp/qxRegister.h"
#include "suApp/suAga7Liq/SuAga7LiqApp.h"
#include "tubeApp/aga7/Aga7Bytes.h"
#include "tubeApp/tubeApp/TubeInputServices.h"
#include "tubeApp/tubeApp/TubeRecords.h"

using aga7bytes::Load;
using aga7bytes::Put;

namespace {

constexpr double kPerHour = 3600.0;

// Descriptor flag bits beside the base's (approval 0x100).
constexpr uint32_t kDescSelectableUnits = 1u << 27;
constexpr uint32_t kDescGauge = 1u << 28;
constexpr uint32_t kDescMassMode = 1u << 29;
constexpr uint8_t kDescKindLiquid = 4;
constexpr uint8_t kDescVersion = 9, kDescVersionApproval = 10;

// Offsets in the setup structure.
constexpr uint32_t kSetupLiquid = 272;          // LiquidConfig 248..387 at +24
constexpr uint32_t kSetupCfgFirst = 248, kSetupCfgLast = 387;
constexpr uint32_t kSetupMeterFactor = 412;     // 3 control bytes, 11 pairs (91 of 117 bytes)
constexpr uint32_t kSetupInputCalibration = 529;
constexpr uint32_t kSetupDensityFactor = 576;
constexpr uint32_t kSetupAnalysisOptions = 580;
constexpr uint32_t kSetupExtendedRange = 581;
constexpr uint32_t kSetupLogPeriod = 615;
constexpr uint32_t kSetupFlowInput = 623;       // type, table enable, invert, mode
constexpr uint32_t kSetupKTable = 627;          // 96 bytes
constexpr uint32_t kSetupComponents = 723;      // LiquidConfig 699-702
constexpr uint32_t kSetupAnalysis = 727;        // 25 x f32
constexpr uint32_t kSetupSelected = 827;        // 25 x u8
constexpr uint32_t kSetupApproval = 852;
// The base's identity and approval section is laid so that its markers
// are the header at 852; its fields up to 3.138 (854-1042) stand here.
constexpr uint32_t kSetupIdentity = kSetupApproval - 61;
constexpr uint32_t kSetupIdentitySize = 252;
constexpr uint32_t kSetupApprovalLimits = 1043;  // 24 x f32
constexpr uint32_t kSetupSw2 = 1139;
constexpr int kMeterFactorPairs = 11;

static_assert(kSetupLiquid + (kSetupCfgLast - kSetupCfgFirst) + 1 == kSetupMeterFactor);
static_assert(kSetupMeterFactor + 3 + 8 * kMeterFactorPairs <= kSetupInputCalibration);
static_assert(kSetupInputCalibration + sizeof(InputCalibrationRecord) == kSetupDensityFactor);
static_assert(kSetupKTable + 8 * kKFactorPoints == kSetupComponents);
static_assert(kSetupSelected + 25 == kSetupApproval);
static_assert(kSetupApprovalLimits + 24 * 4 == kSetupSw2);
static_assert(kSetupIdentity + kSetupIdentitySize == kSetupApprovalLimits);
static_assert(kSetupSw2 + 16 == kLiqSetupApprovalSize);

// Where the liquid configuration bytes of the setup structure go back: the
// register of each field, in the order the write rules need (commodity and
// units before the density, switches before their fixed values).
enum class W : uint8_t { U8, F32, U32, Ref, Text };
struct SetupField {
    uint16_t cfgOffset;
    W kind;
    uint8_t array;
    uint16_t index;
};
constexpr SetupField kSetupFields[] = {
    {248, W::U8, 35, 0},    {249, W::U8, 35, 2},    {260, W::U8, 35, 13},   {254, W::U8, 35, 3},
    {250, W::F32, 36, 20},  {255, W::Ref, 39, 0},   {259, W::U8, 35, 6},    {261, W::F32, 36, 42},
    {269, W::U8, 35, 4},    {270, W::F32, 36, 22},  {274, W::U8, 35, 5},    {275, W::F32, 36, 23},
    {279, W::U8, 35, 9},    {280, W::U32, 38, 0},   {284, W::U8, 35, 7},    {289, W::U8, 35, 8},
    {298, W::U8, 35, 10},   {299, W::U8, 35, 11},   {285, W::F32, 36, 24},  {290, W::F32, 36, 25},
    {304, W::U8, 35, 12},   {305, W::F32, 36, 43},  {309, W::Ref, 39, 1},   {313, W::Ref, 39, 2},
    {317, W::F32, 36, 70},  {321, W::F32, 36, 71},  {325, W::F32, 36, 72},  {329, W::F32, 36, 73},
    {333, W::U8, 35, 17},   {334, W::U8, 35, 18},   {335, W::Text, 50, 0},  {359, W::Text, 50, 1},
    {383, W::U8, 35, 19},   {384, W::Ref, 39, 3},
};

// The stored DensityUnit code as the setting that selects it again.
uint8_t DensitySettingOf(uint8_t code) { return code == 1 ? 99 : code; }

}  // namespace

// ---- 80: the structure descriptor --------------------------------------------------------------------------

int CsuAga7LiqApp::BuildDescriptor(uint8_t* out, uint32_t capacity)
{
    if (out == nullptr)
        return 0;
    uint8_t d[kLiqDescriptorMax] = {};
    if (GetStructureInfo(0, d) <= 0)
        return 0;
    const bool approval = ApprovalMode() != 0;
    uint32_t word = Load<uint32_t>(d + 19) | kDescSelectableUnits;
    if (m_liq.MassMode != 0)
        word |= kDescMassMode;
    if (m_cfg.optionBits & 0x02)
        word |= kDescGauge;
    if (approval)
        word |= 0x100u;
    Put(d + 19, word);
    d[1] = approval ? kDescVersionApproval : kDescVersion;
    d[2] = 0;
    d[5] = kDescKindLiquid;
    d[6] = 0;
    Put(d + 81, static_cast<uint16_t>(RegisterSize(81, 0)));
    Put(d + 83, static_cast<uint16_t>(RegisterSize(82, 0)));
    // The unit part: interface versions up to 4 carry 64 records, later
    // ones 77 of a table of 128; never more than the run holds.
    static constexpr uint8_t kHead[6] = {22, 5, 0, 0, 1, 0};
    std::memcpy(d + 167, kHead, sizeof kHead);
    uint16_t count = SuUnitRecordCount(m_version, 77);
    if (count > GetUnitRecordCount())
        count = GetUnitRecordCount();
    if (count > kUnitRecordCount)
        count = kUnitRecordCount;
    Put(d + 173, count);
    Put(d + 175, SuUnitTableSize(m_version, kUnitRecordCount));
    Put(d + 177, static_cast<uint16_t>(77));
    static constexpr uint8_t kMid[6] = {5, 0, 6, 0, 5, 0};
    std::memcpy(d + 179, kMid, sizeof kMid);
    Put(d + 185, static_cast<uint16_t>(128));
    Put(d + 187, static_cast<uint16_t>(5u * count));
    uint32_t at = kLiqDescriptorHead;
    for (uint16_t i = 0; i < count; ++i, at += 5) {
        UnitRecord r{};
        GetUnitRecord(i, &r);
        std::memcpy(d + at, &r, 5);
    }
    Put(d + 79, static_cast<uint16_t>(at));
    if (capacity < at)
        return 0;
    std::memcpy(out, d, at);
    return static_cast<int>(at);
}

// ---- 81: current values ------------------------------------------------------------------------------------

int CsuAga7LiqApp::BuildLiquidCurrentValues(uint8_t* out, uint32_t capacity)
{
    const bool approval = ApprovalMode() != 0;
    const uint32_t size = approval ? kLiqCurrentValuesApprovalSize : kLiqCurrentValuesSize;
    if (out == nullptr || capacity < size)
        return 0;
    std::vector<uint8_t> r(kLiqCurrentValuesApprovalSize, 0);
    GetCurrentValuesRecord(r.data());
    std::memset(r.data() + 194, 0, r.size() - 194);
    const LiquidData& d = m_ldata;
    const LiquidCalcState& st = m_lstate;
    const auto f = [&r](uint32_t at, double v) { Put(r.data() + at, static_cast<float>(v)); };
    // Base fields in the liquid's terms: the pressure in its unit, the
    // rates of the two standard volumes, the two totals.
    f(47, m_state.pressureReported);
    f(158, d.rateGsv * kPerHour);
    f(162, d.rateIv * kPerHour);
    f(182, d.accumulated.gsv);
    f(186, d.accumulated.iv);
    // The liquid tail.
    const bool lastMass = d.massMode != 0;
    f(194, d.lastMass);
    f(198, lastMass ? d.lastMass : d.lastIndicatedShown);
    const Aga7ShortStats p = aga7bytes::View<Aga7ShortStats>(m_state.prevCalcPeriod);
    double flowRate = 0.0;
    if (p.seconds != 0)
        flowRate = m_liq.InputType >= 2 ? d.rateIv * kPerHour : p.uncorrectedVolume / p.seconds;
    f(202, flowRate);
    f(206, d.baseDensityOut);
    f(210, d.flowingDensityOut);
    f(214, d.periodFactor[0]);
    f(218, d.periodFactor[1]);
    float r310 = 0.0f;
    if (RegisterGet(31, 0, &r310, RegAccess(4)) == 4)
        Put(r.data() + 222, r310);
    f(226, d.accumulated.mass);
    f(230, d.day.mass);
    f(234, d.prevDay.mass);
    f(238, d.dayTotalLatch);
    Put(r.data() + 242, m_state.lastCalcPeriodCycles);
    f(246, m_cfg.calc.atmosphericPressure);
    f(254, st.VaporPressure);
    f(258, st.Alpha60);
    r[262] = m_liq.Commodity == 8 ? 1 : (m_liq.Commodity == 7 ? 2 : 0);
    f(264, st.Setting305);
    f(268, st.MeterFactor);
    r[272] = m_liq.Commodity;
    r[273] = m_liq.InputType;
    const double last[5] = {d.lastIv, d.lastIsv, d.lastGsv, d.lastNsv, d.lastSw};
    const double rates[5] = {d.rateIv, d.rateIsv, d.rateGsv, d.rateNsv, d.rateSw};
    const double acc[5] = {d.accumulated.iv, d.accumulated.isv, d.accumulated.gsv, d.accumulated.nsv,
                           d.accumulated.sw};
    const double prev[5] = {d.prevDay.iv, d.prevDay.isv, d.prevDay.gsv, d.prevDay.nsv, d.prevDay.sw};
    for (int i = 0; i < 5; ++i) {
        f(274 + 4 * i, last[i]);
        f(294 + 4 * i, rates[i] * kPerHour);
        f(314 + 4 * i, acc[i]);
        f(334 + 4 * i, prev[i]);
    }
    f(354, st.FlowingTemperature68);
    f(358, st.Ctl);
    f(362, st.Cpl);
    f(366, st.CompressibilityF);
    f(370, st.Ctpl);
    r[374] = st.NotConverged;
    r[375] = st.CalcStatus;
    r[380] = CfgByte(liqcfg::kSetting274);
    r[382] = static_cast<uint8_t>(m_state.pressureStatus);
    r[383] = static_cast<uint8_t>(m_state.temperatureStatus);
    r[384] = m_state.inputFaults;
    f(385, DensityFromKgM3(m_run, kLiquidDensityInputRecord, st.DensityInput));
    f(389, st.DensityInputPressure);
    f(393, st.DensityInputTemperature);
    if (approval) {
        f(397, LiqLoad<double>(StateBytes(), liqstate::kCsw2));
        f(401, d.lastNet2);
        f(405, d.net2Day);
        f(409, d.net2PrevDay);
        f(413, d.net2Accumulated);
        f(417, d.rateNet2 * kPerHour);
        f(421, LiqLoad<float>(StateBytes(), liqstate::kAuxValue));
        f(425, d.lastGv);
        f(429, d.rateGv * kPerHour);
        f(433, d.gvAccumulated);
        f(437, d.gvPrevDay);
        // Month blocks: IV, GV, ISV, GSV, NSV, S&W, net 2, avg t, avg P.
        constexpr int kOrder[9] = {0, 1, 2, 3, 4, 5, 7, 8, 9};
        for (int i = 0; i < 9; ++i) {
            f(441 + 4 * i, d.month[kOrder[i]]);
            f(485 + 4 * i, d.prevMonth[kOrder[i]]);
        }
    }
    std::memcpy(out, r.data(), size);
    return static_cast<int>(size);
}

// ---- 82: the setup structure -------------------------------------------------------------------------------

int CsuAga7LiqApp::BuildLiquidSetup(uint8_t* out, uint32_t capacity)
{
    const bool approval = ApprovalMode() != 0;
    const uint32_t size = approval ? kLiqSetupApprovalSize : kLiqSetupSize;
    if (out == nullptr || capacity < size)
        return 0;
    std::vector<uint8_t> r(kLiqSetupApprovalSize, 0);
    GetSetupRecord(r.data(), 0);
    std::memset(r.data() + kSetupLiquid, 0, r.size() - kSetupLiquid);
    uint8_t* s = r.data();
    std::memcpy(s + kSetupLiquid, CfgBytes() + kSetupCfgFirst, kSetupCfgLast - kSetupCfgFirst + 1);
    Put(s + 318, m_calc.meterFactor);
    Put(s + 324, m_aga7.kFactor);
    const MeterFactorCurve& curve = m_aga7.curve;
    s[kSetupMeterFactor] = curve.option;
    s[kSetupMeterFactor + 1] = curve.mode;
    s[kSetupMeterFactor + 2] = curve.points;
    std::memcpy(s + kSetupMeterFactor + 3, curve.point, 8 * kMeterFactorPairs);
    InputCalibrationRecord cal{};
    GetInputCalibrationPoints(&cal);
    std::memcpy(s + kSetupInputCalibration, &cal, sizeof cal);
    Put(s + kSetupDensityFactor, m_liq.DensityFactor);
    s[kSetupAnalysisOptions] = m_cfg.analysisOptions;
    s[kSetupExtendedRange] = m_liq.ExtendedRange;
    Put(s + kSetupLogPeriod, static_cast<uint32_t>(m_cfg.logPeriod));
    s[kSetupFlowInput] = m_aga7.flowInputType;
    s[kSetupFlowInput + 1] = m_aga7.tableEnable;
    s[kSetupFlowInput + 2] = m_aga7.kInvert;
    s[kSetupFlowInput + 3] = m_aga7.kMode;
    std::memcpy(s + kSetupKTable, m_aga7.kTable, 96);
    std::memcpy(s + kSetupComponents, CfgBytes() + liqcfg::kComponentPercentsRecorded, 4);
    std::memcpy(s + kSetupAnalysis, m_calc.analysis, kLiqComponents * 4);
    std::memcpy(s + kSetupSelected, CfgBytes() + liqcfg::kComponentSelected, kLiqComponents);
    if (approval) {
        s[kSetupApproval] = 235;
        s[kSetupApproval + 1] = 3;
        BuildSetupRecordSection(s + kSetupIdentity, kSetupIdentitySize);
        float limits[24];
        std::memcpy(&limits[0], CfgBytes() + liqcfg::kApprovalLimits, 8);
        limits[2] = m_cfg.limit124;
        limits[3] = m_cfg.limit128;
        limits[4] = m_memory.approvalLow;
        limits[5] = m_memory.approvalHigh;
        std::memcpy(&limits[6], CfgBytes() + liqcfg::kApprovalLimits + 8, 18 * 4);
        std::memcpy(s + kSetupApprovalLimits, limits, sizeof limits);
        s[kSetupSw2] = CfgByte(liqcfg::kSw2Enabled);
        s[kSetupSw2 + 1] = CfgByte(liqcfg::kSw2Source);
        std::memcpy(s + kSetupSw2 + 2, CfgBytes() + liqcfg::kSw2Percent, 4);
        std::memcpy(s + kSetupSw2 + 6, CfgBytes() + liqcfg::kSw2Register, 4);
        s[kSetupSw2 + 10] = CfgByte(liqcfg::kAuxInputEnabled);
        s[kSetupSw2 + 11] = CfgByte(liqcfg::kAuxAverageTime);
        std::memcpy(s + kSetupSw2 + 12, CfgBytes() + liqcfg::kAuxInputRegister, 4);
    }
    std::memcpy(out, s, size);
    return static_cast<int>(size);
}

// ---- 90: the setup download --------------------------------------------------------------------------------

int CsuAga7LiqApp::ApplyLiquidDownload(const uint8_t* in, uint32_t length)
{
    // A download is one setup structure: a shorter one is not a setup
    // (nothing of it is applied).
    if (in == nullptr || length < kLiqDownloadSize)
        return 0;
    const auto at = [in](uint32_t structOffset) { return in + structOffset - kLiqDownloadSkip; };
    // The approval section, only in approval mode and only whole; its
    // identity part is refused whole, before anything of the download is
    // written, when a register would refuse any of it.
    const bool approvalSection = ApprovalMode() != 0 && length >= kLiqDownloadApprovalSize &&
                                 at(kSetupApproval)[0] == 235 && at(kSetupApproval)[1] == 3;
    if (approvalSection && !CheckSetupRecordSection(at(kSetupIdentity), kSetupIdentitySize))
        return 0;
    const auto set = [this](uint8_t array, uint16_t index, const void* v, uint32_t n) {
        RegisterSet(array, index, v, RegAccess(n));
    };
    // 1. The turbine run's part (its first 231 bytes).
    ApplySetupRecord(in, kSetupLiquid - kLiqDownloadSkip);
    // 2. The liquid configuration, field by field through its registers.
    for (const SetupField& fld : kSetupFields) {
        const uint8_t* p = at(kSetupLiquid + fld.cfgOffset - kSetupCfgFirst);
        switch (fld.kind) {
        case W::U8: {
            const uint8_t v = fld.array == 35 && fld.index == 13 ? DensitySettingOf(*p) : *p;
            set(fld.array, fld.index, &v, 1);
            break;
        }
        case W::F32: case W::U32: case W::Ref: set(fld.array, fld.index, p, 4); break;
        case W::Text: {
            char text[65] = {};
            std::memcpy(text, p, 23);
            set(fld.array, fld.index, text, sizeof text);
            break;
        }
        }
    }
    // 3. The meter-factor curve: option, mode, points, then the pairs.
    const uint8_t* mf = at(kSetupMeterFactor);
    for (uint16_t i = 0; i < 3; ++i)
        set(30, static_cast<uint16_t>(7 + i), mf + i, 1);
    for (uint16_t k = 0; k < kMeterFactorPairs; ++k) {
        set(31, static_cast<uint16_t>(8 + 2 * k), mf + 3 + 8 * k, 4);
        set(31, static_cast<uint16_t>(9 + 2 * k), mf + 7 + 8 * k, 4);
    }
    set(36, 79, at(kSetupDensityFactor), 4);
    set(35, 20, at(kSetupExtendedRange), 1);
    // 4. The components: the source first (a change clears the others),
    // then the recording options; the selections go to their copies and
    // take effect, armed, at the next log-period end.
    const uint8_t* comp = at(kSetupComponents);
    set(35, 22, comp + 1, 1);
    set(35, 21, comp + 0, 1);
    set(35, 23, comp + 2, 1);
    set(35, 49, comp + 3, 1);
    // The run's analysis percentages are its component percentages: taken
    // with the selections at the next log-period end (events 835 + i).
    const uint8_t* analysis = at(kSetupAnalysis);
    for (uint16_t i = 0; i < kLiqComponents; ++i)
        set(36, static_cast<uint16_t>(83 + i), analysis + 4 * i, 4);
    const uint8_t* sel = at(kSetupSelected);
    for (uint16_t i = 0; i < kLiqComponents; ++i)
        set(35, static_cast<uint16_t>(24 + i), sel + i, 1);
    const uint8_t arm = 1;
    set(35, 50, &arm, 1);
    // 5. The K-factor table through the table edit: enable and invert, the
    // points, the mode, then the commit (its events per changed point). The
    // form carries no point count: the table keeps its own. The flow-input
    // type byte is not taken: this run's input is 35.12.
    const uint8_t* flow = at(kSetupFlowInput);
    set(30, 4, flow + 1, 1);
    set(30, 0, flow + 2, 1);
    const uint8_t* table = at(kSetupKTable);
    for (uint16_t i = 0; i < kKFactorPoints; ++i) {
        set(32, i, table + 8 * i, 4);
        set(33, i, table + 8 * i + 4, 4);
    }
    set(30, 11, flow + 3, 1);
    const uint8_t commit = 1;
    set(30, 5, &commit, 1);
    // The input calibration (529) is the input channels' own calibration
    // and two read-only option bytes: shown, never written back (a download
    // does not recalibrate a transmitter). Analysis options (580) and the
    // log period (615) came with the turbine run's part.
    // 6. The approval section: the base's identity and approval fields,
    // then the liquid's.
    if (approvalSection) {
        ApplySetupRecordSection(at(kSetupIdentity), kSetupIdentitySize);
        const uint8_t* lim = at(kSetupApprovalLimits);
        set(36, 214, lim, 4);
        set(36, 215, lim + 4, 4);
        for (uint16_t i = 0; i < 18; ++i)
            set(36, static_cast<uint16_t>(216 + i), lim + 24 + 4 * i, 4);
        const uint8_t* w = at(kSetupSw2);
        set(35, 76, w, 1);
        set(35, 77, w + 1, 1);
        set(36, 234, w + 2, 4);
        set(39, 4, w + 6, 4);
        set(35, 78, w + 10, 1);
        set(35, 79, w + 11, 1);
        set(39, 5, w + 12, 4);
    }
    m_configChanged = 1;
    return 1;
}

// ---- 210-214, 230-234: fields of past records ----------------------------------------------------------------

int CsuAga7LiqApp::GetPastRecordField(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    // Mass, base density, flowing density, atmospheric pressure, period value.
    static constexpr uint8_t kLogOffsets[5] = {38, 46, 50, 42, 54};
    static constexpr uint8_t kDayOffsets[5] = {101, 109, 113, 105, 117};
    const bool daily = array >= 230;
    const int which = daily ? array - 230 : array - 210;
    if (which < 0 || which > 4)
        return 0;
    const TubeLog log = daily ? TubeLog::Daily : TubeLog::LogPeriod;
    // The log-period arrays count from the last closed period, never the
    // open one's placeholder.
    const uint32_t k = daily ? index : index + 1u;
    const uint16_t capacity = LogCapacity(log);
    if (capacity == 0 || k >= capacity || LogRecordSize(log) < (daily ? kLiqDailySize : kLiqLogPeriodSize))
        return 0;
    const uint16_t seq = SequenceBack(NewestSequence(log), k, capacity);
    uint8_t field[4] = {};
    const int n = daily ? ReadDailyRecordBytes(seq, field, sizeof field, kDayOffsets[which], 4)
                        : ReadLogPeriodRecordBytes(seq, field, sizeof field, kLogOffsets[which], 4);
    return n == 4 ? RegPut(out, access, field, 4) : 0;
}
