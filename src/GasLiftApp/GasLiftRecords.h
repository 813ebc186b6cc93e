// Layouts of the gas lift app: the configuration block of "GasLift.cfg",
// the warm block of "GasWarm.dat", the state record of "GasLog.cfg" and the
// change record of "GasChange.dat", with their one encoder and decoder
// each. All little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qxCommon/RegisterTypes.h"

constexpr uint8_t kGasLiftAppType = 68;
constexpr uint16_t kGasLiftVersion = 9;
constexpr uint16_t kGasChangeVersion = 1;

// Register counts of arrays 1-3 and the floats kept in the configuration.
constexpr uint16_t kGlU32 = 140;
constexpr uint16_t kGlRegs = 56;
constexpr uint16_t kGlFloats = 290;
constexpr uint16_t kGlCfgFloats = 254;
constexpr uint16_t kGlMembers = 10;
constexpr uint16_t kGlMemberName = 24;

constexpr uint32_t kGlMaxLogSize = 1000;  // "Log Size" stays below it
constexpr uint32_t kGlChangeCapacity = 1000;

struct GasLiftConfig {
    char name[32];
    char text[32];
    char freeText[32];  // register 0.3
    char member[kGlMembers][kGlMemberName];
    uint32_t u[kGlU32];
    Register r[kGlRegs];
    float f[kGlCfgFloats];
};
static_assert(offsetof(GasLiftConfig, u) == 336);
static_assert(offsetof(GasLiftConfig, r) == 896);
static_assert(offsetof(GasLiftConfig, f) == 1120);
static_assert(sizeof(GasLiftConfig) == 2136);

// Working fields of the control that survive a restart.
struct GasLiftWork {
    uint32_t prevMode;
    uint32_t lastLoggedState;
    float prevSetpoint;
    uint32_t prevPlungerState;
    int32_t lastRunStop;
    int32_t lastSrtState;
    uint32_t modeBeforeTest;
    uint32_t cleanup;
    uint32_t afterflow;
    uint32_t eval;
    uint32_t pacing;
    uint32_t step;
    uint32_t precharge;
    uint32_t closePending;
    float snapProd;
    float snapInj;
    float stepProd;
    float stepInj;
    float stepOil;
    float stepWater;
    uint32_t dayMarker;
    uint32_t reserved[11];
};
static_assert(sizeof(GasLiftWork) == 128);

constexpr uint16_t kGlWarmU32 = 64;
constexpr uint16_t kGlWarmFloats = 190;
struct GasLiftWarm {
    GasLiftWork work;
    uint32_t live[kGlWarmU32];       // array 1 by kGlWarmU32Index
    float results[kGlWarmFloats];    // array 3 by kGlWarmFloatIndex
    uint8_t reserved[144];
};
static_assert(offsetof(GasLiftWarm, live) == 128);
static_assert(offsetof(GasLiftWarm, results) == 384);
static_assert(sizeof(GasLiftWarm) == 1288);

// The array-1 and array-3 registers the warm block keeps, in block order.
const std::vector<uint16_t>& GasLiftWarmU32Index();
const std::vector<uint16_t>& GasLiftWarmFloatIndex();

// One state-log record: 18 words (w0 time, w1 state, w2 plunger state,
// w3-w15 floats, w16 never written, w17 mode).
struct GasLiftStateRecord {
    uint32_t w[18];
};
static_assert(sizeof(GasLiftStateRecord) == 72);

#pragma pack(push, 1)
struct GasLiftChangeRecord {
    uint32_t time;
    uint32_t parameter;
    uint32_t valueType;
    char oldValue[65];
    char newValue[65];
    uint8_t reserved[2];
};
#pragma pack(pop)
static_assert(offsetof(GasLiftChangeRecord, oldValue) == 12);
static_assert(offsetof(GasLiftChangeRecord, newValue) == 77);
static_assert(sizeof(GasLiftChangeRecord) == 144);

constexpr uint32_t kGasLiftCfgFileSize = 3 + 4 + sizeof(GasLiftConfig);
constexpr uint32_t kGasWarmFileSize = 3 + 4 + sizeof(GasLiftWarm);
constexpr uint32_t GasLogFileSize(uint32_t records) { return 11 + records * 72; }
constexpr uint32_t kGasChangeFileSize = 3 + 12 + kGlChangeCapacity * sizeof(GasLiftChangeRecord);
static_assert(kGasLiftCfgFileSize == 2143);
static_assert(kGasWarmFileSize == 1295);
static_assert(kGasChangeFileSize == 144015);

// ---- Files: encoders and decoders (the readers of the bytes read back) ----

std::vector<uint8_t> EncodeGasLiftConfig(const GasLiftConfig& c);
// False (out untouched) unless the header has the app's type and the block
// is whole.
bool DecodeGasLiftConfig(const uint8_t* data, size_t size, GasLiftConfig* out);

std::vector<uint8_t> EncodeGasWarm(const GasLiftWarm& w);
// Takes at most the block's size; a shorter block fills the front. False
// when the header does not belong to the app.
bool DecodeGasWarm(const uint8_t* data, size_t size, GasLiftWarm* out);

// records: the whole log, record 0 included.
std::vector<uint8_t> EncodeGasLog(const std::vector<GasLiftStateRecord>& records);
// Fills at most min(count, records.size()) records of at most 72 bytes
// each; false when the header does not belong to the app.
bool DecodeGasLog(const uint8_t* data, size_t size, std::vector<GasLiftStateRecord>& records);

std::vector<uint8_t> EncodeGasChange(const std::vector<GasLiftChangeRecord>& records);
// Newest first; rewrite is set when the stored capacity or record size
// differ from the present ones. False for another version or header.
bool DecodeGasChange(const uint8_t* data, size_t size, std::vector<GasLiftChangeRecord>& records, bool* rewrite);
