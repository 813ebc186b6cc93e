/*
 * Holds the steps that the measurement classes share around their calculation: class files, the
 * structure descriptor, past-record fields, and the pressure and temperature inputs. The file
 * readers decode into temporaries and change the caller's blocks only when everything was
 * accepted. The input functions work on the run's TubeConfig and TubeState: the Read functions set
 * live, used and reported values with their status, and the Apply functions then test the used
 * value and status, so they belong after the reads.
 */
#include "suApp/SuClassRun.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "qxBaseApp/FileHeaders.h"
#include "qxBaseApp/suBaseApp.h"
#include "qxFile/qxFile.h"
#include "tubeApp/tubeApp/TubeInputServices.h"
#include "tubeApp/tubeApp/TubeRecords.h"
#include "tubeApp/tubeApp/tubeApp.h"

namespace suclassrun {

bool ReadClassFile(const std::string& path, uint8_t type, size_t capacity, suaga3::ClassFileBlocks blocks)
{
    // One byte more than a whole file, so that a longer one is still seen
    // whole up to the blocks it carries.
    std::vector<uint8_t> buf(capacity + 1);
    // With a capacity of 200, a file of 300 bytes fills all 201 bytes of the buffer and is refused
    // by the size test before its blocks are parsed.
    const uint32_t n = FileRead(path.c_str(), buf.data(), static_cast<uint32_t>(buf.size()), 0);
    return n <= capacity &&
           suaga3::ReadClassFileBytes(buf.data(), n, type, blocks) == suaga3::FileReadResult::Taken;
}

bool WriteClassFile(const std::string& path, uint8_t type, uint16_t version, uint16_t blockVersion,
                    const void* first, uint32_t firstSize, const void* second, uint32_t secondSize)
{
    std::vector<uint8_t> buf(sizeof(FileHeader3) + 4 + firstSize + sizeof(FileHeader7) + secondSize);
    const size_t n = suaga3::BuildClassFileBytes(buf.data(), buf.size(), type, version, first, firstSize,
                                                 blockVersion, second, secondSize);
    // A build result of 0 leaves the file on disk untouched.
    return n != 0 && FileWriteAtomic(path.c_str(), buf.data(), static_cast<uint32_t>(n));
}

void StoreReferences(SuAga3Results& res, uint8_t heatingBasis, const suaga3::SuAga3CalcSettings& base)
{
    res.heatingBasis = heatingBasis;
    res.pipeRefTemp = base.pipeRefTemp;
    res.plateRefTemp = base.plateRefTemp;
    res.baseTemp = base.baseTemp;
    res.basePress = base.basePress;
}

// The buffer must hold 65 bytes. Number 1234 with revision 5 gives "0001234-005" and returns its
// length, 11.
int FormatPartNumber(char* out65, int number, int revision)
{
    if (out65 == nullptr)
        return 0;
    return std::snprintf(out65, 65, "%07d-%03d", number, revision);
}

// The request carries a pointer, which means something only inside this process, so one that comes
// from a host is refused, as is one of another size. d may already be overwritten when the result
// is false because of null bytes.
bool TakeDownloadRequest(const void* in, const RegAccess& access, QxDownloadRequest& d)
{
    if (in == nullptr || access.FromHost() || access.size != sizeof(QxDownloadRequest))
        return false;
    std::memcpy(&d, in, sizeof d);
    return d.bytes != nullptr;
}

bool WriteConfigFile(const std::string& path, const ClassFiles& f, const Aga3Config& base, const void* own,
                     uint32_t ownSize)
{
    return WriteClassFile(path, f.type, f.configVersion, f.blockVersion, &base, sizeof base, own, ownSize);
}

// The data file pairs the dp state with the data block, the volume file the calculation block with
// the results; ReadDataFiles expects the same pairs. The second file is written even if the first
// fails, and the result is true only when both succeeded.
bool WriteDataFiles(const std::string& dataPath, const std::string& volumePath, const ClassFiles& f,
                    const OrificeData& base, const void* results, uint32_t resultsSize)
{
    const bool a = WriteClassFile(dataPath, f.type, f.dataVersion, f.blockVersion, base.dp, sizeof(Aga3DpState),
                                  base.data, sizeof(SuAga3Data));
    const bool b = WriteClassFile(volumePath, f.type, f.dataVersion, f.blockVersion, base.calc,
                                  sizeof(Aga3CalcBlock), results, resultsSize);
    return a && b;
}

// With basis 1 the heating value is per mass, so the volume rate is first turned into a mass rate;
// otherwise it multiplies the volume rate directly. Leaving unit factors aside, rate 100, density
// 0.05 and heating value 20000 give mass rate 5 and energy rate 100000. Without an energy unit
// record the result is 0.
float EnergyRate(cSuBaseApp& run, uint8_t heatingBasis, float volumeRate, float baseDensity, float heatingValue)
{
    constexpr uint16_t kVolumeRate = 19, kMassRate = 15, kEnergyRate = 30;
    UnitRecord to{};
    if (!run.GetUnitRecord(kEnergyRate, &to))
        return 0.0f;
    float v;
    if (heatingBasis == 1) {
        const float massRate = run.MulRecord8PerTime2(kVolumeRate, kMassRate, volumeRate, baseDensity);
        v = run.MulRecord10PerTime2(kMassRate, &to, heatingValue, massRate);
    } else {
        v = run.MulRecord9PerTime2(kVolumeRate, &to, heatingValue, volumeRate);
    }
    return suaga3::RecordFloat(v);
}

bool ReadConfigFile(const std::string& path, const ClassFiles& f, Aga3Config& base, void* own, uint32_t ownSize)
{
    Aga3Config b{};
    std::vector<uint8_t> o(ownSize);
    if (!ReadClassFile(path, f.type, f.configSize, {&b, sizeof b, o.data(), ownSize}))
        return false;
    base = b;
    std::memcpy(own, o.data(), ownSize);
    return true;
}

// Both files must be accepted before anything is copied, so the caller never gets data from one
// file beside old totals from the other.
bool ReadDataFiles(const std::string& dataPath, const std::string& volumePath, const ClassFiles& f,
                   const OrificeData& base, void* results, uint32_t resultsSize)
{
    Aga3DpState dp{};
    SuAga3Data data{};
    std::vector<uint8_t> calc(sizeof(Aga3CalcBlock)), res(resultsSize);
    if (!ReadClassFile(dataPath, f.type, f.dataSize, {&dp, sizeof dp, &data, sizeof data}) ||
        !ReadClassFile(volumePath, f.type, f.volumeSize,
                       {calc.data(), static_cast<uint32_t>(calc.size()), res.data(), resultsSize}))
        return false;
    *base.dp = dp;
    *base.data = data;
    std::memcpy(base.calc, calc.data(), calc.size());
    std::memcpy(results, res.data(), resultsSize);
    return true;
}

// Returns the length of the descriptor, or 0 with out untouched when it is null or too small.
int BuildStructureDescriptor(CtubeApp& run, const DescriptorParts& parts, uint8_t* out, uint32_t capacity)
{
    if (out == nullptr)
        return 0;
    // Built whole in a buffer of the register's size; only what the answer
    // holds goes to the caller, and only when it fits.
    uint8_t d[kDescriptorSize] = {};
    // Must come first: the later writes replace parts of what this fills in, and a zero byte117 or
    // a null tail119 means that its bytes are kept.
    run.GetLogDescriptor(d);
    uint32_t word = 0x89000000u;
    std::memcpy(d + 15, &word, 4);
    word &= ~0x70000000u;
    // The word at 19 is the one at 15 plus the class's own bits: 0x20000000 turns 0x89000000 into
    // 0xA9000000.
    word |= parts.word19Bits;
    std::memcpy(d + 19, &word, 4);
    if (parts.byte117 != 0)
        d[117] = parts.byte117;
    // Many of the offsets are odd, so values go in by memcpy rather than through a uint16_t
    // pointer.
    const auto u16 = [&d](size_t at, uint32_t v) {
        const uint16_t w = static_cast<uint16_t>(v);
        std::memcpy(d + at, &w, 2);
    };
    d[1] = 9; d[2] = 0;
    d[3] = parts.recordKinds[0]; d[4] = 0;
    d[5] = parts.recordKinds[1]; d[6] = 0;
    d[7] = 1; d[8] = 0;
    u16(9, 1);
    u16(11, 1);
    u16(81, parts.currentValuesSize);
    u16(83, parts.setupSize);
    if (parts.tail119 != nullptr)
        std::memcpy(d + 119, parts.tail119, 20);
    static constexpr uint8_t kHead[6] = {22, 5, 0, 0, 1, 0};
    std::memcpy(d + 167, kHead, sizeof kHead);
    const uint16_t count = CtubeApp::SuUnitRecordCount(run.GetVersion(), 77);
    u16(173, count);
    u16(175, CtubeApp::SuUnitTableSize(run.GetVersion(), kUnitRecordCount));
    u16(177, parts.descriptorByte);
    static constexpr uint8_t kMid[6] = {5, 0, 6, 0, 5, 0};
    std::memcpy(d + 179, kMid, sizeof kMid);
    u16(185, parts.descriptorWord);
    u16(187, 5u * count);
    uint32_t at = 189;
    // The unit table starts at 189 with 5 bytes per record, so 34 records end at 359. The bound
    // keeps the last record inside the buffer, and the zeroed r gives zeros for a record that
    // isn't filled in.
    for (uint16_t i = 0; i < count && at + 5 <= kDescriptorSize; ++i, at += 5) {
        UnitRecord r{};
        run.GetUnitRecord(i, &r);
        std::memcpy(d + at, &r, 5);
    }
    // The total length is known only after the table is written.
    u16(79, at);
    if (capacity < at)
        return 0;
    std::memcpy(out, d, at);
    return static_cast<int>(at);
}

// Reads one 4-byte field from a past record. Daily index 0 is the newest record, while log-period
// index 0 is the one before the newest, because of the + 1. Returns 0 when the index reaches the
// log's capacity, the records are shorter than minSize, or the field would run past minSize.
int ReadPastRecordField(CtubeApp& run, bool daily, uint16_t index, uint16_t offset, uint16_t minSize, void* out,
                        const RegAccess& access)
{
    const TubeLog log = daily ? TubeLog::Daily : TubeLog::LogPeriod;
    const uint32_t k = daily ? index : index + 1u;
    const uint16_t capacity = run.LogCapacity(log);
    if (capacity == 0 || k >= capacity || run.LogRecordSize(log) < minSize || offset + 4u > minSize)
        return 0;
    const uint16_t seq = SequenceBack(run.NewestSequence(log), k, capacity);
    uint8_t field[4] = {};
    const int n = daily ? run.ReadDailyRecordBytes(seq, field, sizeof field, offset, 4)
                        : run.ReadLogPeriodRecordBytes(seq, field, sizeof field, offset, 4);
    return n == 4 ? RegPut(out, access, field, 4) : 0;
}

namespace {

constexpr uint8_t kGaugeBit = 0x02;  // of the fallback option byte
constexpr uint8_t kSpFallbackBit = 0x20, kTFallbackBit = 0x40;
// These are bits of inputFaults, while the fallback bits above belong to optionBits: 0x40 means
// temperature there and static pressure here.
constexpr uint8_t kSpFlag = 0x40, kTFlag = 0x80;
constexpr uint16_t kInputStatus2 = 0x04;

// Written as a negated inside test so that NaN counts as outside.
bool Outside(float v, float low, float high) { return !(v >= low && v <= high); }

}  // namespace

// A plain register holds a value in the input's unit, which the Read functions convert; samples
// from analog sources are used without that conversion.
bool IsPlainRegister(const Register& ref)
{
    return !IsRegisterNull(&ref) && !IsAnalogSourceApp(0, reinterpret_cast<const uint8_t*>(&ref));
}

// Replaces the used pressure by the fixed one when the option is on and the input has the tested
// status bit, is on hold, or lies outside low to high. The reported value stays as
// ReadStaticPressureInput left it, and that function clears the fault flag on the next good
// sample.
void ApplySpFallback(CtubeApp& run, float low, float high)
{
    TubeConfig& cfg = run.Config();
    TubeState& state = run.State();
    if ((cfg.optionBits & kSpFallbackBit) == 0)
        return;
    if ((state.pressureStatus & kInputStatus2) != 0 || state.hold != 0 || Outside(state.pressureUsed, low, high)) {
        state.pressureUsed = cfg.fixedPressure;
        state.inputFaults |= kSpFlag;
    }
}

void ApplyTemperatureFallback(CtubeApp& run, float low, float high)
{
    TubeConfig& cfg = run.Config();
    TubeState& state = run.State();
    if ((cfg.optionBits & kTFallbackBit) == 0)
        return;
    if ((state.temperatureStatus & kInputStatus2) != 0 || state.hold != 0 ||
        Outside(state.temperatureUsed, low, high)) {
        state.temperatureUsed = cfg.fixedTemperature;
        state.inputFaults |= kTFlag;
    }
}

// Takes the pressure from the input when useLive is set and a register is configured, and from the
// fixed setting otherwise. The limits are checked on the value before the gauge correction, so
// they apply to the reading itself.
void ReadStaticPressureInput(CtubeApp& run, bool useLive, const InputUnits& u)
{
    TubeConfig& cfg = run.Config();
    TubeState& state = run.State();
    uint16_t status = kInputValid;
    float live = cfg.fixedPressure;
    const Register& ref = cfg.pressureInput;
    if (useLive && !IsRegisterNull(&ref)) {
        InputSample s{};
        run.GetInputSample(&s, ref);
        live = s.value;
        if ((s.status & 1) == 0) {
            status = kInputFailed;
            state.inputFaults |= kSpFlag;
        } else {
            state.inputFaults &= static_cast<uint8_t>(~kSpFlag);
            if (IsPlainRegister(ref))
                live = suaga3::Narrow(live * u.spInToSp);
        }
        // The source can declare itself a gauge input; the bit is kept in the configuration and
        // isn't cleared here.
        if (s.status & 0x8000)
            cfg.optionBits |= kGaugeBit;
    }
    if (live > cfg.pressureHigh)
        status |= kInputAboveHigh;
    if (live < cfg.pressureLow)
        status |= kInputBelowLow;
    // The negated test catches NaN as well as zero and negative values.
    if (!(live > 0.0f)) {
        status |= kInputNotPositive;
        if (state.hold == 0)
            live = 0.0f;
    }
    float used = useLive ? live : cfg.fixedPressure;
    // A gauge reading gets atmospheric pressure added in the static pressure unit: 100 with 14.7
    // and a factor of 1 gives 114.7.
    if (cfg.optionBits & kGaugeBit) {
        status |= kInputGauge;
        used = suaga3::Narrow(used + cfg.calc.atmosphericPressure * u.baroToStatic);
    }
    state.pressureLive = live;
    state.pressureStatus = static_cast<uint16_t>(status | (state.holdByInput ? kInputHoldBits : 0));
    state.pressureUsed = used;
    // During a hold the reported value and status stay frozen while the live and used ones keep
    // moving.
    if (state.hold == 0) {
        state.pressureReported = used;
        state.pressureReportedStatus = state.pressureStatus;
    }
}

void ReadTemperatureInput(CtubeApp& run, bool useLive, const InputUnits& u)
{
    TubeConfig& cfg = run.Config();
    TubeState& state = run.State();
    uint16_t status = kInputValid;
    float live = cfg.fixedTemperature;
    const Register& ref = cfg.temperatureInput;
    if (useLive && !IsRegisterNull(&ref)) {
        InputSample s{};
        run.GetInputSample(&s, ref);
        live = s.value;
        bool failed = (s.status & 1) == 0;
        // The range applies only to registers of the AISTRUCT type and includes both ends; a null
        // range turns the check off.
        const float* range = u.tRange;
        if (!failed && range != nullptr && AppRegisterGetType(ref.app, ref.array, ref.index) == RegTypeAISTRUCT &&
            (live < range[0] || live > range[1]))
            failed = true;
        if (failed) {
            status = kInputFailed;
            state.inputFaults |= kTFlag;
            // A failed sample is replaced by the fixed temperature at once, whereas the pressure
            // read keeps the sample's value and leaves the replacement to ApplySpFallback.
            live = cfg.fixedTemperature;
        } else {
            state.inputFaults &= static_cast<uint8_t>(~kTFlag);
            if (IsPlainRegister(ref))
                live = suaga3::Narrow(u.tInToT(live));
        }
    }
    if (live > cfg.temperatureHigh)
        status |= kInputAboveHigh;
    if (live < cfg.temperatureLow)
        status |= kInputBelowLow;
    const float used = useLive ? live : cfg.fixedTemperature;
    state.temperatureLive = live;
    state.temperatureStatus = static_cast<uint16_t>(status | (state.holdByInput ? kInputHoldBits : 0));
    state.temperatureUsed = used;
    if (state.hold == 0) {
        state.temperatureReported = used;
        state.temperatureReportedStatus = state.temperatureStatus;
    }
}

}  // namespace suclassrun
