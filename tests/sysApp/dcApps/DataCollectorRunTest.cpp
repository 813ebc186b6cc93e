// The record collection over a real orifice meter run on the test's clock:
// its log-period and daily records reach the payload generator in order,
// the daily record with the halves of its 8-byte values exchanged.
#include "../../tubeApp/aga3app/Aga3AppFixture.h"
#include "../DataCollectorPeer.h"
#include "support/MessagingPorts.h"
#include "sysApp/DataCollector.h"

namespace qx::test {
namespace {

using qx::tubetest::At;

std::string Hex(const std::vector<uint8_t>& b, size_t from, size_t n)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = from; i < from + n && i < b.size(); ++i) {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

class DcRunTest : public qx::aga3test::Aga3Test {
protected:
    void SetUp() override
    {
        Aga3Test::SetUp();
        saved_ = CDataCollector::Times();
        CDataCollector::Times().efmReplyMs = 3000;
        offset = PickMessagingOffset({CDataCollector::kRequesterPort, CDataCollector::kDataPort,
                                      CDataCollector::kConfigPort});
        ASSERT_NE(offset, 0);
    }
    void TearDown() override
    {
        collector.reset();
        CDataCollector::Times() = saved_;
        Aga3Test::TearDown();
    }
    int offset = 0;
    std::unique_ptr<CDataCollector> collector;

private:
    CDataCollector::Timing saved_;
};

TEST_F(DcRunTest, LogPeriodAndDailyRecordsReachThePeerInOrder)
{
    const uint32_t day = At(3, 10, 24, 0, 0, 0);
    SetClock(day - 3600 - 10);
    StartRun(50.0f, 500.0f, 60.0f);
    PassTo(day - 3600 + 3, true);
    collector = std::make_unique<CDataCollector>();
    ASSERT_TRUE(collector->Valid());
    CDataCollector& c = *collector;
    c.SaveAfterReconcile();
    ASSERT_EQ(c.CollectedApps(), 2u) << "the run and the Holding Registers app";
    std::vector<uint8_t> changes(dc::kPgBlockSize);
    c.TakeAppTableChanges(changes.data());

    const uint16_t lpr0 = dc::Get16(Record(250, 0).data() + 4);
    std::vector<uint8_t> daily;
    DcPeer peer(offset, "efm:4");
    ASSERT_TRUE(peer.WaitForLine("bound", 60000)) << peer.Output();
    c.EfmScan(0);  // the first readings prime
    // Passes between the boundaries need not write records.
    PassTo(day - 3, false);
    PassTo(day + 3, true);
    c.EfmScan(1);  // the hour before midnight and the day
    daily = Record(251, 1);
    PassTo(day + 3600 - 3, false);
    PassTo(day + 3600 + 3, true);
    c.EfmScan(0);  // the first hour of the new day
    peer.Join();
    std::vector<std::string> lines;
    for (const std::string& l : peer.Lines())
        if (l.rfind("efm ", 0) == 0)
            lines.push_back(l);
    ASSERT_EQ(lines.size(), 4u) << peer.Output();

    auto part = [](const std::string& line, const std::string& name) {
        const size_t at = line.find(" " + name + " ");
        return at == std::string::npos ? std::string() : line.substr(at + 1);
    };
    const std::string first = part(lines[0], "log"), second = part(lines[2], "log");
    EXPECT_EQ(Field(lines[0], "contents"), std::to_string(dc::kEfmBitDaily | dc::kEfmBitLogPeriod)) << lines[0];
    EXPECT_EQ(Field(first, "seq"), std::to_string(static_cast<uint16_t>(lpr0 + 1))) << first;
    EXPECT_EQ(Field(lines[1], "contents"), "0");
    EXPECT_EQ(Field(lines[2], "contents"), std::to_string(dc::kEfmBitLogPeriod)) << lines[2];
    EXPECT_EQ(Field(second, "seq"), std::to_string(static_cast<uint16_t>(lpr0 + 2))) << second;

    // The daily record: time, then the 8-byte totals with their halves exchanged.
    ASSERT_GE(daily.size(), 100u);
    const std::string rec = Field(part(lines[0], "daily"), "rec");
    EXPECT_EQ(Field(part(lines[0], "daily"), "seq"), std::to_string(dc::Get16(daily.data() + 4)));
    EXPECT_EQ(rec.substr(0, 8), Hex(daily, 0, 4));
    EXPECT_EQ(rec.substr(8 * 2, 8), Hex(daily, 60, 4));
    for (auto [dst, src] : {std::pair{40, 44}, {48, 52}, {56, 64}, {64, 72}, {72, 84}, {80, 92}}) {
        EXPECT_EQ(rec.substr(dst * 2, 8), Hex(daily, src + 4, 4)) << dst;
        EXPECT_EQ(rec.substr(dst * 2 + 8, 8), Hex(daily, src, 4)) << dst;
    }
    EXPECT_EQ(c.EfmSendFailures(), 0u);
}

}  // namespace
}  // namespace qx::test
