// The own protocol of a running device over TCP, spoken to by the host
// test client: register reads and writes by level, identity and time, an
// answer in windows with a block asked for again, the writes refused for
// hosts, the terminal's level per connection and its idle time-out, the
// mode rules, "\Alias.arm", the DNS-SD announcement and the settings file.
#include <cstring>

#include "QxDeviceFixture.h"
#include "qxCommon/TimeUtils.h"
#include "sysApp/ServiceAnnounce.h"

namespace qx::test {
namespace {

std::string Pattern(uint8_t array)
{
    std::string s(kBlockBytes, '\0');
    for (uint32_t i = 0; i < kBlockBytes; ++i)
        s[i] = static_cast<char>(i == 0 ? array : (i * 31 + array) & 0xFF);
    return s;
}

uint16_t Le16(const std::string& s, size_t at)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

class TcpDeviceTest : public QxDeviceTest {};

TEST_F(TcpDeviceTest, TenFloatsComeInOneRecordOfLength50)
{
    auto c = Connect(kReadCode);
    ASSERT_NE(c, nullptr);
    const auto a = c->XSingleRead({QxHostClient::RegisterRecord(kHoldSlot, 0, 0, 10)});
    ASSERT_EQ(a.result, 0) << a.error;
    ASSERT_EQ(a.records.size(), 1u);
    const std::string& r = a.records[0];
    ASSERT_EQ(r.size(), 54u);
    EXPECT_EQ(Le16(r, 0), 50);
    EXPECT_EQ(Le16(r, 2), static_cast<uint16_t>(~50));
    EXPECT_EQ(static_cast<uint8_t>(r[5]), 2);
    EXPECT_EQ(Le16(r, 8), 0);
    EXPECT_EQ(Le16(r, 10), 10);
    EXPECT_EQ(r.substr(14), Expected10());
    // Count 0: a head-only record.
    const auto none = c->XSingleRead({QxHostClient::RegisterRecord(kHoldSlot, 0, 0, 0)});
    ASSERT_EQ(none.result, 0) << none.error;
    ASSERT_EQ(none.records.size(), 1u);
    EXPECT_EQ(Le16(none.records[0], 0), 10);
}

// A range is answered with the bytes of its registers read one by one:
// across more values than one take from the app holds, and past the end
// of the array (registers that do not exist answer zeros of their size).
TEST_F(TcpDeviceTest, ARangeReadGivesTheBytesOfItsRegistersReadOneByOne)
{
    uint16_t count = 300;
    ASSERT_EQ(AppRegisterSet(kHoldSlot, 255, 0, &count, 2), 2);
    for (uint16_t i = 0; i < count; ++i)
        ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, i, 0.25f * i), 4);
    auto c = Connect(kReadCode);
    ASSERT_NE(c, nullptr);
    for (const auto& [first, n] : {std::pair<uint16_t, uint16_t>{0, 300}, {290, 14}, {5, 260}, {299, 1}, {300, 2}}) {
        std::string one;
        for (uint16_t k = 0; k < n; ++k) {
            const auto v = c->ReadRegisters(kHoldSlot, 0, static_cast<uint16_t>(first + k), 1);
            ASSERT_TRUE(v.has_value()) << first + k;
            one += *v;
        }
        EXPECT_EQ(c->ReadRegisters(kHoldSlot, 0, first, n), one) << first << "+" << n;
    }
}

TEST_F(TcpDeviceTest, WritesNeedTheWriteCodeAndAReadCodeChangesNothing)
{
    const std::string values = U16(300) + U16(400);
    auto reader = Connect(kReadCode);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->WriteRegisters(kHoldSlot, 2, 0, 2, values), 't');
    EXPECT_EQ(GetRegU16(kHoldSlot, 2, 0), 0);
    EXPECT_EQ(GetRegU16(kHoldSlot, 2, 1), 0);
    // The read code still reads.
    EXPECT_EQ(reader->ReadRegisters(kHoldSlot, 0, 0, 10), Expected10());

    auto writer = Connect(kWriteCode);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(writer->WriteRegisters(kHoldSlot, 2, 0, 2, values), 0);
    EXPECT_EQ(GetRegU16(kHoldSlot, 2, 0), 300);
    EXPECT_EQ(GetRegU16(kHoldSlot, 2, 1), 400);
    EXPECT_EQ(writer->ReadRegisters(kHoldSlot, 2, 0, 2), values);
}

TEST_F(TcpDeviceTest, LevelsOfCodesAndOfTheAnyStationIdentifier)
{
    // A wrong code: level 0.
    auto wrong = Connect("4321");
    ASSERT_NE(wrong, nullptr);
    EXPECT_EQ(wrong->Poll(), 21);
    EXPECT_EQ(wrong->XSingleRead({QxHostClient::RegisterRecord(kHoldSlot, 0, 0, 1)}).result, 't');
    EXPECT_EQ(wrong->Announce(6), 21);
    // The any-station identifier with its own start value: level 1.
    auto any = Connect(nullptr);
    ASSERT_NE(any, nullptr);
    EXPECT_EQ(any->Poll(), 'T');
    EXPECT_EQ(any->ReadRegisters(kHoldSlot, 0, 0, 10), Expected10());
    EXPECT_EQ(any->WriteRegisters(kHoldSlot, 0, 0, 1, F32(9.0f)), 't');
    EXPECT_EQ(any->Announce(6), 21);
    // The any-station identifier with a security code: level 0.
    QxHostClient::Options o = Options(kWriteCode);
    o.station = std::string(10, '*');
    auto anyWithCode = QxHostClient::ConnectTcp(TcpPort(), o);
    ASSERT_NE(anyWithCode, nullptr);
    EXPECT_EQ(anyWithCode->Poll(), 21);
    // Over TCP every station identifier is taken; the write code, 'D' and 'T'.
    QxHostClient::Options other = Options(kWriteCode, "SOMEONE-EL");
    auto stranger = QxHostClient::ConnectTcp(TcpPort(), other);
    ASSERT_NE(stranger, nullptr);
    EXPECT_EQ(stranger->Poll(), 'T');
    EXPECT_EQ(stranger->Announce(6), 'R');
    EXPECT_EQ(stranger->SendData(std::string(32, 'x')), 6);
    EXPECT_EQ(stranger->Announce(5), 21);
    EXPECT_EQ(HoldFloat(0), 0.5f);
}

TEST_F(TcpDeviceTest, IdentityComesFromTheCom1AppAndTimeFromTheClock)
{
    ASSERT_TRUE(WaitFor([] { return GetRegU8(kSerialSlot, 0, 40) == 1; }, 5000));
    auto c = Connect(kReadCode);
    ASSERT_NE(c, nullptr);
    const auto v = c->ReadIdentity();
    ASSERT_TRUE(v.has_value());
    const std::string& id = *v;
    EXPECT_EQ(id[0], 'V');
    EXPECT_EQ(static_cast<uint8_t>(id[3]), GetRegU8(kSerialSlot, 0, 2));
    EXPECT_EQ(static_cast<uint8_t>(id[4]), GetRegU8(kSerialSlot, 0, 4));
    EXPECT_EQ(static_cast<uint8_t>(id[5]), GetRegU8(kSerialSlot, 0, 5));
    EXPECT_EQ(static_cast<uint8_t>(id[6]), GetRegU8(kSerialSlot, 0, 3));
    const uint8_t selector = GetRegU8(kSerialSlot, 0, 7);
    const uint8_t listen[4] = {4, 2, 1, 0};
    EXPECT_EQ(static_cast<uint8_t>(id[7]), selector < 4 ? listen[selector] : 0);
    EXPECT_EQ(Le16(id, 8), GetRegU16(kSerialSlot, 1, 0));
    EXPECT_EQ(Le16(id, 10), GetRegU16(kSerialSlot, 1, 1));
    EXPECT_EQ(Le16(id, 12), GetRegU16(kSerialSlot, 1, 2));
    EXPECT_EQ(static_cast<uint8_t>(id[14]), GetRegU8(kSerialSlot, 0, 1));

    const uint32_t before = GetLocalSeconds();
    const auto t = c->ReadTime();
    const uint32_t after = GetLocalSeconds();
    ASSERT_TRUE(t.has_value());
    EXPECT_GE(*t, before);
    EXPECT_LE(*t, after);
}

TEST_F(TcpDeviceTest, AnAnswerOverTheRequestBufferComesInWindowsWithABlockAskedAgain)
{
    auto c = Connect(kReadCode);
    ASSERT_NE(c, nullptr);
    QxHostClient::PacketOptions p;
    p.blockSize = 4096;
    p.windowSize = 16384;
    p.transaction = 7;
    p.dropWindow = 1;
    p.dropBlock = 2;
    const auto a = c->XPacketRead({QxHostClient::PacketRecord(5, 81), QxHostClient::PacketRecord(5, 82)}, p);
    ASSERT_EQ(a.result, 0) << a.error;
    EXPECT_EQ(a.totalSize, 2 * kBlockBytes);
    EXPECT_EQ(a.bytes, Pattern(81) + Pattern(82));
    EXPECT_EQ(a.windows, (2 * kBlockBytes + 16383) / 16384);
    EXPECT_EQ(a.retransmissions, 1u);
    // The marker first for operation 96; the summary with its argument.
    const auto marked = c->XPacketRead({QxHostClient::PacketRecord(5, 96)});
    ASSERT_EQ(marked.result, 0) << marked.error;
    ASSERT_EQ(marked.bytes.size(), 8 + kBlockBytes);
    EXPECT_EQ(marked.bytes[0], 8);
    EXPECT_EQ(marked.bytes.substr(8), Pattern(81));
    const auto summary = c->XPacketRead({QxHostClient::PacketRecord(5, 80, 42)});
    ASSERT_EQ(summary.result, 0) << summary.error;
    ASSERT_EQ(summary.bytes.size(), 160u);
    EXPECT_EQ(static_cast<uint8_t>(summary.bytes[0]), 42);
    EXPECT_EQ(summary.bytes.substr(81, 4), std::string(4, '\0'));
}

TEST_F(TcpDeviceTest, DataAnAppDoesNotHaveAnswersItsResultCode)
{
    auto c = Connect(kReadCode);
    ASSERT_NE(c, nullptr);
    // Record data the meter run does not keep; a second meter run that
    // does not exist; unknown methods; the batch log out of range.
    const std::string records = {0, 6, 83, 5, 0, 0};  // five records asked for
    EXPECT_EQ(c->XPacketRead({records}).result, 'l');
    QxHostClient::PacketOptions second;
    second.ordinal = 1;
    EXPECT_EQ(c->XPacketRead({QxHostClient::PacketRecord(5, 81)}, second).result, 'l');
    EXPECT_EQ(c->XPacketRead({QxHostClient::PacketRecord(9, 0)}).result, 'k');
    EXPECT_EQ(c->XPacketRead({QxHostClient::PacketRecord(21, 121)}).result, 'p');
    EXPECT_EQ(c->XPacketRead({QxHostClient::PacketRecord(21, 122)}).result, 'l');
}

TEST_F(TcpDeviceTest, AWriteOfNoRegistersAndHostWritesOfAddressRegistersAreRefused)
{
    auto c = Connect(kWriteCode);
    ASSERT_NE(c, nullptr);
    // Count 0 (with bytes that would be values): nothing is written.
    std::string zero = QxHostClient::RegisterRecord(kHoldSlot, 0, 0, 0, F32(7.0f));
    EXPECT_EQ(c->XSingleWrite({zero}).result, 152);
    EXPECT_EQ(HoldFloat(0), 0.5f);
    // Values shorter than one byte each.
    EXPECT_EQ(c->WriteRegisters(kHoldSlot, 0, 0, 2, std::string(1, '\x01')), 152);
    EXPECT_EQ(HoldFloat(0), 0.5f);
    // The protocol's in-process hook (type Pointer) is no host register.
    EXPECT_EQ(c->WriteRegisters(kTcpSlot, 255, 0, 1, std::string(14, '\0')), 152);
    const auto hook = c->ReadRegisters(kTcpSlot, 255, 0, 1);
    ASSERT_TRUE(hook.has_value());
    EXPECT_EQ(*hook, std::string(4, '\0'));
    // A System app text array-3 register that refuses: 137.
    EXPECT_EQ(c->WriteRegisters(0, 3, 300, 1, std::string(1, '\x01')), 137);
}

TEST_F(TcpDeviceTest, RecordOperationThreeNeedsTheWriteLevel)
{
    auto reader = Connect(kReadCode);
    ASSERT_NE(reader, nullptr);
    std::string control(21, '\0');
    control[0] = 3;
    control[1] = 3;
    ASSERT_TRUE(reader->Send(reader->Header('X') + QxHostClient::Sync() + QxHostClient::Block(control)));
    std::string error;
    ASSERT_TRUE(reader->ReceiveFrame(15).size() == 15);
    const auto answer = reader->ReceiveBlock(&error);
    ASSERT_TRUE(answer.has_value()) << error;
    ASSERT_GE(answer->size(), 3u);
    EXPECT_EQ(static_cast<uint8_t>((*answer)[1]), 2);    // error
    EXPECT_EQ(static_cast<uint8_t>((*answer)[2]), 't');
    EXPECT_EQ(GetRegU8(kTcpSlot, 0, 6), ProtocolQxTcp);

    auto writer = Connect(kWriteCode);
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(writer->Send(writer->Header('X') + QxHostClient::Sync() + QxHostClient::Block(control)));
    ASSERT_TRUE(writer->ReceiveFrame(15).size() == 15);
    const auto done = writer->ReceiveBlock(&error);
    ASSERT_TRUE(done.has_value()) << error;
    EXPECT_EQ(static_cast<uint8_t>((*done)[1]), 1);  // done
    EXPECT_TRUE(WaitFor([] { return Tcp() != nullptr && Tcp()->IsDirectOutput(); }, 5000));
}

// Reads what a terminal peer gets until it stops coming.
std::string Drain(TcpClient& c, int quietMs = 400)
{
    std::string all;
    for (;;) {
        const std::string part = c.recvOnce(4096, quietMs);
        if (part.empty())
            return all;
        all += part;
    }
}

TEST_F(TcpDeviceTest, ATerminalPeerProvesItsLevelAndAnotherPeerDoesNotInheritIt)
{
    ASSERT_EQ(AppRegisterSetU8(kTcpSlot, 0, 6, ProtocolTerminal), 1);
    ASSERT_TRUE(WaitFor([] { return Tcp()->IsDirectOutput(); }, 15000));
    TcpClient a(TcpPort());
    ASSERT_TRUE(a.ok());
    // The switch is off, but over a network a line grants no level.
    ASSERT_TRUE(a.send("0.0.4\r"));
    std::string got = Drain(a);
    EXPECT_EQ(got.find(kStation), std::string::npos) << got;
    ASSERT_TRUE(a.send("ok\r"));
    EXPECT_NE(Drain(a).find('N'), std::string::npos);
    ASSERT_TRUE(a.send("CODE=2222\r"));
    Drain(a);
    ASSERT_TRUE(a.send("0.0.4\r"));
    got = Drain(a);
    EXPECT_NE(got.find(kStation), std::string::npos) << got;
    ASSERT_TRUE(a.send("4.0.3=8.25\r"));
    Drain(a);
    EXPECT_EQ(HoldFloat(3), 8.25f);

    TcpClient b(TcpPort());
    ASSERT_TRUE(b.ok());
    ASSERT_TRUE(b.send("0.0.4\r"));
    got = Drain(b);
    EXPECT_EQ(got.find(kStation), std::string::npos) << got;
    ASSERT_TRUE(b.send("4.0.3=1\r"));
    Drain(b);
    EXPECT_EQ(HoldFloat(3), 8.25f);
    ASSERT_TRUE(b.send("OK\r"));
    EXPECT_NE(Drain(b).find('N'), std::string::npos);
    // A code of the read level reads.
    ASSERT_TRUE(b.send("code=1111\r"));
    Drain(b);
    ASSERT_TRUE(b.send("OK\r"));
    EXPECT_NE(Drain(b).find('Y'), std::string::npos);
}

TEST_F(TcpDeviceTest, AnIdleTerminalTimesOutBackToBinaryRequests)
{
    // A few idle read time-outs instead of 121.
    Tcp()->SetIdleTickLimit(3);
    TcpClient idle(TcpPort());
    ASSERT_TRUE(idle.ok());
    ASSERT_EQ(AppRegisterSetU8(kTcpSlot, 0, 6, ProtocolTerminal), 1);
    ASSERT_TRUE(WaitFor([] { return Tcp()->IsDirectOutput(); }, 15000));
    // The saved mode is binary while the terminal runs.
    EXPECT_EQ(GetRegU8(kTcpSlot, 0, 6), ProtocolQxTcp);
    // A byte resets the idle count; then nothing comes.
    ASSERT_TRUE(idle.send("\r"));
    ASSERT_TRUE(WaitFor([] { return !Tcp()->IsDirectOutput(); }, 15000));
    auto c = Connect(kReadCode);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->ReadRegisters(kHoldSlot, 0, 0, 10), Expected10());
}

TEST_F(TcpDeviceTest, ModeRulesOverTcp)
{
    CqxTcpProtocol* p = Tcp();
    // Serial-line modes are refused and the protocol stays.
    for (uint8_t mode : {ProtocolQxLocal, ProtocolQxRemote, ProtocolSoftwareUpdateRelay}) {
        EXPECT_LE(AppRegisterSetU8(kTcpSlot, 0, 6, mode), 0) << int(mode);
        EXPECT_EQ(GetRegU8(kTcpSlot, 0, 6), ProtocolQxTcp);
        EXPECT_EQ(Tcp(), p);
    }
    // User log-in needs a valid security file.
    ASSERT_EQ(AppRegisterSetU8(kTcpSlot, 0, 37, 1), 1);
    EXPECT_EQ(GetRegU8(kTcpSlot, 0, 37), 0);
    // Another protocol's code is the app's: it changes protocol.
    EXPECT_EQ(AppRegisterSetU8(kTcpSlot, 0, 6, 200), 1);
    EXPECT_EQ(Tcp(), nullptr);
}

TEST_F(TcpDeviceTest, AWriteToItsOwnAppIsAnsweredAndOneThatReplacesTheProtocolEndsIt)
{
    auto c = Connect(kWriteCode);
    ASSERT_NE(c, nullptr);
    // A settings write of the app that serves the request: answered, and
    // the port is reconfigured after it.
    EXPECT_EQ(c->WriteRegisters(kTcpSlot, 1, 10, 1, U16(5)), 0);
    EXPECT_EQ(GetRegU16(kTcpSlot, 1, 10), 5);
    EXPECT_EQ(c->ReadRegisters(kHoldSlot, 0, 0, 10), Expected10());
    // Another protocol's code: this protocol is gone, nothing more is sent.
    QxHostClient::Options o = Options(kWriteCode);
    o.timeoutMs = 1500;
    auto last = QxHostClient::ConnectTcp(TcpPort(), o);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->WriteRegisters(kTcpSlot, 0, 6, 1, std::string(1, '\xC8')), -1);
    EXPECT_TRUE(WaitFor([] { return Tcp() == nullptr; }, 3000));
    EXPECT_EQ(GetRegU8(kTcpSlot, 0, 6), 200);
}

TEST_F(TcpDeviceTest, AliasTableTranslatesAddressesWhenAliasesAreOn)
{
    auto file = [&](uint32_t rows, uint8_t first) {
        std::string bytes = {static_cast<char>(first), 0, 6};
        for (uint32_t i = 0; i < rows; ++i) {
            AliasArmRow r{};
            r.asked = Register{kHoldSlot, 0, static_cast<uint16_t>(100 + i)};
            r.used = Register{kHoldSlot, 0, static_cast<uint16_t>(1 + i)};
            bytes.append(reinterpret_cast<const char*>(&r), sizeof r);
        }
        root.write("/qxData/Comm-1/Alias.arm", bytes);
    };
    auto c = Connect(kReadCode);
    ASSERT_NE(c, nullptr);
    file(1, 3);
    // Off: the address as asked (nothing there).
    EXPECT_EQ(c->ReadRegisters(kHoldSlot, 0, 100, 1), std::string(4, '\0'));
    const int16_t on = 1;
    ASSERT_EQ(AppRegisterSet(kTcpSlot, 8, 9999, &on, 2), 2);
    EXPECT_EQ(c->ReadRegisters(kHoldSlot, 0, 100, 1), F32(1.5f));
    EXPECT_EQ(Tcp()->AliasRowCount(), 1u);
    // A changed file is read again; an invalid one is not used.
    file(1, 4);
    EXPECT_EQ(c->ReadRegisters(kHoldSlot, 0, 100, 1), std::string(4, '\0'));
    std::string short75 = {3, 0, 6};
    short75.append(72, '\0');
    root.write("/qxData/Comm-1/Alias.arm", short75);
    EXPECT_EQ(c->ReadRegisters(kHoldSlot, 0, 100, 1), std::string(4, '\0'));
    file(2, 3);
    EXPECT_EQ(c->ReadRegisters(kHoldSlot, 0, 101, 1), F32(2.5f));
    EXPECT_EQ(Tcp()->AliasRowCount(), 2u);
}

TEST_F(TcpDeviceTest, TheServiceIsAnnouncedWithItsRecords)
{
    ServiceRecord r{};
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::string bytes = root.read("/dev/netservice/app1.record");
            if (bytes.size() != sizeof r)
                return false;
            std::memcpy(&r, bytes.data(), sizeof r);
            return std::string(r.txt, sizeof r.txt).find("StationID=QX-TEST001") != std::string::npos;
        },
        5000));
    EXPECT_EQ(r.appNumber, 1);
    EXPECT_STREQ(r.serviceType, "_quorralix._tcp");
    EXPECT_EQ(std::string(r.port, strnlen(r.port, sizeof r.port)), reservation.text());
    const std::string txt(r.txt, sizeof r.txt);
    EXPECT_EQ(txt.substr(65, 3), "PN=");
    EXPECT_EQ(txt.substr(65 * 3, 14), "ResponseDelay=");
    EXPECT_EQ(txt.substr(65 * 4, 4), "MAC=");
    EXPECT_EQ(txt[64], ' ');
    EXPECT_EQ(txt.substr(65 * 5), std::string(65 * 3, '\0'));
}

TEST_F(TcpDeviceTest, SettingsGoToTheirFileAndAreReadBack)
{
    const uint16_t keyOn = 123;
    ASSERT_EQ(AppRegisterSet(kTcpSlot, 1, 1, &keyOn, 2), 2);
    ASSERT_EQ(AppRegisterSetU8(kTcpSlot, 0, 8, 4), 1);
    ASSERT_GT(SetText(kTcpSlot, 3, 1, "ATDT5551234"), 0);
    ASSERT_TRUE(WaitFor([&] { return root.read("/qxData/Comm-1/Quorx.cfg").size() == 572; }, 5000));
    ASSERT_TRUE(WaitFor([&] { return static_cast<uint8_t>(root.read("/qxData/Comm-1/Quorx.cfg")[0]) == 123; }, 5000));
    const std::string bytes = root.read("/qxData/Comm-1/Quorx.cfg");
    QxProtocolSettings s{};
    std::memcpy(&s, bytes.data(), sizeof s);
    EXPECT_EQ(s.keyOnDelayMs, 123);
    EXPECT_EQ(s.requestTimeoutSec, 4);
    EXPECT_STREQ(s.dialString, "ATDT5551234");
    EXPECT_EQ(s.answerDelay, 3);
    char text[65] = {};
    ASSERT_EQ(AppRegisterGet(kTcpSlot, 3, 0, text, sizeof text), 65);
    EXPECT_STREQ(text, "\\Comm-1");
    // Requests are counted.
    auto c = Connect(kReadCode);
    ASSERT_NE(c, nullptr);
    const uint32_t before = GetRegU32(kTcpSlot, 2, 4);
    ASSERT_TRUE(c->ReadRegisters(kHoldSlot, 0, 0, 1).has_value());
    EXPECT_EQ(c->XSingleRead({QxHostClient::RegisterRecord(200, 0, 0, 1)}).result, 0);
    // (counted once the answer went out)
    EXPECT_TRUE(WaitFor([&] { return GetRegU32(kTcpSlot, 2, 4) == before + 2; }, 2000));
}

}  // namespace
}  // namespace qx::test
