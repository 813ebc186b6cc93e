// The Alarm System's event list, its log "\AlarmLog.alm" with the cache and
// the conversion of older logs, the status records and lists, and the host
// uploads of the own protocol.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/TimeUtils.h"
#include "qxFile/FilePath.h"
#include "qxFile/qxFile.h"
#include "ramsApp/ramsApp.h"
#include "qxCommon/ByteHelpers.h"

namespace {

// A value of a packed layout taken by copy, never by reference.
template <typename T>
int PutValue(void* out, const RegAccess& access, T v)
{
    return RegPut(out, access, &v, sizeof v);
}

// These three sizes also identify a log file's format: UpgradeLog compares the file size with
// capacity times 98, 123 or 124, so changing a record's size changes which files it recognises.
constexpr uint32_t kRec = sizeof(AlarmSystemLogRecord);
constexpr uint32_t kRec123 = sizeof(AlarmLogRecord123);
constexpr uint32_t kStatus = sizeof(AlarmStatusRecord);

// The meter-run types whose identification block names an event.
bool IsIdentifiedMeterRun(uint8_t type)
{
    static const uint8_t kTypes[] = {4, 5, 20, 21, 23, 53, 55, 69, 70, 72, 106, 107};
    return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

// Squeezes a definition index into the one-byte field of the host layouts: 7 stays 7, while 300
// becomes 255. Because 255 and above can't be told apart afterwards, m_slotIndex and the log
// record carry the 16-bit index.
uint8_t IndexByte(uint32_t i) { return i < 255 ? static_cast<uint8_t>(i) : 255; }

// Narrows a 52-byte entry to the 26-byte form. The identification is cut to 10 bytes, which still
// includes byte 9 and so keeps the clear mark.
void EventToCompact(const AlarmEventEntry& e, AlarmEventEntryCompact* out)
{
    std::memset(out, 0, sizeof *out);
    out->index = e.index;
    out->alarmNumber = e.alarmNumber;
    out->code = e.code;
    std::memcpy(out->value, e.value, 4);
    // The compact form has one byte for the register index. A larger index, such as 256, would be
    // cut to 0 and point at another register, so the whole reference stays zero instead.
    if (e.input.index <= 255) {
        out->app = e.input.app;
        out->array = e.input.array;
        out->regIndex = static_cast<uint8_t>(e.input.index);
    }
    out->time1980 = e.time1980;
    std::memcpy(out->ident, e.ident, sizeof out->ident);
}

template <typename T>
T Le(const uint8_t* p)
{
    return LoadLe<T>(p);
}

}  // namespace

bool ParseAlarmUpload(const uint8_t* record, uint32_t length, AlarmUpload* out)
{
    // The last field read is the byte at 64, which stands at record byte 60, so 61 bytes are the
    // shortest record accepted. On false, out is left untouched.
    if (record == nullptr || length + kUploadRecordShift <= kUpFormByte)
        return false;
    // Turns a request offset into a record position, for example kUpKind 9 into byte 5. Offsets
    // below kUploadRecordShift would underflow and must not be passed.
    auto at = [record](uint32_t k) { return record + (k - kUploadRecordShift); };
    out->kind = *at(kUpKind);
    out->version = Le<uint16_t>(at(kUpVersion));
    out->first = Le<uint32_t>(at(kUpFirst));
    out->last = Le<uint32_t>(at(kUpLast));
    out->formWord = Le<uint16_t>(at(kUpFormWord));
    out->appFilter = *at(kUpAppFilter);
    out->indexFilter = Le<uint16_t>(at(kUpIndexFilter));
    out->byte62 = *at(kUpByte62);
    out->arrayFilter = *at(kUpArrayFilter);
    out->formByte = *at(kUpFormByte);
    return true;
}

// ---- Identification texts -------------------------------------------------------------------

void CramsApp::StationId(char* out11)
{
    // A forwarding app fills all 11 bytes from its own name, so the result can lack a terminator.
    // Other types take at most 10 bytes of the text in register 0.0.4, which leaves the last byte
    // zero. Callers must treat the result as a fixed-width field.
    std::memset(out11, 0, 11);
    if (m_type == kForwardingAlarmType) {
        char name[65] = {};
        GetName(name);
        std::memcpy(out11, name, 11);
        return;
    }
    char id[kRegValueMax] = {};
    Foreign([&id] { return AppRegisterGet(0, 0, 4, id, sizeof id); });
    std::memcpy(out11, id, 10);
}

// Fills the 32 bytes that go into an event entry. An input on one of the listed meter-run types is
// named by that app's own text, but only when more than one measurement app exists; otherwise the
// text of register 0.0.4 is used. The result is a fixed field without a guaranteed terminator.
void CramsApp::Identification(Register input, char* out32)
{
    std::memset(out32, 0, 32);
    char text[kRegValueMax] = {};
    if (m_type == kForwardingAlarmType) {
        GetName(text);
    } else {
        Foreign([&] {
            if (IsIdentifiedMeterRun(GetAppType(input.app)) && CountMeasurementApps() > 1)
                return GetRegString(input.app, 5, 0, text);
            return AppRegisterGet(0, 0, 4, text, sizeof text);
        });
    }
    std::memcpy(out32, text, 32);
}

void CramsApp::DeviceText24(char* out24)
{
    char text[kRegValueMax] = {};
    Foreign([&text] { return GetRegString(0, 0, 5, text); });
    std::memcpy(out24, text, 24);
}

// ---- Logging a transition -------------------------------------------------------------------

uint32_t CramsApp::LastSequence() const
{
    // The number of sequences in use is the largest multiple of the capacity that fits 32 bits, so
    // slot = sequence % capacity runs on without a jump when numbering restarts at 0. With
    // capacity 1000 the last sequence is 4294966999, in slot 999, and the next one is 0, in slot
    // 0. Without a log the result is 0.
    const uint32_t c = m_config->capacity;
    return c == 0 ? 0 : 0xFFFFFFFFu / c * c - 1;
}

// A next sequence of 0 means either that numbering has just wrapped or that nothing has been
// logged yet. Both give LastSequence, so a caller that needs to tell them apart must look at the
// file, as ServeUpload does with slot 0.
uint32_t CramsApp::NewestSequence() const
{
    return m_data->nextSequence == 0 ? LastSequence() : m_data->nextSequence - 1;
}

// Appends to a ring of kEventSlots entries in which the delivered window lies directly before the
// undelivered run. New entries therefore grow towards the window's start, and the window gives way
// before undelivered entries do. With the undelivered run at start 4999 and length 3, slots 4999,
// 0 and 1 are taken and the new entry goes to slot 2.
void CramsApp::PlaceEvent(const AlarmEventEntry& e, uint32_t i)
{
    AlarmSystemData& d = *m_data;
    if (d.undeliveredLength >= kEventSlots) {
        // Full: the oldest undelivered entry makes room.
        d.undeliveredStart = (d.undeliveredStart + 1) % kEventSlots;
        // Moving the start by one and shortening the run by one makes the slot computed below the
        // one just given up; the increment at the end restores the full length.
        d.undeliveredLength = kEventSlots - 1;
    } else if (d.windowLength + d.undeliveredLength >= kEventSlots && d.windowLength > 0) {
        // The slot taken is the delivered window's oldest.
        d.windowStart = (d.windowStart + 1) % kEventSlots;
        --d.windowLength;
    }
    const uint32_t slot = (d.undeliveredStart + d.undeliveredLength) % kEventSlots;
    d.events[slot] = e;
    // Kept beside the entry because the entry's own index byte stops at 255; RemoveEventsOf and
    // ConsumeEvents find the definition through this table.
    m_slotIndex[slot] = static_cast<uint16_t>(i);
    ++d.undeliveredLength;
}

// Records one transition in the event ring and, when a log is configured, in the queue for the log
// file. value8 must point to 8 readable bytes whatever the code, since the log record copies them
// all. An r of 0 marks the transition as a clear.
void CramsApp::LogAlarm(uint32_t i, uint16_t alarmNumber, const uint8_t* value8, float r, Register input,
                        const char* name, uint8_t code)
{
    AlarmSystemData& d = *m_data;
    const uint32_t now = GetLocalSeconds();
    const uint16_t me = static_cast<uint16_t>(i);
    // Looked up before the marker updates below, which can erase the very marker being searched
    // for.
    const bool wasPrevious = std::find(d.previousMarkers, d.previousMarkers + kMaxDefinitions, me) !=
                             d.previousMarkers + kMaxDefinitions;
    const uint8_t mode = m_config->mode;
    // In mode 1 a marker's position follows the entry's place in the undelivered run; in the other
    // modes it is the definition index, so a repeated alarm reuses its own position. The run
    // length has to be read here, before PlaceEvent lengthens it.
    if (mode == 1) {
        uint32_t k = d.undeliveredLength;
        if (k >= kEventSlots) {
            // The oldest entry goes, and its marker with it.
            std::memmove(d.currentMarkers, d.currentMarkers + 1, (kMaxDefinitions - 1) * 2);
            std::memmove(d.previousMarkers, d.previousMarkers + 1, (kMaxDefinitions - 1) * 2);
            k = kEventSlots - 1;
        }
        d.currentMarkers[k] = me;
        d.previousMarkers[k] = kNoMarker;
    } else if (i < kMaxDefinitions) {
        d.currentMarkers[i] = me;
        d.previousMarkers[i] = kNoMarker;
    }

    AlarmEventEntry e{};
    e.index = IndexByte(i);
    e.alarmNumber = alarmNumber;
    e.code = code;
    // The entry holds 4 value bytes, so the copy depends on the code: one byte for 4 and 5, two
    // for 6 and 7. Code 15 arrives as an 8-byte double and is converted to float, because its
    // first 4 bytes alone would not be a usable number.
    if (code == 4 || code == 5) {
        e.value[0] = value8[0];
    } else if (code == 6 || code == 7) {
        std::memcpy(e.value, value8, 2);
    } else if (code == 15) {
        double v = 0;
        std::memcpy(&v, value8, 8);
        const float f = static_cast<float>(v);
        std::memcpy(e.value, &f, 4);
    } else {
        std::memcpy(e.value, value8, 4);
    }
    e.input = input;
    PackedDateTime packed{};
    e.time1980 = PackedDateToSeconds1980(SecondsToPackedDate(&packed, now));
    Identification(input, e.ident);
    // Has to follow Identification, which rewrites the whole text. The mark is merged into bit 7,
    // so the character's other bits survive.
    if (r == 0.0f)
        e.ident[kClearMarkByte] = static_cast<char>(static_cast<uint8_t>(e.ident[kClearMarkByte]) | 0x80);
    PlaceEvent(e, i);

    // Outside mode 1, a definition that was already in the previously consumed batch does not
    // raise the counter again. Its previous marker has been cleared above, so a further transition
    // before the next consumption does raise it.
    if (!(wasPrevious && mode != 1))
        m_notifyCounter = 255;

    if (m_config->capacity > 0) {
        AlarmSystemLogRecord rec{};
        rec.index = me;
        rec.alarmNumber = alarmNumber;
        rec.code = code;
        std::memcpy(rec.value, value8, 8);
        rec.input = input;
        rec.time = now;
        char appName[65] = {};
        if (input.app == m_appNo)
            AppTableGetName(static_cast<uint8_t>(input.app + 1), appName, true);
        else
            Foreign([&] { return AppTableGetName(static_cast<uint8_t>(input.app + 1), appName, true); });
        std::memcpy(rec.appName, appName, sizeof rec.appName);
        // At most 64 characters are copied into a zeroed record, so the stored name ends in a zero
        // even when the source fills the field.
        std::memcpy(rec.name, name, strnlen(name, sizeof rec.name - 1));
        rec.sequence = d.nextSequence;
        if (m_defs && i < m_defsAllocated) {
            rec.priority = m_defs[i].priority;
            rec.state = m_defs[i].state;
        }
        // The sequence moves on only when the queue has taken the record. After a refused push the
        // next transition reuses the number, which leaves no hole in the numbering or in the
        // slots.
        if (m_logQueue.PushData(&rec, sizeof rec) > 0) {
            const uint32_t next = rec.sequence + 1;
            // With capacity 1000, the record numbered 4294966999 is followed by 0.
            d.nextSequence = next >= LastSequence() + 1 ? 0 : next;
        }
    }
    m_lastLogged = static_cast<uint8_t>(i);
    if (i < kMaxDefinitions)
        d.unacked[i] = 1;
    if (m_type == kForwardingAlarmType) {
        struct {
            uint8_t app, type;
            uint16_t index;
            uint32_t time;
            float value;
            uint8_t one;
            uint32_t sequence;
        } fwd{m_appNo, m_type, me, now, 0.0f, 1, d.nextSequence};
        std::memcpy(&fwd.value, value8, 4);
        OnForwardedTransition(&fwd);
    }
    MarkData();
    ScheduleWrite();
}

// ---- The log file ---------------------------------------------------------------------------

uint32_t CramsApp::ReadLogRecord(uint32_t s, uint8_t* out124)
{
    // Returns the record size on success and 0 otherwise, in which case out124 is not written. For
    // a sequence below the next one, only an empty slot is refused by content, so callers stay
    // within the newest capacity records themselves, as Age does with its age check.
    const uint32_t cap = m_config->capacity;
    if (cap == 0)
        return 0;
    // Past the next sequence only the records from before the numbering
    // wrapped, the last capacity ones, and only when their slot still
    // holds them.
    bool beforeWrap = false;
    if (s >= m_data->nextSequence) {
        const uint32_t last = LastSequence();
        // Counts the records newer than s. With capacity 1000 and next sequence 10, sequence
        // 4294966010 has 999 newer ones and can still be in slot 10; 4294966009 has 1000, and its
        // slot now belongs to sequence 9. The 64-bit sum keeps next plus last from overflowing.
        const uint64_t distance = uint64_t{m_data->nextSequence} + last - s;
        if (s > last || distance >= cap)
            return 0;
        beforeWrap = true;
    }
    auto cached = [&](uint32_t k) -> uint32_t {
        const uint8_t* p = m_logCache.get() + k * kRec;
        // A time of zero marks a slot that has not been filled. Before a first wrap, slots can
        // also hold other sequences than the one asked for, hence the second test.
        if (Le<uint32_t>(p + offsetof(AlarmSystemLogRecord, time)) == 0)
            return 0;
        if (beforeWrap && Le<uint32_t>(p + offsetof(AlarmSystemLogRecord, sequence)) != s)
            return 0;
        std::memcpy(out124, p, kRec);
        return kRec;
    };
    if (m_cacheCount != 0 && s >= m_cacheFirst && s - m_cacheFirst < m_cacheCount)
        return cached(s - m_cacheFirst);
    if (!FileExists(m_logPath))
        return 0;
    // The block loaded ends at s and reaches back up to 100 records, which suits the uploads: they
    // walk from new to old and find the next 99 records in memory.
    const uint32_t n = std::min(cap, kLogCacheRecords);
    const uint32_t from = s + 1 >= n ? s + 1 - n : 0;
    const uint32_t count = s - from + 1;
    const uint32_t slot = from % cap;
    // The block can cross the end of the file. With capacity 1000 and s = 1050 it starts at
    // sequence 951 in slot 951: 49 records are read up to slot 999, then the remaining 51 from
    // slot 0.
    const uint32_t firstPart = std::min(count, cap - slot);
    // The cache is declared empty before its buffer is overwritten, so a failed open or a short
    // read can't leave old sequence numbers on new bytes.
    m_cacheCount = 0;
    OSAL_FILE f = FileOpen(m_logPath);
    if (!FileHandleValid(f))
        return 0;
    bool ok = FileRead(f, m_logCache.get(), firstPart * kRec, int64_t{slot} * kRec) == firstPart * kRec;
    if (ok && count > firstPart)
        ok = FileRead(f, m_logCache.get() + firstPart * kRec, (count - firstPart) * kRec, 0) ==
             (count - firstPart) * kRec;
    FileClose(f);
    if (!ok)
        return 0;
    m_cacheFirst = from;
    m_cacheCount = count;
    return cached(s - from);
}

// Popped buffers belong to the caller, so each one is deleted here; the loop ends when the queue
// gives back null.
void CramsApp::DropQueuedRecords()
{
    while (CFileBuffer* b = m_logQueue.Pop())
        delete b;
}

// Returns the capacity actually in effect, which may differ from the request: 5000 is cut to 1000,
// and a file that can't be created gives 0. Asking for the present nonzero capacity keeps the log
// as it is. Any other call, including 0, deletes the file and restarts numbering at 0, since slots
// depend on sequence % capacity.
uint32_t CramsApp::ResizeLog(uint32_t n)
{
    n = std::min(n, kMaxLogCapacity);
    if (n != 0 && n == m_config->capacity)
        return n;
    // Records queued for the old numbering would land at wrong slots.
    DropQueuedRecords();
    m_cacheCount = 0;
    FileDelete(m_logPath);
    if (n != 0) {
        OSAL_FILE f = FileCreateAllocated(m_logPath, int64_t{n} * kRec);
        if (FileHandleValid(f)) {
            FileClose(f);
            ResetStates();
        } else {
            n = 0;
        }
    }
    m_data->nextSequence = 0;
    m_config->capacity = n;
    MarkData();
    return n;
}

// Converts in up to two steps, 98 to 123 bytes and 123 to 124, each recognised by exact file size.
// At capacity 1000, a file of 98000 bytes becomes 123000, which the second test then picks up and
// turns into 124000. Records keep their slot, so the sequence-to-slot rule still holds afterwards.
void CramsApp::UpgradeLog()
{
    const uint32_t cap = m_config->capacity;
    if (cap == 0)
        return;
    // The converted file takes the log's place only at its full expected size. A loop ended early
    // by a short read or write therefore leaves the old log in place, and the temporary file is
    // deleted only after a successful copy.
    auto replace = [&](uint32_t recordSize) {
        if (FileGetSize(m_tempLogPath) == int64_t{cap} * recordSize &&
            FileCopyAtomic(MapDataPath(m_tempLogPath), MapDataPath(m_logPath), true))
            FileDelete(m_tempLogPath);
    };
    auto convert = [&](uint32_t from, uint32_t to, auto&& change) {
        OSAL_FILE in = FileOpen(m_logPath);
        if (!FileHandleValid(in))
            return;
        OSAL_FILE out = FileCreate(m_tempLogPath, 0);
        if (FileHandleValid(out)) {
            std::vector<uint8_t> a(from), b(to);
            for (uint32_t k = 0; k < cap; ++k) {
                if (FileRead(in, a.data(), from, int64_t{k} * from) != from)
                    break;
                // Both buffers are reused for the whole file, so the output is zeroed before each
                // record is built.
                std::fill(b.begin(), b.end(), 0);
                change(a.data(), b.data());
                if (FileWrite(out, b.data(), to) != to)
                    break;
            }
            FileClose(out);
        }
        FileClose(in);
        replace(to);
    };
    if (FileGetSize(m_logPath) == int64_t{cap} * kStatus) {
        convert(kStatus, kRec123, [](const uint8_t* a, uint8_t* b) {
            AlarmStatusRecord s;
            std::memcpy(&s, a, sizeof s);
            AlarmLogRecord123 r{};
            r.index = s.index;
            r.alarmNumber = s.alarmNumber;
            r.code = s.code;
            // The older record has 4 value bytes; the other 4 stay zero from the initialiser.
            std::memcpy(r.value, s.value, 4);
            r.app = s.app;
            r.array = s.array;
            r.regIndex = s.regIndex;
            r.time = s.time;
            std::memcpy(r.ident, s.ident, sizeof s.ident);
            std::memcpy(r.name, s.name, sizeof r.name);
            r.sequence = s.sequence;
            r.priority = s.priority;
            r.state = s.state;
            std::memcpy(b, &r, sizeof r);
        });
    }
    if (FileGetSize(m_logPath) == int64_t{cap} * kRec123) {
        convert(kRec123, kRec, [](const uint8_t* a, uint8_t* b) {
            AlarmLogRecord123 r;
            std::memcpy(&r, a, sizeof r);
            AlarmSystemLogRecord w{};
            w.index = r.index;
            w.alarmNumber = r.alarmNumber;
            w.code = r.code;
            std::memcpy(w.value, r.value, 8);
            w.input = Register{r.app, r.array, r.regIndex};
            w.time = r.time;
            std::memcpy(w.appName, r.ident, sizeof w.appName);
            std::memcpy(w.name, r.name, sizeof w.name);
            w.sequence = r.sequence;
            w.priority = r.priority;
            w.state = r.state;
            std::memcpy(b, &w, sizeof w);
        });
    }
    m_cacheCount = 0;
}

// ---- The event list -------------------------------------------------------------------------

bool CramsApp::RemoveEventsOf(uint32_t i)
{
    // Works on the undelivered run only; entries in the delivered window stay. Each hit is
    // overwritten by the run's last entry, so the order of the rest may change: removing A from A
    // B A C leaves C B. The slot index moves together with the entry, otherwise later lookups
    // would name the wrong definition.
    AlarmSystemData& d = *m_data;
    bool removed = false;
    uint32_t j = 0;
    while (j < d.undeliveredLength) {
        const uint32_t slot = (d.undeliveredStart + j) % kEventSlots;
        if (m_slotIndex[slot] != i) {
            ++j;
            continue;
        }
        --d.undeliveredLength;
        const uint32_t last = (d.undeliveredStart + d.undeliveredLength) % kEventSlots;
        d.events[slot] = d.events[last];
        m_slotIndex[slot] = m_slotIndex[last];
        removed = true;
        // The entry moved in is looked at in its new place.
    }
    if (removed) {
        // Markers are searched by value because their position depends on the mode: the definition
        // index in some, the place in the run in mode 1.
        for (uint32_t p = 0; p < kMaxDefinitions; ++p) {
            if (d.currentMarkers[p] == i)
                d.currentMarkers[p] = kNoMarker;
            if (d.previousMarkers[p] == i)
                d.previousMarkers[p] = kNoMarker;
        }
        MarkData();
    }
    return removed;
}

// Removes the undelivered entries of definitions whose state is back to 0 and sets their counter
// to idle. The listed table is built first so that RemoveEventsOf, which scans the run and both
// marker arrays, is called just for definitions that have an entry.
void CramsApp::PurgeClearedEvents()
{
    const AlarmSystemData& d = *m_data;
    std::vector<uint8_t> listed(kMaxDefinitions, 0);
    for (uint32_t j = 0; j < d.undeliveredLength; ++j) {
        const uint16_t i = m_slotIndex[(d.undeliveredStart + j) % kEventSlots];
        if (i < kMaxDefinitions)
            listed[i] = 1;
    }
    bool any = false;
    for (uint32_t i = 0; i < std::min(Count(), m_defsAllocated); ++i) {
        if (listed[i] == 0 || m_defs[i].state != 0)
            continue;
        if (RemoveEventsOf(i)) {
            m_defs[i].setCounter = kCounterIdle;
            any = true;
        }
    }
    if (any)
        MarkDefs();
}

// Merges the undelivered run into the delivered window, which ReadEventList then sends. Entries
// not consumed since the last read stay in the window and are sent again. Cleared alarms are
// purged first in mode 2, unless the counter still stands at the 255 that LogAlarm sets.
void CramsApp::PrepareEventRead()
{
    if (m_notifyCounter < 255 && m_config->mode == 2)
        PurgeClearedEvents();
    AlarmSystemData& d = *m_data;
    const uint32_t end = (d.undeliveredStart + d.undeliveredLength) % kEventSlots;
    // Both runs together hold at most every slot: the newest are kept.
    const uint32_t both = d.windowLength + d.undeliveredLength;
    const uint32_t length = both < kEventSlots ? both : kEventSlots;
    d.windowLength = length;
    // Computed back from the end so that the newest entries stay. A window of 20 from slot 4990
    // and 5 undelivered entries from slot 10 give end 15, length 25 and start 4990 again.
    d.windowStart = (end + kEventSlots - length) % kEventSlots;
    d.undeliveredStart = end;
    d.undeliveredLength = 0;
}

// Gives up the delivered window and sets the counters of its definitions to idle: every allocated
// one for v = 1, otherwise those whose clearMode equals v. This must run before the window is
// emptied, because the window is what names the definitions.
void CramsApp::ConsumeEvents(uint8_t v)
{
    AlarmSystemData& d = *m_data;
    for (uint32_t j = 0; j < d.windowLength; ++j) {
        const uint16_t i = m_slotIndex[(d.windowStart + j) % kEventSlots];
        if (m_defs && i < m_defsAllocated && (v == 1 || m_defs[i].clearMode == v))
            m_defs[i].setCounter = kCounterIdle;
    }
    d.windowStart = (d.windowStart + d.windowLength) % kEventSlots;
    // The current markers become the previous ones, which is what LogAlarm checks to recognise an
    // alarm already in the last consumed batch.
    std::memcpy(d.previousMarkers, d.currentMarkers, sizeof d.previousMarkers);
    std::fill(std::begin(d.currentMarkers), std::end(d.currentMarkers), kNoMarker);
    d.windowLength = 0;
    m_notifyCounter = 0;
    const int app = FindNotificationApp();
    // The read counter goes on counting only if a notification app exists and its register 0.16 is
    // nonzero; otherwise it restarts at 0.
    const bool keep = app >= 0 && Foreign([app] { return GetRegU8(static_cast<uint8_t>(app), 0, 16); }) != 0;
    if (!keep)
        d.readCounter = 0;
    MarkData();
}

// Returns the number of bytes written, or 0 if the header doesn't fit. The header carries the
// counter's value from before this read.
int CramsApp::ReadEventList(bool withHeader, uint8_t* out, uint32_t capacity)
{
    PrepareEventRead();
    AlarmSystemData& d = *m_data;
    const uint8_t counter = d.readCounter++;
    const uint32_t size = FormatStamp() == 0 ? sizeof(AlarmEventEntryCompact) : sizeof(AlarmEventEntry);
    const uint32_t head = withHeader ? kEventListHeaderSize : 0;
    if (capacity < head)
        return 0;
    const uint32_t window = d.windowLength;
    // Only whole entries are sent. With 512 bytes and a header, 485 remain, which is room for 9
    // entries of 52 bytes or 18 of 26.
    const uint32_t n = std::min(window, (capacity - head) / size);
    uint8_t* p = out;
    if (withHeader) {
        std::memset(p, 0, head);
        DeviceText24(reinterpret_cast<char*>(p));
        p[25] = counter;
        p[26] = static_cast<uint8_t>(n);
        p += head;
    }
    for (uint32_t j = 0; j < n; ++j) {
        const AlarmEventEntry& e = d.events[(d.windowStart + j) % kEventSlots];
        if (size == sizeof e) {
            std::memcpy(p, &e, sizeof e);
        } else {
            AlarmEventEntryCompact c;
            EventToCompact(e, &c);
            std::memcpy(p, &c, sizeof c);
        }
        p += size;
    }
    if (m_config->consumeAfterRead != 0)
        ConsumeEvents(1);
    MarkData();
    return static_cast<int>(head + n * size);
}

// ---- Status records and lists ---------------------------------------------------------------

void CramsApp::FillStatusFromDefinition(uint32_t i, AlarmStatusRecord* out)
{
    // Needs m_defs allocated and i inside it. The sequence stays zero, since a definition holds
    // none, and the code comes from the type the input register has now.
    std::memset(out, 0, sizeof *out);
    const AlarmDefinition d = m_defs[i];
    out->index = IndexByte(i);
    out->alarmNumber = d.alarmNumber;
    out->code = GetTypeCode(d.input);
    std::memcpy(out->value, d.lastValue, 4);
    out->app = d.input.app;
    out->array = d.input.array;
    out->regIndex = d.input.index;
    out->time = d.lastTime;
    StationId(out->ident);
    std::memcpy(out->name, d.name, sizeof out->name);
    // The stored name may use all 65 bytes, so the last one is forced to zero.
    out->name[64] = 0;
    out->priority = d.priority;
    out->state = d.state;
}

// Keeps the first 4 value bytes and the first 11 characters of the app name, the widths this older
// layout has; the sequence comes from the log, unlike in a record built from a definition.
void CramsApp::FillStatusFromLog(const AlarmSystemLogRecord& rec, AlarmStatusRecord* out)
{
    std::memset(out, 0, sizeof *out);
    out->index = IndexByte(rec.index);
    out->alarmNumber = rec.alarmNumber;
    out->code = rec.code;
    std::memcpy(out->value, rec.value, 4);
    out->app = rec.input.app;
    out->array = rec.input.array;
    out->regIndex = rec.input.index;
    out->time = rec.time;
    std::memcpy(out->ident, rec.appName, sizeof out->ident);
    std::memcpy(out->name, rec.name, sizeof out->name);
    out->sequence = rec.sequence;
    out->priority = rec.priority;
    out->state = rec.state;
}

// Keeps all 8 value bytes and the 16-bit register index; what shrinks is the definition index,
// which becomes 255 from 255 upwards.
void CramsApp::ToRecord123(const AlarmSystemLogRecord& rec, AlarmLogRecord123* out)
{
    std::memset(out, 0, sizeof *out);
    out->index = IndexByte(rec.index);
    out->alarmNumber = rec.alarmNumber;
    out->code = rec.code;
    std::memcpy(out->value, rec.value, 8);
    out->app = rec.input.app;
    out->array = rec.input.array;
    out->regIndex = rec.input.index;
    out->time = rec.time;
    std::memcpy(out->ident, rec.appName, sizeof out->ident);
    std::memcpy(out->name, rec.name, sizeof out->name);
    out->sequence = rec.sequence;
    out->priority = rec.priority;
    out->state = rec.state;
}

// which: 127 in alarm, 134 unacknowledged.
int CramsApp::ReadStatusList(uint32_t which, uint8_t* out, uint32_t capacity)
{
    // Returns the bytes written, or 0 without room for the header. The list ends when the next
    // 98-byte record would no longer fit.
    if (capacity < sizeof(AlarmListHeader))
        return 0;
    AlarmListHeader h{};
    DeviceText24(h.device);
    // List 127 takes part in the read counter shared with ReadEventList and ReadWholeLog; list 134
    // carries a fixed 1 and leaves the stored data untouched.
    h.counter = which == 127 ? m_data->readCounter++ : 1;
    uint32_t k = 0;
    uint8_t* p = out + sizeof h;
    const uint32_t room = (capacity - sizeof h) / kStatus;
    for (uint32_t i = 0; i < std::min(Count(), m_defsAllocated) && k < room; ++i) {
        const bool listed = which == 127 ? m_defs[i].state != 0 : m_data->unacked[i] != 0;
        if (!listed || !m_defs || i >= m_defsAllocated)
            continue;
        AlarmStatusRecord s;
        FillStatusFromDefinition(i, &s);
        std::memcpy(p, &s, sizeof s);
        p += sizeof s;
        ++k;
    }
    // The header is filled last because the count is known only now. For list 127 the count is
    // kept to one byte's range, so 300 records are announced as 44 while the returned length
    // covers them all.
    h.count = static_cast<uint16_t>(which == 127 ? k % 256 : k);
    std::memcpy(out, &h, sizeof h);
    if (which == 127)
        MarkData();
    return static_cast<int>(sizeof h + k * kStatus);
}

// Sends the log as status records, oldest first. The header's count is the capacity modulo 256,
// for example 232 for 1000, not the number of records that follow; the returned length tells how
// many there are.
int CramsApp::ReadWholeLog(uint8_t* out, uint32_t capacity)
{
    const uint32_t cap = m_config->capacity;
    if (capacity < sizeof(AlarmListHeader))
        return 0;
    AlarmListHeader h{};
    DeviceText24(h.device);
    h.counter = m_data->readCounter++;
    h.count = static_cast<uint16_t>(cap % 256);
    std::memcpy(out, &h, sizeof h);
    MarkData();
    uint32_t n = sizeof h;
    if (cap == 0)
        return static_cast<int>(n);
    std::vector<uint8_t> file(cap * kRec, 0);
    OSAL_FILE f = FileOpen(m_logPath);
    if (!FileHandleValid(f))
        return static_cast<int>(n);
    const uint32_t got = FileRead(f, file.data(), cap * kRec, 0);
    FileClose(f);
    // The slot after the newest record holds the oldest one once the log has filled. With capacity
    // 1000 and newest sequence 1233 the walk starts at slot 234. Before that, the slots there are
    // empty and are skipped by the time test.
    const uint32_t after = (NewestSequence() + 1) % cap;
    for (uint32_t k = 0; k < cap && n + kStatus <= capacity; ++k) {
        const uint32_t slot = (after + k) % cap;
        if ((slot + 1) * kRec > got)
            continue;
        AlarmSystemLogRecord rec;
        std::memcpy(&rec, file.data() + slot * kRec, kRec);
        if (rec.time == 0)
            continue;
        AlarmStatusRecord s;
        FillStatusFromLog(rec, &s);
        std::memcpy(out + n, &s, kStatus);
        n += kStatus;
    }
    return static_cast<int>(n);
}

// Age 0 is the newest record. Ages do not reach back across a restart of the numbering: with next
// sequence 10, age 9 is the last one served. The buffer is zeroed first, so on failure the caller
// has an empty record.
uint32_t CramsApp::Age(uint32_t age, uint8_t* out124)
{
    const uint32_t next = m_data->nextSequence;
    std::memset(out124, 0, kRec);
    if (next == 0 || age > next - 1 || age >= m_config->capacity)
        return 0;
    return ReadLogRecord(next - 1 - age, out124);
}

// The result of Age is deliberately not needed here: a missing record reads as zero numbers and
// empty texts, and only an unknown array gives 0.
int CramsApp::ReadAgeField(uint8_t array, uint16_t age, void* out, const RegAccess& access)
{
    uint8_t raw[kRec];
    Age(age, raw);
    AlarmSystemLogRecord rec;
    std::memcpy(&rec, raw, sizeof rec);
    switch (array) {
    case 148: return PutValue(out, access, rec.time);
    case 149: return PutValue(out, access, rec.state);
    case 150: return PutValue(out, access, rec.priority);
    case 151: return RegPut(out, access, rec.name, sizeof rec.name);
    case 152: return RegPut(out, access, rec.value, sizeof rec.value);
    case 153: return PutValue(out, access, rec.code);
    case 154: return PutValue(out, access, rec.input);
    case 155: {
        // The stored app name is 32 bytes and may fill them, so it is handed out through a zeroed
        // 65-byte text that ends in a zero.
        char t[65] = {};
        std::memcpy(t, rec.appName, sizeof rec.appName);
        return RegPut(out, access, t, sizeof t);
    }
    case 156: return PutValue(out, access, rec.alarmNumber);
    case 157: return PutValue(out, access, rec.index);
    case 158: return PutValue(out, access, rec.sequence);
    default: return 0;
    }
}

// ---- Uploads --------------------------------------------------------------------------------

bool CramsApp::Passes(const AlarmSystemLogRecord& rec, const AlarmUpload& q) const
{
    // Index, array and byte 62 must have their neutral values, or no record passes. The app filter
    // compares real app numbers only for long records; short ones count as app 0, so filter 7 with
    // short records sends nothing.
    if (q.indexFilter != 65535 || q.byte62 != 0 || q.arrayFilter != 255)
        return false;
    const uint8_t app = q.LongRecords() ? rec.input.app : 0;
    return q.appFilter == 255 || q.appFilter == app;
}

// Returns true for a record that was sent or filtered out, and false once a write falls short,
// which also sets failed. Callers must go from new to old: the first record sent sets last, and
// each one sent moves first further back.
bool CramsApp::SendRecord(const AlarmSystemLogRecord& rec, const AlarmUpload& q, SpoolBuffer& spool, uint32_t* count,
                          uint32_t* first, uint32_t* last, bool* failed)
{
    if (!Passes(rec, q))
        return true;
    uint32_t n = 0;
    if (q.LongRecords()) {
        n = spool.Write(&rec, kRec);
        if (n != kRec)
            *failed = true;
    } else {
        AlarmLogRecord123 r;
        ToRecord123(rec, &r);
        n = spool.Write(&r, kRec123);
        if (n != kRec123)
            *failed = true;
    }
    if (*failed)
        return false;
    if (*count == 0)
        *last = rec.sequence;
    *first = rec.sequence;
    ++*count;
    return true;
}

// Writes a header, then the matching records from new to old, and finally rewrites the header with
// the count and range. Returns 1 when served, even with no records, and 0 for a wrong version, an
// unknown kind or a failed read or write.
int CramsApp::ServeUpload(const AlarmUpload& q, SpoolBuffer& spool)
{
    if (q.version != kUploadVersion)
        return 0;
    AlarmUploadHeader h{};
    h.size = sizeof h;
    h.one = 1;
    h.recordSize = q.LongRecords() ? kRec : kRec123;
    h.longRecords = q.LongRecords() ? 1 : 0;
    // With nothing to send, the header stays as first written: count 0 and both sequences
    // 0xFFFFFFFF.
    h.first = h.last = 0xFFFFFFFFu;
    h.appNo = m_appNo;
    char name[65] = {};
    GetName(name);
    std::memcpy(h.appName, name, sizeof h.appName);
    char station[11];
    StationId(station);
    std::memcpy(h.station, station, sizeof h.station);
    const uint32_t at = spool.Tell();
    if (spool.Write(&h, sizeof h) != sizeof h)
        return 0;
    const uint32_t cap = m_config->capacity;
    if (cap == 0)
        return 1;
    // Reads by slot straight from the file, for the places where the sequence held there is still
    // unknown; ReadLogRecord would need it beforehand.
    auto slotRecord = [&](uint32_t slot, AlarmSystemLogRecord* rec) {
        std::memset(rec, 0, sizeof *rec);
        OSAL_FILE f = FileOpen(m_logPath);
        if (!FileHandleValid(f))
            return false;
        const bool ok = FileRead(f, rec, kRec, int64_t{slot} * kRec) == kRec;
        FileClose(f);
        return ok;
    };
    AlarmSystemLogRecord slot0;
    // A restarted log is filled from slot 0, so an empty slot 0 means there are no records and the
    // bare header is the answer.
    if (!slotRecord(0, &slot0) || slot0.time == 0)
        return 1;
    const uint32_t newest = NewestSequence();
    const uint32_t M = LastSequence();
    uint32_t count = 0, first = 0xFFFFFFFFu, last = 0xFFFFFFFFu;
    bool failed = false;
    auto previous = [M](uint32_t s) { return s == 0 ? M : s - 1; };
    auto read = [&](uint32_t s, AlarmSystemLogRecord* rec) {
        uint8_t raw[kRec];
        if (ReadLogRecord(s, raw) != kRec)
            return false;
        std::memcpy(rec, raw, kRec);
        return true;
    };
    switch (q.kind) {
    case 32: {
        AlarmSystemLogRecord after;
        // F is the oldest sequence held, L the newest. While the log is not full, the slot after
        // the newest is zeroed, which gives F = 0 as it should. After a restart of the numbering F
        // is larger than L: with capacity 1000 and L = 9, F is 4294966010.
        const uint32_t F = slotRecord((newest + 1) % cap, &after) ? after.sequence : 0;
        const uint32_t L = newest;
        uint32_t S = q.first, E = q.last;
        bool none = false;
        if (S >= 0xFFFFFFFEu)
            S = F;
        if (S > M)
            none = true;
        if (E == 0xFFFFFFFFu)
            E = L;
        if (E > M)
            E = M;
        // After a restart, the numbers between L and F belong to no stored record; a bound that
        // falls there has to be moved to a stored one or the request has no result.
        auto inGap = [&](uint32_t v) { return L < v && v < F; };
        if (!none) {
            if (F <= L) {
                if (L < S || F > E || E < S)
                    none = true;
                else {
                    // With F = 234 and L = 1233, a request for 0 to 500 is narrowed to 234 to 500.
                    S = std::max(S, F);
                    E = std::min(E, L);
                }
            } else if (S <= E) {
                if (S <= L) {
                    if (E >= F)
                        none = true;
                    else
                        E = std::min(E, L);
                } else if (S < F) {
                    if (inGap(E))
                        none = true;
                    else
                        S = F;
                }
            } else {
                if (F <= E || L >= S)
                    none = true;
                else {
                    if (inGap(S))
                        S = F;
                    if (inGap(E))
                        E = L;
                }
            }
        }
        if (none)
            break;
        // When S is above E the range runs through the restart, S to M and then 0 to E. For M =
        // 4294966999, S = 4294966990 and E = 4 that is 10 + 5 = 15 records. The sum needs 64 bits,
        // as E plus M can pass 32.
        uint64_t n = S <= E ? uint64_t{E} + 1 - S : uint64_t{E} + M + 2 - S;
        n = std::min<uint64_t>(n, cap);
        uint32_t s = E;
        for (uint64_t k = 0; k < n; ++k, s = previous(s)) {
            AlarmSystemLogRecord rec;
            if (!read(s, &rec)) {
                // In a range asked for by number, an unreadable record fails the whole upload,
                // whereas kinds 33 and 34 simply end there.
                failed = true;
                break;
            }
            if (!SendRecord(rec, q, spool, &count, &first, &last, &failed))
                break;
        }
        break;
    }
    case 33: {
        if (q.first == 0)
            return 1;
        const uint32_t now = GetLocalSeconds();
        // q.first counts days including today: 1 starts at today's midnight, 3 at midnight two
        // days earlier. Signed 64-bit arithmetic lets a large count go below zero, which is then
        // cut to 0 instead of wrapping to a late time.
        const int64_t limit = static_cast<int64_t>(now - now % kSecondsPerDay) - static_cast<int64_t>(kSecondsPerDay) * (static_cast<int64_t>(q.first) - 1);
        const uint32_t from = limit < 0 ? 0 : static_cast<uint32_t>(limit);
        uint32_t s = newest;
        for (uint32_t k = 0; k < cap; ++k, s = previous(s)) {
            AlarmSystemLogRecord rec;
            if (!read(s, &rec) || rec.time == 0 || rec.time < from)
                break;
            if (!SendRecord(rec, q, spool, &count, &first, &last, &failed))
                break;
        }
        break;
    }
    case 34: {
        uint32_t s = newest;
        for (uint32_t k = 0; k < cap; ++k, s = previous(s)) {
            AlarmSystemLogRecord rec;
            // A record older than the lower bound ends the walk, since those behind it are taken
            // to be older still. One newer than the upper bound is merely skipped, because
            // matching records may follow. 0xFFFFFFFF leaves the lower bound open, and 0xFFFFFFFE
            // or above the upper one.
            if (!read(s, &rec) || rec.time == 0 || (q.first != 0xFFFFFFFFu && rec.time < q.first))
                break;
            if (q.last < 0xFFFFFFFEu && rec.time > q.last)
                continue;
            if (!SendRecord(rec, q, spool, &count, &first, &last, &failed))
                break;
        }
        break;
    }
    default:
        return 0;
    }
    if (count != 0) {
        h.count = static_cast<uint16_t>(std::min<uint32_t>(count, 65535));
        h.first = first;
        h.last = last;
        // The end position is remembered and restored, so that whatever is written to the spool
        // next follows the records instead of overwriting them.
        const uint32_t end = spool.Tell();
        if (!spool.Seek(at) || spool.Write(&h, sizeof h) != sizeof h || !spool.Seek(end))
            return 0;
    }
    return failed ? 0 : 1;
}
