// A host reads a day of log-period records of a meter run over the own
// protocol on loopback TCP: an XPacket record request by time range and by
// sequence, which the device answers through the meter run's record
// window (255.0) and stream (254.95). The host side is the test client
// written from the host document.
#include "../tubeApp/TubeHostFixture.h"
#include "commApp/Protocol/qxProtocol/QxRecordRequest.h"
#include "tubeApp/TubeAppLibrary.h"
#include "tubeApp/tubeApp/TubeRecords.h"

namespace qx::test {
namespace {

using qx::tubetest::At;
using qx::tubetest::Get;
using qx::tubetest::RecordRequest;
using qx::tubetest::TestTube;

constexpr uint32_t kLpr = 38;

class RecordHostTest : public qx::tubetest::TubeHostTest {
protected:
    void BeforeStart() override
    {
        TubeHostTest::BeforeStart();
        RegisterTubeAppLibrary();
        RegisterAppClass(4, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new TestTube(slot, row, options);
        });
    }
    void TearDown() override
    {
        TubeHostTest::TearDown();
        RegisterTubeAppLibrary();
    }
    // One cycle at local time t, then the records to the files.
    void PassAt(uint32_t t)
    {
        flowClock.now.store(t);
        mono += 3600000;
        RunFlowMeasurementPass(t, mono);
        if (auto* tube = dynamic_cast<TestTube*>(GetApp(kMeterSlot)))
            DrainRecordQueues(*tube);
    }
};

TEST_F(RecordHostTest, ADayOfLogPeriodRecordsThroughAWindowAndAStream)
{
    auto* tube = dynamic_cast<TestTube*>(GetApp(kMeterSlot));
    ASSERT_NE(tube, nullptr);
    // Hourly periods through 2024-02-29 and the first pass of the next day.
    const uint32_t day = At(2, 29, 24, 0, 0, 0);
    for (uint32_t h = 0; h <= 24; ++h)
        PassAt(day + h * 3600 + 30);
    const std::string lpr = root.read("/qxData/Tube-1/TTube.LPR");
    ASSERT_EQ(lpr.size(), 970u * kLpr);

    auto c = Connect(kReadCode);
    ASSERT_NE(c, nullptr);
    // The day by its time range: the 24 periods that started in it.
    const auto a = c->XPacketRead({RecordRequest(20, 95, 24, day, day + 86399)});
    ASSERT_EQ(a.result, 0) << a.error;
    ASSERT_EQ(a.bytes.size(), 8 + 24 * kLpr);
    EXPECT_EQ(static_cast<uint8_t>(a.bytes[0]), 8);
    EXPECT_EQ(static_cast<uint8_t>(a.bytes[1]), 95);
    EXPECT_EQ(Get<uint16_t>(a.bytes, 4), kLpr);
    for (uint32_t i = 0; i < 24; ++i) {
        SCOPED_TRACE(i);
        const std::string rec = a.bytes.substr(8 + i * kLpr, kLpr);
        EXPECT_TRUE(RecordCheckOk(reinterpret_cast<const uint8_t*>(rec.data()), 37));
        EXPECT_EQ(Get<uint32_t>(rec, 0), day + i * 3600 + 30);
        // The same bytes as in the device's file.
        const uint16_t seq = Get<uint16_t>(rec, 4);
        EXPECT_EQ(rec, lpr.substr(static_cast<size_t>(seq) * kLpr, kLpr));
    }
    EXPECT_EQ(Get<uint16_t>(a.bytes, 8 + 4) + 23, Get<uint16_t>(a.bytes, 8 + 23 * kLpr + 4));

    // The whole log by sequence: every record up to the open period.
    const uint16_t open = tube->State().logPeriodSequence;
    const auto all = c->XPacketRead({RecordRequest(6, 95, 1, kQtrOldest, kQtrNewest)});
    ASSERT_EQ(all.result, 0) << all.error;
    ASSERT_EQ(all.bytes.size(), 8 + (open + 1u) * kLpr);
    EXPECT_EQ(all.bytes.substr(8), lpr.substr(0, (open + 1u) * kLpr));

    // By contract days back: 2 reaches the day's first period, up to the
    // period that opened at midnight.
    const auto days = c->XPacketRead({RecordRequest(7, 95, 1, 2, 0)});
    ASSERT_EQ(days.result, 0) << days.error;
    ASSERT_EQ(days.bytes.size(), 8 + 25 * kLpr);
    EXPECT_EQ(days.bytes.substr(8, 24 * kLpr), a.bytes.substr(8));

    // A range before the first record: an empty window, nothing to send.
    const auto none = c->XPacketRead({RecordRequest(20, 95, 5, 1000, 2000)});
    ASSERT_EQ(none.result, 0) << none.error;
    EXPECT_TRUE(none.bytes.empty());
}

}  // namespace
}  // namespace qx::test
