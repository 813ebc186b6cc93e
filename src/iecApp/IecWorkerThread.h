// A worker thread of the IEC app ("requester", "serverBody"): the thread,
// a wait event that Signal / RequestExit set and DelayFor / WaitForWork
// consume (auto-reset, so one signal ends one wait only), an exit event,
// and the flags with which the owner asks the thread to end.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "osal/osal_sync.h"
#include "osal/osal_thread.h"

class CqxBaseApp;

struct IecWorkerStatus {
    int32_t code = 0;
    char text[192] = {};
    int32_t extra = 0;
};

// Status codes.
constexpr int32_t kIecWorkerExitRequested = 26;
constexpr int32_t kIecWorkerJoining = 23;

class IECWorkerThread {
public:
    IECWorkerThread(const char* name, CqxBaseApp* owner);
    virtual ~IECWorkerThread();
    IECWorkerThread(const IECWorkerThread&) = delete;
    IECWorkerThread& operator=(const IECWorkerThread&) = delete;

    virtual bool Init(int resourceNumber);
    virtual void SetPriority(int priority);
    // The thread "<name>-<resource>" running entry(owner); code 1 when none
    // was made.
    virtual IecWorkerStatus Start(OSAL_THREAD_FUNC entry);
    virtual IecWorkerStatus Stop(int joins);
    virtual void RequestExit();
    virtual int CreateEvent(const char* kind, OSAL_EVENT* out);
    // Waits up to ms; Signal or RequestExit from another thread ends it.
    virtual IecWorkerStatus DelayFor(uint32_t ms);
    virtual void Signal();
    // Called by the thread itself as its body returns.
    virtual void Exit();
    virtual bool IsExitRequested() const { return m_exitRequested.load(); }
    virtual bool IsWaitSignalled(const IecWorkerStatus& s) const { return s.code == OSAL_WAIT_OBJECT_0; }
    virtual bool IsStopping() const { return m_stopping.load(); }
    // Code 26 at once when exit is requested; otherwise the wait result
    // over the wait event (index 0) and the handles given.
    virtual IecWorkerStatus WaitForWork(uint32_t timeoutMs, std::initializer_list<OSAL_HANDLE> handles = {});
    virtual void ResetFlags();

    const std::string& Name() const { return m_name; }
    int ResourceNumber() const { return m_resource; }
    bool HasThread() const { return m_thread != nullptr; }
    CqxBaseApp* Owner() const { return m_owner; }

private:
    std::string m_name;
    CqxBaseApp* m_owner;
    int m_resource = -1;
    OSAL_EVENT m_wait = nullptr;
    OSAL_EVENT m_exit = nullptr;
    std::atomic<OSAL_THREAD> m_thread{nullptr};
    uint32_t m_tid = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_exitRequested{false};
};
