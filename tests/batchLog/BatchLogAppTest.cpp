// The batch log app's pass on the fake clock: batches, column kinds,
// triggers, minute rewrites, warm restarts, and the files it reads and
// writes.
#include <filesystem>
#include <future>

#include "BlogFixture.h"

namespace qx::blogtest {
namespace {

// A batch over a ramp 1..3600, one step a second, from 10:00:00.
TEST_F(BlogTest, AnHourBatchOverARampClosesWithItsReductions)
{
    WriteConfigFiles(RunningGroup(kTrigHour), LogOf(6),
                     {Column(kColMean, Input(0)), Column(kColMin, Input(0)), Column(kColMax, Input(0)),
                      Column(kColSum, Input(0)), Column(kColAccumulator, Input(0)), Column(kColBit, Input(1))});
    SetClock(At(3, 10, 26, 9, 59, 0));
    StartBlog();
    const uint32_t start = At(3, 10, 26, 10, 0, 0);
    QTR* ring = nullptr;
    int rewrites = 0;
    for (uint32_t i = 0; i <= 3600; ++i) {
        SetInput(0, i + 1);
        // One bit of eight per sample, so the bit column must combine its samples to reach 255; a
        // column that kept only the last one would hold a single bit.
        SetInput(1, double(1u << (i % 8)));
        PassAt(start + i);
        if (i == 0)
            Locked([&](cBatchLogApp& b) { ring = b.LogRing(0, 0); });
        ASSERT_NE(ring, nullptr);
        // The open record is rewritten once a minute, at second 0.
        if (i != 0 && i < 3600) {
            // Each Save at second 0 empties the queue, so this counts only what has been queued
            // since then. At i = 60 the pass queues one rewrite, Save takes it, and the passes
            // from 61 to 119 must find the queue empty.
            const int queued = ring->Queue().GetCount();
            EXPECT_EQ(queued, i % 60 == 0 ? 1 : 0) << i;
            rewrites += queued;
        }
        if (i % 60 == 0)
            Save();
        // The pass and the Save of i = 1800 have both run, so the file holds the open record with
        // the samples of i = 0 to 1800, which is 1801.
        if (i == 1800) {
            const auto open = Records("Log_01_01.dat", 6);
            ASSERT_EQ(open.size(), 1u);
            EXPECT_EQ(open[0].head.samples, 1801u) << "the rewrite at 10:30:00";
        }
    }
    // The rewrites fall at i = 60, 120 and so on to 3540, which is 59. The pass at 3600 is left
    // out of the count because it closes the batch.
    EXPECT_EQ(rewrites, 59);
    Save();
    const auto recs = Records("Log_01_01.dat", 6);
    ASSERT_EQ(recs.size(), 2u);
    // The closed batch covers i = 0 to 3599. The pass at 3600 first changes the batch and then
    // samples, so its reading of 3601 belongs to the second record, which therefore has one
    // sample.
    const Rec& r = recs[0];
    EXPECT_EQ(r.head.batchStart, start);
    EXPECT_EQ(r.head.sequence, 0u);
    EXPECT_EQ(r.head.lastSample, start + 3599);
    EXPECT_EQ(r.head.samples, 3600u);
    EXPECT_EQ(r.head.flowingSamples, 3600u);
    EXPECT_EQ(r.head.valueCount, 6u);
    EXPECT_EQ(r.head.valueWidth, 8u);
    // For the readings 1 to 3600 the mean is 3601 / 2 and the sum is 3600 * 3601 / 2 = 6481800.
    // The accumulator ends on the last reading because the ramp never falls.
    const double want[6] = {1800.5, 1, 3600, 6481800, 3600, 255};
    for (int c = 0; c < 6; ++c)
        EXPECT_DOUBLE_EQ(r.values[c], want[c]) << c;
    EXPECT_EQ(recs[1].head.batchStart, start + 3600);
    EXPECT_EQ(recs[1].head.samples, 1u);
    EXPECT_EQ(PythonCheckedRecords(Host("Log_01_01.dat"), BatchRecordSize(6, 0)), 2);
    EXPECT_GE(PythonCheckedRecords(Host("BlogEvt.dat"), sizeof(BatchEventRecord)), 1);
}

// Two passes in second 0 of a minute rewrite the open record once.
TEST_F(BlogTest, TheMinuteRewriteHappensOncePerMinute)
{
    WriteConfigFiles(RunningGroup(kTrigDay), LogOf(1), {Column(kColSum, Input(0))});
    SetClock(At(3, 10, 26, 10, 0, 30));
    StartBlog();
    Pass();
    // Empties the queue once. Nothing is saved after this, so the counts in the table below are
    // running totals and not the rewrites of a single pass.
    Save();
    QTR* ring = Blog()->LogRing(0, 0);
    ASSERT_NE(ring, nullptr);
    const struct {
        uint32_t t;
        int queued;
    } passes[] = {{At(3, 10, 26, 10, 0, 59), 0}, {At(3, 10, 26, 10, 1, 0), 1}, {At(3, 10, 26, 10, 1, 0), 1},
                  {At(3, 10, 26, 10, 1, 1), 1}, {At(3, 10, 26, 10, 2, 0), 2}};
    for (const auto& p : passes) {
        PassAt(p.t);
        EXPECT_EQ(ring->Queue().GetCount(), p.queued) << p.t % 3600;
    }
}

// Each row is one call of the schedule. The next change is the first contract time after the
// start: from 10:20 an hourly change at :15 has passed for this hour and falls at 11:15, while
// from 10:05 it is still ahead at 10:15. A month day beyond the month's end is cut to its last
// day, and month day 0 means the last day.
TEST_F(BlogTest, NextBatchChangeByTriggerAsATable)
{
    struct Case {
        const char* what;
        uint8_t trigger, minute, hour, weekday, monthDay;
        uint32_t start, next;
    };
    const Case cases[] = {
        {"hour :15 from 10:20", kTrigHour, 15, 0, 0, 1, At(3, 10, 26, 10, 20, 0), At(3, 10, 26, 11, 15, 0)},
        {"hour :15 from 10:05", kTrigHour, 15, 0, 0, 1, At(3, 10, 26, 10, 5, 0), At(3, 10, 26, 10, 15, 0)},
        {"day 08:30 from 10:00", kTrigDay, 30, 8, 0, 1, At(3, 10, 26, 10, 0, 0), At(3, 11, 26, 8, 30, 0)},
        {"day 08:30 from 07:00", kTrigDay, 30, 8, 0, 1, At(3, 10, 26, 7, 0, 0), At(3, 10, 26, 8, 30, 0)},
        // 1 January 2026 is a Thursday.
        {"Monday 08:00 from a Thursday", kTrigWeek, 0, 8, 1, 1, At(1, 1, 26, 10, 0, 0), At(1, 5, 26, 8, 0, 0)},
        {"Friday 08:00 from a Thursday", kTrigWeek, 0, 8, 5, 1, At(1, 1, 26, 10, 0, 0), At(1, 2, 26, 8, 0, 0)},
        {"month day 30 in February", kTrigMonth, 0, 6, 0, 30, At(2, 10, 26, 10, 0, 0), At(2, 28, 26, 6, 0, 0)},
        {"month day 30 in a leap February", kTrigMonth, 0, 6, 0, 30, At(2, 10, 28, 10, 0, 0), At(2, 29, 28, 6, 0, 0)},
        {"month day 30 after it", kTrigMonth, 0, 6, 0, 30, At(2, 28, 26, 10, 0, 0), At(3, 30, 26, 6, 0, 0)},
        {"month day 0: the last day", kTrigMonth, 0, 6, 0, 0, At(2, 10, 26, 10, 0, 0), At(2, 28, 26, 6, 0, 0)},
        {"month day 0 in December", kTrigMonth, 0, 6, 0, 0, At(12, 10, 26, 10, 0, 0), At(12, 31, 26, 6, 0, 0)},
        {"month day 1 in December", kTrigMonth, 0, 6, 0, 1, At(12, 10, 26, 10, 0, 0), At(1, 1, 27, 6, 0, 0)},
        // From a stale change time the next whole minute, in one step.
        {"minute", kTrigMinute, 0, 0, 0, 1, At(3, 10, 26, 10, 20, 30), At(3, 10, 26, 10, 21, 0)},
    };
    SetClock(At(3, 10, 26, 9, 0, 0));
    StartBlog();
    for (const Case& c : cases) {
        Locked([&](cBatchLogApp& b) {
            BatchGroupHeader& h = b.Group(0).header;
            h.enabled = 1;
            h.trigger = c.trigger;
            h.contractMinute = c.minute;
            h.contractHour = c.hour;
            h.contractWeekday = c.weekday;
            h.contractMonthDay = c.monthDay;
            h.batchState = kBatchRunning;
            // A start time of 1 lies before every row's time. The rows jump back and forth over
            // the years, and with a later start left over from the previous row the pass could
            // take the jump for a clock set back.
            b.GroupState(0).head.batchStart = 1;
            b.GroupState(0).head.nextChange = 1;
        });
        // Due at once (the change time is past): the batch starts at the
        // pass's time and the next change is computed from there.
        PassAt(c.start);
        Locked([&](cBatchLogApp& b) {
            EXPECT_EQ(b.GroupState(0).head.batchStart, c.start) << c.what;
            EXPECT_EQ(b.GroupState(0).head.nextChange, c.next) << c.what;
        });
        Save();
    }
}

// A clock behind the batch's start closes the batch with what it has and opens a new one at the
// clock's time. The pass that finds this takes no sample, so the new record has 0, unlike a
// scheduled change, whose pass also counts as the first sample.
TEST_F(BlogTest, ClockSetBackBeforeTheStartBeginsANewBatch)
{
    WriteConfigFiles(RunningGroup(kTrigDay), LogOf(1), {Column(kColSum, Input(0))});
    SetClock(At(3, 10, 26, 10, 20, 0));
    StartBlog();
    SetInput(0, 1);
    for (int i = 0; i < 5; ++i)
        Pass();
    PassAt(At(3, 10, 26, 10, 10, 30));
    Save();
    const auto recs = Records("Log_01_01.dat", 1);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].head.samples, 5u);
    EXPECT_EQ(recs[1].head.batchStart, At(3, 10, 26, 10, 10, 30));
    EXPECT_EQ(recs[1].head.samples, 0u);
}

TEST_F(BlogTest, RolloverOnlyForAPositiveSetpoint)
{
    // At the setpoint the column keeps the remainder instead of going to zero. With 12 and samples
    // of 5 it runs 5, 10, 15 - 12 = 3, 8, 13 - 12 = 1, which makes two events. A setpoint of zero,
    // below zero or NaN turns the rollover off, and the sum reaches 25.
    const struct {
        double setpoint;
        double value;  // after five samples of 5
        int events;
    } cases[] = {{12, 1, 2}, {1e12, 25, 0}, {0, 25, 0}, {-3, 25, 0}, {std::nan(""), 25, 0}};
    for (const auto& c : cases) {
        BatchLogDefHead log = LogOf(1);
        log.rolloverSetpoint = c.setpoint;
        WriteConfigFiles(RunningGroup(kTrigDay), log, {Column(kColSum, Input(0))});
        SetClock(At(3, 10, 26, 10, 0, 0));
        StartBlog();
        SetInput(0, 5);
        const int before = CountCause(Events(), kEvtRollover);
        for (int i = 0; i < 5; ++i)
            Pass();
        // Events are counted from the file, so what the passes queued has to be written first.
        Save();
        Locked([&](cBatchLogApp& b) { EXPECT_DOUBLE_EQ(b.GroupState(0).logs[0].columns[0].value, c.value); });
        EXPECT_EQ(CountCause(Events(), kEvtRollover) - before, c.events) << c.setpoint;
        Stop();
        // Without its files the next row starts cold. If they stayed, the app would start warm and
        // carry this row's sum on.
        std::filesystem::remove_all(root.host("/qxData/Blog-1"));
    }
}

// The readings give a sum of 18, a mean of 4.5 and 5 | 7 | 2 | 4 = 7 for the bits. Weighting
// multiplies each reading by the flow rate of 2, so the sum becomes 36, and the mean divides that
// by the summed weights, 36 / 8 = 4.5. The accumulator follows 5 and 7, restarts at 2 and adds 2,
// which gives 4.
TEST_F(BlogTest, ColumnKindsOverFourSamples)
{
    // Input 0 runs 5, 7, 2, 4 (a counter reset at the third); input 1 is
    // the flow rate, 2.
    const struct {
        const char* what;
        uint16_t kind, options;
        double value;
    } cases[] = {
        {"None", kColNone, 0, 0},
        {"Snap Begin", kColSnapBegin, 0, 5},
        {"Snap End", kColSnapEnd, 0, 4},
        {"Mean", kColMean, 0, 4.5},
        {"Min", kColMin, 0, 2},
        {"Max", kColMax, 0, 7},
        {"Sum", kColSum, 0, 18},
        {"Accumulator, a reset takes the new reading", kColAccumulator, 0, 4},
        {"Bit Accumulator", kColBit, 0, 7},
        {"weighted Sum", kColSum, kColOptWeight, 36},
        {"weighted Mean", kColMean, kColOptWeight, 4.5},
    };
    // The flow rate column supplies the weight for the weighted ones. It takes index 0, which is
    // why the checks below look at i + 1.
    std::vector<BatchColumn> columns{Column(kColSnapEnd, Input(1), kColOptFlowRate)};
    for (const auto& c : cases)
        columns.push_back(Column(c.kind, Input(0), c.options));
    WriteConfigFiles(RunningGroup(kTrigDay), LogOf(static_cast<uint16_t>(columns.size())), columns);
    SetClock(At(3, 10, 26, 10, 0, 0));
    StartBlog();
    SetInput(1, 2);
    for (double x : {5.0, 7.0, 2.0, 4.0}) {
        SetInput(0, x);
        Pass();
    }
    Locked([&](cBatchLogApp& b) {
        for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
            EXPECT_DOUBLE_EQ(b.GroupState(0).logs[0].columns[i + 1].value, cases[i].value) << cases[i].what;
    });
}

// The start and stop registers act when they become 1 and are then written back to 0. The run
// register acts by its level: it is left as it was set, holding it at 1 puts no second event, and
// 0 ends the batch.
TEST_F(BlogTest, StartStopAndRunRegistersOfAManualGroup)
{
    BatchGroupHeader g = RunningGroup(kTrigManual);
    // The batch begins ended, so the first row's start is a real change of state.
    g.batchState = kBatchEnded;
    g.writeBack = 1;
    g.startReg = Register{kHold, 5, 0};
    g.stopReg = Register{kHold, 5, 1};
    g.runReg = Register{kHold, 5, 2};
    WriteConfigFiles(g, LogOf(1), {Column(kColSum, Input(0))});
    SetClock(At(3, 10, 26, 10, 0, 0));
    StartBlog();
    // A pass before the table, so that the events of starting up are not counted against its first
    // row.
    Pass();
    const struct {
        const char* what;
        uint16_t index;
        uint8_t value;
        uint8_t state;
        uint32_t cause;    // the event put, 0 none
        uint8_t readBack;  // the register after the pass
    } steps[] = {
        {"start edge", 0, 1, kBatchRunning, kEvtGroupStart, 0},
        {"start written back stays", 0, 0, kBatchRunning, 0, 0},
        {"stop edge", 1, 1, kBatchEnded, kEvtGroupStop, 0},
        {"run level 1", 2, 1, kBatchRunning, kEvtGroupStart, 1},
        {"run still 1", 2, 1, kBatchRunning, 0, 1},
        {"run level 0", 2, 0, kBatchEnded, kEvtGroupStop, 0},
    };
    for (const auto& s : steps) {
        ASSERT_EQ(AppRegisterSet(kHold, 5, s.index, &s.value, 1), 1);
        // Saved before and after the pass, because the events are read from the file. An event
        // still queued from earlier would otherwise be counted as this row's.
        Save();
        const auto before = Events();
        Pass();
        Save();
        const auto after = Events();
        Locked([&](cBatchLogApp& b) { EXPECT_EQ(b.Group(0).header.batchState, s.state) << s.what; });
        // The exact count also shows that a row puts no event besides the expected one.
        ASSERT_EQ(after.size(), before.size() + (s.cause != 0 ? 1 : 0)) << s.what;
        if (s.cause != 0) {
            EXPECT_EQ(after.back().cause, s.cause) << s.what;
            // Groups are numbered from 1 in events but from 0 in calls such as Group(0).
            EXPECT_EQ(after.back().group, 1) << s.what;
        }
        // 0xFF is no value the table expects, so a read that leaves it alone cannot pass as a 0 or
        // a 1.
        uint8_t v = 0xFF;
        ASSERT_EQ(AppRegisterGet(kHold, 5, s.index, &v, 1), 1);
        EXPECT_EQ(v, s.readBack) << s.what;
    }
}

TEST_F(BlogTest, BitColumnsSaturateTheirWords)
{
    const struct {
        double input;
        double value;
    } cases[] = {{6, 6}, {-5, 0}, {std::nan(""), 0}, {1e30, 18446744073709551615.0}, {-1e30, 0}, {4.9, 4}};
    WriteConfigFiles(RunningGroup(kTrigDay), LogOf(1), {Column(kColBit, Input(0))});
    SetClock(At(3, 10, 26, 10, 0, 0));
    StartBlog();
    for (const auto& c : cases) {
        SetInput(0, c.input);
        // Bits only accumulate, so without a reset the row of 1e30 would leave all bits set for
        // the rows after it.
        Locked([&](cBatchLogApp& b) { b.MarkColumnsReset(0); });
        Pass();
        Locked([&](cBatchLogApp& b) {
            EXPECT_EQ(b.GroupState(0).logs[0].columns[0].value, c.value) << c.input;
        });
    }
}

// Only the samples with rates 20, 20 and 30 pass the cutoff, so the mean is (4 + 6 + 8) / 3 = 6
// and the readings 100 and 1000 leave no trace. The rate column stands after the mean, yet the
// rate of the same sample decides whether the mean takes it.
TEST_F(BlogTest, AMeanWithNonZeroWaitsForTheLogToFlow)
{
    // Flow rate in input 1, cutoff 10: the Non Zero mean counts flowing samples only.
    BatchLogDefHead log = LogOf(2);
    log.lowFlowCutoff = 10;
    WriteConfigFiles(RunningGroup(kTrigDay), log,
                     {Column(kColMean, Input(0), kColOptNonZero), Column(kColSnapEnd, Input(1), kColOptFlowRate)});
    SetClock(At(3, 10, 26, 10, 0, 0));
    StartBlog();
    const struct {
        double x, rate;
    } samples[] = {{100, 0}, {4, 20}, {6, 20}, {1000, 5}, {8, 30}};
    for (const auto& s : samples) {
        SetInput(0, s.x);
        SetInput(1, s.rate);
        Pass();
    }
    Locked([&](cBatchLogApp& b) {
        const BatchLogState& ls = b.GroupState(0).logs[0];
        // All five samples are counted, flowing or not; the rate sum of 70 holds only the three
        // flowing ones.
        EXPECT_EQ(ls.head.samples, 5u);
        EXPECT_EQ(ls.head.flowingSamples, 3u);
        EXPECT_EQ(ls.head.flowColumn, 1);
        EXPECT_DOUBLE_EQ(ls.columns[0].value, 6.0);
        EXPECT_DOUBLE_EQ(ls.head.flowRateSum, 70.0);
    });
}

// An app whose register 0.0 answers a double and notes whether, while it
// is read, another thread could take the batch log app's lock.
class LockProbeApp : public CqxApp {
public:
    LockProbeApp(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options) { m_type = kProbeType; }
    static constexpr uint8_t kProbeType = 9;
    // Static, because the test never holds a pointer to the app. Atomic, because the reads may
    // come from a thread other than the one that checks them.
    static inline std::atomic<int> reads{0};
    static inline std::atomic<int> lockedReads{0};
    int RegisterType(uint8_t, uint16_t) override { return RegTypeDOUBLE; }
    int RegisterSize(uint8_t, uint16_t) override { return 8; }
    int RegisterGet(uint8_t, uint16_t, void* out, const RegAccess& access) override
    {
        CqxBaseApp* blog = GetApp(6);
        // The async policy forces a separate thread. Under the default policy the call could be
        // deferred and run inside get() on this thread, the very one whose lock is in question.
        // Waiting for the answer here keeps the probe within the read.
        const bool free = std::async(std::launch::async, [blog] { return IsAppLockFree(blog, 0); }).get();
        ++reads;
        lockedReads += free ? 0 : 1;
        return RegPutValue(out, access, 7.0);
    }
    void WriteConfig() override {}
};

class BlogLockTest : public BlogTest {
protected:
    void BeforeStartupComplete() override
    {
        BlogTest::BeforeStartupComplete();
        RegisterAppClass(LockProbeApp::kProbeType, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new LockProbeApp(slot, row, options);
        });
        // The class has to be registered by now, since the slot is filled by its type number.
        ASSERT_TRUE(StartAppInSlot(7, LockProbeApp::kProbeType, "", "", true, 1));
    }
    void TearDown() override
    {
        BlogTest::TearDown();
        RegisterAppClass(LockProbeApp::kProbeType, nullptr);
    }
};

// The pass keeps its app's lock for its own work and lets it go only
// while it reads another app's register.
TEST_F(BlogLockTest, ThePassReadsOtherAppsWithItsLockReleased)
{
    // The probe answers 7 for any array and index, so both columns read the same value, each with
    // a read of its own.
    WriteConfigFiles(RunningGroup(kTrigDay), LogOf(2),
                     {Column(kColSum, Register{7, 0, 0}), Column(kColMax, Register{7, 0, 1})});
    SetClock(At(3, 10, 26, 10, 0, 0));
    StartBlog();
    for (int i = 0; i < 3; ++i)
        Pass();
    // Three passes over two columns give 6 reads. Without this count, zero locked reads would also
    // hold if the probe had never been called. The sum of 21 is 3 * 7, so the values read with the
    // lock released still reach the column.
    EXPECT_EQ(LockProbeApp::reads.load(), 6);
    EXPECT_EQ(LockProbeApp::lockedReads.load(), 0);
    Locked([&](cBatchLogApp& b) { EXPECT_DOUBLE_EQ(b.GroupState(0).logs[0].columns[0].value, 21.0); });
}

// ---- Files -----------------------------------------------------------------------------------

TEST_F(BlogTest, AColdStartWritesItsFilesAndColdStartEvent)
{
    // No configuration is written beforehand, so the app has to create its files from defaults.
    SetClock(At(3, 10, 26, 10, 0, 0));
    StartBlog();
    Pass();
    Save();
    const std::string cfg = File("Blog.cfg");
    ASSERT_EQ(cfg.size(), 79u);
    // The length is given because the header contains zero bytes, at which a plain C string would
    // end. The configuration struct follows right after these 7 bytes.
    EXPECT_EQ(cfg.substr(0, 7), std::string("\x4D\x01\x00\x48\x00\x00\x00", 7));
    BatchLogConfig c{};
    std::memcpy(&c, cfg.data() + 7, sizeof c);
    EXPECT_EQ(c.groupCount, 1);
    EXPECT_EQ(c.eventCapacity, 100);
    // Group file: header, tag 3, 5, 4 (no strings, no values), one log with
    // tags 6, 7 (one column), 8, 9, and the end marker.
    const std::string group = File("Group-01.cfg");
    // Each block costs 15 bytes on top of its data, and an empty block costs them too. The total
    // is 511, so a changed struct size or a missing block shows up here.
    EXPECT_EQ(group.size(), 3u + (15 + 180) + 15 + 15 + (15 + 168) + (15 + 40) + 15 + 15 + 15);
    const auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].cause, kEvtColdStart);
    EXPECT_EQ(events[0].valueType, -1);
    // The file has its full size of 100 records although it holds one event.
    EXPECT_EQ(File("BlogEvt.dat").size(), 100u * 123);
    char name[65] = {};
    Blog()->GetName(name);
    EXPECT_STREQ(name, "Batch Log-1");
}

// The batch goes on across the stop: 30 samples before and 5 after make 35, and at 2 each the sum
// is 70. The ten seconds between the runs add no samples.
TEST_F(BlogTest, AWarmRestartContinuesTheBatch)
{
    WriteConfigFiles(RunningGroup(kTrigDay), LogOf(1), {Column(kColSum, Input(0))});
    SetClock(At(3, 10, 26, 10, 0, 0));
    StartBlog();
    SetInput(0, 2);
    for (int i = 0; i < 30; ++i)
        Pass();
    // Read before Stop, since the app is gone afterwards.
    const uint32_t started = Blog()->GroupState(0).head.batchStart;
    Stop();
    SetClock(now + 10);
    StartBlog();
    SetInput(0, 2);
    for (int i = 0; i < 5; ++i)
        Pass();
    Locked([&](cBatchLogApp& b) {
        EXPECT_EQ(b.GroupState(0).head.batchStart, started);
        EXPECT_EQ(b.GroupState(0).logs[0].head.samples, 35u);
        EXPECT_DOUBLE_EQ(b.GroupState(0).logs[0].columns[0].value, 70.0);
    });
    const auto events = Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().cause, kEvtWarmStart);
    EXPECT_STREQ(reinterpret_cast<const char*>(events.back().newValue), "Warm");
}

// Each block has the right width for its tag, so only the index can be the reason for refusing it.
// Refusal ends the reading of the file: the valid block behind it must not be applied either.
TEST_F(BlogTest, BlockIndexesBeyondTheStateAreRefused)
{
    const struct {
        const char* what;
        const char* file;
        uint8_t tag;
        uint32_t index, width;
    } cases[] = {
        {"group file, log 12", "Group-01.cfg", 6, 12, sizeof(BatchLogDefHead)},
        {"warm file, group 10", "Group-01.dat", 3, 10, sizeof(BatchGroupStateHead)},
        {"warm file, log 200", "Group-01.dat", 6, 200, sizeof(BatchLogStateHead)},
    };
    for (const auto& c : cases) {
        WriteConfigFiles(RunningGroup(kTrigDay), LogOf(1), {Column(kColSum, Input(0))});
        // A recognisable fill: if the block were stored anywhere, its bytes would appear in the
        // fields checked below, as 0x5A or, in a 16-bit field, as 0x5A5A.
        const std::vector<uint8_t> junk(c.width, 0x5A);
        // The refused block, then one that would be read after it.
        const BatchColumn later = Column(kColMax, Input(3));
        const std::string bytes = kHeader + Block(c.tag, c.index, c.width, 1, junk.data()) +
                                  Block(7, 0, sizeof later, 1, &later) + EndBlock();
        // Replaces only the one file of the row, after the good configuration has been written.
        root.write(std::string(kDir) + c.file, bytes);
        SetClock(At(3, 10, 26, 10, 0, 0));
        StartBlog();
        Locked([&](cBatchLogApp& b) {
            for (uint32_t g = 0; g < kBlogGroups; ++g)
                EXPECT_NE(b.GroupState(g).head.reserved0[0], 0x5A) << c.what;
            EXPECT_NE(b.Group(0).logs[0].columns[0].kind, kColMax) << c.what;
            EXPECT_NE(b.Group(0).logs[9].head.presetType, 0x5A5A) << c.what;
            // Reading again shows the result directly: the configuration is refused only in the
            // row that damaged it and reads well in the other two.
            EXPECT_EQ(b.ReadGroupConfig(0), std::string(c.file) != "Group-01.cfg") << c.what;
            EXPECT_EQ(b.ReadWarm(0), false) << c.what;
        });
        Stop();
        std::filesystem::remove_all(root.host("/qxData/Blog-1"));
    }
}

// A failed write must leave the group marked as changed, so that the next Save tries again without
// a new mark. The warm file is marked along with it to show that one failure does not hold up the
// other file.
TEST_F(BlogTest, AFileThatCannotBeReplacedKeepsItsFlag)
{
    SetClock(At(3, 10, 26, 10, 0, 0));
    StartBlog();
    Save();
    const std::string before = File("Group-01.cfg");
    ASSERT_FALSE(before.empty());
    // The group file cannot be replaced: a directory stands in its place.
    std::filesystem::remove(Host("Group-01.cfg"));
    std::filesystem::create_directory(Host("Group-01.cfg"));
    // Discards earlier log text, so the message found below must come from the failing Save.
    DrainLog();
    Locked([&](cBatchLogApp& b) {
        b.MarkGroupChanged(0);
        b.MarkWarmChanged(0);
    });
    Save();
    EXPECT_NE(DrainLog().find("BLOG[6] WriteGroupCfg unable to write \\Blog-1\\Group-01.cfg"), std::string::npos);
    Locked([&](cBatchLogApp& b) {
        EXPECT_TRUE(b.GroupChanged(0));
        EXPECT_FALSE(b.WarmChanged(0));
    });
    std::filesystem::remove(Host("Group-01.cfg"));
    Save();
    // The group was marked but not altered, so the retry has to produce the same bytes as before.
    EXPECT_EQ(File("Group-01.cfg"), before);
    Locked([&](cBatchLogApp& b) { EXPECT_FALSE(b.GroupChanged(0)); });
}

// ---- The thread ------------------------------------------------------------------------------

TEST_F(BlogTest, TheLastBatchLogAppStopsTheFrameThread)
{
    Start(0, 1);
    // Checked while the app runs, so that the false after Stop shows a thread that ended and not
    // one that never started.
    EXPECT_TRUE(BatchLogThreadRunning());
    Stop();
    EXPECT_FALSE(BatchLogThreadRunning());
    EXPECT_EQ(BatchLogAppCount(), 0u);
}

}  // namespace
}  // namespace qx::blogtest
