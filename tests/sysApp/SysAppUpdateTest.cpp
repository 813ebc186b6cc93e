// The System app's deferred work: the app-update queue and its commands
// (applied on the file thread), the event log "\Event.log" through
// registers 8.12, 27 and 28, and the "qxCold Update" thread in its two
// modes, including a rebuild of the cold store that fails midway.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxBaseApp.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/RegisterTypes.h"
#include "support/WriteLimit.h"
#include "SysTableFixture.h"

namespace {

using qx::test::RecorderApp;
using qx::test::WaitFor;
namespace fs = std::filesystem;

// Checks work that a register write only requests and another thread carries out later. A test
// lets the start's own writes finish where they would disturb it, triggers the work, polls until
// the result shows, and then compares registers, files and logs. The apps in the slots are
// RecorderApp objects whose serial tells a recreated app from its predecessor. Register indexes
// and update commands count apps from 1, while GetApp, Recorder and the event records count slots
// from 0, so app 5 of a command is slot 4.
constexpr const char* kFull = "AppUpdate Queue is FULL!!! - not being processed.";

// The search goes on one character behind each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The table file is a plain row of records without a header, so slot 7 needs a file of at least
// eight records. A shorter file gives a zeroed record of type 0, which does not pass for the type
// 4 a test waits to see saved.
AppTableRecord FileRecord(const qx::test::TempRoot& root, uint8_t slot)
{
    AppTableRecord r{};
    const std::string f = root.read("/qxData/appTable.cfg");
    if (f.size() >= (slot + 1u) * sizeof r)
        std::memcpy(&r, f.data() + slot * sizeof r, sizeof r);
    return r;
}

// Maps each regular file's path below the folder to its contents, so two states of a tree compare
// with a single ==. A missing folder gives an empty map, and empty subfolders do not show up.
std::map<std::string, std::string> Snapshot(const qx::test::TempRoot& root, const std::string& devicePath)
{
    std::map<std::string, std::string> t;
    const fs::path top = root.host(devicePath);
    if (!fs::exists(top))
        return t;
    for (const auto& e : fs::recursive_directory_iterator(top))
        if (e.is_regular_file()) {
            const std::string rel = fs::relative(e.path(), top).string();
            t[rel] = root.read(devicePath + "/" + rel);
        }
    return t;
}

class SysAppUpdateTest : public qx::test::SysTableTest {
protected:
    // The newest event records (register 28). A record written between the
    // size query and the read makes the read too big for the buffer (0):
    // asked again then.
    std::vector<EventLogRecord> Events()
    {
        // An empty log returns at once without a read. Otherwise size and read must agree; after
        // twenty mismatches the test is marked as failed and gets an empty list.
        for (int attempt = 0; attempt < 20; ++attempt) {
            const int size = AppRegisterGetSize(0, 28);
            std::vector<EventLogRecord> out(size > 0 ? size / sizeof(EventLogRecord) : 0);
            if (out.empty() || Get(28, 0, out.data(), static_cast<uint32_t>(size)) == size)
                return out;
        }
        ADD_FAILURE() << "register 28 never read whole";
        return {};
    }
    bool ColdUpdateDone()
    {
        // Both signs are needed: register 21.0 back at 0 and the marker file gone.
        return WaitFor([&] { return Value<uint8_t>(21, 0) == 0 && !root.exists("/qxData/.updatecoldconfig"); },
                       15000);
    }
};

TEST_F(SysAppUpdateTest, TheTwentyFirstCommandWithTenSlotsDropsTheFirst)
{
    ASSERT_EQ(GetAppCount(), 10);
    ASSERT_TRUE(WaitWritten());  // the start's own commands are done
    std::vector<uint32_t> tags;
    {
        // Held, so that the file thread cannot empty the queue meanwhile.
        ASSERT_TRUE(AccessLockOwn(sys, true, kLockWaitForever));
        AppUpdateCommand c{};
        // The queue must be empty to begin with, or a leftover command would shift which one is
        // dropped.
        EXPECT_FALSE(sys->PopAppUpdate(&c));
        // Each call answers true, even the twenty-first, because the oldest command gives way to
        // the new one. The counter i serves as a tag: 0 is lost and 1 to 20 come out in order.
        for (uint32_t i = 0; i < 21; ++i)
            EXPECT_TRUE(sys->QueueAppUpdate({3, 5, i, i}));
        while (sys->PopAppUpdate(&c))
            tags.push_back(c.newType);
        AccessUnlockOwn(sys, true);
    }
    std::vector<uint32_t> expected;
    for (uint32_t i = 1; i < 21; ++i)
        expected.push_back(i);
    EXPECT_EQ(tags, expected);
    EXPECT_EQ(Occurrences(DebugLog(), kFull), 1u);
    // Still set after the queue has been emptied by hand; register 46.5 shows the same byte.
    EXPECT_EQ(sys->GetPendingByte(5), 4);
    EXPECT_EQ(sys->GetPendingByte(1), 4);
    EXPECT_EQ(Value<uint8_t>(46, 5), 4);
}

TEST_F(SysAppUpdateTest, TheSystemAppIsNeverDeletedOrReplacedByACommand)
{
    ASSERT_TRUE(WaitWritten());
    // App 1 is slot 0, the System app. Neither emptying its slot nor giving it another type gets
    // into the queue.
    EXPECT_FALSE(sys->QueueAppUpdate({0, 1, kEmptyAppType, 0}));
    EXPECT_FALSE(sys->QueueAppUpdate({0, 1, 4, 0}));
    EXPECT_EQ(SetValue<uint8_t>(3, 1, kEmptyAppType), 0);
    EXPECT_EQ(SetValue<uint32_t>(20, 1, 1), 0);
    // Commands made by hand are refused when they run, too.
    sys->ExecuteAppUpdate({0, 1, kEmptyAppType, 0});
    sys->ExecuteAppUpdate({2, 1, 0, 0});
    // Numbers start at 1, so 0 names no slot and must not reach one either.
    sys->ExecuteAppUpdate({2, 0, 0, 0});
    sys->ExecuteAppUpdate({1, 1, 0, 0});
    EXPECT_EQ(GetApp(0), sys);
    EXPECT_EQ(GetAppRecordType(0), 0);
    EXPECT_NE(DebugLog().find("App update refused: app 0 is the System app"), std::string::npos);
    // A command code that is not known is only reported in the debug log.
    sys->ExecuteAppUpdate({9, 5, 0, 0});
    EXPECT_NE(DebugLog().find("Unknown App Update Command 9"), std::string::npos);
    EXPECT_TRUE(root.exists("/qxData/System.cfg"));
}

TEST_F(SysAppUpdateTest, ATypeWriteCreatesAndDeletesTheAppOnTheFileThreadAndSavesItsRow)
{
    ASSERT_EQ(SetValue<uint8_t>(3, 8, 4), 1);  // slot 7, empty
    ASSERT_TRUE(WaitFor([&] { return Recorder(7) != nullptr; }, 5000));
    EXPECT_EQ(GetAppType(7), 4);
    ASSERT_TRUE(WaitWritten());
    EXPECT_EQ(FileRecord(root, 7).type, 4);
    EXPECT_EQ(Value<uint8_t>(7, 41), 1) << "queue empty and idle";

    ASSERT_EQ(SetValue<uint8_t>(3, 8, kEmptyAppType), 1);
    // The app disappears before its row is saved, so the file is looked at only after a second
    // wait.
    ASSERT_TRUE(WaitFor([&] { return GetApp(7) == nullptr; }, 5000));
    ASSERT_TRUE(WaitWritten());
    EXPECT_EQ(FileRecord(root, 7).type, kEmptyAppType);
}

TEST_F(SysAppUpdateTest, ARecreationKeepsTheRowTextAndTheRemoteOptions)
{
    RecorderApp* before = Recorder(4);
    ASSERT_NE(before, nullptr);
    // The serial is copied now because the object behind the pointer is replaced further down. It
    // is also better proof than the address, which a new object could be given again.
    const uint32_t serial = before->serial;
    const AppRemoteOptions remote{{7, 8, 9, 10}};
    ASSERT_EQ(AppTableSetRemoteOptions(5, &remote), 4);
    ASSERT_EQ(SetValue<uint32_t>(20, 5, 1), 4);
    ASSERT_TRUE(WaitFor([&] { return AskRecorder(4, [&](RecorderApp& r) { return r.serial != serial; }); }, 5000));
    ASSERT_TRUE(WaitWritten());
    RecorderApp* after = Recorder(4);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->GetType(), 4);
    EXPECT_EQ(after->row, "Dir = \\Meter-1");
    AppRemoteOptions now{};
    ASSERT_EQ(AppTableGetRemoteOptions(5, &now), 4);
    EXPECT_EQ(std::memcmp(now.bytes, remote.bytes, 4), 0);
    // The other apps stayed as they were.
    EXPECT_NE(Recorder(5), nullptr);
    EXPECT_EQ(GetApp(0), sys);
}

TEST_F(SysAppUpdateTest, ARowTextWriteRecreatesTheAppWithTheNewText)
{
    char text[65] = "Dir = \\Meter-9";
    // The answer is the whole 65-byte field, not the length of the text.
    ASSERT_EQ(Set(6, 5, text, sizeof text), 65);
    ASSERT_TRUE(WaitFor([&] { return AskRecorder(4, [](RecorderApp& r) { return r.row == "Dir = \\Meter-9"; }); }, 5000));
    ASSERT_TRUE(WaitWritten());
    // The app's folder follows from the "Dir =" entry of its row text, so a new text moves it.
    EXPECT_STREQ(Recorder(4)->GetAppDir(), "\\Meter-9");
    EXPECT_STREQ(FileRecord(root, 4).text, "Dir = \\Meter-9");
}

TEST_F(SysAppUpdateTest, TheEventLogStartsWith400RecordsAndGrowsTo500WithAnEvent)
{
    ASSERT_TRUE(WaitWritten());
    EXPECT_EQ(root.read("/qxData/Event.log").size(), 170000u);
    EXPECT_EQ(Value<uint16_t>(8, 12), 400);
    EXPECT_TRUE(Events().empty());

    const uint32_t before = GetLocalSeconds(nullptr);
    EXPECT_EQ(SetValue<uint16_t>(8, 12, 500), 2);
    ASSERT_TRUE(WaitWritten());
    // 500 records of 425 bytes; the file grows from 170000 bytes by 42500.
    EXPECT_EQ(root.read("/qxData/Event.log").size(), 212500u);
    EXPECT_EQ(Value<uint16_t>(8, 12), 500);
    EXPECT_EQ(SetValue<uint16_t>(8, 12, 500), 0) << "the same size is refused";

    const std::vector<EventLogRecord> ev = Events();
    ASSERT_EQ(ev.size(), 1u);
    const EventLogRecord& r = ev[0];
    EXPECT_STREQ(r.text, "System Event Log Size");
    // The unary plus makes a temporary copy of the value. The record is packed (425 bytes), and
    // the check macros take references, which cannot bind to a packed field; small integers also
    // print as numbers this way.
    EXPECT_EQ(+r.appNo, 0);
    EXPECT_EQ(+r.appType, 0);
    EXPECT_EQ(+r.typePosition, 0);
    EXPECT_EQ(+r.valueType, RegTypeUINT);
    EXPECT_EQ(+r.valueSize, 2);
    uint16_t oldSize = 0, newSize = 0;
    std::memcpy(&oldSize, r.oldValue, 2);
    std::memcpy(&newSize, r.newValue, 2);
    EXPECT_EQ(oldSize, 400);
    EXPECT_EQ(newSize, 500);
    EXPECT_GE(+r.time, before);
    EXPECT_LE(+r.time, GetLocalSeconds(nullptr));
    EXPECT_NE(r.appName[0], 0);
    // The check byte is the last of the 425 bytes and covers the 424 before it.
    EXPECT_EQ(+r.check, CalcCheckByte(reinterpret_cast<const uint8_t*>(&r), 424));
    EventLogRecord one{};
    // Register 27 is indexed by the record's sequence, and the single read must match the copy
    // from the list byte for byte.
    ASSERT_EQ(Get(27, r.sequence, &one, sizeof one), 425);
    EXPECT_EQ(std::memcmp(&one, &r, sizeof r), 0);
    EXPECT_EQ(Get(27, 65500, &one, sizeof one), 0) << "past N";
}

TEST_F(SysAppUpdateTest, ARecordWrittenToRegister27IsLoggedWithTheSystemAppsOwnFields)
{
    ASSERT_TRUE(WaitWritten());
    EventLogRecord in{};
    std::strcpy(in.text, "Set point");
    in.appNo = 4;
    in.field = 7;
    in.valueType = RegTypeFLOAT;
    in.valueSize = 300;  // more than the 65 bytes of a value
    in.time = 12345;      // taken from the clock instead
    std::strcpy(in.appName, "forged");
    const float was = 1.5f, now = 2.5f;
    std::memcpy(in.oldValue, &was, 4);
    std::memcpy(in.newValue, &now, 4);
    EXPECT_EQ(Set(27, 0, &in, 100), 0) << "not a whole record";
    ASSERT_EQ(Set(27, 0, &in, sizeof in), 425);
    in.appNo = 5;
    ASSERT_EQ(Set(27, 0, &in, sizeof in), 425);
    // Both writes are accepted at once but reach the log later, so the count is polled.
    ASSERT_TRUE(WaitFor([&] { return Events().size() == 2; }, 5000));
    const std::vector<EventLogRecord> ev = Events();
    EXPECT_EQ(+ev[0].appNo, 5);  // newest first
    EXPECT_EQ(+ev[1].appNo, 4);
    // The cast keeps the comparison right when the 16-bit sequence wraps from 65535 to 0.
    EXPECT_EQ(+ev[0].sequence, static_cast<uint16_t>(ev[1].sequence + 1));
    const EventLogRecord& r = ev[1];
    EXPECT_STREQ(r.text, "Set point");
    EXPECT_EQ(+r.field, 7);
    EXPECT_EQ(+r.valueType, RegTypeFLOAT);
    // The claimed size of 300 is cut to the 65 bytes a value field holds.
    EXPECT_EQ(+r.valueSize, 65);
    EXPECT_EQ(+r.appType, 4);
    EXPECT_EQ(+r.typePosition, 0);
    EXPECT_STRNE(r.appName, "forged");
    EXPECT_NE(+r.time, 12345u);
    float got = 0;
    std::memcpy(&got, r.newValue, 4);
    EXPECT_EQ(got, 2.5f);
    EXPECT_EQ(+ev[0].appType, 5);

    // Kept over a restart; the next record follows on.
    ASSERT_TRUE(WaitWritten());
    Restart();
    ASSERT_EQ(Events().size(), 2u);
    in.appNo = 6;
    ASSERT_EQ(Set(27, 0, &in, sizeof in), 425);
    ASSERT_TRUE(WaitFor([&] { return Events().size() == 3; }, 5000));
    EXPECT_EQ(+Events()[0].appNo, 6);
    // The sequence continues from the stored records instead of starting again.
    EXPECT_EQ(+Events()[0].sequence, static_cast<uint16_t>(ev[0].sequence + 1));
}

TEST_F(SysAppUpdateTest, RecordsWrittenByTwoThreadsAtOnceEachGetASequenceOfTheirOwn)
{
    // The cold update runs the System app's configuration write on its own
    // thread beside the file thread.
    ASSERT_TRUE(WaitWritten());
    // Calls WriteEventRecord directly from two threads, past the register and the file thread, so
    // that the calls really can overlap. The 120 records fit into the log's 400, so none is
    // overwritten.
    auto writer = [&](uint16_t app) {
        for (int i = 0; i < 60; ++i) {
            EventLogRecord r{};
            r.appNo = app;
            r.time = 1000 + i;
            sys->WriteEventRecord(r);
        }
    };
    std::thread a(writer, 4), b(writer, 5);
    a.join();
    b.join();
    const std::vector<EventLogRecord> ev = Events();
    ASSERT_EQ(ev.size(), 120u);
    // The list is newest first, so each record must be exactly one below its predecessor. A
    // sequence given out twice, or a lost record, breaks the chain.
    for (size_t i = 1; i < ev.size(); ++i)
        EXPECT_EQ(ev[i].sequence + 1, +ev[i - 1].sequence);
}

TEST_F(SysAppUpdateTest, ColdUpdateCopiesTheConfigurationIntoTheColdStore)
{
    ASSERT_TRUE(WaitWritten());
    // A leftover that tells the two modes apart: mode 1 copies over the store and keeps it, mode 2
    // builds the store anew and it is gone.
    root.write("/Flash/qxCold/Gone/Gone.cfg", "of an app deleted long ago");
    ASSERT_EQ(SetValue<uint8_t>(21, 1, 1), 1);
    EXPECT_EQ(SetValue<uint8_t>(21, 1, 1), 1) << "a second request while it runs starts nothing";
    ASSERT_TRUE(ColdUpdateDone());
    EXPECT_EQ(root.read("/Flash/qxCold/System.cfg"), root.read("/qxData/System.cfg"));
    EXPECT_EQ(root.read("/Flash/qxCold/appTable.cfg"), root.read("/qxData/appTable.cfg"));
    EXPECT_EQ(root.read("/Flash/qxCold/Meter-1/Rec.cfg"), "recorder " + std::to_string(Recorder(4)->serial));
    EXPECT_TRUE(root.exists("/Flash/qxCold/Gone/Gone.cfg")) << "mode 1 deletes nothing";

    // Mode 2: a clean store of the configuration as it is now.
    ASSERT_EQ(SetValue<uint8_t>(21, 1, 2), 1);
    ASSERT_TRUE(ColdUpdateDone());
    EXPECT_FALSE(root.exists("/Flash/qxCold/Gone/Gone.cfg"));
    EXPECT_EQ(root.read("/Flash/qxCold/Meter-2/Rec.cfg"), "recorder " + std::to_string(Recorder(5)->serial));
    EXPECT_EQ(root.read("/Flash/qxCold/System.cfg"), root.read("/qxData/System.cfg"));
    // Neither working folder of the rebuild may remain beside the finished store.
    EXPECT_FALSE(root.exists("/Flash/.qxCold-new"));
    EXPECT_FALSE(root.exists("/Flash/.qxCold-old"));
}

TEST_F(SysAppUpdateTest, ARebuildOfTheColdStoreThatFailsMidwayLeavesTheOldStoreIntact)
{
    ASSERT_TRUE(WaitWritten());
    ASSERT_EQ(SetValue<uint8_t>(21, 1, 1), 1);
    ASSERT_TRUE(ColdUpdateDone());
    root.write("/Flash/qxCold/Gone/Gone.cfg", "of an app deleted long ago");
    // Taken after Gone.cfg was added. A rebuild that succeeded would remove that file, so an equal
    // snapshot later proves the old store was kept.
    const auto before = Snapshot(root, "/Flash/qxCold");
    // Two empty maps would compare equal and prove nothing.
    ASSERT_FALSE(before.empty());

    // A configuration file of the second meter run that cannot be copied.
    root.write("/qxData/Meter-2/Big.cfg", std::string(64 * 1024, 'b'));
    {
        // The 64 KiB file cannot be written under a limit of 32 KiB, so the rebuild breaks off at
        // the second meter run. The wait stands inside the block because the limit must hold until
        // the update has ended.
        qx::test::WriteLimit limit(32 * 1024);
        ASSERT_EQ(SetValue<uint8_t>(21, 1, 2), 1);
        ASSERT_TRUE(ColdUpdateDone());
    }
    EXPECT_EQ(Snapshot(root, "/Flash/qxCold"), before);
    EXPECT_FALSE(root.exists("/Flash/.qxCold-new"));
    ASSERT_TRUE(WaitFor([&] { return SystemLog().find("Cold Config Update FAILED") != std::string::npos; }, 3000));
}

}  // namespace
