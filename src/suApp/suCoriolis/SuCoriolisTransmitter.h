// The SU Coriolis run's access to the Coriolis interface app: the per-meter
// block offsets of the interface arrays, the throttle of the failure
// report, and the watch of the transmitter's settings that logs every
// change as an event.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

namespace sucor {

// The index sent to the interface for index of array and meter m: index
// plus the meter's block offset, modulo 65536. known is false for an array
// outside 100-113 (offset 0).
uint16_t TransmitterIndex(uint8_t array, uint16_t index, uint8_t meter, bool* known = nullptr);

// Reports of a failing transmitter read at the 1st, 20th, 210th, 2110th ...
// failure (each next threshold 10 x the last + 10); Reset after the
// transmitter reference changed.
class FailureThrottle {
public:
    // Counts one failure; true when it is to be reported.
    bool OnFailure();
    void Reset() { m_failures = 0, m_threshold = 1; }
    uint32_t Failures() const { return m_failures; }

private:
    uint32_t m_failures = 0;
    uint32_t m_threshold = 1;
};

// Reads 4 bytes of value (zeroed before) from interface array.index of the
// run's meter (the block offset is the reader's); returns the byte count,
// 0 on failure.
using TransmitterReader = std::function<int(uint8_t array, uint16_t index, void* value4)>;
// Logs a change: event code, old and new value, size in bytes.
using ChangeLogger = std::function<void(uint16_t code, const void* oldValue, const void* newValue, uint32_t size)>;

constexpr uint32_t kWatchEntries = 38;

struct WatchEntry {
    uint16_t event;  // 0: the change counter, never logged
    uint8_t array;
    uint16_t index;  // within the meter's block
    uint8_t value[4];
};

// The 38 watched values (entry 0 the interface's change counter 101.5).
class TransmitterWatch {
public:
    TransmitterWatch();
    // Once a second. After a change of meter or reference every entry is
    // read afresh (no events; retried the next second until all 38 were
    // read); otherwise a changed counter makes entries 1-37 be read and
    // each differing value logged and stored. A read that fails is
    // skipped: the entry keeps its value and no change is logged.
    void Step(uint8_t meter, uint32_t reference, const TransmitterReader& read, const ChangeLogger& log);
    bool Filled() const { return m_filled; }
    const WatchEntry& Entry(uint32_t i) const { return m_entries[i]; }
    static const std::array<WatchEntry, kWatchEntries>& Template();
    // Bytes of an entry's value in its event: 1 for 107, 2 for 108, else 4.
    static uint32_t ValueSize(uint8_t array);

private:
    bool m_filled = false;
    uint8_t m_meter = 255;
    uint32_t m_reference = 0;
    std::array<WatchEntry, kWatchEntries> m_entries;
};

}  // namespace sucor
