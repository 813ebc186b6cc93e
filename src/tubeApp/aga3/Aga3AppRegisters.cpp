// Caga3App: register types, sizes and dispatch, the class maps of arrays 6,
// 7, 9, 10 and 32, the unit scaling and texts, the log descriptor, the
// status record, the current-values ('Q') and setup ('R') records and the
// setup download.
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "qxBaseApp/AppCatalog.h"
#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "sysApp/sysApp.h"
#include "tubeApp/aga3/aga3App.h"
#include "tubeApp/tubeApp/TubeInputServices.h"
#include "tubeApp/tubeApp/TubeRegHelpers.h"

using namespace tubereg;

namespace {

using A = Caga3App;
using B = CtubeApp;

// Short names for the block codes stored in the register entries. FieldAddress turns a block code
// and an offset into an address: K, P, V and M lead to this class's own m_aga3, m_dp, m_calc and
// m_memory, and the rest are passed on to the base.
constexpr uint8_t C = kFieldConfig;
constexpr uint8_t S = kFieldState;
constexpr uint8_t K = kFieldAga3Config;
constexpr uint8_t P = kFieldAga3DpState;
constexpr uint8_t V = kFieldAga3Calc;
constexpr uint8_t M = kFieldAga3Memory;
constexpr uint8_t N = kFieldNone;

// These sizes are also the counts GetRegisterMap reports, so a register added past the end needs a
// larger constant here. Indexes the constructor does not fill, such as 7.46 or 32.0 to 32.2, keep
// their value-initialised entry.
constexpr uint16_t kMap6 = 9, kMap7 = 90, kMap9 = 5, kMap10 = 28, kMap32 = 5;

// Entry offsets are 16 bits wide, while offsetof yields size_t; the explicit cast marks the
// narrowing, which holds as long as the blocks stay below 64 KB.
constexpr uint16_t Off(size_t o) { return static_cast<uint16_t>(o); }
// Calc and Res reach a member of a nested block: the block's own offset in TubeConfig or TubeState
// plus the member's offset inside it. Calc(offsetof(CalcSettingsBlock, diameter) + 4) is therefore
// the second bore, diameter[1].
constexpr uint16_t Calc(size_t o) { return Off(offsetof(TubeConfig, calc) + o); }
constexpr uint16_t Res(size_t o) { return Off(offsetof(TubeState, results) + o); }

// The entries hold handlers, block codes and offsets but no object addresses, so one set of tables
// serves every Caga3App object. The object comes in later, when a handler resolves the entry
// through FieldAddress.
struct ClassMaps {
    std::vector<TubeRegEntry> a3;  // the base's, with the class's Fb (3.11)
    std::array<TubeRegEntry, kMap6> a6{};
    std::array<TubeRegEntry, kMap7> a7{};
    std::array<TubeRegEntry, kMap9> a9{};
    std::array<TubeRegEntry, kMap10> a10{};
    std::array<TubeRegEntry, kMap32> a32{};

    ClassMaps()
    {
        // The typed constants fix the member-pointer type for the long tables below. Handlers
        // declared in the base are assigned directly; those of this class go through TubeReadFn or
        // TubeWriteFn to get the same pointer type.
        const TubeReadHandler f32 = &B::GetFloatRegister;
        const TubeReadHandler d2f = &B::GetDoubleAsFloatRegister;
        const TubeReadHandler u8 = &B::GetU8Register;
        const TubeReadHandler u32 = &B::GetU32Register;
        const TubeReadHandler bit = &B::GetMaskedBitRegister;
        const TubeReadHandler rate = &B::GetRateRegister;  // virtual: the class's scaling
        const TubeWriteHandler recalc = &B::SetU8RecalcRegister;
        const TubeWriteHandler calcF = &B::SetCalcFloatRegister;
        const TubeWriteHandler nonNeg = &B::SetNonNegativeFloatRegister;
        const TubeWriteHandler setF = &B::SetFloatRegister;
        const TubeReadHandler volD = TubeReadFn<A>(&A::GetVolumeRegisterD);
        const TubeReadHandler vol2D = TubeReadFn<A>(&A::GetVolumeRegister2D);
        const TubeWriteHandler setRate = TubeWriteFn<A>(&A::SetRateRegister);

        // ---- Array 3: the base's floats ----
        const TubeRegMap base3 = GetTubeBaseRegisterMap(3);
        // A copy, because one entry differs and the base's table must stay as it is for other
        // users. The index used next needs the base map to hold at least 12 entries.
        a3.assign(base3.entries, base3.entries + base3.count);
        // Just the write handler is exchanged. Event code, block, offset and read handler stay the
        // base's, which is why SetFbRegister can still log under e.code.
        a3[11].write = TubeWriteFn<A>(&A::SetFbRegister);

        // ---- Array 6: option bytes ----
        a6[0] = TubeEntry(recalc, u8, 1041, C, Calc(offsetof(CalcSettingsBlock, options477)));
        a6[1] = TubeEntry(recalc, u8, 1043, C, offsetof(TubeConfig, analysisOptions));
        // Reading 6.2 gives bit 1 and reading 6.3 gives bit 0 of the same byte, but a write to 6.2
        // goes to SetUnitBitsRegister, which replaces both bits from the written value.
        a6[2] = TubeEntry(TubeWriteFn<A>(&A::SetUnitBitsRegister), bit, 0, C, offsetof(TubeConfig, volumeUnitOption), 0x02);
        a6[3] = TubeEntry(&B::SetBitRegister, bit, 0, C, offsetof(TubeConfig, volumeUnitOption), 0x01);
        a6[4] = TubeEntry(recalc, u8, 672, C, Calc(offsetof(CalcSettingsBlock, byte479)));
        // A command rather than a stored value: with no read handler and no field, a write merely
        // triggers the log entry, and the written byte is ignored.
        a6[5] = TubeEntry(TubeWriteFn<A>(&A::LogInputSnapshotRegister), nullptr, 365, N, 0);
        a6[6] = TubeEntry(&B::SetBitRegister, bit, 601, C, offsetof(TubeConfig, optionBits), 0x10);

        // ---- Array 7: floats ----
        a7[0] = TubeEntry(&B::LogSharedInputEvent, f32, 87, P, offsetof(Aga3DpState, dp));
        a7[1] = TubeEntry(nonNeg, f32, 0, K, offsetof(Aga3Config, dpHigh));
        a7[2] = TubeEntry(nonNeg, f32, 0, K, offsetof(Aga3Config, dpLow));
        a7[3] = TubeEntry(nonNeg, f32, 76, K, offsetof(Aga3Config, dpCutoff));
        a7[4] = TubeEntry(nullptr, f32, 0, S, offsetof(TubeState, rate));
        // The totals are kept as doubles, while the registers of this array are 4-byte floats; d2f
        // narrows on reading. Pairing f32 with such a field would send half of a double.
        a7[5] = TubeEntry(nullptr, d2f, 0, S, Res(offsetof(CalcResultsBlock, volume)));
        a7[6] = TubeEntry(nullptr, d2f, 0, S, Res(offsetof(CalcResultsBlock, uncorrectedVolume)));
        a7[7] = TubeEntry(nullptr, d2f, 0, S, Res(offsetof(CalcResultsBlock, energy)));
        a7[8] = TubeEntry(calcF, f32, 61, C, Calc(offsetof(CalcSettingsBlock, diameter)));
        a7[9] = TubeEntry(calcF, f32, 62, C, Calc(offsetof(CalcSettingsBlock, diameter) + 4));
        a7[10] = TubeEntry(calcF, f32, 78, C, Calc(offsetof(CalcSettingsBlock, basePressure)));
        a7[11] = TubeEntry(calcF, f32, 77, C, Calc(offsetof(CalcSettingsBlock, baseTemperature)));
        a7[12] = TubeEntry(calcF, f32, 100, C, Calc(offsetof(CalcSettingsBlock, value504)));
        a7[13] = TubeEntry(calcF, f32, 82, C, Off(offsetof(TubeConfig, calcConstant) + 4));
        a7[14] = TubeEntry(calcF, f32, 81, C, Off(offsetof(TubeConfig, calcConstant) + 8));
        a7[15] = TubeEntry(nullptr, f32, 0, M, offsetof(Aga3Memory, periodRate));
        a7[16] = TubeEntry(nullptr, f32, 0, M, offsetof(Aga3Memory, minuteRate));
        a7[17] = TubeEntry(nullptr, &B::GetU16AsFloatRegister, 0, M, offsetof(Aga3Memory, minuteCycles));
        a7[18] = TubeEntry(nullptr, d2f, 0, S, Res(offsetof(CalcResultsBlock, energy2)));
        a7[19] = TubeEntry(nullptr, rate, 0, S, offsetof(TubeState, rate));
        // 7.20 to 7.23 show the same fields as 7.5, 7.6, 7.7 and 7.18, but scaled by the unit
        // options. The first two follow the thousands option alone; the last two are divided by
        // 1000 first.
        a7[20] = TubeEntry(nullptr, volD, 0, S, Res(offsetof(CalcResultsBlock, volume)));
        a7[21] = TubeEntry(nullptr, volD, 0, S, Res(offsetof(CalcResultsBlock, uncorrectedVolume)));
        a7[22] = TubeEntry(nullptr, vol2D, 0, S, Res(offsetof(CalcResultsBlock, energy)));
        a7[23] = TubeEntry(nullptr, vol2D, 0, S, Res(offsetof(CalcResultsBlock, energy2)));
        // Here the reading and the writing handler must stay a pair, since the value is stored
        // unscaled and converted in both directions. The upper limit, limit128, comes before the
        // lower one, limit124.
        a7[24] = TubeEntry(setRate, rate, 0, C, offsetof(TubeConfig, limit128));
        a7[25] = TubeEntry(setRate, rate, 0, C, offsetof(TubeConfig, limit124));
        a7[26] = TubeEntry(nullptr, f32, 0, V, offsetof(Aga3CalcBlock, P));
        a7[27] = TubeEntry(nullptr, f32, 0, V, offsetof(Aga3CalcBlock, dP));
        a7[28] = TubeEntry(nullptr, f32, 0, V, offsetof(Aga3CalcBlock, Tf));
        a7[29] = TubeEntry(nullptr, f32, 0, V, offsetof(Aga3CalcBlock, extension));
        // Calc-block items by register.
        const struct {
            uint16_t index;
            size_t offset;
        } items[] = {
            {30, offsetof(Aga3CalcBlock, Y)},           {31, offsetof(Aga3CalcBlock, Fpv)},
            {32, offsetof(Aga3CalcBlock, Fw)},          {33, offsetof(Aga3CalcBlock, Qb)},
            {34, offsetof(Aga3CalcBlock, heatingValue)}, {35, offsetof(Aga3CalcBlock, relDensity)},
            {36, 4},                                    {37, 20},
            {38, 24},                                   {39, 28},
            {41, 36},                                   {42, offsetof(Aga3CalcBlock, Cd)},
            {43, 20},                                   {44, 28},
            {45, 32},                                   {47, 36},
            {48, 24},                                   {49, offsetof(Aga3CalcBlock, Zb)},
            {50, offsetof(Aga3CalcBlock, Zf)},          {56, offsetof(Aga3CalcBlock, k)},
            {57, offsetof(Aga3CalcBlock, viscosity)},   {58, 72},
            {60, offsetof(Aga3CalcBlock, flowFactor)},  {64, offsetof(Aga3CalcBlock, extension)},
        };
        // These registers are read-only, having no write handler. Offsets given as plain numbers
        // depend on the layout of Aga3CalcBlock and must follow any change to it. Several
        // registers share a field on purpose of the table: 37 and 43 both read offset 20, 38 and
        // 48 offset 24, 39 and 44 offset 28, 41 and 47 offset 36.
        for (const auto& it : items)
            a7[it.index] = TubeEntry(nullptr, f32, 0, V, Off(it.offset));
        a7[40] = TubeEntry(nullptr, f32, 0, C, Off(offsetof(TubeConfig, calcConstant) + 12));
        a7[51] = TubeEntry(nullptr, f32, 0, P, offsetof(Aga3DpState, day751));
        a7[52] = TubeEntry(nullptr, f32, 0, P, offsetof(Aga3DpState, day752));
        a7[55] = TubeEntry(calcF, f32, 249, K, offsetof(Aga3Config, value755));
        a7[62] = TubeEntry(nullptr, d2f, 0, S, offsetof(TubeState, dayEnergy));
        a7[65] = TubeEntry(nullptr, f32, 0, P, offsetof(Aga3DpState, dpUsed));
        a7[66] = TubeEntry(nullptr, f32, 0, M, offsetof(Aga3Memory, ratePerDay));
        a7[67] = TubeEntry(nullptr, f32, 0, M, offsetof(Aga3Memory, energyRate));
        a7[68] = TubeEntry(nullptr, f32, 0, M, offsetof(Aga3Memory, massRate));
        a7[74] = TubeEntry(nullptr, f32, 0, M, offsetof(Aga3Memory, minuteVolume));
        const uint16_t doubles[11] = {
            offsetof(TubeState, dayVolume),      offsetof(TubeState, yesterdayTotal), offsetof(TubeState, prevDayVolume),
            offsetof(TubeState, todayTotal),     offsetof(TubeState, dayExtensionTotal),
            offsetof(TubeState, monthOther),     Off(offsetof(TubeState, monthOther) + 8),
            offsetof(TubeState, lastMonthOther), Off(offsetof(TubeState, lastMonthOther) + 8),
            offsetof(TubeState, prevDayEnergy),  Res(offsetof(CalcResultsBlock, prevDayVolume)),
        };
        // Paired by position with the offsets above, so both lists must change together. The jump
        // from 73 to 75 leaves out 7.74, which is a float in another block: doubles[4] goes to
        // 7.73 and doubles[5] to 7.75.
        const uint16_t doubleIndex[11] = {69, 70, 71, 72, 73, 75, 76, 77, 78, 79, 80};
        for (int i = 0; i < 11; ++i)
            a7[doubleIndex[i]] = TubeEntry(nullptr, d2f, 0, S, doubles[i]);
        for (int i = 81; i <= 83; ++i) {
            a7[i] = TubeEntry(nullptr, nullptr, 0, N, 0);
            a7[i].flag = 0;
        }
        a7[84] = TubeEntry(&B::SetPositiveFloatRegister, f32, 914, P, offsetof(Aga3DpState, value784));
        a7[85] = TubeEntry(setF, f32, 0, P, offsetof(Aga3DpState, value785));
        a7[86] = TubeEntry(setF, f32, 0, P, offsetof(Aga3DpState, value786));
        // Plain byte offsets into TubeConfig, handled with the same unit scaling as the limits in
        // 7.24 and 7.25. They do not follow the structure by themselves if members are inserted
        // before them.
        a7[87] = TubeEntry(setRate, rate, 0, C, 1264);  // 3.144
        a7[88] = TubeEntry(setRate, rate, 0, C, 1260);  // 3.143
        a7[89] = TubeEntry(nullptr, f32, 0, P, offsetof(Aga3DpState, dpRange));

        // ---- Array 9: status words ----
        a9[0] = TubeEntry(nullptr, &B::GetStatusWordRegister, 0, N, 0);
        a9[1] = TubeEntry(nullptr, u32, 0, S, Res(offsetof(CalcResultsBlock, statusWord)));
        // The sum of the two offsets hits the status word provided that the StatsCore part sits at
        // the very start of the minute and period records.
        a9[2] = TubeEntry(nullptr, u32, 0, S, Off(offsetof(TubeState, minute) + offsetof(StatsCore, status)));
        a9[3] = TubeEntry(nullptr, u32, 0, S, Off(offsetof(TubeState, calcPeriod) + offsetof(StatsCore, status)));
        a9[4] = TubeEntry(nullptr, u32, 0, S, Off(offsetof(TubeState, prevCalcPeriod) + offsetof(StatsCore, status)));

        // ---- Array 10: the calc block's gas quality ----
        for (int i = 0; i < 25; ++i)
            a10[i] = TubeEntry(nullptr, f32, 0, V, Off(offsetof(Aga3CalcBlock, gas) + 4 * i));
        a10[25] = TubeEntry(nullptr, f32, 0, V, offsetof(Aga3CalcBlock, runBlock));
        a10[26] = TubeEntry(nullptr, f32, 0, V, 384);
        a10[27] = TubeEntry(nullptr, f32, 0, V, Off(offsetof(Aga3CalcBlock, runBlock) + 32));

        // ---- Array 32: reference temperatures ----
        a32[3] = TubeEntry(nonNeg, f32, 114, K, offsetof(Aga3Config, plateRefTemp));
        a32[4] = TubeEntry(nonNeg, f32, 113, K, offsetof(Aga3Config, pipeRefTemp));
    }
};

// Built at the first call, not at program start, so the constructor's call for the base's map does
// not depend on the order in which static objects of different sources are set up. The language
// makes this first construction run once even with several threads, and the tables are const
// afterwards.
const ClassMaps& Maps()
{
    static const ClassMaps maps;
    return maps;
}

// Gives exactly 0 or 1, as the records store flags in whole bytes. The bit number must be 0 to 31,
// or the shift is undefined. BitByte(0x28, 5) is 1 and BitByte(0x28, 4) is 0.
uint8_t BitByte(uint32_t word, int bit) { return (word >> bit) & 1u ? 1 : 0; }

// Spreads bits 0 to 11 of an output's option word over single bytes. Bit 6 and bits 8 to 11 have
// separate destinations because the setup record keeps them apart from the rest. For 0x541 the
// bytes for bits 0, 6, 8 and 10 become 1 and the others 0. TakeOutputBits is the reverse and must
// use the same positions.
void PutOutputBits(Aga3OutputBits& out, uint8_t* bit6, uint8_t high[4], uint32_t word)
{
    for (int i = 0; i < 6; ++i)
        out.bit[i] = BitByte(word, i);
    out.bit7 = BitByte(word, 7);
    *bit6 = BitByte(word, 6);
    for (int i = 0; i < 4; ++i)
        high[i] = BitByte(word, 8 + i);
}

// Rebuilds bits 0 to 11 from the record's bytes and keeps bits 12 to 31 of the old word, which the
// record does not carry. Any nonzero byte counts as set. With an old word of 0xABCD5FFF, and just
// bit[1] and high[3] set, the result is 0xABCD5802.
uint32_t TakeOutputBits(uint32_t word, const Aga3OutputBits& in, uint8_t bit6, const uint8_t high[4])
{
    word &= 0xFFFFF000u;
    for (int i = 0; i < 6; ++i)
        if (in.bit[i])
            word |= 1u << i;
    if (in.bit7)
        word |= 0x80u;
    if (bit6)
        word |= 0x40u;
    for (int i = 0; i < 4; ++i)
        if (high[i])
            word |= 1u << (8 + i);
    return word;
}

}  // namespace

// ---- Maps ---------------------------------------------------------------------------------------------

TubeRegMap Caga3App::GetRegisterMap(uint8_t array)
{
    // The returned pointers refer to the static tables and stay valid after the call. Registers
    // that need more than a field access, such as 4.1 and arrays 8, 81, 82, 90 and 92, are taken
    // by RegisterGet and RegisterSet before any map is used.
    const ClassMaps& m = Maps();
    switch (array) {
    case 3: return {m.a3.data(), static_cast<uint16_t>(m.a3.size())};
    case 6: return {m.a6.data(), kMap6};
    case 7: return {m.a7.data(), kMap7};
    case 9: return {m.a9.data(), kMap9};
    case 10: return {m.a10.data(), kMap10};
    case 32: return {m.a32.data(), kMap32};
    default: return CtubeApp::GetRegisterMap(array);
    }
}

uint8_t* Caga3App::FieldAddress(uint8_t block, uint16_t offset)
{
    // The test covers where a field starts, not how wide it is, so an entry must keep its whole
    // value inside its block. An offset equal to the block size already gives nullptr, and callers
    // have to expect that.
    switch (block) {
    case kFieldAga3Config: return offset < sizeof m_aga3 ? reinterpret_cast<uint8_t*>(&m_aga3) + offset : nullptr;
    case kFieldAga3DpState: return offset < sizeof m_dp ? reinterpret_cast<uint8_t*>(&m_dp) + offset : nullptr;
    case kFieldAga3Calc: return offset < sizeof m_calc ? reinterpret_cast<uint8_t*>(&m_calc) + offset : nullptr;
    case kFieldAga3Memory: return offset < sizeof m_memory ? reinterpret_cast<uint8_t*>(&m_memory) + offset : nullptr;
    default: return CtubeApp::FieldAddress(block, offset);
    }
}

// ---- Types, sizes, dispatch ------------------------------------------------------------------------------

int Caga3App::RegisterType(uint8_t array, uint16_t index)
{
    switch (array) {
    case 6: return RegTypeUCHAR;
    case 7: case 32: return RegTypeFLOAT;
    case 8: return RegTypeSTRING;
    case 9: return RegTypeULONG;
    case 81: case 82: case 90: case 92: return RegTypeSTRUCT;
    default: return CtubeApp::RegisterType(array, index);
    }
}

int Caga3App::RegisterSize(uint8_t array, uint16_t index)
{
    // Any method other than 1 is sized with the 1992 layout. Sizes of arrays 81, 82 and 90 thus
    // change with the approval mode, and those of 82 and 90 also with the method; ask again after
    // a change instead of keeping an old value.
    const bool orifice = m_cfg.calc.calcMethod != 1;
    const int approval = ApprovalMode() != 0 ? kAga3SetupApprovalBytes : 0;
    switch (array) {
    case 6: return 1;
    case 7: case 9: case 32: return 4;
    // 64 characters and the closing zero, the same 65 bytes GetUnitText is given.
    case 8: return 65;
    case 81: return 257 + (ApprovalMode() != 0 ? kAga3QApprovalBytes : 0);
    case 82: return (orifice ? kAga3SetupSize1992 : kAga3SetupSize1985) + approval;
    // The download up to its register section, plus the approval bytes. As those equal the setup
    // section and the counter section together, the sum with approval reaches the full length,
    // ends.last, that ApplySetupRecord knows.
    case 90: return (orifice ? kAga3DownloadEnds1992.registers : kAga3DownloadEnds1985.registers) + approval;
    case 92: return kAga3StatusRecordSize;
    default: return CtubeApp::RegisterSize(array, index);
    }
}

int Caga3App::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (out == nullptr)
        return 0;
    switch (array) {
    case 4:
        // Register 4.1 alone belongs to this class. Leaving the switch before the lock is taken
        // means that the base's RegisterGet is entered without a lock held by this method.
        if (index != 1)
            break;
        {
            OwnLock lock(this);
            return lock ? RegPut(out, access, &m_aga3.dpInput, sizeof m_aga3.dpInput) : 0;
        }
    case 8: {
        OwnLock lock(this);
        if (!lock)
            return 0;
        char text[65] = {};
        const int n = GetUnitText(index, text);
        // The caller's buffer must take the text and its closing zero, yet the returned length
        // leaves the zero out: "MMCF/Day" needs 9 bytes and returns 8. A text that does not fit is
        // refused, not cut.
        if (n < 0 || access.size < static_cast<uint32_t>(n) + 1)
            return 0;
        std::memcpy(out, text, static_cast<size_t>(n) + 1);
        return n;
    }
    case 80: case 81: case 82: case 92: {
        OwnLock lock(this);
        if (!lock)
            return 0;
        // Zeroed, with 16 bytes to spare over the register's size. The descriptor and status
        // builders are given no capacity, so this buffer has to be large enough for them
        // beforehand.
        std::vector<uint8_t> rec(RegisterSize(array, index) + 16u, 0);
        int n = 0;
        switch (array) {
        case 80: n = BuildLogDescriptor(rec.data()); break;
        case 81: n = BuildCurrentValuesRecord(rec.data(), static_cast<uint32_t>(rec.size())); break;
        // 0.024 is 24 / 1000: it turns the stored hourly limits into thousands per day, so 1000
        // per hour goes out as 24. Writing array 82 applies the reciprocal.
        case 82: n = BuildSetupRecord(rec.data(), static_cast<uint32_t>(rec.size()), 0.024f); break;
        default: n = BuildStatusRecord(rec.data()); break;
        }
        return n > 0 ? RegPut(out, access, rec.data(), static_cast<uint32_t>(n)) : 0;
    }
    default: break;
    }
    return CtubeApp::RegisterGet(array, index, out, access);
}

int Caga3App::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (in == nullptr)
        return 0;
    switch (array) {
    case 4: {
        if (index != 1)
            break;
        // The DP input reference, logged when it changes.
        OwnLock lock(this);
        if (!lock || access.size < sizeof(Register))
            return 0;
        // Array 4 has no map in this class, so an entry is made up on the spot to let the base's
        // handler do the storing and logging, with 342 as event code. The size test above
        // guarantees that a whole Register can be read.
        const int n = SetRawU32Register(TubeEntry(nullptr, nullptr, 342, kFieldAga3Config, offsetof(Aga3Config, dpInput)),
                                        in, access);
        // Raised for any accepted write, whether or not the reference differs from the old one.
        if (n > 0)
            m_configChanged = 1;
        return n;
    }
    case 82: {
        OwnLock lock(this);
        return lock ? ApplySetupRegister(static_cast<const uint8_t*>(in), access.size) : 0;
    }
    case 90: {
        // The own protocol's configuration download hands its buffer by
        // address: only from inside the process.
        if (access.FromHost() || access.size != sizeof(QxDownloadRequest))
            return 0;
        QxDownloadRequest d;
        // Copied out because the incoming pointer has no guaranteed alignment. The structure holds
        // just the address and length; the bytes stay the sender's and must remain valid until
        // this call returns.
        std::memcpy(&d, in, sizeof d);
        if (d.bytes == nullptr)
            return 0;
        OwnLock lock(this);
        return lock ? ApplySetupRegister(d.bytes, d.length) : 0;
    }
    default: break;
    }
    return CtubeApp::RegisterSet(array, index, in, access);
}

int Caga3App::ApplySetupRegister(const uint8_t* in, uint32_t length)
{
    // 41.666668 is 1000 / 24, the reciprocal of the factor used when the record is read, so a
    // limit of 24 thousand per day is stored as 1000 per hour. The result is the number of bytes
    // used, which can be less than the length given; 0 means that nothing was accepted.
    const int n = ApplySetupRecord(in, length, 41.666668f);
    if (n > 0)
        m_configChanged = 1;
    return n;
}

// ---- Handlers -------------------------------------------------------------------------------------------

int Caga3App::GetRateRegister(const TubeRegEntry& e, void* out, const RegAccess& a)
{
    float v = FieldValue<float>(this, e);
    // The two options multiply. A stored 50000 per hour becomes 1200 with the daily option, since
    // 0.024 already contains a division by 1000, and 1.2 with the thousands option as well.
    // GetUnitText picks its rate text by the same two steps.
    if (RatesPerDay())
        v *= 0.024f;
    if (VolumesInThousands())
        v *= 0.001f;
    return RegPutValue(out, a, v);
}

int Caga3App::SetRateRegister(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    if (FieldPtr(e.block, e.offset) == nullptr)
        return 0;
    float v = ValueAt<float>(in);
    // Undoes GetRateRegister with the reciprocal factors: with both options on, a written 1.2 is
    // stored as about 50000. The options in force at the time of the write decide, so changing
    // them later alters what is shown and not what is stored. Float rounding can change the last
    // digits on a round trip.
    if (RatesPerDay())
        v *= 41.666668f;
    if (VolumesInThousands())
        v *= 1000.0f;
    StoreField(this, e, v);
    return 4;
}

int Caga3App::SetFbRegister(const TubeRegEntry& e, const void* in, const RegAccess& a)
{
    // The orifice run has no register for the settings' lock byte (set at a
    // cold start, never cleared), so that lock cannot guard 3.11 here: only
    // an Fb that follows the bores (6.4) keeps a written one out.
    if (m_cfg.calc.byte479 != 0)
        return 4;
    // The early return above still reports 4 bytes, so the sender sees an ignored Fb as accepted.
    // The old value has to be read before the base's handler runs, because the change is logged
    // here, under the entry's own code, and not under the 0 put into the copy.
    const float old = FieldValue<float>(this, e);
    TubeRegEntry unlocked = e;
    unlocked.code = 0;  // the base's lock rule belongs to event code 60
    const int n = SetCalcFloatRegister(unlocked, in, a);
    const float now = FieldValue<float>(this, e);
    // Compared by bits, not with !=, so an unchanged NaN is not logged as a change on each write,
    // while a step from 0 to -0 is.
    if (n > 0 && std::memcmp(&old, &now, sizeof now) != 0)
        LogRegisterChange(e.code, &old, &now, 4);
    return n;
}

int Caga3App::GetVolumeRegister(const TubeRegEntry& e, void* out, const RegAccess& a)
{
    // FieldValue takes its width from the type named here, not from the entry. This handler
    // therefore fits float fields, and the D form below fits doubles; mixing them up would read
    // the wrong bytes.
    const float v = FieldValue<float>(this, e);
    return RegPutValue(out, a, VolumesInThousands() ? v * 0.001f : v);
}

int Caga3App::GetVolumeRegisterD(const TubeRegEntry& e, void* out, const RegAccess& a)
{
    // Scaled as a double and narrowed last, so the division is done at full precision before the
    // float rounds it.
    const double v = FieldValue<double>(this, e);
    return RegPutValue(out, a, static_cast<float>(VolumesInThousands() ? v * 0.001 : v));
}

int Caga3App::GetVolumeRegister2(const TubeRegEntry& e, void* out, const RegAccess& a)
{
    const float v = FieldValue<float>(this, e) * 0.001f;
    return RegPutValue(out, a, VolumesInThousands() ? v * 0.001f : v);
}

int Caga3App::GetVolumeRegister2D(const TubeRegEntry& e, void* out, const RegAccess& a)
{
    // One division by 1000 is fixed and the thousands option adds another: 2500000 reads as 2500,
    // or as 2.5 with the option on.
    const double v = FieldValue<double>(this, e) * 0.001;
    return RegPutValue(out, a, static_cast<float>(VolumesInThousands() ? v * 0.001 : v));
}

int Caga3App::SetUnitBitsRegister(const TubeRegEntry&, const void* in, const RegAccess&)
{
    const uint8_t v = ValueAt<uint8_t>(in);
    // Both unit bits change in one write and the upper six are kept: 0xF1 with a written 2 becomes
    // 0xF2. Bits above the lowest two in the written byte are dropped.
    m_cfg.volumeUnitOption = static_cast<uint8_t>((m_cfg.volumeUnitOption & ~0x03) | (v & 0x03));
    return 1;
}

int Caga3App::LogInputSnapshotRegister(const TubeRegEntry& e, const void*, const RegAccess&)
{
    // The event's two value slots carry two different quantities here, the differential pressure
    // and then the live pressure, instead of an old and a new value.
    const float dp = m_dp.dp, p = m_state.pressureLive;
    LogEvent(e.code, &dp, &p, 4);
    return 1;
}

int Caga3App::GetClassStatusRegister(const TubeRegEntry&, void* out, const RegAccess& a)
{
    // The register is 16 bits wide, so the upper half of the status is cut off: 0x00012345 reads
    // as 0x2345.
    return RegPutValue(out, a, static_cast<uint16_t>(m_dp.status & 0xFFFF));
}

// ---- Texts and small records -----------------------------------------------------------------------------

int Caga3App::GetUnitText(uint16_t index, char* out65)
{
    if (out65 == nullptr)
        return 0;
    const bool perDay = RatesPerDay(), thousands = VolumesInThousands();
    const char* text = "";
    char rate[16];
    switch (index) {
    case 0: {
        static const char* kVolume[3] = {"SCF", "MCF", "MMCF"};
        // Each option moves the text up one step, matching GetRateRegister: none gives SCF/Hour,
        // the daily option alone MCF/Day, both MMCF/Day, and the thousands option alone MCF/Hour.
        // The longest result, nine characters and the closing zero, fits the 16 bytes.
        std::snprintf(rate, sizeof rate, "%s%s", kVolume[(perDay ? 1 : 0) + (thousands ? 1 : 0)],
                      perDay ? "/Day" : "/Hour");
        text = rate;
        break;
    }
    // Text 1 stands one step above text 2 under either setting, in line with the additional
    // division by 1000 in the "2" volume handlers.
    case 1: text = thousands ? "MMCF" : "MCF"; break;
    case 2: text = thousands ? "MCF" : "SCF"; break;
    default: break;
    }
    // An unknown index gives an empty, terminated text and a length of 0.
    return std::snprintf(out65, 65, "%s", text);
}

int Caga3App::GetRecordInfo(uint16_t array, uint8_t* out8)
{
    if (out8 == nullptr)
        return 0;
    const uint8_t m = m_cfg.calc.calcMethod;
    LogRecordInfo info{};
    info.tag = 8;
    info.array = static_cast<uint8_t>(array);
    info.calcMethod = m;
    switch (array) {
    // Arrays 96 and 97 are described with the sizes and layouts of 81 and 82, while info.array
    // keeps the number that was asked for.
    case 81: case 96:
        info.layout = 0;
        info.recordSize = static_cast<uint16_t>(RegisterSize(81, 0));
        break;
    case 82: case 97:
        info.layout = SetupRecordLayout(m);
        info.recordSize = static_cast<uint16_t>(RegisterSize(82, 0));
        break;
    // The base then fills out8 itself, and the info prepared above is dropped.
    default: return GetLogRecordInfo(array, out8);
    }
    info.zero[0] = 1;
    std::memcpy(out8, &info, sizeof info);
    return sizeof info;
}

int Caga3App::BuildLogDescriptor(uint8_t* out)
{
    const int n = GetLogDescriptor(out);
    // The changes below go to fixed byte positions, so they apply just to the 167-byte form; any
    // other result, including a failure, is handed back as it came.
    if (n != 167)
        return n;
    const bool approval = ApprovalMode() != 0;
    const uint8_t m = m_cfg.calc.calcMethod;
    // Added, not ORed: this works as a flag as long as the base leaves these two bits clear, since
    // a bit already set would carry into the next one.
    uint32_t flags = ValueAt<uint32_t>(out + offsetof(LogDescriptor, word19)) + 64;
    if (approval)
        flags += 0x100;
    std::memcpy(out + offsetof(LogDescriptor, word19), &flags, 4);
    if (m == 9)
        out[117] = 2;
    out[3] = out[4] = 0;
    // Taken from RegisterSize, so the lengths announced here agree with the records that reads of
    // arrays 81 and 82 deliver under the present method and approval mode.
    const uint16_t qSize = static_cast<uint16_t>(RegisterSize(81, 0));
    const uint16_t rSize = static_cast<uint16_t>(RegisterSize(82, 0));
    std::memcpy(out + 81, &qSize, 2);
    std::memcpy(out + 83, &rSize, 2);
    out[5] = (m == 2 || m == 9) ? 2 : 1;
    out[6] = 0;
    // Without approval two places are patched; with it, two more, at 125 and 135, which otherwise
    // keep what the base wrote.
    if (!approval) {
        const uint8_t types[4] = {'5', 0, '5', 0};
        const uint8_t types2[4] = {'3', 0, 130, 0};
        std::memcpy(out + 119, types, 4);
        std::memcpy(out + 129, types2, 4);
    } else {
        const uint8_t z[4] = {'Z', 0, 'Z', 0};
        const uint8_t types2[4] = {'l', 0, 172, 1};
        const uint8_t tail[4] = {151, 0, 151, 0};
        std::memcpy(out + 119, z, 4);
        std::memcpy(out + 129, types2, 4);
        std::memcpy(out + 125, z, 4);
        std::memcpy(out + 135, tail, 4);
    }
    return n;
}

int Caga3App::BuildStatusRecord(uint8_t* out11)
{
    const int n = GetTimeMethodRecord(out11);
    if (n != kAga3StatusRecordSize)
        return n;
    out11[1] = out11[2] = 0;
    // Merges the present status words, but takes just the lowest three bits of the previous
    // period: 0x0F there contributes 0x07. The record has room for 24 bits, sent lowest byte
    // first, so 0x012345 goes out as 45 23 01 and higher bits are lost.
    const uint32_t status = m_state.results.statusWord | m_state.minute.c.status | m_state.calcPeriod.c.status |
                            (m_state.prevCalcPeriod.c.status & 7u);
    out11[8] = static_cast<uint8_t>(status);
    out11[9] = static_cast<uint8_t>(status >> 8);
    out11[10] = static_cast<uint8_t>(status >> 16);
    return n;
}

void Caga3App::GetFactorSet(uint32_t out[7])
{
    // The words receive the bit patterns of the floats, not converted numbers: 1.0 arrives as
    // 0x3F800000. The reader has to know the order, as nothing in the output names the factors.
    const float v[7] = {m_calc.extension, m_calc.FIp, m_calc.Ev, m_calc.d, m_calc.D, m_calc.baseDensity, m_calc.Cd};
    std::memcpy(out, v, sizeof v);
}

// ---- 'Q' -----------------------------------------------------------------------------------------------

int Caga3App::BuildCurrentValuesRecord(uint8_t* out, uint32_t capacity)
{
    // The size includes the approval part when it is on, and a buffer too small for the whole
    // record gets nothing. Many live fields are read one after another, so the caller should hold
    // the object's lock, as RegisterGet does, to get values that belong together.
    const int size = RegisterSize(81, 0);
    if (out == nullptr || capacity < static_cast<uint32_t>(size))
        return 0;
    std::memset(out, 0, static_cast<size_t>(size));
    const Aga3CalcBlock& b = m_calc;
    const bool m1985 = m_cfg.calc.calcMethod == 1;
    Aga3CurrentValuesRecord q{};
    q.tag = 'Q';
    q.dp = b.dP;
    q.pressure = b.P;
    q.temperature = b.Tf;
    q.volume = static_cast<float>(m_state.results.volume);
    q.extension = b.extension;
    q.rate = m_memory.periodRate;
    q.Y = b.Y;
    q.Fpv = b.Fpv;
    q.Fw = b.Fw;
    q.flowMultiplier = m_cfg.calc.value504;
    q.cycles = m_state.lastCalcPeriodCycles;
    q.flowingCount = m_state.prevCalcPeriod.c.flowingCount;
    if (m1985) {
        const uint32_t cycles = m_state.lastCalcPeriodCycles;
        // Scales the period's volume to an hour, counting one cycle as one second: a volume of 10
        // in 60 cycles gives 600. A period without cycles reports 0 instead of dividing by zero.
        q.baseRate = cycles != 0 ? static_cast<float>(b.periodVolume * 3600.0 / cycles) : 0.0f;
    } else {
        q.baseRate = b.Qb;
    }
    // The status describes the completed period, like flowingCount above, and not the one still
    // running. Its top byte is not sent.
    const uint32_t prevStatus = m_state.prevCalcPeriod.c.status;
    q.status[0] = static_cast<uint8_t>(prevStatus);
    q.status[1] = static_cast<uint8_t>(prevStatus >> 8);
    q.status[2] = static_cast<uint8_t>(prevStatus >> 16);
    q.heatingValue = b.heatingValue;
    q.relDensity = b.relDensity;
    float gas[36];
    // Copies more of the gas block than the record's composition takes, so that the value at index
    // 20 can be sent in a field of its own.
    std::memcpy(gas, &b.gas, sizeof gas);
    std::memcpy(q.composition, gas, sizeof q.composition);
    q.item20 = gas[20];
    // These are the input readings of this moment, whereas dp, pressure and temperature above are
    // the values the calculation worked with; the two sets can differ.
    q.pressureInput = m_state.pressureLive;
    q.dpInput = m_dp.dp;
    q.temperatureInput = m_state.temperatureLive;
    // Always in thousands per day, whatever the unit options say; those affect the registers and
    // not this record.
    q.ratePerDay = m_state.rate * 0.024f;
    q.prevDayVolume = static_cast<float>(m_state.results.prevDayVolume);
    q.uncorrected = static_cast<float>(m_state.results.uncorrectedVolume);
    q.supplyVoltage = GetSupplyVoltage(this);
    // The same seven slots carry different factors for the two methods, so a reader needs the
    // method from methodInfo to tell them apart.
    if (m1985) {
        const float f[7] = {m_cfg.calc.value492, b.Fr, b.Fa, b.Fpb, b.Ftf, b.Fg, b.Fa};
        std::memcpy(q.factors, f, sizeof f);
    } else {
        const float f[7] = {b.FIp, b.Ev, b.d, b.D, b.baseDensity, b.qm, b.Cd};
        std::memcpy(q.factors, f, sizeof f);
    }
    FillMethodInfo(q.methodInfo, m_cfg.calc.calcMethod);
    std::memcpy(out, &q, sizeof q);
    // Has to follow the memcpy, because it writes straight into the finished output from zBase on;
    // done earlier, it would be overwritten by the zeros in q.
    FillTotalsRecord(out + offsetof(Aga3CurrentValuesRecord, zBase), b.Zb, b.Zf);
    if (ApprovalMode() != 0 && size >= static_cast<int>(sizeof q + kAga3QApprovalBytes)) {
        // The identity record follows its two bytes.
        static_assert(kAga3QApprovalBytes == kIdentityRecordEnd);
        out[257] = m1985 ? 184 : 185;
        out[258] = 11;
        const auto* calc = reinterpret_cast<const uint8_t*>(&m_calc);
        FillIdentityRecord(out + 257, calc + offsetof(Aga3CalcBlock, gas), calc + offsetof(Aga3CalcBlock, runBlock));
    }
    return size;
}

// ---- 'R' -----------------------------------------------------------------------------------------------

bool Caga3App::ReadCalibrationPoint(const Register& ref, int point, float* value)
{
    return ReadInputCalibrationPoint(ref, point, value);
}

int Caga3App::BuildSetupRecord(uint8_t* out, uint32_t capacity, float rateFactor)
{
    // The record is put together from consecutive parts: the common part, the method's section,
    // the input calibration, the analysis setup and, in approval mode, two more sections. Their
    // lengths must add up to what RegisterSize gives for array 82, because that size is returned
    // whatever was filled.
    const int size = RegisterSize(82, 0);
    if (out == nullptr || capacity < static_cast<uint32_t>(size))
        return 0;
    std::memset(out, 0, static_cast<size_t>(size));
    const CalcSettingsBlock& c = m_cfg.calc;
    const uint8_t m = c.calcMethod;
    const bool m1985 = m == 1;
    Aga3SetupRecord r{};
    r.tag = 'R';
    r.sectionKind = m1985 ? 1 : 2;
    // Without a system object the switch state stays 0 from the initialisation of r.
    if (CsysApp* sys = GetSysApp())
        r.securitySwitch = sys->GetSecuritySwitchState();
    r.optionByte = c.optionByte;
    r.allowedOptions = m_state.allowedOptions;
    // Method 9 is reported as 2; both use the same section layout.
    r.method = m == 9 ? 2 : m;
    r.methodMask1 = m_state.methodMask[0];
    r.reg011 = c.byte475;
    r.methodMask3 = m_state.methodMask[2];
    r.unitCode = c.unitSystem;
    r.methodMask2 = m_state.methodMask[1];
    r.zMethod = c.zMethod;
    r.word14 = m_state.word294;
    r.logPeriod = m_cfg.logPeriod;
    r.calcPeriod = m_cfg.calcPeriod;
    r.contractHour = m_cfg.contractHour;
    r.orifice = c.diameter[0];
    r.monel = (m_cfg.analysisOptions & kAga3Opt61Monel) ? 1 : 0;
    r.pipe = c.diameter[1];
    r.upstreamTap = m1985 ? BitByte(c.options477, 5) : BitByte(c.bits480, 5);
    r.baseTemp = c.baseTemperature;
    r.basePress = c.basePressure;
    r.k = m_cfg.calcConstant[1];
    r.viscosity = m_cfg.calcConstant[2];
    r.dpCutoff = m_aga3.dpCutoff;
    r.factor317 = m_cfg.factor[0];
    r.factor318 = m_cfg.factor[1];
    r.atmospheric = c.atmosphericPressure;
    r.flowMultiplier = c.value504;
    r.sqrtAveraging = BitByte(m_cfg.optionBits, 0);
    // The two methods keep their options in different byte pairs but at the same bit positions:
    // bits 1, 4 and 5 of one byte and bit 4 of the other. ApplySetupRecord puts them back at these
    // places, so the two must change together.
    if (m1985) {
        const uint8_t o[4] = {BitByte(c.options478, 1), BitByte(c.options478, 4), BitByte(c.options478, 5),
                              BitByte(c.options477, 4)};
        std::memcpy(r.options, o, 4);
    } else {
        const uint8_t o[4] = {BitByte(c.bits481, 1), BitByte(c.bits481, 4), BitByte(c.bits481, 5),
                              BitByte(c.bits480, 4)};
        std::memcpy(r.options, o, 4);
    }
    r.pressureLow = m_cfg.pressureLow;
    r.pressureHigh = m_cfg.pressureHigh;
    // Starts at zero and the reader's result is not checked, so a point it does not write goes out
    // as 0. Points are numbered from 1, hence i + 1.
    float cal[5] = {};
    for (int i = 0; i < 5; ++i)
        ReadCalibrationPoint(m_cfg.pressureInput, i + 1, &cal[i]);
    std::memcpy(r.pressureCal, cal, sizeof cal);
    r.dpLow = m_aga3.dpLow;
    r.dpHigh = m_aga3.dpHigh;
    float dpCal[5] = {};
    for (int i = 0; i < 5; ++i)
        ReadCalibrationPoint(m_aga3.dpInput, i + 1, &dpCal[i]);
    std::memcpy(r.dpCal, dpCal, sizeof dpCal);
    r.pressureLive = BitByte(m_cfg.analysisOptions, 0);
    r.temperatureLive = BitByte(m_cfg.analysisOptions, 1);
    r.fixedTemperature = m_cfg.fixedTemperature;
    r.temperatureLow = m_cfg.temperatureLow;
    r.temperatureHigh = m_cfg.temperatureHigh;
    // The factor comes from the caller, so the same builder can serve different rate units; the
    // register read passes 0.024.
    r.rateLow = m_cfg.limit124 * rateFactor;
    r.rateHigh = m_cfg.limit128 * rateFactor;
    PutOutputBits(r.output1, &r.output1Bit6, r.output1High, m_cfg.output[0].options);
    std::memcpy(&r.pulse1, reinterpret_cast<const uint8_t*>(&m_cfg.output[0]) + offsetof(TubeOutputConfig, volumePerPulse), 4);
    r.liveQuality = BitByte(m_cfg.analysisOptions, 5);
    r.bit6Of61 = BitByte(m_cfg.analysisOptions, 6);
    r.heatingValue = m_cfg.heatingValue;
    r.relDensity = m_cfg.relativeDensity;
    std::memcpy(r.analysis, &m_cfg.analysis, sizeof r.analysis);
    PutOutputBits(r.output2, &r.output2Bit6, r.output2High, m_cfg.output[1].options);
    std::memcpy(&r.pulse2, reinterpret_cast<const uint8_t*>(&m_cfg.output[1]) + offsetof(TubeOutputConfig, volumePerPulse), 4);
    std::memcpy(out, &r, sizeof r);

    // Running position of the next part. The method sections may differ in length, so what follows
    // has no fixed offset.
    uint32_t at = sizeof r;
    if (m1985) {
        Aga3SetupMethod1985 s{};
        s.bit7Of06 = BitByte(c.options478, 7);
        s.pipeTaps = BitByte(c.options478, 6);
        s.fb = c.value492;
        // In the terms of the 1985 download, the order is fbIncluded, fr, fpb, ftb, ftf, fg, fa.
        // The bits come from two bytes mixed, so check the order against the download's masks
        // before touching it.
        const uint8_t bits[7] = {BitByte(c.options477, 3), BitByte(c.options478, 2), BitByte(c.options477, 0),
                                 BitByte(c.options477, 1), BitByte(c.options478, 0), BitByte(c.options477, 2),
                                 BitByte(c.options478, 3)};
        std::memcpy(s.bits, bits, sizeof bits);
        std::memcpy(out + at, &s, sizeof s);
        at += sizeof s;
    } else {
        Aga3SetupMethod1992 s{};
        s.plateRefTemp = m_aga3.plateRefTemp;
        s.pipeRefTemp = m_aga3.pipeRefTemp;
        s.zAir = c.zBase;
        // In this settings block the relativeDensity field supplies the fixed Cd; the gas's
        // relative density in the common part comes from m_cfg.relativeDensity instead.
        s.fixedCd = c.relativeDensity;
        s.plateExpansion = c.value524;
        s.pipeExpansion = c.value528;
        s.cdIteration = BitByte(c.bits480, 3);
        std::memcpy(out + at, &s, sizeof s);
        at += sizeof s;
    }
    // The base's input calibration block with the DP range.
    InputCalibrationRecord points{};
    GetInputCalibrationPoints(&points);
    Aga3InputCalibration cb{};
    // The class's structure is laid over the base's block byte by byte, which needs equal sizes.
    static_assert(sizeof cb == sizeof points);
    std::memcpy(&cb, &points, sizeof cb);
    // The DP range here is taken from the first and fifth calibration points read above, not from
    // the configured dpLow and dpHigh in the common part.
    cb.dpLow = dpCal[0];
    cb.dpHigh = dpCal[4];
    std::memcpy(out + at, &cb, sizeof cb);
    at += sizeof cb;
    AnalysisSetupRecord analysis{};
    GetAnalysisSetup(&analysis);
    static_assert(sizeof analysis == kAga3SetupAnalysisBytes);
    std::memcpy(out + at, &analysis, sizeof analysis);
    at += kAga3SetupAnalysisBytes;
    if (ApprovalMode() != 0 && static_cast<uint32_t>(size) >= at + kAga3SetupApprovalBytes) {
        // The approval part: the identity and approval section with its
        // markers, then the counter section with the class's 7.85, 7.86.
        static_assert(kAga3SetupApprovalBytes == kSetupSectionSize + kCounterSectionSize);
        uint8_t* section = out + at;
        section[61] = m1985 ? 232 : 233;
        section[62] = 3;
        BuildSetupRecordSection(section);
        uint8_t* counters = section + kSetupSectionSize;
        BuildCounterSection(counters);
        // Written after the base has filled the section, so that the class's two values are the
        // ones that remain at these positions.
        std::memcpy(counters + 8, &m_dp.value785, 4);
        std::memcpy(counters + 12, &m_dp.value786, 4);
    }
    return size;
}

// ---- Setup download ---------------------------------------------------------------------------------------

int Caga3App::ApplySetupRecord(const uint8_t* in, uint32_t n, float rateFactor)
{
    if (in == nullptr || n < sizeof(Aga3SetupDownload))
        return 0;
    Aga3SetupDownload d;
    std::memcpy(&d, in, sizeof d);
    // Methods 2 and 9 share the 1992 layout and 1 has its own; any other number is refused below.
    // The download must also reach the end of its method section, so the later copies from it stay
    // inside the input.
    const bool orifice = d.method == 2 || d.method == 9;
    if (orifice ? n < kAga3DownloadEnds1992.method : (d.method != 1 || n < kAga3DownloadEnds1985.method))
        return 0;
    const Aga3DownloadEnds& ends = orifice ? kAga3DownloadEnds1992 : kAga3DownloadEnds1985;
    // A download that holds the identity and approval section is refused
    // whole when its register rules would refuse any of it.
    static_assert(kAga3DownloadEnds1992.outputs - kAga3DownloadEnds1992.registers == kSetupSectionSize);
    static_assert(kAga3DownloadEnds1992.last - kAga3DownloadEnds1992.outputs == kCounterSectionSize);
    // Stands before the first register write, so a refused download leaves the configuration
    // unchanged. A shorter download without this section skips the check.
    if (n >= ends.outputs && !CheckSetupRecordSection(in + ends.registers))
        return 0;

    const auto set = [this](uint8_t array, uint16_t index, const void* value, uint32_t size) {
        // Values go through the ordinary registers, so they meet the same handlers as a single
        // write would. The result is ignored: a value its register refuses is skipped, and the
        // rest of the download still applies.
        RegisterSet(array, index, value, RegAccess(size));
    };
    const auto setF = [&](uint8_t array, uint16_t index, float v) { set(array, index, &v, 4); };
    const auto setU8 = [&](uint8_t array, uint16_t index, uint8_t v) { set(array, index, &v, 1); };

    // The registers are given an address and a width, so the values are first copied to variables
    // of the register's own width: two bytes for 1.15 and 1.6, four for 2.0.
    const uint16_t itemMode = d.itemMode;
    set(1, 15, &itemMode, 2);
    // 0xEC clears bits 0, 1 and 4, the three the download sets here, and keeps the others. From
    // 0xFF with pressureLive alone set, the result is 0xED.
    const uint8_t o61 = static_cast<uint8_t>((m_cfg.analysisOptions & 0xEC) | (d.monel ? 0x10 : 0) |
                                             (d.pressureLive ? 0x01 : 0) | (d.temperatureLive ? 0x02 : 0));
    setU8(6, 1, o61);
    const uint32_t logPeriod = d.logPeriod;
    set(2, 0, &logPeriod, 4);
    const uint16_t calcPeriod = d.calcPeriod;
    set(1, 6, &calcPeriod, 2);
    setU8(0, 13, d.sqrtAveraging);
    setU8(0, 9, d.method);
    setU8(0, 10, d.unitCode);
    setU8(0, 11, d.reg011);
    setU8(0, 0, d.contractHour);
    // Rewriting the Z method it already has is the host's command that
    // empties the period logs: a setup download never means that.
    if (d.zMethod != m_cfg.calc.zMethod)
        setU8(0, 12, d.zMethod);
    setF(7, 8, d.orifice);
    setF(7, 9, d.pipe);
    setF(7, 11, d.baseTemp);
    setF(7, 10, d.basePress);
    setF(7, 13, d.k);
    setF(3, 17, d.factor317);
    setF(3, 18, d.factor318);
    setF(3, 16, d.atmospheric);
    // The 23 gas values fill registers 3.19 to 3.41 in order.
    for (uint16_t i = 0; i < 23; ++i)
        setF(3, static_cast<uint16_t>(19 + i), d.gas[i]);
    setF(7, 14, d.viscosity);
    setF(7, 12, d.flowMultiplier);
    setF(3, 4, d.fixedTemperature);
    setF(3, 6, d.temperatureLow);
    setF(3, 5, d.temperatureHigh);
    setF(3, 2, d.pressureLow);
    setF(3, 1, d.pressureHigh);
    setF(7, 2, d.dpLow);
    setF(7, 1, d.dpHigh);
    setF(7, 3, d.dpCutoff);
    // Stored without events.
    m_cfg.limit124 = d.rateLow * rateFactor;
    // Registers 7.24 and 7.25 would scale by the unit options, whereas the record has a fixed
    // unit; storing directly applies rateFactor and nothing else.
    m_cfg.limit128 = d.rateHigh * rateFactor;
    // The present word is passed in because the download carries bits 0 to 11; the upper 20 bits
    // must survive.
    m_cfg.output[0].options = TakeOutputBits(m_cfg.output[0].options, d.output1, d.output1Bit6, d.output1High);
    std::memcpy(reinterpret_cast<uint8_t*>(&m_cfg.output[0]) + offsetof(TubeOutputConfig, volumePerPulse), &d.pulse1, 4);
    m_cfg.output[1].options = TakeOutputBits(m_cfg.output[1].options, d.output2, d.output2Bit6, d.output2High);
    std::memcpy(reinterpret_cast<uint8_t*>(&m_cfg.output[1]) + offsetof(TubeOutputConfig, volumePerPulse), &d.pulse2, 4);

    // The method section.
    const uint8_t* sec = in + sizeof d;
    if (orifice) {
        Aga3DownloadMethod1992 s;
        std::memcpy(&s, sec, sizeof s);
        setF(3, 13, s.zAir);
        setF(3, 14, s.plateExpansion);
        setF(3, 15, s.pipeExpansion);
        setF(3, 12, s.fixedCd);
        // 0xC7 clears bits 3 to 5 and keeps the rest: from 0xFF with cdIteration and upstreamTap
        // set and options[3] clear, the result is 0xEF. The old byte is read here, after the
        // writes above, so anything they changed in it is kept.
        setU8(0, 7, static_cast<uint8_t>((m_cfg.calc.bits480 & 0xC7) | (s.cdIteration ? 0x08 : 0) |
                                         (d.options[3] ? 0x10 : 0) | (d.upstreamTap ? 0x20 : 0)));
        // 0xCD clears bits 1, 4 and 5, the places of options[0] to options[2].
        setU8(0, 8, static_cast<uint8_t>((m_cfg.calc.bits481 & 0xCD) | (d.options[0] ? 0x02 : 0) |
                                         (d.options[1] ? 0x10 : 0) | (d.options[2] ? 0x20 : 0)));
        setF(32, 3, s.plateRefTemp);
        setF(32, 4, s.pipeRefTemp);
    } else {
        Aga3DownloadMethod1985 s;
        std::memcpy(&s, sec, sizeof s);
        setF(3, 11, s.fb);
        setU8(6, 0, static_cast<uint8_t>((m_cfg.calc.options477 & 0xC0) | (s.fpb ? 0x01 : 0) | (s.ftb ? 0x02 : 0) |
                                         (s.fg ? 0x04 : 0) | (s.fbIncluded ? 0x08 : 0) | (d.options[3] ? 0x10 : 0) |
                                         (d.upstreamTap ? 0x20 : 0)));
        // Bits 6 and 7 are kept from the old byte. The setup record reports them as pipeTaps and
        // bit7Of06, but this download does not set them.
        setU8(0, 6, static_cast<uint8_t>((m_cfg.calc.options478 & 0xC0) | (s.ftf ? 0x01 : 0) |
                                         (d.options[0] ? 0x02 : 0) | (s.fr ? 0x04 : 0) | (s.fa ? 0x08 : 0) |
                                         (d.options[1] ? 0x10 : 0) | (d.options[2] ? 0x20 : 0)));
    }
    // Counts whole sections. A write that stops in the middle of one returns the end of the last
    // complete section, and the remaining bytes are not applied.
    int consumed = ends.method;
    // Further sections, each when the write holds it whole: the base's
    // record hook (nothing for this class), the analysis-source registers,
    // the identity and approval section (with register 7.84 from its 244)
    // and the counter section.
    if (n >= ends.hook)
        consumed = ends.hook;
    if (n >= ends.registers) {
        ApplySetupRecordRegisters(in + ends.hook);
        consumed = ends.registers;
    }
    if (n >= ends.outputs) {
        ApplySetupRecordSection(in + ends.registers);
        // Written through register 7.84, so its own handler decides whether the value is taken.
        setF(7, 84, ValueAt<float>(in + ends.registers + 244));
        consumed = ends.outputs;
    }
    if (n >= ends.last) {
        ApplyCounterSection(in + ends.outputs);
        consumed = ends.last;
    }
    // Requested once, after the last value is in place, which also covers the fields stored
    // directly without a register handler.
    m_state.recalcRequest = 1;
    return consumed;
}
