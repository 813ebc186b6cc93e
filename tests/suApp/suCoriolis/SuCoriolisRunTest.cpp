// The SU Coriolis run in slot 4 of a temporary root, fed by a stand-in of
// the Coriolis interface app in slot 7 (its meter 0 delivers the flow) and
// a Holding Registers app in slot 9 (a pulse input). Passes of the cycle
// run on the test's clock; the record queues are written by the file
// thread's pass.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "../../flowcalc/GasReference.h"
#include "../../tubeApp/tubeApp/TubeFixture.h"
#include "CorInterfaceStandIn.h"
#include "commApp/HoldApp.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "qxCommon/AppLock.h"
#include "suApp/SuAppLibrary.h"
#include "suApp/suCoriolis/SuCoriolisApp.h"
#include "tubeApp/tubeApp/FlowFileQue.h"
#include "tubeApp/tubeApp/TubeRecords.h"

namespace qx::sucortest {
namespace {

constexpr uint8_t kCorSlot = 7;
constexpr uint8_t kHoldSlot = 9;
constexpr float kFlowPerSecond = 2.0f;  // kg each second from 110.0
constexpr float kPressureEffect = 0.5f; // entered positive: used as -0.5
constexpr float kCalPressure = 100.0f;

// Copies the bytes out because the record fields lie at unaligned offsets such as 39 and 47, where
// reading through a cast pointer would not be valid.
template <typename T>
T Field(const void* p, size_t offset)
{
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(p) + offset, sizeof v);
    return v;
}

// Offers the tests a started run, a clock they advance second by second, and Evaluate, a second
// calculation of the period's results to compare the run with.
class SuCoriolisRunTest : public qx::tubetest::TubeTest {
protected:
    // Registers the classes but starts no table. That is left to StartRun, so a test can set the
    // clock first or start a new table for each of its cases.
    void SetUp() override
    {
        TubeTest::SetUp();
        RegisterSuAppLibrary();
        RegisterAppClass(kCoriolisInterfaceType, CorInterfaceStandIn::Create);
        RegisterAppClass(10, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new CholdApp(slot, row, options);
        });
    }
    // A test that stops the table itself clears m_started, which keeps the table from being
    // stopped twice here. The registrations go last, after the apps they created.
    void TearDown() override
    {
        if (m_started)
            qx::test::StopTable();
        m_started = false;
        TubeTest::TearDown();
        RegisterAppClass(10, nullptr);
        RegisterAppClass(kCoriolisInterfaceType, nullptr);
        RegisterAppClass(kSuCoriolisAppType, nullptr);
    }

    // The run with its flow from the transmitter of meter 0: fixed
    // pressure and temperature, a natural gas of relative density 0.6.
    void StartRun()
    {
        // The three apps are started before StartupComplete, and m_started is set right after it,
        // so that a failing assertion further down still leaves a table that TearDown stops.
        AppManager = new CqxApp(0);
        StartDefaultApps(AppManager);
        ASSERT_TRUE(StartAppInSlot(kSlot, kSuCoriolisAppType, "", "", true, 1));
        ASSERT_TRUE(StartAppInSlot(kCorSlot, kCoriolisInterfaceType, "", "", true, 1));
        ASSERT_TRUE(StartAppInSlot(kHoldSlot, 10, "", "", true, 1));
        AppManager->StartupComplete();
        m_started = true;
        ASSERT_NE(Run(), nullptr);
        ASSERT_NE(Cor(), nullptr);
        const uint16_t count = 10;
        ASSERT_EQ(AppRegisterSet(kHoldSlot, 255, 0, &count, 2), 2);
        Cor()->Set(108, 5, 1);  // the flow comes from the transmitter
        Cor()->SetFloat(0, kFlowPerSecond);
        Cor()->SetFloat(41, kPressureEffect);
        Cor()->SetFloat(42, kCalPressure);
        ASSERT_EQ(SetReg<SuCorRegRef>(35, 0, SuCorRegRef{kCorSlot, 110, 0}), 4);
        ASSERT_EQ(SetReg<uint8_t>(6, 1, 0), 1);  // fixed pressure and temperature
        ASSERT_EQ(SetReg<float>(7, 5, 150.0f), 4);
        ASSERT_EQ(SetReg<float>(3, 4, 20.0f), 4);
        ASSERT_EQ(SetReg<float>(3, 12, 0.6f), 4);
        ASSERT_EQ(SetReg<float>(7, 15, 14.73f), 4);
        ASSERT_EQ(SetReg<float>(7, 16, 60.0f), 4);
        ASSERT_EQ(SetReg<float>(7, 81, 14.7f), 4);
        ASSERT_EQ(SetReg<float>(3, 19, 38.0f), 4);  // heating value per volume
    }

    // Live pressure and temperature from two plain registers of the
    // stand-in (110.200 and 110.201, beyond every meter's block), entered
    // in kPa and deg C (unit records 55, 57); the run in psi and deg F.
    void UsePlainInputs(float kPa, float degC)
    {
        // Each text is a unit record number, its group, the unit and the modifiers. "55,2,0,0"
        // makes record 55 a pressure in kPa and "2,2,4,0" makes record 2 one in psi; the
        // temperature pair is built the same way in group 3.
        for (const char* line : {"2,2,4,0", "55,2,0,0", "5,3,1,0", "57,3,0,0"}) {
            char text[65] = {};
            std::snprintf(text, sizeof text, "%s", line);
            ASSERT_EQ(AppRegisterSet(kSlot, 14, 0, text, sizeof text, RegOrigin::Host), 7) << line;
        }
        Cor()->SetFloat(200, kPa);
        Cor()->SetFloat(201, degC);
        ASSERT_EQ(SetReg<SuCorRegRef>(4, 0, SuCorRegRef{kCorSlot, 110, 200}), 4);
        ASSERT_EQ(SetReg<SuCorRegRef>(4, 2, SuCorRegRef{kCorSlot, 110, 201}), 4);
        ASSERT_EQ(SetReg<uint8_t>(6, 1, 0x13), 1);  // temperature in use, both live
    }

    CSUCoriolisApp* Run() const { return dynamic_cast<CSUCoriolisApp*>(GetApp(kSlot)); }
    CorInterfaceStandIn* Cor() const { return dynamic_cast<CorInterfaceStandIn*>(GetApp(kCorSlot)); }

    // n seconds of the cycle; the file thread's pass once an hour.
    void Pass(int n = 1)
    {
        // Both clocks move together, one second and 1000 ms, before the pass sees them. A jump in
        // just one of them would give the cycle a different elapsed time from the one the expected
        // sums use.
        for (int i = 0; i < n; ++i) {
            now += 1;
            mono += 1000;
            qx::tubetest::g_wallSeconds.store(now);
            RunFlowMeasurementPass(now, mono);
            // The record queues are written out when the clock reaches a full hour. A test that
            // reads the files in between has to drain the queues itself.
            if (now % 3600 == 0)
                DrainRecordQueues(*Run());
        }
    }
    // Passes up to the next calc-period boundary (and one past it).
    void PassPeriod(uint32_t period)
    {
        // With a period of 300 and now at 100 into it, this makes 201 passes and ends at 1 into
        // the next period. A call that follows then makes exactly 300 passes and closes one whole
        // period. Called right on a boundary, it runs a whole period plus one second.
        Pass(static_cast<int>(period - now % period) + 1);
    }
    // Holds the app's lock for as long as f runs. The result is returned by value, so nothing
    // handed out this way refers into the run after the lock is released, unless f itself returns
    // a pointer.
    template <typename F>
    auto WithRun(F f)
    {
        AppLockHold lock(Run());
        return f(*Run());
    }
    std::string File(const char* ext) const { return AppFile((std::string(kSuCoriolisClassName) + "." + ext).c_str()); }
    // Cuts a record file into pieces of the given size and keeps those whose first four bytes are
    // not zero, so unwritten places are skipped. A tail shorter than one record is ignored.
    static std::vector<std::vector<uint8_t>> Records(const std::string& file, size_t size)
    {
        std::vector<std::vector<uint8_t>> out;
        for (size_t at = 0; at + size <= file.size(); at += size) {
            std::vector<uint8_t> r(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + size));
            if (Field<uint32_t>(r.data(), 0) != 0)
                out.push_back(r);
        }
        return out;
    }

    // What the period's equations give for a period of m kg.
    struct Expected {
        double mc, volume, energy;
    };
    Expected Evaluate(double m)
    {
        return WithRun([&](CSUCoriolisApp& r) {
            const TubeConfig& c = r.Config();
            const double pPsi = r.ConvertFromUnit(2, 4, 0, c.fixedPressure);
            const double paPsi = r.ConvertFromUnit(4, 4, 0, c.calc.atmosphericPressure);
            // With 150 psi, an atmosphere of 14.7 and a calibration pressure of 100 the difference
            // is 35.3, and Fp is 1 - 35.3 x 0.5 / 100 = 0.8235. A period of 600 kg is then
            // corrected to about 728.6 kg.
            const double fp = 1.0 + (pPsi - paPsi - kCalPressure) * -kPressureEffect * 0.01;
            const double mcKg = m / fp;
            // Ideal-gas base density, kg/m3 (bar, K).
            const double pbBar = r.ConvertFromUnit(2, 5, 0, c.calc.basePressure);
            const double tbK = r.ConvertFromUnit(5, 3, 0, c.calc.baseTemperature);
            // A base Z that is not positive counts as 1, which also keeps the division below from
            // meeting a zero.
            const double zb = c.calc.zBase > 0.0f ? c.calc.zBase : 1.0;
            // P M / (Z R T) with the molar mass taken as 28.9625, that of air, times the relative
            // density. For 0.6, 14.73 psi, 60 deg F and a Z of 1 this gives about 0.735 kg/m3.
            const double rho = pbBar * 28.9625 * c.calc.relativeDensity / (zb * 0.0831451 * tbK);
            // Records 11 and 16 hold the units of the mass and the volume totals. The factors
            // start from unit 0 of each group, so the kg and m3 worked out above can be multiplied
            // directly.
            UnitRecord mass{}, vol{};
            r.GetUnitRecord(11, &mass);
            r.GetUnitRecord(16, &vol);
            const double mc = mcKg * r.ConvertToRecord(0, 0, &mass, 1.0f);
            const double v = mcKg / rho * r.ConvertToRecord(0, 0, &vol, 1.0f);
            return Expected{mc, v, c.heatingValue * v};
        });
    }

    bool m_started = false;
};

// Closes period after period for a day and compares each with Evaluate, then checks the files the
// same periods have left behind.
TEST_F(SuCoriolisRunTest, OneDayOfPeriodsFollowsTheEquationsAndItsRecordsPassTheirChecks)
{
    StartRun();
    ASSERT_EQ(SetReg<uint16_t>(1, 6, 300), 2);
    const uint32_t period = Reg<uint16_t>(1, 6);
    ASSERT_EQ(period, 300u);
    const uint32_t end = now + 86400;
    PassPeriod(period);  // the first period is a part one
    int periods = 0;
    // Goes on while another whole period fits before the end. A day holds 288 periods of 300
    // seconds, so the 280 asked for below leaves room for the part period at the start and the
    // stop before the end.
    while (now + period < end) {
        PassPeriod(period);
        ++periods;
        const auto [m, mc, volume, energy] = WithRun([](CSUCoriolisApp& r) {
            return std::tuple{r.CalcValue<double>(kCbFlowQuantity), r.CalcValue<double>(kCbCorrectedMass),
                              r.CalcValue<double>(kCbVolume), r.CalcValue<double>(kCbEnergy)};
        });
        SCOPED_TRACE(periods);
        // An exact comparison works here because the sum is built from whole seconds of 2.0 kg:
        // 600 for a period of 300.
        ASSERT_DOUBLE_EQ(m, kFlowPerSecond * period);
        const Expected e = Evaluate(m);
        EXPECT_NEAR(mc, e.mc, 1e-6 * e.mc);
        EXPECT_NEAR(volume, e.volume, 1e-5 * e.volume);
        EXPECT_NEAR(energy, e.energy, 1e-5 * e.energy);
    }
    EXPECT_GE(periods, 280);
    // Writes out what has been queued since the last full hour; without it the newest records
    // would be missing from the files.
    DrainRecordQueues(*Run());
    const auto lpr = Records(File("LPR"), kSuCoriolisLogPeriodSize);
    ASSERT_GE(lpr.size(), std::min<size_t>(23u, Reg<uint16_t>(1, 8) - 1u)) << Reg<uint16_t>(1, 8) << " " << Reg<uint32_t>(2, 0);
    // Byte 37 is the check byte over the 37 bytes before it. The mass at 38, read below, lies
    // outside that range.
    for (const auto& r : lpr)
        EXPECT_EQ(r[37], CalcCheckByte(r.data(), 37));
    // A whole period's record carries the period's corrected mass.
    const Expected e = Evaluate(kFlowPerSecond * period);
    // The logged mass is an hourly rate, not the period's quantity: for 300 seconds the period's
    // mass is multiplied by 12 and then converted from the unit of record 11 to that of record 12.
    const float logMass = Field<float>(lpr[lpr.size() - 2].data(), 38);
    const double toRecord = WithRun([](CSUCoriolisApp& r) { return r.ConvertUnitToUnit(11, 12, 1.0f); });
    EXPECT_NEAR(logMass, e.mc * (3600.0 / period) * toRecord, 1e-4 * e.mc);
    const auto daily = Records(File("DPR"), kSuCoriolisDailySize);
    ASSERT_GE(daily.size(), 1u);
    // The check byte covers what precedes it in DailyRecord, so its own offset serves as the
    // length.
    for (const auto& r : daily)
        EXPECT_EQ(r[offsetof(DailyRecord, check)], CalcCheckByte(r.data(), offsetof(DailyRecord, check)));
}

// 6.14 picks the meter. Its flow flag then comes from 108.37, which is 32 + 5, and 108.5, the same
// flag of meter 0, must no longer be read.
TEST_F(SuCoriolisRunTest, MeterTwoReadsItsOwnBlocks)
{
    StartRun();
    ASSERT_EQ(SetReg<uint8_t>(6, 14, 2), 1);
    // Forgets the reads made while meter 0 was still selected; they would make the last check
    // fail.
    Cor()->ClearReads();
    Pass(2);
    // 110 at 90 + i, 108 at 32 + i.
    EXPECT_TRUE(Cor()->WasRead(110, 90));
    EXPECT_TRUE(Cor()->WasRead(108, 37));
    EXPECT_FALSE(Cor()->WasRead(108, 5));
}

// Reading 24.0 and 25.0 must have no side effect: the log sequence in 1.17 stays where it was and
// no event is logged. The events of the periods are fetched beforehand so that the final list
// shows just what the reads caused.
TEST_F(SuCoriolisRunTest, ReadsOfTheUnitRegistersChangeNothing)
{
    StartRun();
    const uint32_t period = Reg<uint16_t>(1, 6);
    PassPeriod(period);
    PassPeriod(period);
    const uint16_t sequence = Reg<uint16_t>(1, 17);
    Events();  // what the periods logged
    uint8_t buf[65] = {};
    EXPECT_EQ(AppRegisterGet(kSlot, 24, 0, buf, sizeof buf), 0);
    EXPECT_EQ(AppRegisterGet(kSlot, 25, 0, buf, sizeof buf), 1);
    EXPECT_EQ(Reg<uint16_t>(1, 17), sequence);
    EXPECT_TRUE(Events().empty());
}

// The order of the rows matters. Sequence is taken once, so the two rows that must leave the logs
// alone come before the one that resets them.
TEST_F(SuCoriolisRunTest, TheRecordModeResetsTheLogsOnlyWhenItChanges)
{
    StartRun();
    const uint32_t period = Reg<uint16_t>(1, 6);
    PassPeriod(period);
    PassPeriod(period);
    const uint16_t sequence = Reg<uint16_t>(1, 17);
    ASSERT_GT(sequence, 0);
    const struct {
        const char* what;
        uint8_t mode;
        int taken;
        bool reset;
    } cases[] = {
        {"the mode in force", 0, 1, false},
        {"not a mode", 2, 0, false},
        {"mass in the volume places", 1, 1, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Events();
        // A write of the mode in force is accepted but changes nothing, whereas a mode of 2 is
        // refused with 0. The accepted change resets the sequence and logs event 807 once.
        EXPECT_EQ(SetReg<uint8_t>(6, 15, k.mode), k.taken);
        EXPECT_EQ(Reg<uint16_t>(1, 17) != sequence, k.reset);
        EXPECT_EQ(Count(Codes(Events()), 807), k.reset ? 1 : 0);
    }
    EXPECT_EQ(Reg<uint8_t>(6, 15), 1);
}

// Index 0 of array 8 is the corrected rate, 1 the corrected total and 2 the uncorrected rate. A
// time unit of 3 adds no suffix, so "CACF/Period" becomes "CACF", and index 4 has an empty text.
TEST_F(SuCoriolisRunTest, UnitTextsAndTheDescriptorStayInTheirBounds)
{
    StartRun();
    const struct {
        uint8_t uncorrected, corrected, time;
        uint16_t index;
        const char* text;
    } cases[] = {
        {0, 3, 0, 0, "MSCF/Hour"}, {0, 3, 1, 1, "MSCF"},  {2, 0, 2, 2, "CACF/Period"},
        {2, 0, 3, 2, "CACF"},      {2, 0, 3, 0, "SCF"},   {1, 1, 0, 4, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        ASSERT_EQ(SetReg<uint8_t>(6, 2, k.uncorrected), 1);
        ASSERT_EQ(SetReg<uint8_t>(6, 3, k.corrected), 1);
        ASSERT_EQ(SetReg<uint8_t>(6, 4, k.time), 1);
        EXPECT_EQ(Text(8, k.index), k.text);
    }
    // The buffer is larger than the descriptor and filled with 0xEE, so a write past
    // kSuCorDescriptorSize would show in the first byte after it.
    std::vector<uint8_t> d(2000, 0xEE);
    const int n = AppRegisterGet(kSlot, 80, 0, d.data(), static_cast<uint32_t>(d.size()));
    EXPECT_GT(n, 0);
    EXPECT_LE(n, static_cast<int>(kSuCorDescriptorSize));
    EXPECT_EQ(d[kSuCorDescriptorSize], 0xEE);
}

// An accepted write returns 1 and reads back as written. A refused one returns 0 and the register
// still reads 0, which tells a read-only byte from one that stores the value without saying so.
TEST_F(SuCoriolisRunTest, TheStoredBytesAndTheReadOnlyOnes)
{
    StartRun();
    const struct {
        uint8_t array;
        uint16_t index;
        int taken;
        uint8_t readBack;
    } cases[] = {
        {6, 9, 1, 0x5A}, {6, 10, 0, 0}, {6, 11, 1, 0x5A}, {6, 12, 1, 0x5A}, {6, 8, 0, 0}, {30, 1, 0, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << int(k.array) << "." << k.index);
        EXPECT_EQ(SetReg<uint8_t>(k.array, k.index, 0x5A), k.taken);
        EXPECT_EQ(Reg<uint8_t>(k.array, k.index), k.readBack);
    }
}

TEST_F(SuCoriolisRunTest, TheInvertedKFactorMarksItsUnitRecord)
{
    StartRun();
    Events();
    // Any nonzero value is stored as 1. Writing 3 and then 1 is therefore one change, not two, and
    // event 356 is expected just where the stored flag differs from the one before.
    for (const uint8_t v : {uint8_t{3}, uint8_t{1}, uint8_t{0}}) {
        SCOPED_TRACE(int(v));
        const uint8_t before = Reg<uint8_t>(30, 0);
        ASSERT_EQ(SetReg<uint8_t>(30, 0, v), 1);
        // The flag expected after the write; within this loop the name hides the fixture's clock.
        const uint8_t now = v != 0 ? 1 : 0;
        EXPECT_EQ(Reg<uint8_t>(30, 0), now);
        EXPECT_EQ(Reg<uint16_t>(19, 58) != 0, now != 0);
        EXPECT_EQ(Count(Codes(Events()), 356), before != now ? 1 : 0);
    }
}

// The record is read before any pass, so no period has closed yet. The fields at 39 and 47 must
// then be plain zeros; a rate that came out as infinity or not a number would fail the comparison.
TEST_F(SuCoriolisRunTest, AFreshRunShowsAZeroPeriodRate)
{
    StartRun();
    uint8_t q[kSuCorCurrentValuesSize] = {};
    ASSERT_EQ(AppRegisterGet(kSlot, 81, 0, q, sizeof q), static_cast<int>(kSuCorCurrentValuesSize));
    EXPECT_EQ(q[0], 'Q');
    EXPECT_EQ(Field<uint32_t>(q, 39), 0u);
    EXPECT_EQ(Field<float>(q, 47), 0.0f);
}

// Each row starts its own table, so the error set by one row cannot satisfy the check of the next.
TEST_F(SuCoriolisRunTest, UnusablePeriodFactorsGiveZeroOrOneWithAnError)
{
    const struct {
        const char* what;
        float relativeDensity, pressureEffect;
        int error;
        bool volume;
        float fp;
    } cases[] = {
        {"base density 0", 0.0f, kPressureEffect, kSuCorErrBaseDensity, false, 0.0f},
        {"Fp not positive", 0.6f, 1000.0f, kSuCorErrPressureEffect, true, 1.0f},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        StartRun();
        ASSERT_EQ(SetReg<float>(3, 12, k.relativeDensity), 4);
        // An effect of 1000 is used as -1000. At 5000 psi, Fp would be 1 - 4885.3 x 10, far below
        // zero, so the run takes 1 and sets the error.
        Cor()->SetFloat(41, k.pressureEffect);
        ASSERT_EQ(SetReg<float>(7, 5, 5000.0f), 4);
        const uint32_t period = Reg<uint16_t>(1, 6);
        PassPeriod(period);
        WithRun([&](CSUCoriolisApp& r) {
            EXPECT_TRUE(r.IsCalcErrorSet(k.error));
            const double v = r.CalcValue<double>(kCbVolume);
            EXPECT_TRUE(std::isfinite(v));
            EXPECT_EQ(v > 0.0, k.volume);
            // An fp of 0 in the table means it is not compared. With the normal effect at 5000
            // psi, the first row's factor is not positive either: 1 - 4885.3 x 0.005 is about
            // -23.4.
            if (k.fp != 0.0f) {
                EXPECT_FLOAT_EQ(r.CalcValue<float>(kCbFp), k.fp);
            }
            return 0;
        });
        qx::test::StopTable();
        // The table is already stopped here, so TearDown must not stop it again after the last
        // row.
        m_started = false;
    }
}

TEST_F(SuCoriolisRunTest, AHoldOverAnIntervalOfNoSecondsKeepsFiniteSums)
{
    StartRun();
    ASSERT_EQ(SetReg<uint8_t>(0, 3, 1), 1);
    // Runs past the interval length held in 7.4, with 0.3 set since before the first pass. An
    // average over zero seconds would leave 7.98 infinite or not a number.
    Pass(static_cast<int>(Reg<float>(7, 4)) + 2);
    const float used = Reg<float>(7, 98);
    EXPECT_TRUE(std::isfinite(used));
}

TEST_F(SuCoriolisRunTest, OlderFilesAreTakenOnlyWhole)
{
    StartRun();
    const std::string dir = "/qxData" + ToSlash(Run()->GetAppDir()) + "/";
    // Builds a file of a three-byte header, with the app type first and the version second,
    // followed by a body of zeros. What a row tests is therefore the body's length, not its
    // contents.
    const auto older = [](size_t body) {
        std::string f(3 + body, '\0');
        f[0] = static_cast<char>(kSuCoriolisAppType);
        f[1] = 2;  // an older version
        return f;
    };
    const struct {
        const char* what;
        const char* file;
        size_t body;
        bool vol;
        bool taken;
    } cases[] = {
        {"state and results records, no SUCOR.VOL", "SUCOR.DAT", 832 + 1336, false, true},
        {"a short results record", "SUCOR.DAT", 832 + 1335, false, false},
        {"a whole configuration", "SUCOR.CFG", 728, true, true},
        {"one byte of a configuration", "SUCOR.CFG", 1, true, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        root.write(dir + k.file, older(k.body));
        // Rows with vol false are read without the SUCOR.VOL file, so any left in the directory is
        // removed first.
        if (!k.vol)
            std::remove(root.host(dir + "SUCOR.VOL").c_str());
        const bool cfg = std::string(k.file) == "SUCOR.CFG";
        // State and results together need 832 + 1336 bytes. One byte less is refused as a whole,
        // and so is a configuration of a single byte.
        EXPECT_EQ(WithRun([&](CSUCoriolisApp& r) { return cfg ? r.ReadClassConfig() : r.ReadClassData(); }),
                  k.taken);
        if (cfg && k.taken) {
            // A sample interval of 0 read back is the calculation period.
            EXPECT_EQ(WithRun([](CSUCoriolisApp& r) { return r.Cor().sampleInterval; }), Reg<uint16_t>(1, 6));
        }
    }
}

// Goes through the Z methods on one running table. A method that works gives a Zf below 1 and an
// Fpv squared of Zb / Zf; with compressibility off or a method this run does not have, both stay
// at 1.
TEST_F(SuCoriolisRunTest, TheCompressibilityMethodsGiveZfOrAnErrorWithFpvOne)
{
    const struct {
        const char* what;
        uint8_t zMethod;
        bool enabled;
        bool error115;
        bool computed;
    } cases[] = {
        {"compressibility off", 11, false, false, false},
        {"gross characterisation 11", 11, true, false, true},
        {"gross characterisation 9", 9, true, false, true},
        {"AGA-8 detail 12", 12, true, false, true},
        {"GERG-2008 17", 17, true, false, true},
        {"method 0", 0, true, true, false},
        {"SGERG-88 16, not a method of this run", 16, true, true, false},
    };
    StartRun();
    ASSERT_EQ(SetReg<float>(7, 5, 500.0f), 4);
    const uint32_t period = Reg<uint16_t>(1, 6);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Clears the errors of the row before, so that error 115 can come just from the method now
        // set.
        WithRun([](CSUCoriolisApp& r) { return std::memset(&r.State().calcErrors, 0, sizeof r.State().calcErrors); });
        if (Reg<uint8_t>(0, 12) != k.zMethod) {
            ASSERT_EQ(SetReg<uint8_t>(0, 12, k.zMethod), 1);
        }
        const uint8_t o60 = Reg<uint8_t>(6, 0);
        // Bit 0x04 of 6.0 turns the compressibility calculation on. The other bits are read back
        // and kept, since they hold unrelated options.
        ASSERT_EQ(SetReg<uint8_t>(6, 0, static_cast<uint8_t>(k.enabled ? (o60 | 0x04) : (o60 & ~0x04))), 1);
        PassPeriod(period);
        WithRun([&](CSUCoriolisApp& r) {
            EXPECT_EQ(r.IsCalcErrorSet(115), k.error115);
            const float zb = r.CalcValue<float>(kCbZb), zf = r.CalcValue<float>(kCbZf);
            const float fpv2 = r.CalcValue<float>(kCbFpvSquared);
            if (k.computed) {
                // A natural gas at 500 psia and 60 deg F.
                EXPECT_GT(zf, 0.85f);
                EXPECT_LT(zf, 0.99f);
                EXPECT_GT(zb, 0.99f);
                EXPECT_LE(zb, 1.0f);
                EXPECT_FLOAT_EQ(fpv2, zb / zf);
            } else {
                EXPECT_EQ(zf, 1.0f);
                EXPECT_EQ(fpv2, 1.0f);
            }
            return 0;
        });
        // 7.44 shows Fpv, the root of the stored square.
        const float fpv2 = WithRun([](CSUCoriolisApp& r) { return r.CalcValue<float>(kCbFpvSquared); });
        EXPECT_FLOAT_EQ(Reg<float>(7, 44), std::sqrt(fpv2));
    }
}

// The gas side of the run on a Z method of the full analysis, 3.20 at its
// cold default: the base volume is the corrected mass over the base density
// of the gas the method calculates (7.38), the flowing density (7.39) is
// P M / (Zf R T), 78.19 with GERG-2008 is GERG-2008's speed of sound.
TEST_F(SuCoriolisRunTest, TheGasSideBillsOnTheGasItsZMethodCalculates)
{
    // The 21 parts add up to 100. They are written to 3.21 through 3.41 in this order, and the
    // reference calculation gets the same array.
    const GasAnalysis gas{{2.0f, 6.0f, 0.25f, 0.01f, 0.7f, 77.824f, 8.0f, 3.0f, 0.3f, 0.15f, 0.165f, 0.05f, 0.215f,
                           0.088f, 0.024f, 0.015f, 0.009f, 0.5f, 0.2f, 0.4f, 0.1f}};
    StartRun();
    ASSERT_EQ(SetReg<float>(7, 5, 500.0f), 4);
    ASSERT_EQ(SetReg<float>(3, 13, 0.99959f), 4);
    ASSERT_EQ(SetReg<uint8_t>(77, 20, 1), 1);
    for (uint16_t i = 0; i < 21; ++i)
        ASSERT_EQ(SetReg<float>(3, static_cast<uint16_t>(21 + i), gas.item[i]), 4);
    ASSERT_EQ(SetReg<uint8_t>(6, 0, static_cast<uint8_t>(Reg<uint8_t>(6, 0) | 0x04)), 1);
    const uint32_t period = Reg<uint16_t>(1, 6);
    for (uint8_t zMethod : {uint8_t{12}, uint8_t{17}}) {
        SCOPED_TRACE(testing::Message() << "Z method " << int{zMethod});
        if (Reg<uint8_t>(0, 12) != zMethod) {
            ASSERT_EQ(SetReg<uint8_t>(0, 12, zMethod), 1);
        }
        // The first call closes the period in which the method was changed. The second closes one
        // that ran on the new method from its first second, and that is the one compared.
        PassPeriod(period);
        PassPeriod(period);
        // The reference takes the same conditions as the run: 60 deg F and 14.73 psi at base, 20
        // deg F and 500 psi flowing.
        const qx::gasref::RefGasState ref = qx::gasref::Reference(zMethod, gas, 60.0, 14.73, 20.0, 500.0);
        WithRun([&](CSUCoriolisApp& r) {
            // The configured relative density stays at 0.6 while the analysis describes another
            // gas. A base density still derived from the 0.6 would miss the reference value below.
            EXPECT_FLOAT_EQ(r.Config().calc.relativeDensity, 0.6f) << "the cold default";
            // 16.01846 turns lb/ft3 into kg/m3. The registers are brought to the same unit by
            // toKgM3, so the comparison does not depend on the display unit.
            const double rhoB = ref.rhoB * 16.01846;
            const double rhoF = qx::gasref::FlowingDensity(500.0, 20.0, ref.molarMass, ref.Zf) * 16.01846;
            const double toKgM3 = r.ConvertFromUnit(8, 0, 0, 1.0f);
            float shownB = 0.0f, shownF = 0.0f;
            EXPECT_EQ(r.RegisterGet(7, 38, &shownB, RegAccess(4)), 4);
            EXPECT_EQ(r.RegisterGet(7, 39, &shownF, RegAccess(4)), 4);
            EXPECT_NEAR(shownB * toKgM3 / rhoB, 1.0, 5e-6) << "base density";
            EXPECT_NEAR(shownF * toKgM3 / rhoF, 1.0, 5e-6) << "flowing density";
            UnitRecord mass{}, vol{};
            r.GetUnitRecord(11, &mass);
            r.GetUnitRecord(16, &vol);
            // Undoes the unit of record 11 to get back to kg. The volume is then rebuilt from the
            // run's own corrected mass, which leaves the base density as the thing under test.
            const double mcKg = r.CalcValue<double>(kCbCorrectedMass) / r.ConvertToRecord(0, 0, &mass, 1.0f);
            const double volume = mcKg / rhoB * r.ConvertToRecord(0, 0, &vol, 1.0f);
            EXPECT_GT(mcKg, 0.0);
            EXPECT_NEAR(r.CalcValue<double>(kCbVolume) / volume, 1.0, 5e-6) << "base volume";
            EXPECT_FALSE(r.IsCalcErrorSet(kCalcErrInvalidZMethod));
            return 0;
        });
        if (zMethod == 17) {
            EXPECT_NEAR(Reg<float>(78, 19) / ref.speedOfSound, 1.0, 1e-5) << "speed of sound, m/s";
        }
    }
}

// 100 kPa must appear as about 14.5 psi in 7.79 and 20 deg C as 68 deg F in 7.80, so both the unit
// of the source record and that of the run have to be applied.
TEST_F(SuCoriolisRunTest, PlainRegisterInputsAreConvertedFromTheirUnitRecords)
{
    StartRun();
    UsePlainInputs(100.0f, 20.0f);
    Pass(2);
    ASSERT_NEAR(PressureUnitFactor(0, 4), 0.1450377f, 1e-6f);  // kPa to psi
    EXPECT_NEAR(Reg<float>(7, 79), 100.0f * PressureUnitFactor(0, 4), 1e-4f);
    EXPECT_NEAR(Reg<float>(7, 80), 68.0f, 1e-4f);
    // Every second takes the register afresh.
    Cor()->SetFloat(200, 50.0f);
    Pass(1);
    EXPECT_NEAR(Reg<float>(7, 79), 50.0f * PressureUnitFactor(0, 4), 1e-4f);
}

// A live value outside its limits is replaced by the fixed one, but only while the option for that
// input is on. Pressure and temperature have separate options, and the rows check that one does
// not affect the other.
TEST_F(SuCoriolisRunTest, TheSubstitutionLimitsReplaceTheLiveValues)
{
    // Live: 100 kPa = 14.5 psi, 20 deg C = 68 deg F; fixed 150 psi (7.5), 20 deg F (3.4).
    const struct {
        const char* what;
        uint8_t option2;      // bit 5: pressure (0.68), bit 6: temperature (0.69)
        float pLow, pHigh;    // 7.95, 7.94
        float tLow, tHigh;    // 7.97, 7.96
        bool pressureFixed, temperatureFixed;
    } cases[] = {
        {"within the limits", 0x60, 10.0f, 20.0f, 50.0f, 80.0f, false, false},
        {"pressure above", 0x20, 0.0f, 10.0f, 50.0f, 80.0f, true, false},
        {"pressure below", 0x20, 15.0f, 20.0f, 50.0f, 80.0f, true, false},
        {"temperature above", 0x40, 10.0f, 20.0f, 0.0f, 60.0f, false, true},
        {"temperature below", 0x40, 10.0f, 20.0f, 70.0f, 80.0f, false, true},
        {"outside both, substitution off", 0x00, 0.0f, 1.0f, 0.0f, 1.0f, false, false},
    };
    StartRun();
    UsePlainInputs(100.0f, 20.0f);
    Events();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // The two option bits are written through their single-bit registers. For "pressure above"
        // the high limit of 10 lies below the live 14.5 psi, so 150 is used; with the option off,
        // the same live value stays in use even against a limit of 1.
        ASSERT_EQ(SetReg<uint8_t>(0, 68, (k.option2 & 0x20) != 0 ? 1 : 0), 1);
        ASSERT_EQ(SetReg<uint8_t>(0, 69, (k.option2 & 0x40) != 0 ? 1 : 0), 1);
        ASSERT_EQ(SetReg<float>(7, 95, k.pLow), 4);
        ASSERT_EQ(SetReg<float>(7, 94, k.pHigh), 4);
        ASSERT_EQ(SetReg<float>(7, 97, k.tLow), 4);
        ASSERT_EQ(SetReg<float>(7, 96, k.tHigh), 4);
        Pass(1);
        WithRun([&](CSUCoriolisApp& r) {
            const TubeState& st = r.State();
            EXPECT_NEAR(st.pressureUsed, k.pressureFixed ? 150.0f : 14.50377f, 1e-3f);
            EXPECT_NEAR(st.temperatureUsed, k.temperatureFixed ? 20.0f : 68.0f, 1e-3f);
            // Bits 0x40 and 0x80 of the fault byte report a substituted pressure and temperature.
            // They must stay clear when a value is out of limits but not replaced.
            EXPECT_EQ((st.inputFaults & 0x40) != 0, k.pressureFixed);
            EXPECT_EQ((st.inputFaults & 0x80) != 0, k.temperatureFixed);
            // The statistics sample what is used.
            EXPECT_EQ(+st.pressureReported, +st.pressureUsed);
            return 0;
        });
    }
    // The limits' writes are logged.
    const auto codes = Codes(Events());
    for (const uint16_t code : {644, 645, 648, 649})
        EXPECT_GT(Count(codes, code), 0) << code;
}

// The total in 7.92 moves to 7.93 when the contract month ends and restarts at 0. On another
// contract day it simply goes on growing. Both rows begin an hour before the contract hour of 6.
TEST_F(SuCoriolisRunTest, TheMassTotalsRollAtTheMonthClose)
{
    const struct {
        const char* what;
        uint32_t start;
        bool rolls;
    } cases[] = {
        {"the month close at 06:00 of day 1", qx::tubetest::At(3, 1, 26, 5, 0, 0), true},
        {"a day close only", qx::tubetest::At(3, 2, 26, 5, 0, 0), false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // The clock is set before the run starts, so that the run never sees a jump in time, which
        // could close periods of its own.
        SetClock(k.start);
        StartRun();
        ASSERT_EQ(SetReg<uint8_t>(0, 0, 6), 1);    // contract hour
        ASSERT_EQ(SetReg<uint8_t>(0, 157, 1), 1);  // contract day
        ASSERT_EQ(SetReg<uint16_t>(1, 6, 300), 2);
        // Stops at 05:59:59, one second before the close. As 300 divides the hour, the two passes
        // that follow close exactly one period, the one that ends at 06:00.
        while (now < k.start + 3600 - 1)
            Pass();
        const float before = Reg<float>(7, 92);
        ASSERT_GT(before, 0.0f);
        const float lastBefore = Reg<float>(7, 93);
        Pass(2);
        const float period = static_cast<float>(WithRun([](CSUCoriolisApp& r) {
            return r.CalcValue<double>(kCbCorrectedMass) * r.ConvertUnitToUnit(11, 13, 1.0f);
        }));
        if (k.rolls) {
            // The period that ends at the close still belongs to the old month: its mass goes into
            // the total before it is moved, and the new month starts from 0.
            EXPECT_NEAR(Reg<float>(7, 93), before + period, 1e-4f * before);
            EXPECT_EQ(Reg<float>(7, 92), 0.0f);
        } else {
            EXPECT_EQ(Reg<float>(7, 93), lastBefore);
            EXPECT_NEAR(Reg<float>(7, 92), before + period, 1e-4f * before);
        }
        qx::test::StopTable();
        m_started = false;
        // Removes the files of this case, since the next run in the same slot would otherwise find
        // the totals stored by this one.
        qx::test::RemoveTree(root.host("/qxData"));
    }
}

// 600 passes cross ten minute boundaries, so the total in 7.45 must grow by ten times the last
// minute's volume shown in 7.46. A minute added twice or left out would be off by a tenth.
TEST_F(SuCoriolisRunTest, EachMinuteAddsItsUncorrectedVolume)
{
    StartRun();
    ASSERT_EQ(SetReg<uint16_t>(1, 6, 300), 2);
    ASSERT_EQ(SetReg<float>(7, 4, 60.0f), 4);
    PassPeriod(300);
    const double total0 = Reg<float>(7, 45);
    Pass(600);
    // 2 kg each second: 7200 an hour (unit record 24), 120 a minute.
    const double perMinute = 120.0 * WithRun([](CSUCoriolisApp& r) { return r.ConvertUnitToUnit(24, 23, 1.0f); });
    EXPECT_NEAR(Reg<float>(7, 66), 7200.0f, 1e-2f);
    EXPECT_NEAR(Reg<float>(7, 46), perMinute, 1e-4 * perMinute);
    EXPECT_NEAR(Reg<float>(7, 45) - total0, 10.0 * perMinute, 1e-4 * perMinute);
}

// Sets one download byte at a time and follows it into its option bit and out again into the setup
// record. A swapped pair of offsets would show in the row of either byte.
TEST_F(SuCoriolisRunTest, TheAlarmEnableBitsTravelOneAByte)
{
    StartRun();
    // {download byte, output word, bit, setup record byte}
    const struct {
        uint16_t download;
        int word;
        int bit;
        uint16_t setup;
    } cases[] = {
        {106, 0, 0, 141}, {107, 0, 3, 142}, {108, 0, 4, 143}, {111, 0, 5, 146}, {117, 0, 6, 152},
        {112, 0, 7, 147}, {211, 0, 8, 252}, {214, 0, 11, 255}, {215, 1, 0, 256}, {218, 1, 3, 259},
        {219, 1, 4, 260}, {220, 1, 5, 261}, {226, 1, 6, 267}, {221, 1, 7, 262}, {227, 1, 8, 268},
        {230, 1, 11, 271},
    };
    // Bits no download byte names: kept.
    constexpr uint32_t kKept = 0x4000u | 0x80000000u | 0x06u;
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << "download byte " << k.download);
        std::vector<uint8_t> d(kSuCorDownloadMin, 0);
        d[k.download] = 1;
        const float perPulse = 2.5f;
        // Each output's volume per pulse has its own place in the download, at 113 or 222, both
        // unaligned, so it is copied as bytes.
        std::memcpy(d.data() + (k.word == 0 ? 113 : 222), &perPulse, 4);
        std::vector<uint8_t> r(kSuCorSetupSize, 0xEE);
        const auto [words, applied, built] = WithRun([&](CSUCoriolisApp& run) {
            // Both words start with bits 0 to 11 set. The download bytes that are 0 must therefore
            // clear their bits, which a test starting from 0 could not show.
            run.Config().output[0].options = run.Config().output[1].options = 0xFFFu | kKept;
            const int a = run.ApplySetupRecord(d.data(), static_cast<uint32_t>(d.size()));
            const int b = run.BuildSetupRecord(r.data(), static_cast<uint32_t>(r.size()));
            return std::tuple{std::array<uint32_t, 2>{run.Config().output[0].options, run.Config().output[1].options}, a,
                              b};
        });
        ASSERT_EQ(applied, static_cast<int>(kSuCorDownloadMin));
        ASSERT_EQ(built, static_cast<int>(kSuCorSetupSize));
        const uint32_t named = 0xFF9u;  // bits 0, 3-11
        // For download byte 214, bit 11 of word 0, the result is 0x80004006 | 0x800 = 0x80004806.
        // The other word must end with none of the named bits.
        EXPECT_EQ(words[k.word], kKept | (1u << k.bit)) << std::hex << words[k.word];
        EXPECT_EQ(words[1 - k.word] & named, 0u);
        EXPECT_EQ(r[k.setup], 1);
        EXPECT_EQ(Field<float>(r.data(), k.word == 0 ? 148 : 263), perPulse);
        // Bits 1 and 2 of each word ride in the setup record too.
        EXPECT_EQ(r[144], 1);
        EXPECT_EQ(r[145], 1);
        EXPECT_EQ(r[257], 1);
        EXPECT_EQ(r[258], 1);
    }
}

// Bytes 8 to 10 of the record are the low 24 bits of the status in 9.0, lowest byte first: a
// status of 0x1000 gives 00, 10, 00 in hex. The high flow limit makes sure that bit is set, so the
// comparison is not one of zeros.
TEST_F(SuCoriolisRunTest, TheStatusRecordCarriesTheCombinedStatus)
{
    StartRun();
    ASSERT_EQ(SetReg<float>(7, 2, 1.0e6f), 4);  // every interval below the low flow limit
    PassPeriod(Reg<uint16_t>(1, 6));
    uint8_t rec[16] = {};
    ASSERT_EQ(AppRegisterGet(kSlot, 92, 0, rec, sizeof rec), 11);
    EXPECT_EQ(rec[0], '\\');
    EXPECT_EQ(rec[7], kSuCorCalcMethod);
    const uint32_t status = Reg<uint32_t>(9, 0);
    EXPECT_NE(status & 0x1000u, 0u);
    EXPECT_EQ(rec[8] | (rec[9] << 8) | (rec[10] << 16), static_cast<int>(status & 0xFFFFFFu));
}

// The shared record differs from the normal one in bit 0x80 of its modifiers, 0x60 against 0xE0,
// and the text of unit 58 has to follow. The loop ends with the flag at 0.
TEST_F(SuCoriolisRunTest, TheSharedKFactorUnitFollowsTheInvertedFlag)
{
    StartRun();
    std::string texts[2];
    for (const uint8_t v : {uint8_t{1}, uint8_t{0}}) {
        SCOPED_TRACE(int(v));
        ASSERT_EQ(SetReg<uint8_t>(30, 0, v), 1);
        const UnitRecord r = CSUCoriolisApp::SharedKFactorUnitRecord();
        EXPECT_EQ(r.index, 58);
        EXPECT_EQ(r.group, 9);
        EXPECT_EQ(r.mods, v != 0 ? 0x00E0 : 0x0060);
        texts[v] = Text(11, 58);
    }
    EXPECT_NE(texts[0], texts[1]);
}

// Each row writes all four settings, so nothing carries over from the row before and a flag can be
// tied to the one setting that is on.
TEST_F(SuCoriolisRunTest, TheDescriptorCarriesTheCoriolisFlagsAndFieldLetters)
{
    StartRun();
    const struct {
        const char* what;
        uint8_t energyFromMass, gaugeInput, gaugeRecords, recordMode;
        uint32_t bits;  // of the word at 19, beside bit 27 and 5
        uint8_t letter;
    } cases[] = {
        {"volume basis, absolute", 0, 0, 0, 0, 0, '.'},
        {"energy from mass", 1, 0, 0, 0, 1u << 30, '.'},
        {"a gauge input", 0, 1, 0, 0, 1u << 29, '.'},
        {"gauge averages", 0, 0, 1, 0, 1u << 28, '.'},
        {"mass in the volume places", 0, 0, 0, 1, 0, 'M'},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(SetReg<uint8_t>(6, 7, k.energyFromMass), 1);
        ASSERT_EQ(SetReg<uint8_t>(0, 55, k.gaugeInput), 1);
        ASSERT_EQ(SetReg<uint8_t>(0, 64, k.gaugeRecords), 1);
        ASSERT_EQ(SetReg<uint8_t>(6, 15, k.recordMode), 1);
        std::vector<uint8_t> d(kSuCorDescriptorSize + 8, 0xEE);
        const int n = AppRegisterGet(kSlot, 80, 0, d.data(), static_cast<uint32_t>(d.size()));
        ASSERT_GT(n, 189);
        ASSERT_LE(n, static_cast<int>(kSuCorDescriptorSize));
        // The mask keeps bits 27 to 30 and bit 5. Bits 27 and 5 are expected in all the rows, and
        // the others depend on the setting; other bits of the word are not compared.
        EXPECT_EQ(Field<uint32_t>(d.data(), 19) & 0x78000020u, (1u << 27) | (1u << 5) | k.bits);
        EXPECT_EQ(Field<uint16_t>(d.data(), 81), kSuCorCurrentValuesSize);
        EXPECT_EQ(Field<uint16_t>(d.data(), 83), kSuCorSetupSize);
        // The letters at 125 and 127 change to M when the records carry mass in the volume places.
        // A reader of the records would otherwise take the mass for a volume.
        EXPECT_EQ(d[125], k.letter);
        EXPECT_EQ(d[127], k.letter);
    }
}

// The float of 3.n lies at 160 + 4 x (n - 19): 3.19 at 160, 3.30 at 204 and 3.41 at 248. The last
// one ends at 251, right before the alarm byte at 252.
TEST_F(SuCoriolisRunTest, TheSetupRecordCarriesTheGasSettings)
{
    StartRun();
    const struct {
        uint16_t index;  // base register 3.n
        float value;
    } cases[] = {{19, 38.0f}, {20, 0.61f}, {21, 1.5f}, {30, 2.25f}, {41, 0.75f}};
    for (const auto& k : cases)
        ASSERT_EQ(SetReg<float>(3, k.index, k.value), 4) << k.index;
    uint8_t r[kSuCorSetupSize] = {};
    ASSERT_EQ(AppRegisterGet(kSlot, 82, 0, r, sizeof r), static_cast<int>(kSuCorSetupSize));
    for (const auto& k : cases) {
        SCOPED_TRACE(k.index);
        // Compared with the register as well as the written value, so a write that was altered on
        // its way in is told apart from a wrong offset in the record.
        EXPECT_EQ(Field<float>(r, 160 + 4u * (k.index - 19u)), Reg<float>(3, k.index));
        EXPECT_EQ(Field<float>(r, 160 + 4u * (k.index - 19u)), k.value);
    }
}

// No pass runs between the two reads of 7.37, so doubling the heating value from 38 to 76 must
// show at once. A rate stored at the period's end would still be the old one.
TEST_F(SuCoriolisRunTest, TheEnergyRateFollowsTheVolumeRateAndTheHeatingValue)
{
    StartRun();
    PassPeriod(Reg<uint16_t>(1, 6));
    ASSERT_GT(Reg<float>(7, 6), 0.0f);
    const float rate = Reg<float>(7, 37);
    EXPECT_GT(rate, 0.0f);
    ASSERT_EQ(SetReg<float>(3, 19, 76.0f), 4);
    EXPECT_NEAR(Reg<float>(7, 37), 2.0f * rate, 1e-5f * rate);
}

}  // namespace
}  // namespace qx::sucortest
