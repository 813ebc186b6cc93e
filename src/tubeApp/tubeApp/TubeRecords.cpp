// CtubeApp: the records of the circular logs: building the log-period and
// daily records, the readers (by sequence, by distance, items, packed
// views, descriptors, record windows, streams), capacity changes and the
// clearing of the period logs. The writer is FlowFileQue.cpp.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "commApp/Protocol/qxProtocol/QxProtocol.h"
#include "commApp/Protocol/qxProtocol/QxRecordRequest.h"
#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "commApp/Protocol/qxProtocol/SpoolBuffer.h"
#include "qxBaseApp/AppCatalog.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/qxFile.h"
#include "tubeApp/tubeApp/FlowMeasurement.h"
#include "tubeApp/tubeApp/tubeApp.h"

namespace {

// Attribute bit that RecreateLogFile sets on a finished log file; the file is created with normal
// attributes and hidden once it has been closed.
constexpr uint32_t kFileAttrHidden = 2;
constexpr uint32_t kSecondsPerDay = 86400;

// A quotient stored in a custody record: 0 for a zero divisor (a period
// closed under inhibit has no samples) and never a NaN or an infinity.
float Quotient(double numerator, double denominator)
{
    // The exact comparison is enough here: a tiny divisor that drives the double quotient to
    // infinity is caught by the isfinite test below, and so is a NaN coming from the sums.
    if (denominator == 0.0)
        return 0.0f;
    const double q = numerator / denominator;
    return std::isfinite(q) ? static_cast<float>(q) : 0.0f;
}

// Same guard as in Quotient, for values that need no division: a NaN or infinite sum is stored as
// 0.
float Finite(double v)
{
    return std::isfinite(v) ? static_cast<float>(v) : 0.0f;
}

// Squaring alone would lose the sign of a negative average root: -3 has to come back as -9, not 9.
float SignedSquare(float s)
{
    return s < 0.0f ? -(s * s) : s * s;
}

// The average of an input over a period: the flowing sums over the flowing
// count, or without flow the all-cycle sums over the samples; with
// square-root averaging the signed square of the averaged roots.
float PeriodAverage(float flowingSum, float allSum, float rootFlowingSum, float rootAllSum, uint32_t flowing,
                    uint32_t samples, bool rootAveraging)
{
    // With 120 flowing cycles out of 300 samples the flowing sum is divided by 120. With no
    // flowing cycle the all-cycle sum is divided by 300. With neither, n is 0 and Quotient returns
    // 0.
    const double n = flowing != 0 ? flowing : samples;
    // The roots are averaged first and squared afterwards: a root sum of 600 over 120 cycles gives
    // 5, stored as 25. The sum has to be chosen by the same flowing test as n, or sum and count
    // would cover different cycles.
    if (rootAveraging)
        return Finite(SignedSquare(Quotient(flowing != 0 ? rootFlowingSum : rootAllSum, n)));
    return Quotient(flowing != 0 ? flowingSum : allSum, n);
}

// Clamps instead of wrapping: 70000 cycles are stored as 65535, where a plain cast would store
// 4464.
uint16_t SaturateU16(uint32_t v)
{
    return v > 0xFFFFu ? uint16_t{0xFFFF} : static_cast<uint16_t>(v);
}

// Tells a slot that has had no record yet from a used one, since new log files are filled with
// zeros. A length of 0 counts as all zero.
bool AllZero(const uint8_t* p, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

// Replaces a log file by an empty one of bytes zero bytes (hidden); the
// old file stays whole until the new one is in place.
bool RecreateLogFile(const std::string& path, uint32_t bytes)
{
    OSAL_FILE f = FileCreateReplace(path.c_str(), kFileAttrNormal);
    if (!FileHandleValid(f))
        return false;
    // The full length is reserved at once, so a record can later be written to its slot by offset
    // alone. A zero length (a log with capacity 0) skips the allocation and leaves an empty file.
    if (bytes != 0 && !FileAllocate(f, bytes)) {
        // Giving up here has to go through FileDiscard and not FileClose, since closing is the
        // step that completes the replacement.
        FileDiscard(f);
        return false;
    }
    // The result of the close decides about success, because a failure here means the new file is
    // not in place. The attribute set after it is cosmetic and its result is not looked at.
    if (!FileClose(f))
        return false;
    FileSetAttributes(path.c_str(), kFileAttrHidden);
    return true;
}

// Sets the length of a log whose records stay in their slots: new slots are
// zero, slots past the end are cut.
bool SetLogFileLength(const std::string& path, uint32_t bytes)
{
    // A log that cannot be opened is made anew with the full length, so the caller still ends up
    // with a file that fits its capacity, though without records.
    OSAL_FILE f = FileOpen(path.c_str());
    if (!FileHandleValid(f))
        return RecreateLogFile(path, bytes);
    const int64_t size = FileGetSize(f);
    bool ok = true;
    if (size < bytes) {
        // The allocation starts at the end of the file (origin 2) and covers just the missing
        // part. Growing from 100 to 150 slots of 40 bytes adds 2000 bytes to the 4000 already
        // there.
        ok = FileSeek(f, 0, 2) && FileAllocate(f, bytes - size);
    } else if (size > bytes) {
        ok = FileTruncate(f, bytes);
    }
    FileClose(f);
    return ok;
}

// Two array numbers lead to the same log; StreamRecords puts an 8-byte info block before the
// records for 93, 94 and 95 but not for 83, 84 and 85. For other numbers the result is false and
// *log is left unset.
bool LogOfArray(uint8_t array, TubeLog* log)
{
    switch (array) {
    case 83: case 93: *log = TubeLog::Event; return true;
    case 84: case 94: *log = TubeLog::Daily; return true;
    case 85: case 95: *log = TubeLog::LogPeriod; return true;
    default: return false;
    }
}

// Field of a record item: offset and width in the record.
struct ItemField {
    // One byte is enough for the offsets used in the two tables below; a field beyond offset 255
    // would need a wider type.
    uint8_t offset;
    uint8_t width;   // 2 or 4
    uint8_t high;    // offset of the u8 status bits 16-23 (0: none)
};

// The offsets are literals that mirror LogPeriodRecord, so a change to that struct has to be
// carried over here by hand. A false result leaves *f alone, and RecordRegisterGet relies on it to
// go on to the daily table.
bool LogPeriodItem(uint8_t array, ItemField* f)
{
    switch (array) {
    case 200: *f = {10, 4, 0}; return true;  // average of A
    case 201: *f = {14, 4, 0}; return true;  // average of B
    case 202: *f = {22, 4, 0}; return true;  // volume
    case 204: *f = {26, 4, 0}; return true;  // energy
    case 205: *f = {6, 4, 0}; return true;   // class value
    case 206: *f = {18, 4, 0}; return true;  // class value
    case 207: *f = {30, 2, 0}; return true;  // flowing count
    case 208: *f = {32, 2, 0}; return true;  // samples
    case 209: *f = {0, 4, 0}; return true;   // start time
    case 215: *f = {34, 2, 36}; return true; // status bits 0-23
    default: return false;
    }
}

// The extended-record option's fields after a record of baseSize bytes,
// from the period's extension words. A gauge transducer logged as gauge
// pressure takes word 3 per sample off the record's average of A.
void FillRecordExtension(uint8_t* rec, size_t baseSize, size_t averageAOffset, const StatsExtLong& x,
                         uint32_t samples, uint32_t flowing, bool gaugeLogged)
{
    // The divisors differ: word 3 is averaged over the samples, words 1 and 2 over the flowing
    // cycles. A period without flow therefore gets 0 for the latter two while word3PerSample can
    // still have a value.
    RecordExtension e{};
    e.extensionVolume = Finite(x.word[0]);
    e.word3PerSample = Quotient(x.word[3], samples);
    e.word1PerFlowing = Quotient(x.word[1], flowing);
    e.word2PerFlowing = Quotient(x.word[2], flowing);
    std::memcpy(rec + baseSize, &e, sizeof e);
    // The average of A must already be in rec, because it is corrected in place: 114.7 with 14.7
    // per sample becomes 100.0. Calling this twice on the same record would subtract the value
    // twice.
    if (gaugeLogged) {
        float a;
        std::memcpy(&a, rec + averageAOffset, sizeof a);
        a = Finite(static_cast<double>(a) - e.word3PerSample);
        std::memcpy(rec + averageAOffset, &a, sizeof a);
    }
}

// Offsets into DailyRecord, to be kept in step with it by hand. Many of them are odd, such as 13
// or 17, so the fields have to be copied as bytes and not read through a typed pointer. Unlike in
// the log-period table, the counts are 4 bytes wide.
bool DailyItem(uint8_t array, ItemField* f)
{
    switch (array) {
    case 220: *f = {40, 4, 0}; return true;  // average of A
    case 221: *f = {80, 4, 0}; return true;  // average of B
    case 222: *f = {17, 4, 0}; return true;  // volume
    case 224: *f = {21, 4, 0}; return true;  // energy
    case 225: *f = {13, 4, 0}; return true;  // class value
    case 226: *f = {60, 4, 0}; return true;  // class value
    case 227: *f = {25, 4, 0}; return true;  // flowing count
    case 228: *f = {29, 4, 0}; return true;  // count
    case 229: *f = {33, 4, 0}; return true;  // samples
    case 235: *f = {37, 2, 39}; return true; // status bits 0-23
    default: return false;
    }
}

}  // namespace

TubeLogFileGate& LogFileGate(uint8_t appNo)
{
    // There is a gate for each value a uint8_t can take, so the index needs no check. The array is
    // static, so a returned reference stays usable and callers with the same app number share one
    // lock and one generation counter.
    static TubeLogFileGate gates[256];
    return gates[appNo];
}

bool RecordCheckOk(const uint8_t* record, uint32_t checkOffset)
{
    // The check byte is computed over the checkOffset bytes before it, so whatever follows it in
    // the record, such as an extension, is not covered.
    return record != nullptr && CalcCheckByte(record, checkOffset) == record[checkOffset];
}

// ---- Logs by kind -------------------------------------------------------------------------------

CFileQue& CtubeApp::RecordQueue(TubeLog log)
{
    // In this and the next four selectors LogPeriod is the default branch, so a new TubeLog value
    // would silently be treated as the log-period log until it gets its own case.
    switch (log) {
    case TubeLog::Event: return m_eventQue;
    case TubeLog::Daily: return m_dailyQue;
    default: return m_lprQue;
    }
}

uint16_t CtubeApp::NewestSequence(TubeLog log)
{
    switch (log) {
    case TubeLog::Event: return m_state.eventSequence;
    case TubeLog::Daily: return m_state.dailySequence;
    default: return m_state.logPeriodSequence;
    }
}

uint16_t CtubeApp::LogCapacity(TubeLog log)
{
    switch (log) {
    case TubeLog::Event: return m_cfg.eventCapacity;
    case TubeLog::Daily: return m_cfg.dailyCapacity;
    default: return m_cfg.logPeriodCapacity;
    }
}

uint16_t CtubeApp::LogRecordSize(TubeLog log)
{
    switch (log) {
    case TubeLog::Event: return m_eventSize;
    case TubeLog::Daily: return m_dailySize;
    default: return m_lprSize;
    }
}

const std::string& CtubeApp::LogPath(TubeLog log)
{
    switch (log) {
    case TubeLog::Event: return m_elrPath;
    case TubeLog::Daily: return m_dprPath;
    default: return m_lprPath;
    }
}

void CtubeApp::FlushRecordQueue(TubeLog log)
{
    CFileQue& q = RecordQueue(log);
    if (q.IsEmpty())
        return;
    // A log whose writes the save mask (register 0.63) holds back is not
    // drained: a reader would wait the whole minute for nothing.
    const uint8_t held = log == TubeLog::LogPeriod ? 0x01 : log == TubeLog::Daily ? 0x02 : 0x00;
    // Bit 0x01 holds back the log-period log and bit 0x02 the daily log; events have no bit and
    // are waited for. When a log is held back, the caller goes on to read a file that lacks the
    // queued records.
    if ((m_state.saveMask & held) != 0)
        return;
    // The app's own lock is given up for the wait, so other threads can change capacities,
    // sequences or record sizes meanwhile. Callers must fetch those values after this call, or
    // fetch them again, as ReadRecordPart does.
    AppLockReleased released(this);
    q.WaitEmpty();
}

bool CtubeApp::LogHasWrapped(TubeLog log)
{
    // Works without a stored round counter. With capacity 100, newest 250 is past the first round
    // and needs no file access; newest 99 fills the last slot; for newest 40, slot 41 is read and
    // a record found there shows an earlier round.
    const uint16_t capacity = LogCapacity(log);
    if (capacity == 0)
        return false;
    const uint16_t newest = NewestSequence(log);
    if (newest >= capacity)
        return true;
    // Must be tested before the file is read: newest + 1 would be a slot past the end of the file.
    if (newest + 1u == capacity)
        return false;  // every slot holds this round's record
    // Slots of a log are zero until their first record; a record after
    // the newest is one of an earlier round.
    const uint16_t size = LogRecordSize(log);
    std::vector<uint8_t> rec(size, 0);
    const uint32_t n =
        FileRead(LogPath(log).c_str(), rec.data(), size, static_cast<int64_t>(newest + 1u) * size);
    // A short read counts as not wrapped, the same answer as for an empty slot.
    return n == size && !AllZero(rec.data(), size);
}

// ---- Building the records --------------------------------------------------------------------------

void CtubeApp::FillLogPeriodRecord(uint8_t* lpr)
{
    // The buffer must hold m_lprSize bytes. A record size below the base layout leaves it
    // untouched, since the copy back would run past the record.
    if (lpr == nullptr || m_lprSize < sizeof(LogPeriodRecord))
        return;
    LogPeriodRecord r;
    std::memcpy(&r, lpr, sizeof r);  // the class values stay
    // The sums come from the previous period's block, while start time and sequence come from the
    // open-period fields. The call belongs after the sums have been moved there and before start
    // and sequence advance; later, the record would carry the next period's number.
    const StatsCore& p = m_state.prevLogPeriod.c;
    const uint32_t samples = m_state.lastLogPeriodCycles;
    const uint32_t flowing = p.flowingCount;
    const bool roots = (m_cfg.optionBits & 0x01) != 0;
    r.startTime = m_state.openLogPeriodStart;
    r.sequence = m_state.logPeriodSequence;
    r.averageA = PeriodAverage(p.sumAFlowing, p.sumA, p.sqrtSumAFlowing, p.sqrtSumA, flowing, samples, roots);
    r.averageB = PeriodAverage(p.sumBFlowing, p.sumB, p.sqrtSumBFlowing, p.sqrtSumB, flowing, samples, roots);
    const double scale = GetVolumeScale();
    // Without a flowing cycle volume and energy are written as 0 whatever the sums hold, so the
    // record agrees with its flowing count.
    r.volume = flowing != 0 ? Finite(p.volume * scale) : 0.0f;
    r.energy = flowing != 0 ? Finite(p.energy * scale) : 0.0f;
    r.flowingCount = SaturateU16(flowing);
    r.samples = SaturateU16(samples);
    // The status word is split over two fields: 0x0012ABCD gives 0xABCD here and 0x12 in
    // statusHigh. RecordItem joins them again; bits 24 to 31 are not stored.
    r.status = static_cast<uint16_t>(p.status & 0xFFFF);
    r.statusHigh = static_cast<uint8_t>((p.status >> 16) & 0xFF);
    std::memcpy(lpr, &r, sizeof r);
    // The tail is the class's: the extension, or in approval mode its
    // approval fields.
    if (m_cfg.extendedRecords != 0 || ApprovalMode() != 0)
        FillExtendedLogFields(lpr, nullptr);
    // The check byte comes last because the extension step can still change averageA in the base
    // record; computed earlier, it would no longer match after the gauge correction.
    lpr[offsetof(LogPeriodRecord, check)] = CalcCheckByte(lpr, offsetof(LogPeriodRecord, check));
}

void CtubeApp::FillExtendedLogFields(uint8_t* lpr, uint8_t*)
{
    // FillLogPeriodRecord also calls this in approval mode with extended records off, and then the
    // tail is left as it is. The size test keeps the extension from being written past a record
    // that has no room for it.
    if (lpr == nullptr || m_cfg.extendedRecords == 0 || m_lprSize < sizeof(LogPeriodRecord) + sizeof(LogPeriodRecordExt))
        return;
    // Both the option bit and the calc setting must be on before the per-sample value is taken off
    // the average of A.
    const bool gauge = (m_cfg.optionBits & 0x02) != 0 && m_cfg.calc.logGauge != 0;
    FillRecordExtension(lpr, sizeof(LogPeriodRecord), offsetof(LogPeriodRecord, averageA), m_state.prevLogPeriodExt,
                        m_state.lastLogPeriodCycles, m_state.prevLogPeriod.c.flowingCount, gauge);
}

// Builds either the finished record of a day or a placeholder for the open one. The placeholder
// carries start time, sequences and contract hour with zero figures, so readers such as
// FindDayRecords can use its links before the day closes.
void CtubeApp::FillDailyRecord(uint8_t* daily, bool placeholder)
{
    if (daily == nullptr || m_dailySize < sizeof(DailyRecord))
        return;
    DailyRecord r;
    // A placeholder is cleared over the full record size, class fields and tail included, before
    // the copy below is taken. For a finished record the copy picks up what the class has already
    // put there.
    if (placeholder)
        std::memset(daily, 0, m_dailySize);
    std::memcpy(&r, daily, sizeof r);  // the class values stay
    r.startTime = m_state.dayStartTime;
    r.sequence = m_state.dailySequence;
    r.newestEvent = m_state.eventSequence;
    r.firstLogPeriod = m_state.firstLogPeriodOfDay;
    // The newest closed period: the one closing now while its record is
    // built, else the one before the open period.
    const uint16_t open = m_state.logPeriodSequence;
    const uint16_t capacity = m_cfg.logPeriodCapacity;
    LogPeriodRecord last;
    std::memcpy(&last, m_state.lastLogPeriodRecord, sizeof last);
    // With no log-period log there is no sequence to name, hence 0xFFFF. Otherwise, with period 12
    // open, the result is 12 if the last built record already has sequence 12 and a start time,
    // else 11. The time test keeps an all-zero last record from passing for sequence 0.
    if (capacity == 0)
        r.newestLogPeriod = 0xFFFF;
    else if (last.startTime != 0 && last.sequence == open)
        r.newestLogPeriod = open;
    else
        r.newestLogPeriod = SequenceBack(open, 1, capacity);
    r.contractHour = m_state.dayContractHour;
    if (!placeholder) {
        const StatsCore& d = m_state.day.c;
        const uint32_t samples = m_state.dayCycles;
        const uint32_t flowing = d.flowingCount;
        const bool roots = (m_cfg.optionBits & 0x01) != 0;
        const double scale = GetVolumeScale();
        r.volume = flowing != 0 ? Finite(d.volume * scale) : 0.0f;
        r.energy = flowing != 0 ? Finite(d.energy * scale) : 0.0f;
        // Daily counts have 4 bytes in the record and are stored in full, where the log-period
        // record clamps them at 65535.
        r.flowingCount = flowing;
        r.count = d.count;
        r.samples = samples;
        r.status = static_cast<uint16_t>(d.status & 0xFFFF);
        r.statusHigh = static_cast<uint8_t>((d.status >> 16) & 0xFF);
        r.averageA = PeriodAverage(d.sumAFlowing, d.sumA, d.sqrtSumAFlowing, d.sqrtSumA, flowing, samples, roots);
        r.minimumA = d.minA;
        r.maximumA = d.maxA;
        r.averageB = PeriodAverage(d.sumBFlowing, d.sumB, d.sqrtSumBFlowing, d.sqrtSumB, flowing, samples, roots);
        r.minimumB = d.minB;
        r.maximumB = d.maxB;
        // Shares of the samples in percent: 45 counted cycles out of 300 give 15. The counter
        // indices do not run in the order of these lines, so check each pair when changing them.
        r.counter88Percent = Quotient(d.counter[1] * 100.0, samples);
        r.counter84Percent = Quotient(d.counter[0] * 100.0, samples);
        r.counter96Percent = Quotient(d.counter[3] * 100.0, samples);
        r.counter92Percent = Quotient(d.counter[2] * 100.0, samples);
    }
    std::memcpy(daily, &r, sizeof r);
    if (!placeholder && (m_cfg.extendedRecords != 0 || ApprovalMode() != 0))
        FillExtendedDailyFields(nullptr, daily);
    // As in the log-period record, the check is taken after the extension, which may have
    // corrected averageA.
    daily[offsetof(DailyRecord, check)] = CalcCheckByte(daily, offsetof(DailyRecord, check));
}

void CtubeApp::FillExtendedDailyFields(uint8_t*, uint8_t* daily)
{
    if (daily == nullptr || m_cfg.extendedRecords == 0 || m_dailySize < sizeof(DailyRecord) + sizeof(DailyRecordExt))
        return;
    const bool gauge = (m_cfg.optionBits & 0x02) != 0 && m_cfg.calc.logGauge != 0;
    FillRecordExtension(daily, sizeof(DailyRecord), offsetof(DailyRecord, averageA), m_state.dayExt, m_state.dayCycles,
                        m_state.day.c.flowingCount, gauge);
}

void CtubeApp::PackPendingBits(uint8_t out[5]) const
{
    // kCfgPendingBytes is an offset from the start of the config, while this pointer starts at the
    // member later, so that member's own offset has to be taken off.
    const uint8_t* pending = m_cfg.later + (kCfgPendingBytes - offsetof(TubeConfig, later));
    for (int i = 0; i < 4; ++i) {
        out[i] = 0;
        // Packs 32 flag bytes into 4, lowest bit first, with nonzero counting as set: byte 13
        // becomes bit 5 of out[1], and bytes 0 and 3 together make out[0] equal 0x09. The fifth
        // output byte stays 0.
        for (int b = 0; b < 8; ++b)
            if (pending[i * 8 + b] != 0)
                out[i] |= static_cast<uint8_t>(1u << b);
    }
    out[4] = 0;
}

void CtubeApp::BuildApprovalRecord(uint8_t* record, uint16_t code, bool day, float value)
{
    // Clearing first gives the parts skipped below a defined value: without a pending mode, bytes
    // 18 up to the end stay 0.
    std::memset(record, 0, kApprovalRecordSize);
    std::memcpy(record + 1, &code, sizeof code);
    // The name has bytes 3 to 13, so savedName must not exceed 11 bytes; the value is written from
    // byte 14 on.
    std::memcpy(record + 3, m_state.savedName, sizeof m_state.savedName);
    std::memcpy(record + 14, &value, sizeof value);
    const uint8_t* later = reinterpret_cast<const uint8_t*>(&m_cfg);
    if (later[kCfgPendingMode] != 0) {
        PackPendingBits(record + 18);
        // The averages the pending bytes select; count 32 gives the 28
        // variables, the four after them stay 0.
        float averages[32] = {};
        // Without a statistics object the averages go into the record as zeros. The day flag
        // chooses between the day's and the log period's averages.
        if (const TubeStatistics* st = m_stats.get()) {
            const uint8_t* select = later + kCfgPendingBytes;
            const uint8_t mode = later[kCfgByte0113];
            if (day)
                st->GetDayAverages(averages, 32, select, mode);
            else
                st->GetLogPeriodAverages(averages, 32, select, mode);
        }
        static_assert(23 + sizeof averages == kApprovalRecordSize);
        std::memcpy(record + 23, averages, sizeof averages);
    }
    // Here the check byte leads the record and covers what follows it, unlike the log records,
    // where it covers the bytes before it. It has to be written after the other fields.
    record[0] = CalcCheckByte(record + 1, kApprovalRecordSize - 1);
}

// ---- Readers ------------------------------------------------------------------------------------------

namespace {

// bytes read of length at offset of the record of seq; 0 when refused.
int ReadRecordPart(CtubeApp& app, TubeLog log, uint16_t seq, uint8_t* out, uint32_t outCount, uint32_t offset,
                   uint32_t length)
{
    const uint16_t capacity = app.LogCapacity(log);
    const uint16_t size = app.LogRecordSize(log);
    if (out == nullptr || capacity == 0 || seq >= SequenceWrap(capacity))
        return 0;
    // The order matters: size - offset is formed after offset is known to be below size, so it
    // cannot wrap. With a 40-byte record, offset 38 and length 4 are refused because just 2 bytes
    // are left.
    if (offset >= size || length > size - offset || length > outCount || length == 0)
        return 0;
    app.FlushRecordQueue(log);
    // Capacity and size as they stand after the wait.
    const uint16_t cap = app.LogCapacity(log);
    // The flush may have let a resize through, so the request is tested again against the new
    // values; going on with the old ones could compute a position that belongs to another slot.
    const uint16_t sz = app.LogRecordSize(log);
    if (cap == 0 || seq >= SequenceWrap(cap) || offset + length > sz)
        return 0;
    // Slot 50 of a log with 40-byte records, read at offset 10, starts at byte 2010. The slot's
    // content is not compared with seq: an unused slot yields zeros and a reused one another
    // record, so callers that care must check the stored sequence, as LogImage::Holding does.
    const int64_t at = static_cast<int64_t>(SequenceSlot(seq, cap)) * sz + offset;
    return static_cast<int>(FileRead(app.LogPath(log).c_str(), out, length, at));
}

}  // namespace

// The caller's buffer must hold a full record, since its size is not passed in. This also goes for
// the daily and event readers below. The result is the number of bytes read, 0 when the request is
// refused.
int CtubeApp::ReadLogPeriodRecord(uint16_t seq, uint8_t* out)
{
    return ReadRecordPart(*this, TubeLog::LogPeriod, seq, out, m_lprSize, 0, m_lprSize);
}

int CtubeApp::ReadDailyRecord(uint16_t seq, uint8_t* out)
{
    return ReadRecordPart(*this, TubeLog::Daily, seq, out, m_dailySize, 0, m_dailySize);
}

int CtubeApp::ReadEventRecord(uint16_t seq, uint8_t* out)
{
    return ReadRecordPart(*this, TubeLog::Event, seq, out, m_eventSize, 0, m_eventSize);
}

int CtubeApp::ReadLogPeriodRecordBytes(uint16_t seq, uint8_t* out, uint32_t outCount, uint32_t offset,
                                       uint32_t length)
{
    return ReadRecordPart(*this, TubeLog::LogPeriod, seq, out, outCount, offset, length);
}

int CtubeApp::ReadDailyRecordBytes(uint16_t seq, uint8_t* out, uint32_t outCount, uint32_t offset, uint32_t length)
{
    return ReadRecordPart(*this, TubeLog::Daily, seq, out, outCount, offset, length);
}

namespace {

int RecordItem(CtubeApp& app, TubeLog log, const ItemField& f, uint16_t seq, void* out)
{
    // Large enough for both field widths, 2 and 4. The item is read by itself from the file and
    // not cut out of a full record.
    uint8_t rec[4] = {};
    if (ReadRecordPart(app, log, seq, rec, sizeof rec, f.offset, f.width) != f.width)
        return 0;
    // A split status takes a second read and comes back as 4 bytes although f.width is 2: low part
    // 0xABCD and high part 0x12 give 0x0012ABCD. The caller's buffer must therefore hold 4 bytes
    // for any item.
    if (f.high != 0) {
        uint8_t high = 0;
        if (ReadRecordPart(app, log, seq, &high, 1, f.high, 1) != 1)
            return 0;
        uint16_t low = 0;
        std::memcpy(&low, rec, 2);
        const uint32_t v = low | (static_cast<uint32_t>(high) << 16);
        std::memcpy(out, &v, 4);
        return 4;
    }
    std::memcpy(out, rec, f.width);
    return f.width;
}

}  // namespace

int CtubeApp::GetLogPeriodRecordItem(uint8_t array, uint16_t seq, void* out)
{
    ItemField f{};
    if (out == nullptr || !LogPeriodItem(array, &f))
        return 0;
    return RecordItem(*this, TubeLog::LogPeriod, f, seq, out);
}

int CtubeApp::GetDailyRecordItem(uint8_t array, uint16_t seq, void* out)
{
    ItemField f{};
    if (out == nullptr || !DailyItem(array, &f))
        return 0;
    return RecordItem(*this, TubeLog::Daily, f, seq, out);
}

uint16_t CtubeApp::FirstValidSequence(uint32_t requested, uint16_t newest, uint16_t capacity)
{
    return FirstValidSequenceOf(requested, newest, capacity);
}

int CtubeApp::GetLogRecordInfo(uint16_t array, uint8_t* out8)
{
    if (out8 == nullptr)
        return 0;
    LogRecordInfo info{};
    info.tag = 8;
    info.array = static_cast<uint8_t>(array);
    info.calcMethod = m_cfg.calc.calcMethod;
    // The switch tests the full 16-bit number, so 339, whose low byte is 83, is refused and not
    // taken for the event log. A refusal leaves out8 unwritten.
    switch (array) {
    case 83: case 93: info.recordSize = m_eventSize; break;
    case 84: case 94: info.recordSize = m_dailySize; info.layout = m_dailyLayout; break;
    case 85: case 95: info.recordSize = m_lprSize; info.layout = m_lprLayout; break;
    case 98: case 108: info.recordSize = 98; break;
    default: return 0;
    }
    std::memcpy(out8, &info, sizeof info);
    return sizeof info;
}

int CtubeApp::GetLogDescriptor(uint8_t* out167)
{
    if (out167 == nullptr)
        return 0;
    // Starts from zeros, so whatever is skipped below (a failed register read, a failed
    // part-number lookup, no alarm log, extended records off) reads as 0.
    LogDescriptor d{};
    d.tag = 'P';
    d.version = ApprovalMode() != 0 ? 10 : 7;
    d.dailyLayout = m_dailyLayout;
    d.logPeriodLayout = m_lprLayout;
    d.word15 = 0x80000000u;
    d.word19 = 32;
    uint8_t sys[65] = {};
    const int n = ReadOtherRegister(0, 0, 1, sys, sizeof sys);
    // A failed read returns nothing to copy, and a longer answer is cut to the field, so neither
    // case can spoil the fields behind it.
    if (n > 0)
        std::memcpy(d.system01, sys, std::min<size_t>(static_cast<size_t>(n), sizeof d.system01));
    char name[65] = {};
    GetName(name);
    std::memcpy(d.identifier, name, 10);
    char block[26] = {};
    GetIdBlock(block);
    std::memcpy(d.idBlock, block, sizeof d.idBlock);
    d.time = GetFlowMeasurementClock()->LocalSeconds();
    d.size = sizeof d;
    d.eventSize = m_eventSize;
    d.dailySize = m_dailySize;
    d.logPeriodSize = m_lprSize;
    d.newestEvent = m_state.eventSequence;
    d.newestDaily = m_state.dailySequence;
    d.newestLogPeriod = m_state.logPeriodSequence;
    d.eventCapacity = m_cfg.eventCapacity;
    d.dailyCapacity = m_cfg.dailyCapacity;
    d.logPeriodCapacity = m_cfg.logPeriodCapacity;
    d.largestEvent = LargestSequence(m_cfg.eventCapacity);
    d.largestDaily = LargestSequence(m_cfg.dailyCapacity);
    d.largestLogPeriod = LargestSequence(m_cfg.logPeriodCapacity);
    // The comparison comes first because the subtraction is unsigned in effect: 950 events in a
    // log of 1000 leave 50 free, and a count at or above the capacity gives 0 and not a huge
    // number.
    d.eventFree = m_state.eventRecordCount < m_cfg.eventCapacity
                      ? static_cast<uint16_t>(m_cfg.eventCapacity - m_state.eventRecordCount)
                      : uint16_t{0};
    d.calcMethod = m_cfg.calc.calcMethod;
    if (m_cfg.extendedRecords != 0) {
        d.extDaily[0] = d.extLogPeriod[0] = 0x35;
        d.extDailyBytes[0] = d.extLogPeriodBytes[0] = static_cast<uint8_t>(kTubeExtendedRecordBytes);
    }
    d.optionByte = m_cfg.calc.optionByte;
    uint32_t part = 0;
    uint8_t revision = 0;
    if (AppTableGetPartNumberValue(static_cast<uint8_t>(m_appNo + 1), &part, &revision)) {
        d.partNumber = part;
        d.revision = revision;
    }
    std::memcpy(&d.optionBits, reinterpret_cast<const uint8_t*>(&m_cfg) + offsetof(TubeConfig, optionBits), 2);
    // The alarm fields are filled just when approval mode is on and the alarm log has room for
    // records.
    if (ApprovalMode() != 0 && m_alarmLog && m_alarmLog->Capacity() != 0) {
        d.alarmSize = 98;
        d.alarmCapacity = m_alarmLog->Capacity();
        d.newestAlarm = m_alarmLog->NewestSequence();
        d.largestAlarm = LargestSequence(d.alarmCapacity);
    }
    std::memcpy(out167, &d, sizeof d);
    return sizeof d;
}

int CtubeApp::GetTimeMethodRecord(uint8_t* out11)
{
    if (out11 == nullptr)
        return 0;
    TimeMethodRecord r{};
    r.tag = '\\';
    r.time = GetFlowMeasurementClock()->LocalSeconds();
    r.calcMethod = m_cfg.calc.calcMethod;
    std::memcpy(out11, &r, sizeof r);
    return sizeof r;
}

int CtubeApp::GetLogLayoutRecord(uint8_t* out34)
{
    if (out34 == nullptr)
        return 0;
    LogLayoutRecord r{};
    r.tag = '[';
    r.version = 3;
    // The size fields of this layout are one byte wide, so it can express record sizes up to 255.
    r.eventSize = static_cast<uint8_t>(m_eventSize);
    r.eventCapacity = m_cfg.eventCapacity;
    r.dailySize = static_cast<uint8_t>(m_dailySize);
    r.dailyCapacity = m_cfg.dailyCapacity;
    r.logPeriodSize = static_cast<uint8_t>(m_lprSize);
    r.logPeriodCapacity = m_cfg.logPeriodCapacity;
    uint8_t free[65] = {};
    // Fewer than 4 bytes read leaves system92 at 0 and keeps a partial value out of the record.
    if (ReadOtherRegister(0, 9, 2, free, sizeof free) >= 4)
        std::memcpy(&r.system92, free, 4);
    std::memcpy(out34, &r, sizeof r);
    return sizeof r;
}

// ---- Record windows ------------------------------------------------------------------------------------

int CtubeApp::QueryRecordWindow(QtrLocateRequest& request)
{
    // The alarm log gets the first chance at its own arrays. If it is absent or does not answer,
    // the request falls through to the refusal below, because LogOfArray does not know 98 or 108.
    if ((request.log == 98 || request.log == 108) && m_alarmLog && m_alarmLog->ServeLogRequest(request) > 0)
        return sizeof request;
    TubeLog log{};
    if (!LogOfArray(request.log, &log)) {
        // The alarm log answers its own windows (its companion); no other
        // log is kept here.
        request.count = 0;
        request.first = kQtrNone;
        return sizeof request;
    }
    // The time and day searches turn first and last from times or a day count into sequences
    // within the same request; ResolveRecordWindow then limits them to what the log holds. A
    // refusal shows in a count of 0, as the return value is the same on each path.
    switch (request.kind) {
    case kQtrBySequence: ResolveRecordWindow(log, request); break;
    case kQtrByTime:
        FindRecordsByTime(log, request);
        ResolveRecordWindow(log, request);
        break;
    case kQtrByDays:
        FindDayRecords(log, request);
        ResolveRecordWindow(log, request);
        break;
    default: request.count = 0; break;
    }
    return sizeof request;
}

namespace {

// The whole log file, read with the own lock released.
struct LogImage {
    std::vector<uint8_t> bytes;
    uint16_t capacity = 0;
    uint16_t size = 0;
    uint16_t newest = 0;
    TubeLog log{};

    const uint8_t* Record(uint16_t seq) const
    {
        // After a short read the vector ends early, so slots beyond it give a null pointer. The
        // pointers returned point into bytes and are good while this image exists.
        const size_t at = static_cast<size_t>(SequenceSlot(seq, capacity)) * size;
        return at + size <= bytes.size() ? bytes.data() + at : nullptr;
    }
    // The record of seq when its slot holds it (written, this round).
    const uint8_t* Holding(uint16_t seq) const
    {
        const uint8_t* r = Record(seq);
        if (r == nullptr)
            return nullptr;
        uint16_t stored = 0;
        std::memcpy(&stored, r + RecordSequenceOffset(log), 2);
        uint32_t time = 0;
        std::memcpy(&time, r, 4);
        // The sequence alone is not enough: an unused slot is all zeros and would pass for the
        // record of sequence 0. A nonzero start time rules that out.
        return stored == seq && time != 0 ? r : nullptr;
    }
};

LogImage ReadLogImage(CtubeApp& app, TubeLog log)
{
    LogImage img;
    img.log = log;
    // The flush comes before capacity, size and newest are read, because it can release the lock
    // and let them change.
    app.FlushRecordQueue(log);
    img.capacity = app.LogCapacity(log);
    img.size = app.LogRecordSize(log);
    img.newest = app.NewestSequence(log);
    // A copy of the path, not a reference, since it is used below while the lock is released.
    const std::string path = app.LogPath(log);
    if (img.capacity == 0 || img.size == 0)
        return img;
    img.bytes.assign(static_cast<size_t>(img.capacity) * img.size, 0);
    uint32_t n = 0;
    {
        // Reading a whole log can take long, so others may run meanwhile. If a slot is overwritten
        // during the read, its sequence no longer matches and Holding turns it down.
        AppLockReleased released(&app);
        n = FileRead(path.c_str(), img.bytes.data(), static_cast<uint32_t>(img.bytes.size()), 0);
    }
    img.bytes.resize(n);
    return img;
}

}  // namespace

void CtubeApp::FindRecordsByTime(TubeLog log, QtrLocateRequest& request)
{
    // On entry first and last hold times; on return they hold sequences, or first is kQtrNone when
    // no record falls into the span.
    const uint32_t from = request.first;
    const uint32_t to = request.last;
    if (to == 0 || to == 0xFFFFFFFFu) {
        request.first = request.last = 0xFFFFFFFFu;
        return;
    }
    const LogImage img = ReadLogImage(*this, log);
    bool found = false;
    uint32_t firstTime = 0, lastTime = 0;
    uint16_t first = 0, last = 0;
    // Walks from the newest record back and stops at the first gap or the first record older than
    // from, which relies on times not rising on the way back. Records 5 to 8 with times 100, 200,
    // 200, 300 and a span of 200 to 200: 8 is skipped, 7 sets both ends, 6 moves first, 5 stops
    // the walk; the result is 6 to 7.
    for (uint32_t k = 0; img.capacity != 0 && k < img.capacity; ++k) {
        const uint16_t seq = SequenceBack(img.newest, k, img.capacity);
        const uint8_t* r = img.Holding(seq);
        if (r == nullptr)
            break;
        uint32_t t = 0;
        std::memcpy(&t, r, 4);
        if (t < from)
            break;
        if (t > to)
            continue;
        // Walking back: an equal time seen later is the older record.
        if (!found || t <= firstTime) {
            firstTime = t;
            first = seq;
        }
        // Strictly greater, unlike the test for first, so that among equal times the newest
        // record, met first, stays the end of the window.
        if (!found || t > lastTime) {
            lastTime = t;
            last = seq;
        }
        found = true;
    }
    if (!found) {
        request.first = kQtrNone;
        return;
    }
    request.first = first;
    request.last = last;
}

void CtubeApp::FindDayRecords(TubeLog log, QtrLocateRequest& request)
{
    const uint32_t daysBack = request.first;
    const uint32_t now = GetFlowMeasurementClock()->LocalSeconds();
    // Start of the contract day in local seconds: midnight plus the contract hour. At 05:00 with
    // contract hour 7 this lies ahead, so the test below steps back to 07:00 of the day before.
    int64_t today = static_cast<int64_t>(now - now % kSecondsPerDay) + m_cfg.contractHour * 3600;
    if (now < today)
        today -= kSecondsPerDay;
    // A day count of 1 means the current contract day, 3 the day that began two days earlier.
    // Signed 64-bit arithmetic lets a large count go below zero; it is then set to 0 and the whole
    // log qualifies.
    int64_t target = today - static_cast<int64_t>(kSecondsPerDay) * (static_cast<int64_t>(daysBack) - 1);
    if (target < 0)
        target = 0;
    const LogImage days = ReadLogImage(*this, TubeLog::Daily);
    const uint8_t* day = nullptr;
    // Keeps overwriting day while going back, so it ends on the oldest daily record that starts at
    // or after the target. If a day is missing, the next later one is taken.
    for (uint32_t k = 0; days.capacity != 0 && k < days.capacity; ++k) {
        const uint8_t* r = days.Holding(SequenceBack(days.newest, k, days.capacity));
        if (r == nullptr)
            break;
        uint32_t t = 0;
        std::memcpy(&t, r, 4);
        if (t < target)
            break;
        day = r;
    }
    request.last = 0xFFFFFFFFu;
    if (day == nullptr) {
        request.first = kQtrNone;
        return;
    }
    DailyRecord d;
    std::memcpy(&d, day, sizeof d);
    // Event and log-period numbers are links stored in the daily record, and those logs may have
    // moved on since, so they go through FirstValidSequence. The daily sequence was just found in
    // its own slot and is used as it stands.
    switch (log) {
    case TubeLog::Event:
        request.first = FirstValidSequence(d.newestEvent, m_state.eventSequence, m_cfg.eventCapacity);
        break;
    case TubeLog::Daily: request.first = d.sequence; break;
    default:
        request.first = FirstValidSequence(d.firstLogPeriod, m_state.logPeriodSequence, m_cfg.logPeriodCapacity);
        break;
    }
}

void CtubeApp::ResolveRecordWindow(TubeLog log, QtrLocateRequest& request)
{
    // Set before any early return, so leaving at whatever point means an empty window.
    request.count = 0;
    if (request.first == kQtrNone)
        return;
    FlushRecordQueue(log);
    const uint16_t capacity = LogCapacity(log);
    if (capacity == 0)
        return;
    const uint16_t size = LogRecordSize(log);
    const uint16_t newest = NewestSequence(log);
    const std::string path = LogPath(log);
    // An empty log (nothing written since it was made or cleared) has no
    // window, whatever its counter says.
    std::vector<uint8_t> rec(size, 0);
    if (FileRead(path.c_str(), rec.data(), size, static_cast<int64_t>(SequenceSlot(newest, capacity)) * size) !=
            size ||
        AllZero(rec.data(), size))
        return;
    const uint8_t array = log == TubeLog::Event ? 83 : log == TubeLog::Daily ? 84 : 85;
    // A log that has not wrapped begins at 0 (its slot after the newest
    // is empty); else the slot after the newest holds the oldest record.
    const uint16_t oldest =
        LogHasWrapped(log) || newest + 1u == capacity ? ReadRecordSequence(path.c_str(), array, newest, size, capacity)
                                                      : uint16_t{0};
    // The markers for oldest and newest have to become real sequences before the clamp, which
    // would otherwise judge them as numbers outside the window.
    if (request.first == kQtrOldest)
        request.first = oldest;
    if (request.last == kQtrNewest)
        request.last = newest;
    ClampRecordWindow(request, oldest, newest, capacity);
}

void CtubeApp::ClampRecordWindow(QtrLocateRequest& r, uint16_t oldest, uint16_t newest, uint16_t capacity)
{
    r.count = 0;
    if (capacity == 0 || r.first == kQtrNone)
        return;
    const uint32_t wrap = SequenceWrap(capacity);
    const uint32_t span = SequenceDistance(oldest, newest, capacity);
    // Membership is measured as distance from the oldest record and not by comparing numbers, so
    // it also holds when the window runs past the largest sequence and restarts at 0. The wrap
    // test goes first, to keep markers and other large values out of the distance.
    const auto inWindow = [&](uint32_t s) { return s < wrap && SequenceDistance(oldest, s, capacity) <= span; };
    const bool firstIn = inWindow(r.first);
    const bool lastIn = inWindow(r.last);
    // With a window of 151 to 250, a request for 10 to 900 has both ends outside and gets the
    // whole window. The plain comparisons used for this make sense for numbers that rise from
    // oldest to newest, hence the first condition.
    if (!firstIn && !lastIn) {
        // Both ends outside: the whole window when the request encloses it.
        if (oldest <= newest && r.first <= oldest && r.last >= newest && r.first <= r.last) {
            r.first = oldest;
            r.last = newest;
        } else {
            return;
        }
    } else if (!firstIn) {
        // One end outside is moved to the nearest limit: asking for 100 to 200 in a window of 151
        // to 250 gives 151 to 200, so df is 0, dl is 49 and the count is 50.
        r.first = oldest;
    } else if (!lastIn) {
        r.last = newest;
    }
    const uint32_t df = SequenceDistance(oldest, r.first, capacity);
    const uint32_t dl = SequenceDistance(oldest, r.last, capacity);
    // Both ends lie in the window but in reverse order; the count stays 0 and the ends are not
    // swapped.
    if (df > dl)
        return;
    const uint32_t count = dl - df + 1;
    r.count = static_cast<uint16_t>(count < capacity ? count : capacity);
}

// ---- Streaming -------------------------------------------------------------------------------------------

namespace {

constexpr uint16_t kAlarmRecordSize = 98;

// The alarm log's records (its companion reads them one by one), in chunks
// of whole records.
bool StreamAlarmRecords(TubeAlarmLog* alarms, TubeStreamRequest& request)
{
    // A missing alarm log is treated like one without capacity and refused.
    const uint16_t capacity = alarms != nullptr ? alarms->Capacity() : 0;
    if (capacity == 0 || request.first >= SequenceWrap(capacity))
        return false;
    uint32_t remaining = std::min<uint32_t>(request.count, capacity);
    const uint32_t perChunk = StreamChunkRecords(kAlarmRecordSize);
    std::vector<uint8_t> chunk(static_cast<size_t>(perChunk) * kAlarmRecordSize);
    uint16_t seq = static_cast<uint16_t>(request.first);
    while (remaining != 0) {
        const uint32_t want = std::min(perChunk, remaining);
        uint32_t whole = 0;
        // Fills the chunk until a read fails. If the third of five records cannot be read, the two
        // before it are still sent, and the test at the end of the loop stops the stream.
        while (whole < want && alarms->ReadRecord(seq, chunk.data() + whole * kAlarmRecordSize, kAlarmRecordSize) ==
                                   kAlarmRecordSize) {
            ++whole;
            seq = NextSequence(seq, capacity);
        }
        // Records are added to appended after the spool has taken the full chunk; a short write
        // ends the stream without counting that chunk.
        if (whole == 0 || request.spool->Write(chunk.data(), whole * kAlarmRecordSize) != whole * kAlarmRecordSize)
            break;
        request.appended += whole;
        remaining -= whole;
        if (whole < want)
            break;
    }
    // True means the request was accepted, not that it was completed; the caller learns from
    // appended how many records were sent.
    return true;
}

}  // namespace

bool CtubeApp::StreamRecords(uint8_t array, TubeStreamRequest& request)
{
    request.appended = 0;
    if (request.spool == nullptr)
        return false;
    if (array == 98 || array == 108) {
        // Refusals are settled before anything is written, so a refused request leaves no info
        // block in the spool.
        if (m_alarmLog == nullptr || m_alarmLog->Capacity() == 0 || request.first >= SequenceWrap(m_alarmLog->Capacity()))
            return false;
        if (array == 108) {
            uint8_t info[8] = {};
            // GetRecordInfo is asked first; if it does not deliver the full 8 bytes, the block is
            // built from this app's own sizes and layouts.
            if (GetRecordInfo(array, info) != sizeof info)
                GetLogRecordInfo(array, info);
            if (request.spool->Write(info, sizeof info) != sizeof info)
                return true;
        }
        return StreamAlarmRecords(m_alarmLog.get(), request);
    }
    TubeLog log{};
    if (!LogOfArray(array, &log))
        return false;
    const uint16_t capacity = LogCapacity(log);
    if (capacity == 0 || request.first >= SequenceWrap(capacity))
        return false;
    if (array == 93 || array == 94 || array == 95) {
        uint8_t info[8] = {};
        if (GetRecordInfo(array, info) != sizeof info)
            GetLogRecordInfo(array, info);
        if (request.spool->Write(info, sizeof info) != sizeof info)
            return true;
    }
    FlushRecordQueue(log);
    // Taken again because the flush may have let a resize through; slot, chunk and count limits
    // below must fit the file that is opened.
    const uint16_t cap = LogCapacity(log);
    const uint16_t size = LogRecordSize(log);
    if (cap == 0 || size == 0)
        return false;
    const std::string path = LogPath(log);
    // Never more than the log holds: a count past the capacity would send
    // slots twice.
    uint32_t remaining = std::min<uint32_t>(request.count, cap);
    const uint32_t perChunk = StreamChunkRecords(size);
    std::vector<uint8_t> chunk(static_cast<size_t>(perChunk) * size);
    uint32_t slot = SequenceSlot(request.first, cap);
    // Stays released until the function returns, so slow file reads and spool writes do not block
    // the app. From here on the code works on local copies and the request; a member read here
    // could be changing in another thread.
    AppLockReleased released(this);
    OSAL_FILE f = FileOpen(path.c_str());
    if (!FileHandleValid(f))
        return false;
    while (remaining != 0) {
        // A read also stops at the end of the file, since the log is a ring. With 100 slots,
        // starting at 95 and asking for 10, it reads 5, slot becomes 0, and it reads the other 5.
        const uint32_t want = std::min({perChunk, remaining, static_cast<uint32_t>(cap - slot)});
        const uint32_t got = FileRead(f, chunk.data(), want * size, static_cast<int64_t>(slot) * size);
        // Bytes of an incomplete record at the end are dropped: 250 bytes of 40-byte records count
        // as 6.
        const uint32_t whole = got / size;
        if (whole == 0)
            break;
        if (request.spool->Write(chunk.data(), whole * size) != whole * size)
            break;
        request.appended += whole;
        remaining -= whole;
        slot = (slot + whole) % cap;
        if (whole < want)
            break;
    }
    FileClose(f);
    return true;
}

// ---- The record arrays of the registers ----------------------------------------------------------------

bool CtubeApp::IsRecordArray(uint8_t array)
{
    // Being listed does not promise an answer: 98, 108 and 245 return 0 in RecordRegisterGet, and
    // so do 203 and 223, which lie in the ranges below but have no entry in the item tables.
    switch (array) {
    case 27: case 80: case 83: case 84: case 85: case 89: case 91: case 93: case 94: case 95: case 98: case 99:
    case 108: case 245: case 246: case 247: case 248: case 250: case 251: case 252: case 254: case 255:
        return true;
    default:
        return (array >= 200 && array <= 209) || array == 215 || (array >= 220 && array <= 229) || array == 235;
    }
}

namespace {

// The sequence k records back from the newest of a log; false for k beyond
// what the log can hold.
bool SequenceAtDistance(CtubeApp& app, TubeLog log, uint32_t k, uint16_t* seq)
{
    // Distance 0 is the newest sequence. Whether that slot has been written is not tested here, so
    // a log that has just begun can give a sequence whose slot is still zero.
    const uint16_t capacity = app.LogCapacity(log);
    if (capacity == 0 || k >= capacity)
        return false;
    *seq = SequenceBack(app.NewestSequence(log), k, capacity);
    return true;
}

}  // namespace

int CtubeApp::RecordRegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (out == nullptr)
        return 0;
    uint8_t rec[256 + 4] = {};
    switch (array) {
    case 80: return RegPut(out, access, rec, static_cast<uint32_t>(GetLogDescriptor(rec)));
    case 89: return RegPut(out, access, rec, static_cast<uint32_t>(GetTimeMethodRecord(rec)));
    case 91: return RegPut(out, access, rec, static_cast<uint32_t>(GetLogLayoutRecord(rec)));
    case 99: {
        const int n = GetRecordInfo(index, rec);
        return n > 0 ? RegPut(out, access, rec, static_cast<uint32_t>(n)) : 0;
    }
    case 83: case 93: case 84: case 94: case 85: case 95: {
        TubeLog log{};
        // The result can be ignored, because LogOfArray knows the six arrays of this case.
        LogOfArray(array, &log);
        const uint16_t size = LogRecordSize(log);
        if (size > sizeof rec || ReadRecordPart(*this, log, index, rec, size, 0, size) != size)
            return 0;
        return RegPut(out, access, rec, size);
    }
    case 27: case 252: case 251: case 250: case 248: case 247: case 246: {
        const TubeLog log = (array == 27 || array == 252 || array == 248) ? TubeLog::Event
                            : (array == 251 || array == 247)             ? TubeLog::Daily
                                                                         : TubeLog::LogPeriod;
        // Index 0 of the log-period arrays is the last closed period, never
        // the open one's placeholder.
        const uint32_t k = log == TubeLog::LogPeriod ? index + 1u : index;
        // Index 65535 becomes distance 65536 without wrapping, as k has 32 bits, and is then
        // refused as beyond the capacity.
        uint16_t seq = 0;
        const uint16_t size = LogRecordSize(log);
        if (size + 2u > sizeof rec || !SequenceAtDistance(*this, log, k, &seq) ||
            ReadRecordPart(*this, log, seq, rec, size, 0, size) != size)
            return 0;
        int n = size;
        // The pack functions work in place on rec, and for periods and days their length is capped
        // below the record size. The unpacked arrays 27, 252, 251 and 250 keep n at the full size.
        if (array == 246)
            n = std::min(PackLogPeriodRecord(rec), size - 2);
        else if (array == 247)
            n = std::min(PackDailyRecord(rec), size - 3);
        else if (array == 248)
            n = PackEventRecord(rec);
        return n > 0 ? RegPut(out, access, rec, static_cast<uint32_t>(n)) : 0;
    }
    case 98: case 108: case 245:
        return 0;  // the alarm log's records (its companion)
    case 254: {
        // The stream request names objects of this process.
        if (access.FromHost())
            return 0;
        uint32_t marker = 0;
        if (access.size < sizeof marker)
            return 0;
        // Here out is input as well as output: its first 4 bytes tell which of two request structs
        // the caller passed, and the size test for that struct comes before it is copied.
        std::memcpy(&marker, out, sizeof marker);
        if (marker == kTubeStreamMarker && access.size >= sizeof(TubeStreamRequest)) {
            TubeStreamRequest req;
            std::memcpy(&req, out, sizeof req);
            const bool ok = StreamRecords(static_cast<uint8_t>(index), req);
            // Copied back even when the stream was refused, so the caller finds appended set to 0.
            std::memcpy(out, &req, sizeof req);
            return ok ? static_cast<int>(sizeof req) : 0;
        }
        if (marker == kQxAppRequestMarker && access.size >= sizeof(QxAppRequest)) {
            QxAppRequest app;
            std::memcpy(&app, out, sizeof app);
            // The first sequence is taken from bytes 9 to 12 of the protocol record, hence the
            // minimum length of 13.
            if (app.protocol == nullptr || app.record == nullptr || app.recordLength < 13)
                return 0;
            TubeStreamRequest req;
            req.spool = &app.protocol->AnswerSpool();
            std::memcpy(&req.first, app.record + 9, 4);
            req.count = app.count;
            // The protocol compares the answer with the count it asked for.
            const bool ok = StreamRecords(static_cast<uint8_t>(index), req);
            app.result = req.appended;
            std::memcpy(out, &app, sizeof app);
            return ok ? static_cast<int>(req.appended) : 0;
        }
        return 0;
    }
    case 255: {
        if (access.FromHost() || access.size < sizeof(QtrLocateRequest))
            return 0;
        QtrLocateRequest q;
        uint32_t marker = 0;
        std::memcpy(&marker, out, sizeof marker);
        // In the wrapped form the question is taken from the protocol's record, but the answer is
        // written over the start of out as a plain QtrLocateRequest, so the caller must not read
        // it as a QxAppRequest afterwards.
        if (marker == kQxAppRequestMarker && access.size >= sizeof(QxAppRequest)) {
            QxAppRequest app;
            std::memcpy(&app, out, sizeof app);
            if (app.record == nullptr || app.recordLength < sizeof q)
                return 0;
            std::memcpy(&q, app.record, sizeof q);
        } else {
            std::memcpy(&q, out, sizeof q);
        }
        QueryRecordWindow(q);
        std::memcpy(out, &q, sizeof q);
        return sizeof q;
    }
    default: break;
    }
    // Items by distance.
    ItemField f{};
    uint16_t seq = 0;
    uint8_t value[4] = {};
    int n = 0;
    // The two tables share no array number, so their order does not matter. Log-period items skip
    // the open period with index + 1, while daily items start at the newest sequence itself. An
    // array in neither table leaves n at 0.
    if (LogPeriodItem(array, &f)) {
        if (!SequenceAtDistance(*this, TubeLog::LogPeriod, index + 1u, &seq))
            return 0;
        n = GetLogPeriodRecordItem(array, seq, value);
    } else if (DailyItem(array, &f)) {
        if (!SequenceAtDistance(*this, TubeLog::Daily, index, &seq))
            return 0;
        n = GetDailyRecordItem(array, seq, value);
    }
    return n > 0 ? RegPut(out, access, value, static_cast<uint32_t>(n)) : 0;
}

// ---- Capacity changes and clearing ---------------------------------------------------------------------

bool CtubeApp::ResizeLogFile(TubeLog log, uint16_t capacity)
{
    if (capacity == 0 || capacity == LogCapacity(log))
        return false;
    // The queued records go to the file they were made for first.
    FlushRecordQueue(log);
    // Read again after the flush, during which another thread may have changed the capacity; it
    // may even have set the value asked for, and then nothing is left to do.
    const uint16_t old = LogCapacity(log);
    if (capacity == old)
        return false;
    const uint16_t size = LogRecordSize(log);
    const uint16_t newest = NewestSequence(log);
    const std::string path = LogPath(log);
    const uint32_t bytes = static_cast<uint32_t>(capacity) * size;
    TubeLogFileGate& gate = LogFileGate(m_appNo);
    // Held while file, queue, capacity and counters change, so code that takes the same gate does
    // not meet a new file with the old capacity.
    std::unique_lock<std::mutex> files(gate.lock);
    gate.generation.fetch_add(1);
    // Records stay in their slots only when every record of the log sits
    // in the slot of its own sequence and fits the new capacity.
    const bool keep = !LogHasWrapped(log) && capacity > newest;
    const bool ok = keep ? SetLogFileLength(path, bytes) : RecreateLogFile(path, bytes);
    if (!ok) {
        // The log keeps the capacity its file has; the write is refused.
        QX_LOCATION();
        PrintDebugString("App %d: cannot resize %s", m_appNo, path.c_str());
        return false;
    }
    // Done after the file was replaced successfully: on a failure above, the old file stays in use
    // and its queued records are still wanted.
    if (!keep)
        RecordQueue(log).Clear();
    uint16_t code = 0;
    switch (log) {
    case TubeLog::Event:
        m_cfg.eventCapacity = capacity;
        code = 166;
        if (keep) {
            if (m_state.eventRecordCount > capacity)
                m_state.eventRecordCount = capacity;
        } else {
            // The event sequence names the newest event written, so it is set to the largest value
            // for the next event to wrap to 0. The period logs start at 0 instead, since their
            // sequence names the open period.
            m_state.eventSequence = LargestSequence(capacity);
            m_state.eventRecordCount = 0;
        }
        break;
    case TubeLog::Daily:
        m_cfg.dailyCapacity = capacity;
        code = 167;
        if (!keep) {
            m_state.dailySequence = 0;
            m_state.closeRequest = 1;
        }
        break;
    case TubeLog::LogPeriod:
        m_cfg.logPeriodCapacity = capacity;
        code = 168;
        if (!keep) {
            m_state.logPeriodSequence = 0;
            m_state.closeRequest = 1;
            // The daily records name log periods that are gone.
            m_dailyQue.Clear();
            RecreateLogFile(m_dprPath, static_cast<uint32_t>(m_cfg.dailyCapacity) * m_dailySize);
            m_state.dailySequence = 0;
            m_state.firstLogPeriodOfDay = 0;
        }
        break;
    }
    // std::mutex is not recursive, so the gate is freed before LogEvent; nothing reached from
    // there can then wait for a lock this thread still holds.
    files.unlock();
    m_configChanged = 1;
    LogEvent(code, &old, &capacity, 2);
    return true;
}

void CtubeApp::ClearPeriodLogs()
{
    // The earlier value is put back at the end, so a caller that had already frozen the periods
    // finds them still frozen.
    const uint8_t frozen = m_state.periodsFrozen;
    m_state.periodsFrozen = 1;
    TubeLogFileGate& gate = LogFileGate(m_appNo);
    std::lock_guard<std::mutex> files(gate.lock);
    gate.generation.fetch_add(1);
    // Both queues are emptied under the gate before the files are replaced; a queued record would
    // otherwise land in a cleared log under an old sequence.
    m_lprQue.Clear();
    m_dailyQue.Clear();
    if (!RecreateLogFile(m_lprPath, static_cast<uint32_t>(m_cfg.logPeriodCapacity) * m_lprSize) ||
        !RecreateLogFile(m_dprPath, static_cast<uint32_t>(m_cfg.dailyCapacity) * m_dailySize)) {
        QX_LOCATION();
        PrintDebugString("App %d: cannot clear the period logs", m_appNo);
    }
    // The new files hold no records of another size, so the file record sizes now follow the
    // current layouts.
    m_lprFileSize = m_lprSize;
    m_dailyFileSize = m_dailySize;
    m_state.dailySequence = 0;
    m_state.firstLogPeriodOfDay = 0;
    m_state.logPeriodSequence = 0;
    m_state.periodsFrozen = frozen;
    m_configChanged = 1;
}
