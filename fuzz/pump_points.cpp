// A pump device's register words as the drive answered them, decoded by
// every point of every device type's tables with scale factors taken from
// the input (zero, NaN and infinite included), and encoded back.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pumpApp/PumpTables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 20)
        return 0;
    PumpFactors k{};
    std::memcpy(k.f, data, sizeof k.f);
    const uint16_t* words = nullptr;
    uint16_t buf[kPumpRawWords] = {};
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>((size - 20) / 2, kPumpRawWords));
    std::memcpy(buf, data + 20, n * 2);
    words = buf;
    for (uint8_t type = 0; type < kPumpDeviceTypes; ++type) {
        const PumpDescriptor* d = PumpDeviceTables(type);
        if (d == nullptr)
            continue;
        for (uint32_t b = 0; b < d->blockCount; ++b) {
            const PumpBlock& blk = d->blocks[b];
            uint32_t at = PumpBlockBase(*d, b);
            for (uint32_t i = 0; i < blk.pointCount; ++i) {
                const PumpPoint& p = blk.points[i];
                const uint32_t regs = PumpPointRegisters(p);
                if (at + regs > kPumpRawWords)
                    std::abort();  // the tables must fit the raw registers
                const uint32_t avail = at < n ? n - at : 0;
                const PumpDecoded v = PumpDecodePoint(p, words + (at < n ? at : 0), avail, k);
                PumpEncoded e;
                if (v.stores && PumpEncodeValue(p, PumpEncodeIn{p.array == 104 ? v.f : double(v.u), p.array == 104}, k, &e) &&
                    e.words > 2)
                    std::abort();
                if ((p.format & kFmtNoAdvance) == 0)
                    at += regs;
            }
        }
    }
    return 0;
}
