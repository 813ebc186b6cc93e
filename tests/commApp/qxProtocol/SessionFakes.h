// Fakes the own protocol's session runs on in tests: a port fed from a
// byte queue on a clock that only moves when a read waits in vain, the
// protocol's side (context, traces, logs) and request records over a small
// register map. The host side of an exchange is built with the host test
// client's frame helpers, which know nothing of the device's classes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commApp/Protocol/qxProtocol/QxSession.h"
#include "qxPort/qxPort.h"
#include "support/QxHostClient.h"
#include "support/TempRoot.h"

namespace qx::test {

struct FakeClock {
    uint32_t now = 1000;
    // A wait of 0 ms still moves the clock by 1, so a loop that polls without a timeout reaches
    // its deadline in the end.
    void Advance(uint32_t ms) { now += ms ? ms : 1; }
};

class FakePort : public CPort {
public:
    explicit FakePort(FakeClock& clock) : clock_(clock) {}

    bool Open(const char*) override { return true; }
    bool IsReady() override { return true; }
    void Close() override {}
    void SetReadTimeout(uint32_t ms) override { timeout = ms; }
    int ReadByte() override
    {
        if (!Fill(1)) {
            clock_.Advance(timeout);
            return -1;
        }
        const uint8_t b = in.front();
        in.pop_front();
        return b;
    }
    // The result of Fill is not needed, since the loop takes what is there. With 4 bytes queued
    // and 10 wanted it returns 4 and moves the clock by one timeout, and the host gets no further
    // turn within the call.
    int ReadBlock(uint8_t* buf, uint32_t len) override
    {
        Fill(len);
        uint32_t n = 0;
        while (n < len && !in.empty()) {
            buf[n++] = in.front();
            in.pop_front();
        }
        if (n < len)
            clock_.Advance(timeout);
        return static_cast<int>(n);
    }
    int Write(const uint8_t* buf, uint32_t len) override
    {
        out.append(reinterpret_cast<const char*>(buf), len);
        return static_cast<int>(len);
    }
    void Delay(uint32_t ms) override { clock_.now += ms; }
    void Purge(uint32_t flags) override
    {
        // Counted only: the queue keeps its bytes, so input that a test has fed survives a purge.
        purges += (flags & kPurgeRxClear) ? 1 : 0;
    }
    void SetRts(bool on, uint32_t) override { rtsChanges += on ? 1 : 0; }
    bool IsNetwork() override { return network; }
    bool IsUsbLink() override { return usb; }
    uint32_t GetConnectionId() override { return connection; }
    // A network port hands the session what is here of a request in one
    // go; a serial line keeps none.
    uint32_t TakeRequestBytes(uint8_t* buf, uint32_t max) override
    {
        if (!network)
            return 0;
        // Does not go through Fill, so an empty queue gives 0 without a turn for the host and
        // without moving the clock.
        const uint32_t n = std::min<uint32_t>(max, static_cast<uint32_t>(in.size()));
        std::copy(in.begin(), in.begin() + n, buf);
        in.erase(in.begin(), in.begin() + n);
        return n;
    }
    void ReturnRequestBytes(uint32_t id, const uint8_t* buf, uint32_t len) override
    {
        // The bytes go back to the front, so the next read sees them in their old order. After a
        // change of connection they are dropped, as they belong to the former client.
        if (id == connection)
            in.insert(in.begin(), buf, buf + len);
    }

    void Feed(const std::string& bytes)
    {
        for (unsigned char c : bytes)
            in.push_back(c);
    }
    // Everything written since the last call.
    std::string Take()
    {
        std::string s;
        s.swap(out);
        return s;
    }

    std::deque<uint8_t> in;
    std::string out;
    uint32_t timeout = 0;
    bool network = true;
    bool usb = false;
    uint32_t connection = 1;
    int purges = 0;
    int rtsChanges = 0;
    // Called when a read finds no input: the host's turn (it may look at
    // out and feed its next request).
    std::function<void()> onIdle;

private:
    // The host speaks only when the line is quiet: a read that finds part
    // of what it wants gets that part (as after a pause), not more.
    bool Fill(uint32_t len)
    {
        if (in.empty() && onIdle) {
            auto f = onIdle;
            // Runs the copy, so the callback may assign a new onIdle while it is still running.
            f();
        }
        return in.size() >= len;
    }
    FakeClock& clock_;
};

// What the session reports is kept in public fields, and what it asks for is read from them at
// each call. A test can therefore change ctx, stop or fault between passes, or during one from
// onIdle.
class FakeEnv : public XSessionEnv {
public:
    explicit FakeEnv(FakeClock& clock) : clock_(clock)
    {
        std::memcpy(ctx.station, "QX-0000001", kStationIdLength);
        std::memcpy(ctx.access.level1Code, "1111", 4);
        std::memcpy(ctx.access.level2Code, "2222", 4);
        ctx.receiveTimeoutMs = 2000;
        ctx.firstWaitMs = 2000;
        ctx.blockTimeoutMs = 500;
        ctx.syncTimeoutMs = 1000;
        ctx.network = true;
        ctx.skipStationCheck = false;
    }
    void GetContext(XLinkContext& c) override { c = ctx; }
    bool ShouldStop() override { return stop; }
    uint32_t NowMs() override { return clock_.now; }
    void SetAnnunciator(uint8_t code) override { annunciator = code; }
    void Trace(uint32_t direction, const uint8_t* data, uint32_t len) override
    {
        traces.push_back({direction, std::string(reinterpret_cast<const char*>(data), len)});
    }
    void CommLog(const char* line) override { commLog.push_back(line); }
    bool CommLogOn() override { return commLogOn; }
    void RequestServed(bool withError) override
    {
        ++served;
        // A request with an error counts in both served and errors.
        errors += withError ? 1 : 0;
    }
    void PortFailed() override { ++portFailures; }
    void ConnectionChanged() override { ++connectionChanges; }
    uint8_t WindowFault() override { return fault; }

    struct TraceLine {
        uint32_t direction;
        std::string bytes;
    };
    XLinkContext ctx;
    bool stop = false;
    uint8_t annunciator = 0;
    uint8_t fault = 0;
    std::vector<TraceLine> traces;
    std::vector<std::string> commLog;
    bool commLogOn = true;
    int served = 0;
    int errors = 0;
    int portFailures = 0;
    int connectionChanges = 0;

private:
    FakeClock& clock_;
};

// Register records over a map of register values (the real record layer
// comes with the protocol class). Method 5 operations 86/87 answer 'V'/'W';
// method 99 answers bigSize bytes of a pattern.
class FakeService : public XRequestService {
public:
    // Packs the three numbers into one key without overlap: 1, 2, 3 give 0x01020003. The casts
    // come before the shifts, as an app of 128 or more shifted by 24 does not fit a signed int.
    static uint32_t Key(uint8_t app, uint8_t array, uint16_t index)
    {
        return static_cast<uint32_t>(app) << 24 | static_cast<uint32_t>(array) << 16 | index;
    }
    void SetRegister(uint8_t app, uint8_t array, uint16_t index, const std::string& value)
    {
        regs[Key(app, array, index)] = value;
    }
    // An unknown register gives an empty string, so a read across a gap returns fewer value bytes
    // and no error.
    std::string GetRegister(uint8_t app, uint8_t array, uint16_t index)
    {
        auto it = regs.find(Key(app, array, index));
        return it == regs.end() ? std::string() : it->second;
    }
    // 7 * i alone repeats every 256 bytes. Adding i / 251 breaks that (byte 0 is 0, byte 256 is
    // 1), so blocks that are lost, repeated or swapped show up in a comparison.
    static std::string Pattern(uint32_t n)
    {
        std::string s(n, '\0');
        for (uint32_t i = 0; i < n; ++i)
            s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
        return s;
    }

    // Without a login record the result depends on requireLogin. With one, a wrong user or
    // password is refused even when no login is required. Both are compared as whole 32-byte
    // fields, padding included, with those at offsets 1 and 33 of the record the host client
    // builds.
    uint8_t CheckLogin(const XLoginRecord* login) override
    {
        ++loginChecks;
        if (login != nullptr) {
            sawLogin = true;
            const std::string expect = QxHostClient::LoginRecord(user, password);
            const bool good = std::memcmp(login->user, expect.data() + 1, 32) == 0 &&
                              std::memcmp(login->password, expect.data() + 33, 32) == 0;
            return good ? 0 : XResultLogin;
        }
        return requireLogin ? XResultLogin : 0;
    }
    // The next record of a request (its head read past); false when the
    // spool ends first.
    static bool NextRecord(SpoolBuffer& in, std::string* rec)
    {
        // The first two bytes are the length, low byte first. The next head follows right after
        // the payload, so the whole record has to be read to stay in step.
        uint8_t head[4];
        if (in.Read(head, 4) != 4)
            return false;
        const uint16_t len = static_cast<uint16_t>(head[0] | head[1] << 8);
        rec->assign(len, '\0');
        return in.Read(rec->data(), len) == len;
    }
    // Answers the records in turn. A single-type record has app, array, index and count in bytes 2
    // to 7 and gets back its first 10 bytes with the values behind them; one that is shorter than
    // 10 bytes or has no 2 in byte 1 is passed over without an answer. Otherwise method and
    // operation pick the answer, and an unknown method ends the request with an error.
    uint8_t ProcessRequest(XRequestInfo& info, SpoolBuffer& in, SpoolBuffer& out) override
    {
        ++processed;
        lastRecords = info.records;
        for (uint32_t r = 0; r < info.records; ++r) {
            std::string rec;
            if (!NextRecord(in, &rec))
                return XResultSpool;
            if (info.control->type == kXTypeSingle) {
                if (rec.size() < 10 || rec[1] != 2)
                    continue;
                if (rec[0] & 1)
                    info.compressAnswer = true;
                const uint8_t app = static_cast<uint8_t>(rec[2]);
                const uint8_t array = static_cast<uint8_t>(rec[3]);
                const uint16_t index = static_cast<uint16_t>(static_cast<uint8_t>(rec[4]) | static_cast<uint8_t>(rec[5]) << 8);
                const uint16_t count = static_cast<uint16_t>(static_cast<uint8_t>(rec[6]) | static_cast<uint8_t>(rec[7]) << 8);
                std::string values;
                for (uint16_t i = 0; i < count; ++i)
                    values += GetRegister(app, array, static_cast<uint16_t>(index + i));
                std::string answer = rec.substr(0, 10) + values;
                const uint16_t l = static_cast<uint16_t>(answer.size());
                // Length and its complement, low byte first: ten floats make 10 + 40 = 50, so the
                // head is 32 00 CD FF. The answers in the other branch are written without a head.
                const uint8_t h[4] = {static_cast<uint8_t>(l), static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(~l),
                                      static_cast<uint8_t>(~l >> 8)};
                if (out.Write(h, 4) != 4 || out.Write(answer.data(), l) != l)
                    return XResultSpool;
            } else {
                if (rec.size() < 4)
                    return XResultMethod;
                const uint8_t method = static_cast<uint8_t>(rec[1]);
                const uint8_t operation = static_cast<uint8_t>(rec[2]);
                std::string answer;
                if (method == 5 && operation == 86)
                    answer = std::string("V\0\0\x03\x00\x00\x08\x02\x50\x00\xA4\x01\x28\x00\x01", 15);
                else if (method == 5 && operation == 87)
                    answer = std::string("W\0\0", 3) + std::string("\x00\xE1\xF5\x05", 4);
                else if (method == 99)
                    answer = Pattern(bigSize);
                else
                    return XResultMethod;
                if (!answer.empty() && out.Write(answer.data(), static_cast<uint32_t>(answer.size())) != answer.size())
                    return XResultSpool;
            }
        }
        return 0;
    }
    uint8_t ExecuteDownload(XRequestInfo& info, SpoolBuffer& in, SpoolBuffer&) override
    {
        ++downloads;
        for (uint32_t r = 0; r < info.records; ++r) {
            std::string rec;
            if (!NextRecord(in, &rec))
                return XResultSpool;
            if (rec.size() < 10 || rec[1] != 2)
                return XResultNoApp;
            const uint8_t app = static_cast<uint8_t>(rec[2]);
            const uint8_t array = static_cast<uint8_t>(rec[3]);
            const uint16_t index = static_cast<uint16_t>(static_cast<uint8_t>(rec[4]) | static_cast<uint8_t>(rec[5]) << 8);
            const uint16_t count = static_cast<uint16_t>(static_cast<uint8_t>(rec[6]) | static_cast<uint8_t>(rec[7]) << 8);
            if (count == 0)
                return XResultWriteFailed;
            // The value size is not sent but follows from the record: 14 bytes with a count of 2
            // give (14 - 10) / 2 = 2 bytes each. A count of 0 has to be turned away before this
            // division.
            const uint32_t each = (static_cast<uint32_t>(rec.size()) - 10u) / count;
            for (uint16_t i = 0; i < count; ++i)
                SetRegister(app, array, static_cast<uint16_t>(index + i), rec.substr(10 + i * each, each));
        }
        return 0;
    }
    uint8_t EnterCommandMode() override
    {
        ++commandModes;
        return 0;
    }

    std::map<uint32_t, std::string> regs;
    uint32_t bigSize = 100000;
    bool requireLogin = false;
    std::string user = "operator";
    std::string password = "s3cret-pass";
    bool sawLogin = false;
    int loginChecks = 0;
    int processed = 0;
    int downloads = 0;
    int commandModes = 0;
    uint32_t lastRecords = 0;
};

// Reads what the device wrote: echoed headers, reply frames and blocks.
class WireReader {
public:
    // Reading moves forward only past what has been accepted. A block that fails its checks gives
    // nullopt and leaves the position alone; a frame that fails has still used up its lead bytes.
    // The position never passes the end, so Left cannot wrap.
    explicit WireReader(std::string bytes) : s_(std::move(bytes)) {}
    bool AtEnd() const { return at_ >= s_.size(); }
    size_t Left() const { return s_.size() - at_; }
    // Skips 0xFF lead bytes; a frame of size bytes from 0x01 on.
    std::optional<std::string> Frame(size_t size, int* leadBytes = nullptr)
    {
        int lead = 0;
        while (at_ < s_.size() && static_cast<uint8_t>(s_[at_]) == 0xFF) {
            ++at_;
            ++lead;
        }
        if (leadBytes)
            *leadBytes = lead;
        if (Left() < size || s_[at_] != 1)
            return std::nullopt;
        std::string f = s_.substr(at_, size);
        at_ += size;
        return f;
    }
    // A block's payload, checked.
    std::optional<std::string> Block()
    {
        if (Left() < 4)
            return std::nullopt;
        const uint16_t n = Le16(at_);
        // The cast is needed because ~n is an int. A control block has n = 21, so its head holds
        // 0015 and FFEA, and with head and CRC it takes 21 + 6 = 27 bytes.
        if (static_cast<uint16_t>(~n) != Le16(at_ + 2) || Left() < n + 6u)
            return std::nullopt;
        const std::string whole = s_.substr(at_, n + 4u);
        // The CRC covers the head as well as the payload and is stored low byte first.
        if (QxHostClient::Crc16(0, whole) != Le16(at_ + 4 + n))
            return std::nullopt;
        at_ += n + 6u;
        return whole.substr(4);
    }
    uint16_t Le16(size_t i) const
    {
        return static_cast<uint16_t>(static_cast<uint8_t>(s_[i]) | static_cast<uint8_t>(s_[i + 1]) << 8);
    }

private:
    std::string s_;
    size_t at_ = 0;
};

inline uint16_t Le16(const std::string& s, size_t i)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(s[i]) | static_cast<uint8_t>(s[i + 1]) << 8);
}
inline uint32_t Le32(const std::string& s, size_t i)
{
    return static_cast<uint32_t>(Le16(s, i)) | static_cast<uint32_t>(Le16(s, i + 2)) << 16;
}
inline std::string U16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
inline std::string F32(float v)
{
    std::string s(4, '\0');
    std::memcpy(s.data(), &v, 4);
    return s;
}

// The 21-byte control block a host sends.
inline std::string Control(uint8_t type, uint8_t operation, uint8_t count, uint16_t transaction = 0,
                           uint16_t blockSize = 0, uint16_t windowSize = 0, uint8_t ordinal = 0)
{
    // Type, operation and count are bytes 0 to 2; transaction, block size and window size follow
    // low byte first at 3, 5 and 7, the ordinal is at 9, and 11 zero bytes fill up to 21.
    std::string c{static_cast<char>(type), static_cast<char>(operation), static_cast<char>(count)};
    c += U16(transaction) + U16(blockSize) + U16(windowSize);
    c += static_cast<char>(ordinal);
    c += std::string(11, '\0');
    return c;
}

// A session over a fake port with the fakes, and host helpers.
class SessionTest : public ::testing::Test {
protected:
    // Members are built in the order declared below: the clock before the port and env that refer
    // to it, and the session after everything it uses. They are destroyed in reverse, so the
    // session goes first.
    SessionTest() : port(clock), env(clock), channel(&port), session(channel, env, service)
    {
        session.SetSpoolDir("\\Comm-1");
    }
    // The host's next requests: each time the device finds no input, the
    // next step feeds what it returns (it may look at port.out first).
    void Script(std::vector<std::function<std::string()>> steps)
    {
        steps_ = std::move(steps);
        next_ = 0;
        port.onIdle = [this] {
            // One step for each idle read. A step that returns an empty string uses up its turn
            // and lets that read time out, as do all idle reads once the steps have run out.
            if (next_ < steps_.size())
                port.Feed(steps_[next_++]());
        };
    }
    size_t StepsTaken() const { return next_; }

    QxHostClient Host(const std::string& code, const std::string& station = "QX-0000001")
    {
        QxHostClient::Options o;
        o.code = code;
        o.station = station;
        // No open descriptor is passed, because the client only builds frames here.
        return QxHostClient(-1, false, o);
    }
    // The level-2 host's 'X' header, sync and blocks.
    std::string XRequest(const std::string& control, const std::vector<std::string>& records,
                         const std::string& code = "2222", bool sync = true)
    {
        std::string s = Host(code).Header('X');
        if (sync)
            s += QxHostClient::Sync();
        if (!control.empty())
            s += QxHostClient::Block(control);
        for (const auto& r : records)
            s += QxHostClient::Block(r);
        return s;
    }
    // Runs one serving pass over what was fed (and what onIdle feeds).
    std::string Serve()
    {
        // The result holds what was written since the last Take, so output that a script step has
        // already taken is not in it.
        session.ServeRequests();
        return port.Take();
    }

    TempRoot root;
    FakeClock clock;
    FakePort port;
    FakeEnv env;
    FakeService service;
    CPortChannel channel;
    CqxSession session;

private:
    std::vector<std::function<std::string()>> steps_;
    size_t next_ = 0;
};

}  // namespace qx::test
