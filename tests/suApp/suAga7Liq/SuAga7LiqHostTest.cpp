// A host and a liquid meter run over the own protocol on loopback TCP: the
// write rules of the liquid registers and the period quantities read back
// as a host sees them.
#include "../../tubeApp/tubeApp/TubeHostFixture.h"
#include "qxCommon/AppLock.h"
#include "suApp/suAga7Liq/SuAga7LiqApp.h"

namespace qx::test {
namespace {

using qx::tubetest::Get;

// Runs the host fixture with a liquid run in the meter slot. Host calls go through the connection,
// while Run() reaches the same app object directly for what a test sets or checks on the run
// itself.
class SuLiquidHostTest : public qx::tubetest::TubeHostTest {
protected:
    void BeforeStart() override
    {
        TubeHostTest::BeforeStart();
        RegisterAppClass(kSuAga7LiqAppType, CreateSuAga7LiqApp);
    }
    void TearDown() override
    {
        // The base shuts down first, so the class stays registered until that is done; the null
        // factory then keeps it from carrying over into later tests.
        TubeHostTest::TearDown();
        RegisterAppClass(kSuAga7LiqAppType, nullptr);
    }
    std::vector<TableRow> TableRows() override
    {
        auto rows = TubeHostTest::TableRows();
        // Only the meter slot's row is replaced; the other rows of the base table stay as they
        // are.
        rows[kMeterSlot] = {kSuAga7LiqAppType, "Dir = \\SuLiq-1"};
        return rows;
    }
    // Null when the slot holds no app or one of another class, so tests assert on it before use.
    CsuAga7LiqApp* Run() const { return dynamic_cast<CsuAga7LiqApp*>(GetApp(kMeterSlot)); }
    // Runs one pass for each second up to and including t, with the millisecond clock moving in
    // step. A t at or before the current clock runs nothing.
    void PassTo(uint32_t t)
    {
        while (flowClock.now.load() < t) {
            flowClock.now.fetch_add(1);
            mono += 1000;
            RunFlowMeasurementPass(flowClock.now.load(), mono);
            // Queued records are written after each pass, on the test's own thread.
            if (CsuAga7LiqApp* r = Run())
                DrainRecordQueues(*r);
        }
    }
    // The width comes from T, so a one-byte register needs Bytes<uint8_t>(0); a plain Bytes(0)
    // would send an int's bytes.
    template <typename T>
    static std::string Bytes(T v)
    {
        return std::string(reinterpret_cast<const char*>(&v), sizeof v);
    }
    bool ErrorSet(int code)
    {
        AppLockHold lock(Run());
        return Run()->IsCalcErrorSet(code);
    }
};

TEST_F(SuLiquidHostTest, AHostWritesTheLiquidSettings)
{
    ASSERT_NE(Run(), nullptr);
    auto c = Connect(kWriteCode);
    ASSERT_NE(c, nullptr);
    // Two kinds of outcome: a refused write leaves the old value, while a value beyond a limit is
    // accepted and stored as the limit, as 150 % becomes 100 %. The return code alone would not
    // show the second.
    const struct {
        const char* what;
        uint8_t array;
        uint16_t index;
        std::string value;
        bool taken;
        std::string readBack;
    } cases[] = {
        {"density unit 102", 35, 13, Bytes<uint8_t>(102), false, Bytes<uint8_t>(0)},
        {"commodity 9", 35, 2, Bytes<uint8_t>(9), false, Bytes<uint8_t>(0)},
        {"2000 kg/m3 for a crude oil", 36, 42, Bytes(2000.0f), true, Bytes(1201.8f)},
        {"S&W 150 %", 36, 23, Bytes(150.0f), true, Bytes(100.0f)},
        {"second S&W outside approval mode", 35, 76, Bytes<uint8_t>(1), false, Bytes<uint8_t>(0)},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const int rc = c->WriteRegisters(kMeterSlot, k.array, k.index, 1, k.value);
        EXPECT_EQ(rc == 0, k.taken) << rc;
        const auto b = c->ReadRegisters(kMeterSlot, k.array, k.index, 1);
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(*b, k.readBack);
    }
}

TEST_F(SuLiquidHostTest, AHostReadsThePeriodQuantities)
{
    ASSERT_NE(Run(), nullptr);
    auto c = Connect(kWriteCode);
    ASSERT_NE(c, nullptr);
    // Pulses of hold 4.0.0, S&W of 4.0.5, a live density of 4.0.6.
    ASSERT_EQ(c->WriteRegisters(kMeterSlot, 4, 3, 1, Bytes(Register{kHoldSlot, 0, 0})), 0);
    ASSERT_EQ(c->WriteRegisters(kMeterSlot, 39, 3, 1, Bytes(Register{kHoldSlot, 0, 5})), 0);
    ASSERT_EQ(c->WriteRegisters(kMeterSlot, 39, 0, 1, Bytes(Register{kHoldSlot, 0, 6})), 0);
    ASSERT_EQ(c->WriteRegisters(kMeterSlot, 35, 19, 1, Bytes<uint8_t>(0)), 0);
    ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 6, 0.0f), 4);
    // S&W above 100 % zeroes only the net volume, since the gross volume does not depend on it. A
    // zero flowing density leaves mass pulses without a volume, so all three quantities are zero.
    // The density register is 0 in every case but matters only where entered is 0.
    const struct {
        const char* what;
        uint8_t inputType;
        uint8_t entered;
        float sw;
        int error;
        bool ivZero, gsvZero, nsvZero;
    } cases[] = {
        {"volume pulses, 2 % S&W", 0, 1, 2.0f, 0, false, false, false},
        {"S&W at 120 %", 0, 1, 120.0f, 236, false, false, true},
        {"mass pulses, flowing density 0", 1, 0, 2.0f, 237, true, true, true},
    };
    uint32_t t = qx::tubetest::At(6, 1, 24, 10, 0, 0);
    flowClock.now.store(t);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 5, k.sw), 4);
        ASSERT_EQ(c->WriteRegisters(kMeterSlot, 35, 12, 1, Bytes(k.inputType)), 0);
        ASSERT_EQ(c->WriteRegisters(kMeterSlot, 35, 3, 1, Bytes(k.entered)), 0);
        {
            // Errors of the case before are cleared, so that a code found later was raised by this
            // one. The block ends the lock before the passes run.
            AppLockHold lock(Run());
            Run()->State().calcErrors = {};
        }
        // The end time accumulates: the cases run to 10:05, 10:10 and 10:15.
        t += 300;
        PassTo(t);
        const auto iv = c->ReadRegisters(kMeterSlot, 51, 9, 1);
        const auto gsv = c->ReadRegisters(kMeterSlot, 51, 11, 1);
        const auto nsv = c->ReadRegisters(kMeterSlot, 51, 12, 1);
        ASSERT_TRUE(iv && gsv && nsv);
        EXPECT_EQ(Get<double>(*iv, 0) == 0.0, k.ivZero);
        EXPECT_EQ(Get<double>(*gsv, 0) == 0.0, k.gsvZero);
        EXPECT_EQ(Get<double>(*nsv, 0) == 0.0, k.nsvZero);
        if (k.error != 0) {
            EXPECT_TRUE(ErrorSet(k.error));
        }
    }
}

TEST_F(SuLiquidHostTest, AHostReadsTheStructuresAndDownloadsASetup)
{
    ASSERT_NE(Run(), nullptr);
    auto c = Connect(kWriteCode);
    ASSERT_NE(c, nullptr);
    constexpr uint8_t kMethod = 5;  // data records
    const struct {
        uint8_t array;
        size_t size;
    } reads[] = {{81, 397}, {82, 852}};
    for (const auto& k : reads) {
        SCOPED_TRACE(int(k.array));
        const auto a = c->XPacketRead({QxHostClient::PacketRecord(kMethod, k.array)});
        ASSERT_EQ(a.result, 0) << a.error;
        EXPECT_EQ(a.bytes.size(), k.size);
    }
    const auto setup = c->XPacketRead({QxHostClient::PacketRecord(kMethod, 82)});
    ASSERT_EQ(setup.result, 0) << setup.error;
    ASSERT_EQ(setup.bytes.size(), 852u);
    // The download leaves out the first 41 bytes of the structure, so 811 remain and each offset
    // drops by 41: the S&W percentage at 299 is found at 258.
    std::string data = setup.bytes.substr(41);
    const float sw = 7.25f;
    std::memcpy(&data[275 + 24 - 41], &sw, 4);  // S&W percentage
    // One byte short: refused, nothing taken.
    const auto shortOne = c->XPacketDownload({QxHostClient::DownloadRecord(kMethod, 90, 0, true, data.substr(0, 810))});
    EXPECT_NE(shortOne.result, 0);
    auto b = c->ReadRegisters(kMeterSlot, 36, 23, 1);
    ASSERT_TRUE(b.has_value());
    // This tells a refusal from a partial take only because the percentage was not 7.25
    // beforehand.
    EXPECT_NE(Get<float>(*b, 0), sw);
    // In two pieces.
    const auto done = c->XPacketDownload({QxHostClient::DownloadRecord(kMethod, 90, 0, false, data.substr(0, 400)),
                                          QxHostClient::DownloadRecord(kMethod, 90, 1, true, data.substr(400))});
    // The pieces hold 400 and 411 bytes, and only the second is marked as the last. The changed
    // percentage lies in the first, so reading it back shows that the earlier piece was kept and
    // applied.
    ASSERT_EQ(done.result, 0) << done.error;
    b = c->ReadRegisters(kMeterSlot, 36, 23, 1);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(Get<float>(*b, 0), sw);
}

}  // namespace
}  // namespace qx::test
