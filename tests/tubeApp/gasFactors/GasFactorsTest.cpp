// The gas factor tables of an orifice run: GasFactor.cfg, tables and
// configurations from the gas-factor folder, registers 70-79 and the
// calculation the run takes its relative density and heating value from.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "../aga3app/Aga3AppFixture.h"
#include "../aga7/Aga7Fixture.h"
#include "qxBaseApp/suBaseApp.h"
#include "tubeApp/gasFactors/GasFactors.h"
#include "flowcalc/gasProps/Aga10.h"
#include "../../flowcalc/gasProps/GasTestGases.h"

namespace {

using namespace gasfactors;
using qx::aga3test::Aga3Test;

// One table column.
struct Column {
    // The code is also the index of the component's share in the analysis array: methane is code 5
    // and its percentage goes in analysis[5].
    uint8_t code;
    // One value for each of the table's rows A to E: a is the ideal relative density, b the liquid
    // content, c the summation factor for Z and d the heating value by volume.
    float a, b, c, d, e;
};

// Copies bytes because the fields of these images are packed and need not be aligned for T.
template <typename T>
void PutAt(std::string& s, size_t off, T v)
{
    std::memcpy(s.data() + off, &v, sizeof v);
}

// Writes no terminator: the target must be zeroed already and longer than the text.
void PutText(std::string& s, size_t off, const char* text)
{
    std::memcpy(s.data() + off, text, std::strlen(text));
}

// A .gft image: the columns, the table pressure (psia) and temperature
// (deg F), the heating-value and liquid texts; size bytes of it.
std::string Table(const std::vector<Column>& cols, size_t size = kTableSize, const char* hvText = "Btu/SCF",
                  const char* liquidText = "USgal/MCF")
{
    // The image is built at full size and cut at the end, so that the writes below stay in bounds
    // even when a shorter table is asked for.
    std::string s(kTableSize, '\0');
    s[0] = static_cast<char>(kFileType);
    PutAt<uint16_t>(s, 1, 3);
    // Columns beyond those given keep the unused mark; a zero byte would not be that mark. The
    // caller must not pass more than kColumns columns.
    std::memset(s.data() + kTCodes, kUnused, kColumns);
    for (size_t i = 0; i < cols.size(); ++i) {
        s[kTCodes + i] = static_cast<char>(cols[i].code);
        PutAt<float>(s, kTRowA + 4 * i, cols[i].a);
        PutAt<float>(s, kTRowB + 4 * i, cols[i].b);
        PutAt<float>(s, kTRowC + 4 * i, cols[i].c);
        PutAt<float>(s, kTRowD + 4 * i, cols[i].d);
        PutAt<float>(s, kTRowE + 4 * i, cols[i].e);
    }
    PutAt<float>(s, kTPressure, 14.73f);
    PutAt<float>(s, kTTemperature, 60.0f);
    PutText(s, kTTexts, hvText);
    // The texts stand in slots of 65 bytes: the heating value by volume, by mass, then the liquid
    // content.
    PutText(s, kTTexts + 65, "Btu/lbm");
    PutText(s, kTTexts + 130, liquidText);
    s[kTTemperatureUnit] = 1;
    s[kTPressureUnit] = 4;
    PutAt<float>(s, kTAirMolarMass, 28.9625f);
    PutAt<float>(s, kTAirZ, 0.999566f);
    s[kTUnitPressure] = 4;
    s[kTUnitPressure + 1] = 1;
    s[kTRowBUnit] = 1;
    s[kTUnitHvVolume] = 1;
    s[kTUnitHvMass] = 1;
    s[kTUnitLiquid] = 1;
    // A short size drops the unit selection bytes, which leaves the texts to decide the units.
    s.resize(size);
    return s;
}

// A .cft image naming a table; method and basis bytes.
std::string Configuration(const char* table, uint8_t method = 0, uint8_t basis = 0, uint8_t waterBasis = 0)
{
    std::string s(kCftSize, '\0');
    s[0] = static_cast<char>(kFileType);
    PutAt<uint16_t>(s, 1, 3);
    s[kCSettings + 1] = static_cast<char>(basis);
    s[kCSettings + 2] = static_cast<char>(method);
    s[kCSettings + 3] = static_cast<char>(waterBasis);
    PutText(s, kCNames, "Methane");
    // The name goes in without its extension: "ch4" refers to ch4.gft.
    PutText(s, kCTableName, table);
    return s;
}

const Column kMethane{5, 0.5539f, 0.0f, 0.0116f, 1010.0f, 0.0f};

// The floor on the divisor keeps an expected value of 0 from dividing by zero.
double Rel(double a, double b) { return std::fabs(a - b) / std::fmax(std::fabs(b), 1e-30); }

// Tests drive the tables as a host would: files go into the folder, a name written to array 79
// loads them, and results are read back from array 78. The app must be started before any of the
// register helpers or Gf() are used.
class GasFactorsTest : public Aga3Test {
protected:
    CGasFactors* Gf() { return dynamic_cast<CGasFactors*>(Meter()->GasFactors()); }
    void Put(const std::string& name, const std::string& bytes) { root.write("/qxData/GasFactors/" + name, bytes); }
    static int SetText(uint8_t array, uint16_t index, const char* text)
    {
        // The zeroed buffer and the limit of 64 leave a terminator in the last byte, however long
        // the text. All 65 bytes are sent; the callers expect 65 back on success and 0 on refusal.
        char buf[65] = {};
        std::strncpy(buf, text, 64);
        return AppRegisterSet(kSlot, array, index, buf, 65, RegOrigin::Host);
    }
    // Going through c_str() cuts the register text at its first zero, so it compares equal to a
    // plain literal without the padding.
    static std::string Name(uint8_t array, uint16_t index) { return Text(array, index).c_str(); }
    // The methane table loaded through 79.1 with the method and basis.
    void LoadMethane(uint8_t method = 0, uint8_t basis = 0, uint8_t waterBasis = 0)
    {
        // Both files must be there before 79.1 is written, because that write loads them at once.
        // The assertion below leaves this helper alone, not the calling test.
        Put("ch4.gft", Table({kMethane}));
        Put("ch4.cft", Configuration("ch4", method, basis, waterBasis));
        ASSERT_EQ(SetText(79, 1, "ch4"), 65);
    }
    // The run's conditions: 14.73 psia, 60 deg F, Zair 0.99959; pure methane.
    int Calc()
    {
        // Shares are in percent, so 100 at index 5 is pure methane.
        float analysis[21] = {};
        analysis[5] = 100.0f;
        return Gf()->CalcGasFactors(analysis, 21, 0.0f, 0.0f, 14.73f, 60.0f, 0.99959f);
    }
};

TEST_F(GasFactorsTest, FirstStartWritesTheDefaults)
{
    Start();
    const std::string f = AppFile("GasFactor.cfg");
    ASSERT_EQ(f.size(), kFileSize);
    // Offsets in the file are three more than in the block: three header bytes, then texts of 65
    // bytes. The configuration name is the second text, at 3 + 65 = 68.
    EXPECT_STREQ(f.c_str() + 68, kDefaultConfiguration);
    auto f32 = [&](size_t off) { float v; std::memcpy(&v, f.data() + off, 4); return v; };
    EXPECT_EQ(f32(331), 14.73f);
    EXPECT_EQ(f32(335), 60.0f);
    EXPECT_EQ(f32(339), 28.9625f);
    EXPECT_EQ(f32(343), 0.999566f);
    EXPECT_EQ(f32(3043), 100.0f);
    const uint8_t selections[5] = {4, 1, 1, 1, 1};
    EXPECT_EQ(std::memcmp(f.data() + 3455, selections, 5), 0);
    EXPECT_EQ(static_cast<uint8_t>(f[3454]), 1);
    EXPECT_EQ(Name(79, 1), kDefaultConfiguration);
    EXPECT_EQ(Reg<float>(78, 0), 14.73f);
}

TEST_F(GasFactorsTest, SettingsSurviveARestart)
{
    Start();
    ASSERT_EQ(SetReg<uint8_t>(77, 3, 2), 1);
    ASSERT_EQ(SetReg<float>(78, 8, 50.0f), 4);
    // Read straight after the register writes, so each setting has to reach the file as part of
    // its own write.
    const std::string before = AppFile("GasFactor.cfg");
    // A second object on the same meter loads the file on construction, which stands in for a
    // restart. The comparison skips the three header bytes, since Block() starts behind them.
    CGasFactors again(Meter());
    EXPECT_EQ(std::memcmp(again.Block(), before.data() + 3, kBlockSize), 0);
    EXPECT_EQ(again.Block()[kGBasis], 2);
}

TEST_F(GasFactorsTest, MethaneTableGivesThePartsEquations)
{
    Start();
    LoadMethane();
    EXPECT_EQ(Name(79, 1), "ch4");
    // Writing 79.1 set this name as well, because the configuration names its table.
    EXPECT_EQ(Name(79, 0), "ch4");
    EXPECT_EQ(Reg<uint8_t>(71, 0), 5);
    EXPECT_EQ(Reg<float>(75, 0), 1010.0f);
    EXPECT_EQ(Name(70, 0), "Methane");
    ASSERT_EQ(Calc(), 0);
    // Values of the equations in gas_factors_check.py.
    struct Expect {
        uint16_t index;
        double value;
    };
    // By hand, 78.13 is Z = 1 - 0.0116^2 * 14.73 = 0.998018. The real heating value 78.15 is 1010
    // / Z = 1012.006, and the relative density 78.11 is 0.5539 * 0.99959 / Z = 0.554773. 78.16 is
    // the real heating value over the root of that density, 1012.006 / 0.74483 = 1358.71.
    const Expect expect[] = {{13, 0.99801793}, {15, 1012.0059}, {18, 1010.0},
                             {11, 0.55477250}, {16, 1358.7062}, {10, 108.4224}};
    for (const Expect& e : expect)
        EXPECT_LT(Rel(Reg<float>(78, e.index), e.value), 2e-6) << "78." << e.index << " " << Reg<float>(78, e.index);
}

TEST_F(GasFactorsTest, EnabledRunTakesTheTablesHeatingValue)
{
    StartRun();
    // The run needs the same air compressibility as Calc() uses, or the relative density expected
    // below would not come out.
    ASSERT_EQ(SetReg<float>(3, 13, 0.99959f), 4);
    LoadMethane();
    ASSERT_EQ(SetReg<uint8_t>(77, 18, 1), 1);
    // Reads away the events logged so far, so that the count below sees just those of the enabling
    // write.
    Events();
    ASSERT_EQ(SetReg<uint8_t>(77, 19, 1), 1);
    EXPECT_EQ(Count(Codes(Events()), 727), 1);
    // Enabling changes the run's inputs, so it also has to ask for a recalculation.
    EXPECT_EQ(Meter()->State().recalcRequest, 1);
    Aga3CalcBlock b{};
    // The block starts zeroed; the heating value and density checked below can therefore come only
    // from the tables.
    b.gas.analysis.item[5] = 100.0f;
    Run()->CalcFlowRate(b);
    EXPECT_LT(Rel(b.heatingValue, 1012.0059), 2e-6);
    EXPECT_LT(Rel(b.relDensity, 0.55477250), 2e-6);
    // The same value again logs nothing.
    ASSERT_EQ(SetReg<uint8_t>(77, 19, 1), 1);
    EXPECT_EQ(Count(Codes(Events()), 727), 0);
}

TEST_F(GasFactorsTest, HostileNamesAreRefused)
{
    Start();
    LoadMethane();
    // The files outside the folder really exist, so a refusal comes from the name and not from a
    // file that cannot be found.
    root.write("/qxData/outside.gft", Table({kMethane}));
    root.write("/qxData/outside.cft", Configuration("ch4"));
    const char* names[] = {"..\\outside", "../outside", "a\\ch4", "a/ch4", "c:ch4", "", ".."};
    for (const char* n : names) {
        EXPECT_EQ(SetText(79, 0, n), 0) << n;
        EXPECT_EQ(SetText(79, 1, n), 0) << n;
    }
    EXPECT_EQ(Name(79, 0), "ch4");
    EXPECT_EQ(Name(79, 1), "ch4");
    // A table name inside a configuration is held to the same rule.
    Put("bad.cft", Configuration("..\\outside"));
    // The heating value of 999 tells this table from the loaded one, whose value is 1010.
    Put("other.gft", Table({{5, 0.6f, 0, 0.01f, 999.0f, 0}}));
    // The configuration itself is accepted; its table name is not followed, so the table loaded
    // before stays in place with its factors.
    ASSERT_EQ(SetText(79, 1, "bad"), 65);
    EXPECT_EQ(Name(79, 0), "ch4");
    EXPECT_EQ(Reg<float>(75, 0), 1010.0f);
    EXPECT_EQ(SetText(79, 0, "missing"), 0);
    // Writing 79.0 loads a table directly, without a configuration.
    EXPECT_EQ(SetText(79, 0, "other"), 65);
    EXPECT_EQ(Reg<float>(75, 0), 999.0f);
}

TEST_F(GasFactorsTest, NamesFromFilesAreTerminated)
{
    Start();
    std::string t = Table({kMethane});
    // Fills all three text slots, 3 * 65 = 195 bytes, leaving no zero between or after them.
    std::memset(t.data() + kTTexts, 'x', 195);
    Put("long.gft", t);
    std::string c = Configuration("long");
    std::memset(c.data() + kCNames, 'n', 65);
    Put("long.cft", c);
    ASSERT_EQ(SetText(79, 1, "long"), 65);
    char buf[65];
    // Read raw instead of through Name(), since the last byte itself is checked: a full slot must
    // come back as 64 characters and a terminator.
    ASSERT_EQ(AppRegisterGet(kSlot, 70, 0, buf, 65), 65);
    EXPECT_EQ(buf[64], 0);
    EXPECT_EQ(std::strlen(buf), 64u);
}

TEST_F(GasFactorsTest, UnitDetection)
{
    struct Case {
        const char* text;
        float methaneHv;
        uint8_t volume, mass;
    };
    // A known text decides the unit whatever its letter case, even against the value: "MJ/M3"
    // gives 0 although 1010 would suggest 1. An unknown text falls back on the size of methane's
    // heating value: 37.7 gives 0, 1010 gives 1 and 9000 gives 12.
    const Case cases[] = {
        {"btu/scf", 1010.0f, 1, 1}, {"MJ/M3", 1010.0f, 0, 0}, {"?", 1010.0f, 1, 1},
        {"?", 37.7f, 0, 0},         {"?", 9000.0f, 12, 0},   {"KCAL/m3", 1010.0f, 12, 0},
    };
    Start();
    Put("ch4.cft", Configuration("ch4"));
    for (const Case& k : cases) {
        // 826 bytes: the selections come from the texts alone.
        Put("ch4.gft", Table({{5, 0.55f, 0, 0.0116f, k.methaneHv, 0}}, kTableMinSize, k.text, "liter/m3"));
        // The name is the same in every round while the file changes, so writing an unchanged name
        // must still read the table again.
        ASSERT_EQ(SetText(79, 1, "ch4"), 65) << k.text;
        EXPECT_EQ(Reg<uint8_t>(77, 16), k.volume) << k.text << " " << k.methaneHv;
        EXPECT_EQ(Reg<uint8_t>(77, 17), k.mass) << k.text << " " << k.methaneHv;
        EXPECT_EQ(Reg<uint8_t>(77, 15), 0) << k.text;
        EXPECT_EQ(Reg<float>(75, 0), k.methaneHv);
    }
}

TEST_F(GasFactorsTest, RowBConvertedToTheTablesLiquidUnit)
{
    Start();
    std::string t = Table({{7, 1.52f, 27.46f, 0.0344f, 2516.0f, 0}});
    t[kTUnitLiquid] = 0;  // row B stored in USgal/MCF, table in liter/m3
    Put("c3.gft", t);
    Put("c3.cft", Configuration("c3"));
    ASSERT_EQ(SetText(79, 1, "c3"), 65);
    EXPECT_EQ(Reg<uint8_t>(77, 15), 0);
    const float expect = Meter()->ConvertUnits(32, 1, 0, 0, 0, 27.46f);
    // These two checks guard the last one: a conversion that returned 0 or its input would let it
    // pass without showing that row B was converted.
    ASSERT_NE(expect, 0.0f);
    EXPECT_NE(expect, 27.46f);
    EXPECT_FLOAT_EQ(Reg<float>(73, 0), expect);
}

TEST_F(GasFactorsTest, WaterColumnChangesTheWaterConstants)
{
    Start();
    LoadMethane(0, 0, 1);  // delivered heating value of the saturated gas
    ASSERT_EQ(Calc(), 0);
    // 78.14 is the delivered heating value, which depends on the water in the gas; 78.9 is kept to
    // show that it does not follow the water column.
    const float wetHv = Reg<float>(78, 14);
    const float liquid = Reg<float>(78, 9);
    // A water column with another summation factor moves the wet Z only.
    Put("wet.gft", Table({kMethane, {3, 0.622f, 0.0f, 0.5f, 0.0f, 0.0f}}));
    Put("wet.cft", Configuration("wet", 0, 0, 1));
    ASSERT_EQ(SetText(79, 1, "wet"), 65);
    ASSERT_EQ(Calc(), 0);
    EXPECT_NE(Reg<float>(78, 14), wetHv);
    EXPECT_EQ(Reg<float>(78, 9), liquid);
    // The analysis holds no water, so the dry Z and the real dry heating value match those of the
    // methane table.
    EXPECT_LT(Rel(Reg<float>(78, 13), 0.99801793), 2e-6);
    EXPECT_LT(Rel(Reg<float>(78, 15), 1012.0059), 2e-6);
}

TEST_F(GasFactorsTest, FolderListing)
{
    // The files are added after the start and appear without a restart. Their content is a single
    // letter, so the listing goes by name.
    Start();
    for (const char* n : {"b.cft", "a.cft", "c.x.cft", "t.gft"})
        Put(n, "x");
    EXPECT_EQ(Reg<uint8_t>(77, 10), 3);
    EXPECT_EQ(Reg<uint8_t>(77, 11), 1);
    // Configurations are listed from 79.100 and tables from 79.200, sorted by name whatever the
    // order of writing. The name ends at the first dot, so c.x.cft is listed as "c", and an index
    // past the end reads as an empty text.
    EXPECT_EQ(Name(79, 100), "a");
    EXPECT_EQ(Name(79, 101), "b");
    EXPECT_EQ(Name(79, 102), "c");
    EXPECT_EQ(Name(79, 150), "");
    EXPECT_EQ(Name(79, 200), "t");
}

TEST_F(GasFactorsTest, PressureUnitChange)
{
    Start();
    LoadMethane();
    // Unit 4 is the unit already in use, so the pressure must stay exactly as it is; the change to
    // 0 below converts it.
    ASSERT_EQ(SetReg<uint8_t>(77, 80, 4), 1);
    EXPECT_EQ(Reg<float>(78, 4), 14.73f);
    ASSERT_EQ(SetReg<uint8_t>(77, 80, 0), 1);
    EXPECT_EQ(Reg<uint8_t>(77, 13), 0);
    EXPECT_FLOAT_EQ(Reg<float>(78, 4), 14.73f * PressureUnitFactor(4, 0));
    // A unit that does not exist is refused with 0 bytes written.
    EXPECT_EQ(SetReg<uint8_t>(77, 80, 99), 0);
}

TEST_F(GasFactorsTest, MethodsAndWaterBases)
{
    struct Case {
        uint8_t method, waterBasis;
        double z, realHv, delivered;
    };
    const double z0 = 0.99801793;
    // The method decides Z. Method 6 takes the gas as ideal with Z = 1, so the real heating value
    // equals the ideal 1010. Method 4 leaves the pressure out of the summation: 1 - 0.0116^2 =
    // 0.999865, against 0.998018 for method 0.
    const Case cases[] = {
        {6, 0, 1.0, 1010.0, 0.0},            // ideal gas
        {6, 2, 1.0, 1010.0, 1010.0},         // delivered = real dry
        {0, 2, z0, 1012.0059, 1012.0059},
        {0, 5, z0, 1012.0059, 0.0},          // unknown water basis
        {4, 2, 1.0 - 0.0116 * 0.0116, 1010.0 * 14.73 / (0.0083145 * 288.70555) / 1e6, 0.0},
    };
    Start();
    LoadMethane();
    for (const Case& k : cases) {
        // Method and water basis change through registers alone; the table loaded before the loop
        // serves every case.
        ASSERT_EQ(SetReg<uint8_t>(77, 0, k.method), 1);
        ASSERT_EQ(SetReg<uint8_t>(77, 4, k.waterBasis), 1);
        ASSERT_EQ(Calc(), 0);
        EXPECT_LT(Rel(Reg<float>(78, 13), k.z), 2e-6) << int(k.method);
        if (k.method != 4) {
            EXPECT_LT(Rel(Reg<float>(78, 15), k.realHv), 2e-6) << int(k.method);
            EXPECT_NEAR(Reg<float>(78, 14), k.delivered, 1e-3) << int(k.method) << " " << int(k.waterBasis);
        }
        // The ideal heating value comes straight from the table, so no method may change it.
        EXPECT_EQ(Reg<float>(78, 18), 1010.0f);
    }
}

TEST_F(GasFactorsTest, UnsoundInputsGiveNoResult)
{
    struct Case {
        const char* what;
        uint16_t reg;  // 78.x written before the calculation
        float value;
        Column column;
        uint8_t basis;
        float basePressure, baseTemperature;
    };
    // A factor of 0.5 gives Z = 1 - 0.25 * 14.73 = -2.68, and -500 deg F lies below absolute zero
    // at -459.67. A heating value of 3e38 still fits a float, but divided by the root of the
    // relative density, about 0.745, it gives some 4.0e38, above the limit of about 3.4e38.
    const Case cases[] = {
        {"base pressure 0", 0, 0.0f, kMethane, 0, 0.0f, 60.0f},
        {"zero ideal rd in basis 1", 0, 14.73f, {5, 0.0f, 0, 0.0116f, 1010.0f, 0}, 1, 14.73f, 60.0f},
        {"Z not positive", 0, 14.73f, {5, 0.5539f, 0, 0.5f, 1010.0f, 0}, 0, 14.73f, 60.0f},
        {"base temperature", 0, 14.73f, kMethane, 0, 14.73f, -500.0f},
        {"result beyond f32", 0, 14.73f, {5, 0.5539f, 0, 0.0116f, 3e38f, 0}, 0, 14.73f, 60.0f},
    };
    Start();
    for (const Case& k : cases) {
        Put("u.gft", Table({k.column}));
        Put("u.cft", Configuration("u", 0, k.basis));
        ASSERT_EQ(SetText(79, 1, "u"), 65) << k.what;
        CGasFactors* g = Gf();
        float analysis[21] = {};
        analysis[5] = 100.0f;
        // A failed calculation must leave the last results standing, so the value from before it
        // is kept for comparison.
        const float before = Reg<float>(78, 15);
        g->CalcGasFactors(analysis, 21, 0, 0, k.basePressure, k.baseTemperature, 0.99959f);
        EXPECT_NE(g->LastResult(), 0) << k.what;
        EXPECT_EQ(Reg<float>(78, 15), before) << k.what;
        // Markers that no calculation here would give: a failed ApplyToRun must leave the caller's
        // density and heating value alone.
        float rd = 7.0f;
        double hv = 9.0;
        // The tables have to be enabled here, otherwise the refusal below could come from the
        // switch and not from the unsound input.
        ASSERT_EQ(SetReg<uint8_t>(77, 19, 1), 1);
        ASSERT_EQ(SetReg<uint8_t>(77, 18, 1), 1);
        GasAnalysis a{};
        a.item[5] = 100.0f;
        EXPECT_FALSE(g->ApplyToRun(a, k.basePressure, k.baseTemperature, 0.99959f, &rd, &hv)) << k.what;
        EXPECT_EQ(rd, 7.0f);
        EXPECT_EQ(hv, 9.0);
        // Switched off again so that each case loads its table with the run not using it.
        ASSERT_EQ(SetReg<uint8_t>(77, 19, 0), 1);
    }
}

TEST_F(GasFactorsTest, ZeroWaterSaturationPressureGivesNoResult)
{
    Start();
    LoadMethane();
    ASSERT_EQ(Calc(), 0);
    // Changed on disk and loaded by a new object, which reads the file on construction; the app's
    // own object keeps its values. Offsets need the three header bytes added.
    std::string f = AppFile("GasFactor.cfg");
    ASSERT_EQ(f.size(), kFileSize);
    PutAt<float>(f, 3 + kGWaterPressure, 0.0f);
    root.write("/qxData" + ToSlash(Meter()->GetAppDir()) + "/GasFactor.cfg", f);
    CGasFactors g(Meter());
    float analysis[21] = {};
    analysis[5] = 100.0f;
    EXPECT_NE(g.CalcGasFactors(analysis, 21, 0, 0, 14.73f, 60.0f, 0.99959f), 0);
    // No water in the air: the analysis water stands and nothing divides.
    PutAt<float>(f, 3 + kGWaterSaturation, 0.0f);
    root.write("/qxData" + ToSlash(Meter()->GetAppDir()) + "/GasFactor.cfg", f);
    CGasFactors dry(Meter());
    EXPECT_EQ(dry.CalcGasFactors(analysis, 21, 0, 0, 14.73f, 60.0f, 0.99959f), 0);
}

TEST_F(GasFactorsTest, HeavyFractionIsSplitBetweenHexaneAndHeptane)
{
    // With AGA-8 (method 5) a C6+ column of 3 % gives the Z of 1.5 % nC6
    // and 1.5 % nC7.
    Start();
    // Code 22 is the lumped column, so its share goes to index 22 and the analysis array needs 23
    // entries.
    const Column heavy{22, 3.2f, 0, 0.3f, 5000.0f, 0};
    Put("c6p.gft", Table({kMethane, heavy}));
    Put("c6p.cft", Configuration("c6p", 5));
    Put("split.gft", Table({kMethane, {12, 3.0f, 0, 0.3f, 4800.0f, 0}, {13, 3.4f, 0, 0.3f, 5400.0f, 0}}));
    Put("split.cft", Configuration("split", 5));
    auto z = [&](const char* cft, float c6, float c7) {
        // EXPECT is used because ASSERT returns without a value, which a lambda returning a float
        // does not allow.
        EXPECT_EQ(SetText(79, 1, cft), 65);
        float analysis[23] = {};
        analysis[5] = 97.0f;
        analysis[12] = c6;
        analysis[13] = c7;
        // The lumped share is set when neither C6 nor C7 is given, so both mixtures add up to 100:
        // 97 + 3 and 97 + 1.5 + 1.5.
        analysis[22] = c6 + c7 == 0.0f ? 3.0f : 0.0f;
        EXPECT_EQ(Gf()->CalcGasFactors(analysis, 23, 0, 0, 14.73f, 60.0f, 0.99959f), 0);
        return Reg<float>(78, 13);
    };
    const float lumped = z("c6p", 0.0f, 0.0f);
    const float split = z("split", 1.5f, 1.5f);
    // Shows that a real Z was calculated; two results of exactly 1 would also be equal to each
    // other.
    EXPECT_LT(lumped, 1.0f);
    EXPECT_FLOAT_EQ(lumped, split);
}

TEST_F(GasFactorsTest, SpeedOfSoundInFeetPerSecond)
{
    Start();
    LoadMethane();
    CGasFactors* g = Gf();
    // An orifice run without a unit set passes K and Pa; it gets ft/s.
    const double w = g->CalcSpeedOfSound(qx::test::CheckGas(), 288.15, 101325.0, 400.0, 50e6);
    // The reference is in m/s: 712.639 * 3.28084 is about 2338 ft/s.
    EXPECT_LT(Rel(w, 712.6393684057903 * 3.28084), 1e-4);
    // 78.19 stays 0 until the speed of sound is enabled.
    EXPECT_EQ(Reg<float>(78, 19), 0.0f);
    ASSERT_EQ(SetReg<uint8_t>(77, 20, 1), 1);
    // The bound is rough but tells the units apart: a natural gas near 60 deg F carries sound at
    // some 400 m/s, which passes 1000 only when given in ft/s.
    EXPECT_GT(g->RunSpeedOfSound(qx::test::CheckGas(), 60.0, 14.73, 60.0, 500.0), 1000.0);
}

// The turbine run takes the mode's heating value and the relative density.
class GasFactorsTurbineTest : public qx::aga7test::Aga7Test {};

TEST_F(GasFactorsTurbineTest, EnabledRunTakesTheIdealHeatingValue)
{
    StartRun();
    root.write("/qxData/GasFactors/ch4.gft", Table({kMethane}));
    root.write("/qxData/GasFactors/ch4.cft", Configuration("ch4"));
    // The initializer fills the rest of the 65 bytes with zeros, so the whole register can be
    // written from it.
    char name[65] = "ch4";
    ASSERT_EQ(AppRegisterSet(kSlot, 79, 1, name, 65, RegOrigin::Host), 65);
    // Mode 3 selects the ideal heating value, so the run gets 1010 from the table and not the real
    // 1012.006 that mode 1 gives.
    ASSERT_EQ(SetReg<uint8_t>(77, 18, 3), 1);
    Aga7CalcBlock c{};
    c.analysis[5] = 100.0f;
    // Placeholder inputs well away from the table's results, which show whether the call replaced
    // them.
    c.heatingValue = 5.0;
    c.relDensity = 0.7f;
    Run()->ApplyGasFactors(c);
    EXPECT_EQ(c.heatingValue, 5.0);  // not enabled yet
    ASSERT_EQ(SetReg<uint8_t>(77, 19, 1), 1);
    Run()->ApplyGasFactors(c);
    EXPECT_EQ(c.heatingValue, 1010.0);
    // A range is enough to show that 0.7 was replaced: for methane the relative density is close
    // to 0.5539 divided by a Z just under 1.
    EXPECT_GT(c.relDensity, 0.55f);
    EXPECT_LT(c.relDensity, 0.56f);
}

}  // namespace
