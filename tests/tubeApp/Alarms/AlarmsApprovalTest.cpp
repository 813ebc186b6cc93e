// Approval mode end to end: a host over the own protocol on loopback TCP
// switches an orifice meter run into approval mode, sets the pressure range
// and drives the static pressure from a holding register above it. The
// range alarm becomes active after its set delay, is logged once, and the
// host reads the record back from the alarm log as it lies in the file.
#include "../tubeApp/TubeHostFixture.h"
#include "commApp/Protocol/qxProtocol/QxRecordRequest.h"
#include "qxCommon/ByteHelpers.h"
#include "tubeApp/Alarms/CalarmLog.h"
#include "tubeApp/aga3/aga3App.h"
#include "tubeApp/tubeApp/TubeRecords.h"
#include "tubeApp/tubeApp/TubeStatistics.h"

namespace qx::test {
namespace {

using qx::tubetest::Get;
using qx::tubetest::RecordRequest;

constexpr uint8_t kRunSlot = kMeterSlot;  // "Tube-1", the first meter run
constexpr uint16_t kRangeAlarm = 47;  // "SP/Pf Exceeded URL"
constexpr size_t kAlarmRecord = 98;
constexpr size_t kAlarmHeader = 66;

class AlarmsApprovalTest : public qx::tubetest::TubeHostTest {
protected:
    void BeforeStart() override
    {
        TubeHostTest::BeforeStart();
        RegisterAppClass(kAga3AppType, CreateAga3App);
    }
    CtubeApp* Run() const { return dynamic_cast<CtubeApp*>(GetApp(kRunSlot)); }
    // One pass of the measurement thread and then one of the file thread.
    void Pass()
    {
        flowClock.now.fetch_add(1);
        fileClock.now.store(flowClock.now.load());
        mono += 1000;
        RunFlowMeasurementPass(flowClock.now.load(), mono);
        RunFlowFileQuePass();
    }
    template <typename T>
    static std::string Bytes(T v)
    {
        return std::string(reinterpret_cast<const char*>(&v), sizeof v);
    }
    // The records of the alarm log by sequence.
    static QxHostClient::Answer AlarmRecords(QxHostClient& c)
    {
        return c.XPacketRead({RecordRequest(6, 98, 1, kQtrOldest, kQtrNewest)});
    }
    std::string AlarmFile() { return root.read("/qxData/Tube-1/AlarmLog.alm"); }
    static std::string Ref(uint8_t app, uint8_t array, uint16_t index)
    {
        const Register r{app, array, index};
        return std::string(reinterpret_cast<const char*>(&r), sizeof r);
    }
    // Flowing from holding registers 0.0 (static pressure) and 0.1 (DP), in
    // approval mode with the pending mode on and a one-minute log period.
    void StartApprovalRun(QxHostClient& c)
    {
        ASSERT_EQ(c.WriteRegisters(kHoldSlot, 0, 0, 1, Bytes<float>(500.0f)), 0);
        ASSERT_EQ(c.WriteRegisters(kHoldSlot, 0, 1, 1, Bytes<float>(50.0f)), 0);
        ASSERT_EQ(c.WriteRegisters(kRunSlot, 4, 0, 1, Ref(kHoldSlot, 0, 0)), 0);
        ASSERT_EQ(c.WriteRegisters(kRunSlot, 4, 1, 1, Ref(kHoldSlot, 0, 1)), 0);
        ASSERT_EQ(c.WriteRegisters(kRunSlot, 2, 0, 1, Bytes<uint32_t>(60)), 0);
        ASSERT_EQ(c.WriteRegisters(kRunSlot, 0, 110, 1, Bytes<uint8_t>(1)), 0);
        ASSERT_EQ(c.WriteRegisters(kRunSlot, 0, 112, 1, Bytes<uint8_t>(1)), 0);
    }
};

// The approval change record: code, identifier, the pending bits and the
// selected averages of the statistics block, its check byte first.
void ExpectApprovalTail(CtubeApp& run, const uint8_t* tail, uint16_t code, bool day)
{
    EXPECT_EQ(Get<uint16_t>(std::string(reinterpret_cast<const char*>(tail), 3), 1), code);
    EXPECT_EQ(std::memcmp(tail + 3, run.State().savedName, 11), 0);
    EXPECT_EQ(tail[0], CalcCheckByte(tail + 1, 150));
    // 0.112 := 1 selected pending bytes 0-10, 12-14 and 17.
    const uint8_t bits[5] = {0xFF, 0x77, 0x02, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(tail + 18, bits, sizeof bits), 0);
    float want[32] = {};
    const uint8_t* select = run.Config().later + (kCfgPendingBytes - offsetof(TubeConfig, later));
    const uint8_t mode = reinterpret_cast<const uint8_t*>(&run.Config())[kCfgByte0113];
    if (day)
        run.Statistics()->GetDayAverages(want, 32, select, mode);
    else
        run.Statistics()->GetLogPeriodAverages(want, 32, select, mode);
    bool any = false;
    for (int i = 0; i < 32; ++i) {
        any = any || want[i] != 0.0f;
        float got;
        std::memcpy(&got, tail + 23 + 4 * i, 4);
        EXPECT_EQ(got, want[i]) << "average " << i;
        if (i >= 28 || select[i] == 0) {
            EXPECT_EQ(got, 0.0f) << "average " << i;
        }
    }
    EXPECT_TRUE(any) << "no average was reported";
}

TEST_F(AlarmsApprovalTest, ARangeAlarmIsLoggedOnTheFourthCycleAndServedAsFiled)
{
    ASSERT_NE(Run(), nullptr);
    auto c = Connect(kWriteCode);
    ASSERT_NE(c, nullptr);
    // Static pressure from holding register 0.0, below the range first.
    ASSERT_EQ(c->WriteRegisters(kHoldSlot, 0, 0, 1, Bytes<float>(900.0f)), 0);
    ASSERT_EQ(c->WriteRegisters(kRunSlot, 4, 0, 1, Ref(kHoldSlot, 0, 0)), 0);
    ASSERT_EQ(c->WriteRegisters(kRunSlot, 0, 110, 1, Bytes<uint8_t>(1)), 0);
    ASSERT_EQ(Run()->ApprovalMode(), 1);
    ASSERT_EQ(c->WriteRegisters(kRunSlot, 3, 135, 1, Bytes<float>(1000.0f)), 0);
    // Switching approval mode on started a log of 200 records.
    EXPECT_EQ(Get<uint16_t>(c->ReadRegisters(kRunSlot, 1, 25, 1).value_or(""), 0), 200);
    for (int i = 0; i < 3; ++i)
        Pass();
    EXPECT_FLOAT_EQ(Get<float>(c->ReadRegisters(kRunSlot, 3, 0, 1).value_or(""), 0), 900.0f);
    // Nothing logged yet.
    EXPECT_EQ(AlarmRecords(*c).bytes, "");

    ASSERT_EQ(c->WriteRegisters(kHoldSlot, 0, 0, 1, Bytes<float>(1100.0f)), 0);
    for (int cycle = 1; cycle <= 3; ++cycle) {
        Pass();
        const auto a = AlarmRecords(*c);
        EXPECT_EQ(a.result, 0) << a.error;
        EXPECT_EQ(a.bytes, "") << "cycle " << cycle;
    }
    Pass();
    const auto logged = AlarmRecords(*c);
    ASSERT_EQ(logged.result, 0) << logged.error;
    ASSERT_EQ(logged.bytes.size(), kAlarmRecord);
    const std::string record = logged.bytes;
    // Alarm 47 by its name; the number field is the definition's own
    // setting (181.n, 0 by default).
    EXPECT_EQ(c->ReadRegisters(kRunSlot, 155, kRangeAlarm, 1).value_or("").c_str(), std::string("SP/Pf Exceeded URL"));
    EXPECT_EQ(Get<uint16_t>(record, 6), Get<uint16_t>(c->ReadRegisters(kRunSlot, 181, kRangeAlarm, 1).value_or(""), 0));
    EXPECT_EQ(Get<int16_t>(record, 4), int16_t{19});
    EXPECT_EQ(Get<double>(record, 16), 1100.0);
    EXPECT_EQ(Get<double>(record, 24), 1000.0);
    EXPECT_STREQ(record.c_str() + 32, "SP/Pf Exceeded URL");
    EXPECT_NE(Get<uint64_t>(record, 8), 0u);
    EXPECT_TRUE(AlarmRecordCheckValid(reinterpret_cast<const uint8_t*>(record.data())));
    // Byte for byte the record in its slot of the file.
    const uint16_t seq = Get<uint16_t>(record, 2);
    const std::string file = AlarmFile();
    ASSERT_GE(file.size(), kAlarmHeader + (seq % 200 + 1) * kAlarmRecord);
    EXPECT_EQ(record, file.substr(kAlarmHeader + (seq % 200) * kAlarmRecord, kAlarmRecord));

    // Logged once: the alarm stays active without further records.
    for (int i = 0; i < 3; ++i)
        Pass();
    EXPECT_EQ(AlarmRecords(*c).bytes.size(), kAlarmRecord);

    // Saved with the run's data: the statistics, and across a restart the
    // mode and the logged record.
    EXPECT_EQ(root.read("/qxData/Tube-1/AxAverage.DAT").size(), 3099u);
    DeleteApp(kRunSlot, false, 0);
    ASSERT_TRUE(StartAppInSlot(kRunSlot, kAga3AppType, "Dir = \\Tube-1", "", false, 1));
    ASSERT_NE(Run(), nullptr);
    EXPECT_EQ(Run()->ApprovalMode(), 1);
    EXPECT_EQ(AlarmRecords(*c).bytes, record);
}

TEST_F(AlarmsApprovalTest, AHostSwitchesApprovalModeOnOnceAndItsRegistersOpen)
{
    ASSERT_NE(Run(), nullptr);
    auto c = Connect(kWriteCode);
    ASSERT_NE(c, nullptr);
    // In order: the registers of approval mode answer only once it is on,
    // and it is never switched off.
    const struct {
        uint16_t index;
        uint8_t value;
        bool accepted;
        uint8_t stored;
    } cases[] = {
        {112, 1, false, 0},  // pending mode
        {122, 1, false, 0},  // a pending byte
        {110, 0, false, 0},
        {110, 1, true, 1},
        {110, 0, false, 1},
        {112, 1, true, 1},   // selects pending bytes 0.122 on
        {122, 0, true, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE("0." + std::to_string(k.index) + " := " + std::to_string(k.value));
        EXPECT_EQ(c->WriteRegisters(kRunSlot, 0, k.index, 1, Bytes<uint8_t>(k.value)) == 0, k.accepted);
        EXPECT_EQ(Get<uint8_t>(c->ReadRegisters(kRunSlot, 0, k.index, 1).value_or(""), 0), k.stored);
    }
    // Entering it re-laid the records for their approval tails.
    EXPECT_EQ(Run()->LogPeriodRecordSize(), 189);
    EXPECT_EQ(Run()->DailyRecordSize(), 252);
}

// Events of a code in the run's event log file, as {old, new} u16 pairs.
std::vector<std::pair<uint16_t, uint16_t>> EventsOf(const std::string& elr, uint16_t code)
{
    std::vector<std::pair<uint16_t, uint16_t>> out;
    for (size_t at = 0; at + 18 <= elr.size(); at += 18)
        if (Get<uint32_t>(elr, at) != 0 && Get<uint16_t>(elr, at + 7) == code)
            out.emplace_back(Get<uint16_t>(elr, at + 9), Get<uint16_t>(elr, at + 13));
    return out;
}

TEST_F(AlarmsApprovalTest, ARenamedRunLogsTheIdentifierChangeOnlyInApprovalMode)
{
    CtubeApp* run = Run();
    ASSERT_NE(run, nullptr);
    auto c = Connect(kWriteCode);
    ASSERT_NE(c, nullptr);
    const struct {
        bool approval;
        const char* name;
    } cases[] = {{false, "METER B"}, {true, "METER C"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.approval) {
            ASSERT_EQ(c->WriteRegisters(kRunSlot, 0, 110, 1, Bytes<uint8_t>(1)), 0);
        }
        char before[11] = {};
        std::memcpy(before, run->Config().identifier, 10);
        std::string text(65, '\0');
        std::memcpy(text.data(), k.name, std::strlen(k.name));
        ASSERT_EQ(c->WriteRegisters(kRunSlot, 5, 0, 1, text), 0);
        Pass();
        char after[11] = {};
        std::memcpy(after, run->Config().identifier, 10);
        EXPECT_EQ(std::string(after).substr(0, std::strlen(k.name)), k.name);
        const auto logged = EventsOf(root.read("/qxData/Tube-1/AGA3.ELR"), 895);
        if (!k.approval) {
            EXPECT_TRUE(logged.empty());
            continue;
        }
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].first, Crc16Arc(reinterpret_cast<const uint8_t*>(before), 10));
        EXPECT_EQ(logged[0].second, Crc16Arc(reinterpret_cast<const uint8_t*>(after), 10));
    }
}

TEST_F(AlarmsApprovalTest, OrificeRecordsCarryTheApprovalRecordBehindTheBaseRecord)
{
    CtubeApp* run = Run();
    ASSERT_NE(run, nullptr);
    auto c = Connect(kWriteCode);
    ASSERT_NE(c, nullptr);
    StartApprovalRun(*c);
    EXPECT_EQ(run->LogPeriodRecordSize(), 189);
    EXPECT_EQ(run->DailyRecordSize(), 252);
    for (int i = 0; i < 30; ++i)
        Pass();
    ASSERT_NE(run->Statistics(), nullptr);
    // Both tails as the run builds them now, against the block's averages.
    const struct {
        bool day;
        uint32_t offset;
        uint16_t code;
    } tails[] = {{false, 38, 4000}, {true, 101, 5000}};
    for (const auto& t : tails) {
        SCOPED_TRACE(t.code);
        AppLockHold lock(run);
        std::vector<uint8_t> rec(t.day ? 252 : 189, 0);
        if (t.day)
            run->FillExtendedDailyFields(nullptr, rec.data());
        else
            run->FillExtendedLogFields(rec.data(), nullptr);
        ExpectApprovalTail(*run, rec.data() + t.offset, t.code, t.day);
    }

    // A closed log period as a host reads it, byte for byte the file's.
    for (int i = 0; i < 90; ++i)
        Pass();
    const auto periods = c->XPacketRead({RecordRequest(6, 95, 1, kQtrOldest, kQtrNewest)});
    ASSERT_EQ(periods.result, 0) << periods.error;
    ASSERT_GE(periods.bytes.size(), 8u + 189u);
    ASSERT_EQ((periods.bytes.size() - 8) % 189, 0u);
    const std::string lpr = root.read("/qxData/Tube-1/AGA3.LPR");
    bool sawTail = false;
    for (size_t at = 8; at + 189 <= periods.bytes.size(); at += 189) {
        const std::string rec = periods.bytes.substr(at, 189);
        const uint16_t seq = Get<uint16_t>(rec, 4);
        SCOPED_TRACE(seq);
        EXPECT_TRUE(RecordCheckOk(reinterpret_cast<const uint8_t*>(rec.data()), 37));
        EXPECT_EQ(rec, lpr.substr(seq * 189u, 189));
        if (Get<uint16_t>(rec, 39) == 4000) {
            sawTail = true;
            EXPECT_EQ(static_cast<uint8_t>(rec[38]), CalcCheckByte(reinterpret_cast<const uint8_t*>(rec.data()) + 39, 150));
        }
    }
    EXPECT_TRUE(sawTail);
}

}  // namespace
}  // namespace qx::test
