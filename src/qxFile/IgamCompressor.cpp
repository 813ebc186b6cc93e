/*
 * Packs data into a checked, compressed container and unpacks it again, for open files, a read
 * callback and memory blocks. Both CompressFile forms end in CompressStream, which writes a
 * provisional header, deflates block by block and then goes back to fill in the CRC;
 * DecompressFile runs the other way and compares length and CRC with the header at the end. The
 * file methods share the two work buffers, so one object can serve only one such call at a time.
 * The buffer methods work directly in the caller's memory and use the buffer size merely as a cap
 * on each step.
 */
#include "qxFile/IgamCompressor.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "qxFile/qxFile.h"

namespace {

constexpr uint8_t kMagic[4] = {'I', 'G', 'A', 'M'};

void PutLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// zlib answers its initial value for a null buffer, whatever the CRC so far.
uint32_t CrcUpdate(uint32_t crc, const uint8_t* data, uint32_t n)
{
    return n == 0 ? crc : static_cast<uint32_t>(crc32(crc, data, n));
}

// A short write counts as a failure; an empty block succeeds without touching the file.
bool WriteAll(OSAL_FILE f, const uint8_t* data, uint32_t n) { return n == 0 || FileWrite(f, data, n) == n; }

}  // namespace

void EncodeIgamHeader(const IgamHeader& h, uint8_t out[kIgamHeaderSize])
{
    std::memcpy(out, kMagic, 4);
    PutLe32(out + 4, h.length);
    PutLe32(out + 8, h.crc);
}

// The length is tested before the magic is compared, so a short input is not read past its end.
// When the answer is false, out keeps its old contents.
bool DecodeIgamHeader(const uint8_t* in, uint32_t length, IgamHeader* out)
{
    if (in == nullptr || length < kIgamHeaderSize || std::memcmp(in, kMagic, 4) != 0)
        return false;
    out->length = Le32(in + 4);
    out->crc = Le32(in + 8);
    return true;
}

// With no data the answer is the seed itself, the same value CompressStream stores for an empty
// input, so empty contents pass the CRC comparison too.
uint32_t IgamCrc(const uint8_t* data, uint32_t length) { return CrcUpdate(kIgamCrcSeed, data, length); }

// The floor of 64 keeps the size from being 0, which would leave the loops below no room to move
// data.
IgamCompressor::IgamCompressor(uint32_t bufferSize) : m_size(std::max<uint32_t>(bufferSize, 64)) {}

IgamCompressor::~IgamCompressor() = default;

// The buffers stay for later calls. A failed allocation gives false instead of an exception, and
// if just one of the two was obtained it is kept, so the next call asks only for the other.
bool IgamCompressor::Allocate()
{
    if (!m_in)
        m_in.reset(new (std::nothrow) uint8_t[m_size]);
    if (!m_out)
        m_out.reset(new (std::nothrow) uint8_t[m_size]);
    return m_in && m_out;
}

// Hands code back unchanged so that a caller can undo and return in one statement. The cut at
// outAt also drops anything the output held beyond that position before the call.
int IgamCompressor::Restore(OSAL_FILE in, int64_t inAt, OSAL_FILE out, int64_t outAt, int code)
{
    FileSeek(in, inAt, 0);
    FileSeek(out, outAt, 0);
    FileTruncate(out, outAt);
    return code;
}

int IgamCompressor::CompressFile(OSAL_FILE in, OSAL_FILE out)
{
    const int64_t at = FileTell(in);
    const int64_t size = FileGetSize(in);
    return CompressFile(in, out, at >= 0 && size > at ? static_cast<uint64_t>(size - at) : 0);
}

int IgamCompressor::CompressFile(OSAL_FILE in, OSAL_FILE out, uint64_t length)
{
    const int64_t inAt = FileTell(in);
    if (inAt < 0)
        return Z_ERRNO;
    const int r = CompressStream(
        [in](uint8_t* buf, uint32_t n) { return FileRead(in, buf, n); }, length, out);
    // CompressStream has already put the output back. It knows the input only through the
    // callback, so rewinding that is left to this method.
    if (r != Z_OK)
        FileSeek(in, inAt, 0);
    return r;
}

int IgamCompressor::CompressStream(const std::function<uint32_t(uint8_t*, uint32_t)>& read, uint64_t length,
                                   OSAL_FILE out)
{
    const int64_t outAt = FileTell(out);
    if (outAt < 0)
        return Z_ERRNO;
    auto fail = [&](int code) {
        FileSeek(out, outAt, 0);
        FileTruncate(out, outAt);
        return code;
    };
    if (length > 0xFFFFFFFFull)
        return fail(Z_BUF_ERROR);  // the header cannot carry it
    if (!Allocate())
        return fail(Z_MEM_ERROR);
    m_crc = kIgamCrcSeed;
    uint8_t header[kIgamHeaderSize];
    // The CRC is known only after the last input byte, so the header first goes out with 0 in that
    // place and is written again at the end.
    EncodeIgamHeader(IgamHeader{static_cast<uint32_t>(length), 0}, header);
    if (!WriteAll(out, header, sizeof header))
        return fail(Z_ERRNO);

    z_stream z{};
    if (deflateInit(&z, kIgamLevel) != Z_OK)
        return fail(Z_MEM_ERROR);
    uint64_t remaining = length;
    int code = Z_OK;
    z.next_out = m_out.get();
    z.avail_out = m_size;
    // Writes m_out to the file when it is full, or whatever it holds when all is set, and gives
    // zlib the whole buffer again. deflate cannot go on with avail_out at 0, so this follows each
    // successful call.
    auto drain = [&](bool all) {
        const uint32_t have = m_size - z.avail_out;
        if ((all || z.avail_out == 0) && have != 0) {
            if (!WriteAll(out, m_out.get(), have))
                return false;
            z.next_out = m_out.get();
            z.avail_out = m_size;
        }
        return true;
    };
    while (remaining != 0 && code == Z_OK) {
        const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(remaining, m_size));
        const uint32_t got = read(m_in.get(), want);
        // Fewer bytes than wanted are fine and the loop asks again; none at all is an error,
        // because the header already promises the full length.
        if (got == 0) {
            code = Z_ERRNO;  // the input ended before its length
            break;
        }
        remaining -= got;
        m_crc = CrcUpdate(m_crc, m_in.get(), got);
        z.next_in = m_in.get();
        z.avail_in = got;
        // The block must be used up before the next read overwrites m_in. Z_BUF_ERROR only says
        // that no progress was possible, so it does not end the loop.
        while (z.avail_in != 0 && code == Z_OK) {
            const int r = deflate(&z, Z_NO_FLUSH);
            if (r != Z_OK && r != Z_BUF_ERROR)
                code = r;
            else if (!drain(false))
                code = Z_ERRNO;
        }
    }
    // zlib may hold back more than one buffer of output, so Z_FINISH is repeated, with m_out
    // emptied in between, until the stream reports its end. An empty input comes straight here.
    while (code == Z_OK) {
        const int r = deflate(&z, Z_FINISH);
        if (r == Z_STREAM_END) {
            if (!drain(true))
                code = Z_ERRNO;
            break;
        }
        if (r != Z_OK && r != Z_BUF_ERROR)
            code = r;
        else if (!drain(true))
            code = Z_ERRNO;
    }
    deflateEnd(&z);
    if (code != Z_OK)
        return fail(code);
    // The end is noted before the header is rewritten, and the position returns to it so that a
    // caller can go on writing behind the container.
    const int64_t end = FileTell(out);
    EncodeIgamHeader(IgamHeader{static_cast<uint32_t>(length), m_crc}, header);
    if (end < 0 || !FileSeek(out, outAt, 0) || !WriteAll(out, header, sizeof header) || !FileSeek(out, end, 0))
        return fail(Z_ERRNO);
    FileTruncate(out, end);
    return Z_OK;
}

int IgamCompressor::DecompressFile(OSAL_FILE in, OSAL_FILE out)
{
    const int64_t inAt = FileTell(in);
    const int64_t outAt = FileTell(out);
    if (inAt < 0 || outAt < 0)
        return Z_ERRNO;
    if (!Allocate())
        return Z_MEM_ERROR;
    uint8_t header[kIgamHeaderSize];
    // A file of 5 bytes gives first = 5 and fails the header test; those 5 bytes are written out,
    // the next read gives 0 and the answer is Z_OK.
    const uint32_t first = FileRead(in, header, sizeof header);
    IgamHeader h;
    if (!DecodeIgamHeader(header, first, &h)) {
        // Not IGAM: the bytes go over as they are.
        if (!WriteAll(out, header, first))
            return Restore(in, inAt, out, outAt, Z_ERRNO);
        for (;;) {
            const uint32_t got = FileRead(in, m_in.get(), m_size);
            if (got == 0)
                break;
            if (!WriteAll(out, m_in.get(), got))
                return Restore(in, inAt, out, outAt, Z_ERRNO);
        }
        FileTruncate(out, FileTell(out));
        return Z_OK;
    }
    if (h.length > m_limit)
        return Restore(in, inAt, out, outAt, Z_BUF_ERROR);

    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return Restore(in, inAt, out, outAt, Z_MEM_ERROR);
    uint32_t crc = kIgamCrcSeed;
    uint64_t total = 0;
    int code = Z_OK;
    bool ended = false;
    while (!ended && code == Z_OK) {
        const uint32_t got = FileRead(in, m_in.get(), m_size);
        if (got == 0) {
            code = Z_DATA_ERROR;  // the stream stops short
            break;
        }
        z.next_in = m_in.get();
        z.avail_in = got;
        // Until the input is used up and the last call left room (nothing
        // more pending).
        do {
            z.next_out = m_out.get();
            z.avail_out = m_size;
            const int r = inflate(&z, Z_SYNC_FLUSH);
            if (r == Z_STREAM_END)
                ended = true;
            else if (r != Z_OK && r != Z_BUF_ERROR)
                code = r == Z_NEED_DICT ? Z_DATA_ERROR : r;
            // The total is compared before the write, so the output does not grow past the
            // announced length. It is 64 bits wide and cannot wrap against the 32-bit header
            // field.
            const uint32_t have = m_size - z.avail_out;
            total += have;
            if (total > h.length) {
                code = Z_DATA_ERROR;  // more than the header announced
                break;
            }
            crc = CrcUpdate(crc, m_out.get(), have);
            if (!WriteAll(out, m_out.get(), have))
                code = Z_ERRNO;
            // Happens when the previous pass filled m_out exactly, say 16384 of 16384, just as the
            // input ran out: the extra call finds nothing to do and the outer loop reads the next
            // block.
            if (r == Z_BUF_ERROR && z.avail_out != 0)
                break;  // needs more input
        } while ((z.avail_in != 0 || z.avail_out == 0) && !ended && code == Z_OK);
    }
    inflateEnd(&z);
    // Reaching the end of the stream is not enough: too little output or a differing CRC is a data
    // error as well, and what was already written is cut off again.
    if (code == Z_OK && (crc != h.crc || total != h.length))
        code = Z_DATA_ERROR;
    if (code != Z_OK)
        return Restore(in, inAt, out, outAt, code);
    FileTruncate(out, FileTell(out));
    return Z_OK;
}

// On failure destination may already hold the header and part of the stream, but
// *destinationLength keeps the value the caller gave.
int IgamCompressor::CompressBuffer(const uint8_t* source, uint32_t sourceLength, uint8_t* destination,
                                   uint32_t* destinationLength)
{
    if (destinationLength == nullptr || destination == nullptr || (source == nullptr && sourceLength != 0))
        return Z_STREAM_ERROR;
    if (*destinationLength <= kIgamHeaderSize)
        return Z_BUF_ERROR;
    EncodeIgamHeader(IgamHeader{sourceLength, IgamCrc(source, sourceLength)}, destination);
    z_stream z{};
    if (deflateInit(&z, kIgamLevel) != Z_OK)
        return Z_MEM_ERROR;
    uint32_t used = 0;
    const uint32_t room = *destinationLength - kIgamHeaderSize;
    z.next_out = destination + kIgamHeaderSize;
    z.avail_out = std::min(room, m_size);
    int code = Z_OK;
    for (;;) {
        if (z.avail_in == 0 && used < sourceLength) {
            const uint32_t piece = std::min(sourceLength - used, m_size);
            z.next_in = const_cast<uint8_t*>(source + used);
            z.avail_in = piece;
            used += piece;
        }
        if (z.avail_out == 0) {
            // The room is handed out in windows. With 100 bytes of room and an m_size of 64, zlib
            // gets 64, then 36; if it needs more after that, left is 0 and the answer is
            // Z_BUF_ERROR.
            const uint32_t left = room - static_cast<uint32_t>(z.total_out);
            if (left == 0) {
                code = Z_BUF_ERROR;
                break;
            }
            z.avail_out = std::min(left, m_size);
        }
        // Z_FINISH starts with the call that gets the last piece. From then on used no longer
        // changes, so the later calls pass it too, as zlib requires.
        const int r = deflate(&z, used == sourceLength ? Z_FINISH : Z_NO_FLUSH);
        if (r == Z_STREAM_END)
            break;
        if (r != Z_OK && r != Z_BUF_ERROR) {
            code = r;
            break;
        }
    }
    const uint32_t written = static_cast<uint32_t>(z.total_out);
    deflateEnd(&z);
    if (code != Z_OK)
        return code;
    *destinationLength = written + kIgamHeaderSize;
    return Z_OK;
}

// A source without the header is copied as it is. Where the stream or its CRC turns out bad,
// destination may be partly filled while *destinationLength stays unchanged.
int IgamCompressor::DecompressBuffer(const uint8_t* source, uint32_t sourceLength, uint8_t* destination,
                                     uint32_t* destinationLength)
{
    if (destinationLength == nullptr || (source == nullptr && sourceLength != 0) ||
        (destination == nullptr && *destinationLength != 0))
        return Z_STREAM_ERROR;
    IgamHeader h;
    if (!DecodeIgamHeader(source, sourceLength, &h)) {
        if (*destinationLength < sourceLength)
            return Z_BUF_ERROR;
        if (sourceLength != 0)
            std::memcpy(destination, source, sourceLength);
        *destinationLength = sourceLength;
        return Z_OK;
    }
    if (h.length > *destinationLength || h.length > m_limit)
        return Z_BUF_ERROR;
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return Z_MEM_ERROR;
    z.next_in = const_cast<uint8_t*>(source + kIgamHeaderSize);
    z.avail_in = sourceLength - kIgamHeaderSize;
    int code = Z_OK;
    bool ended = false;
    while (!ended) {
        const uint32_t produced = static_cast<uint32_t>(z.total_out);
        const uint32_t room = h.length - produced;
        // One byte past the announced length shows a stream that is longer.
        uint8_t spare = 0;
        // With all announced bytes produced, zlib may still have to read the stream's trailer, so
        // inflate must run again. The spare byte gives it somewhere to write, also when the length
        // is 0 and destination is null.
        z.next_out = room != 0 ? destination + produced : &spare;
        z.avail_out = room != 0 ? std::min(room, m_size) : 1;
        const int r = inflate(&z, Z_SYNC_FLUSH);
        if (room == 0 && z.avail_out == 0) {
            code = Z_DATA_ERROR;
            break;
        }
        // Z_OK with no input left but a full window is not an error: zlib may still hold output,
        // so the loop goes round once more.
        if (r == Z_STREAM_END) {
            ended = true;
        } else if (r == Z_BUF_ERROR || (r == Z_OK && z.avail_in == 0 && z.avail_out != 0)) {
            code = Z_DATA_ERROR;  // the input ends before the stream does
            break;
        } else if (r != Z_OK) {
            code = r == Z_NEED_DICT ? Z_DATA_ERROR : r;
            break;
        }
    }
    const uint32_t total = static_cast<uint32_t>(z.total_out);
    inflateEnd(&z);
    if (code != Z_OK)
        return code;
    if (total != h.length || IgamCrc(destination, total) != h.crc)
        return Z_DATA_ERROR;
    *destinationLength = total;
    return Z_OK;
}
