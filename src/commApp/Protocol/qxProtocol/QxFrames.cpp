/*
 * Builds and decodes the byte frames exchanged with a host: requests, replies, blocks and the
 * records inside them. It also derives a request's access level from its CRC and works out receive
 * waits. The functions keep no state between calls, so the caller supplies what one frame cannot
 * tell, such as the data length of a 'T' request. ParseRequest only splits a request into fields;
 * DecideAccessLevel then tries the CRC against several start values. Blocks go through one head
 * check and one CRC routine for both directions, and record heads reuse that check.
 */
#include "commApp/Protocol/qxProtocol/QxFrames.h"

#include <cstring>

#include "qxCommon/ByteHelpers.h"

const uint8_t kAnyStationId[kStationIdLength] = {'*', '*', '*', '*', '*', '*', '*', '*', '*', '*'};
// Read as a block head this is length 0x5116, whose complement would be 0xAEE9; the bytes hold
// 0xA558, so ParseXBlockHead refuses it.
const uint8_t kXSync[kXSyncLength] = {0x16, 0x51, 0x58, 0xA5};

namespace {

// Header bytes the CRC covers (0-12; 0-11 for 'T', whose data follow).
constexpr int kHeaderCrcSpan = 13;
// Doubles as the offset of 'T' data, which makes the command byte the one at kTHeaderSpan - 1.
constexpr int kTHeaderSpan = 12;

uint16_t readLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

// The result serves as tLength of the 'T' request that follows. Argument 7 announces 11 data
// bytes, so that request takes 12 + 11 + 2 = 25 bytes on the wire.
uint32_t DownloadLength(uint8_t argument)
{
    switch (argument) {
    case 0:
        return 6;
    case 6:
        return 32;
    case 7:
        return 11;
    case 8:
        return 154;
    default:
        return 0;
    }
}

// ---- Request header ---------------------------------------------------------------

bool RequestFrame::IsAnyStation() const
{
    return std::memcmp(header.station, kAnyStationId, kStationIdLength) == 0;
}

// The code itself never travels: its CRC becomes the start value, as if the four code bytes stood
// before the header. Host and device get the same request CRC only when they hold the same code.
uint16_t CodeCrcStart(const char code[kSecurityCodeLength])
{
    return Crc16(0, reinterpret_cast<const uint8_t*>(code), static_cast<int>(kSecurityCodeLength));
}

uint16_t RequestCrc(uint16_t start, const RequestHeader& header, const uint8_t* data, uint32_t dataLength)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&header);
    if (header.command != kCmdData)
        return Crc16(start, bytes, kHeaderCrcSpan);
    uint16_t crc = Crc16(start, bytes, kTHeaderSpan);
    if (data != nullptr && dataLength != 0)
        crc = Crc16(crc, data, static_cast<int>(dataLength));
    return crc;
}

uint32_t RequestWireSize(uint8_t command, uint32_t tLength)
{
    return command == kCmdData ? kTHeaderSpan + tLength + 2 : sizeof(RequestHeader);
}

int ParseRequest(const uint8_t* buf, uint32_t len, uint32_t tLength, RequestFrame* out)
{
    if (buf == nullptr || out == nullptr || tLength > kMaxTData)
        return -1;
    if (len == 0)
        return 0;
    if (buf[0] != kRequestStart)
        return -1;
    // The command byte must have arrived before the needed size can be known.
    if (len < kTHeaderSpan)
        return 0;
    const uint8_t command = buf[kTHeaderSpan - 1];
    const uint32_t need = RequestWireSize(command, tLength);
    if (len < need)
        return 0;
    RequestFrame f;
    // Only 12 bytes are copied because in a 'T' request byte 12 is already data; a full header
    // copy would put data into the argument and CRC fields.
    std::memcpy(&f.header, buf, kTHeaderSpan);
    if (command == kCmdData) {
        f.header.argument = 0;
        f.data = buf + kTHeaderSpan;
        f.dataLength = tLength;
        // With 6 data bytes the CRC lies at offsets 18 and 19, high byte first.
        f.header.crcHigh = buf[kTHeaderSpan + tLength];
        f.header.crcLow = buf[kTHeaderSpan + tLength + 1];
    } else {
        std::memcpy(&f.header, buf, sizeof(RequestHeader));
    }
    *out = f;
    return static_cast<int>(need);
}

// A 'T' is sent with argument 0 in the header struct, matching what ParseRequest reports, though
// that byte is neither transmitted nor covered by the CRC.
uint32_t EncodeRequest(const uint8_t station[kStationIdLength], uint8_t command, uint8_t argument,
                       const uint8_t* data, uint32_t dataLength, uint16_t start, uint8_t* out, uint32_t cap)
{
    if (command != kCmdData)
        dataLength = 0;
    if (dataLength > kMaxTData || out == nullptr)
        return 0;
    const uint32_t need = RequestWireSize(command, dataLength);
    if (cap < need)
        return 0;
    RequestHeader h{};
    h.start = kRequestStart;
    std::memcpy(h.station, station, kStationIdLength);
    h.command = command;
    h.argument = command == kCmdData ? 0 : argument;
    const uint16_t crc = RequestCrc(start, h, data, dataLength);
    if (command == kCmdData) {
        std::memcpy(out, &h, kTHeaderSpan);
        if (dataLength)
            std::memcpy(out + kTHeaderSpan, data, dataLength);
        out[kTHeaderSpan + dataLength] = static_cast<uint8_t>(crc >> 8);
        out[kTHeaderSpan + dataLength + 1] = static_cast<uint8_t>(crc);
    } else {
        h.crcHigh = static_cast<uint8_t>(crc >> 8);
        h.crcLow = static_cast<uint8_t>(crc);
        std::memcpy(out, &h, sizeof h);
    }
    return need;
}

// The order of the rules matters. The first three return before the CRC is compared. Mode 2 with
// the switch off falls through to the later rules. An any-station request is settled by its own
// start value and never tried against the codes. Level 2 comes before level 1, so equal codes give
// write access.
AccessLevel DecideAccessLevel(const AccessRules& rules, const RequestFrame& frame)
{
    if (rules.securityMode == 1)
        return AccessWrite;
    if (rules.securityMode == 2 && rules.switchOn)
        return AccessWrite;
    if (rules.localPort && !rules.switchOn)
        return AccessWrite;
    const uint16_t got = frame.Crc();
    if (frame.IsAnyStation())
        return RequestCrc(kAnyStationCrcStart, frame) == got ? AccessRead : AccessNone;
    if (RequestCrc(CodeCrcStart(rules.level2Code), frame) == got)
        return AccessWrite;
    if (RequestCrc(CodeCrcStart(rules.level1Code), frame) == got)
        return AccessRead;
    return AccessNone;
}

// ---- Reply frame --------------------------------------------------------------------

ReplyFrame MakeReply(const RequestHeader& request, uint8_t code)
{
    ReplyFrame r{};
    r.start = request.start;
    std::memcpy(r.station, request.station, kStationIdLength);
    r.code = code;
    const uint16_t crc = Crc16(0, reinterpret_cast<const uint8_t*>(&r), 12);
    r.crcHigh = static_cast<uint8_t>(crc >> 8);
    r.crcLow = static_cast<uint8_t>(crc);
    return r;
}

bool ParseReply(const uint8_t* buf, uint32_t len, ReplyFrame* out)
{
    if (buf == nullptr || out == nullptr || len < sizeof(ReplyFrame) || buf[0] != kRequestStart)
        return false;
    ReplyFrame r;
    std::memcpy(&r, buf, sizeof r);
    const uint16_t crc = Crc16(0, buf, 12);
    if (r.crcHigh != static_cast<uint8_t>(crc >> 8) || r.crcLow != static_cast<uint8_t>(crc))
        return false;
    *out = r;
    return true;
}

// The span is 13 bytes for every command, 'T' included, unlike RequestCrc.
RequestHeader EchoHeader(const RequestHeader& request, uint16_t start)
{
    RequestHeader h = request;
    const uint16_t crc = Crc16(start, reinterpret_cast<const uint8_t*>(&h), kHeaderCrcSpan);
    h.crcHigh = static_cast<uint8_t>(crc >> 8);
    h.crcLow = static_cast<uint8_t>(crc);
    return h;
}

// ---- Blocks -------------------------------------------------------------------------

XBlockHead MakeXBlockHead(uint16_t length)
{
    return XBlockHead{length, static_cast<uint16_t>(~length)};
}

bool ParseXBlockHead(const uint8_t* buf, uint32_t len, uint16_t* length)
{
    if (buf == nullptr || len < sizeof(XBlockHead))
        return false;
    const uint16_t n = readLe16(buf);
    const uint16_t c = readLe16(buf + 2);
    if (length)
        *length = n;
    // The cast is needed because ~n is computed as an int with its upper bits set. Length 65
    // (0x0041) pairs with 0xFFBE.
    return static_cast<uint16_t>(~n) == c;
}

uint16_t XBlockCrc(const XBlockHead& head, const uint8_t* payload, uint32_t n)
{
    const uint16_t crc = Crc16(0, reinterpret_cast<const uint8_t*>(&head), sizeof head);
    return XBlockCrcMore(crc, payload, n);
}

uint16_t XBlockCrcMore(uint16_t crc, const uint8_t* payload, uint32_t n)
{
    return (payload && n) ? Crc16(crc, payload, static_cast<int>(n)) : crc;
}

// The head is rebuilt from n rather than read from the block, and n + 6 bytes must be readable;
// ParseXBlock checks both first.
bool XBlockCrcOk(const uint8_t* block, uint16_t n)
{
    return XBlockCrc(MakeXBlockHead(n), block + 4, n) == readLe16(block + 4 + n);
}

void PutXBlockCrc(uint8_t* block, uint16_t n)
{
    const uint16_t crc = XBlockCrc(MakeXBlockHead(n), block + 4, n);
    block[4 + n] = static_cast<uint8_t>(crc);
    block[5 + n] = static_cast<uint8_t>(crc >> 8);
}

uint32_t EncodeXBlock(const uint8_t* payload, uint32_t n, uint8_t* out, uint32_t cap)
{
    // The limit on n is tested before n + 6 is formed, so the sum cannot wrap.
    if (out == nullptr || n > 0xFFFF || (n && payload == nullptr) || cap < n + 6)
        return 0;
    const XBlockHead head = MakeXBlockHead(static_cast<uint16_t>(n));
    std::memcpy(out, &head, sizeof head);
    // memmove allows a payload already built at out + 4. One overlapping the first four bytes of
    // out would be damaged by the head written just before.
    if (n)
        std::memmove(out + 4, payload, n);
    PutXBlockCrc(out, static_cast<uint16_t>(n));
    return n + 6;
}

// A bad head is reported from four bytes alone, without waiting for a body whose length cannot be
// relied on. The outputs are optional and written only on Ok; the payload pointer stays inside
// buf.
XBlockParse ParseXBlock(const uint8_t* buf, uint32_t len, const uint8_t** payload, uint16_t* n, uint32_t* taken)
{
    uint16_t length = 0;
    if (buf == nullptr || len < sizeof(XBlockHead))
        return XBlockParse::Short;
    if (!ParseXBlockHead(buf, len, &length))
        return XBlockParse::BadLength;
    const uint32_t size = 6u + length;
    if (len < size)
        return XBlockParse::Short;
    if (!XBlockCrcOk(buf, length))
        return XBlockParse::BadCrc;
    if (payload)
        *payload = buf + 4;
    if (n)
        *n = length;
    if (taken)
        *taken = size;
    return XBlockParse::Ok;
}

bool IsXSync(const uint8_t* b4)
{
    return b4 != nullptr && std::memcmp(b4, kXSync, kXSyncLength) == 0;
}

bool ParseControlBlock(const uint8_t* payload, uint32_t n, XControlBlock* out)
{
    if (payload == nullptr || out == nullptr || n == 0 || n > kXControlMax)
        return false;
    // The zeroed copy supplies the fields a short block omits: with n = 3 only type, operation and
    // count are taken. Bytes 21 to 24 of a longer payload are dropped.
    uint8_t raw[kXControlAnswerSize] = {};
    std::memcpy(raw, payload, n < sizeof raw ? n : sizeof raw);
    std::memcpy(out, raw, sizeof raw);
    return true;
}

void EncodeControlBlock(const XControlBlock& block, uint8_t out[kXControlAnswerSize])
{
    std::memcpy(out, &block, kXControlAnswerSize);
}

bool ParseRecordHead(const uint8_t* buf, uint32_t len, uint16_t* length)
{
    return ParseXBlockHead(buf, len, length);
}

XBlockHead MakeRecordHead(uint16_t length) { return MakeXBlockHead(length); }

// At least 5 bytes are required before record[4] is read, and a null record already fails in
// ParseRecordHead.
bool IsLoginRecordStart(const uint8_t* record, uint32_t len)
{
    uint16_t length = 0;
    return len >= 5 && ParseRecordHead(record, len, &length) && length == kLoginRecordLength &&
           record[4] == kLoginRecordType;
}

// User and password come out as received, still scrambled.
bool ParseLoginRecord(const uint8_t* record, uint32_t len, XLoginRecord* out)
{
    if (out == nullptr || len < sizeof(XLoginRecord) || !IsLoginRecordStart(record, len))
        return false;
    std::memcpy(out, record, sizeof *out);
    return true;
}

void MaskLoginPassword(uint8_t* buf, uint32_t len, uint32_t offset)
{
    constexpr uint32_t first = offsetof(XLoginRecord, password);
    constexpr uint32_t end = sizeof(XLoginRecord);
    if (buf == nullptr)
        return;
    // Works on any slice of a record: a piece of 10 bytes at offset 30 covers 30 to 39, so only
    // buf[7] to buf[9] are masked. The 64-bit sum keeps a large offset from wrapping into the
    // password range.
    for (uint32_t i = 0; i < len; ++i) {
        const uint64_t at = static_cast<uint64_t>(offset) + i;
        if (at >= first && at < end)
            buf[i] = '*';
    }
}

// ---- Times --------------------------------------------------------------------------

uint32_t BaudTurnaroundMs(uint8_t baudCode)
{
    static constexpr uint32_t kTurnaround[6] = {346, 174, 88, 45, 23, 12};
    return baudCode < 6 ? kTurnaround[baudCode] : 12;
}

// On the first wait the network rule precedes the schedule rule, so a scheduled network link waits
// 10 ms. Baud code 3 with a 100 ms power-up delay gives 145 ms, or 45 ms with a modem, where the
// delay is not added.
uint32_t ReceiveTimeoutMs(const ReceiveTimeoutInputs& in, bool firstOfPass)
{
    const uint32_t base = in.requestTimeoutSec ? in.requestTimeoutSec * 1000u : 10000u;
    if (!firstOfPass)
        return base;
    if (in.network)
        return 10;
    if (in.scheduleMode != 0)
        return 1000;
    if (in.listenPeriodSec == 0)
        return base;
    uint32_t ms = BaudTurnaroundMs(in.baudCode);
    if (!in.modem)
        ms += in.powerUpDelayMs;
    return ms;
}

uint32_t SyncTimeoutMs(uint32_t requested)
{
    if (requested < 1000)
        return 1000;
    return requested > 15000 ? 15000 : requested;
}
