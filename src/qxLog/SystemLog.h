// System log and start-up log.
//
// Any thread may log a device-wide event: it is queued in memory (at most
// 100, the oldest dropped) and written to "\System.log" by the System app's
// configuration write (FlushSystemLogQueue), so logging never blocks on the
// file system.
//
// "\System.log" is a ring file (RingFile.h) of 100 records of 100 bytes and
// its trailer: 10010 bytes. Hosts read it through the System app's
// registers (ReadSystemLogRecord).
//
// "\Startup.log" collects time-stamped lines of the current start-up.
#pragma once

#include <cstdint>
#include <string>

#include "qxCommon/NVX_String.h"
#include "qxCommon/TimeUtils.h"

struct SystemLogEntry {
    PackedDateTime when{};  // local time at which the event was queued
    std::string text;
};

constexpr size_t kSystemLogQueueMax = 100;
constexpr uint32_t kSystemLogSlots = 100;
constexpr uint32_t kSystemLogRecordSize = 100;
constexpr uint32_t kSystemLogTrailerOffset = kSystemLogSlots * kSystemLogRecordSize;  // 10000
constexpr uint32_t kSystemLogFileSize = kSystemLogTrailerOffset + 10;                  // 10010
constexpr uint32_t kSystemLogTextColumns = 80;

// Queues the text with the current local time, then asks the System app to
// write the queue (through the configuration-write service, when one runs).
void LogSystemEvent(const char* text);
void LogSystemEvent(const NVX_String& text);
// "Exception: " + text.
void LogException(const char* text);
// "Exception: <text> - app.array.index".
void LogRegisterException(const char* text, int app, int array, int index);
// Only when "\System.log" exists in the data tree.
void LogSystemEventIfLogExists(const char* text);

// Takes the oldest queued entry; false when the queue is empty or its mutex
// cannot be taken.
bool PopSystemLogEntry(SystemLogEntry* out);
size_t SystemLogQueueSize();

// Writes one record into "\System.log" (creating the file when missing):
// slot N mod 100, N read from the trailer, then the trailer N + 1. False
// when the file cannot be created, opened or written.
bool WriteSystemLogLine(const SystemLogEntry& entry);

// The drain of the System app's configuration write: writes every queued
// entry, oldest first. An entry that cannot be written is put back at the
// front of the queue with those behind it, for the next write. The number
// of records written.
uint32_t FlushSystemLogQueue();

// Copies the n-th most recent record (n = 0 the newest) into buffer: 100,
// or 0 when n is above 99, the buffer is smaller than a record, the file is
// missing or fewer than n + 1 records were ever written.
uint32_t ReadSystemLogRecord(uint32_t n, void* buffer, uint32_t bufferSize = kSystemLogRecordSize);
// Register size of the System app's log array.
uint32_t SystemLogRecordSize();

// The 100 bytes of a record (no terminator) of an entry.
void FormatSystemLogRecord(const SystemLogEntry& entry, char out[kSystemLogRecordSize]);

// "\Startup.log": time-stamped lines of the current start-up.
void LogStartupEvent(const char* text);
// Appends "MM/DD/YY hh:mm:ss text\n" to a file of the data tree (created
// when missing); nothing happens when it cannot be opened.
void AppendTimestampedLine(const char* path, const char* text);
void DeleteStartupLog();
