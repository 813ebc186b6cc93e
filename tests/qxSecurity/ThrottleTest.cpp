// Log-in throttling on a clock of the test's own: the count within the
// window, the doubling refusals and their cap, refusals of a user name and
// of a peer, a good log-in clearing both, forgetting, the settings' ranges
// and the bounded table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qxSecurity/LoginThrottle.h"

namespace {

LoginThrottle Make(uint32_t failures, uint32_t windowMs, uint32_t firstMs, uint32_t longestMs)
{
    LoginThrottle t;
    t.SetSettings({failures, windowMs, firstMs, longestMs});
    return t;
}

// One attempt as the security module makes it: refused, or judged.
bool Attempt(LoginThrottle& t, const std::string& user, const std::string& peer, uint64_t now, bool good = false)
{
    if (t.Refuse(user, peer, now))
        return false;
    if (good)
        t.Succeeded(user, peer);
    else
        t.Failed(user, peer, now);
    return true;
}

TEST(LoginThrottle, FiveFailuresWithinTheWindowStartTheRefusals)
{
    LoginThrottle t = Make(5, 60000, 1000, 300000);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(Attempt(t, "admin", "10.0.0.9", 1000 * i));
    EXPECT_EQ(t.UserRefusedUntil("admin", 4000), 0u);
    EXPECT_TRUE(Attempt(t, "admin", "10.0.0.9", 4000));  // the fifth is judged, and starts them
    EXPECT_EQ(t.UserRefusedUntil("ADMIN", 4000), 5000u);  // names without regard to case
    EXPECT_EQ(t.PeerRefusedUntil("10.0.0.9", 4000), 5000u);
    EXPECT_EQ(t.UserRefusedUntil("admin", 5000), 0u);
}

TEST(LoginThrottle, FailuresSpreadPastTheWindowStartOver)
{
    LoginThrottle t = Make(5, 60000, 1000, 300000);
    // Four in the first minute, four in the next: never five within one.
    for (uint64_t at : {0, 1000, 2000, 3000, 61000, 62000, 63000, 64000})
        EXPECT_TRUE(Attempt(t, "admin", "p", at)) << at;
    EXPECT_EQ(t.UserRefusedUntil("admin", 64000), 0u);
    EXPECT_TRUE(Attempt(t, "admin", "p", 65000));
    EXPECT_NE(t.UserRefusedUntil("admin", 65000), 0u);
}

TEST(LoginThrottle, EveryFurtherAttemptDoublesTheRefusalUpToTheLongest)
{
    LoginThrottle t = Make(5, 60000, 1000, 8000);
    uint64_t now = 0;
    for (int i = 0; i < 5; ++i)
        Attempt(t, "admin", "p", now);
    // Judged after each refusal ended: 1 s, then 2, 4, 8 and 8 s.
    const uint64_t expected[] = {1000, 2000, 4000, 8000, 8000, 8000};
    for (size_t k = 0; k < std::size(expected); ++k) {
        const uint64_t until = t.UserRefusedUntil("admin", now);
        ASSERT_EQ(until, now + expected[k]) << "refusal " << k;
        now = until;
        EXPECT_TRUE(Attempt(t, "admin", "p", now)) << "judged when the refusal ended";
    }
}

TEST(LoginThrottle, AnAttemptWhileRefusedIsRefusedUnjudgedAndLengthensTheRefusal)
{
    LoginThrottle t = Make(5, 60000, 1000, 300000);
    for (int i = 0; i < 5; ++i)
        Attempt(t, "admin", "p", 0);
    // Even the right password: the device does not look at it.
    EXPECT_FALSE(Attempt(t, "admin", "p", 10, true));
    EXPECT_EQ(t.UserRefusedUntil("admin", 10), 10u + 2000u);
    // 300 at wire speed: refused, at the longest refusal from the last.
    uint64_t now = 10;
    for (int i = 0; i < 300; ++i, ++now)
        EXPECT_FALSE(Attempt(t, "admin", "p", now));
    EXPECT_EQ(t.UserRefusedUntil("admin", now), now - 1 + 300000u);
    EXPECT_FALSE(Attempt(t, "admin", "p", now + 299000, true));
    EXPECT_TRUE(Attempt(t, "admin", "p", now + 299000 + 300000, true));
    EXPECT_EQ(t.UserRefusedUntil("admin", now + 600000), 0u);
}

TEST(LoginThrottle, UserNamesAndPeersAreRefusedOnTheirOwn)
{
    LoginThrottle t = Make(5, 60000, 1000, 300000);
    // One peer guessing names: the peer is refused, whatever the name.
    for (int i = 0; i < 5; ++i)
        Attempt(t, "user" + std::to_string(i), "10.0.0.1", 0);
    EXPECT_FALSE(Attempt(t, "operator", "10.0.0.1", 1, true));
    EXPECT_TRUE(Attempt(t, "operator", "10.0.0.2", 1, true));  // from elsewhere
    // Many peers guessing one name: the name is refused, from any peer.
    for (int i = 0; i < 5; ++i)
        Attempt(t, "admin", "10.1.0." + std::to_string(i), 10);
    EXPECT_FALSE(Attempt(t, "admin", "10.2.0.1", 11, true));
    EXPECT_TRUE(Attempt(t, "other", "10.2.0.1", 11, true));
}

TEST(LoginThrottle, AGoodLogInClearsItsNameAndPeer)
{
    LoginThrottle t = Make(5, 60000, 1000, 300000);
    for (int i = 0; i < 4; ++i)
        Attempt(t, "admin", "p", 0);
    EXPECT_TRUE(Attempt(t, "admin", "p", 1, true));
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(Attempt(t, "admin", "p", 2));
    EXPECT_EQ(t.UserRefusedUntil("admin", 2), 0u);
    EXPECT_EQ(t.PeerRefusedUntil("p", 2), 0u);
}

TEST(LoginThrottle, QuietForTheLongestRefusalAfterItEndedStartsOver)
{
    LoginThrottle t = Make(5, 60000, 1000, 10000);
    for (int i = 0; i < 5; ++i)
        Attempt(t, "admin", "p", 0);
    Attempt(t, "admin", "p", 1000);  // second refusal, until 3000
    // Still remembered just before 3000 + 10000: the next failure doubles.
    LoginThrottle copy = t;
    Attempt(copy, "admin", "p", 12999);
    EXPECT_EQ(copy.UserRefusedUntil("admin", 12999), 12999u + 4000u);
    // From 13000 on: a fresh count of five.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(Attempt(t, "admin", "p", 13000 + i));
    EXPECT_EQ(t.UserRefusedUntil("admin", 13004), 0u);
}

TEST(LoginThrottle, SettingsAreHeldToTheirRanges)
{
    struct Case {
        LoginThrottleSettings in, out;
    } cases[] = {
        {{5, 60000, 1000, 300000}, {5, 60000, 1000, 300000}},
        {{0, 0, 0, 0}, {1, 1000, 1, 1}},
        {{5000, 999999999, 999999999, 999999999}, {1000, 86400000, 86400000, 86400000}},
        {{3, 60000, 5000, 2000}, {3, 60000, 5000, 5000}},  // the longest is at least the first
    };
    for (const Case& c : cases) {
        LoginThrottle t;
        t.SetSettings(c.in);
        EXPECT_EQ(t.Settings().failures, c.out.failures);
        EXPECT_EQ(t.Settings().windowMs, c.out.windowMs);
        EXPECT_EQ(t.Settings().firstMs, c.out.firstMs);
        EXPECT_EQ(t.Settings().longestMs, c.out.longestMs);
    }
}

TEST(LoginThrottle, TheTableIsBoundedAndKeepsTheRefusedLongest)
{
    LoginThrottle t = Make(5, 60000, 1000, 300000);
    for (int i = 0; i < 5; ++i)
        Attempt(t, "admin", "attacker", 0);
    // A flood of other names from other peers, one failure each.
    for (uint32_t i = 0; i < 3 * LoginThrottle::kMaxEntries; ++i)
        Attempt(t, "n" + std::to_string(i), "q" + std::to_string(i), 1 + i / 100);
    EXPECT_LE(t.EntryCount(), LoginThrottle::kMaxEntries);
    EXPECT_NE(t.UserRefusedUntil("admin", 30), 0u);
    EXPECT_NE(t.PeerRefusedUntil("attacker", 30), 0u);
}

}  // namespace
