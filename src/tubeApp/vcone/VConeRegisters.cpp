// CVConeApp: register types, sizes and dispatch, the class maps of arrays
// 6, 7, 9 and 10, the log descriptor and the current-values ('Q') record.
// Unit texts (8), the status record (92) and the DP input reference (4.1)
// are the orifice run's.
#include <array>
#include <cstring>
#include <vector>

#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "tubeApp/AppOwnLock.h"
#include "tubeApp/tubeApp/TubeRegHelpers.h"
#include "tubeApp/vcone/VConeApp.h"
#include "qxCommon/ByteHelpers.h"

using namespace tubereg;

namespace {

using A = Caga3App;
using B = CtubeApp;
using VC = CVConeApp;

// Short block names for the map below. An entry stores a block and an offset instead of a pointer,
// so one table serves every instance, and the address is worked out from the instance at access
// time.
constexpr uint8_t C = kFieldConfig;
constexpr uint8_t S = kFieldState;
constexpr uint8_t K = kFieldAga3Config;
constexpr uint8_t P = kFieldAga3DpState;
constexpr uint8_t V = kFieldAga3Calc;
constexpr uint8_t M = kFieldAga3Memory;
constexpr uint8_t W = kFieldVConeConfig;
constexpr uint8_t N = kFieldNone;

// GetRegisterMap hands these counts out as the map lengths. RegisterSet refuses array 6 above
// index 10 and array 7 above 91, which are the first two counts less one, so a map that grows
// needs both places changed.
constexpr uint16_t kMap6 = 11, kMap7 = 92, kMap9 = 5, kMap10 = 25;

// Off narrows an offset to the 16 bits an entry holds. Calc and Res add the position of the nested
// block, so their argument counts from the start of CalcSettingsBlock or CalcResultsBlock, not of
// the whole configuration or state.
constexpr uint16_t Off(size_t o) { return static_cast<uint16_t>(o); }
constexpr uint16_t Calc(size_t o) { return Off(offsetof(TubeConfig, calc) + o); }
constexpr uint16_t Res(size_t o) { return Off(offsetof(TubeState, results) + o); }

// Each entry gives the write handler, read handler, event code, block, offset and, for single
// bits, a mask. A null handler marks a direction the register does not have, so the measured and
// calculated values carry null in the first place.
struct ClassMaps {
    std::array<TubeRegEntry, kMap6> a6{};
    std::array<TubeRegEntry, kMap7> a7{};
    std::array<TubeRegEntry, kMap9> a9{};
    std::array<TubeRegEntry, kMap10> a10{};

    ClassMaps()
    {
        const TubeReadHandler f32 = &B::GetFloatRegister;
        const TubeReadHandler d2f = &B::GetDoubleAsFloatRegister;
        const TubeReadHandler u8 = &B::GetU8Register;
        const TubeReadHandler u32 = &B::GetU32Register;
        const TubeReadHandler bit = &B::GetMaskedBitRegister;
        const TubeReadHandler rate = &B::GetRateRegister;
        const TubeWriteHandler recalc = &B::SetU8RecalcRegister;
        const TubeWriteHandler calcF = &B::SetCalcFloatRegister;
        const TubeWriteHandler nonNeg = &B::SetNonNegativeFloatRegister;
        const TubeWriteHandler byteEvent = TubeWriteFn<VC>(&VC::SetByteEventRegister);
        const TubeReadHandler volD = TubeReadFn<A>(&A::GetVolumeRegisterD);
        const TubeReadHandler vol2D = TubeReadFn<A>(&A::GetVolumeRegister2D);
        const TubeWriteHandler setRate = TubeWriteFn<A>(&A::SetRateRegister);

        // ---- Array 6: option bytes ----
        a6[0] = TubeEntry(recalc, u8, 1101, C, Calc(offsetof(CalcSettingsBlock, bits480)));
        a6[1] = TubeEntry(recalc, u8, 1043, C, offsetof(TubeConfig, analysisOptions));
        // Registers 6.2 and 6.3 share one byte, bit 0x02 here and bit 0x01 in the next entry, so
        // their handlers must change only the masked bit.
        a6[2] = TubeEntry(TubeWriteFn<A>(&A::SetUnitBitsRegister), bit, 0, C, offsetof(TubeConfig, volumeUnitOption), 0x02);
        a6[3] = TubeEntry(&B::SetBitRegister, bit, 0, C, offsetof(TubeConfig, volumeUnitOption), 0x01);
        a6[4] = TubeEntry(byteEvent, u8, 348, W, offsetof(VConeConfig, waferCone));
        a6[5] = TubeEntry(byteEvent, u8, 300, W, offsetof(VConeConfig, count));
        a6[6] = TubeEntry(nullptr, u8, 0, C, Calc(offsetof(CalcSettingsBlock, optionByte)));
        a6[7] = TubeEntry(&B::SetU8Register, u8, 165, S, offsetof(TubeState, hold));
        a6[8] = TubeEntry(recalc, u8, 1102, C, Calc(offsetof(CalcSettingsBlock, bits481)));
        a6[9] = TubeEntry(recalc, u8, 61, C, Calc(offsetof(CalcSettingsBlock, lockByte)));
        // This register has no field behind it, hence block N and no read handler: writing it is
        // an action, not a store.
        a6[10] = TubeEntry(TubeWriteFn<A>(&A::LogInputSnapshotRegister), nullptr, 365, N, 0);

        // ---- Array 7: floats ----
        a7[0] = TubeEntry(&B::LogSharedInputEvent, f32, 87, P, offsetof(Aga3DpState, dp));
        a7[1] = TubeEntry(nonNeg, f32, 0, K, offsetof(Aga3Config, dpHigh));
        a7[2] = TubeEntry(nonNeg, f32, 0, K, offsetof(Aga3Config, dpLow));
        a7[3] = TubeEntry(nonNeg, f32, 76, K, offsetof(Aga3Config, dpCutoff));
        a7[4] = TubeEntry(nullptr, f32, 0, S, offsetof(TubeState, rate));
        a7[5] = TubeEntry(nullptr, d2f, 0, V, offsetof(VConeCalcBlock, periodVolume));
        a7[6] = TubeEntry(nullptr, d2f, 0, V, offsetof(VConeCalcBlock, totals));
        // The offset of 16 skips two doubles, so this reads the third one in totals. Registers 21
        // and 22 read the same two fields as 6 and 7 through the volume handlers; a layout change
        // has to reach both pairs.
        a7[7] = TubeEntry(nullptr, d2f, 0, V, Off(offsetof(VConeCalcBlock, totals) + 16));
        a7[8] = TubeEntry(calcF, f32, 61, C, Calc(offsetof(CalcSettingsBlock, diameter)));
        a7[9] = TubeEntry(calcF, f32, 62, C, Calc(offsetof(CalcSettingsBlock, diameter) + 4));
        a7[10] = TubeEntry(calcF, f32, 78, C, Calc(offsetof(CalcSettingsBlock, basePressure)));
        a7[11] = TubeEntry(calcF, f32, 77, C, Calc(offsetof(CalcSettingsBlock, baseTemperature)));
        a7[12] = TubeEntry(calcF, f32, 100, C, Calc(offsetof(CalcSettingsBlock, value504)));
        a7[13] = TubeEntry(calcF, f32, 82, C, Off(offsetof(TubeConfig, calcConstant) + 4));
        a7[14] = TubeEntry(calcF, f32, 81, C, Off(offsetof(TubeConfig, calcConstant) + 8));
        a7[15] = TubeEntry(nullptr, f32, 0, V, offsetof(VConeCalcBlock, flowCoefficient));
        a7[16] = TubeEntry(nullptr, f32, 0, S, Off(offsetof(TubeState, prevMinute) + offsetof(StatsCore, sumA)));
        a7[17] = TubeEntry(nullptr, &B::GetU16AsFloatRegister, 0, M, offsetof(Aga3Memory, minuteCycles));
        a7[18] = TubeEntry(nullptr, d2f, 0, S, Res(offsetof(CalcResultsBlock, energy2)));
        a7[19] = TubeEntry(nullptr, rate, 0, S, offsetof(TubeState, rate));
        a7[20] = TubeEntry(nullptr, volD, 0, V, offsetof(VConeCalcBlock, periodVolume));
        a7[21] = TubeEntry(nullptr, volD, 0, V, offsetof(VConeCalcBlock, totals));
        a7[22] = TubeEntry(nullptr, vol2D, 0, V, Off(offsetof(VConeCalcBlock, totals) + 16));
        a7[23] = TubeEntry(nullptr, vol2D, 0, S, Res(offsetof(CalcResultsBlock, energy2)));
        a7[24] = TubeEntry(setRate, rate, 0, C, offsetof(TubeConfig, limit128));
        a7[25] = TubeEntry(setRate, rate, 0, C, offsetof(TubeConfig, limit124));
        for (uint16_t i = 0; i < 16; ++i) {
            // The table's points take two registers each, 26 to 57. For i = 3 these are 32 and 33,
            // at bytes 24 and 28 of the point array, with event codes 320 and 304: the first float
            // of a pair counts from 317, the second from 301.
            a7[26 + 2 * i] = TubeEntry(nonNeg, f32, static_cast<uint16_t>(317 + i), W,
                                       Off(offsetof(VConeConfig, point) + 8 * i));
            a7[27 + 2 * i] = TubeEntry(nonNeg, f32, static_cast<uint16_t>(301 + i), W,
                                       Off(offsetof(VConeConfig, point) + 8 * i + 4));
        }
        // The index is written out for each item because the run has a gap: 77 and 78 come from
        // the DP state block and are set after the loop, while 79 belongs to the calc block again.
        const struct {
            uint16_t index;
            size_t offset;
        } items[] = {
            {58, offsetof(VConeCalcBlock, Zf)},           {59, offsetof(VConeCalcBlock, Zb)},
            {60, offsetof(VConeCalcBlock, Y)},            {61, offsetof(VConeCalcBlock, referenceTemp)},
            {62, offsetof(VConeCalcBlock, P)},            {63, offsetof(VConeCalcBlock, dP)},
            {64, offsetof(VConeCalcBlock, Tf)},           {65, offsetof(VConeCalcBlock, Fpv)},
            {66, offsetof(VConeCalcBlock, Fw)},           {67, offsetof(VConeCalcBlock, Qb)},
            {68, offsetof(VConeCalcBlock, heatingValue)}, {69, offsetof(VConeCalcBlock, relDensity)},
            {70, offsetof(VConeCalcBlock, S)},            {71, offsetof(VConeCalcBlock, E)},
            {72, offsetof(VConeCalcBlock, d)},            {73, offsetof(VConeCalcBlock, D)},
            {74, offsetof(VConeCalcBlock, baseDensity)},  {75, offsetof(VConeCalcBlock, qm)},
            {76, offsetof(VConeCalcBlock, Cf)},           {79, offsetof(VConeCalcBlock, extension)},
        };
        for (const auto& it : items)
            a7[it.index] = TubeEntry(nullptr, f32, 0, V, Off(it.offset));
        a7[77] = TubeEntry(nullptr, f32, 0, P, offsetof(Aga3DpState, day751));
        a7[78] = TubeEntry(nullptr, f32, 0, P, offsetof(Aga3DpState, day752));
        a7[80] = TubeEntry(nullptr, f32, 0, P, 104);
        a7[81] = TubeEntry(nullptr, f32, 0, P, offsetof(Aga3DpState, dpUsed));
        // Indexes 82 to 91 lie inside the map but carry nothing: no handlers, no block and a
        // cleared flag. Filling them explicitly replaces the defaults the array starts with.
        for (int i = 82; i < kMap7; ++i) {
            a7[i] = TubeEntry(nullptr, nullptr, 0, N, 0);
            a7[i].flag = 0;
        }

        // ---- Array 9: status words ----
        a9[0] = TubeEntry(nullptr, &B::GetStatusWordRegister, 0, N, 0);
        a9[1] = TubeEntry(nullptr, u32, 0, S, Res(offsetof(CalcResultsBlock, statusWord)));
        a9[2] = TubeEntry(nullptr, u32, 0, S, Off(offsetof(TubeState, minute) + offsetof(StatsCore, status)));
        a9[3] = TubeEntry(nullptr, u32, 0, S, Off(offsetof(TubeState, calcPeriod) + offsetof(StatsCore, status)));
        a9[4] = TubeEntry(nullptr, u32, 0, S, Off(offsetof(TubeState, prevCalcPeriod) + offsetof(StatsCore, status)));

        // ---- Array 10: the calc block's gas quality ----
        for (int i = 0; i < kMap10; ++i)
            a10[i] = TubeEntry(nullptr, f32, 0, V, Off(offsetof(VConeCalcBlock, gas) + 4 * i));
    }
};

// The maps are built on the first call, which C++ guarantees happens once even with several
// threads, and are constant afterwards. GetRegisterMap returns raw pointers into them, so they
// must not become a local or a per-call object.
const ClassMaps& Maps()
{
    static const ClassMaps maps;
    return maps;
}

// Callers name T explicitly because it sets the width of the field: Put<float> fills four bytes,
// Put<uint16_t> two. The offsets are byte positions in a packed record and often unaligned, such
// as 3 or 55, so a cast pointer would not do.
template <typename T>
void Put(uint8_t* out, size_t at, T v)
{
    StoreLe(out, at, v);
}

}  // namespace

// Arrays without a map of their own go straight to CtubeApp, past the orifice run's version.
TubeRegMap CVConeApp::GetRegisterMap(uint8_t array)
{
    const ClassMaps& m = Maps();
    switch (array) {
    case 6: return {m.a6.data(), kMap6};
    case 7: return {m.a7.data(), kMap7};
    case 9: return {m.a9.data(), kMap9};
    case 10: return {m.a10.data(), kMap10};
    // 3.11 follows the base's lock rule here; no reference temperatures (32)
    default: return CtubeApp::GetRegisterMap(array);
    }
}

// Offsets 0 to 23 of the element block give null, because the DP bytes in m_vcone are not the ones
// in use; they have to be reached through the orifice run's block. The first valid offset is 24
// and the last is the final byte of m_vcone.
uint8_t* CVConeApp::FieldAddress(uint8_t block, uint16_t offset)
{
    if (block == kFieldVConeConfig)
        return offset >= kVConeDpConfigBytes && offset < sizeof m_vcone ? reinterpret_cast<uint8_t*>(&m_vcone) + offset
                                                                          : nullptr;
    return Caga3App::FieldAddress(block, offset);
}

int CVConeApp::RegisterType(uint8_t array, uint16_t index)
{
    switch (array) {
    case 6: return RegTypeUCHAR;
    case 7: return RegTypeFLOAT;
    case 8: return RegTypeSTRING;
    case 9: return RegTypeULONG;
    case 81: case 82: case 90: return RegTypeSTRUCT;
    // Array 32 bypasses the orifice run in type, size, read and write alike. The four switches
    // have to agree, or a register would be described by one class and served by another.
    case 32: return CtubeApp::RegisterType(array, index);
    default: return Caga3App::RegisterType(array, index);
    }
}

int CVConeApp::RegisterSize(uint8_t array, uint16_t index)
{
    switch (array) {
    case 6: return 1;
    case 7: case 9: return 4;
    case 8: return 65;
    // This is the size for method 2. With another method the record built is only 178 bytes long,
    // and RegisterGet passes on that real length.
    case 81: return kVConeQSize;
    case 82: return kVConeRSize;
    case 90: return 436;
    case 32: return CtubeApp::RegisterSize(array, index);
    default: return Caga3App::RegisterSize(array, index);
    }
}

int CVConeApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (out == nullptr)
        return 0;
    switch (array) {
    case 80: case 81: case 82: {
        // The lock is held while the record is put together, so its fields belong to one state of
        // the run. If it can't be taken the read returns 0 and nothing is written to the caller.
        OwnLock lock(this);
        if (!lock)
            return 0;
        // The record is built in a zeroed buffer with 16 spare bytes, and only the n bytes the
        // builder reports are copied out. The descriptor builder takes no capacity, so this size
        // alone has to be enough for it; the other two compare cap with their own length first.
        std::vector<uint8_t> rec(RegisterSize(array, index) + 16u, 0);
        const uint32_t cap = static_cast<uint32_t>(rec.size());
        int n = 0;
        switch (array) {
        case 80: n = BuildVConeLogDescriptor(rec.data()); break;
        case 81: n = BuildVConeCurrentValues(rec.data(), cap); break;
        default: n = BuildVConeSetupRecord(rec.data(), cap); break;
        }
        return n > 0 ? RegPut(out, access, rec.data(), static_cast<uint32_t>(n)) : 0;
    }
    case 32: case 90: return CtubeApp::RegisterGet(array, index, out, access);
    default: return Caga3App::RegisterGet(array, index, out, access);
    }
}

// Array 90 is handled completely here and array 82 is refused; the rest is only range-checked and
// then stored by the base classes. A result above 0 marks the configuration as changed, except for
// array 32, which returns directly.
int CVConeApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (in == nullptr)
        return 0;
    switch (array) {
    case 6:
        if (index > 10)
            return 0;
        break;
    case 7:
        if (index > 91)
            return 0;
        break;
    case 32: return CtubeApp::RegisterSet(array, index, in, access);
    case 82: return 0;  // the setup is downloaded through array 90
    case 90: {
        // The own protocol's configuration download hands its buffer by
        // address: only from inside the process.
        if (access.FromHost() || access.size != sizeof(QxDownloadRequest))
            return 0;
        QxDownloadRequest d;
        // The request is copied out because the caller's buffer need not be aligned for the
        // structure. The size was compared above, so the copy stays inside it.
        std::memcpy(&d, in, sizeof d);
        if (d.bytes == nullptr)
            return 0;
        OwnLock lock(this);
        const int n = lock ? ApplyVConeSetup(d.bytes, d.length) : 0;
        if (n > 0)
            m_configChanged = 1;
        return n;
    }
    default: break;
    }
    const int n = Caga3App::RegisterSet(array, index, in, access);
    if (n > 0)
        m_configChanged = 1;
    return n;
}

// The write always reports one byte taken, even when the value was limited: a count of 20 is
// stored as 16 and the caller sees success. It covers two bytes of the block, so the field behind
// an entry with this handler must be 16 bits wide.
int CVConeApp::SetByteEventRegister(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    uint8_t* p = FieldPtr(e.block, e.offset);
    if (p == nullptr)
        return 0;
    uint8_t v = ValueAt<uint8_t>(in);
    if (e.code == 300 && v > 16)
        v = 16;  // the table has 16 points
    // Taken before the store, so the event can carry both values. The comparison uses the limited
    // value: writing 20 over 16 leaves 16 and logs nothing, though a recalculation is still
    // requested.
    const uint8_t old = *p;
    // the selector and the count are read as 16-bit words: the high byte stays 0
    p[0] = v;
    p[1] = 0;
    if (old != v)
        LogRegisterChange(e.code, &old, &v, 1);
    m_state.recalcRequest = 1;
    return 1;
}

int CVConeApp::BuildVConeCurrentValues(uint8_t* out, uint32_t capacity)
{
    // The method is read once and decides both the length and the tail, so the two can't disagree
    // within a record.
    const bool full = m_cfg.calc.calcMethod == 2;
    const uint32_t size = full ? kVConeQSize : kVConeQSizeOther;
    if (out == nullptr || capacity < size)
        return 0;
    // the record's own size is cleared, not one byte beyond it
    std::memset(out, 0, size);
    // m_calc is read through this class's own layout. Copying the bytes avoids an aliasing cast
    // and gives the fields below one fixed source.
    VConeCalcBlock b;
    std::memcpy(&b, &m_calc, sizeof b);
    // Bytes 1 and 2 stay 0 from the clearing above; the values start at byte 3.
    out[0] = 'Q';
    Put<float>(out, 3, b.dP);
    Put<float>(out, 7, b.P);
    Put<float>(out, 11, b.Tf);
    Put<float>(out, 15, static_cast<float>(b.periodVolume));
    Put<float>(out, 19, b.extension);
    Put<float>(out, 23, b.flowCoefficient);
    Put<float>(out, 27, b.Y);
    Put<float>(out, 31, b.Fpv);
    Put<float>(out, 35, b.Fw);
    Put<float>(out, 39, m_cfg.calc.value504);
    Put<uint32_t>(out, 43, m_state.lastCalcPeriodCycles);
    Put<uint32_t>(out, 47, m_state.prevCalcPeriod.c.flowingCount);
    Put<float>(out, 51, b.Qb);
    const uint32_t prevStatus = m_state.prevCalcPeriod.c.status;
    // Only the low 24 bits of the status fit. For 0x00A51234, bytes 55 and 56 hold 0x1234 and byte
    // 57 holds 0xA5; bits 24 to 31 are dropped.
    Put<uint16_t>(out, 55, static_cast<uint16_t>(prevStatus));
    out[57] = static_cast<uint8_t>(prevStatus >> 16);
    Put<float>(out, 58, b.heatingValue);
    Put<float>(out, 62, b.relDensity);
    // These 21 floats take 84 bytes, 66 to 149, so the next field starts at 150. Array 10 shows 25
    // floats from the same start, and the last four are not in this record.
    std::memcpy(out + 66, &b.gas, 21 * sizeof(float));
    Put<float>(out, 150, m_state.pressureLive);
    Put<float>(out, 154, m_dp.dp);
    Put<float>(out, 158, m_state.temperatureLive);
    Put<float>(out, 162, m_state.rate * 0.024f);
    Put<float>(out, 166, static_cast<float>(m_state.results.prevDayVolume));
    Put<float>(out, 170, static_cast<float>(m_state.results.uncorrectedVolume));
    Put<float>(out, 174, GetSupplyVoltage(this));
    if (full) {
        // Seven floats fill bytes 178 to 205, and the three bytes after them bring the record to
        // 209. A further value would need a larger kVConeQSize.
        const float f[7] = {b.S, b.E, b.d, b.D, b.baseDensity, b.qm, b.Cf};
        std::memcpy(out + 178, f, sizeof f);
        out[206] = 0;
        out[207] = 0;
        out[208] = 1;
    }
    return static_cast<int>(size);
}

int CVConeApp::BuildVConeLogDescriptor(uint8_t* out)
{
    const int n = GetLogDescriptor(out);
    // The changes below are fixed byte positions in the 167-byte descriptor, so any other length
    // is handed back as it came.
    if (n != 167)
        return n;
    out[3] = out[4] = 0;
    out[5] = 2;
    out[6] = 0;
    // The record lengths come from RegisterSize, so the descriptor follows the constants: 209 here
    // and 497 below.
    Put<uint16_t>(out, 81, static_cast<uint16_t>(RegisterSize(81, 0)));
    Put<uint16_t>(out, 83, static_cast<uint16_t>(RegisterSize(82, 0)));
    out[119] = '$';
    out[120] = 0;
    out[121] = '$';
    out[122] = 0;
    out[129] = 3;
    out[130] = 0;
    out[131] = 179;
    out[132] = 0;
    return n;
}

int CVConeApp::BuildVConeSetupRecord(uint8_t* out, uint32_t capacity)
{
    if (out == nullptr || capacity < kVConeRSize)
        return 0;
    // Bytes 0-292 are the orifice run's setup record (the same base fields,
    // calibration points and DP settings); its method sections follow.
    if (BuildSetupRecord(out, capacity, 0.024f) <= 0)
        return 0;
    constexpr uint32_t kMain = sizeof(Aga3SetupRecord), kCalibration = sizeof(Aga3InputCalibration);
    static_assert(kMain == 293 && kCalibration == 47);
    // The base places the calibration behind its own method section, in the range cleared next. It
    // is saved first and put back at 450, after this class's longer section.
    uint8_t calibration[kCalibration];
    std::memcpy(calibration, out + kMain + sizeof(Aga3SetupMethod1992), kCalibration);
    std::memset(out + kMain, 0, kVConeRSize - kMain);
    const CalcSettingsBlock& c = m_cfg.calc;
    const float ref = TubeUnitRowFor(c.unitSystem).col[kUnitReferenceTemp];
    Put<float>(out, 293, ref);
    Put<float>(out, 297, ref);
    Put<float>(out, 301, c.zBase);
    Put<float>(out, 305, c.value524);
    Put<float>(out, 309, c.value528);
    Put<float>(out, 313, c.relativeDensity);
    out[317] = (c.bits480 & kVConeOpt60TableMode) ? 1 : 0;
    // The composed block is used so that its layout matches the file's, but only the bytes from 24
    // on are copied: 132 bytes, to 318 through 449. The DP part is already in the first 293.
    const VConeConfig cfg = ComposeConfig();
    std::memcpy(out + 318, reinterpret_cast<const uint8_t*>(&cfg) + kVConeDpConfigBytes,
                sizeof cfg - kVConeDpConfigBytes);
    static_assert(318 + sizeof(VConeConfig) - kVConeDpConfigBytes == 450);
    std::memcpy(out + 450, calibration, kCalibration);
    // Byte 496 is the last of the 47 calibration bytes copied to 450, so this store has to follow
    // the copy or it would be overwritten.
    out[496] = 11;
    out[1] = 8;
    out[2] = 0;
    return kVConeRSize;
}

// The head goes through the orifice run's parser first; only if it accepts are the options, the
// element and the table written as single registers. A refusal there returns 0 before any of this
// class's own fields are touched.
int CVConeApp::ApplyVConeSetup(const uint8_t* in, uint32_t n)
{
    constexpr uint32_t kMethodEnd = 257;  // main part and method section
    if (in == nullptr || n < sizeof(Aga3SetupDownload))
        return 0;
    const uint8_t method = in[3];
    if ((method != 2 && method != 11) || n < kVConeDownloadSize)
        return 0;
    // The orifice run's main part and its method section (3.12-3.15, the
    // bits of 0.7 and 0.8) are this download's; the method register is
    // this class's own to refuse.
    std::vector<uint8_t> head(in, in + kMethodEnd);
    // The parser is given method 2 for a download marked 11 as well. The change is made in the
    // copy, as the caller's buffer is constant.
    head[3] = 2;
    // Read before the parser runs, because that may change the byte and the bits this download
    // doesn't carry must keep their earlier value.
    const uint8_t before61 = m_cfg.analysisOptions;
    if (ApplySetupRecord(head.data(), kMethodEnd, 41.666668f) != static_cast<int>(kMethodEnd))
        return 0;
    // Going through RegisterSet gives each value the same limits and event logging as a single
    // write. The result is not looked at, so one refused value doesn't stop the ones after it.
    const auto set = [this](uint8_t array, uint16_t index, const void* value, uint32_t size) {
        RegisterSet(array, index, value, RegAccess(size));
    };
    // Mask 0xAC keeps bits 2, 3, 5 and 7; the other four come from the download. With 0x85 before
    // and only in[18] set, 0x85 & 0xAC is 0x84 and the result 0x94: bit 0 is cleared because
    // in[81] is 0.
    const uint8_t o61 = static_cast<uint8_t>((before61 & 0xAC) | (in[18] ? 0x10 : 0) | (in[81] ? 0x01 : 0) |
                                             (in[82] ? 0x02 : 0) | (in[119] ? 0x40 : 0));
    set(6, 1, &o61, 1);
    set(6, 4, &in[257], 1);
    set(6, 5, &in[259], 1);
    // Read back after the count register was written, so it is already limited to 16. Points from
    // the count on keep their old values. Point 15 would end at byte 389, exactly the required
    // length.
    const int count = m_vcone.count;
    for (int i = 0; i < count && i < 16; ++i) {
        set(7, static_cast<uint16_t>(26 + 2 * i), in + 261 + 8 * i, 4);
        set(7, static_cast<uint16_t>(27 + 2 * i), in + 265 + 8 * i, 4);
    }
    m_state.recalcRequest = 1;
    return kVConeDownloadSize;
}
