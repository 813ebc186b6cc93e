// The factory: its limits, the placeholder of every type, a registered
// class replacing the placeholder, and a table with types of every
// subsystem.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/AppTable.h"
#include "qxCommon/AppLock.h"
#include "TableFixture.h"

namespace {

using qx::test::DrainSystemLog;

// Fixture for the factory tests. The default apps occupy the first slots, slot 0 with the System
// app and slots 1 to 3 with communication apps, so the tests place their own apps from slot 10 on.
class FactoryTest : public qx::test::TableTest {
protected:
    void SetUp() override
    {
        // The base set-up must run first: the next line passes AppManager on, and nothing in this
        // method creates it.
        TableTest::SetUp();
        StartDefaultApps(AppManager);
        // Several tests compare the whole drained log with one expected text, so lines left by
        // starting the default apps would make them fail.
        DrainSystemLog();
    }
    // Answers whether the app started. A refused start is a normal result here, so callers check
    // the answer and not a failure raised by the helper.
    bool Start(uint8_t slot, uint8_t type, const char* row = "", const char* options = "")
    {
        return StartAppInSlot(slot, type, row, options, true, 1);
    }
};

// For each type, starts as many apps as the limit allows and then one more, which must leave its
// slot without an app, its record empty and exactly one line in the log.
TEST_F(FactoryTest, LimitsOfTypes)
{
    struct Case {
        const char* name;
        uint8_t type;
        int accepted;  // how many start; the next is refused
    } cases[] = {
        {"I/O Interface", 1, 1},       {"Display", 2, 1},  {"Trend System", 7, 1}, {"Analysis Trend File", 49, 1},
        {"Station", 75, 4},            {"DTU Interface", 114, 4}, {"Batch Log", 77, 10},
        {"Units Conversion", 26, 1},
    };
    // Slot numbers run on over all cases and are not reused. The 23 accepted and 8 refused starts
    // take slots 10 to 40.
    uint8_t slot = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < c.accepted; ++i)
            EXPECT_TRUE(Start(slot++, c.type)) << i;
        // Drops what the accepted starts logged, because the comparison below is with the refusal
        // line alone.
        DrainSystemLog();
        // Kept in its own variable, since slot has already moved on when the checks and the log
        // text need the number. For Display the accepted app takes slot 12 and the refused one
        // slot 13.
        const uint8_t refused = slot++;
        EXPECT_FALSE(Start(refused, c.type));
        EXPECT_EQ(GetApp(refused), nullptr);
        EXPECT_EQ(Record(refused).type, kEmptyAppType);
        char name[65];
        GetAppTypeName(c.type, name);
        EXPECT_EQ(DrainSystemLog(), "**App #" + std::to_string(refused) + " '" + name +
                                        "' not started. Type=" + std::to_string(c.type) + "\n");
    }
    // A second System app is refused too (slot 0 holds it).
    EXPECT_FALSE(Start(200, 0));
}

// Types 13, 110, 111, 112 and 113 share a single place. While type 13 runs in slot 10, each of the
// five is refused in slot 11, type 13 itself included.
TEST_F(FactoryTest, OneIecAppOfTheFiveTypes)
{
    EXPECT_TRUE(Start(10, 13));
    for (uint8_t t : {13, 110, 111, 112, 113})
        EXPECT_FALSE(Start(11, t)) << int(t);
    // Deleting the app gives the shared place back. Slot 11 is still empty after the five
    // refusals, so another type of the group can start there.
    DeleteApp(10, true, 0);
    EXPECT_TRUE(Start(11, 111));
}

TEST_F(FactoryTest, OldOperatingSystemRefusesEveryIecTypeWithOneLogLine)
{
    // The version is written before the check is reset, so that the next start meets version 1.9.9
    // and not a result from before.
    root.write("/dev/system/osversion", "1.9.9");
    ResetIecAppsCheck();
    std::string log;
    for (uint8_t t : {13, 110, 111, 112, 113}) {
        EXPECT_FALSE(Start(20, t));
        // Draining empties the log, so the pieces are collected here to count the message over all
        // five tries.
        log += DrainSystemLog();
    }
    size_t n = 0;
    // Going on from p + 1 finds each further occurrence. The count must be 1 after five refusals,
    // so the message is not repeated per type.
    for (size_t p = log.find("ERR - IEC Apps need OS version"); p != std::string::npos;
         p = log.find("ERR - IEC Apps need OS version", p + 1))
        ++n;
    EXPECT_EQ(n, 1u) << log;
    EXPECT_NE(log.find("current version is 1.9.9"), std::string::npos);
}

TEST_F(FactoryTest, TypesWithoutAClassAnswerTheSlot)
{
    EXPECT_FALSE(Start(10, 6));   // in no factory row
    EXPECT_FALSE(Start(11, 200));
    // A type without a catalog name appears in the log as its number between question marks.
    EXPECT_NE(DrainSystemLog().find("**App #11 'Type?200?' not started. Type=200"), std::string::npos);
    char row[65] = "Dir = \\X";
    char opts[65] = "";
    // A slot that holds an app answers it; an empty one gets null and, for
    // type 255, an empty row text.
    EXPECT_EQ(AppManager->CreateApp(255, 1, row, opts), GetApp(1));
    EXPECT_EQ(AppManager->CreateApp(88, 1, row, opts), GetApp(1));
    EXPECT_EQ(AppManager->CreateApp(255, 50, row, opts), nullptr);
    EXPECT_EQ(row[0], 0);
    EXPECT_EQ(AppManager->CreateApp(88, 50, row, opts), nullptr);
    // Removing an app: type 255 leaves the slot empty, with no log line.
    EXPECT_FALSE(StartAppInSlot(3, 255, "", "", true, 1));
    EXPECT_EQ(GetApp(3), nullptr);
    EXPECT_EQ(DrainSystemLog(), "");
}

// The placeholder takes type, version, name and part number from the catalog although no real
// class exists for the type.
TEST_F(FactoryTest, PlaceholderTakesTheCatalogIdentity)
{
    // Two apps of type 63 get the instances 0 and 1. The first has no directory in its row and
    // receives one made from a short name and its number.
    ASSERT_TRUE(Start(10, 63));  // no directory in the row
    ASSERT_TRUE(Start(11, 63, "Dir = \\Loop"));
    ASSERT_TRUE(Start(12, 9));
    CqxBaseApp* pid = GetApp(10);
    EXPECT_NE(dynamic_cast<CPlaceholderApp*>(pid), nullptr);
    EXPECT_EQ(pid->GetType(), 63);
    EXPECT_EQ(pid->GetStartCode(), 0);
    EXPECT_EQ(pid->GetInstance(), 0);
    EXPECT_STREQ(pid->GetAppDir(), "\\PID-1");
    // The generated directory is also stored in the record's text, not only in the app.
    EXPECT_STREQ(Record(10).text, "Dir = \\PID-1");
    EXPECT_EQ(GetApp(11)->GetInstance(), 1);
    EXPECT_STREQ(GetApp(11)->GetAppDir(), "\\Loop");
    char name[65];
    EXPECT_GT(GetApp(11)->GetName(name), 0);
    EXPECT_STREQ(name, "PID Control-1");
    EXPECT_GT(pid->GetPartNumber(name), 0);
    EXPECT_STREQ(name, "2102063-001");
    EXPECT_EQ(GetApp(12)->GetVersion(), 7);  // the selectable-units valve
    // Serves no registers but the cycle timing.
    uint8_t buf[65];
    EXPECT_EQ(pid->RegisterGet(1, 0, buf, RegAccess(sizeof buf)), 0);
    EXPECT_EQ(pid->RegisterType(1, 0), 0);
    // Keeps its files: no configuration write touches them.
    root.write("/qxData/PID-1/PID.cfg", "stored");
    pid->WriteConfig();
    EXPECT_EQ(root.read("/qxData/PID-1/PID.cfg"), "stored");
    EXPECT_EQ(DrainSystemLog(), "");
}

// A class of a higher library for type 7.
class TrendTestApp : public CqxApp {
public:
    // Type and version are set before AssignInstance, which takes no argument and can only work
    // with what is already in the object.
    TrendTestApp(uint8_t slot, const char* row, const char* options) : CqxApp(slot, row, options)
    {
        m_type = 7;
        m_version = 3;
        AssignInstance();
    }
    // Notes the byte written to register 0.6 and passes every write on, so the base class still
    // handles it.
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override
    {
        if (array == 0 && index == 6)
            lastProtocol = *static_cast<const uint8_t*>(in);
        return CqxApp::RegisterSet(array, index, in, access);
    }
    uint8_t lastProtocol = 0;
};

TEST_F(FactoryTest, RegisteredClassReplacesThePlaceholder)
{
    ASSERT_TRUE(Start(10, 7));
    EXPECT_NE(dynamic_cast<CPlaceholderApp*>(GetApp(10)), nullptr);
    // Type 7 allows a single app, so the placeholder has to go before the registered class can be
    // started.
    DeleteApp(10, true, 0);

    Register(7, [](uint8_t, uint8_t slot, char* row, char* opts) -> CqxBaseApp* {
        return new TrendTestApp(slot, row, opts);
    });
    ASSERT_TRUE(Start(10, 7, "Dir = \\Trend"));
    auto* trend = dynamic_cast<TrendTestApp*>(GetApp(10));
    ASSERT_NE(trend, nullptr);
    EXPECT_EQ(trend->GetVersion(), 3);
    // The factory's rules stay: still one Trend System.
    EXPECT_FALSE(Start(11, 7));

    // Type 67: a communication app told its protocol through 0.6.
    Register(67, [](uint8_t, uint8_t slot, char* row, char* opts) -> CqxBaseApp* {
        auto* app = new TrendTestApp(slot, row, opts);
        return app;
    });
    ASSERT_TRUE(Start(12, 67));
    // The field starts at 0, so 17 proves that a write to 0.6 arrived while the app was being
    // started.
    EXPECT_EQ(dynamic_cast<TrendTestApp*>(GetApp(12))->lastProtocol, 17);
}

TEST_F(FactoryTest, TableOfEverySubsystemStarts)
{
    // Types of subsystems 2 to 10 (the System app and Comm apps are rows 0-3).
    const std::vector<uint8_t> types = {
        4,  5,  23, 7,  8,  77, 49, 1,  2,  114, 9,   16,  18,  32,  37,  56,  59,  62,  63, 68, 75,
        15, 10, 19, 3,  67, 11, 14, 57, 58, 61,  105, 109, 12,  106, 107, 69,  70,  72,  55, 53, 13,
        26,
    };
    // The position in this list is the slot number: four fixed rows, then 43 types from slot 4 on,
    // then the clashing row in slot 47.
    std::vector<qx::test::TableRow> rows = {
        {0, "Dir =\\"}, {3, "Dir = \\Comm-1"}, {3, "Dir = \\Comm-2"}, {3, "Dir = \\Comm-3"}};
    for (uint8_t t : types)
        rows.push_back({t, ""});
    rows.push_back({3, "Dir = \\Comm-1"});  // a directory clash
    // Both kinds of meter runs: profile 2.
    root.write("/qxData/appProfile.cfg", std::string("\x02", 1));
    // The fixture's manager already holds the default apps. A new one is made after the profile
    // file is written, and the table is then read into it.
    delete AppManager;
    AppManager = new CqxApp(1);
    WriteTable(rows, 60);
    ASSERT_TRUE(ReadAppTable(AppManager));
    DrainSystemLog();
    for (size_t i = 0; i < rows.size(); ++i) {
        const uint8_t slot = static_cast<uint8_t>(i);
        CqxBaseApp* app = GetApp(slot);
        ASSERT_NE(app, nullptr) << "slot " << i << " type " << int(rows[i].type);
        EXPECT_EQ(app->GetType(), rows[i].type) << i;
        EXPECT_EQ(app->GetStartCode(), 0);
        ASSERT_NE(app->GetAppDir(), nullptr) << i;
        // Compares with every earlier slot and ignores case, so two directories that differ only
        // in case count as a clash.
        for (size_t j = 0; j < i; ++j)
            EXPECT_STRCASENE(app->GetAppDir(), GetApp(static_cast<uint8_t>(j))->GetAppDir()) << i << " " << j;
        if (i > 0) {
            // Turns the app's directory into a path below /qxData. Slot 0 is left out because its
            // directory is the root itself.
            std::string dir = app->GetAppDir();
            for (char& ch : dir)
                ch = ch == '\\' ? '/' : ch;
            EXPECT_TRUE(root.exists("/qxData" + dir)) << dir;
        }
    }
    // The clash is solved by adding "-2" to the directory. Three communication rows at the top and
    // one in the list come before it, so this fifth app has instance 4.
    EXPECT_STREQ(GetApp(static_cast<uint8_t>(rows.size() - 1))->GetAppDir(), "\\Comm-1-2");
    EXPECT_EQ(GetApp(static_cast<uint8_t>(rows.size() - 1))->GetInstance(), 4);
    const std::string startup = root.read("/qxData/Startup.log");
    EXPECT_NE(startup.find("App 0: System , Dir =\\, "), std::string::npos) << startup;
    EXPECT_NE(startup.find("App 5: AGA-7 Measurement , Dir = \\AGA7-1, "), std::string::npos) << startup;
    EXPECT_EQ(startup.find("FAILED"), std::string::npos) << startup;
}

}  // namespace
