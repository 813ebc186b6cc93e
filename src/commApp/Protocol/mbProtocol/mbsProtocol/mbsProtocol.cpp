/*
 * Runs a Modbus slave: it waits for a request, answers it from the register maps and sends the
 * reply, over RTU or ASCII framing. Run takes the port and stays in ServeRequests, which goes
 * round through ReloadMaps, ReceiveFrame and ProcessFrame until the port is marked closed or a
 * stop is asked for. Register calls may come from other threads, so settings are copied under
 * m_cfgLock, the maps are used under m_mapLock, and counters and marks are atomic. A failed wait
 * or a settings change only leaves a mark, and the loop reopens the port between two frames.
 */
#include "commApp/Protocol/mbProtocol/mbsProtocol/mbsProtocol.h"
#include "qxCommon/RegisterTypes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "commApp/CommApp.h"
#include "commApp/CommLock.h"
#include "commApp/Protocol/mbProtocol/MbFiles.h"
#include "osal/osal_file.h"
#include "osal/osal_time.h"
#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/RegConvert.h"
#include "qxCommon/ThreadCreate.h"
#include "sysApp/ServiceAnnounce.h"

namespace {

constexpr const char* kConfigFile = "\\Mbs.cfg";
constexpr uint8_t kDefaultPriority = 27;
constexpr uint8_t kSendPriorityRs485 = 85;
constexpr uint8_t kAnnunciateAscii = 77;  // 'M'
constexpr uint8_t kAnnunciateOther = 109; // 'm'
constexpr uint32_t kMapFilter = OSAL_NOTIFY_FILE_NAME | OSAL_NOTIFY_LAST_WRITE | OSAL_NOTIFY_SIZE;
// Longest the map folder goes unlooked at while this process changes no
// file.
constexpr uint64_t kMapLookMs = 1000;
// Fewest bytes of "\Mbs.cfg" that make a usable file.
constexpr uint32_t kMinConfigBytes = 38;

}  // namespace

// Lengthens the wait with each silent window in a row by taking the next factor of the table. One
// window uses entry 0, three use entry 2, and from the seventh on it stays at entry 6, so the
// index never leaves the first seven. The product may exceed 16 bits; ServeRequests caps it at
// 0xFFFF before storing it.
uint32_t MbsSilentTimeout(uint32_t baseMs, uint32_t silent)
{
    if (silent == 0)
        return baseMs;
    const uint32_t i = std::min<uint32_t>(silent, 7) - 1;
    return baseMs * kMbsSilentFactors[i];
}

// ---- Construction -----------------------------------------------------------------------

CmbsProtocol::CmbsProtocol(CcommApp* owner, OSAL_FILE configFile) : CProtocol(owner)
{
    Init(configFile);
}

CmbsProtocol::CmbsProtocol(CcommApp* owner) : CProtocol(owner, nullptr)
{
    if (m_owner != nullptr) {
        AppLockHold lock(m_owner);
        // Set before Init, which reads and completes the same settings.
        m_owner->Settings().portType = PortTypeSerial;
    }
    Init(OSAL_INVALID_FILE);
}

CmbsProtocol::~CmbsProtocol()
{
    // The thread goes first, since it uses the watch and the maps released below.
    Stop(true);
    DirChanged(m_watch, "", false, 0);
    std::lock_guard<std::mutex> g(m_mapLock);
    m_maps.Clear();
}

void CmbsProtocol::Init(OSAL_FILE configFile)
{
    {
        std::lock_guard<std::mutex> g(m_cfgLock);
        // Defaults go in first: when LoadConfig fails it leaves m_cfg untouched.
        m_cfg = MbsConfig{};
    }
    m_frames.store(0);
    m_reopens.store(0);
    m_lockKey.store(0);
    m_archiveQuantity.store(0);
    // Sized for the framing set now; Run sizes it again if the protocol was changed in between.
    m_bufSize = IsAscii() ? kMbAsciiMax : kMbFrameMax;
    m_buf.assign(m_bufSize, 0);
    // Handle calls this while ProcessFrame holds m_mapLock, so it must not take that lock again.
    m_maps.annunciate = [this](uint8_t code) { SetAnnunciator(code); };

    const bool loaded = LoadConfig(configFile);
    m_configLoaded = loaded;
    MbsConfig c = GetConfig();
    if (m_owner != nullptr) {
        AppLockHold lock(m_owner);
        CommSettings& s = m_owner->Settings();
        if (loaded) {
            if (s.priority > 29)
                s.priority = kDefaultPriority;
        } else {
            c = MbsConfig{};
            c.slaveAddress = 1;
            // A copy first: the packed field is no place for a reference.
            const uint32_t current = s.timeoutMs;
            // The configuration holds the time-out in 16 bits, so the app's wider value is limited
            // first: 70000 becomes 65535. Both places then get the same value.
            const uint32_t t = std::clamp<uint32_t>(current, kMbsMinTimeoutMs, 0xFFFF);
            c.timeoutMs = static_cast<uint16_t>(t);
            s.timeoutMs = t;
            s.priority = kDefaultPriority;
            s.option = '!';
        }
        // RTU sends binary bytes, so seven data bits would lose the top bit of each.
        if (s.protocol == ProtocolModbusSlaveRtu)
            s.dataBits = 8;
    }
    c.folder[sizeof c.folder - 1] = 0;
    std::string folder = MbFolderName(c.folder);
    if (folder.empty())
        folder = MbDefaultFolder(m_owner);
    std::memset(c.folder, 0, sizeof c.folder);
    // At most 64 characters, which leaves the terminating zero in place.
    std::snprintf(c.folder, sizeof c.folder, "%.64s", folder.c_str());
    MbEnsureFolder(folder, false, nullptr);
    if (c.timeoutMs < kMbsMinTimeoutMs)
        c.timeoutMs = kMbsMinTimeoutMs;
    {
        std::lock_guard<std::mutex> g(m_cfgLock);
        m_cfg = c;
    }
    m_currentTimeout = c.timeoutMs;
    SetReadTimeout(c.timeoutMs);
    // No maps are read here; the mark makes the protocol thread load them in its first ReloadMaps.
    m_reloadMaps.store(1);
}

// Hands out a full copy, so a caller sees settings that belong together and holds no lock while it
// works with them.
MbsConfig CmbsProtocol::GetConfig() const
{
    std::lock_guard<std::mutex> g(m_cfgLock);
    return m_cfg;
}

uint8_t CmbsProtocol::ProtocolCode() const
{
    return m_owner != nullptr ? m_owner->CopySettings().protocol : static_cast<uint8_t>(ProtocolModbusSlaveRtu);
}

bool CmbsProtocol::IsAscii() const
{
    return ProtocolCode() == ProtocolModbusSlaveAscii;
}

// ---- Files ------------------------------------------------------------------------------

bool CmbsProtocol::LoadConfig(OSAL_FILE file)
{
    MbsConfig c{};
    bool oldLayout = false;
    const uint32_t n = MbLoadSettings(m_owner, kConfigFile, &c, sizeof c, file, &oldLayout);
    // A file in the old layout is accepted with any content, one in the present layout from 38
    // bytes on. With 37 bytes the result is false and the running settings stay, because only the
    // local copy was filled.
    if (oldLayout ? n == 0 : n < kMinConfigBytes)
        return false;
    c.folder[sizeof c.folder - 1] = 0;
    {
        std::lock_guard<std::mutex> g(m_cfgLock);
        m_cfg = c;
    }
    m_reloadMaps.store(1);
    return true;
}

bool CmbsProtocol::SaveConfig(OSAL_FILE)
{
    const MbsConfig c = GetConfig();
    return MbSaveSettings(m_owner, kConfigFile, &c, sizeof c);
}

bool CmbsProtocol::ReleaseFiles()
{
    // An empty folder name ends the watch. ReloadMaps sets it up again the next time it looks.
    DirChanged(m_watch, "", false, 0);
    return false;
}

// ---- Registers ----------------------------------------------------------------------------

int CmbsProtocol::RegisterType(uint8_t array)
{
    switch (array) {
    case 0: return RegTypeUCHAR;
    case 1: return RegTypeUINT;
    case 2: return RegTypeULONG;
    case 3: return RegTypeSTRING;
    case 7: return RegTypeFLOAT;
    default: return -1;
    }
}

int CmbsProtocol::RegisterSize(uint8_t array)
{
    switch (array) {
    case 0: return 1;
    case 1: return 2;
    case 2: case 7: return 4;
    case 3: return 65;
    default: return 0;
    }
}

// Answers from one copy of the settings, plus the atomic counters. 0 is returned for an index that
// is not served here; the subclass tries its own registers first and then falls back to this.
int CmbsProtocol::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    const MbsConfig c = GetConfig();
    switch (array) {
    case 0:
        if (index == 11)
            return RegPutValue(out, access, c.slaveAddress);
        if (index == 12)
            return RegPutValue(out, access, c.registerFormat);
        return 0;
    case 1:
        switch (index) {
        case 1: return RegPutValue(out, access, c.rtsOnDelayMs);
        case 2: return RegPutValue(out, access, c.rtsOffDelayMs);
        case 3: return RegPutValue(out, access, c.timeoutMs);
        case 7: return RegPutValue(out, access, c.lockCode);
        case 8: return RegPutValue(out, access, m_lockKey.load());
        case 11: return RegPutValue(out, access, m_archiveQuantity.load());
        default: return 0;
        }
    case 2:
        if (index == 4)
            return RegPutValue(out, access, m_frames.load());
        if (index == 7)
            return RegPutValue(out, access, m_reopens.load());
        return 0;
    case 3:
        if (index == 0) {
            char folder[65] = {};
            std::memcpy(folder, c.folder, sizeof folder);
            return RegPut(out, access, folder, sizeof folder);
        }
        return 0;
    case 7: {
        float v = 0;
        {
            // The protocol thread reads registers of this app under the
            // map lock: never wait for it holding the app lock.
            AppLockReleased released(m_owner);
            std::lock_guard<std::mutex> g(m_mapLock);
            // The result is not needed: without a map or value for the address, v stays 0 and the
            // register reads as 0.
            m_maps.ValueAsFloat(index, c.registerFormat, &v);
        }
        return RegPutValue(out, access, v);
    }
    default:
        return 0;
    }
}

// Returns the number of bytes taken, or 0 when the register is unknown or the value is refused.
// Changes take effect in memory; the settings file is written only by SaveConfig.
int CmbsProtocol::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    const auto* b = static_cast<const uint8_t*>(in);
    switch (array) {
    case 0:
        if (index == 6)
            return SetProtocolCode(b[0]) ? 1 : 0;
        if (index == 11 || index == 12) {
            {
                // The lock has to end with this block: AnnounceService gets to GetConfig, which
                // takes the same non-recursive mutex and would wait for itself.
                std::lock_guard<std::mutex> g(m_cfgLock);
                (index == 11 ? m_cfg.slaveAddress : m_cfg.registerFormat) = b[0];
            }
            AnnounceService();
            return 1;
        }
        return 0;
    case 1: {
        const uint16_t v = ValueAt<uint16_t>(in);
        switch (index) {
        case 1: {
            std::lock_guard<std::mutex> g(m_cfgLock);
            m_cfg.rtsOnDelayMs = v;
            return 2;
        }
        case 2: {
            std::lock_guard<std::mutex> g(m_cfgLock);
            m_cfg.rtsOffDelayMs = v;
            return 2;
        }
        case 3: {
            // A value below the minimum is raised, not refused, so a read may return more than was
            // written.
            const uint16_t t = std::max<uint16_t>(v, kMbsMinTimeoutMs);
            {
                std::lock_guard<std::mutex> g(m_cfgLock);
                m_cfg.timeoutMs = t;
            }
            SetReadTimeout(t);
            if (m_owner != nullptr) {
                AppLockHold lock(m_owner);
                CommSettings& s = m_owner->Settings();
                // Only the low 16 bits are this register's. With t = 5000 (0x1388), 0x00010BB8
                // becomes 0x00011388.
                s.timeoutMs = (s.timeoutMs & 0xFFFF0000u) | t;
            }
            return 2;
        }
        case 7: {
            std::lock_guard<std::mutex> g(m_cfgLock);
            m_cfg.lockCode = v;
            return 2;
        }
        case 8:
            m_lockKey.store(v);
            return 2;
        case 11:
            // An app serving archives sets the record index itself.
            m_archiveQuantity.store(v);
            return 2;
        default:
            return 0;
        }
    }
    case 3:
        if (index == 0) {
            const std::string folder = MbFolderName(static_cast<const char*>(in));
            // Checked before anything is created or stored, so a refused name leaves both the disk
            // and the setting as they were.
            if (folder.empty() || !IsPlainDirPath(folder.c_str()))
                return 0;
            MbEnsureFolder(folder, false, nullptr);
            {
                std::lock_guard<std::mutex> g(m_cfgLock);
                std::memset(m_cfg.folder, 0, sizeof m_cfg.folder);
                std::snprintf(m_cfg.folder, sizeof m_cfg.folder, "%s", folder.c_str());
            }
            // Marked after the folder is stored; the other way round, the protocol thread could
            // use up the mark on the old folder.
            m_reloadMaps.store(1);
            return 65;
        }
        return 0;
    default:
        (void)access;
        return 0;
    }
}

int CmbsProtocol::GetPartNumber(char* out65)
{
    // The number follows the protocol code, so the TCP server gets its own part number from this
    // same method.
    return FormatPartNumber(out65, kProtocolPartNumberBase + ProtocolCode(), kRevision);
}

bool CmbsProtocol::SetProtocolCode(uint8_t code)
{
    if (code != ProtocolModbusSlaveAscii && code != ProtocolModbusSlaveRtu)
        return false;
    if (m_owner == nullptr)
        return true;
    bool changed = false;
    {
        AppLockHold lock(m_owner);
        CommSettings& s = m_owner->Settings();
        // Writing the code already in use must not interrupt a running connection, so only a real
        // change closes the port.
        changed = s.protocol != code;
        s.protocol = code;
        if (code == ProtocolModbusSlaveRtu)
            s.dataBits = 8;
    }
    if (changed) {
        // The other framing needs its buffer and a fresh port: Run starts
        // over.
        SetPortClosed(true);
        // The protocol thread cannot be waiting in a read while it runs this, so only other
        // threads need to end one.
        if (!IsProtocolThread())
            WakeReader();
    }
    return true;
}

// ---- Service announcement ----------------------------------------------------------------

void CmbsProtocol::ServiceTexts(std::string* type, std::vector<std::string>* txt)
{
    const MbsConfig c = GetConfig();
    const uint8_t code = ProtocolCode();
    *type = code == ProtocolModbusSlaveAscii ? "_modbusslaveascii._tcp" : "_modbusslavertu._tcp";
    char model[65] = {};
    char station[65] = {};
    char mac[65] = {};
    {
        AppLockReleased released(m_owner);
        GetRegString(0, 0, 4, station);
        GetRegString(0, 0, 31, mac);
    }
    std::snprintf(model, sizeof model, "%s", GetCurrentDeviceName() ? GetCurrentDeviceName() : "");
    char pn[65] = {};
    GetPartNumber(pn);
    txt->clear();
    txt->push_back(std::string("Model=") + model);
    txt->push_back(std::string("PN=") + pn);
    txt->push_back(std::string("StationID=") + station);
    // The TCP server looks for this text and the RegisterFormat one by their beginnings, so
    // renaming either changes its list too.
    txt->push_back("SlaveAddress=" + std::to_string(c.slaveAddress));
    txt->push_back(std::string("RegisterFormat=") + MbFormatName(c.registerFormat));
    txt->push_back(std::string("MAC=") + mac);
}

void CmbsProtocol::Publish(const std::string& type, const std::vector<std::string>& txt)
{
    if (m_owner == nullptr)
        return;
    char name[65] = {};
    m_owner->GetName(name);
    char port[65] = {};
    std::snprintf(port, sizeof port, "%.64s", m_owner->CopySettings().portName);
    // Each text within its 65-character entry.
    std::vector<std::string> texts;
    for (const std::string& t : txt)
        texts.push_back(t.substr(0, 64));
    std::vector<const char*> list;
    // Filled in a second loop because the pointers lead into texts: adding to that vector could
    // move its strings and leave earlier pointers dangling.
    for (const std::string& t : texts)
        list.push_back(t.c_str());
    // A null pointer marks the end of the list.
    list.push_back(nullptr);
    AppLockReleased released(m_owner);
    PublishService(name, m_owner->GetAppNo(), port, type.c_str(), list.data());
}

void CmbsProtocol::AnnounceService()
{
    std::string type;
    std::vector<std::string> txt;
    ServiceTexts(&type, &txt);
    Publish(type, txt);
}

// ---- Serving ------------------------------------------------------------------------------

void CmbsProtocol::RequestReconfigure()
{
    CProtocol::RequestReconfigure();
    if (!IsProtocolThread())
        WakeReader();
}

void CmbsProtocol::WakeReader()
{
    // A serial read waits out the time-out it began with: it is ended, and
    // the protocol thread reopens the line anyway.
    std::shared_ptr<CPort> port = GetPort();
    if (!port)
        return;
    // The 1 ms lasts only for the present wait: ServeRequests sets the proper time-out again
    // before its next read.
    if (port->IsNetwork())
        port->SetReadTimeout(1);
    else
        port->Abort();
}

void CmbsProtocol::Run()
{
    const uint8_t code = ProtocolCode();
    // Codes served by other classes end this protocol here, before a port is taken.
    if (code != ProtocolModbusSlaveAscii && code != ProtocolModbusSlaveRtu) {
        Stop(false);
        return;
    }
    const uint32_t wantSize = code == ProtocolModbusSlaveAscii ? kMbAsciiMax : kMbFrameMax;
    // SetProtocolCode may have switched the framing since Init. The buffer has to fit before the
    // first receive, as ASCII decoding is limited by m_bufSize.
    if (wantSize != m_bufSize) {
        m_bufSize = wantSize;
        m_buf.assign(m_bufSize, 0);
    }
    const CommSettings s = m_owner->CopySettings();
    // (Configuring the port applies the interface mode.)
    if (!TakeUpPort(s.portType, s.priority))
        return;
    // Bytes left over from an earlier port must not become the start of a new frame.
    m_rtu.Reset();
    m_receiveFailed = false;
    ServeRequests();
}

void CmbsProtocol::Reconfigure()
{
    // Cleared before the work, so a request that arrives while the port is being reopened is kept
    // for another round.
    ClearReconfigure();
    ClosePort();
    m_rtu.Reset();
    const bool open = OpenAppPort();
    m_reopens.fetch_add(1);
    // Ends ServeRequests, and with it Run, instead of serving on a port that did not open.
    if (!open)
        SetPortClosed(true);
}

void CmbsProtocol::ReloadMaps()
{
    // The watch is looked at only when a file of this process changed since
    // the last look (a host's map write is made before it is answered), the
    // folder setting changed, or a second went by (files of other
    // processes).
    const uint32_t changes = OSAL_fileChangeCount();
    const uint64_t now = OSAL_get_coarse_ms64();
    // With the last look at 5000 ms and nothing marked or changed, a call at 5999 returns here and
    // one at 6000 goes on.
    if (m_mapsLoaded && m_reloadMaps.load() == 0 && changes == m_lookChanges && now - m_lookMs < kMapLookMs)
        return;
    m_lookChanges = changes;
    m_lookMs = now;
    const std::string folder = MbFolderName(GetConfig().folder);
    // The exchange stands first so that it runs in any case; behind a true !m_mapsLoaded it would
    // be skipped, and the leftover mark would load the maps a second time. Reading and clearing in
    // one step also keeps a mark set during the load.
    bool reload = m_reloadMaps.exchange(0) != 0 || !m_mapsLoaded;
    if (folder != m_watchedFolder) {
        // The old watch belongs to the former folder and says nothing about the new one.
        DirChanged(m_watch, "", false, 0);
        m_watchedFolder = folder;
        reload = true;
    }
    if (!reload && !DirChanged(m_watch, folder.c_str(), true, kMapFilter))
        return;
    // A new watch before the listing: a change made while the files are
    // read is seen next time.
    DirChanged(m_watch, folder.c_str(), true, kMapFilter);
    // Held for the whole load, so register reads from other threads wait and do not meet a
    // half-filled set.
    std::lock_guard<std::mutex> g(m_mapLock);
    m_maps.Load(folder, m_owner != nullptr ? m_owner->GetAppNo() : 0);
    m_mapsLoaded = true;
}

// The loop of the protocol thread. Settings changes are carried out only between frames, at the
// top of a round. Each failed wait reopens the port and lengthens the following one, and the next
// frame brings the time-out back to the configured value.
void CmbsProtocol::ServeRequests()
{
    const bool ascii = IsAscii();
    uint32_t silent = 0;
    m_currentTimeout = GetConfig().timeoutMs;
    while (!IsPortClosed() && !ShouldStop()) {
        if (IsReconfigureRequested()) {
            m_serving.store(0);
            Reconfigure();
            continue;
        }
        SetAnnunciator(ascii ? kAnnunciateAscii : kAnnunciateOther);
        m_serving.store(1);
        // A network frame comes whole and the maps are looked at once it
        // has come (ProcessFrame); a serial frame's length may depend on
        // them before that.
        std::shared_ptr<CPort> port = GetPort();
        if (!m_mapsLoaded || !port || !port->IsNetwork())
            ReloadMaps();
        // Set every round, because a silent window, a reopened port or WakeReader may have left
        // another value.
        SetReadTimeout(m_currentTimeout);
        const uint32_t n = ReceiveFrame(m_buf.data());
        if (n == 0) {
            if (IsPortClosed() || ShouldStop())
                break;
            if (IsReconfigureRequested()) {
                // Woken for a settings change: not a silent window.
                m_receiveFailed = false;
                continue;
            }
            // Only a failed read counts as silence. A 0 without this mark, such as a broken ASCII
            // line, just leads to another wait on the same port.
            if (m_receiveFailed) {
                m_receiveFailed = false;
                RequestReconfigure();
                ++silent;
                // The first failure uses the first factor, the second failure the second. The cap
                // is needed because the member has 16 bits.
                m_currentTimeout = static_cast<uint16_t>(
                    std::min<uint32_t>(MbsSilentTimeout(GetConfig().timeoutMs, silent), 0xFFFFu));
            }
            continue;
        }
        m_owner->SetActivity(true);
        ProcessFrame(m_buf.data(), n);
        m_owner->SetActivity(false);
        // A frame ends the silence even when ProcessFrame did not answer it, for example because
        // of the lock.
        silent = 0;
        m_currentTimeout = GetConfig().timeoutMs;
        // A failure marked by the time the frame is done counts as the first silent window: the
        // port is reopened and the base time-out gets the first factor.
        if (m_receiveFailed) {
            m_receiveFailed = false;
            RequestReconfigure();
            silent = 1;
            m_currentTimeout = static_cast<uint16_t>(std::min<uint32_t>(MbsSilentTimeout(m_currentTimeout, 1), 0xFFFFu));
        }
    }
    m_serving.store(0);
}

// Answers one request without its framing: checks the lock, brings the maps up to date, lets them
// build the reply and sends it. The map lock is given back before SendFrame, so a slow line does
// not hold up register reads.
void CmbsProtocol::ProcessFrame(uint8_t* buf, uint32_t len)
{
    const MbsConfig c = GetConfig();
    const uint8_t address = buf[0];
    // With lock code 1234 and key 0, requests to the slave's address get no answer until 1234 is
    // written to register 1.8. A lock code of 0 turns this off, and broadcasts are not held back.
    const bool locked = address != kMbBroadcast && c.lockCode != 0 && c.lockCode != m_lockKey.load();
    if (!locked && len > 3) {
        TracePacket(kTraceReceived, buf, len, false);
        // Files written since the wait began count for this request.
        ReloadMaps();
        // Two bytes more than a frame, because SendFrame appends the RTU checksum in this same
        // buffer.
        uint8_t reply[kMbFrameMax + 2] = {};
        uint32_t n = 0;
        uint16_t archive = 0;
        {
            std::lock_guard<std::mutex> g(m_mapLock);
            // The app that answers an archive register reads the record
            // index of this request: store it before the register is read.
            if (len == 6 && address != kMbBroadcast && buf[1] >= kMbReadCoils && buf[1] <= kMbReadInputRegisters) {
                // The length of 6 makes the reads at offsets 2 and 4 valid. The map's table is not
                // opened, since only its type is wanted.
                MrmMap* map = m_maps.FindMap(MbGet16(buf + 2), c.registerFormat, false);
                if (map != nullptr && map->Type() == MrmArchive)
                    m_archiveQuantity.store(MbGet16(buf + 4));
            }
            // Starts from the present value, so a request that is no archive read stores the same
            // number back.
            archive = m_archiveQuantity.load();
            n = m_maps.Handle(buf, len, c.registerFormat, reply, &archive);
        }
        m_archiveQuantity.store(archive);
        // Counts broadcasts and requests without a reply too, but not locked or too short ones.
        m_frames.fetch_add(1);
        if (address != kMbBroadcast && n > 0)
            SendFrame(reply, n);
    }
    // Runs for refused frames as well; the TCP server relies on it to park the connection.
    FrameDone();
}

// Called by the framer while a frame is still coming in. It takes m_mapLock itself, so it must not
// be called with that lock held; the format is fetched first to keep the two locks from nesting.
uint32_t CmbsProtocol::WidthAt(uint16_t start)
{
    const uint8_t format = GetConfig().registerFormat;
    std::lock_guard<std::mutex> g(m_mapLock);
    return m_maps.WriteValueBytesAt(start, format);
}

// ---- Serial framing --------------------------------------------------------------------------

uint32_t CmbsProtocol::ReceiveFrame(uint8_t* buf)
{
    return IsAscii() ? ReceiveAscii(buf) : ReceiveRtu(buf);
}

uint32_t CmbsProtocol::ReceiveRtu(uint8_t* buf)
{
    // Copied once per call: a new slave address or format applies from the next receive on.
    const MbsConfig c = GetConfig();
    const CMbsRtuFramer::WidthAt widthAt = [this](uint16_t start) { return WidthAt(start); };
    for (;;) {
        if (ShouldStop() || IsPortClosed())
            return 0;
        const int b = ReadByte();
        if (b < 0) {
            m_receiveFailed = true;
            // A partial frame is thrown away after a time-out, or its bytes would be joined to the
            // next request.
            m_rtu.Reset();
            return 0;
        }
        const uint32_t n = m_rtu.Push(static_cast<uint8_t>(b), c.slaveAddress, c.registerFormat, widthAt);
        if (n != 0) {
            // Copied out because the next Push reuses the framer's buffer. n leaves out the
            // checksum, which the framer has already compared.
            std::memcpy(buf, m_rtu.Frame(), n);
            return n;
        }
    }
}

uint32_t CmbsProtocol::ReceiveAscii(uint8_t* buf)
{
    const MbsConfig c = GetConfig();
    char line[kMbAsciiMax];
    for (;;) {
        if (ShouldStop() || IsPortClosed())
            return 0;
        // Whatever comes before the colon is skipped, so reception can begin in the middle of
        // someone else's line.
        if (!WaitForByte(':')) {
            m_receiveFailed = true;
            return 0;
        }
        uint32_t n = 0;
        for (;;) {
            const int b = ReadByte();
            // The limit is tested before the byte is stored. Neither case sets m_receiveFailed, so
            // a cut-off or overlong line does not get the port reopened.
            if (b < 0 || n >= sizeof line)
                return 0;
            // Only seven bits carry the character: 0xBA is taken as 0x3A, the colon.
            const char ch = static_cast<char>(b & 0x7F);
            line[n++] = ch;
            if (ch == '\n')
                break;
        }
        const int len = MbAsciiDecode(line, n, buf, m_bufSize);
        // The length comes first, since buf[0] means something only after a successful decode.
        // Lines for other slaves are passed over and the wait goes on.
        if (len < 1 || (buf[0] != kMbBroadcast && buf[0] != c.slaveAddress))
            continue;
        return static_cast<uint32_t>(len);
    }
}

void CmbsProtocol::SendFrame(uint8_t* buf, uint32_t len)
{
    if (IsAscii()) {
        // Room for the colon, two hex digits for each byte and the check byte, and CR LF. A reply
        // of 5 bytes takes 1 + 2 * 6 + 2 = 15 characters.
        char text[1 + 2 * (kMbFrameMax + 1) + 2];
        const uint32_t n = MbAsciiEncode(buf, len, text, sizeof text);
        if (n != 0)
            WriteFramed(reinterpret_cast<const uint8_t*>(text), n, true);
        return;
    }
    // Writes the checksum behind the data in buf itself, so the caller's buffer needs two spare
    // bytes.
    const uint32_t n = MbRtuAppendCrc(buf, len);
    WriteFramed(buf, n, false);
}

void CmbsProtocol::WriteFramed(const uint8_t* data, uint32_t len, bool text)
{
    const MbsConfig c = GetConfig();
    const CommSettings s = m_owner->CopySettings();
    // Waited out before the priority is raised and the line is taken, so neither is held during
    // the delay.
    Delay(s.responseDelayMs);
    OSAL_THREAD self = OSAL_thread_current();
    // On a shared RS-485 pair the sender must leave the line promptly after its last byte. The
    // raised priority covers the whole span from RTS on to RTS off, so that other threads are less
    // likely to delay the switch.
    const bool rs485 = s.interfaceMode == 1 && s.portType == PortTypeSerial;
    const int saved = rs485 ? GetThreadPriority(self) : 0;
    if (rs485)
        SetThreadPriority(self, kSendPriorityRs485);
    SetRts(true, c.rtsOnDelayMs);
    Write(data, len);
    // The off delay comes after the write and before the priority goes back; tracing follows last,
    // at the normal priority and with the line released.
    SetRts(false, c.rtsOffDelayMs);
    if (rs485)
        SetThreadPriority(self, saved);
    TracePacket(kTraceSent, data, len, text);
}
