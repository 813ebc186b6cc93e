// A host and an orifice meter run over the own protocol on loopback TCP:
// the current-values ('Q') and setup ('R') records, the daily records by
// sequence, and a setup download that the run applies. The device runs the
// real System app, the communication library and a Holding Registers app
// whose register 4.0.0 is the run's DP source; the host is the test client
// written from the host document.
#include "../tubeApp/TubeHostFixture.h"
#include "Aga3SetupDownload.h"
#include "commApp/Protocol/qxProtocol/QxRecordRequest.h"
#include "tubeApp/aga3/aga3App.h"
#include "tubeApp/tubeApp/TubeRecords.h"

namespace qx::test {
namespace {

using qx::tubetest::At;
using qx::tubetest::Get;
using qx::tubetest::RecordRequest;

class Aga3HostTest : public qx::tubetest::TubeHostTest {
protected:
    void BeforeStart() override
    {
        TubeHostTest::BeforeStart();
        RegisterAppClass(kAga3AppType, CreateAga3App);
    }
    Caga3App* Run() const { return dynamic_cast<Caga3App*>(GetApp(kMeterSlot)); }
    void PassTo(uint32_t t)
    {
        while (flowClock.now.load() < t) {
            flowClock.now.fetch_add(1);
            mono += 1000;
            RunFlowMeasurementPass(flowClock.now.load(), mono);
            if (Caga3App* r = Run())
                DrainRecordQueues(*r);
        }
    }
    std::string RegisterBytes(uint8_t array, uint16_t index)
    {
        std::string b(1024, '\0');
        const int n = AppRegisterGet(kMeterSlot, array, index, b.data(), static_cast<uint32_t>(b.size()));
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }
};

TEST_F(Aga3HostTest, AHostReadsTheRecordsAndDownloadsASetup)
{
    Caga3App* run = Run();
    ASSERT_NE(run, nullptr);
    ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 0, 50.0f), 4);
    const Register dp{kHoldSlot, 0, 0};
    ASSERT_EQ(AppRegisterSet(kMeterSlot, 4, 1, &dp, sizeof dp), 4);
    const float psia = 500.0f;
    ASSERT_EQ(AppRegisterSet(kMeterSlot, 3, 78, &psia, 4), 4);
    // Two hours across a contract day.
    const uint32_t midnight = At(6, 1, 24, 0, 0, 0);
    flowClock.now.store(midnight - 3600 - 30);
    PassTo(midnight + 3600);

    auto c = Connect(kReadCode);
    ASSERT_NE(c, nullptr);
    // 'Q' and 'R' as the run builds them.
    const auto q = c->XPacketRead({QxHostClient::PacketRecord(5, 81)});
    ASSERT_EQ(q.result, 0) << q.error;
    ASSERT_EQ(q.bytes.size(), 257u);
    EXPECT_EQ(q.bytes[0], 'Q');
    EXPECT_FLOAT_EQ(Get<float>(q.bytes, 3), 50.0f);
    EXPECT_FLOAT_EQ(Get<float>(q.bytes, 7), 500.0f);
    EXPECT_FLOAT_EQ(Get<float>(q.bytes, 51), run->CalcBlock().Qb);
    EXPECT_EQ(q.bytes, RegisterBytes(81, 0));
    const auto r = c->XPacketRead({QxHostClient::PacketRecord(5, 82)});
    ASSERT_EQ(r.result, 0) << r.error;
    ASSERT_EQ(r.bytes.size(), 448u);
    EXPECT_EQ(r.bytes[0], 'R');
    EXPECT_FLOAT_EQ(Get<float>(r.bytes, 29), 1.0f);
    EXPECT_FLOAT_EQ(Get<float>(r.bytes, 34), 2.067f);
    EXPECT_EQ(r.bytes, RegisterBytes(82, 0));

    // Every daily record by sequence, after its record description.
    const uint16_t running = run->State().dailySequence;
    const auto days = c->XPacketRead({RecordRequest(6, 94, 1, kQtrOldest, kQtrNewest)});
    ASSERT_EQ(days.result, 0) << days.error;
    ASSERT_EQ(days.bytes.size(), 8 + (running + 1u) * 101u);
    EXPECT_EQ(static_cast<uint8_t>(days.bytes[0]), 8);
    EXPECT_EQ(static_cast<uint8_t>(days.bytes[1]), 94);
    const std::string dpr = root.read("/qxData/Tube-1/AGA3.DPR");
    for (uint16_t s = 0; s <= running; ++s) {
        SCOPED_TRACE(s);
        const std::string rec = days.bytes.substr(8 + s * 101u, 101);
        EXPECT_TRUE(RecordCheckOk(reinterpret_cast<const uint8_t*>(rec.data()), 100));
        EXPECT_EQ(rec, dpr.substr(s * 101u, 101));
    }
    // The day closed at midnight: one pass a second from midnight - 3629 on.
    const std::string closed = days.bytes.substr(8 + (running - 1u) * 101u, 101);
    EXPECT_EQ(Get<uint32_t>(closed, 33), 3629u);
    EXPECT_GT(Get<float>(closed, 17), 0.0f);

    // A setup download: the 'R' record's fields in the download layout,
    // with a new bore and log period.
    std::vector<uint8_t> download = qx::aga3test::DownloadOf(reinterpret_cast<const uint8_t*>(r.bytes.data()));
    Aga3SetupDownload d;
    std::memcpy(&d, download.data(), sizeof d);
    d.logPeriod = 1800;
    d.orifice = 1.125f;
    std::memcpy(download.data(), &d, sizeof d);
    const std::string data(download.begin(), download.end());
    ASSERT_EQ(data.size(), 257u);

    // Refused at the read level, and one byte short.
    auto reader = c->XPacketDownload({QxHostClient::DownloadRecord(5, 90, 0, true, data)});
    EXPECT_EQ(reader.result, 't');
    auto w = Connect(kWriteCode);
    ASSERT_NE(w, nullptr);
    auto shortOne = w->XPacketDownload({QxHostClient::DownloadRecord(5, 90, 0, true, data.substr(0, 256))});
    EXPECT_EQ(shortOne.result, 'l');
    float bore = 0;
    ASSERT_EQ(AppRegisterGet(kMeterSlot, 7, 8, &bore, 4), 4);
    EXPECT_FLOAT_EQ(bore, 1.0f);
    // In two pieces.
    const auto done = w->XPacketDownload({QxHostClient::DownloadRecord(5, 90, 0, false, data.substr(0, 100)),
                                          QxHostClient::DownloadRecord(5, 90, 1, true, data.substr(100))});
    ASSERT_EQ(done.result, 0) << done.error;
    ASSERT_EQ(AppRegisterGet(kMeterSlot, 7, 8, &bore, 4), 4);
    EXPECT_FLOAT_EQ(bore, 1.125f);
    uint32_t logPeriod = 0;
    ASSERT_EQ(AppRegisterGet(kMeterSlot, 2, 0, &logPeriod, 4), 4);
    EXPECT_EQ(logPeriod, 1800u);
    // The host sees it in the next 'R'.
    const auto again = c->XPacketRead({QxHostClient::PacketRecord(5, 82)});
    ASSERT_EQ(again.result, 0) << again.error;
    EXPECT_FLOAT_EQ(Get<float>(again.bytes, 29), 1.125f);
    EXPECT_EQ(Get<uint32_t>(again.bytes, 22), 1800u);

    // The same setup as a register write of 82.0: the run applies the
    // sections the host sent, and keeps its analysis source.
    const uint8_t source = 1;
    ASSERT_EQ(AppRegisterSet(kMeterSlot, 0, 74, &source, 1), 1);
    d.orifice = 1.5f;
    d.zMethod = 12;  // the Z method that source brings
    std::memcpy(download.data(), &d, sizeof d);
    EXPECT_EQ(w->WriteRegisters(kMeterSlot, 82, 0, 1, std::string(download.begin(), download.end())), 0);
    ASSERT_EQ(AppRegisterGet(kMeterSlot, 7, 8, &bore, 4), 4);
    EXPECT_FLOAT_EQ(bore, 1.5f);
    uint8_t kept = 0;
    ASSERT_EQ(AppRegisterGet(kMeterSlot, 0, 74, &kept, 1), 1);
    EXPECT_EQ(kept, 1);
}

}  // namespace
}  // namespace qx::test
