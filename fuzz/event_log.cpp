// "\Event.log" read back from a card with the geometry the System app's
// settings hand in (size, write index, count, any values): the write-index
// recovery after a crash, the readers, an append and a resize, as the
// System app runs them on its file thread.
//
// Input: u16 size, u16 write index, u16 count, u16 new size, u8 flags
// (bit 0: no file), then the file's bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "FuzzSupport.h"
#include "qxFile/qxFile.h"
#include "sysApp/EventLogFile.h"

namespace {

constexpr const char* kPath = "\\Event.log";
constexpr const char* kHost = "/qxData/Event.log";
constexpr uint32_t kRecord = sizeof(EventLogRecord);

uint16_t U16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Only whole, valid records of the ring, newest first, each once.
std::vector<EventLogRecord> CheckedCollect(const EventLogState& st)
{
    const std::vector<EventLogRecord> all = EventLogCollect(kPath, st);
    if (all.size() > st.size)
        std::abort();
    std::set<uint16_t> seen;
    for (const EventLogRecord& r : all) {
        const uint16_t seq = r.sequence;
        if (r.time == 0 || !EventLogRecordValid(r, seq) || !seen.insert(seq).second)
            std::abort();
    }
    return all;
}

// The same event; a resize may number it anew.
bool SameEvent(EventLogRecord a, EventLogRecord b)
{
    a.sequence = b.sequence = 0;
    a.check = b.check = 0;
    return std::memcmp(&a, &b, kRecord) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::FuzzRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 9)
        return 0;
    qx::fuzz::RemoveRootPath("/qxData");
    DirCreate("\\");
    EventLogState st;
    st.size = U16(data);
    st.writeIndex = U16(data + 2);
    st.count = U16(data + 4);
    const uint16_t newSize = U16(data + 6);
    const uint8_t flags = data[8];
    if ((flags & 1) == 0)
        qx::fuzz::WriteRootFile(kHost, data + 9, size - 9);

    // The start: the file is made when missing, the index caught up.
    if (!EventLogEnsureFile(kPath, st.size))
        std::abort();
    const uint16_t before = st.writeIndex;
    EventLogCatchUp(kPath, st);
    if (st.writeIndex != before && st.writeIndex >= EventLogWrap(st.size))
        std::abort();
    CheckedCollect(st);
    EventLogRecord slot{};
    EventLogReadSlot(kPath, st, st.writeIndex, &slot);

    // A new record is the newest the readers give, and readable by its
    // sequence.
    EventLogRecord r{};
    std::memcpy(r.text, "fuzz", 4);
    r.time = 1700000000u;
    r.appNo = 3;
    const bool appended = EventLogAppend(kPath, st, r);
    if (appended != (st.size != 0))
        std::abort();
    if (appended) {
        const std::vector<EventLogRecord> all = CheckedCollect(st);
        if (all.empty() || std::memcmp(&all.front(), &r, kRecord) != 0)
            std::abort();
        EventLogRecord back{};
        if (!EventLogReadSlot(kPath, st, st.writeIndex, &back) || std::memcmp(&back, &r, kRecord) != 0)
            std::abort();
    }

    // A resize keeps the newest records.
    // (The same size on a file of that size changes nothing, not even a
    // count the settings got wrong.)
    const bool rewrites = newSize != st.size || FileGetSize(kPath) != static_cast<int64_t>(newSize) * kRecord;
    if (newSize <= 2048 && EventLogResize(kPath, st, newSize)) {
        if (st.size != newSize || FileGetSize(kPath) != static_cast<int64_t>(newSize) * kRecord)
            std::abort();
        // Every record the resize kept is served, the newest first.
        const std::vector<EventLogRecord> all = CheckedCollect(st);
        if (rewrites && all.size() != st.count)
            std::abort();
        if (appended && newSize > 0 && (all.empty() || !SameEvent(all.front(), r)))
            std::abort();
        EventLogRecord next = r;
        next.time += 1;
        if (EventLogAppend(kPath, st, next) != (newSize != 0))
            std::abort();
        if (newSize != 0) {
            const std::vector<EventLogRecord> after = CheckedCollect(st);
            if (after.empty() || std::memcmp(&after.front(), &next, kRecord) != 0)
                std::abort();
        }
    }
    return 0;
}
