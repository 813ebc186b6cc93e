// The base's register maps of arrays 0, 1, 2, 3, 42 and 44: for every index
// its write handler, read handler, write event code and field.
#include <array>
#include <cstddef>

#include "tubeApp/tubeApp/tubeApp.h"

namespace {

using A = CtubeApp;

// Selects the block that an entry's offset is counted from. The block and offset of an entry go
// together: an offset taken from TubeConfig must be paired with C, one from TubeState with S and
// one from TubeMemoryRegs with M. The compiler checks none of this, because the entry receives
// plain numbers.
constexpr uint8_t C = kFieldConfig;
constexpr uint8_t S = kFieldState;
constexpr uint8_t M = kFieldMemory;
// For registers without a field. These entries pass offset 0 and name special handlers, never the
// plain typed ones, which need a block and offset to find their value.
constexpr uint8_t N = kFieldNone;

// Maps an index of array 2 to the timing word of the same number, four bytes per word, so index 6
// gives timing + 24 and index 35 gives timing + 140. The register index doubles as the word index,
// so moving a register to another index also moves it to another word.
constexpr uint16_t MemTiming(int i)
{
    return static_cast<uint16_t>(offsetof(TubeMemoryRegs, timing) + 4 * i);
}
// Narrows a computed offset to the 16 bits an entry takes. The cast checks nothing: a sum of 65536
// would become 0 and point at the start of the block, so blocks must stay below that size.
constexpr uint16_t Off(size_t o)
{
    return static_cast<uint16_t>(o);
}

// Sizes of the base tables; indexes past them answer 0.
constexpr uint16_t kMap0 = 158, kMap1 = 29, kMap2 = 36, kMap3 = 146, kMap42 = 56, kMap44 = 10;

// Start of each output's settings within TubeConfig. The second record directly follows the first,
// so its start is one record size further on. Adding offsetof a TubeOutputConfig member then gives
// the field of that output.
constexpr uint16_t kOut1 = offsetof(TubeConfig, output);
constexpr uint16_t kOut2 = offsetof(TubeConfig, output) + sizeof(TubeOutputConfig);
// The same scheme for the live data of the outputs in TubeState. The step is the size of
// TubeOutputState here, so these bases must not be mixed with kOut1 and kOut2.
constexpr uint16_t kOutState1 = offsetof(TubeState, output);
constexpr uint16_t kOutState2 = offsetof(TubeState, output) + sizeof(TubeOutputState);

// Holds the tables and fills them once in its constructor. Each array is value-initialised first,
// so indexes that get no assignment, such as 77 to 106, 120 and 149 of array 0 or 19 to 21 of
// array 2, keep an empty entry. Handlers are member pointers and fields are offsets, so no entry
// refers to a particular meter run.
struct BaseMaps {
    std::array<TubeRegEntry, kMap0> a0{};
    std::array<TubeRegEntry, kMap1> a1{};
    std::array<TubeRegEntry, kMap2> a2{};
    std::array<TubeRegEntry, kMap3> a3{};
    std::array<TubeRegEntry, kMap42> a42{};
    std::array<TubeRegEntry, kMap44> a44{};

    // Each entry lists the write handler, the read handler, the event code, the block and the
    // offset, with a bit mask as an optional sixth argument. A null in first place leaves the
    // register without a write handler, a null in second place without a read handler. The array
    // subscript is not checked, so a new a1[29] first needs kMap1 raised to 30.
    BaseMaps()
    {
        // These short names decide how many bytes of the field are touched, because an entry is
        // given no width. The handler must therefore match the member's type: a u32 reader on a
        // 16-bit member would also take in the two bytes after it.
        const TubeReadHandler u8 = &A::GetU8Register;
        const TubeReadHandler u16 = &A::GetU16Register;
        const TubeReadHandler u32 = &A::GetU32Register;
        const TubeReadHandler f32 = &A::GetFloatRegister;
        const TubeReadHandler f64 = &A::GetDoubleRegister;
        // For fields stored as double but offered in the float array. Several of them appear again
        // in array 42 with f64, for example value584 as a3[71] and a42[34], where the full
        // precision is available.
        const TubeReadHandler d2f = &A::GetDoubleAsFloatRegister;
        const TubeReadHandler bit = &A::GetMaskedBitRegister;
        const TubeWriteHandler setU8 = &A::SetU8Register;
        const TubeWriteHandler recalc = &A::SetU8RecalcRegister;
        const TubeWriteHandler setU16 = &A::SetU16Register;
        const TubeWriteHandler setU32 = &A::SetU32Register;
        const TubeWriteHandler setF = &A::SetFloatRegister;
        const TubeWriteHandler nonNeg = &A::SetNonNegativeFloatRegister;
        const TubeWriteHandler calcF = &A::SetCalcFloatRegister;
        const TubeWriteHandler calcK = &A::SetCalcConstantRegister;
        const TubeWriteHandler input = &A::SetInputFloatRegister;
        const TubeWriteHandler setBit = &A::SetBitRegister;
        const TubeWriteHandler flagByte = &A::SetAnalysisFlagRegister;

        // ---- Array 0: bytes ----
        a0[0] = TubeEntry(setU8, u8, 5, C, offsetof(TubeConfig, contractHour));
        // Write-only: there is no read handler, so the request flag cannot be read back through
        // this register. The next entry works the same way.
        a0[1] = TubeEntry(&A::SetResetRequestRegister, nullptr, 0, S, offsetof(TubeState, resetRequest));
        a0[2] = TubeEntry(&A::SetCloseRequestRegister, nullptr, 0, S, offsetof(TubeState, request02));
        a0[3] = TubeEntry(&A::SetHoldRegister, u8, 165, S, offsetof(TubeState, hold));
        a0[4] = TubeEntry(nullptr, u8, 0, S, offsetof(TubeState, inputFaults));
        a0[5] = TubeEntry(nullptr, u8, 0, S, offsetof(TubeState, byte8));
        // Offsets given as plain numbers count bytes from the start of TubeConfig. Unlike the
        // offsetof entries they do not follow when a member is inserted or resized, so a change to
        // the layout of TubeConfig means checking each of them by hand.
        a0[6] = TubeEntry(recalc, u8, 1042, C, 478);
        a0[7] = TubeEntry(recalc, u8, 1101, C, 480);
        a0[8] = TubeEntry(recalc, u8, 1102, C, 481);
        a0[9] = TubeEntry(&A::SetCalcMethodRegister, u8, 111, C, 473);
        a0[10] = TubeEntry(setU8, u8, 0, C, 474);
        a0[11] = TubeEntry(setU8, u8, 0, C, 475);
        a0[12] = TubeEntry(recalc, u8, 108, C, 476);
        a0[13] = TubeEntry(setBit, bit, 164, C, offsetof(TubeConfig, optionBits), 0x01);
        // The mask picks one bit of optionBits. Indexes 13, 55, 68 and 69 all name this field,
        // with masks 0x01, 0x02, 0x20 and 0x40, so each mask must stay distinct or two registers
        // would switch the same option.
        a0[14] = TubeEntry(setU8, u8, 142, S, offsetof(TubeState, byte17));
        a0[15] = TubeEntry(recalc, u8, 172, C, 483);
        a0[16] = TubeEntry(flagByte, u8, 0, C, 388);
        // Indexes 16 and 17 run against the order of the offsets: 16 is byte 388 and 17 is byte
        // 387. They therefore cannot join the loop below, which also covers a separate range.
        a0[17] = TubeEntry(flagByte, u8, 0, C, 387);
        // Covers 21 consecutive bytes: index 18 is offset 364 and index 38 is offset 384.
        for (int i = 18; i <= 38; ++i)
            a0[i] = TubeEntry(flagByte, u8, 0, C, Off(364 + (i - 18)));
        a0[39] = TubeEntry(setU8, u8, 0, S, offsetof(TubeState, gasQualitySource));
        a0[40] = TubeEntry(setU8, u8, 0, S, offsetof(TubeState, periodsFrozen));
        a0[41] = TubeEntry(&A::SetAnalysisSourceRegister, u8, 0, C, offsetof(TubeConfig, analysisSourceMode));
        a0[42] = TubeEntry(setU8, u8, 0, C, offsetof(TubeConfig, volumeUnitOption));
        a0[43] = TubeEntry(setU8, u8, 0, C, Off(kOut1 + offsetof(TubeOutputConfig, pulseCount)));
        a0[44] = TubeEntry(nullptr, u8, 0, S, Off(kOutState1 + offsetof(TubeOutputState, level)));
        a0[45] = TubeEntry(setU8, u8, 0, S, Off(kOutState1 + offsetof(TubeOutputState, previousLevel)));
        a0[46] = TubeEntry(setU8, u8, 0, C, Off(kOut2 + offsetof(TubeOutputConfig, pulseCount)));
        a0[47] = TubeEntry(nullptr, u8, 0, S, Off(kOutState2 + offsetof(TubeOutputState, level)));
        a0[48] = TubeEntry(setU8, u8, 0, S, Off(kOutState2 + offsetof(TubeOutputState, previousLevel)));
        a0[49] = TubeEntry(setU8, u8, 347, C, offsetof(TubeConfig, inhibitOptions));
        a0[50] = TubeEntry(nullptr, &A::GetInhibitStateRegister, 0, N, 0);
        // Writing goes through the reset handler and there is nothing to read here; the value of
        // counter290 is read as a1[12].
        a0[51] = TubeEntry(&A::ResetCounterRegister, nullptr, 148, S, offsetof(TubeState, counter290));
        // The same offset is also mapped as a 16-bit register, a1[10], and for the second output
        // a0[53] pairs with a1[11]. The byte register covers the first byte of that word, so a
        // write through one is seen through the other.
        a0[52] = TubeEntry(setU8, u8, 0, C, Off(kOut1 + offsetof(TubeOutputConfig, options)));
        a0[53] = TubeEntry(setU8, u8, 0, C, Off(kOut2 + offsetof(TubeOutputConfig, options)));
        // The write and read handlers are not a pair over one field: the entry names no field, and
        // one handler sets a system byte while the other answers a hold count. A read should not
        // be expected to return what was written.
        a0[54] = TubeEntry(&A::SetSystemByteRegister, &A::GetHoldCountRegister, 0, N, 0);
        a0[55] = TubeEntry(setBit, bit, 349, C, offsetof(TubeConfig, optionBits), 0x02);
        a0[56] = TubeEntry(setU8, u8, 0, C, offsetof(TubeConfig, holdDebounce));
        a0[57] = TubeEntry(nullptr, u8, 0, S, offsetof(TubeState, debounceCounter));
        a0[58] = TubeEntry(setU8, u8, 0, S, offsetof(TubeState, byte41));
        a0[59] = TubeEntry(setU8, u8, 0, S, offsetof(TubeState, queuesEmpty));
        a0[60] = TubeEntry(setU8, u8, 0, S, offsetof(TubeState, dayClosed));
        a0[61] = TubeEntry(setU8, u8, 0, S, offsetof(TubeState, writesSuspended));
        a0[62] = TubeEntry(nullptr, u8, 0, S, offsetof(TubeState, byte292));
        a0[63] = TubeEntry(setU8, u8, 0, S, offsetof(TubeState, saveMask));
        a0[64] = TubeEntry(recalc, u8, 360, C, 484);
        a0[65] = TubeEntry(&A::ResetCommandRegister, nullptr, 365, N, 0);
        a0[66] = TubeEntry(setU8, u8, 607, C, offsetof(TubeConfig, analyserApp));
        a0[67] = TubeEntry(setU8, u8, 0, C, offsetof(TubeConfig, countMissedSeconds));
        a0[68] = TubeEntry(setBit, bit, 600, C, offsetof(TubeConfig, optionBits), 0x20);
        a0[69] = TubeEntry(setBit, bit, 643, C, offsetof(TubeConfig, optionBits), 0x40);
        a0[70] = TubeEntry(nullptr, u8, 0, S, offsetof(TubeState, holdByInput));
        a0[71] = TubeEntry(nullptr, u8, 0, C, offsetof(TubeConfig, edition2013));
        a0[72] = TubeEntry(nullptr, u8, 0, C, offsetof(TubeConfig, byte542));
        a0[73] = TubeEntry(nullptr, &A::GetMethod2013Register, 0, N, 0);
        a0[74] = TubeEntry(recalc, u8, 723, C, kCfgAnalysisSource1);
        a0[75] = TubeEntry(recalc, u8, 724, C, kCfgAnalysisSource2);
        a0[76] = TubeEntry(&A::SetTimingResetRegister, nullptr, 0, N, 0);
        a0[107] = TubeEntry(nullptr, &A::GetEnableRegister, 0, N, 0);
        a0[108] = TubeEntry(&A::SetAtmosphericModeRegister, u8, 860, C, kCfgElevationMode);
        a0[109] = TubeEntry(setU8, u8, 863, C, kCfgByte0109);
        a0[110] = TubeEntry(setU8, u8, 867, C, kCfgApprovalMode);
        a0[111] = TubeEntry(nullptr, &A::GetModeCodeRegister, 0, N, 0);
        a0[112] = TubeEntry(&A::SetPendingModeRegister, u8, 868, C, kCfgPendingMode);
        a0[113] = TubeEntry(&A::SetBinaryU8Register, u8, 689, C, kCfgByte0113);
        a0[114] = TubeEntry(nullptr, &A::GetZeroU8Register, 0, N, 0);
        a0[115] = TubeEntry(nullptr, &A::GetZeroU8Register, 0, N, 0);
        a0[116] = TubeEntry(flagByte, u8, 0, C, 1026);
        a0[117] = TubeEntry(flagByte, u8, 0, C, 386);
        a0[118] = TubeEntry(flagByte, u8, 0, C, 395);
        a0[119] = TubeEntry(flagByte, u8, 0, C, 1034);
        a0[121] = TubeEntry(setU8, u8, 250, C, 472);
        // Maps 27 consecutive bytes, from index 122 at kCfgPendingBytes + 0 to index 148 at + 26.
        for (int i = 122; i <= 148; ++i)
            a0[i] = TubeEntry(&A::SetPendingByteRegister, u8, 0, C, Off(kCfgPendingBytes + (i - 122)));
        a0[150] = TubeEntry(nullptr, &A::GetOptionFlagRegister, 0, N, 0);
        a0[151] = TubeEntry(setU8, u8, 0, C, 1209);
        a0[152] = TubeEntry(setU8, u8, 0, C, 1212);
        a0[153] = TubeEntry(setU8, u8, 0, C, 1213);
        a0[154] = TubeEntry(&A::SetAnalysisStateRegister, u8, 927, C, kCfgAnalysisState);
        a0[155] = TubeEntry(setU8, u8, 410, C, kCfgByte0155);
        a0[156] = TubeEntry(setU8, u8, 0, C, offsetof(TubeConfig, remoteAnalyserApp));
        a0[157] = TubeEntry(setU8, u8, 930, C, kCfgContractDay);

        // ---- Array 1: u16 ----
        a1[0] = TubeEntry(nullptr, u16, 0, S, offsetof(TubeState, allowedOptions));
        // Three consecutive 16-bit masks: a1[1], a1[2] and a1[3] lie at methodMask + 0, + 2 and +
        // 4.
        for (int i = 0; i < 3; ++i)
            a1[1 + i] = TubeEntry(nullptr, u16, 0, S, Off(offsetof(TubeState, methodMask) + 2 * i));
        a1[4] = TubeEntry(nullptr, u16, 0, S, offsetof(TubeState, word294));
        a1[5] = TubeEntry(setU16, u16, 189, C, offsetof(TubeConfig, averagingPeriod));
        a1[6] = TubeEntry(&A::SetCalcPeriodRegister, u16, 117, C, offsetof(TubeConfig, calcPeriod));
        a1[7] = TubeEntry(&A::SetDailyCapacityRegister, u16, 167, C, offsetof(TubeConfig, dailyCapacity));
        a1[8] = TubeEntry(&A::SetLogPeriodCapacityRegister, u16, 168, C, offsetof(TubeConfig, logPeriodCapacity));
        a1[9] = TubeEntry(&A::SetEventCapacityRegister, u16, 166, C, offsetof(TubeConfig, eventCapacity));
        a1[10] = TubeEntry(setU16, u16, 0, C, Off(kOut1 + offsetof(TubeOutputConfig, options)));
        a1[11] = TubeEntry(setU16, u16, 0, C, Off(kOut2 + offsetof(TubeOutputConfig, options)));
        a1[12] = TubeEntry(nullptr, u16, 0, S, offsetof(TubeState, counter290));
        a1[13] = TubeEntry(&A::SetAnalysisSourceU16Register, u16, 0, C, offsetof(TubeConfig, analysisSetting210));
        a1[14] = TubeEntry(&A::SetAnalysisSourceU16Register, u16, 0, C, offsetof(TubeConfig, analysisOptions));
        a1[15] = TubeEntry(&A::SetAnalysisItemModeRegister, u16, 0, C, offsetof(TubeConfig, analysisItemMode));
        a1[16] = TubeEntry(nullptr, u16, 0, S, offsetof(TubeState, dailySequence));
        a1[17] = TubeEntry(nullptr, u16, 0, S, offsetof(TubeState, logPeriodSequence));
        a1[18] = TubeEntry(nullptr, u16, 0, S, offsetof(TubeState, eventSequence));
        // This entry and a1[22] are identical, so the handler cannot tell the two registers apart
        // by the entry; any difference in the answer has to come from the register access itself.
        a1[19] = TubeEntry(nullptr, &A::GetClassStatusRegister, 0, N, 0);
        a1[20] = TubeEntry(nullptr, u16, 0, S, offsetof(TubeState, pressureStatus));
        a1[21] = TubeEntry(nullptr, u16, 0, S, offsetof(TubeState, temperatureStatus));
        a1[22] = TubeEntry(nullptr, &A::GetClassStatusRegister, 0, N, 0);
        a1[23] = TubeEntry(nullptr, u16, 0, S, offsetof(TubeState, word368));
        // The alarm log registers have no field in the meter run's blocks, so handlers do all the
        // work. Index 25 can be written and read, 26 and 27 have only a read handler, and 28 has
        // only a write handler.
        a1[25] = TubeEntry(&A::SetAlarmLogSize, &A::GetAlarmLogCapacityRegister, 897, N, 0);
        a1[26] = TubeEntry(nullptr, &A::GetAlarmLogSequenceRegister, 0, N, 0);
        a1[27] = TubeEntry(nullptr, &A::GetAlarmLogCountRegister, 0, N, 0);
        a1[28] = TubeEntry(&A::SelfTestAlarmLog, nullptr, 0, N, 0);

        // ---- Array 2: u32 ----
        a2[0] = TubeEntry(setU32, u32, 118, C, offsetof(TubeConfig, logPeriod));
        a2[1] = TubeEntry(setU32, u32, 0, S, offsetof(TubeState, analysisTime));
        a2[2] = TubeEntry(setU32, u32, 0, S, offsetof(TubeState, lastSampledInputTime));
        a2[3] = TubeEntry(nullptr, u32, 0, S, offsetof(TubeState, lastDayTime));
        a2[4] = TubeEntry(nullptr, u32, 0, S, offsetof(TubeState, missedTotal));
        a2[5] = TubeEntry(nullptr, u32, 0, S, offsetof(TubeState, lastGapTime));
        // Timing words 6 to 11, at timing + 24 to + 44. Indexes 12 to 18 below use named members
        // instead of this numbering, which resumes at 22.
        for (int i = 6; i <= 11; ++i)
            a2[i] = TubeEntry(setU32, u32, 0, M, MemTiming(i));
        // The calibration-hold time-out, the same in every meter run, and
        // the hold time remaining (the log period is 2.0 alone).
        a2[12] = TubeEntry(&A::SetSharedLogPeriod, u32, 0, C, offsetof(TubeConfig, holdTimeout));
        a2[13] = TubeEntry(setU32, u32, 0, M, offsetof(TubeMemoryRegs, holdRemaining));
        a2[14] = TubeEntry(setU32, u32, 666, M, offsetof(TubeMemoryRegs, shortTestDays));
        a2[15] = TubeEntry(setU32, u32, 0, M, offsetof(TubeMemoryRegs, shortTestDaysDone));
        a2[16] = TubeEntry(setU32, u32, 667, M, offsetof(TubeMemoryRegs, shortTestSwitch));
        a2[17] = TubeEntry(setU32, u32, 0, M, offsetof(TubeMemoryRegs, shortTestPeriods));
        a2[18] = TubeEntry(nullptr, u32, 0, M, offsetof(TubeMemoryRegs, shortTestDayFlag));
        // Words 22 to 31, at timing + 88 to + 124, can be written; the loop after this one maps
        // words 32 to 35 without a write handler.
        for (int i = 22; i <= 31; ++i)
            a2[i] = TubeEntry(setU32, u32, 0, M, MemTiming(i));
        for (int i = 32; i <= 35; ++i)
            a2[i] = TubeEntry(nullptr, u32, 0, M, MemTiming(i));

        // ---- Array 3: floats ----
        a3[0] = TubeEntry(&A::LogSharedInputEvent, f32, 86, S, offsetof(TubeState, pressureLive));
        a3[1] = TubeEntry(nonNeg, f32, 0, C, offsetof(TubeConfig, pressureHigh));
        a3[2] = TubeEntry(nonNeg, f32, 0, C, offsetof(TubeConfig, pressureLow));
        a3[3] = TubeEntry(&A::LogSharedInputEvent, f32, 355, S, offsetof(TubeState, temperatureLive));
        a3[4] = TubeEntry(setF, f32, 79, C, offsetof(TubeConfig, fixedTemperature));
        a3[5] = TubeEntry(setF, f32, 0, C, offsetof(TubeConfig, temperatureHigh));
        a3[6] = TubeEntry(setF, f32, 0, C, offsetof(TubeConfig, temperatureLow));
        a3[7] = TubeEntry(nonNeg, f32, 0, C, offsetof(TubeConfig, limit128));
        a3[8] = TubeEntry(nonNeg, f32, 0, C, offsetof(TubeConfig, limit124));
        a3[11] = TubeEntry(calcF, f32, 60, C, 492);
        a3[12] = TubeEntry(setF, f32, 112, C, 520);
        a3[13] = TubeEntry(calcF, f32, 115, C, 516);
        a3[14] = TubeEntry(setF, f32, 136, C, 524);
        a3[15] = TubeEntry(setF, f32, 137, C, 528);
        a3[16] = TubeEntry(&A::SetUnlockedFloatRegister, f32, 138, C, 488);
        a3[17] = TubeEntry(calcK, f32, 83, C, offsetof(TubeConfig, factor));
        // The second float of factor, four bytes after the first.
        a3[18] = TubeEntry(calcK, f32, 84, C, offsetof(TubeConfig, factor) + 4);
        a3[19] = TubeEntry(calcK, f32, 85, C, offsetof(TubeConfig, heatingValue));
        a3[20] = TubeEntry(calcK, f32, 63, C, offsetof(TubeConfig, relativeDensity));
        // The analysis N2 .. Ar.
        const uint16_t analysisCodes[kGasItemCount] = {69,  68,  119, 120, 121, 122, 123, 124, 125, 126, 127,
                                                       128, 129, 130, 131, 132, 133, 134, 135, 145, 144};
        // The event codes come from a table because they do not follow the item order: item 0 is
        // a3[21] with code 69, item 1 is a3[22] with code 68, and item 20 is a3[41] with code 144
        // at analysis + 80. Reordering the table would log changes under the wrong item.
        for (int i = 0; i < kGasItemCount; ++i)
            a3[21 + i] = TubeEntry(calcK, f32, analysisCodes[i], C, Off(offsetof(TubeConfig, analysis) + 4 * i));
        a3[42] = TubeEntry(calcK, f32, 173, C, offsetof(TubeConfig, value352));
        a3[43] = TubeEntry(calcK, f32, 174, C, offsetof(TubeConfig, value356));
        // Sampled inputs: the code is the item number.
        a3[44] = TubeEntry(input, f32, 24, S, Off(offsetof(TubeState, sampled) + 4 * 24));
        a3[45] = TubeEntry(input, f32, 23, S, Off(offsetof(TubeState, sampled) + 4 * 23));
        // Item i becomes a3[46 + i], so item 0 is a3[46] and item 20 is a3[66] at sampled + 80.
        // Code 0 is a real item number here.
        for (int i = 0; i < kGasItemCount; ++i)
            a3[46 + i] = TubeEntry(input, f32, Off(i), S, Off(offsetof(TubeState, sampled) + 4 * i));
        a3[67] = TubeEntry(&A::LogFloatEvent, nullptr, 50, N, 0);
        // A float write into a double field. Reading it as float keeps about seven digits: a total
        // of 16777217 comes back as 16777216. The exact value is read through a42[54], which has
        // no write handler.
        a3[68] = TubeEntry(&A::SetFloatAsDoubleRegister, d2f, 0, S, offsetof(TubeState, runningTotal));
        a3[69] = TubeEntry(&A::SetInputScaleRegister, f32, 0, C, Off(kOut1 + offsetof(TubeOutputConfig, volumePerPulse)));
        a3[70] = TubeEntry(&A::SetInputScaleRegister, f32, 0, C, Off(kOut2 + offsetof(TubeOutputConfig, volumePerPulse)));
        // CalcResultsBlock lies inside TubeState, so its members are reached by adding their own
        // offset to this one, still with block S.
        const uint16_t res = offsetof(TubeState, results);
        a3[71] = TubeEntry(nullptr, d2f, 0, S, Off(res + offsetof(CalcResultsBlock, value584)));
        a3[72] = TubeEntry(nullptr, d2f, 0, S, Off(res + offsetof(CalcResultsBlock, value592)));
        a3[73] = TubeEntry(nullptr, &A::GetRateRegister, 0, S, offsetof(TubeState, rate));
        // The month fields hold pairs of doubles, hence the + 8 for the second. The monthOther and
        // lastMonthOther pairs are mapped in array 42 alone.
        a3[74] = TubeEntry(nullptr, d2f, 0, S, offsetof(TubeState, monthVolume));
        a3[75] = TubeEntry(nullptr, d2f, 0, S, offsetof(TubeState, monthVolume) + 8);
        a3[76] = TubeEntry(nullptr, d2f, 0, S, offsetof(TubeState, monthEnergy));
        a3[77] = TubeEntry(nullptr, d2f, 0, S, offsetof(TubeState, monthEnergy) + 8);
        a3[78] = TubeEntry(setF, f32, 49, C, offsetof(TubeConfig, fixedPressure));
        a3[79] = TubeEntry(nullptr, &A::GetPrimaryRateRegister, 0, N, 0);
        a3[80] = TubeEntry(nullptr, d2f, 0, S, offsetof(TubeState, lastMonthVolume));
        a3[81] = TubeEntry(nullptr, d2f, 0, S, offsetof(TubeState, lastMonthVolume) + 8);
        a3[82] = TubeEntry(nullptr, d2f, 0, S, offsetof(TubeState, lastMonthEnergy));
        a3[83] = TubeEntry(nullptr, d2f, 0, S, offsetof(TubeState, lastMonthEnergy) + 8);
        a3[84] = TubeEntry(nullptr, d2f, 0, S, Off(res + offsetof(CalcResultsBlock, value576)));
        a3[85] = TubeEntry(nullptr, f32, 0, S, Off(kOutState1 + offsetof(TubeOutputState, accumulatedVolume)));
        a3[86] = TubeEntry(nullptr, f32, 0, S, Off(kOutState2 + offsetof(TubeOutputState, accumulatedVolume)));
        a3[87] = TubeEntry(nullptr, f32, 0, S, offsetof(TubeState, pressureReported));
        a3[88] = TubeEntry(nullptr, f32, 0, S, offsetof(TubeState, temperatureReported));
        a3[89] = TubeEntry(calcF, f32, 725, C, kCfgValue389);
        a3[90] = TubeEntry(setF, f32, 726, C, kCfgValue390);
        a3[119] = TubeEntry(calcK, f32, 856, C, offsetof(TubeConfig, value304));
        a3[120] = TubeEntry(calcK, f32, 857, C, offsetof(TubeConfig, c6PlusSum));
        // Same field as a3[19], under event code 858 instead of 85; likewise a3[122] repeats
        // a3[20]. Writing either register changes what both return, while the code passed depends
        // on the index used.
        a3[121] = TubeEntry(calcK, f32, 858, C, offsetof(TubeConfig, heatingValue));
        a3[122] = TubeEntry(calcK, f32, 859, C, offsetof(TubeConfig, relativeDensity));
        a3[123] = TubeEntry(&A::SetElevationRegister, f32, 861, C, kCfgElevation);
        a3[124] = TubeEntry(calcK, f32, 896, C, kCfgValue3124);
        // A second view of c6PlusSum without a write handler; a3[120] is the one that can be
        // written.
        a3[125] = TubeEntry(nullptr, f32, 0, C, offsetof(TubeConfig, c6PlusSum));
        a3[126] = TubeEntry(nullptr, f32, 0, C, offsetof(TubeConfig, c7PlusSum));
        a3[127] = TubeEntry(nullptr, f32, 0, C, kCfgC9PlusSum);
        a3[129] = TubeEntry(input, f32, 36, S, Off(offsetof(TubeState, sampled2) + 4 * 36));
        a3[130] = TubeEntry(nullptr, f32, 0, S, Off(offsetof(TubeState, sampled) + 4 * 22));
        a3[131] = TubeEntry(nullptr, f32, 0, S, Off(offsetof(TubeState, sampled) + 4 * 31));
        a3[132] = TubeEntry(nullptr, f32, 0, S, Off(offsetof(TubeState, sampled2) + 4 * 44));
        a3[134] = TubeEntry(nullptr, d2f, 0, S, Off(res + offsetof(CalcResultsBlock, dayVolume)));
        a3[135] = TubeEntry(&A::SetPositiveFloatRegister, f32, 913, C, kCfgPressureRange);
        // Listed one by one because the offsets are not evenly spaced: a3[136] is at 1164, a3[137]
        // at 1176 and a3[144] at 1264. The loop bound below must stay equal to the number of
        // offsets.
        const uint16_t tail[9] = {1164, 1176, 1180, 1184, 1188, 1200, 1204, 1260, 1264};
        for (int i = 0; i < 9; ++i)
            a3[136 + i] = TubeEntry(setF, f32, 0, C, tail[i]);
        a3[145] = TubeEntry(nullptr, f32, 0, S, offsetof(TubeState, rangeInUse));

        // ---- Array 42: doubles ----
        for (int i = 0; i < 19; ++i)
            a42[i] = TubeEntry(nullptr, f64, 0, M, Off(offsetof(TubeMemoryRegs, working) + 8 * i));
        // Indexes 19 and 20 name the same stored value: the first passes through the scaling
        // handler, the second returns the plain double. The uncorrected volume and both energies
        // are paired in the same way.
        a42[19] = TubeEntry(nullptr, &A::GetScaledVolumeRegister, 0, S, Off(res + offsetof(CalcResultsBlock, volume)));
        a42[20] = TubeEntry(nullptr, f64, 0, S, Off(res + offsetof(CalcResultsBlock, volume)));
        a42[21] = TubeEntry(nullptr, f64, 0, M, offsetof(TubeMemoryRegs, lastLogPeriodVolume));
        a42[22] = TubeEntry(nullptr, &A::GetLogPeriodValueRegister, 0, N, 0);
        a42[23] = TubeEntry(nullptr, &A::GetScaledUncorrectedVolumeRegister, 0, S,
                            Off(res + offsetof(CalcResultsBlock, uncorrectedVolume)));
        a42[24] = TubeEntry(nullptr, f64, 0, S, Off(res + offsetof(CalcResultsBlock, uncorrectedVolume)));
        a42[25] = TubeEntry(nullptr, f64, 0, S, offsetof(TubeState, dayExtensionTotal));
        a42[26] = TubeEntry(nullptr, f64, 0, S, Off(res + offsetof(CalcResultsBlock, value576)));
        a42[27] = TubeEntry(nullptr, f64, 0, S, Off(res + offsetof(CalcResultsBlock, dayVolume)));
        a42[28] = TubeEntry(nullptr, &A::GetDayValueRegister, 0, N, 0);
        a42[29] = TubeEntry(nullptr, f64, 0, S, offsetof(TubeState, dayVolume));
        a42[30] = TubeEntry(nullptr, f64, 0, S, offsetof(TubeState, dayEnergy));
        a42[31] = TubeEntry(nullptr, &A::GetScaledEnergyRegister, 0, S, Off(res + offsetof(CalcResultsBlock, energy)));
        a42[32] = TubeEntry(nullptr, f64, 0, S, Off(res + offsetof(CalcResultsBlock, energy)));
        a42[33] = TubeEntry(nullptr, f64, 0, S, offsetof(TubeState, todayTotal));
        a42[34] = TubeEntry(nullptr, f64, 0, S, Off(res + offsetof(CalcResultsBlock, value584)));
        // Shares its handler with a42[31]; only the offset in the entry tells the handler to use
        // energy2 instead of energy.
        a42[35] = TubeEntry(nullptr, &A::GetScaledEnergyRegister, 0, S, Off(res + offsetof(CalcResultsBlock, energy2)));
        a42[36] = TubeEntry(nullptr, f64, 0, S, Off(res + offsetof(CalcResultsBlock, energy2)));
        a42[37] = TubeEntry(nullptr, f64, 0, S, offsetof(TubeState, yesterdayTotal));
        a42[38] = TubeEntry(nullptr, f64, 0, S, Off(res + offsetof(CalcResultsBlock, value592)));
        a42[39] = TubeEntry(nullptr, f64, 0, S, Off(res + offsetof(CalcResultsBlock, prevDayVolume)));
        a42[40] = TubeEntry(nullptr, f64, 0, S, offsetof(TubeState, prevDayVolume));
        a42[41] = TubeEntry(nullptr, f64, 0, S, offsetof(TubeState, prevDayEnergy));
        // Both month tables must keep the same order of pairs, volume, other, energy, since one
        // loop index serves both.
        const uint16_t thisMonth[6] = {Off(offsetof(TubeState, monthVolume)),     Off(offsetof(TubeState, monthVolume) + 8),
                                       Off(offsetof(TubeState, monthOther)),      Off(offsetof(TubeState, monthOther) + 8),
                                       Off(offsetof(TubeState, monthEnergy)),     Off(offsetof(TubeState, monthEnergy) + 8)};
        const uint16_t lastMonth[6] = {Off(offsetof(TubeState, lastMonthVolume)), Off(offsetof(TubeState, lastMonthVolume) + 8),
                                       Off(offsetof(TubeState, lastMonthOther)),  Off(offsetof(TubeState, lastMonthOther) + 8),
                                       Off(offsetof(TubeState, lastMonthEnergy)), Off(offsetof(TubeState, lastMonthEnergy) + 8)};
        // With i = 0 this sets a42[42] and a42[48], the first volumes of this month and last
        // month; with i = 5 it sets a42[47] and a42[53], the second energies.
        for (int i = 0; i < 6; ++i) {
            a42[42 + i] = TubeEntry(nullptr, f64, 0, S, thisMonth[i]);
            a42[48 + i] = TubeEntry(nullptr, f64, 0, S, lastMonth[i]);
        }
        a42[54] = TubeEntry(nullptr, f64, 0, S, offsetof(TubeState, runningTotal));
        a42[55] = TubeEntry(nullptr, &A::GetPrevCalcPeriodValueRegister, 0, N, 0);

        // ---- Array 44: the calculation error words ----
        for (int i = 0; i < 10; ++i)
            a44[i] = TubeEntry(nullptr, &A::GetU64Register, 0, S, Off(offsetof(TubeState, calcErrors) + 8 * i));
    }
};

const BaseMaps& Maps()
{
    // Built on the first call and kept until the program ends. C++ guarantees that concurrent
    // first calls construct it only once, and being const it can then be read without a lock.
    static const BaseMaps maps;
    return maps;
}

}  // namespace

// Returns a pointer into the shared tables together with the number of entries. The caller must
// compare its index with that count before using the pointer, and does not own the memory. The
// count of each case has to be the constant that sizes the same array.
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
    // An array without a base table, such as 4, gets a null pointer with count 0, so a check of
    // the index against the count rejects every index before the pointer is used.
    default: return {nullptr, 0};
    }
}

// Uses no state of the object, so different meter runs get the same tables here; what differs is
// the object whose blocks the handlers work on.
TubeRegMap CtubeApp::GetRegisterMap(uint8_t array)
{
    return GetTubeBaseRegisterMap(array);
}
