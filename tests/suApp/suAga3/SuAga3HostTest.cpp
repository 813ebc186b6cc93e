// A host and a selectable-units orifice run over the own protocol on
// loopback TCP: the structure descriptor (80), the current-values (81) and
// setup (82) records, a setup download (90), the volume texts (33) and the
// class fields of past records (210-213, 230-233).
#include "../../tubeApp/tubeApp/TubeHostFixture.h"
#include "../../tubeApp/aga3app/Aga3SetupDownload.h"
#include "suApp/suAga3/SuAga3App.h"

namespace qx::test {
namespace {

using qx::tubetest::Get;

// Puts the selectable-units run in the meter slot of the host fixture by overriding its hooks;
// each override calls the base version first and then makes its own change.
class SuAga3HostTest : public qx::tubetest::TubeHostTest {
protected:
    void BeforeStart() override
    {
        TubeHostTest::BeforeStart();
        RegisterAppClass(kSuAga3AppType, CreateSuAga3App);
    }
    void TearDown() override
    {
        TubeHostTest::TearDown();
        RegisterAppClass(kSuAga3AppType, nullptr);
    }
    std::vector<TableRow> TableRows() override
    {
        // Only the meter slot's row is replaced. The other rows stay as the base gives them, among
        // them any for the holding registers that feed the DP.
        auto rows = TubeHostTest::TableRows();
        rows[kMeterSlot] = {kSuAga3AppType, "Dir = \\SuAga3-1"};
        return rows;
    }
    CsuAga3App* Run() const { return dynamic_cast<CsuAga3App*>(GetApp(kMeterSlot)); }
    // Steps one second at a time up to t, moving the wall clock by 1 and the monotonic time by
    // 1000 so that the two stay in step. The queues are drained after each pass, so that records
    // closed at an hour or day boundary can be read afterwards. Does nothing if the clock is
    // already at t.
    void PassTo(uint32_t t)
    {
        while (flowClock.now.load() < t) {
            flowClock.now.fetch_add(1);
            mono += 1000;
            RunFlowMeasurementPass(flowClock.now.load(), mono);
            if (CsuAga3App* r = Run())
                DrainRecordQueues(*r);
        }
    }
};

TEST_F(SuAga3HostTest, AHostReadsTheVolumeTextsAndThePastRecordFields)
{
    ASSERT_NE(Run(), nullptr);
    // The register gets its value before the run is pointed at it, so the first pass already sees
    // a DP of 50.
    ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 0, 50.0f), 4);
    const Register dp{kHoldSlot, 0, 0};
    ASSERT_EQ(AppRegisterSet(kMeterSlot, 4, 1, &dp, sizeof dp), 4);
    const uint32_t midnight = qx::tubetest::At(6, 1, 24, 0, 0, 0);
    // The clock starts at 22:59:30 and runs for 3660 seconds, crossing both 23:00 and midnight.
    // That leaves 30 seconds of flow before the last full hour.
    flowClock.now.store(midnight - 3600 - 30);
    PassTo(midnight + 30);

    auto c = Connect(kReadCode);
    ASSERT_NE(c, nullptr);
    // The orifice run's volume texts.
    for (uint16_t index : {0, 1, 2}) {
        SCOPED_TRACE(index);
        char text[65] = {};
        const int n = AppRegisterGet(kMeterSlot, 33, index, text, sizeof text);
        ASSERT_GT(n, 0);
        const auto b = c->ReadRegisters(kMeterSlot, 33, index, 1);
        ASSERT_TRUE(b.has_value());
        // Going through c_str() cuts the reply at its first null, so any padding after the text
        // does not count as a difference.
        EXPECT_EQ(std::string(b->c_str()), std::string(text));
    }
    // Each field by distance: what the stored record holds there.
    const struct {
        uint8_t array;
        uint16_t index;
    } fields[] = {{210, 0}, {211, 0}, {212, 0}, {213, 0}, {210, 1}, {230, 1}, {231, 1}, {232, 1}, {233, 1}};
    for (const auto& f : fields) {
        SCOPED_TRACE(testing::Message() << int(f.array) << "." << f.index);
        float local = 0.0f;
        ASSERT_EQ(AppRegisterGet(kMeterSlot, f.array, f.index, &local, 4), 4);
        const auto b = c->ReadRegisters(kMeterSlot, f.array, f.index, 1);
        ASSERT_TRUE(b.has_value());
        // The length is checked first because the next line reads four bytes from the reply.
        ASSERT_EQ(b->size(), 4u);
        EXPECT_EQ(Get<float>(*b, 0), local);
    }
    float mass = 0.0f, dayMass = 0.0f;
    ASSERT_EQ(AppRegisterGet(kMeterSlot, 210, 0, &mass, 4), 4);
    ASSERT_EQ(AppRegisterGet(kMeterSlot, 230, 1, &dayMass, 4), 4);
    // With no flow the fields above could all agree at 0; a positive mass shows that real values
    // were compared.
    EXPECT_GT(mass, 0.0f);
    // The day also takes in the 30 seconds before 23:00, so its mass must be strictly larger than
    // that of the last hour.
    EXPECT_GT(dayMass, mass);
}

TEST_F(SuAga3HostTest, AHostReadsTheRecordsAndDownloadsASetup)
{
    CsuAga3App* run = Run();
    ASSERT_NE(run, nullptr);
    auto c = Connect(kReadCode);
    ASSERT_NE(c, nullptr);
    // The structure descriptor: at most the register's 829 bytes.
    const auto desc = c->XPacketRead({QxHostClient::PacketRecord(5, 80)});
    ASSERT_EQ(desc.result, 0) << desc.error;
    ASSERT_LE(desc.bytes.size(), kSuAga3DescriptorSize);
    // 189 bytes and 77 unit records of five come to 574; the full 829 would have room for 128
    // records.
    ASSERT_EQ(desc.bytes.size(), 189u + 5u * 77u);
    EXPECT_EQ(Get<uint16_t>(desc.bytes, 79), desc.bytes.size());
    // Bits 31, 27 and 24 must all be set; the mask leaves the others open.
    EXPECT_EQ(Get<uint32_t>(desc.bytes, 15) & 0x89000000u, 0x89000000u);
    EXPECT_EQ(desc.bytes[5], 2);  // setup record kind of method 2
    // The unit records follow, five bytes each: record 3 is the DP's.
    EXPECT_EQ(static_cast<uint8_t>(desc.bytes[189 + 5 * 3]), 3);
    EXPECT_EQ(static_cast<uint8_t>(desc.bytes[189 + 5 * 3 + 1]), 2);

    const auto q = c->XPacketRead({QxHostClient::PacketRecord(5, 81)});
    ASSERT_EQ(q.result, 0) << q.error;
    ASSERT_EQ(q.bytes.size(), kSuAga3CurrentValuesSize);
    EXPECT_EQ(q.bytes[0], 'Q');
    EXPECT_EQ(q.bytes[1], 1);
    const auto r = c->XPacketRead({QxHostClient::PacketRecord(5, 82)});
    ASSERT_EQ(r.result, 0) << r.error;
    ASSERT_EQ(r.bytes.size(), kSuAga3SetupSize);
    EXPECT_EQ(r.bytes[0], 'R');
    // The same 2 that the descriptor gives at its byte 5.
    EXPECT_EQ(r.bytes[1], 2);
    EXPECT_FLOAT_EQ(Get<float>(r.bytes, 29), 1.0f);   // bore
    EXPECT_FLOAT_EQ(Get<float>(r.bytes, 293), 68.0f); // plate reference temperature
    EXPECT_FLOAT_EQ(Get<float>(r.bytes, 305), 9.25f); // plate coefficient

    // The download: the orifice run's part from the record, then the
    // class's section as the record carries it.
    std::vector<uint8_t> download = qx::aga3test::DownloadOf(reinterpret_cast<const uint8_t*>(r.bytes.data()));
    ASSERT_EQ(download.size(), 257u);
    // The structure is copied out, changed and copied back, since the bytes in the vector need not
    // be aligned for it.
    Aga3SetupDownload d;
    std::memcpy(&d, download.data(), sizeof d);
    d.orifice = 1.125f;
    std::memcpy(download.data(), &d, sizeof d);
    Aga3DownloadMethod1992 m;
    std::memcpy(&m, download.data() + sizeof d, sizeof m);
    // These three come from where this class's record keeps them, so that the download leaves them
    // unchanged; the 9.25 at the end checks this for the plate coefficient.
    m.plateExpansion = Get<float>(r.bytes, 305);
    m.pipeExpansion = Get<float>(r.bytes, 309);
    m.fixedCd = Get<float>(r.bytes, 313);
    std::memcpy(download.data() + sizeof d, &m, sizeof m);
    // Bytes 318 to 357 of the record are the class's section: 40 bytes after the 257, which makes
    // 297. The value changed next sits 32 bytes into that section and is read back as 32.16.
    download.insert(download.end(), r.bytes.begin() + 318, r.bytes.begin() + 358);
    const float dpFallbackHigh = 123.0f;
    std::memcpy(download.data() + 257 + 32, &dpFallbackHigh, 4);
    const std::string data(download.begin(), download.end());
    ASSERT_EQ(data.size(), 297u);

    auto w = Connect(kWriteCode);
    ASSERT_NE(w, nullptr);
    // One byte short must be refused as a whole. The bore is in the first part of the data, so its
    // old value of 1.0 shows that nothing was applied before the length was rejected.
    const auto shortOne = w->XPacketDownload({QxHostClient::DownloadRecord(5, 90, 0, true, data.substr(0, 296))});
    EXPECT_NE(shortOne.result, 0);
    float bore = 0;
    ASSERT_EQ(AppRegisterGet(kMeterSlot, 7, 8, &bore, 4), 4);
    EXPECT_FLOAT_EQ(bore, 1.0f);
    const auto done = w->XPacketDownload({QxHostClient::DownloadRecord(5, 90, 0, true, data)});
    ASSERT_EQ(done.result, 0) << done.error;
    ASSERT_EQ(AppRegisterGet(kMeterSlot, 7, 8, &bore, 4), 4);
    EXPECT_FLOAT_EQ(bore, 1.125f);
    // The bore comes from the orifice run's part and this value from the class's section, so
    // together they show that both parts were taken.
    float high = 0;
    ASSERT_EQ(AppRegisterGet(kMeterSlot, 32, 16, &high, 4), 4);
    EXPECT_FLOAT_EQ(high, dpFallbackHigh);
    // Read over the first connection, which was open before the download, so the record has to
    // reflect the new setup and not an earlier copy.
    const auto again = c->XPacketRead({QxHostClient::PacketRecord(5, 82)});
    ASSERT_EQ(again.result, 0) << again.error;
    EXPECT_FLOAT_EQ(Get<float>(again.bytes, 29), 1.125f);
    EXPECT_FLOAT_EQ(Get<float>(again.bytes, 305), 9.25f);
}

}  // namespace
}  // namespace qx::test
