// CSUCoriolisApp: construction, start-up, the class files, the transmitter
// access and the measurement. Registers and host records are in
// SuCoriolisRegisters.cpp.
#include "suApp/suCoriolis/SuCoriolisApp.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "commApp/RemoteRegRequest.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/qxFile.h"
#include "suApp/suCoriolis/SuCoriolisFiles.h"
#include "suApp/suCoriolis/SuCoriolisKFactor.h"
#include "tubeApp/AppOwnLock.h"

using tubelock::OwnLock;

namespace {

constexpr int kPartNumber = 2101755;
constexpr int kPartRevision = 1;
constexpr const char* kCorUnitSet = "Default.usf";
// Limit on what ReadFileImage loads: 64 * 1024 = 65536 bytes. A longer file is cut there, not
// rejected.
constexpr int64_t kMaxClassFileBytes = 64 * 1024;

// Unit records the run reads.
enum : uint16_t {
    kRecStatic = 2, kRecBaro = 4, kRecTemp = 5, kRecDensity = 8, kRecMassPeriod = 11, kRecMassRecord = 12,
    kRecMassTotal = 13, kRecVolPeriod = 16, kRecVolRate = 19, kRecVolRateShown = 20, kRecUncorrectedRate = 24,
    kRecHeatingValue = 9, kRecUncorrectedVolume = 23, kRecStaticInput = 55, kRecTempInput = 57,
};

// Bits of register 6.1 (the base's analysis options) and of 6.0 (the
// calculation settings' option byte).
constexpr uint8_t kOpt61Temperature = 0x01;
// ReadSecondInputs takes the live temperature when this bit and kOpt61Temperature are both set;
// the live pressure needs just its own bit.
constexpr uint8_t kOpt61LiveTemperature = 0x02;
constexpr uint8_t kOpt61LivePressure = 0x10;
constexpr uint8_t kOpt60Compressibility = 0x04;
constexpr uint8_t kOpt60MeterFactor = 0x08;

// Interval status bits.
constexpr uint16_t kIntLow = 0x01;
constexpr uint16_t kIntHigh = 0x02;
// EndInterval turns the interval bits into status word bits: low 0x01 to 0x1000, high 0x02 to
// 0x2000 and no flow 0x08 to 0x800.
constexpr uint16_t kIntNoFlow = 0x08;

// The base factor (7.17) in the configuration's reserved bytes.
constexpr size_t kCfgBaseFactor = 32;

// Loads a file from its start into out and shrinks out to the bytes really read. A missing or
// empty file and a read of 0 bytes give false, so after true the caller may look at out[0] without
// a size check.
bool ReadFileImage(const std::string& path, std::vector<uint8_t>& out)
{
    const int64_t size = FileGetSize(path.c_str());
    if (size <= 0)
        return false;
    out.resize(static_cast<size_t>(size < kMaxClassFileBytes ? size : kMaxClassFileBytes));
    const uint32_t n = FileRead(path.c_str(), out.data(), static_cast<uint32_t>(out.size()), 0);
    out.resize(n);
    return n > 0;
}

// Saturating add for the 16-bit counters: 65535 + 1 stays 65535 instead of wrapping to 0, which
// would restart the count in the middle of an interval.
uint16_t AddU16(uint16_t a, uint32_t b)
{
    const uint32_t s = a + b;
    return static_cast<uint16_t>(s > 0xFFFF ? 0xFFFF : s);
}

// Merges one statistics block into a longer one. Sums, counts, extremes, status and counters are
// taken in any case; the flowing sums and the flowing count are added just when the caller says
// the block had flow, so an average over flowing time is not thinned out by idle seconds.
void AddBlock(StatsCore& to, const StatsCore& from, bool flowing)
{
    to.sumA += from.sumA;
    to.sumB += from.sumB;
    if (flowing) {
        to.sumAFlowing += from.sumAFlowing;
        to.sumBFlowing += from.sumBFlowing;
        to.flowingCount += from.flowingCount;
    }
    to.count += from.count;
    // When one operand is NaN, std::fmin and std::fmax return the other, so a NaN does not replace
    // a real extreme.
    to.minA = std::fmin(to.minA, from.minA);
    to.maxA = std::fmax(to.maxA, from.maxA);
    to.minB = std::fmin(to.minB, from.minB);
    to.maxB = std::fmax(to.maxB, from.maxB);
    to.status |= from.status;
    for (int i = 0; i < 4; ++i)
        to.counter[i] += from.counter[i];
}

}  // namespace

// The type argument is ignored, as the constructor passes its own type to CtubeApp. The object
// comes from new, so whoever receives the pointer has to delete it.
CqxBaseApp* CreateSuCoriolisApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CSUCoriolisApp(slot, rowText65, options65);
}

CSUCoriolisApp::CSUCoriolisApp(uint8_t appNo, char* rowText65, char* options65)
    : CtubeApp(appNo, rowText65, options65, kSuCoriolisAppType, kSuCoriolisAppVersion, kSuCoriolisClassName)
{
    SetRecordSizes();
}

CSUCoriolisApp::~CSUCoriolisApp() = default;

// ---- Start -----------------------------------------------------------------------------------------

void CSUCoriolisApp::SetRecordSizes()
{
    // The constructor, Initialize and PostInitialize set these sizes, the last two again after the
    // base class has run, so that this class's record sizes hold whatever the base left there.
    m_lprSize = m_lprFileSize = kSuCoriolisLogPeriodSize;
    m_dailySize = m_dailyFileSize = kSuCoriolisDailySize;
    m_eventSize = kSuCoriolisEventSize;
}

// Gate for the flow run: with another method selected no seconds are gathered in SecondStep and
// CalcPeriod is not run, though CalcStep still updates the rate status.
bool CSUCoriolisApp::IsCoriolisMethod() const
{
    const uint8_t m = m_cfg.calc.calcMethod;
    return m == kSuCorCalcMethod || m == kSuCorCalcMethodAlt;
}

// Start-up order matters: defaults first, then the saved configuration over them, then the saved
// data, then the base class, and last the corrections and unit factors that rely on the loaded
// settings. It has to run before the first CalcStep, because SecondStep uses m_watch, which is
// created here.
void CSUCoriolisApp::Initialize()
{
    m_selectableUnits = 1;
    SetEnable(1);
    InitTubeDefaults();
    SetRecordSizes();
    m_cor = SuCoriolisConfig{};
    m_cor.kFactor = m_cor.kInUse = 1.0f;
    m_cor.sampleInterval = m_cfg.calcPeriod;
    Store<float>(reinterpret_cast<uint8_t*>(&m_cor), kCfgBaseFactor, 1.0f);
    if (!ReadTubeConfig()) {
        // Cold start: the Coriolis defaults.
        m_cor = SuCoriolisConfig{};
        m_cor.kFactor = m_cor.kInUse = 1.0f;
        m_cor.sampleInterval = m_cfg.calcPeriod;
        Store<float>(reinterpret_cast<uint8_t*>(&m_cor), kCfgBaseFactor, 1.0f);
        m_cfg.calc.calcMethod = kSuCorCalcMethod;
        m_cfg.calc.optionByte = 8;
        // 19 is 0x13 = 0x01 + 0x02 + 0x10: temperature on, live temperature and live pressure.
        m_cfg.analysisOptions = 19;
        m_cfg.calc.zMethod = 11;
        // Factors start at 1, the neutral value of a product, so a register read before the first
        // calculation period shows no correction instead of 0.
        for (uint16_t off : {kCbFpvSquared, kCbPressureFactor, kCbTemperatureFactor, kCbMeterFactor, kCbZb, kCbZf})
            Store<float>(m_corCalc.bytes, off, 1.0f);
        // The open log period and the day start at the same moment, and the four statistics blocks
        // are emptied to match.
        m_state.openLogPeriodStart = m_state.dayStartTime = TubeColdStartTime();
        ResetIntervalStats();
        ResetCalcPeriodStats();
        ResetLogPeriodStats();
        ResetDayStats();
        m_configChanged = 1;
    }
    // Without usable data files the start goes on with the values in memory, and the change flag
    // is raised.
    if (!ReadTubeData())
        m_configChanged = 1;
    ReadFpvTable();
    CtubeApp::Initialize();
    SetRecordSizes();
    // The sample interval must lie between 1 and the calculation period. With a period of 60, both
    // 0 and 90 become 60; if the period itself is 0 the interval becomes 1, so EndInterval has a
    // divisor.
    if (m_cor.sampleInterval == 0 || m_cor.sampleInterval > m_cfg.calcPeriod)
        m_cor.sampleInterval = m_cfg.calcPeriod != 0 ? m_cfg.calcPeriod : 1;
    // Sets the three lowest option bits at each start, whatever the file held. Bit 0x04 is the one
    // that switches compressibility on and that GetOptionFlag reports.
    m_cfg.calc.options477 |= 0x07;
    // The transmitter status collected before the restart is dropped for both the log period and
    // the day; OrTransmitterStatus gathers it anew.
    for (uint16_t off : {kStLogStatus109, kStDayStatus109})
        Store<uint32_t>(m_corState.bytes, off, 0);
    for (uint16_t off : {kStLogStatus1088, kStLogStatus1089, kStDayStatus1088, kStDayStatus1089})
        Store<uint16_t>(m_corState.bytes, off, 0);
    // One bit per selectable method, at the position of the method number: both Coriolis methods
    // and no other.
    m_state.methodMask[0] = static_cast<uint16_t>((1u << kSuCorCalcMethod) | (1u << kSuCorCalcMethodAlt));
    m_state.recalcRequest = 1;
    m_watch = std::make_unique<sucor::TransmitterWatch>();
    // The unit set has to be loaded before RefreshUnits, which derives the conversion factors from
    // its records.
    LoadUnitSet(kCorUnitSet, false);
    SettleUnitMode();
    RefreshUnits();
    m_cfg.calc.unitSystem = 2;
    m_cfg.calc.byte475 = 2;
    m_configChanged = 1;
}

void CSUCoriolisApp::PostInitialize()
{
    CtubeApp::PostInitialize();
    SetRecordSizes();
}

void CSUCoriolisApp::ResetData()
{
    ResetLogsAndData();
}

int CSUCoriolisApp::GetPartNumber(char* out65)
{
    if (out65 == nullptr)
        return 0;
    return std::snprintf(out65, 65, "%07d-%03d", kPartNumber, kPartRevision);
}

// Both arguments are ignored: the answer depends on option bit 0x04 alone.
bool CSUCoriolisApp::GetOptionFlag(uint8_t, uint16_t)
{
    return (m_cfg.calc.options477 & 0x04) != 0;
}

const uint8_t* CSUCoriolisApp::GetEventBitTable()
{
    // The base's table (its bit events follow the pair) with the
    // flowing-temperature pair of the temperature unit in use.
    UnitRecord r{};
    GetUnitRecord(kRecTemp, &r);
    // Works on a copy in m_eventTable, so the base's table stays untouched. The pointer stays the
    // same from call to call and the next call rewrites the contents, so a caller must not expect
    // an earlier table to persist.
    std::memcpy(m_eventTable.data(), CtubeApp::GetEventBitTable(), m_eventTable.size());
    std::memcpy(m_eventTable.data(), sucor::FlowingTemperatureLimits(r.unit), 2 * sizeof(float));
    return m_eventTable.data();
}

// ---- Units -----------------------------------------------------------------------------------------

void CSUCoriolisApp::RefreshUnits()
{
    // The factors are recomputed first, so the record-change calls at the end already meet the new
    // ones.
    ApplyUnitSettings();
    // The inverted K-factor follows its unit record (58).
    UnitRecord k{};
    if (GetUnitRecord(58, &k)) {
        // Bit 0x0080 of the record's modifiers means an inverted K-factor. The change is logged
        // just when the flag flips; the shared pulse-first setting is written in either case, so
        // it also comes right after a start without a change.
        const uint8_t old = m_cor.invertedK, now = (k.mods & 0x0080) != 0 ? 1 : 0;
        if (old != now) {
            m_cor.invertedK = now;
            LogRegisterChange(356, &old, &now, 1);
        }
        SetSharedKFactorPulseFirst(now != 0);
    }
    // UnitRecordChanged takes the complete table, so the records are collected before the two
    // calls for temperature and static pressure.
    UnitRecord table[kUnitRecordCount];
    for (uint16_t i = 0; i < kUnitRecordCount; ++i)
        GetUnitRecord(i, &table[i]);
    UnitRecordChanged(kRecTemp, table);
    UnitRecordChanged(kRecStatic, table);
}

void CSUCoriolisApp::ApplyUnitSettings()
{
    // Without a unit table the factors keep their earlier values.
    if (!HasUnitTable())
        return;
    // Gives the size of one base unit in the units of a record. A record that can't be read gives
    // 1.0, which leaves values unscaled instead of turning them into 0.
    const auto toRecord = [this](uint16_t rec, uint16_t mods) {
        UnitRecord r{};
        if (!GetUnitRecord(rec, &r))
            return 1.0;
        return static_cast<double>(ConvertToRecord(0, mods, &r, 1.0f));
    };
    // A pure scale needs a single probe: converting 1.0 gives the factor itself.
    m_pToPsi = ConvertFromUnit(kRecStatic, 4, 0, 1.0f);
    m_baroToPsi = ConvertFromUnit(kRecBaro, 4, 0, 1.0f);
    m_baroToP = ConvertUnitToUnit(kRecBaro, kRecStatic, 1.0f);
    m_kgToMass11 = toRecord(kRecMassPeriod, 0);
    m_m3ToVol16 = toRecord(kRecVolPeriod, 0);
    m_m3hToRate19 = toRecord(kRecVolRate, 0x0022);
    m_m3hToRate20 = toRecord(kRecVolRateShown, 0x0022);
    m_rate19To20 = ConvertUnitToUnit(kRecVolRate, kRecVolRateShown, 1.0f);
    m_rate24PerHour = 3600.0;
    m_mass11To12 = ConvertUnitToUnit(kRecMassPeriod, kRecMassRecord, 1.0f);
    m_mass11To13 = ConvertUnitToUnit(kRecMassPeriod, kRecMassTotal, 1.0f);
    // The rate is per hour, so the factor is divided by 3600. EndMinute can then multiply by
    // seconds directly.
    m_rate24To23PerSecond = ConvertUnitToUnit(kRecUncorrectedRate, kRecUncorrectedVolume, 1.0f) / 3600.0;
    m_spInToSp = ConvertUnitToUnit(kRecStaticInput, kRecStatic, 1.0f);
    {
        // Temperature scales have an offset, so two points are needed: the value at 0 is the
        // offset, the rise to 100 divided by 100 is the slope. From degC to degF the points are 32
        // and 212, giving slope 1.8 and offset 32.
        const double t0 = ConvertUnitToUnit(kRecTempInput, kRecTemp, 0.0f);
        const double t100 = ConvertUnitToUnit(kRecTempInput, kRecTemp, 100.0f);
        m_tInToT = suaga3::Linear{(t100 - t0) / 100.0, t0};
    }
    // What the compressibility methods see: degC, degF, kPa, psia, kg/m3
    // and BTU per cubic foot.
    const auto tempLinear = [this](uint8_t toUnit) {
        const double t0 = ConvertFromUnit(kRecTemp, toUnit, 0, 0.0f);
        const double t100 = ConvertFromUnit(kRecTemp, toUnit, 0, 100.0f);
        return suaga3::Linear{(t100 - t0) / 100.0, t0};
    };
    m_zUnits.tempToC = tempLinear(0);
    m_zUnits.tempToF = tempLinear(1);
    m_zUnits.staticToKPa = ConvertFromUnit(kRecStatic, 0, 0, 1.0f);
    m_zUnits.staticToPsia = m_pToPsi;
    m_zUnits.densityToKgM3 = ConvertFromUnit(kRecDensity, 0, 0, 1.0f);
    m_zUnits.heatingValueToBtuScf = ConvertFromUnit(kRecHeatingValue, 1, 0, 1.0f);
    // BaseKey doesn't hold the unit factors, so CalcCompressibility couldn't notice this change by
    // itself. Clearing the flag makes it prepare the base conditions again.
    m_zPrepared = false;
}

// ---- Files -----------------------------------------------------------------------------------------

bool CSUCoriolisApp::WriteClassConfig()
{
    SuCoriolisConfig copy;
    {
        // The lock covers just the copy. The slow file write then works on a consistent snapshot
        // without holding up other users of m_cor.
        OwnLock lock(this);
        if (!lock)
            return false;
        copy = m_cor;
    }
    return WriteHeaderedFile(ClassConfigPath(), kSuCoriolisCfgVersion, &copy, sizeof copy);
}

bool CSUCoriolisApp::ReadClassConfig()
{
    std::vector<uint8_t> image;
    if (!ReadFileImage(ClassConfigPath(), image))
        return false;
    // Byte 0 is the app type; a file of another app is refused before it can touch m_cor. An image
    // shorter than three bytes skips this test and is left to ReadConfigFile.
    if (image.size() >= 3 && image[0] != kSuCoriolisAppType)
        return false;
    if (!sucor::ReadConfigFile(image.data(), image.size(), m_cfg.calcPeriod, m_cor))
        return false;
    // Bytes 1 and 2 are the version, low byte first: 5 and 1 give 5 + 256 = 261.
    if (image.size() >= 3 && (image[1] | (image[2] << 8)) < kSuCoriolisOldestVersion)
        m_configChanged = 1;  // saved in the current layout
    return true;
}

bool CSUCoriolisApp::WriteClassData()
{
    // Hands over two blocks, state and calculation, under the same data version. ReadClassData
    // fetches them from the data path and the volume path.
    return WriteClassBlocks(&m_corState, sizeof m_corState, kSuCoriolisDataVersion, &m_corCalc, sizeof m_corCalc, kSuCoriolisDataVersion);
}

bool CSUCoriolisApp::ReadClassData()
{
    std::vector<uint8_t> dat, vol;
    // dat[0] may be read here because ReadFileImage returns true with at least one byte loaded.
    if (!ReadFileImage(ClassDataPath(), dat) || dat[0] != kSuCoriolisAppType)
        return false;
    // Decides whether a second file is expected. With a version below the oldest one of the
    // present layout, vol stays empty and ReadDataFiles gets a null pointer with size 0.
    const bool old = dat.size() >= 3 && (dat[1] | (dat[2] << 8)) < kSuCoriolisOldestVersion;
    // An older data file holds both records: SUCOR.VOL is not read.
    if (!old && !ReadFileImage(ClassVolumePath(), vol))
        return false;
    const bool ok = sucor::ReadDataFiles(dat.data(), dat.size(), old ? nullptr : vol.data(), vol.size(),
                                         m_corState, m_corCalc);
    // Raises the change flag after a good read of an older file.
    if (ok && old)
        m_configChanged = 1;
    return ok;
}

// ---- Transmitter -----------------------------------------------------------------------------------

int CSUCoriolisApp::ReadTransmitter(uint8_t array, uint16_t index, void* out, uint32_t size)
{
    // Clearing out first means a failed read leaves zeros. The typed readers below build on this:
    // their result is 0 when the transmitter doesn't answer.
    std::memset(out, 0, size);
    uint8_t value[4] = {};
    const SuCorRegRef ref = m_cor.transmitter;
    // Called for its side effect: it fills m_transmitterType, which the branches below test.
    TransmitterType();
    bool known = true;
    // The register index depends on the meter number, so that one call serves whichever meter is
    // configured. An unknown array is reported, but the read still goes on with the index
    // returned.
    const uint16_t at = sucor::TransmitterIndex(array, index, m_cor.meter, &known);
    if (!known) {
        QX_LOCATION();
        PrintDebugString("IORegGet Unknown Coriolis array %d", array);
    }
    int n = 0;
    if (m_transmitterType == kCoriolisInterfaceType) {
        n = ReadOtherRegister(ref.app, array, at, value, sizeof value);
    } else if (m_transmitterType == kRemoteIoAppType) {
        // The interface app of a remote unit, through the remote I/O app
        // that mirrors it: the reference is a register of that mirror.
        RemoteRegRequest rq = RemoteRegRequest::Read(Register{0, array, at}, kCoriolisInterfaceType, value, sizeof value);
        // The request goes out and comes back in the same structure: local names the mirror
        // register, and appType and result are filled in for the check that follows.
        rq.local = Register{ref.app, ref.array, ref.index};
        // Three conditions must hold: the register call worked, the remote end is a Coriolis
        // interface, and it delivered bytes. The length is then limited to the four bytes of
        // value.
        if (ReadOtherRegister(ref.app, kRemoteRequestArray, kRemoteRequestIndex, &rq, sizeof rq) > 0 &&
            rq.appType == kCoriolisInterfaceType && rq.result > 0)
            n = rq.result < static_cast<int32_t>(sizeof value) ? rq.result : static_cast<int>(sizeof value);
    }
    // Reported just when the app exists, and throttled, because this path runs several times a
    // second. With no app in that slot OnFailure isn't called at all, so the throttle's state
    // doesn't move.
    if (n <= 0 && GetApp(ref.app) != nullptr && m_throttle.OnFailure()) {
        QX_LOCATION();
        PrintDebugString("coriolisRegGet failed for %hhu.%hhu.%hu => %hhu.%hu", ref.app, ref.array, ref.index, array,
                         at);
    }
    if (n <= 0)
        return 0;
    // Copies no more than four bytes. A larger out keeps the zeros from the start of the method in
    // its remaining bytes.
    std::memcpy(out, value, size < sizeof value ? size : sizeof value);
    return n;
}

uint8_t CSUCoriolisApp::TransmitterType()
{
    // 255 means not looked up yet. The type is cached after the first lookup, so code that points
    // m_cor.transmitter at another app has to set m_transmitterType back to 255, or the old access
    // path stays in use.
    if (m_transmitterType == 255)
        m_transmitterType = GetAppType(m_cor.transmitter.app);
    return m_transmitterType;
}

uint16_t CSUCoriolisApp::ReadTransmitterU16(uint8_t array, uint16_t index)
{
    // A failed read can't be told from a real 0. SecondStep therefore takes the pulse input when
    // the read of 108.5 fails.
    uint16_t v = 0;
    ReadTransmitter(array, index, &v, sizeof v);
    return v;
}

// Mirrors ReadTransmitter: same index translation, same two access paths. It returns the byte
// count, or 0 for a failure of either path.
int CSUCoriolisApp::WriteTransmitter(uint8_t array, uint16_t index, const void* data, uint32_t length)
{
    const SuCorRegRef ref = m_cor.transmitter;
    TransmitterType();
    bool known = true;
    const uint16_t at = sucor::TransmitterIndex(array, index, m_cor.meter, &known);
    if (!known) {
        QX_LOCATION();
        PrintDebugString("IORegGet Unknown Coriolis array %d", array);
    }
    int n = 0;
    if (m_transmitterType == kCoriolisInterfaceType) {
        n = WriteOtherRegister(ref.app, array, at, data, length);
    } else if (m_transmitterType == kRemoteIoAppType) {
        // The value is at most a register's width: the remote app takes
        // the width of the register it mirrors.
        uint8_t value[kRegValueMax] = {};
        // Shorter data is padded with zeros and longer data is cut to kRegValueMax, so the remote
        // side finds a full register's width behind the pointer.
        std::memcpy(value, data, length < sizeof value ? length : sizeof value);
        RemoteRegRequest rq = RemoteRegRequest::Read(Register{0, array, at}, kCoriolisInterfaceType, nullptr, 0);
        rq.local = Register{ref.app, ref.array, ref.index};
        // The request is built without a receive buffer and gets its data through this pointer.
        // The call that takes the request also performs the write, so a local buffer lasts long
        // enough.
        rq.writeValue = value;
        if (ReadOtherRegister(ref.app, kRemoteRequestArray, kRemoteRequestIndex, &rq, sizeof rq) > 0 &&
            rq.appType == kCoriolisInterfaceType && rq.result > 0)
            n = rq.result;
    }
    if (n <= 0 && GetApp(ref.app) != nullptr) {
        QX_LOCATION();
        PrintDebugString("coriolisRegSet failed for %d.%d", array, at);
    }
    // Negative error results become 0, so callers test for success with a plain check against
    // zero.
    return n > 0 ? n : 0;
}

float CSUCoriolisApp::ReadTransmitterFloat(uint8_t array, uint16_t index)
{
    float v = 0.0f;
    ReadTransmitter(array, index, &v, sizeof v);
    return v;
}

uint32_t CSUCoriolisApp::ReadTransmitterWord(uint8_t array, uint16_t index)
{
    uint32_t v = 0;
    ReadTransmitter(array, index, &v, sizeof v);
    return v;
}

sucor::ChangeLogger CSUCoriolisApp::Logger()
{
    // The function captures this, so it must not be kept beyond the life of the app.
    return [this](uint16_t code, const void* oldValue, const void* newValue, uint32_t size) {
        LogRegisterChange(code, oldValue, newValue, size);
    };
}

uint32_t CSUCoriolisApp::SystemTime()
{
    uint32_t t = 0;
    // Anything but a full four-byte answer counts as failure, and the time of the current cycle
    // stands in, which also overwrites a partly filled t.
    if (ReadOtherRegister(0, 9, 0, &t, sizeof t) != 4)
        t = m_state.cycleTime;
    return t;
}

// ---- Per second ------------------------------------------------------------------------------------

void CSUCoriolisApp::CalcStep(uint16_t, uint16_t)
{
    // SecondStep does the work of the second and returns true when the sample interval is full.
    // The test order matters: with another method it must not run at all.
    if (IsCoriolisMethod() && SecondStep()) {
        EndInterval();
        m_minutePending = true;
    }
    // The uncorrected rate of the per-second flow values of the period.
    const uint16_t n = m_state.calcPeriodCycles;
    const double s = StateValue<double>(kStSecondFlowSum);
    // Mean flow per second, scaled to an hour: a sum of 120 over 60 cycles is 2 per second and
    // gives 7200 with a factor of 3600. No cycles give a rate of 0.
    const float rate = n != 0 ? static_cast<float>(s / n * m_rate24PerHour) : 0.0f;
    Store<float>(m_corState.bytes, kStUncorrectedRate, rate);
    // Just the two limit bits are cleared and decided again; the other bits of the rate status are
    // kept. SecondStep of the following second copies them into the status word.
    uint16_t st = StateValue<uint16_t>(kStRateStatus) & static_cast<uint16_t>(~0x3u);
    if (rate > m_cfg.limit128)
        st |= 0x2;
    if (rate < m_cfg.limit124)
        st |= 0x1;
    Store<uint16_t>(m_corState.bytes, kStRateStatus, st);
    // The output follows the corrected volume rate of the last calculated period, not the
    // uncorrected rate computed above.
    SetOutputRate(CalcValue<double>(kCbVolumeRate));
}

void CSUCoriolisApp::ReadSecondInputs()
{
    // The order is read, substitute, report: the fallbacks have to replace an out-of-range value
    // before it becomes the reported one.
    const uint8_t o61 = m_cfg.analysisOptions;
    UnitRecord t{};
    GetUnitRecord(kRecTemp, &t);
    const suclassrun::InputUnits u{m_spInToSp, m_baroToP, m_tInToT, sucor::FlowingTemperatureLimits(t.unit)};
    suclassrun::ReadTemperatureInput(*this, (o61 & kOpt61Temperature) != 0 && (o61 & kOpt61LiveTemperature) != 0, u);
    suclassrun::ReadStaticPressureInput(*this, (o61 & kOpt61LivePressure) != 0, u);
    // The substitution limits (7.96/7.97, 7.94/7.95), with option byte 2
    // bits 6 and 5.
    suclassrun::ApplyTemperatureFallback(*this, m_cor.temperatureLow, m_cor.temperatureHigh);
    suclassrun::ApplySpFallback(*this, m_cor.pressureLow, m_cor.pressureHigh);
    // During a hold the reported pair keeps its last values, and the statistics in SecondStep go
    // on with those frozen values.
    if (m_state.hold == 0) {
        m_state.pressureReported = m_state.pressureUsed;
        m_state.temperatureReported = m_state.temperatureUsed;
    }
}

// Runs one second: inputs, settings watch, flow, status word and statistics, in that order. It
// returns true once the interval has its seconds, and the caller must then call EndInterval, which
// empties the sums.
bool CSUCoriolisApp::SecondStep()
{
    ReadSecondInputs();

    // The watch of the transmitter's settings.
    uint32_t reference = 0;
    // The watch receives app, array and index packed in one 32-bit word, together with the meter
    // number.
    std::memcpy(&reference, &m_cor.transmitter, sizeof reference);
    m_watch->Step(m_cor.meter, reference,
                  [this](uint8_t array, uint16_t index, void* v4) { return ReadTransmitter(array, index, v4, 4); },
                  Logger());

    // The second's flow.
    float transmitterFlow = 0.0f;
    const SuCorRegRef ref = m_cor.transmitter;
    // A reference of 0.0.0 stands for no transmitter register, and the flow stays 0.
    if (ref.app != 0 || ref.array != 0 || ref.index != 0) {
        if (TransmitterType() == kRemoteIoAppType) {
            // A register the remote I/O app mirrors: read as it is.
            float v = 0.0f;
            if (ReadOtherRegister(ref.app, ref.array, ref.index, &v, sizeof v) == static_cast<int>(sizeof v))
                transmitterFlow = v;
        } else {
            // Here array and index still pass through the meter translation in ReadTransmitter,
            // unlike the mirrored register above.
            transmitterFlow = ReadTransmitterFloat(ref.array, ref.index);
        }
    }
    Store<float>(m_corState.bytes, kStTransmitterFlow, transmitterFlow);
    // Register 108.5 selects where the flow comes from. The value is kept in m_transmitterSource
    // because EndInterval has to judge no flow by the same source.
    const uint16_t source = ReadTransmitterU16(108, 5);
    m_transmitterSource = source;
    double second = 0.0;
    // A non-zero source takes the transmitter's flow value as it stands; no pulses are added in
    // that case.
    if (source != 0) {
        second = transmitterFlow;
        Store<double>(m_corState.bytes, kStFlowSum, StateValue<double>(kStFlowSum) + second);
    } else {
        InputSample in{};
        Register flowRef{};
        std::memcpy(&flowRef, &m_cor.flowInput, sizeof flowRef);
        // Without a configured input the sample keeps its zero value, and the second counts as a
        // second without pulses.
        if (!IsRegisterNull(&flowRef))
            GetInputSample(&in, flowRef);
        double v = in.value;
        // The K-factor is looked up with the measured value, before an inhibit sets v to 0. The
        // second's quantity is pulses times K: 50 pulses at 0.02 give 1.0, with 50 going to the
        // pulse sum.
        const float k = sucor::UpdateKInUse(m_cor, in.value);
        if (GetInhibitInputState() != 0)
            v = 0.0;
        second = v * k;
        Store<double>(m_corState.bytes, kStFlowSum, StateValue<double>(kStFlowSum) + second);
        Store<double>(m_corState.bytes, kStPulseSum, StateValue<double>(kStPulseSum) + v);
    }
    // This sum runs parallel to kStFlowSum but lives longer: EndInterval clears the other one,
    // while this one lasts until FinishCalcPeriod and feeds the rate in CalcStep.
    Store<double>(m_corState.bytes, kStSecondFlowSum, StateValue<double>(kStSecondFlowSum) + second);
    const uint16_t count = AddU16(StateValue<uint16_t>(kStIntervalCount), 1);
    Store<uint16_t>(m_corState.bytes, kStIntervalCount, count);

    UpdateInputHoldState(false);
    // Sum and count of the atmospheric pressure for the mean that EndLogPeriod writes.
    Store<double>(m_corState.bytes, kStBaroSum, StateValue<double>(kStBaroSum) + m_cfg.calc.atmosphericPressure);
    Store<uint32_t>(m_corState.bytes, kStBaroCount, StateValue<uint32_t>(kStBaroCount) + 1);

    // The status word (9.1) and the interval's statistics.
    uint32_t st = 0;
    if (SystemValue710() != 0)
        st |= 0x08;
    if (SystemValue70() != 0)
        st |= 0x10;
    if (GetInhibitInputState() != 0)
        st |= 0x200;
    // Low, high and no flow are decided at the end of an interval, so the seconds in between show
    // the bits of the last closed one.
    st |= m_state.prevInterval.c.status & (0x20u | 0x800u | 0x1000u | 0x2000u);
    if (m_state.output[0].level != 0 || m_state.output[1].level != 0)
        st |= 0x100;
    const uint32_t ps = m_state.pressureReportedStatus, ts = m_state.temperatureStatus;
    const uint32_t rs = StateValue<uint16_t>(kStRateStatus);
    // Each row moves one bit of a source word to its place in the status word. Pressure status
    // 0x02 becomes 0x8000 and is then counted in counter[0]; temperature status 0x01 becomes
    // 0x10000 and is counted in counter[3].
    const struct {
        uint32_t word, bit, status;
    } map[] = {
        {ps, 0x04, 0x40},    {ps, 0x01, 0x4000}, {ps, 0x02, 0x8000}, {ts, 0x04, 0x80},  {ts, 0x01, 0x10000},
        {ts, 0x02, 0x20000}, {rs, 0x08, 0x800},  {rs, 0x01, 0x40000}, {rs, 0x02, 0x80000},
    };
    for (const auto& m : map)
        if (m.word & m.bit)
            st |= m.status;
    m_state.results.statusWord = st;
    StatsCore& b = m_state.interval.c;
    const float P = m_state.pressureReported, T = m_state.temperatureReported;
    if ((st & 0x800) == 0) {
        b.sumA += P;
        b.sumB += T;
    }
    b.count += 1;
    b.status |= st;
    if (st & 0x8000)
        ++b.counter[0];
    if (st & 0x4000)
        ++b.counter[1];
    if (st & 0x20000)
        ++b.counter[2];
    if (st & 0x10000)
        ++b.counter[3];
    b.minA = std::fmin(b.minA, P);
    b.maxA = std::fmax(b.maxA, P);
    b.minB = std::fmin(b.minB, T);
    b.maxB = std::fmax(b.maxB, T);
    // At or above, not equal: if the interval setting is shortened while one is running, it still
    // ends with this second.
    return count >= m_cor.sampleInterval;
}

// Closes the running interval, full or partial, in three steps: take and clear the sums, choose
// the values to use under a hold, and pass the statistics on to the minute and the calculation
// period.
void CSUCoriolisApp::EndInterval()
{
    uint8_t* s = m_corState.bytes;
    const uint16_t n = StateValue<uint16_t>(kStIntervalCount);
    const double flow = StateValue<double>(kStFlowSum), pulses = StateValue<double>(kStPulseSum);
    // Scales the limits to the seconds really gathered. An interval closed after 30 of 60 seconds
    // gets f = 0.5, so a high limit of 100 is tested as 50.
    const double f = m_cor.sampleInterval != 0 ? static_cast<double>(n) / m_cor.sampleInterval : 1.0;
    Store<uint16_t>(s, kStIntervalCount, 0);
    Store<double>(s, kStFlowSum, 0.0);
    Store<double>(s, kStPulseSum, 0.0);

    uint16_t st = 0;
    // With the transmitter as source the flow sum decides; with the pulse input the pulses do, so
    // a K-factor of 0 doesn't look like missing pulses.
    if ((m_transmitterSource != 0 ? flow : pulses) == 0.0)
        st |= kIntNoFlow;
    if (flow > f * m_cor.highFlowLimit)
        st |= kIntHigh;
    if (flow < f * m_cor.lowFlowLimit)
        st |= kIntLow;
    // The Last values record what was measured even during a hold; the Used values are the ones
    // that enter the totals.
    Store<uint16_t>(s, kStLastCount, n);
    Store<double>(s, kStLastFlowSum, flow);
    Store<double>(s, kStLastPulseSum, pulses);
    Store<uint16_t>(s, kStLastStatus, st);
    const uint16_t used = StateValue<uint16_t>(kStUsedCount);
    if (m_state.hold == 0) {
        Store<uint16_t>(s, kStUsedCount, n);
        Store<double>(s, kStUsedFlowSum, flow);
        Store<double>(s, kStUsedPulseSum, pulses);
        Store<uint16_t>(s, kStUsedStatus, st);
    } else if (n != used) {
        // The frozen interval stands for one of the new length; a frozen
        // interval of no seconds has nothing to scale (its sums stay).
        if (used != 0) {
            // A frozen 10-second interval with a sum of 50, standing in for 5 seconds, gives r =
            // 0.5 and a sum of 25. The rate stays the same.
            const double r = static_cast<double>(n) / used;
            Store<double>(s, kStUsedFlowSum, StateValue<double>(kStUsedFlowSum) * r);
            Store<double>(s, kStUsedPulseSum, StateValue<double>(kStUsedPulseSum) * r);
        }
        Store<uint16_t>(s, kStUsedCount, n);
    }

    // The statistics.
    SaveIntervalStats();
    ResetIntervalStats();
    StatsCore& P = m_state.prevInterval.c;
    const uint16_t usedStatus = StateValue<uint16_t>(kStUsedStatus);
    // The seconds of this interval carried the flow bits of the interval before it, so those bits
    // are removed and set again from the status of the values in use.
    P.status &= ~(0x1000u | 0x2000u | 0x20u | 0x800u);
    if (usedStatus & 0x1)
        P.status |= 0x1000;
    if (usedStatus & 0x2)
        P.status |= 0x2000;
    if (usedStatus & 0x4)
        P.status |= 0x20;
    if (usedStatus & 0x8)
        P.status |= 0x800;
    const bool flowing = (P.status & 0x800) == 0;
    P.sumAFlowing = P.sumA;
    P.sumBFlowing = P.sumB;
    P.flowingCount = flowing ? n : 0;
    // The closed interval goes into both longer blocks at once, so minute and calculation period
    // rest on the same data.
    for (StatsCore* to : {&m_state.calcPeriod.c, &m_state.minute.c})
        AddBlock(*to, P, flowing);
    // word[0] collects the flow quantity and word[1] the pulses of the period. CalcPeriod reads
    // word[0] back as the mass.
    if (flowing) {
        m_state.calcPeriodExt.word[0] += StateValue<double>(kStUsedFlowSum);
        m_state.calcPeriodExt.word[1] += StateValue<double>(kStUsedPulseSum);
    }
}

// ---- Minute and calculation period -----------------------------------------------------------------

void CSUCoriolisApp::EndMinute()
{
    // Nothing is closed unless an interval has ended since the last minute. CalcStep and
    // EndCalcPeriod raise the flag.
    if (!m_minutePending)
        return;
    SaveMinuteStats();
    ResetMinuteStats();
    // The minute's uncorrected volume: the uncorrected rate per hour (unit
    // record 24) over the minute's seconds, in unit record 23.
    const uint16_t seconds = m_state.prevMinute.c.count > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(m_state.prevMinute.c.count);
    // With a rate of 7200 per hour, equal volume units and 60 seconds the volume is 7200 / 3600 *
    // 60 = 120.
    const double volume = StateValue<float>(kStUncorrectedRate) * m_rate24To23PerSecond * seconds;
    Store<double>(m_corState.bytes, kStMinuteUncorrected, volume);
    Store<double>(m_corState.bytes, kStUncorrectedTotal, StateValue<double>(kStUncorrectedTotal) + volume);
    m_minutePending = false;
}

void CSUCoriolisApp::RollMonthTotals()
{
    CtubeApp::RollMonthTotals();
    // The copy must come before the clearing, or the finished month would be lost.
    Store<float>(m_corState.bytes, kStLastMonthMass, StateValue<float>(kStMonthMass));
    Store<float>(m_corState.bytes, kStMonthMass, 0.0f);
}

void CSUCoriolisApp::EndCalcPeriod()
{
    CloseCalcPeriodCounters();
    // A partial interval is closed here so that its seconds still belong to this period. It has to
    // happen before CloseCalcPeriodStats, as later additions would fall into the next period.
    if (StateValue<uint16_t>(kStIntervalCount) != 0) {
        EndInterval();
        m_minutePending = true;
    }
    if (IsCoriolisMethod())
        CloseCalcPeriodStats();
}

void CSUCoriolisApp::FinishCalcPeriod()
{
    CtubeApp::FinishCalcPeriod();
    if (IsCoriolisMethod())
        CalcPeriod();
    // Cleared after the period's work, so that the sum behind the rate in CalcStep starts together
    // with the new period.
    Store<double>(m_corState.bytes, kStSecondFlowSum, 0.0);
    m_state.byte41 = 1;
}

// Turns the closed period into results: mean conditions, gas properties, corrected mass, base
// volume and energy, then the totals and the sums of the log period. It reads prevCalcPeriod, so
// EndCalcPeriod has to run first.
void CSUCoriolisApp::CalcPeriod()
{
    uint8_t* b = m_corCalc.bytes;
    uint8_t* s = m_corState.bytes;
    const StatsCore& period = m_state.prevCalcPeriod.c;
    const uint32_t flowing = period.flowingCount;

    // 2.-3. The period's conditions.
    float P = m_cfg.fixedPressure, T = m_cfg.fixedTemperature;
    if (flowing != 0) {
        const float avgP = static_cast<float>(period.sumAFlowing / flowing);
        const float avgT = static_cast<float>(period.sumBFlowing / flowing);
        Store<float>(b, kCbAvgPressure, avgP);
        Store<float>(b, kCbAvgTemperature, avgT);
        if (m_cfg.analysisOptions & kOpt61LivePressure)
            P = avgP;
        if (m_cfg.analysisOptions & kOpt61LiveTemperature)
            T = avgT;
    }
    // Raw mass in kilograms, before the pressure and meter corrections; q.correctedMass below is
    // the corrected one.
    const double m = flowing != 0 ? m_state.prevCalcPeriodExt.word[0] : 0.0;
    Store<double>(b, kCbFlowQuantity, m);
    Store<uint16_t>(b, kCbSeconds, static_cast<uint16_t>(flowing > 0xFFFF ? 0xFFFF : flowing));

    // 1. The transmitter's pressure effect.
    const double E = ReadTransmitterFloat(110, 41);
    const double Pc = ReadTransmitterFloat(110, 42);

    // 3.-5. Base conditions and factors.
    const uint8_t opt = m_cfg.calc.options477;
    const float baseFactor = Load<float>(reinterpret_cast<const uint8_t*>(&m_cor), kCfgBaseFactor);
    // With the option bit clear the stored factor is ignored, not changed: 1.0 is used for this
    // period.
    const float meterFactor = (opt & kOpt60MeterFactor) != 0 ? baseFactor : 1.0f;
    UnitRecord dRec{};
    GetUnitRecord(kRecDensity, &dRec);
    const Compressibility z = CalcCompressibility(P, T);
    const float zb = z.zb, zf = z.zf, fpv2 = z.fpvSquared;
    const float Pb = m_cfg.calc.basePressure, Tb = m_cfg.calc.baseTemperature;
    // The temperature ratio needs an absolute scale, so both temperatures are converted first. A
    // value not above 0, like a base pressure of 0 below, gives a neutral ratio of 1.
    const double tK = ConvertFromUnit(kRecTemp, 3, 0, T), tbK = ConvertFromUnit(kRecTemp, 3, 0, Tb);
    const float pOverPb = Pb != 0.0f ? P / Pb : 1.0f;
    const float tbOverT = tK > 0.0 ? static_cast<float>(tbK / tK) : 1.0f;
    // Factor from kg/m3 to the density unit in use. The calculation works in kg/m3, while the two
    // densities in the state are stored in the record's unit.
    const float kgToDensity = ConvertToRecord(0, 0, &dRec, 1.0f);
    const float rhoBaseKg = static_cast<float>(z.baseDensity * m_zUnits.densityToKgM3);
    const float rhoFlowKg = z.flowingDensityKg;
    Store<float>(s, kStBaseDensity, z.baseDensity);
    Store<float>(s, kStFlowingDensity, rhoFlowKg * kgToDensity);
    Store<float>(b, kCbZb, zb);
    Store<float>(b, kCbZf, zf);
    Store<float>(b, kCbFpvSquared, fpv2);
    Store<float>(b, kCbPressureFactor, pOverPb);
    Store<float>(b, kCbTemperatureFactor, tbOverT);
    Store<float>(b, kCbMeterFactor, meterFactor);
    // Stored as a result: a meter factor of 1, a pressure ratio of 5, a temperature ratio of 1.02
    // and a squared Fpv of 1 give 5.1. The volume below doesn't use this product; it comes from
    // CalcPeriodQuantities.
    Store<float>(b, kCbCorrection, meterFactor * pOverPb * tbOverT * fpv2);
    Store<float>(b, kCbGaugePressure, static_cast<float>(P - m_cfg.calc.atmosphericPressure * m_baroToP));

    // 7.-11.
    sucor::PeriodInputs in{};
    in.mass = m;
    // The pressures are brought to psi here, while mass and density go in as kilograms and kg/m3.
    in.pressure = P * m_pToPsi;
    in.barometric = m_cfg.calc.atmosphericPressure * m_baroToPsi;
    in.calPressure = Pc;
    in.pressureEffect = E;
    in.meterFactor = meterFactor;
    in.baseDensity = rhoBaseKg;
    in.periodSeconds = m_cfg.calcPeriod;
    const sucor::PeriodQuantities q = sucor::CalcPeriodQuantities(in);
    if (q.fpInvalid)
        SetCalcError(kSuCorErrPressureEffect);
    // An idle period raises no density error, since no mass has to be turned into volume.
    if (q.densityInvalid && flowing != 0)
        SetCalcError(kSuCorErrBaseDensity);
    const double mc = q.correctedMass * m_kgToMass11;
    Store<float>(b, kCbFp, static_cast<float>(q.fp));
    Store<double>(b, kCbCorrectedMass, mc);
    Store<float>(s, kStPeriodMass, static_cast<float>(m * m_kgToMass11));
    Store<float>(s, kStMassRate, static_cast<float>(q.massRate * m_kgToMass11));
    Store<float>(s, kStRawMassRate, static_cast<float>(q.rawMassRate * m_kgToMass11));
    uint8_t periodStatus = 0;
    if (m > m_cor.highFlowLimit)
        periodStatus |= 0x2;
    if (m < m_cor.lowFlowLimit)
        periodStatus |= 0x1;
    Store<uint8_t>(s, kStPeriodStatus, periodStatus);
    const double volume = q.baseVolume * m_m3ToVol16;
    // The quantity is per second; 3600 makes it hourly before the unit factor of record 19 is
    // applied.
    const double ratePerHour = q.volumeRate * 3600.0 * m_m3hToRate19;
    // 12. The heating value is per mass of record 11 (basis 1) or per
    // volume of record 16.
    const double hv = m_cfg.heatingValue;
    const uint8_t basis = m_cor.energyFromMass;
    // The heating value must fit the basis. On basis 1, a value of 50 and a mass of 100 give 5000;
    // on another basis the volume takes the place of the mass.
    const double energy = basis == 1 ? hv * mc : hv * volume;
    Store<float>(b, kCbHeatingValue, static_cast<float>(hv));
    Store<uint8_t>(b, kCbEnergyBasis, basis);
    Store<double>(b, kCbVolume, volume);
    Store<double>(b, kCbEnergy, energy);
    Store<double>(b, kCbVolumeRate, ratePerHour);
    m_state.rate = static_cast<float>(ratePerHour);

    // The totals.
    Store<double>(b, kCbMassTotal, CalcValue<double>(kCbMassTotal) + mc);
    Store<double>(b, kCbVolumeTotal, CalcValue<double>(kCbVolumeTotal) + volume);
    Store<double>(b, kCbEnergyTotal, CalcValue<double>(kCbEnergyTotal) + energy);
    TubeCalcResult r{};
    r.status = m_state.results.statusWord;
    r.volume = volume;
    // This field carries the raw mass, so readers of the base's uncorrected volume get kilograms
    // here.
    r.uncorrectedVolume = m;
    r.energy = energy;
    StoreCalcResults(r);
    // The accumulator block is addressed by its byte offset within m_state, so moving fields of
    // that structure requires kAccumulatorBlockOffset to follow.
    uint8_t* acc = reinterpret_cast<uint8_t*>(&m_state) + kAccumulatorBlockOffset;
    Store<double>(acc, 8, volume);
    const double secs = m_cfg.calcPeriod != 0 ? m_cfg.calcPeriod : 1;
    // Energy and mass are passed as per-second rates; the other three places stay 0.
    const double rates[5] = {0.0, 0.0, 0.0, energy / secs, mc / secs};
    AccumulateTotals(acc, rates);
    StatsCore& log = m_state.logPeriod.c;
    // True is right even for an idle period: EndInterval let flowing sums into the period just for
    // intervals with flow, so such a period adds 0.
    AddBlock(log, period, true);
    if (flowing != 0) {
        log.volume += volume;
        log.energy += energy;
    }
    Store<double>(s, kStLogMass, StateValue<double>(kStLogMass) + mc);
    Store<double>(s, kStLogRawMass, StateValue<double>(kStLogRawMass) + m * m_kgToMass11);
    Store<double>(s, kStPeriodMassSum, StateValue<double>(kStPeriodMassSum) + mc);
    // One density value per calculation period, whatever its flow. EndLogPeriod divides by the
    // period count, which gives a plain mean over the periods.
    Store<double>(s, kStLogDensitySum, StateValue<double>(kStLogDensitySum) + rhoFlowKg * kgToDensity);
    Store<uint32_t>(s, kStPeriodCount, StateValue<uint32_t>(kStPeriodCount) + 1);
    Store<float>(s, kStMonthMass, StateValue<float>(kStMonthMass) + static_cast<float>(mc * m_mass11To13));
    log.status |= periodStatus;
    OrTransmitterStatus();
}

CSUCoriolisApp::Compressibility CSUCoriolisApp::CalcCompressibility(float P, float T)
{
    const CalcSettingsBlock& c = m_cfg.calc;
    const uint8_t method = c.zMethod;
    const bool on = (c.options477 & kOpt60Compressibility) != 0;
    // The methods of this run: gross characterisation (9, 11), AGA-8 detail
    // (12) and GERG-2008 (17).
    const bool known = method == 9 || method == kZAga8Gross || method == kZAga8Detail || method == kZGerg2008;
    // The block is a member, so the gas data and base results prepared in an earlier period remain
    // available when nothing has changed.
    Aga3CalcBlock& b = m_zBlock;
    b.zMethod = method;
    // The Fpv step is requested just for a known method with the option on, but the densities are
    // calculated in either case.
    b.options08 = on && known ? kAga3Opt08Fpv : 0;
    b.options61 = m_cfg.analysisOptions;
    b.unitCode = suaga3::kSiUnitCode;
    b.P = P;
    b.Tf = T;
    suaga3::SuAga3CalcSettings s{};
    s.baseTemp = c.baseTemperature;
    s.basePress = c.basePressure;
    s.zAir = c.zBase;
    aga3::Aga3CalcContext ctx{*this, m_z, {}};
    // The base conditions again when they (or the gas) changed.
    const BaseKey key{s.baseTemp, s.basePress, c.relativeDensity, s.zAir, m_cfg.heatingValue, method,
                      static_cast<uint8_t>(on && known)};
    const bool liveGas = (m_cfg.analysisOptions & kAga3Opt61LiveQuality) != 0;
    // The costly preparation is repeated on request, after a unit change, when a value of the key
    // differs, or each time with live gas quality. A new setting that affects the base conditions
    // has to be added to BaseKey.
    if (m_state.recalcRequest != 0 || !m_zPrepared || !(key == m_zBaseKey) || liveGas) {
        b.relDensity = c.relativeDensity;
        b.heatingValue = m_cfg.heatingValue;
        GasQualityBlock g{};
        GetGasQuality(&g);
        static_assert(sizeof g == sizeof b.gas);
        std::memcpy(&b.gas, &g, sizeof g);
        b.componentCount = kGasItemCount;
        b.recalc[0] = 1;
        // The request is used up here, together with storing the key, so the next period can skip
        // this block.
        m_state.recalcRequest = 0;
        m_zBaseKey = key;
        m_zPrepared = true;
    }
    // Base and flowing conditions of the period: the base volume and the
    // flowing density stand on the relative density the method derives.
    const flowcalc::GasConditions gas = suaga3::CalcGasConditions(b, s, m_zUnits, ctx);
    m_gasSpeedOfSound = gas.speedOfSound;
    // Starts with neutral ratios but real densities, so each early return below still gives the
    // caller the densities it needs for the mass conversion.
    Compressibility r{b.options08 != 0 ? b.Zb : 1.0f, 1.0f, 1.0f, b.baseDensity, gas.flowingDensity};
    // The option is tested before the method: an unknown method is no error while compressibility
    // is off.
    if (!on)
        return r;
    if (!known) {
        SetCalcError(kCalcErrInvalidZMethod);
        return r;
    }
    // A failed method (its errors set) or a negative ratio: Fpv 1, Zf 1.
    if (gas.flowingValid && b.Zf > 0.0f) {
        // Squared Fpv is Zb over Zf: 0.998 / 0.95 is about 1.0505. The test above keeps a zero Zf
        // out of the division.
        const float ratio = b.Zb / b.Zf;
        if (ratio >= 0.0f) {
            r.zf = b.Zf;
            r.fpvSquared = ratio;
        }
    }
    return r;
}

double CSUCoriolisApp::CalcGasFactorValue()
{
    // Uses the gas, temperature and pressure that the last CalcCompressibility left in m_zBlock,
    // not the conditions of the moment.
    return GasFactorSpeedOfSound(m_zBlock.gas.analysis, m_zBlock.Tf, m_zBlock.P);
}

void CSUCoriolisApp::OrTransmitterStatus()
{
    uint8_t* s = m_corState.bytes;
    // Called once per calculation period. The bits are added with OR, so a condition seen in one
    // period stays visible until EndLogPeriod clears it, and a failed read, being 0, changes
    // nothing.
    const uint32_t w = ReadTransmitterWord(109, 9);
    const uint16_t a = ReadTransmitterU16(108, 8), c = ReadTransmitterU16(108, 9);
    Store<uint32_t>(s, kStLogStatus109, StateValue<uint32_t>(kStLogStatus109) | w);
    Store<uint16_t>(s, kStLogStatus1088, StateValue<uint16_t>(kStLogStatus1088) | a);
    Store<uint16_t>(s, kStLogStatus1089, StateValue<uint16_t>(kStLogStatus1089) | c);
}

// ---- Log period and day ----------------------------------------------------------------------------

void CSUCoriolisApp::EndLogPeriod()
{
    // Byte images filled at fixed offsets of the record layout. What isn't written here is still
    // zero when CloseLogPeriod receives them, and a change of an offset changes the stored format.
    uint8_t lpr[kSuCoriolisLogPeriodSize] = {};
    uint8_t daily[kSuCoriolisDailySize] = {};
    uint8_t* s = m_corState.bytes;
    const bool massMode = m_cor.recordMode == 1;
    const double logMass = StateValue<double>(kStLogMass), rawMass = StateValue<double>(kStLogRawMass);
    const uint32_t baroCount = StateValue<uint32_t>(kStBaroCount);
    // Means are formed from sum and count, with 0 in place of a division when nothing was
    // gathered.
    const float baro = baroCount != 0 ? static_cast<float>(StateValue<double>(kStBaroSum) / baroCount) : 0.0f;
    const uint32_t periods = StateValue<uint32_t>(kStPeriodCount);
    const float density = periods != 0 ? static_cast<float>(StateValue<double>(kStLogDensitySum) / periods) : 0.0f;
    Store<float>(lpr, 38, static_cast<float>(logMass * m_mass11To12));
    // Bytes 42 and 54 have two meanings: corrected and raw mass in mass mode, otherwise the mean
    // atmospheric pressure and the mean flowing density.
    Store<float>(lpr, 42, massMode ? static_cast<float>(logMass * m_mass11To12) : baro);
    Store<float>(lpr, 46, CalcValue<float>(kCbAvgPressure));
    Store<float>(lpr, 50, CalcValue<float>(kCbAvgTemperature));
    Store<float>(lpr, 54, massMode ? static_cast<float>(rawMass * m_mass11To12) : density);
    Store<uint32_t>(lpr, 58, StateValue<uint32_t>(kStLogStatus109));
    Store<uint16_t>(lpr, 62, StateValue<uint16_t>(kStLogStatus1088));
    Store<uint16_t>(lpr, 64, StateValue<uint16_t>(kStLogStatus1089));
    Store<float>(lpr, 66, static_cast<float>(rawMass * m_mass11To12));

    // The day's sums take the period (unless it is a repeat).
    if (m_state.inhibitEnded == 0) {
        Store<double>(s, kStDayLogMass, StateValue<double>(kStDayLogMass) + logMass);
        Store<double>(s, kStDayRawMass, StateValue<double>(kStDayRawMass) + rawMass);
        // The day takes sums and counts, not the period's means, so a short log period weighs less
        // in the daily mean than a long one.
        Store<double>(s, kStDayBaroSum, StateValue<double>(kStDayBaroSum) + StateValue<double>(kStBaroSum));
        Store<uint32_t>(s, kStDayBaroCount, StateValue<uint32_t>(kStDayBaroCount) + baroCount);
        Store<double>(s, kStDayDensitySum, StateValue<double>(kStDayDensitySum) + StateValue<double>(kStLogDensitySum));
        Store<uint32_t>(s, kStDayPeriodCount, StateValue<uint32_t>(kStDayPeriodCount) + periods);
        Store<uint32_t>(s, kStDayStatus109, StateValue<uint32_t>(kStDayStatus109) | StateValue<uint32_t>(kStLogStatus109));
        Store<uint16_t>(s, kStDayStatus1088, StateValue<uint16_t>(kStDayStatus1088) | StateValue<uint16_t>(kStLogStatus1088));
        Store<uint16_t>(s, kStDayStatus1089, StateValue<uint16_t>(kStDayStatus1089) | StateValue<uint16_t>(kStLogStatus1089));
    }
    // Read after the addition above, so the daily image includes the log period being closed.
    const double dayMass = StateValue<double>(kStDayLogMass);
    const uint32_t dayBaroCount = StateValue<uint32_t>(kStDayBaroCount);
    const uint32_t dayPeriods = StateValue<uint32_t>(kStDayPeriodCount);
    Store<float>(daily, 101, static_cast<float>(dayMass * m_mass11To12));
    Store<float>(daily, 105, massMode ? static_cast<float>(dayMass * m_mass11To12)
                                      : (dayBaroCount != 0 ? static_cast<float>(StateValue<double>(kStDayBaroSum) / dayBaroCount) : 0.0f));
    Store<float>(daily, 109, CalcValue<float>(kCbAvgPressure));
    Store<float>(daily, 113, CalcValue<float>(kCbAvgTemperature));
    Store<float>(daily, 117, massMode ? static_cast<float>(StateValue<double>(kStDayRawMass) * m_mass11To12)
                                      : (dayPeriods != 0 ? static_cast<float>(StateValue<double>(kStDayDensitySum) / dayPeriods) : 0.0f));
    Store<uint32_t>(daily, 121, StateValue<uint32_t>(kStDayStatus109));
    Store<uint16_t>(daily, 133, StateValue<uint16_t>(kStDayStatus1088));
    Store<uint16_t>(daily, 135, StateValue<uint16_t>(kStDayStatus1089));
    Store<float>(daily, 137, static_cast<float>(StateValue<double>(kStDayRawMass) * m_mass11To12));

    // The period's sums start anew.
    for (uint16_t off : {kStLogMass, kStLogRawMass, kStBaroSum, kStLogDensitySum})
        Store<double>(s, off, 0.0);
    for (uint16_t off : {kStBaroCount, kStPeriodCount, kStLogStatus109})
        Store<uint32_t>(s, off, 0);
    Store<uint16_t>(s, kStLogStatus1088, 0);
    Store<uint16_t>(s, kStLogStatus1089, 0);
    CloseLogPeriod(lpr, daily);
}

bool CSUCoriolisApp::CloseDay(uint8_t* daily, bool afterInhibit)
{
    // The base decides whether the day really closes. If it doesn't, the sums stay and the day
    // goes on.
    if (!CtubeApp::CloseDay(daily, afterInhibit))
        return false;
    uint8_t* s = m_corState.bytes;
    // Keeps the finished day's mass before its running sum is cleared.
    Store<double>(s, kStDayMass, StateValue<double>(kStDayLogMass));
    for (uint16_t off : {kStDayLogMass, kStDayRawMass, kStDayBaroSum, kStDayDensitySum})
        Store<double>(s, off, 0.0);
    for (uint16_t off : {kStDayBaroCount, kStDayPeriodCount, kStDayStatus109})
        Store<uint32_t>(s, off, 0);
    Store<uint16_t>(s, kStDayStatus1088, 0);
    Store<uint16_t>(s, kStDayStatus1089, 0);
    return true;
}

int CSUCoriolisApp::GetClassStatusRegister(const TubeRegEntry&, void* out, const RegAccess& a)
{
    return RegPutValue(out, a, m_state.results.statusWord);
}

int CSUCoriolisApp::GetRecordInfo(uint16_t array, uint8_t* out8)
{
    if (out8 == nullptr)
        return 0;
    LogRecordInfo info{};
    info.tag = 8;
    info.array = static_cast<uint8_t>(array);
    info.calcMethod = m_cfg.calc.calcMethod;
    switch (array) {
    // Arrays 81 and 96 share the layout of the current values, 82 and 97 that of the setup. Other
    // arrays are answered by GetLogRecordInfo.
    case 81: case 96:
        info.layout = 0;
        info.recordSize = static_cast<uint16_t>(kSuCorCurrentValuesSize);
        break;
    case 82: case 97:
        info.layout = 1;
        info.recordSize = static_cast<uint16_t>(kSuCorSetupSize);
        break;
    default: return GetLogRecordInfo(array, out8);
    }
    info.zero[0] = 1;
    // Copies the whole structure, so the caller's buffer must have room for sizeof(LogRecordInfo)
    // bytes.
    std::memcpy(out8, &info, sizeof info);
    return sizeof info;
}
