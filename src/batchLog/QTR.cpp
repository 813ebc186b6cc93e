/*
 * Keeps a ring of fixed-size records in a .dat file and the ring's state in a .cfg file. PutRecord
 * numbers and checksums a record and only queues it; Flush later writes queued records to their
 * slots and then the state. A record's slot is its sequence modulo the capacity, so lookups work
 * on sequences and turn them into file offsets last. Range queries flush the queue first, because
 * they search the file and not the queue. The state is guarded by a recursive lock, which lets
 * methods holding it call others that take it again.
 */
#include "batchLog/QTR.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "batchLog/DataSub.h"
#include "commApp/Protocol/qxProtocol/QxRecordRequest.h"
#include "commApp/Protocol/qxProtocol/SpoolBuffer.h"
#include "qxCommon/TimeUtils.h"
#include "qxFile/BoundedString.h"
#include "qxFile/qxFile.h"
#include "qxLog/SystemLog.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

constexpr uint32_t kPathMax = 1024;

// Returns an empty string when the join fails; FilesExist and CreateDataFile test for that before
// they touch storage.
std::string JoinRingPath(const char* dir, const char* name, const char* ext)
{
    char file[64];
    std::snprintf(file, sizeof file, "%s%s", name, ext);
    char path[kPathMax];
    if (PathJoinN(path, sizeof path, dir != nullptr && dir[0] != 0 ? dir : "\\qxData", file) != 0)
        return std::string();
    return path;
}

}  // namespace

// The highest sequence before numbering restarts at 0, chosen so that limit + 1 is a multiple of
// the capacity and slots run on evenly across the restart. Capacity 1000 gives 4294966999, which
// falls in slot 999, and the next sequence, 0, falls in slot 0.
uint32_t QtrSeqLimit(uint32_t capacity)
{
    if (capacity == 0)
        return 0xFFFFFFFFu;
    return capacity * (0xFFFFFFFFu / capacity) - 1;
}

// Skips the first 4 bytes, where the checksum itself is stored. Everything else, the sequence
// included, must be final before this is called.
uint32_t QtrRecordCrc(const uint8_t* record, uint32_t size)
{
    if (size <= 4)
        return 0;
    return static_cast<uint32_t>(crc32(0L, record + 4, size - 4));
}

// The defaults go into m_cfg before ReadCfg runs, since it uses them as its base and checks the
// stored record size against them. If the stored state is refused, the data file is created anew
// and the ring starts empty.
QTR::QTR(uint8_t type, const char* dir, const char* name, uint32_t capacity, uint32_t recordSize)
    : m_type(type), m_recordSize(recordSize)
{
    m_queue.SetCapacity(kFileQueDefaultCapacity);
    m_cfg.recordSize = recordSize;
    m_cfg.capacity = capacity;
    m_cfg.seqLimit = QtrSeqLimit(capacity);
    StrCopyN(m_cfg.name, sizeof m_cfg.name - 1, name != nullptr && name[0] != 0 ? name : "badname",
             sizeof m_cfg.name - 1);
    m_cfgPath = JoinRingPath(dir, m_cfg.name, ".cfg");
    m_datPath = JoinRingPath(dir, m_cfg.name, ".dat");
    if (FilesExist()) {
        if (!ReadCfg()) {
            char line[2200];
            std::snprintf(line, sizeof line, "QTR-Startup ReadCfg Error-%s/%s", m_cfgPath.c_str(), m_cfg.name);
            LogSystemEvent(line);
            CreateDataFile();
        }
    } else {
        CreateDataFile();
    }
}

QTR::~QTR() = default;

// Accepts a stored state only if it agrees with itself, with the record size given to the
// constructor and with the length of the data file: 1000 records of 64 bytes need exactly 64000
// bytes. The capacity may differ from the constructor's, in which case the stored one wins. The
// test for zero matters because slots are computed modulo the capacity.
bool QTR::ValidConfig(const QtrConfig& c, int64_t datSize) const
{
    return c.recordSize == m_recordSize && c.recordSize >= sizeof(QtrRecordHead) && c.recordSize <= kQtrMaxRecordSize &&
           c.capacity != 0 && c.capacity <= kQtrMaxCapacity && c.seqLimit == QtrSeqLimit(c.capacity) &&
           c.head <= c.seqLimit && c.count <= c.capacity && c.contractTime < kSecondsPerDay &&
           datSize == static_cast<int64_t>(uint64_t{c.capacity} * c.recordSize);
}

bool QTR::ReadCfg()
{
    FileHeader3 h{};
    OSAL_FILE f = ConfigFileOpen(m_cfgPath.c_str(), &h, m_type);
    if (!FileHandleValid(f))
        return false;
    uint32_t n = 0;
    Guard g(m_cfgLock);
    // Read into a copy of the current values: a shorter stored structure leaves the remaining
    // fields at their defaults, a longer one is cut, and a refused one leaves m_cfg alone.
    QtrConfig c = m_cfg;
    bool ok = FileRead(f, &n, 4) == 4;
    const uint32_t want = n < sizeof c ? n : static_cast<uint32_t>(sizeof c);
    ok = ok && FileRead(f, &c, want) == want;
    FileClose(f);
    if (!ok || !ValidConfig(c, FileGetSize(m_datPath.c_str())))
        return false;
    // The name given to the constructor stays, as both paths were built from it.
    std::memcpy(c.name, m_cfg.name, sizeof c.name);
    m_cfg = c;
    // A structure of another size is marked as changed, so the next Flush rewrites it in the
    // present layout.
    m_changed = n == sizeof c ? 0 : 1;
    return true;
}

// Copies the state under the lock and writes the copy without it, so PutRecord need not wait for
// storage.
bool QTR::WriteCfg()
{
    QtrConfig snap{};
    uint64_t changes = 0;
    {
        Guard g(m_cfgLock);
        if (m_changed == 0)
            return true;
        snap = m_cfg;
        changes = m_changes;
    }
    OSAL_FILE f = ConfigFileCreate(m_cfgPath.c_str(), m_type | (uint32_t{kQtrVersion} << 8));
    if (!FileHandleValid(f))
        return false;
    const uint32_t n = sizeof snap;
    if (FileWrite(f, &n, 4) != 4 || FileWrite(f, &snap, sizeof snap) != sizeof snap) {
        FileDiscard(f);
        return false;
    }
    if (!FileClose(f))
        return false;
    Guard g(m_cfgLock);
    // If the state changed during the write, the counters differ and m_changed stays set, so a
    // later flush writes the newer state.
    if (m_changes == changes)
        m_changed = 0;
    return true;
}

// Restarts numbering at 0 and marks the state as changed before touching the file, so this holds
// even when the file cannot be made. Capacity, record size and contract time are kept.
bool QTR::CreateDataFile()
{
    Guard g(m_cfgLock);
    m_cfg.seqLimit = QtrSeqLimit(m_cfg.capacity);
    m_cfg.head = 0;
    m_cfg.count = 0;
    m_changed = 1;
    ++m_changes;
    const uint64_t size = uint64_t{m_cfg.capacity} * m_cfg.recordSize;
    if (size == 0 || m_datPath.empty())
        return false;
    OSAL_FILE f = FileCreateAllocated(m_datPath.c_str(), static_cast<int64_t>(size));
    if (!FileHandleValid(f))
        return false;
    FileClose(f);
    return true;
}

// The head is the sequence the next append will get, so the newest record is one before it, and a
// head of 0 leads back to the limit. An empty ring gives the limit too; only the count tells the
// two apart.
uint32_t QTR::NewestLocked() const
{
    return m_cfg.head == 0 ? m_cfg.seqLimit : m_cfg.head - 1;
}

// The capacity must not be 0. With 64-byte records and a capacity of 1000, sequence 2005 is in
// slot 5, at offset 320.
int64_t QTR::SlotOffset(uint32_t seq) const
{
    return static_cast<int64_t>(uint64_t{m_cfg.recordSize} * (seq % m_cfg.capacity));
}

// Stamps the sequence at byte 8 and the checksum at byte 0 of the caller's own buffer, in that
// order because the checksum covers the sequence. Without append the newest sequence is used
// again, so the record replaces the newest one in its slot. The lock is held from choosing the
// sequence to queuing, which keeps the queue in sequence order.
bool QTR::PutRecord(uint8_t* record, bool append)
{
    Guard g(m_cfgLock);
    if (record == nullptr || m_cfg.capacity == 0)
        return false;
    const uint32_t seq = append ? m_cfg.head : NewestLocked();
    std::memcpy(record + 8, &seq, 4);
    const uint32_t crc = QtrRecordCrc(record, m_cfg.recordSize);
    std::memcpy(record, &crc, 4);
    // A refused push returns before the head moves, so no sequence is used up without a record.
    if (m_queue.PushData(record, m_cfg.recordSize) == 0)
        return false;
    m_queue.Signal();
    if (append) {
        // The sum is formed in 64 bits, as a head of 0xFFFFFFFF would otherwise wrap before the
        // comparison.
        m_cfg.head = uint64_t{m_cfg.head} + 1 >= Modulus() ? 0 : m_cfg.head + 1;
        if (m_cfg.count < m_cfg.capacity)
            ++m_cfg.count;
        m_changed = 1;
        ++m_changes;
    }
    return true;
}

void QTR::FlushQueue()
{
    if (m_queue.IsEmpty())
        return;
    OSAL_FILE f = FileOpen(m_datPath.c_str());
    if (!FileHandleValid(f))
        return;
    // Each record is only looked at here and popped after its write succeeded, so a failed write
    // loses nothing.
    while (CFileBuffer* b = m_queue.Front()) {
        bool written = true;
        if (b->GetData() != nullptr && b->GetSize() >= sizeof(QtrRecordHead)) {
            uint32_t seq = 0;
            std::memcpy(&seq, b->GetData() + 8, 4);
            int64_t at = 0;
            bool fits = false;
            {
                Guard g(m_cfgLock);
                // A record whose size is not the ring's record size has no slot; it counts as
                // written and is dropped. The lock covers just the offset, not the write.
                fits = m_cfg.capacity != 0 && b->GetSize() == m_cfg.recordSize;
                if (fits)
                    at = SlotOffset(seq);
            }
            if (fits)
                written = FileWrite(f, b->GetData(), b->GetSize(), at) == b->GetSize();
        }
        if (!written)
            break;  // stays queued for the next flush
        delete m_queue.Pop();
    }
    FileClose(f);
    m_queue.Signal();
}

void QTR::Flush()
{
    // The records first: a .cfg that counts a record is never on storage
    // before the record itself.
    FlushQueue();
    // Records still queued after a failed write hold back the state as well.
    if (m_queue.IsEmpty())
        WriteCfg();
}

bool QTR::HasPending()
{
    {
        Guard g(m_cfgLock);
        if (m_changed != 0)
            return true;
    }
    return !m_queue.IsEmpty();
}

// Waits for the records only; the changed state may still be unwritten on return.
void QTR::WaitIdle()
{
    m_queue.WaitEmpty();
}

void QTR::DeleteFiles()
{
    m_queue.Clear();
    FileDelete(m_cfgPath.c_str());
    FileDelete(m_datPath.c_str());
}

bool QTR::FilesExist()
{
    return !m_cfgPath.empty() && FileExists(m_cfgPath.c_str()) && FileExists(m_datPath.c_str());
}

void QTR::Reset()
{
    // Cleared first, or records with old sequences would be flushed into the new file.
    m_queue.Clear();
    FileDelete(m_datPath.c_str());
    CreateDataFile();
}

// Returns 1 only when the ring was restarted empty; 0 covers both a refused call and one that kept
// the records. Growing from 100 to 200 with the head at 40 keeps them, since slots 0 to 39 are the
// same under both capacities. With the head at 140, record 120 sits in slot 20 but would be looked
// for in slot 120, so the ring has to restart.
uint32_t QTR::Resize(uint32_t capacity)
{
    Guard g(m_cfgLock);
    if (capacity == 0 || capacity == m_cfg.capacity || capacity > kQtrMaxCapacity)
        return 0;
    OSAL_FILE f = FileOpen(m_datPath.c_str());
    if (!FileHandleValid(f))
        return 0;
    const uint64_t rs = m_cfg.recordSize;
    uint32_t restarted = 0;
    // Slots stay where they are only while no record ever wrapped.
    if (m_cfg.head < m_cfg.capacity && m_cfg.head < capacity && m_cfg.count == m_cfg.head) {
        if (capacity > m_cfg.capacity) {
            FileSeek(f, 0, 2);
            FileAllocate(f, static_cast<int64_t>(rs * (capacity - m_cfg.capacity)));
        } else {
            FileTruncate(f, static_cast<int64_t>(rs * capacity));
        }
    } else {
        m_queue.Clear();
        FileTruncate(f, 0);
        FileAllocate(f, static_cast<int64_t>(rs * capacity));
        m_cfg.head = 0;
        m_cfg.count = 0;
        restarted = 1;
    }
    FileClose(f);
    m_cfg.capacity = capacity;
    // Has to follow the capacity, or ValidConfig would refuse the state at the next start.
    m_cfg.seqLimit = QtrSeqLimit(capacity);
    m_changed = 1;
    ++m_changes;
    return restarted;
}

// Takes seconds since midnight; a full day or more is refused here because ValidConfig would
// refuse the stored state.
bool QTR::SetContractHour(uint32_t seconds)
{
    if (seconds >= kSecondsPerDay)
        return false;
    Guard g(m_cfgLock);
    m_cfg.contractTime = seconds;
    m_changed = 1;
    ++m_changes;
    return true;
}

uint32_t QTR::GetCapacity()
{
    Guard g(m_cfgLock);
    return m_cfg.capacity;
}
uint32_t QTR::GetRecordSize()
{
    Guard g(m_cfgLock);
    return m_cfg.recordSize;
}
uint32_t QTR::GetHead()
{
    Guard g(m_cfgLock);
    return m_cfg.head;
}
uint32_t QTR::GetSeqLimit()
{
    Guard g(m_cfgLock);
    return m_cfg.seqLimit;
}
uint32_t QTR::GetCount()
{
    Guard g(m_cfgLock);
    return m_cfg.count;
}
uint32_t QTR::GetContractTime()
{
    Guard g(m_cfgLock);
    return m_cfg.contractTime;
}
QtrConfig QTR::Config()
{
    // One lock for the whole copy, so the fields belong together, which separate getter calls
    // cannot ensure.
    Guard g(m_cfgLock);
    return m_cfg;
}

void QTR::GetDataPath(char* dst, uint32_t size)
{
    StrCopyN(dst, static_cast<int>(size), m_datPath.c_str(), size);
    if (size != 0)
        dst[size - 1] = 0;
}

uint32_t QTR::GetNewest()
{
    Guard g(m_cfgLock);
    return NewestLocked();
}

// Counts back from the newest record, which has age 0. The modulus is added before subtracting to
// keep the unsigned result from going below zero: with modulus 1000 and newest 2, sequence 998 has
// age 4.
uint32_t QTR::GetAge(uint32_t seq)
{
    Guard g(m_cfgLock);
    const uint64_t m = Modulus();
    return static_cast<uint32_t>((NewestLocked() + m - seq % m) % m);
}

// The oldest sequence a full ring would hold, whatever the count is. With modulus 1000, newest 2
// and capacity 10 it is 993.
uint32_t QTR::GetFirstSeq()
{
    Guard g(m_cfgLock);
    const uint64_t m = Modulus();
    return static_cast<uint32_t>((uint64_t{NewestLocked()} + 1 + m - m_cfg.capacity % m) % m);
}

uint32_t QTR::ClampSeq(uint32_t seq)
{
    const uint32_t first = GetFirstSeq();
    const uint32_t newest = GetNewest();
    // When first is above newest the window spans the restart of numbering, and a sequence is
    // inside on either side of it. For 993 to 2, both 995 and 1 are inside, while 500 becomes 993.
    const bool inside = first <= newest ? (seq >= first && seq <= newest) : (seq >= first || seq <= newest);
    return inside ? seq : first;
}

// Until the ring is full nothing was overwritten and the oldest record is sequence 0. After that
// it is the one the next append will replace: with capacity 10 and head 25, slot 5 holds sequence
// 15.
uint32_t QTR::GetOldestSeq(OSAL_FILE file)
{
    Guard g(m_cfgLock);
    if (m_cfg.capacity == 0 || m_cfg.count < m_cfg.capacity)
        return 0;
    QtrRecordHead h{};
    const uint32_t first = GetFirstSeq();
    if (FileRead(file, &h, sizeof h, SlotOffset(m_cfg.head)) != sizeof h)
        return first;
    // A slot that does not carry a sequence of its own (a crash between a
    // record and its count) is no oldest record.
    return h.sequence % m_cfg.capacity == m_cfg.head % m_cfg.capacity && h.sequence <= m_cfg.seqLimit ? h.sequence
                                                                                                       : first;
}

// On entry days is a number of contract days; on return it is kQtrEnd, which CheckRange replaces
// with the newest sequence. The search walks back from the newest record to the start of that
// period.
void QTR::FindByTime(uint32_t* first, uint32_t* days)
{
    const uint32_t now = GetLocalSeconds();
    const uint32_t contract = GetContractTime();
    const int64_t midnight = now - now % kSecondsPerDay;
    // The contract time is cut to whole minutes: 21690 seconds become 21660.
    const int64_t boundary = midnight + contract / 3600 * 3600 + contract % 3600 / 60 * 60;
    // Whether today's boundary has been reached. With a boundary at 06:00 and days 1, the period
    // starts today at 06:00 when asked at 10:00, but yesterday at 06:00 when asked at 05:00.
    const int64_t k = (now % kSecondsPerDay) / 60 >= contract / 60 ? 1 : 0;
    int64_t t = boundary - int64_t{kSecondsPerDay} * (static_cast<int64_t>(*days) - k);
    // Clamped on both sides, as record times are compared as unsigned 32-bit values.
    if (t < 0)
        t = 0;
    if (t > 0xFFFFFFFFLL)
        t = 0xFFFFFFFFLL;
    const uint32_t since = static_cast<uint32_t>(t);
    FlushQueue();
    OSAL_FILE f = FileOpenRead(m_datPath.c_str());
    if (!FileHandleValid(f)) {
        *days = kQtrEnd;
        return;
    }
    Guard g(m_cfgLock);
    const uint64_t m = Modulus();
    const uint32_t newest = NewestLocked();
    uint32_t pos = newest;
    uint32_t result = newest;
    uint32_t visited = 0;
    uint32_t lastVisited = newest;
    bool stopped = false;
    // Moves back while records are recent enough, with result trailing on the last one that was. A
    // time of 0 ends the walk like a record that is too old.
    for (uint32_t i = 0; i < m_cfg.capacity; ++i) {
        QtrRecordHead h{};
        ++visited;
        lastVisited = pos;
        if (FileRead(f, &h, sizeof h, SlotOffset(pos)) != sizeof h || h.time == 0 || h.time < since) {
            stopped = true;
            break;
        }
        result = pos;
        pos = static_cast<uint32_t>((pos + m - 1) % m);
    }
    if (visited == m_cfg.capacity && stopped)
        result = lastVisited;
    uint32_t answer = result;
    QtrRecordHead h{};
    if (m_cfg.capacity != 0 && FileRead(f, &h, sizeof h, SlotOffset(result)) == sizeof h) {
        answer = h.sequence;
        // Steps forward again if the walk ended on a record that is too old, unless that is the
        // newest one, which is then returned as it is.
        if (h.time < since && h.sequence != newest) {
            const uint32_t next = static_cast<uint32_t>((uint64_t{result} + 1) % m);
            QtrRecordHead n{};
            if (FileRead(f, &n, sizeof n, SlotOffset(next)) == sizeof n)
                answer = n.sequence;
        }
    }
    FileClose(f);
    *first = answer;
    *days = kQtrEnd;
}

// Takes times in from and to and returns sequences in first and last. A from of 0 or an open-ended
// to finds nothing, reported as kQtrNone in first.
void QTR::FindSeqRange(uint32_t from, uint32_t to, uint32_t* first, uint32_t* last)
{
    FlushQueue();
    OSAL_FILE f = FileOpenRead(m_datPath.c_str());
    if (!FileHandleValid(f))
        return;
    Guard g(m_cfgLock);
    bool found = false;
    if (to != kQtrEnd && from != 0 && m_cfg.capacity != 0) {
        const uint64_t m = Modulus();
        uint32_t pos = NewestLocked();
        uint32_t minTime = 0, maxTime = 0, minPos = 0, maxPos = 0;
        for (uint32_t i = 0; i < m_cfg.capacity; ++i) {
            QtrRecordHead h{};
            if (FileRead(f, &h, sizeof h, SlotOffset(pos)) != sizeof h || h.time == 0 || h.time < from)
                break;
            if (h.time <= to) {
                // The walk runs from new to old, so "<=" moves the start to the oldest of equal
                // times while ">" below keeps the end on the newest. Times 10, 10, 20, 20 at
                // sequences 4 to 7 give 4 to 7.
                if (!found || h.time <= minTime) {
                    minTime = h.time;
                    minPos = pos;
                }
                if (!found || h.time > maxTime) {
                    maxTime = h.time;
                    maxPos = pos;
                }
                found = true;
            }
            pos = static_cast<uint32_t>((pos + m - 1) % m);
        }
        if (found) {
            *first = minPos;
            *last = maxPos;
        }
    }
    FileClose(f);
    if (!found)
        *first = kQtrNone;
}

// Cuts a requested range down to the records held and counts them. On entry count is a flag, where
// nonzero allows a range across the restart of numbering; on return it is the number of records.
void QTR::NormalizeRange(uint32_t* first, uint32_t* last, uint32_t* count, uint32_t oldest)
{
    Guard g(m_cfgLock);
    const uint32_t L = m_cfg.seqLimit;
    const uint32_t N = NewestLocked();
    const uint32_t O = oldest;
    uint32_t F = *first;
    uint32_t E = *last;
    const bool wrapAllowed = *count != 0;
    auto none = [&] {
        *first = F;
        *last = E;
        *count = 0;
    };
    // A start above the limit is taken as 0, provided the end is a real sequence.
    if (F > L) {
        if (E > L)
            return none();
        F = 0;
    }
    if (E > L)
        E = L;
    // The held records form one plain run. With 100 to 199 held, a request for 50 to 120 becomes
    // 100 to 120, count 21.
    if (O <= N) {
        if (E < O || E < F || N < F)
            return none();
        F = F > O ? F : O;
        E = E < N ? E : N;
    } else {
        // The held records span the restart, so the sequences between newest and oldest are in use
        // by none of them. An end in that gap is moved to the nearest held record inside the
        // range.
        auto inGap = [&](uint32_t x) { return x > N && x < O; };
        if (F > E) {
            // A start above the end makes sense only if the two lie on opposite sides of the
            // restart.
            if ((F >= O && E >= O) || (F <= N && E <= N))
                return none();
        } else if (inGap(F) && inGap(E)) {
            return none();
        }
        if (inGap(F))
            F = O;
        if (inGap(E))
            E = N;
    }
    uint64_t n = 0;
    if (E < F) {
        // A range across the wrap only when the caller allows it; otherwise
        // it holds nothing (never a negative count).
        n = wrapAllowed ? uint64_t{E} + (uint64_t{L} + 2) - F : 0;
    } else {
        n = uint64_t{E} + 1 - F;
    }
    // Also what makes an empty ring give 0: its newest equals the limit, so a range can pass the
    // tests above.
    if (n > m_cfg.count)
        n = m_cfg.count;
    *first = F;
    *last = E;
    *count = static_cast<uint32_t>(n);
}

void QTR::CheckRange(uint32_t* first, uint32_t* last, uint32_t* count)
{
    FlushQueue();
    OSAL_FILE f = FileOpenRead(m_datPath.c_str());
    if (!FileHandleValid(f)) {
        // Records that cannot be read are none (not the caller's flag).
        *count = 0;
        return;
    }
    const uint32_t oldest = GetOldestSeq(f);
    FileClose(f);
    // kQtrEnd leaves an end open: as first it means the oldest record, as last the newest.
    if (*first == kQtrEnd)
        *first = oldest;
    if (*last == kQtrEnd)
        *last = GetNewest();
    NormalizeRange(first, last, count, oldest);
}

// Rewrites the request in place as a range of sequences with its count. For kQtrByDays last holds
// the number of days on entry, for kQtrByTime first and last hold times. A null request returns 0;
// an unknown kind returns a count of 0.
uint32_t QTR::LocateRecords(QtrLocateRequest* request)
{
    if (request == nullptr)
        return 0;
    uint32_t first = request->first;
    uint32_t last = request->last;
    uint32_t count = request->count;
    switch (request->kind) {
    case kQtrBySequence:
        CheckRange(&first, &last, &count);
        break;
    case kQtrByDays:
        FindByTime(&first, &last);
        CheckRange(&first, &last, &count);
        break;
    case kQtrByTime: {
        uint32_t f = first;
        uint32_t l = last;
        FindSeqRange(first, last, &f, &l);
        first = f;
        last = l;
        if (f == kQtrNone)
            count = 0;
        else
            CheckRange(&first, &last, &count);
        break;
    }
    default:
        count = 0;
        break;
    }
    request->first = first;
    request->last = last;
    // Capped because a plain cast would keep the low 16 bits and turn 70000 into 4464.
    request->count = static_cast<uint16_t>(count > 0xFFFF ? 0xFFFF : count);
    return sizeof(QtrLocateRequest);
}

// Returns the bytes copied, cut to length if the buffer is shorter than a record, or 0 if the
// record is not held or fails its checks.
uint32_t QTR::ReadRecord(uint32_t seq, uint8_t* buffer, uint32_t length)
{
    if (buffer == nullptr || length == 0)
        return 0;
    uint32_t first = seq, last = seq, count = 1;
    CheckRange(&first, &last, &count);
    // A range of one that comes back empty or moved means the sequence is not held.
    if (count == 0 || first != seq)
        return 0;
    OSAL_FILE f = FileOpenRead(m_datPath.c_str());
    if (!FileHandleValid(f))
        return 0;
    uint32_t rs = 0;
    int64_t at = 0;
    {
        Guard g(m_cfgLock);
        rs = m_cfg.recordSize;
        at = SlotOffset(seq);
    }
    std::vector<uint8_t> rec(rs);
    const uint32_t got = FileRead(f, rec.data(), rs, at);
    FileClose(f);
    QtrRecordHead h{};
    std::memcpy(&h, rec.data(), sizeof h);
    // The slot may hold another sequence by now, so the stored one is compared as well as the
    // checksum, which runs over the whole record even for a short buffer.
    if (got != rs || h.sequence != seq || h.crc != QtrRecordCrc(rec.data(), rs))
        return 0;
    const uint32_t n = rs < length ? rs : length;
    std::memcpy(buffer, rec.data(), n);
    return n;
}

// The reverse of GetAge: with modulus 1000 and newest 2, age 4 gives sequence 998.
uint32_t QTR::ReadRecordByAge(uint32_t age, uint8_t* buffer, uint32_t length)
{
    uint32_t seq = 0;
    {
        Guard g(m_cfgLock);
        const uint64_t m = Modulus();
        seq = static_cast<uint32_t>((NewestLocked() + m - age % m) % m);
    }
    return ReadRecord(seq, buffer, length);
}

// Copies raw records slot by slot without checking sequences or checksums, so first and count
// should come from a range already located. Returns the number of records appended, which is lower
// than asked after a failed read or write. A nonzero prefix goes out ahead of them as 4 bytes and
// is not counted.
uint32_t QTR::ReadToSpool(SpoolBuffer& spool, uint32_t first, uint16_t count, uint32_t prefix)
{
    FlushQueue();
    uint32_t rs = 0, cap = 0, held = 0;
    {
        Guard g(m_cfgLock);
        rs = m_cfg.recordSize;
        cap = m_cfg.capacity;
        held = m_cfg.count;
    }
    const uint32_t perChunk = rs == 0 ? 0 : kQtrTransferBytes / rs;
    // A record larger than the transfer size leaves no room for even one per chunk.
    if (cap == 0 || perChunk == 0)
        return 0;
    OSAL_FILE f = FileOpenRead(m_datPath.c_str());
    if (!FileHandleValid(f))
        return 0;
    if (prefix != 0 && spool.Write(&prefix, 4) != 4) {
        FileClose(f);
        return 0;
    }
    uint32_t remaining = count < held ? count : held;
    uint32_t slot = first % cap;
    uint32_t appended = 0;
    std::vector<uint8_t> chunk(static_cast<size_t>(perChunk) * rs);
    while (remaining != 0) {
        uint32_t n = remaining < perChunk ? remaining : perChunk;
        // A chunk stops at the end of the file's last slot and the next starts at slot 0. With
        // capacity 10, five records from slot 7 are read as three and then two.
        if (n > cap - slot)
            n = cap - slot;
        const uint32_t bytes = n * rs;
        if (FileRead(f, chunk.data(), bytes, int64_t{slot} * rs) != bytes || spool.Write(chunk.data(), bytes) != bytes)
            break;
        appended += n;
        remaining -= n;
        slot = (slot + n) % cap;
    }
    FileClose(f);
    return appended;
}
