// The remote I/O app's configuration: the defaults without "\RDTU.cfg" and
// the write they ask for, the file read back, the writer port below the
// reader's, and the bounds and secrecy of its text settings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "commApp/CommApp.h"
#include "commApp/CommFixture.h"
#include "commApp/RemoteRegRequest.h"
#include "commApp/remoteDtuIfcApp/RemoteApp.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "support/TempRoot.h"
#include "sysApp/CountingApp.h"
#include "sysApp/FileThread.h"

namespace {

using qx::test::TempRoot;

// Tests the app through its registers, its Config() and the file it writes below a temporary root.
// The fixture puts a recording service in place of the process-wide write service, so a test sees
// what was asked for and calls WriteConfig itself to get a file. Its tests build an app with Make,
// work on it with Text, SetText and Value, and stop it before it goes. The table test writes the
// file first and lets the factory build the app, while the last test leaves the writing to a real
// CFileThread.
constexpr uint8_t kSlot = 6;

// Records what the apps ask of the file thread.
class RecordingWrites : public WriteCfgService {
public:
    bool RegisterApp(CqxBaseApp*) override { return true; }
    bool Schedule(CqxBaseApp* app, uint32_t delayMs) override
    {
        // Only noted: no file appears until a test calls WriteConfig.
        requests.push_back({app, delayMs});
        return true;
    }
    bool StopFileWrite(CqxBaseApp*) override { return true; }
    void SystemLogQueued() override {}
    std::vector<std::pair<CqxBaseApp*, uint32_t>> requests;
};

class RemoteAppConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The service is one pointer for the whole process, so the old one is kept for TearDown.
        // Left in place, the pointer would outlive the writes member it points to.
        previous = GetWriteCfgService();
        SetWriteCfgService(&writes);
    }
    void TearDown() override { SetWriteCfgService(previous); }

    std::unique_ptr<CremoteApp> Make()
    {
        char row[65] = {};
        char options[65] = {};
        auto app = std::make_unique<CremoteApp>(kSlot, row, options);
        app->Initialize();
        return app;
    }
    static std::string Text(CremoteApp& app, uint8_t array, uint16_t index)
    {
        char text[65] = {};
        if (app.RegisterGet(array, index, text, RegAccess(sizeof text)) <= 0)
            return "<none>";
        return std::string(text, strnlen(text, sizeof text));
    }
    // Passes at least 65 zero-filled bytes, and more for a long text: 4 characters go as 65 bytes,
    // 300 as 301. A null therefore follows the text in either case.
    static int SetText(CremoteApp& app, uint8_t array, uint16_t index, const std::string& text)
    {
        std::vector<char> area(std::max<size_t>(text.size() + 1, 65), 0);
        std::memcpy(area.data(), text.data(), text.size());
        return app.RegisterSet(array, index, area.data(), RegAccess(static_cast<uint32_t>(area.size())));
    }
    template <typename T>
    static T Value(CremoteApp& app, uint8_t array, uint16_t index)
    {
        // T must have the register's exact width, as the returned byte count is compared with
        // sizeof v. A mismatch fails the test but still returns v.
        T v{};
        EXPECT_EQ(app.RegisterGet(array, index, &v, RegAccess(sizeof v)), static_cast<int>(sizeof v));
        return v;
    }

    // Lives for the whole test, so a second app made in it finds the file the first one wrote.
    TempRoot root;
    RecordingWrites writes;
    WriteCfgService* previous = nullptr;
};

TEST_F(RemoteAppConfigTest, WithoutAFileTheDefaultsAreWrittenLater)
{
    auto app = Make();
    ASSERT_STREQ(app->GetAppDir(), "\\RDTU-1");
    // Has to hold before requests[0] is read below.
    ASSERT_EQ(writes.requests.size(), 1u);
    EXPECT_EQ(writes.requests[0].first, app.get());
    EXPECT_EQ(writes.requests[0].second, 5000u);
    EXPECT_EQ(Text(*app, 3, 3), "9998");
    EXPECT_EQ(Text(*app, 14, 3), "9998");
    EXPECT_EQ(Text(*app, 3, 4), "000.000.000.000");
    EXPECT_EQ(Text(*app, 3, 5), "9997");
    // The trailing blank is part of the value and makes it ten characters, the most that 3.7
    // keeps.
    EXPECT_EQ(Text(*app, 3, 7), "QUORRALIX ");
    EXPECT_EQ(Value<uint8_t>(*app, 0, 6), 18);     // protocol
    EXPECT_EQ(Value<uint8_t>(*app, 0, 24), 1);     // keep link
    EXPECT_EQ(Value<uint16_t>(*app, 1, 3), 5000);  // time-out
    EXPECT_EQ(Value<uint16_t>(*app, 1, 14), 200);  // poll delay
    EXPECT_EQ(Value<uint16_t>(*app, 12, 14), 200);
    // The default references carry the app's own number, here slot 6.
    EXPECT_EQ(Value<Register>(*app, 4, 1), (Register{kSlot, 2, 44}));
    EXPECT_EQ(Value<Register>(*app, 4, 2), (Register{kSlot, 2, 61}));
    ASSERT_NE(app->WriterApp(), nullptr);
    // The same address as 3.4 and the same port as 3.5, joined by a slash.
    EXPECT_EQ(std::string(app->WriterApp()->CopySettings().portName), "000.000.000.000/9997");
    // the file the schedule writes
    app->WriteConfig();
    const std::string file = root.read("/qxData/RDTU-1/RDTU.cfg");
    ASSERT_EQ(file.size(), 231u);
    DtuConfig back{};
    ASSERT_TRUE(ParseDtuConfigFile(reinterpret_cast<const uint8_t*>(file.data()), file.size(), &back));
    // Checked in the parsed file because the register does not give the code back.
    EXPECT_STREQ(back.security, "9517");
    EXPECT_EQ(back.pollDelayMs, 200);
    app->Stop();
}

TEST_F(RemoteAppConfigTest, StoredSettingsComeBackAndTheWriterTakesThePortBelow)
{
    {
        // The inner scope ends the first app before a second one is made for the same slot and
        // file.
        auto app = Make();
        // The result is the size of the area passed, 65, not the 13 characters of the text.
        EXPECT_EQ(SetText(*app, 3, 3, "10.0.0.5/9998"), 65);
        EXPECT_GT(SetText(*app, 3, 4, "10.0.0.5"), 0);
        // Zero is a valid stored delay and must not come back as the default 200.
        const uint16_t delay = 0;
        EXPECT_EQ(app->RegisterSet(1, 14, &delay, RegAccess(2)), 2);
        app->WriteConfig();
        app->Stop();
    }
    // Drops what the first app asked for, including pointers to an app that is gone, so the next
    // check sees the second app alone.
    writes.requests.clear();
    auto app = Make();
    EXPECT_TRUE(writes.requests.empty());  // nothing to make up for
    EXPECT_EQ(Text(*app, 3, 3), "10.0.0.5/9998");
    EXPECT_EQ(Text(*app, 3, 4), "10.0.0.5");
    EXPECT_EQ(Value<uint16_t>(*app, 1, 14), 0);
    // Port 9998 of the reader gives 9998 - 1 = 9997 for the writer, at the stored address.
    EXPECT_EQ(std::string(app->WriterApp()->CopySettings().portName), "10.0.0.5/9997");
    app->Stop();
}

TEST_F(RemoteAppConfigTest, TextSettingsStayInsideTheirFields)
{
    auto app = Make();
    struct Case {
        uint8_t array;
        uint16_t index;
        size_t given;
        size_t kept;
    };
    // Lengths of 65 and more are cut to 64, and 3.7 cuts 30 to 10. The 12 characters for 14.5 fit
    // and come back whole.
    const Case cases[] = {{3, 4, 65, 64}, {3, 4, 200, 64}, {14, 4, 80, 64}, {3, 5, 65, 64}, {3, 5, 300, 64},
                          {14, 5, 12, 12}, {3, 7, 30, 10}};
    for (const Case& c : cases) {
        // Without the cast to int the uint8_t array number would print as a character.
        SCOPED_TRACE(testing::Message() << int(c.array) << "." << c.index << " " << c.given);
        // A text that is too long is cut, not refused, so the result stays above 0.
        EXPECT_GT(SetText(*app, c.array, c.index, std::string(c.given, '5')), 0);
        EXPECT_EQ(Text(*app, c.array, c.index).size(), c.kept);
    }
    const DtuConfig cfg = app->Config();
    // 64 characters fill bytes 0 to 63, so byte 64 has to be the terminating null.
    EXPECT_EQ(cfg.ipAddress[64], 0);
    EXPECT_EQ(cfg.writerPort[64], 0);
    app->Stop();
}

TEST_F(RemoteAppConfigTest, SecurityCodeIsWriteOnlyAndRequestsAreNoHostsRegister)
{
    auto app = Make();
    EXPECT_GT(SetText(*app, 3, 6, "4711"), 0);
    EXPECT_EQ(Text(*app, 3, 6), "<none>");
    // Shows that the set took effect although the register cannot be read.
    EXPECT_STREQ(app->Config().security, "4711");
    EXPECT_EQ(app->RegisterType(15, 9999), RegTypePointer);
    RemoteRegRequest r = RemoteRegRequest::TypeQuery(1);
    // The register has a type, yet a read with host origin gets 0 bytes.
    EXPECT_EQ(app->RegisterGet(15, 9999, &r, RegAccess(sizeof r, RegOrigin::Host)), 0);
    app->Stop();
}


// The writer link's statistics read and written through this app's own
// registers, and the timing switch that follows 0.25.
TEST_F(RemoteAppConfigTest, WriterStatisticsAreMirrored)
{
    auto app = Make();
    CwriterCommApp* writer = app->WriterApp();
    ASSERT_NE(writer, nullptr);
    std::shared_ptr<CProtocol> link = writer->GetProtocol();
    ASSERT_NE(link, nullptr);
    struct Case {
        uint16_t own;
        bool protocol;  // the writer's protocol, else the writer app
        uint16_t writer;
        bool writable;
    };
    // For example, 2.62 here is 2.41 of the writer app and 2.64 is 2.4 of its protocol. Both 2.65
    // and 2.69 show the protocol's 2.5, but only 2.65 is tested for writing through.
    const Case cases[] = {{62, false, 41, true}, {63, false, 42, true}, {64, true, 4, true},   {65, true, 5, true},
                          {69, true, 5, false},  {103, false, 6, true}, {104, false, 8, false}, {105, false, 9, false},
                          {106, false, 10, false}};
    // Counts up per case, so a value left by an earlier one cannot pass: 2.65 leaves 1504 in the
    // protocol's 2.5, then 2.69 must show 1005.
    uint32_t value = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.own);
        ++value;
        // what the writer holds shows here
        if (c.protocol)
            ASSERT_EQ(link->RegisterSet(2, c.writer, &value, RegAccess(4)), 4);
        else
            ASSERT_EQ(writer->RegisterSet(2, c.writer, &value, RegAccess(4)), 4);
        EXPECT_EQ(Value<uint32_t>(*app, 2, c.own), value);
        if (!c.writable)
            continue;
        // and a write here goes there
        const uint32_t next = value + 500;
        EXPECT_EQ(app->RegisterSet(2, c.own, &next, RegAccess(4)), 4);
        // The reads below are not checked for success. A read that leaves got at 0 fails the
        // comparison, as next is at least 1501.
        uint32_t got = 0;
        if (c.protocol)
            link->RegisterGet(2, c.writer, &got, RegAccess(4));
        else
            writer->RegisterGet(2, c.writer, &got, RegAccess(4));
        EXPECT_EQ(got, next);
    }
    // 2.104 to 2.106 start the timing of immediate writes over
    app->Timing().Start();
    app->Timing().Stop();
    // Makes the total nonzero first, so that the reset below can be seen.
    ASSERT_EQ(app->Timing().Total(), 1u);
    const uint32_t zero = 0;
    EXPECT_EQ(app->RegisterSet(2, 105, &zero, RegAccess(4)), 4);
    EXPECT_EQ(app->Timing().Total(), 0u);
    // 0.25 also switches 0.103
    for (uint8_t on : {uint8_t{0}, uint8_t{1}}) {
        ASSERT_GT(app->RegisterSet(0, 25, &on, RegAccess(1)), 0);
        EXPECT_EQ(Value<uint8_t>(*app, 0, 103), on);
    }
    app->Stop();
}

// Built by the factory from the app table; hosts reach its settings but
// neither the unit's security code nor the in-process request register.
class RemoteAppTableTest : public qx::test::CommTest {};

TEST_F(RemoteAppTableTest, TheTableBuildsItAndHostsSeeOnlyItsSettings)
{
    DtuConfig stored = DtuConfigDefaults(4, "Remote");
    StoreDtuSecurity(stored.security, "4711", 5);
    StoreDtuText(stored.ipAddress, "10.1.2.3", 65);
    // The file must exist before the table starts, since the app takes its settings from it.
    root.write("/qxData/RDTU-1/RDTU.cfg", DtuConfigFileBytes(stored));
    StartCommTable({{114, ""}});
    // The cast gives null for a missing app or one of another class, and the assertion then stops
    // the test.
    CremoteApp* app = dynamic_cast<CremoteApp*>(GetApp(4));
    ASSERT_NE(app, nullptr);
    EXPECT_STREQ(app->GetAppDir(), "\\RDTU-1");
    char text[65] = {};
    EXPECT_EQ(AppRegisterGet(4, 3, 4, text, RegOrigin::Host), 65);
    EXPECT_STREQ(text, "10.1.2.3");
    EXPECT_EQ(AppRegisterGet(4, 3, 6, text, RegOrigin::Host), 0);
    RemoteRegRequest r = RemoteRegRequest::TypeQuery(1);
    EXPECT_LE(AppRegisterGet(4, 15, 9999, &r, sizeof r, RegOrigin::Host), 0);
    // The code was loaded from the file, so the host's 0 bytes for 3.6 do not come from an empty
    // setting.
    EXPECT_STREQ(app->Config().security, "4711");
}

}  // namespace

// On the real file thread: the writer link has an entry of its own, so the
// app's entry stays the app's and the defaults are written by the thread
// 5 s after the start, and a setting 400 ms after its write.
TEST(RemoteAppFileThread, TheWriterLinkKeepsOutOfTheAppsEntry)
{
    TempRoot root;
    AppExiting.store(0);
    // Declared before the app, so it is still there when the app unregisters.
    CFileThread thread;
    ASSERT_TRUE(thread.StartThread());
    char row[65] = {};
    char options[65] = {};
    auto app = std::make_unique<CremoteApp>(kSlot, row, options);
    app->Initialize();
    AccessUnlock(app.get(), app->GetLock(), false);
    CwriterCommApp* writer = app->WriterApp();
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(writer->GetAppNo(), kSlot) << "the link carries its owner's number";
    EXPECT_EQ(thread.RegisteredApp(kSlot), app.get());
    // Owner and link both carry number 6, so the link needs an entry outside the range of app
    // numbers, or the two would compete for one.
    ASSERT_GE(writer->WriteEntry(), kWriteCfgApps);
    EXPECT_EQ(thread.RegisteredApp(writer->WriteEntry()), writer);
    EXPECT_TRUE(WriteCfgQueued(app.get()));

    // Taken after Initialize, when the 5 s are already running. The lower bound of 4000 ms allows
    // for that.
    const uint64_t t0 = OSAL_get_time_ms64();
    ASSERT_TRUE(qx::test::WaitFor([&] { return root.read("/qxData/RDTU-1/RDTU.cfg").size() == 231; }, 10000));
    EXPECT_GE(OSAL_get_time_ms64() - t0, 4000u);
    EXPECT_EQ(app->WritePending().load(), 0);
    EXPECT_TRUE(OSAL_event_isSet(app->GetWriteConfigEvent()));

    char ip[65] = "10.9.8.7";
    ASSERT_GT(app->RegisterSet(3, 4, ip, RegAccess(sizeof ip)), 0);
    // The file already exists, so wait for the new address in it rather than for its length.
    ASSERT_TRUE(qx::test::WaitFor(
        [&] { return root.read("/qxData/RDTU-1/RDTU.cfg").find("10.9.8.7") != std::string::npos; }, 5000));
    app->Stop();
    app.reset();
    // After the app is destroyed the thread must hold no pointer to it.
    EXPECT_EQ(thread.RegisteredApp(kSlot), nullptr);
}
