// The record files of a meter run: records built by the cycle and written
// by the file thread's pass, read back through the record registers;
// descriptors, windows, streams, capacity changes and clearing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "RecordFixture.h"
#include "commApp/Protocol/qxProtocol/QxRecordRequest.h"
#include "commApp/Protocol/qxProtocol/SpoolBuffer.h"

namespace qx::tubetest {
namespace {

// Sizes of the standard layouts, in bytes. The last byte of each record is its check byte, hence
// the offsets 37, 100 and 17 given to RecordCheckOk below; with extendedRecords set the period
// records are 58 and 121 bytes long instead.
constexpr uint32_t kLpr = 38;
constexpr uint32_t kDaily = 101;
constexpr uint32_t kEvent = 18;

// The register answers in the caller's own buffer, so the returned copy holds the window found:
// first and last are rewritten and count is filled in. A request that finds nothing still answers
// 17 bytes, and the tests tell it by a count of 0.
QtrLocateRequest Window(uint8_t kind, uint8_t log, uint32_t first, uint32_t last)
{
    QtrLocateRequest q{};
    q.length = 13;
    q.complement = static_cast<uint16_t>(~13);
    q.kind = kind;
    q.log = log;
    q.first = first;
    q.last = last;
    EXPECT_EQ(AppRegisterGet(4, 255, 0, &q, sizeof q), 17);
    return q;
}

// Events come back in slot order, which is not the order of time once the log has wrapped. A tail
// shorter than a whole record is ignored.
std::vector<EventRecord> FileEvents(const std::string& elr)
{
    std::vector<EventRecord> out;
    for (size_t at = 0; at + kEvent <= elr.size(); at += kEvent) {
        EventRecord e;
        std::memcpy(&e, elr.data() + at, sizeof e);
        // Files are laid out at full capacity and filled with zeros, so a zero time marks a slot
        // that holds no event.
        if (e.time != 0)
            out.push_back(e);
    }
    return out;
}

// Six passes a minute apart close at least six periods. The test then compares three views of each
// record: the bytes in the file, the registers, and the meter run's state the record was built
// from.
TEST_F(RecordTest, ClosedPeriodsAreWrittenToTheirSlotsAndReadBack)
{
    Start();
    MinuteLogPeriods();
    for (int i = 0; i < 6; ++i)
        Pass(60);
    TestTube* t = Tube();
    // Taken once, with no pass after it, so files, registers and state below all describe the same
    // moment.
    const uint16_t open = t->State().logPeriodSequence;
    ASSERT_GE(open, 6);
    const std::string lpr = LogFile("LPR");
    // The file has its full length of 970 * 38 = 36860 bytes although only a few records are
    // written; slots are filled in place and the file does not grow record by record.
    ASSERT_EQ(lpr.size(), 970u * kLpr);
    // While fewer than 970 periods have been logged the sequence equals the slot. The loop
    // includes the open period, whose placeholder must already carry a right check byte.
    for (uint16_t s = 0; s <= open; ++s) {
        SCOPED_TRACE(s);
        const std::vector<uint8_t> rec = Slot(lpr, s, kLpr);
        EXPECT_TRUE(RecordCheckOk(rec.data(), 37));
        EXPECT_EQ(Field<uint16_t>(rec, 4), s);
        EXPECT_EQ(Read(85, s), rec);
    }
    // The open period's placeholder: start, sequence and check byte only.
    const std::vector<uint8_t> placeholder = Slot(lpr, open, kLpr);
    EXPECT_EQ(Field<uint32_t>(placeholder, 0), Val(t->State().openLogPeriodStart));
    // Bytes 0 to 5 hold start and sequence and byte 37 the check byte, so everything between them
    // has to be zero until the period closes.
    for (size_t i = 6; i < 37; ++i)
        EXPECT_EQ(placeholder[i], 0) << i;

    // Index 0 by distance is the last closed period, never the placeholder.
    const std::vector<uint8_t> last = Read(250, 0);
    ASSERT_EQ(last.size(), kLpr);
    EXPECT_EQ(Field<uint16_t>(last, 4), open - 1);
    // Distances count back from the last closed period: index 1 is open - 2, because index 0 is
    // already open - 1.
    EXPECT_EQ(Read(250, 1), Slot(lpr, open - 2, kLpr));
    // The closed period's volume and energy, in thousands.
    const float volume = static_cast<float>(t->State().prevLogPeriod.c.volume * 0.001);
    EXPECT_GT(volume, 0.0f);
    EXPECT_FLOAT_EQ(Field<float>(last, 22), volume);
    EXPECT_FLOAT_EQ(Field<float>(last, 26), static_cast<float>(Val(t->State().prevLogPeriod.c.energy) * 0.001));
    EXPECT_EQ(Field<uint16_t>(last, 30), Val(t->State().prevLogPeriod.c.flowingCount));
    EXPECT_EQ(Field<uint16_t>(last, 32), Val(t->State().lastLogPeriodCycles));
    // Items of the same record.
    EXPECT_FLOAT_EQ(Reg<float>(202, 0), volume);
    EXPECT_EQ(Reg<uint32_t>(209, 0), Field<uint32_t>(last, 0));
    EXPECT_EQ(Reg<uint16_t>(207, 0), 1);
    // Packed view: bytes 38-39 out (nothing to remove from a short record).
    EXPECT_EQ(Read(246, 0).size(), kLpr - 2);
    // Past the wrap, past the capacity: nothing.
    EXPECT_TRUE(Read(85, 64990).empty());
    // One of the 970 slots belongs to the open period, so distances end at 968. Distance 969 would
    // be sequence open - 970, which shares its slot with the placeholder.
    EXPECT_TRUE(Read(250, 969).empty());

    // The running day's record, rewritten after every period.
    const uint16_t day = t->State().dailySequence;
    const std::vector<uint8_t> daily = Read(84, day);
    ASSERT_EQ(daily.size(), kDaily);
    EXPECT_TRUE(RecordCheckOk(daily.data(), 100));
    EXPECT_EQ(Read(251, 0), daily);
    EXPECT_EQ(Field<uint16_t>(daily, 4), day);
    EXPECT_EQ(Field<uint16_t>(daily, 8), Val(t->State().firstLogPeriodOfDay));
    // The day names its periods by first and last sequence. The open period is not part of the
    // totals yet, so the last one is open - 1.
    EXPECT_EQ(Field<uint16_t>(daily, 10), open - 1);
    // Makes sure the day has flow in it; the comparisons after this would otherwise hold with
    // zeros on both sides.
    EXPECT_GT(Val(t->State().day.c.flowingCount), 0u);
    EXPECT_FLOAT_EQ(Field<float>(daily, 17), static_cast<float>(Val(t->State().day.c.volume) * 0.001));
    EXPECT_EQ(Field<uint32_t>(daily, 25), Val(t->State().day.c.flowingCount));
    EXPECT_EQ(Reg<uint32_t>(227, 0), Val(t->State().day.c.flowingCount));
    EXPECT_EQ(Read(247, 0).size(), kDaily - 3);

    // Events: the newest by distance, packed with two more bytes.
    const std::vector<uint8_t> ev = Read(252, 0);
    ASSERT_EQ(ev.size(), kEvent);
    // Events keep their sequence at offset 5, not at offset 4 as the period records do.
    EXPECT_EQ(Field<uint16_t>(ev, 5), Val(t->State().eventSequence));
    EXPECT_TRUE(RecordCheckOk(ev.data(), 17));
    const std::vector<uint8_t> packed = Read(248, 0);
    ASSERT_EQ(packed.size(), kEvent + 2);
    EXPECT_TRUE(std::equal(ev.begin(), ev.end(), packed.begin()));
}

// Checks the self-description a reader needs before it can take records apart: record sizes,
// newest sequences, capacities and largest sequences. The numbers must agree with the
// configuration the logs really run with.
TEST_F(RecordTest, DescriptorTimeAndLayoutRecords)
{
    Start();
    MinuteLogPeriods();
    Pass(60);
    TestTube* t = Tube();
    const std::vector<uint8_t> d = Read(80, 0);
    ASSERT_EQ(d.size(), 167u);
    EXPECT_EQ(d[0], 'P');
    EXPECT_EQ(d[1], 7);
    EXPECT_EQ(Field<uint32_t>(d, 15), 0x80000000u);
    EXPECT_EQ(Field<uint32_t>(d, 19), 32u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.data() + 38), 10), "STATION 1 ");
    EXPECT_EQ(Field<uint32_t>(d, 75), now);
    // The descriptor states its own length, the same 167 bytes the register returned.
    EXPECT_EQ(d[79], 167);
    EXPECT_EQ(Field<uint16_t>(d, 85), kEvent);
    EXPECT_EQ(Field<uint16_t>(d, 87), kDaily);
    EXPECT_EQ(Field<uint16_t>(d, 89), kLpr);
    EXPECT_EQ(Field<uint16_t>(d, 91), Val(t->State().eventSequence));
    EXPECT_EQ(Field<uint16_t>(d, 93), Val(t->State().dailySequence));
    EXPECT_EQ(Field<uint16_t>(d, 95), Val(t->State().logPeriodSequence));
    EXPECT_EQ(Field<uint16_t>(d, 97), 200);
    EXPECT_EQ(Field<uint16_t>(d, 99), 50);
    EXPECT_EQ(Field<uint16_t>(d, 101), 970);
    // Largest sequence of each log: the greatest multiple of the capacity that fits 16 bits, less
    // one. For 200 events that is 327 * 200 - 1 = 65399, for 50 days 65499, for 970 periods 67 *
    // 970 - 1 = 64989. Ending on a multiple lets sequence modulo capacity go from the last slot to
    // slot 0 without a jump.
    EXPECT_EQ(Field<uint16_t>(d, 109), 65399);
    EXPECT_EQ(Field<uint16_t>(d, 111), 65499);
    EXPECT_EQ(Field<uint16_t>(d, 113), 64989);
    EXPECT_EQ(d[125], 0);  // no extended records
    const std::vector<uint8_t> tm = Read(89, 0);
    ASSERT_EQ(tm.size(), 11u);
    EXPECT_EQ(tm[0], '\\');
    EXPECT_EQ(Field<uint32_t>(tm, 3), now);
    const std::vector<uint8_t> ly = Read(91, 0);
    ASSERT_EQ(ly.size(), 34u);
    EXPECT_EQ(ly[0], '[');
    EXPECT_EQ(ly[1], 3);
    EXPECT_EQ(ly[3], kEvent);
    EXPECT_EQ(Field<uint16_t>(ly, 4), 200);
    EXPECT_EQ(ly[6], kDaily);
    EXPECT_EQ(Field<uint16_t>(ly, 7), 50);
    EXPECT_EQ(ly[9], kLpr);
    EXPECT_EQ(Field<uint16_t>(ly, 10), 970);
}

// Asks for the same log in the three ways a window can be given, then for windows that must come
// back empty. Limits are inclusive at both ends.
TEST_F(RecordTest, RecordWindowsBySequenceTimeAndContractDay)
{
    Start();
    MinuteLogPeriods();
    for (int i = 0; i < 8; ++i)
        Pass(60);
    TestTube* t = Tube();
    const uint16_t open = t->State().logPeriodSequence;
    const std::string lpr = LogFile("LPR");
    // Start times are taken from the file, so the time ranges below hit record starts exactly
    // whatever second the periods opened at.
    const auto start = [&](uint16_t s) { return Field<uint32_t>(Slot(lpr, s, kLpr), 0); };

    QtrLocateRequest q = Window(kQtrBySequence, 95, kQtrOldest, kQtrNewest);
    // Sequences 0 to open, the open period's placeholder included, make open + 1 records.
    EXPECT_EQ(q.count, open + 1);
    EXPECT_EQ(q.first, 0u);
    EXPECT_EQ(q.last, open);
    q = Window(kQtrBySequence, 85, 2, 5000);
    // The upper limit 5000 is cut back to the newest record; 2 to open is open - 1 records.
    EXPECT_EQ(q.count, open - 1);
    EXPECT_EQ(q.last, open);

    q = Window(kQtrByTime, 95, start(3), start(5));
    EXPECT_EQ(q.first, 3u);
    EXPECT_EQ(q.last, 5u);
    // Both limits fall on a record's start and both records belong to the window: 3, 4 and 5.
    EXPECT_EQ(q.count, 3);
    // A time range that ends before the oldest record.
    q = Window(kQtrByTime, 95, 1, 100);
    EXPECT_EQ(q.first, kQtrNone);
    EXPECT_EQ(q.count, 0);
    // No end time: all 0xFF.
    q = Window(kQtrByTime, 95, 1, 0);
    EXPECT_EQ(q.first, 0xFFFFFFFFu);
    EXPECT_EQ(q.last, 0xFFFFFFFFu);
    EXPECT_EQ(q.count, 0);

    // Today: from the running day's first period (and its first event).
    q = Window(kQtrByDays, 95, 1, 0);
    // One day back means the running day, and the window starts at the period the day itself
    // recorded as its first, not at a time worked out from the clock.
    EXPECT_EQ(q.first, Val(t->State().firstLogPeriodOfDay));
    EXPECT_EQ(q.last, open);
    q = Window(kQtrByDays, 94, 1, 0);
    EXPECT_EQ(q.first, Val(t->State().dailySequence));
    EXPECT_EQ(q.count, 1);
    // An empty log, and logs that are not kept here.
    Locked([](TestTube& tube) { tube.ClearPeriodLogs(); });
    EXPECT_EQ(Window(kQtrBySequence, 95, kQtrOldest, kQtrNewest).count, 0);
    // An unknown log or an unknown kind is answered, not refused: Window still expects its 17
    // bytes, and only the count says that there is nothing.
    EXPECT_EQ(Window(kQtrBySequence, 'l', kQtrOldest, kQtrNewest).count, 0);
    EXPECT_EQ(Window(3, 95, kQtrOldest, kQtrNewest).count, 0);
    // Hosts never reach the window registers.
    QtrLocateRequest h{};
    EXPECT_EQ(AppRegisterGet(kSlot, 255, 0, &h, sizeof h, RegOrigin::Host), 0);
}

// Places records on both sides of the file's end, in slots 969, 0, 1 and 2, and streams three of
// them from slot 969 on. The reader has to go on at slot 0 instead of stopping or reading past the
// end.
TEST_F(RecordTest, StreamsWrapAtTheEndOfTheFileAndStartWithTheRecordInfo)
{
    Start();
    Drain();
    Locked([&](TestTube& t) {
        for (uint16_t s : {969, 0, 1, 2})
            t.QueueLogPeriodRecord(MakeRecord(TubeLog::LogPeriod, kLpr, now + s, s).data());
    });
    Drain();
    SpoolBuffer spool;
    TubeStreamRequest req;
    req.spool = &spool;
    req.first = 969;
    req.count = 3;
    // The return value is the size of the request, not of the data. The records go to the spool
    // and their number to req.appended.
    ASSERT_EQ(AppRegisterGet(kSlot, 254, 95, &req, sizeof req), static_cast<int>(sizeof req));
    EXPECT_EQ(req.appended, 3u);
    // Array 95 puts 8 bytes of record info in front, so the spool holds 8 + 3 * 38 = 122 bytes.
    ASSERT_EQ(spool.Size(), 8 + 3 * kLpr);
    std::vector<uint8_t> got(spool.Size());
    spool.Rewind();
    spool.Read(got.data(), spool.Size());
    EXPECT_EQ(got[0], 8);
    EXPECT_EQ(got[1], 95);
    EXPECT_EQ(Field<uint16_t>(got, 4), kLpr);
    // The sequence sits at offset 4 of each record; the expected order is 969, 0, 1, as the
    // records were numbered by hand.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Field<uint16_t>(got, 8 + i * kLpr + 4), (969 + i) % 970) << i;
    // Array 85 has no record info first; past the wrap is refused.
    SpoolBuffer plain;
    req.spool = &plain;
    req.first = 0;
    req.count = 2;
    ASSERT_GT(AppRegisterGet(kSlot, 254, 85, &req, sizeof req), 0);
    EXPECT_EQ(plain.Size(), 2 * kLpr);
    req.first = 64990;
    EXPECT_EQ(AppRegisterGet(kSlot, 254, 85, &req, sizeof req), 0);
    EXPECT_EQ(AppRegisterGet(kSlot, 254, 85, &req, sizeof req, RegOrigin::Host), 0);
}

// A chunk must hold as many whole records as fit and no more, for every record size. Then the same
// rule is seen from outside, through a spool that runs full and one that does not.
TEST_F(RecordTest, StreamChunksAreWholeRecordsWithinTheTransferBuffer)
{
    for (uint16_t size : {18, 38, 58, 101, 121, 189, 252}) {
        const uint32_t n = StreamChunkRecords(size);
        // Together the two checks pin the value exactly. For 58 bytes 564 records take 32712 bytes
        // and fit, while 565 would take 32770 and do not.
        EXPECT_LE(n * size, kStreamChunkBytes) << size;
        EXPECT_GT((n + 1) * size, kStreamChunkBytes) << size;
    }
    Start();
    Locked([](TestTube& t) {
        // The option takes effect through ApplySizes. The logs are cleared after it, so no record
        // of the 38-byte layout is left when the file is laid out for 2000 records of 58 bytes.
        t.Config().extendedRecords = 1;
        t.ApplySizes();
        t.ClearPeriodLogs();
        ASSERT_TRUE(t.ResizeLogFile(TubeLog::LogPeriod, 2000));
    });
    Drain();
    // A spool that cannot spill takes 65536 bytes: two chunks of 564
    // records (32712 bytes) after the record info, never a part of one.
    SpoolBuffer memoryOnly;
    TubeStreamRequest req;
    req.spool = &memoryOnly;
    req.first = 0;
    req.count = 2000;
    ASSERT_GT(AppRegisterGet(kSlot, 254, 95, &req, sizeof req), 0);
    // Two chunks make 1128 records and 8 + 1128 * 58 = 65432 bytes. A third would pass 65536, so
    // the stream ends there, and appended tells the caller how far it came.
    EXPECT_EQ(req.appended, 2 * StreamChunkRecords(58));
    EXPECT_EQ(memoryOnly.Size(), 8 + req.appended * 58);
    // With a spill file all of them.
    SpoolBuffer spilling("\\StreamSpool");
    req.spool = &spilling;
    req.count = 2500;  // never more than the log holds
    ASSERT_GT(AppRegisterGet(kSlot, 254, 95, &req, sizeof req), 0);
    // The log was just cleared, yet all 2000 records are sent: the stream goes by slots and does
    // not look whether a slot was ever written.
    EXPECT_EQ(req.appended, 2000u);
    EXPECT_EQ(spilling.Size(), 8 + 2000u * 58);
}

// Averages and percentages are sums divided by a number of cycles. A period without cycles must
// store 0 for them, as a NaN or infinity in a record would go on to every reader.
TEST_F(RecordTest, APeriodWithoutSamplesStoresZeroNeverNaN)
{
    Start();
    MinuteLogPeriods();
    Pass(60);
    // Inhibited: the periods close without a calculation cycle.
    StubSystemApp::Set<uint8_t>(7, 1, RegTypeUCHAR, 1);
    Drain();
    for (int i = 0; i < 3; ++i)
        Pass(60);
    TestTube* t = Tube();
    // Precondition: without the inhibit state the passes would calculate, and the zeros below
    // would prove nothing.
    ASSERT_NE(Val(t->State().inhibitState), 0);
    const std::vector<uint8_t> last = Read(250, 0);
    ASSERT_EQ(last.size(), kLpr);
    // Zero cycles in the period is what makes this the dividing-by-zero case.
    EXPECT_EQ(Field<uint16_t>(last, 32), 0);
    for (size_t at : {10, 14, 22, 26}) {
        EXPECT_FALSE(std::isnan(Field<float>(last, at))) << at;
        EXPECT_EQ(Field<float>(last, at), 0.0f) << at;
    }
    EXPECT_TRUE(RecordCheckOk(last.data(), 37));

    // The same with sums the class left and square-root averaging, in
    // the extended layout and the day record's percentages.
    Locked([](TestTube& tube) {
        tube.Config().extendedRecords = 1;
        tube.Config().optionBits |= 0x01;
        tube.ApplySizes();
        TubeState& s = tube.State();
        // Sums left above zero with a count of zero are the harder case: 500 / 0 gives infinity
        // where 0 / 0 gives NaN, and both have to come out as 0.
        s.prevLogPeriod.c.sumA = 500.0f;
        s.prevLogPeriod.c.sqrtSumA = 20.0f;
        s.prevLogPeriod.c.flowingCount = 0;
        s.lastLogPeriodCycles = 0;
        s.prevLogPeriodExt.word[3] = 7.0;
        std::vector<uint8_t> lpr(58, 0);
        // The record is built into a local buffer and nothing is queued, so the made-up state
        // reaches no file.
        tube.FillLogPeriodRecord(lpr.data());
        for (size_t at : {10, 14, 42, 46, 50})
            EXPECT_EQ(Field<float>(lpr, at), 0.0f) << at;
        // Counters of 9 against zero day cycles do the same for the day record's percentages.
        s.day.c.counter[0] = s.day.c.counter[1] = s.day.c.counter[2] = s.day.c.counter[3] = 9;
        s.day.c.sumB = 3.0f;
        s.dayCycles = 0;
        std::vector<uint8_t> daily(121, 0);
        tube.FillDailyRecord(daily.data(), false);
        for (size_t at : {40, 52, 56, 80, 92, 96, 105, 109, 113})
            EXPECT_EQ(Field<float>(daily, at), 0.0f) << at;
        // The check byte stays at offset 100 in the 121-byte record too; the bytes of the extended
        // part come after it.
        EXPECT_TRUE(RecordCheckOk(daily.data(), 100));
    });
}

// Fills the sums by hand with round numbers, so that each stored field can be worked out on paper.
TEST_F(RecordTest, ExtendedRecordWithALoggedGaugeTransducer)
{
    Start();
    Locked([](TestTube& t) {
        t.Config().extendedRecords = 1;
        t.Config().optionBits |= 0x02;
        t.Config().calc.logGauge = 1;
        t.ApplySizes();
        EXPECT_EQ(t.LogPeriodRecordSize(), 58);
        EXPECT_EQ(t.DailyRecordSize(), 121);
        TubeState& s = t.State();
        s.prevLogPeriod.c.sumAFlowing = 1000.0f;
        s.prevLogPeriod.c.flowingCount = 10;
        s.lastLogPeriodCycles = 10;
        s.prevLogPeriodExt.word[0] = 1234.5;
        s.prevLogPeriodExt.word[1] = 20.0;
        s.prevLogPeriodExt.word[3] = 147.0;
        std::vector<uint8_t> lpr(58, 0);
        t.FillLogPeriodRecord(lpr.data());
        // 1000 over 10 cycles gives 100, and word[3] over the same 10 gives 14.7. With logGauge
        // set the difference of 85.3 is stored, and the 14.7 itself goes to offset 42.
        EXPECT_FLOAT_EQ(Field<float>(lpr, 10), 100.0f - 14.7f);
        // word[0] is stored as it stands, not divided by the cycles; word[1] at offset 46 is an
        // average again, 20 / 10 = 2.
        EXPECT_FLOAT_EQ(Field<float>(lpr, 38), 1234.5f);
        EXPECT_FLOAT_EQ(Field<float>(lpr, 42), 14.7f);
        EXPECT_FLOAT_EQ(Field<float>(lpr, 46), 2.0f);
        EXPECT_TRUE(RecordCheckOk(lpr.data(), 37));
    });
    const std::vector<uint8_t> d = Read(80, 0);
    EXPECT_EQ(d[125], 0x35);
    // Both extended layouts are 20 bytes longer than the standard ones: 58 against 38 and 121
    // against 101.
    EXPECT_EQ(d[135], 20);
}

// Changes all three capacities, by register and by direct call, and expects each to leave its own
// event with the old and the new value. Records already written must stay in the slots they had.
TEST_F(RecordTest, CapacityChangesAreLoggedAndZeroIsRefused)
{
    Start();
    MinuteLogPeriods();
    for (int i = 0; i < 3; ++i)
        Pass(60);
    TestTube* t = Tube();
    const uint16_t open = t->State().logPeriodSequence;
    const std::vector<uint8_t> kept = Slot(LogFile("LPR"), 1, kLpr);
    // Each change waits for its log's queue: here the file thread's pass
    // comes between them.
    Locked([](TestTube& tube) {
        EXPECT_FALSE(tube.ResizeLogFile(TubeLog::Event, 0));
        // 50 is the capacity the daily log already has, and a change to the same value is refused
        // like a zero.
        EXPECT_FALSE(tube.ResizeLogFile(TubeLog::Daily, 50));
    });
    // Through the capacity registers as a host writes them.
    EXPECT_EQ(SetReg<uint16_t>(1, 7, 0), 0);
    // A register write answers with the number of bytes taken, 2 for this value, and with 0 when
    // it is refused.
    EXPECT_EQ(SetReg<uint16_t>(1, 7, 60), 2);
    Locked([](TestTube& tube) { EXPECT_TRUE(tube.ResizeLogFile(TubeLog::LogPeriod, 1000)); });
    Drain();
    Locked([](TestTube& tube) { EXPECT_TRUE(tube.ResizeLogFile(TubeLog::Event, 300)); });
    Drain();
    // Logs that never wrapped keep their records in place.
    EXPECT_EQ(Val(t->State().logPeriodSequence), open);
    EXPECT_EQ(LogFile("LPR").size(), 1000u * kLpr);
    EXPECT_EQ(Slot(LogFile("LPR"), 1, kLpr), kept);
    EXPECT_EQ(LogFile("DPR").size(), 60u * kDaily);
    EXPECT_EQ(LogFile("ELR").size(), 300u * kEvent);
    // The log also holds events from the start of the meter run, so the three changes are searched
    // for and not expected at fixed places.
    const std::vector<EventRecord> events = FileEvents(LogFile("ELR"));
    const struct {
        uint16_t code, before, after;
    } want[] = {{167, 50, 60}, {168, 970, 1000}, {166, 200, 300}};
    for (const auto& w : want) {
        bool found = false;
        for (const EventRecord& e : events) {
            uint16_t before = 0, after = 0;
            // For these events the first two bytes of the old and new value fields carry the
            // capacities; the memcpy avoids reading a packed field through a pointer of another
            // type.
            std::memcpy(&before, e.oldValue, 2);
            std::memcpy(&after, e.newValue, 2);
            if (e.code == w.code && before == w.before && after == w.after)
                found = true;
        }
        EXPECT_TRUE(found) << w.code;
    }
    // This capacity was changed by a direct call, and the register has to show it all the same.
    EXPECT_EQ(Reg<uint16_t>(1, 8), 1000);
}

// A refused change must leave no trace: capacity, numbering, file contents and event log stay as
// they were. Each case makes the storage fail, tries the change, and repairs the storage before
// looking.
TEST_F(RecordTest, ACapacityTheStorageCannotTakeIsRefusedAndTheLogKeepsItsOwn)
{
    // Kept in place (grown, cut) and made anew (the event log, numbered
    // past its capacity from the cold start).
    const struct {
        uint16_t index;  // register 1.n
        const char* ext;
        uint16_t before, after;
        uint16_t code;
    } cases[] = {
        {7, "DPR", 50, 60, 167},
        {7, "DPR", 50, 2, 167},
        {8, "LPR", 970, 1000, 168},
        {9, "ELR", 200, 300, 166},
    };
    Start();
    MinuteLogPeriods();
    for (int i = 0; i < 3; ++i)
        Pass(60);
    TestTube* t = Tube();
    const std::string dir = root.host("/qxData" + ToSlash(t->GetAppDir()));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ext) + " " + std::to_string(c.after));
        // Remembered before the attempt, because making a period log anew would restart both
        // numberings at 0.
        const uint16_t lprSeq = t->State().logPeriodSequence, dailySeq = t->State().dailySequence;
        const std::string file = dir + "/TTube." + c.ext;
        const std::string kept = root.read("/qxData" + ToSlash(t->GetAppDir()) + "/TTube." + c.ext);
        // A file the storage cannot replace or resize.
        std::filesystem::rename(file, file + ".keep");
        // A directory under the log's name cannot be opened or replaced as a file, so the change
        // fails in the storage and not in the check of the value. The real file waits under
        // another name.
        std::filesystem::create_directory(file);
        EXPECT_EQ(SetReg<uint16_t>(1, c.index, c.after), 0) << "nothing stored, nothing answered";
        EXPECT_EQ(Reg<uint16_t>(1, c.index), c.before);
        // The directory has to go first, since a file cannot be renamed onto a directory.
        std::filesystem::remove(file);
        std::filesystem::rename(file + ".keep", file);
        // Writes whatever the attempt queued, so a change event logged in spite of the refusal
        // would be in the file when it is searched.
        Drain();
        EXPECT_EQ(Val(t->State().logPeriodSequence), lprSeq);
        EXPECT_EQ(Val(t->State().dailySequence), dailySeq);
        for (const EventRecord& e : FileEvents(LogFile("ELR")))
            EXPECT_NE(e.code, c.code);
        if (std::string(c.ext) != "ELR") {
            EXPECT_EQ(LogFile(c.ext), kept);
        }
    }
}

// On a restart the length of the file alone is no reason to touch it. Only records of another size
// are laid out again, and in every case the closed records must still be found under their
// sequences.
TEST_F(RecordTest, ARestartRelaysOnlyALogOfAnotherRecordSize)
{
    // The log-period file as the restart finds it, from the one written
    // with 38-byte records in 970 slots.
    const struct {
        const char* name;
        std::string (*file)(const std::string& lpr);
        size_t size;  // after the restart
    } cases[] = {
        {"twice the slots (a capacity change not yet saved)",
         [](const std::string& lpr) { return lpr + std::string(lpr.size(), '\0'); }, 2u * 970u * kLpr},
        {"half the slots (a resize the storage refused)",
         [](const std::string& lpr) { return lpr.substr(0, 485u * kLpr); }, 485u * kLpr},
        {"cut inside a record", [](const std::string& lpr) { return lpr.substr(0, 10u * kLpr + 7u); },
         10u * kLpr + 7u},
        {"the extended layout",
         [](const std::string& lpr) {
             std::string wide;
             // Each 38-byte record gets 20 filler bytes, which makes it 58 long. The restart runs
             // with the standard layout and has to bring the file back to 970 * 38 bytes with the
             // filler gone.
             for (size_t at = 0; at < lpr.size(); at += kLpr)
                 wide += lpr.substr(at, kLpr) + std::string(20, '\x5A');
             return wide;
         },
         970u * kLpr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Start();
        MinuteLogPeriods();
        for (int i = 0; i < 4; ++i)
            Pass(60);
        const uint16_t open = Tube()->State().logPeriodSequence;
        const std::string path = "/qxData" + ToSlash(Tube()->GetAppDir()) + "/TTube.LPR";
        const std::string lpr = LogFile("LPR");
        ASSERT_EQ(lpr.size(), 970u * kLpr);
        // The meter run is stopped before its file is exchanged, so nothing is written over the
        // new contents and the next start finds exactly these bytes.
        Stop();
        root.write(path, c.file(lpr));
        Start();
        EXPECT_EQ(LogFile("LPR").size(), c.size);
        // Only closed periods that are whole in the shortened file are compared. The file cut at
        // 10 * 38 + 7 bytes has 10 whole records, the last 7 bytes count for none, and the open
        // period is left out.
        const uint16_t whole = static_cast<uint16_t>(std::min<size_t>(open, c.size / kLpr));
        ASSERT_GE(whole, 4);
        for (uint16_t s = 0; s < whole; ++s) {
            SCOPED_TRACE(s);
            EXPECT_EQ(Slot(LogFile("LPR"), s, kLpr), Slot(lpr, s, kLpr));
            EXPECT_EQ(Read(85, s), Slot(lpr, s, kLpr));
        }
        Stop();
        // Puts back the file with 970 slots, so that the next case does not start from the altered
        // one.
        root.write(path, lpr);
    }
}

// After 1000 events the 200 slots have been used several times over, so the numbers no longer name
// slots in a shorter file. The log is emptied and numbering starts again at 0.
TEST_F(RecordTest, ShrinkingAWrappedEventLogClearsItAndNumberingRestarts)
{
    Start();
    Drain();
    for (int i = 0; i < 1000; ++i) {
        Locked([i](TestTube& t) {
            const uint32_t v = static_cast<uint32_t>(i);
            t.LogEvent(49, &v, &v, 4);
        });
        // The queue is limited and refuses records when full, so it is written out every 50
        // events.
        if (i % 50 == 0)
            Drain();
    }
    Drain();
    TestTube* t = Tube();
    EXPECT_GE(Val(t->State().eventSequence), 1000);
    Locked([](TestTube& tube) { EXPECT_TRUE(tube.ResizeLogFile(TubeLog::Event, 150)); });
    Drain();
    // The change is the first event of the new log.
    EXPECT_EQ(Val(t->State().eventSequence), 0);
    const std::string elr = LogFile("ELR");
    ASSERT_EQ(elr.size(), 150u * kEvent);
    const std::vector<EventRecord> events = FileEvents(elr);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, 166);
    EXPECT_EQ(events[0].sequence, 0);
    Locked([](TestTube& tube) {
        const uint32_t v = 1;
        tube.LogEvent(49, &v, &v, 4);
    });
    Drain();
    EXPECT_EQ(Val(t->State().eventSequence), 1);
}

// A newest sequence below the capacity does not prove that the log never wrapped, as the numbers
// themselves start again at 0. Extending such a log in place would leave the older round in slots
// that no longer match its numbers.
TEST_F(RecordTest, ALogWrappedPastTheSequenceWindowIsNotExtendedInPlace)
{
    Start();
    Drain();
    Locked([](TestTube& t) { ASSERT_TRUE(t.ResizeLogFile(TubeLog::LogPeriod, 50)); });
    Drain();
    // For 50 slots the numbers run to 65499, so this is 65500. The first loop queues 65455 to
    // 65499, and 65455 modulo 50 is slot 5.
    const uint32_t wrap = SequenceWrap(50);
    Locked([&](TestTube& t) {
        // The previous round in slots 5..49, the current in 0..4: the newest
        // (4) is below the capacity although the log is full.
        for (uint32_t s = wrap - 45; s < wrap; ++s)
            t.QueueLogPeriodRecord(MakeRecord(TubeLog::LogPeriod, kLpr, now, static_cast<uint16_t>(s)).data());
    });
    Drain();
    Locked([&](TestTube& t) {
        for (uint16_t s = 0; s < 5; ++s)
            t.QueueLogPeriodRecord(MakeRecord(TubeLog::LogPeriod, kLpr, now, s).data());
        // Records made by hand carry their own sequence, so the state's number is set to match the
        // newest of them.
        t.State().logPeriodSequence = 4;
    });
    Drain();
    Locked([](TestTube& t) {
        EXPECT_TRUE(t.LogHasWrapped(TubeLog::LogPeriod));
        // Reset first, so that the 1 seen after the resize can only have come from it.
        t.State().closeRequest = 0;
        EXPECT_TRUE(t.ResizeLogFile(TubeLog::LogPeriod, 60));
        EXPECT_EQ(Val(t.State().logPeriodSequence), 0);
        // The day records refer to log periods by sequence, so the daily log is cleared together
        // with the log-period log.
        EXPECT_EQ(Val(t.State().dailySequence), 0);
        EXPECT_EQ(Val(t.State().closeRequest), 1);
    });
    const std::string lpr = LogFile("LPR");
    ASSERT_EQ(lpr.size(), 60u * kLpr);
    // No drain comes between the resize and this look: the files are already zeroed when the call
    // returns.
    EXPECT_EQ(lpr, std::string(lpr.size(), '\0'));
    const std::string dpr = LogFile("DPR");
    EXPECT_EQ(dpr, std::string(dpr.size(), '\0'));

    // The same newest with nothing after it has not wrapped: kept.
    Locked([&](TestTube& t) {
        for (uint16_t s = 0; s < 5; ++s)
            t.QueueLogPeriodRecord(MakeRecord(TubeLog::LogPeriod, kLpr, now, s).data());
        t.State().logPeriodSequence = 4;
    });
    Drain();
    Locked([](TestTube& t) {
        // The newest is again 4, but the slots after it are empty now. That is the difference to
        // the wrapped log above.
        EXPECT_FALSE(t.LogHasWrapped(TubeLog::LogPeriod));
        EXPECT_TRUE(t.ResizeLogFile(TubeLog::LogPeriod, 70));
        EXPECT_EQ(Val(t.State().logPeriodSequence), 4);
    });
    EXPECT_EQ(Field<uint16_t>(Slot(LogFile("LPR"), 4, kLpr), 4), 4);
}

TEST_F(RecordTest, ClearingThePeriodLogs)
{
    Start();
    MinuteLogPeriods();
    for (int i = 0; i < 3; ++i)
        Pass(60);
    Locked([](TestTube& t) {
        // This record is still in the queue when the logs are cleared. It has to be thrown away,
        // or the next pass would write sequence 9 into the empty file.
        t.QueueLogPeriodRecord(MakeRecord(TubeLog::LogPeriod, kLpr, 5, 9).data());
        t.ClearPeriodLogs();
        EXPECT_TRUE(t.LogPeriodQueue().IsEmpty());
        EXPECT_EQ(Val(t.State().logPeriodSequence), 0);
        EXPECT_EQ(Val(t.State().dailySequence), 0);
        EXPECT_EQ(Val(t.State().firstLogPeriodOfDay), 0);
        EXPECT_EQ(Val(t.State().periodsFrozen), 0);
    });
    const std::string lpr = LogFile("LPR");
    // Clearing keeps the length of the file, 970 slots, and fills it with zeros.
    EXPECT_EQ(lpr, std::string(970u * kLpr, '\0'));
    EXPECT_EQ(LogFile("DPR"), std::string(50u * kDaily, '\0'));
}

// The sequence may move on only when the event was really queued. Otherwise the newest number
// would point to a slot with no such event in it.
TEST_F(RecordTest, AFullQueueRefusesTheRecordAndKeepsTheSequence)
{
    Start();
    Drain();
    Locked([](TestTube& t) {
        // Fills the queue to its last place with empty records, which are removed again below and
        // never reach the file.
        while (t.EventQueue().GetCount() < t.EventQueue().GetCapacity())
            t.EventQueue().PushData(std::vector<uint8_t>(kEvent, 0).data(), kEvent);
        const uint16_t before = t.State().eventSequence;
        const uint32_t v = 1;
        t.LogEvent(49, &v, &v, 4);
        EXPECT_EQ(Val(t.State().eventSequence), before);
        t.EventQueue().Clear();
        t.LogEvent(49, &v, &v, 4);
        // The first event taken after the refusal gets the number right after the old one, so the
        // refused event leaves no gap.
        EXPECT_EQ(Val(t.State().eventSequence), NextSequence(before, t.Config().eventCapacity));
    });
}

TEST_F(RecordTest, TheEventAfterTheLargestSequenceIsZeroInSlotZero)
{
    Start();
    Drain();
    Locked([](TestTube& t) {
        // 65399, the largest number for 200 slots, belongs to slot 199; the next event must be 0
        // in slot 0.
        t.State().eventSequence = static_cast<uint16_t>(SequenceWrap(200) - 1);
        const uint32_t v = 3;
        t.LogEvent(49, &v, &v, 4);
        EXPECT_EQ(Val(t.State().eventSequence), 0);
    });
    Drain();
    const std::vector<uint8_t> rec = Slot(LogFile("ELR"), 0, kEvent);
    EXPECT_EQ(Field<uint16_t>(rec, 5), 0);
    EXPECT_EQ(Field<uint16_t>(rec, 7), 49);
    EXPECT_EQ(Read(252, 0), rec);
    EXPECT_EQ(Field<uint16_t>(Read(252, 1), 5), 0);  // slot 199: never written
}

// The writer checks each buffer before it touches the file: the length must be the log's record
// size and the sequence must lie below the wrap. One bad buffer must not stop the good one queued
// behind it.
TEST_F(RecordTest, BuffersThatDoNotFitTheLogAreDroppedNotWritten)
{
    Start();
    Drain();
    Locked([&](TestTube& t) {
        const std::vector<uint8_t> small(20, 0x5A);
        t.LogPeriodQueue().PushData(small.data(), static_cast<uint32_t>(small.size()));
        t.QueueLogPeriodRecord(MakeRecord(TubeLog::LogPeriod, kLpr, now, 64995).data());  // past the wrap
        t.QueueLogPeriodRecord(MakeRecord(TubeLog::LogPeriod, kLpr, now, 7).data());
    });
    const DrainResult r = Drain();
    // Dropped are the 20-byte buffer and sequence 64995, which is above the largest number 64989.
    // Without the check 64995 would land in slot 5, where it does not belong.
    EXPECT_EQ(r.dropped, 2u);
    EXPECT_EQ(r.logPeriodWritten, 1u);
    const std::string lpr = LogFile("LPR");
    EXPECT_EQ(lpr.size(), 970u * kLpr);
    EXPECT_EQ(Field<uint16_t>(Slot(lpr, 7, kLpr), 4), 7);
    EXPECT_EQ(Slot(lpr, 0, kLpr), std::vector<uint8_t>(kLpr, 0));
}

// Readers normally see records that have been written out first. While the save mask holds the
// queue back that would never happen, so a read must go on with what the file has.
TEST_F(RecordTest, ReadersDoNotWaitForALogTheSaveMaskHoldsBack)
{
    Start();
    MinuteLogPeriods();
    Pass(60);
    Locked([](TestTube& t) { t.State().saveMask = 0x01; });
    Pass(60);
    // Makes sure the mask really kept a record in the queue; with an empty queue there would be
    // nothing to wait for.
    ASSERT_FALSE(Tube()->LogPeriodQueue().IsEmpty());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Read(85, 0).size(), kLpr);
    // The limit is wide on purpose: it tells a read that hangs from one that returns, and does not
    // measure speed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Released, the next pass writes what waited.
    Locked([](TestTube& t) { t.State().saveMask = 0; });
    EXPECT_GT(Drain().logPeriodWritten, 0u);
}

// The slot of a record depends on the capacity at the moment it is written. A change in the middle
// of a write would put records into slots of the old capacity, and the last loop looks for just
// that.
TEST_F(RecordTest, CapacityChangesNeverMeetAWriteInProgress)
{
    Start();
    Drain();
    std::atomic<bool> done{false};
    // The file thread's passes on one thread, capacity changes on another.
    std::thread writer([&] {
        uint16_t s = 0;
        while (!done.load()) {
            Locked([&](TestTube& t) {
                // Steps of 7 modulo 1000 reach every number from 0 to 999, as 7 and 1000 have no
                // common factor. The numbers go far above both capacities, so each one depends on
                // the right modulo.
                for (int i = 0; i < 5; ++i, s = static_cast<uint16_t>((s + 7) % 1000))
                    t.QueueLogPeriodRecord(MakeRecord(TubeLog::LogPeriod, kLpr, now, s).data());
            });
            Drain();
        }
        Drain();
    });
    for (int i = 0; i < 60; ++i)
        Locked([i](TestTube& t) { t.ResizeLogFile(TubeLog::LogPeriod, static_cast<uint16_t>(i % 2 ? 50 : 60)); });
    done.store(true);
    writer.join();
    // The results of the resizes are not looked at, and one may be refused while records wait in
    // the queue. The capacity is therefore read once both threads are through.
    const uint16_t capacity = Tube()->Config().logPeriodCapacity;
    const std::string lpr = LogFile("LPR");
    ASSERT_EQ(lpr.size(), capacity * kLpr);
    for (uint32_t slot = 0; slot < capacity; ++slot) {
        const std::vector<uint8_t> rec = Slot(lpr, slot, kLpr);
        if (std::all_of(rec.begin(), rec.end(), [](uint8_t b) { return b == 0; }))
            continue;
        EXPECT_TRUE(RecordCheckOk(rec.data(), 37)) << slot;
        // Sequence 57 belongs in slot 57 of 60 but in slot 7 of 50, so a record written with the
        // wrong capacity shows here.
        EXPECT_EQ(Field<uint16_t>(rec, 4) % capacity, slot);
    }
}

// Runs the real file thread, which the other tests replace by calling Drain. The test moves its
// clock by hand, one tick at a time.
TEST_F(RecordTest, TheFileThreadWritesTheQueuesOncePerTick)
{
    ManualFlowClock flowClock, fileClock;
    flowClock.now.store(now);
    // Both clocks are set before Start, so the threads it brings up run on them from the
    // beginning.
    SetFlowMeasurementClock(&flowClock);
    SetFlowFileQueClock(&fileClock);
    Start(1, 1);
    ASSERT_TRUE(FlowFileQueThreadRunning());
    uint16_t seq = 0;
    Locked([&](TestTube& t) {
        const uint32_t v = 7;
        t.LogEvent(49, &v, &v, 4);
        // Read under the same lock as the event was logged, so no other event can come between and
        // change the number.
        seq = t.State().eventSequence;
    });
    // The sequence is compared as well as the code, so an older event in the same slot is not
    // taken for this one. A file that is still missing or too short gives an empty record and
    // counts as not written.
    const auto written = [&] {
        const std::vector<uint8_t> rec = Slot(LogFile("ELR"), SequenceSlot(seq, 200), kEvent);
        return !rec.empty() && Field<uint16_t>(rec, 7) == 49 && Field<uint16_t>(rec, 5) == seq;
    };
    // The records from the first tick on; the full passes, one a tick,
    // after the ten ticks of start-up.
    for (int i = 0; i < 200 && !written(); ++i) {
        // A tick only wakes the thread; the short sleep gives it time to write. 200 rounds bound
        // the wait at about a second if nothing is ever written.
        fileClock.Tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(written());
    for (int i = 0; i < 200 && FlowFileQuePassCount() == 0; ++i) {
        fileClock.Tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(FlowFileQuePassCount(), 0u);
    // The last meter run takes the thread with it.
    DeleteApp(kSlot, true, 0);
    // The thread must be gone before the test returns, because it ticks on fileClock, which lives
    // on this function's stack.
    EXPECT_FALSE(FlowFileQueThreadRunning());
}

}  // namespace
}  // namespace qx::tubetest
