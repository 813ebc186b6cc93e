// The System app's network side with logic of its own: the access-point key
// change and its five-minute window (on a test clock), writes refused while
// the security switch is on, DNS-SD browsing, the usage records and their
// failure reports, the memory division, the port arrays' bounds and the
// WiFi diagnostics lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "SysAppFixture.h"
#include "sysApp/ServiceAnnounce.h"
#include "sysApp/WifiDiagnostics.h"
#include "sysApp/sysOSAL.h"

namespace {

using qx::test::SysAppTest;

// Nothing sets this back between tests, so only the distance between two moments counts, not the
// value itself.
uint32_t g_nowMs = 1000;
uint32_t TestClock() { return g_nowMs; }

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class SysNetworkTest : public SysAppTest {
protected:
    void SetUp() override
    {
        // The clock goes in before the base set-up and comes out after the base tear-down, so no
        // key check in between is timed by another clock.
        CsysOSAL::SetKeyClock(&TestClock);
        SysAppTest::SetUp();
    }
    void TearDown() override
    {
        SysAppTest::TearDown();
        CsysOSAL::SetKeyClock(nullptr);
    }
    CsysOSAL* Osal() { return dynamic_cast<CsysOSAL*>(sys); }
    std::string Key() { return root.read("/dev/wifi/ap_key"); }
};

TEST_F(SysNetworkTest, TheKeyChangesOnlyAfterTheCurrentKeyWithinFiveMinutes)
{
    root.write("/dev/wifi/ap_key", "old-key-123\n");
    struct Step {
        uint32_t advanceMs;
        const char* text;
        int answer;
        uint8_t state;    // 7.56 afterwards
        const char* key;  // the key file afterwards
    };
    // The rows build on each other: clock, state and key file carry over. An accepted text answers
    // its length, 11 for these. After the check in row two, 299000 ms is still inside the window
    // of 300000 ms, so the next text becomes the key. After the check in row four, 301000 ms is
    // outside it, so "third-key-9" is compared with the current key and fails. The state stays 1
    // there, and also after the refused "short".
    const Step steps[] = {
        {0, "wrong-key-1", 0, 0, "old-key-123\n"},       // a failed check answers 0
        {0, "old-key-123", 11, 1, "old-key-123\n"},      // the check
        {299000, "new-key-456", 11, 2, "new-key-456\n"}, // within the window: changed
        {0, "new-key-456", 11, 1, "new-key-456\n"},      // a new check
        {301000, "third-key-9", 0, 1, "new-key-456\n"},  // too late: taken as a check, which fails
        {0, "new-key-456", 11, 1, "new-key-456\n"},
        {1000, "short", 0, 1, "new-key-456\n"},          // not a WPA key: the device refuses it
    };
    for (const Step& s : steps) {
        g_nowMs += s.advanceMs;
        EXPECT_EQ(SetText(101, s.text), s.answer) << s.text;
        EXPECT_EQ(Value<uint8_t>(7, 56), s.state) << s.text;
        EXPECT_EQ(Key(), s.key) << s.text;
    }
    // Never served, and never in a device record.
    EXPECT_EQ(Text(101), "");
    // Searching for the beginning of the new key finds a cut-off copy as well as a whole one.
    EXPECT_EQ(root.read("/dev/wifi/wifi.log").find("new-key"), std::string::npos);
}

TEST_F(SysNetworkTest, SecurityWritesAreRefusedWhileTheSwitchIsOn)
{
    const uint16_t indexes[] = {55, 122, 123, 124, 125};
    // The switch is a file changed under the running device, so these expectations hold only if it
    // is looked up again at each write.
    root.write("/dev/security/switch", "1\n");
    for (uint16_t index : indexes)
        EXPECT_EQ(SetValue<uint8_t>(7, index, 1), 0) << "7." << index;
    // A refused write must not reach the radio at all, so the whole log has to be empty. For the
    // network log only the command behind 7.122 is ruled out.
    EXPECT_EQ(root.read("/dev/wifi/wifi.log"), "");
    EXPECT_EQ(root.read("/dev/network/network.log").find("do 1300"), std::string::npos);

    root.write("/dev/security/switch", "0\n");
    EXPECT_EQ(SetValue<uint8_t>(7, 55, 1), 1);
    EXPECT_EQ(SetValue<uint8_t>(7, 122, 1), 1);
    const std::string wifi = root.read("/dev/wifi/wifi.log");
    EXPECT_NE(wifi.find("do 1086 01"), std::string::npos);
    EXPECT_NE(wifi.find("do 1207 01"), std::string::npos);
    // 7.122: the network device first, then the radio commits.
    EXPECT_NE(root.read("/dev/network/network.log").find("do 1300 01"), std::string::npos);
    // The log was empty before the switch went off, so both lines come from the two accepted
    // writes, 7.55 and 7.122.
    EXPECT_EQ(Count(wifi, "do 1087 01"), 2u);
}

TEST_F(SysNetworkTest, ABrowseAnswersItsRecordsAndNoMoreThanItReceived)
{
    std::string records;
    const char* names[3] = {"unit-a", "unit-b", "unit-c"};
    for (int i = 0; i < 3; ++i) {
        // The list of TXT strings ends with a null pointer, which tells the builder where to stop.
        const char* txt[] = {"Model=QX7", "Serial=12", nullptr};
        ServiceRecord r;
        BuildServiceRecord(&r, names[i], 1, "host-x", "2000", "_remotedtu._tcp", txt);
        records.append(reinterpret_cast<const char*>(&r), sizeof r);
    }
    // The file is the raw bytes of three records back to back, so its size alone shows how many
    // really arrived.
    root.write("/dev/netservice/browse.bin", records);
    // The responder claims more than it sends.
    root.write("/dev/netservice/browse_count", "9\n");
    EXPECT_EQ(SetValue<uint8_t>(7, 112, 1), 1);
    EXPECT_EQ(Value<uint8_t>(7, 113), 3);
    struct Row {
        uint16_t index;
        const char* text;  // null: nothing answered
    };
    // An index is 15 times the record number plus the field, both starting at the first record as
    // 0. So 16 is field 1 of "unit-b", 32 is field 2 of the third record, and 46 would be in a
    // fourth record, which the claimed count of 9 must not open up. TXT strings come padded with
    // blanks, the other fields do not.
    const Row rows[] = {
        {15 * 1 + 1, "unit-b"}, {15 * 2 + 2, "host-x"}, {5, "_remotedtu._tcp"}, {6, "2000"},
        {7, "Model=QX7                                                        "},
        {8, "Serial=12                                                        "},
        {9, nullptr},  // past the TXT text
        {15 * 3 + 1, nullptr},  // past the records received
    };
    for (const Row& r : rows) {
        char text[65] = {};
        // An answered text returns the full 65 bytes whatever its length; 0 means that nothing was
        // answered.
        const int n = Get(44, r.index, text, sizeof text);
        if (r.text == nullptr) {
            EXPECT_EQ(n, 0) << "44." << r.index;
        } else {
            EXPECT_EQ(n, 65) << "44." << r.index;
            // The bounded length keeps the comparison inside the buffer even when padding leaves
            // no closing zero.
            EXPECT_EQ(std::string(text, strnlen(text, 65)), r.text) << "44." << r.index;
        }
    }
    // Browsing also leaves its question behind: one record in the same layout, with the name at
    // offset 1 and the service type at offset 191.
    const std::string request = root.read("/dev/netservice/browse.request");
    ASSERT_EQ(request.size(), sizeof(ServiceRecord));
    EXPECT_EQ(request.substr(1, 3), "dtu");
    EXPECT_EQ(request.substr(191, 15), "_remotedtu._tcp");
    // 0 clears the table.
    EXPECT_EQ(SetValue<uint8_t>(7, 112, 0), 1);
    EXPECT_EQ(Value<uint8_t>(7, 113), 0);
}

TEST_F(SysNetworkTest, UsageRecordsAnswerTheirFiguresAndFailuresAreReportedTenfoldApart)
{
    root.write("/dev/network/usage", "800 1600 3 4 5 6 7 8 9 10\n");
    Osal()->EthernetUsageStats();
    // The first two figures are divided by 8, 800 giving 100 and 1600 giving 200, and the third
    // register is their sum. The fifth and sixth figures come before the third and fourth, so a
    // plain copy in file order would fail here.
    const uint32_t expected[9] = {100, 200, 300, 5, 6, 3, 4, 7, 8};
    for (uint16_t i = 0; i < 9; ++i)
        EXPECT_EQ(Value<uint32_t>(9, 76 + i), expected[i]) << "9." << 76 + i;
    EXPECT_FLOAT_EQ(Value<float>(10, 4), 9.0f);
    EXPECT_FLOAT_EQ(Value<float>(10, 6), 10.0f);

    root.write("/dev/network/usage", "fail\n");
    // The text stops before its closing bracket, so it matches whatever the report adds after the
    // index.
    const std::string line = "EthernetUsageStats FAILED OSAL_IOCTL_ETH_GET_USAGE (index=0";
    // Failures add up from row to row: none reported after 9, the first line at the 10th, still
    // one after 99, the second at the 100th.
    const struct {
        int calls;
        size_t lines;
    } steps[] = {{9, 0}, {1, 1}, {89, 1}, {1, 2}};
    for (const auto& s : steps) {
        for (int i = 0; i < s.calls; ++i)
            Osal()->EthernetUsageStats();
        EXPECT_EQ(Count(DebugLog(), line), s.lines);
    }
    // The last good record stays.
    EXPECT_EQ(Value<uint32_t>(9, 76), 100u);
}

TEST_F(SysNetworkTest, TheMemoryDivisionIsRefusedWhenItWouldWrap)
{
    struct Row {
        const char* division;  // store pages, RAM pages, page size (null: none)
        uint32_t request;
        int answer;
        const char* after;
    };
    // A request is in bytes and is turned into pages: 40960 / 4096 is 10. The available 1048576
    // bytes are 256 pages, so the store becomes 256 + 100 - 1 - 10 = 345. For 300 pages the sum
    // would be 256 + 0 - 1 - 300, below zero, which an unsigned count would turn into a huge
    // store. A refusal leaves the file as it was.
    const Row rows[] = {
        {"100 50 4096", 40960, 4, "345 50 4096\n"},  // 256 + 100 - 1 - 10
        {"100 50 0", 40960, 0, "100 50 0\n"},        // no page size
        {"0 50 4096", 4096 * 300, 0, "0 50 4096\n"},  // more than there is
        {nullptr, 40960, 0, ""},
    };
    root.write("/dev/system/memavailable", "1048576\n");
    for (const Row& r : rows) {
        // Removing the file first keeps one row's result out of the next and gives the last row a
        // device without a division.
        std::remove(root.host("/dev/system/memory_division").c_str());
        if (r.division != nullptr)
            root.write("/dev/system/memory_division", std::string(r.division) + "\n");
        EXPECT_EQ(SetValue<uint32_t>(9, 1, r.request), r.answer) << (r.division ? r.division : "none");
        EXPECT_EQ(root.read("/dev/system/memory_division"), r.after);
    }
    EXPECT_EQ(SetValue<uint32_t>(9, 2, 77), 4);
    EXPECT_EQ(root.read("/dev/system/ramfilespace"), "77\n");
}

TEST_F(SysNetworkTest, PortArraysStopAtTheLastPort)
{
    uint32_t v = 0;
    // The hundreds of the index are the port, so 707 belongs to port 7, while 816 and 801 ask for
    // port 8, one past the last.
    EXPECT_EQ(Get(40, 707, &v, 4), 4);  // port 7, its link setting
    EXPECT_EQ(Get(40, 816, &v, 4), 0);
    EXPECT_EQ(SetValue<uint32_t>(40, 816, 1), 0);
    char text[65];
    EXPECT_EQ(Get(45, 801, text, sizeof text), 0);
    double d = 0;
    // This array counts switch ports, which end sooner: 205 asks for port 2 and is already
    // refused.
    EXPECT_EQ(Get(39, 205, &d, 8), 0);
    const std::string log = DebugLog();
    EXPECT_NE(log.find("Invalid network port number 8 in Ethernet Settings array request"), std::string::npos);
    EXPECT_NE(log.find("Invalid switch port number 2 in Ethernet Usage array request"), std::string::npos);
}

TEST_F(SysNetworkTest, ALinkThatGoesDownClearsTheStoredReference)
{
    struct Step {
        const char* link;
        const char* fixed;  // control 405
        bool cleared;       // 13.0 cleared by this step
    };
    // Each row starts from the link state the previous one left. Only a change from 1 to 0 with
    // control 405 at 0 clears the reference, which is why the link must come up again in row
    // three.
    const Step steps[] = {
        {"1", "0", false},  // the first read only remembers
        {"0", "1", false},  // down, but the link is fixed: nothing
        {"1", "0", false},  // up
        {"0", "0", true},   // down
    };
    for (const Step& s : steps) {
        // The reference is stored anew for each step, so a cleared one can only be the work of
        // this step. Its app is 0 anyway; array 9 and index 5 tell it from a cleared one.
        const Register ref{0, 9, 5};
        ASSERT_EQ(Set(13, 0, &ref, sizeof ref), 4);
        root.write("/dev/network/link", std::string(s.link) + "\n");
        root.write("/dev/network/v405", std::string(s.fixed) + "\n");
        Osal()->UpdateLinkState();
        const Register now = Value<Register>(13, 0);
        EXPECT_EQ(now.app == 0 && now.array == 0 && now.index == 0, s.cleared) << s.link << s.fixed;
        // 8.17 follows the link in each step, also in the one where the fixed link protects the
        // reference.
        EXPECT_EQ(Value<uint16_t>(8, 17), s.link[0] - '0');
    }
}

TEST_F(SysNetworkTest, TheLinkCheckTurnsAPortWithoutLinkOffAgain)
{
    root.write("/dev/network/v402", "0\n");
    root.write("/dev/network/link", "0\n");
    Osal()->CheckEthernetLink(0);
    const std::string log = root.read("/dev/network/network.log");
    const size_t on = log.find("set 399 v402 1");
    const size_t off = log.find("set 400 v402 0");
    // Both must be found before they are compared: npos is the largest size, so a missing "off"
    // line would pass as coming later.
    ASSERT_NE(on, std::string::npos);
    ASSERT_NE(off, std::string::npos);
    EXPECT_LT(on, off);
    // A port that was on stays on.
    root.write("/dev/network/v402", "1\n");
    Osal()->CheckEthernetLink(0);
    // The log covers both calls, so a count of one means that the second call switched nothing
    // off.
    EXPECT_EQ(Count(root.read("/dev/network/network.log"), "set 400"), 1u);
}

TEST_F(SysNetworkTest, TheScanListStartsAtItsFirstIndex)
{
    WifiScanList scan{};
    scan.count = 200;  // more than the record holds: bounded
    // Each value spells its own place, entry times 100 plus position plus 1, so a wrong step
    // between entries shows at once.
    for (uint32_t e = 0; e < 80; ++e) {
        for (uint32_t f = 0; f < 12; ++f)
            scan.entries[e].values[f] = e * 100 + f + 1;
        std::snprintf(scan.entries[e].ssid, sizeof scan.entries[e].ssid, "net-%u", static_cast<unsigned>(e));
        scan.entries[e].flags[0] = static_cast<uint8_t>(e);
    }
    std::memset(scan.entries[1].ssid, 'x', sizeof scan.entries[1].ssid);  // fills its field
    scan.entries[0].rsnPairwise = 0x08;
    scan.entries[0].rateMask = (1u << 13) | 1u | (1u << 11);
    root.write("/dev/wifi/diag/scan.bin", std::string(reinterpret_cast<const char*>(&scan), sizeof scan));
    root.write("/dev/wifi/state", "2\n");
    struct Row {
        uint16_t index;
        uint32_t value;
    };
    // Numbers take 12 indexes per entry: 50312 is the first value of entry 1, and 51259 is 50300 +
    // 79 * 12 + 11, the last one held. 51260 would be entry 80 and answers 0 although the count
    // says 200.
    for (const Row& r : {Row{50300, 1}, Row{50311, 12}, Row{50312, 101}, Row{51259, 7912}, Row{51260, 0}})
        EXPECT_EQ(Value<uint32_t>(9, r.index), r.value) << "9." << r.index;
    EXPECT_EQ(Text(50301), "net-0");
    // The name has no closing zero, so the reader has to stop at the field's 32 characters.
    EXPECT_EQ(Text(50313), std::string(32, 'x'));
    // The text for bit 13 comes first, ahead of the rates of bits 0 and 11.
    EXPECT_EQ(Text(50303), " VHT 1.0 54.0");
    EXPECT_EQ(Text(50308), " CCMP");
    EXPECT_EQ(Text(50304), " NONE");
    // Bytes take 14 indexes per entry, so this is the first flag of entry 3.
    EXPECT_EQ(Value<uint8_t>(7, 50300 + 14 * 3), 3);

    // The access point has no scan list.
    root.write("/dev/wifi/state", "1\n");
    char text[65] = {};
    // The size is 0, yet the buffer is filled with the reason, so a caller has to look at both.
    EXPECT_EQ(Get(0, 50301, text, sizeof text), 0);
    EXPECT_STREQ(text, "Wrong Role");
}

TEST(WifiListTexts, EachSetBitAddsItsTextUpToSixtyFourCharacters)
{
    struct Row {
        std::string text;
        const char* expected;
    };
    WifiRateDetail vht{0x0F, 9, 2, 2};
    WifiRateDetail unknown{0x00, 0, 0, 0};
    // Each text brings its own leading blank. 0x22 has bits 1 and 5 set and yields two texts; 0xFF
    // has eight bits set but yields six, 61 characters together. No bits give " NONE" for key
    // management but an empty text for capabilities.
    const Row rows[] = {
        {WifiKeyMgmtText(0), " NONE"},
        {WifiKeyMgmtText(0x22), " PSK PSK/SHA-256"},
        {WifiCapabilityText(0x0C01), " PreAuth MFP-required MFP-capable"},
        {WifiCapabilityText(0), ""},
        {WifiRateText(1u << 14), " HT"},
        {WifiRateDetailText(vht), " VHT-MCS 9 80MHz short GI VHT-NSS 2"},
        {WifiRateDetailText(unknown), " MCS N/A"},
        {WifiCipherText(0xFF), " Use group cipher suite WEP-40 TKIP CCMP WEP-104 AES-128-CMAC"},
        {WifiAddressText(reinterpret_cast<const uint8_t*>("\x02\xab\x00\x10\xff\x7e")), "02:ab:00:10:ff:7e"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.text, r.expected);
        EXPECT_LE(r.text.size(), 64u);
    }
}

}  // namespace
