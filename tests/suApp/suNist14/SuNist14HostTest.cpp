// A host and a NIST-14 gas run over the own protocol on loopback TCP: the
// property tables (32.24-32.99), the queue statistics (34), the records
// (80, 81, 82) and a setup download (90).
#include "../../tubeApp/aga3app/Aga3SetupDownload.h"
#include "../../tubeApp/tubeApp/TubeHostFixture.h"
#include "suApp/suNist14/NistMeasurement.h"
#include "suApp/suNist14/SuNist14App.h"

namespace qx::test {
namespace {

using qx::tubetest::Get;

class SuNist14HostTest : public qx::tubetest::TubeHostTest {
protected:
    void BeforeStart() override
    {
        TubeHostTest::BeforeStart();
        RegisterAppClass(kSuNist14GasType, CreateSuNist14GasApp);
    }
    void TearDown() override
    {
        TubeHostTest::TearDown();
        RegisterAppClass(kSuNist14GasType, nullptr);
    }
    std::vector<TableRow> TableRows() override
    {
        auto rows = TubeHostTest::TableRows();
        rows[kMeterSlot] = {kSuNist14GasType, "Dir = \\SUN14G-1"};
        return rows;
    }
    CsuNist14App* Run() const { return dynamic_cast<CsuNist14App*>(GetApp(kMeterSlot)); }
};

TEST_F(SuNist14HostTest, AHostReadsTablesAndStatistics)
{
    CsuNist14App* run = Run();
    ASSERT_NE(run, nullptr);
    {
        AppLockHold lock(run);
        for (int i = 0; i < 3; ++i)
            run->QueueSecond(1000u + static_cast<uint32_t>(i), 1000000u + 1000u * static_cast<uint64_t>(i));
    }
    auto c = Connect(kReadCode);
    ASSERT_NE(c, nullptr);
    const auto words = c->ReadRegisters(kMeterSlot, 34, 0, 6);
    ASSERT_TRUE(words.has_value());
    ASSERT_EQ(words->size(), 24u);
    EXPECT_EQ(Get<uint32_t>(*words, 8), 3u);   // 34.2 queued
    EXPECT_EQ(Get<uint32_t>(*words, 12), 3u);  // 34.3 largest

    // Two chunks of the property tables and month masses: each register a
    // number (never a NaN from a cleared table).
    for (uint16_t first : {uint16_t{24}, uint16_t{62}}) {
        const auto floats = c->ReadRegisters(kMeterSlot, 32, first, 38);
        ASSERT_TRUE(floats.has_value()) << first;
        ASSERT_EQ(floats->size(), 4u * 38u);
        for (size_t i = 0; i < 38; ++i)
            EXPECT_TRUE(std::isfinite(Get<float>(*floats, 4 * i))) << first + i;
    }
}

TEST_F(SuNist14HostTest, AHostReadsTheRecordsAndDownloadsASetup)
{
    ASSERT_NE(Run(), nullptr);
    auto c = Connect(kReadCode);
    ASSERT_NE(c, nullptr);
    const auto desc = c->XPacketRead({QxHostClient::PacketRecord(5, 80)});
    ASSERT_EQ(desc.result, 0) << desc.error;
    // Read at index 0, an interface of version 4 or older: 64 unit records.
    ASSERT_EQ(desc.bytes.size(), 189u + 5u * 64u);
    EXPECT_EQ(Get<uint16_t>(desc.bytes, 79), desc.bytes.size());
    // (81 and 83 name the records the same packet carries.)
    EXPECT_EQ(desc.bytes[117], 2);
    EXPECT_EQ(desc.bytes[119], '=');

    const auto q = c->XPacketRead({QxHostClient::PacketRecord(5, 81)});
    ASSERT_EQ(q.result, 0) << q.error;
    ASSERT_EQ(q.bytes.size(), kSuNist14CurrentValuesSize);
    EXPECT_EQ(q.bytes[0], 'Q');
    EXPECT_EQ(q.bytes[258], 2);  // vapour
    const auto r = c->XPacketRead({QxHostClient::PacketRecord(5, 82)});
    ASSERT_EQ(r.result, 0) << r.error;
    ASSERT_EQ(r.bytes.size(), kSuNist14SetupSize);
    EXPECT_EQ(r.bytes[0], 'R');
    EXPECT_EQ(r.bytes[358], 2);

    // The download the record gives, with a new bore and the liquid phase
    // for k and viscosity.
    std::vector<uint8_t> download = qx::aga3test::DownloadOf(reinterpret_cast<const uint8_t*>(r.bytes.data()));
    download.insert(download.end(), r.bytes.begin() + 318, r.bytes.begin() + 361);
    ASSERT_EQ(download.size(), kSuNist14DownloadMin);
    const float bore = 1.125f;
    std::memcpy(download.data() + offsetof(Aga3SetupDownload, orifice), &bore, 4);
    download[297] = 1;
    const std::string data(download.begin(), download.end());
    auto w = Connect(kWriteCode);
    ASSERT_NE(w, nullptr);
    const auto shortOne = w->XPacketDownload({QxHostClient::DownloadRecord(5, 90, 0, true, data.substr(0, 299))});
    EXPECT_NE(shortOne.result, 0);
    uint8_t phase = 0;
    ASSERT_EQ(AppRegisterGet(kMeterSlot, 31, 3, &phase, 1), 1);
    EXPECT_EQ(phase, 2);
    const auto done = w->XPacketDownload({QxHostClient::DownloadRecord(5, 90, 0, true, data)});
    ASSERT_EQ(done.result, 0) << done.error;
    ASSERT_EQ(AppRegisterGet(kMeterSlot, 31, 3, &phase, 1), 1);
    EXPECT_EQ(phase, 1);
    const auto again = c->XPacketRead({QxHostClient::PacketRecord(5, 82)});
    ASSERT_EQ(again.result, 0) << again.error;
    EXPECT_FLOAT_EQ(Get<float>(again.bytes, 29), bore);
    EXPECT_EQ(again.bytes[358], 1);
}

}  // namespace
}  // namespace qx::test
