// A host and the SU Coriolis run over the own protocol on loopback TCP: the
// 'Q' (81) and 'R' (82) records, and a setup download (90) whose
// transmitter fields arrive at the Coriolis interface (a stand-in in slot 7).
#include <string>
#include <vector>

#include "../../tubeApp/tubeApp/TubeHostFixture.h"
#include "CorInterfaceStandIn.h"
#include "suApp/suCoriolis/SuCoriolisApp.h"

namespace qx::test {
namespace {

using qx::sucortest::CorInterfaceStandIn;
using qx::tubetest::Get;

// Slot where the interface row added by TableRows must land; the test checks it through Cor().
constexpr uint8_t kCorSlot = 7;

// Reuses the tube host fixture but puts an SU Coriolis run into the meter slot and adds the
// interface app it reads from. Time moves just when a test calls PassTo.
class SuCoriolisHostTest : public qx::tubetest::TubeHostTest {
protected:
    void BeforeStart() override
    {
        TubeHostTest::BeforeStart();
        RegisterAppClass(kSuCoriolisAppType, CreateSuCoriolisApp);
        RegisterAppClass(kCoriolisInterfaceType, CorInterfaceStandIn::Create);
    }
    // Clears both creators after the base has shut down, so the registrations don't carry over
    // into later tests.
    void TearDown() override
    {
        TubeHostTest::TearDown();
        RegisterAppClass(kSuCoriolisAppType, nullptr);
        RegisterAppClass(kCoriolisInterfaceType, nullptr);
    }
    std::vector<TableRow> TableRows() override
    {
        auto rows = TubeHostTest::TableRows();
        // Replaces the meter row in place, so slots counted by the base fixture stay valid; the
        // interface goes to the end.
        rows[kMeterSlot] = {kSuCoriolisAppType, "Dir = \\SuCor-1"};
        rows.push_back({kCoriolisInterfaceType, "Dir = \\Cor-1"});
        return rows;
    }
    CSUCoriolisApp* Run() const { return dynamic_cast<CSUCoriolisApp*>(GetApp(kMeterSlot)); }
    CorInterfaceStandIn* Cor() const { return dynamic_cast<CorInterfaceStandIn*>(GetApp(kCorSlot)); }
    // Advances the flow clock one second at a time, with the monotonic clock 1000 further for
    // each, and runs one measurement pass per step, so no second is skipped. The record queues are
    // drained once at the end, even when t has already been reached.
    void PassTo(uint32_t t)
    {
        while (flowClock.now.load() < t) {
            flowClock.now.fetch_add(1);
            mono += 1000;
            RunFlowMeasurementPass(flowClock.now.load(), mono);
        }
        DrainRecordQueues(*Run());
    }
};

// Overwrites bytes in place without growing the string, so offset plus the size of T must fit
// within it.
template <typename T>
void Put(std::string& s, size_t offset, T v)
{
    std::memcpy(s.data() + offset, &v, sizeof v);
}

TEST_F(SuCoriolisHostTest, AHostReadsTheRecordsAndDownloadsASetup)
{
    ASSERT_NE(Run(), nullptr);
    ASSERT_NE(Cor(), nullptr);
    // Set through the test-side setter, so these values don't appear in Writes(), which must still
    // be empty before the download.
    Cor()->Set(108, 5, 1);
    Cor()->SetFloat(0, 1.5f);
    Cor()->SetFloat(42, 123.0f);
    // Points the run at register 110.0 of the interface in slot 7, the 1.5 set above. It has to be
    // in place before the passes, since the Q record is checked for that flow.
    const SuCorRegRef ref{kCorSlot, 110, 0};
    ASSERT_EQ(AppRegisterSet(kMeterSlot, 35, 0, &ref, sizeof ref), 4);
    const uint32_t start = flowClock.now.load();
    PassTo(start + 130);

    auto c = Connect(kReadCode);
    ASSERT_NE(c, nullptr);
    const auto q = c->XPacketRead({QxHostClient::PacketRecord(5, 81)});
    ASSERT_EQ(q.result, 0) << q.error;
    ASSERT_EQ(q.bytes.size(), kSuCorCurrentValuesSize);
    EXPECT_EQ(q.bytes[0], 'Q');
    EXPECT_EQ(q.bytes[1], 2);
    EXPECT_FLOAT_EQ(Get<float>(q.bytes, 15), -1.0f);
    EXPECT_FLOAT_EQ(Get<float>(q.bytes, 198), 123.0f);  // 110.42
    EXPECT_FLOAT_EQ(Get<float>(q.bytes, 294), 1.5f);    // the last transmitter flow
    EXPECT_EQ(Get<uint16_t>(q.bytes, 246), 1);          // 108.5
    const auto r = c->XPacketRead({QxHostClient::PacketRecord(5, 82)});
    ASSERT_EQ(r.result, 0) << r.error;
    ASSERT_EQ(r.bytes.size(), kSuCorSetupSize);
    EXPECT_EQ(r.bytes[0], 'R');
    EXPECT_FLOAT_EQ(Get<float>(r.bytes, 103), 1.0f);    // K-factor
    EXPECT_FLOAT_EQ(Get<float>(r.bytes, 275), 123.0f);  // 110.42
    EXPECT_EQ(static_cast<uint8_t>(r.bytes[464]), 15);

    // A download: the K-factor and two transmitter settings changed.
    std::string data(kSuCorDownloadMin, '\0');
    data[3] = 4;  // calculation method
    // Copies two fields from the setup record just read to their places in the download, which has
    // its own offsets: 29 goes to 14 and 25 to 10. Fields not filled in here go out as zero.
    Put(data, 14, Get<uint16_t>(r.bytes, 29));
    Put(data, 10, Get<uint32_t>(r.bytes, 25));
    Put(data, 68, 2.5f);
    Put<uint16_t>(data, 232, 0);   // 108.5: pulses from now on
    Put(data, 234, 77.0f);         // 110.42
    auto w = Connect(kWriteCode);
    ASSERT_NE(w, nullptr);
    // Cut to 376 bytes, the record must be refused as a whole: the K-factor stays 1.0 and the
    // interface sees no write.
    const auto shortOne = w->XPacketDownload({QxHostClient::DownloadRecord(5, 90, 0, true, data.substr(0, 376))});
    EXPECT_NE(shortOne.result, 0);
    float k = 0;
    ASSERT_EQ(AppRegisterGet(kMeterSlot, 7, 3, &k, 4), 4);
    EXPECT_FLOAT_EQ(k, 1.0f);
    EXPECT_TRUE(Cor()->Writes().empty());
    const auto done = w->XPacketDownload({QxHostClient::DownloadRecord(5, 90, 0, true, data)});
    ASSERT_EQ(done.result, 0) << done.error;
    ASSERT_EQ(AppRegisterGet(kMeterSlot, 7, 3, &k, 4), 4);
    EXPECT_FLOAT_EQ(k, 2.5f);
    EXPECT_FLOAT_EQ(Cor()->Float(42), 77.0f);
    EXPECT_EQ(Cor()->Value(108, 5), 0u);
    // Counts each write the interface accepted, so it covers more registers than the two settings
    // checked above.
    EXPECT_EQ(Cor()->Writes().size(), 10u);
    // Read over the first connection, still open, to show that a new setup record carries the
    // downloaded values.
    const auto again = c->XPacketRead({QxHostClient::PacketRecord(5, 82)});
    ASSERT_EQ(again.result, 0) << again.error;
    EXPECT_FLOAT_EQ(Get<float>(again.bytes, 103), 2.5f);
    EXPECT_FLOAT_EQ(Get<float>(again.bytes, 275), 77.0f);
}

}  // namespace
}  // namespace qx::test
