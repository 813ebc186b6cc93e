// The Vb-Frame client and host against the own protocol of a running
// device: unit B is the device of the fixture (its TCP server in slot 1, a
// remote line on "COM1:" in slot 5, its holding values in slot 4); unit A's
// apps sit in the same table: a client in slot 9, a host in slot 7 on
// "COM2:", and A's holding registers in slot 8. The host's line reaches
// B's through a pty pair made by socat. Requests come from ".xrb" files.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "commApp/Protocol/vbhProtocol/VbFrames.h"
#include "commApp/Protocol/vbhProtocol/vbhProtocol.h"
#include "commApp/Protocol/vbhProtocol/vbnProtocol/vbnProtocol.h"
#include "commApp/qxTcpProtocol/QxDeviceFixture.h"

extern char** environ;

namespace qx::test {
namespace {

constexpr uint8_t kClientSlot = 9;
constexpr uint8_t kHoldA = 8;
constexpr uint8_t kHostSlot = 7;

// Two linked pseudo-terminals made by socat, at a and b.
class SocatPair {
public:
    SocatPair(const std::string& a, const std::string& b) : a_(a), b_(b)
    {
        std::vector<std::string> words = {"socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b};
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "socat", nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
    }
    ~SocatPair()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st = 0;
            waitpid(pid_, &st, 0);
        }
    }
    bool Ready() const
    {
        return pid_ > 0 && WaitFor([&] { return access(a_.c_str(), F_OK) == 0 && access(b_.c_str(), F_OK) == 0; }, 5000);
    }

private:
    std::string a_, b_;
    pid_t pid_ = -1;
};

vbRequest Request(uint8_t kind, const char* target, const char* code, std::vector<vbRecord> entries, Register status)
{
    vbRequest r;
    r.head.kind = kVbFileKind;
    r.head.version = kVbFileVersion;
    std::snprintf(r.head.target, sizeof r.head.target, "%s", target);
    std::memcpy(r.head.code, code, 4);
    r.head.blockKind = kind;
    r.head.count = static_cast<uint8_t>(entries.size());
    r.head.trigger = kVbEveryCycle;
    r.head.status = status;
    r.entries = std::move(entries);
    return r;
}

class VbDeviceTest : public QxDeviceTest {
protected:
    void SetUp() override
    {
        pair = std::make_unique<SocatPair>(root.path() + "/ttyB", root.path() + "/ttyA");
        ASSERT_TRUE(pair->Ready());
        QxDeviceTest::SetUp();
    }
    void TearDown() override
    {
        QxDeviceTest::TearDown();
        pair.reset();
    }
    std::vector<TableRow> TableRows() override
    {
        return {{0, "Dir =\\"},          {3, "Dir = \\Comm-1"}, {3, "Dir = \\Comm-2"}, {3, "Dir = \\Comm-3"},
                {10, "Dir = \\Holding"}, {3, "Dir = \\Comm-5"}, {4, "Dir = \\Tube-1"}, {3, "Dir = \\Comm-7"},
                {10, "Dir = \\HoldA"}, {3, "Dir = \\Comm-9"}};
    }
    void BeforeStart() override
    {
        // B's remote line and A's host on the two ends of the socat pair.
        OSAL_serialMapSet("COM1:", (root.path() + "/ttyB").c_str());
        OSAL_serialMapSet("COM2:", (root.path() + "/ttyA").c_str());
        WriteCommFile("/qxData/Comm-9/Comm.cfg", "000.000.000.000/9999", ProtocolVbClient, PortTypeTcpClient);
        WriteCommFile("/qxData/Comm-7/Comm.cfg", "COM2:", ProtocolVbHost, PortTypeSerial);
        VbhConfig c{};
        c.pollEnabled = 1;
        c.retries = 1;
        const std::string cfg(reinterpret_cast<const char*>(&c), sizeof c);
        root.write("/qxData/Comm-9/vbh.cfg", cfg);
        root.write("/qxData/Comm-7/vbh.cfg", cfg);
        const std::string target = "127.0.0.1/" + reservation.text();
        // The client: B's 10 floats into A's array 0, A's two Int32 to B's array 3.
        root.write("/qxData/Comm-9/Blocks/read.xrb",
                   VbRequestFileBytes(Request(kVbRead, target.c_str(), kReadCode,
                                              {{{kHoldSlot, 0, 0}, {kHoldA, 0, 0}, 10, RegTypeFLOAT}},
                                              {kHoldA, 5, 0})));
        root.write("/qxData/Comm-9/Blocks/write.xrb",
                   VbRequestFileBytes(Request(kVbWrite, target.c_str(), kWriteCode,
                                              {{{kHoldA, 3, 0}, {kHoldSlot, 3, 0}, 2, RegTypeSLONG}},
                                              {kHoldA, 5, 1})));
        // The host: B's floats 2..5 into A's Int16 array 1, A's Int32 8 and 9 to B's 3.8 and 3.9.
        root.write("/qxData/Comm-7/Blocks/read.xrb",
                   VbRequestFileBytes(Request(kVbRead, kStation, kReadCode,
                                              {{{kHoldSlot, 0, 2}, {kHoldA, 1, 0}, 4, RegTypeFLOAT}}, {kHoldA, 5, 2})));
        root.write("/qxData/Comm-7/Blocks/write.xrb",
                   VbRequestFileBytes(Request(kVbWrite, kStation, kWriteCode,
                                              {{{kHoldA, 3, 8}, {kHoldSlot, 3, 8}, 2, RegTypeSLONG}}, {kHoldA, 5, 3})));
    }
    static int SetI32(uint16_t index, int32_t v) { return AppRegisterSet(kHoldA, 3, index, &v, 4); }
    static void SetStatuses(uint8_t v)
    {
        for (uint16_t i = 0; i < 4; ++i)
            ASSERT_EQ(AppRegisterSetU8(kHoldA, 5, i, v), 1);
    }
    std::unique_ptr<SocatPair> pair;
};

TEST_F(VbDeviceTest, TheClientReadsAndWritesTheUnitOverTcp)
{
    ASSERT_EQ(SetI32(0, 111), 4);
    ASSERT_EQ(SetI32(1, 222), 4);
    SetStatuses(77);
    // The client needs the unit's port in its file: written before the start.
    // A pass under way when the statuses were set can still end with the values
    // it took before them, so the wait is for a pass that carried the new ones.
    ASSERT_TRUE(WaitFor(
        [] {
            return GetRegU8(kHoldA, 5, 0) == 0 && GetRegU8(kHoldA, 5, 1) == 0 && GetRegI32(kHoldSlot, 3, 0) == 111 &&
                   GetRegI32(kHoldSlot, 3, 1) == 222;
        },
        8000))
        << int(GetRegU8(kHoldA, 5, 0)) << " " << int(GetRegU8(kHoldA, 5, 1)) << " " << GetRegI32(kHoldSlot, 3, 0);
    for (uint16_t i = 0; i < 10; ++i)
        EXPECT_FLOAT_EQ(GetRegFloat(kHoldA, 0, i), 0.5f + i) << i;
    EXPECT_EQ(GetRegI32(kHoldSlot, 3, 0), 111);
    EXPECT_EQ(GetRegI32(kHoldSlot, 3, 1), 222);
    EXPECT_GE(GetRegU32(kClientSlot, 2, 4), 2u);
}

TEST_F(VbDeviceTest, TheHostReadsAndWritesTheUnitOverASerialLine)
{
    ASSERT_EQ(SetI32(8, 808), 4);
    ASSERT_EQ(SetI32(9, 909), 4);
    SetStatuses(77);
    // As over TCP: the wait is for a pass that carried the new values.
    ASSERT_TRUE(WaitFor(
        [] {
            return GetRegU8(kHoldA, 5, 2) == 0 && GetRegU8(kHoldA, 5, 3) == 0 && GetRegI32(kHoldSlot, 3, 8) == 808 &&
                   GetRegI32(kHoldSlot, 3, 9) == 909;
        },
        10000))
        << int(GetRegU8(kHoldA, 5, 2)) << " " << int(GetRegU8(kHoldA, 5, 3)) << " " << GetRegI32(kHoldSlot, 3, 8);
    // 2.5, 3.5, 4.5, 5.5 as Int16 (rounded as the typed access rounds).
    const int16_t kInt16s[4] = {static_cast<int16_t>(GetRegI16(kHoldSlot, 0, 2)), static_cast<int16_t>(GetRegI16(kHoldSlot, 0, 3)),
                                static_cast<int16_t>(GetRegI16(kHoldSlot, 0, 4)), static_cast<int16_t>(GetRegI16(kHoldSlot, 0, 5))};
    for (uint16_t i = 0; i < 4; ++i)
        EXPECT_EQ(GetRegI16(kHoldA, 1, i), kInt16s[i]) << i;
    EXPECT_EQ(GetRegI32(kHoldSlot, 3, 8), 808);
    EXPECT_EQ(GetRegI32(kHoldSlot, 3, 9), 909);
}

}  // namespace
}  // namespace qx::test
