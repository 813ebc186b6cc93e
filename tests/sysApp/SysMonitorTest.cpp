// The system monitor's supply supervision, security switch and FeRAM
// records, and the sleep it ends in. The monitor's seconds are stepped by
// the test (seam); the supply comes from a small I/O Interface app (type 1)
// of the test's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "SysAppFixture.h"
#include "qxBaseApp/AppFactory.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/RegisterTypes.h"
#include "qxCommon/TimeUtils.h"
#include "sysApp/sysOSAL.h"

namespace {

using qx::test::SysAppTest;
using qx::test::WaitFor;

// Drives the System app's power supervision, security switch and battery records one step at a
// time, and checks the outcome in registers, simulated device files and logs. An I/O app in slot 5
// supplies the voltages, takes the switched outputs and counts sleeps. The fixture registers that
// app's class and installs the seam before the device starts, and undoes both after it has
// stopped. Tests then set a voltage and call a monitor step, or write FeRAM blocks and have the
// records loaded. The blocks are built without the device's own code, in C++ and in Python, so an
// error in layout or CRC cannot cancel itself out.
constexpr uint8_t kSupplySlot = 5;

// Registers 3.99 (supply) and 3.6 (charger) as analog-input structures,
// 2.8 and 2.9 as switched outputs, and EnterSleep counted.
class SupplyApp : public CqxApp {
public:
    SupplyApp(uint8_t slot, char* row) : CqxApp(slot, row, "") { m_type = 1; }
    static CqxBaseApp* Make(uint8_t, uint8_t slot, char* row, char*) { return new SupplyApp(slot, row); }

    int RegisterType(uint8_t array, uint16_t) override { return array == 3 ? RegTypeAISTRUCT : RegTypeUCHAR; }
    int RegisterSize(uint8_t array, uint16_t) override { return array == 3 ? 6 : 1; }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess&) override
    {
        std::lock_guard<std::mutex> g(m);
        // Copies sizeof(AIStruct) bytes but reports 6, the size RegisterSize gives for array 3, so
        // the structure has to stay 6 bytes long.
        if (array == 3 && (index == 99 || index == 6)) {
            std::memcpy(out, index == 99 ? &supply : &charger, sizeof(AIStruct));
            return 6;
        }
        if (array == 2 && (index == 8 || index == 9)) {
            *static_cast<uint8_t*>(out) = outputs[index - 8];
            return 1;
        }
        // Zero bytes tells the caller that there is no such register here.
        return 0;
    }
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess&) override
    {
        std::lock_guard<std::mutex> g(m);
        // Voltages cannot be written through the register interface; the test changes them with
        // Set(). Indexes 8 and 9 map to outputs[0] and outputs[1].
        if (array != 2 || (index != 8 && index != 9))
            return 0;
        outputs[index - 8] = *static_cast<const uint8_t*>(in);
        return 1;
    }
    void EnterSleep() override { sleeps.fetch_add(1); }

    void Set(float supplyVolts, float chargerVolts)
    {
        // Both voltages change under one lock, so no read falls between a new supply and an old
        // charger value.
        std::lock_guard<std::mutex> g(m);
        supply = AIStruct{supplyVolts, 0, 0};
        charger = AIStruct{chargerVolts, 0, 0};
    }
    uint8_t Output(int i)
    {
        std::lock_guard<std::mutex> g(m);
        return outputs[i];
    }
    void SetOutput(int i, uint8_t v)
    {
        std::lock_guard<std::mutex> g(m);
        outputs[i] = v;
    }

    std::atomic<int> sleeps{0};

private:
    std::mutex m;
    AIStruct supply{12.0f, 0, 0};
    AIStruct charger{0.0f, 0, 0};
    uint8_t outputs[2] = {};
};

// The FeRAM CRC written here independently of the device's code
// (CRC-16/MODBUS: reflected 0x8005, initial value 0xFFFF, as Python's
// crcmod "modbus").
uint16_t ModbusCrc(const std::string& bytes)
{
    uint16_t crc = 0xFFFF;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

std::string U32(uint32_t v)
{
    std::string s(4, '\0');
    std::memcpy(s.data(), &v, 4);
    return s;
}
std::string F32(float v)
{
    std::string s(4, '\0');
    std::memcpy(s.data(), &v, 4);
    return s;
}

// One copy of a 64-byte block: {length, 0, CRC, record}, padded to 32.
std::string Copy(const std::string& record, uint8_t length, uint16_t crc)
{
    std::string c(32, '\0');
    c[0] = static_cast<char>(length);
    c[2] = static_cast<char>(crc & 0xFF);
    c[3] = static_cast<char>(crc >> 8);
    c.replace(4, record.size(), record);
    return c;
}
// The length is fixed at 20, so the record must be five 4-byte fields.
std::string GoodCopy(const std::string& record)
{
    return Copy(record, 20, ModbusCrc(record));
}

class SysMonitorTest : public SysAppTest {
protected:
    void SetUp() override
    {
        // Seam and app class have to be in place before the base SetUp: that call starts the
        // device, and MakeApps creates the type 1 app during the start.
        seam.stepsByCaller = true;
        seam.sleepWaitMs = 0;
        CsysOSAL::SetWatchdogSeam(&seam);
        RegisterAppClass(1, &SupplyApp::Make);
        SysAppTest::SetUp();
    }
    void TearDown() override
    {
        // The device is stopped first, while the seam and the app class it was started with still
        // exist. The seam is a member of this fixture, so the pointer to it must be withdrawn
        // before the fixture is destroyed.
        SysAppTest::TearDown();
        // The sleeping state is static and outlives the device; left set, it would carry over into
        // the next test.
        CsysOSAL::ClearSleepingForTest();
        RegisterAppClass(1, nullptr);
        CsysOSAL::SetWatchdogSeam(nullptr);
    }
    void MakeApps() override
    {
        SysAppTest::MakeApps();
        // A failure here is fatal, and Start() checks for that before it completes the start-up.
        ASSERT_TRUE(StartAppInSlot(kSupplySlot, 1, "Dir = \\IO-1", "", true, 1));
    }
    CsysOSAL* Osal() { return dynamic_cast<CsysOSAL*>(sys); }
    // Looks the app up on each call, so no pointer goes stale over a restart. The result is null
    // when the slot holds something else, which is why tests assert it before use.
    SupplyApp* Supply() { return dynamic_cast<SupplyApp*>(GetApp(kSupplySlot)); }

    // The FeRAM (EEPROM unit 0) with a block written at an offset.
    void WriteBlock(size_t at, const std::string& block)
    {
        std::string feram = root.read("/dev/eeprom/unit0.bin");
        // A shorter file is filled with zeros up to 8192 bytes, so replace() has a valid offset.
        // The block overwrites as many bytes as it has, which leaves the rest of the FeRAM where
        // it was.
        feram.resize(8192, '\0');
        feram.replace(at, block.size(), block);
        root.write("/dev/eeprom/unit0.bin", feram);
    }
    std::string Block(size_t at) { return root.read("/dev/eeprom/unit0.bin").substr(at, 64); }

    CsysOSAL::WatchdogSeam seam;
};

TEST_F(SysMonitorTest, AVeryLowSupplySleepsAfterTheDelayAndTenCountedSeconds)
{
    const struct {
        uint16_t delay;
        // The delay, then ten counted seconds, then the second that sleeps: 120 + 10 + 1 = 131 and
        // 300 + 10 + 1 = 311.
        int sleepsOnSecond;
    } cases[] = {{120, 131}, {300, 311}};
    ASSERT_NE(Supply(), nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delay);
        // The first case ends asleep, so the flag is cleared before the second one starts.
        CsysOSAL::ClearSleepingForTest();
        ASSERT_EQ(SetValue<uint16_t>(8, 8, c.delay), 2);
        Supply()->Set(12.0f, 0.0f);
        Osal()->UpdatePowerStatus();  // a good supply clears the counters
        Supply()->Set(10.5f, 0.0f);
        // The counter runs on over both cases, so the check below compares with the value at the
        // start of the case.
        const int before = Supply()->sleeps.load();
        // Stops one second short. With a delay of 120 this makes 130 steps, after which 7.1 has
        // reached 10 and the device is still awake.
        for (int second = 1; second < c.sleepsOnSecond; ++second)
            Osal()->UpdatePowerStatus();
        EXPECT_FALSE(CsysOSAL::IsSleeping());
        EXPECT_EQ(Value<uint8_t>(7, 1), 10) << "the sleep count";
        Osal()->UpdatePowerStatus();
        EXPECT_TRUE(CsysOSAL::IsSleeping());
        EXPECT_EQ(Supply()->sleeps.load(), before + 1) << "every app was put to sleep";
    }
    // These files are read after both cases, so they show that the sleep sequence ran, not how
    // often.
    EXPECT_NE(root.read("/dev/system/power.log").find("power state 2"), std::string::npos);
    EXPECT_NE(root.read("/dev/system/power.log").find("wake alarm "), std::string::npos);
    EXPECT_NE(root.read("/dev/lcd/LCD0.txt").find("SLEEP"), std::string::npos) << root.read("/dev/lcd/LCD0.txt");
    EXPECT_NE(root.read("/dev/system/reboot.log").find("reboot requested"), std::string::npos);
}

TEST_F(SysMonitorTest, ALowSupplySwitchesTheOutputsOffAndAGoodOneBackOn)
{
    ASSERT_NE(Supply(), nullptr);
    // Output 0 (register 2.8) and power output 1 start switched on, while output 1 and power
    // output 2 start off. The test needs both kinds, because a good supply may bring back just
    // what was on before.
    Supply()->SetOutput(0, 1);
    root.write("/dev/power/out1", "1\n");
    const struct {
        float volts;
        uint8_t output;
        // The low step is repeated on purpose: the second pass finds the outputs already off and
        // must not take that as the state to restore, or 12.0 V would leave them off.
        const char* powerOut;
    } steps[] = {{11.5f, 0, "0\n"}, {11.5f, 0, "0\n"}, {12.0f, 1, "1\n"}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.volts);
        Supply()->Set(s.volts, 0.0f);
        Osal()->UpdatePowerStatus();
        EXPECT_EQ(Supply()->Output(0), s.output);
        EXPECT_EQ(Supply()->Output(1), 0) << "an output that was off stays off";
        EXPECT_EQ(root.read("/dev/power/out1"), s.powerOut);
        // The monitor must not write an output that was off, so the file for power output 2 is not
        // even created.
        EXPECT_FALSE(root.exists("/dev/power/out2")) << "power output 2 was off";
    }
}

TEST_F(SysMonitorTest, AChargerBelowTheSupplyByTheOffsetIsAFault)
{
    ASSERT_NE(Supply(), nullptr);
    const struct {
        float charger;
        uint8_t fault;
        // The order matters, as the fault state carries over between steps. With a 12.0 V supply,
        // a charger 0.4 V below is no fault and one 0.8 V below is. Back at 0.4 V below, the fault
        // stays; it clears once the charger is above the supply, at 12.5 V.
        uint8_t annunciator;
    } steps[] = {{11.6f, 0, 255}, {11.2f, 1, 4}, {11.6f, 1, 4}, {12.5f, 0, 255}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.charger);
        Supply()->Set(12.0f, s.charger);
        Osal()->UpdatePowerStatus();
        EXPECT_EQ(Value<uint8_t>(7, 0), s.fault);
        EXPECT_EQ(sys->GetAnnunciator(), s.annunciator);
    }
}

TEST_F(SysMonitorTest, TheSecuritySwitchIsLoggedAtTheFirstPassAndAtEachChange)
{
    // The first pass has no earlier state to compare with, so it logs the switch as OFF. The pass
    // after the switch file is written logs the change to ON.
    Osal()->MonitorStep();
    root.write("/dev/security/switch", "1\n");
    Osal()->MonitorStep();
    Osal()->MonitorStep();
    ASSERT_TRUE(WaitFor([&] { return SystemLog().find("Security Switch ON") != std::string::npos; }, 5000));
    // Also fails when the OFF line is missing: find() then returns npos, the largest value, which
    // is not less than the position of ON.
    EXPECT_LT(SystemLog().find("Security Switch OFF"), SystemLog().find("Security Switch ON"));
    ASSERT_TRUE(WaitFor([&] { return root.read("/qxData/Security.log").find("Security Switch ON") != std::string::npos; },
                        5000))
        << root.read("/qxData/Security.log");
    EXPECT_NE(root.read("/qxData/Security.log").find("Security Switch OFF"), std::string::npos);
}

TEST_F(SysMonitorTest, AFeramBlockLoadsItsFirstValidCopy)
{
    // The two records differ in their fields, so the value read back tells which copy was loaded:
    // 111 comes from the first, 222 from the second.
    const std::string first = U32(1000) + U32(111) + U32(11) + U32(1) + U32(0);
    const std::string second = U32(2000) + U32(222) + U32(22) + U32(2) + U32(0);
    const struct {
        const char* name;
        uint8_t length;
        bool badCrc;
        uint32_t lifetime;  // 25.0 after the load
    } cases[] = {
        {"good first copy", 20, false, 111},
        {"bad CRC", 20, true, 222},
        {"length 0", 0, false, 222},
        // A CRC that holds over 40 bytes, past the copy's 20.
        {"length 40", 40, false, 222},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The CRC is left at 0 here and filled in below, since it is computed over the assembled
        // block. The header lies outside the bytes covered, so patching it does not change the
        // result.
        std::string block = Copy(first, c.length, 0) + GoodCopy(second);
        // Covers as many bytes as the header claims, so in the two length cases the CRC matches
        // and the length alone must get the copy refused. Length 0 gives 0xFFFF; length 40 covers
        // bytes 4 to 43, which runs 12 bytes into the second copy.
        uint16_t crc = ModbusCrc(block.substr(4, c.length));
        if (c.badCrc)
            crc ^= 1;
        block[2] = static_cast<char>(crc & 0xFF);
        block[3] = static_cast<char>(crc >> 8);
        WriteBlock(384, block);
        Osal()->LoadBatteryRecords();
        EXPECT_EQ(Value<uint32_t>(25, 0), c.lifetime);
    }
}

TEST_F(SysMonitorTest, AReplacedBatteryRewritesTheChargeBlockWithTwoValidCopies)
{
    // Fields in order: start, two counts, the rate and the charge consumed. The consumed 2.0 is
    // what 25.6 shows as the whole number 2.
    WriteBlock(448, GoodCopy(U32(1000) + U32(7) + U32(100) + F32(0.5f) + F32(2.0f)) +
                        GoodCopy(U32(1000) + U32(7) + U32(100) + F32(0.5f) + F32(2.0f)));
    Osal()->LoadBatteryRecords();
    EXPECT_EQ(Value<uint32_t>(25, 6), 2u);
    EXPECT_FLOAT_EQ(Value<float>(26, 0), 0.5f);
    // Writing a new start to 25.5 is what marks the battery as replaced. It sets the consumed
    // charge back to zero and saves the block at once; 7, 100 and 0.5 are kept.
    ASSERT_EQ(SetValue<uint32_t>(25, 5, 5000), 4);
    EXPECT_EQ(Value<uint32_t>(25, 6), 0u);
    const std::string block = Block(448);
    const std::string record = U32(5000) + U32(7) + U32(100) + F32(0.5f) + F32(0.0f);
    for (size_t at : {0, 32}) {
        EXPECT_EQ(static_cast<uint8_t>(block[at]), 20);
        EXPECT_EQ(block.substr(at + 4, 20), record);
        // The bytes go through uint8_t first, because a plain char may be signed and a value such
        // as 0x80 would spread ones into the high byte.
        const uint16_t crc = static_cast<uint16_t>(static_cast<uint8_t>(block[at + 2]) |
                                                   static_cast<uint8_t>(block[at + 3]) << 8);
        EXPECT_EQ(crc, ModbusCrc(record));
        EXPECT_EQ(block.substr(at + 24, 8), std::string(8, '\0'));
    }
}

TEST_F(SysMonitorTest, AStartTimeAheadOfTheClockIsAnAgeOfZero)
{
    const uint32_t now = GetLocalSeconds();
    ASSERT_EQ(SetValue<uint32_t>(25, 1, 10), 4);  // warning age 10 s
    const struct {
        uint32_t start;
        // A start 1000 s ahead would give a difference near 4.29 billion in unsigned arithmetic
        // and so a false warning; it has to count as age 0. A start 100 s back is past the 10 s
        // limit. The case without a warning runs first, while the event bit is still clear.
        bool warned;
    } cases[] = {{now + 1000, false}, {now - 100, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        ASSERT_EQ(SetValue<uint32_t>(25, 2, c.start), 4);
        // The limit of 200 leaves room for time passing during the test and still catches a
        // wrapped difference.
        EXPECT_LT(Value<uint32_t>(25, 7), 200u);
        Osal()->BatteryAgeStep();
        EXPECT_EQ((Osal()->GetBoardEvents() & 1) != 0, c.warned);
    }
}

// The charge consumed while the device was off is added at the start.
class SysMonitorPowerDownTest : public SysMonitorTest {
protected:
    void SetUp() override
    {
        // The saved time is two hours ago. It has to be on the device before the base SetUp starts
        // it, as that is when the time spent switched off can be worked out.
        PackedDateTime off{};
        SecondsToPackedDate(&off, GetLocalSeconds() - 7200);
        root.write("/dev/eeprom/savedtime.bin", std::string(reinterpret_cast<const char*>(&off), sizeof off));
        root.write("/dev/eeprom/clock_status", "1\n");
        SysMonitorTest::SetUp();
    }
};

TEST_F(SysMonitorPowerDownTest, HalfAUnitAnHourOverTwoHoursAddsOne)
{
    const std::string record = U32(1000) + U32(7) + U32(100) + F32(0.5f) + F32(2.25f);
    WriteBlock(448, GoodCopy(record) + GoodCopy(record));
    // The block was written after the start, so this load is the one that adds the charge: 2.25 +
    // 0.5 * 7200 / 3600 = 3.25, which 25.6 shows as 3.
    Osal()->LoadBatteryRecords();
    EXPECT_EQ(Value<uint32_t>(25, 6), 3u);
    float consumed = 0.0f;
    // Skips the 4-byte header and four 4-byte fields to reach the consumed charge. The tolerance
    // of 0.01 corresponds to 72 s at half a unit an hour.
    std::memcpy(&consumed, Block(448).data() + 4 + 16, 4);
    EXPECT_NEAR(consumed, 3.25f, 0.01f);
}

// Python's side of the FeRAM blocks, from the block layout alone, with
// python3-crcmod's "modbus" CRC (Debian's own interpreter has crcmod).
// "build DAMAGE FILE" writes the blocks at 384 and 448, each with its first
// copy damaged and a good second; "check FILE" reads both blocks of the
// FeRAM, checks both copies of each, and prints the fields read.
constexpr const char* kFeramPython = R"py(
import struct, sys
import crcmod.predefined
crc16 = crcmod.predefined.mkCrcFun('modbus')

def copy(length, crc, record):
    return struct.pack('<BBH', length, 0, crc) + record + bytes(8)

def block(first, second, damage):
    good = copy(20, crc16(second), second)
    length = {'length 0': 0, 'length 40': 40}.get(damage, 20)
    crc = crc16((first + bytes(8) + good)[:length])
    if damage == 'crc':
        crc ^= 0x0100
    if damage == 'record':
        first = bytes([first[0] ^ 0x80]) + first[1:]
    return copy(length, crc, first) + good

def check(b):
    ok = len(b) == 64 and b[0:4] == b[32:36] and b[24:32] == b[56:64] == bytes(8)
    ok = ok and b[0] == 20 and b[1] == 0 and b[4:24] == b[36:56]
    ok = ok and struct.unpack('<H', b[2:4])[0] == crc16(b[4:24])
    return ('ok' if ok else 'bad'), b[4:24]

if sys.argv[1] == 'build':
    age = [struct.pack('<5I', 1111, 111, 11, 1, 0), struct.pack('<5I', 2222, 2000000, 1000000, 5, 0)]
    charge = [struct.pack('<3I2f', 1111, 1, 10, 0.25, 9.0), struct.pack('<3I2f', 3333, 7, 100, 0.5, 2.0)]
    open(sys.argv[3], 'wb').write(block(*age, sys.argv[2]) + block(*charge, sys.argv[2]))
else:
    feram = open(sys.argv[2], 'rb').read()
    ok, r = check(feram[384:448])
    print('age %s %d %d %d' % ((ok,) + struct.unpack('<3I', r[:12])))
    ok, r = check(feram[448:512])
    print('charge %s %d %d %d %.3f %.3f' % ((ok,) + struct.unpack('<3I2f', r)))
)py";

// Gives the tests a second implementation of the block format. The script and its output live
// under the test's root, and host() turns their paths into real ones for the shell.
class SysMonitorPythonTest : public SysMonitorTest {
protected:
    // Runs the script with args; its output ("" when it failed).
    std::string Python(const std::string& args)
    {
        root.write("/feram.py", kFeramPython);
        const std::string out = root.host("/feram.out");
        const std::string cmd = "/usr/bin/python3 " + root.host("/feram.py") + " " + args + " > " + out;
        // A nonzero exit status yields an empty string, so a missing interpreter or crcmod shows
        // up as a mismatch with the expected text.
        if (std::system(cmd.c_str()) != 0)
            return "";
        return root.read("/feram.out");
    }
};

TEST_F(SysMonitorPythonTest, PythonBlocksWithABadFirstCopyLoadTheSecondAndPythonChecksTheDevicesBlocks)
{
    for (const char* damage : {"crc", "record", "length 0", "length 40"}) {
        SCOPED_TRACE(damage);
        // A successful build prints nothing. The single quotes keep a name such as "length 0"
        // together as one script argument.
        ASSERT_EQ(Python(std::string("build '") + damage + "' " + root.host("/blocks.bin")), "");
        const std::string blocks = root.read("/blocks.bin");
        ASSERT_EQ(blocks.size(), 128u);
        // The 128 bytes are both blocks, so one write at 384 also fills the block at 448.
        WriteBlock(384, blocks);
        Osal()->LoadBatteryRecords();
        const struct {
            uint8_t array;
            uint16_t index;
            // Values from the good second copies; the damaged first ones hold others, such as
            // 1111. Registers do not follow record order: the first word of the age block is 25.2
            // and the first of the charge block is 25.5.
            uint32_t value;
        } second[] = {{25, 0, 2000000}, {25, 1, 1000000}, {25, 2, 2222}, {25, 3, 7},
                      {25, 4, 100},     {25, 5, 3333},    {25, 6, 2}};
        for (const auto& r : second)
            EXPECT_EQ(Value<uint32_t>(r.array, r.index), r.value) << int{r.array} << "." << r.index;
        EXPECT_FLOAT_EQ(Value<float>(26, 0), 0.5f);
    }
    // The load saved the age block (its last update moved); 25.5 saves the
    // charge block: Python finds both copies of each valid.
    ASSERT_EQ(SetValue<uint32_t>(25, 5, 5000), 4);
    // The age line prints just the first three fields, so the last update that the load moved does
    // not affect the expected text.
    EXPECT_EQ(Python("check " + root.host("/dev/eeprom/unit0.bin")),
              "age ok 2222 2000000 1000000\n"
              "charge ok 5000 7 100 0.500 0.000\n");
}

TEST(SysWakeTime, TheNextTimeOfDayOrTheIntervalFromNow)
{
    // Counting from a midnight makes a time-of-day setting a plain offset: 3600 is 01:00. The
    // product is 1,728,000,000, which fits in 32 bits.
    const uint32_t day = 20000 * 86400u;  // a midnight
    const struct {
        uint32_t setting;
        bool timeOfDay;
        // At 00:30 the wake is the same day at 01:00; at 01:30, and also at exactly 01:00, it is
        // the next day, so the wake time lies ahead of now. The interval is simply added: 43200 +
        // 10800 = 54000.
        uint32_t now, wake;
    } cases[] = {
        {3600, true, day + 1800, day + 3600},
        {3600, true, day + 5400, day + 86400 + 3600},
        {3600, true, day + 3600, day + 86400 + 3600},
        {10800, false, day + 43200, day + 54000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CsysOSAL::WakeTime(c.now, c.setting, c.timeOfDay), c.wake) << c.now - day;
}

}  // namespace
