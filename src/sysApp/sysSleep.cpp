// Power-down sleep with a programmed wake-up, asked for by the supply
// supervision when the supply stays below the shutdown threshold.
#include <atomic>
#include <cstring>

#include "qxBaseApp/AppTable.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/TimeUtils.h"
#include "qxFile/Backup.h"
#include "sysApp/sysOSAL.h"

namespace {

constexpr int kSleepPriority = 90;
constexpr uint32_t kCtlWakeAlarm = 100;
constexpr uint32_t kCtlPowerState = 107;
constexpr uint32_t kPowerStateSleep = 2;
constexpr uint32_t kCtlLcdClear = 122;
constexpr int64_t kSleepTextAt = 9;         // line 1, column 9
constexpr int64_t kSleepClockAt = 0x10003;  // line 2, column 3
constexpr uint8_t kDisplayAppType = 2;

// Set once sleep began; the device does not come back from it.
std::atomic<uint8_t> g_sleeping{0};

// Text is written only after a successful seek, so a refused position never puts it elsewhere on
// the display.
void WriteAt(OSAL_DRIVER lcd, int64_t at, const char* text)
{
    uint32_t written = 0;
    if (OSAL_driverSeek(lcd, at, 0, nullptr) == 0)
        OSAL_driverWrite(lcd, text, static_cast<uint32_t>(std::strlen(text)), &written);
}

}  // namespace

// Gives the wake-up in local seconds: either setting seconds from now, or the next time the clock
// shows setting as seconds since midnight.
uint32_t CsysOSAL::WakeTime(uint32_t now, uint32_t setting, bool timeOfDay)
{
    if (!timeOfDay)
        return now + setting;
    const uint32_t t = setting % kSecondsPerDay;
    uint32_t day = now;
    // An equal time counts as past, so the result is later than now: at 08:00:00 with setting
    // 28800 the wake-up is tomorrow at 08:00, at 07:59:59 it is one second away.
    if (t <= now % kSecondsPerDay)
        day += kSecondsPerDay;
    return day - day % kSecondsPerDay + t;
}

bool CsysOSAL::IsSleeping()
{
    return g_sleeping.load() != 0;
}

void CsysOSAL::ClearSleepingForTest()
{
    g_sleeping.store(0);
    SleepModeActive.store(0);
}

void CsysOSAL::Sleep()
{
    SetThreadPriority(OSAL_thread_current(), kSleepPriority);
    g_sleeping.store(1);
    // Disarmed before the wait and before the apps are put to sleep, as both may take longer than
    // the hardware timer allows.
    StopWatchDog();
    SleepModeActive.store(1);
    OSAL_sleep(SleepWaitMs());

    // Goes from the last slot to the first and leaves out this app, whose own EnterSleep follows
    // once the alarm is set.
    for (int slot = GetAppCount() - 1; slot >= 0; --slot) {
        CqxBaseApp* app = GetApp(static_cast<uint8_t>(slot));
        if (app != nullptr && app != this)
            app->EnterSleep();
    }

    uint32_t setting = 0;
    bool timeOfDay = false;
    {
        // Both values are copied under one lock so that mode and seconds belong together.
        AppLockHold hold(this);
        setting = m_settings.wakeSetting;
        timeOfDay = m_settings.wakeMode != 0;
    }
    const uint32_t wake = WakeTime(GetLocalSeconds(), setting, timeOfDay);
    BackupStop();

    if (m_systemDev2 == nullptr)
        return;
    PackedDateTime date{};
    SecondsToPackedDate(&date, wake);
    // The alarm has to be set before the power state changes, since the code may not run on after
    // that.
    OSAL_ioctl(m_systemDev2, kCtlWakeAlarm, &date, sizeof date, nullptr, 0, nullptr);
    EnterSleep();

    OSAL_DRIVER lcd = nullptr;
    // The driver is opened here only when the table holds no display app.
    if (CountAppsOfType(kDisplayAppType) == 0) {
        lcd = OSAL_driverOpen(OSAL_DEV_DISPLAY, 0);
        if (lcd != nullptr) {
            OSAL_ioctl(lcd, kCtlLcdClear, nullptr, 0, nullptr, 0, nullptr);
            WriteAt(lcd, kSleepTextAt, "SLEEP");
            char clock[65] = {};
            {
                AppLockHold hold(this);
                GetDateTimeText(clock);
            }
            WriteAt(lcd, kSleepClockAt, clock);
        }
    }
    const uint32_t state = kPowerStateSleep;
    OSAL_ioctl(m_systemDev2, kCtlPowerState, &state, sizeof state, nullptr, 0, nullptr);
    if (lcd != nullptr)
        OSAL_driverClose(lcd);
    // Reached only if the power-state call returns.
    OSAL_ioctl(m_systemDev2, OSAL_IOCTL_SYS_REBOOT, nullptr, 0, nullptr, 0, nullptr);
}
