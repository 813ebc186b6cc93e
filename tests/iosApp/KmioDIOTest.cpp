// The digital in/out module on the simulated bus: edge counters into
// pulses (wrap, odd edges carried, nothing booked across an open or a
// restart), inversion, fail-safe states and time-out, verification of
// the module's settings and the configuration file.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "iosApp/kmioApp/kmioDIO.h"
#include "KmioFixture.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/WriteCfgService.h"

namespace qx::kmiotest {
namespace {

// An address is 32 + 16 * group + 2 * position, so 0x42 is 32 + 32 + 2. The odd address above it,
// 0x43, reaches the same module's 32-bit values.
constexpr uint8_t kD1 = 0x42;  // group 2, position 1
constexpr uint8_t kD2 = 0x24;  // group 0, position 2

// Low byte first, the order the module registers use: 70 becomes 46 00 in hex.
std::string U16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

class KmioDIOTest : public KmioTest {
protected:
    // StandAlone has to act before StartApp builds the app table; the base TearDown puts the saved
    // service back once the app has stopped.
    void SetUp() override
    {
        StandAlone();
        KmioTest::SetUp();
    }
    // Plugs only an absent module, so a test may plug one first with its own counter or revision;
    // the revision passed here is then ignored. The state check does not abort, so the returned
    // pointer can be null and callers that use it test it.
    Ckmio6417336* Online(uint8_t address = kD1, uint32_t revision = 7)
    {
        if (!bus.Present(address))
            bus.Plug(address, 0, revision);
        if (app == nullptr)
            StartApp();
        Cycle();
        EXPECT_EQ(app->ModuleState(address), KmioStateOnline);
        return dynamic_cast<Ckmio6417336*>(app->ModuleAt(address));
    }
    // Point i's counter is the module's counter 7 - i.
    void Counter(int point, uint16_t v, uint8_t address = kD1)
    {
        // The counters are 16 bits wide and run downwards by point: point 0 is at register 68,
        // point 3 at 62, point 7 at 54.
        bus.Poke(address, static_cast<uint16_t>(54 + 2 * (7 - point)), U16(v));
    }
    uint8_t Byte(uint16_t reg, uint8_t address = kD1) { return static_cast<uint8_t>(bus.Peek(address, reg, 1)[0]); }
    // Indexes go by blocks of eight points: inputs from 0, outputs from 8, inversion from 16,
    // fail-safe enables from 24, fail-safe states from 32.
    uint8_t Even(uint16_t index, uint8_t address = kD1) { return Get<uint8_t>(address, index); }
    // Blocks of eight again: pulses of the last scan from 0, of the scan before from 8, pulse
    // totals from 16, edge totals from 24. Index 40 is the module's time-out in ms.
    uint32_t Odd(uint16_t index, uint8_t address = kD1) { return Get<uint32_t>(address + 1, index); }
};

TEST_F(KmioDIOTest, EdgesBecomePulsesWithTheOddEdgeCarried)
{
    struct Case {
        const char* what;
        std::vector<uint16_t> counters;  // the first is there before the open
        std::vector<uint32_t> pulses;    // per scan after it
        uint32_t edges;
    };
    // Two edges make a pulse. From 65530 to 4 is 10 edges modulo 65536, so 5 pulses. From 100 to
    // 103 is 3 edges, 1 pulse with one edge left over, which pairs with the single edge to 104 for
    // the second pulse.
    const Case cases[] = {
        {"wrap", {65530, 4}, {5}, 10},
        {"odd edge carried", {100, 103, 104}, {1, 1}, 4},
        {"single edges", {7, 8, 9, 10, 11}, {0, 1, 0, 1}, 4},
        {"still", {500, 500}, {0}, 0},
    };
    Online();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Back into service with the counter where the case starts.
        bus.Pull(kD1);
        app->ForcePresenceScan();
        Cycle();
        bus.Plug(kD1);
        // Set before the scan that brings the module back, so that this value is the starting
        // point and not a change to be counted.
        Counter(3, c.counters[0]);
        app->ForcePresenceScan();
        Cycle();
        ASSERT_EQ(app->ModuleState(kD1), KmioStateOnline);
        // The totals outlive a replug, so the previous case's counts are cleared here.
        ASSERT_EQ(Set<uint32_t>(kD1 + 1, 16 + 3, 0), 4);
        ASSERT_EQ(Set<uint32_t>(kD1 + 1, 24 + 3, 0), 4);
        Cycle();
        EXPECT_EQ(Odd(16 + 3), 0u) << "a running counter is not booked";
        uint32_t total = 0;
        for (size_t s = 1; s < c.counters.size(); ++s) {
            Counter(3, c.counters[s]);
            Cycle();
            EXPECT_EQ(Odd(3), c.pulses[s - 1]) << s;
            // The first scan has no earlier entry in the table; s - 2 would wrap around.
            if (s > 1) {
                EXPECT_EQ(Odd(8 + 3), c.pulses[s - 2]);
            }
            total += c.pulses[s - 1];
        }
        EXPECT_EQ(Odd(16 + 3), total);
        EXPECT_EQ(Odd(24 + 3), c.edges);
        EXPECT_EQ(Odd(16 + 2), 0u) << "other points untouched";
    }
}

TEST_F(KmioDIOTest, ARestartOrAReplugAddsNothing)
{
    Counter(0, 1000);
    bus.Plug(kD1);
    Counter(0, 1000);
    Online();
    Counter(0, 1010);
    Cycle();
    ASSERT_EQ(Odd(16), 5u);
    // The module restarts: its counter starts again from its own value.
    bus.SetStatus(kD1, 0x08);
    // Taken as a plain difference, 1010 to 3 would be 64529 edges. The report in the status
    // register must stop that from being booked.
    Counter(0, 3);
    Cycle();
    EXPECT_EQ(Odd(16), 5u);
    Cycle();
    EXPECT_EQ(Odd(16), 5u) << "the scan after the report only takes the counter";
    // Counted from the newly taken 3: two edges, one pulse.
    Counter(0, 5);
    Cycle();
    EXPECT_EQ(Odd(16), 6u);
    // Pulled and plugged again with another counter value.
    bus.Pull(kD1);
    app->ForcePresenceScan();
    Cycle();
    ASSERT_EQ(app->ModuleState(kD1), KmioStateMissing);
    bus.Plug(kD1);
    Counter(0, 40000);
    app->ForcePresenceScan();
    Cycle();
    ASSERT_EQ(app->ModuleState(kD1), KmioStateOnline);
    EXPECT_EQ(Odd(16), 6u);
    // 10 edges before the restart and 2 after it; neither the restart nor the jump to 40000 adds
    // to them.
    EXPECT_EQ(Odd(24), 12u);
    // Presets.
    EXPECT_EQ(Set<uint32_t>(kD1 + 1, 16, 100), 4);
    // The edge total keeps 16 bits, so a wider preset loses its upper part, while the pulse total
    // takes its preset as written.
    EXPECT_EQ(Set<uint32_t>(kD1 + 1, 24, 0x12345), 4);
    EXPECT_EQ(Odd(16), 100u);
    EXPECT_EQ(Odd(24), 0x2345u);
}

TEST_F(KmioDIOTest, InversionTurnsLogicalValuesAgainstTheModuleBits)
{
    Online();
    // Point 0 is the top bit: the mask of point n is 0x80 >> n.
    bus.Poke(kD1, 53, std::string(1, '\x80'));  // point 0 on at the module
    Cycle();
    EXPECT_EQ(Even(0), 1);
    EXPECT_EQ(Set<uint8_t>(kD1, 16, 1), 1);
    EXPECT_EQ(Even(16), 1);
    // The inversion shows at once, without another scan.
    EXPECT_EQ(Even(0), 0);
    EXPECT_EQ(Set<uint8_t>(kD1, 8, 1), 1);
    EXPECT_EQ(Set<uint8_t>(kD1, 9, 1), 1);
    app->RunOutputPass();
    EXPECT_EQ(Byte(71), 0x40) << "point 0 inverted stays 0 at the module";
    EXPECT_EQ(Even(8), 1);
    EXPECT_EQ(Even(9), 1);
    EXPECT_EQ(Set<uint8_t>(kD1, 8, 0), 1);
    app->RunOutputPass();
    // Logical 0 on inverted point 0 gives 0x80, and point 1 still adds 0x40.
    EXPECT_EQ(Byte(71), 0xC0);
    EXPECT_EQ(Even(8), 0);
    uint8_t v = 0;
    EXPECT_EQ(AppRegisterSet(kIoSlot, kD1, 0, &v, 1), 0) << "inputs are not written";
    EXPECT_EQ(AppRegisterGet(kIoSlot, kD1, 40, &v, 1), 0);
    EXPECT_EQ(dynamic_cast<Ckmio6417336*>(app->ModuleAt(kD1))->GetDescription(), NVX_String(L"1:42 DIO Module"));
}

TEST_F(KmioDIOTest, FailSafePutsEnabledPointsAtTheirStates)
{
    Online();
    // Local control has to be chosen first, or the enable below is refused.
    ASSERT_EQ(Set<uint32_t>(244, 104, 1), 4);
    ASSERT_EQ(Set<uint8_t>(kD1, 24, 1), 1);
    ASSERT_EQ(Set<uint8_t>(kD1, 32, 1), 1);
    ASSERT_EQ(Set<uint8_t>(kD1, 8 + 1, 1), 1);
    app->RunOutputPass();
    EXPECT_EQ(Byte(71), 0x40);
    EXPECT_EQ(Byte(73), 0x80) << "enable mask";
    EXPECT_EQ(Byte(74), 0x80) << "state mask";
    ASSERT_EQ(Set<uint32_t>(244, 100, 1), 4);
    // Four seconds without a heartbeat, past the default time-out of 3 seconds.
    Cycle(4);
    ASSERT_TRUE(app->OutputsInFailSafe());
    app->RunOutputPass();
    // Point 0 goes to its fail-safe state (0x80); point 1 is not enabled and keeps its output
    // (0x40), and it can still be written below.
    EXPECT_EQ(Byte(71), 0xC0);
    EXPECT_EQ(Set<uint8_t>(kD1, 8, 0), 0) << "held at its state";
    EXPECT_EQ(Set<uint8_t>(kD1, 8 + 1, 0), 1);
    app->RunOutputPass();
    EXPECT_EQ(Byte(71), 0x80);
    ASSERT_EQ(Set<uint32_t>(244, 100, 1), 4);
    // The heartbeat alone does not end fail-safe; this write allows the restore.
    ASSERT_EQ(Set<uint32_t>(244, 103, 1), 4);
    Cycle();
    ASSERT_FALSE(app->OutputsInFailSafe());
    EXPECT_EQ(Set<uint8_t>(kD1, 8, 0), 1);
    // Enables are taken in local control only (and before supervision).
    ASSERT_EQ(Set<uint32_t>(244, 104, 0), 4);
    EXPECT_EQ(Even(24), 0) << "mode 0 clears the enables";
    EXPECT_EQ(Set<uint8_t>(kD1, 24, 1), 0);
}

TEST_F(KmioDIOTest, TimeOutsAreHeldBetween1500And65535Ms)
{
    Online();
    ASSERT_EQ(Set<uint32_t>(244, 104, 1), 4);
    struct Case {
        uint32_t written, ms;
    };
    // 0 stays 0; other values are held to the range, then cut to whole 100 ms, so 2345 gives 2300
    // and 65535 gives 65500. The last value is 67536: narrowed to 16 bits before the limit it
    // would pass as 2000.
    const Case cases[] = {{1000, 1500}, {0, 0}, {1500, 1500}, {2345, 2300},
                          {65535, 65500}, {70000, 65500}, {0x10000 + 2000, 65500}};
    for (const Case& c : cases) {
        EXPECT_EQ(Set<uint32_t>(kD1 + 1, 40, c.written), 4);
        EXPECT_EQ(Odd(40), c.ms) << c.written;
    }
    // Mode 2 takes the app's time-out whatever is written.
    ASSERT_EQ(Set<uint32_t>(244, 101, 7), 4);
    ASSERT_EQ(Set<uint32_t>(244, 104, 2), 4);
    EXPECT_EQ(Odd(40), 7000u);
    EXPECT_EQ(Set<uint32_t>(kD1 + 1, 40, 1000), 4);
    EXPECT_EQ(Odd(40), 7000u);
    EXPECT_EQ(Even(24 + 5), 1) << "mode 2 enables every point";
    app->RunOutputPass();
    // Register 73 holds the enables, 74 the states, and 76 and 77 the time-out in units of 100 ms:
    // 7000 / 100 = 70.
    EXPECT_EQ(bus.Peek(kD1, 73, 5), std::string("\xFF\x00\x00", 3) + U16(70));
}

TEST_F(KmioDIOTest, SettingsAreVerifiedFromRevisionSevenOnly)
{
    struct Case {
        uint32_t revision;
        bool verified;
    };
    for (const Case c : {Case{7, true}, Case{12, true}, Case{6, false}}) {
        SCOPED_TRACE(c.revision);
        bus.Plug(kD1, 0, c.revision);
        Ckmio6417336* d = Online(kD1, c.revision);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->Revision(), c.revision);
        EXPECT_EQ(d->Verifying(), c.verified);
        // Mode 2 enables every point, which makes the expected enable mask 0xFF.
        ASSERT_EQ(Set<uint32_t>(244, 104, 2), 4);
        d->SetDefaults();
        app->RunOutputPass();
        // The module changes its block on its own: verified modules get it again.
        bus.Poke(kD1, 73, std::string(1, '\x01'));
        Cycle();
        app->RunOutputPass();
        const std::string w = bus.Writes(kD1);
        EXPECT_EQ(w.find("73: ") != std::string::npos, c.verified) << w;
        // Revision 6 keeps the poked 0x01, as no write starting at 73 is ever logged for it.
        EXPECT_EQ(Byte(73), c.verified ? 0xFF : 0x01);
        StopApp();
        bus.Pull(kD1);
        // The log is emptied so that the search in the next case cannot find this case's writes.
        root.write(bus.File(kD1, "writes"), "");
    }
}

TEST_F(KmioDIOTest, ConfigurationFilesByGroupAndRevision)
{
    struct Case {
        uint8_t address;
        uint32_t revision;
        const char* path;
        uint8_t version;
    };
    // Group 2 files are named by position alone, group 0 files get "-2" before it and 100 added to
    // the version. Revision 7 writes version 3, the older ones here version 1.
    const Case cases[] = {
        {kD1, 7, "/qxData/IOS/6417336-1.cfg", 3},
        {0x44, 5, "/qxData/IOS/6417336-2.cfg", 1},
        {kD2, 7, "/qxData/IOS/6417336-2-2.cfg", 103},
        {0x26, 6, "/qxData/IOS/6417336-2-3.cfg", 101},
    };
    for (const Case& c : cases)
        bus.Plug(c.address, 0, c.revision);
    StartApp();
    Cycle();
    ASSERT_EQ(Set<uint32_t>(244, 104, 1), 4);
    for (const Case& c : cases) {
        ASSERT_EQ(app->ModuleState(c.address), KmioStateOnline);
        ASSERT_EQ(Set<uint8_t>(c.address, 16 + 7, 1), 1);
        ASSERT_EQ(Set<uint8_t>(c.address, 24 + 6, 1), 1);
        ASSERT_EQ(Set<uint8_t>(c.address, 32 + 6, 1), 1);
        ASSERT_EQ(Set<uint32_t>(c.address + 1, 40, 2000), 4);
    }
    app->WriteConfig();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string f = root.read(c.path);
        ASSERT_EQ(f.size(), 11u);
        EXPECT_EQ(static_cast<uint8_t>(f[1]), c.version);
        // After the 3-byte header: inversion of point 7 (0x80 >> 7 = 1), enable and state of point
        // 6 (2 each), a zero, then 2000 ms as 20 units, low byte first.
        EXPECT_EQ(f.substr(3, 6), std::string("\x01\x02\x02\x00\x14\x00", 6));
    }
    StopApp();
    StartApp();
    Cycle();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Even(16 + 7, c.address), 1);
        EXPECT_EQ(Even(24 + 6, c.address), 1);
        // A module made by the app takes the app's time-out.
        EXPECT_EQ(Odd(40, c.address), std::max<uint32_t>(app->FailSafeTimeoutMs(), 1500) / 100 * 100);
    }
    // Defaults drop the file.
    auto* d = dynamic_cast<Ckmio6417336*>(app->ModuleAt(kD1));
    ASSERT_NE(d, nullptr);
    qx::test::DrainSystemLog();
    d->SetDefaults();
    EXPECT_NE(qx::test::DrainSystemLog().find("Reset DIO.1 to default configuration"), std::string::npos);
    // The file goes at the configuration write, and only that of the module reset.
    app->WriteConfig();
    EXPECT_FALSE(root.exists("/qxData/IOS/6417336-1.cfg"));
    EXPECT_TRUE(root.exists("/qxData/IOS/6417336-2-2.cfg"));
}

}  // namespace
}  // namespace qx::kmiotest
