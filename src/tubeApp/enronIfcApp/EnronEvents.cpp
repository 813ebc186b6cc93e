// Archives, the event ring and the event register maps of the Enron
// interface.
#include <algorithm>
#include <cstring>

#include "commApp/CommLock.h"
#include "commApp/Protocol/Protocol.h"
#include "qxBaseApp/qxRegister.h"
#include "qxFile/qxFile.h"
#include "tubeApp/enronIfcApp/EnronIfcApp.h"
#include "tubeApp/tubeApp/tubeApp.h"
#include "qxCommon/ByteHelpers.h"

namespace {

// The register of events whose code the meter run's table does not know.
constexpr uint16_t kUnknownEventRegister = 7129;
constexpr uint32_t kRecordMax = 256;

// Event record of a meter run.
constexpr uint32_t kEvTime = 0;
// The fields are packed without alignment: the code fills bytes 7 and 8, the old value bytes 9 to
// 12 and the new value bytes 13 to 16. A usable record therefore has at least 17 bytes.
constexpr uint32_t kEvCode = 7;
constexpr uint32_t kEvOld = 9;
constexpr uint32_t kEvNew = 13;
constexpr uint32_t kEvNeed = 17;

template <typename T>
T At(const uint8_t* p, uint32_t offset)
{
    return LoadLe<T>(p, offset);
}

void PutFloat(uint8_t* out, float v)
{
    std::memcpy(out, &v, 4);
}

}  // namespace

// ---- Archives --------------------------------------------------------------------------------

uint16_t CEnronIfcApp::ArchiveIndex()
{
    std::shared_ptr<CProtocol> p = GetProtocol();
    uint16_t v = 0;
    // The index is kept by the protocol, not by this app. Without a protocol, or when the reply is
    // not exactly two bytes, index 0 is used.
    if (p && p->RegisterGet(1, 11, &v, RegAccess(2)) != 2)
        v = 0;
    return v;
}

void CEnronIfcApp::SetArchiveIndex(uint16_t index)
{
    if (std::shared_ptr<CProtocol> p = GetProtocol())
        p->RegisterSet(1, 11, &index, RegAccess(2));
}

// Returns the number of bytes put into out, or 0 when there is nothing to deliver. The meter is
// read with the app lock released, so the device table may shrink on the way and d is checked
// again before m_devices is written.
int CEnronIfcApp::ReadArchive(uint8_t d, bool daily, void* out, const RegAccess& access)
{
    if (d >= m_devices.size())
        return 0;
    const uint8_t cls = DeviceClass(d);
    if (cls != kEnronClassDifferential && cls != kEnronClassLinear)
        return 0;
    const uint16_t c = MeterU16(d, 1, daily ? 7 : 8);
    // MeterU16 gives 0 for a failed read too, so this covers both an unreadable meter and one
    // without such an archive.
    if (c == 0)
        return 0;
    const uint16_t r = ArchiveIndex();
    if (r >= EnronWrap(c) || r > c)
        return 0;
    // Index r names slot r - 1 (index 0 slot 0): the newest record there.
    const uint32_t slot = r == 0 ? 0 : r - 1u;
    const uint16_t counter = MeterU16(d, 1, daily ? 16 : 17);
    // The meter is asked by sequence number, so the slot has to be translated with the meter's
    // counter and the capacity. Index 5 asks for slot 4, index 1 for slot 0.
    const uint32_t seq = EnronSequenceOfSlot(slot, counter, c);
    uint8_t rec[kRecordMax] = {};
    const int n = MeterGet(d, daily ? 84 : 85, static_cast<uint16_t>(seq), rec, sizeof rec);
    if (n <= 0)
        return 0;
    const float atm = MeterFloat(d, 3, 16);
    const std::vector<uint8_t> a = EnronArchiveRecord(cls, daily, rec, static_cast<uint32_t>(n), atm);
    if (a.empty() || d >= m_devices.size())
        return 0;
    m_devices[d].archiveIndex = r;
    return RegPut(out, access, a.data(), static_cast<uint32_t>(a.size()));
}

// ---- Event ring ------------------------------------------------------------------------------

uint8_t CEnronIfcApp::RingDevice(uint8_t d) const
{
    // With event mode 0 the devices share the ring of device 0; in other modes each device has its
    // own. Ring indices, log file and capacity must be taken from this device, not from d.
    return m_eventMode != 0 ? d : 0;
}

uint16_t CEnronIfcApp::EventCapacity(uint8_t d)
{
    return MeterU16(d, 1, 9);
}

EnronRing CEnronIfcApp::Ring(uint8_t d) const
{
    EnronRing r;
    if (d < m_devices.size()) {
        const EnronDeviceRecord& x = m_devices[d];
        r.write = x.writeIndex;
        r.read = x.readIndex;
        r.batchEnd = x.batchEnd;
        r.unread = x.unread;
    }
    return r;
}

void CEnronIfcApp::StoreRing(uint8_t d, const EnronRing& r)
{
    if (d >= m_devices.size())
        return;
    EnronDeviceRecord& x = m_devices[d];
    x.writeIndex = r.write;
    x.readIndex = r.read;
    x.batchEnd = r.batchEnd;
    x.unread = r.unread;
    // The float copy is what array 106 returns, so it has to change together with unread.
    x.unreadF = static_cast<float>(r.unread);
}

void CEnronIfcApp::Recount(uint8_t d, uint16_t capacity)
{
    EnronRing r = Ring(d);
    EnronRecount(&r, capacity);
    StoreRing(d, r);
}

// Empties the ring by setting the three indices to the same value. For a bound device that is the
// meter's current event sequence: with the meter at 37, events up to 37 count as done and capture
// goes on with 38.
void CEnronIfcApp::ResetRing(uint8_t d)
{
    const bool bound = DeviceClass(d) != kEnronClassNone;
    const uint16_t s = bound ? MeterU16(d, 1, 18) : 0;
    if (d >= m_devices.size())
        return;
    EnronRing r;
    r.write = r.read = r.batchEnd = s;
    StoreRing(d, r);
    // An unbound device stays unknown here, so CaptureEvents picks its starting point on first
    // use.
    m_capture[d] = Capture{bound, s};
}

// Turns a meter run's event record into the logged form. Returns false when the record is too
// short; an unknown code still gives an event.
bool CEnronIfcApp::ConvertEvent(uint8_t d, const uint8_t* rec, uint32_t size, EnronEvent* e)
{
    if (size < kEvNeed)
        return false;
    *e = EnronEvent{};
    const uint32_t time = At<uint32_t>(rec, kEvTime);
    const uint16_t code = At<uint16_t>(rec, kEvCode);
    e->date = EnronDate(time);
    e->time = EnronTime(time);
    e->status = kEnronEventStatus;
    uint8_t type = 0;
    {
        // The app number is copied while the lock is held, because m_devices must not be read
        // after the release below.
        uint8_t app = d < m_devices.size() ? m_devices[d].meterApp : 0;
        AppLockReleased released(this);
        PinnedApp pinned(app);
        if (auto* run = dynamic_cast<CtubeApp*>(pinned.get()))
            type = run->GetEventValueType(code);
    }
    // Type 0 also results when the app is not a meter run. The code is kept as a negative old
    // value: code 300 is logged as -300.0 under the unknown-event register.
    if (type == 0) {
        e->reg = kUnknownEventRegister;
        PutFloat(e->newValue, 0.0f);
        PutFloat(e->oldValue, -static_cast<float>(code));
        return true;
    }
    bool ok = false;
    // The result flag is not needed: a map that cannot be read gives register 0 and the event is
    // still logged.
    e->reg = EventRegister(d, code, &ok);
    const uint8_t* oldV = rec + kEvOld;
    const uint8_t* newV = rec + kEvNew;
    switch (type) {
    case 1:
        PutFloat(e->oldValue, static_cast<float>(oldV[0]));
        PutFloat(e->newValue, static_cast<float>(newV[0]));
        break;
    // Integers become floats by value, since the host reads both value fields as numbers.
    case 3: case 4:
        PutFloat(e->oldValue, static_cast<float>(At<int32_t>(oldV, 0)));
        PutFloat(e->newValue, static_cast<float>(At<int32_t>(newV, 0)));
        break;
    case 6:
        // Here one time stamp is spread over both fields: its date goes into the old value and its
        // time into the new one.
        if (code == 1) {
            const uint32_t old = At<uint32_t>(oldV, 0);
            PutFloat(e->oldValue, EnronDate(old));
            PutFloat(e->newValue, EnronTime(old));
            break;
        }
        [[fallthrough]];
    // These four bytes are copied unchanged, without a conversion that would alter their bits.
    case 2: case 5: case 7: case 8:
        std::memcpy(e->oldValue, oldV, 4);
        std::memcpy(e->newValue, newV, 4);
        break;
    default:
        break;
    }
    return true;
}

// Writes one event at the write index and then advances it. If the file work fails the index
// stays, so the slot is used again by the next event.
bool CEnronIfcApp::AppendEvent(uint8_t rd, uint16_t capacity, const EnronEvent& e)
{
    if (capacity == 0 || rd >= m_devices.size())
        return false;
    const std::string path = DevicePath(kEnronEventLogFile, rd);
    EnronRing r = Ring(rd);
    bool ok = false;
    {
        AppLockReleased released(this);
        OSAL_FILE f = FileExists(path.c_str()) ? FileOpen(path.c_str()) : FileCreate(path.c_str(), kFileAttrNormal);
        if (FileHandleValid(f)) {
            // The log has one fixed slot per event, so a file of another size is brought to the
            // ring's size first. With capacity 100, write index 130 lands in slot 30.
            const int64_t size = int64_t{capacity} * kEnronEventBytes;
            if (FileGetSize(f) == size || FileTruncate(f, size))
                ok = FileWrite(f, &e, sizeof e, int64_t{r.write % capacity} * kEnronEventBytes) == sizeof e;
            // FileClose stands first so that the file is closed even after a failed write.
            ok = FileClose(f) && ok;
        }
    }
    if (!ok || rd >= m_devices.size())
        return false;
    // The ring is read again because it may have changed while the lock was released for the file.
    r = Ring(rd);
    r.write = EnronNextIndex(r.write, capacity);
    StoreRing(rd, r);
    return true;
}

// Copies the events a meter has recorded since the last capture into the ring. The sequence
// numbers wrap, so distances are taken modulo the wrap value. The first device bound to the meter
// is the one served.
void CEnronIfcApp::CaptureEvents(uint8_t meterApp)
{
    if (meterApp == 0)
        return;
    uint8_t d = 0;
    for (; d < m_devices.size(); ++d)
        if (m_devices[d].meterApp == meterApp && DeviceClass(d) != kEnronClassNone)
            break;
    if (d >= m_devices.size())
        return;
    const uint8_t rd = RingDevice(d);
    const uint16_t c = EventCapacity(d);
    // The shared ring has the capacity of device 0, which can differ from that of the meter being
    // read.
    const uint16_t ringCapacity = rd == d ? c : EventCapacity(rd);
    const uint16_t newest = MeterU16(d, 1, 18);
    if (d >= m_devices.size() || c == 0)
        return;
    Capture& cap = m_capture[d];
    // On the first capture, a device with its own ring resumes from the saved write index, which
    // follows the meter's sequence. A shared ring mixes several meters, so its index says nothing
    // about this one and capture starts at the newest event.
    if (!cap.known) {
        cap.known = true;
        cap.lastSeq = rd == d ? m_devices[d].writeIndex : newest;
    }
    const uint32_t wrap = EnronWrap(c);
    uint32_t last = cap.lastSeq % wrap;
    // Adding wrap keeps the difference from going below zero. If wrap were 1000, last 998 and
    // newest 2, fresh would be 4: events 999, 0, 1 and 2.
    uint32_t fresh = (newest + wrap - last) % wrap;
    if (fresh == 0)
        return;
    // Every event since the last one captured, at most a ring's worth.
    if (fresh > c) {
        // Older events no longer fit in the meter's ring, so the start moves to c events before
        // the newest.
        last = (newest + wrap - c) % wrap;
        fresh = c;
    }
    for (uint32_t i = 1; i <= fresh; ++i) {
        const auto seq = static_cast<uint16_t>((last + i) % wrap);
        uint8_t rec[kRecordMax] = {};
        const int n = MeterGet(d, 83, seq, rec, sizeof rec);
        EnronEvent e{};
        // A record that cannot be read or converted is passed over so that the ones behind it are
        // still logged.
        if (n <= 0 || d >= m_devices.size() || !ConvertEvent(d, rec, static_cast<uint32_t>(n), &e))
            continue;
        AppendEvent(rd, ringCapacity, e);
    }
    if (d >= m_devices.size())
        return;
    // The entry is looked up anew instead of through cap: the lock was released in the loop, and
    // SetDeviceCount may have reassigned m_capture since.
    m_capture[d].lastSeq = newest;
    Recount(rd, ringCapacity);
    SaveDevice(rd);
}

// Delivers the unread events, at most one batch, without consuming them. The read index stays
// until Acknowledge, so a host that lost the answer can read again.
int CEnronIfcApp::ReadBatch(uint8_t d, void* out, const RegAccess& access)
{
    if (d >= m_devices.size() || DeviceClass(d) == kEnronClassNone)
        return 0;
    const uint8_t rd = RingDevice(d);
    const uint16_t c = EventCapacity(rd);
    if (rd >= m_devices.size())
        return 0;
    Recount(rd, c);
    EnronRing r = Ring(rd);
    if (r.read == r.write || c == 0)
        return 0;
    const uint32_t wrap = EnronWrap(c);
    std::vector<uint8_t> batch;
    const std::string path = DevicePath(kEnronEventLogFile, rd);
    uint16_t i = r.read;
    {
        AppLockReleased released(this);
        OSAL_FILE f = FileOpenRead(path.c_str());
        // Reading ends at the write index, at a full batch or at the first short read; what was
        // read before that is still delivered.
        while (FileHandleValid(f) && i != r.write && i < wrap && batch.size() < kEnronBatchEvents * kEnronEventBytes) {
            uint8_t one[kEnronEventBytes] = {};
            if (FileRead(f, one, sizeof one, int64_t{i % c} * kEnronEventBytes) != sizeof one)
                break;
            batch.insert(batch.end(), one, one + sizeof one);
            i = EnronNextIndex(i, c);
        }
        FileClose(f);
    }
    if (rd >= m_devices.size())
        return 0;
    // This remembers how far the batch went, for Acknowledge. With read 10 and write 14, and room
    // for four events, it becomes 14 and the events go out as 13, 12, 11, 10.
    m_devices[rd].batchEnd = i;
    // Newest first: the slave reverses the whole value.
    const size_t records = batch.size() / kEnronEventBytes;
    std::vector<uint8_t> reversed(batch.size());
    for (size_t k = 0; k < records; ++k)
        std::memcpy(&reversed[k * kEnronEventBytes], &batch[(records - 1 - k) * kEnronEventBytes], kEnronEventBytes);
    SaveDevice(rd);
    if (reversed.empty())
        return 0;
    return RegPut(out, access, reversed.data(), static_cast<uint32_t>(reversed.size()));
}

// Computes the length ReadBatch would have, so that RegisterSize can report it before the read. It
// takes the lock itself because RegisterSize calls it without one.
uint16_t CEnronIfcApp::BatchBytes(uint8_t d)
{
    AppLockHold lock(this);
    if (d >= m_devices.size() || DeviceClass(d) == kEnronClassNone)
        return 0;
    const uint8_t rd = RingDevice(d);
    const uint16_t c = EventCapacity(rd);
    if (rd >= m_devices.size())
        return 0;
    Recount(rd, c);
    const auto n = static_cast<uint16_t>(kEnronEventBytes * std::min<uint32_t>(m_devices[rd].unread, kEnronBatchEvents));
    // The length is stored with the device asked, even when the events lie in the shared ring.
    m_devices[d].batchBytes = n;
    SaveDevice(d);
    return n;
}

void CEnronIfcApp::Acknowledge(uint8_t d)
{
    if (d >= m_devices.size() || DeviceClass(d) == kEnronClassNone)
        return;
    const uint8_t rd = RingDevice(d);
    const uint16_t c = EventCapacity(rd);
    if (rd >= m_devices.size())
        return;
    EnronDeviceRecord& x = m_devices[rd];
    // Equal indices mean that no delivered batch is waiting, so a repeated acknowledgement changes
    // nothing.
    if (x.readIndex != x.batchEnd) {
        x.readIndex = x.batchEnd;
        m_devices[d].meterChanged = 0;
    }
    Recount(rd, c);
    SaveDevice(rd);
}

// ---- Event register maps ------------------------------------------------------------------------

uint16_t CEnronIfcApp::EventRegister(uint8_t d, uint16_t code, bool* ok)
{
    *ok = false;
    if (code >= kEnronEventCodes)
        return 0;
    const std::string path = DevicePath(kEnronEventMapFile, d);
    uint16_t v = 0;
    {
        // The map is a plain array of 16-bit registers indexed by code: code 120 is at byte 240.
        AppLockReleased released(this);
        *ok = !path.empty() && FileRead(path.c_str(), &v, 2, int64_t{code} * 2) == 2;
    }
    if (!*ok)
        return 0;
    // A zero entry means that the code has no register of its own and stands for itself. ok tells
    // this apart from a failed read, which also returns 0 above.
    return v == 0 ? code : v;
}

bool CEnronIfcApp::SetEventRegister(uint8_t d, uint16_t code, uint16_t reg)
{
    if (code >= kEnronEventCodes)
        return false;
    const std::string path = DevicePath(kEnronEventMapFile, d);
    if (path.empty())
        return false;
    AppLockReleased released(this);
    OSAL_FILE f = FileExists(path.c_str()) ? FileOpen(path.c_str()) : FileCreate(path.c_str(), kFileAttrNormal);
    if (!FileHandleValid(f))
        return false;
    // A new or wrongly sized map is brought to full size first, so that later reads of other codes
    // stay inside the file.
    bool ok = FileGetSize(f) == kEnronEventMapBytes || FileTruncate(f, kEnronEventMapBytes);
    ok = ok && FileWrite(f, &reg, 2, int64_t{code} * 2) == 2;
    return FileClose(f) && ok;
}

void CEnronIfcApp::WriteDefaultEventMap(uint8_t d, uint8_t block)
{
    if (DeviceClass(d) == kEnronClassNone)
        return;
    const std::vector<uint16_t> map = EnronDefaultEventMap(block);
    const std::string path = DevicePath(kEnronEventMapFile, d);
    if (path.empty())
        return;
    AppLockReleased released(this);
    // This replaces the whole map, including entries set through SetEventRegister. The default map
    // must hold at least kEnronEventMapBytes bytes.
    FileWriteAtomic(path.c_str(), map.data(), kEnronEventMapBytes);
}

uint16_t CEnronIfcApp::EventRegisterOf(uint8_t app, uint16_t code)
{
    AppLockHold lock(this);
    for (uint8_t d = 0; d < m_devices.size(); ++d) {
        if (m_devices[d].meterApp != app || app == 0)
            continue;
        bool ok = false;
        const uint16_t v = EventRegister(d, code, &ok);
        // The first device bound to the app decides; 0xFFFF means that there is none or that its
        // map cannot be read.
        return ok ? v : 0xFFFF;
    }
    return 0xFFFF;
}

void CEnronIfcApp::SetEventMode(uint8_t mode)
{
    // While the ring was shared, the other devices' indices were not kept up, so on leaving mode 0
    // the rings start empty at their meters' current sequence.
    if (mode != 0 && m_eventMode == 0)
        for (uint8_t d = 0; d < m_devices.size(); ++d)
            ResetRing(d);
    m_eventMode = mode;
}

// ---- Event items of the device arrays ---------------------------------------------------------

int CEnronIfcApp::GetEventItem(uint8_t array, uint8_t d, uint32_t item, void* out, const RegAccess& access)
{
    switch (array) {
    case 105: {
        const EnronDeviceRecord& x = m_devices[d];
        uint16_t v = 0;
        switch (item) {
        case 0: v = x.meterChanged; break;
        case 1: v = 0; break;
        case 2: v = x.batchEnd; break;
        case 3: v = x.readIndex; break;
        case 4: v = x.unread; break;
        case 5: v = x.writeIndex; break;
        case 6: v = x.hostWord; break;
        case 7:
            // The protocol holds the valid index; the device record is just a copy for saving.
            v = ArchiveIndex();
            if (d < m_devices.size())
                m_devices[d].archiveIndex = v;
            break;
        case 8: v = x.codeSelector; break;
        case 9: {
            bool ok = false;
            // Item 8 selects the event code and item 9 reads or writes the register of that code.
            v = EventRegister(d, x.codeSelector, &ok);
            break;
        }
        default: return 0;
        }
        return RegPutValue(out, access, v);
    }
    case 106: {
        if (DeviceClass(d) == kEnronClassNone)
            return 0;
        float v = 0;
        if (item == 2) {
            const uint8_t rd = RingDevice(d);
            // The count is refreshed first, since the indices can be written by the host.
            Recount(rd, EventCapacity(rd));
            if (rd >= m_devices.size())
                return 0;
            v = m_devices[rd].unreadF;
            SaveDevice(rd);
        } else {
            const bool daily = item == 0;
            const uint16_t c = MeterU16(d, 1, daily ? 7 : 8);
            const uint16_t s = MeterU16(d, 1, daily ? 16 : 17);
            v = EnronArchivePointer(c, s);
            if (d >= m_devices.size())
                return 0;
            if (daily)
                m_devices[d].dailyPointer = v;
            else
                m_devices[d].hourlyPointer = v;
        }
        return RegPutValue(out, access, v);
    }
    case 121: {
        bool ok = false;
        const uint16_t v = EventRegister(d, static_cast<uint16_t>(item), &ok);
        return RegPutValue(out, access, v);
    }
    case 122:
        return RegPutValue(out, access, BatchBytes(d));
    default:
        return 0;
    }
}

int CEnronIfcApp::SetEventItem(uint8_t array, uint8_t d, uint32_t item, const void* in, const RegAccess& access)
{
    uint16_t v = 0;
    // At most two bytes are taken; after a one-byte write the other byte of v stays zero.
    std::memcpy(&v, in, std::min<uint32_t>(access.size, 2));
    switch (array) {
    case 105: {
        EnronDeviceRecord& x = m_devices[d];
        switch (item) {
        case 1:
            // Just the value 1 acknowledges; other values are accepted without effect.
            if (v == 1)
                Acknowledge(d);
            return 2;
        case 2: x.batchEnd = v; return 2;
        case 3: x.readIndex = v; return 2;
        case 4: x.unread = v; x.unreadF = v; return 2;
        case 6: x.hostWord = v; return 2;
        case 7:
            x.archiveIndex = v;
            SetArchiveIndex(v);
            return 2;
        case 8: x.codeSelector = v; return 2;
        case 9: return SetEventRegister(d, x.codeSelector, v) ? 2 : 0;
        default: return 0;
        }
    }
    case 121:
        return SetEventRegister(d, static_cast<uint16_t>(item), v) ? 2 : 0;
    default:
        return 0;
    }
}
