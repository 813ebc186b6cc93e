// The Ethernet-serial pass-through's mode 1 on outside bytes: a host's
// Modbus/TCP request turned into an RTU frame, and a serial line's bytes
// searched for the RTU answer that goes back with the request's header.
//
// First byte: the unit id the answer is looked for with; then a split
// point; the request is the bytes before it, the line's bytes the rest.
//
// Checks: a request converts only when it is exactly as long as its head
// says; the RTU frame is its unit id and PDU with a good CRC; an answer
// found is at least 4 bytes within the line, starts with the unit id, is as
// long as its function gives (the shortest its CRC closes for a function
// without a length), closes with its CRC, and goes back with the kept
// transaction id and its own length; the answer alone with a 0x00 after it
// is found as it is.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "commApp/Protocol/mbProtocol/MbCodec.h"
#include "commApp/Protocol/qxProtocol/qxXThruProtocol/XThruCodec.h"

namespace {

void Expect(bool ok)
{
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t unit = data[0];
    const size_t split = std::min<size_t>(data[1], size - 2);
    const uint8_t* request = data + 2;
    const uint8_t* line = request + split;
    const uint32_t lineLength = static_cast<uint32_t>(size - 2 - split);

    XThruMbap kept;
    std::vector<uint8_t> rtu;
    if (XThruMbapToRtu(request, static_cast<uint32_t>(split), &kept, &rtu)) {
        uint16_t length = 0;
        Expect(XThruHeadLength(request, &length) && split == kXThruMbapHead + length);
        Expect(rtu.size() == length + 2u && MbRtuCrcOk(rtu.data(), static_cast<uint32_t>(rtu.size())));
        Expect(std::memcmp(rtu.data(), request + kXThruMbapHead, length) == 0 && kept.unit == request[kXThruMbapHead]);
    } else {
        kept.transaction = 0x1234;
        kept.unit = unit;
    }
    const XThruAnswer a = XThruFindAnswer(line, lineLength, kept.unit);
    if (a.offset >= 0) {
        const uint32_t at = static_cast<uint32_t>(a.offset);
        const uint32_t n = a.length;
        Expect(n >= kXThruMinAnswer && at + n <= lineLength && line[at] == kept.unit && MbRtuCrcOk(line + at, n));
        const uint32_t given = MbRtuAnswerLength(line + at, lineLength - at);
        if (given != kRtuLengthUnknown) {
            Expect(n == given);
        } else {
            for (uint32_t k = kXThruMinAnswer; k < n; ++k)
                Expect(!MbRtuCrcOk(line + at, k));
        }
        const std::vector<uint8_t> mbap = XThruRtuToMbap(kept, line + at, n);
        Expect(mbap.size() == kXThruMbapHead + n - 2);
        const MbapFields f = MbapRead(mbap.data());
        Expect(f.transaction == kept.transaction && f.length == n - 2);
        Expect(std::memcmp(mbap.data() + kXThruMbapHead, line + at, n - 2) == 0);
        // The answer with a 0x00 after it is found as it is.
        std::vector<uint8_t> alone(line + at, line + at + n);
        alone.push_back(0);
        const XThruAnswer b = XThruFindAnswer(alone.data(), static_cast<uint32_t>(alone.size()), kept.unit);
        Expect(b.offset == 0 && b.length == n);
    }
    return 0;
}
