// Configuration-write scheduling: the System app's file thread
// "System_FileThread".
//
// Apps ask for a configuration write with ScheduleWriteCfg (app, delay)
// instead of writing themselves. The requests go through a mailbox to the
// file thread, which keeps one one-shot timer per app: a burst of requests
// costs one write per app, at the deadline of the first request. A request
// with delay 0, and every request made while the process exits, is written
// at once. The write is the app's WriteConfig, called on the file thread
// under the app's lock; afterwards the app's WriteConfig event is set, so a
// deleting thread can wait for the last write. Every pending write is
// carried out before the thread ends.
//
// Only the file thread reads the mailbox and touches the timers; the
// request side (Schedule, StopFileWrite, RegisterApp) runs on any thread.
//
// Entries: one per app number 0..253 for the apps of the table, and a few
// more for companions (objects beside a table app that carry its number,
// the remote I/O app's writer link): each gets an entry of its own at
// registration, so it never takes or strands its owner's writes.
#pragma once

#include <atomic>
#include <cstdint>

#include "osal/osal_sync.h"
#include "osal/osal_thread.h"
#include "qxBaseApp/WriteCfgService.h"

class CqxBaseApp;

// The mailbox message. It only lives in memory, between threads.
struct WriteCfgMsg {
    uint32_t kind;  // WriteCfgMsgKind
    uint32_t app;   // entry: the app number, or a companion's entry (schedule, stop)
    uint32_t arg;   // delay in milliseconds (schedule); 0 otherwise
};
static_assert(sizeof(WriteCfgMsg) == 12);

enum WriteCfgMsgKind : uint32_t {
    kWriteCfgSchedule = 0,
    kWriteCfgStop = 1,
    kWriteCfgLeave = 2,
    kWriteCfgFlush = 3,
};

// App numbers 0..253 have an entry; 254 and 255 have none. Companions take
// the entries from kWriteCfgApps on.
constexpr uint32_t kWriteCfgApps = 254;
constexpr uint32_t kWriteCfgCompanions = 32;
constexpr uint32_t kWriteCfgEntries = kWriteCfgApps + kWriteCfgCompanions;
constexpr uint32_t kWriteCfgMailboxCapacity = 1000;
constexpr uint32_t kFileThreadWaitMs = 2000;
constexpr uint32_t kFileThreadJoinMs = 10000;
constexpr int kFileThreadPriority = 5;

class CFileThread : public WriteCfgService {
public:
    explicit CFileThread(uint32_t mailboxCapacity = kWriteCfgMailboxCapacity);
    // Ends a running thread first (every pending write is made).
    ~CFileThread() override;
    CFileThread(const CFileThread&) = delete;
    CFileThread& operator=(const CFileThread&) = delete;

    // ---- Life ----
    // Creates the mailbox and the timer context, clears the entries and
    // installs this object as the process's write-configuration service;
    // from here on apps can register and requests are queued. False when
    // the mailbox or the timer context cannot be made.
    bool Create();
    // Starts "System_FileThread" (Create first when needed). True when it
    // runs (also when it ran already).
    bool StartThread();
    // Sends the leave message: the thread makes every pending write and
    // ends. False without a mailbox or when the send fails.
    bool RequestFileThreadExit();
    // Sends the flush message: every pending write is made now.
    bool RequestWriteCfgFlush();
    // RequestFileThreadExit and waits for the thread (at most joinMs).
    void StopThread(uint32_t joinMs = kFileThreadJoinMs);
    bool ThreadRunning() const { return m_running.load(); }
    // Thread id of the file thread while it runs, else 0.
    int32_t ThreadId() const { return m_tid.load(); }

    // ---- WriteCfgService ----
    bool Start() override;
    void Shutdown() override;
    bool RegisterApp(CqxBaseApp* app) override;
    bool Schedule(CqxBaseApp* app, uint32_t delayMs) override;
    bool StopFileWrite(CqxBaseApp* app) override;
    void UnregisterApp(CqxBaseApp* app) override;
    void SystemLogQueued() override;
    bool Serving() const override { return ThreadRunning(); }
    bool WriteQueued(CqxBaseApp* app) const override;
    void FlushWrites() override { RequestWriteCfgFlush(); }

    // Message kind 1 on the file thread: drops the pending write of an entry
    // (its timer), sets the registered app's WriteConfig event and clears the
    // registration. A request of an object that was replaced in its entry
    // meanwhile is stale and changes nothing.
    virtual void StopFileWrite(uint16_t entry);

    // ---- State, for the System app's registers and monitor ----
    uint32_t PendingCount() const { return m_pending.load(); }
    // 4 after a request, one less per write made and per AgeActivity (by
    // app number; a companion's requests count for its owner's number).
    uint8_t Activity(uint8_t appNo) const;
    void AgeActivity();
    // The object registered in an entry (an app number, or a companion's
    // WriteEntry).
    CqxBaseApp* RegisteredApp(uint16_t entry) const;
    // True while the entry has a timer running (a write waiting for its
    // deadline).
    bool HasTimer(uint16_t entry) const;

private:
    struct Entry {
        CFileThread* owner = nullptr;
        uint16_t index = 0;
        std::atomic<CqxBaseApp*> app{nullptr};
        std::atomic<OSAL_TIMER> timer{nullptr};
        // Uses of the registered object by the file thread under way; an
        // object being destroyed waits for them to end.
        std::atomic<int32_t> busy{0};
        // The object whose drop request is on its way: the drop leaves a
        // newer object of the same number alone.
        std::atomic<CqxBaseApp*> stopping{nullptr};
    };

    static uint32_t ThreadMain(void* self);
    static void TimerCallback(void* entry, OSAL_TIMER timer);
    uint32_t Run();
    // One message taken from the mailbox.
    void Dispatch(const WriteCfgMsg& msg, bool* leave);
    void StartWriteCfgTimer(uint16_t entry, uint32_t delayMs);
    void OnWriteCfgTimer(uint16_t entry);
    void WriteScheduledConfig(uint16_t entry);
    void FlushWriteCfgTimers();
    // Deletes the entry's timer (reported when that fails); false when it
    // had none.
    bool DeleteTimer(uint16_t entry);
    // The app number a message about an entry names ("app:%d").
    int AppNumberOf(uint16_t entry) const;
    // Hands a message to the mailbox without waiting; false when there is
    // no mailbox or it is full.
    bool Send(const WriteCfgMsg& msg);
    bool SendControl(uint32_t kind, const char* failText);
    bool HaveMailbox();
    // Takes the mailbox away from the senders; the caller deletes it.
    OSAL_MAILBOX TakeMailbox();
    // Marks a drop request whose object was destroyed before it came.
    static CqxBaseApp* GoneMark(Entry& e);
    // The registered object, held against its destruction until Release.
    CqxBaseApp* Claim(uint16_t entry);
    void Release(uint16_t entry);
    // The entry an app's requests use; kWriteCfgEntries when it has none.
    static uint16_t EntryOf(const CqxBaseApp* app);

    const uint32_t m_capacity;
    Entry m_entries[kWriteCfgEntries];
    std::atomic<uint8_t> m_activity[kWriteCfgApps];
    std::atomic<uint32_t> m_pending{0};
    // Senders and the leaving thread agree on the mailbox under this
    // section, so no request is accepted after the thread took its last
    // messages.
    OSAL_CRITICAL_SECTION m_sendSection{};
    // Pending flag and WriteConfig event of an app change together under
    // this section: the event is never set while a write is pending.
    OSAL_CRITICAL_SECTION m_flagSection{};
    OSAL_MAILBOX m_mailbox = nullptr;
    OSAL_TIMER_CONTEXT m_timers = nullptr;
    OSAL_THREAD m_thread = nullptr;
    std::atomic<int32_t> m_tid{0};
    std::atomic<bool> m_running{false};
    // Set once the leave began: every request is then written at once.
    bool m_leaving = false;
};
