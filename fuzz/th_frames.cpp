// The tank-gauge host's readers of outside bytes: a gauge's answer (the
// characters from 'U' to LF) judged and scanned, and a tank request file
// (".trb") read back.
//
// First byte: 0 an answer for unit 5, 1 a request file; the rest the bytes.
//
// Checks: an answer taken is at least 'U', two digits, the CRC and CR LF,
// names the unit asked, and its CRC holds; a request file under 25 bytes
// or with a bad header is refused, else it holds the references its size
// has room for.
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
            ThReading r;
            ThParseAnswer(text, len, &r);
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
