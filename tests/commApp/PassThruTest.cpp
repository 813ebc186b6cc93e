// Port-to-port pass-through between two pseudo-terminal pairs.
#include <mutex>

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
