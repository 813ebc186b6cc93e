#include "commApp/Protocol/thProtocol/ThFrames.h"

#include <cstdio>
#include <cstring>

#include "qxCommon/ByteHelpers.h"

namespace {

// Characters of an answer besides its fields: 'U', two digits, four CRC
// digits, CR, LF.
constexpr uint32_t kAnswerFrame = 1 + 2 + 4 + 2;
// The CRC digits and CR LF behind the data.
constexpr uint32_t kAnswerTail = 4 + 2;

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

}  // namespace

bool ThParseRequestFile(const uint8_t* data, uint32_t size, ThRequest* out)
{
    if (data == nullptr || size < sizeof(TrbHeader))
        return false;
    TrbHeader h{};
    std::memcpy(&h, data, sizeof h);
    if (h.kind != kTrbKind || h.version != kTrbVersion)
        return false;
    out->head = h;
    const uint32_t n = (size - sizeof h) / sizeof(Register);
    out->refs.resize(n);
    if (n != 0)
        std::memcpy(out->refs.data(), data + sizeof h, n * sizeof(Register));
    return true;
}

std::string ThRequestFileBytes(const ThRequest& r)
{
    std::string b(reinterpret_cast<const char*>(&r.head), sizeof r.head);
    if (!r.refs.empty())
        b.append(reinterpret_cast<const char*>(r.refs.data()), r.refs.size() * sizeof(Register));
    return b;
}

std::string ThPollText(uint8_t unit)
{
    char t[16];
    std::snprintf(t, sizeof t, "U%02u?\r\n", static_cast<unsigned>(unit % 100));
    return t;
}

std::string ThWithCrc(const std::string& text)
{
    const uint16_t crc = Crc16Arc(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()));
    char t[8];
    std::snprintf(t, sizeof t, "%04X\r\n", static_cast<unsigned>(crc));
    return text + t;
}

uint8_t ThCheckAnswer(const char* text, uint32_t n, uint8_t unit)
{
    // Room for the unit's digits, the CRC and CR LF, or it is no answer.
    if (text == nullptr || n < kAnswerFrame || text[0] != 'U' || text[n - 2] != '\r' || text[n - 1] != '\n')
        return kThNoAnswer;
    const int d1 = text[1] - '0';
    const int d2 = text[2] - '0';
    if (d1 < 0 || d1 > 9 || d2 < 0 || d2 > 9)
        return kThNoAnswer;
    if (d1 * 10 + d2 != unit)
        return kThOtherUnit;
    uint32_t crc = 0;
    for (uint32_t i = n - kAnswerTail; i < n - 2; ++i) {
        const int h = HexDigit(text[i]);
        if (h < 0)
            return kThCrc;
        crc = crc << 4 | static_cast<uint32_t>(h);
    }
    const uint16_t own = Crc16Arc(reinterpret_cast<const uint8_t*>(text), static_cast<int>(n - kAnswerTail));
    return own == crc ? kThOk : kThCrc;
}

bool ThParseAnswer(const char* text, uint32_t n, ThReading* out)
{
    // The fields come from the data alone: the CRC digits and CR LF are
    // cut off first, or a warning "W0" followed by the CRC "0017" would
    // read as warning 17.
    if (text == nullptr || n < kAnswerFrame)
        return false;
    const uint32_t data = n - kAnswerTail;
    char buf[kThAnswerMax + 1] = {};
    std::memcpy(buf, text, data < kThAnswerMax ? data : kThAnswerMax);
    ThReading r;
    if (std::sscanf(buf, "U%02dD%fD%fF%dE%dW%d", &r.unit, &r.level1, &r.level2, &r.f, &r.error, &r.warning) == 6) {
        *out = r;
        return true;
    }
    r = ThReading{};
    if (std::sscanf(buf, "U%02dD%fF%dE%dW%d", &r.unit, &r.level1, &r.f, &r.error, &r.warning) == 5) {
        r.level2 = -1.0f;
        *out = r;
        return true;
    }
    return false;
}
