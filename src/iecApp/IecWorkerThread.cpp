/*
 * Runs one named thread for an owning app and gives that app a cooperative way to end it. Init
 * makes the wait and exit events, Start launches the entry with the owner as its argument, and the
 * thread then idles in DelayFor or WaitForWork. To end it, Stop raises the exit request, which
 * also wakes the wait, joins in slices and frees the handle. Both sides share the atomic handle
 * and flags. Init belongs before Start, because without the wait event a delay cannot be cut
 * short.
 */
#include "iecApp/IecWorkerThread.h"

#include <cstdio>
#include <vector>

#include "osal/osal_debug.h"
#include "qxBaseApp/qxBaseApp.h"
#include "qxCommon/ThreadCreate.h"

namespace {
// Length of one join attempt; Stop(20) can therefore wait 20 x 5000 ms = 100 s.
constexpr uint32_t kJoinMs = 5000;
constexpr uint32_t kDeleteMs = 10000;
}  // namespace

IECWorkerThread::IECWorkerThread(const char* name, CqxBaseApp* owner) : m_name(name ? name : ""), m_owner(owner) {}

IECWorkerThread::~IECWorkerThread()
{
    // A handle still present here means that no Stop has joined the thread.
    OSAL_THREAD t = m_thread.exchange(nullptr);
    if (t != nullptr) {
        PrintDebugString("IEC-%d: resource %d: '%s' thread error, closing thread which was not closed before destructor",
                         m_owner ? m_owner->GetAppNo() : 0, m_resource, m_name.c_str());
        // The flag goes up before the event, so the woken thread already sees the request.
        m_exitRequested.store(true);
        if (m_wait)
            OSAL_event_set(m_wait);
        ThreadDelete(&t, kDeleteMs);
    }
    // The events go after the thread, which may be waiting on them until then.
    if (m_wait)
        OSAL_event_delete(m_wait);
    if (m_exit)
        OSAL_event_delete(m_exit);
}

bool IECWorkerThread::Init(int resourceNumber)
{
    m_resource = resourceNumber;
    // An event that already exists is kept, so a repeated Init retries just what failed. Both are
    // attempted even if the first fails.
    const bool a = m_wait != nullptr || CreateEvent("wait", &m_wait) == 0;
    const bool b = m_exit != nullptr || CreateEvent("exit", &m_exit) == 0;
    return a && b;
}

int IECWorkerThread::CreateEvent(const char* kind, OSAL_EVENT* out)
{
    char name[128];
    std::snprintf(name, sizeof name, "%s %s", m_name.c_str(), kind);
    *out = OSAL_event_create(name, false, false);
    if (*out == nullptr) {
        PrintDebugString("Resource %d: '%s' event Create Failed", m_resource, name);
        return 1;
    }
    return 0;
}

void IECWorkerThread::SetPriority(int priority)
{
    OSAL_THREAD t = m_thread.load();
    if (t != nullptr)
        SetThreadPriority(t, priority);
}

IecWorkerStatus IECWorkerThread::Start(OSAL_THREAD_FUNC entry)
{
    IecWorkerStatus s;
    char name[100];
    std::snprintf(name, sizeof name, "%s-%d", m_name.c_str(), m_resource);
    OSAL_THREAD t = ThreadCreate(name, 0, 0, entry, m_owner, 0, &m_tid);
    m_thread.store(t);
    s.code = t == nullptr ? 1 : 0;
    return s;
}

IecWorkerStatus IECWorkerThread::Stop(int joins)
{
    IecWorkerStatus s;
    s.code = 1;
    if (m_stopping.load()) {
        s.code = 0;
        return s;
    }
    s.code = kIecWorkerExitRequested;
    RequestExit();
    OSAL_THREAD t = m_thread.load();
    if (t == nullptr || m_wait == nullptr || m_exit == nullptr) {
        s.code = 0;
        return s;
    }
    s.code = kIecWorkerJoining;
    for (int j = 0; j < joins && !m_stopping.load(); ++j) {
        t = m_thread.load();
        if (t == nullptr)
            break;
        // Code 0 means the thread has ended; other codes use up one of the joins.
        s.code = OSAL_thread_join(t, kJoinMs);
        if (s.code == 0)
            break;
    }
    // The thread gave up its handle in Exit, or has ended: free what is left.
    t = m_thread.exchange(nullptr);
    // The handle is freed only after a successful join. Otherwise it is put back for a later Stop
    // or the destructor; with joins = 0 the code stays 23 and the handle is kept.
    if (t != nullptr && s.code == 0)
        ThreadDelete(&t, kDeleteMs);
    else if (t != nullptr)
        m_thread.store(t);
    return s;
}

void IECWorkerThread::RequestExit()
{
    // The exchange lets the first request alone set the event.
    if (!m_exitRequested.exchange(true))
        Signal();
}

IecWorkerStatus IECWorkerThread::DelayFor(uint32_t ms)
{
    IecWorkerStatus s;
    if (m_wait == nullptr) {
        OSAL_sleep(ms);
        s.code = OSAL_WAIT_TIMEOUT;
        return s;
    }
    s.code = OSAL_waitOne(m_wait, ms);
    if (s.code == OSAL_WAIT_FAILED)
        PrintDebugString("IEC-%d: resource=%d, failed to delayFor %d", m_owner ? m_owner->GetAppNo() : 0, m_resource,
                         static_cast<int>(ms));
    return s;
}

void IECWorkerThread::Signal()
{
    if (m_wait)
        OSAL_event_set(m_wait);
}

void IECWorkerThread::Exit()
{
    if (m_exit)
        OSAL_event_set(m_exit);
    m_stopping.store(true);
    m_exitRequested.store(true);
    // The owner's Stop joins and frees the handle; the thread only says it ends.
    m_stopping.store(false);
}

IecWorkerStatus IECWorkerThread::WaitForWork(uint32_t timeoutMs, std::initializer_list<OSAL_HANDLE> handles)
{
    IecWorkerStatus s;
    // Checked before waiting, since an earlier wait may already have consumed the one signal.
    if (m_exitRequested.load()) {
        s.code = kIecWorkerExitRequested;
        return s;
    }
    std::vector<OSAL_HANDLE> all;
    if (m_wait)
        all.push_back(m_wait);
    // Null handles are skipped and shift the later ones: with the wait event present, {a, null, b}
    // puts b at index 2. Handles beyond 64 entries are dropped.
    for (OSAL_HANDLE h : handles)
        if (h != nullptr && all.size() < 64)
            all.push_back(h);
    if (all.empty()) {
        OSAL_sleep(timeoutMs);
        s.code = OSAL_WAIT_TIMEOUT;
        return s;
    }
    s.code = OSAL_wait(all.data(), static_cast<uint32_t>(all.size()), false, timeoutMs);
    return s;
}

void IECWorkerThread::ResetFlags()
{
    // The exit flag outlives the thread; left set, it would make WaitForWork return at once in a
    // new one.
    m_stopping.store(false);
    m_exitRequested.store(false);
}
