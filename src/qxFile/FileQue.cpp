#include "qxFile/FileQue.h"

#include <cstring>
#include <new>

#include "osal/osal_sync.h"
#include "osal/osal_time.h"
#include "qxCommon/ProcessState.h"

// ---- CFileBuffer ----------------------------------------------------------------

CFileBuffer::CFileBuffer(const void* source, uint32_t size) : m_size(size)
{
    if (size >= kFileBufferMaxSize)
        return;
    // size 0 still gets a (one-byte) block, so a queued empty record is not
    // mistaken for an oversized one.
    m_data = new (std::nothrow) uint8_t[size == 0 ? 1 : size];
    if (m_data == nullptr)
        return;
    if (source != nullptr)
        std::memcpy(m_data, source, size);
    else
        std::memset(m_data, 0, size);
}

CFileBuffer::~CFileBuffer()
{
    delete[] m_data;
}

// ---- CFileQue -------------------------------------------------------------------

CFileQue::CFileQue()
{
    m_mutex = OSAL_mutex_create(nullptr, false);
    // Manual reset: a pulse releases the writer and every WaitEmpty caller
    // waiting at that moment, not just one of them.
    m_event = OSAL_event_create(nullptr, true, false);
}

CFileQue::~CFileQue()
{
    DeleteAll();
    if (m_mutex != nullptr)
        OSAL_mutex_delete(m_mutex);
    if (m_event != nullptr)
        OSAL_event_delete(m_event);
}

void CFileQue::DeleteAll()
{
    while (!jxList::IsEmpty())
        delete RemoveHead();
}

int CFileQue::Lock()
{
    return m_mutex != nullptr && OSAL_mutex_lock(m_mutex, kFileQueLockTimeoutMs) == OSAL_OK ? 1 : 0;
}

void CFileQue::Unlock()
{
    if (m_mutex != nullptr)
        OSAL_mutex_release(m_mutex);
}

int CFileQue::Push(CFileBuffer* buffer)
{
    if (buffer == nullptr || !Lock())
        return 0;
    const bool room = jxList::GetCount() < m_capacity.load();
    if (room)
        AddTail(buffer);
    Unlock();
    return room ? 1 : 0;
}

int CFileQue::PushData(const void* data, uint32_t size)
{
    auto* b = new (std::nothrow) CFileBuffer(data, size);
    if (b == nullptr)
        return 0;
    const int r = Push(b);
    if (r == 0)
        delete b;
    return r;
}

CFileBuffer* CFileQue::Pop()
{
    if (!Lock())
        return nullptr;
    CFileBuffer* b = static_cast<CFileBuffer*>(RemoveHead());
    Unlock();
    return b;
}

CFileBuffer* CFileQue::Front()
{
    // Taken under the lock: producers relink the list while they push.
    if (!Lock())
        return nullptr;
    Node* head = GetHead();
    CFileBuffer* b = head ? static_cast<CFileBuffer*>(head->value) : nullptr;
    Unlock();
    return b;
}

bool CFileQue::IsEmpty()
{
    if (!Lock())
        return false;
    const bool empty = jxList::IsEmpty();
    Unlock();
    return empty;
}

int CFileQue::GetCount()
{
    if (!Lock())
        return -1;
    const int n = jxList::GetCount();
    Unlock();
    return n;
}

void CFileQue::Signal()
{
    if (m_event != nullptr)
        OSAL_event_pulse(m_event);
}

uint32_t CFileQue::WaitEmpty()
{
    if (AppExiting.load() != 0)
        return OSAL_get_time_ms();
    const uint32_t start = OSAL_get_time_ms();
    // A pulse only makes the wait look again: producers pulse the same event
    // after every push, and that must not end a wait for an empty queue.
    while (!IsEmpty() && m_event != nullptr) {
        const uint32_t waited = OSAL_DeltaTime(start);
        if (waited >= m_waitLimitMs)
            break;
        const uint32_t left = m_waitLimitMs - waited;
        OSAL_waitOne(m_event, left < m_waitStepMs ? left : m_waitStepMs);
        if (AppExiting.load() != 0)
            break;
    }
    return OSAL_get_time_ms();
}

void CFileQue::SetCapacity(int capacity)
{
    if (!Lock())
        return;
    m_capacity.store(capacity < 0 ? 0 : capacity);
    Unlock();
}

void CFileQue::Clear()
{
    if (Lock()) {
        DeleteAll();
        Unlock();
    }
    Signal();
}

void CFileQue::SetWaitTiming(uint32_t stepMs, uint32_t limitMs)
{
    m_waitStepMs = stepMs == 0 ? 1 : stepMs;
    m_waitLimitMs = limitMs;
}
