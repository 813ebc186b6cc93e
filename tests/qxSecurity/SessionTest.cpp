// Sessions: log-in and log-out with their log lines, idle log-out on a fake
// clock, the access checks by app, register and path, the security log and
// its hand-over to the System app, the Session Timer thread.
#include <gtest/gtest.h>

#include <thread>

#include "SecurityTestSupport.h"
#include "osal/osal_thread.h"
#include "qxCommon/ThreadCreate.h"

namespace {

using namespace qx::test;

SecurityFileContent Users()
{
    SecurityFileContent c;
    c.users.push_back({"reader", "r-pass", {IdRight(4, kSecurityRead)}});
    c.users.push_back({"override", "o-pass", {IdRight(4, kSecurityRead), AppRight(10, kSecurityWrite)}});
    c.users.push_back({"nobody", "n-pass", {}});
    c.users.push_back({"all", "a-pass", {IdRight(kRightAllApps, kSecurityWrite)}});
    c.users.push_back(
        {"admin", "ad-pass", {IdRight(kRightAllApps, kSecurityWrite), IdRight(kRightSecurityAdmin, kSecurityWrite)}});
    c.users.push_back({"regonly", "x-pass", {RegRight(10, 5, 7, kSecurityWrite)}});
    c.users.push_back({"tubes", "t-pass", {AppRight(10, kSecurityWrite)}});
    c.users.push_back({std::string(32, 'L'), std::string(32, 'P'), {}});
    return c;
}

class SessionTest : public SecurityTest {
protected:
    void SetUp() override
    {
        SecurityTest::SetUp();
        ASSERT_NE(Start(10, 4, "Dir = \\Tube-1"), nullptr);
        ASSERT_NE(Start(11, 4, "Dir = \\Tube-10"), nullptr);
        WriteFile(BuildSecurityImage(Users()));
    }
};

TEST_F(SessionTest, LoginLogsInAndAnotherUserLogsTheFirstOut)
{
    CSecurity* s = NewSession("COM1:");
    ASSERT_TRUE(CSecurity::IsSecurityFileValid());
    EXPECT_FALSE(s->IsLoggedIn());
    EXPECT_TRUE(s->Login("Reader", "r-pass"));  // the name without regard to case
    EXPECT_EQ(s->GetUserName(), "reader");
    EXPECT_TRUE(s->Login("reader", "r-pass"));  // the same user again: nothing logged
    EXPECT_TRUE(s->Login("all", "a-pass"));
    s->LogOut();
    s->LogOut();  // nobody logged in: nothing more
    EXPECT_FALSE(s->IsLoggedIn());

    const std::vector<std::string> log = Log();
    EXPECT_EQ(LogCount(log, "reader(COM1:): Logged In"), 1);
    EXPECT_EQ(LogCount(log, "reader(COM1:): Logged Out"), 1);
    EXPECT_EQ(LogCount(log, "all(COM1:): Logged In"), 1);
    EXPECT_EQ(LogCount(log, "all(COM1:): Logged Out"), 1);
}

TEST_F(SessionTest, AWrongPasswordOrNameFailsAndIsLoggedWithoutThePassword)
{
    CSecurity* s = NewSession("TCP/2000");
    EXPECT_TRUE(s->Login("reader", "r-pass"));
    struct Case {
        const char* user;
        const char* password;
    } wrong[] = {{"reader", "R-PASS"}, {"reader", "r-pas"}, {"reader", "r-pass "}, {"reader", ""},
                 {"readers", "r-pass"}, {"", ""},           {"ghost", "r-pass"}};
    for (const Case& w : wrong)
        EXPECT_FALSE(s->Login(w.user, w.password)) << w.user << "/" << w.password;
    // A failed log-in leaves the session's user in place.
    EXPECT_EQ(s->GetUserName(), "reader");

    // Repeats of a name from the peer are one record with their count; the
    // peer's sixth and seventh failure in a row were refused unjudged.
    const std::vector<std::string> log = Log();
    const LogTally reader = Tally(log, "reader(TCP/2000): Invalid User Name or Password");
    EXPECT_EQ(reader.records, 1);
    EXPECT_EQ(reader.events, 4u);
    EXPECT_EQ(Tally(log, "readers(TCP/2000): Invalid User Name or Password").events, 1u);
    EXPECT_EQ(Tally(log, "(TCP/2000): Invalid User Name or Password").events, 1u);
    const LogTally ghost = Tally(log, "ghost(TCP/2000): Invalid User Name or Password");
    EXPECT_EQ(ghost.events, 1u);
    EXPECT_EQ(ghost.refused, 1u);
    const std::string file = root.read("/qxData/Security.log");
    const std::string debug = DebugLog();
    for (const char* secret : {"r-pass", "R-PASS", "a-pass"}) {
        EXPECT_EQ(file.find(secret), std::string::npos) << secret;
        EXPECT_EQ(debug.find(secret), std::string::npos) << secret;
    }
}

TEST_F(SessionTest, FixedWidthLoginFieldsWithoutTerminator)
{
    CSecurity* s = NewSession();
    char name[32], password[32];
    std::memset(name, 'l', sizeof name);
    std::memset(password, 'P', sizeof password);
    EXPECT_TRUE(s->Login(name, sizeof name, password, sizeof password));
    password[31] = 'p';
    EXPECT_FALSE(s->Login(name, sizeof name, password, sizeof password));
    // The log-in record's fields: NUL-padded.
    char rec[65] = {};
    std::memcpy(rec, "tubes", 5);
    std::memcpy(rec + 32, "t-pass", 6);
    EXPECT_TRUE(s->Login(rec, 32, rec + 32, 32));
    // A host's text that names a user and goes on past the field's text.
    EXPECT_FALSE(s->Login("tubesX", 6, "t-pass", 6));
    // Control characters from a host do not reach the log.
    EXPECT_FALSE(s->Login("bad\r\nname", "x"));
    EXPECT_TRUE(LogHas(Log(), "bad??name(): Invalid User Name or Password"));
}

TEST_F(SessionTest, AccessChecksByAppAndRegisterDenyUnlessGranted)
{
    CSecurity* s = NewSession();
    struct Case {
        const char* user;
        const char* password;
        uint8_t app, array;
        uint16_t index, level;
        bool app_ok, reg_ok;
    } cases[] = {
        // A user allowed level 1 on type 4 reads a meter run but cannot write it.
        {"reader", "r-pass", 10, 1, 0, kSecurityRead, true, true},
        {"reader", "r-pass", 10, 1, 0, kSecurityWrite, false, false},
        {"reader", "r-pass", 1, 1, 0, kSecurityRead, false, false},
        // An app entry with level 2 overrides the type entry.
        {"override", "o-pass", 10, 1, 0, kSecurityWrite, true, true},
        {"override", "o-pass", 11, 1, 0, kSecurityWrite, false, false},
        // No entries at all: no access.
        {"nobody", "n-pass", 10, 1, 0, kSecurityRead, false, false},
        {"nobody", "n-pass", 0, 9, 0, kSecurityRead, false, false},
        // A register entry grants that register only.
        {"regonly", "x-pass", 10, 5, 7, kSecurityWrite, false, true},
        {"regonly", "x-pass", 10, 5, 8, kSecurityRead, false, false},
        // The own protocol's security mode needs the special right too.
        {"all", "a-pass", 1, 0, 37, kSecurityWrite, true, false},
        {"all", "a-pass", 1, 0, 37, kSecurityRead, true, true},
        {"all", "a-pass", 1, 0, 36, kSecurityWrite, true, true},
        {"all", "a-pass", 10, 0, 37, kSecurityWrite, true, true},  // not a communication app
        {"admin", "ad-pass", 1, 0, 37, kSecurityWrite, true, true},
        {"admin", "ad-pass", 0, 9, 0, kSecurityWrite, true, true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(s->Login(c.user, c.password)) << c.user;
        EXPECT_EQ(s->CheckAppAccess(c.app, c.level), c.app_ok) << c.user << " app " << int(c.app);
        EXPECT_EQ(s->CheckRegisterAccess(Register{c.app, c.array, c.index}, c.level), c.reg_ok)
            << c.user << " " << int(c.app) << "." << int(c.array) << "." << c.index << " level " << c.level;
    }
    EXPECT_EQ(s->GetRight(kRightSecurityAdmin), kSecurityWrite);  // admin
    s->LogOut();
    // Logged out: nothing.
    EXPECT_FALSE(s->CheckAppAccess(10, kSecurityRead));
    EXPECT_EQ(s->GetRight(kRightSecurityAdmin), 0);
}

TEST_F(SessionTest, FileAccessByTheAppWhoseDirectoryHoldsTheNormalisedPath)
{
    CSecurity* s = NewSession();
    ASSERT_TRUE(s->Login("tubes", "t-pass"));  // app 10 (\Tube-1) only
    struct Case {
        const wchar_t* path;
        bool allowed;
    } cases[] = {
        {L"\\qxData\\Tube-1\\Tube.cfg", true},
        {L"\\QXDATA\\tube-1\\TUBE.CFG", true},
        {L"/qxData/Tube-1/Tube.cfg", true},
        {L"\\qxData\\Tube-1", true},
        {L"\\Flash\\qxCold\\Tube-1\\Tube.cfg", true},
        {L"\\qxData\\Tube-10\\Tube.cfg", false},         // a look-alike prefix is another app
        {L"\\qxData\\Tube-1x\\Tube.cfg", false},
        {L"\\qxData\\Tube-1.cfg", false},
        {L"\\qxData\\Tube-10\\..\\Tube-1\\Tube.cfg", true},  // ".." resolved first
        {L"\\qxData\\Tube-1\\..\\Tube-10\\Tube.cfg", false},
        {L"\\qxData\\Tube-1\\..\\Comm-1\\Comm.cfg", false},
        {L"\\qxData\\Tube-1\\..\\..\\..\\etc\\passwd", false},  // climbs out: refused
        {L"\\qxData\\Tube-1\\.\\.\\Tube.cfg", true},
        {L"\\qxData\\System.cfg", false},  // the System app's
        {L"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(s->CheckFileAccess(NVX_String(c.path), kSecurityWrite), c.allowed)
            << NVX_String(c.path).Narrow();
}

TEST_F(SessionTest, WritingTheSecurityFileNeedsTheSpecialRight)
{
    CSecurity* s = NewSession();
    struct Case {
        const wchar_t* path;
        uint16_t level;
        bool all, admin;
    } cases[] = {
        // Its passwords are in it: reading needs the right as well.
        {L"\\qxData\\Shared\\qxsrf.cfg", kSecurityRead, false, true},
        {L"\\qxData\\Shared\\..\\Shared\\qxsrf.cfg", kSecurityRead, false, true},
        {L"\\qxData\\shared\\QxSrF.cfg", kSecurityRead, false, true},
        {L"\\Flash\\qxCold\\Shared\\qxsrf.cfg", kSecurityRead, false, true},
        {L"\\qxData\\Shared\\.qxsrf.cfg.qxtmp", kSecurityRead, false, true},  // its replacing write
        {L"\\qxData\\Shared\\.qxsrf.cfg.2.qxtmp", kSecurityRead, false, true},
        {L"\\qxData\\Shared\\qxsrf.cfg", kSecurityWrite, false, true},
        {L"\\qxData\\SHARED\\QXSRF.CFG", kSecurityWrite, false, true},
        {L"\\qxData\\Comm-1\\..\\Shared\\qxsrf.cfg", kSecurityWrite, false, true},
        {L"\\qxData\\Shared\\.\\qxsrf.cfg", kSecurityWrite, false, true},
        {L"\\Flash\\qxCold\\Shared\\qxsrf.cfg", kSecurityWrite, false, true},  // restored over it at a cold start
        {L"\\qxData\\Shared", kSecurityWrite, false, true},                    // deleting or renaming its directory
        {L"\\qxData\\Shared\\", kSecurityWrite, false, true},
        // Nothing new beside it without the right; a file that is there
        // already is another app's matter.
        {L"\\qxData\\Shared\\qxsrf.cfg.old", kSecurityWrite, false, true},
        {L"\\qxData\\Shared\\evil.cfg", kSecurityWrite, false, true},
        {L"\\qxData\\Shared\\.qxsrf.cfg", kSecurityWrite, false, true},
        {L"\\qxData\\Shared\\folder\\", kSecurityWrite, false, true},
        {L"\\Flash\\qxCold\\Shared\\new.cfg", kSecurityWrite, false, true},
        {L"\\qxData\\Shared\\K5K6.cfg", kSecurityWrite, true, true},
        {L"\\qxData\\Shared\\K5K6.cfg", kSecurityRead, true, true},
        {L"\\qxData\\Sharedx\\new.cfg", kSecurityWrite, true, true},
        // A file of its name anywhere is taken for a copy of it.
        {L"\\qxData\\Sharedx\\qxsrf.cfg", kSecurityRead, false, true},
        // The security codes: the settings file, its backup and copies.
        {L"\\qxData\\System.cfg", kSecurityRead, false, true},
        {L"\\qxData\\system.bak", kSecurityRead, false, true},
        {L"\\Flash\\qxCold\\System.cfg", kSecurityRead, false, true},
        {L"\\qxData\\System.dat", kSecurityRead, true, true},
    };
    root.write("/qxData/Shared/K5K6.cfg", "alias table");
    for (const Case& c : cases) {
        ASSERT_TRUE(s->Login("all", "a-pass"));
        EXPECT_EQ(s->CheckFileAccess(NVX_String(c.path), c.level), c.all) << "all " << NVX_String(c.path).Narrow();
        ASSERT_TRUE(s->Login("admin", "ad-pass"));
        EXPECT_EQ(s->CheckFileAccess(NVX_String(c.path), c.level), c.admin) << "admin " << NVX_String(c.path).Narrow();
    }
}

TEST_F(SessionTest, TheRemoteUnitsCodesNeedTheSpecialRightToReadOrWrite)
{
    CSecurity* s = NewSession();
    struct Case {
        const wchar_t* path;
        uint16_t level;
        bool all, admin;
    } cases[] = {
        {L"\\qxData\\Shared\\RDTU.cfg", kSecurityRead, false, true},
        {L"\\qxData\\Shared\\rdtu.CFG", kSecurityWrite, false, true},
        {L"\\Flash\\qxCold\\Shared\\RDTU.cfg", kSecurityRead, false, true},
        {L"\\qxData\\Shared\\.\\RDTU.cfg", kSecurityRead, false, true},
        {L"\\qxData\\Shared\\WDTU.cfg", kSecurityRead, true, true},
        {L"\\qxData\\Shared\\RDTU.cfg.old", kSecurityRead, true, true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(s->Login("all", "a-pass"));
        EXPECT_EQ(s->CheckFileAccess(NVX_String(c.path), c.level), c.all) << "all " << NVX_String(c.path).Narrow();
        ASSERT_TRUE(s->Login("admin", "ad-pass"));
        EXPECT_EQ(s->CheckFileAccess(NVX_String(c.path), c.level), c.admin) << "admin " << NVX_String(c.path).Narrow();
    }
}

TEST_F(SessionTest, IdleSessionsAreLoggedOutAfterTheirTimeOut)
{
    UseFakeClock();
    CSecurity* a = NewSession("COM1:");
    CSecurity* b = NewSession("COM2:");
    CSecurity* c = NewSession("COM3:");
    uint32_t t = 0;
    a->SetSessionTimeout(t);
    EXPECT_EQ(t, kDefaultSessionTimeout);  // 0: the default, written back
    uint32_t shortTimeout = 30;
    c->SetSessionTimeout(shortTimeout);
    EXPECT_EQ(c->GetSessionTimeout(), 30u);
    ASSERT_TRUE(a->Login("reader", "r-pass"));
    ASSERT_TRUE(b->Login("all", "a-pass"));
    ASSERT_TRUE(c->Login("tubes", "t-pass"));

    AdvanceClock(31);
    CSecurity::SessionTimerPass();
    EXPECT_FALSE(c->IsLoggedIn());
    AdvanceClock(269);  // 300 s
    EXPECT_TRUE(b->CheckAppAccess(10, kSecurityRead));  // activity
    AdvanceClock(300);  // a idle 600 s, b 300 s
    CSecurity::SessionTimerPass();
    EXPECT_TRUE(a->IsLoggedIn());
    AdvanceClock(1);  // a idle 601 s
    CSecurity::SessionTimerPass();
    EXPECT_FALSE(a->IsLoggedIn());
    EXPECT_TRUE(b->IsLoggedIn());
    // A clock set back does not count as idle time.
    AdvanceClock(-100000);
    CSecurity::SessionTimerPass();
    EXPECT_TRUE(b->IsLoggedIn());
    AdvanceClock(600);
    CSecurity::SessionTimerPass();
    EXPECT_TRUE(b->IsLoggedIn());
    AdvanceClock(1);
    CSecurity::SessionTimerPass();
    EXPECT_FALSE(b->IsLoggedIn());

    const std::vector<std::string> log = Log();
    EXPECT_TRUE(LogHas(log, "reader(COM1:): Logged Out"));
    EXPECT_TRUE(LogHas(log, "tubes(COM3:): Logged Out"));
    EXPECT_TRUE(LogHas(log, "all(COM2:): Logged Out"));
}

TEST_F(SessionTest, TheSessionTimerThreadLogsOutAnIdleSession)
{
    UseFakeClock();
    CSecurity* s = NewSession("COM1:");
    ASSERT_TRUE(s->Login("reader", "r-pass"));
    AppManager->StartupComplete();  // the thread starts its passes
    AdvanceClock(601);
    const uint64_t until = OSAL_get_time_ms64() + 10000;
    while (s->IsLoggedIn() && OSAL_get_time_ms64() < until)
        OSAL_sleep(20);
    EXPECT_FALSE(s->IsLoggedIn());
}

TEST_F(SessionTest, LinesGoToTheSystemAppWhichWritesThem)
{
    static std::atomic<int> notified{0};
    notified = 0;
    SetSecurityLogNotifier([] { notified.fetch_add(1); });
    CSecurity* s = NewSession("COM2:");
    CSecurity* t = NewSession("TCP/2000");
    ASSERT_TRUE(s->Login("admin", "ad-pass"));
    const int afterLogin = notified.load();
    EXPECT_GT(afterLogin, 0);
    s->LogEvent("Register Write - 10.1.0");
    t->LogEvent("Security Switch ON");
    EXPECT_EQ(notified.load(), afterLogin + 2);
    CSecurity::LogToFirstLog(
        "A very long line that goes on past the 76 characters of a first record and on into a second one");
    EXPECT_GE(CSecurity::FlushSecurityLogs(), 4u);
    EXPECT_EQ(CSecurity::FlushSecurityLogs(), 0u);
    const std::vector<std::string> log = SecurityLogEntries(root);
    EXPECT_TRUE(LogHas(log, "admin(COM2:): Register Write - 10.1.0"));
    EXPECT_TRUE(LogHas(log, "(TCP/2000): Security Switch ON"));
    EXPECT_TRUE(LogHas(
        log, "A very long line that goes on past the 76 characters of a first record and on into a second one"));
    EXPECT_EQ(root.read("/qxData/Security.log").size(), 100u * 100 + 10);

    // A session that goes away leaves what it queued to the others; the
    // last one writes it.
    t->LogEvent("Port closed");
    sessions.pop_back();
    EXPECT_EQ(CSecurity::FlushSecurityLogs(), 1u);
    EXPECT_TRUE(LogHas(SecurityLogEntries(root), "(TCP/2000): Port closed"));
    s->LogEvent("Last line");
    sessions.clear();
    EXPECT_TRUE(LogHas(SecurityLogEntries(root), "admin(COM2:): Last line"));
}

TEST_F(SessionTest, FactoryCodesAreSaidOnceWithoutTheCodes)
{
    NewSession();
    EXPECT_TRUE(CSecurity::NoteFactoryCodesInUse());
    EXPECT_FALSE(CSecurity::NoteFactoryCodesInUse());
    const std::vector<std::string> log = Log();
    EXPECT_EQ(LogCount(log, "Security codes are the factory codes - change them"), 1);
    EXPECT_NE(DebugLog().find("Security codes are the factory codes"), std::string::npos);
    EXPECT_EQ(root.read("/qxData/Security.log").find("9517"), std::string::npos);
}

TEST_F(SessionTest, ReloadKeepsUsersThatRemainAndLogsOutTheOthers)
{
    CSecurity* a = NewSession("COM1:");
    CSecurity* b = NewSession("COM2:");
    ASSERT_TRUE(a->Login("reader", "r-pass"));
    ASSERT_TRUE(b->Login("all", "a-pass"));
    SecurityFileContent c;
    c.users.push_back({"reader", "r-pass", {IdRight(4, kSecurityWrite)}});  // more rights now
    WriteFile(BuildSecurityImage(c));
    TouchFile(10);
    ASSERT_TRUE(CSecurity::ProcessSecurityFile(kSecurityFilePath));
    EXPECT_TRUE(a->IsLoggedIn());
    EXPECT_TRUE(a->CheckAppAccess(10, kSecurityWrite));
    EXPECT_FALSE(b->IsLoggedIn());  // "all" is gone
    EXPECT_FALSE(b->CheckAppAccess(10, kSecurityRead));
    EXPECT_TRUE(LogHas(Log(), "all(COM2:): Logged Out"));
}

TEST_F(SessionTest, SessionsRegisterAndTheLastUnloadsTheUsers)
{
    EXPECT_EQ(CSecurity::SessionCount(), 0u);
    NewSession();
    NewSession();
    EXPECT_EQ(CSecurity::SessionCount(), 2u);
    EXPECT_TRUE(root.exists("/qxData/Shared"));
    sessions.clear();
    EXPECT_EQ(CSecurity::SessionCount(), 0u);
    EXPECT_EQ(CSecurity::GetPortOption(kPortCom1), 0xFF);  // unloaded
    // A new first session loads it again.
    CSecurity* s = NewSession();
    EXPECT_TRUE(s->Login("reader", "r-pass"));
}

// Checks, logins, log lines, flushes and reloads on several threads at
// once (the thread sanitizer build watches the shared state).
TEST_F(SessionTest, ConcurrentSessionsChecksAndReloads)
{
    NewSession();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([i, &stop] {
            CSecurity s;
            char peer[16];
            std::snprintf(peer, sizeof peer, "COM%d:", i);
            s.SetPeer(peer);
            for (int n = 0; n < 300 && !stop.load(); ++n) {
                s.Login(n % 2 ? "reader" : "all", n % 2 ? "r-pass" : "a-pass");
                s.CheckAppAccess(10, kSecurityRead);
                s.CheckRegisterAccess(Register{1, 0, 37}, kSecurityWrite);
                s.CheckFileAccess(NVX_String(L"\\qxData\\Tube-1\\x"), kSecurityWrite);
                if (n % 50 == 0)
                    s.LogEvent("work");
            }
        });
    }
    std::thread reload([&stop] {
        for (int n = 0; n < 20 && !stop.load(); ++n) {
            CSecurity::ProcessSecurityFile(kSecurityFilePath);
            CSecurity::FlushSecurityLogs();
            CSecurity::SessionTimerPass();
        }
    });
    for (auto& t : threads)
        t.join();
    stop = true;
    reload.join();
    EXPECT_EQ(CSecurity::SessionCount(), 1u);
    CSecurity::FlushSecurityLogs();
    // Whole lines of the sessions, none torn or mixed; the log-ins and
    // log-outs of each user and port are records with their counts.
    const std::vector<std::string> log = SecurityLogEntries(root);
    EXPECT_LE(log.size(), 100u);
    int work = 0;
    for (const std::string& line : log) {
        const std::string e = ParseRepeat(line).text;
        const bool known = e.find("(COM") != std::string::npos &&
                           (e.ends_with(":): Logged In") || e.ends_with(":): Logged Out") || e.ends_with(":): work"));
        work += e.ends_with(":): work") ? 1 : 0;
        // A reload's port options are applied by the Session Timer's next
        // pass, which may fall inside the run.
        const bool timer = e.starts_with("Failed to cofigure security for") || e.starts_with("Failed to configure security for") ||
                           e.starts_with("Successfully configured security for");
        EXPECT_TRUE(known || timer || e.starts_with("Processed security file") || e == "Found new security file") << e;
    }
    EXPECT_EQ(work, 4 * 6);
}

}  // namespace
