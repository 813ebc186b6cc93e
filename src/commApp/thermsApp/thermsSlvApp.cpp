/*
 * Takes gas analyses in as single-float register writes and turns each finished one into a stored
 * record for its stream. Elements gather in m_data.analysis; the write of the time element closes
 * the set, so RegisterSet then copies it into m_streams, raises m_received and saves the stream's
 * file. Start-up depends on order: a protocol must exist before the configuration is read, and the
 * final protocol must be in place before the register map is written. The app lock guards the
 * shared blocks, while files are written from local copies made under it.
 */
#include "commApp/thermsApp/thermsSlvApp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "commApp/CommLock.h"
#include "commApp/Protocol/Protocol.h"
#include "commApp/Protocol/mbProtocol/MbFiles.h"
#include "commApp/Protocol/mbProtocol/MrmFile.h"
#include "qxBaseApp/RegConvert.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/TimeUtils.h"
#include "qxFile/qxFile.h"

namespace {

constexpr uint32_t kPartNumber = 2105014;
constexpr uint32_t kRevision = 1;
// Where the older comm file layout starts the data block. ReadAppConfig reads the whole block from
// here and RegisterSet puts element i at 239 + 4 * i, which agree only while analysis is the first
// member of ThermsSlaveData.
constexpr int64_t kOldDataOffset = 239;
constexpr uint16_t kMapStart = 2001;

void PutText(char* field, size_t size, const char* text)
{
    std::snprintf(field, size, "%s", text);
}

}  // namespace

CthermsSlvApp::CthermsSlvApp(uint8_t slot, char* rowText65, char* options65)
    : CcommApp(slot, rowText65, options65, DerivedCommApp{})
{
    m_type = kThermsSlaveType;
    m_version = 1;
    AssignInstance();
    m_configFile = "\\Slave.cfg";
    // The directory comes before the data path, which is built inside it. An empty m_dataPath is
    // tolerated later: WriteConfig then skips the data file and ReadAppConfig turns to the comm
    // file.
    if (m_appDir == nullptr)
        MakeAppDir("ThermsSlave", m_instance, rowText65);
    m_dataPath = MakeAppPath("\\ThermsSlvdata.cfg");
}

std::string CthermsSlvApp::StreamPath(uint32_t s) const
{
    // s counts from 0, so stream 1 is kept in \Stream0 and stream 4 in \Stream3. The buffer holds
    // the 7-character stem, ten digits and the terminator.
    char name[24];
    std::snprintf(name, sizeof name, "\\Stream%u", s);
    return MakeAppPath(name);
}

void CthermsSlvApp::Initialize()
{
    {
        AppLockHold lock(this);
        m_settings.protocol = ProtocolModbusSlaveAscii;
    }
    // The slave protocol first, so that its settings come from the file too.
    CcommApp::SetProtocol(ProtocolModbusSlaveAscii, OSAL_INVALID_FILE);
    // False means the comm settings or the protocol's part could not be read. The defaults then
    // replace both and are saved at once, but m_data keeps any name, text and analysis that
    // ReadAppConfig did load.
    if (!ReadAppConfig()) {
        {
            AppLockHold lock(this);
            CommSettings& s = Settings();
            std::memset(&s, 0, sizeof s);
            PutText(s.portName, sizeof s.portName, "None");
            s.protocol = ProtocolModbusSlaveAscii;
            s.baudCode = 3;
            s.dataBits = 7;
            s.parity = 1;
            s.stopBits = 1;
            s.interfaceMode = 1;
            s.timeoutMs = 500;
            s.priority = 27;
        }
        if (std::shared_ptr<CProtocol> p = GetProtocol()) {
            const uint16_t delay = 10, timeout = 1000;
            const uint8_t format = 0;
            // The access size must match the variable behind the pointer: 2 bytes for the delays
            // and the timeout, 1 for the format.
            p->RegisterSet(1, 1, &delay, RegAccess(2));
            p->RegisterSet(1, 2, &delay, RegAccess(2));
            p->RegisterSet(1, 3, &timeout, RegAccess(2));
            p->RegisterSet(0, 12, &format, RegAccess(1));
        }
        WriteConfig();
    } else {
        AppLockHold lock(this);
        if (Settings().priority > 29)
            Settings().priority = 27;
    }
    {
        AppLockHold lock(this);
        // Set after both branches, so these two fields hold 4 and 9 whatever the file contained.
        Settings().constant4 = 4;
        Settings().constant9 = 9;
    }
    for (uint32_t s = 0; s < kThermsStreams; ++s) {
        const std::string path = StreamPath(s);
        ThermsStreamRecord r{};
        if (path.empty())
            continue;
        // A missing or short file is replaced by a zeroed one. The record is cleared again first
        // because a short read may have filled part of it.
        if (!FileExists(path.c_str()) || FileRead(path.c_str(), &r, sizeof r, 0) != sizeof r) {
            r = ThermsStreamRecord{};
            FileWriteAtomic(path.c_str(), &r, sizeof r);
        }
        AppLockHold lock(this);
        m_streams[s] = r;
    }
    // Now the configured protocol takes over from the provisional ASCII one. The map step follows
    // because it asks this protocol for its folder.
    SetProtocol(CopySettings().protocol, OSAL_INVALID_FILE);
    WriteMapIfEmpty();
    CcommApp::Initialize();
}

bool CthermsSlvApp::ReadAppConfig()
{
    OSAL_FILE f = OpenAppConfigFile();  // comm settings, then the protocol's
    if (!FileHandleValid(f))
        return false;
    // The 3 extra bytes precede the settings in the file. A shorter file cannot hold the whole
    // block, so the caller falls back to defaults, although the later parts are still tried.
    const bool commOk = FileGetSize(f) >= static_cast<int64_t>(3 + sizeof(CommSettings));
    std::shared_ptr<CProtocol> p = GetProtocol();
    const bool protocolOk = p && p->LoadConfig(f);
    ThermsSlaveData d{};
    uint32_t got = 0;
    // The separate data file wins whenever it exists; even if it turns out short, the older layout
    // is not consulted.
    if (!m_dataPath.empty() && FileExists(m_dataPath.c_str()))
        got = FileRead(m_dataPath.c_str(), &d, sizeof d, 0);
    else
        got = FileRead(f, &d, sizeof d, kOldDataOffset);
    FileClose(f);
    // The block is taken whole or not at all, and its success does not affect the return value.
    // The forced terminators keep later string reads inside the fields.
    if (got == sizeof d) {
        d.name[sizeof d.name - 1] = 0;
        d.text[sizeof d.text - 1] = 0;
        AppLockHold lock(this);
        m_data = d;
    }
    return commOk && protocolOk;
}

bool CthermsSlvApp::SetProtocol(uint8_t code, OSAL_FILE configFile)
{
    // Any code other than the three slave variants becomes ASCII, so a bad value in the settings
    // still leaves a working choice.
    if (code != ProtocolModbusTcpServer && code != ProtocolModbusSlaveAscii && code != ProtocolModbusSlaveRtu)
        code = ProtocolModbusSlaveAscii;
    const bool ok = ChangeProtocolKeepingSettings(code, configFile);
    // Whichever protocol is current gets started, even when the change reported failure.
    if (std::shared_ptr<CProtocol> p = GetProtocol())
        p->Start();
    return ok;
}

void CthermsSlvApp::WriteMapIfEmpty()
{
    std::shared_ptr<CProtocol> p = GetProtocol();
    char folder[65] = {};
    if (p)
        p->RegisterGet(3, 0, folder, RegAccess(sizeof folder));
    // The folder register may fill all 65 bytes, so the last one is forced to be the terminator.
    // An empty name selects the default folder.
    folder[64] = 0;
    std::string dir = MbFolderName(folder);
    if (dir.empty())
        dir = MbDefaultFolder(this);
    bool created = false;
    // A single existing entry in the folder is enough to leave it alone, so maps set up by a user
    // are never overwritten here.
    if (dir.empty() || !MbEnsureFolder(dir, false, &created) || !DirIsEmpty(dir.c_str()))
        return;
    MrmHeader h{};
    h.kind = kMrmKind;
    h.version = 0;
    h.writer = 2;
    h.autoIncrement = 0;
    h.dataType = 2;
    h.start = kMapStart;
    h.count = kThermsElements;
    h.tableInMemory = 1;
    Register refs[kThermsElements];
    // Entry i serves Modbus register 2001 + i from array 100, index i: register 2001 reads element
    // 0 and 2044 reads element 43.
    for (uint16_t i = 0; i < kThermsElements; ++i)
        refs[i] = Register{m_appNo, 100, i};
    WriteMrmFile((dir + "\\TSLV2001.MRM").c_str(), h, refs, kThermsElements);
}

void CthermsSlvApp::WriteConfig()
{
    ThermsSlaveData copy{};
    {
        // Copies the block under the lock so that the file gets one consistent state, even if a
        // register write arrives while it is being saved.
        AppLockHold lock(this);
        copy = m_data;
        m_configChanged = 1;
    }
    CcommApp::WriteConfig();
    AppLockReleased released(this);
    if (!m_dataPath.empty())
        FileWriteAtomic(m_dataPath.c_str(), &copy, sizeof copy);
}

int CthermsSlvApp::GetPartNumber(char* out65)
{
    return FormatPartNumber(out65, kPartNumber, kRevision);
}

int CthermsSlvApp::GetName(char* out65)
{
    if (out65 == nullptr)
        return 0;
    AppLockHold lock(this);
    std::snprintf(out65, 65, "%.31s", m_data.name);
    return static_cast<int>(std::strlen(out65)) + 1;
}

int CthermsSlvApp::SetName(const char* text)
{
    if (text == nullptr)
        return 0;
    {
        AppLockHold lock(this);
        std::snprintf(m_data.name, sizeof m_data.name, "%.31s", text);
    }
    // Called after the lock scope has closed, since WriteConfig takes the lock itself and writes
    // files. The result counts the name as cut plus its terminator: 40 characters give 32.
    WriteConfig();
    return static_cast<int>(std::min<size_t>(std::strlen(text), 31) + 1);
}

bool CthermsSlvApp::GetText(char* out)
{
    if (out == nullptr)
        return false;
    AppLockHold lock(this);
    // The caller's buffer must hold at least 32 bytes; no size is passed in to check.
    std::snprintf(out, 32, "%.31s", m_data.text);
    return true;
}

int CthermsSlvApp::SetText(const char* text)
{
    if (text == nullptr)
        return 0;
    {
        AppLockHold lock(this);
        std::snprintf(m_data.text, sizeof m_data.text, "%.31s", text);
    }
    WriteConfig();
    return static_cast<int>(std::min<size_t>(std::strlen(text), 31) + 1);
}

ThermsStreamRecord CthermsSlvApp::Stream(uint32_t s)
{
    AppLockHold lock(this);
    return s < kThermsStreams ? m_streams[s] : ThermsStreamRecord{};
}

uint32_t CthermsSlvApp::Received(uint32_t s)
{
    AppLockHold lock(this);
    return s < kThermsStreams ? m_received[s] : 0;
}

// ---- Registers ----------------------------------------------------------------------------------

int CthermsSlvApp::GetRegCount(uint8_t array)
{
    switch (array) {
    case 100: return kThermsElements;
    case 101: return 1;
    case 102: return kThermsStreams;
    case 251: case 252: case 253: case 254: return kThermsStreamView;
    default: return 0;
    }
}

int CthermsSlvApp::RegisterType(uint8_t array, uint16_t index)
{
    switch (array) {
    case 100: case 251: case 252: case 253: case 254: return RegTypeFLOAT;
    case 101: return RegTypeSTRING;
    case 102: return RegTypeULONG;
    default: return CcommApp::RegisterType(array, index);
    }
}

int CthermsSlvApp::RegisterSize(uint8_t array, uint16_t index)
{
    switch (array) {
    case 100: case 102: case 251: case 252: case 253: case 254: return 4;
    case 101: return 65;
    default: return CcommApp::RegisterSize(array, index);
    }
}

int CthermsSlvApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    // A count of 0 marks an array this class does not serve, which the base class answers. The
    // index is checked against the same count.
    if (GetRegCount(array) == 0)
        return CcommApp::RegisterGet(array, index, out, access);
    AppLockHold lock(this);
    if (index >= GetRegCount(array))
        return 0;
    switch (array) {
    case 100: return RegPutValue(out, access, m_data.analysis[index]);
    case 101: {
        // NaN fails both comparisons below, so the cast only sees values that fit; converting
        // others would be undefined.
        const float t = m_data.analysis[kElTime];
        // Seconds since 1970 that a u32 holds; anything else reads as 0.
        const uint32_t secs = t > 0.0f && t < 4294967040.0f ? static_cast<uint32_t>(t) : 0;
        char text[65] = {};
        FormatDateTime(secs, 1, 0, nullptr, text);  // "MM/DD/YY hh:mm:ss"
        return RegPut(out, access, text, sizeof text);
    }
    case 102: return RegPutValue(out, access, m_received[index]);
    // Only 251 to 254 get this far, so the subtraction gives 0 to 3: array 253 shows stream 3.
    default: return RegPutValue(out, access, m_streams[array - 251].value[index]);
    }
}

int CthermsSlvApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    // Just the analysis and the counters are writable here; the date text and the stream views go
    // to the base class.
    if (array != 100 && array != 102)
        return CcommApp::RegisterSet(array, index, in, access);
    if (in == nullptr || index >= GetRegCount(array) || access.size < 4)
        return 0;
    if (array == 102) {
        AppLockHold lock(this);
        m_received[index] = ValueAt<uint32_t>(in);
        return 4;
    }
    const float v = ValueAt<float>(in);
    int stream = 0;
    ThermsStreamRecord record{};
    {
        AppLockHold lock(this);
        m_data.analysis[index] = v;
        // The stream number and the values must already be in place when the time arrives. With
        // 3.0 as the stream, m_received[2] rises, m_streams[2] is rebuilt and \Stream2 is written;
        // 2.5 or 0 stores the element but touches no stream. Each time write counts, even with an
        // unchanged time.
        if (index == kElTime) {
            // The stream number comes from a peer: only a whole 1-4 names a stream.
            const float s = m_data.analysis[kElStream];
            if (std::isfinite(s) && s >= 1.0f && s <= 4.0f && s == std::floor(s)) {
                stream = static_cast<int>(s);
                m_received[stream - 1] += 1;
                m_streams[stream - 1] = ThermsStreamView(m_data.analysis);
                record = m_streams[stream - 1];
            }
        }
    }
    // The file writes below use only the local v and record, so they need no lock. The size test
    // keeps the comm file from growing: element 43 is written only if the file has at least 239 +
    // 176 = 415 bytes.
    AppLockReleased released(this);
    const std::string cfg = MakeAppPath(m_configFile.c_str());
    // The older layout kept the analysis inside the comm file.
    if (!cfg.empty() && FileGetSize(cfg.c_str()) >= kOldDataOffset + 4 * (index + 1))
        FileWrite(cfg.c_str(), &v, 4, kOldDataOffset + 4 * index);
    if (stream != 0) {
        const std::string path = StreamPath(static_cast<uint32_t>(stream - 1));
        if (!path.empty())
            FileWriteAtomic(path.c_str(), &record, sizeof record);
    }
    return 4;
}
