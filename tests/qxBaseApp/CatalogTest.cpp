// The catalog, the active table by profile, the board table from the
// EEPROM, the IEC operating-system rule and the device-name check.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "TableFixture.h"

namespace {

using qx::test::TableRow;

// ActiveTypes gathers the type codes of the active table as a set, so tests can ask which types a
// profile offers without depending on row positions.
class CatalogTest : public qx::test::TableTest {
protected:
    std::set<int> ActiveTypes()
    {
        std::set<int> types;
        // Row 0 carries the number of types instead of a type, so the walk begins at row 1.
        for (int32_t r = 1; r < GetAppTypeCount(); ++r) {
            uint8_t t = 0;
            EXPECT_EQ(AppTypeTableGetCode(static_cast<uint32_t>(r), &t), 1);
            types.insert(t);
        }
        return types;
    }
};

TEST_F(CatalogTest, CatalogRowsInOrder)
{
    // Spot checks pin types and names to fixed row numbers, so inserting or moving a catalog row
    // breaks them.
    const AppTypeDescriptor* c = GetAppCatalog();
    struct {
        uint32_t row;
        uint8_t type;
        const char* name;
    } rows[] = {
        {0, 255, "Number of Apps"},       {1, 0, "System"},         {2, 3, "Communications"},
        {4, 114, "DTU Interface"},        {11, 7, "Trend System"},  {21, 77, "Batch Log"},
        {22, 67, "Ethernet-Serial Passthrough"}, {24, 15, "Brintor"}, {29, 13, "IEC Basic"},
        {33, 113, "IEC Tier 4"},          {34, 2, "Display"},       {43, 72, "Wedge Gas SU"},
        {44, 4, "AGA-3 Measurement"},     {47, 56, "Plunger"},      {48, 20, "suAGA-3 Measurement"},
        {51, 65, "PlungerSU"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(c[r.row].type, r.type) << r.row;
        EXPECT_STREQ(c[r.row].name, r.name) << r.row;
    }
    std::set<int> types;
    for (uint32_t r = 0; r < kAppCatalogRows; ++r) {
        types.insert(c[r].type);
        EXPECT_EQ(c[r].reserved[0] | c[r].reserved[1] | c[r].reserved[2], 0);
        if (r > 0) {
            EXPECT_GE(c[r].partNumber, 1000000u) << r;  // seven digits
            EXPECT_LE(c[r].partNumber, 9999999u) << r;
        }
    }
    // A set drops duplicates, so its size equals the row count only if no type code appears twice.
    EXPECT_EQ(types.size(), kAppCatalogRows);  // every type once
}

TEST_F(CatalogTest, ProfileChoosesTheMeterRunTypes)
{
    // A stored profile wins over the rows. Without a file the rows decide: meter runs of the
    // second kind alone give profile 1, while none at all or a mix of both kinds gives 0, and the
    // choice is written to the file.
    struct Case {
        const char* name;
        const char* profileFile;  // nullptr: missing
        std::vector<TableRow> rows;
        uint8_t profile;
        bool classic, su;
        const char* written;  // the profile file afterwards
    } cases[] = {
        {"missing, no meter runs", nullptr, {{3, ""}}, 0, true, false, "\x00"},
        {"missing, one suAGA-3", nullptr, {{3, ""}, {20, ""}}, 1, false, true, "\x01"},
        {"missing, both kinds", nullptr, {{4, ""}, {20, ""}}, 0, true, false, "\x00"},
        {"stored 1", "\x01", {{3, ""}}, 1, false, true, "\x01"},
        {"stored 2", "\x02", {{3, ""}}, 2, true, true, "\x02"},
        {"stored other", "\x07", {{3, ""}}, 0, true, false, "\x07"},  // read as 0, not rewritten
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case leaves a profile file behind, so the "missing" cases have to remove it
        // explicitly.
        if (c.profileFile)
            root.write("/qxData/appProfile.cfg", std::string(c.profileFile, 1));
        else
            std::remove(root.host("/qxData/appProfile.cfg").c_str());
        std::vector<AppTableRecord> records;
        for (const auto& r : c.rows) {
            // Only the type is filled in, which is enough for the profile to be chosen.
            AppTableRecord rec{};
            rec.type = r.type;
            records.push_back(rec);
        }
        EXPECT_EQ(ApplyAppProfile(records.data(), static_cast<uint32_t>(records.size())), c.profile);
        EXPECT_EQ(root.read("/qxData/appProfile.cfg"), std::string(c.written, 1));
        const std::set<int> types = ActiveTypes();
        for (int t : {4, 5, 23, 56})
            EXPECT_EQ(types.count(t) == 1, c.classic) << t;
        for (int t : {20, 21, 53, 65})
            EXPECT_EQ(types.count(t) == 1, c.su) << t;
        // Profile 2 keeps both groups of four meter-run types and has 52 rows. The other profiles
        // leave out one group: 52 - 4 = 48.
        EXPECT_EQ(GetAppTypeCount(), c.profile == 2 ? 52 : 48);
        EXPECT_EQ(types.count(0), 1u);
        // Types 0 and 72 belong to neither group and must be present in every case, even though
        // the catalog name of 72 ends in SU.
        EXPECT_EQ(types.count(72), 1u);
    }
    // No records: profile 0 whatever the file says.
    root.write("/qxData/appProfile.cfg", std::string("\x02", 1));
    EXPECT_EQ(ApplyAppProfile(nullptr, 0), 0);
    EXPECT_EQ(GetAppTypeCount(), 48);
}

TEST_F(CatalogTest, ProfileRemovesTheOtherMeterRunsAndTheirDirectories)
{
    // Seven rows are given for a table of eight records. Under profile 0 the type 20 rows in slots
    // 5 and 6 have to go, while the type 4 row in slot 4 stays.
    WriteTable({{0, "Dir =\\"}, {3, "Dir = \\Comm-1"}, {3, "Dir = \\Comm-2"}, {3, "Dir = \\Comm-3"},
                {4, "Dir = \\AGA3-1"}, {20, "Dir = \\suAGA3-1"}, {20, "Dir = \\..\\..\\Flash"}},
               8);
    root.write("/qxData/appProfile.cfg", std::string("\x00", 1));
    root.write("/qxData/suAGA3-1/a.cfg", "x");
    root.write("/Flash/keep.txt", "keep");
    // Reading the table applies the profile as well: it empties the unwanted records, deletes
    // their directories and writes the table back.
    ASSERT_TRUE(ReadAppTable(AppManager));
    EXPECT_EQ(GetAppType(4), 4);
    EXPECT_EQ(Record(5).type, kEmptyAppType);
    EXPECT_EQ(Record(5).text[0], 0);
    EXPECT_FALSE(root.exists("/qxData/suAGA3-1"));
    // A row whose directory climbs out of the data tree deletes nothing.
    EXPECT_EQ(root.read("/Flash/keep.txt"), "keep");
    const std::string table = root.read("/qxData/appTable.cfg");
    // A record takes 66 bytes with its type first, so the type of slot 5 is at offset 330 and that
    // of slot 6 at 396. The value 255 marks an empty record.
    ASSERT_EQ(table.size(), 8u * 66u);
    EXPECT_EQ(static_cast<uint8_t>(table[5 * 66]), 255);
    EXPECT_EQ(static_cast<uint8_t>(table[6 * 66]), 255);
    EXPECT_EQ(static_cast<uint8_t>(table[4 * 66]), 4);
}

TEST_F(CatalogTest, ARemovedRowNamingAKeptAppsDirectoryLeavesItsFiles)
{
    // Rows edited by hand: the removed meter runs name the directory of a
    // kept app, one inside another's and one around another's.
    WriteTable({{0, "Dir =\\"}, {3, "Dir = \\Comm-1"}, {3, "Dir = \\Comm-2"}, {3, "Dir = \\Comm-3"},
                {4, "Dir = \\AGA3-1"}, {20, "Dir = \\comm-1"}, {21, "Dir = \\Comm-2\\su"}, {53, "Dir = \\Runs"},
                {5, "Dir = \\Runs\\AGA7-1"}},
               10);
    // Profile 0 drops types 20, 21 and 53 in slots 5 to 7. Slot 5 names slot 1's directory in
    // other letter case, slot 6 lies inside slot 2's, and slot 7 encloses the one of slot 8, which
    // is kept.
    root.write("/qxData/appProfile.cfg", std::string("\x00", 1));
    for (const char* f : {"/qxData/Comm-1/Comm.cfg", "/qxData/Comm-2/su/x.cfg", "/qxData/Runs/AGA7-1/a.cfg"})
        root.write(f, "keep");
    ASSERT_TRUE(ReadAppTable(AppManager));
    // The rows are removed all the same; only the deletion of files is held back.
    for (uint8_t s : {5, 6, 7})
        EXPECT_EQ(Record(s).type, kEmptyAppType) << int(s);
    for (const char* f : {"/qxData/Comm-1/Comm.cfg", "/qxData/Comm-2/su/x.cfg", "/qxData/Runs/AGA7-1/a.cfg"})
        EXPECT_EQ(root.read(f), "keep") << f;
}

TEST_F(CatalogTest, TypeTableViews)
{
    // Without records the profile is 0, which fixes the table at 48 rows. Row 0 then reports 47,
    // the rows after it.
    ApplyAppProfile(nullptr, 0);
    uint8_t code = 0;
    char text[65];
    EXPECT_EQ(AppTypeTableGetCode(0, &code), 1);
    EXPECT_EQ(code, 47);
    EXPECT_GT(AppTypeTableGetName(0, text), 0);
    EXPECT_STREQ(text, "47");
    EXPECT_GT(AppTypeTableGetPartNumber(0, text), 0);
    EXPECT_STREQ(text, "47");
    EXPECT_GT(AppTypeTableGetName(2, text), 0);
    EXPECT_STREQ(text, "Communications");
    // The result is the text length without the NUL: seven digits, a dash and three digits make
    // 11.
    EXPECT_EQ(AppTypeTableGetPartNumber(2, text), 11);
    EXPECT_STREQ(text, "2102003-001");
    // A row number equal to the row count writes nothing.
    std::strcpy(text, "untouched");
    EXPECT_EQ(AppTypeTableGetName(48, text), 0);
    EXPECT_EQ(AppTypeTableGetPartNumber(48, text), 0);
    EXPECT_EQ(AppTypeTableGetCode(48, &code), 0);
    EXPECT_STREQ(text, "untouched");

    AppTypeDescriptor d{};
    EXPECT_TRUE(GetAppTypeDescriptor(255, &d));
    EXPECT_STREQ(d.name, "Number of Apps");
    EXPECT_FALSE(GetAppTypeDescriptor(20, &d));  // not active in profile 0
    // Type 20 is in the catalog but not in the active table, so the name falls back to a text
    // built around the number.
    GetAppTypeName(20, text);
    EXPECT_STREQ(text, "Type?20?");
}

TEST_F(CatalogTest, PartNumberValueOfSlots)
{
    StartDefaultApps(AppManager);
    uint32_t pn = 0;
    uint8_t rev = 0;
    // These calls take a row number one above the slot, so 2 means slot 1 and 0 is no slot at all.
    EXPECT_TRUE(AppTableGetPartNumberValue(2, &pn, &rev));  // slot 1, a live app
    EXPECT_EQ(pn, 2102003u);
    EXPECT_EQ(rev, 1);
    EXPECT_FALSE(AppTableGetPartNumberValue(0, &pn, &rev));
    EXPECT_FALSE(AppTableGetPartNumberValue(10, &pn, &rev));  // empty record
    EXPECT_FALSE(AppTableGetPartNumberValue(255, &pn, &rev));  // past the table
    // A record with a type but no running app still gets a part number, taken from the type alone.
    ASSERT_EQ(AppTableSetTypeByte(10, 7), 1);  // configured, not started
    EXPECT_TRUE(AppTableGetPartNumberValue(10, &pn, &rev));
    EXPECT_EQ(pn, 2102007u);
}

TEST_F(CatalogTest, BoardPartNumberFromTheEeprom)
{
    // The number must be a run of seven digits. A prefix such as "PN:" is skipped, but the run in
    // "1234X2100113" ends after four digits and the later ones are not tried, so the default
    // 2100107 applies. An unknown number is kept, with board type 7.
    struct Case {
        const char* name;
        std::string bytes;  // the first 16 bytes of EEPROM unit 1
        uint32_t partNumber;
        uint32_t boardType;
        uint32_t emulated;
        const char* line;
    } cases[] = {
        {"seven digits", std::string("PN:2100113\0\0\0\0\0\0", 16), 2100113, 13, 7,
         "EEPROM Board Part Number decimal(2100113) string(2100113)"},
        {"four digits then a letter", std::string("1234X2100113\0\0\0\0", 16), 2100107, 7, 0,
         "Invalid Board Part Number - we require 7 digits"},
        {"no digits", std::string(16, '\0'), 2100107, 7, 0, "Invalid Board Part Number - we require 7 digits"},
        {"unknown board", std::string("9999999\0\0\0\0\0\0\0\0\0", 16), 9999999, 7, 0,
         "EEPROM Board Part Number decimal(9999999) string(9999999)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sample fills the first 16 bytes and zeros pad the image to 8192.
        std::string image = c.bytes + std::string(8192 - 16, '\0');
        root.write("/dev/eeprom/unit1.bin", image);
        // The debug log keeps growing, so the search starts at its present end; otherwise a line
        // from an earlier case could satisfy the check.
        const size_t before = DebugLog().size();
        ReadBoardPartNumber();
        EXPECT_EQ(GetBoardPartNumber(), c.partNumber);
        EXPECT_EQ(GetBoardType(), c.boardType);
        EXPECT_EQ(GetEmulatedBoardType(), c.emulated);
        EXPECT_NE(DebugLog().find(c.line, before), std::string::npos) << DebugLog();
        if (c.emulated != 0) {
            EXPECT_NE(DebugLog().find("Board Type(13) Emulated Board Type(7) EmulatedBoardPN(2100107)", before),
                      std::string::npos);
        }
        // Back to the default board for the next case.
        root.write("/dev/eeprom/unit1.bin", std::string("2100107") + std::string(8192 - 7, '\0'));
        ReadBoardPartNumber();
    }
    // This holds for the default board, which the last round of the loop has just put back.
    EXPECT_EQ(GetMaxApps(), 104u);
}

TEST_F(CatalogTest, IecAppsNeedOsVersionTwo)
{
    struct {
        // The version is compared by number, not as text, so 10.0 passes although its first
        // character sorts before 2. A text without a number is refused.
        const char* version;
        bool allowed;
    } cases[] = {{"2.1.0", true}, {"2.0.0", true}, {"1.9.9", false}, {"10.0", true}, {"none", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        root.write("/dev/system/osversion", c.version);
        // The answer is remembered after the first call, so without this reset each case would
        // repeat the result of the one before.
        ResetIecAppsCheck();
        qx::test::DrainSystemLog();
        EXPECT_EQ(IecAppsAllowed(), c.allowed);
        EXPECT_EQ(IecAppsAllowed(), c.allowed);  // the stored answer, silently
        const std::string log = qx::test::DrainSystemLog();
        if (c.allowed) {
            EXPECT_EQ(log, "");
        } else {
            // The whole log is compared, so a second message from the repeated call would fail the
            // test.
            EXPECT_EQ(log, std::string("ERR - IEC Apps need OS version 2.0.0 or newer; current version is ") +
                               c.version + "\n");
        }
    }
}

TEST_F(CatalogTest, DeviceNameCompatibility)
{
    // Names match in any case, and some differing pairs, such as k7pkd after k6pkd, count as
    // compatible. With no saved name the current one decides: k7mira and k7x86 pass, k7pkd does
    // not.
    struct {
        const char* current;   // what the system device answers
        const char* previous;  // "\devicename"; nullptr: missing
        uint8_t compatible;
    } cases[] = {
        {"K7PKD", "k6pkd", 1}, {"k7pkd", "k7pkd", 1}, {"k7pkd", "k6vbn", 0}, {"sbtsq-lt", "SBTSQ", 1},
        {"dtu", "k7pkd", 0},   {"k7mira", nullptr, 1}, {"K7X86", nullptr, 1}, {"k7pkd", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.current) + " / " + (c.previous ? c.previous : "(none)"));
        root.write("/dev/system/devicename", c.current);
        // The saved form ends in a NUL, so the file is built with one.
        if (c.previous)
            root.write("/qxData/devicename", std::string(c.previous) + std::string(1, '\0'));
        else
            std::remove(root.host("/qxData/devicename").c_str());
        CheckDeviceName();
        EXPECT_EQ(ConfigCompatible(), c.compatible);
        EXPECT_STREQ(GetCurrentDeviceName(), c.current);
    }
    // Saved with its NUL; a longer old name's tail stays behind it.
    root.write("/qxData/devicename", std::string("sbtsq-lt") + std::string(1, '\0'));
    root.write("/dev/system/devicename", "k7x86");
    CheckDeviceName();
    SaveDeviceName();
    // The file is written over from the start and not shortened. Six bytes, k7x86 and its NUL,
    // replace the first six of the nine, leaving "lt" and the old NUL.
    EXPECT_EQ(root.read("/qxData/devicename"), std::string("k7x86\0lt\0", 9));
    // With no old file there is no tail, so exactly the six new bytes remain.
    std::remove(root.host("/qxData/devicename").c_str());
    SaveDeviceName();
    EXPECT_EQ(root.read("/qxData/devicename"), std::string("k7x86\0", 6));
}

// An I/O Interface app whose supply registers hold fixed values.
class SupplyApp : public CqxApp {
public:
    SupplyApp(uint8_t slot, char* row, char* opts) : CqxApp(slot, row, opts) { m_type = 1; }
    int RegisterType(uint8_t array, uint16_t index) override
    {
        // Type and size must agree with what RegisterGet delivers, so array 3 is reported as a
        // four-byte float; other arrays keep the base behaviour.
        return array == 3 ? RegTypeFLOAT : CqxApp::RegisterType(array, index);
    }
    int RegisterSize(uint8_t array, uint16_t index) override { return array == 3 ? 4 : CqxApp::RegisterSize(array, index); }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        // The two registers answer with different values, so the test can tell which one was read
        // for a given board.
        if (array != 3 || (index != 5 && index != 99))
            return CqxApp::RegisterGet(array, index, out, access);
        return RegPutValue(out, access, index == 5 ? 13.5f : 11.25f);
    }
};

TEST_F(CatalogTest, SupplyVoltageByBoardType)
{
    StartDefaultApps(AppManager);
    // Board type is process-wide and is worked out only when the EEPROM is read, so changing the
    // image has no effect until ReadBoardPartNumber runs.
    auto board = [&](const char* pn) {
        root.write("/dev/eeprom/unit1.bin", std::string(pn) + std::string(8192 - 7, '\0'));
        ReadBoardPartNumber();
    };
    board("2100108");
    EXPECT_FLOAT_EQ(GetSupplyVoltage(), 12.34f);  // a board without a supply register
    board("2100107");
    EXPECT_FLOAT_EQ(GetSupplyVoltage(), 0.0f);  // no I/O Interface app
    // The creator is registered just for this one start and withdrawn right after it. The app
    // already built stays in slot 6, while later starts of type 1 no longer get a SupplyApp.
    RegisterAppClass(1, [](uint8_t, uint8_t slot, char* row, char* opts) -> CqxBaseApp* {
        return new SupplyApp(slot, row, opts);
    });
    ASSERT_TRUE(StartAppInSlot(6, 1, "", "", true, 1));
    RegisterAppClass(1, nullptr);
    EXPECT_FLOAT_EQ(GetSupplyVoltage(), 11.25f);  // 3.99 on board types 6 and 7
    board("2100103");
    EXPECT_FLOAT_EQ(GetSupplyVoltage(), 13.5f);  // 3.5 on board types 2 to 5
    // Puts the default board back, since the next test would otherwise inherit this one.
    board("2100107");
}

}  // namespace
