// Stored layouts of the PID control app (little-endian, packed):
//   "\PidCtrl.cfg"  FileHeader3 {63, 5}, u32 584, PidConfig, the primary
//                   and the override PidBlockRecord (695 bytes)
//   "\PidWarm.dat"  FileHeader3 {63, 5}, u32 60, PidWarmData (67 bytes)
//   "\PidEvent.dat" FileHeader3 {63, 0}, u32 capacity 1000, u32 record
//                   size 144, u32 count, 1000 PidEventRecord slots, newest
//                   first (144015 bytes)
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxCommon/RegisterTypes.h"

constexpr uint8_t kPidAppType = 63;
constexpr uint16_t kPidVersion = 5;
constexpr uint16_t kPidEventVersion = 0;
constexpr uint32_t kPidTextSize = 65;
constexpr uint32_t kPidEventCapacity = 1000;

#pragma pack(push, 1)
struct PidConfig {
    char name[32];
    char text[32];
    uint8_t reserved64;
    Register primaryPv;
    uint8_t reserved69[3];
    float primarySetPoint;
    float primaryLow;
    float primaryHigh;
    float primaryRamp;  // units per minute, 0 = none
    Register overridePv;
    float overrideSetPoint;
    float overrideLow;
    float overrideHigh;
    float overrideRamp;
    float overrideThreshold;  // 0 = none
    uint32_t overrideType;    // 0 low select, 1 high select
    Register chain;
    Register analogOutput;
    float outputLow;
    float outputHigh;
    float doGain;  // ms of pulse per output unit
    uint8_t doModule;
    uint8_t reserved137[3];
    uint32_t doRest;     // ms, at least 20
    uint32_t doStepOff;  // ms
    uint8_t outputType;  // 0 Analog, 1 Digital
    uint8_t resetMode;   // 0 Manual, 1 Automatic, 2 Retain, 3 Retain w/Output
    uint8_t manualTracking;
    uint8_t controllerType;  // 0 Primary Only, 1 Override Only, 2 Primary w/ Override
    uint8_t controllerMode;  // 0 Manual, 1 Automatic
    uint8_t reserved153;
    uint8_t reserved154[2];
    uint32_t minControllerTime;  // s, at least 1
    char freeText[65];
    char primaryUnits[65];
    char overrideUnits[65];
    char primaryTrend[65];
    uint8_t shutdownEnable;
    uint8_t reserved421[3];
    uint8_t contractHour;
    uint8_t eventOverrideThreshold;  // s, 1..255
    uint8_t shutdownSlot;            // 0 = none
    uint8_t holdTypePrimary;
    uint8_t holdTypeOverride;
    uint8_t reserved429[3];
    float zeroLimit;
    float shutdownForce;
    Register holdPrimary;
    Register holdOverride;
    char outputUnits[65];
    uint8_t shutdownMode;
    uint8_t holdMode;
    char overrideTrend[65];
    uint32_t spare;
};

struct PidWarmData {
    float primaryPv;  // last good readings
    float overridePv;
    uint8_t primaryHold;  // hold active
    uint8_t overrideHold;
    uint8_t shutdownInput;
    uint8_t remoteCommand;  // 0, 4, 22, 23
    uint32_t overrideSecondsToday;
    uint32_t overrideSecondsYesterday;
    uint32_t takeOversToday;
    uint32_t takeOversYesterday;
    float primaryOutput;  // last loop outputs
    uint8_t lastMode;
    uint8_t dailyState;
    uint8_t holdValuePrimary;
    uint8_t holdValueOverride;
    uint8_t lastSettled;
    uint8_t reserved37[3];
    uint8_t reserved40[4];
    float overrideOutput;
    uint8_t reserved48[8];
    uint8_t holdFlag;
    uint8_t reserved57[3];
};

struct PidEventRecord {
    uint32_t time;  // local seconds
    uint32_t code;
    int32_t type;  // register type of the values, -1 none
    uint8_t oldValue[65];
    uint8_t newValue[65];
    uint8_t reserved[2];
};
#pragma pack(pop)

static_assert(sizeof(PidConfig) == 584);
static_assert(offsetof(PidConfig, primaryPv) == 65);
static_assert(offsetof(PidConfig, primarySetPoint) == 72);
static_assert(offsetof(PidConfig, overridePv) == 88);
static_assert(offsetof(PidConfig, overrideType) == 112);
static_assert(offsetof(PidConfig, chain) == 116);
static_assert(offsetof(PidConfig, doModule) == 136);
static_assert(offsetof(PidConfig, doRest) == 140);
static_assert(offsetof(PidConfig, outputType) == 148);
static_assert(offsetof(PidConfig, minControllerTime) == 156);
static_assert(offsetof(PidConfig, freeText) == 160);
static_assert(offsetof(PidConfig, primaryTrend) == 355);
static_assert(offsetof(PidConfig, shutdownEnable) == 420);
static_assert(offsetof(PidConfig, contractHour) == 424);
static_assert(offsetof(PidConfig, holdTypeOverride) == 428);
static_assert(offsetof(PidConfig, zeroLimit) == 432);
static_assert(offsetof(PidConfig, holdPrimary) == 440);
static_assert(offsetof(PidConfig, outputUnits) == 448);
static_assert(offsetof(PidConfig, shutdownMode) == 513);
static_assert(offsetof(PidConfig, overrideTrend) == 515);
static_assert(offsetof(PidConfig, spare) == 580);
static_assert(sizeof(PidWarmData) == 60);
static_assert(offsetof(PidWarmData, remoteCommand) == 11);
static_assert(offsetof(PidWarmData, primaryOutput) == 28);
static_assert(offsetof(PidWarmData, lastSettled) == 36);
static_assert(offsetof(PidWarmData, overrideOutput) == 44);
static_assert(offsetof(PidWarmData, holdFlag) == 56);
static_assert(sizeof(PidEventRecord) == 144);
static_assert(offsetof(PidEventRecord, newValue) == 77);

constexpr uint32_t kPidCfgFileSize = 3 + 4 + sizeof(PidConfig) + 2 * 52;
constexpr uint32_t kPidWarmFileSize = 3 + 4 + sizeof(PidWarmData);
constexpr uint32_t kPidEventFileSize = 3 + 12 + kPidEventCapacity * sizeof(PidEventRecord);
static_assert(kPidCfgFileSize == 695);
static_assert(kPidWarmFileSize == 67);
static_assert(kPidEventFileSize == 144015);
