// CtubeApp: register types, the dispatch, the register maps of the base and
// the typed read and write handlers of the maps.
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/CalRecord.h"
#include "qxCommon/TimeUtils.h"
#include "tubeApp/tubeApp/tubeApp.h"

namespace {

// Holds the app's own lock (counted, no time-out) for one register call.
class RegLock {
public:
    explicit RegLock(CqxBaseApp* app) : m_app(app), m_held(AccessLockOwn(app, true, kLockWaitForever)) {}
    ~RegLock()
    {
        if (m_held)
            AccessUnlockOwn(m_app, true);
    }
    RegLock(const RegLock&) = delete;
    RegLock& operator=(const RegLock&) = delete;
    explicit operator bool() const { return m_held; }

private:
    CqxBaseApp* m_app;
    bool m_held;
};

using A = CtubeApp;

constexpr TubeRegEntry Entry(TubeWriteHandler w, TubeReadHandler r, uint16_t code, uint8_t block, uint16_t offset,
                             uint8_t arg = 0)
{
    TubeRegEntry e;
    e.write = w;
    e.read = r;
    e.code = code;
    e.block = block;
    e.offset = offset;
    e.arg = arg;
    return e;
}

constexpr uint8_t C = kFieldConfig;
constexpr uint8_t S = kFieldState;
constexpr uint8_t M = kFieldMemory;

constexpr uint16_t MemTiming(int i)
{
    return static_cast<uint16_t>(offsetof(TubeMemoryRegs, timing) + 4 * i);
}

// Sizes of the base tables; indexes past them answer 0.
constexpr uint16_t kMap0 = 158, kMap1 = 29, kMap2 = 36, kMap3 = 146, kMap42 = 56, kMap44 = 10;

struct BaseMaps {
    std::array<TubeRegEntry, kMap0> a0{};
    std::array<TubeRegEntry, kMap1> a1{};
    std::array<TubeRegEntry, kMap2> a2{};
    std::array<TubeRegEntry, kMap3> a3{};
    std::array<TubeRegEntry, kMap42> a42{};
    std::array<TubeRegEntry, kMap44> a44{};

    BaseMaps()
    {
        const TubeReadHandler u8 = &A::GetU8Register;
        const TubeReadHandler u16 = &A::GetU16Register;
        const TubeReadHandler u32 = &A::GetU32Register;
        const TubeReadHandler f32 = &A::GetFloatRegister;
        const TubeReadHandler f64 = &A::GetDoubleRegister;
        const TubeReadHandler d2f = &A::GetDoubleAsFloatRegister;
        const TubeReadHandler bit = &A::GetMaskedBitRegister;
        const TubeWriteHandler setU8 = &A::SetU8Register;
        const TubeWriteHandler setU16 = &A::SetU16Register;
        const TubeWriteHandler setU32 = &A::SetU32Register;
        const TubeWriteHandler setF = &A::SetFloatRegister;
        const TubeWriteHandler setNonNeg = &A::SetNonNegativeFloatRegister;
        const TubeWriteHandler setBit = &A::SetBitRegister;

        // Array 0: bytes.
        a0[0] = Entry(setU8, u8, 5, C, offsetof(TubeConfig, contractHour));
        a0[1] = Entry(&A::SetResetRequestRegister, nullptr, 0, S, offsetof(TubeState, resetRequest));
        a0[2] = Entry(&A::SetCloseRequestRegister, nullptr, 0, S, offsetof(TubeState, request02));
        a0[3] = Entry(&A::SetHoldRegister, u8, 165, S, offsetof(TubeState, hold));
        a0[4] = Entry(nullptr, u8, 0, S, offsetof(TubeState, inputFaults));
        a0[5] = Entry(nullptr, u8, 0, S, offsetof(TubeState, byte8));
        a0[6] = Entry(setU8, u8, 1042, C, 478);
        a0[7] = Entry(setU8, u8, 1101, C, 480);
        a0[8] = Entry(setU8, u8, 1102, C, 481);
        a0[9] = Entry(nullptr, u8, 0, C, 473);
        a0[10] = Entry(setU8, u8, 0, C, 474);
        a0[11] = Entry(setU8, u8, 0, C, 475);
        a0[12] = Entry(nullptr, u8, 0, C, 476);
        a0[13] = Entry(setBit, bit, 164, C, offsetof(TubeConfig, optionBits), 0x01);
        a0[14] = Entry(nullptr, u8, 0, S, offsetof(TubeState, byte17));
        a0[39] = Entry(setU8, u8, 0, S, offsetof(TubeState, byte1888));
        a0[40] = Entry(setU8, u8, 0, S, offsetof(TubeState, periodsFrozen));
        a0[42] = Entry(setU8, u8, 0, C, offsetof(TubeConfig, volumeUnitOption));
        a0[43] = Entry(setU8, u8, 0, C, offsetof(TubeConfig, output) + offsetof(TubeOutputConfig, pulseCount));
        a0[44] = Entry(nullptr, u8, 0, S, offsetof(TubeState, output) + offsetof(TubeOutputState, level));
        a0[45] = Entry(setU8, u8, 0, S, offsetof(TubeState, output) + offsetof(TubeOutputState, previousLevel));
        a0[46] = Entry(setU8, u8, 0, C,
                       offsetof(TubeConfig, output) + sizeof(TubeOutputConfig) + offsetof(TubeOutputConfig, pulseCount));
        a0[47] = Entry(nullptr, u8, 0, S,
                       offsetof(TubeState, output) + sizeof(TubeOutputState) + offsetof(TubeOutputState, level));
        a0[48] = Entry(setU8, u8, 0, S,
                       offsetof(TubeState, output) + sizeof(TubeOutputState) +
                           offsetof(TubeOutputState, previousLevel));
        a0[49] = Entry(setU8, u8, 347, C, offsetof(TubeConfig, inhibitOptions));
        a0[50] = Entry(nullptr, &A::GetInhibitStateRegister, 0, kFieldNone, 0);
        a0[52] = Entry(setU8, u8, 0, C, offsetof(TubeConfig, output) + offsetof(TubeOutputConfig, options));
        a0[53] = Entry(setU8, u8, 0, C,
                       offsetof(TubeConfig, output) + sizeof(TubeOutputConfig) + offsetof(TubeOutputConfig, options));
        a0[55] = Entry(setBit, bit, 349, C, offsetof(TubeConfig, optionBits), 0x02);
        a0[56] = Entry(setU8, u8, 0, C, offsetof(TubeConfig, holdDebounce));
        a0[57] = Entry(nullptr, u8, 0, S, offsetof(TubeState, debounceCounter));
        a0[58] = Entry(setU8, u8, 0, S, offsetof(TubeState, byte41));
        a0[59] = Entry(setU8, u8, 0, S, offsetof(TubeState, queuesEmpty));
        a0[60] = Entry(setU8, u8, 0, S, offsetof(TubeState, dayClosed));
        a0[61] = Entry(setU8, u8, 0, S, offsetof(TubeState, writesSuspended));
        a0[62] = Entry(nullptr, u8, 0, S, offsetof(TubeState, byte292));
        a0[63] = Entry(setU8, u8, 0, S, offsetof(TubeState, saveMask));
        a0[64] = Entry(setU8, u8, 360, C, 484);
        a0[66] = Entry(setU8, u8, 607, C, offsetof(TubeConfig, byte532));
        a0[67] = Entry(setU8, u8, 0, C, offsetof(TubeConfig, countMissedSeconds));
        a0[68] = Entry(setBit, bit, 600, C, offsetof(TubeConfig, optionBits), 0x20);
        a0[69] = Entry(setBit, bit, 643, C, offsetof(TubeConfig, optionBits), 0x40);
        a0[70] = Entry(nullptr, u8, 0, S, offsetof(TubeState, holdByInput));
        a0[71] = Entry(nullptr, u8, 0, C, offsetof(TubeConfig, edition2013));
        a0[72] = Entry(nullptr, u8, 0, C, offsetof(TubeConfig, byte542));
        a0[76] = Entry(&A::SetTimingResetRegister, nullptr, 0, kFieldNone, 0);
        a0[107] = Entry(nullptr, &A::GetEnableRegister, 0, kFieldNone, 0);
        a0[108] = Entry(nullptr, u8, 0, C, kCfgElevationMode);
        a0[109] = Entry(setU8, u8, 863, C, kCfgByte0109);
        a0[110] = Entry(setU8, u8, 867, C, kCfgApprovalMode);
        a0[111] = Entry(nullptr, &A::GetModeCodeRegister, 0, kFieldNone, 0);
        a0[113] = Entry(setU8, u8, 689, C, kCfgByte0113);
        a0[121] = Entry(nullptr, u8, 0, C, 472);
        a0[157] = Entry(setU8, u8, 930, C, kCfgContractDay);

        // Array 1: u16.
        a1[0] = Entry(nullptr, u16, 0, S, offsetof(TubeState, allowedOptions));
        for (int i = 0; i < 3; ++i)
            a1[1 + i] = Entry(nullptr, u16, 0, S, static_cast<uint16_t>(offsetof(TubeState, methodMask) + 2 * i));
        a1[4] = Entry(nullptr, u16, 0, S, offsetof(TubeState, word294));
        a1[5] = Entry(setU16, u16, 189, C, offsetof(TubeConfig, averagingPeriod));
        a1[6] = Entry(&A::SetCalcPeriodRegister, u16, 117, C, offsetof(TubeConfig, calcPeriod));
        a1[7] = Entry(nullptr, u16, 167, C, offsetof(TubeConfig, dailyCapacity));
        a1[8] = Entry(nullptr, u16, 168, C, offsetof(TubeConfig, logPeriodCapacity));
        a1[9] = Entry(nullptr, u16, 166, C, offsetof(TubeConfig, eventCapacity));
        a1[10] = Entry(setU16, u16, 0, C, offsetof(TubeConfig, output) + offsetof(TubeOutputConfig, options));
        a1[11] = Entry(setU16, u16, 0, C,
                       offsetof(TubeConfig, output) + sizeof(TubeOutputConfig) + offsetof(TubeOutputConfig, options));
        a1[12] = Entry(nullptr, u16, 0, S, offsetof(TubeState, counter290));
        a1[16] = Entry(nullptr, u16, 0, S, offsetof(TubeState, dailySequence));
        a1[17] = Entry(nullptr, u16, 0, S, offsetof(TubeState, logPeriodSequence));
        a1[18] = Entry(nullptr, u16, 0, S, offsetof(TubeState, eventSequence));
        a1[20] = Entry(nullptr, u16, 0, S, offsetof(TubeState, pressureStatus));
        a1[21] = Entry(nullptr, u16, 0, S, offsetof(TubeState, temperatureStatus));
        a1[23] = Entry(nullptr, u16, 0, S, offsetof(TubeState, word368));

        // Array 2: u32.
        a2[0] = Entry(setU32, u32, 118, C, offsetof(TubeConfig, logPeriod));
        a2[1] = Entry(setU32, u32, 0, S, offsetof(TubeState, cycleTime));
        a2[2] = Entry(setU32, u32, 0, S, offsetof(TubeState, lastSampledInputTime));
        a2[3] = Entry(nullptr, u32, 0, S, offsetof(TubeState, lastDayTime));
        a2[4] = Entry(nullptr, u32, 0, S, offsetof(TubeState, missedTotal));
        a2[5] = Entry(nullptr, u32, 0, S, offsetof(TubeState, lastGapTime));
        for (int i = 6; i <= 11; ++i)
            a2[i] = Entry(setU32, u32, 0, M, MemTiming(i));
        a2[12] = Entry(nullptr, u32, 0, C, offsetof(TubeConfig, sharedLogPeriod));
        a2[13] = Entry(setU32, u32, 0, M, offsetof(TubeMemoryRegs, reg213));
        a2[14] = Entry(setU32, u32, 666, M, offsetof(TubeMemoryRegs, shortTestDays));
        a2[15] = Entry(setU32, u32, 0, M, offsetof(TubeMemoryRegs, shortTestDaysDone));
        a2[16] = Entry(setU32, u32, 667, M, offsetof(TubeMemoryRegs, shortTestSwitch));
        a2[17] = Entry(setU32, u32, 0, M, offsetof(TubeMemoryRegs, shortTestPeriods));
        a2[18] = Entry(nullptr, u32, 0, M, offsetof(TubeMemoryRegs, shortTestDayFlag));
        for (int i = 22; i <= 31; ++i)
            a2[i] = Entry(setU32, u32, 0, M, MemTiming(i));
        for (int i = 32; i <= 35; ++i)
            a2[i] = Entry(nullptr, u32, 0, M, MemTiming(i));

        // Array 3: floats.
        a3[0] = Entry(&A::LogSharedInputEvent, f32, 86, S, offsetof(TubeState, pressureLive));
        a3[1] = Entry(setNonNeg, f32, 0, C, offsetof(TubeConfig, pressureHigh));
        a3[2] = Entry(setNonNeg, f32, 0, C, offsetof(TubeConfig, pressureLow));
        a3[3] = Entry(&A::LogSharedInputEvent, f32, 355, S, offsetof(TubeState, temperatureLive));
        a3[4] = Entry(setF, f32, 79, C, offsetof(TubeConfig, fixedTemperature));
        a3[5] = Entry(setF, f32, 0, C, offsetof(TubeConfig, temperatureHigh));
        a3[6] = Entry(setF, f32, 0, C, offsetof(TubeConfig, temperatureLow));
        a3[7] = Entry(setNonNeg, f32, 0, C, offsetof(TubeConfig, limit128));
        a3[8] = Entry(setNonNeg, f32, 0, C, offsetof(TubeConfig, limit124));
        a3[11] = Entry(nullptr, f32, 0, C, 492);
        a3[12] = Entry(nullptr, f32, 0, C, 520);
        a3[13] = Entry(nullptr, f32, 0, C, 516);
        a3[14] = Entry(nullptr, f32, 0, C, 524);
        a3[15] = Entry(nullptr, f32, 0, C, 528);
        a3[16] = Entry(nullptr, f32, 0, C, 488);
        a3[17] = Entry(nullptr, f32, 0, C, offsetof(TubeConfig, factor));
        a3[18] = Entry(nullptr, f32, 0, C, offsetof(TubeConfig, factor) + 4);
        a3[19] = Entry(nullptr, f32, 0, C, offsetof(TubeConfig, heatingValue));
        a3[20] = Entry(nullptr, f32, 0, C, offsetof(TubeConfig, relativeDensity));
        for (int i = 0; i < 21; ++i)
            a3[21 + i] = Entry(nullptr, f32, 0, C, static_cast<uint16_t>(offsetof(TubeConfig, analysis) + 4 * i));
        a3[42] = Entry(nullptr, f32, 0, C, offsetof(TubeConfig, value352));
        a3[43] = Entry(nullptr, f32, 0, C, offsetof(TubeConfig, value356));
        a3[68] = Entry(nullptr, d2f, 0, S, offsetof(TubeState, runningTotal));
        a3[69] = Entry(setNonNeg, f32, 0, C, offsetof(TubeConfig, output) + offsetof(TubeOutputConfig, volumePerPulse));
        a3[70] = Entry(setNonNeg, f32, 0, C,
                       offsetof(TubeConfig, output) + sizeof(TubeOutputConfig) +
                           offsetof(TubeOutputConfig, volumePerPulse));
        a3[73] = Entry(nullptr, &A::GetRateRegister, 0, S, offsetof(TubeState, rate));
        a3[74] = Entry(nullptr, d2f, 0, S, offsetof(TubeState, monthVolume));
        a3[75] = Entry(nullptr, d2f, 0, S, offsetof(TubeState, monthVolume) + 8);
        a3[76] = Entry(nullptr, d2f, 0, S, offsetof(TubeState, monthEnergy));
        a3[77] = Entry(nullptr, d2f, 0, S, offsetof(TubeState, monthEnergy) + 8);
        a3[78] = Entry(setF, f32, 49, C, offsetof(TubeConfig, fixedPressure));
        a3[80] = Entry(nullptr, d2f, 0, S, offsetof(TubeState, lastMonthVolume));
        a3[81] = Entry(nullptr, d2f, 0, S, offsetof(TubeState, lastMonthVolume) + 8);
        a3[82] = Entry(nullptr, d2f, 0, S, offsetof(TubeState, lastMonthEnergy));
        a3[83] = Entry(nullptr, d2f, 0, S, offsetof(TubeState, lastMonthEnergy) + 8);
        a3[85] = Entry(nullptr, f32, 0, S, offsetof(TubeState, output) + offsetof(TubeOutputState, accumulatedVolume));
        a3[86] = Entry(nullptr, f32, 0, S,
                       offsetof(TubeState, output) + sizeof(TubeOutputState) +
                           offsetof(TubeOutputState, accumulatedVolume));
        a3[87] = Entry(nullptr, f32, 0, S, offsetof(TubeState, pressureReported));
        a3[88] = Entry(nullptr, f32, 0, S, offsetof(TubeState, temperatureReported));
        a3[89] = Entry(nullptr, f32, 0, C, kCfgValue389);
        a3[90] = Entry(nullptr, f32, 0, C, kCfgValue390);
        a3[123] = Entry(nullptr, f32, 0, C, kCfgElevation);
        a3[125] = Entry(nullptr, f32, 0, C, offsetof(TubeConfig, c6PlusSum));
        a3[126] = Entry(nullptr, f32, 0, C, offsetof(TubeConfig, c7PlusSum));
        a3[127] = Entry(nullptr, f32, 0, C, kCfgC9PlusSum);
        a3[135] = Entry(nullptr, f32, 0, C, kCfgPressureRange);
        a3[145] = Entry(nullptr, f32, 0, S, offsetof(TubeState, rangeInUse));

        // Array 42: doubles.
        for (int i = 0; i < 19; ++i)
            a42[i] = Entry(nullptr, f64, 0, M, static_cast<uint16_t>(offsetof(TubeMemoryRegs, working) + 8 * i));
        const uint16_t res = offsetof(TubeState, results);
        a42[19] = Entry(nullptr, &A::GetScaledVolumeRegister, 0, S, res + offsetof(CalcResultsBlock, volume));
        a42[20] = Entry(nullptr, f64, 0, S, res + offsetof(CalcResultsBlock, volume));
        a42[21] = Entry(nullptr, f64, 0, M, offsetof(TubeMemoryRegs, lastLogPeriodVolume));
        a42[22] = Entry(nullptr, &A::GetLogPeriodValueRegister, 0, kFieldNone, 0);
        a42[24] = Entry(nullptr, f64, 0, S, res + offsetof(CalcResultsBlock, uncorrectedVolume));
        a42[25] = Entry(nullptr, f64, 0, S, offsetof(TubeState, dayExtensionTotal));
        a42[26] = Entry(nullptr, f64, 0, S, res + offsetof(CalcResultsBlock, value576));
        a42[27] = Entry(nullptr, f64, 0, S, res + offsetof(CalcResultsBlock, dayVolume));
        a42[28] = Entry(nullptr, &A::GetDayValueRegister, 0, kFieldNone, 0);
        a42[29] = Entry(nullptr, f64, 0, S, offsetof(TubeState, dayVolume));
        a42[30] = Entry(nullptr, f64, 0, S, offsetof(TubeState, dayEnergy));
        a42[32] = Entry(nullptr, f64, 0, S, res + offsetof(CalcResultsBlock, energy));
        a42[33] = Entry(nullptr, f64, 0, S, offsetof(TubeState, todayTotal));
        a42[34] = Entry(nullptr, f64, 0, S, res + offsetof(CalcResultsBlock, value584));
        a42[36] = Entry(nullptr, f64, 0, S, res + offsetof(CalcResultsBlock, energy2));
        a42[37] = Entry(nullptr, f64, 0, S, offsetof(TubeState, yesterdayTotal));
        a42[38] = Entry(nullptr, f64, 0, S, res + offsetof(CalcResultsBlock, value592));
        a42[39] = Entry(nullptr, f64, 0, S, res + offsetof(CalcResultsBlock, prevDayVolume));
        a42[40] = Entry(nullptr, f64, 0, S, offsetof(TubeState, prevDayVolume));
        a42[41] = Entry(nullptr, f64, 0, S, offsetof(TubeState, prevDayEnergy));
        const uint16_t thisMonth[6] = {offsetof(TubeState, monthVolume),     offsetof(TubeState, monthVolume) + 8,
                                       offsetof(TubeState, monthOther),      offsetof(TubeState, monthOther) + 8,
                                       offsetof(TubeState, monthEnergy),     offsetof(TubeState, monthEnergy) + 8};
        const uint16_t lastMonth[6] = {offsetof(TubeState, lastMonthVolume), offsetof(TubeState, lastMonthVolume) + 8,
                                       offsetof(TubeState, lastMonthOther),  offsetof(TubeState, lastMonthOther) + 8,
                                       offsetof(TubeState, lastMonthEnergy), offsetof(TubeState, lastMonthEnergy) + 8};
        for (int i = 0; i < 6; ++i) {
            a42[42 + i] = Entry(nullptr, f64, 0, S, thisMonth[i]);
            a42[48 + i] = Entry(nullptr, f64, 0, S, lastMonth[i]);
        }
        a42[54] = Entry(nullptr, f64, 0, S, offsetof(TubeState, runningTotal));
        a42[55] = Entry(nullptr, &A::GetPrevCalcPeriodValueRegister, 0, kFieldNone, 0);

        // Array 44: the calculation error words.
        for (int i = 0; i < 10; ++i)
            a44[i] = Entry(nullptr, &A::GetU64Register, 0, S, static_cast<uint16_t>(offsetof(TubeState, calcErrors) + 8 * i));
    }
};

const BaseMaps& Maps()
{
    static const BaseMaps maps;
    return maps;
}

// Feature names of registers 5.7-5.38.
const char* FeatureName(uint16_t index)
{
    switch (index) {
    case 12: return "API 21.1 Phase 1";
    case 13: return "AGA3 2013";
    case 14: return "K5 Liquid";
    case 15: return "Enhanced Mode";
    case 33: return "Measurement Canada";
    case 34: return "Selectable Units";
    case 35: return "Log Gauge for Gauge Transducer";
    case 36: return "Gauge Transducer";
    case 37: return "Mass Based Energy Value";
    default: return "Unknown";
    }
}

}  // namespace

TubeRegMap GetTubeBaseRegisterMap(uint8_t array)
{
    const BaseMaps& m = Maps();
    switch (array) {
    case 0: return {m.a0.data(), kMap0};
    case 1: return {m.a1.data(), kMap1};
    case 2: return {m.a2.data(), kMap2};
    case 3: return {m.a3.data(), kMap3};
    case 42: return {m.a42.data(), kMap42};
    case 44: return {m.a44.data(), kMap44};
    default: return {nullptr, 0};
    }
}

TubeRegMap CtubeApp::GetRegisterMap(uint8_t array)
{
    return GetTubeBaseRegisterMap(array);
}

uint8_t* CtubeApp::FieldPtr(uint8_t block, uint16_t offset)
{
    switch (block) {
    case kFieldConfig: return offset < sizeof m_cfg ? reinterpret_cast<uint8_t*>(&m_cfg) + offset : nullptr;
    case kFieldState: return offset < sizeof m_state ? reinterpret_cast<uint8_t*>(&m_state) + offset : nullptr;
    case kFieldMemory: return offset < sizeof m_mem ? reinterpret_cast<uint8_t*>(&m_mem) + offset : nullptr;
    case kFieldNone: return nullptr;
    default: return FieldAddress(block, offset);
    }
}

const TubeRegEntry* CtubeApp::MapEntry(uint8_t array, uint16_t index)
{
    const TubeRegMap map = GetRegisterMap(array);
    if (map.entries == nullptr || index >= map.count)
        return nullptr;
    return &map.entries[index];
}

// ---- Types and sizes ----------------------------------------------------------------------------

int CtubeApp::RegisterType(uint8_t array, uint16_t)
{
    switch (array) {
    case 0: case 71: case 77: return RegTypeUCHAR;
    case 1: case 207: case 208: return RegTypeUINT;
    case 2: case 209: case 215: case 227: case 228: case 229: case 235: return RegTypeULONG;
    case 3: case 10: case 72: case 73: case 74: case 75: case 76: case 78: case 200: case 201: case 202:
    case 204: case 205: case 206: case 220: case 221: case 222: case 224: case 225: case 226: return RegTypeFLOAT;
    case 4: return RegTypeREGISTER;
    case 5: case 70: case 79: return RegTypeSTRING;
    case 42: return RegTypeDOUBLE;
    case 44: return RegTypeUINT64;
    // The calibration event: addresses of this process (never a host's).
    case 40: return RegTypeTUBECALSTRUC;
    case 41: case 199: case 253: case 254: case 80: case 83: case 84: case 85: case 88: case 89: case 91: case 93: case 94: case 95: case 98:
    case 99: case 108: case 245: case 246: case 247: case 248: case 250: case 251: case 252: case 255:
        return RegTypeSTRUCT;
    default: return m_alarms ? m_alarms->RegisterType(array) : RegTypeInvalid;
    }
}

int CtubeApp::RegisterSize(uint8_t array, uint16_t)
{
    switch (array) {
    case 0: case 71: case 77: return 1;
    case 1: case 207: case 208: return 2;
    case 2: case 209: case 215: case 227: case 228: case 229: case 235: return 4;
    case 3: case 10: case 72: case 73: case 74: case 75: case 76: case 78: case 200: case 201: case 202:
    case 204: case 205: case 206: case 220: case 221: case 222: case 224: case 225: case 226: return 4;
    case 4: return 4;
    case 5: case 70: case 79: return 65;
    case 42: case 44: return 8;
    case 40: return static_cast<int>(sizeof(TubeCalRef));
    case 41: case 199: case 254: return 12;
    case 80: return 167;
    case 83: case 93: case 252: return m_eventSize;
    case 84: case 94: case 251: return m_dailySize;
    case 85: case 95: case 250: return m_lprSize;
    case 88: return ApprovalMode() ? 99 : 95;
    case 89: return 11;
    case 91: return 34;
    case 98: case 108: case 245: return 98;
    case 99: return 8;
    case 246: return m_lprSize - 2;
    case 247: return m_dailySize - 3;
    case 248: return m_eventSize + 2;
    case 253: return 82;
    case 255: return 17;
    default: return m_alarms ? m_alarms->RegisterSize(array) : 0;
    }
}

// ---- Dispatch --------------------------------------------------------------------------------------------

namespace {

// Register references of array 4: index -> TubeConfig offset and write code.
bool RefField(uint16_t index, uint16_t* offset, uint16_t* code)
{
    switch (index) {
    case 0: *offset = offsetof(TubeConfig, pressureInput); *code = 341; return true;
    case 2: *offset = offsetof(TubeConfig, temperatureInput); *code = 343; return true;
    case 4: *offset = offsetof(TubeConfig, inhibitInput); *code = 344; return true;
    case 5: *offset = offsetof(TubeConfig, output); *code = 345; return true;
    case 6: *offset = offsetof(TubeConfig, output) + offsetof(TubeOutputConfig, trigger); *code = 345; return true;
    case 7: *offset = offsetof(TubeConfig, output) + sizeof(TubeOutputConfig); *code = 345; return true;
    case 8:
        *offset = offsetof(TubeConfig, output) + sizeof(TubeOutputConfig) + offsetof(TubeOutputConfig, trigger);
        *code = 345;
        return true;
    case 9: *offset = kCfgInput49; *code = 709; return true;
    default: return false;
    }
}

}  // namespace

int CtubeApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (out == nullptr)
        return 0;
    RegLock lock(this);
    if (!lock)
        return 0;
    switch (array) {
    case 0: case 1: case 2: case 3: case 42: case 44: {
        const TubeRegEntry* e = MapEntry(array, index);
        if (e == nullptr || e->read == nullptr)
            return 0;
        return (this->*(e->read))(*e, out, access);
    }
    case 4: {
        uint16_t offset = 0, code = 0;
        if (!RefField(index, &offset, &code))
            return 0;
        return RegPut(out, access, FieldPtr(kFieldConfig, offset), 4);
    }
    case 5: return ReadTextRegister(index, out, access);
    case 70: case 71: case 72: case 73: case 74: case 75: case 76: case 77: case 78: case 79:
        return m_gasFactors ? m_gasFactors->RegisterGet(static_cast<uint8_t>(array - 70), index, out, access) : 0;
    case 253:
        // The trend part's file services; the command names objects of the
        // process, never a host's.
        if (access.FromHost())
            return 0;
        return TrendRegisterGet(255, index, out, access);
    // The record arrays are the record files' (the records and their
    // readers): not served by the base yet.
    case 27: case 80: case 83: case 84: case 85: case 89: case 91: case 93: case 94: case 95: case 98: case 99:
    case 108: case 245: case 246: case 247: case 248: case 250: case 251: case 252: case 254: case 255:
        return 0;
    default:
        if ((array >= 200 && array <= 209) || array == 215 || (array >= 220 && array <= 229) || array == 235)
            return 0;
        return m_alarms ? m_alarms->RegisterGet(array, index, out, access) : 0;
    }
}

int CtubeApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (in == nullptr)
        return 0;
    RegLock lock(this);
    if (!lock)
        return 0;
    int n = 0;
    switch (array) {
    case 0: case 1: case 2: case 3: {
        const TubeRegEntry* e = MapEntry(array, index);
        if (e == nullptr || e->write == nullptr)
            return 0;
        n = (this->*(e->write))(*e, in, access);
        break;
    }
    case 4: {
        uint16_t offset = 0, code = 0;
        if (!RefField(index, &offset, &code))
            return 0;
        uint8_t* field = FieldPtr(kFieldConfig, offset);
        if (std::memcmp(field, in, 4) != 0) {
            LogRegisterChange(code, field, in, 4);
            std::memcpy(field, in, 4);
        }
        n = 4;
        break;
    }
    case 5: n = WriteTextRegister(index, in, access); break;
    case 40:
        // Holds the addresses of two calibration records.
        if (access.FromHost() || index != 0)
            return 0;
        n = LogInputChanges(in);
        break;
    case 41: {
        if (access.size < 12)
            return 0;
        const auto* b = static_cast<const uint8_t*>(in);
        uint16_t code = 0;
        std::memcpy(&code, b, 2);
        LogRegisterChange(code, b + 4, b + 8, 4);
        n = 12;
        break;
    }
    case 71: case 72: case 73: case 74: case 75: case 76: case 77: case 78: case 79:
        n = m_gasFactors ? m_gasFactors->RegisterSet(static_cast<uint8_t>(array - 70), index, in, access) : 0;
        break;
    case 253:
        if (access.FromHost())
            return 0;
        n = TrendRegisterSet(255, index, in, access);
        break;
    case 88: case 89: case 91: case 199:
        // Analysis downloads, command records and event lists come with
        // the registers of the records and the analysis side.
        return 0;
    default: n = m_alarms ? m_alarms->RegisterSet(array, index, in, access) : 0; break;
    }
    if (n > 0)
        m_configChanged = 1;
    return n;
}

int CtubeApp::ReadTextRegister(uint16_t index, void* out, const RegAccess& access)
{
    char text[65] = {};
    int length = 0;
    switch (index) {
    case 0: length = GetName(text); break;
    case 1: {
        PackedDateTime d{};
        SecondsToPackedDate(&d, m_state.cycleTime);
        length = std::snprintf(text, sizeof text, "%02d/%02d/%02d %02d:%02d:%02d", d.month, d.day, d.year, d.hour,
                               d.minute, d.second);
        break;
    }
    case 2: GetIdBlock(text); length = static_cast<int>(std::strlen(text)); break;
    case 3: length = std::snprintf(text, sizeof text, "%s", m_chartDir.c_str()); break;
    case 5: std::memcpy(text, m_cfg.later + (kCfgText55 - 552), 64); length = static_cast<int>(std::strlen(text)); break;
    case 6: std::memcpy(text, m_cfg.later + (kCfgText56 - 552), 64); length = static_cast<int>(std::strlen(text)); break;
    case 39: std::memcpy(text, m_state.savedStationId, 10); length = static_cast<int>(std::strlen(text)); break;
    default:
        if (index >= 7 && index <= 38) {
            length = std::snprintf(text, sizeof text, "%s", FeatureName(index));
            // This one's answer carries its terminator.
            if (index == 33)
                ++length;
            break;
        }
        return 0;
    }
    if (length < 0)
        return 0;
    if (length > 64)
        length = 64;
    if (access.size < static_cast<uint32_t>(length) + 1)
        return 0;
    std::memcpy(out, text, static_cast<size_t>(length) + 1 > sizeof text ? sizeof text : static_cast<size_t>(length) + 1);
    return length;
}

int CtubeApp::WriteTextRegister(uint16_t index, const void* in, const RegAccess& access)
{
    char text[65] = {};
    std::memcpy(text, in, access.size < 64 ? access.size : 64);
    switch (index) {
    case 0: return SetName(text) > 0 ? 65 : 0;
    case 2: return SetIdBlock(text) > 0 ? 65 : 0;
    case 5:
    case 6: {
        uint8_t* field = m_cfg.later + ((index == 5 ? kCfgText55 : kCfgText56) - 552);
        std::memcpy(field, text, 64);
        field[64] = 0;
        return 65;
    }
    case 39:
        FormatId(m_state.savedStationId, text);
        return 65;
    default: return 0;
    }
}

// ---- Read handlers ------------------------------------------------------------------------------------------

namespace {

template <typename T>
int PutField(CtubeApp* app, const TubeRegEntry& e, void* out, const RegAccess& access)
{
    const uint8_t* f = app->FieldPtr(e.block, e.offset);
    if (f == nullptr)
        return 0;
    T v;
    std::memcpy(&v, f, sizeof v);
    return RegPutValue(out, access, v);
}

template <typename T>
T FieldValue(CtubeApp* app, const TubeRegEntry& e)
{
    T v{};
    if (const uint8_t* f = app->FieldPtr(e.block, e.offset))
        std::memcpy(&v, f, sizeof v);
    return v;
}

template <typename T>
void StoreField(CtubeApp* app, const TubeRegEntry& e, T v)
{
    if (uint8_t* f = app->FieldPtr(e.block, e.offset))
        std::memcpy(f, &v, sizeof v);
}

}  // namespace

int CtubeApp::GetU8Register(const TubeRegEntry& e, void* out, const RegAccess& a) { return PutField<uint8_t>(this, e, out, a); }
int CtubeApp::GetU16Register(const TubeRegEntry& e, void* out, const RegAccess& a) { return PutField<uint16_t>(this, e, out, a); }
int CtubeApp::GetU32Register(const TubeRegEntry& e, void* out, const RegAccess& a) { return PutField<uint32_t>(this, e, out, a); }
int CtubeApp::GetU64Register(const TubeRegEntry& e, void* out, const RegAccess& a) { return PutField<uint64_t>(this, e, out, a); }
int CtubeApp::GetFloatRegister(const TubeRegEntry& e, void* out, const RegAccess& a) { return PutField<float>(this, e, out, a); }
int CtubeApp::GetDoubleRegister(const TubeRegEntry& e, void* out, const RegAccess& a) { return PutField<double>(this, e, out, a); }
int CtubeApp::GetRateRegister(const TubeRegEntry& e, void* out, const RegAccess& a) { return PutField<float>(this, e, out, a); }

int CtubeApp::GetDoubleAsFloatRegister(const TubeRegEntry& e, void* out, const RegAccess& a)
{
    return RegPutValue(out, a, static_cast<float>(FieldValue<double>(this, e)));
}

int CtubeApp::GetMaskedBitRegister(const TubeRegEntry& e, void* out, const RegAccess& a)
{
    return RegPutValue(out, a, static_cast<uint8_t>((FieldValue<uint8_t>(this, e) & e.arg) ? 1 : 0));
}

int CtubeApp::GetEnableRegister(const TubeRegEntry&, void* out, const RegAccess& a) { return RegPutValue(out, a, m_enable); }

int CtubeApp::GetInhibitStateRegister(const TubeRegEntry&, void* out, const RegAccess& a)
{
    return RegPutValue(out, a, GetInhibitInputState());
}

int CtubeApp::GetTimingRegister(const TubeRegEntry& e, void* out, const RegAccess& a) { return PutField<uint32_t>(this, e, out, a); }
int CtubeApp::GetLogPeriodValueRegister(const TubeRegEntry&, void* out, const RegAccess& a) { return RegPutValue(out, a, GetLogPeriodValue()); }
int CtubeApp::GetDayValueRegister(const TubeRegEntry&, void* out, const RegAccess& a) { return RegPutValue(out, a, GetDayValue()); }

int CtubeApp::GetPrevCalcPeriodValueRegister(const TubeRegEntry&, void* out, const RegAccess& a)
{
    return RegPutValue(out, a, GetPrevCalcPeriodValue());
}

int CtubeApp::GetModeCodeRegister(const TubeRegEntry&, void* out, const RegAccess& a) { return RegPutValue(out, a, GetModeCode()); }

int CtubeApp::GetScaledVolumeRegister(const TubeRegEntry& e, void* out, const RegAccess& a)
{
    return RegPutValue(out, a, ScaleVolume(FieldValue<double>(this, e)));
}

// ---- Write handlers -------------------------------------------------------------------------------------------

int CtubeApp::SetU8Register(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    uint8_t v = *static_cast<const uint8_t*>(in);
    const uint8_t old = FieldValue<uint8_t>(this, e);
    switch (e.code) {
    case 5:  // contract hour
        if (v > 23)
            return 0;
        break;
    case 867:
        // Approval mode: one way, only while the meter run is enabled, and
        // only once its statistics, alarm log and alarms exist.
        return 0;
    case 930:  // contract day: the month test never matches a day 0
        if (v < 1 || v > 31)
            return 0;
        break;
    case 1042: v |= 0x80; break;
    default: break;
    }
    if (e.code == 1042 || e.code == 1101 || e.code == 1102 || e.code == 360 || e.code == 172)
        m_state.recalcRequest = 1;
    if (v != old) {
        if (e.code != 0)
            LogRegisterChange(e.code, &old, &v, 1);
        if (e.code == 5) {
            m_state.closeRequest = 1;
            m_state.contractHourChanged = 1;
        }
    }
    StoreField(this, e, v);
    return 1;
}

int CtubeApp::SetU16Register(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    uint16_t v;
    std::memcpy(&v, in, sizeof v);
    const uint16_t old = FieldValue<uint16_t>(this, e);
    if (e.code == 117) {
        // Calc period 1..3600: a period of 0 would stop all volume and
        // records.
        if (v == 0)
            return 0;
        if (v > 3600)
            v = 3600;
    }
    if (v != old && e.code != 0)
        LogRegisterChange(e.code, &old, &v, 2);
    StoreField(this, e, v);
    return 2;
}

int CtubeApp::SetU32Register(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    uint32_t v;
    std::memcpy(&v, in, sizeof v);
    const uint32_t old = FieldValue<uint32_t>(this, e);
    if (e.code == 118) {
        // Log period: never 0, even in the short-log-period test.
        if (v == 0)
            return 0;
        if (v > 86400)
            v = 86400;
        if (v < 60 && m_mem.shortTestSwitch == 0)
            v = 60;
    }
    if (v != old && e.code != 0)
        LogRegisterChange(e.code, &old, &v, 4);
    StoreField(this, e, v);
    return 4;
}

int CtubeApp::SetFloatRegister(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    float v;
    std::memcpy(&v, in, sizeof v);
    const float old = FieldValue<float>(this, e);
    if (std::memcmp(&v, &old, sizeof v) != 0 && e.code != 0)
        LogRegisterChange(e.code, &old, &v, 4);
    if (e.code == 61 || e.code == 62)
        m_state.recalcRequest = 1;
    StoreField(this, e, v);
    return 4;
}

int CtubeApp::SetNonNegativeFloatRegister(const TubeRegEntry& e, const void* in, const RegAccess& a)
{
    float v;
    std::memcpy(&v, in, sizeof v);
    if (!(v >= 0.0f))
        return 4;  // ignored
    return SetFloatRegister(e, in, a);
}

int CtubeApp::SetBitRegister(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    const bool on = *static_cast<const uint8_t*>(in) != 0;
    const uint8_t old = FieldValue<uint8_t>(this, e);
    const uint8_t v = on ? static_cast<uint8_t>(old | e.arg) : static_cast<uint8_t>(old & ~e.arg);
    if (v != old && e.code != 0) {
        const uint8_t before = (old & e.arg) ? 1 : 0;
        const uint8_t after = on ? 1 : 0;
        LogRegisterChange(e.code, &before, &after, 1);
    }
    StoreField(this, e, v);
    return 1;
}

int CtubeApp::SetHoldRegister(const TubeRegEntry& e, const void* in, const RegAccess& a)
{
    const uint8_t v = *static_cast<const uint8_t*>(in);
    // A hold the input status entered is left by the input status only.
    if (v == 0 && m_state.holdByInput != 0)
        return 1;
    return SetU8Register(e, in, a);
}

int CtubeApp::SetResetRequestRegister(const TubeRegEntry&, const void*, const RegAccess&)
{
    m_state.resetRequest = 1;
    m_state.closeRequest = 1;
    return 1;
}

int CtubeApp::SetCloseRequestRegister(const TubeRegEntry&, const void*, const RegAccess&)
{
    m_state.request02 = 1;
    m_state.closeRequest = 1;
    return 1;
}

int CtubeApp::SetTimingResetRegister(const TubeRegEntry&, const void*, const RegAccess&)
{
    ResetTimingCounters();
    return 1;
}

int CtubeApp::SetCalcPeriodRegister(const TubeRegEntry& e, const void* in, const RegAccess& a)
{
    return SetU16Register(e, in, a);
}

int CtubeApp::LogSharedInputEvent(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    // The written value is logged, not stored (the other meter runs on the
    // same transmitter log it with the event-log work).
    float v;
    std::memcpy(&v, in, sizeof v);
    const float old = FieldValue<float>(this, e);
    LogEvent(e.code, &old, &v, 4);
    return 4;
}
