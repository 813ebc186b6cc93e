// Pump files read back: "\PUMP%d.CFG" (blocks of the common record and of
// device area A), "\PUMPLOG%d.CFG" and "\pumpCfg.cfg". The first byte picks
// the reader (and the device type or log size); what a reader takes, the
// writer writes again and the reader takes the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pumpApp/PumpFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t pick = data[0];
    const uint8_t* bytes = data + 1;
    const uint32_t n = static_cast<uint32_t>(size - 1);
    switch (pick % 3) {
    case 0: {
        PumpConfig c;
        std::memset(&c, 0, sizeof c);
        c.b[1] = static_cast<uint8_t>(pick / 3 % 10);
        uint8_t area[kPumpAreaABytes] = {};
        if (ParsePumpFile(bytes, n, &c, area)) {
            const std::vector<uint8_t> again = BuildPumpFile(c, c.b[1], area);
            PumpConfig c2;
            std::memset(&c2, 0, sizeof c2);
            uint8_t area2[kPumpAreaABytes] = {};
            if (!ParsePumpFile(again.data(), static_cast<uint32_t>(again.size()), &c2, area2) ||
                std::memcmp(&c, &c2, sizeof c) != 0 || std::memcmp(area, area2, sizeof area) != 0)
                std::abort();
        }
        break;
    }
    case 1: {
        const uint32_t slots = pick / 3 + 1u;
        std::vector<PumpLogRecord> log;
        if (ParsePumpLog(bytes, n, slots, &log)) {
            if (log.size() != slots)
                std::abort();
            const std::vector<uint8_t> again = BuildPumpLog(log, slots - 1);
            std::vector<PumpLogRecord> back;
            if (!ParsePumpLog(again.data(), static_cast<uint32_t>(again.size()), slots, &back))
                std::abort();
            for (uint32_t i = 0; i < slots; ++i)
                if (back[i].code != log[i].code || back[i].time != log[i].time)
                    std::abort();
        }
        break;
    }
    default: {
        PumpAppRecord r{};
        ParsePumpAppRecord(bytes, n, &r);
        break;
    }
    }
    return 0;
}
