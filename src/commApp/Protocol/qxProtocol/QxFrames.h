// Frames of the device's own protocol: the 15-byte request header and its
// access-level CRC, the 14-byte reply frame, the 'X' session's blocks and
// the record heads that travel inside them.
//
// Every byte layout of the wire is defined here once and read or written
// only by the functions below; each decoder checks the length it is given
// before it reads. Multi-byte fields inside blocks are little-endian; the
// CRCs of headers and replies go high byte first, those of blocks low byte
// first. docs/host-protocol.md describes the same for host implementers.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Fixed values shared with every host --------------------------------------------

constexpr uint8_t kRequestStart = 0x01;
constexpr uint32_t kStationIdLength = 10;
constexpr uint32_t kSecurityCodeLength = 4;
// Station identifier every device accepts besides its own, and the CRC
// start value a host uses for it in place of a security code.
extern const uint8_t kAnyStationId[kStationIdLength];  // ten '*'
constexpr uint16_t kAnyStationCrcStart = 0xA5C3;
// The four bytes a host sends after an 'X' header before its blocks. No
// byte repeats the first, none is 0x01, and as a block head they never
// pass the length check.
constexpr uint32_t kXSyncLength = 4;
extern const uint8_t kXSync[kXSyncLength];  // 16 51 58 A5
// A serial line (not a USB link, not a network) puts this byte before
// every reply and every echoed header.
constexpr uint8_t kReplyLeadByte = 0xFF;

// Commands of the request header.
constexpr uint8_t kCmdPoll = 'R';
constexpr uint8_t kCmdDownload = 'D';
constexpr uint8_t kCmdData = 'T';
constexpr uint8_t kCmdSession = 'X';
constexpr uint8_t kCmdAlarmAck = 'A';
constexpr uint8_t kCmdExceptionPoll = 'E';

// Reply codes.
constexpr uint8_t kReplyAccepted = 'T';
constexpr uint8_t kReplyReady = 'R';
constexpr uint8_t kReplyAck = 6;
constexpr uint8_t kReplyNak = 21;
constexpr uint8_t kReplyAlarmList = 'A';
constexpr uint8_t kReplyPresent = 0;

// Data bytes of a 'T' request: at most this many.
constexpr uint32_t kMaxTData = 32768;
// The 'T' length a 'D' request announces by its argument (0 when refused).
uint32_t DownloadLength(uint8_t argument);

// Access levels.
enum AccessLevel : uint8_t {
    AccessNone = 0,
    AccessRead = 1,
    AccessWrite = 2,
};

// ---- 'X' session values -------------------------------------------------------------

// Block types (payload byte 0 of a control block).
constexpr uint8_t kXTypeSingle = 0;        // XSingle request
constexpr uint8_t kXTypeSingleAnswer = 1;  // {1, status, code}
constexpr uint8_t kXTypePacket = 2;        // XPacket request / answer header
constexpr uint8_t kXTypeRecord = 3;        // acknowledgement, end, retransmission, ...
constexpr uint8_t kXCompressedBit = 0x80;  // answer data block type of a compressed answer

// Operations.
constexpr uint8_t kXOpRead = 0;
constexpr uint8_t kXOpWrite = 1;           // XSingle
constexpr uint8_t kXOpAnswer = 2;          // answers: control block echoed / window header
constexpr uint8_t kXOpRecordRead = 3;      // XPacket: a record request
constexpr uint8_t kXOpDownload = 4;        // XPacket
constexpr uint8_t kXOpAnswerData = 5;      // answer data blocks
constexpr uint8_t kXOpAck = 1;             // record blocks
constexpr uint8_t kXOpEnd = 2;
constexpr uint8_t kXOpCommandMode = 3;
constexpr uint8_t kXOpRetransmit = 6;

// Status of single and record answers.
constexpr uint8_t kXStatusGoAhead = 0;
constexpr uint8_t kXStatusDone = 1;
constexpr uint8_t kXStatusError = 2;

// Window flags (control block offset 15).
constexpr uint16_t kXFlagLastWindow = 1;
constexpr uint16_t kXFlagRetransmission = 2;

// Largest control block payload, the one answers carry, and the limits of
// answer blocks: a block of size S carries S - 9 answer bytes.
constexpr uint32_t kXControlMax = 25;
constexpr uint32_t kXControlAnswerSize = 21;
constexpr uint32_t kXBlockOverhead = 9;
constexpr uint32_t kXMaxBlockSize = 32768;
constexpr uint32_t kXMinBlockSize = kXBlockOverhead + 1;
constexpr uint32_t kXMaxBlockData = kXMaxBlockSize - kXBlockOverhead;  // 32759
// Window field of a record answer, and the least delay answers announce.
constexpr uint16_t kXRecordAnswerWindow = 42;
constexpr uint32_t kXMinAnswerDelayMs = 200;
// A request record is at most this long (its 4-byte head included).
constexpr uint32_t kXMaxRecordLength = 32764;

// Result codes of error answers.
enum XResultCode : uint8_t {
    XResultOk = 0,
    XResultBlockLength = 'e',    // length and complement differ, control block too long
    XResultBlockCrc = 'f',
    XResultRecordLength = 'g',   // request record length and complement differ
    XResultDataCrc = 'h',
    XResultBlockType = 'i',
    XResultOperation = 'j',
    XResultMethod = 'k',
    XResultNotFound = 'l',
    XResultBatchLog = 'p',
    XResultSpool = 's',          // also: a request larger than the request buffer
    XResultAccess = 't',
    XResultSystemWrite = 137,
    XResultNoApp = 150,
    XResultWriteFailed = 152,
    XResultDirList = 155,
    XResultFileRead = 158,
    XResultFileOpen = 159,
    XResultFileCreate = 160,
    XResultFileDelete = 161,
    XResultFileRename = 162,
    XResultNotProcessable = 163,
    XResultUnitsWrite = 164,
    XResultSyncInBlock = 168,
    XResultLogin = 255,
};

// ---- Layouts --------------------------------------------------------------------------

#pragma pack(push, 1)
// The request header. A 'T' request has no argument byte: its data (the
// length the last 'D' announced) follow the command, then the CRC.
struct RequestHeader {
    uint8_t start;                       // 0x01
    uint8_t station[kStationIdLength];  // compared byte for byte
    uint8_t command;
    uint8_t argument;
    uint8_t crcHigh;
    uint8_t crcLow;
};
// The reply: the request's first 11 bytes, the code, CRC from 0 over 12.
struct ReplyFrame {
    uint8_t start;
    uint8_t station[kStationIdLength];
    uint8_t code;
    uint8_t crcHigh;
    uint8_t crcLow;
};
// Head of every 'X' block and of every record (the two coincide: a data
// block's head is the head of the record it carries).
struct XBlockHead {
    uint16_t length;      // N (or L) little-endian
    uint16_t complement;  // ~N
};
// A control block's payload, as the answers carry it (block offsets 4..24).
// Offset 24 of the block, the top byte of totalSize, is the "spare byte"
// record answers give back.
struct XControlBlock {
    uint8_t type;
    uint8_t operation;
    uint8_t count;          // data blocks that follow
    uint16_t transaction;   // 0 none
    uint16_t blockSize;     // largest block the host takes
    uint16_t windowSize;    // bytes
    uint8_t ordinal;        // request: n-th meter run; acknowledgement: window number
    uint8_t reserved14;
    uint16_t flags;         // kXFlag*
    uint32_t delayMs;
    uint32_t totalSize;
};
// Single answer.
struct XSingleAnswer {
    uint8_t type;  // 1
    uint8_t status;
    uint8_t code;
};
// Head of an answer data block's payload.
struct XAnswerDataHead {
    uint8_t type;       // 0, or the request's type | 0x80 when compressed
    uint8_t operation;  // 5
    uint8_t block;      // number within the window, from 0
};
// XSingle request record head (offsets from the record start).
struct XSingleRecordHead {
    XBlockHead head;
    uint8_t type;   // bit 0: compress the answer
    uint8_t kind;   // 2 registers, 4 app structure
    uint8_t app;
    uint8_t array;
    uint16_t index;
    uint16_t count;
    uint16_t spare;
};
// XPacket request record head.
struct XPacketRecordHead {
    XBlockHead head;
    uint8_t type;
    uint8_t method;
    uint8_t operation;
    uint8_t argument;
};
// The log-in record: name and password scrambled with the security file's
// scramble, each from its first table entry.
struct XLoginRecord {
    XBlockHead head;  // length 65
    uint8_t type;     // 255
    char user[32];
    char password[32];
};
#pragma pack(pop)
static_assert(sizeof(RequestHeader) == 15);
static_assert(sizeof(ReplyFrame) == 14);
static_assert(sizeof(XBlockHead) == 4);
static_assert(sizeof(XControlBlock) == kXControlAnswerSize);
static_assert(offsetof(XControlBlock, ordinal) == 13 - 4);
static_assert(offsetof(XControlBlock, flags) == 15 - 4);
static_assert(offsetof(XControlBlock, delayMs) == 17 - 4);
static_assert(offsetof(XControlBlock, totalSize) == 21 - 4);
static_assert(sizeof(XSingleAnswer) == 3);
static_assert(sizeof(XAnswerDataHead) == 3);
static_assert(sizeof(XSingleRecordHead) == 14);
static_assert(sizeof(XPacketRecordHead) == 8);
static_assert(sizeof(XLoginRecord) == 69);
static_assert(offsetof(XLoginRecord, password) == 37);

constexpr uint8_t kLoginRecordType = 255;
constexpr uint16_t kLoginRecordLength = sizeof(XLoginRecord) - sizeof(XBlockHead);  // 65

// ---- Request header ---------------------------------------------------------------

// A received request: the header (argument 0 for 'T'), its data and the
// CRC it carried. data points into the caller's buffer.
struct RequestFrame {
    RequestHeader header{};
    const uint8_t* data = nullptr;
    uint32_t dataLength = 0;
    uint16_t Crc() const { return static_cast<uint16_t>(header.crcHigh << 8 | header.crcLow); }
    bool IsAnyStation() const;
};

// CRC start value of a security code (CRC-16/ARC from 0 over its 4 bytes).
uint16_t CodeCrcStart(const char code[kSecurityCodeLength]);
// CRC of a request from a start value: over bytes 0-12, for 'T' over bytes
// 0-11 and the data.
uint16_t RequestCrc(uint16_t start, const RequestHeader& header, const uint8_t* data, uint32_t dataLength);
inline uint16_t RequestCrc(uint16_t start, const RequestFrame& f) { return RequestCrc(start, f.header, f.data, f.dataLength); }

// Bytes a request with this command takes on the wire (tLength for 'T').
uint32_t RequestWireSize(uint8_t command, uint32_t tLength);
// Decodes a request at the start of buf. tLength: the data length of a 'T'
// request. Answers the bytes taken (> 0), 0 when buf is too short for the
// whole request, -1 when buf[0] is not the start byte or tLength is over
// kMaxTData. The CRC is not judged here (CheckAccess does).
int ParseRequest(const uint8_t* buf, uint32_t len, uint32_t tLength, RequestFrame* out);
// Encodes a request with the CRC from start; the bytes written, 0 when cap
// is too small. For 'T' the argument is left out and data follow.
uint32_t EncodeRequest(const uint8_t station[kStationIdLength], uint8_t command, uint8_t argument,
                       const uint8_t* data, uint32_t dataLength, uint16_t start, uint8_t* out, uint32_t cap);

// What decides the access level besides the header.
struct AccessRules {
    uint8_t securityMode = 0;   // 0 codes, 1 user log-in, 2 log-in while the switch is on
    bool switchOn = false;      // the board's security switch
    bool localPort = false;     // the local service port, USB or Bluetooth link
    char level1Code[kSecurityCodeLength] = {};
    char level2Code[kSecurityCodeLength] = {};
};
// The access level of a received request (first rule that applies: user
// log-in modes and the local port give 2; the any-station identifier 1
// with its own start value, else 0; then the level-2 code, the level-1
// code, else 0).
AccessLevel DecideAccessLevel(const AccessRules& rules, const RequestFrame& frame);

// ---- Reply frame --------------------------------------------------------------------

// Reply to a request: its first 11 bytes, the code, the CRC from 0.
ReplyFrame MakeReply(const RequestHeader& request, uint8_t code);
// Decodes a reply; false when len < 14, the start byte or the CRC is wrong.
bool ParseReply(const uint8_t* buf, uint32_t len, ReplyFrame* out);
// The request header as the device sends it back before its answers: the
// CRC from start over bytes 0-12.
RequestHeader EchoHeader(const RequestHeader& request, uint16_t start);

// ---- Blocks -------------------------------------------------------------------------

XBlockHead MakeXBlockHead(uint16_t length);
// Reads a block head (4 bytes); false when len < 4 or length and
// complement differ. *length is set in both cases when len >= 4.
bool ParseXBlockHead(const uint8_t* buf, uint32_t len, uint16_t* length);
// CRC of a block: CRC-16/ARC from 0 over its head and payload.
uint16_t XBlockCrc(const XBlockHead& head, const uint8_t* payload, uint32_t n);
// Continues a CRC over a further piece of payload.
uint16_t XBlockCrcMore(uint16_t crc, const uint8_t* payload, uint32_t n);
// A whole block at block (head, n payload bytes, CRC): true when its CRC is
// right; PutXBlockCrc writes the CRC behind the payload.
bool XBlockCrcOk(const uint8_t* block, uint16_t n);
void PutXBlockCrc(uint8_t* block, uint16_t n);
// A whole block {head, payload, CRC} into out; the bytes written, 0 when
// cap is too small or n > 65535.
uint32_t EncodeXBlock(const uint8_t* payload, uint32_t n, uint8_t* out, uint32_t cap);
// Outcome of ParseXBlock.
enum class XBlockParse { Ok, Short, BadLength, BadCrc };
// Decodes a whole block at the start of buf; on Ok *payload points at its
// payload, *n is its length and *taken the block's size on the wire.
XBlockParse ParseXBlock(const uint8_t* buf, uint32_t len, const uint8_t** payload, uint16_t* n, uint32_t* taken);
// True when 4 bytes are the sync.
bool IsXSync(const uint8_t* b4);

// A control block's payload (1..25 bytes; fields beyond n read as 0).
// False for n == 0 or n > 25.
bool ParseControlBlock(const uint8_t* payload, uint32_t n, XControlBlock* out);
// The 21 payload bytes of a control block.
void EncodeControlBlock(const XControlBlock& block, uint8_t out[kXControlAnswerSize]);

// The record head {length, complement} at the start of a record; false
// when len < 4 or they differ.
bool ParseRecordHead(const uint8_t* buf, uint32_t len, uint16_t* length);
XBlockHead MakeRecordHead(uint16_t length);

// True when a record (its head included, len bytes given) begins like the
// log-in record: length 65 and type 255 (at least 5 bytes needed).
bool IsLoginRecordStart(const uint8_t* record, uint32_t len);
// Decodes a whole log-in record; false unless it is one and len >= 69.
bool ParseLoginRecord(const uint8_t* record, uint32_t len, XLoginRecord* out);
// Overwrites the password bytes of a record or a part of one: offset is
// where buf lies inside the record. For traces of received blocks.
void MaskLoginPassword(uint8_t* buf, uint32_t len, uint32_t offset);

// ---- Times --------------------------------------------------------------------------

// What the receive time-out of a request depends on.
struct ReceiveTimeoutInputs {
    uint8_t requestTimeoutSec = 0;  // register 0.8 (0: 10 s)
    uint8_t scheduleMode = 0;       // register 0.9
    uint32_t listenPeriodSec = 0;   // remote lines only
    uint8_t baudCode = 0;
    uint16_t powerUpDelayMs = 0;    // register 1.0
    bool modem = false;             // interface 64
    bool network = false;
};
// The wait for a request: the base value, or at the start of a serving
// pass the first wait.
uint32_t ReceiveTimeoutMs(const ReceiveTimeoutInputs& in, bool firstOfPass);
// Turnaround of a baud code: 346, 174, 88, 45, 23, 12 ms for codes 0-5, 12
// above.
uint32_t BaudTurnaroundMs(uint8_t baudCode);
// The wait for the sync: the given time-out, at least 1000, at most 15000.
uint32_t SyncTimeoutMs(uint32_t requested);
