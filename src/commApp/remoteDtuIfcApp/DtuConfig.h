// "\RDTU.cfg" of the remote I/O app: the 3-byte header {114, version 1} and
// the 228-byte record below, and the rules its settings follow.
//
// The record holds the unit's security codes in clear: nothing here (nor
// any caller) prints them; DescribeDtuConfig leaves them out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "qxCommon/RegisterTypes.h"

inline constexpr uint8_t kDtuAppType = 114;
inline constexpr uint16_t kDtuFileVersion = 1;
inline constexpr uint32_t kDtuFileHeader = 3;
inline constexpr uint32_t kDtuDefaultPollDelayMs = 200;
// The configuration write a missing file asks for.
inline constexpr uint32_t kDtuDefaultWriteDelayMs = 5000;
inline constexpr const char* kDtuConfigFile = "\\RDTU.cfg";
inline constexpr const char* kDtuWriterConfigFile = "\\WDTU.cfg";
inline constexpr const char* kDtuDefaultReaderPort = "9998";
inline constexpr const char* kDtuDefaultWriterPort = "9997";
inline constexpr const char* kDtuNoAddress = "000.000.000.000";

#pragma pack(push, 1)
struct DtuConfig {
    uint8_t version;         // 1
    char security[5];        // presented to the unit (3.6, write only)
    char name[65];           // the slot's name
    char stationId[11];      // 10 characters blank-padded (3.7)
    Register result;         // read, configuration, calibration results (4.1)
    Register writeResult;    // write results (4.2)
    char writerSecurity[5];  // writer link
    char writerPort[65];     // 3.5
    char ipAddress[65];      // 3.4
    uint8_t reserved;
    uint16_t pollDelayMs;    // 1.14
};
#pragma pack(pop)
static_assert(sizeof(DtuConfig) == 228);
static_assert(offsetof(DtuConfig, security) == 1);
static_assert(offsetof(DtuConfig, name) == 6);
static_assert(offsetof(DtuConfig, stationId) == 71);
static_assert(offsetof(DtuConfig, result) == 82);
static_assert(offsetof(DtuConfig, writeResult) == 86);
static_assert(offsetof(DtuConfig, writerSecurity) == 90);
static_assert(offsetof(DtuConfig, writerPort) == 95);
static_assert(offsetof(DtuConfig, ipAddress) == 160);
static_assert(offsetof(DtuConfig, reserved) == 225);
static_assert(offsetof(DtuConfig, pollDelayMs) == 226);

// The defaults of an app in slot ownApp whose app-table name is slotName.
DtuConfig DtuConfigDefaults(uint8_t ownApp, const char* slotName);
// The two result registers are the app's own, whatever a file says.
void DtuConfigFixResults(DtuConfig* c, uint8_t ownApp);
// The file's bytes: header and record.
std::string DtuConfigFileBytes(const DtuConfig& c);
// A whole file: true only for the header {114, 1} followed by at least the
// 228 record bytes. Every text field read back ends within its field.
bool ParseDtuConfigFile(const uint8_t* data, size_t size, DtuConfig* out);
// Terminates every text field inside its area.
void DtuConfigTerminate(DtuConfig* c);

// A text setting into a 65-byte field: at most 64 characters and the NUL
// (the longer rest is dropped). Answers the characters stored.
uint32_t StoreDtuText(char (&field)[65], const char* text, uint32_t length);
// The station identifier: at most 10 characters, blank-padded to 10.
void StoreDtuStationId(char (&field)[11], const char* text, uint32_t length);
// A security code: 4 characters and the NUL.
void StoreDtuSecurity(char (&field)[5], const char* text, uint32_t length);

// The writer link's port name when no "\WDTU.cfg" exists: the reader's
// "a.b.c.d/port" with the port number minus 1 (readerFileRead: the reader's
// settings came from a file); otherwise "000.000.000.000/9997".
std::string DeriveWriterPortName(const char* readerPortName, bool readerFileRead);

// For traces: every setting except the security codes.
std::string DescribeDtuConfig(const DtuConfig& c);
