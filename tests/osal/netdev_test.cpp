// The network side of the simulated platform: value devices that answer
// and write files under ROOT/dev, the host name the network device takes,
// keys that are never recorded, knobs that make a control fail, and the
// service control's records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "osal/osal.h"
#include "osal/osal_netdev.h"
#include "osal/osal_services.h"
#include "support/TempRoot.h"

namespace {

using OsalNetDevice = qx::test::TempRootTest;

// Runs the same texts through both rules to show where they part: "bad name;rm" is a valid key but
// no host name, while "plant-7" is the reverse, its 7 characters being too few for a key.
TEST(OsalNetRules, HostNamesAndKeys)
{
    struct Row {
        const char* text;
        bool hostName;
        bool wifiKey;
    };
    // Eight characters are enough for a key. The last row has nine and still fails because of its
    // line break.
    const Row rows[] = {
        {"plant-7", true, false},          {"a.b-c.d", true, false},       {"-lead", false, false},
        {"trail-", false, false},          {"two..dots", false, true},    {"bad name;rm", false, true},
        {"", false, false},                {"12345678", true, true},       {"$(reboot)", false, true},
        {"x\ny-key-9", false, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(OSAL_validHostName(r.text, std::strlen(r.text)), r.hostName) << r.text;
        EXPECT_EQ(OSAL_validWifiKey(r.text, std::strlen(r.text)), r.wifiKey) << r.text;
    }
    // A single label of 64 letters is one more than the 63 that DNS allows.
    EXPECT_FALSE(OSAL_validHostName(std::string(64, 'a').c_str(), 64));
    // A refused name gives an empty command, so its text never reaches a command line.
    EXPECT_TRUE(OSAL_hostNameCommand("bad name", 8).empty());
}

TEST(OsalNetRules, WordListsTakeDigitsOnly)
{
    struct Row {
        const char* text;
        bool ok;
        size_t count;
        uint64_t first;
    };
    // Words may be decimal or hexadecimal with any white space between them, and an empty text is
    // a valid list of none. UINT64_MAX is the largest value that fits; the 23-digit row must fail
    // rather than wrap, as must "-1".
    const Row rows[] = {
        {"1 2 3", true, 3, 1},        {" 0x10\t7\n", true, 2, 16}, {"", true, 0, 0},
        {"-1", false, 0, 0},          {"12abc", false, 0, 0},      {"99999999999999999999999", false, 0, 0},
        {"18446744073709551615", true, 1, UINT64_MAX},
    };
    for (const Row& r : rows) {
        uint64_t w[4] = {};
        size_t n = 0;
        EXPECT_EQ(OSAL_parseWordList(r.text, w, 4, &n), r.ok) << r.text;
        // The outputs are compared only after a success; the test demands nothing of them after a
        // failure.
        if (r.ok) {
            EXPECT_EQ(n, r.count) << r.text;
            EXPECT_EQ(w[0], r.first) << r.text;
        }
    }
}

TEST_F(OsalNetDevice, ValuesAnswerTheirFilesAndSetsAreRecorded)
{
    OSAL_DRIVER net = OSAL_driverOpen(OSAL_DEV_NETWORK, 0);
    OSAL_DRIVER wifi = OSAL_driverOpen(OSAL_DEV_WIFI, 0);
    ASSERT_NE(net, nullptr);
    ASSERT_NE(wifi, nullptr);
    EXPECT_EQ(OSAL_driverOpen(OSAL_DEV_SWITCHPORT, 3), nullptr);

    const uint32_t v = 1234;
    // Control 389 sets the value that control 380 reads. Both work on the file v380, which holds
    // it as decimal text with a line end.
    EXPECT_EQ(OSAL_ioctl(net, 389, &v, 4, nullptr, 0, nullptr), OSAL_OK);
    EXPECT_EQ(root.read("/dev/network/v380"), "1234\n");
    uint32_t back = 0;
    EXPECT_EQ(OSAL_ioctl(net, 380, nullptr, 0, &back, 4, nullptr), OSAL_OK);
    EXPECT_EQ(back, 1234u);
    EXPECT_NE(root.read("/dev/network/network.log").find("set 389 v380 1234"), std::string::npos);

    // A key is stored, answered to its reader, never recorded.
    EXPECT_EQ(OSAL_ioctl(wifi, 1076, "secret-key-1", 12, nullptr, 0, nullptr), OSAL_OK);
    EXPECT_EQ(OSAL_ioctl(wifi, 1076, "short", 5, nullptr, 0, nullptr), OSAL_ERR_INVAL);
    char key[65] = {};
    // The rejected five-character key must not have replaced the stored one. The call is told 64
    // bytes of a 65-byte zeroed array, so a terminator remains at the end.
    EXPECT_EQ(OSAL_ioctl(wifi, 1077, nullptr, 0, key, 64, nullptr), OSAL_OK);
    EXPECT_STREQ(key, "secret-key-1");
    EXPECT_EQ(root.read("/dev/wifi/wifi.log").find("secret-key-1"), std::string::npos);
    // The client key reads back masked.
    EXPECT_EQ(OSAL_ioctl(wifi, 1102, "client-key-2", 12, nullptr, 0, nullptr), OSAL_OK);
    EXPECT_EQ(OSAL_ioctl(wifi, 1103, nullptr, 0, key, 64, nullptr), OSAL_OK);
    // The buffer still held the 12-character key from before, so an exact match with eight stars
    // also shows that the answer is terminated.
    EXPECT_STREQ(key, "********");

    // The usage record: ten words, or a failing control.
    uint32_t usage[10] = {};
    // The test rewrites this file between calls, and each control must answer from its present
    // content.
    root.write("/dev/network/usage", "1 2 3 4 5 6 7 8 9 10\n");
    EXPECT_EQ(OSAL_ioctl(net, 408, nullptr, 0, usage, sizeof usage, nullptr), OSAL_OK);
    EXPECT_EQ(usage[9], 10u);
    root.write("/dev/network/usage", "fail\n");
    EXPECT_EQ(OSAL_ioctl(net, 408, nullptr, 0, usage, sizeof usage, nullptr), OSAL_ERROR);
    root.write("/dev/network/usage", "4294967296\n");  // not a u32
    EXPECT_EQ(OSAL_ioctl(net, 408, nullptr, 0, usage, sizeof usage, nullptr), OSAL_ERROR);

    // The host name: only a valid one, written to the file the platform reads.
    EXPECT_EQ(OSAL_ioctl(net, 395, "unit-9", 6, nullptr, 0, nullptr), OSAL_OK);
    EXPECT_EQ(OSAL_ioctl(net, 395, "a b", 3, nullptr, 0, nullptr), OSAL_ERR_INVAL);
    char name[65] = {};
    // The name set through the device comes back through the ordinary host name call, still unit-9
    // after the refused "a b".
    EXPECT_EQ(OSAL_gethostname(name, sizeof name), OSAL_OK);
    EXPECT_STREQ(name, "unit-9");
    OSAL_driverClose(net);
    OSAL_driverClose(wifi);
}

TEST_F(OsalNetDevice, ServiceRequestsAreRecordedInOrderAndNothingRuns)
{
    EXPECT_EQ(CStopRunningService::StartFTP(), 1);
    EXPECT_EQ(CStopRunningService::EnableOnboardBluetooth(), 1);
    EXPECT_EQ(CStopRunningService::RestartBTS(1), 1);
    // Starting the service leaves its state as a file, next to the log that keeps the order of
    // requests.
    EXPECT_EQ(root.read("/dev/services/ftp"), "1\n");
    EXPECT_EQ(CStopRunningService::BtMode(), 2);
    const std::string log = root.read("/dev/services/services.log");
    const size_t ftp = log.find("StartFTP");
    const size_t bts = log.find("RestartBTS 1");
    // Both positions are checked before they are compared: npos is the largest size_t, so a
    // missing RestartBTS entry would otherwise pass the order check.
    ASSERT_NE(ftp, std::string::npos);
    ASSERT_NE(bts, std::string::npos);
    EXPECT_LT(ftp, bts);
}

}  // namespace
