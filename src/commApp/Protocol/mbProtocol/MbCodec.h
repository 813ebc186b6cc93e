// Modbus framing shared by the slave/server and the host/client protocols:
// function and exception codes, big-endian fields, the RTU check (CRC-16
// seeded 0xFFFF, low byte first), the ASCII text form (':' hex LRC CR LF),
// the MBAP header of Modbus/TCP, the register formats and the word orders
// of 32- and 64-bit values. Plain functions over byte buffers.
#pragma once

#include <cstdint>

// Function codes.
constexpr uint8_t kMbReadCoils = 1;
constexpr uint8_t kMbReadInputs = 2;
constexpr uint8_t kMbReadHolding = 3;
constexpr uint8_t kMbReadInputRegisters = 4;
constexpr uint8_t kMbWriteCoil = 5;
constexpr uint8_t kMbWriteRegister = 6;
constexpr uint8_t kMbDiagnostics = 8;
constexpr uint8_t kMbWriteCoils = 15;
constexpr uint8_t kMbWriteRegisters = 16;
constexpr uint8_t kMbReportSlaveId = 17;
// A request block whose request comes from a pointer register.
constexpr uint8_t kMbFromPointer = 255;

// Exception codes.
constexpr uint8_t kMbExIllegalFunction = 1;
constexpr uint8_t kMbExIllegalAddress = 2;
constexpr uint8_t kMbExIllegalValue = 3;
constexpr uint8_t kMbExDeviceFailure = 4;
constexpr uint8_t kMbExceptionBit = 0x80;

constexpr uint8_t kMbBroadcast = 0;
// Most coils one write-coils request may carry (the data bytes must fit).
constexpr uint16_t kMbMaxWriteCoils = 1968;
// The standard's limits of one request: bits and registers read (125
// registers are the 250 data bytes of an answer), bits and registers
// written (123 registers are the 246 data bytes of a request).
constexpr uint16_t kMbMaxReadBits = 2000;
constexpr uint16_t kMbMaxReadRegisters = 125;
constexpr uint16_t kMbMaxWriteRegisters = 123;
constexpr uint32_t kMbMaxReadBytes = 250;
constexpr uint32_t kMbMaxWriteBytes = 246;

// Frame buffers: RTU and TCP frames, and the characters of an ASCII line.
constexpr uint32_t kMbFrameMax = 264;
constexpr uint32_t kMbAsciiMax = 528;
// Largest MBAP length (unit id and PDU) the server takes.
constexpr uint16_t kMbapLengthLimit = 264;

uint16_t MbGet16(const uint8_t* p);
void MbPut16(uint8_t* p, uint16_t v);

// An exception reply {address, function | 0x80, code}; 3.
uint32_t MbException(uint8_t* out, uint8_t address, uint8_t function, uint8_t code);

// ---- RTU ------------------------------------------------------------------------------

// Appends the CRC (low byte first) behind len bytes; the caller has room
// for two more. Returns len + 2.
uint32_t MbRtuAppendCrc(uint8_t* frame, uint32_t len);
// True when the last two of len bytes (len >= 3) are the CRC of the others.
bool MbRtuCrcOk(const uint8_t* frame, uint32_t len);

// The length (CRC included) of the RTU answer of n bytes at frame, by the
// length its function gives: fixed, or told by a byte count (and for an
// encapsulated device identification by its objects). RtuLengthMore: the
// bytes there do not tell it yet; RtuLengthUnknown: the function gives no
// length (user-defined functions).
constexpr uint32_t kRtuLengthMore = 0;
constexpr uint32_t kRtuLengthUnknown = 0xFFFFFFFFu;
uint32_t MbRtuAnswerLength(const uint8_t* frame, uint32_t n);

// ---- ASCII ----------------------------------------------------------------------------

// ':' then two upper-case hex digits per byte of the frame and its LRC,
// CR, LF into out (capacity cap). The characters written, 0 when they do
// not fit.
uint32_t MbAsciiEncode(const uint8_t* frame, uint32_t len, char* out, uint32_t cap);
// The characters after ':' up to and including LF: they must end in CR LF
// and hold an even number of hex digits whose last byte is the LRC of the
// others. The frame (without its LRC) goes to out; its length, -1 when the
// line is malformed or does not fit cap.
int MbAsciiDecode(const char* text, uint32_t n, uint8_t* out, uint32_t cap);

// ---- MBAP -----------------------------------------------------------------------------

#pragma pack(push, 1)
// The Modbus/TCP header as it travels (all fields big-endian); length
// counts the unit id and the PDU that follow.
struct MbapHeader {
    uint8_t transaction[2];
    uint8_t protocol[2];
    uint8_t length[2];
};
#pragma pack(pop)
static_assert(sizeof(MbapHeader) == 6);

struct MbapFields {
    uint16_t transaction;
    uint16_t protocol;
    uint16_t length;
};
MbapFields MbapRead(const uint8_t* header6);
void MbapWrite(uint8_t* header6, const MbapFields& f);

// ---- Register formats -----------------------------------------------------------------
// The format byte: with bit 6 cleared, 0 is MB32 (one Modbus register per
// value), anything else a 16-bit format (a 32-bit value in two registers);
// bit 1 sends the low word first, bit 2 sends floats as two modulo-10000
// words; bit 6 takes every start address one lower (one-based addressing).

constexpr uint8_t kMbFormatMB32 = 0;
constexpr uint8_t kMbFormatMB16 = 1;
constexpr uint8_t kMbFormatMB16Swap = 2;
constexpr uint8_t kMbFormatMB16Mod = 4;
constexpr uint8_t kMbFormatOneBased = 0x40;

inline bool MbIs16Bit(uint8_t format) { return (format & ~kMbFormatOneBased & 0xFF) != 0; }
inline bool MbWordSwap(uint8_t format) { return (format & 2) != 0; }
inline bool MbModulo(uint8_t format) { return (format & 4) != 0; }
inline bool MbOneBased(uint8_t format) { return (format & kMbFormatOneBased) != 0; }
// "MB32", "MB16", "MB16_SWAP", "MB16_MOD" or "None" (bit 6 ignored).
const char* MbFormatName(uint8_t format);

// A float as two modulo-10000 words: n = value x 1000 truncated (negative
// values give 0, values past the largest two words can carry give that
// largest); the result holds n / 10000 in its high half and n mod 10000 in
// its low half.
uint32_t MbModEncode(float value);
// (low + 10000 x high) / 1000.
float MbModDecode(uint32_t words);

// Reverses the order of the 16-bit words of a little-endian value of width
// bytes (4 or 8) in place: the word order of a value sent low word first.
void MbReverseWords(uint8_t* value, uint32_t width);
