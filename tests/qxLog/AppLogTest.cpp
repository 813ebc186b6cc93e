// Per-app ring logs: geometry, first and continuation lines, wrap, resize,
// entries written again over their own slots, and the pending-line queue.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "LogTestSupport.h"
#include "qxFile/qxFile.h"
#include "qxCommon/TimeUtils.h"
#include "qxLog/qxAppLog.h"

namespace {

using qx::test::AllZero;
using qx::test::Slice;

const char* const kFile = "/qxData/Comm-1/Comm.log";
const std::string kStamp = "03/05/24 14:07:09.123 ";

class AppLogTest : public qx::test::LogTest {
protected:
    std::string File() const { return Read(kFile); }
    std::string Slot(uint32_t s) const { return Slice(File(), 100 * s, 100); }
    std::string TrailerAt(uint32_t capacity) const { return Slice(File(), 100 * capacity, 10); }
};

std::string Chars(size_t n, size_t from = 0)
{
    std::string s;
    for (size_t i = from; i < from + n; ++i)
        s += static_cast<char>('A' + i % 26);
    return s;
}

std::string FirstLine(const std::string& text)
{
    std::string t = text;
    t.resize(76, '\0');
    return kStamp + t + "\r\n";
}

std::string Continuation(const std::string& text)
{
    std::string t = text;
    t.resize(80, '\0');
    return std::string(18, ' ') + t + "\r\n";
}

TEST_F(AppLogTest, NewLogIsItsSlotsAndAZeroTrailer)
{
    CqxAppLog log("\\Comm-1", "Comm.log", 50);
    EXPECT_EQ(log.GetCapacity(), 50u);
    EXPECT_EQ(log.GetFileSize(), 5010u);
    EXPECT_EQ(log.GetTrailerOffset(), 5000u);
    EXPECT_EQ(log.GetPath(), NVX_String(L"\\qxData\\Comm-1\\Comm.log"));
    const std::string f = File();
    ASSERT_EQ(f.size(), 5010u);
    EXPECT_TRUE(AllZero(f.substr(0, 5000)));
    EXPECT_EQ(f.substr(5000), "0         ");

    CqxAppLog one("\\Comm-1\\One.log", 0);  // 0 slots taken as 1
    EXPECT_EQ(root.read("/qxData/Comm-1/One.log").size(), 110u);
}

TEST_F(AppLogTest, ShortEntryFillsOneSlotWithNulPadding)
{
    CqxAppLog log("\\Comm-1", "Comm.log", 50);
    log.Write("Response Size 12");
    EXPECT_EQ(Slot(0), FirstLine("Response Size 12"));
    EXPECT_EQ(TrailerAt(50), "1         ");
    EXPECT_EQ(log.GetNextRecord(), 1u);
    log.Write("");
    EXPECT_EQ(TrailerAt(50), "1         ");
    log.Write(nullptr);
    EXPECT_EQ(TrailerAt(50), "1         ");
}

// Records per entry: the first line takes 76 characters, each continuation
// 80, and no line reaches past its slot.
TEST_F(AppLogTest, LongEntriesContinueInTheFollowingSlots)
{
    const struct {
        size_t length;
        uint32_t records;
    } cases[] = {{1, 1}, {76, 1}, {77, 2}, {156, 2}, {157, 3}, {160, 3}, {200, 3}, {236, 3}, {237, 4}};
    for (const auto& c : cases) {
        DirDelete("\\Comm-1");
        CqxAppLog log("\\Comm-1", "Comm.log", 10);
        log.Write("before");  // slot 0
        const std::string text = Chars(c.length);
        log.Write(text.c_str());
        log.Write("after");
        SCOPED_TRACE(c.length);
        EXPECT_EQ(Slot(0), FirstLine("before"));
        EXPECT_EQ(Slot(1), FirstLine(text.substr(0, 76)));
        for (uint32_t r = 1; r < c.records; ++r)
            EXPECT_EQ(Slot(1 + r), Continuation(text.substr(76 + 80 * (r - 1), 80)));
        EXPECT_EQ(Slot(1 + c.records), FirstLine("after"));
        std::string expected = std::to_string(c.records + 2);
        expected.resize(10, ' ');
        EXPECT_EQ(TrailerAt(10), expected);
    }
}

TEST_F(AppLogTest, TwoHundredCharactersTakeThreeRecords)
{
    CqxAppLog log("\\Comm-1", "Comm.log", 50);
    const std::string text = Chars(200);
    log.Write(text.c_str());
    EXPECT_EQ(Slot(0), FirstLine(text.substr(0, 76)));
    EXPECT_EQ(Slot(1), Continuation(text.substr(76, 80)));
    EXPECT_EQ(Slot(2), Continuation(text.substr(156)));
    EXPECT_EQ(Slot(2).substr(18 + 44, 36), std::string(36, '\0'));
    EXPECT_EQ(TrailerAt(50), "3         ");
}

// The full first line used to need 104 bytes; it must leave the next slot
// alone.
TEST_F(AppLogTest, FullFirstLineDoesNotTouchTheNextSlot)
{
    CqxAppLog log("\\Comm-1", "Comm.log", 2);
    log.Write("slot zero");
    log.Write("slot one");
    log.Write(Chars(76).c_str());  // wraps to slot 0
    EXPECT_EQ(Slot(0), FirstLine(Chars(76)));
    EXPECT_EQ(Slot(1), FirstLine("slot one"));
    EXPECT_EQ(TrailerAt(2), "3         ");
    EXPECT_EQ(File().size(), 210u);
}

TEST_F(AppLogTest, EntryFiftyOneOfFiftyWrapsToSlotZero)
{
    CqxAppLog log("\\Comm-1", "Comm.log", 50);
    for (int i = 0; i < 51; ++i)
        log.Write(("line " + std::to_string(i)).c_str());
    EXPECT_EQ(Slot(0), FirstLine("line 50"));
    EXPECT_EQ(Slot(1), FirstLine("line 1"));
    EXPECT_EQ(TrailerAt(50), "51        ");
    EXPECT_EQ(File().size(), 5010u);
}

TEST_F(AppLogTest, ReopenedLogGoesOnCounting)
{
    {
        CqxAppLog log("\\Comm-1", "Comm.log", 5);
        log.Write("first run");
    }
    CqxAppLog again("\\Comm-1", "Comm.log", 5);
    EXPECT_EQ(again.GetNextRecord(), 1u);
    again.Write("second run");
    EXPECT_EQ(Slot(0), FirstLine("first run"));
    EXPECT_EQ(Slot(1), FirstLine("second run"));
    EXPECT_EQ(TrailerAt(5), "2         ");
}

TEST_F(AppLogTest, GrowingKeepsTheCountAndMovesTheTrailer)
{
    CqxAppLog log("\\Comm-1", "Comm.log", 100);
    for (int i = 0; i < 7; ++i)
        log.Write(("line " + std::to_string(i)).c_str());
    ASSERT_TRUE(log.Resize(200));
    const std::string f = File();
    ASSERT_EQ(f.size(), 20010u);
    EXPECT_EQ(f.substr(20000), "7         ");
    EXPECT_TRUE(AllZero(f.substr(10000, 10)));  // the old trailer
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(Slot(i), FirstLine("line " + std::to_string(i)));
    EXPECT_EQ(log.GetNextRecord(), 7u);
    log.Write("line 7");
    EXPECT_EQ(Slot(7), FirstLine("line 7"));
    EXPECT_EQ(TrailerAt(200), "8         ");
}

// A ring that wrapped: every kept record lands in the slot its number
// names in the new ring; a shrink keeps the newest.
TEST_F(AppLogTest, ResizingKeepsTheNewestLines)
{
    CqxAppLog log("\\Comm-1", "Comm.log", 10);
    for (int i = 0; i < 25; ++i)
        log.Write(("line " + std::to_string(i)).c_str());
    ASSERT_TRUE(log.Resize(4));
    ASSERT_EQ(File().size(), 410u);
    EXPECT_EQ(TrailerAt(4), "25        ");
    for (int r = 21; r < 25; ++r)
        EXPECT_EQ(Slot(r % 4), FirstLine("line " + std::to_string(r))) << r;
    log.Write("line 25");  // replaces the oldest, line 21
    EXPECT_EQ(Slot(1), FirstLine("line 25"));

    // The slot the next record would take (line 22's) is not carried over:
    // after a crash it may hold a line that was never counted.
    ASSERT_TRUE(log.Resize(8));
    ASSERT_EQ(File().size(), 810u);
    EXPECT_EQ(TrailerAt(8), "26        ");
    for (int r = 23; r < 26; ++r)
        EXPECT_EQ(Slot(r % 8), FirstLine("line " + std::to_string(r))) << r;
    for (int s : {2, 3, 4, 5, 6})
        EXPECT_TRUE(AllZero(Slot(s))) << s;
}

// A crash between a line and its count leaves the line in the slot of the
// next record; a resize must not carry it into the new ring as an old one.
TEST_F(AppLogTest, ResizeLeavesAnUncountedLineBehind)
{
    CqxAppLog log("\\Comm-1", "Comm.log", 4);
    for (int i = 0; i < 6; ++i)
        log.Write(("line " + std::to_string(i)).c_str());
    std::string f = File();
    f.replace(200, 100, FirstLine("never counted"));  // record 6 in slot 2, trailer still 6
    root.write(kFile, f);
    ASSERT_TRUE(log.Resize(8));
    EXPECT_EQ(TrailerAt(8), "6         ");
    for (int r = 3; r < 6; ++r)
        EXPECT_EQ(Slot(r), FirstLine("line " + std::to_string(r))) << r;
    for (int s : {0, 1, 2, 6, 7})
        EXPECT_TRUE(AllZero(Slot(s))) << s;
}

TEST_F(AppLogTest, SetPathTakesTheGeometryOfAnExistingFile)
{
    {
        CqxAppLog made("\\Keys.log", 30);
        made.Write("key 1");
    }
    CqxAppLog log;
    EXPECT_EQ(log.SetPath("\\Missing.log"), 0);
    EXPECT_EQ(log.SetPath("\\Keys.log"), 1);
    EXPECT_EQ(log.GetCapacity(), 30u);
    EXPECT_EQ(log.GetTrailerOffset(), 3000u);
    EXPECT_EQ(log.GetNextRecord(), 1u);
    log.Write("key 2");
    const std::string f = Read("/qxData/Keys.log");
    EXPECT_EQ(Slice(f, 100, 100), FirstLine("key 2"));
    EXPECT_EQ(Slice(f, 3000, 10), "2         ");
}

// Files that do not hold what the log expects: nothing is written.
TEST_F(AppLogTest, UnusableFilesAreLeftAlone)
{
    CqxAppLog noFile;
    noFile.Write("nowhere");  // no path, no geometry
    EXPECT_FALSE(noFile.Resize(5));

    CqxAppLog refused("..\\..\\escape.log", 5);
    EXPECT_TRUE(refused.GetPath().IsEmpty());
    refused.Write("nowhere");

    CqxAppLog log("\\Comm-1", "Comm.log", 5);
    root.write(kFile, std::string(100, 'x'));  // cut short behind the log's back
    log.Write("lost");
    EXPECT_EQ(File(), std::string(100, 'x'));

    root.write("/qxData/Tiny.log", "abc");
    CqxAppLog tiny;
    EXPECT_EQ(tiny.SetPath("\\Tiny.log"), 1);
    EXPECT_EQ(tiny.GetCapacity(), 0u);
    tiny.Write("lost");
    EXPECT_EQ(Read("/qxData/Tiny.log"), "abc");
    ASSERT_TRUE(tiny.Resize(3));  // re-shaped into a ring
    EXPECT_EQ(Read("/qxData/Tiny.log").size(), 310u);
}

TEST_F(AppLogTest, WriteAtSeeksUnlessToldNotTo)
{
    root.write("/qxData/raw.bin", "0123456789");
    NVX_String p(L"\\raw.bin");
    OSAL_FILE f = FileOpen(p);
    ASSERT_TRUE(FileHandleValid(f));
    EXPECT_EQ(CqxAppLog::WriteAt(f, "ab", 2, 4), 2u);
    EXPECT_EQ(CqxAppLog::WriteAt(f, "c", 1, -1), 1u);
    EXPECT_EQ(CqxAppLog::WriteAt(f, "z", 1, -5), 0u);
    FileClose(f);
    EXPECT_EQ(Read("/qxData/raw.bin"), "0123abc789");
}

TEST_F(AppLogTest, PendingLinesComeOutOldestFirstAndCut)
{
    CqxAppLog log;
    char buf[10];
    EXPECT_EQ(log.Dequeue(buf, sizeof buf), 0);
    log.Enqueue("a longer line than ten");
    log.Enqueue("short");
    EXPECT_EQ(log.Dequeue(buf, 0), 0);  // nothing taken
    ASSERT_EQ(log.Dequeue(buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "a longer ");
    ASSERT_EQ(log.Dequeue(buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "short");
    EXPECT_EQ(log.Dequeue(buf, sizeof buf), 0);
}

// Producers on other threads hand lines over; the owner writes them.
TEST_F(AppLogTest, LinesHandedOverFromOtherThreads)
{
    CqxAppLog log("\\Security.log", 100);
    constexpr int kThreads = 3, kEach = 30;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&log, t] {
            for (int i = 0; i < kEach; ++i)
                log.Enqueue(("user" + std::to_string(t) + " line " + std::to_string(i)).c_str());
        });
    int written = 0;
    char line[200];
    auto drain = [&] {
        while (log.Dequeue(line, sizeof line)) {
            log.Write(line);
            ++written;
        }
    };
    for (int i = 0; i < 20; ++i)
        drain();
    for (auto& p : producers)
        p.join();
    drain();
    EXPECT_EQ(written, kThreads * kEach);
    EXPECT_EQ(log.GetNextRecord(), static_cast<uint32_t>(kThreads * kEach));
}

// An entry given its slots is written again in place, the trailer left
// alone, as long as the ring has not moved past it.
TEST_F(AppLogTest, AnEntryIsWrittenAgainOverItsOwnSlots)
{
    CqxAppLog log("\\Comm-1", "Comm.log", 10);
    AppLogStamp stamp;
    stamp.seconds = GetLocalSeconds(&stamp.ms);
    log.Write("before");
    uint32_t first = 99;
    ASSERT_TRUE(log.WriteEntry("short", 2, stamp, &first));
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(Slot(1), FirstLine("short"));
    EXPECT_EQ(Slot(2), Continuation(""));  // the slot it keeps for later
    log.Write("after");
    EXPECT_EQ(TrailerAt(10), "4         ");

    const std::string longer = "short" + Chars(120);
    EXPECT_TRUE(log.RewriteEntry(1, 2, longer.c_str(), stamp));
    EXPECT_EQ(Slot(1), FirstLine(longer.substr(0, 76)));
    EXPECT_EQ(Slot(2), Continuation(longer.substr(76)));
    EXPECT_EQ(Slot(3), FirstLine("after"));
    EXPECT_EQ(TrailerAt(10), "4         ");
    // More than its slots hold: nothing written.
    EXPECT_FALSE(log.RewriteEntry(1, 2, Chars(157).c_str(), stamp));
    EXPECT_EQ(Slot(1), FirstLine(longer.substr(0, 76)));
    EXPECT_EQ(CqxAppLog::EntrySlots(156), 2u);
    EXPECT_EQ(CqxAppLog::EntrySlots(157), 3u);

    // Still whole in the ring with ten records after its first slot ...
    for (int i = 0; i < 6; ++i)
        log.Write("more");
    EXPECT_EQ(TrailerAt(10), "10        ");
    EXPECT_TRUE(log.RewriteEntry(1, 2, "again", stamp));
    log.Write("tenth");
    EXPECT_TRUE(log.RewriteEntry(1, 2, "again", stamp));
    // ... but not once its first slot holds a newer record.
    log.Write("eleventh");
    EXPECT_FALSE(log.RewriteEntry(1, 2, "over", stamp));
    EXPECT_EQ(Slot(1), FirstLine("eleventh"));
    EXPECT_EQ(Slot(2), Continuation(""));
    // Nor records not written yet.
    EXPECT_FALSE(log.RewriteEntry(12, 1, "ahead", stamp));
}

}  // namespace
