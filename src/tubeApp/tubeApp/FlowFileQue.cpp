#include "tubeApp/tubeApp/FlowFileQue.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "osal/osal_thread.h"
#include "osal/osal_time.h"
#include "qxBaseApp/AppQueries.h"
#include "qxBaseApp/AppTable.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ByteHelpers.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/TimeUtils.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/Backup.h"
#include "qxFile/qxFile.h"
#include "tubeApp/AppOwnLock.h"
#include "tubeApp/tubeApp/FlowMeasurement.h"
#include "tubeApp/tubeApp/TubeThreadSlot.h"
#include "tubeApp/tubeApp/tubeApp.h"

namespace {

constexpr int kFileThreadPriority = 2;
constexpr uint32_t kFileThreadStopMs = 10000;
constexpr uint32_t kStartupTicks = 10;
constexpr uint32_t kTickPollMs = 50;
constexpr uint32_t kFlowPassEndWaitMs = 2000;
constexpr uint32_t kFlowPassEndPollMs = 5;
constexpr uint8_t kEnronInterfaceType = 105;
constexpr uint8_t kSaveMaskLogPeriod = 0x01;
constexpr uint8_t kSaveMaskDaily = 0x02;
constexpr uint8_t kSaveMaskForce = 0x10;

// The thread's own tick: the next second of the device clock, waited for
// with a time-out to it, so that the thread sees the exit at once: the
// wait also ends at the thread's stop event and at its top-of-second event
// (set each second, and for every thread at the exit). A wait for the
// top-of-second event alone can outlast the shutdown's wait for the
// threads, and the last drain must be done before the shutdown deletes the
// runs. Without the events, short steps. While the device sleeps, the
// top-of-second wait (it waits for the wake-up).
class FileThreadClock : public FlowMeasurementClock {
public:
    uint32_t LocalSeconds() override { return DeviceFlowClock().LocalSeconds(); }
    uint64_t MonotonicMs() override { return DeviceFlowClock().MonotonicMs(); }
    bool WaitTick() override
    {
        const int64_t intoSecond = (OSAL_getLocalEpochMs() % 1000 + 1000) % 1000;
        const uint64_t due = OSAL_get_time_ms64() + static_cast<uint64_t>(1000 - intoSecond);
        OSAL_EVENT tos = nullptr;
        ThreadGetTosEvent(OSAL_thread_current(), &tos);
        OSAL_HANDLE wake[2] = {tos, OSAL_thread_getStopEvent(OSAL_thread_current())};
        for (;;) {
            if (AppExiting.load() || OSAL_thread_stopRequested())
                return false;
            if (SleepModeActive.load())
                return DeviceFlowClock().WaitTick();
            const uint64_t now = OSAL_get_time_ms64();
            if (now >= due)
                return true;
            const uint64_t left = due - now;
            if (wake[0] != nullptr && wake[1] != nullptr)
                OSAL_wait(wake, 2, false, static_cast<uint32_t>(left));
            else
                OSAL_sleep(static_cast<uint32_t>(left < kTickPollMs ? left : kTickPollMs));
        }
    }
};

std::atomic<FlowMeasurementClock*> g_clock{nullptr};
// Set once the thread's last drain is done (cleared when it starts).
std::atomic<bool> g_lastDrainDone{false};

FlowMeasurementClock* Clock()
{
    static FileThreadClock device;
    FlowMeasurementClock* c = g_clock.load();
    return c != nullptr ? c : &device;
}

// Start-up complete, or the exit; in the same short steps.
void WaitForStartup()
{
    while (!StartupDone.load() && !AppExiting.load() && !OSAL_thread_stopRequested())
        OSAL_sleep(kTickPollMs);
}

// Never destroyed: the thread may still end while the process exits.
TubeThreadSlot& FileThread()
{
    static TubeThreadSlot* slot = new TubeThreadSlot("Flow File Que", kFileThreadStopMs);
    return *slot;
}

// The number of meter runs each run saw at its last pass (approval mode's
// identity event), by app number; 0 before the first pass.
uint8_t g_lastRunCount[256] = {};

using tubelock::OwnLock;

// Writes what a log's queue holds into its file, each record whole in its
// slot, behind the run's log-file gate (a capacity change or a clearing
// never meets a write in progress; TubeRecords.h). A file that cannot be
// opened leaves the queue for the next pass; a buffer that cannot belong to
// the log (another size, a sequence past the wrap, no capacity) is dropped
// with a line, since writing it would overwrite its neighbours.
uint32_t WriteQueue(CtubeApp& app, TubeLog log, DrainResult& r, uint16_t* newest)
{
    CFileQue& q = app.RecordQueue(log);
    TubeLogFileGate& gate = LogFileGate(app.GetAppNo());
    std::string path;
    uint16_t size = 0;
    uint16_t capacity = 0;
    uint32_t generation = 0;
    {
        OwnLock lock(&app);
        if (!lock || q.IsEmpty())
            return 0;
        path = app.LogPath(log);
        size = app.LogRecordSize(log);
        capacity = app.LogCapacity(log);
        generation = gate.generation.load();
    }
    std::lock_guard<std::mutex> files(gate.lock);
    if (gate.generation.load() != generation)
        return 0;  // resized or cleared meanwhile: the next pass
    const uint32_t wrap = SequenceWrap(capacity);
    const uint32_t seqOffset = RecordSequenceOffset(log);
    OSAL_FILE f = FileOpen(path.c_str());
    if (!FileHandleValid(f))
        return 0;
    uint32_t written = 0;
    while (CFileBuffer* b = q.Front()) {
        const uint8_t* d = b->GetData();
        uint16_t seq = 0;
        const bool fits = d != nullptr && capacity != 0 && b->GetSize() == size && size > seqOffset + 1;
        if (fits)
            std::memcpy(&seq, d + seqOffset, sizeof seq);
        if (!fits || seq >= wrap) {
            QX_LOCATION();
            PrintDebugString("App %d: record of %u bytes dropped from %s", app.GetAppNo(), b->GetSize(),
                             path.c_str());
            delete q.Pop();
            ++r.dropped;
            continue;
        }
        const int64_t offset = static_cast<int64_t>(SequenceSlot(seq, capacity)) * size;
        if (FileWrite(f, d, size, offset) != size)
            break;  // stays queued for the next pass
        delete q.Pop();
        ++written;
        *newest = seq;
    }
    FileClose(f);
    q.Signal();
    return written;
}

} // namespace

bool WriteRunQueues(CtubeApp& app, DrainResult& r)
{
    uint8_t saveMask = 0;
    {
        OwnLock lock(&app);
        if (!lock)
            return false;
        saveMask = app.State().saveMask;
    }
    if ((saveMask & kSaveMaskLogPeriod) == 0)
        r.logPeriodWritten = WriteQueue(app, TubeLog::LogPeriod, r, &r.newestLogPeriod);
    if ((saveMask & kSaveMaskDaily) == 0)
        r.dailyWritten = WriteQueue(app, TubeLog::Daily, r, &r.newestDaily);
    r.eventWritten = WriteQueue(app, TubeLog::Event, r, &r.newestEvent);
    {
        OwnLock lock(&app);
        if (lock)
            app.State().queuesEmpty =
                app.LogPeriodQueue().IsEmpty() && app.DailyQueue().IsEmpty() ? 1 : 0;
    }
    return true;
}

void AnnounceRecords(CtubeApp& app, const DrainResult& r)
{
    if (r.Written() == 0 || app.IsStopped())
        return;
    const uint8_t self = app.GetAppNo();
    const uint8_t count = GetAppCount();
    for (uint8_t slot = 0; slot < count; ++slot)
        if (GetAppType(slot) == kEnronInterfaceType)
            AppRegisterSet(slot, 101, 0, &self, 1);
}

namespace {

// Steps 2-5 of a pass: the records, each log's queue under the run's
// lock, then the files whose counters name them; the Enron interfaces
// hear of new records. Beside the saves a change asks for, the data (the
// totals with the state) are saved at least every
// CtubeApp::kDataSaveIntervalMs; every file is saved with saveAll (the
// last drain of a stop). batch: the pass's batch the saves join (null:
// each file stored at once). False when the run's lock could not be had.
bool WriteRecordsAndSave(CtubeApp& app, DrainResult& r, bool saveAll = false, FileSyncBatch* batch = nullptr)
{
    if (!WriteRunQueues(app, r))
        return false;
    AnnounceRecords(app, r);
    // The counters that name the records only after the records.
    bool save = saveAll;
    {
        OwnLock lock(&app);
        if (lock)
            save = save || app.ConfigChanged() != 0 || (app.State().saveMask & kSaveMaskForce) != 0;
    }
    if (save || app.DataSaveDue()) {
        std::optional<FileSyncBatch::Join> join;
        if (batch != nullptr)
            join.emplace(*batch, app.GetAppNo());
        if (save)
            app.SaveFiles();
        else
            app.SaveData();
        r.saved = save;
    }
    return true;
}

// Ends a pass's batch: one sync for the files the runs saved, then the
// renames. A run whose files were not stored saves them all again at the
// next pass (as a save that failed at once does).
void FinishSaves(FileSyncBatch& batch)
{
    for (uint32_t appNo : batch.Finish()) {
        PinnedApp pin(static_cast<uint8_t>(appNo));
        auto* tube = dynamic_cast<CtubeApp*>(pin.get());
        if (tube == nullptr || tube->GetAppNo() != appNo || !AccessEnter(tube))
            continue;
        {
            OwnLock lock(tube);
            if (lock)
                tube->ConfigChanged() = 1;
        }
        AccessLeave(tube);
    }
}

// The alarm files of a run (entered by the caller): its settings change
// through registers in any mode; the records only in approval mode.
void WriteAlarmRecords(CtubeApp& app)
{
    if (TubeAlarms* alarms = app.Alarms())
        alarms->WritePending();
    if (app.ApprovalMode() == 0)
        return;
    if (TubeAlarmLog* log = app.AlarmLog())
        log->WriteQueued();
}

uint8_t AnnunciatorCode(CtubeApp& app)
{
    const TubeState& s = app.State();
    const uint16_t inputs = static_cast<uint16_t>(s.pressureStatus | s.temperatureStatus);
    if (s.holdByInput != 0 || (inputs & kInputHoldBits) != 0)
        return 5;
    if (s.hold != 0)
        return 72;
    const uint32_t status = app.GetAlarmFlags();
    if (status & 0x400)
        return 6;
    if (status & 0x800)
        return 90;
    if ((status & 0xFF000) == 0)
        return 255;
    return 65;
}

void WriteOutputs(CtubeApp& app)
{
    Register out[2] = {}, trigger[2] = {};
    uint8_t level[2] = {}, input[2] = {};
    {
        OwnLock lock(&app);
        if (!lock)
            return;
        for (int n = 0; n < 2; ++n) {
            std::memcpy(&out[n], &app.Config().output[n].output, sizeof(Register));
            std::memcpy(&trigger[n], &app.Config().output[n].trigger, sizeof(Register));
            level[n] = app.State().output[n].level;
            input[n] = app.State().triggerInput[n];
        }
    }
    // Other apps' registers: outside the run's lock.
    for (int n = 0; n < 2; ++n) {
        if (IsRegisterNull(&out[n]))
            continue;
        SetRegU8(&out[n], &level[n]);
        if (!IsRegisterNull(&trigger[n]))
            input[n] = GetRegU8(&trigger[n]);
    }
    app.SetTriggerInputs(input[0], input[1]);
    uint8_t code = 255;
    {
        OwnLock lock(&app);
        if (!lock)
            return;
        code = AnnunciatorCode(app);
    }
    app.SetAnnunciator(code);
}

// Approval mode: crossing one meter run changes which identifier the run
// reports (the station's or its own). runs: the meter runs in the table.
void CheckRunCountCrossing(CtubeApp& app, uint8_t runs)
{
    uint8_t& last = g_lastRunCount[app.GetAppNo()];
    const uint8_t before = last;
    last = runs;
    if (before == 0 || (before < 2) == (runs < 2))
        return;
    OwnLock lock(&app);
    if (!lock || app.ApprovalMode() == 0)
        return;
    TubeState& s = app.State();
    const char* own = app.Config().identifier;
    const char* oldId = before < 2 ? s.savedStationId : own;
    const char* newId = runs < 2 ? s.savedStationId : own;
    const uint16_t a = Crc16Arc(reinterpret_cast<const uint8_t*>(oldId), 10);
    const uint16_t b = Crc16Arc(reinterpret_cast<const uint8_t*>(newId), 10);
    char saved[11];
    std::memcpy(saved, oldId, sizeof saved);
    std::memcpy(s.savedName, saved, sizeof s.savedName);
    app.LogEvent(895, &a, &b, 2);
}

void RecordPass(uint32_t ms)
{
    TubeThreadTiming& t = GetTubeThreadTiming();
    t.fileLast.store(ms);
    if (ms < t.fileMin.load())
        t.fileMin.store(ms);
    if (ms > t.fileMax.load())
        t.fileMax.store(ms);
}

// At a stop, the flow thread's pass that may still be queueing records
// (bounded: the pass checks the exit flag between runs).
void WaitForFlowPassEnd()
{
    for (uint32_t waited = 0; FlowMeasurementPassRunning() && waited < kFlowPassEndWaitMs;
         waited += kFlowPassEndPollMs)
        OSAL_sleep(kFlowPassEndPollMs);
}

uint32_t FlowFileQueThread(void*)
{
    g_lastDrainDone.store(false);
    SetThreadPriority(OSAL_thread_current(), kFileThreadPriority);
    WaitForStartup();
    // The full pass waits for the apps to settle; the records do not: a
    // kill inside the wait would lose everything queued since the start.
    for (uint32_t i = 0; i < kStartupTicks && !AppExiting.load() && Clock()->WaitTick(); ++i)
        WriteQueuedRecords();
    while (!AppExiting.load() && TubeObjectCount() != 0) {
        if (!Clock()->WaitTick() || AppExiting.load())
            break;
        RunFlowFileQuePass();
        FileThread().CountPass();
    }
    // What was queued up to the stop goes to the files too.
    if (AppExiting.load())
        WaitForFlowPassEnd();
    if (TubeObjectCount() != 0)
        WriteQueuedRecords(AppExiting.load());
    g_lastDrainDone.store(true);
    FileThread().EndOfThread();
    return 0;
}

// What every run of a pass shares: the System values and the number of
// meter runs, read once a pass, not once a run.
struct PassValues {
    FileThreadSystemValues system{};
    uint8_t runs = 0;
};

PassValues ReadPassValues()
{
    PassValues p;
    p.system.inhibitAll = GetRegU8(0, 7, 1);
    p.system.value78 = GetRegU8(0, 7, 8);
    p.system.value70 = GetRegU8(0, 7, 0);
    p.system.value710 = GetRegU8(0, 7, 10);
    p.runs = CountMeasurementApps();
    return p;
}

bool DrainRun(CtubeApp& app, const PassValues& pass, DrainResult* result, FileSyncBatch* batch = nullptr)
{
    DrainResult r;
    // 1. The System values and the inhibit input, read outside the lock.
    Register inhibitRef{};
    bool changedAtStart = false;
    {
        OwnLock lock(&app);
        if (!lock)
            return false;
        std::memcpy(&inhibitRef, &app.Config().inhibitInput, sizeof inhibitRef);
        changedAtStart = app.ConfigChanged() != 0;
    }
    FileThreadSystemValues v = pass.system;
    v.inhibitInput = IsRegisterNull(&inhibitRef) ? 0 : GetRegU8(&inhibitRef);
    app.SetInhibitValues(v.inhibitAll, v.inhibitInput);
    app.SetSystemStatusValues(v.value70, v.value710);
    // The analysis side: the calibration-hold count-down with 7.8, and the
    // analyser poll with live analysis (the run's lock not held).
    app.RunAnalysisPass(v.value78 != 0);

    // 2.-5.
    if (!WriteRecordsAndSave(app, r, false, batch))
        return false;

    // 6. Digital outputs and the annunciator.
    WriteOutputs(app);
    // 7.
    CheckRunCountCrossing(app, pass.runs);

    if (result != nullptr)
        *result = r;
    return changedAtStart && r.Written() != 0;
}

// Visits every meter run not being deleted, after its alarm records are
// written; the number of runs visited.
template <typename Visit>
uint32_t ForEachRun(Visit&& visit)
{
    uint32_t visited = 0;
    const uint8_t count = GetAppCount();
    for (uint8_t slot = 0; slot < count; ++slot) {
        if (!IsTubeAppType(GetAppType(slot)))
            continue;
        PinnedApp pin(slot);
        auto* tube = dynamic_cast<CtubeApp*>(pin.get());
        if (tube == nullptr)
            continue;
        if (!AccessEnter(tube))
            continue;  // being deleted
        WriteAlarmRecords(*tube);
        visit(*tube);
        AccessLeave(tube);
        ++visited;
    }
    return visited;
}

}  // namespace

bool DrainRecordQueues(CtubeApp& app, DrainResult* result)
{
    return DrainRun(app, ReadPassValues(), result);
}

uint32_t RunFlowFileQuePass()
{
    const uint32_t start = OSAL_get_time_ms();
    const PassValues pass = ReadPassValues();
    FileSyncBatch batch;
    bool anyWritten = false;
    const uint32_t visited = ForEachRun([&](CtubeApp& tube) {
        if (tube.IsStopped()) {
            // A stopped run (the shutdown stops every app well before it
            // deletes them) keeps no outputs, but its records still count.
            DrainResult r;
            WriteRecordsAndSave(tube, r, false, &batch);
        } else if (DrainRun(tube, pass, nullptr, &batch)) {
            anyWritten = true;
        }
    });
    FinishSaves(batch);
    RecordPass(OSAL_DeltaTime(start));
    if (anyWritten)
        BackupTriggerIfOverdue();
    return visited;
}

uint32_t WriteQueuedRecords(bool saveAll)
{
    FileSyncBatch batch;
    const uint32_t visited = ForEachRun([saveAll, &batch](CtubeApp& tube) {
        DrainResult r;
        WriteRecordsAndSave(tube, r, saveAll, &batch);
    });
    FinishSaves(batch);
    return visited;
}

void SetFlowFileQueClock(FlowMeasurementClock* clock)
{
    g_clock.store(clock);
}

namespace {

// The shutdown deletes the runs only after this.
bool LastDrainDone() { return g_lastDrainDone.load() || !FlowFileQueThreadRunning(); }

}  // namespace

bool StartFlowFileQueThread()
{
    AddExitDrain(&LastDrainDone);
    // Cleared before the thread exists, so the shutdown never takes the
    // flag of an earlier thread for this one's drain.
    if (!FileThread().Running())
        g_lastDrainDone.store(false);
    return FileThread().Start(FlowFileQueThread);
}

void StopFlowFileQueThread()
{
    FileThread().Stop();
}

bool FlowFileQueThreadRunning()
{
    return FileThread().Running();
}

void WaitFlowFileQueLastDrain(uint32_t timeoutMs)
{
    for (uint32_t waited = 0; waited < timeoutMs && !g_lastDrainDone.load() && FlowFileQueThreadRunning();
         waited += kFlowPassEndPollMs)
        OSAL_sleep(kFlowPassEndPollMs);
}

uint32_t FlowFileQuePassCount()
{
    return FileThread().Passes();
}
