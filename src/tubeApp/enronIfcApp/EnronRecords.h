// Byte layouts of the Enron interface and the pure parts of its archive
// and event handling: the device record and the small configuration file,
// the 20-byte Enron event, archive records built from a meter run's
// log-period and daily records, archive pointers and the event ring's
// index arithmetic. Nothing here touches apps or files, so the host-visible
// arithmetic is tested (and fuzzed) from byte buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint8_t kEnronIfcType = 105;
constexpr uint16_t kEnronIfcVersion = 1;
constexpr uint8_t kEnronMaxDevices = 8;
// Arrays 137..166 leave room for ten devices.
constexpr uint8_t kEnronArraySlots = 10;
constexpr uint32_t kEnronDeviceFileBytes = 772;
constexpr uint32_t kEnronEventBytes = 20;
constexpr uint32_t kEnronBatchEvents = 12;
constexpr uint16_t kEnronEventStatus = 520;
constexpr uint32_t kEnronEventCodes = 500;
constexpr uint32_t kEnronEventMapBytes = kEnronEventCodes * 2;
// Per-device files of the app directory (numbered device + 1).
inline constexpr const char* kEnronDeviceFile = "\\EnronIfcDev-%d.CFG";
inline constexpr const char* kEnronEventLogFile = "\\EnronIfcEvt%d.log";
inline constexpr const char* kEnronEventMapFile = "\\EnronIfcEvtReg%d.cfg";
// A file name pattern with device d's number (d + 1).
std::string EnronNumbered(const char* pattern, uint8_t d);
// The Enron configuration's older place inside "\EnronIfcApp.cfg".
constexpr int64_t kEnronOldCfgOffset = 231;

// Meter classes of the meter-run types.
enum EnronMeterClass : uint8_t {
    kEnronClassNone = 0,
    kEnronClassDifferential = 1,
    kEnronClassNoArchive = 2,
    kEnronClassLinear = 3,
};
uint8_t EnronMeterClassOf(uint8_t type);

#pragma pack(push, 1)
struct EnronDeviceRecord {
    uint8_t reserved0[3];
    char name[65];
    uint8_t meterApp;          // 68: bound meter run, 0 none
    uint8_t reserved69[67];
    float modelCode;           // 136
    float partNumber;          // 140
    float clockDate;           // 144: last clock setting, MMDDYY
    float clockTime;           // 148: HHMMSS
    float revision;            // 152
    uint8_t statusFlags;       // 156
    uint8_t reserved157[65];
    char systemPart[65];       // 222: System 0.1 when created
    uint8_t reserved287;
    uint16_t batchBytes;       // 288
    uint16_t meterChanged;     // 290
    uint8_t reserved292[4];
    float unreadF;             // 296
    float hourlyPointer;       // 300
    float dailyPointer;        // 304
    float meterId;             // 308
    float meterValue0;         // 312
    uint16_t batchEnd;         // 316
    uint16_t readIndex;        // 318
    uint16_t unread;           // 320
    uint16_t writeIndex;       // 322
    uint8_t reserved324[24];
    uint8_t eventBlock;        // 348
    uint8_t reserved349;
    uint8_t hostByte;          // 350
    uint8_t reserved351;
    uint16_t hostWord;         // 352
    uint8_t reserved354[2];
    uint32_t hostLong;         // 356
    float hostFloat;           // 360
    uint8_t reserved364[130];
    uint16_t archiveIndex;     // 494
    uint16_t codeSelector;     // 496
    uint8_t reserved498[274];
    uint8_t memoryOnly[4];     // not stored
};

struct EnronCfg {
    uint8_t deviceCount;
    uint8_t eventMode;
    uint8_t reserved[2];
};

// As the app stores and produces it; the slave reverses the whole value.
struct EnronEvent {
    uint8_t newValue[4];
    uint8_t oldValue[4];
    float date;
    float time;
    uint16_t reg;
    uint16_t status;
};
#pragma pack(pop)
static_assert(sizeof(EnronDeviceRecord) == 776);
static_assert(offsetof(EnronDeviceRecord, meterApp) == 68);
static_assert(offsetof(EnronDeviceRecord, modelCode) == 136);
static_assert(offsetof(EnronDeviceRecord, statusFlags) == 156);
static_assert(offsetof(EnronDeviceRecord, systemPart) == 222);
static_assert(offsetof(EnronDeviceRecord, batchBytes) == 288);
static_assert(offsetof(EnronDeviceRecord, unreadF) == 296);
static_assert(offsetof(EnronDeviceRecord, batchEnd) == 316);
static_assert(offsetof(EnronDeviceRecord, eventBlock) == 348);
static_assert(offsetof(EnronDeviceRecord, hostLong) == 356);
static_assert(offsetof(EnronDeviceRecord, archiveIndex) == 494);
static_assert(offsetof(EnronDeviceRecord, memoryOnly) == kEnronDeviceFileBytes);
static_assert(sizeof(EnronCfg) == 4);
static_assert(sizeof(EnronEvent) == kEnronEventBytes);

// ---- Times ------------------------------------------------------------------------------

// Seconds as minutes + seconds / 100 (3600 -> 60.00, 90 -> 1.30).
float EnronMinutes(uint32_t seconds);
// month * 10000 + day * 100 + two-digit year, and hour * 10000 + minute *
// 100 + second, of local seconds since 1970.
float EnronDate(uint32_t seconds);
float EnronTime(uint32_t seconds);
// Replaces the time of day (timeOfDay set) or the date of now by the six
// digits of a written value (HHMMSS or MMDDYY); false, with nothing in out,
// for a value that is not finite, negative, above six digits or names no
// real time or date.
bool EnronApplyClockValue(uint32_t now, float value, bool timeOfDay, uint32_t* out);

// ---- Archives ---------------------------------------------------------------------------

// The index (1..capacity) of the newest record of a log whose sequence
// counter is seq; 0 for capacity 0.
float EnronArchivePointer(uint16_t capacity, uint16_t seq);
// The largest ring or sequence number + 1: capacity * floor(65535 /
// capacity), 0 for capacity 0.
uint32_t EnronWrap(uint16_t capacity);
// The newest sequence number (at most newest) whose record sits in a slot
// of a log of the capacity: one of the previous round when the slot comes
// after the newest one's.
uint32_t EnronSequenceOfSlot(uint32_t slot, uint32_t newest, uint16_t capacity);
// The archive record of a meter-run record (rec, size bytes; daily or
// log-period) for a meter class; empty for a class without archives or a
// record too short for its fields. atm is the atmospheric pressure.
std::vector<uint8_t> EnronArchiveRecord(uint8_t meterClass, bool daily, const uint8_t* rec, uint32_t size, float atm);
uint32_t EnronArchiveRecordSize(uint8_t meterClass);

// ---- Event ring ---------------------------------------------------------------------------

struct EnronRing {
    uint16_t write = 0;
    uint16_t read = 0;
    uint16_t batchEnd = 0;
    uint16_t unread = 0;
};
// Unread count after the write index moved on (at most the capacity; the
// oldest are dropped by moving read and batch end). Capacity 0: no ring,
// nothing unread.
void EnronRecount(EnronRing* ring, uint16_t capacity);
// i + 1 with the wrap of a ring of the capacity.
uint16_t EnronNextIndex(uint16_t i, uint16_t capacity);

// The default event register map moved into a device's block (500 codes).
std::vector<uint16_t> EnronDefaultEventMap(uint8_t block);
