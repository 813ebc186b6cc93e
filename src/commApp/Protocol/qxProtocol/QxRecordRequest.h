// The own protocol's record-range request: the 17-byte record of an XPacket
// record request (methods 6, 7 and 20) as it stands in "\InBuff", its
// 4-byte head included. The protocol hands it to the app that keeps the
// log as the buffer of a record-window read (meter runs and alarm logs:
// array 255, batch logs: their record locate), and the app answers in
// place: the count and the first and last sequence numbers it found.
#pragma once

#include <cstdint>

#pragma pack(push, 1)

struct QtrLocateRequest {
    uint16_t length;      // 0  record length
    uint16_t complement;  // 2  its complement
    uint8_t type;         // 4
    uint8_t kind;         // 5  kQtrBySequence, kQtrByDays, kQtrByTime
    uint8_t log;          // 6  which log (the app's codes)
    uint16_t count;       // 7  answer: records in the window
    uint32_t first;       // 9  in and out (65535 = the oldest record)
    uint32_t last;        // 13 in and out (65535 = the newest record)
};
static_assert(sizeof(QtrLocateRequest) == 17);

#pragma pack(pop)

constexpr uint8_t kQtrBySequence = 6;  // first and last are sequence numbers
constexpr uint8_t kQtrByDays = 7;      // first: contract days back
constexpr uint8_t kQtrByTime = 20;     // first and last: a time range (local seconds)
// first and last: the oldest and the newest record.
constexpr uint32_t kQtrOldest = 65535;
constexpr uint32_t kQtrNewest = 65535;
// first: no records.
constexpr uint32_t kQtrNone = 0xFFFFFFFFu;
