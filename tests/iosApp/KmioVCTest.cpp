// The valve-control module on the simulated bus: its mirrored setting
// bits and byte settings (written by the output pass, 120 ms apart), the
// immediate writes, the count-down timers, the output scaling with its
// fallback and the calibration file.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <thread>

#include "iosApp/kmioApp/KmioPause.h"
#include "iosApp/kmioApp/kmioVC.h"
#include "KmioFixture.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/WriteCfgService.h"

namespace qx::kmiotest {
namespace {

// Checks the valve-control module from a host's side and from the module's image at once. Most
// settings go into a mirror that answers reads immediately and reaches the image in the output
// pass; a few registers and the analog output are written straight away. Scans bring status,
// readings and timers back, without overwriting settings that still wait to be sent. Integers use
// the even address and floats the odd one. Tests that count writes empty the record first, so
// earlier traffic does not mix in.
constexpr uint8_t kVc = 0xC2;  // position 1
constexpr uint8_t kEven = kVc, kOdd = kVc + 1;
constexpr const char* kCal = "/qxData/Calibration/IOS_CAL/KMIO-A/6417343-1-AO.cal";

std::vector<uint32_t> g_pauses;
// Returns at once, so the eleven pauses of 120 ms in the restart test cost no real time.
void RecordPause(uint32_t ms) { g_pauses.push_back(ms); }

// Low byte first, as the module keeps its words: 1000 is 0x03E8 and becomes E8 03.
std::string U16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

// Registers named by the write record's lines, in order.
std::vector<int> WrittenRegisters(const std::string& record)
{
    // Lines: "<date> <time> <register>: <bytes>".
    std::vector<int> regs;
    std::istringstream lines(record);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string date, time, reg;
        // The date and time are read just to reach the third word. Lines where it does not end in
        // a colon are left out.
        if (words >> date >> time >> reg && !reg.empty() && reg.back() == ':')
            regs.push_back(std::atoi(reg.c_str()));
    }
    return regs;
}

class KmioVCTest : public KmioTest {
protected:
    void SetUp() override
    {
        StandAlone();
        KmioTest::SetUp();
        g_pauses.clear();
        // Set before a test starts its app, so the pauses of the first output pass are recorded
        // too.
        SetKmioPause(RecordPause);
    }
    void TearDown() override
    {
        KmioTest::TearDown();
        SetKmioPause(nullptr);
    }
    void Online()
    {
        if (!bus.Present(kVc))
            bus.Plug(kVc);
        StartApp();
        Cycle();
        ASSERT_EQ(app->ModuleState(kVc), KmioStateOnline);
        // The module belongs to the app. The pointer is the one found after this scan, so a test
        // that pulls the module has to ask the app again.
        vc = dynamic_cast<Ckmio6417343*>(app->ModuleAt(kVc));
        ASSERT_NE(vc, nullptr);
    }
    void ClearWrites() { root.write(bus.File(kVc, "writes"), ""); }
    uint16_t Image16(uint16_t reg)
    {
        const std::string b = bus.Peek(kVc, reg, 2);
        // Reads the image itself, not the app's mirror. The casts keep a byte such as 0x80 from
        // being extended as a negative number.
        return static_cast<uint16_t>(static_cast<uint8_t>(b[0]) | static_cast<uint8_t>(b[1]) << 8);
    }
    uint8_t Image8(uint16_t reg) { return static_cast<uint8_t>(bus.Peek(kVc, reg, 1)[0]); }
    Ckmio6417343* vc = nullptr;
};

TEST_F(KmioVCTest, ASettingBitReadsBackAtOnceAndSurvivesTheNextScan)
{
    Online();
    EXPECT_EQ(Set<uint32_t>(kEven, 7, 1), 4);       // register 61 bit 7
    EXPECT_EQ(Set<uint32_t>(kEven, 12, 1), 4);      // register 61 bit 0
    EXPECT_EQ(Set<uint32_t>(kEven, 21 + 2, 1), 4);  // register 62 bit 5
    EXPECT_EQ(Set<uint32_t>(kEven, 37, 0x5A), 4);   // byte setting at 87
    EXPECT_EQ(Get<uint32_t>(kEven, 7), 1u);
    EXPECT_EQ(Get<uint32_t>(kEven, 12), 1u);
    // The image still has 0 in these registers. The scan must not put that over the settings
    // waiting for the output pass.
    Cycle();
    EXPECT_EQ(Get<uint32_t>(kEven, 7), 1u);
    EXPECT_EQ(Get<uint32_t>(kEven, 12), 1u);
    EXPECT_EQ(Get<uint32_t>(kEven, 23), 1u);
    EXPECT_EQ(Get<uint32_t>(kEven, 37), 0x5Au);
    EXPECT_EQ(Image8(61), 0);
    app->RunOutputPass();
    // Bits of one register go out together as a byte: bit 7 and bit 0 make 0x81.
    EXPECT_EQ(Image8(61), 0x81);
    EXPECT_EQ(Image8(62), 0x20);
    EXPECT_EQ(Image8(87), 0x5A);
    // Written: the module's own values count again.
    bus.Poke(kVc, 61, std::string(1, '\x01'));
    Cycle();
    // After the write nothing is pending for register 61, so the poked 0x01 replaces the mirror
    // and bit 7 reads 0.
    EXPECT_EQ(Get<uint32_t>(kEven, 7), 0u);
    // Status bits are the module's.
    bus.Poke(kVc, 59, std::string("\x80\x05", 2));
    Cycle();
    EXPECT_EQ(Get<uint32_t>(kEven, 13), 1u);  // register 59 bit 7
    EXPECT_EQ(Get<uint32_t>(kEven, 5), 1u);   // register 60 bit 2
    EXPECT_EQ(Get<uint32_t>(kEven, 6), 1u);   // register 60 bit 0
    EXPECT_EQ(Get<uint32_t>(kEven, 1), 0u);
    // Status bits cannot be set from the host; the set answers 0.
    EXPECT_EQ(Set<uint32_t>(kEven, 1, 1), 0);
    EXPECT_EQ(vc->GetDescription(), NVX_String(L"1:C2 VC Module"));
}

TEST_F(KmioVCTest, ARestartRewritesEverySettingAHundredTwentyMsApart)
{
    Online();
    // Sends whatever the open left pending, so that the restart alone accounts for the writes
    // below.
    app->RunOutputPass();
    ClearWrites();
    g_pauses.clear();
    bus.SetStatus(kVc, 0x08);
    Cycle();
    app->RunOutputPass();
    // The fail-safe word at 55 goes first, then the eight byte settings from 87 down to 66 in
    // steps of three, then the two bit registers.
    const std::vector<int> expected = {55, 87, 84, 81, 78, 75, 72, 69, 66, 62, 61};
    EXPECT_EQ(WrittenRegisters(bus.Writes(kVc)), expected) << bus.Writes(kVc);
    // A pause belongs to each write, the last included, so there are as many pauses as writes.
    EXPECT_EQ(g_pauses, std::vector<uint32_t>(expected.size(), 120));
    ClearWrites();
    // Each setting is marked as sent, so a second pass has nothing to write.
    app->RunOutputPass();
    EXPECT_EQ(bus.Writes(kVc), "");
}

TEST_F(KmioVCTest, ImmediateWritesAndTimers)
{
    Online();
    ClearWrites();
    EXPECT_EQ(Set<uint32_t>(kEven, 29, 1), 4);  // register 63 bit 7, at once
    EXPECT_EQ(Image8(63), 0x80);
    EXPECT_EQ(Get<uint32_t>(kEven, 29), 1u);
    EXPECT_EQ(Set<uint32_t>(kEven, 45, 500), 4);  // timer at 85, at once
    EXPECT_EQ(Image16(85), 500);
    EXPECT_EQ(Set<uint32_t>(kEven, 52, 70000), 4);  // timer at 64, held to 16 bits
    // The value is held at the limit. Cut to 16 bits, 70000 would have become 4464.
    EXPECT_EQ(Image16(64), 65535);
    // No output pass has run, so these three writes came from the sets themselves, in the order
    // they were made.
    EXPECT_EQ(WrittenRegisters(bus.Writes(kVc)), (std::vector<int>{63, 85, 64}));
    // Time left counts down from the value of the last scan.
    bus.Poke(kVc, 85, U16(1000));
    Cycle();
    // The clock moves without a new scan, so the time left is worked out at the read: 1000 - 400 =
    // 600. After 1200 ms it stops at 0 and does not wrap around.
    g_ms += 400;
    EXPECT_EQ(Get<uint32_t>(kEven, 45), 600u);
    g_ms += 800;
    EXPECT_EQ(Get<uint32_t>(kEven, 45), 0u);
    // Readings at 192-207, index 62 the highest.
    std::string r;
    for (uint16_t v = 1; v <= 8; ++v)
        r += U16(static_cast<uint16_t>(v * 100));
    bus.Poke(kVc, 192, r);
    Cycle();
    // The indexes run against the registers: 62 shows the last word, at 206, and 69 the first, at
    // 192.
    EXPECT_EQ(Get<uint32_t>(kEven, 62), 800u);
    EXPECT_EQ(Get<uint32_t>(kEven, 69), 100u);
}

TEST_F(KmioVCTest, ReadsLongerThanSeventeenBytesGoInParts)
{
    bus.Plug(kVc);
    std::string image;
    for (int i = 0; i < 29; ++i)
        image += static_cast<char>(i + 1);
    // Poked before the app starts so that its first scan finds the pattern: register 59 holds 1,
    // and so on up to 29 at register 87.
    bus.Poke(kVc, 59, image);
    Online();
    struct Case {
        uint16_t reg;
        uint32_t len;
    };
    // Lengths include the status byte, so 30 covers the 29 registers 59-87, while 18 and 19 ask
    // for 17 and 18 registers. The last case starts away from 59.
    for (const Case c : {Case{59, 30}, Case{59, 18}, Case{59, 19}, Case{60, 3}}) {
        // The filler 0xEE is no value of the pattern, so a byte the read did not reach stands out.
        std::vector<uint8_t> buf(c.len, 0xEE);
        ASSERT_EQ(vc->ReadAt16(c.reg, buf.data(), c.len), static_cast<int>(c.len)) << c.len;
        EXPECT_EQ(buf[0], 0) << "status";
        for (uint32_t i = 1; i < c.len; ++i)
            EXPECT_EQ(buf[i], static_cast<uint8_t>(c.reg - 59 + i)) << c.len << " " << i;
    }
    // Byte settings from the mirror: index 37 is register 87.
    EXPECT_EQ(Get<uint32_t>(kEven, 37), 29u);
    // The byte settings step down by three registers per index, so 44 is register 66 with the
    // value 8.
    EXPECT_EQ(Get<uint32_t>(kEven, 44), 8u);
}

TEST_F(KmioVCTest, CalibrationFilesWithoutASoundLineFallBack)
{
    struct Case {
        const char* what;
        bool file;
        float cpp;
        float b4, expectCpp;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A missing file, NaN and zero all lead to the same fallback pair. In the sound case just the
    // counts per percent are set, so 37.0 is the default of CAOData.
    const Case cases[] = {
        {"missing", false, 0, 39.5f, 39.445f},
        {"NaN", true, nan, 39.5f, 39.445f},
        {"zero", true, 0.0f, 39.5f, 39.445f},
        {"sound", true, 30.0f, 37.0f, 30.0f},
    };
    Online();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(root.host(kCal).c_str());
        if (c.file) {
            CAOData d;
            d.set.countsPerPercent = c.cpp;
            // Three header bytes come before the settings block.
            std::string bytes("\x01\x03\x00", 3);
            bytes.append(reinterpret_cast<const char*>(&d.set), sizeof d.set);
            root.write(kCal, bytes);
        }
        // Pulled and plugged again: the module reads its file.
        bus.Pull(kVc);
        app->ForcePresenceScan();
        // This cycle must see the module gone. With both changes between two scans the app could
        // miss the pull and keep the old scaling.
        Cycle();
        bus.Plug(kVc);
        app->ForcePresenceScan();
        Cycle();
        ASSERT_EQ(app->ModuleState(kVc), KmioStateOnline);
        EXPECT_FLOAT_EQ(Get<float>(kOdd, 32), c.b4);
        EXPECT_FLOAT_EQ(Get<float>(kOdd, 33), c.expectCpp);
        EXPECT_EQ(Set<float>(kOdd, 0, 100.0f), 4);
        const double b4 = c.b4, cpp = c.expectCpp;
        // Counts are the zero point plus percent times counts per percent, rounded: 37 + 100 * 30
        // = 3037 in the sound case.
        EXPECT_EQ(Image16(51), static_cast<uint16_t>(b4 + 100 * cpp + 0.5));
        EXPECT_EQ(Get<uint32_t>(kEven, 70), Image16(51));
    }
}

TEST_F(KmioVCTest, CalibrationAndTheModuleLease)
{
    Online();
    // Index 16 drives the output to 0 counts and starts the calibration; index 19 drives it to
    // 4095. Indexes 17 and 20 take the current measured at each end.
    ASSERT_EQ(Set<float>(kOdd, 16 + 0, 0.0f), 4);
    EXPECT_EQ(Image16(51), 0);
    EXPECT_TRUE(app->IsCalibrating());
    ASSERT_EQ(Set<float>(kOdd, 16 + 1, 3.9f), 4);
    ASSERT_EQ(Set<float>(kOdd, 16 + 3, 0.0f), 4);
    EXPECT_EQ(Image16(51), 4095);
    ASSERT_EQ(Set<float>(kOdd, 16 + 4, 21.0f), 4);
    ASSERT_EQ(Set<float>(kOdd, 16 + 7, 10.0f), 4);
    EXPECT_EQ(Get<uint32_t>(kEven, 0), 255u);
    // Ends the calibration and works out the new scaling from the two measured ends.
    ASSERT_EQ(Set<float>(kOdd, 31, 0.0f), 4);
    EXPECT_FALSE(app->IsCalibrating());
    const double m = 4095.0 / (21.0 - static_cast<double>(3.9f));
    // With 3.9 and 21.0 the slope is about 239.47 counts per mA. The zero point at 4 mA becomes 24
    // and the span to 20 mA 3832 counts, so 38.32 per percent.
    const double b4 = std::trunc(0.5 + (4.0 - static_cast<double>(3.9f)) * m);
    const double cpp = std::trunc(0.5 + (20.0 - static_cast<double>(3.9f)) * m - b4) / 100.0;
    EXPECT_FLOAT_EQ(Get<float>(kOdd, 32), static_cast<float>(b4));
    EXPECT_FLOAT_EQ(Get<float>(kOdd, 33), static_cast<float>(cpp));
    // The output leaves the raw 4095 and holds 100 percent on the new scale: 24 + 3832 = 3856.
    EXPECT_EQ(Image16(51), static_cast<uint16_t>(b4 + 100 * cpp + 0.5));
    // The new fail-safe value goes to register 55 in the output pass.
    app->RunOutputPass();
    // The fail-safe value was set to 10 percent at index 23: 24 + 383.2, rounded to 407.
    EXPECT_EQ(Image16(55), static_cast<uint16_t>(b4 + 10 * cpp + 0.5));
    app->WriteConfig();
    EXPECT_EQ(root.read(kCal).size(), 51u);
    // Values that are not finite are refused.
    EXPECT_EQ(Set<float>(kOdd, 0, std::numeric_limits<float>::infinity()), 0);
    EXPECT_EQ(Set<float>(kOdd, 16 + 1, std::numeric_limits<float>::quiet_NaN()), 0);
    // A refused value must not start a calibration either.
    EXPECT_FALSE(app->IsCalibrating());
    // A lease holder keeps the output for itself.
    ASSERT_EQ(Set<uint32_t>(kEven, 71, 1), 4);
    ASSERT_EQ(Set<float>(kOdd, 0, 50.0f), 4);
    const uint16_t held = Image16(51);
    // A lease is held per thread, so the refusals can be seen just from a second one. It may still
    // read index 71, but its percent, raw count and calibration writes all answer 0.
    std::thread other([this, held] {
        EXPECT_EQ(Get<uint32_t>(kEven, 71), 1u);
        EXPECT_EQ(Set<float>(kOdd, 0, 0.0f), 0);
        EXPECT_EQ(Set<uint32_t>(kEven, 70, 100), 0);
        EXPECT_EQ(Set<float>(kOdd, 16, 0.0f), 0);
        EXPECT_EQ(Image16(51), held);
    });
    // The join must come before the lease is given back, or the other thread's writes could
    // succeed.
    other.join();
    ASSERT_EQ(Set<uint32_t>(kEven, 71, 0), 4);
    // Defaults.
    qx::test::DrainSystemLog();
    vc->SetDefaults();
    app->WriteConfig();
    EXPECT_FALSE(root.exists(kCal));
    const std::string log = qx::test::DrainSystemLog();
    EXPECT_NE(log.find("Reset VC.1 to default configuration"), std::string::npos) << log;
    EXPECT_NE(log.find("Deleted Calibration File"), std::string::npos) << log;
    // The byte settings fall back to 255.
    EXPECT_EQ(Get<uint32_t>(kEven, 37), 255u);
}

}  // namespace
}  // namespace qx::kmiotest
