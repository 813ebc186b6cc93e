// The event texts, the typed event forms and the read caches.
#include <cstdio>
#include <cstring>

#include "batchLog/BatchLogApp.h"

// The place in the list, counted from 0, is the cause number. The empty places keep Group Start at
// 32, Group Log Preset at 44 and Group Log Data Rollover at 51, where the code puts those causes;
// one comma more or less shifts every later name.
const char* const cBatchLogApp::kCauseList =
    " ,Warm Start App,Cold Start App,Group Size,Event Capacity,Time Change,,,,,"
    "Group Enable,Group Delete,Group Name,Group Description,Group Trigger Type,Group Contract Hour/Day,"
    "Group Contract Day/Week,Group Contract Day/Month,Group Number of Logs,Group Log Record Capacity,"
    "Group String Size,Group String Value,Group String Name,Group Log String Address,Group Value Size,"
    "Group Value Address,Group Value Name,Group Start Address,Group Stop Address,Group Run Address,"
    "Group Write Back,Group Split Log,Group Start,Group Stop,Group Run,,,,,,"
    "Group Log Name,Group Log Description,Group Log Name Address,Group Log Description Address,"
    "Group Log Preset,Group Log Low Flow Cutoff, Group Log Rollover Setpoint,Group Log Data Size,"
    "Group Log String Size,Group Log Header Address,Grou Log Out of Memory,Group Log Data Rollover,"
    "Group Log Tube Type,,,Group Log Value Trigger,Group Log Value Name,Group Log Value Address,"
    "Group Log Data Option: Non Zero,Group Log Data Option: Flow Rate,Group Log Data Option: Weight,"
    "Group String Address,Group Log String Persist,,";
// Same order as BlogTrigger, Manual 0 to Minute 5; kKindList follows BlogColumnKind in the same
// way.
const char* const cBatchLogApp::kTriggerList = "Manual,Hour,Day,Week,Month,Minute";
const char* const cBatchLogApp::kWeekdayList = "Sun,Mon,Tue,Wed,Thur,Fri,Sat";
const char* const cBatchLogApp::kEnableList = "Disabled,Enabled";
const char* const cBatchLogApp::kKindList = "None,Snap Begin,Snap End,Mean,Min,Max,Sum,Accumulator,Bit Accumulator";

// Counts the items from 0. An item written text=k takes the number k and the count goes on from
// there: A,B=5,C has the numbers 0, 5 and 6.
void cBatchLogApp::SelectListItem(const char* list, uint32_t n, char* out32)
{
    std::memset(out32, 0, 32);
    uint32_t number = 0;
    const char* p = list != nullptr ? list : "";
    for (;;) {
        const char* end = std::strchr(p, ',');
        const size_t len = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
        size_t textLen = len;
        if (const void* eq = std::memchr(p, '=', len)) {
            textLen = static_cast<size_t>(static_cast<const char*>(eq) - p);
            uint32_t k = 0;
            for (const char* d = p + textLen + 1; d < p + len && *d >= '0' && *d <= '9'; ++d)
                k = k * 10 + static_cast<uint32_t>(*d - '0');
            number = k;
        }
        if (number == n) {
            // An empty item ends in the same fallback as a number past the end: cause 7 gives the
            // text Cause 7.
            if (textLen == 0)
                break;
            std::memcpy(out32, p, textLen < 31 ? textLen : 31);
            return;
        }
        if (end == nullptr)
            break;
        ++number;
        p = end + 1;
    }
    std::snprintf(out32, 32, "Cause %u", n);
}

// Replaces the characters that Windows does not allow in file names. dst is cleared before src is
// read, so the two must not overlap.
void cBatchLogApp::SanitizeName(char* dst, const char* src, uint32_t size)
{
    if (size == 0)
        return;
    std::memset(dst, 0, size);
    const size_t n = strnlen(src, size - 1);
    for (size_t i = 0; i < n; ++i) {
        const char c = src[i];
        dst[i] = std::strchr("\\/:*?\"<>|", c) != nullptr ? '_' : c;
    }
    // Underscores and spaces at the end go, also those that src had: Run 1/ turns into Run 1_ and
    // then Run 1.
    for (size_t i = n; i-- > 0 && (dst[i] == '_' || dst[i] == ' ');)
        dst[i] = 0;
}

namespace {

// Zeroes the rest of the 32 bytes so that no stack content reaches the record. T may take at most
// 32 bytes.
template <typename T>
void Pack(uint8_t* out32, const T& v)
{
    std::memset(out32, 0, 32);
    std::memcpy(out32, &v, sizeof v);
}

}  // namespace

// T and Code have to agree, as the packed bytes alone do not tell how to read them.
#define BLOG_TYPED_EVENT(Name, T, Code)                                                                        \
    void cBatchLogApp::Name(uint32_t cause, T oldValue, T newValue, uint16_t group, uint16_t log, uint16_t item) \
    {                                                                                                          \
        uint8_t a[32];                                                                                         \
        uint8_t b[32];                                                                                         \
        Pack(a, oldValue);                                                                                     \
        Pack(b, newValue);                                                                                     \
        NewEvent(cause, a, b, static_cast<int8_t>(Code), group, log, item);                                    \
    }

// Stores one byte of 0 or 1, whatever size bool has.
void cBatchLogApp::NewEventBool(uint32_t cause, bool oldValue, bool newValue, uint16_t group, uint16_t log,
                                uint16_t item)
{
    uint8_t a[32];
    uint8_t b[32];
    Pack(a, static_cast<uint8_t>(oldValue ? 1 : 0));
    Pack(b, static_cast<uint8_t>(newValue ? 1 : 0));
    NewEvent(cause, a, b, static_cast<int8_t>(RegTypeBOOL), group, log, item);
}
BLOG_TYPED_EVENT(NewEventSChar, int8_t, RegTypeSCHAR)
BLOG_TYPED_EVENT(NewEventUInt, uint16_t, RegTypeUINT)
BLOG_TYPED_EVENT(NewEventSInt, int16_t, RegTypeSINT)
BLOG_TYPED_EVENT(NewEventSLong, int32_t, RegTypeSLONG)
BLOG_TYPED_EVENT(NewEventULong, uint32_t, RegTypeULONG)
BLOG_TYPED_EVENT(NewEventFloat, float, RegTypeFLOAT)
BLOG_TYPED_EVENT(NewEventRegister, const Register&, RegTypeREGISTER)
#undef BLOG_TYPED_EVENT

namespace {

// The sequence number of the record of an age; false when the ring does
// not hold that many.
bool SeqOfAge(QTR& ring, uint32_t age, uint32_t* seq)
{
    if (age >= ring.GetCount())
        return false;
    // Sequence numbers wrap after the limit, which makes limit + 1 of them; 64 bits hold that sum.
    // Adding m keeps the difference from going below zero: with limit 999, newest 2 and age 5 it
    // is (2 + 1000 - 5) % 1000 = 997.
    const uint64_t m = uint64_t{ring.GetSeqLimit()} + 1;
    *seq = static_cast<uint32_t>((ring.GetNewest() + m - age % m) % m);
    return true;
}

}  // namespace

uint32_t cBatchLogApp::ReadEvent(uint32_t age)
{
    QTR* ring = m_eventRing.get();
    uint32_t seq = 0;
    if (ring == nullptr || !SeqOfAge(*ring, age, &seq))
        return 0;
    ring->FlushQueue();
    // Size 0 marks an empty cache; a sequence number could not, since 0 is a valid one.
    if (m_eventCacheSize != 0 && m_eventCacheSeq == seq)
        return m_eventCacheSize;
    // Emptied first and filled only from a full record, so a short read leaves nothing behind that
    // a later call could hit.
    m_eventCacheSize = 0;
    BatchEventRecord e{};
    const uint32_t n = ring->ReadRecord(seq, reinterpret_cast<uint8_t*>(&e), sizeof e);
    if (n != sizeof e)
        return 0;
    m_eventCache = e;
    m_eventCacheSeq = seq;
    m_eventCacheSize = n;
    return n;
}

uint32_t cBatchLogApp::ReadLogRecord(uint32_t g, uint32_t l, uint32_t age)
{
    if (g >= kBlogGroups || l >= kBlogLogs)
        return 0;
    QTR* ring = m_rings[g][l].get();
    uint32_t seq = 0;
    // Keeps a record above the largest layout, 1080 bytes, out of the cache.
    if (ring == nullptr || ring->GetRecordSize() > kBlogRecordMax || !SeqOfAge(*ring, age, &seq))
        return 0;
    // Two logs of a group carry the same sequence numbers: the ring is part
    // of the key.
    if (m_recordCacheSize != 0 && m_recordCacheRing == ring && m_recordCacheSeq == seq)
        return m_recordCacheSize;
    // The buffer is cleared next, so its old key must stop matching first.
    m_recordCacheSize = 0;
    std::memset(m_recordCache, 0, sizeof m_recordCache);
    ring->FlushQueue();
    const uint32_t n = ring->ReadRecord(seq, m_recordCache, ring->GetRecordSize());
    if (n == 0)
        return 0;
    m_recordCacheRing = ring;
    m_recordCacheSeq = seq;
    m_recordCacheSize = n;
    return n;
}
