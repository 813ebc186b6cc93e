// Slot codes to stream elements, the C6+ splits and the limit test of the
// gas-analyser master, and the change test of a kind-2 stream's time.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "commApp/thermsApp/ThermsAnalysis.h"

namespace {

// Maximum and minimum in pairs: components 0 to 101, gravity 0 to 1.1, heating value 0 to 2000.
// The violation lines print each pair the other way round, minimum first.
const float kLimits[6] = {101.0f, 0.0f, 1.1f, 0.0f, 2000.0f, 0.0f};

struct Slot {
    uint16_t code;
    float value;
};

// One slot layout and the elements it must end in. Elements left out of expect are not compared,
// but they still have to pass the limit test.
struct MapCase {
    const char* what;
    std::vector<Slot> slots;                         // slots 0.. in order
    std::vector<std::pair<int, uint16_t>> overrides; // slot, override
    bool secondSet;
    bool userSplit;
    std::vector<float> pct;                          // NC6..NC10
    std::vector<std::pair<int, float>> expect;       // element, value after the limit test
};

// The fixed split gives NC7 0.3 * 0.3534 = 0.10602 and NC8 0.3 * 0.17194 = 0.051582. With codes
// for all three, NC9 is 1.0 - 0.4 - 0.3 - 0.2 = 0.1. A user split outranks a reported NC6: 50 % of
// 0.1 gives 0.05, and the 0.7 of code 39 is dropped.
const MapCase kMapCases[] = {
    {"C6+ code 8 then NC6 code 39: NC6 from 39, NC7/NC8 split, no NC9", {{8, 0.3f}, {39, 0.1f}}, {}, false, false, {},
     {{kElC6Plus, 0.3f}, {kElNC6, 0.1f}, {kElNC7, 0.3f * 0.3534f}, {kElNC8, 0.3f * 0.17194f}, {kElNC9, 0.0f}}},
    {"NC6 code 39 then C6+ code 8: the same", {{39, 0.1f}, {8, 0.3f}}, {}, false, false, {},
     {{kElC6Plus, 0.3f}, {kElNC6, 0.1f}, {kElNC7, 0.3f * 0.3534f}, {kElNC8, 0.3f * 0.17194f}, {kElNC9, 0.0f}}},
    {"all of C6+, NC6-8 by codes: NC9 is the rest", {{10, 1.0f}, {39, 0.4f}, {45, 0.3f}, {20, 0.2f}}, {}, false,
     false, {}, {{kElNC6, 0.4f}, {kElNC7, 0.3f}, {kElNC8, 0.2f}, {kElNC9, 0.1f}}},
    {"user split 50/30/20 of C6+ 0.1", {{9, 0.1f}, {39, 0.7f}}, {}, false, true, {50, 30, 20, 0, 0},
     {{kElC6Plus, 0.1f}, {kElNC6, 0.05f}, {kElNC7, 0.03f}, {kElNC8, 0.02f}, {kElNC9, 0.0f}, {kElNC10, 0.0f}}},
    {"Air 0.5 replaces the reported N2", {{14, 0.9f}, {26, 0.5f}}, {}, false, false, {},
     {{kElN2, 0.5f}, {kElAir, 0.5f}}},
    {"NEOC5 goes into IC5", {{5, 0.3f}, {7, 0.2f}}, {}, false, false, {}, {{kElIC5, 0.5f}, {kElNeoC5, 0.2f}}},
    {"code 255 and override 255 skip, an override replaces the code", {{255, 5.0f}, {0, 6.0f}, {1, 7.0f}},
     {{1, 14}, {2, 255}}, false, false, {}, {{kElC1, 0.0f}, {kElN2, 6.0f}, {kElC2, 0.0f}}},
    {"the second code set takes codes 16-31", {{0, 0.0f}}, {}, true, false, {}, {{kElC2, 1.5f}}},
    {"codes above 67 and unknown codes are skipped", {{68, 3.0f}, {30, 4.0f}, {2, 9.0f}}, {}, false, false, {},
     {{kElC3, 9.0f}}},
};

TEST(ThermsMapComponents, SlotCodesToElements)
{
    for (const MapCase& c : kMapCases) {
        uint16_t status[60] = {};
        float values[40] = {};
        uint16_t overrides[32] = {};
        // 255 marks a slot as unused. A zeroed word would not do, because code 0 is a real
        // component, C1.
        for (uint16_t& s : status)
            s = 255;
        for (size_t i = 0; i < c.slots.size(); ++i) {
            status[i] = c.slots[i].code;
            values[i] = c.slots[i].value;
        }
        // The second set shares the value of slot 0, so 1.5 must land in C2 through word 16, while
        // code 0 in word 0 is passed over.
        if (c.secondSet) {
            status[16] = 1;  // slot 0 of the second set: C2
            values[0] = 1.5f;
        }
        for (auto [slot, ov] : c.overrides)
            overrides[slot] = ov;
        ThermsSlots in;
        in.status = status;
        in.values = values;
        in.overrides = overrides;
        in.secondCodeSet = c.secondSet;
        in.userSplit = c.userSplit;
        for (size_t k = 0; k < c.pct.size(); ++k)
            in.splitPct[k] = c.pct[k];
        float work[kThermsElements] = {};
        ThermsMapComponents(in, work);
        std::vector<std::string> lines;
        // The elements are compared only after this call. The message tests for an empty vector
        // first, since lines[0] of an empty one is undefined.
        EXPECT_FALSE(ThermsCheckAnalysis(work, kLimits, &lines)) << c.what << ": " << (lines.empty() ? "" : lines[0]);
        for (auto [element, value] : c.expect)
            EXPECT_NEAR(work[element], value, 1e-6) << c.what << ", element " << element;
    }
}

// An empty list of lines means that the check must return false.
struct LimitCase {
    const char* what;
    int element;
    float value;
    std::vector<std::string> lines;
};

// NaN compares false with both limits, so a plain "above maximum or below minimum" test would let
// it pass; this case requires it to be reported.
const LimitCase kLimitCases[] = {
    {"C1 above the component maximum", kElC1, 101.5f,
     {"Component 5 (C1) limit violation: 101.5000 (0.0000,101.0000)"}},
    {"gravity above its maximum", kElGF, 1.2f, {"Component 24 (GF) limit violation: 1.2000 (0.0000,1.1000)"}},
    {"heating value below its minimum", kElBTU, -3.0f,
     {"Component 23 (BTU) limit violation: -3.0000 (0.0000,2000.0000)"}},
    {"a value that is no number", kElCO2, NAN, {"Component 1 (CO2) limit violation: nan (0.0000,101.0000)"}},
    {"an element past AR is not tested", 30, 500.0f, {}},
};

TEST(ThermsCheckAnalysis, LimitViolationsAreLoggedLineByLine)
{
    // All other elements stay 0, which lies within each range, so only the element under test can
    // add a line.
    for (const LimitCase& c : kLimitCases) {
        float work[kThermsElements] = {};
        work[c.element] = c.value;
        std::vector<std::string> lines;
        EXPECT_EQ(ThermsCheckAnalysis(work, kLimits, &lines), !c.lines.empty()) << c.what;
        EXPECT_EQ(lines, c.lines) << c.what;
    }
    // Every element is tested: two violations, two lines.
    float work[kThermsElements] = {};
    // 200 is above 101 and -1.5 is below 0, so one element breaks each side of the component
    // range.
    work[kElC1] = 200.0f;
    work[kElC2] = -1.5f;
    std::vector<std::string> lines;
    EXPECT_TRUE(ThermsCheckAnalysis(work, kLimits, &lines));
    EXPECT_EQ(lines.size(), 2u);
}

// The first value gives three pieces and the second two, cut from the printed text:
// "123456.000000" gives 12, 34, 56. For 5 the first piece is "5.", which reads as 5, and the next
// two are "00".
TEST(ThermsTimePieces, TwoCharacterPiecesOfTheFirstTwoValues)
{
    int p[5];
    ThermsTimePieces(123456.0f, 7890.0f, p);
    EXPECT_EQ(std::vector<int>(p, p + 5), (std::vector<int>{12, 34, 56, 78, 90}));
    ThermsTimePieces(5.0f, 0.0f, p);  // "5.000000", "0.000000"
    EXPECT_EQ(std::vector<int>(p, p + 5), (std::vector<int>{5, 0, 0, 0, 0}));
}

}  // namespace
