// The device program polling from outside's point of view, in real time:
// its tank gauge (slot 5) on a pseudo-terminal with the fake gauge of
// tests/support/FakeGauge.h, and its Vb-Frame client (slot 6) polling two
// hand-made units on loopback TCP. A host reads the results over the own
// protocol. With a 10 s interval each request goes out at most 4 times in
// 30 s; a gauge and a unit that are silent for two polls (3 s interval)
// are polled again and their values update within two intervals; no
// warning comes from the gauge's CRC digits.
#include <algorithm>
#include <chrono>

#include "commApp/CommSettings.h"
#include "qxBaseApp/FileHeaders.h"
#include "commApp/Protocol/thProtocol/ThFrames.h"
#include "commApp/Protocol/vbhProtocol/VbFrames.h"
#include "commApp/Protocol/vbhProtocol/vbhProtocol.h"
#include "commApp/vbhProtocol/VbFixture.h"
#include "process/DeviceProcess.h"
#include "support/FakeGauge.h"
#include "support/Loopback.h"
#include "support/PtyPair.h"
#include "support/QxHostClient.h"

namespace {

using namespace qx::proctest;
using qx::test::FakeUnit;
using qx::test::QxHostClient;
using qx::test::WaitFor;

constexpr const char* kCode = "9517";  // the factory code: read and write
constexpr uint8_t kHold = 4;
constexpr uint8_t kGaugeSlot = 5;
const Register kRemote{9, 0, 0};

std::string Raw(const void* p, size_t n)
{
    return std::string(static_cast<const char*>(p), n);
}

std::string CommCfg(const CommSettings& s)
{
    const FileHeader3 h{3, 5};
    return Raw(&h, sizeof h) + Raw(&s, sizeof s);
}

float F32(const std::string& b, size_t at)
{
    float v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Tank request: unit, interval, the status at 4.5.n, levels at 4.0.2n and
// 4.0.2n+1, error and warning at 4.3.2n and 4.3.2n+1.
std::string TankRequest(uint8_t unit, uint32_t interval, uint16_t n)
{
    ThRequest r;
    r.head.kind = kTrbKind;
    r.head.version = kTrbVersion;
    r.head.interval = interval;
    r.head.status = Register{kHold, 5, n};
    r.head.unit = unit;
    const uint16_t l = static_cast<uint16_t>(2 * n);
    r.refs = {{}, {}, {kHold, 0, l}, {kHold, 0, static_cast<uint16_t>(l + 1)},
              {}, {kHold, 3, l}, {kHold, 3, static_cast<uint16_t>(l + 1)}};
    return ThRequestFileBytes(r);
}

// Vb-Frame read of kRemote into 4.0.n, status 4.5.n.
std::string VbRequest(const std::string& target, uint32_t interval, uint16_t n)
{
    return qx::test::VbFloatReadFile(target, interval, kRemote, {kHold, 0, n}, {kHold, 5, n});
}

// An answer of unit 5 with the level and warning 0 whose CRC digits begin
// with a decimal digit (as "W0" + "1D4A" read whole would be warning 1).
std::string DigitCrcBody(float* level)
{
    for (int l = 1; l < 1000; ++l) {
        const std::string body = "D" + std::to_string(l) + ".5D3.25F1E0W0";
        const std::string a = ThWithCrc("U05" + body);
        const char c = a[a.size() - 6];
        if (c >= '1' && c <= '9') {
            *level = static_cast<float>(l) + 0.5f;
            return body;
        }
    }
    return std::string();
}

struct Unit {
    explicit Unit(float v) : value(v), unit([this](const std::string&) {
        if (silent.load())
            return std::string();
        return FakeUnit::FloatReadAnswer(kRemote, value.load());
    }) {}
    std::atomic<bool> silent{false};
    std::atomic<float> value;
    FakeUnit unit;
};

TEST(DevicePollTest, IntervalsAreKeptAndSilentPeersComeBack)
{
    qx::test::TempRoot root;
    qx::test::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    qx::test::PortReservation own;
    WriteAppTable(root, {{0, "Dir =\\"},
                         {3, "Dir = \\Comm-1"},
                         {3, "Dir = \\Comm-2"},
                         {3, "Dir = \\Comm-3"},
                         {10, "Dir = \\Holding"},
                         {3, "Dir = \\Comm-5"},
                         {3, "Dir = \\Comm-6"}});
    WriteTcpCommApp(root, own.port());
    root.write("/dev/serial.map", "COM1: " + pty.slavePath() + "\n");

    // The gauge: unit 5 every 10 s, unit 6 every 3 s (silent at first).
    float level5 = 0;
    const std::string body5 = DigitCrcBody(&level5);
    ASSERT_FALSE(body5.empty());
    root.write("/gauge.py", qx::test::kFakeGaugeScript);
    root.write("/knobs/05", "ok " + body5);
    root.write("/knobs/06", "silent");
    qx::test::ChildProcess gauge({qx::test::SystemPython(), root.path() + "/gauge.py", root.path() + "/knobs"},
                                 pty.masterFd());
    ASSERT_TRUE(gauge.ok());
    CommSettings t{};
    std::snprintf(t.portName, sizeof t.portName, "COM1:");
    t.protocol = ProtocolTankGauge;
    t.portType = PortTypeSerial;
    t.timeoutMs = 1000;
    t.baudCode = 3;
    root.write("/qxData/Comm-5/Comm.cfg", CommCfg(t));
    ThConfig tc{};
    root.write("/qxData/Comm-5/Th.cfg", Raw(&tc, sizeof tc));
    root.write("/qxData/Comm-5/Level/a5.trb", TankRequest(5, 10, 0));
    root.write("/qxData/Comm-5/Level/b6.trb", TankRequest(6, 3, 1));

    // The client: unit A every 10 s, unit B every 3 s (silent at first).
    Unit a(1.5f), b(2.5f);
    b.silent.store(true);
    CommSettings v{};
    std::snprintf(v.portName, sizeof v.portName, "000.000.000.000/9999");
    v.protocol = ProtocolVbClient;
    v.portType = PortTypeTcpClient;
    v.timeoutMs = 1000;
    root.write("/qxData/Comm-6/Comm.cfg", CommCfg(v));
    VbhConfig vc{};
    vc.pollEnabled = 1;
    root.write("/qxData/Comm-6/vbh.cfg", Raw(&vc, sizeof vc));
    root.write("/qxData/Comm-6/Blocks/a.xrb", VbRequest(a.unit.Target(), 10, 4));
    root.write("/qxData/Comm-6/Blocks/b.xrb", VbRequest(b.unit.Target(), 3, 5));

    own.release();
    DeviceProcess device(root);
    ASSERT_TRUE(device.ok());
    QxHostClient::Options o;
    o.station = "QUORRALIX ";
    o.code = kCode;
    o.timeoutMs = 3000;
    std::unique_ptr<QxHostClient> host;
    ASSERT_TRUE(WaitFor([&] { return (host = QxHostClient::ConnectTcp(own.port(), o)) != nullptr && host->Poll() == 'T'; },
                        20000));
    // The gauge's line as a pty carries it: RS-232, 8 data bits, no parity,
    // written while it polls.
    for (auto [index, value] : {std::pair<uint16_t, uint8_t>{1, 0}, {3, 8}, {4, 0}})
        ASSERT_EQ(host->WriteRegisters(kGaugeSlot, 0, index, 1, std::string(1, static_cast<char>(value))), 0);

    auto polls = [&](const std::string& unit) {
        const std::string log = root.read("/knobs/polls.log");
        size_t n = 0;
        for (size_t at = log.find(unit + "\n"); at != std::string::npos; at = log.find(unit + "\n", at + 1))
            ++n;
        return n;
    };
    auto floats = [&](uint16_t index) {
        const std::optional<std::string> r = host->ReadRegisters(kHold, 0, index, 1);
        return r && r->size() == 4 ? F32(*r, 0) : -999.0f;
    };
    // The first polls of the 10 s requests start the 30 s window.
    auto seen = [&] {
        return "gauge polls:\n" + root.read("/knobs/polls.log") + "unit A " + std::to_string(a.unit.Received().size()) +
               ", unit B " + std::to_string(b.unit.Received().size()) + "\n" + device.Log();
    };
    ASSERT_TRUE(WaitFor([&] { return polls("05") >= 1 && a.unit.Received().size() >= 1; }, 20000)) << seen();
    const auto windowStart = std::chrono::steady_clock::now();
    // Two silent polls of the 3 s requests, then they answer.
    ASSERT_TRUE(WaitFor([&] { return polls("06") >= 2 && b.unit.Received().size() >= 2; }, 20000)) << seen();
    const auto answering = std::chrono::steady_clock::now();
    root.write("/knobs/06", "ok D66.5D1.5F1E0W0");
    b.value.store(77.25f);
    b.silent.store(false);
    ASSERT_TRUE(WaitFor([&] { return floats(2) == 66.5f && floats(5) == 77.25f; }, 20000)) << seen();
    const double back = std::chrono::duration<double>(std::chrono::steady_clock::now() - answering).count();
    EXPECT_LE(back, 2 * 3 + 1.0) << seen();  // within two intervals (and a cycle)
    // Until the window's end the 10 s requests went out at most 4 times.
    std::this_thread::sleep_until(windowStart + std::chrono::milliseconds(29500));
    const size_t gauge5 = polls("05");
    const size_t unitA = a.unit.Received().size();
    EXPECT_LE(gauge5, 4u) << seen();
    EXPECT_GE(gauge5, 3u) << seen();
    EXPECT_LE(unitA, 4u) << seen();
    EXPECT_GE(unitA, 3u) << seen();
    // What the host reads: the gauge's levels with no warning from its CRC
    // digits, the units' values, every status 0.
    EXPECT_FLOAT_EQ(floats(0), level5);
    EXPECT_FLOAT_EQ(floats(4), 1.5f);
    const std::optional<std::string> words = host->ReadRegisters(kHold, 3, 0, 4);
    ASSERT_TRUE(words && words->size() == 16);
    EXPECT_EQ(words->substr(0, 8), std::string(8, '\0'));  // error 0, warning 0
    const std::optional<std::string> statuses = host->ReadRegisters(kHold, 5, 0, 6);
    ASSERT_TRUE(statuses);
    EXPECT_EQ(statuses->substr(0, 2), std::string(2, '\0'));
    EXPECT_EQ(statuses->substr(4, 2), std::string(2, '\0'));
    EXPECT_EQ(root.read("/qxData/Comm-5/Error.log").find("Warning"), std::string::npos);
    RecordProperty("gauge_polls_in_30s", std::to_string(gauge5));
    RecordProperty("client_requests_in_30s", std::to_string(unitA));
    RecordProperty("seconds_back_after_silence", std::to_string(back));
    std::printf("10 s interval, 30 s: gauge %zu polls, client %zu requests; back %.1f s after two silent polls\n",
                gauge5, unitA, back);
    device.Signal(SIGTERM);
    EXPECT_NE(device.Exit(), -1);
}

}  // namespace
