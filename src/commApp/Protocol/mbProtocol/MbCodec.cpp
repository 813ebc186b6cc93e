/*
 * Builds, checks and measures Modbus frames in buffers the caller owns; nothing is allocated and
 * no state is kept between calls. An RTU sender appends the CRC last, while a receiver asks for
 * the answer's length as bytes arrive and then checks the CRC over the whole frame. The ASCII pair
 * wraps the same frame bytes in hex text with an LRC in place of the CRC. Header fields pass
 * through the 16-bit helpers, which work byte by byte, so host byte order and alignment do not
 * matter.
 */
#include "commApp/Protocol/mbProtocol/MbCodec.h"

#include <cmath>
#include <cstring>

#include "qxCommon/ByteHelpers.h"

uint16_t MbGet16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void MbPut16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint32_t MbException(uint8_t* out, uint8_t address, uint8_t function, uint8_t code)
{
    out[0] = address;
    // The bit is ORed in, so function 3 is answered as 0x83; a code that already has it stays
    // unchanged.
    out[1] = static_cast<uint8_t>(function | kMbExceptionBit);
    out[2] = code;
    return 3;
}

// ---- RTU ------------------------------------------------------------------------------

uint32_t MbRtuAppendCrc(uint8_t* frame, uint32_t len)
{
    const uint16_t crc = Crc16(0xFFFF, frame, static_cast<int>(len));
    frame[len] = static_cast<uint8_t>(crc);
    frame[len + 1] = static_cast<uint8_t>(crc >> 8);
    return len + 2;
}

bool MbRtuCrcOk(const uint8_t* frame, uint32_t len)
{
    // With fewer than three bytes there is nothing for the CRC to cover, and below two len - 2
    // would wrap around.
    if (frame == nullptr || len < 3)
        return false;
    const uint16_t crc = Crc16(0xFFFF, frame, static_cast<int>(len - 2));
    return frame[len - 2] == static_cast<uint8_t>(crc) && frame[len - 1] == static_cast<uint8_t>(crc >> 8);
}

// Meant to be called again as bytes arrive: each case first makes sure the byte that tells the
// length is there. The result may be larger than n, so the caller goes on reading until it has
// that many bytes.
uint32_t MbRtuAnswerLength(const uint8_t* frame, uint32_t n)
{
    constexpr uint32_t kCrc = 2;
    if (frame == nullptr || n < 2)
        return kRtuLengthMore;
    const uint8_t fn = frame[1];
    // Tested before the switch, as 0x83 matches no case there and would come back as unknown. An
    // exception answer is 5 bytes whatever the function.
    if ((fn & kMbExceptionBit) != 0)
        return 3 + kCrc;  // address, function, exception code
    switch (fn) {
    case kMbReadCoils:
    case kMbReadInputs:
    case kMbReadHolding:
    case kMbReadInputRegisters:
    case 12:  // get comm event log
    case kMbReportSlaveId:
    case 20:  // read file record
    case 21:  // write file record
    case 23:  // read/write multiple registers
        // Byte 2 counts the data bytes: two holding registers give 4, so 3 + 4 + 2 = 9 bytes.
        return n < 3 ? kRtuLengthMore : 3u + frame[2] + kCrc;
    case kMbWriteCoil:
    case kMbWriteRegister:
    case kMbDiagnostics:
    case 11:  // get comm event counter
    case kMbWriteCoils:
    case kMbWriteRegisters:
        return 6 + kCrc;
    case 7:  // read exception status
        return 3 + kCrc;
    case 22:  // mask write register
        return 8 + kCrc;
    case 24:  // read FIFO queue: a 16-bit byte count
        return n < 4 ? kRtuLengthMore : 4u + MbGet16(frame + 2) + kCrc;
    case 43: {
        // Encapsulated interface: only device identification (14) tells
        // its length, by its objects {id, length, value}.
        if (n < 3)
            return kRtuLengthMore;
        if (frame[2] != 14)
            return kRtuLengthUnknown;
        // Byte 7 holds the number of objects and the first object starts at byte 8.
        if (n < 8)
            return kRtuLengthMore;
        uint32_t at = 8;
        for (uint32_t k = 0; k < frame[7]; ++k) {
            // Only the id and length of an object must be present to step over it; its value may
            // still be on the way. One object with a 5-byte value moves at from 8 to 15, so the
            // answer is 17 bytes.
            if (n < at + 2)
                return kRtuLengthMore;
            at += 2u + frame[at + 1];
        }
        return at + kCrc;
    }
    default:
        return kRtuLengthUnknown;
    }
}

// ---- ASCII ----------------------------------------------------------------------------

uint32_t MbAsciiEncode(const uint8_t* frame, uint32_t len, char* out, uint32_t cap)
{
    // The colon, two digits for each frame byte and the LRC, then CR LF: a 6-byte frame needs 1 +
    // 14 + 2 = 17 characters. No terminating zero is counted.
    const uint32_t need = 1 + 2 * (len + 1) + 2;
    if (frame == nullptr || out == nullptr || need > cap)
        return 0;
    out[0] = ':';
    BytesToHex(frame, out + 1, len);
    const uint8_t lrc = Lrc8(frame, static_cast<int>(len));
    BytesToHex(&lrc, out + 1 + 2 * len, 1);
    out[need - 2] = '\r';
    out[need - 1] = '\n';
    return need;
}

namespace {

bool IsHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

}  // namespace

int MbAsciiDecode(const char* text, uint32_t n, uint8_t* out, uint32_t cap)
{
    if (text == nullptr || out == nullptr || n < 2 || text[n - 2] != '\r' || text[n - 1] != '\n')
        return -1;
    const uint32_t digits = n - 2;
    // The LRC is decoded into out along with the frame, so cap must cover it too: 14 digits need 7
    // bytes of room although 6 is returned.
    if (digits < 2 || (digits & 1) != 0 || digits / 2 > cap)
        return -1;
    // Every digit is checked before out is touched. A wrong LRC is found only after decoding, so
    // out has been overwritten by then and counts only when the result is not -1.
    for (uint32_t i = 0; i < digits; ++i)
        if (!IsHex(text[i]))
            return -1;
    const uint32_t bytes = digits / 2;
    HexToBytes(text, out, static_cast<int>(bytes));
    if (Lrc8(out, static_cast<int>(bytes - 1)) != out[bytes - 1])
        return -1;
    return static_cast<int>(bytes - 1);
}

// ---- MBAP -----------------------------------------------------------------------------

MbapFields MbapRead(const uint8_t* header6)
{
    // The fields are taken as they stand; checking the protocol number and length is left to the
    // caller.
    return MbapFields{MbGet16(header6), MbGet16(header6 + 2), MbGet16(header6 + 4)};
}

void MbapWrite(uint8_t* header6, const MbapFields& f)
{
    MbPut16(header6, f.transaction);
    MbPut16(header6 + 2, f.protocol);
    MbPut16(header6 + 4, f.length);
}

// ---- Formats and word orders ----------------------------------------------------------

const char* MbFormatName(uint8_t format)
{
    // One-based addressing does not change the name: 0x42 gives "MB16_SWAP". Only single formats
    // have a name, so 6, with both the swap and modulo bits set, gives "None".
    switch (format & ~kMbFormatOneBased & 0xFF) {
    case kMbFormatMB32: return "MB32";
    case kMbFormatMB16: return "MB16";
    case kMbFormatMB16Swap: return "MB16_SWAP";
    case kMbFormatMB16Mod: return "MB16_MOD";
    default: return "None";
    }
}

uint32_t MbModEncode(float value)
{
    // Two words carry at most 65535 x 10000 + 9999.
    constexpr double kLargest = 65535.0 * 10000.0 + 9999.0;
    const double scaled = static_cast<double>(value) * 1000.0;
    uint32_t n = 0;
    // NaN needs its own test: it compares false with everything, so it would otherwise reach the
    // last cast, which is undefined for it. The upper limit keeps n / 10000 within 16 bits.
    if (std::isnan(scaled) || scaled <= 0.0)
        n = 0;
    else if (scaled >= kLargest)
        n = static_cast<uint32_t>(kLargest);
    else
        n = static_cast<uint32_t>(scaled);
    // 12345.5 scales to n = 12345500, which splits into 1234 and 5500, giving 0x04D2157C.
    return ((n / 10000u) << 16) | (n % 10000u);
}

float MbModDecode(uint32_t words)
{
    // Computed in double, since a float cannot hold every n exactly; for 1234 and 5500 this gives
    // 12345500 / 1000 = 12345.5.
    const double high = static_cast<double>(words >> 16);
    const double low = static_cast<double>(words & 0xFFFFu);
    return static_cast<float>((low + 10000.0 * high) / 1000.0);
}

void MbReverseWords(uint8_t* value, uint32_t width)
{
    // Widths below 4 have no second word to swap, and an odd width would split a word; both leave
    // the value as it is.
    if (value == nullptr || width < 4 || (width & 1) != 0)
        return;
    const uint32_t words = width / 2;
    // The bytes inside each word keep their order: 0 1 2 3 becomes 2 3 0 1, and words A B C D
    // become D C B A. A second call restores the value.
    for (uint32_t i = 0, j = words - 1; i < j; ++i, --j) {
        uint8_t t[2] = {value[2 * i], value[2 * i + 1]};
        value[2 * i] = value[2 * j];
        value[2 * i + 1] = value[2 * j + 1];
        value[2 * j] = t[0];
        value[2 * j + 1] = t[1];
    }
}
