// The turbine run's host records: a host on loopback TCP reads 'Q', 'R',
// the structure descriptor and the status record of a run measuring on the
// fake clock and downloads a setup made from its 'R'; the section answers
// of downloads by length; the round trips of the rate and volume limits
// and of the output option bits; the calibration points of module channels
// (type-1 and type-114 stand-ins) in 'R' and in the orifice run's 'R'; the
// class values of closing log periods (volume carry, inhibit end, a day
// without seconds) and of the extended and approval-mode records.
#include <algorithm>
#include <cmath>

#include "../tubeApp/TubeHostFixture.h"
#include "Aga7Fixture.h"
#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "support/RunInputStandIns.h"
#include "tubeApp/aga3/aga3App.h"
#include "tubeApp/tubeApp/TubeInputServices.h"
#include "tubeApp/tubeApp/TubeRegHelpers.h"

namespace qx::test {
namespace {

using qx::aga7test::FieldAt;
using qx::aga7test::EventWatch;
using qx::tubetest::Get;

using qx::aga7test::DownloadOf;

// Copies the bytes with memcpy because most download fields stand at odd offsets. The string must
// already hold offset + sizeof v bytes, since nothing is checked or enlarged here.
template <typename T>
void PutAt(std::string& b, size_t offset, T v)
{
    std::memcpy(b.data() + offset, &v, sizeof v);
}

// A record of a run as its register answers it.
std::string RegisterBytes(uint8_t slot, uint8_t array)
{
    // 1024 bytes leave room for the largest record these tests read, the 946-byte 'R' of approval
    // mode. An answer of zero or less gives an empty string, so a refused read shows up at the
    // size check of the caller.
    std::string b(1024, '\0');
    const int n = AppRegisterGet(slot, array, 0, b.data(), static_cast<uint32_t>(b.size()));
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
}

// The answer must be exactly the size of T, so asking with the wrong type fails the test at this
// read. The message names the register as array.index, and v is zero if nothing was written.
template <typename T>
T RunReg(uint8_t slot, uint8_t array, uint16_t index)
{
    T v{};
    EXPECT_EQ(AppRegisterGet(slot, array, index, &v, sizeof v), static_cast<int>(sizeof v))
        << int(array) << "." << index;
    return v;
}

// The download as the protocol hands it: the bytes consumed.
int Download(uint8_t slot, const std::string& bytes)
{
    // The request carries a pointer to the bytes, not the bytes themselves, so the size handed to
    // register 90 is that of the request. The string has to live until the set returns.
    QxDownloadRequest d;
    d.length = static_cast<uint32_t>(bytes.size());
    d.bytes = reinterpret_cast<const uint8_t*>(bytes.data());
    return AppRegisterSet(slot, 90, 0, &d, sizeof d);
}

// ---- A host and a measuring run ----------------------------------------------------------------------

class Aga7RecordsHostTest : public qx::tubetest::TubeHostTest {
protected:
    void BeforeStart() override
    {
        TubeHostTest::BeforeStart();
        RegisterAppClass(kAga7AppType, CreateAga7App);
    }
    // Starts from the rows of QxDeviceTest rather than from those of the direct base, then puts
    // the turbine run in the meter slot under the type that BeforeStart registers.
    std::vector<TableRow> TableRows() override
    {
        std::vector<TableRow> rows = QxDeviceTest::TableRows();
        rows[kMeterSlot] = {kAga7AppType, "Dir = \\AGA7-1"};
        return rows;
    }
    // Gives null when the slot is empty or holds another class, so callers check it before use.
    Caga7App* Run() const { return dynamic_cast<Caga7App*>(GetApp(kMeterSlot)); }
    // Steps the fake clock one second at a time, with 1000 added to mono for each, and runs one
    // measurement pass per second. The record queues are drained after each pass. PassTo(start +
    // 300) from start makes 300 passes; a time already reached makes none.
    void PassTo(uint32_t t)
    {
        while (flowClock.now.load() < t) {
            flowClock.now.fetch_add(1);
            mono += 1000;
            RunFlowMeasurementPass(flowClock.now.load(), mono);
            if (Caga7App* r = Run())
                DrainRecordQueues(*r);
        }
    }
    static std::string RegisterBytes(uint8_t array) { return qx::test::RegisterBytes(kMeterSlot, array); }
    template <typename T>
    static T Reg(uint8_t array, uint16_t index)
    {
        return RunReg<T>(kMeterSlot, array, index);
    }
};

TEST_F(Aga7RecordsHostTest, AHostReadsTheRecordsOfAMeasuringRunAndDownloadsItsSetup)
{
    Caga7App* run = Run();
    ASSERT_NE(run, nullptr);
    // 0.5 pulses a second from the holding register, K 10 per cubic foot.
    const Register pulses{kHoldSlot, 0, 0};
    // Register 4.3 takes the 4-byte address of the source register, and the answer 4 is the count
    // of bytes stored.
    ASSERT_EQ(AppRegisterSet(kMeterSlot, 4, 3, &pulses, sizeof pulses), 4);
    ASSERT_EQ(AppRegisterSetFloat(kMeterSlot, 7, 3, 10.0f), 4);
    ASSERT_EQ(AppRegisterSetFloat(kMeterSlot, 7, 5, 514.73f), 4);
    const uint32_t start = qx::tubetest::At(6, 1, 24, 10, 0, 0);
    // The clock is set by hand first, so that PassTo covers just the 300 seconds wanted and not
    // the whole span from the fixture's own time.
    flowClock.now.store(start);
    PassTo(start + 300);

    auto c = Connect(kReadCode);
    ASSERT_NE(c, nullptr);
    const auto q = c->XPacketRead({QxHostClient::PacketRecord(5, 81)});
    ASSERT_EQ(q.result, 0) << q.error;
    ASSERT_EQ(q.bytes.size(), 257u);
    EXPECT_EQ(q.bytes[0], 'Q');
    // The host's copy can equal the register byte for byte because the test runs no measurement
    // pass between the two reads.
    EXPECT_EQ(q.bytes, RegisterBytes(81));
    EXPECT_GT(Get<uint32_t>(q.bytes, 39), 0u);
    // Each row pairs an offset in 'Q' with the register that reports the same value. The floats
    // are compared exactly, as both sides should be copies of one number.
    const struct {
        size_t at;
        uint8_t array;
        uint16_t index;
    } qFloats[] = {{11, 7, 71}, {19, 7, 19}, {3, 7, 36}, {7, 7, 37}, {23, 7, 39}, {197, 7, 59}, {201, 7, 60},
                   {249, 31, 0}, {253, 7, 3}};
    for (const auto& f : qFloats)
        EXPECT_EQ(Get<float>(q.bytes, f.at), Reg<float>(f.array, f.index)) << f.at;
    EXPECT_EQ(Get<float>(q.bytes, 190), GetSupplyVoltage(run));
    EXPECT_EQ(static_cast<uint8_t>(q.bytes[195]), run->GetModeCode());

    const auto r = c->XPacketRead({QxHostClient::PacketRecord(5, 82)});
    ASSERT_EQ(r.result, 0) << r.error;
    ASSERT_EQ(r.bytes.size(), 402u);
    // The length 3 is given because the expected text ends in a zero byte, which would end a plain
    // C string after two characters.
    EXPECT_EQ(r.bytes.substr(0, 3), std::string("R\x01\x00", 3));
    EXPECT_EQ(r.bytes, RegisterBytes(82));
    EXPECT_EQ(Get<uint32_t>(r.bytes, 25), Reg<uint32_t>(2, 0));
    // The record holds 7.4 as a 16-bit whole number, so the fraction is cut off before comparing.
    EXPECT_EQ(Get<uint16_t>(r.bytes, 31), static_cast<uint16_t>(Reg<float>(7, 4)));
    EXPECT_EQ(Get<float>(r.bytes, 103), 10.0f);
    EXPECT_EQ(Get<float>(r.bytes, 99), 514.73f);

    const auto descriptor = c->XPacketRead({QxHostClient::PacketRecord(5, 80)});
    ASSERT_EQ(descriptor.result, 0) << descriptor.error;
    ASSERT_EQ(descriptor.bytes.size(), 167u);
    // Bytes 81-84 the protocol fills by the records the packet carries.
    EXPECT_EQ(descriptor.bytes.substr(85), RegisterBytes(80).substr(85));
    // Read from the register, where these two fields hold the sizes of 'Q' and 'R'. They must
    // agree with the 257 and 402 bytes received above, and they grow with the records in approval
    // mode.
    EXPECT_EQ(Get<uint16_t>(RegisterBytes(80), 81), 257);
    EXPECT_EQ(Get<uint16_t>(RegisterBytes(80), 83), 402);
    EXPECT_EQ(static_cast<uint8_t>(descriptor.bytes[5]), 1);
    EXPECT_EQ(Get<uint16_t>(descriptor.bytes, 119), 58);
    EXPECT_EQ(Get<uint16_t>(descriptor.bytes, 131), 130);
    const auto status = c->XPacketRead({QxHostClient::PacketRecord(5, 92)});
    ASSERT_EQ(status.result, 0) << status.error;
    ASSERT_EQ(status.bytes.size(), 11u);
    // The status record splits the word of 9.0: its low 16 bits stand at byte 8 and bits 16 to 23
    // at byte 10, the last of the 11 bytes. The top 8 bits are not compared.
    const uint32_t word = Reg<uint32_t>(9, 0);
    EXPECT_EQ(Get<uint16_t>(status.bytes, 8), static_cast<uint16_t>(word));
    EXPECT_EQ(static_cast<uint8_t>(status.bytes[10]), static_cast<uint8_t>(word >> 16));

    // The setup back with new values, as a host download in two pieces.
    std::string d = DownloadOf(r.bytes, 361);
    // These are offsets in the download, not in 'R'. By kDownloadSpans, byte 34 of 'R' becomes 19,
    // byte 99 becomes 64 and byte 103 becomes 68.
    PutAt<float>(d, 19, 50.0f);    // base temperature, event 77
    PutAt<float>(d, 23, 14.65f);   // base pressure, 78
    PutAt<float>(d, 47, 1.25f);    // flow multiplier, 100
    PutAt<float>(d, 64, 600.0f);   // fixed pressure, 49
    PutAt<float>(d, 68, 12.5f);    // K-factor, 101
    EventWatch events(*run);
    auto w = Connect(kWriteCode);
    ASSERT_NE(w, nullptr);
    // The pieces are 200 and 161 bytes long, 361 together, and are numbered 0 and 1 with the last
    // one marked. All five changed values lie in the first piece, and the main part continues into
    // the second, so both are needed before the setup can be applied.
    const auto done = w->XPacketDownload({QxHostClient::DownloadRecord(5, 90, 0, false, d.substr(0, 200)),
                                          QxHostClient::DownloadRecord(5, 90, 1, true, d.substr(200))});
    ASSERT_EQ(done.result, 0) << done.error;
    EXPECT_EQ(Reg<float>(7, 16), 50.0f);
    EXPECT_EQ(Reg<float>(7, 15), 14.65f);
    EXPECT_EQ(Reg<float>(7, 17), 1.25f);
    EXPECT_EQ(Reg<float>(7, 5), 600.0f);
    EXPECT_EQ(Reg<float>(7, 3), 12.5f);
    const std::vector<uint16_t> codes = events.Codes();
    // Looks for each code anywhere in the list: neither the order of the events nor further events
    // matter here.
    for (uint16_t code : {77, 78, 100, 49, 101})
        EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end()) << code;
    const auto again = c->XPacketRead({QxHostClient::PacketRecord(5, 82)});
    ASSERT_EQ(again.result, 0) << again.error;
    // Back at the offsets of 'R': 103 is the K-factor sent at byte 68 and 34 the base temperature
    // sent at byte 19.
    EXPECT_EQ(Get<float>(again.bytes, 103), 12.5f);
    EXPECT_EQ(Get<float>(again.bytes, 34), 50.0f);

    // A download too short for the main part changes nothing and fails.
    const auto shortOne = w->XPacketDownload({QxHostClient::DownloadRecord(5, 90, 0, true, d.substr(0, 230))});
    // 230 bytes is one short of the 231 that the main part takes.
    EXPECT_NE(shortOne.result, 0);
}

// ---- In process: calibration points, log periods, approval sizes --------------------------------------------

class Aga7RecordsTest : public qx::aga7test::Aga7Test {
protected:
    static constexpr uint8_t kIoSlot = 8;
    static constexpr uint8_t kRemoteSlot = 10;
    static constexpr uint8_t kOrificeSlot = 11;
    static constexpr uint8_t kSuTurbineSlot = 12;
    // A selectable-units turbine run's type: its unit records take set-up lines.
    static constexpr uint8_t kSuTurbineType = 55;
    // The remote I/O app's type (its request header clashes with the
    // communication library's, which the host fixture brings in).
    static constexpr uint8_t kRemoteType = 114;

    // The types have to be registered before BeforeStartupComplete starts apps of them in their
    // slots.
    void SetUp() override
    {
        Aga7Test::SetUp();
        qx::test::RegisterRunInputStandIns();
        RegisterAppClass(kAga3AppType, CreateAga3App);
        // Makes the same class as the plain turbine run but hands it type 55, so a difference in
        // behaviour between the two comes from the type number alone.
        RegisterAppClass(kSuTurbineType, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new Caga7App(slot, row, options, kSuTurbineType, kAga7AppVersion, kAga7ClassName);
        });
    }
    // The base takes its apps down first, while the types are still registered. Clearing the
    // factory of type 55 afterwards keeps it from reaching later tests in the same process.
    void TearDown() override
    {
        Aga7Test::TearDown();
        qx::test::UnregisterRunInputStandIns();
        RegisterAppClass(kSuTurbineType, nullptr);
    }
    void BeforeStartupComplete() override
    {
        Aga7Test::BeforeStartupComplete();
        ASSERT_TRUE(StartAppInSlot(kIoSlot, 1, "", "", false, 1));
        ASSERT_TRUE(StartAppInSlot(kRemoteSlot, kRemoteType, "", "", false, 1));
        ASSERT_TRUE(StartAppInSlot(kOrificeSlot, kAga3AppType, "", "", true, 1));
        ASSERT_TRUE(StartAppInSlot(kSuTurbineSlot, kSuTurbineType, "", "", true, 1));
    }
    static std::string RegisterBytes(uint8_t array) { return qx::test::RegisterBytes(kSlot, array); }
    template <typename T>
    static T Reg(uint8_t array, uint16_t index)
    {
        return RunReg<T>(kSlot, array, index);
    }
    static int Download(const std::string& bytes) { return qx::test::Download(kSlot, bytes); }
    std::vector<uint8_t> Record(uint8_t slot, uint8_t array)
    {
        std::vector<uint8_t> b(1024, 0);
        const int n = AppRegisterGet(slot, array, 0, b.data(), static_cast<uint32_t>(b.size()));
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }
    // Reads zero when the field would pass the end of the record. A zero alone therefore does not
    // prove that the field exists, which is why most tests check the size first.
    template <typename T>
    static T At(const std::vector<uint8_t>& b, size_t offset)
    {
        T v{};
        if (offset + sizeof v <= b.size())
            std::memcpy(&v, b.data() + offset, sizeof v);
        return v;
    }
};

TEST_F(Aga7RecordsTest, StaticPressurePointsOfAModuleChannelStandInBothRunsSetupRecords)
{
    StartRun();
    auto* io = dynamic_cast<qx::test::RunInputIoApp*>(GetApp(kIoSlot));
    auto* remote = dynamic_cast<qx::test::RunInputRemoteApp*>(GetApp(kRemoteSlot));
    ASSERT_NE(io, nullptr);
    ASSERT_NE(remote, nullptr);
    // Attribute a of the pressure channel is 10 * a and that of the temperature channel 200 + a. A
    // value in a record thus tells both its channel and its attribute: 205 is temperature
    // attribute 5.
    for (uint16_t a = 1; a <= 6; ++a) {
        io->SetModuleAttribute(32, 1, a, 10.0f * a);
        io->SetModuleAttribute(34, 0, a, 200.0f + a);  // temperature
    }
    remote->AddModuleChannel(60, 2, 1, 60);
    for (uint16_t a = 1; a <= 5; ++a)
        remote->SetAttribute(60, 2, a, 500.0f + a);
    // The case without a channel comes last on purpose: its zeros must replace the points 501 to
    // 505 that the case before it put into the records.
    const struct {
        const char* name;
        Register pressure;
        float points[5];
    } cases[] = {
        {"local module channel", {kIoSlot, 32, 1}, {10, 20, 30, 40, 50}},
        {"behind the remote app", {kRemoteSlot, 60, 2}, {501, 502, 503, 504, 505}},
        {"no channel", {kIoSlot, 31, 1}, {0, 0, 0, 0, 0}},
    };
    const Register temperature{kIoSlot, 34, 0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both runs get the same two source registers, so one set of expected points serves both
        // records.
        for (uint8_t slot : {kSlot, kOrificeSlot}) {
            ASSERT_EQ(AppRegisterSet(slot, 4, 0, &c.pressure, 4), 4);
            ASSERT_EQ(AppRegisterSet(slot, 4, 2, &temperature, 4), 4);
        }
        const std::vector<uint8_t> r = Record(kSlot, 82);
        ASSERT_EQ(r.size(), 402u);
        // Here the five pressure points stand in order, at 78, 82, 86, 90 and 94.
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(At<float>(r, 78 + 4 * i), c.points[i]) << i;
        // In the block at 272 the order differs: point 1 is followed at once by point 5. The
        // temperature's points 1 and 5 stand 24 and 40 bytes into the block.
        EXPECT_EQ(At<float>(r, 272), c.points[0]);
        EXPECT_EQ(At<float>(r, 276), c.points[4]);
        EXPECT_EQ(At<float>(r, 272 + 24), 201.0f);
        EXPECT_EQ(At<float>(r, 272 + 40), 205.0f);
        EXPECT_EQ(At<float>(r, 113), 206.0f);  // the temperature's attribute 6
        // The orifice run: pressure points after its main part, the same block.
        const std::vector<uint8_t> o = Record(kOrificeSlot, 82);
        ASSERT_EQ(o.size(), 448u);
        // Counted back from the end of the record: 448 - 83 - 47 = 318, so the block starts 130
        // bytes before the end. Inside it the offsets are those of the turbine's block at 272.
        const size_t block = 448 - 83 - 47;
        EXPECT_EQ(At<float>(o, block), c.points[0]);
        EXPECT_EQ(At<float>(o, block + 4), c.points[4]);
        EXPECT_EQ(At<float>(o, block + 24), 201.0f);
    }
}

TEST_F(Aga7RecordsTest, LogPeriodClassValuesCarryFlowTimeAndStayZeroAfterAnInhibit)
{
    StartRun();
    Caga7App* run = Run();
    ASSERT_NE(run, nullptr);
    // The test writes the run's configuration and state directly and calls the fill itself, so it
    // holds the run's lock throughout.
    AppLockHold lock(run);
    // With carry, 59.75 flow minutes close as 59.0 and 0.75 goes on to the next period. Without it
    // all 59.75 close and the next period starts at 0. After an inhibit the preset -1 stays, which
    // shows that no flow time was reported, while the running minutes still go to 0.
    const struct {
        const char* name;
        bool carry;
        bool inhibitEnded;
        float running;
        float last, next;       // flow minutes after
        uint32_t logSeconds;    // of the closing period
        float low72;            // daily byte 72
        bool classValues;       // bytes 6/18 filled
    } cases[] = {
        {"volume carry", true, false, 59.75f, 59.0f, 0.75f, 60, 50.0f, true},
        {"no carry", false, false, 59.75f, 59.75f, 0.0f, 60, 50.0f, true},
        {"inhibit ended", false, true, 12.0f, -1.0f, 0.0f, 60, 0.0f, false},
        {"a day without seconds", false, false, 1.0f, 1.0f, 0.0f, 0, 0.0f, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run->Config().volumeCarry = c.carry ? 1 : 0;
        run->State().inhibitEnded = c.inhibitEnded ? 1 : 0;
        run->PulseState().flowMinutes = c.running;
        run->PulseState().lastFlowMinutes = -1.0f;
        // No cycles and empty sums for the day mean that the daily values come from the closing
        // period alone.
        run->State().dayCycles = 0;
        run->State().logPeriodCycles = c.logSeconds;
        std::memset(&run->State().day, 0, sizeof run->State().day);
        // Byte 72 of the daily record follows from the 30 low-limit seconds: 30 of 60 is 50
        // percent. With 0 log seconds it must be 0 and not the result of a division by zero.
        Aga7LongStats l{};
        l.flowingSeconds = 60;
        l.uncorrectedVolume = 1234.0;
        l.inputSum = 56.0;
        l.lowLimitSeconds = 30;
        std::memcpy(&run->State().logPeriod, &l, sizeof l);
        std::vector<uint8_t> lpr(run->LogPeriodRecordSize(), 0), daily(run->DailyRecordSize(), 0);
        // The factor 0.001 scales the volume, so 1234.0 appears as 1.234 at byte 18 of the log
        // period record and byte 13 of the daily one. The answer is 1 even when the class values
        // are left out.
        EXPECT_EQ(run->FillLogPeriodRecords(lpr.data(), daily.data(), 0.001), 1);
        EXPECT_EQ(run->PulseState().lastFlowMinutes, c.last);
        EXPECT_FLOAT_EQ(run->PulseState().flowMinutes, c.next);
        // After an inhibit both records must stay zero in every byte, although the period's sums
        // were filled above.
        if (!c.classValues) {
            EXPECT_EQ(std::count(lpr.begin(), lpr.end(), 0), static_cast<long>(lpr.size()));
            EXPECT_EQ(std::count(daily.begin(), daily.end(), 0), static_cast<long>(daily.size()));
            continue;
        }
        EXPECT_FLOAT_EQ(At<float>(lpr, 18), 1.234f);
        EXPECT_FLOAT_EQ(At<float>(daily, 13), 1.234f);
        EXPECT_EQ(At<float>(daily, 72), c.low72);
        // Its value is not fixed here, but it must be a finite number even for the day without
        // seconds.
        EXPECT_TRUE(std::isfinite(At<float>(daily, 76)));
    }
    run->State().inhibitEnded = 0;
}

TEST_F(Aga7RecordsTest, CurrentValuesGiveNoRateWithoutCycles)
{
    StartRun();
    Caga7App* run = Run();
    {
        AppLockHold lock(run);
        // The rate is the corrected volume scaled to an hour: 36 in 60 cycles of a second gives 36
        // * 3600 / 60 = 2160. With 0 cycles the record must show 0 rather than an infinite rate.
        run->SetResultValue(kAga7ResCorrected, 36.0);
        run->State().lastCalcPeriodCycles = 0;
    }
    EXPECT_EQ(At<float>(Record(kSlot, 81), 47), 0.0f);
    {
        AppLockHold lock(run);
        run->State().lastCalcPeriodCycles = 60;
    }
    EXPECT_FLOAT_EQ(At<float>(Record(kSlot, 81), 47), 2160.0f);
}

TEST_F(Aga7RecordsTest, ApprovalModeEnlargesTheRecordsAndTheExtendedFieldsWin)
{
    StartRun();
    Caga7App* run = Run();
    {
        AppLockHold lock(run);
        // The array later starts at configuration offset 552, so that base is taken off the
        // constant. A changed mode reaches the record sizes through ApplyRecordSizes, which has to
        // follow it.
        run->Config().later[kCfgApprovalMode - 552] = 1;
        run->ApplyRecordSizes();
    }
    const std::vector<uint8_t> r = Record(kSlot, 82), q = Record(kSlot, 81), d = Record(kSlot, 80);
    ASSERT_EQ(r.size(), 946u);
    ASSERT_EQ(q.size(), 326u);
    // Bytes above 127 such as 234 compare correctly because Record gives unsigned bytes. Taken as
    // little-endian 16-bit numbers the pairs are 234 + 3 * 256 = 1002 and 186 + 11 * 256 = 3002.
    EXPECT_EQ(r[463], 234);
    EXPECT_EQ(r[464], 3);
    EXPECT_EQ(q[257], 186);
    EXPECT_EQ(q[258], 11);
    EXPECT_EQ(At<uint16_t>(d, 81), 326);
    EXPECT_EQ(At<uint16_t>(d, 83), 946);
    EXPECT_EQ(At<uint32_t>(d, 19) & 0x100u, 0x100u);
    // The download stays 41 bytes shorter than 'R' in this mode too: 946 - 41 = 905, as 402 - 41 =
    // 361 without it.
    EXPECT_EQ(AppRegisterGetSize(kSlot, 90), 905);

    AppLockHold lock(run);
    // Approval mode stays on in both cases. With extended records on, their field at byte 54 is
    // filled and byte 38 stays zero; with them off, the approval record appears instead.
    const struct {
        uint8_t extended;
        bool perSecond;  // byte 54 filled, no approval record at 38
    } cases[] = {{1, true}, {0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.extended));
        run->Config().extendedRecords = c.extended;
        // Has to come before LogPeriodRecordSize sizes the buffer below, since the size depends on
        // the flag just changed.
        run->ApplyRecordSizes();
        Aga7LongStats l{};
        l.inputSum = 120.0;
        std::memcpy(&run->State().prevLogPeriod, &l, sizeof l);
        run->State().lastLogPeriodCycles = 60;
        std::vector<uint8_t> lpr(run->LogPeriodRecordSize(), 0);
        ASSERT_GE(lpr.size(), 189u);
        // The period and its flowing time are both 60 seconds, so the input sum of 120 gives 2.0
        // per second at byte 54.
        const uint16_t flowing = 60;
        std::memcpy(lpr.data() + 30, &flowing, 2);
        run->FillExtendedLogFields(lpr.data(), nullptr);
        if (c.perSecond) {
            EXPECT_EQ(At<float>(lpr, 54), 2.0f);
            EXPECT_EQ(lpr[38], 0);
        } else {
            EXPECT_EQ(At<uint16_t>(lpr, 39), 4001);
        }
    }
    // Puts both modes back and applies the sizes again, so that flags and record sizes agree when
    // the lock is released.
    run->Config().extendedRecords = 0;
    run->Config().later[kCfgApprovalMode - 552] = 0;
    run->ApplyRecordSizes();
}

TEST_F(Aga7RecordsTest, UnitRecordLinesAreStoredAndAcceptedTypesClearBit7)
{
    StartRun();
    auto* su = dynamic_cast<Caga7App*>(GetApp(kSuTurbineSlot));
    ASSERT_NE(su, nullptr);
    // Both apps need a loaded unit table, because the lines below replace records in it and the
    // refused ones are checked against its contents.
    for (CtubeApp* app : {static_cast<CtubeApp*>(Run()), static_cast<CtubeApp*>(su)}) {
        app->LoadUnitSet(kDefaultUnitSet, false);
        ASSERT_TRUE(app->HasUnitTable());
    }
    // The last field is hexadecimal. The selectable-units type stores 80 as 0x00 and 1C3 as 0x143,
    // both without bit 7, while the plain run keeps 0x80.
    const struct {
        const char* name;
        CtubeApp* app;
        const char* line;
        bool flag;
        int result;
        uint8_t index;
        uint16_t flags;  // stored (unchanged when refused)
    } cases[] = {
        {"a type that keeps bit 7", Run(), "3,2,7,80", false, 7, 3, 0x80},
        {"an accepted type", su, "3,2,7,80", false, 7, 3, 0x00},
        {"record 58 with the flag", su, "58;4;1;1C3", true, 7, 58, 0x143},
        {"six fields", su, "4,2,7", false, 0, 4, 0xFFFF},
        {"an index past the table", su, "200,2,7,80", false, 0, 5, 0xFFFF},
        {"a group past the table", su, "5,200,7,80", false, 0, 5, 0xFFFF},
        {"not a number", su, "x,2,7,80", false, 0, 5, 0xFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UnitRecord before{};
        ASSERT_TRUE(c.app->GetUnitRecord(c.index, &before));
        EXPECT_EQ(c.app->ParseSuUnitRecord(c.line, c.flag), c.result);
        UnitRecord after{};
        ASSERT_TRUE(c.app->GetUnitRecord(c.index, &after));
        // A refused line must leave the table alone. Where the line's own index is unusable,
        // record 5 serves as the sample; the 0xFFFF of these cases is not compared.
        if (c.result == 0) {
            EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
            continue;
        }
        EXPECT_EQ(after.index, c.index);
        EXPECT_EQ(after.mods, c.flags);
    }
}

TEST_F(Aga7RecordsTest, ADownloadAnswersTheSectionsItHoldsWhole)
{
    StartRun();
    ASSERT_NE(Run(), nullptr);
    const std::string r = RegisterBytes(82);
    ASSERT_EQ(r.size(), 402u);
    AnalysisSetupRecord before{};
    {
        AppLockHold lock(Run());
        Run()->GetAnalysisSetup(&before);
    }
    // The answer is the end of the last section that arrived whole, at 231, 278 or 361. A length
    // of 300 therefore answers 278. Each case sends another temperature, so a value left from the
    // case before cannot pass.
    const struct {
        size_t length;
        int answer;
        float baseTemperature;  // 60 when nothing was applied
    } cases[] = {{230, 0, 60.0f}, {231, 231, 45.0f}, {300, 278, 46.0f}, {361, 361, 47.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::string d = DownloadOf(r, c.length);
        if (c.length >= 23)
            PutAt<float>(d, 19, c.baseTemperature);
        // Analysis sources the 361-byte download brings (0.74, 0.75).
        if (c.length >= 361) {
            // The analysis section starts at byte 278. Its bytes 1 and 6 are set so that taking
            // the section changes registers that can be read back.
            d[278 + 1] = 1;
            d[278 + 6] = 1;
        }
        EXPECT_EQ(Download(d), c.answer);
        EXPECT_EQ(Reg<float>(7, 16), c.baseTemperature);
        AnalysisSetupRecord after{};
        {
            AppLockHold lock(Run());
            Run()->GetAnalysisSetup(&after);
        }
        // The 300-byte download holds 22 of the 83 analysis bytes. Such a part must not be
        // applied, so the analysis setup has to equal the first copy.
        if (c.length < 361)
            EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
        else
            EXPECT_EQ(Reg<uint8_t>(0, 74), 1);
    }
}

TEST_F(Aga7RecordsTest, RateAndVolumeLimitsAndOutputBitsMakeTheRoundTrip)
{
    StartRun();
    Caga7App* run = Run();
    ASSERT_NE(run, nullptr);
    {
        AppLockHold lock(run);
        run->Config().limit124 = 240.0f;   // 3.8 per hour
        run->Config().limit128 = 4800.0f;  // 3.7
        run->ClassConfig().lowVolumeLimit = 1500.0f;
        run->ClassConfig().highVolumeLimit = 25000.0f;
        // Bits 0 and 3 of the first word, 1 and 4 of the second, and high
        // bits that no download touches.
        run->Config().output[0].options = 0xABCD0000u | 0x09u | 0x40u | 0x200u;
        run->Config().output[1].options = 0x12340000u | 0x12u | 0x80u;
    }
    const std::string r = RegisterBytes(82);
    ASSERT_EQ(r.size(), 402u);
    // The record gives the limits per day in thousands: 240 * 24 / 1000 = 5.76 and 4800 * 24 /
    // 1000 = 115.2. The two volume limits are divided by 1000 without the 24.
    EXPECT_NEAR(Get<float>(r, 125), 5.76f, 1e-5);
    EXPECT_NEAR(Get<float>(r, 129), 115.2f, 1e-4);
    EXPECT_NEAR(Get<float>(r, 133), 1.5f, 1e-6);
    EXPECT_NEAR(Get<float>(r, 137), 25.0f, 1e-5);
    // First word: bits 0, 3, 4, 1, 2 at 141-145; the second word's 0-4 at 256-260.
    const uint8_t first[5] = {1, 1, 0, 0, 0}, second[5] = {0, 1, 0, 0, 1};
    // The first word's bytes are not in bit order, so bits 0 and 3 appear as the first two bytes.
    // The second word's are, so bits 1 and 4 appear at 257 and 260.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(static_cast<uint8_t>(r[141 + i]), first[i]) << i;
        EXPECT_EQ(static_cast<uint8_t>(r[256 + i]), second[i]) << i;
    }
    EXPECT_EQ(r[152], 1);   // bit 6
    EXPECT_EQ(r[253], 1);   // bit 9
    EXPECT_EQ(r[262], 1);   // the second word's bit 7

    {
        AppLockHold lock(run);
        // Everything the download should restore is first spoiled. The first word has its low bits
        // cleared and the second has its low 12 bits set, so the download must both set and clear
        // bits.
        run->Config().limit124 = 0.0f;
        run->Config().limit128 = 0.0f;
        run->ClassConfig().lowVolumeLimit = 0.0f;
        run->ClassConfig().highVolumeLimit = 0.0f;
        run->Config().output[0].options = 0xABCD0000u;
        run->Config().output[1].options = 0x12340000u | 0xFFFu;
    }
    ASSERT_EQ(Download(DownloadOf(r, 361)), 361);
    AppLockHold lock(run);
    // The values were scaled on the way out and back in float, so small rounding differences are
    // allowed. The option words must match exactly, including the high halves that the download
    // does not carry.
    EXPECT_NEAR(run->Config().limit124, 240.0f, 240.0f * 1e-6f);
    EXPECT_NEAR(run->Config().limit128, 4800.0f, 4800.0f * 1e-6f);
    EXPECT_NEAR(run->ClassConfig().lowVolumeLimit, 1500.0f, 1e-3f);
    EXPECT_NEAR(run->ClassConfig().highVolumeLimit, 25000.0f, 1e-2f);
    EXPECT_EQ(run->Config().output[0].options, 0xABCD0000u | 0x09u | 0x40u | 0x200u);
    EXPECT_EQ(run->Config().output[1].options, 0x12340000u | 0x12u | 0x80u);
}

TEST_F(Aga7RecordsTest, UnmaskedUnitBytesOfADownloadReachTheNextField)
{
    StartRun();
    const std::string r = RegisterBytes(82);
    // 231 bytes is the shortest download that is taken, so the main part alone is applied here.
    std::string d = DownloadOf(r, 231);
    d[7] = 5;  // a time base out of range
    d[8] = 0;
    d[9] = 0;
    ASSERT_EQ(Download(d), 231);
    EXPECT_EQ(Reg<uint8_t>(0, 42), 5);
}

}  // namespace
}  // namespace qx::test
