// The System app's part of port security: the security settings (log-in
// throttling, the data collector's user) and the survival of the security
// codes when "\System.cfg" is damaged.
//
// Every "\System.cfg" the app writes is copied to "\System.bak" with a
// CRC-32 behind it. A start that finds "\System.cfg" missing, short or of
// another type takes the settings, security codes included, from that copy,
// else from the cold store's "\System.cfg", and says so in the system log
// and the security log; only a device with no good copy starts with the
// factory codes (and says that).
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "osal/osal_debug.h"
#include "qxBaseApp/RegConvert.h"
#include "qxCommon/AppLock.h"
#include "qxFile/FilePath.h"
#include "qxFile/qxFile.h"
#include "qxLog/SystemLog.h"
#include "qxSecurity/Security.h"
#include "qxSecurity/SecurityRights.h"
#include "sysApp/sysApp.h"

namespace {

constexpr const char* kSystemBakPath = "\\System.bak";
constexpr uint32_t kTextArea = kRegValueMax;  // 65
constexpr uint32_t kCollectorUserWidth = 32;

uint32_t Crc32(const uint8_t* data, uint32_t length)
{
    return static_cast<uint32_t>(crc32(0L, data, length));
}

uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The image of "\System.cfg" for a block: the header, then the block.
std::vector<uint8_t> SettingsImage(const SystemSettings& s)
{
    std::vector<uint8_t> image(kSystemCfgFileSize);
    const FileHeader3 h{kSystemCfgType, kSystemCfgVersion};
    std::memcpy(image.data(), &h, sizeof h);
    std::memcpy(image.data() + sizeof h, &s, sizeof s);
    return image;
}

// A whole settings block from the bytes of a copy: the System app's header
// and the whole block (and, for the backup, its CRC).
bool BlockOfImage(const std::vector<uint8_t>& bytes, bool withCrc, SystemSettings* out)
{
    if (bytes.size() < kSystemCfgFileSize || bytes[0] != kSystemCfgType)
        return false;
    if (withCrc && (bytes.size() != kSystemBakFileSize ||
                    Crc32(bytes.data(), kSystemCfgFileSize) != Le32(bytes.data() + kSystemCfgFileSize)))
        return false;
    std::memcpy(out, bytes.data() + sizeof(FileHeader3), sizeof *out);
    return true;
}

bool ReadImage(NVX_String path, std::vector<uint8_t>* bytes)
{
    const int64_t size = FileGetSize(path, true);
    if (size <= 0 || size > 4096)
        return false;
    bytes->assign(static_cast<size_t>(size), 0);
    return FileRead(path, bytes->data(), static_cast<uint32_t>(size), 0, true) == static_cast<uint32_t>(size);
}

bool ReadBackupBlock(SystemSettings* out)
{
    std::vector<uint8_t> bytes;
    return ReadImage(MapDataPath(kSystemBakPath), &bytes) && BlockOfImage(bytes, true, out);
}

bool ReadColdBlock(SystemSettings* out)
{
    NVX_String cold(kSystemCfgPath);
    MapColdPath(cold);
    std::vector<uint8_t> bytes;
    return !cold.IsEmpty() && ReadImage(cold, &bytes) && BlockOfImage(bytes, false, out);
}

uint32_t OrDefault(uint32_t stored, uint32_t fallback)
{
    return stored != 0 ? stored : fallback;
}

}  // namespace

// ---- The backup ---------------------------------------------------------------------------------

bool CsysApp::WriteSettingsBackup(const SystemSettings& copy)
{
    std::vector<uint8_t> image = SettingsImage(copy);
    const uint32_t crc = Crc32(image.data(), kSystemCfgFileSize);
    for (int i = 0; i < 4; ++i)
        image.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    return FileWriteAtomic(kSystemBakPath, image.data(), static_cast<uint32_t>(image.size()));
}

void CsysApp::KeepSettingsBackup()
{
    SystemSettings backup{};
    if (!ReadBackupBlock(&backup) || std::memcmp(&backup, &m_settings, sizeof backup) != 0)
        WriteSettingsBackup(m_settings);
}

bool CsysApp::RestoreSettingsCopy()
{
    SystemSettings block{};
    const char* from = nullptr;
    if (ReadBackupBlock(&block))
        from = "System.bak";
    else if (ReadColdBlock(&block))
        from = "the cold store";
    if (from == nullptr)
        return false;
    // Kept from the copy: every setting, the security codes among them.
    const uint8_t byte7_130 = m_settings.byte7_130;
    std::memcpy(&m_settings, &block, sizeof block);
    BoundSettings(m_settings);
    m_settings.byte7_130 = byte7_130;
    std::snprintf(m_restoredNote, sizeof m_restoredNote, "System.cfg damaged: settings and security codes kept from %s",
                  from);
    LogSystemEvent(m_restoredNote);
    PrintDebugString("%s", m_restoredNote);
    return true;
}

// ---- Security settings ----------------------------------------------------------------------------

LoginThrottleSettings CsysApp::ThrottleSettingsOf(const SystemSettings& s)
{
    const LoginThrottleSettings d;
    LoginThrottleSettings t;
    t.failures = OrDefault(s.loginFailures, d.failures);
    t.windowMs = OrDefault(s.loginWindowS, d.windowMs / 1000) * 1000u;
    t.firstMs = OrDefault(s.loginFirstMs, d.firstMs);
    t.longestMs = OrDefault(s.loginLongestMs, d.longestMs);
    LoginThrottle held;
    held.SetSettings(t);
    return held.Settings();
}

void CsysApp::ApplySecuritySettings()
{
    CSecurity::SetThrottleSettings(ThrottleSettingsOf(m_settings));
}

std::string CsysApp::GetCollectorUser()
{
    AccessLockOwn(this, true, kLockWaitForever);
    std::string user(m_settings.collectorUser, strnlen(m_settings.collectorUser, kCollectorUserWidth));
    AccessUnlockOwn(this, true);
    return user;
}

int CsysApp::SecuritySettingRead(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (array == kSysCollectorUserArray) {
        if (index != 0)
            return 0;
        char text[kTextArea] = {};
        std::memcpy(text, m_settings.collectorUser, strnlen(m_settings.collectorUser, kCollectorUserWidth));
        return RegPut(out, access, text, kTextArea);
    }
    const LoginThrottleSettings t = ThrottleSettingsOf(m_settings);
    uint32_t v = 0;
    switch (index) {
    case 0: v = t.failures; break;
    case 1: v = t.windowMs / 1000; break;
    case 2: v = t.firstMs; break;
    case 3: v = t.longestMs; break;
    default: return 0;
    }
    return RegPutValue(out, access, v);
}

int CsysApp::SecuritySettingWrite(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (array == kSysCollectorUserArray) {
        if (index != 0)
            return 0;
        // A user name of the security file: at most 32 printable characters.
        char name[kCollectorUserWidth + 1] = {};
        const char* s = static_cast<const char*>(in);
        const uint32_t limit = std::min<uint32_t>(access.size, kRegTextMax);
        uint32_t n = 0;
        for (; n < limit && s[n] != 0; ++n)
            if (static_cast<unsigned char>(s[n]) < 0x20 || static_cast<unsigned char>(s[n]) > 0x7E)
                return 0;
        if (n > kCollectorUserWidth)
            return 0;
        std::memcpy(name, s, n);
        std::memcpy(m_settings.collectorUser, name, sizeof m_settings.collectorUser);
        MarkDirty(kDirtySettings);
        return static_cast<int>(kTextArea);
    }
    uint32_t value = 0;
    std::memcpy(&value, in, std::min<uint32_t>(access.size, sizeof value));
    // 0 restores the default; another value is held to its own range (the
    // longest refusal is at least the first when they are used).
    constexpr uint32_t kDayMs = 86400u * 1000u;
    switch (index) {
    case 0: m_settings.loginFailures = std::min<uint32_t>(value, 1000); break;
    case 1: m_settings.loginWindowS = std::min<uint32_t>(value, 86400); break;
    case 2: m_settings.loginFirstMs = std::min(value, kDayMs); break;
    case 3: m_settings.loginLongestMs = std::min(value, kDayMs); break;
    default: return 0;
    }
    MarkDirty(kDirtySettings);
    ApplySecuritySettings();
    return 4;
}
