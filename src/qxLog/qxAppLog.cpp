/*
 * Keeps a per-app text log in a ring file, splitting each entry into 100-byte lines, and offers a
 * separate in-memory queue of lines. Resize or SetPath must first establish the ring's capacity
 * and trailer offset; until then OpenRing refuses and nothing is written. WriteEntry and
 * RewriteEntry both take their lines from EntryLines, but only WriteEntry moves the count on,
 * through WriteLine. The count is read from the file's trailer at each operation, and m_nextRecord
 * merely follows it. Enqueue and Dequeue share only the mutex-guarded queue and never touch the
 * file.
 */
#include "qxLog/qxAppLog.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "osal/osal_debug.h"
#include "osal/osal_sync.h"
#include "qxCommon/TimeUtils.h"
#include "qxFile/qxFile.h"
#include "qxLog/RingFile.h"

// EntryLines cuts the text by these constants but copies it into the record structs, so the sizes
// must agree or a copy would overrun its field.
static_assert(sizeof(AppLogFirstLine::text) == kAppLogFirstText);
static_assert(sizeof(AppLogContinuation::text) == kAppLogContinuationText);

CqxAppLog::CqxAppLog(const NVX_String& dir, const NVX_String& file, uint32_t capacity)
{
    // The path must be set before Resize, which creates or re-shapes the file there and refuses an
    // empty path.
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
    // No path yet, so no file is touched; the queue can be used already.
    CreateMutex();
}

CqxAppLog::~CqxAppLog()
{
    if (m_mutex != nullptr && OSAL_mutex_delete(m_mutex) != OSAL_OK)
        PrintDebugString("Failed to Delete queue Mutex");
}

void CqxAppLog::CreateMutex()
{
    // Guards m_queue. If creation fails, Enqueue drops its lines and Dequeue returns 0.
    m_mutex = OSAL_mutex_create("logMutex", false);
    if (m_mutex == nullptr)
        PrintDebugString("Failed to create log mutex");
}

// Adopts an existing file as it is, taking the ring's shape from its size. Returns 0 when the path
// is empty or the file is missing; the new path is kept even then, so a later Resize can create
// the file.
int CqxAppLog::SetPath(const NVX_String& path)
{
    m_path = MapDataPath(path);
    if (m_path.IsEmpty())
        return 0;
    NVX_String p(m_path);
    if (!FileExists(p, true))
        return 0;
    const int64_t size = FileGetSize(p, true);
    // The least is one slot and the trailer, 110 bytes; the upper limit lets the size fit 32 bits.
    // A file of 10010 bytes has its trailer at 10000 and a capacity of 100.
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
    // A request for 0 gives a ring of one slot, which keeps the modulo by c valid.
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
                // The shape already fits, so only the trailer is rewritten, in its standard form:
                // one that held no digits now reads as 0. The image stays empty, which skips the
                // replacement below.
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
                // Going from 10 slots to 4 with a count of 25 keeps min(9, 4, 25) = 4 records: 21
                // to 24 move from old slots 1 to 4 to new slots 1, 2, 3 and 0. Including record in
                // the minimum stops the loop's start from wrapping below zero.
                const uint32_t keep = read && oldCapacity > 0 ? std::min({oldCapacity - 1, c, record}) : 0;
                for (uint32_t r = record - keep; r != record; ++r)
                    std::memcpy(&image[kRingRecordSize * (r % c)], &old[kRingRecordSize * (r % oldCapacity)],
                                kRingRecordSize);
            }
        } else {
            image.assign(size, 0);
        }
        if (!image.empty()) {
            // The count is carried over unchanged, because the kept records were placed by their
            // numbers.
            const RingTrailer t = FormatRingTrailer(record);
            std::memcpy(&image[slots], t.digits, sizeof t.digits);
            if (!WriteRingImage(m_path, image))
                return false;
        }
    } catch (const std::bad_alloc&) {
        PrintDebugString("Log resize: no memory for %u records", static_cast<unsigned>(c));
        return false;
    }
    // Set only after the file has its new shape, so a failed Resize leaves the object's view of
    // the ring as it was.
    m_capacity = c;
    m_trailerOffset = slots;
    m_fileSize = size;
    m_nextRecord = record;
    return true;
}

uint32_t CqxAppLog::GetSlotOffset(uint32_t record) const
{
    // With a capacity of 100, record 205 starts at 500. The test avoids a division by zero while
    // no ring is set up.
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
    // Moves on only when both writes succeeded, so the caller's number matches the count last
    // written in full.
    ++*record;
    return true;
}

namespace {

// The 100-byte lines of an entry: the stamped first line, then
// continuations, at least minSlots in all.
std::vector<std::array<char, kRingRecordSize>> EntryLines(const char* text, size_t length, uint32_t minSlots,
                                                           const AppLogStamp& stamp)
{
    std::vector<std::array<char, kRingRecordSize>> lines;
    PackedDateTime t{};
    SecondsToPackedDate(&t, stamp.seconds);
    // Zeroed first, so text shorter than the field is padded with NUL bytes.
    AppLogFirstLine first{};
    // The stamp is 22 characters, milliseconds and closing blank included; the extra byte takes
    // the terminator, which is not copied.
    char digits[sizeof first.stamp + 1];
    std::snprintf(digits, sizeof digits, "%02d/%02d/%02d %02d:%02d:%02d.%03u ", t.month % 100, t.day % 100,
                  t.year % 100, t.hour % 100, t.minute % 100, t.second % 100, static_cast<unsigned>(stamp.ms % 1000));
    std::memcpy(first.stamp, digits, sizeof first.stamp);
    size_t done = std::min<size_t>(length, kAppLogFirstText);
    std::memcpy(first.text, text, done);
    first.lineEnd[0] = '\r';
    first.lineEnd[1] = '\n';
    lines.emplace_back();
    std::memcpy(lines.back().data(), &first, kRingRecordSize);
    // 200 characters split into 76, 80 and 44, three lines. With minSlots 5, two more follow that
    // have an indent and line end but no text, reserving room for a longer rewrite.
    while (done < length || lines.size() < minSlots) {
        AppLogContinuation line{};
        std::memset(line.indent, ' ', sizeof line.indent);
        const size_t piece = std::min<size_t>(length - done, kAppLogContinuationText);
        std::memcpy(line.text, text + done, piece);
        line.lineEnd[0] = '\r';
        line.lineEnd[1] = '\n';
        lines.emplace_back();
        std::memcpy(lines.back().data(), &line, kRingRecordSize);
        done += piece;
    }
    return lines;
}

}  // namespace

uint32_t CqxAppLog::EntrySlots(size_t length)
{
    if (length <= kAppLogFirstText)
        return 1;
    // Rounds up to whole continuation lines: 76 characters need 1 slot, 77 to 156 need 2, and 157
    // need 3. It must match the way EntryLines splits, because RewriteEntry relies on it.
    return 1 + static_cast<uint32_t>((length - kAppLogFirstText + kAppLogContinuationText - 1) /
                                     kAppLogContinuationText);
}

// Opens the ring and fetches the next record number from its trailer. The caller closes the
// returned handle; on failure nothing is left open.
OSAL_FILE CqxAppLog::OpenRing(uint32_t* next)
{
    if (m_capacity == 0 || m_path.IsEmpty())
        return OSAL_INVALID_FILE;
    NVX_String p(m_path);
    OSAL_FILE f = FileOpen(p, true);
    if (!FileHandleValid(f))
        return OSAL_INVALID_FILE;
    if (!ReadRingTrailer(f, m_trailerOffset, next)) {
        FileClose(f);
        return OSAL_INVALID_FILE;
    }
    return f;
}

void CqxAppLog::Write(const char* text)
{
    AppLogStamp stamp;
    stamp.seconds = GetLocalSeconds(&stamp.ms);
    WriteEntry(text, 1, stamp);
}

bool CqxAppLog::WriteEntry(const char* text, uint32_t minSlots, const AppLogStamp& stamp, uint32_t* first)
{
    const size_t length = text ? std::strlen(text) : 0;
    // Empty or null text takes no slot, whatever minSlots says, and *first is left unset.
    if (length == 0)
        return false;
    uint32_t record = 0;
    OSAL_FILE f = OpenRing(&record);
    if (!FileHandleValid(f))
        return false;
    const uint32_t start = record;
    bool ok = true;
    // Each line is counted by itself, so a failure midway leaves the earlier lines in the ring.
    for (const auto& line : EntryLines(text, length, minSlots, stamp)) {
        ok = WriteLine(f, &record, line.data());
        if (!ok)
            break;
    }
    m_nextRecord = record;
    FileClose(f);
    // The number of the entry's first record, which RewriteEntry needs to find it again.
    if (first != nullptr)
        *first = start;
    // True as soon as one line was written, even if a later one failed.
    return record != start;
}

// Replaces an entry in its own slots. Pass the first number WriteEntry gave and the number of
// slots the entry took; shorter text is padded to that many lines, so nothing of the old text
// remains.
bool CqxAppLog::RewriteEntry(uint32_t first, uint32_t slots, const char* text, const AppLogStamp& stamp)
{
    const size_t length = text ? std::strlen(text) : 0;
    if (length == 0 || slots == 0 || EntrySlots(length) > slots)
        return false;
    uint32_t next = 0;
    OSAL_FILE f = OpenRing(&next);
    if (!FileHandleValid(f))
        return false;
    m_nextRecord = next;
    // Still in the ring: written, and not yet overwritten by a newer record.
    const uint32_t age = next - first;
    // With a next record of 25 and a capacity of 10, an entry of 3 slots at 22 has age 3 and
    // passes. One at 14 has age 11 and is refused, as record 24 has reused its slot 4. A first
    // above next wraps to a large age, which is normally refused too.
    bool ok = age >= slots && age <= m_capacity;
    if (ok) {
        uint32_t record = first;
        for (const auto& line : EntryLines(text, length, slots, stamp)) {
            // One whole slot per write, the trailer left alone.
            if (WriteAt(f, line.data(), kRingRecordSize, GetSlotOffset(record++)) != kRingRecordSize) {
                ok = false;
                break;
            }
        }
    }
    FileClose(f);
    return ok;
}

void CqxAppLog::Enqueue(const char* text)
{
    if (m_mutex == nullptr || OSAL_mutex_lock(m_mutex, OSAL_INFINITE) != OSAL_OK) {
        PrintDebugString("Failed to lock queue log mutex");
        return;
    }
    try {
        // Null is queued as an empty line. The exception is caught here so that the mutex is still
        // released.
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
        // One byte is kept for the terminator; a longer line is cut and its rest is lost with the
        // pop. The zero-length test above keeps length - 1 from wrapping.
        const size_t n = std::min<size_t>(s.size(), length - 1);
        std::memcpy(destination, s.data(), n);
        destination[n] = '\0';
        m_queue.pop_front();
        // Tells an empty line that was taken from an empty queue, which returns 0.
        taken = 1;
    }
    OSAL_mutex_release(m_mutex);
    return taken;
}
