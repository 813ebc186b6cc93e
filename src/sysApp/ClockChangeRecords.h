// Records the System app hands to other apps when the device changes
// (little-endian, packed; raw register writes, not converted).
#pragma once

#include <cstddef>
#include <cstdint>

// Event codes of MeterEventRecord.
enum : uint16_t {
    kMeterEventClockSet = 1,         // a: old time, b: new time (seconds since 1970)
    kMeterEventSecuritySwitch = 681, // a: previous state, b: new state
    kMeterEventBatteryCharge = 684,  // a: capacity, b: consumed amount
    kMeterEventBatteryAge = 685,     // a: limit, b: value
};

#pragma pack(push, 1)
// Register 41.0 of every measurement app; the clock-set form also goes to
// register 9.0 of every batch log app (type 77).
struct MeterEventRecord {
    uint16_t code;
    uint16_t zero;
    uint32_t a;
    uint32_t b;
};

// Register 34.0 of the apps of type 41: the clock-set form of their own.
struct Type41ClockSetRecord {
    uint8_t systemAppNo;
    uint8_t zero1;
    uint8_t one;        // 1
    uint8_t zero3;
    uint32_t oldTime;
    uint32_t newTime;
    uint8_t four;       // 4
    uint8_t zero13[3];
};
#pragma pack(pop)
static_assert(sizeof(MeterEventRecord) == 12);
static_assert(offsetof(MeterEventRecord, a) == 4);
static_assert(offsetof(MeterEventRecord, b) == 8);
static_assert(sizeof(Type41ClockSetRecord) == 16);
static_assert(offsetof(Type41ClockSetRecord, oldTime) == 4);
static_assert(offsetof(Type41ClockSetRecord, newTime) == 8);
static_assert(offsetof(Type41ClockSetRecord, four) == 12);

// Register numbers the clock-set records are written to.
inline constexpr uint8_t kMeterEventArray = 41;
inline constexpr uint8_t kBatchLogClockArray = 9;
inline constexpr uint8_t kBatchLogAppType = 77;
inline constexpr uint8_t kType41ClockArray = 34;
