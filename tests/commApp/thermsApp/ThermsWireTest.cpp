// The gas-analyser master on a serial line: the simulated analyser
// (therms_analyser.py) shows its requests phase by phase, and master and
// slave meet over a socat link, with a libmodbus host reading the slave's
// map afterwards.
#include <fcntl.h>
#include <modbus/modbus.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>

#include "commApp/thermsApp/ThermsFixture.h"

// Runs the master against a simulated analyser, and then against the slave app, with real serial
// traffic over pseudo-terminals. Each test maps COM names to terminal paths, sets registers while
// the protocol is off, and then switches it on with OnLine. Since the apps work in the background,
// results are awaited with time-outs, either in the registers or in the simulator's log. The log
// also proves the order of the requests.
extern char** environ;

namespace {

using namespace qx::test;

// The log lines from the first status read on.
std::vector<std::string> FromFirstStatus(std::vector<std::string> log)
{
    // Without a status read this gives an empty list, which the caller's size check catches.
    auto it = std::find(log.begin(), log.end(), "R 1 3001 88");
    return std::vector<std::string>(it, log.end());
}

// Cuts a log line after the given number of words by stepping from space to space. With 4, "W 7
// 2001 44 2 92.5" gives "W 7 2001 44"; a line with no space after its last wanted word comes back
// whole.
std::string Prefix(const std::string& line, size_t words)
{
    size_t at = 0;
    for (size_t w = 0; w < words && at != std::string::npos; ++w)
        at = line.find(' ', at + 1);
    return at == std::string::npos ? line : line.substr(0, at);
}

TEST_F(ThermsTest, TheAnalyserSeesOneNewAnalysisPassInOneCycle)
{
    AnalyserSim sim(root);
    ASSERT_TRUE(sim.ok());
    sim.SetState(R"({"slaves": [1, 7, 8],
        "words": {"3001": 14, "3002": 0, "3003": 1, "3004": 255, "3005": 255, "3006": 255, "3007": 255,
                  "3008": 255, "3009": 255, "3010": 255, "3011": 255, "3012": 255, "3013": 255, "3014": 255,
                  "3015": 255, "3016": 255, "3034": 2, "3058": 1, "3059": 1},
        "floats": {"7001": 2.0, "7002": 92.5, "7003": 5.0, "7033": 1020.0, "7035": 0.64}})");
    OSAL_serialMapSet("COM4:", sim.path().c_str());
    Start();
    // Polling is off while the recipients are set up, so the first cycle on the line already sees
    // all of them.
    ASSERT_EQ(HostSetU8(kMaster, 0, 6, ProtocolNone), 1);
    ASSERT_EQ(Put<uint16_t>(kMaster, 107, 0, 2), 2);
    ASSERT_EQ(Put<uint16_t>(kMaster, 107, 1, 2), 2);
    for (uint16_t n = 0; n < 2; ++n) {
        ASSERT_EQ(Put<uint8_t>(kMaster, 122, n, 1), 1);
        ASSERT_EQ(Put<uint8_t>(kMaster, 121, n, static_cast<uint8_t>(7 + n)), 1);
        ASSERT_EQ(Put<uint16_t>(kMaster, 111, n, 2), 2);
    }
    OnLine(kMaster, "COM4:", ProtocolModbusHostRtu);
    // The write to slave 8 ends the expected sequence, so once it is logged the earlier requests
    // are in the log too. Only the start is matched, because the values follow the count.
    ASSERT_TRUE(WaitFor([&] {
        const auto log = sim.Log();
        return std::any_of(log.begin(), log.end(), [](const std::string& l) { return l.rfind("W 8 2001 44", 0) == 0; });
    }, 10000));
    const auto log = FromFirstStatus(sim.Log());
    // Stops the test before log[0] to log[5] are indexed in a shorter list.
    ASSERT_GE(log.size(), 6u);
    EXPECT_EQ(log[0], "R 1 3001 88");
    EXPECT_EQ(log[1], "R 1 7001 16");
    EXPECT_EQ(log[2], "R 1 7017 24");
    EXPECT_EQ(log[3], "W 1 3058 1 0");  // the new-data word cleared
    EXPECT_EQ(Prefix(log[4], 4), "W 7 2001 44");
    EXPECT_EQ(Prefix(log[5], 4), "W 8 2001 44");
    std::istringstream values(log[5]);
    std::vector<std::string> words{std::istream_iterator<std::string>(values), {}};
    // Four words of request (W, slave, start, count) come before the 44 values, so element i is
    // word 4 + i.
    ASSERT_EQ(words.size(), 4u + 44u);
    EXPECT_EQ(words[4 + kElC1], "92.5");
    EXPECT_EQ(words[4 + kElStream], "2");
    // Hosts read the analysis of stream 2.
    auto hostFloat = [](uint8_t array, uint16_t index) {
        // Starts as NaN, which equals nothing, so a read that delivers no value fails the
        // comparison.
        float v = NAN;
        AppRegisterGet(kMaster, array, index, &v, sizeof v, RegOrigin::Host);
        return v;
    };
    // Stream 2 is held in array 104 (102 + 2) and in 252 (250 + 2); array 103, for stream 1, must
    // stay at zero.
    EXPECT_FLOAT_EQ(hostFloat(104, kElC1), 92.5f);
    EXPECT_FLOAT_EQ(hostFloat(110, kElC1), 92.5f);
    EXPECT_FLOAT_EQ(hostFloat(252, kElC1), 92.5f);
    EXPECT_FLOAT_EQ(hostFloat(252, kElBTU), 1020.0f);
    EXPECT_FLOAT_EQ(hostFloat(103, kElC1), 0.0f);
    EXPECT_EQ(Get<uint32_t>(kMaster, 117, 1), 1u);
    EXPECT_TRUE(WaitFor([] { return Get<uint8_t>(kMaster, 113, 1) == 0; }, 5000));  // after the answer
}

TEST_F(ThermsTest, AKindTwoAnalyserIsPolledByStreamBlocks)
{
    AnalyserSim sim(root);
    ASSERT_TRUE(sim.ok());
    sim.SetState(R"({"slaves": [1],
        "words": {"3140": 0, "3141": 114, "3142": 255, "3143": 255, "3144": 255, "3145": 255, "3146": 255,
                  "3147": 255, "3148": 255, "3149": 255, "3150": 255, "3151": 255, "3152": 255, "3153": 255,
                  "3154": 255, "3155": 255},
        "floats": {"7661": 101010.0, "7662": 2020.0, "7663": 91.25, "7664": 4.5, "7676": 1015.0, "7677": 0.6}})");
    OSAL_serialMapSet("COM4:", sim.path().c_str());
    Start();
    ASSERT_EQ(HostSetU8(kMaster, 0, 6, ProtocolNone), 1);
    // Selects the second kind of analyser, whose requests start at 3140 instead of 3001.
    ASSERT_EQ(Put<uint8_t>(kMaster, 119, 15, 2), 1);
    OnLine(kMaster, "COM4:", ProtocolModbusHostRtu);
    // 91.25 is exact in binary, so comparing with == is sound. The value comes from the block at
    // 7661, the third of the 20-register blocks from 7621: (7661 - 7621) / 20 = 2, so stream 3 and
    // array 105.
    ASSERT_TRUE(WaitFor([] { return Get<float>(kMaster, 105, kElC1) == 91.25f; }, 10000));
    EXPECT_FLOAT_EQ(Get<float>(kMaster, 105, kElN2), 4.5f);
    EXPECT_FLOAT_EQ(Get<float>(kMaster, 253, kElBTU), 1015.0f);
    EXPECT_FLOAT_EQ(Get<float>(kMaster, 105, kElStream), 3.0f);
    EXPECT_FLOAT_EQ(Get<float>(kMaster, 104, kElC1), 0.0f);
    // Array 105 fills before the cycle is over, so the last block is awaited before the order is
    // checked.
    ASSERT_TRUE(WaitFor([&] {
        const auto l = sim.Log();
        return std::find(l.begin(), l.end(), "R 1 7681 20") != l.end();
    }, 5000));
    auto log = sim.Log();
    auto it = std::find(log.begin(), log.end(), "R 1 3140 16");
    ASSERT_NE(it, log.end());
    const std::vector<std::string> cycle(it, std::min(log.end(), it + 5));
    EXPECT_EQ(cycle, (std::vector<std::string>{"R 1 3140 16", "R 1 7621 20", "R 1 7641 20", "R 1 7661 20",
                                               "R 1 7681 20"}));
}

// Two ptys joined by socat.
class SocatLink {
public:
    // Starts socat without a shell and waits up to 5 s for both link names to appear. Callers must
    // check ready, which stays false if the start fails or the links don't come up.
    explicit SocatLink(const std::string& dir) : a(dir + "/link-a"), b(dir + "/link-b")
    {
        const std::string endA = "pty,raw,echo=0,link=" + a, endB = "pty,raw,echo=0,link=" + b;
        const char* argv[] = {"/usr/bin/socat", endA.c_str(), endB.c_str(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // A failed spawn must leave pid at -1, which the destructor skips; kill with -1 would
        // signal every process this user may signal.
        if (posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ready = pid > 0 && WaitFor([&] { return access(a.c_str(), F_OK) == 0 && access(b.c_str(), F_OK) == 0; },
                                   5000);
    }
    ~SocatLink()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            // Reaps the child, so no zombie is left behind for the rest of the test run.
            waitpid(pid, nullptr, 0);
        }
    }
    std::string a, b;
    pid_t pid = -1;
    bool ready = false;
};

TEST_F(ThermsTest, MasterToSlaveOverALinkAndAHostReadsTheSlavesMap)
{
    if (access("/usr/bin/socat", X_OK) != 0)
        GTEST_SKIP() << "socat is not installed";
    SocatLink link(root.path());
    ASSERT_TRUE(link.ready);
    OSAL_serialMapSet("COM2:", link.a.c_str());
    OSAL_serialMapSet("COM3:", link.b.c_str());
    Start(kThermsType, {{kThermsSlaveType, ""}});
    ASSERT_NE(Slave(), nullptr);
    // Must match the recipient address given to the master in 121.0 below, or the slave won't
    // answer its writes.
    ASSERT_EQ(HostSetU8(kSlave, 0, 11, 9), 1);  // slave address
    OnLine(kSlave, "COM3:", ProtocolModbusSlaveRtu);

    // The master sends only: a stream 3 analysis held, one recipient at 9.
    ASSERT_EQ(HostSetU8(kMaster, 0, 6, ProtocolNone), 1);
    for (uint16_t i : {10, 12, 13, 14})
        ASSERT_EQ(Put<uint8_t>(kMaster, 119, i, 0), 1);
    ASSERT_EQ(Put<uint16_t>(kMaster, 107, 1, 1), 2);
    ASSERT_EQ(Put<uint8_t>(kMaster, 121, 0, 9), 1);
    ASSERT_EQ(Put<uint8_t>(kMaster, 122, 0, 1), 1);
    ASSERT_EQ(Put<uint16_t>(kMaster, 101, 33, 3), 2);
    ASSERT_EQ(Put<uint16_t>(kMaster, 126, 0, 0), 2);  // stream 3 current
    std::vector<float> analysis(kThermsElements);
    for (uint16_t i = 0; i < kThermsElements; ++i) {
        // Steps of 1/8 are exact in a float and differ for each index, so the comparisons also
        // catch values that land in the wrong place.
        analysis[i] = 1.0f + static_cast<float>(i) / 8.0f;
        if (i == kElStream) analysis[i] = 3.0f;
        ASSERT_EQ(Put<float>(kMaster, 105, i, analysis[i]), 4);
    }
    // The send is requested only after array 105 is complete and before the line opens, so the
    // first write carries the whole analysis.
    ASSERT_EQ(Put<uint8_t>(kMaster, 109, 0, 1), 1);
    ASSERT_EQ(Put<uint8_t>(kMaster, 113, 0, 255), 1);
    OnLine(kMaster, "COM2:", ProtocolModbusHostRtu);
    ASSERT_TRUE(WaitFor([] { return Get<uint32_t>(kSlave, 102, 2) == 1u; }, 10000));
    EXPECT_TRUE(WaitFor([] { return Get<uint8_t>(kMaster, 113, 0) == 0; }, 5000));
    EXPECT_FLOAT_EQ(Get<float>(kSlave, 253, kElC2), analysis[kElC2]);
    EXPECT_FLOAT_EQ(Get<float>(kSlave, 253, 25), analysis[kElNeoC5]);
    // The stream file is written once the record is taken.
    const std::string file = HostPath(kSlave, "/Stream2");
    // Reads the file afresh on each call and gives 0 while it is missing, so it can be polled
    // until the value arrives.
    auto fileC2 = [&] {
        alignas(4) ThermsStreamRecord r{};
        std::ifstream(file, std::ios::binary).read(reinterpret_cast<char*>(&r), sizeof r);
        return r.value[kElC2];
    };
    EXPECT_TRUE(WaitFor([&] { return fileC2() == analysis[kElC2]; }, 5000));

    // Stream numbers 7 and NaN reach array 100 and nothing else.
    for (float s : {7.0f, NAN}) {
        ASSERT_EQ(Put<float>(kMaster, 105, kElStream, s), 4);
        // 42 marks this round's analysis: its arrival in array 100 proves that the write got
        // through, although no stream record changes.
        ASSERT_EQ(Put<float>(kMaster, 105, kElC2, 42.0f), 4);
        ASSERT_EQ(Put<uint8_t>(kMaster, 109, 0, 1), 1);
        ASSERT_TRUE(WaitFor([] { return Get<float>(kSlave, 100, kElC2) == 42.0f; }, 10000)) << s;
        // The request flag must have dropped before the next round raises it again, or the two
        // sends could not be told apart.
        ASSERT_TRUE(WaitFor([] { return Get<uint8_t>(kMaster, 109, 0) == 0; }, 10000));
        for (uint16_t k = 0; k < 4; ++k)
            EXPECT_EQ(Get<uint32_t>(kSlave, 102, k), k == 2 ? 1u : 0u) << s;
        EXPECT_FLOAT_EQ(Get<float>(kSlave, 253, kElC2), analysis[kElC2]) << s;
        // Clears the marker on both ends, or the next round's wait would be met by the old 42. The
        // master goes first, so that a further send from it would carry 0.
        ASSERT_EQ(Put<float>(kMaster, 105, kElC2, 0.0f), 4);
        ASSERT_EQ(Put<float>(kSlave, 100, kElC2, 0.0f), 4);
    }

    // A host on the master's end reads the slave's map (16-bit registers).
    ASSERT_EQ(HostSetU8(kMaster, 0, 6, ProtocolNone), 1);
    ASSERT_EQ(HostSetU8(kSlave, 0, 12, 1), 1);
    modbus_t* ctx = modbus_new_rtu(link.a.c_str(), 9600, 'N', 8, 1);
    ASSERT_NE(ctx, nullptr);
    modbus_set_slave(ctx, 9);
    modbus_set_response_timeout(ctx, 2, 0);
    ASSERT_EQ(modbus_connect(ctx), 0);
    uint16_t regs[88] = {};
    int got = -1;
    // Asks up to 20 times, each with a 2 s time-out, since early attempts may fail. The 88
    // registers are 44 floats of two registers each.
    for (int attempt = 0; attempt < 20 && got != 88; ++attempt)
        got = modbus_read_registers(ctx, 2001, 88, regs);
    // Released before the check on got, because a failed ASSERT returns from the test at once.
    modbus_close(ctx);
    modbus_free(ctx);
    ASSERT_EQ(got, 88);
    for (uint16_t i = 0; i < kThermsElements; ++i) {
        // The high word comes first: 1.5 is 0x3FC00000 and arrives as 0x3FC0, 0x0000.
        const uint32_t bits = static_cast<uint32_t>(regs[2 * i]) << 16 | regs[2 * i + 1];
        float v = 0;
        std::memcpy(&v, &bits, 4);
        // The last round left NaN as the stream number and cleared C2, so these two no longer
        // match the analysis sent first.
        if (i == kElStream) {
            EXPECT_TRUE(std::isnan(v));
        } else if (i != kElC2) {
            EXPECT_FLOAT_EQ(v, analysis[i]) << i;
        }
    }
}

}  // namespace
