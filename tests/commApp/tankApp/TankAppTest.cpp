// The tank level app: strapping tables and level texts alone; then the app
// in a temporary data tree (registers, files, the change events it sends
// to a System app that keeps them, readings on the test clock) and with a
// gauge answering its tank-gauge host on a pseudo-terminal.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "commApp/CommFixture.h"
#include "commApp/Protocol/thProtocol/ThFrames.h"
#include "commApp/tankApp/TankApp.h"
#include "operApp/OperApp.h"
#include "operApp/OperAppLibrary.h"
#include "qxBaseApp/EventLogRecord.h"
#include "support/PtyPair.h"

namespace qx::test {
namespace {

// Exercises the tank level app from its arithmetic up to a complete gauge poll. The first tests
// call the volume and text functions directly on configurations built by Table, which lets
// TankCountCalPoints decide how many points count. The TankTest fixture then starts the app in
// slot 4 of a temporary tree, with a test clock and a System app that stores change events in
// g_events. Tests write registers as a host would, deliver readings through Reading, and compare
// registers, events and files. Files a test prepares must exist before StartCommTable, and changes
// are expected on disk after Flush.
TankConfig Table(std::vector<std::pair<float, float>> points, float height = 0)
{
    TankConfig c{};
    for (size_t i = 0; i < points.size() && i < kTankCalPoints; ++i)
        c.cal[i] = {points[i].first, points[i].second};
    c.calPoints = TankCountCalPoints(c);
    c.height = height;
    return c;
}

TEST(TankStrapping, VolumesFollowTheSegmentsAndGoOnAboveTheTable)
{
    // A segment adds 4 * factor * its inches. Level 90 in the three-point table is 4 * (12 * 1.5 +
    // 48 * 2 + 30 * 2.5) = 756. Above the top point the last factor goes on: 121 gives 1056 + 4 *
    // 2.5 = 1066, whereas the first factor over the full 121 would give 726.
    const struct {
        std::vector<std::pair<float, float>> points;
        float level, volume;
    } cases[] = {
        {{{10, 2}, {20, 3}}, 15, 140},
        {{{10, 2}, {20, 3}}, 5, 40},
        {{{12, 1.5f}, {60, 2}, {120, 2.5f}}, 30, 216},
        {{{12, 1.5f}, {60, 2}, {120, 2.5f}}, 90, 756},
        {{{12, 1.5f}, {60, 2}, {120, 2.5f}}, 120, 1056},
        {{{12, 1.5f}, {60, 2}, {120, 2.5f}}, 121, 1066},  // not the fallback's 726
        {{}, 12, 48},                                      // no points, factor 0 counts as 1
        {{{240, 0.4175f}}, 120, 200.4f},
        {{{240, 0.4175f}}, 250, 417.5f},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(TankVolumeAt(Table(c.points), c.level), c.volume, 1e-3) << c.level;
    // Counting stops at the first height of 0, so the point 40 behind it is ignored; a table that
    // starts with 0 has no points at all.
    EXPECT_EQ(Table({{10, 2}, {20, 3}, {0, 9}, {40, 1}}).calPoints, 2);
    EXPECT_EQ(Table({{0, 2}, {20, 3}}).calPoints, 0);
}

TEST(TankStrapping, ReadingVolumesSplitProductWaterAndRoom)
{
    // The table ends at 120 although the tank height is 200. Level 1 is the top of the product and
    // level 2 the top of the water: product 756 - 216 = 540, water 216, room 1056 - 756 = 300.
    TankConfig c = Table({{12, 1.5f}, {60, 2}, {120, 2.5f}}, 200);
    c.levels = 2;
    TankData d{};
    d.level1 = 90;
    d.level2 = 30;
    TankComputeVolumes(c, d);
    EXPECT_NEAR(d.volume1, 756 - 216, 1e-3);
    EXPECT_NEAR(d.volume2, 216, 1e-3);
    EXPECT_NEAR(d.room, 1056 - 756, 1e-3);  // up to the highest height, not the tank's
    // d still holds the volumes from above, so they must be overwritten. The sum is 0 even though
    // TankVolumeAt alone treats a missing factor as 1.
    const TankConfig none{};
    TankComputeVolumes(none, d);
    EXPECT_EQ(d.volume1 + d.volume2 + d.room, 0.0f);
}

TEST(TankLevelText, FeetInchesAndFractionsByResolution)
{
    // The level is rounded before it is split, so a fraction can carry: 71.9 in quarters is 287.6,
    // rounded to 288, which is 72 in. or 6 ft. 0 in. Resolution 0 reduces 2/4 to 1/2, while
    // eighths and sixteenths stay as 4/8 and 8/16. Resolution 4 gives decimal feet, 30 / 12 = 2.5,
    // and NaN takes that form too.
    const struct {
        float level;
        uint8_t resolution;
        const char* text;
    } cases[] = {
        {65.5f, 0, "5ft. 5 1/2in."}, {71.9f, 0, "6ft. 0 in."},   {12.3f, 0, "1ft. 0 1/4in."},
        {12.7f, 0, "1ft. 0 3/4in."}, {12.1f, 0, "1ft. 0 in."},   {30.45f, 1, "2ft. 6 4/8in."},
        {30.06f, 2, "2ft. 6 1/10in."}, {30.97f, 2, "2ft. 7 in."}, {30.5f, 3, "2ft. 6 8/16in."},
        {30.0f, 4, "    2.500 ft."}, {NAN, 0, "      nan ft."},
    };
    for (const auto& c : cases) {
        char out[65];
        TankLevelText(c.level, c.resolution, out);
        EXPECT_STREQ(out, c.text) << c.level << " r" << int(c.resolution);
    }
    char out[65];
    // A level near the largest float must still fit: 64 characters leave the last of the 65 bytes
    // for the terminator.
    EXPECT_LE(TankLevelText(3.0e38f, 0, out), 64);
}

// ---- The app ----------------------------------------------------------------------------

constexpr uint8_t kTank = 4;
// A multiple of 86400, so kEpoch + 7 * 3600 is seven o'clock in the snapshot test.
constexpr uint32_t kEpoch = 1798329600u;  // 2026-12-27 00:00:00
// A global because the clock given to SetClock is a lambda without captures.
std::atomic<uint32_t> g_now{kEpoch};
std::mutex g_eventsLock;
std::vector<EventLogRecord> g_events;

// Keeps what is written to array 27 as event records and leaves other registers to the stub. Size
// and type are overridden along with the setter so that array 27 is described as the same
// structure that the setter accepts.
class EventKeepingSystemApp : public StubSystemApp {
public:
    using StubSystemApp::StubSystemApp;
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override
    {
        // A write of another size is not a whole record and goes to the stub.
        if (array != 27 || access.size != sizeof(EventLogRecord))
            return StubSystemApp::RegisterSet(array, index, in, access);
        EventLogRecord r;
        // Copied bytewise, as the incoming pointer need not be aligned for the structure.
        std::memcpy(&r, in, sizeof r);
        std::lock_guard<std::mutex> lock(g_eventsLock);
        g_events.push_back(r);
        return sizeof r;
    }
    int RegisterSize(uint8_t array, uint16_t index) override
    {
        return array == 27 ? sizeof(EventLogRecord) : StubSystemApp::RegisterSize(array, index);
    }
    int RegisterType(uint8_t array, uint16_t index) override
    {
        return array == 27 ? RegTypeSTRUCT : StubSystemApp::RegisterType(array, index);
    }
};

class TankTest : public CommTest {
protected:
    // The events and the clock are globals that outlive a test, so they are reset here. Both app
    // classes are registered before a test starts the table; the one for type 0 creates the
    // event-keeping System app.
    void SetUp() override
    {
        CommTest::SetUp();
        {
            std::lock_guard<std::mutex> lock(g_eventsLock);
            g_events.clear();
        }
        g_now.store(kEpoch);
        CoperApp::SetClock([] { return g_now.load(); });
        RegisterOperAppLibrary();
        RegisterAppClass(0, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new EventKeepingSystemApp(slot, row, options);
        });
    }
    // The clock and the tank class stay in place until the base class has finished its own
    // tear-down.
    void TearDown() override
    {
        CommTest::TearDown();
        CoperApp::SetClock(nullptr);
        RegisterAppClass(kTankAppType, nullptr);
    }
    void Start() { StartCommTable({{kTankAppType, ""}}); ASSERT_NE(Tank(), nullptr); }
    // Null when slot 4 is empty or holds another kind of app. Dir and Flush use the result
    // unchecked, so the app has to be running.
    static CtankApp* Tank() { return dynamic_cast<CtankApp*>(GetApp(kTank)); }
    static std::string Dir() { return Tank()->GetAppDir(); }
    std::string Path(const char* file) const { return root.path() + "/qxData" + Slashes(Dir()) + file; }
    // App directories use backslashes, the host tree uses slashes.
    static std::string Slashes(std::string s)
    {
        for (char& c : s)
            if (c == '\\')
                c = '/';
        return s;
    }
    // These setters write as the host and return the number of bytes taken, so tests expect 1, 2
    // or 4.
    static int SetU8(uint8_t a, uint16_t i, uint8_t v) { return AppRegisterSet(kTank, a, i, &v, 1, RegOrigin::Host); }
    static int SetU16(uint8_t a, uint16_t i, uint16_t v) { return AppRegisterSet(kTank, a, i, &v, 2, RegOrigin::Host); }
    static int SetF(uint8_t a, uint16_t i, float v) { return AppRegisterSet(kTank, a, i, &v, 4, RegOrigin::Host); }
    // Returns -999 when the register is refused or is not 4 bytes long, which keeps a refusal
    // apart from a stored 0.
    static float F(uint8_t a, uint16_t i)
    {
        float v = -999;
        return AppRegisterGet(kTank, a, i, &v, 4, RegOrigin::Host) == 4 ? v : -999.0f;
    }
    static std::string Text(uint8_t a, uint16_t i)
    {
        char v[65] = {};
        return AppRegisterGet(kTank, a, i, v, 65, RegOrigin::Host) == 65 ? std::string(v) : "(refused)";
    }
    // One reading as the gauge host stores it: levels, error code, status 0.
    static void Reading(uint32_t t, float level1, float level2 = 0, uint32_t error = 0)
    {
        // Registers are laid out per tank: 6 in array 103, 4 in 102 and 3 in 105, so level 1 of
        // tank 1 is 103.6. The status is written last, after the levels and the error code it
        // belongs to.
        ASSERT_EQ(AppRegisterSet(kTank, 103, static_cast<uint16_t>(6 * t), &level1, 4), 4);
        ASSERT_EQ(AppRegisterSet(kTank, 103, static_cast<uint16_t>(6 * t + 1), &level2, 4), 4);
        ASSERT_EQ(AppRegisterSet(kTank, 102, static_cast<uint16_t>(4 * t), &error, 4), 4);
        ASSERT_EQ(AppRegisterSetU8(kTank, 105, static_cast<uint16_t>(3 * t + 1), 0), 1);
    }
    static void Flush()
    {
        // WriteConfig is called with the app's lock held. It writes queued changes at once, so a
        // test need not wait for them.
        AppLockHold lock(Tank());
        Tank()->WriteConfig();
    }
    // Returns a copy taken under the lock, so the caller can inspect it while further events
    // arrive.
    static std::vector<EventLogRecord> Events()
    {
        std::lock_guard<std::mutex> lock(g_eventsLock);
        return g_events;
    }
};

TEST_F(TankTest, FortyTanksKeepThirtyTwoAndTheFilesAboveAreDeleted)
{
    Start();
    EXPECT_EQ(Tank()->TankCount(), 0u);
    // Without the gauge host selected its request folder is not made.
    EXPECT_FALSE(root.exists(std::string("/qxData") + Slashes(Dir()) + "/Level"));
    for (const char* stale : {"/BRTV032.cfg", "/BRTV040.dat", "/BRTV999.cfg"})
        root.write(std::string("/qxData") + Slashes(Dir()) + stale, "x");
    // The write is accepted with its full 2 bytes although the count is cut to 32. Tanks are
    // numbered from 0 in file names, so BRTV031 is the last one kept and BRTV032 the first one
    // deleted.
    ASSERT_EQ(SetU16(107, 0, 40), 2);
    EXPECT_EQ(Tank()->TankCount(), 32u);
    uint16_t count = 0;
    ASSERT_EQ(AppRegisterGet(kTank, 107, 0, &count, 2), 2);
    EXPECT_EQ(count, 32);
    for (const char* stale : {"/BRTV032.cfg", "/BRTV040.dat", "/BRTV999.cfg"})
        EXPECT_FALSE(root.exists(std::string("/qxData") + Slashes(Dir()) + stale)) << stale;
    EXPECT_EQ(root.read(std::string("/qxData") + Slashes(Dir()) + "/BRTV031.cfg").size(), kTankConfigBytes);
    EXPECT_EQ(root.read(std::string("/qxData") + Slashes(Dir()) + "/BRTV031.dat").size(), kTankDataBytes);
    // Registers stop at the tanks there are.
    EXPECT_EQ(F(103, 6 * 32 - 1), 0.0f);
    EXPECT_EQ(F(103, 6 * 32), -999.0f);
    EXPECT_EQ(F(109, 320), -999.0f);
    EXPECT_EQ(Tank()->CalcVolume(32, 10.0f), 0.0f);  // no such tank
    EXPECT_EQ(Text(117, 31), "Tank 32");
}

TEST_F(TankTest, AChangedCalibrationIsLoggedAndWrittenAnUnchangedOneIsNot)
{
    Start();
    ASSERT_EQ(SetU16(107, 0, 2), 2);
    // Setting the tank count may already have logged something, so new events are counted from
    // here.
    const size_t before = Events().size();
    ASSERT_EQ(SetF(109, 10 + 0, 240.0f), 4);  // tank 1, height 1
    ASSERT_EQ(SetF(110, 10 + 0, 0.4175f), 4);
    auto events = Events();
    ASSERT_EQ(events.size(), before + 2);
    // The text ends with slot, array and index of the changed register: 4.109.10.
    EXPECT_STREQ(events[before].text, "Tank Cal Height 1 (4.109.10)");
    EXPECT_STREQ(events[before + 1].text, "Tank Cal Factor 1 (4.110.10)");
    EXPECT_EQ(F(108, 1), -999.0f);  // a UCHAR: asked as 4 bytes it does not fit
    uint8_t points = 0;
    ASSERT_EQ(AppRegisterGet(kTank, 108, 1, &points, 1), 1);
    EXPECT_EQ(points, 1);
    Flush();
    const std::string cfg = root.read(std::string("/qxData") + Slashes(Dir()) + "/BRTV001.cfg");
    ASSERT_EQ(cfg.size(), kTankConfigBytes);
    TankConfig c{};
    std::memcpy(&c, cfg.data(), sizeof c);
    // Copies: the packed fields are not aligned for a float reference on the board.
    const float height = c.cal[0].height, factor = c.cal[0].factor;
    EXPECT_EQ(height, 240.0f);
    EXPECT_EQ(factor, 0.4175f);
    // The same value again: no event, nothing queued (the file keeps a mark).
    root.write(std::string("/qxData") + Slashes(Dir()) + "/BRTV001.cfg", std::string(kTankConfigBytes, 'M'));
    // The file now holds only M characters. If the unchanged value were queued, Flush would
    // replace them with a real configuration.
    ASSERT_EQ(SetF(109, 10, 240.0f), 4);
    Flush();
    EXPECT_EQ(Events().size(), before + 2);
    EXPECT_EQ(root.read(std::string("/qxData") + Slashes(Dir()) + "/BRTV001.cfg"), std::string(kTankConfigBytes, 'M'));
    // A name of 64 characters is cut to end inside its field.
    ASSERT_EQ(AppRegisterSet(kTank, 117, 0, std::string(65, 'N').data(), 65, RegOrigin::Host), 65);
    EXPECT_EQ(Text(117, 0), std::string(63, 'N'));
}

TEST_F(TankTest, ReadingsGiveVolumesAnErrorRestoresAndLaterOnesInvalidate)
{
    Start();
    ASSERT_EQ(SetU16(107, 0, 1), 2);
    ASSERT_EQ(SetF(109, 0, 240.0f), 4);
    ASSERT_EQ(SetF(110, 0, 0.4175f), 4);
    ASSERT_EQ(SetF(120, 0, 200.0f), 4);
    ASSERT_EQ(SetF(101, 0, 0.5f), 4);  // bias of level 1
    Reading(0, 119.5f);
    // Level 119.5 plus the bias of 0.5 is 120, and the volume is 4 * 120 * 0.4175 = 200.4. The
    // room runs up to the 200 in register 120, which here lies below the calibration height of
    // 240: 334 - 200.4 = 133.6.
    EXPECT_FLOAT_EQ(F(103, 0), 120.0f);
    EXPECT_NEAR(F(103, 3), 200.4f, 1e-3);
    EXPECT_NEAR(F(103, 5), 200.0f * 4 * 0.4175f - 200.4f, 1e-3);
    EXPECT_FLOAT_EQ(F(123, 0), 80.0f);
    EXPECT_EQ(Text(112, 0), "10ft. 0 in.");
    // A second good reading, so the error that follows must bring back this one, 100, and not the
    // first one, 120.
    Reading(0, 99.5f);
    EXPECT_FLOAT_EQ(F(103, 0), 100.0f);
    // An error after a good reading: the levels of that reading come back.
    Reading(0, 49.5f, 0, 7);
    EXPECT_FLOAT_EQ(F(103, 0), 100.0f);
    uint16_t code = 0;
    ASSERT_EQ(AppRegisterGet(kTank, 102, 0, &code, 2), 2);
    EXPECT_EQ(code, 7);
    // Later errors with the hold switch 0: readings invalid.
    Reading(0, 49.5f, 0, 7);
    for (uint16_t i : {0, 1, 3, 4, 5})
        EXPECT_FLOAT_EQ(F(103, i), -1.0f) << i;
    // With the hold switch set the last readings stay.
    Reading(0, 79.5f);
    ASSERT_EQ(SetU16(107, 1, 1), 2);
    // Two errors are needed: the first restores the last good reading in any case, and the hold
    // switch makes its difference at the second.
    Reading(0, 49.5f, 0, 7);
    Reading(0, 49.5f, 0, 7);
    EXPECT_NE(F(103, 0), -1.0f);
}

TEST_F(TankTest, TheFirstReadingInTheContractHourTakesTheDailySnapshot)
{
    Start();
    ASSERT_EQ(SetU16(107, 0, 1), 2);
    ASSERT_EQ(SetF(109, 0, 240.0f), 4);
    ASSERT_EQ(SetF(110, 0, 1.0f), 4);
    ASSERT_EQ(SetU8(115, 0, 7), 1);
    // With factor 1 the volume is 4 * level, so 50 gives an opening of 200. One minute later the
    // level is 40, but the snapshot of that hour is already taken. 30 h and 31 h are six and seven
    // o'clock of the next day: the opening becomes 100, the change 100 - 200 = -100 and the
    // previous opening 200.
    const struct {
        uint32_t at;
        float level, opening, change, previous;
    } steps[] = {
        {kEpoch + 6 * 3600, 50, 0, 0, 0},          // before the hour: nothing
        {kEpoch + 7 * 3600, 50, 200, 200, 0},      // first in the hour
        {kEpoch + 7 * 3600 + 60, 40, 200, 200, 0}, // second in the hour
        {kEpoch + 30 * 3600, 25, 200, 200, 0},     // the next day before the hour
        {kEpoch + 31 * 3600, 25, 100, -100, 200},  // and in it
    };
    for (const auto& s : steps) {
        g_now.store(s.at);
        Reading(0, s.level);
        EXPECT_FLOAT_EQ(F(114, 0), s.opening) << s.at;
        EXPECT_FLOAT_EQ(F(114, 2), s.change) << s.at;
        EXPECT_FLOAT_EQ(F(114, 4), s.previous) << s.at;
    }
    Flush();
    // What a restart reads back.
    Restart();
    ASSERT_NE(Tank(), nullptr);
    EXPECT_EQ(Tank()->TankCount(), 1u);
    EXPECT_FLOAT_EQ(F(114, 0), 100.0f);
    EXPECT_FLOAT_EQ(F(103, 0), 25.0f);
    EXPECT_FLOAT_EQ(F(109, 0), 240.0f);
}

TEST_F(TankTest, ATankDataFileWithMoreThanThirtyTwoTanksIsClamped)
{
    // The record is bad in two ways: the name has no terminator and the count is 300. The app must
    // end the name after 31 characters and cut the count to 32.
    TankAppRecord r{};
    std::memset(r.name, 'A', sizeof r.name);  // no NUL
    r.tankCount = 300;
    root.write("/qxData/Level-1/tankData.cfg", std::string(reinterpret_cast<const char*>(&r), sizeof r));
    FileHeader3 h{kTankAppType, kTankAppVersion};
    CommSettings s{};
    s.protocol = ProtocolNone;
    // Master.cfg is the 3 header bytes followed directly by the settings, hence two separate
    // strings and a length of 3.
    root.write("/qxData/Level-1/Master.cfg", std::string(reinterpret_cast<const char*>(&h), 3) +
                                                 std::string(reinterpret_cast<const char*>(&s), sizeof s));
    StartCommTable({{kTankAppType, "Dir = \\Level-1"}});
    ASSERT_NE(Tank(), nullptr);
    EXPECT_EQ(Tank()->TankCount(), 32u);
    char name[65] = {};
    EXPECT_GT(Tank()->GetName(name), 0);
    EXPECT_EQ(std::string(name), std::string(31, 'A'));
}

// ---- With a gauge ----------------------------------------------------------------------

TEST_F(TankTest, AGaugeReadingLandsInTheLevelsAndTheVolumesFollow)
{
    // The app opens COM1:, which is mapped to this pseudo-terminal, and the test plays the gauge
    // at the other end.
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    pty.mapAs("COM1:");
    FileHeader3 h{kTankAppType, kTankAppVersion};
    CommSettings s{};
    std::snprintf(s.portName, sizeof s.portName, "COM1:");
    s.protocol = ProtocolTankGauge;
    s.portType = PortTypeSerial;
    s.timeoutMs = 500;
    s.baudCode = 3;
    s.priority = 27;
    root.write("/qxData/Level-1/Master.cfg", std::string(reinterpret_cast<const char*>(&h), 3) +
                                                 std::string(reinterpret_cast<const char*>(&s), sizeof s));
    ThConfig thc{};
    root.write("/qxData/Level-1/Th.cfg", std::string(reinterpret_cast<const char*>(&thc), sizeof thc));
    TankAppRecord r{};
    r.tankCount = 1;
    root.write("/qxData/Level-1/tankData.cfg", std::string(reinterpret_cast<const char*>(&r), sizeof r));
    // The request file tells the gauge host to poll unit 5 and where to store the answer. The
    // status register 105.1 and the references all belong to tank 0 in slot 4.
    ThRequest q;
    q.head.kind = kTrbKind;
    q.head.version = kTrbVersion;
    q.head.interval = 1;
    q.head.status = {kTank, 105, 1};
    q.head.unit = 5;
    q.refs = {{kTank, 105, 0}, {kTank, 105, 2}, {kTank, 103, 0}, {kTank, 103, 1},
              {kTank, 103, 2}, {kTank, 102, 0}, {kTank, 102, 1}, {kTank, 104, 0}};
    root.write("/qxData/Level-1/Level/tank1.trb", ThRequestFileBytes(q));
    // The gauge: answers every poll of unit 5 with 120 in.
    std::atomic<bool> stop{false};
    std::thread gauge([&] {
        std::string got;
        while (!stop.load()) {
            // A poll may arrive in pieces, so the input is collected until a whole U05? with its
            // carriage return is there. Clearing it afterwards gives one answer per poll.
            got += pty.read(64, 50);
            if (got.find("U05?\r") == std::string::npos)
                continue;
            got.clear();
            pty.write(ThWithCrc("U05D120.0D0F80E0W0"));
        }
    });
    StartCommTable({{kTankAppType, "Dir = \\Level-1"}});
    ASSERT_NE(Tank(), nullptr);
    for (auto [index, value] : {std::pair<uint16_t, uint8_t>{1, 0}, {3, 8}, {4, 0}})
        ASSERT_EQ(AppRegisterSet(kTank, 0, index, &value, 1), 1);
    ASSERT_EQ(SetF(109, 0, 240.0f), 4);
    ASSERT_EQ(SetF(110, 0, 0.4175f), 4);
    // Waits for the volume, not the level, because it is derived from the level and so shows that
    // the whole path has run: 4 * 120 * 0.4175 = 200.4.
    const bool landed = WaitFor([] { return std::fabs(F(103, 3) - 200.4f) < 1e-3; }, 10000);
    // The thread is joined before ASSERT_TRUE(landed), as a failing ASSERT returns from the test
    // and destroying a joinable std::thread ends the process.
    stop.store(true);
    gauge.join();
    ASSERT_TRUE(landed);
    EXPECT_FLOAT_EQ(F(103, 0), 120.0f);
    // This is the F80 field of the gauge's answer.
    EXPECT_FLOAT_EQ(F(103, 2), 80.0f);
    EXPECT_NE(Tank()->CopySettings().protocol, 0);
}

}  // namespace
}  // namespace qx::test
