// Bad input to a running device: ten thousand random and truncated
// headers and blocks over TCP (a few connections, some closed in the
// middle of a frame). The device stays up and answers a good request
// afterwards, and the registers it holds are as they were.
#include <random>

#include "QxDeviceFixture.h"

namespace qx::test {
namespace {

class FuzzDeviceTest : public QxDeviceTest {};

std::string RandomBytes(std::mt19937& rng, size_t n)
{
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng() & 0xFF);
    return s;
}

// One piece of bad input.
std::string BadPiece(std::mt19937& rng, QxHostClient& any, QxHostClient& writer)
{
    auto cut = [&](const std::string& s) { return s.substr(0, rng() % (s.size() + 1)); };
    const char commands[] = {'R', 'D', 'T', 'X', 'A', 'E', 'Q', 0};
    // Sessions go at the read level (random writes could reach any app);
    // headers and 'D'/'T' also with the write code.
    const uint32_t kind = rng() % 8;
    QxHostClient& who = (kind == 1 || kind == 6) && (rng() & 1) ? writer : any;
    switch (kind) {
    case 0:
        return RandomBytes(rng, 1 + rng() % 40);
    case 1:
        // A header cut short, or with a broken CRC.
        return cut(who.Header(commands[rng() % sizeof commands], static_cast<uint8_t>(rng())));
    case 2: {
        std::string h = who.Header('X');
        h[13] = static_cast<char>(h[13] ^ 0x5A);
        return h + QxHostClient::Sync() + RandomBytes(rng, rng() % 30);
    }
    case 3:
        // A session with a block whose length, complement or CRC is wrong.
        return who.Header('X') + QxHostClient::Sync() + RandomBytes(rng, 4 + rng() % 40);
    case 4: {
        // A control block of any fields, data blocks cut anywhere.
        std::string control = RandomBytes(rng, 1 + rng() % 26);
        if (rng() & 1)
            control[0] = static_cast<char>(rng() % 4);
        std::string s = who.Header('X') + QxHostClient::Sync() + QxHostClient::Block(control);
        const int blocks = rng() % 4;
        for (int i = 0; i < blocks; ++i)
            s += QxHostClient::Block(RandomBytes(rng, rng() % 64));
        return (rng() & 1) ? cut(s) : s;
    }
    case 5: {
        // Records of every kind with random heads and counts.
        std::string rec = QxHostClient::RegisterRecord(static_cast<uint8_t>(rng() % 8), static_cast<uint8_t>(rng()),
                                                       static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng() % 300));
        rec[1] = static_cast<char>(rng() % 12);
        std::string control = {static_cast<char>((rng() & 1) ? 0 : 2), static_cast<char>(rng() % 5), 1};
        return who.Header('X') + QxHostClient::Sync() + QxHostClient::Block(control) + QxHostClient::Block(rec);
    }
    case 6:
        return who.Header('D', static_cast<uint8_t>(rng() % 10)) + cut(who.Header('T', 0, RandomBytes(rng, 32)));
    default:
        // Acknowledgements and retransmissions of no session.
        return who.Header('X') + QxHostClient::Block(std::string{3, static_cast<char>(rng() % 8), 0}) +
               RandomBytes(rng, rng() % 8);
    }
}

TEST_F(FuzzDeviceTest, TenThousandBadPiecesLeaveTheDeviceAnswering)
{
    std::mt19937 rng(20261221);
    QxHostClient::Options anyOptions = Options(nullptr);
    QxHostClient::Options writeOptions = Options(kWriteCode);
    constexpr int kConnections = 20;
    constexpr int kPieces = 10000;
    for (int k = 0; k < kConnections; ++k) {
        auto any = QxHostClient::ConnectTcp(TcpPort(), anyOptions);
        ASSERT_NE(any, nullptr);
        QxHostClient writer(-1, false, writeOptions);
        std::string stream;
        for (int i = 0; i < kPieces / kConnections; ++i)
            stream += BadPiece(rng, *any, writer);
        any->Send(stream);
        // Whatever comes back is read away; then the peer is gone.
        any->Receive(1 << 20, 200);
    }
    ASSERT_NE(Tcp(), nullptr);
    auto good = Connect(kReadCode);
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(good->ReadRegisters(kHoldSlot, 0, 0, 10), Expected10());
    EXPECT_EQ(good->Poll(), 'T');
    auto writer = Connect(kWriteCode);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(writer->WriteRegisters(kHoldSlot, 2, 0, 1, U16(77)), 0);
    EXPECT_EQ(GetRegU16(kHoldSlot, 2, 0), 77);
}

}  // namespace
}  // namespace qx::test
