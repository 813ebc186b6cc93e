// The oil transfer app: the gravity corrections alone; then the app on the
// test clock with a real tank level app (strapping table, readings written
// as its gauge host writes them) and a Holding Registers app for inputs;
// and the report mailbox read by a host over TCP.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "commApp/CommFixture.h"
#include "commApp/qxTcpProtocol/QxDeviceFixture.h"
#include "commApp/tankApp/TankApp.h"
#include "oilTransferApp/OilXferApp.h"
#include "oilTransferApp/OilXferMath.h"
#include "operApp/OperApp.h"
#include "operApp/OperAppLibrary.h"

namespace qx::test {
namespace {

using namespace ox;

// Checks the correction formulas on their own, then drives the oil transfer app minute by minute
// and reads its registers for states, tickets and totals. g_now is the clock behind both fixtures:
// a test moves it, writes the inputs and calls Step, with the app's own thread switched off so
// nothing else advances it. OilTest reaches registers through the app table, while OilHostTest
// reads the reports through a connected host. Fixtures must set the clock and thread options
// before the app starts and restore them after it has gone, because those settings are static.
TEST(OilCorrections, TablesFiveAAndSixA)
{
    EXPECT_NEAR(CalcCtl(80, 35), 0.990510, 1e-6);
    // At the 60 degree base the factor is exactly 1 for either gravity, hence the exact
    // comparison.
    EXPECT_EQ(CalcCtl(60, 35), 1.0f);
    EXPECT_EQ(CalcCtl(60, 12), 1.0f);
    EXPECT_NEAR(CorrectApiTo60(80, 35.0), 33.4492, 1e-4);
    const float at60 = CorrectApiTo60(60, 60.0);
    EXPECT_NEAR(at60, 59.99999, 1e-5);
    EXPECT_NE(at60, 60.0f);  // the observed density starts from a single-precision constant
    EXPECT_NEAR(ApiFromDensity(0.85, 80), 33.2607, 1e-4);
    // Takes the gravity corrected above. The ticket test expects this 0.990686, not the 0.990510
    // that the uncorrected 35 gives.
    EXPECT_NEAR(CalcCtl(80, 33.4492), 0.990686, 1e-6);
    // Inputs that never settle: the failure value, not a hang.
    for (double bad : {NAN, INFINITY})
        EXPECT_EQ(CorrectApiTo60(80, bad), -1.0f) << bad;
    EXPECT_EQ(CorrectRdTo60(NAN, 80), -1.0f);
    EXPECT_EQ(ApiFromDensity(-1.0, 80), -1.0f);
}

// Slot numbers follow the order of the rows given to StartCommTable, so reordering the rows means
// changing these.
constexpr uint8_t kTank = 5;
constexpr uint8_t kOil = 6;
constexpr uint8_t kHold = 4;
constexpr uint32_t kEpoch = 1798329600u;  // 2026-12-27 00:00:00
// Global so that the captureless clock function can read it, and atomic so that other threads may
// read it too.
std::atomic<uint32_t> g_now{kEpoch};

class OilTest : public CommTest {
protected:
    // The clock is reset for each test, so ticket times do not depend on which tests ran before.
    void SetUp() override
    {
        CommTest::SetUp();
        g_now.store(kEpoch);
        CoperApp::SetClock([] { return g_now.load(); });
        // With no thread of its own the app moves on just when a test calls Step, which makes the
        // minute counts exact.
        CoilxferApp::SetOwnThread(false);
        CoilxferApp::SetReportPauseMs(0);
        RegisterOperAppLibrary();
    }
    // The base class ends the apps first; the clock and the app classes are withdrawn after that,
    // so no running app loses them.
    void TearDown() override
    {
        CommTest::TearDown();
        CoperApp::SetClock(nullptr);
        CoilxferApp::SetOwnThread(true);
        CoilxferApp::SetReportPauseMs(700);
        RegisterAppClass(kTankAppType, nullptr);
        RegisterAppClass(kOilXferAppType, nullptr);
    }
    // Without a tank app a second Holding Registers app fills slot 5, so the oil app stays in slot
    // 6 and kOil remains right.
    void Start(bool withTank = true)
    {
        if (withTank)
            StartCommTable({{10, "Dir = \\Holding"}, {kTankAppType, ""}, {kOilXferAppType, ""}});
        else
            StartCommTable({{10, "Dir = \\Holding"}, {10, "Dir = \\Holding2"}, {kOilXferAppType, ""}});
        // A fatal assertion in a helper leaves just the helper, so a test that goes on after a
        // failed start meets a null Oil().
        ASSERT_NE(Oil(), nullptr);
        // Sizes the Holding Registers app to one array of 50 registers, which the tests use as
        // inputs by index.
        uint16_t arrays = 1, count = 50;
        ASSERT_EQ(AppRegisterSet(kHold, 255, 0, &count, 2), 2);
        ASSERT_EQ(AppRegisterSet(kHold, 255, 255, &arrays, 2), 2);
        if (!withTank)
            return;
        uint16_t tanks = 1;
        ASSERT_EQ(AppRegisterSet(kTank, 107, 0, &tanks, 2), 2);
        TankF(109, 0, 240.0f);
        TankF(110, 0, 0.4175f);
        TankF(120, 0, 240.0f);
        TankF(103, 2, 80.0f);  // the gauge's temperature
    }
    static CoilxferApp* Oil() { return dynamic_cast<CoilxferApp*>(GetApp(kOil)); }
    static void TankF(uint8_t a, uint16_t i, float v) { ASSERT_EQ(AppRegisterSet(kTank, a, i, &v, 4), 4); }
    // Stands in for one poll of the gauge: the level is written first, then register 105.1 is set
    // to 0.
    static void Level(float level)
    {
        TankF(103, 0, level);
        ASSERT_EQ(AppRegisterSetU8(kTank, 105, 1, 0), 1);
    }
    // Tank t's registers.
    static int SetU8(uint32_t t, uint8_t k, uint16_t i, uint8_t v)
    {
        // Tanks count from 0 and own 13 arrays apiece, so kind k of tank t is array 13 * t + k;
        // tank 2, kind 1 is array 27.
        return AppRegisterSet(kOil, static_cast<uint8_t>(13 * t + k), i, &v, 1, RegOrigin::Host);
    }
    static int SetF(uint32_t t, uint8_t k, uint16_t i, float v)
    {
        return AppRegisterSet(kOil, static_cast<uint8_t>(13 * t + k), i, &v, 4, RegOrigin::Host);
    }
    static int SetU32(uint32_t t, uint8_t k, uint16_t i, uint32_t v)
    {
        return AppRegisterSet(kOil, static_cast<uint8_t>(13 * t + k), i, &v, 4, RegOrigin::Host);
    }
    // Input assignments are kind 5 of a tank; r names the register the app is to read.
    static int SetReg(uint32_t t, uint16_t i, Register r)
    {
        return AppRegisterSet(kOil, static_cast<uint8_t>(13 * t + 5), i, &r, 4, RegOrigin::Host);
    }
    // Returns -1 when the read is refused, a value no byte can have, so a missing register and a
    // stored 0 look different.
    static int U8(uint8_t array, uint16_t i)
    {
        uint8_t v = 0;
        return AppRegisterGet(kOil, array, i, &v, 1, RegOrigin::Host) == 1 ? v : -1;
    }
    // Refusal gives -999, so a test can check with a plain comparison that a register does not
    // exist.
    static float F(uint8_t array, uint16_t i)
    {
        float v = -999;
        return AppRegisterGet(kOil, array, i, &v, 4, RegOrigin::Host) == 4 ? v : -999.0f;
    }
    // Widened to 64 bits so that -1 stays distinct from every 32-bit value.
    static int64_t U32(uint8_t array, uint16_t i)
    {
        uint32_t v = 0;
        return AppRegisterGet(kOil, array, i, &v, 4, RegOrigin::Host) == 4 ? int64_t{v} : -1;
    }
    static int U16(uint8_t array, uint16_t i)
    {
        uint16_t v = 0;
        return AppRegisterGet(kOil, array, i, &v, 2, RegOrigin::Host) == 2 ? v : -1;
    }
    // The next minute pass: the tank at level, the app stepped at second 0.
    void Minute(float level)
    {
        // The clock moves first, so the level and the step both belong to the new minute. kEpoch
        // is a whole minute, and adding 60 keeps every pass at second 0.
        g_now.store(g_now.load() + 60);
        Level(level);
        Oil()->Step(g_now.load());
        // Recorded after the step, for Passed to fold later.
        states.push_back(U8(0, 4));
    }
    void Enable()
    {
        // The default inputs are asked for before the tank is enabled, so the first pass already
        // finds the request.
        ASSERT_EQ(SetU8(0, 0, 3, 1), 1);  // default inputs from the tank level app
        ASSERT_EQ(SetU8(0, 0, 2, 1), 1);
        ASSERT_EQ(SetF(0, 1, 25, 35.0f), 4);  // observed API
        ASSERT_EQ(SetF(0, 1, 34, 80.0f), 4);  // at 80 deg F
    }
    // The states passed, repeats folded.
    std::vector<int> Passed() const
    {
        // Keeps a state when it differs from the one before it: 0, 0, 2, 2, 3, 0 becomes 0, 2, 3,
        // 0. A state that returns later is listed again.
        std::vector<int> out;
        for (int s : states)
            if (out.empty() || out.back() != s)
                out.push_back(s);
        return out;
    }
    std::vector<int> states;
};

TEST_F(OilTest, AFallingLevelMakesOneTicketWithStandardVolumes)
{
    Start();
    Enable();
    // A steady stretch before the fall gives the app a level to measure the fall from.
    for (int m = 0; m < 30; ++m)
        Minute(120);
    // Sixty passes of one inch a minute, from 119 down to 60.
    for (int l = 119; l >= 60; --l)
        Minute(static_cast<float>(l));
    // The level now stays still long enough for the ticket to close.
    for (int m = 0; m < 20; ++m)
        Minute(60);
    EXPECT_EQ(Passed(), (std::vector<int>{0, 2, 3, 0}));
    EXPECT_EQ(U32(3, 9), 1);  // one ticket
    EXPECT_NEAR(F(4, 6), 120.0f, 1e-3);
    EXPECT_NEAR(F(4, 7), 60.0f, 1e-3);
    // A fall of 60 inches is 240 quarter inches, and 240 * 0.4175 from the strapping set in Start
    // gives 100.2.
    EXPECT_NEAR(F(4, 10), 100.2f, 1e-3);
    EXPECT_NEAR(F(4, 5), 0.990686f, 1e-6);
    // Gross volume times the correction factor: 100.2 * 0.990686 = 99.2667.
    EXPECT_NEAR(F(4, 11), 99.2667f, 1e-3);
    // Takes off the 0.4 percent held in register 4.4: 99.2667 * 0.996 = 98.8697.
    EXPECT_NEAR(F(4, 9), 98.8697f, 1e-3);
    // The observed 35 at 80 degrees, brought to 60 degrees as in the formula test.
    EXPECT_NEAR(F(4, 3), 33.4492f, 1e-4);
    EXPECT_NEAR(F(4, 2), 80.0f, 1e-4);
    EXPECT_NEAR(F(4, 4), 0.4f, 1e-6);
    EXPECT_NEAR(F(1, 44), 100.2f, 1e-3);  // oil transferred in the day
}

TEST_F(OilTest, AHeldTransferKeepsSamplingAfterTheFallStops)
{
    Start();
    Enable();
    // Assigned while the input still reads 0, so it does not hold anything yet.
    ASSERT_EQ(SetReg(0, 10, Register{kHold, 0, 12}), 4);  // status input A
    for (int m = 0; m < 20; ++m)
        Minute(120);
    Minute(119);
    Minute(118);
    // Two falling minutes are enough to reach state 2, and the hold has to be set up while that
    // state lasts.
    ASSERT_EQ(U8(0, 4), 2);
    ASSERT_EQ(SetU32(0, 3, 10, 2), 4);  // transfer type 2 ...
    ASSERT_EQ(AppRegisterSetFloat(kHold, 0, 12, 1.0f), 4);  // ... with input A on
    // Remembered because the two falling passes have already taken samples; the growth is what
    // counts.
    const int before = U16(2, 0);
    for (int m = 0; m < 10; ++m)
        Minute(118);
    EXPECT_EQ(U8(0, 4), 2);
    // Ten passes at an unchanged level must add exactly ten, which shows that the input and not
    // the level keeps the transfer going.
    EXPECT_EQ(U16(2, 0), before + 10);  // a temperature sample each minute
    // With the input off the level alone decides again, and ten still minutes are enough to close
    // the one ticket.
    ASSERT_EQ(AppRegisterSetFloat(kHold, 0, 12, 0.0f), 4);
    for (int m = 0; m < 10; ++m)
        Minute(118);
    EXPECT_EQ(U8(0, 4), 0);
    EXPECT_EQ(U32(3, 9), 1);
}

TEST_F(OilTest, WithoutATankLevelAppTheTicketUsesLevels)
{
    Start(false);
    // With no tank level app to follow, the level and the oil volume are read from holding
    // registers 0.0 and 0.1.
    ASSERT_EQ(SetReg(0, 0, Register{kHold, 0, 0}), 4);
    ASSERT_EQ(SetReg(0, 1, Register{kHold, 0, 1}), 4);
    ASSERT_EQ(SetU8(0, 0, 2, 1), 1);
    ASSERT_EQ(AppRegisterSetFloat(kHold, 0, 1, 500.0f), 4);  // some oil volume
    // Minute writes its level to the tank app, which this table lacks, so the level goes to the
    // holding register instead.
    auto minute = [&](float level) {
        g_now.store(g_now.load() + 60);
        ASSERT_EQ(AppRegisterSetFloat(kHold, 0, 0, level), 4);
        Oil()->Step(g_now.load());
    };
    for (int m = 0; m < 20; ++m)
        minute(120);
    for (int l = 119; l >= 60; --l)
        minute(static_cast<float>(l));
    for (int m = 0; m < 20; ++m)
        minute(60);
    EXPECT_EQ(U32(3, 9), 1);
    // The transferred amount is the plain level difference, 120 - 60 = 60; the constant 500 in the
    // volume input plays no part in it.
    EXPECT_NEAR(F(4, 10), 60.0f, 1e-3);
}

TEST_F(OilTest, ATicketWithoutSamplesTakesTheCurrentReadings)
{
    Start();
    Enable();
    for (int m = 0; m < 20; ++m)
        Minute(120);
    Minute(119);
    Minute(118);  // opens
    // Confirms that the ticket is open; the inputs assigned below would otherwise be sampled from
    // its start.
    ASSERT_EQ(U8(0, 5), 1);
    // BS&W and density inputs set once the ticket is open: no samples of them.
    ASSERT_EQ(AppRegisterSetFloat(kHold, 0, 10, 50.0f), 4);
    // The values are in place before the assignments, so the app cannot pick up a 0 from a
    // register not yet written.
    ASSERT_EQ(AppRegisterSetFloat(kHold, 0, 11, 0.85f), 4);
    ASSERT_EQ(SetReg(0, 7, Register{kHold, 0, 10}), 4);
    ASSERT_EQ(SetReg(0, 8, Register{kHold, 0, 11}), 4);
    for (int m = 0; m < 20; ++m)
        Minute(118);
    ASSERT_EQ(U32(3, 9), 1);
    // An average over zero samples would be 0 / 0; a finite value in these registers shows that
    // the current reading was used.
    for (uint16_t i : {2, 3, 4, 5, 9, 10, 11})
        EXPECT_TRUE(std::isfinite(F(4, i))) << "4." << i;
    // The input of 50.0 appears on the ticket as 0.5.
    EXPECT_NEAR(F(4, 4), 0.5f, 1e-6);
    // The reading 0.85 at 80 degrees goes through the same function as in the formula test, about
    // 33.26.
    EXPECT_NEAR(F(4, 3), ApiFromDensity(0.85, 80), 1e-4);
    EXPECT_GT(F(4, 9), 0.0f);
    // The density reading is in g/cm3; the flag tests for kg/m3.
    EXPECT_EQ(U8(0, 25), 0);
    // The flag stays 0 at 0.85 and turns to 1 at 1000. A step one second later is enough; no
    // minute pass is needed.
    ASSERT_EQ(AppRegisterSetFloat(kHold, 0, 11, 1000.0f), 4);
    Oil()->Step(g_now.load() + 1);
    EXPECT_EQ(U8(0, 25), 1);
}

TEST_F(OilTest, HostWrittenCountsAreKeptWithinOneToTwenty)
{
    Start();
    Enable();
    ASSERT_EQ(SetU8(0, 0, 9, 3), 1);  // the custom set
    // f5 and f6 are written and n1 and n are what must read back: 0 and -1 rise to 1, 30 drops to
    // 20, NaN becomes 5, and 7 and 10 pass unchanged.
    const struct {
        float f5, f6, n1, n;
    } cases[] = {{0, 0, 1, 1}, {-1, -1, 1, 1}, {NAN, NAN, 5, 5}, {30, 30, 20, 20}, {7, 10, 7, 10}};
    for (const auto& c : cases) {
        // The offsets 21 + 5 and 21 + 6 are registers 12.26 and 12.27, read back below after the
        // app has run.
        ASSERT_EQ(SetF(0, 12, 21 + 5, c.f5), 4);
        ASSERT_EQ(SetF(0, 12, 21 + 6, c.f6), 4);
        // The limits are applied by the app's pass and not by the write, so some minutes must go
        // by before the check.
        for (int m = 0; m < 3; ++m)
            Minute(100 - m);
        EXPECT_EQ(F(12, 26), c.n1) << c.f5;
        EXPECT_EQ(F(12, 27), c.n) << c.f6;
        // Looks through five arrays of 20 values, since an unlimited count could divide by zero or
        // leave a NaN in any of them.
        for (uint8_t k : {6, 7, 8, 9, 10})
            for (uint16_t i = 0; i < 20; ++i)
                ASSERT_TRUE(std::isfinite(F(k, i))) << int(k) << "." << i << " f6 " << c.f6;
    }
    // No time between the samples: rate 0.
    for (uint16_t i = 0; i < 20; ++i)
        ASSERT_EQ(AppRegisterSetU32(kOil, 11, i, g_now.load() + 60), 4);
    // All twenty times were set to the minute this pass runs at, so the time difference is 0 and a
    // rate worked out from it would be a division by zero.
    Minute(90);
    EXPECT_EQ(F(9, 0), 0.0f);
}

TEST_F(OilTest, TankNumberNoneLeavesTheDefaultInputsPendingAndAnEmptyTankIsNotFull)
{
    Start();
    // An assignment made by hand; with no tank number the request for default inputs must not
    // overwrite it.
    ASSERT_EQ(SetReg(0, 0, Register{kHold, 0, 3}), 4);
    ASSERT_EQ(SetU8(0, 0, 1, 0), 1);
    ASSERT_EQ(SetU8(0, 0, 3, 1), 1);
    ASSERT_EQ(SetU8(0, 0, 2, 1), 1);
    // Three passes away from second 0, to give the pending request several chances to be carried
    // out wrongly.
    for (int s = 1; s <= 3; ++s)
        Oil()->Step(kEpoch + s);
    // Still 1: the request waits for a tank number and is neither dropped nor half done.
    EXPECT_EQ(U8(0, 3), 1);
    Register r{};
    ASSERT_EQ(AppRegisterGet(kOil, 5, 0, &r, 4), 4);
    EXPECT_EQ(r.app, kHold);
    EXPECT_EQ(r.index, 3);
    EXPECT_EQ(F(1, 27), 0.0f);  // capacity
    // Capacity is 0 here, so an unguarded percentage would be 0 / 0.
    EXPECT_EQ(F(1, 28), 0.0f);  // percent full: 0, not a NaN
    // A tank number given: the inputs follow the tank level app.
    ASSERT_EQ(SetU8(0, 0, 1, 1), 1);
    Oil()->Step(kEpoch + 4);
    // One step after the number is given the request is cleared, and input 14 now points into the
    // tank level app.
    EXPECT_EQ(U8(0, 3), 0);
    ASSERT_EQ(AppRegisterGet(kOil, 5, 14, &r, 4), 4);
    EXPECT_EQ(r.app, kTank);
    EXPECT_EQ(r.array, 102);
}

TEST_F(OilTest, TankCountAndArraysByTank)
{
    Start();
    // A count outside the range is accepted by the write but held at the nearest limit: 0 becomes
    // 1 and 25 becomes 18.
    const struct {
        uint8_t write;
        int count;
    } cases[] = {{0, 1}, {25, 18}, {3, 3}};
    for (const auto& c : cases) {
        uint8_t v = c.write;
        ASSERT_EQ(AppRegisterSet(kOil, 255, 0, &v, 1, RegOrigin::Host), 1);
        EXPECT_EQ(U8(255, 0), c.count) << int(c.write);
    }
    ASSERT_EQ(SetF(2, 1, 1, 42.5f), 4);
    EXPECT_EQ(F(27, 1), 42.5f);        // opening level 1 of tank 2
    // Tanks count from 0, so a count of 3 ends at tank 2; array 40 exists in the numbering but its
    // read is refused.
    EXPECT_EQ(F(13 * 3 + 1, 1), -999.0f);  // no tank 3
    EXPECT_EQ(U32(245, 16), 0);
    // Eighteen tanks of 13 arrays fill 0 to 233, so 234 is the first array past them.
    EXPECT_EQ(U8(234, 0), -1);
    EXPECT_EQ(U8(250, 0), -1);
    EXPECT_EQ(U16(253, 12), 5);
    // The settings are saved before the restart, so the count and the level checked below can come
    // back from the file.
    Oil()->WriteConfig();
    Restart();
    ASSERT_NE(Oil(), nullptr);
    EXPECT_EQ(U8(255, 0), 3);
    EXPECT_EQ(F(27, 1), 42.5f);
}

// A register's place is found once for its read and its write: what a
// host writes reads back, in every kind of array; past the end both refuse.
TEST_F(OilTest, EveryWritableArrayReadsBackWhatWasWritten)
{
    Start();
    // One register from each kind of array. The buffers below hold 8 bytes, so a register added
    // here must not be wider.
    const struct {
        uint8_t array;
        uint16_t index;
    } cases[] = {{1, 0}, {3, 2}, {6, 1}, {7, 2}, {8, 3}, {9, 4}, {10, 5}, {11, 6},
                 {12, 3}, {245, 16}, {251, 33}, {252, 70}, {253, 27}, {254, 31}};
    // The bytes run from 1 up to at most 112 over the 14 cases. Neighbouring bytes differ, which
    // exposes a partial or swapped copy, and a float made of them is never a NaN.
    uint8_t n = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.array) << "." << c.index);
        const int size = AppRegisterGetSize(kOil, c.array, c.index);
        ASSERT_GT(size, 0);
        uint8_t in[8] = {};
        for (int i = 0; i < size; ++i)
            in[i] = static_cast<uint8_t>(n + i);
        n += 8;
        ASSERT_EQ(AppRegisterSet(kOil, c.array, c.index, in, static_cast<uint32_t>(size), RegOrigin::Host), size);
        uint8_t out[8] = {};
        ASSERT_EQ(AppRegisterGet(kOil, c.array, c.index, out, static_cast<uint32_t>(size), RegOrigin::Host), size);
        EXPECT_EQ(std::memcmp(in, out, static_cast<size_t>(size)), 0);
    }
    const uint8_t zero[8] = {};
    // Each index is one past the register tested above in the same array, so both calls must find
    // nothing and return 0.
    for (const auto& c : {std::pair<uint8_t, uint16_t>{245, 17}, {251, 34}, {252, 71}, {253, 28}, {254, 32}}) {
        SCOPED_TRACE(testing::Message() << int(c.first) << "." << c.second);
        uint8_t out[8] = {};
        EXPECT_EQ(AppRegisterSet(kOil, c.first, c.second, zero, 4, RegOrigin::Host), 0);
        EXPECT_EQ(AppRegisterGet(kOil, c.first, c.second, out, 4, RegOrigin::Host), 0);
    }
}

// ---- Reports over TCP -------------------------------------------------------------------

constexpr uint8_t kHostTank = 7;
// The two app rows are appended in TableRows in this order, tank then oil, after the rows of the
// base fixture.
constexpr uint8_t kHostOil = 8;

std::string U8s(uint8_t v) { return std::string(1, static_cast<char>(v)); }
// Hands over the four bytes of a register reference just as they lie in memory, the form
// WriteRegisters takes.
std::string RegS(Register r) { return std::string(reinterpret_cast<const char*>(&r), 4); }
// Copied rather than cast, because the characters of a string need not be aligned for a float.
float AsF(const std::string& s, size_t at = 0)
{
    float f = 0;
    std::memcpy(&f, s.data() + at, 4);
    return f;
}

class OilHostTest : public QxDeviceTest {
protected:
    // Runs ahead of the start, so the oil app comes up on the test clock and without its own
    // thread.
    void BeforeStart() override
    {
        g_now.store(kEpoch);
        CoperApp::SetClock([] { return g_now.load(); });
        CoilxferApp::SetOwnThread(false);
        CoilxferApp::SetReportPauseMs(0);
        RegisterOperAppLibrary();
    }
    void TearDown() override
    {
        QxDeviceTest::TearDown();
        CoperApp::SetClock(nullptr);
        CoilxferApp::SetOwnThread(true);
        CoilxferApp::SetReportPauseMs(700);
        RegisterAppClass(kTankAppType, nullptr);
        RegisterAppClass(kOilXferAppType, nullptr);
    }
    std::vector<TableRow> TableRows() override
    {
        auto rows = QxDeviceTest::TableRows();
        rows.push_back({kTankAppType, ""});
        rows.push_back({kOilXferAppType, ""});
        return rows;
    }
    static CoilxferApp* Oil() { return dynamic_cast<CoilxferApp*>(GetApp(kHostOil)); }
    // Sets the clock and passes the same time to the app, so the two cannot disagree.
    static void Step(uint32_t t)
    {
        g_now.store(t);
        Oil()->Step(t);
    }
};

TEST_F(OilHostTest, AHostReadsTheDailyLevelAlarmAndTicketReports)
{
    ASSERT_NE(Oil(), nullptr);
    auto host = Connect(kWriteCode);
    ASSERT_NE(host, nullptr);
    const uint8_t o = kHostOil;
    // WriteRegisters answers 0 on success, unlike the table calls, which return the number of
    // bytes.
    ASSERT_EQ(host->WriteRegisters(o, 5, 0, 1, RegS(Register{kHoldSlot, 0, 0})), 0);   // level 1
    ASSERT_EQ(host->WriteRegisters(o, 5, 9, 1, RegS(Register{kHoldSlot, 0, 1})), 0);   // day value
    ASSERT_EQ(host->WriteRegisters(o, 0, 14, 1, U8s(7)), 0);                            // contract hour
    ASSERT_EQ(host->WriteRegisters(o, 0, 2, 1, U8s(1)), 0);
    ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 0, 100.0f), 4);
    ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 1, 12.5f), 4);
    // Minutes from 05:01 to 07:01: level reports every fifth minute.
    int levelReports = 0;
    // m is minutes after 05:00, so 120 is the 07:00 contract hour and 121 is the minute after it.
    for (uint32_t m = 1; m <= 121; ++m) {
        const uint32_t t = kEpoch + 5 * 3600 + 60 * m;
        // The level drops 0.04 a minute after 06:00: at m = 120 it is 100 - 0.04 * 60 = 97.6.
        if (m > 60) {
            // 2.4 in down from 06:00 to 07:00, too slowly for a transfer.
            ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 0, 100.0f - 0.04f * (m - 60)), 4);
        }
        Step(t);
        // Reads four flags at once; the first marks the daily report and the second the level
        // report.
        auto present = host->ReadRegisters(o, 251, 0, 4);
        ASSERT_TRUE(present.has_value());
        levelReports += (*present)[1];
        // Checks that the report is there on time; the total after the loop shows that no other
        // minute had one.
        if (m % 5 == 0) {
            EXPECT_EQ((*present)[1], 1) << m;
        }
        if (m == 120) {
            EXPECT_EQ((*present)[0], 1);  // the daily report of the 07:00 close
            auto daily = host->ReadRegisters(o, 252, 21, 1);
            ASSERT_TRUE(daily.has_value());
            EXPECT_FLOAT_EQ(AsF(*daily), 12.5f);  // reported as the previous day's value
            // The drop bit is set at this pass, before the alarm report has carried it.
            EXPECT_EQ(GetRegU16(o, 2, 3) & 0x40, 0x40);
        }
        // Without this second step the flags of one minute would still be seen, and counted, at
        // the next.
        Step(t + 1);  // clears the flags
    }
    // Multiples of 5 up to 121: 24 reports.
    EXPECT_EQ(levelReports, 24);
    // The hourly drop (bit 0x40) set at 07:00 went out with the alarm
    // report of 07:01, which cleared it.
    auto alarm = host->ReadRegisters(o, 253, 0, 1);
    ASSERT_TRUE(alarm.has_value());
    uint16_t status = 0;
    std::memcpy(&status, alarm->data(), 2);
    EXPECT_EQ(status & 0x40, 0x40);
    // The report keeps its copy of the bit while the live register has dropped it.
    EXPECT_EQ(GetRegU16(o, 2, 3) & 0x40, 0);
    // Ticket report: an opening time equal to the one shown is shown + 1.
    const uint32_t shown = 1234;
    // The report's opening time and the tank's own are made equal on purpose, so that the new
    // ticket would look like the one already shown.
    ASSERT_EQ(host->WriteRegisters(o, 254, 0, 1, std::string(reinterpret_cast<const char*>(&shown), 4)), 0);
    ASSERT_EQ(host->WriteRegisters(o, 3, 7, 1, std::string(reinterpret_cast<const char*>(&shown), 4)), 0);
    ASSERT_EQ(host->WriteRegisters(o, 0, 22, 1, U8s(1)), 0);  // was active at the previous minute
    // This is 07:03, a whole minute, reached after the flag for the previous minute was set.
    Step(kEpoch + 7 * 3600 + 180);
    auto ticket = host->ReadRegisters(o, 254, 0, 1);
    ASSERT_TRUE(ticket.has_value());
    uint32_t open = 0;
    std::memcpy(&open, ticket->data(), 4);
    // 1234 is shown as 1235, so a host comparing opening times sees a new ticket.
    EXPECT_EQ(open, shown + 1);
}

}  // namespace
}  // namespace qx::test
