// The host download: block order, lengths and counts of a whole download,
// 155-byte events, a download of megabytes, and a record that cannot be
// read.
#include <fstream>

#include "BlogRegisterFixture.h"
#include "BlogStream.h"

namespace qx::blogtest {
namespace {

// The request as the own protocol's XPacket record carries it.
BatchLogRequest Request(uint8_t operation, uint8_t opcode = 21)
{
    uint8_t record[kBlogRequestRecordBytes] = {};
    record[4] = 0;
    record[5] = opcode;
    record[6] = operation;
    std::memset(record + 9, 0xFF, 24);
    BatchLogRequest r{};
    EXPECT_TRUE(BatchLogRequestFromRecord(record, sizeof record, &r));
    EXPECT_FALSE(BatchLogRequestFromRecord(record, sizeof record - 1, &r));
    return r;
}

class BlogDownloadTest : public BlogRegTest {
protected:
    // The download files (group 1: a log of 1080-byte records and a log
    // of one column), group 1 enabled (rings made) and its batch stopped.
    void StartFull(uint32_t capacity)
    {
        WriteDownloadFiles(root, kDir, capacity, Input(0));
        SetClock(At(3, 10, 26, 10, 0, 0));
        StartBlog();
        ASSERT_EQ(Set<int8_t>(0, 10, 1), 1);  // enabled: rings made, a batch started
        ASSERT_EQ(Set<int8_t>(0, 90, 1), 1);
    }
    // count records appended straight into log 1's ring.
    void Fill(uint32_t count)
    {
        Locked([&](cBatchLogApp& b) {
            QTR* ring = b.LogRing(0, 0);
            ASSERT_NE(ring, nullptr);
            ASSERT_TRUE(AppendDownloadRecords(*ring, count, now));
        });
    }
    std::string Download(const BatchLogRequest& r, uint32_t* answered = nullptr)
    {
        SpoolBuffer spool("\\BlogSpool");
        uint32_t n = 0;
        Locked([&](cBatchLogApp& b) { n = b.HostDownload(r, spool); });
        if (answered != nullptr)
            *answered = n;
        std::string bytes(spool.Size(), '\0');
        spool.Rewind();
        EXPECT_EQ(spool.Read(bytes.data(), spool.Size()), spool.Size());
        return bytes;
    }
};

TEST_F(BlogDownloadTest, AWholeDownloadOfMegabytesArrivesInBlockOrder)
{
    StartFull(2000);
    const uint32_t kept = Get<uint32_t>(2, 300);  // the records of the batch
    Fill(2000 - kept);
    uint32_t answered = 0;
    const std::string bytes = Download(Request(126), &answered);
    EXPECT_EQ(answered, bytes.size());
    EXPECT_GT(bytes.size(), 2000u * 1080u);
    BlogStream s;
    ASSERT_TRUE(s.Parse(bytes)) << s.error;
    EXPECT_EQ(s.operation, 126);
    ASSERT_EQ(s.groupCount, 2u);
    ASSERT_EQ(s.groups.size(), 2u);
    ASSERT_EQ(s.groups[0].logs.size(), 2u);
    const BlogStream::Log& log = s.groups[0].logs[0];
    EXPECT_EQ(log.columns, 50u);
    EXPECT_EQ(log.strings, 20u);
    EXPECT_EQ(log.records, 2000u);
    EXPECT_EQ(log.recordSize, 1080u);
    // Oldest first: the last record carries the last value written.
    double last = 0;
    std::memcpy(&last, log.recordBytes.back().data() + 40, 8);
    EXPECT_EQ(last, 2000.0 - kept - 1);
    EXPECT_EQ(s.groups[0].logs[1].recordSize, BatchRecordSize(1, 0));
    // Group 2 is disabled and has no rings: empty record headers.
    ASSERT_EQ(s.groups[1].logs.size(), 1u);
    EXPECT_EQ(s.groups[1].logs[0].records, 0u);
    EXPECT_EQ(s.groups[1].logs[0].recordSize, 0u);
    EXPECT_EQ(s.groups[1].name, "Group-02");
}

TEST_F(BlogDownloadTest, AnUnreadableRecordLeavesTheStreamParseable)
{
    StartFull(100);
    Fill(30);
    const uint32_t held = Get<uint32_t>(2, 300);
    // Slot 7's bytes changed: its CRC no longer matches.
    const std::string path = root.host(std::string(kDir) + "Log_01_01.dat");
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(7 * 1080 + 100);
        f.put('\x5A');
    }
    const std::string bytes = Download(Request(126));
    BlogStream s;
    ASSERT_TRUE(s.Parse(bytes)) << s.error;
    EXPECT_EQ(s.groups[0].logs[0].records, held - 1);
}

// A ring that wrapped: every located range, a reversed one too, is bounded
// by what the ring holds, and the header's count is what follows.
TEST_F(BlogDownloadTest, RecordRangesAreBoundedByTheRing)
{
    StartFull(50);
    Fill(80);
    ASSERT_EQ(Get<uint32_t>(2, 300), 50u);
    const uint32_t head = Get<uint32_t>(2, 600);
    const struct {
        uint32_t first, last, records;
    } rows[] = {{0xFFFFFFFFu, 0xFFFFFFFFu, 50}, {0, 0xFFFFFFFFu, 50}, {head - 10, head - 1, 10},
                {head - 1, head - 10, 0}};
    for (const auto& r : rows) {
        BatchLogRequest q = Request(124);
        q.firstGroup = q.lastGroup = 0;
        q.firstLog = q.lastLog = 0;
        q.first = r.first;
        q.last = r.last;
        const std::string bytes = Download(q);
        ASSERT_GE(bytes.size(), 149u + 16u + 20u);
        uint32_t count = 0;
        std::memcpy(&count, bytes.data() + 149 + 16 + 12, 4);
        EXPECT_LE(count, 50u) << r.first;
        if (r.records != 0) {
            EXPECT_EQ(count, r.records) << r.first << " " << r.last;
        }
        EXPECT_EQ(bytes.size(), 149u + 16u + 20u + count * 1080u) << r.first;
    }
}

TEST_F(BlogDownloadTest, EventsAre155BytesWithTheirCauseText)
{
    StartFull(100);
    const std::string bytes = Download(Request(125));
    BlogStream s;
    ASSERT_TRUE(s.Parse(bytes)) << s.error;
    EXPECT_EQ(s.operation, 125);
    ASSERT_EQ(s.events.size(), Get<uint16_t>(1, 9));
    for (const std::string& e : s.events) {
        BatchEventRecord r{};
        std::memcpy(&r, e.data(), sizeof r);
        char text[32];
        cBatchLogApp::SelectListItem(cBatchLogApp::kCauseList, r.cause, text);
        EXPECT_STREQ(reinterpret_cast<const char*>(r.reserved), text);
        EXPECT_EQ(e.substr(123), std::string(32, '\0'));
    }
    EXPECT_EQ(s.events.back().substr(91, 10), std::string("Group Stop"));
}

TEST_F(BlogDownloadTest, BlockRegistersAndOperationsOutsideTheRange)
{
    StartFull(100);
    const struct {
        uint8_t array;
        uint16_t index;
        int size;
    } rows[] = {{91, 0, 149}, {92, 0, 91 + 16 + 16}, {93, 0, 800 + 32 * 70}, {93, 1, 800 + 32}, {92, 10, 0}};
    for (const auto& r : rows) {
        uint8_t buf[4000] = {};
        EXPECT_EQ(AppRegisterGet(kBlog, r.array, r.index, buf, sizeof buf), r.size) << int(r.array);
        if (r.size != 0) {
            uint32_t first = 0;
            std::memcpy(&first, buf, 4);
            EXPECT_EQ(first, r.array == 93 ? 800u : static_cast<uint32_t>(r.array == 91 ? 149 : 91));
        }
    }
    uint8_t app[149] = {};
    ASSERT_EQ(AppRegisterGet(kBlog, 91, 0, app, sizeof app), 149);
    EXPECT_EQ(app[8], 0);
    EXPECT_EQ(app[49], 2);
    for (uint8_t op : {121, 127, 0, 255}) {
        uint32_t n = 1;
        EXPECT_TRUE(Download(Request(op), &n).empty());
        EXPECT_EQ(n, 0u);
    }
    // Array 8 without the in-process request, and from a host: refused.
    uint8_t buf[3040] = {};
    EXPECT_EQ(AppRegisterGet(kBlog, 8, 0, buf, sizeof buf), 0);
    EXPECT_EQ(AppRegisterGet(kBlog, 8, 0, buf, sizeof buf, RegOrigin::Host), 0);
}

}  // namespace
}  // namespace qx::blogtest
