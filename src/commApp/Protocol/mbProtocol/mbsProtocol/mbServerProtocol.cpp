/*
 * Serves Modbus requests over TCP by putting MBAP framing around the slave's request loop. Run
 * takes the port, hands a CServerPort the extent function, and enters the inherited ServeRequests,
 * which calls back into ReceiveFrame, SendFrame and FrameDone. ReceiveFrame keeps the ids of the
 * accepted header in members and SendFrame copies them into the reply, so a reply has to go out
 * before the next frame is read. Construction also settles the port type, the priority and a port
 * name no other app holds.
 */
#include "commApp/Protocol/mbProtocol/mbsProtocol/mbServerProtocol.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commApp/CommApp.h"
#include "commApp/CommLock.h"
#include "osal/osal_system.h"
#include "qxPort/qxTcpPort.h"

namespace {

constexpr uint8_t kServerPriority = 26;
constexpr const char* kDefaultPort = "502";

// A port number written as digits only (no '.', no host part).
bool IsPortNumber(const char* text)
{
    if (text == nullptr || *text == 0)
        return false;
    for (const char* p = text; *p != 0; ++p)
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

}  // namespace

std::string MbTcpDefaultPort()
{
    const char* setting = OSAL_getSetting("QX_MODBUS_TCP_PORT");
    // Five digits at most keep strtoul far from overflow. "70000" passes here but fails the range
    // test and gives "502"; "0502" comes back as "502" because the number is printed anew.
    if (IsPortNumber(setting) && std::strlen(setting) <= 5) {
        const unsigned long port = std::strtoul(setting, nullptr, 10);
        if (port >= 1 && port <= 65534)
            return std::to_string(port);
    }
    return kDefaultPort;
}

int32_t MbapRequestExtent(const uint8_t* data, uint32_t len)
{
    // 0 means that more bytes are needed. A header with length 6 is complete at the header size
    // plus 6 bytes; one byte fewer still gives 0.
    if (len < sizeof(MbapHeader))
        return 0;
    const MbapFields m = MbapRead(data);
    // The header alone counts as complete, so ReceiveFrame gets to read and refuse it instead of
    // the port waiting for a body whose length means nothing.
    if (m.protocol != 0 || m.length == 0 || m.length >= kMbapLengthLimit)
        return static_cast<int32_t>(sizeof(MbapHeader));
    const uint32_t whole = sizeof(MbapHeader) + m.length;
    return len < whole ? 0 : static_cast<int32_t>(whole);
}

CmbServerProtocol::CmbServerProtocol(CcommApp* owner, OSAL_FILE configFile) : CmbsProtocol(owner, configFile)
{
    SetUpServer(m_configLoaded);
}

CmbServerProtocol::CmbServerProtocol(CcommApp* owner) : CmbsProtocol(owner)
{
    SetUpServer(false);
}

CmbServerProtocol::~CmbServerProtocol()
{
    // Stopped here as well as in the base destructor: by the time that one runs, this class's
    // overrides and members are gone.
    Stop(true);
}

void CmbServerProtocol::SetUpServer(bool configLoaded)
{
    if (m_owner == nullptr)
        return;
    {
        AppLockHold lock(m_owner);
        CommSettings& s = m_owner->Settings();
        s.portType = PortTypeTcpServer;
        // Without a loaded file the base class has just set 27; this replaces it with 26.
        if (!configLoaded || s.priority >= 30)
            s.priority = kServerPriority;
    }
    SetDefaultPort();
}

void CmbServerProtocol::SetDefaultPort()
{
    char name[65] = {};
    // 64 bytes into a zeroed array of 65, so the name is terminated even when the field is full.
    std::memcpy(name, m_owner->CopySettings().portName, 64);
    const uint8_t me = m_owner->GetAppNo();
    std::string chosen;
    if (IsPortNumber(name)) {
        const uint8_t owner = m_owner->FindPortOwner(name);
        // A port held by this app itself is no conflict; only another app's claim turns the name
        // into "None".
        chosen = owner != 0 && owner != me ? "None" : name;
    } else {
        chosen = MbTcpDefaultPort();
        const uint8_t owner = m_owner->FindPortOwner(chosen.c_str());
        if (owner != 0 && owner != me)
            chosen = "None";
    }
    if (chosen != name)
        m_owner->StorePortName(chosen.c_str());
}

bool CmbServerProtocol::SetProtocolCode(uint8_t code)
{
    return code == ProtocolModbusTcpServer;
}

int CmbServerProtocol::GetPartNumber(char* out65)
{
    return CmbsProtocol::GetPartNumber(out65);
}

int CmbServerProtocol::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (array == 0 && index == 26) {
        uint8_t state = 0;
        // The shared pointer keeps the port object alive during the query even if the protocol
        // thread closes it meanwhile.
        std::shared_ptr<CPort> port = GetPort();
        if (port && port->IsReady())
            state = port->GetName().IsEmpty() ? 2 : 1;
        return RegPutValue(out, access, state);
    }
    if (array == 3 && index == 5) {
        char text[65] = {};
        std::shared_ptr<CPort> port = GetPort();
        // The cast gives null for a missing port too, and the text then stays empty.
        if (auto* server = dynamic_cast<CServerPort*>(port.get())) {
            const std::string peer = server->GetName().Narrow();
            if (!peer.empty())
                std::snprintf(text, sizeof text, "%s/%u", peer.c_str(), static_cast<unsigned>(server->PeerPort()));
        }
        return RegPut(out, access, text, sizeof text);
    }
    return CmbsProtocol::RegisterGet(array, index, out, access);
}

void CmbServerProtocol::ServerTexts(std::string* type, std::vector<std::string>* txt)
{
    ServiceTexts(type, txt);
    *type = "_modbus._tcp";
    const MbsConfig c = GetConfig();
    const CommSettings s = m_owner->CopySettings();
    // Model, PN, StationID, Timeout, ResponseDelay, RegisterFormat, MAC.
    std::vector<std::string> all;
    for (const std::string& t : *txt) {
        if (t.rfind("SlaveAddress=", 0) == 0)
            continue;
        // The two extra texts go in just before RegisterFormat, which keeps the order given above.
        if (t.rfind("RegisterFormat=", 0) == 0) {
            all.push_back("Timeout=" + std::to_string(c.timeoutMs));
            all.push_back("ResponseDelay=" + std::to_string(s.responseDelayMs));
        }
        all.push_back(t);
    }
    *txt = std::move(all);
}

void CmbServerProtocol::AnnounceService()
{
    std::string type;
    std::vector<std::string> txt;
    ServerTexts(&type, &txt);
    Publish(type, txt);
}

void CmbServerProtocol::RequestReconfigure()
{
    // Goes past CmbsProtocol's version, which would also wake the reader; ServeRequests finds the
    // mark at the top of a later round.
    CProtocol::RequestReconfigure();
}

void CmbServerProtocol::Run()
{
    const CommSettings s = m_owner->CopySettings();
    if (!TakeUpPort(PortTypeTcpServer, s.priority))
        return;
    if (auto* server = dynamic_cast<CServerPort*>(GetPort().get()))
        server->SetRequestFramer(MbapRequestExtent);
    m_receiveFailed = false;
    ServeRequests();
}

void CmbServerProtocol::Reconfigure()
{
    ClearReconfigure();
    // A ready port that accepts the settings stays open and is not counted in m_reopens.
    if (IsPortReady() && ConfigurePort())
        return;
    ClosePort();
    const bool open = OpenAppPort();
    m_reopens.fetch_add(1);
    if (!open)
        SetPortClosed(true);
}

uint32_t CmbServerProtocol::ReceiveFrame(uint8_t* buf)
{
    for (;;) {
        if (ShouldStop() || IsPortClosed())
            return 0;
        uint8_t header[sizeof(MbapHeader)];
        if (ReadBlock(header, sizeof header) != static_cast<int>(sizeof header)) {
            // Makes ServeRequests ask for a reconfigure and lengthen the next wait.
            m_receiveFailed = true;
            return 0;
        }
        const MbapFields m = MbapRead(header);
        // The comparison with m_bufSize keeps the body read below inside buf.
        if (m.protocol != 0 || m.length == 0 || m.length >= kMbapLengthLimit || m.length > m_bufSize) {
            // Not a request of ours: this connection waits, the next one is
            // served.
            SetLinePower(false);
            continue;
        }
        // The whole body, however the segments came (one read time-out);
        // a short body parks the connection in the port.
        if (ReadBlock(buf, m.length) != static_cast<int>(m.length))
            continue;
        // Taken only once the whole body is in, so the ids belong to the frame handed out.
        m_transaction = m.transaction;
        m_protocolId = m.protocol;
        return m.length;
    }
}

void CmbServerProtocol::SendFrame(uint8_t* buf, uint32_t len)
{
    uint8_t out[sizeof(MbapHeader) + kMbFrameMax];
    // out has room for the header and kMbFrameMax bytes, so a longer reply is dropped.
    if (len > kMbFrameMax)
        return;
    MbapWrite(out, MbapFields{m_transaction, m_protocolId, static_cast<uint16_t>(len)});
    std::memcpy(out + sizeof(MbapHeader), buf, len);
    Delay(m_owner->CopySettings().responseDelayMs);
    Write(out, static_cast<uint32_t>(sizeof(MbapHeader) + len));
    SetRts(false, 0);
    TracePacket(kTraceSent, out, static_cast<uint32_t>(sizeof(MbapHeader) + len), false);
}

void CmbServerProtocol::FrameDone()
{
    // ProcessFrame gets here for unanswered frames too, so those also free the server for the next
    // connection.
    if (m_owner->CopySettings().keepLink == 0)
        SetLinePower(false);
}
