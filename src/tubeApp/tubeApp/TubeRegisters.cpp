// CtubeApp: register types and sizes, the dispatch of reads and writes to the
// register maps, the register references (array 4), the texts (array 5),
// the special writes (40, 41, 88, 89, 91, 199) and the companions (trend
// part, gas factors, meter-run alarms; the record arrays go to the record
// readers of TubeRecords.cpp). The maps are in TubeRegisterMap.cpp, their
// handlers in TubeRegHandlers.cpp.
#include <cstdio>
#include <cstring>

#include "qxBaseApp/AppQueries.h"
#include "qxCommon/ByteHelpers.h"
#include "qxCommon/CalRecord.h"
#include "qxCommon/TimeUtils.h"
#include "tubeApp/tubeApp/TubeRegHelpers.h"

using namespace tubereg;

namespace {

// Feature names of registers 5.7-5.38.
const char* FeatureName(uint16_t index)
{
    // The index is the register number itself, not a position from zero. Numbers inside 7-38
    // without a name here still read as a text, "Unknown", because the caller checks only the
    // range.
    switch (index) {
    case 12: return "API 21.1 Phase 1";
    case 13: return "AGA3 2013";
    case 14: return "K5 Liquid";
    case 15: return "Enhanced Mode";
    case 33: return "Measurement Canada";
    case 34: return "Selectable Units";
    case 35: return "Log Gauge for Gauge Transducer";
    case 36: return "Gauge Transducer";
    case 37: return "Mass Based Energy Value";
    default: return "Unknown";
    }
}

// Register references of array 4: index -> TubeConfig offset and write code.
bool RefField(uint16_t index, uint16_t* offset, uint16_t* code)
{
    // The two outputs are neighbouring elements of TubeConfig::output, so the second lies one
    // sizeof(TubeOutputConfig) after the first. The trigger offset counts from the start of its
    // element; index 8 therefore adds the array offset, one element and the trigger offset.
    constexpr uint16_t out1 = offsetof(TubeConfig, output);
    constexpr uint16_t out2 = offsetof(TubeConfig, output) + sizeof(TubeOutputConfig);
    constexpr uint16_t trigger = offsetof(TubeOutputConfig, trigger);
    switch (index) {
    case 0: *offset = offsetof(TubeConfig, pressureInput); *code = 341; return true;
    case 2: *offset = offsetof(TubeConfig, temperatureInput); *code = 343; return true;
    case 4: *offset = offsetof(TubeConfig, inhibitInput); *code = 344; return true;
    // All four output references, main and trigger of both outputs, share write code 345; the
    // offset alone tells them apart.
    case 5: *offset = out1; *code = 345; return true;
    case 6: *offset = out1 + trigger; *code = 345; return true;
    case 7: *offset = out2; *code = 345; return true;
    case 8: *offset = out2 + trigger; *code = 345; return true;
    case 9: *offset = kCfgInput49; *code = 709; return true;
    // Indexes 1 and 3 are gaps and end here like those above 9. The out parameters stay untouched,
    // so callers must test the result before using them.
    default: return false;
    }
}

}  // namespace

// ---- Fields and maps -------------------------------------------------------------------------------

uint8_t* CtubeApp::FieldPtr(uint8_t block, uint16_t offset)
{
    // Turns a block number and byte offset into an address inside this object. Only the first byte
    // is checked against the block's size, so an offset must leave room for the whole field behind
    // it.
    switch (block) {
    case kFieldConfig: return offset < sizeof m_cfg ? reinterpret_cast<uint8_t*>(&m_cfg) + offset : nullptr;
    case kFieldState: return offset < sizeof m_state ? reinterpret_cast<uint8_t*>(&m_state) + offset : nullptr;
    case kFieldMemory: return offset < sizeof m_mem ? reinterpret_cast<uint8_t*>(&m_mem) + offset : nullptr;
    case kFieldNone: return nullptr;
    default: return FieldAddress(block, offset);
    }
}

// Reads and writes both find their entry through this one lookup, so a register has the same table
// row in both directions.
const TubeRegEntry* CtubeApp::MapEntry(uint8_t array, uint16_t index)
{
    return GetRegisterMap(array).Row(index);
}

int CtubeApp::MapRegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    return RegTableGet(*this, MapEntry(array, index), out, access);
}

int CtubeApp::MapRegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    return RegTableSet(*this, MapEntry(array, index), in, access);
}

// ---- Types and sizes ----------------------------------------------------------------------------

int CtubeApp::RegisterType(uint8_t array, uint16_t)
{
    // The type depends on the array alone; the index is ignored. Keep these groups in step with
    // the ones in RegisterSize, since both describe the same registers.
    switch (array) {
    case 0: case 71: case 77: return RegTypeUCHAR;
    case 1: case 207: case 208: return RegTypeUINT;
    case 2: case 209: case 215: case 227: case 228: case 229: case 235: return RegTypeULONG;
    case 3: case 10: case 72: case 73: case 74: case 75: case 76: case 78: case 200: case 201: case 202:
    case 204: case 205: case 206: case 220: case 221: case 222: case 224: case 225: case 226: return RegTypeFLOAT;
    case 4: return RegTypeREGISTER;
    case 5: case 70: case 79: return RegTypeSTRING;
    case 42: return RegTypeDOUBLE;
    case 44: return RegTypeUINT64;
    // The calibration event: addresses of this process (never a host's).
    case 40: return RegTypeTUBECALSTRUC;
    case 41: case 199: case 253: case 254: case 80: case 83: case 84: case 85: case 88: case 89: case 91: case 93:
    case 94: case 95: case 98: case 99: case 108: case 245: case 246: case 247: case 248: case 250: case 251:
    case 252: case 255:
        return RegTypeSTRUCT;
    // Arrays not listed belong to the alarm part, if there is one. Without it they are invalid
    // here and have size 0 in RegisterSize.
    default: return m_alarms ? m_alarms->RegisterType(array) : RegTypeInvalid;
    }
}

int CtubeApp::RegisterSize(uint8_t array, uint16_t)
{
    switch (array) {
    case 0: case 71: case 77: return 1;
    case 1: case 207: case 208: return 2;
    case 2: case 209: case 215: case 227: case 228: case 229: case 235: return 4;
    case 3: case 10: case 72: case 73: case 74: case 75: case 76: case 78: case 200: case 201: case 202:
    case 204: case 205: case 206: case 220: case 221: case 222: case 224: case 225: case 226: return 4;
    case 4: return 4;
    // 64 characters plus the terminator. WriteTextRegister reports the same 65 for an accepted
    // text, however short it is.
    case 5: case 70: case 79: return 65;
    case 42: case 44: return 8;
    case 40: return static_cast<int>(sizeof(TubeCalRef));
    // The event list holds an address: 12 bytes on the device.
    case 199: return static_cast<int>(sizeof(TubeEventList));
    case 41: case 254: return 12;
    case 80: return 167;
    // Record lengths come from members, not constants, so a different record layout changes these
    // answers without a change here.
    case 83: case 93: case 252: return m_eventSize;
    case 84: case 94: case 251: return m_dailySize;
    case 85: case 95: case 250: return m_lprSize;
    // Three leading bytes and 23 floats give 3 + 23 * 4 = 95; approval mode adds one more float
    // for 99. SetAnalysisRegisters demands the same sizes.
    case 88: return ApprovalMode() ? 99 : 95;
    case 89: return 11;
    case 91: return 34;
    case 98: case 108: case 245: return 98;
    case 99: return 8;
    // This and the next two derive from the same record lengths as above: with a daily record of
    // 100 bytes, array 247 would answer 97.
    case 246: return m_lprSize - 2;
    case 247: return m_dailySize - 3;
    case 248: return m_eventSize + 2;
    case 253: return 82;
    case 255: return 17;
    default: return m_alarms ? m_alarms->RegisterSize(array) : 0;
    }
}

// ---- Dispatch --------------------------------------------------------------------------------------------

int CtubeApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (out == nullptr)
        return 0;
    // A lock that can't be had answers 0, the same as an unknown register, so callers can't tell
    // the two apart.
    OwnLock lock(this);
    if (!lock)
        return 0;
    // The plain arrays of the base and of the class.
    if (GetRegisterMap(array).count != 0)
        return MapRegisterGet(array, index, out, access);
    switch (array) {
    case 4: {
        uint16_t offset = 0, code = 0;
        if (!RefField(index, &offset, &code))
            return 0;
        // The reference is read as four raw bytes straight from the configuration, matching the
        // size given for array 4.
        return RegPut(out, access, FieldPtr(kFieldConfig, offset), 4);
    }
    case 5: return ReadTextRegister(index, out, access);
    case 70: case 71: case 72: case 73: case 74: case 75: case 76: case 77: case 78: case 79:
        // The gas factor part numbers its own arrays from 0, so array 73 here is its array 3.
        return m_gasFactors ? m_gasFactors->RegisterGet(static_cast<uint8_t>(array - 70), index, out, access) : 0;
    case 98:
    case 108:
        // The alarm log's records by sequence and by distance (245).
        return m_alarmLog ? m_alarmLog->ReadRecord(index, out, access.size) : 0;
    case 245: {
        const uint16_t capacity = m_alarmLog ? m_alarmLog->Capacity() : 0;
        // A missing log also gives capacity 0, so this test covers both cases and the pointer can
        // be used below.
        if (capacity == 0 || index >= capacity)
            return 0;
        const uint16_t newest = m_alarmLog->NewestSequence();
        // Index 0 is the newest record and higher indexes go back in time. With newest 5, index 2
        // gives sequence 3; index 7 passes below zero and, with a wrap of 100, gives 100 + 5 - 7 =
        // 98.
        const uint32_t seq = index <= newest ? newest - index : SequenceWrap(capacity) + newest - index;
        return m_alarmLog->ReadRecord(static_cast<uint16_t>(seq), out, access.size);
    }
    case 253:
        // The trend part's file services; the command names objects of the
        // process, never a host's.
        if (access.FromHost())
            return 0;
        // The trend part knows this service as its own array 255, which is not the array 255 of
        // this class; that one is handled under the record arrays.
        return TrendRegisterGet(255, index, out, access);
    default:
        if (IsRecordArray(array)) {
            // Streams and windows carry the requesting connection.
            if ((array == 254 || array == 255) && access.FromHost())
                return 0;
            return RecordRegisterGet(array, index, out, access);
        }
        return m_alarms ? m_alarms->RegisterGet(array, index, out, access) : 0;
    }
}

int CtubeApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (in == nullptr)
        return 0;
    OwnLock lock(this);
    if (!lock)
        return 0;
    int n = 0;
    // Arrays with a register map are settled by their table. The switch sees only arrays whose map
    // has no rows, so a case for a mapped array would never run.
    if (GetRegisterMap(array).count != 0) {
        n = MapRegisterSet(array, index, in, access);
    } else {
        switch (array) {
        case 4: {
            uint16_t offset = 0, code = 0;
            if (!RefField(index, &offset, &code))
                return 0;
            // Array 4 has no table row, so a temporary entry with the write code and configuration
            // offset is built to use the common 32-bit write.
            n = SetRawU32Register(TubeEntry(nullptr, nullptr, code, kFieldConfig, offset), in, access);
            // Only the pressure (0) and temperature (2) references push units, and they do so
            // after the write has been tried.
            if (index == 0 || index == 2)
                PushInputUnitsFor(index);
            break;
        }
        case 5: n = WriteTextRegister(index, in, access); break;
        case 40:
            // The addresses of two calibration records of this process.
            if (access.FromHost() || index != 0 || access.size != sizeof(TubeCalRef))
                return 0;
            n = LogInputChanges(in);
            break;
        case 41: {
            if (access.size < 12)
                return 0;
            // Layout of the 12 bytes: a 16-bit code at 0, then two 4-byte values at 4 and 8. Bytes
            // 2 and 3 are not looked at.
            const auto* b = static_cast<const uint8_t*>(in);
            LogRegisterChange(ValueAt<uint16_t>(b), b + 4, b + 8, 4);
            n = 12;
            break;
        }
        // Array 70 is missing on purpose of the range: it can be read through the gas factor part,
        // but a write to it goes to the default branch.
        case 71: case 72: case 73: case 74: case 75: case 76: case 77: case 78: case 79:
            n = m_gasFactors ? m_gasFactors->RegisterSet(static_cast<uint8_t>(array - 70), index, in, access) : 0;
            break;
        case 88: n = SetAnalysisRegisters(static_cast<const uint8_t*>(in), access.size); break;
        case 89: n = ApplyCommandRecord(static_cast<const uint8_t*>(in), access.size); break;
        case 91:
            // The layout record is taken as it is; it changes nothing.
            n = access.size >= 2 && static_cast<const uint8_t*>(in)[1] == 3 ? 34 : 0;
            break;
        case 199: {
            if (access.FromHost() || access.size < sizeof(TubeEventList))
                return 0;
            // Copied into a local because the caller's buffer is plain bytes and need not be
            // aligned for the structure.
            TubeEventList list;
            std::memcpy(&list, in, sizeof list);
            n = LogEventList(list);
            break;
        }
        case 253:
            if (access.FromHost())
                return 0;
            n = TrendRegisterSet(255, index, in, access);
            break;
        default:
            // Record arrays not taken by a case above can't be written here; their writes answer 0
            // and never reach the alarm part.
            if (IsRecordArray(array))
                return 0;
            n = m_alarms ? m_alarms->RegisterSet(array, index, in, access) : 0;
            break;
        }
    }
    // A positive count means the write was accepted, whichever part handled it. The early returns
    // above skip this, so refused writes leave the flag alone.
    if (n > 0)
        m_configChanged = 1;
    return n;
}

// ---- Texts ----------------------------------------------------------------------------------------------

int CtubeApp::ReadTextRegister(uint16_t index, void* out, const RegAccess& access)
{
    // One byte more than the longest text and zeroed, so the 64-byte copies below always end in a
    // terminator.
    char text[65] = {};
    int length = 0;
    switch (index) {
    case 0: length = GetName(text); break;
    case 1: {
        PackedDateTime d{};
        SecondsToPackedDate(&d, m_state.analysisTime);
        length = std::snprintf(text, sizeof text, "%02d/%02d/%02d %02d:%02d:%02d", d.month, d.day, d.year, d.hour,
                               d.minute, d.second);
        break;
    }
    case 2: GetIdBlock(text); length = static_cast<int>(std::strlen(text)); break;
    case 3: length = std::snprintf(text, sizeof text, "%s", m_chartDir.c_str()); break;
    // The kCfgText constants are offsets counted from a larger base; subtracting 552 makes them
    // indexes into m_cfg.later. WriteTextRegister uses the same conversion.
    case 5: std::memcpy(text, m_cfg.later + (kCfgText55 - 552), 64); length = static_cast<int>(std::strlen(text)); break;
    case 6: std::memcpy(text, m_cfg.later + (kCfgText56 - 552), 64); length = static_cast<int>(std::strlen(text)); break;
    case 39: std::memcpy(text, m_state.savedStationId, 10); length = static_cast<int>(std::strlen(text)); break;
    default:
        if (index >= 7 && index <= 38) {
            length = std::snprintf(text, sizeof text, "%s", FeatureName(index));
            // This one's answer carries its terminator.
            if (index == 33)
                ++length;
            break;
        }
        return 0;
    }
    if (length < 0)
        return 0;
    // snprintf returns the length the text would have had, so an 80-character directory reports 80
    // although only 64 characters were stored.
    if (length > 64)
        length = 64;
    // The terminator is copied but not counted: a text of 10 characters needs room for 11 bytes
    // and returns 10. A buffer too small gets nothing rather than a cut text.
    if (access.size < static_cast<uint32_t>(length) + 1)
        return 0;
    std::memcpy(out, text, static_cast<size_t>(length) + 1);
    return length;
}

int CtubeApp::WriteTextRegister(uint16_t index, const void* in, const RegAccess& access)
{
    char text[65] = {};
    // At most 64 bytes are taken, so the last byte of the cleared buffer stays zero and input
    // without a terminator is still a proper string.
    std::memcpy(text, in, access.size < 64 ? access.size : 64);
    switch (index) {
    case 0: return SetName(text) > 0 ? 65 : 0;
    case 2: return SetIdBlock(text) > 0 ? 65 : 0;
    case 5:
    case 6: {
        uint8_t* field = m_cfg.later + ((index == 5 ? kCfgText55 : kCfgText56) - 552);
        std::memcpy(field, text, 64);
        // The stored field is 65 bytes long; the copy fills 64 and this closes it.
        field[64] = 0;
        return 65;
    }
    case 39: {
        // The former id has to be saved before FormatId overwrites the field, as the comparison
        // and the first checksum need it.
        char old[11];
        std::memcpy(old, m_state.savedStationId, sizeof old);
        FormatId(m_state.savedStationId, text);
        // The id is already stored at this point; these conditions decide only about the event. It
        // is logged in approval mode, with fewer than two measurement apps, and when the first 10
        // bytes really differ.
        if (ApprovalMode() != 0 && CountMeasurementApps() < 2 && std::memcmp(old, m_state.savedStationId, 10) != 0) {
            // The event carries 16-bit checksums of the old and new id in place of the texts.
            const uint16_t a = Crc16Arc(reinterpret_cast<const uint8_t*>(old), 10);
            const uint16_t b = Crc16Arc(reinterpret_cast<const uint8_t*>(m_state.savedStationId), 10);
            LogEvent(895, &a, &b, 2);
        }
        return 65;
    }
    default: return 0;
    }
}

// ---- Special writes ------------------------------------------------------------------------------------

int CtubeApp::SetAnalysisRegisters(const uint8_t* data, uint32_t size)
{
    const bool approval = ApprovalMode() != 0;
    const uint32_t want = approval ? 99 : 95;
    // Byte 1 must match the mode: 3 with approval, 0 without. A record made for the other mode is
    // refused before any register is written.
    if (data == nullptr || size < want || data[1] != (approval ? 3 : 0))
        return 0;
    // Floats from byte 3 on go to registers 3.19 to 3.41; the last one starts at 3 + 4 * 22 = 91
    // and ends just before byte 95. Each passes through RegisterSet to get its normal table
    // handling, which takes OwnLock again inside the outer call, so that lock must allow nesting.
    for (uint16_t i = 0; i < 23; ++i)
        RegisterSet(3, static_cast<uint16_t>(19 + i), data + 3 + 4 * i, RegAccess(4));
    if (approval)
        RegisterSet(3, 124, data + 95, RegAccess(4));
    m_configChanged = 1;
    return static_cast<int>(want);
}

int CtubeApp::ApplyCommandRecord(const uint8_t* data, uint32_t size)
{
    // Each command byte counts as set when it is not zero. The commands run in the fixed order
    // below, not in byte order.
    if (data == nullptr || size < 11 || data[1] != 1)
        return 0;
    const uint8_t one = 1, zero = 0;
    if (data[7] != 0)
        RegisterSet(0, 51, &one, RegAccess(1));
    if (data[5] != 0)
        RegisterSet(0, 1, &one, RegAccess(1));
    if (data[6] != 0)
        RegisterSet(0, 2, &one, RegAccess(1));
    if (data[8] != 0) {
        const uint8_t method = data[8];
        // Methods 2 and 9 need register 0.14 set to 1 before the method itself is written to 0.9.
        // The top bit of byte17 is masked out, so 0x81 counts as 1 and skips the extra write.
        if ((method == 2 || method == 9) && (m_state.byte17 & 0x7F) != 1)
            RegisterSet(0, 14, &one, RegAccess(1));
        RegisterSet(0, 9, &method, RegAccess(1));
    }
    // Levels of outputs that no register drives.
    const struct {
        int output;
        uint8_t on, off;
        // In the record the off byte comes before the on byte: bytes 3 and 4 for the first output,
        // 9 and 10 for the second.
        uint16_t index;
    } levels[2] = {{0, data[4], data[3], 45}, {1, data[10], data[9], 48}};
    for (const auto& l : levels) {
        if (!IsRegisterNull(&m_cfg.output[l.output].output))
            continue;
        // On is written before off, so if both bytes are set the output ends up off.
        if (l.on != 0)
            RegisterSet(0, l.index, &one, RegAccess(1));
        if (l.off != 0)
            RegisterSet(0, l.index, &zero, RegAccess(1));
    }
    return 11;
}
