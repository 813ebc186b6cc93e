#include "sysApp/sysApp.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "osal/osal_device.h"
#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxStartup.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/Backup.h"
#include "qxFile/qxFile.h"
#include "qxLog/SystemLog.h"
#include "qxSecurity/Security.h"
#include "sysApp/FileThread.h"
#include "sysApp/SysAppLibrary.h"

namespace {

std::atomic<CsysApp*> g_sysApp{nullptr};

constexpr uint32_t kFeramDevice = 34;
constexpr int64_t kFeramBootFlagsOffset = 64;
// A stored file of an older layout keeps the default backup period.
constexpr uint16_t kOldBackupVersion = 12;
// Read sizes of "\System.cfg" the load tells apart.
constexpr uint32_t kShortSettings = 676;
// Backup period, minutes (register 9.41).
constexpr uint32_t kMinBackupMinutes = 1;
constexpr uint32_t kMaxBackupMinutes = 60;

// Copies text cut to width characters and blank-padded to width, then NUL
// (out holds width + 1 bytes).
void PadText(char* out, uint32_t width, const char* text)
{
    uint32_t i = 0;
    for (; text != nullptr && text[i] != 0 && i < width; ++i)
        out[i] = text[i];
    for (; i < width; ++i)
        out[i] = ' ';
    out[width] = 0;
}

// A block read from a card: every text ends inside its field and the backup
// period is in its range, as the register writes keep them (the device
// writes them so; another writer may not have).
void BoundLoadedSettings(SystemSettings& s)
{
    auto end = [](char* field, size_t size) { field[size - 1] = 0; };
    end(s.stationId, sizeof s.stationId);
    end(s.description, sizeof s.description);
    end(s.readCode, sizeof s.readCode);
    end(s.writeCode, sizeof s.writeCode);
    end(s.text8, sizeof s.text8);
    end(s.text9, sizeof s.text9);
    end(s.text10, sizeof s.text10);
    end(s.text11, sizeof s.text11);
    end(s.text28, sizeof s.text28);
    end(s.text29, sizeof s.text29);
    end(s.location, sizeof s.location);
    end(s.platformNumber1, sizeof s.platformNumber1);
    end(s.platformNumber2, sizeof s.platformNumber2);
    if (s.backupMinutes < kMinBackupMinutes || s.backupMinutes > kMaxBackupMinutes)
        s.backupMinutes = kMinBackupMinutes;
}

bool IsBlankText(const char* text, uint32_t size)
{
    for (uint32_t i = 0; i < size && text[i] != 0; ++i)
        if (text[i] != ' ')
            return false;
    return true;
}

}  // namespace

CsysApp* GetSysApp()
{
    return g_sysApp.load();
}

void SetSysApp(CsysApp* app)
{
    g_sysApp.store(app);
}

// ---- Settings of a new device -------------------------------------------------------

void SetDefaultSystemSettings(SystemSettings* s)
{
    std::memset(s, 0, sizeof *s);
    PadText(s->stationId, 10, "QUORRALIX");
    PadText(s->description, 24, "Measurement and Control");
    std::snprintf(s->readCode, sizeof s->readCode, "%s", kFactorySecurityCode);
    std::snprintf(s->writeCode, sizeof s->writeCode, "%s", kFactorySecurityCode);
    s->lowSupplyVolts = 11.9f;
    s->wakeSetting = 7200;
    s->wakeMode = 0;
    s->lowSupplyDelay = 120;
    s->shutdownVolts = 10.9f;
    s->value8_10 = 7;
    s->eventLogSize = kDefaultEventLogSize;
    std::memcpy(s->location, s->description, sizeof s->location);
    s->serverEnable = 1;
    s->boardOption = 1;
    s->cpuMhz = 300;
    s->backupMinutes = 1;
    s->ethLink410 = 10;
    s->ethLink411 = 2;
}

// ---- Construction ----------------------------------------------------------------------

CsysApp::CsysApp(uint8_t appNo, const char* tableText, const char* options) : CqxApp(appNo, tableText, options)
{
    // 1.
    for (auto& f : m_dirty)
        f.store(0);
    for (auto& b : m_pendingBytes)
        b.store(0);
    m_startupComplete.store(0);
    m_queueIdle.store(1);
    // The security session is made by the platform part once this app is
    // reachable (GetSysApp), so the security module's first load can see
    // the settings.

    // 2.
    {
        char line[100];
        std::snprintf(line, sizeof line, "System Startup:%s/%s", kExePartNumber, kFlashDescription);
        LogSystemEvent(line);
        OSAL_DRIVER feram = OSAL_driverOpen(kFeramDevice, 0);
        if (feram == nullptr) {
            LogSystemEvent("No FeRam read");
        } else {
            uint8_t flags[16] = {};
            uint32_t got = 0;
            if (OSAL_driverSeek(feram, kFeramBootFlagsOffset, 0, nullptr) == 0 &&
                OSAL_driverRead(feram, flags, sizeof flags, &got) == 0 && got == sizeof flags) {
                std::snprintf(line, sizeof line, "Boot:%c OS:%c App:%c Config:%c", flags[0], flags[1], flags[2],
                              flags[3]);
                LogSystemEvent(line);
            } else {
                LogSystemEvent("No FeRam read");
            }
            OSAL_driverClose(feram);
        }
    }
    m_queueMutex = OSAL_mutex_create("sysAppQMutex", false);

    // 3. One System app per process: a second one is disabled.
    if (CountAppsOfType(0) > 0) {
        m_startCode = 1;
        return;
    }

    // 4.
    m_type = kSystemCfgType;
    m_version = kSystemCfgVersion;
    AssignInstance();
    SetAppDir("\\", nullptr);
    m_systemDev = OSAL_driverOpen(OSAL_DEV_SYSTEM, 0);

    ConstructSettings();
    SetAppTableSaveQueue(this);
}

void CsysApp::ConstructSettings()
{
    // 5. and 6.
    for (auto& f : m_dirty)
        f.store(0);
    std::memset(m_text21, 0, sizeof m_text21);
    std::memset(&m_counters, 0, sizeof m_counters);
    m_counters.clearedTime = GetLocalSeconds();
    m_counters.updateTime = m_counters.clearedTime;
    SetDefaultSystemSettings(&m_settings);

    // 7. A start without a whole file keeps the last good copy's settings
    // (and security codes) when there is one.
    m_settingsBlockRead = false;
    m_settingsLoaded = LoadSystemConfig() != 0;
    if (!m_settingsLoaded && !m_settingsBlockRead && RestoreSettingsCopy()) {
        m_settingsLoaded = true;
        MarkDirty(kDirtySettings);
    }
    if (!m_settingsLoaded) {
        LogSystemEvent("Missing or Incompatible System Config File");
        MarkDirty(kDirtySettings);
        m_reportFactoryCodes = true;
    } else if (m_restoredNote[0] == 0) {
        KeepSettingsBackup();
    }
    ApplySecuritySettings();

    // 8.
    m_appProfile = 0;
    m_profileLockOpen = false;
    uint8_t profile = 0;
    if (FileRead(kAppProfilePath, &profile, 1, 0) == 1)
        m_appProfile = profile;

    // 9.
    if (m_settings.eventLogSize == 0) {
        m_settings.eventLogSize = kDefaultEventLogSize;
        MarkDirty(kDirtySettings);
    }
    if (IsBlankText(m_settings.location, sizeof m_settings.location)) {
        std::memcpy(m_settings.location, m_settings.description, sizeof m_settings.location);
        MarkDirty(kDirtySettings);
    }
    EnsureEventLogFile();
    m_settings.value8_10 = 7;
    // Without a counters file the new counters are written at once, so
    // the file exists from the first start on (a cold start counts no
    // reset that would write it).
    if (!LoadSystemData())
        MarkDirty(kDirtyCounters);

    // 10.
    const uint32_t emulated = GetEmulatedBoardPartNumber();
    StorePlatformNumbers(GetBoardPartNumber(), emulated != 0 ? emulated : GetBoardPartNumber());

    // 11.
    if (m_settings.boardOption != 1 || m_settings.cpuMhz != 300) {
        m_settings.boardOption = 1;
        m_settings.cpuMhz = 300;
        MarkDirty(kDirtySettings);
    }

    // 12. (The write is scheduled again once the file thread knows the app.)
    ScheduleIfDirty();
    m_timing.resetRequest.store(1);
}

CsysApp::~CsysApp()
{
    if (!IsDisabled())
        SetAppTableSaveQueue(nullptr);
    if (m_systemDev != nullptr)
        OSAL_driverClose(m_systemDev);
    if (m_queueMutex != nullptr)
        OSAL_mutex_delete(m_queueMutex);
    delete m_security;
    m_security = nullptr;
}

void CsysApp::StorePlatformNumbers(uint32_t first, uint32_t second)
{
    char text[16];
    std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(first));
    if (std::strncmp(text, m_settings.platformNumber1, sizeof text) != 0) {
        std::memset(m_settings.platformNumber1, 0, sizeof m_settings.platformNumber1);
        std::memcpy(m_settings.platformNumber1, text, std::strlen(text));
        MarkDirty(kDirtySettings);
    }
    std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(second));
    if (std::strncmp(text, m_settings.platformNumber2, sizeof text) != 0) {
        std::memset(m_settings.platformNumber2, 0, sizeof m_settings.platformNumber2);
        std::memcpy(m_settings.platformNumber2, text, std::strlen(text));
        MarkDirty(kDirtySettings);
    }
}

void CsysApp::CreateSecuritySession()
{
    if (m_security == nullptr)
        m_security = new CSecurity;
    if (m_reportFactoryCodes) {
        m_reportFactoryCodes = false;
        ReportFactorySecurityCodes();
    }
    if (m_restoredNote[0] != 0) {
        CSecurity::LogToFirstLog(m_restoredNote);
        m_restoredNote[0] = 0;
    }
}

void CsysApp::ReportFactorySecurityCodes()
{
    if (std::strcmp(m_settings.readCode, kFactorySecurityCode) != 0 &&
        std::strcmp(m_settings.writeCode, kFactorySecurityCode) != 0)
        return;
    // Said in the security log and the debug log, never with the codes.
    CSecurity::NoteFactoryCodesInUse();
}

// ---- Settings files -----------------------------------------------------------------------

int CsysApp::LoadSystemConfig()
{
    FileHeader3 header{};
    OSAL_FILE f = OpenHeader3(kSystemCfgPath, &header);
    if (!FileHandleValid(f))
        return 0;
    m_settings.byte7_130 = 1;
    // Read beside the live block: only a whole block replaces it, so a
    // short file never leaves the settings half from the file and half from
    // the defaults (which would then be written back).
    SystemSettings read{};
    const uint32_t n = FileRead(f, &read, sizeof read);
    FileClose(f);
    int ok = 0;
    if (n == sizeof read) {
        m_settingsBlockRead = true;
        BoundLoadedSettings(read);
        std::memcpy(&m_settings, &read, sizeof read);
        // A block from an incompatible model is kept (it is the station's
        // configuration), but its backup period is not trusted; the load
        // counts as failed, so it is reported and written back.
        if (ConfigCompatible() == 1) {
            ok = 1;
        } else {
            m_settings.backupMinutes = 1;
            ReportDamagedFile(kSystemCfgPath, "model", "kept, the backup period 1 minute");
        }
    } else {
        if (n < kShortSettings)
            m_settings.backupMinutes = 1;
        ReportDamagedFile(kSystemCfgPath, "length", "not read, defaults kept");
    }
    if (header.version <= kOldBackupVersion)
        m_settings.backupMinutes = 1;
    return ok;
}

int CsysApp::LoadSystemData()
{
    FileHeader3 header{};
    OSAL_FILE f = OpenHeader3(kSystemDatPath, &header);
    if (!FileHandleValid(f))
        return 0;
    SystemCounters read{};
    const uint32_t n = FileRead(f, &read, sizeof read);
    FileClose(f);
    if (n != sizeof read)
        ReportDamagedFile(kSystemDatPath, "length", "the whole counters read, the others zero");
    // Whole values only: a torn last value is not taken.
    const uint32_t whole = n - n % sizeof(uint32_t);
    std::memcpy(&m_counters, &read, whole);
    return n > 0 ? 1 : 0;
}

// The record after the header of a file CreateHeader began; a short write
// leaves the old file as it was.
static bool FinishHeaderedFile(OSAL_FILE f, const void* record, uint32_t size)
{
    if (!FileHandleValid(f))
        return false;
    if (FileWrite(f, record, size) != size) {
        FileDiscard(f);
        return false;
    }
    return FileClose(f);
}

bool CsysApp::WriteSettingsFile(const SystemSettings& copy)
{
    if (!FinishHeaderedFile(CreateHeader(kSystemCfgPath), &copy, sizeof copy))
        return false;
    // The copy a damaged file is restored from; a failure here is tried
    // again at the next start.
    WriteSettingsBackup(copy);
    return true;
}

void CsysApp::BoundSettings(SystemSettings& s)
{
    BoundLoadedSettings(s);
}

bool CsysApp::WriteCountersFile(const SystemCounters& copy)
{
    return FinishHeaderedFile(CreateHeader(kSystemDatPath), &copy, sizeof copy);
}

int CsysApp::GetU16Setting13(uint16_t* out)
{
    if (out != nullptr)
        *out = 0;
    return 2;
}

int CsysApp::SetU16Setting13(const uint16_t*)
{
    return 2;
}

void CsysApp::StopFileWrite(uint8_t appNo)
{
    if (CFileThread* ft = GetProcessFileThread())
        ft->StopFileWrite(appNo);
}

// ---- Dirty flags -------------------------------------------------------------------------------

void CsysApp::MarkDirty(SysDirtyFlag flag)
{
    if (flag < kDirtyFlagCount)
        m_dirty[flag].store(1);
}

bool CsysApp::AnyDirty() const
{
    for (const auto& f : m_dirty)
        if (f.load() != 0)
            return true;
    return false;
}

void CsysApp::ScheduleIfDirty()
{
    if (AnyDirty())
        ScheduleWriteCfg(this, kSysWriteDelayMs);
}

void CsysApp::MarkSecurityLogPending()
{
    MarkDirty(kDirtySecurityLog);
    ScheduleWriteCfg(this, kSysWriteDelayMs);
}

void CsysApp::GetReadSecurityCode(char out5[5])
{
    AccessLockOwn(this, true, kLockWaitForever);
    std::memcpy(out5, m_settings.readCode, 5);
    out5[4] = 0;
    AccessUnlockOwn(this, true);
}

void CsysApp::GetWriteSecurityCode(char out5[5])
{
    AccessLockOwn(this, true, kLockWaitForever);
    std::memcpy(out5, m_settings.writeCode, 5);
    out5[4] = 0;
    AccessUnlockOwn(this, true);
}

SystemSettings CsysApp::CopySettings()
{
    AccessLockOwn(this, true, kLockWaitForever);
    SystemSettings copy = m_settings;
    AccessUnlockOwn(this, true);
    return copy;
}

SystemCounters CsysApp::CopyCounters()
{
    AccessLockOwn(this, true, kLockWaitForever);
    SystemCounters copy = m_counters;
    AccessUnlockOwn(this, true);
    return copy;
}

uint8_t CsysApp::GetPendingByte(uint8_t appNo) const
{
    return appNo < 255 ? m_pendingBytes[appNo].load() : 0;
}

void CsysApp::SetPendingByte(uint8_t appNo, uint8_t value)
{
    if (appNo < 255)
        m_pendingBytes[appNo].store(value);
}

void CsysApp::CountDownPendingBytes()
{
    for (uint32_t i = 0; i < 254; ++i) {
        uint8_t v = m_pendingBytes[i].load();
        while (v != 0 && !m_pendingBytes[i].compare_exchange_weak(v, static_cast<uint8_t>(v - 1))) {
        }
    }
}

void CsysApp::SetStartupCompleteFlag(uint8_t value)
{
    m_startupComplete.store(value);
}

void CsysApp::QueueRemoteOptionsSave(uint8_t slot)
{
    if (slot < 254)
        QueueSaveAppRemoteOptions(static_cast<uint8_t>(slot + 1));
}

void CsysApp::QueueStatusSave(uint8_t slot)
{
    if (slot < 254)
        QueueSaveAppStatus(static_cast<uint8_t>(slot + 1));
}

// ---- The configuration write ----------------------------------------------------------------

bool CsysApp::ConfigWriteWaiting()
{
    for (const auto& f : m_dirty)
        if (f.load() != 0)
            return true;
    return CqxBaseApp::ConfigWriteWaiting();
}

void CsysApp::WriteConfig()
{
    // 1.
    bool flags[kDirtyFlagCount];
    for (uint32_t i = 0; i < kDirtyFlagCount; ++i)
        flags[i] = m_dirty[i].exchange(0) != 0;
    const bool configChanged = m_configChanged != 0;
    m_configChanged = 0;

    // 2. The file work below runs without the app lock.
    const int holds = AccessUnlockAll(this, nullptr);
    if (flags[kDirtyAppProfile]) {
        const uint8_t profile = m_appProfile;
        if (FileWrite(kAppProfilePath, &profile, 1, 0) != 1)
            FileWriteAtomic(kAppProfilePath, &profile, 1);
    }
    if (flags[kDirtyEventResize]) {
        ResizeEventLog();
        flags[kDirtySettings] = true;
    }
    if (flags[kDirtySecurityLog])
        CSecurity::FlushSecurityLogs();

    // 3. Entries that cannot be written stay queued for the next write.
    FlushSystemLogQueue();

    // 4.
    EventLogRecord record{};
    bool anyEvent = false;
    while (PopEventRecord(&record)) {
        anyEvent = true;
        if (m_settings.eventLogSize != 0)
            WriteEventRecord(record);
    }
    if (anyEvent || flags[kDirtyEvents])
        flags[kDirtySettings] = true;

    // 5.
    if (flags[kDirtyAppUpdate]) {
        m_queueIdle.store(0);
        AppUpdateCommand command{};
        while (PopAppUpdate(&command))
            ExecuteAppUpdate(command);
        m_queueIdle.store(1);
    }

    // 6.
    if (flags[kDirtySettings]) {
        AccessRelock(this, 1, nullptr);
        const SystemSettings copy = m_settings;
        AccessUnlockAll(this, nullptr);
        // Kept pending on failure: the next write tries again.
        if (!WriteSettingsFile(copy))
            MarkDirty(kDirtySettings);
    }

    // 7.
    if (flags[kDirtyCounters] || configChanged) {
        AccessRelock(this, 1, nullptr);
        const SystemCounters copy = m_counters;
        m_type = kSystemCfgType;
        m_version = kSystemCfgVersion;
        AccessUnlockAll(this, nullptr);
        if (!WriteCountersFile(copy))
            MarkDirty(kDirtyCounters);
    }
    AccessRelock(this, holds, nullptr);
}

void CsysApp::SaveConfigToCold()
{
    CopyToCold(NVX_String(L"\\"), L"*.cfg", false);
    CopyToCold(NVX_String(L"\\"), L"elute.ini", false);
    NVX_String shared(L"\\Shared");
    if (DirExists(shared))
        CopyToCold(NVX_String(L"\\Shared"), L"*.cfg", false);
    CopyBackupDirToCold();
}

void CsysApp::Stop()
{
    StopWatchDog();
    CqxApp::Stop();
    // A disabled second System app never owned the file thread.
    if (IsDisabled())
        return;
    if (CFileThread* ft = GetProcessFileThread())
        ft->RequestFileThreadExit();
}
