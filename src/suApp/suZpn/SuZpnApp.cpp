/*
 * Shows each transmitter's channels in units chosen apart from those the transmitter reports. A
 * received pressure is first brought to kPa by the device's units flag and then multiplied by the
 * factor of the chosen code; a temperature is passed through or converted. The chosen codes sit in
 * selectedUnits of the device record, are replaced from a three-byte file on loading and change
 * through the write hook, which protects channels a meter run reads. File work and reads of other
 * apps' registers are done with the app lock released.
 */
#include "suApp/suZpn/SuZpnApp.h"

#include <cstdio>
#include <cstring>

#include "commApp/CommLock.h"
#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxFile/qxFile.h"
#include "qxCommon/UnitConstants.h"

namespace {

constexpr int kPartNumber = 2101045;
constexpr int kPartRevision = 7;
constexpr uint8_t kCheckedArray = 252;
constexpr uint8_t kPushArray = 253;
constexpr uint8_t kValueArray = 205;
constexpr uint8_t kPressureCodes = 11;

// 1 kPa in each pressure unit code.
constexpr float kKpaFactor[kPressureCodes] = {1.0f,      4.018647f, 10.0f,    0.296134f, 0.1450377f, 0.01f,
                                              7.521806f, 20.88543f, 0.001f,   1000.0f,   0.01019716f};

}  // namespace

float SuZpnKpaFactor(uint8_t code)
{
    return code < kPressureCodes ? kKpaFactor[code] : 0.0f;
}

float SuZpnConvertChannelValue(bool usUnits, uint8_t unit, int channel, float v)
{
    switch (channel) {
    // A US device sends DP in inH2O, a metric one in mbar. 100 inH2O become 24.884 kPa, and code 4
    // makes 24.884 x 0.1450377 = 3.609 psi of them.
    case 0: return v * (usUnits ? 0.2488435f : 0.1f) * SuZpnKpaFactor(unit);
    case 1: return v * (usUnits ? kKPaPerPsiF : 100.0f) * SuZpnKpaFactor(unit);
    case 2: {
        // The only temperature codes are 0 (degC) and 1 (degF), so a code other than the device's
        // own means the other scale: 212 degF give 117.778 - 17.778 = 100 degC.
        const uint8_t own = usUnits ? 1 : 0;
        if (unit == own)
            return v;
        return usUnits ? v * 0.5555556f + -17.777779f : v * 1.8f + 32.0f;
    }
    default: return 0.0f;
    }
}

CqxBaseApp* CreateSuZpnApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new CsuZpnApp(slot, rowText65, options65);
}

CsuZpnApp::CsuZpnApp(uint8_t slot, char* rowText65, char* options65) : CzpnApp(slot, rowText65, options65) {}

CsuZpnApp::~CsuZpnApp() = default;

int CsuZpnApp::GetPartNumber(char* out65)
{
    if (out65 == nullptr)
        return 0;
    return std::snprintf(out65, 65, "%07d-%03d", kPartNumber, kPartRevision);
}

float CsuZpnApp::ConvertUnits(const ZpnDevice& dev, int channel, float value)
{
    if (channel < 0 || channel > 2)
        return 0.0f;
    return SuZpnConvertChannelValue(dev.head.unitsFlag != 0, dev.selectedUnits[channel], channel, value);
}

void CsuZpnApp::SetupDeviceHook(ZpnDevice& dev)
{
    dev.selectedUnits[0] = 1;  // inH2O
    dev.selectedUnits[1] = 4;  // psia
    dev.selectedUnits[2] = 1;  // degF
}

std::string CsuZpnApp::UnitFilePath(uint8_t d) const
{
    char name[24];
    std::snprintf(name, sizeof name, "\\SUZPN%d.CFG", d + 1);
    return MakeAppPath(name);
}

void CsuZpnApp::LoadDeviceConfig(uint8_t d)
{
    CzpnApp::LoadDeviceConfig(d);
    const std::string path = UnitFilePath(d);
    if (path.empty())
        return;
    uint8_t units[3];
    bool read;
    {
        AppLockReleased released(this);
        // A file that is missing, of another length or not read whole leaves the codes already in
        // the record.
        read = FileExists(path.c_str()) && FileGetSize(path.c_str()) == sizeof units &&
               FileRead(path.c_str(), units, sizeof units, 0) == sizeof units;
    }
    if (!read)
        return;
    AppLockHold lock(this);
    if (ZpnDevice* dev = DeviceRecord(d))
        std::memcpy(dev->selectedUnits, units, sizeof units);
}

void CsuZpnApp::SaveDeviceConfig(uint8_t d)
{
    CzpnApp::SaveDeviceConfig(d);
    uint8_t units[3];
    {
        AppLockHold lock(this);
        ZpnDevice* dev = DeviceRecord(d);
        if (dev == nullptr)
            return;
        // The codes are copied under the lock, so the file gets one consistent set although the
        // lock is released while it is written.
        std::memcpy(units, dev->selectedUnits, sizeof units);
    }
    const std::string path = UnitFilePath(d);
    if (path.empty())
        return;
    AppLockReleased released(this);
    // A file that cannot be written keeps the previous units at the next start.
    FileWriteAtomic(path.c_str(), units, sizeof units);
}

int CsuZpnApp::RegisterType(uint8_t array, uint16_t index)
{
    return array == kCheckedArray || array == kPushArray ? RegTypeUCHAR : CzpnApp::RegisterType(array, index);
}

int CsuZpnApp::ReadHook(uint8_t array, uint16_t index, void* out)
{
    if (array != kCheckedArray || out == nullptr)
        return 0;
    const ZpnDevice* dev = DeviceRecord(index / 3u);
    const uint8_t v = dev != nullptr ? dev->selectedUnits[index % 3u] : uint8_t{0};
    std::memcpy(out, &v, 1);
    return 1;
}

int CsuZpnApp::WriteHook(uint8_t array, uint16_t index, const void* in, int noCheck)
{
    if (in == nullptr)
        return 0;
    (void)array;
    const uint32_t d = index / 3u;
    const int channel = static_cast<int>(index % 3u);
    uint8_t v;
    std::memcpy(&v, in, 1);
    if (d >= DeviceCount())
        return 1;
    // This limit holds for unchecked writes too. A refused write returns 1 like an accepted one
    // and keeps the old code, so only reading back shows the difference.
    if (channel == 2 && v > 1)
        return 1;
    if (noCheck == 0) {
        // A code outside the pressure table would show every value as 0.0
        // with good status.
        if (channel < 2 && v >= kPressureCodes)
            return 1;
        // The meter runs' registers are read with this app's lock released:
        // a meter run pushing its units holds its own lock while it writes
        // 253 here.
        const uint16_t k = channel == 1 ? 0 : channel == 0 ? 1 : 2;
        // A run names its inputs in the order SP 4.0, DP 4.1, temperature 4.2, so k swaps channels
        // 0 and 1. Index 3 is the DP of transmitter 1: it is in use when some run's 4.1 holds this
        // app's 205.3.
        bool used;
        {
            AppLockReleased released(this);
            used = IsChannelUsedByMeterRun(k, index);
        }
        if (used)
            return 1;
    }
    if (ZpnDevice* dev = DeviceRecord(d))
        dev->selectedUnits[channel] = v;
    return 1;
}

bool CsuZpnApp::IsChannelUsedByMeterRun(uint16_t k, uint16_t index)
{
    const Register own{GetAppNo(), kValueArray, index};
    const uint8_t n = CountMeasurementApps();
    for (uint8_t i = 0; i < n; ++i) {
        const uint8_t slot = FindMeasurementAppSlot(i);
        Register ref{};
        // An app whose register cannot be read whole counts as not using the channel.
        if (AppRegisterGet(slot, 4, k, &ref, sizeof ref) != sizeof ref)
            continue;
        if (ref.app == own.app && ref.array == own.array && ref.index == own.index)
            return true;
    }
    return false;
}
