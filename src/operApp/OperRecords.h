// Byte layouts of the Operations app: the main configuration, the block
// records of every kind and the run-time state records. Records are kept
// and stored exactly as laid out here (packed, little-endian).
#pragma once

#include <cstdint>

#include "qxCommon/RegisterTypes.h"

// Block kinds, as numbered in the files and headers (0 = main file).
enum OperKind : uint8_t {
    kOperMain = 0,
    kOperMath = 1,
    kOperBit = 2,
    kOperCompare = 3,
    kOperPeriod = 4,
    kOperArray = 5,
    kOperSelect = 6,
    kOperLag = 7,
    kOperLead = 8,
    kOperDead = 9,
    kOperRamp = 10,
    kOperPulse = 11,
    kOperLimit = 12,
    kOperScale = 13,
    kOperPid = 14,
    kOperPlay = 15,
    kOperLatch = 16,
};
constexpr uint8_t kOperKinds = 16;
constexpr uint32_t kOperLabelSize = 65;

// State flag bits.
constexpr uint8_t kForceIn1 = 1;
constexpr uint8_t kForceIn2 = 2;
constexpr uint8_t kForceOut = 4;
constexpr uint8_t kForceTrigger = 8;   // Period; Pulse: its input
constexpr uint8_t kForceSelector = 16; // Select

#pragma pack(push, 1)
struct OperMainConfig {
    char name[32];
    char text[32];
    uint16_t reserved64;
    uint16_t counts[16];  // Period, Math, Bit, Compare, Array, Select .. Latch
    uint16_t evaluateAlways;
    char overridePartNumber[65];
    uint8_t reserved165[3];
};
struct BlockFileHeader {
    uint8_t type;
    uint8_t version;
    uint8_t kind;
    uint8_t zero;
};
struct OperandRecord {
    uint8_t code;
    Register in1;
    Register in2;
};
struct PeriodRecord {
    uint8_t mode;
    uint8_t reserved1[3];
    uint8_t trigger[4];  // interval / second of day (u32) or trigger Register
    uint8_t code;
    Register in1;
    Register in2;
    Register out;
    uint8_t reserved21[3];
    uint32_t lastRun;
};
struct ArrayRecord {
    uint8_t code;
    Register first;
    uint8_t reserved;
    uint16_t count;
};
// Math (floats) and Bit (the same fields read as u32 bit patterns).
struct OperandState {
    uint32_t stamp;
    float in1;
    float in2;
    float out;
    float result;
    uint8_t flags;
};
struct PeriodState {
    float trigger;
    float in1;
    float in2;
    float out;
    float result;
    uint8_t flags;
};
struct CompareState {
    uint32_t stamp;
    float in1;
    float in2;
    uint8_t out;
    uint8_t result;
    uint8_t flags;
};
struct ArrayState {
    uint32_t stamp;
    float out;
    float elements[16];
    float result;
    uint8_t flags;
};
struct SelectRecord {
    Register selector;
    Register a;
    Register b;
};
struct SelectState {
    uint32_t stamp;
    float selector;
    float a;
    float b;
    float out;
    float result;
    uint8_t flags;
};
struct DynamicState {
    uint32_t stamp;
    float in;
    float out;
    float result;
    uint8_t flags;
};
struct LagRecord {
    uint32_t time;
    Register in;
    uint32_t lastTime;
    float lastOut;
};
struct LeadRecord {
    uint32_t time;
    Register in;
    uint32_t lastTime;
    float lastIn;
    float lastOut;
};
struct DeadRecord {
    uint32_t interval;
    Register in;
    Register first;
    uint16_t length;
    uint16_t reserved;
    uint32_t lastShift;
    float lastOut;
};
struct RampRecord {
    Register in;
    float rate;
    uint32_t lastTime;
    float lastOut;
};
struct PulseRecord {
    uint32_t duration;
    Register in;
    uint8_t mode;  // bits 0..6 mode, bit 7 last input
    uint8_t reserved9[3];
    uint32_t endTime;
    uint32_t reserved16;
};
struct LimitRecord {
    Register in;
    float a;
    float b;
    float rate;
    uint32_t lastStep;
    float lastOut;
};
struct ScaleRecord {
    Register in;
    float inHigh;
    float inLow;
    float outHigh;
    float outLow;
};
struct PidRecord {
    Register pv;
    float setPoint;
    float deadBand;
    float gain;
    float reset;
    float rate;
    uint8_t mode;
    uint8_t action;
    uint8_t reserved26[2];
    uint32_t lastTime;
    float lastPv;
    float filtered;
    float integral;
    float output;
};
struct PlayRecord {
    uint32_t interval;
    uint32_t line;
    uint32_t openError;
    uint32_t lastLineTime;
    Register control;
    uint8_t controlMode;  // bits 0..6 mode, bit 7 last control input
    uint8_t columns;
    uint8_t repeat;
    uint8_t runState;  // 0 playing, 1 stopped, 2 close
    char file[65];
    uint8_t reserved89[3];
    uint8_t runTime[8];
};
struct LatchRecord {
    Register set;
    Register reset;
    uint8_t setMode;
    uint8_t resetMode;
    uint8_t out;
};
struct PlayColumn {
    float value;
    char name[65];
    uint8_t reserved[3];
};
#pragma pack(pop)

static_assert(sizeof(OperMainConfig) == 168);
static_assert(sizeof(BlockFileHeader) == 4);
static_assert(sizeof(OperandRecord) == 9);
static_assert(sizeof(PeriodRecord) == 28);
static_assert(sizeof(ArrayRecord) == 8);
static_assert(sizeof(OperandState) == 21);
static_assert(sizeof(PeriodState) == 21);
static_assert(sizeof(CompareState) == 15);
static_assert(sizeof(ArrayState) == 77);
static_assert(sizeof(SelectRecord) == 12);
static_assert(sizeof(SelectState) == 25);
static_assert(sizeof(DynamicState) == 17);
static_assert(sizeof(LagRecord) == 16);
static_assert(sizeof(LeadRecord) == 20);
static_assert(sizeof(DeadRecord) == 24);
static_assert(sizeof(RampRecord) == 16);
static_assert(sizeof(PulseRecord) == 20);
static_assert(sizeof(LimitRecord) == 24);
static_assert(sizeof(ScaleRecord) == 20);
static_assert(sizeof(PidRecord) == 48);
static_assert(sizeof(PlayRecord) == 100);
static_assert(sizeof(LatchRecord) == 11);
static_assert(sizeof(PlayColumn) == 72);

// Per kind: name, file, record and state bytes, count register index.
struct OperKindRow {
    const char* name;
    const char* file;
    uint16_t record;
    uint16_t state;
    uint8_t countIndex;
};
extern const OperKindRow OperKindTable[kOperKinds + 1];
