// The app table files, the start-up from them, the board's app limit, the
// register views, and the refusals that keep host-written rows from
// reaching outside the data tree or the System app's slot.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/EventLogRecord.h"
#include "qxCommon/AppLock.h"
#include "TableFixture.h"

namespace {

using qx::test::DrainSystemLog;
using qx::test::TableRow;

// Fixture for starts from table files kept under a temporary-style root; it adds only the restart
// step to what the shared table fixture gives.
class TableFilesTest : public qx::test::TableTest {
protected:
    // A second start on the same root.
    void Restart()
    {
        // The first manager is gone before the second is built, so the two never exist side by
        // side. Files under the root stay as the first start left them. Restart does not read the
        // table: the test has to call ReadAppTable itself.
        delete AppManager;
        AppManager = new CqxApp(1);
        // Empties the system log, so text that a test drains later comes from its own steps and
        // not from building the manager.
        DrainSystemLog();
    }
};

// The four records a default start writes, slots 0 to 3. The two blanks before \Comm-2 count: the
// tests compare this text byte for byte with the file, the slot records and the start-up log.
const std::vector<TableRow> kDefaults = {
    {0, "Dir =\\"}, {3, "Dir = \\Comm-1"}, {3, "Dir =  \\Comm-2"}, {3, "Dir = \\Comm-3"}};

TEST_F(TableFilesTest, EmptyRootBuildsTheDefaultTable)
{
    // With no table on the root the read returns false, and StartDefaultApps then builds the
    // table. When a table exists the read returns true and starts the apps itself, as the next
    // tests show.
    EXPECT_FALSE(ReadAppTable(AppManager));
    StartDefaultApps(AppManager);
    AppManager->StartupComplete();

    EXPECT_EQ(root.read("/qxData/appTable.cfg"), qx::test::TableBytes(kDefaults, 254));
    // One record is a type byte and 65 bytes of text, 66 in all, and 254 slots make 254 * 66 =
    // 16764. The options file has no type byte: 254 * 65 = 16510.
    EXPECT_EQ(root.read("/qxData/appTable.cfg").size(), 16764u);
    EXPECT_EQ(root.read("/qxData/appOptions.cfg"), std::string(16510, '\0'));
    // One status byte per slot: 1 for the four running apps, 0 for the 250 empty slots.
    std::string status(254, '\0');
    status.replace(0, 4, std::string(4, '\x01'));
    EXPECT_EQ(root.read("/qxData/appStatus.cfg"), status);
    // Four bytes per slot. The explicit length of 4 is needed because the bytes contain zeros, at
    // which a plain C string would end.
    std::string remote;
    for (int s = 0; s < 254; ++s)
        remote += s == 0 ? std::string("\x01\x00\x00\x00", 4) : std::string("\x00\xff\x00\x00", 4);
    EXPECT_EQ(root.read("/qxData/appRemoteOptions.cfg"), remote);
    EXPECT_EQ(root.read("/qxData/appProfile.cfg"), std::string(1, '\0'));
    for (const char* dir : {"/qxData/Comm-1", "/qxData/Comm-2", "/qxData/Comm-3"})
        EXPECT_TRUE(root.exists(dir)) << dir;
    const std::string startup = root.read("/qxData/Startup.log");
    EXPECT_NE(startup.find("System Startup."), std::string::npos);
    // The second search begins where the first text was found, so this checks the order of the two
    // lines and not just that both are there.
    EXPECT_NE(startup.find("Startup Complete.", startup.find("System Startup.")), std::string::npos) << startup;
    EXPECT_NE(DebugLog().find("Instantiating default app 3"), std::string::npos);
    EXPECT_EQ(DrainSystemLog(), "");
}

TEST_F(TableFilesTest, SecondStartReadsTheTableAndLogsEverySlot)
{
    StartDefaultApps(AppManager);
    Restart();
    ASSERT_TRUE(ReadAppTable(AppManager));
    EXPECT_EQ(GetAppCount(), 254);
    for (uint8_t s = 0; s < 4; ++s)
        EXPECT_EQ(GetAppType(s), kDefaults[s].type);
    const std::string startup = root.read("/qxData/Startup.log");
    // The position only moves forward from here, so the four slot lines must follow the start line
    // in slot order.
    size_t at = startup.find("System Startup.");
    ASSERT_NE(at, std::string::npos) << startup;
    for (const char* line : {"App 0: System , Dir =\\, \n", "App 1: Communications , Dir = \\Comm-1, \n",
                             "App 2: Communications , Dir =  \\Comm-2, \n", "App 3: Communications , Dir = \\Comm-3, \n"}) {
        at = startup.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << startup;
    }
    // The files are unchanged by a start that changes nothing.
    EXPECT_EQ(root.read("/qxData/appTable.cfg").size(), 16764u);
    EXPECT_EQ(root.read("/qxData/appStatus.cfg").size(), 254u);
}

TEST_F(TableFilesTest, ShortTableGetsFourSlotsAndTheDefaultRecords)
{
    // Two records are fewer than the four slots the table needs at least. Their type 4 rows are
    // not kept: slots 0 to 3 all get the default records, and the directories they name are not
    // created.
    WriteTable({{4, "Dir = \\AGA"}, {4, "Dir = \\AGA2"}}, 2);
    ASSERT_TRUE(ReadAppTable(AppManager));
    EXPECT_EQ(GetAppCount(), 4);
    for (uint8_t s = 0; s < 4; ++s) {
        EXPECT_EQ(GetAppType(s), kDefaults[s].type) << int(s);
        EXPECT_STREQ(Record(s).text, kDefaults[s].text.c_str());
    }
    EXPECT_FALSE(root.exists("/qxData/AGA"));
    // The option files were missing: written at the slot count.
    EXPECT_EQ(root.read("/qxData/appOptions.cfg").size(), 4u * 65u);
    EXPECT_EQ(root.read("/qxData/appRemoteOptions.cfg").size(), 16u);
}

TEST_F(TableFilesTest, OptionsReachTheAppAndTheStartupLog)
{
    WriteTable({{0, ""}, {3, ""}, {3, ""}, {3, ""}, {63, "Dir = \\Loop"}}, 8);
    std::string options(8 * 65, '\0');
    // Slot 4's options begin at 4 * 65 = 260. The 7 bytes copied leave out the terminator; the
    // zero fill of the buffer ends the text.
    std::memcpy(&options[4 * 65], "delay=1", 7);
    root.write("/qxData/appOptions.cfg", options);
    ASSERT_TRUE(ReadAppTable(AppManager));
    ASSERT_NE(GetApp(4), nullptr);
    EXPECT_EQ(GetApp(4)->GetOptions(), NVX_String(L"delay=1"));
    // The options close the slot's line. An app without options has nothing after the last comma
    // and blank, as in the lines of the default apps.
    EXPECT_NE(root.read("/qxData/Startup.log").find("App 4: PID Control , Dir = \\Loop, delay=1\n"), std::string::npos)
        << root.read("/qxData/Startup.log");
}

// A communication app that fails its start with the code of its options.
class FailingApp : public CqxApp {
public:
    // The factory passes the slot's options in, so the table files alone decide whether this app
    // starts. Without a "code" key the start code stays as the base class set it.
    FailingApp(uint8_t type, uint8_t slot, char* row, char* options) : CqxApp(slot, row, options)
    {
        m_type = type;
        AssignInstance();
        char v[8];
        if (GetKeyValue(options, "code", v, sizeof v) > 0)
            m_startCode = static_cast<uint8_t>(std::atoi(v));
    }
};

TEST_F(TableFilesTest, FailedStartKeepsTheDirectoryAndLogsIt)
{
    // The replacement must be registered before ReadAppTable, which creates the apps. It serves
    // every slot of type 3, but only slot 5 has a code in its options.
    Register(3, [](uint8_t type, uint8_t slot, char* row, char* opts) -> CqxBaseApp* {
        return new FailingApp(type, slot, row, opts);
    });
    WriteTable({{0, ""}, {3, ""}, {3, ""}, {3, ""}, {255, ""}, {3, "Dir = \\Comm-5"}}, 8);
    std::string options(8 * 65, '\0');
    std::memcpy(&options[5 * 65], "code=3", 6);
    root.write("/qxData/appOptions.cfg", options);
    // A file in the app's directory before the start. It must survive, since a failed start
    // empties the slot in memory but must not delete the app's configuration.
    root.write("/qxData/Comm-5/Comm.cfg", "configuration");
    ASSERT_TRUE(ReadAppTable(AppManager));
    EXPECT_EQ(GetApp(5), nullptr);
    EXPECT_EQ(Record(5).type, kEmptyAppType);
    const std::string log = DrainSystemLog();
    EXPECT_NE(log.find("**App #5 'Communications' not started. Code=3"), std::string::npos) << log;
    // A failed start is logged with its code only. The "Type=" wording belongs to an app that was
    // refused before it could start, as at the app limit.
    EXPECT_EQ(log.find("Type=3"), std::string::npos) << log;
    EXPECT_EQ(root.read("/qxData/Comm-5/Comm.cfg"), "configuration");
    EXPECT_NE(root.read("/qxData/Startup.log").find("App 5: Communications FAILED to start.\n"), std::string::npos);
    // Preset to 9 so that the 0 read back must come from the call. These calls number apps from 1,
    // so 6 is slot 5.
    uint8_t st = 9;
    AppTableGetStatus(6, &st);
    EXPECT_EQ(st, 0);
}

TEST_F(TableFilesTest, TheHundredAndFifthAppIsRefused)
{
    StartDefaultApps(AppManager);
    // Slots 4 to 103 add 100 apps to the four defaults, which gives exactly the limit of 104. Slot
    // 104 would hold the 105th.
    for (uint8_t s = 4; s < 104; ++s)
        ASSERT_TRUE(StartAppInSlot(s, 10, "", "", true, 1)) << int(s);
    EXPECT_EQ(GetStartedAppCount(), 104u);
    DrainSystemLog();
    EXPECT_FALSE(StartAppInSlot(104, 10, "", "", true, 1));
    EXPECT_EQ(DrainSystemLog(),
              "MAX(104) ALLOWED APPS reached! App(104) 'Holding Registers' not started.\n"
              "**App #104 'Holding Registers' not started. Type=10\n");
    // App number 105 is slot 104. The refused slot reads 255, unlike the 0 that a failed start
    // leaves.
    uint8_t st = 0;
    ASSERT_EQ(AppTableGetStatus(105, &st), 1);
    EXPECT_EQ(st, 255);
    EXPECT_EQ(GetApp(104), nullptr);
    // One app less, and the slot starts.
    DeleteApp(50, true, 0);
    EXPECT_TRUE(StartAppInSlot(104, 10, "", "", true, 1));
}

TEST_F(TableFilesTest, SystemAppSlotRefusesTypeAndRowChanges)
{
    StartDefaultApps(AppManager);
    AppManager->StartupComplete();
    root.write("/qxData/System.cfg", "settings");
    CqxBaseApp* system = GetApp(0);
    // Number 1 is slot 0, the System app. A return of 0 means refused, for another type, for the
    // empty type 255, for the bare type byte and for the row text.
    EXPECT_EQ(AppTableSetType(1, 3, 0), 0);
    EXPECT_EQ(AppTableSetType(1, 255, 0), 0);
    EXPECT_EQ(AppTableSetTypeByte(1, 3), 0);
    EXPECT_EQ(AppTableSetRowText(1, "Dir = \\Other"), 0);
    EXPECT_FALSE(StartAppInSlot(0, 3, "Dir = \\X", "", false, 0));
    EXPECT_FALSE(StartAppInSlot(0, 3, "Dir = \\X", "", true, 1));
    // The same pointer shows that the app was never deleted and rebuilt, which equal type and text
    // alone would not show.
    EXPECT_EQ(GetApp(0), system);
    EXPECT_EQ(Record(0).type, 0);
    EXPECT_STREQ(Record(0).text, "Dir =\\");
    // Even a deletion that clears the slot never empties the data tree.
    DeleteApp(0, true, 0);
    EXPECT_EQ(root.read("/qxData/System.cfg"), "settings");
    EXPECT_TRUE(root.exists("/qxData/Comm-1"));
}

TEST_F(TableFilesTest, RowDirectoriesStayInsideTheDataTree)
{
    StartDefaultApps(AppManager);
    AppManager->StartupComplete();
    // Marker files outside the data tree. If a row below were taken as written, removing its app
    // could delete them.
    root.write("/Flash/qxCold/keep.cfg", "cold");
    root.write("/keep.txt", "root");
    const char* rows[] = {
        "Dir = \\..\\..\\Flash",  "Dir = \\a\\..\\..\\b", "Dir = \\qxData", "Dir = \\", "Dir = ..\\x",
        "Dir = \\a*b",            "Dir = \\qxData\\..",  "Dir = /../../tmp",
    };
    for (const char* row : rows) {
        SCOPED_TRACE(row);
        ASSERT_TRUE(StartAppInSlot(10, 63, row, "", false, 0));
        CqxBaseApp* app = GetApp(10);
        ASSERT_NE(app, nullptr);
        // A refused directory does not stop the app: it starts in a default directory, and the
        // slot's record is rewritten to name that one. Removing the app in each pass frees slot 10
        // and the name \PID-1 for the next row.
        EXPECT_STREQ(app->GetAppDir(), "\\PID-1");
        EXPECT_STREQ(Record(10).text, "Dir = \\PID-1");
        // Removing the app deletes its own directory only.
        ASSERT_EQ(AppTableSetType(11, 255, 0), 1);
        EXPECT_FALSE(root.exists("/qxData/PID-1"));
        EXPECT_EQ(root.read("/Flash/qxCold/keep.cfg"), "cold");
        EXPECT_EQ(root.read("/keep.txt"), "root");
        EXPECT_TRUE(root.exists("/qxData/Comm-1"));
    }
    // A directory below the data tree's own name is fine.
    ASSERT_TRUE(StartAppInSlot(10, 63, "Dir = \\qxData\\Loop", "", false, 0));
    // The leading \qxData is taken as the tree itself, so the directory is /qxData/Loop.
    EXPECT_TRUE(root.exists("/qxData/Loop"));
}

TEST_F(TableFilesTest, FindAppSlotByPathComparesWholeComponents)
{
    StartDefaultApps(AppManager);
    ASSERT_TRUE(StartAppInSlot(5, 63, "Dir = \\Comm-5", "", true, 1));
    // Letter case is ignored and the \Flash\qxCold tree counts as well. Comm-50 and Comm-5x must
    // not match Comm-5 by prefix, nor qxDataFiles match qxData, and a path with ".." is not
    // matched. Slot 0 is the answer both for the System app's files and for no match.
    struct {
        const wchar_t* path;
        uint8_t slot;
    } cases[] = {
        {L"\\qxData\\Comm-5\\Pid.cfg", 5},       {L"\\qxData\\comm-5", 5},
        {L"\\Flash\\qxCold\\COMM-5\\a.cfg", 5},  {L"\\qxData\\Comm-50\\a.cfg", 0},
        {L"\\qxData\\Comm-5x", 0},               {L"\\qxData\\Comm-5\\..\\Comm-6\\a", 0},
        {L"\\qxData\\Comm-1\\Comm.cfg", 1},      {L"\\qxDataFiles\\Comm-5\\a", 0},
        {L"\\qxData\\System.cfg", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FindAppSlotByPath(NVX_String(c.path)), c.slot) << NVX_String(c.path).Narrow();
}

TEST_F(TableFilesTest, RegisterViewsOfTheTable)
{
    StartDefaultApps(AppManager);
    AppManager->StartupComplete();
    uint8_t v = 0;
    // Number 0 gives the slot count instead of an app, here as a byte and in the row text view as
    // "254". Number 255 lies past the last slot, 253, and returns 0.
    EXPECT_EQ(AppTableGetTypeNow(0, &v), 1);
    EXPECT_EQ(v, 254);
    EXPECT_EQ(AppTableGetTypeNow(2, &v), 1);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(AppTableGetTypeNow(255, &v), 0);
    char text[65];
    EXPECT_EQ(AppTableGetRowText(0, text), 65);
    EXPECT_STREQ(text, "254");

    // A host makes slot 9 a PID app with a row text and options, then saves.
    EXPECT_EQ(AppTableSetRowText(10, "Dir = \\Loop9"), 65);
    EXPECT_EQ(AppTableSetOptions(10, "delay=2"), 65);
    EXPECT_EQ(AppTableSetType(10, 63, 1), 1);
    ASSERT_NE(GetApp(9), nullptr);
    EXPECT_STREQ(GetApp(9)->GetAppDir(), "\\Loop9");
    EXPECT_EQ(GetApp(9)->GetOptions(), NVX_String(L"delay=2"));
    // Started outside start-up: released at once, other threads get in.
    bool taken = false;
    // The try has to come from another thread to show that the starting thread no longer holds the
    // lock. The join makes it safe to read the result afterwards.
    std::thread([&] {
        taken = TryAccessLock(GetApp(9), GetApp(9)->GetLock(), true);
        if (taken)
            AccessUnlockOwn(GetApp(9), true);
    }).join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(AppTableSaveRow(10), 65);
    EXPECT_EQ(AppTableSaveOptions(10), 65);
    const std::string table = root.read("/qxData/appTable.cfg");
    ASSERT_EQ(table.size(), 16764u);
    // Number 10 is slot 9. Its record begins at 9 * 66 = 594 with the type, and the text follows
    // at 595.
    EXPECT_EQ(static_cast<uint8_t>(table[9 * 66]), 63);
    EXPECT_EQ(std::string(&table[9 * 66 + 1]), "Dir = \\Loop9");
    EXPECT_EQ(std::string(&root.read("/qxData/appOptions.cfg")[9 * 65]), "delay=2");

    // Status: 0 and the same value are refused.
    EXPECT_EQ(AppTableGetStatus(10, &v), 1);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(AppTableSetStatus(10, 0), 0);
    EXPECT_EQ(AppTableSetStatus(10, 1), 0);
    EXPECT_EQ(AppTableSetStatus(10, 7), 1);
    EXPECT_EQ(AppTableSetStatus(20, 7), 0);  // no app in slot 19
    EXPECT_EQ(AppTableSaveStatus(10), 1);
    EXPECT_EQ(root.read("/qxData/appStatus.cfg")[9], 7);

    AppRemoteOptions r{};
    EXPECT_EQ(AppTableGetRemoteOptions(10, &r), 4);
    EXPECT_EQ(r.bytes[1], 255);
    r.bytes[2] = 0x5A;
    EXPECT_EQ(AppTableSetRemoteOptions(10, &r), 4);
    EXPECT_EQ(AppTableSaveRemoteOptions(10), 4);
    // Slot 9's four bytes start at 9 * 4 = 36. Byte 1 still has its default 255, and byte 2 is the
    // value set above.
    EXPECT_EQ(root.read("/qxData/appRemoteOptions.cfg").substr(36, 4), std::string("\x00\xff\x5a\x00", 4));
    EXPECT_EQ(AppTableCheckRemoteOption1(10, 3), 0);

    // This call takes the slot from 0, not the app number from 1, so 9 is the same app and 254 is
    // already out of range. The text set here also makes the empty options after the removal below
    // meaningful.
    EXPECT_EQ(SetSlotOptions("x=1", 9), 65);
    EXPECT_EQ(SetSlotOptions("x=1", 254), 0);
    EXPECT_EQ(AppTableGetOptions(255, text), 0);

    // Removing the app: slot empty, directory gone.
    EXPECT_EQ(AppTableSetType(10, 255, 1), 1);
    EXPECT_EQ(GetApp(9), nullptr);
    EXPECT_FALSE(root.exists("/qxData/Loop9"));
    EXPECT_EQ(AppTableGetOptions(10, text), 65);
    EXPECT_STREQ(text, "");
    // The same type again does nothing.
    CqxBaseApp* comm = GetApp(1);
    EXPECT_EQ(AppTableSetType(2, 3, 1), 1);
    EXPECT_EQ(GetApp(1), comm);
}

TEST_F(TableFilesTest, FileResizeRecordWritesAndTheWholeTable)
{
    StartDefaultApps(AppManager);
    AppTableRecord r{};
    r.type = 9;
    std::strcpy(r.text, "Dir = \\V");
    // Slot 253 is the last record, bytes 16698 to 16763. A write returns the bytes written and
    // does not extend the file, so slot 254 gives 0.
    EXPECT_EQ(WriteAppTableRecord(253, &r), 66u);
    EXPECT_EQ(WriteAppTableRecord(254, &r), 0u);  // past the file's length
    EXPECT_EQ(static_cast<uint8_t>(root.read("/qxData/appTable.cfg")[253 * 66]), 9);

    // Cutting to 10 records leaves 10 * 66 = 660 bytes with the first ones untouched. Growing to
    // 12 gives 792, and the added records are empty ones: type 255 and no text.
    ResizeAppTableFile(10);
    std::string table = root.read("/qxData/appTable.cfg");
    ASSERT_EQ(table.size(), 660u);
    EXPECT_EQ(table.substr(0, 4 * 66), qx::test::TableBytes(kDefaults, 4));
    ResizeAppTableFile(12);
    table = root.read("/qxData/appTable.cfg");
    ASSERT_EQ(table.size(), 792u);
    EXPECT_EQ(static_cast<uint8_t>(table[11 * 66]), 255);
    EXPECT_EQ(table[11 * 66 + 1], 0);

    // Slots without a live app are cleared when the table is written.
    ASSERT_EQ(AppTableSetTypeByte(8, 9), 1);
    ASSERT_EQ(AppTableSetOptions(8, "opt"), 65);
    WriteAppTable();
    EXPECT_EQ(Record(7).type, kEmptyAppType);
    table = root.read("/qxData/appTable.cfg");
    // The whole table is written from memory at the full slot count, so the shortened file is back
    // to 254 records and the type 9 record written straight to the file is gone.
    EXPECT_EQ(table, qx::test::TableBytes(kDefaults, 254));
    EXPECT_EQ(root.read("/qxData/appOptions.cfg"), std::string(16510, '\0'));
}

// A System app that keeps the event record written to register 27.0.
class EventSink : public CqxApp {
public:
    EventSink(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options) { m_type = 0; }
    int RegisterSize(uint8_t array, uint16_t index) override
    {
        // Size, type and set must agree on array 27: the set below takes only a write of exactly
        // this size and leaves the rest to the base class.
        return array == 27 ? sizeof(EventLogRecord) : CqxApp::RegisterSize(array, index);
    }
    int RegisterType(uint8_t array, uint16_t index) override
    {
        return array == 27 ? RegTypeSTRUCT : CqxApp::RegisterType(array, index);
    }
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override
    {
        if (array != 27 || access.size != sizeof(EventLogRecord))
            return CqxApp::RegisterSet(array, index, in, access);
        std::memcpy(&last, in, sizeof last);
        return sizeof last;
    }
    // Static because the factory creates the app and the test never holds it; the record can be
    // read without finding the object.
    static EventLogRecord last;
};
EventLogRecord EventSink::last{};

TEST_F(TableFilesTest, EventRecordGoesToTheSystemApp)
{
    // Registered before the default start, so that slot 0 is built as the sink.
    Register(0, [](uint8_t, uint8_t slot, char* row, char* opts) -> CqxBaseApp* {
        return new EventSink(slot, row, opts);
    });
    StartDefaultApps(AppManager);
    AppManager->StartupComplete();
    // The arrays are as long as the value size of 65 passed below, with zeros after the text.
    char oldValue[65] = "old";
    char newValue[65] = "new";
    AddEventLogRecord(5, 12, "Name changed", 8, 65, oldValue, newValue);
    const EventLogRecord& r = EventSink::last;
    EXPECT_STREQ(r.text, "Name changed");
    EXPECT_EQ(r.appNo, 5);
    EXPECT_EQ(r.field, 12);
    EXPECT_EQ(r.valueType, 8);
    EXPECT_EQ(r.valueSize, 65);
    EXPECT_STREQ(r.oldValue, "old");
    EXPECT_STREQ(r.newValue, "new");
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&r);
    // The first 65 bytes of the record must arrive as zeros, not as leftover memory.
    for (size_t i = 0; i < 65; ++i)
        EXPECT_EQ(bytes[i], 0) << i;
}

}  // namespace
