/*
 * Runs the link of a communication app: a loop opens and configures the port, then hands it to the
 * handler of the current mode until a stop, a closed port or a reconfiguration ends that handler.
 * In packet mode a session serves the requests and calls back through three adapters, for its
 * bytes, its surroundings and the work itself. Register access works on the settings kept here
 * under the app's lock, and a change of mode asks for a reconfiguration so that the loop picks
 * another handler. On local links a monitor thread closes the port when the link drops.
 */
#include "commApp/Protocol/qxProtocol/QxProtocol.h"

#include "commApp/Protocol/qxProtocol/QxFileRequest.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commApp/CommApp.h"
#include "commApp/CommLock.h"
#include "commApp/Protocol/qxProtocol/QxReportSchedule.h"
#include "osal/osal_thread.h"
#include "osal/osal_time.h"
#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/qxFile.h"
#include "qxLog/qxAppLog.h"
#include "qxPort/qxTcpPort.h"
#include "qxSecurity/Security.h"
#include "sysApp/sysApp.h"

namespace {

constexpr const char* kSettingsFile = "\\Quorx.cfg";
constexpr uint32_t kSettingsPathMax = 64;
constexpr uint8_t kDefaultPriority = 7;
constexpr uint8_t kDefaultOption = '!';
constexpr uint8_t kModemInterface = 64;
constexpr uint32_t kRelayReadTimeoutMs = 60000;
constexpr uint8_t kRelayCommandUsb = 34;
constexpr uint8_t kRelayCommand = 33;
constexpr uint8_t kRelayDone = '#';
constexpr uint32_t kLowSupplySleepMs = 10000;
constexpr uint32_t kPortFailPauseMs = 100;
constexpr uint8_t kAnnunciatorOff = 255;
constexpr uint8_t kDisplayType = 2;
constexpr uint8_t kSystemApp = 0;

// Link state control codes of the local links.
constexpr uint32_t kCtlServiceLink = 41;
constexpr uint32_t kCtlUsbLink = 42;
constexpr uint32_t kCtlBtUartLink = 461;
constexpr uint32_t kCtlBtUartLink2 = 462;
// A change of the service link counts once read this often, 100 ms apart.
constexpr int kServiceLinkReadings = 10;

// The kinds index both kMonitorNames and m_monitors. A new kind needs a name at the same position,
// a larger record array and its own reading in MonitorLoop, where an unlisted kind falls to the
// default case.
enum MonitorKind { kMonitorService = 0, kMonitorUsb = 1, kMonitorBtUart = 2, kMonitorBtSerial = 3 };
constexpr const char* kMonitorNames[4] = {"MMI Disconnect", "USB Disconnect", "Bluetooth Uart Disconnect",
                                          "Bluetooth Serial Disconnect"};

std::mutex g_loaderLock;
std::string g_loaderAddress = kDeviceLoaderAddress;

// Returns a copy, so that RunRelay can open its connection without holding the lock while another
// thread sets a new address.
std::string LoaderAddress()
{
    std::lock_guard<std::mutex> g(g_loaderLock);
    return g_loaderAddress;
}

template <typename T>
T ReadValue(const void* in, const RegAccess& access)
{
    // Starting from zero matters when the caller supplies fewer bytes than T has: they fill the
    // front of v and the rest stays 0. A larger access.size is cut to the size of T.
    T v{};
    std::memcpy(&v, in, std::min<uint32_t>(sizeof v, access.size));
    return v;
}

void SetText(char* field, size_t size, const void* in, const RegAccess& access)
{
    // Clearing the whole field first keeps the tail of a longer old text out of the settings,
    // which SaveConfig writes as one block. At most size - 1 bytes are copied afterwards, so the
    // last byte remains the terminator even when the incoming text has none.
    std::memset(field, 0, size);
    const char* text = static_cast<const char*>(in);
    const size_t n = std::min<size_t>({size - 1, access.size, kRegTextMax});
    size_t i = 0;
    while (i < n && text[i] != 0)
        ++i;
    std::memcpy(field, text, i);
}

// Own-protocol codes whose refusal stays final: any other code goes on to
// the communication app, which changes to that protocol.
bool SerialFamily(uint8_t code)
{
    return code == ProtocolQxLocal || code == ProtocolQxRemote || code == ProtocolTerminal ||
           code == ProtocolSoftwareUpdateRelay;
}

}  // namespace

void SetDeviceLoaderAddress(const char* address)
{
    std::lock_guard<std::mutex> g(g_loaderLock);
    // Null goes back to the built-in address. A relay that is already running keeps the address it
    // copied at its start.
    g_loaderAddress = address != nullptr ? address : kDeviceLoaderAddress;
}

// ---- What the session needs of the protocol -----------------------------------------

class CqxProtocol::Env : public XSessionEnv {
public:
    explicit Env(CqxProtocol& p) : p_(p) {}

    void GetContext(XLinkContext& ctx) override { p_.FillContext(ctx); }
    bool ShouldStop() override
    {
        // A settings write asks for a reconfiguration; the request in hand
        // is answered first.
        return p_.ShouldStop() || p_.IsPortClosed() || !p_.IsPortReady() ||
               (p_.IsReconfigureRequested() && !p_.InRequest());
    }
    void SetAnnunciator(uint8_t code) override { p_.SetAnnunciator(code); }
    void Trace(uint32_t direction, const uint8_t* data, uint32_t len) override
    {
        p_.TracePacket(direction, data, len, false);
    }
    void CommLog(const char* line) override { p_.CommLogLine(line); }
    bool CommLogOn() override { return p_.CommLogOn(); }
    // The flag set here lets ShouldStop hold back a reconfiguration until the request in hand is
    // answered. A stop or a closed port is not held back by it.
    void SetActivity(bool on) override
    {
        p_.m_inRequest.store(on);
        if (p_.m_owner != nullptr)
            p_.m_owner->SetActivity(on);
    }
    void RequestServed(bool withError) override
    {
        p_.m_requests.fetch_add(1);
        if (withError)
            p_.m_errors.fetch_add(1);
    }
    // The reconfiguration request ends the session's work, so that Run sets the port up again. The
    // pause of 100 ms keeps a port that fails at once from turning this into a busy loop.
    void PortFailed() override
    {
        p_.RequestReconfigure();
        OSAL_sleep(kPortFailPauseMs);
    }
    void ConnectionChanged() override { p_.ConnectionChanged(); }

private:
    CqxProtocol& p_;
};

// The settings of one request (see m_requestSettings); nested scopes keep
// the outer copy.
class CqxProtocol::RequestScope {
public:
    // Copies the settings when this thread has no copy yet, and stores the thread id only after
    // that, because a matching id is what makes RequestAliasFlags and RequestSecurityMode read the
    // copy. A nested scope finds its own id, leaves outer_ false and so neither renews the copy
    // nor ends it.
    explicit RequestScope(CqxProtocol& p) : p_(p), tid_(OSAL_getCurrentTid()), outer_(p.m_requestTid.load() != tid_)
    {
        if (outer_) {
            p_.m_requestSettings = p_.CopyProtocolSettings();
            p_.m_requestTid.store(tid_);
        }
    }
    ~RequestScope()
    {
        if (outer_)
            p_.m_requestTid.store(0);
    }
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;

private:
    CqxProtocol& p_;
    int32_t tid_;
    bool outer_;
};

uint8_t CqxProtocol::RequestAliasFlags()
{
    // Within a request the copy answers, so a settings write halfway through does not change how
    // the rest of that request is treated. Another thread finds a foreign id and gets the current
    // value from a locked copy.
    if (m_requestTid.load() == OSAL_getCurrentTid())
        return m_requestSettings.aliasFlags;
    return CopyProtocolSettings().aliasFlags;
}

uint8_t CqxProtocol::RequestSecurityMode()
{
    if (m_requestTid.load() == OSAL_getCurrentTid())
        return m_requestSettings.securityMode;
    return CopyProtocolSettings().securityMode;
}

class CqxProtocol::Service : public XRequestService {
public:
    explicit Service(CqxProtocol& p) : p_(p) {}

    uint8_t CheckLogin(const XLoginRecord* login) override
    {
        RequestScope scope(p_);
        return p_.CheckLogin(login);
    }
    uint8_t ProcessRequest(XRequestInfo& info, SpoolBuffer& in, SpoolBuffer& out) override
    {
        RequestScope scope(p_);
        // Without control data there is no record type to go by, so the request is refused before
        // a handler is called. Single records and packets then take different ways, but the result
        // of both passes through Committed.
        if (info.control == nullptr)
            return XResultNotProcessable;
        if (info.control->type == kXTypeSingle)
            return Committed(p_.ProcessRecords(info, in, out));
        if (info.control->type == kXTypePacket)
            return Committed(p_.DispatchXPacket(info, in, out));
        return XResultNotProcessable;
    }
    uint8_t ExecuteDownload(XRequestInfo& info, SpoolBuffer& in, SpoolBuffer& out) override
    {
        // No copy here: a write of the protocol's own settings applies to
        // the records after it.
        if (info.control == nullptr)
            return XResultNotProcessable;
        // Changes the storage cannot keep are refused before any is made.
        if (!StorageTakesWrites())
            return XResultWriteFailed;
        if (info.control->type == kXTypeSingle)
            return Committed(p_.ExecuteWriteList(info, in, out));
        if (info.control->type == kXTypePacket)
            return Committed(p_.ExecutePacketDownload(info, in));
        return XResultNotProcessable;
    }
    uint8_t EnterCommandMode() override { return p_.EnterCommandModeChecked(); }
    void AlarmCommand(CqxSession& session, const RequestFrame& request, AccessLevel level) override
    {
        p_.AlarmCommand(session, request, level);
    }
    bool CompressAnswer(SpoolBuffer& out) override
    {
        return CompressOutBuff(p_.FileContext(0).appDir, out);
    }

private:
    // The answer to a request that wrote says done only once the changes
    // are stored (a kill right after it keeps them); a change the storage
    // did not take is answered as a failed write.
    static uint8_t Committed(uint8_t code)
    {
        // The commit runs first, whatever the code is, so records written ahead of a failing one
        // are stored too. A failed commit replaces just the code 0; a request that already failed
        // keeps its own code, which tells the host more.
        if (!CommitRegisterWrites() && code == 0)
            return XResultWriteFailed;
        return code;
    }

    CqxProtocol& p_;
};

// The session's byte channel: the protocol's own port operations, so that
// what a derived protocol does with its output (the TCP protocol gathers
// an answer into one write) applies to the session too.
class CqxProtocol::Channel : public XChannel {
public:
    explicit Channel(CqxProtocol& p) : p_(p) {}

    int ReadByte() override { return p_.ReadByte(); }
    int ReadBlock(uint8_t* buf, uint32_t len) override { return p_.ReadBlock(buf, len); }
    int Write(const uint8_t* data, uint32_t len) override { return p_.Write(data, len); }
    void SetReadTimeout(uint32_t ms) override { p_.SetReadTimeout(ms); }
    void SetRts(bool on, uint32_t delayMs) override { p_.SetRts(on, delayMs); }
    void Purge(uint32_t flags) override { p_.Purge(flags); }
    void Delay(uint32_t ms) override { p_.Delay(ms); }
    uint32_t GetConnectionId() override
    {
        // Holding a reference of its own keeps the port object alive through the call, even if
        // another thread closes the link meanwhile. The calls below do the same and answer 0 or do
        // nothing when there is no port.
        std::shared_ptr<CPort> port = p_.GetPort();
        return port ? port->GetConnectionId() : 0;
    }
    uint32_t TakeRequestBytes(uint8_t* buf, uint32_t max) override
    {
        std::shared_ptr<CPort> port = p_.GetPort();
        return port ? port->TakeRequestBytes(buf, max) : 0;
    }
    void ReturnRequestBytes(uint32_t connection, const uint8_t* buf, uint32_t len) override
    {
        if (std::shared_ptr<CPort> port = p_.GetPort())
            port->ReturnRequestBytes(connection, buf, len);
    }
    bool LeadByteOnReplies() override { return p_.RepliesHaveLeadByte(); }
    bool PurgeAfterError() override
    {
        std::shared_ptr<CPort> port = p_.GetPort();
        return port && port->GetPortType() == PortTypeSerial;
    }

private:
    CqxProtocol& p_;
};

// ---- Construction -------------------------------------------------------------------------

CqxProtocol::CqxProtocol(CcommApp* owner, OSAL_FILE configFile)
    : CProtocol(owner), m_env(std::make_unique<Env>(*this)), m_service(std::make_unique<Service>(*this)),
      m_channel(std::make_unique<Channel>(*this)), m_session(*m_channel, *m_env, *m_service)
{
    // The order counts: Construct clears the settings and sets the path that LoadConfig reads, the
    // defaults go in only if nothing was loaded, and the session timeout and Comm.log come last
    // because both take their values from the settings.
    Construct();
    m_loaded = LoadConfig(configFile);
    if (!m_loaded) {
        ApplyDefaults();
    } else if (m_owner != nullptr) {
        AppLockHold lock(m_owner);
        // Keeps the loaded priority within 0 to 29: a stored 29 stays, a stored 30 becomes 7.
        if (m_owner->Settings().priority > 29)
            m_owner->Settings().priority = kDefaultPriority;
    }
    PrepareAliases(m_loaded);
    ApplySessionTimeout();
    RotateCommLog();
}

CqxProtocol::CqxProtocol(CcommApp* owner, DerivedProtocol)
    : CProtocol(owner), m_env(std::make_unique<Env>(*this)), m_service(std::make_unique<Service>(*this)),
      m_channel(std::make_unique<Channel>(*this)), m_session(*m_channel, *m_env, *m_service)
{
    // Unlike the other constructor this one reads no file and applies no defaults, so m_settings
    // is still zero throughout when it returns. Of the app's settings it touches just the
    // character format.
    Construct();
    if (m_settingsPath.size() > kSettingsPathMax)
        m_settingsPath.resize(kSettingsPathMax);
    if (m_owner != nullptr) {
        AppLockHold lock(m_owner);
        CommSettings& s = m_owner->Settings();
        s.dataBits = 8;
        s.parity = 0;
        s.stopBits = 1;
    }
}

void CqxProtocol::Construct()
{
    m_security = std::make_unique<CSecurity>();
    // ApplyDefaults fills only part of the structure; the fields it leaves out, such as the
    // schedule and the overrides, get their 0 from here.
    std::memset(&m_settings, 0, sizeof m_settings);
    // The reports' back-off differs from device to device.
    std::srand(GetLocalSeconds());
    if (m_owner != nullptr) {
        m_settingsPath = m_owner->MakeAppPath(kSettingsFile);
        if (const char* dir = m_owner->GetAppDir())
            m_session.SetSpoolDir(dir);
    }
    // A monitor thread is handed nothing but a pointer to its record, so the owner and the kind
    // must be filled in before OpenPort can start one.
    for (int k = 0; k < 4; ++k) {
        m_monitors[k].self = this;
        m_monitors[k].kind = k;
    }
}

CqxProtocol::~CqxProtocol()
{
    // The monitors work on members of this object, so they have to be ended before those are
    // destroyed. Setting m_portClosing first lets a monitor leave its loop by itself instead of
    // being waited for.
    Stop(true);
    m_portClosing.store(true);
    StopMonitors();
    DirChanged(m_sharedWatch, kSharedDir, false, 0);
    // The session's spools delete their files with them.
    if (m_security)
        m_security->LogOut();
}

void CqxProtocol::ApplyDefaults()
{
    const uint8_t mode = GetMode();
    if (m_owner == nullptr)
        return;
    AppLockHold lock(m_owner);
    CommSettings& c = m_owner->Settings();
    c.dataBits = 8;
    c.parity = 0;
    c.stopBits = 1;
    QxProtocolSettings& s = m_settings;
    // The values depend on the mode. A local line leaves the app's baud code as it is, the relay
    // sets nothing but baud code 7, and the remaining modes get the longer key and request times
    // of a remote line.
    if (mode == ProtocolQxLocal) {
        s.keyOnDelayMs = 100;
        s.keyOffDelayMs = 0;
        s.powerUpDelayMs = 0;
        s.answerDelay = 3;
        s.requestTimeoutSec = 3;
        s.connectTimeoutSec = 0;
    } else if (mode == ProtocolSoftwareUpdateRelay) {
        c.baudCode = 7;
    } else {
        c.baudCode = 3;
        s.keyOnDelayMs = 420;
        s.keyOffDelayMs = 40;
        s.powerUpDelayMs = 80;
        s.answerDelay = 2;
        s.requestTimeoutSec = 15;
        s.connectTimeoutSec = 1;
        c.linePowerMode = 1;
    }
    c.priority = kDefaultPriority;
    c.option = kDefaultOption;
    ContextChanged();
}

// ---- Settings file --------------------------------------------------------------------------

bool CqxProtocol::LoadConfig(OSAL_FILE file)
{
    // The file is read into a local copy and put into m_settings in one step under the lock, so
    // another thread sees either the old settings or the new ones. Since the copy starts at zero,
    // a shorter file leaves its missing fields 0.
    QxProtocolSettings s{};
    bool loaded = false;
    OSAL_FILE f = m_settingsPath.empty() ? OSAL_INVALID_FILE : FileOpen(m_settingsPath.c_str());
    if (FileHandleValid(f)) {
        FileRead(f, &s, sizeof s, 0);
        FileClose(f);
        loaded = true;
    } else {
        if (m_owner != nullptr) {
            AppLockHold lock(m_owner);
            // If the older layout is found next, this 0 stays, as the constructor's range check
            // lets it pass. If nothing is found, ApplyDefaults replaces it with 7.
            m_owner->Settings().priority = 0;
        }
        // The older layout: the settings follow the app's own in its file.
        if (FileHandleValid(file)) {
            FileRead(file, &s, sizeof s, kOldSettingsOffset);
            loaded = true;
        }
    }
    if (!loaded)
        return false;
    // The bytes of a file need not hold a terminator, and ExpandModemText reads up to one, so the
    // last byte of both strings is forced to 0.
    s.dialString[sizeof s.dialString - 1] = 0;
    s.initString[sizeof s.initString - 1] = 0;
    if (m_owner != nullptr) {
        AppLockHold lock(m_owner);
        m_settings = s;
    } else {
        m_settings = s;
    }
    ContextChanged();
    return true;
}

bool CqxProtocol::SaveConfig(OSAL_FILE)
{
    if (m_settingsPath.empty())
        return false;
    // The settings are copied first and the app's lock is then given up for the write, so slow
    // storage does not hold up other users of the lock. The file argument is unused: the settings
    // go to a file of their own.
    const QxProtocolSettings copy = CopyProtocolSettings();
    AppLockReleased released(m_owner);
    // Replaced whole: a crash leaves the old file or the new one.
    return FileWriteAtomic(m_settingsPath.c_str(), &copy, sizeof copy);
}

bool CqxProtocol::ReleaseFiles()
{
    DirChanged(m_sharedWatch, kSharedDir, false, 0);
    return false;
}

// Copies the whole structure under the lock, so its fields belong together and the caller can go
// on using them while registers are written. RegisterGet and RegisterSet use m_settings directly
// instead, because their caller already holds the lock.
QxProtocolSettings CqxProtocol::CopyProtocolSettings()
{
    if (m_owner == nullptr)
        return m_settings;
    AppLockHold lock(m_owner, kRegisterLockMs);
    return m_settings;
}

uint8_t CqxProtocol::GetMode()
{
    return m_owner != nullptr ? m_owner->CopySettings().protocol : static_cast<uint8_t>(ProtocolNone);
}

void CqxProtocol::ApplySessionTimeout()
{
    uint32_t seconds = CopyProtocolSettings().sessionTimeoutSec;
    // 0 selects the session default; the setting itself stays 0.
    if (m_security)
        m_security->SetSessionTimeout(seconds);
}

// ---- "Comm.log" -------------------------------------------------------------------------------

void CqxProtocol::RotateCommLog()
{
    if (m_owner == nullptr || m_owner->GetAppDir() == nullptr)
        return;
    const uint16_t capacity = CopyProtocolSettings().commLogCapacity;
    const std::string dir = m_owner->GetAppDir();
    const std::string log = dir + "\\Comm.log";
    const std::string bak = dir + "\\Comm.bak";
    std::lock_guard<std::mutex> g(m_commLogLock);
    // The old writer is dropped before its file is moved or deleted. CommLogLine takes the same
    // lock, so a line goes to the old log, to the new one or, with logging off, nowhere.
    m_commLog.reset();
    m_commLogOn.store(false);
    // RegisterSet gets here with the app's lock held; it is given up while the files are moved and
    // created.
    AppLockReleased released(m_owner);
    FileDelete(bak.c_str());
    // With a capacity, Comm.log becomes Comm.bak in place of the previous backup and a new log
    // begins. With 0 both files are deleted and logging stays off.
    if (capacity != 0) {
        if (FileExists(log.c_str()))
            FileMove(log.c_str(), bak.c_str());
        m_commLog = std::make_unique<CqxAppLog>(NVX_String(dir.c_str()), NVX_String(L"Comm.log"), capacity);
        m_commLog->Resize(capacity);
        m_commLogOn.store(true);
    } else {
        FileDelete(log.c_str());
    }
}

void CqxProtocol::CommLogLine(const char* line)
{
    std::lock_guard<std::mutex> g(m_commLogLock);
    if (m_commLog)
        m_commLog->Write(line);
}

void CqxProtocol::CommLogFormat(const char* format, ...)
{
    // Testing first saves the formatting while the log is off. The log can still go away before
    // the line is written, which is why CommLogLine looks again under the lock. Longer text is cut
    // to 95 characters by the buffer.
    if (!CommLogOn())
        return;
    char line[96];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    CommLogLine(line);
}

// ---- Context of a request ------------------------------------------------------------------

void CqxProtocol::FillContext(XLinkContext& ctx)
{
    // Taken before the build: a change during it shows as another version.
    const uint32_t version = m_contextVersion.load();
    // The settings part is rebuilt only when the version has moved. If a write raises it from 7 to
    // 8 during the build, the result is kept as version 7, so the next call sees 8 and builds
    // again.
    if (version != m_keptVersion) {
        BuildSettingsContext(m_keptContext);
        m_keptVersion = version;
    }
    ctx = m_keptContext;

    // Rights follow the switch, the codes and the identifier at once.
    std::memset(ctx.station, 0, sizeof ctx.station);
    // With the check skipped the identifier stays zero and the register is not read.
    if (!ctx.skipStationCheck) {
        char id[kRegValueMax] = {};
        AppRegisterGet(kSystemApp, 0, 4, id, sizeof id);
        std::memcpy(ctx.station, id, kStationIdLength);
    }
    if (CsysApp* sys = GetSysApp()) {
        ctx.access.switchOn = sys->ReadSecuritySwitch() != 0;
        char code[5];
        sys->GetReadSecurityCode(code);
        std::memcpy(ctx.access.level1Code, code, kSecurityCodeLength);
        sys->GetWriteSecurityCode(code);
        std::memcpy(ctx.access.level2Code, code, kSecurityCodeLength);
        std::memset(code, 0, sizeof code);
    }
}

void CqxProtocol::BuildSettingsContext(XLinkContext& ctx)
{
    const QxProtocolSettings s = CopyProtocolSettings();
    const CommSettings c = m_owner != nullptr ? m_owner->CopySettings() : CommSettings{};
    const bool remote = IsRemoteLine();
    const bool network = IsNetworkProtocol();

    ctx = XLinkContext{};
    ctx.skipStationCheck = SkipsStationCheck();
    ctx.access.securityMode = s.securityMode;
    ctx.access.localPort = IsLocalPort();

    ReceiveTimeoutInputs in;
    in.requestTimeoutSec = s.requestTimeoutSec;
    in.scheduleMode = s.scheduleMode;
    // Only a remote line has a listen period; the 0 given for other lines also enters both receive
    // timeouts below.
    in.listenPeriodSec = remote ? ListenPeriodFor(s.answerDelay) : 0;
    in.baudCode = c.baudCode;
    in.powerUpDelayMs = s.powerUpDelayMs;
    in.modem = c.interfaceMode == kModemInterface;
    in.network = network;
    ctx.receiveTimeoutMs = ReceiveTimeoutMs(in, false);
    ctx.firstWaitMs = ReceiveTimeoutMs(in, true);
    const uint32_t portTimeout = c.timeoutMs != 0 ? c.timeoutMs : 1000;
    ctx.blockTimeoutMs = portTimeout;
    // On a remote line the wait for synchronisation outlasts the listen period by one second, so a
    // period of 2 s gives 3000 ms. Elsewhere it is the port's own timeout, which counts as 1000 ms
    // when set to 0.
    ctx.syncTimeoutMs = remote ? (in.listenPeriodSec + 1) * 1000 : portTimeout;
    ctx.responseDelayMs = c.responseDelayMs;
    ctx.keyOnDelayMs = s.keyOnDelayMs;
    ctx.keyOffDelayMs = s.keyOffDelayMs;
    ctx.windowOverride = s.windowOverride;
    ctx.blockOverride = s.blockOverride;
    ctx.portKindCode = GetPortKindCode();
    ctx.network = network;
}

void CqxProtocol::RequestReconfigure()
{
    // The kept context also depends on the port and the mode, through IsLocalPort and
    // GetPortKindCode for example, so it is marked stale even if no field of m_settings has
    // changed.
    ContextChanged();
    CProtocol::RequestReconfigure();
}

// ---- Registers -----------------------------------------------------------------------------

int CqxProtocol::RegisterType(uint8_t array)
{
    // This table, RegisterSize and the two access methods have to agree on each array. Array 1,
    // for instance, is a 16-bit type here, 2 bytes in RegisterSize, a uint16_t in RegisterGet, and
    // a write to it returns 2.
    switch (array) {
    case 0: return RegTypeUCHAR;
    case 1: return RegTypeUINT;
    case 2: return RegTypeULONG;
    case 3: return RegTypeSTRING;
    case 8: return RegTypeSINT;
    case 9: case 10: case 12: case 13: return RegTypeUCHAR;
    case 11: case 14: return RegTypeUINT;
    case 15: return RegTypeSTRING;
    case kProtocolHookArray: return RegTypePointer;
    default: return RegTypeInvalid;
    }
}

int CqxProtocol::RegisterSize(uint8_t array)
{
    switch (array) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 4;
    // 64 characters and the terminator, matching the text buffer in RegisterGet.
    case 3: return 65;
    case 8: return 2;
    case 9: case 10: case 12: case 13: return 1;
    case 11: case 14: return 2;
    case 15: return 65;
    case kProtocolHookArray: return 4;
    default: return 0;
    }
}

int CqxProtocol::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (out == nullptr)
        return 0;
    const QxProtocolSettings& s = m_settings;  // the app's lock is held by the caller
    // The local value has the width of the array's type, since that is what RegPutValue is given.
    // A result of 0 means that the register is not handled here. The mode, 0.6, can be written
    // through RegisterSet but is not read through this method.
    switch (array) {
    case 0: {
        uint8_t v = 0;
        switch (index) {
        case 7: v = s.answerDelay; break;
        case 8: v = s.requestTimeoutSec; break;
        case 9: v = s.scheduleMode; break;
        case 10: v = s.retryLimit; break;
        case 16: v = s.ignoreModemAnswers; break;
        case 37: v = s.securityMode; break;
        default: return 0;
        }
        return RegPutValue(out, access, v);
    }
    case 1: {
        uint16_t v = 0;
        switch (index) {
        case 0: v = s.powerUpDelayMs; break;
        case 1: v = s.keyOnDelayMs; break;
        case 2: v = s.keyOffDelayMs; break;
        case 5: v = s.connectTimeoutSec; break;
        case 6: v = s.hangupTimeoutSec; break;
        case 12: v = s.windowOverride; break;
        case 13: v = s.blockOverride; break;
        case 15: v = s.commLogCapacity; break;
        default: return 0;
        }
        return RegPutValue(out, access, v);
    }
    case 2: {
        uint32_t v = 0;
        switch (index) {
        case 0: v = s.windowStart; break;
        case 1: v = s.windowEnd; break;
        case 2: v = s.slotInterval; break;
        case 3: v = s.slotLength; break;
        // Both counters are atomics outside the settings, because Env raises them without the
        // app's lock. SaveConfig therefore does not store them.
        case 4: v = m_requests.load(); break;
        case 5: v = m_errors.load(); break;
        case 15: v = s.sessionTimeoutSec; break;
        default: return 0;
        }
        return RegPutValue(out, access, v);
    }
    case 3: {
        char text[65] = {};
        switch (index) {
        case 0:
            if (m_owner != nullptr && m_owner->GetAppDir() != nullptr)
                std::snprintf(text, sizeof text, "%s", m_owner->GetAppDir());
            break;
        case 1: std::snprintf(text, sizeof text, "%.64s", s.dialString); break;
        case 2: std::snprintf(text, sizeof text, "%.64s", s.initString); break;
        default: return 0;
        }
        return RegPut(out, access, text, sizeof text);
    }
    case 8: case 9: case 10: case 11: case 12: case 13: case 14: case 15:
        return AliasTableGet(array, index, out, access);
    default:
        return 0;
    }
}

int CqxProtocol::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (in == nullptr)
        return 0;
    QxProtocolSettings& s = m_settings;  // the app's lock is held by the caller
    // Under the lock a context build copies with: it sees this write.
    ContextChanged();
    // A result above 0 is the size of the register taken: 1, 2, 4 or 65. 0 means that it is not
    // handled here, and -1 that a mode was refused for good.
    switch (array) {
    case 0: {
        const uint8_t v = ReadValue<uint8_t>(in, access);
        switch (index) {
        case 6:
            // Terminal mode refused for security gives -1 and the matter ends there. A code that
            // SetMode does not know and that is outside the own family gives 0, which leaves it to
            // the caller.
            if (SetMode(v) != 0)
                return 1;
            return KeepsRefusedMode(v) ? -1 : 0;
        case 7: s.answerDelay = v; break;
        case 8: s.requestTimeoutSec = v; break;
        case 9: s.scheduleMode = v; break;
        case 10: s.retryLimit = v; break;
        case 16: s.ignoreModemAnswers = v; break;
        case 37:
            // User log-in needs a valid security file.
            s.securityMode = v != 0 && !CSecurity::IsSecurityFileValid() ? 0 : v;
            break;
        default: return 0;
        }
        return 1;
    }
    case 1: {
        const uint16_t v = ReadValue<uint16_t>(in, access);
        switch (index) {
        case 0: s.powerUpDelayMs = v; break;
        case 1: s.keyOnDelayMs = v; break;
        case 2: s.keyOffDelayMs = v; break;
        case 5: s.connectTimeoutSec = v; break;
        case 6: s.hangupTimeoutSec = v; break;
        case 12: s.windowOverride = v; break;
        case 13: s.blockOverride = v; break;
        case 15:
            // Stored before the call, because RotateCommLog reads the capacity back from the
            // settings. The session timeout below follows the same order.
            s.commLogCapacity = v;
            RotateCommLog();
            break;
        default: return 0;
        }
        return 2;
    }
    case 2: {
        const uint32_t v = ReadValue<uint32_t>(in, access);
        switch (index) {
        case 0: s.windowStart = v; break;
        case 1: s.windowEnd = v; break;
        case 2: s.slotInterval = v; break;
        case 3: s.slotLength = v; break;
        case 4: m_requests.store(v); break;
        case 5: m_errors.store(v); break;
        case 15:
            s.sessionTimeoutSec = v;
            ApplySessionTimeout();
            break;
        default: return 0;
        }
        return 4;
    }
    case 3:
        switch (index) {
        case 1: SetText(s.dialString, sizeof s.dialString, in, access); return 65;
        case 2: SetText(s.initString, sizeof s.initString, in, access); return 65;
        default: return 0;  // 3.3 (the port name) is the app's: it closes the port, Run reopens it
        }
    case 8: case 9: case 10: case 11: case 12: case 13: case 14: case 15:
        return AliasTableSet(array, index, in, access);
    case kProtocolHookArray:
        return TraceHookSet(in, access);
    default:
        return 0;
    }
}

int CqxProtocol::GetPartNumber(char* out65)
{
    if (out65 == nullptr)
        return 0;
    const uint8_t mode = GetMode();
    uint32_t number = 0;
    // The port is asked before the other modes, so a local link reports the local number even
    // while it runs packets or the terminal.
    if (mode == ProtocolQxLocal || IsLocalPort())
        number = kQxLocalPartNumber;
    else if (mode == ProtocolQxRemote)
        number = kQxRemotePartNumber;
    else if (mode == ProtocolTerminal)
        number = kQxTerminalPartNumber;
    else
        return static_cast<int>(std::strlen(out65));
    return FormatPartNumber(out65, number, kQxPartRevision);
}

// ---- Modes --------------------------------------------------------------------------------

int CqxProtocol::SetMode(uint8_t mode)
{
    if (m_owner == nullptr)
        return 0;
    // The result is 1 when the mode is now set or already was, and 0 when it is refused. Codes
    // outside the four listed here are refused without touching the settings.
    switch (mode) {
    case ProtocolQxLocal:
    case ProtocolQxRemote:
        break;
    case ProtocolTerminal: {
        const uint8_t security = CopyProtocolSettings().securityMode;
        CsysApp* sys = GetSysApp();
        const bool switchOn = sys != nullptr && sys->ReadSecuritySwitch() != 0;
        // Security mode 1 rules the terminal out altogether, mode 2 only while the security switch
        // is on. With the switch off, or without a system app to ask, mode 2 lets it through.
        if (security == 1 || (security == 2 && switchOn))
            return 0;
        break;
    }
    case ProtocolSoftwareUpdateRelay: {
        AppLockHold lock(m_owner, kRegisterLockMs);
        // Tested here as well as below, so that repeating the request during a relay does not
        // overwrite a baud code set since.
        if (m_owner->Settings().protocol == ProtocolSoftwareUpdateRelay)
            return 1;
        m_owner->Settings().baudCode = 7;
        break;
    }
    default:
        return 0;
    }
    {
        AppLockHold lock(m_owner, kRegisterLockMs);
        // A mode that is already set is accepted without a reconfiguration, so a host writing the
        // same value again does not interrupt the link.
        if (m_owner->Settings().protocol == mode)
            return 1;
        m_owner->Settings().protocol = mode;
    }
    RequestReconfigure();
    // A read waiting on the protocol thread returns, so Run changes handler.
    if (!IsProtocolThread())
        SetReadTimeout(1);
    return 1;
}

void CqxProtocol::EnterCommandMode()
{
    // Bypasses the tests of SetMode. A host's request comes through EnterCommandModeChecked, which
    // asks for the right first; RunRelay calls this directly to leave relay mode. The session
    // still answers the request in hand before the handler changes.
    if (m_owner != nullptr) {
        AppLockHold lock(m_owner, kRegisterLockMs);
        m_owner->Settings().protocol = ProtocolQxLocal;
    }
    RequestReconfigure();
}

uint8_t CqxProtocol::EnterCommandModeChecked()
{
    // In the user log-in modes every request has level 2: the user's right
    // to change this app decides.
    if (m_owner != nullptr && !AllowApp(m_owner->GetAppNo(), kSecurityWrite))
        return XResultAccess;
    SecurityLog("Enter Command Mode");
    EnterCommandMode();
    return 0;
}

bool CqxProtocol::IsLocalPort()
{
    std::shared_ptr<CPort> port = GetPort();
    // Without a port the answer is no, and since IsNetworkProtocol is false in this class,
    // IsRemoteLine then says yes. Callers that need a port have to test for it themselves.
    if (!port || port->IsNetwork())
        return false;
    return port->IsCom0() || port->IsUsbLink() || port->GetPortType() == PortTypeBtSerial || port->IsBluetoothUart();
}

bool CqxProtocol::KeepsRefusedMode(uint8_t code) { return SerialFamily(code); }

void CqxProtocol::ConnectionChanged()
{
    ContextChanged();
    // A user logged in for one peer is never another's.
    if (m_security && m_security->IsLoggedIn())
        m_security->LogOut();
}

// ---- Register access of host records ------------------------------------------------------

int CqxProtocol::GetAppRegisterType(uint8_t app, uint8_t array, uint16_t index)
{
    return AppRegisterGetType(app, array, index);
}


bool CqxProtocol::RepliesHaveLeadByte()
{
    std::shared_ptr<CPort> port = GetPort();
    return port && !port->IsNetwork() && !port->IsUsbLink();
}

bool CqxProtocol::IsRemoteLine() { return !IsLocalPort() && !IsNetworkProtocol(); }
bool CqxProtocol::IsNetworkProtocol() { return false; }
bool CqxProtocol::SkipsStationCheck() { return IsLocalPort(); }

uint8_t CqxProtocol::GetPortKindCode()
{
    std::shared_ptr<CPort> port = GetPort();
    // 183 stands both for no port and for a port that none of the tests below recognises. The code
    // goes into the session's context and, through MonitorLoop, to the annunciator of a link that
    // is up.
    if (!port)
        return 183;
    if (port->IsNetwork())
        return 'n';
    if (port->IsCom0())
        return 'L';
    if (port->IsUsbLink())
        return 'u';
    if (port->IsBluetoothUart() || port->GetPortType() == PortTypeBtSerial)
        return 'b';
    return 183;
}

bool CqxProtocol::CheckSupply()
{
    if (!IsRemoteLine())
        return false;
    const float supply = GetSupplyVoltage(m_owner);
    const float threshold = GetRegFloat(kSystemApp, 10, 2);
    // With a threshold of 11.0 a supply of 11.5 goes on and 10.5 or 11.0 counts as low. A reading
    // of exactly 0 is not taken as low, so it does not shut the line down.
    if (supply == 0.0f || supply > threshold)
        return false;
    SetAnnunciator(kAnnunciatorOff);
    SetLinePower(false);
    // The 10 s pass in steps of 100 ms, so a stop is noticed quickly. The true returned afterwards
    // makes RunPackets skip serving and test the supply again.
    for (uint32_t waited = 0; waited < kLowSupplySleepMs && !ShouldStop(); waited += 100)
        OSAL_sleep(100);
    return true;
}

// ---- Port operations ----------------------------------------------------------------------

bool CqxProtocol::OpenPort(const char* name)
{
    if (!CProtocol::OpenPort(name))
        return false;
    // Both flags must be cleared before the monitors start, because MonitorLoop leaves at once
    // while m_portClosing is set.
    m_portClosing.store(false);
    SetPortClosed(false);
    StartMonitors();
    return true;
}

void CqxProtocol::ClosePort()
{
    // The order counts: the flag lets the monitors leave their loops, the Abort reaches a relay
    // that is waiting for the loader, and the monitors are ended before the base class closes the
    // port on which they make control calls.
    m_portClosing.store(true);
    {
        // m_relay points to a local variable of RunRelay, which resets the pointer under this same
        // lock; holding it keeps the socket from going away during the Abort.
        std::lock_guard<std::mutex> g(m_relayLock);
        if (m_relay != nullptr)
            m_relay->Abort();
    }
    StopMonitors();
    CProtocol::ClosePort();
}

void CqxProtocol::SetRts(bool on, uint32_t delayMs)
{
    std::shared_ptr<CPort> port = GetPort();
    // There is no line to key on a network or USB link, so the call does nothing there. Other
    // local links are still keyed, but without the delay.
    if (!port || IsNetworkProtocol() || port->IsUsbLink())
        return;
    port->SetRts(on, IsLocalPort() ? 0 : delayMs);
}

bool CqxProtocol::SetLinePower(bool on)
{
    // Reports success without doing anything, because RunPackets takes false for a failed line and
    // would wait and retry instead of serving requests.
    if (IsLocalPort())
        return true;
    return CProtocol::SetLinePower(on);
}

bool CqxProtocol::HandlerShouldStop()
{
    // This ends a handler for a reconfiguration at once, while Env::ShouldStop puts it off during
    // a request. It therefore belongs between requests and not inside the serving of one.
    return ShouldStop() || IsPortClosed() || IsReconfigureRequested() || !IsPortReady();
}

// ---- Run loop ------------------------------------------------------------------------------

void CqxProtocol::Run()
{
    // One pass brings the port up and runs one handler until that returns. A mode change, a closed
    // port or new settings all make it return, and the next pass begins with a fresh copy of the
    // app's settings.
    while (!ShouldStop() && m_owner != nullptr) {
        const CommSettings c = m_owner->CopySettings();
        if (CreatePort(c.portType) == nullptr) {
            WaitTOS(0);
            continue;
        }
        // LinkWentDown sets this flag from a monitor thread. Closing again from here also removes
        // that monitor's record, which the monitor could not do for itself, and clearing the flag
        // lets the port be opened anew.
        if (IsPortClosed()) {
            ClosePort();
            SetPortClosed(false);
        }
        if (!IsPortReady() && !OpenAppPort()) {
            // Retried once a second (a line that is not there fails here).
            WaitTOS(0);
            continue;
        }
        if (IsReconfigureRequested())
            ConfigurePort();
        SetInterfaceMode(c.interfaceMode);
        SetPriority(c.priority);
        SetOption(c.option);
        // Cleared before the handler starts, since HandlerShouldStop would otherwise end it
        // immediately. The mode is read after this, so one written during the setup above is
        // already used.
        ClearReconfigure();
        switch (GetMode()) {
        case ProtocolQxLocal: RunCommandLines(); break;
        case ProtocolQxRemote: RunPackets(); break;
        case ProtocolTerminal: RunTerminal(); break;
        case ProtocolSoftwareUpdateRelay: RunRelay(); break;
        default:
            // A mode without a handler here ends the loop for good instead of trying again.
            m_stop.store(1);
            return;
        }
    }
}

void CqxProtocol::WaitStoppable(uint32_t ms)
{
    while (ms != 0 && !HandlerShouldStop()) {
        // 250 ms pass as 100, 100 and 50, with the stop test ahead of each step.
        const uint32_t step = std::min<uint32_t>(ms, 100);
        Delay(step);
        ms -= step;
    }
}

void CqxProtocol::RunPackets()
{
    ContextChanged();
    if (m_owner != nullptr && m_owner->GetAppDir() != nullptr)
        m_session.SetSpoolDir(m_owner->GetAppDir());
    // Asked again at each use, because the interface mode can change while the loop runs.
    auto modem = [this] { return m_owner != nullptr && m_owner->CopySettings().interfaceMode == kModemInterface; };
    if (IsRemoteLine() && modem()) {
        ModemPowerUp();
        // Ends a connection that may be left from earlier. ModemHangUp switches the line off at
        // its end, so the modem has to be powered up again before it can take the initialisation
        // string.
        if (ModemHangUp())
            m_modemConnected = false;
        ModemPowerUp();
        ModemInitialise();
    }
    while (!HandlerShouldStop()) {
        const bool remote = IsRemoteLine();
        if (remote) {
            if (CheckSupply()) {
                WaitTOS(0);
                continue;
            }
            WriteAliasFileIfChanged();
            // Outside the schedule the line sleeps; a report may still go.
            bool listed = false;
            // While the schedule is closed the line is kept off and just reports are tried. The
            // loop ends when the schedule opens, when the handler has to stop, or when a report
            // leaves the session in the alarm list state; requests are then served in spite of the
            // schedule.
            while (!InReportSchedule() && !HandlerShouldStop()) {
                SetAnnunciator(kAnnunciatorOff);
                SetLinePower(false);
                WaitTOS(0);
                if (AppExiting.load() != 0)
                    return;
                // Cleared first, so that the state tested after the report comes from that report
                // and not from an earlier session.
                m_session.SetState(0);
                ReportByException(CopyProtocolSettings().retryLimit);
                if (m_session.GetState() == kXStateAlarmList) {
                    listed = true;
                    break;
                }
            }
            if (HandlerShouldStop())
                break;
            if (listed)
                SetLinePower(true);
        }
        if (!SetLinePower(true)) {
            WaitTOS(0);
            continue;
        }
        m_session.ServeRequests();
        if (remote) {
            ReportByException(0);
            // The call is ended once the session is back in state 0, or in any state if modem
            // answers are ignored. After a failed hang-up m_modemConnected stays true, so the next
            // pass tries again; the modem is set up anew either way.
            if (modem() && m_modemConnected &&
                (m_session.GetState() == 0 || CopyProtocolSettings().ignoreModemAnswers != 0)) {
                if (ModemHangUp())
                    m_modemConnected = false;
                ModemPowerUp();
                ModemInitialise();
            }
        }
        m_session.EmptySpools();
    }
}

void CqxProtocol::RunTerminal() { RunTerminalLoop(); }

void CqxProtocol::RunRelay()
{
    {
        // The socket lives in this inner block only. It is made known through m_relay so that
        // ClosePort can abort a wait, and the pointer is reset before the socket is closed and
        // destroyed.
        CTcpPort loader;
        const std::string address = LoaderAddress();
        {
            std::lock_guard<std::mutex> g(m_relayLock);
            m_relay = &loader;
        }
        if (!loader.Open(address.c_str()) || !loader.SetPower(true)) {
            QX_LOCATION();
            PrintDebugString("Failed to open TCPIP socket to Device Loader");
        } else {
            // The limit of 60 s holds for one read, not for the whole update: another byte from
            // the loader starts it again.
            loader.SetReadTimeout(kRelayReadTimeoutMs);
            const uint8_t command = IsUsbLink() ? kRelayCommandUsb : kRelayCommand;
            const bool sent = loader.Write(&command, 1) == 1;
            loader.SetRts(false);  // sends it
            if (!sent || !loader.IsReady()) {
                QX_LOCATION();
                PrintDebugString("Failed to send Software Update Relay Configure Command");
            } else {
                for (;;) {
                    if (ShouldStop() || IsPortClosed() || IsReconfigureRequested())
                        break;
                    const int c = loader.ReadByte();
                    // Other bytes are read and dropped; only '#' ends the relay as done.
                    if (c == kRelayDone)
                        break;
                    if (c < 0) {
                        // A stop or a closed port can also end the read, through the Abort in
                        // ClosePort, and is not reported as a timeout.
                        if (!ShouldStop() && !IsPortClosed()) {
                            QX_LOCATION();
                            PrintDebugString("Timed Out waiting for Msg from Device Loader");
                        }
                        break;
                    }
                }
            }
        }
        {
            std::lock_guard<std::mutex> g(m_relayLock);
            m_relay = nullptr;
        }
        loader.Close();
    }
    // On a stop the mode and the baud code are left as they are, and the port is not opened again.
    if (ShouldStop())
        return;
    if (!IsPortReady())
        OpenAppPort();
    // However the relay ended, by '#', by a timeout or because the loader could not be reached,
    // the link goes on in command mode at baud code 1.
    if (m_owner != nullptr) {
        AppLockHold lock(m_owner, kRegisterLockMs);
        m_owner->Settings().baudCode = 1;
    }
    EnterCommandMode();
}

// ---- Link monitors ---------------------------------------------------------------------------

void CqxProtocol::StartMonitors()
{
    std::shared_ptr<CPort> port = GetPort();
    if (!port || port->IsNetwork())
        return;
    int kind = -1;
    if (port->IsCom0())
        kind = kMonitorService;
    else if (port->IsUsbLink())
        kind = kMonitorUsb;
    else if (port->IsBluetoothUart())
        kind = kMonitorBtUart;
    else if (port->GetPortType() == PortTypeBtSerial)
        kind = kMonitorBtSerial;
    // A port of no known local kind has no link state to watch, so it gets no monitor.
    if (kind < 0 || AppThreadsEnabled.load() == 0)
        return;
    // The service link starts from fixed line settings whenever its port is opened, whatever was
    // stored. MonitorLoop returns to the same baud code when the link drops.
    if (kind == kMonitorService && m_owner != nullptr) {
        AppLockHold lock(m_owner, kRegisterLockMs);
        CommSettings& c = m_owner->Settings();
        c.baudCode = 1;
        c.dataBits = 8;
        c.parity = 0;
        c.stopBits = 1;
    }
    std::lock_guard<std::mutex> g(m_monitorLock);
    Monitor& m = m_monitors[kind];
    if (OSAL_THREAD old = m.thread.load()) {
        uint32_t code = 0;
        // A record can outlive its thread, as a monitor that ended by itself leaves its handle
        // behind. The exit code tells the two cases apart: a running monitor is kept, an ended one
        // is removed and a new one started.
        if (OSAL_thread_getExitCode(old, &code) == 0 && code == OSAL_THREAD_STILL_ACTIVE)
            return;  // at most one of each kind
        m.thread.store(nullptr);
        ThreadDelete(&old, 0);
    }
    // StopMonitors sets this flag in all the records, started or not. It has to be cleared before
    // the thread is created, or the new monitor would leave at once.
    m.stop.store(false);
    uint32_t tid = 0;
    OSAL_THREAD h = ThreadCreate(kMonitorNames[kind], 0, 0, &CqxProtocol::MonitorEntry, &m, 0, &tid);
    if (h != nullptr) {
        SetThreadPriority(h, kLinkMonitorPriority);
        m.thread.store(h);
    }
}

void CqxProtocol::StopMonitors()
{
    for (Monitor& m : m_monitors) {
        m.stop.store(true);
        OSAL_THREAD h = nullptr;
        {
            std::lock_guard<std::mutex> g(m_monitorLock);
            h = m.thread.load();
            if (h == nullptr || OSAL_thread_isCurrent(h))
                continue;  // a monitor closing the port ends by itself
            // The handle is taken out under the lock, so two callers stopping at the same time
            // cannot both delete it.
            m.thread.store(nullptr);
        }
        // The monitor may itself be waiting for the app's lock, which it needs when a link drops.
        // Keeping the lock during the join would hold up the very thread that is waited for.
        AppLockReleased released(m_owner);
        ThreadDelete(&h, kLinkMonitorJoinMs);
    }
}

uint32_t CqxProtocol::MonitorEntry(void* arg)
{
    auto* m = static_cast<Monitor*>(arg);
    m->self->MonitorLoop(m->kind);
    return 0;
}

void CqxProtocol::MonitorLoop(int kind)
{
    Monitor& me = m_monitors[kind];
    WaitAppUnlocked(m_owner);
    // The link state through the port's control call; a port that cannot
    // tell keeps the last state.
    auto readLink = [&](bool last) -> bool {
        uint8_t out[4] = {};
        uint32_t got = 0;
        switch (kind) {
        case kMonitorService:
            if (!Ioctl(kCtlServiceLink, nullptr, 0, out, 4, &got))
                return last;
            return out[0] != 0;
        case kMonitorUsb:
            if (!Ioctl(kCtlUsbLink, nullptr, 0, out, 4, &got))
                return last;
            // Only bit 7 counts here: 0x81 is a link that is up, 0x01 one that is down.
            return (out[0] & 0x80) != 0;
        case kMonitorBtUart: {
            if (!Ioctl(kCtlBtUartLink, nullptr, 0, out, 4, &got))
                return last;
            uint8_t second[4] = {};
            Ioctl(kCtlBtUartLink2, nullptr, 0, second, 4, &got);
            return out[0] != 0;
        }
        default:
            if (!Ioctl(kCtlBtUartLink, nullptr, 0, out, 1, &got))
                return last;
            return out[0] != 0;
        }
    };
    auto show = [&](bool up) {
        AppRegisterSetU8(kSystemApp, 7, 8, up ? 1 : 0);
        SetAnnunciator(up ? GetPortKindCode() : kAnnunciatorOff);
    };
    // A port that cannot tell its state is taken as up from the start, so it is not closed for
    // want of an answer.
    bool up = readLink(true);
    show(up);
    int differing = 0;
    while (!me.stop.load() && !m_portClosing.load() && AppExiting.load() == 0 && IsPortReady()) {
        OSAL_sleep(100);
        const bool now = readLink(up);
        if (now == up) {
            differing = 0;
            continue;
        }
        // The count is of readings in a row: nine differing ones followed by one like the old
        // state start again from 0, ten in a row make the change after about a second. Other links
        // change at the first differing reading.
        if (kind == kMonitorService && ++differing < kServiceLinkReadings)
            continue;
        differing = 0;
        up = now;
        show(up);
        if (!up) {
            if (kind == kMonitorService && m_owner != nullptr) {
                AppLockHold lock(m_owner, kRegisterLockMs);
                m_owner->Settings().baudCode = 1;
            }
            // The port is closed from within this thread, so there is nothing left to watch and
            // the loop has to end.
            LinkWentDown();
            break;
        }
    }
    // The handle stays: the next start or the stop removes the record.
}

void CqxProtocol::LinkWentDown()
{
    if (m_owner != nullptr) {
        AppLockHold lock(m_owner, kRegisterLockMs);
        // The next link begins in command mode, whatever mode the lost one was in. The session
        // reset and the terminal level below serve the same end.
        m_owner->Settings().protocol = ProtocolQxLocal;
    }
    RequestReconfigure();
    m_session.RequestReset();
    m_termLevel = 0;
    // Set before the port closes, so a handler whose read fails finds the reason. The base class's
    // ClosePort is used because this runs on a monitor thread; gathering in the monitors is left
    // to the ClosePort that Run makes on seeing the flag.
    SetPortClosed(true);
    m_portClosing.store(true);
    CProtocol::ClosePort();
    for (uint8_t slot = 0; slot < GetAppCount(); ++slot) {
        if (GetAppType(slot) == kDisplayType) {
            // Only the first app of the display type is reset; the search ends there.
            AppRegisterSetU8(slot, 0, 4, 0);
            break;
        }
    }
}
