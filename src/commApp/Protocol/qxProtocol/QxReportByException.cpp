// Alarm reports without a request on a remote line, and the schedule
// that decides when the line listens.
#include <vector>

#include "commApp/CommApp.h"
#include "commApp/CommLock.h"
#include "commApp/Protocol/qxProtocol/QxAlarms.h"
#include "commApp/Protocol/qxProtocol/QxProtocol.h"
#include "commApp/Protocol/qxProtocol/QxReportSchedule.h"
#include "qxBaseApp/RegConvert.h"
#include "qxCommon/TimeUtils.h"

using namespace qxalarm;

namespace {

// The interfaceMode value that sends a report over the dial-up path; other values take the
// direct-line path.
constexpr uint8_t kModemInterface = 64;
constexpr uint32_t kLineBusyBit = 0x10;
constexpr uint8_t kAnnunciatorReport = 'r';
constexpr uint8_t kAnnunciatorHangUp = 'h';

}  // namespace

// Returns without sending when no app reports itself or none has a report pending. A retryLimit of
// 0 means no limit; otherwise a single slot whose retry count is above it holds back the whole
// report.
void CqxProtocol::ReportByException(uint8_t retryLimit)
{
    const std::vector<uint8_t> apps = AlarmApps();
    if (!AnyReportsItself(apps) || PendingReportApp(apps) < 0)
        return;
    if (retryLimit != 0) {
        for (uint8_t slot : apps)
            if (GetRegU8(slot, kReportArray, kRetryCount) > retryLimit)
                return;
    }
    const RequestHeader own = OwnStationHeader();
    const CommSettings c = m_owner != nullptr ? m_owner->CopySettings() : CommSettings{};
    const QxProtocolSettings s = CopyProtocolSettings();
    if (c.interfaceMode == kModemInterface) {
        SetAnnunciator(kAnnunciatorReport);
        ModemPowerUp();
        ModemInitialise();
        if (!ModemDial()) {
            // After a failed dial the modem is hung up and set up again, so that the next call
            // starts from an initialised modem.
            SetAnnunciator(kAnnunciatorHangUp);
            if (ModemHangUp())
                m_modemConnected = false;
            ModemPowerUp();
            ModemInitialise();
            return;
        }
        m_modemConnected = true;
        SendAlarmList(own, kReplyAlarmList);
        if (s.ignoreModemAnswers != 0)
            WriteAlarmApps(apps, kAcknowledge, 1);
        return;
    }
    // The random part is 0 to 39, taken from an unsigned value so it cannot be negative. With
    // powerUpDelayMs 5 the argument lies between 50 and 440.
    WaitStoppable((static_cast<uint32_t>(QxRandom()) % 40 + s.powerUpDelayMs) * 10);
    bool now = false;
    for (uint8_t slot : apps)
        now = now || GetRegU8(slot, kReportArray, kReportNow) != 0;
    if (!now) {
        // Another station talking on the line starts the quiet count again.
        const bool busy = (GetModemStatus() & kLineBusyBit) != 0;
        AppLockHold lock(m_owner, kRegisterLockMs);
        if (busy) {
            m_settings.quietRetryCount = 0;
            return;
        }
        // With a limit of 3, three quiet calls count up and return, and the fourth goes on to
        // send.
        if (m_settings.quietRetryCount < m_settings.quietRetryLimit) {
            ++m_settings.quietRetryCount;
            return;
        }
    }
    ModemPowerUp();
    SendAlarmList(own, kReplyAlarmList);
}

bool CqxProtocol::InReportSchedule()
{
    const QxProtocolSettings s = CopyProtocolSettings();
    ReportSchedule r;
    r.mode = s.scheduleMode;
    r.listenSec = IsRemoteLine() ? ListenPeriodFor(s.answerDelay) : 0;
    r.windowStart = s.windowStart;
    r.windowEnd = s.windowEnd;
    r.slotInterval = s.slotInterval;
    r.slotLength = s.slotLength;
    // Mode 0 writes the opening time to m_lastListen, so asking has an effect there.
    return InReportWindow(r, GetLocalSeconds(), &m_lastListen);
}
