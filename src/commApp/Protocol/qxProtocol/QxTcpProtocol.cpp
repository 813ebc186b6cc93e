#include "commApp/Protocol/qxProtocol/QxTcpProtocol.h"

#include <cstdio>
#include <cstring>

#include "commApp/CommApp.h"
#include "commApp/CommLock.h"
#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/qxDebug.h"
#include "qxPort/qxTcpPort.h"
#include "osal/osal_time.h"
#include "sysApp/ServiceAnnounce.h"

namespace {

constexpr uint8_t kDefaultPriority = 7;
// A take that gave up sooner than this failed, it did not wait.
constexpr uint32_t kTakeRetryMs = 5;
constexpr const char* kAliasFile = "\\Alias.arm";
constexpr uint32_t kAliasWatchFilter = OSAL_NOTIFY_FILE_NAME | OSAL_NOTIFY_SIZE | OSAL_NOTIFY_LAST_WRITE;
// A larger file is not an alias table: never read into memory whole.
constexpr int64_t kAliasArmFileMax = 1024 * 1024;
constexpr uint8_t kDtuKind = 's';
constexpr uint8_t kDtuAnnouncer = 3;

}  // namespace

std::vector<AliasArmRow> ParseAliasArm(const uint8_t* bytes, uint32_t size)
{
    std::vector<AliasArmRow> rows;
    if (bytes == nullptr || size <= kAliasArmHead + sizeof(AliasArmRow) - 1 || bytes[0] != 3 || bytes[2] != 6)
        return rows;
    const uint32_t n = (size - kAliasArmHead) / sizeof(AliasArmRow);
    rows.resize(n);
    std::memcpy(rows.data(), bytes + kAliasArmHead, n * sizeof(AliasArmRow));
    return rows;
}

CqxTcpProtocol::CqxTcpProtocol(CcommApp* owner, OSAL_FILE configFile) : CqxProtocol(owner, DerivedProtocol{})
{
    if (m_owner != nullptr) {
        AppLockHold lock(m_owner);
        m_owner->Settings().portType = PortTypeTcpServer;
    }
    m_loaded = LoadConfig(configFile);
    if (m_owner != nullptr) {
        AppLockHold lock(m_owner);
        CommSettings& c = m_owner->Settings();
        if (m_loaded) {
            if (c.priority >= 30)
                c.priority = kDefaultPriority;
        } else {
            if (c.portName[0] == 0)
                std::snprintf(c.portName, sizeof c.portName, "9999");
            c.priority = kDefaultPriority;
        }
        m_settings.answerDelay = 3;
        // No aliases until register 8.9999 turns them on.
        m_settings.aliasFlags = 0;
    }
    m_skipStationCheck = true;
    ApplySessionTimeout();
    m_out.reserve(kTcpOutputBuffer);
}

CqxTcpProtocol::~CqxTcpProtocol()
{
    Stop(true);
    DirChanged(m_watch, "", false, 0);
}

bool CqxTcpProtocol::ReleaseFiles()
{
    DirChanged(m_watch, "", false, 0);
    return CqxProtocol::ReleaseFiles();
}

int CqxTcpProtocol::GetPartNumber(char* out65)
{
    return FormatPartNumber(out65, kQxTcpPartNumber, kQxPartRevision);
}

// ---- Run -----------------------------------------------------------------------------------

void CqxTcpProtocol::Run()
{
    if (m_owner == nullptr)
        return;
    if (CreatePort(PortTypeTcpServer) == nullptr)
        return;
    if (IsPortClosed()) {
        ClosePort();
        SetPortClosed(false);
    }
    // A port that cannot be opened: the thread calls Run again.
    if (!IsPortReady() && !OpenAppPort())
        return;
    // A settings write ends a pass so that the port is configured again:
    // that is done here at once, not at the next top of second, so hosts
    // that sent a request meanwhile are not kept waiting.
    for (;;) {
        if (IsReconfigureRequested())
            ConfigurePort();
        SetPriority(m_owner->CopySettings().priority);
        ClearReconfigure();
        if (GetMode() != ProtocolQxTcp) {
            RunTerminal();
            return;
        }
        RunPackets();
        if (!IsReconfigureRequested() || ShouldStop() || IsPortClosed() || !IsPortReady())
            return;
    }
}

void CqxTcpProtocol::RunPackets()
{
    ContextChanged();
    if (m_owner->GetAppDir() != nullptr)
        m_session.SetSpoolDir(m_owner->GetAppDir());
    // The port hands a connection over with a whole request only, and
    // takes it back when it has no next one while no exchange is open (an
    // open one waits for its host's next block as before).
    if (auto* server = dynamic_cast<CServerPort*>(GetPort().get()))
        server->SetRequestFramer(XRequestExtent, [this] {
            const uint8_t state = m_session.GetState();
            return state == 0 || state == kXStateBetween;
        });
    while (!HandlerShouldStop()) {
        // Takes a connection with a whole request (waits a while for one).
        const uint32_t start = OSAL_get_time_ms();
        if (SetLinePower(true)) {
            m_session.ServeRequests();
            SetLinePower(false);
        } else if (OSAL_DeltaTime(start) < kTakeRetryMs) {
            WaitTOS(0);  // the take failed at once: no spinning on it
        }
        m_session.EmptySpools();
    }
    // The port may outlive this pass (and this object): it asks no more.
    if (auto* server = dynamic_cast<CServerPort*>(GetPort().get()))
        server->SetRequestFramer(nullptr);
}

void CqxTcpProtocol::RunTerminal()
{
    // The terminal reads lines of text: no request framing.
    if (auto* server = dynamic_cast<CServerPort*>(GetPort().get()))
        server->SetRequestFramer(nullptr);
    m_direct.store(true);
    {
        AppLockHold lock(m_owner, kRegisterLockMs);
        m_owner->Settings().protocol = ProtocolQxTcp;
    }
    // A restart comes back in binary mode.
    m_owner->MarkSettingsChanged();
    m_idleTicks.store(0);
    RunTerminalLoop();
    FlushOutput();
    m_direct.store(false);
}

void CqxTcpProtocol::Tick()
{
    if (m_idleTicks.fetch_add(1) <= m_idleLimit.load())
        return;
    WriteText("\r\n-> Timeout!!");
    SetRts(false, 0);
    {
        AppLockHold lock(m_owner, kRegisterLockMs);
        m_owner->Settings().protocol = ProtocolQxTcp;
    }
    RequestReconfigure();
}

// ---- Modes -----------------------------------------------------------------------------------

int CqxTcpProtocol::SetMode(uint8_t mode)
{
    if (m_owner == nullptr || (mode != ProtocolTerminal && mode != ProtocolQxTcp))
        return 0;
    {
        AppLockHold lock(m_owner, kRegisterLockMs);
        if (m_owner->Settings().protocol == mode)
            return m_direct.load() ? 1 : 0;
        m_owner->Settings().protocol = mode;
    }
    RequestReconfigure();
    if (!IsProtocolThread())
        SetReadTimeout(1);
    return 1;
}

bool CqxTcpProtocol::KeepsRefusedMode(uint8_t code)
{
    return CqxProtocol::KeepsRefusedMode(code) || code == ProtocolQxTcp;
}

void CqxTcpProtocol::EnterCommandMode()
{
    {
        AppLockHold lock(m_owner, kRegisterLockMs);
        m_owner->Settings().protocol = ProtocolTerminal;
    }
    RequestReconfigure();
}

bool CqxTcpProtocol::IsLocalPort()
{
    // The System app of this program has no local-access option: a TCP
    // peer is never taken for a local link.
    return false;
}

bool CqxTcpProtocol::IsRemoteLine() { return false; }
bool CqxTcpProtocol::IsNetworkProtocol() { return true; }
void CqxTcpProtocol::ReportByException(uint8_t) {}
bool CqxTcpProtocol::SkipsStationCheck() { return m_skipStationCheck; }
bool CqxTcpProtocol::CheckSupply() { return false; }

void CqxTcpProtocol::ConnectionChanged()
{
    CqxProtocol::ConnectionChanged();
    m_out.clear();  // nothing of one peer's answer goes to another
}

// ---- Output --------------------------------------------------------------------------------

void CqxTcpProtocol::FlushOutput()
{
    if (m_out.empty())
        return;
    CProtocol::Write(m_out.data(), static_cast<uint32_t>(m_out.size()));
    m_out.clear();
}

int CqxTcpProtocol::Write(const uint8_t* data, uint32_t len)
{
    if (data == nullptr || len == 0)
        return 0;
    if (m_direct.load())
        return CProtocol::Write(data, len);
    if (m_out.size() + len > kTcpOutputBuffer) {
        FlushOutput();
        if (len > kTcpOutputBuffer)
            return CProtocol::Write(data, len);
    }
    m_out.insert(m_out.end(), data, data + len);
    return static_cast<int>(len);
}

int CqxTcpProtocol::WriteByte(uint8_t byte, bool verifyEcho)
{
    if (m_direct.load())
        return CProtocol::WriteByte(byte, verifyEcho);
    if (m_out.size() >= kTcpOutputBuffer)
        FlushOutput();
    m_out.push_back(byte);
    return 1;
}

void CqxTcpProtocol::SetRts(bool on, uint32_t)
{
    FlushOutput();
    if (std::shared_ptr<CPort> port = GetPort())
        port->SetRts(on, 0);
}

bool CqxTcpProtocol::SetLinePower(bool on) { return CProtocol::SetLinePower(on); }

// ---- DNS-SD ----------------------------------------------------------------------------------

void CqxTcpProtocol::AnnounceService()
{
    if (m_owner == nullptr)
        return;
    char name[65] = {};
    char partNumber[65] = {};
    m_owner->GetName(name);
    m_owner->GetPartNumber(partNumber);
    const CommSettings c = m_owner->CopySettings();
    const uint8_t appNo = m_owner->GetAppNo();
    const char* type = "_quorralix._tcp";
    if (c.option == kDtuKind) {
        if (appNo != kDtuAnnouncer)
            return;
        type = "_remotedtu._tcp";
    }
    char port[65] = {};
    std::snprintf(port, sizeof port, "%.64s", c.portName);
    // Other apps' registers: never with this app's lock held.
    AppLockReleased released(m_owner);
    auto systemText = [](uint16_t index, char* out65) {
        if (AppRegisterGet(0, 0, index, out65, 65) <= 0) {
            PrintDebugString("Unrecoginized registerGet for %d.%d.%d", 0, 0, index);
            out65[0] = 0;
        }
        out65[64] = 0;
    };
    char station[65] = {};
    char mac[65] = {};
    systemText(4, station);
    systemText(31, mac);
    char t[5][80];
    std::snprintf(t[0], sizeof t[0], "Model=%.50s", GetCurrentDeviceName());
    std::snprintf(t[1], sizeof t[1], "PN=%.50s", partNumber);
    std::snprintf(t[2], sizeof t[2], "StationID=%.50s", station);
    std::snprintf(t[3], sizeof t[3], "ResponseDelay=%u", static_cast<unsigned>(c.responseDelayMs));
    std::snprintf(t[4], sizeof t[4], "MAC=%.50s", mac);
    const char* txt[6] = {t[0], t[1], t[2], t[3], t[4], nullptr};
    PublishService(name, appNo, port, type, txt);
}

// ---- "\Alias.arm" ------------------------------------------------------------------------------

void CqxTcpProtocol::RefreshAliases()
{
    if ((RequestAliasFlags() & kAliasesOn) == 0) {
        m_alias.clear();
        m_aliasLoaded = false;
        return;
    }
    const char* dir = m_owner != nullptr ? m_owner->GetAppDir() : nullptr;
    if (dir == nullptr)
        return;
    const bool changed = DirChanged(m_watch, dir, true, kAliasWatchFilter);
    if (m_aliasLoaded && !changed)
        return;
    m_alias.clear();
    m_aliasLoaded = true;
    const std::string path = std::string(dir) + kAliasFile;
    const int64_t size = FileGetSize(path.c_str());
    if (size <= 0 || size > kAliasArmFileMax)
        return;
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (FileRead(path.c_str(), bytes.data(), static_cast<uint32_t>(size), 0) != static_cast<uint32_t>(size))
        return;
    m_alias = ParseAliasArm(bytes.data(), static_cast<uint32_t>(size));
}

const AliasArmRow* CqxTcpProtocol::FindAlias(const Register& reg) const
{
    for (const AliasArmRow& row : m_alias)
        if (row.asked == reg)
            return &row;
    return nullptr;
}

int CqxTcpProtocol::AliasRegisterType(const Register& reg)
{
    const AliasArmRow* row = FindAlias(reg);
    // A row names the register itself: the old-generation tables are not
    // applied on top of it.
    return row != nullptr ? PlainRegisterType(row->used) : CqxProtocol::AliasRegisterType(reg);
}

int CqxTcpProtocol::AliasRegisterSize(const Register& reg)
{
    const AliasArmRow* row = FindAlias(reg);
    return row != nullptr ? PlainRegisterSize(row->used) : CqxProtocol::AliasRegisterSize(reg);
}

int CqxTcpProtocol::AliasRegisterGet(const Register& reg, void* out, uint32_t capacity)
{
    const AliasArmRow* row = FindAlias(reg);
    return row != nullptr ? PlainRegisterGet(row->used, out, capacity) : CqxProtocol::AliasRegisterGet(reg, out, capacity);
}

int CqxTcpProtocol::AliasRegisterSet(const Register& reg, const void* in, uint32_t length)
{
    const AliasArmRow* row = FindAlias(reg);
    return row != nullptr ? PlainRegisterSet(row->used, in, length) : CqxProtocol::AliasRegisterSet(reg, in, length);
}

uint8_t CqxTcpProtocol::ReadRegisters(const uint8_t* head, SpoolBuffer& out)
{
    RefreshAliases();
    return CqxProtocol::ReadRegisters(head, out);
}

uint8_t CqxTcpProtocol::WriteRegisters(const uint8_t* record, uint32_t length)
{
    RefreshAliases();
    return CqxProtocol::WriteRegisters(record, length);
}
