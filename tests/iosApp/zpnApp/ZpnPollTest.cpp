// The poll cycle as the Modbus host runs it: requests read from 254.0 and
// results written back into their result registers.
#include <gtest/gtest.h>

#include <cmath>

#include "iosApp/zpnApp/ZpnFixture.h"

namespace qx::test {
namespace {

// Plays the Modbus host by hand: each test starts the app, sets registers, takes the requests of a
// cycle and checks their target, order and result register. Where a test needs an answer it stores
// a result code, 0 for good and 255 for failed, and then reads what the app made of it. For device
// d, live values go raw into 204.(3d+ch) and come out converted in 205.(3d+ch). Command requests
// report to 147.d, which is how the tests tell them from live reads (206.d) and configuration
// steps (140.d).
class ZpnPollTest : public ZpnTest {};

TEST_F(ZpnPollTest, TwoDevicesLiveReadsThenOneConfigStepOfTheRotatingDevice)
{
    StartZpn(2);
    for (uint8_t d = 0; d < 2; ++d)
        ASSERT_EQ(Set8(202, d, 1), 1);
    struct Want {
        uint8_t slave, function;
        uint16_t start, count;
        Register result;
    };
    const Register r0{kZpn, 206, 0}, r1{kZpn, 206, 1}, c0{kZpn, 140, 0}, c1{kZpn, 140, 1};
    // The configuration step advances per device, not per cycle: device 0 asks for 481 in cycle 0
    // and for 482 only in cycle 2, because cycle 1 belonged to device 1.
    const std::vector<std::vector<Want>> cycles = {
        {{1, 4, 21, 3, r0}, {2, 4, 21, 3, r1}, {1, 3, 481, 1, c0}},
        {{1, 4, 21, 3, r0}, {2, 4, 21, 3, r1}, {2, 3, 481, 1, c1}},
        {{1, 4, 21, 3, r0}, {2, 4, 21, 3, r1}, {1, 3, 482, 1, c0}},
    };
    for (size_t c = 0; c < cycles.size(); ++c) {
        const std::vector<ZpnRequest> got = Cycle();
        // Stops the test on a size mismatch, since the loop below indexes the expected list with
        // the positions of the received one.
        ASSERT_EQ(got.size(), cycles[c].size()) << "cycle " << c;
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "cycle " << c << " request " << i);
            EXPECT_EQ(got[i].slave, cycles[c][i].slave);
            EXPECT_EQ(got[i].function, cycles[c][i].function);
            EXPECT_EQ(got[i].start, cycles[c][i].start);
            EXPECT_EQ(got[i].count, cycles[c][i].count);
            EXPECT_EQ(got[i].result, cycles[c][i].result);
            EXPECT_TRUE(got[i].chained);
        }
    }
    // The live read stores into 204.(3d) .. 204.(3d+2).
    const ZpnRequest live = Next();
    ASSERT_EQ(live.refs.size(), 3u);
    EXPECT_EQ(live.refs[2], (Register{kZpn, 204, 2}));
}

TEST_F(ZpnPollTest, KindZeroDeviceEndsItsCycleAtConfigStepsFiveToFortyThree)
{
    StartZpn(1);
    ASSERT_EQ(Set8(202, 0, 1), 1);
    // With one device each cycle takes one of its steps, so k is the step number. Steps 0 to 4 add
    // a configuration read to the live read.
    for (int k = 0; k < 5; ++k)
        ASSERT_EQ(Cycle().size(), 2u) << k;
    // These 39 steps send the live read alone but still advance the counter; together with steps 0
    // to 4 and 44 a full turn is 45 cycles.
    for (int k = 5; k < 44; ++k)
        ASSERT_EQ(Cycle().size(), 1u) << k;
    ASSERT_EQ(Cycle().size(), 1u);  // step 44: counter back to 0
    const std::vector<ZpnRequest> again = Cycle();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1].start, 481);
}

TEST_F(ZpnPollTest, LiveValueStatusOnlyAfterGoodPollOfPolledDevice)
{
    StartZpn(2);
    struct Case {
        uint8_t poll;
        uint8_t result;
        uint16_t status;
    } cases[] = {{0, 0, 0}, {1, 255, 0}, {1, 0, 1}};
    for (const Case& c : cases) {
        ASSERT_EQ(Set8(202, 1, c.poll), 1);
        Poll(1, 10.0f, 2.0f, 100.0f);
        // Written after Poll so that the case's own result code is the last one the app sees.
        ASSERT_EQ(Set8(206, 1, c.result), 1);
        // Index 4 is device 1, channel 1: 3 * 1 + 1.
        const AIStruct a = Get<AIStruct>(205, 4);
        uint16_t status = 0;
        std::memcpy(&status, &a.flag, 2);
        EXPECT_EQ(status & 1, c.status) << int(c.poll) << "/" << int(c.result);
    }
    EXPECT_NEAR(Get<AIStruct>(205, 4).value, 2.0f * 14.503775f, 1e-3);
    EXPECT_EQ(Get<AIStruct>(205, 0).value, 0.0f);  // device 0 never polled
}

TEST_F(ZpnPollTest, UnitConversionWithoutCalibration)
{
    StartZpn(1);
    ASSERT_EQ(Set8(202, 0, 1), 1);
    Poll(0, 10.0f, 1.0f, 100.0f);
    EXPECT_NEAR(Get<AIStruct>(205, 0).value, 4.01859f, 1e-5);
    EXPECT_NEAR(Get<AIStruct>(205, 1).value, 14.503775f, 1e-5);
    // 100 * 1.8 + 32 = 212.
    EXPECT_NEAR(Get<AIStruct>(205, 2).value, 212.0f, 1e-4);
    // With 208.0 at 1 the first channel passes through unconverted, so the same 10.0 now reads
    // back as 10.0.
    ASSERT_EQ(Set8(208, 0, 1), 1);
    Poll(0, 10.0f, 1.0f, 100.0f);
    EXPECT_EQ(Get<AIStruct>(205, 0).value, 10.0f);
}

TEST_F(ZpnPollTest, RangeCheckRefusesAndLogsOutOfRangeRaw)
{
    StartZpn(1);
    ASSERT_EQ(SetText(3, 3, "COM3:"), 65);
    ASSERT_EQ(Set8(121, 0, 1), 1);
    struct Case {
        int ch;
        float v;
        int bytes;
    } cases[] = {{1, -6000.0f, 0}, {1, 4999.0f, 4}, {2, 501.0f, 0}, {0, NAN, 0}};
    for (const Case& c : cases) {
        uint32_t bits = 0;
        std::memcpy(&bits, &c.v, 4);
        // The raw registers are written as 32-bit patterns, so the float goes in by its bits and
        // not by conversion.
        EXPECT_EQ(Set<uint32_t>(204, static_cast<uint16_t>(c.ch), bits), c.bytes) << c.v;
    }
    const std::string log = root.read("/qxData/ZPN-5/ZpnRangeChk.log");
    EXPECT_NE(log.find("ZPN:0   Ap:-6000.000000"), std::string::npos);
    EXPECT_NE(log.find("ZPN:0   Tf:501.000000"), std::string::npos);
    EXPECT_EQ(log.find("4999"), std::string::npos);
}

TEST_F(ZpnPollTest, PendingAddressAndRegister504CommandsGoOutOnceEach)
{
    StartZpn(1);
    ASSERT_EQ(Set8(200, 0, 7), 1);
    // 0x6 sets bits 1 and 2, which ask for the commands to registers 503 and 504.
    ASSERT_EQ(Set<uint16_t>(151, 0, 0x6), 2);
    std::vector<uint16_t> sent;
    // Four cycles for two commands leave room for a repeated one to show up in the list.
    for (int c = 0; c < 4; ++c) {
        const std::vector<ZpnRequest> got = Cycle();
        if (got.empty() || got[0].result != (Register{kZpn, 147, 0}))
            break;
        sent.push_back(got[0].start);
        Result(got[0], 0);
    }
    EXPECT_EQ(sent, (std::vector<uint16_t>{503, 504}));
    EXPECT_EQ(Get<uint16_t>(151, 0), 0);
    EXPECT_EQ(Get<uint8_t>(200, 0), 7);
}

TEST_F(ZpnPollTest, FailedAddressCommandRestoresOldAddressAndDropsBits)
{
    StartZpn(1);
    ASSERT_EQ(Set8(200, 0, 9), 1);
    // The second write makes 9 the previous address, the one that has to come back when the
    // command for 12 fails.
    ASSERT_EQ(Set8(200, 0, 12), 1);
    ASSERT_EQ(Set<uint16_t>(151, 0, 0x86), 2);
    const std::vector<ZpnRequest> got = Cycle();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].start, 503);
    Result(got[0], 255);
    EXPECT_EQ(Get<uint8_t>(200, 0), 9);
    // The failure also drops the bit for 504, which was never sent.
    EXPECT_EQ(Get<uint16_t>(151, 0), 0);
    EXPECT_EQ(Get<uint8_t>(147, 0), 255);
}

TEST_F(ZpnPollTest, BaudCommandOnlySwitchesThePortToBaudCodes)
{
    StartZpn(1);
    struct Case {
        uint8_t newBaud;
        uint8_t kind;
        int code;  // -1: the port keeps its code
    } cases[] = {{4, 0, 3}, {8, 0, 7}, {9, 0, 4}, {0, 0, -1}, {12, 0, -1}, {11, 0, -1}};
    for (const Case& c : cases) {
        // Read anew for each case because the port keeps the code of the case before: the 0 case
        // expects the 4 left by 9.
        const uint8_t before = Get<uint8_t>(0, 2);
        ASSERT_EQ(Set8(149, 0, c.newBaud), 1);
        ASSERT_EQ(Set<uint16_t>(151, 0, 1), 2);
        const std::vector<ZpnRequest> got = Cycle();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0].start, 502);
        Result(got[0], 0);
        EXPECT_EQ(Get<uint8_t>(0, 2), c.code < 0 ? before : c.code) << int(c.newBaud);
    }
}

// The port owner's Modbus host polls this app through a block file that
// names 254.0; it goes when the owner does.
TEST_F(ZpnPollTest, PortOwnerGetsTheBlockFileNamingThePollRegister)
{
    RegisterAppClass(CzpnApp::kAppType, CreateZpnApp);
    StartCommTable({{10, ""}, {CzpnApp::kAppType, "Dir = \\ZPN-5"}, {3, "Dir = \\Comm-6"}});
    ASSERT_EQ(HostSetText(6, 3, 3, "COM3:"), 65);
    ASSERT_EQ(HostSetU8(6, 0, 6, 9), 1);
    ASSERT_EQ(SetText(120, 0, "COM3:"), 65);
    const std::string file = "/qxData/Comm-6/Modbus/ZPNIFC5-1.MRB";
    const std::string bytes = root.read(file);
    ASSERT_EQ(bytes.size(), 20u);
    // Built from a list of bytes because a string literal would end at its first zero.
    const std::string want = {3, 6, 1, 2, 5, static_cast<char>(254), 0, 0, 0, 0, 0, 0, 0, 0, static_cast<char>(255),
                              0, 0, 0, 0, 0};
    EXPECT_EQ(bytes, want);
    ASSERT_EQ(SetText(120, 0, "None"), 65);
    EXPECT_FALSE(root.exists(file));
}

TEST_F(ZpnPollTest, ModeExchange)
{
    StartZpn(1);
    ASSERT_EQ(Set8(202, 0, 1), 1);
    // The write is accepted by size, but 2458 leaves 123.0 at 0; only 2456 raises the request.
    EXPECT_EQ(Set<uint16_t>(125, 0, 2458), 2);
    EXPECT_EQ(Get<uint16_t>(123, 0), 0);
    EXPECT_EQ(Set<uint16_t>(125, 0, 2456), 2);
    EXPECT_EQ(Get<uint16_t>(123, 0), 1);
    std::vector<ZpnRequest> got = Cycle();
    ASSERT_GE(got.size(), 2u);
    // The exchange comes second, behind the live read of the polled device.
    EXPECT_EQ(got[1].function, 16);
    EXPECT_EQ(got[1].start, 492);
    Result(got[1], 0);
    ASSERT_EQ(Set<uint16_t>(126, 0, 2456), 2);
    got = Cycle();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[1].function, 3);
    Result(got[1], 0);
    EXPECT_EQ(Get<uint16_t>(124, 0), 0);
}

}  // namespace
}  // namespace qx::test
