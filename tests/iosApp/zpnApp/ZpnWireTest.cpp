// The interface on a line: its own Modbus host polls the simulated
// transmitters (zpn_transmitter.py) through the request block on 254.0.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "commApp/Protocol/mbProtocol/MbCodec.h"
#include "commApp/Protocol/mbProtocol/mbhProtocol/mbClientProtocol.h"
#include "iosApp/zpnApp/ZpnFixture.h"
#include "osal/osal_serial.h"

namespace qx::test {
namespace {

class ZpnWireTest : public ZpnTest {
protected:
    void TearDown() override
    {
        ZpnTest::TearDown();
        CzpnApp::SetBaudSettleMs(100);
        CzpnApp::SetTickSource(nullptr);
    }
    // The own port on the simulated line (8 data bits, no parity, RS-232,
    // a short time-out) with the host of code.
    static void OnLine(const TransmitterSim& sim, uint8_t code)
    {
        OSAL_serialMapSet("COM5:", sim.path().c_str());
        ASSERT_GT(HostSetU16(kZpn, 1, 3, 300), 0);
        ASSERT_EQ(HostSetU8(kZpn, 0, 3, 8), 1);
        ASSERT_EQ(HostSetU8(kZpn, 0, 4, 0), 1);
        ASSERT_EQ(HostSetU8(kZpn, 0, 1, 0), 1);
        ASSERT_EQ(HostSetU8(kZpn, 0, 6, code), 1);
        ASSERT_EQ(HostSetText(kZpn, 3, 3, "COM5:"), 65);  // last: the line opens set up
    }
    static uint16_t Status(uint16_t index)
    {
        const AIStruct a = Get<AIStruct>(205, index);
        uint16_t status = 0;
        std::memcpy(&status, &a.flag, 2);
        return status;
    }
    void RangeErrorRun(uint8_t code);
    static bool Logged(const TransmitterSim& sim, const std::string& line)
    {
        const std::vector<std::string> log = sim.Log();
        return std::find(log.begin(), log.end(), line) != log.end();
    }
};

// Two transmitters in the 32-bit map: live reads of both, then one
// configuration step of the rotating device, cycle after cycle.
TEST_F(ZpnWireTest, TwoTransmittersArePolledCycleByCycle)
{
    TransmitterSim sim(root, false);
    ASSERT_TRUE(sim.ok());
    sim.SetState(R"({"map": "32", "devices": {
        "1": {"floats": {"21": 10.0, "22": 100.0, "23": 60.0}},
        "2": {"floats": {"21": 20.0, "22": 2.0, "23": 70.0}}}})");
    StartZpn(2);
    for (uint8_t d = 0; d < 2; ++d)
        ASSERT_EQ(Set8(202, d, 1), 1);
    EXPECT_EQ(Status(4) & 1, 0);  // no poll yet
    OnLine(sim, ProtocolModbusHostRtu);
    ASSERT_TRUE(WaitFor([&] { return Logged(sim, "R 2 3 481 1"); }, 10000));
    const std::vector<std::string> log = sim.Log();
    auto first = std::find(log.begin(), log.end(), "R 1 4 21 3");
    ASSERT_GE(std::distance(first, log.end()), 6);
    EXPECT_EQ(std::vector<std::string>(first, first + 6),
              (std::vector<std::string>{"R 1 4 21 3", "R 2 4 21 3", "R 1 3 481 1", "R 1 4 21 3", "R 2 4 21 3",
                                        "R 2 3 481 1"}));
    EXPECT_EQ(Status(4) & 1, 1);
    EXPECT_NEAR(Get<AIStruct>(205, 4).value, 2.0f * 14.503775f, 1e-4);
    EXPECT_NEAR(Get<AIStruct>(205, 0).value, 4.01859f + Get<float>(209, 6), 1e-5);
    EXPECT_NEAR(Get<AIStruct>(205, 5).value, 70.0f * 1.8f + 32.0f, 1e-3);
    EXPECT_GE(Get<uint32_t>(117, 1), 2u);
    EXPECT_EQ(Get<uint32_t>(118, 1), 0u);
}

// Every code gives a Modbus host or client with the request block on 254.0.
TEST_F(ZpnWireTest, ProtocolCodesInstallAHostWithTheRequestBlock)
{
    StartZpn(1);
    struct Case {
        uint8_t code, stored;
        bool client;
    } cases[] = {{ProtocolModbusHostAscii, ProtocolModbusHostAscii, false},
                 {ProtocolModbusTcpClient, ProtocolModbusTcpClient, true},
                 {ProtocolModbusHostRtu, ProtocolModbusHostRtu, false},
                 {ProtocolModbusTcpClient, ProtocolModbusTcpClient, true},
                 {3, ProtocolModbusHostRtu, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.code));
        ASSERT_EQ(HostSetU8(kZpn, 0, 6, c.code), 1);
        EXPECT_EQ(HostU8(kZpn, 0, 6), c.stored);
        std::shared_ptr<CProtocol> p = App()->GetProtocol();
        auto* host = dynamic_cast<CmbhProtocol*>(p.get());
        ASSERT_NE(host, nullptr);
        EXPECT_EQ(dynamic_cast<CmbClientProtocol*>(p.get()) != nullptr, c.client);
        ASSERT_EQ(host->Blocks().size(), 1u);
        EXPECT_EQ(host->Blocks()[0].request.function, kMbFromPointer);
        EXPECT_EQ(MrbGetTriggerRegister(host->Blocks()[0].request), (Register{kZpn, 254, 0}));
        EXPECT_EQ(HostU8(kZpn, 0, 12), 64);  // the settings carried over
    }
}

// Register format 65: 16-bit registers, each 32-bit value in two of them.
TEST_F(ZpnWireTest, MapAReadsEachValueFromTwoRegisters)
{
    TransmitterSim sim(root, false);
    ASSERT_TRUE(sim.ok());
    sim.SetState(R"({"map": "A", "devices": {"1": {"floats": {"21": 10.0, "23": 3.0, "25": 100.0}}}})");
    StartZpn(1);
    ASSERT_EQ(Set8(202, 0, 1), 1);
    ASSERT_EQ(HostSetU8(kZpn, 0, 12, 65), 1);
    OnLine(sim, ProtocolModbusHostRtu);
    ASSERT_TRUE(WaitFor([&] { return Logged(sim, "R 1 3 481 1"); }, 10000));
    EXPECT_TRUE(Logged(sim, "R 1 4 21 6"));
    EXPECT_NEAR(Get<AIStruct>(205, 0).value, 4.01859f, 1e-5);
    EXPECT_NEAR(Get<AIStruct>(205, 1).value, 3.0f * 14.503775f, 1e-4);
    EXPECT_NEAR(Get<AIStruct>(205, 2).value, 212.0f, 1e-3);
    // A new kind reads its live values from 401 in this map.
    ASSERT_EQ(Set8(213, 0, 2), 1);
    EXPECT_EQ(Get<uint16_t>(201, 0), 401);
}

// An SP of -6000 against a limit of 5000 is refused and logged with the
// request and the answer that brought it, as they were on the line.
void ZpnWireTest::RangeErrorRun(uint8_t code)
{
    const bool ascii = code == ProtocolModbusHostAscii;
    TransmitterSim sim(root, ascii);
    ASSERT_TRUE(sim.ok());
    sim.SetState(R"({"map": "32", "devices": {"1": {"floats": {"21": 1.0, "22": -6000.0, "23": 50.0}}}})");
    StartZpn(1);
    ASSERT_EQ(Set8(202, 0, 1), 1);
    ASSERT_EQ(Set8(121, 0, 1), 1);
    OnLine(sim, code);
    const std::string file = "/qxData/ZPN-5/ZpnRangeChk.log";
    ASSERT_TRUE(WaitFor([&] { return root.read(file).find("-->") != std::string::npos; }, 10000))
        << root.read(file) << "\n" << testing::PrintToString(sim.Log());
    uint8_t request[8] = {1, 4, 0, 20, 0, 3};
    uint8_t answer[17] = {1, 4, 12};
    const float values[3] = {1.0f, -6000.0f, 50.0f};
    for (int k = 0; k < 3; ++k) {
        uint32_t bits = 0;
        std::memcpy(&bits, &values[k], 4);
        for (int b = 0; b < 4; ++b)
            answer[3 + 4 * k + b] = static_cast<uint8_t>(bits >> (24 - 8 * b));
    }
    // A frame as the log shows it: ASCII lines with CR LF spelt out, RTU
    // bytes (CRC included) in hexadecimal.
    auto shown = [&](const uint8_t* frame, uint32_t len) {
        if (ascii) {
            char text[64];
            const uint32_t n = MbAsciiEncode(frame, len, text, sizeof text);
            return std::string(text, n - 2) + "[0D][0A]";
        }
        uint8_t bytes[32];
        std::memcpy(bytes, frame, len);
        std::string hex;
        for (uint32_t i = 0, n = MbRtuAppendCrc(bytes, len); i < n; ++i) {
            char two[3];
            std::snprintf(two, sizeof two, "%02X", bytes[i]);
            hex += two;
        }
        return hex;
    };
    const std::string log = root.read(file);
    EXPECT_NE(log.find("ZPN:0   Ap:-6000.000000\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("<-- " + shown(request, 6) + "\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("--> " + shown(answer, 15) + "\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(ascii ? "<-- :010400140003E4[0D][0A]\r\n" : "<-- 010400140003"), std::string::npos) << log;
    EXPECT_EQ(Get<AIStruct>(205, 1).value, 0.0f);
}

TEST_F(ZpnWireTest, OutOfRangeValueIsLoggedWithRtuTraffic)
{
    RangeErrorRun(ProtocolModbusHostRtu);
}

TEST_F(ZpnWireTest, OutOfRangeValueIsLoggedWithAsciiTraffic)
{
    RangeErrorRun(ProtocolModbusHostAscii);
}

// The baud, address and register-504 commands each go out once, in that
// order; the line then runs at the new baud setting.
TEST_F(ZpnWireTest, CommandsGoOutOnceEachAndTheLineTakesTheNewBaud)
{
    CzpnApp::SetBaudSettleMs(0);
    TransmitterSim sim(root, false);
    ASSERT_TRUE(sim.ok());
    sim.SetState(R"({"map": "32", "devices": {"1": {"floats": {"21": 1.0, "22": 2.0, "23": 3.0}}}})");
    StartZpn(1);
    ASSERT_EQ(Set8(149, 0, 6), 1);   // code 5: 38400
    ASSERT_EQ(Set8(255, 8, 7), 1);   // bits 0-2, baud switch armed
    OnLine(sim, ProtocolModbusHostRtu);
    ASSERT_TRUE(WaitFor([] { return Get<uint16_t>(151, 0) == 0; }, 10000));
    std::vector<std::string> writes;
    for (const std::string& l : sim.Log())
        if (l.rfind("W ", 0) == 0)
            writes.push_back(l);
    EXPECT_EQ(writes, (std::vector<std::string>{"W 1 6 502 1 6", "W 1 6 503 1 1", "W 1 6 504 1 10"}));
    EXPECT_EQ(Get<uint8_t>(147, 0), 0);
    EXPECT_EQ(HostU8(kZpn, 0, 2), 5);
    EXPECT_NE(root.read("/dev/serial/COM5.state").find("baud=38400"), std::string::npos)
        << root.read("/dev/serial/COM5.state");
}

// An address command nobody answers fails: the old address comes back and
// the pending bits go.
TEST_F(ZpnWireTest, UnansweredAddressCommandRestoresTheAddress)
{
    TransmitterSim sim(root, false);
    ASSERT_TRUE(sim.ok());
    sim.SetState(R"({"map": "32", "devices": {"1": {"floats": {"21": 1.0, "22": 2.0, "23": 3.0}}}})");
    StartZpn(1);
    ASSERT_EQ(Set8(200, 0, 4), 1);  // the address to send; 1 kept as the previous one
    ASSERT_EQ(Set8(148, 0, 9), 1);  // no transmitter at 9
    ASSERT_EQ(Set<uint16_t>(151, 0, 0x6), 2);
    OnLine(sim, ProtocolModbusHostRtu);
    ASSERT_TRUE(WaitFor([] { return Get<uint8_t>(147, 0) != 0; }, 10000));
    EXPECT_EQ(Get<uint8_t>(200, 0), 1);
    EXPECT_EQ(Get<uint16_t>(151, 0), 0);
    for (const std::string& l : sim.Log())
        EXPECT_NE(l.rfind("W ", 0), 0u) << l;
}

// Calibration takes the values of a Modbus host that runs.
TEST_F(ZpnWireTest, CalibrationNeedsARunningHost)
{
    StartZpn(1);
    ASSERT_EQ(Set8(202, 0, 1), 1);
    Poll(0, 10.0f, 0.0f, 0.0f);
    EXPECT_GT(Set<float>(209, 1, 1.0f), 0);
    std::shared_ptr<CProtocol> host = App()->GetProtocol();
    ASSERT_NE(host, nullptr);
    host->Stop(true);
    EXPECT_EQ(Set<float>(209, 2, 2.0f), 0);
    uint8_t rec[64] = {};
    rec[2] = 1;
    EXPECT_EQ(AppRegisterSet(kZpn, 199, 0, rec, sizeof rec), 0);
}

// Turning polling on restarts the request timer: a long wait before it
// counts no slow answer.
std::atomic<uint32_t> g_ms{1000};
uint32_t FakeMs()
{
    return g_ms.load();
}

TEST_F(ZpnWireTest, PollingOnRestartsTheRequestTimer)
{
    CzpnApp::SetTickSource(FakeMs);
    StartZpn(1);
    ASSERT_EQ(Set8(202, 0, 1), 1);
    struct Case {
        bool turnOn;
        uint32_t slow;
    } cases[] = {{false, 1}, {true, 0}};
    for (const Case& c : cases) {
        ASSERT_EQ(Set<uint32_t>(119, 0, 0), 4);
        while (Next().function != 0) {
        }
        ASSERT_EQ(Next().function, 4);  // step 0: the request timer starts
        g_ms.fetch_add(5000);
        if (c.turnOn) {
            ASSERT_EQ(Set8(202, 0, 1), 1);
        }
        ASSERT_EQ(Set8(206, 0, 0), 1);
        EXPECT_EQ(Get<uint32_t>(119, 0), c.slow) << c.turnOn;
    }
}

}  // namespace
}  // namespace qx::test
