// The selectable-units transmitter interface of the device program polling
// a multivariable transmitter on a serial line (tests/support/
// zpn_transmitter.py on a pseudo-terminal), set up and read by a host over
// the own protocol. The transmitter reports its ordinary metric units (unit
// codes 8, 7, 32: mbar, bar, deg C) while the app's channels are in inH2O,
// psia and deg F: after its configuration read the app keeps the
// transmitter's codes (153) apart from the selected units (252), and every
// live value (205) stays in the selected unit, also across a restart.
#include <cmath>

#include "process/LineDevice.h"
#include "support/PtyPair.h"
#include "support/ScriptSim.h"

namespace qx::proctest {
namespace {

constexpr uint8_t kZpn = 4;
constexpr const char* kDir = "/qxData/ZPN-1";

// A metric transmitter at address 1: 10 mbar, 100 bar, 20 deg C, reporting
// the unit codes 8, 7, 32; a second one at address 2 keeps its own mode
// value in register 492 whatever is written there.
constexpr const char* kTransmitters = R"({"map": "32", "devices": {
  "1": {"floats": {"21": 10.0, "22": 100.0, "23": 20.0}, "words": {"481": 8, "482": 7, "483": 32}},
  "2": {"floats": {"21": 10.0, "22": 100.0, "23": 20.0}, "words": {"481": 8, "482": 7, "483": 32, "492": 2457},
        "fixed": [492]}}})";

class SuZpnDeviceTest : public qx::test::TempRootTest {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(sim.where().empty());
        WriteLineSite(root, {{12, "Dir = \\ZPN-1"}}, sim.where());
    }
    // The transmitters were read through: the sim saw the reads of the
    // unit codes (481-483) and of registers 502 and 504 of device n.
    bool ConfigReadOf(int slave)
    {
        int seen = 0;
        for (const std::string& l : sim.Log())
            for (int reg : {481, 482, 483, 502, 504})
                if (l == "R " + std::to_string(slave) + " 3 " + std::to_string(reg) + " 1")
                    seen |= 1 << (reg % 32);
        return seen == ((1 << (481 % 32)) | (1 << (482 % 32)) | (1 << (483 % 32)) | (1 << (502 % 32)) |
                        (1 << (504 % 32)));
    }
    static float LiveValue(LineDevice& d, uint16_t index)
    {
        const std::optional<std::string> b = d.Read(kZpn, 205, index);
        float v = -1.0f;
        if (b && b->size() == 6)
            std::memcpy(&v, b->data(), 4);
        return v;
    }
    static uint16_t LiveStatus(LineDevice& d, uint16_t index)
    {
        const std::optional<std::string> b = d.Read(kZpn, 205, index);
        return b && b->size() == 6 ? Le16(*b, 4) : 0xFFFF;
    }
    // The unit codes of transmitter 0's channels in array 153 (4 bytes
    // each) or 252 (1 byte each).
    static void ExpectCodes(LineDevice& d, uint8_t array, std::initializer_list<uint32_t> codes)
    {
        uint16_t ch = 0;
        for (uint32_t code : codes) {
            const std::optional<std::string> b = d.Read(kZpn, array, ch);
            uint32_t v = 0xFFFFFFFFu;
            if (b && !b->empty()) {
                v = 0;
                std::memcpy(&v, b->data(), std::min<size_t>(b->size(), 4));
            }
            EXPECT_EQ(v, code) << int{array} << "." << ch;
            ++ch;
        }
    }
    static void ExpectSelectedUnits(LineDevice& d, float dp, float sp, float tf)
    {
        EXPECT_NEAR(LiveValue(d, 0), dp, 1e-4f * std::fabs(dp)) << "DP";
        EXPECT_NEAR(LiveValue(d, 1), sp, 1e-4f * std::fabs(sp)) << "SP";
        EXPECT_NEAR(LiveValue(d, 2), tf, 1e-4f * std::fabs(tf)) << "TF";
        for (uint16_t ch = 0; ch < 3; ++ch)
            EXPECT_EQ(LiveStatus(d, ch) & 1, 1) << ch;
    }

    qx::test::ScriptSim sim{root, "zpn_transmitter.py", "zpn", "", kTransmitters};
};

TEST_F(SuZpnDeviceTest, LiveValuesStayInTheSelectedUnitsAfterTheConfigurationRead)
{
    {
        LineDevice d(root);
        ASSERT_TRUE(d.ok()) << d.Log();
        ASSERT_TRUE(d.WriteText(kZpn, 3, 3, "COM1:"));
        ASSERT_EQ(d.Text(kZpn, 3, 3), "COM1:");
        ASSERT_TRUE(d.WriteU8(kZpn, 0, 1, 0));  // RS-232: the pty is a point-to-point line
        ASSERT_TRUE(d.WriteU16(kZpn, 1, 3, 1000));  // the answer time-out: a script answers
        ASSERT_TRUE(d.WriteU8(kZpn, 0, 6, 9));      // Modbus host RTU
        ASSERT_TRUE(d.WriteU8(kZpn, 202, 0, 1));
        ASSERT_TRUE(WaitUntil([&] { return ConfigReadOf(1); }, 30s)) << d.Log();
        // One more cycle after the read of the codes: the live read.
        const size_t lines = sim.Log().size();
        ASSERT_TRUE(WaitUntil([&] { return sim.Log().size() > lines + 1; }, 10s));
        // The transmitter's own codes, and the selected units untouched.
        ExpectCodes(d, 153, {8, 7, 32});
        ExpectCodes(d, 252, {1, 4, 1});
        EXPECT_EQ(d.Value<uint8_t>(kZpn, 208, 0), 0) << "the transmitter reports metric units";
        // 10 mbar = 4.018647 inH2O, 100 bar = 1450.377 psia, 20 deg C = 68 deg F.
        ExpectSelectedUnits(d, 4.018647f, 1450.377f, 68.0f);
        // A saved write: both files hold what they are for.
        ASSERT_TRUE(d.WriteText(kZpn, 214, 0, "Meter tube 1"));
        ASSERT_TRUE(WaitUntil([&] { return root.read(std::string(kDir) + "/ZPN1.CFG").substr(3, 12) == "Meter tube 1"; },
                              10s));
        const std::string head = root.read(std::string(kDir) + "/ZPN1.CFG");
        ASSERT_GE(head.size(), 116u);
        EXPECT_EQ(head.substr(110, 3), std::string("\x08\x07\x20", 3)) << "the transmitter's codes";
        EXPECT_EQ(root.read(std::string(kDir) + "/SUZPN1.CFG"), std::string("\x01\x04\x01", 3));
        // A host's unit write changes the unit the value is shown in: kPa.
        ASSERT_TRUE(d.WriteU8(kZpn, 252, 1, 0));
        ASSERT_TRUE(WaitUntil([&] { return std::fabs(LiveValue(d, 1) - 10000.0f) < 1.0f; }, 10s)) << LiveValue(d, 1);
        ASSERT_TRUE(WaitUntil([&] { return root.read(std::string(kDir) + "/SUZPN1.CFG") == std::string("\x01\x00\x01", 3); },
                              10s));
        ASSERT_TRUE(d.WriteU8(kZpn, 252, 1, 4));
        ASSERT_TRUE(WaitUntil([&] { return root.read(std::string(kDir) + "/SUZPN1.CFG") == std::string("\x01\x04\x01", 3); },
                              10s));
        d.process().Signal(SIGTERM);
        ASSERT_TRUE(ExitedWith(d.process().Exit(), 0)) << d.Log();
    }
    // After a restart: the same, before and after the next configuration read.
    const size_t before = sim.Log().size();
    LineDevice d(root);
    ASSERT_TRUE(d.ok()) << d.Log();
    ASSERT_TRUE(WaitUntil([&] { return sim.Log().size() > before + 4; }, 30s)) << d.Log();
    ExpectCodes(d, 252, {1, 4, 1});
    ExpectSelectedUnits(d, 4.018647f, 1450.377f, 68.0f);
}

// The mode register exchange (device register 492): a write that reads back
// equal ends with the mode value kept; a transmitter that keeps another
// value there gives 1 (mismatch), as the transmitter app reports it.
TEST_F(SuZpnDeviceTest, TheModeExchangeReportsWhatTheTransmitterReadBack)
{
    LineDevice d(root);
    ASSERT_TRUE(d.ok()) << d.Log();
    ASSERT_TRUE(d.WriteU8(kZpn, 255, 0, 2));  // two transmitters, at addresses 1 and 2
    ASSERT_TRUE(d.WriteText(kZpn, 3, 3, "COM1:"));
    ASSERT_TRUE(d.WriteU8(kZpn, 0, 1, 0));  // RS-232
    ASSERT_TRUE(d.WriteU16(kZpn, 1, 3, 1000));
    ASSERT_TRUE(d.WriteU8(kZpn, 0, 6, 9));
    for (uint8_t t = 0; t < 2; ++t)
        ASSERT_TRUE(d.WriteU8(kZpn, 202, t, 1));
    ASSERT_TRUE(WaitUntil([&] { return LiveStatus(d, 0) == 1 && LiveStatus(d, 3) == 1; }, 20s)) << d.Log();
    for (uint8_t t = 0; t < 2; ++t)
        ASSERT_TRUE(d.WriteU16(kZpn, 125, t, 2456));
    const auto readBack = [&](int slave) {
        for (const std::string& l : sim.Log())
            if (l == "R " + std::to_string(slave) + " 3 492 1")
                return true;
        return false;
    };
    ASSERT_TRUE(WaitUntil([&] { return readBack(1) && readBack(2); }, 20s)) << d.Log();
    // The read request ends once the values agree; the results read back.
    ASSERT_TRUE(WaitUntil([&] { return d.Value<uint16_t>(kZpn, 124, 0) == 0; }, 10s));
    EXPECT_EQ(d.Value<uint16_t>(kZpn, 125, 0), 2456);
    EXPECT_EQ(d.Value<uint16_t>(kZpn, 126, 0), 2456);
    ASSERT_TRUE(WaitUntil([&] { return d.Value<uint16_t>(kZpn, 125, 1) == 1; }, 10s))
        << d.Value<uint16_t>(kZpn, 125, 1).value_or(0);
    EXPECT_EQ(d.Value<uint16_t>(kZpn, 126, 1), 2457);
}

}  // namespace
}  // namespace qx::proctest
