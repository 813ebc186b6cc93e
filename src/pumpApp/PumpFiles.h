// The pump app's records and their files: "\pumpCfg.cfg" (app record),
// "\PUMP%d.CFG" (one pump's configuration and device area A) and
// "\PUMPLOG%d.CFG" (one pump's event log). Building and reading the bytes
// are pure functions; the app reads and writes whole files.
#pragma once

#include <cstdint>
#include <vector>

#include "qxCommon/RegisterTypes.h"

constexpr uint8_t kPumpAppType = 16;
constexpr uint16_t kPumpVersion = 8;
constexpr uint32_t kPumpAreaABytes = 96;  // the largest area A (type 1)
constexpr uint32_t kPumpLogRecord = 8;
constexpr uint32_t kPumpMaxLogEntries = 1000;

// One pump's configuration (group 0).
struct PumpConfig {
    char name[65];
    uint8_t b[31];
    uint16_t w[19];
    float f[23];
    Register r[13];
    uint32_t d[16];
};
static_assert(sizeof(Register) == 4);

// One log record as stored: code, three unused bytes, time.
struct PumpLogRecord {
    uint8_t code = 0;
    uint32_t time = 0;
};

// The app record: pump count, a spare byte, log entries per pump.
struct PumpAppRecord {
    uint8_t pumps = 1;
    uint8_t spare = 0;
    uint8_t logEntries = 25;
};

std::vector<uint8_t> BuildPumpAppRecord(const PumpAppRecord& r);
// Only a block of tag 0; at most 3 bytes taken. False when none is found.
bool ParsePumpAppRecord(const uint8_t* bytes, uint32_t n, PumpAppRecord* out);

// "\PUMP%d.CFG": header {16, 8}, the common blocks (kind 0xFF00) and the
// area A blocks of the device type (kind type << 8).
std::vector<uint8_t> BuildPumpFile(const PumpConfig& c, uint8_t deviceType, const uint8_t* areaA);
// Walks the blocks: copies at most the known size of each known (kind,
// tag) and skips the rest by its length. areaA receives the blocks of the
// kind of the device type found in the common blocks (or of c's type when
// the byte settings block is missing). False when the header is not ours.
bool ParsePumpFile(const uint8_t* bytes, uint32_t n, PumpConfig* c, uint8_t* areaA);

// "\PUMPLOG%d.CFG": header {16, 8, entries}, block {254, 8, (entries + 1) x 8}.
std::vector<uint8_t> BuildPumpLog(const std::vector<PumpLogRecord>& records, uint32_t entries);
// Reads the layout BuildPumpLog writes: at most slots records (the log's
// entries + 1), newest first. False when the file is not a pump log.
bool ParsePumpLog(const uint8_t* bytes, uint32_t n, uint32_t slots, std::vector<PumpLogRecord>* out);
