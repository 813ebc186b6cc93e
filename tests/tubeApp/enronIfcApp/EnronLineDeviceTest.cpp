// The Enron interface of the device program on a serial line: an Enron host
// on a pseudo-terminal reads the hourly archive and the event batches of an
// orifice meter run and acknowledges them, over Modbus RTU and ASCII, with
// the line in RS-232 and in RS-485 mode, at a slave address of the site's
// (another unit id is not answered).
// The meter run and the interface are set up by a host over the own
// protocol, as a site does; what the Enron host reads is what the app
// serves over the own protocol too.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "process/LineDevice.h"
#include "support/PtyPair.h"

namespace qx::proctest {
namespace {

constexpr uint8_t kRun = 4;
constexpr uint8_t kEnron = 5;
constexpr uint8_t kSlave = 17;

enum class Framing { Rtu, Ascii };
struct LineCase {
    Framing framing;
    uint8_t interfaceMode;  // 0 RS-232, 1 RS-485
};

// An Enron host on the master end of the pty, framing its requests as a
// Modbus host does (RTU: CRC-16 seeded 0xFFFF, low byte first; ASCII: ':',
// hexadecimal, LRC, CR LF), written from the Modbus standard alone.
class EnronHost {
public:
    EnronHost(qx::test::PtyPair& pty, Framing framing) : pty_(pty), framing_(framing) {}

    // The PDU of the answer to a request PDU (function first), or nothing.
    // A host waits a while after an answer before it asks again, and asks
    // again when no answer came (a slave's line may be reopening).
    std::optional<std::string> Ask(const std::string& pdu, int tries = 3, uint8_t unit = kSlave)
    {
        for (int t = 0; t < tries; ++t) {
            std::this_thread::sleep_for(100ms);
            Drain();
            if (!pty_.write(Frame(std::string(1, static_cast<char>(unit)) + pdu)))
                return std::nullopt;
            if (std::optional<std::string> a = Receive(2000))
                return a;
        }
        return std::nullopt;
    }
    // Any bytes at all on the line within ms after a read addressed to unit.
    bool AnyAnswerAt(uint8_t unit, int ms)
    {
        std::this_thread::sleep_for(100ms);
        Drain();
        if (!pty_.write(Frame(std::string(1, static_cast<char>(unit)) + Pdu(3, 7008, 1))))
            return false;
        return !pty_.read(1, ms).empty();
    }
    // The data bytes of a read (function 3) of quantity from start.
    std::optional<std::string> Read(uint16_t start, uint16_t quantity)
    {
        const std::optional<std::string> a = Ask(Pdu(3, start, quantity));
        if (!a || a->size() < 2 || (*a)[0] != 3 || a->size() != 2u + static_cast<unsigned char>((*a)[1]))
            return std::nullopt;
        return a->substr(2);
    }
    bool WriteRegister(uint16_t reg, uint16_t value)
    {
        const std::string pdu = Pdu(6, reg, value);
        const std::optional<std::string> a = Ask(pdu);
        return a && *a == pdu;
    }

private:
    static std::string Pdu(uint8_t fn, uint16_t a, uint16_t b)
    {
        return std::string{static_cast<char>(fn), static_cast<char>(a >> 8), static_cast<char>(a),
                           static_cast<char>(b >> 8), static_cast<char>(b)};
    }
    static uint8_t Lrc(const std::string& b)
    {
        uint8_t sum = 0;
        for (unsigned char c : b)
            sum = static_cast<uint8_t>(sum + c);
        return static_cast<uint8_t>(-sum);
    }
    std::string Frame(const std::string& adu) const
    {
        if (framing_ == Framing::Rtu)
            return WithModbusCrc(adu);
        std::string text = ":";
        char hex[3];
        for (unsigned char c : adu + static_cast<char>(Lrc(adu))) {
            std::snprintf(hex, sizeof hex, "%02X", c);
            text += hex;
        }
        return text + "\r\n";
    }
    void Drain() { pty_.read(4096, 0); }
    // One answer of this slave within ms: its PDU.
    std::optional<std::string> Receive(int ms)
    {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        std::string in;
        while (Clock::now() < until) {
            in += pty_.read(1, 20);
            if (framing_ == Framing::Ascii) {
                const size_t start = in.find(':');
                const size_t end = in.find("\r\n", start == std::string::npos ? 0 : start);
                if (start == std::string::npos || end == std::string::npos)
                    continue;
                std::string bytes;
                for (size_t i = start + 1; i + 1 < end; i += 2)
                    bytes += static_cast<char>(std::stoi(in.substr(i, 2), nullptr, 16));
                if (bytes.size() < 3 || Lrc(bytes.substr(0, bytes.size() - 1)) != static_cast<uint8_t>(bytes.back()) ||
                    bytes[0] != static_cast<char>(kSlave))
                    return std::nullopt;
                return bytes.substr(1, bytes.size() - 2);
            }
            if (in.size() < 5)
                continue;
            const unsigned char fn = static_cast<unsigned char>(in[1]);
            const size_t length = (fn & 0x80) ? 5 : fn == 3 ? 5u + static_cast<unsigned char>(in[2]) : 8;
            if (in.size() < length)
                continue;
            const std::string frame = in.substr(0, length);
            const uint16_t c = ModbusCrc(frame.substr(0, length - 2));
            if (static_cast<unsigned char>(frame[length - 2]) != (c & 0xFF) ||
                static_cast<unsigned char>(frame[length - 1]) != (c >> 8) || frame[0] != static_cast<char>(kSlave))
                return std::nullopt;
            return frame.substr(1, length - 3);
        }
        return std::nullopt;
    }

    qx::test::PtyPair& pty_;
    Framing framing_;
};

float BigFloat(const std::string& b, size_t at)
{
    const uint32_t bits = (uint32_t{static_cast<unsigned char>(b.at(at))} << 24) |
                          (uint32_t{static_cast<unsigned char>(b.at(at + 1))} << 16) |
                          (uint32_t{static_cast<unsigned char>(b.at(at + 2))} << 8) |
                          static_cast<unsigned char>(b.at(at + 3));
    float f = 0;
    std::memcpy(&f, &bits, 4);
    return f;
}

class EnronLineDeviceTest : public qx::test::TempRootTest, public ::testing::WithParamInterface<LineCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        WriteLineSite(root, {{4, "Dir = \\AGA3-1"}, {105, "Dir = \\Enron-1"}}, pty.slavePath());
    }
    qx::test::PtyPair pty;
};

TEST_P(EnronLineDeviceTest, AnEnronHostReadsTheHourlyArchiveAndTheEventsOnTheLine)
{
    const LineCase c = GetParam();
    LineDevice d(root);
    ASSERT_TRUE(d.ok()) << d.Log();
    // The interface: its slave on COM1:, the device bound to the orifice run.
    ASSERT_TRUE(d.WriteU8(kEnron, 0, 1, c.interfaceMode));
    ASSERT_TRUE(d.WriteText(kEnron, 3, 3, "COM1:"));
    ASSERT_EQ(d.Text(kEnron, 3, 3), "COM1:");
    ASSERT_TRUE(d.WriteU8(kEnron, 0, 11, kSlave));
    ASSERT_TRUE(d.WriteU8(kEnron, 0, 6, c.framing == Framing::Rtu ? 5 : 1));
    ASSERT_TRUE(d.WriteU8(kEnron, 104, 4, kRun));
    // The run: its totals reset (the log period closes: an hourly record),
    // two values logged (events 50).
    ASSERT_TRUE(d.WriteU8(kRun, 0, 1, 1));
    for (float v : {12.5f, 13.5f})
        ASSERT_TRUE(d.Write(kRun, 3, 67, BytesF32(v)));
    ASSERT_TRUE(WaitUntil([&] { return d.Value<float>(kEnron, 106, 2).value_or(0.0f) >= 2.0f; }, 30s)) << d.Log();
    // The newest hourly record as the app serves it over the own protocol
    // (fields in the stored order, the date last), once it is written.
    std::string own;
    ASSERT_TRUE(WaitUntil([&] {
        const float p = d.Value<float>(kEnron, 106, 1).value_or(0.0f);
        if (p < 1.0f || !d.WriteU16(kEnron, 105, 7, static_cast<uint16_t>(p)))
            return false;
        const std::optional<std::string> r = d.Read(kEnron, 157, 0);
        if (!r || r->size() != 36)
            return false;
        own.assign(r->rbegin(), r->rend());
        return BigFloat(own, 0) != 0.0f;
    }, 30s)) << d.Log();

    EnronHost host(pty, c.framing);
    // The hourly archive pointer (7008, a float), then its record.
    std::optional<std::string> pointerBytes;
    ASSERT_TRUE(WaitUntil([&] { return (pointerBytes = host.Read(7008, 1)) && pointerBytes->size() == 4; }, 30s))
        << d.Log();
    const float pointer = BigFloat(*pointerBytes, 0);
    ASSERT_GE(pointer, 1.0f);
    EXPECT_FLOAT_EQ(pointer, d.Value<float>(kEnron, 106, 1).value_or(-1.0f));
    // Only its own unit id is answered.
    EXPECT_FALSE(host.AnyAnswerAt(kSlave + 1, 1500));
    const std::optional<std::string> hourly = host.Read(702, static_cast<uint16_t>(pointer));
    ASSERT_TRUE(hourly) << d.Log();
    ASSERT_EQ(hourly->size(), 36u);
    EXPECT_GT(BigFloat(*hourly, 0), 10100.0f) << "the date MMDDYY first";
    EXPECT_EQ(*hourly, own) << "the record the app serves";

    // The events, oldest first: the two values logged among them.
    const std::optional<std::string> batch = host.Read(32, 1);
    ASSERT_TRUE(batch) << d.Log();
    ASSERT_GE(batch->size(), 40u);
    ASSERT_EQ(batch->size() % 20, 0u);
    std::vector<float> values;
    for (size_t e = 0; e + 20 <= batch->size(); e += 20) {
        EXPECT_EQ(static_cast<unsigned char>((*batch)[e]), 0x02) << e;
        EXPECT_EQ(static_cast<unsigned char>((*batch)[e + 1]), 0x08) << e;
        values.push_back(BigFloat(*batch, e + 16));
    }
    EXPECT_NE(std::find(values.begin(), values.end(), 12.5f), values.end());
    EXPECT_NE(std::find(values.begin(), values.end(), 13.5f), values.end());
    EXPECT_LT(std::find(values.begin(), values.end(), 12.5f), std::find(values.begin(), values.end(), 13.5f));
    // Acknowledged: none unread, the next batch empty; a new event comes next.
    ASSERT_TRUE(host.WriteRegister(32, 1));
    ASSERT_TRUE(WaitUntil([&] { return d.Value<float>(kEnron, 106, 2) == 0.0f; }, 10s));
    ASSERT_TRUE(d.Write(kRun, 3, 67, BytesF32(14.5f)));
    ASSERT_TRUE(WaitUntil([&] { return d.Value<float>(kEnron, 106, 2).value_or(0.0f) >= 1.0f; }, 30s)) << d.Log();
    const std::optional<std::string> next = host.Read(32, 1);
    ASSERT_TRUE(next);
    ASSERT_EQ(next->size(), 20u);
    EXPECT_FLOAT_EQ(BigFloat(*next, 16), 14.5f);
}

INSTANTIATE_TEST_SUITE_P(Lines, EnronLineDeviceTest,
                         ::testing::Values(LineCase{Framing::Rtu, 0}, LineCase{Framing::Rtu, 1},
                                           LineCase{Framing::Ascii, 0}, LineCase{Framing::Ascii, 1}),
                         [](const ::testing::TestParamInfo<LineCase>& i) {
                             return std::string(i.param.framing == Framing::Rtu ? "Rtu" : "Ascii") +
                                    (i.param.interfaceMode == 0 ? "Rs232" : "Rs485");
                         });

}  // namespace
}  // namespace qx::proctest
