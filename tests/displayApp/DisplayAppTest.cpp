// The Display app's files, scroll and drawing, run cycle by cycle.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "DisplayFixture.h"
#include "qxCommon/AppLock.h"

namespace qx::displaytest {
namespace {

// The register most items show; SetValue(0, v) sets its value. kValueSlot is 4, so its address as
// text is 4.0.0.
constexpr Register kValue0{kValueSlot, 0, 0};

TEST_F(DisplayTest, WithoutGroupFilesTheDateAndTimeIsShownAndTheConfigurationWritten)
{
    Start();
    const std::string cfg = root.read("/qxData/Display/Display.cfg");
    // A 3-byte file header followed by 100 bytes of DisplayConfig.
    ASSERT_EQ(cfg.size(), 103u);
    // The explicit length keeps the trailing zero byte, which a plain C string would lose.
    EXPECT_EQ(cfg.substr(0, 3), std::string("\x02\x03\x00", 3));
    EXPECT_EQ(cfg.substr(3 + 65, 8), std::string(8, '\xFF'));  // no annunciator bound
    Cycle();
    const std::string date = DateText();
    ASSERT_EQ(date.size(), 17u);
    EXPECT_EQ(LcdLine(0).substr(0, 20), "DATE/TIME           ");
    EXPECT_EQ(LcdLine(1).substr(0, 17), date);
    EXPECT_EQ(Text(1, 5), "DATE/TIME " + std::string(14, ' '));
    EXPECT_EQ(Get<uint8_t>(0, 0), 0);
    // The directory is looked at again in every cycle while nothing is loaded.
    WriteGroup("Grp00001.dg", GroupBytes("Main", {Item("FLOW", kValue0)}));
    Cycle();
    EXPECT_EQ(Get<uint8_t>(0, 0), 1);
}

// Defaults are applied field by field: the short intervals become 60 and the zero timeout 30,
// while the annunciator binding stored in the same file is kept.
TEST_F(DisplayTest, StoredIntervalsBelowFiveAndAZeroTimeoutTakeTheirDefaults)
{
    DisplayConfig c = DefaultDisplayConfig();
    c.saveInterval = 4;
    c.reloadInterval = 0;
    c.holdTimeout = 0;
    c.annunciatorApps[3] = 7;
    const FileHeader3 h{2, 3};
    std::string bytes(reinterpret_cast<const char*>(&h), 3);
    bytes.append(reinterpret_cast<const char*>(&c), sizeof c);
    // The file has to be in place before Start, which reads the configuration.
    root.write("/qxData/Display/Display.cfg", bytes);
    Start();
    EXPECT_EQ(Get<uint8_t>(2, 17), 60);
    EXPECT_EQ(Get<uint8_t>(2, 18), 60);
    EXPECT_EQ(Get<uint32_t>(5, 0), 30u);
    EXPECT_EQ(Get<uint8_t>(6, 3), 7);
    EXPECT_EQ(Get<uint8_t>(6, 4), 255);
}

// A group file is a 29-byte header (3 bytes, a 25-byte name and a flag byte) followed by items of
// 81 bytes each. A file that does not hold at least one whole item takes no group number.
TEST_F(DisplayTest, GroupsAreTheDgFilesSortedAndFilesWithoutItemsAreDropped)
{
    // Written in the reverse of the expected order, so that the result shows the sorting.
    WriteGroup("b.dg", GroupBytes("Second", {Item("B1", kValue0), Item("B2", kValue0)}));
    WriteGroup("A.dg", GroupBytes("First", {Item("A1", kValue0)}));
    WriteGroup("C.dg", GroupBytes("Empty", {}));             // 29 bytes, no item
    WriteGroup("D.dg", GroupBytes("Short", {}).substr(0, 20));  // no header
    // One byte short of a whole item, so this file is dropped like the one with no item at all.
    WriteGroup("E.dg", GroupBytes("Cut", {Item("E1", kValue0)}).substr(0, 29 + 80));
    WriteGroup("notes.txt", "not a group");
    Start();
    ASSERT_EQ(Get<uint8_t>(0, 0), 2);
    EXPECT_EQ(Text(27, 0), "A.dg");
    EXPECT_EQ(Text(27, 1), "b.dg");
    EXPECT_EQ(Text(255, 1), "Second");
    EXPECT_EQ(Get<uint16_t>(9, 0), 3);
    EXPECT_EQ(Get<uint16_t>(9, 1), 3);
    EXPECT_EQ(Get<uint8_t>(254, 2), 2);
}

// A dwell of 2 gives three cycles and a dwell of 1 gives two, hence AAABB. A dwell of 0 takes an
// item out of the scroll, and so do cleared flags, whatever the dwell.
TEST_F(DisplayTest, TheScrollShowsEachItemForItsDwellPlusOneCycles)
{
    DisplayItem skipped = Item("SKIPPED", kValue0, 0);
    DisplayItem out = Item("NOT IN SCROLL", kValue0, 3);
    out.flags = 0;
    WriteGroup("Grp00001.dg",
               GroupBytes("Main", {Item("ITEM A", kValue0, 2), skipped, Item("ITEM B", kValue0, 1), out}));
    Start();
    std::string seen;
    for (int i = 0; i < 12; ++i) {
        Cycle();
        // Column 5 tells all four labels apart: A and B for the shown items, E or N if one of the
        // other two slipped in.
        seen += LcdLine(0).substr(5, 1);
    }
    EXPECT_EQ(seen, "AAABBAAABBAA");
}

TEST_F(DisplayTest, AGroupOutsideTheScrollIsSkippedAndGroupTitlesShowBetweenScrollGroups)
{
    WriteGroup("Grp00001.dg", GroupBytes("One", {Item("ONE", kValue0, 1)}));
    WriteGroup("Grp00002.dg", GroupBytes("Off", {Item("OFF", kValue0, 1)}, 0));
    WriteGroup("Grp00003.dg", GroupBytes("Three", {Item("THREE", kValue0, 1)}));
    Start();
    std::vector<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        Cycle();
        // Case separates the two kinds of screen: "ONE" is the item's label and "One" the group's
        // title, whose second line carries the file name.
        seen.push_back(LcdLine(0).substr(0, 5) + "|" + LcdLine(1).substr(0, 12));
    }
    // The title takes the first cycle of the group's first item.
    const std::string zero = "        0   ";
    // The title counts towards the dwell: with a dwell of 1 an item has two cycles, one under the
    // title and one of its own. The very first item has no title, since no other group was shown
    // before it.
    const std::vector<std::string> want = {"ONE  |" + zero,         "ONE  |" + zero,
                                           "Three|Grp00003.dg ",    "THREE|" + zero,
                                           "One  |Grp00001.dg ",    "ONE  |" + zero,
                                           "Three|Grp00003.dg ",    "THREE|" + zero};
    EXPECT_EQ(seen, want);
}

TEST_F(DisplayTest, AHeldItemStaysForTheHoldTimeoutAndAdvanceRegistersDriveTheScroll)
{
    WriteGroup("Grp00001.dg", GroupBytes("One", {Item("ITEM A", kValue0, 1), Item("ITEM B", kValue0, 1)}));
    WriteGroup("Grp00002.dg", GroupBytes("Two", {Item("ITEM C", kValue0, 1)}));
    Start();
    auto run = [&](int n) {
        std::string seen;
        for (int i = 0; i < n; ++i) {
            Cycle();
            const std::string line = LcdLine(0);
            // rfind with position 0 is a prefix test, and the letter after "ITEM " names the item.
            seen += line.rfind("ITEM ", 0) == 0 ? line[5] : 'T';  // T: a group title
        }
        return seen;
    };
    // Set returns the number of bytes stored, so 4 here and 1 for a byte register mean success.
    ASSERT_EQ(Set<uint32_t>(5, 0, 2), 4);
    // Item numbers in this register count from 1, so 2 selects the second item.
    ASSERT_EQ(Set<uint8_t>(0, 3, 2), 1);  // item B, held
    // Held, B stays for four cycles instead of the two its dwell gives. After that the scroll runs
    // on by itself, with group titles taking the first cycle of C and of A.
    EXPECT_EQ(run(8), "BBBBTCTA");
    // An item-advance register that is not 0 moves on after one cycle; an
    // item after a group title has had its cycle.
    SetValue(9, 1);
    ASSERT_EQ(Set<uint8_t>(0, 2, 0), 1);
    ASSERT_EQ(Set<uint8_t>(0, 4, 0), 1);
    // The advance setting holds the address of a register, here 4.0.9, which is the one
    // SetValue(9, 1) has just filled.
    ASSERT_EQ(Set<Register>(4, 4, Register{kValueSlot, 0, 9}), 4);
    // A and B get one cycle each. The title of the second group uses up C's cycle and the title of
    // the first uses up A's, so B is the next item seen.
    EXPECT_EQ(run(5), "ABTTB");
    // A group-advance register that is not 0 shows the next group's title.
    SetValue(10, 1);
    ASSERT_EQ(Set<Register>(4, 3, Register{kValueSlot, 0, 10}), 4);
    EXPECT_EQ(run(4), "TTTT");
}

TEST_F(DisplayTest, AGroupFileChangedOnDiskIsReadAgainAtTheReloadInterval)
{
    WriteGroup("Grp00001.dg", GroupBytes("Main", {Item("BEFORE", kValue0)}));
    Start();
    Cycle();
    EXPECT_EQ(LcdLine(0).substr(0, 6), "BEFORE");
    WriteGroup("Grp00001.dg", GroupBytes("Main", {Item("AFTER", kValue0)}));
    // Moving the test clock stands in for waiting. After 30 seconds the old text still shows; at
    // 61 seconds the file is read again, and register 5.3 takes the time of that reading.
    g_clockSeconds += 30;
    Cycle();
    EXPECT_EQ(LcdLine(0).substr(0, 6), "BEFORE");
    g_clockSeconds += 31;
    Cycle();
    EXPECT_EQ(LcdLine(0).substr(0, 6), "AFTER ");
    EXPECT_EQ(Get<uint32_t>(5, 3), static_cast<uint32_t>(g_clockSeconds.load()));
}

// A negative width aligns to the left, and a width of 0 means 9 columns with one decimal, whatever
// the decimals field says. A scale of 0 leaves the value as it is; otherwise it multiplies, as in
// 2.0 * 1.5 = 3.0. A number too long for its width loses its last digits, so 123456 in 4 columns
// reads 1234.
struct NumberCase {
    const char* name;
    float value;
    int8_t width;
    uint8_t decimals;
    float scale;
    const char* shown;  // from the value column on
};

TEST_F(DisplayTest, NumbersAreFormattedByWidthDecimalsAndScale)
{
    const NumberCase cases[] = {
        {"zero without decimals", 0.0f, 9, 2, 0, "        0"},
        {"large by %g", 1234567.0f, 9, 2, 0, "1234567  "},
        {"decimals", 3.14159f, 9, 2, 0, "     3.14"},
        {"left-aligned", 3.14159f, -7, 3, 0, "3.142  "},
        {"width 0: 9 with 1 decimal", 2.5f, 0, 4, 0, "      2.5"},
        {"scaled", 2.0f, 6, 1, 1.5f, "   3.0"},
        {"negative", -12.5f, 5, 1, 0, "-12.5"},
        {"cut to the width", 123456.0f, 4, 2, 0, "1234"},
    };
    WriteGroup("Grp00001.dg", GroupBytes("Main", {Item("N", kValue0)}));
    Start();
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetValue(0, c.value);
        // Index 0x100 is the first item of the first group. The cast keeps the bits of a negative
        // width: -7 is stored as 249 and read back as signed.
        ASSERT_EQ(Set<uint8_t>(18, 0x100, static_cast<uint8_t>(c.width)), 1);
        ASSERT_EQ(Set<uint8_t>(19, 0x100, c.decimals), 1);
        ASSERT_EQ(Set<float>(28, 0x100, c.scale), 4);
        Cycle();
        EXPECT_EQ(LcdLine(1).substr(0, std::strlen(c.shown)), c.shown);
    }
}

TEST_F(DisplayTest, TextsTypesAndEnumerationsAreShownAsText)
{
    // A width of 0 gives a text the full 20 columns left of the annunciator block.
    DisplayItem text = Item("T", Register{kValueSlot, 2, 0}, 5, 0);
    DisplayItem integer = Item("I", Register{kValueSlot, 1, 0}, 5, 6, 0);
    // This item reads a register whose value is itself a register, which is shown in the form
    // app.array.index.
    DisplayItem address = Item("R", Register{kDisplaySlot, 4, 0}, 5, -12);
    DisplayItem enumerated = Item("E", kValue0, 5, -9);
    // The value is added to the index of the first text: 3 + 1 = 4, so a value of 1 shows "Open".
    enumerated.enumeration = Register{kDisplaySlot, 8, 3};  // "Closed", "Open", "Closed"
    // No app runs in slot 9, so the read fails and question marks fill the value, right-aligned in
    // its width.
    DisplayItem unreadable = Item("U", Register{9, 0, 0}, 5, 4);
    WriteGroup("Grp00001.dg", GroupBytes("Main", {text, integer, address, enumerated, unreadable}));
    Start();
    char area[65] = "PUMP A";
    ASSERT_EQ(AppRegisterSet(kValueSlot, 2, 0, area, sizeof area), 65);
    const int16_t minus = -42;
    ASSERT_EQ(AppRegisterSet(kValueSlot, 1, 0, &minus, 2), 2);
    SetValue(0, 1.0f);
    struct Shown {
        uint8_t item;
        std::string line1;
    } cases[] = {{1, "PUMP A" + std::string(14, ' ')},
                 {2, "   -42"},
                 {3, "2.4.0       "},
                 {4, "Open     "},
                 {5, " ???"}};
    for (const Shown& c : cases) {
        SCOPED_TRACE(int(c.item));
        ASSERT_EQ(Set<uint8_t>(0, 3, c.item), 1);
        Cycle();
        EXPECT_EQ(LcdLine(1).substr(0, c.line1.size()), c.line1);
    }
    // A value that cannot name a text shows as the number.
    ASSERT_EQ(Set<uint8_t>(0, 3, 4), 1);
    // A NaN, a number above the 16-bit range and a negative one cannot be turned into a text
    // index, so they have to be caught before the conversion.
    for (float v : {std::nanf(""), 70000.0f, -5.0f}) {
        SetValue(0, v);
        Cycle();
        EXPECT_EQ(LcdLine(1).find("Open"), std::string::npos) << v;
    }
}

TEST_F(DisplayTest, ALabelThatNamesARegisterShowsItsValue)
{
    DisplayItem d = Item("4.0.4", kValue0);
    // Text after the address is not shown: the second label displays only -1.5, without "psi".
    std::memcpy(d.label2, "4.0.5 psi", 9);
    d.label2Column = 12;
    d.label2Row = 1;
    d.decimals = 1;
    WriteGroup("Grp00001.dg", GroupBytes("Main", {d}));
    Start();
    SetValue(4, 42.25f);
    SetValue(5, -1.5f);
    Cycle();
    // 42.25 is exact in binary and lies halfway between two results, so printf-style rounding goes
    // to the even digit and gives 42.2.
    EXPECT_EQ(Text(1, 5), "42.2" + std::string(20, ' '));
    EXPECT_EQ(Text(1, 6).substr(12), "-1.5        ");
}

TEST_F(DisplayTest, LabelsAndNamesOfFullWidthAreReadWithinTheirFields)
{
    DisplayItem d = Item("", kValue0);
    // Filling the whole array leaves no terminating zero, so reading the label as a C string would
    // run on into the next field.
    std::memset(d.label1, 'L', sizeof d.label1);
    std::memset(d.label2, 'M', sizeof d.label2);
    std::string bytes = GroupBytes("", {d});
    // The group name takes 25 bytes after the 3-byte header and gets no terminator either.
    std::memset(&bytes[3], 'N', 25);
    WriteGroup("Grp00001.dg", bytes);
    Start();
    EXPECT_EQ(Text(255, 0x100), std::string(25, 'L'));
    EXPECT_EQ(Text(27, 0x100), std::string(15, 'M'));
    EXPECT_EQ(Text(255, 0), std::string(25, 'N'));
    EXPECT_EQ(Text(1, 1), std::string(25, 'L'));
    EXPECT_EQ(Text(1, 4), std::string(25, 'N'));
    Cycle();
    // Only 20 of the 25 letters are compared, because the annunciator block starts at column 20.
    EXPECT_EQ(LcdLine(0).substr(0, 20), std::string(20, 'L'));
}

TEST_F(DisplayTest, AnAppsStatusCodeAndTheLimitArrowsShowInTheAnnunciatorBlock)
{
    DisplayItem d = Item("LEVEL", kValue0);
    d.lowLimit = 10;
    d.highLimit = 20;
    WriteGroup("Grp00001.dg", GroupBytes("Main", {d}));
    Start();
    // The eight positions run down each column from column 20: position 0 is its upper cell,
    // position 1 the lower one, and position 2 the upper cell of column 21. Binding a position to
    // the display's own slot makes it show the limit arrows.
    ASSERT_EQ(Set<uint8_t>(6, 0, kValueSlot), 1);
    ASSERT_EQ(Set<uint8_t>(6, 1, kDisplaySlot), 1);
    SetValue(0, 15);
    Cycle();
    // 255 stands in the cell until the bound app has set a code.
    EXPECT_EQ(Cell(20, 0), 255);
    values->SetAnnunciator('A');
    // No cycle runs in between: a new status code reaches the screen at once.
    EXPECT_EQ(Cell(20, 0), 'A');
    {
        // While another thread holds the display, an update is dropped at once.
        std::atomic<int> state{0};
        // The state goes from 0 to 1 once the lock is held and to 2 when it may be released.
        std::thread holder([&] {
            AppLockHold lock(display);
            state = 1;
            while (state.load() == 1)
                std::this_thread::yield();
        });
        while (state.load() == 0)
            std::this_thread::yield();
        // The update must not wait for the lock: the holder lets go only after the next line, so a
        // blocking call would hang the test here.
        values->SetAnnunciator('Q');
        state = 2;
        holder.join();
        EXPECT_EQ(Cell(20, 0), 'A');
        values->SetAnnunciator('A');
    }
    EXPECT_EQ(Get<uint8_t>(7, 0), 'A');
    EXPECT_EQ(Cgram(), std::string(reinterpret_cast<const char*>(kAnnunciatorGlyphs), 64));
    struct Limit {
        float value;
        uint8_t code;
    } cases[] = {{25, 1}, {5, 2}, {20, '1'}, {10, '1'}, {20.5f, 1}};
    // The limits themselves are still in range: 20 and 10 show no arrow, while 20.5 and 25 show
    // code 1 and 5 shows code 2.
    for (const Limit& c : cases) {
        SetValue(0, c.value);
        Cycle();
        EXPECT_EQ(Cell(20, 1), c.code) << c.value;
        EXPECT_EQ(Cell(20, 0), 'A');
    }
    // Positions without an app show 255; a bound slot without an app too.
    EXPECT_EQ(Cell(21, 0), 255);
    ASSERT_EQ(Set<uint8_t>(6, 2, 5), 1);
    Cycle();
    EXPECT_EQ(Cell(21, 0), 255);
    // A code written as a register goes to the position bound to that app.
    ASSERT_EQ(Set<uint8_t>(7, kValueSlot, 'Z'), 1);
    EXPECT_EQ(Get<uint8_t>(7, 0), 'Z');
    const std::string cfg = root.read("/qxData/Display/Display.cfg");
    // The three bindings made above are already in the file, although the display has not been
    // stopped.
    EXPECT_EQ(cfg.substr(3 + 65, 3), std::string("\x04\x02\x05", 3));
}

// A graph item on an area of its own: value 1.0.0, limits 0..100.
DisplayItem GraphItem(uint8_t kind, uint8_t mode, uint8_t frame)
{
    DisplayItem d = Item("GRAPH", kValue0);
    // A graph is drawn in the eight user-defined characters of the LCD. Kind 1 lays them out as
    // two rows of four, kind 2 as one row of eight.
    d.kind = kind;
    d.graphMode = mode;
    d.frameBits = frame;
    d.lineWidth = 0;
    d.areaColumn = 16;
    d.lowLimit = 0;
    d.highLimit = 100;
    return d;
}

std::string Hex(const std::string& bytes)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    // Unsigned, because a negative char would shift to a negative index into the digits.
    for (unsigned char c : bytes) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

TEST_F(DisplayTest, ABarGraphAtHalfRangeFillsTheFirstTwelvePoints)
{
    // Worked out by hand: 12 of 24 points, 16 pixels high, a pixel gap
    // after every fifth point, so character columns 0 and 1 are full.
    const char* full = "1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f";
    // The image is the character memory in hex, 16 digits per character. The frame adds the bottom
    // pixel row of the two lower characters that the bar leaves empty.
    struct Case {
        uint8_t frame;
        std::string image;
    } cases[] = {{0, std::string(full) + std::string(64, '0')},
                 {9, std::string(full) + "0000000000000000000000000000001f0000000000000000000000000000001f"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.frame));
        WriteGroup("Grp00001.dg", GroupBytes("Main", {GraphItem(1, kGraphBar, c.frame)}));
        Start();
        SetValue(0, 50);
        Cycle();
        EXPECT_EQ(Hex(Cgram()), c.image);
        // The characters are numbered down each column, so the first two in memory are the upper
        // and lower half of the first column.
        const uint8_t upper[] = {0, 2, 4, 6}, lower[] = {1, 3, 5, 7};
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(Cell(16 + k, 0), upper[k]);
            EXPECT_EQ(Cell(16 + k, 1), lower[k]);
        }
        EXPECT_EQ(LcdLine(0).substr(16, 4), "####");
        // Ends this run so that the next case can rewrite the group file and start afresh.
        Stop();
    }
}

TEST_F(DisplayTest, ATrendGraphDrawsANewSampleAtTheLeftAndShiftsTheOlderRight)
{
    WriteGroup("Grp00001.dg", GroupBytes("Main", {GraphItem(2, kGraphTrend, 0)}));
    Start();
    SetValue(0, 100);
    Cycle();
    // The lowest five bits of a byte are the pixels of a row and 0x10 is the leftmost. A sample of
    // 100 fills the height of 8 rows with a line one pixel wide.
    EXPECT_EQ(Hex(Cgram()), "1010101010101010" + std::string(112, '0'));
    SetValue(0, 0);
    // The older line has moved one pixel right, from 0x10 to 0x08. In the bottom row it joins the
    // new sample: 0x10 + 0x08 = 0x18.
    Cycle();
    // The new 0 is one pixel on the bottom row at the left edge.
    EXPECT_EQ(Hex(Cgram()), "0808080808080818" + std::string(112, '0'));
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(Cell(16 + k, 0), k);
}

TEST_F(DisplayTest, AValueThatIsNoNumberDrawsNoBarAndNoHeight)
{
    // All exponent bits set and a nonzero fraction make this bit pattern a NaN. It is copied as
    // bytes because a numeric conversion of the integer would give an ordinary large number.
    uint32_t notSet = 0x7F800001u;
    float nan;
    std::memcpy(&nan, &notSet, 4);
    const std::string none(128, '0');
    // A level of 0 and a trend sample of 0 are the bottom pixel row.
    std::string bottom1, bottom2;
    // In the two-row layout only the odd characters lie in the lower row, so only they carry the
    // bottom line; in the one-row layout all eight do.
    for (int ch = 0; ch < 8; ++ch) {
        bottom1 += ch % 2 == 1 ? "000000000000001f" : "0000000000000000";
        bottom2 += "000000000000001f";
    }
    struct Case {
        uint8_t kind, mode;
        float low, high;
        std::string image;
    } cases[] = {{1, kGraphBar, 0, 100, none},
                 {2, kGraphBar, 0, 100, none},
                 {1, kGraphBar, nan, nan, none},
                 {1, kGraphLevel, 0, 100, bottom1},
                 {2, kGraphLevel, 50, 150, bottom2},
                 {2, kGraphTrend, 0, 100, "0000000000000010" + std::string(112, '0')}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.mode));
        DisplayItem d = GraphItem(c.kind, c.mode, 0);
        d.lowLimit = c.low;
        d.highLimit = c.high;
        WriteGroup("Grp00001.dg", GroupBytes("Main", {d}));
        Start();
        SetValue(0, nan);
        Cycle();
        const std::string image = Cgram();
        ASSERT_EQ(image.size(), 64u);
        EXPECT_EQ(Hex(image), c.image);
        Stop();
    }
}

TEST_F(DisplayTest, ALevelTakesItsHeightFromTheFractionOfTheRange)
{
    // 100 in 50..150 is half way: 3 of 7 rows above the bottom one.
    DisplayItem d = GraphItem(2, kGraphLevel, 0);
    d.lowLimit = 50;
    d.highLimit = 150;
    WriteGroup("Grp00001.dg", GroupBytes("Main", {d}));
    Start();
    SetValue(0, 100);
    Cycle();
    // (100 - 50) / (150 - 50) = 0.5, and 0.5 * 7 = 3.5 is cut to 3. With the bottom row that makes
    // four filled rows out of eight.
    std::string want;
    for (int ch = 0; ch < 8; ++ch)
        want += "000000001f1f1f1f";
    EXPECT_EQ(Hex(Cgram()), want);
}

TEST_F(DisplayTest, KindsAboveFiveShowTheDefaultAnnunciatorBlockAndNoGraph)
{
    DisplayItem d = GraphItem(9, kGraphBar, 0xFF);
    d.areaColumn = 20;
    WriteGroup("Grp00001.dg", GroupBytes("Main", {d}));
    Start();
    ASSERT_EQ(Set<uint8_t>(6, 1, kDisplaySlot), 1);
    SetValue(0, 500);
    Cycle();
    // The characters still hold the annunciator glyphs, so neither the bar nor the frame bits have
    // drawn over them.
    EXPECT_EQ(Cgram(), std::string(reinterpret_cast<const char*>(kAnnunciatorGlyphs), 64));
    // 500 is above the limit of 100, so the arrow works as it does for an ordinary item.
    EXPECT_EQ(Cell(20, 1), 1);
    EXPECT_EQ(Get<uint8_t>(2, 21), 4);
    EXPECT_EQ(Get<uint8_t>(2, 22), 2);
}

TEST_F(DisplayTest, ChangedItemsAreWrittenBackAtTheSaveAndAtTheEnd)
{
    WriteGroup("Grp00001.dg", GroupBytes("Main", {Item("OLD", kValue0), Item("KEEP", kValue0)}));
    Start();
    ASSERT_EQ(SetText(255, 0x100, "NEW LABEL"), 65);
    // Changing a register alters only the item in memory; the file stays as it was until a save.
    EXPECT_EQ(GroupFile("Grp00001.dg").substr(30, 3), "OLD");
    display->SaveDirtyGroups();
    std::string f = GroupFile("Grp00001.dg");
    ASSERT_EQ(f.size(), 29u + 2 * 81);
    // The label starts at offset 30, one byte into the first item, and the explicit length
    // includes the zero that ends it.
    EXPECT_EQ(f.substr(30, 10), std::string("NEW LABEL\0", 10));
    EXPECT_EQ(f[29 + 80] & 0x20, 0);  // the changed mark is never stored
    ASSERT_EQ(Set<uint8_t>(10, 0x101, 7), 1);
    // No save is called for the second change, so Stop itself has to write it.
    Stop();
    f = GroupFile("Grp00001.dg");
    EXPECT_EQ(f[29 + 81], 7);
    EXPECT_EQ(f.substr(29 + 81 + 1, 4), "KEEP");
}

// Group<number>.dg becomes Grp plus the number in five digits, whatever the case of the old name.
// A name without a number stays, and so does one whose new name is already taken: Group12.dg keeps
// its name and Grp00012.dg its content.
TEST_F(DisplayTest, AVersionOneConfigurationMovesOldGroupNamesWithoutOverwriting)
{
    DisplayConfig c = DefaultDisplayConfig();
    // The second header field is the version; 1 here, against the 3 of a newly written file,
    // triggers the renaming.
    const FileHeader3 h{2, 1};
    std::string bytes(reinterpret_cast<const char*>(&h), 3);
    bytes.append(reinterpret_cast<const char*>(&c), sizeof c);
    root.write("/qxData/Display/Display.cfg", bytes);
    const std::string seven = GroupBytes("Seven", {Item("7", kValue0)});
    WriteGroup("Group7.dg", seven);
    WriteGroup("groupA.dg", GroupBytes("A", {Item("A", kValue0)}));
    WriteGroup("Group12.dg", GroupBytes("Twelve old", {Item("12", kValue0)}));
    WriteGroup("Grp00012.dg", GroupBytes("Twelve", {Item("12", kValue0)}));
    WriteGroup("GROUP1234.dg", GroupBytes("Many", {Item("1234", kValue0)}));
    Start();
    EXPECT_FALSE(GroupExists("Group7.dg"));
    EXPECT_EQ(GroupFile("Grp00007.dg"), seven);
    EXPECT_TRUE(GroupExists("groupA.dg"));
    EXPECT_TRUE(GroupExists("Group12.dg"));
    EXPECT_NE(GroupFile("Grp00012.dg").find("Twelve"), std::string::npos);
    // Both files contain "Twelve", so only the absence of "old" shows that the existing file was
    // not replaced.
    EXPECT_EQ(GroupFile("Grp00012.dg").find("old"), std::string::npos);
    EXPECT_TRUE(GroupExists("Grp01234.dg"));
}

TEST_F(DisplayTest, TheSleepScreenCentresTheDate)
{
    Start();
    display->EnterSleep();
    // On 24 columns the left margin is half the rest, rounded down: (24 - 5) / 2 = 9 for the word
    // and (24 - 17) / 2 = 3 for the date.
    EXPECT_EQ(LcdLine(0), "         SLEEP");
    EXPECT_EQ(LcdLine(1), "   " + DateText());
}

// Calls in between return without trying, even if the device is back. When it returns just after
// the sixth call, it has to wait for the twelfth.
TEST_F(DisplayTest, WithoutTheDeviceTheOpenIsTriedEverySixthCall)
{
    // The device comes back after a call; it opens at the next try.
    struct Case {
        int backAfter;
        int opensAt;
    } cases[] = {{0, 6}, {5, 6}, {6, 12}, {11, 12}, {12, 18}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.backAfter);
        root.write("/dev/lcd/LCD0.missing", "1\n");
        Start();  // the constructor's try
        EXPECT_FALSE(display->IsDeviceOpen());
        // The loop starts at call 1 and cannot cover this case, so the marker file goes before the
        // first call.
        if (c.backAfter == 0)
            std::remove(root.host("/dev/lcd/LCD0.missing").c_str());
        int opened = 0;
        for (int call = 1; call <= 18 && opened == 0; ++call) {
            if (display->OpenDevice())
                opened = call;
            // The removal comes after the call, so a device back after call 5 is found by call 6,
            // and one back after call 6 is not.
            if (call == c.backAfter)
                std::remove(root.host("/dev/lcd/LCD0.missing").c_str());
        }
        EXPECT_EQ(opened, c.opensAt);
        Stop();
    }
}

TEST_F(DisplayTest, ACycleWithoutTheDeviceDrawsNothing)
{
    root.write("/dev/lcd/LCD0.missing", "1\n");
    Start();
    // The false return tells the caller that nothing was drawn, and the LCD output file is not
    // even created.
    EXPECT_FALSE(display->RunCycle());
    EXPECT_FALSE(root.exists("/dev/lcd/LCD0.txt"));
}

}  // namespace
}  // namespace qx::displaytest
