// Clock setting of the System app: the one place that changes the device
// clock (seconds, text, one component), its log line and the records that
// tell the apps with time-stamped data about the change.
//
// The device clock is the platform's offset over the host clock
// (OSAL_setLocalTime); the host clock itself is never set.
#include <cstdio>
#include <cstring>

#include "osal/osal_time.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/TimeUtils.h"
#include "qxCommon/qxDebug.h"
#include "qxLog/SystemLog.h"
#include "sysApp/ClockChangeRecords.h"
#include "qxCommon/AppLock.h"
#include "sysApp/sysApp.h"

namespace {

// Register indexes of array 8 (u16 clock components).
enum : uint16_t {
    kCompYear = 1,
    kCompMonth,
    kCompDay,
    kCompHour,
    kCompMinute,
    kCompSecond,
    kCompPlatformSecond = 31,
};

char DateSeparator(uint8_t code)
{
    switch (code) {
    case 1: return '.';
    case 2: return '-';
    default: return '/';
    }
}

char TimeSeparator(uint8_t code)
{
    return code == 1 ? '.' : ':';
}

// True when the packed form of seconds (and of the second after it, which
// SetLocalSeconds sets) comes back as the same seconds: the packed date's
// two-digit year ends with 2069, so later values would turn into 19xx.
bool Representable(uint32_t seconds)
{
    for (uint32_t s : {seconds, seconds + 1}) {
        if (s < seconds)
            return false;  // wrapped
        PackedDateTime p{};
        SecondsToPackedDate(&p, s);
        uint32_t back = 0;
        if (!PackedDateToSecondsChecked(&p, &back) || back != s)
            return false;
    }
    return true;
}

PackedDateTime Now()
{
    PackedDateTime p{};
    SecondsToPackedDate(&p, GetLocalSeconds());
    return p;
}

}  // namespace

bool CsysApp::SetSystemTime(uint32_t seconds)
{
    // 1.
    const uint32_t old = GetLocalSeconds();
    if (seconds == old)
        return true;
    if (!Representable(seconds)) {
        QX_LOCATION();
        PrintDebugString("Date/Time %lu refused: outside 1970-2069", static_cast<unsigned long>(seconds));
        return false;
    }
    PackedDateTime o{}, n{};
    SecondsToPackedDate(&o, old);
    SecondsToPackedDate(&n, seconds);

    // 3. Under the app lock; the notified apps take their own locks.
    AppLockHold lock(this);
    // Set first, so that the log never tells of a change the platform
    // refused.
    if (!SetLocalSeconds(seconds)) {
        QX_LOCATION();
        PrintDebugString("Date/Time not set: the platform refused %lu", static_cast<unsigned long>(seconds));
        return false;
    }
    // 2.
    char line[100];
    std::snprintf(line, sizeof line,
                  "Date/Time Set From %02d/%02d/%02d %02d:%02d:%02d To %02d/%02d/%02d %02d:%02d:%02d", o.month,
                  o.day, o.year, o.hour, o.minute, o.second, n.month, n.day, n.year, n.hour, n.minute, n.second);
    LogSystemEvent(line);

    const MeterEventRecord record{kMeterEventClockSet, 0, old, seconds};
    SetRegisterAllMeasurementApps(kMeterEventArray, 0, &record, sizeof record);
    SetRegisterAllAppsOfType(kBatchLogClockArray, 0, &record, sizeof record, kBatchLogAppType);
    const Type41ClockSetRecord alarm{GetAppNo(), 0, 1, 0, old, seconds, 4, {0, 0, 0}};
    SetRegisterAllType41Apps(kType41ClockArray, 0, &alarm, sizeof alarm);
    return true;
}

int CsysApp::FormatDateTime(char* out, const PackedDateTime* date, uint8_t order, uint8_t dateSepCode,
                            uint8_t timeSepCode)
{
    if (out == nullptr || date == nullptr)
        return 0;
    // 0 and anything above 2: month, day, year.
    int a = date->month, b = date->day, c = date->year;
    if (order == 1) {
        a = date->day;
        b = date->month;
    } else if (order == 2) {
        a = date->year;
        b = date->month;
        c = date->day;
    }
    const char ds = DateSeparator(dateSepCode), ts = TimeSeparator(timeSepCode);
    // 17 characters and the terminator; callers give 65 bytes.
    const int n = std::snprintf(out, 18, "%02d%c%02d%c%02d %02d%c%02d%c%02d", a % 100, ds, b % 100, ds, c % 100,
                                date->hour % 100, ts, date->minute % 100, ts, date->second % 100);
    return n < 0 ? 0 : n;
}

int CsysApp::GetDateTimeText(char* out65)
{
    if (out65 == nullptr)
        return 0;
    uint8_t order, dateSep, timeSep;
    {
        AppLockHold lock(this);
        order = m_settings.dateOrder;
        dateSep = m_settings.dateSeparator;
        timeSep = m_settings.timeSeparator;
    }
    std::memset(out65, 0, 65);
    const PackedDateTime now = Now();
    return FormatDateTime(out65, &now, order, dateSep, timeSep);
}

int CsysApp::SetDateTimeText(const char* text)
{
    if (text == nullptr)
        return 0;
    // A host's text: at most 64 characters are looked at.
    char copy[65] = {};
    const size_t len = strnlen(text, 64);
    std::memcpy(copy, text, len);
    // Always month, day, year, hour, minute, second, whatever the display
    // order; every field range-checked, an impossible date refused (0 is
    // 1970-01-01 00:00:00, which no host sets, and means refused).
    const uint32_t seconds = ParseDateTime(copy);
    if (seconds == 0) {
        QX_LOCATION();
        PrintDebugString("Date/Time text refused: not a valid MM/DD/YY hh:mm:ss");
        return 0;
    }
    if (!SetSystemTime(seconds))
        return 0;
    return static_cast<int>(len) + 1;
}

int CsysApp::GetClockComponent(uint16_t index, uint16_t* out)
{
    if (out == nullptr)
        return 0;
    if (index == kCompPlatformSecond) {
        OSAL_DateTime dt{};
        OSAL_getLocalTime(&dt);
        *out = static_cast<uint16_t>(dt.second);
        return 2;
    }
    const PackedDateTime p = Now();
    switch (index) {
    case kCompYear: *out = p.year; break;
    case kCompMonth: *out = p.month; break;
    case kCompDay: *out = p.day; break;
    case kCompHour: *out = p.hour; break;
    case kCompMinute: *out = p.minute; break;
    case kCompSecond: *out = p.second; break;
    default: return 0;
    }
    return 2;
}

int CsysApp::SetClockComponent(uint16_t index, uint16_t value)
{
    if (index < kCompYear || index > kCompSecond)
        return 0;
    PackedDateTime p = Now();
    uint8_t* field = nullptr;
    uint16_t low = 0, high = 59;
    switch (index) {
    case kCompYear: field = &p.year; high = 99; break;
    case kCompMonth: field = &p.month; low = 1; high = 12; break;
    case kCompDay: field = &p.day; low = 1; high = 31; break;
    case kCompHour: field = &p.hour; high = 23; break;
    case kCompMinute: field = &p.minute; break;
    default: field = &p.second; break;
    }
    // Out of range or unchanged: ignored, without an error.
    if (value < low || value > high || value == *field)
        return 2;
    *field = static_cast<uint8_t>(value);
    // Day 31 in a month of 30 days (or 29 February of another year) names
    // no date: refused, so the host is not told the clock was set.
    uint32_t seconds = 0;
    if (!PackedDateToSecondsChecked(&p, &seconds))
        return 0;
    return SetSystemTime(seconds) ? 2 : 0;
}

void CsysApp::SetColdStartClock()
{
    if (ColdStartFlag.load() == 0)
        return;
    SetSystemTime(PackedDateToSeconds(&kBuildTime));
}

// Without the platform part there is no EEPROM: nothing is lost or restored.
void CsysApp::RestoreLostTime()
{
    m_timeLossStatus = 0;
}

// Without the platform part there is no top-of-second record to look at.
void CsysApp::CheckTopOfSecond()
{
    SaveTime();
}
