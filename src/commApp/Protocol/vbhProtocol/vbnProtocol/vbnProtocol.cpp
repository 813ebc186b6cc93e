/*
 * Sends the Vb-Frame requests of the base class over a TCP connection that follows the target
 * named in the request. ExecuteRequest opens the right connection and leaves the attempts to the
 * base class. Write gathers output in m_out, and SetRts, which ReceiveHeader calls before it waits
 * for an answer, pushes it out. m_target names the connection in use and is emptied when that is
 * closed. Run creates the port and stays in the base class's poll loop.
 */
#include "commApp/Protocol/vbhProtocol/vbnProtocol/vbnProtocol.h"

#include <cstdio>
#include <cstring>

#include "commApp/CommApp.h"
#include "commApp/CommLock.h"
#include "commApp/Protocol/qxProtocol/QxFrames.h"
#include "qxBaseApp/RegConvert.h"
#include "qxCommon/TimeUtils.h"
#include "qxCommon/qxDebug.h"

namespace {

constexpr uint8_t kClientPriority = 26;
constexpr uint32_t kClientTimeoutMs = 1000;
constexpr uint16_t kDefaultTcpPort = 9999;
constexpr uint8_t kAnnunciateReceive = 92;

}  // namespace

CvbnProtocol::CvbnProtocol(CcommApp* owner, OSAL_FILE configFile) : CvbhProtocol(owner, configFile)
{
    SetUpClient(m_configLoaded);
}

CvbnProtocol::CvbnProtocol(CcommApp* owner, NoFiles) : CvbhProtocol(owner, NoFiles{})
{
    SetUpClient(true);
}

CvbnProtocol::~CvbnProtocol()
{
    // Stopped here and not left to the base destructor, because Run and the calls it makes use
    // m_out and m_target, which are gone once this destructor ends.
    Stop(true);
}

void CvbnProtocol::SetUpClient(bool configLoaded)
{
    m_out.reserve(kCoalesceBytes);
    if (m_owner == nullptr)
        return;
    AppLockHold lock(m_owner);
    CommSettings& s = m_owner->Settings();
    s.portType = PortTypeTcpClient;
    // Without a loaded configuration the client gets its own defaults, but a port name already set
    // is kept. With one, the stored values stand, except that a priority of 30 or more becomes 26.
    if (!configLoaded) {
        if (s.portName[0] == 0)
            std::snprintf(s.portName, sizeof s.portName, "000.000.000.000/%d", kDefaultTcpPort);
        s.priority = kClientPriority;
        s.timeoutMs = kClientTimeoutMs;
    } else if (s.priority >= 30) {
        s.priority = kClientPriority;
    }
}

int CvbnProtocol::GetPartNumber(char* out65)
{
    return FormatPartNumber(out65, kProtocolPartNumberBase + ProtocolVbClient, kRevision);
}

bool CvbnProtocol::SetProtocolCode(uint8_t code)
{
    return code == ProtocolVbClient;
}

void CvbnProtocol::GetStationIdText(const vbRequest&, char out10[10])
{
    std::memset(out10, ' ', 10);
    const char* id = m_owner != nullptr ? m_owner->GetDeviceId() : nullptr;
    if (id != nullptr)
        std::memcpy(out10, id, strnlen(id, 10));
}

void CvbnProtocol::Run()
{
    const CommSettings s = m_owner->CopySettings();
    SetPriority(s.priority);
    if (CreatePort(PortTypeTcpClient) == nullptr)
        return;
    SetPortClosed(false);
    ClearReconfigure();
    m_target.clear();
    PollLoop();
    ClosePort();
    m_target.clear();
}

int CvbnProtocol::Write(const uint8_t* data, uint32_t len)
{
    if (len == 0)
        return 0;
    // Flushing first also keeps the byte order when a piece larger than the buffer goes straight
    // to the port. A buffered piece reports its full length before it is sent, so a send error
    // shows up only at a later flush.
    if (m_out.size() + len > kCoalesceBytes && !Flush())
        return 0;
    if (len > kCoalesceBytes)
        return CvbhProtocol::Write(data, len);
    m_out.insert(m_out.end(), data, data + len);
    return static_cast<int>(len);
}

bool CvbnProtocol::Flush()
{
    if (m_out.empty())
        return true;
    const int n = CvbhProtocol::Write(m_out.data(), static_cast<uint32_t>(m_out.size()));
    const bool whole = n == static_cast<int>(m_out.size());
    m_out.clear();
    return whole;
}

void CvbnProtocol::SetRts(bool on, uint32_t delayMs)
{
    Flush();
    CvbhProtocol::SetRts(on, delayMs);
}

uint8_t CvbnProtocol::ReceiveHeader()
{
    SetAnnunciator(kAnnunciateReceive);
    SetRts(false, 0);
    SetReadTimeout(m_owner->CopySettings().timeoutMs);
    uint8_t h[sizeof(RequestHeader)];
    if (ReadBlock(h, sizeof h) != static_cast<int>(sizeof h))
        return vbTIMEOUT;
    TracePacket(kTraceReceived, h, sizeof h, false);
    return VbHeaderCrcOk(h) ? vbSUCCESS : vbCRCERR;
}

uint8_t CvbnProtocol::ExecuteRequest(VbRequestRecord& record, vbRequest& request)
{
    // Held from the connection check to the end of the exchange, so a request from another thread
    // can't switch the connection in between.
    std::lock_guard<std::recursive_mutex> g(m_exchangeLock);
    const std::string target(request.head.target, strnlen(request.head.target, kVbTargetLength));
    const bool keep = m_owner->CopySettings().keepLink != 0;
    if (!(!IsReconfigureRequested() && keep && IsPortReady() && target == m_target)) {
        if (IsPortReady())
            ClosePort();
        m_target.clear();
        ClearReconfigure();
        // Bytes still waiting were meant for the old connection and must not reach the new target.
        m_out.clear();
        // The port connects when its line is switched on.
        if (!OpenPort(target.c_str()) || !SetLinePower(true)) {
            ClosePort();
            // A failed run like any other: the request is next due at its
            // next time, not at once in the next cycle.
            m_engine.Counters().failedAttempts.fetch_add(1);
            m_engine.NoteFailedRun(record.state, vbNOCONNECT);
            const uint32_t now = GetLocalSeconds();
            // The time is stored only when a line is logged, so a target that keeps failing still
            // gives a new line once 300 s have passed.
            if (now - m_lastFailure.load() >= kConnectLogSeconds) {
                QX_LOCATION();
                PrintDebugString("Cannot connect to %.*s", static_cast<int>(kVbTargetLength), request.head.target);
                m_lastFailure.store(now);
            }
            if (!IsRegisterNull(&request.head.status))
                SetRegU8(&request.head.status, vbNOCONNECT);
            m_owner->OnRequestResult(&request, vbNOCONNECT);
            return vbNOCONNECT;
        }
        m_connections.fetch_add(1);
        m_target = target;
    }
    const uint8_t result = CvbhProtocol::ExecuteRequest(record, request);
    if (!keep || IsReconfigureRequested()) {
        ClosePort();
        m_target.clear();
    }
    return result;
}
