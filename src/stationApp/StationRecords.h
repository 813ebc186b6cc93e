// The stored and run-time records of a station app (type 75). Little-endian,
// packed; the three files carry them in tagged blocks (StationFile.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxCommon/RegisterTypes.h"

constexpr uint8_t kStationAppType = 75;
// The app's own version; its files carry kStationFileVersion.
constexpr uint16_t kStationAppVersion = 1;
constexpr uint16_t kStationFileVersion = 4;
constexpr int kStationMaxApps = 4;
constexpr int kStationItems = 10;       // tube entries, custom items, switcher items
constexpr int kStationTubeItems = 17;   // items read per tube
constexpr int kStationSubRecords = 11;  // unit sub-records per tube
constexpr int kStationEvents = 500;
constexpr int kStationAppList = 254;
constexpr uint32_t kStationPickListSize = 3250;
constexpr uint32_t kStationTextSize = 65;
constexpr uint32_t kStationWriteDelayMs = 15000;
// Claim table rows: app numbers 0..253.
constexpr int kStationClaimRows = 254;

#pragma pack(push, 1)
// Stored as one 108-byte item of the configuration file. The parser matches bytes by position and
// knows no fields, so moving a field changes the meaning of files already written.
struct StationSettings {
    char name[32];
    char text[32];
    uint8_t reserved64;
    int8_t totalizerSize;
    int8_t customSize;
    // Register writes accept at most 10 and no more than totalizerSize at that moment.
    int8_t switcherSize;
    uint8_t tubeType;  // 0 gas, 1 liquid
    uint8_t period;    // minutes
    uint8_t doInput;   // 0 none, 1 volume, 3 uncorrected, 4 energy, 5 mass
    uint8_t samplerEnable;
    uint8_t lowEnable;
    uint8_t highEnable;
    uint8_t diEnable;
    uint8_t doAction;
    uint8_t doAutoReset;
    uint8_t switcherEnable;
    uint8_t switchControl;  // 0 automatic, 1 manual, 2 close all
    uint8_t reserved79;
    int32_t autoResetDelay;
    // A tube id, 0 for none. As in the tube entries, a positive id goes with registers of an app
    // and a negative one with the registers of a custom item.
    int32_t primary;
    float lowLimit;
    float highLimit;
    float samplerLimit;
    Register doRegister;
    Register diRegister;
};

struct StationTotals {
    uint32_t reserved0;
    float samplerAccum;
    double station[kStationTubeItems];
    double prevPeriod[4];
    int32_t currentTube;
    uint32_t reserved180;
    // Entries of the log in use; event texts and values at or past this index are refused by the
    // registers.
    int32_t eventCount;
    uint32_t nextSequence;
    uint8_t prevTripBits;
    uint8_t reserved193[7];
};

// The old and new value are raw bytes that valueType tells how to read: 1 a byte, 5 an int32, 7 a
// float, 10 a register, 19 a double, and a negative type for no value.
struct StationEvent {
    uint32_t time;
    uint8_t source;
    int8_t valueType;
    uint16_t spare6;
    uint32_t code;
    uint32_t sequence;
    uint8_t oldValue[kStationTextSize];
    uint8_t newValue[kStationTextSize];
    uint16_t spare146;
};

struct TotalizerTubeConfig {
    int32_t id;
    Register regs[kStationTubeItems];
};

struct CustomItemConfig {
    char name[kStationTextSize];
    Register regs[kStationTubeItems];
};

// One unit of one tube. The registers address these as base + 10 * sub-record + tube, so
// sub-record 2 of tube 3 is at base + 23.
struct TubeUnitRecord {
    uint8_t group;
    uint8_t record;  // unit record index (the tube's and the station's)
    uint8_t unit;
    uint8_t spare3;
    uint16_t mods;
    char text[kStationTextSize];
    uint8_t spare71;
};

struct TotalizerTubeState {
    float values[kStationTubeItems];
    uint32_t reserved68;
    double baselines[4];
    uint8_t appType;
    uint8_t typeChanged;
    TubeUnitRecord units[kStationSubRecords];
    uint8_t reserved898[6];
};

// Register writes hold the five delay and length fields from flowFailDelay to commDelay to
// 1..3600.
struct SwitcherItemConfig {
    int32_t tube;
    int32_t flowFailDelay;
    int32_t pulseLength;
    int32_t lowDelay;
    int32_t highDelay;
    int32_t commDelay;
    float pvLow;
    float pvHigh;
    float lowCutoff;
    Register openDo;
    Register closeDo;
    Register fullOpen;
    Register fullClose;
    Register commStatus;
    uint8_t pvSource;
    uint8_t doType;  // 0 pulsed, 1 maintained
    uint8_t polarity;
    uint8_t flowFailAction;
    uint8_t mode;  // 0 automatic, 1 manual close, 2 manual, 3 manual open
    uint8_t commAction;
    uint8_t diAction;
    uint8_t actualSource;
};

struct SwitcherItemState {
    uint8_t open;
    // Set to 2 when flowFailAction is written as 0, and back to 1 or 2 by the item's failure
    // reset.
    uint8_t flowFail;  // 0 failed, 1 ok, 2 not watched
    uint8_t comm;
    uint8_t spare3;
    float pv;
    uint8_t reserved8[68];
};

struct StationAppListEntry {
    int32_t app;
    char name[kStationTextSize];
    uint8_t type;
    uint8_t spare[2];
};
#pragma pack(pop)

// The records are copied to and from the files as raw bytes, so these checks stop a build in which
// a size or a key offset has moved.
static_assert(sizeof(StationSettings) == 108);
static_assert(offsetof(StationSettings, totalizerSize) == 65);
static_assert(offsetof(StationSettings, autoResetDelay) == 80);
static_assert(offsetof(StationSettings, doRegister) == 100);
static_assert(sizeof(StationTotals) == 200);
static_assert(offsetof(StationTotals, station) == 8);
static_assert(offsetof(StationTotals, prevPeriod) == 144);
static_assert(offsetof(StationTotals, currentTube) == 176);
static_assert(offsetof(StationTotals, eventCount) == 184);
static_assert(offsetof(StationTotals, prevTripBits) == 192);
static_assert(sizeof(StationEvent) == 148);
static_assert(offsetof(StationEvent, newValue) == 81);
static_assert(sizeof(TotalizerTubeConfig) == 72);
static_assert(sizeof(CustomItemConfig) == 133);
static_assert(sizeof(TubeUnitRecord) == 72);
static_assert(sizeof(TotalizerTubeState) == 904);
static_assert(offsetof(TotalizerTubeState, baselines) == 72);
// 17 floats (68), the reserved word (4), 4 doubles (32) and two bytes make 106; packing is what
// allows records to start at such an offset.
static_assert(offsetof(TotalizerTubeState, units) == 106);
static_assert(sizeof(SwitcherItemConfig) == 64);
static_assert(offsetof(SwitcherItemConfig, openDo) == 36);
static_assert(offsetof(SwitcherItemConfig, pvSource) == 56);
static_assert(sizeof(SwitcherItemState) == 76);
static_assert(sizeof(StationAppListEntry) == 72);
static_assert(offsetof(StationAppListEntry, type) == 69);

// Sizes of the three files as written.
constexpr uint32_t kStationBlockHead = 3 + 4 + 4;
// Header 3, four block heads of 11 (44), the items 108 + 720 + 640 + 1330, and the end marker 3
// give 2848. The item sizes are written out as numbers, so a record that grows needs its number
// changed here as well.
constexpr uint32_t kStationCfgFileSize =
    3 + 4 * kStationBlockHead + 108 + 10 * 72 + 10 * 64 + 10 * 133 + 3;
constexpr uint32_t kStationWarmFileSize = 3 + 3 * kStationBlockHead + 200 + 10 * 904 + 10 * 76 + 3;
constexpr uint32_t kStationEventFileSize = 3 + kStationBlockHead + 500 * 148 + 3;
static_assert(kStationCfgFileSize == 2848);
static_assert(kStationWarmFileSize == 10039);
static_assert(kStationEventFileSize == 74017);
