// The Session Timer's reloads of "\Shared\qxsrf.cfg" and "Security.log":
// a ring of 100 records must keep its log-ins through any number of passes
// (each pass is one second of the running device), so a reload is logged
// only when it found a new file or changed the users.
#include <gtest/gtest.h>

#include "SecurityTestSupport.h"

namespace {

using namespace qx::test;

// More passes than the log has records.
constexpr int kPasses = 3 * static_cast<int>(kSecurityLogRecords) / 2;

std::string ProcessedLine(uint16_t crc)
{
    return "Processed security file (security key: " + std::to_string(crc) + ")";
}

uint16_t KeyOf(const std::vector<uint8_t>& image)
{
    const std::vector<uint8_t> plain = Unscrambled(image);
    return static_cast<uint16_t>(plain[33] | (plain[34] << 8));
}

SecurityFileContent Users(const char* name)
{
    SecurityFileContent c;
    c.users.push_back({name, "pw-1", {IdRight(kRightAllApps, kSecurityWrite)}});
    return c;
}

class ReloadLogTest : public SecurityTest {
protected:
    void Passes(int n)
    {
        for (int i = 0; i < n; ++i)
            CSecurity::SessionTimerPass();
    }
};

TEST_F(ReloadLogTest, AnUnchangedFileIsLoggedOnceAndTheLogInsStay)
{
    const std::vector<uint8_t> image = BuildSecurityImage(Users("alice"));
    WriteFile(image);
    CSecurity* s = NewSession("COM1:");
    ASSERT_TRUE(s->Login("alice", "pw-1"));
    s->LogEvent("Wrote 1.0.0");
    Passes(kPasses);
    std::vector<std::string> log = Log();
    EXPECT_EQ(LogCount(log, "Found new security file"), 1);
    EXPECT_EQ(LogCount(log, ProcessedLine(KeyOf(image))), 1);
    EXPECT_TRUE(LogHas(log, "alice(COM1:): Logged In"));
    EXPECT_TRUE(LogHas(log, "alice(COM1:): Wrote 1.0.0"));
    EXPECT_TRUE(s->IsLoggedIn());

    // A new file is found, loaded and logged once; the session's user is
    // gone from it.
    const std::vector<uint8_t> next = BuildSecurityImage(Users("bob"));
    ASSERT_NE(KeyOf(next), KeyOf(image));
    WriteFile(next);
    TouchFile(5);
    Passes(kPasses);
    log = Log();
    EXPECT_EQ(LogCount(log, "Found new security file"), 2);
    EXPECT_EQ(LogCount(log, ProcessedLine(KeyOf(next))), 1);
    EXPECT_TRUE(LogHas(log, "alice(COM1:): Logged Out"));
    EXPECT_TRUE(LogHas(log, "alice(COM1:): Logged In"));
    EXPECT_TRUE(s->Login("bob", "pw-1"));
}

TEST_F(ReloadLogTest, AFailingFileIsRetriedEverySecondWithoutFillingTheLog)
{
    // No file at all, then a damaged one: each pass tries again.
    CSecurity* s = NewSession("COM1:");
    EXPECT_FALSE(s->Login("alice", "pw-1"));
    Passes(kPasses);
    std::vector<uint8_t> damaged = BuildSecurityImage(Users("alice"));
    damaged.back() ^= 0x10;
    WriteFile(damaged);
    Passes(kPasses);
    EXPECT_FALSE(CSecurity::IsSecurityFileValid());
    std::vector<std::string> log = Log();
    EXPECT_TRUE(LogHas(log, "alice(COM1:): Invalid User Name or Password"));
    EXPECT_EQ(LogCount(log, "Found new security file"), 1);

    // Repaired: the next pass loads it, once.
    const std::vector<uint8_t> good = BuildSecurityImage(Users("alice"));
    WriteFile(good);
    Passes(kPasses);
    EXPECT_TRUE(CSecurity::IsSecurityFileValid());
    EXPECT_TRUE(s->Login("alice", "pw-1"));
    log = Log();
    EXPECT_EQ(LogCount(log, ProcessedLine(KeyOf(good))), 1);
    EXPECT_TRUE(LogHas(log, "alice(COM1:): Invalid User Name or Password"));
}

}  // namespace
