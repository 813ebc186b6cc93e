// The event-log ring file: its size, where each sequence lands, the wrap of
// the sequences, resizes that keep the newest records in their slots, and
// readers that serve only whole, valid records, also after a writer was
// killed mid-write.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "qxBaseApp/qxBaseApp.h"
#include "qxFile/qxFile.h"
#include "support/TempRoot.h"
#include "support/WriteLimit.h"
#include "sysApp/EventLogFile.h"

namespace {

// Drives the event-log functions on a ring file under a temporary root and compares the bytes on
// disk with what the readers return. An EventLogState holds the ring's size, the sequence last
// written and the number of records; an append moves it on and writes to slot sequence % size.
// Tests set this state by hand to reach an edge quickly. Record() puts the event number into the
// time, so an event can be recognised after a resize has renumbered it. The last test kills a
// writer in a child process and checks the file it left.
constexpr const char* kPath = "\\Event.log";
constexpr const char* kHost = "/qxData/Event.log";

EventLogRecord Record(uint32_t n)
{
    // The sequence and check byte stay zero here, as EventLogAppend fills them in the record it is
    // passed. Subtracting 1700000000 from the time gives n back.
    EventLogRecord r{};
    std::snprintf(r.text, sizeof r.text, "event %u", n);
    r.time = 1700000000u + n;
    r.appNo = 3;
    r.oldValue[0] = static_cast<char>(n);
    return r;
}

EventLogRecord SlotOf(const std::string& file, uint32_t slot)
{
    EventLogRecord r{};
    // A file too short for the slot gives a record of zeros instead of a read past its end.
    if (file.size() >= (slot + 1) * sizeof r)
        std::memcpy(&r, file.data() + slot * sizeof r, sizeof r);
    return r;
}

class EventLogFileTest : public qx::test::TempRootTest {
protected:
    // The log's folder must exist before a file can be made in it.
    void SetUp() override { DirCreate("\\"); }
    // Appends count records numbered from first; all must be written.
    void Append(EventLogState& st, uint32_t first, uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i) {
            EventLogRecord r = Record(first + i);
            // A failed ASSERT leaves only this helper; the calling test goes on with its next
            // statement.
            ASSERT_TRUE(EventLogAppend(kPath, st, r));
        }
    }
};

TEST_F(EventLogFileTest, ANewFileHoldsSizeRecordsOfZeros)
{
    ASSERT_TRUE(EventLogEnsureFile(kPath, 400));
    const std::string f = root.read(kHost);
    EXPECT_EQ(f.size(), 170000u);
    EXPECT_EQ(f, std::string(170000, '\0'));
    // An existing file is left as it is.
    root.write(kHost, "x");
    EXPECT_TRUE(EventLogEnsureFile(kPath, 400));
    EXPECT_EQ(root.read(kHost), "x");
}

TEST_F(EventLogFileTest, EachRecordTakesTheNextSequenceAndItsSlot)
{
    // The index is that of the last record written, not of the next. A new log therefore starts
    // with sequence 1 in slot 1, and slot 0 stays empty until sequence 400.
    EventLogState st{400, 0, 0};
    Append(st, 1, 3);
    EXPECT_EQ(st.writeIndex, 3);
    EXPECT_EQ(st.count, 3);
    const std::string f = root.read(kHost);
    // The first append has made the file at its full size of 400 * 425 bytes, with no call to
    // EventLogEnsureFile.
    ASSERT_EQ(f.size(), 170000u);
    for (uint32_t s = 1; s <= 3; ++s) {
        const EventLogRecord r = SlotOf(f, s);
        EXPECT_EQ(+r.sequence, s);
        // The check byte is the last of the 425 and covers the 424 before it. The unary plus
        // passes a plain int, so gtest holds no reference into the record and prints a number, not
        // a character.
        EXPECT_EQ(+r.check, CalcCheckByte(reinterpret_cast<const uint8_t*>(&r), 424));
        EXPECT_STREQ(r.text, ("event " + std::to_string(s)).c_str());
    }
    const std::vector<EventLogRecord> all = EventLogCollect(kPath, st);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(+all[0].sequence, 3);  // newest first
    EXPECT_EQ(+all[2].sequence, 1);

    EventLogRecord one{};
    ASSERT_TRUE(EventLogReadSlot(kPath, st, 2, &one));
    EXPECT_STREQ(one.text, "event 2");
    // With size 400 the sequences run from 0 to 65199, so 65200 belongs to no record.
    EXPECT_FALSE(EventLogReadSlot(kPath, st, 65200, &one)) << "past N";
    EXPECT_FALSE(EventLogReadSlot(kPath, EventLogState{0, 0, 0}, 1, &one)) << "size 0";
}

TEST_F(EventLogFileTest, SequencesWrapAtNIntoSlotZero)
{
    struct Case {
        uint16_t size;
        uint32_t wrap;
    };
    // N is the largest multiple of the size up to 65535: 65535 / 400 gives 163, and 163 * 400 =
    // 65200. Being a multiple, it lets the slots run on without a jump, from the last slot to slot
    // 0.
    for (const Case& c : {Case{400, 65200}, Case{500, 65500}, Case{1, 65535}, Case{40000, 40000}}) {
        EXPECT_EQ(EventLogWrap(c.size), c.wrap) << c.size;
        EXPECT_EQ(EventLogNextSequence(static_cast<uint16_t>(c.wrap - 1), c.size), 0) << c.size;
        EXPECT_EQ(EventLogNextSequence(static_cast<uint16_t>(c.wrap - 2), c.size), c.wrap - 1) << c.size;
    }
    EventLogState st{400, 65199, 400};
    EventLogRecord r = Record(9);
    ASSERT_TRUE(EventLogAppend(kPath, st, r));
    EXPECT_EQ(st.writeIndex, 0);
    EXPECT_EQ(+SlotOf(root.read(kHost), 0).sequence, 0);
    EXPECT_STREQ(SlotOf(root.read(kHost), 0).text, "event 9");
}

TEST_F(EventLogFileTest, ResizeKeepsTheNewestRecordsWhereTheirSequencesLead)
{
    EventLogState st{400, 0, 0};
    Append(st, 1, 450);  // sequences 1..450, the oldest 50 overwritten
    ASSERT_TRUE(EventLogResize(kPath, st, 500));
    EXPECT_EQ(root.read(kHost).size(), 212500u);
    EXPECT_EQ(st.size, 500);
    EXPECT_EQ(st.count, 400);
    std::vector<EventLogRecord> all = EventLogCollect(kPath, st);
    ASSERT_EQ(all.size(), 400u);
    EXPECT_EQ(+all.front().sequence, 450);
    EXPECT_EQ(+all.back().sequence, 51);
    EventLogRecord r{};
    // Sequence 420 was in slot 20 of the ring of 400 and must now be in slot 420.
    ASSERT_TRUE(EventLogReadSlot(kPath, st, 420, &r));
    EXPECT_EQ(+r.sequence, 420);
    // Growing further appends into the new slots.
    Append(st, 451, 60);
    // Sequences 451 to 499 fill empty slots, and 500 to 510 go to slots 0 to 10, short of the
    // oldest record in slot 51. So none is lost: 400 + 60 = 460.
    EXPECT_EQ(EventLogCollect(kPath, st).size(), 460u);

    // The three newest, 508, 509 and 510, belong in slots 1, 2 and 0 of the small ring.
    ASSERT_TRUE(EventLogResize(kPath, st, 3));
    EXPECT_EQ(root.read(kHost).size(), 3u * 425);
    all = EventLogCollect(kPath, st);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(+all[0].sequence, 510);
    EXPECT_EQ(+all[2].sequence, 508);

    ASSERT_TRUE(EventLogResize(kPath, st, 0));
    EXPECT_EQ(root.read(kHost).size(), 0u);
    EXPECT_TRUE(EventLogCollect(kPath, st).empty());
    EventLogRecord dropped = Record(1);
    EXPECT_FALSE(EventLogAppend(kPath, st, dropped));
}

TEST_F(EventLogFileTest, ResizeKeepsTheAgeOfEveryRecordAcrossADifferentWrap)
{
    struct Case {
        const char* what;
        EventLogState start;
        uint32_t records;      // appended as events 1..records
        int broken;            // sequence whose record is damaged, -1 none
        uint16_t newSize;
        uint16_t newIndex;
        std::vector<uint32_t> sequences;  // collected afterwards, newest first
        std::vector<uint32_t> events;
    };
    // In the first case events 1 to 8 take 65522 to 65527, then 0 and 1; counting back from 1
    // under the new N moves event 6 from 65527 to 65534. In the second they take 5 to 12; with 10
    // damaged, 12 and 11 remain, and event 5 is not pulled in to make three. In the third the
    // index becomes 65102 - 65000 = 102.
    const Case cases[] = {
        // N 65528 -> 65535: the records before the wrap are numbered anew.
        {"across the wrap", {8, 65521, 0}, 8, -1, 5, 1, {1, 0, 65534, 65533, 65532}, {8, 7, 6, 5, 4}},
        // A damaged record leaves its age empty; older ones do not move up.
        {"with a gap", {8, 4, 0}, 8, 10, 3, 12, {12, 11}, {8, 7}},
        // N 65200 -> 65000: the write index is taken into the new numbering.
        {"index past the new wrap", {400, 65099, 0}, 3, -1, 1000, 102, {102, 101, 100}, {3, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this a case would append to the ring of the one before. A file that does not
        // exist yet is fine, so the result is ignored.
        std::remove(root.host(kHost).c_str());
        EventLogState st = c.start;
        Append(st, 1, c.records);
        if (c.broken >= 0) {
            std::string f = root.read(kHost);
            // For sequence 10 in a ring of 8 this is slot 2, byte 2 * 425 + 70 = 920. XOR with a
            // nonzero value changes the byte whatever it was, so the check byte no longer fits.
            f[(c.broken % st.size) * 425 + 70] ^= 0x5A;
            root.write(kHost, f);
        }
        ASSERT_TRUE(EventLogResize(kPath, st, c.newSize));
        EXPECT_EQ(st.writeIndex, c.newIndex);
        std::vector<uint32_t> sequences, events;
        for (const EventLogRecord& r : EventLogCollect(kPath, st)) {
            sequences.push_back(r.sequence);
            events.push_back(r.time - 1700000000u);
        }
        EXPECT_EQ(sequences, c.sequences);
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(st.count, c.sequences.size());
        EventLogRecord newest{};
        ASSERT_TRUE(EventLogReadSlot(kPath, st, st.writeIndex, &newest));
        EXPECT_EQ(newest.time - 1700000000u, c.events.front());
        // The next record follows the newest.
        EventLogRecord next = Record(99);
        // A wrong index after the resize would show here, as the new record would miss its place
        // or overwrite the newest one.
        ASSERT_TRUE(EventLogAppend(kPath, st, next));
        EXPECT_EQ(EventLogCollect(kPath, st).front().time, next.time);
        EXPECT_EQ(EventLogCollect(kPath, st)[1].time, newest.time);
    }
}

TEST_F(EventLogFileTest, ReadersSkipBrokenAndMisplacedRecords)
{
    EventLogState st{10, 0, 0};
    Append(st, 1, 5);
    std::string f = root.read(kHost);
    f[3 * 425 + 70] ^= 0x5A;  // a byte of record 3's text
    EventLogRecord stray = SlotOf(f, 4);
    // As 14 % 10 is 4 and the check byte is made anew below, the record is valid in itself and
    // fits its slot. It is still skipped, because with the index at 5 slot 4 is due to hold
    // sequence 4.
    stray.sequence = 14;  // a record of another ring shape in slot 4
    stray.check = CalcCheckByte(reinterpret_cast<const uint8_t*>(&stray), 424);
    std::memcpy(&f[4 * 425], &stray, sizeof stray);
    root.write(kHost, f);
    std::vector<uint32_t> seen;
    for (const EventLogRecord& r : EventLogCollect(kPath, st))
        seen.push_back(r.sequence);
    EXPECT_EQ(seen, (std::vector<uint32_t>{5, 2, 1}));
}

TEST_F(EventLogFileTest, AnIndexNotSavedBeforeACrashIsTakenFromTheFile)
{
    EventLogState saved{400, 0, 0};
    Append(saved, 1, 10);
    // The copy moves on alone, so saved keeps index 10, as a restart would find it.
    EventLogState live = saved;
    Append(live, 11, 5);  // written, but the index of these was never saved
    EventLogCatchUp(kPath, saved);
    EXPECT_EQ(saved.writeIndex, 15);
    EXPECT_EQ(saved.count, 15);
    EventLogRecord next = Record(16);
    ASSERT_TRUE(EventLogAppend(kPath, saved, next));
    EXPECT_EQ(+next.sequence, 16) << "the records of before the crash are not overwritten";
    EXPECT_EQ(EventLogCollect(kPath, saved).size(), 16u);
}

TEST_F(EventLogFileTest, AFailedWriteLosesTheRecordButTheSequenceMovesOn)
{
    EventLogState st{400, 0, 0};
    Append(st, 1, 1);
    {
        qx::test::WriteLimit limit(1000);  // slot 5 lies beyond
        // Set by hand so that the next append takes sequence 5, whose slot starts at byte 5 * 425
        // = 2125.
        st.writeIndex = 4;
        EventLogRecord r = Record(5);
        EXPECT_FALSE(EventLogAppend(kPath, st, r));
    }
    // The index moves on even when the write fails, but count does not, so it still covers only
    // the record that was written.
    EXPECT_EQ(st.writeIndex, 5);
    EXPECT_EQ(st.count, 1);
}

// A writer appending and resizing is killed at random moments; after every
// kill each slot of the file is all zero or a whole record of a sequence
// that belongs to the slot, and the file is a whole number of slots.
[[noreturn]] void Writer(uint32_t seed)
{
    std::mt19937 rng(seed);
    const uint16_t sizes[] = {7, 20, 13, 400};
    // A killed writer leaves no state behind, so the ring size comes from the file (170000 / 425 =
    // 400, for instance) and the index from the catch-up.
    EventLogState st{static_cast<uint16_t>(FileGetSize(kPath) / 425), 0, 0};
    if (st.size == 0)
        st.size = sizes[0];
    EventLogCatchUp(kPath, st);
    for (uint32_t n = 0;; ++n) {
        EventLogRecord r = Record(n);
        EventLogAppend(kPath, st, r);
        // About one append in 50 is followed by a resize, so a kill can hit either. Size 0 is not
        // in the list, which lets the parent demand at least one slot.
        if (rng() % 50 == 0)
            EventLogResize(kPath, st, sizes[rng() % 4]);
    }
}

TEST_F(EventLogFileTest, EverySlotParsesAfterTheWriterIsKilled)
{
    ASSERT_TRUE(EventLogEnsureFile(kPath, 7));
    std::mt19937 rng(12345);
    for (int round = 0; round < 12; ++round) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // Writer never returns, so the child cannot run on into the parent's checks.
        if (pid == 0)
            Writer(rng());
        usleep(5000 + rng() % 40000);
        // SIGKILL cannot be caught, so the child gets no chance to finish a write. The waitpid
        // below makes sure that it is gone before the file is read.
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);

        const std::string f = root.read(kHost);
        ASSERT_EQ(f.size() % 425, 0u) << "round " << round;
        const uint32_t size = static_cast<uint32_t>(f.size() / 425);
        ASSERT_GT(size, 0u);
        for (uint32_t slot = 0; slot < size; ++slot) {
            const EventLogRecord r = SlotOf(f, slot);
            if (std::string(f, slot * 425, 425) == std::string(425, '\0'))
                continue;
            ASSERT_EQ(+r.check, CalcCheckByte(reinterpret_cast<const uint8_t*>(&r), 424))
                << "round " << round << " slot " << slot;
            ASSERT_EQ(+r.sequence % size, slot) << "round " << round;
        }
        // Starts from index 0, so the catch-up has only the file to go by. Record() gives times
        // from 1700000000 up, so a time of 0 would mean that an empty slot was served as a record.
        EventLogState st{static_cast<uint16_t>(size), 0, 0};
        EventLogCatchUp(kPath, st);
        for (const EventLogRecord& r : EventLogCollect(kPath, st))
            ASSERT_NE(+r.time, 0u);
    }
}

}  // namespace
