// The IXL client against the simulated runtime: request and content sizes
// on the wire, the retry cycle of a silent runtime, malformed replies, the
// per-thread requesters and the variable values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "iecApp/IecTestSupport.h"
#include "iecApp/ixlRemote/IXLMessageDispatcher.h"
#include "osal/osal_debug.h"

namespace qx::test {
namespace {

constexpr int kResource = 1;
constexpr int kManager = 50000;
// The kernel port of resource 1: 50101 + 2 * 1.
constexpr int kKernel = 50103;

class IxlDispatcherTest : public TempRootTest {
protected:
    void SetUp() override
    {
        DbgUseFile("/mmcData/Logs/test.log");
        ASSERT_TRUE(sim.Start());
        // Created only after Start has returned: a simulator that lost a port starts again under
        // another offset, and a dispatcher made earlier could be left with the old ports.
        d = std::make_unique<IXLMessageDispatcher>(kResource, 2);
        ASSERT_TRUE(d->ConnectionsReady());
    }
    void TearDown() override
    {
        d.reset();
        // The timings are static, so without this reset the shortened waits of one test would
        // carry over to the next.
        IXLMessageDispatcher::SetRetryTimings(IxlRetryTimings{});
        sim.Stop();
        DbgUseFile(nullptr);
    }
    // One log line is the port, the request code and the content size, such as 50103 9 24. The
    // port is the base number, without the offset the test runs under.
    std::string LastLine() const
    {
        const auto lines = sim.LogLines();
        return lines.empty() ? "" : lines.back();
    }
    std::string Debug() const { return root.read("/mmcData/Logs/test.log"); }
    static IecVariableRecord Var(uint32_t address)
    {
        IecVariableRecord r{};
        std::strcpy(r.name, "V");
        r.address = address;
        r.type = 3;
        r.size = 4;
        return r;
    }

    IecSim sim{root};
    std::unique_ptr<IXLMessageDispatcher> d;
};

// The cases share one dispatcher and one simulator, so their order counts: each side is
// initialised and connected before it is used, a level or variable is set before it is read back,
// and the last three cases take the connections down.
TEST_F(IxlDispatcherTest, EveryRequestCarriesItsCodeAndContentSize)
{
    char names[10][65];
    uint32_t levels[10];
    uint32_t counters[26];
    uint16_t list[33];
    const IecVariableRecord v = Var(0x100);
    const int32_t value = 7;
    const struct {
        const char* what;
        // Some calls also check their output. ResourceActiveGet is passed 40 and must come back
        // with 32, which fits the 33 places of list; s starts as 9, so a state of 1 must have been
        // written by the call.
        std::function<bool(IXLMessageDispatcher&)> run;
        int port, code, size;
    } kCases[] = {
        {"init manager", [](auto& x) { return x.IXLInit(true, 0) != 0; }, kManager, 1, 24},
        {"connect to manager", [](auto& x) { return x.ConnectToManager(); }, kManager, 2, 24},
        {"launch", [](auto& x) { return x.ResourceKernelStart(kResource, "/qxData/IEC-1/r", 3) != 0; }, kManager, 11, 288},
        {"stored", [&](auto& x) { uint16_t n = 5; return x.ResourceStoredGet(list, &n, "r", nullptr) != 0; }, kManager, 8, 348},
        {"active", [&](auto& x) { uint16_t n = 40; return x.ResourceActiveGet(list, &n) != 0 && n == 32; }, kManager, 10, 92},
        {"init client", [](auto& x) { return x.IXLInit(false, kResource) != 0; }, kKernel, 1, 24},
        {"connect", [](auto& x) { return x.ResourceConnect(kResource); }, kKernel, 12, 24},
        {"state", [](auto& x) { uint32_t s = 9; return x.KernelStateGet(&s) != 0 && s == 1; }, kKernel, 9, 24},
        {"restart", [](auto& x) { return x.ResourceRestart() != 0; }, kKernel, 5, 20},
        {"stop", [](auto& x) { return x.ResourceStop() != 0; }, kKernel, 6, 20},
        {"restore", [](auto& x) { return x.ResourceRestore() != 0; }, kKernel, 7, 20},
        {"set variable", [&](auto& x) { return x.SetVariable(v, &value, 4) != 0; }, kKernel, 16, 200},
        {"get variable", [&](auto& x) { int32_t o = 0; return x.GetVariable(v, &o, 4) && o == 7; }, kKernel, 15, 200},
        {"mgr level set", [](auto& x) { x.ManagerLogLevelSet("ixl", 300); return true; }, kManager, 17, 92},
        {"mgr level get", [](auto& x) { return x.ManagerLogLevelGet("ixl") == 300; }, kManager, 18, 92},
        {"mgr levels", [&](auto& x) { int n = 15; return x.ManagerLogLevelsGet(names, levels, &n) != 0 && n == 1; }, kManager, 19, 744},
        {"rsc level set", [](auto& x) { x.ResourceLogLevelSet("k", 500); return true; }, kKernel, 20, 92},
        {"rsc level get", [](auto& x) { return x.ResourceLogLevelGet("k") == 500; }, kKernel, 21, 92},
        {"rsc levels", [&](auto& x) { int n = 3; return x.ResourceLogLevelsGet(names, levels, &n) != 0; }, kKernel, 22, 744},
        {"mgr counters", [&](auto& x) { return x.ManagerCountersGet(counters, 26) != 0; }, kManager, 23, 128},
        {"rsc counters", [&](auto& x) { return x.ResourceCountersGet(counters, 26) != 0; }, kKernel, 23, 128},
        {"disconnect", [](auto& x) { return x.ResourceDisconnect() != 0; }, kKernel, 13, 24},
        {"terminate", [](auto& x) { return x.TerminateResourceKernel() != 0; }, kManager, 14, 24},
        {"disconnect manager", [](auto& x) { return x.DisconnectFromManager() != 0; }, kManager, 3, 20},
    };
    for (const auto& c : kCases) {
        EXPECT_TRUE(c.run(*d)) << c.what;
        EXPECT_EQ(LastLine(), std::to_string(c.port) + " " + std::to_string(c.code) + " " +
                                  std::to_string(c.size))
            << c.what;
    }
    EXPECT_FALSE(d->NoReply());
}

TEST_F(IxlDispatcherTest, SilentRuntimeGetsEightWaitsForOneRequestAndTimeoutsComeBack)
{
    IxlRetryTimings t;
    // The first wait is firstMs, and the seven after it grow from baseMs by stepMs: 80, then 20,
    // 20 + 6 = 26, up to 20 + 6 * 6 = 56. Together that is 346 ms, so the silent cycle stays
    // short.
    t.firstMs = 80;
    t.baseMs = 20;
    t.stepMs = 6;
    IXLMessageDispatcher::SetRetryTimings(t);
    sim.Knob("silence", "");
    OSAL_messaging::OSAL_Requester* mgr = d->ManagerRequester();
    // Two odd values, so that the checks below can tell that the cycle, which waits with timeouts
    // of its own, puts the caller's back.
    mgr->setSendTimeout(1234);
    mgr->setRecvTimeout(4321);
    // A reply never came: the result is 0 whatever the buffer's status byte.
    ixl::IXLMessage<ixl::_IXLKernelStateGetMessage> m;
    // The success value is put in beforehand: if SendRequest took the status from the unanswered
    // buffer, it would report 1 instead of 0.
    m.PutU8(ixl::kStatusAt, 1);
    EXPECT_EQ(d->SendRequest(mgr, ixl::IXLREQ_KRNL_STATE_GET, m, 0), 0);
    EXPECT_EQ(d->LastCycleWaits(), (std::vector<int>{80, 20, 26, 32, 38, 44, 50, 56}));
    EXPECT_TRUE(d->NoReply());
    EXPECT_EQ(mgr->sendTimeout(), 1234);
    EXPECT_EQ(mgr->recvTimeout(), 4321);
    EXPECT_EQ(sim.LogLines().size(), 1u);  // sent once, waited eight times
    // The next request after the silence is sent afresh and answered.
    sim.Unknob("silence");
    uint32_t state = 0;
    EXPECT_NE(d->KernelStateGet(&state), 0);
    EXPECT_EQ(sim.LogLines().size(), 2u);
}

TEST_F(IxlDispatcherTest, MalformedOrRefusedRepliesFail)
{
    const struct {
        const char* knob;
        // The state request carries 24 bytes, so a return of 23 is one below that; the report
        // gives the code as well as the name of the request.
        const char* report;
    } kCases[] = {
        {"short", "bad response for IXL/Register request type=(9) \"IXLREQ_KRNL_STATE_GET\": return=23"},
        {"refuse", ""},
    };
    for (const auto& c : kCases) {
        sim.Knob(c.knob, "");
        // 77 must be replaced by 0, so a failed call clears the caller's state rather than leaving
        // it. NoReply stays false, as an answer did arrive, only not a usable one.
        uint32_t state = 77;
        EXPECT_EQ(d->KernelStateGet(&state), 0) << c.knob;
        EXPECT_EQ(state, 0u) << c.knob;
        EXPECT_FALSE(d->NoReply()) << c.knob;
        EXPECT_NE(Debug().find(c.report), std::string::npos) << c.knob;
        sim.Unknob(c.knob);
    }
}

TEST_F(IxlDispatcherTest, EachThreadHasItsOwnRequesters)
{
    const IecVariableRecord v = Var(0x20);
    int32_t out = 0;
    EXPECT_TRUE(d->GetVariable(v, &out, 4));
    EXPECT_TRUE(d->GetVariable(v, &out, 4));
    // Two calls from one thread share a requester. The other thread adds one for reading and one
    // for writing, giving 2 and 1, and they still count after it has ended.
    EXPECT_EQ(d->ReadRequesterCount(), 1u);
    std::thread other([&] {
        int32_t o = 0;
        EXPECT_TRUE(d->GetVariable(v, &o, 4));
        EXPECT_EQ(d->SetVariable(v, &o, 4), 1);
    });
    other.join();
    EXPECT_EQ(d->ReadRequesterCount(), 2u);
    EXPECT_EQ(d->WriteRequesterCount(), 1u);
    IXLMessageDispatcherStatus status(d.get());
    EXPECT_EQ(status.ReadRequesterCount(), 2u);
    EXPECT_EQ(IXLMessageDispatcherStatus(nullptr).WriteRequesterCount(), 0u);
}

TEST_F(IxlDispatcherTest, VariableValuesAreCutToTheValueField)
{
    const IecVariableRecord v = Var(0x44);
    // The bytes run from 1 to 100, so none equals the 0xee filler and the end of the copied part
    // can be seen exactly. Both calls accept a length of 100 and succeed with the first 72 bytes.
    uint8_t big[100];
    for (int i = 0; i < 100; ++i)
        big[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(d->SetVariable(v, big, 100), 1);
    uint8_t back[100];
    std::memset(back, 0xee, sizeof back);
    EXPECT_TRUE(d->GetVariable(v, back, 100));
    EXPECT_EQ(std::memcmp(back, big, 72), 0);
    EXPECT_EQ(back[72], 0xee);  // 72 bytes copied, the rest untouched
}

TEST(IxlNames, CodesOutsideTheTableAreUnknown)
{
    const struct {
        int code;
        const char* name;
    } kCases[] = {{0, "Unknown request"}, {1, "IXLREQ_INIT"}, {24, "IXLREQ_GET_IXL_ARR"}, {25, "Unknown request"}};
    for (const auto& c : kCases)
        EXPECT_STREQ(ixl::RequestName(c.code), c.name) << c.code;
}

TEST(IxlEndpoints, ThreadCountsAreClampedAndKernelPortsFollowTheResource)
{
    TempRoot root;
    const struct {
        // Zero and below select the default of 4, and more than 11 is cut to 11.
        int threads, expected;
    } kThreads[] = {{-3, 4}, {0, 4}, {1, 1}, {11, 11}, {12, 11}};
    for (const auto& c : kThreads)
        EXPECT_EQ(IXLMessageDispatcher(1, c.threads).ContextIoThreads(), c.expected) << c.threads;
    EXPECT_EQ(IXLMessageDispatcher::KernelPort(0), 50101);
    EXPECT_EQ(IXLMessageDispatcher::KernelPort(3), 50107);
}

TEST(IxlPayloads, TextsAreCutToTheirFields)
{
    ixl::IXLMessage<ixl::_IXLResourceStartKernelMessage> m;
    EXPECT_EQ(m.contentSize(), 288u);
    EXPECT_EQ(m.messageVersion(), 1);
    EXPECT_EQ(m.messageDomain(), 21);
    // 24 + 1 * 256 = 280, which is the content size of 288 less 8 bytes.
    EXPECT_EQ(m.content().data()[4], 24);  // payload size 280, little-endian
    EXPECT_EQ(m.content().data()[5], 1);
    const std::string longPath(300, 'p');
    m.PutText(16, 256, longPath.c_str());
    char back[300];
    m.Text(16, 256, back, sizeof back);
    EXPECT_EQ(std::string(back).size(), 255u);
    ixl::IXLMessage<ixl::_IXLLogLevelMessage> l;
    // With false the field may be filled to its last byte: 65 characters and no terminator, where
    // the path above kept 255 characters in 256 bytes. The byte after the field stays 0.
    l.PutText(16, 65, longPath.c_str(), false);
    EXPECT_EQ(l.U8(16 + 64), 'p');
    EXPECT_EQ(l.U8(16 + 65), 0);
}

}  // namespace
}  // namespace qx::test
