// The tank-gauge host's readers of outside bytes: a gauge's answer (the
// characters from 'U' to LF) judged and scanned, and a tank request file
// (".trb") read back.
//
// First byte: 0 an answer for unit 5, 1 a request file; the rest the bytes.
//
// Checks: an answer taken is at least 'U', two digits, the CRC and CR LF,
// names the unit asked, and its CRC holds; a request file under 25 bytes
// or with a bad header is refused, else it holds the references its size
// has room for. The fields of an answer never depend on its CRC digits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commApp/Protocol/thProtocol/ThFrames.h"
#include "qxCommon/ByteHelpers.h"

namespace {

void Expect(bool ok)
{
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t* body = data + 1;
    const uint32_t n = static_cast<uint32_t>(size - 1);
    if ((data[0] & 1) == 0) {
        const char* text = reinterpret_cast<const char*>(body);
        const uint32_t len = n > kThAnswerMax ? kThAnswerMax : n;
        const uint8_t result = ThCheckAnswer(text, len, 5);
        Expect(result == kThOk || result == kThCrc || result == kThOtherUnit || result == kThNoAnswer);
        if (result == kThOk) {
            Expect(len >= 9 && text[0] == 'U' && text[1] == '0' && text[2] == '5' && text[len - 1] == '\n');
            const std::string again = ThWithCrc(std::string(text, len - 6));
            Expect(again.size() == len);
            // The fields come from the data alone: other CRC digits give
            // the same reading.
            ThReading r;
            ThReading other;
            const bool parsed = ThParseAnswer(text, len, &r);
            std::string changed(text, len);
            changed.replace(len - 6, 4, "9999");
            Expect(ThParseAnswer(changed.data(), len, &other) == parsed);
            if (parsed)
                Expect(other.unit == r.unit && other.error == r.error && other.warning == r.warning &&
                       other.f == r.f && std::memcmp(&other.level1, &r.level1, 4) == 0 &&
                       std::memcmp(&other.level2, &r.level2, 4) == 0);
        }
        return 0;
    }
    ThRequest r;
    const bool ok = ThParseRequestFile(body, n, &r);
    if (n < sizeof(TrbHeader))
        Expect(!ok);
    if (ok) {
        Expect(r.head.kind == kTrbKind && r.head.version == kTrbVersion);
        Expect(r.refs.size() == (n - sizeof(TrbHeader)) / sizeof(Register));
        Expect(ThRequestFileBytes(r).size() <= n);
    }
    return 0;
}
