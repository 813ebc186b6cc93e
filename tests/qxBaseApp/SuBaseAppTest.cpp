// The selectable-units base: the unit set file and what it refuses, the
// unit registers and their refusals, the unit-table block, the import and
// dump files, the conversion helpers and the restore of "\Suconvert".
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include "cnvrtApp/Cnvrt.h"
#include "qxBaseApp/qxApp.h"
#include "qxBaseApp/suBaseApp.h"
#include "support/TempRoot.h"

namespace {

// The path holds the folder from TestSuApp's row, "Dir = \SuTest", below the data root. If one
// changes without the other, the tests plant and read a file the app never opens.
constexpr const char* kSet = "/qxData/SuTest/Default.usf";

// An app with selectable units that counts its hooks.
class TestSuApp : public CqxApp {
public:
    // Slot 5 comes back as the leading 5 of the register address "5.11.19", and the Dir entry
    // decides where the unit set lies, so both values are tied to expectations further down.
    TestSuApp() : CqxApp(5, "Dir = \\SuTest", "")
    {
        m_type = 20;
        m_selectableUnits = 1;
    }
    // Left empty so that a settings save made by the base class has no effect here. The tests look
    // only at the unit set file.
    void WriteConfig() override {}
    void ResetData() override { ++resets; }
    void UnitRecordChanged(uint16_t record, const UnitRecord*) override { changedRecords.push_back(record); }
    // The flags hold one byte per record, so kUnitRecordCount bytes must be readable. They are
    // copied, which lets a test look at them after the call without relying on the caller's
    // buffer.
    int UnitRecordsChanged(const uint8_t* flags) override
    {
        blockFlags.assign(flags, flags + kUnitRecordCount);
        ++blocks;
        return 0;
    }
    // Keeps only whether a previous table was handed over. The pointer itself is not stored, since
    // nothing here says how long it stays valid.
    void UnitsLoaded(const UnitRecord* previous) override { loadedWithPrevious.push_back(previous != nullptr); }
    void SetUnitMode(uint8_t value) override { modes.push_back(value); }

    UnitRecord Rec(uint16_t i) const
    {
        // Zeroed first, so that a read which fills nothing cannot bring random stack bytes into a
        // later comparison.
        UnitRecord r{};
        GetUnitRecord(i, &r);
        return r;
    }
    std::vector<UnitRecord> All() const
    {
        std::vector<UnitRecord> v;
        for (uint16_t i = 0; i < GetUnitRecordCount(); ++i)
            v.push_back(Rec(i));
        return v;
    }
    // For the prefix, time and pulse arrays, whose values are two bytes wide: an accepted write
    // answers 2 and a refused one 0. Unit codes are one byte wide and are written without this
    // helper.
    int Write16(uint8_t array, uint16_t rec, uint16_t v) { return UnitRegisterSet(array, rec, &v, RegAccess(2)); }
    std::string Text(uint8_t array, uint16_t rec)
    {
        char t[65];
        // The filler is not zero, so the terminator has to come from UnitRegisterGet. With a
        // zeroed buffer a text written without its end would still look right. The bounded strnlen
        // keeps such a text from being read past the 65 bytes.
        std::memset(t, 0x5A, sizeof t);
        EXPECT_EQ(UnitRegisterGet(array, rec, t, RegAccess(sizeof t)), 65);
        return std::string(t, strnlen(t, sizeof t));
    }

    int resets = 0;
    int blocks = 0;
    std::vector<uint16_t> changedRecords;
    std::vector<uint8_t> blockFlags;
    std::vector<bool> loadedWithPrevious;
    std::vector<uint8_t> modes;
};

// b must point to kUnitRecordCount records. The size is tested first, so a short vector gives
// false before memcmp could run past its end. Whole records are compared, including the two
// trailing bytes that no test sets.
bool SameRecords(const std::vector<UnitRecord>& a, const UnitRecord* b)
{
    return a.size() == kUnitRecordCount && std::memcmp(a.data(), b, kUnitRecordCount * sizeof(UnitRecord)) == 0;
}

// CRC-16/ARC bit by bit, apart from the program's table-free helper.
uint16_t ArcBitwise(const std::string& bytes)
{
    // Start value 0, reflected polynomial 0xA001 and no final inversion make up this CRC. The
    // single byte 0x01 gives 0xC0C1 and the text "123456789" gives 0xBB3D, which helps when
    // checking a change here.
    uint16_t crc = 0;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

uint16_t Le16(const std::string& s, size_t at)
{
    // Each char goes through uint8_t before it is widened. Where char is signed, the count 128,
    // stored as 80 00, would otherwise be sign-extended and come out as 0xFF80.
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

class SuBaseTest : public qx::test::TempRootTest {
protected:
    void SetUp() override
    {
        // Cnvrt is a global shared by all tests, and one of them unloads it midway. Unloading and
        // loading again gives each test the same starting state before its app exists.
        Cnvrt.Unload();
        Cnvrt.Load();
        app = std::make_unique<TestSuApp>();
    }
    void TearDown() override
    {
        // The app goes first, so it is never alive without the conversion engine during cleanup.
        // Left to the fixture's destructor, it would outlive the Unload below.
        app.reset();
        Cnvrt.Unload();
    }
    // A set file with the records given (its CRC right).
    std::string SetBytes(const std::vector<UnitRecord>& records, uint16_t count = kUnitRecordCount)
    {
        UnitSetHeader h{};
        cSuBaseApp::BuildUnitSetHeader(&h, "Mine", 1, 0, records.data(), static_cast<uint16_t>(records.size()));
        // Overwritten after the header is built. The CRC covers only the records, so it stays
        // right and a wrong count is the sole fault in the file.
        h.count = count;
        return std::string(reinterpret_cast<const char*>(&h), sizeof h) +
               std::string(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(UnitRecord));
    }
    std::vector<UnitRecord> Defaults() const
    {
        // A copy, so that tests can alter records while the built-in table stays intact as the
        // reference.
        return std::vector<UnitRecord>(BuiltInUnitTable(), BuiltInUnitTable() + kUnitRecordCount);
    }
    std::unique_ptr<TestSuApp> app;
};

// ---- The unit set ---------------------------------------------------------------------------

TEST_F(SuBaseTest, AnAppWithoutASetGetsTheDefaultsWrittenWithTheirCrc)
{
    // LoadUnitSet answers 0 when it had to install the defaults and 1 when it took the file, and
    // the tests below rely on this difference.
    EXPECT_EQ(app->LoadUnitSet(kDefaultUnitSet, true), 0);
    EXPECT_TRUE(app->HasUnitTable());
    EXPECT_TRUE(SameRecords(app->All(), BuiltInUnitTable()));
    const std::string f = root.read(kSet);
    // 71 header bytes plus 128 records of 7 bytes make 967. This is an ASSERT because the fixed
    // offsets below would index past the end of a shorter file.
    ASSERT_EQ(f.size(), 967u);
    // The length 5 is given because the text holds zero bytes; built from the bare literal, the
    // string would end after the "x".
    EXPECT_EQ(f.substr(0, 5), std::string("x\0\0G\0", 5));
    EXPECT_EQ(std::string(f.c_str() + 5), "Box Default");
    EXPECT_EQ(f[37], 1);
    EXPECT_EQ(std::string(f.c_str() + 38), "2102800-005");
    EXPECT_EQ(std::string(f.c_str() + 50), "2102801-000");
    EXPECT_EQ(f[62], 0);
    // Byte 65 holds the record size, bytes 67 and 68 the record count, and bytes 69 and 70 the
    // CRC, which runs from byte 71 to the end of the file.
    EXPECT_EQ(f[65], 7);
    EXPECT_EQ(Le16(f, 67), 128);
    EXPECT_EQ(Le16(f, 69), ArcBitwise(f.substr(71)));
    // No previous records were told: the defaults were installed, not read.
    EXPECT_TRUE(app->loadedWithPrevious.empty());
    // Read back: taken, the previous table handed to the app.
    EXPECT_EQ(app->LoadUnitSet(kDefaultUnitSet, true), 1);
    EXPECT_EQ(app->loadedWithPrevious, std::vector<bool>{true});
}

TEST_F(SuBaseTest, ASetThatIsNotWholeIsReplacedByTheDefaults)
{
    std::vector<UnitRecord> mine = Defaults();
    mine[2].unit = 1;  // an accepted choice: kept when the file is good
    const std::string good = SetBytes(mine);
    // Each case differs from the good file in one respect, so a refusal can be put down to that
    // alone. The count 384 is 0x180: its low byte is 128, so a check of one byte would let it
    // pass. In the first case, byte 71 + 7 * 2 + 2 is the unit of record 2, changed from 1 to 0
    // under the old CRC.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"one record byte changed", [&] { std::string s = good; s[71 + 7 * 2 + 2] = 0; return s; }()},
        {"count 384 (low byte 128)", SetBytes(mine, 384)},
        {"record size 5", [&] { std::string s = good; s[65] = 5; return s; }()},
        {"another unit-set part number", [&] { std::string s = good; s[56] = '9'; return s; }()},
        {"no tag", [&] { std::string s = good; s[0] = 'y'; return s; }()},
        {"short", good.substr(0, 900)},
        {"header only", good.substr(0, 71)},
    };
    // The unaltered file must be taken first. Otherwise every case below could be refused for a
    // fault in SetBytes and the test would still pass.
    root.write(kSet, good);
    ASSERT_EQ(app->LoadUnitSet(kDefaultUnitSet, false), 1);
    EXPECT_EQ(app->Rec(2).unit, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        root.write(kSet, c.bytes);
        EXPECT_EQ(app->LoadUnitSet(kDefaultUnitSet, false), 0);
        EXPECT_TRUE(SameRecords(app->All(), BuiltInUnitTable()));
        EXPECT_EQ(root.read(kSet).size(), 967u);
        // The second load shows that the file written in place of the bad one is whole and is
        // accepted on the next start.
        EXPECT_EQ(app->LoadUnitSet(kDefaultUnitSet, false), 1);
    }
}

TEST_F(SuBaseTest, RecordsOffTheirDefaultIndexGroupOrTableAreReset)
{
    std::vector<UnitRecord> mine = Defaults();
    mine[2].unit = 1;     // inh2o: kept
    mine[3].group = 9;    // not the record's group
    mine[4].index = 9;    // not the record's index
    mine[5].unit = 200;   // no such temperature
    // The high byte 0x34 is the prefix flag 0x20 plus entry 20 in the low five bits. The low byte,
    // which holds time and pulse, stays 0.
    mine[16].mods = 0x3400;  // prefix entry 20: past group 30
    root.write(kSet, SetBytes(mine));
    // The answer is 1 although four records are bad: the CRC is right, so the file counts as whole
    // and its records are then judged one by one. Only the bad ones fall back, which is why record
    // 2 keeps its inh2o.
    ASSERT_EQ(app->LoadUnitSet(kDefaultUnitSet, false), 1);
    std::vector<UnitRecord> want = Defaults();
    want[2].unit = 1;
    EXPECT_TRUE(SameRecords(app->All(), want.data()));
}

// ---- Unit registers -----------------------------------------------------------------------------

TEST_F(SuBaseTest, UnitWritesTakeOnlyUnitsOfTheTableAndResetOnlyOnAChange)
{
    ASSERT_EQ(app->LoadUnitSet(kDefaultUnitSet, false), 0);
    // The cases run in order on one app, and each starts from what the earlier ones left. Prefix
    // 40 is stored as 40 & 31 = 8, giving 0x2800 with the flag 0x2000; turning the flag off then
    // leaves 0x0800, so the entry survives. Record 19 goes from 0x2022 to 0x2023, 0x2003, 0x2043
    // and 0x20C3 in the same way.
    struct Case {
        const char* name;
        uint8_t array;
        uint16_t rec;
        uint16_t value;
        int answer;
        uint8_t unit;    // of the record afterwards
        uint16_t mods;   // of the record afterwards
        int resets;      // data resets it makes
    } cases[] = {
        {"psia again", kUnitCodeArray, 2, 4, 1, 4, 0, 0},
        {"inh2o", kUnitCodeArray, 2, 1, 1, 1, 0, 1},
        {"unit past the pressures", kUnitCodeArray, 2, 11, 0, 1, 0, 0},
        {"unit 200", kUnitCodeArray, 2, 200, 0, 1, 0, 0},
        {"temperature 4", kUnitCodeArray, 5, 4, 0, 1, 0, 0},
        {"prefix 40 keeps its low 5 bits", kUnitPrefixArray, 16, 40, 2, 1, 0x2800, 1},
        {"prefix 20 is past group 30", kUnitPrefixArray, 16, 20, 0, 1, 0x2800, 0},
        {"prefix flag off", kUnitPrefixFlagArray, 16, 0, 2, 1, 0x0800, 1},
        {"time entry 9 is past group 31", kUnitTimeArray, 19, 9, 0, 1, 0x2022, 0},
        {"per day", kUnitTimeArray, 19, 3, 2, 1, 0x2023, 1},
        {"time flag off", kUnitTimeFlagArray, 19, 0, 2, 1, 0x2003, 1},
        {"pulse flag", kUnitPulseFlagArray, 19, 0x40, 2, 1, 0x2043, 1},
        {"pulse first", kUnitPulseFirstArray, 19, 0x80, 2, 1, 0x20C3, 1},
        {"pulse first again", kUnitPulseFirstArray, 19, 0x80, 2, 1, 0x20C3, 0},
        {"record past the count", kUnitCodeArray, 128, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int resets = app->resets;
        const std::vector<UnitRecord> before = app->All();
        // A unit code is passed as one byte from a 16-bit value, which works because the low byte
        // comes first in memory. The answer is the number of bytes taken, or 0 for a refusal.
        const int n = c.array == kUnitCodeArray ? app->UnitRegisterSet(c.array, c.rec, &c.value, RegAccess(1))
                                                : app->Write16(c.array, c.rec, c.value);
        EXPECT_EQ(n, c.answer);
        EXPECT_EQ(app->resets - resets, c.resets);
        if (c.rec < kUnitRecordCount) {
            // For the other arrays the unit is compared with its value before the write, so the
            // unit column of those rows is not used. A modifier write must leave the unit alone.
            EXPECT_EQ(app->Rec(c.rec).unit, c.array == kUnitCodeArray ? c.unit : before[c.rec].unit);
            if (c.array != kUnitCodeArray) {
                EXPECT_EQ(app->Rec(c.rec).mods, c.mods);
            }
        }
        // A refused write must leave all 128 records as they were, not just the one addressed.
        if (n == 0) {
            EXPECT_TRUE(SameRecords(before, app->All().data()));
        }
    }
    // Only the change of a code told the app; the file holds the last state.
    EXPECT_EQ(app->changedRecords, std::vector<uint16_t>{2});
    // A second app on the same folder reads the file afresh, so equal records show that the
    // accepted writes reached the disk and not only the first app's memory.
    TestSuApp again;
    ASSERT_EQ(again.LoadUnitSet(kDefaultUnitSet, false), 1);
    EXPECT_TRUE(SameRecords(app->All(), again.All().data()));
}

TEST_F(SuBaseTest, RecordSeventyTwoSetsTheUnitMode)
{
    app->LoadUnitSet(kDefaultUnitSet, false);
    const uint8_t mode = 5;
    // A write to this record is diverted to SetUnitMode: it is answered as accepted, yet the
    // record keeps its built-in unit and no data is reset.
    EXPECT_EQ(app->UnitRegisterSet(kUnitCodeArray, kUnitModeRecord, &mode, RegAccess(1)), 1);
    EXPECT_EQ(app->modes, std::vector<uint8_t>{5});
    EXPECT_EQ(app->Rec(kUnitModeRecord).unit, BuiltInUnitTable()[kUnitModeRecord].unit);
    EXPECT_EQ(app->resets, 0);
}

TEST_F(SuBaseTest, UnitTextsAndTheirAddresses)
{
    app->LoadUnitSet(kDefaultUnitSet, false);
    struct Case {
        uint16_t rec;
        const char* text;
    } cases[] = {{2, "psia"}, {5, "deg F"}, {16, "SCF"}, {17, "MCF"}, {19, "SCF/hr"}, {20, "MCF/dy"},
                 {14, "lbm/hr"}, {51, "ACF/pls"}, {54, "psig"}, {127, "None"}, {128, ""}};
    for (const Case& c : cases)
        EXPECT_EQ(app->Text(kUnitTextArray, c.rec), c.text) << c.rec;
    // The address starts with the app's slot and ends with the record, here 5 and 19. Past the
    // last record both the text and the address are empty.
    EXPECT_EQ(app->Text(kUnitTextRegArray, 19), "5.11.19");
    EXPECT_EQ(app->Text(kUnitTextRegArray, 128), "");
    EXPECT_EQ(app->UnitRegisterType(kUnitBlockArray), RegTypeSTRUCT);
    // A 24-byte block header plus 128 records of 7 bytes.
    EXPECT_EQ(app->UnitRegisterSize(kUnitBlockArray), 920);
    EXPECT_EQ(app->UnitRegisterType(24), RegTypeInvalid);
}

// ---- Blocks ---------------------------------------------------------------------------------------

TEST_F(SuBaseTest, ABlockIsReadWholeAndAppliedWhole)
{
    app->LoadUnitSet(kDefaultUnitSet, false);
    std::string block(kUnitBlockSize, '\0');
    ASSERT_EQ(app->UnitRegisterGet(kUnitBlockArray, 0, block.data(), RegAccess(kUnitBlockSize)), 920);
    // The header carries its own size at byte 0, the version at 4, record counts at 6 and 8 and
    // the record size at 20. The refusals in the next test each spoil one of these.
    EXPECT_EQ(block[0], 24);
    EXPECT_EQ(Le16(block, 4), 1);
    EXPECT_EQ(Le16(block, 6), 128);
    EXPECT_EQ(Le16(block, 8), 128);
    EXPECT_EQ(Le16(block, 16), kUnitSoftwareRevision);
    EXPECT_EQ(block[18], 6);
    EXPECT_EQ(block[20], 7);
    EXPECT_EQ(block.substr(24), std::string(reinterpret_cast<const char*>(BuiltInUnitTable()), 896));
    // A buffer too small for it is refused.
    EXPECT_EQ(app->UnitRegisterGet(kUnitBlockArray, 0, block.data(), RegAccess(919)), 0);

    // Within a record the index is at byte 0, the group at 1, the unit at 2 and the modifiers at 3
    // and 4, so this is byte 40 of the block.
    block[24 + 7 * 2 + 2] = 1;  // record 2: inh2o
    EXPECT_EQ(app->UnitRegisterSet(kUnitBlockArray, 0, block.data(), RegAccess(920)), 24 + 7 * 128);
    EXPECT_EQ(app->Rec(2).unit, 1);
    ASSERT_EQ(app->blockFlags.size(), 128u);
    EXPECT_EQ(app->blockFlags[2], 1);
    // Record 2 alone is flagged although the block carried all 128, so the flags mark changes and
    // not mere presence.
    EXPECT_EQ(std::count(app->blockFlags.begin(), app->blockFlags.end(), 1), 1);
    EXPECT_EQ(app->resets, 1);
    // The same again changes nothing: no hook, no reset.
    EXPECT_EQ(app->UnitRegisterSet(kUnitBlockArray, 0, block.data(), RegAccess(920)), 24 + 7 * 128);
    EXPECT_EQ(app->blocks, 1);
    EXPECT_EQ(app->resets, 1);

    // Records of 5 bytes, three of them.
    std::string five = block.substr(0, 24);
    // Only the count at byte 8 is lowered; the one at byte 6 still says 128. The answer of 24 + 5
    // * 3 = 39 bytes shows that byte 8 sets how many records are taken.
    five[8] = 3;
    five[20] = 5;
    // Five bytes cover index, group, unit and modifiers and leave out the two trailing bytes. The
    // step between records is then 5, so the unit of record 2 moves to byte 36.
    for (int i = 0; i < 3; ++i)
        five += block.substr(24 + 7 * i, 5);
    five[24 + 5 * 2 + 2] = 3;  // record 2: inHg
    EXPECT_EQ(app->ApplyUnitBlock(five.data(), static_cast<uint32_t>(five.size())), 24 + 5 * 3);
    EXPECT_EQ(app->Rec(2).unit, 3);
}

TEST_F(SuBaseTest, AHostileBlockIsRefusedAndChangesNothing)
{
    app->LoadUnitSet(kDefaultUnitSet, false);
    std::string good(kUnitBlockSize, '\0');
    app->GetUnitBlock(good.data(), 128, 128);
    auto with = [&](size_t at, uint8_t v) {
        std::string s = good;
        s[at] = static_cast<char>(v);
        return s;
    };
    // 900 is 0x384, stored as 84 03 in both counts. Records of 7 bytes would need 24 + 6300 = 6324
    // bytes where 60 are given, so the counts have to be held against the size passed in before
    // any record is read.
    std::string announced900 = good.substr(0, 60);
    announced900[6] = static_cast<char>(900 & 0xFF);
    announced900[7] = static_cast<char>(900 >> 8);
    announced900[8] = static_cast<char>(900 & 0xFF);
    announced900[9] = static_cast<char>(900 >> 8);
    // The later cases spoil a single record of an otherwise good block. A block is taken whole or
    // not at all, so one bad record must also keep the 127 good ones out. Byte 4 of a record is
    // the high half of the modifiers, so 0x34 there is prefix entry 20; byte 3 is the low half, so
    // 0x29 is the time flag 0x20 plus entry 9.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"version 2", with(4, 2)},
        {"header 23", with(0, 23)},
        {"record size 6", with(20, 6)},
        {"129 records", with(8, 129)},
        {"900 records announced in 60 bytes", announced900},
        {"128 records in 919 bytes", good.substr(0, 919)},
        {"group 100", with(24 + 7 * 4 + 1, 100)},
        {"another record's index", with(24 + 7 * 4, 5)},
        {"unit 200", with(24 + 7 * 4 + 2, 200)},
        {"prefix entry 20", with(24 + 7 * 16 + 4, 0x34)},
        {"time entry 9", with(24 + 7 * 19 + 3, 0x29)},
        {"temperature 4", with(24 + 7 * 5 + 2, 4)},
        {"header alone, shorter than a header", good.substr(0, 23)},
    };
    // Taken before the loop and compared after it, to show that a refused block does not rewrite
    // the set file either.
    const std::string file = root.read(kSet);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app->ApplyUnitBlock(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), 0);
        EXPECT_TRUE(SameRecords(app->All(), BuiltInUnitTable()));
    }
    EXPECT_EQ(app->blocks, 0);
    EXPECT_EQ(app->resets, 0);
    EXPECT_EQ(root.read(kSet), file);
}

// ---- Import and dump -----------------------------------------------------------------------------

TEST_F(SuBaseTest, ImportTakesLinesOfTheRecordsOwnGroupAndResetsOnlyOnAChange)
{
    app->LoadUnitSet(kDefaultUnitSet, false);
    // The number given to ImportUnitSetup picks the file. A line holds record, group, unit and
    // modifiers, the last in hexadecimal. A line that fails is skipped without stopping the
    // import.
    root.write("/qxData/Suconvert/SUSETUP1.CFG",
               "GRP=2,2,1,0\r\n"        // psia -> inh2o
               "GRP=3;128,5;0\r\n"      // group 128: not record 3's group
               "GRP=4,2,11,0\r\n"       // no unit 11 of pressure
               "GRP=19 10 1 2023\r\n"   // blanks as separators, per day
               "GRP=200,0,0,0\r\n"      // no record 200
               "GRP=16,10,1,3400\r\n"   // prefix entry 20
               "GRP=-1,0,0,0\r\n"       // no record -1
               "GRP=6,4,1,ffffff\r\n"); // modifiers wider than 16 bits
    // Counts the lines taken, not the records changed: the second import below answers 2 again
    // although nothing differs. Two changed records still make only one data reset.
    EXPECT_EQ(app->ImportUnitSetup(1), 2);
    std::vector<UnitRecord> want = Defaults();
    want[2].unit = 1;
    // The default is 0x2022, so only the time entry moves, from 2 for per hour to 3 for per day.
    want[19].mods = 0x2023;
    EXPECT_TRUE(SameRecords(app->All(), want.data()));
    EXPECT_EQ(app->resets, 1);
    EXPECT_EQ(app->ImportUnitSetup(1), 2);
    EXPECT_EQ(app->resets, 1);
    EXPECT_EQ(app->ImportUnitSetup(7), 0);  // no such file
    root.write("/qxData/Suconvert/SUSETUP8.CFG", "");
    EXPECT_EQ(app->ImportUnitSetup(8), 0);  // an empty one
    root.write("/qxData/Suconvert/SUSETUP9.CFG", "xxGRP=2,2,1");
    // The line ends before its fourth field, so it does not count as taken.
    EXPECT_EQ(app->ImportUnitSetup(9), 0);  // a line cut short
}

TEST_F(SuBaseTest, TheDumpIsSeventyLinesThatImportBackUnchanged)
{
    app->LoadUnitSet(kDefaultUnitSet, false);
    EXPECT_EQ(app->UnitTableCommand(2), 1);
    const std::string dump = root.read("/qxData/Suconvert/SuTemp.txt");
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 70);
    EXPECT_EQ(dump.substr(0, 26), "GRP=0,0,0,0\r\nGRP=1,1,1,0\r\n");
    // The modifiers are in hexadecimal without a prefix, as the import expects. 2423 holds prefix
    // entry 4 and time entry 3, each with its flag, and is the record shown as "MCF/dy".
    EXPECT_NE(dump.find("GRP=20,10,1,2423\r\n"), std::string::npos);
    root.write("/qxData/Suconvert/SUSETUP3.CFG", dump);
    EXPECT_EQ(app->ImportUnitSetup(3), 70);
    EXPECT_TRUE(SameRecords(app->All(), BuiltInUnitTable()));
    EXPECT_EQ(app->resets, 0);
    // Commands 0 and 1 save; 1 also resets the data.
    EXPECT_EQ(app->UnitTableCommand(0), 1);
    EXPECT_EQ(app->resets, 0);
    EXPECT_EQ(app->UnitTableCommand(1), 1);
    EXPECT_EQ(app->resets, 1);
}

// ---- Conversion helpers ------------------------------------------------------------------------------

TEST_F(SuBaseTest, HelpersConvertThroughTheRecords)
{
    app->LoadUnitSet(kDefaultUnitSet, false);
    const double psia = 6.894757f, scf = 0.02831685f, btuScf = 0.03725895f;
    // Handmade target records: modifiers of 0 mean no prefix and no time base, while 0x0023 below
    // is the time flag 0x20 with entry 3, per day.
    const UnitRecord kpa{0, 2, 0, 0, {0, 0}};
    const UnitRecord rec2 = app->Rec(2);
    const UnitRecord mjPerDay{0, 11, 0, 0x0023, {0, 0}};
    // The narrowed case passes unit 0x100 and modifiers 0x10000; cut to 8 and 16 bits both become
    // 0, which is plain kPa. For the heat rate, 1000 Btu/SCF is about 37.26 MJ/m3 and 10 SCF/hr
    // about 0.2832 m3/hr, so 10.55 MJ per hour times 24 gives about 253.2.
    struct Case {
        const char* name;
        float got;
        double want;
    } cases[] = {
        {"record 2 psia to kPa", app->ConvertFromUnit(2, 0, 0, 14.7f), 14.7 * psia},
        {"kPa to record 2 psia", app->ConvertToRecord(0, 0, &rec2, 14.7f), 14.7 / psia},
        {"record 17 MCF to record 16 SCF", app->ConvertUnitToUnit(17, 16, 2.0f), 2000.0},
        {"group 2 psia to the kPa record", app->ConvertToUnit(2, 4, 0, &kpa, 1.0f), psia},
        {"narrowed target words", app->ConvertUnitsInt(2, 4, 0, 0x100, 0x10000, 1.0f), psia},
        {"32 degF in K", FahrenheitToTempUnit(3, 32.0f), 273.15},
        {"212 degF in degC", FahrenheitToTempUnit(0, 212.0f), 100.0},
        {"0 degF in degR", FahrenheitToTempUnit(2, 0.0f), 459.67},
        {"psia per kPa", PressureUnitFactor(4, 0), psia},
        {"degF span as degC span", app->ScaleUnitToUnit(5, 5, 9.0f), 9.0},
        {"Btu/SCF in MJ/m3", app->ConvertWithDensity(0, 1, 0, 0, 1.0f, 0.0f), btuScf},
        {"MJ/kg x kg/m3", app->ConvertWithDensity(1, 0, 0, 0, 2.0f, 0.75f), 1.5},
        // 1000 Btu/SCF (record 9) x 10 SCF/hr (record 19) in MJ per day
        {"heat rate", app->MulRecord9PerTime2(19, &mjPerDay, 1000.0f, 10.0f),
         1000 * btuScf * 10 * scf * 24},
    };
    // The tolerance is relative because the results run from about 0.04 to 2000. At 2e-6 it leaves
    // room for several float roundings but not for a slightly different factor.
    for (const Case& c : cases)
        EXPECT_NEAR(c.got, c.want, std::fabs(c.want) * 2e-6) << c.name;
}

TEST_F(SuBaseTest, GasDensityOfAnIdealGasAndOfNoState)
{
    // 14.73 psia, 60 degF, G 0.6, Z 1 in kg/m3
    const double bar = 14.73 * 6.894757f / 100.0f;
    // The reference is worked out in bar and kelvin: 60 degF is about 288.71 K and 14.73 psia
    // about 1.0156 bar, giving roughly 0.735 kg/m3. Dividing by 16.01846 turns that into lb/ft3
    // for the second check.
    const double k = (60 - 32) * (1.0 / 1.8) + 273.15;
    const double rho = bar * 28.9625 * 0.6 / (1.0 * 0.0831451 * k);
    EXPECT_NEAR(app->GasDensity(1, 4, 0, 60.0f, 14.73f, 0.6f, 1.0f), rho, rho * 2e-6);
    EXPECT_NEAR(app->GasDensity(1, 4, 1, 60.0f, 14.73f, 0.6f, 1.0f), rho / 16.01846f, rho * 2e-6);
    // Each of these would give an infinite, negative or undefined density. -500 degF comes to
    // about -22.4 K. The NaN needs its own case because a plain "z <= 0" test is false for it.
    struct Case {
        const char* name;
        float t, z;
    } none[] = {{"Z 0", 60.0f, 0.0f}, {"Z below 0", 60.0f, -1.0f}, {"below absolute zero", -500.0f, 1.0f}, {"Z not a number", 60.0f, std::nanf("")}};
    for (const Case& c : none)
        EXPECT_EQ(app->GasDensity(1, 4, 0, c.t, 14.73f, 0.6f, c.z), 0.0f) << c.name;
}

TEST_F(SuBaseTest, EqualUnitsPassWithoutTheEngineAndOthersGiveZero)
{
    // With the engine unloaded, equal unit and modifiers can only be a straight pass, hence the
    // exact comparison. Differing units give 0 and not the unconverted 12.5, which could be taken
    // for a valid result.
    Cnvrt.Unload();
    EXPECT_EQ(app->ConvertUnits(2, 4, 0x2000, 4, 0x2000, 12.5f), 12.5f);
    EXPECT_EQ(app->ConvertUnits(2, 4, 0, 0, 0, 12.5f), 0.0f);
}

// ---- Cold start ------------------------------------------------------------------------------------

class SuColdStartTest : public qx::test::TempRootTest {};

TEST_F(SuColdStartTest, TheUnitsFolderComesBackFromTheColdStoreWithItsSubfolders)
{
    root.write("/Flash/qxCold/appTable.cfg", "table");
    root.write("/Flash/qxCold/Suconvert/sucnvrt.cfg", "cfg");
    // A file one level further down, so a copy that took only the direct contents of Suconvert
    // would fail.
    root.write("/Flash/qxCold/Suconvert/sets/a.usf", "set");
    CqxApp manager(1);
    EXPECT_TRUE(manager.PrepareDataDirs("\\Flash\\qxCold", "\\qxData"));
    EXPECT_EQ(root.read("/qxData/Suconvert/sucnvrt.cfg"), "cfg");
    EXPECT_EQ(root.read("/qxData/Suconvert/sets/a.usf"), "set");
    // A data tree in use is left alone.
    root.write("/Flash/qxCold/Suconvert/new.cfg", "new");
    // The same call again, now on the tree the first one filled. It must answer false and copy
    // nothing, not even a file that exists only in the cold store, or it could overwrite settings
    // changed since.
    EXPECT_FALSE(manager.PrepareDataDirs("\\Flash\\qxCold", "\\qxData"));
    EXPECT_FALSE(root.exists("/qxData/Suconvert/new.cfg"));
}

}  // namespace
