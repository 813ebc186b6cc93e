/*
 * Keeps an event log as a ring of fixed-size records in one file, where a record's sequence number
 * modulo the ring size gives its slot. The caller's EventLogState holds the ring size, the newest
 * sequence and the record count. An append first moves that state past newer records the file
 * already holds, then writes the next slot. Collecting walks back from the write index and takes a
 * slot only if its stored sequence and check byte match, and resizing rebuilds the file from what
 * was collected.
 */
#include "sysApp/EventLogFile.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "qxBaseApp/qxBaseApp.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/qxFile.h"

namespace {

constexpr uint32_t kRecordSize = sizeof(EventLogRecord);
// The check byte must stay the record's last byte, or it would be part of its own input.
constexpr uint32_t kCheckedBytes = kRecordSize - 1;

int64_t SlotOffset(uint32_t seq, uint16_t size)
{
    return static_cast<int64_t>(seq % size) * kRecordSize;
}

uint8_t CheckOf(const EventLogRecord& r)
{
    return CalcCheckByte(reinterpret_cast<const uint8_t*>(&r), kCheckedBytes);
}

// The whole file, size x 425 bytes (zero where it is shorter); false when
// it cannot be opened or the memory is not there.
bool ReadAll(const char* path, uint16_t size, std::vector<uint8_t>* out)
{
    try {
        out->assign(static_cast<size_t>(size) * kRecordSize, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    NVX_String p(path);
    OSAL_FILE f = FileOpen(p);
    if (!FileHandleValid(f))
        return false;
    // A short read is accepted: the missing tail stays zero, and EventLogCollect skips records
    // with time 0.
    FileRead(f, out->data(), static_cast<uint32_t>(out->size()), 0);
    FileClose(f);
    return true;
}

// Sequence before s in the walk back (from 0 to N - 1).
uint32_t Previous(uint32_t s, uint32_t wrap)
{
    return s == 0 ? wrap - 1 : s - 1;
}

}  // namespace

// The largest multiple of size within 65535, so that slot order runs on across the wrap: size 1000
// gives 65000, and 64999 in slot 999 is followed by 0 in slot 0.
uint32_t EventLogWrap(uint16_t size)
{
    return size == 0 ? 0 : static_cast<uint32_t>(size) * (65535u / size);
}

uint16_t EventLogNextSequence(uint16_t s, uint16_t size)
{
    const uint32_t next = static_cast<uint32_t>(s) + 1;
    return next >= EventLogWrap(size) ? 0 : static_cast<uint16_t>(next);
}

// The sequence test rejects a record left in the slot from an earlier lap, the check byte a
// damaged one.
bool EventLogRecordValid(const EventLogRecord& record, uint32_t seq)
{
    return record.sequence == seq && record.check == CheckOf(record);
}

bool EventLogEnsureFile(const char* path, uint16_t size)
{
    if (FileExists(path))
        return true;
    const int64_t bytes = static_cast<int64_t>(size) * kRecordSize;
    OSAL_FILE f = bytes > 0 ? FileCreateAllocated(path, bytes) : FileCreate(path, kFileAttrNormal);
    if (!FileHandleValid(f)) {
        QX_LOCATION();
        PrintDebugString("Failed to create %s (%u records)", path, size);
        return false;
    }
    return FileClose(f);
}

void EventLogCatchUp(const char* path, EventLogState& state)
{
    // Needs at least two laps before the wrap. With size 40000 the wrap is 40000 too, so a slot
    // gets the same number on every lap and an old record would pass for a new one.
    if (state.size == 0 || EventLogWrap(state.size) < 2u * state.size)
        return;
    NVX_String p(path);
    OSAL_FILE f = FileOpen(p);
    if (!FileHandleValid(f))
        return;
    for (uint32_t i = 0; i < state.size; ++i) {
        const uint16_t next = EventLogNextSequence(state.writeIndex, state.size);
        EventLogRecord r{};
        if (FileRead(f, &r, kRecordSize, SlotOffset(next, state.size)) != kRecordSize || r.time == 0 ||
            !EventLogRecordValid(r, next))
            break;
        state.writeIndex = next;
        state.count = static_cast<uint16_t>(std::min<uint32_t>(state.count + 1u, state.size));
    }
    FileClose(f);
}

bool EventLogAppend(const char* path, EventLogState& state, EventLogRecord& record)
{
    if (state.size == 0)
        return false;
    EventLogEnsureFile(path, state.size);
    EventLogCatchUp(path, state);
    const uint16_t s = EventLogNextSequence(state.writeIndex, state.size);
    // The number is used up even if the write below fails; count grows only on success.
    state.writeIndex = s;
    record.sequence = s;
    record.check = CheckOf(record);
    NVX_String p(path);
    OSAL_FILE f = FileOpen(p);
    const bool written = FileHandleValid(f) && FileWrite(f, &record, kRecordSize, SlotOffset(s, state.size)) == kRecordSize;
    const bool closed = FileHandleValid(f) && FileClose(f);
    if (!written || !closed) {
        QX_LOCATION();
        PrintDebugString("Event record %u lost: %s not written", s, path);
        return false;
    }
    state.count = static_cast<uint16_t>(std::min<uint32_t>(state.count + 1u, state.size));
    return true;
}

// True means only that the file was opened. The caller has to validate the record, which is zeroed
// first so that a short read leaves no stale bytes.
bool EventLogReadSlot(const char* path, const EventLogState& state, uint32_t seq, EventLogRecord* out)
{
    if (out == nullptr || state.size == 0 || seq >= EventLogWrap(state.size))
        return false;
    std::memset(out, 0, sizeof *out);
    NVX_String p(path);
    OSAL_FILE f = FileOpen(p);
    if (!FileHandleValid(f))
        return false;
    FileRead(f, out, kRecordSize, SlotOffset(seq, state.size));
    FileClose(f);
    return true;
}

// Returns the records newest first; a bad slot is skipped and does not end the walk.
std::vector<EventLogRecord> EventLogCollect(const char* path, const EventLogState& state)
{
    std::vector<EventLogRecord> out;
    std::vector<uint8_t> file;
    if (state.size == 0 || !ReadAll(path, state.size, &file))
        return out;
    const uint32_t wrap = EventLogWrap(state.size);
    try {
        out.reserve(state.size);
        uint32_t seq = state.writeIndex;
        for (uint32_t i = 0; i < state.size; ++i, seq = Previous(seq, wrap)) {
            EventLogRecord r;
            std::memcpy(&r, file.data() + SlotOffset(seq, state.size), kRecordSize);
            if (r.time != 0 && EventLogRecordValid(r, seq))
                out.push_back(r);
        }
    } catch (const std::bad_alloc&) {
        out.clear();
    }
    return out;
}

bool EventLogResize(const char* path, EventLogState& state, uint16_t newSize)
{
    // The file length is compared too, so a file of the wrong length is rebuilt even when the ring
    // size stays the same.
    if (newSize == state.size && FileGetSize(path) == static_cast<int64_t>(newSize) * kRecordSize)
        return true;
    const std::vector<EventLogRecord> kept = EventLogCollect(path, state);
    std::vector<uint8_t> image;
    try {
        image.assign(static_cast<size_t>(newSize) * kRecordSize, 0);
    } catch (const std::bad_alloc&) {
        QX_LOCATION();
        PrintDebugString("Event log not resized to %u records: no memory", newSize);
        return false;
    }
    // Each record keeps its age (how many sequences it lies behind the
    // write index): the newest newSize ages fit the new ring, each at the
    // sequence that age has there. Where the new ring's wrap differs from
    // the old one, the records from before the old wrap get new numbers, so
    // that the readers' walk back from the write index finds every one.
    const uint32_t oldWrap = EventLogWrap(state.size);
    const uint32_t newWrap = EventLogWrap(newSize);
    const uint32_t w = state.writeIndex;
    // A new size of 0 has no wrap to divide by; the index is kept and the loop drops every record.
    const uint32_t newIndex = newWrap == 0 ? w : w % newWrap;
    uint32_t placed = 0;
    for (EventLogRecord r : kept) {
        const uint32_t seq = r.sequence;
        // With w 10, old size 1000 and new size 300, sequence 64990 has age 10 + 65000 - 64990 =
        // 20 and becomes 10 + 65400 - 20 = 65390, in slot 290.
        const uint32_t age = seq <= w ? w - seq : w + oldWrap - seq;
        if (age >= newSize)
            continue;
        const uint32_t renumbered = newIndex >= age ? newIndex - age : newIndex + newWrap - age;
        r.sequence = static_cast<uint16_t>(renumbered);
        r.check = CheckOf(r);
        std::memcpy(image.data() + SlotOffset(renumbered, newSize), &r, kRecordSize);
        ++placed;
    }
    if (!FileWriteAtomic(path, image.data(), static_cast<uint32_t>(image.size()))) {
        QX_LOCATION();
        PrintDebugString("Event log not resized to %u records: %s not written", newSize, path);
        return false;
    }
    // The state changes only once the file is written, so a failed resize leaves it describing the
    // old ring.
    state.size = newSize;
    state.writeIndex = static_cast<uint16_t>(newIndex);
    state.count = static_cast<uint16_t>(placed);
    return true;
}
