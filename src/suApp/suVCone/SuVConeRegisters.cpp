// CsuVConeApp: the cone's register maps (arrays 6, 7, 9 and 10) and its
// host records (80 structure descriptor, 81 current values, 82 setup, 90
// setup download); everything else is the selectable-units orifice run's.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <vector>

#include "commApp/Protocol/qxProtocol/QxSettings.h"
#include "qxCommon/AppLock.h"
#include "tubeApp/tubeApp/TubeRegHelpers.h"
#include "suApp/SuClassRun.h"
#include "suApp/suVCone/SuVConeApp.h"
#include "flowcalc/aga3/Aga3Method1985.h"
#include "tubeApp/tubeApp/TubeInputServices.h"
#include "qxCommon/ByteHelpers.h"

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
constexpr uint16_t kConeRefTemp = 43, kPipeRefTemp = 44, kDpFallback = 78, kFixedReynolds = 79;
// The 32 registers 81 to 112 are 16 calibration points of two registers each, Reynolds number
// first and coefficient second. Register 84 is offset 3, so point 1 (counted from 0) and its
// coefficient.
constexpr uint16_t kFirstPoint = 81, kLastPoint = 112, kFirstRange = 117, kLastRange = 122, kTableCd = 127;
// Events of the writes.
constexpr uint16_t kEvConeType = 348, kEvPointCount = 300, kEvEnergyBasis = 197, kEvTapType = 190;
// The input calibration block of the cone section (from S + 170, in the
// orifice run's part at 40) and the value of its byte 46.
constexpr uint32_t kCalibrationBlock = 40;
constexpr uint8_t kCalibrationMethodMark = 11;

// The orifice run's registers of the DP substitution and the cone's.
constexpr uint16_t kOrificeDpSubstitution = 6, kDpSubstitution = 11, kOrificeDpFallback = 55;

// The substitution ranges of the cone section (from byte 11 of the orifice
// run's part of it) are {low, high}, the orifice run's {high, low}: SP at
// 11, T at 19, DP at 32.
void SwapRangePairs(uint8_t* section)
{
    // The swap is its own inverse, so the setup record going out and the download coming in use
    // the same function. The argument is the section's base, the byte of the energy basis, and not
    // the first byte behind the table.
    for (const size_t at : {size_t{11}, size_t{19}, size_t{32}}) {
        uint8_t t[4];
        std::memcpy(t, section + at, 4);
        std::memmove(section + at, section + at + 4, 4);
        std::memcpy(section + at + 4, t, 4);
    }
}

// Unit records of the instantaneous mass and energy rates.
constexpr uint16_t kSuRecMassRateNow = 15, kSuRecEnergyRateNow = 30;
constexpr uint16_t kEvFb1985 = 138, kEvFb1985Auto = 60;
constexpr uint8_t kDpSubstitutionBit = 0x10;  // of the input-option byte (6.11)
constexpr uint16_t kEvConeRef = 114, kEvPipeRef = 113, kEvDpFallback = 249;
// The first of 16 consecutive codes each: point i logs 317 + i for its Reynolds number and 301 + i
// for its coefficient, so the two runs end at 332 and 316 without overlapping.
constexpr uint16_t kEvFirstReynolds = 317, kEvFirstCoefficient = 301;
// In register order 117 to 122: SP low and high, T low and high, DP low and high. The codes are
// not ascending, because the DP pair has 646 and 647 while its registers come last.
constexpr uint16_t kEvRanges[6] = {644, 645, 648, 649, 646, 647};

template <typename T>
void Put(uint8_t* p, size_t offset, T v)
{
    StoreLe(p, offset, v);
}

using B = CtubeApp;
using A = Caga3App;
using VC = CsuVConeApp;

// Short names for the block tags of the map entries. An entry names its field by tag and byte
// offset, and FieldAddress turns the pair into an address in the object at hand, so one map can
// serve every instance.
constexpr uint8_t C = kFieldConfig;
constexpr uint8_t S = kFieldState;
constexpr uint8_t K = kFieldAga3Config;
constexpr uint8_t P = kFieldAga3DpState;
constexpr uint8_t V = kFieldAga3Calc;
constexpr uint8_t U = kFieldSuSettings;
constexpr uint8_t D = kFieldSuData;
constexpr uint8_t R = kFieldSuResults;
constexpr uint8_t X = kFieldConeIndex;
constexpr uint8_t N = kFieldNone;

constexpr uint16_t Off(size_t o) { return static_cast<uint16_t>(o); }
// Offsets of fields inside a nested block, counted from the start of the outer structure, because
// the entry's tag names the outer one.
constexpr uint16_t Calc(size_t o) { return Off(offsetof(TubeConfig, calc) + o); }
constexpr uint16_t Res(size_t o) { return Off(offsetof(TubeState, results) + o); }

// The daily record's class fields (bytes 104-123) and those of 7.35 to
// 7.42 by index from 35.
constexpr uint32_t kFirstDailyField = 104;
// Neighbouring registers share a value: 7.35 and 7.36 both read the float at byte 104, 7.41 and
// 7.42 the one at 116. GetLastDayEntry turns these offsets into indexes of m_lastDaily.
constexpr uint8_t kLastDayOffsets[8] = {104, 104, 108, 108, 112, 112, 116, 116};

// The arrays start out value-initialized, so a register that the constructor does not fill keeps
// an empty entry. The order inside the constructor matters where an entry is first copied from the
// orifice run and then replaced, or copied from another entry of the same map.
struct ConeMaps {
    std::array<TubeRegEntry, kSuVConeMap6> a6{};
    std::array<TubeRegEntry, kSuVConeMap7> a7{};
    std::array<TubeRegEntry, kSuVConeMap9> a9{};
    std::array<TubeRegEntry, kSuVConeMap10> a10{};

    // base7, base9 and base10: the orifice run's maps, whose first entries
    // (inputs, limits, rates, volumes, diameters, status words and the gas
    // quality) the cone shares.
    ConeMaps(TubeRegMap base6, TubeRegMap base7, TubeRegMap base9, TubeRegMap base10)
    {
        const TubeReadHandler f32 = &B::GetFloatRegister;
        const TubeReadHandler d2f = &B::GetDoubleAsFloatRegister;
        const TubeReadHandler u8 = &B::GetU8Register;
        const TubeReadHandler bit = &B::GetMaskedBitRegister;
        const TubeWriteHandler recalc = &B::SetU8RecalcRegister;
        const TubeReadHandler coneByteGet = TubeReadFn<VC>(&VC::GetConeByteEntry);
        const TubeWriteHandler coneByteSet = TubeWriteFn<VC>(&VC::SetConeByteEntry);
        const TubeReadHandler coneGet = TubeReadFn<VC>(&VC::GetConeFloatEntry);
        const TubeWriteHandler coneSet = TubeWriteFn<VC>(&VC::SetConeFloatEntry);
        // Registers that need more than a plain field access. The entry's offset holds the
        // register index instead of a byte offset, and the handlers pass it on to GetConeRegister
        // and SetConeRegister. The event code is 0 here because SetConeRegister picks the code and
        // logs the change itself. A null write handler makes the register read-only.
        const auto cone = [&](uint16_t index, bool writable) {
            a7[index] = TubeEntry(writable ? coneSet : nullptr, coneGet, 0, X, index);
        };

        // ---- Array 6: option bytes ----
        a6[0] = TubeEntry(recalc, u8, 1101, C, Calc(offsetof(CalcSettingsBlock, bits480)));
        a6[1] = TubeEntry(recalc, u8, 1043, C, offsetof(TubeConfig, analysisOptions));
        a6[2] = base6.entries[2];
        a6[3] = base6.entries[3];
        for (const uint16_t i : {kConeType, kPointCount, kEnergyBasis, kTapType})
            a6[i] = TubeEntry(coneByteSet, coneByteGet, 0, X, i);
        a6[6] = TubeEntry(nullptr, u8, 0, C, Calc(offsetof(CalcSettingsBlock, optionByte)));
        a6[7] = TubeEntry(&B::SetHoldRegister, u8, 165, S, offsetof(TubeState, hold));
        // Registers 8, 12 and 13 are three numbers for the same byte; a write through one shows in
        // the others.
        for (const uint16_t i : {8, 12, 13})
            a6[i] = TubeEntry(recalc, u8, 1102, C, Calc(offsetof(CalcSettingsBlock, bits481)));
        a6[9] = TubeEntry(recalc, u8, 61, C, Calc(offsetof(CalcSettingsBlock, lockByte)));
        // Write-only: the entry has no read handler and no field, and the write only triggers the
        // handler.
        a6[10] = TubeEntry(TubeWriteFn<A>(&A::LogInputSnapshotRegister), nullptr, 365, N, 0);
        a6[11] = TubeEntry(&B::SetBitRegister, bit, 601, C, offsetof(TubeConfig, optionBits), kDpSubstitutionBit);
        a6[15] = TubeEntry(nullptr, u8, 0, R, offsetof(SuAga3Results, heatingBasis));

        // ---- Array 7: floats ----
        for (uint16_t i = 0; i <= 25 && i < base7.count; ++i)
            a7[i] = base7.entries[i];
        // Has to follow the copy loop above, which has just filled index 15 with the orifice run's
        // entry.
        a7[15] = TubeEntry(nullptr, f32, 0, V, offsetof(Aga3CalcBlock, flowCoefficient));
        a7[26] = TubeEntry(nullptr, TubeReadFn<VC>(&VC::GetMassRateEntry), 0, N, 0);
        a7[27] = TubeEntry(nullptr, TubeReadFn<VC>(&VC::GetEnergyRateEntry), 0, N, 0);
        // Plain read-only fields. The isDouble flag must match the field's real type, as it picks
        // the handler: a double read as f32 would give half of its bytes taken as a number. An
        // offset with + 8 addresses the second double of its field.
        const struct {
            uint16_t index;
            uint8_t block;
            size_t offset;
            bool isDouble;
        } reads[] = {
            {28, V, offsetof(Aga3CalcBlock, baseDensity), false},
            {29, R, offsetof(SuAga3Results, flowingDensity), false},
            {30, V, offsetof(Aga3CalcBlock, Zb), false},
            {31, V, offsetof(Aga3CalcBlock, Zf), false},
            {32, V, offsetof(Aga3CalcBlock, Fpv), false},
            {33, R, offsetof(SuAga3Results, periodMass), true},
            {34, S, offsetof(TubeState, dayExtensionTotal), true},
            {45, V, offsetof(Aga3CalcBlock, extension), false},
            {46, V, offsetof(Aga3CalcBlock, k), false},
            {47, V, offsetof(Aga3CalcBlock, viscosity), false},
            {48, C, Calc(offsetof(CalcSettingsBlock, zBase)), false},
            {49, V, offsetof(Aga3CalcBlock, FIp), false},
            {50, V, offsetof(Aga3CalcBlock, P), false},
            {51, V, offsetof(Aga3CalcBlock, dP), false},
            {52, R, offsetof(SuAga3Results, baseTemp), false},
            {53, R, offsetof(SuAga3Results, basePress), false},
            {54, V, offsetof(Aga3CalcBlock, Tf), false},
            {56, V, offsetof(Aga3CalcBlock, Fw), false},
            {57, V, offsetof(Aga3CalcBlock, d), false},
            {58, V, offsetof(Aga3CalcBlock, D), false},
            {59, V, offsetof(Aga3CalcBlock, beta), false},
            {60, V, offsetof(Aga3CalcBlock, Y), false},
            {61, V, offsetof(Aga3CalcBlock, Ev), false},
            {62, R, offsetof(SuAga3Results, reynolds), false},
            {63, V, offsetof(Aga3CalcBlock, Cd), false},
            {64, V, offsetof(Aga3CalcBlock, flowCoefficient), false},
            {65, V, offsetof(Aga3CalcBlock, flowFactor), false},
            {66, V, offsetof(Aga3CalcBlock, qm), false},
            {67, V, offsetof(Aga3CalcBlock, Qb), false},
            {68, D, offsetof(SuAga3Data, periodTotal) + 8, true},
            {69, D, offsetof(SuAga3Data, todayMass), true},
            {70, D, offsetof(SuAga3Data, yesterdayMassTotal), true},
            {71, S, Res(offsetof(CalcResultsBlock, energy)), true},
            {72, S, offsetof(TubeState, dayEnergy), true},
            {73, D, offsetof(SuAga3Data, yesterdayEnergy), true},
            {74, S, offsetof(TubeState, pressureLive), false},
            {75, S, offsetof(TubeState, temperatureLive), false},
            {80, V, offsetof(Aga3CalcBlock, relDensity), false},
            {113, V, offsetof(Aga3CalcBlock, sqrtRelDensity), false},
            {114, P, offsetof(Aga3DpState, day751), false},
            {115, P, offsetof(Aga3DpState, day752), false},
            {116, D, offsetof(SuAga3Data, periodTotal), true},
            {123, S, offsetof(TubeState, yesterdayTotal), true},
            {124, D, offsetof(SuAga3Data, carried8), true},
            {125, D, offsetof(SuAga3Data, yesterdayMass), true},
            {126, V, offsetof(Aga3CalcBlock, heatingValue), false},
            {128, V, offsetof(Aga3CalcBlock, extension), false},
            {129, P, offsetof(Aga3DpState, dpUsed), false},
            {130, S, offsetof(TubeState, pressureUsed), false},
            {131, S, offsetof(TubeState, temperatureUsed), false},
            {132, D, offsetof(SuAga3Data, monthMass), true},
            {133, D, offsetof(SuAga3Data, monthMass) + 8, true},
            {134, D, offsetof(SuAga3Data, prevMonthMass), true},
            {135, D, offsetof(SuAga3Data, prevMonthMass) + 8, true},
        };
        for (const auto& r : reads)
            a7[r.index] = TubeEntry(nullptr, r.isDouble ? d2f : f32, 0, r.block, Off(r.offset));
        // These entries carry a byte offset of the daily record, not a field of a block, hence the
        // tag for no field.
        for (uint16_t i = 35; i <= 42; ++i)
            a7[i] = TubeEntry(nullptr, TubeReadFn<VC>(&VC::GetLastDayEntry), 0, N, kLastDayOffsets[i - 35]);
        // A second number for 7.12, as 7.77 below is for 7.0. Both copy entries that the first
        // loop filled, so they must stay behind it.
        a7[55] = a7[12];
        // Can be entered by hand here, but OnCalcSettingChanged overwrites it with a calculated
        // factor while the lock byte is not zero.
        a7[76] = TubeEntry(&B::SetFloatRegister, f32, kEvFb1985, C, Calc(offsetof(CalcSettingsBlock, value492)));
        a7[77] = a7[0];
        for (const uint16_t i : {kConeRefTemp, kPipeRefTemp, kDpFallback, kFixedReynolds})
            cone(i, true);
        for (uint16_t i = kFirstPoint; i <= kLastPoint; ++i)
            cone(i, true);
        for (uint16_t i = kFirstRange; i <= kLastRange; ++i)
            cone(i, true);
        cone(kTableCd, false);

        // ---- Arrays 9 and 10: the status words and the gas quality ----
        for (uint16_t i = 0; i < kSuVConeMap9 && i < base9.count; ++i)
            a9[i] = base9.entries[i];
        for (uint16_t i = 0; i < kSuVConeMap10 && i < base10.count; ++i)
            a10[i] = base10.entries[i];
    }
};

}  // namespace

// ---- Maps ---------------------------------------------------------------------------------------------

TubeRegMap CsuVConeApp::GetRegisterMap(uint8_t array)
{
    // Built once, on the first call, and then shared. The returned maps point into this static
    // object, so they stay valid after the call. The orifice run's maps are asked for by class
    // name, which takes Caga3App's entries and not those of the direct base CsuAga3App.
    static const ConeMaps maps(Caga3App::GetRegisterMap(6), Caga3App::GetRegisterMap(7), Caga3App::GetRegisterMap(9),
                               Caga3App::GetRegisterMap(10));
    switch (array) {
    case kByteArray: return {maps.a6.data(), kSuVConeMap6};
    case kFloatArray: return {maps.a7.data(), kSuVConeMap7};
    case 9: return {maps.a9.data(), kSuVConeMap9};
    case 10: return {maps.a10.data(), kSuVConeMap10};
    default: return CsuAga3App::GetRegisterMap(array);
    }
}

// Finds the SU blocks in this object and leaves the other tags to the base class. Only the start
// of the field is compared with the block's size, so an entry's offset must leave room for the
// whole value its handler moves.
uint8_t* CsuVConeApp::FieldAddress(uint8_t block, uint16_t offset)
{
    const auto in = [offset](auto& b) {
        return offset < sizeof b ? reinterpret_cast<uint8_t*>(&b) + offset : nullptr;
    };
    switch (block) {
    case kFieldSuSettings: return in(m_su);
    case kFieldSuData: return in(m_suData);
    case kFieldSuResults: return in(m_suRes);
    // The offset of such an entry is a register index, so there is no address to give, and the tag
    // must not reach the base class as if it were one of its own.
    case kFieldConeIndex: return nullptr;
    default: return CsuAga3App::FieldAddress(block, offset);
    }
}

int CsuVConeApp::GetConeByteEntry(const TubeRegEntry& e, void* out, const RegAccess& access)
{
    return GetConeRegister(kByteArray, e.offset, out, access);
}

int CsuVConeApp::SetConeByteEntry(const TubeRegEntry& e, const void* in, const RegAccess& access)
{
    return SetConeRegister(kByteArray, e.offset, in, access);
}

int CsuVConeApp::GetConeFloatEntry(const TubeRegEntry& e, void* out, const RegAccess& access)
{
    return GetConeRegister(kFloatArray, e.offset, out, access);
}

int CsuVConeApp::SetConeFloatEntry(const TubeRegEntry& e, const void* in, const RegAccess& access)
{
    return SetConeRegister(kFloatArray, e.offset, in, access);
}

int CsuVConeApp::GetMassRateEntry(const TubeRegEntry&, void* out, const RegAccess& access)
{
    // Worked out at each read from the current volume rate and the base density; no mass rate is
    // stored for this register. The two record numbers tell the helper the units of the rate going
    // in and of the result.
    const float v = MulRecord8PerTime2(kSuRecVolRate, kSuRecMassRateNow, m_state.rate, m_calc.baseDensity);
    return RegPutValue(out, access, suaga3::RecordFloat(v));
}

int CsuVConeApp::GetEnergyRateEntry(const TubeRegEntry&, void* out, const RegAccess& access)
{
    UnitRecord to{};
    // Without the unit record of the energy rate there is nothing to convert to, and the register
    // then reads as zero instead of failing.
    if (!GetUnitRecord(kSuRecEnergyRateNow, &to))
        return RegPutValue(out, access, 0.0f);
    // Mass basis: the volume rate times the base density is the mass rate,
    // the heating value then is per mass.
    float v;
    if (m_su.heatingBasis == 1) {
        const float massRate = MulRecord8PerTime2(kSuRecVolRate, kSuRecMassRateNow, m_state.rate, m_calc.baseDensity);
        v = MulRecord10PerTime2(kSuRecMassRateNow, &to, m_calc.heatingValue, massRate);
    } else {
        // Any basis other than 1 counts as a volume basis: the heating value goes with the volume
        // rate directly, without the density.
        v = MulRecord9PerTime2(kSuRecVolRate, &to, m_calc.heatingValue, m_state.rate);
    }
    return RegPutValue(out, access, suaga3::RecordFloat(v));
}

int CsuVConeApp::GetLastDayEntry(const TubeRegEntry& e, void* out, const RegAccess& access)
{
    // Byte offset to float index: 112 gives (112 - 104) / 4 = 2. The arithmetic is unsigned, so an
    // offset below 104 would wrap to a huge index, which the bound below answers with zero.
    const size_t i = (e.offset - kFirstDailyField) / 4;
    return RegPutValue(out, access, i < std::size(m_lastDaily) ? m_lastDaily[i] : 0.0f);
}

void CsuVConeApp::FillDailyRecord(uint8_t* daily, bool placeholder)
{
    // The base class fills the record first; its class fields are then kept for 7.35 to 7.42. A
    // placeholder record, or one too short to hold those fields, leaves the kept values alone, so
    // the registers go on showing the last real record.
    CsuAga3App::FillDailyRecord(daily, placeholder);
    if (placeholder || daily == nullptr || DailyRecordSize() < kFirstDailyField + sizeof m_lastDaily)
        return;
    std::memcpy(m_lastDaily, daily + kFirstDailyField, sizeof m_lastDaily);
}

void CsuVConeApp::OnCalcSettingChanged()
{
    // The base class goes first, and the factor is renewed only if a recalculation is then
    // requested and the lock byte is not zero. With a lock byte of zero the value entered in 7.76
    // stands.
    CsuAga3App::OnCalcSettingChanged();
    if (m_state.recalcRequest == 0 || m_cfg.calc.lockByte == 0)
        return;
    // On the entered diameters in inches; flange taps with bit 6 of 0.6.
    const double toInch = m_coneUnits.dimensionToInch;
    const float fb = aga3::CalcFb1985((m_cfg.calc.options478 & 0x40) == 0,
                                      suvcone::Narrow(m_cfg.calc.diameter[1] * toInch),
                                      suvcone::Narrow(m_cfg.calc.diameter[0] * toInch));
    const float before = m_cfg.calc.value492;
    // A result that is not finite leaves the old factor in place. The comparison is by bits, not
    // by value: an old NaN counts as different from the finite result and gets replaced, and a
    // factor with the same bits is neither stored nor logged again.
    if (std::isfinite(fb) && std::memcmp(&before, &fb, sizeof fb) != 0) {
        m_cfg.calc.value492 = fb;
        LogEvent(kEvFb1985Auto, &before, &fb, 4);
    }
}

int CsuVConeApp::LogInputChanges(const void* data)
{
    if (data == nullptr)
        return 12;
    TubeCalRef ref;
    std::memcpy(&ref, data, sizeof ref);
    // Only a complete reference to this run's own DP input is handled here. An incomplete one, a
    // null register or another input goes to the orifice run's handling. The reference was copied
    // out of the raw data first, so that data needs no particular alignment.
    if (ref.before == nullptr || ref.after == nullptr || IsRegisterNull(&ref.reg) || !(ref.reg == m_aga3.dpInput))
        return CsuAga3App::LogInputChanges(data);
    // The DP input's reference fields in the order of their flag bits; the
    // cone has no events for the offset and flag bit 8.
    static constexpr CalEvents kDpCal{673, {73, 155, 74, 156, 75}, 50, -1.0f, 0, 0};
    MpCalRecord before, after;
    std::memcpy(&before, ref.before, sizeof before);
    std::memcpy(&after, ref.after, sizeof after);
    // 0x120 is bits 5 and 8. They are cleared only in the local copy, so the logging sees neither
    // as set: a state of 0x121 is passed on as 0x001, and the caller's record is unchanged.
    after.state = static_cast<uint16_t>(after.state & ~0x120u);
    LogCalibrationEvents(before, after, kDpCal, nullptr);
    return 12;
}

int CsuVConeApp::RegisterType(uint8_t array, uint16_t index)
{
    switch (array) {
    case kCurrentValuesArray: case kSetupArray: case kDownloadArray:
        return RegTypeSTRUCT;
    default:
        return CsuAga3App::RegisterType(array, index);
    }
}

int CsuVConeApp::RegisterSize(uint8_t array, uint16_t index)
{
    // Every method except 2 takes the longer iso sizes. BuildConeSetupRecord makes the same choice
    // from the same field, so the size announced here and the size written agree as long as the
    // method does not change in between.
    const bool iso = m_cfg.calc.calcMethod != 2;
    switch (array) {
    case kDescriptorArray: return static_cast<int>(kSuVConeDescriptorSize);
    case kCurrentValuesArray: return static_cast<int>(kSuVConeCurrentValuesSize);
    case kSetupArray: return static_cast<int>(iso ? kSuVConeSetupSizeIso : kSuVConeSetupSize);
    case kDownloadArray: return iso ? 570 : 557;
    default: return CsuAga3App::RegisterSize(array, index);
    }
}

// Builds the three host records under the application lock, so each is a consistent picture of the
// run. The answer is the number of bytes written; 0 means a null buffer, a lock not obtained, or a
// builder that refused, for instance because the buffer is too small. All other arrays take the
// base class's way through the maps.
int CsuVConeApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (out == nullptr)
        return 0;
    auto* bytes = static_cast<uint8_t*>(out);
    switch (array) {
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
    // ApplyConeSetupDownload sets this flag around the orifice run's part of a download, which
    // writes 6.6 and 7.55. Without the redirection those writes would meet the cone's own entries
    // there: 6.6 has no write handler, and 7.55 is a copy of the entry of 7.12. Writes outside a
    // download keep their numbers.
    if (m_orificeDownload) {
        if (array == kByteArray && index == kOrificeDpSubstitution)
            index = kDpSubstitution;
        else if (array == kFloatArray && index == kOrificeDpFallback)
            index = kDpFallback;
    }
    switch (array) {
    case kDownloadArray: {
        // The own protocol's download hands its buffer by address: only from
        // inside the process. A refused download is answered here (0): the
        // orifice run would read the cone record as a layout of its own.
        QxDownloadRequest d;
        if (!suclassrun::TakeDownloadRequest(in, access, d))
            return 0;
        // Held for the whole download, so the redirection flag is set and cleared under the lock,
        // and other holders of it never see a half-applied setup.
        OwnLock lock(this);
        return lock ? ApplyConeSetupDownload(d.bytes, d.length) : 0;
    }
    default:
        break;
    }
    return CsuAga3App::RegisterSet(array, index, in, access);
}

// Reads the registers whose value is a table cell, a converted type or a calculation. It returns
// the count that RegPutValue reports, or 0 for an index that is not one of the cone's.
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
        // Integer division finds the point, the remainder its half: 7.83 is offset 2, point 1,
        // Reynolds number. Points above the table's count can be read as well.
        const VConePoint& p = m_table.point[(index - kFirstPoint) / 2];
        v = (index - kFirstPoint) % 2 == 0 ? p.reynolds : p.coefficient;
    } else if (index >= kFirstRange && index <= kLastRange) {
        // The order must stay the same as that of the field pointers in SetConeRegister and of
        // kEvRanges, since all three are indexed by the register's distance from 117.
        const float ranges[6] = {m_su.spLow, m_su.spHigh, m_su.tLow, m_su.tHigh, m_su.dpLow, m_su.dpHigh};
        v = ranges[index - kFirstRange];
    } else {
        switch (index) {
        case kConeRefTemp: v = m_su.plateRefTemp; break;
        case kPipeRefTemp: v = m_su.pipeRefTemp; break;
        case kDpFallback: v = m_aga3.value755; break;
        case kFixedReynolds: v = m_su.fixedReynolds; break;
        case kTableCd:
            // The coefficient at the entered fixed Reynolds number, not at that of the current
            // flow. With an empty table there is nothing to interpolate, and the field
            // calc.relativeDensity is returned as it is.
            v = m_table.count == 0 ? m_cfg.calc.relativeDensity
                                   : suvcone::InterpolateCalTable(m_table, m_su.fixedReynolds,
                                                                  m_cfg.calc.relativeDensity);
            break;
        default: return 0;
        }
    }
    return RegPutValue(out, access, v);
}

// The counterpart of GetConeRegister, used by the map's write handlers and by the setup download.
// It returns the bytes taken, 1 for a byte register and 4 for a float, or 0 when the write is
// refused and the field is left as it was. A write of the same value is accepted but not logged.
int CsuVConeApp::SetConeRegister(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (array == kByteArray) {
        if (access.size < 1)
            return 0;
        uint8_t v = ValueAt<uint8_t>(in);
        // Generic because the byte registers feed fields of different types. The change is judged
        // after the conversion to the field's type, and both values are logged as floats: a point
        // count going from 4 to 6 logs event 300 with 4.0 and 6.0.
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
            // The table has room for 16 points, and loops such as the one in
            // ApplyConeSetupDownload run up to the count. A larger number is cut to 16 and
            // accepted, so writing 20 stores and logs 16.
            if (v > 16)
                v = 16;
            return store(m_table.count, kEvPointCount);
        case kEnergyBasis:
            // Requested even when the value stays the same, as for the tap type below. Cone type
            // and point count make no such request here.
            m_state.recalcRequest = 1;
            return store(m_su.heatingBasis, kEvEnergyBasis);
        case kTapType:
            m_state.recalcRequest = 1;
            return store(m_su.tapType, kEvTapType);
        default: return 0;
        }
    }
    // Refuses a value shorter than a float and any write to 7.127, which is a calculated value.
    if (access.size < 4 || index == kTableCd)
        return 0;
    const float v = ValueAt<float>(in);
    // NaN and infinity are turned away before any field or request flag is touched.
    if (!std::isfinite(v))
        return 0;
    // Works on a caller's variable and not on the packed field itself, so each caller loads the
    // field, calls this and writes the variable back. Event code 0 stores without logging, which
    // the fixed Reynolds number uses.
    const auto store = [&](float& field, uint16_t code) {
        const float before = field;
        field = v;
        if (before != v && code != 0)
            LogRegisterChange(code, &before, &v, 4);
        return 4;
    };
    if (index >= kFirstPoint && index <= kLastPoint) {
        // Neither a Reynolds number nor a coefficient may be negative; zero is accepted.
        if (v < 0.0f)
            return 0;
        const int i = (index - kFirstPoint) / 2;
        VConePoint& p = m_table.point[i];
        // Copies: the table is packed.
        float re = p.reynolds, cd = p.coefficient;
        // Only one of the two copies changes, and both are written back below. For 7.84 i is 1 and
        // the remainder is odd, so the coefficient is stored with event 302; 7.83 would store the
        // Reynolds number with event 318.
        const int n = (index - kFirstPoint) % 2 == 0 ? store(re, static_cast<uint16_t>(kEvFirstReynolds + i))
                                                     : store(cd, static_cast<uint16_t>(kEvFirstCoefficient + i));
        p.reynolds = re;
        p.coefficient = cd;
        return n;
    }
    if (index >= kFirstRange && index <= kLastRange) {
        float* fields[6] = {&m_su.spLow, &m_su.spHigh, &m_su.tLow, &m_su.tHigh, &m_su.dpLow, &m_su.dpHigh};
        const int i = index - kFirstRange;
        // Indexes 4 and 5 are the DP limits, 7.121 and 7.122. They ask for a recalculation, the
        // pressure and temperature limits do not.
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

int CsuVConeApp::BuildConeDescriptor(uint8_t* out, uint32_t capacity)
{
    // Unlike the setup record, which treats every method other than 2 as iso, the descriptor is
    // given only for methods 2 and 10.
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
    // Byte 133 lies inside the tail just copied (119 to 138), so it has to be set afterwards.
    // Clearing bit 3 turns method 10 into 2 and leaves 2 as it is.
    d[133] = static_cast<uint8_t>(method & ~0x08);
    // The two sizes at 81 and 83 replace what the orifice run wrote there. The setup size comes
    // from RegisterSize because it depends on the method.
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
    // The fields below go to fixed positions, so a base record of any other length is refused.
    if (BuildSuCurrentValuesRecord(out, capacity) != static_cast<int>(kSuVConeCurrentValuesSize))
        return 0;
    // The cone's fields where the orifice run has its factors.
    const float cone[7] = {m_calc.FIp, m_calc.Ev, m_calc.d, m_calc.D, m_calc.baseDensity,
                           m_calc.qm, m_calc.Cd};
    // Seven floats over bytes 178 to 205; their order in the array is their order in the record.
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
    // BuildSuSetupRecord takes its layout from the method field, so a method other than 2 has to
    // pass as 10 for the call. The field is put back before the result is looked at, so a refused
    // record restores it too. RegisterGet holds the lock meanwhile, which hides the borrowed value
    // from other holders.
    m_cfg.calc.calcMethod = iso ? 10 : 2;
    std::vector<uint8_t> base(size - kSuVConeTableBytes, 0);
    const int n = BuildSuSetupRecord(base.data(), static_cast<uint32_t>(base.size()));
    m_cfg.calc.calcMethod = keep;
    if (n != static_cast<int>(base.size()))
        return 0;
    // The position of the energy basis, the last byte in front of the table. In the iso layout the
    // cone type goes to 334, the point count to 335 and the points start at 336; the rest of the
    // base record follows the table.
    const uint32_t sec = iso ? 333 : 318;
    std::memset(out, 0, size);
    std::memcpy(out, base.data(), sec + 1);
    out[1] = iso ? 4 : 2;
    out[sec + 1] = static_cast<uint8_t>(m_table.waferCone);
    out[sec + 2] = static_cast<uint8_t>(m_table.count);
    std::memcpy(out + sec + 3, m_table.point, sizeof m_table.point);
    std::memcpy(out + sec + 1 + kSuVConeTableBytes, base.data() + sec + 1, base.size() - sec - 1);
    // Byte k of the orifice section, for k of 1 or more, now stands at sec + kSuVConeTableBytes +
    // k. The pointer is therefore the section base that SwapRangePairs expects, and the
    // calibration block below is found from it in the same way.
    SwapRangePairs(out + sec + kSuVConeTableBytes);
    // The input calibration block: the DP input's low and high calibration
    // points (a channel with calibration), and the cone's method mark.
    uint8_t* cal = out + sec + kSuVConeTableBytes + kCalibrationBlock;
    // Loaded with the bytes already in the record, so whatever the call leaves untouched goes back
    // unchanged.
    InputRangeRecord range;
    std::memcpy(&range, cal, sizeof range);
    const Register dpInput = m_aga3.dpInput;
    GetTfInputRange(&dpInput, &range);
    std::memcpy(cal, &range, sizeof range);
    cal[offsetof(InputCalibrationRecord, calcMethod)] = kCalibrationMethodMark;
    return static_cast<int>(size);
}

// Takes the cone's table out of the record, lets the orifice run apply the rest and then writes
// the table through SetConeRegister. It returns the layout's own length, not the length received,
// or 0 when the record is refused. It expects the caller to hold the lock.
int CsuVConeApp::ApplyConeSetupDownload(const uint8_t* in, uint32_t length)
{
    if (in == nullptr || length < 4)
        return 0;
    // The method in byte 3 selects the layout: 10 is the long one, 2 and 11 share the short one.
    // The length test above makes this byte readable.
    const uint8_t layout = in[3];
    const bool iso = layout == 10;
    if (layout != 2 && layout != 11 && !iso)
        return 0;
    const uint32_t need = iso ? kSuVConeDownloadIso : kSuVConeDownload;
    if (length < need)
        return 0;
    // The orifice run's layout: the same bytes without the cone's table.
    const uint32_t sec = iso ? 270 : 257;
    // The subtraction cannot wrap, since the length is at least that of the layout, table
    // included. Bytes behind the layout are kept and passed on with the rest.
    std::vector<uint8_t> base(length - kSuVConeTableBytes);
    std::memcpy(base.data(), in, sec + 1);
    // Closes the gap the table leaves. In the iso layout bytes 0 to 270 are copied first, and the
    // bytes from 271 + kSuVConeTableBytes on then land at 271.
    std::memcpy(base.data() + sec + 1, in + sec + 1 + kSuVConeTableBytes, base.size() - sec - 1);
    if (layout == 11)
        base[3] = 2;
    // The cone's download holds {low, high}, and the orifice run's part reads {high, low}; without
    // the swap it would take each limit for the other.
    SwapRangePairs(base.data() + sec);
    // The orifice run's part writes its own registers of the DP substitution
    // (6.6 and 7.55): the cone's are 6.11 and 7.78.
    m_orificeDownload = true;
    const int applied = ApplySuSetupDownload(base.data(), static_cast<uint32_t>(base.size()));
    m_orificeDownload = false;
    // Nothing of the cone's table has been written yet, so a refusal by the orifice run leaves the
    // table as it was.
    if (applied == 0)
        return 0;
    // Goes straight to SetConeRegister, so changes are checked and logged as for single writes.
    // The results are not looked at: a point value that is refused, such as a negative one, keeps
    // its old number while the rest is still applied.
    const auto set = [this](uint8_t array, uint16_t index, const void* value, uint32_t size) {
        SetConeRegister(array, index, value, RegAccess(size));
    };
    set(kByteArray, kConeType, in + sec + 1, 1);
    set(kByteArray, kPointCount, in + sec + 2, 1);
    // The count was written just before and is already limited to 16, so the loop stays inside
    // both the table and the record. Points above the new count keep their old values.
    for (int i = 0; i < m_table.count; ++i) {
        set(kFloatArray, static_cast<uint16_t>(kFirstPoint + 2 * i), in + sec + 3 + 8 * i, 4);
        set(kFloatArray, static_cast<uint16_t>(kFirstPoint + 2 * i + 1), in + sec + 7 + 8 * i, 4);
    }
    m_configChanged = 1;
    return static_cast<int>(need);
}
