/*
 * Maps per-meter indexes into the interface arrays, thins out failure reports and turns changed
 * transmitter settings into logged events. The watch copies a fixed template, fills it through the
 * reader callback, then polls entry 0 and reads the other entries only when that counter differs.
 * The stored meter and reference tell whether the held values still apply.
 */
#include "suApp/suCoriolis/SuCoriolisTransmitter.h"

#include <cstring>

namespace sucor {

uint16_t TransmitterIndex(uint8_t array, uint16_t index, uint8_t meter, bool* known)
{
    // Each factor is the size of one meter's block: array 110, index 5, meter 2 gives 5 + 45 * 2 =
    // 95.
    uint32_t offset = 0;
    bool ok = true;
    switch (array) {
    case 100: case 101: case 102: case 103: case 104: case 105:
        break;
    case 107: offset = 4u * (meter & 0x3FFFu); break;
    case 108: offset = 16u * (meter & 0x0FFFu); break;
    case 109: offset = 10u * meter; break;
    case 110: offset = 45u * meter; break;
    case 111: case 112: offset = meter; break;
    case 113: offset = 6u * meter; break;
    default: ok = false; break;
    }
    if (known != nullptr)
        *known = ok;
    return static_cast<uint16_t>(index + offset);
}

bool FailureThrottle::OnFailure()
{
    if (m_failures < UINT32_MAX)
        ++m_failures;
    if (m_failures != m_threshold)
        return false;
    // Testing by division keeps 10 * m_threshold + 10 within 32 bits; past that the threshold
    // saturates.
    m_threshold = m_threshold < (UINT32_MAX - 10) / 10 ? 10 * m_threshold + 10 : UINT32_MAX;
    return true;
}

const std::array<WatchEntry, kWatchEntries>& TransmitterWatch::Template()
{
    // Entry 0 must stay the counter, as Step loops from 1.
    static const std::array<WatchEntry, kWatchEntries> kTemplate = {{
        {0, 101, 5, {}},
        {613, 110, 5, {}},  {626, 110, 20, {}}, {627, 110, 22, {}}, {636, 110, 31, {}}, {637, 110, 29, {}},
        {618, 110, 12, {}}, {623, 110, 17, {}}, {641, 110, 35, {}}, {642, 110, 36, {}}, {625, 110, 19, {}},
        {640, 110, 34, {}}, {633, 110, 27, {}}, {615, 110, 9, {}},  {624, 110, 18, {}}, {639, 110, 33, {}},
        {614, 110, 8, {}},  {616, 110, 10, {}}, {638, 110, 32, {}}, {628, 110, 21, {}}, {629, 110, 23, {}},
        {634, 110, 28, {}}, {635, 110, 30, {}}, {619, 110, 13, {}}, {653, 110, 37, {}}, {660, 110, 44, {}},
        {617, 110, 11, {}}, {612, 110, 42, {}}, {611, 110, 41, {}}, {620, 110, 14, {}}, {621, 110, 15, {}},
        {622, 110, 16, {}}, {632, 110, 26, {}}, {631, 110, 25, {}}, {630, 110, 24, {}}, {659, 108, 13, {}},
        {657, 108, 14, {}}, {264, 108, 5, {}},
    }};
    return kTemplate;
}

uint32_t TransmitterWatch::ValueSize(uint8_t array)
{
    return array == 107 ? 1 : array == 108 ? 2 : 4;
}

TransmitterWatch::TransmitterWatch() : m_entries(Template()) {}

void TransmitterWatch::Step(uint8_t meter, uint32_t reference, const TransmitterReader& read, const ChangeLogger& log)
{
    if (!m_filled || meter != m_meter || reference != m_reference) {
        m_entries = Template();
        // Cleared before the reads, so a failure part way leaves the table marked unfilled and the
        // next call starts over.
        m_filled = false;
        for (WatchEntry& e : m_entries)
            if (read(e.array, e.index, e.value) <= 0)
                return;
        m_meter = meter;
        m_reference = reference;
        m_filled = true;
        return;
    }
    uint8_t counter[4] = {};
    WatchEntry& head = m_entries[0];
    if (read(head.array, head.index, counter) <= 0 || std::memcmp(counter, head.value, 4) == 0)
        return;
    // Stored before the entries are read: if the counter moves during this pass, the next call
    // sees a difference and reads again.
    std::memcpy(head.value, counter, 4);
    for (uint32_t i = 1; i < kWatchEntries; ++i) {
        WatchEntry& e = m_entries[i];
        uint8_t value[4] = {};
        if (read(e.array, e.index, value) <= 0 || std::memcmp(value, e.value, 4) == 0)
            continue;
        // Logged before the copy, while e.value still holds the old value.
        log(e.event, e.value, value, ValueSize(e.array));
        std::memcpy(e.value, value, 4);
    }
}

}  // namespace sucor
