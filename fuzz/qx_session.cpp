// The 'X' block session as a host drives it: request headers, the sync,
// control blocks of every type, data blocks into "\InBuff", windowed
// answers with acknowledgements and retransmissions, link commands 'R',
// 'D', 'T', over a byte channel whose host side is the fuzzer's bytes.
//
// Input: 4 bytes of settings (port kind, access rules, block and window
// overrides, block-fault kind, answer size), then chunks. The host speaks
// only while the line is quiet: each read that finds no input takes the
// next chunk, and a read that wants more than the chunk holds gets what is
// there after a time-out, so partial reads and time-outs come from the
// chunking. On a network port (settings) the session takes what is there
// of the input in one go, as from a server port. A chunk is a byte
// n < 0xF0 and n bytes, 0xF0 and a u16 length and that many bytes, or an
// event: 0xF1 another peer, 0xF2 a failed read,
// 0xF3 a stop of the protocol, 0xF4 a reset from the link monitor; 0xF9
// and above are a quiet pause. Bytes 0xF5-0xF8 are pieces the host's
// encoders make (headers with their CRC, blocks, the sync, control
// blocks; see Piece), which go out together as one chunk.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "commApp/Protocol/qxProtocol/QxSession.h"
#include "qxPort/qxPort.h"

namespace {

constexpr size_t kSettingsBytes = 4;
// A time-out of the fake clock that never ends bounds every input.
constexpr uint32_t kMaxPasses = 64;

struct Clock {
    uint32_t now = 1000;
    void Advance(uint32_t ms) { now += ms ? ms : 1; }
};

// The host side: chunks of the input, fed when the device finds no input.
class HostChannel : public XChannel {
public:
    HostChannel(Clock& clock, const uint8_t* data, size_t size) : clock_(clock), at_(data), end_(data + size) {}

    int ReadByte() override
    {
        if (!Fill(1)) {
            if (failNext_) {
                failNext_ = false;
                return -2;
            }
            clock_.Advance(timeout_);
            return -1;
        }
        const uint8_t b = in_.front();
        in_.pop_front();
        return b;
    }
    int ReadBlock(uint8_t* buf, uint32_t len) override
    {
        Fill(len);
        uint32_t n = 0;
        while (n < len && !in_.empty()) {
            buf[n++] = in_.front();
            in_.pop_front();
        }
        if (n < len)
            clock_.Advance(timeout_);
        return static_cast<int>(n);
    }
    int Write(const uint8_t*, uint32_t len) override
    {
        written += len;
        return static_cast<int>(len);
    }
    void SetReadTimeout(uint32_t ms) override { timeout_ = ms; }
    void SetRts(bool, uint32_t) override {}
    void Purge(uint32_t) override {}
    void Delay(uint32_t ms) override { clock_.now += ms; }
    uint32_t GetConnectionId() override { return connection_; }
    // As a server port: what is here of the host's input is taken in one
    // go (a serial line keeps none).
    uint32_t TakeRequestBytes(uint8_t* buf, uint32_t max) override
    {
        if (!takesRequests)
            return 0;
        const uint32_t n = std::min<uint32_t>(max, static_cast<uint32_t>(in_.size()));
        std::copy(in_.begin(), in_.begin() + n, buf);
        in_.erase(in_.begin(), in_.begin() + n);
        return n;
    }
    void ReturnRequestBytes(uint32_t connection, const uint8_t* buf, uint32_t len) override
    {
        if (connection == connection_)
            in_.insert(in_.begin(), buf, buf + len);
    }
    bool LeadByteOnReplies() override { return leadByte; }
    bool PurgeAfterError() override { return purgeAfterError; }

    bool Exhausted() const { return at_ >= end_ && in_.empty(); }
    // Set by an event chunk; the serving loop clears it.
    bool stop = false;
    bool reset = false;
    bool leadByte = false;
    bool purgeAfterError = false;
    bool takesRequests = false;
    uint64_t written = 0;

private:
    bool Fill(uint32_t len)
    {
        if (in_.empty())
            NextChunk();
        return in_.size() >= len;
    }
    void NextChunk()
    {
        // Pieces the host's own encoders make go out together, as one
        // chunk, up to the next byte that is no piece.
        while (at_ < end_ && *at_ >= 0xF5 && *at_ <= 0xF8)
            Piece();
        if (!in_.empty() || at_ >= end_)
            return;
        const uint8_t c = *at_++;
        size_t n = 0;
        if (c < 0xF0) {
            n = c;
        } else if (c == 0xF0) {
            if (end_ - at_ < 2) {
                at_ = end_;
                return;
            }
            n = static_cast<size_t>(at_[0] | at_[1] << 8);
            at_ += 2;
        } else if (c == 0xF1) {
            ++connection_;
        } else if (c == 0xF2) {
            failNext_ = true;
        } else if (c == 0xF3) {
            stop = true;
        } else if (c == 0xF4) {
            reset = true;
        }
        Take(n);
    }
    void Take(size_t n)
    {
        n = std::min<size_t>(n, static_cast<size_t>(end_ - at_));
        in_.insert(in_.end(), at_, at_ + n);
        at_ += n;
    }
    size_t Left() const { return static_cast<size_t>(end_ - at_); }
    uint8_t Next() { return at_ < end_ ? *at_++ : 0; }
    void Put(const uint8_t* p, size_t n) { in_.insert(in_.end(), p, p + n); }
    // 0xF5 command, argument, who (+ for 'T' a length and the data): a
    //   request header; who: bits 0-1 the code (level 2, level 1, the
    //   any-station identifier, a wrong code), bit 2 another station.
    // 0xF6 u16 length, payload: a block.
    // 0xF7: the sync.
    // 0xF8 type, operation, count, sizes, ordinal, u16 transaction: a
    //   control block in its block.
    void Piece()
    {
        const uint8_t kind = *at_++;
        if (kind == 0xF5) {
            const uint8_t command = Next();
            const uint8_t argument = Next();
            const uint8_t who = Next();
            size_t n = 0;
            if (command == kCmdData)
                n = std::min<size_t>(Next(), Left());
            static const char* kCodes[4] = {"2222", "1111", nullptr, "9999"};
            const char* code = kCodes[who & 3];
            const uint8_t* station = code == nullptr ? kAnyStationId
                                     : (who & 4) ? reinterpret_cast<const uint8_t*>("OTHER00001")
                                                 : reinterpret_cast<const uint8_t*>("QX-0000001");
            const uint16_t start = code == nullptr ? kAnyStationCrcStart : CodeCrcStart(code);
            uint8_t out[12 + 255 + 2];
            const uint32_t size = EncodeRequest(station, command, argument, at_, static_cast<uint32_t>(n), start, out,
                                                sizeof out);
            at_ += n;
            Put(out, size);
        } else if (kind == 0xF6) {
            size_t n = Next();
            n |= static_cast<size_t>(Next()) << 8;
            n = std::min(n, Left());
            std::vector<uint8_t> block(n + 6);
            Put(block.data(), EncodeXBlock(at_, static_cast<uint32_t>(n), block.data(), static_cast<uint32_t>(block.size())));
            at_ += n;
        } else if (kind == 0xF7) {
            Put(kXSync, kXSyncLength);
        } else {
            static const uint16_t kBlockSizes[8] = {0, 9, 10, 64, 1009, 4096, 32768, 65535};
            static const uint16_t kWindowSizes[8] = {0, 1, 100, 2000, 4096, 32768, 65518, 65535};
            XControlBlock c{};
            c.type = Next();
            c.operation = Next();
            c.count = Next();
            const uint8_t sizes = Next();
            c.blockSize = kBlockSizes[sizes & 7];
            c.windowSize = kWindowSizes[(sizes >> 3) & 7];
            c.ordinal = Next();
            c.transaction = Next();
            c.transaction = static_cast<uint16_t>(c.transaction | Next() << 8);
            uint8_t payload[kXControlAnswerSize];
            EncodeControlBlock(c, payload);
            uint8_t block[kXControlAnswerSize + 6];
            Put(block, EncodeXBlock(payload, sizeof payload, block, sizeof block));
        }
    }

    Clock& clock_;
    const uint8_t* at_;
    const uint8_t* end_;
    std::deque<uint8_t> in_;
    uint32_t timeout_ = 0;
    uint32_t connection_ = 1;
    bool failNext_ = false;
};

class Env : public XSessionEnv {
public:
    Env(Clock& clock, HostChannel& channel) : clock_(clock), channel_(channel) {}
    void GetContext(XLinkContext& c) override { c = ctx; }
    bool ShouldStop() override { return channel_.stop; }
    uint32_t NowMs() override { return clock_.now; }
    uint8_t WindowFault() override { return fault; }

    XLinkContext ctx;
    uint8_t fault = 0;

private:
    Clock& clock_;
    HostChannel& channel_;
};

uint16_t Le16(const std::string& s, size_t i)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(s[i]) | static_cast<uint8_t>(s[i + 1]) << 8);
}

// Request records over a small register map, as the record layer answers
// them: XSingle kind 2 reads and writes registers, XPacket method 5
// answers 'V' and 'W', method 99 a long pattern (windows), anything else
// 'k'. A compressed answer keeps its bytes (the session's handling of the
// flag is what is looked at).
class Service : public XRequestService {
public:
    uint8_t CheckLogin(const XLoginRecord* login) override
    {
        if (login != nullptr)
            return std::memcmp(login->user, "operator", 8) == 0 ? 0 : XResultLogin;
        return requireLogin ? XResultLogin : 0;
    }
    static bool Next(SpoolBuffer& in, std::string* rec)
    {
        uint8_t head[4];
        if (in.Read(head, 4) != 4)
            return false;
        const uint16_t len = static_cast<uint16_t>(head[0] | head[1] << 8);
        if (static_cast<uint16_t>(~len) != static_cast<uint16_t>(head[2] | head[3] << 8))
            std::abort();  // the session stores only records whose head checks
        rec->assign(len, '\0');
        return in.Read(rec->data(), len) == len;
    }
    uint8_t ProcessRequest(XRequestInfo& info, SpoolBuffer& in, SpoolBuffer& out) override
    {
        if (in.Size() > kXMaxRequestBytes || info.level == AccessNone || out.Size() != 0)
            std::abort();
        for (uint32_t r = 0; r < info.records; ++r) {
            std::string rec;
            if (!Next(in, &rec))
                return XResultSpool;
            if (info.control->type == kXTypeSingle) {
                if (rec.size() < 10 || rec[1] != 2)
                    continue;
                if (rec[0] & 1)
                    info.compressAnswer = true;
                const uint16_t count = std::min<uint16_t>(Le16(rec, 6), 2000);
                std::string answer = rec.substr(0, 10);
                for (uint16_t i = 0; i < count; ++i)
                    answer += regs[Key(rec, i)];
                if (answer.size() > kXMaxRecordLength - 4)
                    return XResultSpool;
                const uint16_t l = static_cast<uint16_t>(answer.size());
                const XBlockHead h = MakeRecordHead(l);
                if (out.Write(&h, 4) != 4 || out.Write(answer.data(), l) != l)
                    return XResultSpool;
            } else {
                if (rec.size() < 4)
                    return XResultMethod;
                if (rec[0] & 1)
                    info.compressAnswer = true;
                const uint8_t method = static_cast<uint8_t>(rec[1]);
                const uint8_t operation = static_cast<uint8_t>(rec[2]);
                std::string answer;
                if (method == 5 && operation == 86)
                    answer = std::string("V\0\0\x03\x00\x00\x08\x02\x50\x00\xA4\x01\x28\x00\x01", 15);
                else if (method == 5 && operation == 87)
                    answer = std::string("W\0\0\x00\xE1\xF5\x05", 7);
                else if (method == 99)
                    for (uint32_t i = 0; i < bigSize; ++i)
                        answer += static_cast<char>((i * 7 + i / 251) & 0xFF);
                else
                    return XResultMethod;
                if (out.Write(answer.data(), static_cast<uint32_t>(answer.size())) != answer.size())
                    return XResultSpool;
            }
        }
        return 0;
    }
    uint8_t ExecuteDownload(XRequestInfo& info, SpoolBuffer& in, SpoolBuffer&) override
    {
        if (in.Size() > kXMaxRequestBytes || info.level != AccessWrite)
            std::abort();
        for (uint32_t r = 0; r < info.records; ++r) {
            std::string rec;
            if (!Next(in, &rec))
                return XResultSpool;
            if (rec.size() < 10 || rec[1] != 2)
                return XResultNoApp;
            const uint16_t count = Le16(rec, 6);
            if (count == 0)
                return XResultWriteFailed;
            const size_t each = (rec.size() - 10) / count;
            for (uint16_t i = 0; i < count && i < 256; ++i)
                regs[Key(rec, i)] = rec.substr(10 + i * each, each);
        }
        return 0;
    }
    bool CompressAnswer(SpoolBuffer&) override { return compress; }
    uint8_t EnterCommandMode() override { return commandModeCode; }

    static uint32_t Key(const std::string& rec, uint16_t i)
    {
        return static_cast<uint32_t>(static_cast<uint8_t>(rec[2])) << 24 |
               static_cast<uint32_t>(static_cast<uint8_t>(rec[3])) << 16 |
               static_cast<uint16_t>(Le16(rec, 4) + i);
    }

    std::map<uint32_t, std::string> regs;
    uint32_t bigSize = 0;
    bool requireLogin = false;
    bool compress = false;
    uint8_t commandModeCode = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::FuzzRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kSettingsBytes)
        return 0;
    qx::fuzz::FuzzRoot();
    const uint8_t s0 = data[0];
    const uint8_t s1 = data[1];
    const uint8_t s2 = data[2];
    const uint8_t s3 = data[3];

    Clock clock;
    HostChannel channel(clock, data + kSettingsBytes, size - kSettingsBytes);
    Env env(clock, channel);
    Service service;

    XLinkContext& ctx = env.ctx;
    std::memcpy(ctx.station, "QX-0000001", kStationIdLength);
    std::memcpy(ctx.access.level1Code, "1111", 4);
    std::memcpy(ctx.access.level2Code, "2222", 4);
    ctx.network = (s0 & 0x01) != 0;
    ctx.skipStationCheck = (s0 & 0x02) != 0;
    ctx.access.securityMode = (s0 >> 2) & 3;
    ctx.access.switchOn = (s0 & 0x10) != 0;
    ctx.access.localPort = (s0 & 0x20) != 0;
    channel.leadByte = (s0 & 0x40) != 0;
    channel.purgeAfterError = (s0 & 0x80) != 0;
    // A network port hands its requests over whole.
    channel.takesRequests = ctx.network;
    ctx.receiveTimeoutMs = 2000;
    ctx.firstWaitMs = (s1 & 0x80) ? 10 : 2000;
    ctx.blockTimeoutMs = 500;
    ctx.syncTimeoutMs = 1000;
    ctx.responseDelayMs = s1 & 0x01 ? 5 : 0;
    ctx.keyOffDelayMs = s1 & 0x02 ? 300 : 0;
    static const uint16_t kOverrides[4] = {0, 10, 512, 32768};
    ctx.windowOverride = kOverrides[(s1 >> 2) & 3];
    ctx.blockOverride = kOverrides[(s1 >> 4) & 3];
    service.requireLogin = (s1 & 0x40) != 0;
    env.fault = s2 % 16;
    service.compress = (s2 & 0x10) != 0;
    service.commandModeCode = (s2 & 0x20) ? XResultAccess : 0;
    static const uint32_t kSizes[8] = {0, 1, 100, 4000, 32759, 32760, 70000, 100000};
    service.bigSize = kSizes[s3 & 7];
    service.regs[0x01020000] = std::string("\x01\x02\x03\x04", 4);
    service.regs[0x01020001] = std::string("\x05\x06", 2);

    {
        CqxSession session(channel, env, service);
        session.SetSpoolDir("\\Comm-1");
        for (uint32_t pass = 0; pass < kMaxPasses && !channel.Exhausted(); ++pass) {
            if (channel.reset) {
                channel.reset = false;
                session.RequestReset();
            }
            channel.stop = false;
            session.ServeRequests();
            // A pass leaves nothing in the spools.
            if (session.InBuff().Size() != 0 || session.OutBuff().Size() != 0)
                std::abort();
        }
    }
    return 0;
}
