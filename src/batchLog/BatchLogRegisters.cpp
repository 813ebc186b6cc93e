// The register map of the batch log app. Every access takes the app lock
// without time-out for its whole work; a write that changes something puts
// its event. Index notation: g group, l log, d column, s string, h header,
// v group value, k event age, a record age digit (0 the running values).
#include <cstdio>
#include <cstring>

#include "batchLog/BatchLogApp.h"
#include "commApp/Protocol/qxProtocol/QxProtocol.h"
#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/TimeUtils.h"
#include "qxFile/FilePath.h"
#include "qxFile/qxFile.h"
#include "qxLog/SystemLog.h"

namespace {

// index in [base, base + span): its offset.
bool At(uint32_t index, uint32_t base, uint32_t span, uint32_t* off)
{
    // The lower bound is tested first, so the subtraction cannot wrap below zero. The range is
    // half open: with base 1000 and span 500, index 1499 gives offset 499 and 1500 misses. On a
    // miss the offset stays untouched, which lets callers try several ranges with one variable.
    if (index < base || index - base >= span)
        return false;
    *off = index - base;
    return true;
}

// Keeps the low 16 bits. Its main use is the one-based group, log and item numbers that events
// carry, such as g + 1.
uint16_t U16(uint32_t v)
{
    return static_cast<uint16_t>(v);
}

// The text of a write: at most 64 characters of the value.
void TakeText(const void* in, const RegAccess& access, char* out65)
{
    // The zero fill supplies the terminator, because the copy below takes the characters without
    // one.
    std::memset(out65, 0, 65);
    const uint32_t max = access.size < kRegTextMax ? access.size : kRegTextMax;
    // strnlen stops at the value's size, so a text that fills the value without a terminator is
    // not read past its end.
    std::memcpy(out65, in, strnlen(static_cast<const char*>(in), max));
}

// Fills a 32-byte text field with at most 31 characters, or fewer when keep is smaller: keep 10
// stores ten. The rest of the field becomes zeros, so the text ends inside it. A source of 32
// bytes without a terminator is fine, as no more than 31 are looked at.
void Cut(char* dst32, const char* src, uint32_t keep)
{
    // The target is cleared before the source is read, so the two must not overlap; passing the
    // same field for both would give an empty text.
    std::memset(dst32, 0, 32);
    std::memcpy(dst32, src, strnlen(src, keep < 31 ? keep : 31));
}

// The comparison ends at the first terminator or after 32 characters, so bytes behind a terminator
// make no difference.
bool SameText(const char* a32, const char* b32)
{
    return std::strncmp(a32, b32, 32) == 0;
}


}  // namespace

// ---- Types -------------------------------------------------------------------------------------

int cBatchLogApp::RegisterType(uint8_t array, uint16_t index)
{
    // The type must agree with the size that RegisterSize gives and with what RegisterGet puts out
    // for the same array. The index matters just for the timing array, whose answer comes from the
    // base class.
    switch (array) {
    case 0: return RegTypeSCHAR;
    case 1: return RegTypeSINT;
    case 2: case 13: return RegTypeULONG;
    case 3: case 11: return RegTypeFLOAT;
    case 4: case 10: return RegTypeDOUBLE;
    case 5: return RegTypeREGISTER;
    case 6: case 12: return RegTypeSTRING;
    case 7: case 8: case 90: case 91: case 92: case 93: return RegTypeSTRUCT;
    default: break;
    }
    if (array >= 100 && array <= 109)
        return RegTypeSTRUCT;
    // The timing array's number comes from a call, so it cannot be a case label and is compared on
    // its own.
    if (array == GetTimingArray())
        return CqxApp::RegisterType(array, index);
    return RegTypeInvalid;
}

int cBatchLogApp::RegisterSize(uint8_t array, uint16_t index)
{
    switch (array) {
    case 0: return 1;
    case 1: return 2;
    case 2: case 3: case 5: case 11: case 13: return 4;
    case 4: case 10: return 8;
    // A text register is a whole 32-byte field: up to 31 characters, the terminator and zero
    // padding.
    case 6: case 12: return 32;
    case 7: case 90: return sizeof(BatchEventRecord);
    case 8: case 93: return 3040;
    case 91: return 149;
    case 92: return 2203;
    default: break;
    }
    if (array >= 100 && array <= 109)
        return 40;
    if (array == GetTimingArray())
        return CqxApp::RegisterSize(array, index);
    return 0;
}

// ---- Reads ---------------------------------------------------------------------------------------

int cBatchLogApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (out == nullptr)
        return 0;
    // The base class serves its own array before this method takes the lock.
    if (array == GetTimingArray())
        return CqxApp::RegisterGet(array, index, out, access);
    // The hold lasts until the method returns. It has to cover the whole read, because the event
    // and record reads first fill a shared cache and then copy from it; another access in between
    // could replace the cached record.
    AppLockHold hold(this);
    uint32_t x = 0;
    switch (array) {
    case 0: return GetArray0(index, out, access);
    case 1: return GetArray1(index, out, access);
    case 2: return GetArray2(index, out, access);
    // Arrays 3 and 4 show the same values; array 3 narrows them to float. Arrays 10 and 11 are
    // paired in the same way for the records.
    case 3: case 4: {
        double v = 0;
        if (!GetArray4(index, &v))
            return 0;
        return array == 4 ? RegPutValue(out, access, v) : RegPutValue(out, access, static_cast<float>(v));
    }
    case 5: return GetArray5(index, out, access);
    case 6: {
        // The buffer must start zeroed: GetArray6 can report success for an event without a value
        // and leave the text as it found it.
        char t[32] = {};
        return GetArray6(index, t) != 0 ? RegPut(out, access, t, sizeof t) : 0;
    }
    case 7: {
        // The raw value is 32 bytes of a 123-byte register: the rest of the
        // caller's buffer is zeroed, never left as it was.
        const bool isOld = At(index, 1000, 500, &x);
        if (!isOld && !At(index, 1500, 500, &x))
            return 0;
        // The age is checked against the configured capacity before ReadEvent loads the event into
        // m_eventCache, from which the value is then copied. Index 1507, for example, asks for the
        // new value of the event with age 7.
        if (x >= m_config.eventCapacity || access.size < 32 || ReadEvent(x) == 0)
            return 0;
        // The zeroed part is the smaller of buffer and register, while the returned length is 32,
        // the bytes that carry the value.
        const uint32_t n = access.size < sizeof(BatchEventRecord) ? access.size : sizeof(BatchEventRecord);
        std::memset(out, 0, n);
        std::memcpy(out, isOld ? m_eventCache.oldValue : m_eventCache.newValue, 32);
        return 32;
    }
    case 10: case 11: {
        double v = 0;
        if (GetRecordValue(index, &v) == 0)
            return 0;
        return array == 10 ? RegPutValue(out, access, v) : RegPutValue(out, access, static_cast<float>(v));
    }
    case 12: {
        char t[32] = {};
        return GetRecordString(index, t) != 0 ? RegPut(out, access, t, sizeof t) : 0;
    }
    case 13: {
        uint32_t v = 0;
        return GetRecordHeader(index, &v) != 0 ? RegPutValue(out, access, v) : 0;
    }
    case 8: {
        // Only the own protocol's in-process request: it carries the
        // connection whose spool takes the blocks; a host never reaches it.
        QxAppRequest q;
        // The caller's buffer is also the input here, so it must be large enough to hold a
        // complete request.
        if (access.FromHost() || access.size < sizeof q || index != 0)
            return 0;
        // The request is copied out first, since the same buffer is overwritten with the answer
        // further down.
        std::memcpy(&q, out, sizeof q);
        BatchLogRequest r{};
        // The order of the tests counts: the marker is checked before any other field is used, and
        // the protocol pointer before it is dereferenced for its spool.
        if (q.marker != kQxAppRequestMarker || q.protocol == nullptr ||
            !BatchLogRequestFromRecord(q.record, q.recordLength, &r))
            return 0;
        const uint32_t sent = HostDownload(r, q.protocol->AnswerSpool());
        // The blocks are in the spool; the read itself stores nothing but
        // zeros, and never answers more than the caller's buffer holds.
        const uint32_t answer = sent < access.size ? sent : access.size;
        std::memset(out, 0, answer);
        return static_cast<int>(answer);
    }
    case 91: case 92: case 93: {
        uint8_t block[kBlogLogDefinitionMax];
        uint32_t n = 0;
        // For array 92 the index is a group, for 93 a log of the first group; 91 describes the app
        // and uses the index for this range check alone. Out of range leaves n at 0, which answers
        // as no value.
        if (index < kBlogGroups)
            n = array == 91 ? BuildAppBlock(GroupCount(), block)
                : array == 92 ? BuildGroupDefinition(index, block)
                              : BuildLogDefinition(0, index, block);
        return n != 0 ? RegPut(out, access, block, n) : 0;
    }
    case 90:
        // The index is the event age. A successful ReadEvent has put the whole record into the
        // cache, and that is what goes out.
        if (index >= m_config.eventCapacity || ReadEvent(index) == 0)
            return 0;
        return RegPut(out, access, &m_eventCache, sizeof m_eventCache);
    default: break;
    }
    if (array >= 100 && array <= 109) {
        ReadLogRecord(0, array - 100u, index);
        return 0;
    }
    return 0;
}

int cBatchLogApp::GetArray0(uint32_t index, void* out, const RegAccess& access)
{
    // Values are narrowed to a signed byte, so one above 127 comes out negative: 200 reads as -56.
    auto put = [&](int v) { return RegPutValue(out, access, static_cast<int8_t>(v)); };
    uint32_t x = 0;
    // Four blocks of 500 events: the block picks the field, the rest is the age. Index 1503 gives
    // x = 503, so age 3 and field 1, the event's log.
    if (At(index, 1000, 2000, &x)) {
        const uint32_t k = x % 500;
        if (k >= m_config.eventCapacity || ReadEvent(k) == 0)
            return 0;
        const BatchEventRecord& e = m_eventCache;
        switch (x / 500) {
        case 0: return put(e.group & 0xFF);
        case 1: return put(e.log & 0xFF);
        case 2: return put(e.item & 0xFF);
        default: return put(e.valueType);
        }
    }
    // The last digit is the group and the tens pick the field: index 73 is the batch state of
    // group 3. Here put(0) answers a value of zero, while a plain return 0 means that the register
    // does not exist.
    if (index >= 10 && index < 190) {
        const uint32_t g = index % 10;
        const BatchGroupHeader& h = m_groups[g].header;
        const BatchGroupStateHead& s = m_state[g].head;
        switch (index / 10 * 10) {
        case 10: return put(h.enabled);
        case 20: return put(h.trigger);
        case 30: return put(h.contractMinute);
        case 40: return put(h.contractHour);
        case 50: return put(h.contractWeekday);
        case 60: return put(h.contractMonthDay);
        case 70: return put(h.batchState);
        // These three are commands in SetArray0 and hold no state, so they read as zero.
        case 80: case 90: case 180: return put(0);
        case 100: return put(h.writeBack);
        // Maps the tens 11 to 14 onto reserved0[0] to reserved0[3]; index 125 gives 12 - 11 = 1.
        case 110: case 120: case 130: case 140: return put(s.reserved0[(index / 10 - 11)]);
        case 150: return put(s.minutePulse);
        // Derived from the batch state on each read, so it cannot drift from the value at 70.
        // Writing the same index starts or stops a manual group.
        case 170: return put(h.batchState == kBatchRunning ? 1 : 0);
        default: return 0;
        }
    }
    // Each group spans 200 indexes and each log 20. Index 10245 gives x = 245: group 1, log 12 %
    // 10 = 2, string 5.
    if (At(index, 10000, 2000, &x))
        return put(m_groups[x / 200].logs[x / 20 % 10].strings[x % 20].persist);
    if (index == 0)
        return put(0);
    return 0;
}

int cBatchLogApp::GetArray1(uint32_t index, void* out, const RegAccess& access)
{
    // Narrows to 16 bits, so a larger count would show its low half.
    auto put = [&](uint32_t v) { return RegPutValue(out, access, static_cast<uint16_t>(v)); };
    uint32_t x = 0;
    if (At(index, 20, 10, &x))
        return put(m_groups[x].header.stringCount);
    if (At(index, 30, 10, &x))
        return put(m_groups[x].header.valueCount);
    if (At(index, 40, 10, &x))
        return put(m_groups[x].header.logCount);
    // The hundreds pick the field, the tens the group and the last digit the log. Index 437 gives
    // x = 237: the string count of log 7 in group 3.
    if (At(index, 200, 400, &x)) {
        const uint32_t g = x % 100 / 10, l = x % 10;
        const BatchLogDefHead& h = m_groups[g].logs[l].head;
        switch (x / 100) {
        case 0: return put(h.columnCount);
        case 1: return put(m_state[g].logs[l].head.flowColumn);
        case 2: return put(h.stringCount);
        default: return put(h.headerCount);
        }
    }
    // Two blocks of 5000, kinds and then options, each with 500 indexes per group and 50 per log.
    // Index 10762 gives x = 5762 and y = 762: the options of group 1, log 5, column 12.
    if (At(index, 5000, 10000, &x)) {
        const uint32_t y = x % 5000;
        const BatchColumn& c = m_groups[y / 500].logs[y / 50 % 10].columns[y % 50];
        return put(x < 5000 ? c.kind : c.options);
    }
    switch (index) {
    // Fixed sizes of the map are answered as literals. They have to be kept in step with the array
    // dimensions and with the divisors in the index arithmetic of this file.
    case 1: case 2: case 10: return put(10);
    case 3: case 6: case 7: return put(20);
    case 4: return put(50);
    case 5: return put(500);
    case 8: return put(m_config.groupCount);
    // The event ring may be absent; the count then reads as zero.
    case 9: return put(m_eventRing ? m_eventRing->GetCount() : 0);
    case 11: return put(m_config.eventCapacity);
    default: return 0;
    }
}

int cBatchLogApp::GetArray2(uint32_t index, void* out, const RegAccess& access)
{
    auto put = [&](uint32_t v) { return RegPutValue(out, access, v); };
    uint32_t x = 0;
    // Nine blocks of one hundred, each indexed by group and log. A log without a ring gives no
    // value for the first five, while the state and preset fields behind them are answered
    // regardless.
    if (At(index, 200, 900, &x)) {
        const uint32_t g = x % 100 / 10, l = x % 10;
        QTR* ring = m_rings[g][l].get();
        const BatchLogDefHead& h = m_groups[g].logs[l].head;
        const BatchLogStateHead& s = m_state[g].logs[l].head;
        switch (x / 100) {
        case 0: return ring ? put(ring->GetSeqLimit()) : 0;
        case 1: return ring ? put(ring->GetCount()) : 0;
        case 2: return ring ? put(ring->GetCapacity()) : 0;
        case 3: return ring ? put(ring->GetRecordSize()) : 0;
        case 4: return ring ? put(ring->GetHead()) : 0;
        case 5: return put(s.flowingSamples);
        case 6: return put(s.samples);
        case 7: return put(h.presetApp);
        default: return put(h.presetType);
        }
    }
    // Cause, sequence and time in blocks of 500 events. Index 2004 gives x = 504: the sequence of
    // the event with age 4.
    if (At(index, 1500, 1500, &x)) {
        const uint32_t k = x % 500;
        if (k >= m_config.eventCapacity || ReadEvent(k) == 0)
            return 0;
        const BatchEventRecord& e = m_eventCache;
        return put(x < 500 ? e.cause : x < 1000 ? e.sequence : e.time);
    }
    if (index >= 30 && index < 120) {
        const uint32_t g = index % 10;
        const BatchGroupHeader& h = m_groups[g].header;
        const BatchGroupStateHead& s = m_state[g].head;
        // Three of the group fields describe the ring of the group's first log. Unlike the blocks
        // from 200 on, a missing ring is answered as zero here.
        QTR* first = m_rings[g][0].get();
        switch (index / 10 * 10) {
        case 30: return put(h.recordCapacity);
        case 40: return put(first ? first->GetHead() : 0);
        case 50: return put(first ? first->GetSeqLimit() : 0);
        case 60: return put(first ? first->GetCount() : 0);
        case 80: return put(s.batchStart);
        case 90: return put(s.lastSample);
        case 100: return put(h.contractTime);
        case 110: return put(s.nextChange);
        default: return 0;
        }
    }
    if (index == 0)
        return put(m_eventRing ? m_eventRing->GetHead() : 0);
    if (index == 1)
        return put(m_eventRing ? m_eventRing->GetRecordSize() : 0);
    return 0;
}

bool cBatchLogApp::GetArray4(uint32_t index, double* out)
{
    uint32_t x = 0;
    if (At(index, 200, 400, &x)) {
        const uint32_t g = x % 100 / 10, l = x % 10;
        const BatchLogDefHead& h = m_groups[g].logs[l].head;
        const BatchLogStateHead& s = m_state[g].logs[l].head;
        // Index / 100 picks one of the four; two come from the definition and two from the running
        // state. The order in this list fixes the register numbers.
        const double v[4] = {h.lowFlowCutoff, h.rolloverSetpoint, s.flowRate, s.flowRateSum};
        *out = v[x / 100];
        return true;
    }
    // Four blocks of 5000 over all columns. SetArray4 takes writes for the third one, the inputs,
    // from index 15000.
    if (At(index, 5000, 20000, &x)) {
        const uint32_t y = x % 5000;
        const BatchColumnState& c = m_state[y / 500].logs[y / 50 % 10].columns[y % 50];
        const double v[4] = {c.value, c.aux, c.input, c.lastBatch};
        *out = v[x / 5000];
        return true;
    }
    // Twenty values per group: index 47 is value 7 of group 2.
    if (index < 200) {
        *out = m_state[index / 20].values[index % 20];
        return true;
    }
    return false;
}

// Finds the register setting behind an index and returns a pointer into the live definition, so
// GetArray5 can read through it and SetArray5 can write through it. The outputs describe the place
// for the event: its cause and the one-based group, log and item, with 0 where log or item does
// not apply. A null result means no such index, and then cause and group are not set. The pointer
// is to be used under the lock the caller holds.
Register* cBatchLogApp::RegisterOf(uint32_t index, uint32_t* cause, uint16_t* group, uint16_t* log,
                                   uint16_t* item, bool* refresh, uint32_t* gOut, uint32_t* column)
{
    uint32_t x = 0;
    *log = *item = 0;
    *refresh = false;
    *column = 0xFFFFFFFFu;
    // Sets both forms of the group: zero-based for indexing and one-based for events.
    auto grp = [&](uint32_t g) {
        *gOut = g;
        *group = U16(g + 1);
    };
    if (index >= 10 && index < 40) {
        const uint32_t g = index % 10;
        grp(g);
        BatchGroupHeader& h = m_groups[g].header;
        // Values 1 to 3 stand for the start, stop and run registers and give the causes 27 to 29.
        const uint32_t which = index / 10;
        *cause = 26 + which;
        return which == 1 ? &h.startReg : which == 2 ? &h.stopReg : &h.runReg;
    }
    if (At(index, 100, 200, &x)) {
        const uint32_t g = x % 100 / 10, l = x % 10;
        grp(g);
        *log = U16(l + 1);
        *refresh = true;
        *cause = x < 100 ? 42 : 43;
        BatchLogDefHead& h = m_groups[g].logs[l].head;
        return x < 100 ? &h.nameReg : &h.descriptionReg;
    }
    if (At(index, 400, 200, &x)) {
        grp(x / 20);
        *item = U16(x % 20 + 1);
        *refresh = true;
        *cause = 25;
        return &m_groups[x / 20].values[x % 20].reg;
    }
    if (At(index, 600, 200, &x)) {
        grp(x / 20);
        *item = U16(x % 20 + 1);
        *refresh = true;
        *cause = 23;
        return &m_groups[x / 20].header.stringRegs[x % 20];
    }
    if (At(index, 1000, 1000, &x)) {
        grp(x / 100);
        *log = U16(x / 10 % 10 + 1);
        *item = U16(x % 10 + 1);
        *refresh = true;
        *cause = 49;
        return &m_groups[x / 100].logs[x / 10 % 10].headers[x % 10].reg;
    }
    if (At(index, 2000, 2000, &x)) {
        grp(x / 200);
        *log = U16(x / 20 % 10 + 1);
        *item = U16(x % 20 + 1);
        *cause = 61;
        return &m_groups[x / 200].logs[x / 20 % 10].strings[x % 20].reg;
    }
    // The column output packs log and column into one number. Index 6157 gives x = 1157: group 2,
    // log 3, column 7, and column = 157, which SetArray5 splits again with / 50 and % 50. In the
    // other blocks it keeps the value 0xFFFFFFFF for "not a column".
    if (At(index, 5000, 5000, &x)) {
        grp(x / 500);
        *log = U16(x / 50 % 10 + 1);
        *item = U16(x % 50 + 1);
        *cause = 57;
        *column = x % 500;
        return &m_groups[x / 500].logs[x / 50 % 10].columns[x % 50].reg;
    }
    return nullptr;
}

int cBatchLogApp::GetArray5(uint32_t index, void* out, const RegAccess& access)
{
    uint32_t cause = 0, g = 0, column = 0;
    uint16_t group = 0, log = 0, item = 0;
    bool refresh = false;
    // A read needs just the pointer; the event details are fetched because the lookup is shared
    // with the write.
    const Register* r = RegisterOf(index, &cause, &group, &log, &item, &refresh, &g, &column);
    return r != nullptr ? RegPutValue(out, access, *r) : 0;
}

int cBatchLogApp::GetArray6(uint32_t index, char* t)
{
    uint32_t x = 0;
    // A found text answers the full field of 32 bytes, however short it is; an empty text is
    // therefore still a success.
    auto copy = [&](const char* src) {
        Cut(t, src, 31);
        return 32;
    };
    if (At(index, 10, 10, &x))
        return copy(m_groups[x].header.name);
    if (At(index, 20, 10, &x))
        return copy(m_groups[x].header.description);
    if (At(index, 30, 10, &x))
        return copy(m_groupPath[x]);
    // Three blocks of 500 events: the cause as text, the old value and the new value. Index 3504
    // is the old value of the event with age 4.
    if (At(index, 3000, 1500, &x)) {
        const uint32_t k = x % 500;
        if (k >= m_config.eventCapacity || ReadEvent(k) == 0)
            return 0;
        const BatchEventRecord& e = m_eventCache;
        if (x < 500) {
            SelectListItem(kCauseList, e.cause, t);
            return 32;
        }
        // A negative type marks an event without a value. The answer is the empty text that
        // RegisterGet prepared.
        if (e.valueType < 0)
            return 32;
        // A text value may fill its 32 bytes without a terminator.
        uint8_t raw[kRegValueMax] = {};
        std::memcpy(raw, x < 1000 ? e.oldValue : e.newValue, 32);
        char text[65] = {};
        // The formatted text may be longer than a field, so it goes to a larger buffer first and
        // is then cut to 31 characters.
        CqxBaseApp::FormatRegValue(e.valueType, raw, text);
        return copy(text);
    }
    if (At(index, 1000, 2000, &x)) {
        const BatchLogHeader& h = m_groups[x % 1000 / 100].logs[x / 10 % 10].headers[x % 10];
        return copy(x < 1000 ? h.text : h.name);
    }
    if (At(index, 100, 300, &x)) {
        const uint32_t g = x % 100 / 10, l = x % 10;
        if (x < 100) {
            QTR* ring = m_rings[g][l].get();
            if (ring == nullptr)
                return copy("EMPTY");
            ring->GetDataPath(t, 32);
            // Ends the text inside the field even when the path takes up all 32 bytes.
            t[31] = 0;
            return 32;
        }
        const BatchLogDefHead& h = m_groups[g].logs[l].head;
        return copy(x < 200 ? h.name : h.description);
    }
    if (At(index, 14000, 200, &x)) {
        const uint32_t g = x % 100 / 10, l = x % 10;
        const BatchLogDefHead& h = m_groups[g].logs[l].head;
        return copy(x < 100 ? h.nameFromReg : h.descriptionFromReg);
    }
    if (At(index, 10000, 4000, &x)) {
        const uint32_t y = x % 2000;
        const uint32_t g = y / 200, l = y / 20 % 10, s = y % 20;
        // The first block is the running text from the state, the second the name from the
        // definition. The same split decides in SetArray6 which change flag a write raises.
        return copy(x < 2000 ? m_state[g].logs[l].head.strings[s] : m_groups[g].logs[l].strings[s].name);
    }
    if (At(index, 5000, 5000, &x))
        return copy(m_groups[x / 500].logs[x / 50 % 10].columns[x % 50].name);
    // Three blocks of 200: value names, string texts and string names, with 20 items per group.
    // Index 845 gives x = 445 and y = 45: the name of string 5 in group 2.
    if (At(index, 400, 600, &x)) {
        const uint32_t y = x % 200;
        const BatchGroup& grp = m_groups[y / 20];
        if (x < 200)
            return copy(grp.values[y % 20].name);
        return copy(x < 400 ? grp.strings[y % 20].text : grp.strings[y % 20].name);
    }
    return 0;
}

int cBatchLogApp::GetRecordValue(uint32_t index, double* out)
{
    // The index packs group, log, age digit and column. Index 12345 gives q = 246 and d = 45:
    // group 2, log 4, age digit 6, column 45. A 16-bit index can reach group 13, hence the range
    // check.
    const uint32_t q = index / 50, d = index % 50;
    const uint32_t g = q / 100, l = q / 10 % 10, a = q % 10;
    if (g >= kBlogGroups)
        return 0;
    // Digit 0 takes the running value from the state and needs no ring. Digits 1 to 9 ask
    // ReadLogRecord for the ages 0 to 8.
    if (a == 0) {
        *out = m_state[g].logs[l].columns[d].value;
        return 1;
    }
    char line[112];
    const uint32_t n = ReadLogRecord(g, l, a - 1);
    BatchRecordHead h{};
    // The header is trusted to exist only if the record is at least that long. A shorter result,
    // which includes a failed read, is logged and answered as no value.
    if (n >= sizeof h)
        std::memcpy(&h, m_recordCache, sizeof h);
    if (n < sizeof h) {
        std::snprintf(line, sizeof line, "BLOG[%u]HMI_F64 BAD READ Grp=%u Log=%u Data=%u Rec=%u",
                      static_cast<unsigned>(m_appNo), g + 1, l + 1, d + 1, a);
        LogSystemEvent(line);
        return 0;
    }
    // Values start at byte 40 with 8 bytes each, so column 4 needs a record of at least 80 bytes.
    // The column must pass both tests, the count in the header and the length really read, before
    // the cache is touched.
    if (d >= h.valueCount || 40 + 8 * (d + 1) > n) {
        std::snprintf(line, sizeof line, "BLOG[%u]HMI_F64 BAD PT Grp=%u Log=%u Data=%u Rec=%u",
                      static_cast<unsigned>(m_appNo), g + 1, l + 1, d + 1, a);
        LogSystemEvent(line);
        return 0;
    }
    // Copied as bytes, so the position in the cache needs no alignment for a double.
    std::memcpy(out, m_recordCache + 40 + 8 * d, 8);
    return 1;
}

int cBatchLogApp::GetRecordString(uint32_t index, char* t)
{
    // As in GetRecordValue, but with 20 strings per age digit: index 4567 gives q = 228 and s = 7,
    // so group 2, log 2, age digit 8. A failure here is not logged.
    const uint32_t q = index / 20, s = index % 20;
    const uint32_t g = q / 100, l = q / 10 % 10, a = q % 10;
    if (g >= kBlogGroups)
        return 0;
    if (a == 0) {
        Cut(t, m_state[g].logs[l].head.strings[s], 31);
        return 1;
    }
    const uint32_t n = ReadLogRecord(g, l, a - 1);
    BatchRecordHead h{};
    if (n < sizeof h)
        return 0;
    std::memcpy(&h, m_recordCache, sizeof h);
    // The value count goes into the offset below, so it is bounded first; a damaged count could
    // otherwise move the offset anywhere.
    if (h.valueCount > kBlogColumns || s >= h.stringCount)
        return 0;
    // Strings follow the values, 32 bytes each. With 10 values, string 2 starts at 40 + 80 + 64 =
    // 184, and the record must be at least 216 bytes long.
    const uint32_t at = 40 + 8 * h.valueCount + 32 * s;
    if (at + 32 > n)
        return 0;
    Cut(t, reinterpret_cast<const char*>(m_recordCache + at), 31);
    return 1;
}

int cBatchLogApp::GetRecordHeader(uint32_t index, uint32_t* out)
{
    // Ten indexes per age digit, of which the fields 0 to 6 exist. Index 1234 gives q = 123 and f
    // = 4: the sample count of group 1, log 2, age digit 3.
    const uint32_t q = index / 10, f = index % 10;
    const uint32_t g = q / 100, l = q / 10 % 10, a = q % 10;
    if (g >= kBlogGroups || f > 6)
        return 0;
    if (a == 0) {
        const BatchGroupStateHead& gs = m_state[g].head;
        const BatchLogStateHead& s = m_state[g].logs[l].head;
        const BatchLogDefHead& h = m_groups[g].logs[l].head;
        // The fields stand in the same order as in the record list below, so one index means the
        // same at every age. The running batch has no sequence yet and shows 0, and its counts
        // come from the definition.
        const uint32_t v[7] = {0, gs.batchStart, gs.lastSample, s.flowingSamples, s.samples, h.columnCount,
                               h.stringCount};
        *out = v[f];
        return 1;
    }
    if (ReadLogRecord(g, l, a - 1) < sizeof(BatchRecordHead))
        return 0;
    BatchRecordHead h{};
    std::memcpy(&h, m_recordCache, sizeof h);
    const uint32_t v[7] = {h.sequence, h.batchStart, h.lastSample, h.flowingSamples, h.samples, h.valueCount,
                           h.stringCount};
    *out = v[f];
    return 1;
}

// ---- Writes -------------------------------------------------------------------------------------

int cBatchLogApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (in == nullptr)
        return 0;
    if (array == GetTimingArray())
        return CqxApp::RegisterSet(array, index, in, access);
    // Held until the return, so the check of the old value, the event and the change form one step
    // for other lock holders.
    AppLockHold hold(this);
    switch (array) {
    case 0: return SetArray0(index, ValueAt<int8_t>(in));
    case 1: return SetArray1(index, ValueAt<uint16_t>(in));
    case 2: return SetArray2(index, ValueAt<uint32_t>(in));
    // SetArray4 reports 8 bytes for a double; a float write must report its own 4.
    case 3: return SetArray4(index, static_cast<double>(ValueAt<float>(in))) != 0 ? 4 : 0;
    case 4: return SetArray4(index, ValueAt<double>(in));
    case 5: return SetArray5(index, ValueAt<Register>(in));
    case 6: {
        char text[65];
        TakeText(in, access, text);
        return SetArray6(index, text);
    }
    case 9: return SetArray9(static_cast<const uint8_t*>(in), access.size);
    case 12: {
        // The running log-string text, without the register check.
        const uint32_t q = index / 20, s = index % 20;
        // The age digit must be 0: stored records cannot be written through this array.
        if (q / 100 >= kBlogGroups || q % 10 != 0)
            return 0;
        char text[65];
        TakeText(in, access, text);
        Cut(m_state[q / 100].logs[q / 10 % 10].head.strings[s], text, 31);
        return 32;
    }
    default: return 0;
    }
}

bool cBatchLogApp::SetGroupEnable(uint32_t g, bool on)
{
    if (g >= kBlogGroups)
        return false;
    BatchGroupHeader& h = m_groups[g].header;
    // Compared as truth values, so enabling a group that is already enabled succeeds without an
    // event and without restarting its batch.
    if ((h.enabled != 0) == on)
        return true;
    // Both texts and the event are made before the field changes, since the old state is read from
    // it.
    char a[32], b[32];
    SelectListItem(kEnableList, h.enabled != 0 ? 1 : 0, a);
    SelectListItem(kEnableList, on ? 1 : 0, b);
    NewEventText(10, a, b, U16(g + 1));
    h.enabled = on ? 1 : 0;
    if (on) {
        MarkColumnsReset(g);
        // A group beyond the group count can be enabled, but no batch is started for it.
        if (g < GroupCount())
            StartBatch(g);
        ComputeNextTrigger(g);
    } else {
        // The records are updated before the batch ends. The stops in SetArray0 keep the same
        // order.
        UpdateRecords(g);
        EndBatch(g);
    }
    m_groupChanged[g] = 1;
    return true;
}

void cBatchLogApp::ManualTrigger(uint32_t g)
{
    if (g >= GroupCount())
        return;
    BatchGroupHeader& h = m_groups[g].header;
    // A running batch is just set to ended here, without a call to EndBatch. An idle one is
    // started if the trigger lies between kTrigHour and kTrigMinute; with other triggers the call
    // does nothing.
    if (h.batchState == kBatchRunning) {
        h.batchState = kBatchEnded;
        m_groupChanged[g] = 1;
    } else if (h.trigger >= kTrigHour && h.trigger <= kTrigMinute) {
        StartBatch(g);
        ComputeNextTrigger(g);
    }
}

int cBatchLogApp::SetArray0(uint32_t index, int8_t v)
{
    uint32_t x = 0;
    if (At(index, 10000, 2000, &x)) {
        BatchLogString& s = m_groups[x / 200].logs[x / 20 % 10].strings[x % 20];
        // Reduced to 0 or 1 before the comparison, so writing 5 over a stored 1 counts as no
        // change.
        const uint8_t on = v != 0 ? 1 : 0;
        if (s.persist != on) {
            NewEventBool(62, s.persist != 0, on != 0, U16(x / 200 + 1), U16(x / 20 % 10 + 1), U16(x % 20 + 1));
            s.persist = on;
            m_groupChanged[x / 200] = 1;
        }
        return 1;
    }
    if (index < 10 || index >= 190)
        return 0;
    const uint32_t g = index % 10;
    const uint16_t group = U16(g + 1);
    BatchGroupHeader& h = m_groups[g].header;
    // The start and stop commands at 80, 90 and 170 work for a group within the count whose
    // trigger is manual; elsewhere they are refused.
    const bool manual = g < GroupCount() && h.trigger == kTrigManual;
    // Taken before the switch, so the cases decide by the state the group had when the write
    // arrived.
    const bool running = h.batchState == kBatchRunning;
    char a[32], b[32];
    switch (index / 10 * 10) {
    case 10: return SetGroupEnable(g, v != 0) ? 1 : 0;
    case 20:
        // The value is signed, so the lower bound is needed before it is used as a list index and
        // stored unsigned.
        if (v < 0 || v > kTrigMinute)
            return 0;
        if (h.trigger == v)
            return 1;
        SelectListItem(kTriggerList, h.trigger, a);
        SelectListItem(kTriggerList, static_cast<uint32_t>(v), b);
        NewEventText(14, a, b, group);
        h.trigger = static_cast<uint8_t>(v);
        m_groupChanged[g] = 1;
        // Three outcomes: changing to manual ends the batch at once, a running batch gets a change
        // request instead of being cut off here, and an idle group starts under the new trigger.
        if (v == kTrigManual) {
            UpdateRecords(g);
            EndBatch(g);
        } else if (running) {
            m_changeRequested[g] = 1;
        } else {
            if (g < GroupCount())
                StartBatch(g);
            ComputeNextTrigger(g);
        }
        return 1;
    case 50:
        if (v < 0 || v > 6)
            return 0;
        if (h.contractWeekday == v)
            return 1;
        SelectListItem(kWeekdayList, h.contractWeekday, a);
        SelectListItem(kWeekdayList, static_cast<uint32_t>(v), b);
        NewEventText(16, a, b, group);
        h.contractWeekday = static_cast<uint8_t>(v);
        m_groupChanged[g] = 1;
        // A running batch is not restarted here; the request flag is raised. An idle group just
        // keeps the new setting.
        if (running)
            m_changeRequested[g] = 1;
        return 1;
    case 60:
        if (v < 0 || v > 30)
            return 0;
        if (h.contractMonthDay == v)
            return 1;
        NewEventSChar(17, static_cast<int8_t>(h.contractMonthDay), v, group);
        h.contractMonthDay = static_cast<uint8_t>(v);
        m_groupChanged[g] = 1;
        if (running)
            m_changeRequested[g] = 1;
        return 1;
    // The written value is not looked at, so a zero starts the group too. Starting a group that is
    // already running succeeds without a second event.
    case 80:
        if (!manual)
            return 0;
        if (running)
            return 1;
        NewEventNone(kEvtGroupStart, group);
        StartBatch(g);
        ComputeNextTrigger(g);
        return 1;
    case 90:
        if (!manual)
            return 0;
        NewEventNone(kEvtGroupStop, group);
        UpdateRecords(g);
        EndBatch(g);
        return 1;
    case 100: {
        const uint8_t on = v != 0 ? 1 : 0;
        if (h.writeBack == on)
            return 1;
        NewEventSChar(30, static_cast<int8_t>(h.writeBack), static_cast<int8_t>(on), group);
        h.writeBack = on;
        m_groupChanged[g] = 1;
        return 1;
    }
    case 160:
        if (g >= GroupCount())
            return 0;
        // Writing zero is accepted and deletes nothing; another value deletes the group's rings.
        if (v == 0)
            return 1;
        NewEventNone(11, group);
        DeleteGroupRings(g);
        m_groupChanged[g] = 1;
        return 1;
    case 170:
        if (!manual)
            return 0;
        // Unlike 80 and 90, the value decides here: nonzero starts, zero stops.
        if (v != 0) {
            if (running)
                return 1;
            NewEventNone(kEvtGroupStart, group);
            StartBatch(g);
            ComputeNextTrigger(g);
        } else {
            NewEventNone(kEvtGroupStop, group);
            UpdateRecords(g);
            EndBatch(g);
        }
        return 1;
    case 180:
        // A change can be requested just for a running batch of a group within the count.
        if (g >= GroupCount() || !running)
            return 0;
        NewEventNone(31, group);
        m_changeRequested[g] = 1;
        return 1;
    default: return 0;
    }
}

// Sets the group count and brings the groups in between into line. The caller has checked that n
// lies in 1 to kBlogGroups and differs from the current count.
bool cBatchLogApp::SetGroupCount(uint32_t n)
{
    // Kept before the configuration is overwritten, as the event and both loops need the former
    // count.
    const uint32_t old = GroupCount();
    NewEventUInt(3, U16(old), U16(n));
    m_config.groupCount = U16(n);
    m_appChanged = 1;
    // Runs when the count grows: from 3 to 5 it prepares groups 3 and 4. A group comes from its
    // own file if that can be read, then from the cold copy, and else from the defaults.
    for (uint32_t g = old; g < n; ++g) {
        SetGroupDefaults(g);
        if (ReadGroupConfig(g))
            continue;
        // The group as the cold store keeps it, when it does.
        NVX_String path(m_groupPath[g]);
        NVX_String cold = MapColdPath(path);
        const uint32_t attributes = FileGetAttributes(cold, true);
        // Attributes of 0 are taken as "no such file", and a directory of that name is not
        // accepted either.
        if (attributes != 0 && (attributes & kFileAttrDirectory) == 0) {
            NVX_String data = MapDataPath(m_groupPath[g]);
            if (FileCopyOverwrite(cold, data)) {
                FileSetAttributes(data, kFileAttrNormal, true);
                if (ReadGroupConfig(g))
                    continue;
            }
        }
        // The defaults are set again because a failed read may have filled part of the group. Only
        // this last way flags the group as changed; one read from a file is left unflagged.
        SetGroupDefaults(g);
        m_groupChanged[g] = 1;
    }
    // Runs when the count shrinks: from 5 to 3 it removes the rings and the definition files of
    // groups 3 and 4, and clears their pending change flags.
    for (uint32_t g = n; g < old; ++g) {
        DeleteGroupRings(g);
        FileDelete(m_groupPath[g]);
        m_groupChanged[g] = 0;
    }
    return true;
}

int cBatchLogApp::SetArray1(uint32_t index, uint16_t v)
{
    uint32_t x = 0;
    if (At(index, 20, 20, &x)) {
        const uint32_t g = x % 10;
        uint16_t& count = x < 10 ? m_groups[g].header.stringCount : m_groups[g].header.valueCount;
        if (v > 20)
            return 0;
        if (count != v) {
            NewEventUInt(x < 10 ? 20 : 24, count, v, U16(g + 1));
            count = v;
            m_groupChanged[g] = 1;
        }
        return 2;
    }
    if (At(index, 40, 10, &x)) {
        BatchGroupHeader& h = m_groups[x].header;
        // The number of logs can change just while the group is disabled; otherwise the write is
        // refused.
        if (v > kBlogLogs || h.enabled != 0)
            return 0;
        if (h.logCount == v)
            return 2;
        const uint16_t old = h.logCount;
        h.logCount = v;
        NewEventUInt(18, old, v, U16(x + 1));
        // With fewer logs, the rings from the new count up to the last possible log go and the
        // others stay. With more logs, all rings of the group are deleted.
        if (v < old) {
            for (uint32_t l = v; l < kBlogLogs; ++l)
                DeleteLogRing(x, l);
        } else {
            DeleteGroupRings(x);
        }
        m_groupChanged[x] = 1;
        return 2;
    }
    // Two ranges, because the hundred between them, the flow column, can be read but not written.
    // Group and log come out the same for both, as x % 100 drops the block.
    if (At(index, 200, 100, &x) || At(index, 400, 200, &x)) {
        const uint32_t which = index / 100;  // 2 columns, 4 strings, 5 headers
        const uint32_t g = x % 100 / 10, l = x % 10;
        BatchLogDefHead& h = m_groups[g].logs[l].head;
        if (m_groups[g].header.enabled != 0)
            return 0;
        uint16_t* field = which == 2 ? &h.columnCount : which == 4 ? &h.stringCount : &h.headerCount;
        // A log needs at least one column, while strings and headers may be zero.
        const uint16_t lo = which == 2 ? 1 : 0;
        const uint16_t hi = which == 2 ? 50 : which == 4 ? 20 : 10;
        if (v < lo || v > hi)
            return 0;
        if (*field == v)
            return 2;
        NewEventUInt(which == 2 ? 47 : which == 4 ? 48 : 53, *field, v, U16(g + 1), U16(l + 1));
        *field = v;
        // The column and string counts decide where values and strings lie in a stored record, so
        // old records would no longer fit the definition. Headers are not part of that layout, and
        // their count leaves the rings alone.
        if (which != 5)
            DeleteGroupRings(g);
        m_groupChanged[g] = 1;
        return 2;
    }
    if (At(index, 5000, 10000, &x)) {
        const uint32_t y = x % 5000;
        const uint32_t g = y / 500, l = y / 50 % 10, d = y % 50;
        if (m_groups[g].header.enabled != 0)
            return 0;
        BatchLogDefinition& def = m_groups[g].logs[l];
        BatchColumn& c = def.columns[d];
        const uint16_t group = U16(g + 1), log = U16(l + 1), item = U16(d + 1);
        if (x < 5000) {
            if (v > kColBit)
                return 0;
            if (c.kind == v)
                return 2;
            char a[32], b[32];
            SelectListItem(kKindList, c.kind, a);
            SelectListItem(kKindList, v, b);
            NewEventText(55, a, b, group, log, item);
            c.kind = v;
            // The running state belongs to the former kind, so the column is flagged to restart.
            // The assignment drops other flags that were set.
            m_state[g].logs[l].columns[d].flags = kColFlagRestart;
            m_groupChanged[g] = 1;
            return 2;
        }
        const uint16_t old = c.options;
        // The low byte decides whether there is a change. A value that differs in the high byte
        // alone, such as 0x0101 over 0x0001, succeeds and is not stored.
        const uint16_t changed = static_cast<uint16_t>((old ^ v) & 0xFF);
        if (changed == 0)
            return 2;
        static const uint32_t causes[3] = {58, 59, 60};
        // The three lowest option bits have a cause each, so one write can put up to three events.
        // Other bits are stored without an event.
        for (uint32_t bit = 0; bit < 3; ++bit)
            if ((changed >> bit) & 1)
                NewEventBool(causes[bit], (old >> bit) & 1, (v >> bit) & 1, group, log, item);
        // Clears the flow rate option in every column of the log, this one included, so that two
        // columns do not hold it together. The new options must be stored after this loop, or it
        // would wipe the bit just set.
        if ((changed & kColOptFlowRate) != 0)
            for (BatchColumn& other : def.columns)
                other.options = static_cast<uint16_t>(other.options & ~kColOptFlowRate);
        c.options = v;
        m_groupChanged[g] = 1;
        return 2;
    }
    if (index == 8) {
        if (v < 1 || v > kBlogGroups)
            return 0;
        if (v != GroupCount())
            SetGroupCount(v);
        return 2;
    }
    if (index == 11) {
        if (!m_eventRing || v < kBlogEventCapacityMin || v > kBlogEventCapacityMax)
            return 0;
        if (m_config.eventCapacity == v)
            return 2;
        m_eventRing->Resize(v);
        // The cached event was read before the resize, so it is marked empty and the next read has
        // to load it anew. The event about the change then goes into the resized ring.
        m_eventCacheSize = 0;
        NewEventUInt(4, m_config.eventCapacity, v);
        m_config.eventCapacity = v;
        m_appChanged = 1;
        return 2;
    }
    return 0;
}

int cBatchLogApp::SetArray2(uint32_t index, uint32_t v)
{
    uint32_t x = 0;
    if (At(index, 30, 10, &x)) {
        BatchGroupHeader& h = m_groups[x].header;
        if (v < kBlogRingCapacityMin || v > kBlogRingCapacityMax)
            return 0;
        if (h.recordCapacity == v)
            return 4;
        NewEventULong(19, h.recordCapacity, v, U16(x + 1));
        h.recordCapacity = v;
        m_groupChanged[x] = 1;
        // Existing rings take the new capacity at once. The record cache is dropped afterwards, as
        // it may hold a record read before the resize.
        for (auto& ring : m_rings[x])
            if (ring)
                ring->Resize(v);
        m_recordCacheSize = 0;
        return 4;
    }
    if (At(index, 100, 10, &x)) {
        BatchGroupHeader& h = m_groups[x].header;
        // Wraps the time into one day and drops the seconds: 90061 becomes 3661 and then 3660,
        // which is 01:01:00. A write that differs from the stored time in its seconds alone
        // therefore counts as no change.
        const uint32_t t = v % kSecondsPerDay / 60 * 60;
        if (h.contractTime == t)
            return 4;
        char a[32], b[32];
        std::snprintf(a, sizeof a, "%02u:%02u:%02u", h.contractTime / 3600 % 24, h.contractTime / 60 % 60,
                      h.contractTime % 60);
        std::snprintf(b, sizeof b, "%02u:%02u:%02u", t / 3600, t / 60 % 60, t % 60);
        NewEventText(15, a, b, U16(x + 1));
        h.contractTime = t;
        for (auto& ring : m_rings[x])
            if (ring)
                ring->SetContractHour(t);
        // Minute and hour repeat the contract time for the reads of array 0 and must change
        // together with it; 3660 gives 1 and 1.
        h.contractMinute = static_cast<uint8_t>(t / 60 % 60);
        h.contractHour = static_cast<uint8_t>(t / 3600);
        m_groupChanged[x] = 1;
        if (h.batchState == kBatchRunning)
            m_changeRequested[x] = 1;
        return 4;
    }
    if (At(index, 900, 100, &x)) {
        const uint32_t g = x / 10, l = x % 10;
        // A preset can be applied just to a log in use, in a group that is disabled.
        if (g >= GroupCount() || l >= m_groups[g].header.logCount || m_groups[g].header.enabled != 0)
            return 0;
        return static_cast<int>(SetLogPreset(g, l, static_cast<uint16_t>(v & 0xFFFF)));
    }
    if (At(index, 1000, 100, &x)) {
        const uint32_t g = x / 10, l = x % 10;
        BatchLogDefHead& h = m_groups[g].logs[l].head;
        // A type can be set only while the log has a preset app other than 0 or 255.
        if (h.presetApp == 0 || h.presetApp == 255)
            return 0;
        if (h.presetType == v)
            return 4;
        NewEventULong(52, h.presetType, v, U16(g + 1), U16(l + 1));
        h.presetType = static_cast<uint16_t>(v);
        m_groupChanged[g] = 1;
        return 4;
    }
    return 0;
}

int cBatchLogApp::SetArray4(uint32_t index, double v)
{
    uint32_t x = 0;
    if (At(index, 15000, 5000, &x)) {
        // Inputs are running data: the write puts no event and raises the warm flag, not the flag
        // for a changed definition.
        m_state[x / 500].logs[x / 50 % 10].columns[x % 50].input = v;
        m_warmChanged[x / 500] = 1;
        return 8;
    }
    if (index < 200) {
        const uint32_t g = index / 20, k = index % 20;
        // A value with a register assigned is refused; it can be written by hand only when that
        // register is null.
        if (!IsRegisterNull(&m_groups[g].values[k].reg))
            return 0;
        m_state[g].values[k] = v;
        m_warmChanged[g] = 1;
        return 8;
    }
    if (At(index, 200, 200, &x)) {
        const uint32_t g = x % 100 / 10, l = x % 10;
        BatchLogDefHead& h = m_groups[g].logs[l].head;
        double& field = x < 100 ? h.lowFlowCutoff : h.rolloverSetpoint;
        // An equal value succeeds without an event and without flagging the group.
        if (field == v)
            return 8;
        NewEventDouble(x < 100 ? 45 : 46, field, v, U16(g + 1), U16(l + 1), 0);
        field = v;
        m_groupChanged[g] = 1;
        return 8;
    }
    return 0;
}

int cBatchLogApp::SetArray5(uint32_t index, const Register& r)
{
    uint32_t cause = 0, g = 0, column = 0;
    uint16_t group = 0, log = 0, item = 0;
    bool refresh = false;
    Register* reg = RegisterOf(index, &cause, &group, &log, &item, &refresh, &g, &column);
    if (reg == nullptr)
        return 0;
    if (*reg == r)
        return 4;
    // Must come before the assignment, because the event takes the old register from the same
    // place.
    NewEventRegister(cause, *reg, r, group, log, item);
    *reg = r;
    m_groupChanged[g] = 1;
    if (refresh)
        m_refreshInputs[g] = 1;
    if (column != 0xFFFFFFFFu) {
        const uint32_t l = column / 50, d = column % 50;
        const uint16_t kind = m_groups[g].logs[l].columns[d].kind;
        // Accumulator and bit columns are told to restart and take a new base when their source
        // changes, as the old base came from another register. Other kinds keep their flags.
        if (kind == kColAccumulator || kind == kColBit)
            m_state[g].logs[l].columns[d].flags = kColFlagRestart | kColFlagTakeBase;
    }
    return 4;
}

int cBatchLogApp::SetArray6(uint32_t index, const char* text)
{
    uint32_t x = 0;
    char clean[32];
    // Two forms of the text are prepared: the sanitized one for most names, the plain cut one for
    // descriptions, running texts and log string names.
    SanitizeName(clean, text, 32);
    char cut[32];
    Cut(cut, text, 31);
    // A text field set with its event; same text: success without an event.
    auto set = [&](char* field, const char* value, uint32_t cause, uint32_t g, uint16_t log, uint16_t item) {
        if (!SameText(field, value)) {
            // The event reads the old text from the field, so it has to be put before the field is
            // overwritten.
            NewEventText(cause, field, value, U16(g + 1), log, item);
            Cut(field, value, 31);
            m_groupChanged[g] = 1;
        }
        return 32;
    };
    if (At(index, 10000, 4000, &x)) {
        const uint32_t y = x % 2000;
        const uint32_t g = y / 200, l = y / 20 % 10, s = y % 20;
        BatchLogString& ls = m_groups[g].logs[l].strings[s];
        if (x < 2000) {
            // While a register feeds the string, its running text cannot be written by hand. The
            // name in the second block has no such condition.
            if (!IsRegisterNull(&ls.reg))
                return 0;
            Cut(m_state[g].logs[l].head.strings[s], cut, 31);
            m_warmChanged[g] = 1;
            return 32;
        }
        Cut(ls.name, cut, 31);
        m_groupChanged[g] = 1;
        return 32;
    }
    if (At(index, 1000, 2000, &x)) {
        const uint32_t y = x % 1000;
        const uint32_t g = y / 100;
        BatchLogHeader& h = m_groups[g].logs[y / 10 % 10].headers[y % 10];
        if (x < 1000) {
            // A header text is open to writes only without a register; the header name can be
            // changed at any time.
            if (!IsRegisterNull(&h.reg))
                return 0;
            Cut(h.text, cut, 31);
        } else {
            Cut(h.name, clean, 31);
        }
        m_groupChanged[g] = 1;
        return 32;
    }
    if (At(index, 200, 200, &x)) {
        const uint32_t g = x % 100 / 10, l = x % 10;
        BatchLogDefHead& h = m_groups[g].logs[l].head;
        if (x >= 100)
            return set(h.description, cut, 41, g, 0, 0);
        // Has to be tested before the name is set: afterwards the texts would be equal and a
        // running batch would get no change request.
        if (!SameText(h.name, clean) && m_groups[g].header.batchState == kBatchRunning)
            m_changeRequested[g] = 1;
        return set(h.name, clean, 40, g, 0, 0);
    }
    if (At(index, 14000, 200, &x)) {
        const uint32_t g = x % 100 / 10, l = x % 10;
        BatchLogDefHead& h = m_groups[g].logs[l].head;
        if (x < 100) {
            if (!IsRegisterNull(&h.nameReg))
                return 0;
            char ten[32];
            // This text keeps ten characters at most, unlike the 31 of the description below.
            Cut(ten, text, 10);
            return set(h.nameFromReg, ten, 40, g, 0, 0);
        }
        if (!IsRegisterNull(&h.descriptionReg))
            return 0;
        return set(h.descriptionFromReg, cut, 41, g, 0, 0);
    }
    if (At(index, 10, 10, &x)) {
        const uint32_t other = x == 0 ? 1 : 0;
        BatchGroupHeader& h = m_groups[x].header;
        if (SameText(h.name, clean))
            return 32;
        if (SameText(m_groups[other].header.name, clean))
            return 0;
        return set(h.name, clean, 12, x, 0, 0);
    }
    if (At(index, 20, 10, &x))
        return set(m_groups[x].header.description, cut, 13, x, 0, 0);
    if (At(index, 400, 600, &x)) {
        const uint32_t y = x % 200;
        const uint32_t g = y / 20, k = y % 20;
        BatchGroup& grp = m_groups[g];
        const uint16_t item = U16(k + 1);
        if (x < 200)
            return set(grp.values[k].name, clean, 26, g, 0, item);
        if (x >= 400)
            return set(grp.strings[k].name, clean, 22, g, 0, item);
        // The text of a group string is refused while a register is assigned to it; the names of
        // strings and values are not bound to that.
        if (!IsRegisterNull(&grp.header.stringRegs[k]))
            return 0;
        return set(grp.strings[k].text, cut, 21, g, 0, item);
    }
    if (At(index, 5000, 5000, &x)) {
        const uint32_t g = x / 500, l = x / 50 % 10, d = x % 50;
        return set(m_groups[g].logs[l].columns[d].name, clean, 56, g, U16(l + 1), U16(d + 1));
    }
    return 0;
}

int cBatchLogApp::SetArray9(const uint8_t* value, uint32_t size)
{
    // The value holds 4 bytes that are not used here and then two times of 4 bytes at offsets 4
    // and 8, so 12 bytes are the least.
    if (size < 12)
        return 0;
    char texts[2][64];
    for (uint32_t i = 0; i < 2; ++i) {
        OSAL_DateTime tm{};
        OSAL_epochToDateTime(ValueAt<uint32_t>(value + 4 + 4 * i), &tm);
        // The month counts from 0 and the year from 1900, so both are corrected; the text reads
        // month/day/year and the time.
        std::snprintf(texts[i], sizeof texts[i], "%d/%d/%d %02d:%02d:%02d", tm.month + 1, tm.day, tm.year + 1900,
                      tm.hour, tm.minute, tm.second);
    }
    // The write leaves just this event with both times as text; no clock is set here.
    NewEventText(5, texts[0], texts[1]);
    return 1;
}
