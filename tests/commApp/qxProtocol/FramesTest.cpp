// Frames of the own protocol decoded from byte buffers: headers of every
// length, CRCs and the level each one proves, replies, blocks, control
// blocks, the log-in record, and the times the link derives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "commApp/Protocol/qxProtocol/QxFrames.h"
#include "support/QxHostClient.h"

namespace qx::test {
namespace {

// Checks the frame functions on plain byte buffers, with no link or session running. Frames built
// by QxHostClient are parsed, and frames encoded here are compared with the client's, so both
// sides must agree byte for byte. ParseRequest gives the number of bytes taken, 0 while the frame
// is incomplete and -1 when it cannot be one. It does not judge the CRC; DecideAccessLevel does
// that, against the codes in AccessRules.
const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
// Goes together with U, which only borrows the string's storage: the string must outlive whatever
// still uses the pointer.
uint32_t L(const std::string& s) { return static_cast<uint32_t>(s.size()); }

// The code is never sent as such; it only sets where the CRC starts. Two hosts with different
// codes thus build headers that differ in their last two bytes.
QxHostClient HostWith(const std::string& code, const std::string& station = "QX-0000001")
{
    QxHostClient::Options o;
    o.code = code;
    o.station = station;
    return QxHostClient(-1, false, o);
}

AccessRules Codes()
{
    AccessRules r;
    // Copies the four digits without a terminator. The other rules keep their defaults until a
    // test sets them.
    std::memcpy(r.level1Code, "1111", 4);
    std::memcpy(r.level2Code, "2222", 4);
    return r;
}

TEST(QxFrames, CrcStartsFromTheCodeAndGoesHighByteFirst)
{
    // The values docs/host-protocol.md gives as its example.
    EXPECT_EQ(CodeCrcStart("9517"), 0xD448);
    const std::string poll = HostWith("9517").Header('R');
    // 15 bytes: start byte 1, ten of station, the command, one argument byte, then the CRC C7 17
    // with its high byte first.
    EXPECT_EQ(poll, std::string("\x01QX-0000001R\x00\xC7\x17", 15));
    RequestFrame f;
    ASSERT_EQ(ParseRequest(U(poll), L(poll), 0, &f), 15);
    EXPECT_EQ(f.Crc(), 0xC717);
    // Computing the CRC again from the same code gives the value in the frame; this equality is
    // what proves a code.
    EXPECT_EQ(RequestCrc(CodeCrcStart("9517"), f), 0xC717);
}

TEST(QxFrames, HeaderOfEveryLengthIsTakenOnlyWhole)
{
    const std::string h = HostWith("2222").Header('X');
    for (uint32_t n = 0; n < h.size(); ++n) {
        RequestFrame f;
        // 0 tells the caller to wait for more bytes, so every cut from 0 to 14 bytes must give it
        // and never -1.
        EXPECT_EQ(ParseRequest(U(h), n, 0, &f), 0) << n;
    }
    RequestFrame f;
    EXPECT_EQ(ParseRequest(U(h), L(h) + 3, 0, &f), 15);  // bytes after it are not its own
    EXPECT_EQ(f.header.command, 'X');
    const std::string noStart = "\x02" + h.substr(1);
    EXPECT_EQ(ParseRequest(U(noStart), L(noStart), 0, &f), -1);
    // The header itself is good; the announced data length, one over the limit, is enough to
    // refuse it.
    EXPECT_EQ(ParseRequest(U(h), L(h), kMaxTData + 1, &f), -1);
}

TEST(QxFrames, DataRequestCarriesItsAnnouncedLengthUnderTheCrc)
{
    const std::string data(32, 'd');
    const std::string t = HostWith("2222").Header('T', 0, data);
    // Start, station and command make 12 bytes, then 32 of data and 2 of CRC. A data request has
    // no argument byte, unlike the 15-byte header.
    ASSERT_EQ(t.size(), 12u + 32u + 2u);
    RequestFrame f;
    // The data length of 32 is passed in by the caller, since the frame does not carry it.
    for (uint32_t n = 0; n < t.size(); ++n)
        EXPECT_EQ(ParseRequest(U(t), n, 32, &f), 0) << n;
    ASSERT_EQ(ParseRequest(U(t), L(t), 32, &f), 46);
    EXPECT_EQ(f.dataLength, 32u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data), 32), data);
    EXPECT_EQ(DecideAccessLevel(Codes(), f), AccessWrite);
    // One data byte changed: the CRC no longer proves the level.
    std::string bad = t;
    // Byte 20 is the ninth data byte, as data starts at 12. The frame is still taken whole with 46
    // bytes; only the level is lost.
    bad[20] ^= 1;
    ASSERT_EQ(ParseRequest(U(bad), L(bad), 32, &f), 46);
    EXPECT_EQ(DecideAccessLevel(Codes(), f), AccessNone);
}

TEST(QxFrames, EncodedRequestsAreTheHostsBytes)
{
    const uint8_t station[10] = {'Q', 'X', '-', '0', '0', '0', '0', '0', '0', '1'};
    uint8_t out[64];
    ASSERT_EQ(EncodeRequest(station, 'R', 0, nullptr, 0, CodeCrcStart("9517"), out, sizeof out), 15u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 15), HostWith("9517").Header('R'));
    const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    // The argument 9 leaves no trace: the result equals the host's frame made with argument 0,
    // because a T frame has no place for it.
    ASSERT_EQ(EncodeRequest(station, 'T', 9, data, 6, CodeCrcStart("2222"), out, sizeof out), 20u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 20),
              HostWith("2222").Header('T', 0, std::string(reinterpret_cast<const char*>(data), 6)));
    // A header needs 15 bytes. With room for 14 the encoder returns 0 rather than a cut frame.
    EXPECT_EQ(EncodeRequest(station, 'R', 0, nullptr, 0, 0, out, 14), 0u);
}

// One row of the access table: code and station shape the header, the next three go into the
// rules, and the name is printed when the row fails.
struct LevelCase {
    const char* name;
    std::string code;     // the host's code ("" any-station start value)
    std::string station;  // the host's station identifier
    uint8_t mode;
    bool switchOn;
    bool local;
    AccessLevel expected;
};

TEST(QxFrames, AccessLevelByCodeModeSwitchAndStation)
{
    const std::string any(10, '*');
    // The wrong code 3333 shows which rule decides: it gets nothing in mode 0, but write access in
    // mode 1, in mode 2 with the switch on, and on a local port with the switch off.
    const LevelCase cases[] = {
        {"level-2 code", "2222", "QX-0000001", 0, false, false, AccessWrite},
        {"level-1 code", "1111", "QX-0000001", 0, false, false, AccessRead},
        {"wrong code", "3333", "QX-0000001", 0, false, false, AccessNone},
        {"any station, its start value", "", any, 0, false, false, AccessRead},
        {"any station with a code counts nothing", "2222", any, 0, false, false, AccessNone},
        {"user log-in: every request level 2", "3333", "QX-0000001", 1, false, false, AccessWrite},
        {"log-in by switch, switch on", "3333", "QX-0000001", 2, true, false, AccessWrite},
        {"log-in by switch, switch off: codes", "1111", "QX-0000001", 2, false, false, AccessRead},
        {"local port, switch off: any CRC", "3333", "QX-0000001", 0, false, true, AccessWrite},
        {"local port, switch on: codes", "3333", "QX-0000001", 0, true, true, AccessNone},
        {"local port, switch on, level-1 code", "1111", "QX-0000001", 0, true, true, AccessRead},
    };
    for (const auto& c : cases) {
        // Fresh rules for each row, so that no setting carries over from the one before.
        AccessRules r = Codes();
        r.securityMode = c.mode;
        r.switchOn = c.switchOn;
        r.localPort = c.local;
        const std::string h = HostWith(c.code, c.station).Header('X');
        RequestFrame f;
        ASSERT_EQ(ParseRequest(U(h), L(h), 0, &f), 15) << c.name;
        EXPECT_EQ(DecideAccessLevel(r, f), c.expected) << c.name;
    }
}

TEST(QxFrames, ReplyRepeatsTheRequestAndIsCheckedWhole)
{
    const std::string h = HostWith("9517").Header('R');
    RequestFrame f;
    ASSERT_EQ(ParseRequest(U(h), L(h), 0, &f), 15);
    const ReplyFrame r = MakeReply(f.header, kReplyAccepted);
    const std::string bytes(reinterpret_cast<const char*>(&r), sizeof r);
    // 14 bytes, one fewer than the request: start and station are repeated, T answers in place of
    // the command, and no argument byte comes before the CRC.
    EXPECT_EQ(bytes, std::string("\x01QX-0000001T\x47\xD6", 14));
    ReplyFrame back;
    EXPECT_TRUE(ParseReply(U(bytes), 14, &back));
    EXPECT_FALSE(ParseReply(U(bytes), 13, &back));
    std::string bad = bytes;
    bad[13] ^= 1;
    EXPECT_FALSE(ParseReply(U(bad), 14, &back));
    // The echoed header before answers: CRC from 0, or from a code.
    const RequestHeader echo = EchoHeader(f.header, 0);
    // The CRC covers the 13 bytes ahead of it, here started from 0 instead of a code's value.
    EXPECT_EQ(echo.crcHigh << 8 | echo.crcLow, QxHostClient::Crc16(0, h.substr(0, 13)));
}

TEST(QxFrames, BlocksAreCheckedBeforeTheirPayloadIsUsed)
{
    const std::string payload = "payload bytes";
    const std::string b = QxHostClient::Block(payload);
    uint8_t out[64];
    ASSERT_EQ(EncodeXBlock(U(payload), L(payload), out, sizeof out), b.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), b.size()), b);
    // One byte too little room gives 0, as with EncodeRequest.
    EXPECT_EQ(EncodeXBlock(U(payload), L(payload), out, L(b) - 1), 0u);

    const uint8_t* p = nullptr;
    uint16_t n = 0;
    uint32_t taken = 0;
    EXPECT_EQ(ParseXBlock(U(b), L(b), &p, &n, &taken), XBlockParse::Ok);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), n), payload);
    EXPECT_EQ(taken, b.size());
    // Every incomplete block is Short and not an error, so a receiver can keep collecting.
    for (uint32_t len = 0; len < b.size(); ++len)
        EXPECT_EQ(ParseXBlock(U(b), len, &p, &n, &taken), XBlockParse::Short) << len;
    std::string badLength = b;
    // Byte 2 lies in the second half of the four-byte head, which must be the inverse of the
    // length.
    badLength[2] ^= 1;
    EXPECT_EQ(ParseXBlock(U(badLength), L(badLength), &p, &n, &taken), XBlockParse::BadLength);
    std::string badCrc = b;
    // Byte 6 is the third payload byte. The head still agrees, so the damage is found only by the
    // CRC.
    badCrc[6] ^= 1;
    EXPECT_EQ(ParseXBlock(U(badCrc), L(badCrc), &p, &n, &taken), XBlockParse::BadCrc);
}

TEST(QxFrames, SyncIsNeverABlockHeadNorAHeaderStart)
{
    uint16_t n = 0;
    EXPECT_TRUE(IsXSync(kXSync));
    EXPECT_FALSE(ParseXBlockHead(kXSync, kXSyncLength, &n));
    for (uint32_t i = 0; i < kXSyncLength; ++i) {
        // With no start byte inside the sync, a search for a header cannot begin in the middle of
        // one.
        EXPECT_NE(kXSync[i], kRequestStart);
        if (i > 0) {
            // The first sync byte does not come again within it, so after a broken match the
            // search can go on from the byte that failed.
            EXPECT_NE(kXSync[i], kXSync[0]);
        }
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kXSync), 4), QxHostClient::Sync());
}

TEST(QxFrames, ControlBlockOfOneToTwentyFiveBytes)
{
    XControlBlock c;
    // Only three bytes arrive; the fields beyond them must read as 0.
    const uint8_t three[3] = {0, 1, 4};
    ASSERT_TRUE(ParseControlBlock(three, 3, &c));
    EXPECT_EQ(c.type, 0);
    EXPECT_EQ(c.operation, 1);
    EXPECT_EQ(c.count, 4);
    EXPECT_EQ(c.transaction, 0);
    EXPECT_EQ(c.blockSize, 0);
    // Each byte holds its own offset, so a field's value shows where it was read: transaction
    // 0x0403 comes from bytes 3 and 4, low byte first.
    uint8_t full[25];
    for (uint8_t i = 0; i < 25; ++i)
        full[i] = i;
    ASSERT_TRUE(ParseControlBlock(full, 25, &c));
    EXPECT_EQ(c.transaction, 0x0403);
    EXPECT_EQ(c.blockSize, 0x0605);
    EXPECT_EQ(c.windowSize, 0x0807);
    EXPECT_EQ(c.ordinal, 9);
    EXPECT_EQ(c.flags, 0x0C0B);
    EXPECT_EQ(c.delayMs, 0x100F0E0Du);
    EXPECT_EQ(c.totalSize, 0x14131211u);
    uint8_t back[kXControlAnswerSize];
    EncodeControlBlock(c, back);
    EXPECT_EQ(std::memcmp(back, full, sizeof back), 0);
    // Empty input and 26 bytes lie just outside the accepted range of 1 to 25.
    EXPECT_FALSE(ParseControlBlock(full, 0, &c));
    uint8_t big[26] = {};
    EXPECT_FALSE(ParseControlBlock(big, 26, &c));
}

TEST(QxFrames, LoginRecordIsFoundAndItsPasswordMasked)
{
    const std::string rec = QxHostClient::LoginRecord("operator", "s3cret-pass");
    const std::string block = QxHostClient::Block(rec);
    // Drops the two CRC bytes.
    const std::string whole = block.substr(0, block.size() - 2);  // head and record
    ASSERT_EQ(whole.size(), sizeof(XLoginRecord));
    EXPECT_TRUE(IsLoginRecordStart(U(whole), L(whole)));
    XLoginRecord r;
    ASSERT_TRUE(ParseLoginRecord(U(whole), L(whole), &r));
    EXPECT_FALSE(ParseLoginRecord(U(whole), L(whole) - 1, &r));
    // The password starts at byte 33 of the record, which is byte 37 once the four-byte head is in
    // front.
    EXPECT_EQ(std::memcmp(r.password, rec.data() + 33, 32), 0);

    std::string masked = whole;
    // The last argument is the position of the buffer within the whole; 0 means it begins with the
    // head.
    MaskLoginPassword(reinterpret_cast<uint8_t*>(masked.data()), L(masked), 0);
    EXPECT_EQ(masked.substr(0, 37), whole.substr(0, 37));  // head and user name stay
    EXPECT_EQ(masked.substr(37), std::string(32, '*'));
    // A piece of the record further in: only its password bytes change.
    std::string piece = whole.substr(30, 20);
    // The piece covers bytes 30 to 49 and the password begins at 37, so 7 bytes stay and 13 are
    // masked.
    MaskLoginPassword(reinterpret_cast<uint8_t*>(piece.data()), L(piece), 30);
    EXPECT_EQ(piece.substr(0, 7), whole.substr(30, 7));
    EXPECT_EQ(piece.substr(7), std::string(13, '*'));

    std::string notLogin = whole;
    // Byte 4 is the first byte after the head; with another value there the block no longer counts
    // as a log-in.
    notLogin[4] = 2;
    EXPECT_FALSE(IsLoginRecordStart(U(notLogin), L(notLogin)));
}

TEST(QxFrames, TimesOfTheLink)
{
    // Each row pairs the inputs with the first-wait flag. The base time is in seconds and the
    // result in milliseconds: 15 gives 15000, and 0 falls back to 10000.
    struct Case {
        ReceiveTimeoutInputs in;
        bool first;
        uint32_t expected;
    } cases[] = {
        {{0, 0, 0, 3, 80, false, false}, false, 10000},
        {{15, 0, 0, 3, 80, false, false}, false, 15000},
        {{15, 0, 0, 3, 80, false, false}, true, 15000},  // no listen period: the base value
        {{15, 1, 4, 3, 80, false, false}, true, 1000},   // a report schedule
        {{15, 0, 4, 3, 80, false, false}, true, 45 + 80},
        {{15, 0, 4, 3, 80, true, false}, true, 45},       // the modem has no power-up delay here
        {{15, 0, 4, 7, 0, false, false}, true, 12},
        {{15, 0, 0, 3, 80, false, true}, true, 10},       // network: the first wait
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReceiveTimeoutMs(c.in, c.first), c.expected);
    // The sync time is held within limits: 0 gives 1000, 5000 passes unchanged, and 60000 is cut
    // to 15000.
    EXPECT_EQ(SyncTimeoutMs(0), 1000u);
    EXPECT_EQ(SyncTimeoutMs(5000), 5000u);
    EXPECT_EQ(SyncTimeoutMs(60000), 15000u);
    // The last two arguments have no download and give length 0.
    const std::pair<uint8_t, uint32_t> lengths[] = {{0, 6}, {6, 32}, {7, 11}, {8, 154}, {5, 0}, {255, 0}};
    for (const auto& [arg, n] : lengths)
        EXPECT_EQ(DownloadLength(arg), n) << int(arg);
}

}  // namespace
}  // namespace qx::test
