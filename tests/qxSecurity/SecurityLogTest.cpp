// "Security.log" under repeats: failed log-ins of one name from one peer
// are one record with their count, refused ones among them; a flood of
// names cannot push the other records out; log-ins and log-outs of a user
// from a peer within a minute share a record; a good log-in closes the
// failure record; a record the ring moved past is not written over. And the
// sessions' throttling: refused whatever is sent, a good log-in resets.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "SecurityTestSupport.h"
#include "qxSecurity/SecurityLogBook.h"

namespace {

using namespace qx::test;

constexpr const char* kFailure = "admin(TCP/9000): Invalid User Name or Password";

SecurityFileContent Users()
{
    SecurityFileContent c;
    c.users.push_back({"admin", "ad-pass", {IdRight(kRightAllApps, kSecurityWrite), IdRight(kRightSecurityAdmin, 2)}});
    c.users.push_back({"reader", "r-pass", {IdRight(0, kSecurityRead)}});
    return c;
}

class SecurityLogTest : public SecurityTest {
protected:
    void SetUp() override
    {
        SecurityTest::SetUp();
        WriteFile(BuildSecurityImage(Users()));
        UseFakeClock();
    }
    void TearDown() override
    {
        CSecurity::SetThrottleSettings(LoginThrottleSettings{});
        SecurityTest::TearDown();
    }
    // n plain lines of a session, written.
    void Lines(CSecurity* s, int n, const char* what)
    {
        for (int i = 0; i < n; ++i)
            s->LogEvent((std::string(what) + " - " + std::to_string(i)).c_str());
        CSecurity::FlushSecurityLogs();
    }
    uint32_t Slots() const
    {
        const std::string f = root.read("/qxData/Security.log");
        return ParseRingTrailer(f.data() + 100 * 100, 10);
    }
};

TEST_F(SecurityLogTest, ThreeHundredWrongPasswordsAreOneRecordAndTheGoodRecordsStay)
{
    CSecurity* s = NewSession("TCP/9000");
    ASSERT_TRUE(s->Login("admin", "ad-pass"));
    Lines(s, 40, "Register Write");
    const uint32_t before = Slots();
    for (int i = 0; i < 300; ++i) {
        EXPECT_FALSE(s->Login("admin", ("guess" + std::to_string(i)).c_str()));
        if (i % 50 == 0)
            CSecurity::FlushSecurityLogs();  // written in several flushes
    }
    const std::vector<std::string> log = Log();
    const LogTally t = Tally(log, kFailure);
    EXPECT_EQ(t.records, 1);
    EXPECT_EQ(t.events, 300u);
    EXPECT_EQ(t.refused, 295u) << "after five failures the rest are refused unjudged";
    EXPECT_LE(Slots() - before, 2u) << "the record takes two slots and is written over itself";
    EXPECT_TRUE(LogHas(log, "admin(TCP/9000): Logged In"));
    for (int i = 0; i < 40; ++i)
        EXPECT_TRUE(LogHas(log, "admin(TCP/9000): Register Write - " + std::to_string(i))) << i;
    // The record's stamp is the first failure's time, its tail the last one's.
    AdvanceClock(30);
    EXPECT_FALSE(s->Login("admin", "again"));
    const LogRepeat r = ParseRepeat(Log().back());
    EXPECT_EQ(r.text, kFailure);
    EXPECT_EQ(r.count, 301u);
    EXPECT_EQ(r.last, "11/14/23 22:13:50");  // the fake clock's start plus 30 s
}

TEST_F(SecurityLogTest, AFloodOfNamesCannotPushTheOtherRecordsOut)
{
    CSecurity* s = NewSession("TCP/9000");
    ASSERT_TRUE(s->Login("admin", "ad-pass"));
    Lines(s, 40, "Register Write");
    for (int i = 0; i < 500; ++i)
        EXPECT_FALSE(s->Login(("name" + std::to_string(i)).c_str(), "x"));
    const std::vector<std::string> log = Log();
    int failureRecords = 0;
    uint32_t failures = 0;
    for (const std::string& e : log) {
        const LogRepeat r = ParseRepeat(e);
        if (r.text.ends_with(": Invalid User Name or Password")) {
            ++failureRecords;
            failures += r.count;
        }
    }
    EXPECT_LE(failureRecords, static_cast<int>(SecurityLogBook::kMaxFailureRecords) + 1);
    EXPECT_EQ(failures, 500u) << "every attempt is counted";
    EXPECT_GE(Tally(log, SecurityLogBook::kOtherFailuresText).events, 400u);
    for (int i = 0; i < 40; ++i)
        EXPECT_TRUE(LogHas(log, "admin(TCP/9000): Register Write - " + std::to_string(i))) << i;
}

TEST_F(SecurityLogTest, LogInsOfAUserFromAPeerWithinAMinuteShareARecord)
{
    CSecurity* s = NewSession("TCP/9000");
    // A host that opens a connection for each request: in, out, in, out...
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(s->Login("reader", "r-pass"));
        s->LogOut();
        AdvanceClock(1);
    }
    std::vector<std::string> log = Log();
    EXPECT_EQ(log.size(), 2u + 2u) << ::testing::PrintToString(log);  // with the file's two lines
    EXPECT_EQ(Tally(log, "reader(TCP/9000): Logged In").events, 50u);
    EXPECT_EQ(Tally(log, "reader(TCP/9000): Logged Out").events, 50u);
    // A minute later it is a new visit.
    AdvanceClock(61);
    ASSERT_TRUE(s->Login("reader", "r-pass"));
    log = Log();
    EXPECT_EQ(Tally(log, "reader(TCP/9000): Logged In").records, 2);
    EXPECT_EQ(log.back(), "reader(TCP/9000): Logged In");
    // Another peer's are its own.
    CSecurity* t = NewSession("COM1:");
    ASSERT_TRUE(t->Login("reader", "r-pass"));
    EXPECT_TRUE(LogHas(Log(), "reader(COM1:): Logged In"));
}

TEST_F(SecurityLogTest, AGoodLogInClosesTheFailureRecord)
{
    CSecurity* s = NewSession("TCP/9000");
    EXPECT_FALSE(s->Login("admin", "a"));
    EXPECT_FALSE(s->Login("Admin", "b"));
    ASSERT_TRUE(s->Login("admin", "ad-pass"));
    EXPECT_FALSE(s->Login("admin", "c"));
    const std::vector<std::string> log = Log();
    const LogTally t = Tally(log, kFailure);
    EXPECT_EQ(t.records, 2);
    EXPECT_EQ(t.events, 3u);
    // In the order they happened.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(ParseRepeat(log[log.size() - 3]).count, 2u);
    EXPECT_EQ(log[log.size() - 2], "admin(TCP/9000): Logged In");
    EXPECT_EQ(log.back(), kFailure);
}

TEST_F(SecurityLogTest, ARecordTheRingMovedPastIsNotWrittenOver)
{
    CSecurity* s = NewSession("TCP/9000");
    EXPECT_FALSE(s->Login("admin", "a"));
    Lines(s, 120, "Register Write");
    EXPECT_FALSE(s->Login("admin", "b"));
    const std::vector<std::string> log = Log();
    // The first record is gone with the ring; the repeat is a new one and
    // the newest writes all stayed whole.
    EXPECT_EQ(log.back(), kFailure);
    EXPECT_EQ(Tally(log, kFailure).records, 1);
    for (int i = 30; i < 120; ++i)
        EXPECT_TRUE(LogHas(log, "(TCP/9000): Register Write - " + std::to_string(i))) << i;
}

TEST_F(SecurityLogTest, ARefusedLogInIsRefusedWhateverItSendsAndAGoodOneResets)
{
    CSecurity::SetThrottleSettings({5, 60000, 600000, 600000});
    CSecurity* s = NewSession("TCP/9000");
    CSecurity* other = NewSession("TCP/9001");
    other->SetPeer("TCP/9001", "10.0.0.2");
    s->SetPeer("TCP/9000", "10.0.0.1");
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(s->Login("admin", "wrong"));
    ASSERT_TRUE(s->Login("admin", "ad-pass"));  // the fifth would have started the refusals
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(s->Login("admin", "wrong"));
    EXPECT_FALSE(s->Login("admin", "ad-pass"));   // refused unjudged
    EXPECT_FALSE(s->Login("reader", "r-pass"));   // the peer too
    EXPECT_FALSE(other->Login("admin", "ad-pass"));  // and the name from elsewhere
    EXPECT_TRUE(other->Login("reader", "r-pass"));
    EXPECT_EQ(Tally(Log(), kFailure).refused, 1u);

    // Short refusals: over once their time has passed. An attempt within
    // one lengthens it, so the host waits longer than the longest.
    CSecurity::SetThrottleSettings({5, 60000, 50, 100});
    CSecurity* t = NewSession("TCP/9002");
    t->SetPeer("TCP/9002", "10.0.0.3");
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(t->Login("reader", "wrong"));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool in = false;
    while (!in && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        in = t->Login("reader", "r-pass");
    }
    EXPECT_TRUE(in);
}

}  // namespace
