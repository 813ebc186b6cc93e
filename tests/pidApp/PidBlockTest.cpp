// The PID loop block: defaults, the velocity-form step and its stored form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "pidApp/PidBlock.h"
#include "qxFile/qxFile.h"
#include "support/TempRoot.h"

namespace qx::test {
namespace {

// One call of PidBlockStep: the first three fields are its arguments, and the last three are what
// the block must contain afterwards.
struct Step {
    bool hold;
    float pv;
    float tracking;
    float setPointBefore;  // NaN: leave the working set point
    float output;
    float lastError;
    float filtered;
};

struct StepCase {
    const char* name;
    float scale, proportional, integral, derivative, filter;
    // With 0 the output accumulates from step to step; with 1 it is the change of this step alone,
    // so it falls back to 0 when the error stops moving.
    uint32_t form;
    std::vector<Step> steps;
};

// Zero and negative numbers are valid set points, so only NaN can mean "no change". It is unequal
// even to itself, hence the isnan test where it is read.
constexpr float kKeep = __builtin_nanf("");

TEST(PidBlock, AFreshBlockHasItsDefaults)
{
    PidBlock b;
    // Fills the block with garbage first, so that a field which PidBlockInit forgets does not pass
    // as 0 by luck.
    std::memset(&b, 0x5A, sizeof b);
    PidBlockInit(b);
    EXPECT_FLOAT_EQ(b.scale, 0.0001f);
    EXPECT_FLOAT_EQ(b.proportional, 0.5f);
    EXPECT_FLOAT_EQ(b.filter, 1.0f);
    EXPECT_FLOAT_EQ(b.interval, 1.0f);
    EXPECT_EQ(b.integral, 0.0f);
    EXPECT_EQ(b.derivative, 0.0f);
    EXPECT_EQ(b.initialised, 0);
    // A header of 12 bytes and a body of 40.
    EXPECT_EQ(PidBlockStoredSize(), 52u);
    EXPECT_EQ(PidBlockSign(b), 1);
    b.scale = -1;
    EXPECT_EQ(PidBlockSign(b), -1);
}

TEST(PidBlock, StepsFollowTheVelocityForm)
{
    // A step adds scale * proportional * (error - last error), then scale * error / integral, then
    // (tracking - output) / (integral * proportional). In the last step of the first case that is
    // 0 + 1.6 - 2.31, from 71.55 to 70.84. The derivative adds its factor times the change of the
    // filtered value, which moves by 1 / filter of its distance to the raw change: 39.85 / 4 =
    // 9.9625, so 39.85 + 2 * 9.9625 = 59.775.
    const std::vector<StepCase> cases = {
        {"integral with external reset", 2, 0.5f, 10, 0, 1, 0,
         {{true, 10, 50, kKeep, 50, -9.95f, 0},
          {false, 10, 50, 20, 71.95f, 10, 19.95f},
          {false, 12, 71.95f, kKeep, 71.55f, 8, -2},
          {false, 12, 60, kKeep, 70.84f, 8, 0}}},
        {"filtered derivative", 1, 1, 0, 2, 4, 0,
         {{true, 30, 0, kKeep, 0, -29.85f, 0},
          {false, 30, 0, 40, 59.775f, 10, 9.9625f},
          {false, 35, 59.775f, kKeep, 47.29375f, 5, 6.221875f}}},
        {"reverse action, incremental output", -1, 1, 0, 0, 1, 1,
         {{true, 100, 0, kKeep, 0, -99.5f, 0},
          {false, 95, 0, 100, -104.5f, 5, 104.5f},
          {false, 95, 0, kKeep, 0, 5, 0}}},
        {"derivative filter 0: the raw change", 1, 1, 0, 1, 0, 0,
         {{true, 10, 0, kKeep, 0, -9.95f, 0}, {false, 10, 0, 12, 2 * 11.95f, 2, 11.95f}}},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.name);
        PidBlock b;
        PidBlockInit(b);
        b.scale = c.scale;
        b.proportional = c.proportional;
        b.integral = c.integral;
        b.derivative = c.derivative;
        b.filter = c.filter;
        b.form = c.form;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& s = c.steps[i];
            if (!__builtin_isnan(s.setPointBefore))
                b.setPoint = s.setPointBefore;
            PidBlockStep(b, s.hold, s.pv, s.tracking);
            EXPECT_NEAR(b.output, s.output, 1e-4);
            EXPECT_NEAR(b.lastError, s.lastError, 1e-4);
            EXPECT_NEAR(b.filtered, s.filtered, 1e-4);
            EXPECT_EQ(b.lastPv, s.pv);
            if (s.hold) {
                // A hold step drags the set point along with the process value, so a loop released
                // from hold starts without an error.
                EXPECT_EQ(b.setPoint, s.pv);
            }
        }
    }
}

// A hold step stores 0.995 times the error as the previous one. Here set point and process value
// are both 10, which would store 0, and 0.00001 takes its place.
TEST(PidBlock, AHoldStepWithNoPreviousErrorKeepsATinyOne)
{
    PidBlock b;
    PidBlockInit(b);
    b.setPoint = 10;
    PidBlockStep(b, true, 10, 3);
    EXPECT_FLOAT_EQ(b.lastError, 0.00001f);
    EXPECT_EQ(b.output, 3.0f);
}

// The error of 11.5 - 10 = 1.5 lies inside the band of 2, and the factor 0 removes its
// proportional and integral parts. Only the pull towards the tracking value is left: (50 - 40) /
// (10 * 0.5) = 2, so 42 with integral and 40 without.
TEST(PidBlock, InsideTheDeadBandOnlyTheExternalResetMoves)
{
    for (const float integral : {0.0f, 10.0f}) {
        SCOPED_TRACE(integral);
        PidBlock b;
        PidBlockInit(b);
        b.scale = 1;
        b.deadBand = 2;
        b.deadBandFactor = 0;
        b.integral = integral;
        PidBlockStep(b, true, 10, 40);
        b.setPoint = 11.5f;
        PidBlockStep(b, false, 10, 50);
        // The reset term is not scaled by the gain.
        EXPECT_FLOAT_EQ(b.output, integral == 0 ? 40.0f : 40.0f + 10.0f * 1 / (10 * 0.5f));
        // The true error is remembered, not the one reduced by the band.
        EXPECT_FLOAT_EQ(b.lastError, 1.5f);
    }
}

TEST(PidBlock, AnIntervalBelowOneStepsAsOne)
{
    PidBlock a, b;
    PidBlockInit(a);
    a.scale = 1;
    a.integral = 10;
    // Copied after the tuning is set, so the two blocks differ in the interval alone.
    b = a;
    b.interval = 0;
    for (PidBlock* p : {&a, &b}) {
        PidBlockStep(*p, true, 10, 0);
        p->setPoint = 20;
        PidBlockStep(*p, false, 10, 0);
    }
    EXPECT_TRUE(std::isfinite(b.output));
    EXPECT_FLOAT_EQ(b.output, a.output);
}

// Supplies block files with hand-made headers. The two bytes in front make a refused read return
// to where it began, offset 2, and not merely to the start of the file. The caller closes the
// handle that Open returns.
class PidBlockFileTest : public TempRootTest {
protected:
    // A file of the given bytes; the handle is at offset 2 (behind a prefix).
    OSAL_FILE Open(const std::string& bytes)
    {
        root.write("/qxData/block.bin", "xx" + bytes);
        OSAL_FILE f = FileOpen("\\block.bin");
        EXPECT_TRUE(FileHandleValid(f));
        EXPECT_TRUE(FileSeek(f, 2, 0));
        return f;
    }
    // The layout is body size, tag and version, 4 bytes each. The tag's copy includes the
    // terminating zero of a three-letter string, so a shorter tag would be read past its end.
    static std::string Header(uint32_t body, const char* tag, uint32_t version)
    {
        std::string h(12, '\0');
        std::memcpy(&h[0], &body, 4);
        std::memcpy(&h[4], tag, 4);
        std::memcpy(&h[8], &version, 4);
        return h;
    }
    // Numbers the floats 100, 101 and so on, which makes a misplaced field recognisable; the set
    // point comes first and reads 100.
    static std::string Body(uint32_t n)
    {
        std::string b;
        for (uint32_t i = 0; i < n / 4; ++i) {
            const float v = 100.0f + static_cast<float>(i);
            b.append(reinterpret_cast<const char*>(&v), 4);
        }
        return b;
    }
};

TEST_F(PidBlockFileTest, HeadersAreTakenOrRefusedByTheirVersionAndBodySize)
{
    struct Case {
        const char* name;
        uint32_t body;
        const char* tag;
        uint32_t version;
        // The bytes really written, which may be fewer than the header's body size claims.
        uint32_t bodyBytes;
        bool accepted;
        // An accepted read consumes the whole stored body, even 48 bytes where the block takes 40,
        // so that whatever follows is read from the right place. A refused one goes back to 2.
        int64_t endAt;  // position after a read
    };
    const Case cases[] = {
        {"identical", 40, "PID", 1, 40, true, 2 + 52},
        {"newer, shorter body", 36, "PID", 2, 36, true, 2 + 12 + 36},
        {"older with a longer body", 44, "PID", 1, 44, false, 2},
        {"newer with a longer body", 44, "PID", 2, 44, false, 2},
        {"version 0 with a longer body, any tag", 48, "XYZ", 0, 48, true, 2 + 12 + 48},
        {"version 0 with a shorter body", 36, "PID", 0, 36, false, 2},
        {"wrong tag", 40, "PIX", 1, 40, false, 2},
        {"short body", 40, "PID", 1, 20, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OSAL_FILE f = Open(Header(c.body, c.tag, c.version) + Body(c.bodyBytes) + "tail");
        PidBlock b;
        PidBlockInit(b);
        b.deadBand = 77;  // marks an untouched block
        EXPECT_EQ(PidBlockIo(b, f, true), c.accepted ? 1 : 0);
        EXPECT_EQ(FileTell(f), c.endAt);
        if (c.accepted) {
            const uint32_t n = c.body < 40 ? c.body : 40;
            EXPECT_EQ(b.setPoint, 100.0f);
            // Bytes past the body keep their defaults (the interval at 32).
            if (n <= 32) {
                EXPECT_FLOAT_EQ(b.interval, 1.0f);
            }
            // The form occupies bytes 36 to 39, just behind this body, so it keeps its default.
            if (n == 36) {
                EXPECT_EQ(b.form, 0u);
            }
        } else if (std::string(c.name) != "short body") {
            EXPECT_EQ(b.deadBand, 77.0f);
        }
        FileClose(f);
    }
}

TEST_F(PidBlockFileTest, AStoredIntervalBelowOneLoadsAsOne)
{
    // NaN has its own row because it fails every ordered comparison, so a plain "below 1" test
    // would let it through.
    for (const float stored : {0.0f, 0.5f, -3.0f, __builtin_nanf("")}) {
        SCOPED_TRACE(stored);
        PidBlock w;
        PidBlockInit(w);
        w.interval = stored;
        uint8_t bytes[52];
        PidBlockEncode(w, bytes);
        OSAL_FILE f = Open(std::string(reinterpret_cast<char*>(bytes), sizeof bytes));
        PidBlock b;
        ASSERT_EQ(PidBlockIo(b, f, true), 1);
        EXPECT_EQ(b.interval, 1.0f);
        FileClose(f);
    }
}

TEST_F(PidBlockFileTest, AWrittenBlockReadsBackWithoutItsRunTime)
{
    root.write("/qxData/block.bin", "");
    OSAL_FILE f = FileOpen("\\block.bin");
    ASSERT_TRUE(FileHandleValid(f));
    PidBlock w;
    PidBlockInit(w);
    w.setPoint = 12;
    w.integral = 7;
    w.interval = 2.5f;
    w.output = 55;  // run time: not stored
    ASSERT_EQ(PidBlockIo(w, f, false), 1);
    EXPECT_EQ(FileTell(f), 52);
    ASSERT_TRUE(FileSeek(f, 0, 0));
    PidBlock r;
    ASSERT_EQ(PidBlockIo(r, f, true), 1);
    // The first 40 bytes of the struct are the stored fields in file order, so they can be
    // compared directly.
    EXPECT_EQ(std::memcmp(&r, &w, 40), 0);
    // The block r was never initialised by the test, so this 0 comes from the read itself, which
    // also resets the run-time fields.
    EXPECT_EQ(r.output, 0.0f);
    FileClose(f);
    const std::string bytes = root.read("/qxData/block.bin");
    ASSERT_EQ(bytes.size(), 52u);
    EXPECT_EQ(bytes.substr(0, 12), Header(40, "PID", 1));
}

}  // namespace
}  // namespace qx::test
