// The tank-gauge console of the own protocol's terminal ("TLPT"): a running
// device whose terminal is on one pseudo-terminal and whose tank level app
// talks to a gauge on another. What the terminal types reaches the gauge,
// the gauge's answer comes back, and ESC hands the line back to polling.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commApp/Protocol/thProtocol/ThFrames.h"
#include "commApp/Protocol/thProtocol/thProtocol.h"
#include "commApp/qxTcpProtocol/QxDeviceFixture.h"
#include "commApp/tankApp/TankApp.h"
#include "operApp/OperAppLibrary.h"

namespace qx::test {
namespace {

// Runs a device with two pseudo-terminals, one for the serial terminal and one for a simulated
// gauge behind the tank level app. BeforeStart writes the app's files and TableRows adds its row,
// so the app comes up in slot 7 with the gauge protocol on COM2:. The test switches the serial
// port to the terminal, opens the pass-through, sends a command and leaves with ESC. IsHeld on the
// gauge protocol shows whether the terminal has the line.
constexpr uint8_t kConsoleTank = 7;

class TankConsoleTest : public QxDeviceTest {
protected:
    // The app class, the port mapping and the three files must be ready before the device starts,
    // since the app reads its settings from them.
    void BeforeStart() override
    {
        RegisterOperAppLibrary();
        ASSERT_TRUE(line.ok());
        line.mapAs("COM2:");
        FileHeader3 h{kTankAppType, kTankAppVersion};
        CommSettings s{};
        std::snprintf(s.portName, sizeof s.portName, "COM2:");
        s.protocol = ProtocolTankGauge;
        s.portType = PortTypeSerial;
        s.timeoutMs = 500;
        s.baudCode = 3;
        s.dataBits = 8;
        s.priority = 27;
        root.write("/qxData/Level-1/Master.cfg", std::string(reinterpret_cast<const char*>(&h), 3) +
                                                     std::string(reinterpret_cast<const char*>(&s), sizeof s));
        ThConfig c{};
        root.write("/qxData/Level-1/Th.cfg", std::string(reinterpret_cast<const char*>(&c), sizeof c));
        TankAppRecord r{};
        r.tankCount = 1;
        root.write("/qxData/Level-1/tankData.cfg", std::string(reinterpret_cast<const char*>(&r), sizeof r));
    }
    void TearDown() override
    {
        QxDeviceTest::TearDown();
        RegisterAppClass(kTankAppType, nullptr);
    }
    std::vector<TableRow> TableRows() override
    {
        // The row goes last, behind those of the base fixture; its place must agree with
        // kConsoleTank.
        auto rows = QxDeviceTest::TableRows();
        rows.push_back({kTankAppType, "Dir = \\Level-1"});
        return rows;
    }
    // Looked up anew on each call. Null means that slot 7 has no tank app or that its protocol is
    // not the gauge host.
    static CthProtocol* Gauge()
    {
        auto* tank = dynamic_cast<CtankApp*>(GetApp(kConsoleTank));
        return tank != nullptr ? dynamic_cast<CthProtocol*>(tank->GetProtocol().get()) : nullptr;
    }
    PtyPair line;
};

TEST_F(TankConsoleTest, TheTerminalReachesTheGaugeUntilEsc)
{
    ASSERT_NE(Gauge(), nullptr);
    // For the pty: RS-232, 8 data bits, no parity.
    for (auto [index, value] : {std::pair<uint16_t, uint8_t>{1, 0}, {3, 8}, {4, 0}})
        ASSERT_EQ(AppRegisterSet(kConsoleTank, 0, index, &value, 1), 1);
    std::atomic<bool> stop{false};
    std::thread gauge([&] {
        std::string got;
        while (!stop.load()) {
            got += line.read(64, 50);
            // No request file is written for this app, so the poll matched here is the one typed
            // at the terminal.
            if (got.find("U05?\r") == std::string::npos)
                continue;
            got.clear();
            line.write(ThWithCrc("U05D44.5D1F1E0W0"));
        }
    });
    ASSERT_TRUE(WaitFor([] { return Serial() != nullptr && Serial()->IsPortReady(); }, 5000));
    // Register 0.6 of the serial app selects its protocol; the port must be ready first.
    ASSERT_EQ(AppRegisterSetU8(kSerialSlot, 0, 6, ProtocolTerminal), 1);
    ASSERT_TRUE(WaitFor([this] { return pty.read(4, 200).find("->") != std::string::npos; }, 5000));
    // The write code is sent before TLPT, and the read after it takes the reply off the line.
    ASSERT_TRUE(pty.write(std::string("CODE=") + kWriteCode + "\r"));
    pty.read(64, 300);
    ASSERT_TRUE(pty.write("TLPT=1\r"));
    ASSERT_TRUE(WaitFor([] { return Gauge() != nullptr && Gauge()->IsHeld(); }, 5000));
    std::string seen;
    // Output is collected over several reads because the prompt may arrive in pieces.
    ASSERT_TRUE(WaitFor([&] { seen += pty.read(64, 100); return seen.find("BR>") != std::string::npos; }, 5000))
        << seen;
    // Typed in lower case, while the gauge answers upper case alone, so the command must be
    // converted on its way.
    ASSERT_TRUE(pty.write("u05?\r"));
    const bool answered =
        WaitFor([&] { seen += pty.read(256, 100); return seen.find("U05D44.5D1F1E0W0") != std::string::npos; }, 5000);
    // ESC is sent before the answer is checked, so the console is left in either case.
    ASSERT_TRUE(pty.write("\x1b"));
    EXPECT_TRUE(answered) << seen;
    EXPECT_TRUE(WaitFor([&] { seen += pty.read(256, 100); return seen.find("Exit Tank Pass Through") != std::string::npos; },
                        5000))
        << seen;
    // The exit message alone is not enough: the line must also be released for polling.
    EXPECT_TRUE(WaitFor([] { return !Gauge()->IsHeld(); }, 5000));
    stop.store(true);
    gauge.join();
}

}  // namespace
}  // namespace qx::test
