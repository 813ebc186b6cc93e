// The request framing of the TCP server port: how much of a connection's
// bytes is one whole request, for Modbus/TCP (the MBAP header) and the own
// protocol (header, sync, blocks). The first byte picks the framing ('m'
// Modbus/TCP, anything else the own protocol); the rest is a connection's
// input, consumed as the server port does.
#include <cstdint>
#include <cstdlib>

#include "commApp/Protocol/mbProtocol/mbsProtocol/mbServerProtocol.h"
#include "commApp/Protocol/qxProtocol/QxSession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 200000)
        return 0;
    int32_t (*framer)(const uint8_t*, uint32_t) = data[0] == 'm' ? MbapRequestExtent : XRequestExtent;
    const uint8_t* p = data + 1;
    uint32_t left = static_cast<uint32_t>(size - 1);
    // Requests are taken off the front until the rest is no whole one; each
    // answer stays within the bytes and every step makes progress.
    while (left != 0) {
        const int32_t r = framer(p, left);
        if (r == 0)
            break;
        const int64_t n = r > 0 ? r : -static_cast<int64_t>(r);
        if (n > left)
            std::abort();
        // A whole request is the same however much follows it.
        if (r > 0 && framer(p, static_cast<uint32_t>(n)) != r)
            std::abort();
        p += n;
        left -= static_cast<uint32_t>(n);
    }
    return 0;
}
