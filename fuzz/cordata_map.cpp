// Coriolis register maps driven by outside bytes: register numbers, type
// bytes and flags as hosts write them into a user map, then the sorts and
// the blocks the map hands out.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "commApp/LiquidCorDataApp/CorDataRegisterMap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CorDataRegisterMap map;
    std::vector<CorRequestItem> requests;
    // each step: op, device, type byte, register (2), flags
    for (size_t at = 0; at + 6 <= size; at += 6) {
        const uint8_t op = data[at] % 6, device = data[at + 1], type = data[at + 2], flags = data[at + 5];
        const uint16_t reg = static_cast<uint16_t>(data[at + 3] | data[at + 4] << 8);
        switch (op) {
        case 0: map.AddItem(device, type, reg, reg * 3u, flags & 0x72, "n"); break;
        case 1: map.AddRequestItem(device, reg, flags); break;
        case 2: map.SetItemFlags(device, reg, flags % 3); break;
        case 3: map.RemoveRegister(device, reg); break;
        case 4: map.GetTypedValue(reg, type % 8); break;
        default: requests.push_back({device, type, reg, 0}); break;
        }
    }
    map.CollectRequests(1, 0, &requests, 0);
    map.CollectRequests(1, 0, &requests, 1);
    CorSortRequests(&requests);
    for (size_t k = 1; k < requests.size(); ++k)
        if (requests[k - 1].device > requests[k].device)
            std::abort();
    std::vector<uint8_t> buf(map.SerializedSize());
    if (map.WriteValues(buf.data(), static_cast<uint32_t>(buf.size())) != buf.size())
        std::abort();
    std::vector<uint8_t> items(256);
    if (map.WriteItems(items.data(), static_cast<uint32_t>(items.size())) > items.size())
        std::abort();
    return 0;
}
