/*
 * Computes CRC-32C a byte at a time from a 256-entry table built on first need. The running value
 * passes from init through update uninverted, which lets parts be chained.
 */
#include "iecApp/package/Crc32c.h"

namespace {

uint32_t g_table[256];
bool g_built = false;

// Mirrors the lowest bits of v: Reflect(1, 8) is 0x80.
uint32_t Reflect(uint32_t v, int bits)
{
    uint32_t r = 0;
    for (int i = 0; i < bits; ++i)
        if (v & (1u << i))
            r |= 1u << (bits - 1 - i);
    return r;
}

// Entry i: the reflected byte run through 8 rounds of the normal-form
// polynomial 0x1EDC6F41, reflected back.
void Build()
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = Reflect(i, 8) << 24;
        for (int k = 0; k < 8; ++k)
            c = (c & 0x80000000u) ? (c << 1) ^ 0x1EDC6F41u : c << 1;
        g_table[i] = Reflect(c, 32);
    }
    g_built = true;
}

}  // namespace

uint32_t Crc32c::init()
{
    if (!g_built)
        Build();
    return 0xFFFFFFFFu;
}

uint32_t Crc32c::update(uint32_t crc, const void* bytes, uint32_t length)
{
    // Checked here as well, so a running value obtained without init still meets a filled table.
    if (!g_built)
        Build();
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (uint32_t i = 0; i < length; ++i)
        crc = g_table[(crc ^ p[i]) & 0xFFu] ^ (crc >> 8);
    return crc;
}
