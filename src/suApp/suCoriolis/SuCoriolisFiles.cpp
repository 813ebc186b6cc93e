/*
 * Turns the run's configuration, state and calculation blocks into file images and back. Blocks
 * are copied byte for byte, so their struct layout is the file format. Each reader takes the
 * header first, because its version selects either the length-prefixed layout or the older one,
 * and the header check also guarantees the size that the later subtractions rely on.
 */
#include "suApp/suCoriolis/SuCoriolisFiles.h"

#include <cstring>

#include "qxBaseApp/FileHeaders.h"
#include "suApp/suCoriolis/SuCoriolisOldLayouts.h"

namespace sucor {

namespace {

// The image is the header, the block size as four bytes, then the block itself. ReadBlock relies
// on exactly this order.
std::vector<uint8_t> BuildFile(uint16_t version, const void* block, uint32_t size)
{
    std::vector<uint8_t> out(sizeof(FileHeader3) + 4 + size);
    const FileHeader3 h{kSuCoriolisAppType, version};
    std::memcpy(out.data(), &h, sizeof h);
    std::memcpy(out.data() + sizeof h, &size, 4);
    std::memcpy(out.data() + sizeof h + 4, block, size);
    return out;
}

// The header of a file of this app; false for another type or a short file.
bool ReadHeader(const uint8_t* data, size_t size, uint16_t& version)
{
    FileHeader3 h{};
    if (data == nullptr || size < sizeof h)
        return false;
    std::memcpy(&h, data, sizeof h);
    version = h.version;
    return h.type == kSuCoriolisAppType;
}

// {u32 length, block} behind the header into out (blockSize bytes).
bool ReadBlock(const uint8_t* data, size_t size, void* out, uint32_t blockSize)
{
    // Callers must have passed ReadHeader on the same image: with fewer bytes than a header, the
    // unsigned size - pos would wrap to a huge value.
    size_t pos = sizeof(FileHeader3);
    uint32_t length = 0;
    if (size - pos < sizeof length)
        return false;
    std::memcpy(&length, data + pos, sizeof length);
    pos += sizeof length;
    // Both the stated length and the bytes really present must cover the block. A larger stated
    // length is accepted and only blockSize bytes are taken, so a block that later shrinks at its
    // end can still be read.
    if (length < blockSize || size - pos < blockSize)
        return false;
    std::memcpy(out, data + pos, blockSize);
    return true;
}

}  // namespace

std::vector<uint8_t> BuildConfigFile(const SuCoriolisConfig& config)
{
    return BuildFile(kSuCoriolisCfgVersion, &config, sizeof config);
}

std::vector<uint8_t> BuildStateFile(const SuCoriolisState& state)
{
    return BuildFile(kSuCoriolisDataVersion, &state, sizeof state);
}

std::vector<uint8_t> BuildCalcFile(const SuCoriolisCalcBlock& calc)
{
    return BuildFile(kSuCoriolisDataVersion, &calc, sizeof calc);
}

bool ReadConfigFile(const uint8_t* data, size_t size, uint16_t calcPeriod, SuCoriolisConfig& config)
{
    uint16_t version = 0;
    if (!ReadHeader(data, size, version))
        return false;
    SuCoriolisConfig read{};
    // The older layout has no length word: the block starts right behind the header, so ReadBlock
    // would take its first four bytes for a length.
    if (version < kSuCoriolisOldestVersion) {
        if (size - sizeof(FileHeader3) < sizeof read)
            return false;
        std::memcpy(&read, data + sizeof(FileHeader3), sizeof read);
    } else if (!ReadBlock(data, size, &read, sizeof read)) {
        return false;
    }
    // Replaced in the local copy, so the caller's configuration never receives a zero interval
    // unless calcPeriod itself is zero.
    if (read.sampleInterval == 0)
        read.sampleInterval = calcPeriod;
    config = read;
    return true;
}

bool ReadDataFiles(const uint8_t* dat, size_t datSize, const uint8_t* vol, size_t volSize, SuCoriolisState& state,
                   SuCoriolisCalcBlock& calc)
{
    uint16_t version = 0;
    if (!ReadHeader(dat, datSize, version))
        return false;
    if (version < kSuCoriolisOldestVersion) {
        const uint8_t* body = dat + sizeof(FileHeader3);
        const size_t bodySize = datSize - sizeof(FileHeader3);
        if (bodySize < kSuCorOldStateSize)
            return false;
        SuCorConvertOldState(state.bytes, body);
        // The check above keeps this subtraction from wrapping. By now the caller's state already
        // holds the converted record, even if this returns false.
        if (bodySize - kSuCorOldStateSize < kSuCorOldResultsSize)
            return false;
        SuCorConvertOldResults(calc.bytes, body + kSuCorOldStateSize);
        return true;
    }
    if (vol == nullptr || volSize < sizeof(FileHeader3))
        return false;
    SuCoriolisState s{};
    SuCoriolisCalcBlock c{};
    // The header version of SUCOR.VOL is not examined, its type is.
    uint16_t volVersion = 0;
    // The order matters: ReadHeader must accept vol before ReadBlock subtracts the header size
    // from volSize. Both blocks land in locals first, so state and calc change together or not at
    // all.
    if (!ReadBlock(dat, datSize, &s, sizeof s) || !ReadHeader(vol, volSize, volVersion) ||
        !ReadBlock(vol, volSize, &c, sizeof c))
        return false;
    state = s;
    calc = c;
    return true;
}

}  // namespace sucor
