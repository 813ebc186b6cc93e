// Dates from outside: a host's clock text ("M/D/Y h:m:s" and its separators)
// and the packed 6-byte dates of host writes and records read back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qxCommon/TimeUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const uint32_t seconds = ParseDateTime(text.c_str());
    if (seconds != 0) {
        // a date the parser takes converts back to the same seconds
        PackedDateTime packed{};
        SecondsToPackedDate(&packed, seconds);
        if (!IsValidPackedDate(&packed) || PackedDateToSeconds(&packed) != seconds)
            std::abort();
    }
    if (size >= sizeof(PackedDateTime)) {
        PackedDateTime packed;
        std::memcpy(&packed, data, sizeof packed);
        uint32_t s = 0;
        if (PackedDateToSecondsChecked(&packed, &s) != IsValidPackedDate(&packed))
            std::abort();
        PackedDateToSeconds1980(&packed);
    }
    return 0;
}
