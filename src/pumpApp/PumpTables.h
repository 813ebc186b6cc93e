// The constant tables of the pump device types (descriptors, Modbus
// blocks, points) and the coding of one point's value between the device's
// register words and the pump's registers. docs/pump.md lists them.
//
// Pure functions and constant data: no app, no lock.
#pragma once

#include <cstdint>

constexpr uint32_t kPumpDeviceTypes = 9;       // 0-8
constexpr uint32_t kPumpRawWords = 128;        // raw device registers per pump (107)
constexpr uint32_t kPumpWriteSlots = 200;      // write-buffer slots per pump
constexpr uint32_t kPumpMapEntries = 199;      // point map entries per pump
constexpr uint32_t kPumpRequestSlots = 20;     // request slots (108-110)

// Block flags.
constexpr uint16_t kBlkWritable = 2;
constexpr uint16_t kBlkFixed = 4;
constexpr uint16_t kBlkSlaveZero = 8;
constexpr uint16_t kBlkAfterDecode = 16;
constexpr uint16_t kBlkBackgroundWrite = 64;
constexpr uint16_t kBlkArmsWriteBlock = 128;

// Format word bits.
constexpr uint16_t kFmtNoAdvance = 0x1000;
constexpr uint16_t kFmtCodeMap = 0x4000;
// Point flags.
constexpr uint8_t kPtMergeNoPending = 1;
constexpr uint8_t kPtMomentary = 2;
constexpr uint8_t kPtLowByte = 8;
constexpr uint8_t kPtNoRefresh = 16;

struct PumpPoint {
    uint8_t array;    // 100-104; 0 steps over registers only
    uint16_t item;    // group x 100 + item
    uint16_t format;  // format word
    uint8_t flags;    // point flags
    int8_t countShift;
    uint16_t mask;
};

struct PumpBlock {
    uint8_t function;
    uint16_t start;
    uint16_t count;
    uint16_t flags;
    const PumpPoint* points;
    uint16_t pointCount;
};

struct PumpDescriptor {
    uint8_t firstPriority, priorityCount;
    uint8_t firstRead, readCount;
    uint8_t firstBackground, backgroundCount;
    uint8_t firstInit, initCount;
    uint8_t writeBlock;  // 0 none
    bool pairs;          // two device addresses per value, single writes by function 6
    uint8_t blockCount;
    const PumpBlock* blocks;
    const uint16_t* fixedData;  // words of the fixed data blocks (null: none)
    uint16_t fixedCount;
    uint16_t partNumber;
    // Names of the request slots (0 the command, 1 the write flush, then one
    // per block from the first priority block), at most 25 characters.
    const char* const* slotNames;
    uint8_t slotNameCount;
};

// First raw register of block b (the counts of the blocks before it).
uint32_t PumpBlockBase(const PumpDescriptor& d, uint32_t b);

// The tables of a device type; null for type 4 and above 8.
const PumpDescriptor* PumpDeviceTables(uint8_t type);

// Raw registers one point takes.
uint32_t PumpPointRegisters(const PumpPoint& p);

// Item ranges of the device areas: true when (array, group, item) is a
// register of the type (group 2 area A, group 3 area B).
bool PumpAreaItemValid(uint8_t type, uint8_t array, uint32_t group, uint32_t item);
// Byte offset of an area A item within the stored area, -1 when none.
int PumpAreaAOffset(uint8_t type, uint8_t array, uint32_t item);
// Bytes of a type's area A (0 when it has none).
uint32_t PumpAreaASize(uint8_t type);

// The scale factors A-E (configuration floats 12, 13, 14, 21, 22).
struct PumpFactors {
    float f[5];
};

// What decoding one point gives.
struct PumpDecoded {
    bool stores = false;  // false: the format forms no value
    uint32_t u = 0;
    int32_t s = 0;
    float f = 0.0f;
};
// Decodes point p from its raw words (n = words available).
PumpDecoded PumpDecodePoint(const PumpPoint& p, const uint16_t* words, uint32_t n, const PumpFactors& k);

// The value of a register in the encoder's terms.
struct PumpEncodeIn {
    double value;  // the register's value (byte, word, unsigned 32 or float)
    bool isFloat;  // array 104
};
// Encoding one point: up to two words; false when the point cannot be
// encoded (format, or a factor that is zero or not a number).
struct PumpEncoded {
    uint32_t words = 0;
    uint16_t w[2] = {};
    // The word straddles two slots (format 8 with a mask): w[0] holds its
    // high byte in the low byte, w[1] its low byte in the high byte, each
    // merged into the slot's pending word.
    bool split = false;
};
bool PumpEncodeValue(const PumpPoint& p, const PumpEncodeIn& in, const PumpFactors& k, PumpEncoded* out);
// The field of a bit-field point (formats 6, 7) placed into word.
uint16_t PumpMergeField(const PumpPoint& p, uint16_t word, uint32_t value);
