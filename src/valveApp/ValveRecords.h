// The blocks of the valve control app (type 9), stored after the 3-byte
// header {type 9, version} in "\Valve.cfg" (465 bytes) and "\Valve.dat"
// (213 bytes). Little-endian, packed; offsets fixed by the stored files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxCommon/RegisterTypes.h"
#include "qxCommon/TimeUtils.h"

// Fixes the byte layout of two blocks: ValveConfig with the settings, register references and
// nominations, and ValveData with the working values. Both embed a ValveNomination, and
// ValveConfig also holds the record a host writes. The numbers beside the fields, such as 2.26,
// are the array and index under which the register code serves them. Packing removes all padding,
// so any inserted, removed or resized field moves what follows it, and the asserts at the end stop
// the build when a checked size or offset changes.
constexpr uint8_t kValveAppType = 9;
constexpr uint16_t kValveVersion = 7;
// Both sizes count the block alone, without the header: sizeof(ValveConfig) itself must come to
// 465.
constexpr uint32_t kValveConfigSize = 465;
constexpr uint32_t kValveDataSize = 213;

#pragma pack(push, 1)
// One nomination as a host writes it, and the next one.
struct ValveHostNomination {
    uint8_t pending;  // 0.5
    PackedDateTime start;
    PackedDateTime end;
    float volume;     // 2.26
    uint8_t flags;    // 1 keep flowing after the end, 2 the rate maximum as set point
    PackedDateTime nextStart;
    PackedDateTime nextEnd;
    float nextVolume;  // 2.27
    uint8_t nextFlags;
};

// The first 35 bytes follow the same order and widths as ValveHostNomination: a byte, two dates, a
// float and a flag byte, then the same for the next one without its leading byte. The previous
// nomination and the delivery results come after them.
struct ValveNomination {
    uint8_t active;  // 0.6
    PackedDateTime start, end;  // 7.0, 7.1
    float volume;               // 2.28
    uint8_t flags;              // 0.11
    PackedDateTime nextStart, nextEnd;  // 7.2, 7.3
    float nextVolume;                   // 2.29
    uint8_t nextFlags;                  // 0.12
    PackedDateTime prevStart, prevEnd;  // 7.4, 7.5
    float prevVolume;                   // 2.30
    uint8_t prevFlags;                  // 0.13
    // Has no register of its own; a host sees it only at offset 52 of the 70-byte record 3.0.
    uint8_t cannotMakeIt;
    float delivered;         // 2.25
    float deliveredPercent;  // 2.24
    uint8_t prevCannotMakeIt;
    float prevDelivered;         // 2.32
    float prevDeliveredPercent;  // 2.31
};

// The three values of a control group (flow, pressure, rate) and its gain.
struct ValveGroup {
    // Four floats and a 16-bit gain make 18 bytes with no padding, so flow at 112 ends at 130,
    // where lineLength starts.
    float maximum, minimum, setPoint, deadband;
    int16_t gain;
};

struct ValveConfig {
    char name[32];
    char description[32];
    // Reserved bytes hold their place in the stored block; dropping this one would shift every
    // field after it.
    uint8_t reserved64;
    uint8_t ioApp;    // 0.10
    uint8_t runApp;   // 0.8
    uint8_t channel;  // 0.9
    Register inputs[10];  // 5.0..5.9
    // Together these form one 4-byte register reference, which 5.10 puts together when it is read.
    uint8_t aoApp, aoArray;
    uint16_t aoIndex;         // 5.10
    ValveGroup flow;          // 2.8..2.11, 1.7
    float lineLength;         // 2.16
    ValveGroup pressure;      // 2.1..2.4, 1.8
    float pipeDiameter;       // 2.17
    ValveGroup rate;          // 2.12..2.15, 1.9
    uint16_t setting174;      // 1.4
    uint16_t fixedPulse;      // 1.10
    float lowSupply;          // 2.0
    uint16_t retryLimit;      // 1.12
    uint8_t shutInRetries;    // 0.1
    // The low five bits carry the mode code and the bits above them are kept apart; register
    // writes clear bit 15.
    uint16_t mode;            // 1.2
    uint8_t reserved187[2];
    float delivered;          // 2.23
    uint16_t progress;        // 1.11
    uint16_t statusCopy;      // 1.5
    float lineDrop;           // 2.5
    uint8_t retriesLeft;      // 0.2
    uint16_t feature;         // 1.0
    uint16_t openMinutes, closedMinutes, openCount, closedCount;  // 1.14, 1.13, 1.16, 1.15
    float overrideSetPoint;   // 2.6
    float restartLimit;       // 2.7
    uint32_t reserved220;
    uint16_t option;          // 1.3
    uint16_t setting226;      // 1.1
    uint16_t statusBytes;     // 1.6
    uint8_t reserved230[2];
    uint8_t setting232;
    uint8_t reserved233[3];
    // Stored as 16 bits, but register 0.4 passes only the low byte.
    int16_t positioner;       // 0.4
    // A value of 5025 stands for 50.25 percent.
    uint16_t position;        // 1.18, hundredths of a percent
    float positionPercent;    // 2.34
    uint16_t cleared244;
    uint16_t cycleTime;       // 1.17
    int16_t reverse;          // 1.19
    uint8_t aoIndexes[3];
    uint8_t positionerCopy;
    uint8_t counter;          // 0.3
    uint8_t pulseMeter;
    uint8_t closedEndSource;  // 0.0
    // Record 3.0 reads this copy, while the single registers 0.6, 7.0 to 7.5 and their like use
    // the one in ValveData.
    ValveNomination nomination;      // 3.0
    ValveHostNomination hostNomination;  // 4.0
    float prevReading, reading;      // 2.21, 2.22
    uint8_t aoChannel;        // 0.15
    uint8_t outputType;       // 0.14
    Register ioInputs[4];     // 5.11..5.14: inputs 3, 4, 1, 2
    Register openOutput;      // 5.15
    Register closeOutput;     // 5.16
    Register positionOutput;  // 5.17
    // Holds at most 64 characters, since register writes keep the last byte zero.
    char text[65];          // 8.0
};

struct ValveData {
    uint8_t reserved0;
    uint8_t hold;
    float supply;
    float convertedRate;
    uint8_t reserved10[8];
    float pressure, flow, auxPressure, r5, rateInput, r6;
    int16_t r7;
    float ratePv;  // 2.33
    uint8_t reserved48[6];
    uint8_t timedState;
    uint8_t lastMinute;
    uint16_t atClosedEnd, atOpenEnd;
    uint16_t status;
    uint8_t statusByte62, statusByte63;
    uint8_t lastRetryTick;
    uint16_t retryCount;
    uint16_t workingMode;
    uint16_t workingOption;
    uint16_t lastFeature;
    int16_t lastPulse;
    float external;  // R0
    float upstream;
    PackedDateTime now;
    uint8_t commands;
    uint8_t outputIssued;
    uint8_t closing;
    uint8_t safetyLatch;
    uint16_t pulse;
    // A register write of the mode sets this to 0.
    uint8_t firstCycle;
    uint8_t reserved96[4];
    ValveNomination nomination;
    uint8_t newNomination;
    uint8_t reserved171[34];
    uint16_t runningIndex;
    uint16_t timeLeftIndex;
    uint8_t moduleInfo[4];  // 0.16..0.19
};
#pragma pack(pop)

// One date takes 6 bytes, so the sum is 1 + 12 + 4 + 1 + 12 + 4 + 1 = 35.
static_assert(sizeof(ValveHostNomination) == 35);
static_assert(sizeof(ValveNomination) == 70);
static_assert(offsetof(ValveNomination, prevCannotMakeIt) == 61);
// Ties the struct to the stored size; the offset checks after it show which region moved when this
// fails.
static_assert(sizeof(ValveConfig) == kValveConfigSize);
static_assert(offsetof(ValveConfig, inputs) == 68);
static_assert(offsetof(ValveConfig, flow) == 112);
static_assert(offsetof(ValveConfig, lineLength) == 130);
static_assert(offsetof(ValveConfig, pressure) == 134);
static_assert(offsetof(ValveConfig, rate) == 156);
static_assert(offsetof(ValveConfig, mode) == 185);
static_assert(offsetof(ValveConfig, delivered) == 189);
static_assert(offsetof(ValveConfig, feature) == 202);
static_assert(offsetof(ValveConfig, option) == 224);
static_assert(offsetof(ValveConfig, setting232) == 232);
static_assert(offsetof(ValveConfig, positioner) == 236);
static_assert(offsetof(ValveConfig, cycleTime) == 246);
static_assert(offsetof(ValveConfig, closedEndSource) == 256);
static_assert(offsetof(ValveConfig, nomination) == 257);
static_assert(offsetof(ValveConfig, hostNomination) == 327);
static_assert(offsetof(ValveConfig, prevReading) == 362);
static_assert(offsetof(ValveConfig, aoChannel) == 370);
static_assert(offsetof(ValveConfig, ioInputs) == 372);
static_assert(offsetof(ValveConfig, text) == 400);
static_assert(sizeof(ValveData) == kValveDataSize);
static_assert(offsetof(ValveData, ratePv) == 44);
static_assert(offsetof(ValveData, timedState) == 54);
static_assert(offsetof(ValveData, status) == 60);
static_assert(offsetof(ValveData, workingMode) == 67);
static_assert(offsetof(ValveData, external) == 75);
static_assert(offsetof(ValveData, now) == 83);
static_assert(offsetof(ValveData, pulse) == 93);
static_assert(offsetof(ValveData, firstCycle) == 95);
static_assert(offsetof(ValveData, nomination) == 100);
static_assert(offsetof(ValveData, newNomination) == 170);
static_assert(offsetof(ValveData, runningIndex) == 205);
static_assert(offsetof(ValveData, moduleInfo) == 209);
