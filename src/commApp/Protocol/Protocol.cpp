/*
 * Gives a communication protocol its thread, its port and a packet trace. StartThread creates the
 * thread, whose standard body calls the derived class's Run again and again until ShouldStop; Stop
 * raises the flag, closes or aborts the port to end a waiting read, joins the thread and drops the
 * port. The port is a shared pointer under its own lock, with a generation number that changes
 * whenever the port is replaced. The protocol's thread keeps a private copy that stays valid while
 * that number matches, so its frequent port calls need no lock. The port calls near the end
 * forward to the current port and return a neutral value when there is none.
 */
#include "commApp/Protocol/Protocol.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "commApp/CommApp.h"
#include "commApp/CommLock.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/qxDebug.h"
#include "qxLog/qxAppLog.h"
#include "qxPort/CimPort.h"
#include "qxPort/qxSerialPort.h"
#include "qxPort/qxTcpPort.h"

namespace {

constexpr int kPortBuildPriority = 90;
constexpr uint32_t kCtlPortStatus = 60;
constexpr uint32_t kPurgeOnClose = kPurgeTxClear | kPurgeRxClear;
constexpr uint8_t kIoInterfaceType = 1;
constexpr uint8_t kIoPowerArray = 2;
constexpr uint8_t kPlainCommType = 3;
constexpr uint32_t kProtocolThreadResult = 3;

bool StartsNoCase(const char* text, const char* prefix)
{
    // A text that ends before the prefix does not match, while anything may follow it: "COM1:x"
    // starts with "com1:". The casts matter because tolower is undefined for negative char values.
    for (; *prefix != 0; ++text, ++prefix)
        if (*text == 0 || std::tolower(static_cast<unsigned char>(*text)) != std::tolower(static_cast<unsigned char>(*prefix)))
            return false;
    return true;
}

std::string Upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// ---- Trace blocks of the hook ----------------------------------------------------

struct TraceBlock {
    // Borrowed and not copied: the bytes must stay valid until the block is removed.
    const uint8_t* data;
    uint32_t length;
};

// Guards both the map and the handle counter.
std::mutex g_blockLock;
std::map<uint32_t, TraceBlock> g_blocks;
uint32_t g_nextHandle = 0;

uint32_t AddTraceBlock(const uint8_t* data, uint32_t len)
{
    std::lock_guard<std::mutex> g(g_blockLock);
    // After 4294967295 the counter wraps to 0, which is skipped, as is any handle still in the
    // map.
    do {
        ++g_nextHandle;
    } while (g_nextHandle == 0 || g_blocks.count(g_nextHandle) != 0);
    g_blocks[g_nextHandle] = TraceBlock{data, len};
    return g_nextHandle;
}

void RemoveTraceBlock(uint32_t handle)
{
    std::lock_guard<std::mutex> g(g_blockLock);
    g_blocks.erase(handle);
}

// A copy of at most len bytes of a live block; false when the handle names
// none.
bool CopyTraceBlock(uint32_t handle, uint32_t len, std::vector<uint8_t>* out)
{
    // Held through the copy, so RemoveTraceBlock cannot return, and the owner cannot let its bytes
    // go, while they are being read.
    std::lock_guard<std::mutex> g(g_blockLock);
    auto it = g_blocks.find(handle);
    if (it == g_blocks.end())
        return false;
    // The caller's length is capped by the real one: asking for 100 bytes of a 40-byte block
    // yields 40.
    const uint32_t n = len < it->second.length ? len : it->second.length;
    out->assign(it->second.data, it->second.data + n);
    return true;
}

}  // namespace

int FormatPartNumber(char* out65, uint32_t number, uint32_t revision)
{
    if (out65 == nullptr)
        return 0;
    // The widths are minimums filled with zeros: number 51 with revision 1 gives "0000051-001" and
    // returns 11, the length without the terminator.
    return std::snprintf(out65, 65, "%07u-%03u", static_cast<unsigned>(number), static_cast<unsigned>(revision));
}

// ---- Construction ---------------------------------------------------------------------

namespace {
// Declared ahead because the constructors need it before the counter it uses is defined.
uint64_t NewPortGeneration();
}  // namespace

CProtocol::CProtocol(CcommApp* owner)
    : m_owner(owner), m_portGeneration(NewPortGeneration()), m_launchEntry(&CProtocol::ProtocolThreadBody)
{
}

// A derived class can pass its own thread entry, or null so that Launch starts nothing. Start uses
// the standard body in either case.
CProtocol::CProtocol(CcommApp* owner, OSAL_THREAD_FUNC entry)
    : m_owner(owner), m_portGeneration(NewPortGeneration()), m_launchEntry(entry)
{
}

// Virtual calls no longer reach a derived class here, so a class whose thread uses its own members
// must stop that thread in its own destructor. After a completed Stop the port is already gone and
// the two calls below find nothing; they matter when Stop gave up on the join.
CProtocol::~CProtocol()
{
    Stop(true);
    ClosePort();
    TakePort();
}

// ---- Defaults of the virtual interface --------------------------------------------------

bool CProtocol::ReleaseFiles() { return false; }
void CProtocol::AnnounceService() {}
void CProtocol::Tick() {}

// ---- Thread --------------------------------------------------------------------------------

void CProtocol::Launch()
{
    // The exchange lets one caller through, even when two threads launch at the same moment.
    if (m_launched.exchange(1) != 0 || m_launchEntry == nullptr)
        return;
    StartThread(m_launchEntry);
}

OSAL_THREAD CProtocol::StartThread(OSAL_THREAD_FUNC entry, bool force)
{
    if (entry == nullptr)
        return nullptr;
    // The name first: the app's lock is never taken under the thread lock.
    char ownerName[65] = {};
    if (m_owner != nullptr)
        m_owner->GetName(ownerName);
    char name[80];
    std::snprintf(name, sizeof name, "P:%s", ownerName);

    std::lock_guard<std::mutex> g(m_threadLock);
    // Tested under the lock that Retire takes to set it: a start has either stored its handle
    // before Retire stops the thread, or it is refused.
    if (m_retired.load() != 0)
        return nullptr;
    if (!force && AppThreadsEnabled.load() == 0)
        return nullptr;
    // A second start returns the running thread and leaves its stop flag alone.
    if (OSAL_THREAD running = m_thread.load())
        return running;
    // Cleared before the thread exists, so a stop left over from the last run does not end the new
    // one at once.
    m_stop.store(0);
    uint32_t tid = 0;
    OSAL_THREAD h = ThreadCreate(name, 0, 0, entry, this, 0, &tid);
    if (h != nullptr) {
        // The id goes in before the handle, because IsProtocolThread trusts the id as soon as it
        // sees a handle.
        m_threadId.store(tid);
        m_thread.store(h);
    }
    return h;
}

void CProtocol::Start()
{
    // An early way out only; StartThread looks again under the lock, so two starts at once still
    // give one thread.
    if (m_thread.load() == nullptr)
        StartThread(&CProtocol::ProtocolThreadBody);
}

uint32_t CProtocol::ProtocolThreadBody(void* arg)
{
    auto* p = static_cast<CProtocol*>(arg);
    {
        // StartThread has stored the handle once this is free.
        std::lock_guard<std::mutex> g(p->m_threadLock);
    }
    WaitAppUnlocked(p->m_owner);
    while (!p->ShouldStop() && !OSAL_thread_stopRequested()) {
        WaitTOS(0);
        // Asked again because a stop may have come during the wait.
        if (p->ShouldStop() || OSAL_thread_stopRequested())
            break;
        p->Run();
    }
    // Must come before the handle is given up, since the object may be gone after that.
    p->ForgetThreadPort();
    // Whoever takes the handle removes the registration; nothing of the
    // object is touched after this exchange.
    OSAL_THREAD self = p->m_thread.exchange(nullptr);
    // Null means that Stop took the handle first and deletes the registration itself.
    if (self != nullptr)
        ThreadDelete(&self, kProtocolJoinMs);
    return kProtocolThreadResult;
}

bool CProtocol::IsProtocolThread() const
{
    // Also false on the protocol's own thread once Stop has taken the handle; GetPort then goes
    // through the lock and no longer renews that thread's copy.
    return m_thread.load() != nullptr && static_cast<uint32_t>(OSAL_getCurrentTid()) == m_threadId.load();
}

bool CProtocol::ThreadEnded() const
{
    // A missing handle is not proof enough: Stop also takes the handle of a thread it then fails
    // to join, and records that in m_leftRunning.
    return m_thread.load() == nullptr && m_leftRunning.load() == 0;
}

bool CProtocol::ShouldStop() const
{
    // Three things end the thread: its own stop flag, the end of the process and the stop of the
    // owning app.
    return m_stop.load() != 0 || AppExiting.load() != 0 || (m_owner != nullptr && m_owner->IsStopped());
}

void CProtocol::Stop(bool join)
{
    // Only the first stop since the last start touches the port; a later call with join set still
    // goes on to the join below.
    if (m_stop.exchange(1) == 0) {
        m_portClosed.store(1);
        if (std::shared_ptr<CPort> port = GetPort()) {
            // A network port is only aborted (its thread closes it); any
            // other port is closed, which also ends a read that waits.
            if (port->IsNetwork()) {
                if (m_thread.load() != nullptr)
                    port->Abort();
            } else {
                ClosePort();
            }
        }
    }
    m_portClosed.store(1);
    if (!join)
        return;
    // A thread that joined itself would wait for its own end.
    if (IsProtocolThread())
        return;  // it ends by itself once Run returns
    // The exchange decides who cleans up: this call, or the thread body on its way out. One of
    // them gets the handle, the other gets null.
    OSAL_THREAD h = m_thread.exchange(nullptr);
    if (h != nullptr) {
        // The thread may need the app's lock to get out of Run, so it is not held during the join.
        AppLockReleased released(m_owner);
        OSAL_thread_requestStop(h);
        if (OSAL_thread_join(h, kProtocolJoinMs) != OSAL_OK) {
            char name[65] = {};
            if (m_owner != nullptr)
                m_owner->GetName(name);
            QX_LOCATION();
            PrintDebugString("Protocol thread of %s did not end in %u ms", name,
                             static_cast<unsigned>(kProtocolJoinMs));
            // Still running on this object: it must not be freed.
            m_leftRunning.store(1);
            ThreadDelete(&h, 0);
            // Leaves before TakePort, so the thread that still runs keeps its port.
            return;
        }
        ThreadDelete(&h, 0);
    }
    // After a full stop there is no port; a restart needs CreatePort or SetPort first.
    TakePort();
}

void CProtocol::Retire()
{
    {
        // Without the lock a StartThread already past its test could create a thread after the
        // stop below.
        std::lock_guard<std::mutex> g(m_threadLock);
        m_retired.store(1);
    }
    Stop(true);
}

// ---- Port --------------------------------------------------------------------------------

namespace {

// One counter for all protocols, so a number is not handed out twice in practice. A new protocol
// at the address of a deleted one therefore cannot match a stale thread copy.
std::atomic<uint64_t> g_portGenerations{0};

uint64_t NewPortGeneration() { return g_portGenerations.fetch_add(1) + 1; }

// The protocol thread's copy of its port (only a protocol's own thread
// fills it; it goes with the thread).
struct ThreadPort {
    const CProtocol* owner = nullptr;
    // The first number given out is 1, so 0 matches no protocol.
    uint64_t generation = 0;
    std::shared_ptr<CPort> port;
};
thread_local ThreadPort t_port;

}  // namespace

std::shared_ptr<CPort> CProtocol::GetPort() const
{
    ThreadPort& t = t_port;
    // The quick way without a lock. A replaced port has changed the number, so the stale copy
    // fails this test and is renewed below.
    if (t.owner == this && t.generation == m_portGeneration.load())
        return t.port;
    std::lock_guard<std::mutex> g(m_portLock);
    // Other threads take the lock for every call and keep no copy that would hold an old port
    // alive. Number and port are read under the lock that SetPort writes them under, so they
    // belong together.
    if (IsProtocolThread()) {
        t.owner = this;
        t.generation = m_portGeneration.load();
        t.port = m_port;
    }
    return m_port;
}

void CProtocol::ForgetThreadPort() const
{
    // Clears the calling thread's copy alone. A copy held by the protocol's thread is replaced at
    // its next GetPort or dropped when that thread ends.
    if (t_port.owner == this) {
        t_port.owner = nullptr;
        t_port.port.reset();
    }
}

void CProtocol::SetPort(std::shared_ptr<CPort> port)
{
    std::shared_ptr<CPort> old;
    {
        std::lock_guard<std::mutex> g(m_portLock);
        // Moved out so that the old port's destructor runs after the lock is released.
        old = std::move(m_port);
        m_port = std::move(port);
        m_portGeneration.store(NewPortGeneration());
    }
    ForgetThreadPort();
    // old is freed here unless another thread still uses it.
}

std::shared_ptr<CPort> CProtocol::TakePort()
{
    // Handing the port back lets the caller choose when it dies; a caller that ignores the result
    // drops the reference at once, outside the lock.
    std::shared_ptr<CPort> taken;
    {
        std::lock_guard<std::mutex> g(m_portLock);
        taken = std::move(m_port);
        m_port.reset();
        m_portGeneration.store(NewPortGeneration());
    }
    ForgetThreadPort();
    return taken;
}

CPort* CProtocol::CreatePort(uint8_t portType)
{
    std::shared_ptr<CPort> current = GetPort();
    // A port of the right type is kept with its state, so calling this on every turn does not
    // disturb an open port.
    if (current && current->GetPortType() == portType)
        return current.get();
    // This reference would otherwise keep the old port alive until the function returns.
    current.reset();
    std::shared_ptr<CPort> port;
    OSAL_THREAD self = OSAL_thread_current();
    const int saved = GetThreadPriority(self);
    // Raised only while the port is built; the old priority comes back even when memory runs out,
    // as that exception is caught here.
    SetThreadPriority(self, kPortBuildPriority);
    try {
        switch (portType) {
        case PortTypeSerial: port = std::make_shared<CSerialPort>(); break;
        case PortTypeTcpClient: port = std::make_shared<CTcpPort>(); break;
        case PortTypeTcpServer: port = std::make_shared<CServerPort>(); break;
        case PortTypeCim: port = std::make_shared<CCimPort>(); break;
        case PortTypeBtUart: port = std::make_shared<CBtwuPort>(); break;
        case PortTypeBtServer: port = std::make_shared<CBtServerPort>(); break;
        case PortTypeBtSerial: port = std::make_shared<CBtSerialPort>(); break;
        default: break;
        }
    } catch (const std::bad_alloc&) {
        port.reset();
    }
    SetThreadPriority(self, saved);
    if (port)
        port->SetPortType(portType);
    CPort* raw = port.get();
    // An unknown type or a failed allocation stores null, so the old port goes in those cases too.
    // The returned pointer is borrowed and lasts only as long as the protocol or someone else
    // holds the port.
    SetPort(std::move(port));
    return raw;
}

bool CProtocol::OpenPort(const char* name)
{
    if (m_stop.load() != 0 || name == nullptr)
        return false;
    char text[65];
    std::snprintf(text, sizeof text, "%s", name);
    // A name given by a caller becomes the app's port name, cut to 64 characters. It is stored
    // only when it differs.
    if (m_owner != nullptr && !m_openingAppPort.load()) {
        const CommSettings s = m_owner->CopySettings();
        if (std::strncmp(s.portName, text, 64) != 0)
            m_owner->StorePortName(text);
    }
    std::shared_ptr<CPort> port = GetPort();
    if (!port)
        return false;
    char reported[65];
    std::memcpy(reported, text, sizeof reported);
    if (!port->OpenReport(reported, sizeof reported))
        return false;
    // The port may have filled the whole buffer, so the end is forced before the comparison.
    reported[64] = 0;
    // The Bluetooth serial port writes its host name and PIN back.
    if (m_owner != nullptr && std::strcmp(reported, text) != 0)
        m_owner->StorePortName(reported);
    // On a thread other than the protocol's own, true means that the configuration was requested,
    // not that it was done.
    return ConfigurePort();
}

bool CProtocol::OpenAppPort()
{
    if (m_owner == nullptr)
        return false;
    const CommSettings s = m_owner->CopySettings();
    char name[65];
    std::memcpy(name, s.portName, 64);
    name[64] = 0;
    // Tells OpenPort not to store the name: this copy could otherwise overwrite one that was set
    // in the meantime.
    m_openingAppPort.store(true);
    const bool open = OpenPort(name);
    m_openingAppPort.store(false);
    return open;
}

bool CProtocol::TakeUpPort(uint8_t portType, int priority)
{
    // Cleared before the settings are read: a change made meanwhile is
    // applied on the next turn rather than lost.
    ClearReconfigure();
    if (CreatePort(portType) == nullptr)
        return false;
    // An open and ready port is taken as it is; otherwise it is opened under the app's name, which
    // also configures it.
    if ((IsPortClosed() || !IsPortReady()) && !OpenAppPort())
        return false;
    SetPriority(priority);
    SetPortClosed(false);
    return true;
}

void CProtocol::ClosePort()
{
    std::shared_ptr<CPort> port = GetPort();
    if (!port)
        return;
    // Mode 1 makes the output follow the switch, so it goes to 0 here whatever power mode the app
    // has set. It is done while the port can still give its name.
    SetLinePowerOutputs(port.get(), false, 1);
    port->Purge(kPurgeOnClose);
    port->Close();
}

void CProtocol::RequestReconfigure()
{
    m_reconfigure.store(1);
}

bool CProtocol::ConfigurePort()
{
    std::shared_ptr<CPort> port = GetPort();
    if (!port || m_stop.load() != 0 || m_owner == nullptr)
        return false;
    // Only the protocol's thread configures the port. Another thread leaves a request and cuts the
    // read time-out to 1 ms, so a waiting read returns soon and the request is noticed.
    if (!IsProtocolThread()) {
        RequestReconfigure();
        port->SetReadTimeout(1);
        return true;
    }
    const CommSettings s = m_owner->CopySettings();
    if (!port->Configure(s.baudCode, s.dataBits, s.parity, s.stopBits, s.interfaceMode, s.timeoutMs)) {
        m_portClosed.store(1);
        ClosePort();
        return false;
    }
    char name[65];
    std::memcpy(name, s.portName, 64);
    name[64] = 0;
    // -1 stands for a port that is none of the three local ones.
    int8_t local = -1;
    if (StartsNoCase(name, "com0:"))
        local = 0;
    else if (StartsNoCase(name, "com1:"))
        local = 1;
    else if (StartsNoCase(name, "com2:"))
        local = 2;
    m_owner->SetLocalPortIndex(local);
    if (local == 0 && m_owner->GetType() != kPlainCommType)
        port->ClaimLocalPort();
    // Duplex is applied only to com1 and com2, and only in interface modes 1 and 2.
    if ((local == 1 || local == 2) && (s.interfaceMode == 1 || s.interfaceMode == 2))
        SetDuplex(s.duplex);
    m_reconfigure.store(0);
    return true;
}

void CProtocol::ResetPortStatistics()
{
    if (auto port = GetPort())
        port->ResetStatistics();
}

int CProtocol::WriteByte(uint8_t byte, bool verifyEcho)
{
    // The local shared pointer keeps the port alive during the call, even if another thread
    // replaces it. The other forwarders work the same way; without a port nothing is written and 0
    // comes back.
    auto port = GetPort();
    return port ? port->WriteByte(byte, verifyEcho) : 0;
}

int CProtocol::WriteString(const char* text, bool verifyEcho)
{
    auto port = GetPort();
    return port ? port->WriteString(text, verifyEcho) : 0;
}

int CProtocol::Write(const uint8_t* data, uint32_t len)
{
    auto port = GetPort();
    return port ? port->Write(data, len) : 0;
}

void CProtocol::SetRts(bool on, uint32_t delayMs)
{
    if (auto port = GetPort())
        port->SetRts(on, delayMs);
}

bool CProtocol::SetLinePower(bool on)
{
    auto port = GetPort();
    if (!port)
        return false;
    // Without an owner the mode is 0, and the output simply follows the switch.
    const uint8_t mode = m_owner != nullptr ? m_owner->CopySettings().linePowerMode : 0;
    SetLinePowerOutputs(port.get(), on, mode);
    return port->SetPower(on);
}

bool CProtocol::SetDuplex(uint8_t mode)
{
    auto port = GetPort();
    return port ? port->SetDuplex(mode) : false;
}

void CProtocol::Purge(uint32_t flags)
{
    if (auto port = GetPort())
        port->Purge(flags);
}

void CProtocol::SetLinePowerOutputs(CPort* port, bool on, uint8_t mode)
{
    // Mode 2 holds the output at 1 and mode 3 at 0; any other mode follows the switch. Switching
    // off in mode 2 therefore still writes 1.
    const uint8_t value = mode == 2 ? 1 : mode == 3 ? 0 : (on ? 1 : 0);
    if (port == nullptr || port->IsNetwork())
        return;
    const std::string name = Upper(port->GetName().Narrow());
    uint16_t index = 0;
    if (name == "COM1:")
        index = 8;
    else if (name == "COM2:")
        index = 9;
    else
        return;
    // The first app of the I/O type gets the value and the search ends; without such an app
    // nothing is written.
    for (uint8_t slot = 0; slot < GetAppCount(); ++slot) {
        if (GetAppType(slot) != kIoInterfaceType)
            continue;
        // Another app's register: never with this app's lock held.
        AppLockReleased released(m_owner);
        AppRegisterSetU8(slot, kIoPowerArray, index, value);
        return;
    }
}

// ---- Settings of the thread and the port ------------------------------------------------

int CProtocol::SetPriority(int priority)
{
    if (priority < 0 || priority > 99)
        return 0;
    // Values from 0 to 99 are accepted but squeezed into 2 to 29: 0 becomes 2 and 50 becomes 29.
    // Without a thread the call still returns 1, and the value is not kept for a later one.
    const int p = priority < 2 ? 2 : priority >= 30 ? 29 : priority;
    if (OSAL_THREAD h = m_thread.load())
        SetThreadPriority(h, p);
    return 1;
}

int CProtocol::GetPriority() const
{
    OSAL_THREAD h = m_thread.load();
    return h ? GetThreadPriority(h) : 0;
}

int CProtocol::SetOption(uint8_t)
{
    return 1;
}

uint8_t CProtocol::GetPortStatus()
{
    auto port = GetPort();
    if (!port)
        return 0;
    uint8_t status = 0;
    uint32_t returned = 0;
    // The status stays 0 when the port writes none.
    port->Ioctl(kCtlPortStatus, nullptr, 0, &status, sizeof status, &returned);
    return status;
}

void CProtocol::SetAnnunciator(uint8_t code)
{
    if (m_owner != nullptr)
        m_owner->SetAnnunciator(code);
}

// ---- Packet trace ---------------------------------------------------------------------------

void CProtocol::TracePacket(uint32_t direction, const uint8_t* data, uint32_t len, bool text)
{
    if (m_owner == nullptr || (data == nullptr && len != 0))
        return;
    // A trace size of 0 turns the trace off before any text is built.
    const uint8_t capacity = m_owner->GetTraceSize();
    if (capacity == 0 || m_owner->GetAppDir() == nullptr)
        return;
    std::string line = direction == kTraceReceived ? "--> " : "<-- ";
    // The length is tested before each byte is added, so a long packet is cut off shortly after
    // the limit and not exactly at it.
    for (uint32_t i = 0; i < len && line.size() <= kTraceLineMax; ++i) {
        const uint8_t b = data[i];
        if (text) {
            if (b == '\r')
                line += "[0D]";
            else if (b == '\n')
                line += "[0A]";
            else if (i + 1 < len)
                line += static_cast<char>(b);
        } else {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", b);
            line += hex;
        }
    }
    line += "\r\n";
    // Taken after the line is built, so threads wait for each other only around the log itself.
    std::lock_guard<std::mutex> g(m_traceLock);
    if (!m_trace) {
        m_trace = std::make_unique<CqxAppLog>(NVX_String(m_owner->GetAppDir()), NVX_String(L"Packet.Log"), capacity);
        // Makes the test below call Resize for a new log as well.
        m_traceCapacity = 0;
    }
    // The size is remembered only when Resize succeeds, so a failure is tried again with the next
    // packet.
    if (m_traceCapacity != capacity && m_trace->Resize(capacity))
        m_traceCapacity = capacity;
    m_trace->Write(line.c_str());
}

int CProtocol::TraceHookSet(const void* in, const RegAccess& access)
{
    TraceHookRecord r{};
    if (in == nullptr || access.FromHost() || access.size < sizeof r)
        return 0;
    // Copied out because the register data need not be aligned for the record.
    std::memcpy(&r, in, sizeof r);
    if (r.marker != kTraceHookMarker)
        return 0;
    std::vector<uint8_t> bytes;
    // A handle whose block has been removed traces nothing, and the write returns 0.
    if (!CopyTraceBlock(r.handle, r.length, &bytes))
        return 0;
    TracePacket(r.direction, bytes.data(), static_cast<uint32_t>(bytes.size()), r.text != 0);
    // A fixed result for a traced packet, whatever its length.
    return 4;
}

int TraceThroughHook(uint8_t appNo, uint32_t direction, bool text, const uint8_t* data, uint32_t len)
{
    if (data == nullptr && len != 0)
        return 0;
    // The register carries a small record with a handle in place of the bytes; TraceHookSet uses
    // the handle to fetch its own copy.
    const uint32_t handle = AddTraceBlock(data, len);
    const TraceHookRecord r{kTraceHookMarker, static_cast<uint8_t>(direction), static_cast<uint8_t>(text ? 1 : 0), len,
                            handle};
    const int n = AppRegisterSet(appNo, kProtocolHookArray, 0, &r, sizeof r, RegOrigin::Internal);
    // Taken out before returning, because the bytes belong to the caller and may go away
    // afterwards.
    RemoveTraceBlock(handle);
    return n;
}

// ---- Port forwarders ------------------------------------------------------------------------

bool CProtocol::IsPortReady()
{
    auto port = GetPort();
    return port ? port->IsReady() : false;
}

bool CProtocol::IsPortLinkUp()
{
    auto port = GetPort();
    return port ? port->IsLinkUp() : false;
}

void CProtocol::SetReadTimeout(uint32_t ms)
{
    if (auto port = GetPort())
        port->SetReadTimeout(ms);
}

bool CProtocol::WaitForByte(int value)
{
    auto port = GetPort();
    return port ? port->WaitForByte(value) : false;
}

void CProtocol::GetPortProperties(PortProperties* out)
{
    if (out == nullptr)
        return;
    *out = PortProperties{};
    // Without a port the caller gets the defaults set above, not what the structure held before.
    if (auto port = GetPort())
        port->GetProperties(out);
}

uint32_t CProtocol::GetModemStatus()
{
    auto port = GetPort();
    return port ? port->GetModemStatus() : 0;
}

void CProtocol::SetInterfaceMode(uint8_t mode)
{
    if (auto port = GetPort())
        port->SetInterfaceMode(mode);
}

int CProtocol::ReadByte()
{
    auto port = GetPort();
    // -1 tells a missing port from a received zero byte.
    return port ? port->ReadByte() : -1;
}

int CProtocol::ReadBlock(uint8_t* buf, uint32_t len)
{
    auto port = GetPort();
    return port ? port->ReadBlock(buf, len) : 0;
}

void CProtocol::Delay(uint32_t ms)
{
    if (ms == 0)
        return;
    // The port does the waiting, so without one the call returns at once.
    if (auto port = GetPort())
        port->Delay(ms);
}

bool CProtocol::Ioctl(uint32_t code, void* in, uint32_t inLen, void* out, uint32_t outLen, uint32_t* returned)
{
    auto port = GetPort();
    // Without a port neither the output buffer nor the returned count is written, so callers must
    // set them beforehand.
    return port ? port->Ioctl(code, in, inLen, out, outLen, returned) : false;
}

bool CProtocol::IsUsbLink()
{
    auto port = GetPort();
    return port ? port->IsUsbLink() : false;
}

bool CProtocol::IsCom0()
{
    auto port = GetPort();
    return port ? port->IsCom0() : false;
}

bool CProtocol::IsBtSerialPort()
{
    auto port = GetPort();
    return port ? port->GetPortType() == PortTypeBtSerial : false;
}

bool CProtocol::IsBluetoothUart()
{
    auto port = GetPort();
    return port ? port->IsBluetoothUart() : false;
}
