/*
 * Turns request-block files, session headers, blocks and answers into checked values and back,
 * working purely on memory handed in. A sender builds a wake-up header, then a control block and
 * one entry block per register range. A receiver checks in the same order: header CRC,
 * acknowledgement, then each record's head, whose length says how much data to read before the
 * record's CRC can be tested. Only after that CRC holds do the register and count taken from the
 * head mean anything.
 */
#include "commApp/Protocol/vbhProtocol/VbFrames.h"

#include <algorithm>
#include <cstring>

#include "commApp/Protocol/qxProtocol/QxFrames.h"
#include "qxCommon/ByteHelpers.h"

namespace {

constexpr uint8_t kRegisterOperation = 2;

// Built byte by byte, so the pointer needs no alignment: bytes 34 12 (hex) give 0x1234.
uint16_t Le16At(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

}  // namespace

// The names are string literals, so the pointer stays valid and the caller frees nothing.
const char* VbResultName(uint8_t result)
{
    switch (result) {
    case vbSUCCESS: return "vbSUCCESS";
    case vbSTOREFAIL: return "vbSTOREFAIL";
    case vbLENERR: return "vbLENERR";
    case vbCRCERR: return "vbCRCERR";
    case vbNAKCODE: return "vbNAKCODE";
    case vbINVALID: return "vbINVALID";
    case vbTIMEOUT: return "vbTIMEOUT";
    default: return "unknown";
    }
}

// value holds either a number or a register address in the same four bytes; the header's trigger
// decides which reader applies.
uint32_t VbInterval(const VbRequestHeader& h)
{
    uint32_t v = 0;
    std::memcpy(&v, h.value, sizeof v);
    return v;
}

Register VbTriggerRegister(const VbRequestHeader& h)
{
    Register r{};
    std::memcpy(&r, h.value, sizeof r);
    return r;
}

bool VbParseRequestFile(const uint8_t* data, uint32_t size, vbRequest* out)
{
    if (data == nullptr || out == nullptr || size < sizeof(VbRequestHeader))
        return false;
    VbRequestHeader h{};
    std::memcpy(&h, data, sizeof h);
    if (h.kind != kVbFileKind || h.byte1 >= kVbByte1Limit || h.version != kVbFileVersion)
        return false;
    // A count the file cannot hold is cut to what is there.
    const uint32_t held = (size - sizeof h) / sizeof(vbRecord);
    // A file of 84 bytes has room for (84 - 51) / 11 = 3 entries, so a count of 5 becomes 3.
    // Trailing bytes short of a whole entry are ignored.
    const uint32_t n = std::min<uint32_t>(h.count, held);
    h.count = static_cast<uint8_t>(n);
    out->head = h;
    out->entries.resize(n);
    if (n != 0)
        std::memcpy(out->entries.data(), data + sizeof h, n * sizeof(vbRecord));
    return true;
}

// The count byte is written as it stands in the head, so the caller must keep it equal to the
// number of entries.
std::string VbRequestFileBytes(const vbRequest& r)
{
    std::string b(reinterpret_cast<const char*>(&r.head), sizeof r.head);
    if (!r.entries.empty())
        b.append(reinterpret_cast<const char*>(r.entries.data()), r.entries.size() * sizeof(vbRecord));
    return b;
}

// station is taken as exactly ten raw bytes without a terminator; shorter names must be padded
// beforehand.
void VbBuildHeader(const char station[10], const uint8_t code[4], uint8_t out[15])
{
    uint8_t id[kStationIdLength];
    std::memcpy(id, station, sizeof id);
    char c[kSecurityCodeLength];
    std::memcpy(c, code, sizeof c);
    EncodeRequest(id, kCmdSession, 0, nullptr, 0, CodeCrcStart(c), out, sizeof(RequestHeader));
}

bool VbHeaderCrcOk(const uint8_t h[15])
{
    const uint16_t crc = Crc16Arc(h, 13);
    return h[13] == (crc >> 8) && h[14] == (crc & 0xFF);
}

void VbBuildControlBlock(uint8_t direction, uint8_t entries, uint8_t out[9])
{
    const uint8_t payload[3] = {kXTypeSingle, direction, entries};
    EncodeXBlock(payload, sizeof payload, out, 9);
}

uint8_t VbCheckAck(const uint8_t b[9])
{
    uint16_t length = 0;
    if (!ParseXBlockHead(b, 9, &length) || length != 3)
        return vbLENERR;
    if (!XBlockCrcOk(b, 3))
        return vbCRCERR;
    // The payload starts at offset 4, behind the length and its complement, so b[4] and b[5] are
    // its first two bytes.
    if (b[4] != 0 && b[5] >= kXStatusError)
        return vbNAKCODE;
    return vbSUCCESS;
}

std::vector<uint8_t> VbBuildEntryBlock(const Register& remote, uint16_t count, const uint8_t* values, uint32_t n)
{
    // Zero-filled, so payload bytes 8 and 9 stay 0. Four value bytes make a payload of 14 and a
    // block of 20, the six extra being length, complement and CRC.
    std::vector<uint8_t> payload(kVbPayloadHead + n, 0);
    payload[0] = 0;
    payload[1] = kRegisterOperation;
    std::memcpy(payload.data() + 2, &remote, sizeof remote);
    payload[6] = static_cast<uint8_t>(count & 0xFF);
    payload[7] = static_cast<uint8_t>(count >> 8);
    if (n != 0 && values != nullptr)
        std::memcpy(payload.data() + kVbPayloadHead, values, n);
    std::vector<uint8_t> block(payload.size() + 6);
    const uint32_t w = EncodeXBlock(payload.data(), static_cast<uint32_t>(payload.size()), block.data(),
                                    static_cast<uint32_t>(block.size()));
    block.resize(w);
    return block;
}

uint8_t VbCheckRecordHead(const uint8_t head[kVbRecordHead], uint32_t maxData, uint32_t* dataLength)
{
    uint16_t length = 0;
    if (!ParseXBlockHead(head, kVbRecordHead, &length))
        return vbLENERR;
    // The lower bound is tested first because the subtraction is unsigned and would wrap for a
    // length below 10. A length of 18 means 8 data bytes.
    if (length < kVbPayloadHead || length - kVbPayloadHead > maxData)
        return vbLENERR;
    *dataLength = length - kVbPayloadHead;
    return vbSUCCESS;
}

bool VbRecordCrcOk(const uint8_t* record, uint32_t length, const uint8_t crc[2])
{
    const uint16_t c = Crc16Arc(record, static_cast<int>(length));
    return crc[0] == (c & 0xFF) && crc[1] == (c >> 8);
}

Register VbRecordRegister(const uint8_t head[kVbRecordHead])
{
    Register r{};
    // Four bytes of length and complement and two leading payload bytes precede the address, hence
    // offset 6.
    r.app = head[6];
    r.array = head[7];
    r.index = Le16At(head + 8);
    return r;
}

uint16_t VbRecordCount(const uint8_t head[kVbRecordHead])
{
    return Le16At(head + 10);
}
