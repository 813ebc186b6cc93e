/*
 * Converts between seconds counted from 1970 and dates with a two-digit year, and builds the
 * program's other time helpers on that. Clock readings and texts pass through FieldsValid before
 * they become seconds, and SecondsToPackedDate is the way back for formatting, for setting the
 * clock and for the daily and monthly checks. Two-digit years from 70 up mean 19xx and the rest
 * 20xx. The remaining functions measure millisecond spans and processor load, and copy text
 * between wide and narrow strings.
 */
#include "qxCommon/TimeUtils.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "osal/osal_system.h"
#include "osal/osal_time.h"

namespace {

constexpr uint32_t kFourYearCycle = 126230400;  // 1461 days
// Seconds before each year of a cycle that starts in 1970. The third year, such as 1972, is the
// leap year, so the last step is 366 days and the others 365.
constexpr uint32_t kYearStartInCycle[4] = {0, 31536000, 63072000, 94694400};
// Days of the year before each month, first for normal and then for leap years.
constexpr uint16_t kMonthStart[2][12] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
};
constexpr uint8_t kMonthDays[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

// Two-digit year rule: right for 1970..2069 (2000 is a leap year).
inline int LeapIndex(int twoDigitYear) { return (twoDigitYear % 4) == 0 ? 1 : 0; }

// Takes plain ints so that callers can test numbers before narrowing them. 29 February passes for
// year 0 (2000) and fails for year 1.
bool FieldsValid(int month, int day, int year, int hour, int minute, int second)
{
    if (year < 0 || year > 99 || month < 1 || month > 12)
        return false;
    if (day < 1 || day > kMonthDays[LeapIndex(year)][month - 1])
        return false;
    return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

// Kind 0 uses the caller's pattern and kind 1 picks a built-in one by index. Whatever does not
// fit, such as kind 1 with index 3 or a null format, falls back to month first.
const char* ChoosePattern(int kind, uint32_t index, const char* format)
{
    static const char* const kPatterns[3] = {"M/D/Y h:m:s", "D/M/Y h:m:s", "Y/M/D h:m:s"};
    if (kind == 0)
        return format ? format : kPatterns[0];
    if (kind == 1 && index < 3)
        return kPatterns[index];
    return kPatterns[0];
}

// When the clock cannot be read, both the seconds and the milliseconds are 0. Nanoseconds are cut,
// not rounded: 987654321 gives 987.
uint32_t SecondsOf(int (*get)(OSAL_DateTime*), uint32_t* outMs)
{
    OSAL_DateTime dt{};
    if (get(&dt) != 0) {
        if (outMs)
            *outMs = 0;
        return 0;
    }
    if (outMs)
        *outMs = static_cast<uint32_t>(dt.nanosecond / 1000000);
    return DateTimeToSeconds(dt);
}

}  // namespace

uint32_t DateTimeToSeconds(const OSAL_DateTime& dt)
{
    PackedDateTime p{};
    // The platform's month counts from 0 and its year from 1900, so year 124 becomes 24.
    p.month = static_cast<uint8_t>(dt.month + 1);
    p.day = static_cast<uint8_t>(dt.day);
    p.year = static_cast<uint8_t>(dt.year % 100);
    p.hour = static_cast<uint8_t>(dt.hour);
    p.minute = static_cast<uint8_t>(dt.minute);
    // A leap second of 60 is taken as 59; otherwise the range check would refuse the whole time
    // and the result would be 0.
    p.second = static_cast<uint8_t>(dt.second > 59 ? 59 : dt.second);
    return PackedDateToSeconds(&p);
}

bool IsValidPackedDate(const PackedDateTime* d)
{
    return d != nullptr && FieldsValid(d->month, d->day, d->year, d->hour, d->minute, d->second);
}

bool PackedDateToSecondsChecked(const PackedDateTime* d, uint32_t* seconds)
{
    if (!IsValidPackedDate(d))
        return false;
    // Worked example for 1 March 2000: year 0 gives 30 years, that is 7 cycles (883612800) plus
    // two years (63072000). The 60 days before March in a leap year add 5184000, which makes
    // 951868800. The last second of 2069 still fits in 32 bits.
    const uint32_t years = d->year >= 70 ? d->year - 70u : d->year + 30u;
    uint32_t s = (years / 4) * kFourYearCycle + kYearStartInCycle[years % 4];
    s += kMonthStart[LeapIndex(d->year)][d->month - 1] * kSecondsPerDay;
    s += (d->day - 1u) * kSecondsPerDay + d->hour * 3600u + d->minute * 60u + d->second;
    if (seconds)
        *seconds = s;
    return true;
}

// The answer 0 means a refused date or the first second of 1970; use PackedDateToSecondsChecked to
// tell them apart.
uint32_t PackedDateToSeconds(const PackedDateTime* d)
{
    uint32_t s = 0;
    return PackedDateToSecondsChecked(d, &s) ? s : 0;
}

uint32_t PackedDateToSeconds1980(const PackedDateTime* d)
{
    uint32_t s = 0;
    if (!PackedDateToSecondsChecked(d, &s))
        return 0;
    return s - kSecondsTo1980;
}

// Reverses PackedDateToSecondsChecked by searching the year and month tables from the end for the
// last start not past the value. 951868800 is cycle 7 with 68256000 left, which falls in the third
// year; day 60 of a leap year is then 1 March. Years after 2069 do not survive a round trip,
// because their two digits read as 19xx.
PackedDateTime* SecondsToPackedDate(PackedDateTime* out, uint32_t seconds)
{
    if (out == nullptr)
        return out;
    const uint32_t cycle = seconds / kFourYearCycle;
    uint32_t rem = seconds % kFourYearCycle;
    int within = 3;
    while (within > 0 && rem < kYearStartInCycle[within])
        --within;
    rem -= kYearStartInCycle[within];
    const uint32_t yearsSince1970 = cycle * 4 + static_cast<uint32_t>(within);
    const int year2 = static_cast<int>((1970 + yearsSince1970) % 100);
    const uint32_t dayOfYear = rem / kSecondsPerDay;
    const uint32_t secOfDay = rem % kSecondsPerDay;
    const int leap = (within == 2) ? 1 : 0;
    int month = 11;
    while (month > 0 && dayOfYear < kMonthStart[leap][month])
        --month;
    out->month = static_cast<uint8_t>(month + 1);
    out->day = static_cast<uint8_t>(dayOfYear - kMonthStart[leap][month] + 1);
    out->year = static_cast<uint8_t>(year2);
    out->hour = static_cast<uint8_t>(secOfDay / 3600);
    out->minute = static_cast<uint8_t>((secOfDay / 60) % 60);
    out->second = static_cast<uint8_t>(secOfDay % 60);
    return out;
}

// Expects month, day, year, hour, minute and second in this order, with one character of any kind
// between them. The year must have two digits: 2024 fails the range check.
uint32_t ParseDateTime(const char* text)
{
    if (text == nullptr)
        return 0;
    int mo = 0, dd = 0, yy = 0, hh = 0, mi = 0, ss = 0;
    char c1, c2, c3, c4, c5;
    if (std::sscanf(text, "%d%c%d%c%d%c%d%c%d%c%d", &mo, &c1, &dd, &c2, &yy, &c3, &hh, &c4, &mi, &c5, &ss) != 11)
        return 0;
    // Range-check the numbers before they become bytes, so that 257 cannot
    // pass as month 1.
    if (!FieldsValid(mo, dd, yy, hh, mi, ss))
        return 0;
    const PackedDateTime p{static_cast<uint8_t>(mo), static_cast<uint8_t>(dd), static_cast<uint8_t>(yy),
                           static_cast<uint8_t>(hh), static_cast<uint8_t>(mi), static_cast<uint8_t>(ss)};
    return PackedDateToSeconds(&p);
}

uint32_t GetLocalSeconds(uint32_t* outMs)
{
    return SecondsOf(OSAL_getLocalTime, outMs);
}

uint32_t GetSystemSeconds(uint32_t* outMs)
{
    return SecondsOf(OSAL_getSystemTime, outMs);
}

uint32_t GetStartupTime(uint32_t* out)
{
    // Read once, at the first call, and kept even if the clock is set later. Call it early, or it
    // will hold the time of the first question instead.
    static const uint32_t startup = GetLocalSeconds(nullptr);
    if (out)
        *out = startup;
    return startup;
}

bool SetLocalSeconds(uint32_t seconds)
{
    // The clock is set one second past the argument: 951868799 sets 00:00:00 on 1 March 2000. Date
    // and weekday are both taken from target, so they change day together.
    const uint32_t target = seconds + 1;
    PackedDateTime p{};
    SecondsToPackedDate(&p, target);
    const uint32_t days = target / kSecondsPerDay;
    OSAL_DateTime dt{};
    const int fullYear = p.year >= 70 ? 1900 + p.year : 2000 + p.year;
    dt.year = fullYear - 1900;
    dt.month = p.month - 1;
    dt.day = p.day;
    dt.hour = p.hour;
    dt.minute = p.minute;
    dt.second = p.second;
    // Sunday is 0. Day 11017, which is 1 March 2000, gives 11021 % 7 = 3, a Wednesday.
    dt.weekday = static_cast<int32_t>((days + 4) % 7);  // 1970-01-01 was a Thursday
    dt.nanosecond = 0;
    return OSAL_setLocalTime(&dt) == 0;
}

bool SetLocalTimeText(const char* text)
{
    // ParseDateTime answers 0 for a refused text; 0 is also 1970-01-01, which
    // no caller sets from text, so 0 is taken as refused.
    const uint32_t s = ParseDateTime(text);
    if (s == 0)
        return false;
    return SetLocalSeconds(s);
}

// On success returns the number of items sscanf read, separators included: 11 for a full text and
// 5 for a bare date such as 3/1/24, whose time becomes 00:00:00. Returns 0 when the date is
// refused or the clock cannot be set.
int SetLocalTimeFormatted(int kind, uint32_t index, const char* format, const char* text)
{
    const char* pattern = ChoosePattern(kind, index, format);
    int n[6] = {0, 0, 0, 0, 0, 0};
    char c[5];
    int items = 0;
    if (text != nullptr) {
        items = std::sscanf(text, "%d%c%d%c%d%c%d%c%d%c%d", &n[0], &c[0], &n[1], &c[1], &n[2], &c[2], &n[3], &c[3],
                            &n[4], &c[4], &n[5]);
        // sscanf answers a negative value for a text that ends before the first number.
        if (items < 0)
            items = 0;
    }
    int mo = 0, dd = 0, yy = 0, hh = 0, mi = 0, ss = 0;
    int k = 0;
    // The letters of the pattern decide what each number means, in order of appearance. Numbers
    // missing from the text are 0, and a field the pattern does not name stays 0, so leaving out D
    // or M makes the date invalid.
    for (const char* p = pattern; *p && k < 6; ++p) {
        int v = 0;
        switch (*p) {
        case 'D': v = n[k++]; dd = v < 0 ? 0 : (v > 31 ? 31 : v); break;
        case 'M': v = n[k++]; mo = v < 1 ? 1 : (v > 12 ? 12 : v); break;
        case 'Y':
            // Accepts both forms of the year: 2024 becomes 124 and then 24, 1999 becomes 99, and
            // 24 stays 24.
            v = n[k++];
            if (v >= 1900)
                v -= 1900;
            if (v > 99)
                v -= 100;
            yy = v;
            break;
        case 'h': v = n[k++]; hh = v < 0 ? 0 : (v > 23 ? 23 : v); break;
        case 'm': v = n[k++]; mi = v < 0 ? 0 : (v > 59 ? 59 : v); break;
        case 's': v = n[k++]; ss = v < 0 ? 0 : (v > 59 ? 59 : v); break;
        default: break;
        }
    }
    // Clamping alone still lets day 0, 31 February or a year past 2069
    // through; such a date is refused and the clock left alone.
    if (!FieldsValid(mo, dd, yy, hh, mi, ss))
        return 0;
    const PackedDateTime pd{static_cast<uint8_t>(mo), static_cast<uint8_t>(dd), static_cast<uint8_t>(yy),
                            static_cast<uint8_t>(hh), static_cast<uint8_t>(mi), static_cast<uint8_t>(ss)};
    if (!SetLocalSeconds(PackedDateToSeconds(&pd)))
        return 0;
    return items;
}

NVX_String FormatNow()
{
    PackedDateTime p{};
    SecondsToPackedDate(&p, GetLocalSeconds(nullptr));
    NVX_String s;
    s.Format(L"%02d/%02d/%02d %02d:%02d:%02d", p.month, p.day, p.year, p.hour, p.minute, p.second);
    return s;
}

// Returns the length with the terminator, 18 for the built-in patterns. The size of out is not
// known here, so the caller must make it large enough for its pattern. Letters are case-sensitive:
// M is the month and m the minute.
int FormatDateTime(uint32_t seconds, int kind, uint32_t index, const char* format, char* out)
{
    if (out == nullptr)
        return 0;
    const char* pattern = ChoosePattern(kind, index, format);
    PackedDateTime p{};
    SecondsToPackedDate(&p, seconds);
    std::string r;
    char two[8];
    for (const char* q = pattern; *q; ++q) {
        int v = -1;
        switch (*q) {
        case 'M': v = p.month; break;
        case 'D': v = p.day; break;
        case 'Y': v = p.year; break;
        case 'h': v = p.hour; break;
        case 'm': v = p.minute; break;
        case 's': v = p.second; break;
        // The day number since 1970, last two digits: day 11017 prints as 17.
        case 'R': v = static_cast<int>((seconds / kSecondsPerDay) % 100); break;
        default: r += *q; continue;
        }
        std::snprintf(two, sizeof two, "%02d", v);
        r += two;
    }
    std::memcpy(out, r.c_str(), r.size() + 1);
    return static_cast<int>(r.size()) + 1;
}

// The start belongs to the window and the end does not; equal times make an empty window, not a
// full day.
bool InTimeWindow(uint32_t start, uint32_t end, uint32_t t)
{
    if (start == end)
        return false;
    uint32_t s = t % kSecondsPerDay;
    // The window crosses midnight, so times after midnight move to the next day. For 22:00 to
    // 06:00 (79200 to 21600), 02:00 is 7200 and becomes 93600, inside 79200 to 108000; 12:00 stays
    // 43200 and is outside.
    if (end < start) {
        if (s < end)
            s += kSecondsPerDay;
        end += kSecondsPerDay;
    }
    return start <= s && s < end;
}

// Looks at the boundary on the day of now. With secondOfDay 3600, last 3000 and now 4000 it is
// true; calling again with last 4000 gives false. A clock that was set back counts as passed.
bool DayBoundaryPassed(uint32_t now, uint32_t last, uint32_t secondOfDay)
{
    if (now < last)
        return true;
    const uint32_t b = secondOfDay + (now / kSecondsPerDay) * kSecondsPerDay;
    return last < b && b <= now;
}

bool IntervalBoundaryReached(uint32_t now, uint32_t last, uint32_t interval)
{
    if (interval == 0)
        return false;
    // Boundaries are multiples of the interval, not offsets from last: with last 950 and interval
    // 300 the next one is 1200. The sum is done in 64 bits so that it cannot wrap near the end of
    // the 32-bit range.
    return static_cast<uint64_t>(now) >= static_cast<uint64_t>(last) - (last % interval) + interval;
}

bool IntervalBoundaryPassed(uint32_t now, uint32_t last, uint32_t interval)
{
    // Tested before the interval, so a clock set back answers true even for interval 0.
    if (now < last)
        return true;
    return IntervalBoundaryReached(now, last, interval);
}

// Answers 0 outside the hour, 1 inside it with state 0, and 2 inside it with any other state. If
// the caller passes the last answer back as state, it sees 1 once per matching hour and can act on
// that.
uint8_t CheckDailyHour(uint8_t hour, uint8_t state)
{
    PackedDateTime p{};
    SecondsToPackedDate(&p, GetLocalSeconds(nullptr));
    if (p.hour != hour)
        return 0;
    return state == 0 ? 1 : 2;
}

int DaysInMonth(struct tm date)
{
    int month = date.tm_mon;
    int year = date.tm_year + 1900;
    // Normalise the month as mktime would.
    year += month / 12;
    month %= 12;
    if (month < 0) {
        month += 12;
        --year;
    }
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return kMonthDays[leap ? 1 : 0][month];
}

uint32_t CheckMonthlyTime(uint32_t day, uint32_t hour, uint32_t minute, uint32_t state)
{
    PackedDateTime p{};
    SecondsToPackedDate(&p, GetLocalSeconds(nullptr));
    struct tm t{};
    t.tm_mon = p.month - 1;
    t.tm_year = (p.year >= 70 ? 1900 + p.year : 2000 + p.year) - 1900;
    const uint32_t dim = static_cast<uint32_t>(DaysInMonth(t));
    // A day beyond the end of the month means its last day: 31 matches 30 April and 28 or 29
    // February, so a monthly job is not skipped.
    const uint32_t target = day < dim ? day : dim;
    if (p.day != target || p.hour != hour || p.minute != minute)
        return 0;
    return state == 0 ? 1 : 2;
}

uint32_t ElapsedMs(uint32_t startMs)
{
    // Unsigned subtraction stays right when the millisecond counter wraps: from 4294967290 to 10
    // gives 16.
    return OSAL_get_time_ms() - startMs;
}

uint32_t MsTimerStart(MsTimer* t, uint32_t durationMs)
{
    const uint32_t now = OSAL_get_time_ms();
    if (t) {
        t->startMs = now;
        // A duration of 0 restarts the timer with the duration it already has.
        if (durationMs != 0)
            t->durationMs = durationMs;
    }
    return now;
}

bool MsTimerExpired(const MsTimer* t)
{
    // Strictly greater: at exactly the duration the timer is not yet expired, although
    // MsTimerRemaining already gives 0.
    return t != nullptr && ElapsedMs(t->startMs) > t->durationMs;
}

uint32_t MsTimerRemaining(const MsTimer* t)
{
    if (t == nullptr)
        return 0;
    const uint32_t e = ElapsedMs(t->startMs);
    return e >= t->durationMs ? 0 : t->durationMs - e;
}

// Used in two calls. The first, with idleAtStart 0, stores the total and returns the idle time to
// be passed in later. The second returns the busy time and puts the elapsed total in *totalOut:
// idle 500 to 560 and total 1000 to 1200 give 140 busy of 200. Without a starting total or
// totalOut it returns the elapsed idle time instead.
uint64_t GetBusyTime(uint64_t idleAtStart, uint64_t* totalAtStart, uint64_t* totalOut)
{
    uint64_t total = 0;
    const uint64_t idle = OSAL_getIdleTime64(&total);
    if (idleAtStart == 0) {
        if (totalAtStart)
            *totalAtStart = total;
        return idle;
    }
    if (totalOut)
        *totalOut = total;
    const uint64_t idleElapsed = idle - idleAtStart;
    if (totalAtStart == nullptr || totalOut == nullptr || *totalAtStart == 0)
        return idleElapsed;
    *totalOut = total - *totalAtStart;
    return *totalOut - idleElapsed;
}

void CpuSpan::Start()
{
    // Elapsed time from 0 is the present counter value. The global function must be named with ::,
    // since the class has a method of the same name.
    startMs = ::ElapsedMs(0);
    idle = OSAL_getIdleTime64(&total);
}

uint32_t CpuSpan::ElapsedMs() const
{
    return ::ElapsedMs(startMs);
}

float CpuSpan::UsagePercent() const
{
    uint64_t nowTotal = 0;
    const uint64_t nowIdle = OSAL_getIdleTime64(&nowTotal);
    // Also keeps the division below from dividing by zero when no time has passed since Start.
    if (nowTotal <= total)
        return 0.0f;
    const double dIdle = static_cast<double>(nowIdle - idle);
    const double dTotal = static_cast<double>(nowTotal - total);
    return static_cast<float>(100.0 * (1.0 - dIdle / dTotal));
}

// The copy comes from new[] and the caller frees it with delete[]; the other Dup functions follow
// the same rule.
char* WideToNarrowDup(const wchar_t* text)
{
    const std::string s = WideToNarrowString(text);
    char* r = new char[s.size() + 1];
    std::memcpy(r, s.c_str(), s.size() + 1);
    return r;
}

char* StringToNarrowDup(const NVX_String& text)
{
    return WideToNarrowDup(text.c_str());
}

char* StringToNarrowDup64(const NVX_String& text)
{
    // Cuts to 64 characters before the conversion, so the limit applies to the wide text.
    return WideToNarrowDup(text.Left(64).c_str());
}

wchar_t* NarrowToWideDup(const char* text)
{
    const std::wstring w = NarrowToWideString(text);
    wchar_t* r = new wchar_t[w.size() + 1];
    std::wmemcpy(r, w.c_str(), w.size() + 1);
    return r;
}

// Goes through NVX_String and back, so it is a conversion in both directions and not a plain byte
// copy.
char* NarrowDup(const char* text)
{
    return StringToNarrowDup(NVX_String(text));
}

// The size of dst is not checked: it needs room for the converted text and its terminator. Use
// WideToNarrowN where the length is not known.
char* WideToNarrow(char* dst, const wchar_t* src)
{
    if (dst == nullptr)
        return dst;
    const std::string s = WideToNarrowString(src);
    std::memcpy(dst, s.c_str(), s.size() + 1);
    return dst;
}

wchar_t* NarrowToWide(wchar_t* dst, const char* src)
{
    if (dst == nullptr)
        return dst;
    const std::wstring w = NarrowToWideString(src);
    std::wmemcpy(dst, w.c_str(), w.size() + 1);
    return dst;
}

char* WideToNarrowN(char* dst, const wchar_t* src, uint32_t size)
{
    if (dst == nullptr || size == 0)
        return dst;
    const std::string s = WideToNarrowString(src);
    const size_t n = s.size() + 1 < size ? s.size() + 1 : size;
    std::memcpy(dst, s.c_str(), n);
    // Terminates a text that was cut: abcdef with size 4 leaves abc. The last byte is written for
    // short texts too, so all size bytes of dst must be writable.
    dst[size - 1] = 0;
    return dst;
}

// Returns the length actually stored, without the terminator and after any cut.
int StringToNarrowN(const NVX_String& text, char* dst, uint32_t size)
{
    if (dst == nullptr || size == 0)
        return 0;
    WideToNarrowN(dst, text.c_str(), size);
    return static_cast<int>(std::strlen(dst));
}

int StringToNarrow(const NVX_String& text, char* dst)
{
    if (dst == nullptr)
        return 0;
    WideToNarrow(dst, text.c_str());
    // Counts the terminator, unlike StringToNarrowN, and is taken from the wide text rather than
    // from the bytes written.
    return text.GetLength() + 1;
}
