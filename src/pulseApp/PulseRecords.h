// The two 84-byte blocks of a pulse accumulator app, stored after the
// 3-byte header {type 32, version} in "\Pulse.cfg" and "\Pulse.dat".
// Little-endian, packed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxCommon/RegisterTypes.h"

// Lays out the settings and the running state of a pulse accumulator as two fixed memory images of
// equal size, so either can be held as one raw block behind its header. The dotted numbers beside
// the fields are register array and index. Assertions at the end stop the build when an edit moves
// a checked field.
constexpr uint8_t kPulseAppType = 32;
constexpr uint16_t kPulseVersion = 2;
constexpr uint32_t kPulseBlockSize = 84;
constexpr uint32_t kPulseFileSize = 3 + kPulseBlockSize;

#pragma pack(push, 1)
// Two 32-byte strings and one reserved byte put pulseInput at odd offset 65, so its address may be
// unaligned; copy it rather than binding a plain pointer to it.
struct PulseConfig {
    char name[32];
    char text[32];
    uint8_t reserved64;
    Register pulseInput;     // 4.0
    uint8_t contractHour;    // 0.0
    uint16_t windowSeconds;  // 1.0
    float kFactor;           // 3.0
    Register holdInput;      // 4.1
    uint8_t kFactorType;     // 0.7: 0 volume = pulses x K, else pulses / K
    uint8_t reserved81[3];
};

// Four single bytes, nineteen four-byte fields and four more single bytes make 4 + 76 + 4 = 84, so
// a new field has to come out of a reserved one.
struct PulseData {
    uint8_t longTermFlag;       // 0.2, cleared by the long-term reset
    uint8_t fullFlag;           // 0.3, cleared by the full reset
    uint8_t reserved2[2];
    uint32_t resetTime;         // 5.0
    uint32_t prevPeriodSeconds; // 2.0
    uint32_t prevDaySeconds;    // 2.1
    float prevLongTerm;         // 3.1
    float prevDay;              // 3.2
    uint32_t dayCloseTime;      // 5.2
    uint32_t minuteSaveTime;
    uint32_t lastPulses;        // 2.2
    uint32_t periodSeconds;     // 2.3
    uint32_t daySeconds;        // 2.4
    uint32_t windowSeconds;
    float longTerm;             // 3.3
    float day;                  // 3.4
    float lastVolume;           // 3.5
    float window;               // 3.6
    float lastWindow;           // 3.7
    float ratePerHour;          // 3.8
    float ratePerDay;           // 3.9
    uint32_t windowStart;       // 5.1
    uint8_t holdPolarity;       // 0.5: 1 hold on nonzero, 2 hold on zero
    uint8_t holdValue;          // 0.4
    uint8_t reserved82[2];
};
#pragma pack(pop)

// These catch moved fields, not swapped ones: exchanging day and lastVolume, both floats, passes
// the checks yet changes the meaning of stored files.
static_assert(sizeof(PulseConfig) == kPulseBlockSize);
static_assert(offsetof(PulseConfig, pulseInput) == 65);
static_assert(offsetof(PulseConfig, contractHour) == 69);
static_assert(offsetof(PulseConfig, windowSeconds) == 70);
static_assert(offsetof(PulseConfig, kFactor) == 72);
static_assert(offsetof(PulseConfig, holdInput) == 76);
static_assert(offsetof(PulseConfig, kFactorType) == 80);
static_assert(sizeof(PulseData) == kPulseBlockSize);
static_assert(offsetof(PulseData, resetTime) == 4);
static_assert(offsetof(PulseData, minuteSaveTime) == 28);
static_assert(offsetof(PulseData, longTerm) == 48);
static_assert(offsetof(PulseData, ratePerDay) == 72);
static_assert(offsetof(PulseData, windowStart) == 76);
static_assert(offsetof(PulseData, holdPolarity) == 80);
static_assert(offsetof(PulseData, holdValue) == 81);
