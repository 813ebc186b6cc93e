// Layouts of the plunger lift app: the configuration block saved in
// "Plunger.cfg", the cycle record of "PlungerLog.cfg" and the event record
// of "PlungerEvent.cfg". All little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxCommon/RegisterTypes.h"

constexpr uint8_t kPlungerAppType = 56;
constexpr uint16_t kPlungerVersion = 9;
constexpr uint8_t kSuPlungerAppType = 65;

// Register counts of the configuration arrays 1-5 and the statistics.
constexpr uint16_t kPlBytes = 139;
constexpr uint16_t kPlWords = 24;
constexpr uint16_t kPlRegs = 32;
constexpr uint16_t kPlTimes = 94;
constexpr uint16_t kPlFloats = 157;
constexpr uint16_t kPlStats29 = 9;
constexpr uint16_t kPlStats40 = 8;

constexpr uint16_t kPlMaxRecords = 100;
// Counts in a log file header at or above this are refused.
constexpr uint32_t kPlFileCountLimit = 2000;

// The configuration block. The pads keep the arrays where the saved
// layout of the device has them (1452 bytes).
struct PlungerConfig {
    char name[32];
    char text[32];
    uint8_t reserved;
    char string[65];  // register 0.10
    uint8_t b[kPlBytes];
    uint8_t pad1;
    uint16_t w[kPlWords];
    Register r[kPlRegs];
    uint8_t pad2[2];
    uint32_t t[kPlTimes];
    float f[kPlFloats];
};
static_assert(offsetof(PlungerConfig, b) == 130);
static_assert(offsetof(PlungerConfig, w) == 270);
static_assert(offsetof(PlungerConfig, r) == 318);
static_assert(offsetof(PlungerConfig, t) == 448);
static_assert(offsetof(PlungerConfig, f) == 824);
static_assert(sizeof(PlungerConfig) == 1452);

// "Plunger.cfg": 3-byte header, then seven tagged blocks.
constexpr uint32_t kPlungerCfgFileSize = 3 + 7 * 7 + 65 + kPlBytes + 2 * kPlWords + 4 * kPlRegs + 4 * kPlTimes +
                                         4 * kPlFloats + 65;
static_assert(kPlungerCfgFileSize == 1501);

// One cycle record: 31 words, words 0-9 and 27-30 float.
struct PlungerCycleRecord {
    uint32_t w[31];
};
static_assert(sizeof(PlungerCycleRecord) == 124);

#pragma pack(push, 1)
struct PlungerEventRecord {
    uint32_t time;
    uint32_t code;
    float value;
};
#pragma pack(pop)
static_assert(sizeof(PlungerEventRecord) == 12);

// Both log files: FileHeader7 {type, version, count} then one block header
// {128, record size, bytes} and the records.
constexpr uint8_t kPlLogBlockTag = 128;
constexpr uint32_t PlungerLogFileSize(uint32_t records, uint32_t recordSize) { return 14 + records * recordSize; }
static_assert(PlungerLogFileSize(31, 124) == 3858);
static_assert(PlungerLogFileSize(100, 12) == 1214);

// States of the cycle (byte 1.18).
enum PlungerState : uint8_t {
    kPlFailed = 0,
    kPlClosing = 1,
    kPlClosed = 2,
    kPlArriving = 3,
    kPlBlow = 4,
    kPlArrived = 5,
    kPlAfterFlow = 6,
};

// Event codes of the event log.
enum PlungerEventCode : uint32_t {
    kPlEvLockout = 1,
    kPlEvLockoutHigh = 2,
    kPlEvPowerUp = 3,
    kPlEvRestartInput = 4,
    kPlEvRestartCommand = 5,
    kPlEvRemoteClose = 6,
    kPlEvCloseCommand = 7,
    kPlEvRemoteOpen = 8,
    kPlEvOpenCommand = 9,
    kPlEvManual = 10,
    kPlEvAutomatic = 11,
    kPlEvDisabled = 12,
};
