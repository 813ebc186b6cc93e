// The Display app's registers: group and item counts that make, cut and
// delete files, the list-indexed fields, renames, the find and the state.
#include <cstring>

#include "DisplayFixture.h"

namespace qx::displaytest {
namespace {

// Drives the display through its registers and checks the effect on the group files, the
// configuration file and the current item. A test writes its files, calls Start, then sets and
// reads registers through the fixture's helpers, where a write returns the register's size when
// taken and 0 when refused. No test here runs a display cycle, so results are read back from
// registers and files rather than the screen. The expected sizes follow one layout, a 29-byte
// group header and 81 bytes an item, so two items make 29 + 2 * 81 = 191 bytes.
constexpr Register kValue0{kValueSlot, 0, 0};

// Item i is labelled "ITEM i" and shows register 4.0.i, so a label or an address found later tells
// which item it came from.
std::vector<DisplayItem> Items(int n)
{
    std::vector<DisplayItem> v;
    for (int i = 0; i < n; ++i)
        v.push_back(Item(("ITEM " + std::to_string(i)).c_str(), Register{kValueSlot, 0, static_cast<uint16_t>(i)}));
    return v;
}

TEST_F(DisplayTest, GroupCountWritesMakeAndDeleteGroupFiles)
{
    WriteGroup("Grp00001.dg", GroupBytes("Main", Items(4)));
    Start();
    // One file exists, so a count of 3 has to make two more, and both must be on disk when the
    // write returns.
    ASSERT_EQ(Set<uint8_t>(0, 0, 3), 1);
    EXPECT_EQ(Get<uint8_t>(0, 0), 3);
    for (const char* name : {"Grp00002.dg", "Grp00003.dg"}) {
        SCOPED_TRACE(name);
        const std::string f = GroupFile(name);
        ASSERT_EQ(f.size(), 191u);
        EXPECT_EQ(f.substr(0, 3), std::string("\x02\x03\x00", 3));
        EXPECT_EQ(f[28], 3);
        EXPECT_EQ(f.substr(29 + 1, 10), "DATE/TIME ");
        EXPECT_EQ(f.substr(29 + 81 + 1, 6), std::string("Spare\0", 6));
    }
    EXPECT_EQ(Text(255, 2), "Display Group 3");
    // 9.0 counts the items over the groups: 4 in Main and 2 in each new one.
    EXPECT_EQ(Get<uint16_t>(9, 0), 8);
    // A file of the name that exists already is kept.
    const std::string mine = GroupBytes("Mine", Items(1));
    WriteGroup("Grp00004.dg", mine);
    ASSERT_EQ(Set<uint8_t>(254, 0, 4), 1);
    EXPECT_EQ(Get<uint8_t>(254, 0), 4);
    EXPECT_EQ(Text(255, 3), "Mine");
    EXPECT_EQ(GroupFile("Grp00004.dg"), mine);
    // Fewer groups: the last files of the list go.
    ASSERT_EQ(Set<uint8_t>(0, 2, 3), 1);
    ASSERT_EQ(Set<uint8_t>(0, 0, 2), 1);
    EXPECT_EQ(Get<uint8_t>(0, 0), 2);
    // Group index 3 was made current before the cut; its file is gone, so the current group falls
    // back to 0.
    EXPECT_EQ(Get<uint8_t>(0, 2), 0);
    EXPECT_FALSE(GroupExists("Grp00003.dg"));
    EXPECT_FALSE(GroupExists("Grp00004.dg"));
    EXPECT_TRUE(GroupExists("Grp00002.dg"));
}

// The item count has two ways in: 0.1 acts on the current group, 254.n on group n counted from
// one, with 254.0 left for the group count.
TEST_F(DisplayTest, ItemCountWritesCutAndGrowTheGroupFile)
{
    WriteGroup("Grp00001.dg", GroupBytes("Main", Items(4)));
    WriteGroup("Grp00002.dg", GroupBytes("Two", Items(2)));
    Start();
    ASSERT_EQ(Set<uint8_t>(0, 1, 1), 1);
    EXPECT_EQ(GroupFile("Grp00001.dg").size(), 110u);
    EXPECT_EQ(Get<uint8_t>(0, 1), 1);
    ASSERT_EQ(Set<uint8_t>(254, 2, 4), 1);
    const std::string f = GroupFile("Grp00002.dg");
    ASSERT_EQ(f.size(), 29u + 4 * 81);
    EXPECT_EQ(f.substr(29 + 1, 6), "ITEM 0");
    // Growing from 2 to 4 keeps the two old items in place and puts the spares behind them.
    EXPECT_EQ(f.substr(29 + 2 * 81 + 1, 6), std::string("Spare\0", 6));
    EXPECT_EQ(f.substr(29 + 3 * 81 + 1, 6), std::string("Spare\0", 6));
    EXPECT_EQ(Get<uint8_t>(254, 2), 4);
    EXPECT_EQ(Get<uint8_t>(254, 1), 1);
    // 0 is ignored; a group that does not exist is refused.
    EXPECT_EQ(Set<uint8_t>(254, 2, 0), 1);
    // The write of 0 returned its size as if taken, so the unchanged count is the proof that it
    // did nothing.
    EXPECT_EQ(Get<uint8_t>(254, 2), 4);
    EXPECT_EQ(Set<uint8_t>(254, 3, 1), 0);
}

// An index is list * 256 + position. List 0 holds the groups, and list n the items of group n
// counted from one, so 256 is the first item of the first group and 257 its second.
TEST_F(DisplayTest, ListIndexesNameGroupsInListZeroAndItemsInTheirGroupsList)
{
    std::vector<DisplayItem> items = Items(2);
    items[0].dwell = 9;
    items[1].kind = 2;
    items[1].highLimit = 12.5f;
    items[1].enumeration = Register{2, 8, 3};
    WriteGroup("Grp00001.dg", GroupBytes("Main", items, 3));
    Start();
    uint8_t b = 0;
    EXPECT_EQ(AppRegisterGet(kDisplaySlot, 10, 0, &b, 1), 0);
    EXPECT_EQ(Get<uint8_t>(11, 0), 3);
    EXPECT_EQ(Get<uint8_t>(10, 256), 9);
    EXPECT_EQ(Get<uint8_t>(20, 257), 2);
    EXPECT_EQ(Get<float>(30, 257), 12.5f);
    EXPECT_EQ(Get<Register>(32, 257), (Register{2, 8, 3}));
    EXPECT_EQ(Get<Register>(31, 257), (Register{kValueSlot, 0, 1}));
    // With one group of two items these name nothing: 258 is a third item, 512 and 254.2 a second
    // group, 12.1 and 255.1 a second entry in list 0. 28.0 asks for an item field in list 0, and
    // array 40 does not exist.
    struct Refused {
        uint8_t array;
        uint16_t index;
    } refused[] = {{10, 258}, {10, 512}, {12, 1}, {28, 0}, {255, 1}, {40, 256}, {254, 2}};
    for (const Refused& r : refused) {
        uint8_t out[65] = {};
        EXPECT_EQ(AppRegisterGet(kDisplaySlot, r.array, r.index, out, sizeof out), 0) << int(r.array) << "." << r.index;
    }
    EXPECT_EQ(AppRegisterGetType(kDisplaySlot, 40), RegTypeInvalid);
    EXPECT_EQ(AppRegisterGetSize(kDisplaySlot, 255), 65);
    // Writes mark the item and its group; the save writes them.
    ASSERT_EQ(Set<float>(29, 256, -3.0f), 4);
    ASSERT_EQ(Set<Register>(33, 256, Register{4, 0, 7}), 4);
    ASSERT_EQ(SetText(27, 256, "psi and more than fifteen"), 65);
    // A field write changes the item in memory; without this call the file read next would still
    // hold the old bytes.
    display->SaveDirtyGroups();
    const std::string f = GroupFile("Grp00001.dg");
    float low;
    std::memcpy(&low, f.data() + 29 + 68, 4);
    EXPECT_EQ(low, -3.0f);
    // Register 4.0.7 is stored as app, array and a two-byte index with the low byte first.
    EXPECT_EQ(f.substr(29 + 60, 4), std::string("\x04\x00\x07\x00", 4));
    // The text field holds 15 characters without an end zero, so the longer text is cut, in the
    // file and when read back.
    EXPECT_EQ(f.substr(29 + 28, 15), "psi and more th");
    EXPECT_EQ(Text(27, 256), "psi and more th");
}

TEST_F(DisplayTest, TheStateAndTheCurrentItemAreRegisters)
{
    WriteGroup("Grp00001.dg", GroupBytes("Main", Items(3)));
    WriteGroup("Grp00002.dg", GroupBytes("Other", Items(2)));
    Start();
    EXPECT_EQ(Text(1, 0), "Grp00001.dg");
    EXPECT_EQ(Text(1, 4), "Main");
    EXPECT_EQ(Get<uint8_t>(0, 3), 1);
    // 0.3 counts items from one while 0.2 counts groups from zero: writing 3 selects "ITEM 2" and
    // also sets the hold.
    ASSERT_EQ(Set<uint8_t>(0, 3, 3), 1);
    EXPECT_EQ(Text(1, 1), "ITEM 2");
    EXPECT_EQ(Get<uint8_t>(0, 4), 1);  // held
    ASSERT_EQ(Set<uint8_t>(0, 2, 1), 1);
    EXPECT_EQ(Text(1, 4), "Other");
    EXPECT_EQ(Get<uint8_t>(0, 3), 1);
    // The find: the first item that shows the address.
    ASSERT_EQ(Set<Register>(4, 5, Register{kValueSlot, 0, 2}), 4);
    EXPECT_EQ(Get<uint8_t>(0, 2), 0);
    EXPECT_EQ(Get<uint8_t>(0, 3), 3);
    // An address that no item shows is still taken as a write, but the current item stays where it
    // was.
    ASSERT_EQ(Set<Register>(4, 5, Register{9, 9, 9}), 4);
    EXPECT_EQ(Get<uint8_t>(0, 3), 3);
    // Width and decimals as text.
    ASSERT_EQ(SetText(1, 3, "-7.3"), 65);
    EXPECT_EQ(Text(1, 3), "-7.3");
    // The text needs both parts, width and decimals with a dot between; a refused text leaves the
    // old pair.
    EXPECT_EQ(SetText(1, 3, "12"), 0);
    EXPECT_EQ(Text(1, 3), "-7.3");
    // Settings go to the configuration at once.
    ASSERT_EQ(Set<uint32_t>(5, 0, 45), 4);
    ASSERT_EQ(Set<uint8_t>(2, 17, 20), 1);
    ASSERT_EQ(Set<uint16_t>(9, 2, 500), 2);
    ASSERT_EQ(Set<Register>(4, 3, Register{4, 1, 2}), 4);
    const std::string cfg = root.read("/qxData/Display/Display.cfg");
    // A 3-byte header and 100 bytes of settings; the offsets below are written as 3 + the place in
    // the settings. 45 is stored as 2d 00 00 00 and 500 as f4 01, low byte first.
    ASSERT_EQ(cfg.size(), 103u);
    EXPECT_EQ(cfg.substr(3 + 76, 8), std::string("\x2d\x00\x00\x00\x04\x01\x02\x00", 8));
    EXPECT_EQ(static_cast<uint8_t>(cfg[3 + 89]), 20);
    EXPECT_EQ(cfg.substr(3 + 96, 2), std::string("\xf4\x01", 2));
    EXPECT_EQ(Get<uint16_t>(9, 3), 48);
    EXPECT_EQ(Get<uint8_t>(2, 19), 24);
    EXPECT_EQ(Set<uint8_t>(2, 19, 30), 0);
    EXPECT_EQ(Text(8, 4), "Open");
    EXPECT_EQ(Text(8, 47), "Low");
    EXPECT_EQ(Text(8, 48), "<none>");
}

// Both name registers are tried, 27.0 for the first group in the list and 1.0 for the current one.
// A refusal must leave the files as they were, including the one beside the display's directory
// that "..\\Other.dg" points at. "Main.DG" shows that the ending is compared by case.
TEST_F(DisplayTest, ARenameTakesOnlyAPlainGroupFileNameAndNeverOverwrites)
{
    const std::string main = GroupBytes("Main", Items(1));
    WriteGroup("Grp00001.dg", main);
    WriteGroup("Grp00002.dg", GroupBytes("Two", Items(1)));
    root.write("/qxData/Other.dg", "outside");
    Start();
    const char* refused[] = {"..\\Other.dg", "../Other.dg", "sub\\x.dg", "C:x.dg", ".", "..", ".hidden.dg",
                             "name.txt",    "",            ".dg",       "Grp00002.dg", "a*.dg", "dg",
                             "Main.DG"};
    for (const char* name : refused) {
        EXPECT_EQ(SetText(27, 0, name), 0) << name;
        EXPECT_EQ(SetText(1, 0, name), 0) << name;
    }
    EXPECT_EQ(GroupFile("Grp00001.dg"), main);
    EXPECT_EQ(root.read("/qxData/Other.dg"), "outside");
    EXPECT_EQ(Text(27, 0), "Grp00001.dg");
    ASSERT_EQ(SetText(27, 0, "Main.dg"), 65);
    EXPECT_FALSE(GroupExists("Grp00001.dg"));
    EXPECT_EQ(GroupFile("Main.dg"), main);
    EXPECT_EQ(Get<uint8_t>(0, 0), 2);
    // The list is in order of file name, so the renamed group moves from place 0 to place 1. An
    // index kept from before a rename may name another group.
    EXPECT_EQ(Text(27, 0), "Grp00002.dg");
    EXPECT_EQ(Text(27, 1), "Main.dg");
}

// 6.5 = 7 ties place 5 to app 7. A write to array 7 goes by app number, so 7.7 = 3 sets app 7's
// code, while a read goes by place and finds it at 7.5. Place 4 has no code and reads 255; places
// end at 7.
TEST_F(DisplayTest, AnnunciatorCodesAreWrittenByAppNumber)
{
    Start();
    ASSERT_EQ(Set<uint8_t>(6, 5, 7), 1);
    ASSERT_EQ(Set<uint8_t>(7, 7, 3), 1);
    EXPECT_EQ(Get<uint8_t>(7, 5), 3);
    EXPECT_EQ(Get<uint8_t>(7, 4), 255);
    EXPECT_EQ(Set<uint8_t>(6, 8, 1), 0);
    uint8_t b = 0;
    EXPECT_EQ(AppRegisterGet(kDisplaySlot, 7, 8, &b, 1), 0);
}

}  // namespace
}  // namespace qx::displaytest
