/*
 * Keeps the device-wide event log: events are stamped and queued in memory, then moved into the
 * ring file by a separate drain. LogSystemEvent fills the queue and notifies the
 * configuration-write service; FlushSystemLogQueue pops entries and hands each to
 * WriteSystemLogLine. The queue is the shared state and is touched only under its mutex, which is
 * released before any file access. ReadSystemLogRecord works from the file alone, so it does not
 * see entries still queued. The start-up log bypasses the queue and is written directly in the
 * caller's thread.
 */
#include "qxLog/SystemLog.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "osal/osal_sync.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/qxFile.h"
#include "qxLog/RingFile.h"

static_assert(sizeof(SystemLogRecord) == kSystemLogRecordSize);
static_assert(sizeof(SystemLogRecord::text) == kSystemLogTextColumns);

namespace {

const wchar_t* const kSystemLogPath = L"\\System.log";
const char* const kStartupLogPath = "\\Startup.log";

// Lock mutex, obtained through LogMutex, before touching entries; the front is the oldest.
struct Queue {
    OSAL_MUTEX mutex = nullptr;
    std::deque<SystemLogEntry> entries;
};

Queue& Q()
{
    static Queue q;
    return q;
}

// "logMutex", created on first use.
OSAL_MUTEX LogMutex()
{
    static std::once_flag once;
    // Runs once even when several threads log first. If creation fails the mutex stays null, so
    // every user tests for null before locking.
    std::call_once(once, [] { Q().mutex = OSAL_mutex_create("logMutex", false); });
    return Q().mutex;
}

NVX_String SystemLogFullPath()
{
    return MapDataPath(NVX_String(kSystemLogPath));
}

// Puts an entry that could not be written back in front of the queue; when
// the queue filled up meanwhile it is the oldest and is dropped.
void Requeue(SystemLogEntry&& e)
{
    OSAL_MUTEX m = LogMutex();
    if (m == nullptr || OSAL_mutex_lock(m, OSAL_INFINITE) != 0)
        return;
    // The entry was popped from the front, so going back there keeps the queue oldest first.
    if (Q().entries.size() < kSystemLogQueueMax)
        Q().entries.push_front(std::move(e));
    OSAL_mutex_release(m);
}

// The whole file as a new device has it: zeros, so the trailer reads 0.
bool CreateSystemLog(const NVX_String& full)
{
    return WriteRingImage(full, std::vector<uint8_t>(kSystemLogFileSize, 0));
}

}  // namespace

void LogSystemEvent(const char* text)
{
    OSAL_MUTEX m = LogMutex();
    if (m == nullptr) {
        PrintDebugString("Failed to create system log mutex");
        return;
    }
    SystemLogEntry e;
    // Stamped before waiting for the mutex, so the record shows when the event was logged, not
    // when it was queued or written.
    SecondsToPackedDate(&e.when, GetLocalSeconds());
    e.text = text ? text : "";
    if (OSAL_mutex_lock(m, OSAL_INFINITE) != 0) {
        PrintDebugString("Failed to lock syslog queue mutex");
        return;
    }
    // Makes room before adding: with 100 entries queued, one is dropped and the new one brings the
    // count back to 100.
    while (Q().entries.size() >= kSystemLogQueueMax)
        Q().entries.pop_front();
    Q().entries.push_back(std::move(e));
    OSAL_mutex_release(m);
    // Called after the mutex is released, so the service is free to use the queue from this call.
    // With no service the entry waits for the next flush.
    if (WriteCfgService* s = GetWriteCfgService())
        s->SystemLogQueued();
}

void LogSystemEvent(const NVX_String& text)
{
    LogSystemEvent(text.Narrow().c_str());
}

void LogException(const char* text)
{
    std::string s = "Exception: ";
    s += text ? text : "";
    LogSystemEvent(s.c_str());
}

void LogRegisterException(const char* text, int app, int array, int index)
{
    // Large enough for the extremes: " - " takes 3 characters, three ints up to 11 each and two
    // dots 2, so 38 and the terminator.
    char address[40];
    std::snprintf(address, sizeof address, " - %d.%d.%d", app, array, index);
    std::string s = text ? text : "";
    s += address;
    LogException(s.c_str());
}

void LogSystemEventIfLogExists(const char* text)
{
    NVX_String p(kSystemLogPath);
    // The file must be there already, because a queued entry makes WriteSystemLogLine create a
    // missing one.
    if (FileExists(p))
        LogSystemEvent(text);
}

bool PopSystemLogEntry(SystemLogEntry* out)
{
    OSAL_MUTEX m = LogMutex();
    if (m == nullptr || OSAL_mutex_lock(m, OSAL_INFINITE) != 0)
        return false;
    bool taken = false;
    // With a null out the oldest entry is still removed, and true is returned.
    if (!Q().entries.empty()) {
        if (out)
            *out = std::move(Q().entries.front());
        Q().entries.pop_front();
        taken = true;
    }
    OSAL_mutex_release(m);
    return taken;
}

// A momentary count, since other threads may queue or pop right after the release; 0 also when the
// mutex cannot be taken.
size_t SystemLogQueueSize()
{
    OSAL_MUTEX m = LogMutex();
    if (m == nullptr || OSAL_mutex_lock(m, OSAL_INFINITE) != 0)
        return 0;
    const size_t n = Q().entries.size();
    OSAL_mutex_release(m);
    return n;
}

void FormatSystemLogRecord(const SystemLogEntry& entry, char out[kSystemLogRecordSize])
{
    // Every field is cut to two digits, so a record is always exactly 100
    // bytes and never reaches into the next slot.
    const PackedDateTime& t = entry.when;
    // One byte more for snprintf's terminator. The stamp's 17 characters, a blank, 80 columns of
    // text and CR LF make up the 100 that are copied.
    char line[kSystemLogRecordSize + 1];
    std::snprintf(line, sizeof line, "%02d/%02d/%02d %02d:%02d:%02d %-80.80s\r\n", t.month % 100, t.day % 100,
                  t.year % 100, t.hour % 100, t.minute % 100, t.second % 100, entry.text.c_str());
    std::memcpy(out, line, kSystemLogRecordSize);
}

bool WriteSystemLogLine(const SystemLogEntry& entry)
{
    NVX_String full = SystemLogFullPath();
    if (full.IsEmpty())
        return false;
    NVX_String probe(full);
    if (!FileExists(probe, true) && !CreateSystemLog(full))
        return false;
    NVX_String open(full);
    OSAL_FILE f = FileOpen(open, true);
    if (!FileHandleValid(f))
        return false;
    uint32_t n = 0;
    // Without a readable trailer, counting starts again at 0 and the record goes to the first
    // slot.
    if (!ReadRingTrailer(f, kSystemLogTrailerOffset, &n))
        n = 0;
    char record[kSystemLogRecordSize];
    FormatSystemLogRecord(entry, record);
    // The record first, whole, then the count: a crash in between loses
    // only this record.
    const int64_t slot = static_cast<int64_t>(kSystemLogRecordSize) * (n % kSystemLogSlots);
    // With N = 205 the record goes to slot 5, at offset 500, and the trailer then becomes 206. If
    // this write fails the trailer is left alone, so a retry uses the same slot.
    bool ok = FileWrite(f, record, kSystemLogRecordSize, slot) == kSystemLogRecordSize;
    if (ok) {
        const RingTrailer t = FormatRingTrailer(n + 1);
        ok = FileWrite(f, t.digits, sizeof t.digits, kSystemLogTrailerOffset) == sizeof t.digits;
    }
    FileClose(f);
    return ok;
}

uint32_t FlushSystemLogQueue()
{
    uint32_t written = 0;
    SystemLogEntry e;
    while (PopSystemLogEntry(&e)) {
        // Stops at the first failure: going on would write newer entries ahead of this one, and
        // popping it again at once could loop for as long as the file fails.
        if (!WriteSystemLogLine(e)) {
            Requeue(std::move(e));
            break;
        }
        ++written;
    }
    return written;
}

uint32_t ReadSystemLogRecord(uint32_t n, void* buffer, uint32_t bufferSize)
{
    if (n >= kSystemLogSlots || buffer == nullptr || bufferSize < kSystemLogRecordSize)
        return 0;
    NVX_String full = SystemLogFullPath();
    if (full.IsEmpty())
        return 0;
    OSAL_FILE f = FileOpen(full, true);
    if (!FileHandleValid(f))
        return 0;
    uint32_t count = 0;
    uint32_t got = 0;
    // Requiring n + 1 records also keeps the subtraction below from wrapping. With a count of 205,
    // n = 0 reads slot 4 (record 204) and n = 99 reads slot 5 (record 105), the oldest still held.
    if (ReadRingTrailer(f, kSystemLogTrailerOffset, &count) && count >= n + 1) {
        const uint32_t slot = (count - n - 1) % kSystemLogSlots;
        got = FileRead(f, buffer, kSystemLogRecordSize, static_cast<int64_t>(slot) * kSystemLogRecordSize);
    }
    FileClose(f);
    // A partly read record is reported as 0, although the buffer may already have been changed.
    return got == kSystemLogRecordSize ? kSystemLogRecordSize : 0;
}

uint32_t SystemLogRecordSize()
{
    return kSystemLogRecordSize;
}

void AppendTimestampedLine(const char* path, const char* text)
{
    NVX_String p(path);
    OSAL_FILE f = FileOpen(p);
    if (!FileHandleValid(f)) {
        // Starts from the caller's path again, since opening may have mapped p in place.
        NVX_String c(path);
        f = FileCreate(c, kFileAttrNormal);
    }
    if (!FileHandleValid(f))
        return;
    PackedDateTime t{};
    SecondsToPackedDate(&t, GetLocalSeconds());
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d/%02d/%02d %02d:%02d:%02d ", t.month % 100, t.day % 100, t.year % 100,
                  t.hour % 100, t.minute % 100, t.second % 100);
    // The whole line in one write.
    std::string line = stamp;
    line += text ? text : "";
    line += '\n';
    FileAppend(f, line.data(), static_cast<uint32_t>(line.size()));
    FileClose(f);
}

void LogStartupEvent(const char* text)
{
    // Written at once, so unlike LogSystemEvent this call waits for the file system.
    AppendTimestampedLine(kStartupLogPath, text);
}

void DeleteStartupLog()
{
    NVX_String p(kStartupLogPath);
    FileDelete(p);
}
