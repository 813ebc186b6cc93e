// Time, date and text helpers.
//
// Time is u32 seconds since 1970-01-01 00:00:00 of the device's local clock
// (no time zones). Dates travel as a packed 6-byte form with a two-digit year
// (70..99 = 19xx, 0..69 = 20xx), covering 1970-01-01 .. 2069-12-31.
#pragma once

#include <cstdint>
#include <ctime>

#include "qxCommon/NVX_String.h"

struct OSAL_DateTime;

#pragma pack(push, 1)
struct PackedDateTime {
    uint8_t month;   // 1..12
    uint8_t day;     // 1..31
    uint8_t year;    // two digits
    uint8_t hour;    // 0..23
    uint8_t minute;  // 0..59
    uint8_t second;  // 0..59
};
#pragma pack(pop)
static_assert(sizeof(PackedDateTime) == 6);

// Millisecond timer over the wrapping platform tick.
struct MsTimer {
    uint32_t reserved;
    uint32_t durationMs;
    uint32_t startMs;
};
static_assert(sizeof(MsTimer) == 12);

constexpr uint32_t kSecondsPerDay = 86400;
constexpr uint32_t kSecondsTo1980 = 315532800;

// --- Conversions -----------------------------------------------------------

// True when every field is in range and the day exists in the month.
bool IsValidPackedDate(const PackedDateTime* date);
// Seconds since 1970. A null or invalid date is refused and gives 0 (use
// PackedDateToSecondsChecked where 1970-01-01 00:00:00 must be told apart).
uint32_t PackedDateToSeconds(const PackedDateTime* date);
bool PackedDateToSecondsChecked(const PackedDateTime* date, uint32_t* seconds);
// Seconds since 1980-01-01 (alarm records); 0 for a refused date.
uint32_t PackedDateToSeconds1980(const PackedDateTime* date);
// Inverse; years from 2070 on come out with year bytes 70 and up.
PackedDateTime* SecondsToPackedDate(PackedDateTime* out, uint32_t seconds);
// The platform's broken-down time as seconds since 1970 (a leap second
// counts as second 59; 0 outside the packed range).
uint32_t DateTimeToSeconds(const OSAL_DateTime& dt);
// "M?D?Y?h?m?s" (any single separators, order month, day, year, hour,
// minute, second); 0 unless all six numbers convert to a valid date.
uint32_t ParseDateTime(const char* text);

// --- Clock -------------------------------------------------------------------

// Local seconds since 1970; the milliseconds of the current second go to
// outMs when given.
uint32_t GetLocalSeconds(uint32_t* outMs = nullptr);
uint32_t GetSystemSeconds(uint32_t* outMs = nullptr);
// The local time taken once at process start (first call; main makes it
// right after the root folder is known, since the device clock lives there).
uint32_t GetStartupTime(uint32_t* out = nullptr);
// Sets the local clock to seconds + 1. False when the platform refused.
bool SetLocalSeconds(uint32_t seconds);
// SetLocalSeconds(ParseDateTime(text)); a text that is not a valid date
// leaves the clock alone and answers false.
bool SetLocalTimeText(const char* text);
// Sets the clock from text read by a pattern (kind 0: format, or the
// default when null; kind 1: index 0 "M/D/Y h:m:s", 1 "D/M/Y h:m:s",
// 2 "Y/M/D h:m:s"). Returns the number of items the scan converted, 0 when
// the resulting date is not valid (the clock is then not set).
int SetLocalTimeFormatted(int kind, uint32_t index, const char* format, const char* text);

// --- Text --------------------------------------------------------------------

// "MM/DD/YY hh:mm:ss" of the current local time.
NVX_String FormatNow();
// Formats seconds by a pattern chosen as for SetLocalTimeFormatted (letters
// M D Y h m s, 'R' = whole days of an elapsed time, two digits); returns
// strlen(out) + 1.
int FormatDateTime(uint32_t seconds, int kind, uint32_t index, const char* format, char* out);

// --- Boundary tests ------------------------------------------------------------

bool InTimeWindow(uint32_t start, uint32_t end, uint32_t t);
bool DayBoundaryPassed(uint32_t now, uint32_t last, uint32_t secondOfDay);
bool IntervalBoundaryPassed(uint32_t now, uint32_t last, uint32_t interval);
bool IntervalBoundaryReached(uint32_t now, uint32_t last, uint32_t interval);
// 0 when the local hour differs from hour; else 1 when state is 0, else 2.
uint8_t CheckDailyHour(uint8_t hour, uint8_t state);
// Days of the month of date (tm_mon 0..11, tm_year years since 1900).
int DaysInMonth(struct tm date);
// 0 unless now is day min(day, days of this month) at hour:minute; then 1
// when state is 0, else 2.
uint32_t CheckMonthlyTime(uint32_t day, uint32_t hour, uint32_t minute, uint32_t state);

// --- Milliseconds ----------------------------------------------------------------

// Tick minus startMs, wrapping; ElapsedMs(0) is the current tick.
uint32_t ElapsedMs(uint32_t startMs);
uint32_t MsTimerStart(MsTimer* t, uint32_t durationMs);
bool MsTimerExpired(const MsTimer* t);
uint32_t MsTimerRemaining(const MsTimer* t);
// CPU busy time over the platform's idle/total counters (see the .cpp).
uint64_t GetBusyTime(uint64_t idleAtStart, uint64_t* totalAtStart, uint64_t* totalOut);

// Elapsed time and CPU usage of the whole board over a span (start-up,
// shutdown and its phases).
struct CpuSpan {
    uint32_t startMs = 0;
    uint64_t idle = 0;
    uint64_t total = 0;
    void Start();
    uint32_t ElapsedMs() const;
    // 100 x (1 - idle / total) of the counters since Start.
    float UsagePercent() const;
};

// --- Wide / narrow text ----------------------------------------------------------

// New arrays; the caller frees them with delete[].
char* WideToNarrowDup(const wchar_t* text);
char* StringToNarrowDup(const NVX_String& text);
char* StringToNarrowDup64(const NVX_String& text);
wchar_t* NarrowToWideDup(const char* text);
char* NarrowDup(const char* text);

char* WideToNarrow(char* dst, const wchar_t* src);
wchar_t* NarrowToWide(wchar_t* dst, const char* src);
// At most size bytes, dst[size - 1] forced to 0.
char* WideToNarrowN(char* dst, const wchar_t* src, uint32_t size);
// The same from a string; returns strlen(dst).
int StringToNarrowN(const NVX_String& text, char* dst, uint32_t size);
// Whole string with terminator; returns length + 1.
int StringToNarrow(const NVX_String& text, char* dst);
