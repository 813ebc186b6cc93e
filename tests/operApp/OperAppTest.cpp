// The Operations app: its first start and files, the register map, nested
// evaluation, the dynamic blocks on the test clock, Play files, forces
// and the access monitor, and a host that builds a function over TCP.
#include <gtest/gtest.h>

#include <cmath>

#include "OperFixture.h"

namespace {

using namespace qx::test;

// These helpers give the bytes of a value as they lie in memory, in host byte order, for use as
// the payload of a host write. Register is read as four raw bytes, so it must stay a plain struct
// of that size.
std::string Reg(Register r) { return std::string(reinterpret_cast<const char*>(&r), 4); }
std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string U8(uint8_t v) { return std::string(1, static_cast<char>(v)); }

// The sizes follow from the file layout: 4 header bytes plus ten records of 74, which makes 744. A
// record is 9 bytes of fields and a label area of 65.
TEST_F(OperTest, AFirstStartHasTenMathAndTenCompareBlocksAndWritesThreeFiles)
{
    ASSERT_NE(Oper(), nullptr);
    EXPECT_STREQ(Oper()->GetAppDir(), "\\Operations");
    EXPECT_EQ(GetU16(255, 1), 10);
    EXPECT_EQ(GetU16(255, 3), 10);
    EXPECT_EQ(GetU16(255, 0), 0);
    EXPECT_EQ(GetU16(255, 7), 1);
    // A register write answers with the number of bytes taken, so 0 means that this register
    // refuses the write.
    EXPECT_EQ(SetU16(255, 7, 4), 0);
    // The app writes its files on its own after the start, so the test polls for them. Operate.cfg
    // is polled by size, because it may exist before its 171 bytes are in it.
    ASSERT_TRUE(WaitFor([this] { return root.exists("/qxData/Operations/Compare.cfg"); }, 5000));
    ASSERT_TRUE(WaitFor([this] { return File("Operate.cfg").size() == 171; }, 5000));
    EXPECT_EQ(File("Math.cfg").size(), 744u);
    EXPECT_EQ(File("Compare.cfg").size(), 744u);
    // The length is passed explicitly because the expected bytes contain a 0, where a plain C
    // string would end. Byte 1 is the file version, 4 for the main file.
    EXPECT_EQ(File("Operate.cfg").substr(0, 3), std::string("\x12\x04\x00", 3));
    EXPECT_EQ(File("Math.cfg").substr(0, 4), std::string("\x12\x03\x01\x00", 4));
    EXPECT_EQ(GetText(24, 5), " Operation 5");
    // Ten blocks have the indexes 0 to 9, so index 10 is the first one past the end and reads as a
    // placeholder, not as an error.
    EXPECT_EQ(GetText(24, 10), "<none>");
}

TEST_F(OperTest, CountsLabelsAndFieldsFollowTheMapAndReachTheFiles)
{
    ASSERT_EQ(SetU16(255, 4, 3), 2);
    EXPECT_EQ(GetU16(255, 4), 3);
    float v = 0;
    // With a count of 3 the last valid index is 2. A read at index 3 returns 0 bytes.
    EXPECT_EQ(AppRegisterGet(kOperSlot, 19, 3, &v, 4), 0);
    ASSERT_EQ(SetU16(255, 28, 3), 2);
    EXPECT_EQ(GetText(79, 2), " Playback 2");
    // A full label keeps 64 characters; byte 64 is always 0.
    const std::string x64(64, 'x');
    char area[65];
    std::memset(area, 'y', sizeof area);
    // The area holds 65 characters and no terminator. The write still counts as 65 bytes, but the
    // last one is replaced by 0, so 64 characters read back.
    ASSERT_EQ(AppRegisterSet(kOperSlot, 24, 1, area, sizeof area, RegOrigin::Host), 65);
    EXPECT_EQ(GetText(24, 1), std::string(64, 'y'));
    ASSERT_EQ(SetU8(8, 2, 3), 1);
    ASSERT_EQ(SetReg(9, 2, Hold(1)), 4);
    // The bytes 19 00 are 25 in little-endian order. The write reports 2 bytes taken, yet 20 reads
    // back, so the return value alone does not tell which value was stored.
    ASSERT_EQ(AppRegisterSet(kOperSlot, 244, 255, "\x19\x00", 2, RegOrigin::Host), 2);
    EXPECT_EQ(GetU16(244, 255), 20);
    // Leading blanks are dropped from the part number, and GetPartNumber below returns the same
    // trimmed text.
    ASSERT_EQ(SetText(254, 0, "   9999999-001"), 65);
    EXPECT_EQ(GetText(254, 0), "9999999-001");
    SaveNow();
    const std::string math = File("Math.cfg");
    ASSERT_EQ(math.size(), 744u);
    // Offset of the last label byte of Math 1: 4 for the header, 74 for record 0, 9 for the fields
    // before the label, then byte 64 of the label.
    EXPECT_EQ(math[4 + 74 + 9 + 64], 0);
    EXPECT_EQ(math[4 + 74 + 9], 'y');
    // The file holds as many records as the count register says: three Array records of 73 bytes
    // and the header make 223 bytes, three Play records of 165 make 499.
    EXPECT_EQ(File("Array.cfg").size(), 4u + 3u * (8 + 65));
    EXPECT_EQ(File("Play.cfg").size(), 4u + 3u * (100 + 65));
    // Count 0 after a write: the file goes at the next write.
    ASSERT_EQ(SetU16(255, 4, 0), 2);
    SaveNow();
    EXPECT_FALSE(root.exists("/qxData/Operations/Array.cfg"));

    char part[65] = {};
    ASSERT_GT(GetApp(kOperSlot)->GetPartNumber(part), 0);
    EXPECT_STREQ(part, "9999999-001");
}

TEST_F(OperTest, AnUnchangedFieldSchedulesNoWrite)
{
    // Saving first clears the pending mark left by the start, so what is seen below comes from the
    // two field writes alone.
    SaveNow();
    // The field is 0 already. The write is accepted and returns 1 like any other, but it must not
    // mark the files as changed.
    ASSERT_EQ(SetU8(8, 0, 0), 1);
    EXPECT_EQ(GetApp(kOperSlot)->WritePending().load(), 0);
    ASSERT_EQ(SetU8(8, 0, 1), 1);
    EXPECT_NE(GetApp(kOperSlot)->WritePending().load(), 0);
}

TEST_F(OperTest, BlocksThatReadThemselvesOrEachOtherAnswerWithoutACrash)
{
    // Math 0 adds itself and 4.0.0; Math 1 and 2 read each other.
    ASSERT_EQ(SetU8(8, 0, 1), 1);
    // OperValue(7, 0) is the output of Math 0 itself, so evaluating the block asks for its own
    // value again. The nesting has to end somewhere and still give a finite number.
    ASSERT_EQ(SetReg(9, 0, OperValue(7, 0)), 4);
    ASSERT_EQ(SetReg(10, 0, Hold(0)), 4);
    ASSERT_EQ(SetU8(8, 1, 1), 1);
    ASSERT_EQ(SetReg(9, 1, OperValue(7, 2)), 4);
    ASSERT_EQ(SetU8(8, 2, 1), 1);
    ASSERT_EQ(SetReg(9, 2, OperValue(7, 1)), 4);
    ASSERT_EQ(SetU16(255, 255, 1), 2);  // every read evaluates
    const float a = GetF(7, 0);
    EXPECT_TRUE(std::isfinite(a));
    // Math 0 also adds 4.0.0, which holds 0.5, so the result has to be above 0 even though the
    // other input is the block itself.
    EXPECT_GT(a, 0.0f);
    EXPECT_TRUE(std::isfinite(GetF(7, 1)));
}

// A Math block keeps its result for the current second of the test clock. A change of an input
// shows only after the clock has moved on.
TEST_F(OperTest, AMathBlockReadTwiceInASecondReadsItsInputsOnce)
{
    ASSERT_EQ(SetU8(8, 0, 1), 1);
    ASSERT_EQ(SetReg(9, 0, Hold(0)), 4);
    ASSERT_EQ(SetReg(10, 0, Hold(1)), 4);
    EXPECT_FLOAT_EQ(GetF(7, 0), 2.0f);
    ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 0, 10.0f), 4);
    // The input is 10 now, but the clock still shows the same second, so the stored 0.5 + 1.5 is
    // returned.
    EXPECT_FLOAT_EQ(GetF(7, 0), 2.0f);
    g_operNow.fetch_add(1);
    // A new second: the inputs are read again, 10 + 1.5.
    EXPECT_FLOAT_EQ(GetF(7, 0), 11.5f);
}

// ---- Dynamic blocks on the test clock ----

TEST_F(OperTest, DynamicBlocksFollowTheirEquations)
{
    // The blocks are evaluated directly here, without the app. The time comes from env.now, and
    // what a block remembers between calls stays in its record and its state, so each block gets a
    // state of its own.
    OperEnv env;
    env.now = kOperEpoch;
    // Lag T 10, step 0 to 100, read 5 s later.
    ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 0, 100.0f), 4);
    LagRecord lag{10, Hold(0), kOperEpoch, 0};
    DynamicState s{};
    env.now = kOperEpoch + 5;
    // The output moves by the share of elapsed time in T: 0 + (100 - 0) * 5 / 10 = 50. An
    // exponential lag would be at about 39.3 after the same 5 seconds.
    EXPECT_FLOAT_EQ(OperEvalLag(lag, s, env), 50.0f);
    // Ramp rate 2 towards 10.
    ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 1, 10.0f), 4);
    RampRecord ramp{Hold(1), 2.0f, kOperEpoch, 0};
    DynamicState rs{};
    // One call a second gives 2, 4, 6, 8 and 10. The sixth step would reach 12 and is held at the
    // target of 10.
    for (int k = 1; k <= 6; ++k) {
        env.now = kOperEpoch + static_cast<uint32_t>(k);
        EXPECT_FLOAT_EQ(OperEvalRamp(ramp, rs, env), std::min(2.0f * k, 10.0f)) << k;
    }
    // Limit A 100, B 0.
    LimitRecord lim{Hold(2), 100.0f, 0.0f, 0.0f, 0, 0};
    DynamicState ls{};
    ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 2, 150.0f), 4);
    EXPECT_FLOAT_EQ(OperEvalLimit(lim, ls, env), 100.0f);
    // The clock moves on before the second read with the same state, so that the block looks at
    // the new input: 150 was cut to 100, and -5 is raised to 0.
    env.now += 1;
    ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 2, -5.0f), 4);
    EXPECT_FLOAT_EQ(OperEvalLimit(lim, ls, env), 0.0f);
    // Scale 4..20 to 0..100; a falling input range passes the input.
    ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 3, 12.0f), 4);
    ScaleRecord sc{Hold(3), 20.0f, 4.0f, 100.0f, 0.0f};
    DynamicState ss{};
    // The record gives the high end before the low end, for the input and then for the output: (12
    // - 4) / (20 - 4) = 0.5, and half of 0..100 is 50.
    EXPECT_FLOAT_EQ(OperEvalScale(sc, ss, env), 50.0f);
    ScaleRecord flat{Hold(3), 4.0f, 20.0f, 100.0f, 0.0f};
    DynamicState fs{};
    EXPECT_FLOAT_EQ(OperEvalScale(flat, fs, env), 12.0f);
    // Pid: set point 50, gain 200, reset 1, input 40.
    ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 4, 40.0f), 4);
    PidRecord pid{};
    pid.pv = Hold(4);
    pid.setPoint = 50;
    pid.gain = 200;
    pid.reset = 1;
    pid.mode = 1;
    DynamicState ps{};
    // The input and set point stay the same, yet the output differs from call to call. It builds
    // on what the call before left in the record and state, so the calls must run in this order,
    // one second apart.
    const float want[] = {86.667f, 77.0f, 69.0f};
    for (float w : want) {
        env.now += 1;
        EXPECT_NEAR(OperEvalPid(pid, ps, env), w, 0.01f);
    }
}

// The chain has three registers. A value taken in at minute m comes out at minute m + 2, so minute
// 3 gives the 10 of minute 1 and minute 6 the 40 of minute 4.
TEST_F(OperTest, ADeadBlockRepeatsTheInputOfTwoShiftsBefore)
{
    // Delay chain 4.0.5 .. 4.0.7, input 4.0.0, one shift a minute.
    DeadRecord dead{60, Hold(0), Hold(5), 3, 0, kOperEpoch, 0};
    DynamicState s{};
    OperEnv env;
    float seen[6] = {};
    for (int m = 1; m <= 6; ++m) {
        ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 0, 10.0f * m), 4);
        // A full 60 seconds pass between calls, counted from the last run time in the record, so
        // each call makes exactly one shift.
        env.now = kOperEpoch + 60u * m;
        seen[m - 1] = OperEvalDead(dead, s, env);
    }
    // Minutes 1 and 2 are left out, because the output then still comes from what the chain
    // registers held before the first shift.
    for (int m = 3; m <= 6; ++m)
        EXPECT_FLOAT_EQ(seen[m - 1], 10.0f * (m - 2)) << m;
}

TEST_F(OperTest, PulseAndLatchKeepTheirEdges)
{
    ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 0, 0.0f), 4);
    PulseRecord p{5, Hold(0), 2, {}, 0, 0};
    DynamicState s{};
    OperEnv env;
    env.now = kOperEpoch;
    // This call with the input at 0 lets the block remember the low level. The change to 1 below
    // is then seen as a rising edge.
    EXPECT_EQ(OperEvalPulse(p, s, env), 0);
    ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 0, 1.0f), 4);
    for (uint32_t k = 1; k <= 5; ++k) {
        env.now = kOperEpoch + k;
        EXPECT_EQ(OperEvalPulse(p, s, env), 1) << k;
    }
    env.now = kOperEpoch + 6;
    // The input is still 1, but the pulse of 5 seconds started at second 1 and is over. A steady
    // level does not start another one.
    EXPECT_EQ(OperEvalPulse(p, s, env), 0);
    // Command mode clears its input register when it fires.
    ASSERT_EQ(AppRegisterSetU8(kHoldSlot, 5, 2, 1), 1);
    PulseRecord cmd{3, Register{kHoldSlot, 5, 2}, 1, {}, 0, 0};
    DynamicState cs{};
    env.now = kOperEpoch + 100;
    EXPECT_EQ(OperEvalPulse(cmd, cs, env), 1);
    EXPECT_EQ(GetRegU8(kHoldSlot, 5, 2), 0);
    // Select: A while the selector byte is 0, B otherwise.
    SelectRecord sel{Register{kHoldSlot, 5, 3}, Hold(1), Hold(2)};
    SelectState ss{};
    ASSERT_EQ(AppRegisterSetU8(kHoldSlot, 5, 3, 0), 1);
    EXPECT_FLOAT_EQ(OperEvalSelect(sel, ss, env), 1.5f);
    ASSERT_EQ(AppRegisterSetU8(kHoldSlot, 5, 3, 7), 1);
    env.now += 1;
    EXPECT_FLOAT_EQ(OperEvalSelect(sel, ss, env), 2.5f);

    ASSERT_EQ(AppRegisterSetU8(kHoldSlot, 5, 0, 1), 1);
    ASSERT_EQ(AppRegisterSetU8(kHoldSlot, 5, 1, 1), 1);
    LatchRecord latch{Register{kHoldSlot, 5, 0}, Register{kHoldSlot, 5, 1}, 0, 0, 0};
    // Both input bytes are 1 and the output is 0, so the second input wins over the first. Once it
    // drops to 0, the first input, still 1, turns the latch on.
    EXPECT_EQ(OperEvalLatch(latch), 0);
    ASSERT_EQ(AppRegisterSetU8(kHoldSlot, 5, 1, 0), 1);
    EXPECT_EQ(OperEvalLatch(latch), 1);
}

// ---- Play ----

TEST_F(OperTest, PlayReplaysACsvFileWithItsHeaderAndRefusesNamesOutsideTheAppDirectory)
{
    // The first line gives the column names. Commas and blanks both separate values, and the empty
    // field between two commas is skipped, so 2 becomes the second value of the first row.
    root.write("/qxData/Operations/data.csv", "Flow,Pressure\n1,,2\n3 4\n");
    ASSERT_EQ(SetU16(255, 28, 2), 2);
    ASSERT_EQ(SetText(81, 0, "data.csv"), 65);
    ASSERT_EQ(SetU8(83, 0, 2), 1);
    ASSERT_EQ(SetU32(82, 0, 1), 4);
    // Writing the name succeeds with 65 bytes. The refusal comes when the block is due to play,
    // and shows in its error register 89.
    ASSERT_EQ(SetText(81, 1, "../System/Security.cfg"), 65);
    ASSERT_EQ(SetU32(82, 1, 1), 4);
    NextSecondCycle();
    EXPECT_EQ(GetText(90, 0), "Flow");
    EXPECT_EQ(GetText(90, 1), "Pressure");
    EXPECT_FLOAT_EQ(GetF(80, 0), 1.0f);
    EXPECT_FLOAT_EQ(GetF(80, 1), 2.0f);
    uint32_t err = 0;
    ASSERT_EQ(AppRegisterGet(kOperSlot, 89, 1, &err, 4), 4);
    EXPECT_EQ(err, kPlayNameRefused);
    NextSecondCycle();
    EXPECT_FLOAT_EQ(GetF(80, 0), 3.0f);
    EXPECT_FLOAT_EQ(GetF(80, 1), 4.0f);
    // End of the file without repeat: stopped.
    NextSecondCycle();
    EXPECT_EQ(GetU8(87, 0), 1);
    // A name is refused when it starts at the root or has a .. part between slashes of either
    // kind. Two dots inside a longer name, as in b..c.csv, are allowed.
    EXPECT_FALSE(PlayNameAllowed("..\\System\\x.cfg"));
    EXPECT_FALSE(PlayNameAllowed("\\System\\x.cfg"));
    EXPECT_FALSE(PlayNameAllowed("a/../../b.csv"));
    EXPECT_TRUE(PlayNameAllowed("sub\\b..c.csv"));
}

TEST_F(OperTest, AnEmptyPlayFileWithRepeatKeepsPlayingWithoutValues)
{
    root.write("/qxData/Operations/empty.csv", "");
    ASSERT_NO_FATAL_FAILURE(StartRepeatingPlay("empty.csv", 1));
    // Repeat starts the file over at its end, and here the end is reached at once. A cycle must
    // still return, without a value, a stop or an error.
    for (int k = 0; k < 3; ++k)
        NextSecondCycle();
    EXPECT_EQ(GetU8(87, 0), 0);
    EXPECT_FLOAT_EQ(GetF(80, 0), 0.0f);
    // Preset to 1, so that a read which stores nothing cannot pass for an error code of 0.
    uint32_t err = 1;
    ASSERT_EQ(AppRegisterGet(kOperSlot, 89, 0, &err, 4), 4);
    EXPECT_EQ(err, 0u);
}

TEST_F(OperTest, AnOverlongPlayLineIsReadInPieces)
{
    std::string text = "1," + std::string(10000, '7') + "\n5,6\n";
    root.write("/qxData/Operations/long.csv", text);
    ASSERT_NO_FATAL_FAILURE(StartRepeatingPlay("long.csv", 2));
    for (int k = 0; k < 6; ++k)
        NextSecondCycle();
    uint32_t line = 0;
    ASSERT_EQ(AppRegisterGet(kOperSlot, 88, 0, &line, 4), 4);
    // The test does not fix how many pieces the long line takes or which values they give. It only
    // requires that the line counter moves and the cycles return.
    EXPECT_GE(line, 1u);
}

// ---- Forces and the access monitor ----

TEST_F(OperTest, ForcesAreReleasedWhenNoOneTouchesTheStatesForThirtySeconds)
{
    ASSERT_EQ(SetU8(8, 0, 1), 1);
    ASSERT_EQ(SetReg(9, 0, Hold(0)), 4);
    ASSERT_EQ(SetReg(10, 0, Hold(1)), 4);
    OperandState st{};
    st.out = 99.0f;
    st.flags = kForceOut;
    // The state is written as one block of 21 bytes. Its flags choose which of the stored values
    // replace the computed ones; here just the output, so 99 is read instead of 2.
    ASSERT_EQ(AppRegisterSet(kOperSlot, 100, 0, &st, sizeof st, RegOrigin::Host), 21);
    EXPECT_FLOAT_EQ(GetF(7, 0), 99.0f);
    // A Compare block of the second app forced too.
    ASSERT_STREQ(GetApp(kOper2Slot)->GetAppDir(), "\\Oper-2");
    CompareState cs{};
    cs.out = 1;
    cs.flags = kForceOut;
    ASSERT_EQ(AppRegisterSet(kOper2Slot, 102, 3, &cs, sizeof cs, RegOrigin::Host), 15);
    // The tick is static and serves both apps. Thirty direct calls take the place of thirty
    // seconds of waiting, and nothing reads or writes the state registers in between.
    for (int k = 0; k < 30; ++k)
        CoperApp::AccessMonitorTick();
    // Without a new second, the Math block could answer with the value it kept from before the
    // release.
    g_operNow.fetch_add(1);
    EXPECT_FLOAT_EQ(GetF(7, 0), 2.0f);
    ASSERT_EQ(AppRegisterGet(kOper2Slot, 102, 3, &cs, sizeof cs), 15);
    EXPECT_EQ(cs.flags, 0);
    EXPECT_EQ(cs.out, 1);  // stored values stay
}

TEST_F(OperTest, WithATimeOutOfZeroTheMonitorReleasesAForceWithinASecond)
{
    ASSERT_EQ(AppRegisterSet(kOperSlot, 120, 0, "\x00\x00", 2, RegOrigin::Host), 2);
    OperandState st{};
    st.out = 99.0f;
    st.flags = kForceOut;
    ASSERT_EQ(AppRegisterSet(kOperSlot, 100, 0, &st, sizeof st, RegOrigin::Host), 21);
    // No tick is called here; the release has to come from the running process. The polling itself
    // reads the state register, and with a time-out of 0 such an access must not hold the force.
    EXPECT_TRUE(WaitFor(
        [] {
            OperandState now{};
            return AppRegisterGet(kOperSlot, 100, 0, &now, sizeof now) == 21 && now.flags == 0;
        },
        5000));
    const uint16_t back = kOperMonitorDefault;
    ASSERT_EQ(AppRegisterSet(kOperSlot, 120, 0, &back, 2, RegOrigin::Host), 2);
}

// ---- A host builds a function over TCP ----

TEST_F(OperHostTest, AHostBuildsAMathCompareAndPeriodFunctionOverTcp)
{
    auto host = Connect(kWriteCode);
    ASSERT_NE(host, nullptr);
    // Math 0: 4.0.0 + 4.0.1; Compare 0: Math 0 > 4.0.2.
    ASSERT_EQ(host->WriteRegisters(kOperSlot, 8, 0, 1, U8(1)), 0);
    // A host write answers with 0 for success, unlike the local register calls, which return the
    // byte count.
    ASSERT_EQ(host->WriteRegisters(kOperSlot, 9, 0, 1, Reg(Hold(0))), 0);
    ASSERT_EQ(host->WriteRegisters(kOperSlot, 10, 0, 1, Reg(Hold(1))), 0);
    ASSERT_EQ(host->WriteRegisters(kOperSlot, 16, 0, 1, U8(42)), 0);
    ASSERT_EQ(host->WriteRegisters(kOperSlot, 17, 0, 1, Reg(OperValue(7, 0))), 0);
    ASSERT_EQ(host->WriteRegisters(kOperSlot, 18, 0, 1, Reg(Hold(2))), 0);
    // Period 0: every minute move the sum into 4.0.3.
    ASSERT_EQ(host->WriteRegisters(kOperSlot, 255, 0, 1, U16(1)), 0);
    ASSERT_EQ(host->WriteRegisters(kOperSlot, 1, 0, 1, U8(0)), 0);
    ASSERT_EQ(host->WriteRegisters(kOperSlot, 2, 0, 1, U32(60)), 0);
    ASSERT_EQ(host->WriteRegisters(kOperSlot, 4, 0, 1, Reg(OperValue(7, 0))), 0);
    ASSERT_EQ(host->WriteRegisters(kOperSlot, 6, 0, 1, Reg(Hold(3))), 0);
    // The code goes in last, when mode, interval, input and output are set, so the entry is
    // complete before it can move anything. Code 255 copies the first input to the output.
    ASSERT_EQ(host->WriteRegisters(kOperSlot, 3, 0, 1, U8(255)), 0);
    EXPECT_TRUE(Oper()->ThreadRunning());

    const auto sum = host->ReadRegisters(kOperSlot, 7, 0, 1);
    ASSERT_TRUE(sum.has_value());
    // The reply is compared byte by byte. That works because 0.5, 1.5 and their sum are exact in a
    // float.
    EXPECT_EQ(*sum, F32(0.5f + 1.5f));
    const auto cmp = host->ReadRegisters(kOperSlot, 15, 0, 1);
    ASSERT_TRUE(cmp.has_value());
    EXPECT_EQ(*cmp, U8(0));  // 2.0 > 2.5 is false

    // The shared test clock and the time passed to RunCycle are kept equal. The Math block goes by
    // the clock, while the entry is due by the time of the cycle.
    g_operNow.store(kOperEpoch + 60);
    Oper()->RunCycle(kOperEpoch + 60);
    EXPECT_FLOAT_EQ(HoldValue(3), 2.0f);
    // Not again within the same minute.
    ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 3, 0.0f), 4);
    g_operNow.store(kOperEpoch + 61);
    Oper()->RunCycle(kOperEpoch + 61);
    EXPECT_FLOAT_EQ(HoldValue(3), 0.0f);
    g_operNow.store(kOperEpoch + 120);
    Oper()->RunCycle(kOperEpoch + 120);
    EXPECT_FLOAT_EQ(HoldValue(3), 2.0f);

    SaveNow();
    EXPECT_EQ(File("Operate.cfg").size(), 171u);
    EXPECT_EQ(File("Math.cfg").size(), 744u);
    EXPECT_EQ(File("Compare.cfg").size(), 744u);
    // One entry: 4 header bytes, 28 bytes of fields and a label of 65.
    EXPECT_EQ(File("Period.cfg").size(), 4u + 28u + 65u);
}

}  // namespace

namespace {

using namespace qx::test;

// With QX_OPER_SEEDS naming a directory, the files this app writes become
// seeds of the oper_files fuzz target ({u8 file, u16 length, bytes}).
TEST_F(OperTest, WritesFuzzSeedsWhenAsked)
{
    const char* dir = std::getenv("QX_OPER_SEEDS");
    if (dir == nullptr)
        GTEST_SKIP() << "QX_OPER_SEEDS not set";
    root.write("/qxData/Operations/play.csv", "Flow,Pressure\n1,,2\n-3.5 4\n");
    // These are the count registers of the block kinds. Each kind gets two blocks, because a kind
    // with a count of 0 has no file to make a seed from.
    for (uint16_t k : {0, 2, 4, 10, 12, 16, 18, 20, 22, 24, 26, 28, 30})
        ASSERT_EQ(SetU16(255, k, 2), 2);
    ASSERT_EQ(SetU8(8, 0, 1), 1);
    ASSERT_EQ(SetReg(9, 0, Hold(0)), 4);
    ASSERT_EQ(SetText(24, 0, "Sum"), 65);
    ASSERT_EQ(SetU8(3, 0, 255), 1);
    ASSERT_EQ(SetU32(2, 0, 60), 4);
    ASSERT_EQ(SetText(81, 0, "play.csv"), 65);
    ASSERT_EQ(SetU8(83, 0, 2), 1);
    ASSERT_EQ(SetU32(82, 0, 1), 4);
    ASSERT_EQ(SetF(73, 1, 200.0f), 4);
    SaveNow();
    std::string all;
    // A chunk is the file number, the length with its low byte first, then the bytes: 744 bytes of
    // file 1 begin with 01 E8 02. The length has 16 bits, so a file must stay below 65536 bytes.
    auto chunk = [&](uint8_t file, const std::string& bytes) {
        std::string c(1, static_cast<char>(file));
        c += static_cast<char>(bytes.size() & 0xFF);
        c += static_cast<char>(bytes.size() >> 8);
        return c + bytes;
    };
    all += chunk(0, File("Operate.cfg"));
    for (uint8_t k = 1; k <= kOperKinds; ++k) {
        // The first character of the file name in the table is skipped, since the directory is put
        // in front with its own slash.
        const std::string name = OperKindTable[k].file + 1;
        if (!root.exists("/qxData/Operations/" + name))
            continue;
        // Each seed starts with the main file, which is number 0, followed by the file of one
        // kind. The seed named all holds the main file once and then the others.
        const std::string one = chunk(0, File("Operate.cfg")) + chunk(k, File(name.c_str()));
        FILE* f = std::fopen((std::string(dir) + "/" + OperKindTable[k].name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(one.data(), 1, one.size(), f);
        std::fclose(f);
        all += chunk(k, File(name.c_str()));
    }
    // The Play text goes in under file number 17.
    all += chunk(17, File("play.csv"));
    FILE* f = std::fopen((std::string(dir) + "/all").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(all.data(), 1, all.size(), f);
    std::fclose(f);
}

}  // namespace

namespace {

using namespace qx::test;

// The trigger is four raw bytes whose meaning depends on the mode: an interval in seconds, a
// second of the day, or the address of a register. lastRun stays 0, so an interval entry is due at
// its first call.
PeriodRecord Entry(uint8_t mode, uint32_t trigger, uint8_t code, Register in1, Register in2, Register out)
{
    PeriodRecord r{};
    r.mode = mode;
    std::memcpy(r.trigger, &trigger, 4);
    r.code = code;
    r.in1 = in1;
    r.in2 = in2;
    r.out = out;
    return r;
}

TEST_F(OperTest, PeriodEntriesFireByTheirTriggers)
{
    OperEnv env;
    PeriodState s{};
    // Mode 0, interval 60: at whole minutes only; a clock set back runs at once.
    PeriodRecord every = Entry(0, 60, 1, Hold(0), Hold(1), Hold(9));
    env.now = kOperEpoch + 30;
    EXPECT_TRUE(OperRunPeriod(every, s, env));  // first run
    // The run at second 30 belongs to minute 0. Second 59 is still in that minute, while second 60
    // starts the next one, although only 30 seconds have passed since the run.
    env.now = kOperEpoch + 59;
    EXPECT_FALSE(OperRunPeriod(every, s, env));
    env.now = kOperEpoch + 60;
    EXPECT_TRUE(OperRunPeriod(every, s, env));
    EXPECT_FLOAT_EQ(HoldValue(9), 2.0f);
    env.now = kOperEpoch + 10;
    EXPECT_TRUE(OperRunPeriod(every, s, env));
    // Mode 1: once a day at 01:00.
    PeriodRecord daily = Entry(1, 3600, 1, Hold(0), Hold(1), Hold(9));
    // With a last run at midnight the entry does not count as new, so the call at 3599 shows the
    // trigger time and not a first run.
    daily.lastRun = kOperEpoch;
    PeriodState ds{};
    env.now = kOperEpoch + 3599;
    EXPECT_FALSE(OperRunPeriod(daily, ds, env));
    env.now = kOperEpoch + 3600;
    EXPECT_TRUE(OperRunPeriod(daily, ds, env));
    env.now = kOperEpoch + 3700;
    EXPECT_FALSE(OperRunPeriod(daily, ds, env));
    // Mode 2: every cycle while the trigger byte is not 0.
    const Register trig{kHoldSlot, 5, 0};
    ASSERT_EQ(AppRegisterSetU8(kHoldSlot, 5, 0, 1), 1);
    PeriodRecord level{};
    level.mode = 2;
    // In mode 2 the trigger bytes hold a register address, not a number.
    std::memcpy(level.trigger, &trig, 4);
    level.code = 255;
    level.in1 = Hold(2);
    level.out = Hold(8);
    PeriodState ls{};
    for (uint32_t k = 0; k < 3; ++k) {
        env.now = kOperEpoch + 100 + k;
        EXPECT_TRUE(OperRunPeriod(level, ls, env));
    }
    EXPECT_FLOAT_EQ(HoldValue(8), 2.5f);
    ASSERT_EQ(AppRegisterSetU8(kHoldSlot, 5, 0, 0), 1);
    EXPECT_FALSE(OperRunPeriod(level, ls, env));
    // A forced output is what every family writes.
    const uint8_t codes[] = {1, 20, 40, 60};
    for (uint8_t code : codes) {
        PeriodRecord r = Entry(2, 0, code, Hold(0), Hold(1), Hold(7));
        std::memcpy(r.trigger, &trig, 4);
        PeriodState f{};
        // The trigger byte was set to 0 above, so the entry fires only because its trigger is
        // forced to 1 as well.
        f.flags = kForceOut | kForceTrigger;
        f.trigger = 1;
        f.out = 1.0f;
        // Set to 5 before each code. Otherwise the 1 written in the round before would make a code
        // that writes nothing pass.
        ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, 7, 5.0f), 4);
        EXPECT_TRUE(OperRunPeriod(r, f, env));
        EXPECT_FLOAT_EQ(HoldValue(7), 1.0f) << int(code);
    }
    // Integer division INT_MIN / -1 from forced inputs, through the app.
    PeriodRecord div = Entry(2, 0, 63, Hold(0), Hold(1), Hold(6));
    std::memcpy(div.trigger, &trig, 4);
    PeriodState d{};
    d.flags = kForceIn1 | kForceIn2 | kForceTrigger;
    d.trigger = 1;
    // -3e9 is below the int range and becomes -2147483648. Divided by -1 that would be 2147483648,
    // which does not fit in an int; C++ leaves this undefined and x86 traps on it. The result has
    // to stay at INT_MIN.
    d.in1 = -3e9f;  // saturates to INT_MIN
    d.in2 = -1.0f;
    EXPECT_TRUE(OperRunPeriod(div, d, env));
    EXPECT_FLOAT_EQ(HoldValue(6), -2147483648.0f);
}

TEST_F(OperTest, ABlockMoveDoesNotClearWhatItOverwroteAsDestination)
{
    for (uint16_t i = 0; i < 5; ++i)
        ASSERT_EQ(AppRegisterSetFloat(kHoldSlot, 0, i, 1.0f + i), 4);
    // Source 0..2 and destination 2..4 share register 2. A plain forward copy would overwrite it
    // with 1 before its 3 is moved to register 4. Clearing the source then touches 0 and 1 only.
    OperBlockCopy(Hold(0), Hold(2), 3, true, nullptr);
    // 0..2 moved to 2..4: 2 was a destination, so it keeps the moved value.
    EXPECT_FLOAT_EQ(HoldValue(4), 3.0f);
    EXPECT_FLOAT_EQ(HoldValue(3), 2.0f);
    EXPECT_FLOAT_EQ(HoldValue(2), 1.0f);
    EXPECT_FLOAT_EQ(HoldValue(1), 0.0f);
    EXPECT_FLOAT_EQ(HoldValue(0), 0.0f);
}

TEST_F(OperTest, ThePidOutputIsWritableOnlyInManualMode)
{
    ASSERT_EQ(SetU16(255, 26, 1), 2);
    // A new Pid block starts in mode 0, manual, where the output can be written. In mode 1 the
    // block computes it, and the same write returns 0.
    ASSERT_EQ(SetF(78, 0, 42.0f), 4);
    EXPECT_FLOAT_EQ(GetF(78, 0), 42.0f);
    ASSERT_EQ(SetU8(76, 0, 1), 1);
    EXPECT_EQ(SetF(78, 0, 10.0f), 0);
    EXPECT_EQ(SetF(7, 0, 10.0f), 0);  // values are read only
}

}  // namespace

namespace {

using namespace qx::test;

TEST_F(OperTest, BlocksComeBackAfterARestartAndAnOldMainFileIsRewrittenAsVersionFour)
{
    ASSERT_EQ(SetU16(255, 12, 2), 2);
    ASSERT_EQ(SetU32(34, 1, 10), 4);
    ASSERT_EQ(SetReg(35, 1, Hold(3)), 4);
    ASSERT_EQ(SetText(33, 1, "Smooth"), 65);
    ASSERT_EQ(SetText(254, 0, "1234567-002"), 65);
    SaveNow();
    // The same main file as version 3.
    std::string main = File("Operate.cfg");
    ASSERT_EQ(main.size(), 171u);
    // Only the version byte changes; the rest of the file, with the part number in it, stays as
    // version 4 wrote it.
    main[1] = 3;
    root.write("/qxData/Operations/Operate.cfg", main);
    Restart();
    ASSERT_NE(Oper(), nullptr);
    EXPECT_EQ(GetU16(255, 12), 2);
    EXPECT_EQ(GetText(33, 1), "Smooth");
    uint32_t t = 0;
    ASSERT_EQ(AppRegisterGet(kOperSlot, 34, 1, &t, 4), 4);
    EXPECT_EQ(t, 10u);
    // The part number is not taken from a version 3 file, even though its bytes are there. Counts,
    // labels and fields do come back.
    EXPECT_EQ(GetText(254, 0), "");
    SaveNow();
    EXPECT_EQ(File("Operate.cfg")[1], 4);
    // The blocks loaded from the file: a count of 0 deletes it.
    ASSERT_TRUE(root.exists("/qxData/Operations/Lag.cfg"));
    ASSERT_EQ(SetU16(255, 12, 0), 2);
    SaveNow();
    EXPECT_FALSE(root.exists("/qxData/Operations/Lag.cfg"));
}

}  // namespace
