// The board's text registers as a host writes them: EEPROM records
// (array 11, record 12 parsed as "AA-BB-CC-DDDD"), FeRAM records (array
// 12) and the board service texts (array 13, the driver's text).
//
// Input: one byte choosing the array (0 EEPROM, 1 FeRAM, 2 service text),
// two bytes of the index (little-endian), then the value (array 13: the
// driver's text). The value is written with write enable on, then every
// form of the record is read back; texts must end within the register.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "iosApp/iosApp.h"
#include "qxCommon/ProcessState.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qx::fuzz::FuzzRoot();
    qx::fuzz::RemoveRootPath("/qxData");
    qx::fuzz::RemoveRootPath("/dev");
    if (size < 3)
        return 0;
    AppThreadsEnabled.store(0);
    const uint8_t kind = data[0] % 3;
    const uint16_t index = static_cast<uint16_t>(data[1] | (data[2] << 8));
    const uint8_t* value = data + 3;
    const size_t n = size - 3;
    if (kind == 2)
        qx::fuzz::WriteRootFile("/dev/board/service554", value, n);
    if (kind == 1)
        qx::fuzz::WriteRootFile("/dev/feram/unit0.bin", value, 0);
    {
        char row[65] = "";
        char options[65] = "";
        CiosApp app(6, row, options);
        app.Initialize();
        const uint8_t on = 1;
        app.RegisterSet(2, 65535, &on, RegAccess(1));
        char in[65] = {};
        std::memcpy(in, value, n < sizeof in ? n : sizeof in);
        const uint8_t array = kind == 0 ? 11 : kind == 1 ? 12 : 13;
        app.RegisterSet(array, index, in, RegAccess(sizeof in));
        for (uint16_t i : {index, static_cast<uint16_t>(index % 1000 + 1000)}) {
            char out[65];
            std::memset(out, 0x5A, sizeof out);
            const int got = app.RegisterGet(array, i, out, RegAccess(sizeof out));
            if (got < 0 || got > 65)
                std::abort();
            if (array == 13 && got > 0 && std::memchr(out, 0, sizeof out) == nullptr)
                std::abort();
        }
        app.Stop();
    }
    qx::fuzz::DrainSystemLog();
    return 0;
}
