// A host and a selectable-units nozzle run over the own protocol on
// loopback TCP: the structure descriptor (80), the current-values (81) and
// setup (82) records of both methods, and a setup download (90).
#include "../../tubeApp/tubeApp/TubeHostFixture.h"
#include "../../tubeApp/aga3app/Aga3SetupDownload.h"
#include "suApp/suNozzle/SuNozzleApp.h"

namespace qx::test {
namespace {

using qx::tubetest::Get;

// Puts a nozzle run in the meter slot of the host fixture. The class registration and the table
// row must name the same type, or the slot has no factory to build its app from.
class SuNozzleHostTest : public qx::tubetest::TubeHostTest {
protected:
    void BeforeStart() override
    {
        TubeHostTest::BeforeStart();
        RegisterAppClass(kSuNozzleAppType, CreateSuNozzleApp);
    }
    // The factory is replaced by null only after the base has torn down, so the registration lasts
    // through that teardown and does not carry over to later tests.
    void TearDown() override
    {
        TubeHostTest::TearDown();
        RegisterAppClass(kSuNozzleAppType, nullptr);
    }
    std::vector<TableRow> TableRows() override
    {
        auto rows = TubeHostTest::TableRows();
        // Only the meter slot's row is replaced; the other rows stay as the base fixture gives
        // them.
        rows[kMeterSlot] = {kSuNozzleAppType, "Dir = \\SuNozzle-1"};
        return rows;
    }
    // Null when the slot is empty or holds another class, so the test asserts the result before
    // using it.
    CsuNozzleApp* Run() const { return dynamic_cast<CsuNozzleApp*>(GetApp(kMeterSlot)); }
    // Reads 31.index directly from the app, not through the host. The 0xFF start value keeps a
    // failed read from passing as a 0 or 1.
    static uint8_t Byte(uint16_t index)
    {
        uint8_t v = 0xFF;
        EXPECT_EQ(AppRegisterGet(kMeterSlot, 31, index, &v, 1), 1);
        return v;
    }
};

TEST_F(SuNozzleHostTest, AHostReadsTheRecordsAndDownloadsASetup)
{
    CsuNozzleApp* run = Run();
    ASSERT_NE(run, nullptr);
    ASSERT_EQ(AppRegisterSet(kMeterSlot, 0, 9, "\x02", 1), 1);
    const uint8_t one = 1;
    ASSERT_EQ(AppRegisterSet(kMeterSlot, 31, 4, &one, 1), 1);
    auto c = Connect(kReadCode);
    ASSERT_NE(c, nullptr);

    const auto desc = c->XPacketRead({QxHostClient::PacketRecord(5, 80)});
    ASSERT_EQ(desc.result, 0) << desc.error;
    ASSERT_GT(desc.bytes.size(), 0u);
    // Only an upper bound: the descriptor may be shorter, unlike the records below, whose sizes
    // must match exactly.
    ASSERT_LE(desc.bytes.size(), kSuNozzleDescriptorSize);

    const auto q = c->XPacketRead({QxHostClient::PacketRecord(5, 81)});
    ASSERT_EQ(q.result, 0) << q.error;
    ASSERT_EQ(q.bytes.size(), kSuNozzleCurrentValuesSize);
    EXPECT_EQ(q.bytes[0], 'Q');
    EXPECT_EQ(q.bytes[1], 1);
    EXPECT_FLOAT_EQ(Get<float>(q.bytes, 178 + 24), run->CalcBlock().Cd);

    const auto r = c->XPacketRead({QxHostClient::PacketRecord(5, 82)});
    ASSERT_EQ(r.result, 0) << r.error;
    ASSERT_EQ(r.bytes.size(), kSuNozzleSetupSize);
    EXPECT_EQ(r.bytes[0], 'R');
    EXPECT_EQ(r.bytes[1], 2);
    EXPECT_FLOAT_EQ(Get<float>(r.bytes, 293), 68.0f);  // nozzle reference temperature
    EXPECT_EQ(r.bytes[318 + 41], 1);                   // fluid: liquid
    EXPECT_EQ(r.bytes[318 + 46], 0);                   // water viscosity off

    // The download: the orifice run's part, then the record's section with
    // the fluid bytes.
    std::vector<uint8_t> download = qx::aga3test::DownloadOf(reinterpret_cast<const uint8_t*>(r.bytes.data()));
    ASSERT_EQ(download.size(), 257u);
    Aga3SetupDownload d;
    std::memcpy(&d, download.data(), sizeof d);
    d.orifice = 1.125f;
    std::memcpy(download.data(), &d, sizeof d);
    // Appends the 47 bytes 318 to 364 of the setup record, giving 257 + 47 = 304. Record byte 318
    // + 46, read as 0 above, therefore lands at 257 + 46 = 303.
    download.insert(download.end(), r.bytes.begin() + 318, r.bytes.begin() + 365);
    download[303] = 1;  // 31.7
    const std::string data(download.begin(), download.end());
    ASSERT_EQ(data.size(), 304u);

    auto w = Connect(kWriteCode);
    ASSERT_NE(w, nullptr);
    // One byte short, 303 of 304, so just the changed 31.7 is cut off. The download must be
    // refused whole: neither 31.7 nor the bore, which lies in the complete first part, may change.
    const auto shortOne = w->XPacketDownload({QxHostClient::DownloadRecord(5, 90, 0, true, data.substr(0, 303))});
    EXPECT_NE(shortOne.result, 0);
    EXPECT_EQ(Byte(7), 0);
    float bore = 0;
    ASSERT_EQ(AppRegisterGet(kMeterSlot, 7, 8, &bore, 4), 4);
    EXPECT_NE(bore, 1.125f);
    const auto done = w->XPacketDownload({QxHostClient::DownloadRecord(5, 90, 0, true, data)});
    ASSERT_EQ(done.result, 0) << done.error;
    EXPECT_EQ(Byte(7), 1);
    // Set to 1 before the setup was read, so the download must leave it at 1.
    EXPECT_EQ(Byte(4), 1);
    ASSERT_EQ(AppRegisterGet(kMeterSlot, 7, 8, &bore, 4), 4);
    EXPECT_FLOAT_EQ(bore, 1.125f);

    // Method 10: the longer record with the tap section.
    ASSERT_EQ(AppRegisterSet(kMeterSlot, 0, 9, "\x0a", 1), 1);
    const auto iso = c->XPacketRead({QxHostClient::PacketRecord(5, 82)});
    ASSERT_EQ(iso.result, 0) << iso.error;
    ASSERT_EQ(iso.bytes.size(), kSuNozzleSetupSizeIso);
    EXPECT_EQ(iso.bytes[1], 4);
    EXPECT_EQ(iso.bytes[318], 14);
    EXPECT_EQ(iso.bytes[320], 1);  // flange taps
}

}  // namespace
}  // namespace qx::test
