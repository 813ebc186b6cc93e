// The old-generation alias tables alone: the defaults, the K5K6 file text
// both ways, and what the table registers do to them.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "commApp/Protocol/qxProtocol/QxAliases.h"

namespace qx::test {
namespace {

// Reads a 16-bit table register and expects two bytes back. The default flags of 1 mean that
// aliases are on. Values above 32767 come back negative, so callers cast before comparing them
// with unsigned constants.
int16_t Get16(const CqxAliasTables& t, uint8_t array, uint16_t index, uint8_t flags = 1)
{
    int16_t v = 0;
    EXPECT_EQ(t.Get(array, index, flags, &v, sizeof v), 2) << int(array) << "." << index;
    return v;
}

// Takes the old register before the current one, the reverse of the order in a file line. The
// search is linear and does not depend on where a row stands.
bool HasRow(const CqxAliasTables& t, uint8_t type, uint8_t oldArray, uint16_t oldIndex, uint8_t curArray,
            uint16_t curIndex, uint8_t regType)
{
    for (uint32_t i = 0; i < t.RowCount(); ++i) {
        const AliasRow r = t.Row(i);
        if (r.appType == type && r.oldArray == oldArray && r.oldIndex == oldIndex && r.curArray == curArray &&
            r.curIndex == curIndex && r.regType == regType)
            return true;
    }
    return false;
}

TEST(AliasTables, DefaultsAreTheOldGenerationsTables)
{
    CqxAliasTables t;
    t.BuildDefaults();
    EXPECT_TRUE(t.Changed());
    ASSERT_EQ(t.MapSize(), 24u);
    // Old app number to current app number; the other slots of the 24 must read as unmapped.
    const std::map<uint16_t, int16_t> mapped = {{0, 0}, {1, 1}, {7, 7}, {11, 11}, {18, 121}, {20, 51}};
    for (uint16_t a = 0; a < 24; ++a) {
        const auto it = mapped.find(a);
        EXPECT_EQ(static_cast<uint16_t>(Get16(t, 8, a)), it != mapped.end() ? it->second : kAliasUnmapped) << a;
    }
    ASSERT_EQ(t.RowCount(), 375u);
    std::map<int, int> byApp, byType;
    int lastApp = -1;
    for (uint32_t i = 0; i < t.RowCount(); ++i) {
        const AliasRow r = t.Row(i);
        ++byApp[r.appType];
        ++byType[r.regType];
        EXPECT_NE(r.oldIndex, kAliasAnyIndex);
        // Rows of one type stand together.
        if (r.appType != lastApp) {
            // The count was raised just above, so it is 1 only when the type appears for the first
            // time. A type that came back after another one would already stand higher.
            EXPECT_EQ(byApp[r.appType], 1) << "type " << int(r.appType) << " row " << i;
        }
        lastApp = r.appType;
    }
    // Both breakdowns add up to the 375 rows: 11 + 12 + 17 + 335 by app type, and the same total
    // by register type.
    EXPECT_EQ(byApp, (std::map<int, int>{{1, 11}, {4, 12}, {15, 17}, {56, 335}}));
    EXPECT_EQ(byType, (std::map<int, int>{{RegTypeFLOAT, 205}, {RegTypeUINT, 53}, {RegTypeULONG, 52},
                                          {RegTypeUCHAR, 50}, {RegTypeBOOL, 12}, {RegTypeSTRING, 3}}));
    // The rows that tell.
    EXPECT_TRUE(HasRow(t, 1, 2, 4096, 2, 0, RegTypeFLOAT));
    EXPECT_TRUE(HasRow(t, 1, 2, 4097, 2, 1, RegTypeFLOAT));
    EXPECT_TRUE(HasRow(t, 1, 2, 8192, 2, 4, RegTypeFLOAT));
    EXPECT_TRUE(HasRow(t, 1, 2, 8193, 2, 5, RegTypeFLOAT));
    for (uint16_t i = 0; i <= 6; ++i)
        EXPECT_TRUE(HasRow(t, 1, 3, i, 3, i, RegTypeFLOAT)) << i;
    EXPECT_TRUE(HasRow(t, 4, 3, 0, 3, 0, RegTypeFLOAT));
    EXPECT_TRUE(HasRow(t, 4, 7, 0, 7, 0, RegTypeFLOAT));
    // Index 61440 of old array k leads to index 0 of array 100 + k. Leaving out 16 gives 17 rows,
    // which is all that app type 15 has.
    for (uint8_t k = 0; k <= 17; ++k)
        EXPECT_EQ(HasRow(t, 15, k, 61440, static_cast<uint8_t>(100 + k), 0, RegTypeFLOAT), k != 16) << int(k);
    // The current index is one higher than the old one: 132.0 becomes 38.1.
    for (uint16_t i = 0; i < 10; ++i)
        EXPECT_TRUE(HasRow(t, 56, 132, i, 38, static_cast<uint16_t>(i + 1), RegTypeUINT)) << i;
    // Type texts of the 17 types (each a part-number text), none elsewhere.
    for (uint32_t type = 0; type < kAliasTypeCount; ++type) {
        const bool has = type == 0 || type == 1 || type == 2 || type == 3 || type == 16 || type == 10 || type == 18 ||
                         type == 15 || type == 7 || type == 4 || type == 5 || type == 8 || type == 9 || type == 32 ||
                         type == 56 || type == 59;
        EXPECT_EQ(!t.TypeText(type).empty(), has) << type;
    }
    EXPECT_FALSE(t.FlashText().empty());
    EXPECT_FALSE(t.HardwareText().empty());
    EXPECT_EQ(Get16(t, 8, kAliasRegTypes), 256);
    EXPECT_EQ(Get16(t, 8, kAliasRegRows), 375);
}

TEST(AliasTables, TheFileTextReadsBackAsWritten)
{
    CqxAliasTables a;
    a.BuildDefaults();
    const std::string text = a.FormatText();
    // The line numbered 9998 carries the map size; the others pair an old app with its current
    // one.
    EXPECT_EQ(text.rfind("// K5K6 ALIAS size\n#9998,24\n// K5app, K6app\n#0,0\n", 0), 0u) << text.substr(0, 80);
    EXPECT_NE(text.find("\n#18,121\n"), std::string::npos);
    // A row line holds app type, current register, old register and register type. Old 2.4096 thus
    // leads to current 2.0 as a float, type 7.
    EXPECT_NE(text.find("\n1,2.0,2.4096,7\n"), std::string::npos);
    CqxAliasTables b;
    // No defaults were built in b, so whatever it holds comes from the text.
    ASSERT_TRUE(b.ParseText(text.data(), text.size(), true));
    EXPECT_EQ(b.FormatText(), text);
    for (uint32_t i = 0; i < a.RowCount(); ++i) {
        const AliasRow ra = a.Row(i);
        const AliasRow rb = b.Row(i);
        // Compares whole rows byte by byte at the same position, so the order has to survive as
        // well.
        ASSERT_EQ(std::memcmp(&ra, &rb, sizeof(AliasRow)), 0) << i;
    }
}

TEST(AliasTables, RowLinesAndTheirFields)
{
    struct Case {
        const char* line;
        AliasRow row;
    };
    // Covers a star as the wildcard for the old index, leading blanks and a trailing carriage
    // return. Numbers too large for a field wrap: 300 becomes 44 in 8 bits, and 70000 becomes 4464
    // in 16 bits.
    const Case cases[] = {
        {"4,7.0,7.0,7", {4, 7, 0, 7, 0, 0, 7, 0}},
        {"4,3.2,3.*,7", {4, 3, 2, 3, 0, kAliasAnyIndex, 7, 0}},
        {"  56,38.1,132.0,4\r", {56, 38, 1, 132, 0, 0, 4, 0}},
        {"300,1.70000,2.3,5", {44, 1, 4464, 2, 0, 3, 5, 0}},  // each field at its own width
        {"4,7.0", {4, 7, 0, 0, 0, 0, 0, 0}},                  // missing fields read 0
    };
    for (const Case& c : cases) {
        // A new table for each line, so the count of 1 also shows that the comment line made no
        // row.
        CqxAliasTables t;
        const std::string text = std::string("// comment\n") + c.line + "\n";
        ASSERT_TRUE(t.ParseText(text.data(), text.size(), true)) << c.line;
        ASSERT_EQ(t.RowCount(), 1u) << c.line;
        const AliasRow r = t.Row(0);
        EXPECT_EQ(r.appType, c.row.appType) << c.line;
        EXPECT_EQ(r.curArray, c.row.curArray) << c.line;
        EXPECT_EQ(r.curIndex, c.row.curIndex) << c.line;
        EXPECT_EQ(r.oldArray, c.row.oldArray) << c.line;
        EXPECT_EQ(r.oldIndex, c.row.oldIndex) << c.line;
        EXPECT_EQ(r.regType, c.row.regType) << c.line;
    }
    // No row lines: a rebuild keeps nothing and answers false.
    CqxAliasTables t;
    // A size line alone is not a row, so the parse still answers false.
    const std::string none = "// nothing\n#9998,4\n";
    EXPECT_FALSE(t.ParseText(none.data(), none.size(), true));
}

TEST(AliasTables, MapAndTextLines)
{
    CqxAliasTables t;
    // Lines with # fill the app map and lines with ! the texts. Slot 40 lies past the map of 30
    // and type 300 past the type texts; neither keeps the rest from being read.
    const std::string text =
        "#9998,30\n#3,77\n#40,5\n!9998,12-34x,Flash\n!9999,5678,Hardware\n!15,2103-100\n!300,99\n4,3.0,3.0,7\n"
        "#9998,4000000000\n";
    ASSERT_TRUE(t.ParseText(text.data(), text.size(), true));
    // The last size line makes a new map, never larger than old app numbers go.
    EXPECT_EQ(t.MapSize(), kAliasMapMax);
    CqxAliasTables u;
    // Cut before the last size line, because that line replaces the map and would wipe out the
    // entry 3,77.
    const std::string first = text.substr(0, text.rfind("#9998"));
    ASSERT_TRUE(u.ParseText(first.data(), first.size(), true));
    EXPECT_EQ(u.MapSize(), 30u);
    EXPECT_EQ(Get16(u, 8, 3), 77);
    // Slot 29 is the last of the 30 and had no line of its own.
    EXPECT_EQ(static_cast<uint16_t>(Get16(u, 8, 29)), kAliasUnmapped);
    EXPECT_EQ(u.FlashText(), "12-34");  // digits and '-' only
    EXPECT_EQ(u.HardwareText(), "5678");
    EXPECT_EQ(u.TypeText(15), "2103-100");
}

TEST(AliasTables, TableRegisters)
{
    CqxAliasTables t;
    t.BuildDefaults();
    uint8_t flags = 1;
    uint32_t action = 0;
    const int16_t thirty = 30;
    ASSERT_EQ(t.Set(8, kAliasRegMapSize, &thirty, 2, &flags, &action), 2);
    EXPECT_EQ(t.MapSize(), 30u);
    // Writing the size starts an empty map: even slots 0 and 1, mapped by the defaults, are gone.
    for (uint16_t a = 0; a < 30; ++a)
        EXPECT_EQ(static_cast<uint16_t>(Get16(t, 8, a)), kAliasUnmapped);
    // Beyond the map and the rows: nothing to read, nothing taken.
    int16_t v = 0;
    // 30 is the first slot past the map and 375 the first row past the table. A return of 0 bytes
    // means refused.
    EXPECT_EQ(t.Get(8, 30, 1, &v, 2), 0);
    EXPECT_EQ(t.Set(8, 30, &thirty, 2, &flags, &action), 0);
    EXPECT_EQ(t.Get(9, 375, 1, &v, 2), 0);
    EXPECT_EQ(t.Set(9, 375, &thirty, 2, &flags, &action), 0);
    // Row fields.
    const uint16_t index = 61000;
    // Array 14 is the old index column, one element per row. The 61000 is not kept as written but
    // reads back as the wildcard.
    ASSERT_EQ(t.Set(14, 0, &index, 2, &flags, &action), 2);
    EXPECT_EQ(t.Row(0).oldIndex, kAliasAnyIndex);
    uint8_t type = 0;
    // Array 12 is the register type column, one byte wide.
    ASSERT_EQ(t.Get(12, 0, 1, &type, 1), 1);
    EXPECT_EQ(type, RegTypeFLOAT);
    // The flags.
    const int16_t one = 1;
    ASSERT_EQ(t.Set(8, kAliasRegHide, &one, 2, &flags, &action), 2);
    // Hide is bit 2 and on is bit 1, so 1 becomes 3. The flags live in the caller's variable, and
    // Set changes them through the pointer.
    EXPECT_EQ(flags, 3);
    // A flag reads back as its bit, 2, not as the 1 that was written.
    EXPECT_EQ(Get16(t, 8, kAliasRegHide, flags), 2);
    const int16_t zero = 0;
    ASSERT_EQ(t.Set(8, kAliasRegOn, &zero, 2, &flags, &action), 2);
    // Clearing the on bit takes 3 to 2 and leaves hide set. The action bits tell the caller what
    // to do next, here to prepare again.
    EXPECT_EQ(flags, 2);
    EXPECT_NE(action & CqxAliasTables::kPrepare, 0u);
    // Texts.
    char text[65] = "2103999-002";
    // Texts move as full 65-byte buffers; the initializer fills the rest of the array with zeros.
    ASSERT_EQ(t.Set(15, kAliasRegFlash, text, sizeof text, &flags, &action), 65);
    EXPECT_EQ(t.FlashText(), "2103999-002");
    EXPECT_EQ(t.Set(15, 4, text, sizeof text, &flags, &action), 0);  // type texts are read only
}

TEST(AliasTables, NothingTranslatesWhenOffOrUnmapped)
{
    CqxAliasTables t;
    t.BuildDefaults();
    // App 20, array 3, index 2. The default map sends app 20 to 51, so the slot is filled and the
    // refusals below have other causes.
    const Register old{20, 3, 2};
    // Aliases off.
    AliasTranslation r = t.Translate(old, 0);
    EXPECT_FALSE(r.mapped);
    EXPECT_EQ(r.reg.app, 20);
    // No app table here: every map value lies past the slots.
    r = t.Translate(old, 1);
    EXPECT_FALSE(r.mapped);
    EXPECT_EQ(r.reg.app, 20);
    // App 20 has a map entry but no usable slot, while 24 is the first number past the map; both
    // answer -1.
    EXPECT_EQ(t.MappedApp(20), -1);
    EXPECT_EQ(t.MappedApp(24), -1);
    EXPECT_EQ(AliasTypeSize(RegTypeSTRING), 65);
    // Size 0 stands for the types that have no alias size, such as structures and doubles.
    EXPECT_EQ(AliasTypeSize(RegTypeSTRUCT), 0);
    EXPECT_EQ(AliasTypeSize(RegTypeDOUBLE), 0);
    EXPECT_EQ(AliasTypeSize(RegTypeDO), 1);
}

}  // namespace
}  // namespace qx::test
