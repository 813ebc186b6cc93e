/*
 * Runs one dispatcher thread for the interrupt ports of the module bus. A listed port that finds
 * no thread starts it and the last one to leave stops it, both under g_life, while the port-list
 * lock guards the list and each pass over it. The thread waits on the interrupt line, reads status
 * bytes through InterruptCheck, and for a pending port calls Serve and then sets the event that
 * releases WaitPortEvent. g_life is taken before the port-list lock, and the thread's own loop
 * takes only the latter.
 */
#include "iosApp/kmioApp/IkmioPort.h"

#include <cstdio>
#include <mutex>

#include "osal/osal_boardio.h"
#include "osal/osal_iobus.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"

namespace {

constexpr uint32_t kStopMs = 10000;
constexpr uint32_t kStartWaitMs = 500;
constexpr int kDispatcherPriority = 93;

// Creation and stop of the thread: never under the port-list lock, which
// the thread itself needs to end its pass.
std::mutex g_life;
std::atomic<OSAL_THREAD> g_thread{nullptr};
std::atomic<uint8_t> g_stop{0};
std::atomic<uint32_t> g_lineWaitMs{500};
OSAL_EVENT g_started = nullptr;
// Guarded by the port-list lock.
jxArray<CIkmioPort*> g_ports;
// Index where the next pass begins, so that ports early in the list do not always go first.
int g_next = 0;

// Under the port-list lock.
void ServicePass(CkmioThread& line)
{
    const int n = g_ports.GetSize();
    if (n == 0)
        return;
    // A port may have left since the last pass, leaving the index past the end.
    if (g_next >= n)
        g_next = 0;
    const int first = g_next;
    for (int k = 0; k < n; ++k) {
        // Round robin: with 3 ports and first 2 the order is 2, 0, 1. If the line drops after port
        // 0, the next pass starts at 1.
        const int i = (first + k) % n;
        CIkmioPort* p = g_ports[i];
        const uint8_t st = p->InterruptCheck();
        if ((st & kKmioStatusPending) != 0) {
            p->Serve(st);
            p->SignalPortEvent();
        }
        if (!line.LineActive()) {
            g_next = (i + 1) % n;
            return;
        }
    }
}

void CheckAllOpen()
{
    for (int i = 0; i < g_ports.GetSize(); ++i)
        if (g_ports[i]->IsReady())
            g_ports[i]->InterruptCheck();
}

uint32_t DispatcherMain(void*)
{
    CkmioThread* line = new CkmioThread();
    g_stop.store(0);
    if (g_started)
        OSAL_event_set(g_started);
    if (line->HasDriver() && PortCountingLock::Lock()) {
        if (line->LineActive())
            CheckAllOpen();
        PortCountingLock::Unlock();
    }
    while (line->HasDriver()) {
        if (g_stop.load() != 0 || AppExiting.load() != 0 || KmioInterruptPortCount() == 0)
            break;
        // A time-out with the line idle goes back to the loop's checks, so a stop is noticed
        // within about one line wait.
        if (!line->WaitLine(g_lineWaitMs.load()) && !line->LineActive())
            continue;
        if (g_stop.load() != 0)
            break;
        if (!PortCountingLock::Lock())
            continue;
        ServicePass(*line);
        // At most three passes run per lock hold; then the lock is let go even if the line is
        // still active, so that ports can join or leave.
        for (int again = 0; again < 2 && line->LineActive(); ++again)
            ServicePass(*line);
        PortCountingLock::Unlock();
    }
    delete line;
    return 0;
}

}  // namespace

// ---- CIkmioPort ---------------------------------------------------------------------------

CIkmioPort::CIkmioPort(Unlisted) { m_event = OSAL_event_create(nullptr, false, false); }

CIkmioPort::CIkmioPort()
{
    m_event = OSAL_event_create(nullptr, false, false);
    std::lock_guard<std::mutex> life(g_life);
    if (!PortCountingLock::Lock())
        return;
    g_ports.Add(this);
    m_interruptListed = true;
    PortCountingLock::Unlock();
    if (g_thread.load() != nullptr)
        return;
    if (!g_started)
        g_started = OSAL_event_create(nullptr, false, false);
    // An earlier thread may have set the event after its starter gave up waiting; that leftover
    // signal would end the wait below at once.
    OSAL_event_reset(g_started);
    g_stop.store(0);
    OSAL_THREAD t = ThreadCreate("KMIO Interrupts", 0, 0, &DispatcherMain, nullptr, 0, nullptr, 1);
    if (t == nullptr)
        return;
    SetThreadPriority(t, kDispatcherPriority);
    g_thread.store(t);
    // Until the thread has its line.
    OSAL_waitOne(g_started, kStartWaitMs);
}

CIkmioPort::~CIkmioPort()
{
    LeaveDispatcher();
    if (m_event)
        OSAL_event_delete(m_event);
}

void CIkmioPort::LeaveDispatcher()
{
    // Also the way out for the dispatcher's own line object, which is never listed: its destructor
    // runs on the thread while a stopping port may hold g_life.
    if (!m_interruptListed)
        return;
    m_interruptListed = false;
    std::lock_guard<std::mutex> life(g_life);
    // The dispatcher must never see a freed port.
    while (!PortCountingLock::Lock()) {
    }
    for (int i = 0; i < g_ports.GetSize(); ++i) {
        if (g_ports[i] == this) {
            g_ports.RemoveAt(i);
            break;
        }
    }
    const bool last = g_ports.GetSize() == 0;
    PortCountingLock::Unlock();
    if (!last)
        return;
    g_stop.store(1);
    OSAL_THREAD t = g_thread.exchange(nullptr);
    if (t)
        ThreadDelete(&t, kStopMs);
}

uint8_t CIkmioPort::InterruptCheck()
{
    if (!IsReady())
        return 0;
    uint8_t st = 0;
    // A failed read counts as status 0, so the dispatcher passes the port by. A status of 0x50 is
    // counted as an event here and also served as pending by ServicePass.
    if (ReadBlock(&st, 1) != 1)
        st = 0;
    m_lastInterrupt.store(st);
    if ((st & kKmioStatusEvent) != 0)
        AddStatusEvent();
    return st;
}

NVX_String CIkmioPort::GetDescription() { return NVX_String(L"KMIO Interrupts"); }

bool CIkmioPort::WaitPortEvent(uint32_t ms)
{
    if (!IsReady() || g_stop.load() != 0 || m_event == nullptr)
        return false;
    return OSAL_waitOne(m_event, ms) == OSAL_OK;
}

void CIkmioPort::SignalPortEvent()
{
    if (m_event)
        OSAL_event_set(m_event);
}

// ---- CkmioThread --------------------------------------------------------------------------

CkmioThread::CkmioThread() : CIkmioPort(Unlisted{})
{
    m_gpio = OSAL_driverOpen(OSAL_DEV_GPIO, OSAL_KMIOINT_UNIT);
    const uint8_t arm[4] = {2, 0, 0, 0};
    if (m_gpio != nullptr && OSAL_ioctl(m_gpio, OSAL_IOCTL_KMIOINT_ARM, arm, 4, nullptr, 0, nullptr) == OSAL_OK)
        return;
    std::printf("%s:%d Failed GPIO_KMIO_INTERRUPT_A driver\n", __FILE__, __LINE__);
    if (m_gpio != nullptr)
        OSAL_driverClose(m_gpio);
    // A null handle makes HasDriver false, which ends the dispatcher loop before its first wait.
    m_gpio = nullptr;
}

CkmioThread::~CkmioThread()
{
    if (m_gpio == nullptr)
        return;
    const uint8_t off[4] = {};
    OSAL_ioctl(m_gpio, OSAL_IOCTL_KMIOINT_ARM, off, 4, nullptr, 0, nullptr);
    OSAL_driverClose(m_gpio);
}

uint8_t CkmioThread::InterruptCheck()
{
    // Only 0 means active, so a failed read is never taken for an active line.
    uint8_t level = 255;
    if (m_gpio == nullptr || OSAL_ioctl(m_gpio, OSAL_IOCTL_KMIOINT_READ, nullptr, 0, &level, 1, nullptr) != OSAL_OK)
        return 255;
    return level;
}

bool CkmioThread::WaitLine(uint32_t ms)
{
    // Low byte first: 500 ms goes out as F4 01 00 00.
    const uint8_t t[4] = {static_cast<uint8_t>(ms), static_cast<uint8_t>(ms >> 8), static_cast<uint8_t>(ms >> 16),
                          static_cast<uint8_t>(ms >> 24)};
    return m_gpio != nullptr && OSAL_ioctl(m_gpio, OSAL_IOCTL_KMIOINT_WAIT, t, 4, nullptr, 0, nullptr) == OSAL_OK;
}

// ---- State ------------------------------------------------------------------------------

bool KmioDispatcherRunning() { return g_thread.load() != nullptr; }
bool KmioDispatcherStopping() { return g_stop.load() != 0; }

uint32_t KmioInterruptPortCount()
{
    if (!PortCountingLock::Lock())
        return 0;
    const uint32_t n = static_cast<uint32_t>(g_ports.GetSize());
    PortCountingLock::Unlock();
    return n;
}

int KmioDispatcherPriority()
{
    OSAL_THREAD t = g_thread.load();
    return t ? GetThreadPriority(t) : 0;
}

// Applies to the present thread only; one started later gets kDispatcherPriority again.
void SetKmioDispatcherPriority(int priority)
{
    if (OSAL_THREAD t = g_thread.load())
        SetThreadPriority(t, priority);
}

void SetKmioLineWaitMs(uint32_t ms) { g_lineWaitMs.store(ms != 0 ? ms : 500); }
