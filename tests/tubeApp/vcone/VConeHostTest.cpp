// A host and a cone meter run over the own protocol on loopback TCP: the
// current-values ('Q'), setup ('R'), log-descriptor and status records, and
// the setup download (its length and method checks). The DP source is the
// Holding Registers app's register 4.0.0.
#include <cstring>

#include "../tubeApp/TubeHostFixture.h"
#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "tubeApp/vcone/VConeApp.h"

namespace qx::test {
namespace {

using qx::tubetest::At;
using qx::tubetest::Get;

// Sets up a simulated device with a cone meter in the meter slot and checks it both through app
// registers and through a host connection. Registers feed the meter its inputs, stepped clock
// passes make it calculate, and the records read by the host are compared with those inputs and
// with the run's own calc block. A setup is then sent back over a second connection and its effect
// read from the registers.
class VConeHostTest : public qx::tubetest::TubeHostTest {
protected:
    void BeforeStart() override
    {
        // The base setup runs first, and the factory is in place before the device starts and
        // needs it for the row from TableRows.
        TubeHostTest::BeforeStart();
        RegisterAppClass(kVConeAppType, CreateVConeApp);
    }
    void TearDown() override
    {
        // The factory is cleared only after the base teardown, so it stays registered while the
        // fixture is being taken down.
        TubeHostTest::TearDown();
        RegisterAppClass(kVConeAppType, nullptr);
    }
    std::vector<TableRow> TableRows() override
    {
        // Takes QxDeviceTest's rows directly, then replaces just the meter slot.
        std::vector<TableRow> rows = QxDeviceTest::TableRows();
        rows[kMeterSlot] = {kVConeAppType, "Dir = \\VCone-1"};
        return rows;
    }
    // Null if the slot holds another app type, which is why PassFor tests the result before
    // draining.
    CVConeApp* Run() const { return dynamic_cast<CVConeApp*>(GetApp(kMeterSlot)); }
    void PassFor(uint32_t seconds)
    {
        // One pass per simulated second, with both clocks moving together: PassFor(130) from
        // 10:00:00 ends at 10:02:10.
        for (uint32_t i = 0; i < seconds; ++i) {
            flowClock.now.fetch_add(1);
            mono += 1000;
            RunFlowMeasurementPass(flowClock.now.load(), mono);
            if (CVConeApp* r = Run())
                DrainRecordQueues(*r);
        }
    }
};

TEST_F(VConeHostTest, AHostReadsTheRecordsAndDownloadsASetup)
{
    CVConeApp* run = Run();
    ASSERT_NE(run, nullptr);
    ASSERT_EQ(run->GetType(), kVConeAppType);
    flowClock.now.store(At(6, 1, 24, 10, 0, 0));
    ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 0, 50.0f), 4);
    // The meter is given the address of its DP source, not a value; the 50.0 set above should then
    // show up at byte 3 of the 'Q' record.
    const Register dp{kHoldSlot, 0, 0};
    ASSERT_EQ(AppRegisterSet(kMeterSlot, 4, 1, &dp, sizeof dp), 4);
    const float psia = 500.0f;
    ASSERT_EQ(AppRegisterSet(kMeterSlot, 3, 78, &psia, 4), 4);
    PassFor(130);

    auto c = Connect(kReadCode);
    ASSERT_NE(c, nullptr);
    const auto q = c->XPacketRead({QxHostClient::PacketRecord(5, 81)});
    ASSERT_EQ(q.result, 0) << q.error;
    // The size is asserted first because the fixed offsets below, up to 208, would otherwise index
    // past the end.
    ASSERT_EQ(q.bytes.size(), 209u);
    EXPECT_EQ(q.bytes[0], 'Q');
    EXPECT_EQ(q.bytes[208], 1);
    EXPECT_FLOAT_EQ(Get<float>(q.bytes, 3), 50.0f);
    EXPECT_FLOAT_EQ(Get<float>(q.bytes, 51), run->CalcBlock().Qb);
    EXPECT_GT(Get<float>(q.bytes, 51), 0.0f);

    const auto r = c->XPacketRead({QxHostClient::PacketRecord(5, 82)});
    ASSERT_EQ(r.result, 0) << r.error;
    ASSERT_EQ(r.bytes.size(), 497u);
    EXPECT_EQ(r.bytes[0], 'R');
    EXPECT_EQ(static_cast<uint8_t>(r.bytes[1]), 8);
    EXPECT_EQ(static_cast<uint8_t>(r.bytes[10]), 2);
    EXPECT_FLOAT_EQ(Get<float>(r.bytes, 313), 0.8f);              // fixed Cf
    EXPECT_EQ(static_cast<uint8_t>(r.bytes[317]), 1);             // table mode
    EXPECT_EQ(static_cast<uint8_t>(r.bytes[318 + 2]), 1);         // one table point
    EXPECT_FLOAT_EQ(Get<float>(r.bytes, 318 + 4), 1.0f);
    EXPECT_FLOAT_EQ(Get<float>(r.bytes, 318 + 8), 0.8f);
    EXPECT_EQ(static_cast<uint8_t>(r.bytes[496]), 11);

    const auto d = c->XPacketRead({QxHostClient::PacketRecord(5, 80)});
    ASSERT_EQ(d.result, 0) << d.error;
    ASSERT_EQ(d.bytes.size(), 167u);
    EXPECT_EQ(d.bytes[119], '$');
    EXPECT_EQ(static_cast<uint8_t>(d.bytes[131]), 179);
    const auto s = c->XPacketRead({QxHostClient::PacketRecord(5, 92)});
    ASSERT_EQ(s.result, 0) << s.error;
    EXPECT_EQ(s.bytes.size(), 11u);

    // The download of the setup the host read back, with a three-point
    // table and a new cone; its head is the 'R' record's fields in the
    // download layout (the run's own values, so nothing else changes).
    std::string down(389, '\0');
    down[3] = 2;
    down[5] = r.bytes[16];     // unit code
    down[6] = r.bytes[19];     // Z method
    const float cone = 2.5f, pipe = 4.0f;
    // Copied bytewise because the fields are packed; offset 19, for one, is not aligned for a
    // float.
    std::memcpy(&down[14], &cone, 4);
    std::memcpy(&down[19], &pipe, 4);
    const float k = 1.3f, base = 14.73f, baseT = 60.0f, mult = 1.0f, zAir = 0.99959f, cf = 0.8f;
    std::memcpy(&down[24], &baseT, 4);
    std::memcpy(&down[28], &base, 4);
    std::memcpy(&down[32], &k, 4);
    std::memcpy(&down[56], &mult, 4);
    std::memcpy(&down[240], &zAir, 4);
    std::memcpy(&down[252], &cf, 4);
    // From the fixed Cf through the table, offsets are those of the 'R' record less 61: mode 317
    // becomes 256, the point count 320 becomes 259, the first pair 322 becomes 261.
    down[256] = 1;
    down[259] = 3;
    const float points[6] = {1e4f, 0.80f, 1e5f, 0.82f, 1e6f, 0.84f};
    for (int i = 0; i < 3; ++i) {
        // Pairs are 8 bytes apart, so the third point has 1e6 at 277 and 0.84 at 281.
        std::memcpy(&down[261 + 8 * i], &points[2 * i], 4);
        std::memcpy(&down[265 + 8 * i], &points[2 * i + 1], 4);
    }
    auto w = Connect(kWriteCode);
    ASSERT_NE(w, nullptr);
    const struct {
        const char* name;
        size_t length;
        uint8_t method;
        // The refused rows must come first: once the whole setup is applied, the registers hold
        // the new cone and three points, and the "not applied" checks would fail.
        bool applied;
    } rows[] = {{"one byte short", 388, 2, false}, {"method 9", 389, 9, false}, {"whole", 389, 2, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row alters a copy, so `down` keeps its full length and method 2 for the direct
        // calls at the end.
        std::string bytes = down.substr(0, row.length);
        bytes[3] = static_cast<char>(row.method);
        const auto done = w->XPacketDownload({QxHostClient::DownloadRecord(5, 90, 0, true, bytes)});
        if (row.applied) {
            EXPECT_EQ(done.result, 0) << done.error;
        } else {
            EXPECT_NE(done.result, 0);
        }
        float got = 0.0f;
        ASSERT_EQ(AppRegisterGet(kMeterSlot, 7, 8, &got, 4), 4);
        EXPECT_EQ(got == cone, row.applied);
        uint8_t n = 0;
        ASSERT_EQ(AppRegisterGet(kMeterSlot, 6, 5, &n, 1), 1);
        EXPECT_EQ(n == 3, row.applied);
    }
    float y2 = 0.0f;
    ASSERT_EQ(AppRegisterGet(kMeterSlot, 7, 31, &y2, 4), 4);
    EXPECT_FLOAT_EQ(y2, 0.84f);
    // The direct answer of the download is its length.
    QxDownloadRequest req{static_cast<uint32_t>(down.size()), reinterpret_cast<const uint8_t*>(down.data())};
    // The size passed is that of the request struct, while the answer counts the setup bytes it
    // points to.
    EXPECT_EQ(AppRegisterSet(kMeterSlot, 90, 0, &req, sizeof req), 389);
    QxDownloadRequest shorter{388, req.bytes};
    // Only the stated length differs here; the bytes are the same, yet the answer is 0.
    EXPECT_EQ(AppRegisterSet(kMeterSlot, 90, 0, &shorter, sizeof shorter), 0);
}

}  // namespace
}  // namespace qx::test
