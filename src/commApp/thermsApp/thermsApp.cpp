/*
 * Runs a gas-analyser master as a Modbus request generator. The protocol reads register 123.0,
 * NextRequest answers with the next block to transfer, and data and results come back as register
 * writes. SetResult turns those results into triggers for the following requests and finally into
 * ProcessAnalysis, which stores the stream and marks the recipients to be written. Register writes
 * change memory under the app lock and collect file work in a Deferred, which Finish carries out
 * after the lock scope has ended.
 */
#include "commApp/thermsApp/thermsApp.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commApp/CommLock.h"
#include "commApp/Protocol/Protocol.h"
#include "commApp/Protocol/mbProtocol/MbCodec.h"
#include "commApp/Protocol/mbProtocol/mbhProtocol/mbClientProtocol.h"
#include "commApp/thermsApp/ThermsAnalysis.h"
#include "osal/osal_debug.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/TimeUtils.h"
#include "qxFile/qxFile.h"
#include "qxLog/qxAppLog.h"

namespace {

constexpr uint8_t kRead = 3;
constexpr uint8_t kWrite = 16;
// Where the settings start inside the app configuration file when there is no separate settings
// file.
constexpr uint32_t kOldLayoutOffset = 231;
// A shorter settings file is accepted from this size on; the fields it does not reach stay zero.
constexpr uint32_t kMinSettingsBytes = 186;
constexpr uint32_t kErrorLogLines = 100;
constexpr uint16_t kStatusInvalidBit = 1u << 14;

// One class serves both apps: type, file names, default protocol, device id and part number are
// taken from these rows through m_id.
const ThermsIdentity kMaster = {kThermsType, 3, "Therms", "\\MVar.cfg", "Therms Mstr", ProtocolModbusHostAscii,
                                false, true, 2105011, 3};
const ThermsIdentity kAzr = {kAzrClientType, 1, "AZRClient", "\\AZRClient.cfg", "AZR Client", ProtocolModbusTcpClient,
                             true, false, 2105061, 1};

// Register counts: fixed part and per recipient.
int FixedCount(uint8_t array)
{
    // These counts bound the index before RegisterGet and RegisterSet use it as a subscript. A
    // count larger than its array, such as 46 for the 44 elements of 103-106, needs a check of its
    // own in the case that uses it.
    switch (array) {
    case 100: return 59;
    case 101: return 60;
    case 102: return 40;
    case 103: case 104: case 105: case 106: case 110: return 46;
    case 107: return 15;
    case 108: return 9;
    case 112: return 4;
    case 114: return 8;
    case 115: return 28;
    case 116: return 8;
    case 117: return 4;
    case 118: return 32;
    case 119: return 28;
    case 120: return 32;
    case 124: return 9;
    case 125: return 26;
    case 126: case 127: return 1;
    case 128: return 16;
    case 129: case 130: case 131: case 132: return 20;
    case 133: case 134: case 135: case 136: return 3;
    case 251: case 252: case 253: case 254: return 26;
    default: return 0;
    }
}

int PerRecipient(uint8_t array)
{
    switch (array) {
    case 109: case 111: case 113: case 121: case 122: return 1;
    case 123: return 255;
    default: return 0;
    }
}

bool IsResultIndex(uint16_t i)
{
    // Must match the result registers that NextRequest and ExtraRequest name in their requests: 2,
    // 3, 4, 7 and 8 for kinds 0 and 1, 13-17 and 23-26 for kind 2. A result missing here would be
    // stored but neither counted nor acted on.
    return i == 2 || i == 3 || i == 4 || i == 7 || i == 8 || (i >= 13 && i <= 17) || (i >= 23 && i <= 26);
}

template <class Base>
class ThermsProtocol : public Base {
public:
    ThermsProtocol(CcommApp* owner, const MbhBlockSpec* spec) : Base(owner, spec) {}
    // The settings handed over (or the defaults), no poll delay, the
    // request-block folder made.
    void Adopt(const MbhConfig* given)
    {
        {
            std::lock_guard<std::mutex> g(this->m_cfgLock);
            if (given != nullptr) {
                this->m_cfg = *given;
                // The settings are handed over as raw bytes, so the folder text is ended here
                // before EnsureFolder uses it.
                this->m_cfg.folder[sizeof this->m_cfg.folder - 1] = 0;
            }
            this->m_cfg.pollDelayMs = 0;
        }
        this->EnsureFolder();
    }
};

bool HostCode(uint8_t code)
{
    // The TCP client is left out on purpose of this test: only a serial host can lend its port in
    // SetPortOwner. Callers that also take the client name it separately.
    return code == ProtocolModbusHostAscii || code == ProtocolModbusHostRtu;
}

void PutText(char* field, size_t size, const char* text)
{
    // Cuts text that is too long and ends it inside the field; the text is passed as an argument,
    // so percent signs in it are harmless.
    std::snprintf(field, size, "%s", text);
}

// "MM/DD/YY hh:mm:ss".
std::string DateText(uint32_t seconds)
{
    char text[65] = {};
    FormatDateTime(seconds, 1, 0, nullptr, text);
    return text;
}

}  // namespace

CqxBaseApp* CreateThermsApp(uint8_t type, uint8_t slot, char* rowText65, char* options65)
{
    // Every other type number gives the master, so the caller has to pass only types this function
    // is meant for.
    if (type == kAzrClientType)
        return new CAzrClientApp(slot, rowText65, options65);
    return new CthermsApp(slot, rowText65, options65);
}

// ---- Construction -------------------------------------------------------------------------------

CthermsApp::CthermsApp(uint8_t slot, char* rowText65, char* options65)
    : CthermsApp(slot, rowText65, options65, kMaster)
{
}

CAzrClientApp::CAzrClientApp(uint8_t slot, char* rowText65, char* options65)
    : CthermsApp(slot, rowText65, options65, kAzr)
{
}

CthermsApp::CthermsApp(uint8_t slot, char* rowText65, char* options65, const ThermsIdentity& id)
    : CcommApp(slot, rowText65, options65, DerivedCommApp{}), m_id(id)
{
    Construct(rowText65);
}

void CthermsApp::Construct(char* rowText65)
{
    m_type = m_id.type;
    m_version = m_id.version;
    // Sets the instance number that the directory name below and the block file name are built
    // from.
    AssignInstance();
    m_configFile = m_id.commFile;
    if (m_appDir == nullptr)
        MakeAppDir(m_id.stem, m_instance, rowText65);
    m_cfgPath = MakeAppPath("\\Thermsdata.cfg");
    m_dataPath = MakeAppPath("\\HVar.DAT");
    AppLockHold lock(this);
    // This protocol is the starting default. Initialize picks it up before reading the files and
    // returns to it when they cannot be used.
    m_settings.protocol = m_id.protocol;
    if (m_id.tcpClientPort)
        m_settings.portType = 1;
}

CthermsApp::~CthermsApp()
{
    AppLockHold lock(this);
    // The last request handed out still owns its register area, since no further NextRequest call
    // will release it.
    MbhAreaRelease(m_request.area);
    m_request.area = 0;
}

void CthermsApp::Initialize()
{
    uint8_t code = 0;
    {
        AppLockHold lock(this);
        m_inherited = MbhBlockSpec{};
        // The block given to the protocol is only a pointer: its trigger register is 123.0, and
        // reading that register yields the actual request. This is how one block can stand for the
        // whole request cycle.
        m_inherited.request.function = kMbFromPointer;
        m_inherited.request.start = 255;
        MrbSetTriggerRegister(&m_inherited.request, Register{m_appNo, kThermsPointerArray, 0});
        m_data = ThermsData{};
        // Taken before ReadAppConfig, which overwrites the settings even when it fails in the end.
        code = m_settings.protocol;
    }
    if (!ReadAppConfig()) {
        {
            AppLockHold lock(this);
            m_cfg = ThermsSettings{};
            m_cfg.address = 1;
            m_cfg.ownStreams = 1;
            m_cfg.statusEnable = m_cfg.block7200Enable = m_cfg.componentEnable = 1;
            m_cfg.extendedEnable = m_cfg.ackEnable = 1;
            const float limits[6] = {101.0f, 0.0f, 1.1f, 0.0f, 2000.0f, 0.0f};
            std::memcpy(m_cfg.limits, limits, sizeof limits);
            CommSettings& s = Settings();
            // The port type set by Construct has to survive the memset, otherwise the TCP client
            // would come up with port type 0.
            const uint8_t portType = s.portType;
            std::memset(&s, 0, sizeof s);
            PutText(s.portName, sizeof s.portName, "None");
            s.portType = portType;
            s.baudCode = 3;
            s.dataBits = 7;
            s.parity = 1;
            s.stopBits = 1;
            s.interfaceMode = 1;
            s.timeoutMs = 3000;
            s.priority = 27;
            s.option = 33;
            // SetProtocol returns early when a protocol exists and the code is unchanged.
            // ReadAppConfig may already have built one before failing, so ProtocolNone makes sure
            // that the default is really built.
            s.protocol = ProtocolNone;
        }
        SetProtocol(code, OSAL_INVALID_FILE);
    } else {
        AppLockHold lock(this);
        if (Settings().priority > 29)
            Settings().priority = 27;
    }
    uint16_t count = 0;
    {
        AppLockHold lock(this);
        Settings().constant4 = 4;
        Settings().constant9 = 9;
        if (m_cfg.portOwner[0] == 0)
            PutText(m_cfg.portOwner, sizeof m_cfg.portOwner, "None");
        // The app number can differ from the one in the saved file. Without this refresh
        // ProcessAnalysis would find a foreign owner and skip every stream.
        if (m_cfg.ownStreams == 1)
            std::fill(std::begin(m_cfg.owner), std::end(m_cfg.owner), m_appNo);
        m_phase = 0;
        m_cursor = 0;
        std::fill(std::begin(m_poll), std::end(m_poll), 0u);
        std::fill(std::begin(m_counted), std::end(m_counted), 0u);
        // Register 100.12 repeats the last result; 255 stands there until a first one arrives.
        m_array100[12] = 255;
        count = m_cfg.recipientCount;
    }
    InitFiles(count);
    CcommApp::Initialize();
}

bool CthermsApp::ReadAppConfig()
{
    OSAL_FILE f = OpenAppConfigFile();
    if (!FileHandleValid(f))
        return false;
    // The file must hold the 3-byte header and complete communication settings. If it is shorter,
    // the separate settings file is not used either and Initialize falls back to its defaults.
    const bool commOk = FileGetSize(f) >= static_cast<int64_t>(3 + sizeof(CommSettings));
    uint8_t code = 0;
    {
        AppLockHold lock(this);
        code = Settings().protocol;
        Settings().protocol = ProtocolNone;  // rebuilt with its own settings
    }
    SetProtocol(code, f);
    ThermsSettings s{};
    uint32_t got = 0;
    bool ok = false;
    // The old location is tried only when the separate file does not exist. A separate file that
    // is too short counts as a failure and does not lead back to the old data.
    if (!m_cfgPath.empty() && FileExists(m_cfgPath.c_str())) {
        got = FileRead(m_cfgPath.c_str(), &s, sizeof s, 0);
        ok = got >= kMinSettingsBytes && commOk;
    } else {
        got = FileRead(f, &s, sizeof s, kOldLayoutOffset);
        ok = got >= kMinSettingsBytes;
    }
    FileClose(f);
    if (!ok)
        return false;
    // Has to come before the copy into m_cfg, because the recipient count drives file creation and
    // the texts are used as C strings from then on.
    ThermsSanitize(&s);
    AppLockHold lock(this);
    m_cfg = s;
    return true;
}

// ---- Protocol -----------------------------------------------------------------------------------

CProtocol* CthermsApp::CreateProtocol(uint8_t code, OSAL_FILE configFile)
{
    const MbhBlockSpec spec = m_inherited;
    const MbhConfig cfg = m_hostCfg;
    auto adopt = [&](auto* p) {
        // Settings from the open file win; without a file, or if loading fails, those saved in
        // m_hostCfg by SetProtocol are taken. Adopt runs in both cases, since it also clears the
        // poll delay and makes the folder.
        const bool loaded = FileHandleValid(configFile) && p->LoadConfig(configFile);
        p->Adopt(loaded ? nullptr : &cfg);
        return p;
    };
    if (HostCode(code))
        return adopt(new ThermsProtocol<CmbhProtocol>(this, &spec));
    if (code == ProtocolModbusTcpClient)
        return adopt(new ThermsProtocol<CmbClientProtocol>(this, &spec));
    return nullptr;
}

bool CthermsApp::SetProtocol(uint8_t code, OSAL_FILE configFile)
{
    std::shared_ptr<CProtocol> old = GetProtocol();
    // Nothing is rebuilt for an unchanged code, so a caller that wants a rebuild first sets the
    // stored code to ProtocolNone.
    if (old && code == CopySettings().protocol)
        return true;
    MbhConfig cfg{};
    cfg.rtsOnDelayMs = 10;
    cfg.rtsOffDelayMs = 10;
    cfg.retries = 2;
    cfg.registerFormat = kMbFormatMB32;
    // Delays, retries and format carry over from the previous Modbus host; the values above apply
    // when there was none.
    if (auto* h = dynamic_cast<CmbhProtocol*>(old.get()))
        cfg = h->GetConfig();
    // Drops this function's own reference, so that it does not keep the old protocol alive while
    // the base puts in the new one.
    old.reset();
    if (!HostCode(code) && code != ProtocolModbusTcpClient)
        code = ProtocolNone;
    {
        AppLockHold lock(this);
        // CreateProtocol receives only the code and the file, so the settings to carry over reach
        // it through this member. It has to be set before the base call.
        m_hostCfg = cfg;
    }
    const bool ok = CcommApp::SetProtocol(code, configFile);
    // The shared pointer keeps the new protocol alive during Start, even if another thread
    // replaces it meanwhile.
    if (std::shared_ptr<CProtocol> now = GetProtocol())
        now->Start();
    return ok;
}

const char* CthermsApp::GetDeviceId()
{
    return m_id.deviceId;
}

int CthermsApp::GetPartNumber(char* out65)
{
    return FormatPartNumber(out65, m_id.partNumber, m_id.revision);
}

MbhBlockSpec CthermsApp::InheritedBlock()
{
    AppLockHold lock(this);
    return m_inherited;
}

ThermsSettings CthermsApp::SettingsBlock()
{
    AppLockHold lock(this);
    return m_cfg;
}

ThermsData CthermsApp::DataBlock()
{
    AppLockHold lock(this);
    return m_data;
}

uint8_t CthermsApp::Phase()
{
    AppLockHold lock(this);
    return m_phase;
}

// ---- Names --------------------------------------------------------------------------------------

int CthermsApp::GetName(char* out65)
{
    if (out65 == nullptr)
        return 0;
    AppLockHold lock(this);
    std::snprintf(out65, 65, "%.31s", m_cfg.name);
    return static_cast<int>(std::strlen(out65)) + 1;
}

int CthermsApp::SetName(const char* text)
{
    if (text == nullptr)
        return 0;
    {
        AppLockHold lock(this);
        std::snprintf(m_cfg.name, sizeof m_cfg.name, "%.31s", text);
    }
    // Called after the lock scope, because saving takes its own copy of the settings and then
    // writes files.
    WriteConfig();
    // The result counts the terminator and stops at the field size: a 5-character name returns 6,
    // a 40-character one 32.
    return static_cast<int>(std::strlen(text) > 31 ? 32 : std::strlen(text) + 1);
}

bool CthermsApp::GetText(char* out)
{
    if (out == nullptr)
        return false;
    AppLockHold lock(this);
    // The caller's buffer must have room for 32 characters, fewer than the 65 that GetName fills.
    std::snprintf(out, 32, "%.31s", m_cfg.text);
    return true;
}

int CthermsApp::SetText(const char* text)
{
    if (text == nullptr)
        return 0;
    {
        AppLockHold lock(this);
        std::snprintf(m_cfg.text, sizeof m_cfg.text, "%.31s", text);
    }
    WriteConfig();
    return static_cast<int>(std::strlen(text) > 31 ? 32 : std::strlen(text) + 1);
}

// ---- Files --------------------------------------------------------------------------------------

std::string CthermsApp::RecipientPath(uint32_t n) const
{
    char name[32];
    // The modulo keeps the name at two digits; with n below kThermsMaxRecipients it changes
    // nothing.
    std::snprintf(name, sizeof name, "\\SVar%02u.cfg", n % 100);
    return MakeAppPath(name);
}

std::string CthermsApp::BlockFileName() const
{
    char name[40];
    // The instance counts from 0 in memory and from 1 in the name. App 5, first instance, gives
    // "\THERMSIFC5-1.MRB", or "\THERMSIFC0-1.MRB" for an identity that leaves the app number out.
    std::snprintf(name, sizeof name, "\\THERMSIFC%d-%d.MRB", m_id.blockFileAppNo ? m_appNo : 0, m_instance + 1);
    return name;
}

void CthermsApp::InitFiles(uint16_t count)
{
    // The new list is built aside while register access goes on with the old one, and is moved in
    // under the lock at the end.
    std::vector<ThermsRecipient> recipients(count);
    for (uint32_t n = 0; n < count; ++n) {
        const std::string path = RecipientPath(n);
        if (path.empty())
            continue;
        ThermsRecipient r{};
        // A missing or incomplete file is replaced by an all-zero record. Its write enable is 0,
        // so a new recipient gets no requests until it is set up.
        if (!FileExists(path.c_str()) || FileRead(path.c_str(), &r, sizeof r, 0) != sizeof r) {
            r = ThermsRecipient{};
            FileWriteAtomic(path.c_str(), &r, sizeof r);
        }
        recipients[n] = r;
    }
    // Files of recipients past the count go.
    const std::string pattern = MakeAppPath("\\SVar*");
    // Names are collected first and deleted after the search is closed, so the directory does not
    // change while it is being listed.
    std::vector<std::string> stale;
    WIN32_FIND_DATA fd{};
    OSAL_DIR dir = pattern.empty() ? nullptr : FileFindFirst(pattern.c_str(), &fd);
    if (dir != nullptr) {
        do {
            const char* name = fd.cFileNameA;
            // The digit test is needed because strtoul gives 0 for other text, which would pass as
            // recipient 0.
            if (strncasecmp(name, "SVar", 4) != 0 || name[4] < '0' || name[4] > '9')
                continue;
            // With a count of 3, files 00 to 02 stay and 03 upwards go.
            if (std::strtoul(name + 4, nullptr, 10) >= count)
                stale.push_back(name);
        } while (FileFindNext(dir, &fd));
        FileFindClose(dir);
    }
    for (const std::string& name : stale)
        FileDelete(MakeAppPath(("\\" + name).c_str()).c_str());
    ThermsData data{};
    bool haveData = false;
    if (!m_dataPath.empty()) {
        // Only a file of exactly the current size is taken. Anything else is overwritten with a
        // zero record, and m_data keeps what it has.
        if (FileExists(m_dataPath.c_str()) && FileRead(m_dataPath.c_str(), &data, sizeof data, 0) == sizeof data)
            haveData = true;
        else
            FileWriteAtomic(m_dataPath.c_str(), &data, sizeof data);
    }
    {
        AppLockHold lock(this);
        // List, count and cursor change under one lock. A cursor left over from the old list could
        // otherwise skip recipients of the new one.
        m_recipients = std::move(recipients);
        m_cfg.recipientCount = count;
        if (haveData)
            m_data = data;
        m_cursor = 0;
    }
    WriteConfig();
}

void CthermsApp::SaveData()
{
    ThermsData copy{};
    {
        AppLockHold lock(this);
        // The file is written from this copy, because m_data may change once the lock is given up
        // for the disk access.
        copy = m_data;
    }
    AppLockReleased released(this);
    if (!m_dataPath.empty())
        FileWriteAtomic(m_dataPath.c_str(), &copy, sizeof copy);
}

void CthermsApp::WriteConfig()
{
    ThermsSettings copy{};
    {
        AppLockHold lock(this);
        copy = m_cfg;
        m_configChanged = 1;
    }
    // The configuration has three parts: the base writes the communication settings, the protocol
    // its own section, and the rest of this method the app's settings file.
    CcommApp::WriteConfig();
    if (std::shared_ptr<CProtocol> p = GetProtocol())
        p->SaveConfig(OSAL_INVALID_FILE);
    AppLockReleased released(this);
    if (!m_cfgPath.empty())
        FileWriteAtomic(m_cfgPath.c_str(), &copy, sizeof copy);
}

void CthermsApp::ResetData()
{
    {
        AppLockHold lock(this);
        // Only an app that does not own its streams is cleared; otherwise the call does nothing.
        if (m_cfg.ownStreams != 0)
            return;
        m_data.currentStream = 0;
        // With stream number and word 58 at 0 the validity test in OnStatusBlock fails, so no
        // analysis is announced until a new status block has been read.
        m_data.status[33] = 0;
        m_data.status[58] = 0;
        std::fill(std::begin(m_work), std::end(m_work), 0.0f);
        std::fill(std::begin(m_data.streamTime), std::end(m_data.streamTime), 0u);
        std::fill(std::begin(m_data.cleared), std::end(m_data.cleared), 0u);
        std::memset(m_data.stream, 0, sizeof m_data.stream);
    }
    SaveData();
    WriteConfig();
}

void CthermsApp::Finish(Deferred& d)
{
    if (d.initFiles) {
        uint16_t count = 0;
        {
            AppLockHold lock(this);
            count = m_cfg.recipientCount;
        }
        InitFiles(count);
        // InitFiles ends with WriteConfig, so a second write would only repeat it.
        d.writeConfig = false;
    }
    for (uint32_t f : d.recipientFields) {
        // The entry packs recipient and byte offset: address (offset 3) of recipient 5 is 5 * 256
        // + 3 = 1283.
        const uint32_t n = f >> 8, offset = f & 0xFF;
        ThermsRecipient r{};
        {
            AppLockHold lock(this);
            // The list may have become shorter since the register write, as the lock was free in
            // between or InitFiles has just run.
            if (n >= m_recipients.size())
                continue;
            r = m_recipients[n];
        }
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&r);
        // The stream mask at offset 0 has two bytes, the other queued fields one. Writing only the
        // field leaves the rest of the recipient's file as it is.
        const uint32_t width = offset == 0 ? 2 : 1;
        const std::string path = RecipientPath(n);
        AppLockReleased released(this);
        if (!path.empty())
            FileWrite(path.c_str(), bytes + offset, width, offset);
    }
    if (!d.logLines.empty()) {
        AppLockReleased released(this);
        CqxAppLog log(NVX_String(GetAppDir() != nullptr ? GetAppDir() : ""), NVX_String("\\Error.log"),
                      kErrorLogLines);
        // The log is held to kErrorLogLines lines, so repeated limit violations cannot fill the
        // disk.
        log.Resize(kErrorLogLines);
        for (const std::string& line : d.logLines)
            log.Write(line.c_str());
    }
    if (d.saveData)
        SaveData();
    if (d.writeConfig)
        WriteConfig();
}

// ---- Registers ----------------------------------------------------------------------------------

int CthermsApp::GetRegCount(uint8_t array)
{
    if (array < 100 || array == 255)
        return 0;
    AppLockHold lock(this);
    // The list's real size is used, not the configured count. The two differ between a write to
    // 107.1 and InitFiles, and m_recipients is indexed with whatever passes this bound.
    return FixedCount(array) + static_cast<int>(m_recipients.size()) * PerRecipient(array);
}

int CthermsApp::RegisterType(uint8_t array, uint16_t index)
{
    switch (array) {
    case 100: case 109: case 113: case 119: case 121: case 122: return RegTypeUCHAR;
    case 101: case 107: case 111: case 115: case 118: case 120: case 126: case 128: return RegTypeUINT;
    case 102: case 103: case 104: case 105: case 106: case 110: case 116: case 125:
    case 129: case 130: case 131: case 132: case 133: case 134: case 135: case 136:
    case 251: case 252: case 253: case 254: return RegTypeFLOAT;
    case 108: case 117: case 124: return RegTypeULONG;
    case 112: case 114: case 127: return RegTypeSTRING;
    case kThermsPointerArray: return RegTypePointer;
    default: return CcommApp::RegisterType(array, index);
    }
}

int CthermsApp::RegisterSize(uint8_t array, uint16_t index)
{
    switch (RegisterType(array, index)) {
    case RegTypeUCHAR: return array >= 100 ? 1 : CcommApp::RegisterSize(array, index);
    case RegTypeUINT: return array >= 100 ? 2 : CcommApp::RegisterSize(array, index);
    default: break;
    }
    if (array < 100 || (array >= 137 && array <= 250) || array == 255)
        return CcommApp::RegisterSize(array, index);
    if (array == kThermsPointerArray)
        return static_cast<int>(sizeof(MbhBlockSpec));
    return array == 112 || array == 114 || array == 127 ? 65 : 4;
}

int CthermsApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (array == 2 && (index == 4 || index == 5)) {
        // On a shared port the owner's host runs the requests: the
        // statistics are this app's counts of results.
        AppLockHold lock(this);
        // The owner's host counts in its own app, so this app answers with m_poll[2] for good and
        // m_poll[3] for failed results, as kept by CountResult.
        if (!IsPortNone(m_cfg.portOwner))
            return RegPutValue(out, access, m_poll[index == 4 ? 2 : 3]);
    }
    if (array < 100 || (array >= 137 && array <= 250) || array == 255)
        return CcommApp::RegisterGet(array, index, out, access);
    // Stays held to the end, so a value and the stream number or list it depends on belong
    // together. NextRequest also runs under it.
    AppLockHold lock(this);
    // 123.0 is served whatever the recipient count.
    if (array == kThermsPointerArray)
        return access.FromHost() || index != 0 ? 0 : NextRequest(out, access);
    if (index >= GetRegCount(array))
        return 0;
    auto put = [&](auto v) { return RegPutValue(out, access, v); };
    auto text = [&](const std::string& t) {
        char area[65] = {};
        PutText(area, sizeof area, t.c_str());
        return RegPut(out, access, area, sizeof area);
    };
    const uint32_t now = GetLocalSeconds();
    switch (array) {
    case 100:
        // 100.5 is served from the saved data, so the selected code set survives a restart; the
        // other indices live in memory only.
        if (index == 5) return put(m_data.secondCodeSet);
        return put(m_array100[index]);
    case 101: return put(m_data.status[index]);
    case 102: return put(m_data.values[index]);
    case 103: case 104: case 105: case 106:
        // Indices past the 44 stored values give nothing.
        return index < kThermsElements ? put(m_data.stream[array - 103][index]) : 0;
    case 107:
        if (index == 0) return put(m_cfg.countMask);
        if (index == 1) return put(m_cfg.recipientCount);
        return index <= 13 ? put(m_cfg.extraStart[index - 2]) : 0;
    case 108:
        if (index == 0) return 0;
        if (index <= 4) return put(m_data.streamTime[index - 1]);
        {
            // Indices 5-8 give the age of streams 1-4 in whole minutes: 3725 seconds show as 62.
            // If the clock was set back behind the stream time, the age is 0 rather than a huge
            // unsigned number.
            const uint32_t t = m_data.streamTime[index - 5];
            return put(static_cast<uint32_t>(now >= t ? (now - t) / 60 : 0));
        }
    case 109: return put(m_recipients[index].sendPending);
    case 110: {
        // Array 110 is a window onto the current stream. The recipient write requests name it as
        // their source, so they need not know the stream number.
        const uint32_t s = m_data.currentStream;
        if (index >= kThermsElements || s < 1 || s > kThermsStreams)
            return 0;
        return put(m_data.stream[s - 1][index]);
    }
    case 111: return put(m_recipients[index].streamMask);
    case 112: return text(DateText(m_data.streamTime[index]));
    case 113: return put(m_recipients[index].result);
    case 114: {
        static const char* const kState[7] = {"", "Hold", "Run", "Single Cycle", "Abort", "Calibrate", "Startup"};
        if (index == 0) return text(m_data.alarms[17] != 0 ? "Fault" : "Normal");
        if (index <= 4) return text(m_data.alarms[23 + index] != 0 ? "Fault" : "Normal");
        if (index == 5) {
            // States outside 1-6 give an empty text instead of an index past the table.
            const uint16_t st = m_data.status[59];
            return text(st >= 1 && st <= 6 ? kState[st] : "");
        }
        return text(m_data.alarms[index == 6 ? 11 : 12] != 0 ? "Low" : "Normal");
    }
    case 115: return put(m_data.alarms[index]);
    case 116: return put(m_data.values7200[index]);
    case 117: return put(m_counted[index]);
    case 118: return put(m_cfg.codeOverride[index]);
    case 119: {
        const ThermsSettings& c = m_cfg;
        if (index <= 3) return put(c.owner[index]);
        switch (index) {
        case 4: return put(c.ownStreams);
        case 9: return put(c.address);
        case 10: return put(c.statusEnable);
        case 11: return put(c.block7200Enable);
        case 12: return put(c.componentEnable);
        case 13: return put(c.extendedEnable);
        case 14: return put(c.ackEnable);
        case 15: return put(c.kind);
        case 16: return put(c.timeDetect);
        case 21: return put(c.k2StatusEnable);
        case 22: return put(c.k2StreamsEnable);
        case 27: return put(c.k2ExtraEnable);
        default: break;
        }
        if (index >= 17 && index <= 20) return put(c.userSplit[index - 17]);
        if (index >= 23 && index <= 26) return put(c.k2StreamEnable[index - 23]);
        return 0;  // 5-8: hand-over, write only
    }
    case 120: {
        const uint16_t code = m_data.status[index];
        const uint16_t ov = m_cfg.codeOverride[index];
        // Shows the code in effect: the override, unless it is 0 or the slot is marked unused with
        // 255.
        return put(code == 255 || ov == 0 ? code : ov);
    }
    case 121: return put(m_recipients[index].address);
    case 122: return put(m_recipients[index].writeEnable);
    case 124: return put(m_poll[index]);
    case 125: return put(index < 6 ? m_cfg.limits[index] : m_cfg.splitPct[index - 6]);
    case 126: return put(m_cfg.pending);
    case 127: return text(m_cfg.portOwner);
    case 128: return put(m_data.k2Codes[index]);
    case 129: case 130: case 131: case 132: return put(m_data.k2Block[array - 129][index]);
    case 133: case 134: case 135: case 136: return put(m_data.k2Extra[array - 133][index]);
    case 251: case 252: case 253: case 254: {
        const ThermsStreamRecord v = ThermsStreamView(m_data.stream[array - 251]);
        return put(v.value[index]);
    }
    default: return 0;
    }
}

int CthermsApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (array < 100 || array >= 137 || array == 112 || array == 114 || array == 120 ||
        array == kThermsPointerArray)
        return CcommApp::RegisterSet(array, index, in, access);
    // Handled before the app lock is taken, because SetPortOwner reads registers of another app
    // and works on files.
    if (array == 127) {
        if (index != 0 || in == nullptr)
            return 0;
        char name[65] = {};
        // At most 64 bytes are copied, so the last byte of the zeroed buffer always ends the text.
        std::memcpy(name, in, std::min<uint32_t>(access.size, 64));
        return SetPortOwner(name);
    }
    Deferred d;
    int taken = 0;
    {
        AppLockHold lock(this);
        if (in == nullptr || index >= GetRegCount(array))
            return 0;
        const uint32_t size = access.size;
        auto u8 = [&] { return ValueAt<uint8_t>(in); };
        // A narrower write is read at its own width and widened, so one byte written to a 16-bit
        // register does not pull in bytes behind it. f32 has no such fallback, which is why the
        // float cases test the size first.
        auto u16 = [&] { return size >= 2 ? ValueAt<uint16_t>(in) : static_cast<uint16_t>(u8()); };
        auto u32 = [&] { return size >= 4 ? ValueAt<uint32_t>(in) : static_cast<uint32_t>(u16()); };
        auto f32 = [&] { return ValueAt<float>(in); };
        switch (array) {
        case 100:
            // The last result can only be changed by CountResult, not by a direct write.
            if (index == 12) return 0;
            // The protocol's block results arrive here as plain register writes, and this call
            // moves the request cycle forward.
            SetResult(index, u8(), d);
            taken = 1;
            break;
        case 101: m_data.status[index] = u16(); taken = 2; break;
        case 102: if (size < 4) return 0; m_data.values[index] = f32(); taken = 4; break;
        case 103: case 104: case 105: case 106:
            if (index >= kThermsElements || size < 4) return 0;
            m_data.stream[array - 103][index] = f32();
            taken = 4;
            break;
        case 107: {
            const uint16_t v = u16();
            if (index == 0) {
                m_cfg.countMask = v;
            } else if (index == 1) {
                // File names keep two digits: recipient 100 would share recipient 0's file.
                if (v > kThermsMaxRecipients) return 0;
                m_cfg.recipientCount = v;
                // Until Finish has run InitFiles, the old recipient list stays in use with its old
                // size.
                d.initFiles = true;
            } else if (index <= 13) {
                m_cfg.extraStart[index - 2] = v;
            } else {
                return 0;
            }
            d.writeConfig = true;
            taken = 2;
            break;
        }
        case 108:
            if (index == 0 || index > 4) return 0;
            m_data.streamTime[index - 1] = u32();
            taken = 4;
            break;
        case 109: m_recipients[index].sendPending = u8(); taken = 1; break;
        case 110: {
            const uint32_t s = m_data.currentStream;
            if (index >= kThermsElements || size < 4 || s < 1 || s > kThermsStreams) return 0;
            m_data.stream[s - 1][index] = f32();
            taken = 4;
            break;
        }
        case 111: m_recipients[index].streamMask = u16(); d.recipientFields.push_back(index << 8 | 0); taken = 2; break;
        case 113:
            m_recipients[index].result = u8();
            // Recipient writes report here instead of in array 100, so they are counted
            // separately.
            CountResult(m_recipients[index].result);
            taken = 1;
            break;
        case 115: m_data.alarms[index] = u16(); taken = 2; break;
        case 116: if (size < 4) return 0; m_data.values7200[index] = f32(); taken = 4; break;
        case 117: m_counted[index] = u32(); taken = 4; break;
        case 118: m_cfg.codeOverride[index] = u16(); d.writeConfig = true; taken = 2; break;
        case 119: taken = SetSetting(index, u8(), d); break;
        case 121: m_recipients[index].address = u8(); d.recipientFields.push_back(index << 8 | 3); taken = 1; break;
        case 122: m_recipients[index].writeEnable = u8(); d.recipientFields.push_back(index << 8 | 2); taken = 1; break;
        case 124: m_poll[index] = u32(); taken = 4; break;
        case 125:
            if (size < 4) return 0;
            (index < 6 ? m_cfg.limits[index] : m_cfg.splitPct[index - 6]) = f32();
            d.writeConfig = true;
            taken = 4;
            break;
        case 126:
            m_cfg.pending = u16();
            // Announcing an analysis by hand also takes over the stream number last read from the
            // analyser, which ProcessAnalysis needs to choose the target.
            m_data.currentStream = m_data.status[33];
            d.writeConfig = true;
            taken = 2;
            break;
        case 128: m_data.k2Codes[index] = u16(); taken = 2; break;
        case 129: case 130: case 131: case 132:
            if (size < 4) return 0;
            m_data.k2Block[array - 129][index] = f32();
            taken = 4;
            break;
        case 133: case 134: case 135: case 136:
            if (size < 4) return 0;
            m_data.k2Extra[array - 133][index] = f32();
            taken = 4;
            break;
        default: return 0;
        }
    }
    // Runs after the lock scope has closed, as it writes files. The early returns above skip it,
    // and none of them leaves deferred work behind.
    Finish(d);
    return taken;
}

int CthermsApp::SetSetting(uint16_t index, uint8_t v, Deferred& d)
{
    ThermsSettings& c = m_cfg;
    if (index <= 3) {
        c.owner[index] = v;
    } else if (index == 4) {
        c.ownStreams = v;
        // Writing this switch gives all four streams back to this app, whatever the value, so
        // single owners have to be set after it.
        std::fill(std::begin(c.owner), std::end(c.owner), m_appNo);
    } else if (index <= 8) {
        // Hand-over goes only to apps of a type this device does not make.
        d.saveData = true;
        return 1;
    } else {
        switch (index) {
        case 9: c.address = v; break;
        case 10: c.statusEnable = v; break;
        case 11: c.block7200Enable = v; break;
        case 12: c.componentEnable = v; break;
        case 13: c.extendedEnable = v; break;
        case 14: c.ackEnable = v; break;
        case 15:
            // Choosing a kind overwrites the block enables with a preset, so individual enables
            // must be written afterwards. Kinds above 2 change nothing but the number.
            c.kind = v;
            if (v <= 1) {
                c.block7200Enable = v == 0 ? 1 : 0;
                c.statusEnable = c.componentEnable = c.extendedEnable = c.ackEnable = 1;
            } else if (v == 2) {
                c.k2StatusEnable = c.k2StreamsEnable = 1;
                std::fill(std::begin(c.k2StreamEnable), std::end(c.k2StreamEnable), 1);
                c.timeDetect = 1;
                c.k2ExtraEnable = 0;
            }
            break;
        case 16:
            c.timeDetect = v;
            if (v != 0) {
                // Zeroed times make the next status block count as the first one: it is only
                // remembered, and an analysis already on the analyser is not reported as new.
                std::fill(std::begin(m_savedTime), std::end(m_savedTime), 0);
            } else {
                // Going back to flag detection, the flag word is cleared and 100.1 triggers its
                // write to the analyser, so an old flag does not announce an analysis.
                m_data.status[57] = 0;
                m_array100[1] = 1;
            }
            break;
        case 21: c.k2StatusEnable = v; break;
        case 22: c.k2StreamsEnable = v; break;
        case 27:
            c.k2ExtraEnable = v;
            // Switching the extra blocks on or off empties their address list, so the addresses
            // have to be written after this setting.
            std::fill(std::begin(c.extraStart), std::end(c.extraStart), 0);
            break;
        default:
            if (index >= 17 && index <= 20)
                c.userSplit[index - 17] = v;
            else if (index >= 23 && index <= 26)
                c.k2StreamEnable[index - 23] = v;
            break;
        }
    }
    d.writeConfig = true;
    return 1;
}

int CthermsApp::SetPortOwner(const char* text)
{
    char name[65] = {};
    PutText(name, sizeof name, text);
    const uint8_t owner = FindPortOwner(name);
    uint8_t code = 0;
    char folder[65] = {};
    bool shared = false;
    // The port is shared only if it belongs to another app whose protocol is a serial Modbus host
    // and which names its request folder. If any of these checks fails, the owner is stored as
    // "None".
    if (owner != 0 && owner != m_appNo && AppRegisterGet(owner, 0, 6, &code, 1) == 1 && HostCode(code) &&
        AppRegisterGet(owner, 3, 0, folder, sizeof folder) > 0) {
        folder[64] = 0;
        shared = true;
    }
    char old[65] = {};
    {
        AppLockHold lock(this);
        PutText(old, sizeof old, m_cfg.portOwner);
    }
    // Must happen before the new file is written: choosing the same port again gives the same
    // path, and deleting later would remove the new file.
    DeleteBlockFile(old);
    if (shared) {
        // The file holds just a header pointing at 123.0. The owner's host fetches the requests
        // from there, as this app's own protocol does.
        const MrbHeader h = MrbPointerHeader(Register{m_appNo, kThermsPointerArray, 0});
        const std::string path = std::string(folder) + BlockFileName();
        // Without the file the other host would not know of this app, so the port does not count
        // as shared.
        if (!WriteMrbFile(path.c_str(), h, nullptr, 0))
            shared = false;
    }
    {
        AppLockHold lock(this);
        // 63 characters: the field keeps its terminator.
        std::snprintf(m_cfg.portOwner, sizeof m_cfg.portOwner, "%.63s", shared ? name : "None");
    }
    WriteConfig();
    return 65;
}

void CthermsApp::DeleteBlockFile(const char* portName)
{
    if (portName == nullptr || portName[0] == 0 || IsPortNone(portName))
        return;
    const uint8_t owner = FindPortOwner(portName);
    char folder[65] = {};
    // When the port has no other owner any more, there is no folder to look in and the file is
    // left alone.
    if (owner == 0 || owner == m_appNo || AppRegisterGet(owner, 3, 0, folder, sizeof folder) <= 0)
        return;
    folder[64] = 0;
    const std::string path = std::string(folder) + BlockFileName();
    if (FileExists(path.c_str()))
        FileDelete(path.c_str());
}

// ---- Results ------------------------------------------------------------------------------------

void CthermsApp::CountResult(uint8_t v)
{
    m_array100[12] = v;
    // 0 is success and anything else a failure; the two totals live in the poll array at 2 and 3.
    const uint16_t which = v == 0 ? 2 : 3;
    m_poll[which] += 1;
}

void CthermsApp::SetResult(uint16_t index, uint8_t v, Deferred& d)
{
    // Stored for every index, since array 100 holds triggers as well as results; only results go
    // on past the test below.
    m_array100[index] = v;
    if (index == 5)
        m_data.secondCodeSet = v;
    if (!IsResultIndex(index))
        return;
    CountResult(v);
    const bool ok = v == 0;
    if (index == 2 && ok && m_cfg.kind < 2) {
        // Kinds 0 and 1 chain their reads through triggers: a good status block can set 100.0 for
        // the components, their result 100.4 sets 100.6 for the extended values, and result 100.7
        // starts the processing.
        OnStatusBlock();
    } else if (index == 4 && ok) {
        m_array100[6] = 1;
    } else if (index == 7 && ok && m_cfg.ownStreams == 1) {
        ProcessAnalysis(d);
    } else if (index >= 14 && index <= 17) {
        // Results 14-17 belong to streams 1-4.
        const uint32_t s = index - 13;
        // The values mean nothing without their codes, so the code block (100.13) must have been
        // read well too.
        if (m_array100[13] != 0 || !ok)
            return;
        // Has to come first, as it sets the timeChanged flag tested below.
        CheckStreamTime(s);
        // If the stream has extra values, processing waits for their block. timeChanged stays set
        // meanwhile and is picked up by results 23-26.
        const bool extraWanted = m_cfg.k2ExtraEnable != 0 && m_cfg.extraStart[3 * (s - 1)] != 0;
        if (m_cfg.timeChanged[s - 1] != 0 && !extraWanted) {
            ProcessStreamBlock(s, d);
            m_cfg.timeChanged[s - 1] = 0;
        }
    } else if (index >= 23 && index <= 26) {
        const uint32_t s = index - 22;
        // The extra values complete a stream block read earlier, so the last results of the code
        // block and of that stream's own block must still be good.
        if (m_cfg.k2ExtraEnable != 0 && m_array100[13] == 0 && m_array100[13 + s] == 0 &&
            m_cfg.timeChanged[s - 1] != 0 && ok) {
            ProcessStreamBlock(s, d);
            m_cfg.timeChanged[s - 1] = 0;
        }
    }
}

void CthermsApp::OnStatusBlock()
{
    uint16_t* st = m_data.status;
    // An analysis counts only if the invalid bit is clear, word 58 is not 0 and the stream is 1-4;
    // the stream number is used as a subscript later.
    const bool valid = (st[45] & kStatusInvalidBit) == 0 && st[58] != 0 && st[33] >= 1 && st[33] <= 4;
    // With time detection the flag word is ignored, and a changed analysis time announces the
    // analysis instead.
    if (m_cfg.timeDetect != 0) {
        CheckAnalysisTime();
        if (m_cfg.pending != 0)
            m_array100[0] = 1;
        return;
    }
    if (st[57] != 0) {
        if (valid) {
            m_cfg.pending = st[57];
            m_data.currentStream = st[33];
            m_array100[0] = 1;
        } else {
            m_cfg.pending = 0;
        }
        // The flag is consumed whether or not the analysis was valid; left standing, it would
        // announce the same analysis at the next poll.
        st[57] = 0;
        m_array100[1] = 1;  // the cleared word goes back to the analyser
    } else if (m_cfg.pending != 0) {
        // An analysis still pending asks for the component block again. A failed read is thus
        // repeated at each good status block until ProcessAnalysis clears the mark.
        m_array100[0] = 1;
    }
}

void CthermsApp::CheckAnalysisTime()
{
    const uint16_t* now = m_data.status + 40;
    // All zeros means that no time has been seen yet, so the first one read is a reference and not
    // a change.
    const bool first = std::all_of(std::begin(m_savedTime), std::end(m_savedTime), [](uint16_t w) { return w == 0; });
    const bool same = std::equal(std::begin(m_savedTime), std::end(m_savedTime), now);
    // Copied before the early return, so that each block is compared with the one just before it.
    std::copy(now, now + 5, m_savedTime);
    if (first || same)
        return;
    const uint16_t* st = m_data.status;
    if ((st[45] & kStatusInvalidBit) == 0 && st[58] != 0 && st[33] >= 1 && st[33] <= 4) {
        m_cfg.pending = 1;
        m_data.currentStream = st[33];
    } else {
        m_cfg.pending = 0;
    }
}

void CthermsApp::CheckStreamTime(uint32_t s)
{
    int pieces[5];
    ThermsTimePieces(m_data.k2Block[s - 1][0], m_data.k2Block[s - 1][1], pieces);
    if (!std::equal(pieces, pieces + 5, m_streamPieces[s - 1]))
        m_cfg.timeChanged[s - 1] = 1;
    // Saved on each good block; timeChanged itself stays set until the block has been processed,
    // even if the next read shows no further change.
    std::copy(pieces, pieces + 5, m_streamPieces[s - 1]);
}

uint32_t CthermsApp::ExtraCount(uint32_t s) const
{
    uint32_t n = 0;
    // Counting stops at the first gap: with entries 7000, 0, 7002 only one value is used.
    while (n < 3 && m_cfg.extraStart[3 * (s - 1) + n] != 0)
        ++n;
    return n;
}

void CthermsApp::ProcessStreamBlock(uint32_t s, Deferred& d)
{
    for (uint32_t i = 0; i < 16; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "%d", m_data.k2Codes[i]);
        const size_t len = std::strlen(text);
        // Only the last two decimal digits carry the code: 7014 becomes 14, and 5 stays 5.
        m_data.status[i] = static_cast<uint16_t>(std::atoi(len > 1 ? text + len - 2 : text));
    }
    const float* b = m_data.k2Block[s - 1];
    // The block starts with two time values, so components 0-12 begin at position 2. The extra
    // values continue at slot 13.
    for (uint32_t i = 0; i <= 12; ++i)
        m_data.values[i] = b[2 + i];
    // Slots 32 and 34 are where ThermsMapComponents looks for BTU and GF, so both kinds share the
    // same mapping.
    m_data.values[32] = b[15];
    m_data.values[34] = b[16];
    m_data.values[37] = b[17];
    m_data.values[38] = b[18];
    const uint32_t extra = ExtraCount(s);
    for (uint32_t i = 0; i < extra; ++i)
        m_data.values[13 + i] = m_data.k2Extra[s - 1][i];
    m_data.currentStream = static_cast<uint16_t>(s);
    m_data.status[33] = static_cast<uint16_t>(s);
    // The codes were just written to status words 0-15, so the first code set must be the selected
    // one.
    m_data.secondCodeSet = 0;
    // There is no announcement flag for this kind; without this mark ProcessAnalysis would return
    // before doing anything.
    m_cfg.pending = 1;
    if (m_cfg.ownStreams == 1)
        ProcessAnalysis(d);
}

void CthermsApp::ProcessAnalysis(Deferred& d)
{
    // Set before the checks, so the received data is saved even when the analysis is not taken.
    d.saveData = true;
    const uint32_t s = m_data.currentStream;
    if (s < 1 || s > kThermsStreams || m_cfg.owner[s - 1] != m_appNo)
        return;
    if (m_cfg.pending == 0)
        return;
    ThermsSlots in;
    in.status = m_data.status;
    in.values = m_data.values;
    in.overrides = m_cfg.codeOverride;
    in.secondCodeSet = m_data.secondCodeSet != 0;
    in.userSplit = m_cfg.userSplit[s - 1] != 0;
    // The percentages are stored by component and then by stream: for stream 2, NC7 comes from
    // entry 4 * 1 + 1 = 5.
    for (uint32_t k = 0; k < 5; ++k)
        in.splitPct[k] = m_cfg.splitPct[4 * k + (s - 1)];
    ThermsMapComponents(in, m_work);
    // Violations are only collected as text here, because the app lock is held; Finish writes them
    // to the log.
    const bool violated = ThermsCheckAnalysis(m_work, m_cfg.limits, &d.logLines);
    m_array100[11] = violated ? 1 : 0;
    if (!violated) {
        // The time is that of an analysis taken: a dropped one leaves it.
        const uint32_t now = GetLocalSeconds();
        m_data.streamTime[s - 1] = now;
        m_work[kElStream] = static_cast<float>(s);
        // This is the time rounded to a float; streamTime keeps the full count of seconds.
        m_work[kElTime] = static_cast<float>(now);
        std::copy(std::begin(m_work), std::end(m_work), m_data.stream[s - 1]);
        // Bit 0 stands for stream 1, so stream 3 is counted when the mask contains 4. The
        // recipient masks below use the same bits.
        if ((m_cfg.countMask & (1u << (s - 1))) != 0)
            m_counted[s - 1] += 1;
        for (ThermsRecipient& r : m_recipients)
            if ((r.streamMask & (1u << (s - 1))) != 0)
                r.sendPending = 1;
    }
    // Cleared after a violation too: a rejected analysis is dropped, not read again.
    m_cfg.pending = 0;
}

// ---- The request cycle --------------------------------------------------------------------------

bool CthermsApp::Due(uint32_t now, uint32_t* last, uint32_t interval)
{
    // The stored time moves only when an interval is due, so asking more often does not push the
    // next one back.
    if (!IntervalBoundaryPassed(now, *last, interval))
        return false;
    *last = now;
    return true;
}

int CthermsApp::BuildRequest(uint8_t triggerArray, uint16_t trigger, uint8_t resultArray, uint16_t result,
                             uint8_t slave, uint8_t function, uint16_t start, uint16_t count, uint8_t dataType,
                             uint8_t refArray, uint16_t refFirst, void* out, const RegAccess& access)
{
    Register refs[kThermsRequestRefs] = {};
    // The reference list has a fixed size and is cut to it, while the request keeps the full count
    // of values to transfer.
    const uint16_t n = std::min<uint16_t>(count, kThermsRequestRefs);
    for (uint16_t i = 0; i < n; ++i)
        refs[i] = Register{m_appNo, refArray, static_cast<uint16_t>(refFirst + i)};
    MbhBlockSpec& s = m_request;
    s.request.trigger = MrbTriggerRegister;
    MrbSetTriggerRegister(&s.request, Register{m_appNo, triggerArray, trigger});
    // The outcome is written to this register, which leads back into RegisterSet and from there to
    // SetResult or CountResult.
    s.request.status = Register{m_appNo, resultArray, result};
    s.request.flags = kMrbChain;
    s.request.slave = slave;
    s.request.function = function;
    s.request.start = start;
    s.request.count = count;
    s.request.dataType = dataType;
    // The area belongs to m_request until the next NextRequest call or the destructor releases it.
    s.area = MbhAreaCreate(refs, n * sizeof(Register));
    // Moves the cycle on before returning, so the next read of 123.0 gives the following block.
    // The recipient loop has to undo this.
    ++m_phase;
    return RegPutValue(out, access, s);
}

int CthermsApp::ExtraRequest(uint32_t s, void* out, const RegAccess& access)
{
    m_extraPending[s - 1] = false;
    // The trigger is set at once, without a timer. For stream 2 it is 100.28, with the result in
    // 100.24 and the values in array 134.
    m_array100[26 + s] = 1;
    // The start address may have been cleared after the request was marked, so the count is kept
    // at 1 or more.
    const uint32_t n = std::max<uint32_t>(ExtraCount(s), 1);
    return BuildRequest(100, static_cast<uint16_t>(26 + s), 100, static_cast<uint16_t>(22 + s), m_cfg.address, kRead,
                        m_cfg.extraStart[3 * (s - 1)], static_cast<uint16_t>(n), MrbFloat,
                        static_cast<uint8_t>(132 + s), 0, out, access);
}

// Called from RegisterGet with the lock held. Each call replaces m_request and moves the cycle on,
// which is why RegisterGet refuses host reads of this register.
int CthermsApp::NextRequest(void* out, const RegAccess& access)
{
    // The protocol is done with the last request before it asks again.
    MbhAreaRelease(m_request.area);
    m_request = MbhBlockSpec{};
    const uint8_t slave = m_cfg.address;
    const uint32_t now = GetLocalSeconds();
    const bool kind2 = m_cfg.kind >= 2;
    // Phases whose block is switched off are passed over within the same call, so one read gives
    // either a request or the end of the cycle.
    while (m_phase < 5) {
        const uint32_t p = m_phase;
        if (kind2) {
            if (p == 0) {
                if (m_cfg.k2StatusEnable != 0) {
                    // The request is handed out whether or not it is due; the trigger register it
                    // names then holds 1 or 0.
                    m_array100[18] = Due(now, &m_poll[4], 10) ? 1 : 0;
                    return BuildRequest(100, 18, 100, 13, slave, kRead, 3140, 16, MrbU16, 128, 0, out, access);
                }
            } else if (m_cfg.k2StreamsEnable != 0 && m_cfg.k2StreamEnable[p - 1] != 0 && !m_extraPending[p - 1]) {
                // A stream's two blocks take turns. This cycle asks for the stream block and
                // leaves a mark, and the next cycle finds the mark at the same phase and asks for
                // the extra values instead.
                if (m_cfg.k2ExtraEnable != 0 && m_cfg.extraStart[3 * (p - 1)] != 0)
                    m_extraPending[p - 1] = true;
                m_array100[18 + p] = Due(now, &m_poll[4 + p], 10) ? 1 : 0;
                // The blocks lie 20 addresses apart: stream 3 starts at 7621 + 40 = 7661 and goes
                // to array 131.
                return BuildRequest(100, static_cast<uint16_t>(18 + p), 100, static_cast<uint16_t>(13 + p), slave,
                                    kRead, static_cast<uint16_t>(7621 + 20 * (p - 1)), 20, MrbFloat,
                                    static_cast<uint8_t>(128 + p), 0, out, access);
            } else if (m_extraPending[p - 1]) {
                return ExtraRequest(p, out, access);
            }
            ++m_phase;
            continue;
        }
        switch (p) {
        case 0:
            if (m_cfg.statusEnable != 0) {
                m_array100[9] = Due(now, &m_poll[0], 10) ? 1 : 0;
                // Address 3001 + i lands in 101.i, so 3034 fills the stream number in word 33 and
                // 3058 the flag word 57.
                return BuildRequest(100, 9, 100, 2, slave, kRead, 3001, m_cfg.kind == 1 ? 59 : 88, MrbU16, 101, 0, out,
                                    access);
            }
            break;
        case 1:
            if (m_cfg.block7200Enable != 0 && m_cfg.kind == 1) {
                m_array100[10] = Due(now, &m_poll[1], 20) ? 1 : 0;
                return BuildRequest(100, 10, 100, 8, slave, kRead, 7200, 8, MrbFloat, 116, 0, out, access);
            }
            break;
        case 2:
            // Has no timer: its trigger 100.0 is set by OnStatusBlock when an analysis is waiting.
            if (m_cfg.componentEnable != 0)
                return BuildRequest(100, 0, 100, 4, slave, kRead, 7001, 16, MrbFloat, 102, 0, out, access);
            break;
        case 3:
            // Continues the component values: 7017 goes to 102.16, and so 7033 to 102.32, where
            // the mapping takes BTU.
            if (m_cfg.extendedEnable != 0)
                return BuildRequest(100, 6, 100, 7, slave, kRead, 7017, 24, MrbFloat, 102, 16, out, access);
            break;
        case 4:
            // Sends word 57, already cleared in memory, back to the address it was read from.
            if (m_cfg.ackEnable != 0)
                return BuildRequest(100, 1, 100, 3, slave, kWrite, 3058, 1, MrbU16, 101, 57, out, access);
            break;
        default: break;
        }
        // A mark left from a time when the app ran as kind 2 is still served once here. Phase 0
        // has no stream, so it must not reach the subscript p - 1.
        if (p >= 1 && m_extraPending[p - 1])
            return ExtraRequest(p, out, access);
        ++m_phase;
    }
    // Phase 5: one recipient write per read.
    while (m_cursor < m_recipients.size()) {
        // The cursor moves on before the request is built, so the next read continues with the
        // next recipient.
        const uint32_t n = m_cursor++;
        const ThermsRecipient& r = m_recipients[n];
        if (r.writeEnable == 0)
            continue;
        // The write is triggered by the recipient's own 109.n, which ProcessAnalysis sets, so a
        // recipient with nothing to send can stay in the cycle.
        const int got = BuildRequest(109, static_cast<uint16_t>(n), 113, static_cast<uint16_t>(n), r.address, kWrite,
                                     2001, kThermsElements, MrbFloat, 110, 0, out, access);
        // BuildRequest has raised the phase to 6; it stays at 5 until the list is finished.
        m_phase = 5;
        return got;
    }
    // The end of a cycle returns no request, and the next read starts again at phase 0.
    m_phase = 0;
    m_cursor = 0;
    return 0;
}
