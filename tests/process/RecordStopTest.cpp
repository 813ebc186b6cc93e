// A clean stop (SIGTERM) of a device with an orifice run 1, 5 and 30 s after
// its start: inside the start-up wait of the meter runs' threads and after
// it. Every event the run logged is whole in its slot of the event log, and
// the next start numbers its events on from the last one, without a gap.
// Each delay is a test of its own, so that ctest runs them side by side.
#include <algorithm>

#include "DeviceProcess.h"

namespace qx::proctest {
namespace {

// The restart causes a warm start logs first (docs/meter-runs.md).
bool IsRestartEvent(uint16_t code)
{
    return code == 13 || code == 721 || code == 722 || code == 899;
}

// The events from sequence 0 on, each in its own slot, up to the first
// slot that does not hold the next one; every slot after it must be empty
// (a record there lies past a gap in the numbering).
std::vector<EventSlot> Chain(const std::vector<EventSlot>& slots)
{
    std::vector<EventSlot> chain;
    for (const EventSlot& e : slots) {
        if (e.empty || e.sequence != chain.size())
            break;
        chain.push_back(e);
    }
    for (size_t s = chain.size(); s < slots.size(); ++s)
        EXPECT_TRUE(slots[s].empty) << "slot " << s << " holds sequence " << slots[s].sequence
                                    << " past the end of the numbering at " << chain.size();
    return chain;
}

class RecordStopTest : public qx::test::TempRootTest, public ::testing::WithParamInterface<int> {
protected:
    // One run of the device, stopped by SIGTERM the given time after its start.
    void RunAndStop(std::chrono::milliseconds after)
    {
        lastLog.clear();
        DeviceProcess dev(root);
        ASSERT_TRUE(dev.ok());
        std::this_thread::sleep_until(dev.started() + after);
        dev.Signal(SIGTERM);
        const int status = dev.Exit(60s);
        lastLog = dev.Log();
        ASSERT_TRUE(ExitedWith(status, 0)) << status << "\n" << lastLog;
    }
    std::vector<EventSlot> Events() const { return ReadEventSlots(root.read(std::string(kRunDir) + "/AGA3.ELR")); }

    std::string lastLog;  // the debug log of the last run
};

TEST_P(RecordStopTest, EveryEventLoggedBeforeTheStopIsInItsSlot)
{
    WriteOrificeTable(root);
    ASSERT_NO_FATAL_FAILURE(RunAndStop(std::chrono::seconds(GetParam())));
    const std::vector<EventSlot> cold = Chain(Events());
    ASSERT_FALSE(cold.empty()) << "the cold start's events are not in the log\n" << lastLog;
    EXPECT_EQ(cold[0].code, 650);

    // The next start, stopped inside its own start-up wait.
    ASSERT_NO_FATAL_FAILURE(RunAndStop(1s));
    const std::vector<EventSlot> warm = Chain(Events());
    ASSERT_GT(warm.size(), cold.size()) << "the warm start's events are not in the log\n" << lastLog;
    for (size_t i = 0; i < cold.size(); ++i)
        EXPECT_EQ(warm[i].bytes, cold[i].bytes) << "event " << i << " of the first run was overwritten";
    EXPECT_TRUE(IsRestartEvent(warm[cold.size()].code)) << warm[cold.size()].code;
    std::vector<uint16_t> codes;
    for (size_t i = cold.size(); i < warm.size(); ++i)
        codes.push_back(warm[i].code);
    const auto at651 = std::find(codes.begin(), codes.end(), 651);
    EXPECT_NE(at651, codes.end());
    EXPECT_NE(std::find(at651, codes.end(), 652), codes.end());
}

INSTANTIATE_TEST_SUITE_P(SigtermAfter, RecordStopTest, ::testing::Values(1, 5, 30),
                         [](const ::testing::TestParamInfo<int>& p) { return std::to_string(p.param) + "s"; });

}  // namespace
}  // namespace qx::proctest
