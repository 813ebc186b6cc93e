#include "qxLog/qxAppLog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "osal/osal_debug.h"
#include "osal/osal_sync.h"
#include "qxCommon/TimeUtils.h"
#include "qxFile/qxFile.h"
#include "qxLog/RingFile.h"

static_assert(sizeof(AppLogFirstLine::text) == kAppLogFirstText);
static_assert(sizeof(AppLogContinuation::text) == kAppLogContinuationText);

CqxAppLog::CqxAppLog(const NVX_String& dir, const NVX_String& file, uint32_t capacity)
{
    m_path = MapDataPath(dir, file);
    CreateMutex();
    Resize(capacity);
}

CqxAppLog::CqxAppLog(const NVX_String& path, uint32_t capacity)
{
    m_path = MapDataPath(path);
    CreateMutex();
    Resize(capacity);
}

CqxAppLog::CqxAppLog()
{
    CreateMutex();
}

CqxAppLog::~CqxAppLog()
{
    if (m_mutex != nullptr && OSAL_mutex_delete(m_mutex) != OSAL_OK)
        PrintDebugString("Failed to Delete queue Mutex");
}

void CqxAppLog::CreateMutex()
{
    m_mutex = OSAL_mutex_create("logMutex", false);
    if (m_mutex == nullptr)
        PrintDebugString("Failed to create log mutex");
}

int CqxAppLog::SetPath(const NVX_String& path)
{
    m_path = MapDataPath(path);
    if (m_path.IsEmpty())
        return 0;
    NVX_String p(m_path);
    if (!FileExists(p, true))
        return 0;
    const int64_t size = FileGetSize(p, true);
    if (size >= kRingTrailerSize + kRingRecordSize && size <= 0xFFFFFFFFLL) {
        m_fileSize = static_cast<uint32_t>(size);
        m_trailerOffset = m_fileSize - kRingTrailerSize;
        m_capacity = m_trailerOffset / kRingRecordSize;
        OSAL_FILE f = FileOpen(p, true);
        if (FileHandleValid(f)) {
            ReadRingTrailer(f, m_trailerOffset, &m_nextRecord);
            FileClose(f);
        }
    } else {
        // Too short to hold a slot: Write refuses it until Resize re-shapes it.
        m_fileSize = static_cast<uint32_t>(size < 0 ? 0 : size);
        m_trailerOffset = 0;
        m_capacity = 0;
    }
    return 1;
}

bool CqxAppLog::Resize(uint32_t capacity)
{
    const uint32_t c = std::clamp<uint32_t>(capacity, 1, kAppLogMaxCapacity);
    const uint32_t slots = kRingRecordSize * c;
    const uint32_t size = slots + kRingTrailerSize;
    if (m_path.IsEmpty())
        return false;

    uint32_t record = 0;
    std::vector<uint8_t> image;
    NVX_String p(m_path);
    try {
        if (FileExists(p, true)) {
            OSAL_FILE f = FileOpen(p, true);
            if (!FileHandleValid(f))
                return false;
            const int64_t current = FileGetSize(f);
            if (current >= kRingTrailerSize)
                ReadRingTrailer(f, static_cast<uint32_t>(current - kRingTrailerSize), &record);
            if (current == size) {
                const RingTrailer t = FormatRingTrailer(record);
                const bool ok = WriteAt(f, t.digits, sizeof t.digits, slots) == sizeof t.digits;
                FileClose(f);
                if (!ok)
                    return false;
            } else {
                // Another size: the newest records that fit move to the slots
                // their numbers name in the new ring, so the newest lines
                // survive a shrink and later lines follow the count. The slot
                // the next record goes to is left behind: it may hold a line
                // whose count a crash never wrote.
                const int64_t oldSlotBytes = current >= kRingTrailerSize ? current - kRingTrailerSize : 0;
                const uint32_t oldCapacity =
                    static_cast<uint32_t>(std::min<int64_t>(oldSlotBytes / kRingRecordSize, kAppLogMaxCapacity));
                std::vector<uint8_t> old(static_cast<size_t>(oldCapacity) * kRingRecordSize);
                const bool read = old.empty() || FileRead(f, old.data(), static_cast<uint32_t>(old.size()), 0) ==
                                                     static_cast<uint32_t>(old.size());
                FileClose(f);
                image.assign(size, 0);
                const uint32_t keep = read && oldCapacity > 0 ? std::min({oldCapacity - 1, c, record}) : 0;
                for (uint32_t r = record - keep; r != record; ++r)
                    std::memcpy(&image[kRingRecordSize * (r % c)], &old[kRingRecordSize * (r % oldCapacity)],
                                kRingRecordSize);
            }
        } else {
            image.assign(size, 0);
        }
        if (!image.empty()) {
            const RingTrailer t = FormatRingTrailer(record);
            std::memcpy(&image[slots], t.digits, sizeof t.digits);
            if (!WriteRingImage(m_path, image))
                return false;
        }
    } catch (const std::bad_alloc&) {
        PrintDebugString("Log resize: no memory for %u records", static_cast<unsigned>(c));
        return false;
    }
    m_capacity = c;
    m_trailerOffset = slots;
    m_fileSize = size;
    m_nextRecord = record;
    return true;
}

uint32_t CqxAppLog::GetSlotOffset(uint32_t record) const
{
    return m_capacity == 0 ? 0 : kRingRecordSize * (record % m_capacity);
}

uint32_t CqxAppLog::WriteAt(OSAL_FILE handle, const void* buffer, uint32_t length, int64_t offset)
{
    return RingWriteAt(handle, buffer, length, offset);
}

bool CqxAppLog::WriteLine(OSAL_FILE file, uint32_t* record, const void* line)
{
    // The whole record in one write, then the count: a crash in between
    // loses this line only, and the ring stays whole.
    if (WriteAt(file, line, kRingRecordSize, GetSlotOffset(*record)) != kRingRecordSize)
        return false;
    const RingTrailer t = FormatRingTrailer(*record + 1);
    if (WriteAt(file, t.digits, sizeof t.digits, m_trailerOffset) != sizeof t.digits)
        return false;
    ++*record;
    return true;
}

void CqxAppLog::Write(const char* text)
{
    if (m_capacity == 0 || m_path.IsEmpty())
        return;
    NVX_String p(m_path);
    OSAL_FILE f = FileOpen(p, true);
    if (!FileHandleValid(f))
        return;
    uint32_t record = 0;
    if (!ReadRingTrailer(f, m_trailerOffset, &record)) {
        FileClose(f);
        return;
    }
    uint32_t ms = 0;
    const uint32_t seconds = GetLocalSeconds(&ms);
    const size_t length = text ? std::strlen(text) : 0;
    if (length == 0) {
        FileClose(f);
        return;
    }

    PackedDateTime t{};
    SecondsToPackedDate(&t, seconds);
    AppLogFirstLine first{};
    char stamp[sizeof first.stamp + 1];
    std::snprintf(stamp, sizeof stamp, "%02d/%02d/%02d %02d:%02d:%02d.%03u ", t.month % 100, t.day % 100,
                  t.year % 100, t.hour % 100, t.minute % 100, t.second % 100, static_cast<unsigned>(ms % 1000));
    std::memcpy(first.stamp, stamp, sizeof first.stamp);
    size_t done = std::min<size_t>(length, kAppLogFirstText);
    std::memcpy(first.text, text, done);
    first.lineEnd[0] = '\r';
    first.lineEnd[1] = '\n';
    bool ok = WriteLine(f, &record, &first);

    while (ok && done < length) {
        AppLogContinuation line{};
        std::memset(line.indent, ' ', sizeof line.indent);
        const size_t piece = std::min<size_t>(length - done, kAppLogContinuationText);
        std::memcpy(line.text, text + done, piece);
        line.lineEnd[0] = '\r';
        line.lineEnd[1] = '\n';
        ok = WriteLine(f, &record, &line);
        done += piece;
    }
    m_nextRecord = record;
    FileClose(f);
}

void CqxAppLog::Enqueue(const char* text)
{
    if (m_mutex == nullptr || OSAL_mutex_lock(m_mutex, OSAL_INFINITE) != OSAL_OK) {
        PrintDebugString("Failed to lock queue log mutex");
        return;
    }
    try {
        m_queue.emplace_back(text ? text : "");
    } catch (const std::bad_alloc&) {
        PrintDebugString("Log queue: no memory, line dropped");
    }
    OSAL_mutex_release(m_mutex);
}

int CqxAppLog::Dequeue(char* destination, uint32_t length)
{
    if (destination == nullptr || length == 0)
        return 0;
    if (m_mutex == nullptr || OSAL_mutex_lock(m_mutex, OSAL_INFINITE) != OSAL_OK) {
        PrintDebugString("Failed to lock queue log mutex");
        return 0;
    }
    int taken = 0;
    if (!m_queue.empty()) {
        const std::string& s = m_queue.front();
        const size_t n = std::min<size_t>(s.size(), length - 1);
        std::memcpy(destination, s.data(), n);
        destination[n] = '\0';
        m_queue.pop_front();
        taken = 1;
    }
    OSAL_mutex_release(m_mutex);
    return taken;
}
