// The file thread's record writes around its start-up wait and at a stop:
// a record queued in the wait is in its file after one tick, a stopped run
// (not yet deleted) still gets its records written, and the shutdown
// writes what was queued and saves the counters that name it, so that the
// next start numbers on from it.
#include <chrono>
#include <thread>

#include "RecordFixture.h"

namespace qx::tubetest {
namespace {

constexpr uint32_t kEvent = 18;
constexpr uint16_t kEventCapacity = 200;

class RecordDrainTest : public RecordTest {
protected:
    void StartWithThreads()
    {
        flowClock.now.store(now);
        SetFlowMeasurementClock(&flowClock);
        SetFlowFileQueClock(&fileClock);
        Start(1, 1);
        ASSERT_TRUE(FlowFileQueThreadRunning());
        // Read by path: the file is also read after the run is gone.
        elr = std::string("/qxData") + ToSlash(Meter()->GetAppDir()) + "/TTube.ELR";
    }
    // Logs event 49 with value v; its sequence.
    uint16_t LogEvent(uint32_t v)
    {
        uint16_t seq = 0;
        Locked([&](TestTube& t) {
            t.LogEvent(49, &v, &v, 4);
            seq = t.State().eventSequence;
        });
        return seq;
    }
    // The event of that sequence in its slot, with the value logged.
    bool InFile(uint16_t seq, uint32_t v) const
    {
        const std::vector<uint8_t> rec = Slot(root.read(elr), SequenceSlot(seq, kEventCapacity), kEvent);
        return !rec.empty() && Field<uint16_t>(rec, 5) == seq && Field<uint16_t>(rec, 7) == 49 &&
               Field<uint32_t>(rec, 13) == v && RecordCheckOk(rec.data(), 17);
    }
    bool WaitInFile(uint16_t seq, uint32_t v) const
    {
        for (int i = 0; i < 400 && !InFile(seq, v); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return InFile(seq, v);
    }
    // Ticks until the start-up wait is over (the first full pass).
    void PassTheStartUpWait()
    {
        for (int i = 0; i < 400 && FlowFileQuePassCount() == 0; ++i) {
            fileClock.Tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_GT(FlowFileQuePassCount(), 0u);
    }

    ManualFlowClock flowClock, fileClock;
    std::string elr;
};

TEST_F(RecordDrainTest, ARecordQueuedInTheStartUpWaitIsWrittenAtTheFirstTick)
{
    StartWithThreads();
    const uint32_t passes = FlowFileQuePassCount();
    const uint16_t seq = LogEvent(0x11);
    fileClock.Tick();
    EXPECT_TRUE(WaitInFile(seq, 0x11));
    // Still in the wait: no full pass was made.
    EXPECT_EQ(FlowFileQuePassCount(), passes);
}

TEST_F(RecordDrainTest, AStoppedRunGetsItsRecordsWrittenAtTheNextTick)
{
    StartWithThreads();
    ASSERT_NO_FATAL_FAILURE(PassTheStartUpWait());
    Tube()->Stop();
    const uint16_t seq = LogEvent(0x22);
    fileClock.Tick();
    EXPECT_TRUE(WaitInFile(seq, 0x22));
}

TEST_F(RecordDrainTest, TheShutdownWritesWhatWasQueuedAndTheNextStartNumbersOn)
{
    StartWithThreads();
    // No tick at all: the thread is still in its start-up wait.
    const uint16_t seq = LogEvent(0x33);
    Stop();
    EXPECT_TRUE(InFile(seq, 0x33));
    // The counters were saved with it: the warm start's events follow.
    SetFlowMeasurementClock(nullptr);
    SetFlowFileQueClock(nullptr);
    Start();
    const uint16_t first = SequenceSlot(static_cast<uint16_t>(seq + 1), kEventCapacity);
    uint16_t newest = 0;
    Locked([&](TestTube& t) { newest = t.State().eventSequence; });
    EXPECT_GT(newest, seq);
    Drain();
    const std::vector<uint8_t> rec = Slot(root.read(elr), first, kEvent);
    ASSERT_FALSE(rec.empty());
    EXPECT_EQ(Field<uint16_t>(rec, 5), seq + 1);
    EXPECT_TRUE(InFile(seq, 0x33));
}

// The cold start saves the run's files at once; the events whose numbers
// those counters cover are in the event log before them, so a kill in the
// first second leaves no counter naming an empty slot.
TEST_F(RecordDrainTest, TheColdStartSavesItsCountersOnlyAfterItsEvents)
{
    Start();   // no file thread: nothing but the start itself writes
    elr = std::string("/qxData") + ToSlash(Meter()->GetAppDir()) + "/TTube.ELR";
    uint16_t newest = 0;
    Locked([&](TestTube& t) { newest = t.State().eventSequence; });
    ASSERT_GE(newest, 1u);
    const std::string file = root.read(elr);
    for (uint16_t seq = 0; seq <= newest; ++seq) {
        const std::vector<uint8_t> rec = Slot(file, SequenceSlot(seq, kEventCapacity), kEvent);
        ASSERT_FALSE(rec.empty()) << seq;
        EXPECT_EQ(Field<uint16_t>(rec, 5), seq);
        EXPECT_TRUE(RecordCheckOk(rec.data(), 17)) << seq;
    }
    EXPECT_EQ(Field<uint16_t>(Slot(file, 0, kEvent), 7), 650);
}

}  // namespace
}  // namespace qx::tubetest
