// Messages of the payload generator as the data collector takes them: a
// request on the data port (stored, then its exchange run; without a peer
// every send fails and no wait is made) or a configuration update (its
// acknowledgement, selection update and register writes).
// A request of kind bit 1 goes on to the register lists: the System-app
// selection and the reference blocks taken over, a list of the reference
// block's app type (slot: kind >> 2) expanded from them, read and compared.
// Each input has a collector of its own.
// Input: u8 kind (even: request, odd: configuration), then patches
// {u24 offset, u8 length, bytes} laid over a zeroed message, so every field
// of the large layouts is within reach.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "sysApp/DataCollector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool rooted = [] {
        qx::fuzz::FuzzRoot();
        return true;
    }();
    (void)rooted;
    auto collector = std::make_unique<CDataCollector>();
    if (!collector->Valid())
        std::abort();
    qx::fuzz::InputReader in{data, size};
    const uint8_t kind = in.Byte();
    const bool request = (kind & 1) == 0;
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
        if ((kind & 2) != 0) {
            collector->BuildSystemList();
            std::vector<uint8_t> list(dc::kDcDataSize, 0);
            list[dc::kDcSlot] = static_cast<uint8_t>(kind >> 2);
            dc::Put32(list.data() + dc::kDcAppType, dc::Get32(msg.data() + dc::kReqRef + dc::kRefAppType));
            collector->ExpandReferences(list.data(), dc::Get32(msg.data() + dc::kReqUnused));
            if (dc::Get32(list.data() + dc::kDcCount) > dc::kMaxAppRegs)
                std::abort();
            collector->ReadAll(list.data());
            CDataCollector::PropagateGroups(list.data());
            collector->UpdateApp(list.data());
            std::vector<uint8_t> reply(dc::kDcDataSize, 0);
            CDataCollector::CopyChanged(list.data(), reply.data());
        }
    } else {
        collector->HandleConfigMessage(msg.data(), static_cast<int>(size));
    }
    if (collector->ReferenceBlocks() > dc::kMaxRefGroups)
        std::abort();
    qx::fuzz::DrainSystemLog();
    return 0;
}
