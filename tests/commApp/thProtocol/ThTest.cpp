// The tank-gauge host against a fake gauge written in Python (crcmod's
// "crc-16") on the master end of a pseudo-terminal: what it stores, the results of wrong
// answers and silence, the error log; and the answer checks alone.
#include <cstring>
#include <thread>

#include "commApp/CommFixture.h"
#include "commApp/Protocol/thProtocol/ThFrames.h"
#include "commApp/Protocol/thProtocol/thProtocol.h"
#include "support/FakeGauge.h"
#include "support/PtyPair.h"

namespace qx::test {
namespace {

// ---- The answer checks ------------------------------------------------------------------------

TEST(ThFrames, AnswersAreJudgedByUnitCrcAndFrame)
{
    const std::string good = ThWithCrc("U05D12.5D3.25F1E0W0");
    std::string badCrc = good;
    badCrc[badCrc.size() - 3] = badCrc[badCrc.size() - 3] == '0' ? '1' : '0';
    struct Case {
        const char* name;
        std::string answer;
        uint8_t result;
    } cases[] = {
        {"good", good, kThOk},
        {"CRC", badCrc, kThCrc},
        {"another unit", ThWithCrc("U06D1D2F1E0W0"), kThOtherUnit},
        {"no CR LF", good.substr(0, good.size() - 2), kThNoAnswer},
        {"too short for digits, CRC and CR LF", "U05\r\n", kThNoAnswer},
        {"only the frame", "U\r\n", kThNoAnswer},
        {"no unit digits", ThWithCrc("UxxD1F1E0W0"), kThNoAnswer},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ThCheckAnswer(c.answer.data(), static_cast<uint32_t>(c.answer.size()), 5), c.result) << c.name;
    ThReading r;
    ASSERT_TRUE(ThParseAnswer(good.data(), static_cast<uint32_t>(good.size()), &r));
    EXPECT_FLOAT_EQ(r.level1, 12.5f);
    EXPECT_FLOAT_EQ(r.level2, 3.25f);
    const std::string one = ThWithCrc("U05D7.5F2E0W4");
    ASSERT_TRUE(ThParseAnswer(one.data(), static_cast<uint32_t>(one.size()), &r));
    EXPECT_FLOAT_EQ(r.level2, -1.0f);
    EXPECT_EQ(r.f, 2);
    EXPECT_EQ(r.warning, 4);
}

// An answer whose warning field is "W0" and whose CRC digits begin with
// decimal digits: scanning the whole answer read those digits as the
// warning.
std::string AnswerWithDigitCrc()
{
    for (int level = 1; level < 1000; ++level) {
        const std::string a = ThWithCrc("U05D" + std::to_string(level) + ".5D3.25F1E0W0");
        const char c = a[a.size() - 6];
        if (c >= '1' && c <= '9')
            return a;
    }
    return std::string();
}

TEST(ThFrames, FieldsComeFromTheDataAloneNotTheCrcDigits)
{
    const std::string a = AnswerWithDigitCrc();
    ASSERT_FALSE(a.empty());
    ASSERT_EQ(ThCheckAnswer(a.data(), static_cast<uint32_t>(a.size()), 5), kThOk);
    ThReading r;
    ASSERT_TRUE(ThParseAnswer(a.data(), static_cast<uint32_t>(a.size()), &r));
    EXPECT_EQ(r.warning, 0) << a;
    EXPECT_EQ(r.error, 0) << a;
    // A single level just before the CRC digits as well.
    const std::string one = ThWithCrc("U05D7.5F2E4W3");
    ASSERT_TRUE(ThParseAnswer(one.data(), static_cast<uint32_t>(one.size()), &r));
    EXPECT_EQ(r.error, 4);
    EXPECT_EQ(r.warning, 3);
}

// ---- Against a gauge ---------------------------------------------------------------------------

constexpr uint8_t kHold = 4;
constexpr uint8_t kGaugeApp = 5;
const Register kTrigger{kHold, 5, 9};
const Register kStatus{kHold, 5, 2};

constexpr uint8_t kTerminalApp = 6;
constexpr uint8_t kTankApp = 7;
constexpr uint8_t kTankType = 15;

// Stands in for the tank level app: registers 1.1, 1.2, 1.3 (Uint16).
class TankStub : public CqxApp {
public:
    TankStub(uint8_t slot, char* row, char* options) : CqxApp(slot, row, options) { m_type = kTankType; }
    int RegisterType(uint8_t array, uint16_t index) override
    {
        return array == 1 ? RegTypeUINT : CqxApp::RegisterType(array, index);
    }
    int RegisterSize(uint8_t array, uint16_t index) override { return array == 1 ? 2 : CqxApp::RegisterSize(array, index); }
    int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) override
    {
        if (array == 1 && index < 4)
            return RegPutValue(out, access, values[index]);
        return CqxApp::RegisterGet(array, index, out, access);
    }
    int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) override
    {
        if (array == 1 && index < 4) {
            std::memcpy(&values[index], in, 2);
            return 2;
        }
        return CqxApp::RegisterSet(array, index, in, access);
    }
    void WriteConfig() override {}
    uint16_t values[4] = {0, 1, 1, 1000};
};

// The terminal's side: a protocol object of the terminal app driven by the
// test (no thread), its port on a second pty.
class TerminalStub : public CProtocol {
public:
    explicit TerminalStub(CcommApp* owner) : CProtocol(owner, nullptr) {}
    bool LoadConfig(OSAL_FILE) override { return false; }
    bool SaveConfig(OSAL_FILE) override { return true; }
    int RegisterGet(uint8_t, uint16_t, void*, const RegAccess&) override { return 0; }
    int RegisterSet(uint8_t, uint16_t, const void*, const RegAccess&) override { return 0; }
    int RegisterType(uint8_t) override { return -1; }
    int RegisterSize(uint8_t) override { return 0; }
    int GetPartNumber(char*) override { return 0; }
    void Run() override {}
};

class ThTest : public CommTest {
protected:
    void SetUp() override
    {
        CommTest::SetUp();
        RegisterAppClass(kTankType, [](uint8_t, uint8_t slot, char* row, char* options) -> CqxBaseApp* {
            return new TankStub(slot, row, options);
        });
        ASSERT_TRUE(pty.ok());
        root.write("/gauge.py", kFakeGaugeScript);
        root.write("/knobs/05", "silent");
        gauge = std::make_unique<ChildProcess>(
            std::vector<std::string>{SystemPython(), root.path() + "/gauge.py", root.path() + "/knobs"},
            pty.masterFd());
        ASSERT_TRUE(gauge->ok());
    }
    void TearDown() override
    {
        CommTest::TearDown();
        RegisterAppClass(kTankType, nullptr);
        gauge.reset();
    }
    // Tank 1 (reference 0 at index 0) or another table index, unit 5.
    void Start(uint16_t firstIndex = 0)
    {
        pty.mapAs("COM1:");
        FileHeader3 h{3, 5};
        CommSettings s{};
        std::snprintf(s.portName, sizeof s.portName, "COM1:");
        s.protocol = ProtocolTankGauge;
        s.portType = PortTypeSerial;
        s.timeoutMs = 2500;  // generous: the Python gauge answers late on a loaded machine
        s.baudCode = 3;
        root.write("/qxData/Comm-5/Comm.cfg", std::string(reinterpret_cast<const char*>(&h), sizeof h) +
                                                  std::string(reinterpret_cast<const char*>(&s), sizeof s));
        ThConfig c{};
        root.write("/qxData/Comm-5/Th.cfg", std::string(reinterpret_cast<const char*>(&c), sizeof c));
        ThRequest r;
        r.head.kind = kTrbKind;
        r.head.version = kTrbVersion;
        r.head.trigger = kTrigger;
        r.head.interval = 86400;
        r.head.status = kStatus;
        r.head.unit = 5;
        r.head.byte24 = 42;
        r.refs = {{kHold, 5, firstIndex}, {kHold, 5, 1}, {kHold, 0, 0}, {kHold, 0, 1},
                  {kHold, 0, 2},          {kHold, 3, 0}, {kHold, 3, 1}, {kHold, 3, 2}};
        root.write("/qxData/Comm-5/Level/tank1.trb", ThRequestFileBytes(r));
        // The terminal's app: protocol 3 (terminal mode).
        CommSettings t{};
        std::snprintf(t.portName, sizeof t.portName, "None");
        t.protocol = ProtocolTerminal;
        root.write("/qxData/Comm-6/Comm.cfg", std::string(reinterpret_cast<const char*>(&h), sizeof h) +
                                                  std::string(reinterpret_cast<const char*>(&t), sizeof t));
        StartCommTable({{10, "Dir = \\Holding"}, {3, "Dir = \\Comm-5"}, {3, "Dir = \\Comm-6"}, {15, "Dir = \\Tank"}});
        // The gauge line: RS-485, 7 data bits, even parity, 1 stop bit.
        EXPECT_EQ(GetRegU8(kGaugeApp, 0, 1), 1);
        EXPECT_EQ(GetRegU8(kGaugeApp, 0, 3), 7);
        EXPECT_EQ(GetRegU8(kGaugeApp, 0, 4), 1);
        EXPECT_EQ(GetRegU8(kGaugeApp, 0, 5), 1);
        // For the pty: RS-232 (a two-wire line drops what comes while it
        // turns around, and the fake gauge answers at once) and 8 data
        // bits without parity (a pty takes no 7-bit setting).
        for (auto [index, value] : {std::pair<uint16_t, uint8_t>{1, 0}, {3, 8}, {4, 0}})
            ASSERT_EQ(AppRegisterSet(kGaugeApp, 0, index, &value, 1), 1);
        ASSERT_NE(dynamic_cast<CthProtocol*>(Comm(kGaugeApp)->GetProtocol().get()), nullptr);
        // The first poll (nothing polled yet) finds the gauge silent.
        ASSERT_TRUE(WaitFor([] { return GetRegU8(&kStatus) == kThNoAnswer; }, 30000));
    }
    // One poll with the gauge answering as told: the status.
    int PollWith(const std::string& knob)
    {
        root.write("/knobs/05", knob);
        SetRegU8(&kStatus, static_cast<uint8_t>(77));
        SetRegU8(&kTrigger, static_cast<uint8_t>(1));
        if (!WaitFor([] { return GetRegU8(&kStatus) != 77; }, 30000)) {
            return -1;
        }
        return GetRegU8(&kStatus);
    }
    std::string ErrorLog() { return root.read("/qxData/Comm-5/Error.log"); }
    static size_t Count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    static CthProtocol* Gauge() { return dynamic_cast<CthProtocol*>(Comm(kGaugeApp)->GetProtocol().get()); }
    // A terminal on a pty of its own (its port open).
    std::unique_ptr<TerminalStub> Terminal(PtyPair& line)
    {
        line.mapAs("COM2:");
        auto t = std::make_unique<TerminalStub>(Comm(kTerminalApp));
        EXPECT_NE(t->CreatePort(PortTypeSerial), nullptr);
        EXPECT_TRUE(t->GetPort()->Open("COM2:"));
        t->SetReadTimeout(100);
        return t;
    }

    PtyPair pty;
    std::unique_ptr<ChildProcess> gauge;
};

TEST_F(ThTest, AGaugesAnswersAreStoredAndJudged)
{
    Start();
    EXPECT_EQ(PollWith("ok D12.5D3.25F1E0W0"), kThOk);
    EXPECT_EQ(GetRegU8(kHold, 5, 0), 5);
    EXPECT_EQ(GetRegU8(kHold, 5, 1), 42);
    EXPECT_FLOAT_EQ(GetRegFloat(kHold, 0, 0), 12.5f);
    EXPECT_FLOAT_EQ(GetRegFloat(kHold, 0, 1), 3.25f);
    EXPECT_FLOAT_EQ(GetRegFloat(kHold, 0, 2), 1.0f);
    EXPECT_EQ(GetRegI32(kHold, 3, 0), 0);
    EXPECT_EQ(GetRegI32(kHold, 3, 1), 0);
    EXPECT_NE(GetRegU32(kHold, 3, 2), 0u);

    EXPECT_EQ(PollWith("ok D7.5F1E0W0"), kThOk);
    EXPECT_FLOAT_EQ(GetRegFloat(kHold, 0, 0), 7.5f);
    EXPECT_FLOAT_EQ(GetRegFloat(kHold, 0, 1), -1.0f);

    struct Case {
        const char* knob;
        int result;
    } cases[] = {{"badcrc D1D2F1E0W0", kThCrc}, {"as 06 D1D2F1E0W0", kThOtherUnit}, {"silent", kThNoAnswer}};
    for (const Case& c : cases) {
        EXPECT_EQ(PollWith(c.knob), c.result) << c.knob;
        EXPECT_FLOAT_EQ(GetRegFloat(kHold, 0, 0), 7.5f) << c.knob;
    }
}

TEST_F(ThTest, AnErrorIsLoggedOnceAndItsClearingToo)
{
    Start();
    EXPECT_EQ(PollWith("ok D12.5D3.25F1E0W0"), kThOk);
    EXPECT_EQ(PollWith("ok D1.0D2.0F1E3W0"), kThOk);
    EXPECT_FLOAT_EQ(GetRegFloat(kHold, 0, 0), 12.5f);  // levels of an answer with an error are not taken
    EXPECT_EQ(GetRegI32(kHold, 3, 0), 3);
    EXPECT_EQ(PollWith("ok D1.0D2.0F1E3W0"), kThOk);
    EXPECT_EQ(Count(ErrorLog(), "Tank 1 ID: 5 Error: 3"), 1u);
    EXPECT_EQ(PollWith("ok D1.0D2.0F1E0W0"), kThOk);
    EXPECT_EQ(Count(ErrorLog(), "Tank 1 ID: 5 Error Cleared"), 1u);
}

// The gauge's CRC digits never make a warning: none stored, none logged.
TEST_F(ThTest, NoWarningComesFromTheCrcDigits)
{
    Start();
    const std::string a = AnswerWithDigitCrc();
    ASSERT_FALSE(a.empty());
    const std::string body = a.substr(3, a.size() - 3 - 6);  // between "U05" and the CRC
    EXPECT_EQ(PollWith("ok " + body), kThOk);
    EXPECT_EQ(GetRegI32(kHold, 3, 1), 0);
    EXPECT_EQ(Count(ErrorLog(), "Warning"), 0u);
}

// A request whose reference 0 names no tank of the table (index 99: tank
// 34) is polled and stored, but has no log state to compare with.
TEST_F(ThTest, ATankOutsideTheTableIsNotLogged)
{
    Start(99);
    // References 0 and 1 are written by every poll, a failed one too.
    EXPECT_EQ(GetRegU8(kHold, 5, 1), 42);
    EXPECT_EQ(PollWith("ok D1.0D2.0F1E3W0"), kThOk);
    EXPECT_EQ(GetRegI32(kHold, 3, 0), 3);
    EXPECT_EQ(Count(ErrorLog(), "Error"), 0u);
    EXPECT_EQ(PollWith("silent"), kThNoAnswer);
}

// A gauge's warm-up of ten minutes does not hold the protocol's stop.
TEST_F(ThTest, AWarmUpEndsOnStop)
{
    Start();
    const Register power{kHold, 5, 7};
    const Register warmUp{kHold, 3, 9};
    ASSERT_GT(SetRegU32(&warmUp, 600u), 0);
    std::shared_ptr<CProtocol> held = Comm(kGaugeApp)->GetProtocol();
    auto* g = dynamic_cast<CthProtocol*>(held.get());
    ASSERT_NE(g, nullptr);
    // The request names the power and warm-up registers from now on.
    ThRequest r;
    ASSERT_TRUE(ThParseRequestFile(reinterpret_cast<const uint8_t*>(root.read("/qxData/Comm-5/Level/tank1.trb").data()),
                                   static_cast<uint32_t>(root.read("/qxData/Comm-5/Level/tank1.trb").size()), &r));
    r.head.power = power;
    r.head.warmUp = warmUp;
    root.write("/qxData/Comm-5/Level/tank1.trb", ThRequestFileBytes(r));
    SetRegU8(&kTrigger, static_cast<uint8_t>(1));
    ASSERT_TRUE(WaitFor([&] { return GetRegU8(&power) == 1; }, 8000));
    g->Stop(true);
    EXPECT_TRUE(g->ThreadEnded());
}

TEST_F(ThTest, TheConsoleRelaysALineAndEscGivesTheLineBack)
{
    Start();
    PtyPair term;
    ASSERT_TRUE(term.ok());
    auto terminal = Terminal(term);
    root.write("/knobs/05", "ok D44.5D1F1E0W0");
    bool ran = false;
    std::thread console([&] { ran = CthProtocol::PassThrough(Gauge(), terminal.get(), kTankApp); });
    ASSERT_TRUE(WaitFor([] { return Gauge()->IsHeld(); }, 5000));
    ASSERT_TRUE(term.write("u05?\r"));
    std::string seen;
    ASSERT_TRUE(WaitFor([&] { seen += term.read(256, 100); return seen.find("U05D44.5D1F1E0W0") != std::string::npos; }, 5000))
        << seen;
    EXPECT_NE(seen.find("BR>U05?"), std::string::npos) << seen;  // prompt and echo, upper-cased
    ASSERT_TRUE(term.write("\x1b"));
    console.join();
    EXPECT_TRUE(ran);
    seen += term.read(256, 200);
    EXPECT_NE(seen.find("Exit Tank Pass Through"), std::string::npos) << seen;
    EXPECT_FALSE(Gauge()->IsHeld());
    EXPECT_EQ(GetRegU8(kGaugeApp, 0, 6), ProtocolTankGauge);
    EXPECT_EQ(PollWith("ok D9.5D1F1E0W0"), kThOk);  // polling again
    EXPECT_FLOAT_EQ(GetRegFloat(kHold, 0, 0), 9.5f);
}

TEST_F(ThTest, TheConsoleEndsWhenTheTerminalsPortFails)
{
    Start();
    PtyPair term;
    ASSERT_TRUE(term.ok());
    auto terminal = Terminal(term);
    auto* tank = dynamic_cast<TankStub*>(GetApp(kTankApp));
    ASSERT_NE(tank, nullptr);
    bool ran = false;
    std::thread console([&] { ran = CthProtocol::PassThrough(Gauge(), terminal.get(), kTankApp); });
    ASSERT_TRUE(WaitFor([] { return Gauge()->IsHeld(); }, 5000));
    tank->values[3] = 4321;  // what the console must put back
    terminal->ClosePort();
    console.join();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(Gauge()->IsHeld());
    EXPECT_EQ(tank->values[3], 1000);
    EXPECT_EQ(PollWith("ok D3.5D1F1E0W0"), kThOk);
}

}  // namespace
}  // namespace qx::test
