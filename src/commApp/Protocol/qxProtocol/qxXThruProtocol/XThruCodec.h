// What the Ethernet-serial pass-through does to the bytes in mode 1:
// Modbus/TCP requests become RTU frames, and the RTU answer is found in
// what the serial line delivered (noise before it is skipped) and goes
// back with the request's MBAP header. Also the settings file and the
// attached-device rows. No ports here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint32_t kXThruMbapHead = 6;
// A mode-1 request: MBAP head, unit id, function and data; below this the
// request is no request.
constexpr uint32_t kXThruMinRequest = 11;
constexpr uint16_t kXThruLengthLimit = 264;
// The shortest RTU answer: unit, function, CRC.
constexpr uint32_t kXThruMinAnswer = 4;
constexpr uint32_t kXThruNetworkMax = 260;
constexpr uint32_t kXThruSerialMax = 1000;

constexpr uint32_t kXThruModeModbus = 1;
constexpr uint32_t kXThruModeRaw = 2;

// Results of an exchange (2.32).
constexpr uint32_t kXThruOk = 0;
constexpr uint32_t kXThruBadCrc = 1;
constexpr uint32_t kXThruNoRequest = 4;
constexpr uint32_t kXThruNetWriteFailed = 5;
constexpr uint32_t kXThruNoAnswer = 6;
constexpr uint32_t kXThruSerialWriteFailed = 7;

#pragma pack(push, 1)
// "\XPasThru.cfg": 19 little-endian words.
struct XThruSettings {
    uint32_t size;           // 76
    uint32_t saved16;        // 2.16
    uint32_t configArg;      // 2.17, last argument of the serial port's Configure
    uint32_t saved18;        // 2.18
    int32_t port;            // 2.19, n of "COM%d:", -1 none
    uint32_t interfaceMode;  // 2.20
    uint32_t baudCode;       // 2.21
    uint32_t dataBits;       // 2.22
    uint32_t parity;         // 2.23
    uint32_t stopBits;       // 2.24
    uint32_t rtsOnMs;        // 2.25
    uint32_t rtsOffMs;       // 2.26
    uint32_t firstByteMs;    // 2.27
    uint32_t mode;           // 2.30
    uint32_t saved31;        // 2.31
    uint32_t saved51;        // 2.51
    uint32_t device;         // 2.53, row of the attached-device table
    uint32_t reserved[2];
};
#pragma pack(pop)
static_assert(sizeof(XThruSettings) == 76);
static_assert(offsetof(XThruSettings, firstByteMs) == 48);
static_assert(offsetof(XThruSettings, device) == 64);

// A row of the attached-device table: the values it writes.
struct XThruDeviceRow {
    const char* name;
    uint32_t mode;          // 2.30
    uint32_t requestTimeout;  // own protocol 0.8
    uint32_t saved16, saved18;
    uint32_t firstByteMs;   // 2.27
    uint32_t responseDelay; // comm app 1.10
    uint32_t interfaceMode, baudCode, dataBits, parity, stopBits, rtsOnMs, rtsOffMs, configArg;
};
constexpr uint32_t kXThruDeviceRows = 7;
extern const XThruDeviceRow XThruDeviceTable[kXThruDeviceRows];

// Settings of row 0 with no port.
XThruSettings XThruDefaults();

// What a mode-1 request leaves to be put back on its answer.
struct XThruMbap {
    uint16_t transaction = 0;
    uint16_t protocol = 0;
    uint16_t length = 0;
    uint8_t unit = 0;
};
// The MBAP length a head announces; false for a head that cannot begin a
// request (protocol id not 0, length under 2 or not below the limit).
bool XThruHeadLength(const uint8_t head[kXThruMbapHead], uint16_t* length);
// A whole mode-1 request (head and exactly its length) as an RTU frame
// with its CRC; false when it is no request.
bool XThruMbapToRtu(const uint8_t* request, uint32_t n, XThruMbap* kept, std::vector<uint8_t>* rtu);
// Where the RTU answer lies in what the line delivered.
struct XThruAnswer {
    int offset = -1;      // -1: none found
    uint32_t length = 0;  // CRC included
    bool crcSeen = false; // a candidate failed its CRC
};
// Locates the RTU answer: the first position holding the unit id where a
// frame of the length its function gives (MbRtuAnswerLength) closes with
// its CRC; bytes after it (a 0x00 at an RS-485 turnaround) are no part of
// it. For a function that gives no length, the shortest frame its CRC
// closes. At least kXThruMinAnswer bytes.
XThruAnswer XThruFindAnswer(const uint8_t* data, uint32_t n, uint8_t unit);
// The answer (unit id, PDU; CRC dropped) with the kept MBAP header.
std::vector<uint8_t> XThruRtuToMbap(const XThruMbap& kept, const uint8_t* answer, uint32_t n);
// Serial gap time-out of a baud code: floor(42000 / baud) ms, plus 1 above 19200 baud.
uint32_t XThruGapMs(uint32_t baudCode);
