/*
 * Queues file writes in memory and carries them out one at a time, so the code that queues a job
 * need not wait for the disk. One mutex guards the queue and its flags but is released during each
 * write; the flags then tell waiting callers what has left the queue without being finished. Once
 * stopped, the writer takes no job until the stop flag is cleared again.
 */
#include "trendApp/TrendFileWriter.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "qxCommon/ProcessState.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/qxFile.h"
#include "trendApp/TrendFiles.h"
#include "tubeApp/tubeApp/TubeThreadSlot.h"

namespace {

constexpr uint32_t kWriterStopMs = 3000;

struct Job {
    std::string dir;
    std::string name;
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;
};

struct Writer {
    std::mutex lock;
    std::condition_variable wake;  // jobs queued, or the stop flag
    std::condition_variable idle;  // a job finished
    std::deque<Job> pending;
    bool stop = false;
    // True from taking a job until its write returns, so an empty pending list alone does not mean
    // that everything is on disk.
    bool writing = false;
    std::string writingPath;
};

// Never destroyed: the thread may still end while the process exits.
Writer& W()
{
    static Writer* w = new Writer;
    return *w;
}
TubeThreadSlot& WriterThread()
{
    static TubeThreadSlot* slot = new TubeThreadSlot("TrendFile", kWriterStopMs);
    return *slot;
}

void WriteJob(const Job& job)
{
    const std::string path = TrendJoin(job.dir, job.name);
    // Opening comes first so that the bytes already in the file survive a write at an offset;
    // creating is only for a file that can't be opened.
    OSAL_FILE f = FileOpen(path.c_str());
    if (!FileHandleValid(f))
        f = FileCreate(path.c_str(), kFileAttrNormal);
    if (!FileHandleValid(f)) {
        QX_LOCATION();
        PrintDebugString("Can't create %s/%s", job.dir.c_str(), job.name.c_str());
        return;
    }
    const auto n = static_cast<uint32_t>(job.bytes.size());
    // An offset above INT64_MAX would turn negative in the cast, so it is rejected before
    // FileWrite is reached. A short write counts as a failure, and the job is not retried.
    if (job.offset > static_cast<uint64_t>(INT64_MAX) ||
        FileWrite(f, job.bytes.data(), n, static_cast<int64_t>(job.offset)) != n) {
        QX_LOCATION();
        PrintDebugString("Can't write %s/%s", job.dir.c_str(), job.name.c_str());
    }
    FileClose(f);
}

// Writes what is pending, one job at a time with the lock let go, the
// marker held open meanwhile and closed (the file stays) once the list is
// empty.
void WritePending(std::unique_lock<std::mutex>& hold, OSAL_FILE* marker)
{
    Writer& w = W();
    while (!w.pending.empty() && !w.stop) {
        Job job = std::move(w.pending.front());
        w.pending.pop_front();
        w.writing = true;
        // Set before the lock is released, so DropTrendFileJobs can still find a job that is no
        // longer in the list.
        w.writingPath = TrendJoin(job.dir, job.name);
        hold.unlock();
        if (!FileHandleValid(*marker)) {
            FileDelete(kTrendLockMarker);
            *marker = FileCreate(kTrendLockMarker, OSAL_FILE_ATTRIBUTE_READONLY);
        }
        WriteJob(job);
        hold.lock();
        w.writing = false;
        w.writingPath.clear();
        w.idle.notify_all();
    }
    if (FileHandleValid(*marker))
        FileClose(*marker);
}

uint32_t WriterThreadMain(void*)
{
    Writer& w = W();
    FileDelete(kTrendLockMarker);
    OSAL_FILE marker = OSAL_INVALID_FILE;
    std::unique_lock<std::mutex> hold(w.lock);
    for (;;) {
        WritePending(hold, &marker);
        if (w.stop || AppExiting.load())
            break;
        // The list and flags were checked under the same lock that wait releases, so no
        // notification is lost in between; a spurious wake only repeats the pass.
        w.wake.wait(hold);
    }
    // On process exit jobs may remain here; emptying the list lets a waiting FlushTrendFileJobs
    // return.
    w.pending.clear();
    w.idle.notify_all();
    hold.unlock();
    FileDelete(kTrendLockMarker);
    WriterThread().EndOfThread();
    return 0;
}

}  // namespace

bool QueueTrendFileJob(const std::string& dir, const std::string& name, uint64_t offset,
                       std::vector<uint8_t> bytes)
{
    Writer& w = W();
    {
        std::lock_guard<std::mutex> g(w.lock);
        if (w.stop)
            return false;
        w.pending.push_back(Job{dir, name, offset, std::move(bytes)});
        w.wake.notify_all();
    }
    // Before the process lets apps start threads the job waits for the
    // next one queued after that (or for FlushTrendFileJobs).
    if (!WriterThread().Running())
        WriterThread().Start(WriterThreadMain);
    return true;
}

void DropTrendFileJobs(const std::string& dir, const std::string& name)
{
    Writer& w = W();
    const std::string path = TrendJoin(dir, name);
    std::unique_lock<std::mutex> hold(w.lock);
    for (auto it = w.pending.begin(); it != w.pending.end();)
        it = TrendJoin(it->dir, it->name) == path ? w.pending.erase(it) : it + 1;
    // The path is compared as well because the thread may already be on another file's job when
    // this wakes.
    w.idle.wait(hold, [&] { return !w.writing || w.writingPath != path; });
}

void FlushTrendFileJobs()
{
    Writer& w = W();
    std::unique_lock<std::mutex> hold(w.lock);
    if (!WriterThread().Running()) {
        w.idle.wait(hold, [&] { return !w.writing; });
        OSAL_FILE marker = OSAL_INVALID_FILE;
        WritePending(hold, &marker);
        return;
    }
    // Jobs queued during the wait prolong it.
    w.idle.wait(hold, [&] { return w.pending.empty() && !w.writing; });
}

void AllowTrendFileJobs()
{
    std::lock_guard<std::mutex> g(W().lock);
    W().stop = false;
}

void StopTrendFileWriter()
{
    Writer& w = W();
    {
        std::lock_guard<std::mutex> g(w.lock);
        w.stop = true;
        w.pending.clear();
        w.wake.notify_all();
    }
    // Called with the lock released, since the thread must retake it after its current write
    // before it can see the flag.
    WriterThread().Stop();
}

uint32_t PendingTrendFileJobs()
{
    std::lock_guard<std::mutex> g(W().lock);
    return static_cast<uint32_t>(W().pending.size());
}
