// Request files and answer heads of the Vb-Frame protocols read alone.
#include <gtest/gtest.h>

#include <cstring>

#include "commApp/Protocol/qxProtocol/QxFrames.h"
#include "commApp/Protocol/vbhProtocol/VbFrames.h"

namespace {

// Builds a two-entry request and checks the Vb-Frame byte readers without a device or a
// connection. The first test turns that request into file bytes, changes single bytes or cuts the
// end in copies of them, and parses each copy back. The second frames short answers for the
// acknowledgement check and packs record heads by hand for the length check. The count of 2 has to
// agree with the entries listed, because the unchanged bytes are expected to load both.
vbRequest TwoEntries()
{
    vbRequest r;
    r.head.kind = kVbFileKind;
    r.head.version = kVbFileVersion;
    r.head.count = 2;
    r.entries = {vbRecord{{1, 2, 3}, {4, 0, 0}, 5, 7}, vbRecord{{1, 2, 9}, {4, 1, 0}, 2, 3}};
    return r;
}

TEST(VbFrames, RequestFilesTakeTheSmallerOfCountAndSize)
{
    const std::string whole = VbRequestFileBytes(TwoEntries());
    std::string moreCounted = whole;
    // Byte 40 is the entry count. With 9 the parser still stops at the two entries present, and
    // with 1 it leaves the second entry out.
    moreCounted[40] = 9;
    std::string fewerCounted = whole;
    fewerCounted[40] = 1;
    std::string badVersion = whole;
    badVersion[2] = 4;
    std::string badByte1 = whole;
    badByte1[1] = 3;
    struct Case {
        const char* name;
        std::string bytes;
        bool loads;
        size_t entries;
    } cases[] = {
        {"as written", whole, true, 2},
        {"a count beyond the file", moreCounted, true, 2},
        {"a count below the file", fewerCounted, true, 1},
        {"a cut entry", whole.substr(0, whole.size() - 1), true, 1},
        {"the header alone", whole.substr(0, 51), true, 0},
        {"under 51 bytes", whole.substr(0, 50), false, 0},
        {"version", badVersion, false, 0},
        {"byte 1", badByte1, false, 0},
    };
    for (const Case& c : cases) {
        vbRequest r;
        ASSERT_EQ(VbParseRequestFile(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                     static_cast<uint32_t>(c.bytes.size()), &r),
                  c.loads)
            << c.name;
        if (!c.loads)
            continue;
        EXPECT_EQ(r.entries.size(), c.entries) << c.name;
        // The parser puts the number it really loaded into the head, so a file that claims 9 but
        // holds 2 comes back with a count of 2.
        EXPECT_EQ(r.head.count, c.entries) << c.name;
    }
}

TEST(VbFrames, AcknowledgementsAndRecordHeads)
{
    auto block = [](const std::string& payload) {
        // A block is its payload plus six bytes, so the three-byte answers below become nine
        // bytes.
        std::string b(payload.size() + 6, '\0');
        EncodeXBlock(reinterpret_cast<const uint8_t*>(payload.data()), static_cast<uint32_t>(payload.size()),
                     reinterpret_cast<uint8_t*>(&b[0]), static_cast<uint32_t>(b.size()));
        return b;
    };
    // The explicit length of 3 keeps the leading zero byte, which would otherwise end the literal.
    std::string badCrc = block(std::string("\0\2\1", 3));
    // Byte 8 is the last of the nine.
    badCrc[8] ^= 1;
    std::string badLength = block(std::string("\0\2\1", 3));
    // One flipped bit makes the length and its complement disagree, which is reported as a length
    // error and not as a CRC error.
    badLength[2] ^= 1;
    struct Ack {
        const char* name;
        std::string bytes;
        uint8_t result;
    } acks[] = {
        {"control echo", block(std::string("\0\2\1", 3)), vbSUCCESS},
        {"go ahead", block(std::string("\1\0\0", 3)), vbSUCCESS},
        {"done", block(std::string("\1\1\0", 3)), vbSUCCESS},
        {"error answer", block(std::string("\1\2l", 3)), vbNAKCODE},
        {"CRC", badCrc, vbCRCERR},
        {"complement", badLength, vbLENERR},
    };
    for (const Ack& a : acks)
        EXPECT_EQ(VbCheckAck(reinterpret_cast<const uint8_t*>(a.bytes.data())), a.result) << a.name;

    struct Head {
        const char* name;
        uint16_t length;
        uint16_t complement;
        uint8_t result;
    } heads[] = {
        {"ten", 10, static_cast<uint16_t>(~10), vbSUCCESS},
        {"as asked", 50, static_cast<uint16_t>(~50), vbSUCCESS},
        {"below ten", 9, static_cast<uint16_t>(~9), vbLENERR},
        {"beyond what was asked", 51, static_cast<uint16_t>(~51), vbLENERR},
        {"complement", 20, 20, vbLENERR},
    };
    for (const Head& h : heads) {
        uint8_t head[kVbRecordHead] = {};
        std::memcpy(head, &h.length, 2);
        std::memcpy(head + 2, &h.complement, 2);
        uint32_t n = 0;
        // The length counts 10 bytes beyond the data, so a request for 40 accepts 10 to 50. A
        // length of 50 gives n = 40, while 51 is too long and 9 too short.
        EXPECT_EQ(VbCheckRecordHead(head, 40, &n), h.result) << h.name;
        if (h.result == vbSUCCESS) {
            EXPECT_EQ(n, h.length - 10u) << h.name;
        }
    }
}

}  // namespace
