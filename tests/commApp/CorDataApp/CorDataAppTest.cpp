// The Coriolis data interface: the request cycle its protocol reads from
// 254.0, result handling, mass-flow processing, units, and a libmodbus RTU
// transmitter on a pseudo-terminal polled through the app's own host.
#include <modbus/modbus.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "commApp/CommFixture.h"
#include "commApp/CorDataApp/CorDataApp.h"
#include "commApp/Protocol/mbProtocol/MbCodec.h"
#include "commApp/Protocol/mbProtocol/mbhProtocol/mbClientProtocol.h"
#include "commApp/Protocol/mbProtocol/mbhProtocol/mbhProtocol.h"
#include "support/PtyPair.h"

namespace {

using namespace qx::test;

constexpr uint8_t kCor = 4;

// AppRegisterSet returns the number of bytes it took, so a refused write shows up here and not as
// a puzzling value later. The ASSERT leaves just this helper; the calling test carries on.
void SetU8(uint16_t array, uint16_t index, uint8_t v) { ASSERT_EQ(AppRegisterSet(kCor, array, index, &v, 1), 1); }
void SetU16(uint16_t array, uint16_t index, uint16_t v) { ASSERT_EQ(AppRegisterSet(kCor, array, index, &v, 2), 2); }
void SetF(uint16_t index, float v) { ASSERT_EQ(AppRegisterSet(kCor, 110, index, &v, 4), 4); }
// Starts from NaN, so a read that fails leaves a value equal to nothing: comparisons fail, and a
// WaitFor condition stays false until a real value arrives.
float F(uint16_t index)
{
    float v = NAN;
    AppRegisterGet(kCor, 110, index, &v, 4);
    return v;
}
// A read of another length gives -1, which no 16-bit value can equal, so a register that does not
// answer differs from one that holds 0.
long U16(uint8_t array, uint16_t index)
{
    uint16_t v = 0;
    return AppRegisterGet(kCor, array, index, &v, 2) == 2 ? v : -1;
}
long long U32(uint8_t array, uint16_t index)
{
    uint32_t v = 0;
    return AppRegisterGet(kCor, array, index, &v, 4) == 4 ? v : -1;
}

class CorDataTest : public CommTest {
protected:
    void StartCor()
    {
        StartCommTable({{kCorDataType, ""}});
        ASSERT_NE(dynamic_cast<CCorDataApp*>(GetApp(kCor)), nullptr);
    }
    // Looks the app up again on each call, so a test need not hold a pointer from before
    // Restart().
    static CCorDataApp* App() { return dynamic_cast<CCorDataApp*>(GetApp(kCor)); }
    // No protocol: the test reads the request cycle itself.
    static void WithoutProtocol() { ASSERT_EQ(HostSetU8(kCor, 0, 6, 12), 1); }
};

TEST_F(CorDataTest, ProtocolChangesKeepTheHostSettingsOtherCodesRemoveIt)
{
    StartCor();
    auto host = [] { return dynamic_cast<CmbhProtocol*>(App()->GetProtocol().get()); };
    ASSERT_NE(host(), nullptr);
    EXPECT_EQ(host()->GetConfig().registerFormat, kMbFormatOneBased | kMbFormatMB16Swap);  // no stored settings
    ASSERT_EQ(HostSetU8(kCor, 0, 12, kMbFormatMB16), 1);
    ASSERT_EQ(HostSetU8(kCor, 0, 6, ProtocolModbusTcpClient), 1);
    ASSERT_NE(dynamic_cast<CmbClientProtocol*>(App()->GetProtocol().get()), nullptr);
    EXPECT_EQ(host()->GetConfig().registerFormat, kMbFormatMB16);  // the settings moved over
    EXPECT_EQ(host()->Blocks().size(), 1u);
    EXPECT_EQ(host()->Blocks()[0].request.function, kMbFromPointer);
    WithoutProtocol();
    EXPECT_EQ(App()->GetProtocol(), nullptr);
    EXPECT_EQ(HostU8(kCor, 0, 6), 255);
}

TEST_F(CorDataTest, CycleHandsOutTheEnabledDevicesRequestsThenNone)
{
    StartCor();
    WithoutProtocol();
    SetU16(100, 0, 2);
    SetU8(107, 3, 1);  // device 0 polled, device 1 left disabled
    // Each read of 254.0 moves on to the next request. The second round shows that the cycle
    // starts over at the first row once a read has answered 0.
    for (int round = 0; round < 2; ++round) {
        for (uint32_t r = 0; r < kCorRows; ++r) {
            MbhBlockSpec s{};
            ASSERT_EQ(AppRegisterGet(kCor, 254, 0, &s, sizeof s), static_cast<int>(sizeof s)) << r;
            const CorRequestRow& row = kCorRequestTable[r];
            EXPECT_EQ(s.request.function, row.function) << r;
            EXPECT_EQ(s.request.start, row.reg) << r;
            EXPECT_EQ(s.request.count, row.count) << r;
            EXPECT_EQ(s.request.slave, 1) << r;
            EXPECT_EQ(s.request.trigger, MrbTriggerRegister);
            EXPECT_EQ(MrbGetTriggerRegister(s.request).index, row.n) << r;
            EXPECT_EQ(MrbGetTriggerRegister(s.request).array, 106);
            EXPECT_EQ(s.request.status.array, 112);
            EXPECT_EQ(s.request.dataType, row.array == 110 ? MrbFloat : MrbU16) << r;
            // The area lists where each value goes, as one 4-byte register reference per value:
            // byte 1 is the array and the index starts at byte 2. A row of three values gives 12
            // bytes.
            std::vector<uint8_t> area;
            ASSERT_TRUE(MbhAreaRead(s.area, &area));
            ASSERT_EQ(area.size(), row.count * 4u);
            EXPECT_EQ(area[1], row.array);
            EXPECT_EQ(area[2], row.items[0]);
        }
        MbhBlockSpec none{};
        EXPECT_EQ(AppRegisterGet(kCor, 254, 0, &none, sizeof none), 0);
    }
    // The status request is asked at least once a second; hosts never reach the pointer.
    EXPECT_EQ(U16(106, 0), 1);
    MbhBlockSpec s{};
    EXPECT_EQ(AppRegisterGet(kCor, 254, 0, &s, sizeof s, RegOrigin::Host), 0);
}

struct FlowCase {
    const char* what;
    uint16_t unitSystem;
    uint16_t flowEnable;
    float massFlow;
    // Magnitudes, so at most one of them is nonzero and neither is negative. In US units -2.0
    // gives 2.0 * 0.453592 = 0.907184 as reverse flow.
    float forward, reverse;
    long reverseFlag;
};

const FlowCase kFlowCases[] = {
    {"US reverse flow to kg/s", 1, 1, -2.0f, 0.0f, 0.907184f, 1},
    {"US forward flow to kg/s", 1, 1, 2.0f, 0.907184f, 0.0f, 0},
    {"metric forward flow as read", 0, 1, 3.5f, 3.5f, 0.0f, 0},
    {"metric reverse flow", 0, 1, -1.0f, 0.0f, 1.0f, 1},
    {"flow disabled forces zeros", 0, 0, 5.0f, 0.0f, 0.0f, 0},
};

TEST_F(CorDataTest, MassFlowProcessing)
{
    StartCor();
    WithoutProtocol();
    for (const FlowCase& c : kFlowCases) {
        SetU16(108, 4, c.unitSystem);
        SetU16(108, 5, c.flowEnable);
        // Written last, so that the flow is handled under the units and enable word of this case
        // and not those of the case before.
        SetF(0, c.massFlow);
        EXPECT_FLOAT_EQ(F(1), c.forward) << c.what;
        EXPECT_FLOAT_EQ(F(2), c.reverse) << c.what;
        EXPECT_EQ(U16(108, 0), c.reverseFlag) << c.what;
        // The flow register itself keeps the sign and the units it was written in; it reads as 0
        // when the flow is disabled.
        EXPECT_FLOAT_EQ(F(0), c.flowEnable ? c.massFlow : 0.0f) << c.what;
    }
}

TEST_F(CorDataTest, UnitSelectionAsksTheTransmitterWhenCodesDiffer)
{
    StartCor();
    WithoutProtocol();
    SetU16(108, 11, 80);
    SetU16(108, 12, 94);  // the transmitter reports the US codes wanted
    // Cleared so that the next write alone decides it: a report of the code already held must not
    // raise the request again.
    SetU16(106, 3, 0);
    SetU16(108, 12, 94);
    EXPECT_EQ(U16(106, 3), 0);
    // Metric wants 73 and 92 while the transmitter still reports 80 and 94, so the change raises
    // the request in 106.3.
    SetU16(108, 4, 0);
    EXPECT_EQ(U16(108, 6), 73);
    EXPECT_EQ(U16(108, 7), 92);
    EXPECT_EQ(U16(106, 3), 1);
    char text[65] = {};
    ASSERT_EQ(AppRegisterGet(kCor, 113, 0, text, sizeof text), 65);
    EXPECT_STREQ(text, "kg/s");
    SetU16(108, 10, 1);
    EXPECT_EQ(U16(108, 10), 0);
    EXPECT_EQ(U16(106, 48), 1);
}

TEST_F(CorDataTest, FailureLimitAndSubstituteFlow)
{
    StartCor();
    WithoutProtocol();
    SetU16(108, 13, 3);
    SetU16(108, 14, 1);
    SetU16(108, 4, 0);
    // Written negative, yet read back as 4.0 once the line has failed. The sign comes from the
    // last flow, here reverse, which makes the substitute -4.0 in register 0.
    SetF(44, -4.0f);
    SetF(0, -1.0f);  // reverse flow before the line fails
    struct Step {
        uint16_t result;
        bool failed;
    };
    // With the limit of 3, two failures change nothing, the third marks the device failed, and one
    // good result clears it at once.
    const Step steps[] = {{255, false}, {255, false}, {255, true}, {0, false}};
    for (const Step& s : steps) {
        SetU16(112, 0, s.result);
        EXPECT_EQ((U32(109, 9) & kCorCommFailedBit) != 0, s.failed) << s.result;
        EXPECT_EQ(U16(108, 15), s.failed ? 1 : 0);
        if (s.failed) {
            EXPECT_FLOAT_EQ(F(0), -4.0f);  // the substitute in the current direction
            EXPECT_FLOAT_EQ(F(44), 4.0f);
            EXPECT_FLOAT_EQ(F(2), 4.0f);
        }
    }
    EXPECT_EQ(U16(108, 14), 1);  // the failure mode reads as stored
    EXPECT_EQ(U32(109, 8), 0);
    EXPECT_EQ(U32(109, 0), 1);
    EXPECT_EQ(U32(101, 1), 3);
    EXPECT_EQ(U32(101, 0), 4);
    EXPECT_EQ(U16(100, 1), 0);
    // A device beyond the count answers nothing.
    EXPECT_EQ(U16(108, 16), -1);
}

TEST_F(CorDataTest, DeviceSettingsSurviveARestart)
{
    StartCor();
    WithoutProtocol();
    SetU16(100, 0, 2);
    SetU8(107, 6, 9);
    // Each device has 16 words in array 108, so this is word 13 of the second device, the failure
    // limit.
    SetU16(108, 16 + 13, 5);
    SaveNow(kCor);
    Restart();
    ASSERT_NE(App(), nullptr);
    EXPECT_EQ(App()->DeviceCount(), 2);
    EXPECT_EQ(App()->Device(1).bytes[2], 9);
    EXPECT_EQ(App()->Device(1).words[CorFailureLimit], 5);
    EXPECT_STREQ(App()->Device(1).name, "CORDEV 2");
}

// ---- A transmitter on the line --------------------------------------------------------------

// libmodbus RTU slave on the pty's master end; floats low word first.
class Transmitter {
public:
    // Room for 600 holding registers, all zero at first, with no coils or inputs. Valid addresses
    // are 0 to 599, and SetFloat needs two in a row.
    explicit Transmitter(int fd) : mapping(modbus_mapping_new(0, 0, 600, 0))
    {
        ctx = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
        // modbus_new_rtu opens nothing, so the device name given to it is not used; the context
        // talks over the descriptor set here.
        modbus_set_socket(ctx, fd);
        modbus_set_slave(ctx, 1);
        // Waits at most 100 ms for a request to begin, so the loop looks at stop regularly.
        // Without it the join in the destructor could wait forever on a silent line.
        modbus_set_indication_timeout(ctx, 0, 100000);
        thread = std::thread([this] {
            uint8_t q[MODBUS_RTU_MAX_ADU_LENGTH];
            while (!stop.load()) {
                const int rc = modbus_receive(ctx, q);
                if (rc <= 0)
                    continue;
                std::lock_guard<std::mutex> g(lock);
                // Bytes 2 and 3 are the wire address, high byte first; address 244 is register
                // 245, where the status request starts.
                if (rc > 3 && q[1] == 3 && q[2] == 0 && q[3] == 244)
                    statusPolls.fetch_add(1);
                modbus_reply(ctx, q, rc, mapping);
            }
        });
    }
    ~Transmitter()
    {
        // The thread uses the context and the mapping until it has been joined, so both are freed
        // after that. modbus_free leaves the descriptor open for its owner.
        stop.store(true);
        thread.join();
        modbus_mapping_free(mapping);
        modbus_free(ctx);
    }
    void SetFloat(uint16_t address, float v)
    {
        uint32_t bits = 0;
        std::memcpy(&bits, &v, 4);
        std::lock_guard<std::mutex> g(lock);
        // 12.5 is 0x41480000, so this word becomes 0x0000 and the next 0x4148. The lock keeps a
        // reply from carrying one new and one old half.
        mapping->tab_registers[address] = static_cast<uint16_t>(bits);
        mapping->tab_registers[address + 1] = static_cast<uint16_t>(bits >> 16);
    }
    uint16_t Word(uint16_t address)
    {
        std::lock_guard<std::mutex> g(lock);
        return mapping->tab_registers[address];
    }
    std::atomic<int> statusPolls{0};

private:
    std::mutex lock;
    modbus_mapping_t* mapping;
    modbus_t* ctx;
    std::atomic<bool> stop{false};
    std::thread thread;
};

TEST_F(CorDataTest, PollsATransmitterOverRtu)
{
    // Declared before the transmitter, so that the transmitter's thread has ended before the pty
    // goes away.
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    pty.mapAs("COM4:");
    Transmitter tx(pty.masterFd());
    tx.SetFloat(244, 12.5f);  // register 245: totals
    tx.SetFloat(246, -2.0f);  // 247: mass flow
    tx.SetFloat(248, 7.25f);  // 249
    StartCor();
    SetU16(100, 0, 2);
    SetU8(107, 3, 1);
    SetU16(108, 4, 1);  // US units: the wanted codes go to the transmitter
    ASSERT_GT(HostSetU16(kCor, 1, 3, 500), 0);
    ASSERT_EQ(HostSetText(kCor, 3, 3, "COM4:"), 65);
    ASSERT_EQ(HostSetU8(kCor, 0, 4, 0), 1);  // the pty line: no parity, RS-232
    ASSERT_EQ(HostSetU8(kCor, 0, 1, 0), 1);
    ASSERT_EQ(HostSetU8(kCor, 0, 6, ProtocolModbusHostRtu), 1);  // the same code restarts it
    ASSERT_TRUE(WaitFor([] { return F(0) == -2.0f; }, 8000));
    EXPECT_FLOAT_EQ(F(39), 12.5f);
    EXPECT_FLOAT_EQ(F(38), 7.25f);
    EXPECT_NEAR(F(2), 0.907184f, 1e-6);
    EXPECT_EQ(U16(108, 0), 1);
    EXPECT_EQ(U16(112, 0), 0);
    // the wanted US unit codes went to registers 39 and 40
    ASSERT_TRUE(WaitFor([&] { return tx.Word(38) == 80 && tx.Word(39) == 94; }, 5000));
    // the status request again in a later second
    const int polls = tx.statusPolls.load();
    // Compared with a count read just before, so polls made during the earlier checks do not
    // satisfy it.
    EXPECT_TRUE(WaitFor([&] { return tx.statusPolls.load() > polls; }, 5000));
}

}  // namespace
