/*
 * Polls Modbus slaves over a TCP connection, with the base class's poll loop and its own framing.
 * Run opens the port and enters PollLoop, which calls back here: BeginCycle makes sure a port
 * exists, IsDue connects for a due request, SendRequest puts the MBAP header before the frame,
 * ReceiveResponse checks the answer's header, and EndCycle may drop the link. SendRequest has to
 * run before ReceiveResponse, because it stores the transaction id the answer is matched with. A
 * faulty answer closes the connection, so its leftover bytes cannot be read as the next answer.
 */
#include "commApp/Protocol/mbProtocol/mbhProtocol/mbClientProtocol.h"
#include "qxCommon/RegisterTypes.h"

#include <cstdio>
#include <cstring>

#include "commApp/CommApp.h"
#include "commApp/CommLock.h"
#include "qxPort/qxTcpPort.h"

namespace {

constexpr uint8_t kClientPriority = 26;
constexpr uint16_t kAnswerLengthLimit = 260;

}  // namespace

CmbClientProtocol::CmbClientProtocol(CcommApp* owner, OSAL_FILE configFile) : CmbhProtocol(owner, configFile)
{
    SetUpClient(m_configLoaded, false);
}

CmbClientProtocol::CmbClientProtocol(CcommApp* owner, const MbhBlockSpec* spec) : CmbhProtocol(owner, spec)
{
    SetUpClient(false, true);
}

CmbClientProtocol::~CmbClientProtocol()
{
    // Stopped here and not left to the base: after this body virtual calls reach CmbhProtocol's
    // versions, and a loop still running would lose the TCP framing.
    Stop(true);
}

void CmbClientProtocol::SetUpClient(bool configLoaded, bool fromSpec)
{
    if (m_owner == nullptr)
        return;
    AppLockHold lock(m_owner);
    CommSettings& s = m_owner->Settings();
    s.portType = PortTypeTcpClient;
    // The base constructor has run by now and may have set 27; without a loaded file, or with a
    // spec, 26 replaces it.
    if (fromSpec || !configLoaded || s.priority >= 30)
        s.priority = kClientPriority;
    if (!fromSpec && !configLoaded && s.portName[0] == 0)
        std::snprintf(s.portName, sizeof s.portName, "502");
}

bool CmbClientProtocol::SetProtocolCode(uint8_t code)
{
    // Only compares and stores nothing; the base version would take the serial codes and change
    // the owner's settings.
    return code == ProtocolModbusTcpClient;
}

int CmbClientProtocol::GetPartNumber(char* out65)
{
    return CmbhProtocol::GetPartNumber(out65);
}

int CmbClientProtocol::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (array == 0 && index == 26)
        return RegPutValue(out, access, static_cast<uint8_t>(IsPortReady() ? 1 : 0));
    if (array == 3 && index == 5) {
        // Stays all zero when there is no port or it is not a TCP one, so 3.5 then gives an empty
        // string.
        char text[65] = {};
        std::shared_ptr<CPort> port = GetPort();
        if (auto* tcp = dynamic_cast<CTcpPort*>(port.get()))
            std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(tcp->LocalPort()));
        return RegPut(out, access, text, sizeof text);
    }
    if (array == 2) {
        switch (index) {
        case 46: return RegPutValue(out, access, m_headerFails.load());
        case 47: return RegPutValue(out, access, m_tidMismatches.load());
        case 48: return RegPutValue(out, access, m_pidMismatches.load());
        case 49: return RegPutValue(out, access, m_lengthFaults.load());
        case 50: return RegPutValue(out, access, m_shortReads.load());
        default: break;
        }
    }
    return CmbhProtocol::RegisterGet(array, index, out, access);
}

int CmbClientProtocol::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (array == 2) {
        std::atomic<uint32_t>* c = nullptr;
        switch (index) {
        case 46: c = &m_headerFails; break;
        case 47: c = &m_tidMismatches; break;
        case 48: c = &m_pidMismatches; break;
        case 49: c = &m_lengthFaults; break;
        case 50: c = &m_shortReads; break;
        default: break;
        }
        if (c != nullptr) {
            c->store(ValueAt<uint32_t>(in));
            return 4;
        }
    }
    return CmbhProtocol::RegisterSet(array, index, in, access);
}

void CmbClientProtocol::ResetPortStatistics()
{
    for (auto* c : {&m_headerFails, &m_tidMismatches, &m_pidMismatches, &m_lengthFaults, &m_shortReads})
        c->store(0);
    CProtocol::ResetPortStatistics();
}

// The base Run stops for any code but the two serial ones, so the port is opened here and only
// PollLoop is shared.
void CmbClientProtocol::Run()
{
    const CommSettings s = m_owner->CopySettings();
    SetPriority(s.priority);
    if (CreatePort(PortTypeTcpClient) == nullptr || !OpenAppPort()) {
        m_engine.Counters().failedRuns.fetch_add(1);
        m_engine.Counters().slowCycles.fetch_add(1);
        return;
    }
    SetPortClosed(false);
    ClearReconfigure();
    PollLoop();
    CloseConnection();
}

void CmbClientProtocol::CloseConnection()
{
    if (std::shared_ptr<CPort> port = GetPort())
        port->SetPower(false);
}

void CmbClientProtocol::ApplyReconfigure()
{
    // Cleared first, so a request that comes in during the steps below stays set for the next
    // cycle.
    ClearReconfigure();
    CloseConnection();
    ConfigurePort();
}

bool CmbClientProtocol::BeginCycle()
{
    // Tested here as well as in the base, which would return false but leave the connection open.
    if (m_pollEnabled.load() == 0) {
        CloseConnection();
        return false;
    }
    if (!GetPort()) {
        if (CreatePort(PortTypeTcpClient) == nullptr || !OpenAppPort())
            return false;
    }
    return CmbhProtocol::BeginCycle();
}

void CmbClientProtocol::EndCycle(uint32_t startMs)
{
    if (m_owner->CopySettings().keepLink == 0)
        CloseConnection();
    CmbhProtocol::EndCycle(startMs);
}

bool CmbClientProtocol::IsDue(const MrbHeader& req, const RequestState& state, uint32_t now)
{
    // The schedule is asked first, so a cycle with nothing due makes no connection.
    if (!CmbhProtocol::IsDue(req, state, now))
        return false;
    if (IsPortReady())
        return true;
    std::shared_ptr<CPort> port = GetPort();
    if (port && port->SetPower(true) && port->IsReady())
        return true;
    m_engine.Counters().slowCycles.fetch_add(1);  // a connection that failed
    return false;
}

bool CmbClientProtocol::SendRequest(const uint8_t* frame, uint32_t len, bool)
{
    if (len > kMbFrameMax)
        return false;
    uint8_t out[sizeof(MbapHeader) + kMbFrameMax];
    // The cast keeps the low 16 bits: a count of 70000 gives id 4464.
    m_transaction = static_cast<uint16_t>(m_engine.Counters().runs.load());
    // The frame starts with the slave address and has no CRC; a 6-byte read request gives a length
    // field of 6.
    MbapWrite(out, MbapFields{m_transaction, 0, static_cast<uint16_t>(len)});
    std::memcpy(out + sizeof(MbapHeader), frame, len);
    const uint32_t n = static_cast<uint32_t>(sizeof(MbapHeader)) + len;
    Delay(m_owner->CopySettings().responseDelayMs);
    SetAnnunciator(126);
    if (ShouldStop() || Write(out, n) != static_cast<int>(n)) {
        m_engine.Counters().failedRuns.fetch_add(1);
        return false;
    }
    SetRts(false, 0);  // out now
    TracePacket(kTraceSent, out, n, false);
    return true;
}

void CmbClientProtocol::Fault(std::atomic<uint32_t>& counter)
{
    counter.fetch_add(1);
    CloseConnection();
    m_engine.Counters().failedRuns.fetch_add(1);
}

int CmbClientProtocol::ReceiveResponse(uint8_t* answer, uint32_t capacity, uint32_t)
{
    uint8_t header[sizeof(MbapHeader)];
    // 0 tells Transact that nothing was heard, while the -1 of the checks below means that
    // something came but is unusable.
    if (ReadBlock(header, sizeof header) != static_cast<int>(sizeof header)) {
        Fault(m_headerFails);
        return 0;
    }
    const MbapFields m = MbapRead(header);
    if (m.transaction != m_transaction) {
        Fault(m_tidMismatches);
        return -1;
    }
    if (m.protocol != 0) {
        Fault(m_pidMismatches);
        return -1;
    }
    if (m.length >= kAnswerLengthLimit) {
        Fault(m_lengthFaults);
        return -1;
    }
    // Capacity is tested before ReadBlock, so a length of 259 that passed the limit above still
    // cannot overrun the caller's buffer.
    if (m.length == 0 || m.length > capacity || ReadBlock(answer, m.length) != static_cast<int>(m.length)) {
        Fault(m_shortReads);
        return -1;
    }
    TracePacket(kTraceReceived, answer, m.length, false);
    return static_cast<int>(m.length);
}
