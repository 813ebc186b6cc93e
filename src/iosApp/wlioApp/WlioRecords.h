// Byte layouts of the wireless I/O interface: the device file and the
// three blocks exchanged with a device through its radio gateway, each
// read and written here only.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct WlioDeviceFile {
    uint8_t reserved0[3];
    char name[65];
    uint8_t address;
    uint8_t statusFlag;
    uint8_t unitsFlag;
    uint8_t pollEnable;
    uint8_t reserved72[4];
    uint32_t sequence;  // low 24 bits last sent; bit 30 device restart seen
    uint8_t reserved80;
    uint8_t out03;
    uint8_t out47;
    uint8_t cfgBits;
    uint8_t cfgNibble;
    uint8_t cfgBytes[5];
    uint8_t reserved90[2];
    float rtdOffset[2];
    uint32_t pollInterval;
    uint8_t options[4];
    uint32_t extTime[8];
    uint16_t extConfigured;
    uint8_t reserved142[2];
};

struct WlioInputBlock {
    uint32_t sequence;
    uint8_t di;
    uint8_t mode;
    uint16_t words[5];
    float raw[7];
    uint32_t counters[4];
};

struct WlioOutputBlock {
    uint32_t sequence;
    uint8_t flags[4];
    uint8_t out03;
    uint8_t out47;
    uint8_t cfgBits;
    uint8_t mode;
    uint8_t cfgNibble;
    uint16_t words[5];
    uint8_t cfgBytes[5];
    float aoPercent;
};

struct WlioCalSet {
    uint8_t reserved;
    float zeroShift;
    float ref[5];
    float raw[5];
};
#pragma pack(pop)

static_assert(sizeof(WlioDeviceFile) == 144);
static_assert(offsetof(WlioDeviceFile, address) == 68);
static_assert(offsetof(WlioDeviceFile, sequence) == 76);
static_assert(offsetof(WlioDeviceFile, out03) == 81);
static_assert(offsetof(WlioDeviceFile, rtdOffset) == 92);
static_assert(offsetof(WlioDeviceFile, pollInterval) == 100);
static_assert(offsetof(WlioDeviceFile, extTime) == 108);
static_assert(offsetof(WlioDeviceFile, extConfigured) == 140);
static_assert(sizeof(WlioInputBlock) == 60);
static_assert(offsetof(WlioInputBlock, raw) == 16);
static_assert(offsetof(WlioInputBlock, counters) == 44);
static_assert(sizeof(WlioOutputBlock) == 32);
static_assert(offsetof(WlioOutputBlock, words) == 13);
static_assert(offsetof(WlioOutputBlock, aoPercent) == 28);
static_assert(sizeof(WlioCalSet) == 45);

constexpr uint32_t kWlioIdentSize = 12;
// The identification number: the decimal digits from byte 9 of the block
// (at most its last three bytes; the block carries no terminator).
int WlioIdentNumber(const uint8_t* block12);
