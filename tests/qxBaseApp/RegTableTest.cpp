/*
 * Checks two kinds of register tables. In the first, a row gives the type and flags of a whole
 * array, and RegArrayGet and RegArraySet move values between the caller's buffer and a field
 * passed in with the row. In the second, a row holds pointers to an app's own read and write
 * methods, which RegTableGet and RegTableSet call. Both answer the number of bytes handled and 0
 * for a refusal, and a refusal must leave the target as it was.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "qxBaseApp/RegTable.h"

namespace {

// The gap between arrays 2 and 7 is used by the tests as an array that does not exist.
constexpr RegArrayRow kRows[] = {
    {0, RegTypeSTRING},
    {1, RegTypeUCHAR},
    {2, RegTypeFLOAT, kRegReadOnly},
    {7, RegTypeREGISTER, kRegWritable | kRegUnmarked},
};
constexpr RegArrayTable kTable = MakeRegArrayTable(kRows);

// A missing array has its own invalid type and the width 0, so it cannot be taken for type code 0.
TEST(RegTable, ArraysGiveTheirTypeAndWidth)
{
    EXPECT_EQ(kTable.Type(0), RegTypeSTRING);
    EXPECT_EQ(kTable.Size(0), 65u);
    EXPECT_EQ(kTable.Type(1), RegTypeUCHAR);
    EXPECT_EQ(kTable.Size(1), 1u);
    EXPECT_EQ(kTable.Size(7), 4u);
    EXPECT_EQ(kTable.Type(3), RegTypeInvalid);
    EXPECT_EQ(kTable.Size(3), 0u);
    EXPECT_FALSE(kTable.Has(3));
}

TEST(RegTable, AReadCopiesTheFieldAndATextIsPaddedTo65)
{
    char field[65];
    std::memset(field, 'x', sizeof field);
    std::memcpy(field, "abc", 4);
    unsigned char out[65];
    // The filler differs from 0, so the loop below proves that the read itself cleared the bytes
    // behind the text.
    std::memset(out, 0xEE, sizeof out);
    ASSERT_EQ(RegArrayGet(*kTable.Find(0), field, out, RegAccess(65)), 65);
    EXPECT_STREQ(reinterpret_cast<char*>(out), "abc");
    for (int i = 3; i < 65; ++i)
        EXPECT_EQ(out[i], 0) << i;

    // A text of 64 characters without its NUL still ends in the area.
    std::memset(field, 'y', sizeof field);
    ASSERT_EQ(RegArrayGet(*kTable.Find(0), field, out, RegAccess(65)), 65);
    EXPECT_EQ(out[63], 'y');
    EXPECT_EQ(out[64], 0);

    const float f = 2.5f;
    float got = 0;
    EXPECT_EQ(RegArrayGet(*kTable.Find(2), &f, &got, RegAccess(4)), 4);
    EXPECT_EQ(got, 2.5f);
}

TEST(RegTable, AReadRefusedStoresNothing)
{
    const uint8_t v = 9;
    uint8_t out[65] = {};
    EXPECT_EQ(RegArrayGet(*kTable.Find(1), nullptr, out, RegAccess(1)), 0);  // no such register
    EXPECT_EQ(RegArrayGet(*kTable.Find(1), &v, nullptr, RegAccess(1)), 0);
    // One byte less than the 65 of a text register is refused outright, not filled with a
    // shortened text.
    EXPECT_EQ(RegArrayGet(*kTable.Find(0), "abc", out, RegAccess(64)), 0);  // short buffer
    EXPECT_EQ(out[0], 0);
}

TEST(RegTable, AWriteStoresAndTellsAChange)
{
    uint8_t field = 3;
    // Starts as true, so the first check shows that a write of an equal value sets it to false.
    bool changed = true;
    const uint8_t same = 3, other = 4;
    EXPECT_EQ(RegArraySet(*kTable.Find(1), &field, 1, &same, RegAccess(1), &changed), 1);
    EXPECT_FALSE(changed);
    EXPECT_EQ(RegArraySet(*kTable.Find(1), &field, 1, &other, RegAccess(1), &changed), 1);
    EXPECT_TRUE(changed);
    EXPECT_EQ(field, 4);

    Register r{};
    const Register in{3, 4, 5};
    EXPECT_EQ(RegArraySet(*kTable.Find(7), &r, sizeof r, &in, RegAccess(4), &changed), 4);
    EXPECT_TRUE(r == in);
}

TEST(RegTable, ATextWriteTakes64CharactersAndClearsTheRest)
{
    char field[65];
    std::memset(field, 'x', sizeof field);
    char in[65];
    // All 65 bytes are z, but only 64 are taken and the last byte of the field becomes the
    // terminator.
    std::memset(in, 'z', sizeof in);  // no NUL
    bool changed = false;
    ASSERT_EQ(RegArraySet(*kTable.Find(0), field, sizeof field, in, RegAccess(65), &changed), 65);
    EXPECT_TRUE(changed);
    EXPECT_EQ(field[63], 'z');
    EXPECT_EQ(field[64], 0);
    // The shorter text must also remove the z characters left from the write before.
    ASSERT_EQ(RegArraySet(*kTable.Find(0), field, sizeof field, "ab", RegAccess(65), &changed), 65);
    EXPECT_STREQ(field, "ab");
    for (int i = 2; i < 65; ++i)
        EXPECT_EQ(field[i], 0) << i;
}

TEST(RegTable, AWriteRefusedChangesNothing)
{
    float field = 1.0f;
    const float v = 2.0f;
    bool changed = false;
    EXPECT_EQ(RegArraySet(*kTable.Find(2), &field, 4, &v, RegAccess(4), &changed), 0);  // read only
    EXPECT_EQ(field, 1.0f);
    uint8_t b = 1;
    const uint8_t nb = 2;
    EXPECT_EQ(RegArraySet(*kTable.Find(1), nullptr, 1, &nb, RegAccess(1), &changed), 0);  // no field
    EXPECT_EQ(RegArraySet(*kTable.Find(1), &b, 1, nullptr, RegAccess(1), &changed), 0);
    // The value has 0 bytes where the register needs 1.
    EXPECT_EQ(RegArraySet(*kTable.Find(1), &b, 1, &nb, RegAccess(0), &changed), 0);  // short value
    Register r{};
    const Register in{1, 2, 3};
    // The field offers 2 bytes for a register of 4, so writing would run past its end.
    EXPECT_EQ(RegArraySet(*kTable.Find(7), &r, 2, &in, RegAccess(4), &changed), 0);  // field too small
    EXPECT_EQ(b, 1);
    EXPECT_TRUE(r == Register{});
}

// A row table with the app's own handlers: the dispatch the meter runs use.
struct App {
    int value = 7;
    // Adds the row's argument, so one handler can serve several rows: 7 + 1 gives 8 for row 0.
    int Read(const RegRow<App>& e, void* out, const RegAccess& a) { return RegPutValue(out, a, value + e.arg); }
    // Also uses the argument: writing 10 through row 0 stores 11.
    int Write(const RegRow<App>& e, const void* in, const RegAccess&)
    {
        value = ValueAt<int>(in) + e.arg;
        return 4;
    }
};

TEST(RegTable, RowsCallTheirHandlers)
{
    // Row 1 has no write handler and row 2 has none at all.
    RegRow<App> rows[3];
    rows[0].read = &App::Read;
    rows[0].write = &App::Write;
    rows[0].arg = 1;
    rows[1].read = &App::Read;  // read only
    // The count is 2 although the array has 3 rows, so row 2 lies outside the table and a lookup
    // gives null.
    const RegTable<App> table{rows, 2};
    App app;
    int got = 0;
    EXPECT_EQ(RegTableGet(app, table.Row(0), &got, RegAccess(4)), 4);
    EXPECT_EQ(got, 8);
    const int in = 10;
    EXPECT_EQ(RegTableSet(app, table.Row(0), &in, RegAccess(4)), 4);
    EXPECT_EQ(app.value, 11);
    EXPECT_EQ(RegTableSet(app, table.Row(1), &in, RegAccess(4)), 0);
    EXPECT_EQ(app.value, 11);
    EXPECT_EQ(table.Row(2), nullptr);  // past the table
    EXPECT_EQ(RegTableGet(app, table.Row(2), &got, RegAccess(4)), 0);
}

}  // namespace
