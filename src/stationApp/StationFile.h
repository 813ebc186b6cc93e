// The tagged-block container of the station files: the 3-byte app header
// {type, version}, blocks of {u8 tag, u16 block version 1, u32 item size,
// u32 item count, items}, and the end marker {255, 0, 0}. Items are read
// as far as both sides have them: extra stored items and bytes are
// skipped, missing ones keep what the caller put there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Where the items of one tag go.
struct StationBlockSink {
    uint8_t tag;
    void* items;
    uint32_t itemSize;
    uint32_t itemCount;
    bool seen;  // set by the parser
};

// Results of ParseStationFile: 0 read to its end marker; kStationNotOurs
// for a file too short for its header or of another app type (no
// message); else the error code of the log line.
constexpr int kStationNotOurs = -1;
constexpr int kStationErrTag = 2;
constexpr int kStationErrShort = 3;
constexpr int kStationErrVersion = 4;
constexpr int kStationErrItem = 5;

// minVersion: the lowest header version taken. lastTag receives the tag
// being read when it failed (0 before the first block).
int ParseStationFile(const uint8_t* data, size_t length, uint8_t appType, uint16_t minVersion,
                     StationBlockSink* sinks, size_t sinkCount, uint8_t* lastTag);

// A whole file of the given blocks.
std::vector<uint8_t> EncodeStationFile(uint8_t appType, uint16_t version, const StationBlockSink* blocks,
                                       size_t blockCount);
