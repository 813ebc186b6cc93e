// The network side of the System app's platform part: host name and the
// "Restart Networks" thread, the platform services and Bluetooth, Ethernet
// settings and statistics (arrays 39, 40, 45), WiFi, the access-point key
// change, DNS-SD browsing (array 44), the data collector switch and the
// WiFi diagnostics registers. Values pass to and from the devices by
// control code; docs/system-app.md lists the registers.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "osal/osal_services.h"
#include "osal/osal_time.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/qxDebug.h"
#include "sysApp/DataCollectorSwitch.h"
#include "sysApp/ServiceAnnounce.h"
#include "sysApp/WifiDiagnostics.h"
#include "sysApp/ZpnDeviceModes.h"
#include "sysApp/sysOSAL.h"

namespace {

constexpr uint32_t kRestartJoinMs = 10000;
constexpr uint32_t kKeyWindowMs = 300000;
constexpr uint32_t kBrowseRecordsMax = 32;
constexpr uint32_t kDisplayAppType = 2;

// Network device (and the other interfaces).
constexpr uint32_t kCtlPortSelectText = 3;
constexpr uint32_t kCtlDevice380 = 380;
constexpr uint32_t kCtlDevice389 = 389;
// The host name has one control for two uses: sent with no bytes it clears the name, and
// SetHostName sends the new text with the same code.
constexpr uint32_t kCtlHostClear = 395;
constexpr uint32_t kCtlHostGet = 396;
constexpr uint32_t kCtlEthOn = 399;
constexpr uint32_t kCtlEthOff = 400;
constexpr uint32_t kCtlLinkState = 401;
constexpr uint32_t kCtlEthState = 402;
constexpr uint32_t kCtlRestartPort = 404;
constexpr uint32_t kCtlLinkFixed = 405;
constexpr uint32_t kCtlUsage = 408;
constexpr uint32_t kCtlSwitchCounters = 409;
// Base of two neighbouring codes: SetLinkSetting and SetPortSetting add 0 or 1 to it, reaching 410
// and 411.
constexpr uint32_t kCtlLinkSetting0 = 410;
constexpr uint32_t kCtlNetRestart = 414;
constexpr uint32_t kCtlNetApply = 1300;
// WiFi device.
constexpr uint32_t kCtlWifiState = 1201;
constexpr uint32_t kCtlWifiApState = 1204;
constexpr uint32_t kCtlWifiApply = 1207;
constexpr uint32_t kCtlWifiCommit = 1087;
constexpr uint32_t kCtlApKeyGet = 1077;
constexpr uint32_t kCtlApKeySet = 1076;
// Data collector device.
constexpr uint32_t kCtlCollectorGet = 1020;
constexpr uint32_t kCtlCollectorSet = 1021;
constexpr uint32_t kCtlCollectorOptionGet = 1023;
constexpr uint32_t kCtlCollectorOptionSet = 1024;

// Clock for the key-change window, set by SetKeyClock. While it is null, KeyClockNow uses the
// platform's millisecond clock, so a replacement must count milliseconds too.
uint32_t (*g_keyClock)() = nullptr;

uint32_t KeyClockNow()
{
    return g_keyClock != nullptr ? g_keyClock() : OSAL_get_time_ms();
}

// Every helper below goes through here, so a device that is null simply makes the request fail.
// That is why callers may pass a member or the result of PortDevice without testing it first.
bool Ctl(OSAL_DRIVER dev, uint32_t code, const void* in, uint32_t inLen, void* out = nullptr, uint32_t outLen = 0)
{
    return dev != nullptr && OSAL_ioctl(dev, code, in, inLen, out, outLen, nullptr) == 0;
}

// A value of width bytes (1, 2 or 4), little-endian.
bool GetValue(OSAL_DRIVER dev, uint32_t code, uint32_t width, uint32_t* out)
{
    uint8_t b[4] = {};
    // On failure *out is left as it was, and callers rely on that by setting their variable to 0
    // first. On success the bytes beyond width are still zero: with width 2, the bytes 34 12 (hex)
    // give 0x1234, which is 4660.
    if (!Ctl(dev, code, nullptr, 0, b, width))
        return false;
    *out = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
    return true;
}

// The mirror of GetValue: only the low width bytes are sent, so with width 2 the value 0x1234 goes
// out as 34 12 (hex) and higher bits are dropped.
bool SetValue(OSAL_DRIVER dev, uint32_t code, uint32_t width, uint32_t value)
{
    uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                    static_cast<uint8_t>(value >> 24)};
    return Ctl(dev, code, b, width);
}

bool SendByte(OSAL_DRIVER dev, uint32_t code, uint8_t value)
{
    return Ctl(dev, code, &value, 1);
}

// A device text of at most 64 characters, terminated.
bool DevText(OSAL_DRIVER dev, uint32_t code, char* out65, const void* in = nullptr, uint32_t inLen = 0)
{
    // Cleared before the request, because callers such as SetHostName use the buffer even when the
    // device could not be read. The caller must supply 65 bytes: 64 for the device and one for the
    // terminator.
    std::memset(out65, 0, 65);
    if (!Ctl(dev, code, in, inLen, out65, 64))
        return false;
    out65[64] = 0;
    return true;
}

// Sends the characters without the terminating zero, so the device learns the length from the byte
// count. The text must not be null.
bool SetDevText(OSAL_DRIVER dev, uint32_t code, const char* text)
{
    return Ctl(dev, code, text, static_cast<uint32_t>(std::strlen(text)));
}

// Text registers of a device: read code, write code (0: none).
struct TextPair {
    // Index in array 0. Index 101, the access-point key, is missing from the table on purpose,
    // since GetNetText and SetNetText handle it before they search here.
    uint16_t index;
    bool wifi;
    uint32_t get;
    uint32_t set;
};
constexpr TextPair kTexts[] = {
    {12, false, 388, 390}, {13, false, 384, 391}, {14, false, 385, 394}, {16, false, 387, 398},
    {17, false, 386, 397}, {150, false, 416, 0},  {100, true, 1061, 0},  {102, true, 1079, 1078},
    {103, true, 1081, 1080}, {120, true, 1101, 1100}, {121, true, 1103, 1102}, {122, true, 1105, 1104},
    {123, true, 1107, 1106}, {124, true, 1109, 1108},
};

// Byte registers of the WiFi device that pass straight through.
struct BytePair {
    uint16_t index;
    uint32_t get;
    uint32_t set;
};
// A set code of 0 marks a register that can only be read (51 and 81). Registers whose write needs
// more than one control, such as 52 to 55, are handled in SetWifiByte before this table is
// searched.
constexpr BytePair kWifiBytes[] = {
    {50, 1201, 1200}, {51, 1204, 0},    {57, 1093, 1092}, {60, 1063, 1062}, {61, 1065, 1064},
    {62, 1067, 1066}, {63, 1069, 1068}, {64, 1071, 1070}, {65, 1073, 1072}, {66, 1075, 1074},
    {67, 1083, 1082}, {68, 1085, 1084}, {80, 1111, 1110}, {81, 1150, 0},
};

// Registers 10.4 .. 10.22: interface and word of a usage record.
struct StatWord {
    uint16_t index;
    uint8_t interface;
    uint8_t word;
};
// A table and not arithmetic, because the order is not regular: interface 4 comes after interface
// 8, and index 5 has no entry. Register 10.17, for example, is word 8 of interface 4.
constexpr StatWord kStatWords[] = {
    {4, 1, 8},  {6, 1, 9},  {7, 2, 8},  {8, 2, 9},  {9, 3, 8},  {10, 3, 9},  {11, 6, 8},
    {12, 6, 9}, {13, 7, 8}, {14, 7, 9}, {15, 8, 8}, {16, 8, 9}, {17, 4, 8},  {18, 4, 9},
    {19, 5, 8}, {20, 5, 9}, {21, 9, 8}, {22, 9, 9},
};

// Ports of arrays 40 and 45: 2 the WiFi access point, 3 the WiFi client.
constexpr uint32_t kPorts = 8;
constexpr uint32_t kPortAp = 2;
constexpr uint32_t kPortClient = 3;
bool IsWifiPort(uint32_t p) { return p == kPortAp || p == kPortClient; }

// The port (index / 100) and field of an array-40 index; false, logged, for
// a port past the last (there is no eighth port record).
bool PortSettingIndex(uint16_t index, uint32_t* p, uint32_t* f)
{
    *p = index / 100u;
    *f = index % 100u;
    // Index 312 gives port 3 and field 12; index 805 gives port 8 and is refused. Both outputs are
    // written either way, but the port may be used as an array index only after true.
    if (*p < kPorts)
        return true;
    PrintDebugString("Invalid network port number %d in Ethernet Settings array request", static_cast<int>(*p));
    return false;
}

}  // namespace

void CsysOSAL::SetKeyClock(uint32_t (*clock)())
{
    g_keyClock = clock;
}

// ---- Host name ---------------------------------------------------------------------------------

int CsysOSAL::ClearHostName()
{
    return Ctl(m_networkDev, kCtlHostClear, nullptr, 0) ? 1 : 0;
}

int CsysOSAL::GetHostName(char* out65)
{
    if (out65 == nullptr)
        return 0;
    // The result is the length of the name, so a name that is empty and a failed read both answer
    // 0.
    if (!DevText(m_networkDev, kCtlHostGet, out65))
        return 0;
    return static_cast<int>(std::strlen(out65));
}

int CsysOSAL::SetHostName(const char* text)
{
    if (text == nullptr || *text == 0 || m_networkDev == nullptr)
        return 0;
    // One change at a time: the thread's handle is set and cleared under
    // the registry lock.
    ThreadLock(true);
    // This early look only keeps a second change from reaching the device while a restart runs.
    // The handle is looked at again before the thread is created, as the lock is not held during
    // the device requests between.
    const bool running = m_restartThread != nullptr;
    ThreadLock(false);
    if (running)
        return 0;
    char current[65];
    GetHostName(current);
    // Case is ignored: writing "PANEL" over "panel" counts as no change, so nothing is sent and no
    // restart begins, yet the length is returned as for a successful write.
    if (strcasecmp(current, text) == 0)
        return static_cast<int>(std::strlen(text));
    if (!SetDevText(m_networkDev, kCtlHostClear, text))
        return 0;
    ThreadLock(true);
    // The second look at the handle, now under the same lock hold as the creation, keeps two
    // callers from both starting a thread. No restart is started while app threads are disabled or
    // the program is exiting; the name has been written by then and its length is still returned.
    if (m_restartThread == nullptr && AppThreadsEnabled.load() != 0 && AppExiting.load() == 0) {
        // Set before the thread exists, so a reader of register 7.46 sees the restart as running
        // at once and not only when the thread is first scheduled.
        m_restartProgress.store(1);
        m_restartThread = ThreadCreate("Restart Networks", 0, 0, &CsysOSAL::RestartNetworksThread, this, 0, nullptr);
        // Without a thread nobody would take the progress back to 0, and 7.46 would show a restart
        // for good.
        if (m_restartThread == nullptr)
            m_restartProgress.store(0);
    }
    ThreadLock(false);
    return static_cast<int>(std::strlen(text));
}

// Restarts the wired side, then Bluetooth, then WiFi, with progress 1, 2 and 3 telling which step
// is under way. The results of the steps are not looked at, so one that fails does not keep the
// next from running.
uint32_t CsysOSAL::RestartNetworksThread(void* self)
{
    auto* app = static_cast<CsysOSAL*>(self);
    app->m_restartProgress.store(1);
    SendByte(app->m_networkDev, kCtlNetRestart, 0);
    app->m_restartProgress.store(2);
    app->RestartBluetoothService(0);
    app->m_restartProgress.store(3);
    SendByte(app->m_wifiDev, kCtlWifiApply, 0);
    // Progress must return to 0 before the handle is given up. Once the handle is cleared,
    // SetHostName may start a new thread and store 1, which a later 0 from this one would
    // overwrite.
    app->m_restartProgress.store(0);
    ThreadDelete(&app->m_restartThread, kRestartJoinMs);
    return 0;
}

// ---- Services and Bluetooth ------------------------------------------------------------------

int CsysOSAL::EnableFtpService(bool on)
{
    return on ? CStopRunningService::StartFTP() : CStopRunningService::StopFTP();
}

int CsysOSAL::EnableTelnetService(bool on)
{
    return on ? CStopRunningService::StartTelnet() : CStopRunningService::StopTelnet();
}

int CsysOSAL::EnableQxServer(bool on)
{
    return on ? CStopRunningService::StartQXserver() : CStopRunningService::StopQXserver();
}

int CsysOSAL::SetBluetoothMode(uint8_t mode)
{
    switch (mode) {
    case 0: CStopRunningService::DisableBluetooth(); break;
    case 1: CStopRunningService::EnableUSBBluetooth(); break;
    case 2: CStopRunningService::EnableOnboardBluetooth(); break;
    // Mode 5 stops the service and returns at once; it must not reach the restart below, which
    // would bring the service up again.
    case 5: return CStopRunningService::StopBTS();
    default:
        QX_LOCATION();
        PrintDebugString("Argument bEnable for BTS_Enable %d is not supported", mode);
        return 0;
    }
    // Modes 0, 1 and 2 only choose the adapter; this restart follows each of them, and its result
    // is the answer.
    return CStopRunningService::RestartBTS(1);
}

int CsysOSAL::RestartBluetoothService(uint32_t arg)
{
    return CStopRunningService::RestartBTS(arg);
}

// ---- Data collector switch ---------------------------------------------------------------------

int CsysOSAL::SetDataCollectorEnabled(bool on)
{
    uint32_t current = 0;
    if (!GetValue(m_dataCollectorDev, kCtlCollectorGet, 1, &current))
        return 0;
    // Already in the wanted state: success, with neither a device write nor a second start or stop
    // of the collector.
    if ((current != 0) == on)
        return 1;
    // The device takes the new state first. If it refuses, the collector is neither started nor
    // stopped, so the two stay in step.
    if (!SendByte(m_dataCollectorDev, kCtlCollectorSet, on ? 1 : 0))
        return 0;
    if (on)
        StartDataCollector();
    else
        StopDataCollector();
    return 1;
}

// The option can be changed only while the collector is switched on; when it is off, or either
// value cannot be read, the write answers 0.
int CsysOSAL::SetDataCollectorOption(bool on)
{
    uint32_t enabled = 0, option = 0;
    if (!GetValue(m_dataCollectorDev, kCtlCollectorGet, 1, &enabled) || enabled == 0 ||
        !GetValue(m_dataCollectorDev, kCtlCollectorOptionGet, 1, &option))
        return 0;
    if ((option != 0) == on)
        return 1;
    return SendByte(m_dataCollectorDev, kCtlCollectorOptionSet, on ? 1 : 0) ? 1 : 0;
}

// ---- Security switch ---------------------------------------------------------------------------

// Writes that change the radio's security are taken only while the switch
// is off; while it is on they answer 0 and nothing reaches a device.
bool CsysOSAL::SecuritySwitchAllows()
{
    return ReadSecuritySwitch() == 0;
}

// The WiFi settings applied (control 1207 with 1): may take long, so not
// under the System app's lock when the caller holds it.
void CsysOSAL::ApplyWifi(bool unlock)
{
    // The value returned by the unlock has to go back to AccessRelock, so that the caller holds
    // the lock afterwards as it did before.
    const int holds = unlock ? AccessUnlockAll(this, nullptr) : 0;
    SendByte(m_wifiDev, kCtlWifiApply, 1);
    if (unlock)
        AccessRelock(this, holds, nullptr);
}

// ---- Access-point key change ---------------------------------------------------------------------

// A host writes the current key, then within five minutes the new one.
// The answer is the length only when the check matched or the key was
// changed; the key itself is never served.
int CsysOSAL::AccessPointKeyChange(const char* text)
{
    if (m_wifiDev == nullptr || text == nullptr || *text == 0)
        return 0;
    const int length = static_cast<int>(std::strlen(text));
    const uint32_t now = KeyClockNow();
    // With no valid check, the text is taken as the current key. The unsigned difference stays
    // right when the millisecond counter wraps: a check at 0xFFFFFF00 and a write at 0x00000100
    // are 512 ms apart. Exactly 300000 ms still counts as in time; later, a new key is compared
    // with the current one and answers 0 unless they are equal.
    if (!m_keyChecked || now - m_keyCheckMs > kKeyWindowMs) {
        char current[65];
        if (!DevText(m_wifiDev, kCtlApKeyGet, current) || std::strcmp(current, text) != 0)
            return 0;
        // The window starts only here, after an exact, case-sensitive match. State 1 means checked
        // and 2 means changed; register 7.56 serves it.
        m_keyCheckMs = now;
        m_keyChecked = true;
        m_keyState = 1;
        return length;
    }
    // The state can have left 1 since the check, because a successful write of register 7.52 sets
    // it to 0. The new key is then refused although the window is still open.
    const bool changed = m_keyState == 1 && SetDevText(m_wifiDev, kCtlApKeySet, text);
    if (changed)
        m_keyState = 2;
    // One check pays for one attempt. Whether the device took the key or not, the next write must
    // give the current key again.
    m_keyChecked = false;
    return changed ? length : 0;
}

// ---- Texts of array 0 ------------------------------------------------------------------------------

int CsysOSAL::GetNetText(uint16_t index, char* out65)
{
    std::memset(out65, 0, 65);
    // Answers success with an empty text when the WiFi device is present, so the register exists
    // for a reader without showing its content.
    if (index == 101)
        return m_wifiDev != nullptr ? 1 : 0;  // the key is never read back
    for (const TextPair& t : kTexts) {
        if (t.index == index)
            return DevText(t.wifi ? m_wifiDev : m_networkDev, t.get, out65) ? 1 : 0;
    }
    return 0;
}

int CsysOSAL::SetNetText(uint16_t index, const char* text)
{
    if (index == 101)
        return AccessPointKeyChange(text);
    for (const TextPair& t : kTexts) {
        // The answer is the register's width, 65, and not the length of the text. Entries without
        // a set code fall through to 0.
        if (t.index == index && t.set != 0)
            return SetDevText(t.wifi ? m_wifiDev : m_networkDev, t.set, text) ? 65 : 0;
    }
    return 0;
}

// ---- Byte registers (array 7) ----------------------------------------------------------------------

int CsysOSAL::GetByteRegister(uint16_t index, uint8_t* out)
{
    // Stays 0 if the device request fails, so *out is then written as 0 along with the answer 0.
    uint32_t v = 0;
    bool ok = false;
    switch (index) {
    case 12:
    case 21: ok = GetValue(m_networkDev, kCtlEthState, 1, &v); break;
    case 19: ok = GetValue(m_networkDev, kCtlLinkState, 1, &v); break;
    case 44: {
        // The Bluetooth status is asked for without the System app's lock, so other users of the
        // lock need not wait for the service. The lock is taken back before the value is stored.
        const int holds = AccessUnlockAll(this, nullptr);
        v = static_cast<uint32_t>(CStopRunningService::GetBluetoothStatus());
        AccessRelock(this, holds, nullptr);
        ok = true;
        break;
    }
    // Progress of the "Restart Networks" thread: 0 when idle, otherwise the step from 1 to 3.
    case 46: v = m_restartProgress.load(); ok = true; break;
    case 47: ok = GetValue(m_networkDev, kCtlLinkFixed, 1, &v); break;
    case 126: ok = GetValue(m_networkDev, 418, 1, &v); break;
    case 120: ok = GetValue(m_boardDev, 16, 1, &v); break;
    case 121: ok = GetValue(m_boardDev, 18, 1, &v); break;
    case 102: ok = GetValue(m_dataCollectorDev, kCtlCollectorGet, 1, &v); break;
    case 103: ok = GetValue(m_dataCollectorDev, 1022, 1, &v); break;
    case 104: ok = GetValue(m_dataCollectorDev, kCtlCollectorOptionGet, 1, &v); break;
    case 105: ok = GetValue(m_dataCollectorDev, 1025, 1, &v); break;
    case 110: ok = GetValue(m_netServiceDev, 1221, 1, &v); break;
    case 111: ok = GetValue(m_netServiceDev, 1222, 1, &v); break;
    case 113: v = m_browseCount; ok = m_netServiceDev != nullptr; break;
    default:
        return GetWifiByte(index, out);
    }
    *out = static_cast<uint8_t>(v);
    return ok ? 1 : 0;
}

int CsysOSAL::SetByteRegister(uint16_t index, uint8_t value)
{
    switch (index) {
    case 12:
    case 21:
        // Registers 12 and 21 use the same controls and differ only in the byte sent: 0 for 12, 1
        // for 21. The value written chooses between the on and off codes and is not itself passed
        // on.
        return SendByte(m_networkDev, value != 0 ? kCtlEthOn : kCtlEthOff, index == 12 ? 0 : 1) ? 1 : 0;
    case 43: return SendByte(m_networkDev, kCtlRestartPort, 1) ? 1 : 0;
    case 126: return SendByte(m_networkDev, 417, value) ? 1 : 0;
    case 120:
        // The board setting goes first and the port is restarted only if the board took it; the
        // answer is 1 only when both succeed. Register 121 works the same way on another device.
        return SendByte(m_boardDev, 17, value) && SendByte(m_networkDev, kCtlRestartPort, 1) ? 1 : 0;
    case 121:
        return SendByte(m_boardDev, 19, value) && SendByte(m_dev57[0], kCtlRestartPort, 1) ? 1 : 0;
    case 122:
    case 123:
    case 124:
        // The wired side takes the change (1300), then the radio commits it.
        if (m_networkDev == nullptr || !SecuritySwitchAllows())
            return 0;
        return SendByte(m_networkDev, kCtlNetApply, value) && SendByte(m_wifiDev, kCtlWifiCommit, value) ? 1 : 0;
    case 102: return SetDataCollectorEnabled(value != 0);
    case 104: return SetDataCollectorOption(value != 0);
    case 110: return SendByte(m_netServiceDev, 1220, value) ? 1 : 0;
    case 112: return Browse(value);
    default:
        return SetWifiByte(index, value);
    }
}

int CsysOSAL::GetWifiByte(uint16_t index, uint8_t* out)
{
    if (m_wifiDev == nullptr)
        return 0;
    if (index == 56) {
        *out = m_keyState;
        return 1;
    }
    // On a failed read the loop runs on, finds no other entry with this index and ends at 0, with
    // *out unchanged.
    for (const BytePair& b : kWifiBytes) {
        uint32_t v = 0;
        if (b.index == index && b.get != 0 && GetValue(m_wifiDev, b.get, 1, &v)) {
            *out = static_cast<uint8_t>(v);
            return 1;
        }
    }
    return 0;
}

int CsysOSAL::SetWifiByte(uint16_t index, uint8_t value)
{
    if (m_wifiDev == nullptr)
        return 0;
    switch (index) {
    case 52: {
        // All three controls run unlocked, as applying the settings may take long. The apply is
        // sent only when both value writes succeeded, and its own result does not change the
        // answer.
        const int holds = AccessUnlockAll(this, nullptr);
        const bool ok = SendByte(m_wifiDev, 1202, value) && SendByte(m_wifiDev, 1088, value);
        if (ok) {
            // Also cancels a key change in progress: AccessPointKeyChange accepts the new key only
            // while this is 1.
            m_keyState = 0;
            SendByte(m_wifiDev, kCtlWifiApply, 1);
        }
        AccessRelock(this, holds, nullptr);
        return ok ? 1 : 0;
    }
    case 53: {
        const int holds = AccessUnlockAll(this, nullptr);
        const bool ok = SendByte(m_wifiDev, 1203, value) && SendByte(m_wifiDev, kCtlWifiCommit, value);
        AccessRelock(this, holds, nullptr);
        return ok ? 1 : 0;
    }
    case 54:
        ApplyWifi(true);
        return 1;
    case 55:
    case 125:
        if (!SecuritySwitchAllows())
            return 0;
        // The value goes to the register's own control and then to the commit. If either fails the
        // settings are not applied, though the first control may already have taken the value.
        if (!SendByte(m_wifiDev, index == 55 ? 1086 : 1090, value) || !SendByte(m_wifiDev, kCtlWifiCommit, value))
            return 0;
        ApplyWifi(true);
        return 1;
    case 82: {
        const int holds = AccessUnlockAll(this, nullptr);
        const bool ok = SendByte(m_wifiDev, 1202, value) && SendByte(m_wifiDev, 1152, value);
        if (ok)
            SendByte(m_wifiDev, kCtlWifiApply, 1);
        AccessRelock(this, holds, nullptr);
        return ok ? 1 : 0;
    }
    case 83:
        return SendByte(m_wifiDev, 1203, value) && SendByte(m_wifiDev, 1151, value) ? 1 : 0;
    default:
        break;
    }
    for (const BytePair& b : kWifiBytes) {
        if (b.index == index && b.set != 0)
            return SendByte(m_wifiDev, b.set, value) ? 1 : 0;
    }
    return 0;
}

// ---- U16, U32 and float registers ------------------------------------------------------------------

int CsysOSAL::GetU16Register(uint16_t index, uint16_t* out)
{
    switch (index) {
    case 17: {
        AppLockHold lock(this);
        *out = m_linkState;
        return 2;
    }
    case 18:
        *out = 0;
        return 2;
    case 30: {
        uint32_t v = 0;
        // Two bytes are asked for, and GetValue fills the rest with zero, so the cast to 16 bits
        // loses nothing.
        if (!GetValue(m_boardDev, 1501, 2, &v))
            return 0;
        *out = static_cast<uint16_t>(v);
        return 2;
    }
    default:
        return 0;
    }
}

int CsysOSAL::SetU16Register(uint16_t, uint16_t)
{
    return 0;
}

int CsysOSAL::GetU32Register(uint16_t index, uint32_t* out)
{
    switch (index) {
    case 7: return GetValue(m_networkDev, kCtlDevice380, 4, out) ? 4 : 0;
    case 8: return GetValue(m_networkDev, 382, 4, out) ? 4 : 0;
    case 95:
    case 96:
        // No link speed is known: the usage reads 0.
        *out = 0;
        return 4;
    case 97: *out = m_settings.ethLink410; return 4;
    case 98: *out = m_settings.ethLink411; return 4;
    case 99: return GetValue(m_networkDev, 412, 4, out) ? 4 : 0;
    case 100: return GetValue(m_networkDev, 413, 4, out) ? 4 : 0;
    default:
        // Maps 76..84 to usage fields 17..25 of interface 1, the network device: 76 gives field 17
        // and 84 gives field 25.
        if (index >= 76 && index <= 84)
            return UsageField(1, index - 76u + 17u, out);
        return 0;
    }
}

int CsysOSAL::SetU32Register(uint16_t index, uint32_t value)
{
    switch (index) {
    case 7: return SetValue(m_networkDev, kCtlDevice389, 4, value) ? 4 : 0;
    case 8: return SetValue(m_networkDev, 393, 4, value) ? 4 : 0;
    case 97:
    case 98: return SetLinkSetting(index - 97u, value);
    default: return 0;
    }
}

// 9.97 / 9.98: stored only when the network device takes the value.
int CsysOSAL::SetLinkSetting(uint32_t which, uint32_t value)
{
    // The stored copy is what 9.97, 9.98 and port 0 of array 40 read back, so it may change only
    // after the device has accepted the value.
    if (!SetValue(m_networkDev, kCtlLinkSetting0 + which, 4, value))
        return 0;
    (which == 0 ? m_settings.ethLink410 : m_settings.ethLink411) = value;
    MarkDirty(kDirtySettings);
    return 4;
}

int CsysOSAL::GetNetStatistic(uint16_t index, float* out)
{
    // The words come from the last record EthernetUsageStats stored, not from the device. A float
    // holds whole numbers exactly only up to 16777216, so larger counts are rounded.
    for (const StatWord& w : kStatWords) {
        if (w.index == index) {
            *out = static_cast<float>(UsageWord(w.interface, w.word));
            return 4;
        }
    }
    // The raw reading is scaled so that 4095 becomes 1800, then 500 is taken off and the rest
    // divided by 10. A raw 0 gives -50.0 and a raw 4095 gives 130.0.
    if (index == 30) {
        uint32_t raw = 0;
        if (!GetValue(m_boardDev, 1500, 2, &raw))
            return 0;
        *out = static_cast<float>(((raw * 1.8 * 1000 / 4095) - 500) / 10);
        return 4;
    }
    return 0;
}

// ---- Ethernet statistics ---------------------------------------------------------------------------

OSAL_DRIVER CsysOSAL::InterfaceDevice(uint32_t interface) const
{
    // Interface 5 has no device of its own here. Null makes EthernetUsageStats pass it over and
    // makes a request through Ctl fail.
    switch (interface) {
    case 1: return m_networkDev;
    case 2: return m_switchPortDev[0];
    case 3: return m_switchPortDev[1];
    case 4: return m_wifiDev;
    case 6: return m_dev56;
    case 7: return m_dev57[0];
    case 8: return m_dev57[1];
    case 9: return m_dev61;
    default: return nullptr;
    }
}

// Port p of arrays 40 and 45 is interface p + 2 (both WiFi ports use the
// radio's device).
OSAL_DRIVER CsysOSAL::PortDevice(uint32_t port) const
{
    // Port 3 would become interface 5, for which InterfaceDevice gives null, so it is sent to the
    // radio directly. Port 2 reaches the same device as interface 4.
    return port == kPortClient ? m_wifiDev : InterfaceDevice(port + 2);
}

uint32_t CsysOSAL::UsageWord(uint32_t interface, uint32_t word)
{
    // Interfaces count from 1 but records from 0. Anything outside 1..9 or past word 9 reads 0 and
    // never touches the array.
    if (interface < 1 || interface > 9 || word >= 10)
        return 0;
    AppLockHold lock(this);
    return m_usage[interface - 1][word];
}

// Fields 17..25 of a usage record: words 0 / 8, 1 / 8, their sum, then
// words 4, 5, 2, 3, 6, 7.
int CsysOSAL::UsageField(uint32_t interface, uint32_t field, uint32_t* out)
{
    // Words for fields 20..25 in that order: field 20 is word 4 and field 22 is word 2.
    static constexpr uint8_t kWords[6] = {4, 5, 2, 3, 6, 7};
    const uint32_t in = UsageWord(interface, 0) / 8;
    const uint32_t outBytes = UsageWord(interface, 1) / 8;
    // The division by 8 comes before the sum and drops remainders: words of 8000 and 1600 give
    // 1000, 200 and 1200, while 7 and 9 give 0, 1 and 1.
    switch (field) {
    case 17: *out = in; return 4;
    case 18: *out = outBytes; return 4;
    case 19: *out = in + outBytes; return 4;
    default:
        if (field >= 20 && field <= 25) {
            *out = UsageWord(interface, kWords[field - 20]);
            return 4;
        }
        return 0;
    }
}

void CsysOSAL::EthernetUsageStats()
{
    for (uint32_t i = 1; i <= 9; ++i) {
        OSAL_DRIVER dev = InterfaceDevice(i);
        if (dev == nullptr)
            continue;
        uint32_t record[10] = {};
        // The device is asked without the lock; only the copy of a complete record is made under
        // it. When the request fails, the previous record stays and goes on being served.
        const int rc = OSAL_ioctl(dev, kCtlUsage, nullptr, 0, record, sizeof record, nullptr);
        if (rc == 0) {
            AppLockHold lock(this);
            std::memcpy(m_usage[i - 1], record, sizeof record);
            continue;
        }
        // Failures of all interfaces share one counter, and a success does not reset it.
        if (++m_usageFailures >= m_usageReportAt) {
            QX_LOCATION();
            PrintDebugString("EthernetUsageStats FAILED OSAL_IOCTL_ETH_GET_USAGE (index=%d net_dev=%p): %d, ",
                             static_cast<int>(i - 1), static_cast<void*>(dev), rc);
            // Each message moves the next one ten times further away, so a device that keeps
            // failing cannot flood the log: after a report at 100 the next comes at 1000. From
            // 1000000000 the product would not fit 32 bits, so the threshold stops at the largest
            // value.
            m_usageReportAt = m_usageReportAt > 0xFFFFFFFFu / 10 ? 0xFFFFFFFFu : m_usageReportAt * 10;
        }
    }
}

void CsysOSAL::CheckEthernetLink(uint32_t waitMs)
{
    uint32_t state = 0;
    // Read before the on control is sent, since the state as it was decides whether the interface
    // may be switched off again below.
    const bool read = GetValue(m_networkDev, kCtlEthState, 1, &state);
    SendByte(m_networkDev, kCtlEthOn, 0);
    // An interface that was already on, or whose state could not be read, is left on.
    if (!read || state != 0)
        return;
    // The interface was off and has just been switched on, so it gets waitMs to find a link. If
    // there is none, or it cannot be read, the interface is switched off again.
    OSAL_sleep(waitMs);
    uint32_t link = 0;
    if (!GetValue(m_networkDev, kCtlLinkState, 1, &link) || link == 0)
        SendByte(m_networkDev, kCtlEthOff, 0);
}

void CsysOSAL::UpdateLinkState()
{
    uint32_t link = 0;
    // A failed read keeps the last known state and is not taken for a lost link.
    if (!GetValue(m_networkDev, kCtlLinkState, 1, &link))
        return;
    bool down = false;
    {
        AppLockHold lock(this);
        m_linkState = static_cast<uint8_t>(link);
        uint32_t fixed = 0;
        // The first successful read only records the state. Without m_linkKnown, a start with no
        // cable would look like a link that was just lost.
        const bool changed = m_linkKnown && m_lastLinkState != m_linkState;
        // A link reported as fixed never counts as lost; if this cannot be read, the link is
        // treated as not fixed.
        const bool isFixed = GetValue(m_networkDev, kCtlLinkFixed, 1, &fixed) && fixed == 1;
        down = changed && !isFixed && m_linkState == 0;
        if (down)
            m_refs[0] = Register{};
        m_lastLinkState = m_linkState;
        m_linkKnown = true;
    }
    if (!down)
        return;
    // Other apps' registers are written without the System app's lock.
    const uint8_t display = FindAppSlot(kDisplayAppType, 0);
    const uint8_t zero = 0;
    // The slot is used only when it lies below the number of apps, so without a display app the
    // write is skipped and the device modes are still cleared.
    if (display < GetAppCount())
        SetRegU8(display, 0, 4, &zero);
    ClearZpnDeviceModes();
}

// ---- Array 39: switch port counters ------------------------------------------------------------------

int CsysOSAL::GetEthernetCounter(uint16_t index, double* out)
{
    // Index 105 is counter 5 of switch port 1, found in bytes 40..47 of the answer.
    const uint32_t port = index / 100u;
    const uint32_t counter = index % 100u;
    if (port > 1) {
        PrintDebugString("Invalid switch port number %d in Ethernet Usage array request", static_cast<int>(port));
        return 0;
    }
    if (counter >= 34)
        return 0;
    // The device is asked for the whole block of 35 eight-byte counters on each read, although
    // only counters 0..33 are served.
    uint8_t bytes[35 * 8] = {};
    const uint8_t selector = static_cast<uint8_t>(port);
    if (!Ctl(m_switchPortDev[port], kCtlSwitchCounters, &selector, 1, bytes, sizeof bytes))
        return 0;
    uint64_t v = 0;
    // Put together byte by byte, least significant first, so the result does not depend on the
    // byte order of the processor. As a double it is exact up to 2 to the power of 53.
    for (uint32_t k = 0; k < 8; ++k)
        v |= static_cast<uint64_t>(bytes[counter * 8 + k]) << (8 * k);
    *out = static_cast<double>(v);
    return 8;
}

// ---- Array 40: settings and figures of the ports ---------------------------------------------------

int CsysOSAL::GetPortSetting(uint16_t index, uint32_t* out)
{
    uint32_t p = 0, f = 0;
    if (!PortSettingIndex(index, &p, &f))
        return 0;
    OSAL_DRIVER dev = PortDevice(p);
    switch (f) {
    case 5:
    case 6:
        *out = 0;  // no link speed known
        return 4;
    case 7:
    case 8:
        // Port 0 shares its two link settings with registers 9.97 and 9.98; the other ports have
        // their own pair, indexed by field minus 7. The values come from memory, so they can be
        // read while the device is absent.
        if (p == 0)
            *out = f == 7 ? m_settings.ethLink410 : m_settings.ethLink411;
        else
            *out = m_portLinkSettings[p][f - 7];
        return 4;
    case 9: return GetValue(dev, 412, 4, out) ? 4 : 0;
    case 10: return GetValue(dev, 413, 4, out) ? 4 : 0;
    case 12: return GetValue(dev, kCtlLinkState, 1, out) ? 4 : 0;
    case 13: return GetValue(dev, IsWifiPort(p) ? 1322 : kCtlEthState, 1, out) ? 4 : 0;
    case 15: {
        // For wired ports field 15 is the fixed-link flag. For the WiFi ports it is the
        // access-point state byte, given only while the radio's mode suits the port.
        if (!IsWifiPort(p))
            return GetValue(dev, kCtlLinkFixed, 1, out) ? 4 : 0;
        uint32_t state = 0;
        if (!GetValue(m_wifiDev, kCtlWifiState, 1, &state))
            return 0;
        // Clearing bit 1 makes the test true for states 1 and 3, so the access point counts as on
        // in both. The client port needs exactly state 2. When the port is not on, the read
        // succeeds with 0.
        const bool on = p == kPortAp ? (state & ~2u) == 1 : state == 2;
        *out = 0;
        if (on && !GetValue(m_wifiDev, kCtlWifiApState, 1, out))
            return 0;
        return 4;
    }
    case 16: return GetValue(dev, kCtlDevice380, 4, out) ? 4 : 0;
    default:
        // Usage figures come from memory, so the device is tested here to keep a port without one
        // from answering with a stored record. UsageField refuses fields outside 17..25.
        if (dev == nullptr)
            return 0;
        return UsageField(p + 2, f, out);
    }
}

int CsysOSAL::SetPortSetting(uint16_t index, uint32_t value)
{
    uint32_t p = 0, f = 0;
    if (!PortSettingIndex(index, &p, &f))
        return 0;
    OSAL_DRIVER dev = PortDevice(p);
    int n = 0;
    switch (f) {
    case 7:
    case 8: {
        const uint32_t current = p == 0 ? (f == 7 ? m_settings.ethLink410 : m_settings.ethLink411)
                                        : m_portLinkSettings[p][f - 7];
        // An unchanged field 8 answers 0 and sends nothing, while field 7 is sent again even when
        // the value is the same.
        if (f == 8 && value == current)
            return 0;
        // Port 0 goes through SetLinkSetting, which writes to the network device and the shared
        // settings. Other ports use their own device, and the value is kept only after that device
        // took it.
        if (p == 0) {
            n = SetLinkSetting(f - 7, value);
        } else if (SetValue(dev, kCtlLinkSetting0 + (f - 7), 4, value)) {
            m_portLinkSettings[p][f - 7] = value;
            n = 4;
        }
        if (n == 0 && f == 7) {
            QX_LOCATION();
            PrintDebugString("EthernetSetSpeed failed");
        }
        break;
    }
    case 13:
        // Sends byte 1 with the on or off control, as register 7.21 does; 7.12 sends 0.
        n = SendByte(dev, value != 0 ? kCtlEthOn : kCtlEthOff, 1) ? 4 : 0;
        break;
    case 14:
        if (IsWifiPort(p)) {
            if (m_wifiDev != nullptr) {
                // The answer depends only on the radio being present, not on the result of the
                // apply, which runs without the System app's lock.
                ApplyWifi(true);
                n = 4;
            }
        } else {
            n = SendByte(dev, kCtlRestartPort, 1) ? 4 : 0;
        }
        break;
    case 16:
        n = SetValue(dev, kCtlDevice389, 4, value) ? 4 : 0;
        break;
    default:
        PrintDebugString("Unexpected set for ethernet setting (port=%d) for param %d", static_cast<int>(p),
                         static_cast<int>(f));
        return 0;
    }
    if (n != 0)
        MarkDirty(kDirtySettings);
    return n;
}

// ---- Array 45: texts of the ports -------------------------------------------------------------------

int CsysOSAL::GetPortText(uint16_t index, char* out65)
{
    // One selector byte for each port, sent with field 5. That request goes to the network device
    // for all ports, whatever device the port itself has.
    static constexpr uint8_t kSelector[kPorts] = {1, 2, 5, 5, 3, 3, 4, 1};
    const uint32_t p = index / 100u;
    const uint32_t f = index % 100u;
    std::memset(out65, 0, 65);
    if (p >= kPorts || f > 10)
        return 0;
    // A default that fields 7, 9 and 10 replace with the radio, so they read the same text on
    // every port.
    OSAL_DRIVER dev = PortDevice(p);
    uint32_t code = 0;
    switch (f) {
    case 0: code = 416; break;
    case 1: code = 388; break;
    case 2: code = 384; break;
    case 3: code = p == kPortAp ? 1081 : p == kPortClient ? 1107 : 387; break;
    case 4: code = p == kPortClient ? 1109 : 386; break;
    case 5: {
        const uint8_t selector = kSelector[p];
        return DevText(m_networkDev, kCtlPortSelectText, out65, &selector, 1) ? 1 : 0;
    }
    case 6: code = 415; break;
    case 7: dev = m_wifiDev; code = 1061; break;
    case 8: return 1;  // the key is never read back
    case 9: dev = m_wifiDev; code = 1101; break;
    case 10: dev = m_wifiDev; code = 1103; break;
    default: return 0;
    }
    return DevText(dev, code, out65) ? 1 : 0;
}

int CsysOSAL::SetPortText(uint16_t index, const char* text)
{
    const uint32_t p = index / 100u;
    const uint32_t f = index % 100u;
    if (p >= kPorts)
        return 0;
    OSAL_DRIVER dev = PortDevice(p);
    uint32_t code = 0;
    switch (f) {
    case 1: code = p == kPortAp ? 1078 : p == kPortClient ? 1104 : 390; break;
    case 2: code = 391; break;
    case 3: code = p == kPortAp ? 1080 : p == kPortClient ? 1106 : 398; break;
    case 4: code = p == kPortClient ? 1108 : 397; break;
    // The same key change as register 0.101, with the same state: the current key may be written
    // through one register and the new one through the other, and the port number makes no
    // difference.
    case 8: return AccessPointKeyChange(text);
    case 9: dev = m_wifiDev; code = 1100; break;
    case 10: dev = m_wifiDev; code = 1102; break;
    default: return 0;  // 0, 5, 6 and 7 are read only
    }
    return SetDevText(dev, code, text) ? 65 : 0;
}

// ---- DNS-SD browsing ------------------------------------------------------------------------------

// 7.112: the table is cleared; a nonzero value asks the responder for the
// services of the configured name and type. The count it gives is bounded
// by the records that came with it.
int CsysOSAL::Browse(uint8_t value)
{
    if (m_netServiceDev == nullptr)
        return 0;
    // Cleared before the request, so a browse that fails leaves an empty table and not the records
    // of an earlier one.
    m_browse.clear();
    m_browseCount = 0;
    if (value == 0)
        return 1;
    ServiceRecord request{};
    std::memcpy(request.serviceName, m_serviceName, sizeof request.serviceName);
    std::memcpy(request.serviceType, m_serviceType, sizeof request.serviceType);
    // Room for the four-byte count and 32 records. This size is also what limits the table, since
    // an answer longer than the buffer is refused below.
    std::vector<uint8_t> answer(4 + kBrowseRecordsMax * sizeof(ServiceRecord));
    uint32_t got = 0;
    if (OSAL_ioctl(m_netServiceDev, kCtlServiceBrowse, &request, sizeof request, answer.data(),
                   static_cast<uint32_t>(answer.size()), &got) != 0 ||
        got < 4 || got > answer.size())
        return 0;
    const uint32_t given = answer[0] | (answer[1] << 8) | (answer[2] << 16) | (static_cast<uint32_t>(answer[3]) << 24);
    // Whole records only: the division drops a record that was cut off. If the device claims 40
    // records but 5 arrived, the table holds 5.
    const uint32_t received = (got - 4) / sizeof(ServiceRecord);
    m_browseCount = std::min(given, received);
    // The count and the bytes are set together. BrowseField tests only m_browseCount before it
    // reads, so m_browse must always hold that many full records.
    m_browse.assign(answer.begin() + 4, answer.begin() + 4 + m_browseCount * sizeof(ServiceRecord));
    return 1;
}

// 44.n: field n mod 15 of record n / 15.
int CsysOSAL::BrowseField(uint16_t index, char* out65)
{
    struct Field {
        uint16_t offset;
        uint16_t width;
    };
    // Offset and width of each fixed field in a record. They follow one another without gaps from
    // byte 1 to byte 228, just before the long text at 229, so a change to the layout of
    // ServiceRecord must be made here too.
    static constexpr Field kFields[7] = {{1, 12}, {13, 65}, {78, 65}, {143, 16}, {159, 32}, {191, 32}, {223, 6}};
    static constexpr uint32_t kTxtAt = 229;
    static constexpr uint32_t kTxtMax = 520;
    // Index 33 is field 3 of record 2: offset 143, at most 16 characters.
    const uint32_t record = index / 15u;
    const uint32_t field = index % 15u;
    std::memset(out65, 0, 65);
    if (record >= m_browseCount)
        return 0;
    const uint8_t* r = m_browse.data() + record * sizeof(ServiceRecord);
    if (field < 7) {
        const Field& f = kFields[field];
        // A field may fill its whole width without a zero byte, so the width ends the copy as
        // well. An empty field still answers 1.
        for (uint32_t i = 0; i < f.width && r[f.offset + i] != 0; ++i)
            out65[i] = static_cast<char>(r[f.offset + i]);
        return 1;
    }
    // The long text is measured first, up to 520 bytes, which needs records of at least 749 bytes.
    uint32_t length = 0;
    while (length < kTxtMax && r[kTxtAt + length] != 0)
        ++length;
    // Fields 7..14 serve the long text in slices of kServiceTxtWidth: field 7 starts at 0, field 8
    // one width later. A slice that would start at or past the end answers 0, so a reader can stop
    // there.
    const uint32_t start = (field - 7) * kServiceTxtWidth;
    if (start >= length)
        return 0;
    for (uint32_t i = 0; i < kServiceTxtWidth && start + i < length; ++i)
        out65[i] = static_cast<char>(r[kTxtAt + start + i]);
    return 1;
}

// ---- WiFi diagnostics ------------------------------------------------------------------------------

int CsysOSAL::GetDiagnostics(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (m_wifiDiag == nullptr)
        return 0;
    uint32_t state = 0;
    // The result is not tested: if the radio cannot be read, the state stays 0 and the diagnostics
    // object is asked all the same.
    GetValue(m_wifiDev, kCtlWifiState, 1, &state);
    // The records are asked for without the System app's lock.
    const int holds = AccessUnlockAll(this, nullptr);
    const int n = m_wifiDiag->Get(array, index, static_cast<uint8_t>(state), out, access);
    AccessRelock(this, holds, nullptr);
    return n;
}
