// The byte layouts of the tank level app: the app record "\tankData.cfg"
// and the 258-byte tank record, whose first 176 bytes are the tank's
// "BRTVnnn.cfg" and whose last 82 bytes are its "BRTVnnn.dat".
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t kTankAppType = 15;
constexpr uint16_t kTankAppVersion = 3;
constexpr uint32_t kTankMax = 32;
constexpr uint32_t kTankCalPoints = 10;
constexpr uint32_t kTankConfigBytes = 176;
constexpr uint32_t kTankDataBytes = 82;
constexpr uint32_t kTankRecordBytes = kTankConfigBytes + kTankDataBytes;
// Fewer bytes of the app record count as no record.
constexpr uint32_t kTankAppRecordMin = 34;

#pragma pack(push, 1)
struct TankAppRecord {
    char name[32];
    char text[32];
    uint8_t reserved64;
    uint16_t tankCount;   // 107.0, at most 32
    uint16_t holdSwitch;  // 107.1: 0 = a failed reading invalidates the readings
};

struct TankCalPoint {
    float height;  // inches, 109
    float factor;  // volume per quarter inch, 110
};

struct TankConfig {
    uint8_t units;        // 100.(3t)
    uint8_t levels;       // 100.(3t+1): 2 = product and water level
    uint8_t spare;        // 100.(3t+2)
    uint8_t resolution;   // 113
    float bias1;          // 101.(2t)
    float bias2;          // 101.(2t+1)
    uint8_t reserved12[4];
    uint32_t dutyCycle;   // 111
    uint8_t contractHour; // 115.(2t)
    uint8_t calPoints;    // 108 (derived)
    TankCalPoint cal[kTankCalPoints];
    char name[64];        // 117
    uint8_t reserved166;
    uint8_t option;       // 121
    float height;         // 120
    float height2;        // 125
};

struct TankData {
    float opening1;       // 114.(6t)
    float opening2;       // 114.(6t+1)
    float prevOpening1;   // 114.(6t+4)
    float prevOpening2;   // 114.(6t+5)
    float change1;        // 114.(6t+2)
    float change2;        // 114.(6t+3)
    uint8_t contractState;  // 115.(2t+1)
    uint8_t reserved25;
    uint32_t readTime;    // 104, 106
    float level1;         // 103.(6t)
    float level2;         // 103.(6t+1)
    float prevLevel1;
    float prevLevel2;
    float third;          // 103.(6t+2)
    float volume1;        // 103.(6t+3)
    float volume2;        // 103.(6t+4)
    float room;           // 103.(6t+5)
    uint32_t error;       // 102.(4t): a u16 register, tested as 32 bits
    uint16_t second;      // 102.(4t+1)
    uint16_t spare3[2];   // 102.(4t+2), 102.(4t+3)
    uint8_t reserved72[2];
    uint8_t gauge0;       // 105.(3t)
    uint8_t status;       // 105.(3t+1), 0 = good
    uint8_t gauge2;       // 105.(3t+2)
    uint8_t reserved77[4];
    uint8_t lastGood;
};

struct TankRecord {
    TankConfig cfg;
    TankData data;
};
#pragma pack(pop)

static_assert(sizeof(TankAppRecord) == 69);
static_assert(offsetof(TankAppRecord, tankCount) == 65);
static_assert(sizeof(TankConfig) == kTankConfigBytes);
static_assert(offsetof(TankConfig, dutyCycle) == 16);
static_assert(offsetof(TankConfig, cal) == 22);
static_assert(offsetof(TankConfig, name) == 102);
static_assert(offsetof(TankConfig, option) == 167);
static_assert(offsetof(TankConfig, height2) == 172);
static_assert(sizeof(TankData) == kTankDataBytes);
static_assert(offsetof(TankData, contractState) == 200 - 176);
static_assert(offsetof(TankData, readTime) == 202 - 176);
static_assert(offsetof(TankData, level1) == 206 - 176);
static_assert(offsetof(TankData, room) == 234 - 176);
static_assert(offsetof(TankData, error) == 238 - 176);
static_assert(offsetof(TankData, second) == 242 - 176);
static_assert(offsetof(TankData, gauge0) == 250 - 176);
static_assert(offsetof(TankData, lastGood) == 257 - 176);
static_assert(sizeof(TankRecord) == kTankRecordBytes);

// ---- Strapping and level text (no app needed) ----------------------------------------

// Calibration points: 0 when height 0 is 0.0, else the heights up to the
// first 0.0 (at most 10).
uint8_t TankCountCalPoints(const TankConfig& c);
// Volume at level (inches) by the strapping table of c, whose calPoints
// is taken as counted. Segment k runs from height k-1 to height k at
// factor k (per quarter inch); below height 0, or with no points, the
// level times factor 0 (0.0 counts as 1); above the highest height the
// last segment's factor goes on.
float TankVolumeAt(const TankConfig& c, float level);
// Volume 1, volume 2 and room of a reading (data.level1/2); all 0 with no
// calibration points.
void TankComputeVolumes(const TankConfig& c, TankData& d);
// The level as feet, inches and a fraction of the resolution code
// ("%dft. %d %sin."), or decimal feet ("%9.3f ft.") for codes above 3;
// at most 64 characters into out65. Returns the text length.
int TankLevelText(float level, uint8_t resolution, char* out65);
// A record read from files: counted points, names ending in their fields.
void TankSanitize(TankRecord& r);
void TankSanitize(TankAppRecord& a);

// The daily-hour check at local time now: 0 outside the hour, 1 on the
// first check within it (state 0), 2 afterwards.
uint8_t DailyHourAt(uint32_t now, uint8_t hour, uint8_t state);
