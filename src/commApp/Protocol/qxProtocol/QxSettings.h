// The own protocol's settings record, the image of "\Quorx.cfg" in the
// communication app's directory (stored whole, no header, little-endian),
// and the request structure the protocol hands to the apps that serve
// meter-run, batch-log and alarm data.
#pragma once

#include <cstddef>
#include <cstdint>

class CqxProtocol;

#pragma pack(push, 1)
struct QxProtocolSettings {
    uint16_t keyOnDelayMs;       // 1.1  RTS raised, then this wait before sending
    uint16_t keyOffDelayMs;      // 1.2
    uint16_t powerUpDelayMs;     // 1.0  line warm-up
    uint8_t answerDelay;         // 0.7  selector 0-3: listen 4, 2, 1, 0 s
    uint8_t reserved7;
    uint8_t requestTimeoutSec;   // 0.8  0 = 10 s
    uint8_t scheduleMode;        // 0.9  report schedule 0, 1, 2
    uint8_t reserved10[2];
    uint32_t windowStart;        // 2.0  report window, seconds after midnight
    uint32_t windowEnd;          // 2.1
    uint32_t slotInterval;       // 2.2
    uint32_t slotLength;         // 2.3
    uint8_t reserved28;
    uint8_t retryLimit;          // 0.10 report retries
    char dialString[255];        // 3.1  modem
    char initString[255];        // 3.2
    uint16_t connectTimeoutSec;  // 1.5  (0 taken as 1)
    uint16_t hangupTimeoutSec;   // 1.6  (0 taken as 1)
    uint8_t ignoreModemAnswers;  // 0.16
    uint8_t reserved545[3];
    uint32_t quietRetryLimit;
    uint32_t quietRetryCount;
    uint8_t aliasFlags;          // 8.9999 bit 0 on, 8.9994 bit 1 hide unmapped apps, bit 4 file in the app directory
    uint8_t reserved557;
    uint16_t windowOverride;     // 1.12 'X' window size, 0 as requested
    uint16_t blockOverride;      // 1.13 'X' block size, 0 as requested
    uint8_t securityMode;        // 0.37 0 codes, 1 user log-in, 2 log-in while the switch is on
    uint8_t reserved563;
    uint32_t sessionTimeoutSec;  // 2.15 0 = the session default (600)
    uint16_t commLogCapacity;    // 1.15 records of "Comm.log", 0 none
    uint8_t reserved570[2];
};
#pragma pack(pop)
static_assert(sizeof(QxProtocolSettings) == 572);
static_assert(offsetof(QxProtocolSettings, answerDelay) == 6);
static_assert(offsetof(QxProtocolSettings, requestTimeoutSec) == 8);
static_assert(offsetof(QxProtocolSettings, windowStart) == 12);
static_assert(offsetof(QxProtocolSettings, retryLimit) == 29);
static_assert(offsetof(QxProtocolSettings, dialString) == 30);
static_assert(offsetof(QxProtocolSettings, initString) == 285);
static_assert(offsetof(QxProtocolSettings, connectTimeoutSec) == 540);
static_assert(offsetof(QxProtocolSettings, ignoreModemAnswers) == 544);
static_assert(offsetof(QxProtocolSettings, quietRetryLimit) == 548);
static_assert(offsetof(QxProtocolSettings, aliasFlags) == 556);
static_assert(offsetof(QxProtocolSettings, windowOverride) == 558);
static_assert(offsetof(QxProtocolSettings, securityMode) == 562);
static_assert(offsetof(QxProtocolSettings, sessionTimeoutSec) == 564);
static_assert(offsetof(QxProtocolSettings, commLogCapacity) == 568);

constexpr uint8_t kAliasesOn = 0x01;
constexpr uint8_t kAliasHideUnmapped = 0x02;
constexpr uint8_t kAliasFileInAppDir = 0x10;

// Where the protocol settings stood in configuration files of the older
// layout (no "\Quorx.cfg"): at this offset of the communication app's file.
constexpr int64_t kOldSettingsOffset = 159;

// A request the protocol hands to an app by reading one of the app's
// request registers (meter runs: 80.0 and 254.op; batch logs: 8.0; alarm
// systems: 136.256) with this structure at the start of the read buffer.
// (Register 255.0 of a meter run is read with the request record itself.) It never leaves the process: the app answers into the
// protocol's answer spool (CqxProtocol::AnswerSpool) or into the read
// buffer, and may leave a result code (0 or an 'X' code) in result.
constexpr uint32_t kQxAppRequestMarker = 0x51524151u;  // "QARQ"
struct QxAppRequest {
    uint32_t marker = kQxAppRequestMarker;
    CqxProtocol* protocol = nullptr;
    const uint8_t* record = nullptr;  // the request record, its 4-byte head included
    uint32_t recordLength = 0;
    uint8_t argument = 0;
    uint16_t count = 0;               // records asked for (254.op)
    uint32_t result = 0;
};

// A configuration download (XPacket operation 90) as the protocol hands it
// to the addressed meter run: a write of its register 90.0 with this
// structure, pointing at the downloaded bytes. Like QxAppRequest it holds
// an address of the process and never leaves it.
struct QxDownloadRequest {
    uint32_t length = 0;
    const uint8_t* bytes = nullptr;
};
