// A host over the own protocol on TCP and an IEC app of the device as main
// builds it: the pool entry selected, the resource started, a variable
// written and read, the resource stopped and cleared, all through register
// reads and writes on the wire; the runtime is the simulated one. And the
// runtime's register requests through the app's router to the device's
// other apps: an AGA-3 run and the Holding Registers app.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "commApp/qxTcpProtocol/QxDeviceFixture.h"
#include "iecApp/IecAppLibrary.h"
#include "iecApp/IecTestSupport.h"
#include "iecApp/iecApp.h"
#include "osal/Messaging.h"
#include "qxBaseApp/AppCatalog.h"
#include "tubeApp/aga3/aga3App.h"

namespace qx::test {
namespace {

// Runs a device whose slot 7 holds an IEC app over a simulated runtime and drives it from two
// sides: a host that reads and writes registers over TCP, and messages sent to the app's router as
// the runtime sends them. The app's own threads are switched off, so the tests advance it step by
// step and follow its state by the annunciator letter. Both tests scan the resource pool, select
// entry 1, start the resource and wait for 'R' before they touch any values. The fixture writes
// the files and sets the static switches before the device starts, and puts the switches back
// afterwards.
constexpr uint8_t kIecSlot = 7;
constexpr uint8_t kHoldSlot = 4;  // the table's Holding Registers app
constexpr uint8_t kRunSlot = 6;   // the table's meter run (type 4), an AGA-3 run here

// 68 filler bytes stand in front of the first section. TAG is declared with 10, which is why a
// longer text written to it later comes back as ten letters.
const std::string kSymbols = std::string(68, 'h') +
                             "[TYPE]\n"
                             "T=LINT,0,8,12,\n"
                             "T=STRING,0,65,6,\n"
                             "T=UDINT,0,4,11,\n"
                             "[VARIABLE]\n"
                             "V=BIG,1,30,0,0,0,1,a,b,c,8,d\n"
                             "V=TAG,1,50,0,0,0,2,a,b,c,10,d\n"
                             "V=NumRegisters,1,80,0,0,0,3,a,b,c,4,d\n";

std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

class IecHostTest : public QxDeviceTest {
protected:
    void BeforeStart() override
    {
        root.write("/dev/system/osversion", "2.1.0");
        ResetIecAppsCheck();
        RegisterIecAppLibrary();
        RegisterAppClass(kAga3AppType, CreateAga3App);
        // With the threads off the app moves on when a test calls ServerStep, so the states
        // between two steps can be checked without races.
        CiecApp::SetRunThreads(false);
        CiecApp::SetStartGates(false);
        CiecApp::RuntimeTimings t;
        t.settleMs = 200;
        t.restartSpacingMs = 0;
        t.pollMs = 10;
        t.endedPollMs = 10;
        t.stepPauseCapMs = 5;
        CiecApp::SetRuntimeTimings(t);
        IxlRetryTimings r;
        r.firstMs = 1500;
        r.baseMs = 50;
        r.tries = 2;
        r.defaultTimeoutMs = 300;
        IXLMessageDispatcher::SetRetryTimings(r);
        sim = std::make_unique<IecSim>(root);
        sim->Knob("stored", "3");
        root.write("/qxData/IsaGraf/Tank/ISP00101", "program");
        root.write("/qxData/IsaGraf/Tank/IDS00101", kSymbols);
        root.write("/qxData/IsaGraf/Tank/ISPf0001", "network");
        IecConfigBlock b{};
        // The same 3 returns in the tests: in the router's port and in the symbol file, which is
        // IDS00101 in the pool but IDS00301 once selected.
        b.resourceNumber = 3;
        b.annunciatorMode = 2;
        // No pool entry is selected at the start; the tests select one through a register.
        b.poolEntry = -1;
        // The braces make a string of exactly three bytes, 13, 3 and 0, with the zero kept. The
        // raw bytes of the block follow directly.
        std::string file{static_cast<char>(13), 3, 0};
        file.append(reinterpret_cast<const char*>(&b), sizeof b);
        root.write("/qxData/IEC-1/IEC.cfg", file);
    }
    std::vector<TableRow> TableRows() override
    {
        std::vector<TableRow> rows = QxDeviceTest::TableRows();
        // The folder named here is the one IEC.cfg was written to above.
        rows.push_back({13, "Dir = \\IEC-1"});
        return rows;
    }
    void TearDown() override
    {
        // The base class finishes while the simulator still exists. The switches and timings are
        // static, so the defaults have to be restored or they would carry over into other tests of
        // the process.
        QxDeviceTest::TearDown();
        sim.reset();
        CiecApp::SetRunThreads(true);
        CiecApp::SetStartGates(true);
        CiecApp::SetRuntimeTimings(CiecApp::RuntimeTimings{});
        IXLMessageDispatcher::SetRetryTimings(IxlRetryTimings{});
    }
    static CiecApp* Iec() { return dynamic_cast<CiecApp*>(GetApp(kIecSlot)); }
    static std::string StepUntil(char code)
    {
        std::string seen;
        // Takes at least one step, even when the wanted letter is already showing, and at most 20.
        // Reaching the limit is not reported, so a caller that depends on the state has to check
        // the last letter itself.
        for (int i = 0; i < 20 && (seen.empty() || seen.back() != code); ++i) {
            Iec()->ServerStep();
            seen += static_cast<char>(Iec()->GetAnnunciator());
        }
        return seen;
    }
    std::unique_ptr<IecSim> sim;
};

// One register request as the runtime sends it to the app's router:
// operation, value type, count n and the bytes from payload offset 24
// (4-byte addresses {app, array, index} or 80-byte write entries).
struct RouterCase {
    const char* what;
    uint32_t op;
    uint8_t type;
    uint16_t n;
    std::vector<uint8_t> data;
    uint32_t payload;  // the reply's payload size
};

std::vector<uint8_t> Addresses(std::initializer_list<std::array<uint16_t, 3>> regs)
{
    std::vector<uint8_t> out;
    // The index goes low byte first: {6, 7, 300} becomes 06 07 2C 01. App and array are cut to one
    // byte.
    for (const auto& r : regs)
        out.insert(out.end(), {static_cast<uint8_t>(r[0]), static_cast<uint8_t>(r[1]),
                               static_cast<uint8_t>(r[2] & 0xff), static_cast<uint8_t>(r[2] >> 8)});
    return out;
}

std::vector<uint8_t> FloatWrite(uint8_t app, uint8_t array, uint16_t index, float v)
{
    std::vector<uint8_t> e = Addresses({{app, array, index}});
    // A write entry has a fixed size of 80 bytes: the address in the first four, the value from
    // byte 8, zeros elsewhere.
    e.resize(80, 0);
    std::memcpy(e.data() + 8, &v, 4);
    return e;
}

TEST_F(IecHostTest, TheRuntimesRequestsReachAnAga3RunAndAHoldingRegister)
{
    ASSERT_NE(Iec(), nullptr);
    ASSERT_NE(dynamic_cast<Caga3App*>(GetApp(kRunSlot)), nullptr);
    const uint16_t count = 10;  // holding array 0: ten floats
    // Gives array 0 its ten registers, so that index 3 exists when a case below writes to it. The
    // register calls return the number of bytes moved.
    ASSERT_EQ(AppRegisterSet(kHoldSlot, 255, 0, &count, 2), 2);
    Iec()->ScanResourcePool(0);
    const uint8_t one = 1;
    const uint32_t start = 5;
    ASSERT_EQ(AppRegisterSet(kIecSlot, 252, 0, &one, 1), 1);
    ASSERT_EQ(AppRegisterSet(kIecSlot, 255, 217, &start, 4), 4);
    ASSERT_EQ(StepUntil('R').back(), 'R');
    ASSERT_TRUE(WaitUntil([] { return Iec()->Counter(2) > 0; }));  // router started

    // Same order as runFloats below, since the reply is compared by position. The values are read
    // before any case runs, because a later case overwrites index 1.
    const uint16_t floatIndex[3] = {8, 9, 1};
    float floats[3] = {};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(AppRegisterGet(kRunSlot, 7, floatIndex[i], &floats[i], 4), 4);
    char unit[65] = {}, name[65] = "Levels";
    ASSERT_GT(AppRegisterGet(kRunSlot, 8, 0, unit, sizeof unit), 0);
    ASSERT_EQ(AppRegisterSet(kHoldSlot, 252, 0, name, sizeof name), 65);
    // Cleared so that the comparison sees what the app returns and not what was just written.
    std::memset(name, 0, sizeof name);
    ASSERT_GT(AppRegisterGet(kHoldSlot, 252, 0, name, sizeof name), 0);
    ASSERT_STREQ(name, "Levels");
    std::vector<uint8_t> many;
    // The data area holds 20480 bytes, or 5120 addresses of 4 bytes, so 5121 is the first count
    // that no longer fits. For 80-byte write entries the limit is 256, which is why 257 is used
    // below.
    for (int i = 0; i < 5121; ++i) {
        const auto a = Addresses({{kRunSlot, 7, 1}});
        many.insert(many.end(), a.begin(), a.end());
    }
    const std::vector<uint8_t> runFloats = Addresses({{kRunSlot, 7, 8}, {kRunSlot, 7, 9}, {kRunSlot, 7, 1}});
    // Values in a reply start at offset 24, which gives 24 + 3 * 4 = 36 for three floats and 24 +
    // 2 * 65 = 154 for two texts. Requests with too large a count are answered with 20 bytes. The
    // checks after the loop pick replies by position, so new cases belong at the end.
    const RouterCase kCases[] = {
        {"three floats of the run", 0, 5, 3, runFloats, 36},
        {"a unit text of the run and a holding array name", 0, 6, 2, Addresses({{kRunSlot, 8, 0}, {kHoldSlot, 252, 0}}),
         154},
        {"a float into the run", 1, 5, 1, FloatWrite(kRunSlot, 7, 1, 1500.0f), 40},
        {"a float into a holding register", 1, 5, 1, FloatWrite(kHoldSlot, 0, 3, 12.5f), 40},
        {"both floats read back", 0, 5, 2, Addresses({{kRunSlot, 7, 1}, {kHoldSlot, 0, 3}}), 32},
        {"type 9", 0, 9, 3, runFloats, 40},
        {"an oversized n", 0, 5, 5121, many, 20},
        {"more entries than the message holds", 1, 5, 257, many, 20},
    };
    const std::string endpoint = OSAL_messaging::OSAL_loopbackEndpoint(CiecApp::RouterPort(3));
    std::unique_ptr<OSAL_messaging::OSAL_Requester> runtime(
        OSAL_messaging::OSAL_MessageApi::CreateRequesterWith(endpoint.c_str(), kIecContextName));
    ASSERT_NE(runtime, nullptr);
    // A missing reply then fails the test instead of blocking it.
    runtime->setRecvTimeout(5000);
    std::vector<std::vector<uint8_t>> replies;
    for (const RouterCase& k : kCases) {
        // 8 bytes of header and 20504 of payload, which is 24 bytes of request fields and 20480 of
        // data. The full size is sent whatever n says.
        OSAL_messaging::OSAL_SimpleMessageContent out(20512), reply(20512);
        uint8_t* m = out.data();
        m[0] = 1;
        m[1] = 23;
        const uint32_t payload = 20504;
        std::memcpy(m + 4, &payload, 4);
        // An arbitrary mark that must come back unchanged at the same place in the reply.
        std::memcpy(m + 8, "\x11\x22\x33\x44", 4);
        std::memcpy(m + 12, &k.op, 4);
        m[16] = k.type;
        std::memcpy(m + 18, &k.n, 2);
        // The oversized list is 20484 bytes long, so its last address is cut off here while n
        // still counts it.
        std::memcpy(m + 32, k.data.data(), std::min<size_t>(k.data.size(), 20480));
        out.setReceivedSize(20512);
        const int got = runtime->request(out, reply);
        // 28 bytes is the shortest reply expected, and the reads below rely on at least that much.
        ASSERT_GE(got, 8 + 20) << k.what;
        uint32_t size = 0;
        std::memcpy(&size, reply.data() + 4, 4);
        EXPECT_EQ(size, k.payload) << k.what;
        EXPECT_EQ(static_cast<uint32_t>(got), 8 + k.payload) << k.what;
        EXPECT_EQ(std::memcmp(reply.data() + 8, "\x11\x22\x33\x44", 4), 0) << k.what;
        replies.emplace_back(reply.data(), reply.data() + got);
    }
    // The values start at payload offset 24.
    float got[3] = {};
    std::memcpy(got, replies[0].data() + 32, 12);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(got[i], floats[i]) << i;
    // Texts take 65 bytes each regardless of their length, so the second starts at a fixed
    // distance from the first.
    EXPECT_STREQ(reinterpret_cast<const char*>(replies[1].data() + 32), unit);
    EXPECT_STREQ(reinterpret_cast<const char*>(replies[1].data() + 32 + 65), "Levels");
    std::memcpy(got, replies[4].data() + 32, 8);
    EXPECT_EQ(got[0], 1500.0f);
    EXPECT_EQ(got[1], 12.5f);
    // Read once more past the router, which shows that the values reached the apps and survived
    // the refused requests after them.
    float run = 0, held = 0;
    EXPECT_EQ(AppRegisterGet(kRunSlot, 7, 1, &run, 4), 4);
    EXPECT_EQ(AppRegisterGet(kHoldSlot, 0, 3, &held, 4), 4);
    EXPECT_EQ(run, 1500.0f);
    EXPECT_EQ(held, 12.5f);
    // Type 9 is reported once for each of its three registers.
    const std::string log = root.read("/mmcData/Logs/qxdevice-test.log");
    size_t reports = 0;
    for (size_t at = log.find("unexpected Register Get for type=9"); at != std::string::npos;
         at = log.find("unexpected Register Get for type=9", at + 1))
        ++reports;
    EXPECT_EQ(reports, 3u);
}

TEST_F(IecHostTest, AHostSelectsStartsReadsWritesStopsAndClears)
{
    ASSERT_NE(Iec(), nullptr);
    Iec()->ScanResourcePool(0);
    auto host = Connect(kWriteCode);
    ASSERT_NE(host, nullptr);
    // The register is written as a full 65-byte field; its first byte is the number of the pool
    // entry.
    std::string select(65, '\0');
    select[0] = 1;
    ASSERT_EQ(host->WriteRegisters(kIecSlot, 252, 0, 1, select), 0);
    const auto symbols = host->ReadRegisters(kIecSlot, 254, 0, 1);
    ASSERT_TRUE(symbols.has_value());
    EXPECT_NE(symbols->find("\\Tank\\IDS00301"), std::string::npos) << *symbols;
    ASSERT_EQ(host->WriteRegisters(kIecSlot, 255, 217, 1, U32(5)), 0);
    const std::string seen = StepUntil('R');
    // 'A' has to show up on the way, so a start that jumps straight to 'R' fails.
    EXPECT_NE(seen.find('A'), std::string::npos) << seen;
    ASSERT_EQ(seen.back(), 'R') << seen;

    // Needs more than 32 bits, so a value cut to four bytes anywhere on the way would be noticed.
    const int64_t big = 0x123456789ALL;
    ASSERT_EQ(host->WriteRegisters(kIecSlot, 7, 1, 1, std::string(reinterpret_cast<const char*>(&big), 8)), 0);
    const auto back = host->ReadRegisters(kIecSlot, 7, 1, 1);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, std::string(reinterpret_cast<const char*>(&big), 8));
    std::string text(65, '\0');
    text.replace(0, 20, "ABCDEFGHIJKLMNOPQRST");
    ASSERT_EQ(host->WriteRegisters(kIecSlot, 11, 1, 1, text), 0);
    const auto tag = host->ReadRegisters(kIecSlot, 11, 1, 1);
    ASSERT_TRUE(tag.has_value());
    EXPECT_EQ(tag->substr(0, tag->find('\0')), "ABCDEFGHIJ");
    // Array 27 gives the variable's name under the index that gives its value in array 7.
    const auto name = host->ReadRegisters(kIecSlot, 27, 1, 1);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(name->substr(0, name->find('\0')), "BIG");

    ASSERT_EQ(host->WriteRegisters(kIecSlot, 255, 217, 1, U32(1)), 0);
    // No step has run since the write, so the stop is still pending; the steps up to 'X' carry it
    // out.
    EXPECT_EQ(Iec()->StatusText(), "Resource Stop Pending");
    StepUntil('X');
    EXPECT_EQ(Iec()->StatusText(), "Resource Stopped");
    // Clearing is requested after the resource has stopped. It removes the app's own Tank folder
    // and empties the resource name, which is read back below.
    ASSERT_EQ(host->WriteRegisters(kIecSlot, 255, 218, 1, U32(1)), 0);
    StepUntil('C');
    EXPECT_FALSE(root.exists("/qxData/IEC-1/Tank"));
    const auto resource = host->ReadRegisters(kIecSlot, 254, 54, 1);
    ASSERT_TRUE(resource.has_value());
    EXPECT_EQ(resource->substr(0, resource->find('\0')), "");
}

}  // namespace
}  // namespace qx::test
