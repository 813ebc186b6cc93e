// The interface on a line and on TCP: its own Modbus host or client polls
// the simulated gateway (tests/support/wlio_gateway.py) through 254.0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "iosApp/wlioApp/WlioFixture.h"
#include "osal/osal_serial.h"
#include "support/ScriptSim.h"

namespace qx::test {
namespace {

// The gateway process (the state is JSON, see the script).
class GatewaySim : public ScriptSim {
public:
    GatewaySim(const TempRoot& root, bool tcp)
        : ScriptSim(root, "wlio_gateway.py", "wlio", tcp ? "--tcp " : "",
                    R"({"devices": {"32": {}, "33": {}, "34": {}}})")
    {
    }
    // The index of the first line from `from` that starts with prefix; -1.
    long Find(const std::string& prefix, long from = 0) const
    {
        const std::vector<std::string> log = Log();
        for (long i = std::max(from, 0L); i < static_cast<long>(log.size()); ++i)
            if (log[static_cast<size_t>(i)].rfind(prefix, 0) == 0)
                return i;
        return -1;
    }
};

class WlioWireTest : public WlioTest {
protected:
    // Three devices polled, with outputs to write, on the gateway.
    void Online(const GatewaySim& sim, uint8_t code, uint8_t format)
    {
        StartWlio(3);
        // The line runs on the clock: a data poll every second.
        CwlioApp::SetSecondsSource(nullptr);
        for (uint8_t d = 0; d < 3; ++d) {
            ASSERT_EQ(Set8(202, d, 1), 1);
            ASSERT_EQ(Set8(166, static_cast<uint16_t>(4 * d), 1), 1);
        }
        std::string port = sim.where();
        if (code == ProtocolModbusTcpClient) {
            port = "127.0.0.1/" + sim.where();
        } else {
            OSAL_serialMapSet("COM5:", sim.where().c_str());
            port = "COM5:";
            ASSERT_EQ(HostSetU8(kWlio, 0, 1, 0), 1);
            ASSERT_EQ(HostSetU8(kWlio, 0, 3, 8), 1);
            ASSERT_EQ(HostSetU8(kWlio, 0, 4, 0), 1);
        }
        ASSERT_GT(HostSetU16(kWlio, 1, 3, 500), 0);
        ASSERT_EQ(HostSetU8(kWlio, 0, 6, code), 1);
        ASSERT_EQ(HostSetU8(kWlio, 0, 12, format), 1);
        ASSERT_EQ(HostSetText(kWlio, 3, 3, port.c_str()), 65);
    }
    // Identification, output write and data poll of each device, in order,
    // at the registers of the device.
    static void ExpectFirstCycle(const GatewaySim& sim)
    {
        ASSERT_TRUE(WaitFor([&] { return sim.Find("R 34 4 4 1") >= 0; }, 10000));
        long at = 0;
        for (int slave = 32; slave <= 34; ++slave) {
            const std::string s = std::to_string(slave);
            for (const std::string& line : {"R " + s + " 4 1 1", "W " + s + " 16 5 1", "R " + s + " 4 4 1"}) {
                const long next = sim.Find(line, at);
                ASSERT_GE(next, at) << line;
                at = next + 1;
            }
        }
    }
};

TEST_F(WlioWireTest, RtuHostPollsThreeDevicesAndARestartResendsEverything)
{
    GatewaySim sim(root, false);
    ASSERT_FALSE(sim.where().empty());
    Online(sim, ProtocolModbusHostRtu, 0);
    ExpectFirstCycle(sim);
    ASSERT_TRUE(WaitFor([&] { return Get<int32_t>(170, 6) >= 4; }, 10000));
    // Device 33 restarts: its block is refused, it is identified again and
    // then gets all four flag bytes.
    const long before = static_cast<long>(sim.Log().size());
    sim.SetState(R"({"devices": {"32": {}, "33": {"restart": 1}, "34": {}}})");
    ASSERT_TRUE(WaitFor([&] { return sim.Find("W 33 16 5 1 ffffffff", before) >= 0; }, 10000));
    const long poll = sim.Find("R 33 4 4 1", before);
    const long ident = sim.Find("R 33 4 1 1", before);
    const long write = sim.Find("W 33 16 5 1 ffffffff", before);
    EXPECT_LT(poll, ident);
    EXPECT_LT(ident, write);
    EXPECT_EQ(sim.Log()[static_cast<size_t>(poll + 1)], "R 33 4 1 1");
}

TEST_F(WlioWireTest, OneBasedHostStillPutsTheDeviceRegistersOnTheWire)
{
    GatewaySim sim(root, false);
    ASSERT_FALSE(sim.where().empty());
    Online(sim, ProtocolModbusHostRtu, 64);
    ExpectFirstCycle(sim);
}

TEST_F(WlioWireTest, TcpClientPollsThreeDevices)
{
    GatewaySim sim(root, true);
    ASSERT_FALSE(sim.where().empty());
    Online(sim, ProtocolModbusTcpClient, 0);
    ExpectFirstCycle(sim);
    ASSERT_TRUE(WaitFor([&] { return Get<uint8_t>(206, 2) == 0; }, 10000));
}

}  // namespace
}  // namespace qx::test
