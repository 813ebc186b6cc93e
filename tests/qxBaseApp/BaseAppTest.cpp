/*
 * Checks the app table from start to deletion, then the services an app offers and some free
 * helper functions. The table tests install a manager that builds TestApp objects, let
 * StartDefaultApps fill the first slots, and add further apps through Start, whose option text
 * steers the instance number or a failed start. Files go to a temporary root, so results are read
 * back as bytes on disk. The manager, the start-up and exit flags, the system log and the wall
 * clock are shared by the whole process and must be put back after use. Locks belong to threads,
 * so some checks need a second thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "osal/osal_file.h"
#include "osal/osal_sync.h"
#include "osal/osal_thread.h"
#include "osal/osal_time.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxApp.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "qxFile/qxFile.h"
#include "qxLog/SystemLog.h"
#include "support/TempRoot.h"
#include "TableFixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// An app of any type; options "inst=N" fixes the instance, "code=N" fails
// the start with that code.
class TestApp : public CqxApp {
public:
    // GetKeyValue returns the length it stored, so a missing option gives no positive result and
    // AssignInstance picks the number instead. A non-zero "code" makes StartAppInSlot return false
    // and leave the slot empty.
    TestApp(uint8_t type, uint8_t slot, const char* row, const char* options) : CqxApp(slot, row, options)
    {
        m_type = type;
        // The two bytes differ, so the header test can see the byte order: the file holds 02 01.
        m_version = 0x0102;
        char v[16];
        if (GetKeyValue(options, "inst", v, sizeof v) > 0)
            m_instance = static_cast<uint8_t>(std::atoi(v));
        else
            AssignInstance();
        if (GetKeyValue(options, "code", v, sizeof v) > 0)
            m_startCode = static_cast<uint8_t>(std::atoi(v));
    }
};

using TestManager = qx::test::AppManagerOf<TestApp>;
using qx::test::DrainSystemLog;

class AppTableTest : public qx::test::TempRootTest {
protected:
    void SetUp() override
    {
        DrainSystemLog();
        AppManager = new TestManager;
        StartDefaultApps(AppManager);
        // Slots run from 0 to 253. The count 254 also serves as the "not found" answer of
        // FindAppSlot.
        ASSERT_EQ(GetAppCount(), 254);
    }
    void TearDown() override
    {
        delete AppManager;
        AppManager = nullptr;
        StartupDone.store(0);
        AppExiting.store(0);
        DrainSystemLog();
    }
    // Starts an app during start-up and releases its creation hold.
    CqxBaseApp* Start(uint8_t slot, uint8_t type, const char* row, const char* options = "")
    {
        // A failed start leaves no app to unlock, so null is returned before the slot is read.
        if (!StartAppInSlot(slot, type, row, options, true, 1))
            return nullptr;
        CqxBaseApp* app = GetApp(slot);
        AccessUnlock(app, app->GetLock(), false);
        return app;
    }
};

TEST_F(AppTableTest, DefaultTableHoldsSystemAndThreeCommunicationApps)
{
    EXPECT_EQ(GetAppType(0), 0);
    for (uint8_t s = 1; s <= 3; ++s)
        EXPECT_EQ(GetAppType(s), 3) << int(s);
    EXPECT_STREQ(GetApp(0)->GetAppDir(), "\\");
    EXPECT_STREQ(GetApp(2)->GetAppDir(), "\\Comm-2");  // two blanks after '='
    // Instances count from 0, so instance 2 of type 3 is the third communication app, in slot 3.
    // Instance 3 does not exist and gives the slot count.
    EXPECT_EQ(FindAppSlot(3, 2), 3);
    EXPECT_EQ(FindAppSlot(3, 3), GetAppCount());
    EXPECT_EQ(CountAppsOfType(3), 3u);
    EXPECT_TRUE(root.exists("/qxData/Comm-1"));
}

TEST_F(AppTableTest, StartupCompleteReleasesEveryCreationHold)
{
    // This thread already holds the lock from starting the apps, so only another thread can show
    // that it is taken. The flag begins as true so that the false must come from the call.
    bool taken = true;
    std::thread([&] { taken = TryAccessLock(GetApp(1), GetApp(1)->GetLock(), true); }).join();
    EXPECT_FALSE(taken);
    AppManager->StartupComplete();
    EXPECT_EQ(StartupDone.load(), 1);
    std::thread([&] {
        // The thread gives the lock back itself before it ends, otherwise TearDown would delete an
        // app that is still locked.
        taken = TryAccessLock(GetApp(1), GetApp(1)->GetLock(), true);
        if (taken)
            AccessUnlockOwn(GetApp(1), true);
    }).join();
    EXPECT_TRUE(taken);
    EXPECT_NE(root.read("/qxData/Startup.log").find("Startup Complete."), std::string::npos);
}

TEST_F(AppTableTest, SecondAppWithTheSameDirectoryGetsDashTwo)
{
    // Slot 1 already uses \Comm-1 from the default table. The clash is settled by directory name
    // alone, although the new app is of another type.
    CqxBaseApp* app = Start(5, 9, "Dir = \\Comm-1");
    ASSERT_NE(app, nullptr);
    EXPECT_STREQ(app->GetAppDir(), "\\Comm-1-2");
    EXPECT_TRUE(root.exists("/qxData/Comm-1-2"));
    char row[65] = "Dir = \\Comm-1-2";
    app->SetAppDir("\\Other", row);  // the row names a directory: kept
    EXPECT_STREQ(row, "Dir = \\Comm-1-2");
}

TEST_F(AppTableTest, InstancesFillTheLowestGap)
{
    // Instances 0 and 2 are taken by option, so the next app gets the gap at 1. With 0 to 2 in
    // use, the one after it gets 3.
    ASSERT_NE(Start(10, 9, "", "inst=0"), nullptr);
    ASSERT_NE(Start(11, 9, "", "inst=2"), nullptr);
    CqxBaseApp* third = Start(12, 9, "");
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->GetInstance(), 1);
    CqxBaseApp* fourth = Start(13, 9, "");
    ASSERT_NE(fourth, nullptr);
    EXPECT_EQ(fourth->GetInstance(), 3);
}

TEST_F(AppTableTest, AppWithStartCodeLeavesItsSlotEmpty)
{
    // Messages from the default start are removed first, so the text searched below comes from
    // this start alone.
    DrainSystemLog();
    EXPECT_FALSE(StartAppInSlot(5, 3, "Dir = \\Comm-5", "code=3", true, 1));
    EXPECT_EQ(GetApp(5), nullptr);
    // Both views must be empty: the live app pointer and the record kept for the slot.
    EXPECT_EQ(GetAppRecordType(5), kEmptyAppType);
    const std::string log = DrainSystemLog();
    EXPECT_NE(log.find("**App #5 'Communications' not started. Code=3"), std::string::npos) << log;
    EXPECT_EQ(log.find("Type=3"), std::string::npos) << log;
    // A failed start keeps the app's directory with its configuration.
    EXPECT_TRUE(root.exists("/qxData/Comm-5"));
}

TEST_F(AppTableTest, SameTypeInSlotIsLeftAlone)
{
    // A start with the type already in the slot reports success but builds nothing. The unchanged
    // pointer shows that the running app was not replaced.
    CqxBaseApp* before = GetApp(1);
    EXPECT_TRUE(StartAppInSlot(1, 3, "Dir = \\Comm-1", "", true, 1));
    EXPECT_EQ(GetApp(1), before);
}

TEST_F(AppTableTest, DeleteWaitsForCountedHoldersAndMarksTheApp)
{
    // The creation holds have to go first, so that the counted entry below is what the deletion
    // waits for.
    AppManager->StartupComplete();
    CqxBaseApp* app = GetApp(2);
    ASSERT_TRUE(AccessEnter(app));
    std::atomic<bool> deleted{false};
    // The checks after this point are EXPECTs, so a failure still reaches join. Returning with the
    // thread still joinable would end the whole program.
    std::thread deleter([&] {
        DeleteApp(2, false, 0);
        deleted = true;
    });
    // Gives the deleter time to take the app out of the table and reach its wait. The slot then
    // reads null while the object is still alive.
    OSAL_sleep(300);
    EXPECT_FALSE(deleted.load());
    EXPECT_EQ(GetApp(2), nullptr);  // out of the table before it is deleted
    // The pointer is valid up to this call because the deletion waits for this holder. Afterwards
    // the app may be gone at once, so it must not be used again.
    AccessLeave(app);
    deleter.join();
    EXPECT_TRUE(deleted.load());
}

TEST_F(AppTableTest, CycleTimingRegisters)
{
    // Static, because the clock hook is a lambda without captures and can reach only variables of
    // static storage.
    static int64_t wallNs = 0;
    OSAL_setWallClock([] { return wallNs; });
    // The local time may differ from the wall clock by a zone offset. Taking the offset out in
    // setDevice makes the device read the wanted time wherever the test runs.
    const int64_t offsetMs = OSAL_getLocalEpochMs() - wallNs / 1000000;
    auto setDevice = [&](int64_t epochMs) { wallNs = (epochMs - offsetMs) * 1000000; };
    CqxBaseApp* app = GetApp(1);
    // 2024-05-01 10:59:59.999 .. 11:00:00.002
    const int64_t t0 = 1714561199LL * 1000 + 999;
    // The cycle starts at 59.999 s and ends 3 ms later, past the full hour, so a length worked out
    // from the sub-second parts alone would come out wrong.
    setDevice(t0);
    app->CycleStart();
    setDevice(t0 + 3);
    app->CycleEnd();
    uint32_t v = 0;
    EXPECT_EQ(app->RegisterGet(190, 0xFFF3, &v, sizeof v), 4);
    EXPECT_EQ(v, 3000u);
    app->RegisterGet(190, 0xFFF4, &v, sizeof v);
    EXPECT_EQ(v, 1u);
    // The start is split into whole seconds in 0xFFF0 and microseconds in 0xFFF2, here 1714561199
    // and 999000.
    app->RegisterGet(190, 0xFFF2, &v, sizeof v);
    EXPECT_EQ(v, 999000u);
    app->RegisterGet(190, 0xFFF0, &v, sizeof v);
    EXPECT_EQ(v, 1714561199u);
    app->RegisterGet(190, 0xFFF8, &v, sizeof v);
    EXPECT_EQ(v, 1u);
    // The end is counted from the second in which the cycle started and does not wrap: 999000 +
    // 3000 = 1002000.
    app->RegisterGet(190, 0xFFFB, &v, sizeof v);
    EXPECT_EQ(v, 1002000u);

    // A second, shorter cycle within one second.
    setDevice(t0 + 1001);
    app->CycleStart();
    setDevice(t0 + 1101);
    app->CycleEnd();
    app->RegisterGet(190, 0xFFF8, &v, sizeof v);
    EXPECT_EQ(v, 2u);
    app->RegisterGet(190, 0xFFF5, &v, sizeof v);
    EXPECT_EQ(v, 3000u);
    app->RegisterGet(190, 0xFFF6, &v, sizeof v);
    EXPECT_EQ(v, 100000u);
    app->RegisterGet(190, 0xFFF7, &v, sizeof v);
    EXPECT_EQ(v, 1u);

    // Any write to 190.0xFFF5 restarts the statistics at the next cycle end.
    const uint32_t any = 12345;
    // The written value itself is not kept; the write counts only as a request. A result of 4 is
    // the number of bytes accepted, and 0 means the register can't be written.
    EXPECT_EQ(app->RegisterSet(190, 0xFFF5, &any, sizeof any), 4);
    EXPECT_EQ(app->RegisterSet(190, 0xFFF1, &any, sizeof any), 0);
    setDevice(t0 + 2001);
    app->CycleStart();
    setDevice(t0 + 2051);
    app->CycleEnd();
    // The count is 1 again and the largest length is 50000. Without the restart the earlier 100000
    // would still stand.
    app->RegisterGet(190, 0xFFF8, &v, sizeof v);
    EXPECT_EQ(v, 1u);
    app->RegisterGet(190, 0xFFF6, &v, sizeof v);
    EXPECT_EQ(v, 50000u);

    // An index without a register, a different array and a null buffer each give 0 bytes.
    EXPECT_EQ(app->RegisterGet(190, 0xFFF1, &v, sizeof v), 0);
    EXPECT_EQ(app->RegisterGet(191, 0xFFF3, &v, sizeof v), 0);
    EXPECT_EQ(app->RegisterGet(190, 0xFFF3, nullptr, sizeof v), 0);
    EXPECT_EQ(app->RegisterType(190, 0), 6);
    EXPECT_EQ(app->RegisterSize(190, 7), 4);
    EXPECT_EQ(app->RegisterType(3, 0), 0);
    // The hook is process-wide. Left in place, it would hand later tests a clock that stands
    // still.
    OSAL_setWallClock(nullptr);
}

TEST_F(AppTableTest, HeaderedFilesCheckTheAppType)
{
    CqxBaseApp* app = Start(20, 9, "Dir = \\Valve");
    ASSERT_NE(app, nullptr);
    OSAL_FILE f = app->CreateHeader("\\Valve\\Valve.cfg");
    ASSERT_TRUE(FileHandleValid(f));
    const uint32_t payload = 0xA1B2C3D4;
    // The last two arguments become the block's type and version, followed by the payload length
    // as four bytes, low byte first. The file is thus 3 bytes of file header, 7 of block header
    // and 4 of payload.
    EXPECT_TRUE(app->WriteBlock(f, &payload, sizeof payload, 5, 6));
    FileClose(f);
    const std::string bytes = root.read("/qxData/Valve/Valve.cfg");
    ASSERT_EQ(bytes.size(), 3u + 7u + 4u);
    // The length is passed because these literals contain zero bytes, which would otherwise end
    // the string early.
    EXPECT_EQ(bytes.substr(0, 3), std::string("\x09\x02\x01", 3));
    EXPECT_EQ(bytes.substr(3, 7), std::string("\x05\x06\x00\x04\x00\x00\x00", 7));

    FileHeader3 h{};
    f = app->OpenHeader3("\\Valve\\Valve.cfg", &h);
    ASSERT_TRUE(FileHandleValid(f));
    EXPECT_EQ(h.version, 0x0102);
    FileClose(f);

    // The first byte is 4 while the app's type is 9, so the open is refused. The next two cases
    // are a file shorter than its 3-byte header and one that does not exist.
    root.write("/qxData/Valve/Other.cfg", std::string("\x04\x01\x00", 3));
    EXPECT_EQ(app->OpenHeader3("\\Valve\\Other.cfg", &h), OSAL_INVALID_FILE);
    root.write("/qxData/Valve/Short.cfg", std::string("\x09", 1));
    EXPECT_EQ(app->OpenHeader3("\\Valve\\Short.cfg", &h), OSAL_INVALID_FILE);
    EXPECT_EQ(app->OpenHeader3("\\Valve\\Missing.cfg", &h), OSAL_INVALID_FILE);

    // The first field is the app's own type, 9, as in the short header, and the last counts the
    // bytes that follow the header.
    const FileHeader7 h7{9, 3, 100};
    f = app->CreateHeader7(NVX_String(L"\\Valve\\Block.dat"), &h7);
    ASSERT_TRUE(FileHandleValid(f));
    const std::string body(100, 'b');  // the 100 bytes the header counts
    EXPECT_EQ(FileWrite(f, body.data(), 100), 100u);
    FileClose(f);
    FileHeader7 r7{};
    f = app->OpenHeader7("\\Valve\\Block.dat", &r7);
    ASSERT_TRUE(FileHandleValid(f));
    EXPECT_EQ(r7.length, 100u);
    FileClose(f);
}

TEST_F(AppTableTest, SaveConfigToColdCopiesCfgAndCal)
{
    CqxBaseApp* app = Start(21, 9, "Dir = \\Pid-1");
    ASSERT_NE(app, nullptr);
    root.write("/qxData/Pid-1/Pid.cfg", "cfg");
    root.write("/qxData/Pid-1/Pid.cal", "cal");
    // The .dat file is the counter-example: without it, a copy of the whole directory would pass
    // as well.
    root.write("/qxData/Pid-1/Pid.dat", "dat");
    app->SaveConfigToCold();
    EXPECT_EQ(root.read("/Flash/qxCold/Pid-1/Pid.cfg"), "cfg");
    EXPECT_EQ(root.read("/Flash/qxCold/Pid-1/Pid.cal"), "cal");
    EXPECT_FALSE(root.exists("/Flash/qxCold/Pid-1/Pid.dat"));
    app->DeleteAppDir();
    EXPECT_FALSE(root.exists("/qxData/Pid-1"));
}

TEST_F(AppTableTest, StoreTextKeepsThirtyOneCharactersUnderTheLock)
{
    CqxBaseApp* app = GetApp(1);
    // Default apps do not go through Start, so their creation hold is still in place and is
    // released by hand.
    AccessUnlock(app, app->GetLock(), false);
    char stored[32];
    // Filling the buffer with x proves the terminator is written, since strlen can give 31 only if
    // the last byte became zero.
    std::memset(stored, 'x', sizeof stored);
    // The result is the size of the source, 40 characters and the NUL, although only 31 characters
    // fit. CopyText counts the NUL too, hence 32 for the stored text.
    EXPECT_EQ(app->StoreText(stored, "0123456789012345678901234567890123456789"), 41);
    EXPECT_EQ(std::strlen(stored), 31u);
    EXPECT_EQ(app->ConfigChanged(), 1);
    char out[40];
    EXPECT_EQ(app->CopyText(stored, out), 32);
    EXPECT_EQ(app->CopyNameOrDefault("", out, false), 15);  // the catalog name
    EXPECT_STREQ(out, "Communications");
    // Each call above has to give back any lock it took, so the count ends at zero.
    EXPECT_EQ(app->LockCount().load(), 0);
}

// No apps are started here, because the default start creates directories in the data tree and the
// restore needs that tree empty.
class ColdStartTest : public qx::test::TempRootTest {};

TEST_F(ColdStartTest, EmptyDataTreeIsRestoredFromTheColdStore)
{
    root.write("/Flash/qxCold/appTable.cfg", "table");
    root.write("/Flash/qxCold/Comm-1/Comm.cfg", "comm");
    root.write("/Flash/qxCold/Shared/a/b.cfg", "deep");
    CqxApp manager(1);
    // The class name in the call selects the base version even if a derived class overrides it. It
    // returns true only when it restored something, so the second call, on a filled tree, gives
    // false.
    EXPECT_TRUE(manager.CqxBaseApp::PrepareDataDirs("\\Flash\\qxCold", "\\qxData"));
    EXPECT_EQ(root.read("/qxData/appTable.cfg"), "table");
    EXPECT_FALSE(root.exists("/qxData/Comm-1"));  // top-level files only
    EXPECT_EQ(root.read("/qxData/Shared/a/b.cfg"), "deep");
    EXPECT_FALSE(manager.CqxBaseApp::PrepareDataDirs("\\Flash\\qxCold", "\\qxData"));
}

TEST(BaseHelpers, CompareVersionStrings)
{
    struct {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {"1.2.3", "1.2.3", 0},    {"1.2.3", "1.2.4", 1},  {"1.10", "1.9", -1},     {"v2", "v10", 1},
        {"", "1.0", -999},        {"abc", "1", -999},     {"1.2.3", "1.2", 0},     {"1.2", "1.2.3", 0},
        {"2.0-rc1", "2.0-rc2", 1}, {"10", "9", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CompareVersionStrings(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

// Keys match in any case, blanks after the equals sign are skipped, and a comma or semicolon ends
// the value. A key without an equals sign yields an empty value.
TEST(BaseHelpers, GetKeyValue)
{
    struct {
        const char* text;
        const char* key;
        const char* value;
    } cases[] = {
        {"Dir = \\Comm-1", "Dir", "\\Comm-1"},
        {"Dir =  \\Comm-2", "dir", "\\Comm-2"},
        {"Dir =\\", "Dir", "\\"},
        {"DIR=\\a,delay=5", "delay", "5"},
        {"Dir=\\a;x=1", "Dir", "\\a"},
        {"nothing here", "Dir", ""},
        {"Dir", "Dir", ""},
    };
    for (const auto& c : cases) {
        // Left uninitialised on purpose of the check: GetKeyValue has to write a terminated string
        // even when the key is missing.
        char out[65];
        GetKeyValue(c.text, c.key, out, sizeof out);
        EXPECT_STREQ(out, c.value) << c.text;
    }
    char small[4];
    // Four bytes hold three characters and the NUL, and the result is the number stored, not the
    // full length of the value.
    EXPECT_EQ(GetKeyValue("Dir = \\LongName", "Dir", small, sizeof small), 3);
    EXPECT_STREQ(small, "\\Lo");
}

TEST(BaseHelpers, NanMarkers)
{
    float f = 0;
    SetFloatNaN(&f);
    uint32_t fb;
    // The bits are copied out rather than converted, because the exact pattern matters: all
    // exponent bits set and only the lowest fraction bit, which is a signalling NaN. Arithmetic on
    // it could turn it into a quiet one.
    std::memcpy(&fb, &f, 4);
    EXPECT_EQ(fb, 0x7F800001u);
    EXPECT_TRUE(std::isnan(f));
    double d = 0;
    SetDoubleNaN(&d);
    uint64_t db;
    std::memcpy(&db, &d, 8);
    EXPECT_EQ(db, 0x7FF0000000000001ull);
}

}  // namespace
