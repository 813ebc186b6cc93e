// Two device programs on their own roots: A's Vb-Frame client (slot 5)
// writes A's holding values to B and reads B's back into A, over loopback
// TCP to B's own protocol (slot 1). Both are driven by a host of the own
// protocol with the factory security code.
#include "commApp/Protocol/vbhProtocol/VbFrames.h"
#include "commApp/Protocol/vbhProtocol/vbhProtocol.h"
#include "process/DeviceProcess.h"
#include "support/Loopback.h"
#include "support/QxHostClient.h"
#include "sysApp/CountingApp.h"

namespace {

using namespace qx::proctest;
using qx::test::QxHostClient;

constexpr const char* kCode = "9517";  // the factory code: read and write
constexpr uint8_t kHold = 4;

vbRequest Request(uint8_t kind, const std::string& target, std::vector<vbRecord> entries, uint16_t status)
{
    vbRequest r;
    r.head.kind = kVbFileKind;
    r.head.version = kVbFileVersion;
    std::snprintf(r.head.target, sizeof r.head.target, "%s", target.c_str());
    std::memcpy(r.head.code, kCode, 4);
    r.head.blockKind = kind;
    r.head.count = static_cast<uint8_t>(entries.size());
    r.head.trigger = kVbEveryCycle;
    r.head.status = Register{kHold, 5, status};
    r.entries = std::move(entries);
    return r;
}

void LayOut(const qx::test::TempRoot& root, uint16_t ownPort)
{
    WriteAppTable(root, {{0, "Dir =\\"},
                         {3, "Dir = \\Comm-1"},
                         {3, "Dir = \\Comm-2"},
                         {3, "Dir = \\Comm-3"},
                         {10, "Dir = \\Holding"},
                         {3, "Dir = \\Comm-5"}});
    WriteTcpCommApp(root, ownPort);
}

std::unique_ptr<QxHostClient> Host(uint16_t port)
{
    QxHostClient::Options o;
    o.station = "QUORRALIX ";  // a new device's station identifier
    o.code = kCode;
    o.timeoutMs = 3000;
    return QxHostClient::ConnectTcp(port, o);
}

std::string I32s(std::initializer_list<int32_t> v)
{
    std::string s;
    for (int32_t x : v)
        s.append(reinterpret_cast<const char*>(&x), 4);
    return s;
}

TEST(VbProcessTest, AsClientReadsAndWritesBOverTcp)
{
    qx::test::TempRoot rootA, rootB;
    qx::test::PortReservation portA, portB;
    LayOut(rootA, portA.port());
    LayOut(rootB, portB.port());
    // A's client: Comm.cfg of slot 5 (protocol 14, TCP client), polling on.
    std::string rec(160, '\0');
    const std::string name = "000.000.000.000/9999";
    std::memcpy(&rec[65], name.data(), name.size());
    rec[130] = 4;
    rec[131] = 9;
    rec[135] = 1;   // TCP client
    rec[136] = 14;  // Vb-Frame Client
    rec.replace(144, 4, Bytes32(1000));
    rec[156] = 26;
    rootA.write("/qxData/Comm-5/Comm.cfg", std::string(1, '\x03') + Bytes16(5) + rec);
    VbhConfig c{};
    c.pollEnabled = 1;
    rootA.write("/qxData/Comm-5/vbh.cfg", std::string(reinterpret_cast<const char*>(&c), sizeof c));
    const std::string target = "127.0.0.1/" + portB.text();
    rootA.write("/qxData/Comm-5/Blocks/a_write.xrb",
                VbRequestFileBytes(Request(kVbWrite, target, {{{kHold, 3, 0}, {kHold, 3, 0}, 2, RegTypeSLONG}}, 0)));
    rootA.write("/qxData/Comm-5/Blocks/b_read.xrb",
                VbRequestFileBytes(Request(kVbRead, target, {{{kHold, 3, 0}, {kHold, 3, 5}, 2, RegTypeSLONG}}, 1)));
    portA.release();
    portB.release();
    DeviceProcess b(rootB);
    DeviceProcess a(rootA);
    ASSERT_TRUE(a.ok() && b.ok());
    std::unique_ptr<QxHostClient> hostA;
    ASSERT_TRUE(qx::test::WaitFor([&] { return (hostA = Host(portA.port())) != nullptr && hostA->Poll() == 'T'; }, 20000));
    ASSERT_EQ(hostA->WriteRegisters(kHold, 3, 0, 2, I32s({111, 222})), 0);
    std::unique_ptr<QxHostClient> hostB;
    ASSERT_TRUE(qx::test::WaitFor([&] { return (hostB = Host(portB.port())) != nullptr && hostB->Poll() == 'T'; }, 20000));
    // B takes A's values; A reads them back from B.
    EXPECT_TRUE(qx::test::WaitFor([&] { return hostB->ReadRegisters(kHold, 3, 0, 2) == I32s({111, 222}); }, 10000));
    EXPECT_TRUE(qx::test::WaitFor([&] { return hostA->ReadRegisters(kHold, 3, 5, 2) == I32s({111, 222}); }, 10000));
    EXPECT_EQ(hostA->ReadRegisters(kHold, 5, 0, 2), std::string(2, '\0'));  // both statuses 0
    a.Signal(SIGTERM);
    b.Signal(SIGTERM);
    EXPECT_NE(a.Exit(), -1);
    EXPECT_NE(b.Exit(), -1);
}

}  // namespace
