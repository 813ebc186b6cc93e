// The modem dialogue of a remote line: power-up, initialisation, dial and
// hang-up (the answers' table is in QxModem.cpp).
#include <string>

#include "commApp/CommApp.h"
#include "commApp/CommLock.h"
#include "commApp/Protocol/qxProtocol/QxFrames.h"
#include "commApp/Protocol/qxProtocol/QxModem.h"
#include "commApp/Protocol/qxProtocol/QxProtocol.h"
#include "osal/osal_time.h"

namespace {

constexpr uint32_t kCharPauseMs = 5;
constexpr uint32_t kMinKeyOffMs = 40;
constexpr uint32_t kAnswerGapMs = 100;
constexpr uint32_t kAnswerKept = 255;
constexpr uint32_t kBaudSwitchMs = 5;
// A line that never falls quiet ends an answer after this long.
constexpr uint32_t kAnswerMaxMs = 10000;

// Raises the key-off delay to at least 40 ms for a scope.
class KeyOffAtLeast {
public:
    KeyOffAtLeast(CcommApp* owner, QxProtocolSettings& s) : m_owner(owner), m_s(s)
    {
        AppLockHold lock(m_owner, kRegisterLockMs);
        // SendModemText copies the settings anew for each character, so a value raised in the
        // shared settings reaches it. A stored 20 becomes 40 for the scope, a stored 60 stays.
        m_saved = m_s.keyOffDelayMs;
        if (m_s.keyOffDelayMs < kMinKeyOffMs)
            m_s.keyOffDelayMs = kMinKeyOffMs;
    }
    ~KeyOffAtLeast()
    {
        AppLockHold lock(m_owner, kRegisterLockMs);
        m_s.keyOffDelayMs = m_saved;
    }
    KeyOffAtLeast(const KeyOffAtLeast&) = delete;
    KeyOffAtLeast& operator=(const KeyOffAtLeast&) = delete;

private:
    CcommApp* m_owner;
    QxProtocolSettings& m_s;
    uint16_t m_saved = 0;
};

}  // namespace

void CqxProtocol::ModemPowerUp()
{
    Purge(kPurgeRxClear | kPurgeTxClear);
    ConfigurePort();
    SetLinePower(true);
    // The modem gets this time to come up before text is sent to it; a stop or a reconfiguration
    // cuts the wait short.
    const uint16_t delay = CopyProtocolSettings().powerUpDelayMs;
    if (delay != 0)
        WaitStoppable(delay);
}

void CqxProtocol::SendModemText(const std::string& text)
{
    for (char ch : text) {
        const QxProtocolSettings s = CopyProtocolSettings();
        // The line is keyed for one character at a time, so both key delays and the pause are
        // spent on each of them.
        SetRts(true, s.keyOnDelayMs);
        const uint8_t c = static_cast<uint8_t>(ch);
        Write(&c, 1);
        SetRts(false, s.keyOffDelayMs);
        Delay(kCharPauseMs);
    }
    TracePacket(kTraceSent, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()), true);
}

std::string CqxProtocol::ReadModemAnswer(uint32_t firstByteMs)
{
    std::string raw;
    SetReadTimeout(firstByteMs);
    int c = ReadByte();
    // The clock starts after the first byte, so the wait for it does not count towards the 10 s.
    // The unsigned difference stays right when the timer wraps.
    const uint32_t start = OSAL_get_time_ms();
    while (c >= 0 && !ShouldStop() && OSAL_get_time_ms() - start < kAnswerMaxMs) {
        // Bytes past 255 are still read but dropped, so a long answer is drained up to its pause
        // of 100 ms.
        if (raw.size() < kAnswerKept)
            raw += static_cast<char>(c & 0x7F);
        SetReadTimeout(kAnswerGapMs);
        c = ReadByte();
    }
    if (!raw.empty())
        TracePacket(kTraceReceived, reinterpret_cast<const uint8_t*>(raw.data()), static_cast<uint32_t>(raw.size()), true);
    return raw;
}

void CqxProtocol::ModemInitialise()
{
    const QxProtocolSettings s = CopyProtocolSettings();
    if (s.initString[0] != 0) {
        KeyOffAtLeast keyOff(m_owner, m_settings);
        const std::string text = ExpandModemText(s.initString);
        SendModemText(text);
        // A string ending in ^M already ends in CR LF; one without it, such as "ATZ", gets a CR so
        // that the modem carries it out.
        if (text.empty() || text.back() != '\n')
            SendModemText("\r");
    }
    const uint8_t baud = m_owner != nullptr ? m_owner->CopySettings().baudCode : 0;
    Delay(BaudTurnaroundMs(baud));
}

bool CqxProtocol::ModemDial()
{
    KeyOffAtLeast keyOff(m_owner, m_settings);
    SendModemText("\r\n");
    const QxProtocolSettings s = CopyProtocolSettings();
    if (s.dialString[0] == 0)
        return false;
    const std::string text = ExpandModemText(s.dialString);
    SendModemText(text);
    if (text.empty() || text.back() != '\n')
        SendModemText("\r");
    // Drops what came in while the dial string went out, such as its echo, so that the answer is
    // read by itself.
    Purge(kPurgeRxClear);
    const uint32_t seconds = s.connectTimeoutSec != 0 ? s.connectTimeoutSec : 1;
    const std::string answer = CleanModemAnswer(ReadModemAnswer(seconds * 1000));
    // The answer is awaited here too, but silence or a refusal also counts as connected.
    if (s.ignoreModemAnswers != 0)
        return true;
    const ConnectRow* row = MatchConnectAnswer(answer);
    if (row == nullptr)
        return false;
    // "CONNECT 9600" finds the value 4 and sets baud code 3; the port is then configured again to
    // follow the modem.
    if (row->baudPlusOne != 0 && m_owner != nullptr) {
        {
            AppLockHold lock(m_owner, kRegisterLockMs);
            m_owner->Settings().baudCode = static_cast<uint8_t>(row->baudPlusOne - 1);
        }
        ConfigurePort();
        Delay(kBaudSwitchMs);
    }
    return true;
}

bool CqxProtocol::ModemHangUp()
{
    KeyOffAtLeast keyOff(m_owner, m_settings);
    const QxProtocolSettings s = CopyProtocolSettings();
    bool ok = true;
    if (s.ignoreModemAnswers == 0) {
        // A modem takes "+++" as its escape only with silence before and after it, hence the two
        // guard waits.
        WaitStoppable(ModemGuardMs());
        for (char c : std::string("+++")) {
            Delay(kCharPauseMs);
            SendModemText(std::string(1, c));
        }
        WaitStoppable(ModemGuardMs());
        for (char c : std::string("ATH")) {
            Delay(kCharPauseMs);
            SendModemText(std::string(1, c));
        }
        SendModemText("\r");
        const uint32_t seconds = s.hangupTimeoutSec != 0 ? s.hangupTimeoutSec : 1;
        // Any byte counts as success, whatever it says; the line is switched off in either case.
        ok = !ReadModemAnswer(seconds * 1000).empty();
    }
    SetLinePower(false);
    WaitStoppable(ModemGuardMs());
    return ok;
}
