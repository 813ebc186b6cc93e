// What a meter run asks about its input references, the calibration points
// it reads from I/O module channels (locally and behind a remote I/O app),
// the unit records it pushes to a transmitter, the volume accumulators of
// its pulse outputs and the roll-over of its totals. The input apps are the
// stand-ins of types 1, 12 and 114; board part numbers come from the
// simulated EEPROM.
#include <cmath>
#include <cstring>

#include "TubeFixture.h"
#include "commApp/RemoteRegRequest.h"
#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/suBaseApp.h"
#include "support/RunInputStandIns.h"
#include "tubeApp/tubeApp/TubeInputServices.h"

namespace qx::tubetest {
namespace {

// A packed record's field by value: a reference to it may be misaligned.
template <typename T>
T Copied(T v)
{
    // EXPECT_EQ takes its operands by const reference, so a packed field handed to it directly
    // would bind such a reference. Passing it through a by-value parameter first gives the check
    // an aligned copy.
    return v;
}

using qx::test::RunInputIoApp;
using qx::test::RunInputRemoteApp;
using qx::test::RunInputTransmitterApp;

constexpr uint8_t kIoSlot = 8;
constexpr uint8_t kTransmitterSlot = 9;
constexpr uint8_t kRemoteSlot = 10;

class TubeInputServicesTest : public TubeTest {
protected:
    void SetUp() override
    {
        TubeTest::SetUp();
        qx::test::RegisterRunInputStandIns();
        Start();
    }
    void TearDown() override
    {
        TubeTest::TearDown();
        qx::test::UnregisterRunInputStandIns();
        // The board read by ReadBoardPartNumber() is process-wide state that the cases below
        // change. Putting the default back keeps the next test from starting on the last case's
        // board.
        SetBoard(2100107);  // the build's default board
    }
    void BeforeStartupComplete() override
    {
        // A failing ASSERT only leaves this function, and Start() still goes on to complete the
        // start-up. That is why tests check the app pointers again before relying on them.
        ASSERT_TRUE(StartAppInSlot(kIoSlot, 1, "", "", false, 1));
        ASSERT_TRUE(StartAppInSlot(kTransmitterSlot, 12, "", "", false, 1));
        ASSERT_TRUE(StartAppInSlot(kRemoteSlot, kRemoteIoAppType, "", "", false, 1));
    }
    // A part number outside the board table keeps the board type read
    // before it: board type 0 here.
    void SetBoard(uint32_t partNumber)
    {
        for (uint32_t pn : {2100100u, partNumber}) {
            // Seven digits and 8185 zero bytes make an image of 8192 bytes. The subtraction holds
            // only for part numbers of seven digits.
            root.write("/dev/eeprom/unit1.bin", std::to_string(pn) + std::string(8192 - 7, '\0'));
            ReadBoardPartNumber();
        }
    }
    static RunInputIoApp* Io() { return dynamic_cast<RunInputIoApp*>(GetApp(kIoSlot)); }
    static RunInputTransmitterApp* Transmitter()
    {
        return dynamic_cast<RunInputTransmitterApp*>(GetApp(kTransmitterSlot));
    }
    static RunInputRemoteApp* Remote() { return dynamic_cast<RunInputRemoteApp*>(GetApp(kRemoteSlot)); }
    void SetInputs(Register pressure, Register temperature)
    {
        // The references are written straight into the running configuration, not through
        // registers, so they take effect at once for the next call on the run.
        CtubeApp* t = Meter();
        ASSERT_NE(t, nullptr);
        t->Config().pressureInput = pressure;
        t->Config().temperatureInput = temperature;
    }
};

TEST_F(TubeInputServicesTest, ReferencesNameModuleChannelsAttributesAndModuleTypesByAppAndBoard)
{
    ASSERT_NE(Remote(), nullptr);
    Remote()->AddModuleChannel(40, 3, 1, 40);
    // The last argument is the module type the remote unit reports. It is 77 here, unlike the
    // array number 205, so the check below can tell an answer from the remote unit from one
    // derived from the array.
    Remote()->AddModuleChannel(205, 1, 12, 77);
    const Register none{};
    const struct {
        uint32_t board;  // part number
        Register ref;
        uint16_t attribute;
        bool module;
        uint16_t index;
        // The type is the array number for local arrays such as 31, 32 and 208. For array 4 it
        // depends on the board: 0, 5 or 4 in these rows. An unknown channel behind the remote app
        // and an empty reference both give 0.
        uint8_t moduleType;
    } cases[] = {
        // The local I/O app's module arrays are 32 to 207.
        {2100107, {kIoSlot, 31, 2}, 1, false, 49, 31},
        {2100107, {kIoSlot, 32, 2}, 1, true, 49, 32},
        {2100107, {kIoSlot, 207, 2}, 1, true, 49, 207},
        {2100107, {kIoSlot, 208, 2}, 1, false, 49, 208},
        // Outside the listed boards the channel number keeps its top bits.
        {2100100, {kIoSlot, 4, 0x1005}, 5, false, 0x1055, 0},
        {2100100, {kIoSlot, 32, 5}, 5, true, 101, 32},
        {2100102, {kIoSlot, 4, 5}, 5, false, 101, 5},
        {2100110, {kIoSlot, 4, 5}, 5, false, 0x55, 5},
        {2100118, {kIoSlot, 4, 5}, 5, false, 101, 4},
        // A transmitter's attributes lie in 209.
        {2100107, {kTransmitterSlot, 205, 2}, 3, false, 0x23, 209},
        // Behind the remote I/O app the remote unit answers.
        {2100107, {kRemoteSlot, 40, 3}, 2, true, 1000 + 2 + 3 * 16, 40},
        {2100107, {kRemoteSlot, 205, 1}, 2, true, 1000 + 2 + 16, 77},
        {2100107, {kRemoteSlot, 41, 3}, 2, false, 0x32, 0},
        {2100107, none, 1, false, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.board << " " << int(c.ref.app) << "." << int(c.ref.array) << "."
                                        << c.ref.index);
        // The same reference gives different numbers on different boards, so the board must be set
        // before the three queries of each row.
        SetBoard(c.board);
        EXPECT_EQ(IsIoModuleChannel(c.ref), c.module);
        EXPECT_EQ(GetChannelAttributeIndex(c.ref, c.attribute), c.index);
        EXPECT_EQ(GetChannelModuleType(c.ref), c.moduleType);
    }
}

TEST_F(TubeInputServicesTest, InputsAreLocalAnalogOrTransmitterChannelsByAppTypeAndArray)
{
    CtubeApp* t = Meter();
    ASSERT_NE(t, nullptr);
    const struct {
        Register pressure, temperature;
        // Each query returns the bit 1 << input or 0, so results can be joined with OR: input 1
        // (pressure) gives 0x2 and input 2 (temperature) 0x4. In the first row both inputs are in
        // array 4 of the I/O app, hence 0x6. The same app's module array 32 does not count as
        // local analog, and of the transmitter's arrays tried here only 205 counts as a
        // transmitter channel.
        uint8_t analog, transmitter;  // bits of inputs 1 and 2
    } cases[] = {
        {{kIoSlot, 4, 0}, {kIoSlot, 4, 1}, 0x6, 0},
        {{kIoSlot, 32, 0}, {kTransmitterSlot, 205, 1}, 0, 0x4},
        {{kTransmitterSlot, 205, 0}, {kTransmitterSlot, 204, 1}, 0, 0x2},
        {{kTransmitterSlot, 4, 0}, {}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.analog) << " " << int(c.transmitter));
        SetInputs(c.pressure, c.temperature);
        EXPECT_EQ(t->SpInputIsLocalAnalog() | t->InputIsLocalAnalog(2), c.analog);
        EXPECT_EQ(t->SpInputIsTransmitterChannel() | t->InputIsTransmitterChannel(2), c.transmitter);
        // The primary input is the class's own: this run has none.
        EXPECT_EQ(t->PrimaryInputIsLocalAnalog(), 0);
        EXPECT_EQ(t->PrimaryInputIsTransmitterChannel(), 0);
        // Input 3 is neither pressure nor temperature, and it must give 0 whatever those two refer
        // to.
        EXPECT_EQ(t->InputIsTransmitterChannel(3), 0);
    }
    // These are the raw bytes of a reference: app, array and a two-byte index. The I/O reference
    // names module array 32, which the local analog query above turned down, yet it is accepted
    // here because this check goes by the app. The remote app and a null pointer are refused.
    const uint8_t io[4] = {kIoSlot, 32, 0, 0}, xmtr[4] = {kTransmitterSlot, 0, 0, 0}, rem[4] = {kRemoteSlot, 0, 0, 0};
    EXPECT_TRUE(IsAnalogSourceApp(0, io));
    EXPECT_TRUE(IsAnalogSourceApp(0, xmtr));
    EXPECT_FALSE(IsAnalogSourceApp(0, rem));
    EXPECT_FALSE(IsAnalogSourceApp(0, nullptr));
}

TEST_F(TubeInputServicesTest, CalibrationPointsComeFromModuleChannelsLocallyAndBehindTheRemoteApp)
{
    ASSERT_NE(Io(), nullptr);
    for (uint16_t a = 1; a <= 5; ++a) {
        // Attributes 1 to 5 are the calibration points from low to high. Pressure uses only the
        // ends, 100 and 500, while temperature uses all five, 10 to 50.
        Io()->SetModuleAttribute(32, 2, a, 100.0f * a);   // pressure
        Io()->SetModuleAttribute(33, 0, a, 10.0f * a);    // temperature
    }
    Remote()->AddModuleChannel(50, 6, 1, 50);
    for (uint16_t a = 1; a <= 5; ++a)
        Remote()->SetAttribute(50, 6, a, 1000.0f + a);
    CtubeApp* t = Meter();
    // Two different values, so that an exchange of option071 and option072 in the record would
    // show.
    t->Config().edition2013 = 7;
    t->Config().byte542 = 8;
    // A marker no channel supplies. A point that still reads -1 after the call was left alone,
    // which is the rule for an input that is empty or has no calibration attributes.
    const float kept = -1.0f;
    const struct {
        const char* name;
        Register pressure, temperature;
        float pLow, pHigh;
        float temperaturePoints[5];
    } cases[] = {
        {"local", {kIoSlot, 32, 2}, {kIoSlot, 33, 0}, 100, 500, {10, 20, 30, 40, 50}},
        {"temperature only", {}, {kIoSlot, 33, 0}, kept, kept, {10, 20, 30, 40, 50}},
        {"no attributes", {kIoSlot, 31, 2}, {kTransmitterSlot, 204, 0}, kept, kept, {kept, kept, kept, kept, kept}},
        {"remote", {kRemoteSlot, 50, 6}, {}, 1001, 1005, {kept, kept, kept, kept, kept}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetInputs(c.pressure, c.temperature);
        InputCalibrationRecord r;
        const float fill[11] = {kept, kept, 0, 0, kept, kept, kept, kept, kept, kept, kept};
        std::memcpy(&r, fill, 44);
        t->GetInputCalibrationPoints(&r);
        EXPECT_EQ(r.pressureLow, c.pLow);
        EXPECT_EQ(r.pressureHigh, c.pHigh);
        float points[5];
        // The five points lie in two places: four floats in the temperature array and the fifth in
        // temperatureHigh. They are gathered here so that one loop can compare them.
        std::memcpy(points, r.temperature, 16);
        points[4] = r.temperatureHigh;
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(points[i], c.temperaturePoints[i]) << i;
        // The record holds the two end points twice. The copies must follow the points, and must
        // also stay untouched when there is no temperature channel.
        EXPECT_EQ(r.temperatureLowCopy, c.temperaturePoints[0]);
        EXPECT_EQ(r.temperatureHighCopy, c.temperaturePoints[4]);
        EXPECT_EQ(r.option071, 7);
        EXPECT_EQ(r.option072, 8);
        EXPECT_EQ(r.calcMethod, t->Config().calc.calcMethod);
    }
    // There is no result to check: a null record must simply be accepted without a write.
    t->GetInputCalibrationPoints(nullptr);
    InputRangeRecord range{};
    const Register tf{kIoSlot, 33, 0};
    // The range comes from the reference passed in, not from the run's own input: the last case
    // above left the temperature input empty. Low is attribute 1 and high is attribute 5.
    t->GetTfInputRange(&tf, &range);
    EXPECT_EQ(range.low, 10.0f);
    EXPECT_EQ(range.high, 50.0f);
}

TEST_F(TubeInputServicesTest, ATransmitterInputTakesItsUnitRecordFromTheUnitCodeOn)
{
    CtubeApp* t = Meter();
    // Without a loaded unit set there is no record to push, so this has to come before
    // GetUnitRecord and PushInputUnits.
    t->LoadUnitSet(kDefaultUnitSet, false);
    ASSERT_TRUE(t->HasUnitTable());
    SetInputs({kTransmitterSlot, 205, 3}, {kIoSlot, 4, 0});
    UnitRecord rec{};
    ASSERT_TRUE(t->GetUnitRecord(2, &rec));
    t->PushInputUnits(2, nullptr);
    // The temperature input is the board's own: nothing for it.
    t->PushInputUnits(5, nullptr);
    const auto writes = Transmitter()->UnitWrites(3);
    ASSERT_EQ(writes.size(), 1u);
    // The transmitter gets bytes 2 to 6 of the unit record, five bytes in all. The first two bytes
    // stay behind.
    std::vector<uint8_t> expected(reinterpret_cast<const uint8_t*>(&rec) + 2, reinterpret_cast<const uint8_t*>(&rec) + 7);
    EXPECT_EQ(writes[0], expected);
    EXPECT_TRUE(Transmitter()->UnitWrites(0).empty());
    // The pressure record as text, with the gauge unit for a gauge pressure.
    char absolute[65] = {}, gauge[65] = {};
    EXPECT_GT(t->ConvertUnitsForGroup(9999, absolute), 0);
    // Bit 0x02 of the option bits marks a gauge pressure. Setting it must change the text of group
    // 9999, and clearing it again below must make group 2 give the first text once more.
    t->Config().optionBits |= 0x02;
    t->ConvertUnitsForGroup(9999, gauge);
    EXPECT_STRNE(absolute, gauge);
    ASSERT_TRUE(t->GetUnitRecord(2, &rec));
    char again[65] = {};
    t->Config().optionBits &= static_cast<uint8_t>(~0x02);
    t->ConvertUnitsForGroup(2, again);
    EXPECT_STREQ(again, absolute);
    // A block that changed the pressure and temperature records: the
    // transmitter input takes its record again, the board's own input
    // nothing, and the unit set is saved.
    uint8_t changed[kUnitRecordCount] = {};
    changed[2] = 1;
    changed[5] = 1;
    EXPECT_EQ(t->UnitRecordsChanged(changed), 0);
    // One write came from the direct push above and the second from the changed record 2. Record 5
    // adds none, since the temperature input is on the I/O app.
    EXPECT_EQ(Transmitter()->UnitWrites(3).size(), 2u);
    EXPECT_FALSE(AppFile(kDefaultUnitSet).empty());
    EXPECT_EQ(CtubeApp::SuUnitTableSize(4, 128), 64);
    EXPECT_EQ(CtubeApp::SuUnitRecordCount(5, 77), 77);
}

TEST_F(TubeInputServicesTest, OutputAccumulatorsRequestOnePulsePerCallAndNoneWithoutAVolumePerPulse)
{
    CtubeApp* t = Meter();
    const struct {
        const char* name;
        // With bit 0x80 the output accumulates rate * seconds. On reaching a positive volume per
        // pulse, it takes off that volume once and requests one pulse: 9.9 + 0.2 = 10.1 leaves
        // 0.1. A huge increment also gives a single pulse and keeps the remainder, 1000000 - 10 =
        // 999990. With a volume of zero or less it only adds up, 5 + 2 = 7.
        uint32_t options;
        float accumulated, perPulse;
        double rate, seconds;
        float expected;
        uint16_t request;
    } cases[] = {
        {"reaches the volume", 0x80, 9.9f, 10.0f, 0.2, 1.0, 0.1f, 1},
        {"below it", 0x80, 9.0f, 10.0f, 0.2, 1.0, 9.2f, 0},
        {"a huge increment", 0x80, 0.0f, 10.0f, 1.0e6, 1.0, 999990.0f, 1},
        {"no volume per pulse", 0x80, 5.0f, 0.0f, 1.0, 2.0, 7.0f, 0},
        {"a negative one", 0x80, 5.0f, -1.0f, 1.0, 2.0, 7.0f, 0},
        {"disabled", 0x40, 5.0f, 10.0f, 100.0, 1.0, 0.0f, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t n = 0; n < 2; ++n) {
            t->Config().output[n].options = c.options;
            t->Config().output[n].volumePerPulse = c.perPulse;
            t->State().output[n].accumulatedVolume = c.accumulated;
            // A disabled output must clear both its volume and its request, so it starts with a
            // stale request of 7. An enabled one starts at 0, so that a 1 can only come from this
            // call.
            t->State().output[n].pulseRequest = 7;
            if (c.options & 0x80)
                t->State().output[n].pulseRequest = 0;
            t->SetOutputRate(c.rate);
            t->AccumulateOutputVolume(n, c.seconds);
            // The tolerance grows with the value because the accumulator is a float. For an
            // expected 0.1 it is 0.00002, and the constant part leaves some room when 0 is
            // expected.
            EXPECT_NEAR(t->State().output[n].accumulatedVolume, c.expected, 1e-4 * std::fabs(c.expected) + 1e-5);
            EXPECT_EQ(Copied(t->State().output[n].pulseRequest), c.request);
        }
    }
}

TEST_F(TubeInputServicesTest, TotalsRollOverOnlyWithAPositiveRollOverValue)
{
    CtubeApp* t = Meter();
    // Start-up events are thrown away here, so the first case sees only what its own roll-over
    // queued.
    Events();
    const struct {
        double limit;
        double after;
        // One event per total, in this order. A limit of 100 turns 150 into 50 and logs all three.
        // A limit of zero or below switches the roll-over off, and 200 is not reached.
        std::vector<uint16_t> codes;
    } cases[] = {
        {0.0, 150.0, {}},
        {-5.0, 150.0, {}},
        {100.0, 50.0, {904, 907, 906}},
        {200.0, 150.0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        t->State().results.uncorrectedVolume = 150.0;
        t->State().results.value576 = 150.0;
        t->State().dayExtensionTotal = 150.0;
        t->SetRollOverLimits(c.limit);
        // Every calc period of a run with such a value.
        for (int i = 0; i < 3 && c.codes.empty(); ++i)
            t->RollOverTotals();
        // A case that rolls over makes exactly one pass. The cases without events made three
        // above, to show that repeated passes change nothing either.
        if (!c.codes.empty())
            t->RollOverTotals();
        EXPECT_EQ(Copied(t->State().results.uncorrectedVolume), c.after);
        EXPECT_EQ(Copied(t->State().results.value576), c.after);
        EXPECT_EQ(Copied(t->State().dayExtensionTotal), c.after);
        const std::vector<EventRecord> events = Events();
        EXPECT_EQ(Codes(events), c.codes);
        for (const EventRecord& e : events) {
            // Both start with values the checks below reject for a positive limit, so only a real
            // copy passes. The event stores floats: the limit as the old value and 0 as the new
            // one.
            float old = 0, now = 1;
            std::memcpy(&old, &e.oldValue, 4);
            std::memcpy(&now, &e.newValue, 4);
            EXPECT_EQ(old, static_cast<float>(c.limit));
            EXPECT_EQ(now, 0.0f);
        }
    }
}

TEST_F(TubeInputServicesTest, FlagBitHandlersWriteAndReadTheirBitsOfOneByte)
{
    CtubeApp* t = Meter();
    // The handlers find their byte through the entry's area and offset, so this one entry serves
    // the setters and getters alike.
    const TubeRegEntry e = TubeEntry(nullptr, nullptr, 0, kFieldConfig, offsetof(TubeConfig, optionBits));
    const RegAccess one(1);
    const struct {
        uint8_t before, value;
        // Each setter replaces only its own bits and ignores the rest of the value. SetFlagBits01
        // with 0xFE on 0xFF takes the low bits 10 and keeps the upper six, giving 0xFE.
        // SetFlagBit0 with 0xFE on 0x03 clears bit 0 and leaves bit 1, giving 0x02.
        int which;  // 0 bits 0-1, 1 bit 0
        uint8_t after, bit0, bit1;
    } cases[] = {
        {0xF0, 0x03, 0, 0xF3, 1, 1}, {0xFF, 0xFE, 0, 0xFE, 0, 1}, {0x0C, 0x01, 1, 0x0D, 1, 0},
        {0x03, 0xFE, 1, 0x02, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.before) << " " << int(c.value));
        t->Config().optionBits = c.before;
        EXPECT_EQ(c.which == 0 ? t->SetFlagBits01(e, &c.value, one) : t->SetFlagBit0(e, &c.value, one), 1);
        EXPECT_EQ(Copied(t->Config().optionBits), c.after);
        // Neither getter can return 9, so an output it failed to write would be noticed.
        uint8_t b0 = 9, b1 = 9;
        EXPECT_EQ(t->GetFlagBit0(e, &b0, one), 1);
        EXPECT_EQ(t->GetFlagBit1(e, &b1, one), 1);
        EXPECT_EQ(b0, c.bit0);
        EXPECT_EQ(b1, c.bit1);
    }
}

TEST_F(TubeInputServicesTest, ASetupSectionWritesTheFixedValuesThroughTheRegisters)
{
    CtubeApp* t = Meter();
    uint8_t section[26] = {};
    const float pressure = 321.5f, temperature = 71.25f;
    // The values lie at offsets 2 and 6, which are not aligned for a float, so they are copied in
    // as bytes.
    std::memcpy(section + 2, &pressure, 4);
    std::memcpy(section + 6, &temperature, 4);
    Events();
    t->ApplySuSetupRecordRegisters(section);
    // The null section must change nothing: the registers read afterwards still hold the values of
    // the first call.
    t->ApplySuSetupRecordRegisters(nullptr);
    EXPECT_EQ(Reg<float>(3, 78), pressure);
    EXPECT_EQ(Reg<float>(3, 4), temperature);
    // The queue was emptied just before, so these events come from the setup values.
    EXPECT_FALSE(Events().empty());
}

TEST_F(TubeInputServicesTest, AResetEmptiesTheLogsAndClearsTheDataButKeepsTheFrozenFlag)
{
    CtubeApp* t = Meter();
    Step(3 * 3600);  // three log periods with their records
    ASSERT_GT(t->State().logPeriodSequence, 0);
    // Each area gets a value other than zero first, since a field that was already 0 would not
    // prove that the reset cleared it.
    t->State().output[0].accumulatedVolume = 3.0f;
    t->State().output[1].pulseRequest = 1;
    t->Totals().total[1] = 42.0;
    t->State().results.volume = 7.0;
    uint8_t record[256] = {};
    // Step() empties this queue after every pass, so a record is put in by hand for the reset to
    // remove.
    t->LogPeriodQueue().Push(new CFileBuffer(record, t->LogPeriodRecordSize()));
    t->State().periodsFrozen = 0;
    Events();

    EXPECT_EQ(t->ResetLogsAndData(), 1);
    EXPECT_EQ(Copied(t->State().logPeriodSequence), 0);
    EXPECT_EQ(Copied(t->State().dailySequence), 0);
    // The event log starts again from LargestSequence of its capacity, unlike the other two
    // sequences, which go back to 0.
    EXPECT_EQ(Copied(t->State().eventSequence), LargestSequence(t->Config().eventCapacity));
    EXPECT_EQ(Copied(t->State().output[0].accumulatedVolume), 0.0f);
    EXPECT_EQ(Copied(t->State().output[1].pulseRequest), 0);
    EXPECT_EQ(Copied(t->Totals().total[1]), 0.0);
    EXPECT_EQ(Copied(t->State().results.volume), 0.0);
    EXPECT_EQ(Copied(t->State().periodsFrozen), 0);
    EXPECT_EQ(t->LogPeriodQueue().Pop(), nullptr);
    const struct {
        const std::string& path;
        uint32_t size;
    } logs[] = {
        {t->LogPeriodPath(), static_cast<uint32_t>(t->Config().logPeriodCapacity) * t->LogPeriodRecordSize()},
        {t->DailyPath(), static_cast<uint32_t>(t->Config().dailyCapacity) * t->DailyRecordSize()},
        {t->EventPath(), static_cast<uint32_t>(t->Config().eventCapacity) * t->EventRecordSizeInUse()},
    };
    for (const auto& l : logs) {
        SCOPED_TRACE(l.path);
        const std::string bytes = root.read("/qxData" + ToSlash(l.path.c_str()));
        // An emptied log keeps its full length of capacity times record size, filled with zero
        // bytes; it is neither deleted nor cut short.
        EXPECT_EQ(bytes.size(), l.size);
        EXPECT_EQ(bytes.find_first_not_of('\0'), std::string::npos);
    }
}

}  // namespace
}  // namespace qx::tubetest
