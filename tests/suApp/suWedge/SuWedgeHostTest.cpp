// A host and a selectable-units wedge gas run over the own protocol on
// loopback TCP: the structure descriptor (80), the current-values (81) and
// setup (82) records, and a setup download (90) refused when short.
#include <cstring>

#include "../../tubeApp/aga3app/Aga3SetupDownload.h"
#include "../../tubeApp/tubeApp/TubeHostFixture.h"
#include "suApp/suWedge/SuWedgeApp.h"

namespace qx::test {
namespace {

using qx::tubetest::Get;

class SuWedgeHostTest : public qx::tubetest::TubeHostTest {
protected:
    void BeforeStart() override
    {
        TubeHostTest::BeforeStart();
        RegisterAppClass(kSuWedgeAppType, CreateSuWedgeGasApp);
    }
    void TearDown() override
    {
        TubeHostTest::TearDown();
        RegisterAppClass(kSuWedgeAppType, nullptr);
    }
    std::vector<TableRow> TableRows() override
    {
        auto rows = TubeHostTest::TableRows();
        rows[kMeterSlot] = {kSuWedgeAppType, "Dir = \\SuWedge-1"};
        return rows;
    }
    CsuWedgeGasApp* Run() const { return dynamic_cast<CsuWedgeGasApp*>(GetApp(kMeterSlot)); }
    static uint8_t Byte(uint16_t index)
    {
        uint8_t v = 0xFF;
        EXPECT_EQ(AppRegisterGet(kMeterSlot, 31, index, &v, 1), 1);
        return v;
    }
};

TEST_F(SuWedgeHostTest, AHostReadsTheRecordsAndDownloadsASetup)
{
    CsuWedgeGasApp* run = Run();
    ASSERT_NE(run, nullptr);
    const float hd = 0.4f;
    ASSERT_EQ(AppRegisterSet(kMeterSlot, 32, 57, &hd, 4), 1);
    auto c = Connect(kReadCode);
    ASSERT_NE(c, nullptr);

    const auto desc = c->XPacketRead({QxHostClient::PacketRecord(5, 80)});
    ASSERT_EQ(desc.result, 0) << desc.error;
    ASSERT_GT(desc.bytes.size(), 0u);
    ASSERT_LE(desc.bytes.size(), kSuWedgeDescriptorSize);

    const auto q = c->XPacketRead({QxHostClient::PacketRecord(5, 81)});
    ASSERT_EQ(q.result, 0) << q.error;
    ASSERT_EQ(q.bytes.size(), kSuWedgeCurrentValuesSize);
    EXPECT_EQ(q.bytes[1], 1);
    EXPECT_EQ(q.bytes[2], 0);

    const auto r = c->XPacketRead({QxHostClient::PacketRecord(5, 82)});
    ASSERT_EQ(r.result, 0) << r.error;
    ASSERT_EQ(r.bytes.size(), kSuWedgeSetupSize);
    EXPECT_EQ(r.bytes[1], 2);
    EXPECT_EQ(r.bytes[10], 2);                        // method 12 reported as 2
    EXPECT_FLOAT_EQ(Get<float>(r.bytes, 293), 68.0f);  // element reference temperature
    EXPECT_FLOAT_EQ(Get<float>(r.bytes, 405 + 1), 3.56f);
    EXPECT_FLOAT_EQ(Get<float>(r.bytes, 405 + 5), 0.4f);

    // The download: the orifice run's main section of the record, the
    // section at 257 (its DP high limit changed) and the table from 355.
    std::vector<uint8_t> d = qx::aga3test::DownloadOf(reinterpret_cast<const uint8_t*>(r.bytes.data()));
    ASSERT_EQ(d.size(), 257u);
    d.resize(kSuWedgeDownloadSize, 0);
    std::memcpy(d.data() + 257, r.bytes.data() + 318, 40);
    const float dpHigh = 180.0f;
    std::memcpy(d.data() + 289, &dpHigh, 4);
    std::memcpy(d.data() + 344, r.bytes.data() + 405, 140);
    d[344] = 1;  // mean of the table
    d[354] = 2;
    const float pts[4] = {1e4f, 0.80f, 2e4f, 0.82f};
    std::memcpy(d.data() + 355, pts, sizeof pts);
    const std::string data(d.begin(), d.end());

    auto w = Connect(kWriteCode);
    ASSERT_NE(w, nullptr);
    const auto shortOne = w->XPacketDownload({QxHostClient::DownloadRecord(5, 90, 0, true, data.substr(0, 370))});
    EXPECT_NE(shortOne.result, 0);
    EXPECT_EQ(Byte(4), 0);
    const auto done = w->XPacketDownload({QxHostClient::DownloadRecord(5, 90, 0, true, data.substr(0, 371))});
    ASSERT_EQ(done.result, 0) << done.error;
    EXPECT_EQ(Byte(4), 1);
    EXPECT_EQ(Byte(3), 2);
    float cd = 0;
    ASSERT_EQ(AppRegisterGet(kMeterSlot, 32, 27, &cd, 4), 4);
    EXPECT_FLOAT_EQ(cd, 0.82f);
    float limit = 0;
    ASSERT_EQ(AppRegisterGet(kMeterSlot, 32, 16, &limit, 4), 4);
    EXPECT_FLOAT_EQ(limit, dpHigh);
    EXPECT_EQ(run->Config().calc.calcMethod, kSuWedgeMethod);
    // The record read back carries what was downloaded.
    const auto again = c->XPacketRead({QxHostClient::PacketRecord(5, 82)});
    ASSERT_EQ(again.result, 0) << again.error;
    ASSERT_EQ(again.bytes.size(), kSuWedgeSetupSize);
    EXPECT_FLOAT_EQ(Get<float>(again.bytes, 350), dpHigh);
    EXPECT_EQ(std::memcmp(again.bytes.data() + 14, r.bytes.data() + 14, 279), 0);  // the main section as it was
}

}  // namespace
}  // namespace qx::test
