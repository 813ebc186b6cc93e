// The units engine: the table file it writes and loads, conversions of each
// family against arithmetic on the table's own factors, labels, refusals of
// indexes outside the table, and a table file it must not take.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string>

#include "cnvrtApp/Cnvrt.h"
#include "support/TempRoot.h"

namespace {

class CnvrtTest : public qx::test::TempRootTest {
protected:
    void SetUp() override
    {
        Cnvrt.Unload();
        Cnvrt.Load();
    }
    void TearDown() override { Cnvrt.Unload(); }

    // The factor of (group, unit) as the loaded table has it.
    static double F(uint8_t group, uint8_t unit)
    {
        for (uint32_t i = 0; i < Cnvrt.ElementCount(); ++i) {
            TABLE_ELEMENT e{};
            Cnvrt.GetElement(i, &e);
            if (e.group == group && e.unit == unit)
                return e.factor;
        }
        ADD_FAILURE() << "no element " << int(group) << "/" << int(unit);
        return 0;
    }
    static CnvrtRequest Req(uint8_t g, uint8_t s, uint16_t ms, uint8_t t, uint16_t mt, float v)
    {
        CnvrtRequest r{};
        r.group = g;
        r.fromUnit = s;
        r.fromMods = ms;
        r.toUnit = t;
        r.toMods = mt;
        r.value = v;
        return r;
    }
    static float Result(const CnvrtRequest& r)
    {
        float f = 0;
        std::memcpy(&f, r.result, sizeof f);
        return f;
    }
    static std::string Label(uint8_t g, uint8_t s, uint16_t m)
    {
        CnvrtRequest r = Req(g, s, m, 0, 0, 0);
        EXPECT_EQ(Cnvrt.GetUnitText(&r), 0) << int(g) << "/" << int(s) << "/" << std::hex << m;
        return std::string(r.result, strnlen(r.result, sizeof r.result));
    }
};

uint16_t Le16(const std::string& s, size_t at)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

TEST_F(CnvrtTest, TheBuiltInTableIsWrittenAndLoaded)
{
    const std::string f = root.read("/qxData/Unit_tab.ini");
    ASSERT_EQ(f.size(), 6243u);
    EXPECT_EQ(Le16(f, 12), 38);
    EXPECT_EQ(Le16(f, 14), 221);
    EXPECT_EQ(f.substr(0, 6), f.substr(6, 6));
    EXPECT_EQ(Le16(f, 4), kUnitSoftwareRevision);
    EXPECT_EQ(std::string(f.c_str() + 16 + 65 * 2), "Pressure");
    EXPECT_EQ(std::string(f.c_str() + 16 + 65 * 37), "Spare 37");
    // Elements in group order, each unit its place in its group.
    int lastGroup = -1, nextUnit = 0;
    for (int i = 0; i < 221; ++i) {
        const size_t at = 16 + 65 * 38 + 17 * i;
        const int g = static_cast<uint8_t>(f[at]), u = static_cast<uint8_t>(f[at + 1]);
        if (g != lastGroup) {
            EXPECT_EQ(g, lastGroup + 1) << i;
            nextUnit = 0;
        }
        EXPECT_EQ(u, nextUnit++) << i;
        lastGroup = g;
    }
    EXPECT_EQ(lastGroup, 37);
    EXPECT_TRUE(Cnvrt.IsLoaded());
    EXPECT_EQ(Cnvrt.GroupCount(), 38);
    EXPECT_EQ(Cnvrt.ElementCount(), 221);
    EXPECT_EQ(Cnvrt.GroupSize(30), 18u);
    EXPECT_EQ(Cnvrt.GroupSize(31), 8u);
    // A second Load leaves the file alone.
    root.write("/qxData/Unit_tab.ini", "changed");
    Cnvrt.Load();
    EXPECT_EQ(root.read("/qxData/Unit_tab.ini"), "changed");
}

struct Conversion {
    const char* name;
    CnvrtRequest r;
    double want;
};

void ExpectConversions(std::initializer_list<Conversion> cases)
{
    for (const Conversion& c : cases) {
        CnvrtRequest r = c.r;
        ASSERT_EQ(Cnvrt.Convert(&r), kCnvrtDone) << c.name;
        float f = 0;
        std::memcpy(&f, r.result, sizeof f);
        EXPECT_NEAR(f, c.want, std::fabs(c.want) * 1e-6 + 1e-6) << c.name;
    }
}

TEST_F(CnvrtTest, FactorGroupsGoByTheirFactors)
{
    const double psia = F(2, 4), bbl = F(10, 2), usgal = F(10, 5);
    ExpectConversions({
        {"14.7 psia in kPa", Req(2, 4, 0, 0, 0, 14.7f), 14.7 * psia},
        {"kPa in psia", Req(2, 0, 0, 4, 0, 100.0f), 100.0 / psia},
        {"bbl in USgal", Req(10, 2, 0, 5, 0, 1.0f), bbl / usgal},
        {"ft in mm", Req(1, 2, 0, 0, 0, 2.0f), 2 * F(1, 2)},
        {"Btu in kW-h", Req(11, 1, 0, 9, 0, 3412.0f), 3412 * F(11, 1) / F(11, 9)},
    });
    // The plain factor conversion, on a density group too.
    CnvrtRequest r = Req(33, 1, 0, 0, 0, 2.0f);
    ASSERT_EQ(Cnvrt.ConvertFactor(&r), kCnvrtDone);
    EXPECT_NEAR(Result(r), 2 * F(33, 1), 1e-4);
}

TEST_F(CnvrtTest, EachSideTakesItsOwnPrefixAndTimeSuffix)
{
    const double scf = F(10, 1), M = F(30, 4), k = F(30, 5), MM = F(30, 1), hr = F(31, 2), dy = F(31, 3),
                 mn = F(31, 1);
    ExpectConversions({
        {"1000 SCF/hr in Sm3/dy", Req(10, 1, 0x0022, 0, 0x0023, 1000.0f), 1000 * scf * dy / hr},
        {"10 MSCF in Sm3", Req(10, 1, 0x2400, 0, 0x2000, 10.0f), 10 * scf * M},
        {"10 MSCF in Sm3 without a prefix flag", Req(10, 1, 0x2400, 0, 0, 10.0f), 10 * scf * M},
        {"Sm3 in kSm3", Req(10, 0, 0, 0, 0x2500, 2500.0f), 2500 / k},
        {"Sm3/s in MMSm3/dy", Req(10, 0, 0x0020, 0, 0x2123, 1.0f), 1.0 / MM * dy},
        {"Sm3 (no suffix: per second) in Sm3/hr", Req(10, 0, 0, 0, 0x0022, 1.0f), hr},
        {"kSm3/mn in MSCF/hr", Req(10, 0, 0x2521, 1, 0x2422, 1.0f), 1.0 * k / scf / M * hr / mn},
        {"equal modifiers cancel", Req(10, 1, 0x2423, 0, 0x2423, 3.0f), 3 * scf},
    });
}

TEST_F(CnvrtTest, TemperaturesAndDatesGoByTheirOwnRules)
{
    ExpectConversions({
        {"60 degF in degC", Req(3, 1, 0, 0, 0, 60.0f), 15.555556},
        {"32 degF in K, modifiers ignored", Req(3, 1, 0x2400, 3, 0x0023, 32.0f), 273.15},
        {"0 degC in degR", Req(3, 0, 0, 2, 0, 0.0f), 491.67},
        {"date and time unchanged", Req(17, 0, 0, 2, 0, 1234.5f), 1234.5},
    });
}

TEST_F(CnvrtTest, DensitiesApiGravityAndRelativeDensity)
{
    ExpectConversions({
        {"API 10 in relative density", Req(33, 10, 0, 11, 0, 10.0f), 1.0},
        {"relative density 0 in API", Req(33, 11, 0, 10, 0, 0.0f), 0.0},
        {"relative density 1 in API", Req(34, 11, 0, 10, 0, 1.0f), 10.0},
        {"API 10 in lbm/ft3", Req(33, 10, 0, 1, 0, 10.0f), 999.016 / F(33, 1)},
        {"relative density 0.8 in kg/m3", Req(34, 11, 0, 0, 0, 0.8f), 0.8 * 999.016},
        {"999.016 kg/m3 in relative density", Req(33, 0, 0, 11, 0, 999.016f), 1.0},
        {"999.016 kg/m3 in API", Req(33, 0, 0, 10, 0, 999.016f), 10.0},
        {"API to API unchanged", Req(33, 10, 0, 10, 0, 35.0f), 35.0},
        {"lbm/ft3 in kg/m3", Req(33, 1, 0, 0, 0, 1.0f), F(33, 1)},
    });
}

TEST_F(CnvrtTest, IndexesOutsideTheTableAreRefusedAndTheRequestKept)
{
    struct Case {
        const char* name;
        CnvrtRequest r;
    } cases[] = {
        {"group 38", Req(38, 0, 0, 0, 0, 1.0f)},
        {"group 255", Req(255, 0, 0, 0, 0, 1.0f)},
        {"source unit past pressure", Req(2, 11, 0, 0, 0, 1.0f)},
        {"target unit past pressure", Req(2, 0, 0, 11, 0, 1.0f)},
        {"source prefix entry 18", Req(10, 0, 0x3200, 0, 0, 1.0f)},
        {"target prefix entry 31", Req(10, 0, 0, 0, 0x3F00, 1.0f)},
        {"source time entry 8", Req(10, 0, 0x0028, 0, 0x0020, 1.0f)},
        {"target time entry 31", Req(10, 0, 0, 0, 0x003F, 1.0f)},
        {"temperature unit 4", Req(3, 4, 0, 0, 0, 1.0f)},
        {"temperature target 200", Req(3, 0, 0, 200, 0, 1.0f)},
        {"date unit 3", Req(17, 3, 0, 0, 0, 1.0f)},
        {"density unit 12", Req(33, 12, 0, 11, 0, 1.0f)},
        {"API to density unit 12", Req(33, 10, 0, 12, 0, 1.0f)},
    };
    for (const Case& c : cases) {
        CnvrtRequest r = c.r;
        std::memset(r.result, 0x77, sizeof r.result);
        const CnvrtRequest before = r;
        EXPECT_EQ(Cnvrt.Convert(&r), kCnvrtRefused) << c.name;
        EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0) << c.name;
    }
    // A prefix entry past group 30 without its flag is not used: no refusal.
    CnvrtRequest r = Req(10, 0, 0x1F00, 1, 0, 1.0f);
    EXPECT_EQ(Cnvrt.Convert(&r), kCnvrtDone);
    // Before loading every request is refused and left as it was.
    Cnvrt.Unload();
    r = Req(2, 4, 0, 0, 0, 14.7f);
    std::memset(r.result, 0x77, sizeof r.result);
    const CnvrtRequest before = r;
    EXPECT_EQ(Cnvrt.Convert(&r), kCnvrtRefused);
    EXPECT_EQ(Cnvrt.ConvertFactor(&r), kCnvrtRefused);
    EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
}

TEST_F(CnvrtTest, Labels)
{
    struct Case {
        uint8_t group, unit;
        uint16_t mods;
        const char* label;
    } cases[] = {
        {10, 1, 0x2422, "MCF/hr"},    {10, 1, 0x2122, "MMCF/hr"},   {10, 1, 0, "SCF"},
        {10, 1, 0x2022, "SCF/hr"},    {10, 1, 0x2000, "SCF"},       {10, 0, 0x2523, "kSm3/dy"},
        {10, 2, 0x0040, "bbl/pls"},   {10, 2, 0x00C0, "pls/bbl"},   {23, 1, 0x2040, "ACF/pls"},
        {7, 1, 0x0040, "Btu/SC/pls"}, {7, 1, 0x00C0, "pls/Btu/SC"}, {2, 4, 0, "psia"},
        {3, 1, 0, "deg F"},           {16, 3, 0, "days "},          {14, 0, 0, " "},
        {22, 0, 0, ""},               {9, 2, 0x0022, "lbm/hr"},     {26, 4, 0x4000, "psig"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Label(c.group, c.unit, c.mods), c.label) << int(c.group) << "/" << int(c.unit);
    // Outside the table: refused, the label empty.
    for (const CnvrtRequest& bad : {Req(38, 0, 0, 0, 0, 0), Req(10, 8, 0, 0, 0, 0), Req(10, 1, 0x3200, 0, 0, 0),
                                    Req(10, 1, 0x0028, 0, 0, 0)}) {
        CnvrtRequest r = bad;
        std::memset(r.result, 'x', sizeof r.result);
        EXPECT_EQ(Cnvrt.GetUnitText(&r), kCnvrtRefused);
        EXPECT_EQ(r.result[0], 0);
    }
}

TEST_F(CnvrtTest, ElementsAndGroupNames)
{
    TABLE_ELEMENT e{};
    ASSERT_EQ(Cnvrt.GetElement(5, &e), 17);
    EXPECT_EQ(e.group, 2);
    EXPECT_EQ(e.unit, 0);
    EXPECT_STREQ(e.name, "kPa");
    EXPECT_EQ(Cnvrt.GetElement(221, &e), 0);
    char name[11];
    EXPECT_EQ(Cnvrt.GetElementName(5, name), 3);
    EXPECT_STREQ(name, "kPa");
    EXPECT_EQ(Cnvrt.GetElementName(220, name), 1);  // the blank of group 37
    EXPECT_STREQ(name, " ");
    EXPECT_EQ(Cnvrt.GetElementName(221, name), 0);
    char group[65];
    EXPECT_EQ(Cnvrt.GetGroupName(23, group), 18);
    EXPECT_STREQ(group, "Uncorrected Volume");
    EXPECT_EQ(Cnvrt.GetGroupName(38, group), 0);
    EXPECT_STREQ(group, "");
}

TEST_F(CnvrtTest, ATableFileOutOfOrderOrShortIsNotTaken)
{
    std::string f = root.read("/qxData/Unit_tab.ini");
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"two elements swapped", [&] {
             std::string s = f;
             const size_t a = 16 + 65 * 38 + 17 * 5;
             std::swap_ranges(s.begin() + a, s.begin() + a + 17, s.begin() + a + 17);
             return s;
         }()},
        {"a group byte past the group count", [&] {
             std::string s = f;
             s[16 + 65 * 38 + 17 * 220] = 38;
             return s;
         }()},
        {"one element missing", f.substr(0, f.size() - 17)},
        {"group count 256", [&] {
             std::string s = f;
             s[12] = 0;
             s[13] = 1;
             return s;
         }()},
        {"header only", f.substr(0, 15)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        root.write("/qxData/Unit_tab.ini", c.bytes);
        EXPECT_EQ(Cnvrt.LoadTable(), 1);
        EXPECT_FALSE(Cnvrt.IsLoaded());
        CnvrtRequest r = Req(2, 4, 0, 0, 0, 1.0f);
        EXPECT_EQ(Cnvrt.Convert(&r), kCnvrtRefused);
    }
    // Trailing bytes that are no whole element are reported, the table kept.
    root.write("/qxData/Unit_tab.ini", f + "abc");
    EXPECT_EQ(Cnvrt.LoadTable(), 0);
    EXPECT_EQ(Cnvrt.ElementCount(), 221);
}

TEST(TemperatureTable, FactorAndOffsetOfEachPair)
{
    // to = from x factor + offset: 100 degC through every unit and back.
    const double c100[4] = {100.0, 212.0, 671.67, 373.15};
    for (uint8_t from = 0; from < 4; ++from)
        for (uint8_t to = 0; to < 4; ++to)
            EXPECT_NEAR(c100[from] * TempUnitFactor(from, to) + TempUnitOffset(from, to), c100[to], 2e-4)
                << int(from) << "->" << int(to);
    EXPECT_EQ(TempUnitFactor(4, 0), 1.0f);
    EXPECT_EQ(TempUnitOffset(4, 0), 0.0f);
}

}  // namespace
