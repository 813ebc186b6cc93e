#include "commApp/CorDataApp/CorDataApp.h"

#include "commApp/CommLock.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "commApp/Protocol/Protocol.h"
#include "commApp/Protocol/mbProtocol/MbCodec.h"
#include "osal/osal_debug.h"
#include "qxCommon/AppLock.h"
#include "osal/osal_time.h"
#include "qxBaseApp/WriteCfgService.h"
#include "qxCommon/TimeUtils.h"
#include "qxFile/qxFile.h"

namespace {

constexpr uint32_t kPartNumber = 2105058;
constexpr uint32_t kRevision = 2;
constexpr uint8_t kRead = 3;
constexpr uint8_t kWrite = 16;
constexpr uint8_t kV = 110;  // values
constexpr uint8_t kW = 108;  // words
constexpr uint32_t kCfgOffsetInCommFile = 231;
constexpr float kLbToKg = 0.453592f;
constexpr uint8_t kUnitsUs[2] = {80, 94};
constexpr uint8_t kUnitsMetric[2] = {73, 92};
// Requests whose control words a re-read of all settings sets.
constexpr uint8_t kRereadRequests[] = {2, 6, 9, 11, 17, 19, 21, 22, 32, 34, 37, 39, 43, 45, 46, 48};

const char* const kUnitText[kCorUnitTexts][2] = {
    {"kg/s", "lbm/s"}, {"kg/m3", "lbm/ft3"}, {"bar", "psia"},
    {"Am3", "lbm"},    {"deg C", "deg F"},   {"pulses/m3", "pulses/ft3"},
};

// By value: the device record is packed, so its fields are never bound to references.
template <typename T>
int PutValue(void* out, const RegAccess& access, T v)
{
    return RegPutValue(out, access, v);
}

void PutText(char* field, size_t size, const char* text)
{
    std::snprintf(field, size, "%s", text);
}

}  // namespace

const CorRequestRow kCorRequestTable[kCorRows] = {
    {0, kRead, 245, 3, kV, {39, 0, 38}},
    {2, kRead, 39, 2, kW, {6, 7}},
    {3, kWrite, 39, 2, kW, {6, 7}},
    {4, kWrite, 509, 1, kV, {31}},
    {5, kWrite, 511, 1, kV, {29}},
    {6, kRead, 155, 5, kV, {20, 22, 21, 23, 19}},
    {7, kWrite, 155, 1, kV, {20}},
    {8, kWrite, 157, 1, kV, {22}},
    {9, kRead, 193, 1, kV, {12}},
    {10, kWrite, 193, 1, kV, {12}},
    {11, kRead, 303, 1, kV, {18}},
    {12, kWrite, 303, 1, kV, {18}},
    {13, kWrite, 515, 1, kV, {35}},
    {14, kWrite, 517, 1, kV, {36}},
    {15, kWrite, 159, 1, kV, {21}},
    {16, kWrite, 161, 1, kV, {23}},
    {17, kRead, 149, 1, kV, {13}},
    {18, kWrite, 149, 1, kV, {13}},
    {19, kRead, 283, 1, kV, {17}},
    {20, kWrite, 283, 1, kV, {17}},
    {21, kRead, 141, 1, kV, {14}},
    {22, kRead, 199, 2, kV, {15, 16}},
    {23, kWrite, 141, 1, kV, {14}},
    {24, kWrite, 199, 1, kV, {15}},
    {25, kWrite, 201, 1, kV, {16}},
    {26, kWrite, 163, 1, kV, {19}},
    {27, kWrite, 513, 1, kV, {34}},
    {28, kWrite, 507, 1, kV, {33}},
    {29, kWrite, 505, 1, kV, {10}},
    {30, kWrite, 503, 1, kV, {28}},
    {31, kWrite, 519, 1, kV, {30}},
    {32, kRead, 407, 2, kV, {9, 10}},
    {33, kWrite, 407, 1, kV, {9}},
    {34, kRead, 189, 1, kV, {8}},
    {35, kWrite, 189, 1, kV, {8}},
    {36, kWrite, 409, 1, kV, {10}},
    {37, kRead, 195, 1, kV, {37}},
    {38, kWrite, 195, 1, kV, {37}},
    {39, kRead, 231, 1, kV, {11}},
    {40, kRead, 279, 1, kV, {5}},
    {41, kWrite, 279, 1, kV, {5}},
    {42, kWrite, 413, 1, kV, {26}},
    {43, kRead, 411, 2, kV, {25, 26}},
    {44, kRead, 411, 1, kV, {25}},
    {45, kRead, 191, 1, kV, {24}},
    {46, kRead, 449, 1, kV, {27}},
    {47, kWrite, 449, 1, kV, {27}},
    {48, kRead, 503, 9, kV, {28, 29, 30, 31, 32, 33, 34, 35, 36}},
    {50, kWrite, 191, 1, kV, {24}},
};

CorDeviceRecord CorDefaultDevice(uint8_t d)
{
    CorDeviceRecord r{};
    std::snprintf(r.name, sizeof r.name, "CORDEV %d", d + 1);
    std::snprintf(r.description, sizeof r.description, "Device %d", d + 1);
    r.bytes[0] = 255;
    r.bytes[1] = 255;
    r.bytes[2] = static_cast<uint8_t>(d + 1);
    r.bytes[3] = 0;
    r.words[CorUnitSystem] = 1;
    r.words[CorFlowEnable] = 1;
    r.words[CorFailureLimit] = 7;
    r.result = 255;
    return r;
}

void CorProcessMassFlow(CorDeviceRecord* dev, float m)
{
    const bool us = dev->words[CorUnitSystem] != 0;
    dev->words[CorReverseFlow] = m < 0.0f ? 1 : 0;
    if (dev->words[CorFlowEnable] == 0) {
        dev->values[0] = dev->values[1] = dev->values[2] = 0.0f;
        return;
    }
    dev->values[0] = m;
    float forward = 0.0f, reverse = 0.0f;
    if (m < 0.0f)
        reverse = -m;
    else
        forward = m;
    if (us) {
        dev->values[7] = forward;
        dev->values[43] = reverse;
        forward *= kLbToKg;
        reverse *= kLbToKg;
    }
    dev->values[1] = forward;
    dev->values[2] = reverse;
}

CqxBaseApp* CreateCorDataApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CCorDataApp(slot, rowText65, options65);
}

CCorDataApp::CCorDataApp(uint8_t slot, char* rowText65, char* options65)
    : CcommApp(slot, rowText65, options65, DerivedCommApp{})
{
    m_type = kCorDataType;
    m_version = kCorDataVersion;
    AssignInstance();
    m_configFile = "\\CorData.cfg";
    if (m_appDir == nullptr)
        MakeAppDir("CDI", m_instance, rowText65);
    m_cfgPath = MakeAppPath("\\CorCfg.cfg");
    m_lastResult = 255;
}

CCorDataApp::~CCorDataApp()
{
    AppLockHold lock(this);
    m_devices.clear();
    ReleaseAreas();
}

int CCorDataApp::GetPartNumber(char* out65)
{
    return FormatPartNumber(out65, kPartNumber, kRevision);
}

// ---- Registers ----------------------------------------------------------------------------------

int CCorDataApp::RegisterType(uint8_t array, uint16_t index)
{
    switch (array) {
    case 100: case 106: case 108: case 112: return RegTypeUINT;
    case 101: case 109: return RegTypeULONG;
    case 102: case 110: return RegTypeFLOAT;
    case 103: case 105: case 111: case 113: return RegTypeSTRING;
    case 104: case 107: return RegTypeUCHAR;
    case kCorPointerArray: return RegTypePointer;
    default: return CcommApp::RegisterType(array, index);
    }
}

int CCorDataApp::RegisterSize(uint8_t array, uint16_t index)
{
    switch (array) {
    case 100: case 106: case 108: case 112: return 2;
    case 101: case 109: case 102: case 110: return 4;
    case 103: case 105: case 111: case 113: return 65;
    case 104: case 107: return 1;
    case kCorPointerArray: return static_cast<int>(sizeof(MbhBlockSpec));
    default: return CcommApp::RegisterSize(array, index);
    }
}

int CCorDataApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    AppLockHold lock(this);
    const uint32_t n = static_cast<uint32_t>(m_devices.size());
    switch (array) {
    case 100:
        if (index == 0) return PutValue(out, access, static_cast<uint16_t>(n));
        if (index == 1) return PutValue(out, access, static_cast<uint16_t>(m_lastResult));
        if (index == 2) return PutValue(out, access, m_appWord);
        return 0;
    case 101:
        if (index < 4) return PutValue(out, access, m_counters[index]);
        if (index == 4) return PutValue(out, access, m_hostWord101);
        if (index == 5) return PutValue(out, access, m_writeCount);
        return 0;
    case 102:
        return index == 6 ? PutValue(out, access, m_hostWord102) : 0;
    case 103:
        return index == 0 ? RegPut(out, access, m_cfg.linkName, 65) : 0;
    case 106:
        if (index / kCorControlStride >= n) return 0;
        return PutValue(out, access, m_devices[index / kCorControlStride].control[index % kCorControlStride]);
    case 107:
        if (index / kCorByteCount >= n) return 0;
        return PutValue(out, access, m_devices[index / kCorByteCount].bytes[index % kCorByteCount]);
    case 108: {
        if (index / kCorWordCount >= n) return 0;
        const uint32_t k = index % kCorWordCount;
        // A re-read request reads as done; the failure mode reads as stored.
        const uint16_t v = k == CorRereadAll ? 0 : m_devices[index / kCorWordCount].words[k];
        return PutValue(out, access, v);
    }
    case 109:
        if (index / kCorStatCount >= n) return 0;
        return PutValue(out, access, m_devices[index / kCorStatCount].stats[index % kCorStatCount]);
    case 110:
        if (index / kCorValueCount >= n) return 0;
        return PutValue(out, access, m_devices[index / kCorValueCount].values[index % kCorValueCount]);
    case 111:
        return index < n ? RegPut(out, access, m_devices[index].description, 65) : 0;
    case 112:
        return index < n ? PutValue(out, access, m_devices[index].result) : 0;
    case 113: {
        if (index / kCorUnitTexts >= n) return 0;
        char text[65] = {};
        const bool us = m_devices[index / kCorUnitTexts].words[CorUnitSystem] != 0;
        PutText(text, sizeof text, kUnitText[index % kCorUnitTexts][us ? 1 : 0]);
        return RegPut(out, access, text, sizeof text);
    }
    case kCorPointerArray:
        if (access.FromHost() || index != 0)
            return 0;
        return NextRequest(out, access);
    default:
        break;
    }
    return CcommApp::RegisterGet(array, index, out, access);
}

int CCorDataApp::NextRequest(void* out, const RegAccess& access)
{
    const uint32_t count = static_cast<uint32_t>(m_devices.size());
    for (;;) {
        if (m_pollIndex >= kCorRows * count) {
            m_pollIndex = 0;
            return 0;
        }
        const uint32_t d = m_pollIndex / kCorRows, r = m_pollIndex % kCorRows;
        CorDeviceRecord& dev = m_devices[d];
        if (dev.bytes[3] == 0) {
            m_pollIndex = (d + 1) * kCorRows;
            continue;
        }
        const CorRequestRow& row = kCorRequestTable[r];
        if (r == 0) {
            const uint32_t now = GetSystemSeconds();
            Runtime& rt = m_runtime[d];
            if (IntervalBoundaryPassed(now, rt.lastStatusSecond, 1) || now < rt.lastStatusSecond) {
                dev.control[0] = 1;
                rt.lastStatusSecond = now;
            }
        }
        MbhBlockSpec& s = m_current;
        s = MbhBlockSpec{};
        s.request.kind = kMrbKind;
        s.request.version = kMrbVersion;
        s.request.trigger = MrbTriggerRegister;
        MrbSetTriggerRegister(&s.request,
                              Register{m_appNo, 106, static_cast<uint16_t>(row.n + kCorControlStride * d)});
        s.request.status = Register{m_appNo, 112, static_cast<uint16_t>(d)};
        s.request.flags = kMrbChain;
        s.request.slave = dev.bytes[2];
        s.request.function = row.function;
        s.request.start = row.reg;  // one-based numbers (the format's bit 6)
        s.request.count = row.count;
        s.request.dataType = row.array == kV ? MrbFloat : MrbU16;
        s.area = m_pollIndex < m_areas.size() ? m_areas[m_pollIndex] : 0;
        ++m_pollIndex;
        return RegPutValue(out, access, s);
    }
}

int CCorDataApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (array < 100 || (array > 113 && array != kCorPointerArray)) {
        const int r = CcommApp::RegisterSet(array, index, in, access);
        if (r > 0 && !ScheduleWriteCfg(this, 250))
            PrintDebugString("Failed to schedule write\n");
        return r;
    }
    int taken = 0;
    bool configWrite = true;
    {
        AppLockHold lock(this);
        const uint32_t n = static_cast<uint32_t>(m_devices.size());
        const uint32_t size = access.size;
        auto u8 = [&] { return ValueAt<uint8_t>(in); };
        auto u16 = [&] { return size >= 2 ? ValueAt<uint16_t>(in) : static_cast<uint16_t>(u8()); };
        auto u32 = [&] { return size >= 4 ? ValueAt<uint32_t>(in) : static_cast<uint32_t>(u16()); };
        switch (array) {
        case 100:
            if (index == 0) {
                BuildDevices(static_cast<uint8_t>(u16()));
                m_cfgDirty = true;
                taken = 2;
            } else if (index == 2) {
                m_appWord = u16();
                m_cfgDirty = true;
                taken = 2;
            }
            break;
        case 101:
            if (index <= 4) {
                (index < 4 ? m_counters[index] : m_hostWord101) = u32();
                m_cfgDirty = true;
                taken = 4;
            }
            break;
        case 102:
            if (index == 6) {
                m_hostWord102 = u32();
                m_cfgDirty = true;
                taken = 4;
            }
            break;
        case 103:
            if (index == 0) {
                char text[65] = {};
                std::memcpy(text, in, std::min<uint32_t>(size, 64));
                PutText(m_cfg.linkName, sizeof m_cfg.linkName, text[0] != 0 ? text : "None");
                m_cfgDirty = true;
                taken = 65;
            }
            break;
        case 106:
            if (index / kCorControlStride < n) {
                m_devices[index / kCorControlStride].control[index % kCorControlStride] = u16();
                configWrite = false;
                taken = 2;
            }
            break;
        case 107:
            if (index / kCorByteCount < n) {
                CorDeviceRecord& dev = m_devices[index / kCorByteCount];
                dev.bytes[index % kCorByteCount] = u8();
                dev.dirty = 1;
                taken = 1;
            }
            break;
        case 108:
            if (index / kCorWordCount < n) {
                const uint8_t d = static_cast<uint8_t>(index / kCorWordCount);
                const uint32_t k = index % kCorWordCount;
                CorDeviceRecord& dev = m_devices[d];
                const uint16_t v = u16();
                if (k == CorRereadAll) {
                    if (v == 1)
                        for (uint8_t q : kRereadRequests)
                            dev.control[q] = 1;
                } else if (k == CorFailureLimit) {
                    dev.words[k] = static_cast<uint8_t>(v);
                } else {
                    dev.words[k] = v;
                }
                if (k == CorUnitSystem)
                    SelectUnits(d, true);
                else if (k == CorReadMassUnit || k == CorReadDensityUnit)
                    SelectUnits(d, false);
                dev.dirty = 1;
                taken = 2;
            }
            break;
        case 109:
            if (index / kCorStatCount < n) {
                m_devices[index / kCorStatCount].stats[index % kCorStatCount] = u32();
                configWrite = false;
                taken = 4;
            }
            break;
        case 110:
            if (index / kCorValueCount < n && size >= 4) {
                CorDeviceRecord& dev = m_devices[index / kCorValueCount];
                const uint32_t k = index % kCorValueCount;
                const float v = ValueAt<float>(in);
                if (k == 0)
                    CorProcessMassFlow(&dev, v);
                else
                    dev.values[k] = v;
                dev.dirty = 1;
                taken = 4;
            }
            break;
        case 111:
            if (index < n) {
                char text[65] = {};
                std::memcpy(text, in, std::min<uint32_t>(size, 64));
                PutText(m_devices[index].description, 65, text);
                if (m_devices[index].description[0] == 0)
                    std::snprintf(m_devices[index].description, 65, "Device %d", index + 1);
                m_devices[index].dirty = 1;
                taken = 65;
            }
            break;
        case 112:
            if (index < n) {
                HandleResult(static_cast<uint8_t>(index), u16());
                m_devices[index].dirty = 1;
                taken = 2;
            }
            break;
        default:
            break;
        }
    }
    if (taken > 0 && configWrite && !ScheduleWriteCfg(this, 250))
        PrintDebugString("Failed to schedule write\n");
    return taken;
}

void CCorDataApp::SelectUnits(uint8_t d, bool always)
{
    CorDeviceRecord& dev = m_devices[d];
    const uint8_t* want = dev.words[CorUnitSystem] != 0 ? kUnitsUs : kUnitsMetric;
    if (!always && dev.words[CorReadMassUnit] == want[0] && dev.words[CorReadDensityUnit] == want[1])
        return;
    dev.words[CorWantMassUnit] = want[0];
    dev.words[CorWantDensityUnit] = want[1];
    dev.control[3] = 1;
}

void CCorDataApp::HandleResult(uint8_t d, uint16_t result)
{
    CorDeviceRecord& dev = m_devices[d];
    Runtime& rt = m_runtime[d];
    uint32_t ms = 0;
    const uint32_t now = GetSystemSeconds(&ms);
    dev.result = result;
    dev.stats[CorStatResults] += 1;
    dev.stats[CorStatResults2] += 1;
    if (now != rt.lastResultSecond) {
        dev.stats[CorStatSeconds] += 1;
        dev.stats[CorStatSecondMs] = OSAL_get_time_ms();
        rt.lastResultSecond = now;
    }
    if (result == 0) {
        dev.stats[CorStatConsecutive] = 0;
        dev.words[CorCommFailed] = 0;
        dev.stats[CorStatStatus] &= ~kCorCommFailedBit;
        dev.stats[CorStatSuccesses] += 1;
    } else {
        dev.stats[CorStatFailures] += 1;
        dev.stats[CorStatFailures2] += 1;
        dev.stats[CorStatFailures3] += 1;
        dev.stats[CorStatConsecutive] += 1;
        if (dev.stats[CorStatConsecutive] >= static_cast<uint8_t>(dev.words[CorFailureLimit])) {
            dev.words[CorCommFailed] = 1;
            dev.stats[CorStatStatus] |= kCorCommFailedBit;
            if (dev.words[CorFailureMode] == 1) {
                float substitute = dev.values[44];
                if (substitute < 0.0f)
                    dev.values[44] = substitute = -substitute;
                CorProcessMassFlow(&dev, dev.values[0] < 0.0f ? -substitute : substitute);
            }
        }
    }
    m_lastResult = static_cast<uint8_t>(result);
    m_counters[0] += 1;
    m_counters[2] += 1;
    if (result != 0) {
        m_counters[1] += 1;
        m_counters[3] += 1;
    }
    m_prevResultTime = m_lastResultTime;
    m_lastResultTime = now;
}

// ---- Devices ------------------------------------------------------------------------------------

void CCorDataApp::ReleaseAreas()
{
    for (uint32_t h : m_areas)
        MbhAreaRelease(h);
    m_areas.clear();
}

void CCorDataApp::BuildDevices(uint16_t count)
{
    m_devices.clear();
    m_runtime.assign(count, Runtime{});
    for (uint16_t d = 0; d < count; ++d)
        m_devices.push_back(CorDefaultDevice(static_cast<uint8_t>(d)));
    ReleaseAreas();
    for (uint16_t d = 0; d < count; ++d) {
        for (const CorRequestRow& row : kCorRequestTable) {
            Register refs[9] = {};
            const uint16_t stride = row.array == kV ? kCorValueCount : kCorWordCount;
            for (uint8_t i = 0; i < row.count; ++i)
                refs[i] = Register{m_appNo, row.array, static_cast<uint16_t>(stride * d + row.items[i])};
            m_areas.push_back(MbhAreaCreate(refs, row.count * sizeof(Register)));
        }
    }
    m_cfg.deviceCount = count;
    m_pollIndex = 0;
}

std::string CCorDataApp::DevicePath(uint8_t d) const
{
    char name[32];
    std::snprintf(name, sizeof name, "\\CorDev%d.CFG", d + 1);
    return MakeAppPath(name);
}

uint16_t CCorDataApp::DeviceCount()
{
    AppLockHold lock(this);
    return static_cast<uint16_t>(m_devices.size());
}

CorDeviceRecord CCorDataApp::Device(uint8_t d)
{
    AppLockHold lock(this);
    return d < m_devices.size() ? m_devices[d] : CorDeviceRecord{};
}

MbhBlockSpec CCorDataApp::InheritedBlock()
{
    AppLockHold lock(this);
    return m_inherited;
}

// ---- Files and life cycle -----------------------------------------------------------------------

bool CCorDataApp::ReadCorConfig(OSAL_FILE file)
{
    CorCfgRecord c{};
    uint32_t got = 0;
    if (!m_cfgPath.empty() && FileExists(m_cfgPath.c_str()))
        got = FileRead(m_cfgPath.c_str(), &c, sizeof c, 0);
    else if (FileHandleValid(file))
        got = FileRead(file, &c, sizeof c, kCfgOffsetInCommFile);
    if (got <= sizeof c / 2)
        return false;
    c.linkName[sizeof c.linkName - 1] = 0;
    AppLockHold lock(this);
    m_cfg = c;
    return true;
}

bool CCorDataApp::LoadAppConfig()
{
    OSAL_FILE f = OpenAppConfigFile();
    if (!FileHandleValid(f))
        return false;
    const bool ok = ReadCorConfig(f);
    FileClose(f);
    return ok;
}

void CCorDataApp::Initialize()
{
    {
        AppLockHold lock(this);
        m_inherited = MbhPointerSpec(Register{m_appNo, kCorPointerArray, 0});
        m_pollIndex = 0;
    }
    const bool loaded = LoadAppConfig();
    uint8_t code = ProtocolModbusHostRtu;
    {
        AppLockHold lock(this);
        CommSettings& s = Settings();
        if (!loaded) {
            std::memset(&s, 0, sizeof s);
            PutText(s.portName, sizeof s.portName, "None");
            s.protocol = ProtocolModbusHostRtu;
            s.baudCode = 3;
            s.dataBits = 8;
            s.parity = 2;
            s.stopBits = 1;
            s.interfaceMode = 1;
            s.keepLink = 1;
            s.linePowerMode = 2;
            s.timeoutMs = 125;
            s.responseDelayMs = 5;
            s.priority = 27;
            s.option = 33;
            m_cfg = CorCfgRecord{};
            m_cfg.deviceCount = 1;
            m_cfgDirty = true;
        } else if (s.priority > 29) {
            s.priority = 27;
        }
        s.constant4 = 4;
        s.constant9 = 9;
        if (m_cfg.linkName[0] == 0)
            PutText(m_cfg.linkName, sizeof m_cfg.linkName, "None");
        code = s.protocol;
        // A count no register write could make (they take the low byte) is a damaged file.
        if (m_cfg.deviceCount > kCorMaxDevices)
            m_cfg.deviceCount = 1;
        BuildDevices(m_cfg.deviceCount);
    }
    const uint16_t count = DeviceCount();
    for (uint8_t d = 0; d < count; ++d) {
        const std::string path = DevicePath(d);
        CorDeviceRecord r{};
        if (!path.empty() && FileExists(path.c_str()) && FileRead(path.c_str(), &r, sizeof r, 0) == sizeof r) {
            r.name[sizeof r.name - 1] = 0;
            r.description[sizeof r.description - 1] = 0;
            r.dirty = 0;
            AppLockHold lock(this);
            if (d < m_devices.size())
                m_devices[d] = r;
        }
    }
    {
        AppLockHold lock(this);
        for (uint8_t d = 0; d < m_devices.size(); ++d)
            SelectUnits(d, false);
    }
    if (!ScheduleWriteCfg(this, 3000))
        PrintDebugString("Failed to schedule write\n");
    SetProtocol(code, OSAL_INVALID_FILE);
    CcommApp::Initialize();
}

CProtocol* CCorDataApp::CreateProtocol(uint8_t code, OSAL_FILE)
{
    return m_protocolCarry.Create(this, code, m_inherited);
}

bool CCorDataApp::SetProtocol(uint8_t code, OSAL_FILE configFile)
{
    return m_protocolCarry.SetProtocol(this, code, configFile);
}

void CCorDataApp::Stop()
{
    if (GetProtocol())
        ScheduleWriteCfg(this, 0);
    CcommApp::Stop();
}

void CCorDataApp::WriteConfig()
{
    CorCfgRecord cfg{};
    std::vector<CorDeviceRecord> devices;
    bool cfgDirty = false;
    {
        AppLockHold lock(this);
        cfg = m_cfg;
        cfg.deviceCount = static_cast<uint16_t>(m_devices.size());
        cfgDirty = m_cfgDirty;
        m_cfgDirty = false;
        if (cfgDirty)  // "\CorData.cfg" goes with it
            m_configChanged = 1;
        devices = m_devices;
        for (CorDeviceRecord& d : m_devices)
            d.dirty = 0;
    }
    bool wrote = false;
    {
        AppLockReleased released(this);
        if (cfgDirty && !m_cfgPath.empty())
            wrote |= FileWriteAtomic(m_cfgPath.c_str(), &cfg, sizeof cfg);
        for (uint8_t d = 0; d < devices.size(); ++d) {
            if (devices[d].dirty == 0)
                continue;
            CorDeviceRecord r = devices[d];
            r.dirty = 0;
            const std::string path = DevicePath(d);
            if (!path.empty())
                wrote |= FileWriteAtomic(path.c_str(), &r, sizeof r);
        }
    }
    CcommApp::WriteConfig();
    if (std::shared_ptr<CProtocol> p = GetProtocol())
        p->SaveConfig(OSAL_INVALID_FILE);
    if (wrote) {
        AppLockHold lock(this);
        ++m_writeCount;
    }
}
