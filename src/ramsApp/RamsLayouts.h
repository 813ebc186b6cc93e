// Byte layouts of the Alarm System app: "\Alarms.cfg", "\Alarms.dat",
// "\AlmPages.cfg", the records of "\AlarmLog.alm", the event entries, the
// status records, list headers and the upload header of its host answers.
// Little-endian and packed; every layout is asserted at its size and at
// the offsets hosts and stored files rely on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxCommon/RegisterTypes.h"

constexpr uint8_t kAlarmSystemType = 8;
constexpr uint8_t kForwardingAlarmType = 41;
constexpr uint16_t kAlarmSystemVersion = 8;

constexpr uint32_t kMaxDefinitions = 5000;
constexpr uint32_t kEventSlots = 5000;
constexpr uint32_t kMaxLogCapacity = 1000;
constexpr uint32_t kLogCacheRecords = 100;
constexpr uint32_t kLogQueueCapacity = 1000;
constexpr uint16_t kNoMarker = 65535;
constexpr int32_t kCounterIdle = -1;

// Definition flags.
constexpr uint8_t kDefEnabled = 0x01;
constexpr uint8_t kDefReported = 0x02;
constexpr uint8_t kDefLogged = 0x04;
constexpr uint8_t kDefWriteOutput = 0x08;
constexpr uint8_t kDefInhibited = 0x10;

// Value type code of a fixed limit and of an unknown type.
constexpr uint8_t kCodeFixedLimit = 254;
constexpr uint8_t kCodeNone = 255;

#pragma pack(push, 1)

struct AlarmDefinition {
    uint8_t compareType;
    uint16_t alarmNumber;
    uint8_t flags;
    Register input;
    Register limit;
    Register output;
    uint8_t enableMode;
    Register enableReg;
    uint8_t clearMode;
    uint8_t unitMode;
    float setDelay;
    uint8_t scale;
    uint8_t logKind;
    int32_t setCount;
    int32_t setCounter;
    int32_t factor;
    uint8_t reserved41[4];
    float previousState;
    char name[65];
    uint8_t priority;
    uint8_t state;
    float fixedLimit;
    uint8_t fixedFlag;
    uint8_t lastValue[4];
    uint8_t reserved125[4];
    uint32_t lastTime;
};
static_assert(sizeof(AlarmDefinition) == 133);
static_assert(offsetof(AlarmDefinition, setCount) == 29);
static_assert(offsetof(AlarmDefinition, name) == 49);
static_assert(offsetof(AlarmDefinition, priority) == 114);
static_assert(offsetof(AlarmDefinition, lastTime) == 129);
// The head a host reads and writes as register 101.
constexpr uint32_t kDefinitionHeadSize = 29;

// The head with 3-byte register references (register block, older files).
struct CompactRef {
    uint8_t app;
    uint8_t array;
    uint8_t index;
};
struct AlarmDefinitionCompact {
    uint8_t compareType;
    uint16_t alarmNumber;
    uint8_t flags;
    CompactRef input;
    CompactRef limit;
    CompactRef output;
    uint8_t enableMode;
    CompactRef enableReg;
    uint8_t clearMode;
    uint8_t unitMode;
    float setDelay;
    uint8_t scale;
    uint8_t logKind;
};
static_assert(sizeof(AlarmDefinitionCompact) == 25);
static_assert(offsetof(AlarmDefinitionCompact, enableReg) == 14);
static_assert(offsetof(AlarmDefinitionCompact, setDelay) == 19);

struct AlarmSystemConfig {
    char name[32];
    char text[32];
    uint8_t reserved64;
    uint8_t enabled;
    uint8_t notifyLimit;
    uint8_t reserved67[2];
    uint8_t consumeAfterRead;
    uint8_t setting70;
    uint8_t mode;
    uint8_t setting72;
    uint8_t reserved73[3];
    int32_t count;
    uint32_t capacity;
    uint32_t inhibitSeconds;
    uint32_t settleSeconds;
    uint8_t reserved92[2000];
    char notifyApp[65];
    uint8_t reserved2157[3];
    float spare[16];
    float deadband[kMaxDefinitions];
    float clearDelay[kMaxDefinitions];
    uint32_t stamp;
};
static_assert(sizeof(AlarmSystemConfig) == 42228);
static_assert(offsetof(AlarmSystemConfig, count) == 76);
static_assert(offsetof(AlarmSystemConfig, notifyApp) == 2092);
static_assert(offsetof(AlarmSystemConfig, spare) == 2160);
static_assert(offsetof(AlarmSystemConfig, deadband) == 2224);
static_assert(offsetof(AlarmSystemConfig, clearDelay) == 22224);
static_assert(offsetof(AlarmSystemConfig, stamp) == 42224);

struct AlarmEventEntry {
    uint8_t index;
    uint16_t alarmNumber;
    uint8_t code;
    uint8_t value[4];
    uint8_t reserved8[4];
    Register input;
    uint32_t time1980;
    char ident[32];
};
static_assert(sizeof(AlarmEventEntry) == 52);
static_assert(offsetof(AlarmEventEntry, ident) == 20);
// Byte of the identification whose bit 7 marks a clear.
constexpr uint32_t kClearMarkByte = 9;

struct AlarmEventEntryCompact {
    uint8_t index;
    uint16_t alarmNumber;
    uint8_t code;
    uint8_t value[4];
    uint8_t app;
    uint8_t array;
    uint8_t regIndex;
    uint32_t time1980;
    char ident[10];
    uint8_t zero;
};
static_assert(sizeof(AlarmEventEntryCompact) == 26);
static_assert(offsetof(AlarmEventEntryCompact, ident) == 15);

struct AlarmSystemData {
    uint8_t readCounter;
    uint8_t reserved1[3];
    uint32_t nextSequence;
    uint16_t highCount;
    uint16_t mediumCount;
    uint32_t undeliveredStart;
    uint32_t undeliveredLength;
    uint32_t windowStart;
    uint32_t windowLength;
    AlarmEventEntry events[kEventSlots];
    uint8_t unacked[kMaxDefinitions];
    uint16_t currentMarkers[kMaxDefinitions];
    uint16_t previousMarkers[kMaxDefinitions];
};
static_assert(sizeof(AlarmSystemData) == 285028);
static_assert(offsetof(AlarmSystemData, events) == 28);
static_assert(offsetof(AlarmSystemData, unacked) == 260028);
static_assert(offsetof(AlarmSystemData, currentMarkers) == 265028);
static_assert(offsetof(AlarmSystemData, previousMarkers) == 275028);

struct AlarmSystemLogRecord {
    uint16_t index;
    uint16_t alarmNumber;
    uint8_t code;
    uint8_t value[8];
    Register input;
    uint32_t time;
    char appName[32];
    char name[65];
    uint32_t sequence;
    uint8_t priority;
    uint8_t state;
};
static_assert(sizeof(AlarmSystemLogRecord) == 124);
static_assert(offsetof(AlarmSystemLogRecord, time) == 17);
static_assert(offsetof(AlarmSystemLogRecord, name) == 53);
static_assert(offsetof(AlarmSystemLogRecord, sequence) == 118);

// The record of older hosts and older logs.
struct AlarmLogRecord123 {
    uint8_t index;
    uint16_t alarmNumber;
    uint8_t code;
    uint8_t value[8];
    uint8_t app;
    uint8_t array;
    uint16_t regIndex;
    uint32_t time;
    char ident[32];
    char name[65];
    uint32_t sequence;
    uint8_t priority;
    uint8_t state;
};
static_assert(sizeof(AlarmLogRecord123) == 123);
static_assert(offsetof(AlarmLogRecord123, sequence) == 117);

struct AlarmStatusRecord {
    uint8_t index;
    uint16_t alarmNumber;
    uint8_t code;
    uint8_t value[4];
    uint8_t app;
    uint8_t array;
    uint16_t regIndex;
    uint32_t time;
    char ident[11];
    char name[65];
    uint32_t sequence;
    uint8_t priority;
    uint8_t state;
};
static_assert(sizeof(AlarmStatusRecord) == 98);
static_assert(offsetof(AlarmStatusRecord, name) == 27);

struct AlarmListHeader {
    char device[24];
    uint8_t zero;
    uint8_t counter;
    uint16_t count;
};
static_assert(sizeof(AlarmListHeader) == 28);
constexpr uint32_t kEventListHeaderSize = 27;

struct AlarmUploadHeader {
    uint16_t size;
    uint8_t zero2[2];
    uint8_t one;
    uint8_t recordSize;
    uint8_t zero6;
    uint8_t longRecords;
    uint16_t count;
    uint32_t first;
    uint32_t last;
    uint8_t appNo;
    char appName[31];
    uint8_t zero50;
    char station[10];
    uint8_t zero61;
};
static_assert(sizeof(AlarmUploadHeader) == 62);
static_assert(offsetof(AlarmUploadHeader, appNo) == 18);
static_assert(offsetof(AlarmUploadHeader, station) == 51);

#pragma pack(pop)

// Offsets of the upload request as the app reads it: field k of the
// request stands at k - kUploadRecordShift of the XPacket record (the
// record's 4-byte length head included).
constexpr uint32_t kUploadRecordShift = 4;
constexpr uint32_t kUpKind = 9;
constexpr uint32_t kUpCount = 27;
constexpr uint32_t kUpVersion = 29;
constexpr uint32_t kUpFirst = 31;
constexpr uint32_t kUpLast = 35;
constexpr uint32_t kUpFormWord = 56;
constexpr uint32_t kUpAppFilter = 59;
constexpr uint32_t kUpIndexFilter = 60;
constexpr uint32_t kUpByte62 = 62;
constexpr uint32_t kUpArrayFilter = 63;
constexpr uint32_t kUpFormByte = 64;
constexpr uint16_t kUploadVersion = 256;

// The fields of an upload request.
struct AlarmUpload {
    uint8_t kind = 0;
    uint16_t version = 0;
    uint32_t first = 0;
    uint32_t last = 0;
    uint16_t formWord = 0;
    uint8_t appFilter = 255;
    uint16_t indexFilter = 65535;
    uint8_t byte62 = 0;
    uint8_t arrayFilter = 255;
    uint8_t formByte = 0;
    // 124-byte records (and a header that says so).
    bool LongRecords() const { return formWord != 0 && formByte == 1; }
};
// The request from an XPacket record of length bytes (head included);
// false when the record is too short to hold every field.
bool ParseAlarmUpload(const uint8_t* record, uint32_t length, AlarmUpload* out);
