// System log and start-up log.
//
// Any thread may log a device-wide event: it is queued in memory (at most
// 100, the oldest dropped) and written to "\System.log" by the System app's
// configuration write, so logging never blocks on the file system. The ring
// file itself (WriteSystemLogLine, ReadSystemLogRecord) comes with the
// System app.
#pragma once

#include <string>

#include "qxCommon/NVX_String.h"
#include "qxCommon/TimeUtils.h"

struct SystemLogEntry {
    PackedDateTime when{};
    std::string text;
};

constexpr size_t kSystemLogQueueMax = 100;

void LogSystemEvent(const char* text);
void LogSystemEvent(const NVX_String& text);
void LogException(const char* text);
void LogRegisterException(const char* text, int app, int array, int index);
// Only when "\System.log" exists in the data tree.
void LogSystemEventIfLogExists(const char* text);
// Takes the oldest queued entry; false when the queue is empty.
bool PopSystemLogEntry(SystemLogEntry* out);
size_t SystemLogQueueSize();

// "\Startup.log": time-stamped lines of the current start-up.
void LogStartupEvent(const char* text);
void AppendTimestampedLine(const char* path, const char* text);
void DeleteStartupLog();
