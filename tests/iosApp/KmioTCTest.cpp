// The thermocouple and RTD modules on the simulated bus: Celsius and
// Fahrenheit readings, offsets that the module applies and that the meter
// runs log as zero-shift events, configuration bits, calibration files
// by kind.
#include <cstring>
#include <limits>
#include <sstream>

#include "iosApp/kmioApp/KmioPause.h"
#include "iosApp/kmioApp/kmioRTD.h"
#include "KmioFixture.h"
#include "qxBaseApp/AppFactory.h"
#include "qxBaseApp/WriteCfgService.h"
#include "tubeApp/aga3/aga3App.h"
#include "tubeApp/tubeApp/TubeRecords.h"

namespace qx::kmiotest {
namespace {

// Checks the thermocouple and RTD modules through the registers a host would use. A test pokes
// values into the module's image, a cycle scans them into the app, and the results are read back
// as floats at the odd address and as 32-bit words at the even one. Settings travel the other way:
// a set changes the app's copy at once and the output pass carries it to the image. A poke
// therefore needs a cycle, and a setting an output pass, before its effect can be checked.
constexpr uint8_t kTc = 0x80;   // position 0
constexpr uint8_t kRtd = 0x82;  // position 1

std::vector<uint32_t> g_pauses;
// Notes the length and returns at once, so tests can check pauses without waiting for them.
void RecordPause(uint32_t ms) { g_pauses.push_back(ms); }

std::string Floats(std::initializer_list<float> v)
{
    std::string b;
    for (float f : v)
        b.append(reinterpret_cast<const char*>(&f), 4);
    return b;
}

std::vector<int> WrittenRegisters(const std::string& record)
{
    std::vector<int> regs;
    std::istringstream lines(record);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string date, time, reg;
        // Lines without a register and colon in third place are skipped. The conversion stops at
        // the colon, so "286:" gives 286.
        if (words >> date >> time >> reg && !reg.empty() && reg.back() == ':')
            regs.push_back(std::atoi(reg.c_str()));
    }
    return regs;
}

class KmioTCTest : public KmioTest {
protected:
    void SetUp() override
    {
        StandAlone();
        KmioTest::SetUp();
        g_pauses.clear();
        SetKmioPause(RecordPause);
    }
    void TearDown() override
    {
        // The base class is torn down first, so a pause asked for during that still goes to the
        // recorder.
        KmioTest::TearDown();
        SetKmioPause(nullptr);
        RegisterAppClass(kAga3AppType, nullptr);
    }
    void Online(uint8_t address = kTc, uint32_t part = 0)
    {
        // A test that has already plugged and poked its image keeps it, and an app that is already
        // running is used again.
        if (!bus.Present(address))
            bus.Plug(address, part);
        if (app == nullptr)
            StartApp();
        Cycle();
        ASSERT_EQ(app->ModuleState(address), KmioStateOnline);
    }
    // The table's apps and runs of AGA-3 in slots 5 on, then the module.
    void OnlineWithRuns(int runs)
    {
        // The class has to be known before the table is read, since the table creates the runs by
        // type.
        RegisterAppClass(kAga3AppType, CreateAga3App);
        bus.Plug(kTc);
        // Five rows fill slots 0 to 4, with the I/O app (type 1) in the last, so the runs begin at
        // slot 5.
        std::vector<qx::test::TableRow> rows = {{0, "Dir =\\"}, {3, ""}, {3, ""}, {3, ""}, {1, ""}};
        for (int i = 0; i < runs; ++i)
            rows.push_back({kAga3AppType, std::string()});
        AppManager = new CqxApp(0);
        root.write("/qxData/appTable.cfg", qx::test::TableBytes(rows, rows.size() + 1));
        ASSERT_TRUE(ReadAppTable(AppManager));
        AppManager->StartupComplete();
        app = dynamic_cast<CkmioApp*>(GetApp(kIoSlot));
        ASSERT_NE(app, nullptr);
        Cycle();
    }
    void Celsius(std::initializer_list<float> c, uint8_t address = kTc)
    {
        // Values are written from the first channel on; channels beyond the list keep what the
        // image holds.
        bus.Poke(address, kTcCelsiusRegister, Floats(c));
        Cycle();
    }
    float Odd(uint16_t index, uint8_t address = kTc) { return Get<float>(address + 1, index); }
    uint32_t Even(uint16_t index, uint8_t address = kTc) { return Get<uint32_t>(address, index); }
};

TEST_F(KmioTCTest, ReadingsInCelsiusAndFahrenheit)
{
    Online();
    Celsius({20.0f, 100.0f, -40.0f, 0.0f});
    struct Case {
        uint16_t index;
        float value;
    };
    // Indexes 0-3 are Fahrenheit and 4-7 Celsius of the same four channels: 20 * 1.8 + 32 = 68,
    // while -40 is equal in both.
    const Case cases[] = {{0, 68.0f},  {1, 212.0f}, {2, -40.0f}, {3, 32.0f},
                          {4, 20.0f},  {5, 100.0f}, {6, -40.0f}, {7, 0.0f}};
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(Odd(c.index), c.value) << c.index;
    // The default curve of every channel is Celsius to Fahrenheit.
    EXPECT_NEAR(Odd(140), 68.0f, 1e-4);
    EXPECT_NEAR(Odd(145 + 1), 212.0f, 1e-4);
    EXPECT_EQ(Even(16), 128u);
    // Raw and short words as the module has them.
    bus.Poke(kTc, kTcRawRegister, std::string("\x01\x02\x03\x04", 4));
    bus.Poke(kTc, kTcWordRegister + 2, std::string("\x34\x12", 2));
    Cycle();
    // Bytes are put together low byte first. The word at offset 2 is the second one and shows at
    // index 5.
    EXPECT_EQ(Even(0), 0x04030201u);
    EXPECT_EQ(Even(5), 0x1234u);
    // A restarted module keeps the readings it had.
    bus.SetStatus(kTc, 0x08);
    Celsius({50.0f});
    // The scan that sees the restart bit does not take over the poked 50, so channel 1 stays at
    // 20.
    EXPECT_FLOAT_EQ(Odd(4), 20.0f);
    EXPECT_EQ(dynamic_cast<cKMIO_TC*>(app->ModuleAt(kTc))->GetDescription(), NVX_String(L"1:80 TC Module"));
}

TEST_F(KmioTCTest, AnOffsetGoesToTheModuleAndToTheMeterRunsAsThreeEvents)
{
    // Runs whose temperature is the channel's applied value, Fahrenheit
    // and Celsius reading, and one on another channel.
    constexpr uint8_t kRuns = 4;
    OnlineWithRuns(kRuns);
    const uint16_t inputs[kRuns] = {140, 0, 4, 1};
    for (uint8_t i = 0; i < kRuns; ++i) {
        // The input is named by slot, address and index; the odd address selects the float values.
        const Register input{kIoSlot, kTc + 1, inputs[i]};
        ASSERT_EQ(AppRegisterSet(static_cast<uint8_t>(5 + i), 4, 2, &input, sizeof input), 4);
    }
    const auto events = [](uint8_t slot) {
        std::vector<uint16_t> codes;
        auto* run = dynamic_cast<CtubeApp*>(GetApp(slot));
        if (run == nullptr)
            return codes;
        // Popping hands over the buffer, which is deleted here. The queue is left empty, so the
        // next call returns just what was logged in between.
        while (CFileBuffer* b = run->EventQueue().Pop()) {
            EventRecord e{};
            if (b->GetData() != nullptr && b->GetSize() >= sizeof e)
                std::memcpy(&e, b->GetData(), sizeof e);
            codes.push_back(static_cast<uint16_t>(e.code));
            delete b;
        }
        return codes;
    };
    // Events from the start and from the input setup are thrown away, so the later ones come from
    // the offset alone.
    for (uint8_t i = 0; i < kRuns; ++i)
        events(static_cast<uint8_t>(5 + i));
    app->RunOutputPass();
    // The first output pass has sent what the open left pending. The record is emptied after it so
    // that the offset's own writes stand alone.
    root.write(bus.File(kTc, "writes"), "");
    g_pauses.clear();

    ASSERT_EQ(Set<float>(kTc + 1, 8, 1.8f), 4);
    // An offset is a difference, so it converts by the factor without the 32: 1.8 Fahrenheit is
    // 1.0 Celsius.
    EXPECT_FLOAT_EQ(Odd(12), 1.0f);
    EXPECT_FLOAT_EQ(Odd(8), 1.8f);
    EXPECT_FLOAT_EQ(Odd(16 + 6), 1.8f) << "the zero shift, in Fahrenheit";
    EXPECT_EQ(Even(16), 32u);
    const std::vector<uint16_t> first = events(5);
    EXPECT_FALSE(first.empty());
    // The three runs on channel 1 must log the same codes whichever form of the value they use;
    // the run on channel 2 must log none.
    EXPECT_EQ(events(6), first);
    EXPECT_EQ(events(7), first);
    EXPECT_TRUE(events(8).empty());
    app->RunOutputPass();
    // One changed offset sends the whole group: four floats from 286 to 298, the byte at 302, then
    // 273 last with bit 7 set. The pass pauses once, not after each write.
    EXPECT_EQ(WrittenRegisters(bus.Writes(kTc)), (std::vector<int>{286, 290, 294, 298, 302, 273}));
    EXPECT_EQ(bus.Peek(kTc, 286, 4), Floats({1.0f}));
    EXPECT_EQ(static_cast<uint8_t>(bus.Peek(kTc, 273, 1)[0]) & 0x80, 0x80);
    EXPECT_EQ(g_pauses, std::vector<uint32_t>{155});
    // Offsets that are not finite are refused.
    for (float v : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        // The Celsius offset, the Fahrenheit offset and the calibration index each refuse the
        // value. The old offset stays and no event is logged.
        EXPECT_EQ(Set<float>(kTc + 1, 12, v), 0);
        EXPECT_EQ(Set<float>(kTc + 1, 9, v), 0);
        EXPECT_EQ(Set<float>(kTc + 1, 16, v), 0);
    }
    EXPECT_FLOAT_EQ(Odd(12), 1.0f);
    EXPECT_TRUE(events(5).empty());
}

TEST_F(KmioTCTest, OffsetsAndConfigurationAreReadAtTheOpen)
{
    bus.Plug(kTc);
    bus.Poke(kTc, kTcConfigRegister, std::string("\x05", 1));
    // Four floats and one byte lie back to back. Channel 4 has -2.0 Celsius, which index 11 shows
    // as -2.0 * 1.8 = -3.6.
    bus.Poke(kTc, kTcOffsetRegister, Floats({0.5f, 0.0f, 0.0f, -2.0f}) + std::string("\x07", 1));
    Online();
    EXPECT_FLOAT_EQ(Odd(12), 0.5f);
    EXPECT_FLOAT_EQ(Odd(15), -2.0f);
    EXPECT_FLOAT_EQ(Odd(11), -3.6f);
    // 0x05 has bits 0 and 2 set, so indexes 8 and 10 read 1 and index 9 reads 0.
    EXPECT_EQ(Even(8), 1u);
    EXPECT_EQ(Even(9), 0u);
    EXPECT_EQ(Even(10), 1u);
    EXPECT_EQ(Even(13), 7u);
    // Bits and the second byte go out with bit 7 set on 273.
    EXPECT_EQ(Set<uint32_t>(kTc, 9, 1), 4);
    EXPECT_EQ(Set<uint32_t>(kTc, 10, 0), 4);
    app->RunOutputPass();
    // Setting bit 1 and clearing bit 2 turns 0x05 into 0x03; with bit 7 added that is 0x83.
    EXPECT_EQ(static_cast<uint8_t>(bus.Peek(kTc, 273, 1)[0]), 0x83);
    // A restart sends offsets and configuration again.
    root.write(bus.File(kTc, "writes"), "");
    bus.SetStatus(kTc, 0x08);
    // The restart is noticed in the scan, so this cycle must come before the output pass that
    // sends everything again.
    Cycle();
    app->RunOutputPass();
    EXPECT_EQ(WrittenRegisters(bus.Writes(kTc)), (std::vector<int>{286, 290, 294, 298, 302, 273}));
}

TEST_F(KmioTCTest, CalibrationFilesByKind)
{
    struct Case {
        uint8_t address;
        uint32_t part;
        const char* file;
        const wchar_t* description;
    };
    // A file name holds a part number, the position and the channel. The third case has another
    // part number but still uses the file named 6417367.
    const Case cases[] = {
        {kTc, 0, "/qxData/Calibration/IOS_CAL/KMIO-A/6417350-0-TC2.cal", L"1:80 TC Module"},
        {kRtd, 6417367, "/qxData/Calibration/IOS_CAL/KMIO-A/6417367-1-RTD2.cal", L"1:82 RTD Module"},
        {kRtd, 6417399, "/qxData/Calibration/IOS_CAL/KMIO-A/6417367-1-RTD2.cal", L"1:82 RTD Module"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Two cases share one file, so a leftover would be read at the open and spoil the later
        // case.
        std::remove(root.host(c.file).c_str());
        bus.Plug(c.address, c.part);
        Online(c.address);
        Celsius({0.0f, 25.0f}, c.address);
        // A zero shift on channel 2 against its Celsius reading.
        ASSERT_EQ(Set<float>(c.address + 1, 32 + 0, 80.0f), 4);
        // Channel 2's block starts at 32 and its shift is at offset 6: 80 - 25 = 55.
        EXPECT_NEAR(Get<float>(c.address + 1, 32 + 6), 80.0f - 25.0f, 1e-4);
        app->WriteConfig();
        EXPECT_EQ(root.read(c.file).size(), 83u);
        EXPECT_EQ(app->ModuleAt(c.address)->GetDescription(), NVX_String(c.description));
        StopApp();
        // The module is still plugged, so this starts the app afresh and the state below has to
        // come from the file.
        Online(c.address);
        EXPECT_EQ(Get<uint32_t>(c.address, 17), 32u) << "read back";
        // Defaults drop the files.
        dynamic_cast<cKMIO_TC*>(app->ModuleAt(c.address))->SetDefaults();
        EXPECT_NE(qx::test::DrainSystemLog().find("Reset RTD/TC." + std::to_string((c.address >> 1) & 7) +
                                                  " to default configuration"),
                  std::string::npos);
        app->WriteConfig();
        EXPECT_FALSE(root.exists(c.file));
        StopApp();
        bus.Pull(c.address);
    }
}

TEST_F(KmioTCTest, AnRtdAnswersTwoForTheThermocoupleBits)
{
    bus.Plug(kRtd, kRtdPartNumber);
    bus.Poke(kRtd, kTcConfigRegister, std::string("\x1F", 1));
    Online(kRtd);
    ASSERT_NE(dynamic_cast<cKMIO_RTD*>(app->ModuleAt(kRtd)), nullptr);
    for (uint16_t i = 8; i < 12; ++i) {
        EXPECT_EQ(Even(i, kRtd), 2u);
        // The write is accepted with 4 but changes nothing: the index answers 2 before and after.
        EXPECT_EQ(Set<uint32_t>(kRtd, i, 0), 4);
        EXPECT_EQ(Even(i, kRtd), 2u);
    }
    EXPECT_EQ(Even(12, kRtd), 1u);
    app->RunOutputPass();
    // A write by the output pass would have left bit 7 set, as 0x9F.
    EXPECT_EQ(static_cast<uint8_t>(bus.Peek(kRtd, 273, 1)[0]), 0x1F) << "nothing to write";
    // Words of 208-215 fill both word fields.
    bus.Poke(kRtd, 208, std::string("\x11\x22\x33\x44", 4));
    Celsius({10.0f}, kRtd);
    EXPECT_FLOAT_EQ(Odd(0, kRtd), 50.0f);
    EXPECT_EQ(Even(4, kRtd), 0x2211u);
    EXPECT_EQ(Even(5, kRtd), 0x4433u);
}

}  // namespace
}  // namespace qx::kmiotest
