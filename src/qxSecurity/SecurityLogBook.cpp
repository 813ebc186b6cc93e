/*
 * Folds repeated security events into one log record that is rewritten in place. Queued events can
 * be merged beforehand with SecurityEventsJoin and then JoinSecurityEvent. Write closes the record
 * an event names, prunes what the ring has passed, and then rewrites the open record of the key or
 * starts a new one. The map of open records matches the ring only while the log's writes go
 * through this book, because the ring position is remembered from its own last write.
 */
#include "qxSecurity/SecurityLogBook.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>

#include "qxCommon/TimeUtils.h"

namespace {

// The longest tails RecordText can put behind a text.
constexpr size_t kLongestTail = sizeof(" (x4294967295, 4294967295 refused, last 12/31/99 23:59:59)") - 1;
constexpr size_t kLongestTailNoRefusal = sizeof(" (x4294967295, last 12/31/99 23:59:59)") - 1;
// Has one separator where FailureKey puts two, so no name and peer can produce this key.
const char* const kOtherFailuresKey = "F\x1f*";

std::string Lower(const std::string& s)
{
    std::string r(s);
    // The cast matters: tolower is undefined for a negative char, which a byte above 127 may be.
    for (char& c : r)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

uint32_t AddSaturated(uint32_t a, uint32_t b)
{
    // Testing against the room left avoids the wrap: with b = 5, an a above 0xFFFFFFFA gives
    // 0xFFFFFFFF.
    return a > 0xFFFFFFFFu - b ? 0xFFFFFFFFu : a + b;
}

// Seconds from a to b; 0 when b is earlier (a clock set back).
uint32_t SecondsAfter(uint32_t a, uint32_t b)
{
    return b >= a ? b - a : 0;
}

}  // namespace

// The name is folded to lower case, the peer is not. The leading letter keeps failures, log-ins
// and log-outs of one user in separate records.
std::string FailureKey(const std::string& name, const std::string& peer)
{
    return "F\x1f" + Lower(name) + "\x1f" + peer;
}

std::string LoggedInKey(const std::string& user, const std::string& peer)
{
    return "I\x1f" + Lower(user) + "\x1f" + peer;
}

std::string LoggedOutKey(const std::string& user, const std::string& peer)
{
    return "O\x1f" + Lower(user) + "\x1f" + peer;
}

bool SecurityEventsJoin(const SecurityLogEvent& a, const SecurityLogEvent& b)
{
    // The merged event keeps a's closes, so events closing different records stay apart; otherwise
    // b's close would be lost.
    if (a.key.empty() || a.key != b.key || a.closes != b.closes)
        return false;
    return a.windowSeconds == 0 || SecondsAfter(a.lastSeconds, b.first.seconds) <= a.windowSeconds;
}

void JoinSecurityEvent(SecurityLogEvent& a, const SecurityLogEvent& b)
{
    // Text, key and first stamp stay those of a, the earlier event.
    a.count = AddSaturated(a.count, b.count);
    a.refused = AddSaturated(a.refused, b.refused);
    a.lastSeconds = std::max(a.lastSeconds, b.lastSeconds);
}

std::string SecurityLogBook::RecordText(const std::string& text, uint32_t count, uint32_t refused,
                                        uint32_t lastSeconds)
{
    // A single refused attempt still gets a tail: its count is 1 but refused is not 0.
    if (count <= 1 && refused == 0)
        return text;
    PackedDateTime t{};
    SecondsToPackedDate(&t, lastSeconds);
    char tail[96];
    char last[24];
    // The remainders hold the fields to two digits, so the tail stays within the length for which
    // Start reserves slots.
    std::snprintf(last, sizeof last, "%02d/%02d/%02d %02d:%02d:%02d", t.month % 100, t.day % 100, t.year % 100,
                  t.hour % 100, t.minute % 100, t.second % 100);
    if (refused != 0)
        std::snprintf(tail, sizeof tail, " (x%u, %u refused, last %s)", static_cast<unsigned>(count),
                      static_cast<unsigned>(refused), last);
    else
        std::snprintf(tail, sizeof tail, " (x%u, last %s)", static_cast<unsigned>(count), last);
    return text + tail;
}

void SecurityLogBook::Clear()
{
    m_records.clear();
    m_haveNext = false;
}

void SecurityLogBook::Prune(const CqxAppLog& log)
{
    // The book writes every record of the log: the ring is where its last
    // write left it (another session's view of the file may be older).
    const uint32_t next = m_haveNext ? m_next : log.GetNextRecord();
    // The unsigned difference also holds across a wrap of the record numbers. With capacity 100
    // and next 250, a record starting at 150 stays (100) and one at 149 goes (101).
    const uint32_t capacity = log.GetCapacity();
    for (auto it = m_records.begin(); it != m_records.end();)
        it = next - it->second.first > capacity ? m_records.erase(it) : std::next(it);
}

bool SecurityLogBook::Rewrite(CqxAppLog& log, Record& r, const SecurityLogEvent& e)
{
    // Works on a copy, so a failed rewrite leaves the record unchanged; WriteEvent then drops it
    // and starts a new one.
    Record updated = r;
    updated.count = AddSaturated(r.count, e.count);
    updated.refused = AddSaturated(r.refused, e.refused);
    updated.lastSeconds = std::max(r.lastSeconds, e.lastSeconds);
    const std::string line = RecordText(updated.text, updated.count, updated.refused, updated.lastSeconds);
    if (!log.RewriteEntry(updated.first, updated.slots, line.c_str(), updated.stamp))
        return false;
    r = updated;
    return true;
}

void SecurityLogBook::Start(CqxAppLog& log, const std::string& key, const std::string& text,
                            const SecurityLogEvent& e)
{
    Record r;
    r.text = text;
    r.failure = e.failure;
    r.count = e.count;
    r.refused = e.refused;
    r.stamp = e.first;
    r.lastSeconds = e.lastSeconds;
    r.slots = CqxAppLog::EntrySlots(text.size() + (e.failure ? kLongestTail : kLongestTailNoRefusal));
    const std::string line = RecordText(r.text, r.count, r.refused, r.lastSeconds);
    // After a failed write there is nothing in the ring to rewrite, so the key is not remembered.
    if (log.WriteEntry(line.c_str(), r.slots, r.stamp, &r.first))
        m_records[key] = r;
}

void SecurityLogBook::Write(CqxAppLog& log, const SecurityLogEvent& e)
{
    WriteEvent(log, e);
    m_next = log.GetNextRecord();
    m_haveNext = true;
}

void SecurityLogBook::WriteEvent(CqxAppLog& log, const SecurityLogEvent& e)
{
    if (!e.closes.empty())
        m_records.erase(e.closes);
    // Pruning comes before the lookup and the count: a passed record must be neither rewritten nor
    // counted against the failure limit.
    Prune(log);
    if (e.key.empty()) {
        log.WriteEntry(e.text.c_str(), 1, e.first);
        return;
    }
    std::string key = e.key;
    std::string text = e.text;
    auto it = m_records.find(key);
    if (it == m_records.end() && e.failure) {
        const auto open = std::count_if(m_records.begin(), m_records.end(),
                                        [](const auto& kv) { return kv.second.failure; });
        if (open >= static_cast<std::ptrdiff_t>(kMaxFailureRecords)) {
            key = kOtherFailuresKey;
            text = kOtherFailuresText;
            it = m_records.find(key);
        }
    }
    if (it != m_records.end()) {
        Record& r = it->second;
        // With a window of 60 and a last event at 1000, an event at 1060 joins and one at 1061
        // starts a new record.
        const bool recent = e.windowSeconds == 0 || SecondsAfter(r.lastSeconds, e.first.seconds) <= e.windowSeconds;
        if (recent && Rewrite(log, r, e))
            return;
        m_records.erase(it);
    }
    Start(log, key, text, e);
}
