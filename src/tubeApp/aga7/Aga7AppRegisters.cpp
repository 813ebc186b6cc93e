// Caga7App: register types, sizes and dispatch, the class maps of arrays 6,
// 7, 9, 10, 30-33 and 46 with the feature-flag gates, the unit scaling and
// texts, the rate, rate-period and calc-period rules, the K-factor and its
// table edit, the meter-factor options and the test registers.
//
// Values a host gives for the K-factor, the table and the curve must be
// finite numbers: a NaN or an infinity there would make every volume and
// total after it NaN.
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "tubeApp/aga7/aga7App.h"
#include "tubeApp/tubeApp/TubeRegHelpers.h"

using namespace tubereg;

namespace {

using A = Caga7App;
using B = CtubeApp;

// One-letter tags for the storage blocks, so that a map row stays on one line. They are the block
// codes FieldAddress switches on; C and S are not handled there and go on to the base class, and N
// marks rows whose handler needs no stored field.
constexpr uint8_t C = kFieldConfig;
constexpr uint8_t S = kFieldState;
constexpr uint8_t K = kFieldAga7Config;
constexpr uint8_t P = kFieldAga7State;
constexpr uint8_t V = kFieldAga7Calc;
constexpr uint8_t M = kFieldAga7Memory;
constexpr uint8_t T = kFieldAga7Totals;
constexpr uint8_t N = kFieldNone;

// Table lengths, one more than the highest index filled in below. Raising an index in ClassMaps
// means raising its length here too, as the arrays are indexed without a range check.
constexpr uint16_t kMap6 = 11, kMap7 = 80, kMap9 = 7, kMap10 = 28, kMap30 = 14, kMap31 = 34, kMapTable = 12,
                   kMap46 = 20;

// Map rows hold 16-bit offsets, so the cast would silently cut an offset above 65535. The helpers
// below add the start of a nested block, so that a row can name a member by its own offsetof.
constexpr uint16_t Off(size_t o) { return static_cast<uint16_t>(o); }
constexpr uint16_t Calc(size_t o) { return Off(offsetof(TubeConfig, calc) + o); }
constexpr uint16_t Res(size_t o) { return Off(offsetof(TubeState, results) + o); }
constexpr uint16_t Curve(size_t o) { return Off(offsetof(Aga7Config, curve) + o); }

// The K-factor table points and the base's state-block offsets the maps use.
constexpr uint16_t kPrevIntervalVolume = Off(offsetof(TubeState, prevInterval) + 96);
// The offsets 0, 76 and 96 are counted from the start of prevInterval. They are plain numbers, so
// a change to that block's layout has to be carried over here by hand.
constexpr uint16_t kPrevIntervalPressure = Off(offsetof(TubeState, prevInterval));
constexpr uint16_t kPrevIntervalSeconds = Off(offsetof(TubeState, prevInterval) + 76);
// Two f32 of the results block (7.18, 7.19: an item and the combined
// correction factor) and the input sum of the last calc period (46.15).
constexpr uint16_t kResItem718 = 592;
// Counted from the start of TubeState: the rows use these numbers with block S as they stand, so
// they must not be passed through Res(), which would add the start of the results block a second
// time.
constexpr uint16_t kResCorrection = 596;
constexpr uint16_t kResCalcPeriodInputSum = 584;

struct ClassMaps {
    std::array<TubeRegEntry, kMap6> a6{};
    std::array<TubeRegEntry, kMap7> a7{};
    std::array<TubeRegEntry, kMap9> a9{};
    std::array<TubeRegEntry, kMap10> a10{};
    std::array<TubeRegEntry, kMap30> a30{};
    std::array<TubeRegEntry, kMap31> a31{};
    std::array<TubeRegEntry, kMapTable> a32{};
    std::array<TubeRegEntry, kMapTable> a33{};
    std::array<TubeRegEntry, kMap46> a46{};

    // A row reads: write handler, read handler, write code, block, offset and, where used, an
    // extra argument. A null write handler means the row supplies no way to write the register.
    // The code is more than a label: some handlers below branch on it and pass it to LogEvent, so
    // it must match what they expect.
    ClassMaps()
    {
        const TubeReadHandler f32 = &B::GetFloatRegister;
        const TubeReadHandler f64 = &B::GetDoubleRegister;
        // For fields stored as double but shown in a float register. A float holds whole numbers
        // exactly up to 16777216, so a total of 16777217 reads as 16777216; array 46 gives several
        // of the same fields in full.
        const TubeReadHandler d2f = &B::GetDoubleAsFloatRegister;
        const TubeReadHandler u8 = &B::GetU8Register;
        const TubeReadHandler u32 = &B::GetU32Register;
        const TubeReadHandler rate = &B::GetRateRegister;  // virtual: the class's scaling
        // The class's own handlers go through TubeReadFn and TubeWriteFn because C++ does not
        // convert a pointer to a derived-class member to a base-class one by itself. A row built
        // this way must run on a Caga7App object.
        const TubeReadHandler rate2 = TubeReadFn<A>(&A::GetRateRegister2);
        const TubeReadHandler volD = TubeReadFn<A>(&A::GetVolumeRegisterD);
        const TubeReadHandler vol2 = TubeReadFn<A>(&A::GetVolumeRegister2);
        const TubeReadHandler vol2D = TubeReadFn<A>(&A::GetVolumeRegister2D);
        const TubeReadHandler scaled = TubeReadFn<A>(&A::GetRegisterStructScaled);
        const TubeReadHandler pulseSum = TubeReadFn<A>(&A::GetPulseSumRegister);
        const TubeReadHandler inputSum = TubeReadFn<A>(&A::GetInputSumRegister);
        const TubeWriteHandler setRate = TubeWriteFn<A>(&A::SetRateRegister);
        const TubeWriteHandler setRate2 = TubeWriteFn<A>(&A::SetRateRegister2);
        const TubeWriteHandler option = TubeWriteFn<A>(&A::SetInputOptionRegister);
        const TubeWriteHandler recalc = &B::SetU8RecalcRegister;
        const TubeWriteHandler calcF = &B::SetCalcFloatRegister;
        const TubeWriteHandler setF = &B::SetFloatRegister;

        // ---- Array 6: option bytes ----
        a6[0] = TubeEntry(recalc, u8, 1051, C, Calc(offsetof(CalcSettingsBlock, options477)));
        a6[1] = TubeEntry(recalc, u8, 1052, C, offsetof(TubeConfig, analysisOptions));
        // Three registers share the byte volumeUnitOption, split as 3, 3 and 2 bits. By those
        // ranges 0x4D holds 2 in bits 5 to 7, 3 in bits 2 to 4 and 1 in bits 0 to 1, so a write to
        // one has to leave the others' bits alone.
        a6[2] = TubeEntry(&B::SetBits5To7Register, &B::GetBits5To7Register, 0, C, offsetof(TubeConfig, volumeUnitOption));
        a6[3] = TubeEntry(&B::SetBits2To4Register, &B::GetBits2To4Register, 0, C, offsetof(TubeConfig, volumeUnitOption));
        a6[4] = TubeEntry(&B::SetBits0To1Register, &B::GetBits0To1Register, 0, C, offsetof(TubeConfig, volumeUnitOption));
        a6[6] = TubeEntry(&B::SetBitRegister, &B::GetMaskedBitRegister, 374, C, offsetof(TubeConfig, optionBits), 0x08);
        // These four rows share one write handler that tells them apart by the write code, not by
        // the offset. A changed code here would skip the special handling in
        // SetInputOptionRegister without an error.
        a6[7] = TubeEntry(option, u8, 876, K, offsetof(Aga7Config, flowInputType));
        a6[8] = TubeEntry(option, u8, 873, K, offsetof(Aga7Config, accumulatorUnit));
        a6[9] = TubeEntry(option, u8, 875, K, offsetof(Aga7Config, rateUnit));
        a6[10] = TubeEntry(option, u8, 878, K, offsetof(Aga7Config, rateTimeBase));

        // ---- Array 7: floats ----
        a7[0] = TubeEntry(nullptr, pulseSum, 0, P, offsetof(Aga7State, inputSum));
        // The limits are stored unscaled and converted on the way in and out, so a change of the
        // uncorrected unit changes the number shown but not the limit itself.
        a7[1] = TubeEntry(TubeWriteFn<A>(&A::SetVolumeLimitRegister), vol2, 0, K, offsetof(Aga7Config, highVolumeLimit));
        a7[2] = TubeEntry(TubeWriteFn<A>(&A::SetVolumeLimitRegister), vol2, 0, K, offsetof(Aga7Config, lowVolumeLimit));
        a7[3] = TubeEntry(TubeWriteFn<A>(&A::SetKFactorRegister), TubeReadFn<A>(&A::GetKFactorRegister), 101, K,
                          offsetof(Aga7Config, kFactor));
        // Stored as a 16-bit count but exchanged as a float. The writer cuts the fraction off and
        // checks the result against the log period before it stores anything.
        a7[4] = TubeEntry(TubeWriteFn<A>(&A::SetRatePeriodRegister), &B::GetU16AsFloatRegister, 98, K,
                          offsetof(Aga7Config, ratePeriod));
        a7[5] = TubeEntry(setF, f32, 49, C, offsetof(TubeConfig, fixedPressure));
        // Indexes 6 to 10 show fields in the selected units, and 23 to 27 show the same fields
        // unscaled: the raw index is the scaled one plus 17. A field added to one group needs its
        // twin in the other.
        a7[6] = TubeEntry(nullptr, rate, 0, M, offsetof(Aga7Memory, correctedRate));
        a7[23] = TubeEntry(nullptr, f32, 0, M, offsetof(Aga7Memory, correctedRate));
        a7[7] = TubeEntry(nullptr, volD, 0, S, kAga7ResCorrectedTotal);
        a7[24] = TubeEntry(nullptr, d2f, 0, S, kAga7ResCorrectedTotal);
        // This total is kept in thousands, so it needs the handler that shifts the unit code by 8.
        // With the plain volume handler it would read a thousand times too small.
        a7[8] = TubeEntry(nullptr, TubeReadFn<A>(&A::GetVolumeRegisterAltD), 0, S, kAga7ResCorrectedThousands);
        a7[25] = TubeEntry(nullptr, d2f, 0, S, kAga7ResCorrectedThousands);
        a7[9] = TubeEntry(nullptr, volD, 0, S, kAga7ResFurtherTotal);
        a7[26] = TubeEntry(nullptr, d2f, 0, S, kAga7ResFurtherTotal);
        a7[10] = TubeEntry(nullptr, rate2, 0, M, offsetof(Aga7Memory, uncorrectedRate));
        a7[27] = TubeEntry(nullptr, f32, 0, M, offsetof(Aga7Memory, uncorrectedRate));
        const struct {
            uint16_t scaledIndex, rawIndex, offset;
        } uncorrected[] = {
            {11, 28, kAga7ResMonthUncorrected},
            {12, 29, kAga7ResUncorrectedThousands},
            {13, 30, kAga7ResLastMonthUncorrected},
            {34, 72, kAga7ResUncorrected},
        };
        // Two rows per field, one scaled to the uncorrected unit and one raw. The first three
        // pairs keep the distance of 17 between the indexes, while the last pair is 34 and 72.
        for (const auto& u : uncorrected) {
            a7[u.scaledIndex] = TubeEntry(nullptr, vol2D, 0, S, u.offset);
            a7[u.rawIndex] = TubeEntry(nullptr, d2f, 0, S, u.offset);
        }
        a7[14] = TubeEntry(&B::SetNonNegativeFloatAsDoubleRegister, d2f, 57, S, kAga7ResRunningTotal);
        a7[15] = TubeEntry(calcF, f32, 78, C, Calc(offsetof(CalcSettingsBlock, basePressure)));
        a7[16] = TubeEntry(calcF, f32, 77, C, Calc(offsetof(CalcSettingsBlock, baseTemperature)));
        a7[17] = TubeEntry(calcF, f32, 100, C, Calc(offsetof(CalcSettingsBlock, value504)));
        a7[18] = TubeEntry(nullptr, f32, 0, S, kResItem718);
        a7[19] = TubeEntry(nullptr, f32, 0, S, kResCorrection);
        a7[20] = TubeEntry(nullptr, d2f, 0, S, kPrevIntervalVolume);
        a7[21] = TubeEntry(nullptr, f32, 0, S, kPrevIntervalPressure);
        a7[22] = TubeEntry(nullptr, &B::GetU16AsFloatRegister, 0, S, kPrevIntervalSeconds);
        // Limits are held as a rate per hour in the base unit. SetRateRegister and the rate reader
        // are exact opposites, so both handlers have to stay paired on such a row.
        a7[31] = TubeEntry(setRate, rate, 0, C, offsetof(TubeConfig, limit128));
        a7[32] = TubeEntry(setRate, rate, 0, C, offsetof(TubeConfig, limit124));
        a7[33] = TubeEntry(nullptr, volD, 0, S, kAga7ResCorrected);
        a7[71] = TubeEntry(nullptr, d2f, 0, S, kAga7ResCorrected);
        a7[35] = TubeEntry(nullptr, vol2D, 0, P, offsetof(Aga7State, volume));
        a7[36] = TubeEntry(nullptr, f32, 0, V, offsetof(Aga7CalcBlock, flowingPressure));
        a7[37] = TubeEntry(nullptr, f32, 0, V, offsetof(Aga7CalcBlock, flowingTemperature));
        a7[38] = TubeEntry(nullptr, d2f, 0, V, offsetof(Aga7CalcBlock, uncorrectedVolume));
        a7[39] = TubeEntry(nullptr, f32, 0, V, offsetof(Aga7CalcBlock, s));
        a7[40] = TubeEntry(nullptr, f32, 0, V, offsetof(Aga7CalcBlock, Fp));
        a7[41] = TubeEntry(nullptr, f32, 0, V, offsetof(Aga7CalcBlock, Ft));
        a7[42] = TubeEntry(nullptr, d2f, 0, V, offsetof(Aga7CalcBlock, heatingValue));
        a7[43] = TubeEntry(nullptr, f32, 0, V, offsetof(Aga7CalcBlock, relDensity));
        a7[44] = TubeEntry(nullptr, f32, 0, P, offsetof(Aga7State, dayHighCounter));
        a7[45] = TubeEntry(nullptr, f32, 0, P, offsetof(Aga7State, dayLowCounter));
        a7[46] = TubeEntry(nullptr, f32, 0, V, offsetof(Aga7CalcBlock, flowMultiplier));
        a7[47] = TubeEntry(nullptr, pulseSum, 0, P, offsetof(Aga7State, inputSumUsed));
        // Takes the first four floats of the totals block in order: 7.48 is at offset 0, 7.49 at 4
        // and 7.51 at 12. Reordering the front of that block would change what these registers
        // show.
        for (uint16_t i = 0; i < 4; ++i)
            a7[48 + i] = TubeEntry(nullptr, f32, 0, T, Off(4u * i));
        a7[52] = TubeEntry(nullptr, f32, 0, M, offsetof(Aga7Memory, massRate));
        const struct {
            uint16_t index;
            size_t offset;
        } totals[] = {
            {53, offsetof(TubeState, dayVolume)},       {54, offsetof(TubeState, dayEnergy)},
            {55, offsetof(TubeState, todayTotal)},      {56, offsetof(TubeState, yesterdayTotal)},
            {57, offsetof(TubeState, prevDayVolume)},   {58, offsetof(TubeState, prevDayEnergy)},
            {61, offsetof(TubeState, monthVolume)},     {62, offsetof(TubeState, lastMonthVolume)},
            {63, offsetof(TubeState, monthEnergy)},     {64, offsetof(TubeState, lastMonthEnergy)},
            {65, offsetof(TubeState, runningTotal)},    {66, kAga7ResValue766},
            {67, kAga7ResYesterdayUncorrected},
        };
        // These rows are raw: the doubles are narrowed to float but not converted to the selected
        // units, unlike 7.7 to 7.13.
        for (const auto& t : totals)
            a7[t.index] = TubeEntry(nullptr, d2f, 0, S, Off(t.offset));
        a7[59] = TubeEntry(nullptr, f32, 0, V, offsetof(Aga7CalcBlock, Zb));
        a7[60] = TubeEntry(nullptr, f32, 0, V, offsetof(Aga7CalcBlock, Zf));
        a7[68] = TubeEntry(setF, f32, 866, K, offsetof(Aga7Config, pulseCutoff));
        a7[69] = TubeEntry(setF, f32, 879, K, offsetof(Aga7Config, accumulatorCutoff));
        a7[70] = TubeEntry(setF, f32, 880, K, offsetof(Aga7Config, rateCutoff));
        a7[73] = TubeEntry(nullptr, pulseSum, 0, P, offsetof(Aga7State, pulses));
        a7[74] = TubeEntry(setRate2, rate2, 0, M, offsetof(Aga7Memory, approvalCounter));
        a7[75] = TubeEntry(setRate2, rate2, 0, M, Off(offsetof(Aga7Memory, approvalCounter) + 4));
        a7[76] = TubeEntry(setRate, rate, 0, C, 1260);  // 3.143
        a7[77] = TubeEntry(setRate, rate, 0, C, 1264);  // 3.144
        a7[78] = TubeEntry(setRate2, rate2, 0, M, offsetof(Aga7Memory, approvalLow));
        a7[79] = TubeEntry(setRate2, rate2, 0, M, offsetof(Aga7Memory, approvalHigh));

        // ---- Array 9: status words and the bad-reading limits ----
        a9[0] = TubeEntry(nullptr, &B::GetStatusWordRegister, 0, N, 0);
        a9[1] = TubeEntry(nullptr, u32, 0, S, Res(offsetof(CalcResultsBlock, statusWord)));
        // The sum of two offsets, the start of the period block in TubeState and the place of
        // status inside its StatsCore part. It holds only while StatsCore sits at the front of
        // that block.
        a9[2] = TubeEntry(nullptr, u32, 0, S, Off(offsetof(TubeState, minute) + offsetof(StatsCore, status)));
        a9[3] = TubeEntry(nullptr, u32, 0, S, Off(offsetof(TubeState, calcPeriod) + offsetof(StatsCore, status)));
        a9[4] = TubeEntry(nullptr, u32, 0, S, Off(offsetof(TubeState, prevCalcPeriod) + offsetof(StatsCore, status)));
        a9[5] = TubeEntry(&B::SetU32Register, u32, 0, K, offsetof(Aga7Config, rateBadLimit));
        a9[6] = TubeEntry(&B::SetU32Register, u32, 0, K, offsetof(Aga7Config, accumulatorBadLimit));

        // ---- Array 10: the calc block's analysis ----
        for (uint16_t i = 0; i < 25; ++i)
            a10[i] = TubeEntry(nullptr, f32, 0, V, Off(offsetof(Aga7CalcBlock, analysis) + 4u * i));
        // Three selected floats of approvalCopy, at byte offsets 0, 4 and 32 from its start, not a
        // continuous run like the 25 analysis values before them.
        a10[25] = TubeEntry(nullptr, f32, 0, V, offsetof(Aga7CalcBlock, approvalCopy));
        a10[26] = TubeEntry(nullptr, f32, 0, V, Off(offsetof(Aga7CalcBlock, approvalCopy) + 4));
        a10[27] = TubeEntry(nullptr, f32, 0, V, Off(offsetof(Aga7CalcBlock, approvalCopy) + 32));

        // ---- Array 30: the K-factor table and curve options ----
        const TubeReadHandler zero = &B::GetZeroU8Register;
        a30[0] = TubeEntry(TubeWriteFn<A>(&A::SetKFactorInvertRegister), u8, 356, K, offsetof(Aga7Config, kInvert));
        a30[1] = TubeEntry(nullptr, u8, 357, K, offsetof(Aga7Config, tableOption));
        a30[2] = TubeEntry(TubeWriteFn<A>(&A::SetKFactorPointsRegister), TubeReadFn<A>(&A::GetKFactorPointsRegister),
                           199, K, offsetof(Aga7Config, kPoints));
        // Cancel and commit are write-triggered actions. They have nothing to show, so they read
        // as zero, and a host follows the edit through 30.12 instead.
        a30[3] = TubeEntry(TubeWriteFn<A>(&A::CancelKFactorEditRegister), zero, 0, N, 0);
        a30[4] = TubeEntry(option, u8, 358, K, offsetof(Aga7Config, tableEnable));
        a30[5] = TubeEntry(TubeWriteFn<A>(&A::CommitKFactorEditRegister), zero, 198, N, 0);
        a30[6] = TubeEntry(nullptr, TubeReadFn<A>(&A::GetFeatureFlagRegister), 0, N, 0);
        a30[7] = TubeEntry(nullptr, u8, 455, K, Curve(offsetof(MeterFactorCurve, option)));
        a30[8] = TubeEntry(TubeWriteFn<A>(&A::SetMeterFactorOptionRegister), u8, 456, K,
                           Curve(offsetof(MeterFactorCurve, mode)));
        a30[9] = TubeEntry(TubeWriteFn<A>(&A::SetMeterFactorOptionRegister), u8, 457, K,
                           Curve(offsetof(MeterFactorCurve, points)));
        // Read-only, like 30.13, because both follow the flow input settings:
        // SetInputOptionRegister sets them when the input type, rate unit or rate time base is
        // written.
        a30[10] = TubeEntry(nullptr, u8, 0, K, Curve(offsetof(MeterFactorCurve, rateUnit)));
        a30[11] = TubeEntry(option, u8, 864, K, offsetof(Aga7Config, kMode));
        a30[12] = TubeEntry(nullptr, u8, 0, P, offsetof(Aga7State, editPending));
        a30[13] = TubeEntry(nullptr, u8, 0, K, Curve(offsetof(MeterFactorCurve, rateTimeBase)));

        // ---- Array 31: lookups, tests and the meter-factor curve ----
        a31[0] = TubeEntry(nullptr, f32, 0, P, offsetof(Aga7State, lookupKFactor));
        a31[1] = TubeEntry(TubeWriteFn<A>(&A::SetFiniteFloatRegister), f32, 0, P, offsetof(Aga7State, testFrequency));
        // The field named here is the test input, not the result. Each read runs the table lookup
        // again on that frequency, so the value follows a table change without a new write.
        a31[2] = TubeEntry(nullptr, TubeReadFn<A>(&A::GetKFactorTestRegister), 0, P, offsetof(Aga7State, testFrequency));
        a31[3] = TubeEntry(TubeWriteFn<A>(&A::SetKFactorTestRegister), TubeReadFn<A>(&A::GetKFactorTestRegister), 359,
                           P, offsetof(Aga7State, testFrequency));
        a31[4] = TubeEntry(nullptr, f32, 0, V, offsetof(Aga7CalcBlock, mfRate));
        a31[5] = TubeEntry(nullptr, f32, 0, V, offsetof(Aga7CalcBlock, meterFactor));
        a31[6] = TubeEntry(nullptr, f32, 488, K, Curve(offsetof(MeterFactorCurve, rateScale)));
        // The 24 floats run straight through the curve's points, with write codes 464 to 487.
        // Register 31.10, for example, has code 466 and lies 8 bytes after the first point's
        // start.
        for (uint16_t i = 8; i <= 31; ++i)
            a31[i] = TubeEntry(TubeWriteFn<A>(&A::SetFiniteFloatRegister), f32, static_cast<uint16_t>(464 + (i - 8)), K,
                               Curve(offsetof(MeterFactorCurve, point) + 4u * (i - 8)));
        // The test rate is written here and the factor read from 31.33. The test has its own
        // fields, so it leaves the values shown at 31.4 and 31.5 untouched.
        a31[32] = TubeEntry(TubeWriteFn<A>(&A::SetFiniteFloatRegister), f32, 0, V, offsetof(Aga7CalcBlock, testRate));
        a31[33] = TubeEntry(nullptr, TubeReadFn<A>(&A::GetMeterFactorTestRegister), 0, V,
                            offsetof(Aga7CalcBlock, testFactor));

        // ---- Arrays 32, 33: the table points (offset = point, arg = 0 frequency, 1 K-factor) ----
        for (uint16_t i = 0; i < kMapTable; ++i) {
            // Block N is used because the row cannot name a fixed field: the handler chooses
            // between the active table and the working copy at run time. The write code is 0 as a
            // point is logged when the edit is committed, not when it is written.
            a32[i] = TubeEntry(TubeWriteFn<A>(&A::SetTablePointRegister), TubeReadFn<A>(&A::GetTablePointRegister), 0,
                               N, i, 0);
            a33[i] = TubeEntry(TubeWriteFn<A>(&A::SetTablePointRegister), TubeReadFn<A>(&A::GetTablePointRegister), 0,
                               N, i, 1);
        }

        // ---- Array 46: doubles ----
        a46[0] = TubeEntry(nullptr, f64, 0, P, offsetof(Aga7State, accumulatorPrevious));
        a46[1] = TubeEntry(nullptr, f64, 0, P, offsetof(Aga7State, accumulatorReading));
        a46[2] = TubeEntry(nullptr, f64, 0, P, offsetof(Aga7State, accumulatorDifference));
        a46[3] = TubeEntry(nullptr, f64, 0, P, offsetof(Aga7State, rateInput));
        a46[4] = TubeEntry(nullptr, &B::GetScaledUncorrectedVolumeRegister, 0, S, kAga7ResUncorrectedThousands);
        a46[5] = TubeEntry(nullptr, f64, 0, S, kAga7ResUncorrectedThousands);
        a46[6] = TubeEntry(nullptr, f64, 0, S, kAga7ResRunningTotal);
        a46[7] = TubeEntry(nullptr, f64, 0, S, kPrevIntervalVolume);
        // Pairs again, scaled first and raw second, at 8/9, 10/11, 12/13 and 18/19. Both stay
        // doubles, so no digits are lost as in the float registers of array 7.
        a46[8] = TubeEntry(nullptr, scaled, 0, S, kAga7ResUncorrected);
        a46[9] = TubeEntry(nullptr, f64, 0, S, kAga7ResUncorrected);
        a46[10] = TubeEntry(nullptr, scaled, 0, S, kAga7ResMonthUncorrected);
        a46[11] = TubeEntry(nullptr, f64, 0, S, kAga7ResMonthUncorrected);
        a46[12] = TubeEntry(nullptr, scaled, 0, S, kAga7ResLastMonthUncorrected);
        a46[13] = TubeEntry(nullptr, f64, 0, S, kAga7ResLastMonthUncorrected);
        a46[14] = TubeEntry(nullptr, f64, 0, S, kAga7ResYesterdayUncorrected);
        // Uses inputSum instead of the float pulseSum handler, so it keeps full precision and does
        // not depend on the input type in effect.
        a46[15] = TubeEntry(nullptr, inputSum, 0, S, kResCalcPeriodInputSum);
        a46[17] = TubeEntry(nullptr, inputSum, 0, P, offsetof(Aga7State, inputSum));
        a46[18] = TubeEntry(nullptr, scaled, 0, P, offsetof(Aga7State, volumeView));
        a46[19] = TubeEntry(nullptr, f64, 0, P, offsetof(Aga7State, volumeView));
    }
};

// The tables are built on the first call and then shared by all instances. C++ guarantees that a
// local static is initialized once even if several threads arrive together, and the tables are
// constant afterwards, so reading them needs no lock.
const ClassMaps& Maps()
{
    static const ClassMaps maps;
    return maps;
}

// Indexes of arrays 30 and 31 that flag A opens (flag B opens them all).
bool TableEditIndex(uint8_t array, uint16_t index)
{
    // With flag A alone the K-factor table items can be written; the meter-factor items 30.7 to
    // 30.10 and 30.13, and array 31 from index 4 on, need flag B. New registers in these arrays
    // stay closed to flag A until listed here.
    if (array == 30)
        return index <= 6 || index == 11 || index == 12;
    // Reached for array 31, since RegisterSet asks for arrays 30 and 31 only.
    return index <= 3;
}

// Reads four bytes from the host's buffer, so it may be used only for float registers and after
// the null check in RegisterSet.
bool Finite(const void* in) { return std::isfinite(ValueAt<float>(in)); }

// Unit texts by code.
const char* const kCorrectedUnit[8] = {"SCF", "DSCF", "CSCF", "MSCF", "DMSCF", "CMSCF", "MMSCF", "SCF"};
// The order must match the factors in ScaleToUnitD: code 1 is tens (0.1), 2 hundreds, 3 thousands,
// up to 6 for millions (1e-6). Code 7 repeats code 0, as the scaling leaves both unchanged.
const char* const kUncorrectedUnit[8] = {"ACF", "DACF", "CACF", "MACF", "DMACF", "CMACF", "MMACF", "ACF"};
// Time base 3 is kept and shown per hour.
const char* const kRateSuffix[4] = {"/Hour", "/Day", "/Period", "/Hour"};
// Not the same list as the rate suffixes: code 2 means per second for a flow input but per rate
// period for a shown rate.
const char* const kInputSuffix[3] = {"/Hour", "/Day", "/Second"};

}  // namespace

// ---- Maps ---------------------------------------------------------------------------------------------

TubeRegMap Caga7App::GetRegisterMap(uint8_t array)
{
    // The returned map points into the shared static tables, so it stays valid for the life of the
    // program. An array not listed here gets the base class's map.
    const ClassMaps& m = Maps();
    switch (array) {
    case 6: return {m.a6.data(), kMap6};
    case 7: return {m.a7.data(), kMap7};
    case 9: return {m.a9.data(), kMap9};
    case 10: return {m.a10.data(), kMap10};
    case 30: return {m.a30.data(), kMap30};
    case 31: return {m.a31.data(), kMap31};
    case 32: return {m.a32.data(), kMapTable};
    case 33: return {m.a33.data(), kMapTable};
    case 46: return {m.a46.data(), kMap46};
    default: return CtubeApp::GetRegisterMap(array);
    }
}

uint8_t* Caga7App::FieldAddress(uint8_t block, uint16_t offset)
{
    // Turns a block code and byte offset into an address inside this object, which is what lets
    // the shared tables serve several instances. The test covers the first byte of the field, so a
    // map row must itself leave room for the full width of its value.
    switch (block) {
    case kFieldAga7Config: return offset < sizeof m_aga7 ? reinterpret_cast<uint8_t*>(&m_aga7) + offset : nullptr;
    case kFieldAga7State: return offset < sizeof m_pulse ? reinterpret_cast<uint8_t*>(&m_pulse) + offset : nullptr;
    case kFieldAga7Calc: return offset < sizeof m_calc ? reinterpret_cast<uint8_t*>(&m_calc) + offset : nullptr;
    case kFieldAga7Memory: return offset < sizeof m_memory ? reinterpret_cast<uint8_t*>(&m_memory) + offset : nullptr;
    case kFieldAga7Totals: return offset < sizeof m_totals ? reinterpret_cast<uint8_t*>(&m_totals) + offset : nullptr;
    default: return CtubeApp::FieldAddress(block, offset);
    }
}

// ---- Types, sizes, dispatch ------------------------------------------------------------------------------

int Caga7App::RegisterType(uint8_t array, uint16_t index)
{
    // Types are given per array for this class, whatever the index. They have to agree with
    // RegisterSize and with the width the handlers really write.
    switch (array) {
    case 6: case 30: return RegTypeUCHAR;
    case 7: case 31: case 32: case 33: return RegTypeFLOAT;
    case 8: return RegTypeSTRING;
    case 9: return RegTypeULONG;
    case 46: return RegTypeDOUBLE;
    case 81: case 82: case 90: case 92: return RegTypeSTRUCT;
    default: return CtubeApp::RegisterType(array, index);
    }
}

int Caga7App::RegisterSize(uint8_t array, uint16_t index)
{
    // Approval mode makes the record arrays longer: 81 grows by 69 bytes, from 257 to 326, and 82
    // and 90 by 544 bytes each. The size therefore has to be asked for again after a mode change
    // and must not be cached.
    const bool approval = ApprovalMode() != 0;
    switch (array) {
    case 6: case 30: return 1;
    case 7: case 9: case 31: case 32: case 33: return 4;
    // Room for 64 characters and the terminating zero, the size of the text buffer in RegisterGet.
    case 8: case 34: return 65;
    case 46: return 8;
    case 81: return approval ? 326 : 257;
    case 82: return approval ? 946 : 402;
    case 90: return approval ? 905 : 361;
    case 92: return 11;
    default: return CtubeApp::RegisterSize(array, index);
    }
}

namespace {

// Array 4 of the class: index -> Aga7Config offset and write code.
bool ClassRefField(uint16_t index, uint16_t* offset, uint16_t* code)
{
    // The three input references this class adds to array 4. For other indexes the function
    // returns false and leaves both outputs as they were, and the callers pass the access on to
    // the base class.
    switch (index) {
    case 3: *offset = offsetof(Aga7Config, pulseInput); *code = 346; return true;
    case 10: *offset = offsetof(Aga7Config, rateInput); *code = 877; return true;
    case 11: *offset = offsetof(Aga7Config, accumulatorInput); *code = 874; return true;
    default: return false;
    }
}

}  // namespace

int Caga7App::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    // Returns the number of bytes delivered, so 0 means that nothing was read.
    if (out == nullptr)
        return 0;
    switch (array) {
    case 4: {
        uint16_t offset = 0, code = 0;
        if (!ClassRefField(index, &offset, &code))
            break;
        // The lock may fail to be taken, and then the read gives 0 bytes rather than a value that
        // could be changing.
        OwnLock lock(this);
        return lock ? RegPut(out, access, FieldPtr(kFieldAga7Config, offset), 4) : 0;
    }
    case 8: {
        OwnLock lock(this);
        if (!lock)
            return 0;
        char text[65] = {};
        const int n = GetUnitText(index, text);
        // The buffer must hold the text and its terminator, but the count returned leaves the
        // terminator out. "MSCF/Day" needs 9 bytes and returns 8. A text that does not fit is
        // refused, not shortened.
        if (n < 0 || access.size < static_cast<uint32_t>(n) + 1)
            return 0;
        std::memcpy(out, text, static_cast<size_t>(n) + 1);
        return n;
    }
    case 34:
        // RegisterSize gives this array 65 bytes, yet a read delivers nothing and does not reach
        // the base class.
        return 0;
    case 80: case 81: case 82: case 92:
        return RecordRegisterGetOf(array, index, out, access);
    default: break;
    }
    // The numeric arrays with a map come this way too: the class adds its part by overriding
    // GetRegisterMap and FieldAddress, not by reading them here.
    return CtubeApp::RegisterGet(array, index, out, access);
}

int Caga7App::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    // Writes pass three stages: arrays handled in full here, the feature gate for arrays 30 to 33,
    // then the base class. The value returned is the number of bytes taken, with 0 for a refusal.
    if (in == nullptr)
        return 0;
    switch (array) {
    case 4: {
        uint16_t offset = 0, code = 0;
        if (!ClassRefField(index, &offset, &code))
            break;
        OwnLock lock(this);
        if (!lock)
            return 0;
        // Set before the size check, so even a write that is then refused for being too short
        // marks the configuration as changed.
        m_configChanged = 1;
        if (access.size < sizeof(Register))
            return 0;
        // Array 4 has no map in this class, so a row is made up on the spot to give the base
        // handler the write code and the field.
        const int n = SetRawU32Register(TubeEntry(nullptr, nullptr, code, kFieldAga7Config, offset), in, access);
        if (n > 0)
            return n;
        // A result of 0 or less is not final: the base class gets a try at the same register.
        // Leaving the block also releases the lock before that call.
        break;
    }
    case 30: case 31: case 32: case 33: {
        OwnLock lock(this);
        if (!lock)
            return 0;
        // Arrays 32 and 33, the table points, depend on flag A alone, so flag B does not open
        // them. For 30 and 31 flag B opens everything, and flag A opens the table items. With A
        // alone 31.3 is accepted and 31.8 is refused.
        const bool allowed = array >= 32 ? m_flags.a != 0
                                         : m_flags.b != 0 || (m_flags.a != 0 && TableEditIndex(array, index));
        if (!allowed) {
            m_configChanged = 1;
            return 0;
        }
        break;
    }
    case 46:
        // The doubles are the run's own values: no host writes them.
        return 0;
    case 90:
        return ApplySetupDownload(in, access);
    default: break;
    }
    const int n = CtubeApp::RegisterSet(array, index, in, access);
    // The flag is set for arrays that have a map whatever the write returned, so it means that a
    // write was tried, not that a value changed. The lock is taken afresh here, after the base
    // class has finished.
    if (GetRegisterMap(array).count != 0) {
        OwnLock lock(this);
        if (lock)
            m_configChanged = 1;
    }
    return n;
}

// ---- Units ------------------------------------------------------------------------------------------------

double Caga7App::ScaleToUnitD(uint8_t code, double v)
{
    // Codes 0 to 7 convert from the base unit. Adding 8 to a unit code gives the factor for a
    // value kept in thousands, a thousand times larger: 2.5 thousand in tens is code 9, so 2.5 *
    // 100 = 250. Code 11, thousands shown in thousands, needs no change and falls to the default.
    switch (code) {
    case 1: case 12: return v * 0.1;
    case 2: case 13: return v * 0.01;
    case 3: case 14: return v * 0.001;
    case 4: return v * 0.0001;
    case 5: return v * 1e-5;
    case 6: return v * 1e-6;
    case 8: return v * 1000.0;
    case 9: return v * 100.0;
    case 10: return v * 10.0;
    default: return v;
    }
}

double Caga7App::ScaleFromUnitD(uint8_t code, double v)
{
    // The inverse of ScaleToUnitD, case by case: with code 3, 1.5 becomes 1500. A factor changed
    // in one function must be changed in the other, or a value written and read back would come
    // out different.
    switch (code) {
    case 1: case 12: return v * 10.0;
    case 2: case 13: return v * 100.0;
    case 3: case 14: return v * 1000.0;
    case 4: return v * 10000.0;
    case 5: return v * 100000.0;
    case 6: return v * 1e6;
    case 8: return v * 0.001;
    case 9: return v * 0.01;
    case 10: return v * 0.1;
    default: return v;
    }
}

double Caga7App::RateToTimeBase(double perHour)
{
    // Time bases 0 and 3 show the rate per hour, as their texts say.
    switch (RateTimeBase()) {
    case 1: return perHour * 24.0;
    // The rate period is in seconds. At 3600 per hour and a period of 60 the result is 3600 * 60 /
    // 3600 = 60 per period. A period of 0 counts as 1 second here and in the inverse, so the two
    // still cancel out.
    case 2: return perHour * (m_aga7.ratePeriod != 0 ? m_aga7.ratePeriod : 1) / 3600.0;
    default: return perHour;
    }
}

double Caga7App::RateFromTimeBase(double shown)
{
    switch (RateTimeBase()) {
    case 1: return shown / 24.0;
    // Here the period is the divisor, so taking 0 as 1 also prevents a division by zero. With a
    // period of 60, 60 per period gives back 3600 per hour.
    case 2: return shown * 3600.0 / (m_aga7.ratePeriod != 0 ? m_aga7.ratePeriod : 1);
    default: return shown;
    }
}

int Caga7App::GetUnitText(uint16_t index, char* out65)
{
    // The caller must supply 65 bytes, the limit given to snprintf. The result is the text length
    // without the terminator.
    if (out65 == nullptr)
        return 0;
    const auto input = [](uint8_t unit, uint8_t timeBase, char* out) {
        // Unit code 7 is "ACF" like its factor 1; codes above it read as 7.
        return std::snprintf(out, 65, "%s%s", kUncorrectedUnit[unit > 7 ? 7 : unit],
                             kInputSuffix[timeBase > 2 ? 2 : timeBase]);
    };
    switch (index) {
    // The codes index the text tables directly, so CorrectedUnit() has to stay within 0 to 7 and
    // RateTimeBase() within 0 to 3. The input texts in cases 4 and 5 start from whole stored bytes
    // and are limited in the lambda instead.
    case 0: return std::snprintf(out65, 65, "%s%s", kCorrectedUnit[CorrectedUnit()], kRateSuffix[RateTimeBase()]);
    case 1: return std::snprintf(out65, 65, "%s", kCorrectedUnit[CorrectedUnit()]);
    case 2: return std::snprintf(out65, 65, "%s%s", kUncorrectedUnit[UncorrectedUnit()], kRateSuffix[RateTimeBase()]);
    case 3: return std::snprintf(out65, 65, "%s", kUncorrectedUnit[UncorrectedUnit()]);
    case 4: return input(m_aga7.rateUnit, m_aga7.rateTimeBase, out65);
    case 5: return input(m_aga7.curve.rateUnit, m_aga7.curve.rateTimeBase, out65);
    // An unknown index still leaves a valid empty string in the buffer, so a caller that copies
    // the text does not copy stale bytes.
    default: out65[0] = 0; return 0;
    }
}

// ---- Volume and rate handlers -------------------------------------------------------------------------------

int Caga7App::GetVolumeRegister(const TubeRegEntry& e, void* out, const RegAccess& a)
{
    // The arithmetic is done in double and narrowed once at the end, which avoids rounding at each
    // step. The handlers below do the same.
    return RegPutValue(out, a, static_cast<float>(ScaleToUnitD(CorrectedUnit(), FieldValue<float>(this, e))));
}

int Caga7App::GetVolumeRegisterD(const TubeRegEntry& e, void* out, const RegAccess& a)
{
    return RegPutValue(out, a, static_cast<float>(ScaleToUnitD(CorrectedUnit(), FieldValue<double>(this, e))));
}

int Caga7App::GetVolumeRegisterAltD(const TubeRegEntry& e, void* out, const RegAccess& a)
{
    // A field kept in thousands.
    const uint8_t code = static_cast<uint8_t>(CorrectedUnit() + 8);
    // The shift by 8 selects the factors for thousands. With unit 3, a stored 12.5 uses code 11
    // and is shown as 12.5 MSCF; with unit 0 it uses code 8 and is shown as 12500 SCF.
    return RegPutValue(out, a, static_cast<float>(ScaleToUnitD(code, FieldValue<double>(this, e))));
}

int Caga7App::GetVolumeRegister2(const TubeRegEntry& e, void* out, const RegAccess& a)
{
    return RegPutValue(out, a, static_cast<float>(ScaleToUnitD(UncorrectedUnit(), FieldValue<float>(this, e))));
}

int Caga7App::GetVolumeRegister2D(const TubeRegEntry& e, void* out, const RegAccess& a)
{
    return RegPutValue(out, a, static_cast<float>(ScaleToUnitD(UncorrectedUnit(), FieldValue<double>(this, e))));
}

int Caga7App::GetRegisterStructScaled(const TubeRegEntry& e, void* out, const RegAccess& a)
{
    // Without this check a missing field would look like a real reading. A result of 0 bytes lets
    // the caller tell the two apart.
    if (FieldPtr(e.block, e.offset) == nullptr)
        return 0;
    return RegPutValue(out, a, ScaleToUnitD(UncorrectedUnit(), FieldValue<double>(this, e)));
}

int Caga7App::GetRateRegister(const TubeRegEntry& e, void* out, const RegAccess& a)
{
    if (FieldPtr(e.block, e.offset) == nullptr)
        return 0;
    // Time base first, then unit. A stored 1000 per hour with time base 1 and unit 3 becomes 24000
    // per day and then 24, shown as MSCF/Day.
    const double shown = ScaleToUnitD(CorrectedUnit(), RateToTimeBase(FieldValue<float>(this, e)));
    return RegPutValue(out, a, static_cast<float>(shown));
}

int Caga7App::GetRateRegister2(const TubeRegEntry& e, void* out, const RegAccess& a)
{
    if (FieldPtr(e.block, e.offset) == nullptr)
        return 0;
    const double shown = ScaleToUnitD(UncorrectedUnit(), RateToTimeBase(FieldValue<float>(this, e)));
    return RegPutValue(out, a, static_cast<float>(shown));
}

int Caga7App::SetRateRegister(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    if (FieldPtr(e.block, e.offset) == nullptr || !Finite(in))
        return 0;
    // Undoes GetRateRegister in reverse order: 24 MSCF/Day becomes 24000 per day and is stored as
    // 1000 per hour. The stored rate does not depend on the display settings, so later changes to
    // them need no conversion of stored values.
    const double perHour = RateFromTimeBase(ScaleFromUnitD(CorrectedUnit(), ValueAt<float>(in)));
    StoreField(this, e, static_cast<float>(perHour));
    return 4;
}

int Caga7App::SetRateRegister2(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    if (FieldPtr(e.block, e.offset) == nullptr || !Finite(in))
        return 0;
    const double perHour = RateFromTimeBase(ScaleFromUnitD(UncorrectedUnit(), ValueAt<float>(in)));
    StoreField(this, e, static_cast<float>(perHour));
    return 4;
}

int Caga7App::SetVolumeLimitRegister(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    if (FieldPtr(e.block, e.offset) == nullptr || !Finite(in))
        return 0;
    // A limit is an amount, not a rate, so only the unit is converted and the time base plays no
    // part.
    StoreField(this, e, static_cast<float>(ScaleFromUnitD(UncorrectedUnit(), ValueAt<float>(in))));
    return 4;
}

int Caga7App::SetFiniteFloatRegister(const TubeRegEntry& e, const void* in, const RegAccess& a)
{
    // The finite check comes first because the value is stored by the base handler; a refused
    // value leaves the field and the log as they were.
    if (!Finite(in))
        return 0;
    return SetFloatRegister(e, in, a);
}

int Caga7App::GetPulseSumRegister(const TubeRegEntry& e, void* out, const RegAccess& a)
{
    // Decides by the type in effect, not by the configured flowInputType, because a newly written
    // type waits for the end of the log period. Types 2 and 3 read as 0.0 with 4 bytes delivered;
    // an unknown type delivers nothing.
    switch (m_pulse.inputTypeInEffect) {
    case 0: case 1: return RegPutValue(out, a, static_cast<float>(FieldValue<double>(this, e)));
    case 2: case 3: return RegPutValue(out, a, 0.0f);
    default: return 0;
    }
}

int Caga7App::GetInputSumRegister(const TubeRegEntry& e, void* out, const RegAccess& a)
{
    return PutField<double>(this, e, out, a);
}

// ---- Rate period and calc period ----------------------------------------------------------------------------

int Caga7App::SetRatePeriodRegister(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    const float v = ValueAt<float>(in);
    // Written as !(v > 0) so that a NaN, for which each comparison is false, is refused together
    // with zero and negative values.
    if (!(v > 0.0f) || !std::isfinite(v))
        return 0;
    // The fraction is cut off and the rest reduced to 16 bits before the cast, since converting an
    // out-of-range float to an integer is undefined in C++. So 65596.7 becomes 65596 and then 60,
    // while 0.5 becomes 0 and is refused below.
    const uint32_t n = static_cast<uint32_t>(std::fmod(std::trunc(static_cast<double>(v)), 65536.0));
    const uint32_t logPeriod = m_cfg.logPeriod;
    // The period must divide the log period, so that a log period holds a whole number of rate
    // periods. With a log period of 3600, 60 is taken and 7 is refused, as it leaves 2. Testing
    // for 0 first protects the remainder operation.
    if (n == 0 || n > logPeriod || logPeriod % n != 0)
        return 0;
    const uint16_t rate = static_cast<uint16_t>(n);
    const uint16_t old = m_aga7.ratePeriod;
    // An unchanged period is neither stored nor logged. The log gets floats because the register
    // is a float, although the field is 16 bits wide.
    const auto setRate = [&] {
        if (rate == old)
            return;
        const float before = old, after = rate;
        m_aga7.ratePeriod = rate;
        LogRegisterChange(e.code, &before, &after, 4);
    };
    // In this mode the two periods are kept equal: the calc period is set to the new rate period
    // and logged under its own event with its 2-byte width. SetCalcPeriodRegister tests the same
    // condition, so the two must be changed together.
    if (ApprovalMode() != 0 && Later<uint8_t>(m_cfg, kCfgByte0155) == 0) {
        setRate();
        const uint16_t calcBefore = m_cfg.calcPeriod;
        if (calcBefore != rate) {
            m_cfg.calcPeriod = rate;
            LogEvent(117, &calcBefore, &rate, 2);
        }
        return 4;
    }
    // A rate period the calc period is no multiple of is taken without effect.
    if (m_cfg.calcPeriod % n != 0)
        return 4;
    // Reached only when the rate period divides the calc period as well as the log period.
    setRate();
    return 4;
}

int Caga7App::SetCalcPeriodRegister(const TubeRegEntry& e, const void* in, const RegAccess& a)
{
    // Here the calc period follows the rate period, so a direct write is answered with 2 bytes, as
    // if taken, but changes nothing.
    if (ApprovalMode() != 0 && Later<uint8_t>(m_cfg, kCfgByte0155) == 0)
        return 2;
    // The base class checks and stores the new calc period first. If it refuses, the rate period
    // is left alone.
    const int n = CtubeApp::SetCalcPeriodRegister(e, in, a);
    if (n <= 0)
        return n;
    // The rate period follows: never longer than the calc period, and a
    // divisor of it.
    const uint16_t c = m_cfg.calcPeriod, r = m_aga7.ratePeriod;
    // Zero means that the rate period already fits and is kept.
    float next = 0.0f;
    if (c < r) {
        // A calc period shorter than the rate period pulls the rate period down to it: with 30 and
        // 60 the rate period becomes 30.
        next = c;
    } else if (c > r && (r == 0 || c % r != 0)) {
        // Starts from the calc period itself, which divides itself, in case no listed value fits.
        // The list runs downwards, so the first hit is the largest: 90 with an old rate period of
        // 60 gives 30, while 7 with an old period of 2 keeps 7. Testing r == 0 first avoids a
        // remainder by zero.
        next = c;
        for (uint16_t d : {60, 30, 20, 15, 10, 6, 5, 4, 3, 2})
            if (c % d == 0) {
                next = d;
                break;
            }
    }
    // Sent through the register write so that the checks and the change log of
    // SetRatePeriodRegister apply. The new period must therefore also divide the log period, or it
    // is refused and the old one stays.
    if (next > 0.0f)
        RegisterSet(7, 4, &next, RegAccess(4));
    return n;
}

// ---- Flow input options ----------------------------------------------------------------------------------------

int Caga7App::SetInputOptionRegister(const TubeRegEntry& e, const void* in, const RegAccess& a)
{
    const uint8_t v = ValueAt<uint8_t>(in);
    // The write code picks the side effects. Codes without a case, such as 873 and 864, are stored
    // as plain bytes.
    switch (e.code) {
    case 876: {
        if (ApprovalMode() == 0)
            return 0;
        // The curve's unit and time base follow the flow input only for type 2 and are 0 for the
        // others. They are set from the new value v, since flowInputType still holds the old type
        // at this point; the comparison below relies on that too.
        m_aga7.curve.rateUnit = v == 2 ? m_aga7.rateUnit : 0;
        m_aga7.curve.rateTimeBase = v == 2 ? m_aga7.rateTimeBase : 0;
        if (v != m_aga7.flowInputType)
            m_state.closeRequest = 1;  // the new type takes effect at the log-period end
        return SetU8Register(e, in, a);
    }
    case 875:
    case 878:
        // With type 2 in effect the curve has to follow a change of the input's unit or time base
        // at once. With other types it keeps the values set when the type was written.
        if (m_pulse.inputTypeInEffect == 2) {
            if (e.code == 875)
                m_aga7.curve.rateUnit = v;
            else
                m_aga7.curve.rateTimeBase = v;
        }
        return SetU8Register(e, in, a);
    case 358: {
        // The table can be switched only with flag a set and flag e clear; otherwise nothing is
        // stored.
        if (m_flags.a == 0 || m_flags.e != 0)
            return 0;
        const int n = SetU8Register(e, in, a);
        // Must come after the store, because the mode rule looks at tableEnable. Switching the
        // table off sets the mode to 0, and switching it on with two or more points gives mode 1
        // or 2.
        NormalizeKFactorMode();
        return n;
    }
    default: return SetU8Register(e, in, a);
    }
}

int Caga7App::SetKFactorInvertRegister(const TubeRegEntry& e, const void* in, const RegAccess& a)
{
    // The unit-option hook of the base class has nothing to do here.
    return SetU8Register(e, in, a);
}

int Caga7App::GetFeatureFlagRegister(const TubeRegEntry&, void* out, const RegAccess& a)
{
    return RegPutValue(out, a, m_flags.a);
}

// ---- K-factor ------------------------------------------------------------------------------------------------

int Caga7App::GetKFactorRegister(const TubeRegEntry& e, void* out, const RegAccess& a)
{
    // Three sources: with a one-point table that point, with two or more points the last table
    // lookup, and with the table off the stored value.
    if (m_aga7.tableEnable != 0 && m_aga7.kPoints == 1) {
        // The one-point table gives it.
        const KFactorPoint* t = m_pulse.workingPoints != 0 ? m_pulse.working : m_aga7.kTable;
        // This read also writes: the stored K-factor is brought in line with the point, so that
        // code using the field directly sees the same number. During an edit the point comes from
        // the working copy.
        m_aga7.kFactor = t[0].kFactor;
        return RegPutValue(out, a, m_aga7.kFactor);
    }
    if (m_aga7.tableEnable != 0 && m_aga7.kPoints >= 2)
        return RegPutValue(out, a, m_pulse.lookupKFactor);
    return PutField<float>(this, e, out, a);
}

int Caga7App::SetKFactorRegister(const TubeRegEntry& e, const void* in, const RegAccess& a)
{
    if (!Finite(in))
        return 0;
    // With several points the K-factor depends on the frequency, so there is no single value to
    // write.
    if (m_aga7.tableEnable != 0 && m_aga7.kPoints > 1)
        return 0;
    SetFloatRegister(e, in, a);
    if (m_aga7.tableEnable != 0 && m_aga7.kPoints == 1) {
        // The one-point table follows.
        const uint8_t one = 1;
        // Goes through the normal edit: the write to 33.0 opens a working copy and changes its
        // first point, and 30.5 commits it. The order matters, and both steps pass the feature
        // gate in RegisterSet, so without flag A the table does not follow.
        RegisterSet(33, 0, in, RegAccess(4));
        RegisterSet(30, 5, &one, RegAccess(1));
    }
    return 4;
}

void Caga7App::GetKFactor(float* k, float frequency)
{
    // The parameter works both ways: it brings the caller's K-factor in and takes the one to use
    // out. With the table off the caller's value is kept, inverted if the option is set, so 4
    // becomes 0.25; zero is left as zero to avoid a division by it.
    if (k == nullptr)
        return;
    if (m_aga7.tableEnable == 0) {
        if (m_aga7.kInvert != 0 && *k != 0.0f)
            *k = 1.0f / *k;
    } else if (m_pulse.editPending != 0) {
        *k = m_pulse.lastKFactor;
        // While an edit is pending the last K-factor stays in use, so a half-changed table cannot
        // affect the flow. Returning here also leaves lastKFactor as it is.
        return;
    } else {
        const float t = LookupKFactor(frequency);
        // Kept before any inversion, so registers 31.0 and 7.3 show the value as it stands in the
        // table.
        m_pulse.lookupKFactor = t;
        // A lookup result of zero cannot be inverted; in that case the caller's own value stays in
        // *k.
        if (m_aga7.kInvert == 0)
            *k = t;
        else if (t != 0.0f)
            *k = 1.0f / t;
    }
    // Remembered as finally used, after the inversion, because the branch for a pending edit hands
    // it out again unchanged.
    m_pulse.lastKFactor = *k;
}

float Caga7App::LookupKFactor(float f)
{
    // The count is limited to the array size before it is used as an index. An empty table gives
    // the neutral factor 1.
    const int n = m_aga7.kPoints > kKFactorPoints ? kKFactorPoints : m_aga7.kPoints;
    const KFactorPoint* t = m_aga7.kTable;
    if (n == 0)
        return 1.0f;
    if (n == 1 || m_aga7.kMode == 0)
        return t[0].kFactor;
    // No extrapolation: outside the table the nearest end point applies. These two exits also
    // guarantee that f lies strictly between the end frequencies when the search begins.
    if (f >= t[n - 1].frequency)
        return t[n - 1].kFactor;
    if (f <= t[0].frequency)
        return t[0].kFactor;
    // Bisection on frequencies in ascending order, which the commit's sorting provides. The lower
    // point stays below f and the upper one at or above it. With 10, 20, 30, 40 and f = 25, lo/hi
    // go from 0/3 to 1/3 and end at 1/2.
    int lo = 0, hi = n - 1;
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (f <= t[mid].frequency)
            hi = mid;
        else
            lo = mid;
    }
    switch (m_aga7.kMode) {
    // Mode 1 takes the nearer point, and exactly halfway the lower one wins: between 20 and 30, f
    // = 25 gives the factor at 20.
    case 1: return f > (t[lo].frequency + t[hi].frequency) / 2.0f ? t[hi].kFactor : t[lo].kFactor;
    case 2: {
        const float span = t[hi].frequency - t[lo].frequency;
        if (span == 0.0f)
            return t[hi].kFactor;
        // Mode 2 is a straight line between the two points. With factor 100 at 20 and 110 at 30, f
        // = 25 gives 100 + 10 / 10 * 5 = 105.
        return t[lo].kFactor + (t[hi].kFactor - t[lo].kFactor) / span * (f - t[lo].frequency);
    }
    default: return 1.0f;
    }
}

// ---- The K-factor table edit ------------------------------------------------------------------------------

bool Caga7App::BeginKFactorEdit()
{
    OwnLock lock(this);
    if (!lock)
        return false;
    // The active table is copied only when an edit starts. Later calls keep the running copy, so
    // several point writes add up to one edit instead of each wiping out the one before.
    if (m_pulse.editPending == 0) {
        std::memcpy(m_pulse.working, m_aga7.kTable, sizeof m_pulse.working);
        m_pulse.workingPoints = m_aga7.kPoints;
        m_pulse.editPending = 1;
    }
    return true;
}

int Caga7App::GetKFactorPointsRegister(const TubeRegEntry&, void* out, const RegAccess& a)
{
    return RegPutValue(out, a, m_pulse.workingPoints != 0 ? m_pulse.workingPoints : m_aga7.kPoints);
}

int Caga7App::SetKFactorPointsRegister(const TubeRegEntry&, const void* in, const RegAccess&)
{
    const uint8_t v = ValueAt<uint8_t>(in);
    // Two limits apply: the number of points the feature flags grant and the size of the table.
    if (v > m_flags.c || v > kKFactorPoints)
        return 0;
    // Asking for the count already active is accepted without opening an edit, so the K-factor in
    // use is not frozen for nothing.
    if (v == m_aga7.kPoints)
        return 1;
    if (!BeginKFactorEdit())
        return 0;
    // Changed in the working copy only; the flow calculation sees the new count after a commit.
    m_pulse.workingPoints = v;
    return 1;
}

int Caga7App::GetTablePointRegister(const TubeRegEntry& e, void* out, const RegAccess& a)
{
    if (e.offset >= kKFactorPoints)
        return 0;
    // The same choice as in GetKFactorPointsRegister, so a host that is editing reads back its own
    // points together with its own count.
    const KFactorPoint& p = (m_pulse.workingPoints != 0 ? m_pulse.working : m_aga7.kTable)[e.offset];
    return RegPutValue(out, a, e.arg == 0 ? p.frequency : p.kFactor);
}

int Caga7App::SetTablePointRegister(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    // Opening the edit is the last test on purpose: a bad index, a value that is not finite or a
    // missing flag is refused before it could leave an edit pending.
    if (e.offset >= kKFactorPoints || !Finite(in) || m_flags.a == 0 || !BeginKFactorEdit())
        return 0;
    KFactorPoint& p = m_pulse.working[e.offset];
    (e.arg == 0 ? p.frequency : p.kFactor) = ValueAt<float>(in);
    return 4;
}

int Caga7App::CancelKFactorEditRegister(const TubeRegEntry&, const void* in, const RegAccess&)
{
    if (m_pulse.editPending != 0 && ValueAt<uint8_t>(in) != 0) {
        // The active values are copied back before the flag is cleared, so reads show the active
        // table again. Writing zero, or cancelling with no edit open, changes nothing and still
        // returns 1.
        m_pulse.workingPoints = m_aga7.kPoints;
        std::memcpy(m_pulse.working, m_aga7.kTable, sizeof m_pulse.working);
        m_pulse.editPending = 0;
    }
    return 1;
}

int Caga7App::CommitKFactorEditRegister(const TubeRegEntry&, const void* in, const RegAccess&)
{
    // The stamp of a change first: the read lets go of the own lock, and
    // the edit must not change while it is being committed.
    uint32_t stamp = 0;
    ReadOtherRegister(0, 9, 0, &stamp, sizeof stamp);
    Aga7State& s = m_pulse;
    // Limits the loops to the array. With no edit open the count is normally 0, as an earlier
    // commit cleared it, and the function then ends at the test below.
    const int n = s.workingPoints > kKFactorPoints ? kKFactorPoints : s.workingPoints;
    // Sorted by frequency, ascending.
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            if (s.working[j].frequency < s.working[i].frequency)
                std::swap(s.working[i], s.working[j]);
    // Set even if no edit was open, so that GetKFactor keeps the last K-factor while the table is
    // being replaced.
    s.editPending = 1;
    // Common exit for a commit and a discard. It clears the working copy and its count, after
    // which the point registers show the active table again.
    const auto finish = [this, &s] {
        s.workingPoints = 0;
        std::memset(s.working, 0, sizeof s.working);
        s.editPending = 0;
        m_configChanged = 1;
        return 1;
    };
    // A value other than 1 discards the edit, and so does an empty table. The active table stays
    // as it is, and the write is still answered with 1.
    if (ValueAt<uint8_t>(in) != 1 || n == 0)
        return finish();
    bool changed = false;
    if (s.workingPoints != m_aga7.kPoints) {
        const uint8_t before = m_aga7.kPoints, after = s.workingPoints;
        LogEvent(199, &before, &after, 1);
        changed = true;
    }
    for (int i = 0; i < n; ++i) {
        const KFactorPoint& was = m_aga7.kTable[i];
        const KFactorPoint& now = s.working[i];
        // Compares the bits, not the numbers, so the log reflects exactly what is stored: 0.0 and
        // -0.0 count as different.
        if (std::memcmp(&was.frequency, &now.frequency, 4) != 0) {
            // Points 0 to 10 use 211 + i for the frequency and 200 + i for the factor, so i = 3
            // logs 214 and 203. The twelfth point has codes of its own because 200 + 11 would be
            // 211, the code of the first frequency.
            LogEvent(static_cast<uint16_t>(i == 11 ? 883 : 211 + i), &was.frequency, &now.frequency, 4);
            changed = true;
        }
        if (std::memcmp(&was.kFactor, &now.kFactor, 4) != 0) {
            LogEvent(static_cast<uint16_t>(i == 11 ? 882 : 200 + i), &was.kFactor, &now.kFactor, 4);
            changed = true;
        }
    }
    // Points past the new count are zeroed before the copy, so a shortened table leaves no old
    // points behind for a later, longer count to bring back.
    for (int i = n; i < kKFactorPoints; ++i)
        s.working[i] = KFactorPoint{};
    if (changed) {
        // Copied as raw bytes, which avoids a numeric conversion should the field have another
        // type than the stamp.
        std::memcpy(&s.tableChangeTime, &stamp, sizeof stamp);
        std::memcpy(m_aga7.kTable, s.working, sizeof m_aga7.kTable);
        // The count is stored before the mode is checked, as the mode rule depends on it.
        m_aga7.kPoints = s.workingPoints;
        NormalizeKFactorMode();
    }
    // Last of all, since this clears editPending: GetKFactor returns to the lookup only when
    // table, count and mode fit together.
    return finish();
}

void Caga7App::NormalizeKFactorMode()
{
    const uint8_t before = m_aga7.kMode;
    uint8_t after = before;
    // Keeps the rule that a switched-on table with two or more points has mode 1 or 2, and that
    // the mode is otherwise 0. Growing from one point to four turns mode 0 into 2, while an
    // existing 1 is kept.
    if (m_aga7.tableEnable != 0 && m_aga7.kPoints >= 2) {
        if (after != 1 && after != 2)
            after = 2;
    } else {
        after = 0;
    }
    // Only a real change is logged, so the function can be called after each edit without filling
    // the log.
    if (after == before)
        return;
    m_aga7.kMode = after;
    LogEvent(864, &before, &after, 1);
}

// ---- Meter-factor curve ------------------------------------------------------------------------------------

void Caga7App::NormalizeMeterFactorMode()
{
    MeterFactorCurve& c = m_aga7.curve;
    const uint8_t before = c.mode;
    uint8_t after = before;
    // The same rule as for the K-factor, but without an enable switch: the number of points alone
    // decides.
    if (c.points >= 2) {
        if (after != 1 && after != 2)
            after = 2;
    } else {
        after = 0;
    }
    if (after == before)
        return;
    c.mode = after;
    LogEvent(456, &before, &after, 1);
}

int Caga7App::SetMeterFactorOptionRegister(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    // The handler both switches on the code and stores through the row's field, so a row with
    // another code is refused rather than written without its rules.
    if (e.code < 454 || e.code > 458 || FieldPtr(e.block, e.offset) == nullptr)
        return 0;
    MeterFactorCurve& c = m_aga7.curve;
    uint8_t v = ValueAt<uint8_t>(in);
    const uint8_t old = FieldValue<uint8_t>(this, e);
    // Writing the present value succeeds without a log entry and without touching the points.
    if (v == old)
        return 1;
    switch (e.code) {
    case 457: {
        // The curve keeps at least one point, as LookupMeterFactor reads the first point in any
        // case. A request above the maximum is reduced to it, not refused.
        v = v < 1 ? 1 : (v > kMeterFactorPoints ? kMeterFactorPoints : v);
        // Clears from the smaller of the two counts to the end. Going from 5 to 3 drops the points
        // from index 3 on, and going from 3 to 5 makes the added points start empty instead of
        // showing old values.
        const int from = v < old ? v : old;
        for (int i = from; i < kMeterFactorPoints; ++i)
            c.point[i] = MeterFactorPoint{};
        // The limit may have turned the request back into the present count, for instance 0 into
        // 1. Then no count change is logged, but the mode is still checked.
        if (v == old) {
            NormalizeMeterFactorMode();
            return 1;
        }
        LogEvent(e.code, &old, &v, 1);
        StoreField(this, e, v);
        // After the store, because the mode depends on the new count.
        NormalizeMeterFactorMode();
        return 1;
    }
    case 456:
        // With more than one point only modes 1 and 2 make sense. Another mode is ignored, yet
        // answered with 1 as if taken.
        if (c.points > 1 && v != 1 && v != 2)
            return 1;
        break;
    case 458: c.rateScale = 1.0f; break;
    default: break;
    }
    LogEvent(e.code, &old, &v, 1);
    StoreField(this, e, v);
    return 1;
}

float Caga7App::LookupMeterFactor(float rate)
{
    MeterFactorCurve& c = m_aga7.curve;
    const int n = c.points > kMeterFactorPoints ? kMeterFactorPoints : c.points;
    const MeterFactorPoint* p = c.point;
    // At no flow, or with a single point, the first factor applies and the scale is not needed.
    if (rate == 0.0f || n <= 1)
        return p[0].factor;
    // A scale of zero would turn each rate into zero, so it is replaced by 1. This corrects the
    // stored curve itself, so the lookup can change the configuration.
    if (c.rateScale == 0.0f)
        c.rateScale = 1.0f;
    const float x = c.rateScale * rate;
    // As with the K-factor, the end points hold outside the curve. This needs the rates in
    // ascending order; the option handler and the lookup do not sort them.
    if (x <= p[0].rate)
        return p[0].factor;
    if (x >= p[n - 1].rate)
        return p[n - 1].factor;
    if (c.mode == 0)
        return p[0].factor;
    if (c.mode > 2)
        return 1.0f;
    // Preset for two points, where there is just one interval.
    int lo = 0, hi = 1;
    if (n == 3) {
        // With three points a single comparison finds the interval. A rate exactly on the middle
        // point falls into the upper one, where t is 0 and the middle factor comes out unchanged.
        lo = x < p[1].rate ? 0 : 1;
        hi = lo + 1;
    } else if (n >= 4) {
        // The same bisection as in LookupKFactor, narrowing to two neighbouring points around x.
        lo = 0;
        hi = n - 1;
        while (hi - lo > 1) {
            const int mid = (lo + hi) / 2;
            if (x <= p[mid].rate)
                hi = mid;
            else
                lo = mid;
        }
    }
    const float span = p[hi].rate - p[lo].rate;
    if (span == 0.0f)
        return p[hi].factor;
    // Position within the interval, 0 at the lower point and 1 at the upper. With factors 1.00 at
    // 100 and 1.02 at 200, x = 150 gives t = 0.5: mode 1 returns 1.00, as halfway goes to the
    // lower point, and mode 2 returns 1.01.
    const float t = (x - p[lo].rate) / span;
    if (c.mode == 1)
        return t <= 0.5f ? p[lo].factor : p[hi].factor;
    return p[lo].factor + (p[hi].factor - p[lo].factor) * t;
}

float Caga7App::GetMeterFactor(float rate)
{
    const float mf = LookupMeterFactor(rate);
    // Keeps the rate and factor last used, for registers 31.4 and 31.5. The rate is stored as
    // given, before the curve's scale is applied.
    m_calc.mfRate = rate;
    m_calc.meterFactor = mf;
    return mf;
}

// ---- Test registers ------------------------------------------------------------------------------------------

int Caga7App::GetKFactorTestRegister(const TubeRegEntry&, void* out, const RegAccess& a)
{
    // Calls the lookup directly instead of GetKFactor, so a test does not disturb lookupKFactor or
    // lastKFactor. It therefore shows the committed table's value, without inversion, even during
    // an edit.
    return RegPutValue(out, a, LookupKFactor(m_pulse.testFrequency));
}

int Caga7App::SetKFactorTestRegister(const TubeRegEntry& e, const void* in, const RegAccess&)
{
    if (!Finite(in))
        return 0;
    const float f = ValueAt<float>(in);
    m_pulse.testFrequency = f;
    const float k = LookupKFactor(f);
    // The event carries the test frequency in the place of the old value and the resulting
    // K-factor in that of the new one, so the log shows the test as a pair.
    LogEvent(e.code, &f, &k, 4);
    return 4;
}

int Caga7App::GetMeterFactorTestRegister(const TubeRegEntry&, void* out, const RegAccess& a)
{
    // Worked out on each read and kept in the calc block. LookupMeterFactor is used instead of
    // GetMeterFactor so that the test does not overwrite the rate and factor of the run.
    m_calc.testFactor = LookupMeterFactor(m_calc.testRate);
    return RegPutValue(out, a, m_calc.testFactor);
}
