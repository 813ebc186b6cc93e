/*
 * Moves register values between frame records and a value holder, for the polling link as well as
 * the link of immediate writes. Received records enter through StoreBlockValues, are checked
 * against their definition and cut into equal slots, and each value goes through DtuWriteValue to
 * a typed setter; records to send are packed the other way from the typed getters. DtuVbFrame also
 * counts the records moved in a pass, which decides whether ExecuteRequest tells the holder of a
 * failure. DtuVbFrameProcessor is its own holder, with sixteen private stores and the register
 * types asked of the remote app. CWriterVbnProtocol::Run keeps the port open and marks when it can
 * be used.
 */
#include "commApp/remoteDtuIfcApp/DtuVbFrame.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/qxDebug.h"

namespace {

// Steps the index alone; the sum is cut to 16 bits, so index 65535 advanced by 1 becomes 0.
Register Advance(Register r, uint32_t k)
{
    r.index = static_cast<uint16_t>(r.index + k);
    return r;
}

// A value copied out of the record first: the record's bytes need no
// alignment and the setters read whole values.
template <typename T, typename Fn>
uint32_t Give(const uint8_t* value, uint32_t available, Fn&& fn)
{
    // The answer is the width consumed, whatever the setter makes of the value: its result is not
    // looked at here.
    if (available < sizeof(T))
        return 0;
    T v{};
    std::memcpy(&v, value, sizeof v);
    fn(&v);
    return sizeof(T);
}

// Appends one T at *used and moves *used on. False means that no room is left; a value the getter
// cannot deliver still takes its full width as zeros, so the values behind it keep their offsets.
template <typename T, typename Fn>
bool Take(uint8_t* out, uint32_t capacity, uint32_t* used, Fn&& fn)
{
    if (*used + sizeof(T) > capacity)
        return false;
    T v{};
    if (fn(&v) <= 0)
        v = T{};
    std::memcpy(out + *used, &v, sizeof v);
    *used += sizeof(T);
    return true;
}

}  // namespace

// Has to agree with what DtuWriteValue takes for each type: WriteOneValue and StoreValue pass this
// width on as the number of bytes readable at their caller's pointer.
uint32_t DtuValueWidth(uint8_t type)
{
    switch (type) {
    case RegTypeBOOL:
    case RegTypeSCHAR:
    case RegTypeUCHAR:
        return 1;
    case RegTypeSINT:
    case RegTypeUINT:
        return 2;
    case RegTypeSLONG:
    case RegTypeULONG:
    case RegTypeFLOAT:
    case RegTypeREGISTER:
    case RegTypePointer:  // travels as a register address, never as a process address
        return 4;
    case RegTypeDOUBLE:
        return 8;
    case RegTypeSTRING:
        return kRegValueMax;
    case RegTypeAISTRUCT:
        return sizeof(AIStruct);
    case kDtuCalibrationRecordType:
        return kCalibrationEventSize;
    default:
        return 0;
    }
}

// The switch pairs each frame type with its setter. DtuStoreBlockValues compares the returned
// count with the slot width, so it must be the bytes taken from the record and not a setter's
// result.
uint32_t DtuWriteValue(VbFrameSetIntf* holder, const VbRegisterDef& def, const uint8_t* value, uint32_t available)
{
    if (holder == nullptr || value == nullptr)
        return 0;
    const Register& r = def.destination;
    switch (def.type) {
    case RegTypeBOOL:  // kept as a byte, as it is sent and cached
    case RegTypeSCHAR:
    case RegTypeUCHAR:
        return Give<uint8_t>(value, available, [&](const uint8_t* v) { holder->SetUInt8(&r, v); });
    case RegTypeSINT:
        return Give<int16_t>(value, available, [&](const int16_t* v) { holder->SetInt16(r, v); });
    case RegTypeUINT:
        return Give<uint16_t>(value, available, [&](const uint16_t* v) { holder->SetUInt16(r, v); });
    case RegTypeSLONG:
        return Give<int32_t>(value, available, [&](const int32_t* v) { holder->SetInt32(r, v); });
    case RegTypeULONG:
        return Give<uint32_t>(value, available, [&](const uint32_t* v) { holder->SetUInt32(r, v); });
    case RegTypeFLOAT:
        return Give<float>(value, available, [&](const float* v) { holder->SetFloat(r, v); });
    case RegTypeDOUBLE:
        return Give<double>(value, available, [&](const double* v) { holder->SetDouble(r, v); });
    case RegTypeREGISTER:
    case RegTypePointer:
        return Give<Register>(value, available, [&](const Register* v) { holder->SetRegister(r, v); });
    case RegTypeAISTRUCT:
        return Give<AIStruct>(value, available, [&](const AIStruct* v) { holder->SetAIStruct(r, v); });
    case RegTypeSTRING: {
        if (available == 0)
            return 0;
        // At most the text of the area; the terminator is ours.
        char text[kRegValueMax] = {};
        // n counts up to the whole area although the copy stops at kRegTextMax: a full string slot
        // has to match the size its caller expects. With 10 bytes available, 10 are copied and 10
        // answered.
        const uint32_t n = std::min<uint32_t>(available, kRegValueMax);
        std::memcpy(text, value, std::min<uint32_t>(n, kRegTextMax));
        holder->SetString(r, text);
        return n;
    }
    case kDtuCalibrationRecordType: {
        if (available < kCalibrationEventSize)
            return 0;
        uint8_t event[kCalibrationEventSize];
        std::memcpy(event, value, sizeof event);
        holder->SetCalibrationEvent(r, event);
        return kCalibrationEventSize;
    }
    default:
        return 0;
    }
}

int DtuStoreBlockValues(VbFrameSetIntf* holder, const Register& recordReg, uint16_t recordCount,
                        const VbRegisterDef& def, const uint8_t* data, uint32_t length, std::string* report)
{
    // The record must answer exactly this definition. A count of 0 would divide by zero below, and
    // a count above length would make the slot width 0, so that every value came from offset 0.
    if (holder == nullptr || recordCount == 0 || recordCount > length || recordCount != def.count ||
        !(recordReg == def.source) || data == nullptr)
        return 0;
    // The slot width comes from the record, not from the type. 12 bytes for 3 registers give slots
    // of 4 at offsets 0, 4 and 8, which fit a FLOAT. 6 bytes give slots of 2: the third FLOAT
    // starts at offset 4, finds 2 bytes left and is not stored.
    const uint32_t each = length / recordCount;
    VbRegisterDef at = def;
    for (uint32_t k = 0; k < recordCount; ++k) {
        at.source = Advance(def.source, k);
        at.destination = Advance(def.destination, k);
        // Only what lies wholly inside the record: a slot shorter than its
        // type must not make the last value read past the end.
        const uint32_t offset = k * each;
        const uint32_t taken = DtuWriteValue(holder, at, data + offset, length - offset);
        // The first value speaks for the whole record, since type and slot width are the same for
        // all. A lone string differs only when the record is longer than kRegValueMax; that
        // surplus is dropped without a report.
        if (k == 0 && taken != each && report != nullptr && !(recordCount == 1 && def.type == RegTypeSTRING)) {
            char text[200];
            std::snprintf(text, sizeof text,
                          "size mismatch Dst(%d.%d.%d) Src(%d.%d.%d) expect %d, got %d (record is %d bytes for %d regs)",
                          def.destination.app, def.destination.array, def.destination.index, def.source.app,
                          def.source.array, def.source.index, static_cast<int>(each), static_cast<int>(taken),
                          static_cast<int>(length), static_cast<int>(recordCount));
            *report = text;
        }
    }
    return 1;
}

// Packs the values without padding; used is both the write offset and the result. A type outside
// the switch, RegTypePointer among them, gives -1 at the first value, while a count of 0 gives 0
// for any type.
int DtuLoadBlockValues(VbFrameGetIntf* holder, const Register& reg, uint16_t count, uint8_t type, uint8_t* out,
                       uint32_t capacity)
{
    if (holder == nullptr || out == nullptr)
        return -1;
    uint32_t used = 0;
    for (uint32_t k = 0; k < count; ++k) {
        const Register r = Advance(reg, k);
        bool ok = true;
        switch (type) {
        case RegTypeBOOL:
        case RegTypeSCHAR:
        case RegTypeUCHAR:
            ok = Take<uint8_t>(out, capacity, &used, [&](uint8_t* v) { return holder->GetUInt8(&r, v); });
            break;
        case RegTypeSINT:
            ok = Take<int16_t>(out, capacity, &used, [&](int16_t* v) { return holder->GetInt16(&r, v); });
            break;
        case RegTypeUINT:
            ok = Take<uint16_t>(out, capacity, &used, [&](uint16_t* v) { return holder->GetUInt16(&r, v); });
            break;
        case RegTypeSLONG:
            ok = Take<int32_t>(out, capacity, &used, [&](int32_t* v) { return holder->GetInt32(&r, v); });
            break;
        case RegTypeULONG:
            ok = Take<uint32_t>(out, capacity, &used, [&](uint32_t* v) { return holder->GetUInt32(&r, v); });
            break;
        case RegTypeFLOAT:
            ok = Take<float>(out, capacity, &used, [&](float* v) { return holder->GetFloat(&r, v); });
            break;
        case RegTypeDOUBLE:
            ok = Take<double>(out, capacity, &used, [&](double* v) { return holder->GetDouble(&r, v); });
            break;
        case RegTypeREGISTER:
            ok = Take<Register>(out, capacity, &used, [&](Register* v) { return holder->GetRegister(&r, v); });
            break;
        case RegTypeAISTRUCT:
            ok = Take<AIStruct>(out, capacity, &used, [&](AIStruct* v) { return holder->GetAIStruct(&r, v); });
            break;
        case RegTypeSTRING: {
            char text[kRegValueMax] = {};
            const int n = holder->GetString(&r, text);
            // A missing string ends the record here instead of going out as zeros. If the second
            // of three is missing, the answer is kRegValueMax, the bytes of the first; if the
            // first is missing, it is 0, which LoadBlockValues does not count as a moved record.
            if (n <= 0 || n > static_cast<int>(kRegValueMax))
                return static_cast<int>(used);
            if (used + kRegValueMax > capacity)
                return -1;
            text[kRegTextMax] = 0;
            const size_t len = strnlen(text, kRegTextMax);
            // The whole area is cleared first, so the bytes behind a short text go out as zeros
            // and not as leftovers of the buffer.
            std::memset(out + used, 0, kRegValueMax);
            std::memcpy(out + used, text, len);
            used += kRegValueMax;
            break;
        }
        case kDtuCalibrationRecordType: {
            if (used + kCalibrationEventSize > capacity)
                return -1;
            uint8_t record[kCalibrationEventSize] = {};
            // The getter takes no register, so k does not choose the record. Whatever a failed
            // call left in the copy is cleared before it is sent.
            if (holder->GetCalibrationRecord(record) <= 0)
                std::memset(record, 0, sizeof record);
            std::memcpy(out + used, record, sizeof record);
            used += kCalibrationEventSize;
            break;
        }
        default:
            return -1;
        }
        // Values already packed are given up: the caller sees -1, not a shorter length.
        if (!ok)
            return -1;
    }
    return static_cast<int>(used);
}

// ---- DtuVbFrame ---------------------------------------------------------------------

DtuVbFrame::DtuVbFrame(CcommApp* owner, VbFrameSetIntf* setter, VbFrameGetIntf* getter)
    : CvbnProtocol(owner, NoFiles{}), m_setter(setter), m_getter(getter)
{
}

DtuVbFrame::~DtuVbFrame() = default;

int DtuVbFrame::GetPartNumber(char* out65)
{
    return FormatPartNumber(out65, kProtocolPartNumberBase + ProtocolDtuClient, kRevision);
}

void DtuVbFrame::EndTransaction(uint32_t startMs)
{
    CvbnProtocol::EndTransaction(startMs);
    if (m_getter != nullptr)
        m_getter->OnConnected();
    // Hands this pass's count to the test in ExecuteRequest and starts the next pass at 0. The
    // exchange reads and clears in one step, so a record counted at the same moment falls into one
    // of the two passes and is not lost.
    m_movedLastPass.store(m_movedThisPass.exchange(0));
}

bool DtuVbFrame::StoreBlockValues(const uint8_t head[kVbRecordHead], const vbRecord& entry, const uint8_t* data,
                                  uint32_t dataLength)
{
    if (m_setter == nullptr)
        return CvbnProtocol::StoreBlockValues(head, entry, data, dataLength);
    std::string report;
    const int stored =
        DtuStoreBlockValues(m_setter, VbRecordRegister(head), VbRecordCount(head), entry, data, dataLength, &report);
    // A size mismatch is only traced; the record still counts as stored.
    if (!report.empty()) {
        QX_LOCATION();
        PrintDebugString("%s", report.c_str());
    }
    // Counts records, not values: a record of 20 registers adds 1.
    if (stored != 0)
        m_movedThisPass.fetch_add(1);
    return stored != 0;
}

int DtuVbFrame::LoadBlockValues(const Register& reg, uint16_t count, uint8_t type, uint8_t* buffer,
                                uint32_t capacity)
{
    // The holder answers for its own app's registers only; other apps' registers take the base
    // class's path and are not counted here.
    if (m_getter == nullptr || reg.app != m_getter->GetAppNumber())
        return CvbnProtocol::LoadBlockValues(reg, count, type, buffer, capacity);
    const int n = DtuLoadBlockValues(m_getter, reg, count, type, buffer, capacity);
    if (n > 0)
        m_movedThisPass.fetch_add(1);
    return n;
}

uint8_t DtuVbFrame::ExecuteRequest(VbRequestRecord& record, vbRequest& request)
{
    const uint8_t result = CvbnProtocol::ExecuteRequest(record, request);
    // The test looks at the last finished pass, so a failure right after a pass that moved a
    // record is not passed on. No block goes along, as the result is not tied to one.
    if (result != vbSUCCESS && m_getter != nullptr && m_movedLastPass.load() == 0)
        m_getter->OnResult(nullptr, result);
    return result;
}

uint32_t DtuVbFrame::WriteValue(const VbRegisterDef& def, const void* value, uint32_t available)
{
    return DtuWriteValue(m_setter, def, static_cast<const uint8_t*>(value), available);
}

// No length comes with value, so the caller must provide the full width of the register's type.
// For a string of the holder's app kRegTextMax bytes are read, even past the end of a shorter
// text.
uint32_t DtuVbFrame::WriteOneValue(uint8_t app, uint8_t array, uint16_t index, const void* value)
{
    if (value == nullptr)
        return 0;
    if (m_getter != nullptr && m_setter != nullptr && app == m_getter->GetAppNumber()) {
        VbRegisterDef def{};
        def.source = def.destination = Register{app, array, index};
        def.count = 1;
        const int type = m_setter->GetRegisterType(app, array);
        if (type < 0)
            return 0;
        def.type = static_cast<uint8_t>(type);
        return WriteValue(def, value, std::max<uint32_t>(DtuValueWidth(def.type), 1));
    }
    const int size = AppRegisterGetSize(app, array, index);
    if (size <= 0)
        return 0;
    const int n = AppRegisterSet(app, array, index, value, static_cast<uint32_t>(size));
    // Negative results become 0, since the unsigned answer would otherwise show them as huge byte
    // counts.
    return n > 0 ? static_cast<uint32_t>(n) : 0;
}

// ---- DtuVbFrameProcessor ---------------------------------------------------------------

DtuVbFrameProcessor::DtuVbFrameProcessor(CcommApp* owner, VbFrameValueHolder* remoteApp)
    : DtuVbFrame(owner, nullptr, nullptr), m_remoteApp(remoteApp)
{
    // The base starts without a holder and gets this object as both setter and getter, so what the
    // link stores and loads ends in Put and Get.
    SetHolder(this, this);
}

// The array number alone picks the place: the high four bits choose the store, the low four the
// array in it, so array 35 (0x23) is array 3 of store 2. The app number in reg plays no part. A
// value of another type than the array has now sets the array's type first.
int DtuVbFrameProcessor::Put(const Register* reg, const void* value, int type)
{
    if (reg == nullptr || value == nullptr)
        return 0;
    RemoteValueStore& store = m_store[(reg->array >> 4) & 15];
    if (store.TypeOf(reg->array) != type)
        store.SetType(reg->array & 15, type);
    return store.Force(reg->array, reg->index, value);
}

int DtuVbFrameProcessor::Get(const Register* reg, void* out, int type)
{
    if (reg == nullptr || out == nullptr)
        return 0;
    RemoteValueStore& store = m_store[(reg->array >> 4) & 15];
    // No conversion between types: a mismatch reads as missing, which DtuLoadBlockValues turns
    // into zeros for a number.
    if (store.TypeOf(reg->array) != type)
        return 0;
    return store.Read(reg->array, reg->index, out, CacheServedWidth(type));
}

// Calibration data bypasses the private stores and goes straight to the remote app, in both
// directions.
int DtuVbFrameProcessor::SetCalibrationEvent(Register reg, const uint8_t* event)
{
    return m_remoteApp != nullptr ? m_remoteApp->SetCalibrationEvent(reg, event) : 0;
}

int DtuVbFrameProcessor::GetCalibrationRecord(uint8_t* out)
{
    return m_remoteApp != nullptr ? m_remoteApp->GetCalibrationRecord(out) : 0;
}

int DtuVbFrameProcessor::GetRegisterSize(uint8_t app, uint8_t array)
{
    return m_remoteApp != nullptr ? m_remoteApp->GetRegisterSize(app, array) : 0;
}

// Without a remote app the type is -1, on which StoreValue and ReadValue answer 0 for arrays from
// 16 up.
int DtuVbFrameProcessor::GetRegisterType(uint8_t app, uint8_t array)
{
    return m_remoteApp != nullptr ? m_remoteApp->GetRegisterType(app, array) : -1;
}

uint8_t DtuVbFrameProcessor::GetAppNumber()
{
    return m_remoteApp != nullptr ? m_remoteApp->GetAppNumber() : 255;
}

int DtuVbFrameProcessor::StoreValue(uint8_t array, uint16_t index, const void* value)
{
    if (array < 16) {
        const int n = DtuVbFrame::RegisterSet(array, index, value, RegAccess(kRegValueMax));
        if (n > 0)
            return n;
        return 0;
    }
    // The type is asked with app number 0, while the address carries the remote app's number.
    // WriteValue then comes back through this object's own setters into Put, so value must be
    // readable for the type's full width.
    const int type = GetRegisterType(0, array);
    if (type < 0 || value == nullptr)
        return 0;
    VbRegisterDef def{};
    def.source = def.destination = Register{GetAppNumber(), array, index};
    def.count = 1;
    def.type = static_cast<uint8_t>(type);
    return static_cast<int>(WriteValue(def, value, std::max<uint32_t>(DtuValueWidth(def.type), 1)));
}

int DtuVbFrameProcessor::ReadValue(uint8_t array, uint16_t index, void* out, uint32_t capacity)
{
    if (array < 16) {
        const int n = DtuVbFrame::RegisterGet(array, index, out, RegAccess(capacity));
        return n > 0 ? n : 0;
    }
    const int type = GetRegisterType(0, array);
    const Register r{GetAppNumber(), array, index};
    // Checked here because Get is not told the capacity: it reads the type's full served width
    // into out.
    if (type < 0 || CacheServedWidth(type) == 0 || CacheServedWidth(type) > capacity)
        return 0;
    return Get(&r, out, type);
}

// ---- CWriterVbnProtocol ----------------------------------------------------------------

void CWriterVbnProtocol::Run()
{
    // A copy taken once per run: settings changed later do not reach this loop.
    const CommSettings s = m_owner->CopySettings();
    SetPriority(s.priority);
    if (CreatePort(PortTypeTcpClient) == nullptr)
        return;
    SetPortClosed(false);
    SetReadTimeout(s.timeoutMs);
    // Set last, after port and timeout are in place, because IsLinkReady tells other threads that
    // they may write. When CreatePort fails, the flag stays false.
    m_linkReady.store(true);
    // Nothing to poll: the immediate writes come from the app's threads.
    while (!ShouldStop())
        Delay(kIdleStepMs);
    // Cleared before the port closes, so that no new write is invited onto a closing port.
    m_linkReady.store(false);
    ClosePort();
}
