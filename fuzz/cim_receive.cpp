// Bytes a CIM module answers for one of its receive buffers (status, the
// module's count, data) as the serial channel takes them into its ring.
//
// Input: any bytes, read as consecutive buffer reads of 1-25 bytes (the
// first byte of each chunk picks its length).
#include <cstdint>
#include <cstdlib>

#include "iosApp/kmioApp/kmioCIM.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PortRingBuffer ring;
    uint32_t total = 0;
    size_t at = 0;
    while (at < size) {
        const uint32_t want = 1 + data[at] % 25;
        ++at;
        const uint32_t got = static_cast<uint32_t>(size - at < want ? size - at : want);
        const uint32_t taken = CimTakeReceived(data + at, got, ring);
        if (taken > kCimRxData || (got >= 2 && taken > got - 2) || (got < 2 && taken != 0))
            std::abort();
        total += taken;
        at += got;
    }
    if (ring.Count() != (total < PortRingBuffer::kSize ? total : PortRingBuffer::kSize))
        std::abort();
    return 0;
}
