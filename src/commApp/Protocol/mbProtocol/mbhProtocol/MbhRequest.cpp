/*
 * Builds the frame of a Modbus request from registers or raw area bytes, and stores the answer
 * back the same way. A large request is first cut by MbhSplitRequest, and MbhPieceRequest makes
 * each part a request of its own for MbhBuildRequest. The frame built is needed again by
 * MbhStoreAnswer, which checks echoed answers against it. Values are held as little-endian bytes
 * in between and reversed on their way into and out of a frame. No state is kept between calls, so
 * value widths that depend on a register are looked up anew each time.
 */
#include "commApp/Protocol/mbProtocol/mbhProtocol/MbhRequest.h"

#include <algorithm>
#include <cstring>

#include "commApp/Protocol/mbProtocol/MbCodec.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ByteHelpers.h"

namespace {


// Whole references only: 1 to 3 bytes left over at the end of the area are not counted.
uint32_t RefCount(const std::vector<uint8_t>& area)
{
    return static_cast<uint32_t>(area.size() / 4);
}

Register Ref(const std::vector<uint8_t>& area, uint32_t i)
{
    // A reference past the end of the area comes back all zero, so callers compare the number with
    // RefCount before they use the register.
    Register r{};
    if (4u * (i + 1) <= area.size())
        std::memcpy(&r, area.data() + 4u * i, sizeof r);
    return r;
}

// Only the numeric types wider than 16 bits have words to swap; raw bytes keep their order
// whatever the format.
bool SwapsWords(const MrbHeader& req, uint8_t format)
{
    return MbWordSwap(format) &&
           (req.dataType == MrbU32 || req.dataType == MrbFloat || req.dataType == MrbDouble);
}

// Slot of one raw value in the reference area.
uint32_t RawSlot(uint32_t width)
{
    // Raw values lie as far apart as references do, or further when wider: the 2-byte value 3
    // starts at byte 12, the double 3 at byte 24.
    return std::max<uint32_t>(width, 4);
}

// The little-endian bytes of a referenced register as the request's type.
void ReadTyped(uint8_t type, const Register& r, uint32_t width, uint8_t* out)
{
    switch (type) {
    case MrbU16: {
        const uint16_t v = GetRegU16(&r);
        std::memcpy(out, &v, 2);
        break;
    }
    case MrbU32: {
        const uint32_t v = GetRegU32(&r);
        std::memcpy(out, &v, 4);
        break;
    }
    case MrbFloat: {
        const float v = GetRegFloat(&r);
        std::memcpy(out, &v, 4);
        break;
    }
    case MrbBit:
        out[0] = GetRegU8(&r);
        break;
    case MrbDouble: {
        const double v = GetRegDouble(&r);
        std::memcpy(out, &v, 8);
        break;
    }
    default: {
        // Block files come from outside: raw access as a host's.
        RegValueBuf buf = {};
        GetRegRaw(&r, buf, RegOrigin::Host);
        std::memcpy(out, buf, std::min<uint32_t>(width, kRegValueMax));
        break;
    }
    }
}

// The counterpart of ReadTyped. The width matters to raw bytes alone; the other types take their
// fixed number of bytes from value.
void WriteTyped(uint8_t type, const Register& r, const uint8_t* value, uint32_t width)
{
    switch (type) {
    case MrbU16: {
        uint16_t v = 0;
        std::memcpy(&v, value, 2);
        SetRegU16(&r, v);
        break;
    }
    case MrbU32: {
        uint32_t v = 0;
        std::memcpy(&v, value, 4);
        SetRegU32(&r, v);
        break;
    }
    case MrbFloat: {
        float v = 0;
        std::memcpy(&v, value, 4);
        SetRegFloat(&r, v);
        break;
    }
    case MrbBit:
        SetRegU8(&r, value[0]);
        break;
    case MrbDouble: {
        double v = 0;
        std::memcpy(&v, value, 8);
        SetRegDouble(&r, v);
        break;
    }
    default: {
        RegValueBuf buf = {};
        std::memcpy(buf, value, std::min<uint32_t>(width, kRegValueMax));
        SetRegRaw(&r, buf, width, RegOrigin::Host);
        break;
    }
    }
}

// Appends one value of the request (reference i, or the raw slot i) in
// Modbus byte order.
void PutValue(const MrbHeader& req, const std::vector<uint8_t>& area, uint8_t format, uint32_t i, uint32_t width,
              uint8_t* out)
{
    // Starts as zeros, so a raw value whose slot runs past the area is sent as zeros instead of
    // bytes from beyond it.
    uint8_t v[kRegValueMax] = {};
    if ((req.flags & kMrbRaw) != 0) {
        const uint32_t at = i * RawSlot(width);
        if (at + width <= area.size())
            std::memcpy(v, area.data() + at, width);
        CopyReversed(out, v, width);
        return;
    }
    ReadTyped(req.dataType, Ref(area, i), width, v);
    if (SwapsWords(req, format))
        MbReverseWords(v, width);
    // The U32 0x11223344 lies in v as 44 33 22 11 and, with no word swap, leaves as 11 22 33 44.
    CopyReversed(out, v, width);
}

}  // namespace

bool MbhTypeValid(uint8_t dataType)
{
    // Types 5 and 6 lie in the gap between raw bytes (4) and double (7) and are refused.
    return dataType <= MrbRawBytes || dataType == MrbDouble;
}

bool MbhTypeUsable(const MrbHeader& req)
{
    return req.function == kMbDiagnostics || req.function == kMbReportSlaveId || MbhTypeValid(req.dataType);
}

uint32_t MbhValueWidth(const MrbHeader& req, const std::vector<uint8_t>& area)
{
    switch (req.dataType) {
    case MrbU16: return 2;
    case MrbU32:
    case MrbFloat: return 4;
    case MrbBit: return 1;
    case MrbDouble: return 8;
    case MrbRawBytes: {
        if (area.size() < 4)
            return 0;
        // The first register sets the width for all values of the request. A register that does
        // not exist, or is larger than a value buffer, gives 0, which the callers must test before
        // dividing by it.
        const Register r = Ref(area, 0);
        const int n = AppRegisterGetSize(r.app, r.array, r.index);
        return n > 0 && static_cast<uint32_t>(n) <= kRegValueMax ? static_cast<uint32_t>(n) : 0;
    }
    default: return 0;
    }
}

uint32_t MbhRegistersPerValue(const MrbHeader& req, uint8_t format)
{
    // Outside the 16-bit formats a register is as wide as the value it holds, so a double still
    // counts as one.
    if (!MbIs16Bit(format))
        return 1;
    if (req.dataType == MrbU32 || req.dataType == MrbFloat)
        return 2;
    return req.dataType == MrbDouble ? 4 : 1;
}

uint32_t MbhAnswerBytesPerValue(const MrbHeader& req, const std::vector<uint8_t>& area, uint8_t format)
{
    return MbIs16Bit(format) ? 2 * MbhRegistersPerValue(req, format) : MbhValueWidth(req, area);
}

MbhBuild MbhBuildRequest(const MrbHeader& req, const std::vector<uint8_t>& area, uint8_t format, MbhFrame* out)
{
    uint8_t* f = out->bytes;
    const uint8_t fn = req.function;
    // The frame carries the address that the format expects: a stored start of 100 goes out as 99
    // when the format is one-based.
    const uint16_t start = static_cast<uint16_t>(req.start - (MbOneBased(format) ? 1 : 0));
    const uint32_t count = req.count;
    const uint32_t refs = RefCount(area);
    f[0] = req.slave;
    f[1] = fn;
    MbPut16(f + 2, start);
    // Cleared before the first check, so a refused request leaves a frame of length 0.
    out->length = 0;
    out->expected = 0;
    if (!MbhTypeUsable(req))
        return MbhBuild::InvalidType;
    const bool raw = (req.flags & kMrbRaw) != 0;
    const uint32_t width = MbhValueWidth(req, area);
    switch (fn) {
    case kMbReadCoils:
    case kMbReadInputs:
        // Fewer references than bits are accepted here, because MbhStoreAnswer stores no more bits
        // than there are references.
        if (count == 0 || refs == 0 || count > kMbMaxReadBits)
            return MbhBuild::CannotBuild;
        MbPut16(f + 4, static_cast<uint16_t>(count));
        out->length = 6;
        // Slave, function and byte count, then the bits packed by eight: 10 bits make 3 + 2 = 5
        // bytes.
        out->expected = 3 + (count + 7) / 8;
        return MbhBuild::Ok;
    case kMbReadHolding:
    case kMbReadInputRegisters: {
        // A raw area may be shorter than one reference, such as a single 2-byte value, so refs may
        // be 0 there as long as the area holds something.
        if (count == 0 || width == 0 || (refs == 0 && !raw) || area.empty())
            return MbhBuild::CannotBuild;
        // Ten floats in a 16-bit format are 20 registers and 40 bytes, so 43 bytes are expected.
        // In another format they are 10 registers, but still 40 bytes.
        const uint32_t quantity = count * MbhRegistersPerValue(req, format);
        const uint32_t bytes = MbIs16Bit(format) ? quantity * 2 : count * width;
        if (quantity > kMbMaxReadRegisters || bytes > kMbMaxReadBytes)
            return MbhBuild::CannotBuild;
        MbPut16(f + 4, static_cast<uint16_t>(quantity));
        out->length = 6;
        out->expected = 3 + bytes;
        return MbhBuild::Ok;
    }
    case kMbWriteCoil: {
        if (refs == 0)
            return MbhBuild::CannotBuild;
        const Register r = Ref(area, 0);
        // Modbus knows two values for a single coil, 0xFF00 for on and 0 for off, so any non-zero
        // register value is sent as on.
        MbPut16(f + 4, GetRegU8(&r) != 0 ? 0xFF00 : 0);
        out->length = 6;
        out->expected = 6;
        return MbhBuild::Ok;
    }
    case kMbWriteRegister:
        // A raw value needs only its own bytes in the area, not a full slot of 4.
        if (width == 0 || (raw ? area.size() < width : refs == 0))
            return MbhBuild::CannotBuild;
        PutValue(req, area, format, 0, width, f + 4);
        out->length = 4 + width;
        // A good answer repeats the request, so it has the same length; MbhStoreAnswer compares
        // the two byte by byte.
        out->expected = out->length;
        return MbhBuild::Ok;
    case kMbDiagnostics:
        // The area holds the data words themselves, not references, so it must have 2 bytes for
        // each of the count words.
        if (area.size() < 2 * count || 2 * count > kMbMaxReadBytes)
            return MbhBuild::CannotBuild;
        for (uint32_t i = 0; i < count; ++i) {
            // The words lie low byte first in the area and go out high byte first: 34 12 is sent
            // as 12 34.
            f[4 + 2 * i] = area[2 * i + 1];
            f[5 + 2 * i] = area[2 * i];
        }
        out->length = 4 + 2 * count;
        out->expected = out->length;
        return MbhBuild::Ok;
    case kMbWriteCoils: {
        const uint32_t bytes = (count + 7) / 8;
        if (count == 0 || refs < count || count > kMbMaxWriteCoils || bytes > kMbMaxWriteBytes)
            return MbhBuild::CannotBuild;
        MbPut16(f + 4, static_cast<uint16_t>(count));
        f[6] = static_cast<uint8_t>(bytes);
        // The loop only sets bits, so the bytes must be zero first, including the unused high bits
        // of the last one.
        std::memset(f + 7, 0, bytes);
        for (uint32_t i = 0; i < count; ++i) {
            const Register r = Ref(area, i);
            // The lowest bit comes first: coil 9 is bit 1 of the second data byte, f[8].
            if (GetRegU8(&r) != 0)
                f[7 + i / 8] = static_cast<uint8_t>(f[7 + i / 8] | (1u << (i % 8)));
        }
        out->length = 7 + bytes;
        out->expected = 6;
        return MbhBuild::Ok;
    }
    case kMbWriteRegisters: {
        const uint32_t quantity = count * MbhRegistersPerValue(req, format);
        const uint32_t bytes = count * width;
        if (count == 0 || width == 0 || bytes > kMbMaxWriteBytes || quantity > kMbMaxWriteRegisters)
            return MbhBuild::CannotBuild;
        // The last raw value needs its width but not the rest of its slot: three 2-byte values
        // need 2 * 4 + 2 = 10 bytes.
        if (raw ? area.size() < (count - 1) * RawSlot(width) + width : refs < count)
            return MbhBuild::CannotBuild;
        MbPut16(f + 4, static_cast<uint16_t>(quantity));
        f[6] = static_cast<uint8_t>(bytes);
        for (uint32_t i = 0; i < count; ++i)
            PutValue(req, area, format, i, width, f + 7 + i * width);
        out->length = 7 + bytes;
        out->expected = 6;
        return MbhBuild::Ok;
    }
    case kMbReportSlaveId:
        out->length = 2;
        // The length of this answer depends on the slave, so 0 leaves it to be told by the
        // answer's byte count.
        out->expected = 0;
        return MbhBuild::Ok;
    default:
        return MbhBuild::CannotBuild;
    }
}

// Finds the most values one request may carry, then cuts the count into parts of that size. The
// limits must agree with those in MbhBuildRequest, or a part would be refused there.
std::vector<MbhPiece> MbhSplitRequest(const MrbHeader& req, const std::vector<uint8_t>& area, uint8_t format)
{
    const uint32_t count = req.count;
    uint32_t most = count;  // values one request may carry
    switch (req.function) {
    case kMbReadCoils:
    case kMbReadInputs:
        most = kMbMaxReadBits;
        break;
    case kMbWriteCoils:
        most = kMbMaxWriteCoils;
        break;
    case kMbReadHolding:
    case kMbReadInputRegisters: {
        // Both limits count, and the lower one wins: floats in a 16-bit format allow 125 / 2 = 62
        // by registers and 250 / 4 = 62 by bytes, so 100 floats become 62 and 38. With an unknown
        // width the request stays in one part, which MbhBuildRequest then refuses.
        const uint32_t bytes = MbhAnswerBytesPerValue(req, area, format);
        if (bytes != 0)
            most = std::min(kMbMaxReadRegisters / MbhRegistersPerValue(req, format), kMbMaxReadBytes / bytes);
        break;
    }
    case kMbWriteRegisters: {
        // Writes have lower limits than reads: floats in a 16-bit format go 123 / 2 = 61 at a
        // time.
        const uint32_t width = MbhValueWidth(req, area);
        if (width != 0)
            most = std::min(kMbMaxWriteRegisters / MbhRegistersPerValue(req, format), kMbMaxWriteBytes / width);
        break;
    }
    case kMbDiagnostics:
        // Its words cannot be cut: one request, or none when too many.
        if (2 * count > kMbMaxReadBytes)
            most = 0;
        break;
    default:
        break;  // one request, whatever it holds
    }
    std::vector<MbhPiece> pieces;
    // A read or multiple write of no values is no request at all.
    const bool counted = req.function == kMbReadCoils || req.function == kMbReadInputs ||
                         req.function == kMbWriteCoils || req.function == kMbReadHolding ||
                         req.function == kMbReadInputRegisters || req.function == kMbWriteRegisters;
    if (most == 0 || (counted && count == 0))
        return pieces;
    if (count <= most) {
        pieces.push_back(MbhPiece{0, count});
        return pieces;
    }
    // The step is at least 1 here, since a most of 0 has already returned; otherwise the loop
    // would not end. 300 values at 125 each give the parts 0 to 124, 125 to 249 and 250 to 299.
    for (uint32_t first = 0; first < count; first += most)
        pieces.push_back(MbhPiece{first, std::min(most, count - first)});
    return pieces;
}

void MbhPieceArea(const MrbHeader& req, const std::vector<uint8_t>& area, const MbhPiece& piece, uint32_t* at,
                  uint32_t* length)
{
    // Without the raw flag a value owns one 4-byte reference, whatever its type: the part of 38
    // values from value 62 covers bytes 248 to 399. The ends are worked out in 64 bits and then
    // cut to the area, so a part wholly past the end gets length 0.
    const uint32_t slot = (req.flags & kMrbRaw) != 0 ? RawSlot(MbhValueWidth(req, area)) : 4;
    const uint64_t from = static_cast<uint64_t>(piece.first) * slot;
    const uint64_t to = from + static_cast<uint64_t>(piece.count) * slot;
    *at = static_cast<uint32_t>(std::min<uint64_t>(from, area.size()));
    *length = static_cast<uint32_t>(std::min<uint64_t>(to, area.size()) - *at);
}

void MbhPieceRequest(const MrbHeader& req, const std::vector<uint8_t>& area, uint8_t format, const MbhPiece& piece,
                     MrbHeader* out, std::vector<uint8_t>* outArea)
{
    *out = req;
    // Fits 16 bits for the parts MbhSplitRequest makes, as none is larger than the request's own
    // count.
    out->count = static_cast<uint16_t>(piece.count);
    const bool bits = req.function == kMbReadCoils || req.function == kMbReadInputs || req.function == kMbWriteCoils;
    const uint32_t step = bits ? 1 : MbhRegistersPerValue(req, format);
    // The start counts registers, not values: a part that begins at float 62 starts 124 registers
    // further on in a 16-bit format, but 62 further on in others.
    out->start = static_cast<uint16_t>(req.start + piece.first * step);
    uint32_t at = 0;
    uint32_t length = 0;
    MbhPieceArea(req, area, piece, &at, &length);
    // The share is a copy. A raw answer stored into it reaches the request's whole area only when
    // the caller puts it back at the place MbhPieceArea gives.
    outArea->assign(area.begin() + at, area.begin() + at + length);
}

uint8_t MbhStoreAnswer(const MrbHeader& req, std::vector<uint8_t>* area, uint8_t format, const MbhFrame& sent,
                       const uint8_t* a, uint32_t n)
{
    if (a == nullptr || n < 2)
        return kMbhNoAnswer;
    const uint8_t fn = req.function;
    const uint32_t refs = RefCount(*area);
    const uint32_t count = req.count;
    if (fn == kMbReportSlaveId) {
        if (a[1] == kMbReportSlaveId) {
            // The data begins at byte 3 and one byte is stored per reference. The step is the
            // value width, but at least 1, so that a type without values still moves on: with
            // width 2, bytes 3 and 5 are taken.
            const uint32_t w = std::max<uint32_t>(MbhValueWidth(req, *area), 1);
            for (uint32_t i = 0; i < refs && 3 + i * w < n; ++i) {
                const Register r = Ref(*area, i);
                SetRegU8(&r, a[3 + i * w]);
            }
            return kMbhOk;
        }
        if (a[0] == 0)
            return kMbhNoAnswer;
        // An answer with another function code is kept as information: the code goes to the first
        // reference and the byte after it to the second. Both registers are fetched before the
        // count is known to reach them, so the tests below decide whether they are used.
        const Register r0 = Ref(*area, 0);
        const Register r1 = Ref(*area, 1);
        if (refs > 0)
            SetRegU8(&r0, a[1]);
        if (refs > 1 && n > 2)
            SetRegU8(&r1, a[2]);
        if ((a[1] & kMbExceptionBit) != 0)
            return MbhExceptionStatus(a, n);
        return kMbhOk;
    }
    // An exception answer has the top bit of its function set and so ends here as no valid answer;
    // its code has to be taken with MbhExceptionStatus instead.
    if (a[1] != fn)
        return kMbhNoAnswer;
    switch (fn) {
    case kMbReadCoils:
    case kMbReadInputs: {
        if (n < 3)
            return kMbhNoAnswer;
        // Trusts neither the byte count nor the length alone: a count of 2 with only one data byte
        // received gives 8 bits, and the rest of the registers keep their values.
        const uint32_t bits = std::min<uint32_t>(a[2], n - 3) * 8;
        const uint32_t m = std::min({count, refs, bits});
        for (uint32_t i = 0; i < m; ++i) {
            const Register r = Ref(*area, i);
            SetRegU8(&r, static_cast<uint8_t>((a[3 + i / 8] >> (i % 8)) & 1));
        }
        return kMbhOk;
    }
    case kMbReadHolding:
    case kMbReadInputRegisters: {
        if (n < 3)
            return kMbhNoAnswer;
        const uint32_t width = MbhValueWidth(req, *area);
        // The width is looked up again after the answer came, and a raw type's register may be
        // gone by then. This also guards the division below.
        if (width == 0)
            return kMbhNoAnswer;
        const uint32_t data = std::min<uint32_t>(a[2], n - 3);
        // Only whole values count: 10 bytes of floats store two, and the last 2 bytes are dropped.
        const uint32_t m = std::min(data / width, count);
        const bool raw = (req.flags & kMrbRaw) != 0;
        for (uint32_t i = 0; i < m; ++i) {
            uint8_t v[kRegValueMax] = {};
            // Takes the steps for a referenced value in PutValue backwards: first the bytes, then
            // the words.
            CopyReversed(v, a + 3 + i * width, width);
            if (SwapsWords(req, format))
                MbReverseWords(v, width);
            if (raw) {
                const uint32_t at = i * RawSlot(width);
                // A value whose slot does not fit in the area is dropped, as the area is never
                // made larger here.
                if (at + width <= area->size())
                    std::memcpy(area->data() + at, v, width);
            } else if (i < refs) {
                WriteTyped(req.dataType, Ref(*area, i), v, width);
            }
        }
        return kMbhOk;
    }
    case kMbWriteCoil:
    case kMbWriteRegister:
    case kMbDiagnostics:
        // These answers are echoes, so any difference in length or content means the slave did not
        // confirm this request.
        return n == sent.length && std::memcmp(a, sent.bytes, n) == 0 ? kMbhOk : kMbhNoAnswer;
    case kMbWriteCoils:
    case kMbWriteRegisters:
        // A multiple write is confirmed by the first six bytes of the request: slave, function,
        // start and quantity, without the data.
        return n == 6 && std::memcmp(a, sent.bytes, 6) == 0 ? kMbhOk : kMbhNoAnswer;
    default:
        return kMbhNoAnswer;
    }
}

uint8_t MbhExceptionStatus(const uint8_t* answer, uint32_t n)
{
    // A code above 127 would read as 254 or 255 (or as nothing the status
    // defines): the slave refused, with no code to tell.
    if (answer == nullptr || n < 3 || answer[2] == 0 || answer[2] >= kMbhZeroException)
        return kMbhZeroException;
    return answer[2];
}

// MrbSchedule passes the trigger byte on as a plain number, so the compiler must stop anyone who
// renumbers the enumerators.
static_assert(MrbInterval == 0 && MrbIntervalRegister == 1 && MrbTriggerRegister == 2 && MrbEveryCycle == 3,
              "the trigger bytes of the request files");

RequestSchedule MrbSchedule(const MrbHeader& req)
{
    return RequestFileSchedule(req.trigger, req.triggerData);
}

bool MbhIsDue(const MrbHeader& req, uint32_t lastRun, uint32_t now)
{
    // The state is made anew for each call and carries only lastRun, so the caller has to keep
    // that time between calls.
    RequestState state;
    state.lastRun = lastRun;
    return RequestDue(MrbSchedule(req), state, now);
}
