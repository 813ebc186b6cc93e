// CsuAga3App: the register arrays of the class (units, 31, 32, the
// structure descriptor of 80); everything else is the orifice run's.
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "qxCommon/AppLock.h"
#include "flowcalc/iso5167/Iso5167Orifice.h"
#include "suApp/SuClassRun.h"
#include "suApp/suAga3/SuAga3App.h"
#include "tubeApp/tubeApp/TubeRecords.h"
#include "qxCommon/ByteHelpers.h"

namespace {

using OwnLock = AppLockHold;

// The Register methods below match these numbers first, then test for past-record and unit arrays,
// and leave whatever remains to Caga3App.
constexpr uint8_t kUnitLineArray = 14;
constexpr uint8_t kUnitLineArray2 = 24;
constexpr uint8_t kUnitSaveArray = 25;
constexpr uint8_t kByteArray = 31;
constexpr uint8_t kFloatArray = 32;
constexpr uint8_t kDescriptorArray = 80;
constexpr uint8_t kCurrentValuesArray = 81;
constexpr uint8_t kSetupArray = 82;
constexpr uint8_t kDownloadArray = 90;
// Indexes 0 to 2 of array 31 can be read, but SetMapRegister takes only 0 and 1, because index 2
// comes from the results block.
constexpr uint16_t kByteCount = 3;
// Array 32 runs from index 0 to 27, with 1 and 2 as gaps that read as nothing.
constexpr uint16_t kFloatCount = 28;
constexpr uint16_t kPressureTextIndex = 9999;
constexpr uint8_t kVolumeTextArray = 33;
constexpr uint8_t kWordArray = 34;
constexpr uint8_t kFirstPastPeriodArray = 210, kLastPastPeriodArray = 213;
constexpr uint8_t kFirstPastDayArray = 230, kLastPastDayArray = 233;
// Offsets of the class's fields in the log-period and daily records, by
// array (mass, base density, flowing density, barometric pressure).
constexpr uint8_t kPastPeriodOffsets[4] = {40, 48, 52, 44};
// The highest offset plus its four bytes must end where the class's fields end: 116 + 4 = 120 here
// and 52 + 4 = 56 for the log period. The order follows the array numbers, not the record, which
// is why 108 comes last.
constexpr uint8_t kPastDayOffsets[4] = {104, 112, 116, 108};

// Each range spans exactly four arrays, one per entry of the offset tables. GetPastRecordField
// subtracts the first array number without a check of its own, so widening a range means extending
// its table too.
bool IsPastRecordArray(uint8_t array)
{
    return (array >= kFirstPastPeriodArray && array <= kLastPastPeriodArray) ||
           (array >= kFirstPastDayArray && array <= kLastPastDayArray);
}

float ReadFloat(const void* in)
{
    return LoadLe<float>(in);
}

// Callers name T explicitly, so the width stored follows the record's field and not the type of
// the expression passed in.
template <typename T>
void Put(uint8_t* p, size_t offset, T v)
{
    StoreLe(p, offset, v);
}

}  // namespace

// Arrays 81, 82 and 90 have sizes of their own in RegisterSize but no case here, so their type
// comes from the unit or base branch.
int CsuAga3App::RegisterType(uint8_t array, uint16_t index)
{
    switch (array) {
    case kUnitLineArray: case kUnitLineArray2: case kVolumeTextArray: return RegTypeSTRING;
    case kUnitSaveArray: case kByteArray: return RegTypeUCHAR;
    case kFloatArray: return RegTypeFLOAT;
    case kWordArray: return RegTypeULONG;
    case kDescriptorArray: return RegTypeSTRUCT;
    default:
        if (IsPastRecordArray(array))
            return RegTypeFLOAT;
        if (IsUnitArray(array))
            return UnitRegisterType(array);
        return Caga3App::RegisterType(array, index);
    }
}

// The sizes of arrays 82 and 90 depend on the calculation method at the moment of the call. The
// structure descriptor and GetRecordInfo ask here for the setup size, so they follow a change of
// method by themselves.
int CsuAga3App::RegisterSize(uint8_t array, uint16_t index)
{
    switch (array) {
    // 64 characters and a terminator, the same size as the text buffers in RegisterGet and
    // RegisterSet.
    case kUnitLineArray: case kUnitLineArray2: case kVolumeTextArray: return 65;
    case kUnitSaveArray: case kByteArray: return 1;
    case kFloatArray: case kWordArray: return 4;
    case kDescriptorArray: return static_cast<int>(kSuAga3DescriptorSize);
    case kCurrentValuesArray: return static_cast<int>(kSuAga3CurrentValuesSize);
    case kSetupArray:
        // BuildSuSetupRecord picks its size by the same test on method 10; the two must stay in
        // step or the announced size will not match the record built.
        return static_cast<int>(m_cfg.calc.calcMethod == 10 ? kSuAga3SetupSizeIso : kSuAga3SetupSize);
    case kDownloadArray:
        return static_cast<int>(m_cfg.calc.calcMethod == 10 ? kSuAga3DownloadFullIso : kSuAga3DownloadFull);
    default:
        if (IsPastRecordArray(array))
            return 4;
        if (IsUnitArray(array))
            return UnitRegisterSize(array);
        return Caga3App::RegisterSize(array, index);
    }
}

// Returns the number of bytes delivered, or 0 when there is nothing to give or the lock is not
// obtained. The class's own arrays are locked here, and the helpers they call rely on that instead
// of locking themselves.
int CsuAga3App::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (out == nullptr)
        return 0;
    switch (array) {
    case kUnitLineArray: case kUnitLineArray2:
        // Unit lines can only be written, although they report a type and a size like other text
        // registers.
        return 0;
    case kByteArray: case kFloatArray: {
        OwnLock lock(this);
        return lock ? GetMapRegister(array, index, out, access) : 0;
    }
    case kDescriptorArray: {
        OwnLock lock(this);
        return lock ? BuildStructureDescriptor(static_cast<uint8_t*>(out), access.size) : 0;
    }
    case kCurrentValuesArray: {
        OwnLock lock(this);
        return lock ? BuildSuCurrentValuesRecord(static_cast<uint8_t*>(out), access.size) : 0;
    }
    case kSetupArray: {
        OwnLock lock(this);
        return lock ? BuildSuSetupRecord(static_cast<uint8_t*>(out), access.size) : 0;
    }
    case kVolumeTextArray: {
        // The orifice run's volume texts, with their terminator.
        OwnLock lock(this);
        char text[65] = {};
        const int n = lock ? GetUnitText(index, text) : 0;
        // The terminator is handed over but not counted: a text of 3 characters passes 4 bytes to
        // RegPut and returns 3.
        return n > 0 && RegPut(out, access, text, static_cast<uint32_t>(n) + 1) > 0 ? n : 0;
    }
    case kUnitTextArray:
        // Only this one index is answered here; the other unit texts fall through to the general
        // branches below.
        if (index == kPressureTextIndex) {
            OwnLock lock(this);
            char text[65] = {};
            const int n = lock ? ConvertUnitsForGroup(index, text) : 0;
            return n > 0 && RegPut(out, access, text, static_cast<uint32_t>(n) + 1) > 0 ? n : 0;
        }
        [[fallthrough]];
    default:
        if (IsPastRecordArray(array)) {
            OwnLock lock(this);
            return lock ? GetPastRecordField(array, index, out, access) : 0;
        }
        if (IsUnitArray(array))
            return UnitRegisterGet(array, index, out, access);
        return Caga3App::RegisterGet(array, index, out, access);
    }
}

// Returns 0 for a refused write and a positive value for one that was taken. Writes that change
// settings here also set m_configChanged.
int CsuAga3App::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (in == nullptr)
        return 0;
    switch (array) {
    case kUnitLineArray: case kUnitLineArray2: {
        char line[65] = {};
        // At most 64 bytes are copied into the zeroed 65, so the last byte always ends the text; a
        // write of 100 bytes is cut to 64.
        std::memcpy(line, in, access.size < 64 ? access.size : 64);
        return ApplyUnitLine(line);
    }
    case kUnitSaveArray:
        // Other indexes are turned away before the save, since the save also resets data.
        if (index != 0)
            return 0;
        // Saved with a data reset; answered as done so that a host does not
        // repeat it (and wipe the logs again).
        SaveUnitSet(true);
        return 1;
    case kDownloadArray: {
        // The own protocol's download hands its buffer by address: only from
        // inside the process.
        if (access.FromHost() || access.size != sizeof(QxDownloadRequest))
            return 0;
        QxDownloadRequest d;
        // Only the address and length are copied, not the message itself, so the caller's buffer
        // has to stay valid until this call returns.
        std::memcpy(&d, in, sizeof d);
        if (d.bytes == nullptr)
            return 0;
        // The lock is held for the whole download, and ApplySuSetupDownload calls back into
        // RegisterSet, which takes it again for arrays 31 and 32. The lock therefore has to allow
        // nested holds by the same thread.
        OwnLock lock(this);
        return lock ? ApplySuSetupDownload(d.bytes, d.length) : 0;
    }
    case kByteArray: case kFloatArray: {
        OwnLock lock(this);
        if (!lock)
            return 0;
        const int n = SetMapRegister(array, index, in, access);
        // An accepted write counts as a change even when the value is the same as before, because
        // SetMapRegister returns the size in both cases.
        if (n > 0)
            m_configChanged = 1;
        return n;
    }
    default:
        if (IsUnitArray(array)) {
            // The stored unit factors depend on the chosen units, so a write that was taken is
            // followed by ApplyUnitSettings; a refused one leaves the factors and the change mark
            // alone.
            const int n = UnitRegisterSet(array, index, in, access);
            if (n > 0) {
                OwnLock lock(this);
                ApplyUnitSettings();
                m_configChanged = 1;
            }
            return n;
        }
        return Caga3App::RegisterSet(array, index, in, access);
    }
}

// A line that was taken is answered with a fixed 7, whatever its length. The factors are
// recomputed under the same lock that covered taking the line, so no other holder of the lock sees
// new units with old factors.
int CsuAga3App::ApplyUnitLine(const char* line)
{
    OwnLock lock(this);
    if (!lock || !TakeUnitLine(line))
        return 0;
    ApplyUnitSettings();
    m_configChanged = 1;
    return 7;
}

int CsuAga3App::GetPastRecordField(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    // The lower bound is enough because the caller has already passed IsPastRecordArray. Array 232
    // is daily with entry 2, offset 116; array 211 is a log period with entry 1, offset 48.
    const bool daily = array >= kFirstPastDayArray;
    return suclassrun::ReadPastRecordField(
        *this, daily, index,
        daily ? kPastDayOffsets[array - kFirstPastDayArray] : kPastPeriodOffsets[array - kFirstPastPeriodArray],
        daily ? kSuAga3DailyFieldsEnd : kSuAga3LogPeriodFieldsEnd, out, access);
}

// ---- Arrays 31 and 32 -------------------------------------------------------------------------------

int CsuAga3App::GetMapRegister(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (array == kByteArray) {
        // Index 0 is the basis as configured and index 2 the one kept with the results, so the two
        // can differ.
        const uint8_t v[kByteCount] = {m_su.heatingBasis, m_su.tapType, m_suRes.heatingBasis};
        return index < kByteCount ? RegPut(out, access, &v[index], 1) : 0;
    }
    // Without the test for 1 and 2 the gaps would reach the default case and read as a valid 0.0.
    if (index >= kFloatCount || index == 1 || index == 2)
        return 0;
    const SuAga3Data& d = m_suData;
    double v = 0.0;
    switch (index) {
    // This value is not stored anywhere: it is worked out on each read from the present rate and
    // base density.
    case 0: v = MulRecord8PerTime2(kSuRecVolRate, 15, m_state.rate, m_calc.baseDensity); break;
    case 3: v = m_su.plateRefTemp; break;
    case 4: v = m_su.pipeRefTemp; break;
    case 5: v = d.todayMass; break;
    case 6: v = d.yesterdayMassTotal; break;
    case 7: v = d.periodTotal[0]; break;
    case 8: v = d.periodTotal[1]; break;
    case 9: v = m_state.results.volume; break;
    case 10: v = m_su.fixedReynolds; break;
    case 11: v = m_state.rate; break;
    case 12: v = m_su.spHigh; break;
    case 13: v = m_su.spLow; break;
    case 14: v = m_su.tHigh; break;
    case 15: v = m_su.tLow; break;
    case 16: v = m_su.dpHigh; break;
    case 17: v = m_su.dpLow; break;
    case 18: v = m_suRes.reynolds; break;
    case 19: v = m_suRes.flowingDensity; break;
    case 20: v = m_suRes.periodMass; break;
    case 21: v = m_state.results.energy; break;
    case 22: v = d.yesterdayEnergy; break;
    case 23: v = d.yesterdayMass; break;
    case 24: v = d.monthMass[0]; break;
    case 25: v = d.monthMass[1]; break;
    case 26: v = d.prevMonthMass[0]; break;
    case 27: v = d.prevMonthMass[1]; break;
    default: break;
    }
    // Everything is gathered as a double and narrowed once here, so a value such as 1e39, beyond
    // the f32 range, reads as 0 and not as infinity.
    const float f = suaga3::RecordFloat(v);
    return RegPut(out, access, &f, sizeof f);
}

int CsuAga3App::SetMapRegister(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (array == kByteArray) {
        // A write to index 2 is refused, as it belongs to the results and not to the settings.
        if (index >= 2 || access.size < 1)
            return 0;
        uint8_t& field = index == 0 ? m_su.heatingBasis : m_su.tapType;
        const uint8_t before = field, after = *static_cast<const uint8_t*>(in);
        // The basis must be 0 or 1, and it is tested before the field is touched, so a refused
        // write changes and logs nothing.
        if (index == 0 && after > 1)
            return 0;
        field = after;
        if (before != after)
            LogRegisterChange(index == 0 ? 197 : 190, &before, &after, 1);
        return 1;
    }
    if (access.size < 4)
        return 0;
    // Fields of the packed settings block, reached by offset.
    size_t offset = 0;
    // A code of 0 means the change is stored without a log entry, as for the fixed Reynolds number
    // at index 10.
    uint16_t code = 0;
    bool nonNegative = false;
    bool recalc = false;
    // Nine indexes can be written: 3, 4, 10 and 12 to 17. The others show totals and results that
    // the calculation maintains, and are refused.
    switch (index) {
    case 3: offset = offsetof(SuAga3Settings, plateRefTemp); code = 114; nonNegative = true; break;
    case 4: offset = offsetof(SuAga3Settings, pipeRefTemp); code = 113; nonNegative = true; break;
    case 10: offset = offsetof(SuAga3Settings, fixedReynolds); code = 0; break;
    case 12: offset = offsetof(SuAga3Settings, spHigh); code = 644; break;
    case 13: offset = offsetof(SuAga3Settings, spLow); code = 645; break;
    case 14: offset = offsetof(SuAga3Settings, tHigh); code = 648; break;
    case 15: offset = offsetof(SuAga3Settings, tLow); code = 649; break;
    case 16: offset = offsetof(SuAga3Settings, dpHigh); code = 646; recalc = true; break;
    case 17: offset = offsetof(SuAga3Settings, dpLow); code = 647; recalc = true; break;
    default: return 0;
    }
    const float v = ReadFloat(in);
    // Infinities and NaN are refused for each field, negative values only for the two reference
    // temperatures.
    if (!std::isfinite(v) || (nonNegative && v < 0.0f))
        return 0;
    uint8_t* field = reinterpret_cast<uint8_t*>(&m_su) + offset;
    float before;
    // The block is packed, so the float is moved by memcpy; reading it through a float pointer
    // would assume an alignment the block does not promise.
    std::memcpy(&before, field, sizeof before);
    std::memcpy(field, &v, sizeof v);
    // The comparison is by bytes, not by value, so going from 0.0 to -0.0 is logged as a change.
    if (code != 0 && std::memcmp(&before, &v, sizeof v) != 0)
        LogRegisterChange(code, &before, &v, 4);
    // Only the two differential-pressure limits ask for a recalculation, and they do so even when
    // the value written is the same.
    if (recalc)
        m_state.recalcRequest = 1;
    return 4;
}

// ---- Structure descriptor -----------------------------------------------------------------------------

int CsuAga3App::BuildStructureDescriptor(uint8_t* out, uint32_t capacity)
{
    const uint8_t method = m_cfg.calc.calcMethod;
    if (out == nullptr || !(method == 2 || method == 9 || method == 10))
        return 0;
    // Bits 27 and 6 are set in every descriptor; the rest follow the settings. With mass heating
    // alone the word is 0x48000040.
    uint32_t bits = (1u << 27) | (1u << 6);
    if (m_su.heatingBasis == 1)
        bits |= 1u << 30;
    if (m_cfg.optionBits & 0x02)
        bits |= 1u << 29;
    if (m_cfg.calc.logGauge != 0)
        bits |= 1u << 28;
    static constexpr uint8_t kTail1992[20] = {'*', 0, '7', 0, 0, 0, '*', 0, '*', 0, '/', 0, 0xAA, 0, 2, 0, 20, 0, 20, 0};
    static constexpr uint8_t kTail2013[20] = {'3', 0, '9', 0, 0, 0, '3', 0, '3', 0, '/', 0, 0xAA, 0, 2, 0, 20, 0, 20, 0};
    // The parts are filled by position, so their order must follow the members of DescriptorParts.
    // The 4 or 2 chosen by method is the same value BuildSuSetupRecord puts into byte 1 of the
    // setup record.
    const suclassrun::DescriptorParts parts{
        bits,
        {1, static_cast<uint8_t>(method == 10 ? 4 : 2)},
        static_cast<uint16_t>(kSuAga3CurrentValuesSize),
        static_cast<uint16_t>(RegisterSize(82, 0)),
        method == 9 ? kTail2013 : kTail1992,
        static_cast<uint8_t>(method == 9 ? 2 : 0),
        m_su.descriptorByte,
        m_su.descriptorWord,
    };
    return suclassrun::BuildStructureDescriptor(*this, parts, out, capacity);
}

int CsuAga3App::GetRecordInfo(uint16_t array, uint8_t* out8)
{
    if (out8 == nullptr)
        return 0;
    const uint8_t method = m_cfg.calc.calcMethod;
    uint8_t kind;
    uint16_t size;
    // Arrays 96 and 97 are answered with the kind and size of 81 and 82, but the reply carries the
    // array number that was asked for.
    if (array == kCurrentValuesArray || array == 96) {
        kind = 1;
        size = CurrentValuesSize();
    } else if (array == kSetupArray || array == 97) {
        kind = SetupKind(method);
        size = static_cast<uint16_t>(RegisterSize(kSetupArray, 0));
    } else {
        return Caga3App::GetRecordInfo(array, out8);
    }
    // The size goes out low byte first: 300 becomes 0x2C, 0x01. The caller's buffer must have room
    // for all eight bytes.
    const uint8_t info[8] = {8, static_cast<uint8_t>(array), kind, method,
                             static_cast<uint8_t>(size & 0xFF), static_cast<uint8_t>(size >> 8), 1, 0};
    std::memcpy(out8, info, sizeof info);
    return 8;
}

// ---- Current values, setup record and download ------------------------------------------------------

int CsuAga3App::BuildSuCurrentValuesRecord(uint8_t* out, uint32_t capacity)
{
    if (out == nullptr || capacity < kSuAga3CurrentValuesSize)
        return 0;
    // The orifice run's record is built in a local buffer, because it may need more room than this
    // record offers and because its values are still needed after parts of the copy are
    // overwritten.
    uint8_t base[sizeof(Aga3CurrentValuesRecord) + kAga3QApprovalBytes] = {};
    BuildCurrentValuesRecord(base, sizeof base);
    uint8_t* r = out;
    std::memset(r, 0, kSuAga3CurrentValuesSize);
    // This takes the leading bytes of the base record, so kSuAga3CurrentValuesSize must not exceed
    // the size of the local buffer. The writes below replace single fields and must come after it.
    std::memcpy(r, base, kSuAga3CurrentValuesSize);
    Put<float>(r, 162, suaga3::RecordFloat(m_state.rate * Ratio(kSuRecVolRate, kSuRecVolRateDay)));
    float prevDay;
    // Read from the base record and not from the output, then converted from the record's volume
    // unit to that of the totals.
    std::memcpy(&prevDay, base + offsetof(Aga3CurrentValuesRecord, prevDayVolume), 4);
    Put<float>(r, 166, suaga3::RecordFloat(prevDay * Ratio(kSuRecVolRecord, kSuRecVolTotal)));
    uint32_t factors[7];
    GetFactorSet(factors);
    // Seven 4-byte factors fill 178 to 205, and the eleven floats after them fill 206 to 249,
    // ending where the method information starts at 250. Adding an entry to either would overwrite
    // what follows.
    std::memcpy(r + 178, factors, sizeof factors);
    const float tail[11] = {
        suaga3::RecordFloat(m_suRes.periodMass),
        suaga3::RecordFloat(m_suData.periodTotal[1]),
        suaga3::RecordFloat(m_suData.yesterdayMass * Ratio(kSuRecMassRecord, kSuRecMassTotal)),
        suaga3::RecordFloat(m_state.results.energy),
        suaga3::RecordFloat(m_state.results.volume),
        suaga3::RecordFloat(m_suData.yesterdayEnergy * Ratio(kSuRecEnergyRecord, 28)),
        m_calc.baseDensity,
        m_suRes.flowingDensity,
        m_calc.Zb,
        m_calc.Zf,
        m_cfg.calc.atmosphericPressure,
    };
    std::memcpy(r + 206, tail, sizeof tail);
    FillMethodInfo(r + 250, m_cfg.edition2013);
    // Set last, since the copy of the base record has filled these bytes too. The 1 agrees with
    // the kind GetRecordInfo reports for this array.
    r[1] = 1;
    r[2] = 0;
    return static_cast<int>(kSuAga3CurrentValuesSize);
}

int CsuAga3App::BuildSuSetupRecord(uint8_t* out, uint32_t capacity)
{
    const uint8_t method = m_cfg.calc.calcMethod;
    const uint32_t size = method == 10 ? kSuAga3SetupSizeIso : kSuAga3SetupSize;
    if (out == nullptr || capacity < size)
        return 0;
    uint8_t base[kAga3SetupSize1992 + kAga3SetupApprovalBytes] = {};
    // The base record is checked before the output is touched, so a failure leaves the caller's
    // buffer as it was.
    if (BuildSetupRecord(base, sizeof base, 1.0f) < static_cast<int>(kAga3SetupSize1992))
        return 0;
    uint8_t* r = out;
    std::memset(r, 0, size);
    // Only the common head is copied. The method section is written field by field below, as its
    // length differs by method.
    std::memcpy(r, base, sizeof(Aga3SetupRecord));
    if (method == 9)
        r[10] = 2;
    const double rateRatio = Ratio(kSuRecVolRate, kSuRecVolRateDay);
    Put<float>(r, 154, suaga3::RecordFloat(m_cfg.limit124 * rateRatio));
    Put<float>(r, 158, suaga3::RecordFloat(m_cfg.limit128 * rateRatio));
    // Single option bits are spread over one byte each. With bits480 at 0x30, bytes 79 and 38
    // become 1 and byte 317 becomes 0.
    const uint8_t tap = m_cfg.calc.bits480, second = m_cfg.calc.bits481;
    r[79] = (tap >> 4) & 1;
    r[38] = (tap >> 5) & 1;
    r[76] = (second >> 1) & 1;
    r[77] = (second >> 4) & 1;
    r[78] = (second >> 5) & 1;
    const float method1992[6] = {m_su.plateRefTemp, m_su.pipeRefTemp, m_cfg.calc.zBase,
                                 m_cfg.calc.value524, m_cfg.calc.value528, m_cfg.calc.relativeDensity};
    // Six floats occupy 293 to 316, right up to the flag at 317.
    std::memcpy(r + 293, method1992, sizeof method1992);
    r[317] = (tap >> 3) & 1;
    // Start of the section shared by all methods. The ISO method puts 15 bytes in front of it, two
    // fixed bytes, the tap type and three floats, which moves it from 318 to 333.
    uint32_t sec = 318;
    if (method == 10) {
        r[1] = 4;
        r[318] = 14;
        r[319] = 0;
        r[320] = m_su.tapType;
        // The tap triple: flange {1, 1, D in mm}, corner {0, 0, 0}, D and D/2 {1, 1, 0.047}.
        float lengths[3] = {0.0f, 0.0f, 0.0f};
        if (m_su.tapType == iso5167::kTapFlange) {
            lengths[0] = lengths[1] = 1.0f;
            lengths[2] = suaga3::RecordFloat(m_cfg.calc.diameter[1] * m_units.dimensionToMm);
        } else if (m_su.tapType == iso5167::kTapDAndHalfD) {
            lengths[0] = lengths[1] = 1.0f;
            lengths[2] = 0.047f;
        }
        std::memcpy(r + 321, lengths, sizeof lengths);
        sec = 333;
    } else {
        r[1] = 2;
    }
    const uint8_t fallback = m_cfg.optionBits;
    // ApplySuSetupDownload reads the basis and the fields at 27, 28, 32 and 36 at the same
    // distances from its own section start, so a change of layout here has to be made there as
    // well.
    r[sec] = m_su.heatingBasis;
    r[sec + 1] = (fallback >> 5) & 1;
    r[sec + 2] = (fallback >> 6) & 1;
    Put<float>(r, sec + 3, m_cfg.fixedPressure);
    Put<float>(r, sec + 7, m_cfg.fixedTemperature);
    const float limits[4] = {m_su.spHigh, m_su.spLow, m_su.tHigh, m_su.tLow};
    // Four floats fill the section's bytes 11 to 26, leaving 27 for the next flag.
    std::memcpy(r + sec + 11, limits, sizeof limits);
    r[sec + 27] = (fallback >> 4) & 1;
    Put<float>(r, sec + 28, m_aga3.value755);
    Put<float>(r, sec + 32, m_su.dpHigh);
    Put<float>(r, sec + 36, m_su.dpLow);
    // The base's input calibration block and analysis set-up.
    std::memcpy(r + sec + 40, base + sizeof(Aga3SetupRecord) + sizeof(Aga3SetupMethod1992),
                sizeof(Aga3InputCalibration));
    // The source offset steps over the base record's own method section, which this record has
    // already replaced with its own.
    std::memcpy(r + sec + 40 + sizeof(Aga3InputCalibration),
                base + sizeof(Aga3SetupRecord) + sizeof(Aga3SetupMethod1992) + sizeof(Aga3InputCalibration),
                kAga3SetupAnalysisBytes);
    return static_cast<int>(size);
}

// Own fields are applied first, then the orifice run's part, then the method for ISO, and the
// optional tail last. The result is 1 once method and length are accepted; a register that refuses
// its value does not stop the rest.
int CsuAga3App::ApplySuSetupDownload(const uint8_t* in, uint32_t length)
{
    if (in == nullptr || length < 4)
        return 0;
    const uint8_t method = in[3];
    if (method != 2 && method != 9 && method != 10)
        return 0;
    const bool iso = method == 10;
    // The fields below are read at fixed offsets without further tests, so a field added to the
    // required part must raise these minimums.
    if (length < (iso ? kSuAga3DownloadMinIso : kSuAga3DownloadMin))
        return 0;
    // The ISO message carries its tap data where the other methods start this section, so the
    // section begins later, at 270.
    const uint32_t sec = iso ? 270 : kAga3DownloadEnds1992.method;
    // Going through RegisterSet gives downloaded values the same range checks and change log as
    // single register writes.
    const auto set = [this](uint8_t array, uint16_t index, const void* value, uint32_t size) {
        RegisterSet(array, index, value, RegAccess(size));
    };
    const uint8_t basis = in[sec];
    // An unknown basis is skipped and the rest of the download still applies; an unchanged one is
    // not written again.
    if (basis < 2 && basis != m_su.heatingBasis)
        set(31, 0, &basis, 1);
    ApplySuSetupRecordRegisters(in + sec + 1);
    set(6, 6, in + sec + 27, 1);
    set(7, 55, in + sec + 28, 4);
    set(32, 16, in + sec + 32, 4);
    set(32, 17, in + sec + 36, 4);
    set(32, 3, in + 232, 4);
    set(32, 4, in + 236, 4);
    if (iso) {
        const uint8_t tap = in[kAga3DownloadEnds1992.method];
        // For a tap type outside 1 to 3 the present value is written back, which changes nothing
        // and logs nothing.
        const uint8_t keep = m_su.tapType;
        set(31, 1, tap >= 1 && tap <= 3 ? &tap : &keep, 1);
    }
    // The orifice run's part (the same layout up to its method section);
    // it knows the ISO method by the 1992 layout, so it reads a copy that
    // names method 2 while the run keeps its own method byte.
    uint8_t part[kAga3DownloadEnds1992.method];
    std::memcpy(part, in, sizeof part);
    const uint8_t before = m_cfg.calc.calcMethod;
    if (iso) {
        part[3] = 2;
        m_cfg.calc.calcMethod = 2;
    }
    ApplySetupRecord(part, sizeof part, 1.0f);
    if (iso) {
        // The real method is put back before register 0.9 is written, so that write starts from
        // the method in force before the download and not from the temporary 2.
        m_cfg.calc.calcMethod = before;
        set(0, 9, &method, 1);
    }
    set(7, 25, in + 99, 4);
    set(7, 24, in + 103, 4);
    // The tail is optional: a message that meets the minimum but not the full length leaves those
    // registers as they are.
    if (length >= (iso ? kSuAga3DownloadFullIso : kSuAga3DownloadFull))
        ApplySetupRecordRegisters(in + (iso ? 357 : 344));
    m_configChanged = 1;
    return 1;
}
