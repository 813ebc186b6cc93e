// The records of a meter run's circular logs as they stand in the files and
// go to hosts: log-period (<class>.LPR), daily (<class>.DPR) and the record
// descriptors of the readers. The event record is in TubeLayouts.h.
//
// A record of sequence s lives in slot s mod C of its file (C the log's
// capacity); the files have no header and never grow past C records. The
// record sizes: log period 38 (58 with the extended-record option, 189 in
// approval mode unless the class says otherwise), daily 101 (121, 252),
// event 18. The base fills the fields below; the class values and the
// approval tails are the calc class's (its EndLogPeriod, or the Fill*
// operations of CtubeApp it overrides).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "tubeApp/tubeApp/TubeLayouts.h"

class SpoolBuffer;

#pragma pack(push, 1)

// ---- Log-period record -----------------------------------------------------------------------

struct LogPeriodRecord {
    uint32_t startTime;     // 0  start of the period
    uint16_t sequence;      // 4
    float classValue6;      // 6  the class's
    float averageA;         // 10
    float averageB;         // 14
    float classValue18;     // 18 the class's
    float volume;           // 22 x GetVolumeScale, 0 without flow
    float energy;           // 26 x GetVolumeScale, 0 without flow
    uint16_t flowingCount;  // 30
    uint16_t samples;       // 32 cycles of the period
    uint16_t status;        // 34 status bits 0-15 (OR over the period)
    uint8_t statusHigh;     // 36 status bits 16-23
    uint8_t check;          // 37 over bytes 0..36
};
static_assert(sizeof(LogPeriodRecord) == 38);

// The 20 bytes of the extended-record option after a log-period record
// (from byte 38) or a daily record (from byte 101), the same for both.
struct RecordExtension {
    float extensionVolume;  // +0  the period's extension volume (unscaled)
    float word3PerSample;   // +4  extension word 3 / samples
    float word1PerFlowing;  // +8  extension word 1 / flowing count
    float word2PerFlowing;  // +12 extension word 2 / flowing count
    uint8_t zero[4];        // +16
};
static_assert(sizeof(RecordExtension) == 20);
using LogPeriodRecordExt = RecordExtension;

// ---- Daily record ---------------------------------------------------------------------------

struct DailyRecord {
    uint32_t startTime;          // 0  start of the contract day
    uint16_t sequence;           // 4
    uint16_t newestEvent;        // 6  newest event sequence when written
    uint16_t firstLogPeriod;     // 8  first log-period sequence of the day
    uint16_t newestLogPeriod;    // 10 newest closed log-period sequence
    uint8_t contractHour;        // 12
    float classValue13;          // 13 the class's
    float volume;                // 17 x GetVolumeScale, 0 without flow
    float energy;                // 21 x GetVolumeScale, 0 without flow
    uint32_t flowingCount;       // 25
    uint32_t count;              // 29
    uint32_t samples;            // 33 cycles of the day
    uint16_t status;             // 37
    uint8_t statusHigh;          // 39
    float averageA;              // 40
    float minimumA;              // 44
    float maximumA;              // 48
    float counter88Percent;      // 52 condition counter at 88 x 100 / samples
    float counter84Percent;      // 56 condition counter at 84 x 100 / samples
    float classValues60[5];      // 60 the class's
    float averageB;              // 80
    float minimumB;              // 84
    float maximumB;              // 88
    float counter96Percent;      // 92
    float counter92Percent;      // 96
    uint8_t check;               // 100 over bytes 0..99
};
static_assert(sizeof(DailyRecord) == 101);

using DailyRecordExt = RecordExtension;

// ---- Descriptors ------------------------------------------------------------------------------

// What a stream or a record-info read (array 99) says about a log.
struct LogRecordInfo {
    uint8_t tag;         // 8
    uint8_t array;       // the log's array code (83/93, 84/94, 85/95, 98/108)
    uint8_t layout;      // daily / log-period layout code of the class; 0 else
    uint8_t calcMethod;
    uint16_t recordSize; // 98 for the alarm log
    uint8_t zero[2];
};
static_assert(sizeof(LogRecordInfo) == 8);

// Log descriptor (array 80).
struct LogDescriptor {
    uint8_t tag;                  // 0   'P'
    uint8_t version;              // 1   7, 10 in approval mode
    uint8_t r2[7];
    uint16_t dailyLayout;         // 9
    uint16_t logPeriodLayout;     // 11
    uint8_t r13[2];
    uint32_t word15;              // 15  0x80000000
    uint32_t word19;              // 19  32
    uint8_t r23[3];
    uint8_t system01[12];         // 26  System register 0.1 as read
    char identifier[11];          // 38
    char idBlock[26];             // 49
    uint32_t time;                // 75
    uint8_t size;                 // 79  167
    uint8_t r80[5];
    uint16_t eventSize;           // 85
    uint16_t dailySize;           // 87
    uint16_t logPeriodSize;       // 89
    uint16_t newestEvent;         // 91
    uint16_t newestDaily;         // 93
    uint16_t newestLogPeriod;     // 95
    uint16_t eventCapacity;       // 97
    uint16_t dailyCapacity;       // 99
    uint16_t logPeriodCapacity;   // 101
    uint8_t r103[6];
    uint16_t largestEvent;        // 109
    uint16_t largestDaily;        // 111
    uint16_t largestLogPeriod;    // 113
    uint16_t eventFree;           // 115 event capacity - event record count
    uint8_t calcMethod;           // 117
    uint8_t r118[7];
    uint8_t extDaily[2];          // 125 0x35, 0 with the extended option
    uint8_t extLogPeriod[2];      // 127
    uint8_t r129[6];
    uint8_t extDailyBytes[2];     // 135 20, 0
    uint8_t extLogPeriodBytes[2]; // 137
    uint8_t optionByte;           // 139 register 0.121
    uint32_t partNumber;          // 140
    uint8_t revision;             // 144
    uint16_t optionBits;          // 145 the u16 at TubeConfig 181
    uint8_t r147[2];
    uint16_t alarmSize;           // 149 approval mode with an alarm log
    uint16_t newestAlarm;         // 151
    uint16_t alarmCapacity;       // 153
    uint8_t r155[2];
    uint16_t largestAlarm;        // 157
    uint8_t r159[8];
};
static_assert(sizeof(LogDescriptor) == 167);
static_assert(offsetof(LogDescriptor, system01) == 26);
static_assert(offsetof(LogDescriptor, time) == 75);
static_assert(offsetof(LogDescriptor, eventSize) == 85);
static_assert(offsetof(LogDescriptor, largestEvent) == 109);
static_assert(offsetof(LogDescriptor, calcMethod) == 117);
static_assert(offsetof(LogDescriptor, extDaily) == 125);
static_assert(offsetof(LogDescriptor, extDailyBytes) == 135);
static_assert(offsetof(LogDescriptor, optionByte) == 139);
static_assert(offsetof(LogDescriptor, optionBits) == 145);
static_assert(offsetof(LogDescriptor, alarmSize) == 149);
static_assert(offsetof(LogDescriptor, largestAlarm) == 157);

// Time and method record (array 89; also the command record written to it).
struct TimeMethodRecord {
    uint8_t tag;  // '\'
    uint8_t zero1[2];
    uint32_t time;
    uint8_t calcMethod;
    uint8_t zero8[3];
};
static_assert(sizeof(TimeMethodRecord) == 11);

// Log layout record (array 91).
struct LogLayoutRecord {
    uint8_t tag;      // '['
    uint8_t version;  // 3
    uint8_t zero2;
    uint8_t eventSize;
    uint16_t eventCapacity;
    uint8_t dailySize;
    uint16_t dailyCapacity;
    uint8_t logPeriodSize;
    uint16_t logPeriodCapacity;
    uint8_t zero12[18];
    uint32_t system92;  // 30 System register 9.2 (bytes free for data files)
};
static_assert(sizeof(LogLayoutRecord) == 34);

#pragma pack(pop)

// ---- Sequence and slot arithmetic (SequenceWrap, NextSequence and
// LargestSequence are in TubeLayouts.h) ------------------------------------------------------

// Slot of sequence s (0 with capacity 0).
constexpr uint16_t SequenceSlot(uint32_t s, uint16_t capacity)
{
    return capacity == 0 ? 0 : static_cast<uint16_t>(s % capacity);
}
// k records back from newest, modulo the wrap.
constexpr uint16_t SequenceBack(uint16_t newest, uint32_t k, uint16_t capacity)
{
    const uint32_t w = SequenceWrap(capacity);
    k %= w;
    return static_cast<uint16_t>(k <= newest ? newest - k : w + newest - k);
}
// The oldest sequence of a full log whose newest is newest.
constexpr uint16_t OldestFullSequence(uint16_t newest, uint16_t capacity)
{
    const uint32_t w = SequenceWrap(capacity);
    const uint32_t n1 = static_cast<uint32_t>(newest) + 1;
    return static_cast<uint16_t>(capacity > newest ? (n1 + w - capacity) % w : (n1 - capacity) % w);
}
// Distance of s after oldest, going forward through the wrap.
constexpr uint32_t SequenceDistance(uint32_t oldest, uint32_t s, uint16_t capacity)
{
    const uint32_t w = SequenceWrap(capacity);
    return (s % w + w - oldest % w) % w;
}
// requested when it lies in the window of the C records up to newest
// (which wraps through 0), else the oldest of that window.
constexpr uint16_t FirstValidSequenceOf(uint32_t requested, uint16_t newest, uint16_t capacity)
{
    if (capacity == 0)
        return 0;
    const uint16_t oldest = OldestFullSequence(newest, capacity);
    if (requested >= SequenceWrap(capacity))
        return oldest;
    return SequenceDistance(oldest, requested, capacity) <= SequenceDistance(oldest, newest, capacity)
               ? static_cast<uint16_t>(requested)
               : oldest;
}

// Serialises the writes into a meter run's log files (the file thread)
// with the changes that resize, re-lay or clear them. The writer copies a
// log's path, size and capacity under the run's lock, then writes holding
// only this lock (never the run's, so a backup pass that holds up its
// writes never holds up the cycle); a change, made under the run's lock,
// takes this one too and counts the generation, so a writer whose copy is
// older writes nothing until its next pass.
struct TubeLogFileGate {
    std::mutex lock;
    std::atomic<uint32_t> generation{0};
};
// The gate of the meter run in slot appNo.
TubeLogFileGate& LogFileGate(uint8_t appNo);

// Which log a record read names.
enum class TubeLog : uint8_t { Event, Daily, LogPeriod };

// An in-process stream request (array 254): records appended to a spool.
constexpr uint32_t kTubeStreamMarker = 0x4D525453u;  // "STRM"
struct TubeStreamRequest {
    uint32_t marker = kTubeStreamMarker;
    SpoolBuffer* spool = nullptr;
    uint32_t first = 0;     // sequence of the first record
    uint32_t count = 0;     // records asked for
    uint32_t appended = 0;  // answer: records appended
};

// Streamed chunks never exceed the protocol's transfer buffer.
constexpr uint32_t kStreamChunkBytes = 32732;
// Whole records of a size per streamed chunk (at least one).
constexpr uint32_t StreamChunkRecords(uint16_t size)
{
    return size == 0 || size > kStreamChunkBytes ? 1 : kStreamChunkBytes / size;
}

// True when the check byte at checkOffset matches bytes 0..checkOffset-1.
bool RecordCheckOk(const uint8_t* record, uint32_t checkOffset);
// Offset of the check byte of a log's records.
constexpr uint32_t RecordCheckOffset(TubeLog log)
{
    return log == TubeLog::Event ? 17 : log == TubeLog::Daily ? 100 : 37;
}
// Offset of the sequence number in a log's records.
constexpr uint32_t RecordSequenceOffset(TubeLog log)
{
    return log == TubeLog::Event ? 5 : 4;
}
