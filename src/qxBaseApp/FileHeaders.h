// Headers at the start of app configuration files (little-endian, packed).
#pragma once

#include <bit>
#include <cstdint>

// The packed layouts below are the file bytes only on a little-endian CPU
// (the device and the workstation both are).
static_assert(std::endian::native == std::endian::little);

#pragma pack(push, 1)
// {app type, configuration version}
struct FileHeader3 {
    uint8_t type;
    uint16_t version;
};
// {app type or block tag, version or second tag, length of the data after it}
struct FileHeader7 {
    uint8_t type;
    uint16_t version;
    uint32_t length;
};
#pragma pack(pop)
static_assert(sizeof(FileHeader3) == 3);
static_assert(sizeof(FileHeader7) == 7);
