// The IGAM container: a 12-byte header {"IGAM", u32 uncompressed length,
// u32 CRC-32 of the uncompressed data} in front of one zlib stream made at
// level 1. Used for compressed host transfers and package contents.
//
// The CRC is zlib's crc32 started from 0xdeadbeef instead of 0. Work goes
// through two buffers of the size given at construction (callers use
// 16384), allocated at first use, so a file is never held whole.
//
// Answers are zlib's codes: 0, -3 data error (also a CRC or length that
// does not match the header, or more output than the header announces),
// -4 no memory, -5 a destination or limit too small.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "osal/osal_file.h"

constexpr uint32_t kIgamHeaderSize = 12;
constexpr uint32_t kIgamCrcSeed = 0xdeadbeefu;
constexpr uint32_t kIgamWorkBuffer = 16384;
constexpr int kIgamLevel = 1;
// Decompression refuses a header that announces more than this by default.
constexpr uint64_t kIgamDefaultLimit = 256ull * 1024 * 1024;

struct IgamHeader {
    uint32_t length = 0;
    uint32_t crc = 0;
};
// Little-endian header bytes.
void EncodeIgamHeader(const IgamHeader& h, uint8_t out[kIgamHeaderSize]);
// False when the bytes do not start with the magic.
bool DecodeIgamHeader(const uint8_t* in, uint32_t length, IgamHeader* out);
// The IGAM CRC of a whole buffer.
uint32_t IgamCrc(const uint8_t* data, uint32_t length);

class IgamCompressor {
public:
    explicit IgamCompressor(uint32_t bufferSize = kIgamWorkBuffer);
    ~IgamCompressor();
    IgamCompressor(const IgamCompressor&) = delete;
    IgamCompressor& operator=(const IgamCompressor&) = delete;

    // Largest uncompressed length the decompressors accept from a header.
    void SetOutputLimit(uint64_t limit) { m_limit = limit; }
    uint64_t OutputLimit() const { return m_limit; }

    // From the input's position to its end into the output at its position.
    // On failure both go back to where they were; the output is always cut
    // at its position afterwards.
    int CompressFile(OSAL_FILE in, OSAL_FILE out);
    // The same for length bytes from the input's position.
    int CompressFile(OSAL_FILE in, OSAL_FILE out, uint64_t length);
    // length bytes that read() hands out (it answers the bytes it gave, 0
    // when it has no more) into the output file at its position.
    int CompressStream(const std::function<uint32_t(uint8_t*, uint32_t)>& read, uint64_t length, OSAL_FILE out);
    // IGAM input: the data after the header; anything else is copied
    // unchanged. Failures leave the input at its position and the output cut
    // at its starting position.
    int DecompressFile(OSAL_FILE in, OSAL_FILE out);

    // *destinationLength: in the room, out the bytes written.
    int CompressBuffer(const uint8_t* source, uint32_t sourceLength, uint8_t* destination, uint32_t* destinationLength);
    int DecompressBuffer(const uint8_t* source, uint32_t sourceLength, uint8_t* destination,
                         uint32_t* destinationLength);

private:
    bool Allocate();
    int Restore(OSAL_FILE in, int64_t inAt, OSAL_FILE out, int64_t outAt, int code);

    uint32_t m_size;
    uint32_t m_crc = kIgamCrcSeed;
    uint64_t m_limit = kIgamDefaultLimit;
    std::unique_ptr<uint8_t[]> m_in;
    std::unique_ptr<uint8_t[]> m_out;
};
