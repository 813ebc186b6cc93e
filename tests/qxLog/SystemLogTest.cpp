// The system log: the in-memory queue, the 10010-byte ring "\System.log",
// its reader, and the start-up log.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "LogTestSupport.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxFile/qxFile.h"
#include "qxLog/SystemLog.h"

namespace {

using qx::test::AllZero;
using qx::test::Slice;

// Host path of the file the code under test calls "\System.log"; the tests read and replace it
// through root, beside the log's own calls.
const char* const kLog = "/qxData/System.log";
// 18 characters, month before day, with the closing blank counted in. The expected records are
// built from this constant, so the clock must stand still while a test runs.
const std::string kStamp = "03/05/24 14:07:09 ";

// Slot n starts at byte 100 * n: slot 42 is bytes 4200 to 4299, and slot 99 ends at 9999, right
// before the trailer.
std::string Record(const std::string& file, uint32_t slot)
{
    return Slice(file, 100 * slot, 100);
}

// The 100 slots of 100 bytes fill bytes 0 to 9999, so the count starts at 10000 and the file ends
// at 10010.
std::string Trailer(const std::string& file)
{
    return Slice(file, 10000, 10);
}

// Builds the record expected for a text: 18 bytes of stamp, 80 of text and 2 of line end make the
// 100 bytes of a slot.
std::string Padded(const std::string& text)
{
    std::string t = text.substr(0, 80);
    t.resize(80, ' ');
    return kStamp + t + "\r\n";
}

class SystemLogTest : public qx::test::LogTest {};

// Logging and writing are two steps: the event waits in memory until the flush, which returns how
// many entries it wrote.
TEST_F(SystemLogTest, FirstEventCreatesTheWholeFile)
{
    LogSystemEvent("Power up");
    EXPECT_EQ(SystemLogQueueSize(), 1u);
    EXPECT_EQ(FlushSystemLogQueue(), 1u);
    EXPECT_EQ(SystemLogQueueSize(), 0u);
    const std::string f = Read(kLog);
    ASSERT_EQ(f.size(), 10010u);
    EXPECT_EQ(Record(f, 0), Padded("Power up"));
    // The count is decimal text, left-aligned and filled with blanks to ten columns.
    EXPECT_EQ(Trailer(f), "1         ");
    // Slots 1 to 99 exist from the first write on, as zero bytes and not as blanks, so the file
    // keeps one size from the start.
    EXPECT_TRUE(AllZero(Slice(f, 100, 9900)));
}

TEST_F(SystemLogTest, TextIsCutOrPaddedToEightyColumns)
{
    const std::string longText(120, 'L');
    const std::string exact(80, 'E');
    const struct {
        std::string text;
        std::string stored;
    } cases[] = {
        {longText, std::string(80, 'L')},
        {"short", "short" + std::string(75, ' ')},
        {exact, exact},
        {"", std::string(80, ' ')},
    };
    for (const auto& c : cases)
        LogSystemEvent(c.text.c_str());
    // One flush writes the four entries in the order they were logged, so case i lands in slot i.
    ASSERT_EQ(FlushSystemLogQueue(), 4u);
    const std::string f = Read(kLog);
    for (uint32_t i = 0; i < 4; ++i) {
        const std::string r = Record(f, i);
        EXPECT_EQ(r.substr(0, 18), kStamp) << i;
        EXPECT_EQ(r.substr(18, 80), cases[i].stored) << i;
        EXPECT_EQ(r.substr(98), "\r\n") << i;
    }
    EXPECT_EQ(Trailer(f), "4         ");
}

// The count runs on past 100 and the slot is the count before the write modulo 100. Event 100
// finds a count of 100, goes to slot 0 and leaves 101 in the trailer.
TEST_F(SystemLogTest, RecordOneHundredAndOneOverwritesSlotZero)
{
    for (int i = 0; i < 101; ++i) {
        const std::string t = "event " + std::to_string(i);
        LogSystemEvent(t.c_str());
        // Flushed one by one because the queue holds 100 entries: 101 events left waiting would
        // push out event 0 before it reached the file.
        ASSERT_EQ(FlushSystemLogQueue(), 1u);
    }
    const std::string f = Read(kLog);
    ASSERT_EQ(f.size(), 10010u);
    EXPECT_EQ(Record(f, 0), Padded("event 100"));
    EXPECT_EQ(Record(f, 1), Padded("event 1"));
    EXPECT_EQ(Record(f, 99), Padded("event 99"));
    EXPECT_EQ(Trailer(f), "101       ");

    char buf[100];
    // Index 0 is the newest record. With a count of 101 it is number 100, in slot 0; index 99 is
    // number 1, in slot 1, the oldest one left.
    ASSERT_EQ(ReadSystemLogRecord(0, buf), 100u);
    EXPECT_EQ(std::string(buf, 100), Padded("event 100"));
    ASSERT_EQ(ReadSystemLogRecord(99, buf), 100u);
    EXPECT_EQ(std::string(buf, 100), Padded("event 1"));
}

// A full queue gives up its oldest entry for the new one: of 150 events the first 50 are gone, and
// "queued 50" becomes the first record.
TEST_F(SystemLogTest, QueueKeepsTheNewestHundred)
{
    for (int i = 0; i < 150; ++i) {
        const std::string t = "queued " + std::to_string(i);
        LogSystemEvent(t.c_str());
    }
    EXPECT_EQ(SystemLogQueueSize(), 100u);
    EXPECT_EQ(FlushSystemLogQueue(), 100u);
    const std::string f = Read(kLog);
    EXPECT_EQ(Record(f, 0), Padded("queued 50"));
    EXPECT_EQ(Record(f, 99), Padded("queued 149"));
    // The trailer counts records written, so the 50 dropped events leave no trace in it.
    EXPECT_EQ(Trailer(f), "100       ");
}

TEST_F(SystemLogTest, ReaderCountsBackFromTheNewest)
{
    char buf[100];
    EXPECT_EQ(ReadSystemLogRecord(0, buf), 0u);  // no file yet
    for (const char* t : {"one", "two", "three"})
        LogSystemEvent(t);
    FlushSystemLogQueue();
    ASSERT_EQ(ReadSystemLogRecord(0, buf), 100u);
    EXPECT_EQ(std::string(buf, 100), Padded("three"));
    ASSERT_EQ(ReadSystemLogRecord(2, buf), 100u);
    EXPECT_EQ(std::string(buf, 100), Padded("one"));
    // Three records exist, so index 3 has nothing behind it; index 100 is past the last slot of
    // the ring.
    EXPECT_EQ(ReadSystemLogRecord(3, buf), 0u);
    EXPECT_EQ(ReadSystemLogRecord(100, buf), 0u);
    // A buffer one byte short of a record gets 0 back, not a cut record.
    EXPECT_EQ(ReadSystemLogRecord(0, buf, 99), 0u);
    EXPECT_EQ(ReadSystemLogRecord(0, nullptr), 0u);
    EXPECT_EQ(SystemLogRecordSize(), 100u);
}

// The count comes from the file, whatever wrote it: blanks in front are
// skipped, a trailer without digits counts as 0.
TEST_F(SystemLogTest, TrailerOfAnExistingFileIsParsed)
{
    std::string f(10010, '\0');
    f.replace(10000, 10, "  42      ");
    root.write(kLog, f);
    LogSystemEvent("after 42");
    FlushSystemLogQueue();
    f = Read(kLog);
    // The parsed 42 is both the number of records so far and the next slot, so the new record goes
    // to slot 42 and the count becomes 43.
    EXPECT_EQ(Record(f, 42), Padded("after 42"));
    EXPECT_EQ(Trailer(f), "43        ");

    // The replacement is ten bytes long as well, so the file keeps its 10010 bytes and the trailer
    // text is what differs.
    f.replace(10000, 10, "garbage!!!");
    root.write(kLog, f);
    LogSystemEvent("restart");
    FlushSystemLogQueue();
    f = Read(kLog);
    EXPECT_EQ(Record(f, 0), Padded("restart"));
    EXPECT_EQ(Trailer(f), "1         ");
}

// An entry the file layer cannot write stays queued for the next write.
TEST_F(SystemLogTest, UnwritableLogKeepsTheQueue)
{
    // A directory under the log's name keeps the file from being opened for writing.
    ASSERT_TRUE(DirCreate("\\System.log"));
    LogSystemEvent("kept one");
    LogSystemEvent("kept two");
    EXPECT_EQ(FlushSystemLogQueue(), 0u);
    EXPECT_EQ(SystemLogQueueSize(), 2u);
    // Once the directory is gone, the next flush can create the file and write both entries in
    // their old order.
    ASSERT_TRUE(DirDelete("\\System.log"));
    ASSERT_FALSE(root.exists(kLog));
    EXPECT_EQ(FlushSystemLogQueue(), 2u);
    const std::string f = Read(kLog);
    EXPECT_EQ(Record(f, 0), Padded("kept one"));
    EXPECT_EQ(Record(f, 1), Padded("kept two"));
}

// Checks the entries in the queue without writing a file; they are popped oldest first, in the
// order of the three calls.
TEST_F(SystemLogTest, ExceptionForms)
{
    LogException("divide by zero");
    LogRegisterException("bad type", 3, 4, 65535);
    NVX_String wide(L"wide text");
    LogSystemEvent(wide);
    SystemLogEntry e;
    ASSERT_TRUE(PopSystemLogEntry(&e));
    EXPECT_EQ(e.text, "Exception: divide by zero");
    EXPECT_EQ(e.when.month, 3);
    EXPECT_EQ(e.when.day, 5);
    EXPECT_EQ(e.when.year, 24);
    ASSERT_TRUE(PopSystemLogEntry(&e));
    // The three numbers are joined by dots after the text; 65535, the largest 16-bit value, must
    // not come out negative.
    EXPECT_EQ(e.text, "Exception: bad type - 3.4.65535");
    ASSERT_TRUE(PopSystemLogEntry(&e));
    EXPECT_EQ(e.text, "wide text");
    EXPECT_FALSE(PopSystemLogEntry(&e));
}

TEST_F(SystemLogTest, IfLogExistsQueuesOnlyWithAFile)
{
    // With no log file the event is thrown away, not kept for later.
    LogSystemEventIfLogExists("not queued");
    EXPECT_EQ(SystemLogQueueSize(), 0u);
    LogSystemEvent("makes the file");
    FlushSystemLogQueue();
    LogSystemEventIfLogExists("queued");
    SystemLogEntry e;
    ASSERT_TRUE(PopSystemLogEntry(&e));
    EXPECT_EQ(e.text, "queued");
}

// Every event asks the configuration-write service for the System app's
// write; without a service the event is only queued.
class CountingService : public WriteCfgService {
public:
    bool RegisterApp(CqxBaseApp*) override { return true; }
    bool Schedule(CqxBaseApp*, uint32_t) override { return true; }
    bool StopFileWrite(CqxBaseApp*) override { return true; }
    // Counts the requests and writes nothing, so the entries stay in the queue for the test to
    // count.
    void SystemLogQueued() override { ++queued; }
    std::atomic<int> queued{0};
};

TEST_F(SystemLogTest, EventsAskForTheSystemAppsWrite)
{
    CountingService s;
    LogSystemEvent("before");
    SetWriteCfgService(&s);
    LogSystemEvent("with service");
    LogException("also");
    // The service is a local object, so it must be unregistered before the test returns, or later
    // events would call into a dead one.
    SetWriteCfgService(nullptr);
    // Two requests for three queued entries: "before" was logged while no service was set.
    EXPECT_EQ(s.queued.load(), 2);
    EXPECT_EQ(SystemLogQueueSize(), 3u);
}

// Any thread logs; the drain runs beside them. Nothing is torn or lost
// while the queue has room.
TEST_F(SystemLogTest, ThreadsLogWhileTheQueueIsDrained)
{
    // 4 * 20 = 80 entries fit into the queue of 100 even if the drain never gets a turn, so a
    // missing one can't be put down to overflow.
    constexpr int kThreads = 4, kEach = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string s = "t" + std::to_string(t) + " " + std::to_string(i);
                LogSystemEvent(s.c_str());
            }
        });
    uint32_t written = 0;
    for (int i = 0; i < 50; ++i)
        written += FlushSystemLogQueue();
    for (auto& th : threads)
        th.join();
    // Entries logged after the last pass of the loop are still queued; with the writers joined,
    // this flush takes the rest and the sum must be 80.
    written += FlushSystemLogQueue();
    EXPECT_EQ(written, static_cast<uint32_t>(kThreads * kEach));
    uint32_t count = 0;
    // The file's own count must agree with the sum of the flush results.
    ASSERT_TRUE(qx::test::TrailerWellFormed(Trailer(Read(kLog)), &count));
    EXPECT_EQ(count, static_cast<uint32_t>(kThreads * kEach));
}

TEST_F(SystemLogTest, StartupLogIsRebuiltEachStart)
{
    // Leftover text from an earlier start, which must not show up in the new log.
    root.write("/qxData/Startup.log", "old start\n");
    DeleteStartupLog();
    EXPECT_FALSE(root.exists("/qxData/Startup.log"));
    LogStartupEvent("System Startup.");
    const std::string longLine(600, 'x');
    LogStartupEvent(longLine.c_str());
    // Unlike the system log, lines are appended straight to the file without a flush, end in a
    // bare newline and are not cut: the 600 characters come back whole.
    EXPECT_EQ(Read("/qxData/Startup.log"), kStamp + "System Startup.\n" + kStamp + longLine + "\n");
}

}  // namespace
