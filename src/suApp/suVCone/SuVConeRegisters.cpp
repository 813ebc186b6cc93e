// CsuVConeApp: the cone's registers and its host records (80 structure
// descriptor, 81 current values, 82 setup, 90 setup download); everything
// else is the selectable-units orifice run's.
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "qxCommon/AppLock.h"
#include "suApp/SuClassRun.h"
#include "suApp/suVCone/SuVConeApp.h"
#include "tubeApp/aga3/Aga3Method1985.h"

namespace {

using OwnLock = AppLockHold;

constexpr uint8_t kByteArray = 6;
constexpr uint8_t kFloatArray = 7;
constexpr uint8_t kDescriptorArray = 80;
constexpr uint8_t kCurrentValuesArray = 81;
constexpr uint8_t kSetupArray = 82;
constexpr uint8_t kDownloadArray = 90;

// Array 6
constexpr uint16_t kConeType = 4, kPointCount = 5, kEnergyBasis = 14, kTapType = 16;
// Array 7
constexpr uint16_t kFb1985 = 76, kConeRefTemp = 43, kPipeRefTemp = 44, kDpFallback = 78, kFixedReynolds = 79;
constexpr uint16_t kFirstPoint = 81, kLastPoint = 112, kFirstRange = 117, kLastRange = 122, kTableCd = 127;
// Events of the writes.
constexpr uint16_t kEvConeType = 348, kEvPointCount = 300, kEvEnergyBasis = 197, kEvTapType = 190;
constexpr uint16_t kEvConeRef = 114, kEvPipeRef = 113, kEvDpFallback = 249;
constexpr uint16_t kEvFirstReynolds = 317, kEvFirstCoefficient = 301;
constexpr uint16_t kEvRanges[6] = {644, 645, 648, 649, 646, 647};

template <typename T>
void Put(uint8_t* p, size_t offset, T v)
{
    std::memcpy(p + offset, &v, sizeof v);
}

bool IsConeByte(uint16_t index)
{
    return index == kConeType || index == kPointCount || index == kEnergyBasis || index == kTapType;
}

bool IsConeFloat(uint16_t index)
{
    return index == kFb1985 || index == kConeRefTemp || index == kPipeRefTemp || index == kDpFallback ||
           index == kFixedReynolds || (index >= kFirstPoint && index <= kLastPoint) ||
           (index >= kFirstRange && index <= kLastRange) || index == kTableCd;
}

}  // namespace

int CsuVConeApp::RegisterType(uint8_t array, uint16_t index)
{
    switch (array) {
    case kByteArray:
        return IsConeByte(index) ? RegTypeUCHAR : CsuAga3App::RegisterType(array, index);
    case kFloatArray:
        return IsConeFloat(index) ? RegTypeFLOAT : CsuAga3App::RegisterType(array, index);
    case kCurrentValuesArray: case kSetupArray: case kDownloadArray:
        return RegTypeSTRUCT;
    default:
        return CsuAga3App::RegisterType(array, index);
    }
}

int CsuVConeApp::RegisterSize(uint8_t array, uint16_t index)
{
    const bool iso = m_cfg.calc.calcMethod != 2;
    switch (array) {
    case kByteArray:
        return IsConeByte(index) ? 1 : CsuAga3App::RegisterSize(array, index);
    case kFloatArray:
        return IsConeFloat(index) ? 4 : CsuAga3App::RegisterSize(array, index);
    case kDescriptorArray: return static_cast<int>(kSuVConeDescriptorSize);
    case kCurrentValuesArray: return static_cast<int>(kSuVConeCurrentValuesSize);
    case kSetupArray: return static_cast<int>(iso ? kSuVConeSetupSizeIso : kSuVConeSetupSize);
    case kDownloadArray: return iso ? 570 : 557;
    default: return CsuAga3App::RegisterSize(array, index);
    }
}

int CsuVConeApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (out == nullptr)
        return 0;
    auto* bytes = static_cast<uint8_t*>(out);
    switch (array) {
    case kByteArray: case kFloatArray: {
        if (!(array == kByteArray ? IsConeByte(index) : IsConeFloat(index)))
            break;
        OwnLock lock(this);
        return lock ? GetConeRegister(array, index, out, access) : 0;
    }
    case kDescriptorArray: {
        OwnLock lock(this);
        return lock ? BuildConeDescriptor(bytes, access.size) : 0;
    }
    case kCurrentValuesArray: {
        OwnLock lock(this);
        return lock ? BuildConeCurrentValues(bytes, access.size) : 0;
    }
    case kSetupArray: {
        OwnLock lock(this);
        return lock ? BuildConeSetupRecord(bytes, access.size) : 0;
    }
    default:
        break;
    }
    return CsuAga3App::RegisterGet(array, index, out, access);
}

int CsuVConeApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (in == nullptr)
        return 0;
    switch (array) {
    case kDownloadArray: {
        // The own protocol's download hands its buffer by address: only from
        // inside the process. A refused download is answered here (0): the
        // orifice run would read the cone record as a layout of its own.
        QxDownloadRequest d;
        if (!suclassrun::TakeDownloadRequest(in, access, d))
            return 0;
        OwnLock lock(this);
        return lock ? ApplyConeSetupDownload(d.bytes, d.length) : 0;
    }
    case kByteArray: case kFloatArray: {
        if (!(array == kByteArray ? IsConeByte(index) : IsConeFloat(index)))
            break;
        OwnLock lock(this);
        if (!lock)
            return 0;
        const int n = SetConeRegister(array, index, in, access);
        if (n > 0)
            m_configChanged = 1;
        return n;
    }
    default:
        break;
    }
    return CsuAga3App::RegisterSet(array, index, in, access);
}

int CsuVConeApp::GetConeRegister(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (array == kByteArray) {
        uint8_t v = 0;
        switch (index) {
        case kConeType: v = static_cast<uint8_t>(m_table.waferCone); break;
        case kPointCount: v = static_cast<uint8_t>(m_table.count); break;
        case kEnergyBasis: v = m_su.heatingBasis; break;
        case kTapType: v = m_su.tapType; break;
        default: return 0;
        }
        return RegPutValue(out, access, v);
    }
    float v = 0.0f;
    if (index >= kFirstPoint && index <= kLastPoint) {
        const VConePoint& p = m_table.point[(index - kFirstPoint) / 2];
        v = (index - kFirstPoint) % 2 == 0 ? p.reynolds : p.coefficient;
    } else if (index >= kFirstRange && index <= kLastRange) {
        const float ranges[6] = {m_su.spLow, m_su.spHigh, m_su.tLow, m_su.tHigh, m_su.dpLow, m_su.dpHigh};
        v = ranges[index - kFirstRange];
    } else {
        switch (index) {
        case kConeRefTemp: v = m_su.plateRefTemp; break;
        case kPipeRefTemp: v = m_su.pipeRefTemp; break;
        case kDpFallback: v = m_aga3.value755; break;
        case kFixedReynolds: v = m_su.fixedReynolds; break;
        case kTableCd:
            v = m_table.count == 0 ? m_cfg.calc.relativeDensity
                                   : suvcone::InterpolateCalTable(m_table, m_su.fixedReynolds,
                                                                  m_cfg.calc.relativeDensity);
            break;
        case kFb1985: {
            // On the entered diameters in inches; flange taps with bit 6 of 0.6.
            const double toInch = m_coneUnits.dimensionToInch;
            v = aga3::CalcFb1985((m_cfg.calc.options478 & 0x40) == 0, suvcone::Narrow(m_cfg.calc.diameter[1] * toInch),
                           suvcone::Narrow(m_cfg.calc.diameter[0] * toInch));
            break;
        }
        default: return 0;
        }
    }
    return RegPutValue(out, access, v);
}

int CsuVConeApp::SetConeRegister(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (array == kByteArray) {
        if (access.size < 1)
            return 0;
        uint8_t v = ValueAt<uint8_t>(in);
        const auto store = [&](auto& field, uint16_t code) {
            using F = std::remove_reference_t<decltype(field)>;
            const F before = field;
            const F after = static_cast<F>(v);
            field = after;
            if (before != after) {
                const float a = static_cast<float>(before), b = static_cast<float>(after);
                LogRegisterChange(code, &a, &b, 4);
            }
            return 1;
        };
        switch (index) {
        case kConeType: return store(m_table.waferCone, kEvConeType);
        case kPointCount:
            if (v > 16)
                v = 16;
            return store(m_table.count, kEvPointCount);
        case kEnergyBasis:
            m_state.recalcRequest = 1;
            return store(m_su.heatingBasis, kEvEnergyBasis);
        case kTapType:
            m_state.recalcRequest = 1;
            return store(m_su.tapType, kEvTapType);
        default: return 0;
        }
    }
    if (access.size < 4 || index == kTableCd || index == kFb1985)
        return 0;
    const float v = ValueAt<float>(in);
    if (!std::isfinite(v))
        return 0;
    const auto store = [&](float& field, uint16_t code) {
        const float before = field;
        field = v;
        if (before != v && code != 0)
            LogRegisterChange(code, &before, &v, 4);
        return 4;
    };
    if (index >= kFirstPoint && index <= kLastPoint) {
        if (v < 0.0f)
            return 0;
        const int i = (index - kFirstPoint) / 2;
        VConePoint& p = m_table.point[i];
        // Copies: the table is packed.
        float re = p.reynolds, cd = p.coefficient;
        const int n = (index - kFirstPoint) % 2 == 0 ? store(re, static_cast<uint16_t>(kEvFirstReynolds + i))
                                                     : store(cd, static_cast<uint16_t>(kEvFirstCoefficient + i));
        p.reynolds = re;
        p.coefficient = cd;
        return n;
    }
    if (index >= kFirstRange && index <= kLastRange) {
        float* fields[6] = {&m_su.spLow, &m_su.spHigh, &m_su.tLow, &m_su.tHigh, &m_su.dpLow, &m_su.dpHigh};
        const int i = index - kFirstRange;
        if (i >= 4)
            m_state.recalcRequest = 1;
        float f = *fields[i];
        const int n = store(f, kEvRanges[i]);
        *fields[i] = f;
        return n;
    }
    float f;
    int n;
    switch (index) {
    case kConeRefTemp: f = m_su.plateRefTemp; n = store(f, kEvConeRef); m_su.plateRefTemp = f; break;
    case kPipeRefTemp: f = m_su.pipeRefTemp; n = store(f, kEvPipeRef); m_su.pipeRefTemp = f; break;
    case kDpFallback:
        f = m_aga3.value755;
        n = store(f, kEvDpFallback);
        m_aga3.value755 = f;
        m_state.recalcRequest = 1;
        break;
    case kFixedReynolds: f = m_su.fixedReynolds; n = store(f, 0); m_su.fixedReynolds = f; break;
    default: return 0;
    }
    return n;
}

// ---- Records ---------------------------------------------------------------------------------------------

int CsuVConeApp::GetRecordInfo(uint16_t array, uint8_t* out8)
{
    if (out8 == nullptr)
        return 0;
    const uint8_t method = m_cfg.calc.calcMethod;
    uint8_t kind;
    uint16_t size;
    if (array == kCurrentValuesArray || array == 96) {
        kind = 1;
        size = static_cast<uint16_t>(kSuVConeCurrentValuesSize);
    } else if (array == kSetupArray || array == 97) {
        kind = method == 2 ? 2 : 4;
        size = static_cast<uint16_t>(RegisterSize(kSetupArray, 0));
    } else {
        return CsuAga3App::GetRecordInfo(array, out8);
    }
    const uint8_t info[8] = {8, static_cast<uint8_t>(array), kind, method,
                             static_cast<uint8_t>(size & 0xFF), static_cast<uint8_t>(size >> 8), 1, 0};
    std::memcpy(out8, info, sizeof info);
    return 8;
}

int CsuVConeApp::BuildConeDescriptor(uint8_t* out, uint32_t capacity)
{
    const uint8_t method = m_cfg.calc.calcMethod;
    if (out == nullptr || (method != 2 && method != 10))
        return 0;
    // The orifice run's descriptor, built whole in a buffer of the register's
    // size; only what the answer holds goes out, and only when it fits.
    uint8_t d[kSuVConeDescriptorSize] = {};
    const int n = BuildStructureDescriptor(d, sizeof d);
    if (n <= 0 || static_cast<uint32_t>(n) > sizeof d || capacity < static_cast<uint32_t>(n))
        return 0;
    d[5] = method == 2 ? 2 : 4;
    static constexpr uint8_t kTail[20] = {48, 0, 63, 0, 0, 0, 48, 0, 48, 0, '/', 0, ',', 1, 2, 0, 20, 0, 20, 0};
    std::memcpy(d + 119, kTail, sizeof kTail);
    d[133] = static_cast<uint8_t>(method & ~0x08);
    const uint16_t setup = static_cast<uint16_t>(RegisterSize(kSetupArray, 0));
    std::memcpy(d + 81, &kSuVConeCurrentValuesSize, 2);
    std::memcpy(d + 83, &setup, 2);
    std::memcpy(out, d, static_cast<size_t>(n));
    return n;
}

int CsuVConeApp::BuildConeCurrentValues(uint8_t* out, uint32_t capacity)
{
    if (out == nullptr || capacity < kSuVConeCurrentValuesSize)
        return 0;
    if (BuildSuCurrentValuesRecord(out, capacity) != static_cast<int>(kSuVConeCurrentValuesSize))
        return 0;
    // The cone's fields where the orifice run has its factors.
    const float cone[7] = {m_calc.FIp, m_calc.Ev, m_calc.d, m_calc.D, m_calc.baseDensity,
                           m_calc.qm, m_calc.Cd};
    std::memcpy(out + 178, cone, sizeof cone);
    return static_cast<int>(kSuVConeCurrentValuesSize);
}

int CsuVConeApp::BuildConeSetupRecord(uint8_t* out, uint32_t capacity)
{
    const bool iso = m_cfg.calc.calcMethod != 2;
    const uint32_t size = iso ? kSuVConeSetupSizeIso : kSuVConeSetupSize;
    if (out == nullptr || capacity < size)
        return 0;
    // The orifice run's record of the same method, with the cone's table
    // after the energy basis of its section.
    const uint8_t keep = m_cfg.calc.calcMethod;
    m_cfg.calc.calcMethod = iso ? 10 : 2;
    std::vector<uint8_t> base(size - kSuVConeTableBytes, 0);
    const int n = BuildSuSetupRecord(base.data(), static_cast<uint32_t>(base.size()));
    m_cfg.calc.calcMethod = keep;
    if (n != static_cast<int>(base.size()))
        return 0;
    const uint32_t sec = iso ? 333 : 318;
    std::memset(out, 0, size);
    std::memcpy(out, base.data(), sec + 1);
    out[1] = iso ? 4 : 2;
    out[sec + 1] = static_cast<uint8_t>(m_table.waferCone);
    out[sec + 2] = static_cast<uint8_t>(m_table.count);
    std::memcpy(out + sec + 3, m_table.point, sizeof m_table.point);
    std::memcpy(out + sec + 1 + kSuVConeTableBytes, base.data() + sec + 1, base.size() - sec - 1);
    return static_cast<int>(size);
}

int CsuVConeApp::ApplyConeSetupDownload(const uint8_t* in, uint32_t length)
{
    if (in == nullptr || length < 4)
        return 0;
    const uint8_t layout = in[3];
    const bool iso = layout == 10;
    if (layout != 2 && layout != 11 && !iso)
        return 0;
    const uint32_t need = iso ? kSuVConeDownloadIso : kSuVConeDownload;
    if (length < need)
        return 0;
    // The orifice run's layout: the same bytes without the cone's table.
    const uint32_t sec = iso ? 270 : 257;
    std::vector<uint8_t> base(length - kSuVConeTableBytes);
    std::memcpy(base.data(), in, sec + 1);
    std::memcpy(base.data() + sec + 1, in + sec + 1 + kSuVConeTableBytes, base.size() - sec - 1);
    if (layout == 11)
        base[3] = 2;
    if (ApplySuSetupDownload(base.data(), static_cast<uint32_t>(base.size())) == 0)
        return 0;
    const auto set = [this](uint8_t array, uint16_t index, const void* value, uint32_t size) {
        SetConeRegister(array, index, value, RegAccess(size));
    };
    set(kByteArray, kConeType, in + sec + 1, 1);
    set(kByteArray, kPointCount, in + sec + 2, 1);
    for (int i = 0; i < m_table.count; ++i) {
        set(kFloatArray, static_cast<uint16_t>(kFirstPoint + 2 * i), in + sec + 3 + 8 * i, 4);
        set(kFloatArray, static_cast<uint16_t>(kFirstPoint + 2 * i + 1), in + sec + 7 + 8 * i, 4);
    }
    m_configChanged = 1;
    return static_cast<int>(need);
}
