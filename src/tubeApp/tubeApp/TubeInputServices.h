// What a meter run asks about the register references of its process
// inputs: whether one names a channel of an I/O module (on the local I/O
// interface app, type 1, or behind a remote I/O app, type 114), in which
// register array and at which index a channel's attributes lie, and the
// records of calibration points that the setup records carry.
//
// A channel exposes its attributes in 16 consecutive registers; attribute 1
// is calibration point 1 (low), attribute 5 point 5 (high), 2-4 the points
// between. On the boards whose module bus the I/O interface app maps into
// every array (board types 2, 5, 6, 7, 11 and the board of part number
// kModuleMapBoardPartNumber) any array of it takes the module layout.
//
// The functions read other apps' registers: call them without holding a
// meter run's lock (CtubeApp's members release it first).
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxCommon/RegisterTypes.h"

#pragma pack(push, 1)

// The calibration points of the static-pressure and temperature inputs
// (47 bytes, as the setup records carry them).
struct InputCalibrationRecord {
    float pressureLow;        // 0  static-pressure point 1
    float pressureHigh;       // 4  static-pressure point 5
    uint8_t notWritten8[8];   // 8  the class's own (the orifice run's DP range)
    float temperatureLowCopy; // 16 temperature point 1
    float temperatureHighCopy;// 20 temperature point 5
    float temperature[4];     // 24 temperature points 1-4
    float temperatureHigh;    // 40 temperature point 5
    uint8_t option071;        // 44 register 0.71
    uint8_t option072;        // 45 register 0.72
    uint8_t calcMethod;       // 46
};
static_assert(sizeof(InputCalibrationRecord) == 47);
static_assert(offsetof(InputCalibrationRecord, temperatureLowCopy) == 16);
static_assert(offsetof(InputCalibrationRecord, temperature) == 24);
static_assert(offsetof(InputCalibrationRecord, option071) == 44);

// The range of a temperature input (16 bytes; the first 8 not written).
struct InputRangeRecord {
    uint8_t notWritten0[8];
    float low;   // 8  point 1
    float high;  // 12 point 5
};
static_assert(sizeof(InputRangeRecord) == 16);

#pragma pack(pop)

// App types of the input sources.
inline constexpr uint8_t kLocalIoAppType = 1;
inline constexpr uint8_t kTransmitterAppType = 12;
inline constexpr uint8_t kWirelessIoAppType = 57;
// The array of the board's own analog inputs (type 1), of a transmitter's
// process-variable channels (type 12), of the transmitters' attributes,
// and the array a transmitter takes a channel's unit record in.
inline constexpr uint8_t kLocalAnalogArray = 4;
inline constexpr uint8_t kTransmitterChannelArray = 205;
inline constexpr uint8_t kTransmitterAttributeArray = 209;
inline constexpr uint8_t kTransmitterUnitArray = 253;
// The local I/O app's arrays of module channels.
inline constexpr uint8_t kFirstModuleArray = 32;
inline constexpr uint8_t kLastModuleArray = 207;
// The board, outside the board table's types, whose I/O app maps modules
// into every array.
inline constexpr uint32_t kModuleMapBoardPartNumber = 2100118;

bool IsIoModuleChannel(const Register& ref);
uint16_t GetChannelAttributeIndex(const Register& ref, uint16_t attribute);
uint8_t GetChannelModuleType(const Register& ref);
// True for a referenced app of type 12, 100 or 1.
bool IsAnalogSourceApp(uint32_t ignored, const uint8_t* regRef);
// The register reads an attribute of a set reference whose register is of
// type AISTRUCT or which names a module channel; false for any other.
bool HasChannelAttributes(const Register& ref);
// Attribute 1..15 of a referenced input's channel; false (value unchanged)
// when the input has no attributes or the read fails.
bool ReadChannelAttribute(const Register& ref, uint16_t attribute, float* value);
// Calibration point 1..5 of a referenced input; false (value unchanged)
// when the input has no attributes or the read fails.
bool ReadChannelCalibrationPoint(const Register& ref, int point, float* value);
