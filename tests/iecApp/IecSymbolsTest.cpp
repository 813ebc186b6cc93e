// The symbol file: names, addresses, sizes and register indexes of the
// expanded variables, and files that must fail cleanly.
#include <gtest/gtest.h>

#include <string>

#include "iecApp/ixlRemote/IecSymbols.h"
#include "support/TempRoot.h"

namespace qx::test {
namespace {

// The texts in these tests, apart from the empty one, start with these 68 filler characters. A
// file that ends after them loads with no variables, and a V line that follows them without a
// section line is ignored.
const std::string kHeader(68, 'h');

// Types: 1 BOOL, 2 DINT, 3 ARR (2 x 3 DINT, bounds 1..2 and 0..2), 4 PT
// {X, Y: DINT}, 5 STRING.
const std::string kTypes =
    "[TYPE]\n"
    "T=BOOL,0,1,1,\n"
    "T=DINT,0,4,3,\n"
    "T=ARR,1,24,3,6,2,2,1,2,0,2,\n"
    "T=PT,2,8,0,2,\n"
    "F=X,2,0,0\n"
    "F=Y,2,4,0\n"
    "T=STRING,0,65,6,\n";

std::string Symbols(const std::string& variables)
{
    return kHeader + kTypes + "[VARIABLE]\n" + variables;
}

// Counted after the name, the second value is the address and the fourth the register number, both
// in hex. The sixth is the index into the type list, with 0 for no type. The record members
// value3, value5, c7, c8, c9 and c11 are numbered by the same positions.
const std::string kFixture = Symbols(
    "V=NOMAP,1,0,0,0,0,0,a,b,c,0,d\n"
    "V=ARR,1,100,2,0,4,3,a,b,c,0,d\n"
    "V=P1,1,200,0,0,0,4,a,b,c,0,d\n"
    "V=__DEL__OLD,1,300,0,0,0,2,a,b,c,0,d\n"
    "V=5,1,400,0,0,0,2,a,b,c,0,d\n"
    "V=_tmp,1,404,0,0,0,2,a,b,c,0,d\n"
    "V=TRUE,1,408,0,0,0,1,a,b,c,0,d\n"
    "V=R5,1,500,0,1005,0,2,a,b,c,0,d\n"
    "V=R0,1,504,0,1000,0,2,a,b,c,0,d\n"
    "V=PartNumber,1,600,0,0,0,5,a,b,c,0,d\n"
    "V=RA,1,700,0,2010,0,3,x,y,z,0,w\n");

// type is the code on the T line, not the index of that line: DINT is the second type but has code
// 3, and STRING is the fifth with code 6. A reg of 0 stands for a variable without a register
// number.
struct Expect {
    const char* name;
    uint32_t address;
    int type, size;
    uint32_t reg;
};

// Eleven V lines become 21 records: ARR and RA give six each, P1 two, __DEL__OLD none, and the
// other seven one each.
TEST(IecSymbols, FixtureExpandsArraysAndStructures)
{
    IecVariableTable t;
    bool special = false;
    t.OnSpecialVariable([&] { special = true; });
    ASSERT_TRUE(t.LoadText(kFixture));
    // The last array index runs fastest and a DINT takes 4 bytes, so ARR[2][0] is the fourth
    // element at 0x100 + 3 * 4 = 0x10c. Register numbers rise by one per element instead: RA[2][2]
    // is 0x2010 + 5 = 0x2015.
    const Expect kRecords[] = {
        {"NOMAP", 0x0, 0, 0, 0},          {"ARR[1][0]", 0x100, 3, 4, 0},    {"ARR[1][1]", 0x104, 3, 4, 0},
        {"ARR[1][2]", 0x108, 3, 4, 0},    {"ARR[2][0]", 0x10c, 3, 4, 0},    {"ARR[2][1]", 0x110, 3, 4, 0},
        {"ARR[2][2]", 0x114, 3, 4, 0},    {"P1.X", 0x200, 3, 4, 0},         {"P1.Y", 0x204, 3, 4, 0},
        {"5", 0x400, 3, 4, 0},            {"_tmp", 0x404, 3, 4, 0},         {"TRUE", 0x408, 1, 1, 0},
        {"R5", 0x500, 3, 4, 0x1005},      {"R0", 0x504, 3, 4, 0x1000},      {"PartNumber", 0x600, 6, 65, 0},
        {"RA[1][0]", 0x700, 3, 4, 0x2010}, {"RA[1][1]", 0x704, 3, 4, 0x2011}, {"RA[1][2]", 0x708, 3, 4, 0x2012},
        {"RA[2][0]", 0x70c, 3, 4, 0x2013}, {"RA[2][1]", 0x710, 3, 4, 0x2014}, {"RA[2][2]", 0x714, 3, 4, 0x2015},
    };
    ASSERT_EQ(t.Count(), std::size(kRecords));
    for (size_t i = 0; i < std::size(kRecords); ++i) {
        const IecVariableRecord* r = t.Record(i);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->name, kRecords[i].name) << i;
        EXPECT_EQ(r->address, kRecords[i].address) << r->name;
        EXPECT_EQ(r->type, kRecords[i].type) << r->name;
        EXPECT_EQ(r->size, kRecords[i].size) << r->name;
        EXPECT_EQ(r->registerNumber, kRecords[i].reg) << r->name;
    }
    // The V line's other values travel unchanged.
    EXPECT_EQ(t.Record(1)->value3, 2);
    EXPECT_EQ(t.Record(1)->value5, 4);
    EXPECT_EQ(t.Record(15)->c7, 'x');
    EXPECT_EQ(t.Record(15)->c8, 'y');
    EXPECT_EQ(t.Record(15)->c9, 'z');
    EXPECT_EQ(t.Record(15)->c11, 'w');
    EXPECT_EQ(t.Record(21), nullptr);

    // DINT (map 5): register numbers first (0x1005 -> 5, 0x1000 -> first
    // free, 0x2010.. -> 16..21), then the rest from the first free index.
    std::vector<uint16_t> dint(22, 0);
    // Entry 0 is the number of variables in the map, here 16; the used slots after it hold record
    // indexes. R5 is record 12 in slot 5. R0 cannot have slot 0, which holds the count, and gets
    // slot 1. Slots 11 to 15 stay 0.
    dint[0] = 16;
    dint[5] = 12;
    dint[1] = 13;
    for (int i = 0; i < 6; ++i)
        dint[16 + i] = static_cast<uint16_t>(15 + i);
    const uint16_t rest[] = {1, 2, 3, 4, 5, 6, 7, 8};
    const int freeIdx[] = {2, 3, 4, 6, 7, 8, 9, 10};
    for (int i = 0; i < 8; ++i)
        dint[freeIdx[i]] = rest[i];
    EXPECT_EQ(t.Map(5), dint);
    // Constants and TRUE in the second set; the deleted one nowhere.
    EXPECT_EQ(t.Map(14 + 5), (std::vector<uint16_t>{2, 9, 10}));
    EXPECT_EQ(t.Map(14 + 0), (std::vector<uint16_t>{1, 11}));
    EXPECT_EQ(t.Map(0), (std::vector<uint16_t>{0}));
    EXPECT_EQ(t.Map(11), (std::vector<uint16_t>{1, 14}));
    EXPECT_TRUE(special);
    ASSERT_NE(t.PartNumberRecord(), nullptr);
    EXPECT_STREQ(t.PartNumberRecord()->name, "PartNumber");

    // A reload forgets everything of the previous file.
    ASSERT_TRUE(t.LoadText(Symbols("V=ONE,1,4,0,0,0,2,a,b,c,0,d\n")));
    EXPECT_EQ(t.Count(), 1u);
    EXPECT_EQ(t.PartNumberRecord(), nullptr);
    EXPECT_EQ(t.Map(5), (std::vector<uint16_t>{1, 0}));
}

TEST(IecSymbols, HostileFilesFailCleanly)
{
    const std::string bigArray = "T=BIG,1,280000,3,70000,2,1,0,69999,\n";
    // In its case GRID has 1000 elements of type 2, which is ROW, and ROW has 1000 of DINT. Each
    // dimension is below 65535 and only the product of 1000000 passes the limit, so the check has
    // to follow the nesting.
    const std::string nested = "T=ROW,1,4000,3,1000,1,1,0,999,\nT=GRID,1,4000000,7,1000,2,1,0,999,\n";
    // A variable whose type cannot be expanded is dropped and the load still succeeds, with or
    // without a status text, so loads and status are separate columns. Exceeding the variable
    // limit fails the whole load and leaves no records. The 30000 x 30000 empty structures would
    // add no record, yet must meet that limit too, so counting finished records is not enough.
    const struct {
        const char* what;
        // A std::string rather than a char pointer, because the binary case contains a zero byte
        // and is built with an explicit length.
        std::string text;
        bool loads;
        size_t count;
        const char* status;
    } kCases[] = {
        {"empty", "", true, 0, ""},
        {"header only", kHeader, true, 0, ""},
        {"no sections", kHeader + "V=A,1,2,3,4,5,2,a,b,c,0,d\n", true, 0, ""},
        {"array of no elements", kHeader + "[TYPE]\nT=Z,1,4,3,0,0,0,\n[VARIABLE]\nV=A,1,0,0,0,0,1,a,b,c,0,d\n",
         true, 0, "Bad array definition in resource definition"},
        {"structure holding itself",
         kHeader + "[TYPE]\nT=S,2,4,0,1,\nF=ME,1,0,0\n[VARIABLE]\nV=A,1,0,0,0,0,1,a,b,c,0,d\n", true, 0,
         "Recursive type definition in resource definition"},
        {"array holding itself",
         kHeader + "[TYPE]\nT=S,1,4000,7,1000,1,1,0,999,\n[VARIABLE]\nV=A,1,0,0,0,0,1,a,b,c,0,d\nV=B,1,0,0,0,0,0,a,b,c,0,d\n",
         true, 1, "Recursive type definition in resource definition"},
        {"arrays of empty structures",
         kHeader + "[TYPE]\nT=E,2,0,0,0,\nT=R,1,0,7,30000,1,1,0,29999,\nT=G,1,0,7,30000,2,1,0,29999,\n[VARIABLE]\n"
                   "V=A,1,0,0,0,0,3,a,b,c,0,d\n",
         false, 0, "Too many variables in resource definition"},
        {"over 65535 variables", kHeader + "[TYPE]\n" + bigArray + "[VARIABLE]\nV=A,1,0,0,0,0,1,a,b,c,0,d\n",
         false, 0, "Too many variables in resource definition"},
        {"nested arrays of a million",
         kHeader + "[TYPE]\nT=DINT,0,4,3,\n" + nested + "[VARIABLE]\nV=A,1,0,0,0,0,3,a,b,c,0,d\n", false, 0,
         "Too many variables in resource definition"},
        {"type index out of range", Symbols("V=A,1,0,0,0,0,99,a,b,c,0,d\nV=B,1,0,0,0,0,-4,a,b,c,0,d\n"), true, 0, ""},
        {"sizes that overflow", Symbols("V=A,1,0,0,0,0,2,a,b,c,2147483647,d\nV=B,1,0,0,0,0,2,a,b,c,-2147483647,d\n"), true,
         2, ""},
        {"fifty dimensions", kHeader + "[TYPE]\nT=D,1,4,3,1,0,50,0,0,\n[VARIABLE]\nV=A,1,0,0,0,0,1,a,b,c,0,d\n",
         true, 1, ""},
        {"line of 5000 characters", Symbols("V=" + std::string(5000, 'N') + ",1,0,0,0,0,2,a,b,c,0,d\n"), true, 1, ""},
        {"binary", kHeader + std::string("[TYPE]\n\0\xff\x01T=\x80,,,\n[VARIABLE]\nV=\n", 30), true, 1, ""},
        {"fields without a structure", kHeader + "[TYPE]\nF=X,1,0,0\nT=A,0,1,1,\nF=Y,1,0,0\n", true, 0, ""},
    };
    for (const auto& c : kCases) {
        IecVariableTable t;
        EXPECT_EQ(t.LoadText(c.text), c.loads) << c.what;
        EXPECT_EQ(t.Count(), c.count) << c.what;
        EXPECT_EQ(t.StatusText(), c.status) << c.what;
    }
}

// The resource number goes into the default name in lower-case hex, so 11 gives the b in IDS00b01.
// A configured path loses its leading /Flash/ and is otherwise kept.
TEST(IecSymbols, PathsComeFromTheSettingOrTheResourceNumber)
{
    const struct {
        const char* configured;
        int resource;
        const char* path;
    } kCases[] = {
        {"", 1, "IsaGraf/IDS00101"},
        {"", 11, "IsaGraf/IDS00b01"},
        {"/Flash/Res/ids.txt", 1, "Res/ids.txt"},
        {"IsaGraf/other", 2, "IsaGraf/other"},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(IecSymbolFilePath(c.configured, c.resource), c.path) << c.configured;
}

TEST(IecSymbols, LoadsFromTheDataTree)
{
    TempRoot root;
    root.write("/qxData/IsaGraf/IDS00101", kFixture);
    IecVariableTable t;
    // The leading backslash stands for the data tree, /qxData in the test root, and the rest may
    // use forward slashes.
    EXPECT_TRUE(t.LoadFile("\\" + IecSymbolFilePath("", 1)));
    EXPECT_EQ(t.Count(), 21u);
    EXPECT_FALSE(t.LoadFile("\\IsaGraf\\missing"));
    EXPECT_FALSE(t.Loaded());
}

}  // namespace
}  // namespace qx::test
