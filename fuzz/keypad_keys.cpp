// Keys from the keypad module: the 30-byte block of register 71 (status,
// count, codes) and the text the keys type into a value entry, read for
// each register type a display item may name.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "displayApp/keyPad.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t block[kKeyBlockSize] = {};
    const uint32_t got = size < kKeyBlockSize ? static_cast<uint32_t>(size) : kKeyBlockSize;
    std::memcpy(block, data, got);
    const uint8_t n = KeyBlockCount(block, got);
    if (n > kMaxKeysPerRead || (n != 0 && n + 2u > got) || (got >= 3 && block[1] > kMaxKeysPerRead))
        std::abort();
    std::string text;
    for (uint8_t i = 0; i < n; ++i)
        text += KeyLogChar(block[2 + i]);
    if (size > kKeyBlockSize)
        text.assign(reinterpret_cast<const char*>(data + kKeyBlockSize), size - kKeyBlockSize);
    for (int type = RegTypeBOOL; type <= RegTypeBit64; ++type) {
        const uint32_t sizes[] = {0, 1, 2, 4, 65, 200};
        for (uint32_t s : sizes) {
            const TypedValue v = ParseTypedValue(text, type, s);
            if (v.ok && v.numeric) {
                // what was taken encodes again to the same bytes
                uint8_t again[sizeof v.bytes] = {};
                if (!EncodeTypedNumber(v.number, type, s, again) || std::memcmp(again, v.bytes, sizeof again) != 0)
                    std::abort();
            }
        }
    }
    return 0;
}
