// Valve outputs: command words to a valve app (a holding app stands in:
// Int16 4.1.0 is the mode word 3.23, 4.1.1 the feature word 3.24) and the
// output registers of the pulsed and latched kinds.
#include <gtest/gtest.h>

#include <mutex>
#include <utility>
#include <vector>

#include "plungerApp/PlungerFixture.h"

namespace qx::test {
namespace {

// The first row of ExtraRows lands here, right after the plunger app's slot.
constexpr uint8_t kValveSlot = 7;
std::mutex g_wordsLock;
std::vector<std::pair<uint16_t, uint16_t>> g_words;  // {index, value} written

// A valve app as the plunger app sees it: its words 1.0 and 1.2, and
// every write of them in order.
class ValveWordsStandIn : public CqxApp {
public:
    ValveWordsStandIn(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options) { m_type = 9; }
    int RegisterType(uint8_t array, uint16_t index) override
    {
        return array == 1 ? RegTypeUINT : CqxApp::RegisterType(array, index);
    }
    int RegisterSize(uint8_t array, uint16_t index) override
    {
        return array == 1 ? 2 : CqxApp::RegisterSize(array, index);
    }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        if (array != 1 || index > 2)
            return CqxApp::RegisterGet(array, index, out, access);
        std::lock_guard<std::mutex> lock(g_wordsLock);
        return RegPutValue(out, access, m_words[index]);
    }
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override
    {
        if (array != 1 || index > 2)
            return CqxApp::RegisterSet(array, index, in, access);
        std::lock_guard<std::mutex> lock(g_wordsLock);
        m_words[index] = ValueAt<uint16_t>(in);
        // A write that repeats the old value is recorded too; the restart test counts on seeing 23
        // written twice.
        g_words.emplace_back(index, m_words[index]);
        return 2;
    }
    void WriteConfig() override {}

private:
    uint16_t m_words[3] = {};
};

class PlungerOutputTest : public PlungerTest {
protected:
    void SetUp() override
    {
        PlungerTest::SetUp();
        ClearInputs();
    }
    // Points the two command words at holding registers and zeroes them, so that whatever a test
    // finds there was put there by the app or by the test itself.
    void UseValveApp()
    {
        ASSERT_EQ(SetU8(24, 1), 1);
        ASSERT_EQ(SetReg(23, Hold(1, 0)), 4);
        ASSERT_EQ(SetReg(24, Hold(1, 1)), 4);
        HoldI16(0, 0);
        HoldI16(1, 0);
    }
};

TEST_F(PlungerOutputTest, ValveAppCommandsFollowTheCycle)
{
    UseValveApp();
    StartAutomatic();
    Pass();
    // The restart's 99 then the close: 23 in the mode word, 0x601 set.
    EXPECT_EQ(HoldWord(0), 23);
    EXPECT_EQ(HoldWord(1), 0x601);
    EXPECT_EQ(U16(4), 23);
    EXPECT_EQ(U16(3), 0x601);
    // The valve app's own bits of the mode word survive; 0x1000 is the
    // line/tubing swap.
    HoldI16(0, 0x1000 | 0x0020 | 23);
    RunToOpen();
    Pass();
    // Only the command part changes: 0x1037 with 23 becomes 0x1036 with 22.
    EXPECT_EQ(HoldWord(0), 0x1000 | 0x0020 | 22);
    EXPECT_EQ(HoldWord(1), 0x601);
    EXPECT_EQ(U8(23), 1);
    HoldI16(0, 0x0020 | 22);
    Pass();
    EXPECT_EQ(U8(23), 0);
    ASSERT_EQ(SetU8(15, 1), 1);
    Pass();
    EXPECT_EQ(HoldWord(0), 0x0020 | 23);
}

class PlungerValveAppTest : public PlungerOutputTest {
protected:
    // Runs ahead of the table start, so type 9 is registered by the time the row for slot 7 is
    // made. The word list outlives a test and is emptied here.
    void BeforeStart() override
    {
        RegisterAppClass(9, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new ValveWordsStandIn(slot, row, options);
        });
        std::lock_guard<std::mutex> lock(g_wordsLock);
        g_words.clear();
    }
    void TearDown() override
    {
        PlungerOutputTest::TearDown();
        RegisterAppClass(9, nullptr);
    }
    std::vector<Row> ExtraRows() const override { return {{9, ""}}; }
    // Hands over the writes so far and empties the list, so the next call returns only what came
    // later.
    static std::vector<std::pair<uint16_t, uint16_t>> TakeWords()
    {
        std::lock_guard<std::mutex> lock(g_wordsLock);
        return std::exchange(g_words, {});
    }
};

TEST_F(PlungerValveAppTest, EveryRestartSendsNinetyNineBeforeTheCommand)
{
    ASSERT_EQ(SetU8(24, 1), 1);
    // After this write 3.23 and 3.24 point into the valve app by themselves, the mode word at
    // index 2 and the feature word at index 0.
    ASSERT_EQ(SetU8(9, 1), 1);
    uint8_t raw[4] = {};
    ASSERT_EQ(AppRegisterGet(kPlSlot, 3, 23, raw, 4), 4);
    EXPECT_EQ(ValueAt<Register>(raw).app, kValveSlot);
    EXPECT_EQ(ValueAt<Register>(raw).index, 2);
    ASSERT_EQ(AppRegisterGet(kPlSlot, 3, 24, raw, 4), 4);
    EXPECT_EQ(ValueAt<Register>(raw).index, 0);
    StartAutomatic();
    Pass();
    // {mode word 1.2, feature word 1.0} per command: 99 clears 0x600, the
    // close sets 0x601 and 23.
    const std::vector<std::pair<uint16_t, uint16_t>> start = {{2, 0}, {0, 0}, {2, 23}, {0, 0x601}};
    EXPECT_EQ(TakeWords(), start);
    ASSERT_EQ(SetU8(15, 1), 1);
    Pass();
    // Drops the words of the close command, leaving only those of the restart to compare.
    TakeWords();
    ASSERT_EQ(SetU8(8, 1), 1);
    Pass();
    // The 99 is not stored as a mode: its step writes the old 23 back and takes 0x600 out of
    // 0x601, which leaves 0x001. The close then sets 0x601 again.
    const std::vector<std::pair<uint16_t, uint16_t>> restart = {{2, 23}, {0, 0x001}, {2, 23}, {0, 0x601}};
    EXPECT_EQ(TakeWords(), restart);
    EXPECT_EQ(U8(18), kPlClosing);
}

TEST_F(PlungerOutputTest, TheOpenCodeIsRegisterTwoTwo)
{
    UseValveApp();
    ASSERT_EQ(SetU16(2, 5), 2);
    StartAutomatic();
    RunToOpen();
    Pass();
    // The 5 replaces the 23 of the close; merging the two bitwise would have left 23.
    EXPECT_EQ(HoldWord(0), 5);
}

TEST_F(PlungerOutputTest, ModeZeroWritesNothingAndClearsTheCommands)
{
    ASSERT_EQ(SetU8(27, 1), 1);
    ASSERT_EQ(SetReg(17, Hold(5, 0)), 4);
    HoldU8(0, 77);
    // Commands given in mode 0 are cleared by the next pass without being carried out: the output
    // keeps its 77 and no event is logged after the power-up.
    for (uint16_t i : {30, 31, 33, 34, 137, 138})
        ASSERT_EQ(SetU8(i, 1), 1);
    Pass();
    for (uint16_t i : {30, 31, 33, 34, 137, 138})
        EXPECT_EQ(U8(i), 0) << i;
    EXPECT_EQ(HoldByte(0), 77);
    EXPECT_EQ(Log32(61, 0), kPlEvPowerUp);
}

TEST_F(PlungerOutputTest, OutputKindsWriteTheirRegisters)
{
    // kind, then the open and close output after an open command.
    const struct {
        uint8_t kind;
        int open, close;  // -1 untouched
    } rows[] = {{1, 1, -1}, {2, 1, 0}, {0, 1, 0}, {3, -1, -1}};
    // Mode 1 is needed for the open command to act, as mode 0 would only clear it.
    ASSERT_EQ(SetU8(0, 1), 1);
    ASSERT_EQ(SetReg(17, Hold(5, 0)), 4);
    ASSERT_EQ(SetReg(18, Hold(5, 1)), 4);
    for (const auto& r : rows) {
        // 77 is a value no output kind writes, so an untouched register can be told from one set
        // to 0. It is put back for each row.
        HoldU8(0, 77);
        HoldU8(1, 77);
        ASSERT_EQ(SetU8(27, r.kind), 1);
        ASSERT_EQ(SetU8(30, 1), 1);
        Pass();
        EXPECT_EQ(HoldByte(0), r.open < 0 ? 77 : r.open) << int(r.kind);
        EXPECT_EQ(HoldByte(1), r.close < 0 ? 77 : r.close) << int(r.kind);
        // The app counts the valve as open for each kind, even kind 3, which writes neither
        // register.
        EXPECT_EQ(U8(25), 1);
    }
}

TEST_F(PlungerOutputTest, PulsedOutputsEndAfterThePulseLength)
{
    ASSERT_EQ(SetU8(0, 1), 1);
    ASSERT_EQ(SetU8(27, 0), 1);
    ASSERT_EQ(SetReg(17, Hold(5, 0)), 4);
    ASSERT_EQ(SetU8(30, 1), 1);
    Pass();
    EXPECT_EQ(HoldByte(0), 1);
    // With the default length of 5 s the pulse starts on the first pass, still stands four passes
    // later and ends on the fifth. Its end does not change 1.25, which still says open.
    Passes(4);
    EXPECT_EQ(HoldByte(0), 1);
    Pass();
    EXPECT_EQ(HoldByte(0), 0);
    EXPECT_EQ(U8(25), 1);
}

}  // namespace
}  // namespace qx::test
