// What the Vb-Frame host and client put on the wire and read back: the
// request-block files (".xrb"), the wake-up header, the control and entry
// blocks of an 'X' session and the checks of the answers. No port and no
// register access here, so every reader of outside bytes can be driven
// alone (tests, fuzz targets).
//
// Layouts are packed little-endian; the header CRC goes high byte first,
// block CRCs low byte first (as the device side of the session sends them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qxCommon/RegisterTypes.h"

// Results of a request (written to its status register).
constexpr uint8_t vbSUCCESS = 0;
constexpr uint8_t vbNOCONNECT = 249;
constexpr uint8_t vbSTOREFAIL = 250;
constexpr uint8_t vbLENERR = 251;
constexpr uint8_t vbCRCERR = 252;
constexpr uint8_t vbNAKCODE = 253;
constexpr uint8_t vbINVALID = 254;
constexpr uint8_t vbTIMEOUT = 255;
// The name the packet trace shows for a result ("unknown" for others).
const char* VbResultName(uint8_t result);

// Request kinds (header offset 39).
constexpr uint8_t kVbRead = 0;
constexpr uint8_t kVbWrite = 1;
constexpr uint8_t kVbNothing = 2;
constexpr uint8_t kVbFromPointer = 255;
// Flags (offset 41).
constexpr uint8_t kVbChain = 0x02;
// Triggers (offset 42).
constexpr uint8_t kVbInterval = 0;
constexpr uint8_t kVbIntervalRegister = 1;
constexpr uint8_t kVbTriggerRegister = 2;
constexpr uint8_t kVbEveryCycle = 3;

// The one value wider than a register value that a record carries: a
// unit's last calibration event (its System app's 47.0), type 41.
constexpr uint8_t kVbCalibrationRecordType = 41;
constexpr uint32_t kVbCalibrationRecordSize = 164;

constexpr uint8_t kVbFileKind = 3;
constexpr uint8_t kVbByte1Limit = 3;
constexpr uint8_t kVbFileVersion = 5;
constexpr uint32_t kVbTargetLength = 32;
// A request record on the wire is at most this long, its head included.
constexpr uint32_t kVbRecordMax = 32768;
// Head of an entry block / answer record: length, complement, 10 payload bytes.
constexpr uint32_t kVbRecordHead = 14;
constexpr uint32_t kVbPayloadHead = 10;

#pragma pack(push, 1)
// The 51-byte header of a request-block file and of every request.
struct VbRequestHeader {
    uint8_t kind;               // kVbFileKind
    uint8_t byte1;              // below kVbByte1Limit
    uint8_t version;            // kVbFileVersion
    char target[kVbTargetLength];  // host: station identifier; client: "host/port"
    uint8_t code[4];            // the remote unit's security code
    uint8_t blockKind;          // kVbRead ...
    uint8_t count;              // entries
    uint8_t flags;              // kVbChain
    uint8_t trigger;            // kVbInterval ...
    uint8_t value[4];           // interval (u32 seconds) or a Register
    Register status;            // byte register of the result
};
// One entry: read source (remote) -> destination (local), write source
// (local) -> destination (remote).
struct vbRecord {
    Register source;
    Register destination;
    uint16_t count;
    uint8_t type;
};
// What a pointer register yields: a request and the area (MbhAreaCreate
// handle) that holds its entries. No address of the process travels.
struct VbRequestSpec {
    VbRequestHeader request;
    uint32_t entries;
};
#pragma pack(pop)
static_assert(sizeof(VbRequestHeader) == 51);
static_assert(offsetof(VbRequestHeader, code) == 35);
static_assert(offsetof(VbRequestHeader, blockKind) == 39);
static_assert(offsetof(VbRequestHeader, trigger) == 42);
static_assert(offsetof(VbRequestHeader, value) == 43);
static_assert(offsetof(VbRequestHeader, status) == 47);
static_assert(sizeof(vbRecord) == 11);
static_assert(sizeof(VbRequestSpec) == 55);

// A request: the header and its entries.
struct vbRequest {
    VbRequestHeader head{};
    std::vector<vbRecord> entries;
};

// Interval (trigger 0) or register (triggers 1, 2) of a header.
uint32_t VbInterval(const VbRequestHeader& h);
Register VbTriggerRegister(const VbRequestHeader& h);

// A request-block file's bytes: false for fewer than 51 bytes or a header
// that fails its checks. Entries: the smaller of the header's count and
// what the file holds (the count is set to that).
bool VbParseRequestFile(const uint8_t* data, uint32_t size, vbRequest* out);
// The file's bytes of a request (header and entries).
std::string VbRequestFileBytes(const vbRequest& r);

// The 15-byte 'X' header {0x01, station, 'X', 0, CRC high, CRC low} with
// the CRC seeded by the security code.
void VbBuildHeader(const char station[10], const uint8_t code[4], uint8_t out[15]);
// True when a received 15-byte header's CRC (from 0 over 13 bytes) holds.
bool VbHeaderCrcOk(const uint8_t h[15]);
// The 9-byte control block {3, ~3, 0, direction, entries, CRC}.
void VbBuildControlBlock(uint8_t direction, uint8_t entries, uint8_t out[9]);
// The result of a 9-byte acknowledgement (0, vbLENERR, vbCRCERR, vbNAKCODE).
// An error answer {1, 2, code} is vbNAKCODE for reads and writes alike.
uint8_t VbCheckAck(const uint8_t b[9]);
// An entry block {length, ~length, 0, 2, remote, count, 0, 0, values, CRC}.
std::vector<uint8_t> VbBuildEntryBlock(const Register& remote, uint16_t count, const uint8_t* values, uint32_t n);
// The 14-byte head of an answer record: 0 with *dataLength, or vbLENERR
// (complement wrong, length below 10 or above maxData + 10).
uint8_t VbCheckRecordHead(const uint8_t head[kVbRecordHead], uint32_t maxData, uint32_t* dataLength);
// True when the CRC behind a whole answer record (head + data) holds.
bool VbRecordCrcOk(const uint8_t* record, uint32_t length, const uint8_t crc[2]);
// Register address and count an answer record's head names.
Register VbRecordRegister(const uint8_t head[kVbRecordHead]);
uint16_t VbRecordCount(const uint8_t head[kVbRecordHead]);
