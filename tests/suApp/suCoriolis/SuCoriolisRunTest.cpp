// The SU Coriolis run in slot 4 of a temporary root, fed by a stand-in of
// the Coriolis interface app in slot 7 (its meter 0 delivers the flow) and
// a Holding Registers app in slot 9 (a pulse input). Passes of the cycle
// run on the test's clock; the record queues are written by the file
// thread's pass.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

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

template <typename T>
T Field(const void* p, size_t offset)
{
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(p) + offset, sizeof v);
    return v;
}

class SuCoriolisRunTest : public qx::tubetest::TubeTest {
protected:
    void SetUp() override
    {
        TubeTest::SetUp();
        RegisterSuAppLibrary();
        RegisterAppClass(kCoriolisInterfaceType, CorInterfaceStandIn::Create);
        RegisterAppClass(10, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new CholdApp(slot, row, options);
        });
    }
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

    CSUCoriolisApp* Run() const { return dynamic_cast<CSUCoriolisApp*>(GetApp(kSlot)); }
    CorInterfaceStandIn* Cor() const { return dynamic_cast<CorInterfaceStandIn*>(GetApp(kCorSlot)); }

    // n seconds of the cycle; the file thread's pass once an hour.
    void Pass(int n = 1)
    {
        for (int i = 0; i < n; ++i) {
            now += 1;
            mono += 1000;
            qx::tubetest::g_wallSeconds.store(now);
            RunFlowMeasurementPass(now, mono);
            if (now % 3600 == 0)
                DrainRecordQueues(*Run());
        }
    }
    // Passes up to the next calc-period boundary (and one past it).
    void PassPeriod(uint32_t period)
    {
        Pass(static_cast<int>(period - now % period) + 1);
    }
    template <typename F>
    auto WithRun(F f)
    {
        AppLockHold lock(Run());
        return f(*Run());
    }
    std::string File(const char* ext) const { return AppFile((std::string(kSuCoriolisClassName) + "." + ext).c_str()); }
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
            const double fp = 1.0 + (pPsi - paPsi - kCalPressure) * -kPressureEffect * 0.01;
            const double mcKg = m / fp;
            // Ideal-gas base density, kg/m3 (bar, K).
            const double pbBar = r.ConvertFromUnit(2, 5, 0, c.calc.basePressure);
            const double tbK = r.ConvertFromUnit(5, 3, 0, c.calc.baseTemperature);
            const double zb = c.calc.zBase > 0.0f ? c.calc.zBase : 1.0;
            const double rho = pbBar * 28.9625 * c.calc.relativeDensity / (zb * 0.0831451 * tbK);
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

TEST_F(SuCoriolisRunTest, OneDayOfPeriodsFollowsTheEquationsAndItsRecordsPassTheirChecks)
{
    StartRun();
    ASSERT_EQ(SetReg<uint16_t>(1, 6, 300), 2);
    const uint32_t period = Reg<uint16_t>(1, 6);
    ASSERT_EQ(period, 300u);
    const uint32_t end = now + 86400;
    PassPeriod(period);  // the first period is a part one
    int periods = 0;
    while (now + period < end) {
        PassPeriod(period);
        ++periods;
        const auto [m, mc, volume, energy] = WithRun([](CSUCoriolisApp& r) {
            return std::tuple{r.CalcValue<double>(kCbFlowQuantity), r.CalcValue<double>(kCbCorrectedMass),
                              r.CalcValue<double>(kCbVolume), r.CalcValue<double>(kCbEnergy)};
        });
        SCOPED_TRACE(periods);
        ASSERT_DOUBLE_EQ(m, kFlowPerSecond * period);
        const Expected e = Evaluate(m);
        EXPECT_NEAR(mc, e.mc, 1e-6 * e.mc);
        EXPECT_NEAR(volume, e.volume, 1e-5 * e.volume);
        EXPECT_NEAR(energy, e.energy, 1e-5 * e.energy);
    }
    EXPECT_GE(periods, 280);
    DrainRecordQueues(*Run());
    const auto lpr = Records(File("LPR"), kSuCoriolisLogPeriodSize);
    ASSERT_GE(lpr.size(), std::min<size_t>(23u, Reg<uint16_t>(1, 8) - 1u)) << Reg<uint16_t>(1, 8) << " " << Reg<uint32_t>(2, 0);
    for (const auto& r : lpr)
        EXPECT_EQ(r[37], CalcCheckByte(r.data(), 37));
    // A whole period's record carries the period's corrected mass.
    const Expected e = Evaluate(kFlowPerSecond * period);
    const float logMass = Field<float>(lpr[lpr.size() - 2].data(), 38);
    const double toRecord = WithRun([](CSUCoriolisApp& r) { return r.ConvertUnitToUnit(11, 12, 1.0f); });
    EXPECT_NEAR(logMass, e.mc * (3600.0 / period) * toRecord, 1e-4 * e.mc);
    const auto daily = Records(File("DPR"), kSuCoriolisDailySize);
    ASSERT_GE(daily.size(), 1u);
    for (const auto& r : daily)
        EXPECT_EQ(r[offsetof(DailyRecord, check)], CalcCheckByte(r.data(), offsetof(DailyRecord, check)));
}

TEST_F(SuCoriolisRunTest, MeterTwoReadsItsOwnBlocks)
{
    StartRun();
    ASSERT_EQ(SetReg<uint8_t>(6, 14, 2), 1);
    Cor()->ClearReads();
    Pass(2);
    // 110 at 90 + i, 108 at 32 + i.
    EXPECT_TRUE(Cor()->WasRead(110, 90));
    EXPECT_TRUE(Cor()->WasRead(108, 37));
    EXPECT_FALSE(Cor()->WasRead(108, 5));
}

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
        EXPECT_EQ(SetReg<uint8_t>(6, 15, k.mode), k.taken);
        EXPECT_EQ(Reg<uint16_t>(1, 17) != sequence, k.reset);
        EXPECT_EQ(Count(Codes(Events()), 807), k.reset ? 1 : 0);
    }
    EXPECT_EQ(Reg<uint8_t>(6, 15), 1);
}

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
    std::vector<uint8_t> d(2000, 0xEE);
    const int n = AppRegisterGet(kSlot, 80, 0, d.data(), static_cast<uint32_t>(d.size()));
    EXPECT_GT(n, 0);
    EXPECT_LE(n, static_cast<int>(kSuCorDescriptorSize));
    EXPECT_EQ(d[kSuCorDescriptorSize], 0xEE);
}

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
    for (const uint8_t v : {uint8_t{3}, uint8_t{1}, uint8_t{0}}) {
        SCOPED_TRACE(int(v));
        const uint8_t before = Reg<uint8_t>(30, 0);
        ASSERT_EQ(SetReg<uint8_t>(30, 0, v), 1);
        const uint8_t now = v != 0 ? 1 : 0;
        EXPECT_EQ(Reg<uint8_t>(30, 0), now);
        EXPECT_EQ(Reg<uint16_t>(19, 58) != 0, now != 0);
        EXPECT_EQ(Count(Codes(Events()), 356), before != now ? 1 : 0);
    }
}

TEST_F(SuCoriolisRunTest, AFreshRunShowsAZeroPeriodRate)
{
    StartRun();
    uint8_t q[kSuCorCurrentValuesSize] = {};
    ASSERT_EQ(AppRegisterGet(kSlot, 81, 0, q, sizeof q), static_cast<int>(kSuCorCurrentValuesSize));
    EXPECT_EQ(q[0], 'Q');
    EXPECT_EQ(Field<uint32_t>(q, 39), 0u);
    EXPECT_EQ(Field<float>(q, 47), 0.0f);
}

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
        Cor()->SetFloat(41, k.pressureEffect);
        ASSERT_EQ(SetReg<float>(7, 5, 5000.0f), 4);
        const uint32_t period = Reg<uint16_t>(1, 6);
        PassPeriod(period);
        WithRun([&](CSUCoriolisApp& r) {
            EXPECT_TRUE(r.IsCalcErrorSet(k.error));
            const double v = r.CalcValue<double>(kCbVolume);
            EXPECT_TRUE(std::isfinite(v));
            EXPECT_EQ(v > 0.0, k.volume);
            if (k.fp != 0.0f) {
                EXPECT_FLOAT_EQ(r.CalcValue<float>(kCbFp), k.fp);
            }
            return 0;
        });
        qx::test::StopTable();
        m_started = false;
    }
}

TEST_F(SuCoriolisRunTest, AHoldOverAnIntervalOfNoSecondsKeepsFiniteSums)
{
    StartRun();
    ASSERT_EQ(SetReg<uint8_t>(0, 3, 1), 1);
    Pass(static_cast<int>(Reg<float>(7, 4)) + 2);
    const float used = Reg<float>(7, 98);
    EXPECT_TRUE(std::isfinite(used));
}

TEST_F(SuCoriolisRunTest, OlderFilesAreTakenOnlyWhole)
{
    StartRun();
    const std::string dir = "/qxData" + ToSlash(Run()->GetAppDir()) + "/";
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
        if (!k.vol)
            std::remove(root.host(dir + "SUCOR.VOL").c_str());
        const bool cfg = std::string(k.file) == "SUCOR.CFG";
        EXPECT_EQ(WithRun([&](CSUCoriolisApp& r) { return cfg ? r.ReadClassConfig() : r.ReadClassData(); }),
                  k.taken);
        if (cfg && k.taken) {
            // A sample interval of 0 read back is the calculation period.
            EXPECT_EQ(WithRun([](CSUCoriolisApp& r) { return r.Cor().sampleInterval; }), Reg<uint16_t>(1, 6));
        }
    }
}

}  // namespace
}  // namespace qx::sucortest
