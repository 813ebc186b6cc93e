/*
 * Guards one thread handle, so that at most one thread runs per slot and its handle is deleted
 * once. Start fills the handle, while Stop and EndOfThread each move it out under the lock and
 * delete it outside.
 */
#include "tubeApp/tubeApp/TubeThreadSlot.h"

#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"
#include "qxCommon/qxDebug.h"

TubeThreadSlot::TubeThreadSlot(const char* name, uint32_t stopMs) : m_name(name), m_stopMs(stopMs)
{
    OSAL_criticalsection_initialize(&m_lock);
}

bool TubeThreadSlot::Start(OSAL_THREAD_FUNC entry, void* arg, void (*dropArg)(void*))
{
    if (!AppThreadsEnabled.load()) {
        if (dropArg != nullptr)
            dropArg(arg);
        return false;
    }
    OSAL_criticalsection_enter(&m_lock);
    bool running = m_thread != nullptr;
    bool taken = false;
    if (!running) {
        uint32_t tid = 0;
        // Created under the lock: a thread that ends at once waits in EndOfThread until its handle
        // is stored.
        m_thread = ThreadCreate(m_name, 0, 0, entry, arg, 0, &tid);
        running = taken = m_thread != nullptr;
        if (!running) {
            QX_LOCATION();
            PrintDebugString("Failed to create %s thread", m_name);
        }
    }
    OSAL_criticalsection_leave(&m_lock);
    if (!taken && dropArg != nullptr)
        dropArg(arg);
    return running;
}

void TubeThreadSlot::Stop()
{
    OSAL_criticalsection_enter(&m_lock);
    OSAL_THREAD h = m_thread;
    m_thread = nullptr;
    OSAL_criticalsection_leave(&m_lock);
    // Deleted without the lock, since the ending thread needs that lock in EndOfThread and would
    // otherwise hold up the wait.
    if (h != nullptr)
        ThreadDelete(&h, m_stopMs);
}

bool TubeThreadSlot::Running()
{
    OSAL_criticalsection_enter(&m_lock);
    const bool running = m_thread != nullptr;
    OSAL_criticalsection_leave(&m_lock);
    return running;
}

void TubeThreadSlot::EndOfThread()
{
    OSAL_THREAD own = nullptr;
    OSAL_criticalsection_enter(&m_lock);
    if (m_thread != nullptr && OSAL_thread_isCurrent(m_thread)) {
        own = m_thread;
        m_thread = nullptr;
    }
    OSAL_criticalsection_leave(&m_lock);
    if (own != nullptr)
        ThreadDelete(&own, m_stopMs);
}
