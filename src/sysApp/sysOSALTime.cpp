// Clock keeping of the platform part: the last known time in the board
// EEPROM (device type 6 unit 0), its time-loss report, the real-time-clock
// status and the statistics of the top-of-second device (type 22).
#include <cstdio>
#include <cstring>

#include "osal/osal_device.h"
#include "qxCommon/TimeUtils.h"
#include "qxCommon/qxDebug.h"
#include "qxLog/SystemLog.h"
#include "qxCommon/AppLock.h"
#include "sysApp/sysOSAL.h"

namespace {

// EEPROM control codes.
constexpr uint32_t kEepromClockStatusRefresh = 425;
constexpr uint32_t kEepromClockStatus = 426;
constexpr uint32_t kEepromSavedTimeRead = 427;
constexpr uint32_t kEepromSavedTimeWrite = 428;
constexpr uint32_t kEepromTimeLoss = 429;

// Time-loss states in which the platform put the last known time back.
constexpr uint8_t kTimeLostRestored1 = 3;
constexpr uint8_t kTimeLostRestored2 = 4;

// Words of the top-of-second record.
constexpr uint32_t kTosWords = 8;
constexpr uint32_t kTosRtcWord = 5;

// Succeeds only if the device returns all 32 bytes of the record. A null handle, a failed call or
// a short answer gives false and leaves out untouched, which is why both callers zero their array
// first.
bool ReadTosRecord(OSAL_DRIVER tos, uint32_t out[kTosWords])
{
    uint8_t raw[kTosWords * 4] = {};
    uint32_t got = 0;
    if (tos == nullptr || OSAL_ioctl(tos, OSAL_IOCTL_TOS_STATISTICS, nullptr, 0, raw, sizeof raw, &got) != 0 ||
        got < sizeof raw)
        return false;
    // The words arrive least significant byte first and are put together by shifts, so host byte
    // order plays no part: bytes 01 02 00 00 give 0x0201, or 513.
    for (uint32_t i = 0; i < kTosWords; ++i)
        out[i] = static_cast<uint32_t>(raw[4 * i]) | static_cast<uint32_t>(raw[4 * i + 1]) << 8 |
                 static_cast<uint32_t>(raw[4 * i + 2]) << 16 | static_cast<uint32_t>(raw[4 * i + 3]) << 24;
    return true;
}

bool IsTosStatisticIndex(uint16_t index)
{
    return (index >= 12 && index <= 16) || index == 30 || index == 31;
}

}  // namespace

// Returns 0 for a missing device, a failed or short read and a record that cannot be converted, so
// callers cannot tell these cases apart.
uint32_t CsysOSAL::GetSavedTime()
{
    PackedDateTime saved{};
    uint32_t got = 0;
    if (m_eepromDev[0] == nullptr ||
        OSAL_ioctl(m_eepromDev[0], kEepromSavedTimeRead, nullptr, 0, &saved, sizeof saved, &got) != 0 ||
        got < sizeof saved)
        return 0;
    uint32_t seconds = 0;
    return PackedDateToSecondsChecked(&saved, &seconds) ? seconds : 0;
}

int CsysOSAL::SaveTime()
{
    if (m_eepromDev[0] == nullptr)
        return 0;
    PackedDateTime now{};
    SecondsToPackedDate(&now, GetLocalSeconds());
    return OSAL_ioctl(m_eepromDev[0], kEepromSavedTimeWrite, &now, sizeof now, nullptr, 0, nullptr) == 0 ? 1 : 0;
}

// The kept status is cleared before anything else, so after any failure both it and the return
// value are 0, not the result of an earlier read.
uint8_t CsysOSAL::ReadClockStatus()
{
    m_clockStatus.store(0);
    if (m_eepromDev[0] == nullptr)
        return 0;
    uint8_t status = 0;
    uint32_t got = 0;
    // The refresh must come before the read; if it fails, the status is not read at all.
    if (OSAL_ioctl(m_eepromDev[0], kEepromClockStatusRefresh, nullptr, 0, nullptr, 0, nullptr) != 0 ||
        OSAL_ioctl(m_eepromDev[0], kEepromClockStatus, nullptr, 0, &status, 1, &got) != 0 || got < 1)
        return 0;
    m_clockStatus.store(status);
    return status;
}

// Returns 0 only for a null out. An unknown index or a failed device read still returns 4, with
// *out set to 0.
int CsysOSAL::GetTosStatistic(uint16_t index, uint32_t* out)
{
    if (out == nullptr)
        return 0;
    *out = 0;
    // These are read from the device at each call: index 14 gives word 2.
    if (index >= 12 && index <= 16) {
        uint32_t record[kTosWords] = {};
        if (ReadTosRecord(m_tosDev, record))
            *out = record[index - 12];
    } else if (index == 30 || index == 31) {
        // These come from the copy that CheckTopOfSecond keeps, under the lock it writes with:
        // index 30 gives word 5, index 31 word 6.
        AppLockHold lock(this);
        *out = m_tosRecord[index - 30 + kTosRtcWord];
    }
    return 4;
}

int CsysOSAL::ResetTosStatistic(uint16_t index)
{
    if (!IsTosStatisticIndex(index) || m_tosDev == nullptr)
        return 0;
    return OSAL_ioctl(m_tosDev, OSAL_IOCTL_TOS_RESET_STATISTIC, nullptr, 0, nullptr, 0, nullptr) == 0 ? 4 : 0;
}

// Sets no clock here: it only reads what the platform did, keeps that status and reports it.
void CsysOSAL::RestoreLostTime()
{
    m_timeLossStatus = 0;
    if (m_eepromDev[0] == nullptr)
        return;
    uint8_t status = 0;
    uint32_t got = 0;
    // A failed read counts as status 0 and so takes the "not lost" branch.
    if (OSAL_ioctl(m_eepromDev[0], kEepromTimeLoss, nullptr, 0, &status, 1, &got) != 0 || got < 1)
        status = 0;
    m_timeLossStatus = status;
    if (status == kTimeLostRestored1 || status == kTimeLostRestored2) {
        char line[100];
        std::snprintf(line, sizeof line, "System time was lost, so restoring the last known time (%d)", status);
        PrintDebugString("%s", line);
        LogSystemEvent(line);
    } else {
        PrintDebugString("System time was not lost (%d)", status);
    }
}

void CsysOSAL::CheckTopOfSecond()
{
    uint32_t record[kTosWords] = {};
    const bool ok = ReadTosRecord(m_tosDev, record);
    const char* message = nullptr;
    {
        AppLockHold lock(this);
        // A failed read leaves the kept copy zeroed.
        std::memcpy(m_tosRecord, record, sizeof m_tosRecord);
        // The first good read only sets the base. After it, 7 then 0 logs a failure and 0 then 7 a
        // recovery; a step from 7 to 8 also counts as a failure. Failed reads leave the base
        // alone, so the next good one is compared with the last good one.
        if (ok) {
            const uint32_t rtc = record[kTosRtcWord];
            if (m_tosFirstRead)
                m_tosFirstRead = false;
            else if (rtc != m_tosPrevWord5)
                message = m_tosPrevWord5 != 0 ? "RTC Failure" : "RTC Recovered";
            m_tosPrevWord5 = rtc;
        }
    }
    // Logged after the app lock is released, so the log call does not lengthen the time it is
    // held.
    if (message != nullptr)
        LogSystemEvent(message);
    SaveTime();
}
