// The byte layouts of a meter run's alarm files: "Alarms.cfg" (the
// configuration), "Alarms.dat" (the status table) and "AlarmBlk.cfg" (the
// alarm and group definitions). Little-endian, packed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxBaseApp/FileHeaders.h"
#include "qxCommon/RegisterTypes.h"

constexpr uint32_t kAlarmTableMax = 320;  // alarms, and groups, of one meter run
constexpr uint32_t kAlarmDefinitionSize = 128;
constexpr uint32_t kAlarmNameSize = 65;
constexpr uint16_t kAlarmFileVersion = 1;

// Flag bits of AlarmDefinition::flags.
constexpr uint8_t kAlarmFlagEnabled = 0x01;
constexpr uint8_t kAlarmFlagLogged = 0x04;
constexpr uint8_t kAlarmFlagOutput = 0x08;
constexpr uint8_t kAlarmFlagInhibited = 0x10;
constexpr uint8_t kAlarmFlagFixed = 0x80;

#pragma pack(push, 1)
struct AlarmsConfig {
    char name[32];
    char text[32];
    uint8_t reserved64;
    uint8_t logMode;      // 151.6: clears are logged for 0 and 2
    uint8_t scanEnabled;  // 151.0
    uint8_t reserved67;
    uint32_t inhibitPeriod;  // seconds
    uint32_t systemAlarms;
    uint32_t systemGroups;
    uint32_t userAlarms;
    uint32_t userGroups;
};

// One alarm, or a group (name and group id only).
struct AlarmDefinition {
    char name[kAlarmNameSize];
    uint8_t compareType;
    uint8_t loggedKind;  // 0 input, 1 limit, 2 first-trip value, 3 largest value
    uint8_t priority;
    uint8_t flags;
    uint8_t latchMode;   // 2 latches
    uint8_t delayScale;  // 0 whole units, 1 hundredths
    uint8_t reserved71;
    float setDelay;
    uint8_t delayUnit;  // 1 minute, 2 hour, 3 day, else second
    uint8_t reserved77[3];
    int32_t setDelaySeconds;
    float clearDelay;
    uint32_t unitSeconds;
    uint8_t fixedLimitFlag;
    uint8_t reserved93[3];
    float fixedLimit;
    float deadband;
    uint16_t alarmNumber;
    uint8_t enableMode;  // 0 always, 1-3 while the condition register is non-zero, else never
    Register input;
    Register output;
    Register enableCondition;
    Register limit;
    uint8_t reserved123;
    uint16_t groupId;
    uint8_t reserved126[2];
};

struct AlarmStatusEntry {
    uint32_t lastLogTime;
    uint32_t reserved4;
    uint8_t active;
    uint8_t reported;
    uint16_t reserved10;
};
#pragma pack(pop)

static_assert(sizeof(AlarmsConfig) == 88);
static_assert(offsetof(AlarmsConfig, logMode) == 65);
static_assert(offsetof(AlarmsConfig, inhibitPeriod) == 68);
static_assert(offsetof(AlarmsConfig, userGroups) == 84);
static_assert(sizeof(AlarmDefinition) == kAlarmDefinitionSize);
static_assert(offsetof(AlarmDefinition, compareType) == 65);
static_assert(offsetof(AlarmDefinition, flags) == 68);
static_assert(offsetof(AlarmDefinition, setDelay) == 72);
static_assert(offsetof(AlarmDefinition, delayUnit) == 76);
static_assert(offsetof(AlarmDefinition, setDelaySeconds) == 80);
static_assert(offsetof(AlarmDefinition, clearDelay) == 84);
static_assert(offsetof(AlarmDefinition, unitSeconds) == 88);
static_assert(offsetof(AlarmDefinition, fixedLimitFlag) == 92);
static_assert(offsetof(AlarmDefinition, fixedLimit) == 96);
static_assert(offsetof(AlarmDefinition, deadband) == 100);
static_assert(offsetof(AlarmDefinition, alarmNumber) == 104);
static_assert(offsetof(AlarmDefinition, enableMode) == 106);
static_assert(offsetof(AlarmDefinition, input) == 107);
static_assert(offsetof(AlarmDefinition, output) == 111);
static_assert(offsetof(AlarmDefinition, enableCondition) == 115);
static_assert(offsetof(AlarmDefinition, limit) == 119);
static_assert(offsetof(AlarmDefinition, groupId) == 124);
static_assert(sizeof(AlarmStatusEntry) == 12);
static_assert(offsetof(AlarmStatusEntry, active) == 8);

// Whole-file lengths written into the headers.
constexpr uint32_t kAlarmsCfgFileSize = sizeof(FileHeader7) + sizeof(AlarmsConfig);           // 95
constexpr uint32_t kAlarmsDatFileSize = sizeof(FileHeader7) + kAlarmTableMax * 12;           // 3847
constexpr uint32_t kAlarmBlockHeadSize = sizeof(FileHeader7) + 4;                             // 11
constexpr uint32_t kAlarmBlkFixedSize = sizeof(FileHeader7) + 4 * kAlarmBlockHeadSize;       // 51
static_assert(kAlarmsCfgFileSize == 95 && kAlarmsDatFileSize == 3847 && kAlarmBlkFixedSize == 51);
