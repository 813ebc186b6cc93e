// A host over the own protocol on TCP configures a batch log group through
// its registers and reads each write's event back from "BlogEvt", and
// downloads the app (XPacket methods 21-23) in windows of a multi-megabyte
// answer.
#include <zlib.h>

#include <array>
#include <cstring>
#include <string>

#include "../commApp/qxTcpProtocol/QxDeviceFixture.h"
#include "BlogBytes.h"
#include "BlogStream.h"
#include "batchLog/BatchLogApp.h"
#include "batchLog/BatchLogLayouts.h"
#include "batchLog/BatchLogLibrary.h"
#include "qxCommon/AppLock.h"

namespace qx::blogtest {
namespace {

using qx::test::QxDeviceTest;

constexpr uint8_t kBlogSlot = 7;

std::string Bytes(const void* p, size_t n)
{
    return std::string(static_cast<const char*>(p), n);
}
std::string Text32(const char* t)
{
    std::string s(32, '\0');
    std::memcpy(s.data(), t, std::strlen(t));
    return s;
}
std::string Trim(const std::string& s)
{
    return s.substr(0, strnlen(s.data(), s.size()));
}

class BlogHostTest : public QxDeviceTest {
protected:
    void BeforeStart() override { RegisterBatchLogLibrary(); }
    std::vector<qx::test::TableRow> TableRows() override
    {
        auto rows = QxDeviceTest::TableRows();
        rows.push_back({kBatchLogAppType, ""});
        return rows;
    }
};

TEST_F(BlogHostTest, AHostConfiguresAGroupAndReadsEachWritesEvent)
{
    ASSERT_EQ(GetAppType(kBlogSlot), kBatchLogAppType);
    auto host = Connect(qx::test::kWriteCode);
    ASSERT_TRUE(host && host->ok());
    const Register input{qx::test::kHoldSlot, 0, 1};
    const uint16_t kind = kColSum;
    const uint8_t on = 1, hour = kTrigHour;
    const uint32_t capacity = 75;
    const struct {
        const char* what;
        uint8_t array;
        uint16_t index;
        std::string value;
        uint32_t cause;
        const char* causeText;
        const char* oldText;
        const char* newText;
    } rows[] = {
        {"column register", 5, 5000, Bytes(&input, 4), 57, "Group Log Value Address", "0.0.0", "4.0.1"},
        {"column kind", 1, 5000, Bytes(&kind, 2), 55, "Group Log Value Trigger", "Mean", "Sum"},
        {"column name", 6, 5000, Text32("Flow*Total"), 56, "Group Log Value Name", "Data-01", "Flow_Total"},
        {"enable", 0, 10, Bytes(&on, 1), 10, "Group Enable", "Disabled", "Enabled"},
        {"trigger", 0, 20, Bytes(&hour, 1), 14, "Group Trigger Type", "Manual", "Hour"},
        {"capacity", 2, 30, Bytes(&capacity, 4), 19, "Group Log Record Capacity", "100", "75"},
    };
    for (const auto& r : rows) {
        ASSERT_EQ(host->WriteRegisters(kBlogSlot, r.array, r.index, 1, r.value), 0) << r.what;
        const auto cause = host->ReadRegisters(kBlogSlot, 2, 1500, 1);
        ASSERT_TRUE(cause && cause->size() == 4) << r.what;
        uint32_t c = 0;
        std::memcpy(&c, cause->data(), 4);
        EXPECT_EQ(c, r.cause) << r.what;
        const auto event = host->ReadRegisters(kBlogSlot, 90, 0, 1);
        ASSERT_TRUE(event && event->size() == sizeof(BatchEventRecord)) << r.what;
        BatchEventRecord e{};
        std::memcpy(&e, event->data(), sizeof e);
        EXPECT_EQ(e.cause, r.cause) << r.what;
        EXPECT_EQ(e.group, 1) << r.what;
        const auto texts = host->ReadRegisters(kBlogSlot, 6, 3000, 1);
        const auto olds = host->ReadRegisters(kBlogSlot, 6, 3500, 1);
        const auto news = host->ReadRegisters(kBlogSlot, 6, 4000, 1);
        ASSERT_TRUE(texts && olds && news) << r.what;
        EXPECT_EQ(Trim(*texts), r.causeText) << r.what;
        EXPECT_EQ(Trim(*olds), r.oldText) << r.what;
        EXPECT_EQ(Trim(*news), r.newText) << r.what;
    }
    // Structure writes of the now enabled group are refused.
    const uint16_t columns = 3;
    EXPECT_NE(host->WriteRegisters(kBlogSlot, 1, 200, 1, Bytes(&columns, 2)), 0);
    const auto count = host->ReadRegisters(kBlogSlot, 1, 200, 1);
    ASSERT_TRUE(count && count->size() == 2);
    EXPECT_EQ(static_cast<uint8_t>((*count)[0]), 1);
    // A host never reaches the download request.
    const auto download = host->ReadRegisters(kBlogSlot, 8, 0, 1);
    if (download) {
        EXPECT_EQ(download->find_first_not_of('\0'), std::string::npos);
    }
}

// ---- Download ------------------------------------------------------------------------

constexpr uint32_t kAll = 0xFFFFFFFFu;
constexpr uint32_t kRecords = 2000;
constexpr uint32_t kFirstStart = 1700000000;  // batch start of the oldest record

// The body of a batch-log XPacket record (the client adds its length head):
// request byte, method, sub-operation, two reserved bytes, then first and
// last group, first and last log, first and last record.
std::string DownloadRequest(uint8_t method, uint8_t operation, const std::array<uint32_t, 6>& ranges)
{
    std::string r{'\0', static_cast<char>(method), static_cast<char>(operation), '\0', '\0'};
    for (uint32_t v : ranges)
        r += Bytes(&v, 4);
    return r;
}
std::string DownloadRequest(uint8_t method, uint8_t operation)
{
    return DownloadRequest(method, operation, {kAll, kAll, kAll, kAll, kAll, kAll});
}

template <typename T>
T At(const std::string& b, size_t offset)
{
    T v{};
    std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

// The device with the download files; group 1 enabled (its rings made)
// with its batch stopped, so that no pass rewrites a record, and its log
// of 1080-byte records filled up to its capacity.
class BlogDownloadHostTest : public BlogHostTest {
protected:
    void BeforeStart() override
    {
        BlogHostTest::BeforeStart();
        WriteDownloadFiles(root, "/qxData/Blog-1/", kRecords, Register{qx::test::kHoldSlot, 0, 0});
    }
    void SetUp() override
    {
        BlogHostTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(GetAppType(kBlogSlot), kBatchLogAppType);
        const int8_t on = 1;
        ASSERT_EQ(AppRegisterSet(kBlogSlot, 0, 10, &on, 1), 1);
        ASSERT_EQ(AppRegisterSet(kBlogSlot, 0, 90, &on, 1), 1);
        auto* blog = dynamic_cast<cBatchLogApp*>(GetApp(kBlogSlot));
        ASSERT_NE(blog, nullptr);
        AppLockHold hold(blog);
        QTR* ring = blog->LogRing(0, 0);
        ASSERT_NE(ring, nullptr);
        ASSERT_TRUE(AppendDownloadRecords(*ring, kRecords, kFirstStart));
    }
    // Records of a log that the stream carried: whole (their CRC holds),
    // in sequence order and the values of records first to first + n - 1.
    static void ExpectRecords(const BlogStream::Log& log, uint32_t first, uint32_t n)
    {
        ASSERT_EQ(log.records, n);
        ASSERT_EQ(log.recordBytes.size(), n);
        EXPECT_EQ(log.recordSize, kBlogRecordMax);
        for (uint32_t k = 0; k < n; ++k) {
            const std::string& r = log.recordBytes[k];
            ASSERT_EQ(r.size(), kBlogRecordMax);
            const auto* p = reinterpret_cast<const Bytef*>(r.data());
            ASSERT_EQ(At<uint32_t>(r, 0), static_cast<uint32_t>(crc32(0L, p + 4, static_cast<uInt>(r.size() - 4))))
                << "record " << k;
            if (k != 0) {
                ASSERT_EQ(At<uint32_t>(r, 8), At<uint32_t>(log.recordBytes[k - 1], 8) + 1) << "record " << k;
            }
            ASSERT_EQ(At<uint32_t>(r, 4), kFirstStart + first + k) << "record " << k;
            ASSERT_EQ(At<double>(r, 40), static_cast<double>(first + k)) << "record " << k;
        }
    }
};

TEST_F(BlogDownloadHostTest, AWholeDownloadOfMegabytesArrivesAcrossWindows)
{
    auto host = Connect(qx::test::kReadCode);
    ASSERT_TRUE(host && host->ok());
    const auto a = host->XPacketRead({DownloadRequest(21, 126)});
    ASSERT_EQ(a.result, 0) << a.error;
    EXPECT_GT(a.bytes.size(), kRecords * kBlogRecordMax);
    EXPECT_GT(a.windows, 30u);
    BlogStream s;
    ASSERT_TRUE(s.Parse(a.bytes)) << s.error;
    EXPECT_EQ(s.operation, 126);
    ASSERT_EQ(s.groupCount, 2u);
    ASSERT_EQ(s.groups.size(), 2u);
    ASSERT_EQ(s.groups[0].logs.size(), 2u);
    EXPECT_EQ(s.groups[0].logs[0].columns, 50u);
    EXPECT_EQ(s.groups[0].logs[0].strings, 20u);
    ExpectRecords(s.groups[0].logs[0], 0, kRecords);
    // The disabled group has no rings: an empty record header.
    ASSERT_EQ(s.groups[1].logs.size(), 1u);
    EXPECT_EQ(s.groups[1].logs[0].records, 0u);
    EXPECT_EQ(s.groups[1].name, "Group-02");
}

// The other sub-operations and record ranges by sequence (21) and by time
// (23) on one connection; a sub-operation outside 122-126 is refused with
// 'p' and sends nothing, and the next request is served as before.
TEST_F(BlogDownloadHostTest, PartialDownloadsAndRefusedSubOperations)
{
    auto host = Connect(qx::test::kReadCode);
    ASSERT_TRUE(host && host->ok());
    const auto headReg = host->ReadRegisters(kBlogSlot, 2, 600, 1);
    ASSERT_TRUE(headReg && headReg->size() == 4);
    const uint32_t head = At<uint32_t>(*headReg, 0);  // sequence of the next record
    const uint32_t lastTen = kFirstStart + kRecords - 10;
    const struct {
        const char* what;
        uint8_t method, operation;
        std::array<uint32_t, 6> ranges;
        size_t groups;      // parsed groups
        size_t logs;        // parsed logs of group 1
        int records;        // records of log 1 (-1: no record header)
        uint32_t first;     // the first of them
    } rows[] = {
        {"group configuration", 21, 122, {kAll, kAll, kAll, kAll, kAll, kAll}, 2, 0, -1, 0},
        {"log definitions", 22, 123, {kAll, kAll, kAll, kAll, kAll, kAll}, 2, 2, -1, 0},
        {"last ten by sequence", 21, 124, {0, 0, 0, 0, head - 10, head - 1}, 1, 1, 10, kRecords - 10},
        {"last ten by time", 23, 124, {0, 0, 0, 0, lastTen, lastTen + 9}, 1, 1, 10, kRecords - 10},
        {"both logs of group 1", 21, 124, {0, 0, kAll, kAll, head - 3, head - 1}, 1, 2, 3, kRecords - 3},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const auto a = host->XPacketRead({DownloadRequest(r.method, r.operation, r.ranges)});
        ASSERT_EQ(a.result, 0) << a.error;
        BlogStream s;
        ASSERT_TRUE(s.Parse(a.bytes)) << s.error;
        EXPECT_EQ(s.operation, r.operation);
        ASSERT_EQ(s.groups.size(), r.groups);
        ASSERT_EQ(s.groups[0].logs.size(), r.logs);
        if (r.operation == 122) {
            EXPECT_EQ(s.groups[0].name, "Group-01");
        }
        if (r.operation == 123) {
            EXPECT_EQ(s.groups[0].logs[0].columns, 50u);
            EXPECT_EQ(s.groups[0].logs[1].columns, 1u);
        }
        if (r.records >= 0) {
            ExpectRecords(s.groups[0].logs[0], r.first, static_cast<uint32_t>(r.records));
        }
    }
    // Events: 155-byte elements, as many as the event count.
    const auto count = host->ReadRegisters(kBlogSlot, 1, 9, 1);
    ASSERT_TRUE(count && count->size() == 2);
    const auto events = host->XPacketRead({DownloadRequest(21, 125)});
    ASSERT_EQ(events.result, 0) << events.error;
    BlogStream e;
    ASSERT_TRUE(e.Parse(events.bytes)) << e.error;
    EXPECT_EQ(e.operation, 125);
    EXPECT_EQ(e.events.size(), At<uint16_t>(*count, 0));
    EXPECT_EQ(Trim(e.events.back().substr(91, 32)), "Group Stop");

    for (uint8_t op : {121, 127, 0, 255}) {
        SCOPED_TRACE(op);
        const auto refused = host->XPacketRead({DownloadRequest(22, op)});
        EXPECT_EQ(refused.result, 'p') << refused.error;
        EXPECT_TRUE(refused.bytes.empty());
    }
    const auto again = host->XPacketRead({DownloadRequest(21, 124, {0, 0, 0, 0, head - 1, head - 1})});
    ASSERT_EQ(again.result, 0) << again.error;
    BlogStream s;
    ASSERT_TRUE(s.Parse(again.bytes)) << s.error;
    ASSERT_EQ(s.groups.size(), 1u);
    ASSERT_EQ(s.groups[0].logs.size(), 1u);
    ExpectRecords(s.groups[0].logs[0], kRecords - 1, 1);
}

}  // namespace
}  // namespace qx::blogtest
