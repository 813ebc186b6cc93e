// The stored records of the shutdown app (type 59). "Safety.cfg" holds the
// app header {59, version}, six blocks with 7-byte headers {tag 128 + n,
// version 0, length} and the 65-byte name area (430 bytes); each list file
// holds the app header and its records. Little-endian, packed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxCommon/RegisterTypes.h"

constexpr uint8_t kShutdownAppType = 59;
constexpr uint16_t kShutdownVersion = 5;
constexpr uint32_t kShutdownBlockSizes[6] = {195, 20, 16, 9, 12, 68};
constexpr uint32_t kSafetyFileSize = 3 + 6 * 7 + 195 + 20 + 16 + 9 + 12 + 68 + 65;
static_assert(kSafetyFileSize == 430);

// Log causes.
enum ShutdownCause : uint8_t {
    kShutStart = 0,
    kShutArv = 1,
    kShutPower = 2,
    kShutDigital = 3,
    kShutLowAnalog = 4,
    kShutHighAnalog = 5,
    kShutRemote = 6,
    kShutDisable = 7,
    kShutBoot = 8,
    kShutLocal = 9,
};
// Start kinds (the detail of a cause-0 entry).
enum ShutdownStart : uint8_t {
    kStartLocal = 1,
    kStartRemote = 2,
    kStartManual = 3,
    kStartManualTimeOut = 4,
    kStartEnable = 5,
};

#pragma pack(push, 1)
struct ShutdownBlock1 {
    uint8_t cause;         // 1.0
    uint8_t mode;          // 1.1: 0 disabled, 1 manual, 2 automatic
    uint8_t logClear;      // 1.2
    uint8_t analogCount;   // 1.3
    uint8_t digitalCount;  // 1.4
    uint8_t wellCount;     // 1.5
    uint8_t wellsPresent;  // 1.6
    uint8_t manualTimeOut; // 1.7
    uint8_t reserved[5];   // 1.8..1.12 show run-time bytes
    uint8_t logCount;      // 1.13
    uint8_t outputCount;   // 1.14
    uint8_t localShutLevel;   // 1.15
    uint8_t supplyShutdown;   // 1.16
    uint8_t state;            // 1.17
    uint8_t localStartLevel;  // 1.18
    uint8_t startAtPowerUp;   // 1.19
};
struct ShutdownBlock2 {
    Register localStart, spare, startupStatus, localShutdown;  // 2.0..2.3
};
struct ShutdownBlock3 {
    uint8_t shutDown, startCommand, localStartValue, analogStatus, lowSupply, highSupply, startup,
        localShutValue, remoteShutdown;  // 3.0..3.8
};
struct ShutdownBlock4 {
    float supply, lowLimit, highLimit;  // 4.0..4.2
};
// Block 5 (u32 x 17): 10 count-down, 11 period, 12 last start, 15 manual
// count-down, 16 manual time-out.
constexpr int kStartupCountDown = 10;
constexpr int kStartupPeriod = 11;
constexpr int kLastStart = 12;
constexpr int kManualCountDown = 15;
constexpr int kManualTimeOut = 16;

struct ShutdownAnalog {
    Register input;   // 10.n
    char name[65];    // 11.n
    uint8_t pad69[3];
    float value;      // 12.n
    float high;       // 13.n
    float low;        // 14.n
    uint16_t delay;   // 18.n
    uint8_t highTripped;  // 15.n
    uint8_t lowTripped;   // 16.n
    uint8_t startupFlags; // 17.n: 1 high, 2 low trips during startup
    uint8_t enable;       // 29.n: 0 off, 1 on, 2 on after the manual time-out
    uint8_t readStatus;   // 49.n
    char text[65];        // 48.n
};
struct ShutdownDigital {
    Register input;  // 20.n
    char name[65];   // 21.n
    uint8_t value;   // 22.n
    uint8_t level;   // 23.n
    uint8_t tripped; // 24.n
    uint8_t startup; // 25.n
    uint8_t enable;  // 26.n
    uint16_t delay;  // 27.n
};
struct ShutdownOutput {
    Register output;  // 50.n
    char name[65];    // 51.n
    uint8_t value;    // 52.n
    uint8_t action;   // 53.n
    uint8_t pad71;
    uint32_t pulse;   // 54.n, seconds
};
struct ShutdownWell {
    uint8_t app;      // 30.n
    uint8_t inputA;   // 31.n
    uint8_t inputB;   // 32.n
    uint8_t enable;   // 33.n
    uint8_t setting4; // 34.n
    uint8_t setting5; // 40.n
    Register a, b, c, d, e, f;  // 35..39.n, 41.n
    uint8_t inputF;   // 42.n
};
struct ShutdownLogEntry {
    uint8_t cause;   // 6.n
    uint8_t detail;  // 7.n
    uint8_t spare[2];
    uint32_t time;   // 9.n
};
#pragma pack(pop)

static_assert(sizeof(ShutdownBlock1) == 20);
static_assert(sizeof(ShutdownBlock2) == 16);
static_assert(sizeof(ShutdownBlock3) == 9);
static_assert(sizeof(ShutdownBlock4) == 12);
static_assert(sizeof(ShutdownAnalog) == 156);
static_assert(offsetof(ShutdownAnalog, value) == 72);
static_assert(offsetof(ShutdownAnalog, delay) == 84);
static_assert(offsetof(ShutdownAnalog, text) == 91);
static_assert(sizeof(ShutdownDigital) == 76);
static_assert(offsetof(ShutdownDigital, delay) == 74);
static_assert(sizeof(ShutdownOutput) == 76);
static_assert(offsetof(ShutdownOutput, pulse) == 72);
static_assert(sizeof(ShutdownWell) == 31);
static_assert(offsetof(ShutdownWell, f) == 26);
static_assert(sizeof(ShutdownLogEntry) == 8);
