// "\RDTU.cfg" read back: the record of a file whose header passes, its text
// fields, the writer port derived from it and its trace text.
//
// Checks: every text field read back ends inside its field, and the record
// written back reads back the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commApp/remoteDtuIfcApp/DtuConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> file(data, data + size);
    DtuConfig c{};
    if (!ParseDtuConfigFile(file.data(), file.size(), &c))
        return 0;
    if (c.ipAddress[64] != 0 || c.writerPort[64] != 0 || c.name[64] != 0 || c.stationId[10] != 0 ||
        c.security[4] != 0 || c.writerSecurity[4] != 0)
        std::abort();
    DtuConfigFixResults(&c, 5);
    const std::string port = DeriveWriterPortName(c.ipAddress, true);
    if (port.size() > 64)
        std::abort();
    const std::string text = DescribeDtuConfig(c);
    if (text.size() > 300)
        std::abort();
    const std::string back = DtuConfigFileBytes(c);
    DtuConfig again{};
    if (!ParseDtuConfigFile(reinterpret_cast<const uint8_t*>(back.data()), back.size(), &again) ||
        std::memcmp(&again, &c, sizeof c) != 0)
        std::abort();
    return 0;
}
