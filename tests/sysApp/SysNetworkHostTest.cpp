// A host over the own protocol on TCP and the System app's network side:
// registers that pass values to the simulated network, switch-port, WiFi,
// DNS-SD and data-collector devices and to the service control, and the
// host name with its "Restart Networks" steps.
#include <cstring>
#include <string>

#include "commApp/qxTcpProtocol/QxDeviceFixture.h"

namespace qx::test {
namespace {

// Checks the System app's network registers from the outside: a host connected over TCP writes and
// reads them, and the files and logs of the simulated devices show what arrived. The helpers here
// build register values as raw bytes, the form the host's calls take and return. One test walks a
// table of registers, writing and reading them over a single connection. The others change the
// host name in register 0.15 and follow the restart steps through a progress register, with hold
// files that stop a step until the test releases it.
std::string U8(uint8_t v) { return std::string(1, static_cast<char>(v)); }
// Copies the value in the machine's own byte order, as F64 does.
std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string F64(double v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
// Text registers are 65 bytes, filled up with zeros. The text may have up to 64 characters, which
// leaves the terminating zero in place.
std::string Text65(const std::string& s)
{
    std::string a(65, '\0');
    a.replace(0, s.size(), s);
    return a;
}

// The sequence number a device record line carries ("... #12 do 414 00").
long Seq(const std::string& log, const std::string& what)
{
    const size_t at = log.find(" " + what);
    if (at == std::string::npos)
        return -1;
    const size_t hash = log.rfind('#', at);
    return hash == std::string::npos ? -1 : std::stol(log.substr(hash + 1));
}

class SysNetworkHostTest : public QxDeviceTest {
protected:
    void BeforeStart() override
    {
        // Feature 16 bit 1: the board has the two switch ports; feature 76
        // bit 0: the data collector.
        std::string features;
        // Builds a list of 76 entries counted from 1. Bit 1 makes entry 16 "02" and bit 0 makes
        // entry 76 "01"; the others are "00". It has to be in place before the device starts,
        // hence BeforeStart().
        for (int i = 1; i <= 76; ++i)
            features += i == 16 ? "02 " : i == 76 ? "01" : "00 ";
        root.write("/dev/board/features", features + "\n");
        root.write("/dev/network/hostname", "qx-unit\n");
    }
    // Step of the network restart in register 7.46: 1 to 3 while it runs, 0 when idle.
    uint8_t Progress() { return GetRegU8(0, 7, 46); }
};

TEST_F(SysNetworkHostTest, RegistersPassValuesToTheirDevices)
{
    // One register and the route its value takes. A row may set a device file first, write the
    // register, check the file the write left and read the register back; null or empty fields
    // skip a step.
    struct Row {
        const char* what;
        uint8_t array;
        uint16_t index;
        const char* knob;      // written before (null: none)
        const char* knobText;
        std::string write;     // empty: read only
        const char* file;      // what the write left (null: nothing to check)
        const char* fileText;
        std::string read;      // empty: not read back
    };
    // What is read need not be what was written: "port 1 on" writes 1, and both the file and the
    // register then hold 3. Counter 5 is 5000000000, too large for 32 bits, which its 8-byte
    // double holds exactly. Indexes into device lists start at 0, so board register 2 is the third
    // value, 30.
    const Row rows[] = {
        {"FTP on", 7, 27, nullptr, nullptr, U8(1), "/dev/services/ftp", "1\n", U8(1)},
        {"telnet on", 7, 28, nullptr, nullptr, U8(1), "/dev/services/telnet", "1\n", U8(1)},
        {"server process off", 7, 29, nullptr, nullptr, U8(0), "/dev/services/qxserver", "0\n", U8(0)},
        {"Bluetooth on the USB adapter", 7, 30, nullptr, nullptr, U8(1), "/dev/bluetooth/mode", "1\n", U8(1)},
        {"Bluetooth status", 7, 44, "/dev/bluetooth/status", "3\n", "", nullptr, nullptr, U8(3)},
        {"address text", 0, 12, nullptr, nullptr, Text65("10.0.0.5"), "/dev/network/v388", "10.0.0.5\n",
         Text65("10.0.0.5")},
        {"interface text 416", 0, 150, "/dev/network/v416", "eth0\n", "", nullptr, nullptr, Text65("eth0")},
        {"u32 value 380", 9, 7, nullptr, nullptr, U32(1234), "/dev/network/v380", "1234\n", U32(1234)},
        {"link setting", 9, 97, nullptr, nullptr, U32(100), "/dev/network/v410", "100\n", U32(100)},
        {"link state", 7, 19, "/dev/network/link", "0\n", "", nullptr, nullptr, U8(0)},
        {"Ethernet off", 7, 12, nullptr, nullptr, U8(0), "/dev/network/v402", "0\n", U8(0)},
        {"WiFi state", 7, 50, nullptr, nullptr, U8(2), "/dev/wifi/state", "2\n", U8(2)},
        {"WiFi value 1062", 7, 60, nullptr, nullptr, U8(6), "/dev/wifi/v1063", "6\n", U8(6)},
        {"client network name", 0, 120, nullptr, nullptr, Text65("plant-net"), "/dev/wifi/v1101", "plant-net\n",
         Text65("plant-net")},
        {"DNS-SD value 1220", 7, 110, nullptr, nullptr, U8(1), "/dev/netservice/v1221", "1\n", U8(1)},
        {"collector on", 7, 102, nullptr, nullptr, U8(1), "/dev/datacollector/enabled", "1\n", U8(1)},
        {"collector option", 7, 104, nullptr, nullptr, U8(1), "/dev/datacollector/option", "1\n", U8(1)},
        {"collector state 1022", 7, 103, "/dev/datacollector/v1022", "2\n", "", nullptr, nullptr, U8(2)},
        {"port 1 address text", 45, 101, nullptr, nullptr, Text65("10.1.1.1"), "/dev/switch2/v388",
         "10.1.1.1\n", Text65("10.1.1.1")},
        {"port 2 access-point name", 45, 201, nullptr, nullptr, Text65("qx-ap"), "/dev/wifi/v1079", "qx-ap\n",
         ""},
        {"port 0 value 389", 40, 16, nullptr, nullptr, U32(77), "/dev/switch1/v380", "77\n", U32(77)},
        {"port 1 on", 40, 113, nullptr, nullptr, U32(1), "/dev/switch2/v402", "3\n", U32(3)},
        {"switch counter 5", 39, 5, "/dev/switch1/counters", "0 1 2 3 4 5000000000\n", "", nullptr, nullptr,
         F64(5000000000.0)},
        {"board byte 17", 7, 120, nullptr, nullptr, U8(1), "/dev/board/v16", "1\n", U8(1)},
        {"board register 2", 31, 2, "/dev/board/registers", "10 20 30\n", "", nullptr, nullptr, U32(30)},
        {"sensor record 1, word 0", 9, 46, "/dev/board/sensor1", "5 6 7 8\n", "", nullptr, nullptr, U32(5)},
        {"serial number", 0, 36, "/dev/eeprom/serial", "SN-0042\n", "", nullptr, nullptr, Text65("SN-0042")},
        {"EEPROM MAC", 0, 31, "/dev/eeprom/mac", "0011223344AB\n", "", nullptr, nullptr, Text65("0011223344AB")},
    };
    auto host = Connect(kWriteCode);
    ASSERT_NE(host, nullptr);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Has to come before the read, as it is the value that a read-only row expects to get
        // back.
        if (r.knob != nullptr) {
            root.write(r.knob, r.knobText);
        }
        if (!r.write.empty()) {
            // WriteRegisters returns 0 for success, unlike SetText, which returns the length taken
            // and 0 for a refusal.
            EXPECT_EQ(host->WriteRegisters(0, r.array, r.index, 1, r.write), 0);
        }
        if (r.file != nullptr) {
            EXPECT_EQ(root.read(r.file), r.fileText);
        }
        if (!r.read.empty()) {
            EXPECT_EQ(host->ReadRegisters(0, r.array, r.index, 1), r.read);
        }
    }
    // The files show the final values; the logs show that the matching actions were carried out.
    EXPECT_NE(root.read("/dev/services/services.log").find("StartFTP"), std::string::npos);
    EXPECT_NE(root.read("/dev/board/board.log").find("set 17 v16 1"), std::string::npos);
    // 7.120 restarts the network port once the board took the byte.
    EXPECT_NE(root.read("/dev/network/network.log").find("do 404 01"), std::string::npos);
}

TEST_F(SysNetworkHostTest, TheSameNameInAnotherCaseStartsNothing)
{
    // The result 7 is the length of the text: the name is accepted although it differs just in
    // case from the current one.
    EXPECT_EQ(SetText(0, 0, 15, "QX-Unit"), 7);
    // Not a host name: refused by the device.
    EXPECT_EQ(SetText(0, 0, 15, "bad name;rm"), 0);
    auto host = Connect(kWriteCode);
    ASSERT_NE(host, nullptr);
    // The same through the host. The stored name keeps its spelling, progress stays at 0 and the
    // log shows no "do 414", the action that opens a restart.
    EXPECT_EQ(host->WriteRegisters(0, 0, 15, 1, Text65("QX-UNIT")), 0);
    EXPECT_EQ(root.read("/dev/network/hostname"), "qx-unit\n");
    EXPECT_EQ(Progress(), 0);
    EXPECT_EQ(root.read("/dev/network/network.log").find("do 414"), std::string::npos);
}

TEST_F(SysNetworkHostTest, ANewNameRestartsTheNetworksInOrder)
{
    // Each step is held by its device until the test lets it go.
    root.write("/dev/network/hold", "1");
    // The holds are set before the name is written; otherwise a step could finish before the
    // polling below sees its progress value.
    root.write("/dev/services/hold", "1");
    root.write("/dev/wifi/hold", "1");
    auto host = Connect(kWriteCode);
    ASSERT_NE(host, nullptr);
    ASSERT_EQ(host->WriteRegisters(0, 0, 15, 1, Text65("plant-7")), 0);
    EXPECT_EQ(root.read("/dev/network/hostname"), "plant-7\n");
    EXPECT_EQ(host->ReadRegisters(0, 0, 15, 1), Text65("plant-7"));
    // The restart runs on after the write has returned, so its progress is polled. It stays at 1
    // for as long as the network device is held.
    ASSERT_TRUE(WaitFor([&] { return Progress() == 1; }, 5000));
    // A second change waits for the first.
    EXPECT_EQ(SetText(0, 0, 15, "plant-8"), 0);
    // Releasing a device lets its step finish, and the progress moves on to the next device, which
    // is still held: network, then services, then WiFi.
    std::remove(root.host("/dev/network/hold").c_str());
    ASSERT_TRUE(WaitFor([&] { return Progress() == 2; }, 5000));
    std::remove(root.host("/dev/services/hold").c_str());
    ASSERT_TRUE(WaitFor([&] { return Progress() == 3; }, 5000));
    std::remove(root.host("/dev/wifi/hold").c_str());
    ASSERT_TRUE(WaitFor([&] { return Progress() == 0; }, 5000));

    // The logs are read once progress is back at 0, when the three steps have been recorded.
    const long restart = Seq(root.read("/dev/network/network.log"), "do 414 00");
    const long bluetooth = Seq(root.read("/dev/services/services.log"), "RestartBTS 0");
    const long wifi = Seq(root.read("/dev/wifi/wifi.log"), "do 1207 00");
    // A missing record gives -1 and fails here; the next two checks then put Bluetooth after the
    // network and WiFi after Bluetooth.
    EXPECT_GT(restart, 0);
    EXPECT_GT(bluetooth, restart);
    EXPECT_GT(wifi, bluetooth);
}

}  // namespace
}  // namespace qx::test
