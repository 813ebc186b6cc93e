// The temperature and static-pressure inputs of a second that the nozzle
// and wedge runs share: validity, failure, limit bits, the non-positive
// pressure and the substitution; then both runs taking them from holding
// registers.
#include <gtest/gtest.h>

#include "suApp/SuClassRunInputs.h"
#include "suApp/suNozzle/SuNozzleRunFixture.h"
#include "suApp/suWedge/SuWedgeApp.h"

namespace {

using suclassrun::InputReading;
using suclassrun::InputResult;
using suclassrun::InputSettings;

// A row holds what goes into the function (reading, substitute, held) and then what must come out
// (status, live, failed, substituted). The rows are filled by position, so a new field has to be
// added to all of them in the same place.
struct InputCase {
    const char* name;
    bool pressure;
    InputReading reading;
    bool substitute, held;
    uint16_t status;
    float live;
    bool failed, substituted;
};

TEST(SuClassRunInputs, ReadingsByCase)
{
    // Temperature: fixed 60, limits -20..200, substitution range 0..150.
    // Pressure: fixed 100, limits 10..1000, substitution range 20..900.
    constexpr bool T = false, P = true;
    // The status is a sum of bits: 0x0001 below the low limit, 0x0002 above the high one, 0x0004 a
    // failed sample, 0x0008 a pressure at or below 0. So a pressure of 0 gives 0x4009: 0x4000, the
    // 8, and the 1 because 0 is also below the limit of 10. With substitution the bits still
    // describe the sample: "P at 0, substituted" keeps 0x4009 although live is the fixed 100.
    const InputCase cases[] = {
        {"T not read", T, {false, 0, 80.0f, false}, false, false, 0x4000, 60.0f, false, false},
        {"T read", T, {true, 1, 80.0f, false}, false, false, 0x4000, 80.0f, false, false},
        {"T above its limit", T, {true, 1, 250.0f, false}, false, false, 0x4002, 250.0f, false, false},
        {"T below its limit", T, {true, 1, -30.0f, false}, false, false, 0x4001, -30.0f, false, false},
        {"T sample invalid", T, {true, 0, 80.0f, false}, false, false, 0x0004, 60.0f, true, false},
        {"T sample failed", T, {true, 5, 80.0f, false}, false, false, 0x4004, 60.0f, true, false},
        {"T outside its unit", T, {true, 1, 5000.0f, true}, false, false, 0x4004, 60.0f, true, false},
        {"T limits only when read", T, {false, 0, 0.0f, false}, false, false, 0x4000, 60.0f, false, false},
        {"T above the range", T, {true, 1, 160.0f, false}, true, false, 0x4000, 60.0f, false, true},
        {"T within the range", T, {true, 1, 140.0f, false}, true, false, 0x4000, 140.0f, false, false},
        {"T failed, substituted", T, {true, 5, 80.0f, false}, true, false, 0x4004, 60.0f, true, true},
        {"T held, substituted", T, {true, 1, 80.0f, false}, true, true, 0x4000, 60.0f, false, true},
        {"P read", P, {true, 1, 500.0f, false}, false, false, 0x4000, 500.0f, false, false},
        {"P not read", P, {false, 0, 500.0f, false}, false, false, 0x4000, 100.0f, false, false},
        {"P at 0", P, {true, 1, 0.0f, false}, false, false, 0x4009, 0.0f, false, false},
        {"P negative", P, {true, 1, -5.0f, false}, false, false, 0x4009, 0.0f, false, false},
        {"P negative, held", P, {true, 1, -5.0f, false}, false, true, 0x4009, -5.0f, false, false},
        {"P has no range test", P, {true, 1, 5000.0f, true}, false, false, 0x4002, 5000.0f, false, false},
        {"P sample failed", P, {true, 5, 500.0f, false}, false, false, 0x4004, 100.0f, true, false},
        {"P above the range", P, {true, 1, 950.0f, false}, true, false, 0x4000, 100.0f, false, true},
        {"P at 0, substituted", P, {true, 1, 0.0f, false}, true, false, 0x4009, 100.0f, false, true},
        {"P within the range", P, {true, 1, 500.0f, false}, true, false, 0x4000, 500.0f, false, false},
    };
    for (const InputCase& c : cases) {
        SCOPED_TRACE(c.name);
        InputSettings s;
        s.fixed = c.pressure ? 100.0f : 60.0f;
        s.low = c.pressure ? 10.0f : -20.0f;
        s.high = c.pressure ? 1000.0f : 200.0f;
        // The substitution range lies inside the limits, so a sample can leave the range without
        // raising a limit bit: 160 degrees is above 150 but below 200, and 950 is above 900 but
        // below 1000.
        s.subLow = c.pressure ? 20.0f : 0.0f;
        s.subHigh = c.pressure ? 900.0f : 150.0f;
        s.substitute = c.substitute;
        s.held = c.held;
        const InputResult r =
            c.pressure ? suclassrun::PressureInput(c.reading, s) : suclassrun::TemperatureInput(c.reading, s);
        EXPECT_EQ(r.status, c.status);
        // Exact comparison works because the expected value is the sample itself, the fixed value
        // or 0, with no arithmetic that could round.
        EXPECT_EQ(r.live, c.live);
        EXPECT_EQ(r.failed, c.failed);
        EXPECT_EQ(r.substituted, c.substituted);
    }
}

class SuClassRunInputsTest : public qx::sunozzletest::SuNozzleRunTest {
protected:
    // The base teardown runs first, so the wedge's class entry is still there while it works; the
    // entry is cleared afterwards because it was made outside this fixture object and would not go
    // away with it.
    void TearDown() override
    {
        SuNozzleRunTest::TearDown();
        RegisterAppClass(kSuWedgeAppType, nullptr);
    }
    static int SetF(uint8_t array, uint16_t index, float v) { return AppRegisterSet(kSlot, array, index, &v, 4); }
    // Null when the slot holds no tube app. StartClassRun builds a new app table, so the pointer
    // has to be fetched again after each start.
    CtubeApp* Run() const { return dynamic_cast<CtubeApp*>(GetApp(kSlot)); }
};

struct RunKind {
    const char* name;
    uint8_t type;
};
// Both tests below loop over this table, so a type added here has to meet the expectations of
// both.
constexpr RunKind kRuns[] = {{"nozzle", kSuNozzleAppType}, {"wedge", kSuWedgeAppType}};

// Both runs read the temperature with bit 0 of the third option byte and
// use it with bit 1; the static pressure is always read and used, whatever
// the option byte.
TEST_F(SuClassRunInputsTest, InputOptionsOfBothRuns)
{
    for (const RunKind& k : kRuns) {
        SCOPED_TRACE(k.name);
        // An ASSERT inside the helper returns only from the helper. This wrapper ends the test as
        // well, so it does not go on with a run that failed to start.
        ASSERT_NO_FATAL_FAILURE(StartClassRun(k.type, 50.0f, 500.0f, 80.0f));
        CtubeApp* run = Run();
        ASSERT_NE(run, nullptr);
        // The fixed values differ from the live 80 and 500, so each expectation shows which source
        // was taken.
        ASSERT_EQ(SetReg<float>(3, 4, 50.0f), 4);    // fixed temperature
        ASSERT_EQ(SetReg<float>(3, 78, 100.0f), 4);  // fixed static pressure
        // Option 1 reads 80 but still calculates with 50; option 2 has the use bit without the
        // read bit, so live stays at the fixed 50 as well. Only 3 brings the 80 into the
        // calculation.
        const struct {
            uint8_t options;
            float tLive, tUsed;
        } rows[] = {{0, 50.0f, 50.0f}, {1, 80.0f, 50.0f}, {2, 50.0f, 50.0f}, {3, 80.0f, 80.0f}};
        for (const auto& r : rows) {
            SCOPED_TRACE(int(r.options));
            run->Config().analysisOptions = r.options;
            Pass(1);
            EXPECT_EQ(+run->State().temperatureLive, r.tLive);
            EXPECT_EQ(+run->State().temperatureUsed, r.tUsed);
            EXPECT_EQ(+run->State().pressureLive, 500.0f);
            EXPECT_EQ(+run->State().pressureUsed, 500.0f);
            // Only bit 14 and the four low bits are compared. 0x4000 alone is the status of a good
            // reading within its limits, as in the cases above.
            EXPECT_EQ(run->State().pressureStatus & 0x400F, 0x4000);
        }
        StopRun();
    }
}

// A static pressure at or below 0 stops the flow of the second; one outside
// the substitution range (32.12, 32.13) with the substitution on (0.68)
// takes the fixed pressure; a temperature outside 32.14/32.15 with 0.69 on
// takes the fixed temperature. Each substitution sets its input-fault bit.
TEST_F(SuClassRunInputsTest, SubstitutionOfBothRuns)
{
    for (const RunKind& k : kRuns) {
        SCOPED_TRACE(k.name);
        // Each kind starts from midnight, not from where the previous kind left the clock, so the
        // 3605 seconds below end just past a full hour both times.
        SetClock(qx::tubetest::At(3, 1, 24, 0, 0, 0));
        ASSERT_NO_FATAL_FAILURE(StartClassRun(k.type, 50.0f, 500.0f, 60.0f));
        CtubeApp* run = Run();
        ASSERT_NE(run, nullptr);
        run->Config().analysisOptions = 3;
        Pass(3600 + 5, 3600);  // a period gives the rate its factor
        // Flow must be present before the rows start; otherwise the rows that expect none would
        // pass without testing anything.
        ASSERT_GT(+run->State().rate, 0.0f);
        // The fixed 400 and 55 lie inside the substitution ranges set below (50 to 800 and 0 to
        // 100) and match no live value in the rows, so seeing them means a substitution took
        // place.
        ASSERT_EQ(SetReg<float>(3, 78, 400.0f), 4);
        ASSERT_EQ(SetReg<float>(3, 4, 55.0f), 4);
        ASSERT_GT(SetF(32, 12, 800.0f), 0);
        ASSERT_GT(SetF(32, 13, 50.0f), 0);
        ASSERT_GT(SetF(32, 14, 100.0f), 0);
        ASSERT_GT(SetF(32, 15, 0.0f), 0);
        // Each fault bit is the option bit shifted up by one: 0x20 gives 0x40 and 0x40 gives 0x80.
        // In "SP zero, substituted" the calculation gets 400 but the flow still stops, because the
        // test for a pressure at or below 0 looks at the sample.
        const struct {
            const char* name;
            float sp, t;
            uint8_t substitute;  // option byte 2 bits 5 (SP), 6 (T)
            float spUsed, tUsed;
            bool flows;
            uint8_t faults;
        } rows[] = {
            {"live", 500.0f, 60.0f, 0, 500.0f, 60.0f, true, 0},
            {"SP zero", 0.0f, 60.0f, 0, 0.0f, 60.0f, false, 0},
            {"SP negative", -3.0f, 60.0f, 0, 0.0f, 60.0f, false, 0},
            {"SP above the range", 900.0f, 60.0f, 0x20, 400.0f, 60.0f, true, 0x40},
            {"SP within the range", 600.0f, 60.0f, 0x20, 600.0f, 60.0f, true, 0},
            {"SP zero, substituted", 0.0f, 60.0f, 0x20, 400.0f, 60.0f, false, 0x40},
            {"T above the range", 500.0f, 120.0f, 0x40, 500.0f, 55.0f, true, 0x80},
            {"T within the range", 500.0f, 70.0f, 0x40, 500.0f, 70.0f, true, 0},
            {"T outside, not substituted", 500.0f, 120.0f, 0, 500.0f, 120.0f, true, 0},
        };
        // The rows share one running app, so a row that expects no fault right after one with a
        // fault also shows that the bit is cleared within one pass.
        for (const auto& r : rows) {
            SCOPED_TRACE(r.name);
            SetInputs(50.0f, r.sp, r.t);
            // Both substitution bits are cleared before the row's own is set, so no row inherits
            // the previous one's; the other options in the byte stay as they were.
            run->Config().optionBits = static_cast<uint8_t>((run->Config().optionBits & ~0x60) | r.substitute);
            Pass(1);
            EXPECT_EQ(+run->State().pressureUsed, r.spUsed);
            EXPECT_EQ(+run->State().temperatureUsed, r.tUsed);
            EXPECT_EQ(run->State().inputFaults & 0xC0, r.faults);
            EXPECT_EQ(run->State().rate > 0.0f, r.flows);
            // Bit 3 is the inverse of the flow here: set in the three rows with a pressure at or
            // below 0, clear in the others.
            EXPECT_EQ(run->State().word368 & 8, r.flows ? 0 : 8);
        }
        StopRun();
    }
}

}  // namespace
