// Stored layouts and value model of the trend engine: the trend definition
// file that hosts write, the state image (definition header and items) that
// the engine keeps in memory and in its state files, the shared name map
// "\Trend\Cfg\TrendMap.cfg", and the item types of trend values.
//
// Every trend value lives in an 8-byte little-endian slot; the item type says
// how many of its low bytes count.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little, "trend layouts are little-endian bytes");

// ---- Item types ---------------------------------------------------------------------

enum TrendItemType : uint8_t {
    kTrendI8 = 0,       // declared signed, handled as an unsigned byte
    kTrendU8 = 1,
    kTrendI16 = 2,
    kTrendU16 = 3,
    kTrendI32 = 4,
    kTrendU32 = 5,
    kTrendFloat = 6,
    kTrendBool = 7,     // one byte, never stored in records
    kTrendU32b = 8,
    kTrendDouble = 9,
    kTrendFloat128 = 128,
    kTrendCounter = 240,  // the definition's record counter
};

// Bytes of a value of the type in a record (0 for bool and unknown types).
uint32_t TrendItemSize(uint8_t type);
// Register type code of an item array of that item type (0 = none).
int TrendItemRegType(uint8_t type);
// Item type of a register type (a kind-253 source); -1 for a register type
// the trend engine does not sample.
int TrendTypeOfRegType(int regType);

// Statistic kinds (item byte 8).
enum TrendStatistic : uint8_t {
    kTrendStatLast = 0,
    kTrendStatSum = 1,
    kTrendStatAverage = 2,
    kTrendStatSqrtAverage = 3,
    kTrendStatSpread = 4,
    kTrendStatMinimum = 5,
    kTrendStatMaximum = 6,
    kTrendStatRange = 7,
    kTrendStatPercentAbove = 8,
    kTrendStatPercentBelow = 9,
    kTrendStatNonZeroAverage = 10,
    kTrendStatWeightedAverage = 11,
};

// Source kinds of a TrendSource.
enum TrendSourceKind : uint8_t {
    kTrendSrcConstI8 = 200,
    kTrendSrcConstU8 = 201,
    kTrendSrcConstI16 = 202,
    kTrendSrcConstU16 = 203,
    kTrendSrcConstI32 = 204,
    kTrendSrcConstU32 = 205,
    kTrendSrcConstFloat = 206,
    kTrendSrcConstDouble = 207,
    kTrendSrcCounter = 240,
    kTrendSrcItemOutput = 250,
    kTrendSrcRegister = 253,
};

#pragma pack(push, 1)

// {kind, six data bytes}. Register kind: data[0] app, data[1] array,
// data[2..3] u16 index.
struct TrendSource {
    uint8_t kind;
    uint8_t data[6];
};
static_assert(sizeof(TrendSource) == 7);

// An item as kept by the engine and stored behind the state header. Bytes
// 0..29 are the item's definition data as the host wrote them.
struct TrendItem {
    TrendSource source;       // 0
    uint8_t type;             // 7
    uint8_t statistic;        // 8
    uint8_t trigger;          // 9
    TrendSource compare;      // 10
    uint32_t recordOffset;    // 17, unaligned
    uint8_t hostData[9];      // 21, not used by the device
    uint8_t reserved[2];      // 30
    uint32_t lastSampleTime;  // 32
    uint32_t sampleCount;     // 36
    uint8_t accumulator[8];   // 40 (double, or the raw value, or a u32 count)
    uint8_t compareValue[8];  // 48 (or the previous value, or a double weight)
    uint8_t current[8];       // 56 (item type)
    uint8_t output[8];        // 64 (item type): the value of the last record
    uint8_t second[8];        // 72
    uint8_t third[8];         // 80
};
static_assert(sizeof(TrendItem) == 88);
static_assert(offsetof(TrendItem, recordOffset) == 17);
static_assert(offsetof(TrendItem, lastSampleTime) == 32);
static_assert(offsetof(TrendItem, output) == 64);

// Bytes of an item's definition data in the definition file.
constexpr uint32_t kTrendItemDataSize = 30;

// Bytes 28..83 of a definition file, copied into the state header.
struct TrendDefinitionSettings {
    uint32_t layoutWord;        // 28: not interpreted; a change restarts the trend
    uint32_t recordSize;        // 32: bytes in effect, the 4-byte time included
    uint32_t recordCount;       // 36: capacity of the data file
    uint32_t rewriteTime;       // 40: set by the device at a host rewrite
    uint8_t flags;              // 44: 1 default definition; bit 7 forces a fresh start
    TrendSource modeSource;     // 45
    uint32_t sampleInterval;    // 52
    uint32_t recordInterval;    // 56 (mode 2: second of the day)
    uint32_t itemCount;         // 60: in effect
    uint32_t itemCountWanted;   // 64
    uint32_t recordCounterAtRewrite;  // 68
    uint32_t recordSizeWanted;  // 72
    uint32_t triggerItem;       // 76
    uint32_t postTriggerLimit;  // 80
};
static_assert(sizeof(TrendDefinitionSettings) == 56);

// Header of a definition file (84 bytes); the item entries follow at 84.
struct TrendDefinitionFileHeader {
    uint8_t appType;            // 0: type of the writer
    uint16_t version;           // 1
    char title[25];             // 3
    TrendDefinitionSettings s;  // 28
};
static_assert(sizeof(TrendDefinitionFileHeader) == 84);
static_assert(offsetof(TrendDefinitionFileHeader, s) == 28);

// Item entry i of a definition file: 37-byte label then the 30 data bytes.
struct TrendDefinitionFileItem {
    char label[37];
    uint8_t data[kTrendItemDataSize];
};
static_assert(sizeof(TrendDefinitionFileItem) == 67);
constexpr uint32_t kTrendDefinitionItemsOffset = 84;

// The state header of a definition (its file image: the two reference
// fields are meaningless in files and stored as 0).
struct TrendStateHeader {
    uint32_t link;              // 0
    char fileName[65];          // 4
    uint8_t seen;               // 69
    uint8_t stateLayout;        // 70: 1 = the current layout
    uint8_t reserved1;          // 71
    uint32_t lastStateSave;     // 72
    TrendDefinitionSettings s;  // 76: bytes 28..83 of the definition file
    uint32_t lastSampleTime;    // 132
    uint32_t intervalStart;     // 136
    uint32_t recordCounter;     // 140
    uint8_t triggerState;       // 144
    uint8_t reserved2[3];       // 145
    uint32_t postTriggerCount;  // 148
    uint32_t itemsRef;          // 152
};
static_assert(sizeof(TrendStateHeader) == 156);
static_assert(offsetof(TrendStateHeader, s) == 76);
static_assert(offsetof(TrendStateHeader, lastSampleTime) == 132);
static_assert(offsetof(TrendStateHeader, recordCounter) == 140);

// "\Trend\Cfg\TrendMap.cfg": this header, then entryCount entries of
// entrySize bytes (definition file names, NUL-terminated).
struct TrendMapHeader {
    uint8_t appType;      // 7
    uint8_t version;      // 2
    uint16_t zero;
    uint16_t entrySize;   // 25
    uint16_t entryCount;  // 32
};
static_assert(sizeof(TrendMapHeader) == 8);

// Body of the trend app's configuration file (after its 3-byte header).
struct TrendConfigBody {
    char name[32];
    char text[33];
};
static_assert(sizeof(TrendConfigBody) == 65);

#pragma pack(pop)

constexpr const char* kTrendMapPath = "\\Trend\\Cfg\\TrendMap.cfg";
constexpr uint16_t kTrendMapEntrySize = 25;
constexpr uint16_t kTrendMapEntryCount = 32;

// App types whose definition files a trend app loads (byte 0 of the file).
bool IsTrendWriterType(uint8_t type);
