#include "sysApp/FileThread.h"

#include <cstdint>
#include <cstring>

#include "osal/osal_time.h"
#include "qxBaseApp/qxBaseApp.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/qxDebug.h"
#include "qxFile/qxFile.h"

namespace {

constexpr const char* kThreadName = "System_FileThread";
// The System app's write after a system-log event.
constexpr uint32_t kSystemLogDelayMs = 100;
// A configuration write the storage did not take is made again after this.
constexpr uint32_t kWriteRetryMs = 5000;

}  // namespace

CFileThread::CFileThread(uint32_t mailboxCapacity) : m_capacity(mailboxCapacity ? mailboxCapacity : 1)
{
    for (uint32_t i = 0; i < kWriteCfgEntries; ++i) {
        m_entries[i].owner = this;
        m_entries[i].index = static_cast<uint16_t>(i);
    }
    for (uint32_t i = 0; i < kWriteCfgApps; ++i)
        m_activity[i].store(0);
    OSAL_criticalsection_initialize(&m_sendSection);
    OSAL_criticalsection_initialize(&m_flagSection);
}

CFileThread::~CFileThread()
{
    StopThread();
    if (GetWriteCfgService() == this)
        SetWriteCfgService(nullptr);
    // Never started: the mailbox and timers were made by Create alone.
    if (OSAL_MAILBOX m = TakeMailbox())
        OSAL_mailbox_delete(m);
    for (uint32_t i = 0; i < kWriteCfgEntries; ++i)
        if (OSAL_TIMER t = m_entries[i].timer.exchange(nullptr))
            OSAL_timer_delete(t);
    if (m_timers != nullptr)
        OSAL_timerContext_delete(m_timers);
    OSAL_criticalsection_delete(&m_sendSection);
    OSAL_criticalsection_delete(&m_flagSection);
}

// ---- Life -------------------------------------------------------------------------

bool CFileThread::Create()
{
    const bool made = HaveMailbox();
    // A thread that is leaving keeps its state until it ended.
    if (made || m_running.load()) {
        if (made)
            SetWriteCfgService(this);
        return made;
    }
    if (m_timers == nullptr)
        m_timers = OSAL_timerContext_create(false);
    OSAL_MAILBOX mailbox = OSAL_mailbox_create(m_capacity, sizeof(WriteCfgMsg));
    if (mailbox == nullptr || m_timers == nullptr) {
        QX_LOCATION();
        PrintDebugString("Failed to Create Mailbox for Generic File Thread");
        if (mailbox != nullptr)
            OSAL_mailbox_delete(mailbox);
        return false;
    }
    m_pending.store(0);
    for (uint32_t i = 0; i < kWriteCfgEntries; ++i) {
        m_entries[i].app.store(nullptr);
        if (OSAL_TIMER t = m_entries[i].timer.exchange(nullptr))
            OSAL_timer_delete(t);
    }
    for (uint32_t i = 0; i < kWriteCfgApps; ++i)
        m_activity[i].store(0);
    m_leaving = false;
    OSAL_criticalsection_enter(&m_sendSection);
    m_mailbox = mailbox;
    OSAL_criticalsection_leave(&m_sendSection);
    SetWriteCfgService(this);
    return true;
}

bool CFileThread::StartThread()
{
    if (m_thread != nullptr && m_running.load())
        return true;
    // A thread that ended on a leave message nobody waited for.
    if (m_thread != nullptr)
        ThreadDelete(&m_thread, kFileThreadJoinMs);
    if (!Create())
        return false;
    uint32_t tid = 0;
    m_running.store(true);
    m_thread = ThreadCreate(kThreadName, 0, 0, &CFileThread::ThreadMain, this, 0, &tid);
    if (m_thread == nullptr)
        m_running.store(false);
    return m_thread != nullptr;
}

bool CFileThread::RequestFileThreadExit()
{
    return SendControl(kWriteCfgLeave, "Failed to Send Shutdown Msg");
}

bool CFileThread::RequestWriteCfgFlush()
{
    return SendControl(kWriteCfgFlush, "Failed to Send Flush Msg");
}

bool CFileThread::SendControl(uint32_t kind, const char* failText)
{
    if (Send({kind, 0, 0}))
        return true;
    if (HaveMailbox())
        PrintDebugString("%s", failText);
    return false;
}

void CFileThread::StopThread(uint32_t joinMs)
{
    if (m_thread == nullptr)
        return;
    // A full mailbox refuses the leave message: the stop request of the
    // join below ends the thread the same way.
    RequestFileThreadExit();
    ThreadDelete(&m_thread, joinMs);
}

bool CFileThread::Start()
{
    if (!Create())
        return false;
    // Apps and the System app start their threads only while threads are
    // enabled (tests run the machinery without them).
    return AppThreadsEnabled.load() == 0 || StartThread();
}

void CFileThread::Shutdown()
{
    StopThread();
}

// ---- Requests (any thread) ------------------------------------------------------------

bool CFileThread::Send(const WriteCfgMsg& msg)
{
    OSAL_criticalsection_enter(&m_sendSection);
    const bool ok = m_mailbox != nullptr && OSAL_mailbox_send(m_mailbox, &msg, sizeof msg, 0) == OSAL_OK;
    OSAL_criticalsection_leave(&m_sendSection);
    return ok;
}

bool CFileThread::HaveMailbox()
{
    OSAL_criticalsection_enter(&m_sendSection);
    const bool have = m_mailbox != nullptr;
    OSAL_criticalsection_leave(&m_sendSection);
    return have;
}

OSAL_MAILBOX CFileThread::TakeMailbox()
{
    OSAL_criticalsection_enter(&m_sendSection);
    OSAL_MAILBOX m = m_mailbox;
    m_mailbox = nullptr;
    OSAL_criticalsection_leave(&m_sendSection);
    return m;
}

uint16_t CFileThread::EntryOf(const CqxBaseApp* app)
{
    const uint16_t e = app != nullptr ? app->WriteEntry() : CqxBaseApp::kNoWriteEntry;
    return e < kWriteCfgEntries ? e : static_cast<uint16_t>(kWriteCfgEntries);
}

int CFileThread::AppNumberOf(uint16_t entry) const
{
    if (entry < kWriteCfgApps)
        return entry;
    CqxBaseApp* app = entry < kWriteCfgEntries ? m_entries[entry].app.load() : nullptr;
    return app != nullptr ? app->GetAppNo() : entry;
}

bool CFileThread::RegisterApp(CqxBaseApp* app)
{
    if (app == nullptr || app->GetAppNo() >= kWriteCfgApps)
        return false;
    if (!HaveMailbox())
        return false;
    if (!app->IsCompanion()) {
        app->SetWriteEntry(app->GetAppNo());
        m_entries[app->GetAppNo()].app.store(app);
        return true;
    }
    // A companion takes a free entry of its own; its owner keeps its number.
    if (EntryOf(app) < kWriteCfgEntries && m_entries[EntryOf(app)].app.load() == app)
        return true;
    for (uint32_t i = kWriteCfgApps; i < kWriteCfgEntries; ++i) {
        CqxBaseApp* expected = nullptr;
        // An entry whose timer still runs belongs to a write being dropped.
        if (m_entries[i].timer.load() == nullptr && m_entries[i].app.compare_exchange_strong(expected, app)) {
            app->SetWriteEntry(static_cast<uint16_t>(i));
            return true;
        }
    }
    PrintDebugString("No file write entry left for the second link of app:%d", app->GetAppNo());
    return false;
}

bool CFileThread::Schedule(CqxBaseApp* app, uint32_t delayMs)
{
    const uint16_t entry = EntryOf(app);
    if (entry >= kWriteCfgEntries || m_entries[entry].app.load() != app)
        return false;
    const uint8_t appNo = app->GetAppNo();
    if (!HaveMailbox())
        return false;

    bool setHere = false;
    OSAL_criticalsection_enter(&m_flagSection);
    app->NoteConfigWriteRequest();
    if (app->WritePending().load() == 0) {
        app->WritePending().store(1);
        if (app->GetWriteConfigEvent() != nullptr)
            OSAL_event_reset(app->GetWriteConfigEvent());
        setHere = true;
    }
    OSAL_criticalsection_leave(&m_flagSection);
    // The pending write stands, with its first deadline.
    if (!setHere && delayMs != 0)
        return true;

    if (appNo < kWriteCfgApps)
        m_activity[appNo].store(4);
    if (Send({kWriteCfgSchedule, entry, delayMs}))
        return true;
    PrintDebugString("Failed to Send Schedule WriteCfg app:%d", appNo);
    // Nothing will write this request: a commit waiting for it learns so.
    app->NoteConfigWritten(app->ConfigWriteRequests(), false);
    // A flag left set would answer later requests with success and never
    // write them.
    if (setHere) {
        OSAL_criticalsection_enter(&m_flagSection);
        app->WritePending().store(0);
        if (app->GetWriteConfigEvent() != nullptr)
            OSAL_event_set(app->GetWriteConfigEvent());
        OSAL_criticalsection_leave(&m_flagSection);
    }
    return false;
}

bool CFileThread::StopFileWrite(CqxBaseApp* app)
{
    const uint16_t entry = EntryOf(app);
    if (entry >= kWriteCfgEntries)
        return false;
    if (!HaveMailbox() || app->WritePending().load() == 0)
        return false;
    m_entries[entry].stopping.store(app);
    if (OSAL_getCurrentTid() == m_tid.load()) {
        StopFileWrite(entry);
        return false;
    }
    if (app->GetWriteConfigEvent() != nullptr)
        OSAL_event_reset(app->GetWriteConfigEvent());
    if (Send({kWriteCfgStop, entry, 0}))
        return true;
    PrintDebugString("Failed to Send Stop File Write app:%d", app->GetAppNo());
    CqxBaseApp* expected = app;
    m_entries[entry].stopping.compare_exchange_strong(expected, nullptr);
    // The deleting thread must not wait for a drop that never comes; the
    // object leaves the entries when it is destroyed.
    if (app->GetWriteConfigEvent() != nullptr)
        OSAL_event_set(app->GetWriteConfigEvent());
    return false;
}

void CFileThread::UnregisterApp(CqxBaseApp* app)
{
    const uint16_t entry = EntryOf(app);
    if (entry >= kWriteCfgEntries)
        return;
    Entry& e = m_entries[entry];
    // A drop request of this object still on its way must not take a new
    // object that may get the same address.
    CqxBaseApp* asking = app;
    e.stopping.compare_exchange_strong(asking, GoneMark(e));
    CqxBaseApp* expected = app;
    e.app.compare_exchange_strong(expected, nullptr);
    // The file thread may have taken the object just before (also when it
    // was replaced in its entry since): let it finish with it. It is refused
    // by the lock of an app being deleted.
    if (OSAL_getCurrentTid() != m_tid.load())
        while (e.busy.load() != 0)
            OSAL_sleep(1);
    // A companion's entry is free for the next one once its timer (if any)
    // has run out on the file thread and found nobody to write.
    app->SetWriteEntry(CqxBaseApp::kNoWriteEntry);
}

bool CFileThread::WriteQueued(CqxBaseApp* app) const
{
    const uint16_t entry = EntryOf(app);
    // Only a write of this very object, in an entry the running thread
    // serves, is coming: a flag left by anything else never clears.
    return entry < kWriteCfgEntries && m_entries[entry].app.load() == app && app->WritePending().load() != 0 &&
           ThreadRunning();
}

void CFileThread::SystemLogQueued()
{
    // The System app's WriteConfig drains the queue; it is entry 0 once it
    // registered itself.
    if (CqxBaseApp* system = m_entries[0].app.load())
        Schedule(system, kSystemLogDelayMs);
}

// ---- State ----------------------------------------------------------------------------

uint8_t CFileThread::Activity(uint8_t appNo) const
{
    return appNo < kWriteCfgApps ? m_activity[appNo].load() : 0;
}

void CFileThread::AgeActivity()
{
    for (uint32_t i = 0; i < kWriteCfgApps; ++i) {
        uint8_t v = m_activity[i].load();
        while (v != 0 && !m_activity[i].compare_exchange_weak(v, static_cast<uint8_t>(v - 1))) {
        }
    }
}

CqxBaseApp* CFileThread::RegisteredApp(uint16_t entry) const
{
    return entry < kWriteCfgEntries ? m_entries[entry].app.load() : nullptr;
}

bool CFileThread::HasTimer(uint16_t entry) const
{
    return entry < kWriteCfgEntries && m_entries[entry].timer.load() != nullptr;
}

// ---- The file thread --------------------------------------------------------------------

uint32_t CFileThread::ThreadMain(void* self)
{
    return static_cast<CFileThread*>(self)->Run();
}

uint32_t CFileThread::Run()
{
    m_tid.store(OSAL_getCurrentTid());
    SetThreadPriority(OSAL_thread_current(), kFileThreadPriority);
    OSAL_criticalsection_enter(&m_sendSection);
    OSAL_MAILBOX mailbox = m_mailbox;
    OSAL_criticalsection_leave(&m_sendSection);

    const OSAL_EVENT stopEvent = OSAL_thread_getStopEvent(OSAL_thread_current());
    bool leave = mailbox == nullptr;
    bool exitFlushed = false;
    while (!leave && !OSAL_thread_stopRequested()) {
        // Once the process exits, writes waiting for their deadline are made
        // now: the apps are deleted next, and a write left for later would
        // be lost with its app.
        if (AppExiting.load() != 0 && !exitFlushed) {
            exitFlushed = true;
            FlushWriteCfgTimers();
        }
        // Timer callbacks run on this thread during the wait.
        const OSAL_HANDLE objects[3] = {mailbox, m_timers, stopEvent};
        const uint32_t count = stopEvent != nullptr ? 3 : 2;
        if (OSAL_wait(objects, count, false, kFileThreadWaitMs) != OSAL_WAIT_OBJECT_0)
            continue;
        WriteCfgMsg msg{};
        uint32_t len = 0;
        while (OSAL_mailbox_receive(mailbox, &msg, sizeof msg, &len, 0) == OSAL_OK) {
            if (len == sizeof msg)
                Dispatch(msg, &leave);
        }
    }

    // Leaving: from here on every request is written at once. The senders
    // lose the mailbox first, so nothing is accepted after the last
    // messages are taken.
    m_leaving = true;
    mailbox = TakeMailbox();
    if (mailbox != nullptr) {
        WriteCfgMsg msg{};
        uint32_t len = 0;
        bool ignored = true;
        while (OSAL_mailbox_receive(mailbox, &msg, sizeof msg, &len, 0) == OSAL_OK)
            if (len == sizeof msg)
                Dispatch(msg, &ignored);
    }
    FlushWriteCfgTimers();
    if (mailbox != nullptr && OSAL_mailbox_delete(mailbox) != OSAL_OK)
        PrintDebugString("Failed to delete Mailbox");
    m_tid.store(0);
    m_running.store(false);
    return 0;
}

void CFileThread::Dispatch(const WriteCfgMsg& msg, bool* leave)
{
    switch (msg.kind) {
    case kWriteCfgSchedule:
        if (msg.app < kWriteCfgEntries)
            StartWriteCfgTimer(static_cast<uint16_t>(msg.app), msg.arg);
        break;
    case kWriteCfgStop:
        if (msg.app < kWriteCfgEntries)
            StopFileWrite(static_cast<uint16_t>(msg.app));
        break;
    case kWriteCfgLeave:
        *leave = true;
        break;
    case kWriteCfgFlush:
        FlushWriteCfgTimers();
        break;
    default:
        PrintDebugString("Unknown Msg Type %d", static_cast<int>(msg.kind));
        break;
    }
}

bool CFileThread::DeleteTimer(uint16_t entry)
{
    OSAL_TIMER t = m_entries[entry].timer.exchange(nullptr);
    if (t == nullptr)
        return false;
    if (OSAL_timer_delete(t) != OSAL_OK)
        PrintDebugString("Failed to Delete Timer for app:%d", AppNumberOf(entry));
    return true;
}

void CFileThread::StartWriteCfgTimer(uint16_t entry, uint32_t delayMs)
{
    Entry& e = m_entries[entry];
    if (delayMs == 0 || AppExiting.load() != 0 || m_leaving) {
        // A running timer already counted this write.
        if (!DeleteTimer(entry))
            m_pending.fetch_add(1);
        OnWriteCfgTimer(entry);
        return;
    }
    if (OSAL_TIMER t = e.timer.load()) {
        if (OSAL_timer_extend(t, delayMs) != OSAL_OK) {
            PrintDebugString("Failed to Extend Timer for app:%d", AppNumberOf(entry));
            DeleteTimer(entry);
            OnWriteCfgTimer(entry);
        }
        return;
    }
    m_pending.fetch_add(1);
    OSAL_TIMER t = OSAL_timer_create(m_timers, delayMs, &CFileThread::TimerCallback, &e);
    if (t == nullptr) {
        PrintDebugString("Failed to Create Timer for app:%d", AppNumberOf(entry));
        OnWriteCfgTimer(entry);
        return;
    }
    e.timer.store(t);
}

void CFileThread::TimerCallback(void* entry, OSAL_TIMER timer)
{
    auto* e = static_cast<Entry*>(entry);
    // A one-shot timer that fired is done: free it (a callback may delete
    // its own timer) unless a flush took it already.
    OSAL_TIMER expected = timer;
    if (e->timer.compare_exchange_strong(expected, nullptr))
        OSAL_timer_delete(timer);
    e->owner->WriteScheduledConfig(e->index);
}

void CFileThread::OnWriteCfgTimer(uint16_t entry)
{
    if (entry >= kWriteCfgEntries)
        return;
    m_entries[entry].timer.store(nullptr);
    WriteScheduledConfig(entry);
}

CqxBaseApp* CFileThread::GoneMark(Entry& e)
{
    // Never an app's address; only compared.
    return reinterpret_cast<CqxBaseApp*>(&e);
}

CqxBaseApp* CFileThread::Claim(uint16_t entry)
{
    Entry& e = m_entries[entry];
    e.busy.fetch_add(1);
    CqxBaseApp* app = e.app.load();
    if (app == nullptr)
        e.busy.fetch_sub(1);
    return app;
}

void CFileThread::Release(uint16_t entry)
{
    m_entries[entry].busy.fetch_sub(1);
}

void CFileThread::WriteScheduledConfig(uint16_t entry)
{
    // Carried out or dropped, the pending write ends here.
    uint32_t n = m_pending.load();
    while (n != 0 && !m_pending.compare_exchange_weak(n, n - 1)) {
    }
    CqxBaseApp* app = Claim(entry);
    if (app == nullptr)
        return;
    if (!AccessLock(app, app->GetLock(), true, kLockWaitForever)) {
        // Being deleted: its write is skipped.
        Release(entry);
        return;
    }
    OSAL_criticalsection_enter(&m_flagSection);
    app->WritePending().store(0);
    const uint32_t generation = app->ConfigWriteRequests();
    OSAL_criticalsection_leave(&m_flagSection);
    if (const uint8_t appNo = app->GetAppNo(); appNo < kWriteCfgApps) {
        uint8_t a = m_activity[appNo].load();
        while (a != 0 && !m_activity[appNo].compare_exchange_weak(a, static_cast<uint8_t>(a - 1))) {
        }
    }

    const uint32_t failures = FileStoreFailures();
    app->WriteConfig();
    const bool stored = FileStoreFailures() == failures;
    // A write the storage did not take stays pending and is tried again,
    // so the change is stored once there is room (not while leaving: the
    // last writes are made once). Pending before a waiting commit hears of
    // the failure, so that it is seen waiting still.
    if (!stored && !m_leaving && AppExiting.load() == 0)
        Schedule(app, kWriteRetryMs);
    app->NoteConfigWritten(generation, stored);

    // A request made during the write is pending again: its own write sets
    // the event.
    OSAL_criticalsection_enter(&m_flagSection);
    if (app->WritePending().load() == 0 && app->GetWriteConfigEvent() != nullptr)
        OSAL_event_set(app->GetWriteConfigEvent());
    OSAL_criticalsection_leave(&m_flagSection);
    AccessUnlock(app, app->GetLock(), true);
    Release(entry);
}

void CFileThread::FlushWriteCfgTimers()
{
    for (uint32_t i = 0; i < kWriteCfgEntries; ++i) {
        const auto entry = static_cast<uint16_t>(i);
        if (DeleteTimer(entry))
            OnWriteCfgTimer(entry);
    }
}

void CFileThread::StopFileWrite(uint16_t entry)
{
    if (entry >= kWriteCfgEntries)
        return;
    Entry& e = m_entries[entry];
    CqxBaseApp* target = e.stopping.exchange(nullptr);
    CqxBaseApp* app = Claim(entry);
    // A newer app took the number (the one asking is gone): its pending
    // write is its own.
    if (target != nullptr && app != nullptr && (app != target || target == GoneMark(e))) {
        Release(entry);
        return;
    }
    if (DeleteTimer(entry)) {
        uint32_t n = m_pending.load();
        while (n != 0 && !m_pending.compare_exchange_weak(n, n - 1)) {
        }
    }
    if (app != nullptr) {
        if (app->GetWriteConfigEvent() != nullptr)
            OSAL_event_set(app->GetWriteConfigEvent());
        CqxBaseApp* expected = app;
        e.app.compare_exchange_strong(expected, nullptr);
        Release(entry);
    }
}
