// Port-to-port pass-through between two pseudo-terminal pairs.
#include <chrono>
#include <mutex>
#include <thread>

#include "CommFixture.h"
#include "commApp/Protocol/PassThru/PassThruProtocol.h"
#include "support/PtyPair.h"

namespace {

using namespace qx::test;

// Serial ports that note the largest block the protocol wrote.
std::atomic<uint32_t> g_largestWrite{0};
std::atomic<uint32_t> g_writes{0};

class RecordingSerialPort : public CSerialPort {
public:
    int Write(const uint8_t* buf, uint32_t len) override
    {
        uint32_t seen = g_largestWrite.load();
        while (len > seen && !g_largestWrite.compare_exchange_weak(seen, len)) {
        }
        g_writes.fetch_add(1);
        return CSerialPort::Write(buf, len);
    }
};

std::shared_ptr<CSerialPort> MakeRecordingPort()
{
    return std::make_shared<RecordingSerialPort>();
}

CProtocol* MakeRecordingPassThru(uint8_t, CcommApp* owner, OSAL_FILE file)
{
    return new CPassThruProtocol(owner, file, &MakeRecordingPort);
}

class PassThruTest : public CommTest {
protected:
    void SetUp() override
    {
        CommTest::SetUp();
        g_largestWrite.store(0);
        g_writes.store(0);
        RegisterProtocolClass(ProtocolPortPassThru, MakeRecordingPassThru);
        ASSERT_TRUE(a.ok() && b.ok() && c.ok());
        a.mapAs("COM1:");
        b.mapAs("COM2:");
        c.mapAs("COM4:");
    }
    // Slot 4 as pass-through between COM1: and COM2: with a short read
    // time-out (each idle direction waits one time-out).
    void StartPassThru()
    {
        StartCommTable({{3, "Dir = \\Comm-4"}, {3, "Dir = \\Comm-5"}});
        ASSERT_EQ(HostSetU16(4, 1, 3, 50), 2);
        ASSERT_EQ(HostSetU8(4, 0, 2, 7), 1);
        ASSERT_EQ(HostSetU8(4, 0, 6, ProtocolPortPassThru), 1);
        ASSERT_EQ(HostSetText(4, 3, 3, "COM1:"), 65);
        ASSERT_EQ(HostSetText(4, 3, 5, "COM2:"), 65);
    }
    CPassThruProtocol* PassThru() { return dynamic_cast<CPassThruProtocol*>(Comm(4)->GetProtocol().get()); }

    PtyPair a, b, c;
};

TEST_F(PassThruTest, BytesMoveBothWaysInChunksOfAtMost64)
{
    StartPassThru();
    ASSERT_NE(PassThru(), nullptr);
    EXPECT_EQ(HostU8(4, 0, 7), 1);
    EXPECT_EQ(HostText(4, 3, 5), "COM2:");
    std::string toB;
    for (int i = 0; i < 1000; ++i)
        toB += static_cast<char>(i * 7 + 3);
    ASSERT_TRUE(a.write(toB));
    EXPECT_EQ(b.read(toB.size(), 5000), toB);
    const std::string toA = "answer from the instrument\r\n";
    ASSERT_TRUE(b.write(toA));
    EXPECT_EQ(a.read(toA.size(), 5000), toA);
    EXPECT_GT(g_writes.load(), 1000u / CPassThruProtocol::kChunk);
    EXPECT_LE(g_largestWrite.load(), CPassThruProtocol::kChunk);
    EXPECT_EQ(ProtocolThreads().size(), 1u);
}

// 512 bytes at the pace of a 9600-baud line (64 bytes every 67 ms) with
// a read time-out of 5 s: one way while the other is idle (the old loop
// waited out the idle direction's time-out after every chunk of 64: eight
// time-outs, 40 s), the other way, then both at once. Each arrives whole
// while it is still being sent. A stop still ends the copying at once.
TEST_F(PassThruTest, BothDirectionsGoThroughAsTheirBytesArrive)
{
    StartCommTable({{3, "Dir = \\Comm-4"}, {3, "Dir = \\Comm-5"}});
    constexpr uint16_t kTimeoutMs = 5000;
    ASSERT_EQ(HostSetU16(4, 1, 3, kTimeoutMs), 2);
    ASSERT_EQ(HostSetU8(4, 0, 2, 3), 1);  // 9600 baud
    ASSERT_EQ(HostSetU8(4, 0, 6, ProtocolPortPassThru), 1);
    ASSERT_EQ(HostSetText(4, 3, 3, "COM1:"), 65);
    ASSERT_EQ(HostSetText(4, 3, 5, "COM2:"), 65);
    ASSERT_EQ(HostU8(4, 0, 7), 1);
    auto bytes = [](int seed) {
        std::string s;
        for (int i = 0; i < 512; ++i)
            s += static_cast<char>(i * seed + 1);
        return s;
    };
    auto paced = [](PtyPair& line, const std::string& text) {
        for (size_t at = 0; at < text.size(); at += 64) {
            line.write(text.substr(at, 64));
            std::this_thread::sleep_for(std::chrono::milliseconds(67));
        }
    };
    struct Way {
        PtyPair* from;
        PtyPair* to;
        std::string sent;
        std::string got;
    };
    // Sends each way at once; the seconds until the last byte arrived.
    auto run = [&](std::vector<Way>& ways) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (Way& w : ways) {
            threads.emplace_back([&] { paced(*w.from, w.sent); });
            threads.emplace_back([&] { w.got = w.to->read(w.sent.size(), 2 * kTimeoutMs); });
        }
        for (size_t i = 1; i < threads.size(); i += 2)
            threads[i].join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (size_t i = 0; i < threads.size(); i += 2)
            threads[i].join();
        return seconds;
    };
    const char* names[3] = {"one_way", "other_way", "both_ways"};
    std::vector<std::vector<Way>> cases = {{{&a, &b, bytes(13), ""}},
                                           {{&b, &a, bytes(7), ""}},
                                           {{&a, &b, bytes(11), ""}, {&b, &a, bytes(5), ""}}};
    for (size_t c = 0; c < cases.size(); ++c) {
        const double seconds = run(cases[c]);
        for (const Way& w : cases[c])
            EXPECT_EQ(w.got, w.sent) << names[c];
        // The line itself takes 0.53 s: far below one read time-out.
        EXPECT_LT(seconds, kTimeoutMs / 2000.0) << names[c];
        RecordProperty(std::string("seconds_") + names[c], std::to_string(seconds));
        std::printf("512 bytes %s in %.3f s\n", names[c], seconds);
    }
    // A stop ends the copying at once, whatever the read time-out.
    const auto stop = std::chrono::steady_clock::now();
    ASSERT_EQ(HostSetText(4, 3, 3, "None"), 65);
    EXPECT_TRUE(WaitFor([] { return ProtocolThreads().empty(); }, kTimeoutMs));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - stop).count(), kTimeoutMs / 1000.0);
}

TEST_F(PassThruTest, TheNamesAndTheSectionAreSavedWithTheSettings)
{
    StartPassThru();
    SaveNow(4);
    const std::string bytes = root.read("/qxData/Comm-4/Comm.cfg");
    ASSERT_EQ(bytes.size(), 3u + 160u + 73u);
    PassThruSection s{};
    std::memcpy(&s, bytes.data() + 163, sizeof s);
    EXPECT_EQ(s.tag, CPassThruProtocol::kPartNumber);
    EXPECT_EQ(s.revision, 1u);
    EXPECT_STREQ(s.secondName, "COM2:");
    char part[65];
    EXPECT_GT(Comm(4)->GetPartNumber(part), 0);
    EXPECT_EQ(std::string(part), "2103051-001");

    // The same file read back by a new app brings the pass-through up again.
    ASSERT_NO_FATAL_FAILURE(Restart());
    ASSERT_NE(PassThru(), nullptr);
    ASSERT_TRUE(WaitFor([&] { return HostU8(4, 0, 7) == 1; }, 5000));
    ASSERT_TRUE(a.write("again"));
    EXPECT_EQ(b.read(5, 5000), "again");
}

TEST_F(PassThruTest, ASectionOfAnotherTagLeavesTheSecondNameNone)
{
    CommSettings s{};
    std::strcpy(s.portName, "COM1:");
    s.protocol = ProtocolPortPassThru;
    s.baudCode = 7;
    s.timeoutMs = 50;
    PassThruSection section{};
    section.tag = CPassThruProtocol::kPartNumber + 1;
    section.revision = 1;
    std::strcpy(section.secondName, "COM2:");
    std::string bytes("\x03\x05\x00", 3);
    bytes.append(reinterpret_cast<const char*>(&s), sizeof s);
    bytes.append(reinterpret_cast<const char*>(&section), sizeof section);
    root.write("/qxData/Comm-4/Comm.cfg", bytes);
    StartCommTable({{3, "Dir = \\Comm-4"}});
    ASSERT_NE(PassThru(), nullptr);
    EXPECT_EQ(HostText(4, 3, 5), "None");
    OSAL_sleep(300);
    EXPECT_EQ(HostU8(4, 0, 7), 0);
}

TEST_F(PassThruTest, NamesOfOtherAppsAreNotTaken)
{
    StartPassThru();
    ASSERT_EQ(HostU8(4, 0, 7), 1);
    // App 5 holds COM4:; the pass-through may not take it as its second.
    ASSERT_EQ(HostSetText(5, 3, 3, "COM4:"), 65);
    ASSERT_EQ(HostSetText(4, 3, 5, "COM4:"), 65);
    EXPECT_EQ(HostText(4, 3, 5), "COM2:");
    EXPECT_EQ(HostU8(4, 0, 7), 1);
    // Nor may app 5 take the pass-through's second port.
    ASSERT_EQ(HostSetText(5, 3, 3, "COM2:"), 65);
    EXPECT_STREQ(Comm(5)->CopySettings().portName, "None");
    // Its first port closed ("None"): not running any more.
    ASSERT_EQ(HostSetText(4, 3, 3, "None"), 65);
    EXPECT_EQ(HostU8(4, 0, 7), 0);
    EXPECT_TRUE(WaitFor([] { return ProtocolThreads().empty(); }, 3000));
    ASSERT_TRUE(a.write("lost"));
    EXPECT_EQ(b.read(4, 300), "");
}

TEST_F(PassThruTest, APortThatDoesNotOpenIsNamedNone)
{
    StartCommTable({{3, "Dir = \\Comm-4"}});
    ASSERT_EQ(HostSetU8(4, 0, 6, ProtocolPortPassThru), 1);
    ASSERT_EQ(HostSetText(4, 3, 3, "COM1:"), 65);
    ASSERT_EQ(HostSetText(4, 3, 5, "COM7:"), 65);  // not on this workstation
    EXPECT_EQ(HostText(4, 3, 5), "None");
    EXPECT_EQ(HostU8(4, 0, 7), 0);
    ASSERT_EQ(HostSetText(4, 3, 5, "COM2:"), 65);
    EXPECT_EQ(HostU8(4, 0, 7), 1);
}

}  // namespace
