/*
 * Serves meter runs to Modbus hosts as register arrays 100 to 166, one table entry per bound
 * meter. RegisterGet and RegisterSet try these arrays first and pass to CcommApp what returns 0; a
 * successful write saves the configuration. The app lock guards the device and capture tables but
 * is released for files and for other apps' registers, so a device number has to be checked again
 * after such a call. Initialize loads the settings, then builds the device table from its files,
 * sets up the protocol and finally saves.
 */
#include "tubeApp/enronIfcApp/EnronIfcApp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "commApp/CommLock.h"
#include "commApp/Protocol/Protocol.h"
#include "commApp/Protocol/mbProtocol/MbFiles.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/FileHeaders.h"
#include "qxBaseApp/qxRegister.h"
#include "qxFile/qxFile.h"
#include "tubeApp/tubeApp/tubeApp.h"

namespace {

constexpr uint32_t kPartNumber = 2105105;
constexpr uint32_t kRevision = 1;
// Identification of the device records (hosts only show it).
constexpr float kModelCode = 105.0f;
constexpr uint8_t kCreatedFlags = 0x40;
constexpr uint8_t kDefaultPriority = 27;
constexpr uint8_t kDefaultOption = 33;

// Map files of one device, with the device number in place of %d. SetDeviceCount goes through this
// list to delete the files of removed devices, so a new kind of map belongs here too.
const char* const kMapFiles[7] = {"\\Daily-%d.MRM",   "\\Hourly-%d.MRM",  "\\Event-%d.MRM", "\\B1001-%d.MRM",
                                  "\\I325001-%d.MRM", "\\I163001-%d.MRM", "\\F7001-%d.MRM"};

void DeleteIfExists(const std::string& path)
{
    if (!path.empty() && FileExists(path.c_str()))
        FileDelete(path.c_str());
}

}  // namespace

CqxBaseApp* CreateEnronIfcApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CEnronIfcApp(slot, rowText65, options65);
}

CEnronIfcApp::CEnronIfcApp(uint8_t slot, char* rowText65, char* options65)
    : CcommApp(slot, rowText65, options65, DerivedCommApp{})
{
    m_type = kEnronIfcType;
    m_version = kEnronIfcVersion;
    // The instance number has to be assigned before MakeAppDir, which receives it.
    AssignInstance();
    m_configFile = "\\EnronIfcApp.cfg";
    if (m_appDir == nullptr)
        MakeAppDir("EnronIfcApp", m_instance, rowText65);
    m_enronCfgPath = MakeAppPath("\\EnronIfcCfg.cfg");
}

CEnronIfcApp::~CEnronIfcApp()
{
    AppLockHold lock(this);
    m_devices.clear();
}

int CEnronIfcApp::GetPartNumber(char* out65)
{
    return FormatPartNumber(out65, kPartNumber, kRevision);
}

// ---- Configuration -------------------------------------------------------------------------

bool CEnronIfcApp::ReadEnronConfig(OSAL_FILE file)
{
    EnronCfg c{};
    uint32_t n = 0;
    if (!m_enronCfgPath.empty() && FileExists(m_enronCfgPath.c_str()))
        n = FileRead(m_enronCfgPath.c_str(), &c, sizeof c, 0);
    else if (FileHandleValid(file))
        n = FileRead(file, &c, sizeof c, kEnronOldCfgOffset);
    // Two bytes or fewer are not enough for the settings. The caller then treats the app as not
    // configured.
    if (n <= 2)
        return false;
    AppLockHold lock(this);
    m_deviceCount = c.deviceCount;
    m_eventMode = c.eventMode;
    return true;
}

bool CEnronIfcApp::WriteEnronConfig(OSAL_FILE)
{
    // The values are copied under the lock and written from the copy, so the file work can run
    // with the lock released.
    EnronCfg c{};
    {
        AppLockHold lock(this);
        c.deviceCount = m_deviceCount;
        c.eventMode = m_eventMode;
    }
    if (m_enronCfgPath.empty())
        return false;
    AppLockReleased released(this);
    OSAL_FILE f = FileCreate(m_enronCfgPath.c_str(), kFileAttrNormal);
    if (!FileHandleValid(f))
        return false;
    const bool ok = FileWrite(f, &c, sizeof c, 0) == sizeof c;
    return FileClose(f) && ok;
}

bool CEnronIfcApp::LoadAppConfig()
{
    OSAL_FILE f = OpenAppConfigFile();
    if (!FileHandleValid(f))
        return false;
    // The app configuration has to open even when the settings come from their own file; without
    // it the app starts with defaults.
    const bool ok = ReadEnronConfig(f);
    FileClose(f);
    return ok;
}

void CEnronIfcApp::WriteConfig()
{
    {
        AppLockHold lock(this);
        m_configChanged = 1;
    }
    CcommApp::WriteConfig();
    WriteEnronConfig(OSAL_INVALID_FILE);
    uint8_t count = 0;
    {
        AppLockHold lock(this);
        count = static_cast<uint8_t>(m_devices.size());
    }
    // The table may shrink during this loop; SaveDevice checks each number itself and skips one
    // that is gone.
    for (uint8_t d = 0; d < count; ++d)
        SaveDevice(d);
}

void CEnronIfcApp::SaveDevice(uint8_t d)
{
    EnronDeviceRecord copy{};
    {
        AppLockHold lock(this);
        if (d >= m_devices.size())
            return;
        // The record is copied so that the file gets one consistent state while others may change
        // the table.
        copy = m_devices[d];
    }
    const std::string path = DevicePath(kEnronDeviceFile, d);
    if (path.empty())
        return;
    AppLockReleased released(this);
    FileWriteAtomic(path.c_str(), &copy, kEnronDeviceFileBytes);
}

std::string CEnronIfcApp::DevicePath(const char* pattern, uint8_t d) const
{
    return MakeAppPath(EnronNumbered(pattern, d).c_str());
}

// Brings the app up from its files or, without them, from defaults: Modbus ASCII, 7 data bits, no
// port and one device.
void CEnronIfcApp::Initialize()
{
    bool loaded = LoadAppConfig();
    uint8_t code = ProtocolModbusSlaveAscii;
    {
        AppLockHold lock(this);
        CommSettings& s = Settings();
        if (!loaded) {
            std::memset(&s, 0, sizeof s);
            std::snprintf(s.portName, sizeof s.portName, "None");
            s.protocol = ProtocolModbusSlaveAscii;
            s.baudCode = 3;
            s.dataBits = 7;
            s.parity = 1;
            s.stopBits = 1;
            s.interfaceMode = 1;
            s.timeoutMs = 100;
            s.priority = kDefaultPriority;
            s.option = kDefaultOption;
            m_deviceCount = 1;
        } else if (s.priority > 29) {
            // Loaded priorities above 29 are out of range and fall back to 27.
            s.priority = kDefaultPriority;
        }
        s.constant4 = 4;
        s.constant9 = 9;
        code = s.protocol;
    }
    // A loaded count above the limit becomes 1. SetDeviceCount would ignore it and leave the
    // device table empty.
    SetDeviceCount(DeviceCount() > kEnronMaxDevices ? 1 : DeviceCount());
    SetProtocol(code, OSAL_INVALID_FILE);
    // The protocol's own defaults can be set only once SetProtocol has run, and must not overwrite
    // loaded settings.
    if (!loaded)
        SetFreshProtocolDefaults(5, 0);
    // Saving at once also moves settings found at the old place into their own file.
    WriteConfig();
    CcommApp::Initialize();
}

bool CEnronIfcApp::SetProtocol(uint8_t code, OSAL_FILE configFile)
{
    // This app answers hosts, so just the three Modbus slave protocols are accepted; another code
    // becomes ASCII.
    if (code != ProtocolModbusSlaveAscii && code != ProtocolModbusSlaveRtu && code != ProtocolModbusTcpServer)
        code = ProtocolModbusSlaveAscii;
    return ChangeProtocolKeepingSettings(code, configFile);
}

std::string CEnronIfcApp::MapFolder()
{
    std::shared_ptr<CProtocol> p = GetProtocol();
    char folder[65] = {};
    // The protocol may name its own folder. The buffer is terminated by hand because a full-length
    // reply need not end with a zero; an empty or unusable name leads to the default folder.
    if (p && p->RegisterGet(3, 0, folder, RegAccess(sizeof folder)) > 0) {
        folder[64] = 0;
        const std::string f = MbFolderName(folder);
        if (!f.empty())
            return f;
    }
    return MbDefaultFolder(this);
}

// ---- Device table ----------------------------------------------------------------------------

uint8_t CEnronIfcApp::DeviceCount()
{
    AppLockHold lock(this);
    return m_deviceCount;
}

EnronDeviceRecord CEnronIfcApp::Device(uint8_t d)
{
    AppLockHold lock(this);
    return d < m_devices.size() ? m_devices[d] : EnronDeviceRecord{};
}

// Rebuilds the whole table, also when the count stays the same: records are cleared and loaded
// again from the device files. Changes that were not saved are lost, and capture positions become
// unknown.
void CEnronIfcApp::SetDeviceCount(uint8_t n)
{
    if (n > kEnronMaxDevices)
        return;
    uint8_t old = 0;
    {
        AppLockHold lock(this);
        old = static_cast<uint8_t>(m_devices.size());
        m_devices.assign(n, EnronDeviceRecord{});
        m_capture.assign(n, Capture{});
        m_deviceCount = n;
    }
    // Shrinking deletes the files of the devices that drop out: from 4 to 2, those of devices 2
    // and 3. A count of 0 deletes nothing, so the devices come back when the count is raised
    // again.
    if (n != 0 && n < old) {
        const std::string folder = MapFolder();
        AppLockReleased released(this);
        for (uint8_t d = n; d < old; ++d) {
            for (const char* m : kMapFiles)
                DeleteIfExists(folder + EnronNumbered(m, d));
            DeleteIfExists(DevicePath(kEnronEventLogFile, d));
            DeleteIfExists(DevicePath(kEnronEventMapFile, d));
            DeleteIfExists(DevicePath(kEnronDeviceFile, d));
        }
    }
    char part[65] = {};
    OtherGet(0, 0, 1, part, sizeof part);
    part[64] = 0;
    float number = 0.0f;
    float revision = 0.0f;
    // The first seven characters are the number and the revision starts at the ninth. A text such
    // as 2105105-001 gives 2105105 and 1; text that does not parse gives 0.
    if (std::sscanf(part, "%7f", &number) != 1)
        number = 0.0f;
    if (std::strlen(part) <= 8 || std::sscanf(part + 8, "%3f", &revision) != 1)
        revision = 0.0f;
    for (uint8_t d = 0; d < n; ++d) {
        // Defaults are filled in first and the file is read over them, so a device without a file,
        // or with a short one, keeps defaults for the rest.
        EnronDeviceRecord r{};
        std::snprintf(r.name, sizeof r.name, "EnronIfcDev %d", d + 1);
        r.statusFlags = kCreatedFlags;
        r.modelCode = kModelCode;
        std::memcpy(r.systemPart, part, sizeof r.systemPart);
        r.partNumber = number;
        r.revision = revision;
        const std::string path = DevicePath(kEnronDeviceFile, d);
        {
            AppLockReleased released(this);
            if (!path.empty() && FileExists(path.c_str()))
                FileRead(path.c_str(), &r, kEnronDeviceFileBytes, 0);
        }
        // The file has just overwritten both texts, so their terminators are set again.
        r.name[sizeof r.name - 1] = 0;
        r.systemPart[sizeof r.systemPart - 1] = 0;
        {
            AppLockHold lock(this);
            // The lock was free during the file read, and another call may have made the table
            // smaller.
            if (d >= m_devices.size())
                break;
            m_devices[d] = r;
        }
        WriteArchiveMaps(d);
    }
}

// Returns the app type of the bound meter, or 255 when the device is missing, unbound or bound to
// an app that is not a meter run.
uint8_t CEnronIfcApp::MeterType(uint8_t d)
{
    uint8_t app = 0;
    {
        AppLockHold lock(this);
        if (d >= m_devices.size())
            return 255;
        app = m_devices[d].meterApp;
    }
    if (app == 0)
        return 255;
    // The pin keeps the app in place while its class is tested.
    PinnedApp pinned(app);
    if (!pinned || dynamic_cast<CtubeApp*>(pinned.get()) == nullptr)
        return 255;
    return GetAppType(app);
}

uint8_t CEnronIfcApp::DeviceClass(uint8_t d)
{
    const uint8_t type = MeterType(d);
    return type == 255 ? uint8_t{kEnronClassNone} : EnronMeterClassOf(type);
}

int CEnronIfcApp::OtherGet(uint8_t app, uint8_t array, uint16_t index, void* out, uint32_t capacity)
{
    // Another app's register code must not run under this app's lock, since it may take locks of
    // its own. Callers have to expect changed tables afterwards.
    AppLockReleased released(this);
    return AppRegisterGet(app, array, index, out, capacity);
}

int CEnronIfcApp::OtherSet(uint8_t app, uint8_t array, uint16_t index, const void* in, uint32_t length)
{
    AppLockReleased released(this);
    return AppRegisterSet(app, array, index, in, length);
}

int CEnronIfcApp::MeterGet(uint8_t d, uint8_t array, uint16_t index, void* out, uint32_t capacity)
{
    // An unsupported meter is treated like no meter, so its registers are not touched.
    if (DeviceClass(d) == kEnronClassNone)
        return 0;
    uint8_t app = 0;
    {
        AppLockHold lock(this);
        if (d >= m_devices.size())
            return 0;
        app = m_devices[d].meterApp;
    }
    return OtherGet(app, array, index, out, capacity);
}

int CEnronIfcApp::MeterSet(uint8_t d, uint8_t array, uint16_t index, const void* in, uint32_t length)
{
    if (DeviceClass(d) == kEnronClassNone)
        return 0;
    uint8_t app = 0;
    {
        AppLockHold lock(this);
        if (d >= m_devices.size())
            return 0;
        app = m_devices[d].meterApp;
    }
    return OtherSet(app, array, index, in, length);
}

template <typename T>
bool CEnronIfcApp::MeterValue(uint8_t d, uint8_t array, uint16_t index, T* out)
{
    // The value goes through a buffer because the register's size may differ from T. A one-byte
    // register read as uint16_t has its second byte zero, and a longer one is cut to the size of
    // T.
    uint8_t buf[kRegValueMax] = {};
    const int n = MeterGet(d, array, index, buf, sizeof buf);
    *out = T{};
    if (n <= 0)
        return false;
    std::memcpy(out, buf, std::min<size_t>(sizeof(T), static_cast<size_t>(n)));
    return true;
}
// The template is defined in this source file, so types used elsewhere need an instantiation here.
// uint16_t and float are instantiated by the two methods below.
template bool CEnronIfcApp::MeterValue<uint8_t>(uint8_t, uint8_t, uint16_t, uint8_t*);
template bool CEnronIfcApp::MeterValue<uint32_t>(uint8_t, uint8_t, uint16_t, uint32_t*);

uint16_t CEnronIfcApp::MeterU16(uint8_t d, uint8_t array, uint16_t index)
{
    uint16_t v = 0;
    MeterValue(d, array, index, &v);
    // A failed read and a true 0 look the same to the caller.
    return v;
}

float CEnronIfcApp::MeterFloat(uint8_t d, uint8_t array, uint16_t index)
{
    float v = 0;
    MeterValue(d, array, index, &v);
    return v;
}

// Ties a device to a meter app; app 0 unbinds it. An unsupported app is stored as well, but
// DeviceClass then reports none and reads return 0.
bool CEnronIfcApp::BindDevice(uint8_t d, uint8_t app)
{
    uint8_t current = 0;
    {
        AppLockHold lock(this);
        if (d >= m_devices.size())
            return false;
        current = m_devices[d].meterApp;
    }
    bool supported = false;
    {
        PinnedApp pinned(app);
        supported = app != 0 && pinned && dynamic_cast<CtubeApp*>(pinned.get()) != nullptr &&
                    EnronMeterClassOf(GetAppType(app)) != kEnronClassNone;
    }
    {
        AppLockHold lock(this);
        if (d >= m_devices.size())
            return false;
        m_devices[d].meterApp = app;
    }
    // Binding the same meter again keeps its unread events and its event map. A different
    // supported meter makes both meaningless, so they start over.
    if (app != current && supported) {
        // This must come after meterApp is stored, because ResetRing reads the event sequence
        // through the new binding.
        ResetRing(d);
        {
            AppLockHold lock(this);
            if (d < m_devices.size())
                m_devices[d].meterChanged = 1;
        }
        WriteDefaultEventMap(d, d);
    }
    WriteValueMaps(d);
    return true;
}

// ---- Registers ---------------------------------------------------------------------------------

uint32_t CEnronIfcApp::PerDevice(uint8_t array)
{
    switch (array) {
    case 104: return 7;
    case 105: return 10;
    case 106: return 11;
    case 107: case 108: case 109: case 122: return 1;
    case 110: return 5;
    case 111: return 12;
    case 113: return 6;
    case 114: return 2;
    case 115: case 116: case 117: case 118: case 119: case 120: case 123: return 8;
    case 121: return 500;
    case 124: return 3;
    case 125: case 126: case 127: return 8;
    case 128: return 10;
    case 129: case 130: return 5;
    case 131: return 34;
    case 132: return 6;
    case 133: return 2;
    default: return 0;
    }
}

uint32_t CEnronIfcApp::ArrayCount(uint8_t array) const
{
    switch (array) {
    case 100: case 101: case 102: return 2;
    case 103: return 1;
    case 112: return 12;
    case 134: case 135: case 136: return 0;
    default: break;
    }
    // These arrays stand for one fixed device each and exist whatever the device count is; the
    // read methods reject a device that is not there.
    if (array >= 137 && array <= 166)
        return 1;
    // Three devices give array 105 30 registers, so its indexes run from 0 to 29.
    return PerDevice(array) * m_deviceCount;
}

int CEnronIfcApp::RegisterType(uint8_t array, uint16_t index)
{
    switch (array) {
    case 100: case 103: case 104: case 115: case 116: case 117: case 118: case 119: case 120: case 123:
    case 124:
        return RegTypeUCHAR;
    case 101: case 105: case 110: case 111: case 112: case 113: case 114: case 121: case 122: case 129:
        return RegTypeUINT;
    case 102: case 106: case 125: case 126: case 127: case 130: case 131: case 132:
        return RegTypeFLOAT;
    case 107: case 108: case 109: case 133:
        return RegTypeSTRING;
    case 128:
        return RegTypeULONG;
    default:
        if (array >= 137 && array <= 166)
            return RegTypeSTRING;
        return CcommApp::RegisterType(array, index);
    }
}

// Works out the length a host should expect. For archives it depends on the class of the bound
// meter, for event batches on the number of unread events, so it can change between calls.
int CEnronIfcApp::RegisterSize(uint8_t array, uint16_t index)
{
    int n = 0;
    switch (RegisterType(array, index)) {
    case RegTypeUCHAR: n = array >= 100 && array <= 166 ? 1 : 0; break;
    case RegTypeUINT: n = array >= 100 && array <= 166 ? 2 : 0; break;
    case RegTypeFLOAT: case RegTypeULONG: n = array >= 100 && array <= 166 ? 4 : 0; break;
    default: break;
    }
    // Archive arrays 147 to 156 are daily and 157 to 166 hourly, ten devices each. The remainder
    // gives the device in both: array 158 is 11 % 10, device 1.
    if (array == 107 || array == 108)
        n = static_cast<int>(EnronArchiveRecordSize(DeviceClass(0)));
    else if (array >= 147 && array <= 166)
        n = static_cast<int>(EnronArchiveRecordSize(DeviceClass(static_cast<uint8_t>((array - 147) % 10))));
    else if (array == 109 || (array >= 137 && array <= 146)) {
        const uint8_t d = array == 109 ? 0 : static_cast<uint8_t>(array - 137);
        n = BatchBytes(d);
    }
    // A size of 0, as for an unbound meter or an empty ring, leaves the answer to the base class.
    return n != 0 ? n : CcommApp::RegisterSize(array, index);
}

int CEnronIfcApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (out == nullptr)
        return 0;
    {
        // The lock covers this app's arrays and is given up before the base class is asked.
        AppLockHold lock(this);
        const int n = EnronGet(array, index, out, access);
        if (n != 0)
            return n;
    }
    return CcommApp::RegisterGet(array, index, out, access);
}

int CEnronIfcApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    // EnronSet looks at the first byte without checking the size, so an empty write has to end
    // here.
    if (in == nullptr || access.size == 0)
        return 0;
    AppLockHold lock(this);
    int n = EnronSet(array, index, in, access);
    if (n == 0)
        n = CcommApp::RegisterSet(array, index, in, access);
    // Settings and device records are saved after each accepted write, including one that the base
    // class handled.
    if (n != 0)
        WriteConfig();
    return n;
}

int CEnronIfcApp::EnronGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    // The index is checked against the current device count here, so the narrowing casts below
    // lose nothing.
    if (array < 100 || array > 166 || index >= ArrayCount(array))
        return 0;
    switch (array) {
    case 100: return RegPutValue(out, access, index == 0 ? m_deviceCount : m_eventMode);
    case 101: case 102: return 0;
    case 103: return RegPutValue(out, access, uint8_t{LowSupplyCounting() ? uint8_t{1} : uint8_t{0}});
    case 107: return ReadArchive(static_cast<uint8_t>(index), true, out, access);
    case 108: return ReadArchive(static_cast<uint8_t>(index), false, out, access);
    case 109: return ReadBatch(static_cast<uint8_t>(index), out, access);
    case 133: case 134: case 135: case 136: return 0;
    default: break;
    }
    // The device number is in the array number here: array 139 reads the events of device 2.
    if (array >= 137 && array <= 146)
        return ReadBatch(static_cast<uint8_t>(array - 137), out, access);
    if (array >= 147 && array <= 156)
        return ReadArchive(static_cast<uint8_t>(array - 147), true, out, access);
    if (array >= 157)
        return ReadArchive(static_cast<uint8_t>(array - 157), false, out, access);
    return GetValue(array, index, out, access);
}

int CEnronIfcApp::EnronSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    // The limit is 146, not 166 as for reading, because the archive arrays above it cannot be
    // written.
    if (array < 100 || array > 146 || index >= ArrayCount(array))
        return 0;
    const auto* b = static_cast<const uint8_t*>(in);
    switch (array) {
    case 100:
        if (index == 0) {
            // A count above the limit changes nothing but still counts as written.
            if (b[0] <= kEnronMaxDevices)
                SetDeviceCount(b[0]);
            return 1;
        }
        SetEventMode(b[0]);
        return 1;
    case 101:
        if (index == 0) {
            // The value written is the app number of a meter; this write starts the capture of its
            // new events.
            CaptureEvents(b[0]);
            return access.size >= 2 ? 2 : 1;
        }
        // The query itself is EventRegisterOf: a write cannot answer.
        return access.size >= 3 ? 1 : 0;
    case 102: case 103: case 107: case 108: case 133: case 134: case 135: case 136:
        return 0;
    case 109:
        // Reading the array delivers a batch and writing a nonzero byte to it confirms that batch;
        // zero is accepted without effect.
        if (b[0] != 0)
            Acknowledge(static_cast<uint8_t>(index));
        return 1;
    default: break;
    }
    if (array >= 137 && array <= 146) {
        if (b[0] != 0)
            Acknowledge(static_cast<uint8_t>(array - 137));
        return 1;
    }
    return SetValue(array, index, in, access);
}
