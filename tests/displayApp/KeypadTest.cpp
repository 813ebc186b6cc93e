// The keypad module on the simulated bus (ROOT/dev/kmio/bus1/E0.reg and
// the key codes a test appends to E0.keys), the login, the display modes,
// value entry, the time-out and "Keys.log"; the System app's security
// switch (0.7.3) is the knob ROOT/dev/security/switch.
#include <fstream>

#include "DisplayFixture.h"
#include "qxLog/RingFile.h"

namespace qx::displaytest {
namespace {

// Presses keys by appending their codes to the simulated module's file and serving them in the
// test's own thread, then checks the mode, the access level, the entry text, the screen and the
// key log. Files and the security switch are set before StartWithKeypad, then Login or a first key
// leaves the scroll. The modes appear as numbers: 0 scroll, 1 item hold, 2 group select, 3 value
// edit, 4 security code, 5 group and item entry, 6 register entry. Access level 0 is logged out, 1
// may read and 2 may write.
constexpr const char* kWriteCode = "2468";
constexpr const char* kReadCode = "1357";
// Single keys are kept as strings so that they join with typed text into one sequence for Press.
const std::string kAccept(1, static_cast<char>(kKeyAccept));
const std::string kEscape(1, static_cast<char>(kKeyEscape));
const std::string kGroupItem(1, static_cast<char>(kKeyGroupItem));
const std::string kEnterRegister(1, static_cast<char>(kKeyRegister));
const std::string kMinusKey(1, static_cast<char>(kKeyMinus));

// The value's bytes as they lie in memory, low byte first, which is how ValueApp keeps a register:
// 42 becomes 2A 00.
std::string Le16(int16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
std::string LeFloat(float v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Adds the keypad module, the security switch and the login codes to the display fixture. A module
// is there when its register file exists, so a test without StartWithKeypad runs with none.
class KeypadTest : public DisplayTest {
protected:
    // The base part comes first, as it checks the device and empties the display's directory. Bus
    // files left by an earlier test would make a keypad appear, so they go too.
    void SetUp() override
    {
        DisplayTest::SetUp();
        qx::test::RemoveTree(root.host("/dev/kmio"));
        SetSwitch(false);
        // The device and its System app live for the whole suite, so the codes are set by the
        // first test and still hold in later ones.
        if (!s_codesSet) {
            SetCode(6, kReadCode);
            SetCode(7, kWriteCode);
            s_codesSet = true;
        }
    }
    // The base part deletes the display first, so the switch goes off with no display left
    // running.
    void TearDown() override
    {
        DisplayTest::TearDown();
        SetSwitch(false);
    }
    static inline bool s_codesSet = false;
    static void SetCode(uint16_t index, const char* code)
    {
        // The area is zeroed and one byte longer than the copy, so the text ends in a zero even at
        // 64 characters.
        char area[65] = {};
        std::strncpy(area, code, 64);
        // The register reports 5 bytes taken, not the 65 offered.
        ASSERT_EQ(AppRegisterSet(0, 0, index, area, sizeof area), 5);
    }
    void SetSwitch(bool on) { root.write("/dev/security/switch", on ? "1\n" : "0\n"); }
    void WriteConfig(const DisplayConfig& c)
    {
        // Three header bytes, type 2 and version 3 first, and then the settings as they lie in
        // memory.
        const FileHeader3 h{2, 3};
        std::string bytes(reinterpret_cast<const char*>(&h), 3);
        bytes.append(reinterpret_cast<const char*>(&c), sizeof c);
        root.write("/qxData/Display/Display.cfg", bytes);
    }
    static DisplayConfig LoggingConfig()
    {
        DisplayConfig c = DefaultDisplayConfig();
        // Tests that read "Keys.log" start from these settings, with room for 50 records.
        c.keyLogCapacity = 50;
        return c;
    }
    // The keypad module is there before the display starts.
    void StartWithKeypad()
    {
        // The register file has to exist before Start, because the display looks for the module
        // while it starts.
        root.write("/dev/kmio/bus1/E0.reg", std::string(512, '\0'));
        Start();
        ASSERT_TRUE(display->HasKeypad());
    }
    // Keys pressed, then served as the Display thread does; the keys taken.
    uint32_t Press(const std::string& keys)
    {
        // A report longer than the module's limit loses its tail, so longer input is split into
        // several reports and the counts are added up.
        if (keys.size() > kMaxKeysPerRead)
            return Press(keys.substr(0, kMaxKeysPerRead)) + Press(keys.substr(kMaxKeysPerRead));
        return Report(keys);
    }
    // All keys in one report of the module.
    uint32_t Report(const std::string& keys)
    {
        // The stream is a temporary that closes at the end of this statement, so the keys are in
        // the file before the first ServiceKeys call.
        std::ofstream(root.host("/dev/kmio/bus1/E0.keys"), std::ios::binary | std::ios::app) << keys;
        uint32_t n = 0;
        // Calls that find no key are repeated up to 20 times, and the loop ends at the first call
        // that takes some. A result of 0 therefore means that no call took a key.
        for (int tries = 0; tries < 20 && n == 0; ++tries)
            n = display->ServiceKeys();
        return n;
    }
    // Needs the switch on, since otherwise the first key opens the view without a prompt. The code
    // is judged at its fourth digit, with no accept key after it.
    void Login(const char* code = kWriteCode)
    {
        ASSERT_EQ(Press(kAccept), 1u);
        ASSERT_EQ(display->DisplayMode(), 4);
        ASSERT_EQ(Press(code), 4u);
    }
    // The texts of "Keys.log", one a line, without the time stamps.
    std::string KeysLog() const
    {
        const std::string file = root.read("/qxData/Display/Keys.log");
        std::string lines;
        // Reads whole records in file order and leaves out a short tail. Records without text are
        // skipped, and strnlen is needed because a text that fills its field has no end zero.
        for (size_t at = 0; at + kRingRecordSize <= file.size(); at += kRingRecordSize) {
            AppLogFirstLine r{};
            std::memcpy(&r, file.data() + at, sizeof r);
            const std::string text(r.text, strnlen(r.text, sizeof r.text));
            if (!text.empty())
                lines += text + "\n";
        }
        return lines;
    }
    // An item that may be edited, shown without decimals. A scale of 0 leaves the value unscaled.
    static DisplayItem Editable(Register value, float scale = 0, int8_t width = 9)
    {
        DisplayItem d = Item("Edit me", value, 5, width, 0);
        d.flags |= kItemEditable;
        d.scale = scale;
        return d;
    }
};

// With two groups a login leads to group select. The wrong code is refused at its fourth digit and
// the prompt stays open, so the right code follows without another accept key.
TEST_F(KeypadTest, TheWriteCodeOpensGroupSelectAndAWrongCodeStaysAtThePrompt)
{
    WriteConfig(LoggingConfig());
    WriteGroup("Grp00001.dg", GroupBytes("One", {Item("A", {4, 0, 1})}, 3));
    WriteGroup("Grp00002.dg", GroupBytes("Two", {Item("B", {4, 0, 2})}, 3));
    SetSwitch(true);
    StartWithKeypad();
    ASSERT_EQ(Press(kAccept), 1u);
    EXPECT_EQ(display->DisplayMode(), 4);
    EXPECT_EQ(LcdLine(0), "  Enter Security Code   ");
    ASSERT_EQ(Press("99"), 2u);
    // Typed digits show as stars, centred in the line.
    EXPECT_EQ(LcdLine(1), "          **            ");
    ASSERT_EQ(Press("99"), 2u);
    EXPECT_EQ(display->DisplayMode(), 4);
    EXPECT_EQ(display->AccessLevel(), 0);
    EXPECT_NE(LcdLine(1).find("*Invalid Login*"), std::string::npos) << LcdLine(1);
    ASSERT_EQ(Press(kWriteCode), 4u);
    EXPECT_EQ(display->DisplayMode(), 2);
    EXPECT_EQ(display->AccessLevel(), 2);
    EXPECT_EQ(LcdLine(0).rfind("One", 0), 0u) << LcdLine(0);
    // Escape from group select logs out; the next key asks again.
    ASSERT_EQ(Press(kEscape), 1u);
    EXPECT_EQ(display->DisplayMode(), 0);
    EXPECT_EQ(display->AccessLevel(), 0);
    ASSERT_EQ(Press(kAccept), 1u);
    EXPECT_EQ(display->DisplayMode(), 4);

    const std::string log = KeysLog();
    EXPECT_NE(log.find("*Write Login*"), std::string::npos);
    EXPECT_NE(log.find("*Invalid Login*"), std::string::npos);
    EXPECT_NE(log.find("~"), std::string::npos);
    // The digits of the right and the wrong code must not be in the log, where "~" stands in for
    // them. KeysLog leaves the time stamps out, so their digits cannot spoil the check.
    for (char digit : std::string("2468") + "9")
        EXPECT_EQ(log.find(digit), std::string::npos) << digit;
    EXPECT_EQ(Lcd().find("2468"), std::string::npos);
}

// The read code still lets the edit open; the refusal comes at the accept key.
TEST_F(KeypadTest, AReadCodeGivesNoRightToWrite)
{
    WriteGroup("Grp00001.dg", GroupBytes("One", {Editable({4, 1, 0})}, 3));
    SetSwitch(true);
    StartWithKeypad();
    Login(kReadCode);
    EXPECT_EQ(display->AccessLevel(), 1);
    EXPECT_EQ(display->DisplayMode(), 1);  // one group: item hold
    ASSERT_EQ(Press("=5" + kAccept), 3u);
    EXPECT_EQ(display->EntryText(), "*Invalid*");
    EXPECT_EQ(display->DisplayMode(), 3);
    // The test never set this register. ValueApp filled it with two zero bytes when it was read,
    // and the refused 5 has not replaced them.
    EXPECT_EQ(values->values[1 * 65536], Le16(0));
}

// One entry typed into an edit. A refused case leaves the stored bytes empty here, as the test
// then compares with the bytes from before.
struct EditCase {
    const char* what;
    Register value;
    float scale;
    const char* typed;
    bool accepted;
    std::string stored;  // the register's bytes after an accepted entry
};


TEST_F(KeypadTest, AnAcceptedEntryIsParsedByTypeScaledAndWrittenOrRefused)
{
    // The typed number is divided by the scale and the result must fit the type: 100 / 10 stores
    // 10 and 3 / 2 stores 1.5. 200 / 0.1 is 2000, too much for a byte, and 100 / 0.001 is 100000,
    // too much for 16 bits, though both typed numbers would fit.
    const EditCase cases[] = {
        {"SINT scale 10", {4, 1, 0}, 10, "100", true, Le16(10)},
        {"SINT negative", {4, 1, 0}, 0, "-32768", true, Le16(-32768)},
        {"SINT above range", {4, 1, 0}, 0, "32768", false, ""},
        {"UCHAR above range", {4, 3, 0}, 0, "300", false, ""},
        {"UCHAR", {4, 3, 0}, 0, "255", true, std::string(1, '\xFF')},
        {"UCHAR trailing text", {4, 3, 0}, 0, "12x", false, ""},
        {"SINT trailing text", {4, 1, 0}, 0, "12x", false, ""},
        {"FLOAT trailing text", {4, 0, 0}, 0, "12x", false, ""},
        {"FLOAT scale 2", {4, 0, 0}, 2, "3", true, LeFloat(1.5f)},
        {"UCHAR scaled out of range", {4, 3, 0}, 0.1f, "200", false, ""},
        {"SINT scaled out of range", {4, 1, 0}, 0.001f, "100", false, ""},
        {"empty", {4, 1, 0}, 0, "", false, ""},
    };
    int n = 0;
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case gets a new display: the old one is deleted before its directory and the bus
        // files go, and the slot is free for the next Start.
        Stop();
        values->values.clear();
        qx::test::RemoveTree(root.host("/qxData/Display"));
        qx::test::RemoveTree(root.host("/dev/kmio"));
        // Bytes of 07 in the register's own size differ from zero and from every accepted result,
        // so a refused entry that wrote anything would show.
        const std::string before(static_cast<size_t>(AppRegisterGetSize(4, c.value.array, 0)), '\x07');
        values->values[c.value.array * 65536 + c.value.index] = before;
        WriteGroup("Grp00001.dg", GroupBytes("One", {Editable(c.value, c.scale)}, 3));
        SetSwitch(true);
        StartWithKeypad();
        Login();
        ASSERT_EQ(display->DisplayMode(), 1);
        const std::string keys = std::string("=") + c.typed + kAccept;
        ASSERT_EQ(Press(keys), keys.size());
        // A find does not create the entry, as indexing the map would, so a missing register is
        // told apart from an empty one.
        const auto stored = values->values.find(c.value.array * 65536 + c.value.index);
        if (c.accepted) {
            EXPECT_EQ(display->DisplayMode(), 1);
            ASSERT_NE(stored, values->values.end());
            EXPECT_EQ(stored->second, c.stored);
        } else {
            EXPECT_EQ(display->DisplayMode(), 3);
            EXPECT_EQ(display->EntryText(), "*Invalid*");
            EXPECT_NE(LcdLine(1).find("*Invalid*"), std::string::npos) << LcdLine(1);
            ASSERT_NE(stored, values->values.end());
            EXPECT_EQ(stored->second, before);
        }
        ++n;
    }
    // Shows that the loop went through the whole table; a case added there has to be counted here.
    EXPECT_EQ(n, 12);
}

// Both numbers count from one, while the display's own indexes count from zero, so "2.2" gives
// group 1 and item 1.
TEST_F(KeypadTest, GroupItemEntryCountsFromOneAndRefusesWhatNamesNothing)
{
    WriteGroup("Grp00001.dg", GroupBytes("One", {Item("A", {4, 0, 1})}, 3));
    WriteGroup("Grp00002.dg", GroupBytes("Two", {Item("B", {4, 0, 2}), Item("C", {4, 0, 3})}, 3));
    StartWithKeypad();  // security switch off: the first key opens group select
    ASSERT_EQ(Press(kAccept), 1u);
    ASSERT_EQ(display->AccessLevel(), 2);
    // 2.3 is past the two items of group 2, 3.1 past the last group, and a 0 in either part names
    // nothing; the others are not two plain numbers with one dot. After a refusal the mode stays
    // 5, and the next group and item key starts a fresh entry.
    for (const char* bad : {"2.3", "0.1", "1.0", "3.1", "2.", ".2", "x", "2.2.", "-1.1"}) {
        SCOPED_TRACE(bad);
        const std::string keys = kGroupItem + bad + kAccept;
        ASSERT_EQ(Press(keys), keys.size());
        EXPECT_EQ(display->DisplayMode(), 5);
        EXPECT_EQ(display->EntryText(), "*Invalid*");
    }
    ASSERT_EQ(Press(kGroupItem), 1u);
    EXPECT_EQ(LcdLine(0), "    Enter Group.Item    ");
    ASSERT_EQ(Press("2.2" + kAccept), 4u);
    EXPECT_EQ(display->DisplayMode(), 1);
    EXPECT_EQ(display->CurrentGroup(), 1);
    EXPECT_EQ(display->CurrentItemIndex(), 1);
}

// With an enumeration register (the display's own texts 8.0 "Disabled",
// 8.1 "Enabled") the edit shows the text of the edit value behind the '='
// and the steps show the texts, not numbers.
TEST_F(KeypadTest, AnEditWithAnEnumerationRegisterShowsItsTexts)
{
    values->values[3 * 65536 + 0] = std::string(1, '\x01');
    DisplayItem item = Editable({4, 3, 0});
    // The value is added to the register's index: 1 picks 8.1, "Enabled", and 0 picks 8.0.
    item.enumeration = {2, 8, 0};
    item.lowLimit = 0;
    item.highLimit = 1;
    WriteGroup("Grp00001.dg", GroupBytes("One", {item}, 3));
    StartWithKeypad();
    ASSERT_EQ(Press(kAccept + "="), 2u);
    ASSERT_EQ(display->DisplayMode(), 3);
    // The current text is drawn behind the '=' but is not yet part of the entry; a step puts it
    // there.
    EXPECT_EQ(display->EntryText(), "=");
    EXPECT_NE(LcdLine(1).find("=Enabled"), std::string::npos) << LcdLine(1);
    // The value is already at the high limit of 1, so a step up goes round to the low limit 0.
    ASSERT_EQ(Press(std::string(1, static_cast<char>(kKeyUp))), 1u);
    EXPECT_EQ(display->EntryText(), "=Disabled");
    EXPECT_NE(LcdLine(1).find("=Disabled"), std::string::npos) << LcdLine(1);
}

// The '=' counts as one of the 64 characters. With 63 digits the entry is full, so the minus goes
// in behind the '=' and pushes out the last digit. A second minus takes the sign away, but the
// lost digit does not return, which leaves 63 characters and room for one more.
TEST_F(KeypadTest, MinusKeepsTheEntryWithinSixtyFourCharacters)
{
    WriteGroup("Grp00001.dg", GroupBytes("One", {Editable({4, 1, 0}, 0, 100)}, 3));
    StartWithKeypad();
    ASSERT_EQ(Press(kAccept + "="), 2u);
    ASSERT_EQ(display->DisplayMode(), 3);
    ASSERT_EQ(Press(std::string(63, '7')), 63u);
    ASSERT_EQ(display->EntryText(), "=" + std::string(63, '7'));
    ASSERT_EQ(Press(kMinusKey), 1u);
    EXPECT_EQ(display->EntryText(), "=-" + std::string(62, '7'));
    ASSERT_EQ(Press(kMinusKey), 1u);
    EXPECT_EQ(display->EntryText(), "=" + std::string(62, '7'));
    // The 65th character starts a new entry.
    ASSERT_EQ(Press("77"), 2u);
    EXPECT_EQ(display->EntryText(), "7");
}

TEST_F(KeypadTest, RegisterEntryShowsAnyRegisterAndIsRefusedUnderTheSwitchWhenConfigured)
{
    values->values[1 * 65536 + 7] = Le16(42);
    StartWithKeypad();
    ASSERT_EQ(Press(kAccept + kEnterRegister), 2u);
    EXPECT_EQ(LcdLine(0), "     Enter Register     ");
    ASSERT_EQ(Press("4.1.7" + kAccept), 6u);
    EXPECT_EQ(display->DisplayMode(), 1);
    // The accepted address is held as an item of its own, and a cycle is needed to draw its label
    // and value.
    Cycle();
    EXPECT_EQ(LcdLine(0).rfind("Register 4.1.7", 0), 0u) << Lcd();
    EXPECT_NE(LcdLine(1).find("42"), std::string::npos) << Lcd();
    Stop();

    DisplayConfig c = DefaultDisplayConfig();
    // This option refuses register entry while the security switch is on, so both are set before
    // the new start.
    c.options = 1;
    WriteConfig(c);
    SetSwitch(true);
    StartWithKeypad();
    Login();
    const uint8_t mode = display->DisplayMode();
    ASSERT_EQ(Press(kEnterRegister), 1u);
    // The key is taken and counted, yet even a login with the write code does not open the entry.
    EXPECT_EQ(display->DisplayMode(), mode);
}

TEST_F(KeypadTest, AReportOfFortyKeysProcessesTwentyEight)
{
    StartWithKeypad();
    ASSERT_EQ(Press(kAccept + kEnterRegister), 2u);
    // Report is used because Press would split the keys. 28 of the 40 are processed and the other
    // 12 dropped, and the overflow count goes up by one for the report, not for each lost key.
    ASSERT_EQ(Report(std::string(40, '5')), 28u);
    EXPECT_EQ(display->EntryText(), std::string(28, '5'));
    EXPECT_EQ(display->Keypad()->OverflowCount(), 1u);
}

TEST_F(KeypadTest, WithoutKeysTheHoldTimeOutLogsAndReturnsToTheScroll)
{
    DisplayConfig c = LoggingConfig();
    // The time-out counts ServiceKeys calls without a key: the first two leave the hold as it is
    // and the third ends it.
    c.holdTimeout = 3;
    c.remoteKey = {4, 3, 9};  // no keypad: keys come from a host's register
    WriteConfig(c);
    WriteGroup("Grp00001.dg", GroupBytes("One", {Item("A", {4, 0, 1})}, 3));
    Start();
    ASSERT_FALSE(display->HasKeypad());
    ASSERT_EQ(AppRegisterSetU8(kValueSlot, 3, 9, kKeyAccept), 1);
    ASSERT_EQ(display->ServiceKeys(), 1u);
    // The register is set back to 0 when its key is taken; otherwise the next call would serve the
    // same key again and the time-out would never be reached.
    EXPECT_EQ(values->values[3 * 65536 + 9], std::string(1, '\0'));
    EXPECT_EQ(display->DisplayMode(), 1);
    EXPECT_EQ(display->AccessLevel(), 2);
    for (int tick = 1; tick < 3; ++tick) {
        EXPECT_EQ(display->ServiceKeys(), 0u);
        EXPECT_EQ(display->DisplayMode(), 1) << tick;
    }
    EXPECT_EQ(display->ServiceKeys(), 0u);
    // The time-out also logs out and releases the hold, so the next user starts from the scroll
    // without rights.
    EXPECT_EQ(display->DisplayMode(), 0);
    EXPECT_EQ(display->AccessLevel(), 0);
    EXPECT_FALSE(display->HoldFlag());
    EXPECT_NE(KeysLog().find("*TimeOut*"), std::string::npos);
    EXPECT_NE(KeysLog().find(";"), std::string::npos);
}

// Start alone makes no bus files, so the module is missing; the display must still start, and
// serving keys returns 0.
TEST_F(KeypadTest, WithoutAKeypadModuleTheAppRunsOnTheRemoteKeyRegister)
{
    Start();
    EXPECT_FALSE(display->HasKeypad());
    EXPECT_EQ(display->ServiceKeys(), 0u);
}

}  // namespace
}  // namespace qx::displaytest
