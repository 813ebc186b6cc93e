// The symbol file of an IEC resource: a text from the programming tool,
// read from the data tree into the variable table (types expanded into
// records, records into the 28 index maps).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "iecApp/ixlRemote/IecSymbols.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qx::fuzz::FuzzRoot();
    const std::string path = "/qxData/IsaGraf/IDS00101";
    qx::fuzz::WriteRootFile(path, data, size);
    IecVariableTable table(1, 1);
    table.LoadFile("\\" + IecSymbolFilePath("", 1));
    if (table.Count() > kIecMaxVariables)
        std::abort();
    for (int m = 0; m < kIecMapCount; ++m) {
        const auto& map = table.Map(m);
        if (map.empty())
            std::abort();
        // Every entry names a stored record.
        for (size_t i = 1; i < map.size(); ++i)
            if (map[i] != 0 && table.Record(map[i]) == nullptr)
                std::abort();
    }
    for (size_t v = 0; v < table.Count(); ++v)
        if (strnlen(table.Record(v)->name, sizeof table.Record(v)->name) >= sizeof table.Record(v)->name)
            std::abort();
    qx::fuzz::RemoveRootPath(path);
    return 0;
}
