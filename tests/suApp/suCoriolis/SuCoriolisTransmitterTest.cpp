/*
 * Checks how register arrays map onto transmitter indexes, how repeated failures are thinned out,
 * and how a watch turns changed transmitter settings into log events. FakeInterface plays the
 * transmitter: its Reader serves a value map and its Logger collects events. The watch tests
 * change that map, move the counter at 101.5 where a filled watch should compare again, and call
 * Step.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "suApp/suCoriolis/SuCoriolisTransmitter.h"

using namespace sucor;

TEST(SuCoriolisTransmitter, BlockOffsetsOfTheInterfaceArrays)
{
    // The expected index is the array's base plus index: 110 starts at 90, so 110.7 gives 97. The
    // sum wraps at 16 bits, so 110.65535 gives 89. An array outside the map returns index
    // unchanged and clears known.
    struct Case {
        uint8_t array;
        uint16_t index;
        uint8_t meter;
        uint16_t expected;
        bool known;
    };
    const Case cases[] = {
        {110, 0, 2, 90, true},  {110, 7, 2, 97, true},   {108, 0, 2, 32, true}, {108, 5, 2, 37, true},
        {107, 1, 2, 9, true},   {109, 3, 2, 23, true},   {111, 4, 2, 6, true},  {112, 0, 2, 2, true},
        {113, 1, 2, 13, true},  {101, 5, 2, 5, true},    {100, 1, 7, 1, true},  {105, 9, 7, 9, true},
        {110, 65535, 2, 89, true}, {106, 3, 2, 3, false}, {120, 4, 2, 4, false}, {99, 4, 2, 4, false},
    };
    for (const Case& c : cases) {
        // Starts at the opposite of the expected answer, so a call that left known unwritten would
        // fail.
        bool known = !c.known;
        EXPECT_EQ(TransmitterIndex(c.array, c.index, c.meter, &known), c.expected) << int(c.array) << "." << c.index;
        EXPECT_EQ(known, c.known) << int(c.array);
    }
}

TEST(SuCoriolisTransmitter, FailureReportsThinOutAndRestartAfterReset)
{
    FailureThrottle t;
    std::vector<uint32_t> reported;
    for (uint32_t n = 1; n <= 2200; ++n)
        if (t.OnFailure())
            reported.push_back(n);
    // The gaps between reports grow tenfold: 19, 190, then 1900 failures.
    EXPECT_EQ(reported, (std::vector<uint32_t>{1, 20, 210, 2110}));
    t.Reset();
    EXPECT_TRUE(t.OnFailure());
    EXPECT_FALSE(t.OnFailure());
}

namespace {

// A Coriolis interface of one meter: values by {array, index}, reads of the
// failing entries fail.
struct FakeInterface {
    std::map<std::pair<uint8_t, uint16_t>, uint32_t> values;
    std::set<std::pair<uint8_t, uint16_t>> failing;
    struct Event {
        uint16_t code;
        uint32_t oldValue, newValue, size;
        bool operator==(const Event&) const = default;
    };
    std::vector<Event> events;

    TransmitterReader Reader()
    {
        // The lambda holds this, so the interface must outlive the reader. A failed read returns 0
        // and leaves out untouched; an entry never set reads as zero.
        return [this](uint8_t a, uint16_t i, void* out) {
            if (failing.count({a, i}) != 0)
                return 0;
            const uint32_t v = values[{a, i}];
            std::memcpy(out, &v, 4);
            return 4;
        };
    }
    ChangeLogger Logger()
    {
        return [this](uint16_t code, const void* o, const void* n, uint32_t size) {
            // A setting may be narrower than 4 bytes; the zeroed fields keep the rest 0. A size
            // above 4 would overrun them.
            Event e{code, 0, 0, size};
            std::memcpy(&e.oldValue, o, size);
            std::memcpy(&e.newValue, n, size);
            events.push_back(e);
        };
    }
    void Step(TransmitterWatch& w, uint8_t meter = 2, uint32_t ref = 0x0101) { w.Step(meter, ref, Reader(), Logger()); }
    void BumpCounter() { ++values[{101, 5}]; }
};

}  // namespace

TEST(SuCoriolisTransmitter, WatchLogsChangedSettingsWhenTheCounterMoves)
{
    FakeInterface f;
    f.values[{110, 5}] = 1;
    f.values[{108, 5}] = 3;
    TransmitterWatch w;
    f.Step(w);
    EXPECT_TRUE(w.Filled());
    EXPECT_TRUE(f.events.empty());

    f.values[{110, 5}] = 4;
    f.Step(w);  // counter unchanged: nothing read
    EXPECT_TRUE(f.events.empty());

    f.values[{108, 5}] = 7;
    f.BumpCounter();
    f.Step(w);
    // The change from 1 to 4 was made while the counter stood still, yet it is logged now, because
    // the watch compares with its stored value.
    const std::vector<FakeInterface::Event> expected = {{613, 1, 4, 4}, {264, 3, 7, 2}};
    EXPECT_EQ(f.events, expected);
    f.BumpCounter();
    f.Step(w);  // nothing differs any more
    EXPECT_EQ(f.events, expected);
}

TEST(SuCoriolisTransmitter, WatchSkipsAFailedReadInsteadOfLoggingAZero)
{
    FakeInterface f;
    f.values[{110, 20}] = 55;
    TransmitterWatch w;
    f.Step(w);
    f.failing.insert({110, 20});
    f.BumpCounter();
    f.Step(w);
    EXPECT_TRUE(f.events.empty());
    // The stored 55 survives the failed read, so the later good read finds no difference.
    EXPECT_EQ(w.Entry(2).value[0], 55);
    f.failing.clear();
    f.BumpCounter();
    f.Step(w);
    EXPECT_TRUE(f.events.empty());
}

TEST(SuCoriolisTransmitter, WatchRefillsWithoutEventsUntilEveryEntryWasRead)
{
    FakeInterface f;
    TransmitterWatch w;
    f.failing.insert({108, 13});
    f.Step(w);
    EXPECT_FALSE(w.Filled());
    f.failing.clear();
    f.values[{110, 5}] = 9;
    // The unread entry left the watch unfilled, so this step reads again without a counter move
    // and stores the 9 silently.
    f.Step(w);
    EXPECT_TRUE(w.Filled());
    // another meter: a fresh fill, no events for its different values
    f.values[{110, 5}] = 10;
    f.Step(w, 3);
    EXPECT_TRUE(f.events.empty());
    EXPECT_EQ(w.Entry(1).value[0], 10);
    EXPECT_EQ(TransmitterWatch::Template().size(), 38u);
}
