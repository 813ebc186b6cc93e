// Messages of the payload generator as the data collector takes them: a
// request on the data port (stored, then its exchange run; without a peer
// every send fails and no wait is made) or a configuration update (its
// acknowledgement, selection update and register writes).
// Input: u8 kind (even: request, odd: configuration), then patches
// {u24 offset, u8 length, bytes} laid over a zeroed message, so every field
// of the large layouts is within reach.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FuzzSupport.h"
#include "sysApp/DataCollector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CDataCollector* collector = [] {
        qx::fuzz::FuzzRoot();
        return new CDataCollector;
    }();
    if (!collector->Valid())
        std::abort();
    qx::fuzz::InputReader in{data, size};
    const bool request = (in.Byte() & 1) == 0;
    std::vector<uint8_t> msg(request ? dc::kRequestSize : dc::kConfigSize, 0);
    while (in.n > 0) {
        uint32_t offset = in.Byte();
        offset |= static_cast<uint32_t>(in.Byte()) << 8;
        offset |= static_cast<uint32_t>(in.Byte()) << 16;
        const std::string bytes = in.Bytes(in.Byte());
        for (size_t i = 0; i < bytes.size(); ++i)
            msg[(offset + i) % msg.size()] = static_cast<uint8_t>(bytes[i]);
    }
    if (request) {
        collector->StoreRequest(msg.data());
        collector->RunExchange();
    } else {
        collector->HandleConfigMessage(msg.data(), static_cast<int>(size));
    }
    if (collector->ReferenceBlocks() > dc::kMaxRefGroups)
        std::abort();
    qx::fuzz::DrainSystemLog();
    return 0;
}
