/*
 * Drives a group of Modbus devices by answering the protocol's reads of register 254.0 with the
 * next request to send. PollCycle254 walks a step counter through the devices, and the registers
 * named in a request supply its values or receive the answer. Those writes come back through
 * AppSet, where the result registers update values, statistics and pending commands. Device state
 * lives in m_devices under the app lock. Several paths release that lock for files, sleeps or
 * other apps, so a device reference must not be used past such a point.
 */
#include "iosApp/zpnApp/ZpnApp.h"
#include "iosApp/zpnApp/ZpnHost.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "commApp/CommLock.h"
#include "commApp/Protocol/Protocol.h"
#include "commApp/Protocol/mbProtocol/MbCodec.h"
#include "commApp/Protocol/mbProtocol/MbFiles.h"
#include "commApp/Protocol/mbProtocol/mbhProtocol/mbClientProtocol.h"
#include "qxBaseApp/FileHeaders.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/TimeUtils.h"
#include "qxFile/qxFile.h"
#include "qxLog/qxAppLog.h"
#include "osal/osal_time.h"

namespace {

constexpr uint32_t kPartNumber = 2102012;
constexpr uint32_t kRevision = 1;
constexpr uint8_t kDefaultPriority = 29;
const char* const kChannelNames[3] = {"DP", "SP", "TF"};
const char* const kRangeNames[3] = {"Dp", "Ap", "Tf"};
std::atomic<uint32_t> g_baudSettleMs{100};
std::atomic<uint32_t (*)()> g_tick{nullptr};

uint32_t Tick()
{
    uint32_t (*tick)() = g_tick.load();
    return tick != nullptr ? tick() : OSAL_get_time_ms();
}

template <typename T>
T In(const void* p)
{
    return ValueAt<T>(p);
}

}  // namespace

CqxBaseApp* CreateZpnApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CzpnApp(slot, rowText65, options65);
}

CzpnApp::CzpnApp(uint8_t slot, char* rowText65, char* options65)
    : CmbhPollApp(slot, rowText65, options65)
{
    m_type = kAppType;
    m_version = kAppVersion;
    AssignInstance();
    m_configFile = "\\ZPN.cfg";
    if (m_appDir == nullptr)
        MakeAppDir("ZPN", m_instance, rowText65);
    // Comes after MakeAppDir because the calibration folder takes its name from the app folder.
    EnsureCalDirs();
    m_dataPath = MakeAppPath("\\zpnData.cfg");
    // Indexed like register array 255: 0 device count, 1 kind, 2 command address, 3 address, 4
    // baud, 5 new baud, 6 reg504, 7 command result, 8 command bits, 9 units flag, 14 extra values.
    // SettingsSet copies these numbers to the devices by the same index.
    const uint8_t defaults[15] = {1, 1, 1, 11, 8, 8, 10, 0, 0, 0, 0, 0, 0, 0, 1};
    std::memcpy(m_settings255, defaults, sizeof defaults);
    // Room for eight register references of four bytes, the most that SetRequest places in one
    // request. The destructor releases it.
    m_request.area = MbhAreaCreate(std::vector<uint8_t>(32, 0).data(), 32);
}

CzpnApp::~CzpnApp()
{
    Stop();
    AppLockHold lock(this);
    m_devices.clear();
    MbhAreaRelease(m_request.area);
}

int CzpnApp::GetPartNumber(char* out65)
{
    return FormatPartNumber(out65, kPartNumber, kRevision);
}

void CzpnApp::EnsureCalDirs()
{
    if (!DirExists("\\Calibration"))
        DirCreate("\\Calibration");
    const char* dir = GetAppDir();
    std::string name = dir != nullptr ? dir : "ZPN";
    // Leading separators go, because the name is appended below to a path that already ends in
    // one.
    while (!name.empty() && (name[0] == '\\' || name[0] == '/'))
        name.erase(0, 1);
    // The parent is listed before the child so that it exists when the child is created. The cold
    // copy is fetched just for a folder that was missing, so files in an existing folder are not
    // replaced.
    for (const std::string& d : {std::string("\\Calibration\\ZPN_CAL"), "\\Calibration\\ZPN_CAL\\" + name}) {
        if (!DirExists(d.c_str())) {
            DirCreate(d.c_str());
            CopyFromCold(NVX_String(d.c_str()), true);
        }
    }
    m_calDir = "\\Calibration\\ZPN_CAL\\" + name;
}

void CzpnApp::DeleteAppDir()
{
    CcommApp::DeleteAppDir();
    // The calibration folder lies outside the app folder, so the base class does not reach it
    // through that folder. The lock is given up for the file work.
    AppLockReleased released(this);
    DirDelete(m_calDir.c_str());
}

void CzpnApp::SaveConfigToCold()
{
    CcommApp::SaveConfigToCold();
    // The device files are named in capitals.
    if (m_appDir != nullptr)
        CopyToCold(NVX_String(m_appDir), L"*.CFG", false);
    if (!m_calDir.empty())
        CopyToCold(NVX_String(m_calDir.c_str()), L"*", true);
}

std::string CzpnApp::DevicePath(uint8_t d) const
{
    char name[24];
    std::snprintf(name, sizeof name, "\\ZPN%d.CFG", d + 1);
    return MakeAppPath(name);
}

uint8_t CzpnApp::DeviceCount()
{
    AppLockHold lock(this);
    return static_cast<uint8_t>(m_devices.size());
}

// ---- Files ------------------------------------------------------------------------------

bool CzpnApp::LoadAppData(OSAL_FILE configFile)
{
    ZpnAppData data{};
    // A read of 44 bytes or fewer counts as no stored data and leaves the members as they were.
    if (ReadAppData(configFile, &data, sizeof data) <= 44)
        return false;
    AppLockHold lock(this);
    // The stored count sizes the device vector later in InitDevices, so it is held to the maximum
    // here, and the owner name gets its terminator in byte 64 whatever the file held.
    m_deviceCount = std::min<uint8_t>(data.deviceCount, kZpnMaxDevices);
    std::memcpy(m_portOwner, data.portOwner, 64);
    m_portOwner[64] = 0;
    return true;
}

bool CzpnApp::SaveAppData()
{
    ZpnAppData data{};
    {
        AppLockHold lock(this);
        data.deviceCount = static_cast<uint8_t>(m_devices.size());
        std::memcpy(data.portOwner, m_portOwner, 64);
    }
    return WriteAppData(&data, sizeof data);
}

// Reads the head at the start of the device file with the lock released and stores it after taking
// the lock again. A missing or short file leaves the default head from InitDevices in place.
// Without a path the device is kept but its polling is switched off.
void CzpnApp::LoadDeviceConfig(uint8_t d)
{
    const std::string path = DevicePath(d);
    ZpnDeviceHead head{};
    bool read = false;
    if (!path.empty()) {
        AppLockReleased released(this);
        read = FileExists(path.c_str()) && FileRead(path.c_str(), &head, sizeof head, 0) == sizeof head;
    }
    AppLockHold lock(this);
    // The device vector may have been rebuilt shorter while the file was read, so the index is
    // checked under the lock just before use.
    if (d >= m_devices.size())
        return;
    if (path.empty()) {
        m_devices[d].head.pollEnable = 0;
        return;
    }
    if (read) {
        head.name[sizeof head.name - 1] = 0;
        m_devices[d].head = head;
    }
}

// Rebuilds the item list from the part of the device file behind the head. The length comes from
// head.itemCount, so the head must be loaded or set first. Items that the file lacks keep their
// defaults: with a count of 4 and two and a half items stored, items 0 and 1 come from the file
// and 2 and 3 are defaults.
void CzpnApp::LoadDisplayItems(uint8_t d)
{
    const std::string path = DevicePath(d);
    uint8_t count = 0;
    {
        AppLockHold lock(this);
        if (d >= m_devices.size())
            return;
        count = m_devices[d].head.itemCount;
    }
    std::vector<ZpnDisplayItem> items(count, ZpnDefaultItem());
    if (count != 0 && !path.empty()) {
        AppLockReleased released(this);
        std::vector<ZpnDisplayItem> stored(count);
        const uint32_t bytes = count * sizeof(ZpnDisplayItem);
        const uint32_t n = FileExists(path.c_str())
                               ? FileRead(path.c_str(), stored.data(), bytes, sizeof(ZpnDeviceHead))
                               : 0;
        // Only whole items read back are taken.
        for (uint32_t i = 0; i < n / sizeof(ZpnDisplayItem); ++i)
            items[i] = stored[i];
    }
    AppLockHold lock(this);
    if (d < m_devices.size())
        m_devices[d].items = std::move(items);
}

// Copies head and items into one buffer under the lock, writes it with the lock released, then
// saves the calibrations that are marked pending. The file layout is the head followed directly by
// the items, which is where LoadDisplayItems looks for them.
void CzpnApp::SaveDeviceConfig(uint8_t d)
{
    std::vector<uint8_t> bytes;
    {
        AppLockHold lock(this);
        if (d >= m_devices.size())
            return;
        const ZpnDevice& dev = m_devices[d];
        ZpnDeviceHead head = dev.head;
        // The stored count follows the live list, so the head in the file agrees with the number
        // of items written behind it.
        head.itemCount = static_cast<uint8_t>(dev.items.size());
        bytes.resize(sizeof head + dev.items.size() * sizeof(ZpnDisplayItem));
        std::memcpy(bytes.data(), &head, sizeof head);
        if (!dev.items.empty())
            std::memcpy(bytes.data() + sizeof head, dev.items.data(), dev.items.size() * sizeof(ZpnDisplayItem));
    }
    const std::string path = DevicePath(d);
    if (!path.empty()) {
        AppLockReleased released(this);
        FileWriteAtomic(path.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    AppLockHold lock(this);
    // Checked again because the lock was released during the write and the devices may have been
    // replaced meanwhile.
    if (d >= m_devices.size() || !m_devices[d].cal)
        return;
    C_Multi_MP_Cal_Cfg& cal = *m_devices[d].cal;
    for (int ch = 0; ch < 3; ++ch) {
        if (cal.Lock()) {
            if (cal.IsSavePending(ch))
                cal.SaveCal(ch);
            cal.Unlock();
        }
    }
}

// Builds a complete new device set, with calibrations loaded, before it swaps the set in under the
// lock, so readers see either the old devices or the new ones. State that was not in a file is
// lost in the swap. A count above the maximum is cut down, and 0 leaves no devices.
void CzpnApp::InitDevices(uint8_t n)
{
    n = std::min<uint8_t>(n, kZpnMaxDevices);
    std::vector<ZpnDevice> fresh(n);
    // Packs the app type into bits 0-7, the low byte of the version into bits 8-15 and the app
    // number into bits 24-31.
    const uint32_t appId = static_cast<uint32_t>(m_type) | (static_cast<uint32_t>(m_version & 0xFF) << 8) |
                           (static_cast<uint32_t>(GetAppNo()) << 24);
    for (uint8_t d = 0; d < n; ++d) {
        ZpnDevice& dev = fresh[d];
        dev.head = ZpnDefaultHead(d);
        dev.cal = std::make_unique<C_Multi_MP_Cal_Cfg>(3);
        dev.cal->SetAppId(appId);
        SetupDeviceHook(dev);
        for (int ch = 0; ch < 3; ++ch) {
            char name[24];
            std::snprintf(name, sizeof name, "\\ZPN%d-%s.CAL", d + 1, kChannelNames[ch]);
            dev.cal->SetCalFileName((m_calDir + name).c_str(), ch);
            dev.cal->LoadCal(ch);
        }
    }
    {
        AppLockHold lock(this);
        m_devices = std::move(fresh);
        m_deviceCount = n;
        // Step numbers are multiples of the device count, so an old step would point at the wrong
        // phase or device after the count changes.
        m_step = 0;
        m_rotating = 0;
    }
    for (uint8_t d = 0; d < n; ++d) {
        // The head comes first, since its itemCount tells LoadDisplayItems how many items to read.
        LoadDeviceConfig(d);
        LoadDisplayItems(d);
    }
}

// ---- Life cycle ----------------------------------------------------------------------------

void CzpnApp::Initialize()
{
    // Configuration is read first because it supplies the device count for InitDevices, and the
    // devices exist before the protocol is set, so that requests have something to work on.
    // Without stored configuration one device is created and the protocol gets fresh defaults.
    const bool loaded = ReadAppConfig();
    uint8_t code = ProtocolModbusHostRtu;
    {
        AppLockHold lock(this);
        CommSettings& s = Settings();
        SettingsDefaults(loaded, 100, kDefaultPriority);
        if (!loaded)
            m_deviceCount = 1;
        if (m_portOwner[0] == 0)
            std::snprintf(m_portOwner, sizeof m_portOwner, "None");
        code = s.protocol;
    }
    InitDevices(m_deviceCount);
    SetProtocol(code, OSAL_INVALID_FILE);
    if (!loaded)
        SetFreshProtocolDefaults(5, 64);
    ApplyMinResponseDelay();
    CcommApp::Initialize();
}

// Asks the protocol for its register 0.12 with the app lock released. Without a protocol, or when
// the read stores nothing, the preset 64 remains, which is not 'A', so the answer is false.
bool CzpnApp::MapA()
{
    std::shared_ptr<CProtocol> p = GetProtocol();
    uint8_t format = 64;
    if (p) {
        AppLockReleased released(this);
        p->RegisterGet(0, 12, &format, RegAccess(1));
    }
    return format == 'A';
}

float CzpnApp::ConvertUnits(const ZpnDevice& dev, int channel, float value)
{
    return ZpnConvertUnits(dev.head.unitsFlag != 0, channel, value);
}

// ---- Poll cycle --------------------------------------------------------------------------

void CzpnApp::SetRequest(uint8_t slave, uint8_t fn, uint16_t start, uint8_t type, Register result,
                         std::initializer_list<Register> refs)
{
    // The header is filled completely, so nothing carries over from the request before. The status
    // register receives the outcome of the request, and the count is the number of values, taken
    // here from the number of references.
    MrbHeader& r = m_request.request;
    r.kind = kMrbKind;
    r.version = kMrbVersion;
    r.trigger = MrbEveryCycle;
    r.flags = kMrbChain;
    r.status = result;
    r.slave = slave;
    r.function = fn;
    r.start = start;
    r.count = static_cast<uint16_t>(refs.size());
    r.dataType = type;
    // The whole area is rewritten, with zeros behind the last reference, so that references of a
    // longer earlier request do not stay in it. Reference k sits at byte 4*k, and the bound of 8
    // keeps the copy within the 32 bytes.
    std::vector<uint8_t> area(32, 0);
    size_t k = 0;
    for (const Register& reg : refs)
        if (k < 8)
            std::memcpy(area.data() + 4 * k++, &reg, 4);
    MbhAreaWrite(m_request.area, area);
}

// Does the same for a run of neighbouring registers. SetRequest is called without references to
// fill the header and sets the count to 0, so the real count has to be stored afterwards. Callers
// must stay within 8, because no more references are written.
void CzpnApp::SetRequestRange(uint8_t slave, uint8_t fn, uint16_t start, uint8_t type, Register result,
                              uint8_t array, uint16_t first, uint16_t count)
{
    SetRequest(slave, fn, start, type, result, {});
    std::vector<uint8_t> area(32, 0);
    for (uint16_t k = 0; k < count && k < 8; ++k) {
        const Register reg = Own(array, first + k);
        std::memcpy(area.data() + 4 * k, &reg, 4);
    }
    m_request.request.count = count;
    MbhAreaWrite(m_request.area, area);
}

// Builds the request for the next pending command and leaves its bit set. The bit is cleared by
// HandleCommandResult when result 0 arrives in register 147, so until then the same command is
// chosen again. Returns false when no command is pending.
bool CzpnApp::BuildCommandRequest(uint8_t d)
{
    ZpnDevice& dev = m_devices[d];
    const int bit = ZpnNextCommandBit(dev.commandBits);
    if (bit < 0)
        return false;
    const bool other13 = dev.head.kind == 1 || dev.head.kind == 3;
    // Kind 2 is addressed as slave 0, which is the broadcast address in Modbus. The address
    // command below still goes to commandAddress.
    const uint8_t cmdSlave = dev.head.kind == 2 ? 0 : dev.head.commandAddress;
    const Register result = Own(147, d);
    switch (bit) {
    case 0:
        // With the switch requested, the port is set to the device's present baud rate, so that
        // the device can hear the command. HandleCommandResult moves the port to the new rate once
        // the command has succeeded.
        if (m_baudSwitch & 1) {
            const int code = ZpnPortBaudCode(dev.head.baud, dev.head.kind == 1);
            if (code >= 0)
                SetPortBaud(code);
        }
        SetRequest(cmdSlave, 6, other13 ? 15 : 502, 0, result, {Own(149, d)});
        break;
    case 1:
        SetRequest(dev.head.commandAddress, 6, other13 ? 16 : 503, 0, result, {Own(200, d)});
        break;
    case 2:
        SetRequest(cmdSlave, 6, other13 ? 131 : 504, 0, result, {Own(150, d)});
        break;
    case 3:
        // The unit codes are worked out just before the request, whose references point at
        // register 153, so the codes are read from the head when the request is carried out.
        ZpnUnitCodesToSend(dev.head.kind, dev.head.unitsFlag != 0, dev.head.units);
        SetRequestRange(dev.head.address, 16, other13 ? 60 : 481, 0, result, 153, static_cast<uint16_t>(3 * d), 3);
        break;
    case 4:
    case 5:
    case 6: {
        // Bits 4-6 stand for channels 0-2. Bit 5 gives channel 1 and writes register 463 with map
        // A, otherwise 52, because map A advances two register numbers per value.
        const int ch = bit - 4;
        SetRequest(dev.head.address, 16, static_cast<uint16_t>(m_mapA ? 461 + 2 * ch : 51 + ch), 2, result,
                   {Own(145, 3 * d + ch)});
        break;
    }
    case 7:
        SetRequestRange(dev.head.address, 16, m_mapA ? 5001 : 1, 1, result, 133, static_cast<uint16_t>(8 * d), 8);
        break;
    default: {
        // Bits 8-13: registers 5549-5552, 5555, 5556 (map A 5057 ...).
        static constexpr int kItem[14] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 3, 2, 7, 6};
        // The table turns the bit into the offset of the value. Bit 10 gives k = 3, so register
        // 5552, or 5063 with map A. Offsets 4 and 5 have no command bit.
        const int k = kItem[bit];
        const uint16_t reg = static_cast<uint16_t>(m_mapA ? 5057 + 2 * k : 5549 + k);
        SetRequest(dev.head.address, 16, reg, 2, result, {Own(143, 8 * d + k)});
        break;
    }
    }
    return true;
}

// Issues one configuration read per call, and configStep remembers the place between calls. The
// answers go to registers that fill dev.pending, except for units, baud and reg504 in steps 0-4,
// which go straight to the head. A false return with endCycle set tells PollCycle254 to close the
// cycle without a request.
bool CzpnApp::ConfigStep(uint8_t d, bool* endCycle)
{
    ZpnDevice& dev = m_devices[d];
    const uint8_t k = dev.configStep;
    const bool other13 = dev.head.kind == 1 || dev.head.kind == 3;
    const uint8_t slave = dev.head.address;
    const Register result = Own(140, d);
    // Steps 0-43 are through. For kind 2 the collected set replaces the current one in a single
    // assignment, so readers of dev.current do not see a mix of an old and a half-read set. The
    // pending set starts again from defaults.
    if (k >= 44) {
        if (dev.head.kind == 2) {
            dev.current = dev.pending;
            dev.pending = ZpnConfigValues{};
            dev.configTime = GetLocalSeconds();
        }
        dev.configStep = 0;
        UpdateUnitsFlag(d);
        *endCycle = true;
        return false;
    }
    dev.configStep = static_cast<uint8_t>(k + 1);
    // Other kinds have requests for steps 0-4 only. The step still advances by one per turn, so
    // steps 5-43 and the closing step pass as 40 turns without a request before the five reads
    // come round again.
    if (k >= 5 && dev.head.kind != 2) {
        *endCycle = true;
        return false;
    }
    const bool a = m_mapA;
    uint16_t reg = 0;
    uint8_t type = 2;
    Register into{};
    if (k <= 2) {
        type = 0;
        if (other13)
            reg = static_cast<uint16_t>(60 + k);
        else if (dev.head.kind == 2 && !a) {
            reg = static_cast<uint16_t>(191 + k);
            type = 1;
        } else
            reg = static_cast<uint16_t>(481 + k);
        into = Own(153, 3 * d + k);
    } else if (k == 3) {
        type = 0;
        reg = other13 ? 15 : 502;
        into = Own(149, d);
    } else if (k == 4) {
        type = 0;
        reg = other13 ? 131 : 504;
        into = Own(150, d);
    } else if (k <= 7) {
        // From here on the formulas fold the step offset into the register number: step 5 gives 51
        // and step 7 gives 53, while map A gives 461 and 465. A change to a step range needs its
        // register formula and its target index changed along with it.
        reg = static_cast<uint16_t>(a ? 461 + 2 * (k - 5) : 46 + k);
        into = Own(139, 3 * d + k - 5);
    } else if (k <= 15) {
        reg = static_cast<uint16_t>(a ? 5073 + 2 * (k - 8) : 5549 + k);
        into = Own(144, 8 * d + k - 8);
    } else if (k <= 23) {
        reg = static_cast<uint16_t>(a ? 5057 + 2 * (k - 16) : 5533 + k);
        into = Own(143, 8 * d + k - 16);
    } else if (k <= 29) {
        reg = static_cast<uint16_t>(a ? 5027 + 2 * (k - 24) : k - 10);
        into = Own(138, 6 * d + k - 24);
    } else if (k == 30) {
        type = 1;
        reg = a ? 5017 : 9;
        into = Own(134, d);
    } else if (k <= 34) {
        type = 1;
        // Each of these four words carries three bytes; AppSet splits them when they arrive in
        // array 135, which is indexed four per device for writes.
        reg = static_cast<uint16_t>(a ? 5019 + 2 * (k - 31) : k - 21);
        into = Own(135, 4 * d + k - 31);
    } else if (k <= 42) {
        type = 1;
        reg = static_cast<uint16_t>(a ? 5001 + 2 * (k - 35) : k - 34);
        into = Own(133, 8 * d + k - 35);
    } else {
        type = 1;
        reg = a ? 5039 : 20;
        into = Own(136, d);
    }
    SetRequest(slave, 3, reg, type, result, {into});
    return true;
}

// Decides whether step s yields a request. The quotient s / n selects the phase and the remainder
// the device: with three devices, step 7 is phase 2 for device 1. A false return means nothing is
// due, and the caller goes on to the next step.
bool CzpnApp::BuildStep(uint32_t s, uint32_t n)
{
    const uint32_t now = Tick();
    if (s < n) {
        ZpnDevice& dev = m_devices[s];
        const uint8_t d = static_cast<uint8_t>(s);
        // A pending command takes the place of the live read, and it goes out even when polling is
        // off.
        if (dev.commandBits != 0)
            return BuildCommandRequest(d);
        if (!dev.head.pollEnable)
            return false;
        dev.cycleStart = now;
        // One read fetches eight values: three live ones, two that are sent to register 152.0 and
        // dropped there, and three for dev.extra. The two in between cannot be left out, because
        // the references are matched to consecutive values.
        if (dev.head.kind == 2 && m_extraValues) {
            const Register discard = Own(152, 0);
            SetRequest(dev.head.address, 4, dev.head.liveStart, 1, Own(206, d),
                       {Own(204, 3 * d), Own(204, 3 * d + 1), Own(204, 3 * d + 2), discard, discard,
                        Own(141, 3 * d), Own(141, 3 * d + 1), Own(141, 3 * d + 2)});
        } else {
            SetRequest(dev.head.address, 4, dev.head.liveStart, 1, Own(206, d),
                       {Own(204, 3 * d), Own(204, 3 * d + 1), Own(204, 3 * d + 2)});
        }
        return true;
    }
    const uint8_t d = static_cast<uint8_t>(s % n);
    ZpnDevice& dev = m_devices[d];
    const bool displayKind = dev.head.kind == 0 || dev.head.kind == 2;
    switch (s / n) {
    case 1:
        if (!displayKind || !dev.head.displayEnable || !dev.refresh)
            return false;
        // Cleared when the write is built, not when it succeeds. ApplyLiveValues sets it again for
        // the next text.
        dev.refresh = 0;
        dev.cycleStart = now;
        SetRequestRange(dev.head.address, 16, 1001, 0, Own(140, d), 218, static_cast<uint16_t>(7 * d), 7);
        return true;
    case 2:
        if (!displayKind || !dev.head.pollEnable || !dev.head.modeWriteRequested)
            return false;
        // The request flag is consumed here. Fetching the value from register 125 also asks for a
        // read-back, which the next phase sends and register 128 compares.
        dev.head.modeWriteRequested = 0;
        dev.cycleStart = now;
        SetRequest(dev.head.address, 16, 492, 0, Own(127, d), {Own(125, d)});
        return true;
    case 3:
        if (!displayKind || !dev.head.modeReadRequested)
            return false;
        dev.head.modeReadRequested = 0;
        dev.cycleStart = now;
        SetRequest(dev.head.address, 3, 492, 0, Own(128, d), {Own(126, d)});
        return true;
    default:
        return false;
    }
}

// Returns one request per read and resumes at m_step on the next read. With three devices, steps
// 0-2 are commands or live reads, 3-5 display writes, 6-8 mode writes, 9-11 mode reads and 12-14
// configuration. Reading the register therefore moves the cycle forward.
int CzpnApp::PollCycle254(void* out, const RegAccess& access)
{
    // MapA gives up the lock while it asks the protocol, so it runs before the device count is
    // taken and before requests are built from m_mapA.
    m_mapA = MapA();
    m_request.request = MrbHeader{};
    // This call clears the reference area. It also fills in kind and chain flag, so the header is
    // blanked once more afterwards.
    SetRequest(0, 0, 0, 0, Register{}, {});
    m_request.request = MrbHeader{};
    const uint32_t n = static_cast<uint32_t>(m_devices.size());
    bool built = false;
    while (n != 0 && !built) {
        const uint32_t s = m_step++;
        // Start of a cycle: the stamp is shared by the devices, and UpdatePollStats counts an
        // answer as slow when it comes more than 1000 ms after it.
        if (s == 0) {
            const uint32_t now = Tick();
            for (ZpnDevice& dev : m_devices)
                dev.requestStart = now;
        }
        if (s >= 5 * n) {
            m_step = 0;
            break;
        }
        if (s >= 4 * n) {
            const uint8_t d = static_cast<uint8_t>(s - 4 * n);
            // Just the device whose turn it is gets a configuration step in a cycle; m_rotating
            // moves on when the cycle closes. This keeps the many configuration reads from
            // delaying the live values.
            if (d != m_rotating || !m_devices[d].head.pollEnable)
                continue;
            bool endCycle = false;
            built = ConfigStep(d, &endCycle);
            if (endCycle) {
                m_step = 0;
                break;
            }
            continue;
        }
        built = BuildStep(s, n);
    }
    if (!built) {
        // No request: the chain ends here and the next device's
        // configuration turn comes.
        m_request.request = MrbHeader{};
        m_rotating = n == 0 ? 0 : static_cast<uint8_t>((m_rotating + 1) % n);
    }
    return RegPutValue(out, access, m_request);
}

// ---- Results and commands ------------------------------------------------------------------

void CzpnApp::HandleCommandResult(uint8_t result, uint8_t d)
{
    ZpnDevice& dev = m_devices[d];
    // This result clears the stored results but leaves the pending bits, so the command is built
    // again on the next cycle.
    if (result == 42) {
        dev.commandResult = 0;
        m_settings255[7] = 0;
        return;
    }
    dev.commandResult = result;
    m_settings255[7] = result;
    if (result != 0) {
        // The new address was already stored when register 200 was written, so after a failure the
        // former one is put back and polling goes on at the address the device had before.
        if (dev.commandBits & ((1u << 1) | (1u << 7)))
            dev.head.address = dev.previousAddress;
        dev.commandBits = 0;
        m_settings255[8] = 0;
        return;
    }
    // The bit of the command that went out: requests go out in this order.
    const int bit = ZpnNextCommandBit(dev.commandBits);
    if (bit < 0)
        return;
    dev.commandBits = static_cast<uint16_t>(dev.commandBits & ~(1u << bit));
    // Element 8 of array 255 mirrors bits 0-3, so a higher bit has nothing to clear there.
    if (bit <= 3)
        m_settings255[8] = static_cast<uint8_t>(m_settings255[8] & ~(1u << bit));
    if (bit == 0) {
        m_baudSwitch = 0;
        const bool minusFive = dev.head.kind == 1 || dev.head.kind == 3 || dev.head.newBaud == 9 ||
                               dev.head.newBaud == 10;
        const int code = ZpnPortBaudCode(dev.head.newBaud, minusFive);
        if (code >= 0) {
            SetPortBaud(code);
            // The wait gives the new port speed time to take effect without blocking register
            // access. The devices may be rebuilt during it, so dev is not used afterwards.
            AppLockReleased released(this);
            OSAL_sleep(g_baudSettleMs.load());
        }
    }
}

void CzpnApp::SetPortBaud(int code)
{
    // ZpnPortBaudCode can return a negative code for a rate without a port setting; such codes
    // leave the port as it is.
    if (code < 0 || code > 7)
        return;
    std::shared_ptr<CProtocol> p = GetProtocol();
    if (!p)
        return;
    Settings().baudCode = static_cast<uint8_t>(code);
    p->RequestReconfigure();
}

// Changing the kind resets the live start register for the current map and shifts the stored baud
// code, whose numbering for kind 1 lies 4 higher: code 8 becomes 12 on entering kind 1 and 8 again
// on leaving it. The same kind, or one above 3, changes nothing.
void CzpnApp::SetDeviceKind(uint8_t d, uint8_t kind)
{
    ZpnDevice& dev = m_devices[d];
    if (kind > 3 || kind == dev.head.kind)
        return;
    dev.head.liveStart = m_mapA ? 401 : 21;
    if (kind == 1)
        dev.head.newBaud = static_cast<uint8_t>(dev.head.newBaud + 4);
    else if (dev.head.kind == 1)
        dev.head.newBaud = static_cast<uint8_t>(dev.head.newBaud - 4);
    // Stored last, because the test above still needs the old kind.
    dev.head.kind = kind;
}

// Counts the answer and updates the cycle times. Live reads pass noCycle = false, which closes the
// running cycle; results in register 140 pass true and add to it. For example, after ResetStats a
// live answer of 50 ms and a display write of 30 ms make cycleCurrent 80, and the next live answer
// turns that into an average of 80.
void CzpnApp::UpdatePollStats(ZpnDevice& dev, uint8_t result, bool noCycle)
{
    const uint32_t now = Tick();
    dev.lastResult = result;
    if (result == 0)
        ++dev.good;
    else
        ++dev.failed;
    if (dev.requestStart != 0 && now - dev.requestStart > 1000)
        ++dev.slow;
    // No request has been timed for this device yet, so there is no start to measure from.
    if (dev.cycleStart == 0)
        return;
    if (!noCycle) {
        dev.cycleSum += dev.cycleCurrent;
        if (dev.cycleN != 0)
            dev.cycleAvg = dev.cycleSum / dev.cycleN;
        dev.cycleCurrent = 0;
        // Once the top bit of the sum is set, sum and count are both halved. That keeps the
        // average nearly unchanged and prevents the sum from wrapping.
        if (static_cast<int32_t>(dev.cycleSum) < 0) {
            dev.cycleSum /= 2;
            dev.cycleN /= 2;
        }
        ++dev.cycleN;
    }
    const uint32_t t = now - dev.cycleStart;
    // The minimum is taken over single times, the maximum over the accumulated cycle time.
    dev.cycleMin = std::min(dev.cycleMin, t);
    dev.cycleCurrent += t;
    dev.cycleMax = std::max(dev.cycleMax, dev.cycleCurrent);
}

// Runs when the live read's result reaches register 206. It calculates from dev.raw, so the values
// must have been stored through register 204 before the result is written. After a failed read the
// last values stay.
void CzpnApp::ApplyLiveValues(uint8_t d, uint8_t result)
{
    ZpnDevice& dev = m_devices[d];
    UpdatePollStats(dev, result, false);
    if (result == 0) {
        for (int ch = 0; ch < 3; ++ch) {
            // A multi-point curve is applied to the raw value directly. Without one, the value is
            // converted to the selected units first and the zero shift is added after that, so the
            // shift is in display units.
            if (dev.cal->GetStoredCalState(ch) & kCalMultiPoint)
                dev.value[ch] = dev.cal->Apply(ch, dev.raw[ch]);
            else
                dev.value[ch] = ConvertUnits(dev, ch, dev.raw[ch]) + dev.cal->GetZeroShift(ch);
        }
    }
    const uint32_t n = static_cast<uint32_t>(m_devices.size());
    // Spreads the display writes over time: with four devices, second 1002 gives 1002 % 4 = 2 and
    // refreshes device 2. A fixed item skips this and refreshes after each live read.
    if (dev.fixedItem != 0 || (n != 0 && GetLocalSeconds() % n == d))
        dev.refresh = 1;
}

int CzpnApp::StoreRawValue(uint8_t d, int ch, const void* in)
{
    ZpnDevice& dev = m_devices[d];
    const float v = In<float>(in);
    // Written as a negated comparison so that NaN is rejected too, since it compares false with
    // the limit. A rejected value leaves dev.raw at the last accepted one.
    if (dev.head.rangeCheck && !(std::fabs(v) <= dev.head.rangeLimit[ch])) {
        LogRangeError(d, ch, v);
        return 0;
    }
    dev.raw[ch] = v;
    return 4;
}

// Logs a rejected value in the folder of the app that owns the port, followed by the last request
// and answer when that app runs a serial Modbus host. Without a port name of its own, the app uses
// the configured port owner's name.
void CzpnApp::LogRangeError(uint8_t d, int ch, float value)
{
    char own[65] = {};
    {
        const CommSettings s = CopySettings();
        std::memcpy(own, s.portName, 64);
    }
    const char* port = own;
    if (IsPortNone(own))
        port = m_portOwner;
    if (IsPortNone(port))
        return;
    // Copied before the lock is released, because m_portOwner may be rewritten while the log is
    // being prepared.
    const std::string portName = port;
    char line[96];
    std::snprintf(line, sizeof line, "ZPN:%d   %s:%f\r\n", d, kRangeNames[ch], static_cast<double>(value));
    AppLockReleased released(this);
    const uint8_t owner = portName == own ? GetAppNo() : FindPortOwner(portName.c_str());
    // The pin holds the owner app for the rest of the method, as its folder, settings and protocol
    // are used with this app's lock released.
    PinnedApp app(owner);
    if (!app || app->GetAppDir() == nullptr)
        return;
    CqxAppLog log(NVX_String(app->GetAppDir()), NVX_String("\\ZpnRangeChk.log"), 50);
    log.Write(line);
    // The port's traffic that brought the value, from a serial Modbus host
    // (this app's own or the port owner's).
    auto* comm = dynamic_cast<CcommApp*>(app.get());
    if (comm == nullptr)
        return;
    const uint8_t code = comm->CopySettings().protocol;
    if (code != ProtocolModbusHostAscii && code != ProtocolModbusHostRtu)
        return;
    std::shared_ptr<CProtocol> p = comm->GetProtocol();
    auto* host = dynamic_cast<CmbhProtocol*>(p.get());
    if (host == nullptr)
        return;
    std::string request, answer;
    host->LastTraffic(&request, &answer);
    const bool ascii = code == ProtocolModbusHostAscii;
    log.Write(ZpnTrafficLine(true, request, ascii).c_str());
    log.Write(ZpnTrafficLine(false, answer, ascii).c_str());
}

// Derives the units flag from the unit codes just read. A negative answer means the codes do not
// settle it, and the previous flag stays.
void CzpnApp::UpdateUnitsFlag(uint8_t d)
{
    ZpnDevice& dev = m_devices[d];
    const int flag = ZpnUnitsFlagOf(dev.head.kind, dev.head.units);
    if (flag >= 0)
        dev.head.unitsFlag = static_cast<uint8_t>(flag);
}

std::string CzpnApp::FormatRegisterValue(uint8_t app, uint8_t array, uint16_t index, uint8_t width,
                                         uint8_t precision)
{
    // The register can belong to another app, or to this one, so it is read without holding this
    // app's lock. A failed read gives an empty text.
    AppLockReleased released(this);
    const int type = AppRegisterGetType(app, array, index);
    RegValueBuf raw{};
    const int n = AppRegisterGet(app, array, index, &raw, sizeof raw);
    if (n <= 0 || type < 0)
        return std::string();
    return ZpnFormatValue(type, &raw, static_cast<uint32_t>(n), width, precision);
}

// Chooses what the display shows and stores the text in dev->text. A fixed item comes first, then
// the rotation through the items, then the three channel texts. The choice is made before the
// rotation advances, so a new item appears with the next call.
void CzpnApp::BuildDisplayText(uint8_t d)
{
    const uint32_t now = GetLocalSeconds();
    ZpnDevice* dev = &m_devices[d];
    const uint32_t count = static_cast<uint32_t>(dev->items.size());
    int item = -1;
    uint32_t interval = 5;
    if (dev->fixedItem != 0) {
        item = dev->fixedItem - 1;
    } else if (count != 0) {
        // At most one round of the items: with every item at 0 seconds no
        // item is shown and the channel texts stand in.
        for (uint32_t k = 0; k < count; ++k) {
            // Items with 0 seconds are skipped and the rotation moves past them. With times of 4,
            // 0 and 6 and rotation 1, item 1 is passed over and item 2 is shown with an interval
            // of 6 seconds.
            const uint32_t i = dev->rotation % count;
            if (dev->items[i].seconds != 0) {
                item = static_cast<int>(i);
                interval = dev->items[i].seconds;
                break;
            }
            ++dev->rotation;
        }
    }
    if (item < 0 && dev->fixedItem == 0)
        item = static_cast<int>(dev->rotation % 3);
    if (IntervalBoundaryPassed(now, dev->lastSwitch, interval)) {
        dev->lastSwitch = now;
        ++dev->rotation;
    }
    std::string text;
    // The seconds test matters when no item has a time: item then holds a channel number from the
    // fallback and must not be taken as an index into the items. A fixed item beyond the list also
    // falls through to the channel text.
    const bool fromItems = count != 0 && static_cast<uint32_t>(item) < count &&
                           (dev->fixedItem != 0 || dev->items[static_cast<uint32_t>(item)].seconds != 0);
    if (fromItems) {
        // A copy, because formatting releases the lock and the item list may be replaced
        // meanwhile. For the same reason the index is checked and the device pointer fetched again
        // below.
        const ZpnDisplayItem it = dev->items[static_cast<uint32_t>(item)];
        text = ZpnItemText(it, [this](uint8_t a, uint8_t r, uint16_t i, uint8_t w, uint8_t p) {
            return FormatRegisterValue(a, r, i, w, p);
        });
        if (d >= m_devices.size())
            return;
        dev = &m_devices[d];
    } else {
        const int ch = item >= 0 && item < 3 ? item : 0;
        text = ZpnChannelText(ch, dev->value[ch]);
    }
    dev->text = ZpnField(text, kZpnTextChars);
}

// ---- Calibration --------------------------------------------------------------------------

void CzpnApp::FlushCalEvents(ZpnDevice& dev)
{
    // The events are drained into a local list before the lock is released, so neither dev nor its
    // calibration is touched while the measurement apps are being written. The references sent
    // point into that list, which outlives the loop.
    MpCalEvent e;
    std::vector<MpCalEvent> events;
    while (dev.cal->TakeEvent(&e))
        events.push_back(e);
    if (events.empty())
        return;
    AppLockReleased released(this);
    for (const MpCalEvent& ev : events) {
        const TubeCalRef ref{&ev.before, &ev.after, ev.reg};
        SetRegisterAllMeasurementApps(ref);
    }
}

// Applies one calibration command to a channel. It is refused with 0 unless the device is polled,
// its last live read succeeded and the host is running, so that a calibration is not based on a
// stale value.
int CzpnApp::CalCommand(uint8_t d, int ch, int cmd, float value)
{
    ZpnDevice& dev = m_devices[d];
    if (!dev.head.pollEnable || dev.lastResult != 0 || !HostRunning())
        return 0;
    // Command 0 works against the calibrated value, the other commands against the raw one.
    const float raw = cmd == 0 ? dev.value[ch] : dev.raw[ch];
    const int n = dev.cal->ApplyCalCommand(cmd, Own(205, 3 * d + ch), ch, value, raw);
    FlushCalEvents(dev);
    if (n != 0)
        Saved();
    return n;
}

// Applies a whole 64-byte calibration record as a series of single commands, under the same
// conditions as CalCommand. The index counts three channels per device, so 7 means device 2,
// channel 1. Events are sent and saving is scheduled once, after the last command.
int CzpnApp::CalRecordWrite(uint32_t index, const uint8_t* rec)
{
    const uint32_t d = index / 3;
    const int ch = static_cast<int>(index % 3);
    if (d >= m_devices.size())
        return 0;
    // Pair k starts at byte 4 + 8 * (k - 1), reference first and raw value second: pair 1 at bytes
    // 4 and 8, pair 5 at bytes 36 and 40.
    auto pair = [rec](int k, float* ref, float* raw) {
        *ref = ValueAt<float>(rec + 4 + 8 * (k - 1));
        *raw = ValueAt<float>(rec + 8 + 8 * (k - 1));
    };
    ZpnDevice& dev = m_devices[d];
    if (!dev.head.pollEnable || dev.lastResult != 0 || !HostRunning())
        return 0;
    const uint8_t flags = rec[0];
    const uint8_t points = std::min<uint8_t>(rec[2], 5);
    const Register reg = Own(205, 3 * d + ch);
    float ref = 0, raw = 0;
    bool ok = true;
    auto cmd = [&](int c, int k) {
        pair(k, &ref, &raw);
        ok = dev.cal->ApplyCalCommand(c, reg, ch, ref, raw) != 0 && ok;
    };
    // One point is sent as command 0. Two points use pairs 1 and 5, three add pair 3, and a larger
    // count sends the five pairs in the order 1, 5, 4, 3, 2, so the end points are in place before
    // the inner ones.
    if (points == 1) {
        cmd(0, 1);
    } else if (points >= 2) {
        cmd(1, 1);
        cmd(5, 5);
        if (points > 3)
            cmd(4, 4);
        if (points >= 3)
            cmd(3, 3);
        if (points > 3)
            cmd(2, 2);
    }
    if (flags & 1)
        ok = dev.cal->ApplyCalCommand(15, reg, ch, 0.0f, 0.0f) != 0 && ok;
    FlushCalEvents(dev);
    Saved();
    return 64;
}

void CzpnApp::ResetStats()
{
    for (ZpnDevice& dev : m_devices) {
        dev.good = dev.failed = dev.slow = 0;
        dev.cycleCurrent = dev.cycleMax = dev.cycleAvg = dev.cycleSum = dev.cycleN = 0;
        // The largest value, so that the first measured time becomes the minimum.
        dev.cycleMin = 0xFFFFFFFFu;
    }
}

// ---- Registers ------------------------------------------------------------------------------

namespace {

// Items per device of the per-device arrays (0: not per device).
uint32_t PerDevice(uint8_t array)
{
    // The register index is divided by this number: the quotient is the device and the remainder
    // the item. In array 204, index 7 is device 2, channel 1.
    switch (array) {
    case 122: case 139: case 141: case 145: case 153: case 199: case 204: case 205: case 212: case 217:
        return 3;
    case 133: case 143: case 144:
        return 8;
    case 135:
        return 12;
    case 138:
        return 6;
    case 209:
        return 48;
    case 210:
        return 15;
    case 211:
        return 24;
    case 218:
        return 7;
    case 117: case 118: case 119: case 121: case 123: case 124: case 125: case 126: case 127: case 128:
    case 129: case 130: case 131: case 132: case 134: case 136: case 137: case 140: case 142: case 147:
    case 148: case 149: case 150: case 151: case 200: case 201: case 202: case 203: case 206: case 207:
    case 208: case 213: case 214: case 215: case 216: case 219:
        return 1;
    default:
        return 0;
    }
}

}  // namespace

int CzpnApp::RegisterType(uint8_t array, uint16_t index)
{
    switch (array) {
    case 117: case 118: case 119: case 129: case 130: case 131: case 132: case 133: case 134: case 135:
    case 136: case 137: case 141: case 152: case 153: case 204:
        return RegTypeULONG;
    case 120: case 142: case 214:
        return RegTypeSTRING;
    case 121: case 147: case 148: case 149: case 150: case 200: case 202: case 203: case 206: case 207:
    case 208: case 213: case 215: case 216: case 219: case 255:
    // The result registers the protocol writes (never read here): typed,
    // so that the result arrives as the number it is.
    case 127: case 128: case 140:
        return RegTypeUCHAR;
    case 122: case 138: case 139: case 143: case 144: case 145: case 209: case 210: case 211:
        return RegTypeFLOAT;
    case 123: case 124: case 125: case 126: case 151: case 201: case 212: case 218:
        return RegTypeUINT;
    // Below 256 the index selects a channel's value with status; from 256 on it selects
    // calibration items, 48 per device.
    case 205:
        return index < 256 ? RegTypeAISTRUCT : RegTypeFLOAT;
    case 254:
        return RegTypePointer;
    default:
        break;
    }
    // Four arrays per device hold the display items: seconds, two texts, and width with precision.
    // Array 226 has offset 6, so it is the second text of device 1.
    if (array >= 220 && array <= 251)
        return (array - 220) % 4 == 0 ? RegTypeUCHAR : RegTypeSTRING;
    return CcommApp::RegisterType(array, index);
}

int CzpnApp::RegisterSize(uint8_t array, uint16_t index)
{
    if (array == 199)
        return 64;
    if (array == 254)
        return sizeof(MbhBlockSpec);
    if (array == 205 && index < 256)
        return sizeof(AIStruct);
    return SizeByType(array, index, false);
}

void CzpnApp::CommSetDone(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    // The app's own arrays start at 117, and AppSet schedules their saving itself where it is
    // wanted.
    if (array >= 117)
        return;
    if (array == 2 && index >= 4 && index <= 6 && access.size >= 4) {
        const uint32_t v = In<uint32_t>(in);
        // A write to one of these shared counters presets the three counters of the devices to the
        // same value, so zero clears them together.
        for (ZpnDevice& dev : m_devices)
            dev.good = dev.failed = dev.slow = v;
    }
    Saved();
}

int CzpnApp::AppGet(uint8_t array, uint16_t index, void* out, const RegAccess& access, bool* handled)
{
    *handled = true;
    const uint32_t per = PerDevice(array);
    const uint32_t n = static_cast<uint32_t>(m_devices.size());
    uint32_t d = per != 0 ? index / per : 0;
    uint32_t k = per != 0 ? index % per : 0;
    if (array == 205 && index >= 256) {
        d = (index - 256u) / 48;
        k = (index - 256u) % 48;
    }
    if (array >= 220 && array <= 251) {
        d = (array - 220u) / 4;
        k = index;
    }
    const bool perDevice = per != 0 || array == 205 || (array >= 220 && array <= 251);
    // These arrays take writes but are not answered here; a read is passed on to the base class.
    if (array == 127 || array == 128 || array == 140 || array == 152 || array == 156 || array == 217 ||
        array == 199) {
        *handled = false;
        return 0;
    }
    if (perDevice && d >= n)
        return 0;
    ZpnDevice* dev = perDevice ? &m_devices[d] : nullptr;
    // Pads the text with zeros to 65 bytes. At most 64 characters are copied, so the last byte
    // remains a terminator.
    auto text = [&](const char* s, uint32_t len) {
        char area[65] = {};
        std::memcpy(area, s, std::min<uint32_t>(len, 64));
        return RegPut(out, access, area, sizeof area);
    };
    switch (array) {
    case 117: return RegPutValue(out, access, dev->good);
    case 118: return RegPutValue(out, access, dev->failed);
    case 119: return RegPutValue(out, access, dev->slow);
    case 120: return text(m_portOwner, 64);
    case 121: return RegPutValue(out, access, dev->head.rangeCheck);
    case 122: return RegPutValue(out, access, dev->head.rangeLimit[k]);
    case 123:
        // With polling off a leftover request is dropped when the register is read.
        if (!dev->head.pollEnable)
            dev->head.modeWriteRequested = 0;
        return RegPutValue(out, access, dev->head.modeWriteRequested);
    case 124:
        if (!dev->head.pollEnable)
            dev->head.modeReadRequested = 0;
        return RegPutValue(out, access, dev->head.modeReadRequested);
    case 125:
        // The mode write fetches its value from here, so each write is followed by a request to
        // read the mode back.
        dev->head.modeReadRequested = 1;
        return RegPutValue(out, access, dev->head.modeValue);
    case 126:
        dev->head.modeReadRequested = 1;
        return RegPutValue(out, access, dev->head.modeReadBack);
    case 129: return RegPutValue(out, access, dev->cycleCurrent);
    case 130: return RegPutValue(out, access, dev->cycleMax);
    case 131: return RegPutValue(out, access, dev->cycleMin);
    case 132: return RegPutValue(out, access, dev->cycleAvg);
    case 133: return RegPutValue(out, access, dev->current.tag[k]);
    case 134: return RegPutValue(out, access, dev->current.reg9);
    case 135: return RegPutValue(out, access, static_cast<uint32_t>(dev->current.bytes10[k]));
    case 136: return RegPutValue(out, access, dev->current.reg20);
    case 137: return RegPutValue(out, access, dev->configTime);
    case 138: return RegPutValue(out, access, dev->current.reg14[k]);
    case 139: return RegPutValue(out, access, dev->current.reg51[k]);
    case 141: return RegPutValue(out, access, dev->extra[k]);
    case 142: {
        // Eight words hold 32 characters, the highest byte first: 0x5A504E31 reads as "ZPN1".
        char tag[33] = {};
        for (int w = 0; w < 8; ++w)
            for (int b = 0; b < 4; ++b)
                tag[4 * w + b] = static_cast<char>(dev->current.tag[w] >> (8 * (3 - b)));
        return text(tag, 32);
    }
    case 143: return RegPutValue(out, access, dev->current.reg5549[k]);
    case 144: return RegPutValue(out, access, dev->current.reg5557[k]);
    case 145: return RegPutValue(out, access, dev->write51[k]);
    case 147: return RegPutValue(out, access, dev->commandResult);
    case 148: return RegPutValue(out, access, dev->head.commandAddress);
    case 149: return RegPutValue(out, access, dev->head.newBaud);
    case 150: return RegPutValue(out, access, dev->head.reg504);
    case 151: return RegPutValue(out, access, dev->commandBits);
    case 153: return RegPutValue(out, access, static_cast<uint32_t>(dev->head.units[k]));
    case 200: return RegPutValue(out, access, dev->head.address);
    case 201: return RegPutValue(out, access, dev->head.liveStart);
    case 202: case 203: return RegPutValue(out, access, dev->head.pollEnable);
    // The bits of the float are passed as an unsigned number, matching the register's declared
    // type and the way live reads store them.
    case 204: return RegPutValue(out, access, ValueAt<uint32_t>(&dev->raw[k]));
    case 205: {
        if (index >= 256) {
            float v = 0;
            dev->cal->GetCalValue(static_cast<int>(k & 15), &v, static_cast<int>((k >> 4) % 3));
            return RegPutValue(out, access, v);
        }
        AIStruct a{};
        a.value = dev->value[k];
        // Bit 0 says that the device is polled and its last live read succeeded; bit 15 is set
        // when statusFlag is 1.
        const uint16_t status = static_cast<uint16_t>((dev->head.pollEnable && dev->lastResult == 0 ? 1 : 0) |
                                                      (dev->head.statusFlag == 1 ? 0x8000 : 0));
        std::memcpy(&a.flag, &status, 2);
        return RegPutValue(out, access, a);
    }
    case 206: return RegPutValue(out, access, dev->lastResult);
    case 207: return RegPutValue(out, access, dev->head.statusFlag);
    case 208: return RegPutValue(out, access, dev->head.unitsFlag);
    case 209: {
        float v = 0;
        dev->cal->GetCalValue(static_cast<int>(k & 15), &v, static_cast<int>((k >> 4) % 3));
        return RegPutValue(out, access, v);
    }
    // Five raw points per channel, so item 7 is point 2 of channel 1.
    case 210: return RegPutValue(out, access, dev->cal->GetRawPoint(static_cast<int>(k % 5), static_cast<int>(k / 5)));
    case 211: {
        const int ch = static_cast<int>(k / 8);
        // In each group of eight, entries 0-3 are segment offsets and 4-7 are the slopes of the
        // same segments.
        const int s = static_cast<int>(k % 8);
        return RegPutValue(out, access, s >= 4 ? dev->cal->GetSegmentSlope(s & 3, ch)
                                               : dev->cal->GetSegmentOffset(s & 3, ch));
    }
    case 212: return RegPutValue(out, access, dev->cal->GetCalState(static_cast<int>(k)));
    case 213: return RegPutValue(out, access, dev->head.kind);
    case 214: return text(dev->head.name, 64);
    case 215: return RegPutValue(out, access, dev->head.displayEnable);
    case 216: return RegPutValue(out, access, static_cast<uint8_t>(dev->head.displayEnable ? dev->refresh : 0));
    case 218: {
        // Word 0 builds the text and words 1-6 are cut from that same text, so the seven words of
        // one display write belong together. A reader has to begin with word 0 to get a fresh
        // text.
        if (k == 0)
            BuildDisplayText(static_cast<uint8_t>(d));
        // Building the text can release the lock, so dev may be out of date and is not used here.
        if (d >= m_devices.size())
            return 0;
        uint16_t words[7];
        ZpnTextWords(m_devices[d].text, words);
        return RegPutValue(out, access, words[k]);
    }
    case 219: return RegPutValue(out, access, static_cast<uint8_t>(dev->items.size()));
    case 252: return ReadHook(array, index, out);
    // Refused to the host side, since a read would use up a step of the poll cycle.
    case 254: return access.FromHost() ? 0 : PollCycle254(out, access);
    case 255:
        if (index > 14 || index == 13)
            return 0;
        if (index >= 10 && index <= 12)
            return RegPutValue(out, access, uint8_t{0});
        return RegPutValue(out, access, index == 0 ? static_cast<uint8_t>(n) : m_settings255[index]);
    default:
        break;
    }
    if (array >= 220 && array <= 251) {
        if (k >= dev->items.size())
            return 0;
        const ZpnDisplayItem& it = dev->items[k];
        switch ((array - 220) % 4) {
        case 0: return RegPutValue(out, access, it.seconds);
        case 1: return text(it.text1, 14);
        case 2: return text(it.text2, 14);
        default: {
            char wp[16];
            std::snprintf(wp, sizeof wp, "%d.%d", it.width, it.precision);
            return text(wp, 15);
        }
        }
    }
    *handled = false;
    return 0;
}

// Writes one element of array 255. Most elements are copied to the devices; 0 rebuilds the device
// set, 7 acts as a command result for the devices and 13 clears the statistics. Elements 10-12 and
// those above 14 are refused.
int CzpnApp::SettingsSet(uint16_t index, uint8_t v)
{
    if (index > 14 || (index >= 10 && index <= 12))
        return 0;
    switch (index) {
    case 0: {
        // InitDevices reads files and takes the lock itself for the swap.
        AppLockReleased released(this);
        InitDevices(v);
        return 1;
    }
    case 13:
        ResetStats();
        return 1;
    case 7:
        // The size is read on each pass because HandleCommandResult may release the lock while the
        // port settles.
        for (uint8_t d = 0; d < m_devices.size(); ++d)
            HandleCommandResult(v, d);
        return 1;
    default:
        break;
    }
    m_settings255[index] = v;
    for (ZpnDevice& dev : m_devices) {
        switch (index) {
        case 1: dev.head.kind = v; break;
        case 2: dev.head.commandAddress = v; break;
        case 3: dev.head.address = v; break;
        case 4: dev.head.baud = v; break;
        case 5: dev.head.newBaud = v; break;
        case 6: dev.head.reg504 = v; break;
        case 8: dev.commandBits = v; break;
        case 9: dev.head.unitsFlag = v; break;
        default: break;
        }
    }
    // Bit 0 is the baud command, and this switch makes BuildCommandRequest set the port to the
    // device's present rate first.
    if (index == 8)
        m_baudSwitch = static_cast<uint8_t>(v & 1);
    if (index == 14)
        m_extraValues = v;
    return 1;
}

int CzpnApp::AppSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access, bool* handled)
{
    *handled = true;
    const uint32_t per = PerDevice(array);
    const uint32_t n = static_cast<uint32_t>(m_devices.size());
    uint32_t d = per != 0 ? index / per : 0;
    uint32_t k = per != 0 ? index % per : 0;
    // Writes to array 135 are whole words, four per device, while reads are single bytes, twelve
    // per device. Written index 6 is word 2 of device 1.
    if (array == 135) {
        d = index / 4u;
        k = index % 4u;
    }
    if (array == 205 && index >= 256) {
        d = (index - 256u) / 48;
        k = (index - 256u) % 48;
    }
    if (array >= 220 && array <= 251) {
        d = (array - 220u) / 4;
        k = index;
    }
    const bool perDevice = per != 0 || array == 205 || (array >= 220 && array <= 251);
    // The place for unwanted values of a block read: the four bytes are accepted and dropped, so
    // that the read counts as stored.
    if (array == 152)
        return access.size >= 4 ? 4 : 0;
    if (array == 156) {
        // Clears this app's statistics and then leaves the register to the base class as well.
        ResetStats();
        *handled = false;
        return 0;
    }
    if (array == 252 || array == 253) {
        const int r = WriteHook(array, index, in, array == 253 ? 1 : 0);
        if (r > 0)
            Saved();
        if (r == 0 && array == 253) {
            *handled = false;
            return 0;
        }
        return r;
    }
    if (array == 255) {
        if (access.size < 1)
            return 0;
        const int r = SettingsSet(index, In<uint8_t>(in));
        if (r > 0)
            Saved();
        return r;
    }
    if (!perDevice && array != 120) {
        *handled = false;
        return 0;
    }
    if (perDevice && d >= n)
        return 0;
    ZpnDevice* dev = perDevice ? &m_devices[d] : nullptr;
    auto u8 = [in] { return In<uint8_t>(in); };
    auto u16 = [in] { return In<uint16_t>(in); };
    auto u32 = [in] { return In<uint32_t>(in); };
    auto f32 = [in] { return In<float>(in); };
    auto saved = [this](int r) {
        Saved();
        return r;
    };
    // Clears the target before copying, so a shorter text leaves no remains of the old one, and
    // keeps the last byte for the terminator.
    auto textIn = [in, &access](char* to, uint32_t cap) {
        const uint32_t len = std::min<uint32_t>(access.size, cap - 1);
        std::memset(to, 0, cap);
        std::memcpy(to, in, len);
        to[strnlen(to, cap - 1)] = 0;
    };
    const uint32_t need = static_cast<uint32_t>(RegisterSize(array, index));
    // Numbers need their full size. Texts, declared with 65 bytes, may come shorter, and array 199
    // has a size check of its own.
    if (array != 199 && need != 65 && access.size < need)
        return 0;
    switch (array) {
    case 117: dev->good = u32(); return 4;
    case 118: dev->failed = u32(); return 4;
    case 119: dev->slow = u32(); return 4;
    case 120:
        textIn(m_portOwner, 65);
        UpdatePortOwnerBlock();
        return saved(65);
    case 121: dev->head.rangeCheck = u8(); return saved(1);
    case 122: dev->head.rangeLimit[k] = f32(); return saved(4);
    case 123: dev->head.modeWriteRequested = u16(); return 2;
    case 124: dev->head.modeReadRequested = u16(); return 2;
    case 125: {
        const uint16_t v = u16();
        // These are the two mode values accepted. modeValue also takes 1 and 2 as marks, set by
        // the results below: 1 when the read-back differs, 2 when a request failed.
        if (v == 2456 || v == 2457) {
            dev->head.modeValue = v;
            dev->head.modeWriteRequested = 1;
            Saved();
        }
        return 2;
    }
    case 126: dev->head.modeReadBack = u16(); return 2;
    case 127: {
        const uint8_t r = access.size >= 1 ? u8() : 255;
        dev->head.modeWriteResult = r;
        if (r != 0)
            dev->head.modeValue = 2;
        else
            dev->head.modeReadRequested = 1;
        return static_cast<int>(access.size);
    }
    case 128: {
        const uint8_t r = access.size >= 1 ? u8() : 255;
        dev->head.modeReadResult = r;
        if (r != 0)
            dev->head.modeValue = 2;
        else if (dev->head.modeReadBack != dev->head.modeValue)
            dev->head.modeValue = 1;
        else
            dev->head.modeReadRequested = 0;
        return static_cast<int>(access.size);
    }
    case 129: dev->cycleCurrent = u32(); return 4;
    case 130: dev->cycleMax = u32(); return 4;
    case 131: dev->cycleMin = u32(); return 4;
    case 132: dev->cycleAvg = u32(); return 4;
    case 133: dev->pending.tag[k] = u32(); return 4;
    case 134: dev->pending.reg9 = u32(); return 4;
    case 135: {
        const uint32_t v = u32();
        // The word's top byte is not used. Word 2 fills bytes 6, 7 and 8 from bits 16-23, 8-15 and
        // 0-7.
        for (int b = 0; b < 3; ++b)
            dev->pending.bytes10[3 * k + b] = static_cast<uint8_t>(v >> (16 - 8 * b));
        return 4;
    }
    case 136: dev->pending.reg20 = u32(); return 4;
    // Two values belong to each channel, so k / 2 is the channel whose units apply.
    case 138: dev->pending.reg14[k] = ConvertUnits(*dev, static_cast<int>(k / 2), f32()); return 4;
    case 139: dev->pending.reg51[k] = f32(); return 4;
    case 140:
        UpdatePollStats(*dev, access.size >= 1 ? u8() : 255, true);
        return static_cast<int>(access.size);
    case 141: dev->extra[k] = u32(); return 4;
    case 142: {
        char tag[33] = {};
        textIn(tag, sizeof tag);
        for (int w = 0; w < 8; ++w) {
            uint32_t v = 0;
            for (int b = 0; b < 4; ++b)
                v |= static_cast<uint32_t>(static_cast<uint8_t>(tag[4 * w + b])) << (8 * (3 - b));
            dev->current.tag[w] = v;
        }
        return static_cast<int>(std::min<uint32_t>(access.size, 65));
    }
    case 143:
    case 144: {
        // Items 0-1 belong to channel 0, 2-3 to channel 1 and 6-7 to channel 2. Items 4 and 5 are
        // stored without unit conversion.
        const int ch = k <= 1 ? 0 : (k <= 3 ? 1 : (k >= 6 ? 2 : -1));
        const float v = ch < 0 ? f32() : ConvertUnits(*dev, ch, f32());
        (array == 143 ? dev->pending.reg5549 : dev->pending.reg5557)[k] = v;
        return 4;
    }
    case 145: dev->write51[k] = f32(); return 4;
    case 147: HandleCommandResult(u8(), static_cast<uint8_t>(d)); return 1;
    case 148: dev->head.commandAddress = u8(); return saved(1);
    case 149: dev->head.newBaud = u8(); return 1;
    case 150: dev->head.reg504 = u8(); return 1;
    case 151: dev->commandBits = u16(); return 2;
    case 153: dev->head.units[k] = static_cast<uint8_t>(u32()); return 4;
    case 199:
        if (access.size < 64)
            return 0;
        return CalRecordWrite(index, static_cast<const uint8_t*>(in));
    case 200:
        // Kept so that HandleCommandResult can go back to it when the address command fails.
        dev->previousAddress = dev->head.address;
        dev->head.address = u8();
        return saved(1);
    case 201: dev->head.liveStart = u16(); return saved(2);
    case 202:
        dev->head.pollEnable = u8();
        if (dev->head.pollEnable)
            dev->requestStart = Tick();  // a slow answer counts from now
        return saved(1);
    case 203: return 0;
    case 204: return StoreRawValue(static_cast<uint8_t>(d), static_cast<int>(k), in);
    case 205:
        if (index < 256)
            return 0;
        return CalCommand(static_cast<uint8_t>(d), static_cast<int>((k >> 4) % 3), static_cast<int>(k & 15), f32());
    case 206: ApplyLiveValues(static_cast<uint8_t>(d), access.size >= 1 ? u8() : 255); return 1;
    case 207: dev->head.statusFlag = u8(); return saved(1);
    case 208: dev->head.unitsFlag = u8(); return saved(1);
    case 209:
        return CalCommand(static_cast<uint8_t>(d), static_cast<int>((k >> 4) % 3), static_cast<int>(k & 15), f32());
    case 212: {
        // The result is held in a local, because sending the events releases the lock and dev must
        // not be used after that.
        const int r = dev->cal->SetCalMode(Own(205, index), u16(), static_cast<int>(k));
        FlushCalEvents(*dev);
        return r != 0 ? saved(2) : 0;
    }
    case 213: SetDeviceKind(static_cast<uint8_t>(d), u8()); return saved(1);
    case 214: textIn(dev->head.name, sizeof dev->head.name); return saved(65);
    case 215: dev->head.displayEnable = u8(); return saved(1);
    case 216: dev->refresh = u8(); return 1;
    case 217:
        // Channel k only, or back to the rotation.
        dev->fixedItem = u8() != 0 ? static_cast<uint8_t>(k + 1) : 0;
        return saved(1);
    case 219: {
        // The new count must be stored before the load, which sizes the list from it and reads the
        // items from the device file with the lock released.
        dev->head.itemCount = u8();
        AppLockReleased released(this);
        LoadDisplayItems(static_cast<uint8_t>(d));
        Saved();
        return 1;
    }
    default:
        break;
    }
    if (array >= 220 && array <= 251) {
        if (k >= dev->items.size())
            return 0;
        ZpnDisplayItem& it = dev->items[k];
        switch ((array - 220) % 4) {
        case 0: it.seconds = u8(); return saved(1);
        case 1:
        case 2: {
            char t[14] = {};
            textIn(t, 14);
            std::memcpy((array - 220) % 4 == 1 ? it.text1 : it.text2, t, 14);
            return saved(65);
        }
        default: {
            char t[65] = {};
            textIn(t, 65);
            int w = 0, p = 0;
            char sep = 0;
            // Expects two numbers with one character between them: "8.2" gives width 8 and
            // precision 2. A lone "8" matches one field and is refused, as are values that do not
            // fit into a byte.
            if (std::sscanf(t, "%d%c%d", &w, &sep, &p) != 3 || w < 0 || w > 255 || p < 0 || p > 255)
                return 0;
            it.width = static_cast<uint8_t>(w);
            it.precision = static_cast<uint8_t>(p);
            return saved(65);
        }
        }
    }
    *handled = false;
    return 0;
}

void CzpnApp::Saved()
{
    // Hands saving to the configuration service, so register access does not wait here for files
    // while it holds the lock.
    ScheduleWriteCfg(this, 250);
}

void CzpnApp::SetBaudSettleMs(uint32_t ms)
{
    g_baudSettleMs.store(ms);
}

void CzpnApp::SetTickSource(uint32_t (*tick)())
{
    g_tick.store(tick);
}

// Places a small block file in the folder of the port owner's protocol that points to this app's
// register 254.0, through which the owner can fetch this app's requests. With no owner, or when
// this app is the owner itself, no file is written and an earlier one is removed.
void CzpnApp::UpdatePortOwnerBlock()
{
    // Both names are copied while the lock is still held; the owner lookup and the file work below
    // run without it.
    const std::string name = m_portOwner;
    const std::string old = m_blockFile;
    char file[32];
    std::snprintf(file, sizeof file, "\\ZPNIFC%d-%d.MRB", GetAppNo(), m_instance + 1);
    const MrbHeader h = MrbPointerHeader(Own(254, 0));
    std::string path;
    AppLockReleased released(this);
    const uint8_t owner = IsPortNone(name.c_str()) ? 0 : FindPortOwner(name.c_str());
    if (owner != 0 && owner != GetAppNo()) {
        PinnedApp app(owner);
        if (auto* comm = dynamic_cast<CcommApp*>(app.get())) {
            std::string folder;
            if (std::shared_ptr<CProtocol> p = comm->GetProtocol()) {
                char text[65] = {};
                if (p->RegisterGet(3, 0, text, RegAccess(sizeof text)) > 0) {
                    text[64] = 0;
                    folder = MbFolderName(text);
                }
            }
            // The protocol's own folder setting comes first, and the default folder is used when
            // it gives none.
            if (folder.empty())
                folder = MbDefaultFolder(comm);
            if (!folder.empty())
                path = folder + file;
        }
    }
    // Removed just when the place has changed, so a former owner does not keep a pointer to this
    // app.
    if (!old.empty() && old != path && FileExists(old.c_str()))
        FileDelete(old.c_str());
    // After a failed write the path is cleared, so m_blockFile does not name a file that was not
    // written.
    if (!path.empty() && !WriteMrbFile(path.c_str(), h, nullptr, 0))
        path.clear();
    AppLockHold lock(this);
    m_blockFile = path;
}
