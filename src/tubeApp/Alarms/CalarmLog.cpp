/*
 * Keeps alarm records in a ring file, where a record with sequence s lies in slot s % capacity.
 * New records are numbered, stamped and queued under m_lock; WriteQueued later moves them to their
 * slots and then saves the header (newest sequence, count) and the configuration (capacity) if
 * they changed. Readers drain the queue first, so they see what was just queued. Requests by days
 * or time are turned into sequences and then clipped to what the ring holds. m_writeLock keeps
 * drain and resize apart and is taken before m_lock, never after it.
 */
#include "tubeApp/Alarms/CalarmLog.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "commApp/Protocol/qxProtocol/QxRecordRequest.h"
#include "qxBaseApp/qxBaseApp.h"
#include "qxCommon/TimeUtils.h"
#include "qxFile/qxFile.h"

namespace {

constexpr uint32_t kCfgLengthWord = 95;

void PutU16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void PutU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t GetU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// The first four bytes hold the CRC itself and are left out, so the header has to be complete
// before this is called for writing.
uint32_t HeaderCrc(const uint8_t* header)
{
    return static_cast<uint32_t>(crc32(0L, header + 4, kAlarmLogHeaderSize - 4));
}

// At most 12 characters, zero-filled, not terminated when 12 long.
void PutName12(uint8_t* p, const std::string& s)
{
    std::memset(p, 0, 12);
    std::memcpy(p, s.data(), std::min<size_t>(s.size(), 12));
}

// After max comes 0. The >= also brings a sequence beyond max back into the range.
uint16_t Next(uint16_t seq, uint16_t max) { return seq >= max ? 0 : static_cast<uint16_t>(seq + 1); }
uint16_t Prev(uint16_t seq, uint16_t max) { return seq == 0 ? max : static_cast<uint16_t>(seq - 1); }

}  // namespace

// Gives the largest multiple of the capacity that fits 65535, less one. For 1000 that is 65 * 1000
// - 1 = 64999, so the step from 64999 to 0 goes from slot 999 to slot 0. A wrap at any other point
// would break the order of the slots.
uint16_t AlarmMaxSequence(uint16_t capacity)
{
    if (capacity == 0)
        return 0;
    return static_cast<uint16_t>((65535u / capacity) * capacity - 1u);
}

// The check byte is computed with its own place set to zero, as in QueueRecord. Working on a copy
// leaves the caller's record untouched.
bool AlarmRecordCheckValid(const uint8_t* record)
{
    uint8_t copy[kAlarmRecordSize];
    std::memcpy(copy, record, sizeof copy);
    copy[kAlarmRecCheck] = 0;
    return CalcCheckByte(copy, sizeof copy) == record[kAlarmRecCheck];
}

// The configuration comes first because the header's count and newest sequence are limited by the
// capacity. If the header cannot be used, they are rebuilt from the records.
CalarmLog::CalarmLog(AlarmLogOwner owner) : m_owner(std::move(owner))
{
    m_queue.SetCapacity(kAlarmLogQueueLimit);
    if (LoadConfig()) {
        if (!ReadFileHeader() && m_capacity > 0)
            RebuildFromSlots();
    } else {
        // Capacity 0 means no log: QueueRecord then drops what it is given.
        m_capacity = 0;
    }
}

CalarmLog::~CalarmLog() = default;

uint32_t CalarmLog::Now() const { return m_owner.clock ? m_owner.clock() : GetLocalSeconds(); }

// ---- Configuration file -----------------------------------------------------------------------------

// Own header rules: the length word (95 in a 9-byte file) is written as
// the device always did but never trusted; the read is bounded by the file.
bool CalarmLog::LoadConfig()
{
    uint8_t b[kAlarmLogConfigSize] = {};
    const int64_t size = FileGetSize(m_owner.cfgPath.c_str());
    if (size < 7)
        return false;
    const uint32_t got = FileRead(m_owner.cfgPath.c_str(), b, sizeof b, 0);
    // Refuses a file of another app type or one with 1 in the word after the type; WriteConfig
    // writes 0 there.
    if (got < 7 || b[0] != m_owner.type || GetU16(b + 1) == 1)
        return false;
    // A file of 7 or 8 bytes is accepted but has no full capacity word, so the capacity becomes 0.
    m_capacity = got >= kAlarmLogConfigSize ? std::min<uint16_t>(GetU16(b + 7), kAlarmLogMaxCapacity) : 0;
    return true;
}

// A replacing write; a failed one keeps the flag for the next pass.
bool CalarmLog::WriteConfig()
{
    uint16_t capacity = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_configChanged)
            return true;
        // The flag is cleared together with taking the copy, before the write. A change made
        // during the write raises it again and is saved by the next pass.
        m_configChanged = false;
        capacity = m_capacity;
    }
    uint8_t b[kAlarmLogConfigSize] = {};
    b[0] = m_owner.type;
    PutU16(b + 1, 0);
    PutU32(b + 3, kCfgLengthWord);
    PutU16(b + 7, capacity);
    if (FileWriteAtomic(m_owner.cfgPath.c_str(), b, sizeof b))
        return true;
    std::lock_guard<std::mutex> g(m_lock);
    m_configChanged = true;
    return false;
}

// ---- Record file header ------------------------------------------------------------------------------

bool CalarmLog::ReadFileHeader()
{
    uint8_t h[kAlarmLogHeaderSize] = {};
    // A short read counts as a bad header just like a wrong CRC, and the members stay unchanged.
    if (FileRead(m_owner.almPath.c_str(), h, sizeof h, 0) != sizeof h || HeaderCrc(h) != GetU32(h))
        return false;
    std::lock_guard<std::mutex> g(m_lock);
    m_newest = static_cast<uint16_t>(GetU32(h + 28));
    m_count = static_cast<uint16_t>(std::min<uint32_t>(GetU32(h + 32), m_capacity));
    if (m_capacity > 0 && m_newest > AlarmMaxSequence(m_capacity))
        m_newest = AlarmMaxSequence(m_capacity);
    return true;
}

// A torn or foreign header: the newest record and the count come from the
// slots themselves (check byte right, time set), so old slots are never
// served as current. Empty only when no slot holds a record.
void CalarmLog::RebuildFromSlots()
{
    const uint16_t cap = m_capacity;
    const uint16_t max = AlarmMaxSequence(cap);
    std::vector<uint8_t> image(static_cast<size_t>(cap) * kAlarmRecordSize, 0);
    // The number of bytes read bounds the scan, so a record cut off at the end of the file is not
    // considered.
    const uint32_t got = FileRead(m_owner.almPath.c_str(), image.data(), static_cast<uint32_t>(image.size()),
                                  kAlarmLogHeaderSize);
    // Tells whether the slot of seq really holds that sequence, with a time set and a right check
    // byte. A slot still holding a record from an earlier round fails on the sequence.
    auto holds = [&](uint16_t seq, uint64_t* time) {
        const size_t at = static_cast<size_t>(seq % cap) * kAlarmRecordSize;
        if (at + kAlarmRecordSize > got)
            return false;
        const uint8_t* r = image.data() + at;
        uint64_t t = 0;
        std::memcpy(&t, r + kAlarmRecTime, 8);
        if (t == 0 || GetU16(r + kAlarmRecSequence) != seq || GetU16(r + kAlarmRecSequence) > max ||
            !AlarmRecordCheckValid(r))
            return false;
        *time = t;
        return true;
    };
    uint16_t count = 0;
    bool any = false;
    uint64_t latest = 0;
    // With no record found this stays at max, so the next record gets sequence 0.
    uint16_t newest = max;
    for (uint16_t k = 0; k < cap; ++k) {
        const size_t at = static_cast<size_t>(k) * kAlarmRecordSize;
        if (at + kAlarmRecordSize > got)
            break;
        const uint16_t seq = GetU16(image.data() + at + kAlarmRecSequence);
        uint64_t t = 0;
        // A record that does not belong in this slot under the present capacity is not counted.
        if (seq % cap != k || !holds(seq, &t))
            continue;
        ++count;
        // Only a later time replaces the choice, so among equal times the lowest slot wins here
        // and the loop below corrects it.
        if (!any || t > latest) {
            any = true;
            latest = t;
            newest = seq;
        }
    }
    // Records of one second: follow the sequence forwards.
    for (uint16_t i = 0; any && i < cap; ++i) {
        uint64_t t = 0;
        // If 7, 8 and 9 share the latest second, the scan stops at 7 and this loop moves on to 9.
        // It ends at the first slot that does not hold the next sequence.
        const uint16_t n = Next(newest, max);
        if (!holds(n, &t) || t < latest)
            break;
        newest = n;
    }
    std::lock_guard<std::mutex> g(m_lock);
    m_newest = newest;
    m_count = count;
    m_headerChanged = true;
}

bool CalarmLog::WriteFileHeader()
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_headerChanged)
            return true;
    }
    // Both callbacks run with m_lock free, so they may use accessors such as Capacity, which lock
    // it.
    const std::string station = m_owner.stationId ? m_owner.stationId() : std::string();
    const std::string name = m_owner.name ? m_owner.name() : std::string();
    uint8_t h[kAlarmLogHeaderSize] = {};
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Clearing the flag along with copying the numbers lets a record queued during the write
        // mark the header as changed again.
        m_headerChanged = false;
        PutU32(h + 24, m_capacity);
        PutU32(h + 28, m_newest);
        PutU32(h + 32, m_count);
    }
    PutU32(h + 4, kAlarmLogHeaderSize);
    PutU32(h + 8, 6000);
    PutU32(h + 12, Now());
    PutU32(h + 20, 6001);
    PutU32(h + 36, kAlarmRecordSize);
    PutName12(h + 40, station);
    PutName12(h + 52, name);
    h[64] = m_owner.appNo;
    h[65] = m_owner.type;
    // This has to be the last store into the header, since the CRC covers everything behind it.
    PutU32(h, HeaderCrc(h));
    OSAL_FILE f = FileOpen(m_owner.almPath.c_str());
    const bool ok = FileHandleValid(f) && FileWrite(f, h, sizeof h, 0) == sizeof h;
    if (FileHandleValid(f) && !FileClose(f))
        return false;
    if (!ok) {
        std::lock_guard<std::mutex> g(m_lock);
        m_headerChanged = true;
    }
    return ok;
}

// Starts an empty log file, or deletes it for capacity 0. It takes m_lock itself, so the caller
// must not hold it, and it leaves m_capacity to the caller.
void CalarmLog::ResetFile(uint16_t capacity)
{
    capacity = std::min(capacity, kAlarmLogMaxCapacity);
    if (capacity == 0) {
        FileDelete(m_owner.almPath.c_str());
    } else {
        OSAL_FILE f = FileCreateAllocated(m_owner.almPath.c_str(), kAlarmLogHeaderSize);
        if (FileHandleValid(f))
            FileClose(f);
    }
    std::lock_guard<std::mutex> g(m_lock);
    // The newest sequence is set to the end of the range so that the first record gets 0 and lands
    // in slot 0. NormalizeRange depends on this when it tests slot 0 for an empty log.
    m_newest = AlarmMaxSequence(capacity);
    m_count = 0;
    m_configChanged = true;
    m_headerChanged = true;
}

// ---- Accessors ------------------------------------------------------------------------------------------

uint16_t CalarmLog::Capacity()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_capacity;
}
// Changes the field alone; file, numbering and change flags are left to ResizeFile.
void CalarmLog::SetCapacityField(uint16_t capacity)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_capacity = std::min(capacity, kAlarmLogMaxCapacity);
}
uint16_t CalarmLog::NewestSequence()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_newest;
}
uint16_t CalarmLog::RecordCount()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_count;
}
uint16_t CalarmLog::GetMaxSequence()
{
    std::lock_guard<std::mutex> g(m_lock);
    return AlarmMaxSequence(m_capacity);
}

// ---- Resize ------------------------------------------------------------------------------------------------

bool CalarmLog::Resize(uint16_t capacity)
{
    ResizeFile(capacity);
    return true;
}

// Changes the capacity and keeps the records only where their slots stay valid; otherwise the log
// starts empty. Returns the capacity after limiting it.
uint16_t CalarmLog::ResizeFile(uint16_t n)
{
    n = std::min(n, kAlarmLogMaxCapacity);
    // Not while a drain writes slots or holds a queued buffer.
    std::unique_lock<std::mutex> writer(m_writeLock);
    uint16_t old = 0;
    uint16_t newest = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        old = m_capacity;
        newest = m_newest;
        if (n == old)
            return n;
    }
    bool emptied = false;
    if (n == 0) {
        ResetFile(0);
        emptied = true;
    } else {
        OSAL_FILE f = FileOpen(m_owner.almPath.c_str());
        if (!FileHandleValid(f)) {
            ResetFile(n);
            // With newest below both capacities, sequences 0 to newest lie in slots of the same
            // number before and after. From 100 to 60 with newest 40, record 40 stays in slot 40.
            // From 100 to 200 with newest 140, record 140 lies in slot 40 but would be sought in
            // slot 140, so the log is emptied.
            emptied = true;
        } else if (old > 0 && newest < old && newest < n) {
            const int64_t want = kAlarmLogHeaderSize + static_cast<int64_t>(kAlarmRecordSize) * n;
            const int64_t size = FileGetSize(f);
            if (want > size)
                FileAllocate(f, want - size);
            else
                FileTruncate(f, want);
            FileClose(f);
            std::lock_guard<std::mutex> g(m_lock);
            m_configChanged = true;
            m_headerChanged = true;
        } else {
            // Cutting to zero first removes records placed by the old capacity before the space
            // for the new one is allocated.
            FileTruncate(f, 0);
            FileAllocate(f, kAlarmLogHeaderSize + static_cast<int64_t>(kAlarmRecordSize) * n);
            FileClose(f);
            std::lock_guard<std::mutex> g(m_lock);
            m_newest = AlarmMaxSequence(n);
            m_count = 0;
            m_configChanged = true;
            m_headerChanged = true;
            emptied = true;
        }
    }
    // Records queued under the old numbering would land in the new log.
    if (emptied)
        m_queue.Clear();
    {
        std::lock_guard<std::mutex> g(m_lock);
        // The capacity changes only after the file has its new shape, while m_writeLock still
        // holds off a drain.
        m_capacity = n;
        if (n == 0)
            m_newest = 0;
        m_count = std::min(m_count, n);
    }
    writer.unlock();
    // A host's setting is kept at once, whatever the mode.
    WriteFileHeader();
    // Each branch above has raised both change flags, so header and configuration are written here
    // unless a drain has just done it.
    WriteConfig();
    return n;
}

// ---- Writing -----------------------------------------------------------------------------------------------

void CalarmLog::QueueAlarm(const char* text, const uint8_t oldValue[8], const uint8_t newValue[8],
                           int16_t valueType, uint8_t state, uint16_t alarmNumber)
{
    // Sequence, time and check byte stay zero here; QueueRecord fills them in. The caller has to
    // pass eight readable bytes for each value, even for a narrower type.
    uint8_t r[kAlarmRecordSize] = {};
    r[kAlarmRecState] = state;
    PutU16(r + kAlarmRecValueType, static_cast<uint16_t>(valueType));
    PutU16(r + kAlarmRecNumber, alarmNumber);
    std::memcpy(r + kAlarmRecOld, oldValue, 8);
    std::memcpy(r + kAlarmRecNew, newValue, 8);
    if (text != nullptr)
        std::strncpy(reinterpret_cast<char*>(r + kAlarmRecText), text, kAlarmRecTextSize);
    r[96] = 0;
    QueueRecord(r);
}

// Numbered under the lock: the scan and the self-test queue from two
// threads.
void CalarmLog::QueueRecord(const uint8_t* record)
{
    uint8_t r[kAlarmRecordSize];
    std::memcpy(r, record, sizeof r);
    std::lock_guard<std::mutex> g(m_lock);
    // Without a log the record is dropped and no sequence is used up.
    if (m_capacity == 0)
        return;
    m_newest = Next(m_newest, AlarmMaxSequence(m_capacity));
    PutU16(r + kAlarmRecSequence, m_newest);
    // The clock is called with m_lock held, so it must not call back into a method of this log
    // that locks it.
    PutU32(r + kAlarmRecTime, Now());
    PutU32(r + kAlarmRecTime + 4, 0);
    r[kAlarmRecCheck] = 0;
    // Computed last, because it covers the sequence and the time.
    r[kAlarmRecCheck] = CalcCheckByte(r, sizeof r);
    // Pushing before the lock is released keeps the queue in sequence order.
    m_queue.PushData(r, sizeof r);
}

// Moves the queue into the file and then saves header and configuration if changed. Returns false
// if opening or any of the writes failed.
bool CalarmLog::WriteQueued()
{
    // The capacity cannot change while the drain runs (ResizeFile waits).
    std::lock_guard<std::mutex> writer(m_writeLock);
    uint16_t capacity = 0;
    uint16_t count = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        capacity = m_capacity;
        count = m_count;
    }
    bool ok = true;
    if (capacity != 0 && !m_queue.IsEmpty()) {
        if (!FileExists(m_owner.almPath.c_str()))
            ResetFile(capacity);
        OSAL_FILE f = FileOpen(m_owner.almPath.c_str());
        if (!FileHandleValid(f)) {
            ok = false;
        } else {
            // The buffer is only looked at here and popped after its write, so a failed write
            // leaves it at the front for the next pass.
            while (CFileBuffer* b = m_queue.Front()) {
                // A buffer without data or of another size is discarded unwritten.
                if (b->GetData() != nullptr && b->GetSize() == kAlarmRecordSize) {
                    const uint16_t seq = GetU16(b->GetData() + kAlarmRecSequence);
                    // At capacity 100, sequence 250 goes to slot 50, over record 150.
                    const int64_t at = kAlarmLogHeaderSize + static_cast<int64_t>(kAlarmRecordSize) * (seq % capacity);
                    if (FileWrite(f, b->GetData(), kAlarmRecordSize, at) != kAlarmRecordSize) {
                        ok = false;
                        break;
                    }
                    // Once the ring is full the count stays at the capacity, as each new record
                    // replaces an old one.
                    if (count < capacity)
                        ++count;
                }
                delete m_queue.Pop();
            }
            FileClose(f);
            m_queue.Signal();
            std::lock_guard<std::mutex> g(m_lock);
            m_count = std::min(count, m_capacity);
            m_headerChanged = true;
        }
    }
    // The call stands before ok so that the header is still written after a failed record; the
    // other order would skip it. The same holds for the configuration.
    ok = WriteFileHeader() && ok;
    ok = WriteConfig() && ok;
    return ok;
}

// Queues 21 records that cover the alarm value types; they reach the file with the next drain.
void CalarmLog::WriteTestRecords()
{
    struct Sample {
        const char* text;
        int16_t type;
        uint8_t state;
        uint16_t number;
    };
    static const Sample kSamples[21] = {
        {"Alarm 1 String", kAlarmValString, 0, 0},     {"Alarm 2 String", kAlarmValString, 1, 1},
        {"Alarm 3 uint8", kAlarmValUChar, 0, 2},       {"Alarm 4 int8", kAlarmValSChar, 1, 3},
        {"Alarm 5 uint16", kAlarmValUInt, 0, 4},       {"Alarm 6 int16", kAlarmValSInt, 1, 5},
        {"Alarm 7 uint32", kAlarmValULong, 0, 6},      {"Alarm 8 int32", kAlarmValSLong, 1, 7},
        {"Alarm 9 uint64", kAlarmValUInt64, 0, 8},     {"Alarm 10 int64", kAlarmValSInt64, 1, 9},
        {"Alarm 11 float32", kAlarmValFloat, 0, 10},   {"Alarm 12 float64", kAlarmValDouble, 1, 11},
        {"Alarm 13 Register32", kAlarmValRegister, 1, 11}, {"Alarm 14 bool8", kAlarmValBool, 1, 11},
        {"Alarm 15 aiStruct", kAlarmValAiStruct, 1, 11}, {"Alarm 16 Date32", kAlarmValTime, 1, 11},
        {"Alarm 17 Date64", kAlarmValLongTime, 1, 11}, {"Alarm 18 Invalid", kAlarmValInvalid, 1, 11},
        {"Alarm 19 bit16", kAlarmValBit16, 0, 2},      {"Alarm 20 bit32", kAlarmValBit32, 0, 2},
        {"Alarm 21 bit64", kAlarmValBit64, 0, 2},
    };
    for (int i = 0; i < 21; ++i) {
        uint8_t o[8] = {};
        uint8_t n[8] = {};
        // Samples 2 to 9 get 13 to 20 and samples 18 to 20 get 23 to 25. For 0 and 1 the unsigned
        // sum wraps, but their cases do not use it.
        const uint64_t small = 13u + static_cast<unsigned>(i >= 18 ? i - 8 : i - 2);
        switch (i) {
        case 0: std::memcpy(o, "1234567", 7); std::memcpy(n, "1234567", 7); break;
        case 1: std::memcpy(o, "DEAD", 4); std::memcpy(n, "BEEF", 4); break;
        case 10: {
            const float a = 21.3f, b = 213.4f;
            std::memcpy(o, &a, 4);
            std::memcpy(n, &b, 4);
            break;
        }
        case 11: {
            const double a = 22.4, b = 122.4;
            std::memcpy(o, &a, 8);
            std::memcpy(n, &b, 8);
            break;
        }
        case 12: o[0] = 1; o[1] = 2; PutU16(o + 2, 3); n[0] = 4; n[1] = 5; PutU16(n + 2, 6); break;
        case 13: o[0] = 1; n[0] = 0; break;
        case 14: {
            const float a = 22.4f, b = 122.4f;
            std::memcpy(o, &a, 4);
            PutU16(o + 4, 1);
            std::memcpy(n, &b, 4);
            PutU16(n + 4, 2);
            break;
        }
        case 15: PutU32(o, kAlarmTestDate); PutU32(n, kAlarmTestDate + 100); break;
        case 16: PutU32(o, kAlarmTestDate); PutU32(n, kAlarmTestDate + 100); break;
        case 17: break;
        default: {
            // Integers 13.. / 113.. (and 23.. / 123.. for the bit forms) in
            // their own width, little-endian.
            const uint64_t a = small, b = small + 100;
            // Copying all eight bytes suits every width, because on a little-endian machine the
            // value sits in the first byte. The largest, 125, still fits a signed 8-bit type.
            std::memcpy(o, &a, 8);
            std::memcpy(n, &b, 8);
            break;
        }
        }
        QueueAlarm(kSamples[i].text, o, n, kSamples[i].type, kSamples[i].state, kSamples[i].number);
    }
}

// ---- Reading -----------------------------------------------------------------------------------------------

// Readers drain the queue themselves: the file-queue thread runs only in
// approval mode, and a reader must not wait for it.
void CalarmLog::FlushQueue()
{
    if (!m_queue.IsEmpty())
        WriteQueued();
}

// Reads the slot that belongs to seq and returns the bytes read. The buffer is cleared first, so
// without a log the record shows time 0, which callers take as empty.
uint32_t CalarmLog::ReadSlot(uint16_t seq, uint8_t* out)
{
    const uint16_t cap = Capacity();
    std::memset(out, 0, kAlarmRecordSize);
    if (cap == 0)
        return 0;
    return FileRead(m_owner.almPath.c_str(), out, kAlarmRecordSize,
                    kAlarmLogHeaderSize + static_cast<int64_t>(kAlarmRecordSize) * (seq % cap));
}

// Returns the number of bytes available to the caller, also when out is null. At capacity 100, a
// request for 5 gives record 105 once that has been written; the sequence inside the record tells
// which one it is.
int CalarmLog::ReadRecord(uint16_t sequence, void* out, uint32_t capacity)
{
    FlushQueue();
    uint8_t r[kAlarmRecordSize];
    const uint32_t got = ReadSlot(sequence, r);
    const uint32_t n = std::min(got, capacity);
    if (out != nullptr && n != 0)
        std::memcpy(out, r, n);
    return static_cast<int>(n);
}

namespace {
uint64_t RecordTime(const uint8_t* r)
{
    uint64_t t = 0;
    std::memcpy(&t, r + kAlarmRecTime, 8);
    return t;
}
}  // namespace

// Cuts the request to the sequences held, oldest to newest, where both ranges may run over
// maxSequence to 0. Returns 1 with first, last and count set, or 0 with count 0.
int CalarmLog::ClipRequest(QtrLocateRequest& q, uint16_t oldest, uint16_t newest, uint16_t capacity,
                           uint16_t maxSequence)
{
    const uint32_t M = maxSequence;
    const uint32_t F = oldest;
    const uint32_t L = newest;
    uint32_t S = q.first;
    uint32_t E = q.last;
    auto none = [&]() {
        q.count = 0;
        return 0;
    };
    // In a wrapped log the sequences between newest and oldest are not held. With oldest 65450 and
    // newest 49, these are 50 to 65449.
    auto inGap = [&](uint32_t x) { return L < x && x < F; };
    if (S > M) {
        if (E > M)
            return none();
        S = 0;
    } else if (E > M) {
        E = M;
    }
    uint32_t first = 0;
    uint32_t last = 0;
    if (F <= L) {
        // Unwrapped log: with 10 to 50 held, a request for 5 to 20 becomes 10 to 20, and one for
        // 60 to 70 gets nothing.
        if (F > E || L < S || S > E)
            return none();
        first = std::max(S, F);
        last = std::min(E, L);
    } else if (S <= E) {
        if (S <= L) {
            first = S;
            last = inGap(E) ? L : E;
        } else if (S >= F) {
            first = S;
            last = E;
        } else {
            if (inGap(E))
                return none();
            // The start lies in the gap and the end in the older part, so the range begins at the
            // oldest record.
            first = F;
            last = E;
        }
    } else {
        // Here the request itself runs over the end of the numbering. It is refused if it starts
        // in the part after the wrap or has both ends in the part before it.
        if ((S >= F && E >= F) || S <= L)
            return none();
        if (S >= F) {
            first = S;
            last = inGap(E) ? L : E;
        } else {
            first = F;
            last = inGap(E) ? L : E;
        }
    }
    // For 65490 to 20 with maxSequence 65499 this gives 20 + 65499 + 2 - 65490 = 31: ten before
    // the wrap and 21 from 0 on.
    const uint32_t count = first <= last ? last + 1 - first : last + M + 2 - first;
    q.first = first;
    q.last = last;
    q.count = static_cast<uint16_t>(std::min<uint32_t>(count, capacity));
    return 1;
}

void CalarmLog::NormalizeRange(QtrLocateRequest& q)
{
    FlushQueue();
    uint16_t cap = 0;
    uint16_t newest = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        cap = m_capacity;
        newest = m_newest;
    }
    const uint16_t max = AlarmMaxSequence(cap);
    uint8_t r[kAlarmRecordSize];
    // Slot 0 is the first to be filled after a reset, so no time there means an empty log.
    if (cap == 0 || q.first == kQtrNone || ReadSlot(0, r) < kAlarmRecordSize || RecordTime(r) == 0) {
        q.count = 0;
        return;
    }
    uint16_t oldest = 0;
    // The slot after the newest holds the oldest record once the ring is full: at capacity 100 and
    // newest 250, slot 51 holds 151. If it is still empty, the log began at 0.
    if (ReadSlot(static_cast<uint16_t>((newest + 1u) % cap), r) == kAlarmRecordSize && RecordTime(r) != 0)
        oldest = GetU16(r + kAlarmRecSequence);
    // The markers for oldest and newest have to be replaced before ClipRequest, which compares
    // plain numbers.
    if (q.first == kQtrOldest)
        q.first = oldest;
    if (q.last == kQtrNewest)
        q.last = newest;
    ClipRequest(q, oldest, newest, cap, max);
}

// Takes q.first as a number of days and replaces it with the first sequence of that period. Once
// today's start hour has passed, 1 means since that hour today, 2 since that hour yesterday, and 0
// sets no time limit.
void CalarmLog::LocateByTime(QtrLocateRequest& q, uint8_t hour)
{
    const uint32_t now = Now();
    const uint32_t dayStart = now - now % 86400u + hour * 3600u;
    const uint32_t d = q.first;
    const bool afterHour = now % 86400u >= hour * 3600u;
    uint32_t target = 0;
    if (afterHour ? d != 0 : true) {
        // The product is formed in 64 bits, and a period reaching back before time 0 gives target
        // 0, so a large day count cannot wrap.
        const uint64_t back = 86400ull * (afterHour ? d - 1u : d);
        target = back > dayStart ? 0 : static_cast<uint32_t>(dayStart - back);
    }
    FlushQueue();
    uint16_t cap = 0;
    uint16_t newest = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        cap = m_capacity;
        newest = m_newest;
    }
    q.last = kQtrNone;
    if (cap == 0 || !FileExists(m_owner.almPath.c_str()))
        return;
    const uint16_t max = AlarmMaxSequence(cap);
    uint8_t r[kAlarmRecordSize];
    uint16_t seq = newest;
    uint16_t accepted = newest;
    bool anyAccepted = false;
    for (uint16_t i = 0; i < cap; ++i) {
        ReadSlot(seq, r);
        const uint64_t t = RecordTime(r);
        // Walking back from the newest, the first empty slot or record older than the target ends
        // the search.
        if (t == 0 || t < target)
            break;
        accepted = seq;
        anyAccepted = true;
        seq = Prev(seq, max);
    }
    // The buffer may hold the record that ended the walk, so the last accepted one is read again.
    ReadSlot(accepted, r);
    const uint16_t found = GetU16(r + kAlarmRecSequence);
    if ((anyAccepted && RecordTime(r) >= target) || accepted == newest) {
        // If no record falls in the period, the newest sequence is used.
        q.first = anyAccepted ? found : newest;
    } else {
        ReadSlot(Next(accepted, max), r);
        q.first = GetU16(r + kAlarmRecSequence);
    }
}

void CalarmLog::LocateTimeRange(QtrLocateRequest& q, uint32_t from, uint32_t to)
{
    FlushQueue();
    // The request is left as it is; NormalizeRange then reads no record from slot 0 and sets the
    // count to 0.
    if (!FileExists(m_owner.almPath.c_str()))
        return;
    if (to == 0 || to == 0xFFFFFFFFu) {
        q.first = kQtrOldest;
        q.last = kQtrNewest;
        return;
    }
    uint16_t cap = 0;
    uint16_t newest = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        cap = m_capacity;
        newest = m_newest;
    }
    if (cap == 0)
        return;
    const uint16_t max = AlarmMaxSequence(cap);
    uint8_t r[kAlarmRecordSize];
    bool matched = false;
    uint64_t earliest = 0, latest = 0;
    uint16_t firstSeq = 0, lastSeq = 0;
    uint16_t seq = newest;
    for (uint16_t i = 0; i < cap; ++i) {
        ReadSlot(seq, r);
        const uint64_t t = RecordTime(r);
        if (t == 0 || t < from)
            break;
        // Records later than the end are passed over without ending the walk, since older ones may
        // still match.
        if (t <= to) {
            const uint16_t s = GetU16(r + kAlarmRecSequence);
            // The walk goes backwards, so <= moves the start to the oldest record of a second,
            // while > below keeps the end at the newest. If 7, 8 and 9 share one second, the range
            // is 7 to 9.
            if (!matched || t <= earliest) {
                earliest = t;
                firstSeq = s;
            }
            if (!matched || t > latest) {
                latest = t;
                lastSeq = s;
            }
            matched = true;
        }
        seq = Prev(seq, max);
    }
    if (matched) {
        q.first = firstSeq;
        q.last = lastSeq;
    } else {
        // NormalizeRange turns this marker into a count of 0.
        q.first = kQtrNone;
    }
}

// Answers in the request itself and returns its size even when nothing was found; the count tells
// whether there are records. Day and time requests are first turned into sequences, then clipped
// like the rest.
int CalarmLog::ServeLogRequest(QtrLocateRequest& q)
{
    switch (q.kind) {
    case kQtrBySequence: NormalizeRange(q); break;
    case kQtrByDays:
        LocateByTime(q, 0);
        NormalizeRange(q);
        break;
    case kQtrByTime:
        LocateTimeRange(q, q.first, q.last);
        NormalizeRange(q);
        break;
    default: q.count = 0; break;
    }
    return static_cast<int>(sizeof q);
}
