// The register maps of the base: types and sizes, the write rules of the
// typed handlers (answers, stored values, refusals, event codes), texts,
// register references, the special writes, the refusals for hosts, and a
// class that adds an array and extends the base's map.
#include <cmath>
#include <limits>

#include "RegFixture.h"

namespace {

using namespace qx::tubetest;

// Writes registers of a running meter run through the dispatch, reads them back, and compares
// answer, stored value and event codes with the handler's rule. An answer is the number of bytes
// taken, or 0 for a refusal; a write can also be answered in full yet ignored, so the stored value
// is checked too. Events() hands over the events since its last call, so tests that check codes
// call it once after Start() to drop the start-up events. The last test registers its own class
// before Start(), so that the table builds that class.
class TubeRegisterMapTest : public RegTest {};

TEST_F(TubeRegisterMapTest, TypesAndSizesOfTheBaseArrays)
{
    Start();
    struct Row {
        uint8_t array;
        int type;
        int size;
    };
    // Array, register type and size in bytes. Several arrays share one record layout and so one
    // size, such as 83, 93 and 252 with 18 bytes. The row for 183 shows the answer for an array
    // without registers: the invalid type and size 0.
    const Row rows[] = {
        {0, RegTypeUCHAR, 1},     {71, RegTypeUCHAR, 1},    {77, RegTypeUCHAR, 1},
        {1, RegTypeUINT, 2},      {207, RegTypeUINT, 2},    {208, RegTypeUINT, 2},
        {2, RegTypeULONG, 4},     {209, RegTypeULONG, 4},   {215, RegTypeULONG, 4},
        {227, RegTypeULONG, 4},   {235, RegTypeULONG, 4},   {3, RegTypeFLOAT, 4},
        {10, RegTypeFLOAT, 4},    {72, RegTypeFLOAT, 4},    {76, RegTypeFLOAT, 4},
        {78, RegTypeFLOAT, 4},    {200, RegTypeFLOAT, 4},   {206, RegTypeFLOAT, 4},
        {220, RegTypeFLOAT, 4},   {226, RegTypeFLOAT, 4},   {4, RegTypeREGISTER, 4},
        {5, RegTypeSTRING, 65},   {70, RegTypeSTRING, 65},  {79, RegTypeSTRING, 65},
        {42, RegTypeDOUBLE, 8},   {44, RegTypeUINT64, 8},   {41, RegTypeSTRUCT, 12},
        {254, RegTypeSTRUCT, 12}, {80, RegTypeSTRUCT, 167}, {83, RegTypeSTRUCT, 18},
        {93, RegTypeSTRUCT, 18},  {252, RegTypeSTRUCT, 18}, {84, RegTypeSTRUCT, 101},
        {94, RegTypeSTRUCT, 101}, {251, RegTypeSTRUCT, 101}, {85, RegTypeSTRUCT, 38},
        {95, RegTypeSTRUCT, 38},  {250, RegTypeSTRUCT, 38}, {88, RegTypeSTRUCT, 95},
        {89, RegTypeSTRUCT, 11},  {91, RegTypeSTRUCT, 34},  {98, RegTypeSTRUCT, 98},
        {108, RegTypeSTRUCT, 98}, {245, RegTypeSTRUCT, 98}, {99, RegTypeSTRUCT, 8},
        {246, RegTypeSTRUCT, 36}, {247, RegTypeSTRUCT, 98}, {248, RegTypeSTRUCT, 20},
        {253, RegTypeSTRUCT, 82}, {255, RegTypeSTRUCT, 17},
        // In-process forms: sizes follow the address width.
        {40, RegTypeTUBECALSTRUC, static_cast<int>(sizeof(TubeCalRef))},
        {199, RegTypeSTRUCT, static_cast<int>(sizeof(TubeEventList))},
        // The meter-run alarms: flag bits, names, limits.
        {150, RegTypeUCHAR, 1},   {155, RegTypeSTRING, 65}, {160, RegTypeDOUBLE, 8},
        {183, RegTypeInvalid, 0},
    };
    for (const Row& r : rows) {
        // The cast to int makes a failure print the array's number; a uint8_t would be streamed as
        // a character.
        EXPECT_EQ(AppRegisterGetType(kSlot, r.array), r.type) << int(r.array);
        EXPECT_EQ(AppRegisterGetSize(kSlot, r.array), r.size) << int(r.array);
    }
}

// One write through the dispatch, as a host makes it.
struct WriteCase {
    uint8_t array;
    uint16_t index;
    // Chooses both the C type that the value is cast to and the length handed to the dispatch, so
    // it has to match the array's element size.
    char kind;  // 'b' u8, 'w' u16, 'l' u32, 'f' f32
    // A double holds each u8, u16, u32 and f32 value exactly, so one column serves the four kinds.
    double value;
    // Bytes taken: 1, 2 or 4 by kind, also for a write that is accepted but ignored; 0 when the
    // write is refused.
    int answer;
    double stored;  // read back afterwards; kSame: as before the write; kNone: not read
    // Codes this one write has to log, in log order; an empty list demands that it logs nothing.
    std::vector<uint16_t> events;
};
// Both markers lie far outside the float range (about 3.4e38), so no value read through ReadAs can
// equal them. NaN could not serve as a marker, since it compares unequal to itself.
constexpr double kSame = -1.0e300;
constexpr double kNone = -2.0e300;
// NaN and the infinities appear only in 'f' rows, because casting them to an integer type is
// undefined.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Reads one register as T and widens it to double. When the answer is not exactly sizeof(T) bytes,
// v keeps its zero, so a refused read comes back as 0.
template <typename T>
double Get(uint8_t slot, uint8_t array, uint16_t index)
{
    // 65 bytes is the size of a text register, the longest element of the arrays read one value at
    // a time here.
    uint8_t buf[65] = {};
    T v{};
    if (AppRegisterGet(slot, array, index, buf, sizeof buf) == static_cast<int>(sizeof v))
        std::memcpy(&v, buf, sizeof v);
    return static_cast<double>(v);
}

// Reads with the same width as WriteAs writes, so that a value is compared in the type it was
// stored from. Anything but 'b', 'w' and 'l' counts as a float in both functions.
double ReadAs(uint8_t slot, const WriteCase& c)
{
    switch (c.kind) {
    case 'b': return Get<uint8_t>(slot, c.array, c.index);
    case 'w': return Get<uint16_t>(slot, c.array, c.index);
    case 'l': return Get<uint32_t>(slot, c.array, c.index);
    default: return Get<float>(slot, c.array, c.index);
    }
}

// Casts the value to the register's own type and passes its address with the matching length. The
// origin is Host, so the rules for outside writers apply and not those for writes from within the
// process.
int WriteAs(uint8_t slot, const WriteCase& c)
{
    switch (c.kind) {
    case 'b': {
        const uint8_t v = static_cast<uint8_t>(c.value);
        return AppRegisterSet(slot, c.array, c.index, &v, 1, RegOrigin::Host);
    }
    case 'w': {
        const uint16_t v = static_cast<uint16_t>(c.value);
        return AppRegisterSet(slot, c.array, c.index, &v, 2, RegOrigin::Host);
    }
    case 'l': {
        const uint32_t v = static_cast<uint32_t>(c.value);
        return AppRegisterSet(slot, c.array, c.index, &v, 4, RegOrigin::Host);
    }
    default: {
        const float v = static_cast<float>(c.value);
        return AppRegisterSet(slot, c.array, c.index, &v, 4, RegOrigin::Host);
    }
    }
}

// Runs one table of writes against a single run without restarting it, so the state carries over
// from row to row. Register 2.0 shows this: 30 is stored as 60, 100000 as 86400, and the refused 0
// after them has to leave 86400 in place.
TEST_F(TubeRegisterMapTest, WritesAreValidatedStoredAndLoggedByTheirHandlersRules)
{
    Start();
    Events();
    // In order: some cases build on the ones before.
    const WriteCase cases[] = {
        // Bytes.
        {0, 0, 'b', 24, 0, 0, {}},                // contract hour 0..23
        {0, 0, 'b', 6, 1, 6, {5}},
        {0, 3, 'b', 1, 1, 1, {165}},              // hold
        {0, 4, 'b', 1, 0, 0, {}},                 // read only
        {0, 13, 'b', 1, 1, 1, {164}},             // bit 0 of the option bits
        {0, 13, 'b', 7, 1, 1, {}},                // unchanged: no event
        {0, 12, 'b', 5, 1, 5, {108}},             // Z method
        {0, 12, 'b', 5, 0, 5, {}},                // rewriting a current value other than 0, 1
        {0, 14, 'b', 1, 1, 1, {142, 108}},        // also sets the Z method to 1
        {0, 12, 'b', 1, 1, 1, {}},                // rewriting 1 clears the period logs
        {0, 49, 'b', 3, 1, 3, {347}},
        {0, 113, 'b', 2, 0, 1, {}},               // only 0 and 1
        {0, 113, 'b', 0, 1, 0, {689}},
        {0, 110, 'b', 0, 0, 0, {}},               // approval mode: only switched on
        {0, 112, 'b', 1, 0, 0, {}},               // pending mode: approval mode only
        {0, 122, 'b', 1, 0, 0, {}},               // pending byte: approval mode only
        {0, 154, 'b', 1, 0, 0, {}},               // analysis state: approval mode only
        {0, 16, 'b', 3, 1, 3, {}},                // analysis item flag
        {0, 121, 'b', 3, 0, 0, {}},               // not allowed by 1.0
        {0, 157, 'b', 0, 0, 1, {}},               // contract day 1..31
        {0, 157, 'b', 31, 1, 31, {930}},
        {0, 114, 'b', 5, 0, 0, {}},               // read only, reads 0
        {0, 74, 'b', 1, 1, 1, {723, 724, 108}},   // both sources and Z method 12
        {0, 75, 'b', 0, 1, 0, {724}},
        {0, 8, 'b', 0x10, 1, 0x10, {160}},         // bit register 1102: bit 4
        {0, 158, 'b', 1, 0, kNone, {}},           // past the map
        // u16.
        {1, 5, 'w', 10, 2, 10, {189}},
        {1, 6, 'w', 0, 0, 1, {}},                 // calc period 1..3600
        {1, 6, 'w', 5000, 2, 3600, {117}},
        {1, 7, 'w', 0, 0, 50, {}},                // capacity 0
        {1, 0, 'w', 5, 0, 0, {}},                 // read only
        {1, 25, 'w', 200, 2, 200, {897}},         // the alarm log's capacity, logged once
        {1, 28, 'w', 1, 0, kNone, {}},            // only the self-test code
        {1, 28, 'w', 57005, 2, kNone, {}},
        {1, 29, 'w', 1, 0, kNone, {}},            // past the map
        // u32.
        {2, 0, 'l', 30, 4, 60, {118}},
        {2, 0, 'l', 100000, 4, 86400, {118}},
        {2, 0, 'l', 0, 0, 86400, {}},
        {2, 3, 'l', 5, 0, kSame, {}},             // read only
        {2, 14, 'l', 3, 4, 3, {666}},
        // Floats.
        {3, 1, 'f', -1, 4, kSame, {}},            // >= 0: ignored
        {3, 1, 'f', kNaN, 4, kSame, {}},
        {3, 1, 'f', 100, 4, 100, {}},
        {3, 135, 'f', kNaN, 4, kSame, {}},        // > 0 and finite: ignored
        {3, 135, 'f', kInf, 4, kSame, {}},
        {3, 135, 'f', -kInf, 4, kSame, {}},
        {3, 135, 'f', 0, 4, kSame, {}},
        {3, 135, 'f', 500, 4, 500, {913}},
        {3, 4, 'f', 70, 4, 70, {79}},
        {3, 11, 'f', 1.5, 4, kSame, {}},          // code 60 while the lock byte is set
        {3, 16, 'f', 14.0, 4, 14.0, {138}},
        {3, 78, 'f', 15, 4, 15, {49}},
        {3, 0, 'f', 20.5, 4, kSame, {86}},        // logged, not stored
        {3, 33, 'f', 1.0, 4, 1.0, {129}},         // nC6
        {3, 125, 'f', 9, 0, 1.0, {}},             // C6+ follows nC6, read only
        {3, 123, 'f', 200000, 0, kSame, {}},      // beyond the elevation formula
        {3, 123, 'f', kNaN, 0, kSame, {}},
        {3, 123, 'f', 5280, 4, 5280, {861}},
        {3, 129, 'f', kNaN, 0, kSame, {}},        // a sampled input that is no number
        {3, 129, 'f', kInf, 0, kSame, {}},
        {3, 129, 'f', 2.5, 4, 2.5, {102}},        // the first sampled input
        {3, 46, 'f', 3.0, 4, 3.0, {}},
        {3, 68, 'f', 12.5, 4, 12.5, {}},          // a float stored as f64
        {3, 146, 'f', 1, 0, kNone, {}},           // past the map
        {42, 0, 'f', 1, 0, kNone, {}},            // read only array
    };
    for (const WriteCase& c : cases) {
        // Rows marked kNone are not read at all, as they include write-only registers and indexes
        // past the map. The others are read before the write, because kSame compares with this
        // value.
        const double before = c.stored == kNone ? 0 : ReadAs(kSlot, c);
        const int n = WriteAs(kSlot, c);
        const std::string what = std::to_string(c.array) + "." + std::to_string(c.index) + " := " + std::to_string(c.value);
        EXPECT_EQ(n, c.answer) << what;
        if (c.stored == kSame) {
            EXPECT_EQ(ReadAs(kSlot, c), before) << what;
        } else if (c.stored != kNone) {
            // Exact comparison works because the expected values have exact float forms, such as
            // 12.5 or 5280.
            EXPECT_EQ(ReadAs(kSlot, c), c.stored) << what;
        }
        // Drained on each pass, also after a refused write, so that an event is charged to the row
        // that caused it and cannot slip into the next one.
        EXPECT_EQ(Codes(Events()), c.events) << what;
    }
}

TEST_F(TubeRegisterMapTest, WriteOnlyRegistersAndIndexesPastTheMapsReadNothing)
{
    Start();
    uint8_t buf[65];
    // The pairs mix registers that take writes but give no value, such as 3.67, with the first
    // index past a map, such as 0.158, 1.29 and 3.146. Both kinds answer 0 bytes.
    for (const auto& [array, index] : std::vector<std::pair<uint8_t, uint16_t>>{
             {0, 1}, {0, 2}, {0, 51}, {0, 65}, {0, 76}, {0, 77}, {0, 158}, {1, 28}, {1, 29}, {2, 36}, {3, 9}, {3, 67},
             {3, 146}, {42, 56}, {44, 10}, {4, 1}, {4, 3}, {4, 10}, {5, 4}, {5, 40}})
        EXPECT_EQ(AppRegisterGet(kSlot, array, index, buf, sizeof buf), 0) << int(array) << "." << index;
    // A read that does not fit its buffer is refused too.
    EXPECT_EQ(AppRegisterGet(kSlot, 42, 20, buf, 4), 0);
    // Elements of array 42 are 8-byte doubles: a buffer of 4 gets nothing instead of half a value,
    // and one of exactly 8 is enough.
    EXPECT_EQ(AppRegisterGet(kSlot, 42, 20, buf, 8), 8);
}

// Walks register 0.9 through its checks one at a time: mask bit, acceptance by the class, edition
// option. A missing mask bit or an unwilling class answers 0, while a missing edition option
// answers 1 and changes nothing.
TEST_F(TubeRegisterMapTest, TheCalcMethodNeedsItsMaskBitAndTheTwoThousandThirteenOption)
{
    Start();
    Events();
    TestTube* t = Tube();
    EXPECT_EQ(SetReg<uint8_t>(0, 9, 9), 0) << "not in the method masks";
    // Bit n stands for method n, so this is 4 + 512 = 516.
    uint32_t mask = (1u << 2) | (1u << 9);
    std::memcpy(t->State().methodMask, &mask, 4);
    // Method 18 is looked up in the second word at bit 18 - 16 = 2, which gives 4. Bit 1, for
    // method 17, stays clear, and the refusal of 17 further down depends on that.
    const uint32_t high = 1u << (18 - 16);
    std::memcpy(&t->State().methodMaskHigh, &high, 4);
    // Method 2: the class must accept it (the test class accepts nothing).
    EXPECT_EQ(SetReg<uint8_t>(0, 9, 2), 0);
    // Methods 9 and 18 need the 2013-edition option.
    t->Config().edition2013 = 0;
    EXPECT_EQ(SetReg<uint8_t>(0, 9, 9), 1);
    // The answer of 1 alone would look like success; the empty event list is what shows that the
    // method did not change.
    EXPECT_TRUE(Events().empty()) << "ignored";
    t->Config().edition2013 = 1;
    // Cleared first, so that the 1 found after the write can only come from the change to method
    // 18.
    t->State().recalcRequest = 0;
    EXPECT_EQ(SetReg<uint8_t>(0, 9, 18), 1);
    EXPECT_EQ(Codes(Events()), (std::vector<uint16_t>{111}));
    EXPECT_EQ(t->State().recalcRequest, 1);
    EXPECT_EQ(SetReg<uint8_t>(0, 9, 17), 0) << "not in the high mask";
    // 0.73 tells the 2013 methods.
    EXPECT_EQ(Reg<uint8_t>(0, 73), 0);
    // Set straight in the configuration, so the checks of the write handler play no part in what
    // 0.73 tells.
    t->Config().calc.calcMethod = 9;
    EXPECT_EQ(Reg<uint8_t>(0, 73), 1);
}

TEST_F(TubeRegisterMapTest, TheOptionByteTakesOnlyTheValuesRegisterOneZeroAllows)
{
    Start();
    Events();
    // Bit n permits the value n. Only bit 3 is set (the word is 8), so 4 is refused and 3 is taken
    // with event 250.
    Tube()->State().allowedOptions = 1u << 3;
    EXPECT_EQ(SetReg<uint8_t>(0, 121, 4), 0);
    EXPECT_EQ(SetReg<uint8_t>(0, 121, 3), 1);
    EXPECT_EQ(Codes(Events()), (std::vector<uint16_t>{250}));
    EXPECT_EQ(SetReg<uint8_t>(0, 121, 40), 0) << "32 and above";
}

TEST_F(TubeRegisterMapTest, ElevationModeComputesTheAtmosphericPressureAndLocksItsRegister)
{
    Start();
    Events();
    // The elevation goes in while the mode is still off; switching the mode on then computes the
    // pressure from it at once, with no Step() in between.
    ASSERT_EQ(SetReg<float>(3, 123, 5280.0f), 4);
    ASSERT_EQ(SetReg<uint8_t>(0, 108, 1), 1);
    // Only the two writes are logged. The pressure that the mode computes into 3.16 does not add
    // code 138, which a direct write of 3.16 logs.
    EXPECT_EQ(Codes(Events()), (std::vector<uint16_t>{861, 860}));
    float p = 0;
    ASSERT_TRUE(AtmosphericPressureAt(5280.0f, &p));
    EXPECT_FLOAT_EQ(Reg<float>(3, 16), p);
    // Answered with the full 4 bytes although the value is dropped, so a host cannot tell from the
    // answer that the register is locked.
    EXPECT_EQ(SetReg<float>(3, 16, 14.0f), 4);
    EXPECT_FLOAT_EQ(Reg<float>(3, 16), p) << "ignored while the mode is on";
    // With the mode on, a new elevation recomputes 3.16 within the write itself; elevation 0 gives
    // the sea-level value.
    ASSERT_EQ(SetReg<float>(3, 123, 0.0f), 4);
    EXPECT_NEAR(Reg<float>(3, 16), 14.696f, 1e-4f);
}

TEST_F(TubeRegisterMapTest, AVolumePerPulseChangeClearsItsOutputsAccumulation)
{
    Start();
    TestTube* t = Tube();
    // Different amounts for the two outputs, so that clearing the wrong one, or both, would show.
    t->State().output[0].accumulatedVolume = 3.0f;
    t->State().output[1].accumulatedVolume = 4.0f;
    // A negative volume is answered but not taken, and the accumulation has to survive it: only a
    // real change of 3.69 may clear 3.85. Output 2, read at 3.86, keeps its 4.0 throughout.
    EXPECT_EQ(SetReg<float>(3, 69, -2.0f), 4);
    EXPECT_FLOAT_EQ(Reg<float>(3, 85), 3.0f) << "ignored";
    EXPECT_EQ(SetReg<float>(3, 69, 2.0f), 4);
    EXPECT_FLOAT_EQ(Reg<float>(3, 85), 0.0f);
    EXPECT_FLOAT_EQ(Reg<float>(3, 86), 4.0f);
}

TEST_F(TubeRegisterMapTest, ReferencesAreStoredAndLoggedWhenTheyChange)
{
    Start();
    Events();
    const Register a{2, 4, 1}, b{2, 4, 2};
    struct Ref {
        uint16_t index;
        uint16_t code;
    };
    // Index and event code of each reference that can be written; 5 to 8 share code 345.
    for (const Ref r : {Ref{0, 341}, Ref{2, 343}, Ref{4, 344}, Ref{5, 345}, Ref{6, 345}, Ref{7, 345}, Ref{8, 345},
                        Ref{9, 709}}) {
        EXPECT_EQ(SetReg<Register>(4, r.index, a), 4) << r.index;
        // The same reference a second time is answered with 4 again but must not log, which is why
        // exactly one code is expected after two writes.
        EXPECT_EQ(SetReg<Register>(4, r.index, a), 4) << r.index;
        EXPECT_EQ(Codes(Events()), std::vector<uint16_t>{r.code}) << r.index;
        EXPECT_EQ(Reg<Register>(4, r.index), a) << r.index;
    }
    // b differs from the reference used above, so these are real changes that are refused, and the
    // refusals leave no event either.
    for (uint16_t index : {1, 3, 10})
        EXPECT_EQ(SetReg<Register>(4, index, b), 0) << index;
    EXPECT_TRUE(Events().empty());
}

TEST_F(TubeRegisterMapTest, TextsOfArrayFive)
{
    Start();
    EXPECT_EQ(Text(5, 14), "K5 Liquid");
    EXPECT_EQ(Text(5, 20), "Unknown");
    EXPECT_EQ(Text(5, 12), "API 21.1 Phase 1");
    char buf[65] = {};
    // The answer counts the terminating NUL: 18 characters and 1 make 19, not the full 65 bytes of
    // the field.
    EXPECT_EQ(AppRegisterGet(kSlot, 5, 33, buf, sizeof buf), 19) << "with its terminator";
    EXPECT_STREQ(buf, "Measurement Canada");
    EXPECT_EQ(Text(5, 3), "\\TTube-1\\Chart\\");
    char text[65] = {};
    std::strcpy(text, "a note");
    // A text is written as its whole 65-byte field, and the answer is 65 however short the text
    // is.
    EXPECT_EQ(AppRegisterSet(kSlot, 5, 5, text, sizeof text, RegOrigin::Host), 65);
    EXPECT_EQ(Text(5, 5), "a note");
    std::strcpy(text, "stn 9");
    EXPECT_EQ(AppRegisterSet(kSlot, 5, 39, text, sizeof text, RegOrigin::Host), 65);
    // 5.39 is stored in capitals and padded with blanks to ten characters: the 5 of "stn 9" and 5
    // blanks. 5.5 above keeps its text as written.
    EXPECT_EQ(Text(5, 39), "STN 9     ");
    EXPECT_EQ(AppRegisterSet(kSlot, 5, 1, text, sizeof text, RegOrigin::Host), 0) << "read only";
    EXPECT_EQ(AppRegisterSet(kSlot, 5, 14, text, sizeof text, RegOrigin::Host), 0);
}

// Writing 0 has to trigger these commands just as 1 would: the write itself is the command, not
// its value.
TEST_F(TubeRegisterMapTest, CommandsAndRequestsAnswerWhateverTheValue)
{
    Start();
    Events();
    TestTube* t = Tube();
    EXPECT_EQ(SetReg<uint8_t>(0, 1, 0), 1);
    EXPECT_EQ(t->State().resetRequest, 1);
    EXPECT_EQ(t->State().closeRequest, 1);
    // A step and a drain after each of the first two commands keep their events out of the check
    // on 0.51, which expects code 148 alone.
    Step();
    Events();
    EXPECT_EQ(SetReg<uint8_t>(0, 2, 0), 1);
    EXPECT_EQ(t->State().request02, 1);
    Step();
    Events();
    EXPECT_EQ(SetReg<uint8_t>(0, 51, 0), 1);
    EXPECT_EQ(Reg<uint16_t>(1, 12), 100);
    EXPECT_EQ(Codes(Events()), (std::vector<uint16_t>{148}));
    // 0.65 writes the class's command register, which this class lacks.
    EXPECT_EQ(SetReg<uint8_t>(0, 65, 1), 0);
    // 3.67 cannot be read back, so the value is looked for in event 50, which carries it as both
    // the old and the new value.
    EXPECT_EQ(SetReg<float>(3, 67, 7.5f), 4);
    const auto ev = Events();
    ASSERT_EQ(Codes(ev), (std::vector<uint16_t>{50}));
    EXPECT_FLOAT_EQ(Old<float>(ev[0]), 7.5f);
    EXPECT_FLOAT_EQ(New<float>(ev[0]), 7.5f);
}

TEST_F(TubeRegisterMapTest, AnAnalysisDownloadWritesTheAnalysisRegistersEachWithItsEvent)
{
    Start();
    Events();
    // 3 leading bytes and 23 floats of 4 bytes make the 95 bytes of the record.
    uint8_t rec[95] = {};
    rec[1] = 0;
    // Value i sits at byte 3 + 4 * i and goes to register 3.(19 + i): 1.0 at byte 3 to 3.19, 23.0
    // at byte 91 to 3.41. The values all differ, so a shift by one place would show at the ends.
    for (int i = 0; i < 23; ++i) {
        const float v = 1.0f + static_cast<float>(i);
        std::memcpy(rec + 3 + 4 * i, &v, 4);
    }
    EXPECT_EQ(Write(kSlot, 88, 0, rec, sizeof rec, RegOrigin::Host), 95);
    EXPECT_FLOAT_EQ(Reg<float>(3, 19), 1.0f);
    EXPECT_FLOAT_EQ(Reg<float>(3, 41), 23.0f);
    const auto codes = Codes(Events());
    // One event for each float, in the order of the record, so the first and last codes belong to
    // 3.19 and 3.41.
    EXPECT_EQ(codes.size(), 23u);
    EXPECT_EQ(codes.front(), 85);
    EXPECT_EQ(codes.back(), 144);
    rec[1] = 3;
    EXPECT_EQ(Write(kSlot, 88, 0, rec, sizeof rec, RegOrigin::Host), 0) << "the approval form";
    // Put back to the accepted form, so that the next refusal comes from the missing byte alone.
    rec[1] = 0;
    EXPECT_EQ(Write(kSlot, 88, 0, rec, 94, RegOrigin::Host), 0) << "short";
}

// Each output has two bytes in the record, one for level 0 and one for level 1: cmd[3] and cmd[4]
// for output 1, with cmd[9] as the level 0 byte of output 2. A 1 asks for that level.
TEST_F(TubeRegisterMapTest, ACommandRecordRequestsClosesMethodsAndFreeOutputLevels)
{
    Start();
    Events();
    TestTube* t = Tube();
    uint8_t cmd[11] = {};
    cmd[1] = 1;
    cmd[4] = 1;   // output 1 level 1 (no register drives it)
    cmd[5] = 1;   // totals reset
    cmd[7] = 1;   // counter
    cmd[9] = 1;   // output 2 level 0
    // Output 2 starts at level 1, so that the 0 read from 0.48 afterwards proves that the record
    // switched it.
    t->State().output[1].previousLevel = 1;
    EXPECT_EQ(Write(kSlot, 89, 0, cmd, sizeof cmd, RegOrigin::Host), 11);
    EXPECT_EQ(t->State().resetRequest, 1);
    EXPECT_EQ(Reg<uint16_t>(1, 12), 100);
    EXPECT_EQ(Reg<uint8_t>(0, 45), 1);
    EXPECT_EQ(Reg<uint8_t>(0, 48), 0);
    // An output a register drives keeps its level.
    const Register out{2, 4, 1};
    // 4.5 names the register that drives output 1. From here on the record's request for level 0
    // is still answered with 11 bytes, but 0.45 stays at 1.
    ASSERT_EQ(SetReg<Register>(4, 5, out), 4);
    cmd[4] = 0;
    cmd[3] = 1;
    EXPECT_EQ(Write(kSlot, 89, 0, cmd, sizeof cmd, RegOrigin::Host), 11);
    EXPECT_EQ(Reg<uint8_t>(0, 45), 1);
    // Byte 1 selects the form of the record: 1 is taken and 2 is refused. The layout record below
    // works the same way with 3 and 2.
    cmd[1] = 2;
    EXPECT_EQ(Write(kSlot, 89, 0, cmd, sizeof cmd, RegOrigin::Host), 0);
    EXPECT_EQ(Write(kSlot, 89, 0, cmd, 10, RegOrigin::Host), 0);
    // The layout record is taken without effect.
    uint8_t layout[34] = {};
    layout[1] = 3;
    EXPECT_EQ(Write(kSlot, 91, 0, layout, sizeof layout, RegOrigin::Host), 34);
    layout[1] = 2;
    EXPECT_EQ(Write(kSlot, 91, 0, layout, sizeof layout, RegOrigin::Host), 0);
}

TEST_F(TubeRegisterMapTest, HostsReachNoRegisterThatCarriesAnAddress)
{
    Start();
    // 82 bytes is the size of array 253 and more than the 12 and 17 of arrays 254 and 255, so the
    // reads are not refused for want of room.
    uint8_t buf[82] = {};
    EXPECT_EQ(Write(kSlot, 253, 2, buf, sizeof buf, RegOrigin::Host), 0);
    EXPECT_EQ(AppRegisterGet(kSlot, 253, 0, buf, sizeof buf, RegOrigin::Host), 0);
    EXPECT_EQ(AppRegisterGet(kSlot, 254, 83, buf, sizeof buf, RegOrigin::Host), 0);
    EXPECT_EQ(AppRegisterGet(kSlot, 255, 0, buf, sizeof buf, RegOrigin::Host), 0);
    EXPECT_EQ(Write(kSlot, 40, 0, buf, sizeof(TubeCalRef), RegOrigin::Host), 0);
    EXPECT_EQ(Write(kSlot, 199, 0, buf, sizeof(TubeEventList), RegOrigin::Host), 0);
}

// ---- A class with its own array and an extended map of array 0 ----------------------------------------

class MappedTube : public TestTube {
public:
    using TestTube::TestTube;

    // Doubles the value and leaves storing and logging to the base handler with the same entry:
    // 1.25 written to 7.0 is stored as 2.5 under that entry's code, 400.
    int SetScaled(const TubeRegEntry& e, const void* in, const RegAccess& a)
    {
        ++classWrites;
        float v;
        // The value arrives as raw bytes, so it is copied out instead of being read through a cast
        // pointer.
        std::memcpy(&v, in, 4);
        v *= 2.0f;
        return SetFloatRegister(e, &v, a);
    }
    // Ignores its entry and always answers block[0]; that is why the entry for 7.2 needs no field,
    // and why 7.2 follows whatever is written to 7.0.
    int GetFirst(const TubeRegEntry&, void* out, const RegAccess& a) { return RegPutValue(out, a, block[0]); }

    // Returns a pointer and a count into vectors that must outlive the call, hence the statics.
    // They are built once and shared by all objects of the class, so the entries hold only
    // handlers, codes and offsets and no object's addresses.
    TubeRegMap GetRegisterMap(uint8_t array) override
    {
        // The last number of an entry is a byte offset that FieldAddress resolves: 0 is block[0],
        // 4 is block[1]. A null write handler makes 7.2 read only.
        static const std::vector<TubeRegEntry> map7 = {
            TubeEntry(TubeWriteFn(&MappedTube::SetScaled), &CtubeApp::GetFloatRegister, 400, kFieldClass, 0),
            TubeEntry(&CtubeApp::SetNonNegativeFloatRegister, &CtubeApp::GetFloatRegister, 401, kFieldClass, 4),
            TubeEntry(nullptr, TubeReadFn(&MappedTube::GetFirst), 0, kFieldNone, 0),
        };
        // Copies the base's entries and adds one behind them, so the base's indexes stay as they
        // are and the new register becomes 0.158. The base map comes from the free function;
        // calling this override here would enter the initialisation of map0 again.
        static const std::vector<TubeRegEntry> map0 = [] {
            const TubeRegMap base = GetTubeBaseRegisterMap(0);
            std::vector<TubeRegEntry> m(base.entries, base.entries + base.count);
            m.push_back(TubeEntry(&CtubeApp::SetU8Register, &CtubeApp::GetU8Register, 402, kFieldClass, 8));
            return m;
        }();
        if (array == 7)
            return {map7.data(), static_cast<uint16_t>(map7.size())};
        if (array == 0)
            return {map0.data(), static_cast<uint16_t>(map0.size())};
        return CtubeApp::GetRegisterMap(array);
    }
    // Type and size are asked for separately from the map, so a class that adds an array has to
    // answer here and in RegisterSize as well.
    int RegisterType(uint8_t array, uint16_t index) override
    {
        return array == 7 ? RegTypeFLOAT : CtubeApp::RegisterType(array, index);
    }
    int RegisterSize(uint8_t array, uint16_t index) override
    {
        return array == 7 ? 4 : CtubeApp::RegisterSize(array, index);
    }
    // Turns a field base and byte offset into an address in this object. Offsets from 16 on and
    // other bases give null.
    uint8_t* FieldAddress(uint8_t b, uint16_t offset) override
    {
        return b == kFieldClass && offset < sizeof block ? reinterpret_cast<uint8_t*>(block) + offset : nullptr;
    }

    // 16 bytes shared by the added registers: 7.0 uses bytes 0 to 3, 7.1 bytes 4 to 7, and 0.158
    // byte 8.
    float block[4] = {};
    // Shows that the dispatch went through SetScaled and not straight to the base handler.
    int classWrites = 0;
};

TEST_F(TubeRegisterMapTest, AClassAddsAnArrayAndExtendsTheBaseMapWithItsOwnHandlers)
{
    // Has to come before Start(), which creates the runs; the cast further down confirms that the
    // table built this class.
    RegisterAppClass(4, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
        return new MappedTube(slot, row, options);
    });
    Start();
    auto* m = dynamic_cast<MappedTube*>(Tube());
    ASSERT_NE(m, nullptr);
    Events();
    EXPECT_EQ(AppRegisterGetType(kSlot, 7), RegTypeFLOAT);
    EXPECT_EQ(SetReg<float>(7, 0, 1.25f), 4);
    EXPECT_EQ(m->classWrites, 1);
    EXPECT_FLOAT_EQ(Reg<float>(7, 0), 2.5f);
    EXPECT_FLOAT_EQ(Reg<float>(7, 2), 2.5f) << "the class's read handler";
    // The base handler ignores a negative value but answers 4, so block[1] keeps its initial 0.
    EXPECT_EQ(SetReg<float>(7, 1, -1.0f), 4);
    EXPECT_FLOAT_EQ(m->block[1], 0.0f) << "the base's rule on the class's field";
    EXPECT_EQ(SetReg<float>(7, 2, 1.0f), 0) << "read only";
    EXPECT_EQ(SetReg<float>(7, 3, 1.0f), 0) << "past the class's map";
    // Array 0: the base's entries, then the class's.
    EXPECT_EQ(SetReg<uint8_t>(0, 0, 2), 1);
    EXPECT_EQ(SetReg<uint8_t>(0, 158, 9), 1);
    EXPECT_EQ(Reg<uint8_t>(0, 158), 9);
    // In the order of the writes: 7.0, 0.0, 0.158. Code 401 is missing because the -1 for 7.1 was
    // ignored, and the two refused writes logged nothing.
    EXPECT_EQ(Codes(Events()), (std::vector<uint16_t>{400, 5, 402}));
}

}  // namespace
