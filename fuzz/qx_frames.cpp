// Frames of the own protocol from a host: the request header (with the
// data of a 'T' request), the reply frame, the 'X' blocks, control blocks,
// record heads and the log-in record, with the access level a header
// proves. What a decoder takes must come out of its encoder again.
//
// Input: byte 0 picks the 'T' length and the access rules, bytes 1-8 are
// the two security codes, the rest is the frame bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "commApp/Protocol/qxProtocol/QxFrames.h"

namespace {

// Feeds arbitrary bytes to the frame parsers and encoders and aborts the process as soon as a
// stated property fails. The entry point turns the first nine bytes into access rules, timing
// inputs and an expected data length, then runs Times on those bytes and Requests, Replies and
// Blocks on the rest. The three frame passes read the same bytes from their start, each as a
// different kind of frame, and a pass returns early when its parser refuses them. They share no
// state and leave the buffer unchanged, so no pass depends on another having run.
constexpr size_t kConfigBytes = 9;

void Check(bool ok)
{
    // abort rather than assert, so the checks stay active in builds that define NDEBUG.
    if (!ok)
        std::abort();
}

// Picks lengths around the limits: 5 is the largest accepted, 6 is one over and must make
// ParseRequest return -1. Choice 7 fits the length to the input, so a 20-byte frame gives 7; up to
// 13 bytes the first byte serves as the length, and an empty frame gives 0 without reading it.
uint32_t PickTLength(uint8_t sel, const uint8_t* data, size_t size)
{
    switch (sel & 7) {
    case 0: return DownloadLength(0);
    case 1: return DownloadLength(6);
    case 2: return DownloadLength(7);
    case 3: return DownloadLength(8);
    case 4: return 0;
    case 5: return kMaxTData;
    case 6: return kMaxTData + 1;
    default: return size > 13 ? static_cast<uint32_t>(size - 13) : size != 0 ? data[0] : 0u;
    }
}

void Requests(const uint8_t* buf, uint32_t len, uint32_t tLength, const AccessRules& rules)
{
    RequestFrame f;
    const int n = ParseRequest(buf, len, tLength, &f);
    // Both refusals come before the question of length: an oversized tLength gives -1 whatever the
    // command, even for an empty buffer. The len test keeps buf[0] from being read then.
    if (tLength > kMaxTData || (len != 0 && buf[0] != kRequestStart)) {
        Check(n == -1);
        return;
    }
    if (n <= 0) {
        Check(n == 0);
        return;
    }
    const uint8_t command = f.header.command;
    const uint32_t size = RequestWireSize(command, tLength);
    Check(static_cast<uint32_t>(n) == size && size <= len);
    // The data pointer refers into buf and is no copy, so buf must outlive f.
    Check(command == kCmdData ? (f.dataLength == tLength && f.data == buf + 12) : f.dataLength == 0);
    // One byte less is never a whole request.
    RequestFrame shorter;
    Check(ParseRequest(buf, static_cast<uint32_t>(n) - 1, tLength, &shorter) == 0);

    const AccessLevel level = DecideAccessLevel(rules, f);
    Check(level <= AccessWrite);
    // The code decides only if no rule grants write access outright. Mode 1 grants it, mode 2 does
    // with the switch on, and a local port does with the switch off; mode 0 on a local port with
    // the switch on still needs the code.
    const bool byCode = rules.securityMode != 1 && !(rules.securityMode == 2 && rules.switchOn) &&
                        !(rules.localPort && !rules.switchOn);
    uint16_t start = 0;
    bool known = false;
    // known means the CRC start value is proven. Without a code check the level is write but the
    // start stays unknown, so the bytes can't be compared below. An any-station request can reach
    // read at most.
    if (!byCode) {
        Check(level == AccessWrite);
    } else if (f.IsAnyStation()) {
        Check(level != AccessWrite);
        start = kAnyStationCrcStart;
        known = level == AccessRead;
    } else if (level == AccessWrite) {
        start = CodeCrcStart(rules.level2Code);
        known = true;
    } else if (level == AccessRead) {
        start = CodeCrcStart(rules.level1Code);
        known = true;
    }
    // A request that proved its level is what a host with that code sends.
    std::vector<uint8_t> again(size + 1);
    const uint32_t written = EncodeRequest(f.header.station, command, f.header.argument, f.data, f.dataLength,
                                           known ? start : 0, again.data(), static_cast<uint32_t>(again.size()));
    Check(written == size);
    if (known)
        Check(std::memcmp(again.data(), buf, size) == 0);
    // A buffer one byte too small must give 0, not a cut frame.
    Check(EncodeRequest(f.header.station, command, f.header.argument, f.data, f.dataLength, 0, again.data(),
                        size - 1) == 0);
    RequestFrame back;
    Check(ParseRequest(again.data(), written, tLength, &back) == static_cast<int>(size));
    Check(std::memcmp(back.header.station, f.header.station, kStationIdLength) == 0 &&
          back.header.command == command && back.dataLength == f.dataLength &&
          RequestCrc(known ? start : 0, back) == back.Crc());

    if (command != kCmdData) {
        const RequestHeader echo = EchoHeader(f.header, start);
        RequestFrame e;
        e.header = echo;
        Check(RequestCrc(start, e) == e.Crc());
    }
    const ReplyFrame reply = MakeReply(f.header, buf[len - 1]);
    ReplyFrame parsed;
    Check(ParseReply(reinterpret_cast<const uint8_t*>(&reply), sizeof reply, &parsed));
    Check(parsed.code == buf[len - 1] && std::memcmp(parsed.station, f.header.station, kStationIdLength) == 0);
}

void Replies(const uint8_t* buf, uint32_t len)
{
    ReplyFrame r;
    if (!ParseReply(buf, len, &r))
        return;
    Check(len >= sizeof r && buf[0] == kRequestStart);
    // Only start and station are filled in, so the comparison also shows that a reply needs
    // nothing else from the request header.
    RequestHeader h{};
    h.start = r.start;
    std::memcpy(h.station, r.station, kStationIdLength);
    const ReplyFrame again = MakeReply(h, r.code);
    Check(std::memcmp(&again, buf, sizeof again) == 0);
}

void Blocks(const uint8_t* buf, uint32_t len)
{
    // The blocks one after another, as a session reads them.
    uint32_t at = 0;
    std::vector<uint8_t> out;
    for (int k = 0; k < 64 && at < len; ++k) {
        const uint8_t* payload = nullptr;
        uint16_t n = 0;
        uint32_t taken = 0;
        const XBlockParse p = ParseXBlock(buf + at, len - at, &payload, &n, &taken);
        uint16_t headLength = 0;
        const bool headOk = ParseXBlockHead(buf + at, len - at, &headLength);
        if (p == XBlockParse::Short) {
            // A block is 4 head bytes, the payload and 2 CRC bytes: a payload of 10 needs 16.
            // Short is right only if the head itself is cut or a valid head announces more than is
            // left.
            Check(len - at < 4 || (headOk && len - at < 6u + headLength));
            break;
        }
        if (p == XBlockParse::BadLength) {
            Check(!headOk);
            break;
        }
        Check(headOk);
        if (p == XBlockParse::BadCrc) {
            Check(!XBlockCrcOk(buf + at, headLength));
            break;
        }
        Check(taken == 6u + n && n == headLength && payload == buf + at + 4 && at + taken <= len);
        out.assign(taken + 1, 0);
        Check(EncodeXBlock(payload, n, out.data(), static_cast<uint32_t>(out.size())) == taken);
        Check(std::memcmp(out.data(), buf + at, taken) == 0);
        Check(EncodeXBlock(payload, n, out.data(), taken - 1) == 0);

        XControlBlock c;
        const bool control = ParseControlBlock(payload, n, &c);
        Check(control == (n >= 1 && n <= kXControlMax));
        if (control) {
            uint8_t raw[kXControlAnswerSize];
            EncodeControlBlock(c, raw);
            // The encoded form has a fixed size: a shorter payload is filled up with zeros, a
            // longer one is compared only up to that size.
            const uint32_t same = n < kXControlAnswerSize ? n : kXControlAnswerSize;
            Check(std::memcmp(raw, payload, same) == 0);
            for (uint32_t i = same; i < kXControlAnswerSize; ++i)
                Check(raw[i] == 0);
        }
        // The block as the request record it carries (its head is the
        // record's head).
        const uint8_t* record = buf + at;
        const uint32_t recordSize = 4u + n;
        uint16_t recordLength = 0;
        Check(ParseRecordHead(record, recordSize, &recordLength) && recordLength == n);
        const bool login = IsLoginRecordStart(record, recordSize);
        Check(login == (n == kLoginRecordLength && payload[0] == kLoginRecordType));
        XLoginRecord parsed;
        Check(ParseLoginRecord(record, recordSize, &parsed) == login);
        if (login)
            Check(std::memcmp(&parsed, record, sizeof parsed) == 0);
        // Masking touches the password bytes and nothing else.
        std::vector<uint8_t> masked(record, record + recordSize);
        // The offset says where in the log-in record the piece starts, as if it were masked in
        // parts. A first byte of 200 gives 40, so masked[i] stands for record position 40 + i.
        const uint32_t offset = k == 0 ? 0u : buf[at] % 80u;
        MaskLoginPassword(masked.data(), recordSize, offset);
        for (uint32_t i = 0; i < recordSize; ++i) {
            const uint32_t pos = offset + i;
            const bool secret = pos >= offsetof(XLoginRecord, password) && pos < sizeof(XLoginRecord);
            Check(secret ? masked[i] == '*' : masked[i] == record[i]);
        }
        at += taken;
    }
    Check(!IsXSync(nullptr));
    if (len >= kXSyncLength && IsXSync(buf)) {
        uint16_t n = 0;
        // A sync sequence must never pass as a block head, or the two could not be told apart.
        Check(!ParseXBlockHead(buf, len, &n));
    }
}

void Times(const uint8_t* cfg)
{
    ReceiveTimeoutInputs in;
    in.requestTimeoutSec = cfg[1];
    in.scheduleMode = cfg[2] & 3;
    in.listenPeriodSec = cfg[3] & 7;
    in.baudCode = cfg[4];
    // Low byte first: 0x10, 0x27 gives 10000 ms.
    in.powerUpDelayMs = static_cast<uint16_t>(cfg[5] | cfg[6] << 8);
    in.modem = (cfg[7] & 1) != 0;
    in.network = (cfg[7] & 2) != 0;
    const uint32_t base = ReceiveTimeoutMs(in, false);
    // Zero seconds selects the 10000 ms default; the other inputs must not affect this base value.
    Check(base == (in.requestTimeoutSec ? in.requestTimeoutSec * 1000u : 10000u));
    const uint32_t first = ReceiveTimeoutMs(in, true);
    Check(first <= base || first <= 346u + 65535u);
    const uint32_t sync = SyncTimeoutMs(static_cast<uint32_t>(cfg[8]) * 100u);
    // The inputs run from 0 to 25500, so both ends of the clamp are reached: 300 must give at
    // least 1000, 25500 at most 15000.
    Check(sync >= 1000 && sync <= 15000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kConfigBytes)
        return 0;
    const uint8_t sel = data[0];
    AccessRules rules;
    // For example, sel 0x30 gives mode 2 with the switch on, no local port and length choice 0.
    rules.securityMode = (sel >> 3) & 3;
    rules.switchOn = (sel & 0x20) != 0;
    rules.localPort = (sel & 0x40) != 0;
    std::memcpy(rules.level1Code, data + 1, kSecurityCodeLength);
    std::memcpy(rules.level2Code, data + 5, kSecurityCodeLength);
    Times(data);

    // The frame bytes in a buffer of their own size, so a read past them is seen.
    const uint32_t len = static_cast<uint32_t>(size - kConfigBytes);
    std::vector<uint8_t> frame(data + kConfigBytes, data + size);
    // An empty vector may return a null data pointer; the end of the input stands in, and with len
    // 0 it is not read.
    const uint8_t* buf = frame.empty() ? data + size : frame.data();
    Requests(buf, len, PickTLength(sel, buf, len), rules);
    Replies(buf, len);
    Blocks(buf, len);
    return 0;
}
