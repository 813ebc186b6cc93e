// Debug print of the device: one line per call, to the debug log file (when
// DbgUseFile was called) and echoed to stderr. Thread safe.
#pragma once

#include <cstdarg>
#include <cstdint>

// Mask of enabled debug levels (bit per level). PrintDebugString without a
// level always prints; PrintDebugMask prints when (mask & DBGMASK) != 0.
// All bits are on by default; env QX_DBGMASK (decimal or 0x hex) sets it.
extern uint32_t DBGMASK;

// Level of the location line that precedes an error report.
constexpr int OSAL_DBG_LOCATION = 4;

// printf-style line; a newline is added when the text has none.
void PrintDebugString(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Location line: PrintDebugString(4, __FILE__, __LINE__) prints the source
// file name without its directories and the line number ("Quorralix.cpp:123").
void PrintDebugString(int level, const char* file, int line);

void PrintDebugMask(uint32_t mask, const char* format, ...) __attribute__((format(printf, 2, 3)));
void PrintDebugStringV(const char* format, va_list args);

// The file name part of a path ("a/b/c.cpp" -> "c.cpp").
const char* OSAL_baseName(const char* path);
#define __FILE__name OSAL_baseName(__FILE__)

// Sends the debug output also to a file. The argument is a device path
// ("/mmcData/Logs/Quorralix.log"), written under the root; missing folders
// are created, the file is appended. nullptr closes the file.
// Returns true when the file is open.
bool DbgUseFile(const char* devicePath);

// Turns the stderr echo on or off (on by default; env QX_DBG_STDERR=0 turns
// it off).
void OSAL_setDebugEcho(bool on);

// Async-signal-safe helpers for a crash handler: write(2) only, to the open
// log file and to stderr. No allocation, no locks.
void OSAL_debugWriteRaw(const char* text);
void OSAL_debugWriteRawInt(long value);          // decimal, no newline
void OSAL_debugBacktraceRaw();                   // backtrace_symbols_fd to both
int OSAL_debugLogFd();                           // -1 when no log file is open
