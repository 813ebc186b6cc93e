// The next request of an app that hands its own Modbus host or client its
// requests through register 254.0 (a Pointer), as the protocol sees it.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "commApp/Protocol/mbProtocol/MrbFile.h"
#include "qxBaseApp/qxRegister.h"

namespace qx::test {

struct PolledRequest {
    uint8_t slave = 0;
    uint8_t function = 0;
    uint16_t start = 0;
    uint16_t count = 0;
    uint8_t dataType = 0;
    Register trigger{};
    Register result{};
    std::vector<Register> refs;
    bool chained = false;
    // The first reference's array (0 for a cleared request).
    uint8_t array() const { return refs.empty() ? 0 : refs[0].array; }
};

// All fields zero when 254.0 cannot be read.
inline PolledRequest ReadPolledRequest(uint8_t app)
{
    MbhBlockSpec spec{};
    PolledRequest r;
    if (AppRegisterGet(app, 254, 0, &spec, sizeof spec) != sizeof spec)
        return r;
    r.slave = spec.request.slave;
    r.function = spec.request.function;
    r.start = spec.request.start;
    r.count = spec.request.count;
    r.dataType = spec.request.dataType;
    r.trigger = MrbGetTriggerRegister(spec.request);
    r.result = spec.request.status;
    r.chained = (spec.request.flags & kMrbChain) != 0;
    std::vector<uint8_t> area;
    MbhAreaRead(spec.area, &area);
    for (uint16_t k = 0; k < r.count && 4u * k + 4 <= area.size(); ++k) {
        Register reg{};
        std::memcpy(&reg, area.data() + 4 * k, 4);
        r.refs.push_back(reg);
    }
    return r;
}

}  // namespace qx::test
