// IGAM containers from outside (compressed host writes, package contents):
// decompressed from a buffer and from a file, with a small output limit.
// What decompresses is checked: the file and the buffer agree, and packing
// the result again and unpacking it gives the same bytes.
//
// Input: the container (or any bytes, which are copied unchanged).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "qxFile/IgamCompressor.h"
#include "qxFile/qxFile.h"

namespace {

constexpr uint32_t kLimit = 1 << 20;

std::vector<uint8_t> ReadBack(const char* path)
{
    std::vector<uint8_t> out;
    OSAL_FILE f = FileOpen(path);
    if (!FileHandleValid(f))
        return out;
    out.resize(static_cast<size_t>(FileGetSize(f)));
    if (!out.empty() && FileRead(f, out.data(), static_cast<uint32_t>(out.size()), 0) != out.size())
        std::abort();
    FileClose(f);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::FuzzRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    IgamCompressor igam(1024);  // small buffers: many pieces per input
    igam.SetOutputLimit(kLimit);

    std::vector<uint8_t> buffer(kLimit);
    uint32_t bufferLength = kLimit;
    const int fromBuffer = igam.DecompressBuffer(data, static_cast<uint32_t>(size), buffer.data(), &bufferLength);

    qx::fuzz::WriteRootFile("/qxData/in.igam", data, size);
    OSAL_FILE in = FileOpen("\\in.igam");
    OSAL_FILE out = FileCreate("\\out.bin", kFileAttrNormal);
    if (!FileHandleValid(in) || !FileHandleValid(out))
        std::abort();
    const int fromFile = igam.DecompressFile(in, out);
    FileClose(in);
    FileClose(out);
    const std::vector<uint8_t> written = ReadBack("\\out.bin");

    if ((fromFile == 0) != (fromBuffer == 0))
        std::abort();
    if (fromFile != 0) {
        if (!written.empty())
            std::abort();  // a failure leaves nothing behind
        return 0;
    }
    if (written.size() != bufferLength || (bufferLength != 0 && std::memcmp(written.data(), buffer.data(), bufferLength) != 0))
        std::abort();
    // Round trip through the writer.
    std::vector<uint8_t> packed(bufferLength + bufferLength / 8 + 1024);
    uint32_t packedLength = static_cast<uint32_t>(packed.size());
    if (igam.CompressBuffer(buffer.data(), bufferLength, packed.data(), &packedLength) != 0)
        std::abort();
    std::vector<uint8_t> again(bufferLength);
    uint32_t againLength = bufferLength;
    if (igam.DecompressBuffer(packed.data(), packedLength, again.data(), &againLength) != 0 ||
        againLength != bufferLength || (bufferLength != 0 && std::memcmp(again.data(), buffer.data(), bufferLength) != 0))
        std::abort();
    return 0;
}
