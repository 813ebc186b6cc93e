/*
 * Runs the local side of a remote unit: it loads the configuration, sets up the writer app, the
 * modules and the reader link, and answers register access. Reads and writes go to the app's own
 * registers first, then to the CcommApp base, then to the mirrored values; a handled flag tells a
 * refused own register from one that is not its own. An accepted own write passes through
 * SettingChanged, which refreshes addressing and request blocks and schedules a save. Register
 * access works on the configuration under the app lock, the mirrored details are guarded by
 * m_dataLock, and m_stopping turns register calls away.
 */
#include "commApp/remoteDtuIfcApp/RemoteApp.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commApp/CommLock.h"
#include "commApp/RemoteRegRequest.h"
#include "qxBaseApp/FileHeaders.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/qxFile.h"

namespace {

// Arrays 10..15 of the System app's range: the remote System app's values.
int SystemRangeType(uint8_t array)
{
    switch (array) {
    case 10: return RegTypeSINT;
    case 11: return RegTypeULONG;
    case 12: return RegTypeUINT;
    case 13: return RegTypeFLOAT;
    case 14: return RegTypeSTRING;
    case 15: return RegTypeREGISTER;
    default: return RegTypeInvalid;
    }
}

// Own registers answer in the comm arrays and in their System-range twins.
uint8_t Twin(uint8_t array)
{
    // Register 12.14 thus reaches the same poll delay as 1.14. Array 10 is not folded onto 0,
    // because it serves 16-bit values where array 0 serves a byte; callers test for it themselves.
    switch (array) {
    case 11: return 2;
    case 12: return 1;
    case 14: return 3;
    default: return array;
    }
}

}  // namespace

CremoteApp::CremoteApp(uint8_t slot, char* rowText65, char* options65)
    : CcommApp(slot, rowText65, options65, DerivedCommApp{})
{
    m_type = kDtuAppType;
    m_version = kDtuFileVersion;
    AssignInstance();
    m_configFile = "\\Comm.cfg";
    if (m_appDir == nullptr)
        MakeAppDir("RDTU", m_instance, rowText65);
    char name[65] = {};
    if (rowText65 != nullptr)
        std::snprintf(name, sizeof name, "%.64s", rowText65);
    // Gives the app a usable configuration before LoadConfig has run. A null rowText65 leaves the
    // name empty.
    m_config = DtuConfigDefaults(slot, name);
    m_timing.SetEnabled(true);
}

CremoteApp::~CremoteApp()
{
    // Set first, so that register calls are refused while the thread and the writer are being
    // ended. Both are stopped before the details go away.
    m_stopping.store(1);
    StopTosThread();
    if (m_writer)
        m_writer->Stop();
    m_writer.reset();
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    // The pending entries live inside the stores of the details, so their addresses must go before
    // the details do.
    Pending().clear();
    for (uint32_t e = 0; e < kMaxExports; ++e) {
        m_details[e] = nullptr;
        m_detailsOwned[e].reset();
    }
}

int CremoteApp::GetPartNumber(char* out65)
{
    return FormatPartNumber(out65, kPartNumber, kRevision);
}

const char* CremoteApp::GetDeviceId()
{
    // Hands out the config's own text, not a copy: its content changes when register 3.7 is
    // written.
    return m_config.stationId;
}

DtuConfig CremoteApp::Config()
{
    AppLockHold lock(this);
    return m_config;
}

// Takes no lock of its own; LoadConfig calls it with the app lock held.
void CremoteApp::ApplyCommDefaults()
{
    CommSettings& s = m_settings;
    std::snprintf(s.name, sizeof s.name, "Remote-DTU-Interface");
    std::snprintf(s.portName, sizeof s.portName, "%s", kDtuDefaultReaderPort);
    s.portType = PortTypeTcpClient;
    s.keepLink = 1;
    s.protocol = ProtocolDtuClient;
    s.timeoutMs = kCommTimeoutMs;
    s.priority = kReaderPriority;
    s.constant4 = 4;
    s.constant9 = 9;
}

bool CremoteApp::LoadConfig()
{
    OSAL_FILE comm = OpenAppConfigFile();  // the open reads the comm settings
    FileClose(comm);

    const std::string path = MakeAppPath(kDtuConfigFile);
    uint8_t bytes[kDtuFileHeader + sizeof(DtuConfig)] = {};
    const uint32_t got = path.empty() ? 0 : FileRead(path.c_str(), bytes, sizeof bytes);
    DtuConfig read{};
    // The file counts when header and whole structure were read and the parser accepts them.
    // Parsing into a separate object keeps a rejected file from touching m_config.
    const bool ok = got == sizeof bytes && ParseDtuConfigFile(bytes, got, &read);
    {
        AppLockHold lock(this);
        if (ok) {
            m_config = read;
        } else {
            QX_LOCATION();
            PrintDebugString("RDTU-%d: No %s config was readable: %s", m_instance + 1, path.c_str(),
                             got == 0 ? std::strerror(errno) : "short or foreign file");
            char name[65] = {};
            // The name is the one thing carried over from the present configuration into the
            // defaults.
            std::snprintf(name, sizeof name, "%.64s", m_config.name);
            m_config = DtuConfigDefaults(GetAppNo(), name);
            ApplyCommDefaults();
        }
        DtuConfigFixResults(&m_config, GetAppNo());
        m_configRead = ok;
    }
    // Has the defaults written out after a delay, so that a later start can find a file. A
    // configuration that was read needs no such write.
    if (!ok)
        ScheduleWriteCfg(this, kDtuDefaultWriteDelayMs);
    return ok;
}

void CremoteApp::Initialize()
{
    // A failed load does not end the start: LoadConfig has put defaults in place by then.
    if (!LoadConfig()) {
        QX_LOCATION();
        PrintDebugString("RDTU-%d: Error loading any existing configuration", m_instance + 1);
    }
    const CommSettings s = CopySettings();
    m_writer = std::make_unique<CwriterCommApp>(GetAppNo(), this, GetAppDir());
    // The writer's port name is derived from the reader's, so the settings must be loaded by now.
    // Port name and station id are set ahead of the writer's Initialize, so that it starts with
    // them.
    m_writer->SetDefaultPortName(DeriveWriterPortName(s.portName, m_configRead));
    m_writer->SetStationId(Config().stationId);
    m_writer->Initialize();
    m_writer->ReleaseCreationHold();
    const std::string dir = ModuleDirectory();
    // Load errors are reported and the start goes on.
    if (!m_modules.LoadDirectory(dir, m_instance + 1)) {
        QX_LOCATION();
        PrintDebugString("Errors loading modules from: %s", dir.c_str());
    }
    for (const std::string& r : m_modules.Reports()) {
        QX_LOCATION();
        PrintDebugString("%s", r.c_str());
    }
    RefreshAddressing();
    SetExportHandshakeArray(AppPollDetail::FindExportHandshakeArray(m_modules.Modules(0)));
    DataReset();
    if (const RemoteDataTypes* types = m_modules.DataTypes(0)) {
        // The modules decide which virtual array holds BYTE values. When that index is below 10 it
        // coincides with a comm array, and the register methods then try the mirrored value after
        // the base app has declined. A missing or out-of-range index leaves m_byteArray as it was.
        auto it = types->names.find("BYTE");
        if (it != types->names.end() && it->second >= 0 && it->second < 16) {
            m_byteArray = static_cast<uint32_t>(it->second);
        } else {
            QX_LOCATION();
            PrintDebugString("RDTU-%d: error find type \"BYTE\" array virtual index", m_instance + 1);
        }
    }
    // The reader link, by the protocol of the comm settings.
    {
        OSAL_FILE f = OpenAppConfigFile();
        SetProtocol(CopySettings().protocol, f);
        FileClose(f);
    }
    // The pointer test keeps a repeated call from starting a second thread. The start comes after
    // modules, addressing and protocol are set up.
    if (AppThreadsEnabled.load() != 0 && m_tosThread.load() == nullptr)
        m_tosThread.store(ThreadCreate("RemoteAppTOS", 0, 0, &CremoteApp::TosMain, this, 0, nullptr));
    CcommApp::Initialize();
}

void CremoteApp::Stop()
{
    // The flag and the phase are set before the thread is stopped, and the thread before the base
    // and the writer. The writer object itself stays until the destructor, so m_writer can still
    // be used after Stop.
    m_stopping.store(1);
    m_pollPhase.store(6);
    StopTosThread();
    CcommApp::Stop();
    if (m_writer)
        m_writer->Stop();
}

void CremoteApp::WriteConfig()
{
    CcommApp::WriteConfig();
    // The copy is taken under the lock, so the file holds one consistent state even if a setting
    // changes during the write.
    DtuConfig copy{};
    {
        AppLockHold lock(this);
        copy = m_config;
    }
    const std::string path = MakeAppPath(kDtuConfigFile);
    if (path.empty())
        return;
    // The app lock is let go for the file access, so that register calls need not wait for the
    // disk.
    AppLockReleased released(this);
    const std::string bytes = DtuConfigFileBytes(copy);
    if (!FileWriteAtomic(path.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()))) {
        QX_LOCATION();
        PrintDebugString("RDTU-%d: Error writing rioConfig: %s", m_instance + 1, std::strerror(errno));
    }
}

void CremoteApp::SettingChanged(uint8_t array, uint16_t index)
{
    // Array is already folded by Twin here. Texts 3.4 and 3.5 decide where the links connect, so
    // the reader's and the writer's protocol are both asked to reconfigure; 3.6 and 3.7, the code
    // and the station id, do not ask for that. The whole range sets m_clearNodes.
    if (array == 3 && index >= 3 && index <= 7) {
        if (index <= 5) {
            if (std::shared_ptr<CProtocol> p = GetProtocol())
                p->RequestReconfigure();
            if (std::shared_ptr<CProtocol> w = m_writer ? m_writer->GetProtocol() : nullptr)
                w->RequestReconfigure();
        }
        m_clearNodes.store(1);
    }
    RefreshAddressing();
    // While a clearing of the nodes is outstanding, from this change or an earlier one, the blocks
    // are left alone. Otherwise they are refilled in place under m_dataLock: this app's own, then
    // those of each export and its modules.
    if (m_clearNodes.load() == 0) {
        std::lock_guard<std::recursive_mutex> g(m_dataLock);
        for (DtuRequestBlock* b : m_out)
            m_owner.FillRequestBlock(b, b->spec.kind);
        for (AppPollDetail* d : m_details)
            if (d != nullptr)
                for (uint32_t k = 0; k < kDtuKindCount; ++k) {
                    if (DtuRequestBlock* b = d->Block(k))
                        m_owner.FillRequestBlock(b, b->spec.kind);
                    for (DtuRequestBlock* b : d->ModuleBlocks(k))
                        m_owner.FillRequestBlock(b, b->spec.kind);
                }
    }
    ScheduleWriteCfg(this, kSettingWriteDelayMs);
}

// ---- Registers ----------------------------------------------------------------------------

int CremoteApp::RegisterType(uint8_t array, uint16_t index)
{
    if (m_stopping.load())
        return RegTypeInvalid;
    if (array == kRemoteRequestArray && index == kRemoteRequestIndex)
        return RegTypePointer;  // carries addresses of the caller: never a host's
    if (array < 10) {
        const int t = CcommApp::RegisterType(array, index);
        // The base app's type wins. Without one, the search goes on to the mirrored store if this
        // is the BYTE array.
        if (t != RegTypeInvalid || array != m_byteArray)
            return t;
    } else if (array < 16) {
        return SystemRangeType(array);
    }
    std::lock_guard<std::recursive_mutex> g(m_dataLock);
    // The high four bits pick the export and the low four its virtual array: 0x2B is array 11 of
    // export 2. Arrays below 16 belong to export 0.
    AppPollDetail* d = m_details[array >> 4];
    return d != nullptr && d->Store().TypeOf(array) >= 0 ? d->Store().TypeOf(array) : RegTypeInvalid;
}

int CremoteApp::RegisterSize(uint8_t array, uint16_t index)
{
    if (m_stopping.load())
        return 0;
    if (array == kRemoteRequestArray && index == kRemoteRequestIndex)
        return sizeof(RemoteRegRequest);
    // The BYTE array is left out because its registers may be mirrored ones the base does not
    // know; their size follows from the type instead.
    if (array < 10 && array != m_byteArray)
        return CcommApp::RegisterSize(array, index);
    const int t = RegisterType(array, index);
    return t == RegTypeInvalid ? 0 : static_cast<int>(RegTypeWidth(t));
}

// Expects the app lock to be held, as it reads m_config directly. handled stays true on each early
// return, so a 0 from here is a final refusal; just the ways out without a match clear it and let
// the caller try elsewhere.
int CremoteApp::OwnGet(uint8_t array, uint16_t index, void* out, const RegAccess& access, bool* handled)
{
    *handled = true;
    const uint8_t a = Twin(array);
    if ((array == 0 || array == 10) && index == 103) {
        const uint8_t on = m_timing.Enabled() ? 1 : 0;
        return array == 0 ? RegPutValue(out, access, on) : RegPutValue(out, access, static_cast<uint16_t>(on));
    }
    // Array 13 belongs to the timing as a whole, so its unknown indexes do not reach the base app
    // either.
    if (array == 13)
        return TimingGet(index, out, access);
    switch (a) {
    case 1:
        if (index == 14)
            return RegPutValue(out, access, m_config.pollDelayMs);
        if (index == 103) {
            // The shared pointer keeps the protocol alive while it is asked, even if the writer
            // changes it meanwhile.
            std::shared_ptr<CWriterVbnProtocol> w = m_writer ? m_writer->Writer() : nullptr;
            return RegPutValue(out, access, static_cast<uint16_t>(w && w->IsLinkReady() ? 1 : 0));
        }
        break;
    case 2:
        switch (index) {
        case 44: return RegPutValue(out, access, m_lastError.load());
        case 61: return RegPutValue(out, access, m_writerError.load());
        case 66: return RegPutValue(out, access, m_lastNonZeroError.load());
        case 67: return RegPutValue(out, access, m_writerNonZeroError.load());
        case 68: return RegPutValue(out, access, m_pollPhase.load());
        case 75: return RegPutValue(out, access, m_stored75.load());
        case 76: return RegPutValue(out, access, m_stored76.load());
        default: {
            Register mirror{};
            if (WriterMirror(index, &mirror))
                return WriterGet(mirror, out, access);
            break;
        }
        }
        break;
    case 3: {
        char text[kRegValueMax] = {};
        switch (index) {
        case 4: std::memcpy(text, m_config.ipAddress, sizeof m_config.ipAddress); break;
        case 5: std::memcpy(text, m_config.writerPort, sizeof m_config.writerPort); break;
        case 6: return 0;  // the unit's code is never shown
        case 7: std::memcpy(text, m_config.stationId, sizeof m_config.stationId); break;
        default:
            if (index >= 200 && index < 200 + kMaxExports)
                return ExportName(static_cast<uint8_t>(index - 200), out, access);
            *handled = false;
            return 0;
        }
        // Ends the text even when a config field fills the buffer without a terminator.
        text[kRegTextMax] = 0;
        return RegPut(out, access, text, kRegValueMax);
    }
    case 4:
        if (array == 4 && index == 1)
            return RegPutValue(out, access, m_config.result);
        if (array == 4 && index == 2)
            return RegPutValue(out, access, m_config.writeResult);
        break;
    default:
        break;
    }
    *handled = false;
    return 0;
}

int CremoteApp::OwnSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access, bool* handled)
{
    *handled = true;
    const uint8_t a = Twin(array);
    // Limits the length handed to the text helpers to one register's width, whatever size the
    // caller states.
    const uint32_t given = access.size < kRegValueMax ? access.size : kRegValueMax;
    switch (a) {
    case 1:
        if (index == 14) {
            uint16_t v = 0;
            std::memcpy(&v, in, sizeof v);
            m_config.pollDelayMs = v;
            return 2;
        }
        break;
    case 2: {
        uint32_t v = 0;
        // memcpy because the caller's buffer need not be aligned for a 32-bit value.
        std::memcpy(&v, in, sizeof v);
        switch (index) {
        case 44:
            m_lastError.store(v);
            // The second register remembers the last real error. Writing 5 and then 0 leaves 2.44
            // at 0 and 2.66 at 5.
            if (v != 0)
                m_lastNonZeroError.store(v);
            return 4;
        case 61:
            m_writerError.store(v);
            if (v != 0)
                m_writerNonZeroError.store(v);
            return 4;
        case 66: m_lastNonZeroError.store(v); return 4;
        case 67: m_writerNonZeroError.store(v); return 4;
        case 76: m_stored76.store(v); return 4;
        case 104:
        case 105:
        case 106:
            // The writer's response times: a reset starts this app's
            // timing of immediate writes over.
            m_timing.Reset();
            return 4;
        // Readable through the mirror table but not writable. Without this case the default branch
        // would find 69 in the table and pass the write to the writer's protocol.
        case 69:
            return 0;
        default: {
            Register mirror{};
            if (WriterMirror(index, &mirror))
                return WriterSet(mirror, v);
            break;
        }
        }
        break;
    }
    case 3: {
        // The text cases answer the full register width, also when fewer bytes were given.
        const char* text = static_cast<const char*>(in);
        switch (index) {
        case 4:
            StoreDtuText(m_config.ipAddress, text, given);
            m_connectState.store(0);
            return static_cast<int>(kRegValueMax);
        case 5: StoreDtuText(m_config.writerPort, text, given); return static_cast<int>(kRegValueMax);
        case 6: StoreDtuSecurity(m_config.security, text, given); return static_cast<int>(kRegValueMax);
        case 7:
            StoreDtuStationId(m_config.stationId, text, given);
            // Initialize hands the writer the id just once, so a later change has to be passed on
            // here.
            if (m_writer)
                m_writer->SetStationId(m_config.stationId);
            return static_cast<int>(kRegValueMax);
        default: break;
        }
        break;
    }
    case 4:
        if (array == 4 && (index == 1 || index == 2)) {
            std::memcpy(index == 1 ? &m_config.result : &m_config.writeResult, in, sizeof(Register));
            return 4;
        }
        break;
    default:
        break;
    }
    *handled = false;
    return 0;
}

// Statistics of the writer link shown among this app's registers: the
// writer app's (W) or its protocol's (P) register of the same array.
bool CremoteApp::WriterMirror(uint16_t index, Register* mirror)
{
    static const struct {
        uint16_t own;
        uint8_t fromProtocol;
        uint16_t writer;
    } kMirrors[] = {{62, 0, 41},  {63, 0, 42},  {64, 1, 4},   {65, 1, 5},   {69, 1, 5},   {103, 0, 6},
                    {104, 0, 8},  {105, 0, 9},  {106, 0, 10}, {107, 0, 11}, {108, 0, 12}, {109, 0, 13}};
    // Own index 62 gives {0, 2, 41}, the writer app's 2.41; 64 gives {1, 2, 4}, its protocol's
    // 2.4. The app field merely carries that choice to WriterGet and WriterSet and is no real app
    // number.
    for (const auto& m : kMirrors)
        if (m.own == index) {
            *mirror = Register{m.fromProtocol, 2, m.writer};
            return true;
        }
    return false;
}

// Reads as 0 while there is no writer or no protocol, so the statistics stay readable before the
// link exists.
int CremoteApp::WriterGet(const Register& mirror, void* out, const RegAccess& access)
{
    uint32_t v = 0;
    if (m_writer) {
        if (mirror.app == 1) {
            if (std::shared_ptr<CProtocol> p = m_writer->GetProtocol())
                p->RegisterGet(2, mirror.index, &v, RegAccess(sizeof v));
        } else {
            m_writer->RegisterGet(2, mirror.index, &v, RegAccess(sizeof v));
        }
    }
    return RegPutValue(out, access, v);
}

// Answers 4 when the target took the value, else 0. The caller keeps handled set, so a refusal is
// not retried at the base app.
int CremoteApp::WriterSet(const Register& mirror, uint32_t v)
{
    if (!m_writer)
        return 0;
    if (mirror.app == 1) {
        std::shared_ptr<CProtocol> p = m_writer->GetProtocol();
        return p && p->RegisterSet(2, mirror.index, &v, RegAccess(sizeof v)) > 0 ? 4 : 0;
    }
    return m_writer->RegisterSet(2, mirror.index, &v, RegAccess(sizeof v)) > 0 ? 4 : 0;
}

int CremoteApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (out == nullptr || m_stopping.load())
        return 0;
    // Only code of this process hands in a request (the register is typed
    // Pointer, out of hosts' reach), in a buffer of the request's size.
    if (array == kRemoteRequestArray && index == kRemoteRequestIndex)
        return !access.FromHost() && access.size >= sizeof(RemoteRegRequest) ? RemoteRequest(out) : 0;
    // The wait is limited: a caller that does not get the lock in kRegisterLockMs gets 0, the same
    // answer as for an unknown register. The hold lasts through the base and mirror reads below.
    AppLockHold lock(this, kRegisterLockMs);
    if (!lock)
        return 0;
    bool handled = false;
    const int n = OwnGet(array, index, out, access, &handled);
    if (handled)
        return n;
    if (array < 10 || (array == 14 && index == 3)) {
        // 14.3 is asked for as 3.3, since OwnGet has no case for that text and the base is
        // addressed by its comm array.
        const int c = CcommApp::RegisterGet(array < 10 ? array : 3, index, out, access);
        // A miss in the BYTE array is not final, because the index may be a mirrored register.
        if (c > 0 || array != m_byteArray)
            return c;
    }
    return MirrorGet(array, index, out, access, &handled);
}

int CremoteApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (in == nullptr || m_stopping.load())
        return 0;
    if (array == kRemoteRequestArray && index == kRemoteRequestIndex)
        return 0;
    // Statistics and timing: commands, not settings.
    if (array == 0 && index >= 100 && index <= 102) {
        // Index 100 passes true for both groups, 101 for the first alone, 102 for the second
        // alone.
        ResetStatistics(index != 102, index != 101);
        return 1;
    }
    if ((array == 0 || array == 10) && index == 103) {
        // Both bytes are joined, so 0x0100 switches on although its low byte is 0. Fewer than two
        // bytes given to array 10 count as off.
        const bool on = array == 0 ? *static_cast<const uint8_t*>(in) != 0
                                   : (access.size >= 2 && (static_cast<const uint8_t*>(in)[0] |
                                                           static_cast<const uint8_t*>(in)[1]) != 0);
        SetTimingEnabled(on);
        return array == 0 ? 1 : 2;
    }
    // The written value is not looked at; the index alone says what to do.
    if (array == 13)
        return TimingSet(index);
    int n = 0;
    bool handled = false;
    {
        // Held for OwnSet alone, unlike in RegisterGet: the block ends before SettingChanged and
        // the base method run.
        AppLockHold lock(this, kRegisterLockMs);
        if (!lock)
            return 0;
        n = OwnSet(array, index, in, access, &handled);
    }
    if (handled) {
        // A refused write, with n of 0, neither refreshes the request blocks nor schedules a save.
        // The folded array is passed on, so 14.4 is treated like 3.4.
        if (n > 0 && Twin(array) <= 4)
            SettingChanged(Twin(array), index);
        return n;
    }
    if (array < 10 || (array == 14 && index == 3)) {
        n = CcommApp::RegisterSet(array < 10 ? array : 3, index, in, access);
        // Once the base has accepted 0.24 it is repeated at the writer, so that both links follow
        // the same setting.
        if (n > 0 && array == 0 && index == 24 && m_writer) {
            const uint8_t keep = *static_cast<const uint8_t*>(in);
            m_writer->RegisterSet(0, 24, &keep, RegAccess(1));
        }
        // 0.25 also switches the timing of immediate writes (0.103).
        if (n > 0 && array == 0 && index == 25)
            SetTimingEnabled(*static_cast<const uint8_t*>(in) != 0);
        // As in RegisterGet, a write the base declines in the BYTE array goes on to the mirrored
        // values.
        if (n > 0 || array != m_byteArray)
            return n;
    }
    return MirrorSet(array, index, in, access, &handled);
}
