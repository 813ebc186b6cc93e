// What a host sends to an app with selectable units: the unit-table block
// written to register 26.0 (the units download), then the same bytes as
// unit-register writes (16-23) and as a conversion request of the Units
// Conversion registers (engine conversion and label). A block is applied
// whole or not at all; every record stays acceptable.
//
// Input: the block (its length is the received length); its bytes also
// drive the register writes and the request.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "su_app.h"

namespace {
qx::fuzz::SuApp* g_app = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_app = qx::fuzz::MakeDefaultSuApp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_app->ResetUnits();
    // The dispatch gives an app at least 65 readable bytes.
    std::vector<uint8_t> in(data, data + size);
    in.resize(size < 65 ? 65 : size, 0);
    const std::vector<UnitRecord> before(g_app->Records(), g_app->Records() + kUnitRecordCount);
    const int n = g_app->UnitRegisterSet(kUnitBlockArray, 0, in.data(), RegAccess(static_cast<uint32_t>(size)));
    if (n < 0 || static_cast<size_t>(n) > size)
        std::abort();
    if (n == 0 && std::memcmp(before.data(), g_app->Records(), kUnitRecordCount * sizeof(UnitRecord)) != 0)
        std::abort();
    g_app->CheckRecords();

    // Register writes of the unit arrays, two bytes of value each.
    g_app->ResetUnits();
    for (size_t at = 0; at + 4 <= size && at < 32; at += 4) {
        const uint8_t array = static_cast<uint8_t>(kUnitCodeArray + data[at] % 7);
        const uint16_t rec = static_cast<uint16_t>(data[at + 1] % (kUnitRecordCount + 2));
        if (rec == kUnitModeRecord)
            continue;
        g_app->UnitRegisterSet(array, rec, &in[at + 2], RegAccess(2));
    }
    g_app->CheckRecords();

    CnvrtRequest r{};
    std::memcpy(&r, in.data(), std::min(in.size(), sizeof r));
    const int c = Cnvrt.Convert(&r);
    if (c != kCnvrtDone && c != kCnvrtRefused)
        std::abort();
    std::memcpy(&r, in.data(), std::min(in.size(), sizeof r));
    Cnvrt.GetUnitText(&r);
    if (std::memchr(r.result, 0, sizeof r.result) == nullptr)
        std::abort();
    return 0;
}
