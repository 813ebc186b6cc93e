// Input calibrations and the analog output's scaling.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "iosApp/wlioApp/WlioFixture.h"
#include "tubeApp/aga3/aga3App.h"
#include "tubeApp/tubeApp/TubeRecords.h"

namespace qx::test {
namespace {

// Drives calibration through registers alone: a test feeds raw values as a good poll, enters
// reference points, writes a commit item, then checks the scaled value, the curve, the source bits
// and the saved file. Points can come from the user or from the device's answers to extended
// reads, and both ways end in the same registers and .CAL files. A point pairs the reference
// written with the raw value polled last, so each poll must come before its point. Commands return
// 4, the bytes taken, or 0 when refused.
constexpr int kAi3 = 4;

class WlioCalTest : public WlioTest {
protected:
    // Each channel has 16 items and each device 7 channels: device 0, channel 4, item 15 gives 16
    // x 4 + 15 = 79.
    static uint16_t CalItem(uint8_t d, int ch, int item) { return static_cast<uint16_t>(16 * (7 * d + ch) + item); }
    // The other six channels are polled as 0, which matters when a test looks at more than one
    // channel.
    static void PollRaw(uint8_t d, int ch, float x)
    {
        float raw[7] = {};
        raw[ch] = x;
        Poll(d, raw);
    }
    // Enters points 1-5 of channel ch at the given raw values; the commit's
    // result.
    static int FivePoints(uint8_t d, int ch, const float* raw, const float* ref)
    {
        // Poll first, then enter: point k + 1 takes raw[k] from the poll just made. Item 15
        // commits, and -1 marks a point that was refused before the commit was reached.
        for (int k = 0; k < 5; ++k) {
            PollRaw(d, ch, raw[k]);
            if (Set<float>(209, CalItem(d, ch, k + 1), ref[k]) != 4)
                return -1;
        }
        return Set<float>(209, CalItem(d, ch, 15), 0.0f);
    }
    // Popping empties the queue and the caller must delete each buffer, so a second call returns
    // only events logged since the first. A slot that holds no CtubeApp also gives an empty list.
    static std::vector<uint16_t> Events(uint8_t slot)
    {
        std::vector<uint16_t> codes;
        auto* run = dynamic_cast<CtubeApp*>(GetApp(slot));
        if (run == nullptr)
            return codes;
        while (CFileBuffer* b = run->EventQueue().Pop()) {
            EventRecord e{};
            if (b->GetData() != nullptr && b->GetSize() >= sizeof e)
                std::memcpy(&e, b->GetData(), sizeof e);
            codes.push_back(static_cast<uint16_t>(e.code));
            delete b;
        }
        return codes;
    }
};

TEST_F(WlioCalTest, DefaultOutputScalingAndTheCountsItSends)
{
    StartWlio(1);
    EXPECT_FLOAT_EQ(Get<float>(102, 2), 37.0f);
    EXPECT_FLOAT_EQ(Get<float>(102, 3), 37.36f);
    // Counts are 37 + 37.36 x per cent of the 4-20 mA span: 12 mA is 50 %, so 37 + 1868 = 1905,
    // which is 46.52 % of 4095.
    struct Case {
        float value;
        int counts;
        float percentOf4095;
    } cases[] = {{4.0f, 37, 0.90f}, {12.0f, 1905, 46.52f}, {20.0f, 3773, 92.14f}};
    for (const Case& c : cases) {
        ASSERT_EQ(Set<float>(102, 1, c.value), 4);
        WlioOutputBlock out{};
        ASSERT_EQ(AppRegisterGet(kWlio, 123, 0, &out, sizeof out), static_cast<int>(sizeof out));
        EXPECT_EQ(std::lround(out.aoPercent * 40.95), c.counts) << c.value;
        EXPECT_NEAR(out.aoPercent, c.percentOf4095, 0.005f) << c.value;
        EXPECT_EQ(out.flags[3], 255);
        EXPECT_NEAR(Get<float>(102, 1), c.value, 1e-3f);
    }
    // The calibration values are those of the defaults.
    const float items[8] = {0.0f, 3.84f, 4.0f, 4095.0f, 21.38f, 20.0f, 0.0f, 0.0f};
    // The end currents follow from the same line: count 0 lies 37 / 3736 of 16 mA below 4 mA,
    // about 3.84, and count 4095 comes to about 21.38.
    for (int k = 0; k < 8; ++k)
        EXPECT_NEAR(Get<float>(100, static_cast<uint16_t>(k)), items[k], 0.01f) << k;
}

TEST_F(WlioCalTest, OutputCalibrationCommitsAndRefusesScalingsThatDivideByZero)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        float low, high;
        bool taken;
    } cases[] = {
        {"measured ends", 4.0f, 20.0f, true},
        {"equal currents", 12.0f, 12.0f, false},
        {"falling currents", 20.0f, 4.0f, false},
        {"not a number", nan, 20.0f, false},
    };
    StartWlio(1);
    // The accepted case runs first, so each refused one after it must leave that case's gain of
    // 40.95 in place.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const float before = Get<float>(102, 3);
        ASSERT_EQ(Set<float>(100, 0, 0.0f), 4);
        ASSERT_EQ(Set<float>(100, 1, c.low), 4);
        // This 0 is not taken as the upper point's count: the committed gain of 40.95 is 4095
        // counts over 100 per cent.
        ASSERT_EQ(Set<float>(100, 3, 0.0f), 4);
        ASSERT_EQ(Set<float>(100, 4, c.high), 4);
        EXPECT_EQ(Set<float>(100, 15, 0.0f), c.taken ? 4 : 0);
        if (c.taken) {
            EXPECT_FLOAT_EQ(Get<float>(102, 2), 0.0f);  // 4 mA at count 0
            EXPECT_FLOAT_EQ(Get<float>(102, 3), 40.95f);
            EXPECT_EQ(Get<uint8_t>(101, 0), 128);
            EXPECT_EQ(root.read("/qxData/WLIO-5/WLIO1-AO1.CAL").size(), 48u);
        } else {
            EXPECT_FLOAT_EQ(Get<float>(102, 3), before);
            ASSERT_EQ(Set<float>(100, 14, 0.0f), 4);
        }
    }
    // A per cent that is not a number is refused, not limited.
    ASSERT_EQ(Set<float>(102, 0, 50.0f), 4);
    EXPECT_EQ(Set<float>(102, 0, nan), 0);
    EXPECT_FLOAT_EQ(Get<float>(102, 0), 50.0f);
    EXPECT_EQ(Set<float>(100, 9, 1.0f), 0);
}

TEST_F(WlioCalTest, FivePointUserCalibrationIsSavedAndReachesTheRunOnTheChannel)
{
    // The table's second row is slot 5, so the two tube apps after it land in slots 6 and 7.
    constexpr uint8_t kRun = 6, kOther = 7;
    g_wlioNow.store(1'700'000'000u);
    CwlioApp::SetSecondsSource([] { return g_wlioNow.load(); });
    RegisterAppClass(CwlioApp::kAppType, CreateWlioApp);
    RegisterAppClass(kAga3AppType, CreateAga3App);
    // A local object's destructor also runs when a failed ASSERT returns early, so the tube class
    // does not stay registered for later tests.
    struct Unregister {
        ~Unregister() { RegisterAppClass(kAga3AppType, nullptr); }
    } unregister;
    StartCommTable({{10, ""}, {CwlioApp::kAppType, "Dir = \\WLIO-5"}, {kAga3AppType, ""}, {kAga3AppType, ""}});
    // One run takes its input from AI3 and the other from AI4, so an event in the second would
    // show that a calibration reached the wrong run.
    const Register ai3{kWlio, 205, kAi3}, ai4{kWlio, 205, kAi3 + 1};
    ASSERT_EQ(AppRegisterSet(kRun, 4, 1, &ai3, sizeof ai3), 4);
    ASSERT_EQ(AppRegisterSet(kOther, 4, 1, &ai4, sizeof ai4), 4);
    // Drains the events logged during start and binding, leaving only those of the calibration to
    // be seen below.
    Events(kRun);
    Events(kOther);
    ASSERT_EQ(Set8(202, 0, 1), 1);
    ASSERT_EQ(Set8(243, 0, 1), 1);  // configured read of AI3's set
    PollRaw(0, kAi3, 2.5f);
    EXPECT_FLOAT_EQ(Get<AIStruct>(205, kAi3).value, 2.5f);
    const float raw[5] = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f};
    const float ref[5] = {0.0f, 10.0f, 30.0f, 60.0f, 100.0f};
    ASSERT_EQ(FivePoints(0, kAi3, raw, ref), 4);
    // A segment gives slope x (raw - offset), so the offset is on the raw axis. Between raw 1 and
    // 2 the slope is 20 and the offset 0.5: raw 1 gives 10 and raw 2 gives 30.
    struct Segment {
        float offset, slope;
    } expected[4] = {{0.0f, 10.0f}, {0.5f, 20.0f}, {1.0f, 30.0f}, {1.5f, 40.0f}};
    for (uint16_t s = 0; s < 4; ++s) {
        // Array 211 holds eight floats a channel, four offsets and then four slopes.
        EXPECT_NEAR(Get<float>(211, static_cast<uint16_t>(8 * kAi3 + s)), expected[s].offset, 1e-5f) << s;
        EXPECT_NEAR(Get<float>(211, static_cast<uint16_t>(8 * kAi3 + 4 + s)), expected[s].slope, 1e-4f) << s;
    }
    EXPECT_EQ(Get<uint16_t>(212, kAi3), 64);
    // Two source bits a channel, so channel 4 uses bits 8 and 9; 1 is a user's calibration and 2
    // one taken from the device.
    EXPECT_EQ((Get<uint16_t>(237, 0) >> (2 * kAi3)) & 3, 1);
    // The user's commit also drops the read of the device's set that was requested above.
    EXPECT_EQ(Get<uint8_t>(243, 0), 0);
    PollRaw(0, kAi3, 2.5f);
    // Raw 2.5 falls in the third segment: 30 x (2.5 - 1.0) = 45.
    EXPECT_NEAR(Get<AIStruct>(205, kAi3).value, 45.0f, 1e-4f);
    EXPECT_FALSE(Events(kRun).empty());
    EXPECT_TRUE(Events(kOther).empty());
    const std::string file = root.read("/qxData/WLIO-5/WLIO1-AI3.CAL");
    ASSERT_EQ(file.size(), 80u);
    EXPECT_EQ(static_cast<uint8_t>(file[0]), 64);
    EXPECT_EQ(static_cast<uint8_t>(file[1]), 1);  // source: by user command

    // Two equal raw points make no curve: refused, the old one kept, no
    // event.
    const float flat[5] = {0.0f, 1.0f, 1.0f, 3.0f, 4.0f};
    // Points 2 and 3 are both at raw 1, so the slope between them would divide 20 by 0. The points
    // are accepted one by one; only the commit fails.
    EXPECT_EQ(FivePoints(0, kAi3, flat, ref), 0);
    PollRaw(0, kAi3, 2.5f);
    EXPECT_NEAR(Get<AIStruct>(205, kAi3).value, 45.0f, 1e-4f);
    // Index 8 x 4 + 5 is the slope of the second segment, the one the refused points would have
    // changed.
    EXPECT_NEAR(Get<float>(211, 8 * kAi3 + 5), 20.0f, 1e-4f);
    EXPECT_TRUE(Events(kRun).empty());
    EXPECT_EQ(root.read("/qxData/WLIO-5/WLIO1-AI3.CAL"), file);

    // Reloaded at start with its source bits.
    SaveNow(kWlio);
    Restart();
    ASSERT_EQ(Set8(202, 0, 1), 1);
    PollRaw(0, kAi3, 2.5f);
    EXPECT_NEAR(Get<AIStruct>(205, kAi3).value, 45.0f, 1e-4f);
    EXPECT_EQ((Get<uint16_t>(237, 0) >> (2 * kAi3)) & 3, 1);
}

TEST_F(WlioCalTest, PartialPointSetsAreCompletedOrRefused)
{
    // Each case on its own channel; raw x 10 entered at raw 2.5 (k - 1).
    struct Case {
        // Every point lies on value = 10 x raw, so points filled in between must lie there too and
        // raw 2.5 reads 25. Without point 5 the commit is refused and the raw 2.5 passes through
        // unscaled.
        const char* what;
        int channel;
        std::vector<int> items;
        bool committed;
        float at25;  // value at raw 2.5 afterwards
    } cases[] = {
        {"points 1 and 5", 2, {1, 5, 15}, true, 25.0f},
        {"points 1, 3, 5", 3, {1, 3, 5, 15}, true, 25.0f},
        {"points 1 to 4 only", 4, {1, 2, 3, 4, 15}, false, 2.5f},
        {"nothing entered", 5, {15}, false, 2.5f},
    };
    StartWlio(1);
    ASSERT_EQ(Set8(202, 0, 1), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int last = -1;
        for (int item : c.items) {
            // Item 15 comes last in each list, so last ends up as the commit's result.
            const float x = item == 15 ? 0.0f : 2.5f * static_cast<float>(item - 1);
            PollRaw(0, c.channel, x);
            last = Set<float>(209, CalItem(0, c.channel, item), 10.0f * x);
        }
        EXPECT_EQ(last, c.committed ? 4 : 0);
        PollRaw(0, c.channel, 2.5f);
        EXPECT_NEAR(Get<AIStruct>(205, static_cast<uint16_t>(c.channel)).value, c.at25, 1e-4f);
    }
}

TEST_F(WlioCalTest, CommandsNeedAGoodPollWithPollingOn)
{
    StartWlio(1);
    // Both conditions are needed, so the first two attempts are refused for different reasons;
    // once polling is on, the good poll made before it still counts.
    EXPECT_EQ(Set<float>(209, CalItem(0, kAi3, 1), 1.0f), 0);  // never polled
    PollRaw(0, kAi3, 1.0f);
    EXPECT_EQ(Set<float>(209, CalItem(0, kAi3, 1), 1.0f), 0);  // polling off
    ASSERT_EQ(Set8(202, 0, 1), 1);
    EXPECT_FALSE(App()->IsCalibrating());
    EXPECT_EQ(Set<float>(209, CalItem(0, kAi3, 1), 1.0f), 4);
    EXPECT_TRUE(App()->IsCalibrating());
    // A status other than 0 marks the poll as failed, so the next point is refused even though
    // calibration has already begun.
    ASSERT_EQ(Set8(206, 0, 255), 1);
    EXPECT_EQ(Set<float>(209, CalItem(0, kAi3, 2), 1.0f), 0);
    EXPECT_EQ(Get<int32_t>(170, 2), 1);
}

TEST_F(WlioCalTest, ZeroShiftReportedByTheDeviceIsCommittedFromTheDevice)
{
    StartWlio(1);
    ASSERT_EQ(Set8(202, 0, 1), 1);
    Identify(0, "12");
    ASSERT_EQ(Set8(139, 0, 1), 1);
    ASSERT_EQ(AppRegisterSet(kWlio, 122, 0, Ident("12").data(), 12), 12);
    // An unchained request ends a cycle. The loop allows three cycles, and its limit of 60
    // requests keeps it from running on if no cycle ends.
    for (int i = 0, ends = 0; i < 60 && ends < 3; ++i) {
        const WlioRequest r = Next();
        if (!r.chained) {
            ++ends;
            continue;
        }
        // Only a request whose trigger is set is due. The value is written before the good result,
        // because the result is what makes the app commit it.
        if (r.array() == 125 && TriggerValue(r) != 0) {
            ASSERT_EQ(Set<float>(125, 0, 2.0f), 4);
            ASSERT_EQ(Result(r, 0), 1);
        } else if (r.array() == 122) {
            ASSERT_EQ(Result(r, 0), 1);
        }
    }
    EXPECT_EQ(Get<uint8_t>(139, 0), 0);
    // A shift is a difference, so only the factor applies, without the 32 degrees: 2.0 x 1.8 =
    // 3.6.
    EXPECT_NEAR(Get<float>(209, CalItem(0, 0, 6)), 3.6f, 1e-5f);  // x 1.8 to degrees F
    EXPECT_EQ(Get<uint16_t>(237, 0) & 3, 2);
    EXPECT_EQ(root.read("/qxData/WLIO-5/WLIO1-RTD1.CAL").size(), 80u);
}

// A device's own AI calibration set (127-130) and its output calibration
// (the six floats of 131-136) are committed from the device when their
// extended read answers good.
TEST_F(WlioCalTest, SetsReportedByTheDeviceAreCommittedFromTheDevice)
{
    constexpr int kAi1 = 2;
    struct Case {
        const char* what;
        // 141 is bit 2, the index of AI1, and 145 is bit 6.
        uint8_t request;  // 139 + extended-read bit
        uint8_t reads;    // array of the read's first reference
    } cases[] = {{"AI1 set", 141, 127}, {"output calibration", 145, 131}};
    StartWlio(1);
    ASSERT_EQ(Set8(202, 0, 1), 1);
    Identify(0, "12");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Set8(c.request, 0, 1), 1);
        ASSERT_EQ(AppRegisterSet(kWlio, 122, 0, Ident("12").data(), 12), 12);
        bool answered = false;
        for (int i = 0, ends = 0; i < 60 && ends < 3; ++i) {
            const WlioRequest r = Next();
            if (!r.chained) {
                ++ends;
                continue;
            }
            if (r.array() == c.reads && TriggerValue(r) != 0) {
                if (c.reads == 127) {
                    WlioCalSet set{};
                    // The shift is added after the curve: raw 10 gives 37.5 from the points and
                    // 38.0 with the shift.
                    set.zeroShift = 0.5f;
                    const float ref[5] = {0.0f, 25.0f, 50.0f, 75.0f, 100.0f};
                    const float raw[5] = {4.0f, 8.0f, 12.0f, 16.0f, 20.0f};
                    std::memcpy(set.ref, ref, sizeof ref);
                    std::memcpy(set.raw, raw, sizeof raw);
                    ASSERT_EQ(AppRegisterSet(kWlio, 127, 0, &set, sizeof set), static_cast<int>(sizeof set));
                } else {
                    // Items 1, 4, 2, 5, 6, 7; the saved output comes as a fraction.
                    const float ao[6] = {4.0f, 20.0f, 0.0f, 100.0f, 0.0f, 0.25f};
                    // The six values are separate registers at index 0 of arrays 131 to 136, so
                    // each needs its own write before the one result.
                    for (uint16_t k = 0; k < 6; ++k)
                        ASSERT_EQ(Set<float>(static_cast<uint8_t>(131 + k), 0, ao[k]), 4);
                }
                ASSERT_EQ(Result(r, 0), 1);
                answered = true;
            } else if (r.array() == 122) {
                ASSERT_EQ(Result(r, 0), 1);
            }
        }
        // Without this, a read that was never requested would first show up as confusing
        // mismatches in the checks below.
        ASSERT_TRUE(answered);
        EXPECT_EQ(Get<uint8_t>(c.request, 0), 0);
        if (c.reads == 127) {
            EXPECT_EQ((Get<uint16_t>(237, 0) >> (2 * kAi1)) & 3, 2);
            EXPECT_EQ(Get<uint16_t>(212, kAi1), 64);
            PollRaw(0, kAi1, 10.0f);  // segment 1: 25 + (10 - 8) x 6.25, shifted
            EXPECT_NEAR(Get<AIStruct>(205, kAi1).value, 38.0f, 1e-4f);
            EXPECT_EQ(root.read("/qxData/WLIO-5/WLIO1-AI1.CAL").size(), 80u);
        } else {
            // The output's source bits follow the seven channels' 14 bits, so the shift alone
            // isolates them in a 16-bit word.
            EXPECT_EQ(Get<uint16_t>(237, 0) >> 14, 3);
            const std::string file = root.read("/qxData/WLIO-5/WLIO1-AO1.CAL");
            ASSERT_EQ(file.size(), sizeof(AOCalSet));
            AOCalSet set{};
            std::memcpy(&set, file.data(), sizeof set);
            const float saved = set.failSafePercent, low = set.calLow, high = set.calHigh;
            // The device's 0.25 is stored as 0.25 x 100 = 25.
            EXPECT_FLOAT_EQ(saved, 25.0f);  // per cent
            EXPECT_FLOAT_EQ(low, 4.0f);
            EXPECT_FLOAT_EQ(high, 20.0f);
            EXPECT_EQ((set.mask >> 5) & 3, 3);
        }
    }
}

// The cold copy takes the device and calibration files, named in capitals.
TEST_F(WlioCalTest, SaveConfigToColdTakesTheDeviceAndCalibrationFiles)
{
    // Two devices, so that a configuration file is expected for each.
    StartWlio(2);
    ASSERT_EQ(Set8(202, 0, 1), 1);
    const float raw[5] = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f};
    const float ref[5] = {0.0f, 10.0f, 30.0f, 60.0f, 100.0f};
    ASSERT_EQ(FivePoints(0, kAi3, raw, ref), 4);
    // The warm files are saved first, as the cold copy is compared with them byte for byte.
    SaveNow(kWlio);
    App()->SaveConfigToCold();
    for (const char* name : {"WLIO.cfg", "WLIO1.CFG", "WLIO2.CFG", "WLIO1-AI3.CAL"}) {
        SCOPED_TRACE(name);
        const std::string warm = root.read(std::string("/qxData/WLIO-5/") + name);
        // Two empty reads would compare equal, so the warm file must be shown to have content
        // first.
        EXPECT_FALSE(warm.empty());
        EXPECT_EQ(root.read(std::string("/Flash/qxCold/WLIO-5/") + name), warm);
    }
}

}  // namespace
}  // namespace qx::test
