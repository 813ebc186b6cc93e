// Byte layouts of the batch log app: its files ("Blog.cfg", the group
// files "Group-nn.cfg" and the warm files "Group-nn.dat"), the records of
// its log rings and of its event ring. Little-endian, packed; the parts
// that files carry are asserted at their sizes.
#pragma once

#include <cstdint>

#include "qxCommon/RegisterTypes.h"

constexpr uint8_t kBatchLogAppType = 77;
constexpr uint16_t kBatchLogVersion = 1;

constexpr uint32_t kBlogGroups = 10;
constexpr uint32_t kBlogLogs = 10;
constexpr uint32_t kBlogColumns = 50;
constexpr uint32_t kBlogLogStrings = 20;
constexpr uint32_t kBlogLogHeaders = 10;
constexpr uint32_t kBlogGroupStrings = 20;
constexpr uint32_t kBlogGroupValues = 20;
constexpr uint32_t kBlogRecordMax = 40 + 8 * kBlogColumns + 32 * kBlogLogStrings;
static_assert(kBlogRecordMax == 1080);

constexpr uint32_t kBlogRingCapacityMin = 50;
constexpr uint32_t kBlogRingCapacityMax = 2000;
constexpr uint16_t kBlogEventCapacityMin = 50;
constexpr uint16_t kBlogEventCapacityMax = 500;
constexpr uint16_t kBlogEventCapacityDefault = 100;

enum BlogTrigger : uint8_t { kTrigManual = 0, kTrigHour, kTrigDay, kTrigWeek, kTrigMonth, kTrigMinute };
enum BlogBatchState : uint8_t { kBatchNever = 0, kBatchRunning = 1, kBatchEnded = 2 };
enum BlogColumnKind : uint16_t {
    kColNone = 0,
    kColSnapBegin,
    kColSnapEnd,
    kColMean,
    kColMin,
    kColMax,
    kColSum,
    kColAccumulator,
    kColBit,
};
constexpr uint16_t kColOptNonZero = 1;
constexpr uint16_t kColOptFlowRate = 2;
constexpr uint16_t kColOptWeight = 4;
constexpr uint8_t kColFlagRestart = 1;
constexpr uint8_t kColFlagTakeBase = 2;
constexpr uint16_t kNoFlowColumn = 65535;

// Group and warm file block tags.
constexpr uint8_t kTagGroupHeader = 3;
constexpr uint8_t kTagGroupValues = 4;
constexpr uint8_t kTagGroupStrings = 5;
constexpr uint8_t kTagLogDef = 6;
constexpr uint8_t kTagColumns = 7;
constexpr uint8_t kTagLogStrings = 8;
constexpr uint8_t kTagLogHeaders = 9;
// Warm file.
constexpr uint8_t kTagWarmGroup = 3;
constexpr uint8_t kTagWarmValues = 4;
constexpr uint8_t kTagWarmLog = 6;
constexpr uint8_t kTagWarmColumns = 7;
constexpr uint8_t kTagWarmStrings = 8;

// Event causes put by the app's pass and its start.
constexpr uint32_t kEvtWarmStart = 1;
constexpr uint32_t kEvtColdStart = 2;
constexpr uint32_t kEvtGroupStart = 32;
constexpr uint32_t kEvtGroupStop = 33;
constexpr uint32_t kEvtRollover = 51;

#pragma pack(push, 1)

// Body of "Blog.cfg".
struct BatchLogConfig {
    char name[32];
    char text[32];
    uint16_t reserved0;
    uint16_t groupCount;
    uint16_t eventCapacity;
    uint16_t reserved1;
};
static_assert(sizeof(BatchLogConfig) == 72);

struct BatchGroupHeader {
    uint8_t enabled;
    uint8_t trigger;
    uint8_t contractMinute;
    uint8_t contractHour;
    uint8_t contractWeekday;
    uint8_t contractMonthDay;
    uint8_t batchState;
    uint8_t writeBack;
    uint16_t stringCount;
    uint16_t valueCount;
    uint16_t logCount;
    uint16_t reserved;
    uint32_t recordCapacity;
    uint32_t contractTime;
    Register startReg;
    Register stopReg;
    Register runReg;
    char name[32];
    char description[32];
    Register stringRegs[kBlogGroupStrings];
};
static_assert(sizeof(BatchGroupHeader) == 180);

struct BatchGroupString {
    char name[32];
    char text[32];
};
static_assert(sizeof(BatchGroupString) == 64);

struct BatchGroupValue {
    Register reg;
    uint8_t reserved[12];
    char name[32];
};
static_assert(sizeof(BatchGroupValue) == 48);

struct BatchLogDefHead {
    uint16_t columnCount;
    uint16_t stringCount;
    uint16_t headerCount;
    uint16_t presetApp;
    uint16_t presetType;
    Register nameReg;
    Register descriptionReg;
    uint8_t reserved[6];
    double lowFlowCutoff;
    double rolloverSetpoint;
    char name[32];
    char description[32];
    char nameFromReg[32];
    char descriptionFromReg[32];
};
static_assert(sizeof(BatchLogDefHead) == 168);

struct BatchColumn {
    Register reg;
    uint16_t kind;
    uint16_t options;
    char name[32];
};
static_assert(sizeof(BatchColumn) == 40);

struct BatchLogHeader {
    char text[32];
    char name[32];
    Register reg;
};
static_assert(sizeof(BatchLogHeader) == 68);

struct BatchLogString {
    char name[32];
    Register reg;
    uint8_t persist;
};
static_assert(sizeof(BatchLogString) == 37);

// Warm state of a group, the part the warm file carries.
struct BatchGroupStateHead {
    uint8_t minutePulse;
    uint8_t reserved0[4];
    uint8_t startValue;
    uint8_t stopValue;
    uint8_t runValue;
    uint8_t startPrev;
    uint8_t stopPrev;
    uint8_t runPrev;
    uint8_t reserved1;
    uint32_t batchStart;
    uint32_t lastSample;
    uint32_t nextChange;
};
static_assert(sizeof(BatchGroupStateHead) == 24);

struct BatchLogStateHead {
    uint32_t flowingSamples;
    uint32_t samples;
    double flowRate;
    uint16_t flowColumn;
    uint8_t flowing;
    char strings[kBlogLogStrings][32];
    uint8_t reserved[5];
    double flowRateSum;
};
static_assert(sizeof(BatchLogStateHead) == 672);

struct BatchColumnState {
    double value;
    double aux;
    double input;
    double previous;
    double lastBatch;
    uint8_t flags;
    uint8_t reserved[7];
};
static_assert(sizeof(BatchColumnState) == 48);

// Head of a log ring record; the column values and the log strings follow.
struct BatchRecordHead {
    uint32_t crc;
    uint32_t batchStart;
    uint32_t sequence;
    uint32_t lastSample;
    uint32_t flowingSamples;
    uint32_t samples;
    uint32_t valueCount;
    uint32_t valueWidth;
    uint32_t stringCount;
    uint32_t stringWidth;
};
static_assert(sizeof(BatchRecordHead) == 40);

struct BatchEventRecord {
    uint32_t crc;
    uint32_t time;
    uint32_t sequence;
    uint32_t time2;
    int8_t valueType;
    uint32_t cause;
    uint16_t group;
    uint16_t log;
    uint16_t item;
    uint8_t oldValue[32];
    uint8_t newValue[32];
    uint8_t reserved[32];
};
static_assert(sizeof(BatchEventRecord) == 123);

// A host download request (the value of a read of register array 8).
// Bytes 4 on are the own protocol's XPacket record from its offset 0 (the
// record's length head included); the connection that receives the blocks
// never travels in the bytes: it comes with the in-process request.
struct BatchLogRequest {
    uint32_t connection;  // 0: not carried
    uint8_t head[4];      // the record's length head
    uint8_t request;
    uint8_t opcode;       // 21 by sequence, 23 by time, other: by days
    uint8_t operation;    // 122-126
    uint8_t reserved[2];
    uint32_t firstGroup;  // 0xFFFFFFFF: 0
    uint32_t lastGroup;   // 0xFFFFFFFF: the group count - 1
    uint32_t firstLog;    // 0xFFFFFFFF: 0
    uint32_t lastLog;     // 0xFFFFFFFF: 9
    uint32_t first;       // sequence, start time or 0xFFFFFFFF (oldest)
    uint32_t last;        // sequence, end time, days or 0xFFFFFFFF (newest)
};
static_assert(sizeof(BatchLogRequest) == 37);
constexpr uint32_t kBlogRequestRecordBytes = sizeof(BatchLogRequest) - 4;

// Download blocks: {u32 length, u32 block number} and their bodies.
constexpr uint32_t kBlogAppBlock = 7000;
constexpr uint32_t kBlogGroupBlock = 7200;
constexpr uint32_t kBlogListBlock = 7300;
constexpr uint32_t kBlogLogBlock = 7500;
constexpr uint32_t kBlogRecordBlock = 7600;
constexpr uint32_t kBlogEventBlock = 7800;
constexpr uint32_t kBlogAppBlockSize = 149;
constexpr uint32_t kBlogGroupBlockSize = 91;
constexpr uint32_t kBlogGroupHeaderSize = 16;
constexpr uint32_t kBlogGroupDefinitionMax = 91 + 16 + 40 * kBlogGroupValues + 16 + 64 * kBlogGroupStrings;
static_assert(kBlogGroupDefinitionMax == 2203);
constexpr uint32_t kBlogLogDefinitionFixed = 800;
constexpr uint32_t kBlogLogDefinitionMax = 3040;
constexpr uint32_t kBlogRecordHeaderSize = 20;
constexpr uint32_t kBlogEventHeaderSize = 21;
constexpr uint32_t kBlogEventElementSize = 155;

// A row of a preset table: a name (empty ends the table), the meter run's
// register {array, index}, the column kind and options. In a string table
// kind says whether the row has a register and options is the persist
// flag; in a header table kind says whether the row has a register.
struct BlogPresetRow {
    char name[32];
    uint16_t array;
    uint16_t index;
    uint8_t kind;
    uint8_t options;
};
static_assert(sizeof(BlogPresetRow) == 38);

#pragma pack(pop)

// In memory (not a file layout as a whole).
struct BatchLogDefinition {
    BatchLogDefHead head;
    BatchColumn columns[kBlogColumns];
    BatchLogHeader headers[kBlogLogHeaders];
    BatchLogString strings[kBlogLogStrings];
};

struct BatchGroup {
    BatchGroupHeader header;
    BatchGroupString strings[kBlogGroupStrings];
    BatchGroupValue values[kBlogGroupValues];
    BatchLogDefinition logs[kBlogLogs];
};

struct BatchLogState {
    BatchLogStateHead head;
    BatchColumnState columns[kBlogColumns];
};

struct BatchGroupState {
    BatchGroupStateHead head;
    double values[kBlogGroupValues];
    BatchLogState logs[kBlogLogs];
};

inline uint32_t BatchRecordSize(uint32_t columns, uint32_t strings)
{
    return 40 + 8 * columns + 32 * strings;
}
