// The units table read back: "\Unit_tab.ini" as the engine scans and loads
// it (header, group names, elements), then every lookup a request makes on
// what was loaded: conversions and labels of each element with the usual
// modifier words and with units, prefixes and time entries just past their
// groups, the element and group-name reads.
//
// Input: the file's bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FuzzSupport.h"
#include "cnvrtApp/Cnvrt.h"

namespace {

constexpr uint16_t kMods[] = {0, 0x2000, 0x2400, 0x0022, 0x2423, 0x0040, 0x00C0, 0x3F3F, 0x2020, 0x1FFF};

void CheckLabel(const CnvrtRequest& r)
{
    if (std::memchr(r.result, 0, sizeof r.result) == nullptr)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::FuzzRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qx::fuzz::WriteRootFile("/qxData/Unit_tab.ini", data, size);
    const bool loaded = Cnvrt.LoadTable() == 0;
    if (loaded != Cnvrt.IsLoaded())
        std::abort();
    const uint32_t elements = loaded ? Cnvrt.ElementCount() : 0;
    for (uint32_t i = 0; i < elements && i < 256; ++i) {
        TABLE_ELEMENT e{};
        if (Cnvrt.GetElement(i, &e) != sizeof e)
            std::abort();
        char name[kUnitNameSize];
        const int n = Cnvrt.GetElementName(i, name);
        if (n < 0 || n >= static_cast<int>(kUnitNameSize) || name[n] != 0)
            std::abort();
        for (uint16_t ms : kMods) {
            CnvrtRequest r{};
            r.group = e.group;
            r.fromUnit = e.unit;
            r.fromMods = ms;
            r.toUnit = static_cast<uint8_t>(e.unit + (ms & 1));
            r.toMods = static_cast<uint16_t>(ms ^ 0x2400);
            r.value = 1.5f;
            const int c = Cnvrt.Convert(&r);
            if (c != kCnvrtDone && c != kCnvrtRefused)
                std::abort();
            Cnvrt.ConvertFactor(&r);
            Cnvrt.GetUnitText(&r);
            CheckLabel(r);
            // one past the group
            if (Cnvrt.GroupSize(e.group) > 255)
                continue;
            r.fromUnit = static_cast<uint8_t>(Cnvrt.GroupSize(e.group));
            if (Cnvrt.Convert(&r) != kCnvrtRefused)
                std::abort();
            Cnvrt.GetUnitText(&r);
            CheckLabel(r);
        }
    }
    for (uint32_t g = 0; loaded && g <= Cnvrt.GroupCount() && g < 256; ++g) {
        char name[kGroupNameSize];
        const int n = Cnvrt.GetGroupName(g, name);
        if (n < 0 || n >= static_cast<int>(kGroupNameSize) || name[n] != 0)
            std::abort();
    }
    TABLE_ELEMENT past{};
    if (Cnvrt.GetElement(elements, &past) != 0)
        std::abort();
    Cnvrt.Unload();
    return 0;
}
