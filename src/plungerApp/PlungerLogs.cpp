// The cycle log (records 0..n: averages, current cycle, completed cycles,
// and the assist/blow and lock-out rings in words that do not shift) and
// the event log, their files and the registers that serve them.
#include <algorithm>
#include <cstring>

#include "commApp/CommLock.h"
#include "osal/osal_debug.h"
#include "plungerApp/PlungerApp.h"
#include "qxBaseApp/FileHeaders.h"
#include "qxCommon/AppLock.h"
#include "qxFile/qxFile.h"

namespace {

// Words of a cycle that move with the shift.
constexpr int kCycleWords[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 15, 16, 17, 18, 19, 20, 27, 28, 29, 30};
// AverageCycleLog sums these words as floats and kCountWords as integers. Words 15 to 20 move with
// the cycle but appear in neither list, because reasons and time stamps have no mean.
constexpr int kFloatWords[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 27, 28, 29, 30};
constexpr int kCountWords[] = {11, 12, 13};

// How a log array reads: 'A' record i, 'B' record i + 1, 'C' record i - 1.
struct LogArray {
    uint8_t array;
    int type;
    // Index into PlungerCycleRecord::w.
    uint8_t word;
    char convention;
    // Divides the stored seconds by 60. GetLogRegister looks at it only for float arrays, after
    // the integer types have been answered.
    bool minutes;
};
// One word may be served by several arrays: word 12 reads raw through array 23 and in minutes
// through array 50. The ring words 21 to 24 and 26 use convention 'A', so index 0 gives the newest
// ring entry.
constexpr LogArray kLogArrays[] = {
    {10, RegTypeSINT, 15, 'A', false},  {11, RegTypeSINT, 16, 'A', false},  {12, RegTypeSINT, 17, 'A', false},
    {13, RegTypeSINT, 24, 'A', false},  {14, RegTypeSINT, 26, 'A', false},  {15, RegTypeSINT, 15, 'B', false},
    {16, RegTypeFLOAT, 0, 'B', false},  {17, RegTypeFLOAT, 1, 'B', false},  {18, RegTypeFLOAT, 2, 'B', false},
    {19, RegTypeFLOAT, 3, 'B', false},  {20, RegTypeULONG, 19, 'A', false}, {21, RegTypeULONG, 18, 'A', false},
    {22, RegTypeULONG, 20, 'A', false}, {23, RegTypeULONG, 12, 'A', false}, {24, RegTypeULONG, 13, 'A', false},
    {25, RegTypeULONG, 11, 'A', false}, {26, RegTypeULONG, 21, 'A', false}, {27, RegTypeULONG, 22, 'A', false},
    {28, RegTypeULONG, 23, 'A', false}, {30, RegTypeFLOAT, 0, 'A', false},  {31, RegTypeFLOAT, 1, 'A', false},
    {32, RegTypeFLOAT, 2, 'A', false},  {33, RegTypeFLOAT, 3, 'A', false},  {34, RegTypeFLOAT, 4, 'A', false},
    {35, RegTypeFLOAT, 5, 'A', false},  {36, RegTypeFLOAT, 6, 'A', false},  {37, RegTypeFLOAT, 7, 'A', false},
    {38, RegTypeFLOAT, 8, 'A', false},  {39, RegTypeFLOAT, 9, 'A', false},  {41, RegTypeFLOAT, 27, 'A', false},
    {42, RegTypeFLOAT, 28, 'A', false}, {43, RegTypeFLOAT, 29, 'A', false}, {44, RegTypeFLOAT, 30, 'A', false},
    {45, RegTypeSINT, 16, 'B', false},  {46, RegTypeFLOAT, 4, 'B', false},  {47, RegTypeFLOAT, 5, 'B', false},
    {48, RegTypeFLOAT, 6, 'B', false},  {49, RegTypeFLOAT, 7, 'B', false},  {50, RegTypeFLOAT, 12, 'A', true},
    {51, RegTypeFLOAT, 13, 'A', true},  {52, RegTypeFLOAT, 11, 'A', true},  {53, RegTypeFLOAT, 21, 'A', true},
    {54, RegTypeFLOAT, 8, 'B', false},  {55, RegTypeFLOAT, 9, 'B', false},  {56, RegTypeULONG, 18, 'C', false},
    {57, RegTypeULONG, 19, 'C', false},
};

// Null means the array is not kept in the cycle records. Arrays 60 to 62 are missing here because
// they come from the event log.
const LogArray* FindLogArray(uint8_t array)
{
    for (const LogArray& a : kLogArrays)
        if (a.array == array)
            return &a;
    return nullptr;
}

}  // namespace

// The types given here for arrays 60 to 62 must agree with the time, code and value fields that
// GetLogRegister returns for them.
int PlungerLogArrayType(uint8_t array)
{
    if (const LogArray* a = FindLogArray(array))
        return a->type;
    if (array == 60 || array == 61)
        return RegTypeULONG;
    if (array == 62)
        return RegTypeFLOAT;
    return RegTypeInvalid;
}

// Float words share the uint32_t array with counts and stamps, so the bits are copied. A pointer
// cast would break the aliasing rules, and a numeric conversion would change the value.
float CplungerApp::RecF(const PlungerCycleRecord& r, int word)
{
    float v;
    std::memcpy(&v, &r.w[word], 4);
    return v;
}

void CplungerApp::SetRecF(PlungerCycleRecord& r, int word, float v)
{
    std::memcpy(&r.w[word], &v, 4);
}

// ---- Records -----------------------------------------------------------------------------

void CplungerApp::RecordOpen(uint8_t reason)
{
    PlungerCycleRecord& r = Rec(1);
    SetRecF(r, 0, F(7));
    SetRecF(r, 1, F(5));
    SetRecF(r, 2, F(6));
    SetRecF(r, 3, F(151));
    r.w[12] = T(4) + T(9);
    r.w[15] = reason;
    // B(2) chooses where one cycle ends and the next begins: 1 shifts the log at opening, 0 at
    // closing in RecordClose. With other values neither method shifts and record 1 is overwritten
    // in place. The average is taken before the shift, while the oldest record is still there to
    // be counted.
    if (B(2) == 1) {
        AverageCycleLog();
        ShiftCycleLog();
    }
    // Stamped after the shift, so with B(2) at 1 it lands in the emptied record 1, while words 0
    // to 3, 12 and 15 have moved to record 2 with the cycle they end. AverageCycleLog counts a
    // record only once this word is set.
    Rec(1).w[19] = T(73);
    m_cycleDirty = true;
}

// Adds the closing values to the record that RecordOpen began. With B(2) at 0 the finished record
// is then averaged and shifted to record 2.
void CplungerApp::RecordClose(uint8_t reason)
{
    PlungerCycleRecord& r = Rec(1);
    SetRecF(r, 4, F(7));
    SetRecF(r, 5, F(5));
    SetRecF(r, 6, F(6));
    SetRecF(r, 7, F(151));
    SetRecF(r, 8, F(25));
    SetRecF(r, 9, F(3));
    r.w[13] = T(30);
    r.w[16] = reason;
    if (B(2) == 0) {
        AverageCycleLog();
        ShiftCycleLog();
    }
    // Also written after the shift: with B(2) at 0 the closing stamp belongs to the new record 1,
    // not to the cycle just moved to record 2.
    Rec(1).w[18] = T(73);
    m_cycleDirty = true;
}

// Fills the arrival words of the current cycle in place. It never shifts, so it has to run before
// the shift that ends the cycle.
void CplungerApp::ArrivalFields(uint32_t seconds)
{
    PlungerCycleRecord& r = Rec(1);
    SetRecF(r, 27, F(7));
    SetRecF(r, 28, F(5));
    SetRecF(r, 29, F(6));
    SetRecF(r, 30, F(3));
    r.w[11] = seconds;
    r.w[20] = T(73);
    r.w[17] = B(22);
    m_cycleDirty = true;
}

// Words 21, 22 and 26 form a ring of their own with its newest entry in record 0, so n entries
// occupy records 0 to n - 1.
void CplungerApp::PushArrivalRing(uint32_t seconds)
{
    const int n = static_cast<int>(Records());
    // Copying runs from the old end down, so an entry is moved on before it is overwritten. The
    // signed count lets n of 0 or 1 skip the loop, leaving just the newest entry to be replaced.
    for (int k = n - 2; k >= 0; --k)
        for (int w : {21, 22, 26})
            Rec(k + 1).w[w] = Rec(k).w[w];
    Rec(0).w[21] = seconds;
    Rec(0).w[22] = 0;
    Rec(0).w[26] = 0;
    m_cycleDirty = true;
}

// Completes the newest ring entry, whose words 22 and 26 PushArrivalRing left at zero, so it
// belongs after that push. The code is cut to the 16 bits that array 14 can return.
void CplungerApp::MarkRingStart(uint32_t code)
{
    Rec(0).w[26] = code & 0xFFFF;
    Rec(0).w[22] = T(73);
    m_cycleDirty = true;
}

// The lock-out ring works like the arrival ring but moves separately, in words 23 and 24. It calls
// Schedule itself, whereas the other methods that fill cycle records only set m_cycleDirty.
void CplungerApp::PushLockoutRing()
{
    const int n = static_cast<int>(Records());
    for (int k = n - 2; k >= 0; --k)
        for (int w : {23, 24})
            Rec(k + 1).w[w] = Rec(k).w[w];
    Rec(0).w[23] = T(73);
    Rec(0).w[24] = B(15);
    m_cfgDirty = true;
    m_cycleDirty = true;
    Schedule(kPlungerWriteDelayMs);
}

// Keeps the newest event at index 0, and a full log loses its oldest entry.
void CplungerApp::LogEvent(uint32_t code, float value)
{
    if (m_events.empty())
        return;
    // Drops a repeat of the newest event at the same time, even if its value differs. Only entry 0
    // is compared, so codes 1, 2, 1 at one time give three entries.
    if (m_events[0].time == T(73) && m_events[0].code == code)
        return;
    std::memmove(&m_events[1], &m_events[0], (m_events.size() - 1) * sizeof(PlungerEventRecord));
    m_events[0] = PlungerEventRecord{T(73), code, value};
    m_eventDirty = true;
}

// Rebuilds the averages in record 0 from records 1 to n. Only the averaged words are cleared,
// because record 0 also holds the newest entries of both rings.
void CplungerApp::AverageCycleLog()
{
    PlungerCycleRecord& avg = Rec(0);
    for (int w : kFloatWords)
        avg.w[w] = 0;
    for (int w : kCountWords)
        avg.w[w] = 0;
    float sums[std::size(kFloatWords)] = {};
    uint32_t counts[std::size(kCountWords)] = {};
    uint32_t c = 0;
    for (uint32_t i = 1; i <= Records(); ++i) {
        const PlungerCycleRecord& r = Rec(i);
        // Word 19 is the opening stamp, so empty records do not pull the averages down.
        if (r.w[19] == 0)
            continue;
        ++c;
        for (size_t k = 0; k < std::size(kFloatWords); ++k)
            sums[k] += RecF(r, kFloatWords[k]);
        for (size_t k = 0; k < std::size(kCountWords); ++k)
            counts[k] += r.w[kCountWords[k]];
    }
    // With no opened cycle the averages stay at the zeros set above, and the division by zero is
    // avoided.
    if (c == 0)
        return;
    for (size_t k = 0; k < std::size(kFloatWords); ++k)
        SetRecF(avg, kFloatWords[k], sums[k] / static_cast<float>(c));
    // Integer division drops the fraction: counts of 600 and 601 average to 600.
    for (size_t k = 0; k < std::size(kCountWords); ++k)
        avg.w[kCountWords[k]] = counts[k] / c;
}

// With n of 3, record 2 goes to 3, record 1 to 2, and record 1 is cleared; the old record 3 is
// lost. Only kCycleWords move, so the rings keep their places.
void CplungerApp::ShiftCycleLog()
{
    const uint32_t n = Records();
    // The test for zero keeps n - 1 from wrapping around to a huge unsigned start.
    for (uint32_t k = n > 0 ? n - 1 : 0; k >= 1; --k)
        for (int w : kCycleWords)
            Rec(k + 1).w[w] = Rec(k).w[w];
    for (int w : kCycleWords)
        Rec(1).w[w] = 0;
}

// W(0) must already hold the new size, and oldN is the size before it. A size of 0 leaves existing
// records allocated.
void CplungerApp::ResizeCycleLog(uint32_t oldN)
{
    if (W(0) > kPlMaxRecords)
        W(0) = kPlMaxRecords;
    const uint32_t n = W(0);
    if (n == 0 && !m_cycles.empty())
        return;
    // Record 0 comes on top of the n cycles, and at least two records are made so that Rec(0) and
    // Rec(1) exist even when n is 0.
    std::vector<PlungerCycleRecord> next(std::max<uint32_t>(n, 1) + 1, PlungerCycleRecord{});
    // Going from 30 cycles to 10 keeps 11 records, the averages and the ten newest. Going from 10
    // to 30 also keeps 11, and the others start as zeros, which the average skips.
    const size_t keep = std::min<size_t>({std::min(oldN, n) + 1u, m_cycles.size(), next.size()});
    std::copy_n(m_cycles.begin(), keep, next.begin());
    m_cycles.swap(next);
    m_cycleDirty = true;
    Schedule(kPlungerWriteDelayMs);
}

// Same scheme as ResizeCycleLog, but without an averages record: m entries are exactly m records,
// and the vector may be empty.
void CplungerApp::ResizeEventLog(uint32_t oldM)
{
    if (W(19) > kPlMaxRecords)
        W(19) = kPlMaxRecords;
    const uint32_t m = W(19);
    if (m == 0 && !m_events.empty())
        return;
    std::vector<PlungerEventRecord> next(m, PlungerEventRecord{});
    const size_t keep = std::min<size_t>({oldM, m, m_events.size()});
    std::copy_n(m_events.begin(), keep, next.begin());
    m_events.swap(next);
    m_eventDirty = true;
    Schedule(kPlungerWriteDelayMs);
}

// ---- Files -------------------------------------------------------------------------------

namespace {

// Reads up to `wanted` records of `size` bytes (the file's records are
// `fileSize` bytes apart); the records read.
uint32_t ReadRecords(OSAL_FILE f, uint8_t* out, uint32_t wanted, uint32_t size, uint32_t fileSize)
{
    // Shorter records in the file leave the end of each output record as the caller set it; longer
    // ones have their extra bytes skipped.
    const uint32_t take = std::min(size, fileSize);
    uint32_t i = 0;
    for (; i < wanted && take > 0; ++i) {
        // The two 7-byte headers take the first 14 bytes, so with 124-byte records, record 2
        // starts at 14 + 248 = 262.
        const int64_t at = 14 + static_cast<int64_t>(i) * fileSize;
        if (FileRead(f, out + static_cast<size_t>(i) * size, take, at) != take)
            break;
    }
    return i;
}

}  // namespace

// m_cycles must be sized beforehand, since its size limits what is read. A refused header leaves
// the records in memory as they were.
void CplungerApp::ReadCycleLog()
{
    const std::string path = FilePath("PlungerLog.cfg");
    if (path.empty())
        return;
    FileHeader7 h{};
    OSAL_FILE f = OpenHeader7(path.c_str(), &h);
    if (!FileHandleValid(f))
        return;
    FileHeader7 bh{};
    if (h.type == m_type && h.length < kPlFileCountLimit && FileRead(f, &bh, sizeof bh, 7) == sizeof bh) {
        // The header counts cycles without the averages record, hence the + 1 after taking the
        // smallest limit.
        const uint32_t wanted = std::min<uint32_t>({Records(), h.length, static_cast<uint32_t>(m_cycles.size()) - 1}) + 1;
        std::vector<PlungerCycleRecord> recs(m_cycles.size(), PlungerCycleRecord{});
        // In the block header the version field carries the record size, as LogFileBytes writes
        // it.
        ReadRecords(f, reinterpret_cast<uint8_t*>(recs.data()), wanted, sizeof(PlungerCycleRecord), bh.version);
        m_cycles.swap(recs);
        m_cycleDirty = false;
    }
    FileClose(f);
}

void CplungerApp::ReadEventLog()
{
    const std::string path = FilePath("PlungerEvent.cfg");
    if (path.empty())
        return;
    FileHeader7 h{};
    OSAL_FILE f = OpenHeader7(path.c_str(), &h);
    if (!FileHandleValid(f))
        return;
    FileHeader7 bh{};
    if (h.type == m_type && h.length < kPlFileCountLimit && FileRead(f, &bh, sizeof bh, 7) == sizeof bh) {
        // Here the header count is the number of records itself, so nothing is added.
        const uint32_t wanted = std::min<uint32_t>({W(19), h.length, static_cast<uint32_t>(m_events.size())});
        std::vector<PlungerEventRecord> recs(m_events.size(), PlungerEventRecord{});
        ReadRecords(f, reinterpret_cast<uint8_t*>(recs.data()), wanted, sizeof(PlungerEventRecord), bh.version);
        m_events.swap(recs);
        m_eventDirty = false;
    }
    FileClose(f);
}

namespace {

// count goes into the file header and records_ is what is stored. For 30 cycles these are 30 and
// 31, giving a block of 31 * 124 = 3844 bytes and a file of 3858.
std::vector<uint8_t> LogFileBytes(uint8_t type, uint16_t version, uint32_t count, const void* records,
                                  uint32_t records_, uint16_t size)
{
    std::vector<uint8_t> bytes(PlungerLogFileSize(records_, size));
    const FileHeader7 h{type, version, count};
    const FileHeader7 bh{kPlLogBlockTag, size, records_ * size};
    std::memcpy(bytes.data(), &h, 7);
    std::memcpy(bytes.data() + 7, &bh, 7);
    if (records_ > 0)
        std::memcpy(bytes.data() + 14, records, static_cast<size_t>(records_) * size);
    return bytes;
}

}  // namespace

// Copies the log into a buffer under the lock and does the file work after AppLockReleased, so
// slow storage does not hold up users of the registers.
void CplungerApp::WriteCycleLog()
{
    AppLockHold lock(this);
    // Cleared before the copy is made, so a change arriving during the file work sets it again and
    // is not lost.
    m_cycleDirty = false;
    const uint32_t n = Records();
    const std::string path = FilePath("PlungerLog.cfg");
    if (path.empty())
        return;
    std::vector<uint8_t> bytes;
    if (n > 0)
        bytes = LogFileBytes(m_type, m_version, n, m_cycles.data(), n + 1, sizeof(PlungerCycleRecord));
    AppLockReleased released(this);
    // A log of size 0 removes its file, so old cycles are not read back later.
    if (n == 0)
        FileDelete(path.c_str());
    else if (!FileWriteAtomic(path.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size())))
        PrintDebugString("Failed to open/create File %s\n", "PlungerLog.cfg");
}

void CplungerApp::WriteEventLog()
{
    AppLockHold lock(this);
    m_eventDirty = false;
    // ResizeEventLog keeps the vector when W(19) becomes 0, so the vector's size alone would not
    // show that the log is off.
    const uint32_t m = std::min<uint32_t>(W(19), static_cast<uint32_t>(m_events.size()));
    const std::string path = FilePath("PlungerEvent.cfg");
    if (path.empty())
        return;
    std::vector<uint8_t> bytes;
    if (m > 0)
        bytes = LogFileBytes(m_type, m_version, m, m_events.data(), m, sizeof(PlungerEventRecord));
    AppLockReleased released(this);
    if (m == 0)
        FileDelete(path.c_str());
    else if (!FileWriteAtomic(path.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size())))
        PrintDebugString("Failed to open/create File %s\n", "PlungerEvent.cfg");
}

// ---- Registers ---------------------------------------------------------------------------

int CplungerApp::GetLogRegister(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (array >= 60 && array <= 62) {
        // Entries within the size but not yet used are readable and give zeros.
        if (index >= std::min<uint32_t>(W(19), static_cast<uint32_t>(m_events.size())))
            return 0;
        const PlungerEventRecord& e = m_events[index];
        if (array == 60)
            return RegPutValue(out, access, e.time);
        if (array == 61)
            return RegPutValue(out, access, e.code);
        return RegPutValue(out, access, e.value);
    }
    const LogArray* a = FindLogArray(array);
    const uint32_t n = Records();
    // Records 0 and 1 can exist with a log size of 0, but are not served then.
    if (a == nullptr || n == 0)
        return 0;
    uint32_t rec = 0;
    // With n of 30, 'A' takes indexes 0 to 30 as they are, 'B' takes 0 to 29 for records 1 to 30,
    // and 'C' takes 1 to 30 for records 0 to 29.
    if (a->convention == 'A') {
        if (index > n)
            return 0;
        rec = index;
    } else if (a->convention == 'B') {
        if (index >= n)
            return 0;
        rec = index + 1u;
    } else {
        if (index < 1 || index > n)
            return 0;
        rec = index - 1u;
    }
    const uint32_t word = Rec(rec).w[a->word];
    if (a->type == RegTypeSINT)
        return RegPutValue(out, access, static_cast<int16_t>(word & 0xFFFF));
    if (a->type == RegTypeULONG)
        return RegPutValue(out, access, word);
    // A stored 90 seconds reads as 1.5.
    if (a->minutes)
        return RegPutValue(out, access, static_cast<float>(word) / 60.0f);
    return RegPutValue(out, access, RecF(Rec(rec), a->word));
}
