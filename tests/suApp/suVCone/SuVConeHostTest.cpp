// A host and a selectable-units cone run over the own protocol on loopback
// TCP: the structure descriptor (80), the current-values (81) and setup
// (82) records and a setup download (90).
#include "../../tubeApp/tubeApp/TubeHostFixture.h"
#include "suApp/suVCone/SuVConeApp.h"

namespace qx::test {
namespace {

using qx::tubetest::Get;

// Puts a cone run in the meter's table row, so the inherited host fixture talks to it. The class
// is registered in BeforeStart, and TearDown drops it only after the base has torn down the table
// that uses it.
class SuVConeHostTest : public qx::tubetest::TubeHostTest {
protected:
    void BeforeStart() override
    {
        TubeHostTest::BeforeStart();
        RegisterAppClass(kSuVConeAppType, CreateSuVConeApp);
    }
    void TearDown() override
    {
        TubeHostTest::TearDown();
        RegisterAppClass(kSuVConeAppType, nullptr);
    }
    std::vector<TableRow> TableRows() override
    {
        auto rows = TubeHostTest::TableRows();
        rows[kMeterSlot] = {kSuVConeAppType, "Dir = \\SuVCone-1"};
        return rows;
    }
    CsuVConeApp* Run() const { return dynamic_cast<CsuVConeApp*>(GetApp(kMeterSlot)); }
};

TEST_F(SuVConeHostTest, AHostReadsTheRecordsAndDownloadsASetup)
{
    CsuVConeApp* run = Run();
    ASSERT_NE(run, nullptr);
    auto c = Connect(kReadCode);
    ASSERT_NE(c, nullptr);
    const auto desc = c->XPacketRead({QxHostClient::PacketRecord(5, 80)});
    ASSERT_EQ(desc.result, 0) << desc.error;
    ASSERT_LE(desc.bytes.size(), kSuVConeDescriptorSize);
    // 189 fixed bytes and five entries of 77 make 574; the word at 79 must repeat that length.
    ASSERT_EQ(desc.bytes.size(), 189u + 5u * 77u);
    EXPECT_EQ(Get<uint16_t>(desc.bytes, 79), desc.bytes.size());
    EXPECT_EQ(desc.bytes[5], 2);

    const auto q = c->XPacketRead({QxHostClient::PacketRecord(5, 81)});
    ASSERT_EQ(q.result, 0) << q.error;
    ASSERT_EQ(q.bytes.size(), kSuVConeCurrentValuesSize);
    EXPECT_EQ(q.bytes[0], 'Q');
    const auto r = c->XPacketRead({QxHostClient::PacketRecord(5, 82)});
    ASSERT_EQ(r.result, 0) << r.error;
    ASSERT_EQ(r.bytes.size(), kSuVConeSetupSize);
    EXPECT_EQ(r.bytes[0], 'R');
    EXPECT_EQ(r.bytes[1], 2);
    EXPECT_EQ(r.bytes[318 + 2], 1);  // one calibration point

    // The download: the record's common part, then the cone section with
    // three points.
    std::string data(r.bytes.begin(), r.bytes.begin() + 257);
    // resize fills the cone section with zeros, so what is not set below goes down as 0. The
    // section starts at 257 here but at 318 in the setup record, so the same field lies 61 bytes
    // further on there.
    data.resize(kSuVConeDownload, '\0');
    data[3] = 2;
    data[257 + 2] = 3;
    const float points[6] = {1e4f, 0.79f, 1e5f, 0.80f, 1e6f, 0.82f};
    std::memcpy(data.data() + 257 + 3, points, sizeof points);
    auto w = Connect(kWriteCode);
    ASSERT_NE(w, nullptr);
    // The float at 257 + 166 takes bytes 423 to 426, so a length of 426 cuts off its last byte.
    // The refused download must leave 6.5 at the one point it had.
    const auto shortOne = w->XPacketDownload({QxHostClient::DownloadRecord(5, 90, 0, true, data.substr(0, 426))});
    EXPECT_NE(shortOne.result, 0);
    uint8_t count = 0;
    ASSERT_EQ(AppRegisterGet(kMeterSlot, 6, 5, &count, 1), 1);
    EXPECT_EQ(count, 1);
    const auto done = w->XPacketDownload({QxHostClient::DownloadRecord(5, 90, 0, true, data)});
    ASSERT_EQ(done.result, 0) << done.error;
    ASSERT_EQ(AppRegisterGet(kMeterSlot, 6, 5, &count, 1), 1);
    EXPECT_EQ(count, 3);
    const auto again = c->XPacketRead({QxHostClient::PacketRecord(5, 82)});
    ASSERT_EQ(again.result, 0) << again.error;
    EXPECT_EQ(again.bytes[318 + 2], 3);
    // Points are pairs of floats behind 3 bytes, so 3 + 16 is the first value of the third pair,
    // 1e6.
    EXPECT_FLOAT_EQ(Get<float>(again.bytes, 318 + 3 + 16), 1e6f);
}

}  // namespace
}  // namespace qx::test
