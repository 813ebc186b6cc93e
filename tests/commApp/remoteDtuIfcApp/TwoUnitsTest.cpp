// Two device processes, each on its own root: unit B exports its I/O
// Interface app, unit A's remote I/O app mirrors it over loopback TCP. A
// stop and a restart of B, the link-lost flag from the real link, B's
// clock kept to A's, and a calibration of B's input through A's mirror that
// A's meter run on that input logs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "commApp/CommApp.h"
#include "commApp/remoteDtuIfcApp/DtuConfig.h"
#include "iosApp/kmioApp/KmioConfig.h"
#include "process/DeviceProcess.h"
#include "qxBaseApp/FileHeaders.h"
#include "support/KmioBus.h"
#include "support/Loopback.h"
#include "support/QxHostClient.h"
#include "support/TempRoot.h"

namespace {

using namespace std::chrono_literals;
using qx::proctest::DeviceProcess;
using qx::proctest::WriteAppTable;
using qx::test::KmioBus;
using qx::test::PortReservation;
using qx::test::QxHostClient;
using qx::test::TempRoot;

constexpr uint8_t kDtuSlot = 4;
constexpr uint8_t kIoSlot = 4;       // B's I/O app
constexpr uint8_t kTankSlot = 5;     // B's tank level app
constexpr uint8_t kCoriolisSlot = 6;  // B's Coriolis interface
constexpr uint8_t kLocalIoSlot = 5;  // A's
constexpr uint8_t kMeterRunSlot = 6;  // A's orifice meter run
constexpr uint16_t kZeroShiftEvent = 707;  // a meter run's static-pressure offset event
constexpr const char* kCode = "9517";  // the factory codes of both units
constexpr uint8_t kAi = 0x70, kAo = 0x50;
constexpr uint16_t kAiRaw = 53, kAoOutputs = 64;

// A 20-bit reading as the analog-input module sends it.
std::string Reading(int32_t v)
{
    const uint32_t u = static_cast<uint32_t>(v) & 0xFFFFF;
    return std::string{static_cast<char>((u & 7) | ((u >> 16) & 0x08)), static_cast<char>((u >> 3) & 0xFF),
                       static_cast<char>((u >> 11) & 0xFF)};
}
// Channel 3 of the analog-input module reads counts (reference 0).
std::string AiReadings(int32_t channel3)
{
    std::string b;
    for (int c = 0; c < 8; ++c)
        b += Reading(c == 3 ? channel3 : 0);
    return b + Reading(0);
}
// Local address of a mirrored register of B's I/O app (export 1): array
// 1 << 4 | virtual array, index remote array << 9 | remote index.
constexpr uint8_t kFloatArray = 1 << 4 | 2;
constexpr uint16_t Mirrored(uint8_t array, uint16_t index) { return static_cast<uint16_t>(array << 9 | index); }

// A communication settings file: the header of the app type and the 160-byte
// record (docs/comm-apps.md).
std::string CommFile(uint8_t appType, const std::string& port, uint8_t protocol, uint8_t portType)
{
    FileHeader3 h{appType, 5};
    CommSettings s{};
    std::snprintf(s.portName, sizeof s.portName, "%s", port.c_str());
    s.protocol = protocol;
    s.portType = portType;
    s.timeoutMs = 1000;
    s.keepLink = 1;
    s.baudCode = 3;
    s.dataBits = 8;
    s.stopBits = 1;
    s.priority = 21;
    std::string bytes(reinterpret_cast<const char*>(&h), sizeof h);
    bytes.append(reinterpret_cast<const char*>(&s), sizeof s);
    return bytes;
}

// "\IOS\KMIO.cfg" (docs/io-modules.md): bus A scanned once a second,
// fail-safe mode 1 (local control) with a 2 s time-out and automatic
// restore.
std::string KmioFile()
{
    KmioConfig c{};
    c.busSpeed = 3;
    c.bus = 1;
    c.enabled = 1;
    c.modulesRun = 1;
    c.scanInterval = 1;
    c.firstScanState = 2;
    std::memset(c.reload, 1, sizeof c.reload);
    c.failSafeTimeoutMs = 2000;
    c.autoRestore = 1;
    c.failSafeMode = 1;
    const FileHeader3 h{1, 5};
    std::string b(reinterpret_cast<const char*>(&h), sizeof h);
    b.append(reinterpret_cast<const char*>(&c), sizeof c);
    return b;
}

// The new values of a meter run's event records with one code (the
// 18-byte records of its .ELR file, docs/meter-run-registers.md).
std::vector<float> EventValues(const std::string& log, uint16_t code)
{
    std::vector<float> values;
    for (size_t at = 0; at + 18 <= log.size(); at += 18) {
        uint16_t c = 0;
        std::memcpy(&c, log.data() + at + 7, 2);
        float v = 0.0f;
        std::memcpy(&v, log.data() + at + 13, 4);
        if (c == code)
            values.push_back(v);
    }
    return values;
}

// Waits for a condition; under emulation the programs run several times
// slower, and so may the waits.
template <typename Fn>
bool WaitFor(Fn&& fn, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + (qx::test::Emulated() ? 6 * limit : limit);
    while (std::chrono::steady_clock::now() < until) {
        if (fn())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return fn();
}

class TwoUnitsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both programs start in a folder without module definitions: they
        // find the shipped ones beside the program.
        char cwd[4096] = {};
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        previousDir = cwd;
        ASSERT_FALSE(xmlDir.exists("/moduleXML"));
        ASSERT_EQ(chdir(xmlDir.path().c_str()), 0);

        // Unit B: its own protocol on a TCP port (both links of A),
        // the I/O Interface app in slot 4 exported as number 1; its clock
        // 10 s ahead.
        WriteAppTable(rootB, {{0, "Dir =\\"},
                              {3, "Dir = \\Comm-1"},
                              {3, "Dir =  \\Comm-2"},
                              {3, "Dir = \\Comm-3"},
                              {1, "Dir = \\IOS"},
                              {15, "Dir = \\Level-1"},
                              {58, "Dir = \\CDI-1"}});
        rootB.write("/qxData/Comm-1/Comm.cfg", CommFile(3, readerB.text(), ProtocolQxTcp, PortTypeTcpServer));
        // Exports: the I/O app as 1, the tank level app as 2 and the
        // Coriolis interface as 3.
        std::string remote;
        for (uint8_t slot = 0; slot < 16; ++slot) {
            const uint8_t exportNumber = slot == kIoSlot ? 1 : slot == kTankSlot ? 2 : slot == kCoriolisSlot ? 3 : 0;
            remote += exportNumber != 0 ? std::string{1, static_cast<char>(exportNumber), 0, 0}
                                        : std::string{0, '\xFF', 0, 0};
        }
        rootB.write("/qxData/appRemoteOptions.cfg", remote);
        rootB.write("/dev/clock/offset", "10000");
        rootB.write("/qxData/IOS/KMIO.cfg", KmioFile());
        busB.Plug(kAi);
        busB.Plug(kAo);
        busB.Poke(kAi, kAiRaw, AiReadings(10000));

        // Unit A: its own protocol for the test, the remote I/O app in slot 4.
        WriteAppTable(rootA, {{0, "Dir =\\"},
                              {3, "Dir = \\Comm-1"},
                              {3, "Dir =  \\Comm-2"},
                              {3, "Dir = \\Comm-3"},
                              {114, "Dir = \\RDTU-1"},
                              {1, "Dir = \\IOS"},
                              {4, "Dir = \\AGA3-1"}});
        rootA.write("/qxData/IOS/KMIO.cfg", KmioFile());
        rootA.write("/qxData/Comm-1/Comm.cfg", CommFile(3, hostA.text(), ProtocolQxTcp, PortTypeTcpServer));
        rootA.write("/qxData/RDTU-1/Comm.cfg",
                    CommFile(kDtuAppType, "127.0.0.1/" + readerB.text(), ProtocolDtuClient, PortTypeTcpClient));
        rootA.write("/qxData/RDTU-1/WDTU.cfg",
                    CommFile(kDtuAppType, "127.0.0.1/" + readerB.text(), ProtocolDtuClient, PortTypeTcpClient));
        DtuConfig c = DtuConfigDefaults(kDtuSlot, "Remote");
        StoreDtuText(c.ipAddress, "127.0.0.1", 65);
        StoreDtuText(c.writerPort, readerB.text().c_str(), 65);
        c.pollDelayMs = 10;
        rootA.write("/qxData/RDTU-1/RDTU.cfg", DtuConfigFileBytes(c));

        hostPort = hostA.port();
        readerPort = readerB.port();
        hostA.release();
        readerB.release();
    }
    void TearDown() override
    {
        StopPetting();
        ASSERT_EQ(chdir(previousDir.c_str()), 0);
    }

    // A host keeps A's I/O app out of fail-safe (its heartbeat 244.100).
    void StartPetting()
    {
        petting.store(true);
        petter = std::thread([this] {
            while (petting.load()) {
                if (auto h = Host(hostPort)) {
                    const uint32_t one = 1;
                    h->WriteRegisters(kLocalIoSlot, 244, 100, 1, std::string(reinterpret_cast<const char*>(&one), 4));
                }
                std::this_thread::sleep_for(200ms);
            }
        });
    }
    void StopPetting()
    {
        petting.store(false);
        if (petter.joinable())
            petter.join();
    }
    // The LED state of an I/O app (244.108: 1 while in fail-safe).
    std::optional<uint32_t> FailSafeShown(uint16_t port, uint8_t slot)
    {
        auto h = Host(port);
        return h ? As<uint32_t>(h->ReadRegisters(slot, 244, 108, 1)) : std::nullopt;
    }

    static bool Ready(const DeviceProcess& d) { return d.Log().find("Startup Complete") != std::string::npos; }

    std::unique_ptr<QxHostClient> Host(uint16_t port)
    {
        QxHostClient::Options o;
        o.station = "QUORRALIX ";  // the factory station identifier of both
        o.code = kCode;
        o.timeoutMs = 2000;
        return QxHostClient::ConnectTcp(port, o);
    }
    // A register of unit A read by a host; nothing when it gives no answer.
    std::optional<std::string> ReadA(uint8_t array, uint16_t index)
    {
        auto h = Host(hostPort);
        if (!h)
            return std::nullopt;
        std::optional<std::string> r = h->ReadRegisters(kDtuSlot, array, index, 1);
        return r;
    }
    template <typename T>
    std::optional<T> ValueA(uint8_t array, uint16_t index)
    {
        std::optional<std::string> r = ReadA(array, index);
        return As<T>(r);
    }
    template <typename T>
    static std::optional<T> As(const std::optional<std::string>& r)
    {
        if (!r || r->size() < sizeof(T))
            return std::nullopt;
        T v{};
        std::memcpy(&v, r->data(), sizeof v);
        return v;
    }
    int64_t ClockOffsetB() { return std::strtoll(rootB.read("/dev/clock/offset").c_str(), nullptr, 10); }

    TempRoot rootA, rootB, xmlDir;
    KmioBus busB{rootB};
    PortReservation hostA, readerB;
    uint16_t hostPort = 0, readerPort = 0;
    std::string previousDir;
    std::atomic<bool> petting{false};
    std::thread petter;
};

TEST_F(TwoUnitsTest, UnitIsMirroredFollowsARestartAndKeepsTheClock)
{
    auto b = std::make_unique<DeviceProcess>(rootB);
    ASSERT_TRUE(b->ok());
    ASSERT_TRUE(WaitFor([&] { return Ready(*b); }, 30s)) << b->Log();
    // B wants its clock kept (0.7.130).
    ASSERT_TRUE(WaitFor([&] {
        auto h = Host(readerPort);
        return h && h->WriteRegisters(0, 7, 130, 1, std::string(1, '\1')) == 0;
    }, 10s));
    DeviceProcess a(rootA);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(WaitFor([&] { return Ready(a); }, 30s)) << a.Log();
    StartPetting();
    // Passes without waiting for the next second.
    ASSERT_TRUE(WaitFor([&] {
        auto h = Host(hostPort);
        return h && h->WriteRegisters(kDtuSlot, 0, 52, 1, std::string(1, '\1')) == 0;
    }, 10s));
    // The link counts as good again 1 s after a failure (not 10).
    {
        auto h = Host(hostPort);
        ASSERT_NE(h, nullptr);
        const uint32_t one = 1;
        ASSERT_EQ(h->WriteRegisters(kDtuSlot, 2, 43, 1, std::string(reinterpret_cast<const char*>(&one), 4)), 0);
    }

    // Discovered: 3.201 names B's app of export 1 and its slot.
    auto name = [&] {
        std::optional<std::string> r = ReadA(3, 201);
        return r ? std::string(r->c_str()) : std::string();
    };
    ASSERT_TRUE(WaitFor([&] { return name().find("(4)") != std::string::npos; }, 30s))
        << name() << [&] {
               auto h = Host(hostPort);
               if (!h)
                   return std::string(" no host");
               auto t = h->ReadRegisters(0, 3, 5, 1);
               auto k = h->ReadRegisters(kDtuSlot, 0, 24, 1);
               auto p = h->ReadRegisters(kDtuSlot, 2, 68, 1);
               return " type " + (t ? std::to_string(int(uint8_t((*t)[0]))) : std::string("-")) + " keep " +
                      (k ? std::to_string(k->size()) : std::string("-")) + " p " +
                      (p ? std::to_string(p->size()) : std::string("-"));
           }() << " phase " << ValueA<uint32_t>(2, 68).value_or(99) << " lost " << int(ValueA<uint8_t>(0, 7).value_or(99))
        << " err " << ValueA<uint32_t>(2, 44).value_or(99) << "\n" << a.Log() << "\nB:\n" << b->Log();
    ASSERT_TRUE(WaitFor([&] { return ValueA<uint32_t>(2, 68) == 3u; }, 20s));
    // The AI state of B's first analog position, mirrored under export 1.
    const uint8_t stateArray = 1 << 4;
    const uint16_t stateIndex = 112;
    EXPECT_TRUE(WaitFor([&] { return ValueA<uint8_t>(stateArray, stateIndex).has_value(); }, 10s));
    // 0.7: the link is good.
    EXPECT_TRUE(WaitFor([&] { return ValueA<uint8_t>(0, 7) == uint8_t{1}; }, 10s));

    // An analog input of B appears under its local address; a new reading
    // follows.
    auto ai = [&] { return ValueA<float>(kFloatArray, Mirrored(113, 3)).value_or(-1.0f); };
    auto aiOfB = [&] {
        auto h = Host(readerPort);
        return h ? As<float>(h->ReadRegisters(kIoSlot, 113, 3, 1)).value_or(-2.0f) : -2.0f;
    };
    ASSERT_TRUE(WaitFor([&] { return aiOfB() > 0.0f; }, 10s));
    const float first = aiOfB();
    EXPECT_TRUE(WaitFor([&] { return ai() == first; }, 10s)) << ai() << " " << first;
    busB.Poke(kAi, kAiRaw, AiReadings(20000));
    ASSERT_TRUE(WaitFor([&] { return aiOfB() > first * 1.5f; }, 10s)) << aiOfB();
    const float second = aiOfB();
    EXPECT_TRUE(WaitFor([&] { return ai() == second; }, 10s)) << ai() << " " << second;

    // An output written on A reaches B's module as counts, at once over the
    // writer link, and the write is timed (13.1x: export 1).
    {
        auto h = Host(hostPort);
        ASSERT_NE(h, nullptr);
        const float half = 50.0f;
        EXPECT_EQ(h->WriteRegisters(kDtuSlot, kFloatArray, Mirrored(81, 0), 1,
                                    std::string(reinterpret_cast<const char*>(&half), 4)),
                  0)
            << "writer result " << ValueA<uint32_t>(2, 61).value_or(99) << " " << ValueA<uint32_t>(2, 67).value_or(99);
    }
    auto counts = [&] {
        const std::string b = busB.Peek(kAo, kAoOutputs, 2);
        return b.size() == 2 ? static_cast<uint8_t>(b[0]) | static_cast<uint8_t>(b[1]) << 8 : -1;
    };
    EXPECT_TRUE(WaitFor([&] { return counts() > 1800 && counts() < 2000; }, 10s)) << counts();
    EXPECT_GT(ValueA<float>(13, 14).value_or(0.0f), 0.0f);  // last time, ms
    EXPECT_EQ(ValueA<float>(13, 16).value_or(-1.0f), 0.0f);  // no failed write
    EXPECT_EQ(ValueA<uint32_t>(2, 61).value_or(99), 0u);

    // Channel 4 of B's analog module calibrated through A's mirror: a zero
    // shift set there rewrites the channel's calibration file on B, and A's
    // meter run on the mirrored channel logs it under A's address.
    {
        auto hm = Host(hostPort);
        ASSERT_NE(hm, nullptr);
        const Register mirrored{kDtuSlot, kFloatArray, Mirrored(113, 3)};
        ASSERT_EQ(hm->WriteRegisters(kMeterRunSlot, 4, 0, 1,
                                     std::string(reinterpret_cast<const char*>(&mirrored), sizeof mirrored)),
                  0);
    }
    {
        const char* cal = "/qxData/Calibration/IOS_CAL/KMIO-A/6417305-0-AI4.cal";
        const std::string before = rootB.read(cal);
        auto h = Host(hostPort);
        ASSERT_NE(h, nullptr);
        const float shift = 0.25f;
        constexpr uint8_t kCalArray = 1 << 4 | 4;
        EXPECT_EQ(h->WriteRegisters(kDtuSlot, kCalArray, Mirrored(113, 16 * 3 + 6), 1,
                                    std::string(reinterpret_cast<const char*>(&shift), 4)),
                  0)
            << "writer result " << ValueA<uint32_t>(2, 61).value_or(99);
        EXPECT_TRUE(WaitFor([&] { return !rootB.read(cal).empty() && rootB.read(cal) != before; }, 10s));
        auto zeroShiftOfB = [&] {
            auto hb = Host(readerPort);
            return hb ? As<float>(hb->ReadRegisters(kIoSlot, 113, 16 + 16 * 3 + 6, 1)).value_or(-1.0f) : -1.0f;
        };
        EXPECT_EQ(zeroShiftOfB(), shift);
        auto logged = [&] { return EventValues(rootA.read("/qxData/AGA3-1/AGA3.ELR"), kZeroShiftEvent); };
        EXPECT_TRUE(WaitFor([&] { return logged() == std::vector<float>{shift}; }, 10s)) << logged().size();
    }

    // B's clock was 10 s ahead: A writes its own to B's 9.0.
    EXPECT_TRUE(WaitFor([&] { return std::llabs(ClockOffsetB()) < 3000; }, 20s)) << ClockOffsetB();

    // A fails safe when its host stops: A's remote I/O app stops petting
    // B, which fails safe after its own time-out; both recover.
    EXPECT_EQ(FailSafeShown(readerPort, kIoSlot), 0u);
    StopPetting();
    EXPECT_TRUE(WaitFor([&] { return FailSafeShown(hostPort, kLocalIoSlot) == 1u; }, 10s));
    EXPECT_TRUE(WaitFor([&] { return FailSafeShown(readerPort, kIoSlot) == 1u; }, 15s)) << a.Log();
    auto systemLogB = [&](const char* text) { return rootB.read("/qxData/System.log").find(text) != std::string::npos; };
    EXPECT_TRUE(WaitFor([&] { return systemLogB("Upstream communication lost; DOs and AOs are set to fail safe"); }, 10s));
    EXPECT_TRUE(WaitFor([&] {
        return rootA.read("/qxData/System.log").find("Upstream communication lost; notifying downstream DTU-1") !=
               std::string::npos;
    }, 10s));
    StartPetting();
    EXPECT_TRUE(WaitFor([&] { return FailSafeShown(hostPort, kLocalIoSlot) == 0u; }, 10s));
    EXPECT_TRUE(WaitFor([&] { return FailSafeShown(readerPort, kIoSlot) == 0u; }, 15s));
    EXPECT_TRUE(WaitFor([&] { return systemLogB("Upstream communication restored; DOs and AOs back to normal"); }, 10s));

    // B stops: the link is lost, the mirrored values stay readable.
    EXPECT_TRUE(WaitFor([&] { return ai() == aiOfB(); }, 10s));
    const float lastSeen = ai();
    b->Signal(SIGTERM);
    ASSERT_NE(b->Exit(30s), -1);
    b.reset();
    EXPECT_TRUE(WaitFor([&] { return ValueA<uint8_t>(0, 7) == uint8_t{0}; }, 20s));
    EXPECT_TRUE(WaitFor([&] { return ValueA<uint32_t>(2, 44).value_or(0) != 0; }, 20s));
    EXPECT_TRUE(ValueA<uint8_t>(stateArray, stateIndex).has_value());
    EXPECT_EQ(ai(), lastSeen);
    EXPECT_NE(name().find("(4)"), std::string::npos);

    // B is back: A starts over with B's System app and reaches the steady
    // state again.
    DeviceProcess b2(rootB);
    ASSERT_TRUE(b2.ok());
    ASSERT_TRUE(WaitFor([&] { return Ready(b2); }, 30s)) << b2.Log();
    EXPECT_TRUE(WaitFor([&] { return ValueA<uint8_t>(0, 7) == uint8_t{1} && ValueA<uint32_t>(2, 68) == 3u; }, 30s))
        << "phase " << ValueA<uint32_t>(2, 68).value_or(99) << " link " << int(ValueA<uint8_t>(0, 7).value_or(99));
    EXPECT_NE(name().find("(4)"), std::string::npos);

    // B withdraws the export (0.41.5 := 0): the mirror goes.
    {
        auto h = Host(readerPort);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->WriteRegisters(0, 41, kIoSlot + 1, 1, std::string(1, '\0')), 0);
    }
    EXPECT_TRUE(WaitFor([&] { return name().empty(); }, 10s)) << name();
    EXPECT_FALSE(ValueA<float>(kFloatArray, Mirrored(113, 3)).has_value());
    // (both processes are killed at the end)
}

// B's other exported app types are mirrored by the shipped definitions:
// the tank level app's tank count and the second tank's name, the Coriolis
// interface's transmitter count and settings.
TEST_F(TwoUnitsTest, TankAndCoriolisAppsOfTheUnitAreMirrored)
{
    DeviceProcess b(rootB);
    ASSERT_TRUE(b.ok());
    ASSERT_TRUE(WaitFor([&] { return Ready(b); }, 30s)) << b.Log();
    // Two tanks on B (107.0).
    ASSERT_TRUE(WaitFor([&] {
        auto h = Host(readerPort);
        const uint16_t two = 2;
        return h && h->WriteRegisters(kTankSlot, 107, 0, 1, std::string(reinterpret_cast<const char*>(&two), 2)) == 0;
    }, 10s));
    DeviceProcess a(rootA);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(WaitFor([&] { return Ready(a); }, 30s)) << a.Log();
    // Export e, virtual array va: local array e << 4 | va, index remote
    // array << 9 | remote index (2015_TankLevel.xml, 2058_CoriolisInterface.xml).
    constexpr uint8_t kTankCount = 2 << 4 | 1, kTankName = 2 << 4 | 4;
    EXPECT_TRUE(WaitFor([&] { return ValueA<uint16_t>(kTankCount, Mirrored(107, 0)) == uint16_t{2}; }, 30s))
        << a.Log();
    EXPECT_TRUE(WaitFor(
        [&] {
            const auto name = ReadA(kTankName, Mirrored(117, 1));
            return name && std::string(name->c_str()) == "Tank 2";
        },
        30s))
        << a.Log();
    // The transmitter's settings: its failure limit (108.13, 7 by default);
    // B has one transmitter, so the second one's is not mirrored (a host
    // reads zeros where the mirror holds nothing).
    constexpr uint8_t kCorWords = 3 << 4 | 1;
    EXPECT_TRUE(WaitFor([&] { return ValueA<uint16_t>(kCorWords, Mirrored(108, 13)) == uint16_t{7}; }, 30s))
        << a.Log();
    EXPECT_EQ(ValueA<uint16_t>(kCorWords, Mirrored(108, 16 + 13)), uint16_t{0});
    EXPECT_EQ(ValueA<uint16_t>(kCorWords, Mirrored(100, 0)), uint16_t{1});
    EXPECT_EQ(a.Log().find("no XML config found"), std::string::npos) << a.Log();
    a.Signal(SIGTERM);
    b.Signal(SIGTERM);
    EXPECT_TRUE(qx::proctest::ExitedWith(a.Exit(), 0));
    EXPECT_TRUE(qx::proctest::ExitedWith(b.Exit(), 0));
}

}  // namespace
