// Record layouts, check bytes and the sequence arithmetic of the circular
// logs, without a meter run.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "commApp/Protocol/qxProtocol/QxRecordRequest.h"
#include "qxBaseApp/qxBaseApp.h"
#include "tubeApp/tubeApp/TubeRecords.h"
#include "tubeApp/tubeApp/tubeApp.h"

namespace {

// The first n bytes of a record.
template <typename T>
std::vector<uint8_t> Bytes(const T& v, size_t n)
{
    // Copies the whole object first and cuts it afterwards, so n has to stay within the record: a
    // larger n would pad with zeros instead of failing.
    std::vector<uint8_t> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    b.resize(n);
    return b;
}

struct CheckCase {
    const char* name;
    std::vector<uint8_t> bytes;  // the covered bytes
    uint8_t expected;            // from an independent CRC-16/ARC reference
};

std::vector<CheckCase> CheckCases()
{
    std::vector<CheckCase> cases;
    EventRecord e{};
    // Zero bytes give check byte 0, so 18 zero bytes count as a record with a matching check byte.
    cases.push_back({"event, all zero", std::vector<uint8_t>(17, 0), 0});
    e.time = 0x65DF3A80u;
    e.sequence = 1;
    e.code = 650;
    cases.push_back({"event 650", Bytes(e, 17), 49});
    // The time stays from the case above. 0xFF77 is 65399, the largest sequence at capacity 200.
    e.closeFlag = 8;
    e.sequence = 0xFF77;
    e.code = 166;
    const uint16_t oldCap = 200, newCap = 150;
    // Two bytes go into each value field; the others stay zero from e{}, and the check byte covers
    // them too.
    std::memcpy(e.oldValue, &oldCap, 2);
    std::memcpy(e.newValue, &newCap, 2);
    cases.push_back({"event 166 closing", Bytes(e, 17), 211});

    LogPeriodRecord l{};
    l.startTime = 0x65DF3A80u;
    cases.push_back({"log-period placeholder", Bytes(l, 37), 144});
    // The start moves on by 0xE10, which is 3600 and equals the two counts below. Sequence 969 is
    // the last slot at capacity 970.
    l.startTime = 0x65DF4890u;
    l.sequence = 969;
    l.classValue6 = 1.5f;
    l.averageA = 100.25f;
    l.averageB = 60.0f;
    l.classValue18 = 2.5f;
    l.volume = 1.0f;
    l.energy = 1.0f;
    l.flowingCount = 3600;
    l.samples = 3600;
    l.status = 0x8001;
    l.statusHigh = 0x12;
    cases.push_back({"log-period final", Bytes(l, 37), 73});

    DailyRecord d{};
    d.startTime = 0x65DF3A80u;
    // 49, 199 and 969 are the last slots at the capacities 50, 200 and 970.
    d.sequence = 49;
    d.newestEvent = 199;
    d.firstLogPeriod = 960;
    d.newestLogPeriod = 969;
    d.contractHour = 9;
    cases.push_back({"daily placeholder", Bytes(d, 100), 112});
    // Gives each of the 100 bytes its own value, so the result also depends on the order in which
    // they are taken.
    std::vector<uint8_t> ramp(100);
    for (int i = 0; i < 100; ++i)
        ramp[i] = static_cast<uint8_t>(i);
    cases.push_back({"daily bytes 0..99", ramp, 23});
    return cases;
}

TEST(RecordCheckByte, MatchesTheReferenceForEveryRecordKind)
{
    for (const CheckCase& c : CheckCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CalcCheckByte(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.expected);
        // The stored record: the check byte after the covered bytes, and
        // any other byte changed breaks it.
        std::vector<uint8_t> rec = c.bytes;
        rec.push_back(c.expected);
        EXPECT_TRUE(RecordCheckOk(rec.data(), static_cast<uint32_t>(c.bytes.size())));
        // Steps by 7 to sample the covered bytes: 0, 7 and 14 of an event. Each round starts from
        // a fresh copy, so one flipped bit is the whole difference.
        for (size_t i = 0; i < c.bytes.size(); i += 7) {
            std::vector<uint8_t> bad = rec;
            bad[i] ^= 0x10;
            EXPECT_FALSE(RecordCheckOk(bad.data(), static_cast<uint32_t>(c.bytes.size()))) << "byte " << i;
        }
    }
}

TEST(RecordLayouts, SizesAndOffsets)
{
    // The offsets are a fixed format: a field added, removed or padded moves what follows it. The
    // event sequence needs more than one byte, so its odd offset 5 depends on packing.
    EXPECT_EQ(sizeof(LogPeriodRecord) + sizeof(LogPeriodRecordExt), 58u);
    EXPECT_EQ(sizeof(DailyRecord) + sizeof(DailyRecordExt), 121u);
    EXPECT_EQ(offsetof(LogPeriodRecord, flowingCount), 30u);
    EXPECT_EQ(offsetof(LogPeriodRecord, check), 37u);
    EXPECT_EQ(offsetof(DailyRecord, contractHour), 12u);
    EXPECT_EQ(offsetof(DailyRecord, samples), 33u);
    EXPECT_EQ(offsetof(DailyRecord, averageB), 80u);
    EXPECT_EQ(offsetof(DailyRecord, check), 100u);
    EXPECT_EQ(offsetof(EventRecord, sequence), 5u);
    EXPECT_EQ(offsetof(QtrLocateRequest, count), 7u);
    EXPECT_EQ(offsetof(QtrLocateRequest, last), 13u);
    // These have to agree with the covered lengths in CheckCases, as the check byte comes right
    // behind the covered bytes.
    EXPECT_EQ(RecordCheckOffset(TubeLog::Event), 17u);
    EXPECT_EQ(RecordCheckOffset(TubeLog::Daily), 100u);
    EXPECT_EQ(RecordCheckOffset(TubeLog::LogPeriod), 37u);
}

// wrap is the largest multiple of capacity within 16 bits: for 200 it is 327 * 200 = 65400, as
// 65600 is past 65535.
struct SequenceCase {
    uint16_t capacity;
    uint32_t wrap;
};

TEST(RecordSequence, WrapSlotsAndSuccessorsForTheDefaultCapacities)
{
    for (const SequenceCase c : {SequenceCase{50, 65500}, SequenceCase{200, 65400}, SequenceCase{970, 64990}}) {
        SCOPED_TRACE(c.capacity);
        EXPECT_EQ(SequenceWrap(c.capacity), c.wrap);
        // Without this the step back to 0 would skip slots: at capacity 200 the sequence 65535
        // lies in slot 135, and slot 0 would come next.
        EXPECT_EQ(c.wrap % c.capacity, 0u);
        EXPECT_EQ(LargestSequence(c.capacity), c.wrap - 1);
        // The successor of W - 1 is 0, stored in slot 0 again.
        EXPECT_EQ(NextSequence(static_cast<uint16_t>(c.wrap - 1), c.capacity), 0);
        EXPECT_EQ(SequenceSlot(c.wrap - 1, c.capacity), c.capacity - 1);
        EXPECT_EQ(SequenceSlot(0, c.capacity), 0);
        EXPECT_EQ(NextSequence(5, c.capacity), 6);
        EXPECT_EQ(SequenceSlot(c.capacity + 3u, c.capacity), 3);
        // Back through the wrap.
        EXPECT_EQ(SequenceBack(0, 1, c.capacity), c.wrap - 1);
        // With capacity 200: 2 - 5 = -3, and 65400 - 3 = 65397.
        EXPECT_EQ(SequenceBack(2, 5, c.capacity), c.wrap - 3);
        EXPECT_EQ(SequenceBack(100, 0, c.capacity), 100);
        // Walking the whole cycle visits every slot wrap / capacity times.
        std::vector<uint32_t> visits(c.capacity, 0);
        uint16_t s = 0;
        // Takes wrap steps, so s ends where it began. At capacity 200 that is 65400 steps and 327
        // visits to each slot.
        for (uint32_t i = 0; i < c.wrap; ++i) {
            ++visits[SequenceSlot(s, c.capacity)];
            s = NextSequence(s, c.capacity);
        }
        EXPECT_EQ(s, 0);
        for (uint32_t v : visits)
            ASSERT_EQ(v, c.wrap / c.capacity);
    }
    // Capacity 0: no slots, the successor is always 0.
    EXPECT_EQ(SequenceWrap(0), 65535u);
    // Here the largest sequence equals the wrap value instead of being one below it.
    EXPECT_EQ(LargestSequence(0), 0xFFFF);
    EXPECT_EQ(NextSequence(7, 0), 0);
}

TEST(RecordSequence, FirstValidSequenceKeepsTheWindowAndFallsBackToTheOldest)
{
    // The window holds as many sequences as the capacity and ends at newest. With newest 5 and
    // capacity 200 its oldest is 5 - 199 = -194, counted back from 65400: 65206.
    struct Case {
        uint32_t requested;
        uint16_t newest;
        uint16_t capacity;
        uint16_t expected;
    };
    const Case cases[] = {
        {500, 1000, 200, 801},    // before the window: the oldest
        {900, 1000, 200, 900},    // inside
        {1000, 1000, 200, 1000},  // the newest
        {1001, 1000, 200, 801},   // after the newest
        {65399, 5, 200, 65399},   // the window wraps through 0
        {65206, 5, 200, 65206},   // its oldest
        {65205, 5, 200, 65206},   // one before
        {3, 5, 200, 3},
        {70000, 5, 200, 65206},   // past the wrap
        {10, 969, 970, 10},
        {0, 48, 50, 0},
        {49, 48, 50, 65499},      // not written yet: the oldest of a full window
    };
    for (const Case& c : cases)
        EXPECT_EQ(CtubeApp::FirstValidSequence(c.requested, c.newest, c.capacity), c.expected)
            << c.requested << " " << c.newest << " " << c.capacity;
}

TEST(RecordWindow, ClampsIntoTheWindowAndCounts)
{
    // count is the number of records between the clamped ends, both included. At capacity 970 the
    // sequences end at 64989, so 64980..4 gives 10 + 5 = 15.
    struct Case {
        uint32_t first, last;
        uint16_t oldest, newest, capacity;
        uint16_t count;
        uint32_t outFirst, outLast;
    };
    // A single end outside the window moves to its oldest or newest record, as 900..5 becomes
    // 0..5. 30..40 has neither end inside and is empty.
    const Case cases[] = {
        {0, 23, 0, 24, 970, 24, 0, 23},
        {10, 2000, 0, 24, 970, 15, 10, 24},           // last past the newest
        {900, 5, 0, 24, 970, 6, 0, 5},                // first not in the log
        {64980, 4, 64025, 4, 970, 15, 64980, 4},      // across the wrap
        {30, 40, 0, 24, 970, 0, 30, 40},              // after the newest
        {0, 65534, 0, 24, 970, 25, 0, 24},            // the whole log
        {20, 10, 0, 24, 970, 0, 20, 10},              // reversed
        {kQtrNone, kQtrNone, 0, 24, 970, 0, kQtrNone, kQtrNone},
    };
    for (const Case& c : cases) {
        QtrLocateRequest r{};
        r.first = c.first;
        r.last = c.last;
        // The clamp works in place: first, last and count of the request carry the result.
        CtubeApp::ClampRecordWindow(r, c.oldest, c.newest, c.capacity);
        EXPECT_EQ(r.count, c.count) << c.first << ".." << c.last;
        // For an empty window only the count is compared, not the two ends.
        if (c.count != 0) {
            EXPECT_EQ(r.first, c.outFirst) << c.first << ".." << c.last;
            EXPECT_EQ(r.last, c.outLast) << c.first << ".." << c.last;
        }
    }
}

}  // namespace
