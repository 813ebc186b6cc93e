/*
 * Runs a communication app: one port's settings, at most one live protocol object, and the
 * registers that expose both. InitComm loads the settings from the config file, corrects them by
 * app number and has SetProtocol build the protocol through a table of factories indexed by code.
 * Register reads and writes go to the protocol first and fall through to the app's own arrays when
 * it answers 0. Writes to the settings schedule a save, which WriteConfig carries out later.
 * Settings and the protocol pointer are shared under the app lock, and that lock is released
 * around waits for a protocol thread and around calls to other apps.
 */
#include "commApp/CommApp.h"
#include "qxCommon/RegisterTypes.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <strings.h>

#include "commApp/CommLock.h"
#include "commApp/Protocol/Protocol.h"
#include "osal/osal_device.h"
#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/qxFile.h"
#include "qxPort/qxTcpPort.h"

// Row 0 stands for the table itself: GetProtocolCode and GetProtocolName answer it with the number
// of rows behind it, and GetName starts its search at row 1.
const ProtocolNameRow ProtocolNameTable[kProtocolNameRows] = {
    {54, "Number of Protocols"},
    {ProtocolQxLocal, "Quorralix Local"},
    {ProtocolQxRemote, "Quorralix Remote"},
    {ProtocolModbusSlaveRtu, "Modbus Slave (RTU)"},
    {ProtocolModbusSlaveAscii, "Modbus Slave (ASCII)"},
    {ProtocolModbusHostRtu, "Modbus Host (RTU)"},
    {ProtocolModbusHostAscii, "Modbus Host (ASCII)"},
    {ProtocolTankGauge, "Brintor"},
    {ProtocolQxTcp, "Quorralix/TCP"},
    {ProtocolModbusTcpClient, "Modbus/TCP Client"},
    {ProtocolModbusTcpServer, "Modbus/TCP Server"},
    {ProtocolPortPassThru, "Port to Port PassThru"},
    {ProtocolTerminal, "Terminal"},
    {ProtocolBluetooth, "Bluetooth"},
    {ProtocolVbClient, "Vb-Frame Client"},
    {ProtocolVbHost, "Vb-Frame Host"},
    {ProtocolDtuClient, "DTU Client"},
    {ProtocolEthSerialPassThru, "Ethernet-Serial Passthrough"},
};

namespace {

// One entry for each value of a uint8_t code, so an index can never fall outside; a null entry
// means that no class is registered for the code.
std::atomic<ProtocolFactory> g_protocols[256];

constexpr uint16_t kCommVersion = 5;
constexpr uint32_t kSettingsSaveDelayMs = 100;
// Minimum response delay in ms, indexed by the baud code; code 3 gives 5 ms. ApplyMinResponseDelay
// uses entry 3 for codes above 7.
constexpr uint8_t kMinResponseDelay[8] = {36, 18, 9, 5, 3, 2, 1, 1};
constexpr uint8_t kDtuType = 114;
constexpr uint32_t kUsbProbeCode = 500;
constexpr unsigned long kMaxTcpPort = 65534;

// Holding arrays as the communication app shows them.
constexpr uint8_t kCommHoldArrays = 20;
// With 20 holding arrays the ranges are 100-119, 120-139, 140-144 and 150-169. They would overlap
// if kCommHoldArrays grew beyond 20.
constexpr uint8_t kCommHoldValues = 100;  // 100 + a: values of array a
constexpr uint8_t kCommHoldNames = 120;   // 120 + a: element names
constexpr uint8_t kCommHoldMeta = 140;    // 140 .. 144: holding 251 .. 255
constexpr uint8_t kCommHoldRefs = 150;    // 150 + a: element references

// System app feature byte that tells how many COM ports the board has.
constexpr uint8_t kFeatureArray = 43;
constexpr uint16_t kFeatureComPorts = 12;

// Protocols whose thread still ran on them after the join: never freed.
std::mutex g_strandedLock;
// Allocated on first use and never deleted, so no destructor at program exit can free a protocol
// whose thread still runs.
std::vector<std::shared_ptr<CProtocol>>* g_stranded = nullptr;

// Takes over the caller's reference. The list is shared by all communication apps, hence a lock of
// its own instead of an app lock.
void KeepStranded(std::shared_ptr<CProtocol> p)
{
    std::lock_guard<std::mutex> g(g_strandedLock);
    if (g_stranded == nullptr)
        g_stranded = new std::vector<std::shared_ptr<CProtocol>>;
    g_stranded->push_back(std::move(p));
}

// Zero-filled after the text: register answers carry all 65 bytes, and
// none of them may keep an older text.
void CopyName64(char* out65, const char* in)
{
    // The text is built aside, so in may point into out65. Null counts as empty text, and anything
    // longer than 64 characters is cut.
    char text[65] = {};
    std::snprintf(text, sizeof text, "%.64s", in ? in : "");
    std::memcpy(out65, text, sizeof text);
}

// Cuts the text to size - 1 characters and leaves zeros behind it, so that no older bytes of the
// field reach the config file.
void SetField(char* field, size_t size, const char* text)
{
    std::memset(field, 0, size);
    std::snprintf(field, size, "%s", text);
}

bool PrefixNoCase(const char* name, const char* prefix)
{
    return strncasecmp(name, prefix, std::strlen(prefix)) == 0;
}

// True when a host may not reach the protocol's array: the hook array, or one the protocol types
// as a pointer. The access then goes on to the app's own arrays as if the protocol had not
// answered.
bool HostBlocked(const std::shared_ptr<CProtocol>& p, uint8_t array, const RegAccess& access)
{
    return access.FromHost() && (array == kProtocolHookArray || p->RegisterType(array) == RegTypePointer);
}

}  // namespace

// A second registration for the same code replaces the first. Protocols already built stay as they
// are, since the factory is looked up at creation.
void RegisterProtocolClass(uint8_t code, ProtocolFactory create)
{
    g_protocols[code].store(create);
}

ProtocolFactory GetProtocolClass(uint8_t code)
{
    return g_protocols[code].load();
}

// ---- Construction --------------------------------------------------------------------------

CcommApp::CcommApp(uint8_t slot, const char* rowText, const char* options, DerivedCommApp, AppRole role)
    : CholdApp(slot, rowText, options, HoldBaseOnly{}, role)
{
    // This constructor for derived classes loads no file and makes no protocol; InitComm does that
    // work, with the derived class's own type and version.
    m_arrayLimit = kCommHoldArrays;
    std::memset(&m_settings, 0, sizeof m_settings);
}

CcommApp::CcommApp(uint8_t slot, char* rowText65, char* options65, uint8_t type)
    : CholdApp(slot, rowText65, options65, HoldBaseOnly{})
{
    m_arrayLimit = kCommHoldArrays;
    // InitComm opens the config file and may launch the protocol's thread, so it comes after the
    // array limit is set.
    InitComm(type, kCommVersion, rowText65);
}

void CcommApp::InitComm(uint8_t type, uint16_t version, char* rowText65)
{
    m_type = type;
    m_version = version;
    AssignInstance();
    // A directory that is already set is kept; otherwise one is made from "Comm" and the instance
    // number, so AssignInstance must come first.
    if (m_appDir == nullptr)
        MakeAppDir("Comm", m_instance, rowText65);
    LoadHoldingRegisters(true);

    AppLockHold lock(this);
    // Cleared before the file is opened, because OpenAppConfigFile already fills m_settings
    // through OpenHeader3.
    std::memset(&m_settings, 0, sizeof m_settings);
    m_protocol.reset();
    m_configFile = "\\Comm.cfg";
    OSAL_FILE f = OpenAppConfigFile();
    ApplyDefaults(FileHandleValid(f));
    m_localPortIndex.store(-1);
    m_settings.constant4 = 4;
    m_settings.constant9 = 9;
    // The file is still open and stands behind the settings record, so the new protocol can read
    // its own part from it. A start code other than 0 leaves the app without a protocol.
    if (m_startCode == 0)
        SetProtocol(m_settings.protocol, f);
    FileClose(f);
    // A priority of 30 or more is replaced: 30 becomes 7, while 29 stays.
    if (m_settings.priority >= 30)
        m_settings.priority = 7;
}

// Apps 1 to 3 have fixed roles: TCP, USB and the local service port. Their stored record is kept
// when its port name still fits the role, else it is replaced by defaults, and the protocol is
// forced in either case. Other apps get defaults when no file was opened.
void CcommApp::ApplyDefaults(bool fileRead)
{
    CommSettings& s = m_settings;
    // This also wipes constant4 and constant9, which is why InitComm sets them after this method.
    auto clear = [&s] { std::memset(&s, 0, sizeof s); };
    switch (m_appNo) {
    case 1:
        // A port name that starts with a digit is a TCP port number, such as "9999".
        if (fileRead && std::isdigit(static_cast<unsigned char>(s.portName[0]))) {
            s.protocol = ProtocolQxTcp;
        } else {
            clear();
            s.timeoutMs = 1000;
            SetField(s.portName, sizeof s.portName, "9999");
            SetField(s.name, sizeof s.name, "Quorralix/TCP");
            s.protocol = ProtocolQxTcp;
        }
        break;
    case 2: {
        // The board says whether its USB serial link is there.
        uint8_t answer[100] = {};
        uint32_t returned = 0;
        OSAL_ioctl(nullptr, kUsbProbeCode, nullptr, 0, answer, sizeof answer, &returned);
        // A zero first word selects the USB link, and so does a call that leaves the buffer as it
        // was. Any other value turns the protocol off but leaves the remaining settings untouched.
        if (ValueAt<uint32_t>(answer) == 0) {
            if (fileRead && std::strcmp(s.portName, "USB1:") == 0) {
                s.protocol = ProtocolQxLocal;
            } else {
                clear();
                s.timeoutMs = 1000;
                SetField(s.portName, sizeof s.portName, "USB1:");
                SetField(s.name, sizeof s.name, "Quorralix/USB");
                s.protocol = ProtocolQxLocal;
            }
        } else {
            s.protocol = ProtocolNone;
        }
        break;
    }
    case 3:
        // The local service port always starts at 2400 baud.
        if (fileRead && std::strcmp(s.portName, "COM0:") == 0) {
            s.protocol = ProtocolQxLocal;
        } else {
            clear();
            s.timeoutMs = 1000;
            s.stopBits = 1;
            SetField(s.portName, sizeof s.portName, "COM0:");
            SetField(s.name, sizeof s.name, "Quorralix/COM0:");
            s.protocol = ProtocolQxLocal;
        }
        // Set outside the branches, so a stored record cannot bring in another speed, data length
        // or parity.
        s.baudCode = 1;
        s.dataBits = 8;
        s.parity = 0;
        break;
    default:
        // Settings read from a file are taken unchanged here. The protocol is None until a write
        // of register 6 in array 0 selects one.
        if (!fileRead) {
            s.protocol = ProtocolNone;
            SetField(s.portName, sizeof s.portName, "None");
            s.baudCode = 3;
            s.dataBits = 8;
            s.parity = 0;
            s.stopBits = 1;
            s.timeoutMs = 1000;
            s.duplex = 0;
        }
        break;
    }
}

CcommApp::~CcommApp()
{
    // Retired protocols and the current one end the same way: each is retired, and one whose
    // thread has still not ended goes to the stranded list instead of being freed under that
    // thread.
    std::vector<std::shared_ptr<CProtocol>> all = std::move(m_retired);
    if (m_protocol)
        all.push_back(std::move(m_protocol));
    for (auto& p : all) {
        p->Retire();
        if (!p->ThreadEnded())
            KeepStranded(std::move(p));
        p.reset();
    }
    SetAnnunciator(255);
}

// ---- Protocol factory ----------------------------------------------------------------------

bool CcommApp::ChangeProtocolKeepingSettings(uint8_t code, OSAL_FILE configFile)
{
    // With the code already running, the protocol is just started again. Otherwise the old
    // protocol saves its configuration before SetProtocol replaces it.
    std::shared_ptr<CProtocol> p = GetProtocol();
    if (p && code == CopySettings().protocol) {
        p->Start();
        return true;
    }
    if (p)
        p->SaveConfig(OSAL_INVALID_FILE);
    // This reference would keep the old protocol alive beyond its retirement, so it is dropped
    // before the change.
    p.reset();
    // The qualified name runs this class's version even if a derived class has a SetProtocol of
    // its own.
    return CcommApp::SetProtocol(code, configFile);
}

void CcommApp::SetFreshProtocolDefaults(uint16_t delay, uint8_t format)
{
    // The values go straight to the protocol's registers, past CcommApp::RegisterSet, so this
    // method itself schedules no save and requests no reconfiguration. RegAccess carries the byte
    // count of each value.
    if (std::shared_ptr<CProtocol> p = GetProtocol()) {
        p->RegisterSet(1, 1, &delay, RegAccess(2));
        p->RegisterSet(1, 2, &delay, RegAccess(2));
        p->RegisterSet(0, 12, &format, RegAccess(1));
    }
}

// Replaces the running protocol: the old one is stopped, the new one created and launched, and
// then the old one retired. False means the lock was not obtained. A code without a registered
// class still returns true and leaves the app without a protocol.
bool CcommApp::SetProtocol(uint8_t code, OSAL_FILE configFile)
{
    AppLockHold lock(this, kRegisterLockMs);
    if (!lock)
        return false;
    std::shared_ptr<CProtocol> old;
    if (m_protocol) {
        if (code == m_settings.protocol)
            return true;
        // Moving the pointer out leaves m_protocol null, so a failed creation cannot leave the
        // stopped protocol in place.
        old = std::move(m_protocol);
        // Its port is closed before the new protocol may open one.
        old->Stop(false);
    }
    m_settings.protocol = code;
    // Stop sets its flag under this same lock, so a late change of protocol stores the code but
    // starts nothing.
    if (!IsStopped()) {
        try {
            m_protocol.reset(CreateProtocol(code, configFile));
        } catch (const std::bad_alloc&) {
            // When memory runs out the app goes on without a protocol, while the settings keep the
            // code.
            m_protocol.reset();
        }
        if (m_protocol)
            m_protocol->Launch();
    }
    // RetireProtocol may release the app lock, so the new protocol must be in place before another
    // thread can get in.
    if (old)
        RetireProtocol(std::move(old));
    // Frees earlier protocols whose threads have ended since, without waiting for the others.
    ReapRetired(false);
    return true;
}

// The caller owns the returned object. Null means that no class is registered for the code.
CProtocol* CcommApp::CreateProtocol(uint8_t code, OSAL_FILE configFile)
{
    ProtocolFactory create = GetProtocolClass(code);
    return create != nullptr ? create(code, this, configFile) : nullptr;
}

void CcommApp::RetireProtocol(std::shared_ptr<CProtocol> protocol)
{
    if (!protocol)
        return;
    // A thread cannot wait for its own end, so Retire is not called on this path.
    if (protocol->IsProtocolThread()) {
        // A write made on the protocol's own thread: it ends once its Run
        // returns and is freed by the next retirement from another thread.
        protocol->Stop(false);
        m_retired.push_back(std::move(protocol));
        return;
    }
    // The protocol's thread may need the app lock to finish its work; holding it during Retire
    // could keep both threads waiting.
    AppLockReleased released(this);
    protocol->Retire();
    // Freeing the object now would pull it away from a thread that still uses it, so it is kept
    // for good.
    if (!protocol->ThreadEnded())
        KeepStranded(std::move(protocol));
    protocol.reset();
}

// Works in two steps: finished protocols are moved out of m_retired under the lock, then retired
// with the lock released. With wait set, running ones are taken too. A protocol whose own thread
// makes the call stays in the list either way, as it cannot wait for itself.
void CcommApp::ReapRetired(bool wait)
{
    std::vector<std::shared_ptr<CProtocol>> done;
    for (auto it = m_retired.begin(); it != m_retired.end();) {
        if ((wait || (*it)->ThreadEnded()) && !(*it)->IsProtocolThread()) {
            done.push_back(std::move(*it));
            it = m_retired.erase(it);
        } else {
            ++it;
        }
    }
    if (done.empty())
        return;
    // From here on other threads may change m_retired; the loop uses the local list alone.
    AppLockReleased released(this);
    for (auto& p : done) {
        p->Retire();
        if (!p->ThreadEnded())
            KeepStranded(std::move(p));
        p.reset();
    }
}

std::shared_ptr<CProtocol> CcommApp::GetProtocol()
{
    AppLockHold lock(this, kRegisterLockMs);
    // The returned copy keeps the protocol alive for the caller even if SetProtocol replaces it
    // meanwhile. It is null when the app has no protocol, so callers must test it.
    return m_protocol;
}

void CcommApp::Stop()
{
    {
        // The stop flag is set first, then the current protocol is retired, then all earlier ones
        // are waited for. With the flag set later, a register write could start a new protocol
        // while RetireProtocol has the lock released.
        AppLockHold lock(this);
        // No protocol is made from here on.
        m_stop.store(1);
        std::shared_ptr<CProtocol> p = std::move(m_protocol);
        RetireProtocol(std::move(p));
        ReapRetired(true);
    }
    // The base class stops last, when this app's protocols have been dealt with and the hold above
    // has ended.
    CholdApp::Stop();
}

// ---- Settings ------------------------------------------------------------------------------

CommSettings CcommApp::CopySettings()
{
    // Callers get a consistent snapshot and need not hold the lock while they use it.
    AppLockHold lock(this, kRegisterLockMs);
    return m_settings;
}

void CcommApp::StorePortName(const char* name)
{
    AppLockHold lock(this, kRegisterLockMs);
    std::memset(m_settings.portName, 0, sizeof m_settings.portName);
    CopyName64(m_settings.portName, name);
}

void CcommApp::MarkSettingsChanged()
{
    // RegisterSet, SetPortName and ApplyMinResponseDelay call this with the app lock held, so the
    // lock must nest on one thread.
    AppLockHold lock(this, kRegisterLockMs);
    // WriteConfig looks at this flag; the scheduled call comes after a delay of 100 ms.
    m_commSettingsChanged = true;
    ScheduleWriteCfg(this, kSettingsSaveDelayMs);
}

// Applies to the Modbus RTU host and the Modbus/TCP client, and raises the delay but never lowers
// it. With baud code 1 the minimum is 18, so a delay of 10 becomes 18 and one of 25 stays.
void CcommApp::ApplyMinResponseDelay()
{
    AppLockHold lock(this, kRegisterLockMs);
    if (m_settings.protocol != ProtocolModbusHostRtu && m_settings.protocol != ProtocolModbusTcpClient)
        return;
    const uint8_t b = m_settings.baudCode;
    const uint16_t minimum = b < 8 ? kMinResponseDelay[b] : kMinResponseDelay[3];
    if (m_settings.responseDelayMs < minimum) {
        m_settings.responseDelayMs = minimum;
        // The raised value is a change of its own and has to reach the file too.
        MarkSettingsChanged();
    }
}

void CcommApp::SetProtocolPriority(int priority)
{
    AppLockHold lock(this, kRegisterLockMs);
    // Setting and running protocol are kept in step; scheduling a save is left to the caller.
    m_settings.priority = static_cast<uint8_t>(priority);
    if (m_protocol)
        m_protocol->SetPriority(priority);
}

int CcommApp::GetProtocolPriority()
{
    std::shared_ptr<CProtocol> p = GetProtocol();
    return p ? p->GetPriority() : 0;
}

// Has the effect of writing register 21 of array 0, but without scheduling a save.
void CcommApp::SetOption21(uint8_t option)
{
    AppLockHold lock(this, kRegisterLockMs);
    m_settings.option = option;
    if (m_protocol)
        m_protocol->SetOption(option);
}

void CcommApp::SetActivity(bool on)
{
    // The reference is copied under the lock and written with the lock released, as the register
    // may belong to another app. A null reference means that no activity register is configured.
    Register r = CopySettings().activity;
    if (IsRegisterNull(&r))
        return;
    AppLockReleased released(this);
    SetRegU8(&r, static_cast<uint8_t>(on ? 1 : 0));
}

// ---- Port names ------------------------------------------------------------------------------

uint8_t CcommApp::FindPortOwner(const char* name)
{
    // Returns the slot of the first communication app that uses the port, compared without regard
    // to case. A null name asks for this app's own port. The result 0 means nobody, and the search
    // does not skip the calling app, so SetPortName compares the result with its own number.
    char want[65];
    if (name == nullptr)
        CopyName64(want, CopySettings().portName);
    else
        CopyName64(want, name);
    if (want[0] == 0 || PrefixNoCase(want, "none"))
        return 0;
    // Other apps' registers: with this thread's holds released.
    AppLockReleased released(this);
    for (uint8_t slot = 0; slot < GetAppCount(); ++slot) {
        PinnedApp app(slot);
        if (!app || !IsCommAppType(app->GetType()))
            continue;
        char n[65] = {};
        // Register 3 of array 3 is the port name in each communication app. It reads as empty for
        // a hidden COM port, which therefore matches nothing.
        if (app->RegisterGet(3, 3, n, RegAccess(sizeof n)) > 0 && strcasecmp(n, want) == 0)
            return slot;
        uint8_t code = ProtocolNone;
        if (app->RegisterGet(0, 6, &code, RegAccess(sizeof code)) <= 0)
            continue;
        // The two pass-through protocols use a second port, named in register 19 or 5 of array 3.
        // The protocol answers those registers, since the app itself knows register 3 alone in
        // that array.
        const uint16_t second = code == ProtocolEthSerialPassThru ? 19 : code == ProtocolPortPassThru ? 5 : 0;
        if (second == 0)
            continue;
        // The buffer still holds the first port name, so it is cleared before it is used again.
        std::memset(n, 0, sizeof n);
        if (app->RegisterGet(3, second, n, RegAccess(sizeof n)) > 0 && strcasecmp(n, want) == 0)
            return slot;
    }
    return 0;
}

bool CcommApp::SetPortName(const char* text)
{
    // Cleans the text, checks it and stores it. False means that the lock was not obtained or the
    // board lacks the COM port. A name taken by another app, or a TCP port number out of range, is
    // stored as "None" and still returns true.
    AppLockHold lock(this, kRegisterLockMs);
    if (!lock)
        return false;
    char name[65] = {};
    CopyName64(name, text);
    const char* start = name;
    while (*start == ' ' || *start == '"' || *start == '\t')
        ++start;
    // Source and target overlap, hence memmove; the extra byte carries the terminating zero along.
    std::memmove(name, start, std::strlen(start) + 1);
    for (size_t n = std::strlen(name); n > 0 && (name[n - 1] == ' ' || name[n - 1] == '"' || name[n - 1] == '\t');)
        name[--n] = 0;
    std::replace(name, name + std::strlen(name), '\\', '/');
    // A serial port the board does not have is refused: it would read back
    // empty and never open.
    const int com = ComPortNumber(name);
    // COM0: gives 0 and a name without a COM number gives -1, so both pass unchecked. The port
    // count is a register of another app, read with the lock released.
    if (com > 0) {
        AppLockReleased released(this);
        if (com > GetRegU8(0, kFeatureArray, kFeatureComPorts))
            return false;
    }
    // The open port belongs to the old name and has to be closed before the name changes.
    if (m_protocol) {
        m_protocol->SetPortClosed(true);
        m_protocol->ClosePort();
    }

    const uint8_t owner = FindPortOwner(name);
    // The app may keep its own port, and the DTU type may share one with another app. For a name
    // that starts with a digit the limit is 65534: "65534" is stored, "65535" becomes "None".
    if (owner != 0 && owner != m_appNo && m_type != kDtuType)
        std::strcpy(name, "None");
    else if (std::isdigit(static_cast<unsigned char>(name[0])) && std::strtoul(name, nullptr, 10) > kMaxTcpPort)
        std::strcpy(name, "None");
    std::memset(m_settings.portName, 0, sizeof m_settings.portName);
    CopyName64(m_settings.portName, name);
    MarkSettingsChanged();
    SettingsChanged();
    return true;
}

int CcommApp::ComPortNumber(const char* name)
{
    // Finds "COM" in upper case anywhere in the name. "COM3:" and "COM3" both give 3, "com3:" and
    // "COM" give -1, and a negative number gives 0. Callers rely on 0 and -1 being different.
    const char* com = name != nullptr ? std::strstr(name, "COM") : nullptr;
    int number = 0;
    if (com == nullptr || std::sscanf(com, "COM%d:", &number) != 1)
        return -1;
    return number < 0 ? 0 : number;
}

void CcommApp::ReadPortName(char* out65)
{
    // Gives the name as registers show it: COM0: and COM ports beyond the board's count read as
    // empty, while the stored name is kept. On a board with two ports, "COM5:" reads as empty.
    char name[65] = {};
    CopyName64(name, m_settings.portName);
    const int com = ComPortNumber(name);
    if (com >= 0) {
        bool hidden = com == 0;
        if (!hidden) {
            // The name was copied before this release, so a change made by another thread cannot
            // mix two names.
            AppLockReleased released(this);
            hidden = com > GetRegU8(0, kFeatureArray, kFeatureComPorts);
        }
        if (hidden)
            CopyName64(name, "");
    }
    std::memcpy(out65, name, sizeof name);
}

bool CcommApp::IsPortNone(const char* name)
{
    char n[65];
    // Null asks about the stored name. An empty name counts as none, and so does anything that
    // begins with "none" in either case.
    CopyName64(n, name ? name : CopySettings().portName);
    return n[0] == 0 || PrefixNoCase(n, "none");
}

// The five tests compare prefixes with the colon included, so "COM10:" is not taken for COM1. The
// settings copy lives until the whole expression ends, which keeps the pointer to its port name
// valid during the call.
bool CcommApp::IsPortCom0(const char* name) { return PrefixNoCase(name ? name : CopySettings().portName, "com0:"); }
bool CcommApp::IsPortCom1(const char* name) { return PrefixNoCase(name ? name : CopySettings().portName, "com1:"); }
bool CcommApp::IsPortCom2(const char* name) { return PrefixNoCase(name ? name : CopySettings().portName, "com2:"); }
bool CcommApp::IsPortGcm1(const char* name) { return PrefixNoCase(name ? name : CopySettings().portName, "gcm1:"); }
bool CcommApp::IsPortGcm2(const char* name) { return PrefixNoCase(name ? name : CopySettings().portName, "gcm2:"); }

std::string CcommApp::MakeAppPath(const char* file) const
{
    // No separator is inserted, so the file name must begin with a backslash, as "\Comm.cfg" does.
    // An empty result means there is no directory, and callers then skip the file.
    if (file == nullptr || m_appDir == nullptr)
        return std::string();
    return std::string(m_appDir) + file;
}

OSAL_FILE CcommApp::OpenAppConfigFile()
{
    // Opening loads as well: OpenHeader3 puts the file's record into m_settings.
    const std::string path = MakeAppPath(m_configFile.c_str());
    FileHeader3 header{};
    return path.empty() ? OSAL_INVALID_FILE : OpenHeader3(path.c_str(), &header);
}

// ---- Names and texts --------------------------------------------------------------------------

int CcommApp::GetName(char* out65)
{
    // Tries the configured name, then the table name of the protocol, then the base class's name.
    // The length returned includes the terminating zero.
    if (out65 == nullptr)
        return 0;
    AppLockHold lock(this, kRegisterLockMs);
    if (lock && m_settings.name[0] != 0) {
        std::snprintf(out65, 65, "%.31s", m_settings.name);
        return static_cast<int>(std::strlen(out65)) + 1;
    }
    if (lock && m_settings.protocol != ProtocolNone) {
        for (uint32_t row = 1; row < kProtocolNameRows; ++row) {
            if (ProtocolNameTable[row].code == m_settings.protocol) {
                CopyName64(out65, ProtocolNameTable[row].name);
                return static_cast<int>(std::strlen(out65)) + 1;
            }
        }
    }
    return CqxApp::GetName(out65) + 1;
}

int CcommApp::SetName(const char* text)
{
    const int n = StoreText(m_settings.name, text);
    // The name is part of what the protocol may announce, so the announcement is renewed once a
    // text was stored.
    if (n > 0)
        SettingsChanged();
    return n;
}

bool CcommApp::GetText(char* out)
{
    CopyText(m_settings.text, out);
    return true;
}

int CcommApp::SetText(const char* text)
{
    return StoreText(m_settings.text, text);
}

int CcommApp::GetPartNumber(char* out65)
{
    if (out65 == nullptr)
        return 0;
    out65[0] = 0;
    // The running protocol answers first, and counts when it returns a positive length and a text.
    // Otherwise the number comes from the descriptor of the app type, combined with this app's
    // version.
    if (std::shared_ptr<CProtocol> p = GetProtocol()) {
        char text[65] = {};
        if (p->GetPartNumber(text) > 0 && text[0] != 0) {
            CopyName64(out65, text);
            return static_cast<int>(std::strlen(out65));
        }
    }
    AppTypeDescriptor d{};
    if (!GetAppTypeDescriptor(m_type, &d))
        return 0;
    return FormatPartNumber(out65, d.partNumber, kCommVersion);
}

bool CcommApp::GetProtocolCode(uint32_t row, uint8_t* out)
{
    // Row 0 gives the number of rows behind it, so a reader can take that count and then walk from
    // row 1. Rows past the table fail and leave out unchanged.
    if (out == nullptr || row >= kProtocolNameRows)
        return false;
    *out = row == 0 ? static_cast<uint8_t>(kProtocolNameRows - 1) : ProtocolNameTable[row].code;
    return true;
}

int CcommApp::GetProtocolName(uint32_t row, char* out65)
{
    if (out65 == nullptr)
        return 0;
    // The text is emptied before the row is checked, so a failed call leaves no older name behind.
    out65[0] = 0;
    if (row >= kProtocolNameRows)
        return 0;
    if (row == 0)
        return std::snprintf(out65, 65, "%u", static_cast<unsigned>(kProtocolNameRows - 1));
    CopyName64(out65, ProtocolNameTable[row].name);
    return static_cast<int>(std::strlen(out65));
}

int CcommApp::PollCycle(uint32_t, void**, uint32_t*) { return 0; }

void CcommApp::OnRequestResult(const void*, uint32_t result)
{
    // Read back through register 44 of array 2.
    m_lastFailed.store(result);
}

const char* CcommApp::GetDeviceId()
{
    return "QUORRALIX ";
}

// ---- Files -------------------------------------------------------------------------------------

OSAL_FILE CcommApp::OpenHeader3(const char* path, FileHeader3* out)
{
    // Reads the settings record behind the header, then lets the protocol read its part. The
    // handle comes back open and the caller must close it, even when the record was too short.
    OSAL_FILE f = CqxBaseApp::OpenHeader3(path, out);
    if (!FileHandleValid(f))
        return f;
    std::shared_ptr<CProtocol> p;
    // A record cut short is not taken in part: the settings stay as they are.
    CommSettings read{};
    const bool whole = FileRead(f, &read, sizeof read) == sizeof read;
    if (!whole)
        ReportDamagedFile(f, "length", "not read, defaults kept");
    {
        // The record is read into a local first, so this hold covers just the copy and no file
        // access.
        AppLockHold lock(this);
        if (whole) {
            m_settings = read;
            // Texts from a file end inside their fields.
            m_settings.name[sizeof m_settings.name - 1] = 0;
            m_settings.text[sizeof m_settings.text - 1] = 0;
            m_settings.portName[sizeof m_settings.portName - 1] = 0;
        }
        p = m_protocol;
    }
    // The protocol's data follows the settings record, so this call depends on the file position
    // left by the read above.
    if (p)
        p->LoadConfig(f);
    // A stored delay may lie below the minimum for its baud code; raising it schedules a save.
    ApplyMinResponseDelay();
    return f;
}

OSAL_FILE CcommApp::CreateHeader(const char* path)
{
    // Writing the file may take long, so other threads can use the registers meanwhile.
    AppLockReleased released(this);
    OSAL_FILE f = CqxBaseApp::CreateHeader(path);
    if (!FileHandleValid(f))
        return f;
    CommSettings copy{};
    std::shared_ptr<CProtocol> p;
    {
        AppLockHold lock(this);
        // The copy and the clearing of the flag belong in one hold: a change made during the write
        // sets the flag again and is saved by the next WriteConfig.
        copy = m_settings;
        m_commSettingsChanged = false;
        p = m_protocol;
    }
    // A short write discards the file and sets the flag again, so the settings still count as
    // unsaved.
    if (FileWrite(f, &copy, sizeof copy) != sizeof copy) {
        FileDiscard(f);
        AppLockHold lock(this);
        m_commSettingsChanged = true;
        return OSAL_INVALID_FILE;
    }
    // Written behind the settings record, in the order in which OpenHeader3 reads it. The caller
    // closes the handle.
    if (p)
        p->SaveConfig(f);
    return f;
}

void CcommApp::WriteConfig()
{
    bool write = false;
    {
        AppLockHold lock(this);
        // m_configChanged is cleared here and m_commSettingsChanged in CreateHeader, both before
        // the data is written, so later changes are not lost.
        write = m_commSettingsChanged || m_configChanged != 0;
        m_configChanged = 0;
    }
    if (write) {
        AppLockReleased released(this);
        const std::string path = MakeAppPath(m_configFile.c_str());
        OSAL_FILE f = path.empty() ? OSAL_INVALID_FILE : CreateHeader(path.c_str());
        // A failed close counts as a failed save. Setting m_commSettingsChanged makes the next
        // call try again, even if m_configChanged alone had caused this one.
        if (!FileHandleValid(f) || !FileClose(f)) {
            AppLockHold lock(this);
            m_commSettingsChanged = true;
        }
    }
    CholdApp::WriteConfig();
}

void CcommApp::DeleteAppDir()
{
    // The protocol lets go of its files before the base class deletes the directory that holds
    // them.
    if (std::shared_ptr<CProtocol> p = GetProtocol())
        p->ReleaseFiles();
    CholdApp::DeleteAppDir();
}

void CcommApp::SaveConfigToCold()
{
    if (m_appDir == nullptr)
        return;
    CholdApp::SaveConfigToCold();
    char folder[65] = {};
    // The app itself has no register 0 in array 3; a protocol that uses a data folder gives its
    // path here. Without an answer there is nothing more to copy.
    if (RegisterGet(3, 0, folder, RegAccess(sizeof folder)) <= 0)
        return;
    folder[64] = 0;
    const char* f = folder;
    while (*f == ' ')
        ++f;
    // Only a folder inside the data tree (never its root).
    if (*f != 0 && IsAppDirAllowed(f, 255))
        CopyToCold(NVX_String(f), L"*", false);
}

void CcommApp::EnterSleep()
{
    if (std::shared_ptr<CProtocol> p = GetProtocol()) {
        p->SetLinePower(false);
        p->SetPortClosed(true);
    }
}

void CcommApp::Initialize()
{
    SettingsChanged();
}

void CcommApp::SettingsChanged()
{
    if (std::shared_ptr<CProtocol> p = GetProtocol())
        p->AnnounceService();
}

// ---- Registers -----------------------------------------------------------------------------------

int CcommApp::CommRegisterType(uint8_t array)
{
    // Types of the app's own arrays, used when the protocol claims none. Array 8 has a type and a
    // size, but CommRegisterGet has no value for it, so its values have to come from the protocol.
    switch (array) {
    case 0: case 5: return RegTypeUCHAR;
    case 1: return RegTypeUINT;
    case 2: return RegTypeULONG;
    case 3: case 6: return RegTypeSTRING;
    case 4: return RegTypeREGISTER;
    case 8: return RegTypeFLOAT;
    default: break;
    }
    // The offset is taken off to reach the holding array: 103 is holding array 3, and 142 is 251 +
    // 2 = 253.
    if (array >= kCommHoldValues && array < kCommHoldValues + kCommHoldArrays)
        return HoldRegisterType(array - kCommHoldValues);
    if (array >= kCommHoldNames && array < kCommHoldNames + kCommHoldArrays)
        return RegTypeSTRING;
    if (array >= kCommHoldMeta && array <= kCommHoldMeta + 4)
        return HoldRegisterType(static_cast<uint8_t>(kHoldExistsArray + array - kCommHoldMeta));
    if (array >= kCommHoldRefs && array < kCommHoldRefs + kCommHoldArrays)
        return RegTypeREGISTER;
    return RegTypeInvalid;
}

int CcommApp::CommRegisterSize(uint8_t array)
{
    // Must agree with CommRegisterType and with the bytes that CommRegisterGet delivers, since
    // callers may size their buffers by it.
    switch (array) {
    case 0: case 5: return 1;
    case 1: return 2;
    case 2: case 4: case 8: return 4;
    case 3: case 6: return 65;
    default: break;
    }
    if (array >= kCommHoldValues && array < kCommHoldValues + kCommHoldArrays)
        return HoldRegisterSize(array - kCommHoldValues);
    if (array >= kCommHoldNames && array < kCommHoldNames + kCommHoldArrays)
        return 65;
    if (array >= kCommHoldMeta && array <= kCommHoldMeta + 4)
        return HoldRegisterSize(static_cast<uint8_t>(kHoldExistsArray + array - kCommHoldMeta));
    if (array >= kCommHoldRefs && array < kCommHoldRefs + kCommHoldArrays)
        return 4;
    return 0;
}

int CcommApp::RegisterType(uint8_t array, uint16_t index)
{
    // The timing array is settled before the protocol is asked, so a protocol cannot give it
    // another type.
    if (array == GetTimingArray())
        return CqxApp::RegisterType(array, index);
    std::shared_ptr<CProtocol> p = GetProtocol();
    if (p) {
        // A negative type means that the protocol does not know the array; in RegisterSize the
        // same is said by 0.
        const int t = p->RegisterType(array);
        if (t >= 0)
            return t;
    }
    return CommRegisterType(array);
}

int CcommApp::RegisterSize(uint8_t array, uint16_t index)
{
    if (array == GetTimingArray())
        return CqxApp::RegisterSize(array, index);
    std::shared_ptr<CProtocol> p = GetProtocol();
    if (p) {
        const int n = p->RegisterSize(array);
        if (n != 0)
            return n;
    }
    return CommRegisterSize(array);
}

int CcommApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (out == nullptr)
        return 0;
    AppLockHold lock(this, kRegisterLockMs);
    if (!lock)
        return 0;
    // This copy keeps the protocol alive during the call, even if the lock is released further
    // down.
    std::shared_ptr<CProtocol> p = m_protocol;
    if (p && !HostBlocked(p, array, access)) {
        // Any result other than 0 is final. With 0 the app's own arrays are tried.
        const int n = p->RegisterGet(array, index, out, access);
        if (n != 0)
            return n;
    }
    return CommRegisterGet(array, index, out, access, p);
}

int CcommApp::CommRegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access,
                              const std::shared_ptr<CProtocol>& p)
{
    // A reference into the live settings, valid because RegisterGet holds the lock for this call.
    const CommSettings& s = m_settings;
    switch (array) {
    case 0: {
        uint8_t v = 0;
        switch (index) {
        case 1: v = s.interfaceMode; break;
        case 2: v = s.baudCode; break;
        case 3: v = s.dataBits; break;
        case 4: v = s.parity; break;
        case 5: v = s.stopBits; break;
        case 6: v = s.protocol; break;
        // Taken from the running protocol and not from the settings, so it reads 0 while there is
        // none.
        case 14: v = static_cast<uint8_t>(p ? p->GetPriority() : 0); break;
        case 15: v = s.linePowerMode; break;
        case 19: v = m_traceSize.load(); break;
        case 21: v = p ? p->GetPortStatus() : 0; break;
        case 22: v = s.portType; break;
        case 23: v = p && p->IsPortReady() ? 1 : 0; break;
        case 24: v = s.keepLink; break;
        case 38: v = s.duplex; break;
        // The start value -1 reads as 255.
        case 40: v = static_cast<uint8_t>(m_localPortIndex.load()); break;
        default:
            // Registers 27-36 are the ten protocol settings: register 30 reads entry 3.
            if (index >= 27 && index <= 36) {
                v = m_protocolSettings[index - 27].load();
                break;
            }
            return 0;
        }
        return RegPutValue(out, access, v);
    }
    case 1:
        switch (index) {
        // The register has 16 bits and shows the low half: a timeout of 70000 reads as 4464.
        case 3: return RegPutValue(out, access, static_cast<uint16_t>(s.timeoutMs & 0xFFFFu));
        case 10: return RegPutValue(out, access, s.responseDelayMs);
        case 14: return 0;
        // Other indexes answer with the value 0 instead of counting as missing; index 14 is the
        // exception.
        default: return RegPutValue(out, access, static_cast<uint16_t>(0));
        }
    case 2: {
        // Maps the register to a word of the port properties, such as 12 to word 0 and 38 to word
        // 6. -1 means the index is none of these.
        int word = -1;
        switch (index) {
        case 11: word = 2; break;
        case 12: word = 0; break;
        case 13: word = 1; break;
        case 35: word = 5; break;
        case 36: word = 4; break;
        case 37: word = 3; break;
        case 38: word = 6; break;
        default: break;
        }
        if (word >= 0) {
            // Starts afresh on each read, so no values of an earlier port remain when there is no
            // protocol now.
            m_portProperties = PortProperties{};
            if (p)
                p->GetPortProperties(&m_portProperties);
            return RegPutValue(out, access, m_portProperties.word[word]);
        }
        std::shared_ptr<CPort> port = p ? p->GetPort() : nullptr;
        // The cast gives null for a missing port and for one that is not a server; limit and
        // timeout then read as 0.
        auto* server = dynamic_cast<CServerPort*>(port.get());
        switch (index) {
        case 14: return RegPutValue(out, access, p ? p->GetModemStatus() : 0u);
        case 39: return RegPutValue(out, access, server ? server->GetConnectionLimit() : 0u);
        case 40: return RegPutValue(out, access, server ? server->GetConnectionTimeout() : 0u);
        case 44: return RegPutValue(out, access, m_lastFailed.load());
        default: return 0;
        }
    }
    case 3:
        if (index != 3)
            return 0;
        {
            char name[65];
            ReadPortName(name);
            return RegPut(out, access, name, sizeof name);
        }
    case 4:
        return index == 0 ? RegPutValue(out, access, s.activity) : 0;
    case 5: {
        uint8_t code = 0;
        return GetProtocolCode(index, &code) ? RegPutValue(out, access, code) : 0;
    }
    case 6: {
        char name[65] = {};
        return GetProtocolName(index, name) > 0 ? RegPut(out, access, name, sizeof name) : 0;
    }
    default:
        break;
    }
    // The holding ranges use the same offsets as CommRegisterType. The base class is called by
    // name, since a plain RegisterGet would come back to this class.
    if (array >= kCommHoldValues && array < kCommHoldValues + kCommHoldArrays)
        return CholdApp::RegisterGet(array - kCommHoldValues, index, out, access);
    if (array >= kCommHoldNames && array < kCommHoldNames + kCommHoldArrays)
        return CholdApp::RegisterGet(kHoldNameArrays + array - kCommHoldNames, index, out, access);
    if (array >= kCommHoldMeta && array <= kCommHoldMeta + 4)
        return CholdApp::RegisterGet(static_cast<uint8_t>(kHoldExistsArray + array - kCommHoldMeta), index, out,
                                     access);
    if (array >= kCommHoldRefs && array < kCommHoldRefs + kCommHoldArrays)
        return CholdApp::RegisterGet(kHoldRefArrays + array - kCommHoldRefs, index, out, access);
    if (array == GetTimingArray())
        return CqxApp::RegisterGet(array, index, out, access);
    return 0;
}

int CcommApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (in == nullptr)
        return 0;
    AppLockHold lock(this, kRegisterLockMs);
    if (!lock)
        return 0;
    std::shared_ptr<CProtocol> p = m_protocol;
    int n = 0;
    bool handled = false;
    if (p && !HostBlocked(p, array, access)) {
        // A result other than 0 means the protocol took the write, and the app's own arrays are
        // then left alone.
        n = p->RegisterSet(array, index, in, access);
        handled = n != 0;
    }
    bool settingsWrite = false;
    if (!handled)
        n = CommRegisterSet(array, index, in, access, p, &settingsWrite);
    // A write taken by the protocol counts as a settings change too. Writes to the holding arrays
    // leave settingsWrite false, so they schedule no save of the settings here.
    if (handled || settingsWrite) {
        MarkSettingsChanged();
        // Read again because a write of the protocol code may have replaced the protocol and
        // emptied p.
        std::shared_ptr<CProtocol> now = m_protocol;
        if (now && now->IsPortReady())
            now->RequestReconfigure();
    }
    return n;
}

int CcommApp::CommRegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access,
                              std::shared_ptr<CProtocol>& p, bool* settingsWrite)
{
    // p is a reference to the caller's pointer, so that the protocol change below can release it.
    // settingsWrite tells the caller whether a setting was stored.
    CommSettings& s = m_settings;
    const uint8_t v = *static_cast<const uint8_t*>(in);
    int n = 0;
    switch (array) {
    case 0:
        // One byte is the normal result here; cases that store nothing return 0 on their own.
        n = 1;
        switch (index) {
        case 1:
            s.interfaceMode = v;
            if (p)
                p->SetInterfaceMode(v);
            break;
        case 2:
            s.baudCode = v;
            // A new speed can bring a higher minimum delay with it.
            ApplyMinResponseDelay();
            break;
        case 3: s.dataBits = v; break;
        case 4: s.parity = v; break;
        case 5: s.stopBits = v; break;
        case 6:
            // The old protocol is only freed once nothing here holds it.
            p.reset();
            SetProtocol(v, OSAL_INVALID_FILE);
            ApplyMinResponseDelay();
            SettingsChanged();
            break;
        case 14:
            s.priority = v;
            if (p)
                p->SetPriority(v);
            break;
        case 15: s.linePowerMode = v; break;
        case 19: m_traceSize.store(v); break;
        case 20:
            if (!p)
                return 0;
            p->SetLinePower(v != 0);
            break;
        case 21:
            s.option = v;
            if (p)
                p->SetOption(v);
            break;
        case 22:
            s.portType = v;
            if (p) {
                // The open port is of the old type, so it is closed and not used any further.
                p->SetPortClosed(true);
                p->ClosePort();
            }
            break;
        case 24: s.keepLink = v; break;
        case 38:
            s.duplex = v;
            if (p)
                p->SetDuplex(v);
            break;
        case 39:
            if (p)
                p->ResetPortStatistics();
            // Resetting the statistics is a command and not a setting; 0 keeps RegisterSet from
            // scheduling a save.
            return 0;
        default:
            if (index >= 27 && index <= 36) {
                m_protocolSettings[index - 27].store(v);
                break;
            }
            return 0;
        }
        break;
    case 1:
        if (index == 3) {
            // Replaces the low 16 bits and keeps the high half: 70000 with 1000 written becomes
            // 65536 + 1000 = 66536.
            s.timeoutMs = (s.timeoutMs & 0xFFFF0000u) | ValueAt<uint16_t>(in);
            if (p)
                p->SetReadTimeout(s.timeoutMs);
            n = 2;
        } else if (index == 10) {
            s.responseDelayMs = ValueAt<uint16_t>(in);
            // The value may be raised at once: for a Modbus RTU host at baud code 3, a write of 2
            // ends as 5. The write still reports its 2 bytes.
            ApplyMinResponseDelay();
            SettingsChanged();
            n = 2;
        }
        break;
    case 2: {
        std::shared_ptr<CPort> port = p ? p->GetPort() : nullptr;
        auto* server = dynamic_cast<CServerPort*>(port.get());
        // Limit and timeout are kept by the server port itself, so without such a port the write
        // is refused.
        if (server == nullptr)
            return 0;
        if (index == 39)
            server->SetConnectionLimit(ValueAt<uint32_t>(in));
        else if (index == 40)
            server->SetConnectionTimeout(ValueAt<uint32_t>(in));
        else
            return 0;
        n = 4;
        break;
    }
    case 3:
        if (index != 3)
            return 0;
        // SetPortName may store "None" in place of the text; that still counts as a full write of
        // 65 bytes.
        n = SetPortName(static_cast<const char*>(in)) ? 65 : 0;
        break;
    case 4:
        if (index != 0)
            return 0;
        std::memcpy(&s.activity, in, sizeof s.activity);
        n = 4;
        break;
    default:
        break;
    }
    // Arrays 0-4 hold the settings. The ranges after this return the base class's result and never
    // set settingsWrite.
    if (array <= 4) {
        *settingsWrite = n > 0;
        return n;
    }
    if (array >= kCommHoldValues && array < kCommHoldValues + kCommHoldArrays)
        return CholdApp::RegisterSet(array - kCommHoldValues, index, in, access);
    if (array >= kCommHoldNames && array < kCommHoldNames + kCommHoldArrays)
        return CholdApp::RegisterSet(kHoldNameArrays + array - kCommHoldNames, index, in, access);
    if (array >= kCommHoldMeta && array <= kCommHoldMeta + 4) {
        const auto target = static_cast<uint8_t>(kHoldExistsArray + array - kCommHoldMeta);
        if (target == kHoldCountArray && index == 255) {
            // The app shows 20 holding arrays, so a count of 30 is stored as 20. The access is
            // rebuilt for the local value's size but keeps its origin, so a host write is still
            // seen as one.
            const uint16_t count = std::min<uint16_t>(ValueAt<uint16_t>(in), kCommHoldArrays);
            return CholdApp::RegisterSet(target, index, &count, RegAccess(sizeof count, access.origin));
        }
        return CholdApp::RegisterSet(target, index, in, access);
    }
    if (array >= kCommHoldRefs && array < kCommHoldRefs + kCommHoldArrays)
        return CholdApp::RegisterSet(kHoldRefArrays + array - kCommHoldRefs, index, in, access);
    if (array == GetTimingArray())
        return CqxApp::RegisterSet(array, index, in, access);
    return 0;
}
