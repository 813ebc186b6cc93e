// The totals of an orifice run flowing from a holding register, across
// restarts: clean stops (SIGTERM) and kills (SIGKILL) at random moments of
// the flow. A host reads this month's volume (42.42) over the own protocol
// just before each stop and again as soon as the restarted device answers
// (inside the run's start gate, before it measures again).
//
// After a clean stop the totals never go back: the restarted device goes
// on from the totals of the last cycle. After a kill they go back by at
// most 60 s of flow (the seconds of flow the restart lost are measured and
// printed: the run saves its totals at least every 30 s). Each restart logs the
// recovery ("totals recovered from ...").
//
// 20 restarts in four tests of their own (own root, own port) that ctest
// runs side by side, 10 clean and 10 killed. Under the armhf emulator a
// start takes several seconds: 2 restarts per test there (8 in all).
#include <algorithm>
#include <cstdio>
#include <random>

#include "DeviceProcess.h"
#include "support/Loopback.h"

namespace qx::proctest {
namespace {

using qx::test::QxHostClient;

constexpr int kShards = 4;
constexpr int kRoundsPerShard = 5;
constexpr int kEmulatedRoundsPerShard = 2;
constexpr double kMaxLostSeconds = 60.0;

// Registers of the run (docs/meter-run-registers.md, orifice-meter-run.md)
// and of the holding app (docs/comm-apps.md).
constexpr uint8_t kMonthVolume = 42;     // array; index 42: this month's volume, MCF
constexpr uint16_t kMonthVolumeIndex = 42;
constexpr uint8_t kRateArray = 7;        // 7.4: rate, SCF per hour
constexpr uint16_t kRateIndex = 4;
constexpr float kDp = 50.0f;             // inches of water

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

class TotalsRestartTest : public qx::test::TempRootTest, public ::testing::WithParamInterface<int> {
protected:
    std::optional<double> Month(QxHostClient& host)
    {
        return ReadValue<double>(host, kRunSlot, kMonthVolume, kMonthVolumeIndex);
    }
};

TEST_P(TotalsRestartTest, TotalsGoOnFromTheLastCycleAfterAStopAndLoseAtMost60sAtAKill)
{
    const int rounds = qx::test::Emulated() ? kEmulatedRoundsPerShard : kRoundsPerShard;
    const auto startLimit = StartLimit();
    qx::test::PortReservation port;
    ASSERT_NE(port.port(), 0);
    WriteOrificeHoldingTable(root);
    WriteTcpCommApp(root, port.port());

    // The first start: the DP input on holding float 5.0.0 (values kept),
    // flowing at a constant DP; stopped cleanly once the run measures.
    double rateMcfPerSecond = 0;
    {
        DeviceProcess dev(root);
        auto host = ConnectHost(port.port(), startLimit);
        ASSERT_TRUE(host) << dev.Log();
        ASSERT_NO_FATAL_FAILURE(StartHoldingFlow(*host, kDp));
        const auto until = Clock::now() + startLimit;
        while (Clock::now() < until) {
            const auto rate = ReadValue<float>(*host, kRunSlot, kRateArray, kRateIndex);
            const auto month = Month(*host);
            if (rate && *rate > 0 && month && *month > 0) {
                rateMcfPerSecond = *rate / 3600.0 / 1000.0;
                break;
            }
            std::this_thread::sleep_for(200ms);
        }
        ASSERT_GT(rateMcfPerSecond, 0) << "the run does not flow\n" << dev.Log();
        dev.Signal(SIGTERM);
        ASSERT_TRUE(ExitedWith(dev.Exit(), 0)) << dev.Log();
    }

    std::mt19937 rng(static_cast<uint32_t>(GetParam() * 104729 + 7));
    std::uniform_int_distribution<int> flowMs(4000, 14000);
    std::uniform_int_distribution<int> killDelayMs(0, 1000);
    // What the last round left: the totals read before its stop, and the
    // flow the device measured after that read (its end minus the read).
    std::optional<double> before;
    double flowAfterRead = 0;  // seconds
    bool lastWasKill = false;
    double maxLost = 0;
    int clean = 0, killed = 0;
    for (int round = 0; round <= rounds; ++round) {
        DeviceProcess dev(root);
        auto host = ConnectHost(port.port(), startLimit);
        ASSERT_TRUE(host) << "round " << round << ": the device did not start\n" << dev.Log();
        const auto start = Month(*host);
        ASSERT_TRUE(start) << "round " << round;
        if (before) {
            if (lastWasKill) {
                // Seconds of flow the restart did not bring back.
                const double lost = (*before + rateMcfPerSecond * flowAfterRead - *start) / rateMcfPerSecond;
                maxLost = std::max(maxLost, lost);
                EXPECT_LE(lost, kMaxLostSeconds) << "round " << round << ": the totals went back by " << lost
                                                 << " s of flow after a kill";
            } else {
                EXPECT_GE(*start, *before) << "round " << round << ": the totals went back at a clean stop";
                // ... and not beyond the flow up to the stop (nothing counted twice).
                EXPECT_LE(*start, *before + rateMcfPerSecond * (flowAfterRead + 2.0)) << "round " << round;
            }
            // The restart says what it went on from.
            const auto until = Clock::now() + 10s;
            while (dev.Log().find("totals recovered from") == std::string::npos && Clock::now() < until)
                std::this_thread::sleep_for(50ms);
            EXPECT_NE(dev.Log().find("totals recovered from"), std::string::npos) << "round " << round;
        }
        if (round == rounds)
            break;

        // Flow, then a stop at a random moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(5000 + flowMs(rng)));
        const auto read = Clock::now();
        before = Month(*host);
        ASSERT_TRUE(before) << "round " << round;
        ASSERT_GT(*before, *start) << "round " << round << ": the run does not flow";
        lastWasKill = (round + GetParam()) % 2 == 1;
        host.reset();
        if (lastWasKill) {
            std::this_thread::sleep_for(std::chrono::milliseconds(killDelayMs(rng)));
            const auto at = Clock::now();
            dev.Signal(SIGKILL);
            const int status = dev.Exit();
            ASSERT_TRUE(status != -1 && WIFSIGNALED(status)) << status;
            flowAfterRead = Seconds(at - read);
            ++killed;
        } else {
            dev.Signal(SIGTERM);
            const int status = dev.Exit();
            ASSERT_TRUE(ExitedWith(status, 0)) << status << "\n" << dev.Log();
            flowAfterRead = Seconds(Clock::now() - read);
            ++clean;
        }
    }
    std::printf("%d clean stops, %d kills; at most %.1f s of flow lost at a kill (rate %.6g MCF/s)\n", clean, killed,
                maxLost, rateMcfPerSecond);
}

INSTANTIATE_TEST_SUITE_P(Shard, TotalsRestartTest, ::testing::Range(0, kShards));

}  // namespace
}  // namespace qx::proctest
