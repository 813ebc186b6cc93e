// The handle of one of the process-wide threads of the meter runs ("Flow
// Measurement", "Flow File Que") under a lock of its own, and the passes
// the thread made. A stopper and the thread ending by itself both take the
// handle out under the lock, so only one of them deletes it.
#pragma once

#include <atomic>
#include <cstdint>

#include "osal/osal_sync.h"
#include "osal/osal_thread.h"

class TubeThreadSlot {
public:
    // name is the thread's; stopMs how long a stop waits for it.
    TubeThreadSlot(const char* name, uint32_t stopMs);
    TubeThreadSlot(const TubeThreadSlot&) = delete;
    TubeThreadSlot& operator=(const TubeThreadSlot&) = delete;

    // Starts entry(arg) when no thread runs and the process lets apps start
    // threads; true when it runs afterwards. dropArg, when given, frees arg
    // when no new thread took it.
    bool Start(OSAL_THREAD_FUNC entry, void* arg = nullptr, void (*dropArg)(void*) = nullptr);
    // Stops the thread; nothing when it does not run.
    void Stop();
    bool Running();
    // The thread's last act: deletes its own handle unless a stopper took it.
    void EndOfThread();

    void CountPass() { m_passes.fetch_add(1); }
    uint32_t Passes() const { return m_passes.load(); }

private:
    const char* m_name;
    uint32_t m_stopMs;
    OSAL_CRITICAL_SECTION m_lock;
    OSAL_THREAD m_thread = nullptr;
    std::atomic<uint32_t> m_passes{0};
};
