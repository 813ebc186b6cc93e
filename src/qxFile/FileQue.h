// Bounded queue of file-write buffers.
//
// Calculation threads do not write files: they copy each record into a
// CFileBuffer and push it into a CFileQue, and a writer thread of their own
// subsystem pops the buffers and writes them through the file layer. The
// queue is bounded, so a stalled writer makes producers drop records instead
// of exhausting memory.
//
// Ownership: a queued buffer belongs to the queue; a popped buffer belongs to
// the caller, who deletes it. A refused push leaves the buffer the caller's.
//
// Threads: any number of producers, one writer per queue. Every list access
// takes the queue's mutex with a 2000 ms time-out; producers call Signal
// after pushing, the writer after it has written what it popped.
#pragma once

#include <atomic>
#include <cstdint>

#include "osal/osal_types.h"
#include "qxCommon/jxArray.h"

// Buffers of this size or more carry no data (the writer skips them).
constexpr uint32_t kFileBufferMaxSize = 65536;
constexpr int kFileQueDefaultCapacity = 100;
constexpr uint32_t kFileQueLockTimeoutMs = 2000;
constexpr uint32_t kFileQueWaitStepMs = 2000;
constexpr uint32_t kFileQueWaitLimitMs = 60000;

class CFileBuffer : public NVX_Object {
public:
    // size below 65536: an own copy of source (zeros when source is null);
    // 65536 or more: no data, the size is still kept.
    CFileBuffer(const void* source, uint32_t size);
    ~CFileBuffer() override;
    CFileBuffer(const CFileBuffer&) = delete;
    CFileBuffer& operator=(const CFileBuffer&) = delete;

    // Null for an oversized buffer.
    const uint8_t* GetData() const { return m_data; }
    uint8_t* GetData() { return m_data; }
    uint32_t GetSize() const { return m_size; }

private:
    uint8_t* m_data = nullptr;
    uint32_t m_size = 0;
};

class CFileQue : private jxList<NVX_Object*> {
public:
    CFileQue();
    ~CFileQue() override;
    CFileQue(const CFileQue&) = delete;
    CFileQue& operator=(const CFileQue&) = delete;

    // 1 when queued; 0 for a null buffer, no mutex, a lock time-out or a
    // full queue (the buffer then stays the caller's).
    int Push(CFileBuffer* buffer);
    // Copies the data into a new buffer and pushes it; a refused copy is
    // freed here. The result of Push.
    int PushData(const void* data, uint32_t size);
    // The oldest buffer, removed (the caller deletes it); null when empty.
    CFileBuffer* Pop();
    // The oldest buffer, left queued; null when empty. Only the writer pops,
    // so the buffer stays valid for the writer until it pops it.
    CFileBuffer* Front();
    // True when nothing is queued; false also when the lock fails.
    bool IsEmpty();
    // Number of queued buffers; -1 when the lock fails.
    int GetCount();
    // Takes the queue's mutex (2000 ms): 1 when taken, 0 else; Unlock
    // releases it.
    int Lock();
    void Unlock();
    // Pulses the event (wakes the writer and WaitEmpty callers).
    void Signal();
    // Waits until the queue is empty, at most 60 s in waits of 2 s, at once
    // when the process is shutting down. The platform's millisecond clock
    // at the end.
    uint32_t WaitEmpty();
    // Maximum number of queued buffers (negative taken as 0).
    void SetCapacity(int capacity);
    int GetCapacity() const { return m_capacity.load(); }
    // Deletes every queued buffer, then pulses the event.
    void Clear();

    // The event the writer waits on (null when it could not be created).
    OSAL_EVENT GetEvent() const { return m_event; }

    // Test seam: the step and the limit of WaitEmpty.
    void SetWaitTiming(uint32_t stepMs, uint32_t limitMs);

private:
    void DeleteAll();

    OSAL_MUTEX m_mutex = nullptr;
    OSAL_EVENT m_event = nullptr;
    std::atomic<int> m_capacity{kFileQueDefaultCapacity};
    uint32_t m_waitStepMs = kFileQueWaitStepMs;
    uint32_t m_waitLimitMs = kFileQueWaitLimitMs;
};
