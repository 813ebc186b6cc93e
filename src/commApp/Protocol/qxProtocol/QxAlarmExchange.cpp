// The own protocol's alarm exchanges: the 'E' and 'A' requests and the
// alarm-list answer (the alarm apps' side is in QxAlarms.cpp).
#include <cstring>
#include <memory>

#include "commApp/CommApp.h"
#include "commApp/Protocol/qxProtocol/QxAlarms.h"
#include "commApp/Protocol/qxProtocol/QxProtocol.h"
#include "commApp/Protocol/qxProtocol/QxReportSchedule.h"
#include "qxBaseApp/qxRegister.h"

using namespace qxalarm;

namespace {

constexpr uint8_t kAnnunciatorPoll = 126;
constexpr uint8_t kAnnunciatorIdle = 183;
constexpr uint8_t kAnnunciatorSearch = '?';
constexpr uint8_t kSystemApp = 0;

}  // namespace

// Without an owner there is no port name to match, so the list is empty and the callers see no
// alarm app at all.
std::vector<uint8_t> CqxProtocol::AlarmApps()
{
    if (m_owner == nullptr)
        return {};
    const CommSettings c = m_owner->CopySettings();
    return TakingPartAlarmApps(c.portName);
}

// Builds the header of a reply that is not a direct answer to an addressed request. The identifier
// comes from register 0.4 of the System app. The buffer starts as zeros, so a shorter identifier
// is padded with zeros, and the other header fields stay 0.
RequestHeader CqxProtocol::OwnStationHeader()
{
    RequestHeader h{};
    h.start = kRequestStart;
    char id[kRegValueMax] = {};
    AppRegisterGet(kSystemApp, 0, 4, id, sizeof id);
    std::memcpy(h.station, id, kStationIdLength);
    return h;
}

// Sends the fixed reply, after the lead byte where the framing has one. With withCrc false the
// last two bytes are held back and crc hands them to the caller, which must send them itself after
// its data, as SendAlarmList does through AlarmListTail.
void CqxProtocol::WriteReplyFrame(const RequestHeader& header, uint8_t code, bool withCrc, uint16_t* crc)
{
    const ReplyFrame r = MakeReply(header, code);
    uint8_t out[1 + sizeof r];
    uint32_t n = 0;
    if (RepliesHaveLeadByte())
        out[n++] = kReplyLeadByte;
    const uint32_t len = withCrc ? sizeof r : sizeof r - 2;
    std::memcpy(out + n, &r, len);
    Write(out, n + len);
    // Frames of the any-station identifier stay out of the trace.
    if (std::memcmp(header.station, kAnyStationId, kStationIdLength) != 0)
        TracePacket(kTraceSent, out, n + len, false);
    if (crc != nullptr)
        *crc = static_cast<uint16_t>(r.crcHigh << 8 | r.crcLow);
}

// Sends the whole list as two writes inside one RTS window: the reply without its CRC, then
// length, data, data CRC and the held-back reply CRC. RTS must stay on until the second write is
// done, or the list would be cut off on a keyed line.
void CqxProtocol::SendAlarmList(const RequestHeader& header, uint8_t code)
{
    const std::vector<uint8_t> apps = AlarmApps();
    const QxProtocolSettings s = CopyProtocolSettings();
    const uint32_t responseDelay = m_owner != nullptr ? m_owner->CopySettings().responseDelayMs : 0;
    SetAnnunciator(kAnnunciatorPoll);
    Delay(responseDelay);
    SetRts(true, s.keyOnDelayMs);
    uint16_t crc = 0;
    WriteReplyFrame(header, code, false, &crc);
    const std::string tail = AlarmListTail(AlarmListData(apps), crc);
    Write(reinterpret_cast<const uint8_t*>(tail.data()), static_cast<uint32_t>(tail.size()));
    if (std::memcmp(header.station, kAnyStationId, kStationIdLength) != 0)
        TracePacket(kTraceSent, reinterpret_cast<const uint8_t*>(tail.data()), static_cast<uint32_t>(tail.size()),
                    false);
    // Told to the apps only after both writes, so that an app does not take a list as sent before
    // its bytes were handed to the port.
    WriteAlarmApps(apps, kListSent, 0);
    SetRts(false, s.keyOffDelayMs);
    SetAnnunciator(kAnnunciatorIdle);
    m_session.SetState(kXStateAlarmList);
    m_session.EmptySpools();
}

// Handles both commands. An acknowledgement must carry the matching alarm count. In a poll the
// argument selects the action: 0 asks for the list, 255 acknowledges without a count, and 1 to 254
// is a search answered after a random wait.
void CqxProtocol::AlarmCommand(CqxSession& session, const RequestFrame& request, AccessLevel level)
{
    // Neither an answer nor a change for a request that proved no level.
    if (level < AccessRead)
        return;
    const uint8_t n = request.header.argument;
    const std::vector<uint8_t> apps = AlarmApps();
    if (request.header.command == kCmdAlarmAck) {
        // The sum is modulo 256, so counts of 200 and 100 are acknowledged by 44. On a mismatch
        // nothing is written and the alarms stay unacknowledged.
        if (AlarmCountSum(apps) == n) {
            WriteAlarmApps(apps, kAcknowledge, 0);
            session.SetState(0);
        }
        return;
    }
    if (request.header.command != kCmdExceptionPoll)
        return;
    const QxProtocolSettings s = CopyProtocolSettings();
    if (n == 0) {
        static const uint32_t kWaitMs[4] = {4000, 2000, 1000, 0};
        // Setting 0 waits longest (4000) and 3 not at all; larger values skip the wait instead of
        // reading past the table.
        if (s.answerDelay < 4)
            WaitStoppable(kWaitMs[s.answerDelay]);
        Purge(kPurgeRxClear);
        SendAlarmList(request.header, kReplyAccepted);
        return;
    }
    if (n == 255) {
        WriteAlarmApps(apps, kAcknowledge, 0);
        session.SetState(0);
        return;
    }
    // Broadcast search for devices with a report pending.
    if (!session.WaitForSync())
        return;
    // A search is answered only when no app reports by itself and at least one has a report
    // pending; otherwise the device stays silent.
    if (AnyReportsItself(apps) || PendingReportApp(apps) < 0)
        return;
    SetAnnunciator(kAnnunciatorSearch);
    static const uint8_t kBaudWeight[8] = {7, 4, 2, 1, 0, 0, 0, 0};
    const uint8_t baud = m_owner != nullptr ? m_owner->CopySettings().baudCode : 0;
    const uint32_t weight = baud < 8 ? kBaudWeight[baud] : 0;
    // Held in 64 bits so that the product with n cannot overflow before the shift.
    const uint64_t r = static_cast<uint32_t>(QxRandom());
    const uint32_t slots = static_cast<uint32_t>((r * n) >> 8) & 0xFF;
    // The random wait spreads the answers of several devices. With r = 128 and n = 10 there are
    // 1280 >> 8 = 5 slots; at baud code 0 the weight is 7, giving 5 * 9 * 10 = 450. Baud codes
    // from 4 up have weight 0 and so 20 per slot.
    WaitStoppable(slots * (weight + 2) * 10);
    // The search went to any station, so the reply carries this device's own identifier instead of
    // echoing the request's header.
    const RequestHeader own = OwnStationHeader();
    SetAnnunciator(kAnnunciatorPoll);
    Delay(m_owner != nullptr ? m_owner->CopySettings().responseDelayMs : 0);
    SetRts(true, s.keyOnDelayMs);
    WriteReplyFrame(own, kReplyPresent, true, nullptr);
    SetRts(false, s.keyOffDelayMs);
    session.SetState(0);
}
