// What the Modbus slave and server answer: a request frame (address,
// function, data; no checksum, no MBAP header) is resolved through the
// loaded register maps and answered from or written to the device
// registers. No port here: the protocols frame what this gives them, and
// tests drive it from byte buffers.
//
// Lengths are checked before anything is read from a frame: reads must be
// 6 bytes with a quantity of at least 1, writes must carry exactly the
// bytes their quantity and byte count say (else the exception of the
// request's kind). Raw values move through a zeroed scratch area of the
// widest register, so a referenced register wider than the map's first
// one never overruns anything.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commApp/Protocol/mbProtocol/MrmFile.h"

// Widest raw value a map serves (the reply must fit 255 data bytes).
constexpr uint32_t kMbsRawWidthMax = 252;

class CMbsMapSet {
public:
    // Frees every map and loads the ".MRM" files of a full data-tree
    // folder (sorted by name, case ignored); maps whose file cannot be read
    // are skipped. The number loaded.
    uint32_t Load(const std::string& folder, uint8_t appNo);
    void Clear();
    uint32_t Count() const { return static_cast<uint32_t>(m_maps.size()); }
    MrmMap* At(uint32_t i) { return i < m_maps.size() ? m_maps[i].get() : nullptr; }
    // Takes a map (tests and apps that build their maps themselves).
    void Add(std::unique_ptr<MrmMap> map);

    // The first map (load order) holding the start address in the format;
    // with open, a map whose table is not in memory gets its file opened
    // (none when that fails; the caller closes it).
    MrmMap* FindMap(uint16_t start, uint8_t format, bool open);
    // Bytes of one value of the map: 2, 4, or for the raw types the size of
    // the first referenced register (0 when it cannot be read).
    static uint32_t Width(MrmMap& map);
    // Bytes one written value takes in a frame, for the map holding a start
    // address (2 when no map holds it): raw maps their width, others at
    // least 2.
    uint32_t WriteValueBytesAt(uint16_t start, uint8_t format);

    // Handles one request; the reply (address, function, data) goes to
    // reply (kMbFrameMax bytes) and its length is returned; 0 for no reply
    // (a broadcast read, a frame of 3 bytes or fewer). Broadcast writes are
    // executed; their reply is built too and the caller does not send it.
    // archiveQuantity gets the quantity of an archive read.
    uint32_t Handle(const uint8_t* frame, uint32_t len, uint8_t format, uint8_t* reply, uint16_t* archiveQuantity);

    // The value behind a Modbus address as a float (maps of types 0-3);
    // false when no such map or value.
    bool ValueAsFloat(uint16_t address, uint8_t format, float* out);

    // Told before a read (126) and a write (127) is handled.
    std::function<void(uint8_t)> annunciate;

private:
    struct Range {
        uint32_t offset;
        uint32_t quantity;
        uint32_t width;
    };
    static int64_t Base(const MrmMap& map, uint8_t format);
    // Offset and quantity in values (halved for 32-bit maps other than raw
    // in a 16-bit format); false beyond the map.
    static bool AdjustRange(MrmMap& map, uint16_t start, uint32_t quantity, uint8_t format, Range* out);

    uint32_t ReadRegisters(MrmMap& map, const uint8_t* f, uint8_t format, uint8_t* reply);
    uint32_t WriteRegisters(MrmMap& map, const uint8_t* f, uint32_t len, uint8_t format, uint8_t* reply);
    uint32_t ReadBits(MrmMap& map, const uint8_t* f, uint8_t format, uint8_t* reply);
    uint32_t WriteBits(MrmMap& map, const uint8_t* f, uint32_t len, uint8_t format, uint8_t* reply);
    uint32_t ReadRaw(MrmMap& map, const uint8_t* f, uint8_t format, uint8_t* reply);

    std::vector<std::unique_ptr<MrmMap>> m_maps;
};

// The RTU request framer of the slave: bytes go in one by one; a complete
// frame whose CRC matches comes out. Frames begin with address 0 or the
// slave's own; a bad frame, a wrong CRC or a full buffer drops the first
// byte and everything up to the next possible address, and the rest is
// looked at again.
class CMbsRtuFramer {
public:
    // Width of one value of the map holding a start address, for the
    // lengths of function 6 in MB32 and function 16 (2 when no map holds it).
    using WidthAt = std::function<uint32_t(uint16_t start)>;

    void Reset()
    {
        m_len = 0;
        m_done = 0;
    }
    // Adds a byte; the frame length without the CRC once a frame is
    // complete (the frame is at Frame(); the next Push starts a new one),
    // else 0.
    uint32_t Push(uint8_t byte, uint8_t slave, uint8_t format, const WidthAt& widthAt);
    const uint8_t* Frame() const { return m_buf; }
    uint32_t Buffered() const { return m_len; }

    // The whole length (CRC included) a frame needs once 8 bytes are
    // buffered; 0 for a bad frame.
    static uint32_t FrameLength(const uint8_t* buf, uint8_t format, const WidthAt& widthAt);

private:
    // Drops the first byte and what cannot start a frame.
    void Resync(uint8_t slave);
    uint32_t Scan(uint8_t slave, uint8_t format, const WidthAt& widthAt);

    uint8_t m_buf[264] = {};
    uint32_t m_len = 0;
    uint32_t m_done = 0;  // length of the frame handed out by the last Push
};
