// The meter run's alarm system: its default tables, the scan with delays,
// deadband, latch, log modes and outputs, the flag-bit alarms, groups,
// inhibits and user counts, and the locks around other apps' registers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "AlarmsFixture.h"

namespace qx::alarmtest {
namespace {

// ---- Default tables ----------------------------------------------------------------------------------------

TEST_F(AlarmsTest, FreshRunHasTheOrificeDefaults)
{
    Start();
    // 253 is the size of the system alarm table, so system alarms have indexes 0 to 252. User
    // alarms, of which a fresh run has none, are reached from index 500, system groups from 1000
    // and user groups from 1500.
    EXPECT_EQ(Reg<uint16_t>(152, 0), 253);
    EXPECT_EQ(Reg<uint32_t>(153, 0), 253u);
    EXPECT_EQ(Reg<uint32_t>(153, 6), 8u);
    EXPECT_EQ(Reg<uint32_t>(153, 7), 0u);
    EXPECT_EQ(Reg<uint32_t>(153, 3), 10u);  // 600 s
    // Scanning is off until something turns it on, so a fresh run evaluates no alarm.
    EXPECT_EQ(Reg<uint8_t>(151, 0), 0);
    const struct {
        uint16_t index;
        const char* name;
    } names[] = {
        {0, "Differential Pressure LoLo"},
        {3, "Differential Pressure HiHi"},
        {6, "Differential Pressure DE Alarm Flag Bit"},
        {47, "SP/Pf Exceeded URL"},
        {48, "DP Exceeded URL"},
        {64, "SGERG88 Pressure Range Error"},
        {115, "Invalid Z(Compressibility) Method Detected"},
        {240, "Input SP/Pf Exceeded 115 Percent of URL"},
        {252, "STV Accumulator is NAN - 0 added to accumulator"},
        {1000, "SP/Pf Static Pressure Flowing"},
        {1001, "Differential Pressure"},
        {1003, "Flow Rate"},
        {1007, "Extended Bits"},
    };
    for (const auto& n : names)
        EXPECT_STREQ(Text(155, n.index).c_str(), n.name) << n.index;
    // Alarm 47: enabled, logged and fixed, on 3.0 against 3.135, 3 s.
    EXPECT_EQ(Reg<uint8_t>(156, 47), 1);
    EXPECT_EQ(Reg<uint8_t>(178, 47), 1);
    EXPECT_EQ(Reg<uint8_t>(157, 47), 1);
    EXPECT_EQ(Reg<Register>(159, 47), (Register{kSlot, 3, 0}));
    EXPECT_EQ(Reg<Register>(163, 47), (Register{kSlot, 3, 135}));
    EXPECT_EQ(Reg<uint8_t>(161, 47), 0);
    EXPECT_FLOAT_EQ(Reg<float>(170, 47), 3.0f);
    EXPECT_EQ(Reg<uint8_t>(171, 47), 1);
    // The extended bits: flag bit n, no delay, group 8.
    EXPECT_EQ(Reg<Register>(159, 115), (Register{kSlot, 150, 115}));
    // Compare type 3 makes a flag-bit alarm true while its bit is 1; type 4, used further down, is
    // true on a zero input.
    EXPECT_EQ(Reg<uint8_t>(157, 115), 3);
    EXPECT_FLOAT_EQ(Reg<float>(170, 115), 0.0f);
    EXPECT_EQ(Reg<uint16_t>(182, 115), 8);
    EXPECT_EQ(Reg<uint8_t>(156, 240), 0);
    // Beyond the tables.
    char buf[65];
    // With no user alarms, 253 is the first index past the alarms, and 1008 the first past the
    // eight groups. A read beyond a table returns 0 bytes.
    EXPECT_EQ(AppRegisterGet(kSlot, 155, 253, buf, sizeof buf), 0);
    EXPECT_EQ(AppRegisterGet(kSlot, 155, 1008, buf, sizeof buf), 0);
    EXPECT_EQ(AppRegisterGet(kSlot, 150, 320, buf, sizeof buf), 0);
}

TEST_F(AlarmsTest, UserCountsAreBoundedByTheTables)
{
    Start();
    // The count is clamped, not refused: 400 becomes 67, which with the 253 system alarms makes
    // 320. The write still returns its 4 bytes, so a host has to read the count back to see what
    // it got.
    EXPECT_EQ(SetReg<uint32_t>(153, 7, 400), 4);
    EXPECT_EQ(Reg<uint32_t>(153, 7), 67u);
    EXPECT_STREQ(Text(155, 500).c_str(), "User Alarm 01");
    // The last user alarm is at 500 + 67 - 1 = 566, and the next index reads as an empty text.
    EXPECT_STREQ(Text(155, 566).c_str(), "User Alarm 67");
    EXPECT_EQ(Text(155, 567), "");
    EXPECT_EQ(Reg<uint8_t>(161, 566), 1);
    EXPECT_EQ(SetReg<uint32_t>(153, 1, 1000), 4);
    // Groups have the same ceiling of 320: 8 system groups plus 312 user groups.
    EXPECT_EQ(Reg<uint32_t>(153, 1), 312u);
    EXPECT_STREQ(Text(155, 1500).c_str(), "User Group 01");
    // Group numbers are not register indexes. System groups count from 1 (index 1001 is group 2),
    // while user groups start at 501, so index 1811, the 312th, is 500 + 312 = 812.
    EXPECT_EQ(Reg<uint16_t>(182, 1811), 812);
    // Fewer keeps the first ones as they were.
    const char name[65] = "Kept";
    ASSERT_EQ(AppRegisterSet(kSlot, 155, 501, name, sizeof name), 65);
    EXPECT_EQ(SetReg<uint32_t>(153, 7, 2), 4);
    EXPECT_STREQ(Text(155, 501).c_str(), "Kept");
    EXPECT_EQ(Text(155, 502), "");
}

// ---- Scan cases of one user alarm -------------------------------------------------------------------------

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One row drives a single user alarm through a series of scans. Inputs and active run in parallel,
// one entry per scan, and a scan stands for one second of delay.
struct ScanCase {
    const char* name;
    uint8_t compare;
    float limit;
    // The first true scan only starts the delay, so 3 s sets on the fourth true scan in a row.
    // Zero sets at once and a negative delay never sets.
    float setDelay;
    // Unlike the set delay, the first false scan already counts: with 2 s the alarm clears on the
    // second false scan.
    float clearDelay;
    // The input has to come back past the limit by this much before the alarm clears. With limit
    // 100 and deadband 2, a high alarm holds at 99 and clears at 98, and a low one holds at 101
    // and clears at 102.
    float deadband;
    // With 1 the alarm clears by itself; with 2 it stays set after the input has returned, until
    // it is reset.
    uint8_t latch;
    // Modes 0 and 2 queue a record for the set and for the clear, mode 1 for the set alone.
    uint8_t logMode;
    std::vector<float> inputs;
    std::vector<int> active;  // 154 after each scan
    int logged;               // records queued
    // For compare type 1 this is the distance past the limit, 101 - 100 = 1, and for type 14 the
    // quotient, 6 / 3 = 2. An inactive alarm leaves 0.
    double output;            // 176 after the last scan (NaN: not checked)
};

class AlarmScanCases : public AlarmsTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(AlarmScanCases, FollowTheInputs)
{
    const ScanCase& c = GetParam();
    StartAlarms();
    // The log mode belongs to the whole alarm system, whereas the settings below are written at
    // the alarm's own index.
    ASSERT_EQ(SetReg<uint8_t>(151, 6, c.logMode), 1);
    UserAlarm(kUser, c.compare, c.limit, 0);
    ASSERT_EQ(SetReg<float>(170, kUser, c.setDelay), 4);
    ASSERT_EQ(SetReg<float>(173, kUser, c.clearDelay), 4);
    ASSERT_EQ(SetReg<float>(174, kUser, c.deadband), 4);
    ASSERT_EQ(SetReg<uint8_t>(171, kUser, c.latch), 1);
    // Stops a badly written row here, before the loop could index past the shorter vector.
    ASSERT_EQ(c.inputs.size(), c.active.size());
    // The flag words never change: the user alarm runs every scan.
    for (size_t i = 0; i < c.inputs.size(); ++i) {
        Hold(0, c.inputs[i]);
        Scan();
        EXPECT_EQ(Active(kUser), c.active[i]) << "scan " << i + 1;
    }
    // The queue is shared by all alarms, so a record from any other alarm would also break this
    // count.
    EXPECT_EQ(Queued(), c.logged);
    if (!std::isnan(c.output)) {
        EXPECT_DOUBLE_EQ(Reg<double>(176, kUser), c.output);
    }
}

// A false scan throws away the delay counted so far: with 3 s and the inputs 101, 101, 50, 101,
// 101, 101, 101, the alarm sets only on the seventh scan. A NaN limit, a division by zero and an
// unknown compare type all count as not true, so none of them sets an alarm or queues a record.
INSTANTIATE_TEST_SUITE_P(
    Scan, AlarmScanCases,
    ::testing::Values(
        ScanCase{"DefaultDelaySetsOnTheFourthScan", 1, 100, 3, 0, 0, 1, 0, {101, 101, 101, 101, 101}, {0, 0, 0, 1, 1}, 1, 1.0},
        ScanCase{"AFalseScanRestartsTheDelay", 1, 100, 3, 0, 0, 1, 0, {101, 101, 50, 101, 101, 101, 101}, {0, 0, 0, 0, 0, 0, 1}, 1, kNaN},
        ScanCase{"NoDelaySetsAtOnce", 1, 100, 0, 0, 0, 1, 0, {101}, {1}, 1, 1.0},
        ScanCase{"NegativeDelayNeverSets", 1, 100, -1, 0, 0, 1, 0, {101, 101, 101, 101, 101}, {0, 0, 0, 0, 0}, 0, 0.0},
        ScanCase{"DeadbandHoldsUntilPassed", 1, 100, 0, 0, 2, 1, 0, {101, 99, 98}, {1, 1, 0}, 2, 0.0},
        ScanCase{"LowDeadband", 2, 100, 0, 0, 2, 1, 0, {99, 101, 102}, {1, 1, 0}, 2, kNaN},
        ScanCase{"ClearDelayCountsFalseScans", 1, 100, 0, 2, 0, 1, 0, {101, 50, 50, 50}, {1, 1, 0, 0}, 2, kNaN},
        ScanCase{"LatchingStaysSet", 1, 100, 0, 0, 0, 2, 0, {101, 50, 50}, {1, 1, 1}, 1, 1.0},
        ScanCase{"LogModeOneLogsSetsOnly", 1, 100, 0, 0, 0, 1, 1, {101, 50, 101, 50}, {1, 0, 1, 0}, 2, kNaN},
        ScanCase{"LogModeTwoLogsBoth", 1, 100, 0, 0, 0, 1, 2, {101, 50}, {1, 0}, 2, kNaN},
        ScanCase{"NaNLimitForcesInactive", 2, kNaN, 0, 0, 0, 1, 0, {50, 50}, {0, 0}, 0, 0.0},
        ScanCase{"QuotientByZeroIsInactive", 14, 0, 0, 0, 0, 1, 0, {6}, {0}, 0, 0.0},
        ScanCase{"QuotientSetsTheOutput", 14, 3, 0, 0, 0, 1, 0, {6}, {1}, 1, 2.0},
        ScanCase{"ZeroInputType", 4, 0, 0, 0, 0, 1, 0, {0, 1}, {1, 0}, 2, kNaN},
        ScanCase{"AtOrAbove", 7, 100, 0, 0, 0, 1, 0, {99, 100}, {0, 1}, 1, kNaN},
        ScanCase{"UnknownCompareNeverTrue", 16, 100, 0, 0, 0, 1, 0, {1000}, {0}, 0, 0.0}),
    [](const ::testing::TestParamInfo<ScanCase>& i) { return std::string(i.param.name); });

TEST_F(AlarmsTest, ALoggedSetCarriesTheValuesOfTheAlarm)
{
    StartAlarms();
    UserAlarm(kUser, 1, 100, 0);
    ASSERT_EQ(SetReg<uint16_t>(181, kUser, 4711), 2);
    ASSERT_EQ(SetReg<uint8_t>(180, kUser, 0), 1);
    Hold(0, 150);
    Scan();
    ASSERT_EQ(Queued(), 1);
    // The scan only queues records; they have to be written to the log before they can be read
    // back by sequence number.
    ASSERT_TRUE(Log()->WriteQueued());
    uint8_t r[98] = {};
    ASSERT_EQ(Log()->ReadRecord(Log()->NewestSequence(), r, sizeof r), 98);
    EXPECT_TRUE(AlarmRecordCheckValid(r));
    EXPECT_EQ(r[kAlarmRecState], 1);
    EXPECT_EQ(ValueAt<int16_t>(r + kAlarmRecValueType), kAlarmValDouble);
    EXPECT_EQ(ValueAt<uint16_t>(r + kAlarmRecNumber), 4711);
    // For a set alarm, the old-value field carries the input and the new-value field the limit.
    EXPECT_DOUBLE_EQ(ValueAt<double>(r + kAlarmRecOld), 150.0);
    EXPECT_DOUBLE_EQ(ValueAt<double>(r + kAlarmRecNew), 100.0);
    EXPECT_STREQ(reinterpret_cast<const char*>(r + kAlarmRecText), "User Alarm 01");
    // Status() takes the position in the table, not the register index: the first user alarm,
    // register index 500, follows the 253 system alarms at position 253.
    EXPECT_EQ(Alarms()->Status(253).lastLogTime, GetLocalSeconds());
}

TEST_F(AlarmsTest, DisablingAnActiveAlarmClearsItWithoutARecord)
{
    StartAlarms();
    UserAlarm(kUser, 1, 100, 0);
    Hold(0, 150);
    Scan();
    ASSERT_EQ(Active(kUser), 1);
    ASSERT_EQ(SetReg<uint8_t>(156, kUser, 0), 1);
    Scan();
    EXPECT_EQ(Alarms()->Status(253).active, 0);
    // The one record is that of the set. Clearing by disabling adds none, although the log mode in
    // use records ordinary clears.
    EXPECT_EQ(Queued(), 1);
}

// Writes of 164, 172 and 179 through a user index reset that alarm only.
class UserResetCases : public AlarmsTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(UserResetCases, ResetTheUserAlarmItself)
{
    StartAlarms();
    UserAlarm(kUser, 1, 100, 0);
    ASSERT_EQ(SetReg<uint8_t>(171, kUser, 2), 1);  // latching: only a reset clears it
    Hold(0, 150);
    words[0] = 1ull << 29;  // "Calculation Error"
    Scan();
    ASSERT_EQ(Active(kUser), 1);
    ASSERT_EQ(Active(29), 1);
    EXPECT_EQ(SetReg<uint8_t>(GetParam(), kUser, 1), 1);
    // No scan runs between the write and these checks, so the write itself must do the reset.
    EXPECT_EQ(Alarms()->Status(253).active, 0);
    EXPECT_EQ(Alarms()->Status(253).reported, 0);
    // Alarm 29 is the control: a reset that reached every alarm, or the wrong table position,
    // would clear it too.
    EXPECT_EQ(Active(29), 1);
}

INSTANTIATE_TEST_SUITE_P(Scan, UserResetCases, ::testing::Values(uint8_t{164}, uint8_t{172}, uint8_t{179}),
                         [](const ::testing::TestParamInfo<uint8_t>& i) { return "Array" + std::to_string(i.param); });

// ---- Flag-bit alarms, scanning off, other apps ----------------------------------------------------------------

TEST_F(AlarmsTest, ExtendedBitAlarmsRunWhenTheirBitChanges)
{
    StartAlarms();
    words[0] = 1ull << 29;
    // Each word holds 64 flag bits, so alarm 100 is bit 36 of the second word.
    words[1] = 1ull << (100 - 64);
    Scan();
    EXPECT_EQ(Active(29), 1);
    EXPECT_EQ(Active(100), 1);
    EXPECT_EQ(Queued(), 2);
    // Now true on a zero input: alarm 29 sees it in the next scan, alarm
    // 100 only when its own bit changes (not for bit 101).
    ASSERT_EQ(SetReg<uint8_t>(157, 29, 4), 1);
    ASSERT_EQ(SetReg<uint8_t>(157, 100, 4), 1);
    words[1] |= 1ull << (101 - 64);
    Scan();
    // Its bit is still 1, which is false for compare type 4; alarms of the first word are
    // evaluated again without a change of their bit.
    EXPECT_EQ(Active(29), 0);
    EXPECT_EQ(Active(100), 1);
    words[1] &= ~(1ull << (100 - 64));
    Scan();
    EXPECT_EQ(Active(100), 1);  // x = 0 now: true for compare type 4
    EXPECT_EQ(Reg<uint8_t>(150, 100), 0);
    EXPECT_EQ(Reg<uint8_t>(150, 101), 1);
}

TEST_F(AlarmsTest, ScanningOffChangesNothing)
{
    StartAlarms();
    ASSERT_EQ(SetReg<uint8_t>(164, 0, 1), 1);
    // Inhibiting an alarm starts the countdown at the configured 10 minutes, 600 s.
    EXPECT_EQ(Reg<uint32_t>(153, 4), 600u);
    ASSERT_EQ(SetReg<uint8_t>(151, 0, 0), 1);
    words[0] = 1ull << 29;
    words[1] = 1ull << (100 - 64);
    Scan();
    Scan();
    EXPECT_EQ(Active(29), 0);
    EXPECT_EQ(Active(100), 0);
    EXPECT_EQ(Reg<uint32_t>(153, 4), 600u);
    // The words seen while off were not taken as the previous ones.
    ASSERT_EQ(SetReg<uint8_t>(151, 0, 1), 1);
    Scan();
    // Alarm 100 is evaluated only when its bit changes. Had the idle scans stored the words, no
    // change would be left to see and the alarm would be missed.
    EXPECT_EQ(Active(100), 1);
    EXPECT_EQ(Reg<uint32_t>(153, 4), 599u);
}

TEST_F(AlarmsTest, InhibitsEndWithTheCountdown)
{
    StartAlarms();
    UserAlarm(kUser, 1, 100, 0);
    ASSERT_EQ(SetReg<uint32_t>(153, 3, 1), 4);  // one minute
    ASSERT_EQ(SetReg<uint8_t>(164, kUser, 1), 1);
    EXPECT_EQ(Reg<uint32_t>(153, 4), 60u);
    EXPECT_EQ(Reg<uint8_t>(164, kUser), 1);
    Hold(0, 150);
    Scan();
    EXPECT_EQ(Active(kUser), 0);
    EXPECT_EQ(Reg<uint32_t>(153, 4), 59u);
    // Ends the countdown early; the next scan lifts the inhibit and evaluates the alarm in the
    // same pass.
    ASSERT_EQ(SetReg<uint8_t>(151, 8, 1), 1);
    Scan();
    EXPECT_EQ(Reg<uint8_t>(164, kUser), 0);
    EXPECT_EQ(Active(kUser), 1);
    // Starts the countdown again from the full configured time.
    ASSERT_EQ(SetReg<uint8_t>(151, 7, 1), 1);
    EXPECT_EQ(Reg<uint32_t>(153, 4), 60u);
}

TEST_F(AlarmsTest, ASystemAlarmOnAnotherAppIsDisabledAUserAlarmIsNot)
{
    StartAlarms();
    UserAlarm(kUser, 1, 100, 0);
    ASSERT_EQ(SetReg<Register>(159, 29, HoldRef(1)), 4);
    // The write alone leaves the alarm enabled; it is the scan that finds the foreign input and
    // disables it.
    EXPECT_EQ(Reg<uint8_t>(156, 29), 1);
    Scan();
    EXPECT_EQ(Reg<uint8_t>(156, 29), 0);
    EXPECT_EQ(Reg<uint8_t>(156, kUser), 1);
}

TEST_F(AlarmsTest, TheScanHoldsNoLockWhileItReadsAnotherApp)
{
    StartAlarms(3);
    for (uint16_t k = 0; k < 3; ++k)
        UserAlarm(static_cast<uint16_t>(kUser + k), 1, 100, k);
    ProbeHoldApp::run = Meter();
    ProbeHoldApp::alarms = Alarms();
    ProbeHoldApp::reads = 0;
    ProbeHoldApp::lockedReads = 0;
    // Switched on last, so that only reads made by the scan are counted.
    ProbeHoldApp::probing = true;
    // As the measurement pass does: under the run's own lock.
    Meter()->RunAlarmScan();
    ProbeHoldApp::probing = false;
    // Without this, a scan that read nothing would pass the lock check below.
    EXPECT_GE(ProbeHoldApp::reads.load(), 3);
    EXPECT_EQ(ProbeHoldApp::lockedReads.load(), 0);
}

TEST_F(AlarmsTest, TheRunsResetTurnsScanningOnWithALogOf200)
{
    Start();
    ASSERT_EQ(Reg<uint8_t>(151, 0), 0);
    Meter()->ResetAlarmCompanions();
    EXPECT_EQ(Reg<uint8_t>(151, 0), 1);
    EXPECT_EQ(Reg<uint16_t>(1, 25), 200);
    EXPECT_TRUE(Alarms()->ConfigurationChanged());
}

// A host shrinks the tables while the scan reads another app's register:
// the scan goes on over the new tables, never past their end.
TEST_F(AlarmsTest, TablesRebuiltDuringAForeignReadAreNotOverrun)
{
    StartAlarms(67);
    // The alarms share 32 holding registers, so numbers 0, 32 and 64 all read register 0, the one
    // raised above the limit.
    for (uint16_t k = 0; k < 67; ++k)
        UserAlarm(static_cast<uint16_t>(kUser + k), 1, 100, static_cast<uint16_t>(k % 32));
    Hold(0, 150);
    ProbeHoldApp::meanwhile = [] {
        const uint32_t none = 0;
        EXPECT_EQ(AppRegisterSet(kSlot, 153, 7, &none, sizeof none), 4);
    };
    Meter()->RunAlarmScan();
    // The test never empties the hook itself, so an empty one shows that the shrink really ran
    // during the scan.
    EXPECT_FALSE(ProbeHoldApp::meanwhile);
    EXPECT_EQ(Reg<uint32_t>(153, 7), 0u);
    EXPECT_EQ(Alarms()->AlarmCount(), 253u);
    EXPECT_EQ(Queued(), 0);
    // And grown again: fresh user alarms, nothing active.
    ASSERT_EQ(SetReg<uint32_t>(153, 7, 67), 4);
    Scan();
    // Register 0 still holds 150, but the regrown alarm has lost its old settings and stays
    // inactive.
    EXPECT_EQ(Active(kUser), 0);
}

// ---- Groups -------------------------------------------------------------------------------------------------

TEST_F(AlarmsTest, GroupsCombineTheirEnabledMembers)
{
    StartAlarms();
    words[1] = 1ull << (100 - 64);
    Scan();
    // One active, enabled member is enough to make the group read active.
    EXPECT_EQ(Reg<uint8_t>(154, 1007), 1);
    EXPECT_EQ(Reg<uint8_t>(156, 1007), 1);
    EXPECT_EQ(Reg<uint8_t>(154, 1001), 0);  // DP alarms are disabled
    EXPECT_EQ(Reg<uint8_t>(156, 1001), 0);
    EXPECT_FLOAT_EQ(Reg<float>(170, 1001), 3.0f);
    EXPECT_EQ(Reg<Register>(159, 1001), (Register{kSlot, 7, 0}));
    EXPECT_EQ(Reg<uint16_t>(182, 1001), 2);
    // A write reaches every member.
    EXPECT_EQ(SetReg<float>(170, 1001, 5.0f), 4);
    for (uint16_t n = 0; n < 4; ++n)
        EXPECT_FLOAT_EQ(Reg<float>(170, n), 5.0f) << n;
    EXPECT_EQ(SetReg<uint8_t>(156, 1007, 0), 1);
    EXPECT_EQ(Reg<uint8_t>(156, 100), 0);
    // Seen without another scan: disabling through the group takes effect on its members at once.
    EXPECT_EQ(Active(100), 0);
    EXPECT_EQ(Reg<uint8_t>(154, 1007), 0);
    // Writes of other arrays are taken and change nothing.
    EXPECT_EQ(SetReg<uint16_t>(182, 1000, 0), 2);
    EXPECT_EQ(Reg<uint16_t>(182, 1000), 1);
    EXPECT_EQ(SetReg<uint8_t>(157, 1000, 9), 1);
    EXPECT_EQ(Reg<uint8_t>(157, 7), 2);
}

// ---- Delays in seconds ---------------------------------------------------------------------------------------

struct DelayCase {
    // Scale 0 takes the value in the unit (0 seconds, 1 minutes, 2 hours, 3 days), and scale 1 as
    // a percentage of it: 50 with hours is 1800 s.
    uint8_t scale, unit;
    float value;
    int32_t seconds;
};

class DelayCases : public ::testing::TestWithParam<DelayCase> {};

TEST_P(DelayCases, Convert)
{
    AlarmDefinition d{};
    d.delayScale = GetParam().scale;
    d.delayUnit = GetParam().unit;
    EXPECT_EQ(CalarmsApp::ToSeconds(d, GetParam().value), GetParam().seconds);
}

// Fractions are cut off and an unknown unit counts as seconds, so 2.7 in unit 9 gives 2. Values
// too large for the result stop at the limits of int32_t and NaN gives 0, while -1 must survive
// because a negative delay means never.
INSTANTIATE_TEST_SUITE_P(Scan, DelayCases,
                         ::testing::Values(DelayCase{0, 0, 3.0f, 3}, DelayCase{0, 1, 2.0f, 120},
                                           DelayCase{0, 2, 1.5f, 5400}, DelayCase{0, 3, 1.0f, 86400},
                                           DelayCase{0, 9, 2.7f, 2}, DelayCase{1, 2, 50.0f, 1800},
                                           DelayCase{2, 0, 5.0f, 0}, DelayCase{0, 3, 1e12f, 2147483647},
                                           DelayCase{0, 0, -1e12f, -2147483647 - 1}, DelayCase{0, 0, kNaN, 0},
                                           DelayCase{0, 0, -1.0f, -1}));

}  // namespace
}  // namespace qx::alarmtest
