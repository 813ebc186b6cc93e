// The liquid meter run's structured registers (80, 81, 82, the download of
// 90), its past-record fields, the flow input's unit records, the input
// fallbacks and range limit, the component apply step, the approval-mode
// reset and the older configuration layouts.
#include <cmath>

#include "../../tubeApp/tubeApp/ApprovalLayout.h"
#include "SuAga7LiqRunFixture.h"
#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "trendApp/TrendTypes.h"
#include "tubeApp/tubeApp/TubeRecords.h"
#include "tubeApp/tubeApp/TubeRegHelpers.h"

namespace qx::suliqtest {
namespace {

// The run's slot (the fixture's).
constexpr uint8_t kRunSlot = 4;

// Returns exactly the bytes the run answered, or an empty vector when it answered nothing. The
// 0xEE fill keeps bytes the run failed to write from passing as zeros, and a smaller capacity lets
// a test offer a buffer that is too short.
std::vector<uint8_t> ReadStruct(uint8_t array, uint32_t capacity = 2048)
{
    std::vector<uint8_t> b(capacity, 0xEE);
    const int n = AppRegisterGet(kRunSlot, array, 0, b.data(), capacity);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
}

// Register 90 is handed a small request with a pointer and a length, not the bytes themselves. The
// vector only has to live through the call. Since the request holds an address, the origin
// matters, and the default is the internal one.
int Download(const std::vector<uint8_t>& bytes, RegOrigin origin = RegOrigin::Internal)
{
    QxDownloadRequest d;
    d.bytes = bytes.data();
    d.length = static_cast<uint32_t>(bytes.size());
    return AppRegisterSet(kRunSlot, 90, 0, &d, sizeof d, origin);
}

TEST_F(SuLiquidRunTest, StructuredRegistersHaveTheirSizesAndFields)
{
    SetClock(At(3, 1, 24, 0, 0, 0));
    StartRun();
    // The helpers above use their own slot constant, so it is checked against the fixture's before
    // anything is read through them.
    ASSERT_EQ(kSlot, kRunSlot);
    Pass(120);
    // 80: 189 bytes and 5 per unit record, each record as the table holds it.
    const auto d = ReadStruct(80);
    ASSERT_GT(d.size(), 189u);
    EXPECT_EQ(static_cast<int>(d.size()), AppRegisterGetSize(kSlot, 80, 0));
    // The count in the descriptor fixes its length: 189 fixed bytes and 5 for each record, so at
    // most 189 + 5 x 128 = 829 bytes.
    const uint16_t count = Field<uint16_t>(d.data(), 173);
    EXPECT_EQ(d.size(), 189u + 5u * count);
    EXPECT_LE(count, 128u);
    EXPECT_EQ(d[5], 4);  // liquid descriptor
    EXPECT_EQ(d[1], 9);  // outside approval mode
    // The descriptor announces the sizes of the other two structures, 397 for 81 and 852 for 82,
    // and both are compared with the real answers below.
    EXPECT_EQ(Field<uint16_t>(d.data(), 81), 397u);
    EXPECT_EQ(Field<uint16_t>(d.data(), 83), 852u);
    WithRun([&](CsuAga7LiqApp& r) {
        for (uint16_t i = 0; i < count; ++i) {
            UnitRecord u{};
            ASSERT_TRUE(r.GetUnitRecord(i, &u));
            EXPECT_EQ(std::memcmp(d.data() + 189 + 5 * i, &u, 5), 0) << i;
        }
    });
    // A buffer one byte short gets nothing, not a cut descriptor.
    EXPECT_EQ(ReadStruct(80, static_cast<uint32_t>(d.size() - 1)).size(), 0u);

    // 81: the liquid tail beside the turbine run's part.
    const auto q = ReadStruct(81);
    ASSERT_EQ(q.size(), 397u);
    EXPECT_EQ(q[272], 0);  // crude oils
    EXPECT_EQ(q[273], 0);  // volume pulses
    EXPECT_EQ(q[262], 0);
    // No pass runs between reading the structure and reading the registers, so both show the same
    // calculation and may differ only by rounding.
    EXPECT_NEAR(Field<float>(q.data(), 274), Reg<float>(36, 26), 1e-6);   // IV
    EXPECT_NEAR(Field<float>(q.data(), 282), Reg<float>(36, 28), 1e-6);   // GSV
    EXPECT_NEAR(Field<float>(q.data(), 358), Reg<float>(36, 33), 1e-7);   // CTL
    EXPECT_NEAR(Field<float>(q.data(), 362), Reg<float>(36, 34), 1e-7);   // CPL
    EXPECT_NEAR(Field<float>(q.data(), 206), Reg<float>(36, 4), 1e-3);    // base density
    // Two zeros would also agree above; a volume greater than 0 shows that the run had measured
    // something.
    EXPECT_GT(Field<float>(q.data(), 274), 0.0f);
    // One byte less than 397 must answer nothing at all, as with the descriptor.
    EXPECT_EQ(ReadStruct(81, 396).size(), 0u);

    // 82: the liquid configuration bytes 248-387 at +24, the meter-factor
    // section of 3 + 11 x 8 bytes with the rest of its range 0.
    const auto s = ReadStruct(82);
    ASSERT_EQ(s.size(), 852u);
    EXPECT_EQ(s[0], 'R');
    WithRun([&](CsuAga7LiqApp& r) {
        for (uint32_t n = 248; n <= 387; ++n) {
            if ((n >= 294 && n < 298) || (n >= 300 && n < 304))
                continue;  // the turbine run's values in place of old ones
            EXPECT_EQ(s[n + 24], r.CfgBytes()[n]) << n;
        }
        // The section starts at 412 with a 3-byte head whose last byte is the number of points.
        // The points follow at 415, 8 bytes each, with the factor in the second 4 bytes.
        EXPECT_EQ(s[412 + 2], r.ClassConfig().curve.points);
        // The unary plus makes a copy of the packed field, because the check macro would otherwise
        // bind a reference to a value that may not be aligned.
        EXPECT_EQ(Field<float>(s.data(), 415 + 4), +r.ClassConfig().curve.point[0].factor);
        EXPECT_EQ(Field<float>(s.data(), 576), +r.Liquid().DensityFactor);
        EXPECT_EQ(s[581], r.Liquid().ExtendedRange);
    });
    // 412 + 3 + 88 is 503, so the bytes from 503 to 528 belong to no point and must read 0.
    for (size_t at = 412 + 3 + 88; at < 529; ++at)
        EXPECT_EQ(s[at], 0) << at;
    StopRun();
}

TEST_F(SuLiquidRunTest, SetupDownloadAppliesThroughTheRegisters)
{
    SetClock(At(3, 1, 24, 0, 0, 0));
    StartRun();
    const auto setup = ReadStruct(82);
    ASSERT_EQ(setup.size(), 852u);
    // A download is the setup structure without its first 41 bytes: 852 - 41 = 811.
    std::vector<uint8_t> down(setup.begin() + 41, setup.end());
    ASSERT_EQ(down.size(), 811u);
    // Offsets stay those of the structure, and 41 is taken off here. The S&W percentage, byte 275
    // of the configuration, is byte 299 of the structure and byte 258 of the download.
    const auto put = [&down](uint32_t structOffset, auto v) { std::memcpy(&down[structOffset - 41], &v, sizeof v); };
    // Structure byte n of the liquid block is LiquidConfig byte n - 24.
    const auto cfg = [](uint32_t cfgOffset) { return cfgOffset + 24; };

    // The expected value is what the register shows afterwards, so a row may be taken as written,
    // pulled to a limit (1500 becomes 1201.8) or refused with the old value kept.
    const struct {
        const char* what;
        uint32_t cfgOffset;
        float value;      // written (bytes as their value)
        bool isByte;
        uint8_t array;
        uint16_t index;
        float readBack;
    } cases[] = {
        {"S&W percentage", 275, 3.5f, false, 36, 23, 3.5f},
        {"density above the crude range is limited", 261, 1500.0f, false, 36, 42, 1201.8f},
        {"commodity 9 is refused, the run keeps crude oils", 249, 9, true, 35, 2, 0},
        {"extended range off", 557, 0, true, 35, 20, 0},
        {"input type mass pulses", 304, 1, true, 35, 12, 1},
    };
    // All changes go into one image and are sent together. This shows that a field its register
    // refuses, like commodity 9, does not keep the others from being applied.
    for (const auto& c : cases) {
        const uint32_t at = c.cfgOffset == 557 ? 581 : cfg(c.cfgOffset);
        if (c.isByte)
            down[at - 41] = static_cast<uint8_t>(c.value);
        else
            put(at, c.value);
    }
    Events();
    const float swBefore = Reg<float>(36, 23);
    // If the run already held 3.5, neither the refusals nor the accepted download would prove
    // anything.
    ASSERT_NE(swBefore, 3.5f);
    // The two refused downloads come first, while the run still has its old values. Afterwards the
    // register must be unchanged and the event queue empty, which rules out a download applied in
    // part.
    EXPECT_EQ(Download(std::vector<uint8_t>(down.begin(), down.end() - 1)), 0) << "one byte short";
    EXPECT_EQ(Download(down, RegOrigin::Host), 0) << "an address from a host";
    EXPECT_EQ(Reg<float>(36, 23), swBefore) << "nothing of a refused download applied";
    EXPECT_TRUE(EventCodes().empty());
    EXPECT_EQ(Download(down), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.isByte)
            EXPECT_EQ(Reg<uint8_t>(c.array, c.index), static_cast<uint8_t>(c.readBack));
        else
            EXPECT_NEAR(Reg<float>(c.array, c.index), c.readBack, 1e-3);
    }
    // The fields take the same way as single register writes, so each change logs its usual event
    // once, and the refused commodity logs none.
    const auto codes = EventCodes();
    EXPECT_EQ(Count(codes, 693), 1);  // S&W through its register's event
    EXPECT_EQ(Count(codes, 704), 1);  // input type
    EXPECT_EQ(Count(codes, 686), 0);  // the refused commodity
    // The download's own image reads back the same.
    const auto again = ReadStruct(82);
    ASSERT_EQ(again.size(), 852u);
    EXPECT_EQ(Field<float>(again.data(), cfg(275)), 3.5f);
    StopRun();
}

TEST_F(SuLiquidRunTest, PastRecordFieldsReadTheClosedRecords)
{
    SetClock(At(3, 1, 24, 0, 0, 0));
    StartRun();
    Pass(3 * 3600 + 5, 3600);
    uint16_t newest = 0;
    // Index 0 of the past-record arrays stands for the record just before the newest sequence
    // number, and each higher index goes one record further back.
    WithRun([&](CsuAga7LiqApp& r) { newest = r.NewestSequence(TubeLog::LogPeriod); });
    const auto hours = Records(File("LPR"), 330);
    const struct {
        uint8_t array;
        size_t offset;
    } fields[] = {{210, 38}, {211, 46}, {212, 50}, {213, 42}, {214, 54}};
    for (uint16_t k = 0; k < 2; ++k) {
        const std::vector<uint8_t>* rec = nullptr;
        // The subtraction is done in int and could go below 0 near a sequence of 0; the cast
        // brings it back to the 16-bit number stored in the record.
        for (const auto& h : hours)
            if (Field<uint16_t>(h.data(), 4) == static_cast<uint16_t>(newest - 1 - k))
                rec = &h;
        ASSERT_NE(rec, nullptr) << k;
        for (const auto& f : fields) {
            SCOPED_TRACE(int(f.array));
            // The register returns the stored float itself, so the comparison is exact.
            EXPECT_EQ(Reg<float>(f.array, k), Field<float>(rec->data(), f.offset));
        }
    }
    EXPECT_GT(Reg<float>(210, 0), 0.0f);  // mass of the last hour
    // Past the capacity: nothing.
    uint8_t buf[8];
    EXPECT_EQ(AppRegisterGet(kSlot, 210, 60000, buf, sizeof buf), 0);
    StopRun();
}

TEST_F(SuLiquidRunTest, InputTypeDerivesTheFlowUnitRecords)
{
    SetClock(At(3, 1, 24, 0, 0, 0));
    StartRun();
    // Types 0 and 2 share group 23 with unit 5, and types 1 and 3 share group 9 with unit 0. The
    // modifier bit 64 is set for the pulse types 0 and 1 alone. The order 1, 2, 3, 0 makes each
    // write a real change, since the run starts as type 0.
    const struct {
        uint8_t type;
        uint8_t group, unit;
        bool pulse;
    } cases[] = {{1, 9, 0, true}, {2, 23, 5, false}, {3, 9, 0, false}, {0, 23, 5, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.type));
        ASSERT_EQ(SetReg<uint8_t>(35, 12, c.type), 1);
        WithRun([&](CsuAga7LiqApp& r) {
            // All three records have to move together whenever the type changes.
            for (uint16_t rec : {51, 52, 58}) {
                UnitRecord u{};
                ASSERT_TRUE(r.GetUnitRecord(rec, &u));
                EXPECT_EQ(u.group, c.group) << rec;
                EXPECT_EQ(u.unit, c.unit) << rec;
                EXPECT_EQ((u.mods & 64) != 0, c.pulse) << rec;
            }
        });
    }
    StopRun();
}

TEST_F(SuLiquidRunTest, FallbacksAndTheTransmitterRange)
{
    SetClock(At(3, 1, 24, 0, 0, 0));
    StartRun();
    // The limits are 10 and 200 for both inputs, so 100 is inside, 300 above and 5 below. A failed
    // input falls back even at 100, and with the option off 300 passes unchanged.
    const struct {
        const char* what;
        bool enabled;
        float live;
        bool failed;
        bool fallback;
    } cases[] = {
        {"inside the limits", true, 100.0f, false, false},
        {"above the high limit", true, 300.0f, false, true},
        {"below the low limit", true, 5.0f, false, true},
        {"failed input", true, 100.0f, true, true},
        {"option off", false, 300.0f, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WithRun([&](CsuAga7LiqApp& r) {
            TubeState& st = r.State();
            TubeConfig& cfg = r.Config();
            // Only the two fallback bits are replaced; the other options of the byte stay as the
            // run had them.
            cfg.optionBits = static_cast<uint8_t>((cfg.optionBits & ~0x60) | (c.enabled ? 0x60 : 0));
            cfg.fixedPressure = 50.0f;
            cfg.fixedTemperature = 70.0f;
            r.Liquid().PressFallbackLow = r.Liquid().TempFallbackLow = 10.0f;
            r.Liquid().PressFallbackHigh = r.Liquid().TempFallbackHigh = 200.0f;
            // The fault bits and the live and used values are set again for each case, because the
            // two calls below overwrite them when they fall back.
            st.inputFaults = 0;
            st.pressureLive = st.temperatureLive = c.live;
            st.pressureUsed = st.temperatureUsed = c.live;
            st.pressureStatus = st.temperatureStatus = c.failed ? 0x4 : 0x4000;
            // The two steps are called directly under the lock, without a measurement pass that
            // would read the inputs anew and replace the values set here.
            r.SuHook109();
            r.SuHook110();
            // The fallback is looked for in the used value for temperature but in the live value
            // for pressure; the fixed values 70 and 50 differ, so a mix-up of the two would show.
            EXPECT_EQ(+st.temperatureUsed, c.fallback ? 70.0f : c.live);  // copies: packed fields
            EXPECT_EQ(+st.pressureLive, c.fallback ? 50.0f : c.live);
            EXPECT_EQ((st.inputFaults & 0xC0) == 0xC0, c.fallback);
        });
    }
    // 1.15 x the range of 3.135, in approval mode only; error 240.
    ASSERT_EQ(SetReg<float>(3, 135, 100.0f), 4);
    // With a range of 100 the limit is 1.15 x 100 = 115. A live 110 stays, and 200 is cut to 115
    // with the error set. Outside approval mode the same 200 is left alone.
    const struct {
        const char* what;
        bool approval;
        float live, after;
        bool error;
    } ranges[] = {
        {"inside 1.15 x range", true, 110.0f, 110.0f, false},
        {"beyond it", true, 200.0f, 115.0f, true},
        {"beyond it outside approval mode", false, 200.0f, 200.0f, false},
    };
    for (const auto& c : ranges) {
        SCOPED_TRACE(c.what);
        WithRun([&](CsuAga7LiqApp& r) {
            r.State().calcErrors = {};
            r.State().pressureLive = c.live;
            EXPECT_EQ(r.LimitToTransmitterRange(c.approval), c.error);
            EXPECT_NEAR(+r.State().pressureLive, c.after, 1e-4);
            EXPECT_EQ(r.IsCalcErrorSet(240), c.error);
        });
    }
    StopRun();
}

// Writes to the component registers only prepare a change. The run takes it at the end of a log
// period, and only if 35.50 was set before, so the test goes through one hour end unarmed and one
// armed.
TEST_F(SuLiquidRunTest, ComponentChangesTakeEffectWhenArmedAtTheLogPeriodEnd)
{
    SetClock(At(3, 1, 24, 0, 0, 0));
    StartRun();
    Events();
    ASSERT_EQ(SetReg<float>(36, 83 + 2, 12.5f), 4);  // ComponentPercent 2
    ASSERT_EQ(SetReg<uint8_t>(35, 24 + 2, 1), 1);     // selection copy 2
    // Up to a log-period end, its events still queued.
    const auto toHourEnd = [this] {
        Pass(3599, 3600);
        Events();
        now += 1;
        mono += 1000;
        qx::tubetest::g_wallSeconds.store(now);
        RunFlowMeasurementPass(now, mono);
    };
    toHourEnd();
    EXPECT_EQ(Reg<uint8_t>(35, 51 + 2), 0) << "not armed: nothing taken";
    auto codes = EventCodes();
    // An unarmed hour end must also leave no event, not merely keep the old selection.
    EXPECT_EQ(Count(codes, 812), 0);
    ASSERT_EQ(SetReg<uint8_t>(35, 50, 7), 1);  // any value arms
    toHourEnd();
    EXPECT_EQ(Reg<uint8_t>(35, 51 + 2), 1);
    codes = EventCodes();
    EXPECT_EQ(Count(codes, 812), 1);
    EXPECT_EQ(Count(codes, 837), 1);
    EXPECT_NEAR(Reg<float>(36, 213), 12.5f, 1e-5);  // the run's analysis percentage of the selected
    // The run drops the flag once it has taken the change, so one arming serves one hour end.
    EXPECT_EQ(Reg<uint8_t>(35, 50), 0);
    StopRun();
}

TEST_F(SuLiquidRunTest, ApprovalModeResetAndOptionChange)
{
    SetClock(At(3, 1, 24, 0, 0, 0));
    StartRun();
    Pass(2 * 3600 + 5, 3600);
    // The number of stored hours is kept to show later that the change of record size lost none of
    // them.
    const size_t hours = Records(File("LPR"), 330).size();
    ASSERT_GE(hours, 2u);
    // The calc option: away from 8 the additional input is switched off.
    WithRun([](CsuAga7LiqApp& r) { r.CfgByte(liqcfg::kAuxInputEnabled) = 1; });
    ASSERT_EQ(SetReg<uint8_t>(0, 121, 7), 1);
    EXPECT_EQ(Reg<uint8_t>(35, 78), 0);
    WithRun([](CsuAga7LiqApp& r) {
        r.ClassConfig().highVolumeLimit = 10.0f;
        r.ClassConfig().lowVolumeLimit = 1.0f;
        // The reset switches the run to the approval layouts, which the two record sizes that
        // follow make visible.
        r.ResetMeasurement();
        EXPECT_EQ(r.LogPeriodRecordSize(), 347u);
        EXPECT_EQ(r.DailyRecordSize(), 410u);
        const uint8_t* c = r.CfgBytes();
        // The range covers sixteen floats, from 844 to 904 in steps of 4. Only the two at 860 and
        // 864 get a value from the reset; the other fourteen must read as not a number, so that an
        // unset limit cannot pass for a limit of 0.
        for (uint16_t o = 844; o <= 904; o += 4) {
            const float v = LiqLoad<float>(c, o);
            if (o == 860 || o == 864)
                EXPECT_TRUE(std::isfinite(v)) << o;
            else
                EXPECT_TRUE(std::isnan(v)) << o;
        }
        // The volume limits apply to one rate period and are scaled to an hour. With a rate period
        // of 60 seconds the factor is 60, and a high limit of 10 becomes 600. A rate period of 0
        // is taken as 1 to avoid dividing by zero.
        const double perHour = 3600.0 / (r.ClassConfig().ratePeriod != 0 ? r.ClassConfig().ratePeriod : 1);
        EXPECT_NEAR(LiqLoad<float>(c, 864), 10.0 * perHour, 1e-3);
        EXPECT_NEAR(LiqLoad<float>(c, 860), 1.0 * perHour, 1e-3);
    });
    EXPECT_EQ(Reg<uint8_t>(0, 121), 10);
    // The stored records re-laid at the new size, none lost.
    const std::string lpr = File("LPR");
    EXPECT_EQ(lpr.size() % 347, 0u);
    // The size being a multiple of 347 would not reveal a dropped record, so the count is compared
    // with the one taken before the reset.
    EXPECT_EQ(Records(lpr, 347).size(), hours);
    StopRun();
}

TEST_F(SuLiquidRunTest, DefaultTrendChartNamesTheLiquidSeries)
{
    SetClock(At(3, 1, 24, 0, 0, 0));
    StartRun();
    std::vector<uint8_t> chart(4096, 0);
    WithRun([&](CsuAga7LiqApp& r) { r.GetDefaultTrendChart(chart.data()); });
    const char* labels[] = {"IV", "GSV", "TF", "PF"};
    const uint16_t indexes[] = {26, 28, 33, 34};
    const auto* items = reinterpret_cast<const TrendDefinitionFileItem*>(chart.data() + kTrendDefinitionItemsOffset);
    EXPECT_STREQ(reinterpret_cast<const char*>(chart.data() + offsetof(TrendDefinitionFileHeader, title)), "Trend Chart");
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(items[i].label, labels[i]);
        TrendItem item{};
        // The item is stored as raw bytes in the chart, so it is copied into a structure of its
        // own before its fields are read.
        std::memcpy(&item, items[i].data, kTrendItemDataSize);
        // The source of a series is a register address: slot, array, then the index in two bytes.
        // All four series must point at this run's array 36.
        EXPECT_EQ(item.source.data[0], kSlot);
        EXPECT_EQ(item.source.data[1], 36);
        EXPECT_EQ(Field<uint16_t>(item.source.data, 2), indexes[i]);
    }
    StopRun();
}

TEST_F(SuLiquidRunTest, OlderLiquidBlocksMoveTheirCurvesIntoTheTurbineBlock)
{
    SetClock(At(3, 1, 24, 0, 0, 0));
    StartRun();
    Run()->SaveFiles();
    uint8_t savedMode = 0;
    // The K-factor mode of the untouched run is kept for the last step, where a file of the
    // current version must come back without any conversion.
    WithRun([&](CsuAga7LiqApp& r) { savedMode = r.ClassConfig().kMode; });
    const std::string saved = File("CFG");
    ASSERT_EQ(saved.size(), 1254u);
    constexpr size_t kLiq = 3 + 4 + 312 + 7;  // LiquidConfig in the file
    // Builds an old file from the saved one: the version goes to byte 320, in the head of the
    // liquid block, and the old settings to offsets within LiquidConfig. The K-factor values and
    // the curve are planted for each version, so a case also shows which of them its version
    // ignores.
    const auto withVersion = [&](uint16_t version) {
        std::string b = saved;
        std::memcpy(&b[3 + 4 + 312 + 1], &version, 2);
        const auto f = [&b](size_t at, float v) { std::memcpy(&b[kLiq + at], &v, 4); };
        // K-factor settings: enable, invert, option, mode; K; two points.
        b[kLiq + 20] = 1;
        b[kLiq + 23] = 2;
        f(28, 250.0f);
        b[kLiq + 36] = 2;
        f(40, 10.0f), f(44, 249.0f), f(48, 20.0f), f(52, 251.0f);
        // Version 3's curve: scale, option, mode 2, three points.
        f(591, 1.0f);
        b[kLiq + 600] = 2;
        b[kLiq + 601] = 3;
        f(603, 100.0f), f(607, 1.01f), f(611, 200.0f), f(615, 1.02f), f(619, 300.0f), f(623, 1.03f);
        return b;
    };
    const std::string path = std::string("/qxData") + ToSlash(Run()->GetAppDir()) + "/SULIQ.CFG";
    // Only version 3 takes the planted three-point curve. The older versions get a single point in
    // mode 0 made from the old factor, and a factor of 0 or one that is not a number becomes 1.0.
    const struct {
        const char* what;
        uint16_t version;
        float oldFactor;  // offset 294
        uint8_t points, mode;
        float factor0;
    } cases[] = {
        {"version 3: the curve of its block", 3, 0.985f, 3, 2, 1.01f},
        {"version 2: one point of the old factor", 2, 0.985f, 1, 0, 0.985f},
        {"version 2 with no factor at all: 1.0", 2, 0.0f, 1, 0, 1.0f},
        {"version 0 with a factor that is not a number: 1.0", 0, std::nanf(""), 1, 0, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = withVersion(c.version);
        // The old factor is put in last, because it is the only value that differs between cases
        // of the same version.
        std::memcpy(&bytes[kLiq + 294], &c.oldFactor, 4);
        root.write(path, bytes);
        WithRun([&](CsuAga7LiqApp& r) {
            // The option bits are read before the file is loaded, for comparison after the
            // conversion.
            const uint8_t options = r.Config().optionBits;
            ASSERT_TRUE(r.ReadClassConfig());
            const Aga7Config& a = r.ClassConfig();
            EXPECT_EQ(a.tableEnable, 1);
            EXPECT_EQ(a.kMode, 2);
            EXPECT_EQ(a.kFactor, 250.0f);
            EXPECT_EQ(a.kPoints, 2);
            EXPECT_EQ(a.kTable[1].kFactor, 251.0f);
            EXPECT_EQ(a.curve.points, c.points);
            EXPECT_EQ(a.curve.mode, c.mode);
            EXPECT_EQ(a.curve.point[0].factor, c.factor0);
            // 0.181 bit 3 is the K-factor's unit: an old file leaves it.
            EXPECT_EQ(r.Config().optionBits, options);
        });
    }
    // The current version is taken as it is.
    root.write(path, saved);
    // The saved file carries none of the planted values, so a K-factor mode other than the saved
    // one would mean that the conversion also ran on a current file.
    WithRun([&](CsuAga7LiqApp& r) {
        ASSERT_TRUE(r.ReadClassConfig());
        EXPECT_EQ(r.ClassConfig().kMode, savedMode);
    });
    StopRun();
}

}  // namespace
}  // namespace qx::suliqtest

namespace qx::suliqtest {
namespace {

// Approval mode's layouts, with the run put into it directly.
TEST_F(SuLiquidRunTest, ApprovalModeStructuresCarryTheApprovalSections)
{
    SetClock(At(3, 1, 24, 0, 0, 0));
    StartRun();
    WithRun([](CsuAga7LiqApp& r) {
        // The constant counts from the start of TubeConfig while the array starts at its member
        // later, hence the subtraction. Writing the byte directly passes by the register, so the
        // record sizes have to be applied by hand afterwards.
        r.Config().later[kCfgApprovalMode - offsetof(TubeConfig, later)] = 1;
        r.ApplyRecordSizes();
    });
    const struct {
        uint8_t array;
        size_t size;
    } sizes[] = {{81, 529}, {82, 1155}};
    for (const auto& c : sizes) {
        EXPECT_EQ(ReadStruct(c.array).size(), c.size) << int(c.array);
        EXPECT_EQ(static_cast<size_t>(AppRegisterGetSize(kSlot, c.array)), c.size) << int(c.array);
    }
    // The download shrinks by the same 41 bytes as outside approval mode: 1155 - 41 = 1114.
    EXPECT_EQ(AppRegisterGetSize(kSlot, 90), 1114);
    EXPECT_EQ(ReadStruct(80)[1], 10);
    auto setup = ReadStruct(82);
    ASSERT_EQ(setup.size(), 1155u);
    // The approval section begins where the normal structure ends, at byte 852, and opens with
    // these two marker bytes.
    EXPECT_EQ(setup[852], 235);
    EXPECT_EQ(setup[853], 3);
    // The second S&W through the approval section of a download.
    setup[1139] = 1;  // Sw2Enabled
    const float pct = 4.0f;
    std::memcpy(&setup[1141], &pct, 4);
    const std::vector<uint8_t> down(setup.begin() + 41, setup.end());
    // The first 811 bytes form a complete normal download. It is accepted in approval mode too,
    // but the second S&W lies beyond it and must stay off until the full length is sent.
    EXPECT_EQ(Download(std::vector<uint8_t>(down.begin(), down.begin() + 811)), 1) << "without its approval section";
    EXPECT_EQ(Reg<uint8_t>(35, 76), 0);
    EXPECT_EQ(Download(down), 1);
    EXPECT_EQ(Reg<uint8_t>(35, 76), 1);
    EXPECT_EQ(Reg<float>(36, 234), 4.0f);
    StopRun();
}

}  // namespace
}  // namespace qx::suliqtest

namespace qx::suliqtest {
namespace {

// The liquid's setup structure in approval mode holds the base's identity
// and approval section so that its markers are the header at 852: its
// fields from the identifier to 3.138 (854-1042).
constexpr size_t kIdentitySection = 852 - 61;
// The section starts at 852 - 61 = 791 and ends before 791 + 252 = 1043, the byte at which the
// liquid's own approval limits begin.
constexpr uint32_t kIdentitySize = 252;

// Starts a run and switches it to approval mode through its registers, then fills the identity
// settings with values that are easy to tell apart. Its helpers turn a setup structure into a
// download and read single registers as bytes for comparison.
class SuLiquidApprovalTest : public SuLiquidRunTest {
protected:
    void SetUp() override
    {
        SuLiquidRunTest::SetUp();
        SetClock(At(3, 1, 24, 0, 0, 0));
        StartRun();
        ASSERT_EQ(SetReg<uint8_t>(0, 110, 1), 1);
        ASSERT_EQ(SetReg<uint8_t>(0, 108, 1), 1);
        ASSERT_EQ(SetReg<float>(3, 123, 800.0f), 4);
        char text[65] = "Terminal 4, crude";
        ASSERT_GT(AppRegisterSet(kRunSlot, 5, 5, text, sizeof text, RegOrigin::Host), 0);
        ASSERT_EQ(SetReg<uint8_t>(0, 109, 3), 1);
        ASSERT_EQ(SetReg<uint8_t>(0, 112, 1), 1);
        for (uint16_t i = 0; i < 4; ++i)
            ASSERT_EQ(SetReg<float>(3, static_cast<uint16_t>(135 + i), 700.0f + i), 4);
        Pass(5);
        // The setup's own writes log events; the queue is emptied so that each test counts only
        // its own.
        EventCodes();
    }
    // Gives the register's bytes as they are, or an empty string when it answers nothing. Text
    // from array 5 is cut at its first NUL, so that leftover bytes behind the text do not count as
    // a difference.
    static approvaltest::RegisterReader Reader()
    {
        return [](uint8_t array, uint16_t index) {
            std::string b(65, '\0');
            const int n = AppRegisterGet(kRunSlot, array, index, b.data(), static_cast<uint32_t>(b.size()));
            if (n <= 0)
                return std::string();
            return array == 5 ? approvaltest::UpToNul(b) : b.substr(0, static_cast<size_t>(n));
        };
    }
    // Lets the tests change fields at their structure offsets and drop the leading bytes only when
    // sending.
    static std::vector<uint8_t> DownloadOf(const std::vector<uint8_t>& setup)
    {
        return std::vector<uint8_t>(setup.begin() + kLiqDownloadSkip, setup.end());
    }
    template <typename T>
    static void PutAt(std::vector<uint8_t>& b, size_t at, T v)
    {
        // The offsets follow the packed layout and need not be aligned for the type, so the value
        // is copied and not written through a pointer.
        std::memcpy(b.data() + at, &v, sizeof v);
    }
};

TEST_F(SuLiquidApprovalTest, TheSetupStructureCarriesTheIdentityAndApprovalSettings)
{
    const std::vector<uint8_t> setup = ReadStruct(82);
    ASSERT_EQ(setup.size(), 1155u);
    // Cutting the structure at 791 lets the shared check use the section's own offsets, the same
    // ones it uses for the base layout.
    const std::string s(setup.begin() + kIdentitySection, setup.end());
    uint8_t units = 0;
    WithRun([&units](CsuAga7LiqApp& r) { units = r.GetSuUnitCode(); });
    approvaltest::ExpectSectionHoldsRegisters(s, kIdentitySize, 235, Reader(), units);
    EXPECT_EQ(approvaltest::UpToNul(s.substr(81, 65)), "Terminal 4, crude");
    // Section byte 248 is structure byte 1039, and its four bytes run to 1042. The value 703 is
    // the last of the four written in SetUp.
    EXPECT_EQ(Field<float>(setup.data(), kIdentitySection + 248), 703.0f) << "3.138 ends at 1042";
    // The liquid's own approval limits follow at 1043.
    EXPECT_EQ(Field<float>(setup.data(), 1043), Reg<float>(36, 214));
}

TEST_F(SuLiquidApprovalTest, ADownloadWritesTheChangedIdentityFieldsWithTheirEvents)
{
    std::vector<uint8_t> setup = ReadStruct(82);
    // Three fields are changed in an otherwise unchanged image of the whole section, so the test
    // can tell fields that were written from fields that were merely sent.
    PutAt<float>(setup, kIdentitySection + 77, 2500.0f);  // elevation, event 861
    setup[kIdentitySection + 211] = 2;                     // 0.109, 863
    setup[kIdentitySection + 214] = 0;                     // 0.113, 689
    ASSERT_EQ(Download(DownloadOf(setup)), 1);
    EXPECT_EQ(Reg<float>(3, 123), 2500.0f);
    EXPECT_EQ(Reg<uint8_t>(0, 109), 2);
    EXPECT_EQ(Reg<uint8_t>(0, 113), 0);
    const std::vector<uint16_t> codes = EventCodes();
    for (uint16_t code : {861, 863, 689})
        EXPECT_EQ(Count(codes, code), 1) << code;
    // The download carries these fields too, but with the values the run already has, and such a
    // field must not log an event.
    for (uint16_t code : {867, 895, 860, 868, 913, 862})
        EXPECT_EQ(Count(codes, code), 0) << code;
    const std::vector<uint8_t> again = ReadStruct(82);
    EXPECT_EQ(Field<float>(again.data(), kIdentitySection + 77), 2500.0f);
    EXPECT_EQ(again[kIdentitySection + 211], 2);
}

TEST_F(SuLiquidApprovalTest, ADownloadRefusedInPartChangesNothing)
{
    // Each row spoils one field of the section, given by its offset there, while the rest of the
    // download remains acceptable.
    const struct {
        const char* name;
        size_t at;  // in the section
        std::vector<uint8_t> bytes;
    } refusals[] = {
        {"3.124, which this run does not take", 215, {0, 0, 0, 0x40}},
        {"units mode 5", 76, {5}},
        {"approval mode switched off", 212, {0}},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> before = ReadStruct(82);
        std::vector<uint8_t> setup = before;
        // Valid changes are placed in the turbine part, the identity section and the liquid's
        // approval section. If any part were applied before the whole download had been checked,
        // one of them would show up afterwards.
        PutAt<float>(setup, 34, 50.0f);  // the base temperature of the turbine part
        setup[kIdentitySection + 211] = 1;
        setup[1139] = 1;  // the second S&W of the liquid's approval section
        std::copy(c.bytes.begin(), c.bytes.end(), setup.begin() + static_cast<long>(kIdentitySection + c.at));
        EXPECT_EQ(Download(DownloadOf(setup)), 0);
        EXPECT_EQ(Reg<float>(7, 16), 60.0f);
        EXPECT_EQ(Reg<uint8_t>(0, 109), 3);
        EXPECT_EQ(Reg<uint8_t>(35, 76), 0);
        EXPECT_TRUE(EventCodes().empty());
        // Comparing the complete structure also catches a change in a field that is not named
        // above, and it confirms that the next case starts from the same state.
        EXPECT_EQ(ReadStruct(82), before);
    }
}

}  // namespace
}  // namespace qx::suliqtest
