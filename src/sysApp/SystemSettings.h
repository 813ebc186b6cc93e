// The System app's two stored blocks: the device-wide settings behind the
// 3-byte header of "\System.cfg" and the reset counters behind the header of
// "\System.dat". Little-endian, packed; the file bytes are these structs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxBaseApp/FileHeaders.h"

// Header of both files: app type 0, configuration version 21.
constexpr uint8_t kSystemCfgType = 0;
constexpr uint16_t kSystemCfgVersion = 21;

#pragma pack(push, 1)
struct SystemSettings {
    char stationId[11];        // 10 characters, blank-padded, NUL
    char description[25];      // 24 characters, blank-padded, NUL
    char readCode[5];          // security code of level 1 (register 0.6), 4 characters and NUL
    char writeCode[5];         // security code of level 2 (register 0.7)
    char text8[65];            // registers 0.8 .. 0.11
    char text9[65];
    char text10[65];
    char text11[65];
    uint8_t unused306[2];
    float lowSupplyVolts;      // register 10.2
    uint32_t wakeSetting;      // seconds, register 9.11
    uint8_t wakeMode;          // 0 interval, else time of day (register 7.14)
    uint8_t pad317;
    uint16_t lowSupplyDelay;   // seconds, register 8.8
    float shutdownVolts;       // register 10.3
    uint8_t dateOrder;         // 0 M/D/Y, 1 D/M/Y, 2 Y/M/D (register 7.15)
    uint8_t timeSeparator;     // register 7.17
    uint8_t dateSeparator;     // register 7.16
    uint8_t spare327;
    uint8_t chargerCheckOff;   // register 7.22
    uint8_t pad329[3];
    uint32_t value9_17;        // register 9.17 (the security file's write time)
    uint8_t spare336;
    uint8_t pad337;
    uint16_t value8_10;        // register 8.10, 7 at every start
    uint16_t eventWriteIndex;  // sequence of the newest event record
    uint8_t pad342[4];
    uint16_t eventCount;       // event records in the log
    uint16_t eventLogSize;     // event log size in records (register 8.12)
    uint8_t byte7_26;          // register 7.26
    char text28[65];           // register 0.28
    char text29[65];           // register 0.29 (time of the last event text)
    char location[25];         // register 0.30, 24 characters blank-padded, NUL
    uint8_t pad506[2];
    // Log-in throttling (registers 48.0 - 48.3); 0 is the default.
    uint32_t loginFailures;    // failed log-ins that start the refusals (5)
    uint32_t loginWindowS;     // within this many seconds (60)
    uint32_t loginFirstMs;     // the first refusal, ms (1000)
    uint32_t loginLongestMs;   // the longest refusal, ms (300000)
    char collectorUser[33];    // register 49.0: the data collector's user, NUL-padded (empty: none)
    uint8_t pad557[55];
    uint32_t value9_29;        // register 9.29
    uint8_t ftpEnable;         // register 7.27
    uint8_t telnetEnable;      // register 7.28
    uint8_t serverEnable;      // register 7.29
    uint8_t bluetoothMode;     // register 7.30
    uint8_t cpuMonitor;        // register 7.31
    uint8_t pad621;
    char platformNumber1[16];  // register 0.32
    char platformNumber2[16];  // register 0.0
    uint8_t pad654[2];
    uint32_t boardOption;      // register 9.33, always 1
    uint32_t cpuMhz;           // register 9.34, always 300
    uint32_t backupMinutes;    // register 9.41, 1..60
    uint8_t spare668;
    uint8_t pad669[3];
    uint8_t spare672[16];
    uint32_t ethLink410;       // register 9.97
    uint32_t ethLink411;       // register 9.98
    uint8_t byte7_130;         // register 7.130
    uint8_t spare697[7];
};

// Reset counters of "\System.dat" (registers 9.21 .. 9.28).
struct SystemCounters {
    uint32_t clearedTime;      // 9.21
    uint32_t generalResets;    // 9.22
    uint32_t operatorResets;   // 9.23: operator, watchdog and loader
    uint32_t buttonResets;     // 9.24
    uint32_t totalResets;      // 9.25
    uint32_t generalTime;      // 9.26
    uint32_t operatorTime;     // 9.27
    uint32_t buttonTime;       // 9.28
    uint32_t updateTime;
    uint32_t spare;
};
#pragma pack(pop)

static_assert(sizeof(SystemSettings) == 704);
static_assert(offsetof(SystemSettings, readCode) == 36);
static_assert(offsetof(SystemSettings, text8) == 46);
static_assert(offsetof(SystemSettings, lowSupplyVolts) == 308);
static_assert(offsetof(SystemSettings, wakeSetting) == 312);
static_assert(offsetof(SystemSettings, lowSupplyDelay) == 318);
static_assert(offsetof(SystemSettings, shutdownVolts) == 320);
static_assert(offsetof(SystemSettings, chargerCheckOff) == 328);
static_assert(offsetof(SystemSettings, value9_17) == 332);
static_assert(offsetof(SystemSettings, value8_10) == 338);
static_assert(offsetof(SystemSettings, eventWriteIndex) == 340);
static_assert(offsetof(SystemSettings, eventCount) == 346);
static_assert(offsetof(SystemSettings, eventLogSize) == 348);
static_assert(offsetof(SystemSettings, text28) == 351);
static_assert(offsetof(SystemSettings, location) == 481);
static_assert(offsetof(SystemSettings, loginFailures) == 508);
static_assert(offsetof(SystemSettings, collectorUser) == 524);
static_assert(offsetof(SystemSettings, value9_29) == 612);
static_assert(offsetof(SystemSettings, ftpEnable) == 616);
static_assert(offsetof(SystemSettings, cpuMonitor) == 620);
static_assert(offsetof(SystemSettings, platformNumber1) == 622);
static_assert(offsetof(SystemSettings, platformNumber2) == 638);
static_assert(offsetof(SystemSettings, boardOption) == 656);
static_assert(offsetof(SystemSettings, cpuMhz) == 660);
static_assert(offsetof(SystemSettings, backupMinutes) == 664);
static_assert(offsetof(SystemSettings, ethLink410) == 688);
static_assert(offsetof(SystemSettings, byte7_130) == 696);
static_assert(sizeof(SystemCounters) == 40);

// File sizes: header + block.
constexpr uint32_t kSystemCfgFileSize = sizeof(FileHeader3) + sizeof(SystemSettings);   // 707
// "\System.bak": the bytes of the last "\System.cfg" written, then their
// CRC-32 (zlib), little-endian.
constexpr uint32_t kSystemBakFileSize = kSystemCfgFileSize + 4;                          // 711
constexpr uint32_t kSystemDatFileSize = sizeof(FileHeader3) + sizeof(SystemCounters);   // 43

// The settings of a new device (the table of defaults); the clear time and
// update time of new counters are set by the caller.
void SetDefaultSystemSettings(SystemSettings* s);

// The factory security codes. They stay the defaults of a new device; the
// System app reports once, at a start without settings, that they are in
// use, so that commissioning changes them.
constexpr const char* kFactorySecurityCode = "9517";
