// Multi-point calibration: curves built by commands and read from files of
// every form, checked against straight-line interpolation between the
// expected points (not the segment formula the code uses), and the cases
// where a commit or a mode switch must leave the stored record alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "iosApp/calibration/MultiPointCal.h"
#include "qxBaseApp/TableFixture.h"
#include "support/TempRoot.h"

namespace {

// Owner byte at the head of a calibration file. It equals the low byte of the app id set in Make,
// so a file from FileBytes passes the owner check unless a test gives another type.
constexpr uint8_t kType = 1;
// The path as the calibration object is told it; kCalHost is the same file below the temporary
// root, where the tests write and read it.
constexpr const char* kCal = "\\Calibration\\IOS_CAL\\KMIO-A\\6417305-0-AI1.cal";
constexpr const char* kCalHost = "/qxData/Calibration/IOS_CAL/KMIO-A/6417305-0-AI1.cal";
constexpr Register kReg{4, 113, 0};

enum class Kind { Cfg, Ai, Tc };

// Hands out a fresh object with 8 channels, so channels 0 to 7 are valid and 8 is the first to be
// refused. Only channel 0 gets a file name here.
std::unique_ptr<C_Multi_MP_Cal_Base> Make(Kind k)
{
    std::unique_ptr<C_Multi_MP_Cal_Base> c;
    if (k == Kind::Tc)
        c = std::make_unique<C_Multi_MP_Cal_TC>(8);
    else if (k == Kind::Ai)
        c = std::make_unique<C_Multi_MP_Cal_QXAI>(8);
    else
        c = std::make_unique<C_Multi_MP_Cal_Cfg>(8);
    c->SetAppId(0x04000901);  // type 1, version 9, app 4
    c->SetCalFileName(kCal, 0);
    return c;
}

std::string RecordBytes(const MpCalRecord& r) { return std::string(reinterpret_cast<const char*>(&r), sizeof r); }

// Lays out a file as three head bytes (owner type, format, 0) and then the 80 raw bytes of the
// record, 83 in all. The brace initialiser keeps the zero byte, which a plain C string would end
// at.
std::string FileBytes(const MpCalRecord& r, uint8_t type = kType, uint8_t format = 5)
{
    return std::string{static_cast<char>(type), static_cast<char>(format), 0} + RecordBytes(r);
}

// Fills in state, shift and points but leaves the segments at their defaults. A record made here
// and bound for a file goes through CalcSegments first, because the file carries the segments too;
// SetRecord works them out from the points itself.
MpCalRecord Points(uint16_t state, const float (&ref)[5], const float (&raw)[5], float zs = 0.0f)
{
    MpCalRecord r;
    r.state = state;
    r.zeroShift = zs;
    for (int k = 0; k < 5; ++k)
        r.refPoints[k] = ref[k], r.rawPoints[k] = raw[k];
    return r;
}

// Straight line through the neighbouring points; outside the points the
// first or last segment is extended.
double Expected(const float (&ref)[5], const float (&raw)[5], double zs, double x)
{
    // The last segment is the starting choice, so x at or above raw[3] uses it, even past raw[4];
    // x below raw[0] ends in segment 0. With raw 1, 2, 3, 4, 5 and ref 0, 25, 50, 75, 100, x = 2.5
    // stops at i = 1 and gives 25 + 0.5 * 25 / 1 = 37.5. Raw points must rise, or the divisor can
    // become zero.
    int k = 3;
    for (int i = 0; i < 3; ++i)
        if (x < raw[i + 1]) {
            k = i;
            break;
        }
    return zs + ref[k] + (x - raw[k]) * (double(ref[k + 1]) - ref[k]) / (double(raw[k + 1]) - raw[k]);
}

struct CurveCase {
    const char* name;
    Kind kind;
    std::string file;  // calibration file laid down before LoadCal ("" none)
    // Commands given after the load; null where the load alone makes the result.
    std::function<void(C_Multi_MP_Cal_Base&)> steps;
    uint16_t state;
    float zs;
    float ref[5];
    float raw[5];
    // Events still queued after the steps. A row that is about its last command only has to empty
    // the queue before giving it.
    int events;
    bool savePending;
};

class MultiPointCalTest : public qx::test::TempRootTest {};

TEST_F(MultiPointCalTest, CurvesMatchInterpolationOfTheirPoints)
{
    // Files of the earlier forms hold raw points in counts, and loading multiplies them by this
    // scale: 10000 counts are expected back as 10000 * k.
    const float k = kAiCountScale;
    const CurveCase cases[] = {
        {"two points", Kind::Cfg, "",
         [](C_Multi_MP_Cal_Base& c) {
             // Commands 1 and 5 give the two ends and 15 commits. The three points between are
             // spaced evenly in both directions: raw 0.5 to 4.5 in steps of 4 / 4 = 1, reference 0
             // to 100 in steps of 25.
             EXPECT_EQ(c.ApplyCalCommand(1, kReg, 0, 0.0f, 0.5f), 4);
             EXPECT_EQ(c.ApplyCalCommand(5, kReg, 0, 100.0f, 4.5f), 4);
             EXPECT_EQ(c.ApplyCalCommand(15, kReg, 0, 0.0f, 0.0f), 4);
         },
         64, 0.0f, {0, 25, 50, 75, 100}, {0.5f, 1.5f, 2.5f, 3.5f, 4.5f}, 1, true},
        {"three points", Kind::Cfg, "",
         [](C_Multi_MP_Cal_Base& c) {
             c.ApplyCalCommand(1, kReg, 0, 0.0f, 1.0f);
             // Command 3 gives the midpoint, and points 2 and 4 go halfway to it from each end: 20
             // between 0 and 40, 70 between 40 and 100. The halves keep their own slopes, 20 and
             // 30 per raw unit.
             c.ApplyCalCommand(3, kReg, 0, 40.0f, 3.0f);
             c.ApplyCalCommand(5, kReg, 0, 100.0f, 5.0f);
             EXPECT_EQ(c.ApplyCalCommand(15, kReg, 0, 0.0f, 0.0f), 4);
         },
         64, 0.0f, {0, 20, 40, 70, 100}, {1, 2, 3, 4, 5}, 1, true},
        {"five points, order of entry free", Kind::Ai, "",
         [](C_Multi_MP_Cal_Base& c) {
             // The command number places a point, not its turn. With all five given, none is
             // filled in and each is kept as entered.
             c.ApplyCalCommand(4, kReg, 0, 80.0f, 16.0f);
             c.ApplyCalCommand(1, kReg, 0, -5.0f, 4.0f);
             c.ApplyCalCommand(2, kReg, 0, 10.0f, 7.0f);
             c.ApplyCalCommand(5, kReg, 0, 100.0f, 20.0f);
             c.ApplyCalCommand(3, kReg, 0, 55.0f, 12.0f);
             EXPECT_EQ(c.ApplyCalCommand(15, kReg, 0, 0.0f, 0.0f), 4);
         },
         64, 0.0f, {-5, 10, 55, 80, 100}, {4, 7, 12, 16, 20}, 1, true},
        {"zero shift on an uncalibrated channel", Kind::Cfg, "",
         [](C_Multi_MP_Cal_Base& c) { EXPECT_EQ(c.ApplyCalCommand(0, kReg, 0, 10.0f, 9.5f), 4); }, 32, 0.5f,
         {0, 25, 50, 75, 100}, {0, 25, 50, 75, 100}, 2, true},
        {"zero shift on a multi-point curve keeps the curve", Kind::Cfg, "",
         [](C_Multi_MP_Cal_Base& c) {
             c.ApplyCalCommand(1, kReg, 0, 0.0f, 1.0f);
             c.ApplyCalCommand(5, kReg, 0, 100.0f, 5.0f);
             c.ApplyCalCommand(15, kReg, 0, 0.0f, 0.0f);
             // Drops the events of the curve's commit, so the 2 expected belong to the zero shift
             // alone. Asking for 52 where the channel now shows 50 makes the shift 2.0; the points
             // stay untouched.
             MpCalEvent e;
             while (c.TakeEvent(&e)) {
             }
             EXPECT_EQ(c.ApplyCalCommand(0, kReg, 0, 52.0f, 50.0f), 4);  // raw: the current value
         },
         64, 2.0f, {0, 25, 50, 75, 100}, {1, 2, 3, 4, 5}, 2, true},
        {"a new multi-point curve replaces the zero shift", Kind::Cfg, "",
         [](C_Multi_MP_Cal_Base& c) {
             // Stores a shift of 10 - 9.5 = 0.5 first. The curve committed afterwards resets it to
             // 0 instead of carrying it into the new points.
             c.ApplyCalCommand(0, kReg, 0, 10.0f, 9.5f);
             MpCalEvent e;
             while (c.TakeEvent(&e)) {
             }
             c.ApplyCalCommand(1, kReg, 0, 0.0f, 2.0f);
             c.ApplyCalCommand(5, kReg, 0, 50.0f, 4.0f);
             c.ApplyCalCommand(15, kReg, 0, 0.0f, 0.0f);
         },
         64, 0.0f, {0, 12.5f, 25, 37.5f, 50}, {2, 2.5f, 3, 3.5f, 4}, 1, true},
        {"point 1 only moves the curve", Kind::Cfg, FileBytes([] {
             // The stored curve gives 0 at raw 1 and command 1 asks for 10 there, so the whole
             // line rises by 10. Points 2 to 5 keep their reference values while their raw points
             // slide down by 10 / 25 = 0.4: 50 is now reached at 2.6, where the line gave 40
             // before.
             MpCalRecord r = Points(64, {0, 25, 50, 75, 100}, {1, 2, 3, 4, 5});
             C_Multi_MP_Cal_Base::CalcSegments(r);
             return r;
         }()),
         [](C_Multi_MP_Cal_Base& c) {
             // Clears the save request up front, so the pending save found at the end can only
             // come from the commands.
             c.SetSavePending(0, false);
             c.ApplyCalCommand(1, kReg, 0, 10.0f, 1.0f);
             EXPECT_EQ(c.ApplyCalCommand(15, kReg, 0, 0.0f, 0.0f), 4);
         },
         64, 0.0f, {10, 25, 50, 75, 100}, {1, 1.6f, 2.6f, 3.6f, 4.6f}, 1, true},
        {"old 4-byte file is a zero shift", Kind::Ai, std::string("\x00\x00\x40\x3f", 4), nullptr, 32, 0.75f,
         {0, 25, 50, 75, 100}, {0, 25 * k, 50 * k, 75 * k, 100 * k}, 0, true},
        {"old 80-byte file in counts", Kind::Ai,
         RecordBytes([] {
             // A bare record with no head bytes, so nothing in it names an owner or a format. Its
             // counts are scaled on loading, and the changed record is then waiting to be saved.
             MpCalRecord r = Points(64, {0, 25, 50, 75, 100}, {0, 10000, 20000, 30000, 40000});
             C_Multi_MP_Cal_Base::CalcSegments(r);
             return r;
         }()),
         nullptr, 64, 0.0f, {0, 25, 50, 75, 100}, {0, 10000 * k, 20000 * k, 30000 * k, 40000 * k}, 0, true},
        {"83-byte file of format 4 is converted", Kind::Ai,
         FileBytes(
             [] {
                 // Uneven points give the first segment a slope of 30 / 9900 per count and the
                 // second 20 / 10000. Segments left in counts while the points are scaled would
                 // therefore show up in the Apply check below.
                 MpCalRecord r = Points(64, {0, 30, 50, 75, 100}, {100, 10000, 20000, 30000, 40000});
                 C_Multi_MP_Cal_Base::CalcSegments(r);
                 return r;
             }(),
             kType, 4),
         nullptr, 64, 0.0f, {0, 30, 50, 75, 100}, {100 * k, 10000 * k, 20000 * k, 30000 * k, 40000 * k}, 0, true},
        {"83-byte file of format 5 is taken as it is", Kind::Ai,
         FileBytes([] {
             // State 96 is 64 + 32, curve and shift together. Loading reduces it to 64 but keeps
             // the shift of 1.5, leaves the raw points unscaled and asks for no save.
             MpCalRecord r = Points(96, {0, 30, 50, 75, 100}, {1, 2, 3, 4, 5}, 1.5f);
             C_Multi_MP_Cal_Base::CalcSegments(r);
             return r;
         }()),
         nullptr, 64, 1.5f, {0, 30, 50, 75, 100}, {1, 2, 3, 4, 5}, 0, false},
        {"thermocouple default is deg C to deg F", Kind::Tc, "", nullptr, 128, 0.0f, {-40, -4, 32, 122, 212},
         {-40, -20, 0, 50, 100}, 0, false},
    };
    for (const CurveCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The rows share one temporary root, so a row without a file must remove what an earlier
        // row laid down.
        if (tc.file.empty())
            std::remove(root.host(kCalHost).c_str());
        else
            root.write(kCalHost, tc.file);
        auto c = Make(tc.kind);
        c->LoadCal(0);
        if (tc.steps)
            tc.steps(*c);
        EXPECT_EQ(c->GetStoredCalState(0), tc.state);
        EXPECT_FLOAT_EQ(c->GetZeroShift(0), tc.zs);
        EXPECT_EQ(c->PendingEventCount(), tc.events);
        EXPECT_EQ(c->IsSavePending(0), tc.savePending);
        EXPECT_FALSE(c->IsCalibrating());
        for (int p = 0; p < 5; ++p) {
            float v = 0.0f;
            // GetCalValue numbers the points from 1 and answers the 4 bytes of a float;
            // GetRawPoint numbers them from 0.
            EXPECT_EQ(c->GetCalValue(p + 1, &v, 0), 4);
            EXPECT_FLOAT_EQ(v, tc.ref[p]) << "point " << p + 1;
            EXPECT_NEAR(c->GetRawPoint(p, 0), tc.raw[p], 1e-5 * (1 + std::fabs(tc.raw[p]))) << "point " << p + 1;
        }
        // Apply through the segments against the straight line between points.
        for (double t : {-0.5, 0.0, 0.3, 1.0, 1.7, 2.5, 3.2, 4.0, 4.9}) {
            // The whole part of t picks the segment, the rest is the place within it. The cast
            // cuts towards zero, so -0.5 stays in segment 0 and lands before the first point; 4.9
            // is capped to segment 3 and lands past the last. For raw 1 to 5 these are x = 0.5 and
            // x = 5.9.
            const int i = std::min(3, static_cast<int>(t));
            const double x = tc.raw[i] + (t - i) * (double(tc.raw[i + 1]) - tc.raw[i]);
            const double want = Expected(tc.ref, tc.raw, tc.zs, x);
            EXPECT_NEAR(c->Apply(0, static_cast<float>(x)), want, 1e-3 * (1 + std::fabs(want))) << "x " << x;
        }
        // The owner's rule by state.
        const float x = tc.raw[2];
        const float calibrated = c->Calibrated(0, x);
        // The curve bit is tested first because a curve's result already includes the shift. In
        // state 128 the raw value passes through: for the thermocouple row Apply converts to deg F
        // while Calibrated leaves x alone.
        if (tc.state & kCalMultiPoint)
            EXPECT_NEAR(calibrated, Expected(tc.ref, tc.raw, tc.zs, x), 1e-3);
        else if (tc.state & kCalZeroShift)
            EXPECT_FLOAT_EQ(calibrated, x + tc.zs);
        else
            EXPECT_FLOAT_EQ(calibrated, x);
    }
}

TEST_F(MultiPointCalTest, ZeroShiftQueuesThePairAndTheCommit)
{
    auto c = Make(Kind::Cfg);
    ASSERT_EQ(c->ApplyCalCommand(0, kReg, 0, 10.0f, 9.5f), 4);
    // One command 0 makes two events, first the pair as given and then the change of the stored
    // record. TakeEvent hands them out last in, first out.
    ASSERT_EQ(c->PendingEventCount(), 2);
    MpCalEvent e;
    ASSERT_TRUE(c->TakeEvent(&e));  // the commit, last in
    EXPECT_EQ(e.before.state, 128);
    EXPECT_EQ(e.after.state, 32);
    EXPECT_FLOAT_EQ(e.after.zeroShift, 0.5f);
    EXPECT_EQ(e.reg.array, 113);
    ASSERT_TRUE(c->TakeEvent(&e));  // the zero-shift pair
    // The pair event carries the command's two numbers in the zeroShift fields, raw 9.5 before and
    // the wanted 10.0 after, marked by state 256. The 0 in refPoints[4] shows a blank record; the
    // default one has 100 there.
    EXPECT_FLOAT_EQ(e.before.zeroShift, 9.5f);
    EXPECT_FLOAT_EQ(e.after.zeroShift, 10.0f);
    EXPECT_EQ(e.after.state, 256);
    EXPECT_EQ(e.before.refPoints[4], 0.0f);
    EXPECT_FALSE(c->TakeEvent(&e));
    // The same shift again changes nothing.
    EXPECT_EQ(c->ApplyCalCommand(0, kReg, 0, 10.0f, 10.0f), 4);
    // With the shift of 0.5 in use the channel shows 10.0, so asking for 10.0 leaves 0.5 as it is,
    // and neither the pair nor a commit is queued.
    EXPECT_EQ(c->PendingEventCount(), 0);
}

// Commits that cannot make a curve keep what was stored and are refused.
TEST_F(MultiPointCalTest, CommitThatCannotCompleteKeepsTheStoredRecord)
{
    struct Case {
        const char* name;
        // Up to three point commands; a 0 ends the list early.
        int cmds[3];
        float values[3];
        float raws[3];
    };
    const float nan = std::nanf("");
    // Each row lacks one thing a curve needs: a far end, raw points that differ (a slope divides
    // by their distance), reference points that differ, or real numbers. In the midpoint row
    // points 1 and 3 both have reference 0, so the first half would be flat.
    const Case cases[] = {
        {"points 1 and 2 only", {1, 2, 0}, {0, 50, 0}, {1, 2, 0}},
        {"equal raw points", {1, 5, 0}, {0, 100, 0}, {2, 2, 0}},
        {"equal reference points", {1, 5, 0}, {7, 7, 0}, {1, 5, 0}},
        {"midpoint equals its neighbours", {1, 3, 5}, {0, 0, 100}, {1, 3, 5}},
        {"value not a number", {1, 5, 0}, {0, nan, 0}, {1, 5, 0}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto c = Make(Kind::Cfg);
        ASSERT_TRUE(c->SetRecord(0, Points(64, {0, 25, 50, 75, 100}, {1, 2, 3, 4, 5})));
        // Read back after SetRecord rather than taken from Points, so the copy includes the
        // computed segments and can be compared byte for byte.
        const MpCalRecord before = c->GetRecord(0);
        for (int i = 0; i < 3 && tc.cmds[i]; ++i)
            EXPECT_EQ(c->ApplyCalCommand(tc.cmds[i], kReg, 0, tc.values[i], tc.raws[i]), 4);
        // Single points are accepted without being judged, even the one that is not a number. The
        // checks wait for the commit, and until then the channel counts as calibrating.
        EXPECT_TRUE(c->IsCalibrating());
        EXPECT_EQ(c->ApplyCalCommand(15, kReg, 0, 0.0f, 0.0f), 0);
        const MpCalRecord after = c->GetRecord(0);
        EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
        EXPECT_EQ(c->PendingEventCount(), 0);
        EXPECT_FALSE(c->IsSavePending(0));
        // A refused commit ends the calibration just as a good one does, but leaves no event and
        // no save behind.
        EXPECT_FALSE(c->IsCalibrating());
        EXPECT_FLOAT_EQ(c->Calibrated(0, 3.0f), 50.0f);
    }
    auto c = Make(Kind::Cfg);
    // Two raw points of 1 make a segment of no width, so SetRecord refuses the record as a commit
    // would.
    EXPECT_FALSE(c->SetRecord(0, Points(64, {0, 25, 50, 75, 100}, {1, 1, 3, 4, 5})));
    EXPECT_EQ(c->ApplyCalCommand(7, kReg, 0, 0.0f, 0.0f), 0);
    EXPECT_EQ(c->ApplyCalCommand(16, kReg, 0, 0.0f, 0.0f), 0);
    EXPECT_EQ(c->ApplyCalCommand(1, kReg, 8, 0.0f, 0.0f), 0);
}

TEST_F(MultiPointCalTest, ModeSwitchesBetweenStoredModes)
{
    auto c = Make(Kind::Ai);
    c->ApplyCalCommand(1, kReg, 0, 0.0f, 1.0f);
    c->ApplyCalCommand(5, kReg, 0, 100.0f, 5.0f);
    ASSERT_EQ(c->ApplyCalCommand(15, kReg, 0, 0.0f, 0.0f), 4);
    ASSERT_EQ(c->SaveCal(0), 1);
    EXPECT_FALSE(c->IsSavePending(0));
    const std::string file = root.read(kCalHost);
    ASSERT_EQ(file.size(), 83u);
    EXPECT_EQ(file.substr(0, 3), std::string("\x01\x05\x00", 3));
    MpCalEvent e;
    while (c->TakeEvent(&e)) {
    }

    // To the default: the file keeps the curve, marked not in use.
    EXPECT_EQ(c->SetCalMode(kReg, 128, 0), 1);
    EXPECT_EQ(c->GetStoredCalState(0), 128);
    // State 128 lets the raw value through, 3.0 for 3.0. The switch also queued one event and
    // asked for the save made next.
    EXPECT_FLOAT_EQ(c->Calibrated(0, 3.0f), 3.0f);
    EXPECT_EQ(c->PendingEventCount(), 1);
    ASSERT_EQ(c->SaveCal(0), 1);
    MpCalRecord saved;
    std::memcpy(&saved, root.read(kCalHost).data() + 3, sizeof saved);
    // 192 keeps the curve on file while saying that the default is in use. The points stay
    // complete, and the switch back to 64 depends on that.
    EXPECT_EQ(saved.state, 64 | 128);
    EXPECT_FLOAT_EQ(saved.rawPoints[4], 5.0f);

    // Back to the curve from the file.
    EXPECT_EQ(c->SetCalMode(kReg, 64, 0), 1);
    EXPECT_EQ(c->GetStoredCalState(0), 64);
    EXPECT_FLOAT_EQ(c->Calibrated(0, 3.0f), 50.0f);
    // A mode the file does not have: nothing changes.
    EXPECT_EQ(c->SetCalMode(kReg, 32, 0), 0);
    EXPECT_EQ(c->GetStoredCalState(0), 64);
    // Modes are 32, 64 and 128; any other number is refused.
    EXPECT_EQ(c->SetCalMode(kReg, 5, 0), 0);

    // A file that cannot be read leaves the channel as it was.
    std::remove(root.host(kCalHost).c_str());
    // A switch that cannot read its file must not disturb the channel: with the file gone, or only
    // 5 bytes long, raw 3.0 still gives 50.0.
    EXPECT_EQ(c->SetCalMode(kReg, 64, 0), 0);
    EXPECT_EQ(c->GetStoredCalState(0), 64);
    EXPECT_FLOAT_EQ(c->Calibrated(0, 3.0f), 50.0f);
    root.write(kCalHost, "short");
    EXPECT_EQ(c->SetCalMode(kReg, 64, 0), 0);
    EXPECT_FLOAT_EQ(c->Calibrated(0, 3.0f), 50.0f);
    EXPECT_FALSE(c->IsCalibrating());
}

TEST_F(MultiPointCalTest, FilesAreCheckedByOwnerAndSize)
{
    struct Case {
        const char* name;
        std::string bytes;
        bool read;
        const char* log;
    };
    const MpCalRecord r = Points(64, {0, 25, 50, 75, 100}, {1, 2, 3, 4, 5});
    MpCalRecord curve = r;
    C_Multi_MP_Cal_Base::CalcSegments(curve);
    // Type 255 fits any owner, while 12 differs from the app's type 1 and is refused. Sizes of 82,
    // 84 and 0 bytes all miss the 83 of this form. A null log text means that nothing may be
    // logged.
    const Case cases[] = {
        {"own type", FileBytes(curve), true, nullptr},
        {"any owner (255)", FileBytes(curve, 255), true, nullptr},
        {"another app's", FileBytes(curve, 12), false, "Fail_appid"},
        {"cut short", FileBytes(curve).substr(0, 82), false, "Fail_size"},
        {"one byte long", FileBytes(curve) + "x", false, "Fail_size"},
        {"empty", "", false, "Fail_size"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The log is shared by the rows, so it is emptied first; otherwise an earlier row's
        // message would be taken for this one's.
        qx::test::DrainSystemLog();
        root.write(kCalHost, tc.bytes);
        auto c = Make(Kind::Cfg);
        EXPECT_EQ(c->LoadCal(0), tc.read);
        EXPECT_EQ(c->GetStoredCalState(0), tc.read ? 64 : 128);
        const std::string log = qx::test::DrainSystemLog();
        if (tc.log)
            EXPECT_NE(log.find(tc.log), std::string::npos) << log;
        else
            EXPECT_EQ(log, "");
    }
}

TEST_F(MultiPointCalTest, LoadNormalisesTheStoredState)
{
    struct Case {
        uint16_t state;
        bool identity;
        float zs;
        uint16_t want;
    };
    // 96 is 64 + 32 and becomes the curve alone; the low bits of 64 | 3 are dropped. Bit 128 wins
    // over the others, so 160 and 192 load as 128. A record marked 64 without a real curve falls
    // back to 32 if it has a shift, else to 128. Plain 32 stays, even with curve points present.
    const Case cases[] = {
        {96, false, 1.0f, 64},  {64 | 3, false, 0.0f, 64}, {160, false, 0.0f, 128}, {192, false, 0.0f, 128},
        {64, true, 2.0f, 32},   {64, true, 0.0f, 128},     {32, false, 1.0f, 32},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.state);
        MpCalRecord r = tc.identity ? MpCalRecord{} : Points(64, {0, 25, 50, 75, 100}, {1, 2, 3, 4, 5});
        if (!tc.identity)
            C_Multi_MP_Cal_Base::CalcSegments(r);
        r.state = tc.state;
        r.zeroShift = tc.zs;
        root.write(kCalHost, FileBytes(r));
        auto c = Make(Kind::Cfg);
        EXPECT_TRUE(c->LoadCal(0));
        EXPECT_EQ(c->GetStoredCalState(0), tc.want);
    }
}

TEST_F(MultiPointCalTest, SaveWritesTheSnapshotOfTheRequest)
{
    auto c = Make(Kind::Cfg);
    c->ApplyCalCommand(1, kReg, 0, 0.0f, 1.0f);
    c->ApplyCalCommand(5, kReg, 0, 100.0f, 5.0f);
    ASSERT_EQ(c->ApplyCalCommand(15, kReg, 0, 0.0f, 0.0f), 4);
    // A later change that asked for no save is not what the pending save writes.
    c->SetCalState(32, 0);
    // The commit asked for the save while the state was 64. The channel is at 32 by now, yet the
    // file gets 64, the record as it was at the request.
    ASSERT_EQ(c->SaveCal(0), 1);
    MpCalRecord saved;
    std::memcpy(&saved, root.read(kCalHost).data() + 3, sizeof saved);
    EXPECT_EQ(saved.state, 64);
    // No name: nothing written.
    c->SetCalFileName("", 1);
    EXPECT_EQ(c->SaveCal(1), 0);
    EXPECT_EQ(c->SaveCal(9), 0);
    char name[8];
    // The answer is the full length with the closing NUL, even though only 7 characters and a NUL
    // fit the buffer. A caller can tell from it that the name was cut.
    EXPECT_EQ(c->GetCalFileName(0, name, sizeof name), static_cast<int>(std::strlen(kCal)) + 1);
    EXPECT_STREQ(name, std::string(kCal).substr(0, 7).c_str());
}

TEST_F(MultiPointCalTest, DefaultFileCountsOnlyWithASlope)
{
    auto c = Make(Kind::Cfg);
    c->SetDefaultCalFileName("\\Calibration\\default.cal", 0);
    // Raw points start at 2 here and at 0 in the built-in default, so the first raw point tells
    // which of the two was loaded.
    MpCalRecord d = Points(64, {0, 25, 50, 75, 100}, {2, 3, 4, 5, 6});
    C_Multi_MP_Cal_Base::CalcSegments(d);
    root.write("/qxData/Calibration/default.cal", FileBytes(d));
    // The answer is about the channel's own file, so it is false even though the default file was
    // read. The state stays 128: default points do not count as a calibration.
    EXPECT_FALSE(c->ReadCal(0));  // no calibration file: the default file
    EXPECT_EQ(c->GetStoredCalState(0), 128);
    EXPECT_FLOAT_EQ(c->GetRawPoint(0, 0), 2.0f);
    // A first segment with slope 0 disqualifies the default file, and the next read falls back to
    // the built-in points.
    d.segments[0].slope = 0.0f;
    root.write("/qxData/Calibration/default.cal", FileBytes(d));
    EXPECT_FALSE(c->ReadCal(0));
    EXPECT_FLOAT_EQ(c->GetRawPoint(0, 0), 0.0f);  // the built-in default
}

}  // namespace
