/*
 * Keeps one ThreadInfo per registered thread in a map keyed by thread id, guarded by a recursive
 * mutex that the Hold guard takes and releases. A thread started by ThreadCreate runs inside
 * ThreadTrampoline, which looks up its top-of-second event, calls the entry and then settles who
 * deletes that event. Worker loops call WaitTOS, which waits on the event found in the caller's
 * own record. ThreadDelete requests a stop and joins with the registry released, because the
 * ending thread needs it once more. Each record counts as a user of the top-of-second device,
 * which is closed when the last record is freed.
 */
#include "qxCommon/ThreadCreate.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <vector>

#include "osal/osal_device.h"
#include "osal/osal_time.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/TimeUtils.h"
#include "qxCommon/qxDebug.h"

namespace {

// 200 ms longer than the one-second period, so a slightly late tick still arrives as a tick and
// not as a time-out.
constexpr uint32_t kTosWaitMs = 1200;
constexpr int kStopSignal = 17;
// Counts characters without the terminator, so a buffer handed to CopyOut needs 65 bytes.
constexpr size_t kNameMax = 64;

// State shared by the whole registry. The map owns its ThreadInfo objects: a record leaves it
// through FreeRecord, which also releases the name and settles the event. Apart from the atomic
// counter, read or change the fields below with the mutex held.
struct Registry {
    OSAL_MUTEX mutex = nullptr;
    // Number of takes not yet released, nested ones included. It is atomic because
    // ThreadLock(false) changes it before knowing whether the caller really holds the mutex.
    std::atomic<int> holds{0};
    std::map<int32_t, ThreadInfo*> records;
    OSAL_DRIVER tosDevice = nullptr;
    // Counts every record, also those without an event. A foreign record therefore keeps an open
    // device open, although it never opens one itself.
    uint32_t tosUsers = 0;
    // Events of threads that were detached while still running: deleted by
    // the thread itself when its entry returns (it may still wait on it).
    std::set<OSAL_EVENT> retired;
    // Events whose thread's entry has returned; safe to delete at once.
    std::set<OSAL_EVENT> finished;
    OSAL_EVENT wakeEvent = nullptr;

    Registry() { mutex = OSAL_mutex_create("ThreadRegistry", false); }
};

// The function-local static is built on first use, so the mutex exists before any caller can reach
// it, and C++ makes that first construction safe between threads.
Registry& Reg()
{
    static Registry r;
    return r;
}

ReportThreshold g_tidMismatch;
ReportThreshold g_tosMiss;

// RAII hold of the registry.
struct Hold {
    // Remembers whether the take succeeded, so the destructor releases exactly what was taken.
    // Holds may be nested, since the mutex is recursive; ThreadAddOSThreads relies on this when it
    // calls ThreadAdd.
    Hold() { ok = ThreadLock(true) != 0; }
    ~Hold()
    {
        if (ok)
            ThreadLock(false);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    bool ok;
};

// The result comes from new[] and belongs to the caller; in a record, FreeRecord releases it with
// delete[]. A null name becomes an empty string, so a record's name is never null.
char* CopyName(const char* name, bool blanksToUnderscore)
{
    const char* src = name ? name : "";
    const size_t n = std::strlen(src);
    char* r = new char[n + 1];
    for (size_t i = 0; i < n; ++i)
        r[i] = (blanksToUnderscore && src[i] == ' ') ? '_' : src[i];
    r[n] = 0;
    return r;
}

// Cuts the name to 64 characters and always terminates it: a name of 70 characters fills out[0] to
// out[63] and puts the zero in out[64]. A null buffer is accepted and nothing is written.
void CopyOut(char* out, const char* name)
{
    if (out == nullptr)
        return;
    const char* src = name ? name : "";
    size_t n = std::strlen(src);
    if (n > kNameMax)
        n = kNameMax;
    std::memcpy(out, src, n);
    out[n] = 0;
}

// Registry held by the caller.
void AddDeviceUser(bool wantsEvent, ThreadInfo* rec)
{
    Registry& r = Reg();
    // Counted before the early return, because FreeRecord takes one user off for each record
    // whether or not it had an event.
    ++r.tosUsers;
    if (!wantsEvent)
        return;
    // The device is opened by the first record that wants an event and then shared. If the open
    // fails, the next such record tries again.
    if (r.tosDevice == nullptr) {
        r.tosDevice = OSAL_driverOpen(OSAL_DEV_TOPOFSECOND, 0);
        if (r.tosDevice != nullptr) {
            const uint32_t one = 1;
            if (OSAL_ioctl(r.tosDevice, OSAL_IOCTL_TOS_START, &one, sizeof one, nullptr, 0, nullptr) != 0) {
                QX_LOCATION();
                PrintDebugString("Failed to start device for hTopOfSec");
            }
        }
    }
    rec->event = OSAL_event_create(nullptr, false, false, true);
}

// Registry held by the caller. keepEvent leaves the event alive for a thread
// that still runs and may be waiting on it.
void FreeRecord(ThreadInfo* rec, bool keepEvent)
{
    Registry& r = Reg();
    if (rec->event != nullptr) {
        // An event listed as finished belongs to a thread whose entry has returned. It is deleted
        // here even with keepEvent set: if the thread ended just after ThreadDelete's time-out,
        // its trampoline has already passed and nobody would come back for a retired event.
        const bool ended = r.finished.erase(rec->event) != 0;
        if (keepEvent && !ended)
            r.retired.insert(rec->event);
        else
            OSAL_event_delete(rec->event);
    }
    rec->event = nullptr;
    // Runs after the event is dealt with. The device is stopped before it is closed, and the
    // pointer is cleared so that the next record wanting an event opens it anew.
    if (r.tosUsers > 0 && --r.tosUsers == 0 && r.tosDevice != nullptr) {
        PrintDebugString("Closing down device for hTopOfSec");
        OSAL_ioctl(r.tosDevice, OSAL_IOCTL_TOS_STOP, nullptr, 0, nullptr, 0, nullptr);
        OSAL_driverClose(r.tosDevice);
        r.tosDevice = nullptr;
    }
    delete[] rec->name;
    delete rec;
}

// Registry held by the caller.
void Enter(ThreadInfo* rec)
{
    auto& m = Reg().records;
    auto it = m.find(rec->tid);
    if (it != m.end()) {
        ThreadInfo* old = it->second;
        it->second = rec;
        // An old record under the same tid is stale, since ids are reused after a thread ends. The
        // new record was already counted by AddDeviceUser, so freeing the old one cannot bring
        // tosUsers to zero and close the device in between.
        FreeRecord(old, false);
    } else {
        m.emplace(rec->tid, rec);
    }
}

// Registry held by the caller: the record of a handle (by its tid, else by
// a search, since an ended thread may no longer report its tid).
std::map<int32_t, ThreadInfo*>::iterator FindByHandle(OSAL_THREAD handle)
{
    auto& m = Reg().records;
    const int32_t tid = OSAL_thread_getTid(handle);
    auto it = m.find(tid);
    // The handle is compared too, because the tid may by now belong to another thread's record.
    if (it != m.end() && it->second->handle == handle)
        return it;
    for (it = m.begin(); it != m.end(); ++it)
        if (it->second->handle == handle)
            return it;
    return m.end();
}

// Registry held by the caller: the index-th record counted from the highest
// tid down.
ThreadInfo* RecordAt(uint32_t index)
{
    auto& m = Reg().records;
    if (index >= m.size())
        return nullptr;
    // The map is sorted by tid, so walking it backwards gives the highest first: with tids 100,
    // 200 and 300, index 0 is 300 and index 2 is 100. Indexes shift when records come or go, so a
    // caller stepping through them should hold ThreadLock for the whole walk.
    return std::next(m.rbegin(), static_cast<long>(index))->second;
}

// Common end of ThreadDelete and _ThreadRemove. The platform handle is freed even when no record
// is found. threadStillRuns decides whether the event may be deleted now or is left to the thread.
void RemoveRecord(OSAL_THREAD handle, bool threadStillRuns)
{
    Hold h;
    auto it = FindByHandle(handle);
    if (it != Reg().records.end()) {
        ThreadInfo* rec = it->second;
        // Taken out of the map before it is freed, so no lookup can reach a deleted record.
        Reg().records.erase(it);
        FreeRecord(rec, threadStillRuns);
    }
    OSAL_thread_delete(handle);
}

// Runs a thread created here; afterwards settles its top-of-second event
// with the registry (see Registry::retired).
struct StartBlock {
    OSAL_THREAD_FUNC entry;
    void* arg;
};

uint32_t ThreadTrampoline(void* p)
{
    // Copied to the stack and freed before the entry runs, so the block is not lost if the entry
    // never returns.
    const StartBlock start = *static_cast<StartBlock*>(p);
    delete static_cast<StartBlock*>(p);
    OSAL_EVENT own = nullptr;
    {
        // ThreadCreate holds the registry until after it has resumed this thread, so this waits
        // until creation is complete. The event is remembered now because the record may be gone
        // when the entry returns.
        Hold h;
        auto it = Reg().records.find(OSAL_getCurrentTid());
        if (it != Reg().records.end())
            own = it->second->event;
    }
    const uint32_t rc = start.entry(start.arg);
    if (own != nullptr) {
        Hold h;
        Registry& r = Reg();
        auto it = r.records.find(OSAL_getCurrentTid());
        // Three outcomes are possible. A retired event was left by ThreadDelete and is deleted
        // here. An event still in this thread's record is marked finished, and FreeRecord deletes
        // it later. Otherwise the record or its event was already removed, and touching the event
        // again would delete it twice.
        if (r.retired.erase(own) != 0)
            OSAL_event_delete(own);
        else if (it != r.records.end() && it->second->event == own)
            r.finished.insert(own);
    }
    return rc;
}

}  // namespace

int ThreadLock(bool take)
{
    Registry& r = Reg();
    if (take) {
        if (OSAL_mutex_lock(r.mutex, OSAL_INFINITE) != 0)
            return 0;
        // Raised after the mutex is obtained and lowered before it is released, so in matched use
        // the counter changes under the mutex.
        r.holds.fetch_add(1);
        return 1;
    }
    // fetch_sub gives the value before the subtraction. An old value of 0 means there was nothing
    // to release: the count is put back and the event reported, while the answer still comes from
    // the mutex release below.
    if (r.holds.fetch_sub(1) <= 0) {
        r.holds.fetch_add(1);
        PrintDebugString("ThreadLock attempted to unlock already unlocked mutex");
    }
    const int rc = OSAL_mutex_release(r.mutex);
    if (rc != 0) {
        PrintDebugString("ThreadLock - mutex unlock Failed %d", rc);
        return 0;
    }
    return 1;
}

OSAL_THREAD ThreadCreate(const char* name, uint32_t, uint32_t stackSize, OSAL_THREAD_FUNC entry, void* arg, uint32_t,
                         uint32_t* tidOut, uint32_t noTosEvent)
{
    if (entry == nullptr)
        return nullptr;
    // Held to the end of the function, so no other thread can see the new thread without its
    // record.
    Hold h;
    char* ownName = CopyName(name, true);
    auto* start = new StartBlock{entry, arg};
    // The platform starts the trampoline, not the entry itself. On success the trampoline frees
    // the start block and the record owns the name; on failure both are still owned here and are
    // freed below.
    OSAL_THREAD thread = OSAL_thread_create(ownName, ThreadTrampoline, start, stackSize, OSAL_SCHED_OTHER, 2, true);
    if (thread == nullptr) {
        delete start;
        QX_LOCATION();
        PrintDebugString("ThreadCreate: Failed to create thread [%-20s] ...", name ? name : "");
        delete[] ownName;
        return nullptr;
    }
    auto* rec = new ThreadInfo;
    rec->name = ownName;
    rec->handle = thread;
    rec->tid = OSAL_thread_getTid(thread);
    rec->pid = OSAL_getPid();
    // A thread created without an event is also recorded as kThreadKindForeign, but it has a
    // handle. ThreadRemoveOSThreads uses that handle to tell it from a thread of the platform.
    rec->kind = noTosEvent ? kThreadKindForeign : kThreadKindTos;
    if (tidOut)
        *tidOut = static_cast<uint32_t>(rec->tid);
    AddDeviceUser(!noTosEvent, rec);
    // A missing event is reported but does not stop the creation. WaitTOSEvent then sleeps about a
    // second and answers 0 for this thread.
    if (!noTosEvent && rec->event == nullptr) {
        QX_LOCATION();
        PrintDebugString("ThreadCreate: Missing event handles for H %X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(thread)));
    }
    Enter(rec);
    // Resumed only once its record is in the map, so the thread always
    // finds its own record and event.
    OSAL_thread_resume(thread);
    return thread;
}

void ThreadAdd(const char* name, OSAL_THREAD handle, int32_t tid, uint32_t pid, uint32_t kind)
{
    Hold h;
    // A record of this kind must be reachable by handle, so a null handle is refused before
    // anything is allocated.
    if (kind == kThreadKindTos && handle == nullptr)
        return;
    auto* rec = new ThreadInfo;
    // Blanks are kept here, unlike in ThreadCreate.
    rec->name = CopyName(name, false);
    rec->handle = handle;
    rec->tid = tid;
    rec->pid = pid;
    rec->kind = kind;
    if (handle != nullptr)
        OSAL_threadSetNameA(handle, rec->name);
    AddDeviceUser(kind == kThreadKindTos, rec);
    if (kind == kThreadKindTos && rec->event == nullptr) {
        QX_LOCATION();
        PrintDebugString("ThreadAdd: Missing event handles for %s", rec->name);
    }
    // Replaces and frees any record already stored under this tid, so pointers to the old record
    // become invalid.
    Enter(rec);
}

void ThreadDelete(OSAL_THREAD* handle, uint32_t timeoutMs)
{
    if (handle == nullptr)
        return;
    OSAL_THREAD thread = nullptr;
    int32_t tid = 0;
    bool ended = false;
    {
        Hold h;
        // Read and cleared under the registry: of two callers passing the same pointer, the second
        // finds null and returns, so the handle is freed once.
        thread = *handle;
        *handle = nullptr;
        if (thread == nullptr)
            return;
        // A thread cannot join itself, so a thread deleting itself skips the stop request and the
        // wait and goes straight to removal. The same path serves a handle without a record and a
        // thread that has already ended.
        ended = OSAL_thread_isCurrent(thread);
        if (!ended) {
            auto it = FindByHandle(thread);
            uint32_t code = 0;
            if (it == Reg().records.end() || OSAL_thread_getExitCode(thread, &code) != 0 ||
                code != OSAL_THREAD_STILL_ACTIVE)
                ended = true;
            else
                tid = it->second->tid;
        }
    }
    if (ended) {
        _ThreadRemove(thread);
        return;
    }
    // Registry released before the stop request and the join, so that the
    // ending thread can still use it.
    OSAL_thread_signal(thread, kStopSignal);
    const int rc = OSAL_thread_join(thread, timeoutMs);
    uint32_t code = 0;
    // The exit code is read again after a failed join, which catches a thread that ended just
    // after the time-out. A handle whose exit code cannot be read also counts as gone.
    const bool gone = rc == 0 || OSAL_thread_getExitCode(thread, &code) != 0 || code != OSAL_THREAD_STILL_ACTIVE;
    if (gone) {
        _ThreadRemove(thread);
        return;
    }
    PrintDebugString("Timed out waiting for thread to exit %lu", static_cast<unsigned long>(tid));
    // Never killed: a killed thread could leave locks held. It keeps its stop
    // request and is detached; its event stays alive in case it still waits.
    PrintDebugString("Thread %lu left running (detached)", static_cast<unsigned long>(tid));
    RemoveRecord(thread, true);
}

int _ThreadRemove(OSAL_THREAD handle, uint32_t)
{
    if (handle == nullptr)
        return 0;
    RemoveRecord(handle, false);
    return 0;
}

// The event can be deleted at once because the caller is its own waiting thread and is not waiting
// now. A later WaitTOSEvent finds no record and falls back to its one-second sleep.
void ThreadRemoveCurrent()
{
    Hold h;
    auto& m = Reg().records;
    auto it = m.find(OSAL_getCurrentTid());
    if (it == m.end())
        return;
    ThreadInfo* rec = it->second;
    m.erase(it);
    FreeRecord(rec, false);
}

// Leaves the registry alone: even after a 1 the record and the handle remain until _ThreadRemove
// or ThreadDelete is called. With stepMs 0 it returns 0 right after the request, without a join.
int ThreadTerminate(OSAL_THREAD handle, uint32_t stepMs)
{
    if (handle == nullptr)
        return 1;
    if (OSAL_thread_terminate(handle) != 0) {
        OSAL_setErrno(-2);
        return 0;
    }
    if (stepMs == 0)
        return 0;
    uint32_t waited = 0;
    for (;;) {
        const int rc = OSAL_thread_join(handle, stepMs);
        if (rc == 0)
            return 1;
        if (rc != OSAL_TIMEOUT)
            return 0;
        // Adds the requested step, not measured time. With stepMs 1000 the sixtieth time-out
        // reaches 60000 and ends the loop with 0.
        waited += stepMs;
        if (waited >= 60000)
            return 0;
    }
}

// The registry is released before the return, so a caller that uses the record must take
// ThreadLock before this call, not after it. *out receives the same value as the return, null
// included.
ThreadInfo* ThreadGetThreadInfo(int32_t tid, ThreadInfo** out)
{
    ThreadInfo* rec = nullptr;
    if (tid == 0) {
        PrintDebugString("ThreadGetThreadInfo - tid id invalid");
    } else {
        Hold h;
        auto it = Reg().records.find(tid);
        if (it == Reg().records.end()) {
            PrintDebugString("ThreadGetThreadInfo -  cannot find thread info for tid(%d)", tid);
        } else if (it->second->tid != tid) {
            if (g_tidMismatch.Hit())
                PrintDebugString("ThreadGetThreadInfo tid mismatch %d !=%d", it->second->tid, tid);
        } else {
            rec = it->second;
        }
    }
    if (out)
        *out = rec;
    return rec;
}

// Goes by the tid the platform reports and does not search by handle as FindByHandle does. For a
// thread whose tid can no longer be read it therefore answers null.
ThreadInfo* ThreadInfoHandle(OSAL_THREAD handle, ThreadInfo** out)
{
    ThreadInfo* rec = nullptr;
    const int32_t tid = OSAL_thread_getTid(handle);
    const auto hx = static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle));
    if (tid == 0) {
        PrintDebugString("ThreadInfoHandle - cant find tid for %X in %X", hx,
                         static_cast<unsigned>(reinterpret_cast<uintptr_t>(&Reg().records)));
    } else {
        Hold h;
        auto it = Reg().records.find(tid);
        if (it == Reg().records.end()) {
            PrintDebugString("ThreadInfoHandle cannot find thread info for H(%X) tid(%d)", hx, tid);
        } else if (it->second->handle != handle) {
            PrintDebugString("ThreadInfoHandle - mismatch %X !=%X",
                             static_cast<unsigned>(reinterpret_cast<uintptr_t>(it->second->handle)), hx);
        } else {
            rec = it->second;
        }
    }
    if (out)
        *out = rec;
    return rec;
}

void ThreadAddOSThreads()
{
    std::vector<OSAL_OSThread> list;
    if (!OSAL_getOSThreads("Quorralix.exe", &list))
        return;
    Hold h;
    const uint32_t pid = OSAL_getPid();
    for (const auto& t : list) {
        // Not the main thread, and never over a record of a thread created
        // here (that would drop its handle and its top-of-second event).
        if (static_cast<uint32_t>(t.tid) == pid || Reg().records.count(t.tid) != 0)
            continue;
        ThreadAdd(t.name.c_str(), nullptr, t.tid, t.pid, kThreadKindForeign);
    }
}

void ThreadRemoveOSThreads()
{
    Hold h;
    auto& m = Reg().records;
    for (auto it = m.begin(); it != m.end();) {
        // Both tests are needed: threads created here with noTosEvent share the foreign kind, but
        // they have a handle and must keep their record.
        if (it->second->kind == kThreadKindForeign && it->second->handle == nullptr) {
            ThreadInfo* rec = it->second;
            // erase returns the next position, which keeps the loop valid while records are
            // removed.
            it = m.erase(it);
            FreeRecord(rec, false);
        } else {
            ++it;
        }
    }
}

// Removal comes first because ThreadAddOSThreads skips tids that are already recorded; without it,
// ended threads and old names would stay.
void ThreadRefreshOSThreads()
{
    ThreadRemoveOSThreads();
    ThreadAddOSThreads();
}

int ThreadGetNameByTid(int32_t tid, char* out65)
{
    Hold h;
    auto it = Reg().records.find(tid);
    if (it == Reg().records.end()) {
        if (out65)
            out65[0] = 0;
        return 0;
    }
    CopyOut(out65, it->second->name);
    return 1;
}

// Counting kThreadKindForeign includes threads created here with noTosEvent, not just those the
// platform started.
uint32_t ThreadCount(int kind)
{
    Hold h;
    uint32_t n = 0;
    for (const auto& [tid, rec] : Reg().records)
        if (kind < 0 || rec->kind == static_cast<uint32_t>(kind))
            ++n;
    return n;
}

// Arguments after item depend on it: -1 takes two char**, the first of which is ignored; 0 takes a
// uint32_t*; 1 to 10 take a uint32_t index and an output pointer; 11 takes an index and an int
// priority. A wrong type here is undefined behaviour that the compiler will not report.
int ThreadQuery(int item, ...)
{
    if (item > 11 || item < -1)
        return 0;
    va_list ap;
    va_start(ap, item);
    Hold h;
    int result = 0;
    if (item == -1) {
        va_arg(ap, char**);
        char** nameOut = va_arg(ap, char**);
        char* name = nullptr;
        auto it = Reg().records.find(OSAL_getCurrentTid());
        // The handle is checked as well as the tid, so a stale record under a reused id does not
        // lend its name. The name handed out is the registry's own string, not a copy, and lives
        // no longer than the record.
        if (it != Reg().records.end() &&
            (it->second->handle == nullptr || OSAL_thread_isCurrent(it->second->handle)))
            name = it->second->name;
        if (nameOut)
            *nameOut = name;
        result = name ? 1 : 0;
    } else if (item == 0) {
        uint32_t* out = va_arg(ap, uint32_t*);
        if (out)
            *out = static_cast<uint32_t>(Reg().records.size());
        result = 1;
    } else {
        const uint32_t index = va_arg(ap, uint32_t);
        ThreadInfo* rec = RecordAt(index);
        if (rec != nullptr) {
            result = 1;
            uint64_t elapsed = 0, creation = 0, kernel = 0, user = 0;
            // Items 4, 6, 7, 8 and 9 use the thread times, so the platform is not asked for the
            // others. When the times cannot be read, item 4 gives -100 and the rest give 0, yet
            // the result is still 1.
            const bool timesNeeded = item >= 4 && item <= 9 && item != 5;
            const bool haveTimes =
                timesNeeded && OSAL_GetThreadTimes(rec->tid, &elapsed, &creation, &kernel, &user) == 0;
            switch (item) {
            case 1: *va_arg(ap, OSAL_THREAD*) = rec->handle; break;
            case 2: CopyOut(va_arg(ap, char*), rec->name); break;
            case 3: *va_arg(ap, int32_t*) = rec->tid; break;
            // Processor share in percent over the thread's life: kernel 30 and user 20 over 200
            // elapsed give 25.0.
            case 4: {
                // va_arg promotes float to double; the caller passes float*.
                float* out = va_arg(ap, float*);
                *out = (haveTimes && elapsed != 0)
                           ? static_cast<float>(static_cast<double>(kernel + user) / static_cast<double>(elapsed) * 100.0)
                           : -100.0f;
                break;
            }
            case 5: *va_arg(ap, int*) = OSAL_thread_getPriById(rec->pid, rec->handle, rec->tid); break;
            case 6: *va_arg(ap, uint32_t*) = haveTimes ? static_cast<uint32_t>(creation) : 0; break;
            case 7: *va_arg(ap, uint64_t*) = haveTimes ? kernel + user : 0; break;
            case 8: *va_arg(ap, uint64_t*) = haveTimes ? kernel : 0; break;
            case 9: *va_arg(ap, uint64_t*) = haveTimes ? user : 0; break;
            case 10: *va_arg(ap, uint32_t*) = rec->kind; break;
            case 11: {
                const int value = va_arg(ap, int);
                // A foreign record has no handle; a null handle would set
                // the caller's own priority.
                if (rec->handle != nullptr)
                    OSAL_thread_setPri(rec->handle, value);
                else
                    result = 0;
                break;
            }
            default: result = 0; break;
            }
        }
    }
    va_end(ap);
    return result;
}

int ThreadGetCurrentName(char* out)
{
    Hold h;
    auto it = Reg().records.find(OSAL_getCurrentTid());
    if (it == Reg().records.end()) {
        if (out)
            out[0] = 0;
        return 0;
    }
    CopyOut(out, it->second->name);
    return 1;
}

// Answers 0 both for an unknown handle and for a record without an event; *out is null in either
// case.
int ThreadGetTosEvent(OSAL_THREAD handle, OSAL_EVENT* out)
{
    Hold h;
    auto it = FindByHandle(handle);
    if (it == Reg().records.end() || it->second->handle != handle) {
        PrintDebugString("ThreadInfoHandle cannot find events for H %X",
                         static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)));
        if (out)
            *out = nullptr;
        return 0;
    }
    if (out)
        *out = it->second->event;
    return it->second->event != nullptr ? 1 : 0;
}

int ThreadDeleteTosEvent(OSAL_THREAD handle)
{
    Hold h;
    auto& m = Reg().records;
    auto it = handle == nullptr ? m.find(OSAL_getCurrentTid()) : FindByHandle(handle);
    if (it == m.end())
        return 0;
    if (it->second->event != nullptr) {
        // Forgotten before the deletion, so a later event that gets the same handle value is not
        // taken for one whose thread has ended. The record itself stays and still counts as a
        // device user.
        Reg().finished.erase(it->second->event);
        OSAL_event_delete(it->second->event);
        it->second->event = nullptr;
    }
    return 1;
}

// The limits turn -5 and 1 into 2 and 150 into 99. The platform's result is not passed on, so 1
// tells only that the handle was not null.
int SetThreadPriority(OSAL_THREAD handle, int priority)
{
    if (handle == nullptr)
        return 0;
    int p = priority;
    if (p != 0) {
        if (p <= 1)
            p = 2;
        else if (p > 99)
            p = 99;
    }
    OSAL_thread_setPri(handle, p);
    return 1;
}

int GetThreadPriority(OSAL_THREAD handle)
{
    return OSAL_thread_getPri(handle);
}

int WaitTOS(int mode)
{
    if (AppExiting.load())
        return 0;
    // A stop request ends the caller's loop as AppExiting does: this is how
    // ThreadDelete stops a thread without killing it.
    if (OSAL_thread_stopRequested())
        return 0;
    return WaitTOSEvent(mode);
}

int WaitTOSEvent(int mode)
{
    OSAL_EVENT stopEvent = OSAL_thread_getStopEvent(OSAL_thread_current());
    // In sleep mode a caller with mode 0 waits without limit for the wake event or its own stop
    // event, and gets 0 whichever it was. Another mode skips this and keeps the normal cycle.
    if (mode == 0 && SleepModeActive.load()) {
        OSAL_HANDLE objs[2] = {GetWaitTosWakeEvent(), stopEvent};
        OSAL_wait(objs, stopEvent ? 2 : 1, false, OSAL_INFINITE);
        return 0;
    }
    OSAL_EVENT event = nullptr;
    {
        // The registry is held for the lookup alone. Waiting with it held would block every other
        // registry call, including the one that sets this event, for up to 1200 ms.
        Hold h;
        auto it = Reg().records.find(OSAL_getCurrentTid());
        if (it != Reg().records.end())
            event = it->second->event;
    }
    if (event != nullptr) {
        // The order matters: the tick is object 0, so a wake by the stop event gives another
        // result and ends in 0. Without a stop event just the first object is waited for.
        OSAL_HANDLE objs[2] = {event, stopEvent};
        const int r = OSAL_wait(objs, stopEvent ? 2 : 1, false, kTosWaitMs);
        if (r == OSAL_WAIT_OBJECT_0)
            return AppExiting.load() ? 0 : 1;
        // A missed tick still answers 1, so the caller's cycle goes on, at a slower pace, when the
        // device stops ticking.
        if (r == OSAL_WAIT_TIMEOUT) {
            PrintDebugString(" Timed out waiting for TOSn");
            return AppExiting.load() ? 0 : 1;
        }
        return 0;
    }
    uint32_t misses = 0;
    if (g_tosMiss.Hit(&misses))
        PrintDebugString("Wait TOS(%d) - Failed to get Thread info for %X", static_cast<int>(misses),
                         static_cast<unsigned>(reinterpret_cast<uintptr_t>(OSAL_thread_current())));
    // Keeps a loop around this call from spinning when the thread has no event.
    OSAL_sleep(1000);
    return 0;
}

// The event is set with the registry held, so it cannot be deleted between the lookup and the
// call.
int ThreadWakeTos(OSAL_THREAD handle)
{
    Hold h;
    auto it = FindByHandle(handle);
    if (it == Reg().records.end() || it->second->event == nullptr)
        return 0;
    OSAL_event_set(it->second->event);
    return 1;
}

void ThreadWakeAllTos()
{
    Hold h;
    for (const auto& [tid, rec] : Reg().records)
        if (rec->event != nullptr)
            OSAL_event_set(rec->event);
}

// The device is opened by the first record that wants an event, so the answer is -1 before that
// and again after the last record is freed.
int GetRtcStatus()
{
    Hold h;
    if (Reg().tosDevice == nullptr)
        return -1;
    return OSAL_ioctl(Reg().tosDevice, OSAL_IOCTL_TOS_RTC_STATUS, nullptr, 0, nullptr, 0, nullptr);
}

// Created under the registry, so two first callers get the same event.
OSAL_EVENT GetWaitTosWakeEvent()
{
    Hold h;
    if (Reg().wakeEvent == nullptr)
        Reg().wakeEvent = OSAL_event_create(nullptr, false, false);
    return Reg().wakeEvent;
}

void DeleteWaitTosWakeEvent()
{
    Hold h;
    if (Reg().wakeEvent != nullptr) {
        OSAL_event_delete(Reg().wakeEvent);
        // Cleared so that a later GetWaitTosWakeEvent creates a new event; handles fetched earlier
        // must not be used after this.
        Reg().wakeEvent = nullptr;
    }
}
