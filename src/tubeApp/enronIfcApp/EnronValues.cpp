// The per-device value arrays of the Enron interface: identification,
// status, settings and measured values fetched from the bound meter run,
// the System app and the clock on each read.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "commApp/CommLock.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/TimeUtils.h"
#include "sysApp/sysOSAL.h"
#include "tubeApp/enronIfcApp/EnronIfcApp.h"
#include "tubeApp/aga7/aga7App.h"
#include "tubeApp/tubeApp/tubeApp.h"
#include "qxCommon/UnitConstants.h"

namespace {

// The one flag set here that StatusByte stores in the device record; the two mains flags are
// worked out on each read and go into the answer only.
constexpr uint8_t kFlagUnread = 0x08;
constexpr uint8_t kFlagMainsOn = 0x20;
constexpr uint8_t kFlagMainsOff = 0x01;
// Longest part of the meter run's name that is used; longer text is cut before it is parsed or
// edited.
constexpr uint32_t kNameChars = 32;

// Meter values of array 131 by meter-run type: array 7 registers, 1000 +
// i for register 36.i, -1 not served. Columns: 4/20/69/70/72, 5, 21, 23,
// 53, 55.
constexpr int16_t kMeterValues[34][6] = {
    {27, 38, 38, 63, 51, 66},   {26, 36, 36, 62, 50, 59},     {28, 37, 37, 64, 54, 60},
    {5, 8, 8, 5, 5, 25},        {29, 35, 35, 79, 128, 35},    {15, 19, 19, 15, 15, 64},
    {30, 46, 46, 60, 60, 65},   {31, 39, 1011, 65, 32, 44},   {32, 40, 40, 66, 56, 68},
    {12, 17, 17, 12, 12, 67},   {33, 41, 41, 67, 67, 61},     {36, 22, 22, 70, 49, -1},
    {37, 20, 20, 71, 61, 20},   {38, 10, 10, 72, 57, 10},     {39, 4, 4, 73, 58, 4},
    {40, 3, 1004, 74, 28, 38},  {41, 0, 0, 75, 66, 0},        {42, 15, 15, 76, 63, 62},
    {34, 42, 1001, 68, 34, 46}, {35, 43, 43, 69, 80, 91},     {43, 43, 43, 43, 43, 43},
    {44, 44, 44, 44, 44, 44},   {45, 45, 45, 45, 45, 45},     {46, 46, 46, 46, 46, 46},
    {47, 47, 47, 47, 47, 47},   {48, 48, 48, 48, 48, 48},     {31, 31, 31, 31, 31, 31},
    {-1, -1, -1, -1, -1, -1},   {44, 40, 40, 44, 44, 43},     {45, 41, 41, 45, 45, 42},
    {-1, -1, -1, -1, -1, -1},   {-1, -1, -1, -1, -1, -1},     {-1, -1, -1, -1, -1, -1},
    {31, 39, 39, 31, 31, 44},
};

// The column depends on the exact type, not on the meter class, since types of one class keep the
// same value in different registers. A type without a column makes array 131 answer nothing.
int MeterValueColumn(uint8_t type)
{
    switch (type) {
    case 4: case 20: case 69: case 70: case 72: return 0;
    case 5: return 1;
    case 21: return 2;
    case 23: return 3;
    case 53: return 4;
    case 55: return 5;
    default: return -1;
    }
}

// Byte registers of the bit arrays 115..120 and 123.
bool BitSource(uint8_t array, uint8_t* meterArray, uint16_t* meterIndex)
{
    switch (array) {
    case 115: *meterArray = 0; *meterIndex = 6; return true;
    case 116: *meterArray = 0; *meterIndex = 7; return true;
    case 117: *meterArray = 0; *meterIndex = 8; return true;
    case 118: *meterArray = 6; *meterIndex = 1; return true;
    case 119: *meterArray = 0; *meterIndex = 52; return true;
    case 120: *meterArray = 6; *meterIndex = 0; return true;
    case 123: *meterArray = 0; *meterIndex = 53; return true;
    default: return false;
    }
}

// The register of selectable-units setting A (item 1) or B (item 2) of
// 124 by meter-run type; false for other types.
bool UnitSetting(uint8_t type, uint32_t item, bool write, uint8_t* array, uint16_t* index)
{
    // Anything but 2 counts as setting A, so callers handle item 0 before they come here.
    const bool b = item == 2;
    switch (type) {
    case 20: *array = 31; *index = b ? 2 : 0; return true;
    // These types have one register, which serves both items.
    case 69: case 70: *array = 31; *index = 0; return true;
    case 21: *array = 35; *index = b ? 1 : 0; return true;
    case 53: *array = 6; *index = b ? 15 : 14; return true;
    case 55: *array = 6; *index = b ? 8 : 7; return true;
    // Here the direction matters: A is read from 35.0 and B from 31.2, while writes go to 31.0.
    case 72:
        *array = !b && !write ? 35 : 31;
        *index = b && !write ? 2 : 0;
        return true;
    default: return false;
    }
}

// Text is served two characters to a register: word 3 holds characters 6 and 7 in memory order.
// Callers pass a zeroed buffer, so words behind the end of the text read as 0.
uint16_t Word(const char* text, uint32_t k)
{
    uint16_t v = 0;
    std::memcpy(&v, text + 2 * k, 2);
    return v;
}

// Seconds since local midnight, which register 129.1 needs to find the position inside a
// calculation period.
uint32_t TimeOfDay(uint32_t t)
{
    PackedDateTime d{};
    SecondsToPackedDate(&d, t);
    return d.hour * 3600u + d.minute * 60u + d.second;
}

}  // namespace

// f runs with the meter run locked and this app unlocked, so it must not touch m_devices; callers
// pass results out through local variables. False means that f did not run: no supported meter
// run, an app that is not a CtubeApp, or no lock within kRegisterLockMs.
template <typename F>
bool CEnronIfcApp::WithRun(uint8_t d, F&& f)
{
    if (DeviceClass(d) == kEnronClassNone || d >= m_devices.size())
        return false;
    // Copied while this app's lock still protects the device table, which may change once the lock
    // is released. The objects below are destroyed in reverse order, so the meter run's lock is
    // gone before this app's comes back; holding both could deadlock with the meter run's thread.
    const uint8_t app = m_devices[d].meterApp;
    // Values without a register: the meter run's own, under its lock and
    // with this app's released.
    AppLockReleased released(this);
    PinnedApp pinned(app);
    auto* run = dynamic_cast<CtubeApp*>(pinned.get());
    if (run == nullptr)
        return false;
    AppLockHold lock(run, kRegisterLockMs);
    if (!lock)
        return false;
    f(*run);
    return true;
}

bool CEnronIfcApp::WholeVolumeOption(uint8_t d, uint8_t* value, bool write)
{
    return WithRun(d, [&](CtubeApp& run) {
        if (write) {
            // The change flag goes with the new value under the same lock. On a read that fails,
            // the caller's value stays as it was.
            run.Config().volumeCarry = *value;
            run.ConfigChanged() = 1;
        } else {
            *value = run.Config().volumeCarry;
        }
    });
}

bool CEnronIfcApp::LowSupplyCounting()
{
    // Same order as in WithRun: release, pin, lock. If the lock cannot be had in time the answer
    // is false.
    AppLockReleased released(this);
    PinnedApp pinned(0);
    auto* sys = dynamic_cast<CsysOSAL*>(pinned.get());
    if (sys == nullptr)
        return false;
    AppLockHold lock(sys, kRegisterLockMs);
    return lock && sys->LowSupplySeconds() != 0;
}

uint8_t CEnronIfcApp::StatusByte(uint8_t d, bool clear)
{
    // An unread event of any device raises the flag, not just one of device d.
    bool unread = false;
    for (const EnronDeviceRecord& x : m_devices)
        unread = unread || x.unreadF != 0.0f;
    if (unread && d < m_devices.size())
        m_devices[d].statusFlags |= kFlagUnread;
    // This read releases the app lock, so the device table may have shrunk by the time it returns;
    // hence the second check of d.
    uint8_t mains[kRegValueMax] = {};
    const int n = OtherGet(0, 7, 1, mains, sizeof mains);
    if (d >= m_devices.size())
        return 0;
    // A failed read counts as mains on. With unread events the byte is 0x28 on mains and 0x09
    // without.
    const bool off = n > 0 && mains[0] != 0;
    const uint8_t v = static_cast<uint8_t>(m_devices[d].statusFlags | (off ? kFlagMainsOff : kFlagMainsOn));
    // Cleared after the answer is built, so the host sees the flags it clears. If events are still
    // unread, the next call sets the flag again.
    if (clear)
        m_devices[d].statusFlags = 0;
    return v;
}

// Returns the number of bytes put out, or 0 when there is nothing to serve. Values that need no
// meter run come first; after MeterType the rest require a supported one.
int CEnronIfcApp::GetValue(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    const uint32_t per = PerDevice(array);
    // With 8 registers per device, index 11 is device 1, item 3. Arrays that are not per device
    // use device 0 and the whole index.
    const uint8_t d = per == 0 ? 0 : static_cast<uint8_t>(index / per);
    const uint32_t item = per == 0 ? index : index % per;
    if (array == 105 || array == 121 || array == 122 || (array == 106 && item <= 2))
        return d < m_devices.size() ? GetEventItem(array, d, item, out, access) : 0;
    // Stands before the device check because the text belongs to the System app and must be
    // readable with no device configured.
    if (array == 112) {
        char text[kRegValueMax] = {};
        OtherGet(0, 0, 5, text, sizeof text);
        return RegPutValue(out, access, Word(text, item));
    }
    if (d >= m_devices.size())
        return 0;
    // Taken once, so that everything derived from the clock in this call refers to the same
    // second.
    const uint32_t now = GetLocalSeconds();
    switch (array) {
    case 104:
        switch (item) {
        case 0: return RegPutValue(out, access, m_devices[d].hostByte);
        case 1: return RegPutValue(out, access, m_devices[d].eventBlock);
        // Reading item 2 clears the stored flags; item 3 gives the same byte and leaves them.
        case 2: case 3: return RegPutValue(out, access, StatusByte(d, item == 2));
        case 4: return RegPutValue(out, access, m_devices[d].meterApp);
        case 5: {
            const uint8_t t = MeterType(d);
            // An unsupported type is reported as 0, as if nothing were bound.
            return RegPutValue(out, access, uint8_t{t != 255 && EnronMeterClassOf(t) != kEnronClassNone ? t : uint8_t{0}});
        }
        default: {
            uint8_t v = 0;
            if (!WholeVolumeOption(d, &v, false))
                return 1;  // no meter run: the value as it was
            return RegPutValue(out, access, v);
        }
        }
    case 106:
        switch (item) {
        case 5: return RegPutValue(out, access, m_devices[d].hostFloat);
        case 6: return RegPutValue(out, access, m_devices[d].modelCode);
        case 7: return RegPutValue(out, access, m_devices[d].partNumber);
        case 8: return RegPutValue(out, access, m_devices[d].revision);
        case 9: return RegPutValue(out, access, EnronTime(now));
        case 10: return RegPutValue(out, access, EnronDate(now));
        default: break;
        }
        break;
    case 111: case 113: {
        char text[kRegValueMax] = {};
        // Array 111 shows System 0.4 and array 113 System 0.1; the text is fetched anew for each
        // word.
        OtherGet(0, 0, array == 111 ? 4 : 1, text, sizeof text);
        return RegPutValue(out, access, Word(text, item));
    }
    case 128:
        switch (item) {
        case 0: return RegPutValue(out, access, now);
        case 3: {
            // Stays 0 when the System app does not answer, and 0 is then served as the value.
            uint32_t v = 0;
            uint8_t buf[kRegValueMax] = {};
            if (OtherGet(0, 9, 10, buf, sizeof buf) > 0)
                std::memcpy(&v, buf, 4);
            return RegPutValue(out, access, v);
        }
        case 9: return RegPutValue(out, access, m_devices[d].hostLong);
        default: break;
        }
        break;
    default:
        break;
    }
    const uint8_t type = MeterType(d);
    const uint8_t cls = type == 255 ? uint8_t{kEnronClassNone} : EnronMeterClassOf(type);
    // MeterType may release the app lock, so d is checked against the table once more before the
    // record is used.
    if (cls == kEnronClassNone || d >= m_devices.size())
        return 0;
    switch (array) {
    case 106: {
        if (item == 3) {
            char name[kRegValueMax] = {};
            MeterGet(d, 5, 0, name, sizeof name);
            // Ends the text before sscanf sees it, since longer names are cut at this length.
            name[kNameChars] = 0;
            float v = 0.0f;
            // A name such as "1234 North" gives 1234, and one that does not begin with a number
            // gives 0. The finite check is needed because sscanf also accepts "inf" and "nan".
            if (std::sscanf(name, "%f", &v) != 1 || !std::isfinite(v))
                v = 0.0f;
            if (d < m_devices.size())
                m_devices[d].meterId = v;
            return RegPutValue(out, access, v);
        }
        if (item == 4) {
            float v = 0.0f;
            {
                // The inner block ends the release, so the device record below is written under
                // the app lock again.
                AppLockReleased released(this);
                const Register r{m_devices[d].meterApp, 0, 0};
                GetRegFloat(&r, &v);
            }
            if (d < m_devices.size())
                m_devices[d].meterValue0 = v;
            return RegPutValue(out, access, v);
        }
        return 0;
    }
    case 110: {
        char name[kRegValueMax] = {};
        MeterGet(d, 5, 0, name, sizeof name);
        return RegPutValue(out, access, Word(name, item));
    }
    case 128: {
        uint32_t v = 0;
        const bool ok = WithRun(d, [&](CtubeApp& run) {
            switch (item) {
            case 1: v = run.LogPeriodStartTime(); break;
            case 2: v = run.DayStartTime(); break;
            case 4: v = run.AnalysisSourceSettings(); break;
            // Seconds elapsed in the current log period, measured against the time taken at entry.
            case 5: v = now - run.LogPeriodStartTime(); break;
            case 6: v = run.LogPeriodCycles(); break;
            case 7: v = run.DayCycles(); break;
            // This is item 8; items 0, 3 and 9 were answered above without a meter run.
            default: v = run.PrevCalcPeriodStatus(); break;
            }
        });
        return ok ? RegPutValue(out, access, v) : 0;
    }
    case 132: {
        if (type != 5 && type != 21 && type != 55)
            return 0;
        // Tells a lock or lookup failure, and a run that is not a Caga7App, apart from a state
        // word that really is 0.
        bool linear = false;
        uint32_t v = 0;
        if (!WithRun(d, [&](CtubeApp& run) {
                if (auto* a7 = dynamic_cast<Caga7App*>(&run)) {
                    linear = true;
                    v = a7->KFactorStateWord(item);
                }
            }) ||
            !linear)
            return 0;
        return RegPutValue(out, access, v);
    }
    case 114: {
        uint16_t v = 0;
        if (!WithRun(d, [&](CtubeApp& run) { v = run.SavedStateWord(item); }))
            return 0;
        return RegPutValue(out, access, v);
    }
    case 124:
        if (item == 0) {
            uint8_t v = 0;
            if (!WithRun(d, [&](CtubeApp& run) { v = run.InputWrittenFlags(); }))
                return 0;
            return RegPutValue(out, access, v);
        }
        {
            uint8_t a = 0;
            uint16_t i = 0;
            uint8_t v = 0;
            if (!UnitSetting(type, item, false, &a, &i) || !MeterValue(d, a, i, &v))
                return 0;
            return RegPutValue(out, access, v);
        }
    case 115: case 116: case 117: case 118: case 119: case 120: case 123: {
        uint8_t a = 0;
        uint16_t i = 0;
        BitSource(array, &a, &i);
        uint8_t v = 0;
        MeterValue(d, a, i, &v);
        // Item 6 of array 115 is bit 6 of meter register 0.6, so 0x40 there reads as 1. If the
        // register cannot be read, v is still 0 and the bit is served as 0.
        return RegPutValue(out, access, uint8_t{(v >> item) & 1u ? uint8_t{1} : uint8_t{0}});
    }
    case 125: case 126: {
        const bool day = array == 126;
        // The day's registers sit 20 arrays above those of the log period, so one set of offsets
        // serves both: item 0 is 201.0 or 221.0.
        const uint8_t base = day ? 220 : 200;
        float v = 0.0f;
        switch (item) {
        case 0: v = MeterFloat(d, base + 1, 0); break;
        case 1: v = MeterFloat(d, base, 0) - MeterFloat(d, 3, 16); break;
        case 2: v = MeterFloat(d, base + 2, 0); break;
        case 3: {
            const float e = MeterFloat(d, base + 4, 0);
            // The same conversion as in EnronArchiveRecord, except that the linear class's
            // log-period value is scaled by 0.001 instead. The temperature under the root is the
            // one item 2 serves.
            v = !day && cls == kEnronClassLinear
                    ? e * 0.001f
                    : static_cast<float>(e * std::sqrt(static_cast<double>(MeterFloat(d, base + 2, 0)) + kRankineOffset));
            break;
        }
        case 4: v = MeterFloat(d, base + 5, 0); break;
        // The log-period value is scaled by 1000; the day's is passed on as it is.
        case 5: v = MeterFloat(d, base + 6, 0) * (day ? 1.0f : 1000.0f); break;
        default: {
            uint32_t s = 0;
            // Items 6 and 7 are times in seconds, read from arrays 227 and 228 as 32 bits for the
            // day, or from 207 and 208 as 16 bits for the log period. Reading them with the wrong
            // width would give wrong times.
            if (day)
                MeterValue(d, base + static_cast<uint8_t>(item + 1), 0, &s);
            else
                s = MeterU16(d, base + static_cast<uint8_t>(item + 1), 0);
            v = EnronMinutes(s);
            break;
        }
        }
        return RegPutValue(out, access, v);
    }
    case 127: {
        // Registers of the meter run's array 3 by item. They are not in numeric order: item 2 is
        // 3.80 and item 4 is 3.76.
        static constexpr uint16_t kTotals[8] = {74, 75, 80, 81, 76, 77, 82, 83};
        float v = 0.0f;
        AppLockReleased released(this);
        const Register r{m_devices[d].meterApp, 3, kTotals[item]};
        GetRegFloat(&r, &v);
        return RegPutValue(out, access, v);
    }
    case 129: {
        uint16_t v = 0;
        switch (item) {
        case 0: {
            uint8_t lo = 0, hi = 0;
            MeterValue(d, 0, 121, &lo);
            MeterValue(d, 0, 9, &hi);
            // Two byte registers share one word: 2 in 0.121 and 5 in 0.9 give 2 + 5 * 256 = 1282.
            // A byte that cannot be read counts as 0.
            v = static_cast<uint16_t>(lo | (hi << 8));
            break;
        }
        case 1: {
            // A period of 0 seconds has no phase.
            const uint16_t period = MeterU16(d, 1, 6);
            // At 10:00:07, 36007 seconds into the day, a period of 60 gives 7.
            v = period == 0 ? 0 : static_cast<uint16_t>(TimeOfDay(now) % period);
            break;
        }
        case 3: {
            // Which register holds this setting depends on the type; types named in neither branch
            // read as 0.
            uint8_t b = 0;
            if (type == 20 || type == 69 || type == 70 || type == 72)
                MeterValue(d, 31, 1, &b);
            else if (type == 53)
                MeterValue(d, 6, 16, &b);
            v = b;
            break;
        }
        case 2:
            if (!WithRun(d, [&](CtubeApp& run) { v = run.CalcPeriodCycles(); }))
                return 0;
            break;
        case 4:
            if (cls == kEnronClassLinear)
                v = MeterU16(d, 7, 4);
            break;
        default: return 0;
        }
        return RegPutValue(out, access, v);
    }
    case 130:
        if (item == 3)
            return RegPutValue(out, access, MeterFloat(d, 3, 73) * 0.024f);
        if (item == 4)
            return RegPutValue(out, access, MeterFloat(d, 3, 71) * 0.001f);
        if (item == 1 || item == 2) {
            // The bits travel as a plain 32-bit word and are not converted, although 130.1 is
            // listed in the float map.
            uint32_t v = 0;
            if (!WithRun(d, [&](CtubeApp& run) { v = item == 1 ? run.PressureUsedBits() : run.TemperatureUsedBits(); }))
                return 0;
            return RegPutValue(out, access, v);
        }
        return 0;
    case 131: {
        const int col = MeterValueColumn(type);
        if (col < 0 || kMeterValues[item][col] < 0)
            return 0;
        const int16_t src = kMeterValues[item][col];
        // Item 7 for type 21 is 1011 in the table, so it is read from 36.11; for type 5 it is 39,
        // read from 7.39.
        const uint8_t a = src >= 1000 ? 36 : 7;
        const auto i = static_cast<uint16_t>(src >= 1000 ? src - 1000 : src);
        if (item == 3)
            return RegPutValue(out, access, MeterFloat(d, a, i) * 0.001f);
        // The four bytes are passed on without being interpreted. Item 3 alone goes through a
        // float, because it is scaled by 0.001.
        uint32_t raw = 0;
        MeterValue(d, a, i, &raw);
        return RegPutValue(out, access, raw);
    }
    default:
        return 0;
    }
}

// Returns the number of bytes accepted, 0 for a refused write. Calls to other apps release the app
// lock, so m_devices is checked again after them before it is written.
int CEnronIfcApp::SetValue(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    const uint32_t per = PerDevice(array);
    const uint8_t d = per == 0 ? 0 : static_cast<uint8_t>(index / per);
    const uint32_t item = per == 0 ? index : index % per;
    const auto* b = static_cast<const uint8_t*>(in);
    if (array == 105 || array == 121)
        return d < m_devices.size() ? SetEventItem(array, d, item, in, access) : 0;
    if (array == 112) {
        if (access.size < 2)
            return 0;
        char text[kRegValueMax] = {};
        // The System app's text is written as a whole, so it is read first, two characters are
        // replaced, and all of it goes back. The zero at 64 keeps it terminated.
        OtherGet(0, 0, 5, text, sizeof text);
        std::memcpy(text + 2 * item, b, 2);
        text[64] = 0;
        return OtherSet(0, 0, 5, text, sizeof text) > 0 ? 2 : 0;
    }
    if (d >= m_devices.size())
        return 0;
    float f = 0.0f;
    // A shorter write leaves f at 0; arrays that need four bytes test the size themselves.
    if (access.size >= 4)
        std::memcpy(&f, in, 4);
    switch (array) {
    case 104:
        switch (item) {
        case 0: m_devices[d].hostByte = b[0]; return 1;
        case 1:
            m_devices[d].eventBlock = b[0];
            // The default map is written for the new block, so that event registers follow the
            // block's numbers.
            WriteDefaultEventMap(d, b[0]);
            return 1;
        case 4: return BindDevice(d, b[0]) ? 1 : 0;
        case 6: {
            uint8_t v = b[0];
            WholeVolumeOption(d, &v, true);
            return 1;
        }
        default: return 0;
        }
    case 106:
        if (access.size < 4)
            return 0;
        switch (item) {
        case 3: {
            // Through 64 bits: the board's long is 32 bits wide.
            if (!std::isfinite(f) || f < 0.0f)
                return 0;
            char text[kRegValueMax] = {};
            float stored = 0.0f;
            // The number becomes the meter run's name without its fraction: 1234.7 is stored as
            // "1234". From 1e10 on, the name and the remembered number both become 0.
            if (f < 1e10f) {
                const auto v = static_cast<long long>(f);
                std::snprintf(text, sizeof text, "%lld", v);
                stored = static_cast<float>(v);
            } else {
                std::snprintf(text, sizeof text, "0");
            }
            // The remembered number changes only after the meter run has taken the name, so the
            // two do not drift apart.
            if (MeterSet(d, 5, 0, text, sizeof text) <= 0)
                return 0;
            if (d < m_devices.size())
                m_devices[d].meterId = stored;
            return 4;
        }
        case 4: {
            if (!std::isfinite(f) || DeviceClass(d) == kEnronClassNone)
                return 0;
            // The fraction is dropped, so 3.9 is written and remembered as 3.
            const float whole = std::trunc(f);
            int n = 0;
            {
                AppLockReleased released(this);
                const Register r{Device(d).meterApp, 0, 0};
                n = SetRegFloat(&r, whole);
            }
            if (n <= 0 || d >= m_devices.size())
                return 0;
            m_devices[d].meterValue0 = whole;
            return 4;
        }
        case 5: m_devices[d].hostFloat = f; return 4;
        case 9: case 10: {
            uint32_t t = 0;
            // A host writes date and time as separate registers. Each write replaces its half of
            // the current clock and keeps the other; a combination that is no real date or time is
            // refused before the System app is asked.
            if (!EnronApplyClockValue(GetLocalSeconds(), f, item == 9, &t))
                return 0;
            return OtherSet(0, 9, 0, &t, 4) > 0 ? 4 : 0;
        }
        default: return 0;
        }
    case 110: {
        if (access.size < 2 || DeviceClass(d) == kEnronClassNone)
            return 0;
        char name[kRegValueMax] = {};
        MeterGet(d, 5, 0, name, sizeof name);
        // The name is cut to its usable length first, then one pair of characters is replaced and
        // the whole name written back.
        name[kNameChars] = 0;
        std::memcpy(name + 2 * item, b, 2);
        return MeterSet(d, 5, 0, name, sizeof name) > 0 ? 2 : 0;
    }
    case 115: case 116: case 117: case 118: case 119: case 120: case 123: {
        uint8_t a = 0;
        uint16_t i = 0;
        BitSource(array, &a, &i);
        uint8_t v = 0;
        // A failed read must refuse the write: going on with v at 0 would clear the other seven
        // bits.
        if (DeviceClass(d) == kEnronClassNone || !MeterValue(d, a, i, &v))
            return 0;
        // Any nonzero byte sets the bit: with v 0x05, item 3 gives 0x0D when set and leaves 0x05
        // when cleared.
        v = static_cast<uint8_t>(b[0] != 0 ? v | (1u << item) : v & ~(1u << item));
        return MeterSet(d, a, i, &v, 1) > 0 ? 1 : 0;
    }
    case 124: {
        uint8_t a = 0;
        uint16_t i = 0;
        // Item 0 shows flags that the meter run keeps itself, so it cannot be written.
        if (item == 0 || DeviceClass(d) == kEnronClassNone || !UnitSetting(MeterType(d), item, true, &a, &i))
            return 0;
        return MeterSet(d, a, i, b, 1) > 0 ? 1 : 0;
    }
    case 128:
        if (access.size < 4)
            return 0;
        if (item == 0) {
            uint32_t t = 0;
            std::memcpy(&t, in, 4);
            // The last clock setting is recorded after the System app has accepted it, so a
            // refused write leaves the old date and time in the device record.
            if (OtherSet(0, 9, 0, &t, 4) <= 0 || d >= m_devices.size())
                return 0;
            m_devices[d].clockDate = EnronDate(t);
            m_devices[d].clockTime = EnronTime(t);
            return 4;
        }
        if (item == 9) {
            std::memcpy(&m_devices[d].hostLong, in, 4);
            return 4;
        }
        return 0;
    case 129:
        // The setting is a byte register: the first byte of the host's 16-bit value is passed on,
        // and the answer still reports both bytes as taken.
        if (item == 3 && DeviceClass(d) != kEnronClassNone)
            return MeterSet(d, 31, 1, b, 1) > 0 ? 2 : 0;
        return 0;
    default:
        return 0;
    }
}
